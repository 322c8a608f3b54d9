/*
 * Serves files over FTP from one root folder, with one listening task and one further task per
 * accepted client. ftpdStart opens the port and spawns the listener, which reserves a session
 * slot, then spawns a task that runs a Session until the client quits, idles out or disconnects. A
 * Session reads one command line at a time and dispatches it; transfers run inside that same call,
 * so the next command is read after the transfer has ended. PASV, EPSV, PORT and EPRT prepare a
 * data connection that the next LIST, NLST, RETR, STOR or APPE uses up. Client paths go through
 * ftpdResolvePath, which yields a path below the root, and the login hook supplies the rights that
 * the file commands test.
 */
#include "net/ftp_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <semLib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <taskLib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

FTPD_LOGIN_HOOK gLoginHook = nullptr;
// Doubles as the stop signal: listenTask ends when accept fails and this no longer equals the
// descriptor it was started with.
int gListenFd = -1;
int gPort = 0;
// Kept without its trailing slash, because resolve() appends a path that begins with one. A root
// of "/" is therefore stored as an empty string.
char gRoot[64];
int gSessions = 0;     // running session tasks, under taskLock
// Numbers the session task names. It also advances for connections that are turned away, so the
// names may skip numbers.
int gSessionSeq = 0;

// Limits both a command line, counted with its CR, and a formatted reply with its CR LF and
// terminator.
constexpr int kLineMax = 1024;
constexpr int kBufferBytes = 8192;
constexpr int kTaskPriority = 100;
constexpr int kTaskStack = 64 * 1024;

