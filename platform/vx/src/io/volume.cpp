// dosFs volumes over host directories, and the XBD RAM disks they may sit on.
//
// A volume's capacity is that of the card or disk: its clusters are counted as a FAT
// volume of that size lays them out (reserved sectors, two FATs, the root folder), a
// file takes whole clusters, a folder one. The count is kept as files change and taken
// again from the host directory at mount and at every free-space query, so that files
// put there from outside are seen.
#include "io_internal.h"

#include <dosFsLib.h>
#include <xbdRamDisk.h>
#include <vx/io.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <strings.h>

namespace fs = std::filesystem;

namespace vxio {
namespace {

constexpr unsigned kSector = 512;

// Cluster layout worked out from a size in bytes. nClust counts data clusters only, after the file
// system's own sectors are taken off.
struct Geometry {
    unsigned secPerClust = 1;
    int fatType = 0;
    unsigned long long nClust = 0;
};

// Lays out a volume of `bytes` bytes. Example with opt 0 and 1 GiB: 2097152 sectors, FAT32, 8
// sectors per cluster, estimate 262146 entries, 2049 sectors per FAT, overhead 32 + 2 * 2049 =
// 4130, so nClust is (2097152 - 4130) / 8 = 261627.
Geometry geometryFor(unsigned long long bytes, int opt) {
    const unsigned long long sectors = bytes / kSector;
    Geometry g;
    // An explicit option wins over the size, and FAT32 wins when several are set. With none, the
    // size decides: below 16 MiB FAT12, below 512 MiB FAT16, from there on FAT32.
    if (opt & DOS_OPT_FAT32) g.fatType = 32;
    else if (opt & DOS_OPT_FAT16) g.fatType = 16;
    else if (opt & DOS_OPT_FAT12) g.fatType = 12;
    else g.fatType = bytes < (16ull << 20) ? 12 : bytes < (512ull << 20) ? 16 : 32;
    const unsigned long long limit = g.fatType == 12 ? 4084 : g.fatType == 16 ? 65524 : 0x0FFFFFF4;
    // FAT12 and FAT16 start at one sector per cluster, and the loop below doubles that until the
    // count fits the type's limit. At 64 MiB as FAT16, 131072 and then 65536 clusters exceed
    // 65524, so it stops at 4 sectors with 32768. It gives up at 128 sectors even if the count is
    // still too high.
    unsigned spc = g.fatType == 32 ? (bytes <= (8ull << 30) ? 8 : bytes <= (16ull << 30) ? 16 : 32) : 1;
    while (sectors / spc > limit && spc < 128) spc *= 2;
    g.secPerClust = spc;
    const unsigned reserved = g.fatType == 32 ? 32 : 1;
    const unsigned rootSectors = g.fatType == 32 ? 0 : 32;   // 512 entries of 32 bytes
    // The FAT has to be sized before the cluster count is known, so this takes the whole disk as
    // data and adds the two entries a FAT keeps for itself. The result is slightly too large
    // rather than too small.
    const unsigned long long estimate = sectors / spc + 2;
    // A FAT12 entry is a byte and a half, rounded up here for an odd count; the others take 2 or 4
    // bytes.
    const unsigned long long fatBytes = g.fatType == 12 ? (estimate * 3 + 1) / 2 : estimate * (g.fatType / 8);
    const unsigned long long fatSectors = (fatBytes + kSector - 1) / kSector;
    const unsigned long long overhead = reserved + 2 * fatSectors + rootSectors;
    // The test keeps the unsigned subtraction from wrapping on tiny disks: 16 KB has 32 sectors
    // against an overhead of 35, which gives 0 clusters.
    g.nClust = sectors > overhead ? (sectors - overhead) / spc : 0;
    return g;
}

bool illegalFatName(const std::string& n) {
    return n.find_first_of("*?\"<>|:") != std::string::npos;
}

class Volume;

class VolFile : public File {
public:
    VolFile(Volume* v, int fd, std::string host, bool dir, bool root)
        : vol_(v), fd_(fd), host_(std::move(host)), dir_(dir), root_(root) {}
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    off_t seek(off_t off, int whence) override { return __real_lseek(fd_, off, whence); }
    int ioctl(int req, long arg) override;
    int fstat(struct stat* st) override { return __real_fstat(fd_, st); }
    // The directory stream is separate from fd_, so both are closed. With fd_ set to -1 a second
    // close does nothing and returns 0.
    int close() override {
        if (listing_) __real_closedir(listing_);
        listing_ = nullptr;
        int r = fd_ >= 0 ? __real_close(fd_) : 0;
        fd_ = -1;
        return r;
    }
    bool nextEntry(std::string* name, bool* isDir) override;
    int hostFd() const override { return fd_; }

private:
    // Not owned. The volume must outlive the file; Volumes::all holds a reference to each mounted
    // volume and is not emptied here.
    Volume* vol_;
    int fd_;
    std::string host_;
    bool dir_, root_;
    // Opened by the first nextEntry call, and stays null for files.
    DIR* listing_ = nullptr;
};

class Volume : public Device {
public:
    Volume(const std::string& name, std::string root, unsigned long long capacity, bool formatted)
        : Device(name, VX_DRV_DOSFS), root_(std::move(root)), capacity_(capacity),
          formatted_(formatted) {
        std::memset(&desc_, 0, sizeof desc_);
        std::snprintf(desc_.devName, sizeof desc_.devName, "%s", name.c_str());
        // Must come before recount(), which turns file sizes into clusters with desc_.secPerClust.
        // It reads capacity_ and formatted_, both already set by the initializer list.
        setGeometry(geometryFor(capacity, 0));
        if (formatted) recount();
    }

