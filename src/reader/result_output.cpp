/*
 * Turns the qualified symbols of a read cycle into host text, indicator signals and discrete
 * output states. SortLabelInReadCycle fills LabelOrderA, and the formatter then walks those slots
 * and appends each symbol to the shared format buffer, so the order of calls is the order of the
 * text. Whether that buffer is still empty decides on separators and on whether no-read messages
 * are added later. ProcessNoreadLabels sets bNoRead, which both output passes read, so it has to
 * run before them; CheckRelaysOffNow must in turn come before OutputRelaysNow.
 */
#include "reader/result_output.h"

#include <cstdio>
#include <cstring>

#include <vx/shell.h>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "hostports/port_setup.h"
#include "hostports/transmit.h"
#include "reader/cycle_report.h"
#include "reader/match_code.h"
#include "reader/output_services.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "reader/symbol_grading.h"
#include "runtime/process_task.h"
#include "settings/ram_para.h"

namespace {

// One mark per output, set on activation. Switching an output off leaves its mark set; only the
// clear functions below reset it.
uint32_t gWexRCOutLogic[3];

// Clamped to 1..100, so a setting of 0 still counts as one expected symbol and loops over
// LabelOrderA stay inside the array.
int labelSlots() {
    int n = gRamPara.numberOfLabels;
    if (n < 1) n = 1;
    return n > kMaxReadCycleRecs ? kMaxReadCycleRecs : n;
}

// 0 selects record order for the output; any other value makes a record's filterIndex its output
// slot.
int filtersInUse() {
    int n = gRamPara.numberOfFilters;
    return n > kFilterEntries ? kFilterEntries : n;
}

// Also ends the GetNextReadCycleRec loops: that function returns gwNumLabelInReadCycle when
// nothing is left, which is never below this value.
int recordCount() {
    int n = gwNumLabelInReadCycle;
    return n > kMaxReadCycleRecs ? kMaxReadCycleRecs : n;
}

// True for trigger modes 2 to 5; modes 0, 1 and 6 are not triggered cycles here.
bool triggeredMode() { return gRamPara.triggerMode > 1 && gRamPara.triggerMode < 6; }

void addText(const char* text) { CopyToFormatBuf(text, static_cast<int>(std::strlen(text))); }

// A separator of 0 means none, so no NUL byte gets into the text.
void addSeparator(uint8_t sep) {
    if (sep) AddByteFormatBuf(sep);
}

// A text field of the settings record (up to 64 characters, NUL-terminated).
void addSettingText(const char* field) { CopyToFormatBuf(field, static_cast<int>(strnlen(field, 64))); }

// A null record reports a no-read. Each hook may be absent and is tested on its own.
void recordForFieldBus(const stReadCycleRec* record) {
    const ReaderOutputServices& s = gReaderOutputServices;
    if (s.updateDecodeReport) s.updateDecodeReport(record);
    if (s.incrementDecodeReportCount) s.incrementDecodeReportCount(0);
    if (s.incrementDecodeReportIndex) s.incrementDecodeReportIndex(0);
}

// Releases call DriveReaderOutput directly, so only a switch-on leaves a mark for the cycle
// report.
void activate(int index) {
    DriveReaderOutput(index, 1);
    WexSetRCOutLogic(index);
}

}  // namespace

// --- output marks ------------------------------------------------------------------------------

void WexSetRCOutLogic(int index) {
    if (index >= 0 && index < 3) gWexRCOutLogic[index] = 1;
}
uint32_t WexGetRCOutLogic(int index) { return (index >= 0 && index < 3) ? gWexRCOutLogic[index] : 0; }
void WexClearRCOutLogic(int index) {
    if (index >= 0 && index < 3) gWexRCOutLogic[index] = 0;
}
void WexClearAllRCOutLogic() { std::memset(gWexRCOutLogic, 0, sizeof gWexRCOutLogic); }

// --- order and formatting -------------------------------------------------------------------

void ClearOutputSlots() {
    for (int j = 0; j < labelSlots(); ++j) LabelOrderA[j].index = -1;
}

