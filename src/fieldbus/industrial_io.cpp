/*
 * Collects the results of a read cycle in gIODCRecords, keeps the device status word, and turns
 * control words from the field buses into reader actions. indIO_ClearData opens the block for the
 * calling task; while that task formats its output, the text goes into the combined text and into
 * the current report, and the index moves on from report to report. indIO_SendData then adds the
 * decode time, refreshes the status and runs the update of each enabled bus. indIO_InstallServices
 * connects these functions to the reader through tables of function pointers, and buses join
 * through indIO_AddBusUpdate.
 */
#include "fieldbus/industrial_io.h"

#include <taskLib.h>
#include <vx/shell.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/app_io.h"
#include "acquisition/sensor.h"
#include "hostports/host_ports.h"
#include "hostports/transmit.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/output_services.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "reader/reader_services.h"
#include "runtime/process_task.h"
#include "settings/ram_para.h"

// Zeroed by indIO_ClearData and otherwise left standing after indIO_SendData, so the getters still
// return the last cycle's results between cycles.
IODC_RECORDS gIODCRecords;

namespace {

uint8_t pConfigBit;
uint8_t pInfoBit = 1;
uint8_t pDiagSeqCount;
// Atomic because bits are changed one group at a time by read-modify-write; with a plain word, two
// tasks changing different bits could lose one of the changes.
std::atomic<uint32_t> pDeviceStatus{DEVSTAT_READING_ALLOWED};
std::atomic<uint32_t> pFaultCode{0};

// The task that opened the cycle's block: only its formatting is the cycle's output
// (command replies built in the same output buffer by other tasks are not).
TASK_ID gCollectingTask;

// The copy of the cycle's XML report that the parser reads; it only grows.
char* gReportCopy;
// Bytes allocated at gReportCopy, not the length of the report in it.
size_t gReportCopySize;

struct BusUpdate {
    int (*enabled)();
    void (*update)();
};
BusUpdate gBuses[4];
int gNumBuses;

// Symbology bit by AIM identifier letter.
struct SymbologyBit {
    char letter;
    uint32_t bit;
};
// Upper and lower case are different entries: 'E' gives 0x40, 'e' gives 0x4000. A letter that is
// not listed gives 0.
const SymbologyBit kSymbologyBits[] = {
    {'I', 0x20}, {'A', 0x8},   {'C', 0x80},   {'F', 0x10},  {'E', 0x40},   {'L', 0x200}, {'G', 0x100},
    {'p', 0x400}, {'e', 0x4000}, {'b', 0x2000}, {'d', 0x800}, {'Q', 0x1000}, {'z', 0x1},  {'Y', 0x4},
};

uint32_t symbologyBit(uint8_t letter) {
    for (const SymbologyBit& s : kSymbologyBits)
        if (s.letter == static_cast<char>(letter)) return s.bit;
    return 0;
}

void setBitsIf(uint32_t bits, bool on) { indIO_SetDeviceStatus(bits, on ? 1 : 0); }

// Training and optimizing states: 0 idle clears both bits, 1 requested, 3 running,
// anything else (2 stopping) leaves them.
void stateBits(uint8_t state, uint32_t running, uint32_t requested) {
    // The old bit is cleared before the new one is set, so a bus reading in between may see
    // neither bit but does not see both together.
    switch (state) {
    case 0: indIO_SetDeviceStatus(running | requested, 0); break;
    case 1: indIO_SetDeviceStatus(running, 0); indIO_SetDeviceStatus(requested, 1); break;
    case 3: indIO_SetDeviceStatus(requested, 0); indIO_SetDeviceStatus(running, 1); break;
    default: break;
    }
}

// Null once wCurrentReport has reached IODC_MAX_REPORTS. Further results then have no report of
// their own, and callers must test for that.
IODC_REPORT* currentReport() {
    uint16_t i = gIODCRecords.wCurrentReport;
    return i < IODC_MAX_REPORTS ? &gIODCRecords.report[i] : nullptr;
}

bool collecting() { return gCollectingTask != 0 && taskIdSelf() == gCollectingTask; }

// Text that does not fit is cut, not refused: with capacity 100 and 95 bytes used, 10 new bytes
// add 5. The length never passes the capacity, which keeps the subtraction for room from wrapping.
// No terminating zero is written.
void append(char* text, uint32_t* length, uint32_t capacity, const void* data, int n) {
    if (n <= 0 || *length >= capacity) return;
    uint32_t room = capacity - *length;
    uint32_t take = static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
    std::memcpy(text + *length, data, take);
    *length += take;
}

// text (length bytes) and its terminating zero into dest, at most capacity bytes.
void copyText(uint32_t* lengthOut, void* dest, int capacity, const char* text, uint32_t length, int swap) {
    // The caller gets the full text length even when dest is null or too small, so it can tell
    // that the copy was cut. With capacity 4, "abcdef" reports 6 and copies "abcd" without a zero.
    if (lengthOut) *lengthOut = length;
    if (!dest || capacity <= 0) return;
    char staged[IODC_COMBINED_TEXT + 2];
    if (length > IODC_COMBINED_TEXT) length = IODC_COMBINED_TEXT;
    std::memcpy(staged, text, length);
    staged[length] = 0;
    uint32_t total = length + 1;
    // Swaps the bytes of each 16-bit pair, the terminating zero included: 'a','b','c',0 becomes
    // 'b','a',0,'c'. An odd last byte stays in place, as the zero does after "ab".
    if (swap)
        for (uint32_t i = 0; i + 1 < total; i += 2) std::swap(staged[i], staged[i + 1]);
    uint32_t n = total < static_cast<uint32_t>(capacity) ? total : static_cast<uint32_t>(capacity);
    std::memcpy(dest, staged, n);
}

// The most recent image of this cycle in "q_ImgR" (the queue holds older cycles' images
// too); its report copied into the parse buffer. False when the queue holds none.
bool copyCycleReport() {
    stImageInfo* taken[FGRAB_MAX_IMAGES];
    int n = 0;
    // The lock is held while the queue is emptied and refilled, so that tasks using the same lock
    // do not find it half empty.
    TaskLockVariable_Take();
    while (n < FGRAB_MAX_IMAGES) {
        stImageInfo* r = fgrab_QueueTake(&que_ImageRecord, false);
        if (!r) break;
        taken[n++] = r;
    }
    stImageInfo* mine = nullptr;
    uint32_t cycle = GetReadCycleId();
    // Tokens are ruled out before readCycleId is read, since they are not image records. A later
    // match replaces an earlier one, which leaves the most recent image of the cycle.
    for (int i = 0; i < n; ++i)
        if (!fgrab_IsToken(taken[i]) && taken[i]->readCycleId == cycle) mine = taken[i];
    // Taken before the image goes back into the queue and given back after the copy, because the
    // report is read when the lock has already been released.
    if (mine) ReflinkImageTake(mine);
    // Everything taken goes back in the order it came out, tokens included, so the queue looks
    // unchanged to its other users.
    for (int i = 0; i < n; ++i) fgrab_QueuePost(&que_ImageRecord, taken[i]);
    TaskLockVariable_Give();
    if (!mine) return false;
    const char* report = mine->report ? mine->report : "";
    size_t need = std::strlen(report) + 1;
    if (need > gReportCopySize) {
        // Twice the need, so that slightly longer reports do not reallocate each time: 999
        // characters need 1000 bytes and get 2000.
        size_t size = need * 2;
        if (char* grown = static_cast<char*>(std::realloc(gReportCopy, size))) {
            gReportCopy = grown;
            gReportCopySize = size;
        }
    }
    // When realloc fails the old buffer is still valid but too small. The result is then false, as
    // for a missing image, and the cycle goes out with decode time 0.
    bool copied = gReportCopy && need <= gReportCopySize;
    if (copied) std::memcpy(gReportCopy, report, need);
    ReflinkImageGive(mine);
    return copied;
}

void ioBlockUpdate() {
    // A cycle that ends at its good read often ends before its image has left image
    // processing: the cycle's results still go to the buses, without a decode time.
    if (copyCycleReport()) indIO_ParseXmlReport(gReportCopy);
    else gIODCRecords.wDecodeTime = 0;
    // Status and decode time must be up to date before the loop, since the bus updates run from it
    // directly. An entry lacking either function is passed over.
    indIO_GetDeviceState();
    for (int i = 0; i < gNumBuses; ++i)
        if (gBuses[i].enabled && gBuses[i].enabled() && gBuses[i].update) gBuses[i].update();
}

void postRequest(UNSIGNED code, UNSIGNED argument, uint8_t endCycle) { SuspendProcessReq(code, argument, endCycle); }

}  // namespace

