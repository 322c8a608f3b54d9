/*
 * Zip archives are opened through minizip with stdio callbacks, and their entries are written
 * below a destination folder. The open archive carries a cursor: the Goto methods move it, and
 * GetFileInfo and UnzipFile work on the entry it stands on, so an entry must be selected first.
 * UnzipTo ties this together by counting the entries, rewinding and extracting one after another.
 * The global counters follow that work for unzipStatus and getUnzipStats. Path and data buffers in
 * UnzipFile are static, so extractions must not overlap, even from different objects.
 */
#include "runtime/unzipper.h"

#include <sys/stat.h>
#include <unzip.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

// The constructor resets these three, OpenZip does not: a second archive opened with the same
// object adds to the earlier counts.
uint32_t filesToUnzip = 0;
uint32_t unzippedFiles = 0;
uint32_t unzippedFolders = 0;
uint32_t g_unzipInProgress = 0;

namespace {

// minizip reads through these, so that the firmware's own (device-resolving) file
// calls open the archive.
voidpf ZCALLBACK zOpen(voidpf, const char* name, int mode) {
    // The mask drops the flags beside read and write: the mode for an existing archive, read (1)
    // plus existing (4), leaves 1 and passes.
    if (!name || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    return fopen(name, "rb");
}
uLong ZCALLBACK zRead(voidpf, voidpf s, void* buf, uLong size) { return fread(buf, 1, size, static_cast<FILE*>(s)); }
uLong ZCALLBACK zWrite(voidpf, voidpf, const void*, uLong) { return 0; }
long ZCALLBACK zTell(voidpf, voidpf s) { return ftell(static_cast<FILE*>(s)); }
long ZCALLBACK zSeek(voidpf, voidpf s, uLong off, int origin) {
    int o = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    return fseek(static_cast<FILE*>(s), static_cast<long>(off), o) == 0 ? 0 : -1;
}
int ZCALLBACK zClose(voidpf, voidpf s) { return fclose(static_cast<FILE*>(s)); }
int ZCALLBACK zError(voidpf, voidpf s) { return ferror(static_cast<FILE*>(s)); }

zlib_filefunc_def fileFuncs() {
    zlib_filefunc_def f{};
    f.zopen_file = zOpen;
    f.zread_file = zRead;
    f.zwrite_file = zWrite;
    f.ztell_file = zTell;
    f.zseek_file = zSeek;
    f.zclose_file = zClose;
    f.zerror_file = zError;
    return f;
}

// The class keeps the handle as void*, so its header does not need minizip's.
unzFile uz(void* p) { return static_cast<unzFile>(p); }

bool isDir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// An entry name that stays inside the destination: relative, no ".." component.
bool safeEntryName(const char* name) {
    // Components are compared whole: "a/../b" is refused, "a..b/c" is accepted. Only "/" separates
    // them here, so the name must come from GetFileInfo, which has already turned "\" into "/".
    if (!name[0] || name[0] == '/') return false;
    if (strchr(name, ':')) return false;   // a device name would leave the folder too
    const char* p = name;
    while (*p) {
        const char* e = strchr(p, '/');
        size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        if (!e) break;
        p = e + 1;
    }
    return true;
}

// Returned without its dot. A dot in a folder name does not count: "v1.2/readme" gives an empty
// extension.
const char* extensionOf(const char* name) {
    const char* slash = strrchr(name, '/');
    const char* dot = strrchr(name, '.');
    return (dot && (!slash || dot > slash)) ? dot + 1 : "";
}

}  // namespace

// A failed open is not reported here; the object then has no archive, and the extracting and Goto
// methods return 0.
CUnzipper::CUnzipper(const char* path) {
    filesToUnzip = unzippedFiles = unzippedFolders = 0;
    g_unzipInProgress = 1;
    if (path) OpenZip(path);
}

CUnzipper::~CUnzipper() {
    g_unzipInProgress = 0;
    CloseZip();
}

int CUnzipper::OpenZip(const char* path) {
    // The old archive is closed before the new one is tried, so a failed open leaves neither an
    // archive nor a default folder.
    CloseZip();
    if (!path) return 0;
    zlib_filefunc_def f = fileFuncs();
    m_uzFile = unzOpen2(path, &f);
    if (!m_uzFile) return 0;
    // The default folder: the archive path without its extension, for absolute paths.
    char dir[1024], name[1024], ext[256];
    _splitpath(path, nullptr, dir, name, ext);
    // "/sd0:0/up/pack.zip" gives "/sd0:0/up/pack". A relative path yields an empty dir and so no
    // default folder, and Unzip(bool) then returns 0.
    if (dir[0]) _makepath(m_szOutputFolder, nullptr, dir, name, nullptr);
    else m_szOutputFolder[0] = 0;
    size_t n = strlen(m_szOutputFolder);
    // A name such as "pack..zip" loses only its last dot and extension above; the dot left at the
    // end is cut here.
    if (n > 1 && m_szOutputFolder[n - 1] == '.') m_szOutputFolder[n - 1] = 0;
    return 1;
}

int CUnzipper::CloseZip() {
    int ok = 1;
    if (m_uzFile) {
        // The result is ignored because usually no entry is open at this point.
        unzCloseCurrentFile(uz(m_uzFile));
        ok = unzClose(uz(m_uzFile)) == UNZ_OK;
    }
    m_uzFile = nullptr;
    m_szOutputFolder[0] = 0;
    return ok;
}

uint32_t CUnzipper::GetFileCount() {
    if (!m_uzFile) return 0;
    unz_global_info gi;
    if (unzGetGlobalInfo(uz(m_uzFile), &gi) != UNZ_OK) return 0;
    // Folder entries are included, which is why the progress checks add unzippedFolders to
    // unzippedFiles.
    filesToUnzip = static_cast<uint32_t>(gi.number_entry);
    return filesToUnzip;
}

int CUnzipper::GetFileInfo(UZ_FileInfo& info) {
    if (!m_uzFile) return 0;
    unz_file_info fi;
    // minizip does not terminate a text that fills its buffer. The zeroed structure and the sizes
    // reduced by one keep a final zero in both texts.
    memset(&info, 0, sizeof info);
    if (unzGetCurrentFileInfo(uz(m_uzFile), &fi, info.szFileName, sizeof info.szFileName - 1, nullptr, 0,
                              info.szComment, sizeof info.szComment - 1) != UNZ_OK)
        return 0;
    for (char* p = info.szFileName; *p; ++p)
        if (*p == '\\') *p = '/';
    info.dwVersion = static_cast<uint32_t>(fi.version);
    info.dwVersionNeeded = static_cast<uint32_t>(fi.version_needed);
    info.dwFlags = static_cast<uint32_t>(fi.flag);
    info.dwCompressionMethod = static_cast<uint32_t>(fi.compression_method);
    info.dwDosDate = static_cast<uint32_t>(fi.dosDate);
    info.dwCRC = static_cast<uint32_t>(fi.crc);
    info.dwCompressedSize = static_cast<uint32_t>(fi.compressed_size);
    info.dwUncompressedSize = static_cast<uint32_t>(fi.uncompressed_size);
    info.dwInternalAttrib = static_cast<uint32_t>(fi.internal_fa);
    info.dwExternalAttrib = static_cast<uint32_t>(fi.external_fa);
    size_t n = strlen(info.szFileName);
    // 0x10 is the DOS directory attribute. Archives that do not set it are covered by the trailing
    // slash, as in "img/".
    info.bFolder = ((info.dwExternalAttrib & 0x10) != 0 || (n > 0 && info.szFileName[n - 1] == '/')) ? 1 : 0;
    return 1;
}

int CUnzipper::GetFileInfo(int index, UZ_FileInfo& info) { return GotoFile(index) && GetFileInfo(info); }

// ext is given without a dot and compared ignoring case; null or empty accepts every entry.
int CUnzipper::GotoFirstFile(const char* ext) {
    if (!m_uzFile) return 0;
    if (unzGoToFirstFile(uz(m_uzFile)) != UNZ_OK) return 0;
    if (!ext || !*ext) return 1;
    UZ_FileInfo info;
    if (GetFileInfo(info) && strcasecmp(extensionOf(info.szFileName), ext) == 0) return 1;
    return GotoNextFile(ext);
}

int CUnzipper::GotoNextFile(const char* ext) {
    if (!m_uzFile) return 0;
    while (unzGoToNextFile(uz(m_uzFile)) == UNZ_OK) {
        if (!ext || !*ext) return 1;
        UZ_FileInfo info;
        if (GetFileInfo(info) && strcasecmp(extensionOf(info.szFileName), ext) == 0) return 1;
    }
    return 0;
}

// The index starts at 0 and is reached by stepping from the first entry: with three entries, index
// 2 takes two steps and index 3 is refused.
int CUnzipper::GotoFile(int index) {
    if (!m_uzFile) return 0;
    if (index < 0 || static_cast<uint32_t>(index) >= GetFileCount()) return 0;
    if (unzGoToFirstFile(uz(m_uzFile)) != UNZ_OK) return 0;
    for (int i = 0; i < index; ++i)
        if (unzGoToNextFile(uz(m_uzFile)) != UNZ_OK) return 0;
    return 1;
}

int CUnzipper::GotoFile(const char* name, bool ignorePath) {
    if (!m_uzFile || !name) return 0;
    // The 2 asks minizip for a comparison that ignores case, against the full stored name. Only if
    // that fails does ignorePath compare the last components, so "fw.bin" finds "a/fw.bin"; the
    // first match in archive order wins.
    if (unzLocateFile(uz(m_uzFile), name, 2) == UNZ_OK) return 1;
    if (!ignorePath) return 0;
    if (!GotoFirstFile()) return 0;
    do {
        UZ_FileInfo info;
        if (!GetFileInfo(info)) return 0;
        const char* base = strrchr(info.szFileName, '/');
        base = base ? base + 1 : info.szFileName;
        if (strcasecmp(base, name) == 0) return 1;
    } while (GotoNextFile());
    return 0;
}

// This walks the whole archive and leaves the cursor on the last entry, so select an entry again
// before calling UnzipFile.
uint32_t CUnzipper::GetUncompressedSize() {
    if (!m_uzFile || !GotoFirstFile()) return 0xFFFFFFFFu;
    uint64_t total = 0;
    do {
        UZ_FileInfo info;
        if (!GetFileInfo(info)) return 0xFFFFFFFFu;
        total += info.dwUncompressedSize;
    } while (GotoNextFile());
    return static_cast<uint32_t>(total);
}

int CUnzipper::UnzipFile(const char* folder, bool ignorePath) {
    if (!m_uzFile) return 0;
    const char* dest = folder ? folder : m_szOutputFolder;
    if (!CreateFolder(dest)) return 0;
    UZ_FileInfo info;
    if (!GetFileInfo(info)) return 0;
    if (!safeEntryName(info.szFileName)) return 0;
    static char path[2200];
    if (info.bFolder) {
        if (ignorePath) {
            // The folder is counted though nothing is created; otherwise the progress sum could
            // not reach filesToUnzip.
            ++unzippedFolders;
            return 1;
        }
        snprintf(path, sizeof path, "%s/%s", dest, info.szFileName);
        size_t n = strlen(path);
        if (n > 1 && path[n - 1] == '/') path[n - 1] = 0;
        int ok = CreateFolder(path);
        ++unzippedFolders;
        return ok;
    }
    const char* name = info.szFileName;
    if (ignorePath) {
        const char* slash = strrchr(name, '/');
        if (slash) name = slash + 1;
    }
    snprintf(path, sizeof path, "%s/%s", dest, name);
    // An archive need not hold entries for its folders, so the parents are made from the file's
    // own path.
    if (!CreateFilePath(path)) return 0;
    // The entry is opened before the output, so one that minizip cannot open does not truncate a
    // file already there.
    if (unzOpenCurrentFile(uz(m_uzFile)) != UNZ_OK) return 0;
    FILE* out = fopen(path, "wb");
    if (!out) {
        unzCloseCurrentFile(uz(m_uzFile));
        return 0;
    }
    static char block[2048];
    bool ok = true;
    for (;;) {
        int n = unzReadCurrentFile(uz(m_uzFile), block, sizeof block);
        if (n == 0) break;
        // A negative n is a read or decompression error; a short write, for example on a full
        // disk, fails the entry as well.
        if (n < 0 || fwrite(block, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            ok = false;
            break;
        }
    }
    // Data still buffered is written by the close, so a write error may show up only here.
    if (fclose(out) != 0) ok = false;
    ++unzippedFiles;
    // The close reports a data CRC that does not match the entry's.
    if (unzCloseCurrentFile(uz(m_uzFile)) != UNZ_OK) ok = false;
    if (!ok) remove(path);
    return ok ? 1 : 0;
}

int CUnzipper::UnzipFile(int index, const char* folder, bool ignorePath) {
    return GotoFile(index) && UnzipFile(folder, ignorePath);
}

int CUnzipper::UnzipTo(const char* folder, bool ignorePath) {
    if (!m_uzFile || !folder || !CreateFolder(folder)) return 0;
    // GetFileCount also sets filesToUnzip, the total that the progress functions compare with.
    // Files extracted before a later failure stay on disk.
    if (GetFileCount() == 0 || !GotoFirstFile()) return 0;
    do {
        if (!UnzipFile(folder, ignorePath)) return 0;
    } while (GotoNextFile());
    return 1;
}

int CUnzipper::Unzip(bool ignorePath) {
    if (!m_szOutputFolder[0]) return 0;
    char folder[1024];
    strcpy(folder, m_szOutputFolder);
    return UnzipTo(folder, ignorePath);
}

// The temporary object closes the archive on return and clears g_unzipInProgress, so getUnzipStats
// gives 0 afterwards while the counters keep their last values.
int CUnzipper::Unzip(const char* path, const char* folder, bool ignorePath) {
    CUnzipper z(path);
    return z.UnzipTo(folder, ignorePath);
}

// Missing parents are created first by recursion: for "/sd0:0/a/b" it goes up to "/sd0:0", which
// exists, then makes "a" and "b". A path that exists but is not a folder gives 0.
int CUnzipper::CreateFolder(const char* path) {
    if (!path || !*path) return 0;
    if (isDir(path)) return 1;
    if (exists(path)) return 0;
    char buf[1024];
    snprintf(buf, sizeof buf, "%s", path);
    size_t n = strlen(buf);
    while (n > 1 && buf[n - 1] == '/') buf[--n] = 0;
    char* slash = strrchr(buf, '/');
    if (slash && slash != buf) {
        *slash = 0;
        // A device root such as "/sd0:0" exists without being creatable.
        if (!isDir(buf) && !CreateFolder(buf)) return 0;
        *slash = '/';
    }
    // A failed mkdir is accepted if the folder exists by now, as when another task made it after
    // the check above.
    if (mkdir(buf, 0777) != 0 && !isDir(buf)) return 0;
    return 1;
}

int CUnzipper::CreateFilePath(const char* path) {
    if (!path) return 0;
    char buf[1024];
    snprintf(buf, sizeof buf, "%s", path);
    char* slash = strrchr(buf, '/');
    if (!slash) return 1;
    if (slash == buf) return 1;
    *slash = 0;
    return CreateFolder(buf);
}

void CUnzipper::SetOutputFolder(const char* folder) { CreateFolder(folder); }

// This is also 1 while all the counters are still zero.
int unzipStatus() { return unzippedFiles + unzippedFolders == filesToUnzip ? 1 : 0; }

int getUnzipStats(uint32_t* total, uint32_t* done) {
    if (!g_unzipInProgress) return 0;
    if (total) *total = filesToUnzip;
    if (done) *done = unzippedFiles + unzippedFolders;
    return 1;
}

// The outputs are emptied first, so a rejected path gives empty texts. "/up/a.tar.gz" gives dir
// "/up/", name "a.tar" and ext ".gz". The caller's buffers must be large enough for their parts.
void _splitpath(const char* path, char* drive, char* dir, char* name, char* ext) {
    if (drive) drive[0] = 0;
    if (dir) dir[0] = 0;
    if (name) name[0] = 0;
    if (ext) ext[0] = 0;
    if (!path || path[0] != '/' || path[1] == '/') return;
    const char* slash = strrchr(path, '/');
    const char* base = slash + 1;
    const char* dot = strrchr(base, '.');
    if (dir) {
        memcpy(dir, path, static_cast<size_t>(base - path));
        dir[base - path] = 0;
    }
    size_t nameLen = dot ? static_cast<size_t>(dot - base) : strlen(base);
    if (name) {
        memcpy(name, base, nameLen);
        name[nameLen] = 0;
    }
    if (ext && dot) strcpy(ext, dot);
}

// The "/" and the "." are added only where missing: "/up", "a" and "gz" give "/up/a.gz". path must
// have room for the joined text.
void _makepath(char* path, const char*, const char* dir, const char* name, const char* ext) {
    if (!path) return;
    path[0] = 0;
    if (dir && *dir) {
        strcat(path, dir);
        if (path[strlen(path) - 1] != '/') strcat(path, "/");
    }
    if (name) strcat(path, name);
    if (ext && *ext) {
        if (*ext != '.') strcat(path, ".");
        strcat(path, ext);
    }
}
