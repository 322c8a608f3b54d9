/*
 * Finds the lens code of the sharpest picture by sweeping codes, and runs the factory focus tests
 * built on that search. FindBestDAC is the core: GetFastDacHint makes a coarse pass to place the
 * start, a fine upward sweep follows, and PickDistanceInterp3_MFG interpolates the peak. Both
 * passes clear and refill FactoryFocusResults, so its contents belong to the latest sweep.
 * PeakFocusDACFind and doFocusNormalize add brightness control and restore the settings they
 * change, which requires SavedSettings::take before prepareFocusTest. The setup loops show live
 * contrast or sharpness, while StdDevBestFocus searches by the autocalibration's quality score and
 * leaves the table alone.
 */
#include "focus/factory_focus.h"

#include <taskLib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "acquisition/sensor.h"
#include "commands/kcmd_table.h"
#include "commands/std_ops.h"
#include "focus/autocal.h"
#include "focus/autocal_search.h"
#include "focus/factory_params.h"
#include "focus/focus_model.h"
#include "focus/image_measures.h"
#include "focus/lens_control.h"
#include "focus/quick_focus.h"
#include "focus/self_test.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/read_cycle.h"
#include "runtime/sw_watchdog.h"
#include "settings/ram_para.h"

FACT_FOCUS_SAMPLE* FactoryFocusResults;
uint16_t FactoryFocusTableSize;
int g_additionalDelayDAC = 10;
int newfactf = 1;
int ForceOldFactDacs = 0;
int gOverrideStartDAC = 0, OverriddenDacValue = 800;
int gFocusLoopSmoothAverage = 0;
int HistOrNot = 1;

namespace {

constexpr int kSettleTicks = 45;

// A nonzero gCalFocusTrace wins; at 0 the level falls back to FocusDebugVar, so the trace is
// silent when both are 0.
int traceLevel() { return gCalFocusTrace ? gCalFocusTrace : FocusDebugVar; }
bool stepTrace() { return traceLevel() == 666 || traceLevel() == 667; }

// Allocates the table at first use and keeps it for later sweeps; after a failed allocation the
// pointer stays null and the next call tries again.
bool haveTable() {
    if (!FactoryFocusResults)
        FactoryFocusResults = static_cast<FACT_FOCUS_SAMPLE*>(std::calloc(kFactoryFocusSamples, sizeof(FACT_FOCUS_SAMPLE)));
    return FactoryFocusResults != nullptr;
}

// The sharpness of a fresh frame; -1 when the frame did not come.
int freshSharpness() {
    stImageInfo* image = GetNewImage(3);
    return image ? FocusQuality(image, 0) : -1;
}

// One sweep step: the code written, the lens temperature posted every sixth code, the
// settle waited.
void writeAndSettle(uint16_t code, int index) {
    WriteToFocusNow(std::min<uint16_t>(code, kLastFactoryCode));
    if (index % 6 == 0) PostTempToFocus(GetLensTemperture());
    taskDelay(g_additionalDelayDAC + kSettleTicks);
}

// What the focus tests change in the settings, and its restore.
struct SavedSettings {
    CAMERA_BLOCK camera;
    uint8_t units, finder, focusMode;
    static SavedSettings take() {
        const RAM_PARA& p = gRamPara;
        return {p.camera, p.camera.focusUnits, p.xFinderMode, p.autoCalFocus};
    }
    void restore() const {
        gRamPara.camera = camera;
        gRamPara.camera.focusUnits = units;
        gRamPara.xFinderMode = finder;
        gRamPara.autoCalFocus = focusMode;
    }
};

// The window of the focus tests: the central half of the sensor, without binning.
void centralHalf() {
    CAMERA_BLOCK& c = gRamPara.camera;
    c.subSampling = 0;
    // A quarter in and half wide: 1280 columns give start 320 and width 640.
    c.colPointer = static_cast<uint16_t>(SensorMaxCols() / 4);
    c.rowPointer = static_cast<uint16_t>(SensorMaxRows() / 4);
    c.colWidth = static_cast<uint16_t>(SensorMaxCols() / 2);
    c.rowDepth = static_cast<uint16_t>(SensorMaxRows() / 2);
}

void prepareFocusTest() {
    centralHalf();
    gRamPara.xFinderMode = 3;
    SetIdleXTarget();
    SetAutoPhotometry(1, 1);
    SetAutoPhotometry(0, 0);
    fgrab_PrimeCamera(0);
    gbTriggerState = 0;
}

int labelPosition(uint32_t mm) {
    return gRamPara.camera.focusUnits ? CoverMMToInches(static_cast<int>(mm)) : static_cast<int>(mm);
}

// A region of the K12 rectangles: (row, column, rows, columns).
void regionCorners(int k, int32_t x[4], int32_t y[4]) {
    // Row comes before column in the arguments, and the corners go round from the top left: 10,
    // 20, 30, 40 gives (20,10), (60,10), (60,40), (20,40) as (x,y).
    uint16_t v[4];
    std::memcpy(v, &gSelfTestArgs[ST_ARG_RECTS + 8 * k], sizeof v);
    int row = v[0], col = v[1], rows = v[2], cols = v[3];
    x[0] = col;
    y[0] = row;
    x[1] = col + cols;
    y[1] = row;
    x[2] = col + cols;
    y[2] = row + rows;
    x[3] = col;
    y[3] = row + rows;
}

}  // namespace

