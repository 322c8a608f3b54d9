// The factory tests of the liquid lens: the peak-focus finder (sweeps the drive code in
// front of a target and reports the sharpest code, its voltage, diopter and the lens
// temperature), the distance-curve calibration (the sharpest code of four line-pair
// targets at the factory record's label positions, printed as curve points, and the
// calibration temperature stored), the focus set-up loops (a live contrast or sharpness
// read-out for adjusting the optics by hand) and the shell's trial-rated peak finder.
//
// They work with the factory (inverted) code c of WriteToFocusNow: the chip receives
// 1023 - c, so codes stay within 0..1023. They run on the process task inside the self
// test (the shell finder in the shell's task), keep the reader's focus writes out with
// FocusAllow (0), and restore the settings they change on every exit.
#pragma once

#include <cstdint>

// One sample of a sweep.
struct FACT_FOCUS_SAMPLE {
    float sharpness;
    uint16_t code;
};
constexpr int kFactoryFocusSamples = 1024;
extern FACT_FOCUS_SAMPLE* FactoryFocusResults;   // allocated by the first sweep, never freed
extern uint16_t FactoryFocusTableSize;

// Module settings (shell, K11).
extern int g_additionalDelayDAC;   // ticks added to the 45-tick settle of a step (10)
extern int newfactf;               // the fast-hint trace lines (1)
extern int ForceOldFactDacs;       // skip the fast hint
extern int gOverrideStartDAC, OverriddenDacValue;
extern int gFocusLoopSmoothAverage;
extern int HistOrNot;              // the set-up loop shows the contrast (1) or the sharpness (0)

// The highest code a sweep writes: the chip's code 0.
constexpr int kLastFactoryCode = 1023;

// Self-test entries. The peak finder: 0 when its last sweep found a peak, 2 when a sweep
// found none; the distance-curve calibration: 0 done or aborted, 1 failed; the set-up
// loop: 0.
int PeakFocusDACFind();
int doFocusNormalize();
int FocusSetupLoop(int level);
int FocusSetupLoopEdges();

// The peak finder over start..end (at most 1023) in steps: 0 with the refined code and
// its diopters, -1 when no sample was sharper than 1000.
int FindBestDAC(uint16_t* outCode, uint16_t start, uint16_t end, uint16_t step, float* outDiopter);
// A coarse sweep; the code to start the fine sweep at.
int GetFastDacHint(uint16_t start, uint16_t end);
// The three-point refinement around entry b of n; 65,535 with fewer than three samples.
uint16_t PickDistanceInterp3_MFG(int b, int n);
void AddMFGFocusSampleToResults(uint16_t code, float sharpness);
// Mean grey level into target +- band/2 by the exposure alone: 0 reached, 1 stopped at
// a limit, after 200 steps or on an abort, 2 when no frame came.
int SetBrightnessLevelMean(uint8_t target, uint8_t band);
void focusNormTestMsg(int stage);
int InsideLabelPosition();
int CenterLabelPosition();
int OutsideLabelPosition();
int FarOutsideLabelPosition();
// The shell's peak finder rated by calibration trials: 1 found, 4 failed.
int StdDevBestFocus(uint16_t* code, int step);

// Shell commands.
int ClearFactFocusResultsHistory();
int CurrentFactHistoryIndex();
