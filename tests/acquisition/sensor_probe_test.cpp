// The sensor found through the real bus: the probe by chip id, the register shadow
// against the chip, and the absent chip's NAK.
#include <gtest/gtest.h>

#include <hw/board.h>
#include <hw/sensors.h>

#include "acquisition/sensor.h"
#include "acquisition/sensor_bus.h"
#include "board/gpio.h"
#include "sensor_test_util.h"
#include "vx_test.h"

namespace {

using sensortest::bringUp;
using sensortest::modelName;

// Puts one simulated chip at a time on the board, runs the firmware's bring-up and compares what
// the driver reports with what the chip holds. The driver keeps its findings in the globals
// sensorInst and reg, which a new bringUp fills for the chip now fitted, so a test begins with
// bringUp and may call it again to change chips. Driver calls go over the bus, while hwSensorPeek
// looks into the chip directly and so serves as the independent witness. The bodies run inside
// runTask, on the virtual clock.
class SensorProbeTest : public vxtest::VirtualClockTest {};

// The fitted value belongs to the simulated board and model to the driver. The two sets of
// constants have to agree in number, because modelName and chipDecides receive HW_SENSOR_ values
// and switch on SENSOR_ ones.
struct ProbeCase {
    int fitted;
    int model, cols, rows, maxGain;
};
// maxGain is in the chip's own gain codes, not percent. The last row shows that an empty board
// still reports a usable 640 x 480 size, and a top gain of 100, which lets percentages pass
// through unchanged.
const ProbeCase kProbeCases[] = {
    {HW_SENSOR_MT9V024, SENSOR_MT9V024, 752, 480, 33},
    {HW_SENSOR_AR0134, SENSOR_AR0134, 1280, 960, 3},
    {HW_SENSOR_OV5653, SENSOR_OV5653, 2592, 1944, 127},
    {HW_SENSOR_NONE, SENSOR_NONE, 640, 480, 100},
};

TEST_F(SensorProbeTest, FindsTheFittedSensorAndNoOther) {
    runTask(100, [] {
        for (const ProbeCase& c : kProbeCases) {
            SCOPED_TRACE(modelName(c.fitted));
            EXPECT_EQ(bringUp(c.fitted) != 0, c.model != SENSOR_NONE);
            EXPECT_EQ(SensorModel(), c.model);
            EXPECT_EQ(SensorMaxCols(), c.cols);
            EXPECT_EQ(SensorMaxRows(), c.rows);
            EXPECT_EQ(GetSensorMaxGain(), c.maxGain);
            // Only the fitted chip answers: the other addresses NAK and read as 0xFF.
            for (int other : {SENSOR_MT9V024, SENSOR_AR0134, SENSOR_OV5653}) {
                if (other == c.model) continue;
                // The driver picks its bus address by the model in sensorInst, so changing that
                // field alone makes it talk to a chip that is not there. The EXPECT_ checks below
                // do not leave the function, so the old model is put back even after a mismatch
                // and the next pass starts correctly.
                uint16_t saved = sensorInst.model;
                sensorInst.model = static_cast<uint16_t>(other);
                // The access format must suit the chip being imitated: 8-bit addresses with 16-bit
                // data for the MT9V024, 16-bit addresses with 8-bit data for the OV5653, and 16
                // bits for both on the AR0134.
                SENSOR_REG e{other == SENSOR_MT9V024 ? SENSOR_FMT_A8_D16
                             : other == SENSOR_OV5653 ? SENSOR_FMT_A16_D8
                                                      : SENSOR_FMT_A16_D16,
                             static_cast<uint16_t>(other == SENSOR_MT9V024 ? 0x00 : 0x3000), 0};
                EXPECT_EQ(GetSensorRegister(&e), 0) << modelName(other);
                EXPECT_EQ(ReadRegister(e.address), 0) << modelName(other);
                sensorInst.model = saved;
            }
        }
    });
}

TEST_F(SensorProbeTest, ProbeLeavesTheDescriptorOfTheFoundModel) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_AR0134), 0);
        EXPECT_EQ(sensorInst.triggerMode, 1);
        EXPECT_EQ(sensorInst.exposure, 16667u);   // kept from the first model tried
        EXPECT_EQ(sensorInst.colour, 0);
        // A second bring-up without any teardown must replace the first chip's description: colour
        // goes from 0 to 1 here.
        ASSERT_NE(bringUp(HW_SENSOR_OV5653), 0);
        EXPECT_EQ(sensorInst.colour, 1);
        EXPECT_EQ(GetSensorColorConfig(), 1);
        EXPECT_EQ(Sensor1stFrameBad(), 1);
        EXPECT_EQ(GlobalShutter(), 0);
    });
}

// Registers whose value the chip itself decides: read-only ones, self-clearing ones and
// selectors that read back something else.
bool chipDecides(int model, uint16_t address) {
    switch (model) {
    case SENSOR_AR0134:
        for (uint16_t a : {0x3000, 0x303C, 0x30B2, 0x30C6, 0x30C8, 0x312A, 0x3152, 0x3164})
            if (a == address) return true;
        return false;
    case SENSOR_MT9V024:
        for (uint16_t a : {0x00, 0x0C, 0x60, 0xBA, 0xBB, 0xBC, 0xC1})
            if (a == address) return true;
        return false;
    default:
        for (uint16_t a : {0x300A, 0x300B, 0x5690, 0x5691})
            if (a == address) return true;
        return address == 0;   // the closing entry
    }
}

