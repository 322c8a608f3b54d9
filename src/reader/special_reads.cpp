// The read-rate test, the configuration-barcode read, the validation read and the
// setup tool's reads: cycles of the reader task with their own frame counts and results.
#include <cstdio>
#include <cstring>

#include <taskLib.h>
#include <tickLib.h>

#include "acquisition/app_io.h"
#include "acquisition/camera_capture.h"
#include "acquisition/digital_io.h"
#include "acquisition/gpt_timer.h"
#include "acquisition/sensor.h"
#include "commands/command_task.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/transmit.h"
#include "reader/frame_grabber.h"
#include "reader/image_task.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "reader/reader_services.h"
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"
#include "settings/ram_para.h"

// Lives beyond ReadRate_KIV because FormatKivReadRate takes the frame count and the ticks from it.
READ_TEST_REQ Kiv_rrdata;
// Upper bound on the records FormatKivReadRate writes; KIVRead puts it back to 0 after the test,
// which makes the formatted text empty.
int gKivReadRate;

namespace {

constexpr int kLineChars = 78;
constexpr uint32_t kTestFrames = 20;

void clearBits(UNSIGNED bits) { SetEventFlags(&event_reader, ~bits, 5); }

// Blocks until a masked event has come. Several bits can be set in the result, so callers test
// them one by one instead of stopping at the first.
UNSIGNED waitBatch(UNSIGNED mask) {
    UNSIGNED got = 0;
    while (!ReadEventFlags(&event_reader, mask, &got, 3, 1)) {
        taskDelay(1);   // no group (yet): never spin
    }
    return got;
}

// The green flash of a configuration symbol; a flash that never ends (the flash is
// switched off in the boot parameters) must not hold the reader.
void waitGreenFlash() {
    UNSIGNED got = 0;
    ReadEventFlags(&event_io, IO_EV_GREEN_FLASH_DONE, &got, 2, kGreenFlashWaitTicks);
}

// Makes the symbol record 0 of the cycle, its data at the start of the buffer.
void takeAsRecordZero(const stSymbolRec& s) {
    gpbNextQualLabelPos = gbQualLabelBuffer;
    stReadCycleRec& r = gReadCycleRecA[0];
    r.sym = s;
    // The struct copy took over the source's data pointer; the record must point to its own copy,
    // with the length cut to what the buffer holds.
    r.sym.pData = reinterpret_cast<char*>(gbQualLabelBuffer);
    uint32_t n = s.length < kQualLabelBufSize ? s.length : kQualLabelBufSize;
    r.sym.length = n;
    if (n && s.pData) memcpy(gbQualLabelBuffer, s.pData, n);
    gpbNextQualLabelPos += n;
    gwNumLabelInReadCycle = 1;
}

// The configuration symbol's bytes go to the configuration-barcode port, where they
// are framed and run as host commands.
void feedConfiguration(const stReadCycleRec& r) {
    for (uint32_t i = 0; i < r.sym.length; ++i) BarcodeRx(static_cast<uint8_t>(r.sym.pData[i]));
}

// The setup tool's and the one-shot reads change these settings for their time.
struct SavedOverrides {
    uint8_t captureMode;
    uint16_t rapidCount;
    uint8_t activeIndexes;
    uint8_t gradingNeeded;
};

// Returns the old values, which the caller must hand to restoreOverrides on its way out. Of
// rapidCount the low byte stays in force: 0x0305 becomes 0x0005.
SavedOverrides applyOverrides() {
    SavedOverrides o{gRamPara.captureMode, gRamPara.rapidCount, gRamPara.activeIndexes, gRamPara.gradingNeeded};
    gRamPara.captureMode = 0;
    gRamPara.rapidCount &= 0x00FF;
    gRamPara.activeIndexes = 0;
    gRamPara.gradingNeeded = 1;
    return o;
}

void restoreOverrides(const SavedOverrides& o) {
    gRamPara.captureMode = o.captureMode;
    gRamPara.rapidCount = o.rapidCount;
    gRamPara.activeIndexes = o.activeIndexes;
    gRamPara.gradingNeeded = o.gradingNeeded;
}

// A one-line buffer of the read-rate output: 78 characters and "\r\n".
struct RateLine {
    // emit gets a line without a terminating zero and must go by its fixed length. It must be done
    // with the text when it returns, as send() then blanks the buffer for the next line.
    void (*emit)(const char* line, void* context);
    void* context;
    char text[kReadRateLineBytes];
    int col = 0;

