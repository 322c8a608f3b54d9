// The per-cycle XML report and its sender task "wexTxQ".
//
// After every read cycle the reader task builds an XML report of the cycle (ids and
// times, the output data, the images with their camera settings, memory, CPU, sensor,
// focus, outputs, counters, image saving, the qualified symbols with their reads and
// each image's processing report) in a growable heap buffer. The report is handed to
// the image saver, copied into the output buffer (so that "Full Cycle Report" sends it
// as the read data) and queued to "wexTxQ", which sends it on the WebSocket data
// channel (port 12) and frees it. The reader is never held up by a slow client beyond
// the queue's 256 reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/nucleus.h"
#include "runtime/queues.h"

constexpr uint32_t kWexReportChunk = 50000;
constexpr UNSIGNED kWexTxQueueSize = 256;

struct WEX_REPORT_MEM {
    char* text;              // NUL-terminated at used
    uint32_t size;           // allocated
    uint32_t used;
};
extern WEX_REPORT_MEM WexReportMem;

struct WEX_TX_MSG {          // one queued report, owned by the queue until sent
    char* text;
    uint32_t length;
};

extern NU_QUEUE_OBJ que_WexTx;   // "q_wexTx", created by the sender task
extern NU_TASK_OBJ task_WexTx;   // "wexTxQ"
extern UNSIGNED gWexTxRate;      // ticks between two sends; 10 at start
extern int g_DebugOutputWexReport;   // shell flag: print each report

// Once, from the reader's first initialisation: clears the buffer record and spawns
// "wexTxQ" (62, 10,000 bytes). 0, or the creation status.
STATUS WexReportInit();
void wex_TxQueTask(UNSIGNED argc, void* argv);
// Reports waiting in the sender queue.
int wex_TxQueCount();

// Builds, hands over and queues the report of the cycle just ended.
void DoWexReport();
// The auto-focus report after a calibration (only while the data channel is
// connected), sent at once to port 12.
void DoAfterCalWexReport(const struct stImageInfo* image, int focus, int units, int mode, int noreadLimit,
                         uint32_t time);

// The buffer: start (50,000 bytes) and appends that grow it. Appends return the
// length added, or 0 when the buffer cannot grow (the piece is dropped).
int StartWexReportBuffer();
int AddToWexReport(const char* text);
int AddToWexReportBlock(const void* data, uint32_t length);
// Appends data escaped for the outData element.
void AddEscapedToWexReport(const uint8_t* data, uint32_t length);
extern const char* const WexEscapeArray[256];

// The element writers, in report order.
void StartOpenForWexReport();
void SendReadcycleID();
void StartOutputOfReadWexReport();
void FormatSavedReadCycleData();
void EndOutputOfReadWexReport();
void FormatImageIds(struct stImageInfo* const* images, int count);
void StartImageIDWexReport();
void EndImageIDWexReport();
void FormatMemoryProfile();
void FormatTempInfo();
void FormatSensorInfo();
void FormatFocusInfo();
void FormatLogicInOutInfo();
void FormatGlobalCntInfo();
void FormatImgSaveInfo();
void FormatReaderState();
void FormatReaderCounters();
void FormatQualifySymbolInfo();
void FormatWebServerInfo();
void CopyImageIpReports(struct stImageInfo* const* images, int count);
void FinalEndForWexReport();

// Value getters: counters as "%d", or "ERROR" (result 0) once wrapped.
int WexGetGlobalTriggerCnt(char* out);
int WexGetGlobalNoReadcycleCnt(char* out);
int WexGetGlobalMisMatchReadcycleCnt(char* out);
int WexGetGlobalNoReadSymbolCnt(char* out);
int WexGetGlobalMatchSymbolCnt(char* out);
int WexGetGlobalMisMatchSymbolCnt(char* out);
int WexGetMisMatchReadStatus();
int WexGetMatchReadStatus();
int WexGetNoreadReadStatus();
int WexGetMisMatchCount();
int WexGetNumberGoodreadLabel();
int WexGetNumberQualifyLabel();
int WexGetNumNeeded();
int WexGetNumQualSym();
// Read-history entry k of record index: 1 with its decode sequence and status, 0 at
// the end of the history.
int WexGetCurQualSymboInfo(int index, int k, uint32_t* decodeSeq, int* status);

// Shell aid: prints its arguments.
int catchFarError(const char* format, int a, int b, int c);
