/*
 * Builds an XML report of a read cycle in one growing heap buffer and sends it to
 * WEBSOCK_DATA_PORT. DoWexReport opens the buffer, lets the Format functions append their elements
 * in document order, offers the text to the image upload and the read-data buffer, and then queues
 * it. wex_TxQueTask, started by WexReportInit, sends the queued texts and frees them.
 * DoAfterCalWexReport fills the same buffer with a shorter autofocus report but sends it directly.
 * No lock guards WexReportMem here, so one report must be finished before the next is started.
 */
#include "reader/cycle_report.h"

#include <sys/statfs.h>
#include <taskLib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "acquisition/sensor.h"
#include "board/cpu_speed.h"
#include "focus/lens_control.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/transmit.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/output_services.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "reader/result_output.h"
#include "runtime/app_init.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/queues.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

// The report being built. It owns text; size is the allocated length and used the length written,
// without the closing zero byte.
WEX_REPORT_MEM WexReportMem;
NU_QUEUE_OBJ que_WexTx;
NU_TASK_OBJ task_WexTx;
// Ticks that wex_TxQueTask pauses after each report it has sent.
UNSIGNED gWexTxRate = 10;
// When not 0, DoWexReport also prints each report on the console.
int g_DebugOutputWexReport = 0;

// --- escaping of the output data ----------------------------------------------------------------

namespace {

// One zero-terminated text per byte value. The longest, "&quot;" and "&apos;", take 7 bytes with
// the terminator, so a longer escape needs a wider row.
struct EscapeTexts {
    char text[256][8];
};

// Fills the table at compile time. The XML special characters become entities, while control and
// non-ASCII bytes become backslash escapes; the backslash itself is doubled so that a reader can
// tell it from those.
constexpr EscapeTexts makeEscapes() {
    EscapeTexts e{};
    const char hex[] = "0123456789abcdef";
    const char controls[] = "abtnvfr";   // bytes 7..13
    for (int c = 0; c < 256; ++c) {
        char* t = e.text[c];
        // A hand-written copy, because strcpy cannot be used in a constant expression.
        auto put = [t](const char* s) {
            int i = 0;
            for (; s[i]; ++i) t[i] = s[i];
            t[i] = 0;
        };
        // Byte 10 picks controls[3], which gives a backslash and "n".
        if (c >= 7 && c <= 13) {
            t[0] = '\\';
            t[1] = controls[c - 7];
            t[2] = 0;
        } else if (c < 32 || c >= 127) {
            // Byte 0x1b becomes the four characters \x1b. Byte 0 becomes \x00, so no entry is an
            // empty string and strlen works for each of them.
            t[0] = '\\';
            t[1] = 'x';
            t[2] = hex[c >> 4];
            t[3] = hex[c & 15];
            t[4] = 0;
        } else if (c == '"') {
            put("&quot;");
        } else if (c == '&') {
            put("&amp;");
        } else if (c == '\'') {
            put("&apos;");
        } else if (c == '<') {
            put("&lt;");
        } else if (c == '>') {
            put("&gt;");
        } else if (c == '\\') {
            put("\\\\");
        } else {
            t[0] = static_cast<char>(c);
            t[1] = 0;
        }
    }
    return e;
}

constexpr EscapeTexts kEscapes = makeEscapes();

// Expands the indices 0 to 255 into one row pointer each, so the pointer table is a constant as
// well.
template <size_t... I>
constexpr std::array<const char*, 256> escapePointers(std::index_sequence<I...>) {
    return {kEscapes.text[I]...};
}
constexpr std::array<const char*, 256> kEscapePointers = escapePointers(std::make_index_sequence<256>{});

}  // namespace

