/*
 * Runs the focus, exposure and gain calibration on one shared AUTOCAL_OBJ, which AutoCal borrows
 * through GetAutoCalObjPtr. CalibrationInstall hooks AutoCal into the process requests and the
 * setup tool's services. AutoCalInit must come first: it settles the three modes and copies the
 * settings' camera block into the object, so that trials change that copy. AutoCal then runs quick
 * focus and either closed-loop photometry or the table of passes. After a success UpdateCalParam
 * moves the best trial into gRamPara; after a failure RestoreParam puts the old decode timeout and
 * lens position back.
 */
#include "focus/autocal.h"

#include <taskLib.h>
#include <tickLib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/app_io.h"
#include "acquisition/sensor.h"
#include "commands/kiv_operations.h"
#include "commands/std_ops.h"
#include "fieldbus/industrial_io.h"
#include "focus/autocal_search.h"
#include "focus/closed_loop.h"
#include "focus/factory_params.h"
#include "focus/focus_model.h"
#include "focus/lens_control.h"
#include "focus/quick_focus.h"
#include "focus/self_test.h"
#include "focus/white_balance.h"
#include "hostports/transmit.h"
#include "images/image_dirs.h"
#include "reader/cycle_report.h"
#include "reader/decode_pass.h"
#include "reader/decoder_params.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/image_task.h"
#include "reader/read_cycle.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/boot_params.h"
#include "settings/cfg_db.h"

// Null until GetAutoCalObjPtr or SetAutoCalObjPtr sets it. gFgrabCalCamera points into the same
// object, so the two pointers must change together.
AUTOCAL_OBJ* gCalObjPtr;
// Nonzero makes AutoCal print how long quick focus took, or that it failed.
int SendFocusTime;
int ftpcalnow;

namespace {

constexpr UNSIGNED kAbortEvent = 0x20;
constexpr uint8_t kSaveAndReset = 6;
constexpr UNSIGNED kFrameWaitTicks = 3000;
// The green flash of a passed calibration lasts 1 s; it has surely ended after this.
constexpr UNSIGNED kGreenFlashWaitTicks = 3000;

// Converts an exposure in microseconds to a shutter speed in 1/s, so 500 gives 2000. Zero stays 0,
// which avoids a division by zero. The division truncates: 300 gives 3333.
uint32_t shutterOf(uint32_t exposureUs) { return exposureUs ? 1000000u / exposureUs : 0; }

// The decoder's optimising and training states by the kind of modes 2 and 4; 0xFF keeps.
struct KindModes {
    uint8_t focus;        // 0 off, 2 quick with focus, 0xFF the settings'
    uint8_t exposure;     // 0xFE: 1 when the settings' mode is nonzero; 0xFF the settings'
    uint8_t gain;
    uint8_t optimising, training;
};
// A 0xFF entry leaves the choice to the settings or to the current decoder state. Kind 4, for
// example, turns focus off, sets exposure and gain to mode 2 and keeps both decoder states, while
// an unlisted kind takes all three modes from the settings and sets both states to 2.
KindModes kindModes(uint8_t kind) {
    switch (kind) {
    case 2: return {2, 1, 1, 2, 2};
    case 4: return {0, 2, 2, 0xFF, 0xFF};
    case 5: return {2, 1, 1, 0xFF, 3};
    case 6: return {2, 1, 1, 3, 3};
    case 7: return {2, 1, 1, 3, 0xFF};
    case 8: return {2, 2, 2, 2, 2};
    case 9: return {0, 0xFE, 0xFE, 0xFF, 3};
    default: return {0xFF, 0xFF, 0xFF, 2, 2};
    }
}

// The decoder state outside the kinds: 2 (reset) unless it is running (3).
uint8_t resetUnlessRunning(uint8_t state) { return state == 3 ? 3 : 2; }

// The read cycle and the settings each hold a copy of these two states; writing them in one place
// keeps the copies equal.
void setDecoderStates(uint8_t optimising, uint8_t training) {
    gReadCycleParam.bOptimizingState = optimising;
    gReadCycleParam.bTrainingState = training;
    gRamPara.optimizingState = optimising;
    gRamPara.trainingState = training;
}

// Settles the three parameter modes and the decoder states for this run. The factory lock and the
// quick-to-search promotion come last because they override whatever the branches chose.
void readModes(AUTOCAL_OBJ* obj) {
    const bool focus = DoesSystemHaveFocus() != 0;
    uint8_t optimising = gReadCycleParam.bOptimizingState, training = gReadCycleParam.bTrainingState;
    if (obj->mode == CAL_MODE_SETUP_TOOL || obj->mode == CAL_MODE_WHITE_BALANCE) {
        KindModes k = kindModes(obj->argument);
        // A system without focus hardware gets mode 0 whatever the kind asks for.
        obj->focusMode = k.focus == 0xFF ? (focus ? gRamPara.autoCalFocus : 0) : (focus ? k.focus : 0);
        // Resolves the two marker values. With a setting of 2, 0xFF yields 2 and 0xFE yields 1;
        // with a setting of 0 both yield 0. Any other table value is taken as it is.
        auto pick = [](uint8_t v, uint8_t setting) -> uint8_t {
            if (v == 0xFF) return setting;
            if (v == 0xFE) return setting ? 1 : 0;
            return v;
        };
        obj->exposureMode = pick(k.exposure, gRamPara.autoCalExposure);
        obj->gainMode = pick(k.gain, gRamPara.autoCalGain);
        if (k.optimising != 0xFF) optimising = k.optimising;
        if (k.training != 0xFF) training = k.training;
    } else if (obj->mode == CAL_MODE_REFOCUS) {
        obj->focusMode = CAL_PARAM_QUICK;
        obj->exposureMode = obj->gainMode = CAL_PARAM_OFF;
        optimising = training = 2;
    } else {
        obj->gainMode = gRamPara.autoCalGain;
        obj->exposureMode = gRamPara.autoCalExposure;
        obj->focusMode = focus ? gRamPara.autoCalFocus : 0;
        optimising = resetUnlessRunning(optimising);
        training = resetUnlessRunning(training);
    }
    setDecoderStates(optimising, training);
    // A factory focus lock beats each branch above, including a refocus request.
    if (gRamFactory.focusLockState == 1) obj->focusMode = CAL_PARAM_OFF;
    // Exposure and gain may not mix quick and search: if one is searched, a quick partner is
    // searched too. A parameter that is off stays off.
    if (obj->exposureMode == CAL_PARAM_SEARCH || obj->gainMode == CAL_PARAM_SEARCH) {
        if (obj->exposureMode == CAL_PARAM_QUICK) obj->exposureMode = CAL_PARAM_SEARCH;
        if (obj->gainMode == CAL_PARAM_QUICK) obj->gainMode = CAL_PARAM_SEARCH;
    }
}

void fieldBusResult(int result) { indIO_UpdateAutoCalResults(result); }

void waitGreenFlash() {
    UNSIGNED got = 0;
    ReadEventFlags(&event_io, IO_EV_GREEN_FLASH_DONE, &got, 3, kGreenFlashWaitTicks);
}

// The table of passes (cfpCalProcess).
int (*const cfpCalProcess[6])(AUTOCAL_OBJ*) = {QuickPhotometry, QuickFocus, SearchPass, FocusPass, MediumPass,
                                               FinePass};

// Needs savedIpTimeout to be filled in already, because RestoreParam writes it into the settings.
void restoreAfterFailure(AUTOCAL_OBJ* obj) {
    SetLEDAll(0);
    RestoreParam(obj);
}

}  // namespace

