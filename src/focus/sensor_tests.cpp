/*
 * Judges the sensor from frames of a sheet held in front of it: dirt as brightness steps, bad
 * pixel clusters as deviations from a local mean, and the field of view as the position of a dark
 * spot. Each test saves the camera block and colour filter, changes gRamPara in place and restores
 * it on every exit. Frames come through Get1ColorImage, and a new capture may overwrite the last
 * one, so a frame must be used up before the next is taken. The dirt and cluster tests also borrow
 * one pool record as working storage and post it back.
 */
#include "focus/sensor_tests.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "acquisition/digital_io.h"
#include "acquisition/sensor.h"
#include "focus/self_test.h"
#include "hostports/transmit.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/selftest_image.h"
#include "runtime/sw_watchdog.h"
#include "settings/ram_para.h"

namespace {

constexpr int kDirtFailed = 16, kClusterFailed = 32, kFovFailed = 8;
constexpr UNSIGNED kStorageWaitTicks = 3000;

bool colour() { return GetSensorColorConfig() != 0; }

// The settings the sensor tests change.
struct Saved {
    CAMERA_BLOCK camera;
    uint8_t colorFilter;
    void restore() const {
        // The light level lives in the camera block and is also set through sysDigitSetIllumLevel,
        // so both must be put back.
        gRamPara.camera = camera;
        gRamPara.decode.colorFilter = colorFilter;
        sysDigitSetIllumLevel(camera.illumBrightness);
    }
};
Saved save() { return {gRamPara.camera, gRamPara.decode.colorFilter}; }

void wholeSensor() {
    CAMERA_BLOCK& c = gRamPara.camera;
    c.colPointer = 0;
    c.rowPointer = 0;
    c.colWidth = static_cast<uint16_t>(SensorMaxCols());
    c.rowDepth = static_cast<uint16_t>(SensorMaxRows());
}

void promptWhitePaper(const char* title, const char* distance) {
    TestMessageOut(title);
    TestMessagef("\n\rPlace White Paper %s", distance);
    ClearRXHistory();
    while (!HitReturn()) {
    }
}

// Mean x 100 of n pixels from offset, inside the image.
uint32_t probe(const stImageInfo* image, const uint8_t* pixels, size_t offset, uint16_t n) {
    size_t size = size_t{image->cols} * image->rows;
    // A run past the end is moved back to the last n pixels: offset 256150 with n 300 in a
    // 10000-pixel image becomes 9700. An image smaller than n is averaged whole.
    if (offset + n > size) offset = size > n ? size - n : 0;
    return bReturnWidthAvg(pixels + offset, static_cast<uint16_t>(std::min<size_t>(n, size)));
}

size_t centreBandOffset(const stImageInfo* image) {
    // Starting 100 pixels before the centre lets a 200-pixel probe straddle it: 640 x 480 has its
    // centre at 153920, so the band starts at 153820.
    size_t centre = size_t{image->rows} / 2 * image->cols + image->cols / 2;
    return centre >= 100 ? centre - 100 : 0;
}

// The dirt and cluster tests' exposure search: the exposure at which the centre is not
// blown and the probe not dark; 0 and the frame taken at it, or the failure text's code.
bool searchExposure(uint32_t brightEnough, size_t probeOffset, stImageInfo** frame, uint8_t** pixels) {
    // The search counts on a larger exposure value giving a darker frame: the value 15 must be
    // bright, and it is then raised until the centre is no longer blown. True leaves the accepted
    // exposure in gRamPara for the caller.
    gRamPara.camera.exposure = 15;
    stImageInfo* image = Get1ColorImage(pixels);
    if (!image || probe(image, *pixels, probeOffset, 300) <= brightEnough) {
        TestMessageOut("Too Dark To Work\n\t");
        return false;
    }
    int32_t exposure = 15;
    for (;;) {
        gRamPara.camera.exposure = exposure;
        image = Get1ColorImage(pixels);
        NeedKickDogTime();
        if (image) {
            // The means are scaled by 100, so the centre must average below 245 and the probe
            // above 50. A frame that did not come only moves the search on to the next exposure.
            uint32_t a = probe(image, *pixels, probeOffset, 120), b = probe(image, *pixels, centreBandOffset(image), 200);
            if (b < 24500 && a > 5000) {
                *frame = image;
                return true;
            }
        }
        if (exposure > 4999) {
            TestMessageOut("Cannot Stabilize Illumination\n\t");
            return false;
        }
        // Integer steps of a quarter: 15, 18, 22, 27, 33. A start below 4 would never grow.
        exposure += exposure / 4;
    }
}

size_t probeOffsetFor(size_t offset) {
    int model = SensorModel();
    return model == 3 || model == 4 ? 0 : offset;
}

// A free record of the pool as working storage; null when none comes.
stImageInfo* takeStorage() {
    stImageInfo* r = nullptr;
    if (!qReceiveTimeout(&que_ImageAvail, &r, NU_PTR_WORDS, kStorageWaitTicks) || !r || fgrab_IsToken(r)) {
        TestMessageOut("Failed to Get Storage!\n\r");
        return nullptr;
    }
    // The caller holds the record from here and must post it back on que_ImageAvail.
    return r;
}

void prepareWhiteSheet(const char* title) {
    wholeSensor();
    gRamPara.camera.focalDistance = 200;
    gRamPara.camera.illumBrightness = 0;
    sysDigitSetIllumLevel(0);
    gRamPara.camera.gain = 25;
    promptWhitePaper(title, "at 4\" & Press ENTER when READY.\n\r\n\r");
    gRamPara.camera.exposure = 15;
}

}  // namespace

