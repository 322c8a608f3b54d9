// One frame from the image sensor into memory: the camera sensor interface (CSI) and its
// receive-FIFO DMA programmed for one capture, the sensor triggered, and the camera
// interrupt (start of frame, end of frame, DMA done, overrun) that ends in the
// digitizer's end-of-frame event.
//
// camera_StartCapture runs in a task with the CPU locked (the frame grabber); the
// interrupt handler runs alone and shares only captureInfo with tasks. The end-of-frame
// hooks it calls run at interrupt level and must only give semaphores, post to
// mailboxes or set event flags. The strobe calls made here must never wait: at
// interrupt level a strobe that cannot be switched at once is refused, not waited for.
#pragma once

#include <cstdint>

#include <semLib.h>

struct CAPTURE_INFO {
    uint8_t badFrame;          // the next start of frame belongs to a frame to discard
    uint8_t consecutive;       // the sensor already streams: do not trigger it
    uint16_t cols;             // frame width in bytes
    uint16_t rows;             // frame height in lines
    uint32_t dmaAddress;       // bus address the frame goes to
    uint8_t reinitRequest;     // re-initialise the camera interface before the next capture
    uint8_t autocalCapture;    // the capture belongs to an auto-calibration pass
    uint8_t photometryCapture; // auto photometry was on when the capture started
    uint16_t triggerCount, sofCount, eofCount, dmaCount, abortCount;
    uint16_t pending;          // 1 from the start of a capture to its DMA done or abort
};

// What camera_StartCapture is asked for: the frame buffer and the window (only the
// buffer, cols and rows reach the CSI; the sensor window is set separately).
struct CAPTURE_REQUEST {
    uint8_t* buffer;
    uint16_t x, y, cols, rows;
    uint32_t imageId;
};

// A private capture (auto photometry's restart, white balance): the hook it replaced,
// the semaphore given at each end of frame and its frame buffer.
struct CAMERA_SYSTEM {
    void* previousHook;
    void* spare1;
    void* previousArg;
    void* spare2;
    SEM_ID frameSem;
    uint8_t* frameBuffer;
};

extern CAPTURE_INFO captureInfo;
// When set, consecutive capture is never enabled.
extern int gDisableConsec;
// When set, every capture step is written to the boot log.
extern int gTraceCapture;
// The first start-of-frame edge of a bad global-shutter frame is still to come.
extern int gFixBadFrameTiming;
// The auto-calibration's start-of-frame semaphore, given once per frame while
// captureInfo.autocalCapture is set (the calibration sets both).
extern SEM_ID gAutoCalSofSem;

constexpr uint32_t CSI_BASE = 0x020E4000;
constexpr int CSI_INT_NUM = 39;

void SetBadFrameFlag(uint8_t on);
uint8_t IsBadFrameFlagSet();
// Stores the flag (0 while gDisableConsec is set).
void SetConsecutiveCaptureFlag(uint8_t on);
uint8_t IsConsecutiveCaptureFlagSet();
uint16_t camera_frame_pending();
CAPTURE_INFO* camera_get_info_ptr();

// CSI registers to their capture set-up, the interrupt connected.
void camera_init();
CAPTURE_INFO* camera_reg_init();
void camera_isr_init();
void camera_clock_init();
// Programs one capture into request->buffer and starts it; `trigger` is passed to the
// global-shutter sensor's trigger.
void camera_StartCapture(const CAPTURE_REQUEST* request, uint8_t trigger);
void camera_AbortCapture();
void camera_irq(long record);
int camera_debug_output();
int camera_debug_clear();
int ExternalClearRowCount(int argument);

// The auto-calibration's private stream (quick photometry): points the capture record
// and the CSI's DMA at `buffer` (cols x rows bytes), clears the status, enables the
// start-of-frame interrupt and the DMA request and marks the capture as the
// calibration's, so that every frame the streaming sensor sends gives `sofSem` once.
// The strobe goes on. Stop ends it: start-of-frame interrupt and DMA request off, the
// marks cleared, strobe off.
void camera_StartCalibrationStream(uint8_t* buffer, uint16_t cols, uint16_t rows, SEM_ID sofSem);
void camera_StopCalibrationStream();

// Private captures: 0 ok, 1 when memory or the semaphore could not be had.
int ConnectCameraSystem(CAMERA_SYSTEM* record);
void DisconnectCameraSystem(CAMERA_SYSTEM* record);
int CameraEOFevent(long semaphore);
