// The reader task and the triggered and continuous read cycles.
#include "reader/read_cycle.h"
#include "reader/image_record.h"

#include <cstdio>
#include <cstring>

#include <logLib.h>
#include <taskLib.h>
#include <tickLib.h>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "acquisition/digitizer.h"
#include "acquisition/gpt_timer.h"
#include "acquisition/sensor.h"
#include "commands/command_task.h"
#include "commands/kcmd_apply.h"
#include "commands/op_requests.h"
#include "commands/std_ops.h"
#include "focus/closed_loop.h"
#include "focus/factory_params.h"
#include "focus/focus_model.h"
#include "focus/lens_bus.h"
#include "hostports/host_ports.h"
#include "hostports/transmit.h"
#include "reader/cycle_report.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/image_task.h"
#include "reader/match_code.h"
#include "reader/output_services.h"
#include "reader/read_cycle_records.h"
#include "reader/reader_services.h"
#include "reader/result_output.h"
#include "runtime/app_timers.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "runtime/sw_watchdog.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"

ReaderServices gReaderServices;
// The initialisers are positional, so their order must follow the members of ReaderImagePipe. The
// cycle code below drives the grabber and the image processing through these pointers.
ReaderImagePipe gReaderImagePipe = {fgrab_reset, fgrab_stop, fgrab_capture, fgrab_PrimeCamera, ip_Reset, ip_Next};

uint8_t gbVGridOption;
// Frames asked for by one capture request in continuous capture. InitReader derives it from the
// burst setting; with 0 the cycle start requests nothing.
uint8_t gbNumContFrames = 1;
intptr_t ReaderThreadID;
// Microseconds of the last trigger; it is written while EnableEdgeTimeStamps is set and is stale
// otherwise.
uint64_t TriggerStamp;

int SeeReadSysTrace;
// The thresholds are microseconds: shorter times are not logged unless AlwaysSeeEdgeTime is set.
int EnableEdgeTimeStamps, AlwaysSeeEdgeTime, EdgeStartThresh = 500, EdgeOutToTrigThresh = 20000;
int EnableReadLoopTime, SeeReadLoopTimeAlways, ReadLoopThresh = 2000;

