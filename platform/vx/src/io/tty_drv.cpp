// tty devices with tyLib's line discipline, over a host tty (or pseudo-terminal) or
// over a serial channel (SIO_CHAN) of a firmware driver.
//
// Host tty: input is taken from the host tty by whichever task reads, selects or asks
// FIONREAD (no interrupt stands behind a host tty); a task waiting for input waits in
// the host poll of the tty with the CPU released. Output goes straight to the host
// tty; when nobody drains it (no program on the pty) it is dropped after a while, as
// a UART's output is lost on an unconnected line.
//
// Serial channel: the channel's driver hands each received character to the tty
// (receive callback, task or interrupt level) and takes output characters from it
// (transmit callback) after txStartup; readers and writers wait on semaphores.
#include "host_termios.h"
#include "io_internal.h"

#include <semLib.h>
#include <sioLib.h>
#include <tyLib.h>
#include <vx/io.h>
#include <vx/kernel.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace vxio {
namespace {

constexpr char kXon = 0x11, kXoff = 0x13, kBs = 0x08, kDel = 0x7F, kKill = 0x15, kEof = 0x04;
constexpr int kOutputWaitMs = 1000;
constexpr unsigned long FIONREAD_HOST = 0x541B;   // the host's FIONREAD

class Tty : public Device {
public:
    // Over a host tty: fd (non-blocking), and the pty slave we hold open, or -1.
    Tty(const std::string& name, int fd, int slave, bool pty, size_t rdSize, size_t wrSize)
        : Device(name, VX_DRV_TTY), fd_(fd), slave_(slave), pty_(pty), rdSize_(rdSize),
          wrSize_(wrSize) {}
    // Over a serial channel.
    Tty(const std::string& name, SIO_CHAN* chan, SEM_ID rd, SEM_ID wr, size_t rdSize, size_t wrSize)
        : Device(name, VX_DRV_TTY), chan_(chan), rdSem_(rd), wrSem_(wr), rdSize_(rdSize),
          wrSize_(wrSize) {}
    ~Tty() override {
        if (fd_ >= 0) __real_close(fd_);
        if (slave_ >= 0) __real_close(slave_);
        if (chan_ && vxKernelRunning()) {
            semDelete(rdSem_);
            semDelete(wrSem_);
        }
    }

    std::shared_ptr<File> open(const std::string& tail, int, mode_t) override;

    ssize_t read(void* buf, size_t n) {
        if (n == 0) return 0;
        for (;;) {
            pump();
            {
                std::unique_lock<std::mutex> l(m_);
                if (readable()) {
                    ssize_t k = take(buf, n);
                    bool more = readable();
                    l.unlock();
                    if (more && chan_) semGive(rdSem_);   // the next reader's turn
                    return k;
                }
            }
            if (chan_) {
                if (semTake(rdSem_, WAIT_FOREVER) != OK) return -1;
                continue;
            }
            struct pollfd p{fd_, POLLIN, 0};
            {
                VxHostCall hc;
                __real_poll(&p, 1, -1);
            }
            // The far end of a host tty went away: end of input.
            if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) return 0;
        }
    }

    ssize_t write(const void* buf, size_t n) {
        const char* p = static_cast<const char*>(buf);
        std::string out;
        out.reserve(n + n / 8);
        int opts;
        {
            std::lock_guard<std::mutex> l(m_);
            opts = options_;
        }
        for (size_t i = 0; i < n; ++i) {
            if (p[i] == '\n' && (opts & OPT_CRMOD)) out += '\r';
            out += p[i];
        }
        if (!chan_)
            while (stopped() && (opts & OPT_TANDEM)) {
                struct pollfd q{fd_, POLLIN, 0};
                {
                    VxHostCall hc;
                    __real_poll(&q, 1, kOutputWaitMs);
                }
                pump();
            }
        send(out.data(), out.size(), true);
        return static_cast<ssize_t>(n);
    }

