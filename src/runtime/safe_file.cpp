#include "runtime/safe_file.h"

#include <ioLib.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Reads the file back and compares: a card that takes the write but hands back other
// bytes must not replace a good file.
bool holds(const std::string& path, const void* data, size_t length) {
    int fd = open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    std::unique_ptr<char[]> back(new (std::nothrow) char[length + 1]);
    bool ok = back != nullptr;
    size_t got = 0;
    while (ok && got < length + 1) {
        ssize_t n = read(fd, back.get() + got, length + 1 - got);
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return ok && got == length && memcmp(back.get(), data, length) == 0;
}

}  // namespace

int SafeFileSync(int fd) {
    // A descriptor that knows no sync (not a volume file) has nothing buffered to lose.
    if (ioctl(fd, FIOSYNC, 0) == 0) return 1;
    return errno == ENOTTY || errno == EINVAL || errno == S_ioLib_UNKNOWN_REQUEST ? 1 : 0;
}

std::string SafeFileTempPath(const char* path) { return std::string(path ? path : "") + "$"; }

int SafeFileWriteTemp(const char* path, const void* data, size_t length) {
    if (!path || (!data && length)) return 0;
    std::string tmp = SafeFileTempPath(path);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    bool ok = true;
    size_t done = 0;
    const char* p = static_cast<const char*>(data);
    while (ok && done < length) {
        ssize_t n = write(fd, p + done, length - done);
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // On the card's own media before the rename makes it the file.
    if (ok && !SafeFileSync(fd)) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok) ok = holds(tmp, data, length);
    if (!ok) remove(tmp.c_str());
    return ok ? 1 : 0;
}

int SafeFileCommit(const char* path) {
    if (!path) return 0;
    std::string tmp = SafeFileTempPath(path);
    if (rename(tmp.c_str(), path) == 0) return 1;
    if (!exists(tmp)) return 0;   // nothing to commit: the file stays as it is
    // A volume that does not rename over an existing file.
    remove(path);
    if (rename(tmp.c_str(), path) == 0) return 1;
    remove(tmp.c_str());
    return 0;
}

int SafeFileWrite(const char* path, const void* data, size_t length) {
    int written = SafeFileWriteTemp(path, data, length);
    if (written != 1) return written;
    return SafeFileCommit(path);
}

void SafeFilePairRecover(const char* first, const char* second, bool (*secondValid)(const char* path)) {
    std::string firstTmp = SafeFileTempPath(first);
    std::string secondTmp = SafeFileTempPath(second);
    if (exists(firstTmp)) {
        // The first file was not renamed yet: the pair was never committed.
        remove(firstTmp.c_str());
        remove(secondTmp.c_str());
        return;
    }
    if (!exists(secondTmp)) return;
    // Committed, and interrupted before the second rename: finish it. The second file
    // was complete before the commit; a "$" file that is not whole was left by a
    // plain write of that file alone and is dropped.
    if (!secondValid || secondValid(secondTmp.c_str())) SafeFileCommit(second);
    else remove(secondTmp.c_str());
}

void SafeFilePairDiscard(const char* first, const char* second) {
    remove(SafeFileTempPath(first).c_str());
    remove(SafeFileTempPath(second).c_str());
}