namespace {

uint64_t gEdgeEndStamp;       // us, end of the previous edge cycle
uint64_t gLoopEndStamp;       // us, end of the previous continuous cycle
uint8_t gSymbolEventSeen;     // a symbol event arrived in this cycle
uint8_t gFirstSymbolDone;     // the cycle's first symbol gave its focus feedback

// The seconds are widened to 64 bits before the multiplication, because 5000 s already gives
// 5,000,000,000 us, more than 32 bits hold.
uint64_t nowUs() {
    INT_TIME_UNIT t;
    JovGetClock(t);
    return static_cast<uint64_t>(t.seconds) * 1000000u + t.useconds;
}

void trace(const char* text) {
    if (SeeReadSysTrace) DebugWndMsg(0, "%s", text);
}

void setBits(UNSIGNED bits) { SetEventFlags(&event_reader, bits, 4); }
// Ands the group with the complement, so bits outside the argument keep their state.
void clearBits(UNSIGNED bits) { SetEventFlags(&event_reader, ~bits, 5); }

// One batch of the cycle's events: waits without limit, OR, consumed.
UNSIGNED waitBatch(UNSIGNED mask) {
    UNSIGNED got = 0;
    while (!ReadEventFlags(&event_reader, mask, &got, 3, 1)) {
        taskDelay(1);   // no group (yet): never spin
    }
    return got;
}

// Snapshot without waiting and without consuming: the bits stay in the group for the waits that
// follow. It yields 0 when nothing is set.
UNSIGNED peekBits() {
    UNSIGNED got = 0;
    ReadEventFlags(&event_reader, 0xFFFFFFFFu, &got, 2, 0);
    return got;
}

bool readingPossible() { return gbProfileValid && SensorModel() != 0; }

// A focus lens the factory has not locked.
bool hasFocusLens() { return ReaderHasFocusLens() && gRamFactory.focusLockState != 1; }

void cycleTimerOff() { NU_Control_Timer(&apptmr_reader, NU_DISABLE_TIMER); }

// Common start of triggered and continuous cycles. The old rapid timer is stopped and the
// counters, flags and records are cleared before ResetRead readies the image pipe, so frames of
// the new cycle meet clean state. The callers request frames after it returns.
void startCycleCommon(bool triggered) {
    if (triggered) TrigPeriodResetTrendCnt();
    AddTriggerCount();
    stop_RapidTimer();
    gReadCycleInfo.bRapidTimerActive = 0;
    if (gReadCycleParam.bEndOnTimeout) SetReadTimer(gReadCycleParam.lTimeout * 10);
    ClearOutputSlots();
    uint32_t now = tickGet();
    // The interval needs the previous start tick, so it is taken before lStartTick is overwritten.
    gReadCycleInfo.lTimeSincePrev = now - gReadCycleInfo.lStartTick;
    gReadCycleInfo.lStartTick = now;
    gReadCycleInfo.lFramesRequested = 0;
    gReadCycleInfo.lFramesAsked = 0;
    gReadCycleInfo.lFramesProcessed = 0;
    // A continuous start leaves the mismatch count of the previous cycle standing.
    if (triggered) gReadCycleInfo.wMismatchCount = 0;
    gReadCycleInfo.wOutputCount = 0;
    gReadCycleInfo.wGoodCount = 0;
    gReadCycleInfo.bGoodRead = gReadCycleInfo.bStopSaving = gReadCycleInfo.bEnded = 0;
    gReadCycleInfo.bOutputData = gReadCycleInfo.bMatch = gReadCycleInfo.bMismatch = 0;
    gReadCycleInfo.bNoRead = 0;
    if (!triggered) gReadCycleInfo.bImageDone = 0;
    gSymbolEventSeen = 0;
    gFirstSymbolDone = 0;
    ResetReadCycleRec();
    // Types 0 and 2 both select normal image processing in ResetRead; the grabber receives the
    // distinction.
    ResetRead(triggered ? 0 : 2);
    TargetXLED(gRamPara.xFinderMode == 2 || gRamPara.xFinderMode == 3);
}

// The frames a cycle asks for at its start: the burst in continuous capture, else the
// rapid-capture schedule.
void requestInitialFrames() {
    if (gRamPara.captureMode == 1) {
        CaptureImage();
    } else {
        trig_RapidTimer();
    }
}

// Closed-loop focus feedback from the cycle's first symbol.
void firstSymbolFeedback() {
    // Set on each symbol event, even after the one-time feedback, since refocusCheck uses it to
    // tell a cycle that saw a symbol from one that did not.
    gSymbolEventSeen = 1;
    if (gFirstSymbolDone) return;
    gFirstSymbolDone = 1;
    GenerateCLAFFeedback(&gCurFrameSymbolRecA);
}

// One batch can carry several events, hence independent tests instead of a chain. The symbol is
// handled before the image's end, so a symbol delivered together with its image-done event is
// stored before ProcessEOF runs.
void handleTriggeredBatch(UNSIGNED flags) {
    if (flags & RDR_EV_CAPTURE) CaptureImage();
    if (flags & RDR_EV_SYMBOL) TriggeredSymbolEvent();
    if (flags & RDR_EV_IP_TIMEOUT) gReaderImagePipe.ipNext();
    if (flags & RDR_EV_IMAGE_DONE) ProcessEOF();
}

// The refocus rule at the end of every cycle.
void refocusCheck() {
    // Counts consecutive cycles without a symbol event. With a setting of 3, the third such cycle
    // resets the count and asks the process task to refocus; a symbol event in between starts the
    // count again at 0. Modes other than 1 and 3, and a missing or locked lens, leave the count
    // alone.
    uint8_t mode = gRamPara.camera.focusMode;
    if (mode != 1 && mode != 3) return;
    if (!hasFocusLens()) return;
    if (gSymbolEventSeen) {
        gReaderStatistic.noreadFocusCount = 0;
        return;
    }
    if (++gReaderStatistic.noreadFocusCount >= gRamPara.camera.noreadFocusCount) {
        gReaderStatistic.noreadFocusCount = 0;
        SuspendProcessReq(PRC_REFOCUS, 0, 1);
    }
}

// The formatted length is put back before the report, whatever the sending and stopping did to it.
// With cycleIdOrReport below 2 the data goes out first, if output is enabled; with 2 the send
// follows DoWexReport, so that what the report produced is sent, whatever symbolDataOutputMode
// says.
void deliverResult() {
    uint16_t length = gFormatedDataLength;
    if (gRamPara.symbolDataOutputMode != 0 && gRamPara.cycleIdOrReport < 2) SendReadData();
    UpdateReadCycleTime();
    StopImageSystem();
    gFormatedDataLength = length;   // the report quotes what was sent
    DoWexReport();
    if (gRamPara.cycleIdOrReport == 2) SendReadData();
}

// Builds the output in order: good reads, no-read message, no-read labels, trailer. Relays switch
// before the data is sent, so a slow port does not delay them.
void endOfTriggeredCycle(bool edge) {
    ProcessGoodReads();
    // With three labels expected and two good ones, 2 < 3 and the cycle also counts as a no-read.
    if (gReadCycleInfo.wGoodCount < gRamPara.numberOfLabels) ProcessNoreadcycle();
    ProcessNoreadLabels();
    ProcessTrailer();
    CheckRelaysOffNow();
    OutputRelaysNow();
    if (edge) {
        if (gReaderServices.auxPortMode && gReaderServices.auxPortMode() == 4 && gReaderServices.resetAuxReceiver)
            gReaderServices.resetAuxReceiver();
        // Stamped before the result is delivered, so EndToTrig includes the time spent sending it.
        if (EnableEdgeTimeStamps) gEdgeEndStamp = nowUs();
    }
    deliverResult();
    if (gReaderServices.indIOSendData) gReaderServices.indIOSendData();
    // Leaves the output empty for the next cycle, which would otherwise start with this cycle's
    // length.
    gFormatedDataLength = 0;
}

// Optional events join the mask when the settings use them. A time-out that may not end the cycle
// therefore does not wake the loop.
uint32_t waitMask(uint32_t base) {
    uint32_t mask = base;
    if (gReadCycleParam.bEndOnTimeout) mask |= RDR_EV_TIMEOUT;
    if (gRamPara.ipTimeout != 0) mask |= RDR_EV_IP_TIMEOUT;
    return mask;
}

// With whenToOutput 0 a cycle may end as soon as saving has stopped; other values make it run on
// to another end condition.
bool asap() { return gRamPara.whenToOutput == 0; }

void logEdgeTimes() {
    if (!EnableEdgeTimeStamps) return;
    uint64_t now = nowUs();
    long toStart = static_cast<long>(now - TriggerStamp);
    if (AlwaysSeeEdgeTime) DebugWndMsg(0, "TrigToStart = %d(us) \r\n", static_cast<int>(toStart));
    else if (toStart > EdgeStartThresh) DebugWndMsg(0, "TrigToStart long = %d(us)  \r\n", static_cast<int>(toStart));
    if (gEdgeEndStamp) {
        // Negative when the trigger came before the previous cycle ended: a trigger at 1,000,000
        // us and an end at 1,000,400 us give -400, which stays below the threshold.
        long endToTrig = static_cast<long>(TriggerStamp - gEdgeEndStamp);
        if (AlwaysSeeEdgeTime) DebugWndMsg(0, "EndToTrig = %d(us) \r\n", static_cast<int>(endToTrig));
        else if (endToTrig > EdgeOutToTrigThresh)
            DebugWndMsg(0, "EndToTrig long = %d(us)  \r\n", static_cast<int>(endToTrig));
    }
}

// The state is recorded before the caller sets the trigger event, because LevelReadCycle reads
// gbTriggerState at its start and would take a late write for a released trigger.
void noteTrigger() {
    gbTriggerState = 1;
    if (EnableEdgeTimeStamps) TriggerStamp = nowUs();
    if (gReaderServices.readerMustStartEvent) gReaderServices.readerMustStartEvent();
}

// The serial trigger character: the command task sets 0x8 itself.
void serialTriggerStart() {
    trace("\r\nSW TRIGGER EVENT!\r\n");
    noteTrigger();
}

// The display parameters are stored before the events are set, so the reader task finds them
// complete when it wakes. The end event breaks off the running cycle, and a pending bar-code
// configuration is dropped in favour of read rate.
void readRateMode(uint8_t port, int mode, int alternative) {
    gReadCycleParam.bReadRateDisplay = static_cast<uint8_t>(mode == 1 ? 1 : 2);
    gReadCycleParam.bReadRatePort = port;
    gReadCycleParam.bReadRateFilter = static_cast<uint8_t>(alternative ? 1 : 0);
    EndReadCycleNow();
    setBits(RDR_EV_READ_RATE);
    clearBits(RDR_EV_BARCODE_CONFIG);
}

void exitReadRateMode() {
    clearBits(RDR_EV_READ_RATE);
    fInit_Reader();
}
void setNewMasterRequest(uint8_t entry) { gReadCycleInfo.bNewMasterRequest = entry; }
void pdfInfoToggle() { gReadCycleParam.bPdfDetails ^= 1; }
uint8_t newMasterRequest() { return gReadCycleInfo.bNewMasterRequest; }
int readingAllowed() { return gReadCycleParam.bReadAllowed; }
void ioNewMasterRequest() { gReadCycleInfo.bNewMasterRequest = 1; }
// Gives a view of the live statistic record, not a copy, for indexes 0 to 2, and null outside that
// range. The cast relies on the layout asserts below.
TREND_RECORD* trendRecord(int index) {
    if (index < 0 || index > 2) return nullptr;
    return reinterpret_cast<TREND_RECORD*>(&gReaderStatistic.trend[index]);
}
// These three asserts guard the cast in trendRecord: a change to the size or to either checked
// offset stops the build instead of corrupting trend data.
static_assert(sizeof(TREND_RECORD) == sizeof(stOutputTrend), "trend record layout");
static_assert(offsetof(TREND_RECORD, settings) == offsetof(stOutputTrend, pOutputBlock), "trend settings");
static_assert(offsetof(TREND_RECORD, drive) == offsetof(stOutputTrend, outputRoutine), "trend routine");

// Returns the addresses of the live counter and its wrap count, so the caller works on the
// statistic itself. The letters are case-sensitive, and an unknown one gives an empty entry.
OP_COUNTER opCounter(char letter) {
    stReaderStatistic& s = gReaderStatistic;
    switch (letter) {
    case 'V': return {&s.goodReads, &s.goodReadsWrap};
    case 'X': return {&s.mismatches, &s.mismatchesWrap};
    case 'N': return {&s.noreadLabels, &s.noreadLabelsWrap};
    case '$': return {&s.mismatchCycles, &s.mismatchCyclesWrap};
    case 'q': return {&s.noreadCycles, &s.noreadCyclesWrap};
    case 'T': return {&s.triggerCount, &s.triggerCountWrap};
    default: return {};
    }
}

// Connects the command, host-port, input and process tasks to the reader through their service
// tables, so those subsystems need no direct call into this module. CreateReaderTask_OS runs it
// after the timer and task exist; ReaderInstallServices runs it alone.
void installServices() {
    gCmdTaskServices.serialTriggerStart = serialTriggerStart;
    gCmdTaskServices.undelimitedSerialTriggerMode = UndelimitedSerialTriggerMode;
    gCmdTaskServices.serialCharTrigger = SerialChar_Trigger;
    gHostRxServices.undelimitedSerialTriggerMode = UndelimitedSerialTriggerMode;
    gHostRxServices.serialCharTrigger = SerialChar_Trigger;
    gStdOpsServices.setReadAllowed = SetReadAllowed;
    gStdOpsServices.setNewMasterRequest = setNewMasterRequest;
    gStdOpsServices.startBarcodeConfig = StartBarcodeConfig;
    gStdOpsServices.pdfInfoToggle = pdfInfoToggle;
    gStdOpsServices.endReadCycleNow = EndReadCycleNow;
    gStdOpsServices.readRateMode = readRateMode;
    gStdOpsServices.exitReadRateMode = exitReadRateMode;
    gOpRequestServices.counter = opCounter;
    gOpRequestServices.newMasterRequest = newMasterRequest;
    gOpRequestServices.learnRequest = &gReadCycleParam.bOptimizingState;
    gOpRequestServices.trainRequest = &gReadCycleParam.bTrainingState;
    gOpRequestServices.endContinuousCycle = EndContinuousCycle;
    gOpRequestServices.blowAwayFrames = BlowAwayAnyAndAllFramesAndImageHistory;
    gAppIoServices.extTrigger = entry_HISR_ExtTrigger;
    gAppIoServices.readingAllowed = readingAllowed;
    gAppIoServices.newMasterRequest = ioNewMasterRequest;
    gAppIoServices.trendRecord = trendRecord;
    gAppIoServices.clearCounters = ClearStatisticCounter;
    ResultOutputInstallServices();   // validation report requests, latch-mode-3 release
    // The process task's reader re-initialisations.
    gProcessReqTable[PRC_TRIGGER_REINIT].work = [](UNSIGNED kind) {
        InitExternalTrigger();
        InitReader(static_cast<uint8_t>(kind));
    };
    gProcessReqTable[PRC_READER_REINIT].work = [](UNSIGNED kind) {
        InitReader(static_cast<uint8_t>(kind));
        // The pending flag drops after the work is done, so it stays raised for as long as the
        // re-initialisation runs.
        bInitReaderPending = 0;
    };
    gProcessReqTable[PRC_CAMERA_REINIT].work = [](UNSIGNED kind) {
        // The camera is primed with 1 first; InitReader then primes it again with 0 unless the
        // trigger mode is 6.
        gReaderImagePipe.primeCamera(1);
        InitReader(static_cast<uint8_t>(kind));
        bCameraInitPending = 0;
    };
}

}  // namespace

