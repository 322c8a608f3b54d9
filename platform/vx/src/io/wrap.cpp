// The host's file calls as firmware code makes them (linked with --wrap, see io.wrap):
// firmware paths and descriptors go to the device table, the rest to the host.
#include "io_internal.h"

#include <vx/kernel.h>

#include <sys/statvfs.h>

#include <climits>
#include <cstring>
#include <set>

using namespace vxio;

namespace {

// A folder listing of a device, handed out as a DIR*.
struct DevDir {
    // Shares ownership of the open listing, so the File lives until closedir deletes this struct.
    std::shared_ptr<File> file;
    // readdir hands out a pointer to this field, so an entry holds only until the next readdir on
    // the same DIR*.
    struct dirent ent;
};

// The device listings now open. Membership in this set is what tells a DevDir from a host DIR*, as
// both reach readdir and closedir as the same pointer type.
struct Dirs {
    std::mutex m;
    std::set<DevDir*> open;
};
// Allocated on first use and never deleted, so code running during static destruction can still
// use it.
Dirs& dirs() {
    static Dirs* d = new Dirs;
    return *d;
}

// Returns null for a host DIR*. The cast pointer is only compared with the set's members and not
// dereferenced before a match, so a host DIR is never read as a DevDir.
DevDir* devDir(DIR* d) {
    Dirs& ds = dirs();
    std::lock_guard<std::mutex> l(ds.m);
    auto* dd = reinterpret_cast<DevDir*>(d);
    return ds.open.count(dd) ? dd : nullptr;
}

// A resolved path without a device goes to the host under its full name; otherwise the device gets
// the tail. The link flag matters only on the host: for a device, stat and lstat give the same
// answer.
int pathStat(const char* path, struct stat* st, bool link) {
    if (!path) { errno = EFAULT; return -1; }
    Resolved r = resolve(path);
    if (!r.dev) return link ? __real_lstat(r.full.c_str(), st) : __real_stat(r.full.c_str(), st);
    return r.dev->stat(r.tail, st);
}

int pathStatfs(const char* path, struct statfs* buf) {
    if (!path) { errno = EFAULT; return -1; }
    Resolved r = resolve(path);
    if (!r.dev) return __real_statfs(r.full.c_str(), buf);
    return r.dev->statfs(r.tail, buf);
}

// statfs counts blocks in units of f_bsize and statvfs in units of f_frsize, so both sizes get the
// same value: 1000 blocks of 4096 bytes stay 4,096,000 bytes. Fields not set here remain zero.
void toStatvfs(const struct statfs& s, struct statvfs* v) {
    std::memset(v, 0, sizeof *v);
    v->f_bsize = s.f_bsize;
    v->f_frsize = s.f_bsize;
    v->f_blocks = s.f_blocks;
    v->f_bfree = s.f_bfree;
    v->f_bavail = s.f_bavail;
    v->f_files = s.f_files;
    v->f_ffree = s.f_ffree;
    v->f_favail = s.f_ffree;
    v->f_namemax = s.f_namelen;
}

long ioctlArg(va_list ap) { return va_arg(ap, long); }

} // namespace

extern "C" {

int __real_creat(const char* path, mode_t mode);
int __real_statvfs(const char* path, struct statvfs* buf);
int __real_fstatvfs(int fd, struct statvfs* buf);
int __real_chdir(const char* path);
char* __real_getcwd(char* buf, size_t size);

int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    // The mode argument exists only when a file may be created. O_TMPFILE includes the O_DIRECTORY
    // bit, so the whole mask is compared; testing for any common bit would read a missing argument
    // on a plain O_DIRECTORY open.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return ioOpen(path, flags, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return ioOpen(path, flags | O_LARGEFILE, mode);
}

// VxWorks creat(name, flag) takes the open mode (O_RDWR ...), not permissions.
int __wrap_creat(const char* path, mode_t flag) {
    Resolved r = resolve(path);
    if (!r.dev) return __real_creat(r.full.c_str(), flag);
    // For a device only the access bits of flag count: O_RDWR becomes O_CREAT | O_TRUNC | O_RDWR,
    // and the permissions passed are a fixed 0666.
    return ioOpen(path, O_CREAT | O_TRUNC | (static_cast<int>(flag) & O_ACCMODE), 0666);
}
int __wrap_creat64(const char* path, mode_t flag) { return __wrap_creat(path, flag); }

