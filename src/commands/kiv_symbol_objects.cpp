#include "commands/kiv_symbol_objects.h"

#include <cstdio>
#include <string>

#include "hostports/transmit.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"

namespace {

// Print-growth figures are four digits: larger ones read 0.
int fourDigits(long v) { return v > 9999 ? 0 : static_cast<int>(v); }

}  // namespace

int FormatUlmoObjectInfo() {
    int n = gwNumLabelInReadCycle > kMaxReadCycleRecs ? kMaxReadCycleRecs : gwNumLabelInReadCycle;
    std::string out;
    char t[64];
    std::snprintf(t, sizeof t, "%03d", n);
    out += t;
    for (int i = 0; i < n; ++i) {
        const stSymbolRec& s = gReadCycleRecA[i].sym;
        const stSymbolQuality& q = s.st_quality;
        std::string one;
        std::snprintf(t, sizeof t, "%d", s.symbology);
        one += t;
        for (const stPoint& p : s.corner) {
            std::snprintf(t, sizeof t, "%04d%04d", static_cast<int>(p.x), static_cast<int>(p.y));
            one += t;
        }
        one += "1";
        if (gbVGridOption) {
            std::snprintf(t, sizeof t, "%04u", static_cast<unsigned>(s.length));
            one += t;
            if (s.pData) one.append(s.pData, s.length);
        } else {
            static const char kText[] = "V Grid reads tough symbols easy!";
            std::snprintf(t, sizeof t, "%04d%s", static_cast<int>(sizeof kText - 1), kText);
            one += t;
        }
        long p = q.pixelsPerElement, dx = q.dx, dy = q.dy;
        std::snprintf(t, sizeof t, "]%c%c%04d%04d%d%03d%03d", s.aimId ? s.aimId : ' ',
                      s.aimModifier ? s.aimModifier : ' ', fourDigits(p * (200 - dx - dy) / 100),
                      fourDigits(p * (dx + dy) / 100), 0, static_cast<int>(q.cellDamage), static_cast<int>(q.contrast));
        one += t;
        if (out.size() + one.size() + gFormatedDataLength > FORMAT_BUF_SIZE) break;
        out += one;
    }
    uint16_t before = gFormatedDataLength;
    CopyToFormatBuf(out.data(), static_cast<int>(out.size()));
    return gFormatedDataLength - before;
}
