/*
 * Brings single frames from the sensor into memory through a chain of interrupts.
 * camera_StartCapture programs the interface, triggers the sensor and enables the start-of-frame
 * interrupt; the start of a wanted frame arms the end-of-frame and DMA-done interrupts, and DMA
 * done raises the digitizer event and clears pending. Task and handler share captureInfo, whose
 * badFrame, photometryCapture and autocalCapture flags choose the path at each start of frame.
 * camera_init has to run before the first capture. Private captures hang their own semaphore on
 * the end-of-frame event, and the calibration stream bypasses that event altogether.
 */
#include "acquisition/camera_capture.h"

#include <cstring>

#include <intLib.h>
#include <logLib.h>
#include <memLib.h>
#include <tickLib.h>
#include <vx/kernel.h>

#include "acquisition/acquisition_services.h"
#include "acquisition/digitizer.h"
#include "acquisition/illumination.h"
#include "acquisition/sensor.h"
#include "board/boot_log.h"
#include "board/sys_timer.h"
#include "hw/bus.h"

CAPTURE_INFO captureInfo;
int gDisableConsec = 0;
int gTraceCapture = 0;
int gFixBadFrameTiming = 0;
SEM_ID gAutoCalSofSem = nullptr;
AcquisitionServices gAcquisitionServices;