// Units 1 returns the factory limits unscaled; any other value scales them by 0.254 and drops the
// fraction, so a limit of 1000 becomes 254 and 100 becomes 25.
void CalFactoryFocusRange(uint8_t units, int32_t* nearEdge, int32_t* farEdge) {
    uint32_t lo = gRamFactory.focusRangeMin, hi = gRamFactory.focusRangeMax;
    *nearEdge = units == 1 ? static_cast<int32_t>(lo) : static_cast<int32_t>(lo * 0.254);
    *farEdge = units == 1 ? static_cast<int32_t>(hi) : static_cast<int32_t>(hi * 0.254);
}

// Status 1 means a calibration is in progress and is the only value that sets the running flag.
// The runs below finish with 0 for success and 2 for failure.
void SetKivCalStatus(uint8_t status) {
    gKivAutoCal.status = status;
    gKivAutoCal.running = status == 1 ? 1 : 0;
}

void SendKivCalProgress() {
    if (gKivAutoCal.progressPending) SendCalProgress(gKivAutoCal.port, gKivAutoCal.status, gKivAutoCal.row);
}

// Copies a snapshot of the current run into the reply. Returns 0 and leaves the reply untouched
// when there is no calibration object or no place to write to.
int AutoCalProgress(KIV_CAL_PROGRESS* out) {
    const AUTOCAL_OBJ* obj = gCalObjPtr;
    if (!obj || !out) return 0;
    // What a trial's shutter number becomes depends on who started the run. A request converts it
    // to microseconds by way of GetCalShutter, the setup tool or kind 4 gets the number unchanged,
    // and otherwise the argument is ignored and the settings' exposure is reported.
    auto exposureOf = [obj](int32_t shutter) -> int32_t {
        if (obj->mode == CAL_MODE_REQUEST) return static_cast<int32_t>(ExposureShutterToUsec(static_cast<uint32_t>(GetCalShutter(obj, shutter))));
        if (obj->mode == CAL_MODE_SETUP_TOOL || gKivAutoCal.kind == 4) return shutter;
        return gRamPara.camera.exposure;
    };
    // Wraps the running trial count onto the trial ring. The second addition and modulo keep the
    // index in range even for a negative count: -1 selects the last slot.
    const CAL_TRIAL& t = obj->trials[((obj->trialCount % kCalTrials) + kCalTrials) % kCalTrials];
    const CAL_TRIAL& b = obj->best[0];
    *out = KIV_CAL_PROGRESS{};
    out->phase = obj->pass;
    out->progress = obj->progress;
    out->record[0] = obj->trialCount;
    out->record[1] = b.rating;
    out->exposure = exposureOf(obj->params[CAL_SHUTTER].current);
    out->third = obj->params[CAL_GAIN].current;
    const int32_t scores[5] = {t.decodeScore, t.speedScore, t.qualityScore, t.exposureScore, t.rating};
    std::memcpy(out->step, scores, sizeof scores);
    out->stepExposure = exposureOf(t.shutter);
    out->stepResult = t.gain;
    const int32_t further[6] = {exposureOf(b.shutter), b.gain, obj->camera.colPointer, obj->camera.rowPointer,
                                obj->camera.colWidth, obj->camera.rowDepth};
    std::memcpy(out->further, further, sizeof further);
    return 1;
}

