/*
 * Runs image capture with records that travel between queues by pointer. fgrab_capture takes a
 * free record and posts it to que_ImageEmpty; the grabber task fills its buffer and passes it to
 * que_ImageFull for decoding or straight to que_ImageRecord, and the cleanup calls return records
 * to que_ImageAvail or keep them in que_History. Reset and stop requests are token pointers in the
 * same que_ImageEmpty, so they queue behind captures already requested. A reset must come first,
 * because outside FGRAB_RUN the grabber gives records back unfilled. Captures that found no free
 * record are counted under interrupt lock and made up later.
 */
#include "reader/frame_grabber.h"

#include <intLib.h>
#include <msgQLib.h>
#include <stdio.h>
#include <taskLib.h>
#include <tickLib.h>
#include <vx/shell.h>

#include <algorithm>
#include <cstring>

#include "acquisition/acquisition_services.h"
#include "acquisition/camera_capture.h"
#include "acquisition/digitizer.h"
#include "acquisition/illumination.h"
#include "acquisition/sensor.h"
#include "commands/command_task.h"
#include "focus/closed_loop.h"
#include "reader/image_task.h"
#include "reader/output_services.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "reader/reader_services.h"
#include "runtime/app_init.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/process_task.h"
#include "settings/cfg_db.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"

NU_QUEUE_OBJ que_ImageAvail, que_ImageEmpty, que_ImageFull, que_ImageRecord, que_History, que_ImageStorage;
NU_QUEUE_OBJ que_ImageFdBack;
NU_MAILBOX_OBJ mbx_FrameGrabber;
NU_SEMAPHORE_OBJ sem_fgrabReset, sem_ImageUsed, sem_fgrabStopped;
NU_TASK_OBJ task_frame_grab;

int SeeFgrabControl, EnableFgrabTime, AlwaysSeeResetTime, AlwaysSeeStopTime;
// Limits in microseconds above which a duration is printed. The names differ only in the case of
// the first letter: FgrabStopThresh is tested in fgrab_reset, fgrabStopThresh in fgrab_stop.
int FgrabStopThresh = 10000, fgrabStopThresh = 10000;
// The request is copied into ROI_FullImage_Overide when fgrab_InitCameraParam runs, so a change
// does not touch the windows of a running series before the next reset.
uint8_t REQ_ROI_FullImage_Overide, ROI_FullImage_Overide;
// Image id of the capture that fgrab_stop cut short. fgrab_GetImage skips the post-capture tag
// check for it, since its buffer may be only partly filled.
uint32_t glLastAbortedFrameId;
int gPrimeFailures;
// Camera block for reset types 4, 6 and 7; while it is null they use the settings' camera. It is
// read through the pointer during the reset, so the block must stay valid that long.
const CAMERA_BLOCK* gFgrabCalCamera;

