// memDrv: a byte block read (and written) as a seekable file, e.g. a built-in module
// image that the loader reads like any file.
#pragma once

#include <vxWorks.h>

typedef struct mem_drv_direntry {
    char* name;                      // file or folder name inside the device
    char* base;                      // the bytes (files)
    struct mem_drv_direntry* pDir;   // the entries of a folder, NULL for a file
    int length;                      // bytes of a file, entries of a folder
} MEM_DRV_DIRENTRY;

#ifdef __cplusplus
extern "C" {
#endif

// Installs the driver. OK (also when installed already).
STATUS memDrv(void);

// The device `name` over `length` bytes at `base`: opening the device name itself
// gives a file of those bytes (reads stop at the end, writes never grow it). OK, or
// ERROR (errno EEXIST for a name in use, EINVAL for a bad argument).
STATUS memDevCreate(const char* name, char* base, int length);

// The device `name` holding the files (and folders) of `files`: "name/file" opens one.
STATUS memDevCreateDir(const char* name, MEM_DRV_DIRENTRY* files, int numFiles);

// Removes the device. Open descriptors stay usable until closed. OK, or ERROR with
// errno S_iosLib_DEVICE_NOT_FOUND.
STATUS memDevDelete(const char* name);

#ifdef __cplusplus
}
#endif