namespace {

constexpr uint32_t CSICR1 = CSI_BASE + 0x00, CSICR2 = CSI_BASE + 0x04, CSICR3 = CSI_BASE + 0x08,
                   CSIRXCNT = CSI_BASE + 0x14, CSISR = CSI_BASE + 0x18, CSIDMASA_FB1 = CSI_BASE + 0x28,
                   CSIFBUF_PARA = CSI_BASE + 0x30, CSIIMAG_PARA = CSI_BASE + 0x34;

// CSICR1
constexpr uint32_t CLR_RXFIFO = 1u << 5, CLR_STATFIFO = 1u << 6, SOF_INTEN = 1u << 16, SOF_POL = 1u << 17,
                   FB1_DMA_DONE_INTEN = 1u << 19, RXFF_OR_INTEN = 1u << 24, EOF_INT_EN = 1u << 29;
// CSICR3
constexpr uint32_t DMA_REQ_EN_RFF = 1u << 12, DMA_REFLASH_RFF = 1u << 14;
// CSISR
constexpr uint32_t SOF_INT = 1u << 16, EOF_INT = 1u << 17, DMA_TSF_DONE_FB1 = 1u << 19, RXFF_OR_INT = 1u << 24;
constexpr uint32_t kClearAllStatus = 0x035B2082;

#define TRACE(...) do { if (gTraceCapture) Add_BL_Msg(__VA_ARGS__); } while (0)

// The light around the exposure. The digital IO core's strobe (with its power-strobe
// timing) when it is there, else the illumination's enable pins directly; neither waits.
void strobe(int on) {
    if (gAcquisitionServices.strobe != nullptr) gAcquisitionServices.strobe(on);
    else Strobe_HW(on);
}

// The other bits are kept by a read followed by a separate write, so a change the interrupt
// handler makes between the two would be lost.
void setCr1(uint32_t bits) { REG32(CSICR1) |= bits; }
void clrCr1(uint32_t bits) { REG32(CSICR1) &= ~bits; }
void setCr3(uint32_t bits) { REG32(CSICR3) |= bits; }
void clrCr3(uint32_t bits) { REG32(CSICR3) &= ~bits; }
void clearFifos() { setCr1(CLR_RXFIFO | CLR_STATFIFO); }
void reflash() { setCr3(DMA_REFLASH_RFF); }

// Request and done interrupt are switched on together, and the DMA-done branch of both handlers
// switches both off again, so a finished frame leaves the DMA disarmed.
void enableDma() {
    setCr3(DMA_REQ_EN_RFF);
    setCr1(FB1_DMA_DONE_INTEN);
}

// Arms the DMA at a start of frame.
void arm() {
    // A done flag left from earlier has to go before its interrupt is enabled, or it would end the
    // new frame at once.
    hwWrite32(CSISR, DMA_TSF_DONE_FB1);
    setCr1(EOF_INT_EN);
    enableDma();
}

// Flips the start-of-frame edge at every call, so each frame interrupts twice. With SOF_POL set
// the edge only turns to falling; at the next interrupt it turns back and the semaphore is given,
// which makes one give per frame. Returning 1 tells the handler that nothing else is to be done.
int camera_sof_autocal(CAPTURE_INFO* info) {
    if (!info->autocalCapture) return 0;
    if (REG32(CSICR1) & SOF_POL) {
        clrCr1(SOF_POL);
    } else {
        setCr1(SOF_POL);
        if (gAutoCalSofSem != nullptr) semGive(gAutoCalSofSem);
    }
    return 1;
}

// Works in two steps. camera_StartCapture sets badFrame and selects the falling edge, so the first
// interrupt that gets here marks the end of the unwanted frame: it restores the rising edge and
// empties the receive path. The next one is the real start, which stops further start interrupts
// and arms the end of frame and the DMA.
int camera_sof_autophotometry(CAPTURE_INFO* info) {
    if (!info->photometryCapture) return 0;
    bool global = GlobalShutter() != 0;
    if (info->badFrame) {
        setCr1(SOF_POL);
        reflash();
        clearFifos();
        if (global) enableDma();
        info->badFrame = 0;
    } else {
        if (global) strobe(0);
        clrCr1(SOF_INTEN);
        hwWrite32(CSISR, hwRead32(CSISR) | DMA_TSF_DONE_FB1);
        setCr1(EOF_INT_EN);
        enableDma();
    }
    return 1;
}

// Switches its own interrupt off, so a FIFO that keeps overrunning is reported once and cannot
// flood the handler. camera_StartCapture enables it again only while tracing.
void overrun(CAPTURE_INFO* info) {
    TRACE("OR %d ", info->dmaCount);
    hwWrite32(CSISR, RXFF_OR_INT);
    clrCr1(RXFF_OR_INTEN);
}

void camera_irq_rolling(CAPTURE_INFO* info) {
    TRACE("ROL ");
    // Status and enables are read once. Interrupts enabled by the start-of-frame branch are
    // therefore not in cr1, and the branches below cannot take an old flag for the new frame's end
    // in the same pass.
    uint32_t sr = hwRead32(CSISR), cr1 = hwRead32(CSICR1);
    if ((sr & RXFF_OR_INT) && (cr1 & RXFF_OR_INTEN)) overrun(info);
    if ((sr & SOF_INT) && (cr1 & SOF_INTEN)) {
        TRACE("SF %d ", info->sofCount);
        hwWrite32(CSISR, SOF_INT);
        ++info->sofCount;
        if (camera_sof_autocal(info)) return;
        clearFifos();
        if (camera_sof_autophotometry(info)) return;
        if (info->badFrame) {
            TRACE(" BF %d ", info->sofCount);
            info->badFrame = 0;   // this frame is skipped: the next start arms
        } else {
            TRACE(" !BF %d ", info->sofCount);
            // The sensor may go on sending frames; without this the next start would arm again
            // over the frame being received.
            clrCr1(SOF_INTEN);
            if (info->photometryCapture) strobe(1);
            arm();
            sysDigitExpDone();
        }
    }
    if ((sr & EOF_INT) && (cr1 & EOF_INT_EN)) {
        TRACE("EF %d ", info->eofCount);
        ++info->eofCount;
        SensorClearTrigger();
        if (info->photometryCapture) strobe(1);
        hwWrite32(CSISR, EOF_INT);
        clrCr1(EOF_INT_EN);
    }
    if ((sr & DMA_TSF_DONE_FB1) && (cr1 & FB1_DMA_DONE_INTEN)) {
        TRACE("B1 %d ", info->dmaCount);
        hwWrite32(CSISR, DMA_TSF_DONE_FB1);
        clrCr3(DMA_REQ_EN_RFF);
        ++info->dmaCount;
        clrCr1(FB1_DMA_DONE_INTEN);
        if (!info->photometryCapture) strobe(0);
        // The event comes before pending is cleared, so a hook that reads camera_frame_pending
        // still sees 1, while a task it wakes runs after the handler and sees 0.
        sysDigitEOFevent(0);
        info->pending = 0;
    }
    TRACE("\r\n");
}

}  // namespace

void SetBadFrameFlag(uint8_t on) { captureInfo.badFrame = on; }
uint8_t IsBadFrameFlagSet() { return captureInfo.badFrame; }

