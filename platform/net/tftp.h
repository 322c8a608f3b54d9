// tftpLib: the TFTP client (RFC 1350), fetching files from a server in binary mode.
//
// How it works. tftpCopy(host, port, "file", "get", "binary", fd) sends the read
// request from a UDP socket of its own to the host (a host-table name or a dotted
// address) on the port (69 for 0). The server answers from a port of its own for the
// transfer, and every later packet must come from there; packets from another port of
// the server get error 5 ("Unknown transfer ID") and are otherwise ignored, packets
// from other hosts are ignored. Each block is written to fd (any descriptor: an I/O
// system file, a host file) and acknowledged; a block shorter than 512 bytes ends the
// file. When the next block does not come within tftpReXmitSecs seconds, the client
// sends its last packet again (the request or the last acknowledgement), at most
// tftpMaxReXmits times in a row, and then gives up (ETIMEDOUT), so a silent server
// never holds the caller. A block that comes twice is acknowledged again and written
// once. Block numbers wrap after 65,535, so a file of any size arrives. When a write to
// fd fails, the server is told (error 3, "Disk full or allocation exceeded") and the
// transfer ends with the write's errno.
//
// The calls run in the calling task, which gives up the CPU while it waits.
//
// Served: "get" in binary mode ("binary", "image" or "octet"). Other commands and
// modes fail with EINVAL.
//
// Results: OK or ERROR, with errno: the server's error 1 ENOENT, 2 EACCES, 3 ENOSPC,
// others EIO; ETIMEDOUT no answer; EHOSTUNREACH a host the host table does not hold;
// ENAMETOOLONG a file name that does not fit a request.
#pragma once

#include <vxWorks.h>

// Seconds to wait for each packet before sending the last one again (2), and how many
// times in a row it is sent again before the transfer fails (5).
extern int tftpReXmitSecs;
extern int tftpMaxReXmits;

constexpr int TFTP_CLIENT = 0;

struct TFTP_DESC;

// A transfer descriptor (binary mode, no peer yet), or null without memory.
TFTP_DESC* tftpInit();
// The transfer mode: OK for "binary", "image" and "octet"; ERROR (EINVAL) otherwise.
STATUS tftpModeSet(TFTP_DESC* desc, const char* mode);
// The server: host-table name or dotted address, and port (69 for 0). OK, or ERROR
// (EHOSTUNREACH, EINVAL).
STATUS tftpPeerSet(TFTP_DESC* desc, const char* host, int port);
// Fetches the file from the peer into fd. clientOrServer must be TFTP_CLIENT.
STATUS tftpGet(TFTP_DESC* desc, const char* file, int fd, int clientOrServer);
// Frees the descriptor. OK.
STATUS tftpQuit(TFTP_DESC* desc);

// One transfer: the descriptor, peer, mode and the "get" of the file into fd.
STATUS tftpCopy(const char* host, int port, const char* file, const char* command, const char* mode, int fd);