// ---- status and counters ------------------------------------------------------------------

uint8_t indIO_GetConfigSeqDect() { return pConfigBit; }
void indIO_SetConfigSeqDect(uint8_t value) { pConfigBit = value; }
uint8_t indIO_GetInfoHeader() { return pInfoBit; }
// Just the low byte of on counts, so 0x100 would clear the bits. Pass 0 or 1, not a masked control
// word.
void indIO_SetInfoHeader(uint8_t bits, int on) {
    if (on & 0xFF) pInfoBit = static_cast<uint8_t>(pInfoBit | bits);
    else pInfoBit = static_cast<uint8_t>(pInfoBit & ~bits);
}
uint8_t indIO_GetDiagSeqCount() { return pDiagSeqCount; }
void indIO_SetDiagSeqCount(uint8_t value) { pDiagSeqCount = value; }
uint32_t indIO_GetDeviceStatus() { return pDeviceStatus.load(); }
// The same low-byte rule for on applies here, which is why callers turn a tested bit into 1 or 0
// first.
void indIO_SetDeviceStatus(uint32_t bits, int on) {
    if (on & 0xFF) pDeviceStatus.fetch_or(bits);
    else pDeviceStatus.fetch_and(~bits);
}
uint32_t indIO_GetFaultCode() { return pFaultCode.load(); }
// Adds bits to those already held and returns the resulting word: 0x1 held and 0x4 passed gives
// 0x5. fetch_or returns the old value, hence the second OR.
uint32_t indIO_SetFaultCode(uint32_t bits) { return pFaultCode.fetch_or(bits) | bits; }

