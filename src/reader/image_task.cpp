/*
 * Serves captured images one at a time: waits on sem_ipImage, takes a record from que_ImageFull
 * into the decode slot fg->pDecode, runs the decode passes and hands the record on to
 * que_ImageRecord. ip_PostDecode and PostEOF_Event find the current image through that slot, so
 * once PostEOF_Event has emptied it a second call does nothing. g_ipReset breaks the work off and
 * is cleared at the top of the task loop. Label is filled symbol by symbol and copied to
 * gCurFrameSymbolRecA before it is reset.
 */
#include "reader/image_task.h"

#include <stdio.h>
#include <taskLib.h>

#include <cstddef>
#include <cstring>

#include "board/cpu_speed.h"
#include "reader/decode_pass.h"
#include "reader/decoder_loader.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "reader/selftest_image.h"
#include "runtime/clock.h"
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"
#include "settings/cfg_db.h"
#include "settings/ram_para.h"

uint8_t gbIPMode;
volatile int32_t g_ipReset;
NU_SEMAPHORE_OBJ sem_ipImage;
NU_SEMAPHORE_OBJ sem_ipReset;
NU_TASK_OBJ task_ip;
stImageInfo* LastImageInfoIP;
uint32_t glImageID_LastEOF;
uint64_t TimeTimeoutEvent;
int32_t UseIpBoost;
int32_t DoIpFilter;
stImageInfo* LastGoodread;
stImageInfo* LastNoread;
int (*gIpAutoCalPass)();

stSymbolRec Label;
stSymbolRec gCurFrameSymbolRecA;
char gbPreQualLabelBuffer[kPreQualLabelBufSize];

namespace {

constexpr UNSIGNED kIpStack = 3145728;
constexpr OPTION kIpPriority = 67;
constexpr UNSIGNED EV_SYMBOL_DECODED = 0x40;
constexpr UNSIGNED EV_IMAGE_PROCESSED = 0x100;
constexpr UNSIGNED EV_DECODE_TIMEOUT = 0x400;

// The parameter sets are read at start before any group is created, so the decode
// unit's services must be in place before main runs.
[[maybe_unused]] const bool kServicesInstalled = (DecodeInstallServices(), true);

// An image of an earlier cycle can still be in the queue when a new one starts; the reader mode
// passes it on undecoded.
bool belongsToRunningCycle(const stImageInfo* image) { return image->readCycleId == GetReadCycleId(); }

// Runs once per image, before the pass loop, so that later passes do not filter the same pixels
// again.
void preFilter(stImageInfo* image) {
    if (!image->pixels) return;
    switch (DoIpFilter) {
    case 1: ST_Filter3x3(image->pixels, 0, image->cols, image->rows); break;
    case 2: ST_Emphasis3x3(image->pixels, 0, image->cols, image->rows); break;
    case 3:
        ST_Emphasis3x3(image->pixels, 0, image->cols, image->rows);
        ST_Filter3x3(image->pixels, 0, image->cols, image->rows);
        break;
    case 4:
        ST_Filter3x3(image->pixels, 0, image->cols, image->rows);
        ST_Emphasis3x3(image->pixels, 0, image->cols, image->rows);
        break;
    default: break;
    }
}

// One timed decode pass.
void decodePass(stImageInfo* image, int firstPass) {
    // The timer is armed anew for each pass, so every pass gets the whole ipTimeout. Zero leaves
    // the timer off.
    if (gRamPara.ipTimeout != 0) SetIPTimer(1, gRamPara.ipTimeout);
    IpCpuBoost();
    zqProcessImage(image, firstPass);
    IpCpuStd();
    SetIPTimer(0, 0);
}

// Moves a role (last good read, last no read) to image, keeping one reference for it.
void takeRole(stImageInfo** role, stImageInfo* image) {
    // Without this return, giving up the reference of an image that already has the role could
    // drop its last one before it is taken again.
    if (*role == image) return;
    if (*role) ReflinkImageGive(*role);
    *role = image;
    ReflinkImageTake(image);
}

}  // namespace

