/*
 * Copies, deletes and measures files, with wildcards resolved by walking a folder. xcopy_verbose
 * and xdelete share one path: split separates the folder from the name pattern, match tests each
 * directory entry, and isFile lets only regular files through to the copy or the removal.
 */
#include "runtime/file_helpers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Splits "folder/pattern" at its last "/".
bool split(const char* path, std::string* folder, std::string* name) {
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    if (!slash) return false;
    folder->assign(path, static_cast<size_t>(slash - path));
    name->assign(slash + 1);
    return true;
}

// At a "*" the tails of the name are tried in turn, the empty one last, and the recursion matches
// the rest of the pattern. "a*c" on "abbc" tries "bbc", "bc" and then "c", which fits. The dot is
// an ordinary character, so "*.*" does not match a name without one.
bool match(const char* p, const char* n) {
    for (; *p; ++p, ++n) {
        if (*p == '*') {
            for (const char* rest = n;; ++rest) {
                if (match(p + 1, rest)) return true;
                if (!*rest) return false;
            }
        }
        if (!*n) return false;
        if (*p != '?' && std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*n)))
            return false;
    }
    return *n == 0;
}

// Keeps out folders, and with them "." and "..", which a plain "*" matches.
bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int NameMatches(const char* pattern, const char* name) { return pattern && name && match(pattern, name) ? 1 : 0; }

int CopyOneFile(const char* from, const char* to) {
    FILE* in = std::fopen(from, "rb");
    if (!in) return 0;
    FILE* out = std::fopen(to, "wb");
    if (!out) {
        std::fclose(in);
        return 0;
    }
    char buf[8192];
    size_t n;
    bool ok = true;
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0)
        if (std::fwrite(buf, 1, n, out) != n) ok = false;
    // fread returns 0 at the end of the file and on an error alike.
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    // Buffered bytes may reach the volume only here, so a full volume can first show up in fclose.
    if (std::fclose(out) != 0) ok = false;
    if (!ok) std::remove(to);
    return ok ? 1 : 0;
}

int xcopy_verbose(const char* pattern, const char* folder, int) {
    std::string dir, name;
    if (!split(pattern, &dir, &name) || !folder) return -1;
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int result = 0;
    while (dirent* e = readdir(d)) {
        if (!match(name.c_str(), e->d_name)) continue;
        std::string from = dir + "/" + e->d_name;
        if (!isFile(from)) continue;
        if (!CopyOneFile(from.c_str(), (std::string(folder) + "/" + e->d_name).c_str())) result = -1;
    }
    closedir(d);
    return result;
}

int xdelete(const char* pattern) {
    std::string dir, name;
    if (!split(pattern, &dir, &name)) return 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    int deleted = 0;
    while (dirent* e = readdir(d)) {
        if (!match(name.c_str(), e->d_name)) continue;
        std::string path = dir + "/" + e->d_name;
        if (isFile(path) && std::remove(path.c_str()) == 0) ++deleted;
    }
    closedir(d);
    return deleted;
}

uint64_t fileSize(const char* path) {
    struct stat st;
    // An empty file gives 0 too, so the result does not tell it from a missing one.
    if (!path || stat(path, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

int DrvInfo(const char* path, uint64_t* freeBytes, uint64_t* totalBytes) {
    struct statfs st;
    if (!path || statfs(path, &st) != 0) return -1;
    // Widened before multiplying: 1,000,000 blocks of 32,768 bytes are 32,768,000,000, more than
    // 32 bits hold.
    if (freeBytes) *freeBytes = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
    if (totalBytes) *totalBytes = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
    return 0;
}
