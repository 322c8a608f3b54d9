// The industrial-IO data model that both field buses read and write: the status bytes
// and the device status word, the reader's counters, the decode-report block of the
// last read cycle, and the handlers of the command words a PLC writes.
//
// Who calls what. The reader task fills the decode-report block while it formats a
// cycle's output (indIO_ClearData at the cycle start, the report writers while it
// formats, indIO_SendData at the end) and then, inside indIO_SendData, every field bus
// registered with indIO_AddBusUpdate copies the block into its own images, still on the
// reader task. A bus task (the EtherNet/IP application task, the PROFINET IO task)
// hands what the PLC wrote to indIO_camctrl_p2a, indIO_camctrl_output_p2a and
// indIO_ProcessOutputCmds, which reach the reader only through its event group and the
// process queue. The module owns no task and no lock but the device status word's,
// whose bits are set and cleared atomically, so the reader, grabber, IO, process and
// bus tasks may change their own bits at any time.
#pragma once

#include <cstdint>

struct stReadCycleRec;

constexpr int IODC_MAX_REPORTS = 436;
constexpr int IODC_REPORT_TEXT = 436;
constexpr int IODC_COMBINED_TEXT = 3000;
constexpr int IODC_REPORT_HEAD = 16;   // the part of a report the buses copy

// One symbol (or no-read message) of the cycle, in output order. The first 16 bytes
// are the bus images' decode report.
struct IODC_REPORT {
    uint16_t wX;                 // smallest first coordinate of the corners
    uint16_t wY;                 // smallest second coordinate
    uint16_t wHeight;            // extent in the second coordinate
    uint16_t wWidth;             // extent in the first coordinate
    uint32_t lSymbology;         // symbology bit (by AIM identifier letter)
    float fPixelsPerElement;
    uint32_t lTextLength;        // bytes stored in text
    char text[IODC_REPORT_TEXT]; // the formatted output of this symbol
};
static_assert(sizeof(IODC_REPORT) == 456);

struct IODC_RECORDS {
    uint16_t wCurrentReport;     // the report being formatted
    uint16_t wCaptureTime;       // ms, of the first symbol record
    uint16_t wDecodeTime;        // ms, total decode time of the cycle's report
    uint16_t wReadCycleTime;     // ms
    uint8_t bNumDecodes;         // decodes in this cycle
    uint8_t bTotalReports;       // decode reports in this cycle
    IODC_REPORT report[IODC_MAX_REPORTS];
    uint32_t lCombinedLength;
    char combinedText[IODC_COMBINED_TEXT];   // the whole formatted output of the cycle
};
extern IODC_RECORDS gIODCRecords;

// Device status word bits.
enum : uint32_t {
    DEVSTAT_READING_ALLOWED = 0x00000001,
    DEVSTAT_PLC_TRIGGER = 0x00000002,
    DEVSTAT_CAPTURE_COMPLETE = 0x00000004,
    DEVSTAT_IN_READ_CYCLE = 0x00000008,
    DEVSTAT_RESULTS_READY = 0x00000010,
    DEVSTAT_MATCH = 0x00000020,
    DEVSTAT_MISMATCH_OR_NOREAD = 0x00000040,
    DEVSTAT_TEXT_COMMAND_ERROR = 0x00000080,
    DEVSTAT_PLC_MATCH_CODE = 0x00000100,
    DEVSTAT_MATCH_CODE_ON = 0x00000200,
    DEVSTAT_AUTOCAL_RUNNING = 0x00000400,
    DEVSTAT_AUTOCAL_ENDED = 0x00000800,
    DEVSTAT_TRAINING_RUNNING = 0x00001000,
    DEVSTAT_TRAINING_REQUESTED = 0x00002000,
    DEVSTAT_OPTIMIZING_RUNNING = 0x00004000,
    DEVSTAT_OPTIMIZING_REQUESTED = 0x00008000,
    DEVSTAT_AUTO_PHOTOMETRY = 0x00010000,
    DEVSTAT_AUTOCAL_PASSED = 0x00020000,
    DEVSTAT_OUTPUT1 = 0x00040000,
    DEVSTAT_OUTPUT2 = 0x00080000,
    DEVSTAT_OUTPUT3 = 0x00100000,
    DEVSTAT_TEXT_CUT = 0x00200000,   // kept by each bus in its own copy of the word only
};

