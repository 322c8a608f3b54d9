// The linear-only decoding engine: Code 128, Code 39, Interleaved 2 of 5 and UPC/EAN
// with add-ons, behind the same named-function table as the full engine.
//
// The engine fills 13 entries and fetches no lock callbacks: it reaches the decoder
// lock and the abort test through the interface object it was given. A decode runs on
// "t_ip"; each scan direction runs with the CPU released and touches only its own copy
// of the slot's settings, so configuration calls from the command and process tasks
// may come in between. Symbols are reported between directions, with the CPU held.
// No exception leaves an entry.
#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "linear_config.h"
#include "linear_scan.h"
#include "reader/decode_pass.h"
#include "reader/decoder_api.h"
#include "reader/image_task.h"
#include "reader/read_cycle_records.h"
#include "runtime/clock.h"
#include "vx/kernel.h"

namespace {

const char kPartNumber[] = "VG5-LINEAR-1.0.0";

// All state behind the entries. One object lives from one InitDecoderInterface call to the next;
// the interface pointer is borrowed and not freed here.
struct LinearEngine {
    explicit LinearEngine(decoderInterface* a) : api(a) {}

    // Any number above 2 selects the current slot, so the index stays inside the array whatever
    // the caller passes.
    LinearConfig& slot(uint32_t n) { return slots[n > 2 ? current : n]; }