// Allocates the object on first use and returns the same one afterwards. calloc gives zeroed
// fields, so pass and modes start at 0. If memory runs out it returns null and the next call tries
// again.
AUTOCAL_OBJ* GetAutoCalObjPtr() {
    if (!gCalObjPtr) {
        gCalObjPtr = static_cast<AUTOCAL_OBJ*>(std::calloc(1, sizeof(AUTOCAL_OBJ)));
        if (gCalObjPtr) gFgrabCalCamera = &gCalObjPtr->camera;
    }
    return gCalObjPtr;
}

// Redirects the grabber's camera pointer along with the object. The previous object is not freed
// here, so its owner must keep track of it.
void SetAutoCalObjPtr(AUTOCAL_OBJ* obj) {
    gCalObjPtr = obj;
    gFgrabCalCamera = obj ? &obj->camera : nullptr;
}

const CAMERA_BLOCK* AutoCalCameraBlock() { return gCalObjPtr ? &gCalObjPtr->camera : nullptr; }

int AutoCalPass() { return gCalObjPtr ? gCalObjPtr->pass : 0; }

void CalPortOut(const char* text) {
    if (text && *text) SendTextToPort(gbCalPort, text);
}

// Formats like printf straight to the calibration port; the arguments must match the format.
void CalPortf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SendTextToPortv(gbCalPort, format, args);
    va_end(args);
}

// Prepares the object for one run. The modes are read first because the last step here tests them.
void AutoCalInit(AUTOCAL_OBJ* obj) {
    readModes(obj);
    // The grabber takes the calibration's block from the reset on.
    obj->camera = gRamPara.camera;
    ResetRead(4);
    fgrab_InitCameraParam();
    obj->aborted = 0;
    obj->units = gRamPara.camera.focusUnits;
    obj->symbologyDetect = gRamPara.autoCalSymbologyDetect;
    obj->framing = gRamPara.autoCalWoiFraming;
    obj->woiMargin = gRamPara.autoCalWoiMargin;
    obj->scanHeight = gRamPara.autoCalScanHeight;
    // Without focus hardware, or with focus locked, the range fields keep what they held before.
    if (DoesSystemHaveFocus() && gRamFactory.focusLockState != 1) {
        int32_t nearEdge, farEdge;
        CalFactoryFocusRange(obj->units, &nearEdge, &farEdge);
        obj->focusNear = static_cast<uint16_t>(nearEdge);
        obj->focusFar = static_cast<uint16_t>(farEdge);
        obj->focusLow = obj->focusNear;
        obj->focusHigh = obj->focusFar;
    }
    // Cleared for each run because UpdateCalParam merges decode settings and applies framing only
    // when a symbol was seen.
    obj->symbolSeen = 0;
    obj->sensorRows = static_cast<uint16_t>(SensorMaxRows());
    obj->sensorCols = static_cast<uint16_t>(SensorMaxCols());
    InitAutoData(obj);
    // The starting point of each parameter is what the camera block holds now. The shutter is kept
    // as a speed, not as an exposure time, hence the conversion.
    obj->params[CAL_GAIN].current = obj->camera.gain;
    obj->params[CAL_SHUTTER].current = static_cast<int32_t>(shutterOf(static_cast<uint32_t>(obj->camera.exposure)));
    obj->params[CAL_FOCUS].current = obj->camera.focalDistance;
    ResetFocusUsed(obj);
    // With framing on, the run looks at the whole sensor; the final window is worked out in
    // UpdateCalParam.
    if (obj->framing) {
        obj->camera.colPointer = 0;
        obj->camera.rowPointer = 0;
        obj->camera.colWidth = obj->sensorCols;
        obj->camera.rowDepth = obj->sensorRows;
    }
    IpSetup[0] = gRamPara.decode.symbologies;
    std::memcpy(&IpSetup[1], &gRamPara.decode.morphOperator, sizeof IpSetup[1]);
    // Must be saved before the switch below overwrites it. UpdateCalParam and RestoreParam both
    // write this value back.
    obj->savedIpTimeout = gRamPara.ipTimeout;
    // The decode timeout grows with the sensor width, taking 1280 columns as the base: in case 1 a
    // 1280-column sensor gets 1000 and a 640-column one gets 500. Multiplying before dividing
    // keeps the precision. Other values leave the timeout alone.
    switch (gRamPara.autoCalProcessing) {
    case 0: gRamPara.ipTimeout = static_cast<uint16_t>(obj->sensorCols * 500 / 1280); break;
    case 1: gRamPara.ipTimeout = static_cast<uint16_t>(obj->sensorCols * 1000 / 1280); break;
    case 2: gRamPara.ipTimeout = static_cast<uint16_t>(obj->sensorCols * 2000 / 1280); break;
    default: break;
    }
    // Seeds the best trial with the starting values, so that UpdateCalParam has something sensible
    // to write if no trial replaces them.
    obj->best[0].focus = obj->params[CAL_FOCUS].current;
    obj->best[0].shutter = obj->params[CAL_SHUTTER].current;
    obj->best[0].gain = obj->params[CAL_GAIN].current;
    if (obj->focusMode || obj->exposureMode == CAL_PARAM_SEARCH || obj->gainMode == CAL_PARAM_SEARCH)
        InitCalibrationDecodeParameters();
}

