// The cycle's symbol records, qualification and the session counters.
#include "reader/read_cycle_records.h"

#include <cstring>

#include <tickLib.h>

#include "reader/frame_grabber.h"
#include "reader/match_code.h"
#include "reader/result_output.h"
#include "reader/read_cycle.h"
#include "reader/reader_services.h"
#include "settings/cfg_db.h"
#include "settings/ram_para.h"

// Keeps the symbols decoded during one read cycle and the session totals built from them. A
// decoded symbol in gCurFrameSymbolRecA is compared with the records already held; a repeat raises
// its read count, while a new one takes a record and has its data packed into gbQualLabelBuffer.
// Once read often enough and accepted by the output filter, a record is qualified and counted in
// gReadCycleInfo.wGoodCount, from which the counting functions later update gReaderStatistic.
// ResetReadCycleRec empties the records and rewinds the buffer together, because record data
// pointers lead into that buffer.
stReadCycleRec gReadCycleRecA[kMaxReadCycleRecs];
uint16_t gwNumLabelInReadCycle;
uint8_t gbQualLabelBuffer[kQualLabelBufSize];
uint8_t* gpbNextQualLabelPos = gbQualLabelBuffer;
stLabelOrder LabelOrderA[kMaxReadCycleRecs];
stReaderStatistic gReaderStatistic;

namespace {

// An output without a block of its own falls back to the settings block of the same index, so
// callers never test for null.
OUTPUT_BLOCK* outputBlock(int i) {
    stOutputTrend& t = gReaderStatistic.trend[i];
    return t.pOutputBlock ? t.pOutputBlock : &gRamPara.output[i];
}

uint32_t spaceLeft() {
    return static_cast<uint32_t>(gbQualLabelBuffer + kQualLabelBufSize - gpbNextQualLabelPos);
}

// Copies a symbol into a record, its data appended to the cycle's buffer (the caller
// checked the space).
void storeSymbol(stReadCycleRec* rec, const stSymbolRec& s) {
    rec->sym = s;
    // The structure copy brought the source's pointer along; it is redirected so the record keeps
    // its data after the current-frame symbol changes. No terminator is stored, so readers must go
    // by length.
    rec->sym.pData = reinterpret_cast<char*>(gpbNextQualLabelPos);
    if (s.length && s.pData) memcpy(gpbNextQualLabelPos, s.pData, s.length);
    gpbNextQualLabelPos += s.length;
}

void clearBookkeeping(stReadCycleRec* rec) {
    rec->readCount = 0;
    rec->qualified = 0;
    rec->qualifyAtOnce = 0;
    rec->matchStatus = MATCH_NONE;
    rec->learned = 0;
    memset(rec->auxPrefix, 0, sizeof rec->auxPrefix);
    rec->history[0] = stReadHistory{};
}

// Two reads of one symbol in different database entries count together only when the
// entries look at the same window.
bool sameWindow(const stSymbolRec& a, const stSymbolRec& b) {
    if (gRamPara.activeIndexes == 0 || gRamPara.imageDim != 1) return true;
    // An index outside the table cannot be looked up in ROI_Area_Map, so such symbols match only
    // on equal indexes.
    if (a.dbIndex >= kCfgDbEntries || b.dbIndex >= kCfgDbEntries) return a.dbIndex == b.dbIndex;
    return ROI_Area_Map[a.dbIndex] == ROI_Area_Map[b.dbIndex];
}

}  // namespace

// --- Helpers ---------------------------------------------------------------------------

int CopyBytes(int n, void* destination, const void* source) {
    // memmove lets the two ranges overlap. The return value is n unchanged, even when it is zero
    // or negative and nothing was copied.
    if (n > 0) memmove(destination, source, static_cast<size_t>(n));
    return n;
}

int CompareSymbols(const stSymbolRec* a, const stSymbolRec* b) {
    if (a->aimId != b->aimId || a->length != b->length) return 0;
    // Two empty symbols with the same aimId are equal whatever their pointers, so this must come
    // before the null test.
    if (a->length == 0) return 1;
    if (!a->pData || !b->pData) return 0;
    return memcmp(a->pData, b->pData, a->length) == 0 ? 1 : 0;
}

// The first differing byte decides, compared unsigned: 62 when a is higher, 60 when it is lower,
// 61 when all n bytes agree or n is zero.
int CompareByteStream(int n, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i]) return b[i] < a[i] ? 62 : 60;
    }
    return 61;
}

