// The frame pool: sizing and layout over the frame memory, image ids, reference counts
// with more than one holder, history pruning and the clean-ups, through the pool's own
// calls and the grabber's request path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <hw/sensors.h>
#include <taskLib.h>
#include <vx/shell.h>

#include <string>

#include "acquisition/sensor.h"
#include "frame_pool_fixture.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/read_cycle_records.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"

using frametest::contents;
using frametest::count;

namespace {

class FramePoolTest : public vxtest::KernelTest {
protected:
    // A pool of n small frames (64 x 48 with 128 bytes of metering room each).
    void layOut(int n) {
        uint32_t per = kFrame + kRoom + (kFrame + kRoom) / 16 + (kFrame + kRoom) / 64 + 93;
        frametest::giveFrameMemory(per * static_cast<uint32_t>(n));
        frametest::createObjects();
        stFrameGrabObject* o = FrameGrabObject();
        o->current.colWidth = 64;
        o->current.rowDepth = 48;
        ASSERT_EQ(fgrab_LayoutPool(kFrame, kRoom), 0);
        ASSERT_EQ(o->imageCount, n);
    }
    stImageInfo* record(int i) { return &FrameGrabObject()->images[i]; }
    static constexpr uint32_t kFrame = 64 * 48, kRoom = 128;
};

TEST(FramePoolSizing, CountsFramesOfTheBlock) {
    struct Case { uint32_t block, frame, count; };
    const Case kCases[] = {
        {1000000, 100000, 9},       // 1000000 / (100000 + 6250 + 1562 + 93)
        {1000000, 1000, 255},       // never more than 255
        {1000000, 0, 255},
        {107904, 100000, 0},        // one byte short of one frame
        {107905, 100000, 1},
        {1000, 1000, 0},            // a block too small for one frame
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.block << " / " << c.frame);
        glImageBufSize = c.block;
        EXPECT_EQ(fgrab_MaxImages(c.frame), c.count);
    }
    EXPECT_EQ(CalcImageSize(1280, 960, 0), 1280u * 960);
    EXPECT_EQ(CalcImageSize(1280, 960, 1), 640u * 480);
    EXPECT_EQ(CalcImageSize(751, 481, 1), 375u * 240);
}

TEST_F(FramePoolTest, TheGroupCreatesItsQueuesAndASuspendedTask) {
    runTask(100, [&] {
        frametest::createObjects();
        TASK_ID t = taskNameToId("t_fgrab");
        ASSERT_NE(t, TASK_ID_ERROR);
        EXPECT_TRUE(taskIsSuspended(t));
        int priority = 0;
        taskPriorityGet(t, &priority);
        EXPECT_EQ(priority, 5);
        // Each image queue holds 259 record pointers, whatever the pointer size.
        for (NU_QUEUE_OBJ* q : {&que_ImageAvail, &que_ImageEmpty, &que_ImageFull, &que_ImageRecord, &que_History,
                                &que_ImageStorage}) {
            SCOPED_TRACE(q->name);
            for (UNSIGNED i = 0; i < FGRAB_QUEUE_MSGS; ++i) ASSERT_EQ(fgrab_QueuePost(q, FGRAB_STOP_TOKEN), 1);
            EXPECT_EQ(QUE_Available(q), 0);
            EXPECT_EQ(fgrab_QueueTake(q, false), FGRAB_STOP_TOKEN);
            QUE_Reset(q);
        }
        EXPECT_EQ(FrameGrabObject()->imageCount, 0);
        EXPECT_EQ(FrameGrabObject()->state, FGRAB_RUN);
        std::string out;
        ASSERT_EQ(vxShellExecute("WhatIsFgrabState", &out), 0);
        EXPECT_NE(out.find("value = 0"), std::string::npos) << out;
        EXPECT_NE(vxShellFind("WhereAreImages"), nullptr);
        EXPECT_NE(vxShellFind("ReadoutImageInfo"), nullptr);
    });
}