// With filters, slot j takes the first record whose filterIndex is j. Filter indexes 2, 0, 2 in
// records 0 to 2 with three slots give slot 0 = record 1, slot 1 = -1, slot 2 = record 0; record 2
// gets no slot.
void SortLabelInReadCycle() {
    int count = recordCount();
    if (filtersInUse() == 0) {
        // Entries from count on keep old values, which is harmless only because the formatter
        // reads just recordCount() slots when no filters are used.
        for (int j = 0; j < count; ++j) LabelOrderA[j].index = static_cast<int16_t>(j);
        return;
    }
    for (int j = 0; j < labelSlots(); ++j) {
        LabelOrderA[j].index = -1;
        for (int i = 0; i < count; ++i) {
            if (gReadCycleRecA[i].sym.filterIndex == j) {
                LabelOrderA[j].index = static_cast<int16_t>(i);
                break;
            }
        }
    }
}

// The sort must come first, as the formatter trusts LabelOrderA. It runs even when data output is
// disabled.
void FormatOutputLabelData() {
    SortLabelInReadCycle();
    if (gRamPara.symbolDataOutputMode != OUTDATA_DISABLED) FormatOutputAllLabelData();
}

void FormatOutputAllLabelData() {
    if (gReaderOutputServices.updateReadCycleReport) gReaderOutputServices.updateReadCycleReport(0);
    uint8_t mode = gRamPara.symbolDataOutputMode;
    // Outside triggered modes the match and mismatch output modes withhold nothing: every
    // qualified symbol in a slot is formatted.
    bool matchFilter = gRamPara.matchcodeType != MATCHCODE_OFF && triggeredMode();
    // With filters all expected slots are walked so that an empty one can yield a no-read message
    // in its place. Without filters only existing records are walked, and FormatNoread adds the
    // messages for missing symbols afterwards.
    int slots = filtersInUse() ? labelSlots() : recordCount();
    for (int slot = 0; slot < slots; ++slot) {
        int idx = LabelOrderA[slot].index;
        // Trigger mode 6 gets the message too, since this tests for above 1 and not
        // triggeredMode(). In modes 0 and 1 an empty slot is passed over silently.
        if (idx < 0 || idx >= recordCount()) {
            if (gRamPara.noreadStatus && mode != OUTDATA_DISABLED && gRamPara.triggerMode > 1) FormatNoreadMsg(1);
            continue;
        }
        const stReadCycleRec& rec = gReadCycleRecA[idx];
        if (!rec.qualified) continue;
        bool output = true;
        if (matchFilter) {
            if (mode == OUTDATA_MATCH) output = rec.matchStatus == MATCH_MATCH;
            if (mode == OUTDATA_MISMATCH) output = rec.matchStatus == MATCH_MISMATCH;
        }
        // Only a symbol that is output gets a separator in front of it; a withheld one
        // must not leave an empty field between its neighbours.
        if (output) {
            if (!FormatBufEmpty()) addSeparator(gRamPara.multiLabelSeparator);
            FormatOutputLabel(&rec, slot);
        }
        // Reported even when the match filter withheld the text, so the field bus sees every
        // qualified symbol that has a slot.
        recordForFieldBus(&rec);
    }
}

// Applies the entries in order until the first one of length 0. start counts from 1, and start 0
// marks a literal insert. With data ABCDEFGH, start 3 length 4 gives CDEF, start 7 length 4 is cut
// to GH, and start 9 gives nothing.
void UserDefinedFormatOutput(const uint8_t* data, int length) {
    for (int e = 0; e < kFormatEntries; ++e) {
        const FORMAT_ENTRY& f = gRamPara.format[e];
        if (f.length == 0) break;
        if (f.start != 0) {
            // An extract that starts beyond the data contributes nothing; the entries
            // after it still apply.
            int from = f.start - 1;
            // Also covers null data passed with length 0: every extract is skipped before the
            // pointer is used.
            if (from >= length) continue;
            int n = f.length;
            if (n > length - from) n = length - from;
            CopyToFormatBuf(data + from, n);
        } else {
            int n = f.length > 4 ? 4 : f.length;
            CopyToFormatBuf(f.insert, n);
        }
    }
}