// The macros only spell out the 256 entries: WEX_E64(64) stands for entries 64 to 127, as eight
// runs of eight.
const char* const WexEscapeArray[256] = {
#define WEX_E8(n) kEscapePointers[n], kEscapePointers[n + 1], kEscapePointers[n + 2], kEscapePointers[n + 3], \
                  kEscapePointers[n + 4], kEscapePointers[n + 5], kEscapePointers[n + 6], kEscapePointers[n + 7]
#define WEX_E64(n) WEX_E8(n), WEX_E8(n + 8), WEX_E8(n + 16), WEX_E8(n + 24), WEX_E8(n + 32), WEX_E8(n + 40), \
                   WEX_E8(n + 48), WEX_E8(n + 56)
    WEX_E64(0), WEX_E64(64), WEX_E64(128), WEX_E64(192),
#undef WEX_E64
#undef WEX_E8
};

namespace {

// The images of the record queue taken for one report.
struct KeptImage {
    uint32_t id;
    stImageInfo* record;
    uint32_t cycleId;
};
// As many records as the queue has messages, so one report can take a full queue.
constexpr int kMaxKept = FGRAB_QUEUE_MSGS;

// True for trigger modes 2 to 5.
bool triggeredMode() { return gRamPara.triggerMode > 1 && gRamPara.triggerMode < 6; }

// A service that has not been installed counts as not connected.
bool dataChannelConnected() {
    return gReaderOutputServices.wsDataConnected && gReaderOutputServices.wsDataConnected();
}

// An uninstalled time service reads as 0, so the report keeps its attribute.
long svc(long (*f)()) { return f ? f() : 0; }

// The value goes in unescaped, so it must not contain a quote, "<" or "&"; output data goes
// through AddEscapedToWexReport instead.
void attr(const char* name, const char* value) {
    AddToWexReport(" ");
    AddToWexReport(name);
    AddToWexReport("=\"");
    AddToWexReport(value);
    AddToWexReport("\"");
}

void attrInt(const char* name, long long value) {
    char t[32];
    std::snprintf(t, sizeof t, "%lld", value);
    attr(name, t);
}

void attrHex(const char* name, uint32_t value) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%08x", static_cast<unsigned>(value));
    attr(name, t);
}

void attrMiB(const char* name, uint64_t bytes) {
    char t[40];
    std::snprintf(t, sizeof t, "%d.%06d", static_cast<int>(bytes / 1048576), static_cast<int>(bytes % 1048576));
    attr(name, t);
}

// The fraction is padded to six digits, so micros must lie in 0 to 999999: 1 s and 2500 us give
// "1.002500".
void attrSeconds(const char* name, long seconds, long micros) {
    char t[48];
    std::snprintf(t, sizeof t, "%ld.%06ld", seconds, micros);
    attr(name, t);
}

// A counter as the report shows it: "%d", or "ERROR" (result 0) once it wrapped.
int counterText(char* out, uint32_t value, uint8_t wraps) {
    // out needs room for 11 bytes: the ten digits of 4294967295 and the terminator.
    if (wraps) {
        std::strcpy(out, "ERROR");
        return 0;
    }
    std::sprintf(out, "%u", static_cast<unsigned>(value));
    return static_cast<int>(value);
}

// The focus is a parameter because the autofocus report passes its own value instead of the one in
// the record. close must end the element, either as "/>" or as "></imageId>".
void imageIdElement(const stImageInfo* image, int focus, const char* close) {
    AddToWexReport("<imageId");
    attrHex("uid", image->imageId);
    attrInt("exp", image->exposure);
    attrInt("gain", image->gain);
    attrInt("focus", focus);
    attrInt("top", image->rowOffset);
    attrInt("left", image->colOffset);
    attrInt("height", image->rows);
    attrInt("width", image->cols);
    attrInt("captureTime", GetTime(image->captureStart, image->captureEnd));
    AddToWexReport(close);
}

// Records in the queue can stem from earlier cycles; the report describes only those with the
// current cycle id.
bool ofThisCycle(const stImageInfo* image) { return image && image->readCycleId == GetReadCycleId(); }

// Clearing the whole struct makes later appends do nothing and lets the next StartWexReportBuffer
// begin without its warning.
void freeReport() {
    std::free(WexReportMem.text);
    WexReportMem = WEX_REPORT_MEM{};
}