// One client's control connection and its state. It does not own fd_, which sessionTask closes,
// but it does own the passive listener, which closePassive releases.
class Session {
public:
    explicit Session(int fd) : fd_(fd) {}
    void run();

private:
    bool reply(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool readCommand(std::string* line);
    void dispatch(const std::string& verb, const std::string& arg);
    bool loggedIn() const { return loggedIn_; }
    bool allowed(uint32_t right);
    bool resolve(const std::string& arg, std::string* virt, std::string* host);
    void closePassive();
    int openData();
    void list(const std::string& arg, bool names);
    void retrieve(const std::string& arg);
    void store(const std::string& arg, bool append);
    bool sendAll(int fd, const char* p, size_t n);

    int fd_;
    bool quit_ = false;
    bool loggedIn_ = false;
    // Set by USER and used up by PASS, so each password attempt needs its own USER before it.
    bool haveUser_ = false;
    FTPD_SESSION session_{};
    // The client's view of the current folder, without gRoot. It changes after a target has been
    // resolved and found to be a folder.
    std::string cwd_ = "/";
    // Host path taken by RNFR and waiting for RNTO; empty means no rename is pending.
    std::string renameFrom_;
    // Offset from REST, held until a RETR, STOR or APPE takes it and sets it back to 0.
    off_t rest_ = 0;
    // Listening socket of a pending PASV or EPSV, or -1. It and active_ are not set together,
    // since the commands that set either one call closePassive first.
    int passive_ = -1;
    sockaddr_in activeTo_{};
    bool active_ = false;
    sockaddr_in peer_{}, local_{};
};

// Makes a blocked recv or send fail with EAGAIN after the given seconds; readCommand relies on
// this to detect an idle client.
void setTimeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A path's text in a quoted reply: quotes doubled, control characters as "?".
std::string quoted(const std::string& path) {
    std::string out;
    for (char c : path) {
        // The cast keeps UTF-8 bytes, which are negative where char is signed, from being taken
        // for control characters.
        out += static_cast<unsigned char>(c) < 32 || c == 127 ? '?' : c;
        if (c == '"') out += '"';
    }
    return out;
}

// A client's text as a reply may echo it: control characters become "?".
std::string printable(const std::string& s) {
    // The cut to 200 bytes leaves room for the fixed text of the reply within kLineMax.
    std::string out = s.substr(0, 200);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return out;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Builds one line in the style of "ls -l". Owner and group are the session's uid and gid, not
// those of the file, and the link count is fixed at 1.
std::string listLine(const std::string& name, const struct stat& st, const FTPD_SESSION& s) {
    char mode[11] = "----------";
    if (S_ISDIR(st.st_mode)) mode[0] = 'd';
    const char* rwx = "rwxrwxrwx";
    // Walks the nine permission bits from owner read down to others execute: 0644 sets positions
    // 0, 1, 3 and 6, which gives "rw-r--r--".
    for (int i = 0; i < 9; ++i)
        if (st.st_mode & (0400 >> i)) mode[1 + i] = rwx[i];
    char when[16];
    time_t t = st.st_mtime;
    struct tm tm {};
    gmtime_r(&t, &tm);
    time_t now = time(nullptr);
    // As ls does, a file under 180 days old shows its time of day, while an older one, or one
    // dated in the future, shows its year. Both formats are 12 characters wide, so the columns
    // stay aligned.
    bool recent = t <= now && now - t < 180L * 24 * 3600;
    strftime(when, sizeof when, recent ? "%b %d %H:%M" : "%b %d  %Y", &tm);
    char line[512];
    std::snprintf(line, sizeof line, "%s 1 %u %u %12lld %s %s\r\n", mode, static_cast<unsigned>(s.uid),
                  static_cast<unsigned>(s.gid), static_cast<long long>(st.st_size), when, name.c_str());
    return line;
}

// Formats one reply and adds the CR LF itself, so callers leave it out. False means the formatting
// or the send failed.
bool Session::reply(const char* format, ...) {
    char buf[kLineMax];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf - 2, format, ap);
    va_end(ap);
    if (n < 0) return false;
    // vsnprintf returns the length it wanted, not what it wrote. With 1024 bytes the text is cut
    // at 1021, so the CR LF still fits and a long reply still ends as a proper line.
    if (n > static_cast<int>(sizeof buf) - 3) n = static_cast<int>(sizeof buf) - 3;
    buf[n++] = '\r';
    buf[n++] = '\n';
    return sendAll(fd_, buf, static_cast<size_t>(n));
}

// Repeats send until all bytes are out, since one call may accept just part of them. MSG_NOSIGNAL
// turns a connection closed by the peer into an error return instead of a SIGPIPE.
bool Session::sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// One command line without its CR LF; false when the connection ended, failed or idled
// out. An overlong line is answered and dropped.
bool Session::readCommand(std::string* line) {
    line->clear();
    bool tooLong = false;
    for (;;) {
        char c;
        // Reading a single byte per call leaves any following commands in the socket, so no buffer
        // has to be carried over to the next call.
        ssize_t got = recv(fd_, &c, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            reply("421 Timeout: closing control connection.");
            return false;
        }
        if (got <= 0) return false;
        if (c == '\n') {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            if (!tooLong) return true;
            reply("500 Command line too long.");
            line->clear();
            // The loop goes on to the next line after the 500 reply, so the caller never sees the
            // dropped command.
            tooLong = false;
            continue;
        }
        if (line->size() < kLineMax) *line += c;
        else tooLong = true;
    }
}

// Sends the refusal itself, as resolve() does, so callers just return on false. Chained as
// "!allowed(...) || !resolve(...)", a failing command gets one reply.
bool Session::allowed(uint32_t right) {
    if (session_.rights & right) return true;
    reply("550 Permission denied.");
    return false;
}

// Turns a client path into two forms: virt as the client sees it and host with gRoot in front.
// With a root of "/r" and the current folder "/a", the argument "b" gives "/a/b" and "/r/a/b". The
// target need not exist, so callers check that themselves.
bool Session::resolve(const std::string& arg, std::string* virt, std::string* host) {
    char out[1024];
    if (ftpdResolvePath(cwd_.c_str(), arg.c_str(), out, sizeof out) != 0) {
        reply("550 %s: No such file or directory.", printable(arg).c_str());
        return false;
    }
    *virt = out;
    *host = std::string(gRoot) + out;
    return true;
}

// Drops whichever kind of data connection is pending; calling it with nothing pending does no
// harm.
void Session::closePassive() {
    if (passive_ >= 0) close(passive_);
    passive_ = -1;
    active_ = false;
}

// The data connection of the pending transfer: its socket, or -1 (the listener and the
// address are used up either way).
int Session::openData() {
    int data = -1;
    if (passive_ >= 0) {
        struct pollfd p {passive_, POLLIN, 0};
        int deadline = FTPD_DATA_TIMEOUT * 1000;
        // Each pass takes a second off the budget, whether or not poll waited that long, so
        // connections from other hosts cannot keep the loop running beyond FTPD_DATA_TIMEOUT
        // passes.
        while (deadline > 0 && data < 0) {
            if (poll(&p, 1, 1000) > 0) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                int fd = accept(passive_, reinterpret_cast<sockaddr*>(&from), &len);
                // Only the client may take the data connection.
                if (fd >= 0 && from.sin_addr.s_addr == peer_.sin_addr.s_addr) data = fd;
                else if (fd >= 0) close(fd);
            }
            deadline -= 1000;
        }
    } else if (active_) {
        data = socket(AF_INET, SOCK_STREAM, 0);
        if (data >= 0) {
            // Set before connect because on Linux the send timeout also limits how long connect
            // may block.
            setTimeout(data, FTPD_DATA_TIMEOUT);
            if (connect(data, reinterpret_cast<sockaddr*>(&activeTo_), sizeof activeTo_) != 0) {
                close(data);
                data = -1;
            }
        }
    }
    closePassive();
    if (data >= 0) setTimeout(data, FTPD_DATA_TIMEOUT);
    return data;
}