// A reader without the grabber's group (no sensor set-up, a failed start) must not
// hang or spin in the grabber's calls.
TEST_F(FramePoolTest, WithoutTheGroupTheCallsReturn) {
    runTask(100, [&] {
        fgrab_reset(0);
        fgrab_stop();
        EXPECT_EQ(fgrab_capture(1), 0);
        EXPECT_TRUE(waitFor([] { return taskNameToId("tDefCap") == TASK_ID_ERROR; }));
        // With a sensor and settings the priming runs its whole course: no frame comes,
        // the failure is counted, and the illumination it turned off is back.
        hwSensorFit(HW_SENSOR_AR0134);
        ASSERT_NE(InitImageSensor(), 0);
        gbProfileValid = 1;
        gRamPara.camera.illumBrightness = 4;
        int failures = gPrimeFailures;
        fgrab_PrimeCamera(0);
        EXPECT_EQ(gPrimeFailures, failures + 1);
        EXPECT_EQ(gRamPara.camera.illumBrightness, 4);
    });
}

TEST_F(FramePoolTest, LayoutKeepsEveryRecordInsideTheBlockWithItsRoom) {
    runTask(100, [&] {
        layOut(5);
        EXPECT_EQ(gbRuntimeMaxImages, 5);
        std::vector<stImageInfo*> avail = contents(&que_ImageAvail);
        ASSERT_EQ(avail.size(), 5u);
        auto lo = reinterpret_cast<uintptr_t>(gpImgMemory), hi = lo + glImageBufSize;
        uintptr_t previousEnd = lo;
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            stImageInfo* r = record(i);
            EXPECT_EQ(avail[i], r);
            auto px = reinterpret_cast<uintptr_t>(r->pixels), q = reinterpret_cast<uintptr_t>(r->quarter),
                 e = reinterpret_cast<uintptr_t>(r->eighth);
            EXPECT_EQ(px % 32, 0u);
            EXPECT_GE(px - kRoom, previousEnd);   // the metering lines fit in front
            EXPECT_GE(q, px + kFrame);
            EXPECT_GE(e, q + kFrame / 16);
            EXPECT_LE(e + kFrame / 64, hi);
            previousEnd = e + kFrame / 64;
            EXPECT_EQ(r->state, IMG_STATE_FREE);
            EXPECT_EQ(r->cols, 64);
            EXPECT_EQ(r->rows, 48);
            EXPECT_EQ(r->refCount, 0);
        }
        // The same frame and count: the pool is kept and only its queues are made whole.
        fgrab_QueueTake(&que_ImageAvail, false);
        EXPECT_EQ(fgrab_LayoutPool(kFrame, kRoom), 1);
        EXPECT_EQ(count(&que_ImageAvail), 4);
        // A larger frame lays out fewer records.
        EXPECT_EQ(fgrab_LayoutPool(kFrame * 2, kRoom), 0);
        EXPECT_EQ(FrameGrabObject()->imageCount, 2);
        EXPECT_EQ(count(&que_ImageAvail), 2);
        EXPECT_EQ(gbRuntimeMaxImages, 2);
        // A block too small for one frame: no records at all.
        EXPECT_EQ(fgrab_LayoutPool(kFrame * 100, kRoom), 0);
        EXPECT_EQ(FrameGrabObject()->imageCount, 0);
        EXPECT_EQ(count(&que_ImageAvail), 0);
    });
}

TEST_F(FramePoolTest, ImageIdsStartAtOneAndCountUp) {
    runTask(100, [&] {
        layOut(3);
        EXPECT_EQ(GetNextImageIDValue(), 1u);
        for (uint32_t id = 1; id <= 3; ++id) {
            MarkNextImageID(record(static_cast<int>(id - 1)));
            EXPECT_EQ(record(static_cast<int>(id - 1))->imageId, id);
        }
        EXPECT_EQ(GetNextImageIDValue(), 4u);
        ResetImageId();
        EXPECT_EQ(GetNextImageIDValue(), 1u);
        MarkNextImageID(record(0));
        EXPECT_EQ(record(0)->imageId, 1u);
    });
}

