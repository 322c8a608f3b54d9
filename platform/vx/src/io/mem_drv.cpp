// memDrv: byte blocks as files, and folders of them.
#include "io_internal.h"

#include <memDrv.h>
#include <vx/io.h>

#include <cstring>

namespace vxio {
namespace {

// Serves memory owned by the caller as files, without copying it. A device is either one block or
// a tree of MEM_DRV_DIRENTRY tables; MemDevice::open() walks the tree with find() and returns a
// MemFile over a block or over a folder's entry list. Each MemFile has its own position, but all
// opens of a block share its bytes, so a write shows at once in the others. There is no locking
// here, so tasks sharing a block must order their own accesses.
class MemFile : public File {
public:
    MemFile(char* base, size_t len) : base_(base), len_(len) {}
    MemFile(const MEM_DRV_DIRENTRY* dir, int count) : dir_(dir), count_(count) {}

    ssize_t read(void* buf, size_t n) override {
        if (dir_ || !base_) { errno = EISDIR; return -1; }
        // Reads stop at the block's end: with 100 bytes, position 90 and a request for 20, k is
        // 10. At or past the end k is 0, the usual end of file.
        size_t k = pos_ >= len_ ? 0 : std::min(n, len_ - pos_);
        std::memcpy(buf, base_ + pos_, k);
        pos_ += k;
        return static_cast<ssize_t>(k);
    }
    ssize_t write(const void* buf, size_t n) override {
        if (dir_ || !base_) { errno = EISDIR; return -1; }
        // A write that crosses the end is cut short and returns the smaller count; only one that
        // can store nothing fails.
        size_t k = pos_ >= len_ ? 0 : std::min(n, len_ - pos_);
        if (k == 0 && n > 0) { errno = ENOSPC; return -1; }   // the block never grows
        std::memcpy(base_ + pos_, buf, k);
        pos_ += k;
        return static_cast<ssize_t>(k);
    }
    off_t seek(off_t off, int whence) override {
        // An unknown whence gives -1 and so EINVAL. Seeking past the end is allowed: a read there
        // returns 0 and a write fails with ENOSPC.
        off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off_t>(pos_)
                   : whence == SEEK_END ? static_cast<off_t>(len_) : -1;
        if (base < 0 || base + off < 0) { errno = EINVAL; return -1; }
        pos_ = static_cast<size_t>(base + off);
        return static_cast<off_t>(pos_);
    }
    int ioctl(int req, long arg) override {
        if (req == FIONREAD) {
            if (arg) *reinterpret_cast<int*>(arg) = static_cast<int>(pos_ < len_ ? len_ - pos_ : 0);
            return 0;
        }
        errno = S_ioLib_UNKNOWN_REQUEST;
        return -1;
    }
    int fstat(struct stat* st) override {
        std::memset(st, 0, sizeof *st);
        st->st_mode = dir_ ? (S_IFDIR | 0555) : (S_IFREG | 0666);
        st->st_size = dir_ ? 0 : static_cast<off_t>(len_);
        st->st_nlink = 1;
        st->st_blksize = 512;
        return 0;
    }
    bool nextEntry(std::string* name, bool* isDir) override {
        if (!dir_) { errno = ENOTDIR; return false; }
        // Returns false without setting errno, so the plain end of the folder differs from the
        // ENOTDIR case.
        if (next_ >= count_) return false;
        const MEM_DRV_DIRENTRY& e = dir_[next_++];
        *name = e.name ? e.name : "";
        *isDir = e.pDir != nullptr;
        return true;
    }

private:
    char* base_ = nullptr;
    size_t len_ = 0;
    size_t pos_ = 0;
    const MEM_DRV_DIRENTRY* dir_ = nullptr;
    int count_ = 0, next_ = 0;
};

class MemDevice : public Device {
public:
    MemDevice(const std::string& name, char* base, int len)
        : Device(name, VX_DRV_MEM), base_(base), len_(len) {}
    MemDevice(const std::string& name, MEM_DRV_DIRENTRY* files, int n)
        : Device(name, VX_DRV_MEM), dir_(files), count_(n) {}