    std::shared_ptr<File> open(const std::string& tail, int flags, mode_t mode) override {
        if (!ready()) return nullptr;
        std::string host;
        bool exists, root;
        if (!lookup(tail, &host, &exists, &root)) return nullptr;
        if (!exists && !(flags & O_CREAT)) { errno = ENOENT; return nullptr; }
        // Only names about to be created are checked, so a host file that already has such a name
        // can still be opened.
        if (!exists && illegalFatName(fs::path(host).filename().string())) {
            errno = S_dosFsLib_ILLEGAL_NAME;
            return nullptr;
        }
        struct stat st;
        bool isDir = exists && __real_stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        std::lock_guard<std::mutex> l(m_);
        if (exists && (flags & O_TRUNC) && !isDir && (flags & O_ACCMODE) != O_RDONLY)
            used_ -= std::min(used_, clusters(st.st_size));
        // The host refuses to open a folder for writing, so the caller's flags are dropped for
        // folders and their entries come from nextEntry(). A mode of 0 becomes 0666, since the
        // caller may have given none.
        int hf = __real_open(host.c_str(), (isDir ? O_RDONLY : flags) | O_CLOEXEC, mode ? mode : 0666);
        if (hf < 0) return nullptr;
        return std::make_shared<VolFile>(this, hf, host, isDir, root);
    }

    int remove(const std::string& tail) override {
        std::string host;
        if (!existing(tail, &host)) return -1;
        struct stat st;
        // The size is needed after the file is gone, so it is read first. lstat measures a link
        // itself, as recount() does.
        if (__real_lstat(host.c_str(), &st) != 0) return -1;
        if (S_ISDIR(st.st_mode)) { errno = EISDIR; return -1; }
        std::lock_guard<std::mutex> l(m_);
        if (__real_unlink(host.c_str()) != 0) return -1;
        // used_ may be out of date if the file was changed from the host side since the last
        // count, so no more than used_ is taken off and the unsigned value cannot wrap.
        used_ -= std::min(used_, clusters(st.st_size));
        return 0;
    }