namespace {

// True while a tDefCap task exists or is being spawned. It is changed under intLock together with
// the look at the owed count, so that two tasks are not started for one debt.
bool gDefCapRunning;
bool gManagerStarted;

// Assumes the object exists. The public entry points test FrameGrabObject for null themselves, and
// entry_frame_grab does so before its loop.
stFrameGrabObject& fg() { return *FrameGrabObject(); }

// Must be asked before a queue entry or in-process pointer is dereferenced, because tokens are
// marker values and not records.
bool isReal(const stImageInfo* p) { return p != nullptr && !fgrab_IsToken(p); }

// Throws away left-over end-of-frame messages. One that stayed would end the wait of the next
// capture before its frame has arrived.
void drainMailbox() {
    uint32_t msg[4];
    while (NU_Receive_From_Mailbox(&mbx_FrameGrabber, msg, 0) == NU_SUCCESS) {
    }
}

uint64_t nowUs() {
    INT_TIME_UNIT t{};
    JovGetClock(t);
    // Widened before the multiplication: in 32 bits the product would wrap after 4294 seconds.
    return uint64_t(t.seconds) * 1000000u + t.useconds;
}

// A window of a camera block fitted to the sensor: inside the array, then aligned and
// (with binning) halved by the sensor layer. The block then holds the output size.
void fitToSensor(CAMERA_BLOCK& b, int binning) {
    int maxCols = SensorMaxCols(), maxRows = SensorMaxRows();
    // The size is limited before the position, so the upper bound for the position cannot be
    // negative. On an array 1280 columns wide, a window of 1000 columns at 400 is moved to 280 and
    // keeps its width.
    int cols = std::clamp<int>(b.colWidth, 0, maxCols), rows = std::clamp<int>(b.rowDepth, 0, maxRows);
    int x = std::clamp<int>(b.colPointer, 0, maxCols - cols), y = std::clamp<int>(b.rowPointer, 0, maxRows - rows);
    SENSOR_WINDOW w{static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(cols),
                    static_cast<uint16_t>(rows)};
    AdjCameraDimensions(&w, binning);
    b.colPointer = w.x;
    b.rowPointer = w.y;
    b.colWidth = w.cols;
    b.rowDepth = w.rows;
}

FGRAB_WINDOW wholeOf(const CAMERA_BLOCK& b) {
    return {0, 0, static_cast<int16_t>(b.colWidth), static_cast<int16_t>(b.rowDepth)};
}

uint32_t pixelsOf(const CAMERA_BLOCK& b) { return uint32_t{b.colWidth} * b.rowDepth; }

uint32_t fullSensorPixels(int binning) {
    return CalcImageSize(static_cast<uint32_t>(SensorMaxCols()), static_cast<uint32_t>(SensorMaxRows()),
                         static_cast<uint8_t>(binning));
}

void setFullSensor(CAMERA_BLOCK& b) {
    b.colPointer = 0;
    b.rowPointer = 0;
    b.colWidth = static_cast<uint16_t>(SensorMaxCols());
    b.rowDepth = static_cast<uint16_t>(SensorMaxRows());
    fitToSensor(b, 0);
}

// Free record from one queue, scanning it once: tokens and held records are dropped,
// records with holders go back to the tail.
stImageInfo* GetFreeImageInfo(NU_QUEUE_OBJ* queue) {
    // The count is fixed before the loop. Records with holders go back to the tail, so looping
    // until the queue is empty would never end when each record has a holder.
    long n = lQUE_HowManyMsgs(queue);
    for (long i = 0; i < n; ++i) {
        stImageInfo* r = fgrab_QueueTake(queue, false);
        if (!r) break;
        if (r == FGRAB_RESET_TOKEN) {
            fg().state = FGRAB_START_RESET;
            printf("should not FGRAB_START_RESET GetFreeImageInfo()\r\n");
            continue;
        }
        if (r == FGRAB_STOP_TOKEN) {
            fg().state = FGRAB_STOP;
            printf("should not FGRAB_STOP_QUEUE GetFreeImageInfo()\r\n");
            continue;
        }
        // A held record is taken out of circulation here; fgrab_RecordToAvailable is the call that
        // clears the mark and puts it back.
        if (r->held) continue;
        if (r->refCount > 0) {
            fgrab_QueuePost(queue, r);
            continue;
        }
        return r;
    }
    return nullptr;
}

// Wipes the identity of the last capture before the record can be taken again. The frame resources
// are freed only when nobody holds a reference, and the post comes last because the record may be
// taken at once. A held mark is left as it is, so callers deal with it first.
void toAvailable(stImageInfo* r) {
    r->readCycleId = 0;
    r->state = IMG_STATE_FREE;
    r->spareFlag = 0;
    r->imageId = 0;
    r->captureFailed = 0;
    if (r->refCount <= 0) FreeFrameInfoResources(r);
    WriteCleanUpCaptureTags(r);
    fgrab_QueuePost(&que_ImageAvail, r);
}

// The deferred-capture task: a record that comes back through the record queue pays
// for one owed capture. The record itself goes to the available queue and the capture
// takes whichever free record has no holders, so a buffer someone still reads is never
// refilled.
int DelayedImageOverunCapture(long, long, long, long, long, long, long, long, long, long) {
    for (;;) {
        stImageInfo* r = fgrab_QueueTake(&que_ImageRecord, true);
        if (!r) {
            // No record queue (never created, or gone): nothing can ever pay the debt.
            int key = intLock();
            gDefCapRunning = false;
            intUnlock(key);
            return 0;
        }
        if (!fgrab_IsToken(r)) {
            // The debt is taken before the record is released. If it was cancelled in the
            // meantime, by a stop for example, the record goes back unchanged.
            if (TakeDeferCapture()) {
                TaskLockVariable_Take();
                if (!r->held) toAvailable(r);
                // Released before fgrab_capture, which takes this lock itself. Should that call
                // find no free record either, it adds the debt again and this loop carries on.
                TaskLockVariable_Give();
                fgrab_capture(1);
            } else {
                fgrab_QueuePost(&que_ImageRecord, r);
            }
        }
        int key = intLock();
        // The test and the clearing of the flag form one step under intLock. A debt added just
        // before is seen here and keeps the task going; one added just after finds the flag false
        // and spawns a new task.
        bool more = fg().deferredCaptures > 0;
        if (!more) gDefCapRunning = false;
        intUnlock(key);
        if (!more) return 0;
    }
}

void fgrab_CameraLoad(stImageInfo* r) {
    stFrameGrabObject& o = fg();
    // Types 1, 4, 6 and 7 keep the block that the reset prepared. Type 5 reloads the settings for
    // each capture, so changes show without another reset. The rest pick the prepared block of the
    // current database entry, unless none is active or auto photometry is on.
    switch (o.resetType) {
    case 1:
    case 4:
    case 6:
    case 7: break;
    case 5:
        o.current = gRamPara.camera;
        fitToSensor(o.current, o.current.subSampling);
        break;
    default:
        if (gRamPara.activeIndexes != 0 && !GetAutoPhotometryStatus() && r->dbIndex < kCfgDbEntries)
            o.current = o.entry[r->dbIndex];
        break;
    }
    r->colOffset = o.current.colPointer;
    r->rowOffset = o.current.rowPointer;
    r->cols = o.current.colWidth;
    r->rows = o.current.rowDepth;
    if (GetAutoPhotometryStatus()) {
        // A metered exposure of 12 becomes 25, and 200000 becomes 100000. The upper limit also
        // bounds the capture timeout, which adds exposure / 1000 ticks.
        uint32_t exposure = std::clamp<uint32_t>(GetAutoExpResult(), 25, 100000);
        auto gain = static_cast<uint8_t>(GetAutoGainResult());
        o.current.exposure = static_cast<int32_t>(exposure);
        o.current.gain = gain;
        // The settings show the measured exposure only while the trigger mode is the one
        // that meters. A host that has just left it (its re-init still to run) may already
        // have sent a fixed exposure, which must not be overwritten.
        if (gRamPara.triggerMode == 6) {
            gRamPara.camera.exposure = static_cast<int32_t>(exposure);
            gRamPara.camera.gain = gain;
        }
    }
    r->exposure = static_cast<uint32_t>(o.current.exposure);
    r->gain = o.current.gain;
    r->focus = o.current.focalDistance;
    if (ReaderHasFocusLens()) ReadFocusManager(o.current.focalDistance, 1);
}

void fgrab_ImgColorInfo(stImageInfo* r) {
    // Set on each capture because records are reused; only a colour sensor under reset type 6 asks
    // for the raw data to be kept.
    r->keepRaw = 0;
    if (GetSensorColorConfig()) {
        r->colour = 1;
        if (fg().resetType == 6) r->keepRaw = 1;
    }
}

// The frame fits the record's buffer, and with auto photometry the metering lines fit
// the room the layout left in front of it.
bool fitsRecord(const stImageInfo* r) {
    // Computed from the window just loaded, since the pool was laid out at the last reset and the
    // settings may have grown since. A refused frame is not started and comes out marked
    // captureFailed.
    uint32_t pixels = uint32_t{r->cols} * r->rows;
    if (r->pixels == nullptr || pixels == 0 || pixels > fg().poolFrameSize) return false;
    if (GetAutoPhotometryStatus() && uint32_t(AutoPhotometryImgHeight(0)) * r->cols > gFgrabPhotometryBytes)
        return false;
    return true;
}

void entry_frame_grab_mgr() {
    stFrameGrabObject& o = fg();
    // Done at the first reset only: the interrupt routines are connected once, and the configured
    // window is cut to the size of the sensor.
    if (!gManagerStarted) {
        gManagerStarted = true;
        gRamPara.camera.colWidth = static_cast<uint16_t>(std::min<int>(gRamPara.camera.colWidth, SensorMaxCols()));
        gRamPara.camera.rowDepth = static_cast<uint16_t>(std::min<int>(gRamPara.camera.rowDepth, SensorMaxRows()));
        sysDigitIntConnect(ServiceEOFevent, reinterpret_cast<long>(&o.interruptRecords[0]), DIGIT_SRC_DMA_DONE, 0,
                           nullptr, nullptr);
        sysDigitIntConnect(ServiceAbortevent, reinterpret_cast<long>(&o.interruptRecords[1]), DIGIT_SRC_ABORT, 0,
                           nullptr, nullptr);
    }
    // Without a sensor or a valid profile there is no pool. The grabber stays parked in
    // the sense that it captures nothing, but it keeps answering resets and stops, so
    // that no caller waits for it for ever.
    if (SensorModel() == SENSOR_NONE || !gbProfileValid) {
        FreeFrameInfoAllocations();
        QUE_Reset(&que_ImageAvail);
        QUE_Reset(&que_ImageFull);
        QUE_Reset(&que_ImageRecord);
        o.imageCount = 0;
        o.poolFrameSize = 0;
        o.pCapture = nullptr;
        o.pDecode = nullptr;
        gbRuntimeMaxImages = 0;
        DeleteDeferCapture();
        return;
    }
    // Captures owed from before the reset are dropped, as they were meant for the old settings.
    DeleteDeferCapture();
    uint32_t frame = fgrab_InitCameraParam();
    // Room for the AR0134's metering lines in front of every frame, as wide as the
    // widest window the next captures use.
    int widest = o.current.colWidth;
    for (int n = 0; n < std::min<int>(gRamPara.activeIndexes, kCfgDbEntries); ++n)
        widest = std::max<int>(widest, o.entry[n].colWidth);
    uint32_t metering = uint32_t(AutoPhotometryImgHeight(0)) * uint32_t(widest);
    fgrab_LayoutPool(frame, metering);
}

void fgrab_main() {
    stFrameGrabObject& o = fg();
    // Starts again at each entry, that is after each reset or stop. fgrab_capture compares it with
    // imagesPerReadcycleLimit.
    o.capturesSinceStart = 0;
    drainMailbox();
    int consecutive = 0;
    stImageInfo* next = nullptr;
    for (;;) {
        // The first record of a series is waited for. After a capture the next one is fetched
        // without waiting, and if there is one it is already in hand and is captured as
        // consecutive.
        stImageInfo* r = consecutive ? next : fgrab_QueueTake(&que_ImageEmpty, true);
        if (!r) continue;
        // Set before the tokens are sorted out, so it can briefly hold a token; readers therefore
        // test it with isReal.
        o.pCapture = r;
        if (r == FGRAB_RESET_TOKEN) {
            o.pCapture = nullptr;
            o.state = FGRAB_START_RESET;
            return;
        }
        if (r == FGRAB_STOP_TOKEN) {
            o.pCapture = nullptr;
            o.state = FGRAB_STOP;
            return;
        }
        // fgrab_stop changes the state before its token reaches the head of the queue. Requests
        // met on the way are given back without a capture.
        if (o.state != FGRAB_RUN) {
            DeleteDeferCapture();
            TaskLockVariable_Take();
            o.pCapture = nullptr;
            toAvailable(r);
            TaskLockVariable_Give();
            return;
        }
        ++o.capturesSinceStart;
        MarkNextImageID(r);
        r->readCycleId = gReaderStatistic.triggerCount;
        r->captureStart = tickGet();
        r->state = IMG_STATE_FREE;
        r->spareFlag = 0;
        r->colour = 0;
        r->captureFailed = 0;
        SetConsecutiveCaptureStatus(consecutive);
        fgrab_GetImage(r);
        next = fgrab_QueueTake(&que_ImageEmpty, false);
        consecutive = next != nullptr;
    }
}

}  // namespace