int __wrap_close(int fd) { return ioClose(fd); }
ssize_t __wrap_read(int fd, void* buf, size_t n) { return ioRead(fd, buf, n); }
ssize_t __wrap_write(int fd, const void* buf, size_t n) { return ioWrite(fd, buf, n); }
off_t __wrap_lseek(int fd, off_t off, int whence) { return ioLseek(fd, off, whence); }
off_t __wrap_lseek64(int fd, off_t off, int whence) { return ioLseek(fd, off, whence); }

int __wrap_ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    long arg = ioctlArg(ap);
    va_end(ap);
    return ioIoctl(fd, req, arg);
}

int __wrap_fstat(int fd, struct stat* st) { return ioFstat(fd, st); }
int __wrap_fstat64(int fd, struct stat* st) { return ioFstat(fd, st); }
int __wrap_stat(const char* p, struct stat* st) { return pathStat(p, st, false); }
int __wrap_stat64(const char* p, struct stat* st) { return pathStat(p, st, false); }
int __wrap_lstat(const char* p, struct stat* st) { return pathStat(p, st, true); }
int __wrap_lstat64(const char* p, struct stat* st) { return pathStat(p, st, true); }

int __wrap_statfs(const char* p, struct statfs* b) { return pathStatfs(p, b); }
int __wrap_statfs64(const char* p, struct statfs* b) { return pathStatfs(p, b); }
int __wrap_fstatfs(int fd, struct statfs* b) {
    // A descriptor that is not in the device table gives null and belongs to the host.
    std::shared_ptr<File> f = fdGet(fd);
    if (!f) return __real_fstatfs(fd, b);
    // The figures describe a whole file system, so the device root is asked, whichever file is
    // open.
    return f->dev->statfs("/", b);
}
int __wrap_fstatfs64(int fd, struct statfs* b) { return __wrap_fstatfs(fd, b); }

int __wrap_statvfs(const char* p, struct statvfs* v) {
    Resolved r = resolve(p);
    if (!r.dev) return __real_statvfs(r.full.c_str(), v);
    // The device fills a local statfs first, so the caller's buffer is left alone if that fails.
    struct statfs s;
    if (r.dev->statfs(r.tail, &s) != 0) return -1;
    toStatvfs(s, v);
    return 0;
}
int __wrap_statvfs64(const char* p, struct statvfs* v) { return __wrap_statvfs(p, v); }
int __wrap_fstatvfs(int fd, struct statvfs* v) {
    std::shared_ptr<File> f = fdGet(fd);
    if (!f) return __real_fstatvfs(fd, v);
    struct statfs s;
    if (f->dev->statfs("/", &s) != 0) return -1;
    toStatvfs(s, v);
    return 0;
}
int __wrap_fstatvfs64(int fd, struct statvfs* v) { return __wrap_fstatvfs(fd, v); }

// On a device the answer is that of stat: existence decides and mode plays no part.
int __wrap_access(const char* p, int mode) {
    Resolved r = resolve(p);
    if (!r.dev) return __real_access(r.full.c_str(), mode);
    struct stat st;
    return r.dev->stat(r.tail, &st);
}

int __wrap_unlink(const char* p) {
    Resolved r = resolve(p);
    if (!r.dev) return __real_unlink(r.full.c_str());
    return r.dev->remove(r.tail);
}

int __wrap_remove(const char* p) {
    Resolved r = resolve(p);
    if (!r.dev) return __real_remove(r.full.c_str());
    struct stat st;
    // remove accepts files and folders, so the type picks the device call. If stat fails, the
    // device's remove supplies the result.
    if (r.dev->stat(r.tail, &st) == 0 && S_ISDIR(st.st_mode)) return r.dev->rmdir(r.tail);
    return r.dev->remove(r.tail);
}

int __wrap_rename(const char* from, const char* to) {
    Resolved a = resolve(from), b = resolve(to);
    if (!a.dev && !b.dev) return __real_rename(a.full.c_str(), b.full.c_str());
    // A host path has a null device, so this also refuses a move between host and device. Past
    // this line both names are on the same, non-null device.
    if (a.dev != b.dev) { errno = EXDEV; return -1; }
    return a.dev->rename(a.tail, b.tail);
}

