/*
 * Fills in the green value at the red and blue positions of Bayer lines, eight pixels at a time in
 * 16-bit lanes, with plain scalar twins for comparison. The vector versions also copy their
 * working vectors into gNeonRegs, and the register commands, the dumps and the WatchNeon task
 * print from that copy. neonStart starts the watcher and a test task that runs TestRB whenever
 * DoNeon is set; neonkill ends both by clearing their flags. A separate routine times memory
 * reads.
 */
#include "acquisition/vector_kernels.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <intLib.h>
#include <memLib.h>
#include <taskLib.h>

#include <vx/shell.h>

#include "acquisition/gpt_timer.h"

NEON_REGS gNeonRegs;
uint64_t OneReg;
int Wneon;
int WneonRate = 3000;
int WneonStyle = 1;

namespace {

// Lines are handled in whole steps: a width of 20 writes 24 pixels, so dst needs that room.
constexpr int kStep = 8;

inline uint8_t sat(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The weights 4, four times 2 and four times -1 add up to 8, so a flat area keeps its value: all
// 100 gives (400 + 800 - 400 + 4) / 8 = 100. The result can run from -127 to 383, so callers pass
// it through sat. Two pixels on every side must be readable.
inline int estimate(const uint8_t* p, int stride) {
    int c = p[0];
    int near = p[-stride] + p[stride] + p[-1] + p[1];
    int far = p[-2 * stride] + p[2 * stride] + p[-2] + p[2];
    return (4 * c + 2 * near - far + 4) / 8;
}

typedef int16_t v8s16 __attribute__((vector_size(16)));

v8s16 lanes(const uint8_t* p) {
    v8s16 v;
    for (int i = 0; i < kStep; ++i) v[i] = p[i];
    return v;
}

// Each Q register covers two D registers, so Q3 fills D6 and D7.
void keep(int q, v8s16 v) { std::memcpy(&gNeonRegs.d[2 * q], &v, sizeof v); }

// The lanes of the copied (green) positions of a step: all ones there, zero elsewhere.
v8s16 greenMask(int greenPhase) {
    v8s16 m;
    // Parity within the step equals parity within the line because kStep is even.
    for (int i = 0; i < kStep; ++i) m[i] = static_cast<int16_t>((i & 1) == greenPhase ? -1 : 0);
    return m;
}

// One line; `greenPhase` is the parity of the copied (green) positions. The step's
// vectors stay in the register file: Q0 the centre, Q1 the near and Q2 the far sums,
// Q3 the estimates, Q4 the lane mask, Q5 the result.
void lineFast(const uint8_t* src, uint8_t* dst, int width, int stride, int greenPhase) {
    const v8s16 mask = greenMask(greenPhase);
    const v8s16 zero = {}, top = zero + 255;
    for (int x = 0; x < width; x += kStep) {
        const uint8_t* s = src + x;
        v8s16 c = lanes(s);
        v8s16 near = lanes(s - stride) + lanes(s + stride) + lanes(s - 1) + lanes(s + 1);
        v8s16 far = lanes(s - 2 * stride) + lanes(s + 2 * stride) + lanes(s - 2) + lanes(s + 2);
        // The sums stay within -1016 to 3064, so 16-bit lanes do not overflow. The shift rounds
        // negatives down where the division in estimate truncates, but both end at 0 after
        // clamping.
        v8s16 g = (c * 4 + near * 2 - far + 4) >> 3;
        v8s16 r = (c & mask) | (g & ~mask);
        // Needed before narrowing, which keeps only the low byte: 383 would become 127. dst must
        // not be src, since the far sums read pixels of the kind being replaced.
        r = r < zero ? zero : r;
        r = r > top ? top : r;
        for (int i = 0; i < kStep; ++i) dst[x + i] = static_cast<uint8_t>(r[i]);
        keep(0, c);
        keep(1, near);
        keep(2, far);
        keep(3, g);
        keep(4, mask);
        keep(5, r);
    }
}

void linePlain(const uint8_t* src, uint8_t* dst, int width, int stride, int greenPhase) {
    for (int done = 0; done < width; done += kStep)
        for (int i = done; i < done + kStep; ++i)
            dst[i] = (i & 1) == greenPhase ? src[i] : sat(estimate(src + i, stride));
}

// Vertical interpolation of the non-green positions; `roundUp` adds 1 before halving.
// Q6 and Q7 keep the lines above and below, Q8 the result.
void verticalFast(const uint8_t* src, uint8_t* dst, int width, int stride, int greenPhase, int roundUp) {
    const v8s16 mask = greenMask(greenPhase);
    for (int x = 0; x < width; x += kStep) {
        v8s16 up = lanes(src + x - stride), down = lanes(src + x + stride);
        // No clamp is needed: the largest average is (255 + 255 + 1) / 2 = 255. For lines of 10
        // and 13, roundUp gives 12, and without it the result is 11.
        v8s16 r = (lanes(src + x) & mask) | (((up + down + static_cast<int16_t>(roundUp)) >> 1) & ~mask);
        for (int i = 0; i < kStep; ++i) dst[x + i] = static_cast<uint8_t>(r[i]);
        keep(6, up);
        keep(7, down);
        keep(8, r);
    }
}

void verticalPlain(const uint8_t* src, uint8_t* dst, int width, int stride, int greenPhase, int roundUp) {
    for (int done = 0; done < width; done += kStep)
        for (int i = done; i < done + kStep; ++i)
            dst[i] = (i & 1) == greenPhase ? src[i] : sat((src[i - stride] + src[i + stride] + roundUp) / 2);
}

}  // namespace

void RB_Interp2D_Gx_LINE_ASM(const uint8_t* src, uint8_t* dst, int width, int stride) {
    lineFast(src, dst, width, stride, 0);
}
void RB_Interp2D_xG_LINE_ASM(const uint8_t* src, uint8_t* dst, int width, int stride) {
    lineFast(src, dst, width, stride, 1);
}
void GxxG_2LINE_RB_To_G_NEON(const uint8_t* src, uint8_t* dst, int width, int stride) {
    lineFast(src, dst, width, stride, 0);
    lineFast(src + stride, dst + stride, width, stride, 1);
}
void Gx1D_2LINE_ASM(const uint8_t* src, uint8_t* dst, int width, int stride) {
    // The first line has green on odd positions and the second on even, the reverse of
    // GxxG_2LINE_RB_To_G_NEON. Halves round up on the first line and down on the second.
    verticalFast(src, dst, width, stride, 1, 1);
    verticalFast(src + stride, dst + stride, width, stride, 0, 0);
}

void RB_Interp2D_Gx_LINE_C(const uint8_t* src, uint8_t* dst, int width, int stride) {
    linePlain(src, dst, width, stride, 0);
}
void RB_Interp2D_xG_LINE_C(const uint8_t* src, uint8_t* dst, int width, int stride) {
    linePlain(src, dst, width, stride, 1);
}
void GxxG_2LINE_RB_To_G_C(const uint8_t* src, uint8_t* dst, int width, int stride) {
    linePlain(src, dst, width, stride, 0);
    linePlain(src + stride, dst + stride, width, stride, 1);
}
void Gx1D_2LINE_C(const uint8_t* src, uint8_t* dst, int width, int stride) {
    verticalPlain(src, dst, width, stride, 1, 1);
    verticalPlain(src + stride, dst + stride, width, stride, 0, 0);
}

uint8_t FakeBayerImage[32 * 32];
uint8_t FakeGreyImage[32 * 32];

int FillBayer() {
    for (int i = 0; i < 32 * 32; ++i) FakeBayerImage[i] = static_cast<uint8_t>(i);
    return 0;
}

int ReadoutFakeImg(const uint8_t* image, const char* title) {
    std::printf("%s\r\n", title);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) std::printf("%02X ", image[y * 32 + x]);
        std::printf("\r\n");
    }
    return 0;
}

