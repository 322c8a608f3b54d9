#!/usr/bin/python3
"""A PROFINET IO controller for the system tests, built on scapy's pnio_dcp, pnio and
pnio_rpc layers. It runs inside the test's network namespace on one end of a veth pair
whose other end the reader was given (--pnio-if): DCP as raw frames, the connect and
record RPC over the namespace's own UDP/IP (so ARP and checksums are the kernel's),
cyclic frames as raw frames. Each scenario prints one line per check; the exit code is 0
when every check held.

    pnio_peer.py SCENARIO --iface IF --ip A.B.C.D [--device-ip A.B.C.D] [--name NAME]
"""
import argparse
import socket
import struct
import sys
import threading
import time
import uuid

from scapy.all import Ether, Raw, conf, get_if_hwaddr, srp
from scapy.contrib.pnio import ProfinetIO
from scapy.contrib.pnio_dcp import DCPDeviceIDBlock, DCPIPBlock, DCPNameOfStationBlock, ProfinetDCP
from scapy.contrib.pnio_rpc import (ARBlockReq, AlarmCRBlockReq, ExpectedSubmodule, ExpectedSubmoduleAPI,
                                    ExpectedSubmoduleBlockReq, ExpectedSubmoduleDataDescription, IM0Block, IM1Block,
                                    IOCRAPI, IOCRAPIObject, IOCRBlockReq, IOCRBlockRes, IODControlReq, IODControlRes,
                                    IODReadReq, IODWriteReq, PNIOServiceReqPDU, PNIOServiceResPDU,
                                    RPC_INTERFACE_UUID)
from scapy.layers.dcerpc import DceRpc4

conf.verb = 0
FAILED = []
SCENE = ("READER-0123456789", "DM-2026-TEST", "https://example.com/reader")


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ((": " + str(detail)) if detail != "" else ""))
    sys.stdout.flush()
    if not ok:
        FAILED.append(what)
    return ok


def wait_for(cond, timeout):
    end = time.time() + timeout
    while time.time() < end:
        got = cond()
        if got:
            return got
        time.sleep(0.05)
    return cond()


