// The image-processing task "t_ip" with its real objects: images handed over through
// the full-image queue as the grabber hands them, an engine that reports symbols while
// it decodes, and a reader double at the reader's priority that takes each symbol
// event as the reader does. Each symbol reaches the reader intact before the engine
// writes the next one; a failed capture is finished without decoding; a reset during a
// decode stops later symbols and the image's end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <hw/csi.h>
#include <hw/scene.h>
#include <hw/sensors.h>

#include "acquisition/camera_capture.h"
#include "acquisition/digitizer.h"
#include "acquisition/sensor.h"
#include "decode_fixture.h"
#include "frame_pool_fixture.h"
#include "reader/decoder_loader.h"
#include "settings/param_files.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/read_cycle_records.h"
#include "runtime/app_init.h"
#include "runtime/clock.h"
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"
#include "settings/ram_para.h"

using namespace decodetest;

namespace {

// Holds a copy of a symbol's data, because the record it comes from is reused for the next symbol.
struct Seen {
    std::string data;
    uint32_t imageId;
    uint32_t captureTime;
    uint8_t modifier;
};
// Written by the reader double's task and polled by the test body, so SetUp has to clear these
// results before each test.
std::vector<Seen> gSeen;
int gImagesDone;
int gTimeouts;

// The reader's side of the events, at the reader's priority.
void readerDouble() {
    for (;;) {
        UNSIGNED got = 0;
        // The mask 0x540 combines the three events handled below: 0x40 for a symbol, 0x100 for the
        // end of an image and 0x400 for a decode time-out.
        ReadEventFlags(&event_reader, 0x540, &got, 3, 1);
        // One wake-up can deliver several flags, hence separate tests and no else. The symbol
        // comes first, so it is already stored when the image is counted as done.
        if (got & 0x40) {
            const stSymbolRec& s = gCurFrameSymbolRecA;
            gSeen.push_back({std::string(s.pData, s.length), s.imageId, s.captureTime, s.aimModifier});
            CheckNSaveLabel();   // into the cycle's records, as the reader does
        }
        if (got & 0x100) ++gImagesDone;
        if (got & 0x400) ++gTimeouts;
    }
}

// An image record in the state the grabber leaves it after a capture. info points into this
// object's own vector and the queue receives the address of info, so a Frame must not be copied
// and must live until its image has been processed.
struct Frame {
    std::vector<uint8_t> pixels;
    stImageInfo info{};
    explicit Frame(uint32_t id) : pixels(64 * 48, 0x40) {
        info.pixels = pixels.data();
        info.cols = 64;
        info.rows = 48;
        // Together with the zeroed first two entries this makes the decode window cover the whole
        // 64 x 48 image.
        info.decodeWin[2] = 64;
        info.decodeWin[3] = 48;
        info.imageId = id;
        // The id must match the current read cycle, otherwise the task passes the image through
        // without decoding.
        info.readCycleId = GetReadCycleId();
        info.captureStart = 1000;
        // 1017 - 1000 = 17 is the capture time the tests expect to see with each symbol.
        info.captureEnd = 1017;
        info.state = IMG_STATE_CAPTURED;
        info.dbIndex = 10;
    }
    // The report is allocated while the image is processed and belongs to the record, so it is
    // released here. It is still null when none was made, which free accepts.
    ~Frame() { free(info.report); }
};

class ImageTaskTest : public DecodeTest {
protected:
    FakeEngine engine_;

    void SetUp() override {
        DecodeTest::SetUp();
        gSeen.clear();
        gImagesDone = 0;
        gTimeouts = 0;
        // The parameters are global and would carry over from an earlier test. One label per cycle
        // is the default here; a test that needs more raises it before handing over an image.
        memset(&gRamPara, 0, sizeof gRamPara);
        gRamPara.numberOfLabels = 1;
    }

    // Called from inside run, because it starts tasks. The reader double runs beside the image
    // task and takes its events while the test body waits.
    void start() {
        startImageTask(&engine_);
        spawn("tRdrDbl", 63, readerDouble);
    }