void FormatObjectInfo(const stReadCycleRec* record) {
    char text[32];
    const stSymbolRec& s = record->sym;
    if (gRamPara.outputFrameNumber) {
        addSeparator(gRamPara.validationSeparator);
        // Only the low 8 bits are printed, so the number repeats after 256 images: image id 300
        // gives F044.
        std::snprintf(text, sizeof text, "F%03d", static_cast<int>(s.imageId & 0xFF));
        addText(text);
    }
    if (gRamPara.outputCoords) {
        addSeparator(gRamPara.validationSeparator);
        // Starts at the corner with the smallest x + y and goes on in stored order, wrapping
        // round. Corners (90,10), (90,90), (10,90), (10,10) have sums 100, 180, 100, 20, so they
        // are printed in the order 3, 0, 1, 2. On a tie the lower index wins.
        int first = 0;
        for (int k = 1; k < 4; ++k)
            if (s.corner[k].x + s.corner[k].y < s.corner[first].x + s.corner[first].y) first = k;
        for (int k = 0; k < 4; ++k) {
            const stPoint& p = s.corner[(first + k) % 4];
            std::snprintf(text, sizeof text, "(%04d,%04d)", static_cast<int>(p.x), static_cast<int>(p.y));
            addText(text);
        }
    }
}

// Each part is appended directly, so the sequence of blocks here is the field order the host
// receives.
void FormatOutputLabel(const stReadCycleRec* record, int slot) {
    const stSymbolRec& s = record->sym;
    char text[64];

    if (gRamPara.protocol.auxLabelEcho && bAuxPortAllowed == 4) {
        // A prefix in the record takes precedence over the configured label. strnlen bounds both,
        // so neither needs a terminating NUL when its field is full.
        if (record->auxPrefix[0])
            CopyToFormatBuf(record->auxPrefix, static_cast<int>(strnlen(record->auxPrefix, sizeof record->auxPrefix)));
        else
            CopyToFormatBuf(gRamPara.protocol.auxLabel,
                            static_cast<int>(strnlen(gRamPara.protocol.auxLabel, sizeof gRamPara.protocol.auxLabel)));
    }
    // 'L' is the AIM letter of PDF417.
    if (gReadCycleParam.bPdfDetails && s.aimId == 'L') {
        std::snprintf(text, sizeof text, "ECC Level %d\n\r", static_cast<int>(s.st_quality.eccLevel));
        addText(text);
        std::snprintf(text, sizeof text, "%d Rows\n\r", static_cast<int>(s.st_quality.rows));
        addText(text);
        std::snprintf(text, sizeof text, "%d Columns\n\r", static_cast<int>(s.st_quality.columns));
        addText(text);
        std::snprintf(text, sizeof text, "%d Data Bytes\n\r", static_cast<int>(s.length));
        addText(text);
    }
    if (gRamPara.outputSymbolId) {
        std::snprintf(text, sizeof text, "]%c%c", s.aimId, s.aimModifier);
        addText(text);
    }

    bool matchOn = gRamPara.matchcodeType != MATCHCODE_OFF;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(s.pData);
    // A null data pointer forces length 0, whatever the record's length says, so the branches
    // below see an empty field.
    int length = data ? static_cast<int>(s.length) : 0;
    // The first branch that applies wins: match replacement, mismatch replacement, user format,
    // raw data. Replacement text is therefore never run through the user format, and a record with
    // MATCH_NONE always outputs its own data. The slot test keeps formatAssign from being indexed
    // with a negative slot.
    if (matchOn && gRamPara.matchReplacementStatus && record->matchStatus == MATCH_MATCH)
        addSettingText(gRamPara.matchReplacement);
    else if (matchOn && gRamPara.mismatchReplacementStatus && record->matchStatus == MATCH_MISMATCH)
        addSettingText(gRamPara.mismatchReplacement);
    else if (gRamPara.formatStatus && slot >= 0 && slot < 100 && gRamPara.formatAssign[slot])
        UserDefinedFormatOutput(data, length);
    else
        CopyToFormatBuf(data, length);

    if (gRamPara.readsPerTriggerStatus == 1 && triggeredMode()) {
        addSeparator(gRamPara.qualitySeparator);
        // Five digits always suffice, because readCount saturates at 65535.
        std::snprintf(text, sizeof text, "%05d", static_cast<int>(record->readCount));
        addText(text);
    }
    // dbIndex counts from 0 but is printed from 1, so entry 0 gives DB01 and entry 9 gives DB10.
    if (s.dbIndex != 10 && gRamPara.databaseIdStatus && gRamPara.activeIndexes > 0) {
        addSeparator(gRamPara.databaseIdSeparator);
        std::snprintf(text, sizeof text, "DB%02d", s.dbIndex + 1);
        addText(text);
    }
    FormatObjectInfo(record);

    // The position in this array is the metric number passed to WriteQualityData; reordering it
    // would print other metrics for the same settings.
    const uint8_t flags[14] = {gRamPara.outputContrast, gRamPara.outputPrintGrowth, gRamPara.outputAxialNonUniformity,
                               gRamPara.outputUnusedEcc, gRamPara.k710[0], gRamPara.k710[1], gRamPara.k710[2],
                               gRamPara.k710[3], gRamPara.k710[4], gRamPara.k710[5], gRamPara.k710[6],
                               gRamPara.k710[7], gRamPara.k710[8], gRamPara.k710[9]};
    bool dataMatrix = s.aimId == 'd';
    for (int f = 0; f < 14; ++f) {
        if (!flags[f]) continue;
        // Metrics 5 to 9, 11 and 13 are written for every symbology; 0 to 4, 10 and 12 only for
        // Data Matrix, AIM letter 'd'.
        bool forAll = f == 5 || f == 6 || f == 7 || f == 8 || f == 9 || f == 11 || f == 13;
        if (dataMatrix || forAll) WriteQualityData(&s, f);
    }
    if (dataMatrix)
        for (int m = 0; m < 4; ++m)
            if (gRamPara.formatFlags[m]) WriteDPMQualityData(&s, m, gRamPara.formatFlags[m]);
}

