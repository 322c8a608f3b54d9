/*
 * Builds a temporary host folder on the first kernel() call, starts the kernel, mounts the
 * folder's sd0 subfolder as the card and sends the log to a file beside it. A non-empty gCard
 * marks setup as done, so the clock chosen by the first call holds for the whole process. A setup
 * failure aborts, except a log file that cannot be opened. An exit handler deletes the folder.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <logLib.h>
#include <vx/io.h>
#include <vx/kernel.h>

namespace fuzz {

namespace {
std::string gRoot;
std::string gCard;

void removeRoot() {
    std::error_code ignored;
    if (!gRoot.empty()) std::filesystem::remove_all(gRoot, ignored);
}
}  // namespace

const std::string& kernel(bool realClock) {
    if (!gCard.empty()) return gCard;
    // A card in memory where the host has one: the saves sync every file they write.
    std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/fuzzXXXXXX" : "/tmp/fuzzXXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    gRoot = tmpl;
    gCard = gRoot + "/sd0";
    std::filesystem::create_directories(gCard + "/Config");
    std::atexit(removeRoot);

    VxKernelConfig config;
    config.virtualClock = !realClock;
    config.arenaBytes = 64u << 20;
    config.hogReportMs = 60000;
    if (vxKernelStart(config) != 0) {
        std::fprintf(stderr, "fuzz: the kernel did not start\n");
        std::abort();
    }
    if (vxIoMountVolume("/sd0:0", gCard.c_str()) != 0) std::abort();
    int log = ::open((gRoot + "/console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) logFdSet(log);
    return gCard;
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // Empty input skips fwrite and still leaves an empty file. The close comes first in the
    // return, so it runs after a short write too, and a failed flush also gives false.
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

std::string text(const uint8_t* data, size_t size, size_t limit) {
    if (size > limit) size = limit;
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz
