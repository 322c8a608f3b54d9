/*
 * Finds camera settings by trial decoding: a trial captures a few images with one combination of
 * focus, shutter and gain and rates the decodes. SearchPass stops at the first combination that
 * decodes and frames the symbol, FocusPass measures the distances that still decode, MediumPass
 * sweeps shutter and gain coarsely and FinePass in small steps. They share one AUTOCAL_OBJ:
 * `params` carries the current values from pass to pass, `trials` the latest scores, `best` the
 * rated list. Order matters: FocusPass starts from the step and stage the search ended with,
 * FinePass from the centres MediumPass takes out of `best`.
 */
#include "focus/autocal_search.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "acquisition/sensor.h"
#include "focus/focus_model.h"
#include "focus/lens_control.h"
#include "focus/quick_focus.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/image_task.h"
#include "reader/read_cycle_records.h"
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"

// Speeds in 1/s. InitShutterTable copies them, capped, into the object's table for the index
// sweeps, while SetParamMinMax reads this uncapped table by the same index.
const uint16_t ShutterTbl[8] = {30, 60, 125, 250, 500, 1500, 4000, 10000};
// The fine-tune step for the speed at the same index of ShutterTbl: round 1/250 s (index 3) the
// speed moves by 100.
const uint16_t ShutterStepTbl[8] = {15, 25, 50, 100, 125, 150, 200, 250};
// Weights of a trial and of its neighbours one, two and three places away. Counting both sides
// they add up to 5 + 2 * (4 + 3 + 2) = 23, the divisor in SmoothedRating; change both together.
const int SideBandWeight[4] = {5, 4, 3, 2};

namespace {

constexpr UNSIGNED EV_SYMBOL = 0x40, EV_IMAGE_DONE = 0x100, EV_IP_TIMEOUT = 0x400, EV_ABORT = 0x20;
constexpr UNSIGNED kTrialEvents = EV_SYMBOL | EV_IMAGE_DONE | EV_IP_TIMEOUT | EV_ABORT;
// No event at all for this long means the image pipeline has stopped: the trial fails
// rather than wait for ever. (A capture gives up after 800 ticks, a decode after the
// image-processing timeout.)
constexpr UNSIGNED kTrialEventTicks = 20000;

bool focusCalibrated(const AUTOCAL_OBJ* obj) { return obj->focusMode != CAL_PARAM_OFF; }
// Unlike focus, where the quick mode counts as calibrated too, exposure and gain count here only
// in search mode. A value found by the quick photometry is therefore held fixed by the sweeps
// below.
bool exposureCalibrated(const AUTOCAL_OBJ* obj) { return obj->exposureMode == CAL_PARAM_SEARCH; }
bool gainCalibrated(const AUTOCAL_OBJ* obj) { return obj->gainMode == CAL_PARAM_SEARCH; }
bool silent(const AUTOCAL_OBJ* obj) { return obj->mode == CAL_MODE_SETUP_TOOL || obj->mode == CAL_MODE_REFOCUS; }

// Maps a running trial number to its place in the ring. The second modulo is for negative numbers,
// which arise when neighbours before the first trial are asked for: -1 gives 6, not -1.
int slotOf(int n) { return ((n % kCalTrials) + kCalTrials) % kCalTrials; }

// Leaves `current` and `centre` alone, so a parameter that is not searched still has its value for
// the trial records. Without a setter ChangeIterateParam refuses to step, and a sweep over it runs
// exactly once.
void clearParam(CAL_PARAM& p) {
    p.minimum = p.maximum = p.step = p.steps = p.stepsLeft = 0;
    p.setter = nullptr;
}

// The focus search step at a distance: 50 (below 10.00 in) or 100 hundredths of an
// inch, 12 (below 254 mm) or 24 mm.
int32_t focusStep(const AUTOCAL_OBJ* obj, int32_t distance) {
    if (obj->units == 1) return distance < 1000 ? 50 : 100;
    return distance < 254 ? 12 : 24;
}

// The exposure a trial line shows: the shutter's when exposure is searched, else the
// settings'.
int shownExposure(const AUTOCAL_OBJ* obj, int32_t shutter) {
    if (!exposureCalibrated(obj)) return gRamPara.camera.exposure;
    int32_t s = GetCalShutter(obj, shutter);
    return s > 0 ? static_cast<int>(1000000 / s) : 0;
}

void factoryNearFar(const AUTOCAL_OBJ* obj, int32_t* nearEdge, int32_t* farEdge) {
    CalFactoryFocusRange(obj->units, nearEdge, farEdge);
}

// Keeps `best` sorted, highest first. An entry goes behind those of equal rating, so the earlier
// trial wins a tie, and the last place drops out. In a list cleared to 0 a trial rated 0 finds no
// place, which is why a rating of 0 can mark an empty one.
void insertBest(AUTOCAL_OBJ* obj, const CAL_TRIAL& entry) {
    int at = 0;
    while (at < kCalTrials && obj->best[at].rating >= entry.rating) ++at;
    if (at >= kCalTrials) return;
    std::memmove(&obj->best[at + 1], &obj->best[at], sizeof(CAL_TRIAL) * static_cast<size_t>(kCalTrials - 1 - at));
    obj->best[at] = entry;
    ++obj->bestInserts;
}

// Moves the lens and runs one trial of `images` images at distance d: 1 decoded, 0 not,
// -1 aborted.
int trialAt(AUTOCAL_OBJ* obj, int32_t d, int images) {
    // SetCalFocusPos does not touch `params`, so the distance is noted here first;
    // StoreHistoryAndRate copies it from there into the trial.
    obj->params[CAL_FOCUS].current = d;
    SetCalFocusPos(obj, d);
    if (!TryCurrentParam(obj, images)) return -1;
    return ProcessParamResults(obj) > 0 ? 1 : 0;
}

}  // namespace

// --- parameters -------------------------------------------------------------------------------

void InitShutterTable(AUTOCAL_OBJ* obj) {
    // The shortest exposure the sensor can do limits the speed: 200 us gives 1/5000 s, and the
    // last entry, 10000, becomes 5000. If the sensor reports 0, the limit of 40000 leaves the
    // table as it is.
    uint32_t minExp = GetSensorMinExp();
    uint32_t fastest = minExp ? 1000000u / minExp : 40000u;
    for (int i = 0; i < 8; ++i) obj->shutterTable[i] = static_cast<uint16_t>(std::min<uint32_t>(ShutterTbl[i], fastest));
}

