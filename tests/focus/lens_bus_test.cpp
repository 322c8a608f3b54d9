// The lens-driver chip through the expansion bus: start-up, the voltage DAC, output
// control, the temperature-sensor choice and readings, and a missing chip.
#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <hw/sensors.h>

#include "focus/factory_params.h"
#include "focus/lens_bus.h"
#include "vx_test.h"

namespace {

// A board with the liquid lens (the reader's --lens liquid).
class LensBusTest : public vxtest::VirtualClockTest {
protected:
    // The base set-up runs first, then the chip is fitted, so each test starts with a chip that
    // answers; the missing-chip test takes it away itself.
    void SetUp() override {
        vxtest::VirtualClockTest::SetUp();
        hwLensFit(true);
    }
};

// The thermistor curve the focus code applies to the external reading.
double ntcMath(uint8_t v) {
    // The ratio is (255 - v) / v, so v must not be 0. A reading of 128 gives 0.992, x is then
    // about 5.012, and the result about 27.6 C.
    float ratio = 255.0f / static_cast<float>(v) - 1.0f;
    double x = std::pow(ratio * 9090.0, 0.1769922822713852);
    return (x * -137.88618 + 839.1183229822949) / (x + 0.34194097);
}

TEST_F(LensBusTest, StartUpWritesTheChipAndSwitchesTheOutputsOn) {
    runTask(100, [] {
        // A record of 0 picks the internal sensor, which is the 0x80 expected in register 10
        // below. The record is global, so the test sets it itself.
        gRamFactory.tempSensor = 0;
        EXPECT_EQ(InitExpansionI2C(), 0);
        // The init values, then the DAC at 0, the outputs on and applied.
        const uint8_t expected[] = {3, 0, 0, 0, 0, 0, 2, 0x80};   // registers 3..10
        for (int r = 3; r <= 10; ++r) EXPECT_EQ(hwLensPeek(static_cast<uint8_t>(r)), expected[r - 3]) << r;
        HwLensStatus s = hwLensStatus();
        EXPECT_TRUE(s.outputOn);
        EXPECT_EQ(s.dac, 0);
        // The block read starts at register 0, so an index in regs is the register number; 0 to 2
        // are read but not compared.
        uint8_t regs[11] = {};
        ASSERT_EQ(ReadLLRegSet(0, regs, 11), 0);
        for (int r = 3; r <= 10; ++r) EXPECT_EQ(regs[r], hwLensPeek(static_cast<uint8_t>(r))) << r;
    });
}

TEST_F(LensBusTest, VoltageCodesReachTheDac) {
    struct Case { uint32_t dac; int rc; uint8_t low, high; };
    // Register 4 takes the two low bits of the code and register 5 the eight above them: 514 is
    // 128 * 4 + 2, hence 2 and 128.
    const Case kCases[] = {{0, 0, 0, 0}, {1023, 0, 3, 255}, {514, 0, 2, 128}};
    runTask(100, [&] {
        InitExpansionI2C();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.dac);
            EXPECT_EQ(UpdateLensVoltage(c.dac), c.rc);
            EXPECT_EQ(hwLensPeek(4), c.low);
            EXPECT_EQ(hwLensPeek(5), c.high);
            EXPECT_EQ(hwLensStatus().dac, c.dac);
        }
        // A code above 1023 must be refused before it reaches the chip: the apply count stays, and
        // the DAC keeps 514, the last code of the table.
        uint32_t applies = hwLensStatus().applies;
        EXPECT_EQ(UpdateLensVoltage(1024), -1);
        EXPECT_EQ(hwLensStatus().applies, applies);
        EXPECT_EQ(hwLensStatus().dac, 514);
        // A set of no bytes sends only the device and register bytes.
        EXPECT_EQ(WriteLLRegSet(4, nullptr, 0), 0);
        EXPECT_EQ(hwLensPeek(4), 2);
        EXPECT_EQ(DisableLLChipOut(), 0);
        EXPECT_EQ(hwLensPeek(3), 0);
        EXPECT_EQ(EnableLLChipOut(), 0);
        EXPECT_TRUE(hwLensStatus().outputOn);
    });
}

TEST_F(LensBusTest, TemperatureSensorsAndTheirFormulas) {
    runTask(100, [] {
        InitExpansionI2C();
        for (double t : {0.0, 25.0, 35.0, 60.0}) {
            SCOPED_TRACE(t);
            hwLensSetTemperature(t, t);
            SelectIntenalTempLLDriver();
            EXPECT_EQ(hwLensPeek(10) & 0xC0, 0x80);
            uint8_t v = ReadLLTempReg();
            ASSERT_NE(v & 0x80, 0);
            // One count is 1.6 C, hence the tolerance: 25 C lies between the counts 180 (24.8 C)
            // and 181 (26.4 C).
            EXPECT_NEAR((v - 127) * 1.6 - 60, t, 1.6);
            SelectExternalTempLLDriver();
            EXPECT_EQ(hwLensPeek(10) & 0xC0, 0x40);
            v = ReadLLTempReg();
            // A reading of 0 would divide by zero in ntcMath, so the check stops here first.
            ASSERT_NE(v, 0);
            EXPECT_NEAR(ntcMath(v), t, 1.0);
        }
        // The factory record chooses the sensor at start-up.
        gRamFactory.tempSensor = 1;
        InitExpansionI2C();
        EXPECT_EQ(hwLensPeek(10) & 0xC0, 0x40);
        gRamFactory.tempSensor = 0;
    });
}

TEST_F(LensBusTest, MissingChipNaksAndSaysSoOnlyWhenAsked) {
    runTask(100, [] {
        hwLensFit(false);
        gExpStatus = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(InitExpansionI2C(), 0);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(WriteLLReg(3, 3), -1);
        // The start value shows that a failed read leaves the caller's byte alone.
        uint8_t v = 0x55;
        EXPECT_EQ(ReadLLReg(2, &v), -1);
        EXPECT_EQ(v, 0x55);
        EXPECT_EQ(ReadLLTempReg(), 0);
        gExpStatus = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(WriteLLReg(3, 3), -1);
        EXPECT_EQ(UpdateLensVoltage(5), -1);
        std::fflush(stdout);
        // Two calls give three lines, so one of them reports more than one refused transfer.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "NAK Device ID WR\r\nNAK Device ID WR\r\nNAK Device ID WR\r\n");
        gExpStatus = 0;
        hwLensFit(true);
        EXPECT_EQ(WriteLLReg(3, 3), 0);
    });
}

}  // namespace