void SetConsecutiveCaptureFlag(uint8_t on) { captureInfo.consecutive = gDisableConsec ? 0 : on; }
uint8_t IsConsecutiveCaptureFlagSet() { return captureInfo.consecutive; }

uint16_t camera_frame_pending() { return captureInfo.pending; }
CAPTURE_INFO* camera_get_info_ptr() { return &captureInfo; }

void camera_clock_init() {
    // The CSI clock gate is left on by the board's clock set-up here.
}

// The CSICR1 value contains SOF_POL (bit 17) but none of the interrupt enables named above, so the
// interface starts on the rising edge and stays silent until a capture enables its interrupts. The
// counters and the badFrame and consecutive marks are lost, while pending and the capture's
// geometry stay.
CAPTURE_INFO* camera_reg_init() {
    captureInfo.reinitRequest = 0;
    hwWrite32(CSICR1, 0x40020810);
    hwWrite32(CSICR2, 0x50100000);
    hwWrite32(CSICR3, 0x00008000);
    hwWrite32(CSISR, kClearAllStatus);
    captureInfo.badFrame = 0;
    captureInfo.consecutive = 0;
    captureInfo.triggerCount = captureInfo.sofCount = captureInfo.eofCount = 0;
    captureInfo.dmaCount = captureInfo.abortCount = 0;
    return &captureInfo;
}

void camera_isr_init() {
    if (intContext())
        logMsg("%s,%d,called in an isr...\n\r", reinterpret_cast<_Vx_usr_arg_t>(__func__), __LINE__, 0, 0, 0, 0);
    // Connecting adds a routine to the line: a re-initialisation must not add a second.
    intDisconnect(INUM_TO_IVEC(CSI_INT_NUM), reinterpret_cast<VOIDFUNCPTR>(&camera_irq),
                  reinterpret_cast<_Vx_usr_arg_t>(&captureInfo));
    intConnect(INUM_TO_IVEC(CSI_INT_NUM), reinterpret_cast<VOIDFUNCPTR>(&camera_irq),
               reinterpret_cast<_Vx_usr_arg_t>(&captureInfo));
    intEnable(CSI_INT_NUM);
}

void camera_init() {
    camera_clock_init();
    camera_reg_init();
    camera_isr_init();
    captureInfo.photometryCapture = 0;
    captureInfo.reinitRequest = 0;
    captureInfo.pending = 0;
}