// A step runs once those before it have succeeded, so s keeps the first failure. The semaphores
// are created before the task that waits on them.
STATUS InitIP_OS(char* error) {
    STATUS s = NU_Create_Binary_Semaphore(&sem_ipReset, "s_iprst", 0, NU_FIFO);
    if (s == NU_SUCCESS) s = NU_Create_Binary_Semaphore(&sem_ipImage, "s_ipimg", 0, NU_FIFO);
    if (s == NU_SUCCESS) s = NU_Create_Timer(&apptmr_ip, "tmr_ip", entry_HISR_IP_timer, 0, 1, 1, NU_DISABLE_TIMER);
    if (s == NU_SUCCESS)
        s = NU_Create_Task(&task_ip, "t_ip", entry_ip, 0, nullptr, nullptr, kIpStack, kIpPriority, 0, NU_PREEMPT,
                           NU_NO_START);
    if (s != NU_SUCCESS) {
        sprintf(error, "Failed IP OS %d.\r\n", static_cast<int>(s));
        return s;
    }
    DecodeShellRegister();
    return s;
}

void entry_ip(UNSIGNED, void*) {
    LoadDecoder();
    for (;;) {
        // Cleared before the mode is read: ip_Reset stores the mode first and raises the flag
        // after it.
        clearResetIP();
        if (gbIPMode == IPMODE_AUTOCAL) ip_AutoCal();
        else ip_reader();
    }
}

void ResetIPLoop() {
    g_ipReset = 1;
    SEM_Release(&sem_ipImage);
}

void clearResetIP() {
    g_ipReset = 0;
    SEM_Release(&sem_ipReset);
}

void ip_Reset(uint8_t mode) {
    gbIPMode = mode;
    ResetIPLoop();
    SetIPTimer(0, 0);
}

void ip_Next() {
    // Must precede the reset, because with g_ipReset set PostEOF_Event would not post 0x100. It
    // also empties the decode slot, so the task's own call for the abandoned image does nothing.
    PostEOF_Event();
    ip_Reset(gbIPMode);
}

int exitCurrentIPLoop() {
    // Other tasks, and calls before the task exists, get 0, so a reset does not stop a decode run
    // elsewhere.
    if (task_ip.tid == 0 || taskIdSelf() != task_ip.tid) return 0;
    return g_ipReset;
}

int IsAutoCal() { return !g_ipReset && gbIPMode == IPMODE_AUTOCAL ? 1 : 0; }

void ip_ResetSymbolRec() {
    memset(&Label, 0, offsetof(stSymbolRec, position));
    Label.filterIndex = -1;
    Label.length = 0;
    Label.pData = gbPreQualLabelBuffer;
    Label.symbology = 0;
    Label.aimId = 0;
    Label.aimModifier = 0;
}

stImageInfo* GetImageToProcess() {
    stFrameGrabObject* fg = FrameGrabObject();
    for (;;) {
        SEM_Obtain(&sem_ipImage, 1);
        if (g_ipReset) {
            // The semaphore is binary, so one give can stand for both a reset and a queued image.
            // Giving it back makes the next call look in the queue instead of waiting for another
            // give.
            SEM_Release(&sem_ipImage);
            return nullptr;
        }
        TaskLockVariable_Take();
        stImageInfo* image = nullptr;
        // The queue may well be empty here, after the give made below for the previous image. The
        // semaphore stays taken, so the loop waits for the next give.
        if (!fg || !qReceive(&que_ImageFull, &image, NU_PTR_WORDS, nullptr, 0) || !image) {
            TaskLockVariable_Give();
            continue;
        }
        fg->pDecode = image;
        LastImageInfoIP = image;
        if (SeeReadSysTrace) printf("IP ImgID = 0x%08x  CycleID= %d \r\n", image->imageId, image->readCycleId);
        CheckPreCaptureTags(image, "IPMAIN");
        zqInitImage(image);
        SEM_Release(&sem_ipImage);
        TaskLockVariable_Give();
        return image;
    }
}