// --- Creation and the task -------------------------------------------------------------

STATUS CreateReaderTask_OS(char* error) {
    // The timer is created disabled and the task unstarted, so neither can run before the caller
    // resumes the task. On failure the status is returned, the text is written if error is not
    // null, and no services are installed.
    STATUS s = NU_Create_Timer(&apptmr_reader, "tmr_rdr", entry_HISR_read_timer, 1, 1, 0, NU_DISABLE_TIMER);
    if (s == NU_SUCCESS)
        s = NU_Create_Task(&task_reader, "t_rdr", entry_reader, 0, nullptr, nullptr, 20480, 63, 0, NU_PREEMPT,
                           NU_NO_START);
    if (s != NU_SUCCESS) {
        if (error) std::sprintf(error, "Failed reader OS %d.\r\n", static_cast<int>(s));
        return s;
    }
    installServices();
    return 0;
}

void ReaderInstallServices() { installServices(); }

// Reading is allowed before InitSystem runs, so the first pass of the loop can already start a
// cycle.
void entry_reader(UNSIGNED, void*) {
    gbVGridOption = 1;
    gReadCycleParam.bReadAllowed = 1;
    InitSystem();
    for (;;) ReaderServeOnce();
}

// One pass of the reader task: wait for a start event, take the semaphore, run the one kind of
// read the bits select, then restore the idle state. The wait does not consume the bits, so a
// continuous bit starts pass after pass until something clears it.
void ReaderServeOnce() {
    UNSIGNED got = 0;
    while (!ReadEventFlags(&event_reader, RDR_EV_START_MASK, &got, 2, 1)) {
        taskDelay(1);   // no group (yet): never spin
    }
    NU_Obtain_Semaphore(&sem_process, NU_SUSPEND);
    // The bits are read again under the semaphore, since they may have changed while the task
    // waited for it.
    UNSIGNED bits = peekBits();
    bool possible = readingPossible();
    if (!possible) {
        // Raised in the group and in the local copy: the local bit makes this pass skip its read,
        // and the shared one is cleared again at the end of the pass.
        setBits(RDR_EV_END_CYCLE);
        bits |= RDR_EV_END_CYCLE;
    }
    WexClearAllRCOutLogic();
    if (!(bits & RDR_EV_END_CYCLE)) {
        // Drops events left over from the previous cycle, except those in the keep mask. The
        // choice below works on the local copy, so it still sees why the pass started.
        SetEventFlags(&event_reader, RDR_EV_KEEP_AT_START, 5);
        if (bits & RDR_EV_KIV_READ) {
            KIVRead();
        } else if (gReadCycleParam.bReadAllowed) {
            if (gReaderServices.readerWasStartedClearServrBreak) gReaderServices.readerWasStartedClearServrBreak();
            if (SeeReadSysTrace)
                DebugWndMsg(0, "\r\n\r\nRead# %d IN\r\n", static_cast<int>(gReaderStatistic.triggerCount + 1));
            if (gReaderServices.indIOSetDeviceStatus) {
                gReaderServices.indIOSetDeviceStatus(0x8, 1);    // in a read cycle
                gReaderServices.indIOSetDeviceStatus(0x10, 0);   // results not ready
            }
            if (gReaderServices.indIOClearData) gReaderServices.indIOClearData();
            // When several start bits are set, read rate wins over bar-code configuration, then
            // continuous, then trigger. This lets a setup mode take over while the continuous bit
            // is still set.
            bool readRate = bits & RDR_EV_READ_RATE;
            if (!readRate && !(bits & RDR_EV_BARCODE_CONFIG)) StartReadIO();
            if (readRate) {
                sysDigitEnableLinkActivity(0);
                sysDigitEnableTrigLED(0);
                ReadRate();
            } else if (bits & RDR_EV_BARCODE_CONFIG) {
                BarcodeConfig();
            } else if (bits & RDR_EV_CONTINUOUS) {
                if (gReadCycleParam.bContinuousOne) ContinuousOne();
                else ContinuousRead();
            } else if (bits & RDR_EV_TRIGGER) {
                if (gReadCycleParam.bTriggerKind == TRIG_LEVEL) LevelReadCycle();
                else EdgeReadCycle();
                if (gReaderServices.checkImageForSaveCondition) gReaderServices.checkImageForSaveCondition();
            }
            if (!readRate) {
                if (gRamPara.gradeLedMode == 0) {
                    sysDigitEnableLinkActivity(1);
                    sysDigitEnableTrigLED(1);
                }
                EndReadIO();
            }
            trace("R OUT\r\n");
        } else {
            // With reading disabled a start bit can stay set and end the wait at once; the pause
            // keeps this loop from using up the processor.
            taskDelay(5);
        }
        FlushComm();
        if (gReaderServices.yeildManager) gReaderServices.yeildManager();
    }
    // Moves the database entry that produced the first record to the front, after the cycle is
    // over, so that indexes held by its records stay valid while it runs.
    if (gRamPara.activeIndexes > 0 && gRamPara.sortDatabase && gwNumLabelInReadCycle > 0)
        DB_BubleSort(gReadCycleRecA[0].sym.dbIndex);
    if (gRamPara.triggerMode != 6) sysDigitStrobe(0);
    SetIdleXTarget();
    NeedKickDogTime();
    // A time-out of a cycle that ended otherwise must not reach the next one.
    cycleTimerOff();
    // An end request is good for one pass. Left set, it would make each later pass skip its read.
    clearBits(RDR_EV_END_CYCLE);
    NU_Release_Semaphore(&sem_process);
    // Without settings or sensor the continuous bit stays set and would bring the task
    // straight back: pause as a disabled reader does, so lower priorities still run.
    taskDelay(possible ? 0 : 5);
}