// Expects a request whose buffer stays valid until pending drops to 0. Order matters: light and
// frame geometry first, then a cleared status, then the sensor trigger, and the interrupts last.
void camera_StartCapture(const CAPTURE_REQUEST* request, uint8_t trigger) {
    CAPTURE_INFO& info = captureInfo;
    // This comes before the flags are looked at, because camera_reg_init clears badFrame and
    // consecutive: the first capture after a re-initialisation always asks Sensor1stFrameBad or,
    // with photometry, sets badFrame itself.
    if (info.reinitRequest) {
        info.reinitRequest = 0;
        camera_clock_init();
        camera_reg_init();
        camera_isr_init();
    }
    info.rows = request->rows;
    info.cols = request->cols;
    info.dmaAddress = vxBusAddress(request->buffer);
    info.photometryCapture = GetAutoPhotometryStatus() != 0;
    bool global = GlobalShutter() != 0;
    if (info.photometryCapture) {
        strobe(1);
        // The AR0134's metering lines land in front of the image; the buffers handed to
        // a photometry capture keep that room before them.
        uint32_t metering = static_cast<uint32_t>(AutoPhotometryImgHeight(0));
        // With 2 metering lines and 1280 x 960 requested, the address moves back 2560 bytes and
        // rows becomes 962, so the image proper still begins at request->buffer. Without that room
        // the DMA would write over whatever lies before the buffer.
        info.dmaAddress -= metering * info.cols;
        info.rows = static_cast<uint16_t>(info.rows + metering);
        InitAutoPhotometry(request->x, request->y, request->cols, request->rows, 0);
        // The first frame is given up. The falling edge marks its end, where
        // camera_sof_autophotometry turns back to the rising edge.
        info.badFrame = 1;
        clrCr1(SOF_POL);
        trigger = 0;
    } else {
        strobe(1);
        if (!global) trigger = 0;
    }
    // A bad frame announced through SetBadFrameFlag stands as it is, and a consecutive capture has
    // no first frame to lose, so the sensor is asked only when neither flag is set.
    if (!info.badFrame && !info.consecutive) {
        TRACE("\r\n StartCapt - CAMERA_1ST_FRAME_BAD\r\n");
        info.badFrame = static_cast<uint8_t>(Sensor1stFrameBad() ? 1 : 0);
    } else {
        TRACE("bf=%d  Cc=%d\r\n", info.badFrame, info.consecutive);
    }
    // On a global shutter a bad frame normally takes three edges: the rising one switches to
    // falling, the falling one drops the frame and triggers again, and the next rising one arms
    // the DMA. This flag marks the first of them.
    gFixBadFrameTiming = info.badFrame && global ? 1 : 0;

    hwWrite32(CSIDMASA_FB1, info.dmaAddress);
    hwWrite32(CSIFBUF_PARA, 0);
    // Width goes in the upper half and lines in the lower: 1280 x 960 gives 0x050003C0.
    hwWrite32(CSIIMAG_PARA, static_cast<uint32_t>(info.cols) << 16 | info.rows);
    // The lines are divided by 8 first, so a remainder does not count: 752 x 480 gives 752 * 60 /
    // 4 = 11280.
    hwWrite32(CSIRXCNT, (info.cols * (info.rows / 8)) / 4);
    // Cleared before the trigger, not after it, since a later clear could wipe out the start of
    // frame that the trigger brings.
    hwWrite32(CSISR, kClearAllStatus);
    TRACE("\r\n------ START CAPTURE -------\r\n----- #%d   X SIZE=%d ------\r\n", static_cast<int>(tickGet()),
          info.cols);
    if (!info.consecutive) SyncronizeSensor(trigger);
    info.pending = 1;
    ++info.triggerCount;
    info.autocalCapture = 0;
    setCr1(SOF_INTEN | (gTraceCapture ? RXFF_OR_INTEN : 0));
    reflash();
    // A good first frame can be received at once. For a bad or consecutive one the data now
    // arriving belongs to another frame, so the DMA stays off until the handler has seen the right
    // start.
    if (!info.badFrame && !info.consecutive) {
        clearFifos();
        enableDma();
    }
}

// Stops the sensor, then masks the interrupts before the flags are cleared and the FIFOs emptied.
// pending drops to 0 without a digitizer event, so a task waiting for the frame is not woken from
// here. After a photometry capture the light is left as it is.
void camera_AbortCapture() {
    TRACE("%s:%d, %d\r\n", __func__, __LINE__, static_cast<int>(tickGet()));
    CAPTURE_INFO& info = captureInfo;
    ++info.abortCount;
    SensorStopCapture();
    info.pending = 0;
    info.badFrame = 0;
    info.consecutive = 0;
    gFixBadFrameTiming = 0;
    clrCr1(SOF_INTEN | EOF_INT_EN | FB1_DMA_DONE_INTEN | RXFF_OR_INTEN);
    // A capture stopped between a bad frame's first edge (or a photometry frame's start)
    // and the edge that turns it back would leave the start of frame on the falling
    // edge, where it comes with the end of frame: every later capture would miss its
    // start. Captures begin on the rising edge.
    setCr1(SOF_POL);
    clrCr3(DMA_REQ_EN_RFF);
    if (!info.photometryCapture) strobe(0);
    hwWrite32(CSISR, kClearAllStatus);
    clearFifos();
    reflash();
}

