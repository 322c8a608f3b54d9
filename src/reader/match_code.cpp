/*
 * Decides what a read cycle outputs: filters admit symbols to label slots, and qualified symbols
 * are compared with the master symbols held in gRamPara. IsMatchCodeNeed drives the matching: it
 * learns new masters if asked, lets MatchMasterLabels pick the match kind, turns the mismatch
 * count into output counts and flags, and then saves changed masters. Masters lie in equal slots
 * of one pool, with their lengths in a separate array. The match functions write matchStatus into
 * the cycle's records and return a mismatch count, which is 0 for a cycle without qualified
 * symbols.
 */
#include "reader/match_code.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "reader/image_record.h"
#include "reader/image_task.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "reader/result_output.h"
#include "runtime/debug_log.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"
#include "settings/settings_file.h"

// The row index is the symbology number. Letters repeat, so GetFilterType tries the symbology's
// own row first: 'C' with 7 gives 7, while 'C' with 0 gives 3, from the first 'C' row.
const OOFID_ROW OOFIDTable[kOOFIDRows] = {
    {0, 0},    {'I', 1},  {'A', 2},  {'C', 3},  {'F', 4},  {'E', 5},  {'L', 6},
    {'C', 7},  {'G', 8},  {'p', 9},  {'e', 10}, {'L', 11}, {'e', 12}, {'b', 13},
    {'d', 14}, {'Q', 15}, {'Q', 16}, {'z', 17}, {'Y', 18},
};

namespace {

// Masters changed in RAM since the last save of the power-on set.
bool gMastersChanged = false;

// Kept between 1 and kMasterLabelSlots, so masterSlotSize cannot divide by zero.
int masterDbSize() {
    int n = gRamPara.masterLabelDbSize;
    if (n < 1) n = 1;
    if (n > kMasterLabelSlots) n = kMasterLabelSlots;
    return n;
}

// A size of 0 or less, or one too large for the pool, becomes an equal share. With a 1000-byte
// pool and 10 masters, 40 stays 40 while 0 and 150 become 100. A new size or master count can
// shift the slots without moving their bytes.
int masterSlotSize() {
    int limit = kMasterLabelPool / masterDbSize();
    int s = gRamPara.masterLabelSlotSize;
    return (s <= 0 || s > limit) ? limit : s;
}

int masterLength(int k) {
    int len = gRamPara.masterLabelLength[k];
    int slot = masterSlotSize();
    return len > slot ? slot : len;
}

const uint8_t* dataOf(const stReadCycleRec& r) { return reinterpret_cast<const uint8_t*>(r.sym.pData); }

// Qualified records in record order.
template <typename F>
void forEachQualified(F f) {
    int n = gwNumLabelInReadCycle;
    if (n > kMaxReadCycleRecs) n = kMaxReadCycleRecs;
    for (int i = 0; i < n; ++i)
        if (gReadCycleRecA[i].qualified) f(gReadCycleRecA[i]);
}

stReadCycleRec* firstQualified() {
    int n = gwNumLabelInReadCycle;
    if (n > kMaxReadCycleRecs) n = kMaxReadCycleRecs;
    for (int i = 0; i < n; ++i)
        if (gReadCycleRecA[i].qualified) return &gReadCycleRecA[i];
    return nullptr;
}

bool exactMatch(const stReadCycleRec& r, int masters) {
    for (int k = 0; k < masters; ++k) {
        const uint8_t* m = PointToMasterLabelByIndex(k);
        if (m && static_cast<uint32_t>(masterLength(k)) == r.sym.length &&
            (r.sym.length == 0 || std::memcmp(m, dataOf(r), r.sym.length) == 0))
            return true;
    }
    return false;
}

// matchStart counts from 1. Start 3 and length 4 give end 6, so bytes 2 to 5 are compared, and a
// symbol or master shorter than 6 cannot match. With length 0 it is enough that both reach end.
bool blockMatch(const stReadCycleRec& r, int masters) {
    int start = gRamPara.matchStart;
    int len = gRamPara.matchLength;
    int end = start + len - 1;
    if (static_cast<int>(r.sym.length) < end) return false;
    for (int k = 0; k < masters; ++k) {
        const uint8_t* m = PointToMasterLabelByIndex(k);
        if (!m || masterLength(k) < end) continue;
        if (len == 0 || std::memcmp(m + start - 1, dataOf(r) + start - 1, static_cast<size_t>(len)) == 0)
            return true;
    }
    return false;
}

// Exact or block match of every qualified record against the first `masters` masters.
int matchAll(int masters) {
    int mismatches = 0;
    bool block = gRamPara.matchStart != 0;
    forEachQualified([&](stReadCycleRec& r) {
        bool ok = block ? blockMatch(r, masters) : exactMatch(r, masters);
        r.matchStatus = ok ? MATCH_MATCH : MATCH_MISMATCH;
        if (!ok) ++mismatches;
    });
    return mismatches;
}

int qualifiedCount() {
    int n = 0;
    forEachQualified([&](stReadCycleRec&) { ++n; });
    return n;
}

// The record of the pool that holds the image id, or null.
stImageInfo* findPoolImage(uint32_t id) {
    if (id == 0) return nullptr;
    stFrameGrabObject* fg = FrameGrabObject();
    if (!fg) return nullptr;
    for (int i = 0; i < fg->imageCount; ++i)
        if (fg->images[i].imageId == id) return &fg->images[i];
    return nullptr;
}

int sequenceStepValue() {
    // The cast reads the setting as signed, so 65535 is -1 and gives a step of 1. The direction
    // comes from sequentialMatching, not from this sign.
    int v = static_cast<int16_t>(gRamPara.sequenceStep);
    return std::abs(v);
}

// Digit-wise add (sign 1) or subtract (sign -1), keeping the field's width.
int bigNumStep(uint8_t* field, int width, const char* step, int sign) {
    int steps = static_cast<int>(std::strlen(step));
    if (width > 128 || width < steps) return 0;
    int carry = 0;
    int j = steps - 1;
    for (int i = width - 1; i >= 0; --i) {
        uint8_t c = field[i];
        if (c < '0' || c > '9') continue;   // wild-card places keep their character
        // Step digits are used up from the right, one per digit place, and then count as 0. Adding
        // 1 to 1*9 gives 2*0, as the carry passes over the wild card; subtracting 1 from 100 gives
        // 099.
        int d = j >= 0 ? step[j--] - '0' : 0;
        int v = (c - '0') + sign * (d + carry);
        carry = 0;
        if (v > 9) { v -= 10; carry = 1; }
        if (v < 0) { v += 10; carry = 1; }
        field[i] = static_cast<uint8_t>('0' + v);
    }
    // A carry out of the leftmost digit is dropped: 999 plus 1 becomes 000 and still returns 1.
    return 1;
}

}  // namespace

