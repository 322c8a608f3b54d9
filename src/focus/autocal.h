// Auto-calibration: finds the exposure, gain, focal distance and, optionally, the capture
// window with which the reader decodes the symbol in front of it, and writes them into
// the settings.
//
// How it works. AutoCal runs synchronously on the process task (process request 0 from
// the host's calibration command and the push button, request 7 the no-read refocus,
// and the setup tool's calibration through the reader task's hand-over), so no read cycle
// overlaps it. It switches the frame grabber and the image-processing task into
// calibration mode (ResetRead 4): the grabber takes its camera settings from the
// calibration object's `camera` block, image processing decodes with the calibration
// slot of the engine (except in pass 1). The passes run in order: quick photometry
// (on-chip exposure control on a private capture), quick focus (a sharpness sweep of the
// liquid lens), then the decoding searches (autocal_search.h). Every pass returns 1 to
// go on, 2 to end with success, 3 or 4 to end with failure or abort. The reader's
// end-cycle event (0x20 of event_reader) aborts a running calibration.
//
// Results: 1 and 2 passed, 3 failed, 4 aborted (no object, a capture failure, the abort
// event). On success the result goes into the settings (and, by the settings, into the
// configuration database and the power-on set); on failure the settings keep their
// exposure, gain, window and focus and the lens goes back to the stored distance.
//
// The setup tool's protocol reaches a calibration through its services, which
// CalibrationInstall fills: its calibration request runs AutoCal (2, kind) from the
// reader task (KIVRead), its white balance PerformWhiteBalance (white_balance.h), its
// progress reply reads the object (AutoCalProgress). The calibrations keep its status
// and answer a progress request it left pending; the quick focus takes its focus points.
#pragma once

#include <semLib.h>

#include <cstdint>

#include "settings/ram_para.h"

// Passes (`pass`).
enum : uint8_t {
    CAL_PASS_IDLE = 0,
    CAL_PASS_CLOSED_LOOP_PHOTOMETRY = 1,   // no decoding
    CAL_PASS_SEARCH = 2,
    CAL_PASS_FOCUS = 3,
    CAL_PASS_MEDIUM = 4,
    CAL_PASS_FINE = 5,
    CAL_PASS_QUICK_PHOTOMETRY = 6,
    CAL_PASS_WHITE_BALANCE = 7,
};

// Results of AutoCal and of the passes.
enum : int {
    CAL_CONTINUE = 1,   // a pass: go on; AutoCal: passed
    CAL_DONE = 2,       // a pass: end with success; AutoCal: passed
    CAL_FAILED = 3,
    CAL_ABORTED = 4,
};

// Request modes (`mode`).
enum : uint8_t {
    CAL_MODE_REQUEST = 1,       // process request 0 with argument 1 (the push button)
    CAL_MODE_SETUP_TOOL = 2,    // no texts, no store, no save
    CAL_MODE_WHITE_BALANCE = 4, // the white balance's brightness step
    CAL_MODE_REFOCUS = 5,       // the no-read refocus: quick focus only, silent
};

// Parameter modes (focusMode, exposureMode, gainMode).
enum : uint8_t { CAL_PARAM_OFF = 0, CAL_PARAM_SEARCH = 1, CAL_PARAM_QUICK = 2 };

constexpr int kCalHistory = 73;        // usedFocus and history entries used
constexpr int kCalTrials = 7;          // the trial ring and the best list

// One trial: its scores and the parameters it ran with. `shutter` is an index 0..7 into
// shutterTable, or from 8 up a shutter speed (1/s).
struct CAL_TRIAL {
    int32_t decodeScore, speedScore, qualityScore, exposureScore, rating, focus, shutter, gain;
};

struct AUTOCAL_OBJ;
typedef void (*CAL_SETTER)(AUTOCAL_OBJ* obj, int32_t value);