// record is the address of captureInfo given to intConnect. The shutter type is asked at each
// interrupt, and what follows the first test is the global-shutter path.
void camera_irq(long record) {
    auto* info = reinterpret_cast<CAPTURE_INFO*>(record);
    if (!GlobalShutter()) {
        camera_irq_rolling(info);
        return;
    }
    TRACE("ISR ");
    uint32_t sr = hwRead32(CSISR), cr1 = hwRead32(CSICR1);
    if ((sr & RXFF_OR_INT) && (cr1 & RXFF_OR_INTEN)) overrun(info);
    if ((sr & SOF_INT) && (cr1 & SOF_INTEN)) {
        if (gFixBadFrameTiming) {
            // The first edge of a bad frame: wait for its end instead.
            TRACE("BSF %d ", info->sofCount);
            hwWrite32(CSISR, SOF_INT);
            clrCr1(SOF_POL);
            gFixBadFrameTiming = 0;
            SensorClearTrigger();
        } else {
            TRACE("SF %d ", info->sofCount);
            hwWrite32(CSISR, SOF_INT);
            ++info->sofCount;
            if (camera_sof_autocal(info)) return;
            if (camera_sof_autophotometry(info)) return;
            if (info->badFrame) {
                // Drop the frame just started and expose a fresh one with the new settings.
                TRACE("BF %d ", info->sofCount);
                // This is the falling edge, so the unwanted frame is over. The rising edge must be
                // restored before the new trigger, or the next interrupt would come at the new
                // frame's end, and the DMA is emptied and enabled before light and sensor start.
                // The delay is spent at interrupt level. The sensor is triggered with 1 whatever
                // the caller passed.
                SensorClearTrigger();
                sysUsDelay(650);
                setCr1(SOF_POL);
                reflash();
                clearFifos();
                enableDma();
                strobe(1);
                SyncronizeSensor(1);
                info->badFrame = 0;
            } else {
                TRACE("!BF %d ", info->sofCount);
                clrCr1(SOF_INTEN);
                strobe(info->photometryCapture ? 1 : 0);   // the global exposure is over
                arm();
                sysDigitExpDone();
            }
        }
    }
    if ((sr & EOF_INT) && (cr1 & EOF_INT_EN)) {
        TRACE("EF %d ", info->eofCount);
        ++info->eofCount;
        SensorClearTrigger();
        strobe(info->photometryCapture ? 1 : 0);
        hwWrite32(CSISR, EOF_INT);
        clrCr1(EOF_INT_EN);
    }
    if ((sr & DMA_TSF_DONE_FB1) && (cr1 & FB1_DMA_DONE_INTEN)) {
        TRACE("B1 %d ", info->dmaCount);
        hwWrite32(CSISR, DMA_TSF_DONE_FB1);
        // Unlike the rolling path, this one also restarts the DMA controller, empties the FIFOs
        // and ends the sensor's readout, leaving the interface idle until the next trigger.
        reflash();
        ++info->dmaCount;
        clearFifos();
        clrCr3(DMA_REQ_EN_RFF);
        clrCr1(FB1_DMA_DONE_INTEN);
        if (!info->photometryCapture) strobe(0);
        sysDigitEOFevent(0);
        info->pending = 0;
        StopSensorReadout();
    }
    TRACE("\r\n");
}

int camera_debug_output() {
    // Static because logMsg keeps only the pointer and the log task formats the text later.
    static const char kDashes[] = "-----------------------------\r\n";
    CAPTURE_INFO& i = captureInfo;
    logMsg(kDashes, 0, 0, 0, 0, 0, 0);
    logMsg("Camera:  TRIGGER Events = %d \r\n", i.triggerCount, 0, 0, 0, 0, 0);
    logMsg("Camera:  SOF IRQ Events = %d \r\n", i.sofCount, 0, 0, 0, 0, 0);
    logMsg("Camera:  EOF IRQ Events = %d \r\n", i.eofCount, 0, 0, 0, 0, 0);
    logMsg("Camera:  DMA IRQ Events = %d \r\n", i.dmaCount, 0, 0, 0, 0, 0);
    logMsg("Camera:  ABORT Events   = %d \r\n", i.abortCount, 0, 0, 0, 0, 0);
    logMsg("Camera:  PENDING        = %d \r\n", i.pending, 0, 0, 0, 0, 0);
    logMsg("Camera:  ISR     Status = %X \r\n", static_cast<_Vx_usr_arg_t>(hwRead32(CSISR)), 0, 0, 0, 0, 0);
    logMsg("Camera:  ROWS = %d COLS = %d \r\n", i.rows, i.cols, 0, 0, 0, 0);
    logMsg(kDashes, 0, 0, 0, 0, 0, 0);
    // Each print starts the counts afresh, so the next one shows only the events since this one.
    return camera_debug_clear();
}

// pending is left alone, as it describes a capture that may still be running.
int camera_debug_clear() {
    captureInfo.triggerCount = captureInfo.sofCount = captureInfo.eofCount = 0;
    captureInfo.dmaCount = captureInfo.abortCount = 0;
    return 0;
}

int ExternalClearRowCount(int argument) { return argument; }

