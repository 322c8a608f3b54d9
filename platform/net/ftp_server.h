// The network stack's FTP server: hosts reach a volume (the SD card) through it.
//
// How it works. ftpdStart binds the port and spawns the task "tFtpdTask", which accepts
// control connections and gives each its own task "tFtpdServ" (at most FTPD_MAX_SESSIONS
// at a time; one more is answered 421 and closed). Sessions run firmware code only in
// the login hook. A session's paths are the volume's: "/" is its root, and no path
// leads out of it (".." above the root is refused). Files are opened through the I/O
// system, so the volume's capacity applies.
//
// Logins go to the login hook; without a hook every login is refused. The hook fills
// the session's access fields: a command needing a right the session lacks is
// answered 550. Data connections: passive (PASV, EPSV; the server listens on the
// control connection's own address and takes the connection only from the client's
// address) or active (PORT, EPRT; only to the client's own address, port 1024 and up).
// Every wait is bounded: a data connection that does not come or stalls ends its
// transfer after FTPD_DATA_TIMEOUT seconds; a control connection idle for
// FTPD_IDLE_TIMEOUT seconds is closed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int FTPD_MAX_SESSIONS = 4;
constexpr int FTPD_DATA_TIMEOUT = 30;
constexpr int FTPD_IDLE_TIMEOUT = 300;

// Rights of a session.
constexpr uint32_t FTPD_RIGHT_LIST = 0x01;
constexpr uint32_t FTPD_RIGHT_READ = 0x02;
constexpr uint32_t FTPD_RIGHT_WRITE = 0x04;    // STOR, APPE
constexpr uint32_t FTPD_RIGHT_DELETE = 0x08;
constexpr uint32_t FTPD_RIGHT_MKDIR = 0x10;
constexpr uint32_t FTPD_RIGHT_RMDIR = 0x20;
constexpr uint32_t FTPD_RIGHT_RENAME = 0x40;

struct FTPD_SESSION {
    char user[64];       // the name given with USER
    uint32_t uid;        // owner shown in listings
    uint32_t gid;
    uint32_t fileMode;   // mode of the files and folders the session creates (& 0777)
    uint32_t rights;     // FTPD_RIGHT_* bits; 0 before the login
};

// Decides a login: 0 accepts it (and fills the session's access fields), any other
// value refuses it. Called on the session's task.
typedef int (*FTPD_LOGIN_HOOK)(FTPD_SESSION* session, const char* user, const char* password);
void ftpdLoginHookSet(FTPD_LOGIN_HOOK hook);

// Serves the volume whose path is root ("/sd0:0") on the TCP port (0: any free one).
// 0, or -1 with errno when the port cannot be bound or the task not started. One
// server at a time.
int ftpdStart(int port, const char* root);
// Stops accepting; running sessions end by themselves. 0.
int ftpdStop();
// The port served, 0 when none.
int ftpdPort();

// A client's path against the current folder: 0 with the absolute path ("/" and the
// folders, no "." or "..") in out, or -1 when it leads above the root or does not fit.
int ftpdResolvePath(const char* cwd, const char* arg, char* out, std::size_t size);