int TestRB() {
    FillBayer();
    ReadoutFakeImg(FakeBayerImage, "Pre Source");
    std::memset(FakeGreyImage, 0, sizeof FakeGreyImage);
    static uint8_t plain[32 * 32];
    std::memset(plain, 0, sizeof plain);
    // Line pairs 2-3 to 28-29 keep the two lines above and below inside the image.
    for (int line = 2; line <= 28; line += 2) {
        // At the line ends the side neighbours come from the adjoining lines in memory, which
        // still lie inside the image.
        GxxG_2LINE_RB_To_G_NEON(FakeBayerImage + line * 32, FakeGreyImage + line * 32, 32, 32);
        GxxG_2LINE_RB_To_G_C(FakeBayerImage + line * 32, plain + line * 32, 32, 32);
    }
    ReadoutFakeImg(FakeBayerImage, "Source");
    ReadoutFakeImg(FakeGreyImage, "Dest");
    int differ = 0;
    for (int i = 0; i < 32 * 32; ++i) differ += FakeGreyImage[i] != plain[i];
    return differ;
}

int TimeDelta(uint64_t start, uint64_t end) {
    std::printf("0.1uS Time  = %llu \r\n", static_cast<unsigned long long>(end - start));
    std::printf("1uS Time  = %llu \r\n", static_cast<unsigned long long>((end - start) / 10));
    return 0;
}