void camera_StartCalibrationStream(uint8_t* buffer, uint16_t cols, uint16_t rows, SEM_ID sofSem) {
    CAPTURE_INFO& info = captureInfo;
    // The handler reads these fields together, so it must not see the new marks with the old
    // semaphore. It tests autocalCapture first, which keeps the photometry path out although
    // photometryCapture is set as well.
    int key = intLock();
    gAutoCalSofSem = sofSem;
    info.cols = cols;
    info.rows = rows;
    info.dmaAddress = vxBusAddress(buffer);
    info.photometryCapture = 1;
    info.autocalCapture = 1;
    info.badFrame = 0;
    intUnlock(key);
    hwWrite32(CSIDMASA_FB1, info.dmaAddress);
    hwWrite32(CSIFBUF_PARA, 0);
    hwWrite32(CSIIMAG_PARA, static_cast<uint32_t>(cols) << 16 | rows);
    hwWrite32(CSIRXCNT, (rows / 8u * cols) / 4u);
    hwWrite32(CSISR, kClearAllStatus);
    clearFifos();
    setCr1(SOF_INTEN);
    // Only the request is enabled, not the DMA-done interrupt: a filled buffer raises no digitizer
    // event and does not stop the stream.
    setCr3(DMA_REQ_EN_RFF);
    strobe(1);
}

void camera_StopCalibrationStream() {
    // The interrupt goes off before the semaphore is forgotten, so the caller can delete its
    // semaphore once this function has returned.
    clrCr1(SOF_INTEN);
    clrCr3(DMA_REQ_EN_RFF);
    // The stream's start-of-frame handler flips the edge every frame: captures start on
    // the rising edge again.
    setCr1(SOF_POL);
    hwWrite32(CSISR, kClearAllStatus);
    clearFifos();
    reflash();
    int key = intLock();
    captureInfo.autocalCapture = 0;
    captureInfo.photometryCapture = 0;
    gAutoCalSofSem = nullptr;
    intUnlock(key);
    strobe(0);
}

int CameraEOFevent(long semaphore) {
    semGive(reinterpret_cast<SEM_ID>(semaphore));
    return 0;
}

// Takes buffer, semaphore and hook in that order and gives back what it already holds when a later
// step fails. The record is written only on success, so after a return of 1 there is nothing in it
// to disconnect.
int ConnectCameraSystem(CAMERA_SYSTEM* record) {
    // Room for the metering lines in front of the frame (spare1 keeps the allocation).
    size_t cols = static_cast<size_t>(SensorMaxCols());
    size_t metering = static_cast<size_t>(AutoPhotometryImgHeight(0));
    size_t bytes = cols * (static_cast<size_t>(SensorMaxRows()) + metering);
    auto* base = static_cast<uint8_t*>(memalign(32, bytes > 0 ? bytes : 32));
    if (base == nullptr) return 1;
    // It starts empty and counts, so a frame that ends before the task waits is not lost.
    SEM_ID sem = semCCreate(SEM_Q_FIFO, 0);
    if (sem == nullptr) {
        free(base);
        return 1;
    }
    DIGIT_HOOK oldRoutine = nullptr;
    long oldArgument = 0;
    if (sysDigitIntConnect(CameraEOFevent, reinterpret_cast<long>(sem), 5, 0, &oldRoutine, &oldArgument) != 0) {
        semDelete(sem);
        free(base);
        return 1;
    }
    record->previousHook = reinterpret_cast<void*>(oldRoutine);
    record->previousArg = reinterpret_cast<void*>(oldArgument);
    record->spare1 = base;
    record->spare2 = nullptr;
    record->frameSem = sem;
    // With 1280 columns, 960 rows and 2 metering lines the block is 1280 * 962 bytes and the frame
    // starts 2560 bytes into it. This pointer must not be freed; spare1 is the one to free.
    record->frameBuffer = base + cols * metering;
    return 0;
}

void DisconnectCameraSystem(CAMERA_SYSTEM* record) {
    // The old hook goes back first: an end of frame after semDelete would otherwise give a
    // semaphore that no longer exists.
    sysDigitIntConnect(reinterpret_cast<DIGIT_HOOK>(record->previousHook), reinterpret_cast<long>(record->previousArg),
                       5, 0, nullptr, nullptr);
    if (record->frameSem != nullptr) semDelete(record->frameSem);
    free(record->spare1);
    record->frameSem = nullptr;
    record->frameBuffer = nullptr;
    record->spare1 = nullptr;
}
