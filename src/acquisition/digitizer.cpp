/*
 * Drives frame capture on the digitizer and holds the hook table through which interrupt events
 * reach the rest of the program. Capture set-up programs window, gain and exposure and then starts
 * the camera; the end-of-frame event later raises dmaDoneFlag and calls the installed hook.
 * sysDigitEnable has to run first, since it creates the semaphores that hook installation depends
 * on, then the timers, and last the input interrupts. Hooks are swapped under sysDigitSem and a
 * task lock, but the event functions read them without either, as they may run at interrupt level.
 * The remaining functions map the stored or detected camera to ids and file names and register
 * shell commands.
 */
#include "acquisition/digitizer.h"

#include <cstring>

#include <cacheLib.h>
#include <intLib.h>
#include <logLib.h>
#include <taskLib.h>
#include <vx/shell.h>

#include "acquisition/app_io.h"
#include "acquisition/camera_capture.h"
#include "acquisition/digital_io.h"
#include "acquisition/gpt_timer.h"
#include "acquisition/io_trans.h"
#include "acquisition/sys_event.h"
#include "acquisition/illumination.h"
#include "acquisition/vector_kernels.h"
#include "acquisition/sensor.h"
#include "board/gpio.h"
#include "runtime/debug_log.h"
#include "settings/boot_params.h"

// The initializer belongs to the last name only. The other hooks start null, so an end of frame
// before any connect is logged as unhandled, while an abort quietly reaches the default routine.
DIGIT_HOOK sysDigitEOFHookRtn, sysDigitSensorHookRtn, sysDigitExpDoneHookRtn, sysDigitSOFHookRtn,
    sysDigitTriggerHookRtn, sysDigitAbortHookRtn = PemrixAbortDmaCallbackDefault;
long sysDigitEOFHookArg, sysDigitSensorHookArg, sysDigitExpDoneHookArg, sysDigitSOFHookArg, sysDigitTriggerHookArg,
    sysDigitAbortHookArg;
// Indexed by field-IO bit position. Slots 3 and 7 are refused by sysDigitIntConnect, and slot 8
// holds a hook but has no input bit or interrupt enable tied to it.
DIGIT_HOOK sysDigitFieldIOHookRtn[9];
long sysDigitFieldIOHookArg[9];
SEM_ID sysDigitSem, sysDigitAcqSem;
// dmaDoneFlag is cleared just before a capture starts and set by sysDigitEOFevent, so zero means a
// frame is still under way.
int dmaDoneFlag, readoutDoneFlag;
uint32_t lImageId;
int g_DebugDigit, g_DebugPhotometry;

namespace {

// Hands the old pair out before overwriting it, so a caller can chain to the previous hook or put
// it back later. Either out pointer may be null. The caller must hold the task lock, or another
// task could see the new routine with the old argument.
void swap(DIGIT_HOOK& routine, long& argument, DIGIT_HOOK newRoutine, long newArgument, DIGIT_HOOK* oldRoutine,
          long* oldArgument) {
    if (oldRoutine != nullptr) *oldRoutine = routine;
    if (oldArgument != nullptr) *oldArgument = argument;
    routine = newRoutine;
    argument = newArgument;
}

// logMsg queues the format pointer and prints later from its own task, so pass only text that
// stays valid, such as literals. It is usable at interrupt level.
void debug(const char* text, long a = 0, long b = 0, long c = 0) {
    if (g_DebugDigit) logMsg(text, a, b, c, 0, 0, 0);
}

struct CameraName { int id; const char* acq; const char* cam; const char* digitizer; };
const CameraName kCameras[] = {
    {14, "_tesselume_6000_752x480.acq", "_tesselume_6000_752x480.cam", "6000"},
    {15, "_tesselume_6001_1280x960.acq", "_tesselume_6001_1280x960.cam", "6001"},
    {16, "_tesselume_6012_2592x1944_bayer_color.acq", "_tesselume_6012_2592x1944_bayer_color.cam", "6012"},
    {17, "_tesselume_6011_2592x1944_bayer_color.acq", "_tesselume_6011_2592x1944_bayer_color.cam", "6011"},
};

// Looks up the id stored in the boot parameters, not the sensor detected on the board; null when
// the id is not in the table.
const CameraName* storedCamera() {
    int id = static_cast<int>(BPM_GetCameraID());
    for (const CameraName& c : kCameras)
        if (c.id == id) return &c;
    return nullptr;
}

}  // namespace

