// Soft reset and power cycle restart the test program itself; the phase of the test
// travels in the environment, the way the register and the flash travel for the board.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include <hw/board.h>
#include <hw/bus.h>
#include <vx/kernel.h>

#include "vx_test.h"

namespace {

constexpr uint32_t SRC_GPR1 = 0x020D8020;
constexpr uint32_t kEcspi1 = 0x02008000;

// One command on the flash; the byte program of the older chip is the shortest write.
void flashCommand(std::initializer_list<uint8_t> bytes) {
    // Only the first word may be partial, holding the bytes left over from groups of four. The
    // five-byte program command gives first = 1 and the words 0x00000002 and 0x1FF0004B; two bytes
    // give one word. The list must not be empty, or the bit length n * 8 - 1 would wrap.
    size_t n = bytes.size(), first = n % 4 ? n % 4 : 4, k = 0;
    REG32(kEcspi1 + 0x08) = 1u | 1u << 4 | uint32_t(n * 8 - 1) << 20;
    uint32_t word = 0;
    for (uint8_t b : bytes) {
        word = word << 8 | b;
        if (++k == first || (k > first && (k - first) % 4 == 0)) {
            REG32(kEcspi1 + 0x04) = word;
            word = 0;
        }
    }
    REG32(kEcspi1 + 0x08) |= 4u;
    REG32(kEcspi1 + 0x18) = 0x80;
    while (REG32(kEcspi1 + 0x18) & 0x8) hwRead32(kEcspi1 + 0x00);
}

class ResetTest : public vxtest::KernelTest {};

// The body runs three times, once per program start, and the environment variable picks the
// branch.
TEST_F(ResetTest, SoftResetKeepsTheRegisterPowerCycleDoesNot) {
    runTask(100, [] {
        const char* phase = std::getenv("HWTEST_RESET_PHASE");
        // Every run has to arrive at the same path, so the name uses the parent's process id,
        // which stays the same across the restarts.
        std::string dir = ::testing::TempDir() + "hwreset_" + std::to_string(getppid());
        std::string path = dir + "/flash.bin";
        if (phase == nullptr) {
            EXPECT_FALSE(hwStartedBySoftReset());
            EXPECT_EQ(REG32(SRC_GPR1), 0u);
            std::filesystem::create_directories(dir);
            // A file left by an earlier run could already hold the K that the later phases look
            // for.
            std::filesystem::remove(path);
            ASSERT_EQ(hwFlashAttach(path.c_str()), 0);
            hwFlashSetChip(HwFlashChip::SST25);
            flashCommand({0x50});
            flashCommand({0x01, 0x00});
            flashCommand({0x06});
            // Puts K at 0x1FF000, the address both later phases peek at.
            flashCommand({0x02, 0x1F, 0xF0, 0x00, 'K'});
            REG32(SRC_GPR1) = 0xC0FFEE01u;
            // The phase must be set before the reset, since the call is not expected to return.
            setenv("HWTEST_RESET_PHASE", "soft", 1);
            hwSoftReset();
            FAIL() << "soft reset returned";
        } else if (std::string(phase) == "soft") {
            EXPECT_TRUE(hwStartedBySoftReset());
            EXPECT_EQ(REG32(SRC_GPR1), 0xC0FFEE01u);
            EXPECT_STREQ(hwFlashPath(), path.c_str());
            EXPECT_EQ(hwFlashChip(), HwFlashChip::SST25);
            char c = 0;
            EXPECT_TRUE(hwFlashPeek(0x1FF000, &c, 1));
            EXPECT_EQ(c, 'K');
            // Restarting now would lose the failures recorded in this process, so the test ends
            // here instead.
            if (::testing::Test::HasFailure()) return;
            setenv("HWTEST_RESET_PHASE", "power", 1);
            hwPowerCycle();
            FAIL() << "power cycle returned";
        } else {
            EXPECT_FALSE(hwStartedBySoftReset());
            EXPECT_EQ(REG32(SRC_GPR1), 0u);
            char c = 0;
            EXPECT_TRUE(hwFlashPeek(0x1FF000, &c, 1));
            EXPECT_EQ(c, 'K');
            // Only the last phase may delete the directory, because the flash file has to outlive
            // both restarts.
            std::filesystem::remove_all(dir);
        }
    });
}

}  // namespace
