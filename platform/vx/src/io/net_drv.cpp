// netDrv over FTP: remote files fetched whole at open and sent whole at close, one FTP
// session per call (see <netDrv.h>), and remLib's identity.
#include "io_internal.h"

#include <netDrv.h>
#include <remLib.h>
#include <vx/io.h>
#include <vx/kernel.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vxio {
namespace {

// Turns file calls into short FTP conversations. NetDevice makes an FtpSession on the stack for
// each operation: open() logs in, the commands run, and the destructor says QUIT. An opened file
// becomes a NetFile that works on its copy alone and needs no connection until close(), which
// starts a new session if there is something to store. The login comes from the identity that
// remCurIdSet() keeps under gIdLock.
constexpr int kAnswerSeconds = 10;

// Guards the two strings below, which any task may change while another is logging in.
std::mutex gIdLock;
std::string gUser, gPassword;

// The host's address and port from a host-table name or dotted text ("a.b.c.d:port").
bool hostAddress(const std::string& host, sockaddr_in* out) {
    std::string text = host;
    // Only the part before the colon is tested as an address. Text that is no dotted address is
    // looked up in the host table, if there is one, and the result may carry a port of its own.
    if (inet_addr(text.substr(0, text.find(':')).c_str()) == INADDR_NONE && &vxHostTableLookup && vxHostTableLookup)
        text = vxHostTableLookup(host.c_str());
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    // FTP's standard control port, used when the text names none.
    out->sin_port = htons(21);
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        int port = std::atoi(text.c_str() + colon + 1);
        if (port <= 0 || port > 65535) return false;
        out->sin_port = htons(static_cast<uint16_t>(port));
        text.resize(colon);
    }
    return inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1;
}

// One FTP session on a control connection; every wait is bounded.
class FtpSession {
public:
    // Ends every session, including one whose login failed halfway, so the early returns in open()
    // need no clean-up.
    ~FtpSession() {
        if (ctrl_ >= 0) {
            command("QUIT");
            closeFd(ctrl_);
        }
    }

    bool open(const std::string& host) {
        sockaddr_in a;
        if (!hostAddress(host, &a)) { errno = EHOSTUNREACH; return false; }
        addr_ = a;
        ctrl_ = connectTo(a);
        if (ctrl_ < 0) return false;
        if (reply() != 220) return fail(ECONNREFUSED);
        std::string user, password;
        {
            std::lock_guard<std::mutex> l(gIdLock);
            user = gUser;
            password = gPassword;
        }
        int r = command("USER " + user);
        // 331 asks for a password. A host that needs none answers USER with 230 at once, and PASS
        // is skipped.
        if (r == 331) r = command("PASS " + password);
        if (r != 230) return fail(EACCES);
        // Binary type: in text type the host may convert line ends and so change the file's bytes
        // and size.
        return command("TYPE I") == 200 || fail(EIO);
    }

    // Whole file into `data`; false with errno ENOENT when the host has none.
    bool retrieve(const std::string& path, std::string* data) { return transfer("RETR " + path, data, nullptr); }
    bool store(const std::string& path, const std::string& data) { return transfer("STOR " + path, nullptr, &data); }
    bool list(const std::string& path, std::string* names) {
        return transfer(path.empty() ? "NLST" : "NLST " + path, names, nullptr);
    }
    bool isFolder(const std::string& path) {
        if (path.empty()) return true;
        // Whether a path is a folder is tested by changing into it. The current folder is noted
        // first, because later commands on this session use paths relative to it.
        if (command("PWD") != 257) return false;
        // From the reply 257 "/home/user" this keeps what lies between the first two quotes,
        // /home/user. Without quotes the result is empty and "/" is used for the way back.
        std::string here = last_.substr(last_.find('"') + 1);
        here.resize(here.find('"') == std::string::npos ? 0 : here.find('"'));
        // Any code from 200 to 299 counts as success, 250 for example.
        bool folder = command("CWD " + path) / 100 == 2;
        if (folder) command("CWD " + (here.empty() ? std::string("/") : here));
        return folder;
    }
    long long size(const std::string& path) {
        if (command("SIZE " + path) != 213) return -1;
        // Skips the code and the space: "213 1234" gives 1234.
        return std::atoll(last_.c_str() + 4);
    }
    bool simple(const std::string& line, int want) { return command(line) == want || fail(EIO); }
    bool rename(const std::string& from, const std::string& to) {
        // RNTO must directly follow an accepted RNFR. If either fails, the caller sees ENOENT.
        return (command("RNFR " + from) == 350 && command("RNTO " + to) == 250) || fail(ENOENT);
    }

private:
    static void closeFd(int fd) { __real_close(fd); }

