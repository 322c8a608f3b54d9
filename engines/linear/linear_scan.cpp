#include "linear_scan.h"

#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

using ZXing::BarcodeFormat;

// One line's read, in the line's own coordinate t (samples from the line's origin).
struct Hit {
    int line;
    double tStart, tEnd;         // where the read began and ended (reverse reads: tStart > tEnd)
    LinearKind kind;
    std::string raw;             // the library's bytes
    char aimLetter, aimModifier;
    int dark, light, ppeTenths;
    uint32_t us;
    bool reverse;                // read from the line with its grey levels turned
};

struct Group {
    Hit first;
    Hit last;
    int lines;
    uint32_t us;
    std::vector<LinearPoint> starts, ends;   // where each line's read began and ended
};

// A line of the current direction: origin and step per sample, in window pixels.
struct LineGeom {
    double ox, oy, dx, dy;
};

constexpr const char kCode39Chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";

bool code39CheckOk(const std::string& data) {
    if (data.size() < 2) return false;
    int sum = 0;
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        const char* p = std::strchr(kCode39Chars, data[i]);
        if (!p || !*p) return false;
        sum += static_cast<int>(p - kCode39Chars);
    }
    return kCode39Chars[sum % 43] == data.back();
}

LinearKind kindOf(BarcodeFormat f) {
    switch (f) {
    case BarcodeFormat::Code39: return LinearKind::Code39;
    case BarcodeFormat::Code128: return LinearKind::Code128;
    case BarcodeFormat::ITF: return LinearKind::I2of5;
    case BarcodeFormat::UPCA: return LinearKind::UpcA;
    case BarcodeFormat::UPCE: return LinearKind::UpcE;
    case BarcodeFormat::EAN13: return LinearKind::Ean13;
    default: return LinearKind::Ean8;
    }
}

ZXing::DecodeHints hintsFor(const LinearSetup& s) {
    ZXing::BarcodeFormats formats;
    if (s.code39) formats |= BarcodeFormat::Code39;
    if (s.code128) formats |= BarcodeFormat::Code128;
    if (s.i2of5) formats |= BarcodeFormat::ITF;
    if (s.upc) {
        formats |= BarcodeFormat::UPCA;
        formats |= BarcodeFormat::UPCE;
        if (s.upcEan) {
            formats |= BarcodeFormat::EAN13;
            formats |= BarcodeFormat::EAN8;
        }
    }
    ZXing::DecodeHints h;
    h.setFormats(formats)
        .setTryHarder(false)
        .setTryRotate(false)
        .setTryDownscale(false)
        .setMinLineCount(1)
        .setMaxNumberOfSymbols(1)
        .setBinarizer(s.fixedThreshold ? ZXing::Binarizer::FixedThreshold : ZXing::Binarizer::LocalAverage)
        .setTryCode39ExtendedMode(s.c39FullAscii)
        // A transmitted Code 39 check character is checked here, so the library keeps it.
        .setValidateCode39CheckSum(s.c39Check && !(s.c39CheckOut && !s.c39FullAscii))
        .setValidateITFCheckSum(s.i25Check)
        .setEanAddOnSymbol(s.upcSupplemental == 2   ? ZXing::EanAddOnSymbol::Require
                           : s.upcSupplemental == 1 ? ZXing::EanAddOnSymbol::Read
                                                    : ZXing::EanAddOnSymbol::Ignore);
    return h;
}

// Grey range and narrow element width (in samples) of the read part of a line.
void measure(const uint8_t* line, int n, int from, int to, Hit& h) {
    if (to < from) std::swap(from, to);
    from = std::clamp(from, 0, n - 1);
    to = std::clamp(to, 0, n - 1);
    int lo = 255, hi = 0;
    for (int i = from; i <= to; ++i) {
        lo = std::min<int>(lo, line[i]);
        hi = std::max<int>(hi, line[i]);
    }
    h.dark = lo;
    h.light = hi;
    int mid = (lo + hi) / 2;
    std::vector<int> runs;
    int run = 1;
    for (int i = from + 1; i <= to; ++i) {
        if ((line[i] <= mid) == (line[i - 1] <= mid)) {
            ++run;
        } else {
            runs.push_back(run);
            run = 1;
        }
    }
    runs.push_back(run);
    std::sort(runs.begin(), runs.end());
    h.ppeTenths = runs[runs.size() / 4] * 10;
}