// Returns 1 if the current pass may vary the parameter. Otherwise it returns 0 and pins the
// parameter's current value to the camera block, so a caller that gets 0 can use it as a constant.
int CalibrateParam(AUTOCAL_OBJ* obj, int param) {
    switch (param) {
    case CAL_FOCUS:
        if (obj->focusMode != CAL_PARAM_OFF) return 1;
        obj->params[CAL_FOCUS].current = obj->camera.focalDistance;
        return 0;
    case CAL_SHUTTER:
        // Quick mode alone does not make the shutter variable here; closed-loop photometry does so
        // whatever the mode. Gain follows the same rule.
        if (obj->exposureMode == CAL_PARAM_SEARCH || obj->pass == CAL_PASS_CLOSED_LOOP_PHOTOMETRY) return 1;
        obj->params[CAL_SHUTTER].current = static_cast<int32_t>(shutterOf(static_cast<uint32_t>(obj->camera.exposure)));
        return 0;
    case CAL_GAIN:
        if (obj->gainMode == CAL_PARAM_SEARCH || obj->pass == CAL_PASS_CLOSED_LOOP_PHOTOMETRY) return 1;
        obj->params[CAL_GAIN].current = obj->camera.gain;
        return 0;
    default: return 0;
    }
}

// Writes the best trial into the settings, but only for parameters whose mode is nonzero. AutoCal
// restores the original focus mode before calling this, or a quick-focus result would be skipped.
void UpdateCalParam(AUTOCAL_OBJ* obj) {
    const CAL_TRIAL& b = obj->best[0];
    // The gain is held to 0..100 before the narrowing cast, so 130 is stored as 100 and -5 as 0.
    if (obj->gainMode) gRamPara.camera.gain = static_cast<uint8_t>(b.gain < 0 ? 0 : b.gain > 100 ? 100 : b.gain);
    // Values 0 to 7 are indexes into shutterTable and anything from 8 up is a speed. Index 3
    // stores the exposure for shutterTable[3], and 2000 stores 500 microseconds. A speed of 0 or
    // less leaves the exposure unchanged.
    if (obj->exposureMode) {
        // A search result may still name a shutter-table entry rather than a speed.
        int32_t s = b.shutter >= 8 ? b.shutter : (b.shutter >= 0 ? obj->shutterTable[b.shutter] : 0);
        if (s > 0) gRamPara.camera.exposure = static_cast<int32_t>(1000000 / s);
    }
    if (obj->focusMode && b.focus > 0) gRamPara.camera.focalDistance = static_cast<uint16_t>(b.focus);
    gRamPara.ipTimeout = obj->savedIpTimeout;
    // Without a located symbol the window and the symbologies in the settings stay as they were.
    if (obj->symbolSeen) {
        if (obj->symbologyDetect) MergeCalibrationDecodeParameters();
        if (obj->framing >= 1 && obj->framing <= 5) {
            if (obj->framing >= 4) SetImageDimensions(obj, obj->framing, obj->woiMargin);
            CAMERA_BLOCK& s = gRamPara.camera;
            const CAMERA_BLOCK& c = obj->camera;
            // Raises a window side to its minimum, 8 columns or 3 rows, so that a tiny symbol
            // cannot leave a smaller window.
            auto atLeast = [](int v, int lo) { return static_cast<uint16_t>(v < lo ? lo : v); };
            // Framing 2 keeps the full sensor width and fits only the rows; 3 keeps the full
            // height and fits only the columns. 1, 4 and 5 fit both, the last two after
            // SetImageDimensions has run with the margin.
            switch (obj->framing) {
            case 2:
                s.colPointer = 0;
                s.colWidth = atLeast(obj->sensorCols, 8);
                s.rowPointer = c.rowPointer;
                s.rowDepth = atLeast(c.rowDepth, 3);
                break;
            case 3:
                s.colPointer = c.colPointer;
                s.colWidth = atLeast(c.colWidth, 8);
                s.rowPointer = 0;
                s.rowDepth = atLeast(obj->sensorRows, 3);
                break;
            default:
                s.colPointer = c.colPointer;
                s.rowPointer = c.rowPointer;
                s.colWidth = atLeast(c.colWidth, 8);
                s.rowDepth = atLeast(c.rowDepth, 3);
                break;
            }
        }
    }
    // Brings the object's window in line with the settings. This matters when AutoCalInit opened
    // it to the full sensor but no symbol was found to frame.
    const CAMERA_BLOCK& s = gRamPara.camera;
    obj->camera.colPointer = s.colPointer;
    obj->camera.rowPointer = s.rowPointer;
    obj->camera.colWidth = s.colWidth;
    obj->camera.rowDepth = s.rowDepth;
}

