/*
 * Finds the lens distance, exposure and gain for a calibration run by taking trial frames and
 * steering on what they measure. The focus path first sets brightness, then sweeps the lens from
 * far to near in ever finer passes, each starting from the result of the one before. Sweep samples
 * go through one shared array and its count, so only one sweep can be under way at a time. The
 * photometry paths change exposure and gain, either through the sensor's automatic control or by
 * scaling from frame to frame. Trial settings live in the calibration object's camera block, which
 * the quick focus and quick photometry paths save first and put back.
 */
#include "focus/quick_focus.h"

#include <memLib.h>
#include <semLib.h>
#include <taskLib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/app_io.h"
#include "acquisition/camera_capture.h"
#include "acquisition/digital_io.h"
#include "acquisition/digitizer.h"
#include "acquisition/sensor.h"
#include "board/boot_log.h"
#include "commands/kiv_operations.h"
#include "focus/autocal_search.h"
#include "focus/factory_params.h"
#include "focus/focus_model.h"
#include "focus/image_measures.h"
#include "focus/lens_control.h"
#include "focus/self_test.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/read_cycle.h"

// Kept in the order recorded. Sweeps run downwards, so a lower index is a farther distance, and
// PickDistanceInterp3 relies on neighbouring entries being neighbouring distances.
QUICK_FOCUS_SAMPLE QuickFocusResults[kQuickFocusSamples];
// Number of valid samples; it must go back to 0 before each sweep or old samples would compete
// with new ones.
uint8_t QuickFocusResultSize;

// Absolute distances in millimetres, far to near. The closing 0 ends the loops that walk the
// table, so it must stay last.
const uint16_t wAccelFocusStepsCourseHW_1_2_1[] = {1000, 850, 600, 518, 368, 300, 265, 227, 145, 110, 87, 65,
                                                   53,   48,  43,  40,  38,  35,  33,  31,  29,  27,  0};
// Unlike the coarse table, these are offsets subtracted from a starting distance. They rise so
// that the sweep moves steadily nearer, and 0 ends the table.
const uint16_t wAccelFocusStepsMedHW_1_2_1[] = {4, 8, 12, 15, 17, 20, 30, 45, 60, 80, 100, 120, 140, 0};
const uint16_t wAccelFocusStepsFineHW_1_2_1[] = {3, 5, 8, 10, 13, 16, 19, 22, 28, 36, 48, 0};

// Each range is the full width of a band: 200 with 20 accepts 190 to 210 in ClosedLoopPhotometry,
// and 75 with 20 accepts 65 to 85 in SetBrightnessForFocus. MultTime over DivTime scales the lens
// delay, so equal values leave it as it is.
int gPhoShutter = 200, gPhoRange = 20, g_FocusBright = 75, g_FocusBrRange = 20, MultTime = 1000, DivTime = 1000;
int hwlagdisplay = 0;
// Non-zero silences QuickFocusTracef whatever the trace level.
int gSupressCalFocusMsg = 0;
// Non-zero takes the place of FocusDebugVar as the trace level; 0 falls back to it.
int gCalFocusTrace = 0;

namespace {

// Divisor of the best score that gives the allowed drop: a best of 800 ends a sweep once a score
// is below 700.
constexpr int kDropSensitivity = 8;
// Shortest exposure the loops use, in microseconds.
constexpr int kMinExposure = 25;

bool tracing(int level) {
    int l = gCalFocusTrace ? gCalFocusTrace : FocusDebugVar;
    return l == level;
}
// Level 668 is left out, so lines guarded by this do not reach Add_BL_Msg although
// QuickFocusTracef accepts that level.
bool debugTrace() { return tracing(666) || tracing(667); }

// A distance of the tables (millimetres) in the settings units.
int inUnits(const AUTOCAL_OBJ* obj, int mm) { return obj->units == 1 ? CoverMMToInches(mm) : mm; }

int noLeadCamera() {
    int id = sysDigitCameraId();
    return id == 16 || id == 17;
}

// How much nearer than the wanted distance the lens is sent in moves on the fly. For 320 the lead
// is 10: the lens is sent to 310 and the frame is still recorded as 320.
int lead(int distance) { return noLeadCamera() ? 0 : SetHwLagRelativeToDistance(distance); }

// Differs from QuickFocusOnTheFlyOnly only in the second argument of focus_set. The caller adds
// its own delay before taking a frame.
void focusSettled(uint16_t d) {
    FocusAllow(1);
    focus_set(d, 1);
    FocusAllow(0);
}

// One frame with the calibration camera at distance d, scored; -1 when the frame did not
// come (a failed measurement, not a sample).
int scoreAt(AUTOCAL_OBJ* obj, uint16_t d) {
    // This only notes the distance in the trial settings; the caller must already have moved the
    // lens and waited. The value stays in the camera block until the caller restores it.
    obj->camera.focalDistance = d;
    stImageInfo* image = GetNewAutoCalImage(obj, 0);
    if (!image) return -1;
    int score = FocusQuality(image, 0);
    QuickFocusTrace("Dist=%04d  Sharp=%07d\r\n", d, score);
    return score;
}

void progressTo(AUTOCAL_OBJ* obj, uint8_t percent) {
    obj->progress = percent;
    SendKivCalProgress();
}

// The result of a sweep: the interpolated distance around a single best sample, or the
// flat-maximum choice between equal best ones.
int sweepResult(int nearEdge, int farEdge) {
    int n = QuickFocusResultSize;
    // Happens when no distance was in range or no frame came.
    if (n == 0) return -1;
    float best = -1;
    int first = 0, last = 0, count = 0;
    for (int i = 0; i < n; ++i) {
        float s = QuickFocusResults[i].sharpness;
        // Being strict, this leaves first at the farthest of equal best samples while last moves
        // on to the nearest. Equal bests count even when they are not adjacent.
        if (s > best) {
            best = s;
            first = last = i;
            count = 1;
        } else if (s == best) {
            last = i;
            ++count;
        }
    }
    if (count == 1) {
        // With fewer than three samples the interpolation answers 0xFFFF, and the best sample's
        // own distance is used instead.
        uint16_t d = PickDistanceInterp3(first);
        return d == 0xFFFF ? QuickFocusResults[first].distance : d;
    }
    // The later sample is the nearer one, so last gives the near end of the range and first the
    // far end.
    return PickPointFromRange(QuickFocusResults[last].distance, QuickFocusResults[first].distance, nearEdge, farEdge);
}

// A sweep from `start` down by the table's steps: each distance within [lo, hi] is set
// (the first settled and waited `firstWait`, the others on the fly and waited `wait`),
// scored and recorded; it stops early once a score falls an eighth below a best above
// 300 (from step `dropFrom` on). -1 aborted, else 0.
int sweepDown(AUTOCAL_OBJ* obj, int start, const uint16_t* steps, int firstStep, int lo, int hi, int firstWait,
              int wait, bool withLead, int dropFrom) {
    QuickFocusResultSize = 0;
    bool first = true;
    int best = 0;
    for (int i = firstStep; steps[i] != 0; ++i) {
        int s = inUnits(obj, steps[i]);
        // An offset as large as the start would give a distance of zero or less.
        if (s >= start) continue;
        int d = start - s;
        if (d < lo || d > hi) {
            QuickFocusTrace("----->Skiping Dist=%04d\r\n", d, 0);
            continue;
        }
        if (DetectAbort(obj)) return -1;
        // The flag falls only when a distance is really set, so skipped entries do not use up the
        // settled first move, which may be a long one.
        if (first) {
            focusSettled(static_cast<uint16_t>(d));
            taskDelay(firstWait);
            first = false;
        } else {
            QuickFocusOnTheFlyOnly(static_cast<uint16_t>(withLead ? d - lead(d) : d));
            taskDelay(wait);
        }
        // The sample is scored and recorded under d, not under the led distance the lens was sent
        // to.
        int score = scoreAt(obj, static_cast<uint16_t>(d));
        // A missing frame leaves a gap in the samples but does not end the sweep.
        if (score < 0) continue;
        AddFocusSampleToResults(static_cast<uint16_t>(d), static_cast<float>(score));
        if (score > best) best = score;
        // The step count follows the table, so skipped entries count too. As best is updated just
        // before, a new best can never stop the sweep; only a later, clearly lower score does.
        if (i - firstStep + 1 >= dropFrom && best > 300 && score < best - best / kDropSensitivity) break;
    }
    return 0;
}

// The sweeps run with FocusAllow(0), so leaving one early has to open it again.
int abortFocus() {
    FocusAllow(1);
    return CAL_FAILED;
}

}  // namespace

