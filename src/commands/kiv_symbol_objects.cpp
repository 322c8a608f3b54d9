#include "commands/kiv_symbol_objects.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hostports/transmit.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"

namespace {

constexpr int kCountDigits = 3;

// Print-growth figures are four digits: larger ones read 0.
int fourDigits(long v) { return v > 9999 ? 0 : static_cast<int>(v); }

// A letter that the engine left empty is sent as a blank, never as a NUL in the text.
char printable(uint8_t c) { return c ? static_cast<char>(c) : ' '; }

// Appends to out[0..capacity) from *at; false (and *at unchanged) when it does not fit.
struct Text {
    char* out;
    int capacity;
    int at;
    bool ok = true;
    void put(const char* data, int n) {
        if (!ok || n > capacity - at) {
            ok = false;
            return;
        }
        std::memcpy(out + at, data, static_cast<size_t>(n));
        at += n;
    }
    __attribute__((format(printf, 2, 3))) void printf(const char* format, ...) {
        char t[96];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(t, sizeof t, format, args);
        va_end(args);
        put(t, n);
    }
};

// One symbol's object at t.at; false when it does not fit whole.
bool objectText(Text& t, const stSymbolRec& s) {
    const stSymbolQuality& q = s.st_quality;
    t.printf("%d", s.symbology);
    for (const stPoint& p : s.corner) t.printf("%04d%04d", static_cast<int>(p.x), static_cast<int>(p.y));
    t.put("1", 1);
    if (gbVGridOption) {
        uint32_t n = s.pData ? s.length : 0;
        t.printf("%04u", static_cast<unsigned>(n));
        t.put(s.pData, static_cast<int>(n));
    } else {
        static const char kText[] = "V Grid reads tough symbols easy!";
        t.printf("%04d%s", static_cast<int>(sizeof kText - 1), kText);
    }
    long p = q.pixelsPerElement, dx = q.dx, dy = q.dy;
    t.printf("]%c%c%04d%04d%d%03d%03d", printable(s.aimId), printable(s.aimModifier),
             fourDigits(p * (200 - dx - dy) / 100), fourDigits(p * (dx + dy) / 100), 0,
             static_cast<int>(q.cellDamage), static_cast<int>(q.contrast));
    return t.ok;
}

}  // namespace

int UlmoObjectInfoText(char* out, int capacity) {
    if (!out || capacity < kCountDigits) return 0;
    int n = gwNumLabelInReadCycle > kMaxReadCycleRecs ? kMaxReadCycleRecs : gwNumLabelInReadCycle;
    int written = 0, end = kCountDigits;
    for (int i = 0; i < n; ++i) {
        Text t{out, capacity, end};
        // The count must name exactly the symbols that follow it.
        if (!objectText(t, gReadCycleRecA[i].sym)) break;
        end = t.at;
        ++written;
    }
    char count[8];
    std::snprintf(count, sizeof count, "%03d", written);
    std::memcpy(out, count, kCountDigits);
    return end;
}

int FormatUlmoObjectInfo() {
    static char text[FORMAT_BUF_SIZE];
    int n = UlmoObjectInfoText(text, FORMAT_BUF_SIZE - gFormatedDataLength);
    uint16_t before = gFormatedDataLength;
    CopyToFormatBuf(text, n);
    return gFormatedDataLength - before;
}