LinearPoint centre(const LinearSymbol& s) {
    LinearPoint c{0, 0};
    for (const LinearPoint& p : s.corner) {
        c.x += p.x / 4;
        c.y += p.y / 4;
    }
    return c;
}

bool inside(const LinearPoint& p, const LinearPoint (&q)[4]) {
    int sign = 0;
    for (int i = 0; i < 4; ++i) {
        const LinearPoint& a = q[i];
        const LinearPoint& b = q[(i + 1) % 4];
        double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        int s = cross > 0 ? 1 : cross < 0 ? -1 : 0;
        if (s == 0) continue;
        if (sign == 0) sign = s;
        else if (s != sign) return false;
    }
    return true;
}

// The same symbol seen again (another direction, or a group split by damage): equal
// data and one lying on the other. Equal symbols side by side or stacked stay apart.
bool sameSymbol(const LinearSymbol& a, const LinearSymbol& b) {
    if (a.kind != b.kind || a.data != b.data) return false;
    return inside(centre(a), b.corner) || inside(centre(b), a.corner);
}

// Direction of a point cloud's longest spread (unit vector), false when it has none.
bool principalAxis(const std::vector<LinearPoint>& pts, LinearPoint& dir) {
    if (pts.size() < 3) return false;
    double mx = 0, my = 0;
    for (const LinearPoint& p : pts) mx += p.x, my += p.y;
    mx /= pts.size(), my /= pts.size();
    double sxx = 0, syy = 0, sxy = 0;
    for (const LinearPoint& p : pts) {
        sxx += (p.x - mx) * (p.x - mx);
        syy += (p.y - my) * (p.y - my);
        sxy += (p.x - mx) * (p.y - my);
    }
    sxx /= pts.size(), syy /= pts.size(), sxy /= pts.size();
    if (sxx + syy < 16) return false;   // the lines lie within 4 pixels: no edge to measure
    double angle = 0.5 * std::atan2(2 * sxy, sxx - syy);
    dir = LinearPoint{std::cos(angle), std::sin(angle)};
    return true;
}

// The symbol's rectangle from where its lines began and ended. The starts lie on its
// start edge and the ends on its stop edge, whatever the direction of the lines, so
// the edges give the symbol's axis; lines nearly along one another give only the
// reading direction. Corners: start and end of the upper edge, end and start of the
// lower edge (upper is on the left of the reading direction, image y pointing down).
void placeSymbol(const std::vector<LinearPoint>& starts, const std::vector<LinearPoint>& ends, LinearPoint (&c)[4]) {
    LinearPoint s{0, 0}, e{0, 0};
    for (const LinearPoint& p : starts) s.x += p.x / starts.size(), s.y += p.y / starts.size();
    for (const LinearPoint& p : ends) e.x += p.x / ends.size(), e.y += p.y / ends.size();
    double rx = e.x - s.x, ry = e.y - s.y;
    double rl = std::hypot(rx, ry);
    LinearPoint axis = rl > 0 ? LinearPoint{rx / rl, ry / rl} : LinearPoint{1, 0};
    LinearPoint edge, edge2;
    bool haveStart = principalAxis(starts, edge), haveEnd = principalAxis(ends, edge2);
    if (haveStart || haveEnd) {
        if (!haveStart) edge = edge2;
        if (haveStart && haveEnd && edge.x * edge2.x + edge.y * edge2.y < 0) edge2 = LinearPoint{-edge2.x, -edge2.y};
        if (haveStart && haveEnd) edge = LinearPoint{edge.x + edge2.x, edge.y + edge2.y};
        LinearPoint a{-edge.y, edge.x};
        double al = std::hypot(a.x, a.y);
        if (al > 0) {
            a = LinearPoint{a.x / al, a.y / al};
            if (a.x * axis.x + a.y * axis.y < 0) a = LinearPoint{-a.x, -a.y};
            axis = a;
        }
    }
    LinearPoint down{-axis.y, axis.x};
    auto along = [&](const LinearPoint& p) { return p.x * axis.x + p.y * axis.y; };
    auto across = [&](const LinearPoint& p) { return p.x * down.x + p.y * down.y; };
    double a0 = 0, a1 = 0, d0 = 1e18, d1 = -1e18;
    for (const LinearPoint& p : starts) a0 += along(p) / starts.size();
    for (const LinearPoint& p : ends) a1 += along(p) / ends.size();
    for (const auto* set : {&starts, &ends})
        for (const LinearPoint& p : *set) {
            d0 = std::min(d0, across(p));
            d1 = std::max(d1, across(p));
        }
    auto point = [&](double u, double v) { return LinearPoint{u * axis.x + v * down.x, u * axis.y + v * down.y}; };
    c[0] = point(a0, d0);
    c[1] = point(a1, d0);
    c[2] = point(a1, d1);
    c[3] = point(a0, d1);
}

}  // namespace