    int rename(const std::string& from, const std::string& toTail) override {
        std::string a, b;
        bool exists, root;
        if (!existing(from, &a) || !lookup(toTail, &b, &exists, &root)) return -1;
        // A target such as "/" resolves to the volume's own folder, which cannot be replaced.
        if (root) { errno = EINVAL; return -1; }
        if (illegalFatName(fs::path(b).filename().string())) {
            errno = S_dosFsLib_ILLEGAL_NAME;
            return -1;
        }
        // A FAT volume keeps one entry per name whatever its case: the target's stored
        // spelling goes, the new one is taken as given.
        if (exists && strcasecmp(a.c_str(), b.c_str()) != 0) {
            struct stat st;
            if (__real_stat(b.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                std::lock_guard<std::mutex> l(m_);
                used_ -= std::min(used_, clusters(st.st_size));
            }
        }
        return __real_rename(a.c_str(), b.c_str());
    }

    int mkdir(const std::string& tail, mode_t mode) override {
        if (!ready()) return -1;
        std::string host;
        bool exists, root;
        if (!lookup(tail, &host, &exists, &root)) return -1;
        if (exists) { errno = EEXIST; return -1; }
        if (illegalFatName(fs::path(host).filename().string())) {
            errno = S_dosFsLib_ILLEGAL_NAME;
            return -1;
        }
        std::lock_guard<std::mutex> l(m_);
        // A new folder costs one cluster whatever it holds, so a full volume refuses it before the
        // host is touched.
        if (used_ + 1 > desc_.nClust) { errno = S_dosFsLib_DISK_FULL; return -1; }
        if (__real_mkdir(host.c_str(), mode ? mode : 0777) != 0) return -1;
        used_ += 1;
        return 0;
    }

    int rmdir(const std::string& tail) override {
        std::string host;
        if (!existing(tail, &host)) return -1;
        // Tails such as "" and "/" resolve to exactly root_, so comparing the strings is enough.
        if (host == root_) { errno = S_dosFsLib_CANT_DEL_ROOT; return -1; }
        std::lock_guard<std::mutex> l(m_);
        // The host itself refuses a folder that still has entries, and the count is then left
        // alone.
        if (__real_rmdir(host.c_str()) != 0) return -1;
        used_ -= std::min<unsigned long long>(used_, 1);
        return 0;
    }

    int stat(const std::string& tail, struct stat* st) override {
        std::string host;
        if (!existing(tail, &host)) return -1;
        return __real_stat(host.c_str(), st);
    }

    int statfs(const std::string&, struct statfs* b) override {
        if (!ready()) return -1;
        // recount() locks m_ itself and the mutex is not recursive, so it has to run before the
        // lock below is taken.
        recount();
        std::lock_guard<std::mutex> l(m_);
        std::memset(b, 0, sizeof *b);
        b->f_type = 0x4d44;   // MSDOS_SUPER_MAGIC
        b->f_bsize = clusterBytes();
        b->f_blocks = desc_.nClust;
        b->f_bfree = b->f_bavail = freeClustersLocked();
        b->f_namelen = 255;
        return 0;
    }

    std::string hostPath(const std::string& tail) override {
        std::string host;
        bool exists, root;
        // Tests formatted_ instead of calling ready(), so that asking for a path does not mount an
        // unmounted volume again. The path comes back even if its last name does not exist yet; an
        // empty string means failure.
        if (!formatted_ || !lookup(tail, &host, &exists, &root)) return {};
        return host;
    }

    void removed() override { staleFilesOf(this); }

    // Free bytes, counted afresh.
    unsigned long long freeBytes() {
        recount();
        std::lock_guard<std::mutex> l(m_);
        return freeClustersLocked() * clusterBytes();
    }

    int format(int opt) {
        staleFilesOf(this);
        std::error_code ec;
        fs::create_directories(root_, ec);
        for (auto& e : fs::directory_iterator(root_, ec)) fs::remove_all(e.path(), ec);
        if (ec) { errno = ec.value(); return -1; }
        std::lock_guard<std::mutex> l(m_);
        setGeometry(geometryFor(capacity_, opt));
        // From here ready() lets calls through and desc() hands out the descriptor, which a new
        // RAM disk withholds.
        formatted_ = true;
        damaged_ = false;
        desc_.mounted = 1;
        used_ = desc_.fatType == 32 ? 1 : 0;
        return 0;
    }

    // The volume label (FIOLABELSET): up to 11 characters, as a FAT label holds.
    const std::string& label() const { return label_; }
    // Null and longer texts are refused and leave the old label. The limit also bounds what
    // FIOLABELGET copies out. The label is held in memory only, not in the host folder.
    bool setLabel(const char* text) {
        if (!text || std::strlen(text) > 11) return false;
        label_ = text;
        return true;
    }

    // Files and counts stay as they are. Only the flag drops, and ready() raises it again at the
    // next access.
    void unmount() {
        staleFilesOf(this);
        desc_.mounted = 0;
    }

    // The card's boot sector and tables were overwritten under the file system: every
    // file is gone and the volume answers as unformatted (fatType 0) until formatted.
    int destroy() {
        staleFilesOf(this);
        std::error_code ec;
        for (auto& e : fs::directory_iterator(root_, ec)) fs::remove_all(e.path(), ec);
        std::lock_guard<std::mutex> l(m_);
        formatted_ = false;
        // Keeps desc() answering, so that callers see a descriptor with fatType 0. A RAM disk that
        // was never formatted gives none at all.
        damaged_ = true;
        desc_.fatType = 0;
        used_ = 0;
        return ec ? -1 : 0;
    }

    DOS_VOLUME_DESC* desc() { return formatted_ || damaged_ ? &desc_ : nullptr; }
    bool formatted() const { return formatted_; }
    const std::string& root() const { return root_; }

    // Takes `want` bytes at `pos` of a file of `size` bytes: how many fit (0: the
    // volume is full) and the clusters they add.
    size_t reserve(off_t size, off_t pos, size_t want) {
        std::lock_guard<std::mutex> l(m_);
        const unsigned long long have = clusters(size);
        const unsigned long long free = freeClustersLocked();
        // A write that ends inside the file does not shorten it, and one that starts beyond the
        // end is charged for the gap as well.
        unsigned long long end = std::max<unsigned long long>(size, pos + want);
        if (clusters(end) - have > free) {
            unsigned long long limit = (have + free) * clusterBytes();
            if (limit <= static_cast<unsigned long long>(pos)) return 0;
            want = std::min<unsigned long long>(want, limit - pos);
        }
        return want;
    }

    void grew(off_t before, off_t after) {
        std::lock_guard<std::mutex> l(m_);
        // Adds only the whole clusters gained: with 512-byte clusters, growing from 700 to 1536
        // bytes adds 3 - 2 = 1. Growth inside the last cluster adds none.
        used_ += clusters(after) - std::min(clusters(after), clusters(before));
    }

    void shrank(off_t before, off_t after) {
        std::lock_guard<std::mutex> l(m_);
        used_ -= std::min(used_, clusters(before) - std::min(clusters(before), clusters(after)));
    }

    // Gate for the calls that need a usable volume: fails with errno set if it is unformatted.
    bool ready() {
        if (!formatted_) { errno = S_dosFsLib_VOLUME_NOT_AVAILABLE; return false; }
        desc_.mounted = 1;   // the next access mounts an unmounted volume again
        return true;
    }

    // Host path of `tail`, matching each existing name case-insensitively. *exists
    // tells whether the last name exists; false with errno when a folder on the way
    // is missing.
    bool lookup(const std::string& tail, std::string* host, bool* exists, bool* isRoot) {
        std::vector<std::string> parts;
        std::string cur;
        std::vector<std::string> names;
        // Runs one step past the end so that the last name is stored too; the size test comes
        // first, so tail[i] is not read there. Empty names are dropped, which makes "//a/" the
        // same as "a".
        for (size_t i = 0; i <= tail.size(); ++i) {
            if (i == tail.size() || tail[i] == '/' || tail[i] == '\\') {
                if (!cur.empty()) names.push_back(cur);
                cur.clear();
            } else {
                cur += tail[i];
            }
        }
        *exists = true;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& n = names[i];
            if (n == ".") continue;
            // Resolved on the list of names, not by the host. At the root there is nothing to
            // drop, so "/../a" means "a".
            if (n == "..") {
                if (!parts.empty()) parts.pop_back();
                continue;
            }
            // A missing name is tolerated until another one follows it. For "x/f" with no x, the
            // first pass clears *exists and the second fails here, so only the last name can be
            // reported as missing.
            if (!*exists) { errno = ENOENT; return false; }   // a folder on the way is missing
            std::string dir = join(parts);
            struct stat st;
            if (__real_stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) { errno = ENOTDIR; return false; }
            std::string found;
            // The exact spelling is tried first. It saves scanning the folder, and it picks the
            // right file if the host folder holds both "A.TXT" and "a.txt".
            if (__real_lstat((dir + "/" + n).c_str(), &st) == 0) {
                found = n;
            } else if (DIR* d = __real_opendir(dir.c_str())) {
                while (struct dirent* e = __real_readdir(d))
                    if (strcasecmp(e->d_name, n.c_str()) == 0) {
                        found = e->d_name;
                        break;
                    }
                __real_closedir(d);
            }
            if (found.empty()) {
                *exists = false;
                // Keeps the caller's spelling, which open() and mkdir() then use to create the
                // entry.
                found = n;
            }
            parts.push_back(found);
        }
        *host = join(parts);
        *isRoot = parts.empty();
        return true;
    }

private:
    // Common start of the calls that need an existing entry: ready(), then lookup(), then ENOENT
    // if the last name is missing.
    bool existing(const std::string& tail, std::string* host) {
        if (!ready()) return false;
        bool exists, root;
        if (!lookup(tail, host, &exists, &root)) return false;
        if (!exists) { errno = ENOENT; return false; }
        return true;
    }

