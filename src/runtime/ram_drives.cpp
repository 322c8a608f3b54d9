/*
 * Builds a RAM disk, formats it with dosFs and keeps both handles in one object, which later tears
 * them down in reverse order. Constructing a drive stores just its name and block size;
 * CreateDrive allocates the disk, and DestroyDrive returns the object to that first state so it
 * can be created again. The free functions at the end apply these steps to the five static drives.
 * A block size can change only while no drive exists.
 */
#include "runtime/ram_drives.h"

#include <errnoLib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstring>

#include "runtime/debug_log.h"

JovRAMDrive g_filesD0("/filesd0", 256);
JovRAMDrive g_perlD0("/perld0", 128);
JovRAMDrive g_streamD0("/streamd0", 4096);
JovRAMDrive g_moduleD0("/moduled0", 512);
JovRAMDrive g_binD0("/bind0", 128);
uint32_t _nSizeModuleD0;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kFail = 0x80004005;
constexpr uint32_t kBadName = 0x8000FFFF;
constexpr size_t kMaxName = 9;   // 8 characters and the "/"
constexpr uint32_t kMiB = 1048576;
constexpr uint32_t kSector = 512;

// Rounds up to a multiple of 128: 200 becomes 256, and 0 becomes 128.
uint32_t roundBlock(uint32_t blockSize) {
    uint32_t b = (blockSize + 127) / 128 * 128;
    return b < 128 ? 128 : b;
}

bool statVolume(const char* name, struct statfs* st) { return statfs(name, st) == 0; }

}  // namespace

JovRAMDrive::JovRAMDrive(const char* name, uint32_t blockSize) {
    // Clearing the whole array first keeps the name terminated, because strncpy adds no terminator
    // when it fills its limit. A null or empty name stays empty, and CreateDrive refuses it.
    std::memset(m_szName, 0, sizeof m_szName);
    if (name && name[0]) {
        if (name[0] != '/') {
            m_szName[0] = '/';
            std::strncpy(m_szName + 1, name, sizeof m_szName - 2);
        } else {
            std::strncpy(m_szName, name, sizeof m_szName - 1);
        }
    }
    m_nBlockSize = roundBlock(blockSize);
}

JovRAMDrive::~JovRAMDrive() { DestroyDrive(); }

uint32_t JovRAMDrive::SetBlockSize(uint32_t blockSize) {
    if (m_pBlkDev != NULLDEV) {
        printf("JovRAMDrive::SetBlockSize -- %s cannot change drive metrics while it is created\n", m_szName);
        return kBadName;
    }
    m_nBlockSize = roundBlock(blockSize);
    return kOk;
}

uint32_t JovRAMDrive::CreateDrive(uint32_t size, uint32_t blockSize) {
    if (m_szName[0] == 0 || (m_szName[0] == '/' && m_szName[1] == 0)) {
        printf("JovRAMDrive::CreateDrive -- missing drive name\n");
        return kBadName;
    }
    if (std::strlen(m_szName) > kMaxName) {
        DebugWndMsg(0x10004, "JovRAMDrive::CreateDrive drive name too long, must be 8 chars or 9 with '/'");
        return kBadName;
    }
    if (m_pBlkDev != NULLDEV) {
        bool otherBlock = blockSize != 0 && roundBlock(blockSize) != m_nBlockSize;
        uint32_t wanted = size < m_nBlockSize ? m_nBlockSize : size;
        // Uses the same sum as the creation below, so repeating a request finds the live drive
        // large enough. A blockSize of 0 means no preference and never forces a rebuild.
        if (m_nMemBytes >= wanted + (wanted / kMiB) * 16384 + 24576 && !otherBlock) {
            // A caller error; the live drive is kept and stays tracked.
            handleAssert("VxOSDrv/local/jovramdrive", 116, "m_pBlkDev == 0");
            return kOk;
        }
        // The old drive and its files go before the new one is built. This must also precede
        // SetBlockSize, which refuses while a device is held.
        DestroyDrive();
    }
    if (blockSize != 0) SetBlockSize(blockSize);

    // Repeated after the block size is settled, since a new block size may be larger than the size
    // asked for.
    if (size < m_nBlockSize) size = m_nBlockSize;
    // With size 1,100 and 128-byte blocks, mem is 1,100 + 0 + 24,576 = 25,676 and drive rounds up
    // to 201 blocks, 25,728 bytes. The sector is then 512, so the disk gets 51 sectors, 26,112
    // bytes.
    uint32_t mem = size + (size / kMiB) * 16384 + 24576;
    uint32_t drive = (mem + m_nBlockSize - 1) / m_nBlockSize * m_nBlockSize;

    // The disk driver keeps whole 512-byte sectors: a smaller block size is served by
    // a disk of sectors that holds at least the drive bytes.
    uint32_t sector = (m_nBlockSize + kSector - 1) / kSector * kSector;
    uint32_t diskBytes = (drive + sector - 1) / sector * sector;
    device_t dev = xbdRamDiskDevCreate(sector, diskBytes, FALSE, m_szName);
    if (dev == NULLDEV) {
        printf("JovRAMDrive::CreateDrive: could not create RAM drive %s (hErr=0x%x)\n", m_szName, errnoGet());
        return kFail;
    }
    if (dosFsVolFormat(m_szName, DOS_OPT_QUIET, nullptr) != OK) {
        printf("JovRAMDrive::CreateDrive: could not format device %s (blk=%d size=%d) (hErr=0x%x)\n", m_szName,
               static_cast<int>(m_nBlockSize), static_cast<int>(drive), errnoGet());
        // The members are not set yet, so the disk must be deleted here; DestroyDrive would not
        // know of it.
        xbdRamDiskDevDelete(dev);
        return kFail;
    }
    // Recorded only once formatting has succeeded, so a failed creation leaves the object without
    // a drive.
    m_pBlkDev = dev;
    m_pVolDesc = dosFsVolDescGet(m_szName, nullptr);
    m_nMemBytes = mem;
    m_nDriveBytes = drive;
    return kOk;
}