    int ioctl(int req, long arg) {
        int* out = reinterpret_cast<int*>(arg);
        switch (req) {
        case FIONREAD: {
            pump();
            std::lock_guard<std::mutex> l(m_);
            size_t k = raw_.size();
            for (auto& s : lines_) k += s.size();
            if (out) *out = static_cast<int>(k);
            return 0;
        }
        case FIONWRITE: {
            int q = 0;
            if (chan_) {
                std::lock_guard<std::mutex> l(m_);
                q = static_cast<int>(out_.size());
            } else if (__real_ioctl(fd_, TIOCOUTQ, &q) != 0) {
                q = 0;
            }
            if (out) *out = q;
            return 0;
        }
        case FIOFLUSH:
        case FIORFLUSH:
        case FIOWFLUSH: {
            std::lock_guard<std::mutex> l(m_);
            if (req != FIOWFLUSH) {
                raw_.clear();
                lines_.clear();
                partial_.clear();
            }
            if (req != FIORFLUSH) out_.clear();
            if (fd_ >= 0) tcflush(fd_, req == FIOFLUSH ? TCIOFLUSH : req == FIORFLUSH ? TCIFLUSH : TCOFLUSH);
            return 0;
        }
        case FIOSETOPTIONS: {
            std::lock_guard<std::mutex> l(m_);
            int was = options_;
            options_ = static_cast<int>(arg);
            // Leaving line mode hands what was typed so far to raw reads.
            if ((was & OPT_LINE) && !(options_ & OPT_LINE)) {
                for (auto& s : lines_) raw_ += s;
                raw_ += partial_;
                lines_.clear();
                partial_.clear();
            }
            if (!(options_ & OPT_TANDEM)) stopped_ = false;
            return 0;
        }
        case FIOGETOPTIONS: {
            std::lock_guard<std::mutex> l(m_);
            return options_;
        }
        case FIOISATTY:
            return TRUE;
        case FIOBAUDRATE:
            return chan_ ? chanIoctl(SIO_BAUD_SET, arg) : hostIoctl(SIO_BAUD_SET, arg);
        default:
            return chan_ ? chanIoctl(req, arg) : hostIoctl(req, arg);
        }
    }

    unsigned ready(unsigned interest) {
        std::lock_guard<std::mutex> l(m_);
        unsigned r = readable() ? kReadable : 0;
        if (!chan_ || out_.size() < wrSize_) r |= kWritable;
        return r & interest;
    }

    // Takes in what the host tty holds, through the line discipline.
    void pump() {
        if (chan_) return;
        char buf[256];
        for (;;) {
            size_t room;
            {
                std::lock_guard<std::mutex> l(m_);
                room = held() < rdSize_ ? rdSize_ - held() : 0;
            }
            if (room == 0) return;   // the rest waits in the host tty
            ssize_t r = __real_read(fd_, buf, std::min(room, sizeof buf));
            if (r <= 0) return;
            std::string echo;
            bool got = false;
            {
                std::lock_guard<std::mutex> l(m_);
                for (ssize_t i = 0; i < r; ++i) got |= input(buf[i], &echo);
            }
            if (!echo.empty()) send(echo.data(), echo.size(), false);
            if (got) sel_.wake();
        }
    }

    // Receive callback of a serial channel: one character.
    void rxChar(char c) {
        std::string echo;
        bool got;
        {
            std::lock_guard<std::mutex> l(m_);
            if (held() >= rdSize_) return;   // input buffer full: the character is lost
            got = input(c, &echo);
        }
        if (!echo.empty()) send(echo.data(), echo.size(), false);
        if (got) {
            sel_.wake();
            semGive(rdSem_);
        }
    }

    // Transmit callback of a serial channel: the next output character, or false.
    bool txChar(char* c) {
        bool wake;
        {
            std::lock_guard<std::mutex> l(m_);
            if (out_.empty() || stopped_) return false;
            *c = out_.front();
            out_.pop_front();
            wake = writerWaits_;
            writerWaits_ = false;
        }
        if (wake) semGive(wrSem_);
        sel_.wake();
        return true;
    }