void SendResult(AUTOCAL_OBJ* obj, int result) {
    if (obj->mode == CAL_MODE_SETUP_TOOL) return;
    switch (result) {
    case 1:
    case 2: CalPortOut("\r\nCalibration PASSED.\r\n"); break;
    case 3: CalPortOut("\r\nCalibration FAILED.\r\n"); break;
    case 4: CalPortOut("\r\nCalibration ABORTED.\r\n"); break;
    default: break;
    }
}

// The heading has to match the columns of the lines that follow. photometryRunning is tested
// first, so the brightness columns appear even in the closed-loop pass, which otherwise prints
// none.
void SendHostTitle(AUTOCAL_OBJ* obj, const char* title) {
    if (obj->mode == CAL_MODE_SETUP_TOOL) return;
    if (obj->pass != CAL_PASS_CLOSED_LOOP_PHOTOMETRY && title && *title)
        CalPortf("\r\n____________________%s____________________", title);
    if (obj->photometryRunning) CalPortOut("\r\n Prog|  Exposure   Gain      Brightness");
    else if (obj->pass == CAL_PASS_CLOSED_LOOP_PHOTOMETRY) return;
    else if (obj->focusMode) CalPortOut("\r\n Prog| Rating  Decode Quality | Focus Exposure Gain  Locate");
    else CalPortOut("\r\n Prog| Rating  Decode Quality | Exposure Gain  Locate");
}

void SendQphotometryResults(AUTOCAL_OBJ* obj, int result) {
    if (obj->mode != CAL_MODE_SETUP_TOOL) CalPortf("  (Result-%d)", result);
}

// The values a parameter takes over its refinement stages in the search pass.
static uint32_t searchValues(const AUTOCAL_OBJ* obj, int k) {
    // A parameter without a setter, or with no positive step, stays fixed and counts as one value,
    // which leaves the product in CalProgress unchanged.
    const CAL_PARAM& p = obj->params[k];
    if (!p.setter || p.step <= 0) return 1;
    // Focus is refined in three stages unless its range is a single point, shutter in two, and
    // gain has one.
    int stages = k == CAL_FOCUS ? (obj->focusLow == obj->focusHigh ? 1 : 3) : k == CAL_SHUTTER ? 2 : 1;
    uint32_t values = static_cast<uint32_t>((p.maximum - p.minimum) / p.step + 1);
    for (int j = 1; j < stages; ++j) {
        // Each later stage halves the spacing and starts slightly above the minimum. For 0 to 100
        // in steps of 10, the first stage has 11 values; the second runs from 5 in steps of 10 and
        // adds 10; the third runs from 2 in steps of 5 and adds 20, making 41.
        int32_t offset = p.step * 10 / (1 << j);
        int32_t start = p.minimum + offset / 10;
        int32_t step = offset / 5;
        if (step > 0 && p.maximum >= start) values += static_cast<uint32_t>((p.maximum - start) / step + 1);
    }
    return values;
}

void CalProgress(AUTOCAL_OBJ* obj) {
    if (obj->pass == CAL_PASS_CLOSED_LOOP_PHOTOMETRY) return;
    if (obj->pass != CAL_PASS_FOCUS) ++obj->stepsDone;
    // Zero means the total has not been worked out yet. It is the product over the three
    // parameters, since their values are combined with each other; the added 1 makes a fixed
    // parameter count once.
    if (obj->totalSteps == 0) {
        uint32_t total = 1;
        for (int k = 0; k < 3; ++k) {
            if (obj->pass == CAL_PASS_SEARCH) total *= searchValues(obj, k);
            else total *= static_cast<uint32_t>((obj->params[k].setter ? obj->params[k].steps : 0) + 1);
        }
        obj->totalSteps = static_cast<uint16_t>(total);
    }
    if (obj->totalSteps) {
        // Capping the count keeps the result within this pass's share of the bar. With base 40,
        // span 60 and 5 of 20 steps done, progress is 40 + 300 / 20 = 55.
        uint32_t done = std::min<uint32_t>(obj->stepsDone, obj->totalSteps);
        obj->progress = static_cast<uint8_t>(obj->progressBase + obj->progressSpan * done / obj->totalSteps);
    }
    SendKivCalProgress();
}

// The abort is latched in the object, so after one sighting each later call returns 1 without
// reading the event again. The read does not wait, which lets passes poll it often. AutoCalInit
// clears the latch.
int DetectAbort(AUTOCAL_OBJ* obj) {
    if (obj->aborted) return 1;
    UNSIGNED got = 0;
    if (ReadEventFlags(&event_reader, kAbortEvent, &got, 3, 0)) obj->aborted = 1;
    return obj->aborted;
}

