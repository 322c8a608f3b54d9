// The reader task "t_rdr" and its read cycle.
//
// Between cycles the task waits on event_reader ("ev_rdr"). A trigger, a continuous-
// reading request, a read-rate or configuration-barcode request or a setup-tool request
// starts one cycle, which it runs to the end holding the process mutex "s_proc", so no
// settings change, save or calibration overlaps it. The event group is the only channel
// from the trigger sources, the grabber, image processing and the timers into the
// reader; every setter below may be called from any task, a timer routine or interrupt
// level, and none of them blocks.
#pragma once

#include <cstdint>

#include "runtime/nucleus.h"

// Bits of event_reader.
enum : uint32_t {
    RDR_EV_READ_RATE = 0x1,
    RDR_EV_BARCODE_CONFIG = 0x2,
    RDR_EV_CONTINUOUS = 0x4,
    RDR_EV_TRIGGER = 0x8,
    RDR_EV_TRIGGER_RELEASED = 0x10,
    RDR_EV_END_CYCLE = 0x20,        // end the cycle / reading off
    RDR_EV_SYMBOL = 0x40,           // ip_PostDecode
    RDR_EV_TIMEOUT = 0x80,          // the cycle timer "tmr_rdr"
    RDR_EV_IMAGE_DONE = 0x100,      // PostEOF_Event
    RDR_EV_CAPTURE = 0x200,         // the rapid-capture timer
    RDR_EV_IP_TIMEOUT = 0x400,      // PostIPTimeout_Event
    RDR_EV_KIV_READ = 0x80000000u,  // setup-tool read request
    RDR_EV_START_MASK = 0x8000002Fu,
    RDR_EV_KEEP_AT_START = 0x80000027u,
};

// Trigger kinds.
enum : uint8_t { TRIG_CONTINUOUS = 0, TRIG_EDGE = 1, TRIG_LEVEL = 2 };

// Configuration-barcode states.
enum : uint8_t { BCCFG_NONE = 0, BCCFG_HOST = 1, BCCFG_SYMBOL = 2, BCCFG_DONE = 3 };

// Derived from the settings by InitReader.
struct stReadCycleParam {
    uint8_t bReadAllowed;        // 0 ignores triggers (SetReadAllowed)
    uint8_t bTriggerKind;        // TRIG_CONTINUOUS, TRIG_EDGE, TRIG_LEVEL
    uint8_t bSerialTrigger;      // 1 in the serial trigger modes
    uint8_t bEndOnTimeout;
    uint32_t lTimeout;           // "Read Cycle Timeout", 10 ms units
    uint8_t bEndOnNewTrigger;
    uint8_t bEndOnLastFrame;
    uint32_t lFrames;            // frames per triggered cycle (rapid), 255 = unlimited
    uint8_t bContinuousOne;      // "Continuous Read 1 Output"
    uint8_t bPdfDetails;         // PDF417 detail lines in the output
    uint8_t bTriggeredCaptures;  // each trigger during the cycle starts a rapid burst
    uint8_t spare;
    uint8_t bReadRateDisplay;    // 1 percent, else decodes per second
    uint8_t bReadRatePort;       // port of the read-rate lines
    uint8_t bReadRateFilter;     // read-rate quality filter
    uint8_t bCountReadsPerTrig;
    uint8_t bBarcodeConfigState; // BCCFG_*; DONE survives re-initialisation
    uint8_t bOptimizingState;    // 0 none, 1 done, 2 undo requested, 3 running
    uint8_t bTrainingState;      // same values
};