uint32_t indIO_GetMatchLabelCount() { return gReaderStatistic.goodReads; }
uint32_t indIO_GetMisMatchCount() { return gReaderStatistic.mismatches; }
uint32_t indIO_GetNoReadLabelCount() { return gReaderStatistic.noreadLabels; }
uint32_t indIO_GetNoReadCycleCount() { return gReaderStatistic.noreadCycles; }
uint32_t indIO_GetMisMatchReadCycleCount() { return gReaderStatistic.mismatchCycles; }
uint32_t indIO_GetTriggerCount() { return gReaderStatistic.triggerCount; }

// Built afresh from the reader's state on each call, independent of pDeviceStatus. 0x20000 appears
// only together with 0x10000: with gbStatusByte bit 0x20 set, the cycle not ended and reading
// disallowed, the result is 0x30100.
uint32_t indIO_GetLegacyDeviceStat() {
    uint32_t v = 0;
    if (gReadCycleInfo.bNewMasterRequest) v |= 0x2;
    if (gbStatusByte & 0x20) {
        v |= 0x10000;
        if (!gReadCycleInfo.bEnded) v |= 0x20000;
    }
    if (!gReadCycleParam.bReadAllowed) v |= 0x100;
    return v;
}

// Copies the reader's present state into the status word; nothing here is latched, so a bit set by
// hand is overwritten at the next call. Bit 0x1 of the info header repeats DEVSTAT_READING_ALLOWED
// and must change with it.
void indIO_GetDeviceState() {
    stateBits(gReadCycleParam.bOptimizingState, DEVSTAT_OPTIMIZING_RUNNING, DEVSTAT_OPTIMIZING_REQUESTED);
    stateBits(gReadCycleParam.bTrainingState, DEVSTAT_TRAINING_RUNNING, DEVSTAT_TRAINING_REQUESTED);
    setBitsIf(DEVSTAT_AUTO_PHOTOMETRY, GetAutoPhotometryStatus() != 0);
    setBitsIf(DEVSTAT_MISMATCH_OR_NOREAD, gReadCycleInfo.bMismatch || gReadCycleInfo.bNoRead);
    setBitsIf(DEVSTAT_MATCH, gReadCycleInfo.bMatch != 0);
    setBitsIf(DEVSTAT_MATCH_CODE_ON, gRamPara.matchcodeType != 0);
    bool allowed = gReadCycleParam.bReadAllowed != 0;
    setBitsIf(DEVSTAT_READING_ALLOWED, allowed);
    indIO_SetInfoHeader(0x1, allowed ? 1 : 0);
    setBitsIf(DEVSTAT_TEXT_COMMAND_ERROR, gPort[ETH_IP_PORT_1].bErrorState != 0);
}

