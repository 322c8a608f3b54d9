/*
 * Translates VxWorks line settings and tty options into host termios calls. Each function reads
 * the current settings, changes only the bits it is responsible for and writes them back at once
 * with TCSANOW, so the rest survives. No state is kept between calls; the descriptor belongs to
 * the caller.
 */
#include "host_termios.h"

#include <errno.h>
#include <termios.h>

namespace vxio {
namespace {

// sioLib.h
constexpr int kClocal = 0x01, kCread = 0x02, kCsize = 0x0C, kStopb = 0x20, kParenb = 0x40,
              kParodd = 0x80;

// B0 stands for an unknown speed. On a tty it means hang up, so hostTtyApply rejects it before
// touching the line.
speed_t speedOf(int baud) {
    switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

} // namespace

bool hostTtySpeedValid(int baud) { return speedOf(baud) != B0; }

int hostTtyApply(int fd, int baud, int hwOpts) {
    if (!hostTtySpeedValid(baud)) { errno = EINVAL; return -1; }
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return -1;
    cfsetispeed(&t, speedOf(baud));
    cfsetospeed(&t, speedOf(baud));
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS | CLOCAL | CREAD);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // The two size bits become an index from 0 to 3: 0x0C shifted right by 2 is 3, which selects
    // CS8.
    t.c_cflag |= sizes[(hwOpts & kCsize) >> 2];
    if (hwOpts & kStopb) t.c_cflag |= CSTOPB;
    if (hwOpts & kParenb) t.c_cflag |= PARENB;
    if (hwOpts & kParodd) t.c_cflag |= PARODD;
    // Exactly one of the two is set: a line that does not ignore modem signals gets hardware flow
    // control.
    t.c_cflag |= (hwOpts & kClocal) ? CLOCAL : CRTSCTS;
    if (hwOpts & kCread) t.c_cflag |= CREAD;
    return tcsetattr(fd, TCSANOW, &t);
}

void hostTtyRaw(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
}

int hostTtyOptions(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return 0;
    return ((t.c_lflag & ECHO) ? kOptEcho : 0) | ((t.c_lflag & ICANON) ? kOptLine : 0);
}

int hostTtySetOptions(int fd, int options) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return 0;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    if (options & kOptEcho) t.c_lflag |= ECHO;
    if (options & kOptLine) t.c_lflag |= ICANON;
    // With line mode off, a read waits for at least one byte and has no timeout.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

} // namespace vxio
