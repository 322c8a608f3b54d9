/*
 * Turns file calls on a remote path into whole-file FTP transfers around a copy in memory. netOpen
 * finds the host, logs in, fetches the file or starts it empty, and ends that session; reads,
 * writes and seeks then touch memory alone, and netClose logs in again when there is something to
 * store. Each fetched or new file carries its own server, user and password, so later changes to
 * the device or the identity do not reach it. gLock guards the driver number, the identity and the
 * device records, and is released before FTP traffic starts.
 */
#include "net/net_drv.h"

#include <arpa/inet.h>
#include <ioLib.h>
#include <iosLib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "ftp/ftplib.h"
#include "net/net.h"

namespace {

// The port and host are read again at each open. A record is free for reuse when inTable is false
// and hdr.name is null; netDevCreate tests both.
struct NetDev {
    DEV_HDR hdr;   // first: the I/O system hands it back to the routines
    char host[64];
    int port;
    bool inTable;
};

// Made by netOpen and freed by netClose or a failed open. pos may lie beyond the end of data after
// a seek; reads then give 0 and a write fills the gap.
struct NetFile {
    std::string remote;   // server path, relative to the login folder
    bool folder = false;
    bool writable = false;
    bool append = false;
    bool store = false;   // stored at close even when not written (made or truncated)
    bool dirty = false;
    std::vector<char> data;
    size_t pos = 0;
    time_t when = 0;
    // The session's place and identity, kept for the upload at close.
    std::string server;
    std::string user, password;

