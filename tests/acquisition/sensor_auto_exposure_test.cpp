// The chip's own automatic exposure and gain, started as auto photometry starts it and
// watched between frames as a continuous read watches it, converge on a bright and on
// a dark scene.
#include <cstdlib>

#include <gtest/gtest.h>

#include <hw/sensors.h>

#include "acquisition/sensor.h"
#include "sensor_test_util.h"
#include "vx_test.h"

namespace {

using sensortest::bringUp;
using sensortest::modelName;

class SensorAutoExposureTest : public vxtest::VirtualClockTest {};

struct AeCase {
    int model;
    double scene;           // mean at 10 ms and unity gain
    int brightness;         // percent the chip settles on
    bool agcOn;             // automatic gain on at the end (the AR0134 always meters with it)
};
const AeCase kAeCases[] = {
    {HW_SENSOR_AR0134, 4.0, 40, true},
    {HW_SENSOR_AR0134, 0.03, 40, true},
    {HW_SENSOR_MT9V024, 4.0, 47, false},
    {HW_SENSOR_MT9V024, 0.02, 47, true},
    // Without automatic gain the OV5653's stable range sits 15 counts above the target.
    {HW_SENSOR_OV5653, 1.0, 50, false},
    {HW_SENSOR_OV5653, 0.005, 35, true},
};

TEST_F(SensorAutoExposureTest, ConvergesOnBrightAndDarkScenes) {
    for (const AeCase& c : kAeCases) {
        SCOPED_TRACE(modelName(c.model));
        SCOPED_TRACE(c.scene);
        runTask(100, [&] {
            hwSensorSetScene(c.scene);
            ASSERT_NE(bringUp(c.model), 0);
            SetSensorWOI(0, 0, SensorMaxCols(), SensorMaxRows(), 1);
            SetAutoPhotometry(1, 1);
            ASSERT_EQ(InitAutoPhotometry(0, 0, SensorMaxCols(), SensorMaxRows(), 1), 1);
            EXPECT_EQ(sensorInst.aecOn, 1);
            EXPECT_TRUE(hwSensorStatus().streaming);
            int brightness = -1;
            for (int frame = 0; frame < 60; ++frame) {
                uint32_t seen = hwSensorStatus().frames;
                ASSERT_TRUE(waitFor([&] { return hwSensorStatus().frames > seen; }));
                MonitorAutoGainControl();
                brightness = GetAEC_AGC_Brightness();
                if (frame > 3 && std::abs(brightness - c.brightness) <= GetAEC_AGC_BrigthnessDelta()) break;
            }
            EXPECT_NEAR(brightness, c.brightness, GetAEC_AGC_BrigthnessDelta());
            // Dark scenes need more than exposure alone: the watch switched automatic gain on.
            EXPECT_EQ(sensorInst.agcOn != 0, c.agcOn);
            EXPECT_LE(GetAutoExpResult(), 1000000u / sensorInst.aeMaxShutter + 50);
            EXPECT_GE(GetAutoExpResult(), 1000000u / sensorInst.aeMinShutter);
            // Switching auto photometry off stops the chip's loop and its stream.
            SetAutoPhotometry(0, 1);
            EXPECT_EQ(sensorInst.aecOn, 0);
        });
    }
}

TEST_F(SensorAutoExposureTest, Ar0134ProgramsTargetLimitsAndMeteringRows) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_AR0134), 0);
        SetAutoPhotometry(1, 1);
        InitAutoPhotometry(0, 0, 1280, 960, 1);
        EXPECT_EQ(hwSensorPeek(0x3100) & 3, 3);            // AE and automatic gain
        EXPECT_EQ(hwSensorPeek(0x3102), (40 * 4096 + 50) / 100);
        EXPECT_EQ(hwSensorPeek(0x311E), 1);                 // 25 us
        EXPECT_EQ(hwSensorPeek(0x311C), 4000);              // 100 ms
        EXPECT_EQ(hwSensorPeek(0x3168), 2666);
        EXPECT_EQ(hwSensorPeek(0x3064) & 0x180, 0x180);
        EXPECT_EQ(hwSensorPeek(0x301A) & 4, 4);             // streams
        // The centre metering window of a full frame.
        EXPECT_EQ(hwSensorPeek(0x3140), 400);
        EXPECT_EQ(hwSensorPeek(0x3142), 255);
        EXPECT_EQ(hwSensorPeek(0x3144), 480);
        EXPECT_EQ(hwSensorPeek(0x3146), 450);
        EXPECT_EQ(AutoPhotometryImgHeight(960), 962);
        // A window while metering ends two rows further down.
        SetSensorWOI(0, 0, 1280, 960, 1);
        EXPECT_EQ(hwSensorPeek(0x3006), 961);
        // Exposure requests are ignored while the chip runs its own.
        EXPECT_EQ(SetSensorExposure(5000), 0);
        SetAutoPhotometry(0, 1);
        EXPECT_EQ(hwSensorPeek(0x301A) & 4, 0);
        EXPECT_EQ(hwSensorPeek(0x3100) & 3, 0);
    });
}

TEST_F(SensorAutoExposureTest, AutoPhotometryLock) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_MT9V024), 0);
        SetAutoPhotometry(0, 1);
        EXPECT_EQ(SetAutoPhotometry(1, 0), 0u);
        EXPECT_EQ(GetAutoPhotometryStatus(), 0u);
        EXPECT_EQ(SetAutoPhotometry(1, 1), 1u);
        EXPECT_EQ(SetAutoPhotometry(0, 0), 0u);
    });
}

TEST_F(SensorAutoExposureTest, Mt9v024ResultsComeThroughTheDelayLine) {
    runTask(100, [] {
        hwSensorSetScene(4.0);
        ASSERT_NE(bringUp(HW_SENSOR_MT9V024), 0);
        SetSensorWOI(0, 0, 752, 480, 1);
        SetAutoPhotometry(1, 1);
        InitAutoPhotometry(0, 0, 752, 480, 1);
        EXPECT_EQ(sensorInst.triggerMode, 1);               // master mode while AE runs
        EXPECT_EQ(hwSensorPeek(0xB0), 44000);
        uint32_t first = GetAutoExpResult();                // primed: the reading itself
        uint32_t seen = hwSensorStatus().frames;
        ASSERT_TRUE(waitFor([&] { return hwSensorStatus().frames > seen + 3; }));
        uint32_t second = GetAutoExpResult();
        EXPECT_EQ(second, first);                           // two readings late
        SetAutoPhotometry(0, 1);
        EXPECT_EQ(sensorInst.triggerMode, 3);
    });
}

}  // namespace
