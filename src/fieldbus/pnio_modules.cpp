// The PROFINET submodule table and module list, the IO image that holds the input data
// between read cycles, its update at the end of each cycle, and the input reads and
// output writes of the IO exchange task.
#include <semLib.h>

#include <cstdio>
#include <cstring>

#include "fieldbus/industrial_io.h"
#include "fieldbus/pnio_app.h"
#include "reader/read_cycle.h"
#include "runtime/byte_order.h"
#include "settings/boot_params.h"

// Holds the submodule table and the IO image that stands between the reader and the IO exchange.
// At the end of a read cycle pnio_UpdateInputSlots fills the counters, texts and four report
// blocks; content maps an input subslot number to its piece of them, and pnio_ReadFromSlot and
// pnio_SlotImage copy that piece out. In the other direction pnio_WriteToSlot compares an output
// word with the previous one, echoes most changes into the image and starts the camera action. The
// image lock guards these exchanges, and pnio_CreateModules has to run first because it creates
// that lock.
uint32_t gPNIO_Cmd[2];

// Input rows: module 3, slot 1, subslots 1-44; output rows: module 4, slot 2, 45-48.
const PNIO_MODULE_ENTRY IoModList[PNIO_IO_MODULES] = {
    {1, 1, 3, 1},    {1, 2, 3, 2},    {1, 3, 3, 3},    {1, 4, 3, 4},    {1, 5, 3, 5},    {1, 6, 3, 6},
    {1, 7, 3, 7},    {1, 8, 3, 8},    {1, 9, 3, 9},    {1, 10, 3, 10},  {1, 11, 3, 11},  {1, 12, 3, 12},
    {1, 13, 3, 13},  {1, 14, 3, 14},  {1, 15, 3, 15},  {1, 16, 3, 16},  {1, 17, 3, 17},  {1, 18, 3, 18},
    {1, 19, 3, 19},  {1, 20, 3, 20},  {1, 21, 3, 21},  {1, 22, 3, 22},  {1, 23, 3, 23},  {1, 24, 3, 24},
    {1, 25, 3, 25},  {1, 26, 3, 26},  {1, 27, 3, 27},  {1, 28, 3, 28},  {1, 29, 3, 29},  {1, 30, 3, 30},
    {1, 31, 3, 31},  {1, 32, 3, 32},  {1, 33, 3, 33},  {1, 34, 3, 34},  {1, 35, 3, 35},  {1, 36, 3, 36},
    {1, 37, 3, 37},  {1, 38, 3, 38},  {1, 39, 3, 39},  {1, 40, 3, 40},  {1, 41, 3, 41},  {1, 42, 3, 42},
    {1, 43, 3, 43},  {1, 44, 3, 44},  {2, 45, 4, 45},  {2, 46, 4, 46},  {2, 47, 4, 47},  {2, 48, 4, 48},
};

