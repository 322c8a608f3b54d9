/*
 * Turns the quality measures of a decoded symbol into grades and puts them out as LED signals,
 * output fields, logging text or a printed report. A grade is a number from 0 for the best band up
 * to GRADE_F, and the lookup arrays turn it into a letter. The report is composed in the shared
 * linebuf: the insert functions place text at fixed columns, and lineout sends the line and blanks
 * the buffer for the next. ValidationReport drives this path; it must set bValidatePort and get
 * transmit permission before the first line goes out.
 */
#include "reader/symbol_grading.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acquisition/app_io.h"
#include "hostports/transmit.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "settings/ram_para.h"

// ISO/IEC 16022 grade thresholds, {low, high} inclusive, grades A..D.
const int8_t GradeAIMTable[4][4][2] = {
    {{70, 127}, {55, 69}, {40, 54}, {20, 39}},          // symbol contrast, %
    {{-50, 50}, {-70, 70}, {-85, 85}, {-100, 100}},     // print growth, hundredths
    {{0, 6}, {7, 8}, {9, 10}, {11, 12}},                // axial non-uniformity, hundredths
    {{62, 127}, {50, 61}, {37, 49}, {25, 36}},          // unused error correction, %
};

// DPM bands, {low exclusive, high inclusive}. Measures 2 and 3 have no D band: above 10
// they grade F.
const int8_t GradeDPMTable[4][4][2] = {
    {{-1, 2}, {2, 7}, {7, 13}, {13, 20}},
    {{-1, 2}, {2, 7}, {7, 10}, {10, 10}},
    {{-1, 2}, {2, 7}, {7, 10}, {10, 10}},
    {{-2, 7}, {7, 14}, {14, 21}, {21, 28}},
};

const char GradeLookup[5] = {'A', 'B', 'C', 'D', 'F'};
const char GradeLookupDPM[5] = {'A', 'B', 'C', 'D', 'F'};

// Holds no terminating zero; the line is sent by its length, and columns count from 0.
char linebuf[kValidationLineLen];
uint8_t bValidatePort;

namespace {

// From the GRADE line on every line carries the bar in column 72.
bool gBarColumn = false;
// Result of the last block sent. ValidationReport returns it, so the results of earlier blocks are
// overwritten.
int gLastTransfer = 0;

// Keeps a value within the range of the int8_t tables, so that a contrast above 127 still lands in
// the A band, which ends at 127.
int clamp127(int v) { return v < -127 ? -127 : v > 127 ? 127 : v; }

int aimInput(const stSymbolRec* s, int metric) {
    switch (metric) {
    case 0: return s->st_quality.contrast;
    case 1: return s->st_quality.printGrowth;
    case 2: return s->st_quality.axialNonUniformity;
    case 3: return s->st_quality.unusedEC;
    default: return 0;
    }
}

int dpmInput(const stSymbolRec* s, int type) {
    switch (type) {
    case 0: return clamp127(s->dpm1.value);
    case 1: return clamp127(s->dpm2.value);
    case 2: return clamp127(s->dpm3.value);
    case 3: {
        // Type 3 is graded on twice the size of the angle, so tilt to either side counts alike: -5
        // gives 10, which lies in (7, 14], grade B.
        long v = 2L * std::labs(static_cast<long>(s->dpmAngle));
        return v > 127 ? 127 : static_cast<int>(v);
    }
    default: return 0;
    }
}

const stDpmMeasure* dpmMeasure(const stSymbolRec* s, int measure) {
    switch (measure) {
    case 0: return &s->dpm1;
    case 1: return &s->dpm2;
    case 2: return &s->dpm3;
    default: return nullptr;
    }
}

void addText(const char* text) { CopyToFormatBuf(text, static_cast<int>(std::strlen(text))); }

// "-%1d.%02d" or "%2d.%02d" of hundredths.
void formatHundredths(char* out, size_t size, int v, const char* negative, const char* positive) {
    // The sign comes from the format, because -5 / 100 is 0 and would lose it: -5 comes out as
    // "-0.05".
    int a = std::abs(v);
    std::snprintf(out, size, v < 0 ? negative : positive, a / 100, a % 100);
}

void sendBlock(const void* data, int length) {
    gLastTransfer = TransmitBlockPort(length, static_cast<const uint8_t*>(data), bValidatePort, TX_KIND_SYSTEM);
}

void blankLine() {
    std::memset(linebuf, ' ', sizeof linebuf);
    if (gBarColumn) linebuf[72] = '|';
}

void valueLine(const char* label, const char* value) {
    insertstring(label, 11);
    insertstring(value, 32);
    lineout();
}

}  // namespace