// An iterated parameter: 0 focus, 1 shutter, 2 gain. No setter: not iterated (it keeps
// its current value).
struct CAL_PARAM {
    int32_t minimum, maximum, step, steps, stepsLeft;
    uint8_t idleRounds;
    int32_t current, centre;
    CAL_SETTER setter;
};
enum : int { CAL_FOCUS = 0, CAL_SHUTTER = 1, CAL_GAIN = 2 };

struct AUTOCAL_OBJ {
    uint16_t focusNear, focusFar;        // factory focus range in the settings units
    uint8_t pass;
    uint8_t mode;
    uint8_t argument;                    // calibration kind of modes 2 and 4
    uint8_t progressBase, progressSpan;  // percent at the start of the pass, percent it adds
    uint16_t totalSteps, stepsDone;      // of the running pass (0 total: not yet computed)
    uint16_t sensorRows, sensorCols;
    uint8_t runState;                    // RunAutoCal: 1 running, 2 finished
    uint8_t progress;                    // percent; 100 once ended
    uint8_t aborted;
    uint8_t historyCount;
    uint16_t usedFocus[kCalHistory];     // distances tried, 0 = free
    uint16_t shutterTable[8];            // shutter speeds (1/s) tried first to last
    uint16_t history[6][78];             // std dev, low 10%, high 10%, median, mean, focus
    uint8_t symbolSeen;
    uint8_t decodedInPass;
    uint8_t symbolAimId;
    CAL_TRIAL trials[kCalTrials];        // ring of the last seven
    CAL_TRIAL best[kCalTrials];          // best rated, highest first
    int16_t trialCount;
    uint16_t bestInserts;
    uint16_t searchStage;                // refinement stage of the search that decoded first
    uint16_t dofNear, dofFar;            // nearest and farthest distance that decoded
    uint16_t focusLow, focusHigh;        // range of the next focus sweep
    int32_t dofNearShutter, dofNearGain, dofFarShutter, dofFarGain;
    CAL_PARAM params[3];
    uint16_t qualitySum;                 // per trial: first quality metric of the symbols
    uint16_t lastAimId;
    uint16_t lastLength;
    uint16_t decodeCount;                // per trial: images with a decode
    uint16_t imageCounted;               // the current image was counted
    uint32_t locateSum;                  // per trial: locate times, ms
    uint16_t savedIpTimeout;
    uint8_t units;                       // 0 mm, 1 hundredths of an inch
    uint8_t focusMode, exposureMode, gainMode;   // CAL_PARAM_*
    uint8_t symbologyDetect;
    uint8_t framing;                     // 0..5: off, row & col, row, col, line, line framed
    uint16_t woiMargin, scanHeight;
    uint8_t photometryRunning;
    CAMERA_BLOCK camera;                 // the settings' camera block the passes capture with
    int32_t symbolKind, symbolAngle;     // of the first decoded symbol
    int32_t corners[4][2];
    uint8_t* captureBuffer;              // private capture of the photometry
    SEM_ID frameSemaphore;               // given by the camera's start of frame then
};

extern AUTOCAL_OBJ* gCalObjPtr;
// Shell flags: the quick-focus time lines; the debug image export of calibration images
// (no debug image transfer on this board: nothing is sent).
extern int SendFocusTime;
extern int ftpcalnow;

// The setup tool's calibration status (gKivAutoCal, with "running" for the length of a
// calibration): 1 at the start, 0 passed, 2 failed.
void SetKivCalStatus(uint8_t status);
// Answers the setup tool's pending progress request, when there is one.
void SendKivCalProgress();

// The object, allocated zeroed on the first call; null only when that failed. Never freed.
AUTOCAL_OBJ* GetAutoCalObjPtr();
void SetAutoCalObjPtr(AUTOCAL_OBJ* obj);
// The setup tool's progress figures of the running calibration (pass, progress, trial
// count and best rating, the current exposure and gain, the newest trial's scores,
// exposure and gain, the best entry's exposure and gain and the window); 0 without an
// object. The exposures: microseconds of the table shutter in mode 1, the shutter value
// as stored in mode 2 and kind 4, the settings' exposure otherwise.
struct KIV_CAL_PROGRESS;
int AutoCalProgress(KIV_CAL_PROGRESS* out);
// The camera block the frame grabber captures with during a calibration; null when no
// calibration object exists.
const CAMERA_BLOCK* AutoCalCameraBlock();
// The pass image processing looks at (0 without an object).
int AutoCalPass();