namespace {

// Bytes 0 to 43 of a report block are the status head; reports, or the offset table of the multi
// block, start at 44.
constexpr uint32_t kHead = 44;
constexpr uint32_t kBlock = 500;
// What is left of a 500-byte block behind the head: 500 - 44 = 456.
constexpr uint32_t kMultiArea = 456;

Pnio_Modules* gModules;
SEM_ID gImageLock;

// The IO image.
uint32_t gOut[3][2];   // {current, previous} of subslots 46, 47, 48
// The last output word received, whichever output subslot it came from.
uint32_t pData;
// The last changed words of output subslots 45, 46 and 47, which the controller reads back through
// subslots 1 to 3 and again through 6 to 8.
uint32_t gEcho[3];
// Steps once per update and skips 0 when it wraps, so 0 means that no update has run yet.
uint32_t gSequence;
// Goes out as it lies in memory: 4 bytes of length, in the processor's byte order, and 64 of text,
// 68 in all.
struct TextRecord64 {
    uint32_t length;
    uint8_t text[64];
};
struct TextRecord128 {
    uint32_t length;
    uint8_t text[128];
};
TextRecord64 gShortText;
TextRecord128 gLongText;
uint32_t gExternalInput, gFoldedStatus, gLegacyStatus, gTriggerCount, gMatchCount, gMismatchCount, gNoReadCount;
// The report blocks: short (one report, 184-byte text), long (436), four reports, multi.
uint8_t gShort[248], gLong[kBlock], gFour[kBlock], gMulti[kBlock];
// gShort is smaller than the other three, so code that clears through this list must not use
// kBlock for it.
uint8_t* const kBlocks[4] = {gShort, gLong, gFour, gMulti};
// The four reports' places and text sizes in the four-report block.
const struct {
    // A report takes 20 bytes plus its text, and the four fill the block without gaps: 44 + 20 +
    // 160 = 224, 224 + 20 + 72 = 316, 316 + 92 = 408, 408 + 92 = 500. Changing one capacity moves
    // the places after it and the sizes in content.
    uint32_t at, capacity;
} kFourSlots[4] = {{44, 160}, {224, 72}, {316, 72}, {408, 72}};

// Holds the image lock for a scope. The lock is a binary semaphore, so a task that already holds
// it would block on itself by taking it again.
class ImageLock {
public:
    ImageLock() { semTake(gImageLock, WAIT_FOREVER); }
    ~ImageLock() { semGive(gImageLock); }
};

// Changes one flag in a block's status word at offset 4 and keeps the other bits. It has to run
// after the head is written, which would overwrite the flag.
void setCut(uint8_t* block, bool cut) {
    uint32_t s = le32(block + 4);
    put32(block + 4, cut ? s | DEVSTAT_TEXT_CUT : s & ~static_cast<uint32_t>(DEVSTAT_TEXT_CUT));
}

// One bus decode report: the 16-byte head, the full text length, the text cut to capacity.
// True when the text was cut.
bool busReport(uint8_t* at, int index, uint32_t capacity, int swap) {
    uint32_t length = 0;
    // A negative index picks the single-report functions; 0 and up picks one of the separate
    // reports.
    if (index < 0) {
        indIO_Set1InputDecodeReport(at);
        indIO_Set1InputDecodeString(&length, at + 20, static_cast<int>(capacity), swap);
    } else {
        indIO_SetInput4DecodeReport(at, index);
        indIO_SetInput4DecodeString(&length, at + 20, static_cast<int>(capacity), index, swap);
    }
    // The full length is stored, not the cut one: a text of 200 in a capacity of 184 gives length
    // 200, and the function returns true.
    put32(at + 16, length);
    return length > capacity;
}

// Subslot content as the controller reads it (lock held); its size.
uint32_t content(uint32_t subslot, uint8_t* out) {
    auto word = [&](uint32_t v) {
        put32(out, v);
        return 4u;
    };
    // The largest piece is 456 bytes, so the callers' kBlock buffers hold any of them.
    auto copy = [&](const void* p, uint32_t n) {
        std::memcpy(out, p, n);
        return n;
    };
    // Fetched at the moment of reading, not taken from the block, so it can be newer than the rest
    // of the head and lacks the flag that setCut puts into the block.
    auto status = [&] {
        indIO_GetDeviceState();
        return word(indIO_GetDeviceStatus());
    };
    switch (subslot) {
    case 1: case 6: return word(gEcho[0]);
    case 2: case 7: return word(gEcho[1]);
    case 3: case 8: return word(gEcho[2]);
    case 4: case 12: return word(gSequence);
    case 5: return copy(&gShortText, sizeof gShortText);
    case 9: return word(gExternalInput);
    case 10: return word(gFoldedStatus);
    case 11:
        gLegacyStatus = indIO_GetLegacyDeviceStat();
        return word(gLegacyStatus);
    case 13: return word(gTriggerCount);
    case 14: return word(gMatchCount);
    case 15: return word(gMismatchCount);
    case 16: return word(gNoReadCount);
    case 17: return copy(&gLongText, sizeof gLongText);
    case 18: return copy(gShort, 4);
    case 24: return copy(gLong, 4);
    case 30: return copy(gFour, 4);
    case 39: return copy(gMulti, 4);
    case 19: case 25: case 31: case 40: return status();
    case 20: return copy(gShort + 8, 4);
    case 26: return copy(gLong + 8, 4);
    case 32: return copy(gFour + 8, 4);
    case 41: return copy(gMulti + 8, 4);
    // Six counter words at offsets 12 to 35. The update writes the same values into the four
    // heads, so one block serves the four subslots.
    case 21: case 27: case 33: case 42: return copy(gShort + 12, 24);
    case 22: case 28: case 34: return copy(gShort + 36, 8);
    // The multi block carries report counts in bytes 42 and 43 where the others have zeros, hence
    // its own case.
    case 43: return copy(gMulti + 36, 8);
    // A 20-byte report header and 184 bytes of text; the cases below add up the same way, 20 + 436
    // and so on.
    case 23: return copy(gShort + kHead, 204);
    case 29: return copy(gLong + kHead, 456);
    case 35: return copy(gFour + kFourSlots[0].at, 180);
    case 36: return copy(gFour + kFourSlots[1].at, 92);
    case 37: return copy(gFour + kFourSlots[2].at, 92);
    case 38: return copy(gFour + kFourSlots[3].at, 92);
    case 44: return copy(gMulti + kHead, kMultiArea);
    // Output subslots and unknown numbers have no input content.
    default: return 0;
    }
}

bool enabled() { return BPM_GetPNIOEnabled() && gModules; }

}  // namespace