    static stImageInfo* processed() { return processedImage(); }
};

TEST_F(ImageTaskTest, TwoSymbolsOfOneImageBothReachTheReaderIntact) {
    run([&] {
        // The first symbol gives only its data, so the engine's defaults are tested as well; the
        // second sets symbology, identifier and modifier.
        engine_.perImage = {{"FIRST-SYMBOL-DATA"}, {"TWO", ZQ_SYM_DATAMATRIX, 'd', '1'}};
        gRamPara.numberOfLabels = 2;
        // Clears the label count and records of the cycle, so that the count of 2 checked below
        // comes from this image alone.
        ResetReadCycleRec();
        start();
        Frame frame(0x21);
        handOver(&frame.info);
        ASSERT_TRUE(waitFor([] { return gImagesDone == 1; }));
        // ASSERT protects the indexing that follows. Inside this lambda it leaves only the lambda,
        // not the whole test.
        ASSERT_EQ(gSeen.size(), 2u);
        EXPECT_EQ(gSeen[0].data, "FIRST-SYMBOL-DATA");
        EXPECT_EQ(gSeen[0].modifier, '0');   // the engine gave none
        EXPECT_EQ(gSeen[1].data, "TWO");
        EXPECT_EQ(gSeen[1].modifier, '1');
        // and the cycle's records hold both
        ASSERT_EQ(gwNumLabelInReadCycle, 2);
        EXPECT_EQ(std::string(gReadCycleRecA[0].sym.pData, gReadCycleRecA[0].sym.length), "FIRST-SYMBOL-DATA");
        EXPECT_EQ(std::string(gReadCycleRecA[1].sym.pData, gReadCycleRecA[1].sym.length), "TWO");
        EXPECT_EQ(gReadCycleRecA[1].sym.aimId, 'd');
        for (const Seen& s : gSeen) {
            EXPECT_EQ(s.imageId, 0x21u);
            EXPECT_EQ(s.captureTime, 17u);
        }
        EXPECT_EQ(processed(), &frame.info);
        EXPECT_EQ(frame.info.state, IMG_STATE_DECODED);
        EXPECT_EQ(LastGoodread, &frame.info);
        // One reference remains after the image has been taken from the processed queue, while
        // LastGoodread points at it.
        EXPECT_EQ(frame.info.refCount, 1);
        ASSERT_NE(frame.info.report, nullptr);
        EXPECT_NE(std::string(frame.info.report).find("<decode data=\"FIRST-SYMBOL-DATA\"/><decode data=\"TWO\"/>"),
                  std::string::npos);
        EXPECT_EQ(glImageID_LastEOF, 0x21u);
        // Label is ready for the next symbol
        EXPECT_EQ(Label.length, 0u);
        EXPECT_EQ(Label.filterIndex, -1);
        EXPECT_EQ(Label.pData, gbPreQualLabelBuffer);
    });
}

TEST_F(ImageTaskTest, FailedCaptureIsFinishedWithoutDecoding) {
    run([&] {
        // The engine has a symbol ready, so the empty lists below show that it was not called at
        // all, not that it found nothing.
        engine_.perImage = {{"NEVER"}};
        start();
        Frame frame(0x30);
        frame.info.captureFailed = 1;
        handOver(&frame.info);
        ASSERT_TRUE(waitFor([] { return gImagesDone == 1; }));
        EXPECT_TRUE(engine_.decodes.empty());
        EXPECT_TRUE(gSeen.empty());
        EXPECT_EQ(processed(), &frame.info);
        EXPECT_EQ(LastNoread, nullptr);   // a stale buffer is not shown as the last no read
    });
}

TEST_F(ImageTaskTest, ImageOfAnEarlierCycleIsPassedThrough) {
    run([&] {
        engine_.perImage = {{"OLD"}};
        start();
        Frame frame(0x31);
        // Any id other than the current one counts as another cycle, so adding one is enough to
        // make the image stale.
        frame.info.readCycleId = GetReadCycleId() + 1;
        handOver(&frame.info);
        ASSERT_TRUE(waitFor([] { return gImagesDone == 1; }));
        EXPECT_TRUE(engine_.decodes.empty());
        EXPECT_EQ(processed(), &frame.info);
        // Unlike a failed capture, this image holds valid pixels and does become the last no read.
        EXPECT_EQ(LastNoread, &frame.info);
    });
}

TEST_F(ImageTaskTest, ResetDuringDecodeStopsLaterSymbolsAndTheImageEnd) {
    run([&] {
        engine_.perImage = {{"A"}, {"B"}};
        // The hook runs after each symbol with its index. Resetting at index 0 leaves "B" still to
        // be reported, which must then be suppressed.
        engine_.afterSymbol = [](size_t n) {
            if (n == 0) ip_Reset(IPMODE_NORMAL);
        };
        start();
        Frame frame(0x40);
        handOver(&frame.info);
        // g_ipReset returns to 0 once the task has dealt with the reset. Checking earlier could
        // pass only because the second symbol or the image end had not come yet.
        ASSERT_TRUE(waitFor([&] { return !engine_.decodes.empty() && g_ipReset == 0; }));
        ASSERT_EQ(gSeen.size(), 1u);
        EXPECT_EQ(gSeen[0].data, "A");
        EXPECT_EQ(gImagesDone, 0);
        // the reader's stop then ends the image
        PostEOF_Event();
        EXPECT_EQ(processed(), &frame.info);
    });
}

TEST_F(ImageTaskTest, EachDatabaseEntryInUseGetsAPassUnlessSinglePass) {
    struct Case {
        uint8_t mode;
        size_t passes;
    };
    // With activeIndexes at 3 and looping on, normal mode makes three decodes of the same image
    // and single mode makes one.
    const Case kCases[] = {{IPMODE_NORMAL, 3}, {IPMODE_SINGLE, 1}};
    run([&] {
        start();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.mode);
            // The tasks are started once for both cases, so the decode list and the image count
            // have to be cleared for each.
            engine_.decodes.clear();
            gImagesDone = 0;
            gbIPMode = c.mode;
            gRamPara.activeIndexes = 3;
            gRamPara.ipLooping = 1;
            Frame frame(0x50);
            frame.info.dbIndex = 0;
            handOver(&frame.info);
            ASSERT_TRUE(waitFor([] { return gImagesDone == 1; }));
            EXPECT_EQ(engine_.decodes.size(), c.passes);
            // Takes the finished image off the queue before the frame is destroyed at the end of
            // this pass; otherwise the next case would find a record that no longer exists.
            processed();
        }
        // The mode is a separate global, so clearing gRamPara in SetUp does not restore it for
        // later tests.
        gbIPMode = IPMODE_NORMAL;
    });
}

