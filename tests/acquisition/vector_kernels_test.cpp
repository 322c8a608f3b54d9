// The green-plane kernels: the fast and plain forms agree byte for byte, and both give
// the documented values on flat, extreme and saturating inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <taskLib.h>
#include <random>
#include <vector>

#include "acquisition/vector_kernels.h"
#include "../runtime/core_console.h"
#include "vx_test.h"

namespace {

using Kernel = void (*)(const uint8_t*, uint8_t*, int, int);
struct Pair { const char* name; Kernel fast, plain; int lines; };
const Pair kKernels[] = {
    {"Gx", RB_Interp2D_Gx_LINE_ASM, RB_Interp2D_Gx_LINE_C, 1},
    {"xG", RB_Interp2D_xG_LINE_ASM, RB_Interp2D_xG_LINE_C, 1},
    {"GxxG", GxxG_2LINE_RB_To_G_NEON, GxxG_2LINE_RB_To_G_C, 2},
    {"Gx1D", Gx1D_2LINE_ASM, Gx1D_2LINE_C, 2},
};

constexpr int kStride = 64, kLines = 8;

TEST(VectorKernels, FastAndPlainFormsAgreeOnRandomImages) {
    std::mt19937 rng(7);
    std::vector<uint8_t> src(kStride * kLines);
    for (int round = 0; round < 50; ++round) {
        for (uint8_t& v : src) v = static_cast<uint8_t>(rng());
        for (const Pair& k : kKernels) {
            SCOPED_TRACE(k.name);
            std::vector<uint8_t> a(src.size(), 0), b(src.size(), 0);
            // Line 3 has two lines above and below; columns 8..55 keep 8 pixels either side.
            k.fast(src.data() + 3 * kStride + 8, a.data() + 3 * kStride + 8, 48, kStride);
            k.plain(src.data() + 3 * kStride + 8, b.data() + 3 * kStride + 8, 48, kStride);
            ASSERT_EQ(a, b);
        }
    }
}

TEST(VectorKernels, FlatGreyStaysFlat) {
    std::vector<uint8_t> src(kStride * kLines, 77);
    for (const Pair& k : kKernels) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> out(src.size(), 0);
        k.fast(src.data() + 3 * kStride + 8, out.data() + 3 * kStride + 8, 40, kStride);
        for (int line = 0; line < k.lines; ++line)
            for (int x = 8; x < 48; ++x) ASSERT_EQ(out[(3 + line) * kStride + x], 77) << line << "," << x;
    }
}

