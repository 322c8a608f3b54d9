// Creation, load and save of the boot parameters, and the SPI-flash shadow blocks.
#include "settings/bpm_internal.h"

#include <logLib.h>
#include <semLib.h>
#include <taskLib.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/boot_line.h"
#include "board/board_state.h"
#include "board/nvram.h"
#include "board/spi_flash.h"
#include "runtime/crc16.h"
#include "runtime/safe_file.h"
#include "settings/bpm_hooks.h"

// The working copy of the record. It holds the factory defaults until BPM_CreateBootparamFile
// loads a stored one, so early readers see usable values.
BPM_PARAMS g_BootParams = bpmDefaultRecord();
uint32_t g_flshIsCreated = 0;
uint8_t bSettingDefaultValue = 0;
SEM_ID g_bpmSem = nullptr;
BpmServices gBpmServices;

namespace {

// Counts calls of BPM_SaveToFlash, including those that fail or that the parameter mode keeps from
// writing.
uint32_t gSaves = 0;

constexpr uint32_t kReadBufferSize = 100000;

struct ShadowSlot {
    const char* name;
    uint32_t header;   // flash address of the header
};
// The index is the block number used by the shadow functions. The data follow the header directly,
// and blocks 0 and 1 start 0x800 bytes apart, so header and data of block 0 must fit in 2048
// bytes.
const ShadowSlot kSlots[3] = {
    {"SHADOW BOOTPARM", 0x1FE000},
    {"SHADOW FACTPARM", 0x1FE800},
    {"MFG COUNTERS", 0x1FD000},
};

uint8_t* recordBytes() { return reinterpret_cast<uint8_t*>(&g_BootParams); }

// Tells a blank record from a real one, a check made in addition to the CRC. An empty range counts
// as zero.
bool allZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Rounds up to a multiple of four for flash reads: 5 becomes 8 and 832 stays 832. The read buffers
// have four spare bytes for this.
uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// A record file holds exactly `length` bytes and its first word is the CRC-16 of the
// rest.
bool recordFileValid(const char* path, uint32_t length) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    uint8_t* buf = static_cast<uint8_t*>(malloc(length + 1));
    if (!buf) {
        fclose(f);
        return false;
    }
    // Asks for one byte more than the record, so a file that is too long gives n == length + 1 and
    // is refused like a short one.
    size_t n = fread(buf, 1, length + 1, f);
    fclose(f);
    // The length test stands before the CRC call so that length - 2 cannot wrap. The stored CRC is
    // low byte first: bytes 34 12 mean 0x1234.
    bool ok = n == length && length > 2 &&
              CalculateCRC16(buf + 2, length - 2) == static_cast<uint16_t>(buf[0] | buf[1] << 8);
    free(buf);
    return ok;
}

// The old file stays until the new one is whole, so a reset during a save never
// leaves the record without its file copy.
bool writeWholeFile(const char* path, const void* data, uint32_t length) {
    return SafeFileWrite(path, data, length) == 1;
}

// The record a block of the shared sector belongs to, and its file.
struct SectorRecord {
    int block;
    uint32_t length;
    const char* path;
};
// Ordered by block number, as secureOtherRecord uses the block to pick the opposite entry.
const SectorRecord kSectorRecords[2] = {{0, BPM_SIZE, BPM_FILE_PATH}, {1, 832, FPM_FILE_PATH}};

// Blocks 0 and 1 share one sector, so rewriting one erases the other for a moment.
// Before that, make sure the other record's file copy is valid (restored from its
// shadow when needed), so that neither record is ever left without a valid copy.
void secureOtherRecord(int block) {
    if (block != 0 && block != 1) return;
    const SectorRecord& other = kSectorRecords[block == 0 ? 1 : 0];
    if (recordFileValid(other.path, other.length)) return;
    uint8_t* buf = static_cast<uint8_t*>(malloc(other.length));
    if (!buf) return;
    // The file is rewritten only from a shadow that passed its own checks; a refused shadow leaves
    // the file as it is.
    if (BPM_GetShadowCopy(other.block, buf, other.length) == 0) writeWholeFile(other.path, buf, other.length);
    free(buf);
}

}  // namespace

int bpmParamMode() { return gBpmServices.paramMode ? gBpmServices.paramMode() : 3; }
uint32_t bpmCameraId() { return gBpmServices.cameraId ? gBpmServices.cameraId() : CAMERA_ID_NONE; }

BpmLock::BpmLock(bool create) {
    if (create) BPM_Create();
    // Remembers whether the take succeeded, so the destructor gives back only a mutex this object
    // really holds.
    held_ = g_bpmSem != nullptr && semTake(g_bpmSem, WAIT_FOREVER) == OK;
}