bool LinearApplyRules(const LinearSetup& s, LinearSymbol& sym, const std::string& raw) {
    sym.data = raw;
    switch (sym.kind) {
    case LinearKind::Code39:
        if (s.c39Check && s.c39CheckOut && !s.c39FullAscii) {
            if (!code39CheckOk(raw)) return false;
            sym.aimModifier = '1';
        }
        if (s.c39Fixed && static_cast<int>(sym.data.size()) != s.c39Length) return false;
        return true;
    case LinearKind::Code128:
        return !(s.c128Fixed && static_cast<int>(sym.data.size()) != s.c128Length);
    case LinearKind::I2of5: {
        int n = static_cast<int>(raw.size());
        int lo = std::min(s.i25Length1, s.i25Length2), hi = std::max(s.i25Length1, s.i25Length2);
        bool fits = s.i25Range ? (n >= lo && n <= hi) : (n == s.i25Length1 || n == s.i25Length2);
        if (!fits) return false;
        if (s.i25Check && !s.i25CheckOut && !sym.data.empty()) {
            sym.data.pop_back();
            sym.aimModifier = '3';
        }
        return true;
    }
    default: {
        if (!s.upcEan && (sym.kind == LinearKind::Ean13 || sym.kind == LinearKind::Ean8)) return false;
        // The library separates an add-on from the main symbol by one blank.
        size_t blank = raw.find(' ');
        if (blank != std::string::npos) {
            sym.data = raw.substr(0, blank);
            if (s.upcSeparator) sym.data += s.upcSeparatorText;
            sym.data += raw.substr(blank + 1);
        }
        return true;
    }
    }
}

LinearScanner::LinearScanner(const uint8_t* window, int stride, int width, int height, const LinearSetup& setup)
    : window_(window), stride_(stride), width_(width), height_(height), setup_(setup),
      directions_(setup.directions < 1 ? 1 : setup.directions) {}