// A "Full Cycle Report" too large for the output buffer: a cut would be malformed XML,
// so it goes to the hosts whole, the way SendReadData sends the buffer.
void sendWholeReportAsReadData() {
    uint8_t port = ConvertToPort(0);
    // Asks for the port only if the permission is not already held; AllowTx below runs in both
    // cases.
    if (!TxPermissionHeld(port)) GetTxPermission(port);
    SendSystemData(static_cast<int>(WexReportMem.used), reinterpret_cast<const uint8_t*>(WexReportMem.text));
    gFormatedDataLength = 0;
    AllowTx(port);
}

}  // namespace

// --- the buffer ---------------------------------------------------------------------------------

int StartWexReportBuffer() {
    // A text left here was neither sent nor freed; it is dropped so that its memory is not lost
    // when the pointer is replaced.
    if (WexReportMem.text) {
        std::printf("WEX REPORT BUFFER NOT EMPTY ON START !!!! bad code \r\n");
        freeReport();
    }
    char* p = static_cast<char*>(std::malloc(kWexReportChunk));
    // The caller must give up on 0, since without a buffer each append is silently ignored.
    if (!p) return 0;
    p[0] = 0;
    WexReportMem = {p, kWexReportChunk, 0};
    return 1;
}

namespace {

int append(const void* data, uint32_t length, const char* failure) {
    if (!WexReportMem.text || length == 0) return 0;
    // The comparison includes equality to leave room for the closing zero: with size 100 and used
    // 90, 9 more bytes fit but 10 make the buffer grow.
    if (WexReportMem.used + length >= WexReportMem.size) {
        // A whole chunk is added beyond what is needed, so the next small appends need no realloc.
        // Growing may move the text, so pointers into it do not survive an append.
        uint32_t size = WexReportMem.size + length + kWexReportChunk;
        char* p = static_cast<char*>(std::realloc(WexReportMem.text, size));
        if (!p) {
            // A failed realloc leaves the old block valid: the report keeps what it has, and only
            // this piece is missing.
            DebugWndMsg(DBG_ERROR, "%s", failure);
            return 0;
        }
        WexReportMem.text = p;
        WexReportMem.size = size;
    }
    std::memcpy(WexReportMem.text + WexReportMem.used, data, length);
    WexReportMem.used += length;
    WexReportMem.text[WexReportMem.used] = 0;
    return static_cast<int>(length);
}

}  // namespace

// Returns the number of bytes added, or 0 if nothing was added.
int AddToWexReport(const char* text) {
    return append(text, static_cast<uint32_t>(std::strlen(text)),
                  "AddToWexReport:: cannot append report, no memory left, discard content\n");
}

int AddToWexReportBlock(const void* data, uint32_t length) {
    return append(data, length, "AddToWexReportBlock:: cannot append report, no memory left, discard new content\n");
}

void AddEscapedToWexReport(const uint8_t* data, uint32_t length) {
    // Escaped in pieces so that a large output costs few appends.
    char piece[1024];
    size_t n = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const char* e = WexEscapeArray[data[i]];
        size_t l = std::strlen(e);
        // Flushes before an escape that might not fit, so an escape is never split between two
        // pieces. The piece has no terminator, which is why it is appended by length.
        if (n + l >= sizeof piece) {
            AddToWexReportBlock(piece, static_cast<uint32_t>(n));
            n = 0;
        }
        std::memcpy(piece + n, e, l);
        n += l;
    }
    // Writes the remainder; empty data leaves nothing to append.
    if (n) AddToWexReportBlock(piece, static_cast<uint32_t>(n));
}

// --- value getters ----------------------------------------------------------------------------

