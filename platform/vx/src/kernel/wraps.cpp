// Host calls the firmware makes by their usual names (kernel.wrap). Made by a task,
// they release the CPU while they block; made by any other thread, or before the
// kernel starts, they go straight to the host. Host mutexes and condition variables
// (pthread_mutex_lock when contended, pthread_cond_*wait) release it too, so a task
// waiting for another task's host mutex or signal lets that task run; those waits do
// not hold the virtual clock, and a timed condition wait times out in host time. Sleeps of a task are kernel delays, so
// they follow the kernel's clock (virtual or real) in whole ticks, as on the board.
#include "core.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

extern "C" {
int __real_pthread_join(pthread_t, void**);
int __real_accept(int, sockaddr*, socklen_t*);
int __real_accept4(int, sockaddr*, socklen_t*, int);
int __real_connect(int, const sockaddr*, socklen_t);
ssize_t __real_recv(int, void*, size_t, int);
ssize_t __real_recvfrom(int, void*, size_t, int, sockaddr*, socklen_t*);
ssize_t __real_recvmsg(int, msghdr*, int);
ssize_t __real_send(int, const void*, size_t, int);
ssize_t __real_sendto(int, const void*, size_t, int, const sockaddr*, socklen_t);
ssize_t __real_sendmsg(int, const msghdr*, int);
int __real_socket(int, int, int);
unsigned __real_sleep(unsigned);
int __real_usleep(useconds_t);
int __real_nanosleep(const timespec*, timespec*);
int __real_pthread_mutex_lock(pthread_mutex_t*);
int __real_pthread_cond_wait(pthread_cond_t*, pthread_mutex_t*);
int __real_pthread_cond_timedwait(pthread_cond_t*, pthread_mutex_t*, const timespec*);
int __real_pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
// std::condition_variable::wait(std::unique_lock<std::mutex>&), which lives in the host's
// C++ library and so never reaches the pthread_cond_wait wrap.
void __real__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(std::condition_variable*,
                                                                     std::unique_lock<std::mutex>*);
}

namespace vxk {
int spawnPthread(pthread_t* th, const pthread_attr_t* attr, void* (*fn)(void*), void* arg);
}

using namespace vxk;

namespace {

bool hostCallReleases() {
    return vxIsTask() && !tlIsr;
}

// Kernel delay for a host sleep; returns false when the caller is not a task.
bool taskSleepNs(uint64_t ns) {
    if (!hostCallReleases()) return false;
    uint64_t tickNs = K.tickNs;
    uint64_t ticks = (ns + tickNs - 1) / tickNs;
    if (ticks > uint64_t(INT32_MAX)) ticks = INT32_MAX;
    taskDelay(_Vx_ticks_t(ticks));
    return true;
}

template <typename F>
auto released(F&& f) {
    if (!hostCallReleases()) return f();
    int e;
    vxHostCallBegin();
    auto r = f();
    e = errno;
    vxHostCallEnd();
    errno = e;
    return r;
}

// A task waiting for a host mutex or condition another task holds or signals must let
// that task run. The kernel's own lock is taken plainly.
template <typename F>
int waitForTask(pthread_mutex_t* m, F&& f) {
    if (m == K.mu.native_handle() || !hostCallReleases()) return f();
    hostCallBegin(false);
    int r = f();
    vxHostCallEnd();
    return r;
}

// Real sockets would let time pass outside the virtual clock.
bool refuseSocket() {
    if (vxVirtualClock()) {
        errno = EACCES;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

int __wrap_pthread_create(pthread_t* th, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    if (!hostCallReleases()) return __real_pthread_create(th, attr, fn, arg);
    return spawnPthread(th, attr, fn, arg);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
    if (m == K.mu.native_handle() || !hostCallReleases()) return __real_pthread_mutex_lock(m);
    // The mutex is taken only while this task holds the CPU: a task that took it with
    // the CPU released and then waited for the CPU would stall interrupt level (which
    // holds the CPU) as soon as an interrupt routine wants the same mutex.
    for (;;) {
        int r = pthread_mutex_trylock(m);
        if (r != EBUSY) return r;
        r = waitForTask(m, [&] {
            int l = __real_pthread_mutex_lock(m);
            if (l == 0) pthread_mutex_unlock(m);
            return l;
        });
        if (r != 0) return r;
    }
}

int __wrap_pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    return waitForTask(m, [&] { return __real_pthread_cond_wait(c, m); });
}

int __wrap_pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t) {
    return waitForTask(m, [&] { return __real_pthread_cond_timedwait(c, m, t); });
}

int __wrap_pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clk, const timespec* t) {
    return waitForTask(m, [&] { return __real_pthread_cond_clockwait(c, m, clk, t); });
}

void __wrap__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(std::condition_variable* cv,
                                                                     std::unique_lock<std::mutex>* lk) {
    waitForTask(lk->mutex()->native_handle(), [&] {
        __real__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(cv, lk);
        return 0;
    });
}

int __wrap_pthread_join(pthread_t th, void** ret) {
    return released([&] { return __real_pthread_join(th, ret); });
}

int __wrap_socket(int domain, int type, int protocol) {
    if (domain != AF_UNIX && vxIsTask() && refuseSocket()) return -1;
    return __real_socket(domain, type, protocol);
}

int __wrap_accept(int fd, sockaddr* a, socklen_t* l) {
    return released([&] { return __real_accept(fd, a, l); });
}

int __wrap_accept4(int fd, sockaddr* a, socklen_t* l, int flags) {
    return released([&] { return __real_accept4(fd, a, l, flags); });
}

int __wrap_connect(int fd, const sockaddr* a, socklen_t l) {
    return released([&] { return __real_connect(fd, a, l); });
}

ssize_t __wrap_recv(int fd, void* b, size_t n, int f) {
    return released([&] { return __real_recv(fd, b, n, f); });
}

ssize_t __wrap_recvfrom(int fd, void* b, size_t n, int f, sockaddr* a, socklen_t* l) {
    return released([&] { return __real_recvfrom(fd, b, n, f, a, l); });
}

ssize_t __wrap_recvmsg(int fd, msghdr* m, int f) {
    return released([&] { return __real_recvmsg(fd, m, f); });
}

ssize_t __wrap_send(int fd, const void* b, size_t n, int f) {
    return released([&] { return __real_send(fd, b, n, f); });
}

ssize_t __wrap_sendto(int fd, const void* b, size_t n, int f, const sockaddr* a, socklen_t l) {
    return released([&] { return __real_sendto(fd, b, n, f, a, l); });
}

ssize_t __wrap_sendmsg(int fd, const msghdr* m, int f) {
    return released([&] { return __real_sendmsg(fd, m, f); });
}

unsigned __wrap_sleep(unsigned s) {
    if (taskSleepNs(uint64_t(s) * 1000000000ull)) return 0;
    return __real_sleep(s);
}

int __wrap_usleep(useconds_t us) {
    if (taskSleepNs(uint64_t(us) * 1000ull)) return 0;
    return __real_usleep(us);
}

int __wrap_nanosleep(const timespec* req, timespec* rem) {
    if (req && req->tv_nsec >= 0 && req->tv_nsec < 1000000000 && req->tv_sec >= 0 &&
        taskSleepNs(uint64_t(req->tv_sec) * 1000000000ull + uint64_t(req->tv_nsec))) {
        if (rem) *rem = timespec{0, 0};
        return 0;
    }
    return __real_nanosleep(req, rem);
}

}  // extern "C"