void AddMFGFocusSampleToResults(uint16_t code, float sharpness) {
    if (!haveTable()) return;
    AppendSweepSample(FactoryFocusResults, FactoryFocusTableSize, kFactoryFocusSamples,
                      FACT_FOCUS_SAMPLE{sharpness, code}, "FactoryFocusTableSize  CLIPPED  \r\n");
}

// Resetting the count is enough: old samples stay in memory and the next sweep overwrites them
// from index 0.
int ClearFactFocusResultsHistory() {
    FactoryFocusTableSize = 0;
    return 0;
}

int CurrentFactHistoryIndex() { return FactoryFocusTableSize; }

// Refines the best sample b of n by shifting its code towards the sharper neighbour. The result is
// 65535 when there are fewer than three samples or no table.
uint16_t PickDistanceInterp3_MFG(int b, int n) {
    QuickFocusTrace("FactFocusResultSize = %d  Best=%d\r\n", n, b);
    if (n < 3 || !FactoryFocusResults) {
        QuickFocusTrace("No Size\r\n", 0, 0);
        return 65535;
    }
    if (b <= 0 || b >= n - 1) {
        QuickFocusTrace("OutOfRange\r\n", 0, 0);
        return FactoryFocusResults[std::clamp(b, 0, n - 1)].code;
    }
    const FACT_FOCUS_SAMPLE &l = FactoryFocusResults[b - 1], &c = FactoryFocusResults[b],
                            &r = FactoryFocusResults[b + 1];
    double a = l.sharpness, o = c.sharpness, f = r.sharpness, sum = a + o + f;
    // Equal neighbours put the peak on the sample itself. Three zero samples end here as well,
    // which keeps sum from being 0 in the divisions below.
    if (a == f) {
        QuickFocusTrace("Centered!\r\n", 0, 0);
        return c.code;
    }
    QuickFocusTrace(" 1-History = %d %d  \r\n", l.code, static_cast<int>(l.sharpness));
    QuickFocusTrace("BestHistory= %d %d  \r\n", c.code, static_cast<int>(c.sharpness));
    QuickFocusTrace(" 1+History = %d %d  \r\n", r.code, static_cast<int>(r.sharpness));
    double result;
    // Codes 400, 406, 412 with sharpness 800, 1000, 200 give 406 - 6 * 0.4 * 0.9 = 403.84, cut to
    // 403. The neighbour's share is below 1, so the shift stays short of its code.
    if (a >= f) result = c.code + (double(l.code) - c.code) * (a / sum) * (o / sum + a / sum);
    else result = c.code - (double(c.code) - r.code) * (f / sum) * (o / sum + f / sum);
    if (result < 0) result = 0;
    return static_cast<uint16_t>(static_cast<uint32_t>(result));
}