int WexGetGlobalTriggerCnt(char* out) {
    return counterText(out, gReaderStatistic.triggerCount, gReaderStatistic.triggerCountWrap);
}
int WexGetGlobalNoReadcycleCnt(char* out) {
    return counterText(out, gReaderStatistic.noreadCycles, gReaderStatistic.noreadCyclesWrap);
}
int WexGetGlobalMisMatchReadcycleCnt(char* out) {
    return counterText(out, gReaderStatistic.mismatchCycles, gReaderStatistic.mismatchCyclesWrap);
}
int WexGetGlobalNoReadSymbolCnt(char* out) {
    return counterText(out, gReaderStatistic.noreadLabels, gReaderStatistic.noreadLabelsWrap);
}
int WexGetGlobalMatchSymbolCnt(char* out) {
    return counterText(out, gReaderStatistic.goodReads, gReaderStatistic.goodReadsWrap);
}
int WexGetGlobalMisMatchSymbolCnt(char* out) {
    return counterText(out, gReaderStatistic.mismatches, gReaderStatistic.mismatchesWrap);
}
int WexGetMisMatchReadStatus() { return gReadCycleInfo.bMismatch ? 1 : 0; }
int WexGetMatchReadStatus() { return gReadCycleInfo.bMatch ? 1 : 0; }
int WexGetNoreadReadStatus() { return gReadCycleInfo.bNoRead ? 1 : 0; }
int WexGetMisMatchCount() { return gReadCycleInfo.wMismatchCount; }
int WexGetNumberGoodreadLabel() { return gReadCycleInfo.wGoodCount; }
int WexGetNumberQualifyLabel() { return WexGetNumQualSym(); }
int WexGetNumNeeded() { return gRamPara.numberOfLabels; }

// Counts the qualified records at the front of the list and stops at the first other one:
// qualified, qualified, not, qualified gives 2. The clamp keeps the scan inside gReadCycleRecA.
int WexGetNumQualSym() {
    int n = gwNumLabelInReadCycle > kMaxReadCycleRecs ? kMaxReadCycleRecs : gwNumLabelInReadCycle;
    int q = 0;
    while (q < n && gReadCycleRecA[q].qualified) ++q;
    return q;
}

// Fetches entry k of a symbol's read history and returns 0 past its end, so callers can count k up
// until it fails. With reads 5, 6 (qualifying) and 7, k = 0 gives 5 with status 0, k = 1 gives 6
// with status 1, and k = 2 gives 0. The outputs are left untouched on 0.
int WexGetCurQualSymboInfo(int index, int k, uint32_t* decodeSeq, int* status) {
    if (index < 0 || index >= kMaxReadCycleRecs || k < 0 || k >= kReadHistoryLen) return 0;
    const stReadCycleRec& r = gReadCycleRecA[index];
    // The history ends at its first unused entry and after the qualifying read.
    for (int j = 0; j < k; ++j)
        if (r.history[j].decodeSeq == 0 || r.history[j].qualifying) return 0;
    if (r.history[k].decodeSeq == 0) return 0;
    *decodeSeq = r.history[k].decodeSeq;
    *status = r.history[k].qualifying ? 1 : 0;
    return 1;
}

// --- element writers ------------------------------------------------------------------------

void StartOpenForWexReport() { AddToWexReport("<cycleReport"); }

// Completes the start tag that StartOpenForWexReport left open, so it has to follow that call
// directly.
void SendReadcycleID() {
    attrHex("cycleId", GetReadCycleId());
    attrInt("cycleTime", gReadCycleInfo.lTimeSincePrev);
    attrInt("readTime", gReadCycleInfo.lCycleTime);
    AddToWexReport(">\r\n");
}

void StartOutputOfReadWexReport() { AddToWexReport("<outData>"); }
void EndOutputOfReadWexReport() { AddToWexReport("</outData>\r\n"); }

// Writes the cycle's formatted output between preamble and postamble, all escaped. Without output
// the two are left out as well, and each is cut at 64 characters.
void FormatSavedReadCycleData() {
    if (gFormatedDataLength == 0) return;
    uint8_t status = 0;
    const char* text = nullptr;
    if (GetPreamble(&status, &text) && text)
        AddEscapedToWexReport(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strnlen(text, 64)));
    AddEscapedToWexReport(gbFormatedDataBuf, gFormatedDataLength);
    if (GetPostamble(&status, &text) && text)
        AddEscapedToWexReport(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strnlen(text, 64)));
}