// Turns a shutter value into a speed. While exposure is searched, 0 to 7 are table indexes, so 3
// means 1/250 s; in the fine pass values are speeds throughout, and 3 would mean 1/3 s. The same
// number thus depends on `pass`, which has to be set before values are converted.
int32_t GetCalShutter(const AUTOCAL_OBJ* obj, int32_t s) {
    if (obj->pass != CAL_PASS_FINE && exposureCalibrated(obj) && s >= 0 && s < 8) return obj->shutterTable[s];
    return s;
}

// The camera block takes microseconds: index 3 gives 250, hence 4000 us. A speed of 0 or less
// leaves the exposure unchanged, which also avoids the division by zero.
void SetCalShutter(AUTOCAL_OBJ* obj, int32_t shutter) {
    int32_t s = GetCalShutter(obj, shutter);
    if (s > 0) obj->camera.exposure = 1000000 / s;
}

// Moves the lens only when the distance changes, but notes the distance in either case, so that a
// focus sweep can skip what was already tried. Returns its index in `usedFocus`, or 73 when the
// list is full and the distance could not be noted. A distance of 0 cannot be noted, since 0 marks
// a free entry.
int SetCalFocusPos(AUTOCAL_OBJ* obj, int32_t distance) {
    auto d = static_cast<uint16_t>(distance < 0 ? 0 : distance);
    if (obj->camera.focalDistance != d) {
        obj->camera.focalDistance = d;
        focus_set(d, 1);
    }
    for (int i = 0; i < kCalHistory; ++i) {
        if (obj->usedFocus[i] == d) return i;
        if (obj->usedFocus[i] == 0) {
            obj->usedFocus[i] = d;
            return i;
        }
    }
    return kCalHistory;
}

// Puts the range in order and applies its first value at once, so the first trial of a sweep runs
// before any call of ChangeIterateParam. `steps` counts the moves, not the values: gain 0 to 100
// by 18 gives 5 moves and the six values 0 to 90. The division rounds down, so the maximum need
// not be reached.
void SetIterateParam(AUTOCAL_OBJ* obj, int k) {
    CAL_PARAM& p = obj->params[k];
    if (p.minimum > p.maximum) std::swap(p.minimum, p.maximum);
    if (p.step < 0) p.step = -p.step;
    if (p.step != 0) p.steps = p.stepsLeft = (p.maximum - p.minimum) / p.step;
    p.current = p.minimum;
    if (p.setter) p.setter(obj, p.current);
}

// Goes to the next value and returns 0, or -1 when the sweep is over. Shutter and gain count their
// moves; focus goes by distance instead, because its step may change on the way and used distances
// are left out.
int ChangeIterateParam(AUTOCAL_OBJ* obj, int k) {
    CAL_PARAM& p = obj->params[k];
    if (!p.setter) return -1;
    int32_t next = p.current + p.step;
    if (k == CAL_FOCUS) {
        // The last value is the maximum itself; a list that can no longer record a
        // distance must not keep the sweep at the maximum for ever.
        if (p.step <= 0 || p.current >= p.maximum) return -1;
        if (next > p.maximum) next = p.maximum;
        // Ends because `next` grows by a positive step until it is free or reaches the maximum.
        // With a maximum of 260, a step of 24 from 250 is cut to 260, and the call after that
        // returns -1.
        while (FocusPosUsed(obj->usedFocus, next)) {
            if (next >= p.maximum) return -1;
            next += p.step;
            if (next > p.maximum) next = p.maximum;
        }
    } else if (--p.stepsLeft < 0) {
        // The counter is rearmed, but `current` stays at the last value; the Init functions set a
        // new sweep back to its start.
        p.stepsLeft = p.steps;
        return -1;
    }
    p.current = std::clamp(next, p.minimum, p.maximum);
    p.setter(obj, p.current);
    return 0;
}

void ResetIterateParam(AUTOCAL_OBJ* obj, int k) { clearParam(obj->params[k]); }

// Lays a range round `centre`: for gain the centre plus and minus half the span, so 90 with a span
// of 30 gives 75 to 100 after the cut. For the shutter, `centre` is a table index while the range
// is in speeds.
void SetParamMinMax(AUTOCAL_OBJ* obj, int k, int32_t span, int32_t step, int32_t lowest, int32_t highest) {
    CAL_PARAM& p = obj->params[k];
    int32_t half = span / 2;
    if (k == CAL_SHUTTER) {
        int32_t u = ShutterTbl[std::clamp(p.centre, 0, 7)];
        p.maximum = u + half;
        p.minimum = u - 3 * step;
        // When three steps below the centre would be slower than allowed, the range loses steps at
        // the bottom and gains them at the top. With speed 250, step 100 and lowest 10, the start
        // of -50 becomes 50 and the end goes from 600 to 700.
        if (p.minimum < lowest) {
            if (lowest <= u - 2 * step) {
                p.minimum = u - 2 * step;
                p.maximum += step;
            } else if (lowest <= u - step) {
                p.minimum = u - step;
                p.maximum += 2 * step;
            } else {
                p.minimum = u;
                p.maximum += 3 * step;
            }
        }
    } else {
        p.minimum = p.centre - half;
        p.maximum = p.centre + half;
    }
    if (p.maximum > highest) p.maximum = highest;
    if (p.minimum < lowest) p.minimum = lowest;
    p.step = step;
}

// Prepares one parameter for a stage of the search and returns how many stages it has, 0 when it
// is not searched. Stage 0 covers the range coarsely; later stages try values in between.
int InitQuickPass(AUTOCAL_OBJ* obj, int k, int stage) {
    CAL_PARAM& p = obj->params[k];
    clearParam(p);
    if (!CalibrateParam(obj, k)) return 0;
    int stages = 1;
    switch (k) {
    case CAL_SHUTTER:
        p.minimum = 0;
        p.maximum = 7;
        p.step = 2;
        p.setter = SetCalShutter;
        stages = 2;
        break;
    case CAL_GAIN:
        // When exposure is searched too, gain is held at 25, outside the photometry pass: the
        // range is one value with step 0, so the sweep ends after a single trial per shutter
        // speed.
        if (exposureCalibrated(obj) && obj->pass != CAL_PASS_CLOSED_LOOP_PHOTOMETRY) {
            p.minimum = p.maximum = 25;
        } else {
            p.minimum = 0;
            p.maximum = 100;
            p.step = 18;
        }
        p.setter = SetCalGain;
        break;
    default:
        if (!DoesSystemHaveFocus()) return 0;
        p.minimum = obj->focusLow;
        p.maximum = obj->focusHigh;
        p.step = focusStep(obj, obj->focusLow);
        p.setter = [](AUTOCAL_OBJ* o, int32_t d) { SetCalFocusPos(o, d); };
        // Search_Loop returns at the first decode, so this keeps the stage that found it.
        // FocusPass and FineDOF later take it as a measure of how hard the focus was to hit.
        obj->searchStage = static_cast<uint16_t>(stage);
        stages = obj->focusLow == obj->focusHigh ? 1 : 3;
        break;
    }
    // Shifts the start by step / 2^stage and makes the new step twice that. Focus from 800 by 50
    // gives 825, 875 and so on at stage 1, and 812, 837, 862 at stage 2; the shutter gets 0, 2, 4,
    // 6 and then 1, 3, 5, 7. The factor 10 keeps a decimal place in the integer arithmetic.
    if (stage > 0 && p.step > 0) {
        int32_t offset = p.step * 10 / (1 << stage);
        p.minimum += offset / 10;
        p.step = offset / 5;
        // In a range shorter than the shift the start would pass the end, and SetIterateParam
        // would swap the two; instead the range shrinks to its far end.
        if (p.minimum > p.maximum) p.minimum = p.maximum;
    }
    SetIterateParam(obj, k);
    return stages;
}

