// Drivers installed from outside the I/O system (iosDrvInstall) and their devices: the
// calls on their paths and descriptors become calls of the driver's routines.
#include "io_internal.h"

#include <vx/io.h>

#include <cstring>

namespace vxio {
namespace {

// The routines of one installed driver. Any of them may be null, so each is tested before it is
// called.
struct Driver {
    DRV_CREATE_PTR create;
    DRV_REMOVE_PTR remove;
    DRV_OPEN_PTR open;
    DRV_CLOSE_PTR close;
    DRV_READ_PTR read;
    DRV_WRITE_PTR write;
    DRV_IOCTL_PTR ioctl;
};

constexpr int kFirstDriver = 10;   // below are the I/O system's own (VX_DRV_*)

std::mutex gLock;
// Allocated once and not freed, so no destructor runs on the table at exit while devices or files
// may still be around.
std::vector<Driver>& drivers() {
    static auto* d = new std::vector<Driver>;
    return *d;
}

// Hands out a copy made under the lock, because a later iosDrvInstall may grow the vector and move
// its rows. The number is the row index plus kFirstDriver: 12 means row 2.
bool driverOf(int drvNum, Driver* out) {
    std::lock_guard<std::mutex> l(gLock);
    int i = drvNum - kFirstDriver;
    if (i < 0 || i >= static_cast<int>(drivers().size())) return false;
    *out = drivers()[static_cast<size_t>(i)];
    return true;
}

// Drivers report a failed create or open as ERROR cast to a pointer. A null result is therefore a
// valid descriptor and is passed on to the driver as it is.
void* const kError = reinterpret_cast<void*>(static_cast<intptr_t>(ERROR));

// An open descriptor of an installed driver: its own copy of the routines plus the value the
// driver returned from create or open, which goes back as the first argument of every later call.
class DriverFile : public File {
public:
    DriverFile(const Driver& drv, void* desc) : drv_(drv), desc_(desc) {}
    ~DriverFile() override { close(); }

    ssize_t read(void* buf, size_t n) override {
        if (!drv_.read) { errno = EBADF; return -1; }
        return drv_.read(desc_, static_cast<char*>(buf), n);
    }
    ssize_t write(const void* buf, size_t n) override {
        if (!drv_.write) { errno = EBADF; return -1; }
        return drv_.write(desc_, static_cast<const char*>(buf), n);
    }
    // The driver is only given absolute positions, so relative seeks are worked out here first. At
    // position 100, an offset of -30 from SEEK_CUR asks FIOWHERE, gets 100 and sends FIOSEEK with
    // 70.
    off_t seek(off_t off, int whence) override {
        off_t base = 0;
        if (whence == SEEK_CUR) {
            base = call(FIOWHERE, 0);
            if (base < 0) return -1;
        } else if (whence == SEEK_END) {
            struct stat st;
            if (fstat(&st) != 0) return -1;
            base = st.st_size;
        } else if (whence != SEEK_SET) {
            errno = EINVAL;
            return -1;
        }
        off_t to = base + off;
        if (to < 0) { errno = EINVAL; return -1; }
        // Merely asking for the position needs no FIOSEEK, so it also works with a driver that
        // supports only FIOWHERE.
        if (off == 0 && whence == SEEK_CUR) return to;
        return call(FIOSEEK, static_cast<long>(to)) == ERROR ? -1 : to;
    }
    int ioctl(int req, long arg) override { return call(req, arg); }
    int fstat(struct stat* st) override {
        // Fields the driver does not fill in read as zero.
        std::memset(st, 0, sizeof *st);
        return call(FIOFSTATGET, reinterpret_cast<long>(st)) == ERROR ? -1 : 0;
    }
    int close() override {
        if (closed_) return 0;
        // Set before the call, so the driver's close runs at most once even if it fails or the
        // destructor follows an explicit close.
        closed_ = true;
        return drv_.close && drv_.close(desc_) == ERROR ? -1 : 0;
    }
    // False means either the end of the directory or a failed request.
    bool nextEntry(std::string* name, bool* isDir) override {
        VX_DIR d{};
        if (call(FIOREADDIR, reinterpret_cast<long>(&d)) == ERROR) return false;
        *name = d.dd_dirent.d_name;
        *isDir = d.dd_dirent.d_type == DT_DIR;
        return true;
    }

private:
    int call(int req, long arg) {
        // seek, fstat and nextEntry also depend on this routine, so without it they fail too,
        // apart from a seek refused earlier for its arguments.
        if (!drv_.ioctl) { errno = ENOTSUP; return ERROR; }
        return drv_.ioctl(desc_, req, arg);
    }

