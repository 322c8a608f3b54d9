// The general-purpose timer model as the timer service programs it: 1 us ticks, compare
// flags the moment the count becomes equal, the level interrupt, roll-over.
#include <gtest/gtest.h>

#include <hw/bus.h>
#include <intLib.h>
#include <vx/kernel.h>

#include "vx_test.h"

namespace {

constexpr uint32_t GPT = 0x02098000;
constexpr uint32_t CR = GPT + 0x00, PR = GPT + 0x04, SR = GPT + 0x08, IR = GPT + 0x0C, OCR1 = GPT + 0x10,
                   OCR2 = GPT + 0x14, CNT = GPT + 0x24;
constexpr uint32_t kRunning = 1u | (1u << 1) | (2u << 6) | (1u << 9);   // EN, ENMOD, HF ref, free run

class GptModelTest : public vxtest::VirtualClockTest {};

uint32_t gCountAtIsr;
int gIsrCalls;

void isr(long) {
    gCountAtIsr = REG32(CNT);
    ++gIsrCalls;
    REG32(SR) = REG32(SR);   // acknowledge whatever is set
}

void start() {
    REG32(CR) = 0;
    REG32(CR) = 1u << 15;    // software reset
    REG32(PR) = 65;          // 66 MHz / 66
    REG32(CR) = kRunning;
}

TEST_F(GptModelTest, CountsMicrosecondsOnTheKernelClock) {
    runTask(100, [] {
        start();
        uint32_t c0 = REG32(CNT);
        vxBusyWaitNs(2500000);
        uint32_t c1 = REG32(CNT);
        EXPECT_GE(c1 - c0, 2499u);
        EXPECT_LE(c1 - c0, 2501u);
    });
}

TEST_F(GptModelTest, CompareRaisesItsLineAtTheProgrammedCount) {
    runTask(100, [] {
        gIsrCalls = 0;
        ASSERT_EQ(intConnect(INUM_TO_IVEC(87), reinterpret_cast<VOIDFUNCPTR>(&isr), 0), OK);
        intEnable(87);
        start();
        uint32_t compare = REG32(CNT) + 1500;
        REG32(OCR2) = compare;
        REG32(IR) = 1u << 1;
        EXPECT_FALSE(REG32(SR) & 2u);
        ASSERT_TRUE(waitFor([] { return gIsrCalls > 0; }));
        EXPECT_EQ(gIsrCalls, 1);
        EXPECT_GE(gCountAtIsr, compare);
        EXPECT_LE(gCountAtIsr, compare + 2);
    });
}

TEST_F(GptModelTest, StatusIsSetWithTheInterruptMaskedAndStaysUntilWrittenOne) {
    runTask(100, [] {
        start();
        uint32_t compare = REG32(CNT) + 100;
        REG32(OCR1) = compare;
        vxBusyWaitNs(200000);
        EXPECT_EQ(REG32(SR) & 1u, 1u);
        REG32(SR) = 2u;                       // another bit: no effect
        EXPECT_EQ(REG32(SR) & 1u, 1u);
        REG32(SR) = 1u;
        EXPECT_EQ(REG32(SR) & 1u, 0u);
        // A compare the count has already passed fires only after the counter wraps.
        REG32(OCR1) = REG32(CNT) - 10;
        vxBusyWaitNs(100000);
        EXPECT_EQ(REG32(SR) & 1u, 0u);
    });
}

TEST_F(GptModelTest, WritingACompareInFreeRunDoesNotResetTheCounter) {
    runTask(100, [] {
        start();
        vxBusyWaitNs(1000000);
        uint32_t before = REG32(CNT);
        REG32(OCR1) = 5;
        EXPECT_GE(REG32(CNT), before);
    });
}

}  // namespace