// --- Records ---------------------------------------------------------------------------

void ResetReadCycleRec() {
    gwNumLabelInReadCycle = 0;
    gpbNextQualLabelPos = gbQualLabelBuffer;
    // Only the bookkeeping is cleared. The old symbol stays in place, so a record's contents mean
    // nothing unless its index is below gwNumLabelInReadCycle.
    for (stReadCycleRec& r : gReadCycleRecA) clearBookkeeping(&r);
}

int GetNextReadCycleRecAIndex() {
    if (gwNumLabelInReadCycle >= kMaxReadCycleRecs) return -1;
    return gwNumLabelInReadCycle++;
}

// Searches after index, so passing the previous result walks the qualified records. A status other
// than match or mismatch accepts any of them, and the record count, not -1, marks the end.
int GetNextReadCycleRec(int index, uint8_t status) {
    for (int i = index + 1; i < gwNumLabelInReadCycle; ++i) {
        const stReadCycleRec& r = gReadCycleRecA[i];
        if (!r.qualified) continue;
        if ((status == MATCH_MISMATCH || status == MATCH_MATCH) && r.matchStatus != status) continue;
        return i;
    }
    return gwNumLabelInReadCycle;
}

int Get1stReadCycleRec(uint8_t status) { return GetNextReadCycleRec(-1, status); }

// Counts one read of the record and returns 1 only when this read qualifies it and the cycle then
// has enough symbols. With goodDecodesNeeded at 2, the first read returns 0 with readCount 1; the
// second goes on to the filter. A refused record stays unqualified and is tried again at its next
// read.
int AllLabelsAreDone(stReadCycleRec* rec) {
    uint16_t n = rec->readCount;
    // The count stops at 0xFFFF, since wrapping to 0 would make a much-read symbol look new.
    if (rec->readCount != 0xFFFF) ++rec->readCount;
    if (rec->qualified) return 0;
    if (n < kReadHistoryLen) rec->history[n].decodeSeq = rec->sym.decodeSeq;
    if (rec->readCount < gRamPara.goodDecodesNeeded && !rec->qualifyAtOnce) return 0;
    if (!MatchOutputFilter(&rec->sym, 1)) return 0;
    rec->qualified = 1;
    if (n < kReadHistoryLen) rec->history[n].qualifying = 1;
    ++gReadCycleInfo.wGoodCount;
    return gReadCycleInfo.wGoodCount >= gRamPara.numberOfLabels ? 1 : 0;
}

int CheckNSaveLabel() {
    stSymbolRec& s = gCurFrameSymbolRecA;
    if (s.length == 0) return 0;
    if (s.bConfigSymbol) {
        StartBarcodeConfig(BCCFG_SYMBOL);
        return 1;
    }
    for (int i = 0; i < gwNumLabelInReadCycle; ++i) {
        stReadCycleRec& r = gReadCycleRecA[i];
        if (!CompareSymbols(&r.sym, &s) || !sameWindow(r.sym, s)) continue;
        if (r.sym.imageId == s.imageId) return 0;   // the same image reads once
        r.sym.imageId = s.imageId;
        r.sym.decodeSeq = s.decodeSeq;
        return AllLabelsAreDone(&r);
    }
    // After the good-read latch no new symbol is admitted, but repeats of stored ones were already
    // counted in the loop above.
    if (gReadCycleInfo.bGoodRead) return 0;
    if (!MatchOutputFilter(&s, 0)) return 0;
    // Space is checked before a record is claimed, so a symbol that does not fit leaves no
    // half-filled record behind.
    if (s.length > spaceLeft()) return 0;
    int idx = GetNextReadCycleRecAIndex();
    if (idx < 0) return 0;
    stReadCycleRec& r = gReadCycleRecA[idx];
    clearBookkeeping(&r);
    storeSymbol(&r, s);
    return AllLabelsAreDone(&r);
}

