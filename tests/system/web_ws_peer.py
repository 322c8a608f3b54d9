#!/usr/bin/python3
# A WebSocket client (python3-websockets) on the reader's three channels. Prints one
# line per check, "OK name" or "FAIL name: why"; exits 0 when every check passed.
#   web_ws_peer.py KCMD_PORT DATA_PORT DIAG_PORT HTTP_PORT
import asyncio
import sys
import urllib.error
import urllib.request

import websockets

kcmd, data, diag, http = (int(a) for a in sys.argv[1:5])
failed = False


def report(name, ok, why=""):
    global failed
    print(("OK " if ok else "FAIL ") + name + ("" if ok else ": " + why), flush=True)
    failed = failed or not ok


def url(port):
    return "ws://127.0.0.1:%d/" % port


async def frame_starting(ws, prefix, timeout=10):
    # Replies and their postamble arrive as separate frames.
    while True:
        m = await asyncio.wait_for(ws.recv(), timeout)
        if m.startswith(prefix):
            return m


async def main():
    async with websockets.connect(url(kcmd)) as k:
        await k.send("<K100?>")
        m = await frame_starting(k, "<K100,")
        report("kcmd_reply", m.startswith("<K100,"), repr(m))

        async with websockets.connect(url(data), max_size=None) as d:
            await k.send("< >")   # the serial trigger, through the command channel
            report_text = await asyncio.wait_for(d.recv(), 15)
            report("data_report", report_text.startswith("<cycleReport") and
                   report_text.rstrip().endswith("</cycleReport>"), report_text[:80])

        # A plain HTTP request on the channel's port does not displace its client.
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/" % kcmd, timeout=5)
            plain = "answered"
        except urllib.error.HTTPError as e:
            plain = e.code
        await k.send("<K100?>")
        m = await frame_starting(k, "<K100,")
        report("plain_get_keeps_client", plain == 404 and m.startswith("<K100,"), "%r %r" % (plain, m))

        async with websockets.connect(url(diag)) as g:
            await g.send("hello")
            m = await asyncio.wait_for(g.recv(), 5)
            report("diag_echo", m == "Socket not implemented [WSDiag]: echo back hello", repr(m))

        # A second client replaces the first, which is told by whom.
        async with websockets.connect(url(kcmd)) as k2:
            local = k2.local_address
            try:
                while True:
                    await asyncio.wait_for(k.recv(), 5)
            except websockets.ConnectionClosed as e:
                want = 'Session closed by "%s:%d"' % (local[0], local[1])
                report("replaced", e.code == 4000 and e.reason == want, "%s %r" % (e.code, e.reason))
            except asyncio.TimeoutError:
                report("replaced", False, "no close frame")
            await k2.send("<K100?>")
            m = await frame_starting(k2, "<K100,")
            report("replacement_reply", m.startswith("<K100,"), repr(m))

    try:
        async with websockets.connect(url(kcmd), origin="http://evil.example"):
            report("foreign_origin_refused", False, "accepted")
    except websockets.InvalidStatusCode as e:
        report("foreign_origin_refused", e.status_code == 403, str(e))

    async with websockets.connect(url(kcmd), origin="http://127.0.0.1:%d" % http) as k:
        await k.send("<K100?>")
        m = await frame_starting(k, "<K100,")
        report("own_origin", True)


asyncio.run(main())
sys.exit(1 if failed else 0)