void StartImageIDWexReport() { AddToWexReport("<imageIds>\r\n"); }
void EndImageIDWexReport() { AddToWexReport("</imageIds>\r\n"); }

// The list may hold null or older records; these are skipped, and the enclosing element is written
// even if no image is left.
void FormatImageIds(stImageInfo* const* images, int count) {
    StartImageIDWexReport();
    for (int i = 0; i < count; ++i)
        if (ofThisCycle(images[i])) imageIdElement(images[i], images[i]->focus, "/>\r\n");
    EndImageIDWexReport();
}

void FormatMemoryProfile() {
    AddToWexReport("<memInfo");
    attrInt("avail", memAvail());
    attrInt("contig", memContig());
    attrInt("frags", memFrags());
    AddToWexReport("/>\r\n");
}

void FormatTempInfo() {
    char t[16];
    std::snprintf(t, sizeof t, "%dC", GetCPUTemp());
    AddToWexReport("<cpuInfo");
    attr("temp", t);
    attrInt("clk", GetCurrentCPUFreq());
    AddToWexReport("/>\r\n");
}

void FormatSensorInfo() {
    AddToWexReport("<sensorInfo");
    attrInt("height", SensorMaxRows());
    attrInt("width", SensorMaxCols());
    attrInt("binning", gRamPara.camera.subSampling);
    AddToWexReport("/>\r\n");
}

void FormatFocusInfo() {
    AddToWexReport("<focusInfo");
    attrInt("focus", gRamPara.camera.focalDistance);
    // Without a focus lens there is no temperature to read, so the attribute carries the text
    // "NA".
    if (ReaderHasFocusLens())
        attrInt("focusTemp", GetLensTemperture());
    else
        attr("focusTemp", "NA");
    attrInt("units", gRamPara.camera.focusUnits);
    attrInt("mode", gRamPara.camera.focusMode);
    attrInt("noreadLimit", gRamPara.camera.noreadFocusCount);
    AddToWexReport("/>\r\n");
}

void FormatLogicInOutInfo() {
    AddToWexReport("<ioData");
    attrInt("out1", WexGetRCOutLogic(0));
    attrInt("out2", WexGetRCOutLogic(1));
    attrInt("out3", WexGetRCOutLogic(2));
    AddToWexReport("/>\r\n");
}

// One text buffer serves all six counters, because attr copies the value into the report before
// the next getter overwrites it.
void FormatGlobalCntInfo() {
    char t[16];
    AddToWexReport("<globalCntInfo");
    WexGetGlobalTriggerCnt(t);
    attr("trigger", t);
    WexGetGlobalNoReadcycleCnt(t);
    attr("noread", t);
    WexGetGlobalMisMatchReadcycleCnt(t);
    attr("mismatch", t);
    WexGetGlobalNoReadSymbolCnt(t);
    attr("noreadsymbols", t);
    WexGetGlobalMatchSymbolCnt(t);
    attr("matchsymbols", t);
    WexGetGlobalMisMatchSymbolCnt(t);
    attr("mismatchsymbols", t);
    AddToWexReport("/>\r\n");
}