void JovRAMDrive::DestroyDrive() {
    if (m_pBlkDev == NULLDEV && !m_pVolDesc) return;
    // The volume goes before the disk it lies on. A failed step is printed and the next one still
    // runs.
    if (m_pVolDesc) {
        if (dosFsVolUnmount(m_pVolDesc) != OK)
            printf("JovRAMDrive::DestroyDrive(%s): dosFsVolUnmount failed (hErr=0x%x)\n", m_szName, errnoGet());
        if (dosFsDevDelete(m_pVolDesc) != OK)
            printf("JovRAMDrive::DestroyDrive(%s): dosFsDevDelete failed (hErr=0x%x)\n", m_szName, errnoGet());
    }
    if (m_pBlkDev != NULLDEV && xbdRamDiskDevDelete(m_pBlkDev) != OK)
        printf("JovRAMDrive::DestroyDrive(%s): xbdRamDiskDevDelete failed (hErr=0x%x)\n", m_szName, errnoGet());
    // Cleared even after failures, so a second call, or the destructor, returns at once.
    m_pVolDesc = nullptr;
    m_pBlkDev = NULLDEV;
    m_nMemBytes = 0;
    m_nDriveBytes = 0;
}

uint64_t JovRAMDrive::GetDriveFreeSpaceInBytes() const {
    struct statfs st;
    if (!m_pVolDesc || !statVolume(m_szName, &st)) return 0;
    // Widened before multiplying, so the product is formed in 64 bits.
    return static_cast<uint64_t>(st.f_bfree) * st.f_bsize;
}

// The volume keeps no fragmentation figures: its free room is one run.
uint64_t JovRAMDrive::GetDriveFreeContigSpaceInBytes() const { return GetDriveFreeSpaceInBytes(); }

namespace {

// Turns the result code, where 0 is success, into 1 for success. CreateModuleDrive and
// InitModuleDrive skip this and return the raw code, so their results test the other way round.
int created(JovRAMDrive& d, uint32_t size) { return d.CreateDrive(size) == kOk ? 1 : 0; }

}  // namespace

int CreateFileSpecDrive(uint32_t size) { return created(g_filesD0, size); }
void DeleteFileSpecDrive() { g_filesD0.DestroyDrive(); }
// The return type selects the class's conversion to the volume descriptor, which is null until the
// drive is created.
DOS_VOLUME_DESC_ID GetFileSpecVolDesc() { return g_filesD0; }
// Takes effect only before the drive is created or after it is deleted; otherwise it is refused.
uint32_t SetFileSpecBlockSize(uint32_t blockSize) { return g_filesD0.SetBlockSize(blockSize); }

int CreatePerlDrive(uint32_t size) {
    if (!created(g_perlD0, size)) return 0;
    // The parent directory must come first. The mkdir results are ignored, so a kept drive that
    // already has both directories still returns 1.
    mkdir("/perld0/perlmod", 0777);
    mkdir("/perld0/perlmod/support", 0777);
    return 1;
}
void DeletePerlDrive() { g_perlD0.DestroyDrive(); }
DOS_VOLUME_DESC_ID GetPerlVolDesc() { return g_perlD0; }

int CreateStreamDrive(uint32_t size) { return created(g_streamD0, size); }
void DeleteStreamDrive() { g_streamD0.DestroyDrive(); }
DOS_VOLUME_DESC_ID GetStreamVolDesc() { return g_streamD0; }

uint32_t CreateModuleDrive(uint32_t size) { return g_moduleD0.CreateDrive(size); }
uint32_t InitModuleDrive() { return _nSizeModuleD0 > 0 ? CreateModuleDrive(_nSizeModuleD0) : kOk; }
void DeleteModuleDrive() { g_moduleD0.DestroyDrive(); }
DOS_VOLUME_DESC_ID GetModuleVolDesc() { return g_moduleD0; }

int CreateBINDrive(uint32_t size) { return created(g_binD0, size); }
void DeleteBINDrive() { g_binD0.DestroyDrive(); }
DOS_VOLUME_DESC_ID GetBINVolDesc() { return g_binD0; }
