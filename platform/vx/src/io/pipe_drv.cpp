// pipeDrv: message pipes. A reader or writer that has to wait takes a kernel
// semaphore, so it gives up the CPU and a higher-priority task it readies runs at once.
#include "io_internal.h"

#include <pipeDrv.h>
#include <semLib.h>
#include <vx/io.h>
#include <vx/kernel.h>

#include <cstring>
#include <deque>

namespace vxio {
namespace {

// Keeps whole messages in a bounded queue under one mutex and moves them between tasks through
// read() and write(). The two binary semaphores carry no count: a give only means "look again", so
// both calls loop and check the queue under the lock before they act. Each open yields a PipeFile
// that forwards to the shared Pipe and adds its own non-blocking flag. Creation makes the
// semaphores before the device is added; deletion takes the name out of the table first, then
// calls kill() to turn waiters away.
class Pipe : public Device {
public:
    Pipe(const std::string& name, int msgs, int bytes, SEM_ID rd, SEM_ID wr)
        : Device(name, VX_DRV_PIPE), maxMsgs_(msgs), msgSize_(bytes), rdSem_(rd), wrSem_(wr) {}
    ~Pipe() override {
        if (vxKernelRunning()) {
            // PipeFile holds a shared_ptr to its Pipe, so the semaphores outlast every open file
            // object.
            semDelete(rdSem_);
            semDelete(wrSem_);
        }
    }

    std::shared_ptr<File> open(const std::string& tail, int, mode_t) override;

    // One call takes one message. A short buffer loses the tail: a 10-byte message read with n = 4
    // returns 4 and the other 6 bytes are gone. An empty message returns 0.
    ssize_t read(void* buf, size_t n, bool nonBlock) {
        for (;;) {
            std::vector<char> msg;
            bool more = false, got = false;
            {
                std::lock_guard<std::mutex> l(m_);
                if (deleted_) { errno = EBADF; return -1; }
                if (!msgs_.empty()) {
                    // Moved out under the lock, so the copy to the caller and the gives below run
                    // without m_; a task readied by a give needs that mutex at once.
                    msg = std::move(msgs_.front());
                    msgs_.pop_front();
                    more = !msgs_.empty();
                    got = true;
                }
            }
            if (got) {
                // A waiting writer has room now; a second reader has a message.
                semGive(wrSem_);
                // Passes the wake-up on. Two writes before a reader runs leave the binary
                // semaphore merely full, so without this a second waiting reader would sleep
                // beside a queued message.
                if (more) semGive(rdSem_);
                sel_.wake();
                size_t k = std::min(n, msg.size());
                if (k) std::memcpy(buf, msg.data(), k);
                return static_cast<ssize_t>(k);
            }
            if (nonBlock) { errno = EAGAIN; return -1; }
            // The token may be left over from a message that was read without waiting; the loop
            // then finds the queue empty and waits again.
            if (semTake(rdSem_, WAIT_FOREVER) != OK) { errno = EBADF; return -1; }
            chainIfDeleted(rdSem_);
        }
    }

    ssize_t write(const void* buf, size_t n, bool nonBlock) {
        // An oversized message is refused whole, never split; n equal to msgSize_ still fits.
        if (n > static_cast<size_t>(msgSize_)) { errno = EMSGSIZE; return -1; }
        for (;;) {
            bool put = false, room = false;
            {
                std::lock_guard<std::mutex> l(m_);
                if (deleted_) { errno = EBADF; return -1; }
                if (msgs_.size() < static_cast<size_t>(maxMsgs_)) {
                    auto* p = static_cast<const char*>(buf);
                    msgs_.emplace_back(p, p + n);
                    put = true;
                    room = msgs_.size() < static_cast<size_t>(maxMsgs_);
                }
            }
            if (put) {
                // The writers' counterpart of the chain in read(): one give may stand for several
                // freed slots, so a writer that leaves room readies the next one.
                if (room) semGive(wrSem_);
                sel_.wake();
                semGive(rdSem_);   // may run a higher-priority reader here
                return static_cast<ssize_t>(n);
            }
            if (nonBlock) { errno = EAGAIN; return -1; }
            if (semTake(wrSem_, WAIT_FOREVER) != OK) { errno = EBADF; return -1; }
            chainIfDeleted(wrSem_);
        }
    }

    // Queries return from inside the lock; only a flush breaks out of the switch to the wake-ups
    // below, which must run after m_ is released.
    int ioctl(int req, long arg) {
        int* out = reinterpret_cast<int*>(arg);
        {
            std::lock_guard<std::mutex> l(m_);
            switch (req) {
            case FIONMSGS:
                if (out) *out = static_cast<int>(msgs_.size());
                return 0;
            case FIONREAD:
                // Size of the front message alone, not the total queued. An empty message at the
                // front gives 0, just as an empty queue does.
                if (out) *out = msgs_.empty() ? 0 : static_cast<int>(msgs_.front().size());
                return 0;
            case FIONFREE:
                // Counts free slots at full message size: 10 slots of 100 bytes with 3 messages
                // queued give 700, however short those 3 are.
                if (out) *out = (maxMsgs_ - static_cast<int>(msgs_.size())) * msgSize_;
                return 0;
            case FIOFLUSH:
                msgs_.clear();
                break;
            default:
                errno = S_ioLib_UNKNOWN_REQUEST;
                return -1;
            }
        }
        // After a flush writers may go on.
        semGive(wrSem_);
        sel_.wake();
        return 0;
    }