// Of the four bits in 0x30C00, result 0 leaves 0x10400 set, results 1 and 2 leave 0x20800, and 3
// and 4 leave none. Other results change nothing.
void indIO_UpdateAutoCalResults(int result) {
    switch (result) {
    case 0:
        indIO_SetDeviceStatus(0x30C00, 0);
        indIO_SetDeviceStatus(0x10400, 1);
        break;
    case 1:
    case 2:
        indIO_SetDeviceStatus(0x10C00, 0);
        indIO_SetDeviceStatus(0x20800, 1);
        break;
    case 3:
    case 4: indIO_SetDeviceStatus(0x30C00, 0); break;
    default: break;
    }
}

int indIO_GetExternalInput() {
    return (EIPAppCamio_In1() || EIPAppCamio_Trg() || EIPAppCamio_Newm()) ? 1 : 0;
}

// ---- decode-report block ------------------------------------------------------------------

uint8_t indIO_GetNumOfDecodes() { return gIODCRecords.bNumDecodes; }
void indIO_SetNumOfDecodes(uint8_t count) { gIODCRecords.bNumDecodes = count; }
uint8_t indIO_GetTotalNumberOfDecodeReports() { return gIODCRecords.bTotalReports; }
uint16_t indIO_GetCaptureTime() { return gIODCRecords.wCaptureTime; }
uint16_t indIO_GetDecodeTime() { return gIODCRecords.wDecodeTime; }
uint16_t indIO_GetReadCycleTime() { return gIODCRecords.wReadCycleTime; }

void indIO_Set1InputDecodeReport(void* record) { indIO_SetInput4DecodeReport(record, 0); }

// Copies the fixed head of a report without its text, so record must have room for
// IODC_REPORT_HEAD bytes. An index out of range gives zeros instead of leaving old data in the bus
// buffer.
void indIO_SetInput4DecodeReport(void* record, int index) {
    if (!record) return;
    if (index < 0 || index >= IODC_MAX_REPORTS) {
        std::memset(record, 0, IODC_REPORT_HEAD);
        return;
    }
    std::memcpy(record, &gIODCRecords.report[index], IODC_REPORT_HEAD);
}

void indIO_Set1InputDecodeString(uint32_t* length, void* dest, int capacity, int swap) {
    copyText(length, dest, capacity, gIODCRecords.combinedText, gIODCRecords.lCombinedLength, swap);
}

