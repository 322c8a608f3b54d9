// The FTP client class: one control connection per object, data connections in passive
// or active mode, and the commands the firmware uses.
//
// How it works. Every public command runs under the object's command lock (a mutex
// with priority inheritance), so tasks sharing one object (an export service's event
// thread and its keep-alive, a caller's synchronous send) never interleave commands on
// the control connection. All socket calls are the host's through the kernel's call
// wrapping: a task that waits for the server gives up the CPU. Every wait has a limit:
// the control connection's TCP connect ftpConnectSocketTimeout seconds, every reply and
// every data transfer step ftpDataTimeout seconds, so a server that stops answering
// fails the command instead of holding its caller. Local files (Get, Put, listings)
// are opened through the I/O system, so firmware paths ("/imagesd0/...") work.
//
// Results: 1 success, 0 failure, with the server's last reply in LastResponse(). A
// text argument that holds CR or LF, or is longer than the command allows (user and
// password 57 characters; CWD, MKD, RMD paths 250; DELE, SITE, MDTM, SIZE 249; a raw
// command 255), fails without anything sent.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Largest number of bytes handed to one socket write of a data transfer, and the
// ticks to pause after each such write (changeable from the target shell).
extern int g_FtpLibChunkSize;   // 7,016,800
extern int g_FtpLibDelay;       // 0

struct ftphandle;

class ftplib {
public:
    enum accesstype { dir = 1, dirverbose, fileread, filewrite, filereadappend, filewriteappend };
    enum transfermode { ascii = 'A', image = 'I' };
    enum connmode { pasv = 1, port };

    // Seconds allowed for the control connection's TCP connect (3), and for each reply
    // and each step of a data transfer (10).
    static int ftpConnectSocketTimeout;
    static int ftpDataTimeout;

    ftplib();
    virtual ~ftplib();
    ftplib(const ftplib&) = delete;
    ftplib& operator=(const ftplib&) = delete;

    // The last reply text (or the client's own error text).
    char* LastResponse();

    // Opens the control connection to "a.b.c.d", "a.b.c.d:port" or "a.b.c.d:service"
    // (a service name of the host's tcp services; without a colon the "ftp" service).
    // Host names are not resolved. The greeting must be positive.
    int Connect(const char* host);
    // "USER", then "PASS" unless USER was already enough.
    int Login(const char* user, const char* pass);
    int Site(const char* cmd);
    int Raw(const char* cmd);
    // The first word of the SYST reply, at most max - 1 characters.
    int SysType(char* buf, int max);
    int Mkdir(const char* path);
    int Chdir(const char* path);
    int Cdup();
    int Rmdir(const char* path);
    // The quoted directory of the PWD reply, at most max - 1 characters.
    int Pwd(char* path, int max);
    // Name or long listing of path (null: the current directory) into a local file
    // (null: standard output).
    int Nlst(const char* outputfile, const char* path);
    int Dir(const char* outputfile, const char* path);
    // The MDTM reply's time text, at most max - 1 characters.
    int ModDate(const char* path, char* dt, int max);
    int Size(const char* path, int* size, transfermode mode);
    // Downloads path into a local file, or uploads a local file to path, from offset
    // (REST) on.
    int Get(const char* outputfile, const char* path, transfermode mode, off_t offset = 0);
    int Put(const char* inputfile, const char* path, transfermode mode, off_t offset = 0);
    int Rename(const char* src, const char* dst);
    int Delete(const char* path);
    // "QUIT"; the control connection is closed whatever the reply.
    int Quit();
    // "NOOP".
    int SendNoop();

    // Passive (the default) or active data connections.
    void SetConnmode(connmode mode);
    // TCP keep-alive on the control connections opened from now on (off at first).
    void UseTcpKeepAlive(bool on);
    bool GetTcpKeepAliveState() const;

    // A data connection of its own, for reading a listing or a file (RawRead: in
    // ascii mode one line per call) or writing a file (RawWrite). Null on failure.
    // RawClose ends it and reads the final reply. The command lock is held only during
    // each of these calls.
    ftphandle* RawOpen(const char* path, accesstype type, transfermode mode);
    int RawClose(ftphandle* handle);
    int RawRead(void* buf, int max, ftphandle* handle);
    int RawWrite(const void* buf, int len, ftphandle* handle);

    // The control connection's socket, -1 when closed (diagnostics, tests).
    int ControlSocket() const;

private:
    class Lock;
    bool connected() const;
    void closeControl();
    bool sendCommand(const char* cmd, char expected);
    bool readReply(char expected);
    bool readLine(char* line, int max);
    bool argOk(const char* arg, size_t max);
    bool commandWith(const char* verb, const char* arg, size_t max, char expected);
    ftphandle* access(const char* path, accesstype type, transfermode mode, off_t offset);
    int closeData(ftphandle* handle);
    int transferToFile(const char* local, const char* path, accesstype type, transfermode mode, off_t offset);
    int transferFromFile(const char* local, const char* path, accesstype type, transfermode mode, off_t offset);

    ftphandle* m_control;
    bool m_keepAlive = false;
    void* m_lock;   // SEM_ID
    connmode m_connmode = pasv;
};

// The data write of one block: waits until the socket takes data, then writes the
// block in pieces of at most g_FtpLibChunkSize bytes, pausing g_FtpLibDelay ticks after
// each. The bytes written, or 0 when a write fails or the socket stays full for
// ftpDataTimeout seconds.
int ftplibWriteChunked(int fd, const void* buf, int len);