TEST_F(ImageTaskTest, DecodeTimeOutIsPostedAndTheReadersAnswerEndsTheImage) {
    run([&] {
        gRamPara.ipTimeout = 5;
        engine_.perImage = {{"S"}};
        // a decode that runs until the reader answers the time-out
        engine_.duringDecode = [] { waitFor([] { return exitCurrentIPLoop() != 0; }, 3000); };
        start();
        Frame frame(0x60);
        handOver(&frame.info);
        // The time-out arrives while the decode is still running: the engine hook keeps waiting
        // until the exit check answers non-zero, which ip_Next brings about.
        ASSERT_TRUE(waitFor([] { return gTimeouts == 1; }));
        EXPECT_GT(TimeTimeoutEvent, 0u);
        ip_Next();   // what the reader does on 0x400
        // In contrast to ip_Reset, ip_Next lets the image end by itself: the done event comes
        // without a call to PostEOF_Event.
        ASSERT_TRUE(waitFor([] { return gImagesDone == 1 && g_ipReset == 0; }));
        EXPECT_EQ(processed(), &frame.info);
        EXPECT_EQ(gSeen.size(), 1u);
    });
}

TEST_F(ImageTaskTest, ExitCheckAnswersOnlyInsideTheImageTask) {
    run([&] {
        start();
        // The request is set from the test's own task, so the check must still answer 0. It is
        // cleared again at once so that it does not stay pending for the image task.
        g_ipReset = 1;
        EXPECT_EQ(exitCurrentIPLoop(), 0);
        g_ipReset = 0;
    });
}

// The whole road of a capture request: the grabber captures through the sensor and
// camera interface models, "t_ip" loads the built-in engine through the real loader
// (the test engine, which reports one Code 128 symbol per image) and decodes the frame;
// the reader double sees the symbol with the record's id and capture time.
class CaptureToDecodeTest : public vxtest::VirtualClockTest {
protected:
    fs::path root_;

