// iosLib: the device table. A path names the device whose name is its longest prefix
// among the installed devices; the rest of the path goes to that device's driver.
#pragma once

#include <vxWorks.h>

#include <errno.h>
#include <sys/types.h>

typedef struct DEV_HDR {
    short drvNum;      // which driver serves the device (VX_DRV_* of <vx/io.h>)
    char* name;        // the device name, e.g. "/sd0:0", "/tyCo/0", "/pipe/cmd"
} DEV_HDR;

#define S_iosLib_DEVICE_NOT_FOUND         ENODEV
#define S_iosLib_DUPLICATE_DEVICE_NAME    EEXIST
#define S_iosLib_INVALID_FILE_DESCRIPTOR  EBADF

// A driver of its own, installed by a layer outside the I/O system (the network file
// device): routines in the VxWorks form, each given the driver's value for an open file
// (what its open or create routine returned). The I/O system maps the calls onto them:
//   open without O_CREAT -> open (flags, mode); open with O_CREAT, creat -> create
//   (flags), or open when the driver has no create routine; a result of ERROR
//   ((void*)-1) fails the call with the errno the routine set.
//   read, write -> read, write; close -> close (its result is close's).
//   lseek -> ioctl FIOSEEK, with FIOWHERE (SEEK_CUR) or FIOFSTATGET's size (SEEK_END).
//   fstat, and stat (open O_RDONLY, FIOFSTATGET, close) -> ioctl FIOFSTATGET.
//   readdir -> ioctl FIOREADDIR; remove, unlink -> remove (device, name).
//   FIOGETNAME, FIOGETFL, FIOSEEK, FIOWHERE and FIOFSTATGET keep their meaning; other
//   ioctl requests go to the ioctl routine as they are.
// rename, mkdir and rmdir fail with ENOTSUP. A null routine fails its calls (EBADF for
// read and write, ENOTSUP for the others) except close, which then succeeds.
// Routines run in the calling task and may block.
typedef void* (*DRV_CREATE_PTR)(DEV_HDR* pDevHdr, const char* name, int flags);
typedef STATUS (*DRV_REMOVE_PTR)(DEV_HDR* pDevHdr, const char* name);
typedef void* (*DRV_OPEN_PTR)(DEV_HDR* pDevHdr, const char* name, int flags, int mode);
typedef STATUS (*DRV_CLOSE_PTR)(void* pFileDesc);
typedef ssize_t (*DRV_READ_PTR)(void* pFileDesc, char* buffer, size_t maxBytes);
typedef ssize_t (*DRV_WRITE_PTR)(void* pFileDesc, const char* buffer, size_t nBytes);
typedef STATUS (*DRV_IOCTL_PTR)(void* pFileDesc, int function, long arg);

#ifdef __cplusplus
extern "C" {
#endif

// Installs a driver: its number (at least 10), or ERROR.
int iosDrvInstall(DRV_CREATE_PTR pCreate, DRV_REMOVE_PTR pRemove, DRV_OPEN_PTR pOpen,
                  DRV_CLOSE_PTR pClose, DRV_READ_PTR pRead, DRV_WRITE_PTR pWrite,
                  DRV_IOCTL_PTR pIoctl);

// Adds a device of an installed driver under `name`. The header is the driver's (it is
// usually the first member of the driver's own device record) and is handed back to
// its open, create and remove routines; iosDevAdd sets its drvNum and name. OK, or
// ERROR with errno S_iosLib_DUPLICATE_DEVICE_NAME, or ENXIO for an unknown driver.
STATUS iosDevAdd(DEV_HDR* pDevHdr, const char* name, int drvNum);

// Takes a device that iosDevAdd added out of the table; its files that are still open
// keep working on their driver values. OK, or ERROR (ENODEV).
STATUS iosDevDelete(DEV_HDR* pDevHdr);

// The device whose name is the longest prefix of `name`, with *pNameTail pointing at
// the rest of the name. With no such device: the device of the default path (see
// ioDefPathSet) and *pNameTail = name, or NULL when the default path names none.
DEV_HDR* iosDevFind(const char* name, const char** pNameTail);

// The device table in order of installation: NULL gives the first, the last gives NULL.
DEV_HDR* iosNextDevGet(DEV_HDR* pDev);

// Prints the installed devices ("drv name") on standard output.
void iosDevShow(void);

// Prints the open descriptors of the I/O system ("fd name drv").
void iosFdShow(void);

#ifdef __cplusplus
}
#endif