Pnio_Modules::Pnio_Modules() { std::memcpy(list_, IoModList, sizeof list_); }

// Negative indexes count from the end, so -1 gives the last row. An index still out of range gives
// a row of zeros.
PNIO_MODULE_ENTRY Pnio_Modules::pnio_GetSlotInformation(int index) const {
    int i = index < 0 ? PNIO_IO_MODULES + index : index;
    if (i < 0 || i >= PNIO_IO_MODULES) return PNIO_MODULE_ENTRY{0, 0, 0, 0};
    return list_[i];
}

uint32_t GetTotalIOModules() { return PNIO_IO_MODULES; }

// Works before pnio_CreateModules too, from a temporary table. Each result pointer may be null.
// The return value is 0 even for a bad index; zeros in the results are the sign of that.
uint32_t GetIOModule(int index, uint32_t* slot, uint32_t* subslot, uint32_t* moduleId, uint32_t* submoduleId) {
    Pnio_Modules fallback;
    PNIO_MODULE_ENTRY e = (gModules ? *gModules : fallback).pnio_GetSlotInformation(index);
    if (slot) *slot = e.slot;
    if (subslot) *subslot = e.subslot;
    if (moduleId) *moduleId = e.moduleId;
    if (submoduleId) *submoduleId = e.submoduleId;
    return 0;
}

// May be called again: the table and the lock are kept, while the report blocks and the subslot 45
// command pair go back to zero.
void pnio_CreateModules() {
    if (!gModules) gModules = new Pnio_Modules();
    // Created full, so that the first take, two lines down, does not block.
    if (!gImageLock) gImageLock = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    ImageLock l;
    for (uint8_t* b : kBlocks) std::memset(b, 0, b == gShort ? sizeof gShort : kBlock);
    gPNIO_Cmd[0] = gPNIO_Cmd[1] = 0;
}

void pnio_DestoryModules() {
    if (!gModules) return;
    gModules = new Pnio_Modules();
}

void pnio_DisplayModules() {
    for (int i = 0; i < PNIO_IO_MODULES; ++i) {
        uint32_t slot, subslot, module, sub;
        GetIOModule(i, &slot, &subslot, &module, &sub);
        printf("Slot: %d\tSubSlot: %d\tModuleId: %d\tSubIndent: %d\n\r", static_cast<int>(slot),
               static_cast<int>(subslot), static_cast<int>(module), static_cast<int>(sub));
    }
}

// Writes one report at an offset counted from the end of the head, not from the block's start, and
// returns false when a field or text byte had to be left out. The static text buffer allows one
// caller at a time; the end-of-cycle update calls it with the image lock held.
bool pnio_WriteInputNDecodeReports(int report, uint32_t offset) {
    uint8_t* area = gMulti + kHead;
    uint8_t head[IODC_REPORT_HEAD];
    indIO_SetInput4DecodeReport(head, report);
    static uint8_t text[IODC_REPORT_TEXT + 1];
    uint32_t length = 0;
    indIO_SetInput4DecodeString(&length, text, IODC_REPORT_TEXT, report, BPM_GetPNIOByteSwap());
    // The reported length can exceed what was copied. It is limited here, and the limited value is
    // also what the report shows.
    if (length > IODC_REPORT_TEXT) length = IODC_REPORT_TEXT;
    uint8_t fields[20];
    std::memcpy(fields, head, 16);
    put32(fields + 16, length);
    // Each field only when it ends inside the area, each text byte only when it lies in it.
    static const uint32_t kWidths[] = {2, 2, 2, 2, 4, 4, 4};
    bool whole = true;
    uint32_t at = offset, from = 0;
    // At offset 440 the first six fields end at 442, 444, 446, 448, 452 and 456 and fit; the
    // seventh would end at 460 and is dropped. The position moves on even then, so nothing later
    // lands in a wrong place.
    for (uint32_t w : kWidths) {
        if (at + w <= kMultiArea) std::memcpy(area + at, fields + from, w);
        else whole = false;
        at += w;
        from += w;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (at + i < kMultiArea) area[at + i] = text[i];
        else whole = false;
    }
    return whole;
}