// Covers the full range in one stage, whatever the search found: all eight table speeds, and gain
// 0 to 90 by 15. Focus is never swept here.
int InitMediumPass(AUTOCAL_OBJ* obj, int k) {
    CAL_PARAM& p = obj->params[k];
    clearParam(p);
    if (k == CAL_FOCUS || !CalibrateParam(obj, k)) return 0;
    if (k == CAL_SHUTTER) {
        p.minimum = 0;
        p.maximum = 7;
        p.step = 1;
        p.setter = SetCalShutter;
    } else {
        p.minimum = 0;
        p.maximum = 100;
        p.step = 15;
        p.setter = SetCalGain;
    }
    SetIterateParam(obj, k);
    return 1;
}

// Sweeps round the centres chosen by MediumPass, with shutter values that are speeds, no longer
// indexes. For index 3 and a lowest speed of 10 the range is 50 to 700 by 100, which gives the
// seven speeds 50 to 650.
int InitFineTune(AUTOCAL_OBJ* obj, int k) {
    CAL_PARAM& p = obj->params[k];
    clearParam(p);
    if (k == CAL_FOCUS || !CalibrateParam(obj, k)) return 0;
    if (k == CAL_SHUTTER) {
        int32_t s = ShutterStepTbl[std::clamp(p.centre, 0, 7)];
        uint32_t longest = isShutterCapped() ? GetPwrStrobeMaxExposureTime() : 100000u;
        // The longest exposure allowed sets the slowest speed: 100000 us gives 1/10 s. A limit of
        // 0 falls back to the same 10.
        int32_t lowest = longest ? static_cast<int32_t>(1000000u / longest) : 10;
        SetParamMinMax(obj, CAL_SHUTTER, 7 * s, s, lowest, 40000);
        p.setter = SetCalShutter;
    } else {
        SetParamMinMax(obj, CAL_GAIN, 30, 5, 0, 100);
        p.setter = SetCalGain;
    }
    SetIterateParam(obj, k);
    return 1;
}

// --- trials -------------------------------------------------------------------------------------

int TryCurrentParam(AUTOCAL_OBJ* obj, int images) {
    // Runs one trial of `images` images with the values now in the camera block and leaves the
    // sums in the object. Returns 0 for a failed capture, silence or an abort alike; the sweeps
    // report each of them as CAL_ABORTED.
    InitAutoData(obj);
    fgrab_InitCameraParam();
    SetEventFlags(&event_reader, ~kTrialEvents, 5);
    uint32_t frame = CalcImageSize(static_cast<uint32_t>(SensorMaxRows()), static_cast<uint32_t>(SensorMaxCols()), 0);
    // The grabber holds a limited number of full-size frames, so a trial may need several
    // captures. At least one is asked for, or the loop would never advance.
    int batch = std::max<int>(fgrab_MaxImages(frame), 1);
    int remaining = images;
    while (remaining > 0) {
        int m = std::min(batch, remaining);
        if (fgrab_capture(static_cast<uint8_t>(m)) == 0) return 0;
        int processed = 0;
        // One wake-up can bring several flags, so each is tested. An image counts as processed on
        // its image-done flag, not on a symbol or a timeout.
        while (processed < m) {
            UNSIGNED got = 0;
            if (!ReadEventFlags(&event_reader, kTrialEvents, &got, 3, kTrialEventTicks)) return 0;
            if (got & EV_IP_TIMEOUT) ip_Next();
            if (got & EV_ABORT) {
                obj->aborted = 1;
                return 0;
            }
            // Handled before image-done: when both arrive together, the decode belongs to the
            // image just ending. In the other order `imageCounted` would be cleared first and set
            // again by this decode, and the next image's decode would be lost. The shared symbol
            // record is read before ip_Next.
            if (got & EV_SYMBOL) {
                AutoCalDecode(obj);
                ip_Next();
            }
            if (got & EV_IMAGE_DONE) {
                fgrab_CleanupQUE(&que_ImageRecord);
                obj->imageCounted = 0;
                ++processed;
            }
        }
        remaining -= m;
    }
    return 1;
}

// The first symbol ever seen fixes kind, angle and corners for the later framing. The scores take
// one symbol per image, so three images with two symbols each give a `decodeCount` of 3.
void AutoCalDecode(AUTOCAL_OBJ* obj) {
    const stSymbolRec& s = gCurFrameSymbolRecA;
    obj->decodedInPass = 1;
    if (!obj->symbolSeen) {
        // The symbol kind: 1 a linear symbol (a straight scan line can frame it), 2 a
        // stacked or matrix one.
        static const uint8_t kLinear[] = {1, 2, 3, 4, 5, 7, 8, 9, 10, 13, 18};
        obj->symbolKind = std::find(std::begin(kLinear), std::end(kLinear), s.symbology) != std::end(kLinear) ? 1 : 2;
        obj->symbolAngle = s.symbolAngle;
        // Corners in sensor pixels: the window's offset added (and binned pixels counted
        // twice), so that framing later does not depend on the window of the moment.
        const stImageInfo* image = LastImageInfoIP;
        int x0 = image ? image->colOffset : obj->camera.colPointer;
        int y0 = image ? image->rowOffset : obj->camera.rowPointer;
        int scale = obj->camera.subSampling ? 2 : 1;
        for (int i = 0; i < 4; ++i) {
            obj->corners[i][0] = x0 + s.corner[i].x * scale;
            obj->corners[i][1] = y0 + s.corner[i].y * scale;
        }
        obj->symbolSeen = 1;
        obj->symbolAimId = s.aimId;
    }
    if (!obj->imageCounted) {
        ++obj->decodeCount;
        obj->qualitySum = static_cast<uint16_t>(obj->qualitySum + s.st_quality.contrast);
        obj->locateSum += s.locateTime;
        obj->lastAimId = s.aimId;
        obj->lastLength = static_cast<uint16_t>(s.length);
        obj->imageCounted = 1;
    }
}

