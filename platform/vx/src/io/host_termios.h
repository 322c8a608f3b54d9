// termios of a host tty, from the VxWorks line settings (sioLib.h values). Kept apart
// because <termios.h> and <sioLib.h> spell the same names with different numbers.
#pragma once

namespace vxio {

// OPT_ECHO and OPT_LINE of <ioLib.h>.
constexpr int kOptEcho = 0x01;
constexpr int kOptLine = 0x40;

// Speed in baud and the SIO_HW_OPTS_SET word (CLOCAL clear: RTS/CTS flow control).
// 0, or -1 with errno; EINVAL for a speed the host has no code for.
int hostTtyApply(int fd, int baud, int hwOpts);
bool hostTtySpeedValid(int baud);
// Raw 8-bit, no echo, receiver on.
void hostTtyRaw(int fd);
// The tty options (OPT_LINE, OPT_ECHO) of a host terminal such as the console, and
// their change; a descriptor that is no terminal has none (0, and the change does
// nothing).
int hostTtyOptions(int fd);
int hostTtySetOptions(int fd, int options);

} // namespace vxio