void QuickFocusTracef(const char* format, ...) {
    if (gSupressCalFocusMsg) return;
    // The same choice of level as in tracing(); the two must agree or guarded and unguarded lines
    // would follow different levels.
    int level = gCalFocusTrace ? gCalFocusTrace : FocusDebugVar;
    if (level != 666 && level != 667 && level != 668) return;
    char text[256];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 255 characters and still end in a null.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text is passed as an argument to "%s", so a percent sign in it is not read as a
    // format again.
    if (level == 666) std::printf("%s", text);
    else if (level == 667) TestMessageOut(text);
    else Add_BL_Msg("%s", text);
}

// Both values are always passed on. The printf rules ignore arguments that the format does not
// use, so callers pass 0 for the ones they do not need.
void QuickFocusTrace(const char* format, int a, int b) {
    // The callers' formats take at most the two values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    QuickFocusTracef(format, a, b);
#pragma GCC diagnostic pop
}

void AddFocusSampleToResults(uint16_t distance, float sharpness) {
    AppendSweepSample(QuickFocusResults, QuickFocusResultSize, kQuickFocusSamples,
                      QUICK_FOCUS_SAMPLE{sharpness, distance, {0, 0}}, "QuickFocusResultSize  CLIPPED  \r\n");
}

int SetHwLagRelativeToDistance(int distance) {
    // One part in 32 and at least 1: 1000 gives 31, and anything under 64 gives 1.
    int push = std::max(1, distance / 32);
    if (hwlagdisplay) std::printf("D=%d   HWPush=%d\r\n", distance, push);
    return push;
}

// Opens focus writes only for this one move and closes them again, the state the sweeps keep
// between moves.
void QuickFocusOnTheFlyOnly(uint16_t distance) {
    FocusAllow(1);
    focus_set(distance, 0);
    FocusAllow(0);
}

// Refines the peak at sample i by pulling its distance towards the sharper neighbour. Works on the
// samples of the latest sweep; 0xFFFF means there were fewer than three.
uint16_t PickDistanceInterp3(int i) {
    int n = QuickFocusResultSize;
    if (n < 3) {
        QuickFocusTrace("No Size\r\n", 0, 0);
        return 0xFFFF;
    }
    // A peak at either end lacks a neighbour to weigh against, so its own distance is the answer.
    // The clamp keeps an index outside the samples from reading past them.
    if (i <= 0 || i >= n - 1) {
        int d = QuickFocusResults[std::clamp(i, 0, n - 1)].distance;
        QuickFocusTrace("OutOfRange Dist=%d\r\n", d, 0);
        return static_cast<uint16_t>(d);
    }
    const QUICK_FOCUS_SAMPLE &l = QuickFocusResults[i - 1], &c = QuickFocusResults[i], &r = QuickFocusResults[i + 1];
    // Equal neighbours pull equally, so the peak stays where it is.
    if (l.sharpness == r.sharpness) {
        QuickFocusTrace("Centered! Dist=%d\r\n", c.distance, 0);
        return c.distance;
    }
    QuickFocusTrace(" 1-History = %d %d  \r\n", l.distance, static_cast<int>(l.sharpness));
    QuickFocusTrace("BestHistory= %d %d  \r\n", c.distance, static_cast<int>(c.sharpness));
    QuickFocusTrace(" 1+History = %d %d  \r\n", r.distance, static_cast<int>(r.sharpness));
    double sL = l.sharpness, sC = c.sharpness, sR = r.sharpness, u = sL + sC + sR;
    double d;
    // The shift is the gap to the sharper neighbour, times that neighbour's share of the sum,
    // times the share of peak and neighbour together. Distances 120, 100, 80 with scores 300, 400,
    // 100 give 100 + 20 x 0.375 x 0.875 = 106.56, returned as 106. A sum of 0 would divide by
    // zero.
    if (u == 0) d = c.distance;
    else if (sL >= sR) d = c.distance + (double(l.distance) - c.distance) * (sL / u) * (sC / u + sL / u);
    else d = c.distance - (double(c.distance) - r.distance) * (sR / u) * (sC / u + sR / u);
    // The fraction is cut off, not rounded, and a negative distance becomes 0.
    auto result = static_cast<uint16_t>(static_cast<uint32_t>(d < 0 ? 0 : d));
    QuickFocusTrace("Interp = %d \r\n", result, 0);
    return result;
}

// Chooses a point on a flat top from a (near end) to f (far end); f must not be below a. For 60 to
// 120: with the far edge at 130 the top reaches it and the answer is 110; with the edges at 40 and
// 1000 it is 100; with the near edge at 55 the top lies close to it and the answer is 66.
int PickPointFromRange(int a, int f, int nearEdge, int farEdge) {
    int diff = f - a;
    if (f + f / 12 >= farEdge) return f - diff / 6;
    if (a - a / 12 > nearEdge) return f - diff / 3;
    return a + diff / 10;
}

