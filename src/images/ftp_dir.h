// A directory reader with the shape of opendir, readdir and closedir. It lists a
// directory of the reader's file systems, or, while the boot parameters' web-FTP option
// is on, a folder of the network drive: the drive's listing hands the names one by one
// to FTPDir_Callback_Recieved, which collects them in LocalList, and ends with
// FTPDir_complete. One network listing is open at a time (it lives in the globals
// below); nothing locks them.
#pragma once

#include <ioLib.h>
#include <lstLib.h>
#include <semLib.h>

#include <cstdint>

// The directory record: the platform's directory stream (position, descriptor, -1 for
// a network listing, end flag, one entry) and a lock.
struct FTPDIR {
    VX_DIR dir;
    SEM_ID lock;
};
// One name of a network listing.
struct FTPDIR_NODE {
    NODE node;
    struct dirent entry;
};

extern LIST* LocalList;
extern FTPDIR_NODE* pFTPDir_NODE;   // readdir's cursor (also the node just added)
extern int32_t FTPDIR_IsComplete;   // 1 once the network listing has finished
extern int32_t pticker;             // entries handed out so far
extern int32_t pListCount;          // entries of the finished listing
extern int32_t reg_complete;        // 1 once the callbacks are registered
extern int32_t FTPDir;              // 1 while the open listing is a network one
extern void (*ptr_FTPDir_Callback)(const char* name);
extern void (*ptr_Raise_FTPDir_Callback)(const char* path);
extern void (*ptr_Done_FTPDir_Callback)();

// Once: the three callbacks, handed to the network drive's registration entries.
void Register_FTPDirCallback();
// A new, empty LocalList (the old one freed); then the network listing of path starts.
void Get_Local_List(const char* path);
void FTPDir_Callback_Recieved(const char* name);
// The entry of a listed name: its serial number when stat finds it, the name from its
// first "/" on (the whole name when it has none), with "/" appended when it holds no
// ".". Appended to LocalList.
void CreateFTPDirectoryEntry(const char* name);
void FTPDir_complete();
int ftp_list_count();
// Lists the network folder and waits for the end (11 waits of 100 ticks at most), then
// pauses 500 ticks: 1 when the listing finished, 0 when it did not.
int IsFTP(const char* path);

// A record, or null (errno ENOTDIR for a path that is not a directory).
FTPDIR* FTPDir_opendir(const char* path);
// The next entry, or null at the end.
struct dirent* FTPDir_readdir(FTPDIR* record);
// Releases the record: 0, or the close's error.
int FTPDir_closedir(FTPDIR* record);