    std::string join(const std::vector<std::string>& parts) const {
        std::string p = root_;
        for (auto& s : parts) p += "/" + s;
        return p;
    }

    unsigned clusterBytes() const { return desc_.secPerClust * kSector; }
    // Rounds up. With 2048-byte clusters, 1 byte takes 1 cluster and 2049 bytes take 2; an empty
    // file takes none.
    unsigned long long clusters(unsigned long long bytes) const {
        return (bytes + clusterBytes() - 1) / clusterBytes();
    }
    // The caller holds m_. Files put in from the host side can push used_ above nClust; that reads
    // as 0 free instead of wrapping.
    unsigned long long freeClustersLocked() const {
        return desc_.nClust > used_ ? desc_.nClust - used_ : 0;
    }

    void setGeometry(const Geometry& g) {
        desc_.bytesPerSec = kSector;
        desc_.secPerClust = g.secPerClust;
        desc_.totalSec = capacity_ / kSector;
        desc_.nClust = g.nClust;
        desc_.fatType = formatted_ ? g.fatType : 0;
        desc_.mounted = 1;
    }

    // Walks the whole host tree, so its cost grows with the number of files. m_ is taken only to
    // store the result and must not be held by the caller.
    void recount() {
        if (!formatted_) return;
        // On FAT32 the root folder occupies a cluster of its own; on FAT12 and FAT16 it lies in
        // the sectors geometryFor() already took off.
        unsigned long long n = desc_.fatType == 32 ? 1 : 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st;
            // An entry may vanish from the host folder during the walk; it is then left out.
            if (__real_lstat(it->path().c_str(), &st) != 0) continue;
            n += S_ISDIR(st.st_mode) ? 1 : clusters(st.st_size);
        }
        std::lock_guard<std::mutex> l(m_);
        used_ = n;
    }