// Takes one fresh frame with the calibration's current camera values. Returns null if the capture
// does not start, no record arrives in time, a token arrives instead of an image, or the record is
// marked as failed.
stImageInfo* GetNewAutoCalImage(AUTOCAL_OBJ* obj, uint8_t toHistory) {
    (void)obj;
    fgrab_reset(7);
    fgrab_AllQueAvailable();
    fgrab_InitCameraParam();
    if (fgrab_capture(1) == 0) return nullptr;
    stImageInfo* image = nullptr;
    if (!qReceiveTimeout(&que_ImageRecord, &image, NU_PTR_WORDS, kFrameWaitTicks) || !image ||
        fgrab_IsToken(image))
        return nullptr;
    AutocalImageSteal("Qfoc", image);
    // The record is queued before it is returned, even when its capture failed, so the caller gets
    // a pointer to an image that already sits in the history or available queue and must not queue
    // it again.
    fgrab_QueuePost(toHistory ? &que_History : &que_ImageAvail, image);
    return image->captureFailed ? nullptr : image;
}

void AutocalImageSteal(const char*, stImageInfo*) {
    // The debug export of calibration images ("%s_F=%d_SH=%d_G=%d" to the debug FTP
    // host) needs the board's debug image transfer, which this firmware does not have.
}

// Sends the lens to the settings' focal distance, which AutoCal overwrites only after a success.
void RestoreParam(AUTOCAL_OBJ* obj) {
    gRamPara.ipTimeout = obj->savedIpTimeout;
    focus_set(gRamPara.camera.focalDistance, 1);
}

void InitAutoData(AUTOCAL_OBJ* obj) {
    obj->qualitySum = 0;
    obj->lastAimId = 0;
    obj->lastLength = 0;
    obj->decodeCount = 0;
    obj->imageCounted = 0;
    obj->locateSum = 0;
}

void ClearFocusResultsHistory() {
    std::memset(QuickFocusResults, 0, 6);
    QuickFocusResultSize = 0;
}

int CurrentHistoryIndex() { return QuickFocusResultSize; }

// Only the decode scores and the count are reset; the other fields of each trial keep their old
// values until they are overwritten.
void ResetHistory(AUTOCAL_OBJ* obj) {
    for (CAL_TRIAL& t : obj->trials) t.decodeScore = 0;
    obj->trialCount = 0;
}

void ResetHistStat(AUTOCAL_OBJ* obj) { std::memset(obj->history, 0, sizeof obj->history); }

void ResetFocusUsed(AUTOCAL_OBJ* obj) { std::memset(obj->usedFocus, 0, sizeof obj->usedFocus); }

// Scans the whole table, not just the filled part. Empty slots hold 0, so asking for distance 0
// finds a match as long as one is free.
int FocusPosUsed(const uint16_t* values, int distance) {
    for (int i = 0; i < kCalHistory; ++i)
        if (values[i] == distance) return 1;
    return 0;
}

// Returns -1 for an index outside the table and for an empty slot, which is marked by 0.
int GetBackFocusDist(const uint16_t* values, int index) {
    if (index < 0 || index >= kCalHistory || values[index] == 0) return -1;
    return values[index];
}

// Moves one entry to the front and shifts those before it down by one, keeping their order: index
// 2 turns 100, 200, 400, 800 into 400, 100, 200, 800. Index 0 is already in front.
void ShiftShutterTable(AUTOCAL_OBJ* obj, int index) {
    if (index <= 0 || index >= 8) return;
    // Saved first because memmove overwrites this slot.
    uint16_t moved = obj->shutterTable[index];
    std::memmove(&obj->shutterTable[1], &obj->shutterTable[0], sizeof(uint16_t) * static_cast<size_t>(index));
    obj->shutterTable[0] = moved;
}

void SetCalGain(AUTOCAL_OBJ* obj, int32_t gain) { obj->camera.gain = static_cast<uint8_t>(gain); }

// Gives a small window centred on the sensor. Doubling after the division keeps both sides even:
// 1280 by 1024 gives 300 by 30 at column 490, row 497. A null pointer skips that value.
void GetCalWOISettings(AUTOCAL_OBJ* obj, uint16_t* col, uint16_t* row, uint16_t* width, uint16_t* depth) {
    int w = obj->sensorCols * 15 / 128 * 2, d = obj->sensorRows * 15 / 1024 * 2;
    if (col) *col = static_cast<uint16_t>((obj->sensorCols - w) / 2);
    if (row) *row = static_cast<uint16_t>((obj->sensorRows - d) / 2);
    if (width) *width = static_cast<uint16_t>(w);
    if (depth) *depth = static_cast<uint16_t>(d);
}

int SeeKivPoints() {
    std::printf("KIV Row %d  Col %d \r\n", KivCalFocusPoint[0], KivCalFocusPoint[1]);
    std::printf("KIV Row %d  Col %d \r\n", KivCalFocusPoint[2], KivCalFocusPoint[3]);
    return 0;
}

void SendFocus(AUTOCAL_OBJ*) {}
void CalcActualFocusPos(AUTOCAL_OBJ*) {}

