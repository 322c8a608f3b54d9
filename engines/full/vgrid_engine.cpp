// zxing-cpp first: the kernel headers define names (NONE, ERROR) that its enums use.
#include "symbol_reader.h"
#include "vgrid_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "reader/base64_rc4.h"
#include "reader/decode_pass.h"
#include "reader/decoder_api.h"
#include "reader/image_task.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "runtime/clock.h"
#include "settings/ram_para.h"
#include "symbol_quality.h"
#include "vx/kernel.h"
#include "xml/xml_node.h"

namespace vgrid {

namespace {

// The Get and Set calls of one kind have to pass the same number, because LoadHeld undoes the
// encoding by applying it a second time.
constexpr int kOptimizeSeed = 0x4F50;   // RC4 numbers of the two held-symbol blocks
constexpr int kTrainSeed = 0x5452;
// Stored low byte first, so the block begins with the bytes 0x31 0x56 0x47 0x34, which spell the
// text given here.
constexpr uint32_t kHeldMagic = 0x34475631;   // "1VG4"
// Also bounds the rounds in which a region yields symbols already known from a neighbour.
constexpr int kMaxPerRegion = 8;              // symbols read from one region at most
// The further tries of the regions not read at first look may hand on this many times
// the window's pixels in one pass.
constexpr double kFurtherShare = 1.0;

// The seconds are widened before the multiplication; in 32 bits the product would wrap after about
// 4294 seconds.
uint64_t NowUs() {
    INT_TIME_UNIT t;
    JovGetClock(t);
    return static_cast<uint64_t>(t.seconds) * 1000000u + t.useconds;
}

// Rounds to the nearest millisecond: 1499 gives 1 and 1500 gives 2.
uint32_t Ms(uint32_t us) { return (us + 500) / 1000; }

// The CPU is given back for the pure work in between.
struct ComputeSection {
    // Begin and end are tied to a scope so that they stay paired on every way out of it. Copying
    // is deleted because a second object would call cpuComputeEnd once more. Code inside such a
    // scope must not touch state that other tasks use.
    ComputeSection() { cpuComputeBegin(); }
    ~ComputeSection() { cpuComputeEnd(); }
    ComputeSection(const ComputeSection&) = delete;
    ComputeSection& operator=(const ComputeSection&) = delete;
};

const char* ContentName(ZXing::ContentType t) {
    switch (t) {
    case ZXing::ContentType::Text: return "text";
    case ZXing::ContentType::Binary: return "binary";
    case ZXing::ContentType::Mixed: return "mixed";
    case ZXing::ContentType::GS1: return "gs1";
    case ZXing::ContentType::ISO15434: return "iso15434";
    default: return "eci";
    }
}

}  // namespace

// State of one DecodeImage call. Entry i of quads and entry i of seen describe the same symbol, so
// both must be appended together. Quads are in window pixels; Report adds left and top to get
// image pixels.
struct Engine::Pass {
    const uint8_t* window;
    int stride, width, height, top, left;
    ConfigTree cfg;
    bool grading;
    // Counts the symbols that passed ApplyRules. Those the rules refused are still entered in seen
    // and quads, so the numbers can differ.
    uint32_t found = 0;
    std::vector<std::vector<double>> quads;       // every symbol read in this pass
    std::vector<std::pair<int, std::string>> seen;   // format and bytes of each
};

// The api pointer is used at once and kept for ExitCheck during later passes, so it must be
// non-null and outlive the engine. Take and Give may come back null; Report tests both before
// calling.
Engine::Engine(decoderInterface* api)
    : api_(api),
      take_(reinterpret_cast<void (*)()>(api->RetrieveCall("Take"))),
      give_(reinterpret_cast<void (*)()>(api->RetrieveCall("Give"))),
      partNumber_("VG4-FULL-0104") {}

// A number above 2 leaves the current slot as it was, whereas the calls that go through Slot take
// such a number to mean the current slot.
void Engine::SetConfigurationIndex(uint32_t slot) {
    if (slot <= 2) current_ = slot;
}

int Engine::SetConfiguration(uint32_t slot, const char* xml) {
    Slot(slot).ApplyXml(xml);
    return 1;
}

// The returned text lives in one member shared by the three slots, so it holds until the next call
// here, even one for another slot.
const char* Engine::GetConfiguration(uint32_t slot) {
    configText_ = Slot(slot).ToXml();
    return configText_.c_str();
}

int Engine::SetNamedAttribute(uint32_t slot, const char* name, const char* value) {
    return Slot(slot).Set(name, value);
}

// An unknown name gives an empty string, not null. The pointer is good until the next call of this
// method.
const char* Engine::GetNamedAttribute(uint32_t slot, const char* name, int mode) {
    int index = ConfigTree::Find(name);
    attrText_ = index < 0 ? std::string() : EchoForm(Slot(slot).At(index), ConfigTree::IsText(index), mode);
    return attrText_.c_str();
}

void Engine::SetSymbologyField(uint32_t slot, uint32_t bits) { Slot(slot).SetSymbologyField(bits); }
uint32_t Engine::GetSymbologyField(uint32_t slot) { return Slot(slot).SymbologyField(); }

// A negative number, or one above 2, stands for the current slot. With slot 1 current, dest -1 and
// source 1 both resolve to 1 and nothing is merged.
void Engine::MergeSymbologyConfiguration(int32_t dest, int32_t source) {
    uint32_t d = dest < 0 ? current_ : Resolve(static_cast<uint32_t>(dest));
    uint32_t s = source < 0 ? current_ : Resolve(static_cast<uint32_t>(source));
    if (d == s) return;
    slots_[d].Merge(slots_[s]);
}

void Engine::SetPostal(uint32_t slot, uint32_t type, bool postnet, bool planet, bool intelligentMail) {
    Slot(slot).SetPostal(type, postnet, planet, intelligentMail);
}

// --- Held symbols: the optimization and training trees ---------------------------------

std::string Engine::HeldXml(const char* root, const char* locate, const char* score, const char* data,
                            const HeldSymbol& h, int seed) const {
    char buf[256];
    // The locate and score elements carry readable figures, but LoadHeld takes its values from the
    // data element alone, so editing the readable ones does not alter what is restored.
    std::string out = std::string("<") + root + ">";
    std::snprintf(buf, sizeof buf, "<%s symbology=\"%u\" angle=\"%d\" ppe=\"%d\"/><%s contrast=\"%d\"/>", locate,
                  h.symbology, h.angle, h.ppeTenths, score, h.contrast);
    out += buf;
    out += std::string("<") + data + ">";
    // With nothing held the data element stays empty, and LoadHeld reads an empty element as an
    // order to clear, so saving and restoring also works for the empty state.
    if (h.held) {
        // magic, then the record's fields, little-endian words
        std::vector<unsigned char> block;
        // Writes byte by byte, which makes the block independent of the processor's byte order.
        auto put = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) block.push_back(static_cast<unsigned char>(v >> (8 * i)));
        };
        // The order and number of these words must match LoadHeld: six single words and eight
        // corner coordinates make 14 words, or 56 bytes.
        put(kHeldMagic);
        // One byte each from the bottom up: symbology 5, aimId 0x51 and aimModifier 0x31 pack to
        // 0x00315105.
        put(h.symbology | (h.aimId << 8) | (h.aimModifier << 16));
        put(h.length);
        put(static_cast<uint32_t>(h.angle));
        put(static_cast<uint32_t>(h.contrast));
        put(static_cast<uint32_t>(h.ppeTenths));
        for (int32_t c : h.corners) put(static_cast<uint32_t>(c));
        // The encoded bytes may include zeros, so they are passed on with their size, and base64
        // makes them fit to stand in XML.
        std::string enc = rc4Encode(block.data(), static_cast<int>(block.size()), seed);
        out += base64_encode(reinterpret_cast<const unsigned char*>(enc.data()), static_cast<unsigned>(enc.size()));
    }
    out += std::string("</") + data + "></" + root + ">";
    return out;
}

