/*
 * Balances the colours of the sensor by capturing a white sheet over and over while the red, green
 * and blue gains climb from zero. PerformWhiteBalance owns a private camera record for the run; it
 * captures through CaptureWhiteBalanceImageToProcess, turns the frame into three means with
 * RgbAverage and compares them after the colour temperature is applied. WhiteBalanceCalibrate
 * wraps that search with the exposure setup and copies the resulting gains into the factory record
 * and the K544 defaults. The shell functions run either of these, print or restore gains, or set
 * up the next run through the globals StaticColorTemp, sWbROI and bROIUpdated, so they have to be
 * called before it.
 */
#include "focus/white_balance.h"

#include <semLib.h>
#include <taskLib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "acquisition/app_io.h"
#include "acquisition/camera_capture.h"
#include "acquisition/digital_io.h"
#include "acquisition/digitizer.h"
#include "acquisition/sensor.h"
#include "commands/kcmd_table.h"
#include "commands/std_ops.h"
#include "focus/autocal.h"
#include "focus/factory_params.h"
#include "focus/self_test.h"
#include "reader/frame_grabber.h"
#include "reader/selftest_image.h"
#include "settings/ram_para.h"

COLOR_TEMP StaticColorTemp;
WB_ROI sWbROI;
uint8_t bROIUpdated;
int gSnoopWhtBalOp, gSeeResultofwb, wbNoisy, gOverrrideType;