// The message is the pointer itself, so posting hands the record over: after it the receiver may
// already be using the record, and the sender must not touch it.
int fgrab_QueuePost(NU_QUEUE_OBJ* queue, stImageInfo* image) { return qSend(queue, &image, NU_PTR_WORDS); }

// Null stands for an empty queue as well as for a failed receive.
stImageInfo* fgrab_QueueTake(NU_QUEUE_OBJ* queue, bool wait) {
    stImageInfo* r = nullptr;
    if (!qReceive(queue, &r, NU_PTR_WORDS, nullptr, wait ? 1 : 0)) return nullptr;
    return r;
}

void TaskLockVariable_Take() { SEM_Obtain(&sem_TaskLock, 1); }
void TaskLockVariable_Give() { SEM_Release(&sem_TaskLock); }

// Creation stops at the first failure, and its status is written to error and returned. The task
// is created without being started, so it cannot run before the queues and semaphores it needs
// exist.
STATUS InitFrameGrabber_OS(char* error) {
    struct Q { NU_QUEUE_OBJ* q; const char* name; };
    const Q queues[] = {{&que_ImageAvail, "q_ImgA"}, {&que_ImageEmpty, "q_ImgE"}, {&que_ImageFull, "q_ImgF"},
                        {&que_ImageRecord, "q_ImgR"}, {&que_History, "q_Hist"}, {&que_ImageStorage, "q_ImgS"}};
    STATUS s = NU_SUCCESS;
    for (const Q& q : queues) {
        s = NU_Create_Queue(q.q, q.name, nullptr, FGRAB_QUEUE_MSGS * NU_PTR_WORDS, NU_FIXED_SIZE, NU_PTR_WORDS,
                            NU_FIFO);
        if (s != NU_SUCCESS) break;
    }
    if (stFrameGrabObject* o = FrameGrabObject()) o->imageCount = 0;
    if (s == NU_SUCCESS)
        s = NU_Create_Queue(&que_ImageFdBack, "q_ImgFB", nullptr, NU_PTR_WORDS, NU_FIXED_SIZE, NU_PTR_WORDS, NU_FIFO);
    if (s == NU_SUCCESS) s = NU_Create_Mailbox(&mbx_FrameGrabber, "mb_fgrab", NU_PRIORITY);
    if (s == NU_SUCCESS) s = NU_Create_Binary_Semaphore(&sem_fgrabReset, "s_fgRst", 0, NU_PRIORITY);
    if (s == NU_SUCCESS) s = NU_Create_Binary_Semaphore(&sem_ImageUsed, "s_ImgUsd", 1, NU_PRIORITY);
    if (s == NU_SUCCESS) s = NU_Create_Binary_Semaphore(&sem_fgrabStopped, "s_fgStp", 0, NU_PRIORITY);
    if (s == NU_SUCCESS)
        s = NU_Create_Task(&task_frame_grab, "t_fgrab", entry_frame_grab, 0, nullptr, nullptr, 20480, 5, 0,
                           NU_PREEMPT, NU_NO_START);
    if (s != NU_SUCCESS) {
        sprintf(error, "FrameGrabber fail %d", s);
        return s;
    }
    FramePoolShellRegister();
    return 0;
}

