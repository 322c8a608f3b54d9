// The I/O system's insides: devices, open files, the descriptor table and the host
// calls under the wrappers. Only files of this folder include it.
#pragma once

#include <ioLib.h>
#include <iosLib.h>
#include <semLib.h>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The host's own calls (the linker's names for the unwrapped functions).
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_close(int fd);
ssize_t __real_read(int fd, void* buf, size_t n);
ssize_t __real_write(int fd, const void* buf, size_t n);
off_t __real_lseek(int fd, off_t off, int whence);
int __real_ioctl(int fd, unsigned long req, ...);
int __real_fstat(int fd, struct stat* st);
int __real_stat(const char* path, struct stat* st);
int __real_lstat(const char* path, struct stat* st);
int __real_unlink(const char* path);
int __real_remove(const char* path);
int __real_rename(const char* from, const char* to);
int __real_mkdir(const char* path, mode_t mode);
int __real_rmdir(const char* path);
DIR* __real_opendir(const char* path);
struct dirent* __real_readdir(DIR* d);
int __real_closedir(DIR* d);
int __real_poll(struct pollfd* fds, nfds_t n, int timeout);
int __real_select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t);
int __real_statfs(const char* path, struct statfs* buf);
int __real_fstatfs(int fd, struct statfs* buf);
int __real_access(const char* path, int mode);
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fdopen(int fd, const char* mode);
int __real_fileno(FILE* fp);
}

namespace vxio {

// Selects waiting on a driver, woken when its state changes: each waiter is an
// eventfd of the selecting thread (when it also waits on host descriptors) or a
// kernel semaphore (when it waits on ours alone, so that it waits as a task does).
struct SelWaiter {
    int efd = -1;
    SEM_ID sem = nullptr;
    bool operator==(const SelWaiter&) const = default;
};

class SelList {
public:
    void add(const SelWaiter& w);
    void remove(const SelWaiter& w);
    void wake();

private:
    std::mutex m_;
    std::vector<SelWaiter> waiters_;
};

constexpr unsigned kReadable = 1, kWritable = 2;

class Device;

// One open file of a device. The descriptor table holds it; a call in progress holds
// its own reference, so a close from another task never frees it under the call.
class File {
public:
    virtual ~File() = default;
    virtual ssize_t read(void* buf, size_t n);
    virtual ssize_t write(const void* buf, size_t n);
    virtual off_t seek(off_t off, int whence);
    // Requests the driver knows; the common ones (FIOGETNAME, FIOGETFL, FIOSEEK,
    // FIOWHERE, FIOFSTATGET) are answered for every file before this is asked.
    virtual int ioctl(int req, long arg);
    virtual int fstat(struct stat* st);
    virtual int close() { return 0; }
    // Next entry of a folder (FIOREADDIR, readdir): false at the end.
    virtual bool nextEntry(std::string* name, bool* isDir);
    // Readiness for select: kReadable/kWritable bits of `interest` that hold now.
    virtual unsigned ready(unsigned interest) { return interest; }
    virtual SelList* selList() { return nullptr; }
    // A host descriptor whose readability may make this file readable (ttys).
    virtual int hostPollFd() { return -1; }
    // Takes in what the host side has (ttys), without blocking.
    virtual void pump() {}
    // The real descriptor under the file, when it is a host file (volumes).
    virtual int hostFd() const { return -1; }

    std::shared_ptr<Device> dev;
    std::string name;   // the full name it was opened by
    int flags = 0;
    bool stale = false; // its volume was unmounted or formatted
};

// A device of the table. The table and every open file hold it.
class Device : public std::enable_shared_from_this<Device> {
public:
    explicit Device(const std::string& name, short drvNum);
    virtual ~Device() = default;
    // Opens `tail` (the path after the device name). nullptr with errno on failure.
    virtual std::shared_ptr<File> open(const std::string& tail, int flags, mode_t mode) = 0;
    virtual int remove(const std::string& tail);
    virtual int rename(const std::string& from, const std::string& toTail);
    virtual int mkdir(const std::string& tail, mode_t mode);
    virtual int rmdir(const std::string& tail);
    virtual int stat(const std::string& tail, struct stat* st);
    virtual int statfs(const std::string& tail, struct statfs* buf);
    virtual std::string hostPath(const std::string& tail);
    // Called when the device leaves the table.
    virtual void removed() {}
    // The header iosDevFind and iosNextDevGet hand out (a driver's own for the devices
    // of installed drivers).
    virtual DEV_HDR* header() { return &hdr; }

    DEV_HDR hdr{};
    std::string name;
    std::vector<char> nameBuf;
};

// The device table. add: 0, or -1 with errno EEXIST. remove: the device or nullptr.
int devAdd(const std::shared_ptr<Device>& dev);
std::shared_ptr<Device> devRemove(const std::string& name);
std::shared_ptr<Device> devByName(const std::string& name);
std::vector<std::shared_ptr<Device>> devAll();

// Resolves a firmware path: the full name (default path applied), the device (nullptr
// for a host path) and the rest of the name.
struct Resolved {
    std::string full;
    std::shared_ptr<Device> dev;
    std::string tail;
};
Resolved resolve(const char* path);

// Descriptor table. install: the descriptor (hostFd, or a placeholder the table opens
// when hostFd is -1), or -1 with errno. get: nullptr for a descriptor that is not ours.
int fdInstall(const std::shared_ptr<File>& file, int hostFd = -1);
std::shared_ptr<File> fdGet(int fd);
std::vector<std::pair<int, std::shared_ptr<File>>> fdAll();
bool fdAny();

// The I/O calls on any descriptor or path; the wrappers and the stdio streams use them.
int ioOpen(const char* path, int flags, mode_t mode);
int ioClose(int fd);
ssize_t ioRead(int fd, void* buf, size_t n);
ssize_t ioWrite(int fd, const void* buf, size_t n);
off_t ioLseek(int fd, off_t off, int whence);
int ioIoctl(int fd, unsigned long req, long arg);
int ioFstat(int fd, struct stat* st);
int ioPoll(struct pollfd* fds, nfds_t n, int timeoutMs);

// Descriptors 0, 1 and 2 name the global standard descriptors (ioGlobalStdSet).
int stdRedirect(int fd);

// A stdio stream over the I/O system's descriptor fd (stdio.cpp).
FILE* streamOver(int fd, const char* mode);
// The stream of standard descriptor stdFd (0..2) while it is redirected: one per
// descriptor, made on first use and kept.
FILE* stdStreamOver(int stdFd);

// True for a host descriptor on which a read or write may wait (socket, tty, fifo).
bool hostMayBlock(int fd);

// Marks the open files of `dev` stale.
void staleFilesOf(const Device* dev);
int openCountOf(const Device* dev);

void resetVolumes();   // volume and RAM-disk state, for vxIoReset
void resetStd();       // standard descriptors back to the host's, for vxIoReset

} // namespace vxio
