// The decoding passes of the auto-calibration: the search, focus (with its depth of
// field), medium and fine passes try combinations of focal distance, shutter and gain.
// Every combination is a trial of one to three images that the engine decodes; a trial
// is rated from its decodes (2,000 per image with a symbol), the symbol quality and the
// locate time, ratings are smoothed over the neighbouring trials (weights 5, 4, 3, 2)
// and the best seven settings are kept, highest first. All state lives in AUTOCAL_OBJ.
//
// A trial talks to the frame grabber and the image-processing task through their queues
// and the reader's event group only (0x40 symbol, 0x100 image done, 0x400 decode
// time-out, 0x20 abort), while the reader task is held off by the process mutex.
#pragma once

#include <cstdint>

#include "focus/autocal.h"

// The shutter speeds (1/s) the exposure starts from, the fine steps by centre index and
// the smoothing weights (centre, then 1, 2, 3 trials away).
extern const uint16_t ShutterTbl[8];
extern const uint16_t ShutterStepTbl[8];
extern const int SideBandWeight[4];

// --- the iterated parameters ----------------------------------------------------------------
void SetIterateParam(AUTOCAL_OBJ* obj, int k);
// Moves parameter k to its next value: 0, or -1 at the end of its range (shutter and gain
// then start again from their step count).
int ChangeIterateParam(AUTOCAL_OBJ* obj, int k);
void ResetIterateParam(AUTOCAL_OBJ* obj, int k);
void SetParamMinMax(AUTOCAL_OBJ* obj, int k, int32_t span, int32_t step, int32_t lowest, int32_t highest);
// Search set-up of parameter k at stage j; the number of stages (0 when k is not
// calibrated).
int InitQuickPass(AUTOCAL_OBJ* obj, int k, int stage);
int InitMediumPass(AUTOCAL_OBJ* obj, int k);
int InitFineTune(AUTOCAL_OBJ* obj, int k);
void InitShutterTable(AUTOCAL_OBJ* obj);
// Entry s of shutterTable when the pass is not the fine pass, exposure is calibrated and s
// is below 8; else s itself.
int32_t GetCalShutter(const AUTOCAL_OBJ* obj, int32_t s);

// --- trials and rating ----------------------------------------------------------------------
// One trial of `images` images: 1 done, 0 aborted (or the image pipeline gave up).
int TryCurrentParam(AUTOCAL_OBJ* obj, int images);
// For each decoded symbol of a trial (from gCurFrameSymbolRecA).
void AutoCalDecode(AUTOCAL_OBJ* obj);
// Rates, smooths, reports progress and the trial line; the trial's decode count.
int ProcessParamResults(AUTOCAL_OBJ* obj);
void StoreHistoryAndRate(AUTOCAL_OBJ* obj, int slot);
void SmoothRateSaveBest(AUTOCAL_OBJ* obj);
void RecordQfocusBest(AUTOCAL_OBJ* obj);
void FinishRating(AUTOCAL_OBJ* obj);
// Best ratings 255 (fill) or 0, trial ratings 0, trialCount 0.
void ResetResults(AUTOCAL_OBJ* obj, int fill);
// The smoothed rating of the centre slot f of the ring.
int32_t SmoothedRating(const AUTOCAL_OBJ* obj, int f);

// --- nested sweeps --------------------------------------------------------------------------
// 1 decoded (the search stops at the first decode), 3 nothing decoded, 4 aborted.
int Search_Loop(AUTOCAL_OBJ* obj, int count, int depth, int images);
int Iteration_Loop(AUTOCAL_OBJ* obj, int count, int depth, int images);

// --- setters ----------------------------------------------------------------------------------
// Moves the lens when the distance changed and records it; the slot in usedFocus (73 when
// the list is full).
int SetCalFocusPos(AUTOCAL_OBJ* obj, int32_t distance);
void SetCalShutter(AUTOCAL_OBJ* obj, int32_t shutter);

// --- window framing -----------------------------------------------------------------------------
void SetImageDimensions(AUTOCAL_OBJ* obj, int framing, int margin);
void SetCalROI(AUTOCAL_OBJ* obj, int col, int row, int width, int depth, int type);
// 1 when the band runs across (a horizontal symbol), 0 for a vertical band.
int SetLineScanROI(AUTOCAL_OBJ* obj);

// --- the passes ---------------------------------------------------------------------------------
int SearchPass(AUTOCAL_OBJ* obj);
int FocusPass(AUTOCAL_OBJ* obj);
int MediumPass(AUTOCAL_OBJ* obj);
int FinePass(AUTOCAL_OBJ* obj);
int CoarseDOF(AUTOCAL_OBJ* obj);
int FineDOF(AUTOCAL_OBJ* obj);

// --- host lines -------------------------------------------------------------------------------
void SendTrial(AUTOCAL_OBJ* obj);
void SendBestRatingList(AUTOCAL_OBJ* obj);
// "%2d.%02d" in hundredths of an inch, "%4d" in millimetres, into out (16 bytes).
const char* GetDistanceStr(const AUTOCAL_OBJ* obj, int distance, char* out);

// --- history-based focus picking (nothing reaches it) ------------------------------------------
int PickHistoryIndex(const AUTOCAL_OBJ* obj, int kind);
int SetQuickFocus(AUTOCAL_OBJ* obj, int kind);
int QfocusIndexToDistance(const AUTOCAL_OBJ* obj, int index);
int HistoryFocusLoop(AUTOCAL_OBJ* obj);
int MiddleOfRangeSearch(AUTOCAL_OBJ* obj);
void SendQfocusResults(AUTOCAL_OBJ* obj);
