// Restarting auto photometry through a private capture: the chip's automatic exposure
// meters the frames it renders of a flat scene and settles near the target within ten
// frames, the trace shows each frame's brightness, a frame that never ends times out
// instead of hanging the caller, and a locked auto photometry returns without capturing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <hw/csi.h>
#include <hw/scene.h>
#include <hw/sensors.h>

#include "../runtime/core_console.h"
#include "acquisition/camera_capture.h"
#include "acquisition/digitizer.h"
#include "acquisition/sensor.h"
#include "sensor_test_util.h"
#include "vx_test.h"

namespace {

using sensortest::modelName;

int gOldHookCalls = 0;
int oldHook(long) {
    ++gOldHookCalls;
    return 0;
}

class AutoPhotometryTest : public vxtest::VirtualClockTest {
protected:
    // The sensor brought up, the capture path connected (with a hook of its own that the
    // private capture must give back), a flat scene and the capture window.
    void bringUp(int model, uint8_t grey, int cols, int rows) {
        hwSensorFit(model);
        ASSERT_NE(InitImageSensor(), 0);
        camera_init();
        ASSERT_EQ(sysDigitEnable(), 0);
        ASSERT_EQ(sysDigitIntConnect(oldHook, 0, DIGIT_SRC_DMA_DONE, 0, nullptr, nullptr), 0);
        hwSceneSetFlat(grey);
        hwSceneSetNoise(0);
        SetSensorWOI(0, 0, cols, rows, 1);
    }
    void TearDown() override {
        hwSceneSetNoise(1);
        hwSceneSetFlat(64);
        vxtest::VirtualClockTest::TearDown();
    }
};

struct RestartCase {
    int model;
    uint8_t grey;      // the flat scene
    int cols, rows;    // the capture window
    int target, tolerance;
};
const RestartCase kCases[] = {
    // The AR0134's two metering rows must fit below the window.
    {HW_SENSOR_AR0134, 220, 640, 480, 40, 7},
    {HW_SENSOR_AR0134, 12, 640, 480, 40, 7},
    {HW_SENSOR_MT9V024, 220, 752, 480, 47, 9},
    {HW_SENSOR_MT9V024, 12, 752, 480, 47, 9},
};

TEST_F(AutoPhotometryTest, SettlesWithinTenFramesAndTracesEachFrame) {
    for (const RestartCase& c : kCases) {
        SCOPED_TRACE(modelName(c.model));
        SCOPED_TRACE(static_cast<int>(c.grey));
        std::string console;
        int brightness = -1;
        runTask(100, [&] {
            bringUp(c.model, c.grey, c.cols, c.rows);
            SetAutoPhotometry(1, 1);
            uint16_t started = captureInfo.triggerCount;
            gOldHookCalls = 0;
            ConsoleCapture out;
            EXPECT_EQ(RestartAutoPhotometry(1), 1);
            brightness = GetAEC_AGC_Brightness();
            EXPECT_LE(captureInfo.triggerCount - started, 10);
            EXPECT_EQ(captureInfo.abortCount, 0);
            EXPECT_EQ(gOldHookCalls, 0);
            EXPECT_TRUE(out.waitFor("--------------------\r\n"));
            console = out.logText();
            SetAutoPhotometry(0, 1);
        });
        EXPECT_LE(std::abs(brightness - c.target), c.tolerance) << console;
        // Each judged frame's line, then the end line.
        std::string last = "Brightness = " + std::to_string(brightness) + "  Exposure = ";
        size_t line = console.find(last);
        ASSERT_NE(line, std::string::npos) << console;
        size_t end = console.find("\r\n", line);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(console.substr(line + last.size(), end - line - last.size()).find_first_not_of("0123456789"),
                  std::string::npos);
        EXPECT_NE(console.find("--------------------\r\n", end), std::string::npos) << console;
    }
}

// A sensor that stops sending (here: taken off the board) ends no frame. The wait gives
// up, the DMA is stopped before the private buffer goes, and the end-of-frame hook goes
// back to its owner.
TEST_F(AutoPhotometryTest, FrameThatNeverEndsTimesOut) {
    runTask(100, [&] {
        bringUp(HW_SENSOR_AR0134, 128, 1280, 960);
        SetAutoPhotometry(1, 1);
        hwSensorFit(HW_SENSOR_NONE);
        ConsoleCapture out;
        EXPECT_EQ(RestartAutoPhotometry(1), 0);
        EXPECT_EQ(captureInfo.abortCount, 1);
        EXPECT_EQ(camera_frame_pending(), 0);
        EXPECT_TRUE(out.waitFor("--------------------\r\n"));
        EXPECT_EQ(out.text().find("Brightness"), std::string::npos);
        gOldHookCalls = 0;
        sysDigitEOFevent(0);
        EXPECT_EQ(gOldHookCalls, 1);
        SetAutoPhotometry(0, 1);
    });
}

TEST_F(AutoPhotometryTest, LockedAutoPhotometryReturnsAtOnce) {
    runTask(100, [&] {
        bringUp(HW_SENSOR_AR0134, 128, 640, 480);
        SetAutoPhotometry(0, 1);
        uint32_t frames = hwSensorStatus().frames;
        uint16_t triggers = captureInfo.triggerCount;
        uint32_t csiFrames = hwCsiStatus().frames;
        ConsoleCapture out;
        EXPECT_EQ(RestartAutoPhotometry(1), 0);
        EXPECT_EQ(GetAutoPhotometryStatus(), 0u);
        EXPECT_EQ(sensorInst.aecOn, 0);
        EXPECT_EQ(captureInfo.triggerCount, triggers);
        EXPECT_EQ(hwSensorStatus().frames, frames);
        EXPECT_EQ(hwCsiStatus().frames, csiFrames);
        out.stop();
        EXPECT_EQ(out.text().find("Brightness"), std::string::npos);
        EXPECT_EQ(out.text().find("----"), std::string::npos);
        SetAutoPhotometry(1, 1);
    });
}

}  // namespace
