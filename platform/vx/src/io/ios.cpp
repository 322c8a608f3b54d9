// Device table, default path, descriptor table and the calls on descriptors.
#include "io_internal.h"
#include "host_termios.h"

#include <vx/io.h>
#include <vx/kernel.h>

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>

namespace vxio {
namespace {

// Routes each I/O call either to a driver's File or to the host. A path goes through resolve(),
// which picks a device by name prefix; ioOpen() has that device make a File, and fdInstall()
// enters it under a real host descriptor number. Reads, writes, seeks, fstat and ioctl first pass
// stdRedirect() and then fdGet(): a hit goes to the File's virtual method, a miss to the host's
// own call. One mutex guards devices, descriptors and the default path. It is not recursive, so a
// driver's open(), close() and removed(), and all printing, run with it released.
struct Table {
    std::mutex m;
    std::vector<std::shared_ptr<Device>> devs;   // in order of installation
    // Ordered by descriptor number, which is also the order fdAll() and iosFdShow() give.
    std::map<int, std::shared_ptr<File>> fds;
    // Empty means no default path: relative names that match no device then go to the host as they
    // are.
    std::string defPath;
};

// Never destroyed: wrapped calls keep coming from exit handlers and other threads.
Table& table() {
    static Table* t = new Table;
    return *t;
}

// Kept beside the map so that fdGet() and fdAny() can answer without the mutex while no file of
// ours is open.
std::atomic<int> gOpenFds{0};
std::atomic<int> gStd[3] = {-1, -1, -1};   // the global standard descriptors, -1: the host's
// The C library's stream that was in place before the redirection. Non-null means that stdin,
// stdout or stderr is now our stream.
FILE* gHostStream[3] = {nullptr, nullptr, nullptr};

} // namespace

void SelList::add(const SelWaiter& w) {
    std::lock_guard<std::mutex> l(m_);
    waiters_.push_back(w);
}

// Takes out one matching entry, so a waiter added twice must be removed twice. An unknown waiter
// is ignored.
void SelList::remove(const SelWaiter& w) {
    std::lock_guard<std::mutex> l(m_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
}

// Wakes every waiter but leaves the list as it is; each select takes its own entry out with
// remove().
void SelList::wake() {
    std::vector<SEM_ID> sems;
    {
        std::lock_guard<std::mutex> l(m_);
        for (const SelWaiter& w : waiters_) {
            if (w.sem) {
                sems.push_back(w.sem);
                continue;
            }
            // An eventfd adds the written value to its counter and becomes readable. Writing under
            // the lock means that once remove() has returned, no wake still writes to that
            // descriptor.
            uint64_t one = 1;
            ssize_t r = __real_write(w.efd, &one, sizeof one);
            (void)r;
        }
    }
    for (SEM_ID s : sems) semGive(s);   // outside the lock: it may switch tasks
}

// The base class refuses what a driver does not override: read and write with EBADF, seek with
// ESPIPE as for a pipe.
ssize_t File::read(void*, size_t) { errno = EBADF; return -1; }
ssize_t File::write(const void*, size_t) { errno = EBADF; return -1; }
off_t File::seek(off_t, int) { errno = ESPIPE; return -1; }
int File::ioctl(int, long) { errno = S_ioLib_UNKNOWN_REQUEST; return -1; }
// A file whose driver says nothing more shows up as a character device that all may read and
// write.
int File::fstat(struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0666;
    return 0;
}
bool File::nextEntry(std::string*, bool*) { errno = ENOTDIR; return false; }

// DEV_HDR wants a plain C string, so hdr.name points into nameBuf. That buffer must not be resized
// or replaced while the header is in use.
Device::Device(const std::string& n, short drvNum) : name(n), nameBuf(n.begin(), n.end()) {
    nameBuf.push_back('\0');
    hdr.drvNum = drvNum;
    hdr.name = nameBuf.data();
}
int Device::remove(const std::string&) { errno = ENOTSUP; return -1; }
int Device::rename(const std::string&, const std::string&) { errno = ENOTSUP; return -1; }
int Device::mkdir(const std::string&, mode_t) { errno = ENOTSUP; return -1; }
int Device::rmdir(const std::string&) { errno = ENOTSUP; return -1; }
// Works for a driver that can only open: it asks a read-only File and closes it again. The File
// never enters the descriptor table, so it must be closed directly and not through ioClose().
int Device::stat(const std::string& tail, struct stat* st) {
    std::shared_ptr<File> f = open(tail, O_RDONLY, 0);
    if (!f) return -1;
    int r = f->fstat(st);
    f->close();
    return r;
}
int Device::statfs(const std::string&, struct statfs*) { errno = ENOSYS; return -1; }
std::string Device::hostPath(const std::string&) { return {}; }

int devAdd(const std::shared_ptr<Device>& dev) {
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    // An empty name is a prefix of every path, so such a device would catch all names that no
    // other device matches.
    if (dev->name.empty()) { errno = EINVAL; return -1; }
    for (auto& d : t.devs)
        if (d->name == dev->name) { errno = EEXIST; return -1; }
    t.devs.push_back(dev);
    return 0;
}

std::shared_ptr<Device> devRemove(const std::string& name) {
    std::shared_ptr<Device> dev;
    {
        Table& t = table();
        std::lock_guard<std::mutex> l(t.m);
        auto it = std::find_if(t.devs.begin(), t.devs.end(),
                               [&](auto& d) { return d->name == name; });
        if (it == t.devs.end()) return nullptr;
        dev = *it;
        t.devs.erase(it);
    }
    // Runs after the lock is released, because a driver that calls staleFilesOf() or openCountOf()
    // from here takes the same mutex. Files still open keep the device object alive through their
    // dev pointer.
    dev->removed();
    return dev;
}

std::shared_ptr<Device> devByName(const std::string& name) {
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    for (auto& d : t.devs)
        if (d->name == name) return d;
    return nullptr;
}

std::vector<std::shared_ptr<Device>> devAll() {
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    return t.devs;
}

namespace {

// Longest device name that is a prefix of `full` (VxWorks matches plain prefixes).
std::shared_ptr<Device> longestMatch(const std::string& full, const Table& t) {
    // The caller holds the table's lock. With devices "/ram" and "/ram0", the path "/ram0/a"
    // matches both and the longer name wins, leaving the tail "/a". A prefix need not end at a
    // slash: "/ramdisk" matches "/ram" with the tail "disk".
    std::shared_ptr<Device> best;
    for (auto& d : t.devs)
        if (full.compare(0, d->name.size(), d->name) == 0 &&
            (!best || d->name.size() > best->name.size()))
            best = d;
    return best;
}

bool absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

} // namespace

Resolved resolve(const char* path) {
    Resolved r;
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    // A null path is taken as an empty one, which resolves to the default path itself.
    std::string p = path ? path : "";
    r.dev = longestMatch(p, t);
    // The name is tried as given first, so a device name such as "host:" works without a leading
    // slash. Only a relative name that matches no device gets the default path in front.
    if (!r.dev && !absolute(p) && !t.defPath.empty()) {
        std::string base = t.defPath;
        // A separator is added only where one is needed: "/ram0" and "a.txt" give "/ram0/a.txt",
        // while "host:" and "a.txt" give "host:a.txt". An empty name adds nothing.
        if (!p.empty() && base.back() != '/' && base.back() != ':') base += '/';
        p = base + p;
        r.dev = longestMatch(p, t);
    }
    r.full = p;
    if (r.dev) r.tail = p.substr(r.dev->name.size());
    return r;
}

int fdInstall(const std::shared_ptr<File>& file, int hostFd) {
    int fd = hostFd;
    // The placeholder occupies a number in the host's own descriptor space, so a later host open
    // or socket cannot return the same number while our file uses it.
    if (fd < 0) fd = __real_open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    t.fds[fd] = file;
    gOpenFds.fetch_add(1);
    return fd;
}

std::shared_ptr<File> fdGet(int fd) {
    // The quick way out for programs that use host descriptors alone: no lock is taken while the
    // table is empty.
    if (fd < 0 || gOpenFds.load(std::memory_order_relaxed) == 0) return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    auto it = t.fds.find(fd);
    return it == t.fds.end() ? nullptr : it->second;
}

// Returns a copy that holds references, so a caller may close files or call drivers while looping
// over it.
std::vector<std::pair<int, std::shared_ptr<File>>> fdAll() {
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    return {t.fds.begin(), t.fds.end()};
}

bool fdAny() { return gOpenFds.load(std::memory_order_relaxed) != 0; }

// The entries stay in the table and their owners must still close them; until then the read,
// write, seek, fstat and ioctl calls answer EBADF.
void staleFilesOf(const Device* dev) {
    for (auto& [fd, f] : fdAll())
        if (f->dev.get() == dev) f->stale = true;
}

int openCountOf(const Device* dev) {
    int n = 0;
    for (auto& [fd, f] : fdAll())
        if (f->dev.get() == dev) ++n;
    return n;
}

// Follows one step only, which is enough because ioGlobalStdSet() stores targets that are already
// resolved.
int stdRedirect(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int to = gStd[fd].load(std::memory_order_relaxed);
    return to < 0 ? fd : to;
}

void resetStd() {
    for (int i = 0; i < 3; ++i) ioGlobalStdSet(i, i);
}

bool hostMayBlock(int fd) {
    // Outside a task there is no scheduling to look after, so the plain host call is used. Regular
    // host files also count as not waiting.
    if (!vxIsTask()) return false;
    struct stat st;
    if (__real_fstat(fd, &st) != 0) return false;
    return S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode);
}

int ioOpen(const char* path, int flags, mode_t mode) {
    if (!path) { errno = EFAULT; return -1; }
    Resolved r = resolve(path);
    // No device means a host path. The descriptor then never enters the table, and later calls on
    // it fall through to the host.
    if (!r.dev) return __real_open(r.full.c_str(), flags, mode);
    // VxWorks makes a folder with open(name, O_CREAT, FSTAT_DIR).
    if ((flags & O_CREAT) && S_ISDIR(mode)) {
        if (r.dev->mkdir(r.tail, mode & 0777) != 0) return -1;
        // The folder exists now, so what remains is a plain read-only open. Clearing O_ACCMODE
        // leaves O_RDONLY: O_CREAT | O_RDWR becomes 0. Drivers that refuse to open a folder for
        // writing would otherwise fail right after mkdir.
        flags &= ~(O_CREAT | O_TRUNC | O_EXCL | O_ACCMODE);
    }
    std::shared_ptr<File> f = r.dev->open(r.tail, flags, mode);
    if (!f) return -1;
    // The driver only makes the File; these fields are set here before fdInstall() makes it
    // visible to other tasks.
    f->dev = r.dev;
    f->name = r.full;
    f->flags = flags;
    int fd = fdInstall(f, f->hostFd());
    if (fd < 0) {
        // The driver's close() may change errno, and the caller needs the reason why the install
        // failed.
        int e = errno;
        f->close();
        errno = e;
    }
    return fd;
}

int ioClose(int fd) {
    std::shared_ptr<File> f;
    {
        Table& t = table();
        std::lock_guard<std::mutex> l(t.m);
        auto it = t.fds.find(fd);
        if (it != t.fds.end()) {
            f = it->second;
            // The entry leaves the table before anything is closed. Once the host descriptor is
            // closed its number can be handed out again, and a late erase would remove the new
            // owner's entry.
            t.fds.erase(it);
            gOpenFds.fetch_sub(1);
        }
    }
    if (!f) return __real_close(fd);
    // A volume file's descriptor is its host file, which the driver closes.
    const bool placeholder = f->hostFd() != fd;
    // A call still running in another task holds its own reference, so the File object outlives
    // this close. The placeholder is closed after the driver is done, which keeps the number
    // reserved until then.
    int r = f->close();
    int e = errno;
    if (placeholder) __real_close(fd);
    errno = e;
    return r;
}

ssize_t ioRead(int fd, void* buf, size_t n) {
    // Redirection comes first, so a read on 0 reaches the current target whether that is ours or
    // the host's. ioClose() does not redirect: it acts on the very number it is given.
    fd = stdRedirect(fd);
    std::shared_ptr<File> f = fdGet(fd);
    if (!f) {
        if (hostMayBlock(fd)) {
            VxHostCall hc;
            return __real_read(fd, buf, n);
        }
        return __real_read(fd, buf, n);
    }
    if (f->stale) { errno = EBADF; return -1; }
    // The access mode is checked here for every driver, from the flags given at open, so a
    // driver's read() need not check it.
    if ((f->flags & O_ACCMODE) == O_WRONLY) { errno = EBADF; return -1; }
    return f->read(buf, n);
}

ssize_t ioWrite(int fd, const void* buf, size_t n) {
    fd = stdRedirect(fd);
    std::shared_ptr<File> f = fdGet(fd);
    if (!f) {
        if (hostMayBlock(fd)) {
            VxHostCall hc;
            return __real_write(fd, buf, n);
        }
        return __real_write(fd, buf, n);
    }
    if (f->stale) { errno = EBADF; return -1; }
    if ((f->flags & O_ACCMODE) == O_RDONLY) { errno = EBADF; return -1; }
    return f->write(buf, n);
}

off_t ioLseek(int fd, off_t off, int whence) {
    fd = stdRedirect(fd);
    std::shared_ptr<File> f = fdGet(fd);
    if (!f) return __real_lseek(fd, off, whence);
    if (f->stale) { errno = EBADF; return -1; }
    return f->seek(off, whence);
}

int ioFstat(int fd, struct stat* st) {
    fd = stdRedirect(fd);
    std::shared_ptr<File> f = fdGet(fd);
    if (!f) return __real_fstat(fd, st);
    if (f->stale) { errno = EBADF; return -1; }
    return f->fstat(st);
}

// Option words pass between callers and the host terminal helpers without translation, which holds
// only while both sets of bits agree.
static_assert(kOptEcho == OPT_ECHO && kOptLine == OPT_LINE);

int ioIoctl(int fd, unsigned long req, long arg) {
    fd = stdRedirect(fd);
    std::shared_ptr<File> f = fdGet(fd);
    if (!f) {
        // VxWorks codes that have a host meaning on a socket or host file.
        switch (req) {
        case FIONBIO: return __real_ioctl(fd, 0x5421 /* host FIONBIO */, arg);
        case FIONREAD: return __real_ioctl(fd, 0x541B /* host FIONREAD */, arg);
        // A host terminal (the console) knows line mode and echo; anything else that is
        // no tty has no options.
        case FIOISATTY: return isatty(fd) ? TRUE : FALSE;
        case FIOGETOPTIONS: return hostTtyOptions(fd);
        case FIOSETOPTIONS: return hostTtySetOptions(fd, static_cast<int>(arg));
        default: return __real_ioctl(fd, req, arg);
        }
    }
    if (f->stale) { errno = EBADF; return -1; }
    // Code that spells the host's numbers means the same requests.
    if (req == 0x541B) req = FIONREAD;
    else if (req == 0x5421) req = FIONBIO;
    switch (req) {
    case FIOGETNAME:
        if (!arg) { errno = EINVAL; return -1; }
        std::strcpy(reinterpret_cast<char*>(arg), f->name.c_str());
        return 0;
    case FIOGETFL:
        if (arg) *reinterpret_cast<int*>(arg) = f->flags;
        return 0;
    case FIOSEEK:
        // This request reports success as 0, whereas seek() returns the new position.
        return f->seek(static_cast<int>(arg), SEEK_SET) < 0 ? -1 : 0;
    case FIOWHERE:
        // Moving by 0 from the current position changes nothing and returns where the file stands.
        return static_cast<int>(f->seek(0, SEEK_CUR));
    case FIOFSTATGET:
        return f->fstat(reinterpret_cast<struct stat*>(arg));
    case FIOREADDIR: {
        auto* d = reinterpret_cast<VX_DIR*>(arg);
        if (!d) { errno = EINVAL; return -1; }
        std::string entry;
        bool isDir = false;
        if (!f->nextEntry(&entry, &isDir)) {
            // The end flag is set whenever no entry came back, so a reader's loop ends on an error
            // as well as at the end of the folder.
            d->dd_eof = 1;
            return -1;
        }
        std::memset(&d->dd_dirent, 0, sizeof d->dd_dirent);
        std::snprintf(d->dd_dirent.d_name, sizeof d->dd_dirent.d_name, "%s", entry.c_str());
        d->dd_dirent.d_type = isDir ? DT_DIR : DT_REG;
        // Counts the entries handed out so far.
        d->dd_cookie++;
        return 0;
    }
    default:
        return f->ioctl(static_cast<int>(req), arg);
    }
}

} // namespace vxio