    ~NetFile() {
        // Overwrites the characters before the string gives its memory back; this runs on failed
        // opens as well as at close.
        std::fill(password.begin(), password.end(), '\0');
    }
};

std::mutex gLock;
int gDrvNum = ERROR;
char gUser[NET_DRV_MAX_ID + 1];
char gPassword[NET_DRV_MAX_ID + 1];
// Records live for the whole run: a device taken out of the table may still be in the
// middle of an open, and a later netDevCreate of the same name takes its record again.
std::vector<NetDev*>& records() {
    static auto* r = new std::vector<NetDev*>;
    return *r;
}

// 0 means there is no usable server reply, which callers turn into ECONNREFUSED. "550 No such
// file" gives 550.
int replyCode(ftplib& ftp) {
    const char* r = ftp.LastResponse();
    return r && r[0] >= '1' && r[0] <= '5' ? std::atoi(r) : 0;
}

// A session logged in for the file's place and identity; errno set when it failed.
bool login(ftplib& ftp, const NetFile& f) {
    if (!ftp.Connect(f.server.c_str())) {
        errno = ECONNREFUSED;
        return false;
    }
    if (!ftp.Login(f.user.c_str(), f.password.c_str())) {
        // Read before Quit, whose own exchange may replace the last response.
        int code = replyCode(ftp);
        ftp.Quit();
        // A 530 reply becomes EACCES; no reply, or a code below 400, becomes ECONNREFUSED.
        errno = code >= 400 ? EACCES : ECONNREFUSED;
        return false;
    }
    return true;
}

void quit(ftplib& ftp) {
    if (ftp.ControlSocket() >= 0) ftp.Quit();
}

// RETR into memory. 1 fetched, 0 not there (550), -1 failed (errno set).
int fetch(ftplib& ftp, NetFile* f) {
    ftphandle* h = ftp.RawOpen(f->remote.c_str(), ftplib::fileread, ftplib::image);
    if (!h) {
        int code = replyCode(ftp);
        // Not an error yet: netOpen goes on to try the path as a folder, or to make a new file.
        if (code == 550) return 0;
        errno = code ? EIO : ECONNREFUSED;
        return -1;
    }
    std::vector<char> buf(64 * 1024);
    int n;
    bool tooBig = false;
    while ((n = ftp.RawRead(buf.data(), static_cast<int>(buf.size()), h)) > 0) {
        // Checked before the insert, so the copy never grows past the limit; a file of exactly
        // NET_DRV_MAX_FILE bytes still passes.
        if (f->data.size() + static_cast<size_t>(n) > NET_DRV_MAX_FILE) {
            tooBig = true;
            break;
        }
        f->data.insert(f->data.end(), buf.data(), buf.data() + n);
    }
    // The handle is closed on the too-big path as well, before that result is reported.
    int closed = ftp.RawClose(h);
    if (tooBig) {
        errno = EFBIG;
        return -1;
    }
    // A broken read or a bad close both fail the open, so a partly received file is not passed off
    // as the whole one.
    if (n < 0 || closed != 1) {
        errno = replyCode(ftp) ? EIO : ECONNREFUSED;
        return -1;
    }
    return 1;
}

// STOR of the whole copy. OK, or ERROR with errno.
STATUS upload(NetFile* f) {
    // Uses a new session with the identity saved at open, since the one that fetched the file has
    // ended.
    ftplib ftp;
    if (!login(ftp, *f)) return ERROR;
    ftphandle* h = ftp.RawOpen(f->remote.c_str(), ftplib::filewrite, ftplib::image);
    bool ok = h != nullptr;
    // Sends pieces of at most 1 MiB: 2.5 MiB goes as 1, 1 and 0.5. An empty file skips the loop,
    // and opening and closing the transfer stores it.
    for (size_t at = 0; ok && at < f->data.size();) {
        int piece = static_cast<int>(std::min<size_t>(f->data.size() - at, 1u << 20));
        ok = ftp.RawWrite(f->data.data() + at, piece, h) == piece;
        at += static_cast<size_t>(piece);
    }
    // Closes even after a failed write, and its result counts: the upload is good only when the
    // close succeeds too.
    if (h && ftp.RawClose(h) != 1) ok = false;
    int code = replyCode(ftp);
    quit(ftp);
    if (ok) return OK;
    // For example 552 gives ENOSPC, 553 gives EACCES, 451 gives EIO, and no reply gives
    // ECONNREFUSED.
    errno = code == 452 || code == 552 ? ENOSPC : code == 550 || code == 553 || code == 532 ? EACCES
            : code ? EIO : ECONNREFUSED;
    return ERROR;
}

// Strips slashes at both ends and keeps the inner ones: "/SD/a/" becomes "SD/a", while "//" and
// null become "".
std::string trimSlashes(const char* name) {
    std::string s = name ? name : "";
    size_t a = s.find_first_not_of('/');
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of('/');
    return s.substr(a, b - a + 1);
}

// The open routine returns a descriptor pointer, so failure is ERROR cast to one.
void* const kError = reinterpret_cast<void*>(static_cast<intptr_t>(ERROR));

void* netOpen(DEV_HDR* hdr, const char* name, int flags, int) {
    NetDev* dev = reinterpret_cast<NetDev*>(hdr);
    auto* f = new NetFile;
    f->remote = trimSlashes(name);
    f->writable = (flags & O_ACCMODE) != O_RDONLY;
    f->append = (flags & O_APPEND) != 0;
    f->when = std::time(nullptr);
    // Taken from the raw name, because trimming has already removed the slash that marks a folder.
    const bool folderName = name && *name && name[std::strlen(name) - 1] == '/';
    // Sets errno after the delete, so that freeing the record cannot disturb it. Callers must not
    // touch f afterwards.
    auto fail = [&](int e) {
        delete f;
        errno = e;
        return kError;
    };
    // Decided without the server: the device root opens for reading even when the host cannot be
    // reached, and a folder name opened for writing is refused at once.
    if (f->remote.empty() || (folderName && f->writable)) {
        if (f->writable) return fail(EISDIR);
        f->folder = true;
        return f;
    }
    {
        // One lock spans the port, user and password, so an open cannot mix an old user with a new
        // password. The host table's own lock is taken inside this one; keep that order.
        std::lock_guard<std::mutex> l(gLock);
        std::string address = hostGetByName(dev->host);
        in_addr a;
        // The host table wins; the text counts as a dotted address only when the table has no
        // entry.
        if (address.empty() && inet_aton(dev->host, &a)) address = dev->host;
        if (address.empty()) return fail(EHOSTUNREACH);
        f->server = address + ":" + std::to_string(dev->port);
        f->user = gUser;
        f->password = gPassword;
    }
    ftplib ftp;
    if (!login(ftp, *f)) return fail(errno);
    // O_TRUNC makes the old content pointless to fetch. With O_EXCL the fetch still runs, as it is
    // what shows whether the file exists.
    const bool truncate = f->writable && (flags & O_TRUNC) && !(flags & O_EXCL);
    int got = 0;
    if (!truncate && !folderName) {
        got = fetch(ftp, f);
        if (got < 0) {
            int e = errno;
            quit(ftp);
            return fail(e);
        }
    }
    // RETR's 550 does not tell a folder from a missing file, so CWD decides. A name with a
    // trailing slash comes straight here, with got still 0.
    if (got == 0 && !truncate) {
        if (ftp.Chdir(f->remote.c_str())) {
            quit(ftp);
            if (f->writable) return fail(EISDIR);
            f->folder = true;
            return f;
        }
        // What gets past this test is a new file, opened for writing with O_CREAT; it starts
        // empty.
        if (folderName || !f->writable || !(flags & O_CREAT)) {
            quit(ftp);
            return fail(ENOENT);
        }
    }
    quit(ftp);
    if (got == 1 && (flags & O_CREAT) && (flags & O_EXCL)) return fail(EEXIST);
    // Makes close store a new or truncated file even if nothing is written, so it still appears on
    // the server.
    f->store = got == 0 || truncate;
    return f;
}

// The descriptor is freed even when the upload fails, so close cannot be tried again and the copy
// in memory is gone. errno is kept across the delete.
STATUS netClose(void* desc) {
    auto* f = static_cast<NetFile*>(desc);
    STATUS r = OK;
    if (f->writable && (f->dirty || f->store)) r = upload(f);
    int e = errno;
    delete f;
    errno = e;
    return r;
}

ssize_t netRead(void* desc, char* buf, size_t n) {
    auto* f = static_cast<NetFile*>(desc);
    if (f->folder) {
        errno = EISDIR;
        return ERROR;
    }
    if (f->pos >= f->data.size()) return 0;
    // With 1000 bytes held and pos at 900, a request for 200 returns 100; the next read returns 0.
    size_t k = std::min(n, f->data.size() - f->pos);
    std::memcpy(buf, f->data.data() + f->pos, k);
    f->pos += k;
    return static_cast<ssize_t>(k);
}

ssize_t netWrite(void* desc, const char* buf, size_t n) {
    auto* f = static_cast<NetFile*>(desc);
    if (f->folder || !f->writable) {
        errno = f->folder ? EISDIR : EBADF;
        return ERROR;
    }
    // Each append write goes to the current end, whatever an earlier seek set.
    if (f->append) f->pos = f->data.size();
    // Refuses the whole write rather than storing part of it; data and pos stay as they were.
    if (f->pos + n > NET_DRV_MAX_FILE) {
        errno = EFBIG;
        return ERROR;
    }
    // The resize zero-fills a gap: with 100 bytes held, a seek to 150 and a write of 10 give 160
    // bytes, 100 to 149 being zero.
    if (f->pos + n > f->data.size()) f->data.resize(f->pos + n);
    std::memcpy(f->data.data() + f->pos, buf, n);
    f->pos += n;
    f->dirty = true;
    return static_cast<ssize_t>(n);
}

STATUS netIoctl(void* desc, int function, long arg) {
    auto* f = static_cast<NetFile*>(desc);
    switch (function) {
    case FIONREAD:
        if (!arg) break;
        *reinterpret_cast<int*>(arg) = f->pos < f->data.size() ? static_cast<int>(f->data.size() - f->pos) : 0;
        return OK;
    case FIOSEEK:
        if (f->folder) {
            errno = EISDIR;
            return ERROR;
        }
        // Positions are absolute and may pass the end of data, up to the size limit. The copy does
        // not grow until a write.
        if (arg < 0 || static_cast<size_t>(arg) > NET_DRV_MAX_FILE) break;
        f->pos = static_cast<size_t>(arg);
        return OK;
    case FIOWHERE:
        return static_cast<int>(f->pos);
    case FIOFSTATGET: {
        if (!arg) break;
        auto* st = reinterpret_cast<struct stat*>(arg);
        std::memset(st, 0, sizeof *st);
        st->st_mode = f->folder ? (S_IFDIR | 0777) : (S_IFREG | 0666);
        // The size includes writes not yet uploaded, and the times are those of the open, not the
        // server's.
        st->st_size = static_cast<off_t>(f->data.size());
        st->st_nlink = 1;
        st->st_blksize = 512;
        // Rounds up: 1000 bytes count as 2 blocks.
        st->st_blocks = static_cast<blkcnt_t>((f->data.size() + 511) / 512);
        st->st_mtime = st->st_atime = st->st_ctime = f->when;
        return OK;
    }
    default:
        errno = S_ioLib_UNKNOWN_REQUEST;
        return ERROR;
    }
    // Cases that break out on a bad argument end here.
    errno = EINVAL;
    return ERROR;
}

NetDev* deviceNamed(const char* devName) {
    const char* tail = nullptr;
    DEV_HDR* h = devName ? iosDevFind(devName, &tail) : nullptr;
    std::lock_guard<std::mutex> l(gLock);
    // A non-empty tail means the name goes on past a device, as in "/ftpMount/a". The driver
    // number must match before the cast, because another driver's header is not the start of a
    // NetDev.
    if (!h || !tail || *tail || h->drvNum != gDrvNum || gDrvNum == ERROR) return nullptr;
    return reinterpret_cast<NetDev*>(h);
}

}  // namespace

