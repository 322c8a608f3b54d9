// The digitizer layer's hook table, camera identity and file names, and the cache
// flush giving the caller its priority back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <hw/sensors.h>
#include <taskLib.h>
#include <vx/shell.h>

#include "acquisition/digitizer.h"
#include "acquisition/sensor.h"
#include "settings/boot_params.h"
#include "vx_test.h"

namespace {

// Exercises the digitizer layer from inside kernel tasks: connecting and replacing hooks,
// identifying the fitted sensor, flushing a frame and registering shell commands. Hooks are
// refused until sysDigitEnable has run, and the camera id follows the sensor found by the latest
// InitImageSensor. The hook test counts calls in a shared global, which it clears before raising
// an end of frame by hand.
class DigitizerTest : public vxtest::KernelTest {};

int gCalls;
// Adds its argument instead of one, so a total of 1 shows both that the hook ran once and that the
// connected argument 1 reached it.
int countingHook(long argument) {
    gCalls += static_cast<int>(argument);
    return 0;
}

TEST_F(DigitizerTest, HooksInstallOnlyAfterEnableAndOnlyForKnownSlots) {
    runTask(100, [] {
        EXPECT_EQ(sysDigitIntConnect(countingHook, 1, DIGIT_SRC_DMA_DONE, 0, nullptr, nullptr), -1);
        ASSERT_EQ(sysDigitEnable(), 0);
        struct Case { int source, index, result; };
        const Case kCases[] = {{2, 3, -1}, {2, 7, -1}, {2, 9, -1}, {8, 0, -1}, {2, 1, 0}, {5, 0, 0}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "source " << c.source << " index " << c.index);
            EXPECT_EQ(sysDigitIntConnect(countingHook, 1, c.source, c.index, nullptr, nullptr), c.result);
        }
        // The refused connect for source 2, index 3 must not have written its slot before failing.
        EXPECT_EQ(sysDigitFieldIOHookRtn[3], nullptr);
        gCalls = 0;
        dmaDoneFlag = 0;
        sysDigitEOFevent(0);
        EXPECT_EQ(gCalls, 1);
        EXPECT_EQ(dmaDoneFlag, 1);
        DIGIT_HOOK old = nullptr;
        long oldArg = 0;
        // A null routine disconnects, and the old pair comes back through the pointers. Source 0
        // reaches the slot that the loop filled, so the next end of frame finds no routine and
        // gCalls stays at 1.
        EXPECT_EQ(sysDigitIntConnect(nullptr, 0, 0, 0, &old, &oldArg), 0);
        EXPECT_EQ(old, countingHook);
        EXPECT_EQ(oldArg, 1);
        dmaDoneFlag = 0;
        sysDigitEOFevent(0);   // no routine: logged, and the flag still set
        EXPECT_EQ(dmaDoneFlag, 1);
        EXPECT_EQ(gCalls, 1);
    });
}

TEST_F(DigitizerTest, CameraIdAndFileNames) {
    runTask(100, [] {
        hwSensorFit(HW_SENSOR_AR0134);
        ASSERT_NE(InitImageSensor(), 0);
        EXPECT_EQ(sysDigitCameraId(), 15);
        hwSensorFit(HW_SENSOR_MT9V024);
        ASSERT_NE(InitImageSensor(), 0);
        EXPECT_EQ(sysDigitCameraId(), 14);
        hwSensorFit(HW_SENSOR_NONE);
        // The result is not asserted here because no sensor is fitted; the call is still needed to
        // replace the id 14 left by the previous sensor.
        InitImageSensor();
        EXPECT_EQ(sysDigitCameraId(), NO_CAMERA_ID);
        char name[64] = "untouched";
        if (BPM_GetCameraID() == NO_CAMERA_ID) {
            // On failure the two file name calls still overwrite the buffer with a text, so
            // callers must check for -1. The digitizer name call leaves the buffer alone.
            EXPECT_EQ(sysDigitGetAcqCfgFileName(name), -1);
            EXPECT_STREQ(name, "invalid camdId unknown acqcfg");
            EXPECT_EQ(sysDigitGetCamdefsFileName(name), -1);
            EXPECT_STREQ(name, "invalid cameraId unknown camdef");
            std::strcpy(name, "untouched");
            EXPECT_EQ(sysDigitGetDigitizerName(name), -1);
            EXPECT_STREQ(name, "untouched");
        }
    });
}

TEST_F(DigitizerTest, CacheFlushGivesTheCallerItsOwnPriority) {
    // Priority 120 differs from the 100 of the other tests, so restoring a fixed 100 would be
    // caught.
    runTask(120, [] {
        uint8_t frame[64 * 8];
        sysDigitFlushCachedPixels(frame, 0, 8, 64);
        int priority = 0;
        taskPriorityGet(taskIdSelf(), &priority);
        EXPECT_EQ(priority, 120);
    });
}

TEST_F(DigitizerTest, ShellCommandsAreRegistered) {
    runTask(100, [] {
        ASSERT_EQ(sysDigitShellRegister(), 0);
        std::string out;
        ASSERT_EQ(vxShellExecute("setIllmDuty 1, 90, 60, 40, 20", &out), 0);
        EXPECT_NE(out.find("value = 0"), std::string::npos);
        // This command is only looked up, not run.
        EXPECT_NE(vxShellFind("timerRegDump"), nullptr);
    });
}

}  // namespace