TEST_F(FramePoolTest, EachHolderDropsOnlyItsOwnReference) {
    runTask(100, [&] {
        layOut(3);
        stImageInfo* r = record(1);
        EXPECT_EQ(ReflinkImageTake(nullptr), 0);
        EXPECT_EQ(ReflinkImageTake(r), 1);   // the web image server
        EXPECT_EQ(ReflinkImageTake(r), 1);   // the image saver
        r->report = strdup("<ipReport/>");
        r->imageId = 9;
        Que_ClrContents(r);                  // the web server is done with it
        EXPECT_EQ(r->refCount, 1);
        EXPECT_EQ(r->state, IMG_STATE_FREE);
        EXPECT_EQ(r->imageId, 0u);
        ASSERT_NE(r->report, nullptr);       // the saver may still be reading it
        EXPECT_STREQ(r->report, "<ipReport/>");
        Que_ClrContents(r);                  // the saver is done
        EXPECT_EQ(r->refCount, 0);
        EXPECT_EQ(r->report, nullptr);
        ReflinkImageGive(r);
        EXPECT_EQ(r->refCount, 0);           // never below 0
    });
}

TEST_F(FramePoolTest, ARecordWithHoldersIsNeverRequested) {
    runTask(100, [&] {
        layOut(3);
        gRamPara.imagesPerReadcycleLimit = 10;
        ReflinkImageTake(record(0));
        EXPECT_EQ(fgrab_capture(0), 0);
        EXPECT_EQ(count(&que_ImageEmpty), 0);
        // Three asked for, two free: two requests and one deferred capture owed.
        int overruns = FrameGrabObject()->overruns;
        EXPECT_EQ(fgrab_capture(3), 2);
        EXPECT_EQ(contents(&que_ImageEmpty), (std::vector<stImageInfo*>{record(1), record(2)}));
        EXPECT_EQ(contents(&que_ImageAvail), (std::vector<stImageInfo*>{record(0)}));
        EXPECT_EQ(IsDeferCapture(), 1);
        EXPECT_EQ(FrameGrabObject()->overruns, overruns + 1);
    });
}

TEST_F(FramePoolTest, DeferredCaptureLeavesAHeldBufferAlone) {
    runTask(100, [&] {
        layOut(2);
        gRamPara.imagesPerReadcycleLimit = 10;
        stImageInfo *held = record(0), *other = record(1);
        while (fgrab_QueueTake(&que_ImageAvail, false)) {
        }
        EXPECT_EQ(fgrab_capture(1), 0);      // nothing free: one owed, "tDefCap" waits
        ASSERT_EQ(IsDeferCapture(), 1);
        ASSERT_TRUE(waitFor([] { return taskNameToId("tDefCap") != TASK_ID_ERROR; }));
        ReflinkImageTake(held);              // the cycle report still reads it
        fgrab_QueuePost(&que_ImageRecord, held);
        ASSERT_TRUE(waitFor([] { return count(&que_ImageRecord) == 0; }));
        EXPECT_EQ(count(&que_ImageEmpty), 0);   // not refilled under its holder
        EXPECT_EQ(held->refCount, 1);
        EXPECT_EQ(IsDeferCapture(), 1);         // still owed
        fgrab_QueuePost(&que_ImageRecord, other);
        ASSERT_TRUE(waitFor([] { return count(&que_ImageEmpty) == 1; }));
        EXPECT_EQ(contents(&que_ImageEmpty), (std::vector<stImageInfo*>{other}));
        EXPECT_EQ(IsDeferCapture(), 0);
        EXPECT_TRUE(waitFor([] { return taskNameToId("tDefCap") == TASK_ID_ERROR; }));
    });
}

TEST_F(FramePoolTest, DiscardingEveryImageKeepsTheHoldersReferences) {
    runTask(100, [&] {
        layOut(3);
        gReaderStatistic.triggerCount = 42;
        stImageInfo* r = record(2);
        ReflinkImageTake(r);
        r->report = strdup("<ipReport/>");
        r->state = IMG_STATE_DECODED;
        fgrab_QueuePost(&que_ImageRecord, fgrab_QueueTake(&que_ImageAvail, false));
        MarkNextImageID(record(0));
        BlowAwayAnyAndAllFramesAndImageHistory();
        EXPECT_EQ(r->refCount, 1);
        EXPECT_STREQ(r->report, "<ipReport/>");
        EXPECT_EQ(r->state, IMG_STATE_FREE);
        EXPECT_EQ(count(&que_ImageAvail), 3);
        EXPECT_EQ(count(&que_ImageRecord), 0);
        EXPECT_EQ(gReaderStatistic.triggerCount, 0u);
        EXPECT_EQ(GetNextImageIDValue(), 1u);
        ReflinkImageGive(r);
        std::free(r->report);
        r->report = nullptr;
    });
}