// One complete calibration; 1..4.
int AutoCal(uint8_t mode, uint8_t argument);
void AutoCalInit(AUTOCAL_OBJ* obj);
// Quick focus, then closed-loop photometry, then the result handling of AutoCal without
// the database store and the save. Nothing calls it.
int RunAutoCal(AUTOCAL_OBJ* obj);
// Writes the best entry into the settings (gain, exposure, focus as calibrated) and, once
// a symbol was seen, the decoder symbologies and the framed window.
void UpdateCalParam(AUTOCAL_OBJ* obj);
// 1 when the parameter (CAL_FOCUS, CAL_SHUTTER, CAL_GAIN) is calibrated; otherwise its
// current value becomes the camera block's and 0.
int CalibrateParam(AUTOCAL_OBJ* obj, int param);
void SendResult(AUTOCAL_OBJ* obj, int result);
void SendHostTitle(AUTOCAL_OBJ* obj, const char* title);
void SendQphotometryResults(AUTOCAL_OBJ* obj, int result);
// The progress of the running pass, and the setup tool's progress reply.
void CalProgress(AUTOCAL_OBJ* obj);
// The abort flag: once set it stays; else set when the reader's end-cycle event is seen.
int DetectAbort(AUTOCAL_OBJ* obj);
// One frame with the calibration camera block (grabber reset 7); the record goes back to
// the history queue (toHistory) or the available queue and stays readable while the
// grabber is idle. Null when the frame did not come.
struct stImageInfo;
stImageInfo* GetNewAutoCalImage(AUTOCAL_OBJ* obj, uint8_t toHistory);
void AutocalImageSteal(const char* tag, stImageInfo* image);
// The image-processing timeout back, and the lens to the stored distance (settled).
void RestoreParam(AUTOCAL_OBJ* obj);
// Clears the per-trial accumulators.
void InitAutoData(AUTOCAL_OBJ* obj);

// The factory focus range (near and far edge) in the settings units: hundredths of an
// inch as stored, or whole millimetres.
void CalFactoryFocusRange(uint8_t units, int32_t* nearEdge, int32_t* farEdge);

// Small helpers.
void ClearFocusResultsHistory();
int CurrentHistoryIndex();
void ResetHistory(AUTOCAL_OBJ* obj);
void ResetHistStat(AUTOCAL_OBJ* obj);
void ResetFocusUsed(AUTOCAL_OBJ* obj);
int FocusPosUsed(const uint16_t* values, int distance);   // 1 when in the 73 entries
int GetBackFocusDist(const uint16_t* values, int index);  // the entry, -1 past the end or free
void ShiftShutterTable(AUTOCAL_OBJ* obj, int index);
void SetCalGain(AUTOCAL_OBJ* obj, int32_t gain);
void GetCalWOISettings(AUTOCAL_OBJ* obj, uint16_t* col, uint16_t* row, uint16_t* width, uint16_t* depth);
int SeeKivPoints();
void SendFocus(AUTOCAL_OBJ* obj);
void CalcActualFocusPos(AUTOCAL_OBJ* obj);
// The calibration texts to the calibration port (gbCalPort), with its permission.
void CalPortOut(const char* text);
void CalPortf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Puts the calibrations, the self test and the factory tests into the firmware: process
// requests 0, 1 and 7, the image task's pass, the reader's setup-tool services and the
// shell commands. Called once at start.
void CalibrationInstall();
// The shell commands of the calibrations and factory tests. 0, or -1 when a name is taken.
int CalibrationShellRegister();
