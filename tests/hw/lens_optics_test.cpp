// The liquid lens's optics: drive code to volts, volts and temperature to diopters,
// diopters to the distance in focus, and the code a perfect focus search would pick.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include <hw/board.h>
#include <hw/scene.h>
#include <hw/sensors.h>
#include <vx/shell.h>

#include "hw/lens_driver.h"
#include "vx_test.h"

namespace {

using hw::LensDriverChip;

TEST(LensOptics, EachStepOfTheChainByHand) {
    const HwLensOptics o;
    EXPECT_DOUBLE_EQ(LensDriverChip::volts(o, 0), 24.4);
    EXPECT_DOUBLE_EQ(LensDriverChip::volts(o, 1023), 70.0);
    EXPECT_DOUBLE_EQ(LensDriverChip::volts(o, 2000), 70.0);   // the DAC has 10 bits
    // V0(25) = 40.0825 V at zero diopters, S(25) = 0.8367 diopters per volt.
    EXPECT_NEAR(LensDriverChip::diopters(40.0825, 25), 0, 1e-9);
    EXPECT_NEAR(LensDriverChip::diopters(41.0825, 25), 0.8367, 1e-4);
    // 5.6486 diopters focus 110 mm in front of the lens's reference: 100 mm plus the
    // zero offset, at the shift's reference temperature.
    EXPECT_NEAR(LensDriverChip::distanceMm(o, 5.64858866, o.shiftRefC), 100, 1e-3);
    // 0.12 mm a degree: 10 degrees warmer, 1.2 mm nearer.
    EXPECT_NEAR(LensDriverChip::distanceMm(o, 5.64858866, o.shiftRefC + 10), 98.8, 1e-3);
    // At or below the power of infinity (A), and at or above that of the lens itself (C).
    EXPECT_EQ(LensDriverChip::distanceMm(o, o.a, 25), kHwFocusBeyondInfinity);
    EXPECT_EQ(LensDriverChip::distanceMm(o, -20, 25), kHwFocusBeyondInfinity);
    EXPECT_LT(LensDriverChip::distanceMm(o, o.c + 1, 25), 0.01);
}

class LensOpticsTest : public vxtest::KernelTest {};

TEST_F(LensOpticsTest, TheCodeForADistanceFocusesThereAtEveryTemperature) {
    runTask(100, [] {
        hwLensFit(true);
        const HwLensOptics o = hwLensOptics();
        for (double t : {0.0, 25.0, 60.0}) {
            hwLensSetTemperature(t, t);
            for (double mm : {50.0, 100.0, 300.0, 800.0}) {
                SCOPED_TRACE(std::to_string(t) + " C, " + std::to_string(mm) + " mm");
                int code = hwLensCodeFor(mm);
                ASSERT_GT(code, 0);
                ASSERT_LT(code, 1023);
                auto focus = [&](int c) {
                    return LensDriverChip::distanceMm(o, LensDriverChip::diopters(LensDriverChip::volts(o, c), t), t);
                };
                // The distance lies between the focus of the neighbouring codes.
                EXPECT_LE(std::fabs(focus(code) - mm) / mm, std::fabs(focus(code - 1) - mm) / mm);
                EXPECT_LE(std::fabs(focus(code) - mm) / mm, std::fabs(focus(code + 1) - mm) / mm);
                EXPECT_GT(focus(code - 1), focus(code + 1));   // more volts, nearer
            }
        }
        hwLensSetTemperature(35, 35);
        // Outputs off after power-on: no volts, focus beyond infinity; no lens: sharp.
        EXPECT_EQ(hwLensFocusMm(), kHwFocusBeyondInfinity);
        std::string out;
        hwShellRegister();
        ASSERT_EQ(vxShellExecute("hwLensCodeFor 100", &out), 0);
        EXPECT_NE(out.find("value = " + std::to_string(hwLensCodeFor(100))), std::string::npos) << out;
        hwLensFit(false);
        EXPECT_EQ(hwLensFocusMm(), 0);
        out.clear();
        ASSERT_EQ(vxShellExecute("hwLensShow", &out), 0);
        EXPECT_NE(out.find("value = -1"), std::string::npos) << out;
    });
}

}  // namespace