// Brings the mean of the frame to the target, by exposure first and by gain where exposure has run
// out. Returns 0 with the new settings left in the camera block, or 255 with the block as it was.
int SetBrightnessForFocus(AUTOCAL_OBJ* obj) {
    const CAMERA_BLOCK saved = obj->camera;
    const int target = g_FocusBright, half = g_FocusBrRange / 2;
    int32_t limit = isShutterCapped() ? static_cast<int32_t>(GetPwrStrobeMaxExposureTime())
                                      : static_cast<int32_t>(GetAEC_AGC_MaxExposure());
    // Copies: the camera block is packed, its fields must not be bound to references.
    const int32_t exposure = obj->camera.exposure;
    const int gain = obj->camera.gain;
    // std::clamp needs its upper bound not to be below the lower one, hence the inner max.
    // Starting one below the limit keeps the first frame off the limit itself.
    int32_t e = std::clamp<int32_t>(exposure, kMinExposure, std::max(limit - 1, kMinExposure));
    int g = std::min(gain, 100);
    auto fail = [&] {
        if (debugTrace()) QuickFocusTrace("!!!! Failed to Set Brightness !!!!\r\n", 0, 0);
        obj->camera = saved;
        return 255;
    };
    int mean = 0;
    // The loop is bounded; when the frames run out the latest computed settings are taken.
    for (int frame = 0; frame < 32; ++frame) {
        if (DetectAbort(obj)) return fail();
        QuickFocusTrace("* ", 0, 0);
        obj->camera.exposure = e;
        obj->camera.gain = static_cast<uint8_t>(g);
        stImageInfo* image = GetNewAutoCalImage(obj, 0);
        if (!image) return fail();   // a frame that never came measures nothing
        IMAGE_STATS st;
        histogram_stats(image, &st);
        mean = st.mean;
        QuickFocusTrace("  Avg=%d  SP=%d  ", mean, target);
        bool done = false;
        if (mean > target + half) {
            // A mean of 255 is saturated and says nothing about how far over it is, so exposure
            // drops to a quarter. Otherwise it scales in proportion: 4000 at a mean of 150 with
            // target 75 becomes 2000.
            e = mean == 255 ? static_cast<int32_t>(e * 0.25) : e * target / mean;
            QuickFocusTrace("DOWN: ", 0, 0);
        } else if (mean < target - half) {
            // A black frame has mean 0; counting it as 1 avoids dividing by zero and gives the
            // largest step.
            e = e * target / std::max(mean, 1);
            QuickFocusTrace("UP: ", 0, 0);
        } else {
            done = true;
        }
        if (!done && e >= limit) {
            e = limit;
            // Exposure is held at its limit and gain takes over in steps of 25. From 76 on another
            // step would pass 100, so the loop settles for what it has, even below the target.
            if (g < 76) {
                g += 25;
            } else {
                if (mean <= 15)
                    QuickFocusTrace("\r\nNo Light! Exposure=%d  For a Brightness of %d (0-255)\r\n", e, mean);
                done = true;
            }
        } else if (!done && e <= kMinExposure) {
            e = kMinExposure;
            // The mirror case at the shortest exposure: gain steps down while it can lose 25
            // without going negative. With no gain left to give, only a mean above 248 fails the
            // run; anything less is accepted.
            if (g > 24) {
                g -= 25;
            } else if (mean > 248) {
                QuickFocusTrace("\r\nToo Bright! Exposure=%d  For a Brightness of %d (0-255)\r\n", e, mean);
                return fail();
            } else {
                done = true;
            }
        }
        QuickFocusTrace("Exposure = %d  G=%d\r\n", e, g);
        if (done) break;
    }
    // The last step may have changed both values after its frame was set up, so they are written
    // once more.
    obj->camera.exposure = e;
    obj->camera.gain = static_cast<uint8_t>(g);
    obj->best[0].gain = g;
    // The shutter is the reciprocal in 1/s: 4000 microseconds gives 250.
    obj->best[0].shutter = static_cast<int32_t>(1000000 / std::max<int32_t>(e, 1));
    QuickFocusTrace("\r\nDONE:  Avg=%d  SP=%d  ", mean, target);
    QuickFocusTrace("Exposure = %d\r\n\r\n", e, 0);
    return 0;
}

// Takes the middle half of the configured window: 1280 columns from 0 become 640 from 320. It
// reads gRamPara, not c, so repeated calls do not shrink the window further.
void CreateCalWOISettings(CAMERA_BLOCK* c) {
    const CAMERA_BLOCK& s = gRamPara.camera;
    c->colWidth = static_cast<uint16_t>(s.colWidth / 2);
    c->rowDepth = static_cast<uint16_t>(s.rowDepth / 2);
    c->colPointer = static_cast<uint16_t>(s.colPointer + s.colWidth / 4);
    c->rowPointer = static_cast<uint16_t>(s.rowPointer + s.rowDepth / 4);
}