    void blank() {
        ResetOutputBuf_RT(text);
        col = 0;
    }
    void send() {
        emit(text, context);
        blank();
    }
    void put(char c) {
        if (col == kLineChars) {
            send();
            col = 4;   // continuation lines start indented
        }
        text[col++] = c;
    }
    void puts(const char* s) {
        while (*s) put(*s++);
    }
};

}  // namespace

void ResetOutputBuf_RT(char* line) {
    memset(line, ' ', kLineChars);
    line[kLineChars] = '\r';
    line[kLineChars + 1] = '\n';
}

void YeildTimeSlotForBkgndSrvr() {
    if (gReaderServices.yeildManager) gReaderServices.yeildManager();
}

// --- Read-rate test --------------------------------------------------------------------

void ReadRate() {
    READ_TEST_REQ request{};
    request.frameLimit = kTestFrames;
    request.bShowLeds = 1;
    request.result = ReadRateOutput;
    ReadTest(&request);
}

void ReadRate_KIV() {
    Kiv_rrdata = READ_TEST_REQ{};
    Kiv_rrdata.frameLimit = kTestFrames;
    Kiv_rrdata.bShowLeds = 1;
    Kiv_rrdata.result = gReaderServices.sendKivRRFromReader;
    ReadTest(&Kiv_rrdata);
}

uint32_t ReadTest(READ_TEST_REQ* request) {
    ResetReadCycleRec();
    gReadCycleInfo.lFramesProcessed = 0;
    ResetRead(1);
    // Primes the pipe. ProcessEOFRT then asks for one image per finished one, so this number stays
    // requested until the test ends.
    if (gbNumContFrames) gReaderImagePipe.grabCapture(gbNumContFrames);
    ProcessReadTest(request);
    StopImageSystem();
    return request->symbolsSaved;
}

int EndOfReadTest(uint32_t flags, const READ_TEST_REQ* request) {
    return (flags & RDR_EV_END_CYCLE) || request->framesDone >= request->frameLimit ? 1 : 0;
}

void ProcessReadTest(READ_TEST_REQ* request) {
    request->bAborted = 0;
    request->symbolsSaved = 0;
    request->framesDone = 0;
    request->startTick = tickGet();
    uint32_t perImage = 0;
    UNSIGNED flags = 0;
    do {
        flags = waitBatch(RDR_EV_IP_TIMEOUT | RDR_EV_IMAGE_DONE | RDR_EV_SYMBOL | RDR_EV_END_CYCLE);
        if (flags & RDR_EV_SYMBOL) {
            CheckNSaveRT(request);
            ++perImage;
        }
        // Goes on to the next image when this one timed out or has yielded the wanted number of
        // labels. perImage counts symbol events, including those CheckNSaveRT discards.
        if ((flags & RDR_EV_IP_TIMEOUT) || perImage >= gRamPara.numberOfLabels) {
            gReaderImagePipe.ipNext();
            perImage = 0;
        }
        if (flags & RDR_EV_IMAGE_DONE) {
            ++request->framesDone;
            ++gReadCycleInfo.lFramesProcessed;
            ProcessEOFRT(request);
            perImage = 0;
        }
    } while (!EndOfReadTest(flags, request));
    request->endTick = tickGet();
    if (request->bShowLeds) ProcessRTLEDs(request);
    // An end event counts as an abort even when the last frame came in the same batch; the LEDs
    // still show the rate, but no result is reported.
    request->bAborted = (flags & RDR_EV_END_CYCLE) ? 1 : 0;
    if (!request->bAborted && request->result) request->result(request);
    gReadCycleInfo.bFresh = 0;
}

