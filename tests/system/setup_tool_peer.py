#!/usr/bin/python3
"""The setup tool's binary frames from the real reader, checked by independent means.

Runs one scenario against the reader on TCP server 1 and prints each check; exits 0 when
every check held. Frames are 0x01, eight hex digits of length, the kind and the flag (and
for an image its type and format digits), the payload, and four hex digits of CRC-16
(polynomial 0x1021, initial 0) over everything before them: binascii.crc_hqx is the
reference. Histograms are compared with numpy over the pixels of the same image,
uploaded raw; BMP uploads are decoded here and compared with those pixels.

  setup_tool_peer.py images --port P
  setup_tool_peer.py symbols --port P --data TEXT
  setup_tool_peer.py flood --port P
"""
import argparse
import binascii
import socket
import struct
import sys
import time

import numpy as np

failures = 0


def check(ok, what):
    global failures
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures += 1
    return ok


class Reader:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buf = b""

    def _more(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            return False
        if not data:
            raise ConnectionError("the reader closed the connection")
        self.buf += data
        return True

    def _need(self, n, deadline):
        while len(self.buf) < n:
            if time.monotonic() > deadline or not self._more(deadline):
                if time.monotonic() > deadline:
                    raise TimeoutError("%d bytes wanted, %d arrived" % (n, len(self.buf)))

    def reply(self, frame, timeout=60):
        """Sends a frame and returns ('text', reply) or (kind, frame dict)."""
        self.sock.sendall(frame.encode())
        return self.next(timeout)

    def next(self, timeout=60):
        """The next answer: ('text', reply) or (kind, frame dict)."""
        deadline = time.monotonic() + timeout
        # Anything before the answer (a read result of the boot-time mode) is skipped.
        while True:
            self._need(1, deadline)
            at = min([i for i in (self.buf.find(b"<op,"), self.buf.find(b"\x01")) if i >= 0], default=-1)
            if at >= 0:
                self.buf = self.buf[at:]
                break
            self.buf = b""
        if self.buf[:1] == b"<":
            while b">" not in self.buf:
                self._need(len(self.buf) + 1, deadline)
            end = self.buf.index(b">") + 1
            text, self.buf = self.buf[:end].decode("latin-1"), self.buf[end:]
            return "text", text
        self._need(11, deadline)
        length = int(self.buf[1:9], 16)
        kind = int(self.buf[9:10])
        head = 11 + (2 if kind == 1 else 0)
        payload = length - 2 if kind == 1 else length
        self._need(head + payload + 4, deadline)
        raw = self.buf[: head + payload + 4]
        self.buf = self.buf[head + payload + 4 :]
        f = {
            "kind": kind,
            "flag": int(raw[10:11]),
            "header": raw[:head],
            "payload": raw[head : head + payload],
            "crc": raw[head + payload :].decode("latin-1"),
        }
        if kind == 1:
            f["type"], f["format"] = int(raw[11:12]), int(raw[12:13])
        return kind, f


def frame_ok(f, what):
    crc = binascii.crc_hqx(f["header"] + f["payload"], 0)
    check(f["flag"] == 2, what + ": flag 2")
    return check(f["crc"] == "%04x" % crc, what + ": CRC %s, binascii.crc_hqx gives %04x" % (f["crc"], crc))


def bmp_pixels(data):
    """An 8-bit BMP with its palette: the rows top first."""
    offset, = struct.unpack_from("<I", data, 10)
    width, height, planes, bits = struct.unpack_from("<iiHH", data, 18)
    check(data[:2] == b"BM" and bits == 8, "BMP: 8-bit BMP header")
    stride = (width + 3) & ~3
    rows = np.frombuffer(data, np.uint8, stride * abs(height), offset).reshape(abs(height), stride)[:, :width]
    palette = np.frombuffer(data, np.uint8, 1024, 54).reshape(256, 4)[:, 0]
    image = palette[rows]
    return image[::-1] if height > 0 else image


def part_statistics(h):
    """The reader's statistics and peaks of 256 bins, as the protocol defines them."""
    n = int(h.sum())
    if n == 0:
        return dict(mean=0, median=0, minimum=0, maximum=0, variance=0)
    i = np.arange(256, dtype=np.int64)
    mean = int((i * h).sum() // n)
    variance = int((i * i * h).sum() // n) - mean * mean
    median = int(np.argmax(np.cumsum(h) > n // 2)) + 1
    nz = np.nonzero(h)[0]
    return dict(mean=mean, median=median, minimum=min(int(nz[0]) + 1, 255), maximum=max(int(nz[-1]) - 1, 0),
                variance=max(variance, 0))


def histogram(frame):
    text = frame["payload"].decode("latin-1")
    check(len(text) == 2070, "histogram: 2,070 characters (%d)" % len(text))
    bins = np.array([int(text[8 * k : 8 * k + 8], 16) for k in range(256)], dtype=np.int64)
    tail = text[2048:]
    stats = dict(mean=int(tail[0:3]), median=int(tail[3:6]), minimum=int(tail[6:9]), maximum=int(tail[9:12]),
                 dark=int(tail[12:15]), bright=int(tail[15:18]), variance=int(tail[18:22], 16))
    return bins, stats


def compare_histogram(reader, pixels, request, region, what):
    kind, f = reader.reply(request)
    if not check(kind == 3, what + ": a histogram frame (%r)" % (f if kind == "text" else kind,)):
        return
    frame_ok(f, what)
    bins, stats = histogram(f)
    expected = np.bincount(region.ravel(), minlength=256)
    check(np.array_equal(bins, expected), what + ": bins equal numpy's (%d pixels, reader %d)" % (expected.sum(), bins.sum()))
    ref = part_statistics(expected)
    for key in ("mean", "median", "minimum", "maximum", "variance"):
        check(stats[key] == ref[key], what + ": %s %d, expected %d" % (key, stats[key], ref[key]))
    check(abs(stats["mean"] - float(region.mean())) < 1.0, what + ": mean near numpy's %.2f" % region.mean())


def captured(args, decode=0):
    """The tool's session: the mode on and one image captured."""
    r = Reader(args.port)
    kind, text = r.reply("<op,001,1>")
    check(text == "<op,001,0,1>", "mode on: " + text)
    kind, text = r.reply("<op,003,%d,1>" % decode)
    check(text == "<op,003,0>", "capture: " + text)
    return r


def images(args):
    r = captured(args)

    kind, f = r.reply("<op,004,/0/1280x960.img>")
    if not check(kind == 1, "raw upload: an image frame (%r)" % (f if kind == "text" else kind,)):
        return
    frame_ok(f, "raw upload")
    check((f["type"], f["format"]) == (0, 2), "raw upload: type 0, format 2 (IMG)")
    cols, rows = args.cols, args.rows
    check(len(f["payload"]) == cols * rows, "raw upload: %d bytes for %dx%d" % (len(f["payload"]), cols, rows))
    pixels = np.frombuffer(f["payload"], np.uint8).reshape(rows, cols)
    # The scene is a left-to-right ramp: the captured columns rise with it.
    means = pixels.mean(axis=0)
    check(means[cols // 8] < means[cols // 2] < means[7 * cols // 8], "raw upload: the pixels show the ramp scene")

    kind, f = r.reply("<op,004,/0/1280x960_gs.bmp>")
    if check(kind == 1, "BMP upload: an image frame"):
        frame_ok(f, "BMP upload")
        check((f["type"], f["format"]) == (0, 0), "BMP upload: type 0, format 0 (BMP)")
        check(np.array_equal(bmp_pixels(f["payload"]), pixels), "BMP upload: decodes to the raw pixels")

    kind, f = r.reply("<op,004,/0/320x240.img>")
    if check(kind == 1, "quarter upload: an image frame"):
        frame_ok(f, "quarter upload")
        quarter = np.frombuffer(f["payload"], np.uint8).reshape(rows // 4, cols // 4)
        blocks = pixels[: rows // 4 * 4, : cols // 4 * 4].reshape(rows // 4, 4, cols // 4, 4).astype(np.int64)
        check(np.array_equal(quarter, (blocks.sum(axis=(1, 3)) >> 4).astype(np.uint8)),
              "quarter upload: each pixel the mean of its 4 x 4 block")

    kind, f = r.reply("<op,004,/0/1280x960_q80.jpg>")
    if check(kind == 1, "JPEG upload: an image frame"):
        frame_ok(f, "JPEG upload")
        check(f["payload"][:2] == b"\xff\xd8" and f["payload"][-2:] == b"\xff\xd9", "JPEG upload: SOI to EOI")
        if args.jpeg:
            with open(args.jpeg, "wb") as out:
                out.write(f["payload"])

    # The whole window (the protocol leaves out the last row and column), then a band.
    compare_histogram(r, pixels, "<op,013>", pixels[: rows - 1, : cols - 1], "histogram of the window")
    x0, y0, x1, y1 = 100, 50, 900, 700
    compare_histogram(r, pixels, "<op,013,0,0,1,%d,%d,%d,%d,%d,%d,%d,%d>" % (x1, y1, x0, y1, x0, y0, x1, y0),
                      pixels[y0:y1, x0:x1], "histogram of a rectangle")

    # A second upload while the first is sending is answered busy, never inside the frame.
    r.sock.sendall(b"<op,004,/0/1280x960_gs.bmp><op,004,/0/1280x960_gs.bmp>")
    answers = [r.next(), r.next()]
    kinds = sorted(str(k) for k, _ in answers)
    check(kinds == ["1", "text"], "two uploads: one frame and one reply (%r)" % kinds)
    for k, v in answers:
        if k == "text":
            check(v == "<op,004,1>", "two uploads: the second answered busy: " + v)
        else:
            frame_ok(v, "two uploads: the first frame")

    kind, text = r.reply("<op,001,0>")
    check(text == "<op,001,0,0>", "mode off: " + text)


def flood(args):
    """More requests at once than the operation queue holds: each is answered, the
    overflow busy."""
    r = captured(args)
    count = 60
    r.sock.sendall(b"<op,013>" * count)
    frames = busy = other = 0
    for _ in range(count):
        kind, f = r.next()
        if kind == 3 and frame_ok(f, "flood: histogram frame"):
            frames += 1
        elif kind == "text" and f == "<op,013,1>":
            busy += 1
        else:
            other += 1
    check(other == 0 and frames + busy == count, "flood: %d frames and %d busy replies for %d requests" % (frames, busy, count))
    check(busy >= 1 and frames >= 40, "flood: the queue's 40 served, the rest answered busy")
    kind, text = r.reply("<op,001,0>")
    check(text == "<op,001,0,0>", "mode off: " + text)


def symbols(args):
    r = captured(args, decode=1)
    kind, f = r.reply("<op,008>")
    if not check(kind == 2, "symbol objects: a symbol frame (%r)" % (f if kind == "text" else kind,)):
        return
    frame_ok(f, "symbol objects")
    text = f["payload"].decode("latin-1")
    print("     " + text)
    check(text[:3] == "001", "symbol objects: one symbol")
    data = args.data
    # symbology, four corners of two 4-digit figures, "1", the length and the data, "]",
    # the AIM letter and modifier, two print-growth figures, 0, damage and contrast
    body = text[3:]
    marker = "1%04d%s]" % (len(data), data)
    at = body.find(marker)
    if not check(at >= 33, "symbol objects: length and data " + data):
        return
    check(body[: at - 32].isdigit(), "symbol objects: symbology " + body[: at - 32])
    corners = [int(body[at - 32 + 4 * k : at - 28 + 4 * k]) for k in range(8)]
    check(all(0 <= c < 1280 for c in corners[0::2]) and all(0 <= c < 960 for c in corners[1::2]),
          "symbol objects: corners inside the image %r" % corners)
    tail = body[at + len(marker) :]
    check(len(tail) == 17 and tail[:2] == "d1" and tail.isalnum(), "symbol objects: ]d1 and the grades " + tail)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=["images", "symbols", "flood"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cols", type=int, default=1280)
    p.add_argument("--rows", type=int, default=960)
    p.add_argument("--data", default="")
    p.add_argument("--jpeg", default="")
    args = p.parse_args()
    try:
        {"images": images, "symbols": symbols, "flood": flood}[args.scenario](args)
    except (OSError, TimeoutError, ConnectionError) as e:
        check(False, "exchange: %s" % e)
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
