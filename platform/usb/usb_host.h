// The host side of the reader's USB cable: a scriptable host on a Unix socket, a
// built-in PC host that enumerates the device like a desktop does, and the virtual
// serial port's pseudo-terminal.
//
// How it works. The reader's state folder holds the socket "usb.sock". A client
// (tools/usb_host, a test) connects and sends one line per bus transaction; each line
// gets one line back:
//
//   attach [high|full] [manual]   cable in (VBUS on); "manual": no automatic
//                                 enumeration on this connection   -> ok
//   detach                        cable out                         -> ok
//   reset                         bus reset                         -> ok high|full
//   suspend | resume              bus suspend / resume              -> ok
//   setup RT REQ VALUE INDEX LENGTH [DATA]
//                                 one control transfer (hex fields; DATA the OUT data
//                                 stage)                            -> ok [DATA] | stall
//   in EP [WAITMS]                one IN packet from endpoint EP (hex, 0x81 ...),
//                                 waiting up to WAITMS for the device to have data
//                                                                   -> ok [DATA] | nak | stall
//   out EP DATA [WAITMS]          one OUT packet ("-": a zero-length one)
//                                                                   -> ok | nak | stall
//   status                        -> ok cable=.. connected=.. speed=.. address=..
//                                    configuration=.. suspended=.. port=..
//
// DATA is hex without spaces ("ok" alone: no data, a zero-length packet). A request
// the bus cannot carry answers "nodev" (no device connected, not yet reset), "error
// suspended", or "error <reason>" for a malformed line.
//
// The built-in host: while the cable is in (at start it is, on port 1), each time the
// device connects it resets the bus, reads the device and configuration descriptors,
// sets address 1 and configuration 1, and then serves the virtual serial port: it
// polls the bulk IN endpoint of the communication function's data interface and
// writes what comes to the pseudo-terminal, and sends what a program writes to the
// pseudo-terminal as OUT packets (ending a full packet with a zero-length one). The
// other endpoints are the socket clients' to poll. The pseudo-terminal's path is in
// "tyCo1.path" of the state folder. A terminal that nobody reads and that stays full for
// a second loses what comes next, until a program has read it empty, as an unconnected
// serial line does; the device goes on sending meanwhile.
//
// Threads: the socket, the built-in host and the serial bridge run on plain host
// threads and never call firmware code; each transaction is carried out by the
// controller's task (usb_tgt.h).
#pragma once

#include <string>

// Starts the host side for the reader whose state folder is stateDir: the cable goes
// in (port 1, high speed, automatic enumeration). 0 and the pseudo-terminal's path, or
// -1 with errno when the pseudo-terminal could not be made; a socket that cannot be
// made is reported on standard error and the rest runs without it.
int usbHostStart(const std::string& stateDir, std::string* ptyPath);
// The socket path of a state folder ("<stateDir>/usb.sock"). A folder whose path is
// too long for a socket name gets no socket (usbHostStart reports it and goes on).
std::string usbHostSocketPath(const std::string& stateDir);

// One transaction in the socket's line form, carried out in this process (tests). May
// be called from a task (it gives up the CPU while it waits) or any thread.
std::string usbHostRequest(const std::string& line);

// Cable state without a socket (tests): in (at this speed, with or without automatic
// enumeration) or out.
void usbHostCable(bool in, bool highSpeed = true, bool automatic = false);

// Stops the host side (threads, socket, pseudo-terminal) and forgets its state (tests).
void usbHostStop();
