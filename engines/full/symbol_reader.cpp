#include "symbol_reader.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>

#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include "bar_profile.h"
#include "region_image.h"

namespace vgrid {

using ZXing::BarcodeFormat;
using ZXing::BarcodeFormats;

namespace {

// A linear region is turned upright when its edges lean further than this.
constexpr double kUprightTolerance = 8.0;
constexpr double kLinearCoherence = 0.55;
// Stacked symbols (rows of bars over separator patterns) cohere less; their bars are
// still read from scan lines.
constexpr double kBarCoherence = 0.3;
// Element sizes (pixels): a failed region is retried at half scale from kLargeElement
// up, at three times its size below kTinyElement, else at twice its size.
constexpr double kLargeElement = 7.0;
constexpr double kTinyElement = 2.5;
// A matrix grid leaning further than this is squared up when it is retried.
constexpr double kSquareTolerance = 2.0;

void CornersOf(const ZXing::Result& r, double* c) {
    const auto& p = r.position();
    for (int k = 0; k < 4; ++k) {
        c[2 * k] = p[k].x;
        c[2 * k + 1] = p[k].y;
    }
}

// Fills the quad (grown a little) with level.
void Erase(std::vector<uint8_t>& img, int w, int h, const double* q, int level) {
    double minX = std::min({q[0], q[2], q[4], q[6]}), maxX = std::max({q[0], q[2], q[4], q[6]});
    double minY = std::min({q[1], q[3], q[5], q[7]}), maxY = std::max({q[1], q[3], q[5], q[7]});
    double grow = std::max(6.0, 0.08 * std::max(maxX - minX, maxY - minY));
    int x0 = std::max(0, static_cast<int>(minX - grow)), x1 = std::min(w - 1, static_cast<int>(maxX + grow));
    int y0 = std::max(0, static_cast<int>(minY - grow)), y1 = std::min(h - 1, static_cast<int>(maxY + grow));
    bool thin = maxY - minY < 8 || maxX - minX < 8;   // a linear symbol read on few lines
    double grown[8];
    GrowQuad(q, grow, grown);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (thin || InsideQuad(grown, x, y)) img[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(level);
}

int CodabarValue(char c) {
    static const char kChars[] = "0123456789-$:/.+ABCD";
    const char* p = std::strchr(kChars, std::toupper(static_cast<unsigned char>(c)));
    return p && c ? static_cast<int>(p - kChars) : -1;
}

bool Mod10Ok(const std::string& digits) {
    // Weights 3 and 1 from the right, the check digit last.
    if (digits.size() < 2) return false;
    int sum = 0;
    int n = static_cast<int>(digits.size()) - 1;
    for (int i = 0; i < n; ++i) {
        int d = digits[n - 1 - i] - '0';
        sum += (i % 2 == 0) ? 3 * d : d;
    }
    return (10 - sum % 10) % 10 == digits[n] - '0';
}

bool Mod43Ok(const std::string& s) {
    static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";
    if (s.size() < 2) return false;
    int sum = 0;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        const char* p = std::strchr(kChars, s[i]);
        if (!p || !s[i]) return false;
        sum += static_cast<int>(p - kChars);
    }
    return kChars[sum % 43] == s.back();
}

// "(01)123...(10)AB" as the element string the symbol carries: the AIs and values
// back to back, a GS after each variable-length value that another element follows.
std::string ElementString(const std::string& hri) {
    static const char* const kFixed[] = {"00", "01", "02", "03", "04", "11", "12", "13", "14", "15", "16",
                                         "17", "18", "19", "20", "31", "32", "33", "34", "35", "36", "41"};
    std::string out;
    size_t i = 0;
    while (i < hri.size() && hri[i] == '(') {
        size_t close = hri.find(')', i);
        if (close == std::string::npos) return hri;
        std::string ai = hri.substr(i + 1, close - i - 1);
        size_t next = hri.find('(', close);
        std::string value = hri.substr(close + 1, (next == std::string::npos ? hri.size() : next) - close - 1);
        out += ai + value;
        bool fixed = false;
        for (const char* f : kFixed) fixed = fixed || ai.compare(0, 2, f) == 0;
        if (next != std::string::npos && !fixed) out += '\x1D';
        i = next == std::string::npos ? hri.size() : next;
    }
    return i == hri.size() ? out : hri;
}

bool LengthOk(const ConfigTree& cfg, const char* element, size_t length) {
    std::string e(element);
    if (!cfg.On((e + ".fixedLength").c_str())) return true;
    return static_cast<int>(length) == cfg.Num((e + ".length1").c_str());
}

}  // namespace

bool TryRead(const uint8_t* data, int w, int h, int stride, const ZXing::DecodeHints& hints, ZXing::Result& r) {
    auto read = [&](const ZXing::DecodeHints& h2) {
        try {
            r = ZXing::ReadBarcode(ZXing::ImageView(data, w, h, ZXing::ImageFormat::Lum, stride), h2);
        } catch (...) {
            r = ZXing::Result();
        }
        return r.isValid();
    };
    // The library's DataBar readers give a result their own line count; one such result
    // met twice in a pass trips an assertion in the line merge. With one symbol asked
    // for and one line enough, the pass ends at the first: no merge, no abort. The
    // DataBar checksums make one line safe; the other linear symbologies keep their
    // two lines.
    const ZXing::BarcodeFormats dataBar = ZXing::BarcodeFormat::DataBar | ZXing::BarcodeFormat::DataBarExpanded;
    ZXing::BarcodeFormats formats = hints.formats();
    if (!(formats & dataBar).empty()) {
        ZXing::BarcodeFormats others;
        for (ZXing::BarcodeFormat f : formats)
            if (!dataBar.testFlag(f)) others |= f;
        ZXing::DecodeHints h2 = hints;
        if (!others.empty() && read(h2.setFormats(others))) return true;
        h2 = hints;
        return read(h2.setFormats(formats & dataBar).setMinLineCount(1).setMaxNumberOfSymbols(1));
    }
    return read(hints);
}

bool IsLinearRegion(const Region& region) { return region.coherence >= kLinearCoherence; }

BarcodeFormats EnabledFormats(const ConfigTree& cfg) {
    BarcodeFormats f;
    if (cfg.On("code39.enabled")) f |= BarcodeFormat::Code39;
    if (cfg.On("code128.enabled")) f |= BarcodeFormat::Code128;
    if (cfg.On("codabar.enabled")) f |= BarcodeFormat::Codabar;
    if (cfg.On("code93.enabled")) f |= BarcodeFormat::Code93;
    if (cfg.On("i2of5.enabled")) f |= BarcodeFormat::ITF;
    if (cfg.On("upc.enabled")) {
        f |= BarcodeFormat::UPCA;
        f |= BarcodeFormat::UPCE;
        if (cfg.On("upc.modeEAN")) {
            f |= BarcodeFormat::EAN13;
            f |= BarcodeFormat::EAN8;
        }
    }
    if (cfg.On("pdf417.enabled")) f |= BarcodeFormat::PDF417;
    if (cfg.On("databar14.enabled")) f |= BarcodeFormat::DataBar;
    if (cfg.On("databarExpanded.enabled")) f |= BarcodeFormat::DataBarExpanded;
    if (cfg.On("datamatrix.enabled")) f |= BarcodeFormat::DataMatrix;
    if (cfg.On("qr2005.model2")) f |= BarcodeFormat::QRCode;
    if (cfg.On("qr2005.micro")) f |= BarcodeFormat::MicroQRCode;
    if (cfg.On("aztec.enabled")) f |= BarcodeFormat::Aztec;
    return f;
}

ZXing::DecodeHints HintsFor(const ConfigTree& cfg, BarcodeFormats formats) {
    ZXing::DecodeHints h;
    h.setFormats(formats);
    h.setTryHarder(true);
    h.setTryRotate(true);
    h.setTryDownscale(false);
    h.setReturnCodabarStartEnd(true);
    h.setTryCode39ExtendedMode(cfg.On("code39.fullAscii"));
    h.setMaxNumberOfSymbols(1);
    switch (cfg.Num("upc.supplementalMode")) {
    case 0: h.setEanAddOnSymbol(ZXing::EanAddOnSymbol::Ignore); break;
    case 2: h.setEanAddOnSymbol(ZXing::EanAddOnSymbol::Require); break;
    default: h.setEanAddOnSymbol(ZXing::EanAddOnSymbol::Read); break;
    }
    return h;
}

uint8_t SymbologyNumber(BarcodeFormat f) {
    switch (f) {
    case BarcodeFormat::ITF: return 1;
    case BarcodeFormat::Code39: return 2;
    case BarcodeFormat::Code128: return 3;
    case BarcodeFormat::Codabar: return 4;
    case BarcodeFormat::EAN8:
    case BarcodeFormat::EAN13:
    case BarcodeFormat::UPCA:
    case BarcodeFormat::UPCE: return 5;
    case BarcodeFormat::PDF417: return 6;
    case BarcodeFormat::Code93: return 8;
    case BarcodeFormat::DataBar:
    case BarcodeFormat::DataBarExpanded: return 10;
    case BarcodeFormat::DataMatrix: return 14;
    case BarcodeFormat::QRCode: return 15;
    case BarcodeFormat::MicroQRCode: return 16;
    case BarcodeFormat::Aztec: return 17;
    default: return 0;
    }
}

const char* FamilyName(BarcodeFormat f) {
    switch (SymbologyNumber(f)) {
    case 1: return "I2of5";
    case 2: return "Code39";
    case 3: return "Code128";
    case 4: return "Codabar";
    case 5: return "UPC";
    case 6: return "PDF417";
    case 8: return "Code93";
    case 10: return "Databar";
    case 14: return "Datamatrix";
    case 15:
    case 16: return "QR";
    case 17: return "Aztec";
    default: return "";
    }
}

bool IsMatrix(BarcodeFormat f) {
    return f == BarcodeFormat::DataMatrix || f == BarcodeFormat::QRCode || f == BarcodeFormat::MicroQRCode ||
           f == BarcodeFormat::Aztec || f == BarcodeFormat::PDF417;
}

bool ApplyRules(const ConfigTree& cfg, const ZXing::Result& r, std::string& data) {
    const auto& bytes = r.bytes();
    data.assign(bytes.begin(), bytes.end());
    switch (r.format()) {
    case BarcodeFormat::ITF: {
        int l1 = cfg.Num("i2of5.length1"), l2 = cfg.Num("i2of5.length2");
        int n = static_cast<int>(data.size());
        bool ok = cfg.On("i2of5.rangeMode") ? (n >= std::min(l1, l2) && n <= std::max(l1, l2)) : (n == l1 || n == l2);
        if (!ok) return false;
        if (cfg.On("i2of5.checkDigit")) {
            if (!Mod10Ok(data)) return false;
            if (!cfg.On("i2of5.checkDigitOut")) data.pop_back();
        }
        return true;
    }
    case BarcodeFormat::Code39:
        if (!LengthOk(cfg, "code39", data.size())) return false;
        if (cfg.On("code39.checkDigit") && !cfg.On("code39.fullAscii")) {
            if (!Mod43Ok(data)) return false;
            if (!cfg.On("code39.checkDigitOut")) data.pop_back();
        }
        return true;
    case BarcodeFormat::Codabar: {
        if (data.size() < 2) return false;
        char start = static_cast<char>(std::toupper(static_cast<unsigned char>(data.front())));
        char stop = static_cast<char>(std::toupper(static_cast<unsigned char>(data.back())));
        if (cfg.On("codabar.startStopMatch") && start != stop) return false;
        std::string inner = data.substr(1, data.size() - 2);
        if (!LengthOk(cfg, "codabar", inner.size())) return false;
        if (cfg.On("codabar.checkDigit")) {
            int sum = 0;
            for (char c : data) {
                int v = CodabarValue(c);
                if (v < 0) return false;
                sum += v;
            }
            if (sum % 16 != 0 || inner.empty()) return false;
            if (!cfg.On("codabar.checkDigitOut")) inner.pop_back();
        }
        data = cfg.On("codabar.startStopOut") ? std::string(1, data.front()) + inner + data.back() : inner;
        return true;
    }
    case BarcodeFormat::Code128:
        // modeEAN 2: only GS1-128 (an FNC1 first) is accepted.
        if (cfg.Num("code128.modeEAN") == 2 && r.contentType() != ZXing::ContentType::GS1) return false;
        return LengthOk(cfg, "code128", data.size());
    case BarcodeFormat::Code93: return LengthOk(cfg, "code93", data.size());
    case BarcodeFormat::PDF417: return LengthOk(cfg, "pdf417", data.size());
    case BarcodeFormat::DataBar:
        if (!data.empty() && data[0] == '(') data = ElementString(data);
        return true;
    case BarcodeFormat::DataBarExpanded:
        if (!data.empty() && data[0] == '(') data = ElementString(data);
        return LengthOk(cfg, "databarExpanded", data.size());
    case BarcodeFormat::EAN8:
    case BarcodeFormat::EAN13:
    case BarcodeFormat::UPCA:
    case BarcodeFormat::UPCE: {
        bool ean = r.format() == BarcodeFormat::EAN8 || r.format() == BarcodeFormat::EAN13;
        if (ean && !cfg.On("upc.modeEAN")) return false;
        // The add-on follows the main symbol after a space; it is joined as configured.
        size_t space = data.find(' ');
        if (space != std::string::npos) {
            std::string main = data.substr(0, space), addOn = data.substr(space + 1);
            // supplementalType 1: two-digit add-ons only, 2: five-digit only.
            int type = cfg.Num("upc.supplementalType");
            if ((type == 1 && addOn.size() != 2) || (type == 2 && addOn.size() != 5)) {
                if (cfg.Num("upc.supplementalMode") == 2) return false;
                data = main;
                return true;
            }
            std::string sep = cfg.On("upc.separatorStatus") ? cfg.At(ConfigTree::Find("upc.separator")) : "";
            data = main + sep + addOn;
        }
        return true;
    }
    default: return true;
    }
}

void ThickenLinear(const uint8_t* w, int stride, int width, int height, double* c) {
    double ax = (c[0] + c[6]) / 2, ay = (c[1] + c[7]) / 2, bx = (c[2] + c[4]) / 2, by = (c[3] + c[5]) / 2;
    double len = std::hypot(bx - ax, by - ay);
    double thick = std::hypot(c[6] - c[0], c[7] - c[1]);
    if (len < 8 || thick > 0.3 * len) return;
    constexpr int kSamples = 96;
    double nx = -(by - ay) / len, ny = (bx - ax) / len;   // across the bars
    auto pattern = [&](double off, std::vector<uint8_t>& bits) {
        bits.resize(kSamples);
        int vals[kSamples];
        int lo = 255, hi = 0;
        for (int i = 0; i < kSamples; ++i) {
            double t = (i + 0.5) / kSamples;
            int x = static_cast<int>(std::lround(ax + (bx - ax) * t + nx * off));
            int y = static_cast<int>(std::lround(ay + (by - ay) * t + ny * off));
            if (x < 0 || y < 0 || x >= width || y >= height) return false;
            vals[i] = w[static_cast<ptrdiff_t>(y) * stride + x];
            lo = std::min(lo, vals[i]);
            hi = std::max(hi, vals[i]);
        }
        if (hi - lo < 30) return false;
        for (int i = 0; i < kSamples; ++i) bits[i] = vals[i] < (lo + hi) / 2;
        return true;
    };
    std::vector<uint8_t> ref, cur;
    if (!pattern(0, ref)) return;
    double reach[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        double dir = side ? 1 : -1;
        for (double off = 2; off < len; off += 2) {
            if (!pattern(dir * off, cur)) break;
            int same = 0;
            for (int i = 0; i < kSamples; ++i) same += cur[i] == ref[i];
            if (same < kSamples * 85 / 100) break;
            reach[side] = off;
        }
    }
    c[0] = ax - nx * reach[0]; c[1] = ay - ny * reach[0];
    c[2] = bx - nx * reach[0]; c[3] = by - ny * reach[0];
    c[4] = bx + nx * reach[1]; c[5] = by + ny * reach[1];
    c[6] = ax + nx * reach[1]; c[7] = ay + ny * reach[1];
}

bool ReadWindow(const uint8_t* window, int stride, int width, int height, const ZXing::DecodeHints& hints,
                ReadResult& out) {
    if (!TryRead(window, width, height, stride, hints, out.result)) return false;
    CornersOf(out.result, out.corners);
    out.reverse = false;
    return true;
}

bool ReadRegion(const uint8_t* window, int stride, int width, int height, const Region& region,
                const std::vector<std::vector<double>>& erase, const ZXing::DecodeHints& allHints, Polarity polarity,
                bool further, long& budget, ReadResult& out) {
    int x0 = std::max(0, region.x0), y0 = std::max(0, region.y0);
    int w = std::min(width, region.x1) - x0, h = std::min(height, region.y1) - y0;
    if (w < 8 || h < 8) return false;
    const uint8_t* origin = window + static_cast<ptrdiff_t>(y0) * stride + x0;

    // The region as its own image: symbols already read erased to the ground's level
    // (read at the region's corners), then stretched to the full grey range.
    Gray img;
    img.width = w;
    img.height = h;
    img.pixels.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) std::memcpy(&img.pixels[static_cast<size_t>(y) * w], origin + static_cast<ptrdiff_t>(y) * stride, w);
    if (!erase.empty()) {
        int ground = (origin[0] + origin[w - 1] + origin[static_cast<ptrdiff_t>(h - 1) * stride] +
                      origin[static_cast<ptrdiff_t>(h - 1) * stride + w - 1]) / 4;
        for (const auto& q : erase) {
            double local[8];
            for (int k = 0; k < 4; ++k) {
                local[2 * k] = q[2 * k] - x0;
                local[2 * k + 1] = q[2 * k + 1] - y0;
            }
            Erase(img.pixels, w, h, local, ground);
        }
    }
    Stretch(img);

