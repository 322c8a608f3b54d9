// The network drive of the service tools: a folder of the FTP host that the boot
// parameters name for the web side (BPM_GetWebServerFTPIP), reached with the drive's
// diagnostic account (a setting, empty until set from the shell with
// NetDriveAccountSet).
//
// The folder listing hands each name of a listing, 25 ticks apart, to the name
// callback registered by the FTP directory helpers, then calls their done callback. It
// runs on the caller's task and returns when the listing has been handed over; a
// listing that cannot be had (no host, a refused login) hands nothing and never calls
// done, so the waiter's time-out decides.
#pragma once

#include <lstLib.h>

typedef void (*FTPDIR_NAME_CALLBACK)(const char* name);
typedef void (*FTPDIR_RAISE_CALLBACK)(const char* path);
typedef void (*FTPDIR_DONE_CALLBACK)();

// The registration entries of the directory helpers: each keeps its pointer for the
// listing (null: nothing is handed).
void Register_FTPDir_Callback(FTPDIR_NAME_CALLBACK callback);
void Register_Raise_FTPDir_Callback(FTPDIR_RAISE_CALLBACK callback);
void Register_Done_FTPDir_Callback(FTPDIR_DONE_CALLBACK callback);

// The drive's account and port (0: 21); null texts keep the current ones. 0.
int NetDriveAccountSet(const char* user, const char* password, int port);

// A listing's names in order.
struct FTP_LIST_NODE {
    NODE node;
    char name[256];
};
LIST* ftp_create_list();
// Appends a copy of the name (cut to 255 characters). 0, or -1 without memory.
int ftp_add_to_list(LIST* list, const char* name);
// Hands every name to the name callback, 25 ticks apart, then frees the list.
void ftp_print_list(LIST* list);

// Lists the folder (NLST, or NLST path) of the network drive. 0 when the listing was
// handed over, -1 when none could be had.
int ftp_list_folder(const char* path);

int NetDriveShellRegister();