namespace {

// Index order of the mean and gain arrays here. SetWhiteBalance and the capture call take red,
// blue, green instead, so gains are passed by name and not by position.
enum { R = 0, G = 1, B = 2 };
constexpr int kFrameTicks = 1000;

// Positions (row, column) of red, the two greens and blue in a 2 x 2 cell by order.
struct CellLayout {
    int red[2], green1[2], green2[2], blue[2];
};
// Indexed by the colour order. Order 1, for example, has red at the top left, blue at the bottom
// right and the greens on the other diagonal.
constexpr CellLayout kLayouts[4] = {
    {{1, 1}, {0, 1}, {1, 0}, {0, 0}},
    {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
    {{0, 1}, {0, 0}, {1, 1}, {1, 0}},
    {{1, 0}, {0, 0}, {1, 1}, {0, 1}},
};

void say(uint8_t verbose, const char* text) {
    if (verbose) TestMessageOut(text);
}

// A mean adjusted by the colour temperature: percentages scale it (at most 255),
// offsets shift it (within 0..255).
int adjust(const COLOR_TEMP& t, int channel, int mean) {
    if (t.mode == 0) return mean;
    int v = channel == R ? t.red : channel == G ? t.green : t.blue;
    if (t.kind == 1) return v > 0 ? std::min(mean * 100 / v, 255) : mean;
    return std::clamp(mean - v, 0, 255);
}

// The set point of a target under the colour temperature.
int targetFor(const COLOR_TEMP& t, int channel, int target) {
    if (t.mode == 0) return target;
    int v = channel == R ? t.red : channel == G ? t.green : t.blue;
    if (t.kind == 1) return v > 0 ? target * 100 / v : target;
    return target - v;
}

// The text starts with a carriage return and has no line feed, so successive steps overwrite one
// console line.
void resultLine(uint8_t verbose, const uint8_t means[3], const int gains[3]) {
    if (verbose)
        TestMessagef("\rR=%03d:%d, G=%03d:%d, B=%03d:%d    ", means[R], gains[R], means[G], gains[G], means[B],
                     gains[B]);
}

}  // namespace

// Sums whole 2 x 2 cells; an odd last row or column is left out, so 5 columns give two cells per
// row pair. Rows must lie packed, cols bytes apart, and the window must start on a cell boundary
// or the colours change places.
void RgbAverage(uint8_t out[3], const uint8_t* buffer, int order, int cols, int rows) {
    if (gOverrrideType) {
        order = gOverrrideType - 1;
        if (gSeeResultofwb) std::printf("Overrride Color =%d\r\n", order);
    }
    // The mask keeps the index within the four layouts whatever order or override was given.
    const CellLayout& l = kLayouts[order & 3];
    uint64_t red = 0, green1 = 0, green2 = 0, blue = 0, cells = 0;
    for (int y = 0; y + 1 < rows; y += 2)
        for (int x = 0; x + 1 < cols; x += 2) {
            auto at = [&](const int p[2]) { return buffer[static_cast<size_t>(y + p[0]) * cols + x + p[1]]; };
            red += at(l.red);
            green1 += at(l.green1);
            green2 += at(l.green2);
            blue += at(l.blue);
            ++cells;
        }
    // A window smaller than one cell reports black instead of dividing by zero.
    if (cells == 0) {
        out[R] = out[G] = out[B] = 0;
        return;
    }
    out[R] = static_cast<uint8_t>(red / cells);
    // A cell holds two greens, hence twice the divisor: sums of 400 and 420 over 4 cells give 820
    // / 8 = 102.
    out[G] = static_cast<uint8_t>((green1 + green2) / (2 * cells));
    out[B] = static_cast<uint8_t>(blue / cells);
    if (gSeeResultofwb) {
        std::printf("\r\n R=[%03d]   G=[%03d]   B=[%03d]       Cf%d\r\n", out[R], out[G], out[B], order);
        int g1 = static_cast<int>(green1 / cells), g2 = static_cast<int>(green2 / cells);
        if (std::abs(g1 - g2) > 3) std::printf("!!! G1=[%03d] != G2=[%03d] || AVG=[%03d] !!!\r\n", g1, g2, out[G]);
    }
}

uint8_t* CaptureWhiteBalanceImageToProcess(const WB_CAPTURE* c, CAMERA_SYSTEM* record) {
    // Drains signals left from earlier frames; otherwise the wait below could end at once on an
    // old signal, before this frame is in the buffer.
    while (semTake(record->frameSem, NO_WAIT) == OK) {
    }
    sysDigitSetupStartDMA(0, c->gain, c->exposure, c->buffer, 0, c->x, c->y, c->cols, c->rows, 0, c->red, c->blue,
                          c->green);
    if (semTake(record->frameSem, kFrameTicks) != OK) {
        TestMessageOut("\r\nFRAME TIMEOUT (selftest)!!!!\r\n");
        if (camera_frame_pending()) camera_AbortCapture();
        return nullptr;   // the buffer still holds the frame before: nothing to measure
    }
    // Has to follow the frame signal and precede the first read of the pixels, so that the means
    // come from what the DMA wrote and not from stale cache lines.
    sysDigitFlushCachedPixels(c->buffer, 0, c->rows, c->cols);
    return c->buffer;
}

// Runs in three stages: one frame at zero gain to check the light and choose the reference, the
// step-by-step climb, then a possible one-step correction. Once the settings below are changed,
// every return passes through finish, which puts them back.
int PerformWhiteBalance(uint8_t verbose, uint8_t target) {
    auto* record = static_cast<CAMERA_SYSTEM*>(std::calloc(1, sizeof(CAMERA_SYSTEM)));
    if (!record) return 1;
    // The search works on this copy because a one-shot request is cleared from the global before
    // the climb begins.
    const COLOR_TEMP temp = StaticColorTemp;
    const uint32_t photometry = GetAutoPhotometryStatus();
    AUTOCAL_OBJ* obj = GetAutoCalObjPtr();
    // Status 1 stands while the run lasts; finish replaces it with 0 for success or 2 for failure.
    SetKivCalStatus(1);
    const int maxGain = SensorMaxWbalGain();
    if (obj) {
        obj->pass = CAL_PASS_WHITE_BALANCE;
        obj->progress = 0;
        obj->progressBase = 0;
        obj->progressSpan = 100;
        obj->stepsDone = 0;
        // The climb takes at most one step per gain value, so the highest gain is also the step
        // count for the progress figure.
        obj->totalSteps = static_cast<uint16_t>(maxGain);
    }
    SetAutoPhotometry(0, 0);
    const uint8_t finder = gRamPara.xFinderMode;
    gRamPara.xFinderMode = 0;
    SetTargetOverride(0);
    TargetXLED(0);
    taskDelay(10);
    // Undoes the changes made above; automatic photometry is switched on again only if it was on
    // before. It does not touch the camera record, which the caller must have freed already.
    auto finish = [&](int result) {
        if (obj) {
            obj->progress = 100;
            obj->pass = CAL_PASS_IDLE;
        }
        if (photometry) SetAutoPhotometry(1, 0);
        SetKivCalStatus(result == 0 ? 0 : 2);
        gRamPara.xFinderMode = finder;
        SetIdleXTarget();
        return result;
    };
    if (ConnectCameraSystem(record) != 0) {
        std::free(record);
        return finish(1);
    }
    // The failure exit while the record is connected: disconnect, free, then finish. It must not
    // be used after the record has been freed at the end of the search.
    auto release = [&](int result) {
        DisconnectCameraSystem(record);
        std::free(record);
        return finish(result);
    };

    const int order = GetRGBformat();
    const int before[3] = {GetColorRedGain(), GetColorGreenGain(), GetColorBlueGain()};
    uint16_t x, y, cols, rows;
    // A window from set_wbROI is used for one run and taken as it stands. The flag is cleared
    // here, so the next run goes back to the sensor window even if this one fails.
    if (bROIUpdated) {
        bROIUpdated = 0;
        x = static_cast<uint16_t>(sWbROI.col);
        y = static_cast<uint16_t>(sWbROI.row);
        cols = static_cast<uint16_t>(sWbROI.width);
        rows = static_cast<uint16_t>(sWbROI.depth);
    } else {
        x = static_cast<uint16_t>(GetSensorColIndex());
        y = static_cast<uint16_t>(GetSensorRowIndex());
        cols = static_cast<uint16_t>(SensorMaxCols());
        rows = static_cast<uint16_t>(SensorMaxRows());
        if (gSnoopWhtBalOp)
            std::printf("\r\nSENSORE POLL:Xoff=%d  Yoff=%d  X=%d  Y=%d  rgbFormat=%d \r\n", x, y, cols, rows, order);
        // The size is already the full sensor, so a nonzero offset overruns it and is reset: with
        // 1280 columns and an offset of 8, 1288 exceeds 1280 and x becomes 0.
        if (x + cols > SensorMaxCols()) {
            x = 0;
            cols = static_cast<uint16_t>(SensorMaxCols());
        }
        if (y + rows > SensorMaxRows()) {
            y = 0;
            rows = static_cast<uint16_t>(SensorMaxRows());
        }
        // Both values go in by address, so the capture and the averaging use the offset and size
        // that this call leaves behind.
        HalfTheWOIForWB(&x, &cols);
        HalfTheWOIForWB(&y, &rows);
    }
    if (gSnoopWhtBalOp) std::printf("\r\nXoff=%d  Yoff=%d  X=%d  Y=%d  rgbFormat=%d \r\n", x, y, cols, rows, order);

    WB_CAPTURE cap{record->frameBuffer,
                   uint32_t{cols} * rows,
                   GetSensorGain(),
                   GetSensorExposure(),
                   x,
                   y,
                   cols,
                   rows,
                   0,
                   0,
                   0};
    int gains[3] = {0, 0, 0};
    uint8_t means[3];
    // Copies the current gains into the capture request each time, so a gain changed in the loop
    // takes effect with the next frame. On a timeout it returns false and leaves the output unset.
    auto measure = [&](uint8_t out[3]) {
        cap.red = gains[R];
        cap.green = gains[G];
        cap.blue = gains[B];
        uint8_t* pixels = CaptureWhiteBalanceImageToProcess(&cap, record);
        if (!pixels) return false;
        RgbAverage(out, pixels, order, cols, rows);
        return true;
    };
    if (!measure(means)) return release(1);
    // This frame was taken at gain zero. The search works by raising gains, so a channel already
    // above 225 leaves too little room and the run stops with the earlier gains put back.
    if (means[R] > 225 || means[G] > 225 || means[B] > 225) {
        TestMessageOut("\r\nLumanince is saturated, reduce gain or exposure and try again...\r\n");
        SetWhiteBalance(0, before[R], before[B], before[G]);
        return release(1);
    }

    // Clears a one-shot request and keeps a repeating one. The exits above come before this line,
    // so a run that ends on a timeout or on saturation there leaves the request for the next try.
    if (StaticColorTemp.mode != 2) StaticColorTemp = COLOR_TEMP{};
    int setPoint[3];
    for (int ch = 0; ch < 3; ++ch)
        setPoint[ch] = target ? targetFor(temp, ch, target) : adjust(temp, ch, means[ch]);
    if (gSnoopWhtBalOp)
        std::printf("\r\nPre Setpoints  R[%d] G[%d] B[%d] \r\n\r\n", setPoint[R], setPoint[G], setPoint[B]);

    // The reference channel is not adjusted: with a target every channel follows it.
    int reference = -1;
    // Without a target the brightest channel becomes the reference, since the others can be raised
    // to it while gains cannot go below zero. Means of R 90, G 120, B 70 choose green; on a tie
    // green comes first, then red.
    if (!target) {
        if (setPoint[G] >= setPoint[R] && setPoint[G] >= setPoint[B]) reference = G;
        else if (setPoint[R] >= setPoint[G] && setPoint[R] >= setPoint[B]) reference = R;
        else reference = B;
    }
    bool settled[3] = {false, false, false};
    int shortfall[3] = {0, 0, 0};
    if (reference >= 0) settled[reference] = true;
    uint8_t adjusted[3] = {0, 0, 0};
    // Each pass takes one frame and moves each unsettled channel by at most one gain step.
    for (int step = 0; step < maxGain && !(settled[R] && settled[G] && settled[B]); ++step) {
        if (obj) {
            ++obj->stepsDone;
            // With 64 steps and a span of 100 from base 0, step 16 shows 25.
            if (obj->totalSteps) obj->progress = static_cast<uint8_t>(obj->progressBase + obj->stepsDone * obj->progressSpan / obj->totalSteps);
        }
        if (!measure(means)) return release(1);
        for (int ch = 0; ch < 3; ++ch) adjusted[ch] = static_cast<uint8_t>(adjust(temp, ch, means[ch]));
        if (gSnoopWhtBalOp) {
            std::printf("\r\n    Loop Raw  R[%d] G[%d] B[%d] \r\n", means[R], means[G], means[B]);
            std::printf("Loop Setpoints  R[%d] G[%d] B[%d] \r\n\r\n", adjusted[R], adjusted[G], adjusted[B]);
        }
        // The reference is read from the same frame as the other channels, so a change of light
        // between frames moves the aim along with them.
        int aim = reference >= 0 ? adjusted[reference] : setPoint[G];
        for (int ch : {G, R, B}) {
            if (settled[ch]) continue;
            int channelAim = reference >= 0 ? aim : setPoint[ch];
            int v = adjusted[ch];
            if (v < channelAim) {
                // Remembers how far below the aim this gain was, for the choice between the two
                // neighbouring gains once the aim is reached.
                shortfall[ch] = channelAim - v;
                if (gains[ch] < maxGain) ++gains[ch];
            } else {
                settled[ch] = true;
                // Keeps the closer of the last two gains, the lower one on a tie. With aim 120,
                // gain 5 gave 112 (8 short); if gain 6 gives 126 it stays, if it gives 129 (9
                // over) the gain returns to 5. A channel that met the aim at gain 0 stays there.
                if (v - channelAim >= shortfall[ch] && gains[ch] > 0) --gains[ch];
            }
        }
        resultLine(verbose, adjusted, gains);
        SendKivCalProgress();
    }
    resultLine(verbose, adjusted, gains);
    if (gSnoopWhtBalOp) std::printf("\r\nChecking For Ranges Color Ranges ...\r\n");

    // One step of tuning on the drift of three readings.
    if (gains[R] && gains[G] && gains[B] && gains[R] < maxGain && gains[G] < maxGain && gains[B] < maxGain) {
        if (gSnoopWhtBalOp)
            std::printf("\rFineTunePass! \r\nStarting Values \r\n\rG=%d:@%d, R=%d:@%d, B=%d:@%d    ", adjusted[G],
                        gains[G], adjusted[R], gains[R], adjusted[B], gains[B]);
        // Nine frames at unchanged gains: each of the three readings averages three frames to
        // smooth out noise.
        int reading[3][3];
        for (int k = 0; k < 3; ++k) {
            int sum[3] = {0, 0, 0};
            for (int f = 0; f < 3; ++f) {
                uint8_t m[3];
                if (!measure(m)) return release(1);
                for (int ch = 0; ch < 3; ++ch) sum[ch] += adjust(temp, ch, m[ch]);
            }
            for (int ch = 0; ch < 3; ++ch) reading[k][ch] = sum[ch] / 3;
        }
        if (gSnoopWhtBalOp) {
            const char* names[3] = {"R", "G", "B"};
            std::printf("\r\nAverages:");
            for (int ch = 0; ch < 3; ++ch)
                std::printf("\r\n%s: (-1)[%03d](+1) [%03d][%03d][%03d]", names[ch], gains[ch], reading[0][ch],
                            reading[1][ch], reading[2][ch]);
        }
        if (reading[1][R] == reading[1][G] && reading[1][G] == reading[1][B]) {
            if (gSnoopWhtBalOp) std::printf("\r\nUsing Original Values\r\n");
        } else {
            int sum[3] = {0, 0, 0};
            // The sums stay undivided, so a difference of 3 here is one brightness level.
            for (int ch = 0; ch < 3; ++ch) sum[ch] = reading[0][ch] + reading[1][ch] + reading[2][ch];
            if (gSnoopWhtBalOp)
                std::printf("\r\nColor Drift Centers:\r\n   R:%d  G:%d  B:%d \r\n", sum[R] / 3, sum[G] / 3, sum[B] / 3);
            // Green is the yardstick and keeps its gain. With a green sum of 360, red or blue goes
            // up a step at 358 or less and down a step at 364 or more; 359 to 363 is left alone.
            for (int ch : {R, B}) {
                if (sum[ch] + 1 < sum[G]) {
                    ++gains[ch];
                    if (gSnoopWhtBalOp) std::printf(ch == R ? "R+1 " : "B+1 ");
                } else if (sum[G] < sum[ch] - 3) {
                    --gains[ch];
                    if (gSnoopWhtBalOp) std::printf(ch == R ? "R-1 " : "B-1 ");
                }
            }
            if (gSnoopWhtBalOp) std::printf("\r\nNew Gains are R:%d  G:%d  B:%d \r\n", gains[R], gains[G], gains[B]);
        }
    }
    resultLine(verbose, adjusted, gains);
    DisconnectCameraSystem(record);
    std::free(record);
    // A channel that has not reached its aim within the allowed steps fails the run, and the gains
    // found are neither applied nor stored. The record is already freed, hence finish and not
    // release.
    if (!(settled[R] && settled[G] && settled[B])) return finish(1);
    SetWhiteBalance(0, gains[R], gains[B], gains[G]);
    // The settings take the gains read back after they were applied, not the search's own numbers.
    gRamPara.redGain = static_cast<uint16_t>(GetColorRedGain());
    gRamPara.blueGain = static_cast<uint16_t>(GetColorBlueGain());
    gRamPara.greenGain = static_cast<uint16_t>(GetColorGreenGain());
    return finish(0);
}

// The camera exposure and gain settings are borrowed for the run: both are put back before
// fgrab_PrimeCamera, on success and on failure. The gain argument counts only with a nonzero
// exposure.
int WhiteBalanceCalibrate(uint8_t verbose, uint16_t exposure, uint8_t gain, uint8_t target) {
    if (!GetSensorColorConfig()) {
        TestMessageOut("Not color configuration\r\n");
        return 0;
    }
    if (verbose) {
        TestMessageOut("\n\rBegin White Balance Calibration :");
        TestMessageOut("\n\rPlace White Paper at Focal Distance & Press ENTER when READY.\n\r");
        // Waits without a time limit, so verbose needs an operator at the port.
        while (!HitReturn()) {
        }
    }
    const int32_t savedExposure = gRamPara.camera.exposure;
    const uint8_t savedGain = gRamPara.camera.gain;
    auto restore = [&] {
        gRamPara.camera.exposure = savedExposure;
        gRamPara.camera.gain = savedGain;
    };
    if (exposure) {
        SetSensorExposure(exposure);
        SetSensorGain(gain);
    } else {
        say(verbose, "Setting Brightness\r\n");
        // Saved around the automatic calibration so that the port hold is the same afterwards,
        // whatever that call does to it.
        int8_t hold = HoldCommPort;
        int brightness = AutoCal(CAL_MODE_WHITE_BALANCE, 4);
        HoldCommPort = hold;
        if (brightness != CAL_DONE) {
            // Without its brightness the balance would be measured on a wrong exposure:
            // the calibration fails here.
            say(verbose, "Failed Brightness\r\n");
            restore();
            say(verbose, "\n\rEnd of White Balance Calibration:");
            say(verbose, "  FAILED\r\n");
            fgrab_PrimeCamera(0);
            return 64;
        }
        // The sensor takes the brightness found (a sensor re-initialised since then
        // would otherwise measure the colours at its start-up exposure).
        SetSensorExposure(static_cast<uint32_t>(gRamPara.camera.exposure));
        SetSensorGain(gRamPara.camera.gain);
    }
    if (verbose) TestMessagef("\r\nExposure= %d  Gain= %d\r\n", static_cast<int>(GetSensorExposure()), GetSensorGain());
    int r = PerformWhiteBalance(verbose, target);
    restore();
    say(verbose, "\n\rEnd of White Balance Calibration:");
    if (r != 0) {
        say(verbose, "  FAILED\r\n");
        fgrab_PrimeCamera(0);
        return 64;
    }
    say(verbose, "  PASSED\r\n");
    // This changes the factory record in RAM; doWhiteBalanceFact is the caller that goes on to
    // write it to flash.
    gRamFactory.wbGainRed = static_cast<uint16_t>(GetColorRedGain());
    gRamFactory.wbGainGreen = static_cast<uint16_t>(GetColorGreenGain());
    gRamFactory.wbGainBlue = static_cast<uint16_t>(GetColorBlueGain());
    uint16_t row = GetKCommandIndex(544);
    if (row != KCMD_NO_ROW) {
        K_CMD_FIELD* f = gKCommand[row].fields;
        // Fields are matched by the setting they point to, not by position, so reordering the
        // fields of the command does not mix up the colours.
        for (uint8_t i = 0; i < gKCommand[row].bNumFields; ++i) {
            if (f[i].storage == &gRamPara.redGain) f[i].lDefault = gRamFactory.wbGainRed;
            else if (f[i].storage == &gRamPara.greenGain) f[i].lDefault = gRamFactory.wbGainGreen;
            else if (f[i].storage == &gRamPara.blueGain) f[i].lDefault = gRamFactory.wbGainBlue;
        }
    }
    fgrab_PrimeCamera(0);
    return 0;
}

// --- shell --------------------------------------------------------------------------------------

int doWhiteBalanceCal(int verbose) {
    if (!GetSensorColorConfig()) return 1;
    if (verbose) {
        std::printf("\n\rBegin White Balance Calibration :");
        std::printf("\n\rPlace White Paper at Focal Distance & Press ENTER when READY.\n\r");
        std::fflush(stdout);
        std::getchar();
    }
    // The digitizer is held across the whole search; the release below must stay on the path of
    // both results.
    sysDigitAcquire(-1);
    sysDigitSetTarget(0);
    int r = PerformWhiteBalance(static_cast<uint8_t>(verbose), 0);
    sysDigitRelease(-1);
    SetIdleXTarget();
    if (verbose) std::printf("\n\rEnd of White Balance Calibration:%s", r == 0 ? "  PASSED\r\n" : "  FAILED\r\n");
    return r;
}

// The arguments are narrowed on the way: exposure has to fit in 16 bits, gain and target in 8. An
// exposure of 0 asks for the brightness calibration first.
int doWhiteBalanceFact(int verbose, int exposure, int gain, int target) {
    HoldCommPort = -1;
    int r = WhiteBalanceCalibrate(static_cast<uint8_t>(verbose), static_cast<uint16_t>(exposure),
                                  static_cast<uint8_t>(gain), static_cast<uint8_t>(target));
    if (r != 0) return r;
    if (verbose) std::printf("\r\nSaving Facotry Settings\r\n");
    return FPM_SaveFactparamsFileToFlash();
}

// One gain above the sensor's limit clears all three, as a partial set would not be a balance:
// with a limit of 63, gains 10, 70, 12 become 0, 0, 0. Flash is written only in that case.
int ValidateFactWhiteBalGain() {
    int limit = SensorMaxWbalGain();
    FACT_PARAMS& f = gRamFactory;
    if (f.wbGainRed > limit || f.wbGainGreen > limit || f.wbGainBlue > limit) {
        f.wbGainRed = f.wbGainGreen = f.wbGainBlue = 0;
        return FPM_SaveFactparamsFileToFlash();
    }
    return 0;
}

// Applies the factory gains and copies the values read back into the settings in RAM; nothing is
// written to flash here.
int RestoreFactoryWhiteBalance() {
    SetWhiteBalance(0, gRamFactory.wbGainRed, gRamFactory.wbGainBlue, gRamFactory.wbGainGreen);
    gRamPara.redGain = static_cast<uint16_t>(GetColorRedGain());
    gRamPara.blueGain = static_cast<uint16_t>(GetColorBlueGain());
    gRamPara.greenGain = static_cast<uint16_t>(GetColorGreenGain());
    return 0;
}

int GetWhiteBalGain() {
    std::printf("WBAL GAIN:  Red = %d    Green = %d       Blue = %d \r\n", GetColorRedGain(), GetColorGreenGain(),
                GetColorBlueGain());
    return 0;
}

int GetFactoryWhiteBal() {
    std::printf("WBAL FACT:  Red = %d    Green = %d    Blue = %d\r\n", gRamFactory.wbGainRed, gRamFactory.wbGainGreen,
                gRamFactory.wbGainBlue);
    return 0;
}

int set_wbROI(int col, int row, int width, int depth) {
    // Even offsets keep the window on a mosaic cell boundary, so the colour order still holds.
    // Sizes are rounded down to multiples of 8: 101 becomes 96.
    col &= ~1;
    row &= ~1;
    width &= ~7;
    depth &= ~7;
    const int xlim = SensorMaxCols(), ylim = SensorMaxRows();
    if (wbNoisy) std::printf("Xlim=%d   Ylim=%d\r\n", xlim, ylim);
    // When offset plus size passes the limit, the larger of the two gives way, the offset on a
    // tie. With a limit of 1280, offset 1000 and size 400 become 880 and 400, while offset 400 and
    // size 1000 become 400 and 880.
    auto clip = [&](int& a, int& b, int limit, const char* format) {
        if (a + b <= limit) return;
        if (wbNoisy) std::printf(format, a + b, a, b);
        if (a >= b) a = std::max(limit - b, 0);
        else b = std::max(limit - a, 0);
    };
    clip(col, width, xlim, "Clip X Sum=%d  X1=%d  X2=%dd\r\n");
    clip(row, depth, ylim, "Clip Y Sum=%d  X1=%d  X2=%dd\r\n");
    sWbROI = {col, row, width, depth};
    bROIUpdated = 1;
    return 0;
}

int seeColorTemp() {
    const COLOR_TEMP& t = StaticColorTemp;
    if (t.mode == 0) std::printf("Color Temp Is WHITE and OFF\r\n");
    else if (t.mode == 1) std::printf("Color Temp a One Shot Mode\r\n");
    else std::printf("Color Temp in Repeat Mode\r\n");
    if (t.kind == 0 || t.kind == 1) {
        std::printf("Color Temp Is Offset Mode, Using...\r\n");
        std::printf("R[%d] G[%d] B[%d] \r\n", t.red, t.green, t.blue);
    }
    return 0;
}

// A positive offset ends with more of that colour: with red 10, no target and green the reference
// at 120, red climbs until its raw mean is 130, which counts as 120. A nonzero repeat keeps the
// request for later runs.
int ColorTempOffsets(int red, int green, int blue, int repeat) {
    StaticColorTemp = {0, repeat ? 2 : 1, red, green, blue};
    return 0;
}

// A percentage below 100 ends with less of that colour: with red 80, no target and green the
// reference at 120, red stops at a raw mean of about 96. Use 100 for a channel that should stay
// neutral.
int ColorTempPercent(int red, int green, int blue, int repeat) {
    StaticColorTemp = {1, repeat ? 2 : 1, red, green, blue};
    return 0;
}
