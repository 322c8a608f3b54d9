// A capture through the digitizer layer, the capture code, the sensor's own driver and
// chip model and the camera interface model: the frame arrives byte-exact where the
// window says (binned, flipped), the end-of-frame hook runs from the camera interrupt,
// a short frame leaves DMA done unset so the time-out and abort path runs, and exposure
// scales the frame. The chip describes its read-out from the registers the driver
// programmed; nothing here plays the sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <hw/board.h>
#include <hw/bus.h>
#include <hw/csi.h>
#include <hw/pins.h>
#include <hw/pwm.h>
#include <hw/scene.h>
#include <hw/sensors.h>
#include <memLib.h>
#include <semLib.h>
#include <taskLib.h>
#include <vx/kernel.h>

#include "acquisition/camera_capture.h"
#include "acquisition/digitizer.h"
#include "acquisition/illumination.h"
#include "acquisition/sensor.h"
#include "acquisition/sensor_ar0134.h"
#include "vx_test.h"

namespace {

uint8_t patternAt(unsigned x, unsigned y) { return static_cast<uint8_t>((x * 3 + y * 5) & 0xFF); }

struct Array { int model; unsigned cols, rows; };
constexpr Array kAr0134{HW_SENSOR_AR0134, 1280, 960};
constexpr Array kMt9v024{HW_SENSOR_MT9V024, 752, 480};
constexpr Array kOv5653{HW_SENSOR_OV5653, 2592, 1944};

SEM_ID gEof = nullptr;
int eofHook(long) {
    semGive(gEof);
    return 0;
}
int abortHook(long) {
    camera_AbortCapture();
    return 0;
}

template <typename Clock>
class CaptureFixture : public Clock {
protected:
    // The fitted sensor brought up by its driver, the capture path connected, and a
    // pattern as large as the sensor's array as the scene, without noise.
    void bringUp(const Array& array = kAr0134) {
        array_ = array;
        hwSensorFit(array.model);
        ASSERT_NE(InitImageSensor(), 0);
        camera_init();
        ASSERT_EQ(sysDigitEnable(), 0);
        if (gEof == nullptr) gEof = semCCreate(SEM_Q_FIFO, 0);
        ASSERT_EQ(sysDigitIntConnect(eofHook, 0, DIGIT_SRC_DMA_DONE, 0, nullptr, nullptr), 0);
        ASSERT_EQ(sysDigitIntConnect(abortHook, 0, DIGIT_SRC_ABORT, 0, nullptr, nullptr), 0);
        std::vector<uint8_t> scene(size_t{array.cols} * array.rows);
        for (unsigned y = 0; y < array.rows; ++y)
            for (unsigned x = 0; x < array.cols; ++x) scene[size_t{y} * array.cols + x] = patternAt(x, y);
        hwSceneSetImage(scene.data(), array.cols, array.rows, 1);
        hwSceneSetNoise(0);
        hwSceneSetAmbient(1);
        if (triggerListener_ == 0)
            triggerListener_ = hw::pinListen(SENSOR_TRIGGER_PIN, [this](unsigned, bool high, uint64_t t) {
                if (high) triggers_.push_back(t);
            });
    }
    void TearDown() override {
        if (triggerListener_ != 0) hw::pinUnlisten(triggerListener_);
        hwSceneSetNoise(1);
        hwSceneSetFlat(64);
        Clock::TearDown();
    }
    // One capture of the window into a fresh buffer; true when its end of frame came.
    bool capture(unsigned x, unsigned y, unsigned cols, unsigned rows, uint32_t exposureUs, std::vector<uint8_t>* out,
                 int subsample = 0) {
        auto* buffer = static_cast<uint8_t*>(memalign(32, size_t{cols} * rows));
        std::memset(buffer, 0xEE, size_t{cols} * rows);
        sysDigitSetupStartDMA(0, 0, exposureUs, buffer, subsample, static_cast<int>(x), static_cast<int>(y),
                              static_cast<int>(cols), static_cast<int>(rows), 0, 0, 0, 0);
        bool done = semTake(gEof, 1000) == OK;
        out->assign(buffer, buffer + size_t{cols} * rows);
        free(buffer);
        return done;
    }
    // The scene pixel the chip sees at a position of its read-out, upright or turned.
    uint8_t chip(unsigned ax, unsigned ay, bool flip) const {
        return flip ? patternAt(array_.cols - 1 - ax, array_.rows - 1 - ay) : patternAt(ax, ay);
    }
    // Checks a frame pixel by pixel against the window of the scene, binned and turned as
    // asked, and scaled by the exposure and gain the chip used.
    void expectWindow(const std::vector<uint8_t>& frame, unsigned x, unsigned y, unsigned cols, unsigned rows,
                      unsigned bin, bool flip) {
        HwSensorStatus st = hwSensorStatus();
        double scale = st.exposureUs / 10000.0 * st.gain;
        for (unsigned r = 0; r < rows; ++r)
            for (unsigned k = 0; k < cols; ++k) {
                unsigned ax = x + k * bin, ay = y + r * bin;
                unsigned v = bin == 1 ? chip(ax, ay, flip)
                    : (chip(ax, ay, flip) + chip(ax + 1, ay, flip) + chip(ax, ay + 1, flip) + chip(ax + 1, ay + 1, flip) + 2) / 4;
                long expect = std::clamp(std::lround(v * scale), 0l, 255l);
                ASSERT_EQ(frame[size_t{r} * cols + k], expect) << "row " << r << " col " << k;
            }
    }
    Array array_ = kAr0134;
    std::vector<uint64_t> triggers_;   // kernel times of the trigger pin's rises
    int triggerListener_ = 0;
};

using CaptureTest = CaptureFixture<vxtest::VirtualClockTest>;
// The same road on the real clock, where interrupt latency is the host's.
using CaptureRealClockTest = CaptureFixture<vxtest::KernelTest>;

double mean(const std::vector<uint8_t>& v) {
    double s = 0;
    for (uint8_t b : v) s += b;
    return s / static_cast<double>(v.size());
}

struct WindowCase { const char* name; unsigned x, y, cols, rows, bin; bool flip; };

// The global-shutter sensors, triggered: window, 2x2 binning and the turned read-out.
TEST_F(CaptureTest, TriggeredCaptureArrivesByteExactForTheWindow) {
    struct Case { const Array* array; WindowCase w; };
    const Case kCases[] = {
        {&kAr0134, {"AR0134 window", 100, 40, 320, 240, 1, false}},
        {&kAr0134, {"AR0134 binned", 64, 32, 320, 240, 2, false}},
        {&kAr0134, {"AR0134 flipped", 30, 20, 256, 128, 1, true}},
        {&kAr0134, {"AR0134 flipped at the origin", 0, 0, 256, 128, 1, true}},
        {&kMt9v024, {"MT9V024 window", 100, 40, 320, 240, 1, false}},
        {&kMt9v024, {"MT9V024 binned", 64, 32, 320, 200, 2, false}},
        {&kMt9v024, {"MT9V024 flipped", 30, 20, 256, 128, 1, true}},
    };
    runTask(100, [&] {
        const Array* fitted = nullptr;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.w.name);
            if (fitted != c.array) {
                bringUp(*c.array);
                fitted = c.array;
            }
            SetImageInvert(c.w.flip ? 1 : 0);
            std::vector<uint8_t> frame;
            ASSERT_TRUE(capture(c.w.x, c.w.y, c.w.cols, c.w.rows, 10000, &frame, c.w.bin == 2 ? 1 : 0));
            EXPECT_EQ(camera_frame_pending(), 0);
            EXPECT_EQ(dmaDoneFlag, 1);
            expectWindow(frame, c.w.x, c.w.y, c.w.cols, c.w.rows, c.w.bin, c.w.flip);
        }
        SetImageInvert(0);
    });
}

