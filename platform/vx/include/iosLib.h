// iosLib: the device table. A path names the device whose name is its longest prefix
// among the installed devices; the rest of the path goes to that device's driver.
#pragma once

#include <vxWorks.h>

#include <errno.h>

typedef struct DEV_HDR {
    short drvNum;      // which driver serves the device (VX_DRV_* of <vx/io.h>)
    char* name;        // the device name, e.g. "/sd0:0", "/tyCo/0", "/pipe/cmd"
} DEV_HDR;

#define S_iosLib_DEVICE_NOT_FOUND         ENODEV
#define S_iosLib_DUPLICATE_DEVICE_NAME    EEXIST
#define S_iosLib_INVALID_FILE_DESCRIPTOR  EBADF

#ifdef __cplusplus
extern "C" {
#endif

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