    // DataBar costs the library a pass of its own (see TryRead): it is looked for
    // among the further tries, where there are bars, and in the bars' scan lines.
    const ZXing::BarcodeFormats dataBar = BarcodeFormat::DataBar | BarcodeFormat::DataBarExpanded;
    ZXing::BarcodeFormats others;
    for (ZXing::BarcodeFormat f : allHints.formats())
        if (!dataBar.testFlag(f)) others |= f;
    ZXing::DecodeHints hints = allHints;
    hints.setFormats(others);
    ZXing::DecodeHints dataBarHints = allHints;
    dataBarHints.setFormats(allHints.formats() & dataBar);

    // The image src (scale times the region's size) turned by angle degrees and
    // scaled by factor, read, and the corners taken back.
    auto turnedRead = [&](const Gray& src, double scale, double angle, double factor = 1.0) {
        Warp warp = Warped(src, angle, factor);
        if (!TryRead(warp.image.pixels.data(), warp.image.width, warp.image.height, warp.image.width, hints,
                     out.result))
            return false;
        double c[8];
        CornersOf(out.result, c);
        for (int k = 0; k < 4; ++k) {
            double x, y;
            warp.Map(c[2 * k], c[2 * k + 1], x, y);
            out.corners[2 * k] = x0 + x / scale;
            out.corners[2 * k + 1] = y0 + y / scale;
        }
        return true;
    };
    auto leanOf = [](double angle) {
        double l = std::fmod(angle, 90.0);
        return std::min(l, 90.0 - l);
    };
    bool linear = IsLinearRegion(region);
    // The extra tries (squared up, the other polarity) are for regions of a symbol's
    // size; a region of a large part of the window is texture or several symbols.
    bool symbolSized = 4.0 * w * h <= static_cast<double>(width) * height;
    auto attempt = [&](const Gray& src, double scale) {
        // A linear symbol at a slant is turned so that its bars stand upright.
        if (linear && leanOf(region.angle) > kUprightTolerance && turnedRead(src, scale, region.angle)) return true;
        if (TryRead(src.pixels.data(), src.width, src.height, src.width, hints, out.result)) {
            CornersOf(out.result, out.corners);
            for (int k = 0; k < 4; ++k) {
                out.corners[2 * k] = x0 + out.corners[2 * k] / scale;
                out.corners[2 * k + 1] = y0 + out.corners[2 * k + 1] / scale;
            }
            return true;
        }
        // A matrix symbol near 45 degrees defeats some of the detectors: square it up.
        return symbolSized && !linear && leanOf(region.gridAngle) > 2 * kUprightTolerance &&
               turnedRead(src, scale, region.gridAngle);
    };
    // Light symbols on a dark ground (marked parts, inverted labels) are read turned
    // to dark on light; the ground the locator saw around the region says which
    // polarity comes first. The second is tried on regions of a symbol's size, and
    // always after a dark ground (a label cut close on a dark part is dark on light).
    bool lightFirst = polarity == Polarity::Light || (polarity == Polarity::Either && region.darkGround);
    int tries = polarity == Polarity::Either && (symbolSized || lightFirst) ? 2 : 1;
    auto inPolarity = [&](bool light, const Gray& src, auto read) {
        if (!read(light ? Inverted(src) : src)) return false;
        out.reverse = light;
        return true;
    };
    // read(image) in each polarity to be tried, the preferred first.
    auto polarities = [&](const Gray& src, auto read) {
        return inPolarity(lightFirst, src, read) ||
               (tries == 2 && inPolarity(!lightFirst, src, read));
    };
    auto plain = [&](const Gray& g) { return attempt(g, 1.0); };
    // Bars read from their scan lines: what the library's own thresholds lose to blur,
    // noise, uneven light or faint print.
    auto bars = [&](const Gray& g) {
        if (!ReadBars(g.pixels.data(), w, h, w, region.angle, allHints, out.result, out.corners)) return false;
        for (int k = 0; k < 4; ++k) {
            out.corners[2 * k] += x0;
            out.corners[2 * k + 1] += y0;
        }
        return true;
    };