// --- grades ---------------------------------------------------------------------------------

int GetAIMGrade(const stSymbolRec* symbol, int metric) {
    if (metric < 0 || metric > 3) return GRADE_F;
    int v = clamp127(aimInput(symbol, metric));
    // The first matching band wins, so the nested print growth bands must run from A to D: -60
    // misses -50..50 and meets -70..70, grade B. A value in no band, such as a growth of 101,
    // grades F.
    for (int g = 0; g < 4; ++g)
        if (v >= GradeAIMTable[metric][g][0] && v <= GradeAIMTable[metric][g][1]) return g;
    return GRADE_F;
}

int GetDPMGrade(const stSymbolRec* symbol, int type) {
    if (type < 0 || type > 3) return GRADE_F;
    int v = dpmInput(symbol, type);
    // The lower bound is excluded and the upper one included: for type 0 a value of 7 grades B and
    // 8 grades C. A negative measure of types 0 to 2 meets no band and grades F.
    for (int g = 0; g < 4; ++g)
        if (v > GradeDPMTable[type][g][0] && v <= GradeDPMTable[type][g][1]) return g;
    return GRADE_F;
}

char GetAIMGradeLED(const stSymbolRec* symbol, int which) {
    // A which of 0 asks for the overall grade, the worst of the four, as a larger number is a
    // worse grade. 1 to 4 pick metrics 0 to 3, and other values come back as F.
    if (which != 0) return GradeLookup[GetAIMGrade(symbol, which - 1)];
    int worst = 0;
    for (int m = 0; m < 4; ++m) {
        int g = GetAIMGrade(symbol, m);
        if (g > worst) worst = g;
    }
    return GradeLookup[worst];
}

char GetDPMGradeLED(const stSymbolRec* symbol, int which) {
    // Same numbering as in GetAIMGradeLED, over the four DPM types.
    if (which != 0) return GradeLookupDPM[GetDPMGrade(symbol, which - 1)];
    int worst = 0;
    for (int t = 0; t < 4; ++t) {
        int g = GetDPMGrade(symbol, t);
        if (g > worst) worst = g;
    }
    return GradeLookupDPM[worst];
}

void SetGradeLED(char letter) {
    // Lights a bar from LED 1 up: five for A, three for C, one for F or an unknown letter. LEDs
    // above the bar are left as they are, so they must be off beforehand.
    int top = letter == 'A' ? 5 : letter == 'B' ? 4 : letter == 'C' ? 3 : letter == 'D' ? 2 : 1;
    void (*const leds[5])(int) = {SetLED1, SetLED2, SetLED3, SetLED4, SetLED5};
    for (int i = top; i >= 1; --i) leds[i - 1](1);
}

// --- quality fields in the output ---------------------------------------------------------