using namespace vxio;

extern "C" STATUS ioDefPathSet(const char* name) {
    if (!name) { errno = EINVAL; return ERROR; }
    std::string p = name;
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    // A default path that names no device and is not a host path would make every
    // relative name unreachable: VxWorks refuses it too.
    if (!p.empty() && !longestMatch(p, t) && p[0] != '/') {
        errno = S_ioLib_NO_DEVICE_NAME_IN_PATH;
        return ERROR;
    }
    // Keeping the length below PATH_MAX means that ioDefPathGet(), which writes at most PATH_MAX
    // bytes with the terminator, never cuts the path.
    if (p.size() >= PATH_MAX) { errno = ENAMETOOLONG; return ERROR; }
    t.defPath = p;
    return OK;
}

extern "C" void ioDefPathGet(char* pathname) {
    if (!pathname) return;
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    std::snprintf(pathname, PATH_MAX, "%s", t.defPath.c_str());
}

// The C library's standard streams follow: while a standard descriptor is redirected,
// stdin/stdout/stderr are streams over it, so printf reaches the tty.
extern "C" STATUS ioGlobalStdSet(int stdFd, int newFd) {
    if (stdFd < 0 || stdFd > 2 || newFd < 0) { errno = EINVAL; return ERROR; }
    FILE** stream = stdFd == 0 ? &stdin : stdFd == 1 ? &stdout : &stderr;
    // Naming a descriptor as its own target gives it back to the host. Any other target is
    // resolved now, so no chains arise: with 1 on 5, setting 2 to 1 stores 5, and moving 1 later
    // leaves 2 on 5.
    int target = newFd == stdFd ? -1 : stdRedirect(newFd);
    // Guards against a loop: if 2 already goes to 1, setting 1 to 2 resolves to 1 itself, which
    // means the host's descriptor again.
    if (target == stdFd) target = -1;
    // Buffered output must leave before the target changes, or it would appear on the new one.
    if (*stream) std::fflush(*stream);
    gStd[stdFd] = target;
    // The stream is swapped on the first redirection only. A second one just changes gStd, and the
    // saved host stream is not overwritten by ours.
    if (target >= 0 && !gHostStream[stdFd]) {
        if (FILE* f = stdStreamOver(stdFd)) {
            gHostStream[stdFd] = *stream;
            *stream = f;
        }
    } else if (target < 0 && gHostStream[stdFd]) {
        *stream = gHostStream[stdFd];
        gHostStream[stdFd] = nullptr;
    }
    return OK;
}

