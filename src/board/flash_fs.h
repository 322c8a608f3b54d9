// The SD card volume "/sd0:0" as the system's flash file system: putting files on it
// safely (room check with a 128 KB reserve, copy under a temporary name whose last
// character is "$", CRC-16 check, retries, rename), installing a kernel with rotation
// of the Launch and Backup folders and rollback, installing the default configuration
// file and the bootloader, the configuration paths other subsystems build their names
// from, clean-up helpers, and the progress and completion reports of an update.
//
// Firmware folders ("/sd0:0/Firmware/"): Launch/ holds the kernel the bootloader
// starts (a name containing ".vsf" or ".ftp"), Backup/ the previous one; Launch$/ and
// Backup$/ exist only while an installation runs. Every installation either ends with
// the new kernel in Launch and the previously running one in Backup, or leaves both
// as they were.
//
// Completion: every installer reports its end once through
// gTffsServices.codeUpdateComplete (1 success, 0 failure), after its last step, so a
// host never hears success before the installation is really done.
//
// The updaters run in the caller's task (the process task for host transfers, the
// shell otherwise) and change that task's current directory. One update at a time;
// the copy counters are not locked.
//
// Results: 0 success, -1 failure, unless said otherwise.
#pragma once

#include <cstdint>

// What the updaters call of other subsystems, installed by their owners; a null member
// is skipped.
struct TFFS_SERVICES {
    void (*codeUpdateComplete)(int success) = nullptr;   // the host file transfer's report
    void (*ledSet)(uint32_t mask) = nullptr;             // status LEDs 1-5 by bits 0x1-0x10
    void (*ledClr)(uint32_t mask) = nullptr;
    void (*greenFlash)(int ms) = nullptr;                // one green flash
    int (*verifyFormat)() = nullptr;                     // the card's file system made sure of: 0
};
extern TFFS_SERVICES gTffsServices;

constexpr uint32_t TFFS_RESERVE = 0x20000;   // kept free on the card

// Copy counters of the last copy, and the percentage of the running one.
extern uint32_t totalBytes;
extern uint32_t totalBytesWritten;
extern int g_PercentComplete;

// Progress routine: (total bytes, bytes copied so far).
typedef void (*TFFS_PROGRESS)(uint32_t total, uint32_t copied);

// ---- configuration paths (into a caller buffer of at least 128 bytes) --------------------
void GetFactParamsDirPath(char* buffer, const char* name);   // /sd0:0/Config/ + name
void GetKeyboardLayoutDirPath(char* buffer);                 // /sd0:0/Config/Keyboard
void GetOemProfileDirPath(char* buffer);                     // /sd0:0/Config/Profile/oem.def
void GetCamDefDirPathNoFile(char* buffer);                   // /sd0:0/Config/Camdefs
void GetCamDefDirPath(char* buffer, const char* name);       // /sd0:0/Config/Camdefs/ + name
void GetAcqCfgDirPath(char* buffer, const char* name);       // /sd0:0/Config/Focus/ + name
void GetGDDDirPath(char* buffer, const char* name);          // /sd0:0/Config/GDD/ + name

// ---- space and copies ------------------------------------------------------------------
// Free bytes of the "/sd0:0" dosFs volume less the reserve; 0 when less than the reserve
// is free, and 0 (with "sysTffsGetFlashAvail: Not A DOSFS Device\n") when the volume is
// not a dosFs volume, so no caller mistakes a missing card for unlimited room.
uint64_t sysTffsFlashAvail();
// The file's size, 0 when it cannot be examined.
uint32_t sysTffsThisFileSize(const char* path);
// Copies descriptor to descriptor in chunks of at most 128 KB (1 byte from standard
// input); an input that reports 0 bytes copies nothing. Progress before the first chunk
// and after each.
int sysTffsCopyStreams(int in, int out, TFFS_PROGRESS progress);
// Source path (null: standard input) to destination path (null: standard output). A
// destination that is a folder fails with errno 21, the same file on both sides with
// 22. A destination that was not written or closed whole is removed.
int sysTffsCopy(const char* source, const char* destination, TFFS_PROGRESS progress);
// Copies to the destination name with "$" appended, then renames it into place.
int sysTffsCp(const char* source, const char* destination);
// Plain stream copy.
int TestCopy(const char* source, const char* destination);
// Copies source into folder (made when missing, and made the current directory) under
// the source's own name: checked by CRC-16 against the source, up to four attempts.
// 0, 1 when the card has no room (the "$" files in "/sd0:0/Firmware/" are then
// removed), -1 on failure (no temporary file is left).
int fileCopy2FS(const char* folder, const char* source, TFFS_PROGRESS progress);

// ---- clean-up -------------------------------------------------------------------------
// Deletes every file of the folder whose name contains the pattern.
void sysTffsGarbageCollection(const char* folder, const char* pattern);
// Moves every matching file of folder into target.
void sysTffsFileMove(const char* folder, const char* target, const char* pattern);
// The folder joined with its first entry whose name contains ".ftp" or ".vsf", or "".
void getKernelFilename(const char* folder, char* buffer);
// CRC-16 of the installed kernel file, 0 when there is none.
uint16_t CalcAppCheckSum();
// 0 when the factory configuration ("62-8xxx11-xx" in sysdflt.cfg) was removed, with
// the settings files that follow from it; 1 when the file is not the factory template.
int sysTffsCfgFileErease();
void sysTffsDeleteKeyboardLayout();
void sysTffsDeleteOemProfile();
void sysTffsDeleteCamdef();
void DeleteFactoryFile();
// The decimal number of a CRC file: 0 with *result, 1 when it cannot be opened.
int ReadCRCFile(const char* path, uint32_t* result);

// ---- installers -----------------------------------------------------------------------
// Kernel installation from source, with rotation and rollback (see above). 0, or the
// failing step's result (1 no room, -1 failure).
int sysTffsSmartUpdateKernel(const char* source);
// Programs the bootloader from the file: 0 on success, 1 on failure.
int sysTffsSmartUpdateBootloader(const char* path);
// Installs a default configuration file as /sd0:0/Config/sysdflt.cfg and deletes the
// settings files so that the new defaults take effect at the next start. 0, or the copy
// result.
int sysTffsSmartUpdateCfgFile(const char* path);

// ---- progress -------------------------------------------------------------------------
void sysTffsWriteProgressCallback(uint32_t total, uint32_t copied);
void sysTffsWriteProgressFinalCallback(uint32_t total, uint32_t copied);
void sysTffsFormatProgressCb(int units, int done);
void sysTffsGetFlashWriteStats(uint32_t* total, uint32_t* written);
void sysTffsClearFlashWriteStats();

int sysTffsSmartUpdateDsp();     // 0
int OpenFactoryParamsFile();     // 0
int SaveFactoryFile();           // 0

// Installs the updaters under the boot-parameter manager. Once at start.
void sysTffsInstall();
// Registers the file-system commands in the target shell. 0.
int sysTffsShellRegister();