// --- symbology of a symbol ----------------------------------------------------------------

int GetFilterType(uint8_t aimLetter, int symbology) {
    if (symbology > 0 && symbology < kOOFIDRows && OOFIDTable[symbology].aimLetter == aimLetter)
        return OOFIDTable[symbology].codeType;
    for (int i = 0; i < kOOFIDRows; ++i)
        if (OOFIDTable[i].aimLetter == aimLetter) return OOFIDTable[i].codeType;
    return 0;
}

// --- output filters -------------------------------------------------------------------------

int UserStringMatch(const FILTER_ENTRY* filter, const stSymbolRec* symbol) {
    const uint8_t* s = filter->data;
    size_t slen = strnlen(reinterpret_cast<const char*>(s), sizeof filter->data - 1);
    const uint8_t* d = reinterpret_cast<const uint8_t*>(symbol->pData);
    size_t dlen = symbol->length;
    if (slen > 0 && s[0] == filter->wildcard) return 1;
    for (size_t i = 0;; ++i) {
        // Tested before either end, so a wild card also accepts an empty rest. With * as wild card
        // and ? as placeholder, A?3* takes AB3 and AB345 but not AB4.
        if (i < slen && s[i] == filter->wildcard) return 1;
        if (i == slen) return i == dlen ? 1 : 0;
        if (i == dlen) return 0;
        if (s[i] != filter->placeholder && s[i] != d[i]) return 0;
    }
}

// A zero field sets no condition, so an all-zero filter accepts every symbol. databaseNumber
// counts from 1 and dbIndex from 0: number 3 accepts index 2.
int FilterCompare(const FILTER_ENTRY* filter, const stSymbolRec* symbol) {
    if (filter->codeType != 0 && filter->codeType != symbol->symbology) return 0;
    if (filter->length != 0 && filter->length != symbol->length) return 0;
    if (filter->data[0] != 0 && !UserStringMatch(filter, symbol)) return 0;
    if (filter->databaseNumber != 0 && filter->databaseNumber != symbol->dbIndex + 1) return 0;
    return 1;
}