    int hostFd() const { return fd_; }
    SelList* selList() { return &sel_; }
    SIO_CHAN* chan() const { return chan_; }

    int applyLine() { return pty_ ? 0 : hostTtyApply(fd_, baud_, hwOpts_); }

private:
    bool readable() const { return options_ & OPT_LINE ? !lines_.empty() : !raw_.empty(); }
    size_t held() const {
        size_t h = raw_.size() + partial_.size();
        for (auto& s : lines_) h += s.size();
        return h;
    }
    bool stopped() {
        std::lock_guard<std::mutex> l(m_);
        return stopped_;
    }

    int chanIoctl(int req, long arg) {
        int st = chan_->pDrvFuncs->ioctl(chan_, req, reinterpret_cast<void*>(arg));
        if (st != OK) {
            errno = st;
            return -1;
        }
        return 0;
    }

    // The serial requests on a host tty: settings go to its termios; a pseudo-terminal
    // of our own keeps its raw settings (its far end sets its own).
    int hostIoctl(int req, long arg) {
        int* out = reinterpret_cast<int*>(arg);
        switch (req) {
        case SIO_BAUD_SET:
            if (!hostTtySpeedValid(static_cast<int>(arg))) { errno = EIO; return -1; }
            baud_ = static_cast<int>(arg);
            return applyLine();
        case SIO_BAUD_GET:
            if (out) *out = baud_;
            return 0;
        case SIO_HW_OPTS_SET:
            hwOpts_ = static_cast<int>(arg);
            return applyLine();
        case SIO_HW_OPTS_GET:
            if (out) *out = hwOpts_;
            return 0;
        case SIO_MODE_SET:
            if (arg != SIO_MODE_POLL && arg != SIO_MODE_INT) { errno = EIO; return -1; }
            mode_ = static_cast<int>(arg);
            return 0;
        case SIO_MODE_GET:
            if (out) *out = mode_;
            return 0;
        case SIO_AVAIL_MODES_GET:
            if (out) *out = SIO_MODE_POLL | SIO_MODE_INT;
            return 0;
        case SIO_OPEN:
        case SIO_HUP:
            return 0;
        default:
            errno = S_ioLib_UNKNOWN_REQUEST;
            return -1;
        }
    }

    // One input character (under m_). True when it made input readable.
    bool input(char c, std::string* echo) {
        const int o = options_;
        if (o & OPT_7_BIT) c &= 0x7F;
        if (o & OPT_TANDEM) {
            if (c == kXoff) { stopped_ = true; return false; }
            if (c == kXon) { stopped_ = false; return false; }
        }
        if ((o & OPT_CRMOD) && c == '\r') c = '\n';
        if (!(o & OPT_LINE)) {
            raw_ += c;
            if (o & OPT_ECHO) echoChar(c, echo);
            return true;
        }
        if (c == kBs || c == kDel) {
            if (!partial_.empty()) {
                partial_.pop_back();
                if (o & OPT_ECHO) *echo += "\b \b";
            }
            return false;
        }
        if (c == kKill) {
            if (o & OPT_ECHO)
                for (size_t i = 0; i < partial_.size(); ++i) *echo += "\b \b";
            partial_.clear();
            return false;
        }
        if (c == kEof) {
            lines_.push_back(partial_);   // an empty line reads as end of input
            partial_.clear();
            return true;
        }
        if (c != '\n' && partial_.size() + 1 >= rdSize_) return false;   // line full
        partial_ += c;
        if (o & OPT_ECHO) echoChar(c, echo);
        if (c != '\n') return false;
        lines_.push_back(partial_);
        partial_.clear();
        return true;
    }

    void echoChar(char c, std::string* echo) {
        if (c == '\n' && (options_ & OPT_CRMOD)) *echo += '\r';
        *echo += c;
    }

