// XBD RAM disks: size-limited volumes in memory-backed host storage (a folder of this
// process under /dev/shm, removed at exit). A new disk is not formatted: it becomes a
// dosFs volume of its name with dosFsVolFormat.
#pragma once

#include <vxWorks.h>

#ifndef VX_DEVICE_T_DEFINED
#define VX_DEVICE_T_DEFINED
typedef int device_t;
typedef unsigned long long sector_t;
#endif
#define NULLDEV ((device_t)0)

#ifdef __cplusplus
extern "C" {
#endif

// Creates the disk `name` ("/imagesd0") of diskSize bytes in blocks of blockSize (512
// when 0); `partFlag` (partitioned) is accepted and ignored. Returns its device, or
// NULLDEV with errno set (EINVAL for a bad size or name, EEXIST for a name in use).
device_t xbdRamDiskDevCreate(unsigned blockSize, sector_t diskSize, BOOL partFlag,
                             const char* name);

// Deletes the disk and its contents (its dosFs device too when still installed). OK,
// or ERROR with errno EBUSY while files are open on it, ENODEV for an unknown device.
STATUS xbdRamDiskDevDelete(device_t dev);

#ifdef __cplusplus
}
#endif