stImageInfo* Get1ColorImage(uint8_t** pixels) {
    stImageInfo* image = GetNewImage(3);
    if (!image) return nullptr;
    *pixels = image->pixels;
    // A non-zero spare[0] is the address of a second buffer, and the one-colour result is then
    // read from there. Callers must therefore use *pixels and not image->pixels; on a null return
    // *pixels is unchanged.
    if (colour()) {
        if (image->spare[0]) {
            Make1ColorRGBImg(image, image, 2);
            *pixels = reinterpret_cast<uint8_t*>(image->spare[0]);
        } else {
            Make1ColorBayerImg(image, image, 0);
        }
    }
    return image;
}

int DetectSlope(const uint8_t* image, int width, int height, int level) {
    int spots = 0;
    int row = 0;
    for (int y = 25; y < height - 25; y += 3, ++row) {
        if (row % 256 == 0) NeedKickDogTime();
        const uint8_t* p = image + static_cast<size_t>(y) * width;
        for (int x = 25; x < width - 31; x += 2) {
            int left = (p[x] + p[x + 1] + p[x + 2]) / 3;
            int right = (p[x + 7] + p[x + 8] + p[x + 9] + p[x + 10]) / 4;
            if (right == 0) continue;
            // Only a fall from bright to dark, left to right, counts. At level 10, left 110
            // against right 100 gives 110 and is reported, while 109 is not. A zero right side is
            // skipped above because it is the divisor.
            if (100 * left / right >= level + 100) {
                TestMessagef("Dirt @ X=%d, Y=%d\n\r", x + 6, y);
                if (++spots > 20) return 1;
                // With the loop's own step this moves 8 columns on, past the edge just found. The
                // next scanned row can report the same speck again, so the limit of 20 counts
                // hits, not specks.
                x += 6;
            }
        }
    }
    return spots > 0 ? 1 : 0;
}