void entry_frame_grab(UNSIGNED, void*) {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return;
    for (;;) {
        // The two requests are handled here and not inside fgrab_main, which only notes the state
        // and returns. FGRAB_RUN is set before the semaphore is given, because fgrab_reset checks
        // the state as soon as it wakes.
        if (o->state == FGRAB_START_RESET) {
            long waiting = lQUE_HowManyMsgs(&que_ImageEmpty);
            if (waiting > 0 && SeeFgrabControl) printf("Capture Req NOT Empty! = %d\r\n", static_cast<int>(waiting));
            entry_frame_grab_mgr();
            o->state = FGRAB_RUN;
            SEM_Release(&sem_fgrabReset);
        }
        if (o->state == FGRAB_STOP) {
            DeleteDeferCapture();
            // Given each time round while stopped. One stop can give it twice, once for a
            // cut-short capture and once for the token, which is why fgrab_stop empties it first.
            SEM_Release(&sem_fgrabStopped);
        }
        fgrab_main();
    }
}

// Carries one record through settings, capture and hand-over. A failed capture is passed on as
// well, marked captureFailed, so that whoever waits for the image still gets a record.
void fgrab_GetImage(stImageInfo* r) {
    stFrameGrabObject& o = fg();
    CheckPreCaptureTags(r, "fgrab_GetImage");
    if (gReaderServices.indIOSetDeviceStatus) gReaderServices.indIOSetDeviceStatus(0x4, 0);   // capturing
    r->dbIndex = static_cast<uint8_t>(cfgDB_Index());
    fgrab_CameraLoad(r);
    fgrab_ImgColorInfo(r);
    if (SeeReadSysTrace)
        printf("Capture ImgID = 0x%08x CycleID= %d \r\n", r->imageId, static_cast<int>(r->readCycleId));
    WriteCleanUpCaptureTags(r);
    int arrived = fitsRecord(r) ? fgrab_CaptureBlockTillDone(r) : 0;
    if (r->imageId != glLastAbortedFrameId) CheckPostCaptureTags(r, "fgrab_GetImage");
    // A stop during the capture makes the frame worthless, so the record goes back to the
    // available queue. pCapture is cleared only if it still points to this record.
    if (o.state != FGRAB_RUN) {
        TaskLockVariable_Take();
        if (o.pCapture == r) o.pCapture = nullptr;
        toAvailable(r);
        TaskLockVariable_Give();
        return;
    }
    r->state = IMG_STATE_CAPTURED;
    r->captureEnd = tickGet();
    if (gReaderServices.indIOSetDeviceStatus) gReaderServices.indIOSetDeviceStatus(0x4, 1);   // image taken
    r->captureFailed = arrived ? 0 : 1;
    // Index 0 and values above 9 use window 0, so the array is not read past entry 9.
    int entry = r->dbIndex >= 1 && r->dbIndex <= 9 ? r->dbIndex : 0;
    const FGRAB_WINDOW& w = o.entryWin[entry];
    r->decodeWin[0] = static_cast<uint16_t>(w.col);
    r->decodeWin[1] = static_cast<uint16_t>(w.row);
    r->decodeWin[2] = static_cast<uint16_t>(w.cols);
    r->decodeWin[3] = static_cast<uint16_t>(w.rows);

    // Posting and clearing pCapture happen under one lock. fgrab_CleanupInProcess takes the same
    // lock, so it cannot give away a record that is just being posted.
    TaskLockVariable_Take();
    if (fgrab_IsToken(o.pCapture)) {
        if (SeeFgrabControl) printf("FGRAB: Escaped Exit Transfer\r\n");
    } else if (o.sendToIP) {
        fgrab_QueuePost(&que_ImageFull, r);
        SEM_Release(&sem_ipImage);
    } else {
        fgrab_QueuePost(&que_ImageRecord, r);
    }
    o.pCapture = nullptr;
    TaskLockVariable_Give();
}

