// Clock controller, ARM PLL, core regulator, fuses and temperature monitor, driven as
// the CPU-speed and temperature code drives them.
#include <gtest/gtest.h>

#include <hw/board.h>
#include <hw/bus.h>
#include <vx/kernel.h>

#include "vx_test.h"

namespace {

constexpr uint32_t kCcm = 0x020C4000, kAnalog = 0x020C8000, kOcotp = 0x021BC000;
constexpr uint32_t CACRR = kCcm + 0x10, CDHIPR = kCcm + 0x48, CSCDR2 = kCcm + 0x38;
constexpr uint32_t PLL_ARM = kAnalog + 0x000, PLL_ARM_SET = kAnalog + 0x004, PLL_ARM_CLR = kAnalog + 0x008;
constexpr uint32_t REG_CORE = kAnalog + 0x140, MISC2 = kAnalog + 0x170;
constexpr uint32_t TEMPSENSE0 = kAnalog + 0x180, TEMPSENSE0_SET = kAnalog + 0x184,
                   TEMPSENSE0_CLR = kAnalog + 0x188, TEMPSENSE1 = kAnalog + 0x190;
constexpr uint32_t OCOTP_ANA1 = kOcotp + 0x4E0;
constexpr uint32_t kLock = 1u << 31, kBypass = 1u << 16;

// Polls as a driver does, a microsecond busy wait between reads (which moves the
// virtual clock), for at most 100 ms of model time.
bool waitBit(uint32_t reg, uint32_t bit, bool set) {
    uint64_t deadline = vxClockNs() + 100000000;
    while (bool(REG32(reg) & bit) != set && vxClockNs() < deadline) vxBusyWaitNs(1000);
    return bool(REG32(reg) & bit) == set;
}
bool waitBitClear(uint32_t reg, uint32_t bit) { return waitBit(reg, bit, false); }
bool waitBitSet(uint32_t reg, uint32_t bit) { return waitBit(reg, bit, true); }

// On the virtual clock: a read right after a write sees the model at the same instant
// (a PLL still unlocked, a ramp still running), however slowly the host runs the test.
class ClocksTest : public vxtest::VirtualClockTest {};

TEST_F(ClocksTest, BootsAt792MHzWithTheEcspiClockUndivided) {
    runTask(100, [] {
        EXPECT_EQ(REG32(PLL_ARM) & 0x7Fu, 66u);
        EXPECT_TRUE(REG32(PLL_ARM) & kLock);
        EXPECT_EQ(REG32(CACRR), 0u);
        EXPECT_EQ(hwArmClockHz(), 792000000u);
        EXPECT_EQ((REG32(CSCDR2) >> 19) & 0x3Fu, 0u);
    });
}

struct SpeedCase { uint32_t multiplier, divider; uint64_t hz; };
const SpeedCase kSpeeds[] = {
    {66, 1, 792000000}, {83, 1, 996000000}, {66, 2, 396000000}, {62, 3, 248000000}, {60, 5, 144000000},
};

TEST_F(ClocksTest, PllChangeRelocksAndTheDividerActsAtOnce) {
    runTask(100, [] {
        for (const SpeedCase& c : kSpeeds) {
            SCOPED_TRACE(c.hz);
            REG32(CACRR) = 3;   // /4 while the PLL moves
            EXPECT_TRUE(waitBitClear(CDHIPR, 1u << 16));
            REG32(PLL_ARM_SET) = kBypass;
            EXPECT_EQ(hwArmClockHz(), 24000000u / 4);
            REG32(PLL_ARM) = (REG32(PLL_ARM) & ~0x7Fu) | c.multiplier;
            EXPECT_TRUE(waitBitSet(PLL_ARM, kLock));
            REG32(PLL_ARM_CLR) = kBypass;
            REG32(CACRR) = c.divider - 1;
            EXPECT_EQ(hwArmClockHz(), c.hz);
        }
        // Changing the multiplier drops the lock until the PLL has settled.
        REG32(PLL_ARM) = (REG32(PLL_ARM) & ~0x7Fu) | 70;
        EXPECT_FALSE(REG32(PLL_ARM) & kLock);
        EXPECT_TRUE(waitBitSet(PLL_ARM, kLock));
    });
}

TEST_F(ClocksTest, CoreRegulatorReportsItsRampUpward) {
    runTask(100, [] {
        REG32(REG_CORE) = (REG32(REG_CORE) & ~0x1Fu) | 0x0A;   // down to 0.95 V: no wait
        EXPECT_FALSE(REG32(MISC2) & (1u << 3));
        REG32(REG_CORE) = (REG32(REG_CORE) & ~0x1Fu) | 0x13;   // up to 1.175 V
        EXPECT_TRUE(REG32(MISC2) & (1u << 3));
        EXPECT_TRUE(waitBitClear(MISC2, 1u << 3));
        EXPECT_EQ(REG32(REG_CORE) & 0x1Fu, 0x13u);
    });
}

// The firmware's conversion of a count with the calibration word.
int firmwareTemp(uint32_t fuse, int count) {
    int room = int(fuse >> 20), hot = int((fuse >> 8) & 0xFFF), hotTemp = int(fuse & 0xFF);
    return hotTemp - ((count - hot) * ((100 * hotTemp - 2500) / (room - hot))) / 100;
}

TEST_F(ClocksTest, TemperatureMeasureCycleReportsTheSetTemperature) {
    runTask(100, [] {
        uint32_t fuse = REG32(OCOTP_ANA1);
        EXPECT_NE(fuse, 0u);
        EXPECT_TRUE(REG32(TEMPSENSE0) & 1u);   // powered down at reset
        REG32(TEMPSENSE1) = 0;                 // one measurement per request
        REG32(TEMPSENSE0_CLR) = 1u;
        for (int t : {45, 103, 107, 110, 114, -10}) {
            SCOPED_TRACE(t);
            hwSetDieTemperature(t);
            REG32(TEMPSENSE0_SET) = 2u;
            EXPECT_FALSE(REG32(TEMPSENSE0) & 4u);   // a new measurement clears finished
            EXPECT_TRUE(waitBitSet(TEMPSENSE0, 4u));
            int count = int((REG32(TEMPSENSE0) >> 8) & 0xFFF);
            EXPECT_EQ(firmwareTemp(fuse, count), t);
            REG32(TEMPSENSE0_CLR) = 2u;
        }
        // Powered down, nothing is measured: the last count stays.
        uint32_t last = REG32(TEMPSENSE0) & 0x000FFF00u;
        REG32(TEMPSENSE0_SET) = 1u;
        hwSetDieTemperature(80);
        REG32(TEMPSENSE0_SET) = 2u;
        uint64_t until = vxClockNs() + 2000000;
        waitFor([until] { return vxClockNs() >= until; });
        EXPECT_EQ(REG32(TEMPSENSE0) & 0x000FFF00u, last);
    });
}

}  // namespace