// Sends a pattern through the shadow table to the chip and back. Registers that the chip changes
// by itself are left out, since their readback would differ with a working driver too.
TEST_F(SensorProbeTest, EveryShadowedRegisterWritesAndReadsBack) {
    runTask(100, [] {
        for (int model : {HW_SENSOR_MT9V024, HW_SENSOR_AR0134, HW_SENSOR_OV5653}) {
            SCOPED_TRACE(modelName(model));
            ASSERT_NE(bringUp(model), 0);
            for (int i = 0; i < SENSOR_REG_ENTRIES; ++i) {
                if (reg[i].format == SENSOR_FMT_NONE || chipDecides(model, reg[i].address)) continue;
                // The pattern differs from entry to entry, so a write that lands in a neighbouring
                // register shows up. Entry 0 gets 0x1234, entry 1 gets 0xB06B, and entry 2 gets
                // 0x4EA2 after the cut to 16 bits.
                uint16_t v = static_cast<uint16_t>(0x1234 + i * 0x9E37);
                // An 8-bit register can return only the low byte, so the expected value is cut
                // before the write.
                if (reg[i].format == SENSOR_FMT_A16_D8) v &= 0xFF;
                if (model == SENSOR_AR0134 && reg[i].address == 0x301A) v &= ~0x0002;   // restart
                if (model == SENSOR_OV5653 && reg[i].address == 0x3503) v |= 0x03;      // AE stays off
                WriteSensorRegister(i, v);
                // Clearing the shadow proves that the value comes from the chip: without this, a
                // read that merely returned the stored copy would pass.
                reg[i].value = 0;
                EXPECT_EQ(ReadSensorRegister(i), v) << std::hex << reg[i].address;
                EXPECT_EQ(hwSensorPeek(reg[i].address), v) << std::hex << reg[i].address;
            }
        }
    });
}

TEST_F(SensorProbeTest, ReadOnlyRegistersKeepTheChipsValue) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_AR0134), 0);
        EXPECT_EQ(ReadSensorAddress(0x3000), 0x2406);
        WriteRegister(0x3000, 0x1111);
        EXPECT_EQ(ReadSensorAddress(0x3000), 0x2406);
        // The result is wider than 16 bits, so -1 cannot be confused with a register's contents.
        EXPECT_EQ(ReadSensorAddress(0x3001), -1);   // not in the list: no bus
        ASSERT_NE(bringUp(HW_SENSOR_OV5653), 0);
        EXPECT_EQ(ReadSensorAddress(0x300A), 0x56);
        EXPECT_EQ(ReadSensorAddress(0x300B), 0x51);
    });
}

TEST_F(SensorProbeTest, ResetRestoresDefaultsAndTheChipIsSilentMeanwhile) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_MT9V024), 0);
        // 0x30 is 48, which differs from the power-on 16, so the later read can tell a real reset
        // from a register that kept its value.
        WriteRegister(0x35, 0x30);
        EXPECT_EQ(ReadRegister(0x35), 0x30);
        ClrGpioPin(SENSOR_RESET_PIN);
        SENSOR_REG e{SENSOR_FMT_A8_D16, 0x00, 0};
        EXPECT_EQ(GetSensorRegister(&e), 0);
        EXPECT_EQ(e.value, 0);                      // never reached the data phase
        EXPECT_EQ(WriteRegister(0x35, 0x20), 0);    // NAK
        // Releasing the pin is enough for the chip to answer again. No bring-up follows, so the
        // reads below see the chip's own defaults and not values the driver has written.
        SetGpioPin(SENSOR_RESET_PIN);
        EXPECT_EQ(ReadRegister(0x35), 16);          // the power-on gain
        EXPECT_EQ(ReadRegister(0x00), 0x1324);
    });
}

TEST_F(SensorProbeTest, WithoutASensorEveryOperationDoesNothing) {
    runTask(100, [] {
        EXPECT_EQ(bringUp(HW_SENSOR_NONE), 0);
        EXPECT_EQ(SetSensorExposure(1000), 0);
        EXPECT_EQ(SetSensorGain(50), 0);
        EXPECT_EQ(SetAEC_AGC(1, 0, 47, 40000, 10, 75), 1);   // aecOn without a sensor
        EXPECT_EQ(GetAEC_AGC_Brightness(), 0);
        EXPECT_EQ(GetAutoExpResult(), 0u);
        EXPECT_EQ(WriteRegister(0x10, 1), 0);
        // Without a chip there is no code range to scale to, so the percentage is only limited:
        // 130 becomes 100, and 42 in the line below stays 42.
        EXPECT_EQ(GainPercentToSensorValue(130), 100);
        EXPECT_EQ(GainSensorValueToPercent(42), 42);
    });
}

}  // namespace
