/*
 * Reads directories either through a file descriptor or from a listing that the network drive
 * delivers by callbacks. For the network, FTPDir_opendir starts the listing through IsFTP and
 * polls until FTPDir_complete raises the flag; the callbacks meanwhile fill LocalList, which
 * FTPDir_readdir walks and FTPDir_closedir frees. Register_FTPDirCallback must run first, since
 * otherwise nothing starts the listing and IsFTP runs into its time limit. A descriptor of -1 in
 * the record marks the network case for the later calls.
 */
#include "images/ftp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <taskLib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/net_drive.h"
#include "settings/boot_params.h"

LIST* LocalList = nullptr;
FTPDIR_NODE* pFTPDir_NODE = nullptr;
int32_t FTPDIR_IsComplete = 0;
int32_t pticker = 0;
int32_t pListCount = 0;
int32_t reg_complete = 0;
int32_t FTPDir = 0;
void (*ptr_FTPDir_Callback)(const char* name) = nullptr;
void (*ptr_Raise_FTPDir_Callback)(const char* path) = nullptr;
void (*ptr_Done_FTPDir_Callback)() = nullptr;

namespace {

void freeLocalList() {
    if (!LocalList) return;
    // lstFree releases the nodes with free, which works because each was allocated with calloc and
    // has its NODE as first member. It leaves the list header, which is freed separately.
    lstFree(LocalList);
    std::free(LocalList);
    LocalList = nullptr;
    pFTPDir_NODE = nullptr;
}

}  // namespace

void Register_FTPDirCallback() {
    if (reg_complete) return;
    ptr_FTPDir_Callback = FTPDir_Callback_Recieved;
    ptr_Raise_FTPDir_Callback = [](const char* path) { ftp_list_folder(path); };
    ptr_Done_FTPDir_Callback = FTPDir_complete;
    Register_FTPDir_Callback(ptr_FTPDir_Callback);
    Register_Raise_FTPDir_Callback(ptr_Raise_FTPDir_Callback);
    Register_Done_FTPDir_Callback(ptr_Done_FTPDir_Callback);
    reg_complete = 1;
}

// If the new list cannot be allocated, no listing is started and IsFTP reports a failure after its
// waits.
void Get_Local_List(const char* path) {
    freeLocalList();
    LocalList = static_cast<LIST*>(std::malloc(sizeof(LIST)));
    if (!LocalList) return;
    lstInit(LocalList);
    if (ptr_Raise_FTPDir_Callback) ptr_Raise_FTPDir_Callback(path);
}

void FTPDir_Callback_Recieved(const char* name) { CreateFTPDirectoryEntry(name); }

// "server/images" becomes "/images/", "a.bmp" stays as it is, and a file without a dot, such as
// "readme", is marked as a directory too: "readme/".
void CreateFTPDirectoryEntry(const char* name) {
    if (!name || !LocalList) return;
    FTPDIR_NODE* n = static_cast<FTPDIR_NODE*>(std::calloc(1, sizeof(FTPDIR_NODE)));
    if (!n) return;
    struct stat st;
    // When stat fails the serial number stays 0 from calloc.
    if (stat(name, &st) == 0) n->entry.d_ino = st.st_ino;
    const char* from = std::strchr(name, '/');
    if (!from) from = name;
    char* out = n->entry.d_name;
    std::snprintf(out, sizeof n->entry.d_name, "%s", from);
    size_t len = std::strlen(out);
    // The slash is added only if it and the terminator still fit.
    if (!std::strchr(out, '.') && len + 1 < sizeof n->entry.d_name) {
        out[len] = '/';
        out[len + 1] = 0;
    }
    lstAdd(LocalList, &n->node);
    pFTPDir_NODE = n;
}

void FTPDir_complete() {
    // The cursor stands on the last added node, so it is rewound to the first for reading.
    pFTPDir_NODE = LocalList ? reinterpret_cast<FTPDIR_NODE*>(lstFirst(LocalList)) : nullptr;
    FTPDIR_IsComplete = 1;
    pticker = 0;
    // The count is taken once here, and FTPDir_readdir stops at it even if the list grows later.
    pListCount = ftp_list_count();
}

int ftp_list_count() { return LocalList ? lstCount(LocalList) : 0; }

int IsFTP(const char* path) {
    // The flag is cleared before the listing starts, because the listing may already have
    // completed when Get_Local_List returns.
    FTPDIR_IsComplete = 0;
    Get_Local_List(path);
    int result = 1;
    int waits = 0;
    while (!FTPDIR_IsComplete) {
        taskDelay(100);
        // The flag is tested again after the delay, so a listing that ends during the last wait
        // still counts as finished.
        if (!FTPDIR_IsComplete && ++waits >= 11) {
            FTPDIR_IsComplete = 1;
            result = 0;
        }
    }
    taskDelay(500);
    return result;
}

FTPDIR* FTPDir_opendir(const char* path) {
    int fd = -1;
    if (BPM_GetEnableWebFTP() == 1) {
        if (!IsFTP(path)) {
            FTPDir = 0;
            return nullptr;
        }
        FTPDir = 1;
    } else {
        if (!path) return nullptr;
        fd = open(path, O_RDONLY, 0);
        if (fd < 0) return nullptr;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            close(fd);
            return nullptr;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            // errno is set after close, which could change it.
            errno = ENOTDIR;
            return nullptr;
        }
    }
    FTPDIR* r = static_cast<FTPDIR*>(std::calloc(1, sizeof(FTPDIR)));
    if (!r) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    r->dir.dd_cookie = 0;
    r->dir.dd_fd = fd;
    r->lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (!r->lock) {
        if (fd >= 0) close(fd);
        std::free(r);
        return nullptr;
    }
    return r;
}

// The result points into the record's single entry, so the next call overwrites it. For a local
// directory null stands for an error as well as for the end.
struct dirent* FTPDir_readdir(FTPDIR* r) {
    if (!r) return nullptr;
    r->dir.dd_eof = 0;
    if (r->dir.dd_fd >= 0) {
        if (ioctl(r->dir.dd_fd, FIOREADDIR, reinterpret_cast<long>(&r->dir)) != OK || r->dir.dd_eof) return nullptr;
        return &r->dir.dd_dirent;
    }
    // A network listing: its entries in listing order.
    if (pticker >= pListCount || !pFTPDir_NODE) return nullptr;
    // The entry is copied out before the cursor moves on, so the caller holds no pointer into
    // LocalList.
    r->dir.dd_dirent = pFTPDir_NODE->entry;
    pFTPDir_NODE = reinterpret_cast<FTPDIR_NODE*>(lstNext(&pFTPDir_NODE->node));
    ++pticker;
    return &r->dir.dd_dirent;
}

int FTPDir_closedir(FTPDIR* r) {
    if (!r) return -1;
    if (r->dir.dd_fd < 0) {
        freeLocalList();
        semDelete(r->lock);
        std::free(r);
        return 0;
    }
    int result = close(r->dir.dd_fd);
    // The record is freed only after a successful close; after an error it still belongs to the
    // caller.
    if (result == 0) {
        semDelete(r->lock);
        std::free(r);
    }
    return result;
}
