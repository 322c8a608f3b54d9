#!/usr/bin/python3
"""Sends text to one of the reader's host ports and prints what comes back.

    tools/host_send.py 2001 '<K100?>'            # TCP server 1
    tools/host_send.py --udp 30717 '<K100?>'     # the UDP port
    tools/host_send.py --wait 5 2001 '< >'       # a read cycle: wait for the symbol

It prints everything that arrives until the port has been quiet for --quiet seconds
(0.5 by default) or --wait seconds have passed since the text was sent.
"""

import argparse
import socket
import sys
import time


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("port", type=int, help="port number, with the reader's port offset added")
    ap.add_argument("text", help="what to send, e.g. '<K100?>'")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--udp", action="store_true", help="send one datagram instead of a TCP stream")
    ap.add_argument("--wait", type=float, default=2.0, help="longest time to listen for replies")
    ap.add_argument("--quiet", type=float, default=0.5, help="stop after this much silence")
    args = ap.parse_args()

    kind = socket.SOCK_DGRAM if args.udp else socket.SOCK_STREAM
    try:
        s = socket.socket(socket.AF_INET, kind)
        s.settimeout(5)
        s.connect((args.host, args.port))
        s.sendall(args.text.encode("latin-1"))
    except OSError as e:
        print(f"host_send: {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1

    end = time.monotonic() + args.wait
    got = False
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        s.settimeout(min(left, args.quiet) if got else left)
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        except OSError as e:
            print(f"host_send: {e}", file=sys.stderr)
            break
        if not data:
            break
        got = True
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    if got:
        sys.stdout.write("\n")
    s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
