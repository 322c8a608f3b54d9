/*
 * Searches for the PWM duty at which the median grey of a captured image meets a setpoint, by
 * moving the duty up or down after each frame. IllumCalibrate runs the high, medium and low
 * channels of one group in that order, because each lower level starts from the duty found for the
 * level above. Every duty tried is written into the factory record in RAM and the working table,
 * so the last one stays there even after a failure.
 */
#include "focus/illum_calibration.h"

#include <taskLib.h>

#include <cstring>

#include "acquisition/digital_io.h"
#include "acquisition/illumination.h"
#include "commands/kcmd_table.h"
#include "focus/factory_params.h"
#include "focus/image_measures.h"
#include "focus/self_test.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "runtime/sw_watchdog.h"
#include "settings/ram_para.h"

const char* const kIllumChannelNames[kIllumChannels] = {
    "High Internal White", "Medium Internal White", "Low Internal White", "High Internal Red", "Medium Internal Red",
    "Low Internal Red",    "High Expansion",        "Medium Expansion",   "Low Expansion"};
int WatchIllumeSteps = 0;

namespace {

// Light source and level of a channel's row; duty byte index 1..3 (high, medium, low).
struct Channel {
    uint8_t source, level, index;
};
// Channels run in threes per light source, from high to low: channel 4 is group 1, position 1,
// hence source 2, level 2 and duty byte 2. A number outside 0..8 is treated as channel 6.
Channel channelOf(int c) {
    int group = c >= 6 || c < 0 ? 2 : c / 3;
    int within = c >= 0 && c <= 8 ? c % 3 : 0;
    return {static_cast<uint8_t>(group + 1), static_cast<uint8_t>(3 - within), static_cast<uint8_t>(1 + within)};
}
uint8_t* factoryDuties(int group) {
    return group == 0 ? gRamFactory.illumWhite : group == 1 ? gRamFactory.illumRed : gRamFactory.illumExt;
}
uint8_t* tableDuties(int group) {
    return group == 0 ? IllumPWM.white : group == 1 ? IllumPWM.red : IllumPWM.expansion;
}
const char* nameOf(int c) { return kIllumChannelNames[c >= 0 && c <= 8 ? c : 6]; }

// The first duty a channel tries: 50 for a high level, else 10 below the level above.
int firstDuty(int c) {
    Channel ch = channelOf(c);
    if (ch.index == 1) return 50;
    // The byte before this channel's own belongs to the level above, which must already be
    // calibrated: a high duty of 60 starts medium at 50.
    return factoryDuties(ch.source - 1)[ch.index - 1] - 10;
}

}  // namespace

void SetIllumeChannelForTest(int duty, int channel) {
    if (channel < 0 || channel > 8) return;
    Channel ch = channelOf(channel);
    auto d = static_cast<uint8_t>(duty);
    factoryDuties(ch.source - 1)[ch.index] = d;
    tableDuties(ch.source - 1)[ch.index] = d;
    sysDigitSetIllumLevel(ch.level);
    // The level did not change between steps, so the new duty is put on the PWM here.
    SetIllumBright_HW(ch.level);
}

int SnapAndMedianPixelsValue() {
    stImageInfo* image = GetNewImage(3);
    // A missing frame returns -1, which the caller can tell from a median of 0 in a black image.
    if (!image) return -1;
    IMAGE_STATS st;
    histogram_stats(image, &st);
    return st.median;
}

