#include "engine_test_support.h"

#include "zint_dump.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include "reader/decode_pass.h"
#include "reader/read_cycle.h"
#include "settings/ram_para.h"

// The application globals the engine imports by name.
stSymbolRec Label;
char gbPreQualLabelBuffer[kPreQualLabelBufSize];
std::string gZQReport;
uint32_t glastDecodeTime;
stReadCycleInfo gReadCycleInfo;
stReadCycleParam gReadCycleParam;
RAM_PARA gRamPara;

namespace enginetest {

void (*gOnPostDecode)() = nullptr;

std::vector<Seen>& Captured() {
    static std::vector<Seen> seen;
    return seen;
}

void ResetApplication(uint16_t numberOfLabels) {
    Label = stSymbolRec{};
    Label.dbIndex = 10;
    std::memset(gbPreQualLabelBuffer, 0, sizeof gbPreQualLabelBuffer);
    gZQReport.clear();
    glastDecodeTime = 0;
    gReadCycleInfo = stReadCycleInfo{};
    gReadCycleParam = stReadCycleParam{};
    gRamPara.numberOfLabels = numberOfLabels;
    gRamPara.gradingNeeded = 0;
    gRamPara.optimizingState = 0;
    gRamPara.trainingState = 0;
    Captured().clear();
    gOnPostDecode = nullptr;
}

Modules ZintModules(const std::string& type, const std::string& data, const std::string& extra, int rowModules) {
    Modules m;
    m.rows = vxtest::zintDump(type, data, extra);
    m.width = m.rows.empty() ? 0 : static_cast<int>(m.rows[0].size());
    m.rowHeight.assign(m.rows.size(), m.rows.size() == 1 ? rowModules : 1);
    return m;
}

Modules WithRowHeights(Modules m, const std::vector<int>& heights) {
    for (size_t i = 0; i < m.rowHeight.size() && i < heights.size(); ++i) m.rowHeight[i] = heights[i];
    return m;
}

Modules WriterModules(const std::string& format, const std::string& data) {
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormatFromString(format));
    writer.setMargin(0);
    ZXing::BitMatrix bits = writer.encode(data, 0, 0);
    Modules m;
    m.width = bits.width();
    for (int y = 0; y < bits.height(); ++y) {
        std::vector<uint8_t> row(m.width);
        for (int x = 0; x < m.width; ++x) row[x] = bits.get(x, y) ? 1 : 0;
        m.rows.push_back(row);
    }
    m.rowHeight.assign(m.rows.size(), m.rows.size() == 1 ? 40 : 1);
    return m;
}

void Draw(Image& img, const Modules& m, double scale, double cx, double cy, double angle, int quiet, uint8_t dark,
          uint8_t light) {
    std::vector<int> rowOf;
    for (size_t r = 0; r < m.rows.size(); ++r)
        for (int k = 0; k < m.rowHeight[r]; ++k) rowOf.push_back(static_cast<int>(r));
    int mh = static_cast<int>(rowOf.size());
    double a = angle * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
    double hw = (m.width / 2.0 + quiet) * scale, hh = (mh / 2.0 + quiet) * scale;
    double reach = std::sqrt(hw * hw + hh * hh) + 2;
    for (int y = std::max(0, static_cast<int>(cy - reach)); y < std::min(img.height, static_cast<int>(cy + reach)); ++y)
        for (int x = std::max(0, static_cast<int>(cx - reach)); x < std::min(img.width, static_cast<int>(cx + reach)); ++x) {
            // 3 x 3 samples per pixel, as a lens and sensor average a module's edge.
            int darkSamples = 0, inside = 0;
            for (int sy = 0; sy < 3; ++sy)
                for (int sx = 0; sx < 3; ++sx) {
                    double dx = x + (sx + 0.5) / 3 - cx, dy = y + (sy + 0.5) / 3 - cy;
                    double u = (dx * ca + dy * sa) / scale + m.width / 2.0, v = (-dx * sa + dy * ca) / scale + mh / 2.0;
                    if (u < -quiet || v < -quiet || u >= m.width + quiet || v >= mh + quiet) continue;
                    ++inside;
                    int iu = static_cast<int>(std::floor(u)), iv = static_cast<int>(std::floor(v));
                    darkSamples += iu >= 0 && iv >= 0 && iu < m.width && iv < mh && m.rows[rowOf[iv]][iu];
                }
            if (inside == 0) continue;
            uint8_t& px = img.pixels[static_cast<size_t>(y) * img.width + x];
            double ground = inside == 9 ? light : px;
            double value = (darkSamples * dark + (inside - darkSamples) * light + (9 - inside) * ground) / 9.0;
            px = static_cast<uint8_t>(value + 0.5);
        }
}

}  // namespace enginetest

// The image task's hand-over: the engine calls it once per symbol, outside its lock.
void ip_PostDecode() {
    enginetest::Seen s;
    s.rec = Label;
    s.data.assign(Label.pData ? Label.pData : "", Label.length);
    enginetest::Captured().push_back(s);
    if (enginetest::gOnPostDecode) enginetest::gOnPostDecode();
}