// Runs one complete calibration and blocks until it ends. The argument matters only in setup-tool
// and white-balance mode, where it is the kind.
int AutoCal(uint8_t mode, uint8_t argument) {
    AUTOCAL_OBJ* obj = GetAutoCalObjPtr();
    if (!obj) return CAL_ABORTED;
    obj->mode = mode;
    obj->argument = argument;
    HoldCommPort = static_cast<int8_t>(gbCalPort);
    InitClosedLoop(0, 0);
    taskDelay(10);
    AutoCalInit(obj);

    SetKivCalStatus(1);
    obj->progress = 0;
    ResetStoredImages();
    obj->photometryRunning = 0;
    if (gRamPara.triggerMode == 6) {
        SetAutoPhotometry(1, 1);
        SetAutoPhotometry(0, 0);
        fgrab_PrimeCamera(0);
    }

    fieldBusResult(0);
    // Copies are needed because the focus mode is switched off after quick focus, while the later
    // steps must know what was originally asked for.
    const uint8_t focusMode = obj->focusMode, exposureMode = obj->exposureMode, gainMode = obj->gainMode;
    uint16_t focusStart = obj->camera.focalDistance;
    int result = focusMode == CAL_PARAM_QUICK ? 0 : CAL_CONTINUE;
    uint32_t start = tickGet();

    if (focusMode == CAL_PARAM_QUICK) {
        QuickFocusTrace("\r\n\r\nStart Exposure = %d, Gain = %d\r\n", obj->camera.exposure, obj->camera.gain);
        if (QuickFocusForLiquidLensLowLev(obj) == CAL_CONTINUE) {
            focusStart = obj->camera.focalDistance;
            result = CAL_CONTINUE;
        } else {
            result = CAL_FAILED;
            if (SendFocusTime) std::printf("Quick Focus Return FAIL\r\n");
        }
        QuickFocusTrace("End Focus Exposure = %d, Gain = %d\r\n", obj->camera.exposure, obj->camera.gain);
        QuickFocusTrace("          Focus = %d\r\n", obj->camera.focalDistance, 0);
        if (SendFocusTime) {
            char line[64];
            std::snprintf(line, sizeof line, "Quick Focused in %0.02f Seconds\r\n",
                          static_cast<double>(tickGet() - start) / 1000.0);
            std::printf("%s", line);
            CalPortOut(line);
        }
        // Focus is now settled, so the passes below hold it at the distance found. The original
        // mode is put back after them.
        obj->focusMode = CAL_PARAM_OFF;
    }

    // A plain refocus ends here as a success: exposure and gain are off and the focus mode has
    // just been cleared.
    if (result != CAL_FAILED && (obj->focusMode || obj->exposureMode || obj->gainMode)) {
        QuickFocusTrace("Do Cal Loop Expo=%d  G=%d\r\n", obj->camera.exposure, obj->camera.gain);
        // These light settings use closed-loop photometry in place of the pass table. Only an
        // abort counts against the run; any other outcome carries on as CAL_CONTINUE.
        if (obj->camera.illumBrightness == 5 || obj->camera.lightSource == 0) {
            obj->pass = CAL_PASS_CLOSED_LOOP_PHOTOMETRY;
            int photometry = ClosedLoopPhotometry(obj);
            obj->focusMode = focusMode;
            // Returns to the distance from quick focus, or to the starting distance if quick focus
            // did not run.
            obj->camera.focalDistance = focusStart;
            obj->params[CAL_FOCUS].current = focusStart;
            obj->progress = 100;
            result = photometry == CAL_ABORTED ? CAL_ABORTED : CAL_CONTINUE;
        } else {
            ResetRead(4);
            // Each pass runs only while the one before returned CAL_CONTINUE. CAL_DONE therefore
            // ends the table early and still counts as a success below.
            for (int i = 0; i < 6 && result == CAL_CONTINUE; ++i) result = cfpCalProcess[i](obj);
        }
    }
    obj->focusMode = focusMode;
    obj->progress = 100;

    if (focusMode == CAL_PARAM_QUICK) {
        if (result == CAL_CONTINUE || result == CAL_DONE) UpdateCalParam(obj);
        QuickFocusTrace("Display Focus Exposure = %d, Gain = %d\r\n", gRamPara.camera.exposure, gRamPara.camera.gain);
        QuickFocusTrace("              Focus = %d\r\n", gRamPara.camera.focalDistance, 0);
        // The grabber reads the object's camera block, so the distance must be copied there before
        // the report image is taken. After a failed focus this is the settings' old distance.
        obj->camera.focalDistance = gRamPara.camera.focalDistance;
        stImageInfo* image = GetNewAutoCalImage(obj, 1);
        DoAfterCalWexReport(image, gRamPara.camera.focalDistance, obj->units, gRamPara.camera.focusMode,
                            gRamPara.camera.noreadFocusCount, tickGet() - start);
    }

    StopImageSystem();
    // Calibrated exposure or gain turns trigger mode 6 into 0 and stops automatic photometry. If
    // neither was calibrated, mode 6 stays and photometry is started again.
    if (exposureMode || gainMode) {
        if (gRamPara.triggerMode == 6) gRamPara.triggerMode = 0;
        if (GetAutoPhotometryStatus()) {
            SetAutoPhotometry(0, 0);
            fgrab_PrimeCamera(0);
        }
    } else if (gRamPara.triggerMode == 6) {
        RestartAutoPhotometry(0);
        gReadCycleInfo.bRestartPhotometry = 1;
    } else if (GetAutoPhotometryStatus()) {
        SetAutoPhotometry(0, 0);
        fgrab_PrimeCamera(0);
    }
    if (gRamPara.camera.focusMode == 2 || gRamPara.camera.focusMode == 3) InitClosedLoop(1, obj->units);

    fieldBusResult(result);
    obj->pass = CAL_PASS_IDLE;
    // White balance gets only the result: the lamps, beeps, result text and final status below are
    // skipped.
    if (mode == CAL_MODE_WHITE_BALANCE) return result;

    if (result == CAL_CONTINUE || result == CAL_DONE) {
        SetLED5(1);
        SetKivCalStatus(0);
        if (mode != CAL_MODE_REFOCUS) {
            UNSIGNED got = 0;
            // Has to come before BeepSave: a leftover event would make waitGreenFlash return at
            // once.
            ReadEventFlags(&event_io, IO_EV_GREEN_FLASH_DONE, &got, 3, 0);   // an old flash's end
            bool flashing = BeepSave(GreenFloodDuration(1000)) > 0;
            SendResult(obj, result);
            // Waiting here keeps SetLEDAll(0) from cutting the flash short. It is skipped when
            // BeepSave reports no flash.
            if (flashing) waitGreenFlash();
        }
        SetLEDAll(0);
        QuickFocusTrace("Calibration Exposure = %d, Gain = %d\r\n", gRamPara.camera.exposure, gRamPara.camera.gain);
        UpdateCalParam(obj);
        // Runs after UpdateCalParam, so the database receives the calibrated settings, and only
        // for a calibration by request.
        if (gRamPara.buttonSaveIpToDb && mode == CAL_MODE_REQUEST) {
            cfgDB_ShiftDown();
            cfgDB_CurrentToDB(0);
        }
        if (mode != CAL_MODE_REFOCUS && mode != CAL_MODE_SETUP_TOOL && gRamPara.buttonSavePowerOn) {
            FlushComm();
            // The process task posts into its own queue: it must not wait for room.
            PostProcessReq(PRC_SOFT_RESET, kSaveAndReset, 0);
        }
    } else {
        if (mode != CAL_MODE_REFOCUS) {
            SendResult(obj, result);
            SetLEDAll(0);
            taskDelay(100);
            SetLEDAll(1);
            taskDelay(50);
            SetLEDAll(0);
            taskDelay(100);
            SetLEDAll(1);
            taskDelay(50);
            RepeatBeep(5, 50, 50, 4500);
            SetKivCalStatus(2);
        }
        // Applies to a refocus too, although that mode skips the lamps, beeps and text above.
        restoreAfterFailure(obj);
    }
    return result;
}