int sysDigitSetupStartDMA(int aimer, int gainPercent, uint32_t exposureUs, uint8_t* buffer, int subsample, int x,
                          int y, int cols, int rows, int targetRestore, int red, int blue, int green) {
    (void)targetRestore;   // the aimer is restored by the application IO at end of frame
    // Only the value 1 turns subsampling on; 2 or any other value turns it off.
    SetSubSample(subsample == 1 ? 1 : 0);
    SetSensorWOI(x, y, cols, rows, 0);
    readoutDoneFlag = 0;
    sysDigitPhotometrySet(aimer, gainPercent, exposureUs);
    SetWhiteBalance(0, red, blue, green);
    if (SensorModel() == SENSOR_NONE) handleAssert(__FILE__, __LINE__, "SENSOR_MODEL != NO_SENSOR");
    CAPTURE_REQUEST request{buffer, static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(cols),
                            static_cast<uint16_t>(rows), 0};
    // Incremented before use, so the first frame after start gets id 1.
    request.imageId = ++lImageId;
    // Must be cleared before the start call: a frame ending quickly would otherwise have its done
    // flag wiped, and a waiter would never see it.
    dmaDoneFlag = 0;
    camera_StartCapture(&request, 1);
    return 1;
}

void sysDigitEOFevent(long argument) {
    (void)argument;
    // Set before the hook runs, so the hook and any task it wakes already find the frame marked
    // done.
    dmaDoneFlag = 1;
    if (sysDigitEOFHookRtn != nullptr) sysDigitEOFHookRtn(sysDigitEOFHookArg);
    else logMsg("sysDigitEOFevent: Unhandled DMA Done int\n", 0, 0, 0, 0, 0, 0);
}

void sysDigitDMAAbort() {
    if (sysDigitAbortHookRtn != nullptr) sysDigitAbortHookRtn(sysDigitAbortHookArg);
    else logMsg("sysDigitAbort: Unhandled DMA Abort int\n", 0, 0, 0, 0, 0, 0);
}