// Sweeps coarsely and returns a code a little below the peak, for a finer sweep to start from. It
// clears the shared table, so earlier samples are gone afterwards.
int GetFastDacHint(uint16_t start, uint16_t end) {
    if (!haveTable()) return start;
    FactoryFocusTableSize = 0;
    end = std::min<uint16_t>(end, kLastFactoryCode);
    int best = 0;
    if (start != 0 && end < start) {
        WriteToFocusNow(start);
    } else {
        // From 0 to 1023 the step is 68, which makes 16 codes; from 200 it is 823 / 12 = 68 and 13
        // codes. The floor of 1 keeps a short range from looping on one code.
        int step = std::max(start == 0 ? end / 15 : (end - start) / 12, 1);
        // Below the lowest valid sharpness, so the first frame becomes the best even when it
        // measures 0.
        float bestSharp = -1;
        int index = 0;
        for (int code = start;; code += step, ++index) {
            writeAndSettle(static_cast<uint16_t>(code), index);
            int sharp = freshSharpness();
            if (sharp >= 0) {
                if (newfactf && traceLevel()) QuickFocusTrace("Dac=[%04d]  Sharp=%d\r\n", code, sharp);
                if (static_cast<float>(sharp) > bestSharp) {
                    bestSharp = static_cast<float>(sharp);
                    // The index must be read before the sample is appended, while the table size
                    // is still the slot it will fill.
                    best = FactoryFocusTableSize;
                    if (newfactf && traceLevel())
                        QuickFocusTracef("New BEST->%d Dac=[%04d]  Sharp=%d\r\n", best, code, sharp);
                }
                AddMFGFocusSampleToResults(static_cast<uint16_t>(code), static_cast<float>(sharp));
            }
            if (code + step > end) break;
        }
        WriteToFocusNow(start);
        // Interpolates around the sample before the best. The shift stays under one step, so the
        // hint lands below the best coarse code and the fine sweep, which runs upward, starts
        // ahead of it.
        if (best != 0) --best;
    }
    int result = PickDistanceInterp3_MFG(best, FactoryFocusTableSize);
    return result > 10 ? result - 10 : 0;
}