// Builds the whole listing in memory before the 150 reply, so a missing or unreadable folder is
// answered with a plain 550 and the pending data connection is left untouched.
void Session::list(const std::string& argument, bool names) {
    if (!allowed(FTPD_RIGHT_LIST)) return;
    // "LIST -la folder": the options are ls's, and ignored.
    std::string arg = argument;
    // Removes leading words that start with "-": "-la folder" becomes "folder", and "-la" alone
    // becomes empty, which resolves to the current folder.
    while (!arg.empty() && arg[0] == '-') {
        size_t sp = arg.find(' ');
        arg = sp == std::string::npos ? "" : arg.substr(sp + 1);
    }
    std::string virt, host;
    if (!resolve(arg, &virt, &host)) return;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
        reply("550 %s: No such file or directory.", printable(arg).c_str());
        return;
    }
    std::string text;
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(host.c_str());
        if (!d) {
            reply("550 %s: Cannot read the folder.", printable(arg).c_str());
            return;
        }
        std::vector<std::string> entries;
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            entries.push_back(e->d_name);
        }
        closedir(d);
        for (const std::string& name : entries) {
            struct stat es;
            if (names) text += name + "\r\n";
            else if (stat((host + (host.back() == '/' ? "" : "/") + name).c_str(), &es) == 0) text += listLine(name, es, session_);
        }
    } else {
        std::string name = virt.substr(virt.rfind('/') + 1);
        text = names ? arg + "\r\n" : listLine(name, st, session_);
    }
    reply("150 Opening ASCII mode data connection for file list.");
    int data = openData();
    if (data < 0) {
        reply("425 Can't open data connection.");
        return;
    }
    bool ok = sendAll(data, text.data(), text.size());
    close(data);
    if (ok) reply("226 Transfer complete.");
    else reply("426 Connection closed; transfer aborted.");
}