// Runs window, brightness, coarse, medium, optional fine and ultra fine passes in that order.
// Returns CAL_CONTINUE without touching anything when quick focus is not asked for or there is no
// focus. On success the found distance is spread to all focus fields; on failure the camera block
// is restored.
int QuickFocusForLiquidLensLowLev(AUTOCAL_OBJ* obj) {
    if (obj->focusMode != CAL_PARAM_QUICK || !DoesSystemHaveFocus()) return CAL_CONTINUE;
    obj->pass = CAL_PASS_CLOSED_LOOP_PHOTOMETRY;
    obj->progressBase = 0;
    obj->progressSpan = 10;
    const CAMERA_BLOCK saved = obj->camera;
    int32_t nearEdge = 0, farEdge = 0;
    CalFactoryFocusRange(obj->units, &nearEdge, &farEdge);
    const int cols = obj->sensorCols, rows = obj->sensorRows;

    // The window: 128 x 128 about the setup tool's focus point, else the middle of the
    // current window.
    CAMERA_BLOCK& c = obj->camera;
    int16_t* points = KivCalFocusPoint;
    // The first entry is the row and the second the column. A negative entry, as left at the end
    // of this block, means that no point was given.
    if (points[0] >= 0 && points[1] >= 0 && points[0] < rows && points[1] < cols) {
        int pr = points[0], pc = points[1];
        QuickFocusTrace("Xpoint=%d  YPoint=%d\r\n", pc, pr);
        // Start of a 128 window centred on p but kept on the sensor. With a size of 1280, 30 gives
        // 0, 600 gives 536 and 1250 gives 1152. The outer max covers a sensor smaller than 128.
        auto place = [](int p, int size) { return p < 64 ? 0 : p > size - 128 ? size - 128 : p - 64; };
        c.colPointer = static_cast<uint16_t>(std::max(place(pc, cols), 0));
        c.rowPointer = static_cast<uint16_t>(std::max(place(pr, rows), 0));
        c.colWidth = static_cast<uint16_t>(std::min(128, cols));
        c.rowDepth = static_cast<uint16_t>(std::min(128, rows));
    } else {
        int w = c.colWidth / 2 + (c.colWidth / 2) % 8, d = c.rowDepth / 2 + (c.rowDepth / 2) % 8;
        w = std::max(w, 96);
        d = std::max(d, 96);
        int x = c.colPointer + c.colWidth / 4, y = c.rowPointer + c.rowDepth / 4;
        // The minimum of 96 can make the window wider than half of the current one, so it is
        // shifted back until it ends on the sensor.
        if (x + w > cols) x = std::max(cols - w, 0);
        if (y + d > rows) y = std::max(rows - d, 0);
        c.colPointer = static_cast<uint16_t>(x);
        c.rowPointer = static_cast<uint16_t>(y);
        c.colWidth = static_cast<uint16_t>(std::min(w, cols));
        c.rowDepth = static_cast<uint16_t>(std::min(d, rows));
    }
    // A point serves one run; the next uses the middle of the window unless a new point is set.
    for (int i = 0; i < 4; ++i) points[i] = -1;

    // Brightness comes before the sweeps so that their frames share one exposure and gain and
    // their scores can be compared. Focus writes are not yet closed here, so this exit needs no
    // abortFocus.
    if (DetectAbort(obj) || SetBrightnessForFocus(obj) != 0) {
        obj->camera = saved;
        return CAL_FAILED;
    }

    // The coarse and medium passes may go half as far again as the far edge, so a peak close to it
    // can have samples on both sides. The later passes stop at the edge.
    const int upper = farEdge * 150 / 100;
    // Adding 0.5 rounds the lens temperature to a whole number; the max guards against a zero
    // divisor.
    int delay = GetCurrentLensDelay(static_cast<int32_t>(GetBestTempOfLensNow() + 0.5f)) * MultTime /
                std::max(DivTime, 1);
    const int half = delay / 2, quarter = delay / 4;
    // Such a lens gets the longer wait on each medium step, the first medium step as well, a later
    // early stop, and the fine pass at any distance.
    const bool precise = IsTouchyLensNeedsPrecision() == 1;
    QuickFocusResultSize = 0;
    progressTo(obj, 10);
    FocusAllow(0);
    // For every exit from here on, since focus writes are now closed and the camera block has
    // changed.
    auto fail = [&] {
        obj->camera = saved;
        return abortFocus();
    };

    // Coarse: the table from far to near.
    const uint16_t* coarse = wAccelFocusStepsCourseHW_1_2_1;
    int bestScore = -1, first = -1, last = -1;
    bool started = false;
    for (int i = 0; coarse[i] != 0; ++i) {
        int d = inUnits(obj, coarse[i]);
        if (d < nearEdge || d > upper) continue;
        if (DetectAbort(obj)) return fail();
        if (!started) {
            focusSettled(static_cast<uint16_t>(d));
            taskDelay(half);
            started = true;
        } else {
            QuickFocusOnTheFlyOnly(static_cast<uint16_t>(d - lead(d)));
            taskDelay(quarter);
        }
        int score = scoreAt(obj, static_cast<uint16_t>(d));
        if (score < 0) continue;
        // Equal best scores widen the span from first to last, which the estimate below averages.
        if (score > bestScore) {
            bestScore = score;
            first = last = i;
        } else if (score == bestScore) {
            last = i;
        }
    }
    if (first < 0) return fail();   // not one frame came
    int meanMm = (coarse[first] + coarse[last]) / 2;
    // The lead is taken in millimetres, before the conversion to the settings units. A single best
    // at 300 gives 300 + 2 x 9 = 318.
    int x = inUnits(obj, meanMm + 2 * lead(meanMm));
    QuickFocusTrace("   Best Course Dist=  %d   %d \r\n\r\n\r\n", x, bestScore);
    // The farthest table entry has no farther neighbour to measure a gap to, so a fixed margin is
    // used.
    if (last == 0) {
        x += inUnits(obj, 50);
        QuickFocusTrace("\r\n(StillBestIndex==0) Add 50mm\r\n\r\n", 0, 0);
    } else {
        // The medium pass only moves nearer, so it must start beyond the peak; the margin comes
        // from the gap to the next farther entry. In millimetres, a best at 300 has a gap of 68:
        // 318 is past the near range, so u is 34 and x becomes 353. A best at 87 gives 91, a gap
        // of 23, u of 14 and x of 106.
        int gap = coarse[last - 1] - coarse[last];
        int u;
        if (obj->units == 1 ? x <= 400 : x <= 102) {
            u = obj->units == 1 ? std::max(CoverMMToInches(5 * gap / 8), 25) : std::max(5 * gap / 8, 5);
        } else {
            u = inUnits(obj, gap / 2);
        }
        // Several equal bests leave the peak less certain, so the margin grows by half.
        if (first != last) u += u / 2;
        x += u + 1;
    }

    // Medium: down from the estimate.
    const int start = x + lead(x);
    progressTo(obj, 40);
    // Negative here means only an abort; a pass without a single sample shows up in sweepResult
    // below.
    if (sweepDown(obj, start, wAccelFocusStepsMedHW_1_2_1, precise ? 0 : 1, nearEdge, upper, half,
                  precise ? half : quarter, true, precise ? 5 : 1) < 0)
        return fail();
    int result = sweepResult(nearEdge, farEdge);
    if (result < 0) return fail();
    QuickFocusTrace("   Best MED Distance = %d  \r\n\r\n", result, 0);

    // Fine, for the high-resolution lens and near distances.
    if (precise || result < (obj->units == 1 ? 350 : 90)) {
        QuickFocusTrace("--- FINE TUNE---\r\n", 0, 0);
        // Starts a little beyond the medium result, with the lead held to 16, as the offsets only
        // go nearer. In millimetres, 80 with a lead of 2 starts from 85 and its first sample is at
        // 82.
        int f = std::min(result + 3 + std::min(lead(result), 16), farEdge);
        QuickFocusTrace("First Distance = %d\r\n", f, 0);
        progressTo(obj, 80);
        if (sweepDown(obj, f, wAccelFocusStepsFineHW_1_2_1, 0, nearEdge, farEdge, 20, half, false, precise ? 5 : 1) < 0)
            return fail();
        int fine = sweepResult(nearEdge, farEdge);
        // A fine pass without samples leaves the medium result standing.
        if (fine >= 0) result = fine;
    }

    // Ultra fine: settled writes a unit (two in inches) apart below result + 2 mm.
    FocusAllow(1);
    QuickFocusTrace("   Best 1st Pass Distance = %d  \r\n---ULTRA FINE TEST---\r\n", result, 0);
    const int t = result + inUnits(obj, 2);
    const int ultraPoints = obj->units == 1 ? 10 : 5, spacing = obj->units == 1 ? 2 : 1;
    progressTo(obj, 90);
    int ultra = result, ultraScore = -1;
    for (int j = 1; j <= ultraPoints; ++j) {
        // In millimetres, a result of 80 is tried at 82, 81, 80, 79 and 78.
        int d = t - spacing * (j - 1);
        if (d < nearEdge || d > farEdge) continue;
        if (DetectAbort(obj)) return fail();
        focus_set(static_cast<uint16_t>(d), 1);
        taskDelay(half);
        int score = scoreAt(obj, static_cast<uint16_t>(d));
        // A missing frame scores -1 and cannot beat the starting -1, so with no frames at all the
        // earlier result stands. Among equal scores the farthest, tried first, wins.
        if (score > ultraScore) {
            ultraScore = score;
            ultra = d;
        }
    }
    // Needed because the medium pass may have given a distance beyond the far edge.
    ultra = std::clamp(ultra, nearEdge, farEdge);
    QuickFocusTrace("\r\n------------------\r\n   Best Distance = %d\r\n", ultra, 0);

    // The found distance becomes the calibration's focus.
    auto found = static_cast<uint16_t>(ultra);
    // Near and far limits collapse onto the one distance, and the result entry and the focus
    // parameter take it too.
    obj->dofNear = obj->dofFar = obj->focusLow = obj->focusHigh = obj->focusNear = obj->focusFar = found;
    obj->best[0].focus = found;
    obj->params[CAL_FOCUS].current = found;
    obj->searchStage = 0;
    focus_set(found, 1);
    // The saved block must come back before the new distance is written, or it would overwrite it.
    // This also drops the trial window, exposure and gain.
    obj->camera = saved;
    SetCalFocusPos(obj, found);
    obj->camera.focalDistance = found;
    fgrab_InitCameraParam();
    fgrab_AllQueAvailable();
    QuickFocusTrace("\r\nEndOf FOCUS\r\n", 0, 0);
    obj->progress = 100;
    taskDelay(50);
    SendKivCalProgress();
    QuickFocusTrace("EXIT\r\n", 0, 0);
    return CAL_CONTINUE;
}