// Builds the scores of the trial just run. In the photometry pass the fields carry brightness
// figures instead of decode scores, with the bright end of the image as rating.
void StoreHistoryAndRate(AUTOCAL_OBJ* obj, int slot) {
    CAL_TRIAL& t = obj->trials[slotOf(slot)];
    t = CAL_TRIAL{};
    if (obj->pass == CAL_PASS_CLOSED_LOOP_PHOTOMETRY) {
        int h = obj->historyCount ? obj->historyCount - 1 : 0;
        t.rating = obj->history[2][h];
        t.decodeScore = obj->history[1][h];
        t.qualityScore = obj->history[0][h];
        t.speedScore = obj->history[3][h];
        t.exposureScore = obj->history[4][h];
    } else {
        int32_t c = obj->decodeCount;
        if (c > 0) {
            t.decodeScore = c * 1000;
            int32_t gain = obj->params[CAL_GAIN].current;
            // Mean contrast times 4, reduced as gain rises: gain 0 divides by 1, gain 36 by 4.
            // Three decodes with a contrast sum of 240, gain 12 and 50 ms each give quality 160
            // and speed 300; with decode 3000 and quality doubled below, the rating is 6000 + 320
            // + 300 = 6620.
            t.qualityScore = (4 * static_cast<int32_t>(obj->qualitySum) / c) * 3 / (gain / 4 + 3);
            int32_t ms = static_cast<int32_t>(obj->locateSum / static_cast<uint32_t>(c));
            t.speedScore = 100 * ms <= 104999 ? c * ((105000 - 100 * ms) / 1000) : 0;
        }
        t.decodeScore *= 2;
        t.qualityScore *= 2;
        t.exposureScore *= 2;
        t.rating = t.decodeScore + t.qualityScore + t.speedScore + t.exposureScore;
    }
    t.focus = obj->params[CAL_FOCUS].current;
    t.shutter = obj->params[CAL_SHUTTER].current;
    t.gain = obj->params[CAL_GAIN].current;
}

// Weighted mean of a trial and three neighbours on either side, which uses all seven places of the
// ring. It favours a setting whose neighbours decode too: a lone 2300 among zeros comes out as 5 *
// 2300 / 23 = 500.
int32_t SmoothedRating(const AUTOCAL_OBJ* obj, int f) {
    auto r = [&](int i) { return obj->trials[slotOf(i)].rating; };
    int32_t sum = SideBandWeight[0] * r(f);
    for (int d = 1; d <= 3; ++d) sum += SideBandWeight[d] * (r(f - d) + r(f + d));
    return sum / 23;
}

// Rates with a delay of three trials, because a trial needs its three successors. The newest trial
// must already be stored at `trialCount`; the one entered into `best` is three older and keeps its
// own parameters.
void SmoothRateSaveBest(AUTOCAL_OBJ* obj) {
    if (obj->trialCount < 3) {
        ++obj->trialCount;
        return;
    }
    int f = slotOf(obj->trialCount - 3);
    // The first trial has no predecessors, so the three free places of the ring are filled with
    // copies of it. Otherwise leftovers from an earlier sweep would weigh in.
    if (obj->trialCount == 3)
        for (int d = 1; d <= 3; ++d) obj->trials[slotOf(f - d)] = obj->trials[f];
    CAL_TRIAL entry = obj->trials[f];
    entry.rating = SmoothedRating(obj, f);
    insertBest(obj, entry);
    ++obj->trialCount;
}

// Photometry trials are entered unsmoothed and at once, provided their bright-end level is below
// 185.
void RecordQfocusBest(AUTOCAL_OBJ* obj) {
    const CAL_TRIAL& t = obj->trials[slotOf(obj->trialCount)];
    if (t.rating < 185) insertBest(obj, t);
    if (++obj->trialCount > 75) obj->trialCount = 0;
}

// Makes up for the delay in SmoothRateSaveBest: the last trial is repeated three times as its own
// successor, so the last three real trials get rated too. A single trial keeps its rating
// unchanged, since all seven places are then equal.
void FinishRating(AUTOCAL_OBJ* obj) {
    if (obj->trialCount <= 0) return;
    for (int i = 0; i < 3; ++i) {
        obj->trials[slotOf(obj->trialCount)] = obj->trials[slotOf(obj->trialCount - 1)];
        SmoothRateSaveBest(obj);
    }
}

// Resets the ratings but not the parameters beside them, so an entry has to be judged by its
// rating before its other fields are used.
void ResetResults(AUTOCAL_OBJ* obj, int fill) {
    for (CAL_TRIAL& b : obj->best) b.rating = fill ? 255 : 0;
    for (CAL_TRIAL& t : obj->trials) t.rating = 0;
    obj->trialCount = 0;
}

// The order is fixed: the trial is stored at `trialCount`, rating it advances the count, and
// SendTrial then reads the place before it. Returns the number of images that decoded.
int ProcessParamResults(AUTOCAL_OBJ* obj) {
    StoreHistoryAndRate(obj, obj->trialCount);
    if (obj->pass == CAL_PASS_CLOSED_LOOP_PHOTOMETRY) RecordQfocusBest(obj);
    else SmoothRateSaveBest(obj);
    CalProgress(obj);
    SendTrial(obj);
    return obj->decodeCount;
}

// --- nested sweeps ----------------------------------------------------------------------------

