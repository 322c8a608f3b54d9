#!/usr/bin/python3
"""Writes the committed seed inputs of the harnesses into fuzz/corpus/NAME/.

The seeds are small, well-formed inputs of each format (the fuzzer finds its way from
them to the damaged ones); run again after changing them. Fault inputs found later are
added by hand beside them, named after the fault.

    fuzz/make_seeds.py [COMMANDS_FILE]

COMMANDS_FILE lists host command frames, one quoted C string a line (the tests'
frames, gathered with grep); without it a short built-in list is used.
"""
import ast
import hashlib
import os
import struct
import sys
import zipfile
import io

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(name, data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    folder = os.path.join(ROOT, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + hashlib.sha1(data).hexdigest()[:12]), "wb") as f:
        f.write(data)


def crc16_xmodem(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


# ---- host commands ---------------------------------------------------------------------
COMMANDS = ["<K143,12>", "<K143?>", "<K200,4>", "<K200?>", "<K470,1,0,0,0,0,33,0>", "<K541,5000,33>",
            "<K?>", "<K?#>", "<K231h,2,414243>", "<K255+,2>", "<K200?#>", "<?>", "<#>", "<!s>", "<$>",
            "<A?>", "<Ad>", "<L1>", "<G10>", "<Cp>", "<#p>", "<K126,1,192.168.1.2,0.0.0.0>"]
if len(sys.argv) > 1:
    COMMANDS = [ast.literal_eval(line) for line in open(sys.argv[1]) if line.strip()]
# Frames that save, reset or start long work are left out: the harness drops the
# process task's requests, so they add no coverage.
COMMANDS = [c for c in COMMANDS if c[:2] not in ("<Z", "<A") or c.startswith("<A?")]
for c in COMMANDS:
    put("command_frames", c)
    if c.startswith("<op,") and c.count(">") == 1:
        put("setup_tool", c[4:-1])
    elif c.startswith("<K") and c.count(">") == 1:
        put("kcmd", c[2:-1])
    elif c.count(">") == 1:
        put("single_letter", c[1:-1])
put("command_frames", "noise<K143,20>\r\n<K143?><?>\x1b<K200,1")
put("command_frames", "<K143,30><K143?#><K200?><!s>")

for op in ["001,1", "001,0", "002,0", "003,0,1", "004,57", "006,0,0", "007", "008", "009,/saved", "010,1",
           "011,0", "013", "019,1", "020,1", "021", "023,0", "025,1"]:
    put("setup_tool", op)

# ---- UDP discovery: datagrams, split at each 0xFF ---------------------------------------
put("udp_discovery", "<op,019,0,FF:FF:FF:FF:FF:FF,255.255.255.255,tool,10.1.1.9,0,0>")
put("udp_discovery", "<op,19,1>\xff<op,20,9>\xff<op,19,2>")
put("udp_discovery", "noise<op,0\xff19,0,,,a,b,0,0>\xff<K141?>")

# ---- line protocol: settings byte, then the host's bytes ----------------------------------
RES, REQ, STX, ETX, ACK, NAK = 4, 5, 2, 3, 6, 21


def block(text, lrc=True):
    body = text.encode() + bytes([ETX])
    x = 0
    for b in body:
        x ^= b
    return bytes([STX]) + body + (bytes([x]) if lrc else b"")


for mode, host in [
    (0x1B | 0x10, bytes([RES, 29, REQ]) + block("<K143?>") + bytes([RES, 28, REQ, ACK])),
    (0x1F | 0x10, bytes([RES, 29, REQ]) + block("<K200,4>") + bytes([RES]) + b"\xff\x04OK\r\n" + bytes([RES, 28, REQ, ACK])),
    (0x0A, block("<K143?>") + bytes([ACK]) + b"\xff\x03ABC" + bytes([NAK, ACK])),
    (0x08, block("<?>", lrc=False) + b"\xff\x02hi" + bytes([ACK])),
]:
    put("line_protocol", bytes([mode]) + host)

# ---- YMODEM: flag byte (bit 0 stamps CRCs), then the sender's packets ----------------------


def packet(number, data, size):
    pad = b"\x00" if size == 128 and number == 0 else b"\x1a"
    data = data + pad * (size - len(data))
    crc = crc16_xmodem(data)
    return bytes([0x02 if size == 1024 else 0x01, number & 0xFF, 255 - (number & 0xFF)]) + data + struct.pack(">H", crc)


payload = bytes(range(256)) * 5
transfer = packet(0, b"app.bin\x001280", 128) + packet(1, payload[:1024], 1024) + packet(2, payload[1024:], 128)
transfer += b"\x04" + b"\x04" + packet(0, b"", 128)
put("ymodem", b"\x00" + transfer)
put("ymodem", b"\x01" + packet(0, b"app.bin\x00", 128) + packet(1, b"x" * 100, 128) + b"\x04" + packet(0, b"", 128))
put("ymodem", b"\x00" + packet(0, b"app.bin\x00300", 128) + b"\x18\x18")
put("ymodem", b"\x00" + packet(0, b"", 128))

# ---- EtherNet/IP -------------------------------------------------------------------------


def encap(command, data=b"", session=0, context=b"fuzzctx0"):
    return struct.pack("<HHII8sI", command, len(data), session, 0, context, 0) + data


def rr_data(request):
    items = struct.pack("<HHH", 2, 0, 0) + struct.pack("<HH", 0xB2, len(request)) + request
    return struct.pack("<IH", 0, 0) + items


SESSION = 0x1000
register = encap(0x65, struct.pack("<HH", 1, 0))
cip_requests = [
    bytes.fromhex("0e03200124013001"),            # Identity: product name... attribute 1
    bytes.fromhex("01022001 2401".replace(" ", "")),  # Identity Get_Attributes_All
    bytes.fromhex("0e03200224013001"),            # Message Router
    bytes.fromhex("0e03200424643003"),            # Assembly 100 data
    bytes.fromhex("10032004 24c63003".replace(" ", "")) + bytes(12),   # Set assembly 198
    bytes.fromhex("0e0320f524013001"),            # TCP/IP interface
    bytes.fromhex("0e0320f624013001"),            # Ethernet link
    bytes.fromhex("0e03206824013001") ,           # the reader's text object
    bytes.fromhex("10032068240130 01".replace(" ", "")) + b"<K143?>",
    bytes.fromhex("0e03203724013001"),            # File object
    bytes.fromhex("0502200124 01".replace(" ", "")) + b"\x00",   # Identity reset type 0
]
# Forward_Open: class 1, O->T to 198, T->O from 100, configuration 1.
fwd = struct.pack("<BBIIHHIBxxxIHIHBB", 0x0A, 0x0E, 0, 0x1234, 0x77, 0x1, 0x12345, 1, 100000, 0x4800 | 16,
                  100000, 0x4800 | 32, 0x01, 3)
path = bytes.fromhex("20042401 2cc6 2c64".replace(" ", ""))
fwd += bytes([len(path) // 2]) + path
cip_requests.append(bytes([0x54, 0x02]) + bytes.fromhex("2006 2401".replace(" ", "")) + fwd)
cip_requests.append(bytes([0x4E, 0x02]) + bytes.fromhex("20062401") + struct.pack("<BBHHIBx", 0x0A, 0x0E, 0x77, 0x1, 0x12345, 3) + path)
for r in cip_requests:
    put("cip_router", r)
    put("eip_encap", register + encap(0x6F, rr_data(r), SESSION))
put("eip_encap", encap(0x63) + encap(0x04) + encap(0x64))
put("eip_encap", register + register + encap(0x66, b"", SESSION))
put("eip_encap", encap(0x6F, rr_data(cip_requests[0]), 0x55))

# ---- web: HTTP requests, WebSocket frames after the harness's upgrade --------------------
for request in [
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "GET /index.html HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\nGET /user/notes.txt HTTP/1.1\r\n\r\n",
    "GET /api/v1/image?type=bmp&scale=4 HTTP/1.1\r\n\r\n",
    "GET /api/v1/file?path=/user HTTP/1.1\r\n\r\n",
    "PUT /api/v1/file?path=/user/a.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
    "DELETE /api/v1/file?path=/user/a.txt HTTP/1.1\r\n\r\n",
    "POST /api/v1/file HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "GET /../../etc/passwd HTTP/1.1\r\n\r\n",
    "GET /%2e%2e/x HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
    "HEAD / HTTP/1.0\r\n\r\n",
    "GET / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
]:
    put("http", request)


def ws_frame(opcode, payload, fin=True, mask=b"\x12\x34\x56\x78"):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


put("websocket", ws_frame(1, b"hello"))
put("websocket", ws_frame(1, b"part one ", fin=False) + ws_frame(0, b"and two"))
put("websocket", ws_frame(9, b"ping") + ws_frame(1, b"x" * 300))
put("websocket", ws_frame(2, bytes(range(200))) + ws_frame(8, struct.pack(">H", 1000)))

# ---- boot line -----------------------------------------------------------------------------
for line in [
    "motfec(0,0)host:vxWorks e=192.168.0.2:ffffff00 h=192.168.0.1 g=192.168.0.254 u=target pw=secret f=0x40 "
    "tn=reader o=SN1234 c=0x1801",
    "usbEnd(0,0) e=169.254.1.2 f=0x340 r3=0x1 d1=Maker d2=Product d3=0xF055 d4=0x3",
    "motfec(0,0) s=/sd0:0/startup.cmd r1=abc r2=def r4=0x10 n=3",
    "",
]:
    put("boot_line", line)

# ---- zip archives --------------------------------------------------------------------------
for entries in [
    [("web/index.htm", b"<html></html>"), ("web/app.js", b"var x = 1;\n" * 40)],
    [("flat.txt", b"hello")],
    [("dir/", b""), ("dir/sub/file.bin", bytes(range(256)) * 4)],
]:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
    put("zip", out.getvalue())
out = io.BytesIO()
with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
    z.writestr(zipfile.ZipInfo("stored.bin", date_time=(2020, 1, 1, 0, 0, 0)), b"abc" * 10)
put("zip", out.getvalue())

# ---- BMP upload: piece size byte, then the file ----------------------------------------------


def bmp(w, h, bits=8):
    header = b"BM" + struct.pack("<IHHI", 1078 + w * h, 0, 0, 1078)
    header += struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, w * h, 0, 0, 256, 0)
    palette = b"".join(bytes([i, i, i, 0]) for i in range(256))
    return header + palette + bytes((i * 7) & 0xFF for i in range(w * h))


put("bmp_upload", b"\xff" + bmp(64, 16))
put("bmp_upload", b"\x10" + bmp(8, 4))
put("bmp_upload", b"\x00" + bmp(16, 2, 24)[:1100])

# ---- parameter and boot-parameter files (last byte: stamp the size word and CRC) ------------
put("param_file", bytes(12787) + b"\x01")
put("param_file", b"\x00\x00\xf3\x31" + bytes(200) + b"\x00")
put("boot_params", struct.pack("<HHH", 0, 10, 1596) + bytes(1590) + b"\x01")
put("boot_params", bytes(100) + b"\x00")

# ---- definition files ------------------------------------------------------------------------
put("acq_def", "// Acquisition Configuration File\r\n// Version: 1.00\r\nCamera Name\t\tLine Camera\t// shown\r\n"
    "Digitizer Type\t\t6001\r\nGain\t\t\t20\r\nExposure\t\t4000\t// us\r\nFocus\t\t\t100\r\n"
    "Focus Min\t\t50\r\nFocus Max\t\t300\r\nWB Red\t\t\t10\r\nFile Key\t\tKEY00001\r\n")
put("acq_def", "Camera Name\tBare\r\n")

# The built-in OEM definitions and keyboard layouts, from the tables in the sources.
SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "settings")


def c_strings(path, name):
    import re
    text = open(path, encoding="latin-1").read()
    start = text.index(name)
    body = text[start:text.index(";", start)]
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', body)
    return "".join(ast.literal_eval('"' + p + '"') for p in parts)


oem = c_strings(os.path.join(SRC, "oem_definitions.cpp"), "oemDefinitionTable[]")
definitions = ["// OEM Definition File" + d for d in oem.split("// OEM Definition File") if d]
for d in definitions[:3]:
    put("oem_def", d)
put("oem_def", definitions[0] + "//FC:\x12\x34")
for layout in ("kEnUs[]", "kFrCa[]"):
    put("keyboard_def", c_strings(os.path.join(SRC, "keyboard_layouts.cpp"), layout))