extern "C" int ioGlobalStdGet(int stdFd) {
    if (stdFd < 0 || stdFd > 2) { errno = EINVAL; return ERROR; }
    return stdRedirect(stdFd);
}

extern "C" DEV_HDR* iosDevFind(const char* name, const char** pNameTail) {
    if (!name) return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    std::string n = name;
    std::shared_ptr<Device> d = longestMatch(n, t);
    if (d) {
        // The tail points into the caller's own string, so it is valid only as long as that
        // string.
        if (pNameTail) *pNameTail = name + d->name.size();
        return d->header();
    }
    // A name that matches no device belongs to the default path's device, and the whole name is
    // then its tail.
    d = longestMatch(t.defPath, t);
    if (pNameTail) *pNameTail = name;
    return d ? d->header() : nullptr;
}

extern "C" DEV_HDR* iosNextDevGet(DEV_HDR* pDev) {
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    if (!pDev) return t.devs.empty() ? nullptr : t.devs.front()->header();
    // Stops one short of the end, so the last device, like a header that is not in the table,
    // gives nullptr.
    for (size_t i = 0; i + 1 < t.devs.size(); ++i)
        if (t.devs[i]->header() == pDev) return t.devs[i + 1]->header();
    return nullptr;
}

extern "C" void iosDevShow(void) {
    std::printf("%3s %s\n", "drv", "name");
    // Prints from a copy: with stdout redirected, printf comes back through ioWrite() and fdGet(),
    // which take the table's lock.
    for (auto& d : devAll()) std::printf("%3d %s\n", d->hdr.drvNum, d->name.c_str());
}

extern "C" void iosFdShow(void) {
    std::printf("%3s %-20s %3s\n", "fd", "name", "drv");
    for (auto& [fd, f] : fdAll())
        std::printf("%3d %-20s %3d\n", fd, f->name.c_str(), f->dev ? f->dev->hdr.drvNum : 0);
}

std::string vxHostPath(const char* path) {
    if (!path) return {};
    Resolved r = resolve(path);
    if (!r.dev) return r.full;
    // An empty string means the device has no host path for the name, which is the base class's
    // answer.
    return r.dev->hostPath(r.tail);
}

void vxIoReset() {
    // Files are closed before the devices go, so that drivers finish their work, such as sending a
    // written remote file, while their device is still in the table.
    for (auto& [fd, f] : fdAll()) ioClose(fd);
    for (auto& d : devAll()) devRemove(d->name);
    resetStd();
    resetVolumes();
    // The lock is taken only for this last step, because ioClose() and devRemove() above lock the
    // table themselves.
    Table& t = table();
    std::lock_guard<std::mutex> l(t.m);
    t.defPath.clear();
}