void ip_reader() {
    ip_ResetSymbolRec();
    stImageInfo* image = GetImageToProcess();
    if (!image) return;
    // A frame that never arrived holds stale pixels: it only ends, so that the
    // cycle's frame counts stay whole.
    if (!image->captureFailed) {
        preFilter(image);
        if (g_ipReset) return;
        if (belongsToRunningCycle(image)) {
            glImageID_LastEOF = image->imageId;
            int first = 1;
            while (!g_ipReset) {
                decodePass(image, first);
                first = 0;
                // cfgDB_GetNextIP works on the record's own dbIndex, and a zero from it ends the
                // loop. Three entries give three passes, with first 1, 0 and 0.
                if (gbIPMode == IPMODE_SINGLE || !cfgDB_GetNextIP(&image->dbIndex)) break;
            }
        }
    }
    PostEOF_Event();
}

void ip_AutoCal() {
    ip_ResetSymbolRec();
    stImageInfo* image = GetImageToProcess();
    if (!image) return;
    glImageID_LastEOF = image->imageId;
    int pass = gIpAutoCalPass ? gIpAutoCalPass() : 0;
    if (pass != 1 && !image->captureFailed) decodePass(image, 1);
    PostEOF_Event();
}

void ip_PostDecode() {
    TaskLockVariable_Take();
    stFrameGrabObject* fg = FrameGrabObject();
    stImageInfo* record = fg ? fg->pDecode : nullptr;
    if (record && !g_ipReset && belongsToRunningCycle(record)) {
        Label.captureTime = GetTime(record->captureStart, record->captureEnd);
        if (Label.aimModifier == 0) Label.aimModifier = '0';
        Label.imageId = record->imageId;
        // The copy shares pData with Label, so the text is not duplicated. The reset that follows
        // clears the record but not the text buffer.
        gCurFrameSymbolRecA = Label;
        ip_ResetSymbolRec();
        // The reader runs inside this post (it has the higher priority) and saves the
        // symbol before the engine can overwrite Label and its data buffer.
        if (!g_ipReset && fg->pDecode) {
            record->state = IMG_STATE_DECODED;
            SetEventFlags(&event_reader, EV_SYMBOL_DECODED, 4);
        }
    }
    TaskLockVariable_Give();
}

void PostEOF_Event() {
    TaskLockVariable_Take();
    stFrameGrabObject* fg = FrameGrabObject();
    stImageInfo* record = fg ? fg->pDecode : nullptr;
    if (record) {
        if (SeeReadSysTrace)
            printf("PostEOF ImgID = 0x%08x  CycleID= %d \r\n", record->imageId, record->readCycleId);
        GetImageProcessingReport(record);
        // The role's reference is taken before the record goes to que_ImageRecord. A failed
        // capture cannot become the last no-read image.
        if (record->state == IMG_STATE_DECODED) takeRole(&LastGoodread, record);
        else if (!record->captureFailed) takeRole(&LastNoread, record);
        record->readRate = static_cast<uint8_t>(GetReadCycleReadRate());
        qSend(&que_ImageRecord, &record, NU_PTR_WORDS);
        fg->pDecode = nullptr;
        if (!g_ipReset) SetEventFlags(&event_reader, EV_IMAGE_PROCESSED, 4);
    }
    TaskLockVariable_Give();
}

void PostIPTimeout_Event() { SetEventFlags(&event_reader, EV_DECODE_TIMEOUT, 4); }

void entry_HISR_IP_timer(UNSIGNED) {
    RAW_TIME_UNIT now;
    JovGetClock(now);
    // The cast widens high before the shift: high 1 and low 5 give 4294967301. The time is stored
    // before the event, so the reader finds it when it handles the time-out.
    TimeTimeoutEvent = static_cast<uint64_t>(now.high) << 32 | now.low;
    PostIPTimeout_Event();
}

void IpCpuBoost() {
    if (UseIpBoost) ThrottleChangeBoost();
}

void IpCpuStd() {
    if (UseIpBoost) ThrottleChangeReturn();
}