    decoderInterface* api;
    LinearConfig slots[3];
    // The slot DecodeImage reads. SetConfigurationIndex stores only 0 to 2, which slot() relies
    // on.
    uint32_t current = 0;
    // Counts reported symbols across passes; the first one gets 1, and a new engine starts over.
    uint32_t decodeSeq = 0;
    // Texts handed out, each valid until the next call of its kind.
    std::string configText, attrText, timingText;
    // Timing of the pass between ProcessStart and ProcessEnd, microseconds.
    uint64_t passStart = 0, passEnd = 0, searchUs = 0, localizeUs = 0;
    // True between ProcessStart and ProcessEnd; the timing report then measures up to now instead
    // of to passEnd.
    bool passOpen = false;
};

// Null before a successful InitDecoderInterface, so each entry tests it first.
LinearEngine* gEngine = nullptr;

uint64_t nowUs() {
    INT_TIME_UNIT t;
    // The seconds are widened to 64 bits before the multiplication, which would overflow 32 bits
    // after little more than an hour.
    JovGetClock(t);
    return uint64_t(t.seconds) * 1000000u + t.useconds;
}

// Rounds to the nearest millisecond: 1499 gives 1 and 1500 gives 2.
uint32_t roundMs(uint64_t us) { return static_cast<uint32_t>((us + 500) / 1000); }

// The CPU is given back on every way out of a scan, also a forced unwind.
struct ComputeSection {
    ComputeSection() { cpuComputeBegin(); }
    // Destructors are noexcept by default, and an unwind starting inside cpuComputeEnd would then
    // end in std::terminate.
    ~ComputeSection() noexcept(false) { cpuComputeEnd(); }
    ComputeSection(const ComputeSection&) = delete;
    ComputeSection& operator=(const ComputeSection&) = delete;
};

// The decoder lock over a report append; given back also when the append throws.
struct ReportLock {
    explicit ReportLock(decoderInterface* a) : api(a) { api->Take(); }
    ~ReportLock() { api->Give(); }
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;
    decoderInterface* api;
};

struct KindInfo {
    uint8_t symbology;
    const char* type;
    const char* family;
    const char* encodation;
};

KindInfo infoOf(LinearKind k) {
    switch (k) {
    case LinearKind::Code39: return {ZQ_SYM_CODE39, "Code39", "Code39", "ascii"};
    case LinearKind::Code128: return {ZQ_SYM_CODE128, "Code128", "Code128", "ascii"};
    case LinearKind::I2of5: return {ZQ_SYM_I2OF5, "I2of5", "I2of5", "numeric"};
    case LinearKind::UpcA: return {ZQ_SYM_UPC, "UPC-A", "UPC", "numeric"};
    case LinearKind::UpcE: return {ZQ_SYM_UPC, "UPC-E", "UPC", "numeric"};
    case LinearKind::Ean13: return {ZQ_SYM_UPC, "EAN-13", "UPC", "numeric"};
    // Leaves the switch for the return below, which gives the function a result on every path
    // without a default label.
    case LinearKind::Ean8: break;
    }
    return {ZQ_SYM_UPC, "EAN-8", "UPC", "numeric"};
}

// Lets the compiler check the arguments against the format, as it does for printf.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so the count is capped at the 511
    // characters the buffer can hold. Symbol data has no such bound and is therefore appended
    // through LinearAppendEscaped instead.
    if (n > 0) out.append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

int rnd(double v) { return static_cast<int>(std::lround(v)); }

// The decode element of one symbol, in image pixels.
std::string decodeElement(const LinearSymbol& s, const int (&c)[4][2], uint32_t seq, uint32_t locMs,
                          uint32_t decMs, int direction, bool debug) {
    KindInfo info = infoOf(s.kind);
    int xc = (c[0][0] + c[1][0] + c[2][0] + c[3][0]) / 4;
    int yc = (c[0][1] + c[1][1] + c[2][1] + c[3][1]) / 4;
    std::string out;
    appendf(out, "<decode dId=\"%u\" type=\"%s\" data=\"", seq, info.type);
    LinearAppendEscaped(out, s.data);
    appendf(out, "\" xc=\"%d\" yc=\"%d\" reverseVideo=\"%d\" ppe=\"%d\" timeLocalize=\"%u\" timeDecode=\"%u\" fnc1Start=\"%d\">",
            xc, yc, s.reverse ? 1 : 0, s.ppeTenths, locMs, decMs, s.fnc1Start ? 1 : 0);
    appendf(out, "<boundingBox x0=\"%d\" y0=\"%d\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" x3=\"%d\" y3=\"%d\"/>",
            c[0][0], c[0][1], c[1][0], c[1][1], c[2][0], c[2][1], c[3][0], c[3][1]);
    appendf(out, "<symbolId id=\"%c\" modifier=\"%c\"/>", s.aimLetter ? s.aimLetter : '?',
            s.aimModifier ? s.aimModifier : '0');
    // Grey range as a percentage of 255, rounded down: light 200 and dark 50 give 58.
    appendf(out, "<signal contrast=\"%d\"/>", (s.light - s.dark) * 100 / 255);
    appendf(out, "<bits count=\"%zu\"/>", s.data.size() * 8);
    appendf(out, "<length value=\"%zu\"/>", s.data.size());
    appendf(out, "<encodation mode=\"%s\"/>", s.fnc1Start ? "gs1" : info.encodation);
    appendf(out, "<histogram startBin=\"%d\" endBin=\"%d\"/>", s.dark, s.light);
    appendf(out, "<%s lines=\"%d\"/>", info.family, s.lines);
    if (debug) appendf(out, "<debugTest direction=\"%d\" decodeUs=\"%u\"/>", direction, s.decodeUs);
    out += "</decode>";
    return out;
}

// Label, the report element, then the application's post, outside the lock.
void reportSymbol(LinearEngine& e, const LinearSymbol& s, int left, int top, uint64_t& lastReport,
                  int direction, bool debug) {
    uint64_t now = nowUs();
    uint32_t decMs = roundMs(s.decodeUs);
    // The time since the previous report, or since DecodeImage began for the first symbol. What
    // exceeds the symbol's own decode time counts as locating: 12000 with a decodeUs of 3400 gives
    // 9 ms. The comparison keeps the unsigned subtraction from wrapping when the decode time is
    // the larger.
    uint64_t since = now - lastReport;
    uint32_t locMs = since > s.decodeUs ? roundMs(since - s.decodeUs) : 0;
    lastReport = now;

    int c[4][2];
    for (int i = 0; i < 4; ++i) {
        // The scanner works in window pixels; adding the window's origin gives image pixels.
        c[i][0] = rnd(s.corner[i].x) + left;
        c[i][1] = rnd(s.corner[i].y) + top;
    }
    // Degrees clockwise on the image (rows run downwards), 0 for a symbol read left to right.
    double angle = std::atan2(s.corner[1].y - s.corner[0].y, s.corner[1].x - s.corner[0].x) * 180.0 / M_PI;
    // Rounded before wrapping, so -0.3 becomes 0 and not 360, while -90 becomes 270.
    int deg = rnd(angle);
    if (deg < 0) deg += 360;
    if (deg >= 360) deg -= 360;

    KindInfo info = infoOf(s.kind);
    // One number for both the Label and the report element, so the two can be matched.
    uint32_t seq = ++e.decodeSeq;
    Label.locateTime = locMs;
    Label.decodeTime = decMs;
    Label.symbolAngle = deg;
    Label.st_quality.contrast = (s.light - s.dark) * 100 / 255;
    for (int i = 0; i < 4; ++i) Label.corner[i] = stPoint{c[i][0], c[i][1]};
    // Data longer than the label buffer is cut, and the terminator is written only when there is
    // room. Label.length is the reliable end, also for data that contains zero bytes.
    size_t n = std::min<size_t>(s.data.size(), kPreQualLabelBufSize);
    std::memcpy(gbPreQualLabelBuffer, s.data.data(), n);
    if (n < kPreQualLabelBufSize) gbPreQualLabelBuffer[n] = 0;
    Label.pData = gbPreQualLabelBuffer;
    Label.length = static_cast<uint32_t>(n);
    Label.symbology = info.symbology;
    Label.aimId = static_cast<uint8_t>(s.aimLetter);
    Label.aimModifier = static_cast<uint8_t>(s.aimModifier ? s.aimModifier : '0');
    Label.decodeSeq = seq;

    // Formatted before the lock is taken, so the lock covers only the append.
    std::string element = decodeElement(s, c, seq, locMs, decMs, direction, debug);
    {
        ReportLock lock(e.api);
        gZQReport += element;
    }
    // Comes last because the Label fields and the report must be complete when the application is
    // told.
    ip_PostDecode();
}

void imageInfo(LinearEngine& e, const uint8_t* win, int32_t stride, int32_t top, int32_t left, int32_t width,
               int32_t height) {
    // 64 bits wide: at full white, 32 bits would overflow at about 16.8 million pixels. The mean
    // below divides by the area, so width and height must be positive, which DecodeImage checks
    // before calling.
    uint64_t sum = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) sum += win[static_cast<ptrdiff_t>(y) * stride + x];
    std::string out;
    appendf(out, "<zqImageInfo top=\"%d\" left=\"%d\" width=\"%d\" height=\"%d\" stride=\"%d\" mean=\"%d\"/>", top,
            left, width, height, stride, static_cast<int>(sum / (uint64_t(width) * height)));
    ReportLock lock(e.api);
    gZQReport += out;
}

