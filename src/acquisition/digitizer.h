// The digitizer layer: the board-level face of image acquisition. The frame grabber and
// the calibrations start one capture with given settings here, the end-of-frame and
// abort events reach the application through the hooks it installs, the fitted camera
// gets its identity and file names, and sysDigitEnable brings the layer up.
//
// Hook routines run at interrupt level (end of frame and abort from the camera
// interrupt, input hooks from the timer interrupt): they must only give semaphores,
// post to mailboxes or set event flags. The hook table is changed under the CPU lock.
#pragma once

#include <cstdint>

#include <semLib.h>

typedef int (*DIGIT_HOOK)(long argument);

// Hook sources of sysDigitIntConnect.
enum : int { DIGIT_SRC_EOF = 0, DIGIT_SRC_TRIGGER = 1, DIGIT_SRC_FIELD_IO = 2, DIGIT_SRC_EXP_DONE = 3,
             DIGIT_SRC_SOF = 4, DIGIT_SRC_DMA_DONE = 5, DIGIT_SRC_ACTIVE = 6, DIGIT_SRC_ABORT = 7 };

extern DIGIT_HOOK sysDigitEOFHookRtn, sysDigitSensorHookRtn, sysDigitExpDoneHookRtn, sysDigitSOFHookRtn,
    sysDigitTriggerHookRtn, sysDigitAbortHookRtn;
extern long sysDigitEOFHookArg, sysDigitSensorHookArg, sysDigitExpDoneHookArg, sysDigitSOFHookArg,
    sysDigitTriggerHookArg, sysDigitAbortHookArg;
extern DIGIT_HOOK sysDigitFieldIOHookRtn[9];
extern long sysDigitFieldIOHookArg[9];
extern SEM_ID sysDigitSem, sysDigitAcqSem;
extern int dmaDoneFlag, readoutDoneFlag;
extern uint32_t lImageId;
extern int g_DebugDigit, g_DebugPhotometry;

constexpr int NO_CAMERA_ID = 3822;

// Starts one capture of the window into `buffer` with the given settings; the end comes
// only through the end-of-frame hook. Returns 1. With auto photometry on the AR0134 the
// buffer needs AutoPhotometryImgHeight(0) lines of room in front of it.
int sysDigitSetupStartDMA(int aimer, int gainPercent, uint32_t exposureUs, uint8_t* buffer, int subsample, int x,
                          int y, int cols, int rows, int targetRestore, int red, int blue, int green);
// End-of-frame event from the camera interrupt: dmaDoneFlag = 1, then the hook.
void sysDigitEOFevent(long argument);
void sysDigitDMAAbort();
// Installs a hook; 0, or -1 before sysDigitEnable and for an unknown source or index.
int sysDigitIntConnect(DIGIT_HOOK routine, long argument, int source, int index, DIGIT_HOOK* oldRoutine,
                       long* oldArgument);
int sysDigitPhotometrySet(int offset, int gainPercent, uint32_t exposureUs);
// Cache write-back and invalidate over the frame; the caller's priority is raised to 9
// for the work and given back afterwards.
void sysDigitFlushCachedPixels(uint8_t* buffer, int unused, int rows, int lineLength);
int sysDigitCameraInitRegs();
int SensorTypeMatches();
int sysDigitCameraId();
int sysDigitGetAcqCfgFileName(char* buffer);
int sysDigitGetCamdefsFileName(char* buffer);
int sysDigitGetDigitizerName(char* buffer);
int sysDigitGeometrySet(int unused, int x, int y, int width, int height);
int sysDigitWBalSet(int mode, int red, int blue, int green);
int sysDigitReset();
int sysDigitEnable();
int sysDigitAutoCal(uint8_t* buffer, int cols, int rows, int apply, int x, int y, int gain, uint32_t exposureUs);

// Kept for the interface; they do nothing.
int sysDigitSetupDMA();
int sysDigitStartDMA();
int sysDigitExpDone();
int sysDigitInitCamera();
int sysDigitInitCameraFromRecord();
int sysDigitDumpState();
int sysDigitIntensitySet();
int sysDigitIntensityGet();
int sysDigitSetColor();
int sysDigitGetBayerPhase();
int sysDigitGetWhiteBalance();
int PemrixAbortDmaCallbackDefault(long argument);

// Registers the capture path's target-shell commands (camera, timer, illumination,
// vector-unit and digitizer); 0, or -1 when a name is taken by another function.
int sysDigitShellRegister();