int CheckNSaveContinuousOne() {
    stSymbolRec& s = gCurFrameSymbolRecA;
    if (s.length == 0) return 0;
    stReadCycleRec& r0 = gReadCycleRecA[0];
    // A nonzero readCount shows that record 0 holds a live symbol; after a reset the old symbol is
    // still there and must not pass for a repeat.
    if (r0.readCount != 0 && CompareSymbols(&r0.sym, &s)) {
        if (!gReadCycleParam.bEndOnNewTrigger) gReadCycleInfo.bGoodRead = 1;
        gReadCycleInfo.wGoodCount = 1;
        gwNumLabelInReadCycle = 1;
        return 0;
    }
    if (!MatchOutputFilter(&s, 0)) return 1;
    // Record 0 is replaced: the buffer starts over with its data.
    if (s.length > kQualLabelBufSize) return 0;
    gpbNextQualLabelPos = gbQualLabelBuffer;
    clearBookkeeping(&r0);
    storeSymbol(&r0, s);
    gwNumLabelInReadCycle = 1;
    gReadCycleInfo.wGoodCount = 1;
    r0.readCount = 1;
    r0.qualified = 1;
    r0.history[0].decodeSeq = s.decodeSeq;
    r0.history[0].qualifying = 1;
    gReadCycleInfo.bGoodRead = 1;
    return 1;
}

void ProcessGoodReads() {
    // (The auxiliary-label check has nothing to add on this reader.)
    uint16_t g = gReadCycleInfo.wGoodCount;
    if (g > 0) {
        // In this output mode nothing is counted or formatted until the full number of symbols has
        // qualified; the return also skips the reads-per-trigger check.
        if (gRamPara.symbolDataOutputMode == 4 && g < gRamPara.numberOfLabels) return;
        if (!gReadCycleInfo.bGoodRead) IsMatchCodeNeed();
        AddGoodReadCount();
        AddMisMatchCount();
        if (gReadCycleInfo.bOutputData) FormatOutputLabelData();
    }
    CheckReadsPerTrig();
}

void ProcessEOF() {
    ++gReadCycleInfo.lFramesProcessed;
    // In this capture mode each finished image requests the next, which keeps frames coming.
    if (gRamPara.captureMode == 1) gReaderImagePipe.grabCapture(1);
}

// Unsigned subtraction gives the right difference even when the tick counter wraps during the
// cycle.
void UpdateReadCycleTime() { gReadCycleInfo.lCycleTime = tickGet() - gReadCycleInfo.lStartTick; }

void ProcessNoreadcycle() {
    if (gReadCycleInfo.wGoodCount < gRamPara.numberOfLabels)
        AddWrapped(&gReaderStatistic.noreadCycles, &gReaderStatistic.noreadCyclesWrap, 1);
}

void ResetFrameCountMember() {
    gCurFrameSymbolRecA.imageId = 1;
    if (gReaderServices.resetIMGRecord) gReaderServices.resetIMGRecord(2);
}

// --- Counters --------------------------------------------------------------------------

void AddWrapped(uint32_t* counter, uint8_t* wraps, uint32_t n) {
    uint64_t v = static_cast<uint64_t>(*counter) + n;
    // A counter may rest at exactly kCounterWrap; one more makes it 1 and adds a wrap. The sum is
    // 64-bit so that it cannot overflow before the reduction.
    while (v > kCounterWrap) {
        v -= kCounterWrap;
        ++*wraps;
    }
    *counter = static_cast<uint32_t>(v);
}

void AddTriggerCount() {
    AddWrapped(&gReaderStatistic.triggerCount, &gReaderStatistic.triggerCountWrap, 1);
    ++gReaderStatistic.cycles;
    for (int i = 0; i < 3; ++i) {
        stOutputTrend& t = gReaderStatistic.trend[i];
        // The count stops at the period length, which is the value TrigPeriodResetTrendCnt waits
        // for before it clears the trends.
        if (t.triggersInPeriod < outputBlock(i)->trendPeriod) ++t.triggersInPeriod;
    }
}

void TrigPeriodResetTrendCnt() {
    for (int i = 0; i < 3; ++i) {
        stOutputTrend& t = gReaderStatistic.trend[i];
        OUTPUT_BLOCK* o = outputBlock(i);
        // A trendPeriod of 0 never passes this test, so its trends are cleared on every call.
        if (t.triggersInPeriod < o->trendPeriod) continue;
        t.mismatchTrend = t.noreadTrend = t.triggersInPeriod = t.readsPerTrigTrend = 0;
        if (o->outputOn == 4 && o->outputMode == 2 && t.outputRoutine) t.outputRoutine(i, 0);
    }
}

