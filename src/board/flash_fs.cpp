/*
 * Copies files to the SD card volume and swaps in new kernels and default configuration files,
 * which are written under "$" names, checked, and renamed into place last. An installer calls
 * fileCopy2FS, which goes through sysTffsCopy down to sysTffsCopyStreams. The stream loop keeps
 * the two byte counters and feeds the progress callback, which sets g_PercentComplete and the
 * LEDs, and the installer then ends with one report. The counters and the percentage are plain
 * globals, so a second copy overwrites the figures of the first. sysTffsInstall and
 * sysTffsShellRegister are the two ways in from outside.
 */
#include "board/flash_fs.h"

#include <dirent.h>
#include <dosFsLib.h>
#include <ioLib.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vx/shell.h>

#include "board/boot_packages.h"
#include "board/bootloader.h"
#include "runtime/crc16.h"
#include "settings/bpm_hooks.h"

TFFS_SERVICES gTffsServices;
uint32_t totalBytes;
uint32_t totalBytesWritten;
int g_PercentComplete;

namespace {

constexpr const char* kCard = "/sd0:0";
constexpr const char* kConfig = "/sd0:0/Config";
constexpr const char* kFirmware = "/sd0:0/Firmware/";
constexpr const char* kLaunch = "/sd0:0/Firmware/Launch";
constexpr const char* kBackup = "/sd0:0/Firmware/Backup";
// Both temporary folders lie on the same volume as the final ones, so the rotation is done with
// renames and moves no file data.
constexpr const char* kLaunchTmp = "/sd0:0/Firmware/Launch$";
constexpr const char* kBackupTmp = "/sd0:0/Firmware/Backup$";
constexpr uint32_t kChunk = 128 * 1024;
// Counts the first try as well, so a copy is repeated three times at most.
constexpr int kCopyAttempts = 4;

void report(int success) {
    std::fflush(stdout);   // the console shows the installer's texts before the host hears the end
    if (gTffsServices.codeUpdateComplete) gTffsServices.codeUpdateComplete(success);
}
void ledSet(uint32_t mask) {
    if (gTffsServices.ledSet) gTffsServices.ledSet(mask);
}
void ledClr(uint32_t mask) {
    if (gTffsServices.ledClr) gTffsServices.ledClr(mask);
}

// False also for a path that does not exist, so callers treat a missing entry like a file.
bool isDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Adds the slash only when it is missing: "/sd0:0/Config" and "/sd0:0/Config/" with "cmd.setting"
// both give "/sd0:0/Config/cmd.setting". An empty folder gives the bare name.
std::string join(const char* folder, const char* name) {
    std::string p = folder;
    if (!p.empty() && p.back() != '/') p += '/';
    return p + name;
}

// Names of a folder's entries (files and folders), "." and ".." left out.
std::vector<std::string> entries(const char* folder, bool filesOnly) {
    // The names are collected before the caller acts on them, so entries can be deleted or renamed
    // without disturbing an open directory scan.
    std::vector<std::string> names;
    DIR* d = opendir(folder);
    // A folder that cannot be opened looks empty, which makes the clean-up helpers do nothing when
    // it is missing.
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (filesOnly && isDirectory(join(folder, e->d_name).c_str())) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

// Deletes a folder with everything in it (a file is simply deleted).
void removeTree(const char* path) {
    // A missing path takes the remove branch and fails there without effect, so the installers can
    // call this on a folder that may not exist.
    if (isDirectory(path)) {
        // The contents go first, at every depth, because rmdir only removes an empty folder.
        for (const std::string& n : entries(path, false)) removeTree(join(path, n.c_str()).c_str());
        rmdir(path);
    } else {
        std::remove(path);
    }
}

// Deletes the files of a folder whose names end with the suffix ("*.def").
void removeMatching(const char* folder, const char* suffix) {
    size_t s = std::strlen(suffix);
    // The length test comes first because a name shorter than the suffix would make the offset
    // wrap around. Case is ignored, so "OEM.DEF" matches ".def".
    for (const std::string& n : entries(folder, true))
        if (n.size() >= s && strcasecmp(n.c_str() + n.size() - s, suffix) == 0)
            std::remove(join(folder, n.c_str()).c_str());
}

// Matches anywhere in the name and is case-sensitive, unlike removeMatching: "app.vsf" and
// "app.vsf.old" both count as kernels, "APP.VSF" does not.
bool isKernelName(const char* name) { return std::strstr(name, ".vsf") || std::strstr(name, ".ftp"); }

// An installation cut short (a power loss) leaves temporary folders; the card is put
// back to a Launch and a Backup before a new one starts.
void recoverInterruptedInstall() {
    if (exists(kBackupTmp)) {
        // A missing Backup means the rotation stopped right after its first rename, so the
        // set-aside folder gets its old name back.
        if (!exists(kBackup)) rename(kBackupTmp, kBackup);
        else removeTree(kBackupTmp);
    }
    if (exists(kLaunchTmp)) removeTree(kLaunchTmp);
    // The rotation renames both folders and fails when either is missing, so a card without them
    // gets empty ones.
    if (!exists(kBackup)) mkdir(kBackup, 0777);
    if (!exists(kLaunch)) mkdir(kLaunch, 0777);
}

bool readWholeText(const char* path, std::string* out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    std::fclose(f);
    return true;
}

void deleteSettingsFiles() {
    static const char* const kFiles[] = {"cmd.setting", "power_on_params.bin", "custom_user_params.bin"};
    for (const char* f : kFiles) std::remove(join(kConfig, f).c_str());
}

}  // namespace

// ---- space and copies ------------------------------------------------------------------

uint64_t sysTffsFlashAvail() {
    if (!dosFsVolDescGet(kCard, nullptr)) {
        std::printf("sysTffsGetFlashAvail: Not A DOSFS Device\n");
        return 0;
    }
    struct statfs st;
    if (statfs(kCard, &st) != 0) return 0;
    // Both factors are widened before multiplying, since a 32-bit product would wrap on a card
    // with 4 GB or more free.
    uint64_t free = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    // Clamped because the subtraction is unsigned: with 131,072 bytes free or less the result is
    // 0, with 131,073 it is 1.
    return free > TFFS_RESERVE ? free - TFFS_RESERVE : 0;
}

uint32_t sysTffsThisFileSize(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    return static_cast<uint32_t>(st.st_size);
}

int sysTffsCopyStreams(int in, int out, TFFS_PROGRESS progress) {
    int available = 0;
    bool told = ioctl(in, FIONREAD, &available) == OK;
    // When the input cannot tell its size the total stays 0, and the progress callback then shows
    // 0 percent throughout.
    totalBytes = told ? static_cast<uint32_t>(available) : 0;
    totalBytesWritten = 0;
    if (told && available == 0) return 0;
    // The buffer is no larger than the input. A file of 300,000 bytes is read as 131,072, 131,072
    // and 37,856 bytes, with progress calls at 0, 131,072, 262,144 and 300,000.
    uint32_t chunk = in == STD_IN ? 1 : (told && static_cast<uint32_t>(available) < kChunk ? available : kChunk);
    std::vector<char> buffer(chunk);
    if (progress) progress(totalBytes, 0);
    for (;;) {
        ssize_t n = read(in, buffer.data(), chunk);
        if (n < 0) {
            std::printf("sysTffsCopyStreams: error reading file after copying %d bytes.\n",
                        static_cast<int>(totalBytesWritten));
            return -1;
        }
        if (n == 0) return 0;
        // A short write, as on a full card, counts as a failure just like an error result.
        if (write(out, buffer.data(), static_cast<size_t>(n)) != n) {
            std::printf("sysTffsCopyStreams: error writing file. errno %p\n",
                        reinterpret_cast<void*>(static_cast<intptr_t>(errno)));
            return -1;
        }
        totalBytesWritten += static_cast<uint32_t>(n);
        if (progress) progress(totalBytes, totalBytesWritten);
    }
}

int sysTffsCopy(const char* source, const char* destination, TFFS_PROGRESS progress) {
    int in = STD_IN, out = STD_OUT;
    if (source) {
        in = open(source, O_RDONLY, 0);
        if (in < 0) {
            std::printf("Can't open input file \"%s\" errno = %p\n", source,
                        reinterpret_cast<void*>(static_cast<intptr_t>(errno)));
            return -1;
        }
    }
    if (destination) {
        if (isDirectory(destination)) {
            if (source) close(in);
            errno = EISDIR;
            return -1;
        }
        // Has to come before the open below, whose O_TRUNC would empty the source before a byte
        // was read.
        if (source && std::strcmp(source, destination) == 0) {
            std::printf("sysTffsCopy: '%s' and '%s' are the same file\n", source, destination);
            close(in);
            errno = EINVAL;
            return -1;
        }
        out = open(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0) {
            std::printf("Can't write to \"%s\", errno %p\n", destination,
                        reinterpret_cast<void*>(static_cast<intptr_t>(errno)));
            if (source) close(in);
            return -1;
        }
    }
    int r = sysTffsCopyStreams(in, out, progress);
    if (source) close(in);
    if (destination) {
        // Closing can still fail to store data, so its result counts as part of the copy.
        if (close(out) != 0) r = -1;
        if (r != 0) std::remove(destination);   // never leave a partial copy behind
    }
    return r;
}

int sysTffsCp(const char* source, const char* destination) {
    // The copy goes to a second name because sysTffsCopy truncates its destination at once; this
    // way the old file is untouched until the new one is complete.
    std::string temporary = std::string(destination) + "$";
    int r = sysTffsCopy(source, temporary.c_str(), nullptr);
    if (r != 0) return r;
    if (rename(temporary.c_str(), destination) != 0) {
        // A rename onto an existing name can fail, so the old file is removed and the rename tried
        // once more.
        std::remove(destination);
        if (rename(temporary.c_str(), destination) != 0) {
            std::remove(temporary.c_str());
            return -1;
        }
    }
    return 0;
}

int TestCopy(const char* source, const char* destination) {
    FILE* in = std::fopen(source, "rb");
    if (!in) return -1;
    FILE* out = std::fopen(destination, "wb");
    if (!out) {
        std::fclose(in);
        return -1;
    }
    char buf[4096];
    size_t n;
    int r = 0;
    // A failed write sets the result for good, while the loop reads on to the end of the source.
    // Unlike sysTffsCopy, nothing is removed afterwards.
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        if (std::fwrite(buf, 1, n, out) != n) r = -1;
    std::fclose(in);
    // The last buffered bytes are written by fclose, so a full card may show up only here.
    if (std::fclose(out) != 0) r = -1;
    return r;
}

int fileCopy2FS(const char* folder, const char* source, TFFS_PROGRESS progress) {
    uint32_t size = sysTffsThisFileSize(source);
    uint64_t avail = sysTffsFlashAvail();
    // A file already under the target name is not counted as room, because old and new file exist
    // side by side until the final rename.
    if (avail < size) {
        std::printf("No room in FS for this update: %lu free, %lu needed\n", static_cast<unsigned long>(avail),
                    static_cast<unsigned long>(size));
        std::printf("Please free up some space in FS before attempting again.\n");
        // Frees what earlier broken copies left behind. The copy is not retried here; the caller
        // gets 1 and can start again. Subfolders such as Launch$ are not touched, since only files
        // are listed.
        sysTffsGarbageCollection(kFirmware, "$");
        std::fflush(stdout);
        return 1;
    }
    const char* slash = std::strrchr(source, '/');
    std::string name = slash ? slash + 1 : source;
    // A source ending in "/" has no file name; leaving here also keeps back() below from being
    // called on an empty string.
    if (name.empty()) return -1;
    std::string temporary = name;
    // Replaces the last character instead of appending one: "app.vsf" becomes "app.vs$", which
    // getKernelFilename does not take for a kernel.
    temporary.back() = '$';
    // The result is ignored because the folder usually exists already; if it really cannot be
    // made, opening the work file fails in each attempt.
    mkdir(folder, 0777);
    const std::string target = join(folder, name.c_str());
    const std::string work = join(folder, temporary.c_str());

    // An empty file's CRC is 0 like any other value: only a CRC that could not be
    // computed stops the copy.
    int ok = 0;
    uint16_t crc = CalculateFileCRC16(source, &ok);
    if (!ok) {
        std::printf("fileCopy2FS: CRC=0, assuming malloc failure.  File Copy aborted!\n");
        return -1;
    }
    bool copied = false;
    for (int attempt = 0; attempt < kCopyAttempts && !copied; ++attempt) {
        std::printf("Copying %s to %s%s\n\r", source, folder, temporary.c_str());
        // Each attempt truncates the work file again, so nothing of a failed one remains in it.
        if (sysTffsCopy(source, work.c_str(), progress) != 0) continue;
        int okCopy = 0;
        // The check reads the copy back from the card, so it covers what was stored and not just
        // what was sent.
        uint16_t check = CalculateFileCRC16(work.c_str(), &okCopy);
        std::printf("FS copy file CRC=0x%02X\n", check);
        if (!okCopy || check != crc) {
            std::printf("Copy file to FS failed CRC verification.\n\r");
            continue;
        }
        copied = true;
    }
    if (!copied) {
        std::printf("Unable to write %s to FS.  Please try again later.\n", temporary.c_str());
        std::remove(work.c_str());
        return -1;
    }
    if (rename(work.c_str(), target.c_str()) != 0) {
        // FAT renames onto an existing name fail: the old file goes first.
        std::remove(target.c_str());
        if (rename(work.c_str(), target.c_str()) != 0) {
            std::remove(work.c_str());
            return -1;
        }
    }
    return 0;
}

// ---- clean-up -------------------------------------------------------------------------

void sysTffsGarbageCollection(const char* folder, const char* pattern) {
    for (const std::string& n : entries(folder, true)) {
        // The pattern may stand anywhere in the name, and an empty pattern matches every file of
        // the folder.
        if (!std::strstr(n.c_str(), pattern)) continue;
        std::string path = join(folder, n.c_str());
        std::printf("Removing file: %s\n\r", path.c_str());
        std::remove(path.c_str());
    }
}

void sysTffsFileMove(const char* folder, const char* target, const char* pattern) {
    for (const std::string& n : entries(folder, true)) {
        if (!std::strstr(n.c_str(), pattern)) continue;
        std::string from = join(folder, n.c_str()), to = join(target, n.c_str());
        std::printf("move file: %s to %s\n\r", from.c_str(), to.c_str());
        // As in sysTffsCp, a file of the same name in the target is removed when the first rename
        // fails, so the moved file wins.
        if (rename(from.c_str(), to.c_str()) != 0) {
            std::remove(to.c_str());
            rename(from.c_str(), to.c_str());
        }
    }
}

// The buffer needs 256 bytes. With several kernels in the folder, the first in directory order is
// taken.
void getKernelFilename(const char* folder, char* buffer) {
    buffer[0] = 0;
    for (const std::string& n : entries(folder, true)) {
        if (!isKernelName(n.c_str())) continue;
        std::snprintf(buffer, 256, "%s", join(folder, n.c_str()).c_str());
        return;
    }
}

uint16_t CalcAppCheckSum() {
    char path[256];
    getKernelFilename("/sd0:0/Firmware/Launch/", path);
    return path[0] ? CalculateFileCRC16(path) : 0;
}

int sysTffsCfgFileErease() {
    std::string text;
    // An unreadable file and one without the template's text both return 1 and leave everything in
    // place, so a customised configuration keeps its settings.
    if (!readWholeText("/sd0:0/Config/sysdflt.cfg", &text) || text.find("62-8xxx11-xx") == std::string::npos)
        return 1;
    std::remove("/sd0:0/Config/sysdflt.cfg");
    deleteSettingsFiles();
    return 0;
}

void sysTffsDeleteKeyboardLayout() { removeMatching("/sd0:0/Config/Keyboard", ".def"); }
void sysTffsDeleteOemProfile() { removeMatching("/sd0:0/Config/Profile", ".def"); }
void sysTffsDeleteCamdef() {
    removeMatching("/sd0:0/Config/Camdefs", ".cam");
    removeMatching("/sd0:0/Config/Focus", ".acq");
}
void DeleteFactoryFile() { std::remove("/sd0:0/Config/FactoryParams"); }

int ReadCRCFile(const char* path, uint32_t* result) {
    FILE* f = std::fopen(path, "r");
    if (!f) return 1;
    unsigned long v = 0;
    // A file without a number still returns 0, with *result set to 0; when the file cannot be
    // opened, *result is not changed.
    if (std::fscanf(f, "%lu", &v) != 1) v = 0;
    std::fclose(f);
    *result = static_cast<uint32_t>(v);
    return 0;
}

// ---- installers -----------------------------------------------------------------------

int sysTffsSmartUpdateKernel(const char* source) {
    std::printf("Writing kernel to flash -- please wait\n\r");
    // Cleared here so that the 100 of the previous update is not shown. It reaches 100 when the
    // copy ends, before the rotation, so only the report marks completion.
    g_PercentComplete = 0;
    recoverInterruptedInstall();
    // The slow and failure-prone part runs while Launch and Backup are still untouched; from here
    // on only renames are needed.
    int r = fileCopy2FS("/sd0:0/Firmware/Launch$/", source, sysTffsWriteProgressCallback);
    if (r != 0) {
        removeTree(kLaunchTmp);
        report(0);
        return r;
    }
    // Three renames rotate the folders, each freeing the name the next one needs: Backup to
    // Backup$, Launch to Backup, Launch$ to Launch.
    if (rename(kBackup, kBackupTmp) != 0) {
        removeTree(kBackupTmp);
        removeTree(kLaunchTmp);
        report(0);
        return -1;
    }
    if (rename(kLaunch, kBackup) != 0) {
        // Only the first rename has happened at this point, so undoing it restores the old state.
        rename(kBackupTmp, kBackup);
        removeTree(kBackupTmp);
        removeTree(kLaunchTmp);
        report(0);
        return -1;
    }
    if (rename(kLaunchTmp, kLaunch) != 0) {
        // Put the running image back where the bootloader looks for it.
        rename(kBackup, kLaunch);
        // Must follow the rename above, which frees the name Backup for the older kernel.
        rename(kBackupTmp, kBackup);
        removeTree(kLaunchTmp);
        report(0);
        return -1;
    }
    // The older kernel is given up only now, when no step is left that would need it for a
    // rollback.
    removeTree(kBackupTmp);
    ClearBootPkg();
    report(1);
    return 0;
}

int sysTffsSmartUpdateBootloader(const char* path) {
    std::printf("Writing bootloader to flash -- please wait\n\r");
    int r = BurnBootCodeFromFile(path);
    report(r == 0 ? 1 : 0);
    return r == 0 ? 0 : 1;
}

int sysTffsSmartUpdateCfgFile(const char* path) {
    // fileCopy2FS keeps the source's own name, so the file is first copied under the name
    // sysdflt.cfg, whatever it was called on arrival.
    if (sysTffsCopy(path, "/bind0/sysdflt.cfg", nullptr) != 0) {
        report(0);
        return -1;
    }
    std::printf("Writing config file to flash -- please wait\n\r");
    int r = fileCopy2FS("/sd0:0/Config/", "/bind0/sysdflt.cfg", sysTffsWriteProgressCallback);
    std::remove("/bind0/sysdflt.cfg");
    if (r != 0) {
        report(0);
        return r;
    }
    // Deleted only after the new file is in place, so a failed installation keeps the current
    // settings.
    deleteSettingsFiles();
    report(1);
    return 0;
}

// ---- progress -------------------------------------------------------------------------

void sysTffsWriteProgressCallback(uint32_t total, uint32_t copied) {
    // Calculated in 64 bits because copied * 100 would overflow 32 bits above 42,949,672 bytes.
    int percent = total ? static_cast<int>(static_cast<uint64_t>(copied) * 100 / total) : 0;
    g_PercentComplete = percent;
    // The line ends in a carriage return and is overwritten by the next one; the spaces wipe out
    // the rest of a longer line.
    std::printf("Writing %lu of %lu bytes = %d%%            \r", static_cast<unsigned long>(copied),
                static_cast<unsigned long>(total), percent);
    if (total != 0 && copied == total) {
        std::printf("\n");
        ledSet(0x10);
    }
    if (percent <= 20) {
        // Turns off the LED that the end of an earlier copy left on, since every copy starts in
        // this range.
        ledClr(0x10);
        ledSet(0x4);
    } else if (percent <= 40) {
        ledSet(0x1);
    } else if (percent <= 60) {
        ledSet(0x8);
    } else if (percent <= 80 || percent > 90) {
        ledClr(0x4);
    } else {
        ledClr(0x1);
        ledSet(0x4);
    }
    // Flashes only when a call lands on a multiple of 5. A 1 MB file in 128 KB chunks gives 0, 12,
    // 25, 37, 50, 62, 75, 87 and 100, so it flashes five times.
    if (percent % 5 == 0 && gTffsServices.greenFlash) gTffsServices.greenFlash(200);
    std::fflush(stdout);
}

void sysTffsWriteProgressFinalCallback(uint32_t total, uint32_t copied) { sysTffsWriteProgressCallback(total, copied); }

void sysTffsFormatProgressCb(int units, int done) {
    int percent = units ? done * 100 / units : 0;
    std::printf("Formatted %d of %d units = %d%%\r", done, units, percent);
    if (done == units) std::printf("\n");
    // Steps through a three-part pattern: 0x1 off, 0x8 off, then both on again, so the LEDs keep
    // moving whatever the number of units.
    switch (done % 3) {
    case 0: ledClr(0x1); break;
    case 1: ledClr(0x8); break;
    default: ledSet(0x9); break;
    }
}

// Either pointer may be null. The figures stay those of the last copy until another starts or they
// are cleared.
void sysTffsGetFlashWriteStats(uint32_t* total, uint32_t* written) {
    if (total) *total = totalBytes;
    if (written) *written = totalBytesWritten;
}

void sysTffsClearFlashWriteStats() {
    totalBytes = 0;
    totalBytesWritten = 0;
}

int sysTffsSmartUpdateDsp() { return 0; }
int OpenFactoryParamsFile() { return 0; }
int SaveFactoryFile() { return 0; }

void sysTffsInstall() {
    gBpmServices.flashAvail = sysTffsFlashAvail;
    gBpmServices.updateKernel = sysTffsSmartUpdateKernel;
    // Wrapped in a lambda because this hook returns nothing, so the 0 or 1 is dropped.
    gBpmServices.cfgFileErase = [] { sysTffsCfgFileErease(); };
    gBpmServices.deleteCamdef = sysTffsDeleteCamdef;
}

int sysTffsShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(sysTffsFlashAvail),
        VX_SHELL_COMMAND(sysTffsThisFileSize),
        VX_SHELL_COMMAND(sysTffsCopy),
        VX_SHELL_COMMAND(sysTffsCp),
        VX_SHELL_COMMAND(TestCopy),
        VX_SHELL_COMMAND(fileCopy2FS),
        VX_SHELL_COMMAND(sysTffsGarbageCollection),
        VX_SHELL_COMMAND(sysTffsFileMove),
        VX_SHELL_COMMAND(CalcAppCheckSum),
        VX_SHELL_COMMAND(sysTffsSmartUpdateKernel),
        VX_SHELL_COMMAND(sysTffsSmartUpdateBootloader),
        VX_SHELL_COMMAND(sysTffsSmartUpdateCfgFile),
        VX_SHELL_COMMAND(sysTffsCfgFileErease),
        VX_SHELL_COMMAND(sysTffsDeleteKeyboardLayout),
        VX_SHELL_COMMAND(sysTffsDeleteOemProfile),
        VX_SHELL_COMMAND(sysTffsDeleteCamdef),
        VX_SHELL_COMMAND(DeleteFactoryFile),
        VX_SHELL_COMMAND(sysTffsGetFlashWriteStats),
        VX_SHELL_COMMAND(sysTffsClearFlashWriteStats),
    };
    static bool done = false;
    // The table is registered once; a later call returns 0 at once.
    if (done) return 0;
    done = true;
    return vxShellRegister(kCommands, sizeof kCommands / sizeof kCommands[0]) == OK ? 0 : -1;
}