void Session::retrieve(const std::string& arg) {
    if (!allowed(FTPD_RIGHT_READ)) return;
    std::string virt, host;
    off_t rest = rest_;
    // The offset is cleared before the path is checked, so a RETR that fails from here on does not
    // pass it to the next transfer.
    rest_ = 0;
    if (!resolve(arg, &virt, &host)) return;
    int fd = open(host.c_str(), O_RDONLY, 0);
    struct stat st;
    // Checks the file already opened rather than its name, so the type and size belong to the data
    // that will be read. Folders and devices are refused.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        reply("550 %s: No such file.", printable(arg).c_str());
        return;
    }
    if (rest > 0 && lseek(fd, rest, SEEK_SET) != rest) {
        close(fd);
        reply("554 Invalid REST offset.");
        return;
    }
    // The size announced is what remains to be sent: a 1000-byte file after REST 400 is reported
    // as 600 bytes.
    reply("150 Opening BINARY mode data connection for %s (%lld bytes).", printable(arg).c_str(),
          static_cast<long long>(st.st_size - rest));
    int data = openData();
    if (data < 0) {
        close(fd);
        reply("425 Can't open data connection.");
        return;
    }
    std::vector<char> buf(kBufferBytes);
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0 || !sendAll(data, buf.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(fd);
    close(data);
    if (ok) reply("226 Transfer complete.");
    else reply("426 Connection closed; transfer aborted.");
}

void Session::store(const std::string& arg, bool append) {
    if (!allowed(FTPD_RIGHT_WRITE)) return;
    std::string virt, host;
    off_t rest = rest_;
    rest_ = 0;
    if (!resolve(arg, &virt, &host)) return;
    struct stat st;
    // Remembered so that a failed data connection removes just a file that this command created.
    bool existed = stat(host.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) {
        reply("550 %s: Is a folder.", printable(arg).c_str());
        return;
    }
    // APPE writes at the end, a STOR after REST keeps the existing content and overwrites from the
    // offset, and a plain STOR empties the file first.
    int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : rest > 0 ? 0 : O_TRUNC);
    // The mask drops the execute bits from the mode that the login hook granted.
    int fd = open(host.c_str(), flags, static_cast<int>(session_.fileMode & 0666));
    if (fd < 0 || (rest > 0 && lseek(fd, rest, SEEK_SET) != rest)) {
        if (fd >= 0) close(fd);
        reply("550 %s: Cannot create the file.", printable(arg).c_str());
        return;
    }
    reply("150 Opening BINARY mode data connection for %s.", printable(arg).c_str());
    int data = openData();
    if (data < 0) {
        close(fd);
        if (!existed) remove(host.c_str());
        reply("425 Can't open data connection.");
        return;
    }
    std::vector<char> buf(kBufferBytes);
    int outcome = 0;   // 0 done, 1 the transfer broke, 2 the volume is full
    for (;;) {
        ssize_t n = recv(data, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // The client marks the end of the file by closing the data connection, so 0 is the normal
        // end; a timeout arrives as a negative result and counts as a broken transfer.
        if (n == 0) break;
        if (n < 0) {
            outcome = 1;
            break;
        }
        if (write(fd, buf.data(), static_cast<size_t>(n)) != n) {
            outcome = 2;
            break;
        }
    }
    close(data);
    // A write error may first show up when the file is closed, so a failing close turns a finished
    // upload into outcome 2.
    if (close(fd) != 0 && outcome == 0) outcome = 2;
    // A file that did not arrive whole is not left half-written on the card.
    if (outcome != 0 && !append && rest == 0) remove(host.c_str());
    if (outcome == 0) reply("226 Transfer complete.");
    else if (outcome == 2) reply("452 Insufficient storage space.");
    else reply("426 Connection closed; transfer aborted.");
}

// Runs one command; verb must already be upper case. The commands tested before the loggedIn()
// check are open to anyone, while those after it need a login, so where a new command is placed
// decides who may use it.
void Session::dispatch(const std::string& verb, const std::string& arg) {
    if (verb == "QUIT") {
        reply("221 Goodbye.");
        quit_ = true;
        return;
    }
    if (verb == "USER") {
        std::snprintf(session_.user, sizeof session_.user, "%s", arg.c_str());
        haveUser_ = true;
        // A new USER ends the current login at once, even if the PASS that follows is refused.
        loggedIn_ = false;
        session_.rights = 0;
        reply("331 Password required.");
        return;
    }
    if (verb == "PASS") {
        if (!haveUser_) {
            reply("503 Login with USER first.");
            return;
        }
        haveUser_ = false;
        // The hook fills a fresh record that replaces session_ when it returns 0, so a refused
        // login leaves no rights behind. Without a hook, every login is refused.
        FTPD_SESSION s{};
        std::memcpy(s.user, session_.user, sizeof s.user);
        if (gLoginHook && gLoginHook(&s, session_.user, arg.c_str()) == 0) {
            session_ = s;
            loggedIn_ = true;
            cwd_ = "/";
            reply("230 User logged in.");
        } else {
            reply("530 Login incorrect.");
        }
        return;
    }
    if (verb == "NOOP") {
        reply("200 NOOP ok.");
        return;
    }
    if (verb == "SYST") {
        reply("215 UNIX Type: L8");
        return;
    }
    if (verb == "FEAT") {
        // A multi-line reply: "211-" opens it, the inner lines start with a space, and "211 "
        // closes it. reply() adds the final CR LF.
        reply("211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n SIZE\r\n UTF8\r\n211 End");
        return;
    }
    if (verb == "OPTS") {
        if (upper(arg) == "UTF8 ON") reply("200 UTF8 mode on.");
        else reply("501 Option not understood.");
        return;
    }
    if (verb == "HELP") {
        reply("214 Commands: USER PASS QUIT NOOP SYST FEAT PWD CWD CDUP TYPE MODE STRU PASV EPSV PORT EPRT "
              "LIST NLST RETR STOR APPE REST DELE MKD RMD RNFR RNTO SIZE MDTM ABOR");
        return;
    }
    if (!loggedIn()) {
        reply("530 Please login with USER and PASS.");
        return;
    }
    std::string virt, host;
    struct stat st;
    if (verb == "PWD" || verb == "XPWD") {
        reply("257 \"%s\" is the current directory.", quoted(cwd_).c_str());
    } else if (verb == "CWD" || verb == "XCWD" || verb == "CDUP" || verb == "XCUP") {
        std::string to = (verb == "CDUP" || verb == "XCUP") ? ".." : arg;
        if (!resolve(to, &virt, &host)) return;
        if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            reply("550 %s: No such directory.", printable(to).c_str());
            return;
        }
        cwd_ = virt;
        reply("250 Directory changed to \"%s\".", quoted(cwd_).c_str());
    } else if (verb == "TYPE") {
        std::string t = upper(arg);
        // The type is acknowledged but not stored, since retrieve and store copy the bytes
        // unchanged for either one.
        if (t == "I" || t == "L 8" || t == "A" || t == "A N") reply("200 Type set to %c.", t[0] == 'A' ? 'A' : 'I');
        else reply("504 Type not supported.");
    } else if (verb == "MODE") {
        if (upper(arg) == "S") reply("200 Mode S.");
        else reply("504 Mode not supported.");
    } else if (verb == "STRU") {
        if (upper(arg) == "F") reply("200 Structure F.");
        else reply("504 Structure not supported.");
    } else if (verb == "PASV" || verb == "EPSV") {
        closePassive();
        if (verb == "EPSV" && !arg.empty() && upper(arg) != "ALL" && arg != "1") {
            reply("522 Network protocol not supported, use (1).");
            return;
        }
        int l = socket(AF_INET, SOCK_STREAM, 0);
        // Listens on the local address the client already reached, with port 0 so that the system
        // picks a free one; getsockname then reads the chosen port back.
        sockaddr_in here = local_;
        here.sin_port = 0;
        socklen_t len = sizeof here;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&here), &len) != 0) {
            if (l >= 0) close(l);
            reply("425 Can't open passive connection.");
            return;
        }
        passive_ = l;
        uint32_t a = ntohl(here.sin_addr.s_addr);
        unsigned p = ntohs(here.sin_port);
        if (verb == "PASV")
            reply("227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                  p >> 8, p & 255);
        else
            reply("229 Entering Extended Passive Mode (|||%u|).", p);
    } else if (verb == "PORT" || verb == "EPRT") {
        closePassive();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        bool ok = false;
        if (verb == "PORT") {
            unsigned v[6];
            char tail;
            // The extra %c catches trailing text: it would raise the count to 7, so exactly 6
            // means six numbers and nothing after them. The last two form the port, so 19,137
            // gives 19 * 256 + 137 = 5001.
            if (std::sscanf(arg.c_str(), "%u,%u,%u,%u,%u,%u%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) == 6) {
                ok = true;
                for (unsigned x : v) ok = ok && x <= 255;
                to.sin_addr.s_addr = htonl(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
                to.sin_port = htons(static_cast<uint16_t>(v[4] << 8 | v[5]));
            }
        } else if (arg.size() > 3) {
            // |1|address|port|
            char d = arg[0];
            std::vector<std::string> parts;
            size_t at = 1;
            for (size_t next; (next = arg.find(d, at)) != std::string::npos; at = next + 1)
                parts.push_back(arg.substr(at, next - at));
            if (parts.size() == 3 && parts[0] != "1") {
                reply("522 Network protocol not supported, use (1).");
                return;
            }
            if (parts.size() == 3 && inet_aton(parts[1].c_str(), &to.sin_addr)) {
                long port = std::strtol(parts[2].c_str(), nullptr, 10);
                ok = port > 0 && port <= 65535;
                to.sin_port = htons(static_cast<uint16_t>(port));
            }
        }
        // Data goes only to the client itself, never to a third host or a system port.
        if (!ok || to.sin_addr.s_addr != peer_.sin_addr.s_addr || ntohs(to.sin_port) < 1024) {
            reply("500 Illegal %s command.", verb.c_str());
            return;
        }
        activeTo_ = to;
        active_ = true;
        reply("200 %s command successful.", verb.c_str());
    } else if (verb == "LIST" || verb == "NLST") {
        list(arg, verb == "NLST");
    } else if (verb == "RETR") {
        retrieve(arg);
    } else if (verb == "STOR" || verb == "APPE") {
        store(arg, verb == "APPE");
    } else if (verb == "REST") {
        char* end = nullptr;
        long long v = std::strtoll(arg.c_str(), &end, 10);
        // *end is not zero when text follows the number, so "100x" is refused, as are an empty
        // argument and a negative offset.
        if (arg.empty() || *end || v < 0) {
            reply("501 Bad REST offset.");
            return;
        }
        rest_ = static_cast<off_t>(v);
        reply("350 Restarting at %lld.", v);
    } else if (verb == "DELE") {
        if (!allowed(FTPD_RIGHT_DELETE) || !resolve(arg, &virt, &host)) return;
        // Accepts regular files alone; remove() could otherwise delete an empty folder, which
        // needs the separate RMD right.
        if (stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && remove(host.c_str()) == 0) reply("250 File deleted.");
        else reply("550 %s: Cannot delete.", printable(arg).c_str());
    } else if (verb == "MKD" || verb == "XMKD") {
        if (!allowed(FTPD_RIGHT_MKDIR) || !resolve(arg, &virt, &host)) return;
        // virt is already normalized, so this one comparison catches every spelling of the root,
        // such as "/a/..".
        if (virt != "/" && mkdir(host.c_str(), static_cast<mode_t>(session_.fileMode & 0777)) == 0)
            reply("257 \"%s\" created.", quoted(virt).c_str());
        else reply("550 %s: Cannot create the folder.", printable(arg).c_str());
    } else if (verb == "RMD" || verb == "XRMD") {
        if (!allowed(FTPD_RIGHT_RMDIR) || !resolve(arg, &virt, &host)) return;
        if (virt != "/" && rmdir(host.c_str()) == 0) reply("250 Folder removed.");
        else reply("550 %s: Cannot remove the folder.", printable(arg).c_str());
    } else if (verb == "RNFR") {
        // Cleared first, so an RNFR that fails also cancels an earlier one.
        renameFrom_.clear();
        if (!allowed(FTPD_RIGHT_RENAME) || !resolve(arg, &virt, &host)) return;
        if (virt == "/" || stat(host.c_str(), &st) != 0) {
            reply("550 %s: No such file or directory.", printable(arg).c_str());
            return;
        }
        renameFrom_ = host;
        reply("350 Ready for destination name.");
    } else if (verb == "RNTO") {
        if (renameFrom_.empty()) {
            reply("503 Bad sequence of commands.");
            return;
        }
        std::string from = renameFrom_;
        // Used up before the checks, so after a failed RNTO the client must send RNFR again.
        renameFrom_.clear();
        if (!allowed(FTPD_RIGHT_RENAME) || !resolve(arg, &virt, &host)) return;
        if (virt != "/" && rename(from.c_str(), host.c_str()) == 0) reply("250 Rename successful.");
        else reply("550 Rename failed.");
    } else if (verb == "SIZE" || verb == "MDTM") {
        if (!allowed(FTPD_RIGHT_LIST) || !resolve(arg, &virt, &host)) return;
        if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            reply("550 %s: No such file.", printable(arg).c_str());
        } else if (verb == "SIZE") {
            reply("213 %lld", static_cast<long long>(st.st_size));
        } else {
            char when[32];
            time_t t = st.st_mtime;
            struct tm tm {};
            gmtime_r(&t, &tm);
            // The time is given in UTC in the form YYYYMMDDHHMMSS, as MDTM requires.
            strftime(when, sizeof when, "%Y%m%d%H%M%S", &tm);
            reply("213 %s", when);
        }
    } else if (verb == "ABOR") {
        // Transfers run to their end inside dispatch, so none is active when ABOR is read; what is
        // left to drop is a prepared data connection.
        closePassive();
        reply("226 ABOR command successful.");
    } else if (verb == "ALLO") {
        reply("202 No storage allocation necessary.");
    } else {
        reply("502 Command not implemented.");
    }
}

