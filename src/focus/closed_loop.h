// Closed-loop focus: while the focus mode is 2 ("CLOSELOOP_DECODES") or 3
// ("BOTH_NOREAD_CLOSEDLOOP"), each read cycle's first decoded symbol is rated for blur
// (FocusQualityRegionHQ: lower is sharper) and fed to a three-point hill climber that
// measures the current distance, one step nearer and one step (plus 2 mm) farther, each
// as the mean of gAvgReq ratings, and moves to the sharpest. The frame grabber asks for
// the lens before every capture (ReadFocusManager): the requested distance while the
// climber has not started, the climber's point after that. The climbed distance lives
// only here; the settings keep theirs.
//
// UpdateClosedLoopFocus runs in the reader's feedback path and ReadFocusManager in the
// frame grabber; both reach the lens through focus_set, which takes lensLock. The record
// itself is not locked.
#pragma once

#include <cstdint>

struct CL_FOCUS_POINT {
    float rating;           // mean blur, lower is sharper
    uint8_t value;          // the update's second argument
    uint16_t distanceCopy;
    uint16_t distance;      // settings units
};

struct CL_FOCUS_STATE {
    uint8_t state;          // 0 off, 1 start, 2 base, 3 near point, 4 far point being measured
    uint16_t offset;        // added to position when the lens is set (the far point's 2 mm)
    uint16_t position;      // distance being measured
    uint8_t unitsInch;      // 1: hundredths of an inch
    CL_FOCUS_POINT nearPoint;
    CL_FOCUS_POINT farPoint;
    CL_FOCUS_POINT previousBase;
    CL_FOCUS_POINT base;    // the sharpest point so far
    uint8_t baseFlag;
};
extern CL_FOCUS_STATE stClosedFocus;

extern int gAvgReq;          // ratings averaged per point (3)
extern int gSeeCLData;       // print each averaged rating
extern int gScanlinesFoc;    // lines across the symbol per rating (10)
extern int gSeeScanline;     // print the gradients around each line's edge
extern float gGoodFocThrs;   // 3.1; nothing reads it

// Clears the record; with enable the climber starts from the distance set last
// (GetCurrentFocusValue), else it is off.
void InitClosedLoop(uint8_t enable, uint8_t unitsInch);
// One rating of the current point.
void UpdateClosedLoopFocus(float rating, uint8_t value);
// The grabber's lens request before a capture.
void ReadFocusManager(uint16_t distance, uint8_t settle);
// The climber's step at a distance: 2 mm up to 126 mm, else 4; 8 hundredths of an inch
// below 500, else 16.
uint16_t ClosedLoopStep(uint16_t distance, uint8_t unitsInch);

// The symbol's place in the image: its angle in degrees and its four corners (pixels).
struct FOCUS_GEOMETRY {
    int32_t angle;
    int32_t x[4];
    int32_t y[4];
};
// The blur of the symbol's edges in a grey image (cols x rows, stride = cols): the mean
// over up to gScanlinesFoc lines across the symbol of 255 - the strongest gradient over
// the mean of the gradients two samples either side. 0 when no line had contrast.
float FocusQualityRegionHQ(const uint8_t* image, int cols, int rows, const FOCUS_GEOMETRY& g);
// Samples the line from (sx, sy) to (ex, ey) about one pixel apart by bilinear
// interpolation into out (at most capacity - 1 samples); points are kept inside the
// image. The number of samples.
int SampleImageFocus(int* out, int capacity, const uint8_t* image, int stride, int cols, int rows, float sx, float sy,
                     float ex, float ey);
// Parses "%f" into gGoodFocThrs; the count parsed.
int SetCLThresh(const char* text);