// Returns 0 with the interpolated code and its diopter when the sharpest frame scored above 1000,
// else -1. The given start is binding just when ForceOldFactDacs is set; otherwise it bounds the
// coarse pass, whose hint replaces it.
int FindBestDAC(uint16_t* outCode, uint16_t start, uint16_t end, uint16_t step, float* outDiopter) {
    // The factory code 1024 would be the chip's code -1 (all ones): the sweep ends at
    // the chip's code 0.
    end = std::min<uint16_t>(end, kLastFactoryCode);
    // A step of 0 would never leave the first code.
    if (step == 0) step = 1;
    if (!ForceOldFactDacs) {
        TestMessageOut("\r\nDAC Fast Start Finder...\r\n");
        int hint = GetFastDacHint(start, end);
        if (newfactf) QuickFocusTrace("FastFind Starts@%d  Was@%d\r\n", hint, start);
        // Leaves four fine steps of margin before the hint: hint 300 with step 6 starts at 276,
        // and hint 20 starts at 0.
        start = static_cast<uint16_t>(hint > 4 * step ? hint - 4 * step : 0);
    }
    TestMessageOut("\r\nLocating Peak DAC\r\n");
    if (!haveTable()) return -1;
    FactoryFocusTableSize = 0;
    float best = 0;
    int bestIndex = 0, drops = 0;
    uint16_t bestCode = start;
    if (start <= end) {
        int index = 0;
        for (int code = start;; code += step, ++index) {
            writeAndSettle(static_cast<uint16_t>(code), index);
            int sharp = freshSharpness();
            // A code whose frame did not come leaves no sample, so table neighbours can be more
            // than one step apart.
            if (sharp >= 0) {
                if (stepTrace()) TestMessagef("Dac=[%04d]  Sharp=%d\r\n", code, sharp);
                auto s = static_cast<float>(sharp);
                if (s > best) {
                    best = s;
                    bestIndex = FactoryFocusTableSize;
                    bestCode = static_cast<uint16_t>(code);
                } else if (s == best) {
                    // On a tie the index moves to the later sample while bestCode keeps the first,
                    // so interpolation works from the end of a flat top.
                    bestIndex = FactoryFocusTableSize;
                } else if (s < 0.8f * best && best > 300) {
                    // Past the peak the sweep ends early: six samples below 80 % of the best are
                    // tolerated and the seventh stops it unrecorded. The count is not reset within
                    // a sweep, so they need not be consecutive.
                    if (drops >= 6) break;
                    ++drops;
                }
                AddMFGFocusSampleToResults(static_cast<uint16_t>(code), s);
            }
            if (code + step > end) break;
        }
    }
    float bestTemp = GetBestTempOfLensNow();
    if (best > 1000) {
        uint16_t code = PickDistanceInterp3_MFG(bestIndex, FactoryFocusTableSize);
        code = std::min<uint16_t>(code, kLastFactoryCode);
        // Factory codes run opposite to the chip's: 400 is 623 on the chip, and the voltage is
        // looked up by the chip's code.
        float volts = VoltsFromDAC(static_cast<uint16_t>(kLastFactoryCode - code));
        auto diopter = static_cast<float>(DiopterOutFor_T_V_25H0(bestTemp, volts));
        if (outCode) *outCode = code;
        if (outDiopter) *outDiopter = diopter;
        TestMessagef("Best DAC=[%04d]    (d=%0.05f) (V=%0.05f)\r\n\r\n", code, static_cast<double>(diopter),
                     static_cast<double>(volts));
        return 0;
    }
    // A weak peak still hands back its raw code, but outDiopter is written here just at trace
    // level 666; otherwise the caller's value stands.
    if (outCode) *outCode = bestCode;
    if (traceLevel() == 666) {
        if (outCode) *outCode = std::min<uint16_t>(PickDistanceInterp3_MFG(bestIndex, FactoryFocusTableSize), kLastFactoryCode);
        float volts = VoltsFromDAC(static_cast<uint16_t>(kLastFactoryCode - bestCode));
        auto diopter = static_cast<float>(DiopterOutFor_T_V_25H0(bestTemp, volts));
        if (outDiopter) *outDiopter = diopter;
        TestMessagef("!!! Weak_DAC=[%04d]    (d=%0.05f) (V=%0.05f) !!!\r\n\r\n", bestCode, static_cast<double>(diopter),
                     static_cast<double>(volts));
    }
    return -1;
}

// Steps the exposure until the mean grey level lies within half the band of the target. The result
// is 0 when it does, 1 when a limit, an abort or 200 tries ended the search, and 2 when a frame
// did not come.
int SetBrightnessLevelMean(uint8_t target, uint8_t band) {
    AUTOCAL_OBJ* obj = GetAutoCalObjPtr();
    if (obj) {
        obj->camera.exposure = gRamPara.camera.exposure;
        obj->camera.gain = gRamPara.camera.gain;
        obj->photometryRunning = 0;
    }
    const int32_t limit = isShutterCapped() ? static_cast<int32_t>(GetPwrStrobeMaxExposureTime())
                                            : static_cast<int32_t>(GetAEC_AGC_MaxExposure());
    SetIdleXTarget();
    gbTriggerState = 0;
    TestMessageOut("Setting Brightness Level...");
    if (!GetNewImage(3)) return 2;
    // Target 120 with band 20 accepts means from 110 to 130.
    const int half = (band / 2) & 127, low = target - half, high = target + half;
    int32_t e = gRamPara.camera.exposure;
    auto hardLimit = [](int result) {
        TestMessageOut(" Continue using Hardlimit\r\n");
        return result;
    };
    for (int step = 0;; ++step) {
        stImageInfo* image = GetNewImage(3);
        if (!image) return 2;
        IMAGE_STATS st;
        histogram_stats(image, &st);
        if (st.mean > high) {
            // Down by an eighth, up by a fifth: 800 falls to 700, but 700 rises to 840, so a
            // reversal does not land on the same exposure again.
            e -= e / 8;
            if (stepTrace()) TestMessagef(" DOWN:Avg=%d  SP=%d  Exposure = %d\r\n", st.mean, target, e);
        } else if (st.mean < low) {
            e += e / 5;
            if (stepTrace()) TestMessagef("UP:  Avg=%d  SP=%d  Exposure = %d\r\n", st.mean, target, e);
        } else {
            TestMessageOut("Brightness Set.\r\n");
            return 0;
        }
        gRamPara.camera.exposure = e;
        if (obj) obj->camera.exposure = e;
        // This floor also keeps the integer steps alive: at 60 an eighth is still 7, while below 8
        // it would be 0.
        if (e < 60) {
            TestMessagef("Shutter Hit Lower Limit @ %d\r\n", e);
            return hardLimit(1);
        }
        if (e > limit) {
            TestMessagef("Shutter Upper Limit @ %d\r\n", e);
            return hardLimit(1);
        }
        if (SelftestDetectAbort() || step + 1 >= 200) return hardLimit(1);
    }
}