    static int connectTo(const sockaddr_in& a) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        // Set before connect, because on Linux the send time-out limits connect as well.
        timeval t{kAnswerSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        int r;
        {
            VxHostCall call;
            r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        }
        if (r != 0) {
            // Closing may change errno, so the connect error is saved around it.
            int e = errno;
            closeFd(fd);
            errno = e;
            return -1;
        }
        return fd;
    }

    bool fail(int e) {
        errno = e;
        return false;
    }

    bool sendAll(int fd, const char* p, size_t n) {
        while (n > 0) {
            ssize_t k;
            {
                VxHostCall call;
                // MSG_NOSIGNAL turns a connection closed by the host into an error return; without
                // it SIGPIPE would by default end the process.
                k = ::send(fd, p, n, MSG_NOSIGNAL);
            }
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            // send may take only part of the data, so the loop goes on with the rest.
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    // One byte of the control connection; false at its end or after the time-out.
    bool getc(char* c) {
        // The buffer is used up, so more is fetched. Bytes left over from one reply stay here for
        // the next.
        if (at_ == end_) {
            ssize_t k;
            do {
                VxHostCall call;
                k = ::recv(ctrl_, buf_, sizeof buf_, 0);
            } while (k < 0 && errno == EINTR);
            if (k <= 0) return false;
            at_ = 0;
            end_ = static_cast<size_t>(k);
        }
        *c = buf_[at_++];
        return true;
    }

    // The code of the next reply (multi-line replies read to their last line); its
    // text in last_. 0 when the host said nothing in time.
    int reply() {
        std::string line;
        for (;;) {
            line.clear();
            char c;
            while (getc(&c) && c != '\n') line += c;
            if (line.empty()) return 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A reply ends at a line with a digit first and a space in fourth place. "220-Welcome"
            // is skipped and "220 Ready" ends the loop, so only that last line reaches last_.
            if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[3] == ' ') break;
            if (line.size() == 3) break;
        }
        last_ = line;
        return std::atoi(line.c_str());
    }

    int command(const std::string& line) {
        std::string text = line + "\r\n";
        // 0 stands for no connection, a failed send or no answer. It equals no FTP code, so
        // callers comparing with the code they want treat it as failure.
        if (ctrl_ < 0 || !sendAll(ctrl_, text.data(), text.size())) return 0;
        return reply();
    }

    // A passive data connection for `line`; received bytes go to `in`, `out` is sent.
    bool transfer(const std::string& line, std::string* in, const std::string* out) {
        if (command("PASV") != 227) return fail(EIO);
        size_t open = last_.find('(');
        unsigned h[4], p[2];
        if (open == std::string::npos ||
            std::sscanf(last_.c_str() + open + 1, "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6)
            return fail(EIO);
        // The data connection goes to the control connection's address; only the port is taken
        // from the reply.
        sockaddr_in d = addr_;
        // The port comes as two bytes, high one first: 19,137 gives 19 * 256 + 137 = 5001.
        d.sin_port = htons(static_cast<uint16_t>(p[0] << 8 | p[1]));
        // In passive mode the host listens, so the connection is made before the command that uses
        // it.
        int data = connectTo(d);
        if (data < 0) return fail(EIO);
        int r = command(line);
        // 150 and 125 both announce that the transfer starts. Any other code means no data will
        // come.
        if (r != 150 && r != 125) {
            closeFd(data);
            return fail(r == 550 ? ENOENT : EIO);
        }
        bool ok = true;
        if (out) {
            ok = sendAll(data, out->data(), out->size());
        } else {
            char chunk[16384];
            for (;;) {
                ssize_t k;
                {
                    VxHostCall call;
                    k = ::recv(data, chunk, sizeof chunk, 0);
                }
                if (k < 0 && errno == EINTR) continue;
                // A negative count is a broken or timed-out connection; 0 is the normal end of the
                // data.
                if (k < 0) ok = false;
                if (k <= 0) break;
                in->append(chunk, static_cast<size_t>(k));
            }
        }
        // Must come before reply(): when storing, closing the connection is what tells the host
        // that the file is complete, and it confirms with 226 only then.
        closeFd(data);
        // The reply is read even if the data failed, so that it is not mistaken for the answer to
        // the next command.
        return (reply() == 226 && ok) || fail(EIO);
    }

    int ctrl_ = -1;
    sockaddr_in addr_{};
    char buf_[512];
    size_t at_ = 0, end_ = 0;
    // Overwritten by each reply, so a caller must take what it needs before sending another
    // command.
    std::string last_;
};

// Strips the leading slashes, so "/sub/a.txt" becomes "sub/a.txt", taken from the login folder.
// The device name alone gives an empty path, meaning that folder itself.
std::string remotePath(const std::string& tail) {
    size_t i = 0;
    while (i < tail.size() && tail[i] == '/') ++i;
    return tail.substr(i);
}

class NetDevice;

// A remote file as a copy in memory; a written one goes back at close.
class NetFile : public File {
public:
    NetFile(std::string host, std::string path, std::string data, bool writing, bool folder)
        : host_(std::move(host)), path_(std::move(path)), data_(std::move(data)), writing_(writing),
          folder_(folder) {
        if (folder_) {
            // For a folder, data_ holds the host's name list. "pub/a.txt\r\npub/b.txt" gives a.txt
            // and b.txt: the carriage return and any leading folders are cut off, and a last line
            // without a newline still counts.
            for (size_t at = 0; at < data_.size();) {
                size_t nl = data_.find('\n', at);
                std::string n = data_.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
                if (!n.empty() && n.back() == '\r') n.pop_back();
                size_t slash = n.rfind('/');
                if (slash != std::string::npos) n = n.substr(slash + 1);
                if (!n.empty() && n != "." && n != "..") names_.push_back(n);
                if (nl == std::string::npos) break;
                at = nl + 1;
            }
        }
    }
    ssize_t read(void* buf, size_t n) override {
        if (folder_) { errno = EISDIR; return -1; }
        size_t k = pos_ >= data_.size() ? 0 : std::min(n, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return static_cast<ssize_t>(k);
    }
    ssize_t write(const void* buf, size_t n) override {
        if (!writing_) { errno = EBADF; return -1; }
        // Writing past the end grows the copy, and resize() fills any gap left by a seek with
        // zeros.
        if (pos_ + n > data_.size()) data_.resize(pos_ + n);
        std::memcpy(data_.data() + pos_, buf, n);
        pos_ += n;
        dirty_ = true;
        return static_cast<ssize_t>(n);
    }
    off_t seek(off_t off, int whence) override {
        off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off_t>(pos_)
                   : whence == SEEK_END ? static_cast<off_t>(data_.size()) : -1;
        if (base < 0 || base + off < 0) { errno = EINVAL; return -1; }
        pos_ = static_cast<size_t>(base + off);
        return static_cast<off_t>(pos_);
    }
    int ioctl(int req, long arg) override {
        if (req == FIONREAD) {
            if (arg) *reinterpret_cast<int*>(arg) = static_cast<int>(pos_ < data_.size() ? data_.size() - pos_ : 0);
            return 0;
        }
        errno = S_ioLib_UNKNOWN_REQUEST;
        return -1;
    }
    int fstat(struct stat* st) override {
        std::memset(st, 0, sizeof *st);
        st->st_mode = folder_ ? (S_IFDIR | 0777) : (S_IFREG | 0666);
        st->st_size = folder_ ? 0 : static_cast<off_t>(data_.size());
        st->st_nlink = 1;
        st->st_blksize = 512;
        return 0;
    }
    bool nextEntry(std::string* name, bool* isDir) override {
        if (!folder_) { errno = ENOTDIR; return false; }
        if (next_ >= names_.size()) return false;
        *name = names_[next_++];
        *isDir = false;
        return true;
    }
    // A written file goes to the host now; -1 (EIO) when the host did not take it.
    int close() override {
        if (!writing_ || closed_) return 0;
        // Set before sending, so a second close never stores the file again, even if the first
        // attempt failed.
        closed_ = true;
        // A file opened for writing but left unchanged is not sent back, unless it is new and must
        // still appear on the host as an empty file.
        if (!dirty_ && !created_) return 0;
        FtpSession s;
        return s.open(host_) && s.store(path_, data_) ? 0 : -1;
    }
    // Set by NetDevice::open() after construction.
    bool created_ = false;

private:
    std::string host_, path_, data_;
    bool writing_, folder_;
    bool dirty_ = false, closed_ = false;
    size_t pos_ = 0;
    std::vector<std::string> names_;
    size_t next_ = 0;
};

class NetDevice : public Device {
public:
    NetDevice(const std::string& name, std::string host) : Device(name, VX_DRV_NET), host_(std::move(host)) {}

    std::shared_ptr<File> open(const std::string& tail, int flags, mode_t) override {
        std::string path = remotePath(tail);
        FtpSession s;
        if (!s.open(host_)) return nullptr;
        bool writing = (flags & O_ACCMODE) != O_RDONLY;
        std::string data;
        if (s.isFolder(path)) {
            if (writing) { errno = EISDIR; return nullptr; }
            if (!s.list(path, &data) && errno != ENOENT) return nullptr;   // an empty folder may answer 550
            return std::make_shared<NetFile>(host_, path, data, false, true);
        }
        // With O_TRUNC the old content is not wanted, so the download is skipped.
        bool fresh = (flags & O_TRUNC) || !s.retrieve(path, &data);
        if (fresh) {
            if (!(flags & O_CREAT) && !(flags & O_TRUNC)) { errno = ENOENT; return nullptr; }
            data.clear();
        }
        auto f = std::make_shared<NetFile>(host_, path, data, writing, false);
        // Opening with O_WRONLY | O_CREAT | O_TRUNC and closing without a write therefore still
        // stores an empty file.
        f->created_ = writing && fresh;
        return f;
    }
    int remove(const std::string& tail) override {
        FtpSession s;
        return s.open(host_) && s.simple("DELE " + remotePath(tail), 250) ? 0 : -1;
    }
    int rename(const std::string& from, const std::string& toTail) override {
        FtpSession s;
        return s.open(host_) && s.rename(remotePath(from), remotePath(toTail)) ? 0 : -1;
    }
    int mkdir(const std::string& tail, mode_t) override {
        FtpSession s;
        return s.open(host_) && s.simple("MKD " + remotePath(tail), 257) ? 0 : -1;
    }
    int rmdir(const std::string& tail) override {
        FtpSession s;
        return s.open(host_) && s.simple("RMD " + remotePath(tail), 250) ? 0 : -1;
    }
    // Replaces the base class's version, which would open the file and so download it whole just
    // to learn its size.
    int stat(const std::string& tail, struct stat* st) override {
        std::string path = remotePath(tail);
        FtpSession s;
        if (!s.open(host_)) return -1;
        std::memset(st, 0, sizeof *st);
        st->st_nlink = 1;
        st->st_blksize = 512;
        if (s.isFolder(path)) {
            st->st_mode = S_IFDIR | 0777;
            return 0;
        }
        long long n = s.size(path);
        if (n < 0) { errno = ENOENT; return -1; }
        st->st_mode = S_IFREG | 0666;
        st->st_size = static_cast<off_t>(n);
        return 0;
    }

private:
    std::string host_;
};

}  // namespace
}  // namespace vxio

using namespace vxio;

extern "C" STATUS netDrv(void) { return OK; }

extern "C" STATUS netDevCreate(const char* devName, const char* host, int protocol) {
    if (!devName || !*devName || !host || !*host || protocol != PROTO_FTP) {
        errno = EINVAL;
        return ERROR;
    }
    // No contact with the host is made here. Its name is resolved and the login tried at each
    // operation, so a wrong host shows up only then.
    return devAdd(std::make_shared<NetDevice>(devName, host)) == 0 ? OK : ERROR;
}

extern "C" STATUS remCurIdSet(const char* newUser, const char* newPasswd) {
    std::lock_guard<std::mutex> l(gIdLock);
    // 63 characters and the terminator fill exactly the 64 bytes that remCurIdGet() writes at
    // most. A null argument clears that part of the identity.
    gUser = std::string(newUser ? newUser : "").substr(0, 63);
    gPassword = std::string(newPasswd ? newPasswd : "").substr(0, 63);
    return OK;
}

extern "C" void remCurIdGet(char* user, char* passwd) {
    std::lock_guard<std::mutex> l(gIdLock);
    // Either pointer may be null when the caller wants just one of the two; a buffer that is given
    // needs room for 64 bytes.
    if (user) std::snprintf(user, 64, "%s", gUser.c_str());
    if (passwd) std::snprintf(passwd, 64, "%s", gPassword.c_str());
}
