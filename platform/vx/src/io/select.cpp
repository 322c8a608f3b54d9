// select() and poll() across the I/O system's descriptors and host descriptors. Our
// drivers wake a waiting select through an eventfd of the waiting thread; host
// descriptors (sockets, the ttys under serial devices) are waited on by the host poll,
// with the CPU released.
#include "io_internal.h"

#include <sysLib.h>
#include <vx/kernel.h>

#include <sys/eventfd.h>

#include <chrono>
#include <climits>

namespace vxio {
namespace {

// Waits for readiness on a mix of I/O system files and host descriptors, and gives both poll() and
// select() that one wait. Each round of ioPoll() registers the waiter with the files' SelLists,
// checks readiness, sleeps if nothing is ready, unregisters and then reports or starts again. A
// wake-up therefore carries no result; the next check finds it. The select() wrapper turns its
// sets into pollfd entries and the answer back into sets. The eventfd is kept per thread and
// reused, so each round must leave it drained.
int wakeFd() {
    thread_local int fd = -1;
    if (fd < 0) fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

// The kernel's clock (virtual in virtual-clock mode) once it runs.
int64_t nowMs() {
    if (vxKernelRunning()) return static_cast<int64_t>(vxClockNs() / 1000000);
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

unsigned interestOf(short events) {
    return ((events & (POLLIN | POLLRDNORM)) ? kReadable : 0) |
           ((events & (POLLOUT | POLLWRNORM)) ? kWritable : 0);
}

// Masked with the request, so a caller that asked for POLLRDNORM alone is not handed POLLIN.
short eventsOf(unsigned ready, short events) {
    short r = 0;
    if (ready & kReadable) r |= events & (POLLIN | POLLRDNORM);
    if (ready & kWritable) r |= events & (POLLOUT | POLLWRNORM);
    return r;
}

} // namespace

int ioPoll(struct pollfd* fds, nfds_t n, int timeoutMs) {
    std::vector<std::shared_ptr<File>> files(n);
    bool ours = false;
    std::vector<int> real(n);   // after the standard-descriptor redirection
    for (nfds_t i = 0; i < n; ++i) {
        real[i] = stdRedirect(fds[i].fd);
        files[i] = fdGet(real[i]);
        // A redirected descriptor counts as ours even if it leads to a host one, because the host
        // poll would watch the number before redirection.
        ours = ours || files[i] || real[i] != fds[i].fd;
    }
    if (!ours) {
        VxHostCall hc;
        return __real_poll(fds, n, timeoutMs);
    }
    // Ours alone (no host descriptor to watch): wait on a semaphore, as a task waits.
    bool hostToo = false;
    for (nfds_t i = 0; i < n; ++i)
        hostToo = hostToo || !files[i] || ((fds[i].events & POLLIN) && files[i]->hostPollFd() >= 0);
    SelWaiter me;
    // A semaphore serves only when every wake-up comes from a driver. Outside a task, with a host
    // descriptor to watch, or if creation fails, the eventfd is used, since the host poll can
    // watch it beside the others.
    if (!hostToo && vxIsTask()) me.sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!me.sem) me.efd = wakeFd();
    const int efd = me.efd;
    // Fixed once, so rounds that wake without a result do not stretch the timeout; -1 means no
    // limit.
    const int64_t deadline = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
    // Deletes the semaphore on every return path. By then each round has taken the waiter off the
    // lists.
    struct SemGone {
        SEM_ID s;
        ~SemGone() {
            if (s) semDelete(s);
        }
    } semGone{me.sem};
    for (;;) {
        std::vector<struct pollfd> host;
        std::vector<nfds_t> hostOf;      // index into fds of each host entry (n: none)
        int ready = 0;
        for (nfds_t i = 0; i < n; ++i) {
            fds[i].revents = 0;
            if (!files[i]) {
                host.push_back({real[i], fds[i].events, 0});
                hostOf.push_back(i);
                continue;
            }
            File& f = *files[i];
            // Registered before the check, so a change after it still wakes us.
            if (SelList* s = f.selList()) s->add(me);
            if (f.stale) {
                fds[i].revents = POLLNVAL;
                ++ready;
                continue;
            }
            // Brings waiting host input into the file first, so that ready() can see it.
            f.pump();
            unsigned want = interestOf(fds[i].events);
            fds[i].revents = eventsOf(f.ready(want), fds[i].events);
            if (fds[i].revents) {
                ++ready;
            } else if ((want & kReadable) && f.hostPollFd() >= 0) {
                // Watched only as a wake-up: the index n keeps its result out of fds, and the next
                // round pumps the file and asks ready() again.
                host.push_back({f.hostPollFd(), POLLIN, 0});
                hostOf.push_back(n);
            }
        }
        // Taken before the eventfd is appended, so the result loop never reaches that entry.
        const size_t nHost = host.size();
        int wait = 0;
        // With something ready already, the wait is 0, but host descriptors are still polled once
        // so that they are reported in the same call.
        if (!ready) wait = deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - nowMs()));
        int rc = 0;
        if (me.sem) {
            if (wait != 0) {
                // Rounded up to whole ticks so the wait does not end early: 25 ms at 60 ticks a
                // second is (1500 + 999) / 1000 = 2 ticks.
                int ticks = wait < 0 ? WAIT_FOREVER
                                     : std::max(1, static_cast<int>((static_cast<int64_t>(wait) * sysClkRateGet() + 999) / 1000));
                semTake(me.sem, ticks);
            }
        } else {
            host.push_back({efd, POLLIN, 0});
            if (wait != 0) {
                VxHostCall hc;
                rc = __real_poll(host.data(), host.size(), wait);
            } else {
                rc = __real_poll(host.data(), host.size(), 0);
            }
        }
        // Saved because the unregistering and the draining read below can change errno.
        int e = errno;
        for (auto& f : files)
            if (f)
                if (SelList* s = f->selList()) s->remove(me);
        uint64_t drain;
        // Drained after the waiter has left the lists; a leftover count would end the next wait on
        // this thread at once.
        if (efd >= 0)
            while (__real_read(efd, &drain, sizeof drain) > 0) {}
        if (rc < 0) {
            errno = e;
            return -1;
        }
        for (size_t k = 0; k < nHost; ++k) {
            if (hostOf[k] == n || !host[k].revents) continue;
            fds[hostOf[k]].revents = host[k].revents;
            ++ready;
        }
        if (ready) return ready;
        // A timeout of 0 ends here after a single pass; a wake-up before the deadline starts
        // another round.
        if (deadline >= 0 && nowMs() >= deadline) return 0;
    }
}

} // namespace vxio