int Search_Loop(AUTOCAL_OBJ* obj, int count, int depth, int images) {
    // Nested search over `params` from `depth` on, the last one innermost. It returns at the first
    // decode and leaves `params` and the camera at the values that worked. CAL_FAILED from an
    // inner level merely means that the next outer value is tried; other results go straight up.
    bool innermost = depth + 1 >= count;
    bool made = false;
    for (int stage = 0;; ++stage) {
        int stages = InitQuickPass(obj, depth, stage);
        // A parameter that is not searched still gives its one value.
        if (stage >= std::max(stages, 1)) break;
        do {
            if (!innermost) {
                int r = Search_Loop(obj, count, depth + 1, images);
                if (r != CAL_FAILED) return r;
            } else {
                if (!TryCurrentParam(obj, images)) return CAL_ABORTED;
                made = true;
                if (ProcessParamResults(obj) > 0) return CAL_CONTINUE;
            }
        } while (ChangeIterateParam(obj, depth) == 0);
    }
    // `made` is set only at the innermost level, the one that runs trials, so the outer levels do
    // not flush the ring a second time.
    if (made) FinishRating(obj);
    return CAL_FAILED;
}

// Unlike Search_Loop this goes on after a decode, since the aim is to rate the combinations.
// Returns CAL_CONTINUE when something decoded.
int Iteration_Loop(AUTOCAL_OBJ* obj, int count, int depth, int images) {
    CAL_PARAM& p = obj->params[depth];
    p.idleRounds = 0;
    if (obj->pass == CAL_PASS_MEDIUM) InitMediumPass(obj, depth);
    else if (obj->pass == CAL_PASS_FINE) InitFineTune(obj, depth);
    bool innermost = depth + 1 >= count;
    bool made = false, improved = false;
    int result = CAL_FAILED;
    do {
        if (innermost) {
            if (!TryCurrentParam(obj, images)) return CAL_ABORTED;
            made = true;
            if (ProcessParamResults(obj) > 0) result = CAL_CONTINUE;
        } else {
            int r = Iteration_Loop(obj, count, depth + 1, images);
            if (r == CAL_CONTINUE) {
                p.idleRounds = 0;
                improved = true;
                result = CAL_CONTINUE;
            } else if (r == CAL_FAILED) {
                // Misses are counted only once something has decoded. If speeds 2 and 3 decode and
                // 4 and 5 do not, the count reaches 2 and the sweep ends without 6 and 7; if
                // nothing decodes, the whole range is tried.
                if (improved) {
                    ++p.idleRounds;
                    result = CAL_CONTINUE;
                }
            } else {
                return r;
            }
            if (obj->params[CAL_SHUTTER].idleRounds > 1) return CAL_CONTINUE;
            // Empties the ring before the next outer value, so that smoothing compares gains at
            // one shutter speed and never across two. The best list stays and collects over all
            // speeds.
            for (CAL_TRIAL& t : obj->trials) t.rating = 0;
            obj->trialCount = 0;
        }
    } while (ChangeIterateParam(obj, depth) == 0);
    if (innermost && made) FinishRating(obj);
    return result;
}

// --- window framing -------------------------------------------------------------------------------

void SetImageDimensions(AUTOCAL_OBJ* obj, int framing, int margin) {
    // Takes the box round the four corners, adds the margin and cuts it at the sensor's edge.
    // Columns 100 to 300 with margin 20 give pointer 80 and width 240. The corners come from
    // AutoCalDecode, so a symbol must have been decoded before.
    int minX = obj->corners[0][0], maxX = minX, minY = obj->corners[0][1], maxY = minY;
    for (int i = 1; i < 4; ++i) {
        minX = std::min(minX, obj->corners[i][0]);
        maxX = std::max(maxX, obj->corners[i][0]);
        minY = std::min(minY, obj->corners[i][1]);
        maxY = std::max(maxY, obj->corners[i][1]);
    }
    int cols = obj->sensorCols, rows = obj->sensorRows;
    int col = std::max(minX - margin, 0), row = std::max(minY - margin, 0);
    int width = std::min(maxX + margin, cols - 1) - col;
    int depth = std::min(maxY + margin, rows - 1) - row;
    SetCalROI(obj, col, row, std::max(width, 0), std::max(depth, 0), framing);
}

// Types 2 and 3 set one axis and leave the other as the camera block has it. Type 5 narrows the
// scan line's long axis to the symbol; which axis that is comes from the return value of
// SetLineScanROI.
void SetCalROI(AUTOCAL_OBJ* obj, int col, int row, int width, int depth, int type) {
    CAMERA_BLOCK& c = obj->camera;
    auto rows = [&] {
        c.rowPointer = static_cast<uint16_t>(row);
        c.rowDepth = static_cast<uint16_t>(depth);
    };
    auto columns = [&] {
        c.colPointer = static_cast<uint16_t>(col);
        c.colWidth = static_cast<uint16_t>(width);
    };
    switch (type) {
    case 2: rows(); break;
    case 3: columns(); break;
    case 4: SetLineScanROI(obj); break;
    case 5:
        if (SetLineScanROI(obj) == 1) columns();
        else rows();
        break;
    default:
        rows();
        columns();
        break;
    }
}

// Sets a band across the symbol and returns 1 when it limits the rows, 0 when it limits the
// columns. Angles from 45 to 135 degrees, either sign, count as upright.
int SetLineScanROI(AUTOCAL_OBJ* obj) {
    CAMERA_BLOCK& c = obj->camera;
    const int a = obj->symbolAngle;
    const int32_t (*k)[2] = obj->corners;
    const bool horizontal = (a >= -44 && a <= 44) || a > 135 || a < -135;
    // One axis: the band of scan height about the window's middle, moved onto the symbol
    // (between the named corners' larger coordinates) when it would miss it; the other
    // axis the whole sensor.
    // The window's fields are packed at odd offsets: the band works on copies and returns
    // the new pointer and size.
    auto band = [&](uint16_t pointer, uint16_t size, int limit, int lo, int hi, bool swapped) {
        // With a window of 960 rows and a scan height of 100 the band starts at 480 - 50 = 430. If
        // the symbol's rows run from 600 to 700, that start lies outside them, and the band
        // becomes 600 with height 100.
        int first = std::max(pointer + size / 2 - obj->scanHeight / 2, 0);
        int height = obj->scanHeight;
        if (swapped) std::swap(lo, hi);
        if (first < std::min(lo, hi) || first > std::max(lo, hi)) {
            first = std::min(lo, hi);
            height = std::abs(hi - lo);
        }
        return std::pair<uint16_t, uint16_t>(static_cast<uint16_t>(first),
                                             static_cast<uint16_t>(std::min(height, limit - first)));
    };
    if (horizontal) {
        const auto [pointer, depth] = band(c.rowPointer, c.rowDepth, obj->sensorRows, std::max(k[2][1], k[3][1]),
                                           std::max(k[0][1], k[1][1]), a > 135 || a < -135);
        c.rowPointer = pointer;
        c.rowDepth = depth;
        c.colPointer = 0;
        c.colWidth = obj->sensorCols;
        return 1;
    }
    const auto [pointer, width] =
        band(c.colPointer, c.colWidth, obj->sensorCols, std::max(k[0][0], k[1][0]), std::max(k[2][0], k[3][0]), a < 0);
    c.colPointer = pointer;
    c.colWidth = width;
    c.rowPointer = 0;
    c.rowDepth = obj->sensorRows;
    return 0;
}