void AddGoodReadCount() {
    uint16_t g = gReadCycleInfo.wGoodCount, m = gReadCycleInfo.wMismatchCount;
    // A cycle whose every symbol mismatched is no good read for the read rate.
    if (g > m) ++gReaderStatistic.goodCycles;
    // With 3 qualified symbols and 1 mismatch, goodReads grows by 2 while goodCycles grows by 1.
    if (g > m) AddWrapped(&gReaderStatistic.goodReads, &gReaderStatistic.goodReadsWrap, g - m);
}

void AddMisMatchCount() {
    uint16_t m = gReadCycleInfo.wMismatchCount;
    AddWrapped(&gReaderStatistic.mismatches, &gReaderStatistic.mismatchesWrap, m);
    for (int i = 0; i < 3; ++i) {
        stOutputTrend& t = gReaderStatistic.trend[i];
        if (t.mismatchTrend < outputBlock(i)->numberToOutput)
            t.mismatchTrend = static_cast<uint8_t>(t.mismatchTrend + m);
    }
}

void AddNoReadCount() {
    // Signed arithmetic is needed because more symbols than requested may qualify. With 4 wanted
    // and 1 good, 3 are added; a zero or negative result adds nothing.
    int missing = static_cast<int>(gRamPara.numberOfLabels) - gReadCycleInfo.wGoodCount;
    if (missing <= 0) return;
    AddWrapped(&gReaderStatistic.noreadLabels, &gReaderStatistic.noreadLabelsWrap,
               static_cast<uint32_t>(missing));
    for (int i = 0; i < 3; ++i) {
        stOutputTrend& t = gReaderStatistic.trend[i];
        if (t.noreadTrend < outputBlock(i)->numberToOutput)
            t.noreadTrend = static_cast<uint8_t>(t.noreadTrend + missing);
    }
}

void ResetTriggerCounter() {
    gReaderStatistic.triggerCount = 0;
    gReaderStatistic.triggerCountWrap = 0;
}

// Kind 1 clears kinds 3 to 8 through recursion. The cycles and goodCycles totals are untouched, so
// the read rate carries on; kind 6 also restarts the numbers GetReadCycleId returns.
void ClearStatisticCounter(int kind) {
    stReaderStatistic& s = gReaderStatistic;
    switch (kind) {
    case 1:
        for (int k = 3; k <= 8; ++k) ClearStatisticCounter(k);
        break;
    case 3: s.noreadCycles = 0; s.noreadCyclesWrap = 0; break;
    case 4: s.mismatchCycles = 0; s.mismatchCyclesWrap = 0; break;
    case 5: s.noreadLabels = 0; s.noreadLabelsWrap = 0; break;
    case 6: ResetTriggerCounter(); break;
    case 7: s.goodReads = 0; s.goodReadsWrap = 0; break;
    case 8: s.mismatches = 0; s.mismatchesWrap = 0; break;
    default: break;
    }
}

void ClearReaderStatistic() {
    stOutputTrend kept[3];
    // The block pointers and output routines are bindings rather than statistics, so they are
    // saved across the wipe; the trend counts are not restored.
    memcpy(kept, gReaderStatistic.trend, sizeof kept);
    gReaderStatistic = stReaderStatistic{};
    for (int i = 0; i < 3; ++i) {
        gReaderStatistic.trend[i].pOutputBlock = kept[i].pOutputBlock;
        gReaderStatistic.trend[i].outputRoutine = kept[i].outputRoutine;
    }
}

void CheckReadsPerTrig() {
    if (!gReadCycleParam.bCountReadsPerTrig) return;
    for (int r = 0; r < gwNumLabelInReadCycle; ++r) {
        const stReadCycleRec& rec = gReadCycleRecA[r];
        if (!rec.qualified) continue;
        for (int i = 0; i < 3; ++i) {
            // Counts qualified symbols read too few times: a threshold of 5 and a readCount of 3
            // add one, while 5 reads add none.
            if (outputBlock(i)->readsThreshold > rec.readCount) ++gReaderStatistic.trend[i].readsPerTrigTrend;
        }
    }
}

uint32_t GetReadCycleReadRate() {
    uint32_t cycles = gReaderStatistic.cycles;
    if (cycles == 0) return 0;
    // Adding half the divisor rounds to the nearest percent: 2 good cycles of 3 give (200 + 1) / 3
    // = 67.
    uint64_t rate = (static_cast<uint64_t>(gReaderStatistic.goodCycles) * 100 + cycles / 2) / cycles;
    return rate > 100 ? 100 : static_cast<uint32_t>(rate);
}

uint32_t GetReadCycleId() { return gReaderStatistic.triggerCount; }