// Keeps one record per distinct symbol, with readCount as the number of images it was seen in;
// ReadTestRate and ProcessRTLEDs turn that count into rates.
void CheckNSaveRT(READ_TEST_REQ* request) {
    const stSymbolRec& s = gCurFrameSymbolRecA;
    if (s.length == 0) return;
    bool dataMatrix = s.aimId == 'd' || s.symbology == 14;
    // With the filter on, a Data Matrix symbol counts from an unused error correction of 85 up;
    // other symbologies pass.
    if (gReadCycleParam.bReadRateFilter && dataMatrix && s.st_quality.unusedEC <= 84) return;
    for (int i = 0; i < gwNumLabelInReadCycle; ++i) {
        stReadCycleRec& r = gReadCycleRecA[i];
        if (!CompareSymbols(&r.sym, &s)) continue;
        // A second decode within the same image must not count, or the rate would pass 100 %.
        if (r.sym.imageId != s.imageId) {
            if (r.readCount != 0xFFFF) ++r.readCount;
            r.sym.imageId = s.imageId;
            r.sym.decodeSeq = s.decodeSeq;
        }
        return;
    }
    uint32_t left = static_cast<uint32_t>(gbQualLabelBuffer + kQualLabelBufSize - gpbNextQualLabelPos);
    // Checked before a record is taken, so a symbol that does not fit leaves neither a half-filled
    // record nor a changed count.
    if (s.length > left) return;
    int idx = GetNextReadCycleRecAIndex();
    if (idx < 0) return;
    stReadCycleRec& r = gReadCycleRecA[idx];
    r = stReadCycleRec{};
    r.sym = s;
    r.sym.pData = reinterpret_cast<char*>(gpbNextQualLabelPos);
    if (s.pData) memcpy(gpbNextQualLabelPos, s.pData, s.length);
    gpbNextQualLabelPos += s.length;
    r.readCount = 1;
    r.qualified = 1;
    r.qualifyAtOnce = 1;
    r.history[0].decodeSeq = s.decodeSeq;
    r.history[0].qualifying = 1;
    ++request->symbolsSaved;
}

void ProcessEOFRT(READ_TEST_REQ*) { gReaderImagePipe.grabCapture(1); }

void ProcessRTLEDs(READ_TEST_REQ* request) {
    uint64_t reads = 0;
    for (int i = 0; i < gwNumLabelInReadCycle; ++i) reads += gReadCycleRecA[i].readCount;
    // Gives the mean share over the saved symbols: two symbols read in 20 and 10 of 20 frames give
    // 30 * 100 / (2 * 20) = 75. With no symbol or no frame the pattern shows 0.
    uint64_t div = static_cast<uint64_t>(request->symbolsSaved) * request->framesDone;
    ShowPercent_LedPattern(div ? static_cast<uint32_t>(reads * 100 / div) : 0);
}

// With percent set, 15 reads in 20 frames give 75; otherwise the result is reads per 1000 ticks,
// so 15 reads in 500 ticks give 30. A record out of range gives 0, and the unsigned tick
// difference holds across a counter wrap.
uint32_t ReadTestRate(const READ_TEST_REQ* request, int record, int percent) {
    if (record < 0 || record >= gwNumLabelInReadCycle) return 0;
    uint32_t frames = request->framesDone;
    uint32_t count = gReadCycleRecA[record].readCount;
    // A symbol event can come before its image is counted as done, so the last image may add a
    // read without a frame.
    if (count > frames) count = frames;
    if (percent) return frames ? count * 100 / frames : 0;
    // A test that ended within its first tick still took time: count it as one tick.
    uint32_t elapsed = request->endTick - request->startTick;
    if (elapsed == 0) elapsed = 1;
    return static_cast<uint32_t>(static_cast<uint64_t>(count) * 1000 / elapsed);
}

void BuildReadRateLines(const READ_TEST_REQ* request, int percent, void (*emit)(const char* line, void* context),
                        void* context) {
    RateLine line;
    line.emit = emit;
    line.context = context;
    line.blank();
    int n = request->symbolsSaved < gwNumLabelInReadCycle ? static_cast<int>(request->symbolsSaved)
                                                           : gwNumLabelInReadCycle;
    if (n == 0) {
        line.puts(percent ? "  0%" : " 0 Decodes/Sec");
        line.send();
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (i > 0) line.puts("    ");
        char rate[32];
        uint32_t r = ReadTestRate(request, i, percent);
        snprintf(rate, sizeof rate, percent ? "%3u%% " : "%2u Decodes/Sec ", r);
        line.puts(rate);
        const stSymbolRec& s = gReadCycleRecA[i].sym;
        for (uint32_t k = 0; k < s.length; ++k) line.put(s.pData[k]);
        // A line with 59 or more characters is closed here; a shorter one is shared with the next
        // symbol, set off by four blanks. After this send col is 0, which keeps the final send
        // below from adding an empty line.
        if (line.col > 58) line.send();
    }
    if (line.col > 0) line.send();
}