// --- The entries ----------------------------------------------------------------------

const char* GetPartNumberFn() { return gEngine ? kPartNumber : ""; }

// A number above 2 is ignored here, not mapped to the current slot as in the other entries.
void SetConfigurationIndexFn(uint32_t slot) {
    if (gEngine && slot <= 2) gEngine->current = slot;
}

int SetConfigurationFn(uint32_t slot, const char* xml) {
    try {
        if (gEngine) gEngine->slot(slot).setFromXml(xml);
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds the stack with this exception, and the C library aborts the
        // process if a handler swallows it. Each catch-all in these entries is therefore preceded
        // by a handler that rethrows it.
        throw;
    } catch (...) {
    }
    return 1;
}

const char* GetConfigurationFn(uint32_t slot) {
    if (!gEngine) return "";
    try {
        // Kept in the engine so the returned pointer outlives the call. The next GetConfiguration,
        // for whichever slot, overwrites it, and a new InitDecoderInterface frees it.
        gEngine->configText = gEngine->slot(slot).toXml();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        gEngine->configText.clear();
    }
    return gEngine->configText.c_str();
}

int SetNamedAttributeFn(uint32_t slot, const char* name, const char* value) {
    if (!gEngine || !name || !value) return 0;
    try {
        LinearAttr* a = gEngine->slot(slot).find(name);
        // An unknown name gives 0 and changes nothing; 1 means the value was stored.
        if (!a) return 0;
        LinearConfig::assign(*a, value);
        return 1;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return 0;
    }
}

const char* GetNamedAttributeFn(uint32_t slot, const char* name, int mode) {
    if (!gEngine) return "";
    try {
        const LinearAttr* a = gEngine->slot(slot).find(name);
        // An unknown or null name gives an empty string, the same as an attribute whose text is
        // empty.
        gEngine->attrText = a ? LinearConfig::render(*a, mode) : std::string();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        gEngine->attrText.clear();
    }
    return gEngine->attrText.c_str();
}