void indIO_SetInput4DecodeString(uint32_t* length, void* dest, int capacity, int index, int swap) {
    // An index out of range reads as an empty text: length 0 and, if there is room, a single zero
    // byte.
    if (index < 0 || index >= IODC_MAX_REPORTS) {
        copyText(length, dest, capacity, "", 0, swap);
        return;
    }
    const IODC_REPORT& r = gIODCRecords.report[index];
    copyText(length, dest, capacity, r.text, r.lTextLength, swap);
}

// ---- reader side ----------------------------------------------------------------------------

void indIO_ClearData() {
    // This also sets the current index and the text lengths back to 0, so the next text starts
    // report 0. The calling task becomes the one whose output is collected and must therefore be
    // the one that formats it.
    std::memset(&gIODCRecords, 0, sizeof gIODCRecords);
    gCollectingTask = taskIdSelf();
}

void indIO_UpdateDecodeReport() {
    uint16_t i = gIODCRecords.wCurrentReport;
    // The same index selects the read record and the report. Beyond the labels read in this cycle
    // null is passed, which zeroes the symbol fields.
    indIO_UpdateDecodeReportFrom(i < gwNumLabelInReadCycle && i < kMaxReadCycleRecs ? &gReadCycleRecA[i] : nullptr);
}

void indIO_UpdateDecodeReportFrom(const stReadCycleRec* record) {
    IODC_REPORT* r = currentReport();
    if (!r) return;
    // Text already collected for the report is kept; only the symbol fields are zeroed.
    if (!record) {   // a no-read message has no symbol
        r->wX = r->wY = r->wHeight = r->wWidth = 0;
        r->lSymbology = 0;
        r->fPixelsPerElement = 0;
        return;
    }
    // The upright box around the four corners, which may be in any order. Corners (10,20),
    // (110,22), (108,72), (8,70) give x 8, y 20, height 52, width 102.
    const stPoint* c = record->sym.corner;
    int32_t minX = c[0].x, maxX = c[0].x, minY = c[0].y, maxY = c[0].y;
    for (int k = 1; k < 4; ++k) {
        minX = std::min(minX, c[k].x);
        maxX = std::max(maxX, c[k].x);
        minY = std::min(minY, c[k].y);
        maxY = std::max(maxY, c[k].y);
    }
    r->wX = static_cast<uint16_t>(minX);
    r->wY = static_cast<uint16_t>(minY);
    r->wHeight = static_cast<uint16_t>(maxY - minY);
    r->wWidth = static_cast<uint16_t>(maxX - minX);
    r->lSymbology = symbologyBit(record->sym.aimId);
    // The quality value is held in tenths: 35 becomes 3.5.
    r->fPixelsPerElement = static_cast<float>(record->sym.st_quality.pixelsPerElement) / 10.0f;
}

int indIO_IncrementDecodeReportCount(int x) {
    // Both counters stop at 255 instead of wrapping to 0. They may exceed IODC_MAX_REPORTS, so
    // loops over the reports need that bound as well.
    if (gIODCRecords.bNumDecodes < 0xFF) ++gIODCRecords.bNumDecodes;
    if (gIODCRecords.bTotalReports < 0xFF) ++gIODCRecords.bTotalReports;
    return x;
}

int indIO_IncrementDecodeReportIndex(int x) {
    // Stops at IODC_MAX_REPORTS, one past the last report. From there on text goes into the
    // combined text alone.
    if (gIODCRecords.wCurrentReport < IODC_MAX_REPORTS) ++gIODCRecords.wCurrentReport;
    return x;
}

void indIO_SetCurrentDecodeReport(int index) {
    // IODC_MAX_REPORTS itself is accepted and means no current report; other values out of range
    // leave the index as it was.
    if (index >= 0 && index <= IODC_MAX_REPORTS) gIODCRecords.wCurrentReport = static_cast<uint16_t>(index);
}

int indIO_UpdateReadCycleReport(int x) {
    // The capture time comes from the first read record, whatever number of labels the cycle has.
    gIODCRecords.wCaptureTime = static_cast<uint16_t>(gReadCycleRecA[0].sym.captureTime);
    gIODCRecords.wReadCycleTime = static_cast<uint16_t>(gReadCycleInfo.lCycleTime);
    return x;
}