// A global shutter holds the image of its exposure: what the scene does during the
// read-out is not in the frame (the model draws the frame when the exposure ends).
TEST_F(CaptureTest, TriggeredFrameHoldsTheSceneOfItsExposureNotOfItsReadOut) {
    runTask(100, [&] {
        bringUp();
        constexpr uint32_t kExposureUs = 10000;
        std::vector<uint8_t> frame;
        // The first capture after the settings takes a second frame: the one to watch
        // is the next, which is triggered once.
        ASSERT_TRUE(capture(16, 8, 640, 480, kExposureUs, &frame));
        size_t before = triggers_.size();
        int dark = hw::pinListen(SENSOR_TRIGGER_PIN, [](unsigned, bool high, uint64_t t) {
            // 1 ms into the read-out the light goes out.
            if (high) vxModelTimerAt(t + (kExposureUs + 1000) * 1000ull, [] { hwSceneSetFlat(0); });
        });
        bool done = capture(16, 8, 640, 480, kExposureUs, &frame);
        hw::pinUnlisten(dark);
        ASSERT_TRUE(done);
        ASSERT_EQ(triggers_.size(), before + 1);
        expectWindow(frame, 16, 8, 640, 480, 1, false);
        // The next frame is exposed in the dark.
        ASSERT_TRUE(capture(16, 8, 640, 480, kExposureUs, &frame));
        EXPECT_EQ(mean(frame), 0.0);
    });
}