void WriteQualityData(const stSymbolRec* symbol, int field) {
    const stSymbolQuality& q = symbol->st_quality;
    char text[32];
    if (gRamPara.validationSeparator) AddByteFormatBuf(gRamPara.validationSeparator);
    // Letters exist for fields 0 to 3; the other fields are written as values whatever gradeValue
    // says.
    bool letters = gRamPara.gradeValue == 0;
    if (letters && field >= 0 && field <= 3) {
        AddByteFormatBuf(static_cast<uint8_t>(GradeLookup[GetAIMGrade(symbol, field)]));
        return;
    }
    switch (field) {
    case 0: std::snprintf(text, sizeof text, "%03d", static_cast<int>(q.contrast)); break;
    case 1: formatHundredths(text, sizeof text, q.printGrowth, "-%1d.%02d", "%2d.%02d"); break;
    case 2: formatHundredths(text, sizeof text, q.axialNonUniformity, "-%1d.%02d", "%1d.%02d"); break;
    case 3: std::snprintf(text, sizeof text, "%03d", static_cast<int>(q.unusedEC)); break;
    case 4: std::snprintf(text, sizeof text, "%03d", static_cast<int>(q.cellDamage)); break;
    // Leaves out the capture time, unlike the total read time in the logging text and the report.
    case 5: std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(symbol->locateTime + symbol->decodeTime)); break;
    case 6: std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(symbol->captureTime)); break;
    case 7: std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(symbol->locateTime)); break;
    case 8: std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(symbol->decodeTime)); break;
    case 9:
        // The figure is held in tenths: 57 is written as 5.7.
        std::snprintf(text, sizeof text, "%1d.%1d", static_cast<int>(q.pixelsPerElement / 10),
                      static_cast<int>(std::abs(q.pixelsPerElement % 10)));
        break;
    case 10: std::snprintf(text, sizeof text, "%03d", static_cast<int>(q.eccLevel)); break;
    case 11: std::snprintf(text, sizeof text, "%2dX%-2d", static_cast<int>(q.rows), static_cast<int>(q.columns)); break;
    case 12: std::snprintf(text, sizeof text, "%s", q.quietZone ? "PASS" : "FAIL"); break;
    case 13: std::snprintf(text, sizeof text, "%03d", static_cast<int>(symbol->symbolAngle)); break;
    default: return;
    }
    addText(text);
}

void WriteDPMQualityData(const stSymbolRec* symbol, int measure, int selector) {
    // Selector 0 writes nothing at all, not even the separator. For the percentages 1 picks
    // percentB, 2 percentA and 3 both with B first; the angle and the letter come out alike for
    // any non-zero selector.
    if (measure < 0 || measure > 3 || selector == 0) return;
    char text[48] = "";
    if (gRamPara.validationSeparator) AddByteFormatBuf(gRamPara.validationSeparator);
    if (gRamPara.gradeValue == 1) {
        if (measure == 3) {
            std::snprintf(text, sizeof text, "%d.0 degree ", static_cast<int>(symbol->dpmAngle));
        } else {
            // dpmMeasure returns null for measure 3, which the branch above has taken, so m points
            // to a measure here.
            const stDpmMeasure* m = dpmMeasure(symbol, measure);
            int a = static_cast<int>(m->percentA), b = static_cast<int>(m->percentB);
            if (selector == 1) std::snprintf(text, sizeof text, "%d%% ", b);
            else if (selector == 2) std::snprintf(text, sizeof text, "%d%% ", a);
            else if (selector == 3) std::snprintf(text, sizeof text, "%d%% %d%% ", b, a);
        }
        addText(text);
    } else {
        AddByteFormatBuf(static_cast<uint8_t>(GradeLookupDPM[GetDPMGrade(symbol, measure)]));
    }
}

// --- grade lines of the image-logging tool ------------------------------------------------