void indIO_AddReportByte(uint8_t byte) { indIO_AddReportText(&byte, 1); }

void indIO_AddReportText(const void* text, int length) {
    // Text from other tasks, or from outside an open cycle, is dropped silently. Accepted text
    // goes to both destinations, and each is cut at its own limit.
    if (!collecting() || !text || length <= 0) return;
    append(gIODCRecords.combinedText, &gIODCRecords.lCombinedLength, IODC_COMBINED_TEXT, text, length);
    if (IODC_REPORT* r = currentReport()) append(r->text, &r->lTextLength, IODC_REPORT_TEXT, text, length);
}

void indIO_SendData() {
    // Cleared before the update so that the buses publish the results with the cycle already shown
    // as over.
    indIO_SetDeviceStatus(DEVSTAT_IN_READ_CYCLE, 0);
    ioBlockUpdate();
    // Closes the block last: later output of this task, such as a command reply, no longer reaches
    // the records.
    gCollectingTask = 0;
}

// ---- buses -------------------------------------------------------------------------------------

int indIO_AddBusUpdate(int (*enabled)(), void (*update)()) {
    // Registering the same pair again succeeds without a second entry, so a bus is not updated
    // twice per cycle.
    for (int i = 0; i < gNumBuses; ++i)
        if (gBuses[i].enabled == enabled && gBuses[i].update == update) return 0;
    if (gNumBuses >= static_cast<int>(sizeof gBuses / sizeof gBuses[0])) return -1;
    gBuses[gNumBuses++] = {enabled, update};
    return 0;
}

void indIO_ControlTrigger(int on) {
    if (on) HostTriggerStart();
    else HostTriggerStop();
}

// changed marks the bits that differ from the previous word, value holds their new state. Trigger
// 0x1 and read disable 0x100 act on both edges; 0x2, 0x10000 and 0x20000 act when they rise, so
// resetting them does nothing.
void indIO_camctrl_p2a(uint32_t changed, uint32_t value) {
    if (changed & 0x1) indIO_ControlTrigger(value & 0x1);
    if ((changed & 0x2) && (value & 0x2)) indIO_camctrl_newm_p2a(1);
    if ((changed & 0x10000) && (value & 0x10000)) postRequest(PRC_EIP_CLEAR_REPORT, 0, 0);
    if ((changed & 0x20000) && (value & 0x20000)) indIO_camctrl_unl_p2a(1);
    // This bit is inverted: set, it forbids reading, whereas 0x1 in indIO_ProcessOutputCmds allows
    // reading when set.
    if (changed & 0x100) SetReadAllowed((value & 0x100) ? 0 : 1);
}

void indIO_camctrl_output_p2a(uint32_t changed, uint32_t value) {
    for (UNSIGNED output = 0; output < 3; ++output) {
        uint32_t bit = 1u << output;
        // The argument carries output and state together: 0 to 2 switch outputs 0 to 2 off, 3 to 5
        // switch them on. Bit 0x2 rising sends 4, falling sends 1.
        if (changed & bit) postRequest(PRC_OUTPUTS, (value & bit) ? output + 3 : output, 1);
    }
}