int PeakFocusDACFind() {
    // The argument counts tens of ticks, and the delay it sets outlasts the test.
    if (gSelfTestArgs[0]) g_additionalDelayDAC = gSelfTestArgs[0] * 10;
    FocusAllow(0);
    const SavedSettings saved = SavedSettings::take();
    const int savedTrace = gCalFocusTrace;
    prepareFocusTest();
    gRamPara.camera.illumBrightness = 3;
    // Without a trace level the sweep would print no line for its codes; the caller's level comes
    // back at the end.
    if (traceLevel() == 0) gCalFocusTrace = 667;
    int result = 0;
    for (;;) {
        TestMessageOut("\r\n------------------------------\r\n");
        TestMessageOut("PRESS G to start @ 0 else 1-9 for 100 - 900 starting position\r\n");
        uint8_t key = WaitForNewKey();
        uint16_t start = key >= '1' && key <= '9' ? static_cast<uint16_t>((key - '0') * 100) : 0;
        GetLensTemperture();
        SetBrightnessLevelMean(120, 20);
        uint16_t code = 0;
        float diopter = 0;
        // A failed search leaves the loop through break, so the restore below runs on that path
        // too.
        if (FindBestDAC(&code, start, kLastFactoryCode, 2, &diopter) != 0) {
            TestMessageOut("Error in DAC Find...\r\n");
            result = 2;
            break;
        }
        result = 0;
        const int32_t offset = gRamFactory.lensZeroOffset;
        if (saved.units == 1) {
            TestMessagef("\r\nNote that target is %0.02f\" Farther due to Lens Offset in the case.\r\n",
                         CoverMMToInches(offset) / 100.0);
        } else {
            TestMessagef("\r\nNote that target is %dmm Farther due to Lens Offset in case\r\n", offset);
        }
        TestMessagef("\r\n\r\nINVERT DAC:   %04d\r\nREAL DAC:  %04d\r\n", code, kLastFactoryCode - code);
        TestMessagef("V(rms): %0.03fV\r\n",
                     static_cast<double>(VoltsFromDAC(static_cast<uint16_t>(kLastFactoryCode - code))));
        TestMessagef("Est. Diopter: %0.05f\r\n", static_cast<double>(diopter));
        TestMessagef("System Temp: %dC\r\n", static_cast<int>(GetBestTempOfLensNow()));
        TestMessageOut("\r\nPRESS X to exit or any other key to try again\r\n");
        key = WaitForNewKey();
        if (key == 'x' || key == 'X') break;
    }
    FocusAllow(1);
    gCalFocusTrace = savedTrace;
    saved.restore();
    SetIdleXTarget();
    TestMessageOut("\r\nEXITTING TEST...\r\n");
    return result;
}

int InsideLabelPosition() { return labelPosition(gRamFactory.distIn); }
int CenterLabelPosition() { return labelPosition(gRamFactory.distCent); }
int OutsideLabelPosition() { return labelPosition(gRamFactory.distOut); }
int FarOutsideLabelPosition() { return labelPosition(gRamFactory.distFarOut); }