    // Guards used_. Calls that remove or create entries hold it across the host call too, so the
    // count follows the change.
    std::mutex m_;
    // Carries no trailing slash: join() adds the separators and rmdir() compares against it.
    std::string root_;
    unsigned long long capacity_;
    bool formatted_;
    bool damaged_ = false;   // a card volume whose file system was overwritten
    std::string label_;
    // In clusters, not bytes.
    unsigned long long used_ = 0;
    DOS_VOLUME_DESC desc_;
};

ssize_t VolFile::read(void* buf, size_t n) {
    if (dir_) { errno = EISDIR; return -1; }
    return __real_read(fd_, buf, n);
}

ssize_t VolFile::write(const void* buf, size_t n) {
    if (dir_) { errno = EISDIR; return -1; }
    struct stat st;
    if (__real_fstat(fd_, &st) != 0) return -1;
    // With O_APPEND the host writes at the end wherever the offset stands, so the room must be
    // worked out from there.
    off_t pos = (flags & O_APPEND) ? st.st_size : __real_lseek(fd_, 0, SEEK_CUR);
    size_t fit = vol_->reserve(st.st_size, pos, n);
    // A write of 0 bytes also gets 0 from reserve(), and is not an error.
    if (fit == 0 && n > 0) {
        errno = S_dosFsLib_DISK_FULL;
        return -1;
    }
    // Near the end of the space this writes less than asked and returns the shorter count. The
    // caller sees DISK_FULL only when nothing more fits.
    ssize_t r = __real_write(fd_, buf, fit);
    if (r > 0) vol_->grew(st.st_size, std::max<off_t>(st.st_size, pos + r));
    return r;
}

int VolFile::ioctl(int req, long arg) {
    switch (req) {
    case FIONREAD: {
        struct stat st;
        if (__real_fstat(fd_, &st) != 0) return -1;
        off_t pos = __real_lseek(fd_, 0, SEEK_CUR);
        // The position may lie beyond the end of the file, which counts as nothing left to read.
        if (arg) *reinterpret_cast<int*>(arg) = static_cast<int>(std::max<off_t>(0, st.st_size - pos));
        return 0;
    }
    case FIONFREE: {
        unsigned long long f = vol_->freeBytes();
        // The result is an unsigned int, so larger amounts of free space are reported as UINT_MAX.
        if (arg) *reinterpret_cast<unsigned*>(arg) = static_cast<unsigned>(std::min<unsigned long long>(f, UINT_MAX));
        return 0;
    }
    case FIOFLUSH:
    case FIOSYNC:
        // The host gives EINVAL for descriptors that cannot be synced; there is nothing to flush
        // then, so it counts as success.
        return fsync(fd_) == 0 || errno == EINVAL ? 0 : -1;
    case FIOTRUNC: {
        struct stat st;
        if (__real_fstat(fd_, &st) != 0) return -1;
        off_t len = static_cast<off_t>(arg);
        // Truncation only shortens. Extending a file here would bypass the room check that write()
        // makes.
        if (len > st.st_size) { errno = EINVAL; return -1; }
        if (ftruncate(fd_, len) != 0) return -1;
        vol_->shrank(st.st_size, len);
        return 0;
    }
    case FIOFSTATFSGET:
        return vol_->statfs("/", reinterpret_cast<struct statfs*>(arg));
    case FIOUNMOUNT:
        vol_->unmount();
        return 0;
    case FIOLABELGET:
        if (!arg) { errno = EINVAL; return -1; }
        // The caller's buffer needs room for 12 bytes: the longest label and its terminator.
        std::strcpy(reinterpret_cast<char*>(arg), vol_->label().c_str());
        return 0;
    case FIOLABELSET:
        if (!vol_->setLabel(reinterpret_cast<const char*>(arg))) { errno = EINVAL; return -1; }
        return 0;
    default:
        errno = S_ioLib_UNKNOWN_REQUEST;
        return -1;
    }
}

bool VolFile::nextEntry(std::string* name, bool* isDir) {
    if (!dir_) { errno = ENOTDIR; return false; }
    // Opened by path on the first call and kept, so each later call continues the same listing
    // until close(). False means the end of the listing as well as a failure.
    if (!listing_) listing_ = __real_opendir(host_.c_str());
    if (!listing_) return false;
    while (struct dirent* e = __real_readdir(listing_)) {
        // The root folder of a FAT volume has no "." and ".." entries.
        if (root_ && (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))) continue;
        *name = e->d_name;
        struct stat st;
        *isDir = __real_stat((host_ + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        return true;
    }
    return false;
}

// What a RAM disk handle stands for. vol lets the delete call tell whether the device name still
// belongs to this disk.
struct RamDisk {
    std::string name;
    std::string dir;
    std::shared_ptr<Volume> vol;
};

struct Volumes {
    std::mutex m;
    std::vector<std::shared_ptr<Volume>> all;   // kept for the descriptors handed out
    std::map<device_t, RamDisk> disks;
    device_t next = 1;
    std::string shmBase;
};
// Allocated once and not freed, so that exit handlers such as removeShm() can still use it after
// static objects are destroyed.
Volumes& volumes() {
    static Volumes* v = new Volumes;
    return *v;
}

void removeShm() {
    Volumes& v = volumes();
    std::error_code ec;
    if (!v.shmBase.empty()) fs::remove_all(v.shmBase, ec);
}

// This process's folder for RAM disks: memory-backed where the host has /dev/shm.
std::string shmBase() {
    Volumes& v = volumes();
    if (v.shmBase.empty()) {
        std::string base = __real_access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
        v.shmBase = base + "/vx-ramdisk-" + std::to_string(getpid());
        std::atexit(removeShm);
    }
    return v.shmBase;
}

// Takes either a descriptor or a path. Descriptor addresses are compared first, because a
// descriptor's bytes must not be read as a name. *tail gets the rest of the path, or nothing for a
// descriptor.
std::shared_ptr<Volume> volumeOf(const void* pDevId, std::string* tail) {
    Volumes& vs = volumes();
    std::shared_ptr<Volume> found;
    {
        std::lock_guard<std::mutex> l(vs.m);
        for (auto& v : vs.all)
            if (v->desc() && static_cast<const void*>(v->desc()) == pDevId) {
                if (tail) tail->clear();
                found = v;
            }
    }
    // A descriptor stays valid memory after its device is deleted, but names nothing.
    if (found) return devByName(found->name) == found ? found : nullptr;
    if (!pDevId) return nullptr;
    Resolved r = resolve(static_cast<const char*>(pDevId));
    // The path may lead to a device of another kind; the cast then gives null.
    auto v = std::dynamic_pointer_cast<Volume>(r.dev);
    if (v && tail) *tail = r.tail;
    return v;
}

} // namespace

// Deletes the RAM disks' host folders and forgets their handles. Entries in `all` stay, so
// descriptors already handed out still point to live memory, and handle numbers are not reused.
void resetVolumes() {
    Volumes& vs = volumes();
    std::lock_guard<std::mutex> l(vs.m);
    std::error_code ec;
    for (auto& [id, d] : vs.disks) fs::remove_all(d.dir, ec);
    vs.disks.clear();
}

} // namespace vxio

