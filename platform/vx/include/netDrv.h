// netDrv: a folder of a remote host as a device ("/ftpMount/file"), reached over FTP.
//
// How it works. As on the board, a file is fetched whole when it is opened and sent
// whole when it is closed after writing: reads and seeks work on the copy in memory,
// and close reports whether the host took the file. Each open, listing, removal or
// rename is one FTP session (connect, USER/PASS with the current remote identity of
// remLib, passive transfers in binary, QUIT), so a host that went away fails only the
// call that needed it. A session waits at most 10 seconds for any answer. Paths after
// the device name are relative to the login folder of the account.
//
// The host is a name of the host table (platform/net, hostAdd) or a dotted address;
// either may end with ":port" for an FTP server off port 21.
#pragma once

#include <vxWorks.h>

#define PROTO_RSH 0
#define PROTO_FTP 1

#ifdef __cplusplus
extern "C" {
#endif

// Installs the driver. OK.
STATUS netDrv(void);
// The device `devName` for `host` with the protocol (only PROTO_FTP is served). OK, or
// ERROR with errno EINVAL (bad argument, RSH) or EEXIST (name in use). Nothing is
// connected yet.
STATUS netDevCreate(const char* devName, const char* host, int protocol);

#ifdef __cplusplus
}
#endif