void FormatImgSaveInfo() {
    const ReaderOutputServices& s = gReaderOutputServices;
    uint64_t size = 0, avail = 0;
    struct statfs st;
    // If the RAM drive cannot be queried, size and free space are reported as 0.
    if (statfs(IMAGE_RAM_DRIVE, &st) == 0) {
        size = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
        avail = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
    }
    uint64_t need = s.saveImageGetSpaceRequire ? s.saveImageGetSpaceRequire() : 0;
    if (gRamPara.fileSaveOption & 0x2) need += WexReportMem.used + 17;
    AddToWexReport("<imgSaveInfo");
    attrMiB("ramdrvsize", size);
    attrMiB("ramdrvfree", avail);
    attrMiB("ramdrvneed", need);
    attrInt("reqimgsavecnt", s.fileTrySendCount ? s.fileTrySendCount() : 0);
    attrInt("lastimgsavecnt", s.fileDidSendCount ? s.fileDidSendCount() : 0);
    // Cleared only after it was read, so the next report counts from here.
    if (s.clearFileDidSendCount) s.clearFileDidSendCount();
    attrInt("ftpconnected", s.ftpConnected && s.ftpConnected() ? 1 : 0);
    AddToWexReport("/>\r\n");
}

void FormatReaderState() {
    AddToWexReport("<cycleState");
    attrInt("misMatchState", WexGetMisMatchReadStatus());
    attrInt("matchState", WexGetMatchReadStatus());
    attrInt("noReadState", WexGetNoreadReadStatus());
    AddToWexReport("/>\r\n");
}

void FormatReaderCounters() {
    AddToWexReport("<cycleCounters");
    attrInt("misMatch", WexGetMisMatchCount());
    attrInt("goodRead", WexGetNumberGoodreadLabel());
    attrInt("numneeded", WexGetNumNeeded());
    AddToWexReport("/>\r\n");
}

void FormatQualifySymbolInfo() {
    int n = WexGetNumQualSym();
    AddToWexReport("<qualSymInfo");
    attrInt("numSym", n);
    AddToWexReport(">\r\n");
    for (int i = 0; i < n; ++i) {
        uint32_t seq = 0;
        int status = 0;
        // The getter's 0 ends the inner loop, after the qualifying read or at the first unused
        // entry.
        for (int k = 0; WexGetCurQualSymboInfo(i, k, &seq, &status); ++k) {
            AddToWexReport("<qualSym");
            attrInt("indx", i);
            attrInt("dId", seq);
            attrInt("status", status);
            AddToWexReport("/>\r\n");
        }
    }
    AddToWexReport("</qualSymInfo>\r\n");
}

// The PNG time is taken out of the web time, so the report shows the two separately.
void FormatWebServerInfo() {
    const ReaderOutputServices& s = gReaderOutputServices;
    long pngS = svc(s.pngTimeSeconds), pngU = svc(s.pngTimeMicroseconds);
    long webS = svc(s.webTimeSeconds) - pngS, webU = svc(s.webTimeMicroseconds) - pngU;
    // Borrows a second when the microseconds go negative: 2.100000 s less 0.300000 s gives 2 and
    // -200000, which becomes 1 and 800000.
    if (webU < 0) {
        webU += 1000000;
        webS -= 1;
    }
    AddToWexReport("<imageAPIinfo");
    attrSeconds("web", webS, webU);
    attrSeconds("png", pngS, pngU);
    attrSeconds("decimate", svc(s.decimateTimeSeconds), svc(s.decimateTimeMicroseconds));
    AddToWexReport("/>\r\n");
}

// The image reports are inserted as they are, unescaped, so each must be a well-formed,
// zero-terminated XML fragment.
void CopyImageIpReports(stImageInfo* const* images, int count) {
    AddToWexReport("<cycleIpReports>\r\n");
    for (int i = 0; i < count; ++i) {
        if (!ofThisCycle(images[i]) || !images[i]->report) continue;
        AddToWexReport(images[i]->report);
        AddToWexReport("\r\n");
    }
    AddToWexReport("</cycleIpReports>\r\n");
}

void FinalEndForWexReport() { AddToWexReport("</cycleReport>\r\n"); }

// --- building and sending ---------------------------------------------------------------------