int QuickFocus(AUTOCAL_OBJ* obj) { return QuickFocusForLiquidLensLowLev(obj); }

// --- quick photometry -----------------------------------------------------------------------

int ConnectImageAcquisition(AUTOCAL_OBJ* obj) {
    // Buffer and semaphore are obtained before the image system is stopped, so a failure leaves
    // acquisition running as it was and holds nothing. After success the caller must end with
    // DisconnectImageAcquisition.
    const CAMERA_BLOCK& c = obj->camera;
    size_t bytes = size_t{c.colWidth} * c.rowDepth;
    // One byte per pixel of the current window, aligned to 32 bytes; an empty window still asks
    // for a real block.
    obj->captureBuffer = static_cast<uint8_t*>(memalign(32, bytes ? bytes : 32));
    if (!obj->captureBuffer) return CAL_ABORTED;
    // Starts at 0, so the first semTake waits for a give.
    obj->frameSemaphore = semCCreate(SEM_Q_FIFO, 0);
    if (!obj->frameSemaphore) {
        free(obj->captureBuffer);
        obj->captureBuffer = nullptr;
        return CAL_ABORTED;
    }
    StopImageSystem();
    camera_StartCalibrationStream(obj->captureBuffer, c.colWidth, c.rowDepth, obj->frameSemaphore);
    return 0;
}

void DisconnectImageAcquisition(AUTOCAL_OBJ* obj) {
    // The stream was handed this buffer and semaphore, so it has to stop before either is
    // released.
    camera_StopCalibrationStream();
    free(obj->captureBuffer);
    obj->captureBuffer = nullptr;
    if (obj->frameSemaphore) semDelete(obj->frameSemaphore);
    obj->frameSemaphore = nullptr;
    ResetRead(4);
    SensorClearTrigger();
}

void TriggerAcquisition(AUTOCAL_OBJ* obj) {
    // In ticks, per wait. A wait that times out is not reported and the next round goes on.
    int ticks = SensorModel() == SENSOR_OV5653 ? 800 : 200;
    for (int i = 0; i < 2; ++i) {
        SyncronizeSensor(1);
        if (obj->frameSemaphore) semTake(obj->frameSemaphore, ticks);
    }
}

int QPhoto_PeakLock(AUTOCAL_OBJ*, int frame, int32_t exposures[4], int32_t gains[4], int) {
    // The caller keeps the newest pair last; `frame` counts the pairs kept so far.
    const int n = std::min(GetAEC_AGC_PeakLock(), 4);
    // Too few pairs have been kept to judge.
    if (frame + 1 < n) return 0;
    // With a lock length of 4 the whole history must hold one exposure and one gain; a single
    // differing value means no lock.
    for (int k = 1; k < n; ++k)
        if (exposures[k] != exposures[0] || gains[k] != gains[0]) return 0;
    return 1;
}

void SendQPhotoTrial(AUTOCAL_OBJ* obj, int brightness) {
    // These two modes get no trial lines.
    if (obj->mode == CAL_MODE_SETUP_TOOL || obj->mode == CAL_MODE_REFOCUS) return;
    CalPortf("\r\n%4d |  %6d     %3d          %3d", obj->progress, obj->camera.exposure, obj->camera.gain, brightness);
}