void ReadRateOutput(READ_TEST_REQ* request) {
    uint8_t port = gReadCycleParam.bReadRatePort;
    GetTxPermission(port);
    // A lambda without captures converts to the plain function pointer emit needs, so the port
    // travels through context. The local stays valid because the lines are sent before
    // BuildReadRateLines returns.
    BuildReadRateLines(request, gReadCycleParam.bReadRateDisplay == 1,
                       [](const char* line, void* context) {
                           SendRequestData(kReadRateLineBytes, reinterpret_cast<const uint8_t*>(line),
                                           *static_cast<uint8_t*>(context), 0);
                       },
                       &port);
    AllowTx(port);
}

// Writes ",rate," and the symbol for record after record, such as ",75,d1ABC" with the symbol id
// switched on. Text beyond the buffer is dropped, the result stays zero-terminated, and the return
// value is the length without the zero.
int FormatKivReadRate(char* out, int size) {
    if (!out || size <= 0) return 0;
    int len = 0;
    out[0] = 0;
    bool percent = gReadCycleParam.bReadRateDisplay == 1;
    int n = gKivReadRate < gwNumLabelInReadCycle ? gKivReadRate : gwNumLabelInReadCycle;
    auto append = [&](char c) {
        if (len + 1 < size) {
            out[len++] = c;
            out[len] = 0;
        }
    };
    for (int i = 0; i < n; ++i) {
        char rate[24];
        snprintf(rate, sizeof rate, ",%u,", ReadTestRate(&Kiv_rrdata, i, percent));
        for (const char* p = rate; *p; ++p) append(*p);
        const stSymbolRec& s = gReadCycleRecA[i].sym;
        if (gRamPara.outputSymbolId) {
            append(static_cast<char>(s.aimId));
            if (s.aimModifier) append(static_cast<char>(s.aimModifier));
        }
        for (uint32_t k = 0; k < s.length; ++k) append(s.pData[k]);
    }
    return len;
}

// --- Configuration-barcode read ----------------------------------------------------------

void BarcodeConfig() {
    // The first call after entry acknowledges it and, if a symbol caused it, runs that symbol as
    // configuration; the call then goes on to make one grab.
    uint8_t state = gReadCycleParam.bBarcodeConfigState;
    if (state == BCCFG_HOST || state == BCCFG_SYMBOL) {
        SetLEDTimer(1);
        BeepBarcodeConfig();
        GreenFloodBCCFG();
        if (state == BCCFG_SYMBOL) {
            takeAsRecordZero(gCurFrameSymbolRecA);
            const stReadCycleRec& r = gReadCycleRecA[0];
            feedConfiguration(r);
            SendSystemData(static_cast<int>(r.sym.length), reinterpret_cast<const uint8_t*>(r.sym.pData));
        }
        waitGreenFlash();
        // Marks the entry as handled, or the next call would beep and run the same symbol again.
        gReadCycleParam.bBarcodeConfigState = BCCFG_DONE;
    }
    // Events left over from an earlier grab would end the wait below before the new image is in.
    clearBits(RDR_EV_SYMBOL | RDR_EV_IMAGE_DONE);
    ResetRead(5);
    gReaderImagePipe.grabCapture(1);
    UNSIGNED flags = waitBatch(RDR_EV_SYMBOL | RDR_EV_IMAGE_DONE | RDR_EV_END_CYCLE);
    StopImageSystem();
    // Record 0 holds the symbol applied last, and takeAsRecordZero below replaces it, so the
    // comparison reaches across successive calls.
    if ((flags & RDR_EV_SYMBOL) && gCurFrameSymbolRecA.length > 0 &&
        (gwNumLabelInReadCycle == 0 || !CompareSymbols(&gReadCycleRecA[0].sym, &gCurFrameSymbolRecA))) {
        // A symbol held in view is applied once.
        BeepBarcodeConfig();
        GreenFloodBCCFG();
        takeAsRecordZero(gCurFrameSymbolRecA);
        feedConfiguration(gReadCycleRecA[0]);
        static const char kReceived[] = "Config Code Received";
        SendSystemData(static_cast<int>(sizeof kReceived - 1), reinterpret_cast<const uint8_t*>(kReceived));
        waitGreenFlash();
    }
    AllowTx(ConvertToPort(0));
}

// --- Validation read -----------------------------------------------------------------------