    void SetUp() override {
        vxtest::VirtualClockTest::SetUp();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/decodeE2EXXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ / "sd0" / "Config");
        ASSERT_EQ(vxIoMountVolume("/sd0:0", (root_ / "sd0").c_str()), 0);
        gSeen.clear();
        gImagesDone = 0;
    }
    void TearDown() override {
        // The scene settings are global to the hardware model and are put back for other tests.
        // The decoder is unloaded before the base class tears down, and the directory goes last,
        // after the volumes over it are reset.
        hwSceneSetNoise(1);
        hwSceneSetFlat(64);
        unloadDecoder();
        vxtest::VirtualClockTest::TearDown();
        vxIoReset();
        fs::remove_all(root_);
    }

    // Must run inside a task. A failed ASSERT returns only from this function; the calling test
    // goes on from there.
    void bringUp() {
        ioDefPathSet("/sd0:0");
        hwSensorFit(HW_SENSOR_AR0134);
        ASSERT_NE(InitImageSensor(), 0);
        camera_init();
        ASSERT_EQ(sysDigitEnable(), 0);
        // A flat scene without noise makes every captured frame the same.
        hwSceneSetFlat(120);
        hwSceneSetNoise(0);
        gbProfileValid = 1;
        memset(&gRamPara, 0, sizeof gRamPara);
        CAMERA_BLOCK& c = gRamPara.camera;
        c.exposure = 10000;
        c.colPointer = 0;
        c.rowPointer = 0;
        // The window size returns in the expected report: 320 columns and 240 rows, with right 319
        // and bottom 239 as inclusive edges.
        c.colWidth = 320;
        c.rowDepth = 240;
        c.focalDistance = 150;
        gRamPara.imagesPerReadcycleLimit = 10;
        gRamPara.readcyclesHistory = 10;
        gRamPara.numberOfLabels = 1;
        // The read cycle id follows this count; the test below expects 3 in the image record.
        gReaderStatistic.triggerCount = 3;
        // The pixels plus two extra rows: 76800 + 640 = 77440 bytes. The pool then holds three
        // images, each with its quarter copy (1/16 of the area) and eighth copy (1/64).
        uint32_t frame = 320u * 240 + 2 * 320;
        frametest::giveFrameMemory(3 * (frame + frame / 16 + frame / 64 + 93));
        frametest::createObjects();
        // The event group and the image task's objects must exist before the tasks are resumed,
        // since these use them as soon as they run.
        ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0);
        char error[128] = "";
        ASSERT_EQ(InitIP_OS(error), 0) << error;
        TASK_Resume(&task_frame_grab);
        fgrab_reset(0);
        TASK_Resume(&task_ip);
        spawn("tRdrDbl", 63, readerDouble);
    }
};

TEST_F(CaptureToDecodeTest, CaptureRequestIsDecodedByTheLoadedEngine) {
    runTask(100, [&] {
        bringUp();
        // The image task loads the engine by itself after it is resumed, so the capture waits
        // until the module is there.
        ASSERT_TRUE(waitFor([] { return gDecoderModule != nullptr; }));
        EXPECT_STREQ(GetDecoderPartNumber(), "TE-0001-A");
        EXPECT_EQ(fgrab_capture(1), 1);
        ASSERT_TRUE(waitFor([] { return gImagesDone == 1; }));
        stImageInfo* r = processedImage();
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(gSeen.size(), 1u);
        EXPECT_EQ(gSeen[0].data, "TEST-128");
        EXPECT_EQ(gSeen[0].imageId, r->imageId);
        EXPECT_EQ(gSeen[0].captureTime, r->captureEnd - r->captureStart);
        // The shared symbol record still holds the last symbol, because no other has followed it.
        EXPECT_EQ(gCurFrameSymbolRecA.symbology, ZQ_SYM_CODE128);
        EXPECT_EQ(r->imageId, 1u);
        EXPECT_EQ(r->readCycleId, 3u);
        EXPECT_EQ(r->state, IMG_STATE_DECODED);
        EXPECT_EQ(r->captureFailed, 0);
        ASSERT_NE(r->report, nullptr);
        EXPECT_EQ(std::string(r->report),
                  "<ipReport uid=\"0x00000001\" columns=\"320\" rows=\"240\">"
                  "<zqReport dbIndex=\"-1\" top=\"0\" left=\"0\" bottom=\"239\" right=\"319\">"
                  "<decode dId=\"1\" type=\"Code128\" data=\"TEST-128\"/></zqReport></ipReport>");
        EXPECT_EQ(LastGoodread, r);
    });
}

TEST_F(CaptureToDecodeTest, FailedCaptureIsNotDecoded) {
    runTask(100, [&] {
        bringUp();
        ASSERT_TRUE(waitFor([] { return gDecoderModule != nullptr; }));
        // A good capture first proves that the whole path works, so the unchanged symbol count
        // after the second one means something.
        EXPECT_EQ(fgrab_capture(1), 1);
        ASSERT_TRUE(waitFor([] { return gImagesDone == 1; }));
        ASSERT_NE(processedImage(), nullptr);
        ASSERT_EQ(gSeen.size(), 1u);
        // Makes the next capture come in short, so it has to be set between the two requests.
        hwCsiInjectShortFrame(200);
        EXPECT_EQ(fgrab_capture(1), 1);
        ASSERT_TRUE(waitFor([] { return gImagesDone == 2; }));
        stImageInfo* r = processedImage();
        ASSERT_NE(r, nullptr);
        // A failed capture still uses up an image id and still comes through the processed queue.
        EXPECT_EQ(r->imageId, 2u);
        EXPECT_EQ(r->captureFailed, 1);
        EXPECT_EQ(gSeen.size(), 1u);   // nothing decoded in it
        EXPECT_NE(r->state, IMG_STATE_DECODED);
    });
}

}  // namespace
