// GPIO banks driven through their registers, as the board's GPIO layer drives them,
// with the outside world and devices pulling pins.
#include <vector>

#include <gtest/gtest.h>

#include <hw/board.h>
#include <hw/bus.h>
#include <hw/pins.h>
#include <intLib.h>
#include <vx/kernel.h>

#include "vx_test.h"

namespace {

constexpr uint32_t kGpio1 = 0x0209C000;
constexpr uint32_t bankBase(unsigned bank) { return kGpio1 + (bank - 1) * 0x4000; }
enum : uint32_t { DR = 0x00, GDIR = 0x04, PSR = 0x08, ICR1 = 0x0C, ICR2 = 0x10, IMR = 0x14,
                  ISR = 0x18, EDGE_SEL = 0x1C };
constexpr unsigned pin(unsigned bank, unsigned bit) { return bank * 32 + bit; }
// GPIO3 bit 12 is the push button's pad, which its switch holds low while released.
constexpr uint32_t kButtonBit = 1u << 12;

class GpioTest : public vxtest::KernelTest {};

TEST_F(GpioTest, PadIsWiredAndOfDriveAndPulls) {
    runTask(100, [] {
        const uint32_t b = bankBase(3);
        EXPECT_EQ(REG32(b + PSR), ~kButtonBit);   // released pins read high
        REG32(b + GDIR) |= 1u << 5;               // output, data 0: driven low
        EXPECT_FALSE(hwPinLevel(pin(3, 5)));
        EXPECT_EQ(REG32(b + DR) & (1u << 5), 0u);
        REG32(b + DR) |= 1u << 5;
        EXPECT_TRUE(hwPinLevel(pin(3, 5)));
        hw::PinSource dev = hw::pinSourceNew();
        hw::pinPull(pin(3, 5), dev, true);        // a device holds the line low
        EXPECT_FALSE(hwPinLevel(pin(3, 5)));
        EXPECT_EQ(REG32(b + PSR) & (1u << 5), 0u);
        EXPECT_NE(REG32(b + DR) & (1u << 5), 0u);  // an output reads back its data bit
        hw::pinPull(pin(3, 5), dev, false);
        EXPECT_TRUE(hwPinLevel(pin(3, 5)));

        // Inputs read the pad in the data register.
        hwPinDrive(pin(3, 12), false);
        EXPECT_EQ(REG32(b + DR) & (1u << 12), 0u);
        hwPinDrive(pin(3, 12), true);
        EXPECT_NE(REG32(b + DR) & (1u << 12), 0u);
    });
}

struct EdgeCase {
    const char* name;
    unsigned mode;        // 0-3 configuration, 4 both-edge select
    bool onRise, onFall;
};
const EdgeCase kEdgeCases[] = {
    {"rising", 2, true, false},
    {"falling", 3, false, true},
    {"both edges", 4, true, true},
};

void setMode(uint32_t base, unsigned bit, unsigned mode) {
    if (mode == 4) {
        REG32(base + EDGE_SEL) |= 1u << bit;
        return;
    }
    uint32_t reg = base + (bit < 16 ? ICR1 : ICR2);
    unsigned shift = (bit % 16) * 2;
    REG32(reg) = (REG32(reg) & ~(3u << shift)) | (mode << shift);
}

TEST_F(GpioTest, EdgesLatchByModeWhetherMaskedOrNot) {
    runTask(100, [] {
        for (const EdgeCase& c : kEdgeCases) {
            SCOPED_TRACE(c.name);
            const uint32_t b = bankBase(4);
            const unsigned bit = 27;   // the trigger input
            REG32(b + EDGE_SEL) = 0;
            hwPinDrive(pin(4, bit), true);
            setMode(b, bit, c.mode);
            REG32(b + ISR) = 0xFFFFFFFFu;
            hwPinDrive(pin(4, bit), false);
            EXPECT_EQ((REG32(b + ISR) >> bit) & 1u, c.onFall ? 1u : 0u);
            REG32(b + ISR) = 1u << bit;
            hwPinDrive(pin(4, bit), true);
            EXPECT_EQ((REG32(b + ISR) >> bit) & 1u, c.onRise ? 1u : 0u);
            REG32(b + ISR) = 1u << bit;
            EXPECT_EQ(REG32(b + ISR), 0u);
            EXPECT_FALSE(vxIrqLevel(105));   // masked all along
        }
    });
}

TEST_F(GpioTest, LevelModeRelatchesWhileTheLevelLasts) {
    runTask(100, [] {
        const uint32_t b = bankBase(5);
        setMode(b, 4, 0);   // low level
        hwPinDrive(pin(5, 4), false);
        REG32(b + ISR) = 1u << 4;
        EXPECT_NE(REG32(b + ISR) & (1u << 4), 0u);   // still low: set again
        hwPinDrive(pin(5, 4), true);
        REG32(b + ISR) = 1u << 4;
        EXPECT_EQ(REG32(b + ISR) & (1u << 4), 0u);
    });
}

struct LineCase { unsigned bank, bit, line; };
const LineCase kLineCases[] = {
    {1, 0, 98}, {1, 16, 99}, {4, 27, 105}, {5, 4, 106}, {5, 20, 107}, {7, 31, 111},
};

TEST_F(GpioTest, PendingAndMaskDriveTheBankHalfLines) {
    runTask(100, [] {
        for (const LineCase& c : kLineCases) {
            SCOPED_TRACE(c.line);
            const uint32_t b = bankBase(c.bank);
            REG32(b + EDGE_SEL) |= 1u << c.bit;
            hwPinDrive(pin(c.bank, c.bit), false);   // latched while masked
            EXPECT_FALSE(vxIrqLevel(c.line));
            REG32(b + IMR) |= 1u << c.bit;           // unmasking raises the line
            EXPECT_TRUE(vxIrqLevel(c.line));
            EXPECT_FALSE(vxIrqLevel(c.line ^ 1u));   // the other half stays low
            REG32(b + ISR) = 1u << c.bit;
            EXPECT_FALSE(vxIrqLevel(c.line));
            hwPinDrive(pin(c.bank, c.bit), true);
            REG32(b + ISR) = 1u << c.bit;
            REG32(b + IMR) = 0;
        }
    });
}

int gIsrCount = 0;
void gpioIsr(_Vx_usr_arg_t base) {
    ++gIsrCount;
    uint32_t pending = REG32(static_cast<uint32_t>(base) + ISR) & REG32(static_cast<uint32_t>(base) + IMR);
    REG32(static_cast<uint32_t>(base) + ISR) = pending;   // clears the source, lowers the line
}

TEST_F(GpioTest, TimedEdgesReachTheConnectedRoutine) {
    runTask(100, [&] {
        const uint32_t b = bankBase(4);
        ASSERT_EQ(intConnect(INUM_TO_IVEC(105), reinterpret_cast<VOIDFUNCPTR>(gpioIsr), b), OK);
        intEnable(105);
        REG32(b + EDGE_SEL) |= 1u << 27;
        REG32(b + IMR) |= 1u << 27;
        // Each edge waits for the routine of the one before: two edges before the
        // routine runs latch one pending bit, as on the board.
        for (int edge = 1; edge <= 2; ++edge) {
            uint64_t t = vxClockNs() + 2000000;
            hwPinDriveAt(pin(4, 27), edge == 2, t);
            EXPECT_TRUE(hwPinLevel(pin(4, 27)) == (edge == 1));   // not yet
            EXPECT_TRUE(waitFor([edge] { return gIsrCount == edge; })) << gIsrCount;
            EXPECT_GE(vxClockNs(), t);
        }
        EXPECT_FALSE(vxIrqLevel(105));
    });
}

TEST_F(GpioTest, ListenersHearEveryPadChangeAndMayAnswer) {
    runTask(100, [] {
        // A device that answers each falling edge of one pin by holding another low,
        // the way an I2C slave acknowledges.
        std::vector<std::pair<unsigned, bool>> heard;
        hw::PinSource dev = hw::pinSourceNew();
        int a = hw::pinListen(pin(3, 24), [&](unsigned p, bool level, uint64_t) {
            heard.emplace_back(p, level);
            hw::pinPull(pin(3, 25), dev, !level);
        });
        int bId = hw::pinListen(pin(3, 25), [&](unsigned p, bool level, uint64_t) { heard.emplace_back(p, level); });
        const uint32_t b = bankBase(3);
        REG32(b + GDIR) |= 1u << 24;   // drive SCL low
        REG32(b + DR) |= 1u << 24;     // and high again
        REG32(b + DR) |= 1u << 24;     // no change, nothing heard
        using H = std::vector<std::pair<unsigned, bool>>;
        EXPECT_EQ(heard, (H{{pin(3, 24), false}, {pin(3, 25), false}, {pin(3, 24), true}, {pin(3, 25), true}}));
        hw::pinUnlisten(a);
        hw::pinUnlisten(bId);
        REG32(b + DR) &= ~(1u << 24);
        EXPECT_EQ(heard.size(), 4u);
        EXPECT_EQ(hw::pinListen(20, [](unsigned, bool, uint64_t) {}), 0);   // not a pin
    });
}

TEST_F(GpioTest, UnmappedAddressesAndUnknownOffsetsReadZero) {
    runTask(100, [] {
        EXPECT_EQ(hwRead32(0x30000000), 0u);
        hwWrite32(0x30000000, 5);
        EXPECT_EQ(hwRead32(0x30000000), 0u);
        EXPECT_EQ(hwRead32(bankBase(2) + 0x40), 0u);
        EXPECT_EQ(hwRead8(bankBase(3) + PSR + 1), 0xFFu & ~(kButtonBit >> 8));   // narrow reads take their lane
        EXPECT_EQ(hwRead16(bankBase(3) + PSR + 2), 0xFFFFu);
        // A narrow write changes its lane only, also where writing 1 clears.
        const uint32_t b = bankBase(6);
        hwWrite8(b + GDIR + 1, 0x80);
        EXPECT_EQ(REG32(b + GDIR), 0x8000u);
        REG32(b + EDGE_SEL) = 0xFFFFFFFFu;
        REG32(b + ISR) = 0xFFFFFFFFu;   // the low output latched while in low-level mode
        hwPinDrive(pin(6, 1), false);
        hwPinDrive(pin(6, 9), false);
        EXPECT_EQ(REG32(b + ISR), 0x202u);
        hwWrite8(b + ISR + 1, 0x02);
        EXPECT_EQ(REG32(b + ISR), 0x002u);
    });
}

}  // namespace