// --- no reads and trailer ----------------------------------------------------------------------

void FormatNoreadMsg(int count) {
    if (count <= 0) return;
    // Separates the first message from text already in the buffer; the loop separates the messages
    // from each other. With ABC in the buffer, message NR, separator ; and count 2 the result is
    // ABC;NR;NR.
    if (!FormatBufEmpty()) addSeparator(gRamPara.multiLabelSeparator);
    for (int i = 0; i < count; ++i) {
        if (i > 0) addSeparator(gRamPara.multiLabelSeparator);
        addSettingText(gRamPara.noreadMessage);
        // Once per missing symbol, so the field bus gets as many no-read entries as the host gets
        // messages.
        recordForFieldBus(nullptr);
    }
}

void FormatNoread(int forced) {
    // With filters the slot walk already put a message into every empty slot.
    if (filtersInUse() > 0 && !FormatBufEmpty()) return;
    int good = gReadCycleInfo.wGoodCount;
    if (good >= labelSlots()) return;
    // forced overrides only this test; noreadStatus must be on in either case.
    if (!forced && gRamPara.symbolDataOutputMode == OUTDATA_DISABLED) return;
    // With 4 expected symbols and 1 good one, three messages are added.
    if (gRamPara.noreadStatus) FormatNoreadMsg(labelSlots() - good);
}

void ProcessNoreadLabels() {
    // In OUTDATA_ALL_GOOD mode a short cycle leaves here before bNoRead is set, so it also causes
    // no count, LED, beep or no-read output.
    if (gReadCycleInfo.wGoodCount >= labelSlots() || gRamPara.symbolDataOutputMode == OUTDATA_ALL_GOOD) return;
    gReadCycleInfo.bNoRead = 1;
    AddNoReadCount();
    SetLED1(1);
    // Moves the sequence on although nothing was read, and saves the masters only if that changed
    // them.
    if (gRamPara.matchcodeType == MATCHCODE_SEQUENTIAL && gRamPara.sequenceOnNoread) {
        SequenceMasterLabel();
        if (MasterLabelsChanged()) SaveChangedMasterLabels();
    }
    if (gRamPara.beeperMode == 2) BeepOnNoRead();
    if (gRamPara.noreadStatus && gRamPara.symbolDataOutputMode != OUTDATA_DISABLED) FormatNoread(0);
}