// Start-up in the reader's own context, under the semaphore so that no process request runs in
// between. The grab task is resumed before the camera is primed, and the image task after
// InitReader has set the cycle parameters.
void InitSystem() {
    ReaderThreadID = reinterpret_cast<intptr_t>(taskIdSelf());
    NU_Obtain_Semaphore(&sem_process, NU_SUSPEND);
    InitExpansionI2C();
    InitFocusControl();
    TASK_Resume(&task_frame_grab);
    InitExternalTrigger();
    InitializeLogicOutputs();
    sysDigitCameraInitRegs();
    gReaderImagePipe.primeCamera(1);
    WexReportInit();
    InitReader(1);
    TASK_Resume(&task_ip);
    // Modes 2 and 3 are the ones in which GenerateCLAFFeedback delivers ratings; in other modes
    // the loop is initialised as off.
    uint8_t mode = gRamPara.camera.focusMode;
    if (mode == 2 || mode == 3) InitClosedLoop(1, gRamPara.camera.focusUnits);
    else InitClosedLoop(0, 0);
    NU_Release_Semaphore(&sem_process);
}

// Derives the cycle parameters from gRamPara, so a changed setting takes effect in the cycles
// after this call. It restarts the cycle statistics and, with clean set, discards images staged
// for saving.
void InitReader(int clean) {
    stReadCycleParam& p = gReadCycleParam;
    // A finished configuration keeps its state across re-initialisation; an unfinished one is
    // abandoned.
    if (p.bBarcodeConfigState != BCCFG_DONE) p.bBarcodeConfigState = BCCFG_NONE;
    p.bSerialTrigger = 0;
    gReadCycleInfo.bRestartPhotometry = 0;
    p.lTimeout = gRamPara.readCycleTimeout;
    int32_t burst = gRamPara.contCapBurstCount;
    // The burst must fit the 8-bit frame count: -5 becomes 0 and 300 becomes 255, where a plain
    // cast would turn 300 into 44. A colour sensor gets 1 whatever the setting.
    if (burst < 0) burst = 0;
    if (burst > 255) burst = 255;
    gbNumContFrames = GetSensorColorConfig() ? 1 : static_cast<uint8_t>(burst);
    // Cleared first and set again by the continuous modes below, so a change to a triggered mode
    // ends the self-restarting passes.
    clearBits(RDR_EV_CONTINUOUS);

    p.bContinuousOne = 0;
    uint8_t mode = gRamPara.triggerMode;
    switch (mode) {
    case 6:
        p.bTriggerKind = TRIG_CONTINUOUS;
        gReadCycleInfo.bRestartPhotometry = 1;
        setBits(RDR_EV_CONTINUOUS);
        break;
    case 0:
    case 1:
        p.bTriggerKind = TRIG_CONTINUOUS;
        p.bContinuousOne = mode == 1;
        setBits(RDR_EV_CONTINUOUS);
        break;
    case 2: p.bTriggerKind = TRIG_LEVEL; break;
    case 4:
    case 5:
        // With a stop character the serial trigger acts as a level that the character releases;
        // without one there is nothing to release it, so it is an edge.
        p.bTriggerKind = gRamPara.stopReadChar ? TRIG_LEVEL : TRIG_EDGE;
        p.bSerialTrigger = 1;
        break;
    default: p.bTriggerKind = TRIG_EDGE; break;
    }
    // Leaving mode 6 must switch automatic photometry off before the camera is primed for the
    // other modes.
    if (mode != 6) {
        if (GetAutoPhotometryStatus()) SetAutoPhotometry(0, 0);
        gReaderImagePipe.primeCamera(0);
    }

    uint8_t end = gRamPara.endOfReadCycleMode;
    // Some modes combine two conditions: 2 ends on the time-out or a new trigger, 4 on a new
    // trigger or the last frame. Values above 4 set none of the three.
    p.bEndOnTimeout = end == 0 || end == 2;
    p.bEndOnNewTrigger = end == 1 || end == 2 || end == 4;
    p.bEndOnLastFrame = end == 3 || end == 4;

    p.lFrames = 0;
    p.bTriggeredCaptures = 0;
    if (gRamPara.captureMode == 0) {
        p.lFrames = gRamPara.rapidCount;
        // Triggers pace the frames for an edge trigger with rapid mode 1; other combinations leave
        // the pacing to the rapid timer.
        if (p.bTriggerKind == TRIG_EDGE && gRamPara.rapidMode == 1) p.bTriggeredCaptures = 1;
    }
    p.bCountReadsPerTrig = 0;
    if (p.bTriggerKind != TRIG_CONTINUOUS) {
        bool trend = false;
        // A trend output in mode 2 also needs the reads of a trigger counted, so one such output
        // is enough to keep symbols being saved after the first good read.
        for (const OUTPUT_BLOCK& o : gRamPara.output) trend |= o.outputOn == OUTCOND_TREND && o.trendMode == 2;
        p.bCountReadsPerTrig = gRamPara.readsPerTriggerStatus || trend;
    }
    gRamPara.gradingNeeded = gRamPara.outputContrast || gRamPara.outputPrintGrowth ||
                             gRamPara.outputAxialNonUniformity || gRamPara.k710[8];   // [8] "Quiet Zone"

    // Marks that no cycle has run with these settings yet, which keeps ContinuousOne from bringing
    // back a symbol read under the old ones.
    gReadCycleInfo.bFresh = 1;
    gReaderStatistic.noreadFocusCount = 0;
    gReaderStatistic.goodCycles = 0;
    gReaderStatistic.cycles = 0;
    if (clean && gReaderOutputServices.saveImageCleanUp) gReaderOutputServices.saveImageCleanUp(1);
    p.bOptimizingState = gRamPara.optimizingState;
    p.bTrainingState = gRamPara.trainingState;
}