// ---- status and counters -------------------------------------------------------------------
uint8_t indIO_GetConfigSeqDect();
void indIO_SetConfigSeqDect(uint8_t value);
uint8_t indIO_GetInfoHeader();
// A non-zero low byte of on sets the bits, else clears them.
void indIO_SetInfoHeader(uint8_t bits, int on);
uint8_t indIO_GetDiagSeqCount();
void indIO_SetDiagSeqCount(uint8_t value);
uint32_t indIO_GetDeviceStatus();
// A non-zero low byte of on sets the bits, else clears them (atomically).
void indIO_SetDeviceStatus(uint32_t bits, int on);
uint32_t indIO_GetFaultCode();
// ORs the bits in (nothing clears them); returns the new value.
uint32_t indIO_SetFaultCode(uint32_t bits);
uint32_t indIO_GetMatchLabelCount();
uint32_t indIO_GetMisMatchCount();
uint32_t indIO_GetNoReadLabelCount();
uint32_t indIO_GetNoReadCycleCount();
uint32_t indIO_GetMisMatchReadCycleCount();
uint32_t indIO_GetTriggerCount();
// 0x2 new master pending; in a read cycle 0x10000, plus 0x20000 before its end condition
// is met; 0x100 reading not allowed.
uint32_t indIO_GetLegacyDeviceStat();
// Refreshes the derived bits of the status word (optimizing, training, auto
// photometry, outcome of the cycle, match code, reading allowed, text-channel error).
void indIO_GetDeviceState();
// Auto-calibration result 0-255 into the status word (0 started, 1 or 2 passed, 3 or 4
// failed or aborted; others change nothing).
void indIO_UpdateAutoCalResults(int result);
// 1 when input 1 reads 1, the trigger input is active or the new-master input is latched.
int indIO_GetExternalInput();

// ---- decode-report block ---------------------------------------------------------------------
uint8_t indIO_GetNumOfDecodes();
// The decodes of this cycle as a bus counts them (the PROFINET update sets the symbols
// decoded in the cycle).
void indIO_SetNumOfDecodes(uint8_t count);
uint8_t indIO_GetTotalNumberOfDecodeReports();
uint16_t indIO_GetCaptureTime();
uint16_t indIO_GetDecodeTime();
uint16_t indIO_GetReadCycleTime();
// The 16-byte head of report 0 / report[index] (zeros for an index beyond the block).
void indIO_Set1InputDecodeReport(void* record);
void indIO_SetInput4DecodeReport(void* record, int index);
// Copies the combined text / report[index]'s text with its terminating zero into dest,
// at most capacity bytes (a text of capacity bytes or more arrives without its zero);
// *length receives the full text length. With swap the bytes of each 16-bit word of the
// text and its zero are exchanged first.
void indIO_Set1InputDecodeString(uint32_t* length, void* dest, int capacity, int swap);
void indIO_SetInput4DecodeString(uint32_t* length, void* dest, int capacity, int index, int swap);

// ---- reader side (the reader task, while it formats the cycle) -------------------------------
void indIO_ClearData();
// Geometry, symbology bit and pixels per element of the current report from the
// cycle's record of the same index.
void indIO_UpdateDecodeReport();
// The same from the record that was just formatted; null for a no-read message.
void indIO_UpdateDecodeReportFrom(const stReadCycleRec* record);
int indIO_IncrementDecodeReportCount(int x);
int indIO_IncrementDecodeReportIndex(int x);
void indIO_SetCurrentDecodeReport(int index);
int indIO_UpdateReadCycleReport(int x);
// Appends formatted output to the combined text and the current report's text (each
// within its bound); only the task that opened the cycle's block is recorded.
void indIO_AddReportByte(uint8_t byte);
void indIO_AddReportText(const void* text, int length);
// End of the read cycle: clears the in-cycle bit and runs the IO block update.
void indIO_SendData();

// ---- buses -------------------------------------------------------------------------------------
// A field bus's part of the IO block update: update runs when enabled() is non-zero, in
// the order of registration. At most 4; 0, or -1 when the table is full.
int indIO_AddBusUpdate(int (*enabled)(), void (*update)());
// The PLC's command words, each with the bits that changed and the new value.
void indIO_camctrl_p2a(uint32_t changed, uint32_t value);
void indIO_camctrl_output_p2a(uint32_t changed, uint32_t value);
void indIO_ProcessOutputCmds(uint32_t changed, uint32_t value);
// The field-bus trigger: on starts a cycle (bit 0x8 of the reader's events), off
// releases it (0x10).
void indIO_ControlTrigger(int on);

// ---- process-task side ------------------------------------------------------------------------
void indIO_SetMatchCode(uint32_t on);   // request 34
void indIO_SetCmdReq(uint32_t code);    // request 35: DoIn1Mode (code)

// The total decode time of the last parsed cycle report (decode-report parsing).
void indIO_ParseXmlReport(const char* report);

// Diagnostics (target shell).
void indIO_DisplayDecodeRecordsData();

// Installs the module into the reader's hooks, the output buffer's report writers, the
// IO layer's status mirror, the process requests 34 and 35 and the shell. Idempotent.
void indIO_InstallServices();