// Returns 1 when a symbol was restored or cleared, and 0 when the text is refused. Every refusal
// comes before the first write to held, so the former symbol then stays.
int Engine::LoadHeld(const char* xml, const char* root, const char* data, int seed, HeldSymbol& held) {
    std::string slice = FindElementText(xml, root);
    if (slice.empty()) return 0;
    XMLNode node = XMLNode::parseString(slice.c_str(), root);
    if (node.isEmpty()) return 0;
    XMLNode block = node.getChildNode(data);
    const char* text = block.isEmpty() ? nullptr : block.getText();
    // A missing or empty data element clears the held symbol and counts as success.
    if (!text || !*text) {
        held = HeldSymbol{};
        return 1;
    }
    // RC4 combines the data with a key stream by exclusive or, so encoding again with the same
    // seed gives back the plain bytes.
    std::string bytes = rc4Encode(base64_decode(text), seed);
    constexpr size_t kWords = 14;
    // The exact size is tested first because get below indexes the string without a bounds check.
    if (bytes.size() != kWords * 4) return 0;
    auto get = [&](int i) {
        uint32_t v = 0;
        // The step through unsigned char matters where char is signed: a byte 0xFF would otherwise
        // widen to 0xFFFFFFFF and spoil the higher bytes of the word.
        for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 * i + b])) << (8 * b);
        return v;
    };
    if (get(0) != kHeldMagic) return 0;
    // Filled aside and copied over in one go once the size and magic have been accepted.
    HeldSymbol h;
    h.held = true;
    // The casts keep the low 8 bits, undoing the packing in HeldXml.
    h.symbology = static_cast<uint8_t>(get(1));
    h.aimId = static_cast<uint8_t>(get(1) >> 8);
    h.aimModifier = static_cast<uint8_t>(get(1) >> 16);
    h.length = get(2);
    h.angle = static_cast<int32_t>(get(3));
    h.contrast = static_cast<int32_t>(get(4));
    h.ppeTenths = static_cast<int32_t>(get(5));
    for (int k = 0; k < 8; ++k) h.corners[k] = static_cast<int32_t>(get(6 + k));
    held = h;
    return 1;
}