// --- Entries of other subsystems -------------------------------------------------------

void SetReadAllowed(int allowed) {
    if (!gbVGridOption) return;
    uint8_t was = gReadCycleParam.bReadAllowed;
    gReadCycleParam.bReadAllowed = allowed ? 1 : 0;
    // Acts on changes only; a repeated call with the same value does nothing more. Enabling first
    // drops old start events, so a trigger that arrived while reading was disabled does not start
    // a cycle. Disabling ends the running one.
    if (!was && allowed) {
        clearBits(RDR_EV_READ_RATE | RDR_EV_BARCODE_CONFIG | RDR_EV_CONTINUOUS | RDR_EV_TRIGGER);
        fInit_Reader();
    } else if (was && !allowed) {
        setBits(RDR_EV_END_CYCLE);
    }
}

void EndReadCycleNow() { setBits(RDR_EV_END_CYCLE); }

void StartBarcodeConfig(int kind) {
    // The state is stored before the events, because the reader task may run as soon as they are
    // set. The end event is needed to break off a cycle in progress.
    gReadCycleParam.bBarcodeConfigState = static_cast<uint8_t>(kind);
    setBits(RDR_EV_BARCODE_CONFIG);
    setBits(RDR_EV_END_CYCLE);
}

void KIV_ReadControl(int on) {
    if (on == 1) setBits(RDR_EV_END_CYCLE | RDR_EV_KIV_READ);
    else clearBits(RDR_EV_KIV_READ);
}

// Levels 1 and 0 are press and release; other values are ignored. The state is written before the
// event so the woken task sees both agree. logMsg is used here since it may be called from
// interrupt level.
void entry_HISR_ExtTrigger(UNSIGNED level) {
    if (level == 1) {
        if (SeeReadSysTrace) logMsg(const_cast<char*>("\r\nTRIGGER EVENT!\r\n"), 0, 0, 0, 0, 0, 0);
        gbTriggerState = 1;
        if (EnableEdgeTimeStamps) TriggerStamp = nowUs();
        if (gReaderServices.readerMustStartEvent) gReaderServices.readerMustStartEvent();
        setBits(RDR_EV_TRIGGER);
    } else if (level == 0) {
        gbTriggerState = 0;
        setBits(RDR_EV_TRIGGER_RELEASED);
    }
}

void HostTriggerStart() {
    trace("\r\nSW TRIGGER EVENT!\r\n");
    noteTrigger();
    setBits(RDR_EV_TRIGGER);
}

void HostTriggerStop() {
    gbTriggerState = 0;
    setBits(RDR_EV_TRIGGER_RELEASED);
}

// Level mode needs a stop character as well: with a start character alone the cycle could be
// opened but not closed by serial input.
int UndelimitedSerialTriggerMode() {
    if (gRamPara.startReadChar == 0) return 0;
    if (gReadCycleParam.bTriggerKind == TRIG_EDGE) return 1;
    return gReadCycleParam.bTriggerKind == TRIG_LEVEL && gRamPara.stopReadChar != 0;
}

// Returns 1 when the character was taken as a trigger, 0 when it is ordinary input. The stop
// character is tested first, so in level mode a character set as both counts as a stop.
int SerialChar_Trigger(uint8_t c) {
    uint8_t kind = gReadCycleParam.bTriggerKind;
    if (kind == TRIG_LEVEL && gRamPara.stopReadChar != 0 && c == gRamPara.stopReadChar) {
        HostTriggerStop();
        return 1;
    }
    if ((kind == TRIG_EDGE || kind == TRIG_LEVEL) && gRamPara.startReadChar != 0 && c == gRamPara.startReadChar) {
        HostTriggerStart();
        return 1;
    }
    return 0;
}

