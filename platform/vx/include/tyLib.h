// tyLib / ttyDrv: tty devices. The line discipline (FIOSETOPTIONS with OPT_LINE,
// OPT_ECHO, OPT_CRMOD, OPT_TANDEM, OPT_7_BIT) works as tyLib's: in line mode ^H and DEL
// erase a character, ^U erases the line, ^D ends input, and read returns one line.
// A tty device sits on a serial channel of a driver (ttyDevCreate), or on a host tty or
// pseudo-terminal (vxTtyDevCreate of <vx/io.h>, the board's "/tyCo/N" here).
#pragma once

#include <ioLib.h>
#include <vxWorks.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sio_chan;

STATUS ttyDrv(void);

// The tty device `name` over the channel (see <sioLib.h>): installs the tty's
// transmit and receive callbacks and puts the channel in interrupt mode. Writes queue
// up to wrtBufSize bytes and call the channel's txStartup; received characters beyond
// rdBufSize are lost. Unknown ioctl requests go to the channel's ioctl; its non-zero
// status becomes errno. OK, or ERROR with errno EINVAL or EEXIST.
STATUS ttyDevCreate(const char* name, struct sio_chan* pSioChan, int rdBufSize, int wrtBufSize);

#ifdef __cplusplus
}
#endif