// --- the passes -------------------------------------------------------------------------------------

static void startPass(AUTOCAL_OBJ* obj, uint8_t pass, uint8_t base, uint8_t span) {
    // The passes divide the percentage between them: search 10 to 35, focus to 50, medium to 75,
    // fine to 100. A changed span has to be matched by the next pass's base.
    obj->pass = pass;
    obj->progressBase = base;
    obj->progressSpan = span;
    obj->totalSteps = 0;
    obj->stepsDone = 0;
}

// Finds one combination that decodes. Any other outcome is handed back before the window is
// touched, since there are no new corners to frame.
int SearchPass(AUTOCAL_OBJ* obj) {
    SetLED1(1);
    startPass(obj, CAL_PASS_SEARCH, 10, 25);
    ResetResults(obj, 0);
    InitShutterTable(obj);
    if (!focusCalibrated(obj) && !exposureCalibrated(obj) && !gainCalibrated(obj)) return CAL_CONTINUE;
    SendHostTitle(obj, "Running Search Pass");
    if (gCalFocusTrace == 666 || gCalFocusTrace == 667)
        CalPortf("\r\n SEARCH CAM= %d  %d  %d  %d\r\n\r\n", obj->camera.colPointer, obj->camera.rowPointer,
                 obj->camera.colWidth, obj->camera.rowDepth);
    int r;
    if (DoesSystemHaveFocus() && obj->focusMode != CAL_PARAM_QUICK && obj->focusMode != CAL_PARAM_OFF) {
        r = Search_Loop(obj, 3, 0, 1);
    } else {
        // A fixed or already found focus is left out by starting at the shutter level. The mode is
        // off meanwhile, which also drops the distance from the trial lines, and is put back
        // before the result is tested, so a failure does not leave it off.
        uint8_t focusMode = obj->focusMode;
        obj->focusMode = CAL_PARAM_OFF;
        r = Search_Loop(obj, 3, 1, 1);
        obj->focusMode = focusMode;
    }
    if (r != CAL_CONTINUE) return r;
    obj->decodedInPass = 0;
    // A scan line is used only for a linear symbol; other cases get the box on both axes, with a
    // margin of 75 when framing is off. The later passes capture with this smaller window.
    int framing = obj->symbolKind == 1 && (obj->framing == 4 || obj->framing == 5) ? obj->framing : 1;
    SetImageDimensions(obj, framing, obj->framing ? obj->woiMargin : 75);
    for (int k = 0; k < 3; ++k) obj->params[k].centre = obj->params[k].current;
    return CAL_CONTINUE;
}

// Looks for a second distance that decodes, starting at the stage where the search succeeded.
// `dofNear` and `dofFar` begin equal, so their being different is the sign of success. Every
// distance gets its own shutter and gain search.
int CoarseDOF(AUTOCAL_OBJ* obj) {
    int32_t nearEdge, farEdge;
    factoryNearFar(obj, &nearEdge, &farEdge);
    int stages = obj->focusLow == obj->focusHigh ? 1 : 3;
    for (int j = obj->searchStage; j <= stages; ++j) {
        ++obj->stepsDone;
        CalProgress(obj);
        stages = InitQuickPass(obj, CAL_FOCUS, j);
        CAL_PARAM& f = obj->params[CAL_FOCUS];
        if (!f.setter) return CAL_FAILED;
        do {
            // The step depends on the distance reached: in hundredths of an inch the sweep goes
            // 950, 1000, 1100. This replaces the step from InitQuickPass, so later stages differ
            // in where they start and in the distances already used.
            f.step = focusStep(obj, f.current);
            int r = Search_Loop(obj, 3, 1, 2);
            if (r == CAL_ABORTED) return CAL_ABORTED;
            if (r == CAL_FAILED) {
                // A miss after two distances have decoded marks the end of the range. With one
                // distance so far, stage 0 gives up its sweep at the first miss, while later
                // stages go on.
                if (obj->dofFar != obj->dofNear) return CAL_CONTINUE;
                if (j == 0) break;
            } else if (r == CAL_CONTINUE) {
                const int32_t shutter = obj->params[CAL_SHUTTER].current, gain = obj->params[CAL_GAIN].current;
                if (exposureCalibrated(obj)) ShiftShutterTable(obj, shutter);
                const int32_t d = f.current;
                if (d > obj->dofFar) {
                    obj->dofFar = static_cast<uint16_t>(d);
                    obj->dofFarShutter = shutter;
                    obj->dofFarGain = gain;
                } else if (d < obj->dofNear) {
                    obj->dofFar = obj->dofNear;
                    obj->dofFarShutter = obj->dofNearShutter;
                    obj->dofFarGain = obj->dofNearGain;
                    obj->dofNear = static_cast<uint16_t>(d);
                    obj->dofNearShutter = shutter;
                    obj->dofNearGain = gain;
                }
            }
        } while (ChangeIterateParam(obj, CAL_FOCUS) == 0);
        if (obj->dofFar != obj->dofNear) return CAL_CONTINUE;
        // Still one distance: the next stage searches from a little before it up to where this
        // sweep stopped. The lead shrinks with the stage, 120, 60, 30, and the start never falls
        // below the factory near edge.
        obj->focusHigh = static_cast<uint16_t>(f.current);
        int32_t low = j < 8 ? obj->dofNear - (120 >> j) : obj->dofNear;
        obj->focusLow = static_cast<uint16_t>(obj->dofNear == nearEdge ? nearEdge : std::max(low, nearEdge));
    }
    return CAL_FAILED;
}

