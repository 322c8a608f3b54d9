// netDrv: remote file devices over FTP, the board's network file access.
//
// How it works. netDevCreate("/ftpMount", "ftpHost", NET_DRV_FTP) adds a device to the
// I/O system whose files are the files of the FTP server on the host that the host
// table names "ftpHost" (a dotted address works as the host too). The name is looked up
// at every open, so pointing it at another address (hostDelete, hostAdd) sends the
// device's later opens there. Each open is an FTP session of its own on the device's
// port (21, or netDevPortSet), logged in with the remote identity of that moment
// (remCurIdSet), in binary mode:
//  - A file is fetched whole into memory when it is opened (RETR), unless it is opened
//    for writing with O_TRUNC: read, lseek, FIONREAD, fstat and stat work on that copy.
//    A file that is not there fails the open with ENOENT, or starts empty when it is
//    opened for writing with O_CREAT.
//  - A file opened for writing (O_WRONLY, O_RDWR) is written in memory and stored whole
//    on the server when it is closed (STOR), so the server never holds half a file.
//    close returns ERROR (errno set) when the upload failed: the data did not arrive.
//    A file opened for writing but never written is stored only when it was made
//    (O_CREAT) or truncated (O_TRUNC).
//  - The device itself ("/ftpMount", "/ftpMount/") and a path the server can enter
//    (CWD) open as folders: stat sees a directory, chdir works, reading one fails
//    (EISDIR); folders are not listed (readdir ends at once).
// The path after the device name is the server path relative to the login folder
// ("/ftpMount/SDREAD/a.bmp" is "SDREAD/a.bmp").
//
// Every wait on the server is bounded by the FTP client's time-outs (ftplib), so a host
// that does not answer fails the call instead of holding its caller. One file holds at
// most NET_DRV_MAX_FILE bytes (EFBIG beyond). The calls run in the calling task; an
// open file belongs to one task at a time.
//
// errno on failure: ENOENT no such file or folder; EACCES the login was refused (or the
// server refused the upload); ECONNREFUSED the host could not be reached or stopped
// answering; EHOSTUNREACH a host name that the host table does not hold; ENOSPC the
// server had no room for the upload (452, 552); EISDIR a folder opened for writing;
// EEXIST O_CREAT|O_EXCL of a file that is there; EIO any other refusal.
//
// The identity is never printed, logged or sent anywhere but in the login.
//
//   hostAdd("ftpHost", "10.0.0.5");
//   netDevCreate("/ftpMount", "ftpHost", NET_DRV_FTP);
//   remCurIdSet("service", "secret");
//   int fd = open("/ftpMount/Img1.bmp", O_WRONLY | O_CREAT | O_TRUNC, 0666);
//   write(fd, bmp, size);
//   if (close(fd) != 0) ... the server did not take the file ...
#pragma once

#include <vxWorks.h>

#include <cstddef>

constexpr int NET_DRV_RSH = 0;   // not served here
constexpr int NET_DRV_FTP = 1;
constexpr size_t NET_DRV_MAX_FILE = 128u << 20;
constexpr size_t NET_DRV_MAX_ID = 63;   // longest user name or password

// Installs the driver (netDevCreate does it when needed). OK.
STATUS netDrv();

// Adds the device `devName` for the host (a host-table name or a dotted address, at
// most 63 characters) over the protocol (NET_DRV_FTP). OK, or ERROR: errno EEXIST for a
// device name in use, EPROTONOSUPPORT for another protocol, EINVAL or ENAMETOOLONG for
// a bad name or host.
STATUS netDevCreate(const char* devName, const char* host, int protocol);

// The FTP port of the device's later opens (21 at creation). OK, or ERROR: ENODEV when
// devName is not a device of this driver, EINVAL for a port outside 1..65535.
STATUS netDevPortSet(const char* devName, int port);

// Takes the device out of the I/O system; its files that are open keep working and are
// still stored when closed. OK, or ERROR (ENODEV).
STATUS netDevDelete(const char* devName);

// The remote identity of the later opens of every device (user and password, null
// taken as ""). OK, or ERROR (ENAMETOOLONG) when a text is longer than NET_DRV_MAX_ID,
// which keeps the identity as it was.
STATUS remCurIdSet(const char* user, const char* passwd);
// Copies the identity into buffers of at least NET_DRV_MAX_ID + 1 bytes (null skipped).
void remCurIdGet(char* user, char* passwd);