// Installs a hook, or removes one when routine is null, and returns 0, or -1 for an uninitialized
// digitizer, a bad source or a bad index. On -1 nothing is swapped and the old-hook outputs are
// left unwritten. Called at interrupt level it only swaps the hook: the mutex and the input and
// interrupt enables are skipped.
int sysDigitIntConnect(DIGIT_HOOK routine, long argument, int source, int index, DIGIT_HOOK* oldRoutine,
                       long* oldArgument) {
    debug("sysDigitIntConnect:: connecting user routine to Vessimo HW\n");
    debug("   Interrupt Source: %d Type: %d Callback: 0x%02X with arg 0x%X\n", source, index,
          reinterpret_cast<long>(routine));
    if (sysDigitSem == nullptr) {
        logMsg("sysDigitIntConnect: Digitizer not initialized\n", 0, 0, 0, 0, 0, 0);
        return -1;
    }
    int result = 0;
    // The mutex before the CPU lock: the interrupt enables below take it too, and a
    // task holding the CPU lock must not wait for it.
    bool task = !intContext();
    // A VxWorks mutex can't be taken at interrupt level, hence the test. It is recursive for its
    // owner, so the enable calls below can take it again without deadlock.
    if (task) semTake(sysDigitSem, WAIT_FOREVER);
    taskLock();
    switch (source) {
    // The names cross over: this source fills the sensor hook, while DIGIT_SRC_ACTIVE fills the
    // trigger hook.
    case DIGIT_SRC_TRIGGER:
        debug("   Installing Trigger Sensor user interrupt... index=%d,hook=0x%X,arg=0x%X\n", index,
              reinterpret_cast<long>(routine), argument);
        swap(sysDigitSensorHookRtn, sysDigitSensorHookArg, routine, argument, oldRoutine, oldArgument);
        // Enabled after the swap, so the first trigger edge already finds the new hook.
        if (routine != nullptr && task) sysDigitIRQEnable(0x40);
        break;
    case DIGIT_SRC_FIELD_IO:
        debug("   Installing Field IO interrupt... index=%d,hook=0x%X,arg=0x%X\n", index,
              reinterpret_cast<long>(routine), argument);
        // Leaves through break rather than return, so that the task lock and the mutex are still
        // released below.
        if (index < 0 || index == 3 || index == 7 || index > 8) { result = -1; break; }
        if (index < 8 && task) {
            if (routine != nullptr) sysDigitFieldIOInputsSet(static_cast<uint16_t>(1u << index));
            else sysDigitFieldIOInputsClear(static_cast<uint16_t>(1u << index));
        }
        swap(sysDigitFieldIOHookRtn[index], sysDigitFieldIOHookArg[index], routine, argument, oldRoutine, oldArgument);
        // Only bits wired as physical inputs get an interrupt. With the mask at 0x61, index 5
        // gives 0x20 and is enabled; index 1 gives 0x02, which is outside the mask, so its hook is
        // stored without an enable.
        if (routine != nullptr && index < 8 && (physicalInputMask & (1u << index)) && task) {
            debug("%s,%d,indx=%d\n", reinterpret_cast<long>(__func__), __LINE__, index);
            sysDigitIRQEnable(1u << index);
        }
        break;
    case DIGIT_SRC_EXP_DONE:
        debug("   Installing Sensor ExpoDone interrupt....hook=0x%X,arg=0x%X\n", reinterpret_cast<long>(routine), argument);
        swap(sysDigitExpDoneHookRtn, sysDigitExpDoneHookArg, routine, argument, oldRoutine, oldArgument);
        break;
    case DIGIT_SRC_SOF:
        debug("   Installing Sensor SOF interrupt...hook=0x%X,arg=0x%X\n", reinterpret_cast<long>(routine), argument);
        swap(sysDigitSOFHookRtn, sysDigitSOFHookArg, routine, argument, oldRoutine, oldArgument);
        break;
    case DIGIT_SRC_ACTIVE:
        debug("   Installing Sensor ActiveSensor interrupt....hook=0x%X,arg=0x%X\n", reinterpret_cast<long>(routine),
              argument);
        swap(sysDigitTriggerHookRtn, sysDigitTriggerHookArg, routine, argument, oldRoutine, oldArgument);
        break;
    case DIGIT_SRC_ABORT:
        debug("   Installing Sensor Abort interrupt...hook=0x%X,arg=0x%X\n", reinterpret_cast<long>(routine), argument);
        swap(sysDigitAbortHookRtn, sysDigitAbortHookArg, routine, argument, oldRoutine, oldArgument);
        break;
    // Both sources share one hook, so connecting either replaces whatever the other had installed.
    case DIGIT_SRC_EOF:
    case DIGIT_SRC_DMA_DONE:
        debug("   Installing Sensor DMA_Done/EOF interrupt....hook=0x%X,arg=0x%X\n", reinterpret_cast<long>(routine),
              argument);
        swap(sysDigitEOFHookRtn, sysDigitEOFHookArg, routine, argument, oldRoutine, oldArgument);
        break;
    default:
        result = -1;
        break;
    }
    taskUnlock();
    if (task) semGive(sysDigitSem);
    return result;
}

// The offset is only logged; the aimer value passed in by sysDigitSetupStartDMA therefore changes
// nothing here. The result is 0 whether or not a setting changed.
int sysDigitPhotometrySet(int offset, int gainPercent, uint32_t exposureUs) {
    if (g_DebugPhotometry > 1)
        logMsg("sysDigitPhotometrySet:: offset: %d gain: %d expinus: %d\n", offset, gainPercent,
               static_cast<long>(exposureUs), 0, 0, 0);
    int changed = SetSensorGain(gainPercent);
    // The setter call stands on its own with |=, so exposure is programmed even when the gain has
    // already reported a change.
    changed |= SetSensorExposure(exposureUs);
    if (g_DebugPhotometry && changed)
        logMsg("sysDigitPhotometrySet:: gain: %d expinus: %d \n", gainPercent, static_cast<long>(exposureUs), 0, 0,
               0, 0);
    return 0;
}

// Writes back and invalidates the data cache one row at a time, so later reads fetch pixels from
// memory. lineLength is both the byte count and the stride: with 752, the rows start at offsets 0,
// 752, 1504 and so on.
void sysDigitFlushCachedPixels(uint8_t* buffer, int unused, int rows, int lineLength) {
    (void)unused;
    if (buffer == nullptr || rows <= 0 || lineLength <= 0) return;
    bool task = !intContext();
    int own = 0;
    // Priority calls need a task context, so interrupt level skips them. Lower numbers are more
    // urgent in VxWorks; 9 applies only for the length of the loop.
    if (task) {
        taskPriorityGet(taskIdSelf(), &own);
        taskPrioritySet(taskIdSelf(), 9);
    }
    for (int r = 0; r < rows; ++r) cacheClear(DATA_CACHE, buffer + static_cast<size_t>(r) * lineLength,
                                              static_cast<size_t>(lineLength));
    // Back to the caller's own priority (not a fixed one: not every caller is the grabber).
    if (task) taskPrioritySet(taskIdSelf(), own);
}