int Engine::SetOptimization(const char* xml) {
    return LoadHeld(xml, "optimizing", "optimizeData", kOptimizeSeed, optimized_);
}
const char* Engine::GetOptimization() {
    optText_ = HeldXml("optimizing", "optLocate", "optimizeCellScore", "optimizeData", optimized_, kOptimizeSeed);
    return optText_.c_str();
}
int Engine::SetTraining(const char* xml) { return LoadHeld(xml, "training", "trainData", kTrainSeed, trained_); }
const char* Engine::GetTraining() {
    trainText_ = HeldXml("training", "trainLocate", "trainLinear", "trainData", trained_, kTrainSeed);
    return trainText_.c_str();
}

// --- Timing ------------------------------------------------------------------------------

void Engine::ProcessStart() {
    passOpen_ = true;
    passStartUs_ = NowUs();
    // PreProcess and DecodeImage add to the phase times, and may do so several times between start
    // and end, so they have to begin at zero here.
    totalUs_ = preProcessUs_ = searchUs_ = linearUs_ = matrixUs_ = 0;
}

// Without an open pass this does nothing, so a repeated call keeps the total already taken.
void Engine::ProcessEnd() {
    if (!passOpen_) return;
    totalUs_ = ElapsedUs();
    passOpen_ = false;
}

// The difference is cut to 32 bits, which is enough for about 71 minutes from the start of the
// pass.
uint32_t Engine::ElapsedUs() const { return static_cast<uint32_t>(NowUs() - passStartUs_); }

const char* Engine::GetTimingReport() {
    char buf[192];
    // While a pass is open the total is the time running so far; afterwards it is the value
    // ProcessEnd froze.
    std::snprintf(buf, sizeof buf,
                  "<zqTime hertz=\"1000000\" total=\"%u\" preProcess=\"%u\" search=\"%u\" localize1D=\"%u\" "
                  "localize2D=\"%u\"/>",
                  passOpen_ ? ElapsedUs() : totalUs_, preProcessUs_, searchUs_, linearUs_, matrixUs_);
    timingText_ = buf;
    return timingText_.c_str();
}

// Prints totalUs_ as stored, which is 0 while a pass is open, unlike the running total in
// GetTimingReport.
const char* Engine::DumpState() {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "VGrid4 decoder %s\r\ncurrent slot %u\r\nsymbologies 0x%08X 0x%08X 0x%08X\r\n"
                  "optimizing %d optimized %d training %d trained %d\r\ndecodes %u last pass found %u\r\n"
                  "last pass us total %u preProcess %u search %u localize1D %u localize2D %u\r\n",
                  partNumber_.c_str(), current_, slots_[0].SymbologyField(), slots_[1].SymbologyField(),
                  slots_[2].SymbologyField(), optimizing_, optimized_.held, training_, trained_.held, decodeSeq_,
                  lastFound_, totalUs_, preProcessUs_, searchUs_, linearUs_, matrixUs_);
    dumpText_ = buf;
    return dumpText_.c_str();
}