// Returns 1 if the symbol is admitted. With claim 0 this is a test that changes nothing; otherwise
// the slot is marked taken and its number goes into filterIndex. An index of -1 marks a free slot.
// Without filters no slot is claimed.
int MatchOutputFilter(stSymbolRec* symbol, int claim) {
    int filters = gRamPara.numberOfFilters;
    if (filters > kFilterEntries) filters = kFilterEntries;
    if (filters == 0) return 1;
    int labels = gRamPara.numberOfLabels;
    if (labels > kMaxReadCycleRecs) labels = kMaxReadCycleRecs;

    if (labels >= filters) {
        for (int j = 0; j < labels; ++j) {
            if (LabelOrderA[j].index != -1) continue;
            // Slot j belongs to filter j, and slots past the last filter take whatever comes. With
            // 2 filters and 3 labels, a symbol that fails both can still get slot 2.
            if (j >= filters || FilterCompare(&gRamPara.filter[j], symbol)) {
                if (claim) {
                    LabelOrderA[j].index = 0;
                    symbol->filterIndex = static_cast<int16_t>(j);
                }
                return 1;
            }
        }
        return 0;
    }

    // More filters than label slots: any filter admits the symbol to the first free slot
    // (only the label slots are ever output, so none beyond them is claimed).
    int v = -1;
    for (int j = 0; j < labels && v < 0; ++j)
        if (LabelOrderA[j].index == -1) v = j;
    if (v < 0) return 0;
    for (int k = 0; k < filters; ++k) {
        if (FilterCompare(&gRamPara.filter[k], symbol)) {
            if (claim) {
                LabelOrderA[v].index = 0;
                symbol->filterIndex = static_cast<int16_t>(v);
            }
            return 1;
        }
    }
    return 0;
}

// --- masters --------------------------------------------------------------------------------

uint8_t* PointToMasterLabelByIndex(int k) {
    if (k < 0 || k >= masterDbSize()) return nullptr;
    return gRamPara.masterLabelPool + k * masterSlotSize();
}

// Masters are numbered from 1 here and from 0 in PointToMasterLabelByIndex. A symbol longer than
// the slot is refused whole, leaving the old master and its length in place.
void SaveNewMasterLabel(stReadCycleRec* record, int master) {
    if (master < 1 || master > masterDbSize()) return;
    uint8_t* m = PointToMasterLabelByIndex(master - 1);
    uint32_t len = record->sym.length;
    if (!m || len > static_cast<uint32_t>(masterSlotSize())) return;
    if (len) std::memcpy(m, record->sym.pData, len);
    gRamPara.masterLabelLength[master - 1] = static_cast<uint16_t>(len);
    record->learned = 1;
    gMastersChanged = true;
}

void SaveAllNewMasterLabel(int first) {
    if (first == 0 || first > masterDbSize()) return;
    stReadCycleRec* r0 = firstQualified();
    uint32_t slot = static_cast<uint32_t>(masterSlotSize());
    if (!r0 || r0->sym.length > slot) return;
    int k = first;
    bool fits = true;
    forEachQualified([&](stReadCycleRec& r) {
        // Returning from the lambda does not end the walk, so fits blocks the later records once
        // one is too long. Starting at 3 with 4 masters, three symbols fill 3 and 4, and
        // SaveNewMasterLabel refuses the third.
        if (!fits || r.sym.length > slot) { fits = false; return; }
        SaveNewMasterLabel(&r, k++);
    });
}

int AddBigNumInASCII(uint8_t* field, int width, const char* step) { return bigNumStep(field, width, step, 1); }

int SubBigNumInASCII(uint8_t* field, int width, const char* step) { return bigNumStep(field, width, step, -1); }

