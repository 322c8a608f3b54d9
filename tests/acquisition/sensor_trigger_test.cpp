// A triggered exposure: the driver raises the trigger pin, the chip exposes and reads
// one frame out, and the end of the readout lowers the pin again.
#include <gtest/gtest.h>

#include <hw/board.h>
#include <hw/sensors.h>

#include "acquisition/sensor.h"
#include "board/gpio.h"
#include "sensor_test_util.h"
#include "vx_test.h"

namespace {

using sensortest::bringUp;

// Drives the trigger path and watches the pin, the trigger count and the frame count of the
// simulated chip. SyncronizeSensor starts a frame on the two global shutter chips by raising the
// pin, and StopSensorReadout or SensorClearTrigger ends the cycle. The OV5653 streams by itself,
// so the same call only restarts its frame timing. Waiting goes through waitFor, which lets
// virtual time pass inside the task.
class SensorTriggerTest : public vxtest::VirtualClockTest {};

TEST_F(SensorTriggerTest, GlobalShutterSensorsExposeOnePerTrigger) {
    for (int model : {HW_SENSOR_AR0134, HW_SENSOR_MT9V024}) {
        SCOPED_TRACE(sensortest::modelName(model));
        runTask(100, [&] {
            ASSERT_NE(bringUp(model), 0);
            SetSensorWOI(0, 0, SensorMaxCols(), SensorMaxRows(), 1);
            SetSensorExposure(2000);
            // The counters are compared with this snapshot, so earlier frames or triggers do not
            // matter.
            HwSensorStatus before = hwSensorStatus();
            EXPECT_FALSE(before.streaming);
            EXPECT_FALSE(hwPinLevel(SENSOR_TRIGGER_PIN));
            SyncronizeSensor(1);
            EXPECT_TRUE(hwPinLevel(SENSOR_TRIGGER_PIN));
            EXPECT_EQ(hwSensorStatus().triggers, before.triggers + 1);
            ASSERT_TRUE(waitFor([&] { return hwSensorStatus().frames == before.frames + 1; }));
            // The chips expose in whole rows, about 25 us on the AR0134 and 34 us on the MT9V024,
            // so 40 us allows for one row of rounding.
            EXPECT_NEAR(hwSensorStatus().exposureUs, 2000, 40);
            StopSensorReadout();
            EXPECT_FALSE(hwPinLevel(SENSOR_TRIGGER_PIN));
            // Holding the pin high starts nothing more.
            EXPECT_EQ(hwSensorStatus().triggers, before.triggers + 1);
        });
    }
}

TEST_F(SensorTriggerTest, Mt9v024NeedsARestartBeforeEachSnapshot) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_MT9V024), 0);
        uint32_t triggers = hwSensorStatus().triggers;
        SetGpioPin(SENSOR_TRIGGER_PIN);   // the pin alone, without 0x0C = 1
        EXPECT_EQ(hwSensorStatus().triggers, triggers);
        // The pin has to be low again so that SyncronizeSensor can produce a new rising edge.
        ClrGpioPin(SENSOR_TRIGGER_PIN);
        SyncronizeSensor(1);
        EXPECT_EQ(hwSensorStatus().triggers, triggers + 1);
        SensorClearTrigger();
    });
}

TEST_F(SensorTriggerTest, Ov5653StreamsAndRestartsItsFrameTiming) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_OV5653), 0);
        EXPECT_TRUE(hwSensorStatus().streaming);
        SyncronizeSensor(1);
        // The restart bit must be released again by the time the call returns.
        EXPECT_EQ(hwSensorPeek(0x3000) & 2, 0);
        // Taken after the restart, so the frame awaited below proves that the stream goes on.
        uint32_t seen = hwSensorStatus().frames;
        ASSERT_TRUE(waitFor([&] { return hwSensorStatus().frames > seen; }));
        EXPECT_EQ(hwSensorStatus().triggers, 0u);
    });
}

}  // namespace
