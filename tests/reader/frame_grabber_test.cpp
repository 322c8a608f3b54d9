// The frame grabber task on the board's own capture road: requests go through the
// grabber's queues, the digitizer layer, the sensor's driver and chip model and the
// camera interface model, and come back as image records. A frame that never arrives
// is handed on marked failed; resets, stops and capture-only resets move records to
// the queues their callers wait on.
#include <gtest/gtest.h>

#include <hw/csi.h>
#include <hw/scene.h>
#include <hw/sensors.h>
#include <taskLib.h>
#include <tickLib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "acquisition/camera_capture.h"
#include "acquisition/digitizer.h"
#include "acquisition/sensor.h"
#include "frame_pool_fixture.h"
#include "reader/frame_grabber.h"
#include "reader/image_task.h"
#include "reader/read_cycle_records.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"

using frametest::contents;
using frametest::count;

namespace {

uint8_t patternAt(unsigned x, unsigned y) { return static_cast<uint8_t>((x * 3 + y * 5) & 0xFF); }

struct Window { uint16_t x, y, cols, rows; };
constexpr Window kWindow{16, 8, 640, 480};

class FrameGrabberTest : public vxtest::VirtualClockTest {
protected:
    // The fitted sensor brought up, a pattern as the scene, the settings of a loaded
    // profile, the frame memory, the grabber's objects and its task running, reset for
    // reading so that the pool is laid out.
    void bringUp(int model, unsigned sensorCols, unsigned sensorRows) {
        hwSensorFit(model);
        ASSERT_NE(InitImageSensor(), 0);
        camera_init();
        ASSERT_EQ(sysDigitEnable(), 0);
        std::vector<uint8_t> scene(size_t{sensorCols} * sensorRows);
        for (unsigned y = 0; y < sensorRows; ++y)
            for (unsigned x = 0; x < sensorCols; ++x) scene[size_t{y} * sensorCols + x] = patternAt(x, y);
        hwSceneSetImage(scene.data(), sensorCols, sensorRows, 1);
        hwSceneSetNoise(0);
        hwSceneSetAmbient(1);

        gbProfileValid = 1;
        CAMERA_BLOCK& c = gRamPara.camera;
        std::memset(&c, 0, sizeof c);
        c.exposure = 10000;
        c.gain = 0;
        c.colPointer = kWindow.x;
        c.rowPointer = kWindow.y;
        c.colWidth = kWindow.cols;
        c.rowDepth = kWindow.rows;
        c.focalDistance = 150;
        gRamPara.activeIndexes = 0;
        gRamPara.imagesPerReadcycleLimit = 10;
        gRamPara.readcyclesHistory = 10;
        gRamPara.triggerMode = 0;
        gReaderStatistic.triggerCount = 7;

        uint32_t frame = uint32_t{kWindow.cols} * kWindow.rows + 2 * kWindow.cols;
        frametest::giveFrameMemory(3 * (frame + frame / 16 + frame / 64 + 93));
        frametest::createObjects();
        ASSERT_EQ(NU_Create_Binary_Semaphore(&sem_ipImage, "s_ipimg", 0, NU_PRIORITY), NU_SUCCESS);
        TASK_Resume(&task_frame_grab);
        fgrab_reset(0);
        ASSERT_EQ(FrameGrabObject()->state, FGRAB_RUN);
        ASSERT_EQ(FrameGrabObject()->imageCount, 3);
        ASSERT_EQ(count(&que_ImageAvail), 3);
    }
    void TearDown() override {
        hwSceneSetNoise(1);
        hwSceneSetFlat(64);
        vxtest::VirtualClockTest::TearDown();
    }
    // The captured pixels against the scene window, scaled as the chip exposed them.
    static void expectScene(const stImageInfo* r) {
        HwSensorStatus st = hwSensorStatus();
        double scale = st.exposureUs / 10000.0 * st.gain;
        const unsigned kAt[][2] = {{0, 0}, {1, 0}, {639, 0}, {0, 479}, {321, 123}, {639, 479}};
        for (const auto& at : kAt) {
            long expect = std::clamp(std::lround(patternAt(kWindow.x + at[0], kWindow.y + at[1]) * scale), 0l, 255l);
            EXPECT_EQ(r->pixels[size_t{at[1]} * r->cols + at[0]], expect) << "x " << at[0] << " y " << at[1];
        }
    }
};

TEST_F(FrameGrabberTest, CaptureRequestGivesAFilledRecordForImageProcessing) {
    runTask(100, [&] {
        bringUp(HW_SENSOR_AR0134, 1280, 960);
        uint32_t before = tickGet();
        EXPECT_EQ(fgrab_capture(1), 1);
        ASSERT_TRUE(waitFor([] { return count(&que_ImageFull) == 1; }));
        EXPECT_EQ(SEM_Obtain(&sem_ipImage, 0), 1);   // image processing is told
        stImageInfo* r = contents(&que_ImageFull)[0];
        EXPECT_EQ(r->imageId, 1u);
        EXPECT_EQ(r->readCycleId, 7u);
        EXPECT_EQ(r->state, IMG_STATE_CAPTURED);
        EXPECT_EQ(r->captureFailed, 0);
        EXPECT_EQ(r->colOffset, kWindow.x);
        EXPECT_EQ(r->rowOffset, kWindow.y);
        EXPECT_EQ(r->cols, kWindow.cols);
        EXPECT_EQ(r->rows, kWindow.rows);
        EXPECT_EQ(r->exposure, 10000u);
        EXPECT_EQ(r->focus, 150);
        EXPECT_EQ(r->colour, 0);
        EXPECT_GE(r->captureStart, before);
        EXPECT_GE(r->captureEnd, r->captureStart);
        EXPECT_EQ(std::vector<uint16_t>(r->decodeWin, r->decodeWin + 4),
                  (std::vector<uint16_t>{0, 0, kWindow.cols, kWindow.rows}));
        expectScene(r);
        EXPECT_EQ(FrameGrabObject()->pCapture, nullptr);
        EXPECT_EQ(count(&que_ImageAvail), 2);

        // Two more back to back; ids follow on.
        EXPECT_EQ(fgrab_capture(2), 2);
        ASSERT_TRUE(waitFor([] { return count(&que_ImageFull) == 3; }));
        std::vector<stImageInfo*> full = contents(&que_ImageFull);
        EXPECT_EQ(full[1]->imageId, 2u);
        EXPECT_EQ(full[2]->imageId, 3u);
        expectScene(full[2]);
        EXPECT_EQ(WhereAreImages(), 3);
    });
}

TEST_F(FrameGrabberTest, AFrameThatNeverArrivesIsHandedOnMarkedFailed) {
    runTask(100, [&] {
        bringUp(HW_SENSOR_AR0134, 1280, 960);
        EXPECT_EQ(fgrab_capture(1), 1);
        ASSERT_TRUE(waitFor([] { return count(&que_ImageFull) == 1; }));
        EXPECT_EQ(contents(&que_ImageFull)[0]->captureFailed, 0);

        hwCsiInjectShortFrame(200);
        EXPECT_EQ(fgrab_capture(1), 1);
        ASSERT_TRUE(waitFor([] { return count(&que_ImageFull) == 2; }));
        stImageInfo* r = contents(&que_ImageFull)[1];
        EXPECT_EQ(r->imageId, 2u);
        EXPECT_EQ(r->state, IMG_STATE_CAPTURED);
        EXPECT_EQ(r->captureFailed, 1);          // its pixels are not this frame's
        EXPECT_EQ(camera_frame_pending(), 0);    // nothing is left to land in it later

        // The sensor was brought back: the next frame arrives whole.
        EXPECT_EQ(fgrab_capture(1), 1);
        ASSERT_TRUE(waitFor([] { return count(&que_ImageFull) == 3; }));
        r = contents(&que_ImageFull)[2];
        EXPECT_EQ(r->captureFailed, 0);
        expectScene(r);
    });
}

TEST_F(FrameGrabberTest, CaptureOnlyResetSendsImagesToTheRecordQueue) {
    runTask(100, [&] {
        bringUp(HW_SENSOR_AR0134, 1280, 960);
        EXPECT_EQ(fgrab_capture(1), 1);
        ASSERT_TRUE(waitFor([] { return count(&que_ImageFull) == 1; }));
        fgrab_reset(3);                          // the unprocessed image is freed
        EXPECT_EQ(count(&que_ImageFull), 0);
        EXPECT_EQ(count(&que_ImageAvail), 3);
        EXPECT_EQ(fgrab_capture(1), 1);
        ASSERT_TRUE(waitFor([] { return count(&que_ImageRecord) == 1; }));
        EXPECT_EQ(count(&que_ImageFull), 0);
        EXPECT_EQ(SEM_Obtain(&sem_ipImage, 0), 1);   // only the first one was given
        EXPECT_EQ(SEM_Obtain(&sem_ipImage, 0), 0);
        expectScene(contents(&que_ImageRecord)[0]);
    });
}

TEST_F(FrameGrabberTest, StopBouncesRequestsAndAResetBringsTheGrabberBack) {
    runTask(100, [&] {
        bringUp(HW_SENSOR_AR0134, 1280, 960);
        EXPECT_EQ(fgrab_capture(1), 1);
        ASSERT_TRUE(waitFor([] { return count(&que_ImageFull) == 1; }));
        fgrab_stop();                            // captured, unprocessed: to the record queue
        EXPECT_EQ(FrameGrabObject()->state, FGRAB_STOP);
        EXPECT_EQ(count(&que_ImageFull), 0);
        EXPECT_EQ(count(&que_ImageRecord), 1);
        EXPECT_EQ(fgrab_capture(1), 1);          // bounced back while stopped
        ASSERT_TRUE(waitFor([] { return count(&que_ImageEmpty) == 0; }));
        EXPECT_EQ(count(&que_ImageAvail), 2);
        EXPECT_EQ(count(&que_ImageFull), 0);
        fgrab_reset(0);
        EXPECT_EQ(FrameGrabObject()->state, FGRAB_RUN);
        EXPECT_EQ(fgrab_capture(1), 1);
        ASSERT_TRUE(waitFor([] { return count(&que_ImageFull) == 1; }));
        EXPECT_EQ(contents(&que_ImageFull)[0]->captureFailed, 0);
    });
}

TEST_F(FrameGrabberTest, StopDuringACaptureReturnsTheRecordAndSkipsItsCheck) {
    runTask(100, [&] {
        bringUp(HW_SENSOR_MT9V024, 752, 480);
        hwCsiInjectShortFrame(100);              // this frame cannot end by itself
        EXPECT_EQ(fgrab_capture(1), 1);
        stImageInfo* r = FrameGrabObject()->pCapture;
        ASSERT_NE(r, nullptr);                   // the grabber waits for its end of frame
        fgrab_stop();
        EXPECT_EQ(glLastAbortedFrameId, 1u);
        EXPECT_EQ(FrameGrabObject()->pCapture, nullptr);
        EXPECT_EQ(count(&que_ImageFull), 0);
        EXPECT_EQ(count(&que_ImageRecord), 0);
        EXPECT_EQ(count(&que_ImageAvail), 3);
        EXPECT_EQ(camera_frame_pending(), 0);
    });
}

// The sensors' frames in real time, where a wait on them is a real wait.
class FrameGrabberRealTimeTest : public FrameGrabberTest {
protected:
    VxKernelConfig kernelConfig() override { return VxKernelConfig{}; }
};

// Priming takes one throw-away frame. The OV5653 streams slow frames (about 97 ms at
// its line and frame length) and drops its first one: the prime waits for them, and
// does not time out into a rescue.
TEST_F(FrameGrabberRealTimeTest, PrimingWaitsForTheSensorsOwnFrameTime) {
    runTask(100, [&] {
        bringUp(HW_SENSOR_OV5653, 2592, 1944);
        EXPECT_GT(SensorFrameTimeUs(), 90000u);
        gPrimeFailures = 0;
        fgrab_PrimeCamera(0);
        EXPECT_EQ(gPrimeFailures, 0);
        EXPECT_EQ(count(&que_ImageAvail), 3);   // the primed record went back
    });
}

// Without a sensor there is no pool, but the grabber still carries out every reset and
// stop, so the reader's start and re-initialisations never wait for it for ever.
TEST_F(FrameGrabberTest, WithoutASensorTheGrabberAnswersButCapturesNothing) {
    runTask(100, [&] {
        hwSensorFit(HW_SENSOR_NONE);
        InitImageSensor();
        ASSERT_EQ(SensorModel(), SENSOR_NONE);
        gbProfileValid = 1;
        frametest::giveFrameMemory(1 << 20);
        frametest::createObjects();
        TASK_Resume(&task_frame_grab);
        for (uint8_t type : {0, 3, 0}) {
            SCOPED_TRACE(type);
            fgrab_reset(type);
            EXPECT_EQ(FrameGrabObject()->state, FGRAB_RUN);
            EXPECT_EQ(FrameGrabObject()->imageCount, 0);
            EXPECT_EQ(gbRuntimeMaxImages, 0);
            EXPECT_EQ(fgrab_capture(1), 0);
        }
        fgrab_stop();
        EXPECT_EQ(FrameGrabObject()->state, FGRAB_STOP);
        fgrab_reset(0);
        EXPECT_EQ(FrameGrabObject()->state, FGRAB_RUN);
        EXPECT_EQ(count(&que_ImageAvail), 0);
    });
}

}  // namespace