const stSymbolRec* ValidationTestRead() {
    clearBits(RDR_EV_SYMBOL | RDR_EV_IMAGE_DONE);
    bool found = false;
    // Makes up to 11 single-image grabs and stops at the first Data Matrix symbol or at an end
    // event, which also drops the remaining attempts. Other symbols are passed over.
    for (int i = 0; i < 11 && !found; ++i) {
        ResetRead(5);
        gReaderImagePipe.grabCapture(1);
        bool ended = false;
        for (;;) {
            UNSIGNED flags = waitBatch(RDR_EV_SYMBOL | RDR_EV_IMAGE_DONE | RDR_EV_END_CYCLE);
            if ((flags & RDR_EV_SYMBOL) && gCurFrameSymbolRecA.aimId == 'd') found = true;
            if (flags & RDR_EV_END_CYCLE) ended = true;
            if (found || ended || (flags & RDR_EV_IMAGE_DONE)) break;
        }
        if (ended) break;
    }
    StopImageSystem();
    // The shared record may have been overwritten between the event and the stop, so its type is
    // checked again. The caller gets a pointer to that record, not a copy, and must use it before
    // the next read.
    return found && gCurFrameSymbolRecA.aimId == 'd' ? &gCurFrameSymbolRecA : nullptr;
}

// --- Setup-tool reads ----------------------------------------------------------------------

void StartKIVReadCycle() {
    stop_RapidTimer();
    gReadCycleInfo.bRapidTimerActive = 0;
    for (stLabelOrder& o : LabelOrderA) o.index = -1;
    gpbNextQualLabelPos = gbQualLabelBuffer;
    gwNumLabelInReadCycle = 0;
    gReadCycleInfo.lFramesRequested = gReadCycleInfo.lFramesAsked = gReadCycleInfo.lFramesProcessed = 0;
    gReadCycleInfo.wMismatchCount = gReadCycleInfo.wOutputCount = gReadCycleInfo.wGoodCount = 0;
    gReadCycleInfo.bGoodRead = gReadCycleInfo.bStopSaving = gReadCycleInfo.bEnded = 0;
    gReadCycleInfo.bOutputData = gReadCycleInfo.bMatch = gReadCycleInfo.bMismatch = gReadCycleInfo.bNoRead = 0;
    for (stReadCycleRec& r : gReadCycleRecA) {
        r.readCount = 0;
        r.qualified = r.qualifyAtOnce = r.matchStatus = r.learned = 0;
        memset(r.auxPrefix, 0, sizeof r.auxPrefix);
        memset(r.history, 0, sizeof r.history);
    }
}

namespace {

// Symbol events until `images` images are finished (or the cycle is ended).
void readImages(uint32_t images) {
    // The counter must be 0 on entry, which StartKIVReadCycle sees to. A symbol that comes in one
    // batch with the last image is still handled, since the count is tested after the whole batch.
    while (gReadCycleInfo.lFramesProcessed < images) {
        UNSIGNED flags = waitBatch(RDR_EV_SYMBOL | RDR_EV_IMAGE_DONE | RDR_EV_END_CYCLE | RDR_EV_IP_TIMEOUT);
        if (flags & RDR_EV_SYMBOL) TriggeredSymbolEvent();
        if (flags & RDR_EV_IP_TIMEOUT) gReaderImagePipe.ipNext();
        if (flags & RDR_EV_IMAGE_DONE) ++gReadCycleInfo.lFramesProcessed;
        if (flags & RDR_EV_END_CYCLE) break;
    }
}

// One record of the record queue, waiting at most `ticks`; null when none came.
stImageInfo* takeRecord(int ticks) {
    // Polls without blocking and sleeps a tick between tries, so the queue is looked at once even
    // with ticks = 0.
    uint32_t start = tickGet();
    for (;;) {
        stImageInfo* image = nullptr;
        if (qReceive(&que_ImageRecord, &image, NU_PTR_WORDS, nullptr, 0)) return image;
        if (static_cast<int>(tickGet() - start) >= ticks) return nullptr;
        taskDelay(1);
    }
}

// In the auto trigger mode the AR0134 captures at least a 640-column window inside the
// sensor (the whole width with pixel binning).
void widenWindowForAutoMode() {
    CAMERA_BLOCK& c = gRamPara.camera;
    int maxCols = SensorMaxCols();
    if (c.subSampling) {
        c.colPointer = 0;
        c.colWidth = static_cast<uint16_t>(maxCols);
        return;
    }
    if (c.colWidth < 640) c.colWidth = 640;
    if (c.colWidth > maxCols) c.colWidth = static_cast<uint16_t>(maxCols);
    // The width is capped first, so the start cannot fall below 0. With 1280 columns, a start of
    // 900 and a width of 300, the width becomes 640 and the start moves back to 640.
    if (c.colPointer + c.colWidth > maxCols) c.colPointer = static_cast<uint16_t>(maxCols - c.colWidth);
}

}  // namespace