// Lays out the multi area as a table of n offset words followed by the packed reports. With three
// reports and texts of 10 and 7 bytes in the first two, the offsets are 12, 12 + 20 + 10 = 42 and
// 42 + 20 + 7 = 69.
void pnio_CalcInputNOffsets() {
    setCut(gMulti, false);
    uint32_t n = indIO_GetTotalNumberOfDecodeReports();
    uint32_t textSoFar = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t length = 0;
        // A null buffer with capacity 0 asks for the length alone.
        indIO_SetInput4DecodeString(&length, nullptr, 0, static_cast<int>(i), 0);
        // Must be the same limit as in pnio_WriteInputNDecodeReports, or the offsets would not
        // match where the reports lie.
        if (length > IODC_REPORT_TEXT) length = IODC_REPORT_TEXT;
        uint32_t p = 4 * n + 20 * i + textSoFar;
        put32(gMulti + kHead + 4 * i, p);
        // A report starting beyond the area keeps its offset word, but the table words after it
        // stay zero. More than 114 reports need over 456 bytes for the table alone, so the loop
        // then stops at the first one.
        if (p > kMultiArea) {
            setCut(gMulti, true);
            break;
        }
        if (!pnio_WriteInputNDecodeReports(static_cast<int>(i), p)) setCut(gMulti, true);
        textSoFar += length;
    }
}

// Rebuilds the image in one hold of the lock, so a read gets a subslot from before or after the
// update, not from the middle.
void pnio_UpdateInputSlots() {
    if (!enabled()) return;
    ImageLock l;
    indIO_GetDeviceState();
    gExternalInput = static_cast<uint32_t>(indIO_GetExternalInput());
    uint32_t status = indIO_GetDeviceStatus();
    // Copies the three output flags down to bits 0 to 2 and keeps the originals: outputs 1 and 3
    // on add 0x5.
    gFoldedStatus = status | ((status & DEVSTAT_OUTPUT1) ? 0x1u : 0) | ((status & DEVSTAT_OUTPUT2) ? 0x2u : 0) |
                    ((status & DEVSTAT_OUTPUT3) ? 0x4u : 0);
    gLegacyStatus = indIO_GetLegacyDeviceStat();
    gTriggerCount = indIO_GetTriggerCount();
    gMatchCount = indIO_GetMatchLabelCount();
    gMismatchCount = indIO_GetMisMatchCount();
    gNoReadCount = indIO_GetNoReadLabelCount();
    // Clearing first keeps the tail of a longer text from the last cycle out of a shorter one.
    std::memset(gShort, 0, sizeof gShort);
    std::memset(gLong, 0, kBlock);
    std::memset(gFour, 0, kBlock);
    std::memset(gMulti, 0, kBlock);
    // The count goes into one byte, so 300 good reads are shown as 255 rather than 44.
    indIO_SetNumOfDecodes(static_cast<uint8_t>(gReadCycleInfo.wGoodCount > 0xFF ? 0xFF : gReadCycleInfo.wGoodCount));
    // Set before the loop because the heads below copy the status word.
    indIO_SetDeviceStatus(DEVSTAT_RESULTS_READY, 1);
    for (uint8_t* b : kBlocks) {
        b[0] = indIO_GetInfoHeader();
        b[1] = indIO_GetConfigSeqDect();
        b[2] = indIO_GetDiagSeqCount();
        b[3] = 0;
        put32(b + 4, indIO_GetDeviceStatus());
        put32(b + 8, indIO_GetFaultCode());
        put32(b + 12, indIO_GetNoReadCycleCount());
        put32(b + 16, indIO_GetMisMatchReadCycleCount());
        put32(b + 20, indIO_GetNoReadLabelCount());
        put32(b + 24, indIO_GetTriggerCount());
        put32(b + 28, indIO_GetMatchLabelCount());
        put32(b + 32, indIO_GetMisMatchCount());
        put16(b + 36, indIO_GetCaptureTime());
        put16(b + 38, indIO_GetDecodeTime());
        put16(b + 40, indIO_GetReadCycleTime());
        if (b == gMulti) {
            b[42] = indIO_GetNumOfDecodes();
            b[43] = indIO_GetTotalNumberOfDecodeReports();
        } else {
            put16(b + 42, 0);
        }
    }
    int swap = BPM_GetPNIOByteSwap();
    std::memset(&gShortText, 0, sizeof gShortText);
    std::memset(&gLongText, 0, sizeof gLongText);
    indIO_Set1InputDecodeString(&gShortText.length, gShortText.text, sizeof gShortText.text, swap);
    indIO_Set1InputDecodeString(&gLongText.length, gLongText.text, sizeof gLongText.text, swap);
    if (gLongText.length > sizeof gLongText.text) gLegacyStatus |= 0x4;
    else gLegacyStatus &= ~0x4u;
    setCut(gShort, busReport(gShort + kHead, -1, 184, swap));
    setCut(gLong, busReport(gLong + kHead, -1, 436, swap));
    bool cut = false;
    // The four reports share one flag, so a single cut text sets it for the block.
    for (int k = 0; k < 4; ++k)
        if (busReport(gFour + kFourSlots[k].at, k, kFourSlots[k].capacity, swap)) cut = true;
    setCut(gFour, cut);
    pnio_CalcInputNOffsets();
    if (++gSequence == 0) gSequence = 1;
}

