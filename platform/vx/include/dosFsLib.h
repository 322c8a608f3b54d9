// dosFsLib: FAT volumes. Here a volume is a host directory (the SD card "/sd0:0" is
// <state>/sd0, RAM disks live in memory-backed host storage) with the capacity of the
// card or disk it stands for: free space, the refusal of writes past it, and the volume
// descriptor answer as a FAT volume of that size would. Lookup of names is
// case-insensitive; names are stored as given.
#pragma once

#include <vxWorks.h>
#include <iosLib.h>
#include <xbdRamDisk.h>

typedef struct DOS_VOLUME_DESC {
    char devName[64];            // "/sd0:0"
    unsigned bytesPerSec;        // 512
    unsigned secPerClust;
    unsigned long long totalSec; // capacity in sectors
    unsigned long long nClust;   // data clusters
    int fatType;                 // 12, 16 or 32; 0 while the volume is not formatted
    int mounted;                 // 0 after dosFsVolUnmount until the next access
} DOS_VOLUME_DESC;
typedef DOS_VOLUME_DESC* DOS_VOLUME_DESC_ID;

// dosFsVolFormat options.
#define DOS_OPT_DEFAULT     0x0000
#define DOS_OPT_PRESERVE    0x0001
#define DOS_OPT_BLANK       0x0002
#define DOS_OPT_QUIET       0x0004
#define DOS_OPT_FAT12       0x0010
#define DOS_OPT_FAT16       0x0020
#define DOS_OPT_FAT32       0x0040
#define DOS_OPT_VXLONGNAMES 0x0080

#define M_dosFsLib (56 << 16)
#define S_dosFsLib_32BIT_OVERFLOW          (M_dosFsLib | 1)
#define S_dosFsLib_DISK_FULL               (M_dosFsLib | 2)
#define S_dosFsLib_FILE_NOT_FOUND          (M_dosFsLib | 3)
#define S_dosFsLib_NO_FREE_FILE_DESCRIPTORS (M_dosFsLib | 4)
#define S_dosFsLib_NOT_FILE                (M_dosFsLib | 5)
#define S_dosFsLib_NOT_SAME_VOLUME         (M_dosFsLib | 6)
#define S_dosFsLib_NOT_DIRECTORY           (M_dosFsLib | 7)
#define S_dosFsLib_DIR_NOT_EMPTY           (M_dosFsLib | 8)
#define S_dosFsLib_FILE_EXISTS             (M_dosFsLib | 9)
#define S_dosFsLib_INVALID_PARAMETER       (M_dosFsLib | 10)
#define S_dosFsLib_NAME_TOO_LONG           (M_dosFsLib | 11)
#define S_dosFsLib_UNSUPPORTED             (M_dosFsLib | 12)
#define S_dosFsLib_VOLUME_NOT_AVAILABLE    (M_dosFsLib | 13)
#define S_dosFsLib_ILLEGAL_NAME            (M_dosFsLib | 15)
#define S_dosFsLib_CANT_DEL_ROOT           (M_dosFsLib | 16)

#ifdef __cplusplus
extern "C" {
#endif

// The descriptor of the volume that `pDevId` (a device name or path, or a descriptor)
// is on, with *ppTail (when not NULL) at the rest of the path. NULL when the name is on
// no dosFs volume (a RAM disk that was never formatted is none).
DOS_VOLUME_DESC_ID dosFsVolDescGet(const void* pDevId, unsigned char** ppTail);

// Formats the volume named by `path` (or a descriptor): every file and folder on it is
// removed and descriptors still open on it become stale, as after an unmount; the FAT
// type follows the options (DOS_OPT_FAT12/16/32) or the size. The prompt routine is
// not called. OK, or ERROR (errno S_iosLib_DEVICE_NOT_FOUND) for a name on no volume.
// A RAM disk becomes a dosFs volume this way.
STATUS dosFsVolFormat(const void* path, int opt, FUNCPTR pPromptFunc);

// Unmounts (name or descriptor): descriptors still open on the volume become stale
// (their calls fail with EBADF); the next access mounts it again. OK or ERROR.
STATUS dosFsVolUnmount(const void* pDevId);

// Removes the volume's device from the device table (the stored files stay where they
// are). OK, or ERROR with errno S_iosLib_DEVICE_NOT_FOUND.
STATUS dosFsDevDelete(DOS_VOLUME_DESC_ID pVolDesc);

// Prints the volume's geometry and free space.
STATUS dosFsShow(const void* pDevId, unsigned level);

#ifdef __cplusplus
}
#endif
