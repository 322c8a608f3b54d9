// The symbol records of a read cycle and the reader's session counters.
//
// The decoding engine fills Label for each symbol it finds and calls ip_PostDecode,
// which copies Label into gCurFrameSymbolRecA (under sem_TaskLock) and posts 0x40 to
// the reader. Only the reader task then reads gCurFrameSymbolRecA and writes the cycle
// records and counters; the output, the report, the field bus and the setup tool read
// the records after the cycle.
//
// These are in-memory records: stSymbolRec holds a pointer, so its size on a 64-bit
// host differs from the board's. Nothing may depend on the size; only the offsets
// before the data pointer are the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kMaxReadCycleRecs = 100;          // records per cycle
constexpr int kQualLabelBufSize = 3001;         // data bytes of all records of a cycle
constexpr int kPreQualLabelBufSize = 3000;      // data of the symbol being reported
constexpr int kReadHistoryLen = 10;             // reads remembered per record
constexpr uint32_t kCounterWrap = 999999999;    // host-readable counters wrap here

// Match status of a record.
enum : uint8_t { MATCH_NONE = 0, MATCH_MISMATCH = 3, MATCH_MATCH = 4 };

struct stDpmMeasure {
    int32_t value;
    uint8_t reserved[4];
    uint32_t percentA;
    uint32_t percentB;
};

// Quality metrics, in the order the engine fills them.
struct stSymbolQuality {
    int32_t contrast;            // symbol contrast, %
    int32_t printGrowth;         // hundredths, signed
    int32_t axialNonUniformity;  // hundredths
    int32_t unusedEC;            // unused error correction, %
    int32_t dx, dy, dnom, dmax, dmin;   // %
    int32_t xavg, yavg;          // tenths
    int32_t eact, emax;
    int32_t reserved;
    int32_t cellDamage;          // %
    int32_t pixelsPerElement;    // tenths
    int32_t eccLevel;
    int32_t columns, rows;
    int32_t quietZone;           // 1 pass, 0 fail
};

struct stPoint {
    int32_t x, y;
};

// One decoded symbol (the type of Label, gCurFrameSymbolRecA and the records' copies).
struct stSymbolRec {
    uint32_t captureTime;        // ms the frame took to capture (ip_PostDecode)
    uint32_t locateTime;         // ms
    uint32_t decodeTime;         // ms
    uint32_t reserved0;
    int32_t symbolAngle;         // degrees
    uint8_t reserved1;
    uint8_t bConfigSymbol;       // 1: a reader-configuration symbol
    uint8_t reserved2[14];
    stDpmMeasure dpm2;           // graded as DPM type 1
    uint8_t reserved3[20];
    stDpmMeasure dpm1;           // DPM type 0
    uint8_t reserved4[20];
    stDpmMeasure dpm3;           // DPM type 2
    uint8_t reserved5[8];
    int32_t dpmAngle;            // degrees, DPM type 3
    stSymbolQuality st_quality;
    int32_t position[2];         // used with the corners by the focus rating
    stPoint corner[4];           // image pixels
    char* pData;                 // gbPreQualLabelBuffer in Label
    uint32_t length;
    uint8_t symbology;           // "Code Type" numbering (0 any, 1 I2of5 ... 15 QR, 16-18)
    uint8_t aimId;               // AIM symbology letter
    uint8_t aimModifier;         // AIM modifier ('0' when the engine gives none)
    uint8_t reserved6;
    uint32_t imageId;
    uint16_t reserved7;
    int16_t filterIndex;         // output filter that accepted it, -1 none
    uint8_t dbIndex;             // configuration-database entry; 10 = database off
    uint8_t reserved8[3];
    uint32_t decodeSeq;          // the engine's running decode number
};
// ip_ResetSymbolRec zeroes everything before the position block.
static_assert(offsetof(stSymbolRec, st_quality) == 136, "quality block");
static_assert(offsetof(stSymbolRec, position) == 216, "times, flags and metrics");

struct stReadHistory {
    uint32_t decodeSeq;
    uint8_t qualifying;          // this read qualified the symbol
    uint8_t reserved[3];
};

// One symbol of the running cycle; its data lies in gbQualLabelBuffer.
struct stReadCycleRec {
    stSymbolRec sym;
    uint16_t readCount;          // saturates at 0xFFFF
    uint8_t qualified;
    uint8_t qualifyAtOnce;       // qualifies on its first read (read-rate test)
    uint8_t matchStatus;         // MATCH_NONE, MATCH_MISMATCH, MATCH_MATCH
    uint8_t learned;             // stored as a new master
    char auxPrefix[4];           // always empty here
    stReadHistory history[kReadHistoryLen];
};

// An output slot: record index, or -1 while free.
struct stLabelOrder {
    int16_t index;
    uint8_t b1;
    uint8_t b2;
};

struct OUTPUT_BLOCK;

// Trend bookkeeping of one discrete output; the IO layer sees it as its TREND_RECORD
// (same layout: four counts, the settings block, the drive routine).
struct stOutputTrend {
    uint8_t mismatchTrend;
    uint8_t noreadTrend;
    uint8_t triggersInPeriod;
    uint8_t readsPerTrigTrend;
    OUTPUT_BLOCK* pOutputBlock;  // the output's block in gRamPara
    void (*outputRoutine)(int index, int on);
};