// Pushes both ends outwards in smaller steps until the first miss. It is skipped when decoding
// needed a refined stage, as CoarseDOF records the stage it ended in.
int FineDOF(AUTOCAL_OBJ* obj) {
    if (obj->searchStage != 0) return CAL_CONTINUE;
    int32_t nearEdge, farEdge;
    factoryNearFar(obj, &nearEdge, &farEdge);
    int32_t r = obj->units == 1 ? (obj->dofNear < 800 ? 25 : 50) : (obj->dofNear < 150 ? 6 : 12);
    SetCalShutter(obj, obj->dofNearShutter);
    SetCalGain(obj, obj->dofNearGain);
    // With the near edge at 600, `dofNear` at 720 and a step of 25, it tries 695, 670, 645 and
    // 620, then stops because 595 is out of range. When `dofNear` is already the edge, the loop
    // does not run.
    for (int32_t d = std::max(nearEdge, obj->dofNear - r); d >= nearEdge && d < obj->dofNear; d -= r) {
        int got = trialAt(obj, d, 2);
        if (got < 0) return CAL_ABORTED;
        if (!got) break;
        obj->dofNear = static_cast<uint16_t>(d);
    }
    SetCalShutter(obj, obj->dofFarShutter);
    SetCalGain(obj, obj->dofFarGain);
    for (int32_t d = std::min(farEdge, obj->dofFar + r); d <= farEdge && d > obj->dofFar; d += r) {
        int got = trialAt(obj, d, 2);
        if (got < 0) return CAL_ABORTED;
        if (!got) break;
        obj->dofFar = static_cast<uint16_t>(d);
    }
    return CAL_CONTINUE;
}

int FocusPass(AUTOCAL_OBJ* obj) {
    if (!focusCalibrated(obj) || !DoesSystemHaveFocus() || obj->focusMode == CAL_PARAM_QUICK) return CAL_CONTINUE;
    SetLED2(1);
    SendHostTitle(obj, "Running Focus Pass ");
    int32_t nearEdge, farEdge;
    factoryNearFar(obj, &nearEdge, &farEdge);
    int32_t r = obj->params[CAL_FOCUS].current, t = obj->params[CAL_FOCUS].step;
    if (t <= 0) t = focusStep(obj, r);
    obj->focusLow = static_cast<uint16_t>(std::clamp(r - t, nearEdge, farEdge));
    obj->focusHigh = static_cast<uint16_t>(farEdge);
    // A search that needed a refined stage points to a narrow readable range, so the sweep covers
    // one step from its start and not everything up to the far edge.
    if (obj->searchStage > 0 && obj->focusLow + t < farEdge) obj->focusHigh = static_cast<uint16_t>(obj->focusLow + t);
    obj->dofNear = obj->dofFar = static_cast<uint16_t>(r);
    obj->dofNearShutter = obj->dofFarShutter = obj->params[CAL_SHUTTER].current;
    obj->dofNearGain = obj->dofFarGain = obj->params[CAL_GAIN].current;
    startPass(obj, CAL_PASS_FOCUS, 35, 15);
    obj->totalSteps = static_cast<uint16_t>(std::max(4 - obj->searchStage, 1));
    // SearchPass has noted its distances as used; without this reset the sweep would skip them.
    ResetFocusUsed(obj);
    int coarse = CoarseDOF(obj);
    if (coarse == CAL_CONTINUE) {
        if (FineDOF(obj) == CAL_ABORTED) return CAL_ABORTED;
        // Depth of field reaches further behind the focused distance than in front of it, so the
        // focus goes a third of the way in: 600 to 900 gives 700. When the range is cut off by the
        // factory far edge its true end is unknown, and the middle, 750, is taken.
        int32_t focus = obj->dofFar >= farEdge ? obj->dofNear + (farEdge - obj->dofNear) / 2
                                               : obj->dofNear + (obj->dofFar - obj->dofNear) / 3;
        SetCalFocusPos(obj, focus);
        obj->best[0].focus = focus;
        obj->best[0].shutter = obj->params[CAL_SHUTTER].current;
        obj->best[0].gain = obj->params[CAL_GAIN].current;
        obj->params[CAL_FOCUS].current = focus;
    } else if (coarse == CAL_FAILED) {
        // No second distance decoded, so the one SearchPass found is still good; the calibration
        // goes on with it and does not fail.
        SetCalFocusPos(obj, obj->dofNear);
        obj->params[CAL_FOCUS].current = obj->dofNear;
    } else {
        return CAL_ABORTED;
    }
    // Focus is settled from here on: without a setter it cannot be stepped, while `current` still
    // goes into the trials of the next passes.
    CAL_PARAM& f = obj->params[CAL_FOCUS];
    f.step = f.steps = f.stepsLeft = 0;
    f.setter = nullptr;
    f.minimum = f.maximum = 0;
    return CAL_CONTINUE;
}

// Comes down to neither exposure nor gain being searched. Focus makes no difference, because the
// medium and fine passes start at the shutter level.
static bool searchesNothingMore(const AUTOCAL_OBJ* obj) {
    bool nothing = !focusCalibrated(obj) && !exposureCalibrated(obj) && !gainCalibrated(obj);
    return nothing || (focusCalibrated(obj) && !exposureCalibrated(obj) && !gainCalibrated(obj));
}

int MediumPass(AUTOCAL_OBJ* obj) {
    if (searchesNothingMore(obj)) return CAL_CONTINUE;
    SetLED3(1);
    startPass(obj, CAL_PASS_MEDIUM, 50, 25);
    SendHostTitle(obj, "Running Medium Pass");
    ResetResults(obj, 0);
    // Writes all eight entries afresh, undoing any change made during the focus pass. The index of
    // the best trial must match ShutterTbl again, as SetParamMinMax looks the centre up there.
    InitShutterTable(obj);
    if (gCalFocusTrace == 666 || gCalFocusTrace == 667)
        CalPortf("\r\nMED CAM = %d  %d  %d  %d\r\n", obj->camera.colPointer, obj->camera.rowPointer,
                 obj->camera.colWidth, obj->camera.rowDepth);
    int r = Iteration_Loop(obj, 3, 1, 3);
    if (r == CAL_CONTINUE) {
        obj->params[CAL_FOCUS].centre = obj->best[0].focus;
        obj->params[CAL_SHUTTER].centre = obj->best[0].shutter;
        obj->params[CAL_GAIN].centre = obj->best[0].gain;
    }
    SendBestRatingList(obj);
    return r;
}

// The list is emptied first, so its ratings come from this pass alone, and the shutter values
// entered are speeds, not indexes.
int FinePass(AUTOCAL_OBJ* obj) {
    if (searchesNothingMore(obj)) return CAL_CONTINUE;
    SetLED4(1);
    startPass(obj, CAL_PASS_FINE, 75, 25);
    SendHostTitle(obj, "Running Fine Tune  ");
    ResetResults(obj, 0);
    int r = Iteration_Loop(obj, 3, 1, 3);
    SendBestRatingList(obj);
    return r;
}

// --- host lines --------------------------------------------------------------------------------------