int FormatUlmoGradeInfo() {
    // Returns the number of bytes put into gbFormatedDataBuf, 0 when the cycle holds no symbol.
    // Record 0 alone is described; grades and cell figures appear for Data Matrix symbols, while
    // others get the times and the data.
    if (gwNumLabelInReadCycle == 0) return 0;
    const stSymbolRec* s = &gReadCycleRecA[0].sym;
    const stSymbolQuality& q = s->st_quality;
    std::string out;
    char t[64];
    auto add = [&](const char* text) { out += text; };
    bool dm = s->aimId == 'd';
    if (dm) {
        std::snprintf(t, sizeof t, "\r\nSYM_CONT  = %3d %c", static_cast<int>(q.contrast), GradeLookup[GetAIMGrade(s, 0)]);
        add(t);
        add("\r\nPRINT_GROW=");
        formatHundredths(t, sizeof t, q.printGrowth, " -%1d.%02d", " %2d.%02d");
        add(t);
        // t is reused for piece after piece, so its text must be appended before the next one is
        // formatted.
        std::snprintf(t, sizeof t, "Dx   - %2d %%", static_cast<int>(q.dx)); add(t);
        std::snprintf(t, sizeof t, "Dnom - %2d %%", static_cast<int>(q.dnom)); add(t);
        std::snprintf(t, sizeof t, "Dy   - %2d %%", static_cast<int>(q.dy)); add(t);
        std::snprintf(t, sizeof t, "Dmax - %2d %%", static_cast<int>(q.dmax)); add(t);
        std::snprintf(t, sizeof t, "Dmin - %2d %%", static_cast<int>(q.dmin)); add(t);
        std::snprintf(t, sizeof t, " %c", GradeLookup[GetAIMGrade(s, 1)]); add(t);
        std::snprintf(t, sizeof t, "\r\nAXIAL_NON = %2d.%02d", static_cast<int>(q.axialNonUniformity / 100),
                      static_cast<int>(std::abs(q.axialNonUniformity % 100)));
        add(t);
        std::snprintf(t, sizeof t, "Xavg - %1d.%1d", static_cast<int>(q.xavg / 10), static_cast<int>(std::abs(q.xavg % 10)));
        add(t);
        std::snprintf(t, sizeof t, "Yavg - %1d.%1d", static_cast<int>(q.yavg / 10), static_cast<int>(std::abs(q.yavg % 10)));
        add(t);
        std::snprintf(t, sizeof t, " %c", GradeLookup[GetAIMGrade(s, 2)]); add(t);
        add("\r\nUN_ECC    = ");
        std::snprintf(t, sizeof t, "%3d %%", static_cast<int>(q.unusedEC)); add(t);
        std::snprintf(t, sizeof t, "Eact - %3d", static_cast<int>(q.eact)); add(t);
        std::snprintf(t, sizeof t, "Emax - %3d", static_cast<int>(q.emax)); add(t);
        std::snprintf(t, sizeof t, " %c", GradeLookup[GetAIMGrade(s, 3)]); add(t);
        add("\r\nCELL_DAM  = ");
        std::snprintf(t, sizeof t, "%3d %%", static_cast<int>(q.cellDamage)); add(t);
    }
    add("\r\nTOTAL_RT  = ");
    std::snprintf(t, sizeof t, "%3u ms", static_cast<unsigned>(s->captureTime + s->locateTime + s->decodeTime)); add(t);
    add("\r\nCAP_TIME  = ");
    std::snprintf(t, sizeof t, "%3u ms", static_cast<unsigned>(s->captureTime)); add(t);
    add("\r\nLOC_TIME  = ");
    std::snprintf(t, sizeof t, "%3u ms", static_cast<unsigned>(s->locateTime)); add(t);
    add("\r\nDEC_TIME  = ");
    std::snprintf(t, sizeof t, "%3u ms", static_cast<unsigned>(s->decodeTime)); add(t);
    if (dm) {
        add("\r\nPIX_ELEM  = ");
        std::snprintf(t, sizeof t, "%2d.%1d", static_cast<int>(q.pixelsPerElement / 10),
                      static_cast<int>(std::abs(q.pixelsPerElement % 10)));
        add(t);
        add("\r\nECC_LEV   = ");
        std::snprintf(t, sizeof t, "%3d", static_cast<int>(q.eccLevel)); add(t);
        add("\r\nMATRIX_SZ = ");
        std::snprintf(t, sizeof t, "%2dx%-2d", static_cast<int>(q.rows), static_cast<int>(q.columns)); add(t);
        add("\r\nQUIET_ZN  = ");
        add(q.quietZone ? "PASS" : "FAIL");
    }
    add("\r\n");
    // Appended by length, as symbol data may hold zero bytes.
    if (s->pData && s->length) out.append(s->pData, s->length);
    add("\r\n");
    // Cut to the buffer size and stored without a terminating zero, so the caller must go by the
    // returned length.
    size_t n = out.size() > FORMAT_BUF_SIZE ? FORMAT_BUF_SIZE : out.size();
    std::memcpy(gbFormatedDataBuf, out.data(), n);
    return static_cast<int>(n);
}