int fgrab_CaptureBlockTillDone(stImageInfo* r) {
    const CAMERA_BLOCK& c = fg().current;
    // The sensor and DMA setup must not be interleaved with other users. At interrupt level
    // taskLock is no help, so interrupts are locked there instead.
    bool atInterrupt = intContext();
    int key = 0;
    if (atInterrupt) key = intLock();
    else taskLock();
    sysDigitSetupStartDMA(0, c.gain, static_cast<uint32_t>(c.exposure), r->pixels, c.subSampling, c.colPointer,
                          c.rowPointer, c.colWidth, c.rowDepth, gRamPara.xFinderMode > 1 ? 1 : 0, gRamPara.redGain,
                          gRamPara.blueGain, gRamPara.greenGain);
    if (atInterrupt) intUnlock(key);
    else taskUnlock();

    // An exposure of 5000 gives 205 ticks, or 805 for the OV5653. A longer exposure has to
    // lengthen the wait, or a good frame would be taken for a dead camera.
    uint32_t ticks = (SensorModel() == SENSOR_OV5653 ? 800u : 200u) + static_cast<uint32_t>(c.exposure) / 1000;
    uint32_t msg[4];
    if (!MBX_Receive_Timeout(&mbx_FrameGrabber, msg, ticks)) {
        if (SeeReadSysTrace) printf("\r\nBlock Camera Rescue!\r\n");
        // The DMA still armed for this buffer must not land in it later, when the record
        // already belongs to someone else.
        if (camera_frame_pending()) camera_AbortCapture();
        InitImageSensor();
        if (gRamPara.triggerMode == 6) SetAutoPhotometry(1, 0);
        return 0;
    }
    // Must come before the pixels are read: the DMA wrote to memory, and the cache could still
    // hold the previous image.
    sysDigitFlushCachedPixels(r->pixels, 0, r->rows, r->cols);
    return 1;
}

// Queues up to count captures and returns how many were queued. It stops at the first one for
// which no record is free, so with two free records and a count of 4 the answer is 2.
uint8_t fgrab_capture(uint8_t count) {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o || count == 0) return 0;
    uint8_t queued = 0;
    TaskLockVariable_Take();
    for (uint8_t i = 0; i < count; ++i) {
        bool belowLimit = static_cast<int64_t>(o->capturesSinceStart) < gRamPara.imagesPerReadcycleLimit;
        stImageInfo* r;
        // Below the limit unused records go first, then history, and this cycle's own images in
        // que_ImageRecord last. Once the limit is reached the order turns round and the cycle's
        // records are reused first, which spares the history. With a limit of 3 that starts when
        // three captures have been counted.
        if (belowLimit) {
            r = GetFreeImageInfo(&que_ImageAvail);
            if (!r) r = GetFreeImageInfo(&que_History);
            if (!r) r = GetFreeImageInfo(&que_ImageRecord);
        } else {
            r = GetFreeImageInfo(&que_ImageRecord);
            if (!r) r = GetFreeImageInfo(&que_ImageAvail);
            if (!r) r = GetFreeImageInfo(&que_History);
        }
        if (!r) {
            AddDeferCapture(1);
            DebugWndMsg(2, "FGRAB,%d: Image OverRun!\r\n", belowLimit ? 1152 : 1127);
            break;
        }
        FreeFrameInfoResources(r);
        r->state = IMG_STATE_FREE;
        WriteCleanUpCaptureTags(r);
        fgrab_QueuePost(&que_ImageEmpty, r);
        ++queued;
    }
    TaskLockVariable_Give();
    return queued;
}

uint8_t DoneFrameContinuous() { return fgrab_capture(1); }

void AddDeferCapture(int count) {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return;
    int key = intLock();
    o->deferredCaptures += count;
    o->overruns += count;
    // Decided inside the interrupt lock together with the count, so that of two callers at the
    // same moment only one spawns the task.
    bool spawn = !gDefCapRunning && o->deferredCaptures > 0;
    if (spawn) gDefCapRunning = true;
    intUnlock(key);
    if (spawn && taskSpawn("tDefCap", 9, 0, 4096, reinterpret_cast<FUNCPTR>(DelayedImageOverunCapture), 0, 0, 0, 0, 0,
                           0, 0, 0, 0, 0) == TASK_ID_ERROR) {
        // With the flag left true after a failed spawn, no later debt could start the task.
        key = intLock();
        gDefCapRunning = false;
        intUnlock(key);
    }
}

// Takes one owed capture off the count and returns 1, or returns 0 with the count unchanged; it
// does not go below zero.
int TakeDeferCapture() {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return 0;
    int key = intLock();
    int owed = o->deferredCaptures > 0;
    if (owed) --o->deferredCaptures;
    intUnlock(key);
    return owed;
}

int IsDeferCapture() {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return 0;
    int key = intLock();
    int n = o->deferredCaptures;
    intUnlock(key);
    return n;
}

// Clears the debt only. A running tDefCap task notices at its next record and then ends; the total
// in overruns stays.
void DeleteDeferCapture() {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return;
    int key = intLock();
    o->deferredCaptures = 0;
    intUnlock(key);
}

