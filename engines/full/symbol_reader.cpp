#include "symbol_reader.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>

#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

namespace vgrid {

using ZXing::BarcodeFormat;
using ZXing::BarcodeFormats;

namespace {

// A linear region is turned upright when its edges lean further than this.
constexpr double kUprightTolerance = 8.0;
constexpr double kLinearCoherence = 0.55;
// Below this many grey levels the local-average binarizer loses a symbol that a
// threshold over the region alone still separates.
constexpr int kLowContrast = 100;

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
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (thin || InsideQuad(q, x, y, grow)) img[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(level);
}

// Nothing the library throws may leave the engine: a throw is a symbol not read.
bool TryRead(const uint8_t* data, int w, int h, int stride, const ZXing::DecodeHints& hints, ZXing::Result& r) {
    try {
        r = ZXing::ReadBarcode(ZXing::ImageView(data, w, h, ZXing::ImageFormat::Lum, stride), hints);
    } catch (...) {
        r = ZXing::Result();
    }
    return r.isValid();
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
                const std::vector<std::vector<double>>& erase, const ZXing::DecodeHints& hints, bool tryReverse,
                ReadResult& out) {
    int x0 = std::max(0, region.x0), y0 = std::max(0, region.y0);
    int w = std::min(width, region.x1) - x0, h = std::min(height, region.y1) - y0;
    if (w < 8 || h < 8) return false;
    const uint8_t* origin = window + static_cast<ptrdiff_t>(y0) * stride + x0;

    // The region as its own image when something must change in it.
    std::vector<uint8_t> copy;
    const uint8_t* img = origin;
    int imgStride = stride;
    if (!erase.empty()) {
        // Erased symbols take the ground's level, read at the region's corners.
        int ground = (origin[0] + origin[w - 1] + origin[static_cast<ptrdiff_t>(h - 1) * stride] +
                      origin[static_cast<ptrdiff_t>(h - 1) * stride + w - 1]) / 4;
        copy.resize(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y) std::memcpy(&copy[static_cast<size_t>(y) * w], origin + static_cast<ptrdiff_t>(y) * stride, w);
        for (const auto& q : erase) {
            double local[8];
            for (int k = 0; k < 4; ++k) {
                local[2 * k] = q[2 * k] - x0;
                local[2 * k + 1] = q[2 * k + 1] - y0;
            }
            Erase(copy, w, h, local, ground);
        }
        img = copy.data();
        imgStride = w;
    }

    // The region turned by angle degrees (its edges in that direction brought upright),
    // read, and the corners taken back.
    auto turnedRead = [&](const uint8_t* src, int srcStride, double angle) {
        double a = angle * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
        int rw = static_cast<int>(std::ceil(std::fabs(w * ca) + std::fabs(h * sa)));
        int rh = static_cast<int>(std::ceil(std::fabs(w * sa) + std::fabs(h * ca)));
        std::vector<uint8_t> rot(static_cast<size_t>(rw) * rh, src[0]);
        double cx = w / 2.0, cy = h / 2.0, uc = rw / 2.0, vc = rh / 2.0;
        for (int v = 0; v < rh; ++v)
            for (int u = 0; u < rw; ++u) {
                double du = u + 0.5 - uc, dv = v + 0.5 - vc;
                double sx = cx + ca * du - sa * dv - 0.5, sy = cy + sa * du + ca * dv - 0.5;
                int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
                if (ix < 0 || iy < 0 || ix + 1 >= w || iy + 1 >= h) continue;
                double fx = sx - ix, fy = sy - iy;
                const uint8_t* p = src + static_cast<ptrdiff_t>(iy) * srcStride + ix;
                double val = (p[0] * (1 - fx) + p[1] * fx) * (1 - fy) + (p[srcStride] * (1 - fx) + p[srcStride + 1] * fx) * fy;
                rot[static_cast<size_t>(v) * rw + u] = static_cast<uint8_t>(val + 0.5);
            }
        if (!TryRead(rot.data(), rw, rh, rw, hints, out.result)) return false;
        double c[8];
        CornersOf(out.result, c);
        for (int k = 0; k < 4; ++k) {
            double du = c[2 * k] + 0.5 - uc, dv = c[2 * k + 1] + 0.5 - vc;
            out.corners[2 * k] = x0 + cx + ca * du - sa * dv - 0.5;
            out.corners[2 * k + 1] = y0 + cy + sa * du + ca * dv - 0.5;
        }
        return true;
    };
    auto leanOf = [](double angle) {
        double l = std::fmod(angle, 90.0);
        return std::min(l, 90.0 - l);
    };
    bool linear = IsLinearRegion(region);
    // The extra tries (squared up, reversed) are for regions of a symbol's size; a region
    // of a large part of the window is texture or several symbols.
    bool symbolSized = 4.0 * w * h <= static_cast<double>(width) * height;
    auto attempt = [&](const uint8_t* src, int srcStride) {
        // A linear symbol at a slant is turned so that its bars stand upright.
        if (linear && leanOf(region.angle) > kUprightTolerance && turnedRead(src, srcStride, region.angle)) return true;
        if (TryRead(src, w, h, srcStride, hints, out.result)) {
            CornersOf(out.result, out.corners);
            for (int k = 0; k < 4; ++k) {
                out.corners[2 * k] += x0;
                out.corners[2 * k + 1] += y0;
            }
            return true;
        }
        // A matrix symbol near 45 degrees defeats some of the detectors: square it up.
        return symbolSized && !linear && leanOf(region.gridAngle) > 2 * kUprightTolerance &&
               turnedRead(src, srcStride, region.gridAngle);
    };

    out.reverse = false;
    if (attempt(img, imgStride)) return true;
    if (region.contrast < kLowContrast) {
        ZXing::DecodeHints global = hints;
        global.setBinarizer(ZXing::Binarizer::GlobalHistogram);
        if (TryRead(img, w, h, imgStride, global, out.result)) {
            CornersOf(out.result, out.corners);
            for (int k = 0; k < 4; ++k) {
                out.corners[2 * k] += x0;
                out.corners[2 * k + 1] += y0;
            }
            return true;
        }
    }
    if (!tryReverse || !symbolSized) return false;
    // Light symbols on a dark ground (marked parts, inverted labels).
    std::vector<uint8_t> inv(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) inv[static_cast<size_t>(y) * w + x] = 255 - img[static_cast<ptrdiff_t>(y) * imgStride + x];
    out.reverse = true;
    return attempt(inv.data(), w);
}

}  // namespace vgrid
