// RAM drives of the core library: a named XBD RAM disk with a dosFs volume on it,
// created and destroyed on demand. Five static drives serve as scratch space; none
// exists until asked for. Drive operations run on one task at a time per drive (the
// class has no lock).
#pragma once

#include <cstdint>

#include <dosFsLib.h>
#include <xbdRamDisk.h>

constexpr uint32_t JOV_RAMDRV_NAME = 80;

class JovRAMDrive {
public:
    // Keeps the name (a leading "/" added when missing) and the block size (rounded
    // as SetBlockSize does); no drive yet.
    JovRAMDrive(const char* name, uint32_t blockSize);
    ~JovRAMDrive();
    JovRAMDrive(const JovRAMDrive&) = delete;
    JovRAMDrive& operator=(const JovRAMDrive&) = delete;

    // Creates the drive of `size` bytes plus the file system's own room (16 KiB per
    // whole MiB and 24 KiB), rounded up to whole blocks, with a non-zero blockSize
    // applied first. A drive that exists and is large enough (with the same block size)
    // is kept. 0; 0x8000FFFF for a missing or too long name (more than 9 characters
    // with the "/"); 0x80004005 when the disk cannot be created or formatted (no drive
    // then).
    uint32_t CreateDrive(uint32_t size, uint32_t blockSize = 0);
    // Unmounts and deletes the volume and the disk (failures are printed); the object
    // forgets them in any case. Nothing to do without a drive.
    void DestroyDrive();

    // 0; 0x8000FFFF (printed) while a drive exists. Rounded up to a multiple of 128, at
    // least 128.
    uint32_t SetBlockSize(uint32_t blockSize);
    uint32_t GetBlockSize() const { return m_nBlockSize; }
    uint32_t GetDriveSizeInBytes() const { return m_nDriveBytes; }
    uint32_t GetDriveMemory() const { return m_nMemBytes; }
    const char* GetDriveName() const { return m_szName; }
    // Free bytes and the largest free contiguous run, asked of the file system; 0 when
    // the volume cannot be opened.
    uint64_t GetDriveFreeSpaceInBytes() const;
    uint64_t GetDriveFreeContigSpaceInBytes() const;

    operator DOS_VOLUME_DESC_ID() const { return m_pVolDesc; }
    operator device_t() const { return m_pBlkDev; }

private:
    char m_szName[JOV_RAMDRV_NAME];
    uint32_t m_nMemBytes = 0;
    uint32_t m_nDriveBytes = 0;
    uint32_t m_nBlockSize = 0;
    DOS_VOLUME_DESC_ID m_pVolDesc = nullptr;
    device_t m_pBlkDev = NULLDEV;
};

extern JovRAMDrive g_filesD0;    // "/filesd0", 256-byte blocks
extern JovRAMDrive g_perlD0;     // "/perld0", 128
extern JovRAMDrive g_streamD0;   // "/streamd0", 4,096
extern JovRAMDrive g_moduleD0;   // "/moduled0", 512
extern JovRAMDrive g_binD0;      // "/bind0", 128
extern uint32_t _nSizeModuleD0;  // size InitModuleDrive creates; 0 at load

// The create functions return 1 when the drive exists afterwards, else 0.
int CreateFileSpecDrive(uint32_t size);
void DeleteFileSpecDrive();
DOS_VOLUME_DESC_ID GetFileSpecVolDesc();
uint32_t SetFileSpecBlockSize(uint32_t blockSize);
// Also makes "/perld0/perlmod" and "/perld0/perlmod/support".
int CreatePerlDrive(uint32_t size);
void DeletePerlDrive();
DOS_VOLUME_DESC_ID GetPerlVolDesc();
int CreateStreamDrive(uint32_t size);
void DeleteStreamDrive();
DOS_VOLUME_DESC_ID GetStreamVolDesc();
// The drive's result code.
uint32_t CreateModuleDrive(uint32_t size);
// Creates the module drive with _nSizeModuleD0 bytes when that is above 0; its result
// code, or 0 when nothing was asked for.
uint32_t InitModuleDrive();
void DeleteModuleDrive();
DOS_VOLUME_DESC_ID GetModuleVolDesc();
int CreateBINDrive(uint32_t size);
void DeleteBINDrive();
DOS_VOLUME_DESC_ID GetBINVolDesc();