int TEST_ARG_NEON() { return 0; }

int DoNeon, neonThreadStay;

int NeonExecutionTest() {
    neonThreadStay = 1;
    while (neonThreadStay) {
        taskDelay(10);
        if (DoNeon) {
            // Cleared before the run, so a request made during TestRB leads to another run.
            DoNeon = 0;
            TestRB();
        }
    }
    return 0;
}

int neonStart() {
    if (neonThreadStay) return 0;
    WneonGo();
    TASK_ID id = taskSpawn(const_cast<char*>("NeonTest"), 200, 0, 10000,
                           reinterpret_cast<FUNCPTR>(&NeonExecutionTest), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    return id == TASK_ID_ERROR ? -1 : 0;
}

int neonkill() {
    // The tasks see the flags at their next poll, so they may still be running when this returns.
    neonThreadStay = 0;
    DoNeon = 0;
    Wneon = 0;
    return 0;
}

// ---- the register commands ------------------------------------------------------------

#define NEON_D_DEFINE(n) \
    uint64_t returnNeon_D##n() { return gNeonRegs.d[n]; }
NEON_D_REGS(NEON_D_DEFINE)
#undef NEON_D_DEFINE

namespace {

#define NEON_D_ENTRY(n) returnNeon_D##n,
// The list must run from 0 to 31 in order, because AccessNeonDXXreg uses n as the index.
uint64_t (*const kDRegs[32])() = {NEON_D_REGS(NEON_D_ENTRY)};
#undef NEON_D_ENTRY

int dump(int count, int bytes) {
    std::printf("\r\n------------------------\r\n");
    std::printf(bytes ? "     07 06 05 04 03 02 01 00\r\n" : "       HIGH     |   LOW   \r\n");
    for (int n = 0; n < count; ++n) {
        if (bytes) FormatNeonRegBytePrintf(AccessNeonDXXreg(n), n);
        else FormatNeonRegPrintf(AccessNeonDXXreg(n), n);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

uint64_t AccessNeonDXXreg(int n) {
    // OneReg keeps the last value read, so a dump leaves its final register there. An n outside 0
    // to 31 gives the marker value instead of reading past the table.
    OneReg = n >= 0 && n <= 31 ? kDRegs[n]() : 0xDEADBEEFDEADBEEFull;
    return OneReg;
}

int FormatNeonRegBytePrintf(uint64_t value, int n) {
    std::printf("%02d   %02X %02X %02X %02X %02X %02X %02X %02X\r\n", n, static_cast<unsigned>(value >> 56 & 0xFF),
                static_cast<unsigned>(value >> 48 & 0xFF), static_cast<unsigned>(value >> 40 & 0xFF),
                static_cast<unsigned>(value >> 32 & 0xFF), static_cast<unsigned>(value >> 24 & 0xFF),
                static_cast<unsigned>(value >> 16 & 0xFF), static_cast<unsigned>(value >> 8 & 0xFF),
                static_cast<unsigned>(value & 0xFF));
    return 0;
}

int FormatNeonRegPrintf(uint64_t value, int n) {
    std::printf("%02d     %08X | %08X\r\n", n, static_cast<unsigned>(value >> 32), static_cast<unsigned>(value));
    return 0;
}

int ReadoutNeon_Q_regs() {
    std::printf("\r\nReg   ___96___ | ___64___ | ___32___ | ___0___  \r\n");
    for (int q = 0; q < 16; ++q) {
        // The odd register of a pair is the high half, so it prints first: Q5 is D11 and then D10.
        uint64_t hi = AccessNeonDXXreg(2 * q + 1), lo = AccessNeonDXXreg(2 * q);
        std::printf("Q%02d   %08X | %08X |", q, static_cast<unsigned>(hi >> 32), static_cast<unsigned>(hi));
        std::printf(" %08X | %08X \r\n", static_cast<unsigned>(lo >> 32), static_cast<unsigned>(lo));
    }
    std::fflush(stdout);
    return 0;
}

int ReadoutNeon_D0_D16(int bytes) { return dump(16, bytes); }
int ReadoutAllNeaon(int bytes) { return dump(32, bytes); }

int WatchNeon() {
    // Set here as well as in WneonGo, so the loop also runs when called straight from the shell;
    // that call returns only after Wneon is cleared.
    Wneon = 1;
    while (Wneon) {
        // The wait is cut into slices of 10 ticks, so a stop is noticed within one slice instead
        // of after the whole WneonRate. Keep WneonRate above 0, as otherwise nothing delays the
        // printing.
        for (int waited = 0; waited < WneonRate && Wneon; waited += 10) taskDelay(10);
        if (!Wneon) break;
        switch (WneonStyle) {
        case 0: ReadoutAllNeaon(1); break;
        case 1: ReadoutAllNeaon(0); break;
        case 2: ReadoutNeon_Q_regs(); break;
        default:
            std::printf("debug range wrong, try WneonStyle =<0-2> \r\n");
            std::fflush(stdout);
            break;
        }
    }
    return 0;
}

int WneonGo() {
    if (Wneon) return 0;
    Wneon = 1;   // set before the task runs, so a second call starts none
    TASK_ID id = taskSpawn(const_cast<char*>("Wneon"), 201, 0, 10000, reinterpret_cast<FUNCPTR>(&WatchNeon), 0, 0, 0, 0,
                           0, 0, 0, 0, 0, 0);
    if (id == TASK_ID_ERROR) Wneon = 0;
    return id == TASK_ID_ERROR ? -1 : 0;
}

int WneonStop() {
    Wneon = 0;
    return 0;
}

int VectorUnitShellRegister() {
#define NEON_D_COMMAND(n) VX_SHELL_COMMAND(returnNeon_D##n),
    static const VxShellCommand kCommands[] = {
        NEON_D_REGS(NEON_D_COMMAND)
        VX_SHELL_COMMAND(AccessNeonDXXreg),
        VX_SHELL_COMMAND(ReadoutNeon_Q_regs),
        VX_SHELL_COMMAND(FormatNeonRegBytePrintf),
        VX_SHELL_COMMAND(FormatNeonRegPrintf),
        VX_SHELL_COMMAND(ReadoutNeon_D0_D16),
        VX_SHELL_COMMAND(ReadoutAllNeaon),
        VX_SHELL_COMMAND(WneonGo),
        VX_SHELL_COMMAND(WatchNeon),
        VX_SHELL_COMMAND(WneonStop),
        VX_SHELL_COMMAND(ReadoutFakeImg),
        VX_SHELL_COMMAND(TimeDelta),
        VX_SHELL_COMMAND(NeonExecutionTest),
    };
#undef NEON_D_COMMAND
    static bool done = false;
    if (done) return 0;
    done = true;
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}

int DoReadMemTest() {
    constexpr size_t kBytes = 20u << 20;
    auto* buffer = static_cast<volatile uint8_t*>(memalign(16, kBytes));
    if (buffer == nullptr) {
        std::printf("Failed Malloc\r\n");
        return -1;
    }
    taskDelay(400);
    uint32_t sum = 0;
    // With interrupts locked, no interrupt routine on this core adds to the measured time.
    int key = intLock();
    uint32_t start = gptCount();
    // One read per 16 bytes makes 1,310,720 reads over the 20 MiB. The buffer is volatile, so the
    // compiler cannot drop them.
    for (size_t i = 0; i < kBytes; i += 16) sum += buffer[i];
    uint32_t end = gptCount();
    intUnlock(key);
    // One count is taken as 32 us, so that is the resolution, and 1,000 counts print as 32,000.
    std::printf("1us Time = %d \r\n", static_cast<int>((end - start) * 32));
    free(const_cast<uint8_t*>(buffer));
    (void)sum;
    return 0;
}
