// Zip extraction for the update paths, over the minizip reader. The archive is read
// through the firmware's own file calls, so device paths ("/sd0:0/...", RAM drives)
// work as everywhere else.
//
// Entries whose names would land outside the destination (an absolute name or a ".."
// component) are refused, and an entry whose data do not match its CRC fails the
// extraction: an update must not write outside its folder nor install damaged files.
//
// Progress counters are globals, one unzipper at a time; another task may poll them.
#pragma once

#include <cstdint>

extern uint32_t filesToUnzip;
extern uint32_t unzippedFiles;
extern uint32_t unzippedFolders;
extern uint32_t g_unzipInProgress;

struct UZ_FileInfo {
    char szFileName[1025];   // "\" turned into "/"
    char szComment[255];
    uint32_t dwVersion;
    uint32_t dwVersionNeeded;
    uint32_t dwFlags;
    uint32_t dwCompressionMethod;
    uint32_t dwDosDate;
    uint32_t dwCRC;
    uint32_t dwCompressedSize;
    uint32_t dwUncompressedSize;
    uint32_t dwInternalAttrib;
    uint32_t dwExternalAttrib;
    uint8_t bFolder;
};

class CUnzipper {
public:
    explicit CUnzipper(const char* path = nullptr);
    virtual ~CUnzipper();
    CUnzipper(const CUnzipper&) = delete;
    CUnzipper& operator=(const CUnzipper&) = delete;

    int OpenZip(const char* path);          // 1 or 0
    int CloseZip();                          // 1 when the close succeeded
    uint32_t GetFileCount();                 // also into filesToUnzip; 0 without an archive
    int GetFileInfo(UZ_FileInfo& info);
    int GetFileInfo(int index, UZ_FileInfo& info);
    int GotoFirstFile(const char* ext = nullptr);
    int GotoNextFile(const char* ext = nullptr);
    int GotoFile(int index);
    int GotoFile(const char* name, bool ignorePath);
    uint32_t GetUncompressedSize();          // 0xFFFFFFFF without an archive or on a bad entry
    // Extracts the current entry below `folder` (null: the default output folder).
    int UnzipFile(const char* folder = nullptr, bool ignorePath = false);
    int UnzipFile(int index, const char* folder, bool ignorePath);
    // Every entry in archive order, stopping at the first failure; 0 also for none.
    int UnzipTo(const char* folder, bool ignorePath = false);
    int Unzip(bool ignorePath = false);
    static int Unzip(const char* path, const char* folder, bool ignorePath);
    static int CreateFolder(const char* path);
    static int CreateFilePath(const char* path);
    void SetOutputFolder(const char* folder);
    void SetFileModTime(const char*, uint32_t) {}

private:
    void* m_uzFile = nullptr;
    char m_szOutputFolder[1024] = {};
};

int unzipStatus();
int getUnzipStats(uint32_t* total, uint32_t* done);

// Path helpers: only a path starting with a single "/" is split; the drive is empty.
void _splitpath(const char* path, char* drive, char* dir, char* name, char* ext);
void _makepath(char* path, const char* drive, const char* dir, const char* name, const char* ext);