TEST_F(FramePoolTest, HistoryPruningByCycle) {
    runTask(100, [&] {
        layOut(5);
        while (fgrab_QueueTake(&que_ImageAvail, false)) {
        }
        // Four kept images of cycles 3, 3, 4 and 5, queued out of id order.
        struct Kept { int slot; uint32_t id, cycle; };
        const Kept kKept[] = {{0, 12, 4}, {1, 10, 3}, {2, 13, 5}, {3, 11, 3}};
        auto fill = [&] {
            while (fgrab_QueueTake(&que_History, false)) {
            }
            while (fgrab_QueueTake(&que_ImageAvail, false)) {
            }
            for (const Kept& k : kKept) {
                record(k.slot)->imageId = k.id;
                record(k.slot)->readCycleId = k.cycle;
                record(k.slot)->state = IMG_STATE_DECODED;
                record(k.slot)->held = 0;
                fgrab_QueuePost(&que_History, record(k.slot));
            }
        };

        fill();
        record(3)->held = 1;   // out with a holder: left out of the queue
        DeleteOldestImageGroup(&que_History, 2);
        EXPECT_EQ(contents(&que_History), (std::vector<stImageInfo*>{record(0), record(1), record(2)}));
        EXPECT_EQ(record(0)->state, IMG_STATE_HISTORY);
        EXPECT_EQ(count(&que_ImageAvail), 0);

        fill();
        DeleteOldestImageGroup(&que_History, 3);
        EXPECT_EQ(contents(&que_History), (std::vector<stImageInfo*>{record(0), record(2)}));   // ids 12, 13
        EXPECT_EQ(contents(&que_ImageAvail), (std::vector<stImageInfo*>{record(1), record(3)}));
        EXPECT_EQ(record(1)->state, IMG_STATE_FREE);
        EXPECT_EQ(record(1)->imageId, 0u);

        fill();
        DeleteOldestImageGroup(&que_History, 0);   // the newest cycle found: everything goes
        EXPECT_EQ(count(&que_History), 0);
        EXPECT_EQ(count(&que_ImageAvail), 4);

        // At a reset the record queue moves to history and cycles older than
        // "Readcycles history" are pruned.
        fill();
        while (fgrab_QueueTake(&que_History, false)) {
        }
        for (const Kept& k : kKept) fgrab_QueuePost(&que_ImageRecord, record(k.slot));
        gReaderStatistic.triggerCount = 5;
        gRamPara.readcyclesHistory = 1;
        fgrab_initQUE();
        EXPECT_EQ(contents(&que_History), (std::vector<stImageInfo*>{record(2)}));
        EXPECT_EQ(contents(&que_ImageAvail), (std::vector<stImageInfo*>{record(0), record(1), record(3)}));
    });
}

TEST_F(FramePoolTest, CleanUpsDropTokensAndHeldRecords) {
    runTask(100, [&] {
        layOut(3);
        while (fgrab_QueueTake(&que_ImageAvail, false)) {
        }
        record(1)->held = 1;
        record(0)->state = IMG_STATE_CAPTURED;
        record(0)->imageId = 5;
        fgrab_QueuePost(&que_ImageFull, record(0));
        fgrab_QueuePost(&que_ImageFull, FGRAB_RESET_TOKEN);
        fgrab_QueuePost(&que_ImageFull, record(1));
        fgrab_QueuePost(&que_ImageFull, FGRAB_STOP_TOKEN);
        fgrab_CleanupQUE(&que_ImageFull);
        EXPECT_EQ(count(&que_ImageFull), 0);
        EXPECT_EQ(contents(&que_ImageAvail), (std::vector<stImageInfo*>{record(0)}));
        EXPECT_EQ(record(0)->state, IMG_STATE_FREE);
        EXPECT_EQ(record(0)->imageId, 0u);
    });
}

}  // namespace