TEST_F(CaptureRealClockTest, TriggeredCaptureArrivesOnTheRealClock) {
    runTask(100, [&] {
        bringUp();
        for (int n = 0; n < 3; ++n) {
            SCOPED_TRACE(n);
            std::vector<uint8_t> frame;
            ASSERT_TRUE(capture(16, 8, 640, 480, 10000, &frame));
            EXPECT_EQ(frame[0], patternAt(16, 8));
            EXPECT_EQ(frame[479 * 640 + 639], patternAt(16 + 639, 8 + 479));
        }
    });
}

// The rolling-shutter sensor streams and sends two lines past the image: the capture
// skips the first frame after its settings and takes the next one whole.
TEST_F(CaptureTest, RollingShutterSkipsTheFirstFrameAndDeliversTheSecond) {
    const WindowCase kCases[] = {
        {"OV5653 window", 100, 40, 320, 240, 1, false},
        {"OV5653 flipped", 30, 20, 256, 128, 1, true},
    };
    runTask(100, [&] {
        bringUp(kOv5653);
        ASSERT_EQ(GlobalShutter(), 0);
        for (const WindowCase& c : kCases) {
            SCOPED_TRACE(c.name);
            SetImageInvert(c.flip ? 1 : 0);
            uint32_t before = hwCsiStatus().frames;
            std::vector<uint8_t> frame;
            ASSERT_TRUE(capture(c.x, c.y, c.cols, c.rows, 10000, &frame));
            EXPECT_GE(hwCsiStatus().frames - before, 2u);   // the skipped frame, then this one
            EXPECT_EQ(camera_frame_pending(), 0);
            EXPECT_EQ(hwCsiStatus().lastBytes, c.cols * c.rows);   // the two extra lines are dropped
            expectWindow(frame, c.x, c.y, c.cols, c.rows, 1, c.flip);
        }
        SetImageInvert(0);
    });
}

