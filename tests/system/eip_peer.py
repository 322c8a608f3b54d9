#!/usr/bin/python3
"""An EtherNet/IP originator for the system tests: explicit messages over TCP, ListIdentity
over UDP, class-1 IO on UDP, the File object. Each scenario talks to a running reader,
checks what it got and prints one line per check; the exit code is 0 when every check
held.

    eip_peer.py SCENARIO --offset N [--host-port N] [--sd DIR]
"""
import argparse
import select
import socket
import struct
import sys
import time

from scapy.contrib.enipTCP import ENIPTCP, ENIPRegisterSession

HOST = "127.0.0.1"
FAILED = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ((": " + str(detail)) if detail != "" else ""))
    if not ok:
        FAILED.append(what)
    return ok


# ---- encapsulation --------------------------------------------------------------------------
def header(command, length, session=0, status=0, context=0):
    return struct.pack("<HHIIQI", command, length, session, status, context, 0)


def recv_frame(sock, timeout=10.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < 24:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    length = struct.unpack_from("<H", data, 2)[0]
    while len(data) < 24 + length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    command, length, session, status = struct.unpack_from("<HHII", data, 0)
    return command, session, status, data[24:24 + length]


def path(cls, inst=None, attr=None):
    p = b""
    for kind, value in ((0x20, cls), (0x24, inst), (0x30, attr)):
        if value is None:
            continue
        p += bytes([kind, value]) if value < 256 else bytes([kind | 1, 0]) + struct.pack("<H", value)
    return p


def mr_request(service, epath, data=b""):
    return bytes([service, len(epath) // 2]) + epath + data


def parse_mr(reply):
    service, _, status, words = struct.unpack_from("<BBBB", reply, 0)
    extra = list(struct.unpack_from("<%dH" % words, reply, 4))
    return service, status, extra, reply[4 + 2 * words:]


class Session:
    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=10)
        # RegisterSession built and its reply read with scapy's EtherNet/IP layers.
        self.sock.sendall(bytes(ENIPTCP(commandId=0x65, length=4,
                                      commandSpecificData=ENIPRegisterSession(protocolVersion=1))))
        _, session, status, data = recv_frame(self.sock)
        if status != 0 or ENIPRegisterSession(data).protocolVersion != 1:
            raise RuntimeError("RegisterSession refused")
        self.handle = session

    def rr(self, request, extra_items=b"", items=2, timeout=15.0):
        """SendRRData: the message-router reply and the reply's further items."""
        cpf = struct.pack("<IHH", 0, 0, items) + struct.pack("<HH", 0, 0)
        cpf += struct.pack("<HH", 0xB2, len(request)) + request + extra_items
        self.sock.sendall(header(0x6F, len(cpf), self.handle) + cpf)
        command, _, status, data = recv_frame(self.sock, timeout)
        if status != 0:
            return status, None, []
        count = struct.unpack_from("<H", data, 6)[0]
        at, found = 8, []
        for _ in range(count):
            kind, length = struct.unpack_from("<HH", data, at)
            found.append((kind, data[at + 4:at + 4 + length]))
            at += 4 + length
        mr = next(d for k, d in found if k == 0xB2)
        return 0, mr, [(k, d) for k, d in found if k not in (0, 0xB2)]

    def call(self, service, epath, data=b"", timeout=15.0):
        status, mr, _ = self.rr(mr_request(service, epath, data), timeout=timeout)
        if mr is None:
            raise RuntimeError("encapsulation status 0x%x" % status)
        return parse_mr(mr)

    def close(self):
        self.sock.close()


def get_single(s, cls, inst, attr):
    return s.call(0x0E, path(cls, inst, attr))


def set_single(s, cls, inst, attr, data):
    return s.call(0x10, path(cls, inst, attr), data)


def assembly(s, inst):
    _, status, _, data = get_single(s, 4, inst, 3)
    return data if status == 0 else None


def wait_for(fn, timeout=15.0, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        value = fn()
        if value:
            return value
        time.sleep(step)
    return fn()


# ---- the host port (TCP 2001), for settings and checks --------------------------------------
class HostPort:
    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=10)

    def exchange(self, text, expect, timeout=10.0):
        self.sock.sendall(text.encode())
        got, end = b"", time.time() + timeout
        while expect.encode() not in got and time.time() < end:
            r, _, _ = select.select([self.sock], [], [], 0.2)
            if r:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                got += chunk
        return got.decode(errors="replace")

    def drain(self, quiet=0.5):
        got = b""
        while True:
            r, _, _ = select.select([self.sock], [], [], quiet)
            if not r:
                return got
            chunk = self.sock.recv(4096)
            if not chunk:
                return got
            got += chunk


def serial_trigger_mode(args):
    h = HostPort(2001 + args.offset)
    got = h.exchange("<K200,4><K200?>", "<K200,4")
    h.drain(0.7)
    return h, "<K200,4" in got


def next_cycle(s, last, count=True):
    """Assembly 101 once a cycle after `last` has been published (its sequence counter
    moved and, with count, its trigger count too); None until then."""
    a = assembly(s, 101)
    if not a or u32(a, 24) == u32(last, 24) or (count and u32(a, 28) == u32(last, 28)):
        return None
    return a


def pulse_trigger(s, last, word0=0, word2=0, count=True):
    """The camera-control trigger bit set, then released once the cycle has been published
    (or after 5 s: a held trigger may hold the cycle open). Assembly 101 of the new cycle,
    or None."""
    _, st, _, _ = set_single(s, 4, 198, 3, struct.pack("<III", word0, 1, word2))
    check("camera control written", st == 0, st)
    got = wait_for(lambda: next_cycle(s, last, count), 5)
    set_single(s, 4, 198, 3, struct.pack("<III", word0, 0, word2))
    return got or wait_for(lambda: next_cycle(s, last, count), 10)


SCENE = ("READER-0123456789", "DM-2026-TEST", "https://example.com/reader")


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


# ---- scenarios ---------------------------------------------------------------------------------
def identity(args):
    port = 44818 + args.offset
    s = Session(port)
    service, status, _, data = s.call(0x01, path(1, 1))
    check("Get_Attribute_All of Identity answered", service == 0x81 and status == 0, status)
    vendor, dtype, product, major, minor, ident_status, serial = struct.unpack_from("<HHHBBHI", data, 0)
    name = data[15:15 + data[14]]
    check("revision 1.1", (major, minor) == (1, 1), (major, minor))
    check("status word configured", ident_status & 0x4, ident_status)
    for attr, expect in ((1, struct.pack("<H", vendor)), (3, struct.pack("<H", product)), (7, bytes([len(name)]) + name)):
        _, st, _, value = get_single(s, 1, 1, attr)
        check("Get_Attribute_Single %d agrees" % attr, st == 0 and value == expect, value)
    _, st, _, _ = get_single(s, 1, 1, 99)
    check("unknown attribute refused with 0x14", st == 0x14, st)
    _, st, _, _ = s.call(0x0E, path(0x99, 1, 1))
    check("unknown class refused with 0x05", st == 0x05, st)

    def item_of(reply):
        count, kind, length = struct.unpack_from("<HHH", reply, 0)
        return kind, reply[6:6 + length]

    s.sock.sendall(header(0x63, 0))
    command, _, status, reply = recv_frame(s.sock)
    kind, item = item_of(reply)
    check("ListIdentity over TCP", command == 0x63 and status == 0 and kind == 0x0C)
    check("its socket address names the encapsulation port",
          struct.unpack_from(">HH", item, 2) == (2, port), item[2:6].hex())
    check("its identity is the Identity object's", item[18:32] == data[:14] and item[33:33 + item[32]] == name)

    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(5)
    u.sendto(header(0x63, 0, context=0x1122334455667788), (HOST, port))
    reply, _ = u.recvfrom(2048)
    command, length, _, status, context = struct.unpack_from("<HHIIQ", reply, 0)
    kind, uitem = item_of(reply[24:])
    check("ListIdentity over UDP", command == 0x63 and status == 0 and kind == 0x0C and length == len(reply) - 24)
    check("sender context echoed", context == 0x1122334455667788)
    check("UDP identity is the same device", uitem[18:] == item[18:])
    s.sock.sendall(header(0x04, 0))
    command, _, status, reply = recv_frame(s.sock)
    check("ListServices", command == 0x04 and status == 0 and struct.unpack_from("<HH", reply, 0) == (1, 0x100), reply.hex())
    s.close()


def assemblies(args):
    host, ok = serial_trigger_mode(args)
    check("serial-data triggering", ok)
    s = Session(44818 + args.offset)
    sizes = {100: 84, 101: 176, 102: 248, 103: 500, 104: 500, 105: 500, 197: 4, 198: 12, 199: 260}
    for inst, size in sizes.items():
        data = assembly(s, inst)
        check("assembly %d holds %d bytes" % (inst, size), data is not None and len(data) == size, len(data or b""))
    before = assembly(s, 101)
    after = pulse_trigger(s, before, 0x11, 0x22)
    check("a cycle ran: the sequence counter and the trigger count moved", after is not None,
          (u32(before, 24), u32(before, 28)))
    if not after:
        return
    a100, a102, a103, a104, a105 = (assembly(s, i) for i in (100, 102, 103, 104, 105))
    text100 = a100[20:20 + u32(a100, 16)].decode(errors="replace")
    check("assembly 100 holds the symbol", any(t in text100 for t in SCENE), text100)
    check("assembly 100 echoes 198", struct.unpack_from("<III", a100, 0)[0::2] == (0x11, 0x22))
    check("assembly 101 counts the trigger", u32(after, 28) > u32(before, 28), (u32(before, 28), u32(after, 28)))
    check("assembly 101 counts the matched symbol", u32(after, 32) >= 1, u32(after, 32))
    text101 = after[48:48 + u32(after, 44)].decode(errors="replace")
    check("assembly 101 holds the same text", text101.startswith(text100), text101)
    # The headers and 101 are published together: read them between two equal reads of 101.
    for _ in range(5):
        first, head, again = assembly(s, 101), assembly(s, 102), assembly(s, 101)
        if first == again:
            break
    check("reading allowed in the status word", u32(head, 4) & 0x1, hex(u32(head, 4)))
    check("header counters agree with 101", u32(head, 24) == u32(first, 28) and u32(head, 28) == u32(first, 32),
          (u32(head, 24), u32(first, 28)))
    length102 = u32(a102, 60)
    check("assembly 102: the combined text", a102[64:64 + min(length102, 184)].decode(errors="replace").startswith(text100))
    check("assembly 103: the combined text", a103[64:64 + u32(a103, 60)] == a102[64:64 + length102])
    x, y, h, w, symbology = struct.unpack_from("<HHHHI", a102, 44)
    check("first decode report has a symbology and a size", symbology != 0 and w > 0 and h > 0, (x, y, h, w, symbology))
    check("104 slot 0 is the first report", a104[44:60] == a102[44:60])
    n = a105[43]
    check("105 counts its reports", n >= 1 and a105[42] == n, n)
    first = u32(a105, 44)
    check("105's first report follows the table", first == 4 * n and a105[44 + first:44 + first + 16] == a102[44:60])
    a101, a102, a199 = assembly(s, 101), assembly(s, 102), assembly(s, 199)
    check("199 is 101 and the head of 102", a199 == a101 + a102[:84])
    # Output commands: bit 0x80 clears the trigger counter on each change, rising or
    # falling; the next cycle then counts 1.
    for word in (0x81, 0x01):
        set_single(s, 4, 197, 3, struct.pack("<I", word))
        time.sleep(0.5)   # the process task clears the counter
        counted = pulse_trigger(s, assembly(s, 101), count=False)
        check("output command 0x%x cleared the trigger count" % word, counted is not None and u32(counted, 28) == 1,
              u32(counted, 28) if counted else None)
    _, st, _, _ = set_single(s, 4, 100, 3, b"\0" * 84)
    check("an input assembly refuses a set", st == 0x0E, st)
    _, st, _, _ = set_single(s, 4, 197, 3, b"\0" * 3)
    check("a short set is refused", st == 0x13, st)
    # Assembly 199 carries host-command text to port 6: a serial trigger there reads.
    host.drain(0.5)
    text = b"< >"
    _, st, _, _ = set_single(s, 4, 199, 3, struct.pack("<I", len(text)) + text.ljust(256, b"\0"))
    check("text written to 199", st == 0, st)
    got = host.exchange("", "\r\n", 10)
    check("the text command on port 6 triggered a read", any(t in got for t in SCENE), got)
    # A PLC-written length beyond the 256 bytes is bounded: the command still runs.
    cmd = b"<K200,5>"
    set_single(s, 4, 199, 3, struct.pack("<I", 100000) + cmd.ljust(256, b"\0"))
    got = wait_for(lambda: (lambda t: t if "<K200,5" in t else None)(host.exchange("<K200?>", "<K200,")), 10, 0.3)
    check("a length above 256 is cut to the text", got is not None, got)
    s.close()


def text_channel(args):
    # Without continuous reading no read result is taken for a reply.
    _, ok = serial_trigger_mode(args)
    check("serial-data triggering", ok)
    s = Session(44818 + args.offset)
    service, st, _, data = s.call(0x0E, path(0x68, 1, 1), b"<K200?>")
    length = u32(data, 0) if len(data) >= 4 else -1
    reply = data[4:4 + length].decode(errors="replace")
    check("Get_Attribute_Single to class 0x68 answers with the reply", st == 0 and "<K200," in reply, (st, data))
    check("the reply's length comes first", length == len(data) - 4, (length, len(data)))
    _, st, _, data = s.call(0x10, path(0x68, 1, 1), b"<K200,4>")
    check("Set_Attribute_Single answers at once with no data", st == 0 and data == b"", (st, data))
    _, st, _, data = s.call(0x0E, path(0x68, 1, 1), b"<K200?>")
    check("the set took effect", "<K200,4" in data[4:].decode(errors="replace"), data)
    _, st, _, _ = s.call(0x0E, path(0x68, 2, 1), b"<K200?>")
    check("instance 2 refused with 0x08", st == 0x08, st)
    _, st, _, _ = s.call(0x0E, path(0x68, 1, 1), b"")
    check("a request without text refused with 0x06", st == 0x06, st)
    # The K-command listing is sent in many blocks: they make one reply, cut at the
    # 1,504 bytes of the reply buffer.
    _, st, _, data = s.call(0x0E, path(0x68, 1, 1), b"<K?>")
    text = data[4:].decode(errors="replace")
    check("a many-block reply keeps its blocks", st == 0 and text.count("<K") > 10 and "<K100," in text, text[:80])
    check("a long reply is cut at 1,504 bytes", u32(data, 0) == 1504 and len(data) == 1508, u32(data, 0))
    s.close()


def early_text(args):
    # A PLC that talks as soon as the adapter accepts: its command waits until the reader
    # takes commands, and then runs with the decoding engine loaded.
    end = time.time() + 60
    s = None
    while s is None and time.time() < end:
        try:
            s = Session(44818 + args.offset)
        except OSError:
            time.sleep(0.02)
    if not check("the adapter accepts a session", s is not None):
        return
    _, st, _, data = s.call(0x0E, path(0x68, 1, 1), b"<#d>", timeout=60)
    reply = data[4:].decode(errors="replace")
    check("the text command ran with the engine loaded", st == 0 and reply.startswith("<#d/VG4"), (st, reply))
    s.close()


def forward_open(s, o2t_rpi, t2o_rpi, o2t_point, t2o_point, o2t_size, t2o_size, serial, udp_port, mult=3,
                 cls=1, large=False):
    conn_path = bytes([0x20, 0x04, 0x24, 0x01, 0x2C, o2t_point, 0x2C, t2o_point])
    if large:
        params = struct.pack("<I", (2 << 29) | (1 << 25) | o2t_size), struct.pack("<I", (2 << 29) | (1 << 25) | t2o_size)
        service = 0x5B
    else:
        params = struct.pack("<H", (2 << 13) | o2t_size), struct.pack("<H", (2 << 13) | t2o_size)
        service = 0x54
    data = struct.pack("<BBIIHHIB3x", 0x0A, 0xF0, 0, 0x4000 + serial, serial, 0x1234, 0xCAFE0000 + serial, mult)
    data += struct.pack("<I", o2t_rpi) + params[0] + struct.pack("<I", t2o_rpi) + params[1]
    data += bytes([cls, len(conn_path) // 2]) + conn_path
    sockaddr = struct.pack("<HH", 0x8001, 16) + struct.pack(">HHI8x", 2, udp_port, 0x7F000001)
    status, mr, items = s.rr(mr_request(service, path(6, 1), data), extra_items=sockaddr, items=3)
    return parse_mr(mr), items


def forward_close(s, serial):
    conn_path = bytes([0x20, 0x04, 0x24, 0x01])
    data = struct.pack("<BBHHIBx", 0x0A, 0xF0, serial, 0x1234, 0xCAFE0000 + serial, len(conn_path) // 2) + conn_path
    return s.call(0x4E, path(6, 1), data)


def cyclic_io(args):
    host, ok = serial_trigger_mode(args)
    check("serial-data triggering", ok)
    s = Session(44818 + args.offset)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((HOST, 0))
    udp_port = udp.getsockname()[1]

    # Refusals first: an interval below 1 ms, and assembly 199 as a connection point.
    (_, st, extra, _), _ = forward_open(s, 500, 20000, 198, 101, 18, 178, 1, udp_port)
    check("an O->T interval below 1 ms is refused with 0x0112", st == 0x01 and extra[:1] == [0x0112], (st, extra))
    if len(extra) == 6:
        types = extra[1]
        ot = extra[2] | extra[3] << 16
        to = extra[4] | extra[5] << 16
        check("the acceptable intervals: O->T type 2 1,000 us, T->O type 0 20,000 us",
              (types & 0xFF, types >> 8, ot, to) == (2, 0, 1000, 20000), (types, ot, to))
    (_, st, extra, _), _ = forward_open(s, 20000, 20000, 199, 101, 266, 178, 2, udp_port)
    check("assembly 199 as connection point refused with 0x0108", st == 0x01 and extra[:1] == [0x0108], (st, extra))
    (_, st, extra, _), _ = forward_open(s, 20000, 20000, 198, 101, 17, 178, 3, udp_port)
    check("a wrong O->T size refused with 0x0109", st == 0x01 and extra[:1] == [0x0109], (st, extra))

    (service, st, extra, data), items = forward_open(s, 20000, 20000, 198, 101, 18, 178, 4, udp_port)
    check("Forward_Open at 20 ms accepted", service == 0xD4 and st == 0, (st, extra))
    if st != 0:
        return
    ot_id, to_id = struct.unpack_from("<II", data, 0)
    check("the T->O id is the originator's", to_id == 0x4004, hex(to_id))
    ot_addr = [d for k, d in items if k == 0x8000]
    io_port = struct.unpack_from(">H", ot_addr[0], 2)[0] if ot_addr else 2222
    check("the reply names the IO port", io_port == 2222 + args.offset, io_port)
    (_, st, extra, _), _ = forward_open(s, 20000, 20000, 198, 101, 18, 178, 5, udp_port)
    check("a second owner of 198 refused with 0x0106", st == 0x01 and extra[:1] == [0x0106], (st, extra))

    seq = [0, 0]

    def send(run, words):
        seq[0] += 1
        seq[1] += 1
        payload = struct.pack("<H", seq[1] & 0xFFFF) + struct.pack("<I", 1 if run else 0) + struct.pack("<III", *words)
        frame = struct.pack("<HHHII", 2, 0x8002, 8, ot_id, seq[0]) + struct.pack("<HH", 0xB1, len(payload)) + payload
        udp.sendto(frame, (HOST, io_port))

    got, triggers, last_seq, in_order = [], [], None, True
    start = time.time()
    next_send = start
    phase_words = lambda t: (0, 1, 0)  # trigger bit held on throughout
    while time.time() - start < 5.0:
        now = time.time()
        if now >= next_send:
            elapsed = now - start
            run = elapsed >= 2.0  # idle for the first two seconds: the trigger must not act
            words = phase_words(elapsed) if elapsed < 3.5 else (0, 0, 0)
            send(run, words)
            next_send += 0.02
        r, _, _ = select.select([udp], [], [], max(0.0, next_send - time.time()))
        if not r:
            continue
        frame = udp.recv(2048)
        count, kind, length, cid, encap_seq = struct.unpack_from("<HHHII", frame, 0)
        if kind != 0x8002 or cid != to_id:
            continue
        if last_seq is not None and encap_seq <= last_seq:
            in_order = False
        last_seq = encap_seq
        data101 = frame[18 + 2:]
        got.append(time.time() - start)
        triggers.append((time.time() - start, u32(data101, 28)))
    check("T->O data arrives for 5 s (%d packets)" % len(got), len(got) >= 100, len(got))
    gaps = [b - a for a, b in zip(got, got[1:])]
    check("no gap reaches a time-out", gaps and max(gaps) < 0.64, max(gaps) if gaps else None)
    check("T->O sequence numbers increase", in_order)
    idle = [t for when, t in triggers if 0.5 < when < 1.9]
    run = [t for when, t in triggers if when > 3.0]
    check("idle data is not applied", idle and len(set(idle)) == 1, set(idle))
    check("run data triggers a read", idle and run and max(run) > idle[0], (idle[:1], run[-1:]))
    _, st, extra, data = forward_close(s, 4)
    check("Forward_Close", st == 0, (st, extra))
    time.sleep(0.3)
    udp.setblocking(False)
    try:
        while udp.recv(2048):
            pass
    except BlockingIOError:
        pass
    time.sleep(0.3)
    r, _, _ = select.select([udp], [], [], 0.5)
    check("no data after the close", not r)
    _, st, extra, _ = forward_close(s, 4)
    check("closing it again: connection not found", st == 0x01 and extra[:1] == [0x0107], (st, extra))
    s.close()


def stringi(text):
    return bytes([1]) + b"eng" + bytes([0xDA]) + struct.pack("<H", 4) + bytes([len(text)]) + text.encode()


def checksum(data):
    return (-sum(data)) & 0xFFFF


def download(s, name, content, packet=255, bad_checksum=False, fmt=1):
    _, st, extra, data = s.call(0x4C, path(0x37, 1), struct.pack("<IHBB", len(content), fmt, 1, 2) + stringi(name))
    if st != 0:
        return st, extra
    chunks = [content[i:i + packet] for i in range(0, len(content), packet)] or [b""]
    for n, chunk in enumerate(chunks):
        last = n == len(chunks) - 1
        kind = (4 if n == 0 else 2) if last else (0 if n == 0 else 1)
        body = bytes([n, kind]) + chunk
        if last:
            body += struct.pack("<H", (checksum(content) + (1 if bad_checksum else 0)) & 0xFFFF)
        _, st, extra, data = s.call(0x50, path(0x37, 1), body)
        if st != 0:
            return st, extra
    return 0, []


def file_object(args):
    host = HostPort(2001 + args.offset)
    s = Session(44818 + args.offset)
    folder = args.sd + "/Config/EIP/"
    commands = b"<K412,PLC-LOADED>" + b"<K200?>" * 40   # 297 bytes
    commands += b" " * (300 - len(commands))
    st, extra = download(s, "Config.cfg", commands)
    check("a 300-byte download in two packets", st == 0, (st, extra))
    try:
        on_card = open(folder + "Config.cfg", "rb").read()
    except OSError as e:
        on_card = str(e).encode()
    check("the file is on the card", on_card == commands, len(on_card))
    _, st, _, data = get_single(s, 0x37, 1, 6)
    check("the file size attribute", st == 0 and u32(data, 0) == 300)
    _, st, _, _ = s.call(0x06, path(0x37, 1))
    check("Start", st == 0, st)
    got = wait_for(lambda: (lambda t: t if "PLC-LOADED" in t else None)(host.exchange("<K412?>", "<K412,")), 10, 0.3)
    check("Start ran the file's commands on port 6", got is not None, got)

    # Upload in packets of 100 bytes.
    _, st, _, data = s.call(0x4B, path(0x37, 1), bytes([100]))
    check("Initiate Upload", st == 0 and u32(data, 0) == 300 and data[4] == 100, (st, data.hex()))
    content, kinds = b"", []
    for n in range(10):
        _, st, _, data = s.call(0x4F, path(0x37, 1), bytes([n]))
        if st != 0:
            break
        kinds.append(data[1])
        if data[1] in (2, 4):
            content += data[2:-2]
            check("the last packet carries the checksum", struct.unpack("<H", data[-2:])[0] == checksum(commands))
            break
        content += data[2:]
        if n == 1:
            _, st, _, again = s.call(0x4F, path(0x37, 1), bytes([n]))
            check("a repeated transfer number resends its packet", st == 0 and again == data)
    check("upload packets first, middle, last", kinds == [0, 1, 2], kinds)
    check("the upload is the file", content == commands)

    # A download with a wrong checksum is refused and the file keeps its contents.
    st, extra = download(s, "Config.cfg", b"<K412,BROKEN>" * 3, bad_checksum=True)
    check("a bad checksum refused with 0xD0", st == 0xD0, st)
    check("the good file stays", open(folder + "Config.cfg", "rb").read() == commands)
    _, st, _, data = get_single(s, 0x37, 1, 6)
    check("the attributes keep their old values", u32(data, 0) == 300)
    _, st, _, data = get_single(s, 0x37, 1, 1)
    check("state file empty after the failure", data == bytes([1]), data)
    # Names stay inside the folder.
    for name in ("../escape.cfg", "sub/dir.cfg", ""):
        st, extra = download(s, name, b"<K412,X>")
        check("name %r refused" % name, st == 0x20, (st, extra))
    import os
    check("nothing written outside the folder", not os.path.exists(args.sd + "/Config/escape.cfg"))
    st, extra = download(s, "Big.cfg", b"x" * 16385)
    check("a download above 16,384 bytes refused with 0x20/4", st == 0x20 and extra[:1] == [4], (st, extra))
    _, st, _, _ = s.call(0x0E, path(0x37, 2, 1))
    check("an instance that does not exist: 0x05", st == 0x05, st)
    s.close()


def malformed(args):
    port = 44818 + args.offset
    s = Session(port)
    s.sock.sendall(header(0x0099, 0, s.handle))
    command, session, status, _ = recv_frame(s.sock)
    check("an unknown command: status 0x0001", command == 0x99 and status == 0x0001, hex(status))
    s.sock.sendall(header(0x65, 6) + b"\x01\x00\x00\x00\x00\x00")
    _, _, status, _ = recv_frame(s.sock)
    check("RegisterSession of length 6: status 0x0065", status == 0x0065, hex(status))
    mr = mr_request(0x0E, path(1, 1, 1))
    cpf = struct.pack("<IHH", 0, 0, 2) + struct.pack("<HH", 0, 0) + struct.pack("<HH", 0xB2, len(mr)) + mr
    s.sock.sendall(header(0x6F, len(cpf), s.handle + 1) + cpf)
    _, _, status, _ = recv_frame(s.sock)
    check("a wrong session handle: status 0x0064", status == 0x0064, hex(status))
    bad = cpf[:-2]   # the data item claims two bytes more than the frame holds
    s.sock.sendall(header(0x6F, len(bad), s.handle) + bad)
    _, _, status, _ = recv_frame(s.sock)
    check("an item longer than the frame: status 0x0065", status == 0x0065, hex(status))
    _, st, _, data = get_single(s, 1, 1, 1)
    check("the session is kept", st == 0 and len(data) == 2, st)
    s.sock.sendall(header(0x66, 0, s.handle))
    s.sock.settimeout(5)
    check("UnRegisterSession closes the connection", s.sock.recv(10) == b"")


def tcpip_objects(args):
    s = Session(44818 + args.offset)
    _, st, _, data = get_single(s, 0xF5, 1, 2)
    check("TCP/IP configuration capability 0x34", st == 0 and u32(data, 0) == 0x34, data.hex())
    _, st, _, data = get_single(s, 0xF5, 1, 5)
    check("TCP/IP interface configuration", st == 0 and len(data) >= 22, data.hex())
    _, st, _, _ = set_single(s, 0xF5, 1, 3, struct.pack("<I", 1))
    check("configuration control 1 refused", st == 0x09, st)
    _, _, _, config = get_single(s, 0xF5, 1, 5)
    loopback = struct.pack("<IIIII", 0x7F000001, 0xFF000000, 0, 0, 0) + struct.pack("<H", 0)
    _, st, _, _ = set_single(s, 0xF5, 1, 5, loopback)
    _, _, _, after = get_single(s, 0xF5, 1, 5)
    check("an interface configuration of 127.0.0.1 changes nothing", st == 0 and after == config, (st, after.hex()))
    _, st, _, data = get_single(s, 0xF6, 1, 1)
    check("Ethernet Link speed 100", st == 0 and u32(data, 0) == 100, data.hex())
    _, st, _, data = get_single(s, 0xF6, 1, 2)
    check("Ethernet Link flags: up, full duplex, negotiated", st == 0 and u32(data, 0) == 11, data.hex())
    _, st, _, data = get_single(s, 0xF6, 1, 10)
    check("Ethernet Link label", st == 0 and data[1:].startswith(b"internal "), data)
    s.close()


def download_file(args):
    """One download of the file --content names into instance 1 as Config.cfg, then its
    size attribute (the power-cut tests cut the reader's power while it runs)."""
    content = open(args.content, "rb").read()
    s = Session(44818 + args.offset)
    st, extra = download(s, "Config.cfg", content)
    check("the download", st == 0, (st, extra))
    _, st, _, data = get_single(s, 0x37, 1, 6)
    check("the file size attribute", st == 0 and u32(data, 0) == len(content), data.hex())
    s.close()


def file_size(args):
    """Prints the size attribute of instance 1 ("size N")."""
    s = Session(44818 + args.offset)
    _, st, _, data = get_single(s, 0x37, 1, 6)
    check("the file size attribute", st == 0, st)
    print("size %d" % u32(data, 0))
    s.close()


SCENARIOS = {f.__name__: f for f in (identity, assemblies, text_channel, cyclic_io, file_object, malformed,
                                      tcpip_objects, early_text, download_file, file_size)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=sorted(SCENARIOS) + ["all"])
    ap.add_argument("--offset", type=int, required=True)
    ap.add_argument("--sd", default="")
    ap.add_argument("--content", default="")
    args = ap.parse_args()
    everyday = [n for n in sorted(SCENARIOS) if n not in ("download_file", "file_size")]
    for name in everyday if args.scenario == "all" else [args.scenario]:
        try:
            SCENARIOS[name](args)
        except Exception as e:  # a dropped connection or a time-out is a failed check
            check("%s ran to its end" % name, False, repr(e))
    print("%d failed" % len(FAILED))
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