    if (!further) return !others.empty() && inPolarity(lightFirst, img, plain);

    // The further tries, each while the pass's budget lasts and charged with about
    // the pixels it hands on.
    auto afford = [&](double pixels) {
        if (pixels > budget) return false;
        budget -= static_cast<long>(pixels);
        return true;
    };
    double area = static_cast<double>(w) * h;
    auto plainDataBar = [&](const Gray& g) {
        if (!TryRead(g.pixels.data(), g.width, g.height, g.width, dataBarHints, out.result)) return false;
        CornersOf(out.result, out.corners);
        for (int k = 0; k < 4; ++k) {
            out.corners[2 * k] += x0;
            out.corners[2 * k + 1] += y0;
        }
        return true;
    };
    if (region.coherence >= kBarCoherence) {
        if (!dataBarHints.formats().empty() && afford(area) && polarities(img, plainDataBar)) return true;
        if (afford(area / 2) && inPolarity(lightFirst, img, bars)) return true;
        // Scan lines are cheap: both polarities on a region of any size.
        if (polarity == Polarity::Either && afford(area / 2) && inPolarity(!lightFirst, img, bars)) return true;
    }
    if (others.empty()) return false;
    if (tries == 2 && afford(area) && inPolarity(!lightFirst, img, plain)) return true;

    // Once more: at half scale when the elements are large; else lightly smoothed
    // (noise, print grain) when they are large enough to keep their edges, enlarged,
    // and a matrix grid squared up (the library's detectors need both at these sizes).
    double element = ElementSize(img);
    if (element >= kLargeElement)
        return afford(area / 4 * tries) && polarities(HalfScale(img), [&](const Gray& g) { return attempt(g, 0.5); });
    double factor = element > 0 && element < kTinyElement ? 3 : 2;
    double turn = !linear && leanOf(region.gridAngle) > kSquareTolerance ? region.gridAngle : 0;
    return afford(factor * factor * area * tries) &&
           polarities(element >= kTinyElement ? Smoothed(img) : img,
                      [&](const Gray& g) { return turnedRead(g, 1.0, turn, factor); });
}

}  // namespace vgrid