    unsigned ready(unsigned interest) {
        std::lock_guard<std::mutex> l(m_);
        unsigned r = 0;
        // A deleted pipe counts as ready both ways, so a caller goes on to read or write and gets
        // EBADF there instead of waiting.
        if (!msgs_.empty() || deleted_) r |= kReadable;
        if (msgs_.size() < static_cast<size_t>(maxMsgs_) || deleted_) r |= kWritable;
        return r & interest;
    }

    // Forced deletion: every waiter wakes and fails.
    void kill() {
        {
            std::lock_guard<std::mutex> l(m_);
            // Must be set before the gives, or a woken task would find nothing changed and wait
            // again.
            deleted_ = true;
        }
        staleFilesOf(this);
        semGive(rdSem_);
        semGive(wrSem_);
        sel_.wake();
    }

    SelList* selList() { return &sel_; }
    int opens() {
        std::lock_guard<std::mutex> l(m_);
        return opens_;
    }
    void opened(int d) {
        std::lock_guard<std::mutex> l(m_);
        opens_ += d;
    }

private:
    // A give readies one waiter only. Each task woken after deletion gives the semaphore again, so
    // the wake-up runs through all waiters, and each then fails on deleted_ at the top of its
    // loop.
    void chainIfDeleted(SEM_ID s) {
        bool dead;
        {
            std::lock_guard<std::mutex> l(m_);
            dead = deleted_;
        }
        if (dead) semGive(s);
    }

    std::mutex m_;
    const int maxMsgs_, msgSize_;
    SEM_ID rdSem_, wrSem_;
    std::deque<std::vector<char>> msgs_;
    SelList sel_;
    bool deleted_ = false;
    // Raised by the PipeFile constructor and lowered by its first close(); pipeDevDelete() refuses
    // while it is above zero unless forced.
    int opens_ = 0;
};

class PipeFile : public File {
public:
    explicit PipeFile(std::shared_ptr<Pipe> p) : pipe_(std::move(p)) { pipe_->opened(1); }
    ssize_t read(void* buf, size_t n) override { return pipe_->read(buf, n, nonBlock_); }
    ssize_t write(const void* buf, size_t n) override { return pipe_->write(buf, n, nonBlock_); }
    int ioctl(int req, long arg) override {
        // Handled here and not passed on, since the mode belongs to this open; other files on the
        // same pipe keep theirs.
        if (req == FIONBIO) {
            nonBlock_ = arg && *reinterpret_cast<int*>(arg) != 0;
            return 0;
        }
        return pipe_->ioctl(req, arg);
    }
    int fstat(struct stat* st) override {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFIFO | 0666;
        return 0;
    }
    int close() override {
        // A repeated close must not lower the count twice, or the pipe would look unused while
        // another file is open.
        if (!closed_) pipe_->opened(-1);
        closed_ = true;
        return 0;
    }
    unsigned ready(unsigned interest) override { return pipe_->ready(interest); }
    SelList* selList() override { return pipe_->selList(); }

private:
    std::shared_ptr<Pipe> pipe_;
    bool nonBlock_ = false;
    bool closed_ = false;
};

std::shared_ptr<File> Pipe::open(const std::string& tail, int flags, mode_t) {
    if (!tail.empty()) { errno = ENOENT; return nullptr; }
    auto f = std::make_shared<PipeFile>(std::static_pointer_cast<Pipe>(shared_from_this()));
    if (flags & O_NONBLOCK) {
        int on = 1;
        f->ioctl(FIONBIO, reinterpret_cast<long>(&on));
    }
    return f;
}

} // namespace
} // namespace vxio

using namespace vxio;

extern "C" STATUS pipeDrv(void) { return OK; }

extern "C" STATUS pipeDevCreate(const char* name, int nMessages, int nBytes) {
    if (!name || !*name || nMessages <= 0 || nBytes <= 0) { errno = EINVAL; return ERROR; }
    if (devByName(name)) { errno = EEXIST; return ERROR; }
    // Both start empty, which suits a new pipe: the queue is checked before any wait, so the first
    // writer finds room without a token.
    SEM_ID rd = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    SEM_ID wr = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    if (!rd || !wr) {
        if (rd) semDelete(rd);
        if (wr) semDelete(wr);
        return ERROR;
    }
    auto p = std::make_shared<Pipe>(name, nMessages, nBytes, rd, wr);
    return devAdd(p) == 0 ? OK : ERROR;
}

extern "C" STATUS pipeDevDelete(const char* name, BOOL force) {
    // A null name, an unknown name and a device that is not a pipe all end as a null p. The
    // reference also keeps the Pipe alive through kill() after the table has dropped it.
    auto p = std::dynamic_pointer_cast<Pipe>(name ? devByName(name) : nullptr);
    if (!p) { errno = S_iosLib_DEVICE_NOT_FOUND; return ERROR; }
    if (p->opens() > 0 && !force) { errno = EBUSY; return ERROR; }
    devRemove(name);
    p->kill();
    return OK;
}
