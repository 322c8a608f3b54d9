// Green-plane kernels for the Bayer sensor: the green value at every red and blue pixel
// of one or two lines, 8 pixels a step. All take (source line, destination line,
// width, stride): 8-bit pixels, the same stride in both images; the width is processed
// in whole steps of 8. They read 2 lines above and below and 8 pixels either side of
// each step; the caller keeps those inside the image.
//
// Gradient-corrected estimate at a red or blue pixel c:
//   g = (4c + 2(N + S + W + E) - (NN + SS + WW + EE) + 4) / 8, saturated to 0..255.
// The board runs them on the vector unit; here the fast forms are written for the
// compiler's vectoriser (whole 8-pixel steps, no branches) and the plain forms pixel by
// pixel. Both give the same bytes; the vector-unit test commands compare them.
#pragma once

#include <cstdint>

// Green at even positions (copied), red or blue at odd positions (estimated).
void RB_Interp2D_Gx_LINE_ASM(const uint8_t* src, uint8_t* dst, int width, int stride);
// Green at odd positions, red or blue at even positions.
void RB_Interp2D_xG_LINE_ASM(const uint8_t* src, uint8_t* dst, int width, int stride);
// Two lines: the first with green at even positions, the second at odd positions.
void GxxG_2LINE_RB_To_G_NEON(const uint8_t* src, uint8_t* dst, int width, int stride);
// Two lines, vertical interpolation only: the first with green at odd positions (the
// others get (N + S + 1) / 2), the second at even positions (the others (N + S) / 2).
void Gx1D_2LINE_ASM(const uint8_t* src, uint8_t* dst, int width, int stride);

// The plain forms, pixel by pixel.
void RB_Interp2D_Gx_LINE_C(const uint8_t* src, uint8_t* dst, int width, int stride);
void RB_Interp2D_xG_LINE_C(const uint8_t* src, uint8_t* dst, int width, int stride);
void GxxG_2LINE_RB_To_G_C(const uint8_t* src, uint8_t* dst, int width, int stride);
void Gx1D_2LINE_C(const uint8_t* src, uint8_t* dst, int width, int stride);

// The vector registers the kernels use: 32 64-bit D registers, Qn being D(2n) (low)
// and D(2n + 1) (high). On the board they are the vector unit's own; here the fast
// kernels keep the vectors of their last step in this file (see vector_kernels.cpp).
struct NEON_REGS {
    uint64_t d[32];
};
extern NEON_REGS gNeonRegs;
extern uint64_t OneReg;        // the register AccessNeonDXXreg read last

// ---- vector-unit test commands (shell) ------------------------------------------------
// The 32 register numbers, for the declarations and definitions of returnNeon_Dn.
#define NEON_D_REGS(X)                                                                                       \
    X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) \
        X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31)
#define NEON_D_DECLARE(n) uint64_t returnNeon_D##n();
NEON_D_REGS(NEON_D_DECLARE)
#undef NEON_D_DECLARE
// Dn through its function, also into OneReg; n above 31 gives 0xDEADBEEF in both words.
uint64_t AccessNeonDXXreg(int n);
int ReadoutNeon_Q_regs();
int FormatNeonRegBytePrintf(uint64_t value, int n);
int FormatNeonRegPrintf(uint64_t value, int n);
// D0-D15, or all 32, in byte form (bytes non-zero) or word form.
int ReadoutNeon_D0_D16(int bytes);
int ReadoutAllNeaon(int bytes);
// The register watch "Wneon" (priority 201): a dump every WneonRate ticks in the style
// WneonStyle (0 all in byte form, 1 all in word form, 2 the Q registers) until
// WneonStop.
extern int Wneon, WneonRate, WneonStyle;
int WneonGo();
int WatchNeon();
int WneonStop();
// Registers the register commands. 0, or -1 when a name is taken.
int VectorUnitShellRegister();

// Test commands (shell).
extern uint8_t FakeBayerImage[32 * 32];
extern uint8_t FakeGreyImage[32 * 32];
int FillBayer();
int ReadoutFakeImg(const uint8_t* image, const char* title);
// Runs the two-line kernel over the test image in both forms, prints source and result;
// returns the number of bytes in which the fast and plain results differ (0).
int TestRB();
int TimeDelta(uint64_t start, uint64_t end);
int TEST_ARG_NEON();
// The kernel test task "NeonTest" (priority 200): every 10 ticks, when DoNeon is set, it
// clears it and runs TestRB; neonStart also starts the register watch, neonkill ends
// both.
extern int DoNeon, neonThreadStay;
int neonStart();
int NeonExecutionTest();
int neonkill();
// Memory read timing over 20 MiB with the timer counter; "Failed Malloc\r\n" without
// the memory.
int DoReadMemTest();