// Serves slot 1 only. When the bus is off or the subslot is unknown, the caller's buffer stays as
// it was.
void pnio_ReadFromSlot(uint32_t slot, uint32_t subslot, uint8_t* buffer, uint32_t length) {
    if (slot != 1 || !buffer || !enabled()) return;
    uint8_t value[kBlock];
    uint32_t n;
    {
        ImageLock l;
        n = content(subslot, value);
    }
    // Copies the shorter of the two sizes; buffer bytes beyond the content are not touched.
    std::memcpy(buffer, value, n < length ? n : length);
}

void pnio_WriteToSlot(uint32_t slot, uint32_t subslot, const uint8_t* data, uint32_t length) {
    if (slot != 2 || !data || !enabled() || !gImageLock) return;
    // The word is taken under the lock; its action runs after the lock is given back, so
    // that a full process queue never holds the reader, which waits for this lock at the
    // end of its cycle while it holds the process mutex.
    void (*action)(uint32_t, uint32_t) = nullptr;
    uint32_t changed = 0, value = 0;
    {
        ImageLock l;
        // Cleared first, so that a write shorter than 4 bytes leaves zeros in the missing bytes
        // instead of parts of the previous word.
        pData = 0;
        std::memcpy(&pData, data, length < 4 ? length : 4);
        // Subslot 45 is only recorded and echoed; it starts no action.
        if (subslot == 45) {
            gPNIO_Cmd[0] = pData;
            if (gPNIO_Cmd[0] != gPNIO_Cmd[1]) {
                gPNIO_Cmd[1] = gPNIO_Cmd[0];
                gEcho[0] = gPNIO_Cmd[0];
            }
        } else if (subslot >= 46 && subslot <= 48) {
            uint32_t* pair = gOut[subslot - 46];
            pair[0] = pData;
            if (pair[0] != pair[1]) {
                // The action gets the changed bits and the new word: going from 0x5 to 0x6 gives
                // changed 0x3 and value 0x6. A repeated word is no change and starts nothing.
                changed = pair[0] ^ pair[1];
                value = pair[0];
                action = subslot == 46 ? indIO_camctrl_p2a : subslot == 47 ? indIO_camctrl_output_p2a
                                                                           : indIO_ProcessOutputCmds;
                pair[1] = pair[0];
                // Subslots 46 and 47 use echoes 1 and 2. 48 has none: its index would be 3, past
                // the end of the array.
                if (subslot != 48) gEcho[subslot - 45] = pair[0];
            }
        }
    }
    if (action) action(changed, value);
}

// Reads a subslot like pnio_ReadFromSlot, but also while the bus is switched off, and returns the
// number of bytes copied. Before the lock exists it returns 0.
uint32_t pnio_SlotImage(uint32_t subslot, uint8_t* out, uint32_t size) {
    if (!gImageLock) return 0;
    uint8_t value[kBlock];
    uint32_t n;
    {
        ImageLock l;
        n = content(subslot, value);
    }
    if (n > size) n = size;
    std::memcpy(out, value, n);
    return n;
}
