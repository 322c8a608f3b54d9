#include "acquisition/vector_kernels.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <intLib.h>
#include <memLib.h>
#include <taskLib.h>

#include "acquisition/gpt_timer.h"

namespace {

constexpr int kStep = 8;

inline uint8_t sat(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

inline int estimate(const uint8_t* p, int stride) {
    int c = p[0];
    int near = p[-stride] + p[stride] + p[-1] + p[1];
    int far = p[-2 * stride] + p[2 * stride] + p[-2] + p[2];
    return (4 * c + 2 * near - far + 4) / 8;
}

// One line; `greenPhase` is the parity of the copied (green) positions.
void lineFast(const uint8_t* src, uint8_t* dst, int width, int stride, int greenPhase) {
    for (int x = 0; x < width; x += kStep) {
        int16_t est[kStep];
        const uint8_t* s = src + x;
        for (int i = 0; i < kStep; ++i) {
            int16_t c = s[i];
            int16_t near = static_cast<int16_t>(s[i - stride] + s[i + stride] + s[i - 1] + s[i + 1]);
            int16_t far = static_cast<int16_t>(s[i - 2 * stride] + s[i + 2 * stride] + s[i - 2] + s[i + 2]);
            int16_t g = static_cast<int16_t>((4 * c + 2 * near - far + 4) >> 3);
            est[i] = ((i & 1) == greenPhase) ? c : g;
        }
        for (int i = 0; i < kStep; ++i) dst[x + i] = sat(est[i]);
    }
}

void linePlain(const uint8_t* src, uint8_t* dst, int width, int stride, int greenPhase) {
    for (int done = 0; done < width; done += kStep)
        for (int i = done; i < done + kStep; ++i)
            dst[i] = (i & 1) == greenPhase ? src[i] : sat(estimate(src + i, stride));
}

// Vertical interpolation of the non-green positions; `roundUp` adds 1 before halving.
void verticalFast(const uint8_t* src, uint8_t* dst, int width, int stride, int greenPhase, int roundUp) {
    for (int x = 0; x < width; x += kStep) {
        uint8_t out[kStep];
        for (int i = 0; i < kStep; ++i) {
            int v = (src[x + i - stride] + src[x + i + stride] + roundUp) >> 1;
            out[i] = ((i & 1) == greenPhase) ? src[x + i] : static_cast<uint8_t>(v);
        }
        std::memcpy(dst + x, out, kStep);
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
            DoNeon = 0;
            TestRB();
        }
    }
    return 0;
}

int neonStart() {
    if (neonThreadStay) return 0;
    TASK_ID id = taskSpawn(const_cast<char*>("NeonTest"), 200, 0, 10000,
                           reinterpret_cast<FUNCPTR>(&NeonExecutionTest), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    return id == TASK_ID_ERROR ? -1 : 0;
}

int neonkill() {
    neonThreadStay = 0;
    DoNeon = 0;
    return 0;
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
    int key = intLock();
    uint32_t start = gptCount();
    for (size_t i = 0; i < kBytes; i += 16) sum += buffer[i];
    uint32_t end = gptCount();
    intUnlock(key);
    std::printf("1us Time = %d \r\n", static_cast<int>((end - start) * 32));
    free(const_cast<uint8_t*>(buffer));
    (void)sum;
    return 0;
}
