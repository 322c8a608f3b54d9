// The calibration steps that need no decoding: the quick focus of the liquid lens (a
// sharpness sweep over fixed distance tables, coarse, medium, fine and ultra fine), the
// quick photometry (the sensor's on-chip exposure and gain control settling on a private
// capture), the closed-loop photometry for external lighting, and the brightness set
// before the quick focus.
//
// They run on the process task inside a calibration and capture single frames with
// GetNewAutoCalImage or a private capture. While the quick focus sweeps, every other
// focus write is blocked (FocusAllow 0); it allows them again on every exit.
#pragma once

#include <cstdint>

#include "focus/autocal.h"

struct stImageInfo;

// One sweep sample.
struct QUICK_FOCUS_SAMPLE {
    float sharpness;
    uint16_t distance;
    uint8_t spare[2];
};
constexpr int kQuickFocusSamples = 32;
extern QUICK_FOCUS_SAMPLE QuickFocusResults[kQuickFocusSamples];
extern uint8_t QuickFocusResultSize;

// The distance tables (millimetres, zero-terminated).
extern const uint16_t wAccelFocusStepsCourseHW_1_2_1[];
extern const uint16_t wAccelFocusStepsMedHW_1_2_1[];
extern const uint16_t wAccelFocusStepsFineHW_1_2_1[];

// Set points and trace switches (shell settable).
extern int gPhoShutter, gPhoRange, g_FocusBright, g_FocusBrRange, MultTime, DivTime;
extern int hwlagdisplay;
extern int gSupressCalFocusMsg;
// The trace level of the focus calibrations: 666 console, 667 the calibration port, 668
// the boot log. FocusDebugVar (K890) holds one byte, so the level is kept here; the
// peak-focus finder raises it to 667 for its run when it is 0.
extern int gCalFocusTrace;

// The calibration trace (nothing while gSupressCalFocusMsg is set): by the trace level
// 666 to the console, 667 to the calibration port, 668 to the boot log; other levels
// print nothing. The first form's format takes at most the two values.
void QuickFocusTrace(const char* format, int a, int b);
void QuickFocusTracef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends a sample; past 32 the last entry is overwritten ("CLIPPED").
void AddFocusSampleToResults(uint16_t distance, float sharpness);
// The append of the sweeps' sample tables: a full table keeps its last place for the
// newest sample and traces `clipped`.
template <class Sample, class Count>
void AppendSweepSample(Sample* table, Count& size, int capacity, const Sample& sample, const char* clipped) {
    if (size >= capacity) {
        QuickFocusTrace(clipped, 0, 0);
        size = static_cast<Count>(capacity - 1);
    }
    table[size] = sample;
    ++size;
}

// The quick focus: 1 done or not needed, 3 failed or aborted.
int QuickFocusForLiquidLensLowLev(AUTOCAL_OBJ* obj);
int QuickFocus(AUTOCAL_OBJ* obj);
// The quick photometry: 1 go on, 2 done, 3 no lock, 4 no private capture.
int QuickPhotometry(AUTOCAL_OBJ* obj);
// The exposure and gain loop on the high-10% mean for external lighting; 0.
int ClosedLoopPhotometry(AUTOCAL_OBJ* obj);
int ClosedLoopPhotometryNoShutr(AUTOCAL_OBJ* obj);
// Mean grey 75 +- 10 before the quick focus: 0 set, 255 failed (too bright).
int SetBrightnessForFocus(AUTOCAL_OBJ* obj);

// The three-point refinement around sample i: a distance, or 0xFFFF with fewer than
// three samples.
uint16_t PickDistanceInterp3(int index);
// The choice inside a flat maximum between the nearer (a) and the farther (f) equal best.
int PickPointFromRange(int a, int f, int nearEdge, int farEdge);
// The on-the-fly lead: max(1, distance / 32).
int SetHwLagRelativeToDistance(int distance);
void QuickFocusOnTheFlyOnly(uint16_t distance);
// A window of half the size centred in the settings window.
void CreateCalWOISettings(CAMERA_BLOCK* camera);
// Adds the image's statistics to the history at trialCount. Nothing calls it.
void ProcessFocusImage(AUTOCAL_OBJ* obj, stImageInfo* image);

// The private capture of the quick photometry: 0 connected, 4 no memory.
int ConnectImageAcquisition(AUTOCAL_OBJ* obj);
void DisconnectImageAcquisition(AUTOCAL_OBJ* obj);
void TriggerAcquisition(AUTOCAL_OBJ* obj);
// Keeps the last four (exposure, gain) pairs; 1 when all four are equal.
int QPhoto_PeakLock(AUTOCAL_OBJ* obj, int frame, int32_t exposures[4], int32_t gains[4], int brightness);
void SendQPhotoTrial(AUTOCAL_OBJ* obj, int brightness);

// Focus image buffers (nothing calls them): 1 allocated, 0 not.
int ObtainMemoryForFocus();
void FreeMemoryForFocus();
void* FocusImageMalloc(uint32_t bytes);
void FocusImageFree(void* buffer);