using namespace vxio;

extern "C" {

int __wrap_poll(struct pollfd* fds, nfds_t n, int timeout) { return ioPoll(fds, n, timeout); }

int __wrap_select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* tv) {
    bool ours = false;
    // The scan for our descriptors is skipped when fdAny() reports none.
    if (fdAny())
        for (int fd = 0; fd < nfds && !ours; ++fd)
            if ((r && FD_ISSET(fd, r)) || (w && FD_ISSET(fd, w)) || (e && FD_ISSET(fd, e)))
                ours = fdGet(stdRedirect(fd)) != nullptr || stdRedirect(fd) != fd;
    if (!ours) {
        VxHostCall hc;
        return __real_select(nfds, r, w, e, tv);
    }
    std::vector<struct pollfd> p;
    for (int fd = 0; fd < nfds; ++fd) {
        short ev = 0;
        if (r && FD_ISSET(fd, r)) ev |= POLLIN;
        if (w && FD_ISSET(fd, w)) ev |= POLLOUT;
        if (e && FD_ISSET(fd, e)) ev |= POLLPRI;
        if (ev) p.push_back({fd, ev, 0});
    }
    int ms = -1;
    if (tv) {
        // Microseconds round up, so 1 us waits 1 ms instead of becoming a pure poll, while a zero
        // timeout stays 0.
        long long t = tv->tv_sec * 1000LL + (tv->tv_usec + 999) / 1000;
        ms = t > INT_MAX ? INT_MAX : static_cast<int>(t);
    }
    int rc = ioPoll(p.data(), p.size(), ms);
    if (rc < 0) return -1;
    // Checked before the sets are cleared, so on EBADF the caller's sets are left as they were.
    for (auto& q : p)
        if (q.revents & POLLNVAL) { errno = EBADF; return -1; }
    if (r) FD_ZERO(r);
    if (w) FD_ZERO(w);
    if (e) FD_ZERO(e);
    // Counts set bits, not descriptors as rc does: one that is both readable and writable adds 2.
    int count = 0;
    for (auto& q : p) {
        // Hang-up and error count as readable, so the caller's read meets the end of input or the
        // error.
        if (r && (q.events & POLLIN) && (q.revents & (POLLIN | POLLHUP | POLLERR))) {
            FD_SET(q.fd, r);
            ++count;
        }
        if (w && (q.events & POLLOUT) && (q.revents & (POLLOUT | POLLERR))) {
            FD_SET(q.fd, w);
            ++count;
        }
        if (e && (q.events & POLLPRI) && (q.revents & POLLPRI)) {
            FD_SET(q.fd, e);
            ++count;
        }
    }
    if (tv && rc == 0) tv->tv_sec = tv->tv_usec = 0;
    return count;
}

} // extern "C"