void DoWexReport() {
    const ReaderOutputServices& s = gReaderOutputServices;
    bool fullReport = gRamPara.cycleIdOrReport == 2 && triggeredMode();
    // A report is made if at least one use for it exists: as the read data, for a connected data
    // channel or for image storage.
    if (!fullReport && !dataChannelConnected() && !gRamPara.imageStorageStatus) return;
    if (!StartWexReportBuffer()) return;
    if (s.saveImageCleanUp) s.saveImageCleanUp(0);

    // Static storage, like the shared report buffer, means that two tasks must not run this
    // function at the same time.
    static KeptImage kept[kMaxKept];
    static stImageInfo* images[kMaxKept];
    int n = 0;
    // The queue is emptied under the task lock; the records are posted back below under the same
    // lock.
    TaskLockVariable_Take();
    while (n < kMaxKept) {
        stImageInfo* r = fgrab_QueueTake(&que_ImageRecord, false);
        if (!r) break;
        // Tokens are dropped here: they take no slot in the arrays and are not posted back.
        if (fgrab_IsToken(r)) continue;
        // Paired with ReflinkImageGive near the end, after the record is back in the queue.
        ReflinkImageTake(r);
        kept[n] = {r->imageId, r, r->readCycleId};
        images[n] = r;
        ++n;
    }
    TaskLockVariable_Give();
    for (int i = 0; i < n; ++i)
        if (s.saveImageAddRequireSpace) s.saveImageAddRequireSpace(kept[i].record, i);
    if (s.saveImageStartUpload) s.saveImageStartUpload(n, gRamPara.triggerMode);
    // First pass, with the last argument 1, while the report is still empty. The text pointer
    // given here can become stale as soon as the writers make the buffer grow.
    for (int i = 0; i < n; ++i)
        if (s.saveImageAndReportForUpload)
            s.saveImageAndReportForUpload(i, kept[i].record, WexReportMem.text, WexReportMem.size, WexReportMem.used, 1);

    StartOpenForWexReport();
    SendReadcycleID();
    StartOutputOfReadWexReport();
    // Has to run before the finished report is copied into gbFormatedDataBuf below, because that
    // copy overwrites the output data read here.
    FormatSavedReadCycleData();
    EndOutputOfReadWexReport();
    FormatImageIds(images, n);
    FormatMemoryProfile();
    FormatTempInfo();
    FormatSensorInfo();
    FormatFocusInfo();
    FormatLogicInOutInfo();
    FormatGlobalCntInfo();
    FormatImgSaveInfo();
    FormatReaderState();
    FormatReaderCounters();
    FormatQualifySymbolInfo();
    FormatWebServerInfo();
    CopyImageIpReports(images, n);
    FinalEndForWexReport();

    // The report as the read data; one that does not fit the output buffer is sent whole
    // below instead of cut.
    bool oversized = WexReportMem.used > FORMAT_BUF_SIZE;
    if (oversized) {
        gFormatedDataLength = 0;
    } else {
        std::memcpy(gbFormatedDataBuf, WexReportMem.text, WexReportMem.used);
        // The cast loses nothing as long as FORMAT_BUF_SIZE does not exceed 65535.
        gFormatedDataLength = static_cast<uint16_t>(WexReportMem.used);
    }

    // Second pass, with the last argument 2 and the finished report. It stops at the first image
    // whose result has bit value 2 set.
    bool taken = false;
    for (int i = 0; i < n && !taken; ++i)
        if (s.saveImageAndReportForUpload)
            taken = (s.saveImageAndReportForUpload(i, kept[i].record, WexReportMem.text, WexReportMem.size,
                                                   WexReportMem.used, 2) & 2) != 0;
    TaskLockVariable_Take();
    for (int i = 0; i < n; ++i) fgrab_QueuePost(&que_ImageRecord, kept[i].record);
    TaskLockVariable_Give();
    for (int i = 0; i < n; ++i) ReflinkImageGive(kept[i].record);
    // Waits before the text is handed on, because from then on the sending task may free it.
    if (s.saveImageWaitForUploadDone) s.saveImageWaitForUploadDone();

    if (oversized && fullReport) sendWholeReportAsReadData();
    // Printed before queueing for the same reason: afterwards the text no longer belongs to this
    // function.
    if (g_DebugOutputWexReport) std::printf("%s", WexReportMem.text);

    WEX_TX_MSG msg = {WexReportMem.text, WexReportMem.used};
    if (lQUE_HowManyMsgs(&que_WexTx) >= 0 && qSend(&que_WexTx, &msg, sizeof msg / 4)) {
        WexReportMem = WEX_REPORT_MEM{};   // the queue owns the text now
    } else {
        // The queue gave a negative count or did not accept the message, so the text is still
        // owned here and has to be freed.
        freeReport();
    }
}