// --- validation report ------------------------------------------------------------------------

void filllinebuf(char c) { std::memset(linebuf, c, sizeof linebuf); }

void insertchar(char c, int column) {
    if (column >= 0 && column < kValidationLineLen) linebuf[column] = c;
}

// Clips at both ends: "ABCD" at column -2 puts "CD" at column 0, and text past the right end is
// cut.
void insertstring(const char* text, int column) {
    for (int i = 0; text[i] && column + i < kValidationLineLen; ++i)
        if (column + i >= 0) linebuf[column + i] = text[i];
}

// The format must take exactly one int; a result longer than a line is cut.
void insertvalue(int value, const char* format, int column) {
    char text[kValidationLineLen + 1];
    std::snprintf(text, sizeof text, format, value);
    insertstring(text, column);
}

void outcrlf() { sendBlock("\r\n", 2); }

void lineout() {
    // The line break goes in front of the text and in the same block, so the last line of a text
    // needs a separate outcrlf to end it.
    char block[2 + kValidationLineLen];
    block[0] = '\r';
    block[1] = '\n';
    std::memcpy(block + 2, linebuf, sizeof linebuf);
    sendBlock(block, static_cast<int>(sizeof block));
    blankLine();
}

void FormatValidateSymbolData(const stSymbolRec* symbol) {
    insertstring("SYMBOL", 0);
    lineout();
    insertstring("DATA:", 0);
    const char* d = symbol->pData;
    int left = d ? static_cast<int>(symbol->length) : 0;
    constexpr int perLine = 62;
    // Data goes out 62 characters a line from column 11: 130 characters make two full lines and
    // one of 6. The final lineout runs even with nothing left, so an exact multiple of 62, or an
    // empty symbol, ends with a line without data.
    while (left >= perLine) {
        for (int i = 0; i < perLine; ++i) linebuf[11 + i] = *d++;
        left -= perLine;
        lineout();
    }
    for (int i = 0; i < left; ++i) linebuf[11 + i] = *d++;
    lineout();
    outcrlf();
}