# ---- DCP ---------------------------------------------------------------------------------------
class Dcp:
    def __init__(self, iface):
        self.iface = iface
        self.mac = get_if_hwaddr(iface)
        self.xid = 0x2000

    def identify(self, name=None, timeout=2):
        self.xid += 1
        if name is None:
            dcp = ProfinetDCP(service_id=5, service_type=0, xid=self.xid, option=255, sub_option=255,
                              dcp_data_length=4)
        else:
            # The block is padded to an even length, and the data length counts the pad.
            dcp = ProfinetDCP(service_id=5, service_type=0, xid=self.xid, option=2, sub_option=2,
                              dcp_block_length=len(name), name_of_station=name,
                              dcp_data_length=4 + len(name) + (len(name) & 1))
        req = Ether(dst="01:0e:cf:00:00:00", src=self.mac, type=0x8892) / ProfinetIO(frameID=0xFEFE) / dcp
        found = []
        for _, r in srp(req, iface=self.iface, timeout=timeout, multi=True)[0]:
            if ProfinetDCP not in r or r[ProfinetDCP].xid != self.xid:
                continue
            d = {"mac": r[Ether].src}
            for b in r[ProfinetDCP].dcp_blocks:
                if isinstance(b, DCPNameOfStationBlock):
                    d["name"] = b.name_of_station.decode()
                elif isinstance(b, DCPIPBlock):
                    d["ip"], d["mask"], d["gateway"], d["ipinfo"] = b.ip, b.netmask, b.gateway, b.block_info
                elif isinstance(b, DCPDeviceIDBlock):
                    d["vendor"], d["device"] = b.vendor_id, b.device_id
            found.append(d)
        return found

    def exchange(self, frame, timeout=3):
        """Sends a request and returns the DCP answer with its xid, or None."""
        sock = conf.L2socket(iface=self.iface, filter="ether proto 0x8892")
        try:
            sock.send(frame)
            end = time.time() + timeout
            while time.time() < end:
                r = sock.recv()
                if r is not None and ProfinetDCP in r and r[ProfinetDCP].service_type != 0 and \
                        r[ProfinetDCP].xid == self.xid:
                    return r
        finally:
            sock.close()
        return None

    def set(self, device_mac, dcp, timeout=3):
        """A Set request; the block errors of the answer (one per block sent), or None."""
        self.xid += 1
        if isinstance(dcp, bytes):   # a request scapy's layer cannot carry: built here
            dcp = Raw(dcp[:2] + struct.pack("!I", self.xid) + dcp[6:])
        else:
            dcp.xid = self.xid
        req = Ether(dst=device_mac, src=self.mac, type=0x8892) / ProfinetIO(frameID=0xFEFD) / dcp
        r = self.exchange(req, timeout)
        return response_errors(bytes(r[ProfinetDCP])) if r is not None else None

    def set_name(self, mac, name, permanent):
        return self.set(mac, ProfinetDCP(service_id=4, service_type=0, option=2, sub_option=2,
                                         dcp_block_length=len(name) + 2, block_qualifier=1 if permanent else 0,
                                         name_of_station=name, dcp_data_length=len(name) + 6 + (len(name) & 1)))

    def set_ip(self, mac, ip, mask, gateway, permanent):
        return self.set(mac, ProfinetDCP(service_id=4, service_type=0, option=1, sub_option=2, dcp_block_length=14,
                                         block_qualifier=1 if permanent else 0, ip=ip, netmask=mask,
                                         gateway=gateway, dcp_data_length=18))

    def get(self, mac, options):
        """A Get request for (option, suboption) pairs; the answer's blocks."""
        self.xid += 1
        wanted = b"".join(struct.pack("!BB", o, s) for o, s in options)
        dcp = struct.pack("!BBIHH", 3, 0, self.xid, 0, len(wanted)) + wanted
        req = Ether(dst=mac, src=self.mac, type=0x8892) / ProfinetIO(frameID=0xFEFD) / Raw(dcp)
        r = self.exchange(req)
        return list(r[ProfinetDCP].dcp_blocks) if r is not None else None

    def signal(self, mac):
        # scapy's request layer carries one named block; the control block goes as bytes.
        block = struct.pack("!BBHHH", 5, 3, 4, 0, 0x0100)
        return self.set(mac, struct.pack("!BBIHH", 4, 0, 0, 0, len(block)) + block)


def response_errors(dcp_bytes):
    """The block errors of the Control/Response blocks of a DCP answer."""
    length = struct.unpack_from("!H", dcp_bytes, 8)[0]
    at, end, errors = 10, 10 + length, []
    while at + 4 <= end:
        option, sub, n = struct.unpack_from("!BBH", dcp_bytes, at)
        if option == 5 and sub == 4 and n >= 3:
            errors.append(dcp_bytes[at + 6])
        at += 4 + n + (n & 1)
    return errors


# ---- RPC ----------------------------------------------------------------------------------------
class Rpc:
    def __init__(self, own_ip, device_ip, vendor, device):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((own_ip, 34964))
        self.device_ip = device_ip
        self.object = uuid.UUID("dea00000-6c97-11d1-8271-0001%04x%04x" % (device, vendor))
        self.activity = uuid.uuid4()
        self.seq = 0
        self.pending = []   # requests of the device that arrived while waiting

    def call(self, opnum, blocks, args_max=16384, timeout=5):
        self.seq += 1
        pkt = DceRpc4(ptype="request", flags1=0x22, opnum=opnum, seqnum=self.seq, act_id=self.activity,
                      object=self.object, if_id=RPC_INTERFACE_UUID["UUID_IO_DeviceInterface"], endian="little") / \
            PNIOServiceReqPDU(args_max=args_max, blocks=blocks)
        self.sock.sendto(bytes(pkt), (self.device_ip, 34964))
        end = time.time() + timeout
        while time.time() < end:
            self.sock.settimeout(max(0.01, end - time.time()))
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                break
            r = DceRpc4(data)
            if r.ptype == 0:
                self.pending.append((r, peer))
                continue
            if r.act_id == self.activity and r.seqnum == self.seq:
                return r
        return None

    def wait_request(self, timeout=5):
        if self.pending:
            return self.pending.pop(0)
        self.sock.settimeout(timeout)
        try:
            data, peer = self.sock.recvfrom(4096)
        except socket.timeout:
            return None
        r = DceRpc4(data)
        return (r, peer) if r.ptype == 0 else None

    def answer(self, request, peer, blocks):
        pkt = DceRpc4(ptype="response", flags1=0x0A, opnum=request.opnum, seqnum=request.seqnum,
                      act_id=request.act_id, object=request.object, if_id=request.if_id, endian="little") / \
            PNIOServiceResPDU(status=0, blocks=blocks)
        self.sock.sendto(bytes(pkt), peer)