int LinearScanner::scanDirection(int k, std::vector<LinearSymbol>& found) {
    if (!window_ || width_ <= 0 || height_ <= 0) return 0;
    if (!(setup_.code39 || setup_.code128 || setup_.i2of5 || setup_.upc)) return 0;
    const ZXing::DecodeHints hints = hintsFor(setup_);
    const int step = setup_.lineStep;
    const int W = width_, H = height_;

    // The lines of this direction, in order across the window.
    std::vector<LineGeom> lines;
    std::vector<int> lengths;
    const int degrees2 = 360 * k / directions_;   // twice the angle, to keep 90 exact
    if (degrees2 == 0) {
        for (int y = 0; y < H; y += step) {
            lines.push_back({0, double(y), 1, 0});
            lengths.push_back(W);
        }
    } else if (degrees2 == 180) {
        for (int x = W - 1; x >= 0; x -= step) {
            lines.push_back({double(x), 0, 0, 1});
            lengths.push_back(H);
        }
    } else {
        double a = degrees2 * M_PI / 360.0;
        double dx = std::cos(a), dy = std::sin(a);
        double nx = -dy, ny = dx;
        double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
        double r = std::hypot(W, H) / 2;
        for (double s = -r; s <= r; s += step) {
            double bx = cx + s * nx, by = cy + s * ny;
            double t0 = -1e9, t1 = 1e9;
            auto clip = [&](double b, double d, double hiEdge) {
                if (std::fabs(d) < 1e-9) {
                    if (b < 0 || b > hiEdge) t0 = 1, t1 = 0;
                    return;
                }
                double u = (0 - b) / d, v = (hiEdge - b) / d;
                if (u > v) std::swap(u, v);
                t0 = std::max(t0, u);
                t1 = std::min(t1, v);
            };
            clip(bx, dx, W - 1);
            clip(by, dy, H - 1);
            if (t1 - t0 < 16) continue;
            // Oblique lines are sampled finer than the pixel grid: at one sample per
            // pixel of length, narrow elements come out one or three samples wide
            // depending on where the line falls between pixel centres.
            double st = 1.0 / (std::fabs(dx) + std::fabs(dy));
            lines.push_back({bx + t0 * dx, by + t0 * dy, dx * st, dy * st});
            lengths.push_back(static_cast<int>(std::floor((t1 - t0) / st)) + 1);
        }
    }

    std::vector<uint8_t> buf;
    std::vector<Hit> hits;
    for (size_t li = 0; li < lines.size(); ++li) {
        const LineGeom& g = lines[li];
        int n = lengths[li];
        buf.resize(n);
        if (g.dy == 0 && g.dx == 1) {
            std::memcpy(buf.data(), window_ + static_cast<ptrdiff_t>(g.oy) * stride_, n);
        } else if (g.dx == 0 && g.dy == 1) {
            const uint8_t* p = window_ + static_cast<ptrdiff_t>(g.ox);
            for (int i = 0; i < n; ++i) buf[i] = p[static_cast<ptrdiff_t>(i) * stride_];
        } else {
            for (int i = 0; i < n; ++i) {
                double x = std::clamp(g.ox + i * g.dx, 0.0, W - 1.0);
                double y = std::clamp(g.oy + i * g.dy, 0.0, H - 1.0);
                int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
                int x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
                double fx = x - x0, fy = y - y0;
                const uint8_t* r0 = window_ + static_cast<ptrdiff_t>(y0) * stride_;
                const uint8_t* r1 = window_ + static_cast<ptrdiff_t>(y1) * stride_;
                double v = (r0[x0] * (1 - fx) + r0[x1] * fx) * (1 - fy) + (r1[x0] * (1 - fx) + r1[x1] * fx) * fy;
                buf[i] = static_cast<uint8_t>(v + 0.5);
            }
        }
        auto [lo, hi] = std::minmax_element(buf.begin(), buf.end());
        if (*hi - *lo < setup_.minContrast) continue;

        // A line may cross several symbols: read again past the end of each one found.
        // A line that shows none in its own grey levels is read turned, for light bars
        // on a dark ground.
        auto readLine = [&](bool reverse) {
            int found = 0;
            int from = 0;
            while (n - from >= 16) {
                auto t0 = std::chrono::steady_clock::now();
                ZXing::Results rs;
                try {
                    rs = ZXing::ReadBarcodes(ZXing::ImageView(buf.data() + from, n - from, 1, ZXing::ImageFormat::Lum),
                                             hints);
                } catch (...) {
                    rs.clear();
                }
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
                if (rs.empty() || !rs.front().isValid()) break;
                const ZXing::Result& r = rs.front();
                Hit h;
                h.line = static_cast<int>(li);
                h.tStart = from + r.position()[0].x;
                h.tEnd = from + r.position()[1].x;
                h.kind = kindOf(r.format());
                h.raw.assign(r.bytes().begin(), r.bytes().end());
                std::string si = r.symbologyIdentifier();
                h.aimLetter = si.size() >= 2 ? si[1] : 0;
                h.aimModifier = si.size() >= 3 ? si[2] : '0';
                h.us = static_cast<uint32_t>(us);
                h.reverse = reverse;
                measure(buf.data(), n, static_cast<int>(h.tStart), static_cast<int>(h.tEnd), h);
                if (reverse) {
                    // Measured on the turned line: back to the image's grey levels.
                    int dark = 255 - h.light;
                    h.light = 255 - h.dark;
                    h.dark = dark;
                }
                h.ppeTenths = static_cast<int>(std::lround(h.ppeTenths * std::hypot(g.dx, g.dy)));
                hits.push_back(std::move(h));
                ++found;
                int next = static_cast<int>(std::max(hits.back().tStart, hits.back().tEnd)) + 1;
                if (next <= from) break;
                from = next;
            }
            return found;
        };
        if (readLine(false) == 0) {
            for (uint8_t& v : buf) v = static_cast<uint8_t>(255 - v);
            readLine(true);
        }
    }

    // Lines read the same symbol when they carry the same data, lie close together and
    // overlap along the lines.
    auto at = [&](const Hit& h, double t) {
        const LineGeom& l = lines[h.line];
        return LinearPoint{l.ox + t * l.dx, l.oy + t * l.dy};
    };
    std::vector<Group> groups;
    const int maxGap = std::max(3, 8 / step);
    for (const Hit& h : hits) {
        Group* match = nullptr;
        for (Group& g : groups) {
            if (g.last.kind != h.kind || g.last.raw != h.raw || g.last.reverse != h.reverse ||
                h.line - g.last.line > maxGap)
                continue;
            double a0 = std::min(g.last.tStart, g.last.tEnd), a1 = std::max(g.last.tStart, g.last.tEnd);
            double b0 = std::min(h.tStart, h.tEnd), b1 = std::max(h.tStart, h.tEnd);
            if (std::min(a1, b1) - std::max(a0, b0) <= 0) continue;
            match = &g;
            break;
        }
        if (!match) {
            groups.push_back(Group{h, h, 0, 0, {}, {}});
            match = &groups.back();
        }
        match->last = h;
        match->lines++;
        match->us += h.us;
        match->starts.push_back(at(h, h.tStart));
        match->ends.push_back(at(h, h.tEnd));
    }

    // Damage or sampling can split one symbol's lines into several groups: join groups
    // of the same data whose rectangles lie on one another.
    std::vector<bool> joined(groups.size(), false);
    for (size_t i = 0; i < groups.size(); ++i) {
        if (joined[i]) continue;
        for (size_t j = i + 1; j < groups.size(); ++j) {
            if (joined[j] || groups[j].first.kind != groups[i].first.kind || groups[j].first.raw != groups[i].first.raw)
                continue;
            LinearSymbol a, b;
            a.kind = b.kind = groups[i].first.kind;
            a.data = b.data = groups[i].first.raw;
            placeSymbol(groups[i].starts, groups[i].ends, a.corner);
            placeSymbol(groups[j].starts, groups[j].ends, b.corner);
            if (!sameSymbol(a, b)) continue;
            Group& g = groups[i];
            g.lines += groups[j].lines;
            g.us += groups[j].us;
            g.starts.insert(g.starts.end(), groups[j].starts.begin(), groups[j].starts.end());
            g.ends.insert(g.ends.end(), groups[j].ends.begin(), groups[j].ends.end());
            joined[j] = true;
        }
    }

    for (size_t gi = 0; gi < groups.size(); ++gi) {
        const Group& g = groups[gi];
        if (joined[gi] || g.lines < setup_.minLines) continue;
        LinearSymbol sym;
        sym.kind = g.first.kind;
        sym.aimLetter = g.first.aimLetter;
        sym.aimModifier = g.first.aimModifier;
        sym.fnc1Start = sym.kind == LinearKind::Code128 && sym.aimModifier == '1';
        sym.reverse = g.first.reverse;
        if (!LinearApplyRules(setup_, sym, g.first.raw)) continue;
        placeSymbol(g.starts, g.ends, sym.corner);
        sym.lines = g.lines;
        sym.dark = g.first.dark;
        sym.light = g.first.light;
        sym.ppeTenths = g.first.ppeTenths;
        sym.decodeUs = g.us;
        bool seen = false;
        for (const LinearSymbol& f : found)
            if (sameSymbol(f, sym)) seen = true;
        if (!seen) found.push_back(std::move(sym));
    }
    return static_cast<int>(hits.size());
}