BpmLock::~BpmLock() {
    if (held_) semGive(g_bpmSem);
}

bool bpmFactoryCode(const char* code) { return code && sysFactoryAccessCodeMatches(code); }

// Looks for the first "c=" and reads hexadecimal digits after it: "c=1a" stores 26. On false *caps
// is left unset, so callers must check the result first.
bool bpmSniffBootlineCaps(uint32_t* caps) {
    if (!sysBootLine) return false;
    char line[BOOT_LINE_SIZE + 1];
    strncpy(line, sysBootLine, BOOT_LINE_SIZE);
    // strncpy writes no terminator when the source fills BOOT_LINE_SIZE, hence the extra byte that
    // strstr relies on.
    line[BOOT_LINE_SIZE] = 0;
    const char* c = strstr(line, "c=");
    if (!c) return false;
    unsigned v = 0;
    if (sscanf(c + 2, "%x", &v) != 1) return false;
    *caps = v;
    return true;
}

void BPM_Create(int) {
    if (g_flshIsCreated) return;
    // Set first: the accessors called below must not recurse into creation.
    g_flshIsCreated = 1;
    if (!g_bpmSem) {
        // The delete-safe option protects a task from deletion while it holds the mutex, and
        // inversion safety lets the holder inherit the priority of a waiting task; the latter
        // requires the priority queue.
        g_bpmSem = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
        if (!g_bpmSem) printf("BPM_Create:: Error creating semaphore for write fxn list\r\n");
    }
    int mode = bpmParamMode();
    if (mode != 2) {
        if (gBpmServices.tffsVerify) gBpmServices.tffsVerify(mode == 1 ? 0 : 1);
        else mkdir("/sd0:0/Config", 0777);
    }
    // The record is loaded before the model comparison below, which would otherwise compare the
    // boot line with the defaults.
    BPM_CreateBootparamFile();
    BPM_CreateMacAddress();
    uint32_t caps;
    if (!bpmSniffBootlineCaps(&caps)) return;
    // The low four bits are the model, so 0x12 means model 2. If the boot line disagrees with the
    // record, its model wins, and the interface defaults and console are set anew for it.
    int model = static_cast<int>(caps & 0xF);
    if (model != BPM_GetDevCapsHWModel()) {
        BPM_SetDevCapsHWModel(model);
        BPM_SetDefaultComs(model);
        BPM_SetConsoleTTY(2);
    }
}

// Fills the record from the file, else from the shadow, else from the factory defaults. Returns 0
// on success, -1 without read memory and 1 when the file did not open or a save failed; a valid
// file of zeros returns the result of BP_ResetParams.
int BPM_CreateBootparamFile() {
    int mode = bpmParamMode();
    bool opened = false, fileValid = false;
    if (mode != 2) {
        FILE* f = fopen(BPM_FILE_PATH, "rb");
        if (f) {
            opened = true;
            uint8_t* buf = static_cast<uint8_t*>(malloc(kReadBufferSize));
            if (!buf) {
                printf("Malloc For BP Read Failed \r\n");
                fclose(f);
                return -1;
            }
            size_t n = fread(buf, 1, kReadBufferSize, f);
            fclose(f);
            // A file shorter than the record is refused even when the CRC over what
            // it holds matches: the missing tail would keep stale RAM contents.
            if (n >= BPM_SIZE &&
                CalculateCRC16(buf + 2, static_cast<uint32_t>(n - 2)) == static_cast<uint16_t>(buf[0] | buf[1] << 8)) {
                BpmLock lk(false);
                memcpy(&g_BootParams, buf, BPM_SIZE);
                fileValid = true;
            }
            free(buf);
        }
    }
    bool saveFailed = false;
    if (fileValid) {
        if (allZero(recordBytes(), BPM_SIZE)) return BP_ResetParams();
    } else {
        printf("Retrieving boot parameters from shadow copy\n\r");
        // Read into a local first, so a refused or blank shadow never reaches the live record.
        BPM_PARAMS shadow;
        if (BPM_GetShadowCopy(0, &shadow, BPM_SIZE) == 0 && !allZero(reinterpret_cast<uint8_t*>(&shadow), BPM_SIZE)) {
            BpmLock lk(false);
            g_BootParams = shadow;
        } else {
            bpmApplyFactoryDefaults();
        }
        // Writes whichever source was used back to the file, for the next start to find.
        saveFailed = BPM_SaveToFlash() != 0;
    }
    if (g_BootParams.version < BPM_VERSION) {
        // The upgrade must precede the save, because saving stamps BPM_VERSION and the old number
        // is then lost.
        BP_UpdateParamVersion();
        if (BPM_SaveToFlash() != 0) {
            printf("BPM_CreateBootparamFile: ERROR opening/creating bootparams.bin file...\n\r");
            return 1;
        }
    }
    if (!opened || saveFailed) {
        printf("BPM_CreateBootparamFile: ERROR opening/creating bootparams.bin file...\n\r");
        return 1;
    }
    if (mode == 3) {
        BpmLock lk(false);
        uint32_t id = bpmCameraId();
        // Saving only on a difference spares a file write at each start.
        if (id != g_BootParams.cameraId) {
            g_BootParams.cameraId = id;
            BPM_SaveToFlash();
        }
    }
    return 0;
}