void ProcessTrailer() {
    // Taken first so that the printed duration is current; lCycleTime is updated even when the
    // duration is not output.
    UpdateReadCycleTime();
    char text[48];
    if (gRamPara.readDurationStatus) {
        addSeparator(gRamPara.readDurationSeparator);
        std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(gReadCycleInfo.lCycleTime));
        addText(text);
    }
    if (gRamPara.cycleIdOrReport == 1) {
        addSeparator(gRamPara.cycleIdSeparator);
        std::snprintf(text, sizeof text, "CycleID=0x%X", static_cast<unsigned>(GetReadCycleId()));
        addText(text);
    }
}

// --- outputs -----------------------------------------------------------------------------------

void DriveReaderOutput(int index, int on) {
    if (index < 0 || index > 2) return;
    if (auto routine = gReaderStatistic.trend[index].outputRoutine)
        routine(index, on);
    else
        LogicOut(index, on);
}

// Releases latch-mode-2 outputs whose condition this cycle's result contradicts; a
// mismatch-or-no-read output is released only by a match. In a cycle with both bMatch and bNoRead,
// a no-read output goes off here and OutputRelaysNow turns it on again. In the reverse order it
// would end up off.
void CheckRelaysOffNow() {
    const stReadCycleInfo& info = gReadCycleInfo;
    for (int i = 0; i < 3; ++i) {
        const OUTPUT_BLOCK& o = gRamPara.output[i];
        uint8_t cond = o.outputOn;
        if (cond == OUTCOND_TREND || cond == OUTCOND_DIAGNOSTICS || o.outputMode != OUTMODE_LATCH2) continue;
        bool off = false;
        if (info.bMatch && cond != OUTCOND_MATCH_OR_GOODREAD) off = true;
        if (info.bMismatch && (cond == OUTCOND_MATCH_OR_GOODREAD || cond == OUTCOND_NOREAD)) off = true;
        if (info.bNoRead && (cond == OUTCOND_MATCH_OR_GOODREAD || cond == OUTCOND_MISMATCH)) off = true;
        if (off) DriveReaderOutput(i, 0);
    }
}

// Only switches outputs on; releasing them is left to the other functions and the IO.
void OutputRelaysNow() {
    const stReadCycleInfo& info = gReadCycleInfo;
    for (int i = 0; i < 3; ++i) {
        const OUTPUT_BLOCK& o = gRamPara.output[i];
        stOutputTrend& t = gReaderStatistic.trend[i];
        switch (o.outputOn) {
        case OUTCOND_TREND: {
            uint8_t* trend = o.trendMode == 1 ? &t.noreadTrend : o.trendMode == 0 ? &t.mismatchTrend
                             : o.trendMode == 2 ? &t.readsPerTrigTrend : nullptr;
            // Activation restarts the count: with numberToOutput 3 the output fires when the trend
            // reaches 3, and counting begins again from 0.
            if (trend && *trend >= o.numberToOutput) {
                activate(i);
                *trend = 0;
                t.triggersInPeriod = 0;
            }
            break;
        }
        // The grade settings are pairs: element 2m enables metric m and element 2m + 1 holds its
        // limit. A higher number is a worse grade, so with limit 2 a grade of 3 activates the
        // output and a grade of 2 does not. One bad symbol is enough and ends all the loops.
        case OUTCOND_VALIDATION: {
            bool worse = false;
            for (int m = 0; m < 4 && !worse; ++m) {
                if (!o.gradeOut[2 * m]) continue;
                for (int r = GetNextReadCycleRec(-1, 0); r < recordCount() && !worse; r = GetNextReadCycleRec(r, 0))
                    worse = GetAIMGrade(&gReadCycleRecA[r].sym, m) > o.gradeOut[2 * m + 1];
            }
            // DPM grades are checked the same way, but only if no AIM grade has already exceeded
            // its limit.
            for (int m = 0; m < 4 && !worse; ++m) {
                if (!o.extraGradeOut[2 * m]) continue;
                for (int r = GetNextReadCycleRec(-1, 0); r < recordCount() && !worse; r = GetNextReadCycleRec(r, 0))
                    worse = GetDPMGrade(&gReadCycleRecA[r].sym, m) > o.extraGradeOut[2 * m + 1];
            }
            if (worse) activate(i);
            break;
        }
        case OUTCOND_MATCH_OR_GOODREAD:
            if (info.bMatch) activate(i);
            break;
        case OUTCOND_MISMATCH:
            if (info.bMismatch) activate(i);
            break;
        case OUTCOND_NOREAD:
            if (info.bNoRead) activate(i);
            break;
        case OUTCOND_MISMATCH_OR_NOREAD:
            if (info.bMismatch || info.bNoRead) activate(i);
            break;
        default:
            break;   // diagnostics, in-cycle and strobe outputs are driven by the IO
        }
    }
}