void SendSerialTrigOutAux() {
    if (!gReaderServices.transmitByteAux) return;
    // Passes the trigger on in the form this reader itself accepts: the bare start character, or
    // the trigger character between '<' and '>'.
    if (UndelimitedSerialTriggerMode()) {
        gReaderServices.transmitByteAux(gRamPara.startReadChar);
        return;
    }
    gReaderServices.transmitByteAux('<');
    gReaderServices.transmitByteAux(gRamPara.serialTriggerChar);
    gReaderServices.transmitByteAux('>');
}

void EndTriggeredReadCycle() {
    if (!gReaderServices.auxPortMode || gReaderServices.auxPortMode() != 4 || !gReaderServices.transmitByteAux) return;
    if (gReadCycleParam.bTriggerKind == TRIG_LEVEL && gRamPara.startReadChar != 0)
        gReaderServices.transmitByteAux(gRamPara.stopReadChar);
}

void entry_HISR_read_timer(UNSIGNED) { setBits(RDR_EV_TIMEOUT); }

// This sets a flag and no event, so the request takes effect when the next batch of events wakes
// the cycle and its end test runs.
void EndContinuousCycle() { gReadCycleInfo.bEndNow = 1; }

// --- Pieces of the cycle ---------------------------------------------------------------

// A symbol event of a triggered cycle (also the setup tool's one-shot read).
void TriggeredSymbolEvent() {
    // Once saving has stopped, later symbols are ignored. Otherwise CheckNSaveLabel stores the
    // symbol, and its first success runs the match, sets the good read and gives the indication
    // once. When reads per trigger are counted, saving goes on and bGoodRead keeps those steps
    // from repeating.
    if (gReadCycleInfo.bStopSaving) return;
    firstSymbolFeedback();
    if (CheckNSaveLabel() && !gReadCycleInfo.bGoodRead) {
        IsMatchCodeNeed();
        gReadCycleInfo.bGoodRead = 1;
        GoodReadIndicators();
        if (!gReadCycleParam.bCountReadsPerTrig) gReadCycleInfo.bStopSaving = 1;
    }
}

void StartTriggeredReadCycle() { startCycleCommon(true); }
void StartContinuousReadCycle() { startCycleCommon(false); }

// The capture source is silenced before image processing is reset and the grabber stopped, so the
// timer does not ask for new frames during the shutdown.
void StopImageSystem() {
    if (bDisplayTrigLED) SetLED4(0);
    stop_RapidTimer();
    gReadCycleInfo.bRapidTimerActive = 0;
    gReaderImagePipe.ipReset(gbIPMode);
    gReaderImagePipe.grabStop();
}

void ResetRead(int type) {
    gReaderImagePipe.grabReset(static_cast<uint8_t>(type));
    // Type 4 selects calibration, 1 and 5 a single image, and the rest normal processing. The
    // grabber is reset first, before the processing that takes its frames.
    gReaderImagePipe.ipReset(type == 4 ? IPMODE_AUTOCAL : (type == 1 || type == 5) ? IPMODE_SINGLE : IPMODE_NORMAL);
}

void CaptureImage() {
    if (gRamPara.captureMode == 1) {
        if (gbNumContFrames) gReaderImagePipe.grabCapture(gbNumContFrames);
        return;
    }
    // The rapid schedule counts requested frames and this function counts those asked of the
    // grabber. The difference is made up in 8-bit portions: 300 owed frames go out as 255 and then
    // 45, and a second call with nothing new asks for none.
    uint32_t owed = gReadCycleInfo.lFramesRequested - gReadCycleInfo.lFramesAsked;
    while (owed > 0) {
        uint8_t n = static_cast<uint8_t>(owed > 255 ? 255 : owed);
        gReaderImagePipe.grabCapture(n);
        gReadCycleInfo.lFramesAsked += n;
        owed -= n;
    }
}

void DB_BubleSort(int entry) {
    // Entry 0 is already in front, so it needs no move; the upper bound keeps the copy inside the
    // table.
    if (entry < 1 || entry >= kCfgDbEntries) return;
    CFGDB_ENTRY moved = gRamPara.cfgDb[entry];
    // The ranges overlap, hence memmove. For entry 3, entries 0 to 2 move to 1 to 3, and the saved
    // entry goes to 0, so the others keep their relative order.
    memmove(&gRamPara.cfgDb[1], &gRamPara.cfgDb[0], sizeof(CFGDB_ENTRY) * static_cast<size_t>(entry));
    gRamPara.cfgDb[0] = moved;
}

// Rates the focus inside the symbol's four corners and feeds it to the closed loop. It does
// nothing without a free lens or an image with pixels, and a rating of 0 or less is dropped
// instead of steering the lens.
void GenerateCLAFFeedback(const void* symbol) {
    uint8_t mode = gRamPara.camera.focusMode;
    if (mode != 2 && mode != 3) return;
    if (!hasFocusLens()) return;
    // The image being decoded: the reader runs inside the engine's report of the symbol.
    const stImageInfo* image = LastImageInfoIP;
    if (!image || !image->pixels) return;
    const stSymbolRec* s = static_cast<const stSymbolRec*>(symbol);
    FOCUS_GEOMETRY g{};
    g.angle = s->symbolAngle;
    for (int i = 0; i < 4; ++i) {
        g.x[i] = s->corner[i].x;
        g.y[i] = s->corner[i].y;
    }
    float rating = FocusQualityRegionHQ(image->pixels, image->cols, image->rows, g);
    if (rating > 0) UpdateClosedLoopFocus(rating, 0);
}

// Judged after the batch has been handled, so a symbol that arrives together with a time-out is
// still stored. bStopSaving ends the cycle early only when output is immediate.
int EndOfEdgeReadCycle(uint32_t flags) {
    const stReadCycleParam& p = gReadCycleParam;
    bool end = (flags & RDR_EV_END_CYCLE) || (asap() && gReadCycleInfo.bStopSaving) ||
               (p.bEndOnTimeout && (flags & RDR_EV_TIMEOUT)) || (p.bEndOnNewTrigger && (flags & RDR_EV_TRIGGER));
    if (end) {
        gReadCycleInfo.bEnded = 1;
        return 1;
    }
    // Ending on the last frame returns 1 without setting bEnded; the conditions above set it.
    return p.bEndOnLastFrame && gReadCycleInfo.lFramesProcessed >= p.lFrames ? 1 : 0;
}