// Advances master 0 in place. With matchStart 3, matchLength 4 and step 1, AB0099 becomes AB0100.
// A field with anything but digits and wild cards is refused before a byte changes.
int SequenceMasterLabel() {
    uint8_t* m = PointToMasterLabelByIndex(0);
    if (!m) return 0;
    int len0 = masterLength(0);
    uint8_t* field = m;
    int width = len0;
    if (gRamPara.matchStart != 0) {
        // The block must lie inside master 0: never advance bytes beyond its length.
        int start = gRamPara.matchStart;
        width = gRamPara.matchLength;
        if (len0 < width || start - 1 + width > len0) return 0;
        field = m + start - 1;
    }
    for (int i = 0; i < width; ++i)
        if (!(field[i] >= '0' && field[i] <= '9') && field[i] != gRamPara.wildCardChar) return 0;
    char step[16];
    std::snprintf(step, sizeof step, "%d", sequenceStepValue());
    int ok = gRamPara.sequentialMatching == 0 ? AddBigNumInASCII(field, width, step)
                                              : SubBigNumInASCII(field, width, step);
    if (ok) gMastersChanged = true;
    return ok;
}

// --- match kinds ----------------------------------------------------------------------------

int NormalMatchMasterLabels() {
    int masters = gRamPara.matchcodeType == MATCHCODE_SEQUENTIAL ? 1 : masterDbSize();
    int mismatches = 0;
    forEachQualified([&](stReadCycleRec& r) {
        bool ok = exactMatch(r, masters);
        r.matchStatus = ok ? MATCH_MATCH : MATCH_MISMATCH;
        if (!ok) ++mismatches;
    });
    return mismatches;
}

int BlockMatchMaster() {
    int masters = gRamPara.matchcodeType == MATCHCODE_SEQUENTIAL ? 1 : masterDbSize();
    int mismatches = 0;
    forEachQualified([&](stReadCycleRec& r) {
        bool ok = blockMatch(r, masters);
        r.matchStatus = ok ? MATCH_MATCH : MATCH_MISMATCH;
        if (!ok) ++mismatches;
    });
    return mismatches;
}

// Unlike in the output filters, a wild card stands for one place, and wild cards at the end of the
// master may stay unused. With *, master 12** takes 12, 123 and 1234, but not 12345 or 13.
int WildCardMatching(const uint8_t* master, int masterLen, const uint8_t* data, int dataLen) {
    if (masterLen < dataLen) return 0;
    uint8_t wc = gRamPara.wildCardChar;
    for (int i = 0; i < dataLen; ++i)
        if (master[i] != wc && master[i] != data[i]) return 0;
    for (int i = dataLen; i < masterLen; ++i)
        if (master[i] != wc) return 0;
    return 1;
}

int WildCardMatchMaster() {
    int masters = masterDbSize();
    int mismatches = 0;
    forEachQualified([&](stReadCycleRec& r) {
        bool ok = false;
        for (int k = 0; k < masters && !ok; ++k) {
            const uint8_t* m = PointToMasterLabelByIndex(k);
            ok = m && WildCardMatching(m, masterLength(k), dataOf(r), static_cast<int>(r.sym.length));
        }
        r.matchStatus = ok ? MATCH_MATCH : MATCH_MISMATCH;
        if (!ok) ++mismatches;
    });
    return mismatches;
}

int SequentialMatchMaster() {
    int m = matchAll(1);
    if (m == 0) {
        // A cycle without qualified symbols also has no mismatches, and must not use up a number.
        // If the master cannot be advanced, the cycle counts as a mismatch.
        if (qualifiedCount() > 0 && !SequenceMasterLabel()) m = 1;
    } else if (gRamPara.sequenceOnMismatch) {
        SequenceMasterLabel();
    } else if (gReaderStatistic.lastSequentialResult == MATCH_MATCH && SequenceMasterLabel()) {
        // A symbol may have been skipped: try the next number before calling it a mismatch.
        int again = matchAll(1);
        if (again > 0) {
            m = again;
        } else {
            // With step 1, master 005 and symbol 006, the retry matches at 006 and this call moves
            // on to 007. The skipped number still has to be reported, so the first record is
            // marked as a mismatch again.
            SequenceMasterLabel();
            if (stReadCycleRec* r = firstQualified()) r->matchStatus = MATCH_MISMATCH;
            m = 1;
        }
    }
    gReaderStatistic.lastSequentialResult = m > 0 ? MATCH_MISMATCH : MATCH_MATCH;
    return m;
}