int BPM_SaveBootparamsFileToFlash(const char* path) {
    BPM_PARAMS copy;
    {
        // Under the mutex, so that a save never writes a record another task is
        // half-way through changing.
        BpmLock lk(false);
        g_BootParams.size = BPM_SIZE;
        g_BootParams.version = BPM_VERSION;
        // Computed last, as it covers the size and version set above; the first two bytes are left
        // out because they hold the CRC itself.
        g_BootParams.crc = CalculateCRC16(recordBytes() + 2, BPM_SIZE - 2);
        copy = g_BootParams;
    }
    int mode = bpmParamMode();
    // These modes report success without writing, though the size, version and CRC in RAM are
    // already updated.
    if (mode == 1 || mode == 2) return 0;
    if (!path) return -1;
    return writeWholeFile(path, &copy, BPM_SIZE) ? 0 : -1;
}

int BPM_SaveToFlash() {
    ++gSaves;
    return BPM_SaveBootparamsFileToFlash(BPM_FILE_PATH);
}

uint32_t BPM_SaveCount() { return gSaves; }

int BPM_UpdateSensorTypeToFile() {
    {
        BpmLock lk;
        g_BootParams.cameraId = bpmCameraId();
    }
    return BPM_SaveToFlash();
}

// Replaces one block by rewriting its sector; null data blanks it instead. The order makes a reset
// harmless to readers: data go in under a blank header and are verified, the header follows
// without its status, and "OK" is written last. Until then BPM_GetShadowCopy refuses the block.
// The buffers are static, so calls must not overlap.
int BPM_SaveShadowCopy(int block, const void* data, uint32_t length) {
    if (length > SHADOW_MAX_DATA) return -1;
    if (block < 0 || block > 2) {
        logMsg("Invalid shadow area specified\n\r");
        return -1;
    }
    const ShadowSlot& slot = kSlots[block];
    // With a 4096-byte sector, block 1 at 0x1FE800 gives sector address 0x1FE000, sector 510 and
    // offset 0x800.
    const uint32_t sectorAddr = slot.header & ~(SPI_FLASH_SECTOR_SIZE - 1);
    const int sector = static_cast<int>(sectorAddr / SPI_FLASH_SECTOR_SIZE);
    const uint32_t pos = slot.header - sectorAddr;
    static uint8_t sectorBuf[SPI_FLASH_SECTOR_SIZE];
    // The erase takes the whole sector, so its contents are read first and the neighbouring block
    // is written back with the new one.
    if (sysSpiFlashRead(sectorAddr, SPI_FLASH_SECTOR_SIZE, sectorBuf) != 0) return -1;
    secureOtherRecord(block);

    if (!data) {
        // Blanks at least a full header, so the status goes even when a shorter length is given.
        memset(sectorBuf + pos, 0xFF, length < sizeof(SHADOW_HEADER) ? sizeof(SHADOW_HEADER) : length);
        if (sysSpiFlashBlockErase(sectorAddr, SPI_FLASH_SECTOR_SIZE) != 0) return -1;
        return sysFlashUpdateBlock(sector, 0, 0, sectorBuf, SPI_FLASH_SECTOR_SIZE);
    }

    SHADOW_HEADER old;
    // Without a valid old header all bytes become 0xFF, and the write count then rolls over to 0
    // with the + 1 below.
    if (sysSpiFlashRead(slot.header, sizeof old, &old) != 0 || memcmp(old.status, "OK", 2) != 0)
        memset(&old, 0xFF, sizeof old);

    memset(sectorBuf + pos, 0xFF, sizeof(SHADOW_HEADER));
    memcpy(sectorBuf + pos + sizeof(SHADOW_HEADER), data, length);
    if (sysSpiFlashBlockErase(sectorAddr, SPI_FLASH_SECTOR_SIZE) != 0) return -1;
    if (sysFlashUpdateBlock(sector, 0, 0, sectorBuf, SPI_FLASH_SECTOR_SIZE) != 0) return -1;

    static uint8_t readBack[SHADOW_MAX_DATA + 4];
    uint16_t crc = CalculateCRC16(data, length);
    if (sysSpiFlashRead(slot.header + sizeof(SHADOW_HEADER), round4(length), readBack) != 0 ||
        CalculateCRC16(readBack, length) != crc) {
        logMsg("CRC mismatch on data validation\n");
        return -1;
    }

    SHADOW_HEADER h;
    // Leaves the status bytes at 0xFF for now, and gives padding a fixed value for the memcmp
    // after the read-back.
    memset(&h, 0xFF, sizeof h);
    memcpy(h.carried, old.carried, sizeof h.carried);
    memcpy(h.name, slot.name, strnlen(slot.name, sizeof h.name));
    h.crc = crc;
    h.length = length;
    h.writeCount = old.writeCount + 1;
    taskDelay(100);
    int st = sysFlashUpdateBlock(sector, static_cast<int>(pos), 0, &h, sizeof h);
    if (st != 0) {
        logMsg("Error writing data to shadow\n");
        return st;
    }
    SHADOW_HEADER back;
    st = sysSpiFlashRead(slot.header, sizeof back, &back);
    if (st != 0 || memcmp(&back, &h, sizeof h) != 0) {
        logMsg("Header mismatch, status = %d\n\r", st);
        return -1;
    }
    taskDelay(100);
    st = sysFlashUpdateBlock(sector, static_cast<int>(pos + offsetof(SHADOW_HEADER, status)), 0, "OK", 2);
    if (st != 0) logMsg("Error writing header, status = %d\n\r", st);
    return st;
}