// The colour sensor's mosaic carries the white-balance gains the driver programs, in
// the colour order the firmware states for the orientation: blue first upright, green
// then red turned.
TEST_F(CaptureTest, ColourMosaicCarriesTheWhiteBalanceInTheStatedOrder) {
    struct Case { bool flip; int format; unsigned red[2], blue[2]; };   // (row, column) of each
    const Case kCases[] = {{false, 0, {1, 1}, {0, 0}}, {true, 2, {0, 1}, {1, 0}}};
    runTask(100, [&] {
        bringUp(kOv5653);
        hwSceneSetFlat(100);
        constexpr unsigned kCols = 64, kRows = 32;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.format);
            SetImageInvert(c.flip ? 1 : 0);
            EXPECT_EQ(GetRGBformat(), c.format);
            auto* buffer = static_cast<uint8_t*>(memalign(32, kCols * kRows));
            sysDigitSetupStartDMA(0, 0, 10000, buffer, 0, 40, 20, kCols, kRows, 0, 10, 20, 0);
            ASSERT_EQ(semTake(gEof, 1000), OK);
            HwSensorStatus st = hwSensorStatus();
            double scale = st.exposureUs / 10000.0 * st.gain;
            auto level = [&](unsigned code) {   // the driver's gain code over unity 0x400
                return std::clamp(std::lround(100 * scale * (code * 30 + 1024) / 1024.0), 0l, 255l);
            };
            for (unsigned r = 0; r < 4; ++r)
                for (unsigned k = 0; k < 4; ++k) {
                    bool red = (r & 1) == c.red[0] && (k & 1) == c.red[1];
                    bool blue = (r & 1) == c.blue[0] && (k & 1) == c.blue[1];
                    EXPECT_EQ(buffer[r * kCols + k], level(red ? 10 : blue ? 20 : 0)) << "row " << r << " col " << k;
                }
            free(buffer);
        }
        SetImageInvert(0);
    });
}

TEST_F(CaptureTest, ShortFrameLeavesDmaDoneUnsetAndTheTimeOutPathAborts) {
    runTask(100, [&] {
        bringUp();
        std::vector<uint8_t> frame;
        ASSERT_TRUE(capture(0, 0, 320, 240, 2000, &frame));   // settles the settings: no bad frame next
        hwCsiInjectShortFrame(200);
        EXPECT_FALSE(capture(0, 0, 320, 240, 2000, &frame));
        EXPECT_EQ(dmaDoneFlag, 0);
        EXPECT_EQ(camera_frame_pending(), 1);
        sysDigitDMAAbort();
        EXPECT_EQ(camera_frame_pending(), 0);
        EXPECT_EQ(IsBadFrameFlagSet(), 0);
        EXPECT_EQ(captureInfo.abortCount, 1);
    });
}

TEST_F(CaptureTest, ExposureScalesTheFrame) {
    runTask(100, [&] {
        bringUp();
        uint8_t grey = 120;
        hwSceneSetImage(&grey, 1, 1, 1);
        struct Step { uint32_t exposureUs; double mean; };
        const Step kSteps[] = {{10000, 120}, {5000, 60}, {40000, 255}};   // half the exposure halves; saturates
        for (const Step& s : kSteps) {
            SCOPED_TRACE(s.exposureUs);
            std::vector<uint8_t> frame;
            ASSERT_TRUE(capture(0, 0, 160, 120, s.exposureUs, &frame));
            EXPECT_NEAR(mean(frame), s.mean, 0.5);
            EXPECT_NEAR(hwSensorStatus().exposureUs, s.exposureUs, 1);
            EXPECT_NEAR(hwSensorStatus().mean, s.mean / 255.0, 0.005);   // the chip's statistics see the frame
        }
    });
}

TEST_F(CaptureTest, BadFrameIsDroppedAndTheSensorRetriggeredAfterItsEnd) {
    runTask(100, [&] {
        bringUp();
        std::vector<uint8_t> frame;
        ASSERT_TRUE(capture(0, 0, 160, 120, 3000, &frame));   // settles the settings
        triggers_.clear();
        uint32_t before = hwCsiStatus().frames;
        SetBadFrameFlag(1);
        ASSERT_TRUE(capture(0, 0, 160, 120, 3000, &frame));
        ASSERT_EQ(triggers_.size(), 2u);   // the bad frame, then the fresh exposure
        EXPECT_EQ(hwCsiStatus().frames - before, 2u);
        // The bad frame's end: its exposure, then its read-out of frame-length rows of 25 us.
        uint64_t badFrameEnd = triggers_[0] + 3000000 + uint64_t{hwSensorPeek(0x300A)} * 25000;
        EXPECT_GE(triggers_[1], badFrameEnd + 650000);
        EXPECT_EQ(IsBadFrameFlagSet(), 0);
        EXPECT_EQ(frame[5 * 160 + 7], std::lround(patternAt(7, 5) * 0.3));   // 3 ms of the 10 ms reference
    });
}