void fgrab_reset(uint8_t type) {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return;
    uint64_t start = nowUs();
    // Type and routing are stored before the token is posted, because the grabber reads them when
    // it reaches the token.
    o->sendToIP = (type == 3 || type == 6 || type == 7) ? 0 : 1;
    o->resetType = type;
    // A give left over from an earlier reset would end the wait below before this one was carried
    // out.
    while (SEM_Obtain(&sem_fgrabReset, 0)) {
    }
    // Without the grabber's objects (its group was not created) there is no one to
    // carry the reset out.
    do {
        if (!fgrab_QueuePost(&que_ImageEmpty, FGRAB_RESET_TOKEN)) return;
        if (!SEM_Obtain(&sem_fgrabReset, 1)) return;
    } while (o->state != FGRAB_RUN);
    drainMailbox();
    if (EnableFgrabTime) {
        auto took = static_cast<int>(nowUs() - start);
        if (AlwaysSeeResetTime) printf("f_reset Time = %d(us) \r\n", took);
        if (took > FgrabStopThresh) printf("f_reset long = %d(us)  \r\n", took);
    }
}

void fgrab_stop() {
    stFrameGrabObject* o = FrameGrabObject();
    // Without the queue or the semaphore nobody could answer the wait below.
    if (!o || !que_ImageEmpty.id || !sem_fgrabStopped.id) return;
    if (SeeReadSysTrace) printf("fgrab_stop()\r\n");
    uint64_t start = nowUs();
    // The debt goes first, so that the deferred-capture task does not request new frames while the
    // grabber is being stopped.
    DeleteDeferCapture();
    while (SEM_Obtain(&sem_fgrabStopped, 0)) {
    }
    // Set before the abort: when the interrupted capture returns, fgrab_GetImage sees the state
    // and gives the record back instead of passing on the frame.
    o->state = FGRAB_STOP;
    bool ar0134 = SensorModel() == SENSOR_AR0134;
    if (!ar0134) sysDigitDMAAbort();
    // FGRAB_Terminate: the stop token behind any earlier requests, and the grabber woken
    // from a capture the abort ended.
    fgrab_QueuePost(&que_ImageEmpty, FGRAB_STOP_TOKEN);
    // Sends the same message as the end-of-frame interrupt, which ends the grabber's mailbox wait
    // at once. The AR0134 is neither aborted nor woken; there the stop waits until the running
    // capture has finished or timed out.
    if (isReal(o->pCapture) && !ar0134) {
        glLastAbortedFrameId = o->pCapture->imageId;
        o->eofMsg[0] = 2;
        NU_Send_To_Mailbox(&mbx_FrameGrabber, o->eofMsg, 0);
    }
    SEM_Obtain(&sem_fgrabStopped, 1);
    // The grabber may have ended without using the message sent above, and the next capture must
    // not find it.
    drainMailbox();
    if (EnableFgrabTime) {
        auto took = static_cast<int>(nowUs() - start);
        if (AlwaysSeeStopTime) printf("StopSynchTime = %d(us) \r\n", took);
        if (took > fgrabStopThresh) printf("StopSynchTime long = %d(us)  \r\n", took);
    }
    fgrab_PendingToRec();
}

void fgrab_PendingToRec() {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return;
    if (isReal(o->pDecode)) PostEOF_Event();
    TaskLockVariable_Take();
    while (stImageInfo* r = fgrab_QueueTake(&que_ImageFull, false)) fgrab_QueuePost(&que_ImageRecord, r);
    TaskLockVariable_Give();
}

void fgrab_CleanupQUE(NU_QUEUE_OBJ* queue) {
    while (stImageInfo* r = fgrab_QueueTake(queue, false)) {
        if (r == FGRAB_RESET_TOKEN) {
            if (SeeFgrabControl) printf("FGRAB: Escpaed RESET Cleanup!\r\n");
            continue;
        }
        if (r == FGRAB_STOP_TOKEN) {
            if (SeeFgrabControl) printf("FGRAB: Escpaed STOP Cleanup!\r\n");
            continue;
        }
        // Held records leave the queue without being made available, as their holder still needs
        // the content.
        if (r->held) continue;
        toAvailable(r);
    }
}

void fgrab_MoveToHistory(NU_QUEUE_OBJ* queue) {
    // Fixed in advance, since with que_History as the argument the records posted back would
    // otherwise keep the loop going for ever.
    long n = lQUE_HowManyMsgs(queue);
    for (long i = 0; i < n; ++i) {
        stImageInfo* r = fgrab_QueueTake(queue, false);
        if (!r) break;
        if (r == FGRAB_RESET_TOKEN) {
            if (SeeFgrabControl) printf("FGRAB: Escpaed RESET MoveToHistory!\r\n");
            continue;
        }
        if (r == FGRAB_STOP_TOKEN) {
            if (SeeFgrabControl) printf("FGRAB: Escpaed STOP MoveToHistory!\r\n");
            continue;
        }
        if (r->held) continue;
        // A record still in the free or captured state got no further than the capture, so it is
        // reused at once; only later states are worth keeping as history.
        if (r->state == IMG_STATE_CAPTURED || r->state == IMG_STATE_FREE) toAvailable(r);
        else fgrab_QueuePost(&que_History, r);
    }
}

// Takes back the records that are in no queue, the one being captured and the one being decoded.
// Both pointers are cleared under the lock, so the record has one owner when it becomes available.
void fgrab_CleanupInProcess() {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return;
    TaskLockVariable_Take();
    if (isReal(o->pCapture)) toAvailable(o->pCapture);
    o->pCapture = nullptr;
    if (isReal(o->pDecode)) toAvailable(o->pDecode);
    o->pDecode = nullptr;
    TaskLockVariable_Give();
}

void fgrab_initQUE() {
    fgrab_CleanupInProcess();
    fgrab_CleanupQUE(&que_ImageFull);
    fgrab_CleanupQUE(&que_ImageEmpty);
    fgrab_MoveToHistory(&que_ImageRecord);
    uint32_t id = gReaderStatistic.triggerCount;
    int32_t keep = gRamPara.readcyclesHistory;
    // Both tests protect the unsigned subtraction. At trigger 50 with 10 cycles to keep, 40 is
    // passed on; at trigger 5 nothing is deleted, where 5 - 10 would wrap to a huge id. A negative
    // setting deletes nothing.
    if (keep >= 0 && id > static_cast<uint32_t>(keep)) DeleteOldestImageGroup(&que_History, id - keep);
}