int __wrap_mkdir(const char* p, mode_t mode) {
    Resolved r = resolve(p);
    if (!r.dev) return __real_mkdir(r.full.c_str(), mode);
    return r.dev->mkdir(r.tail, mode);
}

int __wrap_rmdir(const char* p) {
    Resolved r = resolve(p);
    if (!r.dev) return __real_rmdir(r.full.c_str());
    return r.dev->rmdir(r.tail);
}

DIR* __wrap_opendir(const char* p) {
    Resolved r = resolve(p);
    if (!r.dev) return __real_opendir(r.full.c_str());
    std::shared_ptr<File> f = r.dev->open(r.tail, O_RDONLY, 0);
    if (!f) return nullptr;
    struct stat st;
    // A device can open plain files too, so the type is checked after opening. errno is set after
    // close, which could otherwise overwrite it.
    if (f->fstat(&st) != 0 || !S_ISDIR(st.st_mode)) {
        f->close();
        errno = ENOTDIR;
        return nullptr;
    }
    f->dev = r.dev;
    f->name = r.full;
    auto* d = new DevDir{f, {}};
    Dirs& ds = dirs();
    // The listing must be in the set before the caller sees it, or readdir and closedir would pass
    // it to the host.
    std::lock_guard<std::mutex> l(ds.m);
    ds.open.insert(d);
    return reinterpret_cast<DIR*>(d);
}

struct dirent* __wrap_readdir(DIR* d) {
    DevDir* dd = devDir(d);
    if (!dd) return __real_readdir(d);
    std::string name;
    bool isDir = false;
    // A stale listing ends just like an exhausted one, with null.
    if (dd->file->stale || !dd->file->nextEntry(&name, &isDir)) return nullptr;
    // Clears what the previous entry left behind; the fields not filled below, such as d_ino, read
    // as zero.
    std::memset(&dd->ent, 0, sizeof dd->ent);
    std::snprintf(dd->ent.d_name, sizeof dd->ent.d_name, "%s", name.c_str());
    dd->ent.d_type = isDir ? DT_DIR : DT_REG;
    return &dd->ent;
}

// x86_64: struct dirent64 is laid out as struct dirent.
struct dirent* __wrap_readdir64(DIR* d) { return __wrap_readdir(d); }

int __wrap_closedir(DIR* d) {
    DevDir* dd = devDir(d);
    if (!dd) return __real_closedir(d);
    {
        // The entry leaves the set before the memory is freed, so a later host DIR at the same
        // address is not taken for a device listing. The inner scope drops the lock before the
        // device's close runs.
        Dirs& ds = dirs();
        std::lock_guard<std::mutex> l(ds.m);
        ds.open.erase(dd);
    }
    int r = dd->file->close();
    delete dd;
    return r;
}

// VxWorks keeps the current directory as the default path; the host's stays as it is.
int __wrap_chdir(const char* p) {
    if (!p) { errno = EFAULT; return -1; }
    Resolved r = resolve(p);
    struct stat st;
    // A host folder is only checked here as well; the process's own directory does not change.
    int rc = r.dev ? r.dev->stat(r.tail, &st) : __real_stat(r.full.c_str(), &st);
    if (rc != 0) return -1;
    if (!S_ISDIR(st.st_mode)) { errno = ENOTDIR; return -1; }
    return ioDefPathSet(r.full.c_str()) == OK ? 0 : -1;
}

char* __wrap_getcwd(char* buf, size_t size) {
    char path[PATH_MAX];
    ioDefPathGet(path);
    if (!path[0]) return __real_getcwd(buf, size);
    // Counts the terminator: "/a/b" needs 5 bytes, so a size of 5 fits and 4 gives ERANGE.
    size_t n = std::strlen(path) + 1;
    // With a null buffer the caller gets a heap copy to free; size 0 then means as large as
    // needed.
    if (!buf) {
        if (size && size < n) { errno = ERANGE; return nullptr; }
        return strdup(path);
    }
    if (size < n) { errno = ERANGE; return nullptr; }
    std::memcpy(buf, path, n);
    return buf;
}

} // extern "C"
