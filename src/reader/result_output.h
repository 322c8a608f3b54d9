// Result output of a read cycle: the text for the hosts, the indicators and the three
// discrete outputs.
//
// At the end of a cycle (and at the good read of a continuous cycle) the reader task
// formats its qualified symbols into the shared output buffer gbFormatedDataBuf: the
// symbols in output-slot order separated by "Multi-label Separator", no-read messages
// for missing symbols, then the trailer. SendReadData (host ports) then sends it with
// the preamble and postamble to every enabled port. Everything here runs in the reader
// task, except RelaysOffEnterReadCycle, which the IO calls at the start of each cycle.
#pragma once

#include <cstdint>

struct stReadCycleRec;

// Output conditions ("Output1 On" and its twins) and modes.
enum : uint8_t {
    OUTCOND_MISMATCH_OR_NOREAD = 0,
    OUTCOND_MATCH_OR_GOODREAD = 1,
    OUTCOND_MISMATCH = 2,
    OUTCOND_NOREAD = 3,
    OUTCOND_TREND = 4,
    OUTCOND_VALIDATION = 5,
    OUTCOND_DIAGNOSTICS = 6,
    OUTCOND_IN_READCYCLE = 7,
    OUTCOND_EXT_STROBE = 8,
};
enum : uint8_t { OUTMODE_PULSE = 0, OUTMODE_LATCH1 = 1, OUTMODE_LATCH2 = 2, OUTMODE_LATCH3 = 3 };
// "Symbol Data Output Mode".
enum : uint8_t { OUTDATA_DISABLED = 0, OUTDATA_MATCH = 1, OUTDATA_MISMATCH = 2, OUTDATA_GOODREAD = 3,
                 OUTDATA_ALL_GOOD = 4 };

// Marks the first "Number of Labels" output slots free (-1), at a cycle start.
void ClearOutputSlots();
// Orders the symbols into the output slots and, unless "Symbol Data Output Mode" is 0,
// formats them all into the output buffer.
void FormatOutputLabelData();
void SortLabelInReadCycle();
void FormatOutputAllLabelData();
// One symbol (record, output slot) into the output buffer.
void FormatOutputLabel(const stReadCycleRec* record, int slot);
// The user format (K740, K741) over the data, appended to the output buffer.
void UserDefinedFormatOutput(const uint8_t* data, int length);
// Frame number and corners ("Output Frame #", "Output Coords").
void FormatObjectInfo(const stReadCycleRec* record);

// End of a triggered cycle without all symbols: no-read status, counters, LED 1, the
// sequence advance on a no read, the beep and the no-read messages.
void ProcessNoreadLabels();
// The no-read messages for the missing symbols; forced formats them whatever
// "Symbol Data Output Mode" says.
void FormatNoread(int forced);
void FormatNoreadMsg(int count);
// Read duration and cycle id after the symbols.
void ProcessTrailer();

// The outputs at the end of a cycle: latch-mode-2 releases first, then activation by
// each output's condition.
void CheckRelaysOffNow();
void OutputRelaysNow();
// Outputs in latch mode 3 go off (start of the next cycle's IO).
void RelaysOffEnterReadCycle();
// Drives output index (0..2) through the routine the IO installed in the reader
// statistics (LogicOut when none).
void DriveReaderOutput(int index, int on);

// Good-read feedback: LEDs (or the grade bar), green flash, beep.
void GoodReadIndicators();
void ProcessReadLEDs();
void GreenFloodOnGoodRead();

// Output marks of the cycle report: 1 when this cycle activated the output (0..2).
void WexSetRCOutLogic(int index);
uint32_t WexGetRCOutLogic(int index);
void WexClearRCOutLogic(int index);
void WexClearAllRCOutLogic();

// Installs the output part of the reader into the process task (requests 17 and 18,
// the validation report), the IO (the latch-mode-3 release) and the target shell
// (catchFarError, wex_TxQueCount). Idempotent.
void ResultOutputInstallServices();
