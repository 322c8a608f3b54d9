// Images the reader captures itself, for the image file and store tests: the AR0134
// (1280 x 960, whole window) brought up, a scene in front of it, a frame pool of a few
// frames and the frame grabber task in its capture-only mode, on the virtual clock.
// Captured images land in the image-record queue "q_ImgR" in state 4; a test gives them
// the outcomes it needs.
#pragma once

#include <gtest/gtest.h>

#include <hw/scene.h>
#include <hw/sensors.h>
#include <memLib.h>
#include <vx/io.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/camera_capture.h"
#include "acquisition/digitizer.h"
#include "acquisition/sensor.h"
#include "images/image_file.h"
#include "reader/frame_grabber.h"
#include "reader/image_task.h"
#include "reader/read_cycle_records.h"
#include "runtime/app_init.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"
#include "vx_test.h"
#include "../reader/frame_pool_fixture.h"

namespace imgtest {

constexpr unsigned kCols = 1280, kRows = 960;

class CaptureTest : public vxtest::VirtualClockTest {
protected:
    // The sensor, the scene (a file, or null for the pattern below), `frames` frame
    // records and the grabber, reset for captures into the record queue.
    void bringUp(const char* scene, int frames = 6) {
        hwSensorFit(HW_SENSOR_AR0134);
        ASSERT_NE(InitImageSensor(), 0);
        camera_init();
        ASSERT_EQ(sysDigitEnable(), 0);
        hwSceneSetNoise(0);
        hwSceneSetAmbient(1);
        if (scene) {
            ASSERT_EQ(hwSceneSet(scene), 0) << scene;
        } else {
            std::vector<uint8_t> pattern(size_t{kCols} * kRows);
            for (unsigned y = 0; y < kRows; ++y)
                for (unsigned x = 0; x < kCols; ++x)
                    pattern[size_t{y} * kCols + x] = static_cast<uint8_t>(((x / 40 + y / 40) % 2) ? 190 : 40);
            hwSceneSetImage(pattern.data(), kCols, kRows, 1);
        }
        RamParaLoadDefaults(&gRamPara);
        gbProfileValid = 1;
        CAMERA_BLOCK& c = gRamPara.camera;
        c.exposure = 10000;
        c.gain = 0;
        c.colPointer = 0;
        c.rowPointer = 0;
        c.colWidth = kCols;
        c.rowDepth = kRows;
        c.subSampling = 0;
        gRamPara.activeIndexes = 0;
        gRamPara.imagesPerReadcycleLimit = 100;
        gRamPara.readcyclesHistory = 10;
        gRamPara.triggerMode = 4;
        uint32_t frame = kCols * kRows + 2 * kCols;
        frametest::giveFrameMemory(static_cast<uint32_t>(frames) * (frame + frame / 16 + frame / 64 + 93));
        frametest::createObjects();
        ASSERT_EQ(NU_Create_Binary_Semaphore(&sem_ipImage, "s_ipimg", 0, NU_PRIORITY), NU_SUCCESS);
        TASK_Resume(&task_frame_grab);
        fgrab_reset(3);   // capture only: images go to the record queue
        ASSERT_EQ(FrameGrabObject()->imageCount, frames);
    }

    // Captures n images into the record queue; they come back in capture order, their
    // outcomes set to `state`.
    std::vector<stImageInfo*> capture(int n, uint8_t state = 1) {
        long before = lQUE_HowManyMsgs(&que_ImageRecord);
        EXPECT_EQ(fgrab_capture(static_cast<uint8_t>(n)), n);
        EXPECT_TRUE(vxtest::waitFor([&] { return lQUE_HowManyMsgs(&que_ImageRecord) >= before + n; }, 20000));
        std::vector<stImageInfo*> all = queue(&que_ImageRecord);
        std::vector<stImageInfo*> got(all.end() - n, all.end());
        for (stImageInfo* r : got) r->state = state;
        return got;
    }

    static std::vector<stImageInfo*> queue(NU_QUEUE_OBJ* q) { return frametest::contents(q); }

    // The selected file read back in pieces of changing sizes.
    static std::vector<uint8_t> readFile() {
        uint32_t size = GetImageFileSize();
        std::vector<uint8_t> out(size);
        const uint32_t kPieces[] = {1, 80, 1024, 7, 4096, 333};
        uint32_t at = 0;
        for (int i = 0; at < size; ++i) {
            uint32_t n = kPieces[i % 6];
            uint32_t got = ReadImageFile(at, out.data() + at, size - at < n ? size - at : n);
            if (got == 0) break;
            at += got;
        }
        out.resize(at);
        return out;
    }

    // Parses and sets up a path; 1 when the file is ready.
    static int setup(const std::string& path) {
        std::memset(gImgFile.FileStringBuff, 0, sizeof gImgFile.FileStringBuff);
        std::strncpy(gImgFile.FileStringBuff, path.c_str(), sizeof gImgFile.FileStringBuff - 1);
        if (!bParseImageString(1, &gImgFile)) return -1;
        return ImageFileSetup(&gImgFile);
    }

    void TearDown() override {
        vxtest::VirtualClockTest::TearDown();
        vxIoReset();   // volumes and RAM drives a test made
        hwSceneSetNoise(1);
        hwSceneSetFlat(64);
        std::free(gbCurCompressImage);
        gbCurCompressImage = nullptr;
        gImageFileSize = 0;
        FileXferImagePtr = nullptr;
    }
};

}  // namespace imgtest