TEST_F(CaptureTest, AbortOfAnArmedCaptureLeavesEverythingOff) {
    runTask(100, [&] {
        bringUp();
        init_IllumPWM();
        setIllmDuty(1, 90, 60, 40, 20);
        SetIllumType_HW(1);
        SetIllumBright_HW(3);
        auto* buffer = static_cast<uint8_t*>(memalign(32, 160 * 120));
        sysDigitSetupStartDMA(0, 0, 3000, buffer, 0, 0, 0, 160, 120, 0, 0, 0, 0);
        EXPECT_EQ(camera_frame_pending(), 1);
        EXPECT_GT(hw::lightNow(), 0.0);   // lit for the exposure
        sysDigitDMAAbort();
        EXPECT_EQ(camera_frame_pending(), 0);
        EXPECT_EQ(IsBadFrameFlagSet(), 0);
        EXPECT_EQ(IsConsecutiveCaptureFlagSet(), 0);
        constexpr uint32_t kAllInts = (1u << 16) | (1u << 19) | (1u << 24) | (1u << 29);
        EXPECT_EQ(REG32(CSI_BASE) & kAllInts, 0u);
        EXPECT_EQ(REG32(CSI_BASE + 0x08) & (1u << 12), 0u);
        EXPECT_DOUBLE_EQ(hw::lightNow(), 0.0);
        free(buffer);
    });
}

TEST_F(CaptureTest, PhotometryCaptureStartsTwoLinesBeforeTheBufferIntoReservedRoom) {
    runTask(100, [&] {
        bringUp();
        CAMERA_SYSTEM cam{};
        ASSERT_EQ(ConnectCameraSystem(&cam), 0);
        int metering = AutoPhotometryImgHeight(0);
        EXPECT_EQ(metering, 2);
        EXPECT_EQ(cam.frameBuffer - static_cast<uint8_t*>(cam.spare1), SensorMaxCols() * metering);
        SetAutoPhotometry(1, 1);
        ASSERT_NE(GetAutoPhotometryStatus(), 0u);
        CAPTURE_REQUEST request{cam.frameBuffer, 0, 0, 320, 240, 0};
        camera_StartCapture(&request, 1);
        EXPECT_EQ(REG32(CSI_BASE + 0x28), vxBusAddress(cam.frameBuffer) - 2u * 320u);
        EXPECT_EQ(REG32(CSI_BASE + 0x34), 320u << 16 | 242u);
        camera_AbortCapture();
        SetAutoPhotometry(0, 1);
        DisconnectCameraSystem(&cam);
    });
}

// While the chip meters it streams, and its two statistics lines come ahead of the
// image: they land in the reserved room, and the image where the buffer starts.
TEST_F(CaptureTest, PhotometryFrameLandsWithItsStatisticsLinesAhead) {
    runTask(100, [&] {
        bringUp();
        CAMERA_SYSTEM cam{};
        ASSERT_EQ(ConnectCameraSystem(&cam), 0);
        SetAutoPhotometry(1, 1);
        ASSERT_EQ(InitAutoPhotometry(40, 30, 320, 240, 1), 1);
        ASSERT_EQ(SetSensorWOI(40, 30, 320, 240, 1), 1);
        ASSERT_TRUE(hwSensorStatus().streaming);
        std::memset(cam.frameBuffer - 2 * 320, 0xEE, 320 * 242);
        CAPTURE_REQUEST request{cam.frameBuffer, 40, 30, 320, 240, 0};
        uint32_t before = hwCsiStatus().captured;
        camera_StartCapture(&request, 1);
        for (int t = 0; t < 200 && hwCsiStatus().captured == before; ++t) taskDelay(1);
        ASSERT_GT(hwCsiStatus().captured, before);
        std::vector<uint8_t> image(cam.frameBuffer, cam.frameBuffer + 320 * 240);
        std::vector<uint8_t> statistics(cam.frameBuffer - 2 * 320, cam.frameBuffer);
        expectWindow(image, 40, 30, 320, 240, 1, false);
        EXPECT_TRUE(std::equal(statistics.begin(), statistics.begin() + 320, image.begin()));
        camera_AbortCapture();
        SetAutoPhotometry(0, 1);
        DisconnectCameraSystem(&cam);
    });
}

