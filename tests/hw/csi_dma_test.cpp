// The camera interface model driven the way the capture code programs it, with the
// sensor's VSYNC edges played by the test: where the frame lands, which status bits
// rise on which edge, and what a short frame or a disarmed DMA leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <hw/bus.h>
#include <hw/csi.h>
#include <hw/device.h>
#include <intLib.h>
#include <memLib.h>
#include <vx/kernel.h>

#include "vx_test.h"

namespace {

constexpr uint32_t CSI = 0x020E4000;
constexpr uint32_t CSICR1 = CSI + 0x00, CSICR3 = CSI + 0x08, CSISR = CSI + 0x18, CSIDMASA_FB1 = CSI + 0x28,
                   CSIIMAG_PARA = CSI + 0x34;
constexpr uint32_t kSof = 1u << 16, kEof = 1u << 17, kDmaDone = 1u << 19, kOverrun = 1u << 24;
constexpr uint32_t kSofPol = 1u << 17, kDmaReq = 1u << 12;
constexpr uint32_t kCols = 32, kRows = 8;

class CsiDmaTest : public vxtest::KernelTest {
protected:
    void program(uint8_t* buffer) {
        REG32(CSICR1) = 0x40020810;
        REG32(CSISR) = 0x035B2082;
        REG32(CSIDMASA_FB1) = vxBusAddress(buffer);
        REG32(CSIIMAG_PARA) = kCols << 16 | kRows;
    }
    // The sensor reads one frame of `lines` lines out.
    void frame(uint32_t lines, uint8_t base) {
        std::vector<uint8_t> data(kCols * lines);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(base + i);
        hw::BoardGuard guard(hw::boardLock());
        hw::csiVsyncRise();
        hw::csiVsyncFall(data.data(), kCols, lines);
    }
};

TEST_F(CsiDmaTest, ArmedFrameLandsInFullAndExtraLinesAreDropped) {
    runTask(100, [&] {
        auto* buffer = static_cast<uint8_t*>(memalign(32, kCols * (kRows + 2)));
        ASSERT_NE(buffer, nullptr);
        std::memset(buffer, 0xEE, kCols * (kRows + 2));
        program(buffer);
        REG32(CSICR3) = kDmaReq;
        frame(kRows + 2, 0);   // two lines more than programmed, as the OV5653 sends
        EXPECT_EQ(REG32(CSISR) & (kSof | kEof | kDmaDone), kSof | kEof | kDmaDone);
        for (uint32_t i = 0; i < kCols * kRows; ++i) ASSERT_EQ(buffer[i], static_cast<uint8_t>(i)) << i;
        EXPECT_EQ(buffer[kCols * kRows], 0xEE);   // nothing past the programmed frame
        EXPECT_EQ(hwCsiStatus().lastBytes, kCols * kRows);
        free(buffer);
    });
}

TEST_F(CsiDmaTest, ShortFrameLeavesDmaDoneClear) {
    runTask(100, [&] {
        auto* buffer = static_cast<uint8_t*>(memalign(32, kCols * kRows));
        program(buffer);
        REG32(CSICR3) = kDmaReq;
        hwCsiInjectShortFrame(kRows - 3);
        frame(kRows, 0);
        EXPECT_TRUE(REG32(CSISR) & kEof);
        EXPECT_FALSE(REG32(CSISR) & kDmaDone);
        REG32(CSISR) = 0x035B2082;
        frame(kRows, 0);   // the injection was for one frame
        EXPECT_TRUE(REG32(CSISR) & kDmaDone);
        free(buffer);
    });
}

TEST_F(CsiDmaTest, StartOfFrameFollowsThePolarityAndDisarmedDataOverruns) {
    runTask(100, [&] {
        auto* buffer = static_cast<uint8_t*>(memalign(32, kCols * kRows));
        program(buffer);
        REG32(CSICR1) = REG32(CSICR1) & ~kSofPol;   // start of frame on the falling edge
        {
            hw::BoardGuard guard(hw::boardLock());
            hw::csiVsyncRise();
        }
        EXPECT_FALSE(REG32(CSISR) & kSof);
        frame(kRows, 0);
        EXPECT_EQ(REG32(CSISR) & (kSof | kOverrun | kDmaDone), kSof | kOverrun);
        free(buffer);
    });
}

int gCsiIrqs;
void csiIsr(long) {
    ++gCsiIrqs;
    REG32(CSISR) = REG32(CSISR);
}

TEST_F(CsiDmaTest, LineRisesOnlyForEnabledStatus) {
    runTask(100, [&] {
        gCsiIrqs = 0;
        ASSERT_EQ(intConnect(INUM_TO_IVEC(39), reinterpret_cast<VOIDFUNCPTR>(&csiIsr), 0), OK);
        intEnable(39);
        auto* buffer = static_cast<uint8_t*>(memalign(32, kCols * kRows));
        program(buffer);
        REG32(CSICR1) = REG32(CSICR1) & ~(1u << 16);   // no interrupt enabled
        frame(kRows, 0);
        vxSwitchPoint();
        EXPECT_EQ(gCsiIrqs, 0);
        hwCsiInjectOverrun();
        REG32(CSICR1) = REG32(CSICR1) | (1u << 24);
        EXPECT_TRUE(waitFor([] { return gCsiIrqs > 0; }));
        free(buffer);
    });
}

}  // namespace