// The running cycle.
struct stReadCycleInfo {
    uint32_t lStartTick;         // tick of the cycle start
    uint32_t lCycleTime;         // ms from start to the end-of-cycle output
    uint32_t lTimeSincePrev;     // ms since the previous cycle start
    uint32_t lFramesRequested;   // frames owed to the cycle so far
    uint32_t lFramesAsked;       // frames already asked of the grabber
    uint32_t lFramesProcessed;   // images finished
    uint16_t wMismatchCount;
    uint16_t wOutputCount;       // symbols to output after match code
    uint16_t wGoodCount;         // symbols qualified in this cycle
    uint8_t bNewMasterRequest;   // masters to learn at the next match
    uint8_t bRapidTimerActive;   // the rapid-capture compare is armed
    uint8_t bGoodRead;           // the needed symbols are qualified (latched)
    uint8_t bStopSaving;         // no further symbols are taken this cycle
    uint8_t bEnded;
    uint8_t bOutputData;         // there is symbol data to output
    uint8_t bMatch;              // result: match / good read
    uint8_t bMismatch;
    uint8_t bNoRead;
    uint8_t bFresh;              // 1 after InitReader until the first cycle ends
    uint8_t bImageDone;          // an image of the continuous cycle was finished
    uint8_t bRestartPhotometry;
    uint8_t bEndNow;             // end the continuous cycle at its next event
};

// The image pipeline as the reader drives it: the frame grabber's reset, stop, capture
// requests and priming, and image processing's reset and next image. Bound to the
// grabber and the image task; a test may bind its own to run cycles without them.
struct ReaderImagePipe {
    void (*grabReset)(uint8_t type);
    void (*grabStop)();
    uint8_t (*grabCapture)(uint8_t count);
    void (*primeCamera)(uint8_t suspendCommands);
    void (*ipReset)(uint8_t mode);
    void (*ipNext)();
};
extern ReaderImagePipe gReaderImagePipe;

extern stReadCycleParam gReadCycleParam;
extern stReadCycleInfo gReadCycleInfo;

extern uint8_t gbTriggerState;   // 1 while a trigger is active
extern uint8_t gbVGridOption;    // 1 once the reader task runs
extern uint8_t gbNumContFrames;  // frames of a continuous burst
extern intptr_t ReaderThreadID;  // the reader task's id
extern uint64_t TriggerStamp;    // us, trigger time (EnableEdgeTimeStamps)

// Shell flags.
extern int SeeReadSysTrace;
extern int EnableEdgeTimeStamps, AlwaysSeeEdgeTime, EdgeStartThresh, EdgeOutToTrigThresh;
extern int EnableReadLoopTime, SeeReadLoopTimeAlways, ReadLoopThresh;

// "tmr_rdr" and the suspended "t_rdr" (entry_reader, 63, 20,480), and the reader's
// services installed into the command and host-port layers. 0, or the failing status
// with "Failed reader OS %d.\r\n" in error.
STATUS CreateReaderTask_OS(char* error);
void entry_reader(UNSIGNED argc, void* argv);
// One pass of the task body: waits for a start request, runs what it asks for under
// "s_proc", then the idle steps. (The task body is InitSystem and this, for ever.)
void ReaderServeOnce();
// Enters the reader's entries into the command, host-port, operational-request and IO
// hook tables (CreateReaderTask_OS does it too). Idempotent.
void ReaderInstallServices();
void InitSystem();
// Derives gReadCycleParam from the settings; clean also clears the image store.
void InitReader(int clean);

// --- Entries other subsystems call -----------------------------------------------------

// Reading on/off (host enable/disable commands, field bus, soft reset). Takes hold only
// once the reader task runs. Off -> on clears 0x1..0x8 and re-initialises the reader;
// on -> off sets 0x20.
void SetReadAllowed(int allowed);
// Sets 0x20.
void EndReadCycleNow();
// kind: BCCFG_HOST or BCCFG_SYMBOL. Sets 0x2 then 0x20.
void StartBarcodeConfig(int kind);
// on 1: sets 0x20 and 0x80000000; else clears 0x80000000.
void KIV_ReadControl(int on);
// The trigger hook (trigger input, shell's software trigger): 1 pressed sets 0x8
// (gbTriggerState = 1), 0 released sets 0x10 (gbTriggerState = 0).
void entry_HISR_ExtTrigger(UNSIGNED level);
// A host trigger (the delimited serial trigger character, a K command, the field bus,
// the button): gbTriggerState = 1, trace, web server warned, 0x8 set.
void HostTriggerStart();
// The matching release (serial stop, field bus): gbTriggerState = 0, 0x10 set.
void HostTriggerStop();
// 1 when bytes outside command frames go to SerialChar_Trigger: a start character set
// and the trigger kind edge, or level with a stop character.
int UndelimitedSerialTriggerMode();
// 1 when the byte was the start or stop character and acted as a trigger.
int SerialChar_Trigger(uint8_t c);
// A trigger to a reader chained on the auxiliary port.
void SendSerialTrigOutAux();
// The timer routine of "tmr_rdr": sets 0x80.
void entry_HISR_read_timer(UNSIGNED id);
// Ends a continuous cycle at its next event.
void EndContinuousCycle();