// The release of the trigger ends the cycle whatever the end mode is, and here the last frame sets
// bEnded too.
int EndOfLevelReadCycle(uint32_t flags) {
    const stReadCycleParam& p = gReadCycleParam;
    bool end = (flags & (RDR_EV_END_CYCLE | RDR_EV_TRIGGER_RELEASED)) || (asap() && gReadCycleInfo.bStopSaving) ||
               (p.bEndOnTimeout && (flags & RDR_EV_TIMEOUT)) ||
               (p.bEndOnLastFrame && gReadCycleInfo.lFramesProcessed >= p.lFrames);
    if (end) gReadCycleInfo.bEnded = 1;
    return end ? 1 : 0;
}

int EndOfContinuousReadCycle(uint32_t flags) {
    bool end = (flags & RDR_EV_END_CYCLE) || (asap() && gReadCycleInfo.bStopSaving) ||
               (gReadCycleParam.bEndOnTimeout && (flags & RDR_EV_TIMEOUT));
    if (gReadCycleInfo.bEndNow) {
        // Consumed here, so one request ends one cycle and not the following ones as well.
        gReadCycleInfo.bEndNow = 0;
        end = true;
    }
    if (end) gReadCycleInfo.bEnded = 1;
    return end ? 1 : 0;
}

int EndOfContinuousOneReadCycle(uint32_t flags) {
    // A new symbol ends the pass when output is immediate or when the end mode includes a new
    // trigger, since in this mode a new symbol takes the part of the trigger.
    bool end = (flags & RDR_EV_END_CYCLE) ||
               (gReadCycleInfo.bStopSaving && (asap() || gReadCycleParam.bEndOnNewTrigger)) ||
               (gReadCycleParam.bEndOnTimeout && (flags & RDR_EV_TIMEOUT));
    if (gReadCycleInfo.bEndNow) {
        gReadCycleInfo.bEndNow = 0;
        end = true;
    }
    if (end) gReadCycleInfo.bEnded = 1;
    return end ? 1 : 0;
}

// Each trigger counts as one more requested frame. With lFrames 3 and one frame requested, the
// next trigger gives 2 and the wait goes on; another gives 3 and the function returns 1. The value
// 255 means no limit, so only an end event or a permitted time-out finishes it.
int EndOfTriggeredCaptures(uint32_t* flags) {
    if (*flags & RDR_EV_TRIGGER) {
        ++gReadCycleInfo.lFramesRequested;
        *flags &= ~RDR_EV_TRIGGER;
    }
    if (*flags & RDR_EV_END_CYCLE) return 1;
    if (gReadCycleParam.bEndOnTimeout && (*flags & RDR_EV_TIMEOUT)) return 1;
    return gReadCycleParam.lFrames != 255 && gReadCycleInfo.lFramesRequested >= gReadCycleParam.lFrames ? 1 : 0;
}

void EdgeReadCycle() {
    // Cleared at the start so that a set state later in the cycle means a further trigger has
    // arrived.
    gbTriggerState = 0;
    StartTriggeredReadCycle();
    logEdgeTimes();
    requestInitialFrames();
    uint32_t mask = waitMask(0x368);
    uint32_t flags = 0;
    for (;;) {
        flags = waitBatch(mask);
        // A trigger that the rapid timer takes as a frame request is removed from the batch; left
        // in, it would end the cycle as a new trigger.
        if (gReadCycleParam.bTriggeredCaptures && (flags & RDR_EV_TRIGGER) && trig_RapidTimer() == 1) {
            gbTriggerState = 0;
            flags &= ~RDR_EV_TRIGGER;
        }
        handleTriggeredBatch(flags);
        if (EndOfEdgeReadCycle(flags)) break;
    }
    endOfTriggeredCycle(true);
    // The triggers still owed to this cycle's frames are taken here. The last batch is
    // judged first: when every frame was already asked for, the cycle is over and does
    // not wait for a trigger that belongs to the next one.
    if (gReadCycleParam.bTriggeredCaptures) {
        while (!EndOfTriggeredCaptures(&flags)) flags = waitBatch(mask);
    }
    // The wait consumed the trigger that ended this cycle. Setting the event again lets it start
    // the next cycle; otherwise that trigger would be lost.
    if (gReadCycleParam.bEndOnNewTrigger && gbTriggerState) setBits(RDR_EV_TRIGGER);
    gReadCycleInfo.bFresh = 0;
    EndTriggeredReadCycle();
    refocusCheck();
}

void LevelReadCycle() {
    StartTriggeredReadCycle();
    // The trigger may have been released before the cycle got this far, and the event dropped with
    // the old ones. Raising it again ends the cycle instead of leaving it waiting for a release
    // that has already happened.
    if (!gbTriggerState) setBits(RDR_EV_TRIGGER_RELEASED);
    requestInitialFrames();
    uint32_t mask = waitMask(0x370);
    UNSIGNED flags = 0;
    for (;;) {
        flags = waitBatch(mask);
        handleTriggeredBatch(flags);
        if (EndOfLevelReadCycle(flags)) break;
    }
    endOfTriggeredCycle(false);
    // The cycle ended for another reason while the trigger may still be held. Waiting for the
    // release keeps one long trigger from producing several cycles. The result has already been
    // sent, so the wait does not delay it.
    if (!(flags & (RDR_EV_TRIGGER_RELEASED | RDR_EV_END_CYCLE))) {
        UNSIGNED got = 0;
        while (!ReadEventFlags(&event_reader, RDR_EV_TRIGGER_RELEASED | RDR_EV_END_CYCLE, &got, 2, 1)) {
            taskDelay(1);   // no group (yet): never spin
        }
    }
    // A trigger event from the finished cycle is dropped. If a new trigger is active by now, its
    // event stays and starts the next cycle.
    if (!gbTriggerState) clearBits(RDR_EV_TRIGGER);
    gReadCycleInfo.bFresh = 0;
    EndTriggeredReadCycle();
    refocusCheck();
}