    // Up to n bytes of the input (under m_): one line in line mode.
    ssize_t take(void* buf, size_t n) {
        std::string* src = options_ & OPT_LINE ? &lines_.front() : &raw_;
        size_t k = std::min(n, src->size());
        std::memcpy(buf, src->data(), k);
        src->erase(0, k);
        if ((options_ & OPT_LINE) && src->empty()) lines_.pop_front();
        return static_cast<ssize_t>(k);
    }

    // Output. Host tty: written at once; waits (CPU released) while it is full, at most
    // kOutputWaitMs in all, then drops the rest. Serial channel: queued for the
    // driver, waiting while the output buffer is full. Echo never waits.
    void send(const char* p, size_t n, bool mayWait) {
        if (chan_) {
            while (n > 0) {
                size_t k;
                {
                    std::lock_guard<std::mutex> l(m_);
                    k = std::min(n, wrSize_ > out_.size() ? wrSize_ - out_.size() : 0);
                    out_.insert(out_.end(), p, p + k);
                    if (k < n && mayWait) writerWaits_ = true;
                }
                p += k;
                n -= k;
                chan_->pDrvFuncs->txStartup(chan_);
                if (n == 0 || !mayWait) return;
                if (semTake(wrSem_, WAIT_FOREVER) != OK) return;
            }
            return;
        }
        // A line that stays full for a whole wait is taken for unconnected: its output is
        // dropped at once from then on, until a write goes through without waiting (a
        // host tty) or the far end has read everything (our pseudo-terminal). On a host
        // tty the wait runs from the last byte the line took, so a slow line keeps all.
        int unread = 0;
        if (stalled_ && slave_ >= 0 && __real_ioctl(slave_, FIONREAD_HOST, &unread) == 0 && unread == 0)
            stalled_ = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputWaitMs);
        bool waited = false;
        while (n > 0) {
            ssize_t r = __real_write(fd_, p, n);
            if (r > 0) {
                p += r;
                n -= static_cast<size_t>(r);
                // A pty takes bytes into its own buffers whether or not anyone reads.
                if (slave_ < 0)
                    until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputWaitMs);
                continue;
            }
            if (r < 0 && errno != EAGAIN && errno != EINTR) return;
            waited = true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now()).count();
            if (!mayWait || stalled_) return;
            if (left <= 0) {
                stalled_ = true;
                return;
            }
            struct pollfd q{fd_, POLLOUT, 0};
            int ready;
            {
                VxHostCall hc;
                ready = __real_poll(&q, 1, static_cast<int>(left));
            }
            if (ready == 0) stalled_ = true;
        }
        if (!waited && slave_ < 0) stalled_ = false;
    }

    std::mutex m_;
    int fd_ = -1, slave_ = -1;
    bool pty_ = false;
    SIO_CHAN* chan_ = nullptr;
    SEM_ID rdSem_ = nullptr, wrSem_ = nullptr;
    size_t rdSize_, wrSize_;
    int options_ = OPT_RAW;
    int baud_ = 9600;
    int hwOpts_ = CREAD | CS8 | CLOCAL;   // 8N1, no flow control
    int mode_ = SIO_MODE_INT;
    bool stopped_ = false;
    bool writerWaits_ = false;
    std::atomic<bool> stalled_{false};
    std::string raw_, partial_;
    std::deque<std::string> lines_;
    std::deque<char> out_;
    SelList sel_;
};

class TtyFile : public File {
public:
    explicit TtyFile(std::shared_ptr<Tty> t) : tty_(std::move(t)) {}
    ssize_t read(void* buf, size_t n) override { return tty_->read(buf, n); }
    ssize_t write(const void* buf, size_t n) override { return tty_->write(buf, n); }
    int ioctl(int req, long arg) override { return tty_->ioctl(req, arg); }
    int fstat(struct stat* st) override {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0666;
        return 0;
    }
    unsigned ready(unsigned interest) override { return tty_->ready(interest); }
    SelList* selList() override { return tty_->selList(); }
    int hostPollFd() override { return tty_->hostFd(); }
    void pump() override { tty_->pump(); }

private:
    std::shared_ptr<Tty> tty_;
};