STATUS netDrv() {
    std::lock_guard<std::mutex> l(gLock);
    // Installs once; later calls find the number set and return OK.
    if (gDrvNum == ERROR)
        gDrvNum = iosDrvInstall(nullptr, nullptr, netOpen, netClose, netRead, netWrite, netIoctl);
    return gDrvNum == ERROR ? ERROR : OK;
}

STATUS netDevCreate(const char* devName, const char* host, int protocol) {
    if (!devName || !*devName || !host || !*host) {
        errno = EINVAL;
        return ERROR;
    }
    if (protocol != NET_DRV_FTP) {
        errno = EPROTONOSUPPORT;
        return ERROR;
    }
    if (std::strlen(host) >= sizeof(NetDev::host)) {
        errno = ENAMETOOLONG;
        return ERROR;
    }
    // Must come before the lock below, since netDrv takes gLock itself.
    if (netDrv() != OK) return ERROR;
    NetDev* dev = nullptr;
    {
        std::lock_guard<std::mutex> l(gLock);
        // Any free record will do, whatever name it had before; with several free, the last one is
        // taken.
        for (NetDev* d : records())
            if (!d->inTable && d->hdr.name == nullptr) dev = d;
        if (!dev) {
            dev = new NetDev{};
            records().push_back(dev);
        }
        std::snprintf(dev->host, sizeof dev->host, "%s", host);
        dev->port = 21;
        // Claims the record before the lock is released, so a second netDevCreate cannot pick it
        // while iosDevAdd runs.
        dev->inTable = true;
        dev->hdr = DEV_HDR{};
    }
    if (iosDevAdd(&dev->hdr, devName, gDrvNum) != OK) {
        int e = errno;
        std::lock_guard<std::mutex> l(gLock);
        // Gives the record back: the flag is cleared and the blank header has a null name.
        dev->inTable = false;
        dev->hdr = DEV_HDR{};
        errno = e;
        return ERROR;
    }
    return OK;
}