// The destination is written only after status, length and CRC have all passed. The length must
// match exactly, so a block saved with another record size is refused.
int BPM_GetShadowCopy(int block, void* destination, uint32_t length) {
    if (block < 0 || block > 2) {
        logMsg("Invalid shadow block specified\n\r");
        return -1;
    }
    if (!destination || length > SHADOW_MAX_DATA) return -1;
    const ShadowSlot& slot = kSlots[block];
    SHADOW_HEADER h;
    int st = sysSpiFlashRead(slot.header, sizeof h, &h);
    if (st != 0) {
        logMsg("Shadow header read failed, status = %d, length = %d\n", st, 32);
        return st;
    }
    if (memcmp(h.status, "OK", 2) != 0) {
        logMsg("No valid shadow header detected\n\r");
        return -1;
    }
    if (h.length != length) {
        logMsg("Unexpected size detected\n\r");
        return -1;
    }
    static uint8_t buf[SHADOW_MAX_DATA + 4];
    st = sysSpiFlashRead(slot.header + sizeof h, round4(length), buf);
    if (st != 0) {
        logMsg("Shadow data read failed, status = %d, length = %d\n", st, static_cast<int>(round4(length)));
        return st;
    }
    // A block whose data no longer match the CRC of its header is refused.
    if (CalculateCRC16(buf, length) != h.crc) {
        logMsg("Shadow data CRC mismatch\n\r");
        return -1;
    }
    memcpy(destination, buf, length);
    return 0;
}

int BPM_CreateShadow() {
    // The file first: while the sector is rewritten, the file is the record's copy.
    BPM_SaveToFlash();
    BPM_PARAMS copy;
    {
        BpmLock lk;
        // Copied under the mutex, so the slow flash work runs on a steady record without blocking
        // other tasks.
        copy = g_BootParams;
    }
    return BPM_SaveShadowCopy(0, &copy, BPM_SIZE);
}

int BPM_DeleteShadow(const char* code) {
    // A null or empty code returns -1 and a wrong one 1; neither touches the flash.
    if (!bpmFactoryCode(code)) return code && *code ? 1 : -1;
    return BPM_SaveShadowCopy(0, nullptr, sizeof(SHADOW_HEADER) + BPM_SIZE);
}

// Runs the checks of BPM_GetShadowCopy on a scratch record, leaving g_BootParams alone. Returns 1
// for valid and 0 for invalid, the reverse of the 0-for-success functions above.
int BPM_ValidateShadow() {
    static BPM_PARAMS tmp;
    int ok = BPM_GetShadowCopy(0, &tmp, BPM_SIZE) == 0;
    printf("Boot Parameter Shadow is %svalid!\n", ok ? "" : "in");
    return ok;
}