// Lets the sensor's automatic control run on a metering window until brightness or settings hold
// still, then freezes the result. Whichever of exposure and gain is not set to quick keeps its
// configured value. Without a lock the starting values come back.
int QuickPhotometry(AUTOCAL_OBJ* obj) {
    const bool expQuick = obj->exposureMode == CAL_PARAM_QUICK, gainQuick = obj->gainMode == CAL_PARAM_QUICK;
    if (!expQuick && !gainQuick) return CAL_CONTINUE;
    const CAMERA_BLOCK saved = obj->camera;
    const int32_t startExposure = gRamPara.camera.exposure;
    const uint8_t startGain = gRamPara.camera.gain;
    ResetResults(obj, 0);
    // The entry is cleared but for the focus a quick focus found, which the result
    // writes back.
    obj->best[0] = CAL_TRIAL{};
    obj->best[0].focus = obj->camera.focalDistance;
    obj->photometryRunning = 1;
    const bool searchFollows = obj->exposureMode == CAL_PARAM_SEARCH || obj->gainMode == CAL_PARAM_SEARCH ||
                               obj->focusMode == CAL_PARAM_SEARCH;
    obj->pass = CAL_PASS_QUICK_PHOTOMETRY;
    obj->progressBase = 0;
    // A search still to come keeps most of the progress scale for itself.
    obj->progressSpan = searchFollows ? 10 : 100;
    obj->totalSteps = 50;
    obj->stepsDone = 0;
    SendHostTitle(obj, "Running Photometry Calibration");

    // The metering window: the middle of a full-sensor window.
    const int cols = SensorMaxCols(), rows = SensorMaxRows();
    CAMERA_BLOCK& c = obj->camera;
    if (c.colWidth >= cols && c.rowDepth >= rows) {
        // The window is scaled in whole numbers from the sensor size: 1280 x 1024 gives 480 x 479,
        // the second cut down from 479.9.
        int w = cols * (480 * 10000 / 1280) / 10000, d = rows * (480 * 10000 / 1024) / 10000;
        c.colPointer = static_cast<uint16_t>((cols - w) / 2);
        c.rowPointer = static_cast<uint16_t>((rows - d) / 2);
        c.colWidth = static_cast<uint16_t>(w);
        c.rowDepth = static_cast<uint16_t>(d);
    }
    if (c.subSampling) {
        c.colWidth /= 2;
        c.rowDepth /= 2;
    }
    if (SensorModel() == SENSOR_AR0134) {
        c.colPointer = 0;
        // On this sensor the window starts at column 0 and is at least 640 wide, or as wide as the
        // sensor if that is less.
        c.colWidth = static_cast<uint16_t>(std::max<int>(c.colWidth, std::min(640, cols)));
    }
    SetSensorWOI(c.colPointer, c.rowPointer, c.colWidth, c.rowDepth, 1);
    SetAEC_AGC_ROI(0, 0, cols, rows);
    const int target = GetAEC_AGC_FinalTargetBrigthness();
    if (ConnectImageAcquisition(obj) != 0) {
        obj->camera = saved;
        obj->photometryRunning = 0;
        return CAL_ABORTED;
    }

    // Shutter values are in 1/s, so the slowest is the smallest number: a strobe cap of 8000
    // microseconds gives 125. A cap of 0 would divide by zero and falls back to the general limit.
    uint32_t slowest = isShutterCapped() && GetPwrStrobeMaxExposureTime()
                           ? 1000000u / GetPwrStrobeMaxExposureTime()
                           : GetAEC_AGC_MaxShutter();
    int aec = 0, agc = 0, gain = 0, gainLimit = 75;
    uint32_t exposure = 0, fastest = 40000;
    if (expQuick && gainQuick) {
        // The gain control starts off (on the AR0134 it always runs) and is switched on
        // once the exposure alone cannot reach the target.
        aec = 1;
        gain = GetSensorDefaultGain();
        Set_MonitoredAGCstatus(0);
        agc = sensorInst.agcOn;
    } else if (expQuick) {
        aec = 1;
        gain = gRamPara.camera.gain;
        // Gain is not being calibrated, so its ceiling is its present value.
        gainLimit = gain;
    } else {
        agc = 1;
        exposure = static_cast<uint32_t>(std::max<int32_t>(gRamPara.camera.exposure, 1));
        // Equal ends of the shutter range pin the exposure while gain is being found. The max
        // above keeps 0 out of the conversion.
        fastest = slowest = ExposureUsecToShutter(exposure);
    }
    SetSensorGain(gain);
    SetSensorExposure(exposure);
    SetAEC_AGC(aec, agc, target, fastest, slowest, gainLimit);

    const int wait = SensorModel() == SENSOR_OV5653 ? 800 : 100;
    int32_t exposures[4] = {}, gains[4] = {};
    int stable = 0, lastBrightness = -1;
    int32_t prevExposure = -1, prevGain = -1;
    bool locked = false;
    int32_t lockExposure = 0, lockGain = gain;
    // Counts waits, not frames, so a silent sensor cannot hold the loop for ever.
    for (int frame = 0; frame < 50 && !locked; ++frame) {
        if (DetectAbort(obj)) break;
        if (semTake(obj->frameSemaphore, wait) != OK) continue;   // no frame: nothing measured
        int b = GetAEC_AGC_Brightness();
        int32_t e = aec ? static_cast<int32_t>(GetAutoExpResult()) : static_cast<int32_t>(exposure);
        // Gain control can be switched on during the loop while agc keeps its first value, so the
        // sensor's own flag is checked as well.
        int32_t g = agc || sensorInst.agcOn ? GetAutoGainResult() : gain;
        // Judged against the frame before, so the previous values are replaced only afterwards,
        // and also when the result is not valid.
        bool valid = (!aec || AEC_AGC_ValidResult(e, prevExposure)) && (!agc || AEC_AGC_ValidResult(g, prevGain));
        prevExposure = e;
        prevGain = g;
        if (expQuick && gainQuick) {
            int was = sensorInst.agcOn;
            MonitorAutoGainControl();
            // The control is set up again only when the monitor has switched gain control on or
            // off.
            if (sensorInst.agcOn != was) SetAEC_AGC(1, sensorInst.agcOn, target, fastest, slowest, gainLimit);
        }
        obj->camera.exposure = e;
        obj->camera.gain = static_cast<uint8_t>(std::clamp<int32_t>(g, 0, 255));
        CalProgress(obj);
        if (b != lastBrightness) SendQPhotoTrial(obj, b);
        lastBrightness = b;
        // The first pass has nothing earlier to compare with, so it is shown but not counted
        // towards a lock.
        if (frame == 0 || !valid) continue;
        // Shifts the history by one; the newest pair goes in at index 3.
        for (int k = 0; k < 3; ++k) {
            exposures[k] = exposures[k + 1];
            gains[k] = gains[k + 1];
        }
        exposures[3] = e;
        gains[3] = g;
        // Counts frames in a row: with a target of 100 and a delta of 5, a brightness of 95 to 105
        // adds one and any other starts again from 0.
        stable = std::abs(target - b) <= GetAEC_AGC_BrigthnessDelta() ? stable + 1 : 0;
        // Either ending will do: brightness near the target for long enough, or exposure and gain
        // no longer moving.
        if (stable == GetAEC_AGC_TargetLock() || QPhoto_PeakLock(obj, frame - 1, exposures, gains, b)) {
            locked = true;
            lockExposure = e;
            lockGain = g;
            obj->progress = static_cast<uint8_t>(obj->progressBase + obj->progressSpan);
            SendQPhotoTrial(obj, b);
            SendKivCalProgress();
        }
    }

    obj->progress = 100;
    // Switched off with or without a lock, so the test for remaining work at the end sees only
    // what other passes still have to do.
    if (expQuick) obj->exposureMode = CAL_PARAM_OFF;
    if (gainQuick) obj->gainMode = CAL_PARAM_OFF;
    // Automatic control stops before the fixed values are written below, so it cannot move them
    // again.
    SetAEC_AGC(0, 0, target, 40000, GetAEC_AGC_MaxShutter(), 75);
    DisconnectImageAcquisition(obj);
    // Comes before the locked exposure and gain are stored, which would otherwise be lost. The
    // metering window goes with it.
    obj->camera = saved;
    SetSensorWOI(saved.colPointer, saved.rowPointer, saved.colWidth, saved.rowDepth, 1);
    obj->photometryRunning = 0;
    if (!locked) {
        // No lock: the starting values return to the settings, the sensor and the result entry.
        gRamPara.camera.exposure = startExposure;
        gRamPara.camera.gain = startGain;
        SetSensorExposure(static_cast<uint32_t>(startExposure));
        SetSensorGain(startGain);
        obj->best[0].gain = startGain;
        obj->best[0].shutter = static_cast<int32_t>(ExposureUsecToShutter(static_cast<uint32_t>(startExposure)));
        fgrab_PrimeCamera(0);
        return obj->aborted ? CAL_ABORTED : CAL_FAILED;
    }
    lockExposure = std::clamp<int32_t>(lockExposure, static_cast<int32_t>(GetSensorMinExp()),
                                       static_cast<int32_t>(GetSensorMaxExp()));
    lockGain = std::clamp<int32_t>(lockGain, 0, 100);
    // The locked pair goes to the settings, the camera block, the sensor, the result entry and the
    // parameters, which have to agree for whatever runs next.
    gRamPara.camera.exposure = lockExposure;
    gRamPara.camera.gain = static_cast<uint8_t>(lockGain);
    obj->camera.exposure = lockExposure;
    obj->camera.gain = static_cast<uint8_t>(lockGain);
    SetSensorExposure(static_cast<uint32_t>(lockExposure));
    SetSensorGain(lockGain);
    obj->best[0].gain = lockGain;
    obj->best[0].shutter = static_cast<int32_t>(ExposureUsecToShutter(static_cast<uint32_t>(lockExposure)));
    obj->params[CAL_SHUTTER].current = obj->best[0].shutter;
    obj->params[CAL_GAIN].current = lockGain;
    fgrab_PrimeCamera(0);
    // CAL_DONE is returned only when no exposure or gain search and no focus work remains.
    if (obj->exposureMode == CAL_PARAM_SEARCH || obj->gainMode == CAL_PARAM_SEARCH || obj->focusMode) {
        if (obj->focusMode) ResetRead(4);
        return CAL_CONTINUE;
    }
    return CAL_DONE;
}