// --- The decode pass ---------------------------------------------------------------------

void Engine::PreProcess(uint8_t* pixels, int32_t, int32_t, int32_t, int32_t width, int32_t height) {
    // The locate scan works on the raw window; nothing is prepared ahead of it.
    uint64_t start = NowUs();
    if (!pixels || width <= 0 || height <= 0) return;
    preProcessUs_ += static_cast<uint32_t>(NowUs() - start);
}

// Turns one read into a report: rules, quality, Label, XML element, held symbol, and last
// ip_PostDecode, which therefore finds Label and gZQReport complete. The corners come as x, y
// pairs in window pixels. The result is passed as void so that the engine's header needs no zxing
// types.
void Engine::Report(Pass& pass, const void* resultPtr, const double* c, bool reverse, uint32_t decodeUs) {
    const ZXing::Result& r = *static_cast<const ZXing::Result*>(resultPtr);
    std::string data;
    // A refused symbol leaves no trace in Label, the sequence number or the found count.
    if (!ApplyRules(pass.cfg, r, data)) return;

    bool matrix = IsMatrix(r.format());
    Quality q;
    {
        ComputeSection cpu;
        q = MeasureQuality(pass.window, pass.stride, pass.width, pass.height, c, matrix, pass.grading, reverse);
    }
    uint32_t now = ElapsedUs();
    // Both differences are guarded because unsigned subtraction would wrap. With the previous
    // symbol at 12000, now 20000 and decodeUs 5000, 8000 have passed and 3000 go to locating. That
    // remainder includes the quality measurement and looks at regions that gave nothing.
    uint32_t sincePrev = now > glastDecodeTime ? now - glastDecodeTime : 0;
    uint32_t locateUs = sincePrev > decodeUs ? sincePrev - decodeUs : 0;
    glastDecodeTime = now;

    // Direction of the edge from corner 0 to corner 1. From (10, 50) to (10, 20) atan2 gives -90,
    // which becomes 270.
    double angle = std::atan2(c[3] - c[1], c[2] - c[0]) * 180.0 / M_PI;
    if (angle < 0) angle += 360.0;
    std::string si = r.symbologyIdentifier();
    // The identifier looks like "]Q1": the second character is the code, the third the modifier. A
    // missing code stays 0 in Label and is printed as '0' in the report.
    uint8_t aim = si.size() >= 2 ? static_cast<uint8_t>(si[1]) : 0;
    uint8_t mod = si.size() >= 3 ? static_cast<uint8_t>(si[2]) : '0';
    // Data longer than the label buffer is cut to it, and the copy, Label.length and the report
    // all use this same count.
    size_t n = std::min(data.size(), static_cast<size_t>(kPreQualLabelBufSize));

    Label.locateTime = Ms(locateUs);
    Label.decodeTime = Ms(decodeUs);
    // The remainder is needed after rounding: 359.6 rounds to 360 and has to become 0.
    Label.symbolAngle = static_cast<int32_t>(std::lround(angle)) % 360;
    if (r.format() == ZXing::BarcodeFormat::DataMatrix) Label.bConfigSymbol = r.readerInit() ? 1 : 0;
    stSymbolQuality& sq = Label.st_quality;
    // Cleared first, so that with grading off no grades of an earlier symbol remain beside the new
    // contrast.
    sq = stSymbolQuality{};
    sq.contrast = q.contrast;
    if (pass.grading) {
        sq.axialNonUniformity = q.axialNonUniformity;
        sq.xavg = q.xavgTenths;
        sq.yavg = q.yavgTenths;
        sq.pixelsPerElement = q.ppeTenths;
        sq.eccLevel = r.format() == ZXing::BarcodeFormat::DataMatrix ? 200 : 0;
        sq.columns = q.columns;
        sq.rows = q.rows;
        sq.quietZone = q.quietZone;
    }
    for (int k = 0; k < 4; ++k) {
        // From window to image pixels: 12.6 with left 100 becomes 113.
        Label.corner[k].x = static_cast<int32_t>(std::lround(c[2 * k])) + pass.left;
        Label.corner[k].y = static_cast<int32_t>(std::lround(c[2 * k + 1])) + pass.top;
    }
    // The buffer is shared by all reports and the next one overwrites it. The bytes are copied
    // without a terminator, so readers need Label.length.
    std::memcpy(gbPreQualLabelBuffer, data.data(), n);
    Label.pData = gbPreQualLabelBuffer;
    Label.length = static_cast<uint32_t>(n);
    Label.symbology = SymbologyNumber(r.format());
    Label.aimId = aim;
    Label.aimModifier = mod;
    // Not reset between passes, so the number goes on rising over the engine's life.
    Label.decodeSeq = ++decodeSeq_;

    int xc = (Label.corner[0].x + Label.corner[1].x + Label.corner[2].x + Label.corner[3].x) / 4;
    int yc = (Label.corner[0].y + Label.corner[1].y + Label.corner[2].y + Label.corner[3].y) / 4;
    const char* family = FamilyName(r.format());
    char buf[512];
    std::string e;
    e.reserve(512 + n * 2);
    std::snprintf(buf, sizeof buf, "<decode dId=\"%u\" type=\"%s\" data=\"", Label.decodeSeq, family);
    e += buf;
    // Symbol data can contain characters that are markup in XML, so it is escaped and not printed
    // through the format string.
    AppendXmlEscaped(e, data.data(), n);
    std::snprintf(buf, sizeof buf,
                  "\" xc=\"%d\" yc=\"%d\" reverseVideo=\"%d\" ppe=\"%.1f\" timeLocalize=\"%u\" timeDecode=\"%u\" "
                  "fnc1Start=\"%d\">",
                  xc, yc, reverse ? 1 : 0, q.ppeTenths / 10.0, locateUs, decodeUs,
                  r.contentType() == ZXing::ContentType::GS1 ? 1 : 0);
    e += buf;
    std::snprintf(buf, sizeof buf,
                  "<boundingBox x0=\"%d\" y0=\"%d\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" x3=\"%d\" y3=\"%d\"/>"
                  "<symbolId id=\"%c\" modifier=\"%c\"/><signal contrast=\"%d\" dark=\"%d\" light=\"%d\"/>"
                  "<bits ecLevel=\"",
                  Label.corner[0].x, Label.corner[0].y, Label.corner[1].x, Label.corner[1].y, Label.corner[2].x,
                  Label.corner[2].y, Label.corner[3].x, Label.corner[3].y, aim ? aim : '0', mod, q.contrast,
                  q.darkLevel, q.lightLevel);
    e += buf;
    std::string ec = r.ecLevel();
    AppendXmlEscaped(e, ec.data(), ec.size());
    std::snprintf(buf, sizeof buf,
                  "\"/><length value=\"%u\"/><encodation content=\"%s\"/><histogram startBin=\"%d\" endBin=\"%d\"/>"
                  "<%s format=\"%s\" mirrored=\"%d\" columns=\"%d\" rows=\"%d\"/></decode>",
                  Label.length, ContentName(r.contentType()), q.darkLevel, q.lightLevel, family,
                  ZXing::ToString(r.format()), r.isMirrored() ? 1 : 0, q.columns, q.rows);
    e += buf;

    // Copies from Label, so it must run after Label is filled; the held corners are thus image
    // pixels.
    auto hold = [&](HeldSymbol& h) {
        h.held = true;
        h.symbology = Label.symbology;
        h.aimId = aim;
        h.aimModifier = mod;
        h.length = Label.length;
        h.angle = Label.symbolAngle;
        h.contrast = q.contrast;
        h.ppeTenths = q.ppeTenths;
        for (int k = 0; k < 4; ++k) {
            h.corners[2 * k] = Label.corner[k].x;
            h.corners[2 * k + 1] = Label.corner[k].y;
        }
    };
    // State 3 means a symbol is awaited. Going to 1 after the first one keeps later symbols from
    // replacing it unless the state is set to 3 again. The gRamPara copy is changed along with it.
    if (optimizing_ && gReadCycleParam.bOptimizingState == 3) {
        hold(optimized_);
        gReadCycleParam.bOptimizingState = 1;
        gRamPara.optimizingState = 1;
    }
    if (training_ && gReadCycleParam.bTrainingState == 3) {
        hold(trained_);
        gReadCycleParam.bTrainingState = 1;
        gRamPara.trainingState = 1;
    }

    // The element was built in e beforehand, so just the append happens between take_ and give_.
    if (take_) take_();
    gZQReport += e;
    if (give_) give_();
    ++pass.found;
    ip_PostDecode();
}