def res(r):
    """(status, blocks) of an RPC answer."""
    if r is None or PNIOServiceResPDU not in r:
        return None, []
    p = r[PNIOServiceResPDU]
    return p.status, list(p.blocks)


# ---- cyclic frames ----------------------------------------------------------------------------------
class Cyclic:
    """Sends the output frame every cycle and keeps the newest input frame."""

    def __init__(self, iface, own_mac, device_mac, out_id, in_id, out_length, in_length, cycle_ms):
        self.iface, self.out_id, self.in_id = iface, out_id, in_id
        self.out = bytearray(out_length)
        self.in_length = in_length
        self.last_input = None
        self.inputs = 0
        self.stop = False
        self.lock = threading.Lock()
        self.tx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        self.tx.bind((iface, 0))
        self.rx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x8892))
        self.rx.bind((iface, 0))
        self.rx.settimeout(0.2)
        self.head = bytes(Ether(dst=device_mac, src=own_mac, type=0x8892))[:14]
        self.cycle = cycle_ms / 1000.0
        self.threads = [threading.Thread(target=self.send_loop, daemon=True),
                        threading.Thread(target=self.receive_loop, daemon=True)]
        for t in self.threads:
            t.start()

    def send_loop(self):
        counter = 0
        while not self.stop:
            counter = (counter + 32 * int(self.cycle * 1000)) & 0xFFFF
            with self.lock:
                frame = self.head + bytes(ProfinetIO(frameID=self.out_id)) + bytes(self.out) + \
                    struct.pack("!HBB", counter, 0x35, 0)
            self.tx.send(frame)
            time.sleep(self.cycle)

    def receive_loop(self):
        while not self.stop:
            try:
                data = self.rx.recv(2048)
            except socket.timeout:
                continue
            f = Ether(data)
            if ProfinetIO in f and f[ProfinetIO].frameID == self.in_id:
                payload = bytes(f[ProfinetIO].payload)
                with self.lock:
                    self.last_input = payload[:self.in_length + 4]
                    self.inputs += 1

    def set(self, offset, data):
        with self.lock:
            self.out[offset:offset + len(data)] = data

    def get(self, offset, length):
        with self.lock:
            return None if self.last_input is None else self.last_input[offset:offset + length]

    def close(self):
        self.stop = True
        for t in self.threads:
            t.join()


# Slot 1 inputs (subslot, length) and slot 2 outputs as the test configures them.
INPUTS = [(1, 4), (2, 4), (4, 4), (5, 68), (13, 4)]
OUTPUTS = [45, 46, 47, 48]


def layout():
    """Frame offsets: DAP and inputs (data + IOPS) then the IOCS of the outputs in the input
    frame; outputs (data + IOPS) then the IOCS of the inputs in the output frame."""
    dap = [(0, 1), (0, 0x8000), (0, 0x8001)]
    ins, at = {}, 0
    for slot, sub in dap:
        ins[(slot, sub)] = (at, 0)
        at += 1
    for sub, n in INPUTS:
        ins[(1, sub)] = (at, n)
        at += n + 1
    out_iocs = {}
    for sub in OUTPUTS:
        out_iocs[sub] = at
        at += 1
    in_length = max(40, at)
    outs, at = {}, 0
    for sub in OUTPUTS:
        outs[sub] = at
        at += 5
    in_iocs = {}
    for key in ins:
        in_iocs[key] = at
        at += 1
    return ins, out_iocs, in_length, outs, in_iocs, max(40, at)