// Runs with host commands suspended and the overrides in place. Both are undone at the single way
// out at the end, so an early return added in between would leave them in force.
void KIV_ReadCycle_OneShot(int decode, int images) {
    CAMERA_BLOCK camera = gRamPara.camera;
    StopImageSystem();
    SuspendCmdProc();
    SavedOverrides saved = applyOverrides();
    clearBits(RDR_EV_SYMBOL | RDR_EV_IMAGE_DONE);
    fgrab_MoveToHistory(&que_ImageRecord);
    StartKIVReadCycle();
    bool autoAr0134 = gRamPara.triggerMode == 6 && SensorModel() == SENSOR_AR0134;
    if (gRamPara.triggerMode == 6) {
        SetBadFrameFlag(1);
        if (autoAr0134) widenWindowForAutoMode();
    }
    uint32_t n = images > 0 ? static_cast<uint32_t>(images) : 0;
    // The count is limited to 255, the size of taken below; a negative one asks for nothing.
    uint8_t asked = static_cast<uint8_t>(n > 255 ? 255 : n);
    if (decode) {
        ResetRead(0);
        gReaderImagePipe.grabCapture(asked);
        readImages(asked);
    } else {
        ResetRead(3);
        gReaderImagePipe.grabCapture(asked);
        // Records are held back until the loop ends: sent back at once, the same record could be
        // taken again and counted as a new frame.
        stImageInfo* taken[255];
        int got = 0;
        while (got < asked) {
            stImageInfo* image = takeRecord(kOneShotFrameWaitTicks);
            if (!image) break;   // the frame was lost: hand over what came
            taken[got++] = image;
        }
        for (int i = 0; i < got; ++i) qSend(&que_ImageRecord, &taken[i], NU_PTR_WORDS);
    }
    StopImageSystem();
    restoreOverrides(saved);
    if (autoAr0134) gRamPara.camera = camera;
    ReleaseCmdProc();
}

void KivDecodeOnlyRC(stImageInfo* record) {
    if (!record) return;
    SuspendCmdProc();
    gbIPMode = IPMODE_NORMAL;
    StopImageSystem();
    SavedOverrides saved = applyOverrides();
    StartKIVReadCycle();
    clearBits(RDR_EV_SYMBOL | RDR_EV_IMAGE_DONE);
    FreeFrameInfoResources(record);
    // The record gets a fresh cycle number and the captured state before it is queued, as another
    // task may take it straight after qSend. The semaphore follows the queue entry, so whoever
    // waits on it finds the record there.
    AddWrapped(&gReaderStatistic.triggerCount, &gReaderStatistic.triggerCountWrap, 1);
    record->readCycleId = gReaderStatistic.triggerCount;
    record->state = IMG_STATE_CAPTURED;
    qSend(&que_ImageFull, &record, NU_PTR_WORDS);
    NU_Release_Semaphore(&sem_ipImage);
    readImages(1);
    StopImageSystem();
    restoreOverrides(saved);
    ReleaseCmdProc();
}

void KIVRead() {
    ReaderServices& s = gReaderServices;
    if (s.kivHasReader) s.kivHasReader();
    taskDelay(10);
    auto done = [&] {
        if (s.setKivReadEventDone) s.setKivReadEventDone();
    };
    int decode = 0, images = 0;
    // Several requests may be pending; they are served in this fixed order, and each is reported
    // done on its own. A service that is not registered counts as no request.
    if (s.kivTakeOneShot && s.kivTakeOneShot(&decode, &images)) {
        KIV_ReadCycle_OneShot(decode, images);
        done();
    }
    int kind = 0;
    if (s.kivTakeAutoCal && s.kivTakeAutoCal(&kind)) {
        if (s.autoCal) s.autoCal(2, kind);
        done();
    }
    if (s.kivTakeReadRate && s.kivTakeReadRate()) {
        sysDigitEnableLinkActivity(0);
        sysDigitEnableTrigLED(0);
        ReadRate_KIV();
        gKivReadRate = 0;
        done();
    }
    stImageInfo* record = nullptr;
    if (s.kivTakeDecodeOnly && s.kivTakeDecodeOnly(&record)) {
        KivDecodeOnlyRC(record);
        done();
    }
    if (s.kivTakeWhiteBalance && s.kivTakeWhiteBalance()) {
        if (s.performWhiteBalance) s.performWhiteBalance(0, 0);
        done();
    }
}