void focusNormTestMsg(int stage) {
    const uint32_t lp[4] = {gRamFactory.lpIn, gRamFactory.lpCent, gRamFactory.lpOut, gRamFactory.lpFarOut};
    const int pos[4] = {InsideLabelPosition(), CenterLabelPosition(), OutsideLabelPosition(), FarOutsideLabelPosition()};
    char lpText[4][16], posText[4][16];
    const bool inch = gRamPara.camera.focusUnits == 1;
    // The operator places the target by the distance less the case offset: a label position of 100
    // mm with an offset of 8 reads 092mm.
    const int offset = inch ? CoverMMToInches(gRamFactory.lensZeroOffset) : gRamFactory.lensZeroOffset;
    for (int i = 0; i < 4; ++i) {
        std::snprintf(lpText[i], sizeof lpText[i], "%0.02f", lp[i] / 100.0);
        if (inch) std::snprintf(posText[i], sizeof posText[i], "%0.02f\"", (pos[i] - offset) / 100.0);
        else std::snprintf(posText[i], sizeof posText[i], "%03dmm", pos[i] - offset);
    }
    TargetXLED(1);
    switch (stage) {
    case 0:
        TestMessagef("\r\nLine Pairs %s,  %s,  %s,  and  %s lp/mm\r\n\r\n", lpText[0], lpText[1], lpText[2], lpText[3]);
        TestMessagef("Press Any Key when %s lp/mm is @ %s\" \r\n", lpText[0], posText[0]);
        break;
    case 1:
    case 2: TestMessagef("Press any Key when %s lp/mm is @ %s \r\n", lpText[stage], posText[stage]); break;
    default: TestMessagef("Press any Key when %s lp/mm is @ %s\r\n", lpText[3], posText[3]); break;
    }
    WaitForNewKey();
    TargetXLED(0);
}

// Finds the peak code at four target positions that the operator sets in turn, then prints
// position and diopter pairs and hands the lens temperature to FPM_SetLensCalTemp. A failed sweep
// returns 1; an abort returns 0 without printing points.
int doFocusNormalize() {
    if (gSelfTestArgs[0]) g_additionalDelayDAC = gSelfTestArgs[0] * 10;
    UpdateTheCurveParams(1);
    taskDelay(300);
    const SavedSettings saved = SavedSettings::take();
    prepareFocusTest();
    FocusAllow(0);
    auto restore = [&] {
        FocusAllow(1);
        saved.restore();
        SetIdleXTarget();
    };
    auto failed = [&] {
        TestMessageOut("EXITING...\r\n");
        restore();
        TestMessageOut("\r\nEND_CURVE_POINTS\r\n");
        return 1;
    };
    auto aborted = [&] {
        restore();
        return 0;
    };
    uint16_t d[4] = {};
    float p[4] = {};
    // Each stage: prompt, brightness, lens temperature, a sweep starting past the last.
    struct Sweep {
        int from, end, step;
    };
    if (!gOverrideStartDAC) OverriddenDacValue = 0;
    for (int stage = 0; stage < 4; ++stage) {
        if (SelftestDetectAbort()) return aborted();
        focusNormTestMsg(stage);
        SetBrightnessLevelMean(120, 20);
        PostTempToFocus(GetLensTemperture());
        if (SelftestDetectAbort()) return aborted();
        // Rebuilt in each pass, because the starts depend on the codes found so far: a peak at 300
        // in stage 0 starts stage 1 at 400. Entries for later stages mean nothing until their
        // turn.
        const Sweep sweeps[4] = {{OverriddenDacValue, 800, 6},
                                 {d[0] + 100, kLastFactoryCode, 4},
                                 {d[1] + 25, kLastFactoryCode, 2},
                                 {d[2] + 10, kLastFactoryCode, 2}};
        const Sweep& s = sweeps[stage];
        if (FindBestDAC(&d[stage], static_cast<uint16_t>(s.from), static_cast<uint16_t>(s.end),
                        static_cast<uint16_t>(s.step), &p[stage]) != 0)
            return failed();
    }
    PostTempToFocus(GetLensTemperture());
    float temperature = GetBestTempOfLensNow();
    if (stepTrace()) TestMessagef("\r\nDACS  IN=%04d  CENT=%d OUT=%d   FAR=%d\r\n", d[0], d[1], d[2], d[3]);
    TestMessagef("\r\n\r\nSTART_CURVE_POINTS:\r\n%d,  %f\r\n", InsideLabelPosition(), static_cast<double>(p[0]));
    TestMessagef("%d,  %f\r\n", CenterLabelPosition(), static_cast<double>(p[1]));
    TestMessagef("%d,  %f\r\n", OutsideLabelPosition(), static_cast<double>(p[2]));
    TestMessagef("%d,  %f\r\n:END_CURVE_POINTS\r\n", FarOutsideLabelPosition(), static_cast<double>(p[3]));
    // Reached after four good sweeps, so a failed or aborted run does not make this call.
    FPM_SetLensCalTemp(static_cast<uint32_t>(temperature));
    if (stepTrace()) TestMessagef("\r\nDACS  IN=%04d  CENT=%d OUT=%d   FAR=%d\r\n", d[0], d[1], d[2], d[3]);
    restore();
    return 0;
}