// Looks at the mode alone, so unlike CheckRelaysOffNow it also releases trend and diagnostics
// outputs.
void RelaysOffEnterReadCycle() {
    for (int i = 0; i < 3; ++i)
        if (gRamPara.output[i].outputMode == OUTMODE_LATCH3) DriveReaderOutput(i, 0);
}

// --- good-read indicators ----------------------------------------------------------------------

void ProcessReadLEDs() {
    // Clears the LED that ProcessNoreadLabels lights on a no-read.
    SetLED1(0);
    if (gRamPara.gradeLedMode == 0) {
        SetLED5(1);
        return;
    }
    // The other LED functions are disabled and all LEDs cleared before the grade is shown. If the
    // cycle has no qualified Data Matrix symbol, the LEDs stay cleared.
    sysDigitEnableLinkActivity(0);
    sysDigitEnableTrigLED(0);
    SetLEDAll(0);
    for (int r = GetNextReadCycleRec(-1, 0); r < recordCount(); r = GetNextReadCycleRec(r, 0)) {
        const stSymbolRec& s = gReadCycleRecA[r].sym;
        if (s.aimId != 'd') continue;
        char letter = gRamPara.gradeLedMode == 1 ? GetAIMGradeLED(&s, gRamPara.aimGrade)
                                                 : GetDPMGradeLED(&s, gRamPara.dpmGradeSelector);
        SetGradeLED(letter);
        // Only the first qualified Data Matrix symbol is graded on the LEDs.
        break;
    }
}

void GreenFloodOnGoodRead() {
    const stReadCycleInfo& info = gReadCycleInfo;
    bool flash = false;
    switch (gRamPara.greenLedMode) {
    case 1: flash = true; break;
    case 2: flash = gRamPara.triggerMode == 0 || gRamPara.triggerMode == 6; break;
    // Modes 3 and 4 need an unmixed result: a cycle with a match and a mismatch flashes in
    // neither.
    case 3: flash = info.bMatch && !info.bMismatch && !info.bNoRead; break;
    case 4: flash = info.bMismatch && !info.bMatch && !info.bNoRead; break;
    default: break;
    }
    if (flash) GreenFloodDuration(gRamPara.ledOnTime * 10);
}

void GoodReadIndicators() {
    ProcessReadLEDs();
    GreenFloodOnGoodRead();
    // Beeper mode 1 sounds here, mode 2 in ProcessNoreadLabels, so a setting beeps for one kind of
    // result only.
    if (gRamPara.beeperMode == 1) BeepOnGoodRead();
}

// --- installation ------------------------------------------------------------------------------

void ResultOutputInstallServices() {
    gProcessReqTable[PRC_VALIDATION_0].work = [](UNSIGNED port) { ValidationReport(0, static_cast<int>(port)); };
    gProcessReqTable[PRC_VALIDATION_1].work = [](UNSIGNED port) { ValidationReport(1, static_cast<int>(port)); };
    gAppIoServices.relaysOffEnterReadCycle = RelaysOffEnterReadCycle;
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(catchFarError),
        VX_SHELL_COMMAND(wex_TxQueCount),
    };
    // Set only when registration succeeds, so a failed attempt is repeated at the next call; the
    // assignments above simply store the same routines again.
    static bool registered = false;
    if (!registered) registered = vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK;
}