using namespace vxio;

// The volume starts out formatted, and files already in hostDir count as used space. The folder is
// created if missing; capacities below 64 KB are refused.
int vxIoMountVolume(const char* devName, const char* hostDir, unsigned long long capacityBytes) {
    if (!devName || !*devName || !hostDir || !*hostDir || capacityBytes < 64 * 1024) {
        errno = EINVAL;
        return -1;
    }
    std::error_code ec;
    fs::create_directories(hostDir, ec);
    if (ec) { errno = ec.value(); return -1; }
    // Made absolute so that a later change of working directory does not move the volume.
    // Normalizing can leave a slash at the end, which the loop below strips.
    std::string root = fs::absolute(hostDir, ec).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    auto v = std::make_shared<Volume>(devName, root, capacityBytes, true);
    if (devAdd(v) != 0) return -1;
    Volumes& vs = volumes();
    std::lock_guard<std::mutex> l(vs.m);
    vs.all.push_back(v);
    return 0;
}

int vxIoVolumeDestroy(const char* devName) {
    auto v = volumeOf(devName, nullptr);
    if (!v) {
        errno = S_iosLib_DEVICE_NOT_FOUND;
        return -1;
    }
    return v->destroy();
}

extern "C" DOS_VOLUME_DESC_ID dosFsVolDescGet(const void* pDevId, unsigned char** ppTail) {
    std::string tail;
    auto v = volumeOf(pDevId, &tail);
    if (!v || !v->desc()) {
        errno = S_iosLib_DEVICE_NOT_FOUND;
        return nullptr;
    }
    if (ppTail) {
        // The tail is returned as a pointer into the caller's own string, found by counting back
        // from its end: for "/ram0/dir/f" with tail "/dir/f" that is offset 11 - 6 = 5. It lives
        // only as long as that string. A descriptor has no tail, so null is stored.
        const char* p = static_cast<const char*>(pDevId);
        *ppTail = static_cast<const void*>(v->desc()) == pDevId
                      ? nullptr
                      : reinterpret_cast<unsigned char*>(const_cast<char*>(p + std::strlen(p) - tail.size()));
    }
    return v->desc();
}