def connect_blocks(own_mac, ar_uuid, session, cycle_ms):
    ins, out_iocs, in_length, outs, in_iocs, out_length = layout()
    ar = ARBlockReq(ARType=1, ARUUID=ar_uuid, SessionKey=session, CMInitiatorMacAdd=own_mac,
                    CMInitiatorObjectUUID=uuid.UUID("dea00000-6c97-11d1-8271-000100000001"),
                    ARProperties_ParametrizationServer=1, ARProperties_State=1,
                    CMInitiatorActivityTimeoutFactor=200, CMInitiatorUDPRTPort=0x8894,
                    CMInitiatorStationName=b"scapy-controller")
    in_cr = IOCRBlockReq(IOCRType=1, IOCRReference=1, IOCRProperties_RTClass=1, DataLength=in_length,
                         FrameID=0xC001, SendClockFactor=32, ReductionRatio=cycle_ms, WatchdogFactor=100,
                         DataHoldFactor=100, IOCRMulticastMACAdd="00:00:00:00:00:00",
                         APIs=[IOCRAPI(API=0,
                                       IODataObjects=[IOCRAPIObject(SlotNumber=s, SubslotNumber=ss, FrameOffset=o)
                                                      for (s, ss), (o, _) in ins.items()],
                                       IOCSs=[IOCRAPIObject(SlotNumber=2, SubslotNumber=ss, FrameOffset=o)
                                              for ss, o in out_iocs.items()])])
    out_cr = IOCRBlockReq(IOCRType=2, IOCRReference=2, IOCRProperties_RTClass=1, DataLength=out_length,
                          FrameID=0xC002, SendClockFactor=32, ReductionRatio=cycle_ms, WatchdogFactor=100,
                          DataHoldFactor=100, IOCRMulticastMACAdd="00:00:00:00:00:00",
                          APIs=[IOCRAPI(API=0,
                                        IODataObjects=[IOCRAPIObject(SlotNumber=2, SubslotNumber=ss, FrameOffset=o)
                                                       for ss, o in outs.items()],
                                        IOCSs=[IOCRAPIObject(SlotNumber=s, SubslotNumber=ss, FrameOffset=o)
                                               for (s, ss), o in in_iocs.items()])])
    alarm = AlarmCRBlockReq(AlarmCRType=1, LT=0x8892, RTATimeoutFactor=1, RTARetries=3, LocalAlarmReference=1,
                            MaxAlarmDataLength=200)

    def desc(kind, n):
        return [ExpectedSubmoduleDataDescription(DataDescription=kind, SubmoduleDataLength=n, LengthIOCS=1,
                                                 LengthIOPS=1)]

    dap = ExpectedSubmoduleAPI(API=0, SlotNumber=0, ModuleIdentNumber=2, Submodules=[
        ExpectedSubmodule(SubslotNumber=sub, SubmoduleIdentNumber=ident, SubmoduleProperties_Type=0,
                          DataDescription=desc(1, 0)) for sub, ident in ((1, 1), (0x8000, 2), (0x8001, 3))])
    inputs = ExpectedSubmoduleAPI(API=0, SlotNumber=1, ModuleIdentNumber=3, Submodules=[
        ExpectedSubmodule(SubslotNumber=sub, SubmoduleIdentNumber=sub, SubmoduleProperties_Type=1,
                          DataDescription=desc(1, n)) for sub, n in INPUTS])
    outputs = ExpectedSubmoduleAPI(API=0, SlotNumber=2, ModuleIdentNumber=4, Submodules=[
        ExpectedSubmodule(SubslotNumber=sub, SubmoduleIdentNumber=sub, SubmoduleProperties_Type=2,
                          DataDescription=desc(2, 4)) for sub in OUTPUTS])
    expected = [ExpectedSubmoduleBlockReq(APIs=[a]) for a in (dap, inputs, outputs)]
    return [ar, in_cr, out_cr, alarm] + expected, in_length, out_length