int FocusSetupLoop(int level) {
    fgrab_reset(3);
    ClearRXHistory();
    TestMessageOut(" \r\n");
    if (level == 2) return FocusSetupLoopEdges();
    int regions = gSelfTestArgs[0];
    if (regions > 3) {
        regions = 3;
        gSelfTestArgs[0] = 3;
    }
    while (!HitReturn()) {
        stImageInfo* image = GetNewImage(3);
        if (!image) continue;
        if (regions > 0) {
            int contrast[3] = {};
            for (int k = 0; k < regions; ++k) {
                int32_t x[4], y[4];
                regionCorners(k, x, y);
                IMAGE_STATS st;
                histogram_stats_Region(image, &st, x, y);
                contrast[k] = st.high10 - st.low10;
            }
            if (regions == 1) TestMessagef("\r%03d", contrast[0]);
            else if (regions == 2) TestMessagef("\r%03d    %03d", contrast[0], contrast[1]);
            else TestMessagef("\r%03d    %03d    %03d", contrast[0], contrast[1], contrast[2]);
        } else if (HistOrNot) {
            IMAGE_STATS st;
            histogram_stats(image, &st);
            TestMessagef("\r%03d", st.high10 - st.low10);
        } else {
            TestMessagef("\r%d          ", FocusQuality(image, 0));
        }
    }
    TestMessageOut("\r\nExit Focus Loop.\r\n");
    return 0;
}

int FocusSetupLoopEdges() {
    // A shift above 30 falls back to 0, since shifting an int by its width or more is undefined.
    const int shift = gSelfTestArgs[0] <= 30 ? gSelfTestArgs[0] : 0;
    ClearRXHistory();
    fgrab_reset(3);
    int peak = 0;
    while (!HitReturn()) {
        stImageInfo* image = GetNewImage(3);
        if (!image) continue;
        long sum = FocusQuality(image, 0) >> shift;
        // Counts the frames that came, so a missing one does not pull the mean down.
        int frames = 1;
        for (int i = 0; i < gFocusLoopSmoothAverage; ++i) {
            stImageInfo* more = GetNewImage(3);
            if (!more) continue;
            sum += FocusQuality(more, 0) >> shift;
            ++frames;
        }
        int value = static_cast<int>(sum / frames);
        peak = std::max(peak, value);
        // A peak of 500 sets the mark at 450; a value of 460 then shows 92 % and the pointer.
        int threshold = peak * 90 / 100;
        int percent = peak ? value * 100 / peak : 0;
        if (value > threshold) TestMessagef("\r%03d   %03d%%   %d      ^    ", threshold, percent, value);
        else TestMessagef("\r%03d   %03d%%   %d          ", threshold, percent, value);
        taskDelay(gFocusLoopSmoothAverage ? 5 : 80);
    }
    TestMessageOut("\r\nExit Focus Loop.\r\n");
    return 0;
}