// A shorter run on an object that is already prepared: it does not call AutoCalInit, so the modes,
// the best trial and savedIpTimeout must be valid beforehand. Exposure and gain go through
// closed-loop photometry in either mode, never through the pass table. runState is 1 during the
// run and 2 afterwards.
int RunAutoCal(AUTOCAL_OBJ* obj) {
    if (!obj) return CAL_ABORTED;
    std::printf("RunAutoCal(): Entered\n\r");
    obj->runState = 1;
    int result = CAL_CONTINUE;
    if (obj->focusMode == CAL_PARAM_QUICK && QuickFocusForLiquidLensLowLev(obj) != CAL_CONTINUE) result = CAL_FAILED;
    if (result == CAL_CONTINUE && (obj->exposureMode || obj->gainMode)) {
        obj->pass = CAL_PASS_CLOSED_LOOP_PHOTOMETRY;
        if (ClosedLoopPhotometry(obj) == CAL_ABORTED) result = CAL_ABORTED;
        obj->pass = CAL_PASS_IDLE;
    }
    obj->progress = 100;
    fieldBusResult(result);
    if (result == CAL_CONTINUE) {
        SetLED5(1);
        SetKivCalStatus(0);
        SendResult(obj, result);
        SetLEDAll(0);
        UpdateCalParam(obj);
    } else {
        SendResult(obj, result);
        RepeatBeep(5, 50, 50, 4500);
        SetKivCalStatus(2);
        restoreAfterFailure(obj);
    }
    obj->runState = 2;
    return result;
}

void CalibrationInstall() {
    // The request's argument is the calibration mode. Both handlers pass 1 as the kind, which
    // kindModes treats as its default row.
    gProcessReqTable[PRC_AUTOCAL].work = [](UNSIGNED argument) { AutoCal(static_cast<uint8_t>(argument), 1); };
    gProcessReqTable[PRC_REFOCUS].work = [](UNSIGNED) { AutoCal(CAL_MODE_REFOCUS, 1); };
    SelfTestInstall();
    gIpAutoCalPass = AutoCalPass;
    // The setup tool's calibration, white balance and progress reply.
    gKivServices.autoCal = [](int mode, int kind) {
        return AutoCal(static_cast<uint8_t>(mode), static_cast<uint8_t>(kind));
    };
    gKivServices.performWhiteBalance = [](int verbose, int target) {
        return PerformWhiteBalance(static_cast<uint8_t>(verbose), static_cast<uint8_t>(target));
    };
    gKivServices.calProgress = AutoCalProgress;
    gKivServices.clearCalProgress = [] {
        // Also resets what AutoCalPass reports, since that reads the same pass field. Nothing is
        // allocated if no calibration has run yet.
        if (gCalObjPtr) gCalObjPtr->pass = gCalObjPtr->progress = 0;
    };
    CalibrationShellRegister();
}