extern "C" STATUS dosFsVolFormat(const void* path, int opt, FUNCPTR) {
    auto v = volumeOf(path, nullptr);
    // desc() is not tested here, unlike in the calls around it: an unformatted RAM disk has no
    // descriptor yet and must be formatted by name.
    if (!v) {
        errno = S_iosLib_DEVICE_NOT_FOUND;
        return ERROR;
    }
    return v->format(opt) == 0 ? OK : ERROR;
}

extern "C" STATUS dosFsVolUnmount(const void* pDevId) {
    auto v = volumeOf(pDevId, nullptr);
    if (!v || !v->desc()) {
        errno = S_iosLib_DEVICE_NOT_FOUND;
        return ERROR;
    }
    v->unmount();
    return OK;
}

// Takes the device away but keeps the host files. For a RAM disk the handle stays too, and
// xbdRamDiskDevDelete() is still needed to free its folder.
extern "C" STATUS dosFsDevDelete(DOS_VOLUME_DESC_ID pVolDesc) {
    auto v = volumeOf(pVolDesc, nullptr);
    if (!v || !devRemove(v->name)) {
        errno = S_iosLib_DEVICE_NOT_FOUND;
        return ERROR;
    }
    return OK;
}

extern "C" STATUS dosFsShow(const void* pDevId, unsigned) {
    auto v = volumeOf(pDevId, nullptr);
    if (!v || !v->desc()) {
        errno = S_iosLib_DEVICE_NOT_FOUND;
        return ERROR;
    }
    unsigned long long freeBytes = v->freeBytes();
    DOS_VOLUME_DESC* d = v->desc();
    std::printf("volume %s: FAT%d, %u bytes per sector, %u sectors per cluster, %llu clusters, "
                "%llu bytes free\n",
                d->devName, d->fatType, d->bytesPerSec, d->secPerClust, d->nClust, freeBytes);
    return OK;
}

