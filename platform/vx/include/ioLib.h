// ioLib: the I/O system's calls and control codes.
//
// The calls themselves (open, read, write, ioctl, close, ...) are the host's, by their
// usual names: the build routes them through the device table (see <vx/io.h>). The
// control codes below have their VxWorks values; on a host descriptor (a socket) the
// I/O system translates the ones that have a host meaning (FIONBIO, FIONREAD).
#pragma once

#include <vxWorks.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The host's <sys/ioctl.h> spells some of these names with its own numbers; firmware
// code means the VxWorks ones.
#undef FIONREAD
#undef FIONBIO
#undef FIOASYNC

#define FIONREAD        1    // bytes ready to read (int*)
#define FIOFLUSH        2    // discard buffered input and output
#define FIOOPTIONS      3    // set tty options (int)
#define FIOSETOPTIONS   FIOOPTIONS
#define FIOBAUDRATE     4    // set the line's speed (int)
#define FIODISKFORMAT   5
#define FIODISKINIT     6
#define FIOSEEK         7    // set the file position (int)
#define FIOWHERE        8    // returns the file position
#define FIODIRENTRY     9
#define FIORENAME       10   // rename the open file (char* new name)
#define FIOREADYCHANGE  11
#define FIONWRITE       12   // bytes waiting to be sent (int*)
#define FIODISKCHANGE   13
#define FIOCANCEL       14
#define FIOSQUEEZE      15
#define FIONBIO         16   // non-blocking mode (int* on/off)
#define FIONMSGS        17   // messages waiting in a pipe (int*)
#define FIOGETNAME      18   // file name of the descriptor (char*)
#define FIOGETOPTIONS   19   // returns the tty options
#define FIOISATTY       20   // returns TRUE for a tty
#define FIOSYNC         21
#define FIORFLUSH       26   // discard buffered input
#define FIOWFLUSH       27   // discard buffered output
#define FIOSELECT       28
#define FIOUNSELECT     29
#define FIONFREE        30   // free bytes (pipe: free message slots times the message size) (int*)
#define FIOMKDIR        31
#define FIORMDIR        32
#define FIOLABELGET     33
#define FIOLABELSET     34
#define FIOREADDIR      37   // next directory entry into a VX_DIR record
#define FIOFSTATGET     38   // struct stat*
#define FIOUNMOUNT      39
#define FIOTRUNC        42
#define FIOGETFL        43   // returns the open flags
#define FIOFSTATFSGET   46   // struct statfs*

// tty options (FIOSETOPTIONS / FIOGETOPTIONS).
#define OPT_ECHO        0x01   // echo input
#define OPT_CRMOD       0x02   // CR in -> NL, NL out -> CR NL
#define OPT_TANDEM      0x04   // XON/XOFF output flow control
#define OPT_7_BIT       0x08   // strip the eighth bit of input
#define OPT_MON_TRAP    0x10   // ^X traps to the boot monitor
#define OPT_ABORT       0x20   // ^C aborts the shell
#define OPT_LINE        0x40   // line mode: ^H erases, ^U kills the line, ^D ends input
#define OPT_RAW         0
#define OPT_TERMINAL    (OPT_ECHO | OPT_CRMOD | OPT_TANDEM | OPT_MON_TRAP | OPT_7_BIT | OPT_ABORT | OPT_LINE)

#define STD_IN  0
#define STD_OUT 1
#define STD_ERR 2

#define M_ioLib  (12 << 16)
#define M_iosLib (13 << 16)
#define S_ioLib_NO_DRIVER             (M_ioLib | 1)
#define S_ioLib_UNKNOWN_REQUEST       ENOSYS
#define S_ioLib_DEVICE_ERROR          (M_ioLib | 3)
#define S_ioLib_DEVICE_TIMEOUT        (M_ioLib | 4)
#define S_ioLib_WRITE_PROTECTED       (M_ioLib | 5)
#define S_ioLib_DISK_NOT_PRESENT      (M_ioLib | 6)
#define S_ioLib_NO_FILENAME           (M_ioLib | 7)
#define S_ioLib_CANCELLED             (M_ioLib | 8)
#define S_ioLib_NO_DEVICE_NAME_IN_PATH (M_ioLib | 9)
#define S_ioLib_NAME_TOO_LONG         ENAMETOOLONG

// The record that FIOREADDIR fills: a directory descriptor in dd_fd, the position in
// dd_cookie (0 before the first entry), dd_eof set after the last one.
#include <dirent.h>
typedef struct {
    int dd_fd;
    int dd_cookie;
    int dd_eof;
    struct dirent dd_dirent;
} VX_DIR;

#ifdef __cplusplus
extern "C" {
#endif

// The global standard descriptors: afterwards descriptor stdFd (STD_IN, STD_OUT,
// STD_ERR) stands for newFd in every call, and stdin/stdout/stderr (printf, puts)
// write to it; newFd == stdFd gives the host's back. OK, or ERROR (errno EINVAL).
STATUS ioGlobalStdSet(int stdFd, int newFd);
// The descriptor that stdFd stands for.
int ioGlobalStdGet(int stdFd);

// The default path: relative names are resolved under it. chdir() sets it, getcwd()
// returns it. Empty at start: relative names are then the host's.
STATUS ioDefPathSet(const char* name);
void ioDefPathGet(char* pathname);   // at least PATH_MAX bytes

#ifdef __cplusplus
}
#endif