    Driver drv_;
    void* desc_;
    bool closed_ = false;
};

// The header belongs to the caller of iosDevAdd and is handed to the driver's create, open and
// remove, so it must stay valid while the device is in use.
class DriverDevice : public Device {
public:
    DriverDevice(const std::string& name, int drvNum, const Driver& drv, DEV_HDR* header)
        : Device(name, static_cast<short>(drvNum)), drv_(drv), header_(header) {}

    std::shared_ptr<File> open(const std::string& tail, int flags, mode_t mode) override {
        // Cleared so that a zero after a failure shows the driver gave no reason; the caller then
        // sees EIO.
        errno = 0;
        void* desc = kError;
        // Without a create routine, an O_CREAT open falls through to the driver's open, which
        // still sees the flag.
        if ((flags & O_CREAT) && drv_.create) desc = drv_.create(header_, tail.c_str(), flags);
        else if (drv_.open) desc = drv_.open(header_, tail.c_str(), flags, static_cast<int>(mode));
        else errno = ENOTSUP;
        if (desc == kError) {
            if (errno == 0) errno = EIO;
            return nullptr;
        }
        return std::make_shared<DriverFile>(drv_, desc);
    }
    int remove(const std::string& tail) override {
        if (!drv_.remove) { errno = ENOTSUP; return -1; }
        return drv_.remove(header_, tail.c_str()) == ERROR ? -1 : 0;
    }
    DEV_HDR* header() override { return header_; }

private:
    Driver drv_;
    DEV_HDR* header_;
};

} // namespace
} // namespace vxio

using namespace vxio;

extern "C" int iosDrvInstall(DRV_CREATE_PTR pCreate, DRV_REMOVE_PTR pRemove, DRV_OPEN_PTR pOpen,
                             DRV_CLOSE_PTR pClose, DRV_READ_PTR pRead, DRV_WRITE_PTR pWrite,
                             DRV_IOCTL_PTR pIoctl) {
    std::lock_guard<std::mutex> l(gLock);
    drivers().push_back(Driver{pCreate, pRemove, pOpen, pClose, pRead, pWrite, pIoctl});
    // Rows are only ever appended, so a number once returned stays valid.
    return kFirstDriver + static_cast<int>(drivers().size()) - 1;
}

extern "C" STATUS iosDevAdd(DEV_HDR* pDevHdr, const char* name, int drvNum) {
    Driver drv;
    if (!pDevHdr || !name || !*name) { errno = EINVAL; return ERROR; }
    if (!driverOf(drvNum, &drv)) { errno = ENXIO; return ERROR; }
    auto dev = std::make_shared<DriverDevice>(name, drvNum, drv, pDevHdr);
    if (devAdd(dev) != 0) return ERROR;
    // The header is filled in only after devAdd has succeeded. Its name points into the device
    // object's buffer, not at the caller's string.
    pDevHdr->drvNum = static_cast<short>(drvNum);
    pDevHdr->name = dev->nameBuf.data();
    return OK;
}

// Devices are matched by header address, not by name, and the driver number check leaves the I/O
// system's own devices alone.
extern "C" STATUS iosDevDelete(DEV_HDR* pDevHdr) {
    if (pDevHdr)
        for (auto& d : devAll())
            if (d->header() == pDevHdr && d->hdr.drvNum >= kFirstDriver) {
                devRemove(d->name);
                return OK;
            }
    errno = ENODEV;
    return ERROR;
}