int DetectColorSlope(const uint8_t* image, int width, int height, int level) {
    int spots = 0;
    // Both limits are inclusive; width - 16 keeps x + 15 on the row, so at width 640 the last x is
    // 624 and the last pixel read 639.
    const int lastRow = std::min(460, height - 1), lastCol = std::min(1744, width - 16);
    for (int y = 25; y <= lastRow; ++y) {
        const uint8_t* p = image + static_cast<size_t>(y) * width;
        for (int x = 25; x <= lastCol; ++x) {
            int right = (p[x + 13] + p[x + 14] + p[x + 15]) / 3;
            if (right == 0) continue;
            // Multiplying before dividing by 3 keeps the fraction of the left mean: a sum of 152
            // against 46 gives 5066 / 46 = 110, where a truncated mean of 50 would give 108.
            if (100 * (p[x] + p[x + 1] + p[x + 2]) / 3 / right >= level + 100) {
                // The one-colour image has half the sensor's resolution, so the position x + 12, y
                // is doubled for the report.
                TestMessagef("Dirt @ X=%d, Y=%d\n\r", 2 * x + 24, 2 * y);
                if (++spots > 20) return 1;
                x += 12;
            }
        }
    }
    return spots > 0 ? 1 : 0;
}

int Detect2x2BadFull(const stImageInfo* frame, const uint8_t* mean, int level) {
    const int w = frame->cols, h = frame->rows;
    if (h <= 48) return 0;
    const int lo = 100 - level, hi = 100 + level;
    const uint8_t* p = frame->pixels;
    int clusters = 0;
    for (int y = 24; y <= h - 25; ++y) {
        if ((y - 24) % 202 == 0) NeedKickDogTime();
        for (int x = 24; x <= w - 25; ++x) {
            int bad = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    size_t i = static_cast<size_t>(y + dy) * w + x + dx;
                    // One index serves both images, so they must have equal width. At level 20 and
                    // mean 100, a pixel of 125 gives 80 and one of 83 gives 120, both bad; 84
                    // gives 119 and passes. A black pixel divides by 1 instead of 0.
                    int ratio = 100 * mean[i] / std::max<int>(p[i], 1);
                    if (ratio <= lo || ratio >= hi) ++bad;
                }
            // The blocks overlap, so one defect counts more than once: a lone 2 x 2 bad square is
            // found by its own block and the four shifted by one pixel, 5 in all. The seventh hit
            // ends the scan.
            if (bad >= 2) {
                if (++clusters >= 7) return 1;
                TestMessagef("Cluster @ X=%d, Y=%d\r\n", x, y);
            }
        }
    }
    return clusters > 0 ? 1 : 0;
}

int SensorDirtTest(int level) {
    const Saved saved = save();
    gRamPara.decode.colorFilter = 0;
    prepareWhiteSheet("\n\rCLEAN SENSOR VALIDATION:");
    stImageInfo* frame = nullptr;
    uint8_t* pixels = nullptr;
    // Starting as failed makes a failed exposure search or missing storage fail the test without a
    // branch of its own.
    int result = kDirtFailed;
    if (searchExposure(23999, probeOffsetFor(256150), &frame, &pixels)) {
        TestMessagef("Gain = %d, Shutter=%ld \n\r", gRamPara.camera.gain, static_cast<long>(gRamPara.camera.exposure));
        if (stImageInfo* work = takeStorage()) {
            int w = frame->cols, h = frame->rows;
            uint8_t* buffer = work->pixels;
            if (colour() && work->spare[0]) buffer = reinterpret_cast<uint8_t*>(work->spare[0]);
            if (!colour()) EraseCornerBlack(frame);
            // GetNewImage has already returned the frame's record to the pool, so the storage may
            // be that same record; the copy is then neither needed nor made.
            if (buffer != pixels) std::copy(pixels, pixels + size_t(w) * h, buffer);
            STConvolveImageFilter3x3(pixels, buffer, 0, 0, w, h);
            STConvolveImageFilter3x3(buffer, buffer, 0, 0, w, h);
            STConvolveImageFilter3x3(buffer, buffer, 0, 0, w, h);
            int dirt = colour() ? DetectColorSlope(buffer, w, h, level) : DetectSlope(buffer, w, h, level);
            result = dirt ? kDirtFailed : 0;
            fgrab_QueuePost(&que_ImageAvail, work);
        }
    }
    saved.restore();
    return result;
}