int DoIllumCalibrate(uint8_t setpoint, int channel, int prompt) {
    // A copy by value, since the search overwrites the light source and brightness in the live
    // block.
    const CAMERA_BLOCK saved = gRamPara.camera;
    fgrab_reset(3);
    if (prompt) {
        TestMessageOut("\n\rILLUMINATION CALIBRATION:");
        TestMessageOut("\n\rPlace White Paper at 4\" & Press ENTER when READY.\n\r\n\r");
        ClearRXHistory();
        while (!HitReturn()) {
        }
    }
    std::memcpy(IllumPWM.white, gRamFactory.illumWhite, 4);
    std::memcpy(IllumPWM.red, gRamFactory.illumRed, 4);
    std::memcpy(IllumPWM.expansion, gRamFactory.illumExt, 4);
    Channel ch = channelOf(channel);
    gRamPara.camera.lightSource = ch.source;
    gRamPara.camera.illumBrightness = ch.level;
    sysDigitSetIllumType(ch.source, 0);
    sysDigitSetIllumLevel(ch.level);
    taskDelay(1000);
    if (WatchIllumeSteps) TestMessagef("\n\rLooking For Setpoint of %3d for %s\n\r", setpoint, nameOf(channel));

    int duty = firstDuty(channel);
    int result = 4;
    bool failed = false;
    int lastMove = 0, turns = 0;   // lastMove: +1 up, -1 down
    // Running out of the 50 steps returns 4 without the FAILED line, which is printed when no
    // frame arrives or the duty reaches a limit.
    for (int step = 0; step < 50 && result != 0 && !failed; ++step) {
        SetIllumeChannelForTest(duty, channel);
        taskDelay(60);
        NeedKickDogTime();
        int v = SnapAndMedianPixelsValue();
        if (v < 0) {
            failed = true;   // no frame: nothing can be measured
            break;
        }
        if (WatchIllumeSteps) TestMessagef("\n\r%s Grey Value = %3d for PWM of %d\n\r", nameOf(channel), v, duty);
        if (v == setpoint) {
            TestMessagef("\n\r%s found %3d @ %d PWM\n\r", nameOf(channel), v, duty);
            result = 0;
        } else if (v > setpoint) {
            // A setpoint that falls between the greys of two neighbouring duties is never met
            // exactly, and the search would swing around it. Reversals in both directions are
            // counted in turns, and once there are more than four the next overshoot ends the
            // search as a success.
            if (lastMove > 0) {
                SetIllumeChannelForTest(duty + 1, channel);
                if (++turns > 4) {
                    TestMessagef("\n\r%s found %3d @ %d PWM (Aliased)\n\r", nameOf(channel), v, duty + 1);
                    result = 0;
                    break;
                }
            }
            // More than 20 greys too bright moves by 2, closer by 1: for setpoint 100, a grey of
            // 130 takes duty 40 to 38 and a grey of 110 takes it to 39.
            if (v > setpoint + 20 && duty > 15) duty -= 2;
            else if (duty > 0) duty -= 1;
            else failed = true;   // no darker duty is left
            lastMove = -1;
        } else {
            if (duty > 94) {
                failed = true;
            } else {
                // Climbs by 3 while far too dark and below duty 75, else by 1, so the highest duty
                // this branch reaches is 95.
                duty += duty < 75 && v < setpoint - 20 ? 3 : 1;
                if (lastMove < 0) ++turns;
                lastMove = 1;
            }
        }
    }
    if (failed) {
        TestMessagef("\n\r%s FAILED, PWM out of range for Setpoint of %03d\n\r", nameOf(channel), setpoint);
        result = 4;
    }
    // Puts back the camera block first and then the light hardware to match; the duties are left
    // as the search set them.
    gRamPara.camera = saved;
    sysDigitSetIllumType(saved.lightSource, 0);
    sysDigitSetIllumLevel(saved.illumBrightness);
    return result;
}

int IllumCalibrate() {
    const uint8_t f = gSelfTestArgs[0];
    const int group = gSelfTestArgs[1];
    const int c = 3 * group;
    int result = DoIllumCalibrate(f, c, 1);
    // Two thirds of the level above, with the lowest bit cleared to make it even: a high setpoint
    // of 200 gives 133, then 132 for medium, and 88 for low.
    const uint8_t medium = static_cast<uint8_t>((2 * f / 3) & ~1);
    if (result == 0) result = DoIllumCalibrate(medium, c + 1, 0);
    const uint8_t low = static_cast<uint8_t>((2 * medium / 3) & ~1);
    if (result == 0) result = DoIllumCalibrate(low, c + 2, 0);
    // The group comes from an argument byte, so it is bounded here before it indexes the three
    // formats.
    if (result == 0 && group <= 2) {
        static const char* const kFormats[3] = {"\n\rWHITE: HIGH = %3d MED = %3d LOW = %3d",
                                                "\n\rRED: HIGH = %3d MED = %3d LOW = %3d",
                                                "\n\rEXTERNAL: HIGH = %3d MED = %3d LOW = %3d"};
        const uint8_t* d = factoryDuties(group);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        TestMessagef(kFormats[group], d[1], d[2], d[3]);
#pragma GCC diagnostic pop
    }
    TestMessageOut("\n\rEnd of Illumination Calibration...");
    TestMessageOut(result == 0 ? "RESULT: =  PASSED" : "RESULT: =  FAILED");
    return result == 0 ? 0 : 4;
}
