// White balance of the colour sensor: the red, green and blue gains are raised one step
// at a time on a private capture until the three colour means of a white target match
// (the reference channel's, or a given target), then tuned by one step on the drift of
// three readings. A requested colour temperature shifts the white point by offsets or
// percentages. Monochrome sensors have no white balance.
//
// WhiteBalanceCalibrate is the self test's calibration (it stores the gains in the
// factory record and the defaults of K544); PerformWhiteBalance is the gain search, also
// the entry of the setup tool's white-balance request (the reader task runs it while the
// reader is handed over).
#pragma once

#include <cstdint>

struct CAMERA_SYSTEM;

// The requested colour temperature: kind 0 offsets, 1 percentages; mode 0 off, 1 one
// shot (cleared by the next white balance), 2 repeat; the red, green and blue values.
struct COLOR_TEMP {
    int32_t kind, mode, red, green, blue;
};
extern COLOR_TEMP StaticColorTemp;
// The window of the next white balance (used once), set by set_wbROI.
struct WB_ROI {
    int32_t col, row, width, depth;
};
extern WB_ROI sWbROI;
extern uint8_t bROIUpdated;
// Trace switches, and an override of the sensor's colour order (0 none, else order + 1).
extern int gSnoopWhtBalOp, gSeeResultofwb, wbNoisy, gOverrrideType;

// One capture of the white balance.
struct WB_CAPTURE {
    uint8_t* buffer;
    uint32_t pixels;
    int gain;
    uint32_t exposure;
    int x, y, cols, rows;
    int red, blue, green;
};

// The self-test calibration: 0 passed, 64 failed; without a colour sensor 0 ("Not color
// configuration"). exposure 0 calibrates the brightness first (auto-calibration mode 4).
int WhiteBalanceCalibrate(uint8_t verbose, uint16_t exposure, uint8_t gain, uint8_t target);
// The gain search: 0 passed (the gains applied and in the settings), 1 failed.
int PerformWhiteBalance(uint8_t verbose, uint8_t target);
// The colour means of the capture window (cols x rows at buffer) in the colour order.
void RgbAverage(uint8_t out[3], const uint8_t* buffer, int order, int cols, int rows);
// One frame with the capture's gains into its buffer; null when the frame did not come.
uint8_t* CaptureWhiteBalanceImageToProcess(const WB_CAPTURE* capture, CAMERA_SYSTEM* record);

// Shell commands.
int doWhiteBalanceCal(int verbose);
int doWhiteBalanceFact(int verbose, int exposure, int gain, int target);
int ValidateFactWhiteBalGain();
int RestoreFactoryWhiteBalance();
int GetWhiteBalGain();
int GetFactoryWhiteBal();
int set_wbROI(int col, int row, int width, int depth);
int seeColorTemp();
int ColorTempOffsets(int red, int green, int blue, int repeat);
int ColorTempPercent(int red, int green, int blue, int repeat);