void SetSymbologyFieldFn(uint32_t slot, uint32_t bits) {
    if (gEngine) gEngine->slot(slot).setSymbologyField(bits);
}

uint32_t GetSymbologyFieldFn(uint32_t slot) { return gEngine ? gEngine->slot(slot).symbologyField() : 0; }

void MergeSymbologyConfigurationFn(int32_t destSlot, int32_t sourceSlot) {
    if (!gEngine) return;
    // Negative slots read as large unsigned ones: the current slot, as any number above 2.
    LinearConfig& dst = gEngine->slot(static_cast<uint32_t>(destSlot));
    // A copy, so the values read stay fixed while the destination is written, even when both
    // numbers lead to the same slot.
    const LinearConfig src = gEngine->slot(static_cast<uint32_t>(sourceSlot));
    try {
        dst.mergeSymbologies(src);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

void ProcessStartFn(void*) {
    if (!gEngine) return;
    // Clears the sums of the previous pass; DecodeImage then adds to them, so several images
    // between start and end are totalled.
    gEngine->passStart = nowUs();
    gEngine->passEnd = 0;
    gEngine->searchUs = 0;
    gEngine->localizeUs = 0;
    gEngine->passOpen = true;
}

void ProcessEndFn() {
    // A second ProcessEnd, or one without a start, leaves the recorded end time alone.
    if (!gEngine || !gEngine->passOpen) return;
    gEngine->passEnd = nowUs();
    gEngine->passOpen = false;
}

void DecodeImageFn(uint8_t* pixels, int32_t stride, int32_t top, int32_t left, int32_t width, int32_t height) {
    if (!gEngine) return;
    LinearEngine& e = *gEngine;
    uint64_t start = nowUs();
    try {
        // Checked before any pixel address is formed. The stride must cover left plus width, or a
        // window row would run into the next image row.
        if (!pixels || width <= 0 || height <= 0 || top < 0 || left < 0 || stride < left + width) return;
        const LinearSetup setup = LinearSetup::from(e.slot(e.current));
        // Address of the window's first pixel: top 100, left 40 and stride 1280 give an offset of
        // 128040.
        const uint8_t* win = pixels + static_cast<ptrdiff_t>(top) * stride + left;
        if (setup.imageInfo) imageInfo(e, win, stride, top, left, width, height);
        LinearScanner scanner(win, stride, width, height, setup);
        // Grows over all directions. scanDirection compares against it, so a symbol seen at two
        // angles is added once, and reported marks how far the list has been delivered. If
        // direction 0 finds two symbols and direction 1 adds a third, the second round reports
        // only index 2.
        std::vector<LinearSymbol> found;
        size_t reported = 0;
        uint64_t lastReport = start;
        for (int k = 0; k < scanner.directions(); ++k) {
            uint64_t t0 = nowUs();
            {
                // Its block ends before the reporting, because Label and the application's post
                // need the CPU held.
                ComputeSection cpuFree;
                scanner.scanDirection(k, found);
            }
            // Read after the block, so the wait to get the CPU back is included.
            e.localizeUs += nowUs() - t0;
            for (; reported < found.size(); ++reported)
                reportSymbol(e, found[reported], left, top, lastReport, k, setup.debugLines);
            // Tested after the reports, so an abort does not lose the symbols this direction
            // found.
            if (e.api->ExitCheck()) break;
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    // Also reached after a caught exception, but not when the arguments were refused above.
    e.searchUs += nowUs() - start;
}

const char* GetTimingReportFn() {
    if (!gEngine) return "";
    LinearEngine& e = *gEngine;
    uint64_t end = e.passOpen ? nowUs() : e.passEnd;
    // Before the first ProcessStart the start time is 0 and so is the total.
    uint64_t total = e.passStart && end >= e.passStart ? end - e.passStart : 0;
    char buf[256];
    // The casts match %llu whatever type uint64_t has on the platform. Three 20-digit numbers
    // still fit the buffer.
    std::snprintf(buf, sizeof buf,
                  "<zqTime hertz=\"1000000\" total=\"%llu\" preProcess=\"0\" search=\"%llu\" localize1D=\"%llu\" "
                  "localize2D=\"0\"/>",
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(e.searchUs),
                  static_cast<unsigned long long>(e.localizeUs));
    e.timingText = buf;
    return e.timingText.c_str();
}

// Each entry as the application calls it.
static_assert(std::is_same_v<decltype(&GetPartNumberFn), ZQ_GETPARTNUMBER_FN>);
static_assert(std::is_same_v<decltype(&SetConfigurationFn), ZQ_SETCONFIGURATION_FN>);
static_assert(std::is_same_v<decltype(&GetConfigurationFn), ZQ_GETCONFIGURATION_FN>);
static_assert(std::is_same_v<decltype(&SetConfigurationIndexFn), ZQ_SETCONFIGURATIONINDEX_FN>);
static_assert(std::is_same_v<decltype(&SetNamedAttributeFn), ZQ_SETNAMEDATTRIBUTE_FN>);
static_assert(std::is_same_v<decltype(&GetNamedAttributeFn), ZQ_GETNAMEDATTRIBUTE_FN>);
static_assert(std::is_same_v<decltype(&SetSymbologyFieldFn), ZQ_SETSYMBOLOGYFIELD_FN>);
static_assert(std::is_same_v<decltype(&GetSymbologyFieldFn), ZQ_GETSYMBOLOGYFIELD_FN>);
static_assert(std::is_same_v<decltype(&MergeSymbologyConfigurationFn), ZQ_MERGESYMBOLOGYCONFIGURATION_FN>);
static_assert(std::is_same_v<decltype(&ProcessStartFn), ZQ_PROCESSSTART_FN>);
static_assert(std::is_same_v<decltype(&ProcessEndFn), ZQ_PROCESSEND_FN>);
static_assert(std::is_same_v<decltype(&DecodeImageFn), ZQ_DECODEIMAGE_FN>);
static_assert(std::is_same_v<decltype(&GetTimingReportFn), ZQ_GETTIMINGREPORT_FN>);

struct EntryDef {
    // A void pointer loses the signature, so the compiler cannot check it at registration; the
    // assertions above do that instead.
    void* fn;
    const char* name;
};

}  // namespace

// Entry point with an unmangled, exported name. A repeated call destroys the old engine first,
// which resets the slots to their defaults and invalidates texts handed out earlier. A null
// interface or a failed allocation returns -1 and leaves no engine.
extern "C" __attribute__((visibility("default"))) int InitDecoderInterface(decoderInterface* api) {
    delete gEngine;
    gEngine = nullptr;
    if (!api) return -1;
    gEngine = new (std::nothrow) LinearEngine(api);
    if (!gEngine) return -1;
    const EntryDef entries[] = {
        {reinterpret_cast<void*>(&GetPartNumberFn), "GetPartNumber"},
        {reinterpret_cast<void*>(&SetConfigurationFn), "SetConfiguration"},
        {reinterpret_cast<void*>(&GetConfigurationFn), "GetConfiguration"},
        {reinterpret_cast<void*>(&SetConfigurationIndexFn), "SetConfigurationIndex"},
        {reinterpret_cast<void*>(&SetNamedAttributeFn), "SetNamedAttribute"},
        {reinterpret_cast<void*>(&GetNamedAttributeFn), "GetNamedAttribute"},
        {reinterpret_cast<void*>(&SetSymbologyFieldFn), "SetSymbologyField"},
        {reinterpret_cast<void*>(&GetSymbologyFieldFn), "GetSymbologyField"},
        {reinterpret_cast<void*>(&MergeSymbologyConfigurationFn), "MergeSymbologyConfiguration"},
        {reinterpret_cast<void*>(&ProcessStartFn), "ProcessStart"},
        {reinterpret_cast<void*>(&ProcessEndFn), "ProcessEnd"},
        {reinterpret_cast<void*>(&DecodeImageFn), "DecodeImage"},
        {reinterpret_cast<void*>(&GetTimingReportFn), "GetTimingReport"},
    };
    // Registered only once gEngine is set, so an entry called from then on finds its engine.
    for (const EntryDef& d : entries) api->InitCall(d.fn, d.name);
    return 0;
}