int DoClusterTest(int level) {
    const Saved saved = save();
    prepareWhiteSheet("\n\rSENSOR BAD CLUSTER TEST:");
    stImageInfo* frame = nullptr;
    uint8_t* pixels = nullptr;
    int result = kClusterFailed;
    if (searchExposure(22999, probeOffsetFor(256150), &frame, &pixels)) {
        // The search stops at 6248 at the latest, so the product is at most 9372 and fits 16 bits.
        // The frame must be taken again, since the one found has the old exposure.
        gRamPara.camera.exposure = static_cast<uint16_t>(gRamPara.camera.exposure * 3 / 2);
        frame = Get1ColorImage(&pixels);
        if (frame) {
            TestMessagef("Gain = %d, Exposure=%ld \n\r", gRamPara.camera.gain,
                         static_cast<long>(gRamPara.camera.exposure));
            if (stImageInfo* work = takeStorage()) {
                // A copy of the record takes the frame's size while the pixels stay in the
                // borrowed buffer, so the pool gets its record back with its fields untouched.
                stImageInfo mean = *work;
                mean.cols = frame->cols;
                mean.rows = frame->rows;
                stImageInfo source = *frame;
                source.pixels = pixels;
                VariableConvolve(&source, &mean, 8);
                STWeak3x3(mean.pixels, mean.pixels, 0, 0, mean.cols, mean.rows);
                result = Detect2x2BadFull(&source, mean.pixels, level) ? kClusterFailed : 0;
                fgrab_QueuePost(&que_ImageAvail, work);
            }
        }
    }
    saved.restore();
    return result;
}