// Counters since start-up; the host-readable ones wrap at 999,999,999 and count wraps.
struct stReaderStatistic {
    uint32_t goodReads;          // symbols output as good reads, less mismatches
    uint32_t mismatches;         // symbols that failed match code
    uint32_t noreadLabels;       // symbols missing at the ends of cycles
    uint32_t noreadCycles;
    uint32_t mismatchCycles;
    uint32_t triggerCount;       // the current read-cycle id
    uint32_t goodCycles;         // read rate (cleared by InitReader)
    uint32_t cycles;             // read rate (cleared by InitReader)
    // wrap counts, in this order
    uint8_t goodReadsWrap, mismatchesWrap, noreadLabelsWrap, mismatchCyclesWrap,
        noreadCyclesWrap, triggerCountWrap;
    uint8_t reserved[2];
    stOutputTrend trend[3];
    uint8_t lastSequentialResult;   // MATCH_MISMATCH or MATCH_MATCH
    uint8_t reserved2[3];
    uint32_t noreadFocusCount;   // cycles without a symbol event since the last refocus
};

// Defined with the image-processing task (the engine resolves Label and
// gbPreQualLabelBuffer by name).
extern stSymbolRec Label;
extern stSymbolRec gCurFrameSymbolRecA;
extern char gbPreQualLabelBuffer[kPreQualLabelBufSize];

extern stReadCycleRec gReadCycleRecA[kMaxReadCycleRecs];
extern uint16_t gwNumLabelInReadCycle;
extern uint8_t gbQualLabelBuffer[kQualLabelBufSize];
extern uint8_t* gpbNextQualLabelPos;
extern stLabelOrder LabelOrderA[kMaxReadCycleRecs];
extern stReaderStatistic gReaderStatistic;

// --- Saving symbols (reader task) ------------------------------------------------------

// Saves gCurFrameSymbolRecA into the cycle. 1 when this symbol completed the needed
// symbols (or was a configuration symbol, which starts the configuration read); else 0.
int CheckNSaveLabel();
// Counts one read of a record. 1 when it qualified now and the good count reached
// "Number of Labels"; 0 otherwise (also for an already qualified record).
int AllLabelsAreDone(stReadCycleRec* rec);
// Continuous-one saving: 1 when a new symbol was taken (or one the filters reject was
// seen), 0 for nothing or the symbol already output.
int CheckNSaveContinuousOne();
// Count 0, data buffer empty, each record's bookkeeping cleared.
void ResetReadCycleRec();
// The next record index, or -1 when all 100 are taken.
int GetNextReadCycleRecAIndex();
// Walks the qualified records: the next one after index (-1 for the first); with status
// MATCH_MISMATCH or MATCH_MATCH only those with that status. gwNumLabelInReadCycle when
// there is none.
int GetNextReadCycleRec(int index, uint8_t status);
int Get1stReadCycleRec(uint8_t status);

// End of a triggered cycle: counters, match code if not yet run, formatting.
void ProcessGoodReads();
// An image finished: frames processed + 1; in continuous capture one more frame.
void ProcessEOF();
// Cycle time = now - start tick, ms.
void UpdateReadCycleTime();
// Counts a no-read cycle when fewer than "Number of Labels" symbols qualified.
void ProcessNoreadcycle();
// Image id of the current symbol = 1 and the image store's record tables cleared.
void ResetFrameCountMember();

// --- Counters --------------------------------------------------------------------------

// Adds n to a counter, wrapping at 999,999,999 (999,999,999 + 1 gives 1) and counting
// the wrap.
void AddWrapped(uint32_t* counter, uint8_t* wraps, uint32_t n);
void AddTriggerCount();         // cycle start: the cycle id advances
void AddGoodReadCount();
void AddMisMatchCount();
void AddNoReadCount();
void ResetTriggerCounter();
// One counter by the IO layer's clear codes: 3 no-read cycles, 4 mismatch cycles, 5
// no-read symbols, 6 triggers, 7 matched symbols, 8 mismatched symbols; 1 all six.
void ClearStatisticCounter(int kind);
// Every counter and trend count to 0; the outputs' settings and routines installed in the
// trend entries stay.
void ClearReaderStatistic();
void CheckReadsPerTrig();
void TrigPeriodResetTrendCnt();
// 0 before the first cycle, else good cycles x 100 / cycles rounded, at most 100.
uint32_t GetReadCycleReadRate();
// The current read-cycle id (images of the running cycle carry it).
uint32_t GetReadCycleId();

// --- Helpers ---------------------------------------------------------------------------

int CopyBytes(int n, void* destination, const void* source);
// 1 when AIM letters, lengths and bytes agree.
int CompareSymbols(const stSymbolRec* a, const stSymbolRec* b);
// 61 when the first n bytes agree (also n = 0), 62 when b's differing byte is below
// a's, else 60.
int CompareByteStream(int n, const uint8_t* a, const uint8_t* b);
