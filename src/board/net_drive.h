// The network drive of the service tools: "/ftpMount", the remote file device over FTP
// (net/net_drv.h) on the host named "ftpHost", reached with the drive's diagnostic
// account (a setting, empty until set from the shell with NetDriveAccountSet, and never
// printed). The service tools connect it to a service host (sysTffsConnect), the web
// side to the FTP host of the boot parameters (WS_OpenFTP); a connect points the drive
// at its host each time, so the drive always goes where its last connect said. Files
// of the drive are then read and written by path ("/ftpMount/Img1.bmp"): a file is
// fetched when opened and stored whole when closed, and close fails when the host did
// not take it.
//
// Host address texts are dotted IPv4 addresses, optionally with ":port"
// ("10.0.0.5:2121"); without a port the drive's port of the account setting (21) goes.
//
// The folder listing of the web FTP host (BPM_GetWebServerFTPIP, with the same account)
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
// The account into buffers of at least 64 bytes and the port (null skipped).
void NetDriveAccountGet(char* user, char* password, int* port);

// Splits a host address text into the dotted address (a buffer of at least 16 bytes)
// and the port (defaultPort, or the drive's port for 0, when the text names none).
// 0, or -1 for a text that is no IPv4 address or has a port outside 1..65535.
int NetDriveSplitHost(const char* text, char* address, int* port, int defaultPort = 0);

// Makes the host-table name stand for the address alone (null: for none).
void NetDriveHostSet(const char* name, const char* address);

// The drive's device name.
constexpr const char* NET_DRIVE = "/ftpMount";

// 1 once "/ftpMount" has been created (it then stays until sysTffsDisconnect).
extern int ftpConnectInit;

// The drive for a tool that may name its host: connected to the host when one is given
// (sysTffsConnect), else the drive as it was connected. 0, or -1 when there is no drive.
int NetDriveUse(const char* host);

// Points "ftpHost" at the address, creates "/ftpMount" the first time, and gives it the
// port and the drive's account. 0, or -1 when the device cannot be made.
int NetDriveMount(const char* address, int port);

// The drive for a service host (a host address text): "/ftpMount" on "ftpHost" with
// the diagnostic account. 0, or -1 for a text that is no host address ("%s is not a
// host address") or a device that cannot be made. sysTffsConnectNetDrive does the same;
// sysTffsCodeUpdateInit first makes sure the card's file system is there
// (sysTffsVerifyFormat) and fails without it.
int sysTffsConnect(const char* host);
int sysTffsConnectNetDrive(const char* host);
int sysTffsCodeUpdateInit(const char* host);
// Takes the drive away: the device, the host name and the remote identity go; a current
// directory on the drive goes back to "/sd0:0". 0.
int sysTffsDisconnect();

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