void fgrab_AllQueAvailable() {
    fgrab_CleanupQUE(&que_History);
    fgrab_CleanupInProcess();
    fgrab_CleanupQUE(&que_ImageFull);
    fgrab_CleanupQUE(&que_ImageEmpty);
    fgrab_CleanupQUE(&que_ImageRecord);
}

void fgrab_TransferQUE(NU_QUEUE_OBJ* queue) { fgrab_CleanupQUE(queue); }

// Clears the held mark first, because this is the way back for records that the queue scans have
// dropped.
void fgrab_RecordToAvailable(stImageInfo* image) {
    if (!image || fgrab_IsToken(image)) return;
    image->held = 0;
    toAvailable(image);
}

// Prepares the camera blocks and decode windows for the reset type and returns the pixels of the
// largest frame, from which the pool is laid out. With active database entries each entry gets its
// own block, and fgrab_CameraLoad picks one per capture.
uint32_t fgrab_InitCameraParam() {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return 0;
    int key = 0;
    bool atInterrupt = intContext();
    if (atInterrupt) key = intLock();
    ROI_FullImage_Overide = REQ_ROI_FullImage_Overide;
    bool full = ROI_FullImage_Overide != 0;
    uint32_t frame = 0;
    const uint8_t type = o->resetType;
    int entries = std::min<int>(gRamPara.activeIndexes, kCfgDbEntries);

    // Calibration resets take their settings from the calibration, and lay the pool out
    // for whole frames, so that every window the passes try fits; without a calibration
    // they capture as the read-rate test does.
    if ((type == 4 || type == 6 || type == 7) && gFgrabCalCamera) {
        o->current = *gFgrabCalCamera;
        fitToSensor(o->current, o->current.subSampling);
        o->entryWin[0] = wholeOf(o->current);
        frame = fullSensorPixels(o->current.subSampling);
        if (frame == 0) frame = pixelsOf(o->current);
    } else if (type == 1 || type == 5 || type == 4 || type == 6 || type == 7) {
        o->current = gRamPara.camera;
        fitToSensor(o->current, o->current.subSampling);
        o->entryWin[0] = wholeOf(o->current);
        frame = pixelsOf(o->current);
    } else if (entries > 0 && !GetAutoPhotometryStatus()) {
        bool roi = gRamPara.imageDim == 1;
        int left = 0xFFFF, top = 0xFFFF, right = 0, bottom = 0;
        for (int n = 0; n < entries; ++n) {
            CAMERA_BLOCK& e = o->entry[n];
            e = gRamPara.cfgDb[n].camera;
            // Brightness comes from the common camera block and not from the entry, so the 0 that
            // fgrab_PrimeCamera sets there holds for the entries too.
            e.illumBrightness = gRamPara.camera.illumBrightness;
            // With imageDim 1 the windows are measured without binning, because they are joined
            // below into one window that is captured with subSampling 0.
            fitToSensor(e, roi ? 0 : e.subSampling);
            o->entryWin[n] = wholeOf(e);
            frame = std::max(frame, pixelsOf(e));
            left = std::min<int>(left, e.colPointer);
            top = std::min<int>(top, e.rowPointer);
            right = std::max<int>(right, e.colPointer + e.colWidth);
            bottom = std::max<int>(bottom, e.rowPointer + e.rowDepth);
        }
        // The smallest rectangle around the entries' windows: columns 100 to 300 and 200 to 500
        // give a start of 100 and a width of 400.
        CAMERA_BLOCK u = o->entry[0];
        u.colPointer = static_cast<uint16_t>(left);
        u.rowPointer = static_cast<uint16_t>(top);
        u.colWidth = static_cast<uint16_t>(right - left);
        u.rowDepth = static_cast<uint16_t>(bottom - top);
        fitToSensor(u, 0);
        FGRAB_WINDOW unionWin{static_cast<int16_t>(u.colPointer), static_cast<int16_t>(u.rowPointer),
                              static_cast<int16_t>(u.colWidth), static_cast<int16_t>(u.rowDepth)};
        // Each entry now captures the same joined window, so changing the entry between two
        // captures leaves the geometry alone. The decode window is relative to the captured frame
        // and therefore starts at 0, 0.
        if (roi && !full) {
            for (int n = 0; n < entries; ++n) {
                CAMERA_BLOCK& e = o->entry[n];
                e.colPointer = u.colPointer;
                e.rowPointer = u.rowPointer;
                e.colWidth = u.colWidth;
                e.rowDepth = u.rowDepth;
                e.subSampling = 0;
                o->entryWin[n] = wholeOf(u);
            }
            frame = pixelsOf(u);
        } else if (full) {
            // The whole array is captured, while entryWin keeps the configured window as a region
            // inside that frame. The region has to be saved before setFullSensor overwrites the
            // block.
            for (int n = 0; n < entries; ++n) {
                CAMERA_BLOCK& e = o->entry[n];
                FGRAB_WINDOW own{static_cast<int16_t>(e.colPointer), static_cast<int16_t>(e.rowPointer),
                                 static_cast<int16_t>(e.colWidth), static_cast<int16_t>(e.rowDepth)};
                setFullSensor(e);
                e.subSampling = 0;
                o->entryWin[n] = roi ? unionWin : own;
            }
            frame = fullSensorPixels(0);
        }
    } else {
        o->current = gRamPara.camera;
        fitToSensor(o->current, o->current.subSampling);
        o->entryWin[0] = wholeOf(o->current);
        frame = pixelsOf(o->current);
        if (full) {
            const CAMERA_BLOCK& g = gRamPara.camera;
            o->entryWin[0] = {static_cast<int16_t>(g.colPointer), static_cast<int16_t>(g.rowPointer),
                              static_cast<int16_t>(g.colWidth), static_cast<int16_t>(g.rowDepth)};
            setFullSensor(o->current);
            o->current.subSampling = 0;
            frame = fullSensorPixels(0);
        }
    }
    if (atInterrupt) intUnlock(key);
    return frame;
}

