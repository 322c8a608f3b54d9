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
// clears it and runs TestRB; neonkill ends it.
extern int DoNeon, neonThreadStay;
int neonStart();
int NeonExecutionTest();
int neonkill();
// Memory read timing over 20 MiB with the timer counter; "Failed Malloc\r\n" without
// the memory.
int DoReadMemTest();
