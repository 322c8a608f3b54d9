#!/usr/bin/python3
"""A TFTP server for the tests (RFC 1350, read requests in octet mode) on the loopback.

It writes the port it listens on to --port-file once it serves, and appends one line
per event to --log: "RRQ <name> <mode>", "SENT <name> <bytes>" when the last block was
acknowledged, "ERROR <code> <name>" when it refused, "STRANGER-ERROR <code>" when the
client answered the stranger's packet. Each transfer runs from a port of its own.

Faults on request: --drop N leaves out the first sending of every Nth data block (the
client's time-out brings it again), --duplicate sends every data block twice,
--stranger sends a bogus data block from another port after block 1, --silent never
answers.
"""
import argparse
import os
import socket
import struct
import sys
import threading

BLOCK = 512


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--drop", type=int, default=0)
    ap.add_argument("--duplicate", action="store_true")
    ap.add_argument("--stranger", action="store_true")
    ap.add_argument("--silent", action="store_true")
    args = ap.parse_args()

    log = open(args.log, "a", buffering=1)
    lock = threading.Lock()

    def note(text):
        with lock:
            log.write(text + "\n")

    def error(sock, to, code, text):
        sock.sendto(struct.pack("!HH", 5, code) + text.encode() + b"\0", to)

    def serve(client, name, mode):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(0.5)
        try:
            if mode.lower() != "octet":
                note("ERROR 4 %s" % name)
                error(s, client, 4, "Only octet mode")
                return
            path = os.path.normpath(os.path.join(args.dir, name.lstrip("/")))
            if not path.startswith(os.path.normpath(args.dir) + os.sep):
                note("ERROR 2 %s" % name)
                error(s, client, 2, "Access violation")
                return
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                note("ERROR 1 %s" % name)
                error(s, client, 1, "File not found")
                return
            block = 1
            offset = 0
            while True:
                chunk = data[offset:offset + BLOCK]
                packet = struct.pack("!HH", 3, block & 0xFFFF) + chunk
                first = True
                for _ in range(20):
                    if not (first and args.drop and block % args.drop == 0):
                        s.sendto(packet, client)
                        if args.duplicate:
                            s.sendto(packet, client)
                    first = False
                    if args.stranger and block == 1:
                        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        stranger.bind(("127.0.0.1", 0))
                        stranger.settimeout(2)
                        stranger.sendto(struct.pack("!HH", 3, 2) + b"X" * BLOCK, client)
                        try:
                            reply, _ = stranger.recvfrom(1024)
                            op, code = struct.unpack("!HH", reply[:4])
                            if op == 5:
                                note("STRANGER-ERROR %d" % code)
                        except socket.timeout:
                            pass
                        stranger.close()
                    try:
                        acked = False
                        while True:
                            reply, who = s.recvfrom(1024)
                            if who != client or len(reply) < 4:
                                continue
                            op, number = struct.unpack("!HH", reply[:4])
                            if op == 5:
                                return
                            if op == 4 and number == block & 0xFFFF:
                                acked = True
                                break
                        if acked:
                            break
                    except socket.timeout:
                        continue
                else:
                    return
                offset += BLOCK
                block += 1
                if len(chunk) < BLOCK:
                    note("SENT %s %d" % (name, len(data)))
                    return
        finally:
            s.close()

    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", args.port))
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.rename(tmp, args.port_file)
    while True:
        packet, client = server.recvfrom(2048)
        if args.silent or len(packet) < 4:
            continue
        op = struct.unpack("!H", packet[:2])[0]
        parts = packet[2:].split(b"\0")
        if op != 1 or len(parts) < 2:
            error(server, client, 4, "Illegal TFTP operation")
            continue
        name, mode = parts[0].decode(errors="replace"), parts[1].decode(errors="replace")
        note("RRQ %s %s" % (name, mode))
        threading.Thread(target=serve, args=(client, name, mode), daemon=True).start()


if __name__ == "__main__":
    main()