// Both addresses are fetched before the first command: peer_ decides who may take part in a data
// connection, and local_ is where PASV listens.
void Session::run() {
    socklen_t len = sizeof peer_;
    getpeername(fd_, reinterpret_cast<sockaddr*>(&peer_), &len);
    len = sizeof local_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
    setTimeout(fd_, FTPD_IDLE_TIMEOUT);
    if (!reply("220 FTP server ready.")) return;
    std::string line;
    while (!quit_ && readCommand(&line)) {
        // Splits at the first space only, so file names may contain spaces. Without a space,
        // substr(0, npos) takes the whole line as the verb.
        size_t sp = line.find(' ');
        std::string verb = upper(line.substr(0, sp));
        std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
        dispatch(verb, arg);
        // The password is not kept in memory longer than its check.
        if (verb == "PASS") std::fill(line.begin(), line.end(), '\0');
    }
    closePassive();
}

// Entry point of a session task, which owns the socket passed to it. The slot is given back last,
// after the Session is gone and the socket is closed.
int sessionTask(long fd) {
    {
        Session s(static_cast<int>(fd));
        s.run();
    }
    close(static_cast<int>(fd));
    taskLock();
    --gSessions;
    taskUnlock();
    return 0;
}

int listenTask(long fd) {
    for (;;) {
        int c = accept(static_cast<int>(fd), nullptr, nullptr);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // ftpdStop changes gListenFd before it shuts the socket down, so a failed accept can
            // be told apart from a passing error, which is retried after a delay.
            if (gListenFd != static_cast<int>(fd)) return 0;   // stopped
            taskDelay(100);
            continue;
        }
        taskLock();
        bool room = gSessions < FTPD_MAX_SESSIONS;
        // The slot is reserved here, not in the new task, so further connections cannot exceed the
        // limit before that task has run. A failed spawn gives it back below.
        if (room) ++gSessions;
        int seq = ++gSessionSeq;
        taskUnlock();
        if (!room) {
            static const char kBusy[] = "421 Too many connections, try later.\r\n";
            send(c, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
            close(c);
            continue;
        }
        char name[32];
        std::snprintf(name, sizeof name, "tFtpdServ%d", seq);
        if (taskSpawn(name, kTaskPriority, 0, kTaskStack, reinterpret_cast<FUNCPTR>(sessionTask), c, 0, 0, 0, 0, 0, 0,
                      0, 0, 0) == TASK_ID_ERROR) {
            close(c);
            taskLock();
            --gSessions;
            taskUnlock();
        }
    }
}

}  // namespace

