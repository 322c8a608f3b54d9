// sioLib: serial channel control codes and hardware options. A tty device ("/tyCo/0")
// passes these requests on to its channel; on a host tty they become termios settings.
#pragma once

#include <vxWorks.h>

// The host's <termios.h> uses some of these names with its own numbers; firmware code
// means the VxWorks ones (include <termios.h> before this header, or not at all).
#include <termios.h>
#undef CLOCAL
#undef CREAD
#undef CSIZE
#undef CS5
#undef CS6
#undef CS7
#undef CS8
#undef HUPCL
#undef PARENB
#undef PARODD

#define SIO_BAUD_SET          0x1003
#define SIO_BAUD_GET          0x1004
#define SIO_HW_OPTS_SET       0x1005
#define SIO_HW_OPTS_GET       0x1006
#define SIO_MODE_SET          0x1007
#define SIO_MODE_GET          0x1008
#define SIO_AVAIL_MODES_GET   0x1009
#define SIO_OPEN              0x100A
#define SIO_HUP               0x100B

#define SIO_MODE_POLL 1
#define SIO_MODE_INT  2

// Hardware options (SIO_HW_OPTS_SET).
#define CLOCAL   0x01   // ignore modem status lines; clear: RTS/CTS flow control
#define CREAD    0x02   // receiver enabled
#define CSIZE    0x0C
#define CS5      0x00
#define CS6      0x04
#define CS7      0x08
#define CS8      0x0C
#define HUPCL    0x10
#define STOPB    0x20   // two stop bits
#define PARENB   0x40
#define PARODD   0x80

#define SIO_CALLBACK_GET_TX_CHAR  1
#define SIO_CALLBACK_PUT_RCV_CHAR 2

struct sio_drv_funcs;
typedef struct sio_chan {
    struct sio_drv_funcs* pDrvFuncs;
} SIO_CHAN;

typedef struct sio_drv_funcs {
    int (*ioctl)(SIO_CHAN* pChan, int cmd, void* arg);
    int (*txStartup)(SIO_CHAN* pChan);
    int (*callbackInstall)(SIO_CHAN* pChan, int callbackType, STATUS (*callback)(void*, ...),
                           void* callbackArg);
    int (*pollInput)(SIO_CHAN* pChan, char* inChar);
    int (*pollOutput)(SIO_CHAN* pChan, char outChar);
} SIO_DRV_FUNCS;