// The return value is a delay in microseconds, not a status, so don't test it for success.
int sysDigitCameraInitRegs() {
    InitImageSensor();
    camera_init();
    return GetSensorTrig2ExpoDelayTimeUS();
}

// Checks the stored camera id against the detected sensor. An OV5653 accepts both 16 and 17; an
// unlisted sensor model gives 0.
int SensorTypeMatches() {
    uint32_t id = BPM_GetCameraID();
    switch (SensorModel()) {
    case SENSOR_MT9V024: return id == 14;
    case SENSOR_AR0134: return id == 15;
    case SENSOR_OV5653: return id == 16 || id == 17;
    default: return 0;
    }
}

// Derives the id from the detected sensor, regardless of the stored one. The two OV5653 cameras
// share a sensor, so the hardware model decides: 2 and up gives 16, below that 17.
int sysDigitCameraId() {
    switch (SensorModel()) {
    case SENSOR_MT9V024: return 14;
    case SENSOR_AR0134: return 15;
    case SENSOR_OV5653: return BPM_GetDevCapsHWModel() >= 2 ? 16 : 17;
    default: return NO_CAMERA_ID;
    }
}

// The buffer needs at least 42 bytes: the longest name has 41 characters plus the terminator. An
// unknown id still fills it with a message, so check the result before using the text as a file
// name.
int sysDigitGetAcqCfgFileName(char* buffer) {
    const CameraName* c = storedCamera();
    std::strcpy(buffer, c != nullptr ? c->acq : "invalid camdId unknown acqcfg");
    return c != nullptr ? 0 : -1;
}

int sysDigitGetCamdefsFileName(char* buffer) {
    const CameraName* c = storedCamera();
    std::strcpy(buffer, c != nullptr ? c->cam : "invalid cameraId unknown camdef");
    return c != nullptr ? 0 : -1;
}

// Unlike the two file-name getters, an unknown id leaves the buffer untouched.
int sysDigitGetDigitizerName(char* buffer) {
    const CameraName* c = storedCamera();
    if (c == nullptr) return -1;
    std::strcpy(buffer, c->digitizer);
    return 0;
}

int sysDigitGeometrySet(int, int x, int y, int width, int height) {
    SetSensorWOI(x, y, width, height, 0);
    return 0;
}

int sysDigitWBalSet(int mode, int red, int blue, int green) { return SetWhiteBalance(mode, red, blue, green); }

// Reinitializes the sensor only; hooks, timers and semaphores stay as they are. The task lock
// keeps other tasks from preempting the sequence.
int sysDigitReset() {
    debug("sysDigitReset:: resetting Vessimo HW\n");
    taskLock();
    InitImageSensor();
    taskUnlock();
    return 0;
}

int sysDigitEnable() {
    debug("sysDigitEnable:: installing interrupt handler for Inputs, and CCD\n");
    // Created only once, so a repeated call keeps semaphores that tasks may already hold or wait
    // on.
    if (sysDigitSem == nullptr)
        sysDigitSem = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    // Starts full, so the first take succeeds without a prior give.
    if (sysDigitAcqSem == nullptr) sysDigitAcqSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    sysDigitIOInit();
    sysDigitTimerPoolInit();
    init_TriggerFilterTimer();
    init_StrobeTimer();
    init_RapidTimer();
    sysDigitLightingSupportInit();
    struct Input { int pin; uintptr_t bits; const char* name; };
    const Input kInputs[] = {{PIN_TRIGGER, 0x40, "Trigger"}, {PIN_INPUT1, 0x01, "In 1"}, {PIN_INPUT2, 0x20, "In 2"}};
    // Registered last because an edge can start the filter chain at once, and that needs the
    // timers made above. Each pin passes its field-IO bit as the handler's argument, and both
    // edges are used so that the chain sees on and off transitions.
    for (const Input& in : kInputs)
        RegGpioIsr(in.pin, GPIO_BOTH_EDGES, sysDigitIOIsr, reinterpret_cast<void*>(in.bits), in.name);
    debug("%s,%d\r\n", reinterpret_cast<long>(__func__), __LINE__);
    debug("sysDigitEnable Complete\n");
    return sysDigitSem != nullptr && sysDigitAcqSem != nullptr ? 0 : -1;
}

