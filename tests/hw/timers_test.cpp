// Cortex-A9 global and private timers and the GIC gate, as the system timer driver and
// the delays use them.
#include <gtest/gtest.h>

#include <hw/board.h>
#include <hw/bus.h>
#include <intLib.h>
#include <vx/kernel.h>

#include "vx_test.h"

namespace {

constexpr uint32_t kMpcore = 0x00A00000;
constexpr uint32_t GT_LO = kMpcore + 0x200, GT_HI = kMpcore + 0x204, GT_CTRL = kMpcore + 0x208,
                   GT_ISR = kMpcore + 0x20C, GT_CMP_LO = kMpcore + 0x210, GT_CMP_HI = kMpcore + 0x214;
constexpr uint32_t PT_LOAD = kMpcore + 0x600, PT_COUNTER = kMpcore + 0x604, PT_CTRL = kMpcore + 0x608,
                   PT_ISR = kMpcore + 0x60C;
constexpr uint32_t GICD_ISENABLER0 = kMpcore + 0x1100, GICD_ICENABLER0 = kMpcore + 0x1180,
                   GICD_ISPENDR0 = kMpcore + 0x1200, GICD_IPRIORITYR = kMpcore + 0x1400;
constexpr uint32_t CACRR = 0x020C4000 + 0x10;

uint64_t globalCount() {
    for (;;) {   // high, low, high again: the way a 64-bit count is read on the board
        uint32_t hi = REG32(GT_HI), lo = REG32(GT_LO);
        if (REG32(GT_HI) == hi) return uint64_t(hi) << 32 | lo;
    }
}

void waitNs(uint64_t ns) {
    uint64_t until = vxClockNs() + ns;
    while (vxClockNs() < until) {
    }
}

class TimersTest : public vxtest::KernelTest {};

// The counts of an interval at periphHz, at least over the inner clock reads and at
// most over the outer ones (+2 for the rounding of each end): the bounds hold however
// long the host takes between the reads.
void expectCountBetween(uint64_t counted, uint64_t innerNs, uint64_t outerNs, uint64_t periphHz) {
    EXPECT_GE(counted + 1, innerNs * periphHz / 1000000000ull);
    EXPECT_LE(counted, outerNs * periphHz / 1000000000ull + 2);
}

// The count is bracketed by the kernel clock read just inside and just outside it.
void expectRate(uint64_t periphHz) {
    uint64_t tOuter0 = vxClockNs();
    uint64_t c0 = globalCount();
    uint64_t tInner0 = vxClockNs();
    waitNs(2000000);
    uint64_t tInner1 = vxClockNs();
    uint64_t c1 = globalCount();
    uint64_t tOuter1 = vxClockNs();
    expectCountBetween(c1 - c0, tInner1 - tInner0, tOuter1 - tOuter0, periphHz);
}

TEST_F(TimersTest, GlobalTimerRunsAtHalfTheCoreClockAcrossDividerChanges) {
    runTask(100, [] {
        EXPECT_TRUE(REG32(GT_CTRL) & 1u);   // running when the kernel starts
        expectRate(396000000);
        uint64_t t0 = vxClockNs();
        uint64_t before = globalCount();
        REG32(CACRR) = 1;   // 792 -> 396 MHz
        uint64_t after = globalCount();
        uint64_t t1 = vxClockNs();
        EXPECT_GE(after, before);
        expectCountBetween(after - before, 0, t1 - t0, 396000000);   // the faster of the two rates
        expectRate(198000000);
        REG32(CACRR) = 0;
        expectRate(396000000);
    });
}

TEST_F(TimersTest, GlobalTimerComparatorSetsItsFlag) {
    runTask(100, [] {
        uint64_t target = globalCount() + 396000;   // 1 ms ahead
        REG32(GT_CMP_LO) = uint32_t(target);
        REG32(GT_CMP_HI) = uint32_t(target >> 32);
        REG32(GT_CTRL) = REG32(GT_CTRL) | 2u;   // comparator on
        EXPECT_FALSE(REG32(GT_ISR) & 1u);
        waitNs(1500000);
        EXPECT_TRUE(REG32(GT_ISR) & 1u);
        REG32(GT_ISR) = 1;
        EXPECT_FALSE(REG32(GT_ISR) & 1u);
    });
}

int gTicks = 0;
void tickIsr(_Vx_usr_arg_t) {
    ++gTicks;
    REG32(PT_ISR) = 1;
}

TEST_F(TimersTest, PrivateTimerTicksOnLine29) {
    runTask(100, [] {
        ASSERT_EQ(intConnect(INUM_TO_IVEC(29), reinterpret_cast<VOIDFUNCPTR>(tickIsr), 0), OK);
        intEnable(29);
        const uint32_t reload = 396000000 / 1000;   // 1 ms at 396 MHz
        uint64_t start = vxClockNs();
        REG32(PT_LOAD) = reload;
        REG32(PT_CTRL) = 0x7;   // enable, auto-reload, interrupt
        EXPECT_LE(REG32(PT_COUNTER), reload);
        EXPECT_TRUE(waitFor([] { return gTicks >= 10; }));
        EXPECT_GE(vxClockNs() - start, 10 * 1000000ull);   // never early
        REG32(PT_CTRL) = 0;
        int ticks = gTicks;
        uint32_t frozen = REG32(PT_COUNTER);
        waitNs(3000000);
        EXPECT_EQ(REG32(PT_COUNTER), frozen);
        EXPECT_EQ(gTicks, ticks);
    });
}

TEST_F(TimersTest, OneShotStopsAtZeroAndTheGicGatesTheLine) {
    runTask(100, [] {
        REG32(PT_LOAD) = 39600;   // 0.1 ms
        REG32(PT_CTRL) = 0x5;     // enable, interrupt, no reload
        waitNs(300000);
        EXPECT_EQ(REG32(PT_COUNTER), 0u);
        EXPECT_TRUE(REG32(PT_ISR) & 1u);
        EXPECT_TRUE(vxIrqLevel(29));
        EXPECT_TRUE(REG32(GICD_ISPENDR0) & (1u << 29));
        REG32(GICD_ICENABLER0) = 1u << 29;
        EXPECT_FALSE(vxIrqLevel(29));
        EXPECT_FALSE(REG32(GICD_ISENABLER0) & (1u << 29));
        REG32(GICD_ISENABLER0) = 1u << 29;
        EXPECT_TRUE(vxIrqLevel(29));
        REG32(PT_ISR) = 1;
        EXPECT_FALSE(vxIrqLevel(29));
        // Priorities are byte registers.
        hwWrite8(GICD_IPRIORITYR + 29, 0xA0);
        EXPECT_EQ(REG32(GICD_IPRIORITYR + 28), 0xA000u);
    });
}

}  // namespace
