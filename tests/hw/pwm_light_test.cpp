// The illumination PWMs and the light the scene receives: SAR / (PR + 2) of a group while
// its PWM runs and its enable pin is driven high, averaged over an exposure.
#include <gtest/gtest.h>

#include <hw/bus.h>
#include <hw/pwm.h>
#include <vx/kernel.h>

#include "vx_test.h"

namespace {

constexpr uint32_t PWM2 = 0x02084000;
constexpr uint32_t CR = 0x00, SAR = 0x0C, PR = 0x10;
// The white enable pin 145 is GPIO4 bit 17.
constexpr uint32_t kWhitePinBit = 1u << (145 - 128), kGpio4Dr = 0x020A8000, kGpio4Gdir = 0x020A8004;

class PwmLightTest : public vxtest::VirtualClockTest {};

TEST_F(PwmLightTest, LightFollowsDutyEnableAndPin) {
    runTask(100, [] {
        REG32(PWM2 + PR) = 1099;
        REG32(PWM2 + SAR) = 550;
        REG32(kGpio4Gdir) |= kWhitePinBit;   // white enable pin an output, low
        REG32(kGpio4Dr) &= ~kWhitePinBit;
        REG32(PWM2 + CR) = 1;
        EXPECT_DOUBLE_EQ(hw::lightNow(), 0.0);              // pin low: dark
        REG32(kGpio4Dr) |= kWhitePinBit;
        EXPECT_NEAR(hw::lightNow(), 550.0 / 1101.0, 1e-9);
        REG32(PWM2 + CR) = 0;
        EXPECT_DOUBLE_EQ(hw::lightNow(), 0.0);              // PWM off: dark

        // Lit for the second half of an exposure: half the light on average.
        uint64_t t0 = vxClockNs();
        vxBusyWaitNs(1000000);
        REG32(PWM2 + CR) = 1;
        vxBusyWaitNs(1000000);
        uint64_t t1 = vxClockNs();
        EXPECT_NEAR(hw::lightAverage(t0, t1), 0.5 * 550.0 / 1101.0, 0.01);
    });
}

}  // namespace