// --- closed-loop photometry ---------------------------------------------------------------------

namespace {

// One frame's high-10% mean at the camera's exposure and gain; -1 when it did not come.
int brightnessOf(AUTOCAL_OBJ* obj) {
    stImageInfo* image = GetNewAutoCalImage(obj, 0);
    if (!image) return -1;
    IMAGE_STATS st;
    histogram_stats(image, &st);
    return st.high10;
}

// The closing frame: when it is brighter than 250 and than the frame before, the
// previous settings come back for one more frame.
void revertIfBlown(AUTOCAL_OBJ* obj, int previous, int32_t prevE, int prevG, bool withExposure) {
    int b = brightnessOf(obj);
    if (b > 250 && b > previous) {
        // The flag only chooses the trace text. The loop that changes gain alone passes its
        // unchanged exposure, so restoring both is right for either caller.
        obj->camera.exposure = prevE;
        obj->camera.gain = static_cast<uint8_t>(prevG);
        if (withExposure) {
            QuickFocusTrace("REVERT=%d   Expo= %d ", b, prevE);
            QuickFocusTrace("    G=%d\r\n", prevG, 0);
        } else {
            QuickFocusTrace("REVERT=%d   G=%d\r\n", b, prevG);
        }
        b = brightnessOf(obj);
    }
    if (debugTrace() && withExposure) QuickFocusTrace("FINAL=%d   Expo= %d ", b, obj->camera.exposure);
}

}  // namespace

// Scales exposure, and raises gain in steps, until the brightest tenth of the frame is inside the
// set band. Leaves the result in the camera block, where the window stays at the middle half of
// the configured one.
int ClosedLoopPhotometry(AUTOCAL_OBJ* obj) {
    CAMERA_BLOCK& c = obj->camera;
    const CAMERA_BLOCK& s = gRamPara.camera;
    // Rounds down to a multiple of 8: 1300 columns give 650, then 648.
    c.colWidth = static_cast<uint16_t>((s.colWidth / 2) & ~7u);
    c.rowDepth = static_cast<uint16_t>((s.rowDepth / 2) & ~7u);
    c.colPointer = static_cast<uint16_t>(s.colPointer + s.colWidth / 4);
    c.rowPointer = static_cast<uint16_t>(s.rowPointer + s.rowDepth / 4);
    QuickFocusTrace("Width=%d  Depth=%d\r\n", c.colWidth, c.rowDepth);
    QuickFocusTrace("W_Off=%d  V_Off=%d\r\n", c.colPointer, c.rowPointer);
    // With the exposure fixed, only gain can move. The window is set first because that loop
    // measures with it too.
    if (obj->exposureMode == CAL_PARAM_OFF) return ClosedLoopPhotometryNoShutr(obj);

    const int32_t limit = isShutterCapped() ? static_cast<int32_t>(GetPwrStrobeMaxExposureTime()) : 100000;
    const int setPoint = gPhoShutter, lo = setPoint - gPhoRange / 2, hi = setPoint + gPhoRange / 2;
    QuickFocusTrace("ClosedLoopPhotometry()\r\nSetpoint= %d <--> %d \r\n", lo, hi);
    SetIdleXTarget();
    gbTriggerState = 0;
    const bool gainCal = obj->gainMode != CAL_PARAM_OFF;
    int32_t e = std::min<int32_t>(c.exposure, limit);
    // A gain that is being calibrated starts at 0, so it is raised only as far as needed.
    int g = gainCal ? 0 : c.gain;
    int b = 0, prevB = 0;
    int32_t prevE = e;
    int prevG = g;
    for (int frame = 0; frame < 36; ++frame) {
        if (DetectAbort(obj)) return CAL_ABORTED;
        c.exposure = e;
        c.gain = static_cast<uint8_t>(g);
        prevB = b;
        // Together with prevG, the settings of the frame about to be measured, which is what
        // revertIfBlown goes back to.
        prevE = e;
        prevG = g;
        b = brightnessOf(obj);
        if (b < 0) return CAL_ABORTED;
        QuickFocusTrace("FB=%d  Expo= %d  ", b, e);
        QuickFocusTrace("  G=%d\r\n", g, 0);
        bool stop = false;
        if (b > hi) {
            // 255 is saturated and gives no ratio, so exposure is quartered. Otherwise 2000 at 250
            // with a set point of 200 becomes 1600.
            e = b == 255 ? e / 4 : e * setPoint / b;
        } else if (b < lo) {
            if (e >= limit) {
                if (g < 100) g += 25;
                else stop = true;
            } else if (gainCal && ((e > 3000 && g < 50) || (e > 6000 && g < 100))) {
                // Prefers gain to a long exposure: above 3000 microseconds gain goes up to 50
                // first, and above 6000 up to 100, before exposure grows again.
                g += 25;
            } else {
                e = std::min<int32_t>(e * setPoint / std::max(b, 1), limit);
            }
        } else {
            stop = true;
        }
        g = std::min(g, 100);
        // A step past either end is pulled back inside and ends the loop, as further scaling would
        // only hit the same end.
        if (e > limit || e < kMinExposure) {
            e = e < kMinExposure ? kMinExposure : limit - 1;
            QuickFocusTrace("Exposure Out Of Range @ %d\r\n", e, 0);
            stop = true;
        }
        if (stop) break;
    }
    // These may be newer than the last measured frame, so the closing frame is their first test.
    c.exposure = e;
    c.gain = static_cast<uint8_t>(g);
    revertIfBlown(obj, b, prevE, prevG, true);
    (void)prevB;
    obj->best[0].gain = c.gain;
    obj->best[0].shutter = static_cast<int32_t>(1000000 / std::max<int32_t>(c.exposure, 1));
    return 0;
}