void ftpdLoginHookSet(FTPD_LOGIN_HOOK hook) { gLoginHook = hook; }

// Starts the server, or returns -1 with errno set if it is already running, the root is null or
// has 64 or more characters, or the socket or task cannot be created. Port 0 lets the system
// choose, and ftpdPort then reports the actual port.
int ftpdStart(int port, const char* root) {
    if (gListenFd >= 0 || !root || std::strlen(root) >= sizeof gRoot) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // close() may change errno, so the cause of the failure is saved across it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    std::snprintf(gRoot, sizeof gRoot, "%s", root);
    size_t n = std::strlen(gRoot);
    if (n > 0 && gRoot[n - 1] == '/') gRoot[n - 1] = 0;
    // Must be set before the spawn, because listenTask compares it with its own descriptor to
    // decide whether it was stopped.
    gListenFd = fd;
    gPort = ntohs(a.sin_port);
    if (taskSpawn("tFtpdTask", kTaskPriority, 0, kTaskStack, reinterpret_cast<FUNCPTR>(listenTask), fd, 0, 0, 0, 0, 0,
                  0, 0, 0, 0) == TASK_ID_ERROR) {
        gListenFd = -1;
        gPort = 0;
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

// Stops accepting clients; sessions already running carry on until they end by themselves. Calling
// it while stopped does nothing and also returns 0.
int ftpdStop() {
    int fd = gListenFd;
    gListenFd = -1;
    gPort = 0;
    if (fd >= 0) {
        // On Linux this wakes a listenTask blocked in accept, which close alone would not reliably
        // do.
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    return 0;
}

int ftpdPort() { return gPort; }

// Joins a relative argument to cwd and normalizes the result as text, without touching the file
// system. From "/a/b", "../c" gives "/a/c", while "../../.." fails with -1 because it climbs above
// the root. It also returns -1 when out is null or too small, and out is then left unwritten.
int ftpdResolvePath(const char* cwd, const char* arg, char* out, std::size_t size) {
    std::string path = (arg && arg[0] == '/') ? std::string(arg) : std::string(cwd ? cwd : "/") + "/" + (arg ? arg : "");
    std::vector<std::string> parts;
    size_t at = 0;
    // The <= lets the last part be handled when no slash follows it; at then becomes size + 1 and
    // the loop ends.
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        std::string part = path.substr(at, next - at);
        at = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return -1;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string resolved;
    for (const std::string& p : parts) resolved += "/" + p;
    if (resolved.empty()) resolved = "/";
    // The size must also cover the terminating zero: "/a/c" needs 5 bytes.
    if (!out || resolved.size() + 1 > size) return -1;
    std::memcpy(out, resolved.c_str(), resolved.size() + 1);
    return 0;
}