int SensorFOVValidate() {
    const Saved saved = save();
    gRamPara.decode.colorFilter = 0;
    auto fail = [&] {
        saved.restore();
        return kFovFailed;
    };
    if (ESC_key()) {
        TestMessageOut("\n\rEscapeKey\n\r");
        TestMessageOut("RESULT: =  FAILED");
        return fail();
    }
    wholeSensor();
    // W and H count image pixels, half the sensor's in colour, while the camera window is set in
    // sensor pixels; hence the factor on every window value and printed position.
    const int scale = colour() ? 2 : 1;
    const int W = SensorMaxCols() / scale, H = SensorMaxRows() / scale;
    gRamPara.camera.focalDistance = 300;
    gRamPara.camera.illumBrightness = 3;
    sysDigitSetIllumLevel(3);
    gRamPara.camera.gain = 25;
    TestMessageOut("\n\rFOV VALIDATION:");
    TestMessageOut("\n\rPlace White Paper With Block Spot at 3\" & Press ENTER when READY.\n\r");
    ClearRXHistory();
    while (!HitReturn()) {
    }

    const size_t probeAt = probeOffsetFor(64050);
    uint8_t* pixels = nullptr;
    gRamPara.camera.exposure = 15;
    stImageInfo* image = Get1ColorImage(&pixels);
    // The probe is the start of row 20, or of the last row in a shorter image, and must average at
    // least 250.
    if (!image || bReturnWidthAvg(pixels + std::min<size_t>(size_t(20) * image->cols, size_t(image->cols) * (image->rows - 1)), 20) <= 24999) {
        TestMessageOut("Too Dark To Begin\n\t");
        return fail();
    }
    int32_t m = 15;
    for (;;) {
        gRamPara.camera.exposure = m;
        image = Get1ColorImage(&pixels);
        if (!image) return fail();
        if (probe(image, pixels, probeAt, 20) <= 25399) break;
        if (m > 9999) {
            TestMessageOut("Cannot Stabilize Illumination\n\t");
            return fail();
        }
        m += m / 4;
    }
    // Steps back towards the last blown exposure so that the dark search starts bright; 22 becomes
    // 17, not exactly the 18 before it.
    m -= m / 4;

    // Dark-object search in the central half.
    CAMERA_BLOCK& c = gRamPara.camera;
    c.colPointer = static_cast<uint16_t>(W / 4 * scale);
    c.rowPointer = static_cast<uint16_t>(H / 4 * scale);
    // Taking twice the truncated quarter from the whole keeps the remainder inside the window: W =
    // 642 gives a start of 160 and a width of 322.
    c.colWidth = static_cast<uint16_t>((W - 2 * (W / 4)) * scale);
    c.rowDepth = static_cast<uint16_t>((H - 2 * (H / 4)) * scale);
    int32_t exposure = m;
    for (;;) {
        c.exposure = exposure;
        image = Get1ColorImage(&pixels);
        if (!image) return fail();
        size_t n = size_t{image->cols} * image->rows;
        uint32_t darkest = 25500;
        for (size_t i = 0; i + 3 <= n; ++i) darkest = std::min(darkest, bReturnWidthAvg(pixels + i, 3));
        exposure += exposure / 4;
        if (darkest < 17600) {
            TestMessagef("Gain = %d, Exposure=%ld \n\r", c.gain, static_cast<long>(exposure));
            break;
        }
        if (exposure >= 8 * m) {
            TestMessagef("Gain = %d, Exposure=%ld \n\r", c.gain, static_cast<long>(exposure));
            if (darkest != 17600) {
                TestMessageOut("No Dark Object\n\r");
                return fail();
            }
            break;
        }
    }

    // The spot is located in a full frame so that its position can be compared with the sensor's
    // centre. The exposure stays at the value of the last frame judged above.
    wholeSensor();
    image = Get1ColorImage(&pixels);
    if (!image) return fail();
    const int stride = image->cols;
    const int width = W - 2 * (W / 4), depth = H - 2 * (H / 4);
    int spotY = H / 4, spotX = W / 4;
    uint32_t lowest = UINT32_MAX;
    for (int y = H / 4; y < H / 4 + depth && y < image->rows; ++y) {
        // The spot is taken where the darkest row mean crosses the darkest column mean, both over
        // the central half; of equal means the first wins.
        uint32_t v = bReturnWidthAvg(pixels + size_t(y) * stride + W / 4, static_cast<uint16_t>(width));
        if (v < lowest) {
            lowest = v;
            spotY = y;
        }
    }
    lowest = UINT32_MAX;
    for (int x = W / 4; x < W / 4 + width && x < stride; ++x) {
        uint32_t v = bReturnHeightAvg(pixels, stride, x, H / 4, std::min(depth, image->rows - H / 4));
        if (v < lowest) {
            lowest = v;
            spotX = x;
        }
    }
    TestMessagef("X=%d, Y=%d\n\r", spotX * scale, spotY * scale);
    FlushComm();

    bool failed = false;
    auto check = [&](int at, int size, const char* plus, const char* minus) {
        // The tolerance is a tenth of the size: 640 accepts 256 to 384. The error is printed as a
        // percentage of the size, cut to one decimal: at 330, off is 10, whole is 100 / 64 = 1 and
        // tenth is 15 - 10 = 5, so 1.5%.
        const int half = size / 2, tolerance = std::max(size / 10, 1);
        if (at > half + tolerance || at < half - tolerance) failed = true;
        int off = std::abs(at - half);
        int whole = 10 * off / tolerance, tenth = 100 * off / tolerance - 10 * whole;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        TestMessagef(at >= half ? plus : minus, whole, tenth);
#pragma GCC diagnostic pop
    };
    check(spotX, W, "XError=+%d.%d%%\n\r", "XError=-%d.%d%%\n\r");
    check(spotY, H, "YError=+%d.%d%%\n\r", "YError=-%d.%d%%\n\r");
    saved.restore();
    return failed ? kFovFailed : 0;
}