int ClosedLoopPhotometryNoShutr(AUTOCAL_OBJ* obj) {
    CAMERA_BLOCK& c = obj->camera;
    if (debugTrace()) QuickFocusTrace("ClosedLoopPhotometryNoShutr()\r\n", 0, 0);
    // With the default range the set point is 200 - 66 - 25 = 109 and the lower bound 69. The band
    // lies below the set point: anything above 109 lowers the gain.
    const int setPoint = 200 - 200 / 3 - 25, lower = setPoint - 2 * gPhoRange;
    int g = obj->gainMode != CAL_PARAM_OFF ? 0 : c.gain;
    int overflows = 0, b = 0, prevG = g;
    for (int frame = 0; frame < 21; ++frame) {
        if (DetectAbort(obj)) return CAL_ABORTED;
        c.gain = static_cast<uint8_t>(g);
        prevG = g;
        b = brightnessOf(obj);
        if (b < 0) return CAL_ABORTED;
        if (debugTrace()) QuickFocusTracef("SP=%d  FB=%d   Expo= %d   G=%d\r\n", setPoint, b, c.exposure, g);
        // Below 1 the frame is too bright, above 1 too dark; its size picks the gain step. The max
        // avoids dividing by zero on a black frame.
        double r = static_cast<double>(setPoint) / std::max(b, 1);
        if (b > setPoint) {
            // Gain has nothing left to give and exposure is fixed here.
            if (g == 0) break;
            if (r < 0.333) g = g <= 40 ? 0 : g - 40;
            else if (r < 0.666) g = std::max(g - 15, 0);
            else {
                // Close to the set point the steps are small: 130 gives a ratio of 0.84 and takes
                // off 2, while 180 gives 0.61 and takes off 15.
                g -= 2;
                if (g < 3) {
                    g = 0;
                    break;
                }
            }
        } else if (b >= lower || g == 100) {
            // Inside the band, or still too dark with gain already at its ceiling.
            break;
        } else {
            // From gain 0 a brightness of 50 gives a ratio of 2.18 and a gain of 31; at 65 the
            // ratio is 1.68 and the step 10.
            g = std::max(g, 1) + (r > 1.8 ? 30 : r > 1.3 ? 10 : 3);
            if (g > 100) {
                g = 100;
                // Gain may swing between too bright and clipped at 100; the third clipping ends
                // the loop there.
                if (++overflows >= 3) break;
            }
        }
    }
    c.gain = static_cast<uint8_t>(g);
    revertIfBlown(obj, b, c.exposure, prevG, false);
    obj->best[0].gain = c.gain;
    obj->best[0].shutter = static_cast<int32_t>(1000000 / std::max<int32_t>(c.exposure, 1));
    return 0;
}

void ProcessFocusImage(AUTOCAL_OBJ* obj, stImageInfo* image) {
    if (!image) return;
    // Each trial has one column and each measure one row. Trials beyond the capacity overwrite the
    // last column instead of running off the array.
    int i = std::clamp<int>(obj->trialCount, 0, kCalHistory - 1);
    IMAGE_STATS st;
    histogram_stats(image, &st);
    obj->history[0][i] = static_cast<uint16_t>(st.stdDev);
    obj->history[1][i] = st.low10;
    obj->history[2][i] = st.high10;
    obj->history[3][i] = st.median;
    obj->history[4][i] = static_cast<uint16_t>(st.mean);
    obj->history[5][i] = image->focus;
    obj->historyCount = static_cast<uint8_t>(i + 1);
}

// --- focus image buffers -------------------------------------------------------------------------

namespace {
// A null entry means not allocated; the first one is what the two functions below test.
uint8_t* gFocusImage[3];
}

int ObtainMemoryForFocus() {
    if (gFocusImage[0]) {
        std::printf("Double Allocated Focus Memory!\r\n");
        return 1;
    }
    if (SensorModel() == SENSOR_NONE) {
        std::printf("No Sensor Memory Allocate Error\r\n");
        return 0;
    }
    // One byte per pixel of the whole sensor and 256 more. For 1280 x 1024 the three sizes are
    // 1310976, 93641 and 26219 bytes.
    size_t full = size_t(SensorMaxRows()) * size_t(SensorMaxCols()) + 256;
    const size_t sizes[3] = {full, full / 2 / 7, full / 50};
    for (int i = 0; i < 3; ++i)
        if (!gFocusImage[i]) gFocusImage[i] = static_cast<uint8_t*>(memalign(32, sizes[i]));
    return gFocusImage[0] && gFocusImage[1] && gFocusImage[2] ? 1 : 0;
}

void FreeMemoryForFocus() {
    if (!gFocusImage[0]) {
        std::printf("Freeing already Free Focus Buffers\r\n");
        taskDelay(500);
        return;
    }
    // Taken by reference so that the array entries themselves become null and the set can be
    // obtained again. Freeing a null entry does nothing.
    for (uint8_t*& p : gFocusImage) {
        free(p);
        p = nullptr;
    }
}

// Aligned to 32 bytes, and a request for 0 still asks for a real block. The caller owns it and
// gives it back through FocusImageFree.
void* FocusImageMalloc(uint32_t bytes) { return memalign(32, bytes ? bytes : 32); }
void FocusImageFree(void* buffer) { free(buffer); }
