// stdio streams over the I/O system: fopen of a device file is a C-library stream
// whose reads and writes are the I/O system's (fopencookie), so every stdio call works
// on it unwrapped. fdopen of a host descriptor that may block (socket, tty) makes such
// a stream too, so that its reads release the CPU.
#include "io_internal.h"

#include <stdio_ext.h>

#include <map>

using namespace vxio;

namespace {

struct Streams {
    std::mutex m;
    std::map<FILE*, int> fdOf;
};
Streams& streams() {
    static Streams* s = new Streams;
    return *s;
}

struct Cookie {
    int fd;
    FILE* fp = nullptr;
    bool kept = false;   // a standard descriptor's stream (stdStreamOver)
};

ssize_t cookieRead(void* c, char* buf, size_t n) {
    ssize_t r = ioRead(static_cast<Cookie*>(c)->fd, buf, n);
    return r < 0 ? -1 : r;
}

ssize_t cookieWrite(void* c, const char* buf, size_t n) {
    // The C library takes 0 as an error; a short write is retried by it.
    ssize_t r = ioWrite(static_cast<Cookie*>(c)->fd, buf, n);
    return r <= 0 ? -1 : r;
}

int cookieSeek(void* c, off64_t* pos, int whence) {
    off_t r = ioLseek(static_cast<Cookie*>(c)->fd, *pos, whence);
    if (r < 0) return -1;
    *pos = r;
    return 0;
}

int cookieClose(void* c) {
    auto* k = static_cast<Cookie*>(c);
    {
        Streams& s = streams();
        std::lock_guard<std::mutex> l(s.m);
        s.fdOf.erase(k->fp);
    }
    if (k->kept) {
        k->fp = nullptr;
        return 0;
    }
    int r = ioClose(k->fd);
    delete k;
    return r;
}

int flagsOf(const char* mode, int* flags) {
    int f;
    switch (mode[0]) {
    case 'r': f = O_RDONLY; break;
    case 'w': f = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': f = O_WRONLY | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return -1;
    }
    for (const char* p = mode + 1; *p; ++p) {
        if (*p == '+') f = (f & ~O_ACCMODE) | O_RDWR;
        if (*p == 'x') f |= O_EXCL;
    }
    *flags = f;
    return 0;
}

FILE* makeStream(int fd, const char* mode, Cookie* k) {
    FILE* fp = fopencookie(k, mode, {cookieRead, cookieWrite, cookieSeek, cookieClose});
    if (!fp) return nullptr;
    k->fp = fp;
    // One CPU: a stream lock would only deadlock a task that blocks inside a read.
    __fsetlocking(fp, FSETLOCKING_BYCALLER);
    // Line by line to a terminal, as a stream on a tty always is.
    const int real = stdRedirect(fd);
    bool tty = fdGet(real) ? ioIoctl(real, FIOISATTY, 0) == TRUE : isatty(real) == 1;
    if (tty) setvbuf(fp, nullptr, _IOLBF, BUFSIZ);
    Streams& s = streams();
    std::lock_guard<std::mutex> l(s.m);
    s.fdOf[fp] = fd;
    return fp;
}

} // namespace

FILE* vxio::streamOver(int fd, const char* mode) {
    auto* k = new Cookie{fd};
    FILE* fp = makeStream(fd, mode, k);
    if (!fp) delete k;
    return fp;
}

FILE* vxio::stdStreamOver(int stdFd) {
    // Made once per descriptor and kept, with its cookie: it stands for the descriptor
    // number, not for one open file, and a task may still be inside a read on it when
    // the descriptor goes back to the host.
    static Cookie kept[3] = {{0, nullptr, true}, {1, nullptr, true}, {2, nullptr, true}};
    static FILE* made[3] = {nullptr, nullptr, nullptr};
    if (stdFd < 0 || stdFd > 2) return nullptr;
    if (made[stdFd] && !kept[stdFd].fp) made[stdFd] = nullptr;   // closed by its user
    if (!made[stdFd]) {
        made[stdFd] = makeStream(stdFd, stdFd == 0 ? "r" : "w", &kept[stdFd]);
        if (made[stdFd] && stdFd == 2) setvbuf(made[stdFd], nullptr, _IONBF, 0);
    }
    return made[stdFd];
}

extern "C" {

FILE* __wrap_fopen(const char* path, const char* mode) {
    if (!path || !mode) { errno = EINVAL; return nullptr; }
    Resolved r = resolve(path);
    if (!r.dev) return __real_fopen(r.full.c_str(), mode);
    int flags;
    if (flagsOf(mode, &flags) != 0) return nullptr;
    int fd = ioOpen(path, flags, 0666);
    if (fd < 0) return nullptr;
    FILE* fp = streamOver(fd, mode);
    if (!fp) ioClose(fd);
    return fp;
}

FILE* __wrap_fopen64(const char* path, const char* mode) { return __wrap_fopen(path, mode); }

FILE* __wrap_fdopen(int fd, const char* mode) {
    if (!mode) { errno = EINVAL; return nullptr; }
    if (fdGet(fd) || hostMayBlock(fd)) return streamOver(fd, mode);
    return __real_fdopen(fd, mode);
}

int __wrap_fileno(FILE* fp) {
    {
        Streams& s = streams();
        std::lock_guard<std::mutex> l(s.m);
        auto it = s.fdOf.find(fp);
        if (it != s.fdOf.end()) return it->second;
    }
    return __real_fileno(fp);
}

} // extern "C"