// Sweeps upward from *code and takes the middle of the range with the best quality score. Returns
// 1 when the scores differ by more than 4, else CAL_ABORTED; once the sweep is complete the code
// is overwritten in both cases.
int StdDevBestFocus(uint16_t* code, int step) {
    if (!code || step <= 0) return CAL_ABORTED;
    AUTOCAL_OBJ* obj = GetAutoCalObjPtr();
    if (!obj) return CAL_ABORTED;
    const SavedSettings saved = SavedSettings::take();
    gRamPara.xFinderMode = 0;
    SetIdleXTarget();
    WriteToFocusNow(std::min<uint16_t>(*code, kLastFactoryCode));
    taskDelay(kSettleTicks);
    ResetRead(4);
    fgrab_InitCameraParam();
    gRamPara.autoCalFocus = CAL_PARAM_QUICK;
    obj->mode = CAL_MODE_WHITE_BALANCE;
    obj->argument = 0;
    AutoCalInit(obj);
    obj->focusMode = CAL_PARAM_QUICK;
    if (obj->units == 1) {
        // 100 to 3600 hundredths of an inch is 25 to 914 mm, nearly the range of the other branch.
        obj->focusNear = 100;
        obj->focusFar = 3600;
    } else {
        obj->focusNear = 25;
        obj->focusFar = 920;
    }
    // Exits after this point go through here, or the settings and the image system would stay as
    // the search left them.
    auto finish = [&](int result) {
        StopImageSystem();
        saved.restore();
        obj->pass = CAL_PASS_IDLE;
        return result;
    };
    TestMessageOut("Setting Brightness\r\n");
    if (QuickFocus(obj) == CAL_ABORTED) return finish(CAL_ABORTED);
    if (stepTrace()) TestMessagef("Shutter= %d  Gain= %d\r\n", gRamPara.camera.exposure, gRamPara.camera.gain);
    TestMessageOut("Locating Peak DAC\r\n");
    int start = *code;
    int plateauStart = start, plateauEnd = start, maximum = 0, minimum = 255;
    if (start <= kLastFactoryCode) {
        bool firstCode = true;
        for (int c = start;; c += step) {
            obj->params[CAL_FOCUS].current = c;
            WriteToFocusNow(static_cast<uint16_t>(c));
            taskDelay(kSettleTicks);
            if (!TryCurrentParam(obj, 1)) return finish(CAL_ABORTED);
            ProcessParamResults(obj);
            // Picks the latest trial in the ring. Adding kCalTrials before the second remainder
            // turns an index of -1, from a count of 0, into the last slot.
            int q = obj->trials[((obj->trialCount - 1) % kCalTrials + kCalTrials) % kCalTrials].qualityScore;
            QuickFocusTrace("Dac=%04d  Sharp=%3d\r\n", c, q);
            if (!firstCode) {
                if (q == 0) {
                    // A score of 0 restarts the search for the maximum, and the minimum stays 0
                    // from then on, so a later peak above 4 is enough to succeed.
                    maximum = minimum = 0;
                    plateauEnd = c;
                } else {
                    minimum = std::min(minimum, q);
                    // Ties move the end but not the start: a top score at 500, 504 and 508 gives
                    // the range 500 to 508 and the code 504.
                    if (q >= maximum) plateauEnd = c;
                    if (q > maximum) {
                        plateauStart = c;
                        maximum = q;
                    }
                }
            }
            firstCode = false;
            if (c + step > kLastFactoryCode) break;
        }
    }
    *code = static_cast<uint16_t>(plateauStart + (plateauEnd - plateauStart) / 2);
    QuickFocusTrace("\r\n Peak DAC=%04d \r\n", *code, 0);
    int result = maximum - minimum > 4 ? 1 : CAL_ABORTED;
    if (result != 1) TestMessageOut("FAILED to locate focus\r\n");
    return finish(result);
}