def read_record(rpc, ar_uuid, slot, subslot, index, length=1024, seq=0):
    r = rpc.call(2, [IODReadReq(seqNum=seq, ARUUID=ar_uuid, API=0, slotNumber=slot, subslotNumber=subslot,
                                index=index, recordDataLength=length)])
    status, blocks = res(r)
    # The record follows the 64-byte read header in the NDR body (after its 20 bytes).
    body = bytes(r[PNIOServiceResPDU]) if r is not None and PNIOServiceResPDU in r else b""
    return status, blocks, body[20 + 64:]


# ---- scenarios -------------------------------------------------------------------------------------
def find_device(dcp, name=None):
    found = wait_for(lambda: dcp.identify(name), 10)
    check("the device answers DCP Identify%s" % ("" if name is None else " by name"), len(found or []) == 1,
          found)
    return found[0] if found else None


def dcp_scenario(args):
    dcp = Dcp(args.iface)
    dev = find_device(dcp)
    if not dev:
        return
    check("its identity: the vendor and device id", dev.get("vendor", 0) != 0, dev)
    errors = dcp.set_ip(dev["mac"], args.device_ip, "255.255.255.0", "0.0.0.0", args.permanent)
    check("Set IP answered without a block error", errors == [0], errors)
    errors = dcp.set_name(dev["mac"], args.name, args.permanent)
    check("Set NameOfStation answered without a block error", errors == [0], errors)
    errors = dcp.set_name(dev["mac"], "Not_A_Name", True)
    check("a bad station name is refused", errors not in (None, [0]), errors)
    dev = find_device(dcp, args.name)
    if dev:
        check("Identify by name shows the new IP", dev.get("ip") == args.device_ip, dev)
    errors = dcp.signal(dev["mac"]) if dev else None
    check("Signal answered", errors == [0], errors)
    blocks = dcp.get(dev["mac"], [(2, 2), (1, 2)]) if dev else None
    names = [b.name_of_station.decode() for b in blocks or [] if isinstance(b, DCPNameOfStationBlock)]
    ips = [b.ip for b in blocks or [] if isinstance(b, DCPIPBlock)]
    check("Get answers the name and the IP suite", names == [args.name] and ips == [args.device_ip], blocks)


def identify_scenario(args):
    dcp = Dcp(args.iface)
    dev = find_device(dcp)
    if not dev:
        return
    check("the station name", dev.get("name") == args.name, dev)
    check("the IP address", dev.get("ip") == args.device_ip, dev)


