// The sensors' temperature readings turned into degrees by the drivers' formulas.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <hw/sensors.h>

#include "acquisition/sensor.h"
#include "acquisition/sensor_ar0134.h"
#include "acquisition/sensor_mt9v024.h"
#include "sensor_test_util.h"
#include "vx_test.h"

namespace {

using sensortest::bringUp;

// Sets a die temperature in the simulated chip and checks that the driver turns the raw reading
// back into the same degrees. The AR0134 and MT9V024 have their own conversion functions, called
// directly after bringUp, while the OV5653 goes through ReadSensorTemp and only prints a message.
class SensorTemperatureTest : public vxtest::VirtualClockTest {};

// The allowed error follows from the slope: 15 degrees over 80 counts is 0.1875 degrees a count,
// and 45 over 90 is 0.5.
struct TempCase {
    int model;
    double tolerance;   // one count of the chip's reading
};
const TempCase kTempCases[] = {
    {HW_SENSOR_AR0134, 15.0 / 80.0},
    {HW_SENSOR_MT9V024, 45.0 / 90.0},
};

TEST_F(SensorTemperatureTest, ReadingsFollowTheDie) {
    runTask(100, [] {
        for (const TempCase& c : kTempCases) {
            SCOPED_TRACE(sensortest::modelName(c.model));
            ASSERT_NE(bringUp(c.model), 0);
            // For the AR0134, calibrated at 55 and 70 degrees, -10, 25 and 85 also check that the
            // line is carried on beyond its two points.
            for (double t : {-10.0, 25.0, 55.0, 70.0, 85.0}) {
                SCOPED_TRACE(t);
                hwSensorSetTemperature(t);
                float measured = c.model == HW_SENSOR_AR0134 ? ar0134_GetTemperature(0) : mt9v024_GetTemperature(0);
                EXPECT_NEAR(measured, t, c.tolerance);
            }
        }
    });
}

TEST_F(SensorTemperatureTest, Ar0134UsesTheChipsCalibrationWords) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_AR0134), 0);
        hwSensorSetTemperature(62.5);
        uint16_t c70 = hwSensorPeek(0x30C6), c55 = hwSensorPeek(0x30C8);
        uint16_t r = static_cast<uint16_t>(ReadSensorAddress(0x30B2) & 0x7FF);
        // A straight line through two calibration words: a reading equal to c55 gives 55 and one
        // equal to c70 gives 70. The words must differ, or the division has no meaning.
        float expected = 55.0f + (static_cast<float>(r) - c55) * 15.0f / static_cast<float>(c70 - c55);
        EXPECT_FLOAT_EQ(ar0134_GetTemperature(0), expected);
    });
}

// One call has to leave both references in sensorInst, since the conversion needs two points, and
// the second must be larger for a rising slope.
TEST_F(SensorTemperatureTest, Mt9v024TakesBothReferencesFirst) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_MT9V024), 0);
        hwSensorSetTemperature(40);
        mt9v024_GetTemperature(0);
        EXPECT_NE(sensorInst.tempRef0, 0);
        EXPECT_GT(sensorInst.tempRef1, sensorInst.tempRef0);
    });
}

TEST_F(SensorTemperatureTest, Ov5653HasNoTemperature) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_OV5653), 0);
        testing::internal::CaptureStdout();
        ReadSensorTemp();
        // Pushes out text still waiting in the stdio buffer before the capture is read.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "OV5653, No Temp Sensor Support\n\r");
    });
}

}  // namespace