void indIO_ProcessOutputCmds(uint32_t changed, uint32_t value) {
    if (changed & 0x1) {
        SetReadAllowed((value & 0x1) ? 1 : 0);
        // Needs the whole word to be 0, not just this bit: dropping 0x1 while another bit is still
        // set keeps the results-ready status.
        if (value == 0) indIO_SetDeviceStatus(DEVSTAT_RESULTS_READY, 0);
    }
    if (changed & 0x2) {
        indIO_ControlTrigger(value & 0x2);
        indIO_SetDeviceStatus(DEVSTAT_PLC_TRIGGER, (value & 0x2) ? 1 : 0);
    }
    if (changed & 0x4) {
        indIO_SetDeviceStatus(DEVSTAT_PLC_MATCH_CODE, (value & 0x4) ? 1 : 0);
        // indIO_SetMatchCode, installed for this request, stores any nonzero argument as 1, so the
        // 4 ends up as match code type 1.
        postRequest(PRC_PLC_MATCH_CODE, (value & 0x4) ? 4 : 0, 0);
    }
    // Acknowledges the error on the rising edge. The status bit itself follows at the next
    // indIO_GetDeviceState.
    if ((changed & 0x8) && (value & 0x8)) gPort[ETH_IP_PORT_1].bErrorState = 0;
    // Each counter bit clears its counter on every change, rising or falling.
    for (UNSIGNED k = 0; k < 6; ++k)
        if (changed & (0x10u << k)) postRequest(PRC_PLC_COMMAND, 3 + k, 0);
    for (UNSIGNED output = 0; output < 3; ++output) {
        uint32_t bit = 0x400u << output;
        // Same argument coding as in indIO_camctrl_output_p2a, with the outputs at bits 0x400 to
        // 0x1000.
        if (changed & bit) postRequest(PRC_OUTPUTS, (value & bit) ? output + 3 : output, 1);
    }
}

// ---- process-task side ------------------------------------------------------------------------

void indIO_SetMatchCode(uint32_t on) { gRamPara.matchcodeType = on ? 1 : 0; }
// Receives the codes 3 to 8 that the counter bits 0x10 to 0x200 of indIO_ProcessOutputCmds post as
// PRC_PLC_COMMAND.
void indIO_SetCmdReq(uint32_t code) { DoIn1Mode(static_cast<int>(code)); }

void indIO_DisplayDecodeRecordsData() {
    const IODC_RECORDS& d = gIODCRecords;
    printf("%d\n\r%d\n\r", d.bNumDecodes, d.bTotalReports);
    // Printed by length, because the collected text is not given a terminating zero.
    printf("A: %.*s\n\r", static_cast<int>(d.lCombinedLength), d.combinedText);
    for (int i = 0; i < d.bNumDecodes && i < IODC_MAX_REPORTS; ++i) {
        const IODC_REPORT& r = d.report[i];
        printf("%d: %.*s\n\r", i, static_cast<int>(r.lTextLength), r.text);
        uint16_t current = d.wCurrentReport < kMaxReadCycleRecs ? d.wCurrentReport : 0;
        printf("%d \n\r", static_cast<int>(gReadCycleRecA[current].sym.st_quality.pixelsPerElement));
    }
}

void indIO_InstallServices() {
    gReaderServices.indIOSetDeviceStatus = indIO_SetDeviceStatus;
    gReaderServices.indIOClearData = indIO_ClearData;
    gReaderServices.indIOSendData = indIO_SendData;
    gReaderOutputServices.updateReadCycleReport = indIO_UpdateReadCycleReport;
    gReaderOutputServices.updateDecodeReport = indIO_UpdateDecodeReportFrom;
    gReaderOutputServices.incrementDecodeReportCount = indIO_IncrementDecodeReportCount;
    gReaderOutputServices.incrementDecodeReportIndex = indIO_IncrementDecodeReportIndex;
    gHostTxServices.reportAddByte = indIO_AddReportByte;
    gHostTxServices.reportCopy = indIO_AddReportText;
    gIndIOSetDeviceStatus = indIO_SetDeviceStatus;
    gProcessReqTable[PRC_PLC_MATCH_CODE].work = indIO_SetMatchCode;
    gProcessReqTable[PRC_PLC_COMMAND].work = indIO_SetCmdReq;
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(indIO_DisplayDecodeRecordsData),
    };
    static bool registered;
    // Repeated calls just store the same pointers again, but the shell command is registered once;
    // after a failed attempt the next call tries again.
    if (!registered) registered = vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK;
}