void SendValidationReport(const stSymbolRec* symbol) {
    const stSymbolQuality& q = symbol->st_quality;
    char t[48];
    gBarColumn = false;
    outcrlf();
    filllinebuf('-');
    lineout();
    insertstring("Validation Report", 30);
    lineout();
    filllinebuf('-');
    lineout();

    gBarColumn = true;
    // The last lineout blanked the buffer while the bar was off, so it is blanked again to get the
    // bar into the GRADE line.
    blankLine();
    insertstring("GRADE", 73);
    lineout();
    insertstring("|-----", 72);
    lineout();

    insertstring("ISO/IEC", 0);
    insertstring("Symbol Contrast", 11);
    insertvalue(q.contrast, "= %3d %%", 32);
    // Column 75 is the middle of the word GRADE, which covers columns 73 to 77.
    insertchar(GradeLookup[GetAIMGrade(symbol, 0)], 75);
    lineout();

    insertstring("16022:", 0);
    insertstring("Print Growth", 11);
    formatHundredths(t, sizeof t, q.printGrowth, "= -%1d.%02d", "= %2d.%02d");
    insertstring(t, 32);
    insertvalue(q.dx, "Dx   - %2d %%", 43);
    insertvalue(q.dnom, "Dnom - %2d %%", 58);
    insertchar(GradeLookup[GetAIMGrade(symbol, 1)], 75);
    lineout();
    insertvalue(q.dy, "Dy   - %2d %%", 43);
    insertvalue(q.dmax, "Dmax - %2d %%", 58);
    lineout();
    insertvalue(q.dmin, "Dmin - %2d %%", 58);
    lineout();

    insertstring("Axial Nonuniformity", 11);
    formatHundredths(t, sizeof t, q.axialNonUniformity, "= -%1d.%02d", "= %2d.%02d");
    insertstring(t, 32);
    std::snprintf(t, sizeof t, "Xavg - %1d.%1d", static_cast<int>(q.xavg / 10), static_cast<int>(std::abs(q.xavg % 10)));
    insertstring(t, 43);
    insertchar(GradeLookup[GetAIMGrade(symbol, 2)], 75);
    lineout();
    std::snprintf(t, sizeof t, "Yavg - %1d.%1d", static_cast<int>(q.yavg / 10), static_cast<int>(std::abs(q.yavg % 10)));
    insertstring(t, 43);
    lineout();

    insertstring("Unused ECC", 11);
    insertvalue(q.unusedEC, "= %3d %%", 32);
    insertvalue(q.eact, "Eact - %3d", 43);
    insertchar(GradeLookup[GetAIMGrade(symbol, 3)], 75);
    lineout();
    insertvalue(q.emax, "Emax - %3d", 43);
    lineout();

    insertstring("GRADING:", 0);
    insertstring("% Cell Damage", 11);
    insertvalue(q.cellDamage, "= %3d %%", 32);
    lineout();

    std::snprintf(t, sizeof t, "= %3u ms", static_cast<unsigned>(symbol->captureTime + symbol->locateTime + symbol->decodeTime));
    valueLine("Total Read Time", t);
    std::snprintf(t, sizeof t, "= %3u ms", static_cast<unsigned>(symbol->captureTime));
    valueLine("Capture Time", t);
    std::snprintf(t, sizeof t, "= %3u ms", static_cast<unsigned>(symbol->locateTime));
    valueLine("Locate Time", t);
    std::snprintf(t, sizeof t, "= %3u ms", static_cast<unsigned>(symbol->decodeTime));
    valueLine("Decode Time", t);
    std::snprintf(t, sizeof t, "= %2d.%1d", static_cast<int>(q.pixelsPerElement / 10),
                  static_cast<int>(std::abs(q.pixelsPerElement % 10)));
    valueLine("Pixels/Element", t);
    std::snprintf(t, sizeof t, "= %3d", static_cast<int>(q.eccLevel));
    valueLine("ECC Level", t);
    std::snprintf(t, sizeof t, "= %2dx%-2d", static_cast<int>(q.rows), static_cast<int>(q.columns));
    valueLine("Matrix Size", t);
    valueLine("Quiet Zone", q.quietZone ? "= PASS" : "= FAIL");

    FormatValidateSymbolData(symbol);
    gBarColumn = false;
    // The last lineout left a bar in the buffer; blanking it with the flag off keeps the bar out
    // of later lines.
    blankLine();
}

intptr_t ValidationReport(int readOnly, int port) {
    bValidatePort = static_cast<uint8_t>(port);
    uint8_t grading = gRamPara.gradingNeeded;
    if (!readOnly) gRamPara.gradingNeeded = 1;   // the engine measures the whole block
    const stSymbolRec* symbol = ValidationTestRead();
    // Put back straight after the read, before anything is sent, so the changed setting covers the
    // read alone.
    gRamPara.gradingNeeded = grading;

    // Asked for after the read, so the port is not held while up to 11 images are taken.
    GetTxPermission(bValidatePort);
    gLastTransfer = 0;
    gBarColumn = false;
    blankLine();
    intptr_t result = 0;
    if (symbol && symbol->aimId == 'd') {
        if (readOnly) {
            // A read-only caller gets the address of the reader's shared record, and no report is
            // sent. The contents hold until the next decode.
            result = reinterpret_cast<intptr_t>(symbol);
        } else {
            SendValidationReport(symbol);
            result = gLastTransfer;
        }
    } else {
        // This message goes out for a read-only caller too.
        insertstring("No DataMatrix Symbol Decoded", 11);
        lineout();
        outcrlf();
        result = gLastTransfer;
        // A read-only caller takes a non-zero result for the symbol.
        if (readOnly) result = 0;
    }
    AllowTx(bValidatePort);
    return result;
}