std::shared_ptr<File> Tty::open(const std::string& tail, int, mode_t) {
    if (!tail.empty()) { errno = ENOENT; return nullptr; }
    return std::make_shared<TtyFile>(std::static_pointer_cast<Tty>(shared_from_this()));
}

// The channel's callbacks get the Tty they belong to; the device table keeps it alive.
STATUS rxCallback(void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    char c = static_cast<char>(va_arg(ap, int));
    va_end(ap);
    static_cast<Tty*>(arg)->rxChar(c);
    return OK;
}

STATUS txCallback(void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    char* c = va_arg(ap, char*);
    va_end(ap);
    return static_cast<Tty*>(arg)->txChar(c) ? OK : ERROR;
}

} // namespace
} // namespace vxio

using namespace vxio;

extern "C" STATUS ttyDrv(void) { return OK; }

extern "C" STATUS ttyDevCreate(const char* name, SIO_CHAN* pSioChan, int rdBufSize, int wrtBufSize) {
    if (!name || !*name || !pSioChan || !pSioChan->pDrvFuncs || rdBufSize <= 0 || wrtBufSize <= 0) {
        errno = EINVAL;
        return ERROR;
    }
    if (devByName(name)) { errno = EEXIST; return ERROR; }
    SEM_ID rd = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    SEM_ID wr = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    if (!rd || !wr) {
        if (rd) semDelete(rd);
        if (wr) semDelete(wr);
        return ERROR;
    }
    auto t = std::make_shared<Tty>(name, pSioChan, rd, wr, static_cast<size_t>(rdBufSize),
                                   static_cast<size_t>(wrtBufSize));
    SIO_DRV_FUNCS* f = pSioChan->pDrvFuncs;
    f->callbackInstall(pSioChan, SIO_CALLBACK_GET_TX_CHAR, txCallback, t.get());
    f->callbackInstall(pSioChan, SIO_CALLBACK_PUT_RCV_CHAR, rxCallback, t.get());
    f->ioctl(pSioChan, SIO_MODE_SET, reinterpret_cast<void*>(static_cast<long>(SIO_MODE_INT)));
    return devAdd(t) == 0 ? OK : ERROR;
}

int vxTtyDevCreate(const char* devName, const char* hostTty, std::string* slavePath,
                   int rdBufSize, int wrtBufSize) {
    if (!devName || !*devName || rdBufSize <= 0 || wrtBufSize <= 0) { errno = EINVAL; return -1; }
    if (devByName(devName)) { errno = EEXIST; return -1; }
    int fd = -1, slave = -1;
    bool pty = !hostTty || !*hostTty;
    std::string path;
    if (pty) {
        fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
            if (fd >= 0) __real_close(fd);
            return -1;
        }
        char name[128];
        if (ptsname_r(fd, name, sizeof name) != 0) {
            __real_close(fd);
            return -1;
        }
        path = name;
        // Held open by us, so the master never sees a hang-up while no program has
        // the far end open.
        slave = __real_open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave >= 0) hostTtyRaw(slave);
    } else {
        path = hostTty;
        fd = __real_open(hostTty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        if (!isatty(fd)) {
            __real_close(fd);
            errno = ENOTTY;
            return -1;
        }
        hostTtyRaw(fd);
    }
    auto t = std::make_shared<Tty>(devName, fd, slave, pty, static_cast<size_t>(rdBufSize),
                                   static_cast<size_t>(wrtBufSize));
    if (!pty) t->applyLine();
    if (devAdd(t) != 0) return -1;
    if (slavePath) *slavePath = path;
    return 0;
}

int vxTtyDevDelete(const char* devName) {
    auto t = std::dynamic_pointer_cast<Tty>(devName ? devByName(devName) : nullptr);
    if (!t) { errno = ENODEV; return -1; }
    devRemove(devName);
    staleFilesOf(t.get());
    return 0;
}