// diskSize is in bytes. blockSize only has to divide it and be a multiple of 512; the volume is
// laid out in 512-byte sectors regardless. The disk starts unformatted, so files can be opened
// only after dosFsVolFormat().
extern "C" device_t xbdRamDiskDevCreate(unsigned blockSize, sector_t diskSize, BOOL,
                                        const char* name) {
    if (blockSize == 0) blockSize = kSector;
    if (!name || !*name || blockSize % kSector != 0 || diskSize < 16 * 1024 ||
        diskSize % blockSize != 0) {
        errno = EINVAL;
        return NULLDEV;
    }
    Volumes& vs = volumes();
    std::string base = shmBase();
    device_t id;
    {
        std::lock_guard<std::mutex> l(vs.m);
        // Taken before the folder is made, since the folder's name contains it. A failed create
        // uses the number up.
        id = vs.next++;
    }
    std::string dir = base + "/disk" + std::to_string(id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) { errno = ec.value(); return NULLDEV; }
    auto v = std::make_shared<Volume>(name, dir, diskSize, false);
    if (devAdd(v) != 0) {
        // Deleting the folder can change errno, so the reason devAdd() failed is saved across it.
        int e = errno;
        fs::remove_all(dir, ec);
        errno = e;
        return NULLDEV;
    }
    std::lock_guard<std::mutex> l(vs.m);
    vs.all.push_back(v);
    vs.disks[id] = RamDisk{name, dir, v};
    return id;
}

extern "C" STATUS xbdRamDiskDevDelete(device_t dev) {
    Volumes& vs = volumes();
    RamDisk d;
    {
        std::lock_guard<std::mutex> l(vs.m);
        auto it = vs.disks.find(dev);
        if (it == vs.disks.end()) {
            errno = ENODEV;
            return ERROR;
        }
        // Refused while files are open; the entry stays, so the call can be repeated once they are
        // closed.
        if (openCountOf(it->second.vol.get()) > 0) {
            errno = EBUSY;
            return ERROR;
        }
        // Copied out and erased under the lock, so a second delete of the same handle gets ENODEV,
        // and the host folder is removed without holding up other calls.
        d = it->second;
        vs.disks.erase(it);
    }
    // The device may already have been deleted through dosFsDevDelete() and its name given to
    // another one, so it is removed only if it is still this disk's volume.
    if (devByName(d.name) == d.vol) devRemove(d.name);
    std::error_code ec;
    fs::remove_all(d.dir, ec);
    return OK;
}