const char* GetDistanceStr(const AUTOCAL_OBJ* obj, int distance, char* out) {
    // Needs a buffer of at least 16 bytes. In inches 1250 prints as 12.50.
    if (obj->units == 1) std::snprintf(out, 16, "%2d.%02d", distance / 100, distance % 100);
    else std::snprintf(out, 16, "%4d", distance);
    return out;
}

void SendTrial(AUTOCAL_OBJ* obj) {
    if (obj->pass == CAL_PASS_CLOSED_LOOP_PHOTOMETRY || silent(obj)) return;
    // The count has already moved on, so the newest trial lies one place back. Dividing its decode
    // score by 2000 gives the number of images that decoded: 6000 prints as 3.
    const CAL_TRIAL& t = obj->trials[slotOf(obj->trialCount - 1)];
    int locate = obj->decodeCount ? static_cast<int>(obj->locateSum / obj->decodeCount) : 0;
    int exposure = shownExposure(obj, t.shutter);
    if (focusCalibrated(obj)) {
        char focus[16];
        CalPortf("\r\n%4d | %6d     %3d    %4d | %s    %5d  %3d   %5d", obj->progress, t.rating, t.decodeScore / 2000,
                 t.qualityScore, GetDistanceStr(obj, t.focus, focus), exposure, t.gain, locate);
    } else {
        CalPortf("\r\n%4d | %6d     %3d    %4d |    %5d  %3d   %5d", obj->progress, t.rating, t.decodeScore / 2000,
                 t.qualityScore, exposure, t.gain, locate);
    }
}

void SendBestRatingList(AUTOCAL_OBJ* obj) {
    if (obj->pass == CAL_PASS_CLOSED_LOOP_PHOTOMETRY || silent(obj)) return;
    if (obj->best[0].rating) CalPortOut("\r\nRating List (Best):");
    for (const CAL_TRIAL& b : obj->best) {
        if (!b.rating) continue;
        if (focusCalibrated(obj)) {
            char focus[16];
            CalPortf("\r\nRating = %5d, Focus = %s, Exposure = %5d, Gain = %3d", b.rating,
                     GetDistanceStr(obj, b.focus, focus), shownExposure(obj, b.shutter), b.gain);
        } else {
            CalPortf("\r\nRating = %5d, Exposure = %5d, Gain = %3d", b.rating, shownExposure(obj, b.shutter), b.gain);
        }
    }
}

// --- history-based picking -----------------------------------------------------------------------------

int PickHistoryIndex(const AUTOCAL_OBJ* obj, int kind) {
    // Picks the largest standard deviation for kind 0, otherwise the smallest low-end brightness.
    // An empty history gives index 0.
    int n = std::min<int>(obj->historyCount, kCalHistory);
    if (n <= 0) return 0;
    int best = 0;
    uint16_t value = kind == 0 ? 0 : 255;
    const uint16_t* row = obj->history[kind == 0 ? 0 : 1];
    for (int i = 0; i < n; ++i) {
        bool better = kind == 0 ? row[i] > value : row[i] < value;
        if (better) {
            value = row[i];
            best = i;
        }
    }
    // Equal neighbours form a plateau, and its middle is returned: for 3, 9, 9, 9, 4 the run is 1
    // to 3 and the result 2. With two equal values the later one is taken.
    int last = best;
    while (last + 1 < n && row[last + 1] == value) ++last;
    return best + (last - best + 1) / 2;
}

// Holds for evenly spaced distances only. HistoryFocusLoop spaces them unevenly, so SetQuickFocus
// reads the distance from the history's last row instead.
int QfocusIndexToDistance(const AUTOCAL_OBJ* obj, int index) {
    return obj->focusNear + (obj->units == 1 ? 50 : 12) * index;
}

// Returns the chosen distance, or 0 when quick focus is not selected. Setting both ends of the
// range to it makes a later focus sweep a single value with one stage.
int SetQuickFocus(AUTOCAL_OBJ* obj, int kind) {
    if (obj->focusMode != CAL_PARAM_QUICK || (kind != 0 && kind != 1)) return 0;
    int i = PickHistoryIndex(obj, kind);
    int d = obj->history[5][i];
    SetCalFocusPos(obj, d);
    obj->focusLow = obj->focusHigh = static_cast<uint16_t>(d);
    obj->params[CAL_FOCUS].current = d;
    return d;
}

int HistoryFocusLoop(AUTOCAL_OBJ* obj) {
    ResetHistStat(obj);
    obj->historyCount = 0;
    int d = obj->focusNear;
    while (d <= obj->focusFar && obj->historyCount < kCalHistory) {
        if (DetectAbort(obj)) return CAL_ABORTED;
        SetCalFocusPos(obj, d);
        obj->trialCount = obj->historyCount;
        stImageInfo* image = GetNewAutoCalImage(obj, 0);
        if (!image) return CAL_ABORTED;
        ProcessFocusImage(obj, image);
        // Steps grow with the distance, as depth of field does: from 400 it goes to 450, 506, 569.
        // The minimum of 1 keeps very small distances moving.
        d += std::max(d / 8, 1);
    }
    return SetQuickFocus(obj, 0) ? CAL_CONTINUE : CAL_FAILED;
}

int MiddleOfRangeSearch(AUTOCAL_OBJ* obj) {
    int mid = (obj->focusNear + obj->focusFar) / 2;
    // Equal ends hold the focus sweep to the middle distance, so the search varies only shutter
    // and gain. Success is judged by the best list, not by the return value of Search_Loop.
    obj->focusLow = obj->focusHigh = static_cast<uint16_t>(mid);
    ResetResults(obj, 0);
    Search_Loop(obj, 3, 0, 1);
    if (obj->best[0].rating == 0) {
        if (gCalFocusTrace == 666 || gCalFocusTrace == 667) CalPortOut("\r\nPixels Out Of Range (Too Much Specular?)");
        return CAL_ABORTED;
    }
    // Empty places take over the entry above, so all seven hold usable parameters: ratings 900,
    // 700, 0 become 900, 700, 700.
    for (int i = 1; i < kCalTrials; ++i)
        if (obj->best[i].rating == 0) obj->best[i] = obj->best[i - 1];
    obj->params[CAL_FOCUS].current = obj->best[0].focus;
    obj->params[CAL_SHUTTER].current = obj->best[0].shutter;
    obj->params[CAL_GAIN].current = obj->best[0].gain;
    return CAL_CONTINUE;
}

void SendQfocusResults(AUTOCAL_OBJ* obj) {
    for (int kind = 0; kind < 2; ++kind) PickHistoryIndex(obj, kind);
}