// The chip's own exposure control meters the frames it renders: on a bright scene it
// settles where the delivered frame has the target brightness.
TEST_F(CaptureTest, OnChipAutoExposureSettlesOnTheRenderedScene) {
    runTask(100, [&] {
        bringUp();
        hwSceneSetFlat(200);
        CAMERA_SYSTEM cam{};
        ASSERT_EQ(ConnectCameraSystem(&cam), 0);
        SetAutoPhotometry(1, 1);
        ASSERT_EQ(InitAutoPhotometry(0, 0, 320, 240, 1), 1);
        ASSERT_EQ(SetSensorWOI(0, 0, 320, 240, 1), 1);
        CAPTURE_REQUEST request{cam.frameBuffer, 0, 0, 320, 240, 0};
        camera_StartCapture(&request, 1);
        const double target = GetAEC_AGC_FinalTargetBrigthness() / 100.0;
        int settled = 0;   // frames in a row near the target
        for (int t = 0; t < 300 && settled < 5; ++t) {
            taskDelay(1);
            settled = std::fabs(hwSensorStatus().mean - target) < 0.03 ? settled + 1 : 0;
        }
        ASSERT_EQ(settled, 5) << "mean " << hwSensorStatus().mean;
        // Where the scene of grey 200 reaches the target, not where the chip's brightness
        // constant would.
        HwSensorStatus st = hwSensorStatus();
        EXPECT_NEAR(st.exposureUs * st.gain, target / (200 / 255.0) * 10000, 0.1 * target / (200 / 255.0) * 10000);
        EXPECT_NEAR(ar0134_CurrentBin(), target * 100, 3);   // the mean the firmware reads back
        camera_AbortCapture();
        SetAutoPhotometry(0, 1);
        DisconnectCameraSystem(&cam);
    });
}

}  // namespace

// A photometry capture waits for its frame's start on the falling edge; a frame wait
// that gives up before that start comes, then the grabber's rescue, and the on-chip
// exposure turned off as a serial trigger mode does: the MT9V024's next triggered
// captures still give their frames.
TEST_F(CaptureTest, TriggeredCaptureAfterATimedOutPhotometryFrameWaitGivesItsFrame) {
    constexpr uint32_t kSofRisingEdge = 1u << 17;
    runTask(100, [&] {
        bringUp(kMt9v024);
        std::vector<uint8_t> frame;
        ASSERT_TRUE(capture(0, 0, 752, 480, 3000, &frame));
        SetAutoPhotometry(1, 1);
        auto* buffer = static_cast<uint8_t*>(memalign(32, 752 * 480));
        sysDigitSetupStartDMA(0, 0, 15, buffer, 0, 0, 0, 752, 480, 0, 0, 0, 0);
        EXPECT_NE(semTake(gEof, 5), OK);   // well inside the frame's read-out
        EXPECT_EQ(REG32(CSI_BASE) & kSofRisingEdge, 0u);
        if (camera_frame_pending()) camera_AbortCapture();
        InitImageSensor();
        SetAutoPhotometry(0, 1);
        free(buffer);
        EXPECT_NE(REG32(CSI_BASE) & kSofRisingEdge, 0u);
        uint32_t sof = captureInfo.sofCount, chipFrames = hwSensorStatus().frames;
        for (int n = 0; n < 2; ++n) {
            SCOPED_TRACE(n);
            ASSERT_TRUE(capture(16, 8, 320, 240, 10000, &frame));
            expectWindow(frame, 16, 8, 320, 240, 1, false);
        }
        EXPECT_GT(captureInfo.sofCount, sof);
        EXPECT_GT(hwSensorStatus().frames, chipFrames);
    });
}