STATUS netDevPortSet(const char* devName, int port) {
    NetDev* dev = deviceNamed(devName);
    if (!dev) {
        errno = ENODEV;
        return ERROR;
    }
    if (port < 1 || port > 65535) {
        errno = EINVAL;
        return ERROR;
    }
    std::lock_guard<std::mutex> l(gLock);
    dev->port = port;
    return OK;
}

STATUS netDevDelete(const char* devName) {
    NetDev* dev = deviceNamed(devName);
    if (!dev) {
        errno = ENODEV;
        return ERROR;
    }
    if (iosDevDelete(&dev->hdr) != OK) return ERROR;
    // Freed only after the I/O system has let go of the header. An open under way may still read
    // this record, which is why it is not deleted.
    std::lock_guard<std::mutex> l(gLock);
    dev->inTable = false;
    dev->hdr.name = nullptr;
    return OK;
}

STATUS remCurIdSet(const char* user, const char* passwd) {
    if (!user) user = "";
    if (!passwd) passwd = "";
    // Both lengths are checked before anything changes, so a refusal keeps the old pair.
    if (std::strlen(user) > NET_DRV_MAX_ID || std::strlen(passwd) > NET_DRV_MAX_ID) {
        errno = ENAMETOOLONG;
        return ERROR;
    }
    std::lock_guard<std::mutex> l(gLock);
    // Clears what a shorter password would leave behind: "ab" copied over "secret" would keep
    // "ret" after the NUL.
    std::memset(gPassword, 0, sizeof gPassword);
    std::snprintf(gUser, sizeof gUser, "%s", user);
    std::snprintf(gPassword, sizeof gPassword, "%s", passwd);
    return OK;
}

// Both texts are copied under one lock, so they belong to the same remCurIdSet call.
void remCurIdGet(char* user, char* passwd) {
    std::lock_guard<std::mutex> l(gLock);
    if (user) std::snprintf(user, NET_DRV_MAX_ID + 1, "%s", gUser);
    if (passwd) std::snprintf(passwd, NET_DRV_MAX_ID + 1, "%s", gPassword);
}