namespace {

// The good read of a continuous cycle; returns the output length to restore for the
// report.
uint16_t continuousOutput(bool good) {
    // Without a good read nothing is formatted, and the present length is passed through for
    // continuousEnd.
    if (!good) return gFormatedDataLength;
    gReadCycleInfo.bMatch = 1;
    AddGoodReadCount();
    GoodReadIndicators();
    FormatOutputLabelData();
    // Taken before sending, so the report can quote the length even if SendReadData changes it.
    uint16_t length = gFormatedDataLength;
    if (gRamPara.symbolDataOutputMode != 0) SendReadData();
    return length;
}

// Ends a pass with or without output. The length is restored after the image system stops, for the
// report, and cleared last for the next pass; fieldBus is false when the pass brought nothing new.
void continuousEnd(uint16_t length, bool fieldBus) {
    CheckRelaysOffNow();
    OutputRelaysNow();
    UpdateReadCycleTime();
    gReadCycleInfo.bFresh = 0;
    StopImageSystem();
    gFormatedDataLength = length;
    DoWexReport();
    if (fieldBus && gReaderServices.indIOSendData) gReaderServices.indIOSendData();
    gFormatedDataLength = 0;
}

void handPresentation() {
    if (gRamPara.greenLedMode != 2 || !GetGreenFlood()) return;
    uint8_t brightness = gRamPara.camera.illumBrightness;
    // The strobe is interrupted so the green light can be seen. Photometry is off during the pause
    // and restarted after it, so it does not adjust to the dark interval.
    if (GetAutoPhotometryStatus() && brightness != 0 && brightness != 4) {
        SetAutoPhotometry(0, 0);
        sysDigitStrobe(0);
        taskDelay(static_cast<_Vx_ticks_t>(gRamPara.ledOnTime) * 5);
        sysDigitStrobe(1);
        RestartAutoPhotometry(0);
    }
    UNSIGNED got = 0;
    while (!ReadEventFlags(&event_io, IO_EV_GREEN_FLASH_DONE, &got, 2, 1)) {
        taskDelay(1);   // no group (yet): never spin
    }
}

void logLoopTime() {
    // The first pass has no earlier end stamp, so it is not measured.
    if (!EnableReadLoopTime || !gLoopEndStamp) return;
    int us = static_cast<int>(nowUs() - gLoopEndStamp);
    if (SeeReadLoopTimeAlways) DebugWndMsg(0, "Re-Read Time = %d(us) \r\n", us);
    else if (us > ReadLoopThresh) DebugWndMsg(0, "Re-Read Time long = %d(us) \r\n", us);
}

}  // namespace

void ContinuousRead() {
    // Done once after InitReader selects mode 6; repeating it each cycle would restart the
    // exposure control all the time.
    if (gReadCycleInfo.bRestartPhotometry) {
        gReadCycleInfo.bRestartPhotometry = 0;
        RestartAutoPhotometry(0);
    }
    StartContinuousReadCycle();
    logLoopTime();
    if (gbNumContFrames) gReaderImagePipe.grabCapture(gbNumContFrames);
    uint32_t mask = waitMask(0x160);
    for (;;) {
        UNSIGNED flags = waitBatch(mask);
        if (gRamPara.triggerMode == 6) MonitorAutoGainControl();
        if ((flags & RDR_EV_SYMBOL) && !gReadCycleInfo.bStopSaving) {
            firstSymbolFeedback();
            if (CheckNSaveLabel()) {
                gReadCycleInfo.bGoodRead = 1;
                gReadCycleInfo.bStopSaving = 1;
            }
        }
        if (flags & RDR_EV_IMAGE_DONE) {
            trace("Done Cont\r\n");
            // Each finished image is replaced by one new request, which keeps the number of frames
            // under way constant until the cycle ends.
            gReaderImagePipe.grabCapture(1);
            gReadCycleInfo.bImageDone = 1;
            ++gReadCycleInfo.lFramesProcessed;
        }
        if (flags & RDR_EV_IP_TIMEOUT) gReaderImagePipe.ipNext();
        if (EndOfContinuousReadCycle(flags)) break;
    }
    uint16_t length = continuousOutput(gReadCycleInfo.bGoodRead);
    continuousEnd(length, true);
    if (EnableReadLoopTime) gLoopEndStamp = nowUs();
    handPresentation();
    refocusCheck();
}

void ContinuousOne() {
    // Runs continuously but outputs a symbol once while it stays in view. For this, record 0 of
    // the previous pass is saved before the cycle start clears it and put back as the symbol to
    // compare with. Passes without a new symbol are taken out of the statistics again.
    stReadCycleRec kept = gReadCycleRecA[0];
    uint16_t keptCount = gwNumLabelInReadCycle;
    // Record 0's data must survive the buffer reset of the cycle start.
    uint8_t keptData[kQualLabelBufSize];
    uint32_t keptLength = kept.sym.length <= kQualLabelBufSize ? kept.sym.length : 0;
    if (keptLength && kept.sym.pData) memcpy(keptData, kept.sym.pData, keptLength);
    StartContinuousReadCycle();
    if (gbNumContFrames) gReaderImagePipe.grabCapture(gbNumContFrames);
    if (!gReadCycleInfo.bFresh && keptCount > 0) {
        gReadCycleRecA[0] = kept;
        // The saved pointer refers to the old place in the buffer, so it is set to the start where
        // the data is copied back. The next free position moves behind it, so a new symbol does
        // not overwrite it.
        gReadCycleRecA[0].sym.pData = reinterpret_cast<char*>(gbQualLabelBuffer);
        memcpy(gbQualLabelBuffer, keptData, keptLength);
        gpbNextQualLabelPos = gbQualLabelBuffer + keptLength;
    }
    uint32_t mask = waitMask(0x160);
    bool symbolInPrevBatch = false;
    for (;;) {
        UNSIGNED flags = waitBatch(mask);
        bool symbolHere = flags & RDR_EV_SYMBOL;
        if (symbolHere) {
            firstSymbolFeedback();
            if (CheckNSaveContinuousOne()) gReadCycleInfo.bStopSaving = 1;
        }
        if (flags & RDR_EV_IP_TIMEOUT) gReaderImagePipe.ipNext();
        if (flags & RDR_EV_IMAGE_DONE) {
            gReaderImagePipe.grabCapture(1);
            ++gReadCycleInfo.lFramesProcessed;
            // Two batches in a row without a symbol are needed, since the symbol event and the end
            // of its image may arrive in separate batches.
            gReadCycleInfo.bImageDone = 1;
            // The symbol has left the field of view.
            if (!symbolHere && !symbolInPrevBatch) gReadCycleInfo.bGoodRead = 0;
        }
        symbolInPrevBatch = symbolHere;
        if (EndOfContinuousOneReadCycle(flags)) break;
    }
    // Only a new symbol is output; the one output last, still in view, keeps the latch
    // set for the engine but is not output again.
    bool good = gReadCycleInfo.bGoodRead && gReadCycleInfo.bStopSaving;
    uint16_t length = continuousOutput(good);
    if (!good) {
        // Nothing new was output: this pass is not a cycle.
        gReadCycleInfo.bGoodRead = 0;
        // Takes back the counts of this pass; the tests keep a counter that was just cleared from
        // wrapping below zero.
        if (gReaderStatistic.cycles) --gReaderStatistic.cycles;
        if (gReaderStatistic.triggerCount) --gReaderStatistic.triggerCount;
    }
    continuousEnd(length, good);
    refocusCheck();
}