// Takes one dark frame to show that sensor, DMA and grabber work before the first real image, and
// leaves the brightness as it found it.
void fgrab_PrimeCamera(uint8_t suspendCommands) {
    if (SensorModel() == SENSOR_NONE || !gbProfileValid) return;
    if (SeeFgrabControl) printf("Prime Start\n");
    if (suspendCommands) SuspendCmdProc();
    uint8_t brightness = gRamPara.camera.illumBrightness;
    // Must be 0 before the reset, which copies the camera block into the blocks used for
    // capturing.
    gRamPara.camera.illumBrightness = 0;
    SetIllumBright_HW(0);
    // Empties the record queue, so that the next record to arrive there is the one captured here.
    // Reset type 3 sends it there without decoding.
    fgrab_MoveToHistory(&que_ImageRecord);
    fgrab_reset(3);
    fgrab_capture(1);

    // The wait covers the frames the sensor takes as its registers time them (the
    // OV5653 streams slow frames and its first one after a start is thrown away), with
    // the same margin for every sensor.
    int frames = SensorModel() == SENSOR_OV5653 ? 2 : 1;
    // For an OV5653 with a frame time of 100000 us and an exposure of 5000 this gives 200 + 2 *
    // 100 + 5 = 405 ticks.
    int ticks = 200 + frames * static_cast<int>(SensorFrameTimeUs() / 1000) + gRamPara.camera.exposure / 1000;
    stImageInfo* r = nullptr;
    // Received directly, because fgrab_QueueTake either waits or does not and takes no time limit.
    if (que_ImageRecord.id &&
        msgQReceive(que_ImageRecord.id, reinterpret_cast<char*>(&r), sizeof r, ticks) != ERROR && isReal(r)) {
        gPrimeFailures = 0;
        TaskLockVariable_Take();
        toAvailable(r);
        TaskLockVariable_Give();
    } else {
        if (SeeFgrabControl) printf("Prime Camera Rescue!\r\n");
        // The old value is compared: the first three failures in a row go to SuspendProcessReq,
        // and from the fourth on the sensor is initialised again. A good frame sets the count back
        // to 0.
        if (gPrimeFailures++ > 2) InitImageSensor();
        else SuspendProcessReq(11, 1, 1);
    }

    gRamPara.camera.illumBrightness = brightness;
    SetIllumBright_HW(brightness);
    if (gAcquisitionServices.strobe) gAcquisitionServices.strobe(0);
    // Without a pool (count 0) there is nothing to bound it by.
    if (gbRuntimeMaxImages > 0 && gRamPara.rapidCount != 255 && gRamPara.rapidCount >= gbRuntimeMaxImages)
        gRamPara.rapidCount = gbRuntimeMaxImages;
    if (suspendCommands) ReleaseCmdProc();
    StopImageSystem();
    if (SeeFgrabControl) printf("Prime End\n");
}

// Connected to the DMA-done interrupt. It sends without waiting, as an interrupt routine must not
// block, and thereby ends the wait in fgrab_CaptureBlockTillDone.
int ServiceEOFevent(long) {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return 0;
    o->eofMsg[0] = 2;
    NU_Send_To_Mailbox(&mbx_FrameGrabber, o->eofMsg, 0);
    return 0;
}

int ServiceAbortevent(long) {
    camera_AbortCapture();
    return 0;
}

int fgrab_LowPwrGrab(int argument) { return argument; }

int lookatLastImage() {
    if (!LastImageInfoIP) {
        printf("LastImage is NULL\r\n");
        return 0;
    }
    return ReadoutImageInfo(LastImageInfoIP);
}

// Moves the record being decoded to the record queue and clears pDecode under the same lock, so
// that a later cleanup does not release it a second time.
int ip_ParkLastImage() {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return 0;
    TaskLockVariable_Take();
    stImageInfo* r = o->pDecode;
    if (isReal(r)) fgrab_QueuePost(&que_ImageRecord, r);
    o->pDecode = nullptr;
    TaskLockVariable_Give();
    printf("ip_ParkLastImage:: Last IP Image parked ID = %p (%u)\n", static_cast<void*>(r),
           isReal(r) ? r->imageId : 0u);
    return 0;
}

namespace {

// The shell hands arguments over as longs, so these two commands need wrappers that cast them. The
// argument here is a record address, in the form ip_ParkLastImage prints.
long shReadout(const long* a) { return ReadoutImageInfo(reinterpret_cast<stImageInfo*>(a[0])); }
long shLowPwr(const long* a) { return fgrab_LowPwrGrab(static_cast<int>(a[0])); }

const VxShellCommand kFramePoolCommands[] = {
    VX_SHELL_COMMAND(WhereAreImages),
    VX_SHELL_COMMAND(Qcheck),
    VX_SHELL_COMMAND(lookatAvail),
    VX_SHELL_COMMAND(WhatIsFgrabState),
    VX_SHELL_COMMAND(GetNextImageIDValue),
    VX_SHELL_COMMAND(whatIsK516Vals),
    {"ReadoutImageInfo", "p", shReadout},
    VX_SHELL_COMMAND(lookatLastImage),
    VX_SHELL_COMMAND(ip_ParkLastImage),
    {"fgrab_LowPwrGrab", "i", shLowPwr},
};

}  // namespace

int FramePoolShellRegister() {
    return vxShellRegister(kFramePoolCommands, sizeof kFramePoolCommands / sizeof kFramePoolCommands[0]) == OK ? 0
                                                                                                            : -1;
}