// Starts a capture with both flags already set to done, so they can't be used to wait for this
// frame, and lImageId does not advance. With apply zero the sensor keeps its current window, gain
// and exposure, though the request still carries the geometry passed in.
int sysDigitAutoCal(uint8_t* buffer, int cols, int rows, int apply, int x, int y, int gain, uint32_t exposureUs) {
    readoutDoneFlag = 1;
    dmaDoneFlag = 1;
    if (apply) {
        SetSensorWOI(x, y, cols, rows, 0);
        sysDigitPhotometrySet(0, gain, exposureUs);
    }
    CAPTURE_REQUEST request{buffer, static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(cols),
                            static_cast<uint16_t>(rows), 0};
    camera_StartCapture(&request, 1);
    return 0;
}

int sysDigitSetupDMA() { return 0; }
int sysDigitStartDMA() { return 0; }
int sysDigitExpDone() { return 0; }
int sysDigitInitCamera() { return 0; }
int sysDigitInitCameraFromRecord() { return 0; }
int sysDigitDumpState() { return 0; }
int sysDigitIntensitySet() { return 0; }
int sysDigitIntensityGet() { return 0; }
int sysDigitSetColor() { return 0; }
int sysDigitGetBayerPhase() { return 0; }
int sysDigitGetWhiteBalance() { return 0; }
// Being installed as the initial abort hook, it keeps sysDigitDMAAbort from logging an unhandled
// abort; connecting null brings that message back.
int PemrixAbortDmaCallbackDefault(long) { return 0; }

namespace {

const VxShellCommand kCaptureCommands[] = {
    VX_SHELL_COMMAND(camera_debug_output),
    VX_SHELL_COMMAND(camera_debug_clear),
    VX_SHELL_COMMAND(camera_clock_init),
    VX_SHELL_COMMAND(timerRegDump),
    VX_SHELL_COMMAND(testTrigFilterTimer),
    VX_SHELL_COMMAND(testRapidCapTimer),
    VX_SHELL_COMMAND(testStrobeTimer),
    VX_SHELL_COMMAND(setIllmDuty),
    VX_SHELL_COMMAND(getIllmDuty),
    VX_SHELL_COMMAND(test_PWM),
    VX_SHELL_COMMAND(printPWMreg),
    VX_SHELL_COMMAND(TestRB),
    VX_SHELL_COMMAND(FillBayer),
    VX_SHELL_COMMAND(TEST_ARG_NEON),
    VX_SHELL_COMMAND(neonStart),
    VX_SHELL_COMMAND(neonkill),
    VX_SHELL_COMMAND(DoReadMemTest),
    VX_SHELL_COMMAND(sysDigitCameraId),
    VX_SHELL_COMMAND(sysDigitReset),
    VX_SHELL_COMMAND(sysDigitIOTest),
    VX_SHELL_COMMAND(sysDigitLedSet),
    VX_SHELL_COMMAND(sysDigitLedClr),
    VX_SHELL_COMMAND(sysDigitFieldIOGet),
    VX_SHELL_COMMAND(sysDigitFieldIOSet),
    VX_SHELL_COMMAND(sysDigitExtLightOutputInfo),
    VX_SHELL_COMMAND(sysDigitLightOnInfo),
    VX_SHELL_COMMAND(sysDigitFixedLightOnTimeGet),
    VX_SHELL_COMMAND(sysDigitPowerStrobeTimeLimitGet),
    VX_SHELL_COMMAND(sysDigitStrobesSet),
    VX_SHELL_COMMAND(sysEventInit),
    VX_SHELL_COMMAND(sysEventListDump),
    VX_SHELL_COMMAND(sysIOInit),
    VX_SHELL_COMMAND(sysSoftwareIOSet),
    VX_SHELL_COMMAND(sysDumpSWIO),
    VX_SHELL_COMMAND(sysTrigMsgQInit),
    VX_SHELL_COMMAND(sysTrigNumInQueue),
};

}  // namespace

// The vector unit commands are registered even if the first table fails; 0 means both succeeded.
int sysDigitShellRegister() {
    int r = vxShellRegister(kCaptureCommands, sizeof kCaptureCommands / sizeof kCaptureCommands[0]) == OK ? 0 : -1;
    return VectorUnitShellRegister() == 0 ? r : -1;
}