int MatchMasterLabels() {
    int m = 0;
    switch (gRamPara.matchcodeType) {
    case MATCHCODE_ENABLED: m = gRamPara.matchStart == 0 ? NormalMatchMasterLabels() : BlockMatchMaster(); break;
    case MATCHCODE_WILDCARD: m = WildCardMatchMaster(); break;
    case MATCHCODE_SEQUENTIAL: m = SequentialMatchMaster(); break;
    default: return 0;
    }
    if (stImageInfo* img = findPoolImage(glImageID_LastEOF))
        img->state = m > 0 ? IMG_STATE_MISMATCHED : IMG_STATE_MATCHED;
    return m;
}

void IsMatchCodeNeed() {
    stReadCycleInfo& info = gReadCycleInfo;
    uint8_t mode = gRamPara.symbolDataOutputMode;
    int good = info.wGoodCount;
    int labels = gRamPara.numberOfLabels;

    if (gRamPara.matchcodeType != MATCHCODE_OFF) {
        // Learning comes first, so the symbols just stored are among the masters compared in this
        // same cycle.
        if (info.bNewMasterRequest) SaveAllNewMasterLabel(info.bNewMasterRequest);
        int m = MatchMasterLabels();
        if (m > 0) AddWrapped(&gReaderStatistic.mismatchCycles, &gReaderStatistic.mismatchCyclesWrap, 1);
        // Adds to the count already in info, and the outputs below use the sum. With 5 good reads
        // and 2 mismatches, OUTDATA_MATCH gives 3, OUTDATA_MISMATCH 2 and OUTDATA_GOODREAD 5.
        info.wMismatchCount = static_cast<uint16_t>(info.wMismatchCount + m);
        int mis = info.wMismatchCount;
        int out = 0;
        switch (mode) {
        case OUTDATA_MATCH: out = good - mis; break;
        case OUTDATA_MISMATCH: out = mis; break;
        case OUTDATA_GOODREAD: out = good; break;
        // "Only If All Good Reads": the good reads once all of them are in.
        case OUTDATA_ALL_GOOD: out = good >= labels ? good : 0; break;
        default: out = 0; break;
        }
        // A negative result must become 0 before the cast, or -1 would turn into 65535.
        info.wOutputCount = static_cast<uint16_t>(out > 0 ? out : 0);
    } else {
        info.wOutputCount = static_cast<uint16_t>(mode != OUTDATA_DISABLED ? good : 0);
    }
    if (info.wOutputCount > 0) info.bOutputData = 1;
    // With no mismatch but fewer good reads than labels, neither flag is set here.
    if (info.wMismatchCount > 0)
        info.bMismatch = 1;
    else if (good >= labels)
        info.bMatch = 1;
    info.bNewMasterRequest = 0;
    if (gMastersChanged) SaveChangedMasterLabels();
}

// --- keeping the masters ----------------------------------------------------------------------

int MasterLabelsChanged() { return gMastersChanged ? 1 : 0; }

// Returns 1 when written, 0 when nothing changed and -1 on failure. A failure leaves
// gMastersChanged set, so the next call of IsMatchCodeNeed tries again.
int SaveChangedMasterLabels() {
    if (!gMastersChanged) return 0;
    const char* name = ParamSetFileName(1);
    if (!name) return -1;
    std::string path = SettingsConfigPath(name);
    std::unique_ptr<RAM_PARA> stored(new (std::nothrow) RAM_PARA);
    if (!stored) return -1;
    // The stored set is read back and just its master fields are replaced, so other settings
    // changed in RAM do not become permanent.
    long n = SettingsReadFile(path.c_str(), stored.get(), kRamParaSize);
    if (n != static_cast<long>(kRamParaSize) || !RamParaIsValid(stored.get())) {
        DebugWndMsg(DBG_WARN, "Master symbols not saved: no valid power-on set\r\n");
        return -1;
    }
    // Count and slot size go with the pool, because they decide where each master starts.
    stored->masterLabelDbSize = gRamPara.masterLabelDbSize;
    stored->masterLabelSlotSize = gRamPara.masterLabelSlotSize;
    std::memcpy(stored->masterLabelLength, gRamPara.masterLabelLength, sizeof stored->masterLabelLength);
    std::memcpy(stored->masterLabelPool, gRamPara.masterLabelPool, sizeof stored->masterLabelPool);
    RamParaPrepareForSave(stored.get());
    if (!SettingsWriteFile(path.c_str(), stored.get(), kRamParaSize)) {
        DebugWndMsg(DBG_ERROR, "Unable to write parameter file %s\r\n", name);
        return -1;
    }
    gMastersChanged = false;
    return 1;
}