void Engine::DecodeImage(uint8_t* pixels, int32_t stride, int32_t top, int32_t left, int32_t width, int32_t height) {
    // Good for one call: it is cleared before the argument checks, so a call that returns early
    // uses it up as well.
    bool discriminate = discriminate_;
    discriminate_ = false;
    // Opens the timing if the caller has not. ProcessEnd still has to close it.
    if (!passOpen_) ProcessStart();
    if (!pixels || stride <= 0 || width <= 0 || height <= 0 || top < 0 || left < 0) return;

    Pass pass;
    // Points at the window's first pixel, while stride remains that of the full image. The caller
    // must see that the window lies inside the image; the checks above cover signs and null. The
    // offset is widened so that a large image cannot overflow int.
    pass.window = pixels + static_cast<ptrdiff_t>(top) * stride + left;
    pass.stride = stride;
    pass.width = width;
    pass.height = height;
    pass.top = top;
    pass.left = left;
    pass.cfg = slots_[current_];
    pass.grading = gRamPara.gradingNeeded != 0;
    lastFound_ = 0;
    ZXing::BarcodeFormats formats = EnabledFormats(pass.cfg);
    if (formats.empty()) return;
    ZXing::DecodeHints hints = HintsFor(pass.cfg, formats);

    // ExitCheck comes first, so an abort also ends a discriminating pass, which otherwise ignores
    // the label count. With two labels asked for and two found, the pass still goes on until
    // bGoodRead is set.
    auto enough = [&] {
        if (api_->ExitCheck()) return true;
        if (discriminate) return false;
        return pass.found >= gRamPara.numberOfLabels && gReadCycleInfo.bGoodRead;
    };
    // PDF417 is counted as linear here whatever IsMatrix says, which decides both its timing
    // column and whether ThickenLinear runs on it.
    auto linear = [](const ZXing::Result& r) { return !IsMatrix(r.format()) || r.format() == ZXing::BarcodeFormat::PDF417; };
    // True when this symbol was read before in the pass (neighbouring regions overlap).
    auto known = [&](const ReadResult& rr) {
        const auto& b = rr.result.bytes();
        std::string bytes(b.begin(), b.end());
        double cx = (rr.corners[0] + rr.corners[2] + rr.corners[4] + rr.corners[6]) / 4;
        double cy = (rr.corners[1] + rr.corners[3] + rr.corners[5] + rr.corners[7]) / 4;
        // The same format and bytes are not enough, since two equal labels may lie side by side;
        // the centres must also be close. The limit is half the longer diagonal but at least 24
        // pixels: a diagonal of 100 gives 50, one of 30 gives 24.
        for (size_t i = 0; i < pass.seen.size(); ++i) {
            if (pass.seen[i].first != static_cast<int>(rr.result.format()) || pass.seen[i].second != bytes) continue;
            const double* q = pass.quads[i].data();
            double qx = (q[0] + q[2] + q[4] + q[6]) / 4, qy = (q[1] + q[3] + q[5] + q[7]) / 4;
            double extent = std::max(std::hypot(q[4] - q[0], q[5] - q[1]), std::hypot(q[6] - q[2], q[7] - q[3]));
            if (std::hypot(cx - qx, cy - qy) < std::max(24.0, extent / 2)) return true;
        }
        return false;
    };
    // Called before Report, so a symbol the rules refuse is remembered too and is not put to them
    // again from an overlapping region.
    auto remember = [&](const ReadResult& rr) {
        const auto& b = rr.result.bytes();
        pass.seen.emplace_back(static_cast<int>(rr.result.format()), std::string(b.begin(), b.end()));
        pass.quads.emplace_back(rr.corners, rr.corners + 8);
    };
    auto timed = [&](const ReadResult& rr, uint32_t us) {
        (linear(rr.result) ? linearUs_ : matrixUs_) += us;
    };

    uint64_t t0 = NowUs();
    {
        ComputeSection cpu;
        locator_.Scan(pass.window, stride, width, height);
    }
    searchUs_ += static_cast<uint32_t>(NowUs() - t0);

    std::vector<Region> regions = locator_.Regions();
    // Every region gets its first look before any gets the further tries, which share
    // one budget: a pass over clutter stays within a few times a plain one.
    long budget = static_cast<long>(kFurtherShare * width * height);
    // Shared by reference with search, so once set it ends the inner rounds, both region loops and
    // the whole-window read.
    bool stop = enough();
    // Reads the region's symbols, the first with the further tries when asked; true
    // when it held one.
    auto search = [&](const Region& region, bool further) {
        std::vector<std::vector<double>> erase;
        Polarity polarity = Polarity::Either;
        bool any = false;
        // Each round reads one symbol and adds its quad to erase, so the next round sees what is
        // left. The further tries belong to the first round; once something was read, the rest
        // gets plain looks.
        for (int k = 0; k < kMaxPerRegion && !stop; ++k) {
            ReadResult rr;
            uint64_t s = NowUs();
            bool ok;
            {
                ComputeSection cpu;
                // Once a symbol is read, the rest of its region is looked at in its polarity.
                ok = ReadRegion(pass.window, stride, width, height, region, erase, hints, polarity, further && k == 0,
                                budget, rr);
                if (ok && linear(rr.result)) ThickenLinear(pass.window, stride, width, height, rr.corners);
            }
            uint32_t us = static_cast<uint32_t>(NowUs() - s);
            // With no symbol there is no format to go by, so the time is booked by the shape of
            // the region.
            if (!ok) {
                (IsLinearRegion(region) ? linearUs_ : matrixUs_) += us;
                break;
            }
            any = true;
            timed(rr, us);
            polarity = rr.reverse ? Polarity::Light : Polarity::Dark;
            // A symbol read before (regions overlap) is only erased here.
            bool again = known(rr);
            // Known symbols must be erased as well, or the next round would read the same one
            // again. The quad was thickened before this, so the full height of the bars is
            // covered.
            erase.emplace_back(rr.corners, rr.corners + 8);
            if (!again) {
                remember(rr);
                Report(pass, &rr.result, rr.corners, rr.reverse, us);
                stop = enough();
            }
            // Fewer than three busy cells outside the erased quads are not worth another look.
            if (locator_.UncoveredCells(region, erase) < 3) break;
        }
        // Also true for a symbol that was known or refused by the rules, so such a region is not
        // given the further tries.
        return any;
    };
    // The abort test is asked before each region too, so that a long pass over many
    // regions that hold nothing ends when the cycle does.
    std::vector<uint8_t> held(regions.size(), 0);
    for (size_t i = 0; i < regions.size() && !stop; ++i) {
        // The assignment is intended: it carries the result to the loops and the window read
        // below.
        if ((stop = enough())) break;
        held[i] = search(regions[i], false);
    }
    // A region of more than half the window is texture or the whole view, which its
    // first look has read as the decoders see it.
    for (size_t i = 0; i < regions.size() && !stop && budget > 0; ++i) {
        const Region& r = regions[i];
        // In a window of 640 by 480, a region of 500 by 320 doubles to 320000, above 307200, and
        // is left out. The factor 2.0 moves the product to double, where it cannot overflow int.
        if (held[i] || 2.0 * (r.x1 - r.x0) * (r.y1 - r.y0) > static_cast<double>(width) * height) continue;
        if ((stop = enough())) break;
        // ReadRegion lowers budget through its reference, and the loop ends once it reaches zero.
        search(r, true);
    }
    // Nothing read: the whole window once, as the decoders see it, unless a region
    // already covered most of it.
    bool covered = false;
    for (const Region& r : regions)
        covered = covered || 2.0 * (r.x1 - r.x0) * (r.y1 - r.y0) >= static_cast<double>(width) * height;
    // Tests seen, not found: a symbol that was read but refused by the rules also makes the
    // whole-window read unnecessary.
    if (pass.seen.empty() && !stop && !covered) {
        ReadResult rr;
        uint64_t s = NowUs();
        bool ok;
        {
            ComputeSection cpu;
            ok = ReadWindow(pass.window, stride, width, height, hints, rr);
            if (ok && linear(rr.result)) ThickenLinear(pass.window, stride, width, height, rr.corners);
        }
        uint32_t us = static_cast<uint32_t>(NowUs() - s);
        if (ok) {
            timed(rr, us);
            remember(rr);
            Report(pass, &rr.result, rr.corners, false, us);
        } else {
            // A failed look at the whole window has neither format nor region shape to go by, and
            // its time is counted as linear.
            linearUs_ += us;
        }
    }
    // Set at the end for DumpState; the early returns after the reset leave it at 0.
    lastFound_ = pass.found;
}

}  // namespace vgrid