// --- Pieces of the cycle ---------------------------------------------------------------

// One 0x40 of a triggered cycle: saves the symbol; on the needed symbols match code,
// the good-read latch, the indicators and (unless reads per trigger count) stop saving.
void TriggeredSymbolEvent();
void StartTriggeredReadCycle();
void StartContinuousReadCycle();
void EdgeReadCycle();
void LevelReadCycle();
void ContinuousRead();
void ContinuousOne();
void EndTriggeredReadCycle();
void StopImageSystem();
void ResetRead(int type);
// Asks the grabber for the frames owed to the cycle.
void CaptureImage();
void DB_BubleSort(int entry);
void GenerateCLAFFeedback(const void* symbol);
// The end tests; flags is the batch of events. 1 when the cycle ends.
int EndOfEdgeReadCycle(uint32_t flags);
int EndOfLevelReadCycle(uint32_t flags);
int EndOfContinuousReadCycle(uint32_t flags);
int EndOfContinuousOneReadCycle(uint32_t flags);
int EndOfTriggeredCaptures(uint32_t* flags);


// --- Special reads ---------------------------------------------------------------------

struct READ_TEST_REQ {
    uint32_t frameLimit;
    uint32_t framesDone;
    uint32_t startTick;
    uint32_t endTick;
    uint32_t symbolsSaved;
    uint8_t bShowLeds;
    uint8_t bAborted;            // ended by 0x20
    uint8_t spare[2];
    void (*result)(READ_TEST_REQ* request);   // called when not aborted
};
extern READ_TEST_REQ Kiv_rrdata;
extern int gKivReadRate;

void ReadRate();
void ReadRate_KIV();
uint32_t ReadTest(READ_TEST_REQ* request);
void ProcessReadTest(READ_TEST_REQ* request);
void CheckNSaveRT(READ_TEST_REQ* request);
void ProcessEOFRT(READ_TEST_REQ* request);
void ProcessRTLEDs(READ_TEST_REQ* request);
// The host's read-rate lines on the read-rate port: 78 characters and "\r\n" each.
void ReadRateOutput(READ_TEST_REQ* request);
constexpr int kReadRateLineBytes = 80;
// The same lines handed one by one to emit (each kReadRateLineBytes long).
void BuildReadRateLines(const READ_TEST_REQ* request, int percent, void (*emit)(const char* line, void* context),
                        void* context);
// Rate of one record of a test: percent, or decodes per second over the elapsed ticks
// (a test with no elapsed tick counts as one tick).
uint32_t ReadTestRate(const READ_TEST_REQ* request, int record, int percent);
// Appends the setup tool's read-rate text to out (size bytes); returns its length.
int FormatKivReadRate(char* out, int size);
void BarcodeConfig();
// The decoded Data Matrix symbol of up to 11 frames, or null.
const struct stSymbolRec* ValidationTestRead();
// The longest wait for the green flash of a configuration symbol, ticks.
constexpr int kGreenFlashWaitTicks = 10000;
void KIVRead();
// decode 1: read images frames as a cycle; 0: capture them only, leaving them the
// newest records of the record queue (a frame that never arrives is waited for at most
// kOneShotFrameWaitTicks).
void KIV_ReadCycle_OneShot(int decode, int images);
constexpr int kOneShotFrameWaitTicks = 2000;
// Decodes one image a host sent as a cycle of its own.
void KivDecodeOnlyRC(struct stImageInfo* record);
void StartKIVReadCycle();
int EndOfReadTest(uint32_t flags, const READ_TEST_REQ* request);
// A blank read-rate line: 78 spaces and "\r\n" (kReadRateLineBytes).
void ResetOutputBuf_RT(char* line);
// Gives the web image server its turn between captures (its yield, when it runs).
void YeildTimeSlotForBkgndSrvr();