// Reports one autofocus result, with the values passed in rather than the stored settings. Nothing
// is built without a connected data channel or an image.
void DoAfterCalWexReport(const stImageInfo* image, int focus, int units, int mode, int noreadLimit, uint32_t time) {
    if (!dataChannelConnected() || !image) return;
    if (!StartWexReportBuffer()) return;
    AddToWexReport("<autoFocusReport>\r\n");
    StartImageIDWexReport();
    imageIdElement(image, focus, "></imageId>\r\n");
    EndImageIDWexReport();
    AddToWexReport("<focusInfo");
    attrInt("focus", focus);
    attrInt("units", units);
    attrInt("mode", mode);
    attrInt("noreadLimit", noreadLimit);
    attrInt("autoFocusTime", time);
    AddToWexReport("/>\r\n");
    FormatSensorInfo();
    AddToWexReport("</autoFocusReport>\r\n");
    // The permission brackets the send, as in wex_TxQueTask, since both use the same port.
    GetTxPermission(WEBSOCK_DATA_PORT);
    SendDataOutPort(static_cast<int>(WexReportMem.used), reinterpret_cast<const uint8_t*>(WexReportMem.text),
                    WEBSOCK_DATA_PORT, TX_KIND_REPORT, 0);
    AllowTx(WEBSOCK_DATA_PORT);
    freeReport();
}

// Sends one queued report at a time and is the last owner of its text. If the queue cannot be
// created the task ends.
void wex_TxQueTask(UNSIGNED, void*) {
    // The queue counts in 4-byte words; its creation, qSend and qReceive must agree on this
    // message size.
    constexpr UNSIGNED words = sizeof(WEX_TX_MSG) / 4;
    if (NU_Create_Queue(&que_WexTx, "q_wexTx", nullptr, kWexTxQueueSize * words, NU_FIXED_SIZE, words, NU_FIFO) != 0)
        return;
    for (;;) {
        WEX_TX_MSG msg{};
        // A failed receive delivers no text, so there is nothing to send or free.
        if (!qReceive(&que_WexTx, &msg, sizeof msg / 4, nullptr, 1)) continue;
        GetTxPermission(WEBSOCK_DATA_PORT);
        SendDataOutPort(static_cast<int>(msg.length), reinterpret_cast<const uint8_t*>(msg.text), WEBSOCK_DATA_PORT,
                        TX_KIND_REPORT, 0);
        AllowTx(WEBSOCK_DATA_PORT);
        std::free(msg.text);
        taskDelay(static_cast<int>(gWexTxRate));
    }
}

// Clears the buffer without freeing it, so it belongs before the first report. The queue itself is
// created later, by the task.
STATUS WexReportInit() {
    WexReportMem = WEX_REPORT_MEM{};
    return NU_Create_Task(&task_WexTx, "wexTxQ", wex_TxQueTask, 0, nullptr, nullptr, 10000, 62, 0, NU_PREEMPT,
                          NU_START);
}

// A negative count from the queue is reported as 0 waiting reports.
int wex_TxQueCount() {
    long n = lQUE_HowManyMsgs(&que_WexTx);
    return n < 0 ? 0 : static_cast<int>(n);
}

// The format must suit exactly three int arguments; a null format prints them plainly.
int catchFarError(const char* format, int a, int b, int c) {
    std::printf(format ? format : "%d %d %d\n", a, b, c);
    return 0;
}
