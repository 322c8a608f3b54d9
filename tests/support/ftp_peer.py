#!/usr/bin/python3
"""An FTP server for the tests: pyftpdlib on the loopback with one account.

It writes the port it listens on to --port-file once it accepts connections, and
appends one line per event to --log: "CMD <verb> <argument>" for every command (the
argument of PASS is never written), "RECEIVED <path>" when an upload has arrived whole,
"INCOMPLETE <path>" when one broke off. While the file named by --refuse-stor exists,
every STOR is answered 550.
"""
import argparse
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--refuse-stor", default="")
    args = ap.parse_args()

    log = open(args.log, "a", buffering=1)

    class Handler(FTPHandler):
        auth_failed_timeout = 0.1   # a refused login is answered at once
        def pre_process_command(self, line, cmd, arg):
            log.write("CMD %s %s\n" % (cmd, "" if cmd == "PASS" else (arg or "")))
            if cmd == "STOR" and args.refuse_stor and os.path.exists(args.refuse_stor):
                self.respond("550 Uploads refused for now.")
                return
            return FTPHandler.pre_process_command(self, line, cmd, arg)

        def on_file_received(self, file):
            log.write("RECEIVED %s\n" % os.path.relpath(file, args.dir))

        def on_incomplete_file_received(self, file):
            log.write("INCOMPLETE %s\n" % os.path.relpath(file, args.dir))

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.dir, perm="elradfmwMT")
    Handler.authorizer = authorizer
    server = FTPServer(("127.0.0.1", args.port), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.address[1])
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    import logging
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    main()