def io_scenario(args):
    dcp = Dcp(args.iface)
    dev = find_device(dcp)
    if not dev:
        return
    if dev.get("ip") != args.device_ip:
        check("Set IP", dcp.set_ip(dev["mac"], args.device_ip, "255.255.255.0", "0.0.0.0", False) == [0])
    rpc = Rpc(args.ip, args.device_ip, dev["vendor"], dev["device"])
    ar_uuid, session, cycle_ms = uuid.uuid4(), 1, 32
    blocks, in_length, out_length = connect_blocks(dcp.mac, ar_uuid, session, cycle_ms)
    status, got = res(rpc.call(0, blocks))
    check("Connect answered with status OK", status == 0, status)
    ids = {b.IOCRType: b.FrameID for b in got if isinstance(b, IOCRBlockRes)}
    check("both IO relations got their frame ids", set(ids) == {1, 2}, ids)
    check("no module differences", not any(getattr(b, "block_type", 0) == 0x8104 for b in got),
          [b.summary() for b in got])
    if set(ids) != {1, 2}:
        return
    ins, out_iocs, _, outs, in_iocs, _ = layout()
    io = Cyclic(args.iface, dcp.mac, dev["mac"], ids[2], ids[1], out_length, in_length, cycle_ms)
    try:
        for sub in OUTPUTS:
            io.set(outs[sub] + 4, b"\x80")
        for key in ins:
            io.set(in_iocs[key], b"\x80")
        status, _ = res(rpc.call(4, [IODControlReq(block_type=0x0110, ARUUID=ar_uuid, SessionKey=session,
                                                   ControlCommand_PrmEnd=1)]))
        check("PrmEnd answered", status == 0, status)
        req = rpc.wait_request(10)
        ready = req is not None and req[0].opnum == 4
        check("the device calls ApplicationReady", ready)
        if ready:
            rpc.answer(req[0], req[1], [IODControlRes(block_type=0x8112, ARUUID=ar_uuid, SessionKey=session,
                                                      ControlCommand_Done=1)])
        check("input frames arrive", wait_for(lambda: io.inputs > 10, 10), io.inputs)

        def word(sub):
            offset, n = ins[(1, sub)]
            data = io.get(offset, n + 1)
            return None if data is None else (struct.unpack_from("<I", data)[0], data[n])

        check("inputs are provided good", word(4) is not None and word(4)[1] == 0x80, word(4))
        io.set(outs[45], struct.pack("<I", 0x11223344))
        check("output 45 is echoed on input 1", wait_for(lambda: word(1) and word(1)[0] == 0x11223344, 5), word(1))
        before, triggers = word(4)[0], word(13)[0]
        io.set(outs[46], struct.pack("<I", 1))   # camera control: trigger
        cycled = wait_for(lambda: word(4)[0] != before, 10)
        io.set(outs[46], struct.pack("<I", 0))
        check("a PROFINET trigger ran a read cycle", cycled, (before, word(4)))
        check("the trigger was counted", wait_for(lambda: word(13)[0] > triggers, 5), word(13))
        offset, n = ins[(1, 5)]
        text = io.get(offset, n)
        length = struct.unpack_from("<I", text)[0] if text else 0
        decoded = text[4:4 + min(length, 64)].decode(errors="replace") if text else ""
        check("the short text record holds the symbol", any(s[:60] in decoded or decoded in s for s in SCENE)
              and length > 0, decoded)
        status, _, data = read_record(rpc, ar_uuid, 0, 1, 0xAFF0)
        im0 = IM0Block(data) if len(data) == 60 else None
        check("I&M0 read", status == 0 and im0 is not None and im0.IMSWRevisionPrefix == b"V" and
              (im0.IMSWRevisionFunctionalEnhancement, im0.IMSWRevisionBugFix) == (1, 3), data)
        im1 = IM1Block(IMTagFunction=b"line 4".ljust(32), IMTagLocation=b"hall B".ljust(22))
        r = rpc.call(3, [IODWriteReq(seqNum=1, ARUUID=ar_uuid, API=0, slotNumber=0, subslotNumber=1, index=0xAFF1,
                                     recordDataLength=len(im1)) / im1])
        check("I&M1 written", res(r)[0] == 0, res(r)[0])
        status, _, data = read_record(rpc, ar_uuid, 0, 1, 0xAFF1, seq=2)
        check("I&M1 read back", status == 0 and bytes(im1) in data, data)
        status, _ = res(rpc.call(1, [IODControlReq(block_type=0x0114, ARUUID=ar_uuid, SessionKey=session,
                                                   ControlCommand_Release=1)]))
        check("Release answered", status == 0, status)
        count = io.inputs
        time.sleep(0.5)
        count = io.inputs
        time.sleep(0.5)
        check("input frames stop after the release", io.inputs == count, (count, io.inputs))
    finally:
        io.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario")
    p.add_argument("--iface", required=True)
    p.add_argument("--ip", required=True)
    p.add_argument("--device-ip", default="192.168.77.2")
    p.add_argument("--name", default="reader-77")
    p.add_argument("--permanent", action="store_true")
    args = p.parse_args()
    {"dcp": dcp_scenario, "identify": identify_scenario, "io": io_scenario}[args.scenario](args)
    print("FAILED: " + ", ".join(FAILED) if FAILED else "all checks passed")
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