    std::shared_ptr<File> open(const std::string& tail, int flags, mode_t) override {
        // Nothing can be created here, so O_CREAT passes only for a name the tree already holds. A
        // device of one block has no tree and refuses the flag.
        if (flags & O_CREAT && !find(tail)) { errno = ENOTSUP; return nullptr; }
        if (!dir_) {
            if (!tail.empty() && tail != "/") { errno = ENOENT; return nullptr; }
            return std::make_shared<MemFile>(base_, static_cast<size_t>(len_));
        }
        const MEM_DRV_DIRENTRY* e = find(tail);
        if (!e) { errno = ENOENT; return nullptr; }
        // The root must be recognised by address before the entry's fields are used, since root_
        // itself is blank.
        if (e == &root_) return std::make_shared<MemFile>(dir_, count_);
        // For a folder entry, length is the number of entries in pDir; for a file it is the number
        // of bytes.
        if (e->pDir) return std::make_shared<MemFile>(e->pDir, e->length);
        return std::make_shared<MemFile>(e->base, static_cast<size_t>(std::max(0, e->length)));
    }

private:
    // The entry a path names inside the device's folder tree (&root_ for the top).
    const MEM_DRV_DIRENTRY* find(const std::string& tail) {
        if (!dir_) return nullptr;
        const MEM_DRV_DIRENTRY* list = dir_;
        int n = count_;
        const MEM_DRV_DIRENTRY* hit = &root_;
        size_t i = 0;
        // Takes one path part per round. For "/a/b" it finds "a" in the top list, moves to that
        // entry's pDir and length, then finds "b" there. Repeated and trailing slashes are
        // skipped, so "" and "/" both give the root.
        while (i < tail.size()) {
            while (i < tail.size() && tail[i] == '/') ++i;
            if (i >= tail.size()) break;
            size_t j = tail.find('/', i);
            std::string part = tail.substr(i, j == std::string::npos ? std::string::npos : j - i);
            i = j == std::string::npos ? tail.size() : j;
            // The previous part was a file, so nothing can lie below it.
            if (!list) return nullptr;
            hit = nullptr;
            // The search does not stop at a hit, so with duplicate names the last one wins.
            for (int k = 0; k < n; ++k)
                if (list[k].name && part == list[k].name) hit = &list[k];
            if (!hit) return nullptr;
            list = hit->pDir;
            n = hit->length;
        }
        return hit;
    }

    char* base_ = nullptr;
    int len_ = 0;
    MEM_DRV_DIRENTRY* dir_ = nullptr;
    int count_ = 0;
    // Only its address is used, as the mark for the top folder.
    MEM_DRV_DIRENTRY root_{};
};

} // namespace

} // namespace vxio

using namespace vxio;

// The driver is always there; the call stays for code written for the board.
extern "C" STATUS memDrv(void) { return OK; }

extern "C" STATUS memDevCreate(const char* name, char* base, int length) {
    // A null block or table is accepted only with a length of 0.
    if (!name || !*name || length < 0 || (!base && length > 0)) { errno = EINVAL; return ERROR; }
    // The device keeps the pointer, so the block must outlive both the device and any file still
    // open on it.
    return devAdd(std::make_shared<MemDevice>(name, base, length)) == 0 ? OK : ERROR;
}

extern "C" STATUS memDevCreateDir(const char* name, MEM_DRV_DIRENTRY* files, int numFiles) {
    if (!name || !*name || numFiles < 0 || (!files && numFiles > 0)) { errno = EINVAL; return ERROR; }
    return devAdd(std::make_shared<MemDevice>(name, files, numFiles)) == 0 ? OK : ERROR;
}

extern "C" STATUS memDevDelete(const char* name) {
    auto d = name ? devByName(name) : nullptr;
    // The driver number is checked so that this call cannot delete another driver's device.
    // devRemove() is tested too, because another task may have removed the device since the
    // lookup.
    if (!d || d->hdr.drvNum != VX_DRV_MEM || !devRemove(name)) {
        errno = S_iosLib_DEVICE_NOT_FOUND;
        return ERROR;
    }
    return OK;
}