TEST(VectorKernels, EstimateOfAnIsolatedPeakAndSaturation) {
    struct Case { const char* name; uint8_t c, near, far, expect; };
    const Case kCases[] = {
        {"red 255 among green 0, far 255", 255, 0, 255, 0},
        {"bright surround saturates high", 255, 255, 0, 255},
        {"dark centre saturates low", 0, 0, 255, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> src(kStride * kLines, 0);
        int at = 3 * kStride + 17;   // an odd position: estimated by the Gx kernel
        src[at] = c.c;
        for (int d : {-kStride, kStride, -1, 1}) src[at + d] = c.near;
        for (int d : {-2 * kStride, 2 * kStride, -2, 2}) src[at + d] = c.far;
        std::vector<uint8_t> fast(src.size()), plain(src.size());
        RB_Interp2D_Gx_LINE_ASM(src.data() + 3 * kStride + 16, fast.data() + 3 * kStride + 16, 8, kStride);
        RB_Interp2D_Gx_LINE_C(src.data() + 3 * kStride + 16, plain.data() + 3 * kStride + 16, 8, kStride);
        EXPECT_EQ(fast[at], c.expect);
        EXPECT_EQ(plain[at], c.expect);
    }
}

TEST(VectorKernels, VerticalKernelRoundsTheFirstLineAndTruncatesTheSecond) {
    std::vector<uint8_t> src(kStride * kLines, 0);
    for (int x = 0; x < kStride; ++x) {
        src[2 * kStride + x] = 10;   // above the first line
        src[3 * kStride + x] = 50;   // the first line (N of the second)
        src[4 * kStride + x] = 61;   // below the first line, the second line itself
        src[5 * kStride + x] = 0;    // below the second line
    }
    std::vector<uint8_t> out(src.size(), 0);
    Gx1D_2LINE_ASM(src.data() + 3 * kStride + 8, out.data() + 3 * kStride + 8, 8, kStride);
    EXPECT_EQ(out[3 * kStride + 8], (10 + 61 + 1) / 2);   // even: estimated, rounded
    EXPECT_EQ(out[3 * kStride + 9], 50);                  // odd: green, copied
    EXPECT_EQ(out[4 * kStride + 8], 61);                  // even: green, copied
    EXPECT_EQ(out[4 * kStride + 9], (50 + 0) / 2);        // odd: estimated, truncated
}

TEST(VectorKernels, TestCommandFindsNoDifference) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(TestRB(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Pre Source\r\n"), std::string::npos);
    EXPECT_NE(out.find("Dest\r\n"), std::string::npos);
}

class NeonTaskTest : public vxtest::KernelTest {};

TEST_F(NeonTaskTest, TestTaskRunsTheKernelTestOnRequestAndEnds) {
    runTask(100, [] {
        testing::internal::CaptureStdout();
        ASSERT_EQ(neonStart(), 0);
        ASSERT_TRUE(waitFor([] { return neonThreadStay == 1; }));
        DoNeon = 1;
        EXPECT_TRUE(waitFor([] { return DoNeon == 0; }));
        neonkill();
        // The task ends at its next turn, after the test it was running.
        EXPECT_TRUE(waitFor([] { return taskNameToId("NeonTest") == TASK_ID_ERROR; }));
        EXPECT_TRUE(waitFor([] { return taskNameToId("Wneon") == TASK_ID_ERROR; }));   // the watch ends too
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Dest\r\n"), std::string::npos);
    });
}

// The register commands show the vectors of the kernels' last step: the centre lanes in
// Q0 (D0, D1), the result in Q5 (D10, D11).
TEST(VectorRegisters, TheLastStepsVectorsAreShown) {
    std::vector<uint8_t> src(kStride * kLines, 0), dst(src.size(), 0);
    for (int i = 0; i < kStride; ++i) src[4 * kStride + i] = static_cast<uint8_t>(i);
    RB_Interp2D_Gx_LINE_ASM(src.data() + 4 * kStride, dst.data() + 4 * kStride, 8, kStride);
    // 16-bit lanes: centre 0..7; green (even) lanes keep the centre.
    EXPECT_EQ(returnNeon_D0(), 0x0003000200010000ull);
    EXPECT_EQ(returnNeon_D1(), 0x0007000600050004ull);
    EXPECT_EQ(returnNeon_D8(), 0x0000FFFF0000FFFFull);   // the mask: the even lanes
    EXPECT_EQ(AccessNeonDXXreg(10) & 0xFFFF, 0u);   // lane 0 is green: its centre 0
    EXPECT_EQ(OneReg, returnNeon_D10());
    EXPECT_EQ(AccessNeonDXXreg(32), 0xDEADBEEFDEADBEEFull);
    EXPECT_EQ(OneReg, 0xDEADBEEFDEADBEEFull);

    testing::internal::CaptureStdout();
    ReadoutNeon_Q_regs();
    FormatNeonRegBytePrintf(0x0102030405060708ull, 3);
    FormatNeonRegPrintf(0x0102030405060708ull, 4);
    ReadoutNeon_D0_D16(1);
    ReadoutAllNeaon(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\r\nReg   ___96___ | ___64___ | ___32___ | ___0___  \r\n"
                       "Q00   00070006 | 00050004 | 00030002 | 00010000 \r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("03   01 02 03 04 05 06 07 08\r\n"), std::string::npos);
    EXPECT_NE(out.find("04     01020304 | 05060708\r\n"), std::string::npos);
    EXPECT_NE(out.find("\r\n------------------------\r\n     07 06 05 04 03 02 01 00\r\n00   00 03 00 02 00 01 00 00\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("16   "), out.rfind("16   "));   // D16 only in the full dump
    EXPECT_NE(out.find("       HIGH     |   LOW   \r\n"), std::string::npos);
    EXPECT_NE(out.find("31     "), std::string::npos);
}

class RegisterWatchTest : public vxtest::KernelTest {};

TEST_F(RegisterWatchTest, TheWatchDumpsInItsStyleUntilStopped) {
    ConsoleCapture console;
    runTask(100, [&] {
        WneonRate = 20;
        WneonStyle = 2;
        ASSERT_EQ(WneonGo(), 0);
        EXPECT_EQ(WneonGo(), 0);   // running already: no second watch
        EXPECT_TRUE(console.waitFor("Q15   "));
        WneonStyle = 7;
        EXPECT_TRUE(console.waitFor("debug range wrong, try WneonStyle =<0-2> \r\n"));
        WneonStop();
        EXPECT_TRUE(waitFor([] { return taskNameToId("Wneon") == TASK_ID_ERROR; }));
    });
}

}  // namespace
