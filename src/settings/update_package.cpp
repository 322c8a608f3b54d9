/*
 * Installs files from zip archives onto the SD card and hands firmware images to the host's flash
 * hooks. The installers first read an archive's unpacked size and weigh it against the free space;
 * a package is then unpacked to a scratch folder and its parts go to the separate installers in
 * turn. The browser UI installers unpack into a staging folder, copy the user folder across,
 * rename the old root aside and rename the new one into its place. The scratch folders have fixed
 * names, so two installs must not run at the same time.
 */
#include "settings/update_package.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "board/bootloader.h"
#include "runtime/ram_drives.h"
#include "runtime/unzipper.h"
#include "settings/boot_params.h"
#include "settings/bpm_hooks.h"

namespace {

// The scratch folders sit on the card's own volume, so that a web root there can be swapped with
// them by rename, which does not work across file systems.
constexpr const char* kCard = "/sd0:0";
constexpr const char* kPkgTmp = "/sd0:0/pkgtmp";
constexpr const char* kWebTmp = "/sd0:0/tmp";
constexpr const char* kWebStage = "/sd0:0/webnew";

void report(int ok) {
    if (gBpmServices.codeUpdateComplete) gBpmServices.codeUpdateComplete(ok);
}

const char* baseName(const char* path) {
    const char* s = strrchr(path, '/');
    return s ? s + 1 : path;
}

bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Works depth first, because rmdir takes only an empty directory. A path that does not exist ends
// in remove(), whose failure is ignored, so callers may clear a scratch folder without looking for
// it first.
void removeTree(const std::string& p) {
    if (isDir(p)) {
        if (DIR* d = opendir(p.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                removeTree(p + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(p.c_str());
    } else {
        remove(p.c_str());
    }
}

bool copyFile(const std::string& from, const std::string& to) {
    FILE* in = fopen(from.c_str(), "rb");
    if (!in) return false;
    FILE* out = fopen(to.c_str(), "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    // Static storage keeps the 4 KB off the calling task's stack, but every call shares it: two
    // tasks must not copy at the same time.
    static char buf[4096];
    bool ok = true;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n) {
            ok = false;
            break;
        }
    fclose(in);
    // fclose writes out the last buffered bytes, so a full card may show only here; ignoring the
    // result would pass a truncated copy as good.
    if (fclose(out) != 0) ok = false;
    return ok;
}

// Stops at the first failure and leaves what was copied so far; the callers then remove the whole
// staging folder.
bool copyTree(const std::string& from, const std::string& to) {
    if (!isDir(from)) return copyFile(from, to);
    if (!CUnzipper::CreateFolder(to.c_str())) return false;
    DIR* d = opendir(from.c_str());
    if (!d) return false;
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (!copyTree(from + "/" + e->d_name, to + "/" + e->d_name)) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
}

// The callers rename the root away and later delete the old copy, so an empty setting or the
// volume itself is replaced by the default before they see it. The setting is read again at the
// end to return what it now holds.
std::string currentWebRoot() {
    char root[64];
    BPM_GetWebRootDirectory(root);
    printf("Web Server Root: %s Size: %d\n", root, static_cast<int>(strlen(root)));
    if (!root[0]) {
        printf("Web Server Root is empty.  Restoring Default.\n");
        BPM_SetWebRootDirectory("/sd0:0/http");
    } else if (!strcmp(root, kCard) || !strcmp(root, "/sd0:0/")) {
        // The volume root itself is never a web root.
        BPM_SetWebRootDirectory("/sd0:0/http");
    }
    BPM_GetWebRootDirectory(root);
    return root;
}

// 0xFFFFFFFF is refused by itself because avail has 64 bits: with more than 4 GB free the
// comparison alone would let it pass. Equality is refused too, so 1000 bytes need at least 1001
// available.
bool fits(const char* path, uint32_t size, bool zeroRefused, const char* suffix) {
    uint64_t avail = bpmFlashAvail();
    if ((zeroRefused && size == 0) || size == 0xFFFFFFFFu || size >= avail) {
        printf("Unable to flash %s: Space needed %lu, space available %lu%s\n", baseName(path),
               static_cast<unsigned long>(size), static_cast<unsigned long>(avail), suffix);
        return false;
    }
    return true;
}

}  // namespace

uint64_t bpmFlashAvail() {
    if (gBpmServices.flashAvail) return gBpmServices.flashAvail();
    struct statfs st;
    if (statfs(kCard, &st) != 0) return 0;
    uint64_t free = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    // The comparison comes first because the unsigned subtraction would wrap to a huge amount on a
    // nearly full card. 131,073 free bytes give 1, and 131,072 give 0.
    return free > 128 * 1024 ? free - 128 * 1024 : 0;
}

int unzip(const char* archive, const char* destination) { return CUnzipper::Unzip(archive, destination, false); }

// Without a host hook this is -1, which makes BPM_UpdatePackage stop before the parts that follow
// the kernel.
int BPM_SaveKernelFileToFlash(const char* path) {
    return gBpmServices.updateKernel ? gBpmServices.updateKernel(path) : -1;
}

int BPM_SaveBootloaderFileToFlash(const char* path) {
    return gBpmServices.burnBootCode ? gBpmServices.burnBootCode(path) : BurnBootCodeFromFile(path);
}

int BPM_UpdatePackage(const char* path, int, void*, int) {
    if (!path) return -1;
    {
        CUnzipper z(path);
        if (!fits(path, z.GetUncompressedSize(), false, "")) {
            report(0);
            return -1;
        }
        z.CloseZip();
    }
    removeTree(kPkgTmp);
    CUnzipper::Unzip(path, kPkgTmp, false);
    DIR* d = opendir(kPkgTmp);
    if (!d) {
        printf("Unable to open Package Temp dir.\n");
        report(0);
        removeTree(kPkgTmp);
        return -1;
    }
    std::string kernel, web, boot;
    // Part numbers are matched anywhere in the name, so other text may surround them. If two
    // entries carry the same number, the one readdir returns last is used.
    while (struct dirent* e = readdir(d)) {
        std::string p = std::string(kPkgTmp) + "/" + e->d_name;
        if (strstr(e->d_name, "62-4170051")) kernel = p;
        if (strstr(e->d_name, "58-4170062")) web = p;
        if (strstr(e->d_name, "62-4170048")) boot = p;
    }
    closedir(d);
    // Starts at 0 so that a part absent from the package counts as done. The first installer that
    // returns anything else stops the ones after it, and its result is returned.
    int result = 0;
    if (!kernel.empty()) {
        printf("Firmware Update: %s\n", kernel.c_str());
        result = BPM_SaveKernelFileToFlash(kernel.c_str());
    }
    if (result == 0 && !web.empty()) {
        printf("Ombrano Update: %s\n", web.c_str());
        result = BPM_UpdateWeb(web.c_str());
    }
    if (result == 0 && !boot.empty()) {
        printf("Bootloader Update: %s\n", boot.c_str());
        result = BPM_SaveBootloaderFileToFlash(boot.c_str());
    }
    removeTree(kPkgTmp);
    return result;
}

int BPM_UpdateWeb(const char* path, int, void*, int) {
    if (!path) return -1;
    std::string root = currentWebRoot();
    uint32_t size;
    {
        CUnzipper z(path);
        size = z.GetUncompressedSize();
    }
    if (!fits(path, size, true, "")) {
        report(0);
        return -1;
    }
    // The archive carries its own top-level folder (the web root's name). It is
    // unpacked beside the current root first; the old root is replaced only once the
    // new one is complete and holds the user's files.
    removeTree(kWebStage);
    // For the root "/sd0:0/http" the archive must unpack to "/sd0:0/webnew/http". With any other
    // top folder the isDir test fails and the old UI stays.
    std::string staged = std::string(kWebStage) + "/" + baseName(root.c_str());
    bool ok = CUnzipper::Unzip(path, kWebStage, false) == 1 && isDir(staged);
    // The user's files overwrite those the archive brings under the same names, as copyFile
    // truncates its target. A root without a user folder is no error.
    if (ok && isDir(root + "/user")) ok = copyTree(root + "/user", staged + "/user");
    if (ok) {
        // Has to be gone first, since a directory cannot be renamed onto one that still has
        // entries.
        removeTree(kWebTmp);
        if (exists(root) && rename(root.c_str(), kWebTmp) != 0) ok = false;
        else if (rename(staged.c_str(), root.c_str()) != 0) {
            // Puts the old root back under its own name when the new one could not take it.
            rename(kWebTmp, root.c_str());
            ok = false;
        }
    }
    removeTree(kWebStage);
    if (!ok) {
        report(0);
        return -1;
    }
    removeTree(kWebTmp);
    // A left-over of an earlier unpack: the archive path without its extension.
    const char* dot = strrchr(path, '.');
    const char* slash = strrchr(path, '/');
    // A dot counts only in the last path component: in "/sd0:0/v1.2/web" it belongs to a folder,
    // so there is no extension to cut off.
    if (dot && (!slash || dot > slash)) {
        std::string stem(path, static_cast<size_t>(dot - path));
        // An archive at "/sd0:0/http.zip" has the stem "/sd0:0/http", which may be the root just
        // installed; without this test it would be deleted.
        if (stem != root) removeTree(stem);
    }
    report(1);
    return 0;
}

int BPM_SaveHMIFileToFlash(const char* path) {
    // The same installation as BPM_UpdateWeb, through the RAM drive: the previous UI
    // and its user files stay until the new one unpacked whole.
    std::string root = currentWebRoot();
    removeTree(kWebStage);
    if (!FlashFTPFiles(path, kWebStage)) {
        removeTree(kWebStage);
        return 1;
    }
    // Here the staging folder itself becomes the web root, whereas BPM_UpdateWeb takes the folder
    // of the root's name inside it.
    std::string staged = kWebStage;
    if (isDir(root + "/user") && !copyTree(root + "/user", staged + "/user")) {
        removeTree(kWebStage);
        return 1;
    }
    removeTree(kWebTmp);
    if (exists(root) && rename(root.c_str(), kWebTmp) != 0) {
        removeTree(kWebStage);
        return 1;
    }
    if (rename(kWebStage, root.c_str()) != 0) {
        rename(kWebTmp, root.c_str());
        removeTree(kWebStage);
        return 1;
    }
    removeTree(kWebTmp);
    return 0;
}

bool FlashFTPFiles(const char* path, const char* destination) {
    if (!path || !destination) return false;
    uint32_t size, count;
    {
        CUnzipper z(path);
        size = z.GetUncompressedSize();
        count = z.GetFileCount();
    }
    printf("%s,%d: strSrc=%s, strDest=%s\n\r", __func__, 1, path, destination);
    if (!fits(path, size, true, ".")) return false;
    JovRAMDrive drive("/unzip", 128);
    // The drive holds a copy of the archive, while the unpacked files go to the destination. Each
    // file adds 128 bytes: 1,000,000 bytes in 50 files ask for 1,006,400.
    if (drive.CreateDrive(size + 128 * count) != 0) return false;
    const char* name = baseName(path);
    printf("%s,%d: strSrc=%s, szTmp=%s, i=%d\n\r", __func__, 2, path, name, static_cast<int>(name - path - 1));
    std::string copy = std::string("/unzip/") + name;
    bool ok = copyFile(path, copy);
    printf("%s,%d: szUnzipFile=%s, strDest=%s\n\r", __func__, 3, copy.c_str(), destination);
    if (ok) ok = unzip(copy.c_str(), destination) == 1;
    drive.DestroyDrive();
    return ok;
}

// Unpacks straight over the card's contents, with no staging folder and no way back to the earlier
// files.
int BPM_UpdateUnzipFile(const char* path) {
    if (!path) return -1;
    uint32_t size;
    {
        CUnzipper z(path);
        size = z.GetUncompressedSize();
    }
    printf("BPM_UpdateUnzipFile: Unzipping %s, unzipped size = %d\n\r", path, static_cast<int>(size));
    int result;
    if (fits(path, size, true, "")) {
        result = unzip(path, kCard) == 1 ? 0 : -1;
        if (result == 0) report(1);
    } else {
        report(0);
        result = -1;
    }
    printf("Unzip status = %d\n\r", result);
    return result;
}
