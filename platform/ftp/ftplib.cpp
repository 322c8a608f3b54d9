/*
 * Runs an FTP client over one control connection: commands go out one at a time, and the first
 * digit of the reply decides success. The reply text, or a local error text, stays in the control
 * handle for the caller to read. A transfer sets the type, opens a data connection in passive or
 * active mode, sends the transfer verb, moves blocks, then closes the data socket and reads the
 * server's final reply. That reply must be read before the next command, or it would be taken for
 * that command's answer. Commands and whole-file transfers hold a mutex; raw reads and writes on
 * an open data handle do not.
 */
#include "ftp/ftplib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <semLib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <taskLib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Bytes sent on a data connection before the optional pause; 0 or less sends a whole block as one
// chunk.
int g_FtpLibChunkSize = 7016800;
// Pause after each chunk, in the ticks of taskDelay; 0 or less means none.
int g_FtpLibDelay = 0;
// Seconds allowed for connecting the control socket; waitFor raises values below 1 to 1.
int ftplib::ftpConnectSocketTimeout = 3;
// Seconds for data waits and the passive-mode connect. setTimeouts also puts it on the control
// socket, so it limits the wait for a reply too. A socket keeps the value it was given when
// opened.
int ftplib::ftpDataTimeout = 10;

namespace {

// Also bounds commands and replies: the largest argument accepted, 1000 characters, still fits
// with its verb.
constexpr int kLineBuffer = 1024;
constexpr int kBlock = 1024;   // file data moves in blocks of this size
constexpr const char* kNoAnswer = "error: no anwser from server\n";

enum { FTP_CONTROL = 0, FTP_READ = 1, FTP_WRITE = 2 };

void report(const char* what) { std::perror(what); }

// Limits blocking recv and send calls on the socket. A zero timeval would mean no time-out at all,
// hence the floor of 1 second.
void setTimeouts(int fd) {
    timeval tv{ftplib::ftpDataTimeout > 0 ? ftplib::ftpDataTimeout : 1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// select for one direction; 1 ready, 0 time-out, -1 error.
int waitFor(int fd, bool write, int seconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // At least 1 second, since a zero timeval would make select poll and return at once.
    timeval tv{seconds > 0 ? seconds : 1, 0};
    int r;
    do {
        r = select(fd + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
    } while (r < 0 && errno == EINTR);
    // select does not set errno on a time-out; setting it here lets callers report the cause with
    // perror.
    if (r == 0) errno = ETIMEDOUT;
    return r;
}

// TCP connect with a time-out; 0, or -1 with errno.
int connectWithTimeout(int fd, const sockaddr_in& to, int seconds) {
    // The socket is non-blocking just for the connect; the saved flags are restored below, because
    // the later send and recv calls rely on blocking with time-outs.
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // EINPROGRESS means the handshake is still running; another error, or an immediate success,
    // leaves r as connect returned it.
    if (r != 0 && errno == EINPROGRESS) {
        r = -1;
        if (waitFor(fd, true, seconds) > 0) {
            int error = 0;
            socklen_t len = sizeof error;
            // A socket also becomes writable when its connect has failed, so SO_ERROR has to tell
            // the two apart.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) r = 0;
            else errno = error ? error : ECONNREFUSED;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return r;
}

}  // namespace

// State of one socket. The ftplib object owns one for its control connection, and access makes
// another per data connection, which closeData frees.
struct ftphandle {
    int handle;          // socket, -1 when closed
    int dir;             // FTP_CONTROL, FTP_READ, FTP_WRITE
    char* buf;           // line buffer (kLineBuffer bytes)
    int cavail;          // bytes buffered from cget on
    char* cget;
    char response[kLineBuffer];
    ftphandle* ctrl;     // a data handle's control connection
    int mode;            // transfer mode of a data handle
    bool lastWasCr;      // ascii write: a CR ended the previous block
};

namespace {

// Allocates a closed handle with an empty line buffer. calloc supplies the zero start values of
// cavail, response and lastWasCr. Returns null when memory runs out.
ftphandle* newHandle(int dir) {
    ftphandle* h = static_cast<ftphandle*>(std::calloc(1, sizeof(ftphandle)));
    if (!h) {
        report("ptlib - calloc");
        return nullptr;
    }
    h->buf = static_cast<char*>(std::calloc(1, kLineBuffer));
    if (!h->buf) {
        report("ftplib - calloc");
        std::free(h);
        return nullptr;
    }
    // The zero from calloc would be a valid descriptor, which freeHandle would then close.
    h->handle = -1;
    h->dir = dir;
    h->cget = h->buf;
    return h;
}

// Closes the socket if it is still open, then frees the buffer and the handle. Null is accepted.
void freeHandle(ftphandle* h) {
    if (!h) return;
    if (h->handle >= 0) close(h->handle);
    std::free(h->buf);
    std::free(h);
}

// One line (ending "\n", the CR kept) from a socket through the handle's buffer: its
// length, 0 at the end of the stream, -1 on an error or time-out.
int readLineFrom(ftphandle* h, char* out, int max) {
    int n = 0;
    for (;;) {
        // Bytes after the line break stay buffered for the next call, so two replies that arrive
        // in one recv are still returned one by one.
        while (h->cavail > 0 && n < max - 1) {
            char c = *h->cget++;
            h->cavail--;
            out[n++] = c;
            if (c == '\n') {
                out[n] = 0;
                return n;
            }
        }
        // A line longer than max - 1 comes back in pieces: this one has no line break, and the
        // next call continues where it stopped.
        if (n >= max - 1) {
            out[n] = 0;
            return n;
        }
        ssize_t got;
        do {
            got = recv(h->handle, h->buf, kLineBuffer, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return -1;
        if (got == 0) {
            // An unfinished last line is returned as it is; the call after it then gives 0.
            out[n] = 0;
            return n;
        }
        // The buffer has been drained by now, so refilling it from the start loses nothing.
        h->cget = h->buf;
        h->cavail = static_cast<int>(got);
    }
}

bool hasLineBreak(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

}  // namespace

// Holds the object's mutex for the scope of a public method, so a command and its reply are not
// mixed with those of another task. The private helpers expect the caller to hold it. Both steps
// are skipped when m_lock is null.
class ftplib::Lock {
public:
    explicit Lock(const ftplib* f) : sem_(static_cast<SEM_ID>(f->m_lock)) {
        if (sem_) semTake(sem_, WAIT_FOREVER);
    }
    ~Lock() {
        if (sem_) semGive(sem_);
    }

private:
    SEM_ID sem_;
};

ftplib::ftplib() : m_control(newHandle(FTP_CONTROL)) {
    // SEM_INVERSION_SAFE requires the priority queue. SEM_DELETE_SAFE protects a task from
    // deletion while it holds the mutex, which would otherwise stay taken.
    m_lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | SEM_DELETE_SAFE);
}

ftplib::~ftplib() {
    freeHandle(m_control);
    if (m_lock) semDelete(static_cast<SEM_ID>(m_lock));
}

// Returns a pointer into the control handle, not a copy: the next command overwrites the text, and
// it ends with this object.
char* ftplib::LastResponse() {
    static char none[] = "";
    return m_control ? m_control->response : none;
}

bool ftplib::connected() const { return m_control && m_control->handle >= 0; }
int ftplib::ControlSocket() const { return m_control ? m_control->handle : -1; }

// Drops the connection but keeps the handle and its response text, so the reason for a failure can
// still be read. Emptying the buffer keeps leftovers of this session from answering the first
// command of the next.
void ftplib::closeControl() {
    if (!m_control) return;
    if (m_control->handle >= 0) close(m_control->handle);
    m_control->handle = -1;
    m_control->cavail = 0;
    m_control->cget = m_control->buf;
}

// Reads one line of a reply. An end of stream or an error replaces the response with a local error
// text; errno separates a receive time-out from other failures.
bool ftplib::readLine(char* line, int max) {
    int n = readLineFrom(m_control, line, max);
    if (n > 0) return true;
    std::snprintf(m_control->response, sizeof m_control->response, "%s",
                  n == 0 ? "error: connection closed by server\n"
                         : (errno == EAGAIN || errno == EWOULDBLOCK) ? "error: no answer from server in time\n"
                                                                     : "error: control connection failed\n");
    // A late reply would answer the next command: the connection is given up.
    closeControl();
    return false;
}

// The reply to the last command: a multi-line reply ("ddd-") runs to its line "ddd ".
// The last line is kept (without its CR) as the last response.
bool ftplib::readReply(char expected) {
    if (!connected()) {
        std::snprintf(m_control->response, sizeof m_control->response, "%s", kNoAnswer);
        return false;
    }
    char line[kLineBuffer];
    if (!readLine(line, sizeof line)) return false;
    // A reply such as "230-Welcome" continues until a line starts with "230 ". Lines between them
    // may hold free text, so both the code and the space are compared.
    if (std::strlen(line) >= 4 && line[3] == '-') {
        char code[4] = {line[0], line[1], line[2], 0};
        for (;;) {
            if (!readLine(line, sizeof line)) return false;
            if (std::strncmp(line, code, 3) == 0 && line[3] == ' ') break;
        }
    }
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    // The response gets a single newline back: "200 OK\r\n" is stored as "200 OK\n". SysType and
    // ModDate remove it again.
    std::snprintf(m_control->response, sizeof m_control->response, "%s\n", line);
    return line[0] == expected;
}

// Sends one command line and waits for its reply. The result is true when the reply's first digit
// equals expected; on a mismatch the response still holds the server's text, which Login uses.
bool ftplib::sendCommand(const char* cmd, char expected) {
    if (!connected()) {
        std::snprintf(m_control->response, sizeof m_control->response, "%s", kNoAnswer);
        return false;
    }
    char buf[kLineBuffer + 8];
    int n = std::snprintf(buf, sizeof buf, "%s\r\n", cmd);
    // A command that does not fit with its CR LF is refused, because a shortened one could name a
    // different path.
    if (n < 0 || n >= static_cast<int>(sizeof buf)) return false;
    for (int sent = 0; sent < n;) {
        // send may take just part of the line, so the loop goes on from what was accepted.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        ssize_t w = send(m_control->handle, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            report("ftplib - send");
            std::snprintf(m_control->response, sizeof m_control->response, "error: control connection failed\n");
            closeControl();
            return false;
        }
        sent += static_cast<int>(w);
    }
    return readReply(expected);
}

// Refuses null, over-long text and text with CR or LF. A line break would end the command early
// and make the server read the rest as another command.
bool ftplib::argOk(const char* arg, size_t max) {
    if (!arg || hasLineBreak(arg) || std::strlen(arg) > max) {
        std::snprintf(m_control->response, sizeof m_control->response, "error: invalid argument\n");
        return false;
    }
    return true;
}

// Checks the argument, then sends "verb arg". Callers choose max so that the result fits in cmd;
// the largest used here is 1000 plus a four-letter verb and a space.
bool ftplib::commandWith(const char* verb, const char* arg, size_t max, char expected) {
    if (!argOk(arg, max)) return false;
    char cmd[kLineBuffer];
    std::snprintf(cmd, sizeof cmd, "%s %s", verb, arg);
    return sendCommand(cmd, expected);
}

// Takes "address" or "address:port", where the port is a number or a TCP service name. An existing
// connection is closed first, even if the new attempt then fails. Returns 1 once the server's
// greeting starts with 2.
int ftplib::Connect(const char* host) {
    Lock lock(this);
    if (!m_control || !host) return 0;
    closeControl();
    m_control->response[0] = 0;

    char address[64];
    std::snprintf(address, sizeof address, "%s", host);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    char* colon = std::strchr(address, ':');
    if (!colon) {
        servent* s = getservbyname("ftp", "tcp");
        if (!s) {
            std::fprintf(stderr, "ftplib - getservbyname: no ftp service\n");
            return 0;
        }
        // getservbyname already gives the port in network order, so htons is applied just to the
        // number parsed below.
        to.sin_port = static_cast<in_port_t>(s->s_port);
    } else {
        *colon = 0;
        const char* service = colon + 1;
        if (*service >= '0' && *service <= '9') {
            char* end = nullptr;
            long p = std::strtol(service, &end, 10);
            // Rejects trailing characters such as "21x" and ports outside 1 to 65535.
            if (*end || p <= 0 || p > 65535) return 0;
            to.sin_port = htons(static_cast<uint16_t>(p));
        } else {
            servent* s = getservbyname(service, "tcp");
            if (!s) {
                std::fprintf(stderr, "ftplib - getservbyname: no service %s\n", service);
                return 0;
            }
            to.sin_port = static_cast<in_port_t>(s->s_port);
        }
    }
    // Accepts a numeric IPv4 address; host names are not looked up.
    if (inet_aton(address, &to.sin_addr) == 0) {
        std::fprintf(stderr, "ftplib - inet_aton: not an IPv4 address\n");
        return 0;
    }

    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        report("ftplib - socket");
        return 0;
    }
    int on = 1;
    bool optionsOk = true;
    if (m_keepAlive) {
        // Probes after 5 s (5,000 ms) of silence, given up after 5 unanswered ones.
        int idle = 5, count = 5;
        optionsOk = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
    }
    optionsOk = optionsOk && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    if (!optionsOk) {
        report("ftplib - setsockopt");
        close(fd);
        return 0;
    }
    if (connectWithTimeout(fd, to, ftpConnectSocketTimeout) != 0) {
        report("ftplib - connect");
        close(fd);
        return 0;
    }
    setTimeouts(fd);
    m_control->handle = fd;
    // The server speaks first after a connect. Its greeting has to be consumed here, or it would
    // be read as the reply to the first command.
    if (!readReply('2')) {
        closeControl();
        return 0;
    }
    return 1;
}

// Sends USER, then PASS if the server asks for it. With at most 57 characters, an argument and its
// verb fit in cmd.
int ftplib::Login(const char* user, const char* pass) {
    Lock lock(this);
    if (!argOk(user, 57) || !argOk(pass, 57)) return 0;
    char cmd[80];
    std::snprintf(cmd, sizeof cmd, "USER %s", user);
    // A reply starting with 3 asks for the password. One starting with 2 means the user is already
    // logged in, which counts as success without PASS.
    if (!sendCommand(cmd, '3')) return m_control->response[0] == '2' ? 1 : 0;
    std::snprintf(cmd, sizeof cmd, "PASS %s", pass);
    int ok = sendCommand(cmd, '2') ? 1 : 0;
    std::memset(cmd, 0, sizeof cmd);
    return ok;
}

int ftplib::Site(const char* cmd) {
    Lock lock(this);
    return commandWith("SITE", cmd, 249, '2') ? 1 : 0;
}

// Sends a caller's own command. Just a reply starting with 2 gives 1; for others, such as a 3 that
// asks for more, the text is in LastResponse.
int ftplib::Raw(const char* cmd) {
    Lock lock(this);
    if (!argOk(cmd, 255)) return 0;
    return sendCommand(cmd, '2') ? 1 : 0;
}

int ftplib::SysType(char* buf, int max) {
    Lock lock(this);
    if (!buf || max <= 0 || !sendCommand("SYST", '2')) return 0;
    // The text begins after the three-digit code and the space. From "215 UNIX Type: L8" the copy
    // stops at the next space and yields "UNIX".
    const char* s = m_control->response + 4;
    int n = 0;
    while (n < max - 1 && s[n] && s[n] != ' ' && s[n] != '\n') {
        buf[n] = s[n];
        ++n;
    }
    buf[n] = 0;
    return 1;
}

int ftplib::Mkdir(const char* path) {
    Lock lock(this);
    return commandWith("MKD", path, 250, '2') ? 1 : 0;
}

int ftplib::Chdir(const char* path) {
    Lock lock(this);
    return commandWith("CWD", path, 250, '2') ? 1 : 0;
}

int ftplib::Cdup() {
    Lock lock(this);
    return sendCommand("CDUP", '2') ? 1 : 0;
}

int ftplib::Rmdir(const char* path) {
    Lock lock(this);
    return commandWith("RMD", path, 250, '2') ? 1 : 0;
}

// Extracts the quoted directory from the reply: 257 "/usr" gives /usr. A longer path is cut to max
// - 1 characters, and a reply without a quoted part gives 1 with an empty path.
int ftplib::Pwd(char* path, int max) {
    Lock lock(this);
    if (!path || max <= 0 || !sendCommand("PWD", '2')) return 0;
    const char* open = std::strchr(m_control->response, '"');
    const char* close = open ? std::strchr(open + 1, '"') : nullptr;
    path[0] = 0;
    if (!open || !close) return 1;
    int n = static_cast<int>(close - open - 1);
    if (n > max - 1) n = max - 1;
    std::memcpy(path, open + 1, static_cast<size_t>(n));
    path[n] = 0;
    return 1;
}

int ftplib::ModDate(const char* path, char* dt, int max) {
    Lock lock(this);
    if (!dt || max <= 0 || !commandWith("MDTM", path, 249, '2')) return 0;
    // Copies what follows the code and space, cut to max - 1 characters; the stored newline is
    // then removed if it was copied.
    std::snprintf(dt, static_cast<size_t>(max), "%s", m_control->response + 4);
    size_t n = std::strlen(dt);
    if (n > 0 && dt[n - 1] == '\n') dt[n - 1] = 0;
    return 1;
}

// Sets the transfer type before asking, since a server may count a file's bytes differently in
// ascii and binary. A reply of "213 5120" gives 5120.
int ftplib::Size(const char* path, int* size, transfermode mode) {
    Lock lock(this);
    if (!size || !argOk(path, 249)) return 0;
    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "TYPE %c", static_cast<char>(mode));
    if (!sendCommand(cmd, '2') || !commandWith("SIZE", path, 249, '2')) return 0;
    long long v = 0;
    if (std::sscanf(m_control->response, "%*d %lld", &v) != 1) return 0;
    *size = static_cast<int>(v);
    return 1;
}

int ftplib::Rename(const char* src, const char* dst) {
    Lock lock(this);
    // The new name is checked before RNFR goes out, so a bad one does not leave the server waiting
    // for RNTO.
    if (!argOk(dst, 1000)) return 0;
    return commandWith("RNFR", src, 1000, '3') && commandWith("RNTO", dst, 1000, '2') ? 1 : 0;
}

int ftplib::Delete(const char* path) {
    Lock lock(this);
    return commandWith("DELE", path, 249, '2') ? 1 : 0;
}

// Closes the control connection whether or not the server accepts QUIT; the result tells if it
// did.
int ftplib::Quit() {
    Lock lock(this);
    if (!connected()) {
        std::snprintf(m_control->response, sizeof m_control->response, "%s", kNoAnswer);
        return 0;
    }
    bool ok = sendCommand("QUIT", '2');
    closeControl();
    return ok ? 1 : 0;
}

int ftplib::SendNoop() {
    Lock lock(this);
    return sendCommand("NOOP", '2') ? 1 : 0;
}

// Takes effect with the next data connection; one already open is not changed.
void ftplib::SetConnmode(connmode mode) {
    Lock lock(this);
    m_connmode = mode;
}

// Read while Connect sets up its socket, so a change does not reach a connection that is already
// open.
void ftplib::UseTcpKeepAlive(bool on) { m_keepAlive = on; }
bool ftplib::GetTcpKeepAliveState() const { return m_keepAlive; }

// ---- data connections ------------------------------------------------------------------

ftphandle* ftplib::access(const char* path, accesstype type, transfermode mode, off_t offset) {
    if (!connected()) {
        std::snprintf(m_control->response, sizeof m_control->response, "%s", kNoAnswer);
        return nullptr;
    }
    if (path && !argOk(path, 1000)) return nullptr;
    // Reading or writing a file needs a path; a listing may go without one and then has no
    // argument.
    if ((type == fileread || type == filewrite || type == filewriteappend || type == filereadappend) && !path)
        return nullptr;
    char cmd[kLineBuffer + 16];
    std::snprintf(cmd, sizeof cmd, "TYPE %c", static_cast<char>(mode));
    if (!sendCommand(cmd, '2')) return nullptr;

    // Both ends of the control connection are needed: the peer is where a data connection may go
    // to or come from, and the local address is the one offered in PORT.
    sockaddr_in peer{}, local{};
    socklen_t len = sizeof peer;
    getpeername(m_control->handle, reinterpret_cast<sockaddr*>(&peer), &len);
    len = sizeof local;
    getsockname(m_control->handle, reinterpret_cast<sockaddr*>(&local), &len);

    int data = -1, listener = -1;
    if (m_connmode == pasv) {
        if (!sendCommand("PASV", '2')) return nullptr;
        const char* open = std::strchr(m_control->response, '(');
        unsigned v[6];
        // The six numbers are four address bytes and two port bytes. Just the port bytes are
        // range-checked, as the address bytes are not used.
        if (!open || std::sscanf(open + 1, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6 ||
            v[4] > 255 || v[5] > 255) {
            std::snprintf(m_control->response, sizeof m_control->response, "error: bad passive reply\n");
            return nullptr;
        }
        // The data connection goes to the control connection's server, whatever
        // address the reply names.
        sockaddr_in to = peer;
        // The port comes as high byte, then low byte: 200,10 means 200 * 256 + 10 = 51210.
        to.sin_port = htons(static_cast<uint16_t>(v[4] * 256 + v[5]));
        data = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (data < 0) {
            report("ftplib - socket");
            return nullptr;
        }
        if (connectWithTimeout(data, to, ftpDataTimeout) != 0) {
            report("ftplib - connect");
            close(data);
            return nullptr;
        }
    } else {
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener < 0) {
            report("ftplib - socket");
            return nullptr;
        }
        sockaddr_in here = local;
        // Port 0 lets the system pick a free port, which getsockname then reads back into here.
        here.sin_port = 0;
        len = sizeof here;
        if (bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&here), &len) != 0) {
            report("ftplib - bind");
            close(listener);
            return nullptr;
        }
        uint32_t a = ntohl(here.sin_addr.s_addr);
        uint16_t p = ntohs(here.sin_port);
        // The inverse of the PASV form: port 51210 is sent as 200,10. The socket is already
        // listening, so the server may connect as soon as it has read this.
        std::snprintf(cmd, sizeof cmd, "PORT %u,%u,%u,%u,%u,%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                      p >> 8, p & 255);
        if (!sendCommand(cmd, '2')) {
            close(listener);
            return nullptr;
        }
    }
    auto fail = [&]() -> ftphandle* {
        if (data >= 0) close(data);
        if (listener >= 0) close(listener);
        return nullptr;
    };
    // REST applies to the transfer command that follows, so it comes after the type and connection
    // set-up. The server answers 3 because it now waits for that command.
    if (offset > 0) {
        std::snprintf(cmd, sizeof cmd, "REST %lld", static_cast<long long>(offset));
        if (!sendCommand(cmd, '3')) return fail();
    }
    const char* verb = type == dir ? "NLST" : type == dirverbose ? "LIST"
                     : (type == fileread || type == filereadappend) ? "RETR"
                     : type == filewrite ? "STOR" : "APPE";
    if (path) std::snprintf(cmd, sizeof cmd, "%s %s", verb, path);
    else std::snprintf(cmd, sizeof cmd, "%s", verb);
    // A reply starting with 1 means the transfer is beginning. The second reply, which reports its
    // outcome, stays pending until closeData reads it.
    if (!sendCommand(cmd, '1')) return fail();
    if (listener >= 0) {
        sockaddr_in from{};
        len = sizeof from;
        // The wait limits how long accept can block if the server announces the transfer but does
        // not connect.
        if (waitFor(listener, false, ftpDataTimeout) <= 0 ||
            (data = accept(listener, reinterpret_cast<sockaddr*>(&from), &len)) < 0) {
            report("ftplib - accept");
            return fail();
        }
        close(listener);
        // Reset so that fail does not close the same descriptor again.
        listener = -1;
        // Only the server may connect to the data port.
        if (from.sin_addr.s_addr != peer.sin_addr.s_addr) {
            std::snprintf(m_control->response, sizeof m_control->response, "error: data connection from a stranger\n");
            return fail();
        }
    }
    setTimeouts(data);
    ftphandle* h = newHandle((type == filewrite || type == filewriteappend) ? FTP_WRITE : FTP_READ);
    if (!h) return fail();
    h->handle = data;
    h->ctrl = m_control;
    h->mode = mode;
    return h;
}

// Ends a transfer and frees the handle, which must not be used afterwards. The order matters: for
// an upload, closing the socket is what marks the end of the file, and the server sends its final
// reply after that.
int ftplib::closeData(ftphandle* h) {
    if (!h) return 0;
    if (h->handle >= 0) {
        if (h->dir == FTP_WRITE) shutdown(h->handle, SHUT_WR);
        close(h->handle);
        h->handle = -1;
    }
    bool ok = readReply('2');
    freeHandle(h);
    return ok ? 1 : 0;
}

namespace {

// Block reads of a data connection: the bytes, 0 at the end, -1 on an error or time-out.
int readData(ftphandle* h, void* buf, int max) {
    if (h->mode == ftplib::ascii) {
        char line[kLineBuffer];
        // One extra byte is requested because readLineFrom keeps one for the terminator, so up to
        // max characters can come back.
        int n = readLineFrom(h, line, max < kLineBuffer ? max + 1 : kLineBuffer);
        if (n <= 0) return n;
        // CR LF ends a line as LF here.
        if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
            line[n - 2] = '\n';
            --n;
        }
        std::memcpy(buf, line, static_cast<size_t>(n));
        return n;
    }
    if (h->cavail > 0) {
        int n = h->cavail < max ? h->cavail : max;
        std::memcpy(buf, h->cget, static_cast<size_t>(n));
        h->cget += n;
        h->cavail -= n;
        return n;
    }
    ssize_t got;
    do {
        got = recv(h->handle, buf, static_cast<size_t>(max), 0);
    } while (got < 0 && errno == EINTR);
    return static_cast<int>(got);
}

// The write of one block in ascii mode: LF goes out as CR LF.
int writeAscii(ftphandle* h, const char* buf, int len) {
    // Twice the block size: a 1024-byte block made up entirely of LF grows to 2048 bytes and still
    // goes out in one write.
    char out[2 * kBlock];
    int total = 0;
    for (int i = 0; i < len;) {
        int n = 0;
        // The last byte stays spare because one pass may add two, a CR and the character itself.
        while (i < len && n < static_cast<int>(sizeof out) - 1) {
            char c = buf[i++];
            // An LF that already follows a CR gets no second one. lastWasCr lives in the handle,
            // so a CR LF pair split over two blocks is recognised too: "a\nb" becomes 4 bytes,
            // while "a\r\n" stays at 3.
            if (c == '\n' && !h->lastWasCr) out[n++] = '\r';
            h->lastWasCr = c == '\r';
            out[n++] = c;
        }
        if (ftplibWriteChunked(h->handle, out, n) != n) return 0;
        total += n;
    }
    return total;
}

}  // namespace

// Sends the whole buffer and returns len, or returns 0 on a failure or time-out, even if part of
// it was already sent. With a chunk size of 1000, 2500 bytes go out as 1000, 1000 and 500, with
// the optional pause after each.
int ftplibWriteChunked(int fd, const void* buf, int len) {
    const char* p = static_cast<const char*>(buf);
    if (len <= 0) return 0;
    if (waitFor(fd, true, ftplib::ftpDataTimeout) <= 0) return 0;
    int chunk = g_FtpLibChunkSize > 0 ? g_FtpLibChunkSize : len;
    int total = 0;
    while (total < len) {
        int n = len - total < chunk ? len - total : chunk;
        for (int sent = 0; sent < n;) {
            ssize_t w = send(fd, p + total + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return 0;
            sent += static_cast<int>(w);
        }
        total += n;
        if (g_FtpLibDelay > 0) taskDelay(g_FtpLibDelay);
    }
    return total;
}

// Opens a data connection for the caller to drive. The mutex is released on return, but the
// transfer's final reply is still due, so RawClose must come before another command.
ftphandle* ftplib::RawOpen(const char* path, accesstype type, transfermode mode) {
    Lock lock(this);
    return access(path, type, mode, 0);
}

int ftplib::RawClose(ftphandle* handle) {
    Lock lock(this);
    return closeData(handle);
}

// Returns the bytes read, 0 at the end of the data and -1 on an error or a handle not opened for
// reading. In ascii mode a call returns at most one line.
int ftplib::RawRead(void* buf, int max, ftphandle* handle) {
    if (!handle || !buf || max <= 0 || handle->dir != FTP_READ) return -1;
    return readData(handle, buf, max);
}

// Returns 0 on failure. In ascii mode the count includes the CRs added, so it can be larger than
// len; compare it with 0 and not with len.
int ftplib::RawWrite(const void* buf, int len, ftphandle* handle) {
    if (!handle || !buf || handle->dir != FTP_WRITE) return 0;
    if (handle->mode == ascii) return writeAscii(handle, static_cast<const char*>(buf), len);
    return ftplibWriteChunked(handle->handle, buf, len);
}

// Copies a data connection to a local file, or to stdout when local is null. The file is opened
// first, so no transfer is started without a place for its data.
int ftplib::transferToFile(const char* local, const char* path, accesstype type, transfermode mode, off_t offset) {
    FILE* out = stdout;
    if (local) {
        // With an offset the received part is appended at the end of the file, so the local file
        // should already hold exactly offset bytes.
        out = std::fopen(local, offset > 0 ? "ab" : "wb");
        if (!out) {
            report("ftplib - fopen");
            return 0;
        }
    }
    ftphandle* h = access(path, type, mode, offset);
    if (!h) {
        if (local) std::fclose(out);
        return 0;
    }
    char block[kBlock];
    bool ok = true;
    for (;;) {
        int n = readData(h, block, sizeof block);
        if (n == 0) break;
        if (n < 0) {
            ok = false;
            std::snprintf(m_control->response, sizeof m_control->response, "error: data connection failed\n");
            break;
        }
        if (std::fwrite(block, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            report("ftplib - fwrite");
            ok = false;
            break;
        }
    }
    // fclose writes out what is still buffered and may be the first call to show a full disk. It
    // stands before "&& ok" so that it runs after a failed copy too.
    if (local) ok = std::fclose(out) == 0 && ok;
    else std::fflush(out);
    // Runs after a failed copy as well: the handle must be freed and the server's pending reply
    // read.
    int closed = closeData(h);
    return ok && closed ? 1 : 0;
}

// Sends a local file from offset on. Success needs a clean read to the end, complete writes and a
// final reply starting with 2.
int ftplib::transferFromFile(const char* local, const char* path, accesstype type, transfermode mode, off_t offset) {
    FILE* in = local ? std::fopen(local, "rb") : nullptr;
    if (!in) {
        report("ftplib - fopen");
        return 0;
    }
    if (offset > 0 && std::fseek(in, offset, SEEK_SET) != 0) {
        std::fclose(in);
        return 0;
    }
    ftphandle* h = access(path, type, mode, offset);
    if (!h) {
        std::fclose(in);
        return 0;
    }
    char block[kBlock];
    bool ok = true;
    for (;;) {
        size_t n = std::fread(block, 1, sizeof block, in);
        if (n == 0) {
            // fread gives 0 both at the end of the file and on an error; ferror tells which.
            ok = !std::ferror(in);
            break;
        }
        int w = mode == ascii ? writeAscii(h, block, static_cast<int>(n))
                              : ftplibWriteChunked(h->handle, block, static_cast<int>(n));
        // A block is never empty here, so 0 from either writer means a failure.
        if (w <= 0) {
            ok = false;
            std::snprintf(m_control->response, sizeof m_control->response, "error: data connection failed\n");
            break;
        }
    }
    std::fclose(in);
    int closed = closeData(h);
    return ok && closed ? 1 : 0;
}

// Writes the names to outputfile, or to stdout if it is null. A null path sends NLST without an
// argument.
int ftplib::Nlst(const char* outputfile, const char* path) {
    Lock lock(this);
    return transferToFile(outputfile, path, dir, ascii, 0);
}

int ftplib::Dir(const char* outputfile, const char* path) {
    Lock lock(this);
    return transferToFile(outputfile, path, dirverbose, ascii, 0);
}

// A null path is refused before transferToFile can open, and so empty, the local file.
int ftplib::Get(const char* outputfile, const char* path, transfermode mode, off_t offset) {
    Lock lock(this);
    if (!path) return 0;
    return transferToFile(outputfile, path, fileread, mode, offset);
}

int ftplib::Put(const char* inputfile, const char* path, transfermode mode, off_t offset) {
    Lock lock(this);
    if (!path) return 0;
    return transferFromFile(inputfile, path, filewrite, mode, offset);
}
