// The process task as its posters and the host see it: the queue's limit, the safe
// subset, bursts under the process mutex, and the soft reset of a save request.
#include "startup_fixture.h"

#include <taskLib.h>

#include <set>

#include "runtime/app_init.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/settings_hooks.h"

using startuptest::StartupTest;
namespace fs = std::filesystem;

namespace {

std::vector<UNSIGNED> gRan;
bool gMutexHeld[PRC_CODES];

// A work per code that records the code it ran for (its argument is the code).
void record(UNSIGNED argument) {
    gRan.push_back(argument);
    // The mutex is a recursive one held by this task while it serves requests: a
    // poll of it from here succeeds only for the holder.
    gMutexHeld[argument] = SEM_Obtain(&sem_process, 0) == 1;
    if (gMutexHeld[argument]) SEM_Release(&sem_process);
}

int modelOne() { return 1; }
int modelNone() { return 0; }

class ProcessTaskTest : public StartupTest {
protected:
    void createProcessObjects() {
        char error[APP_ERROR_STR] = {};
        ASSERT_EQ(InitProcess_OS(error), 0) << error;
        ASSERT_EQ(Initialize_Application_Synchronization(error), 0) << error;
        ASSERT_EQ(InitReader_OS(error), 0) << error;
        // The reader's own cycles and camera priming are not part of these tests.
        TASK_Terminate(&task_reader);
    }
    void recordEveryCode() {
        for (UNSIGNED c = 0; c < PRC_CODES; ++c) gProcessReqTable[c].work = record;
    }
    // Posts every code with itself as argument and waits until the queue is served.
    void postEveryCode() {
        for (UNSIGNED c = 0; c < PRC_CODES; ++c) PostProcessReq(c, c, 0);
        ASSERT_TRUE(waitFor([] { return prc_CmdPrcEmpty() == 1 && SEM_Obtain(&sem_process, 0) == 1; }));
        SEM_Release(&sem_process);
    }
};

TEST_F(ProcessTaskTest, The81stRequestOverflowsWithItsMessage) {
    run([&] {
        createProcessObjects();
        // "t_proc" is created suspended and nothing resumed it: nothing drains the queue.
        for (UNSIGNED i = 0; i < PROCESS_QUEUE_REQS; ++i) PostProcessReq(PRC_DIAG_TICK, i, 0);
        EXPECT_EQ(lQUE_HowManyMsgs(&que_process), 80);
        EXPECT_EQ(prc_CmdPrcEmpty(), 0);
        EXPECT_FALSE(console_->waitFor("Process Queue Overflow!", 300));

        PostProcessReq(PRC_DIAG_TICK, 80, 1);
        EXPECT_EQ(lQUE_HowManyMsgs(&que_process), 80);
        EXPECT_TRUE(waitConsole("(E)::Process Queue Overflow!"));
        // A dropped request does not end the read cycle either.
        EXPECT_EQ(event_reader.current & 0x20u, 0u);

        // The queue kept the first 80 in order.
        PROCESS_REQ req;
        for (UNSIGNED i = 0; i < PROCESS_QUEUE_REQS; ++i) {
            ASSERT_EQ(qReceive(&que_process, &req, PROCESS_REQ_WORDS, nullptr, 0), 1);
            EXPECT_EQ(req.argument, i);
        }
        EXPECT_EQ(qReceive(&que_process, &req, PROCESS_REQ_WORDS, nullptr, 0), 0);
        EXPECT_EQ(prc_CmdPrcEmpty(), 1);
    });
}

TEST_F(ProcessTaskTest, SafeOperationServesOnlyTheSafeSubset) {
    struct Case {
        const char* what;
        uint8_t profileValid;
        int (*model)();
        std::set<UNSIGNED> served;
    };
    std::set<UNSIGNED> every;
    for (UNSIGNED c = 0; c < PRC_CODES; ++c) every.insert(c);
    const std::set<UNSIGNED> safe = {2, 3, 5, 21, 22, 23};
    const Case kCases[] = {
        {"settings not loaded", 0, modelOne, safe},
        {"no sensor linked", 1, nullptr, safe},
        {"no sensor fitted", 1, modelNone, safe},
        {"full function", 1, modelOne, every},
    };
    run([&] {
        createProcessObjects();
        recordEveryCode();
        TASK_Resume(&task_process);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            gRan.clear();
            gbProfileValid = c.profileValid;
            gProcSensorModel = c.model;
            postEveryCode();
            EXPECT_EQ(std::set<UNSIGNED>(gRan.begin(), gRan.end()), c.served);
            // Every request of the burst ran under the process mutex, in posting order.
            EXPECT_TRUE(std::is_sorted(gRan.begin(), gRan.end()));
            for (UNSIGNED code : gRan) EXPECT_TRUE(gMutexHeld[code]) << code;
        }
        // Codes beyond the table are consumed without work.
        gRan.clear();
        PostProcessReq(99, 99, 0);
        ASSERT_TRUE(waitFor([] { return prc_CmdPrcEmpty() == 1; }));
        EXPECT_TRUE(gRan.empty());
    });
}

TEST_F(ProcessTaskTest, FileReceiveEndsTheReadCycleOnlyInFullFunction) {
    run([&] {
        createProcessObjects();
        gProcessReqTable[PRC_FILE_RECEIVE].work = [](UNSIGNED) {
            vxtest::mark((event_reader.current & 0x20u) ? "cycle ended" : "cycle running");
        };
        TASK_Resume(&task_process);
        gProcSensorModel = modelOne;
        for (uint8_t valid : {0, 1}) {
            gbProfileValid = valid;
            PostProcessReq(PRC_FILE_RECEIVE, 0, 0);
            ASSERT_TRUE(waitFor([] { return prc_CmdPrcEmpty() == 1; }));
            taskDelay(1);
        }
        EXPECT_EQ(marks(), (vxtest::Marks{"cycle running", "cycle ended"}));
    });
}

TEST_F(ProcessTaskTest, SuspendProcessReqWaitsForRoomAndEndsTheCycleFirst) {
    run([&] {
        createProcessObjects();
        for (UNSIGNED i = 0; i < PROCESS_QUEUE_REQS; ++i) PostProcessReq(PRC_DIAG_TICK, i, 0);
        // The poster waits for room; draining one request lets it through.
        spawn("tPoster", 90, [] { vxtest::mark(SuspendProcessReq(PRC_DIAG_TICK, 80, 1) == 1 ? "queued" : "refused"); });
        EXPECT_TRUE(console_->waitFor("QUE_Send queue q_proc is full", 2000));
        EXPECT_NE(event_reader.current & 0x20u, 0u);   // the cycle was asked to end first
        EXPECT_TRUE(marks().empty());
        PROCESS_REQ req;
        ASSERT_EQ(qReceive(&que_process, &req, PROCESS_REQ_WORDS, nullptr, 0), 1);
        ASSERT_TRUE(waitFor([] { return !vxtest::marks().empty(); }));
        EXPECT_EQ(marks(), (vxtest::Marks{"queued"}));
        EXPECT_EQ(lQUE_HowManyMsgs(&que_process), 80);
        // A full queue's overflow of PostProcessReq is logged, never waited on.
        EXPECT_FALSE(console_->text().find("Process Queue Overflow!") != std::string::npos);
    });
}

// ---- the soft reset -----------------------------------------------------------------

std::string gAnswer;
int gNvSavedWith = -1;
int gReinitAfterReset = 0;

class SoftResetTest : public ProcessTaskTest {
protected:
    // The start's settings load: creates the default sets on the empty card.
    void start() {
        gSettingsServices.sendAnswer = [](const char* text, int length) { gAnswer.assign(text, length); };
        gNVSaved = [](int v) { gNvSavedWith = v; };
        InitParameters();
        gbSystemStart = 0;
        ASSERT_EQ(gbProfileValid, 1);
        gProcSensorModel = modelOne;
        createProcessObjects();
        gProcessReqTable[PRC_CAMERA_REINIT].work = [](UNSIGNED) { ++gReinitAfterReset; };
        TASK_Resume(&task_process);
    }
    void softReset(uint8_t kind) {
        gAnswer.clear();
        gNvSavedWith = -1;
        gReinitAfterReset = 0;
        PostProcessReq(PRC_SOFT_RESET, kind, 0);
        ASSERT_TRUE(waitFor([] { return gReinitAfterReset == 1; }, 10000)) << console();
    }
};

TEST_F(SoftResetTest, ASaveRequestWritesTheSettingsAndKeepsThemInForce) {
    run([&] {
        start();
        ASSERT_TRUE(validSet(config("power_on_params.bin")));
        gRamPara.readCycleTimeout = 777;

        softReset(6);   // save the settings in force as the power-on set

        EXPECT_EQ(gAnswer, "<A?/0>");
        EXPECT_EQ(gNvSavedWith, 1);
        EXPECT_EQ(gRamPara.readCycleTimeout, 777);
        RAM_PARA saved;
        ASSERT_TRUE(validSet(config("power_on_params.bin"), &saved));
        EXPECT_EQ(saved.readCycleTimeout, 777);
        // The reset ended with the camera re-initialisation queued behind it, and the
        // process mutex free again.
        EXPECT_EQ(SEM_Obtain(&sem_process, 0), 1);
        SEM_Release(&sem_process);
    });
}

TEST_F(SoftResetTest, AReloadRequestRestoresTheSavedSettings) {
    run([&] {
        start();
        gRamPara.readCycleTimeout = 777;   // changed, not saved
        softReset(4);                      // reload the power-on set
        EXPECT_EQ(gAnswer, "<A?/0>");
        EXPECT_EQ(gRamPara.readCycleTimeout, 50);
    });
}

TEST_F(SoftResetTest, ImagesKeptUntilASystemResetAreDeletedByIt) {
    struct Case {
        uint8_t location, until;
        bool deleted;
    };
    // "Flash Save Image Until": 1 a new read cycle, 2 a system reset.
    const Case kCases[] = {{2, 2, true}, {2, 1, false}, {1, 2, false}};
    run([&] {
        start();
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "location " << int(c.location) << " until " << int(c.until));
            writeFile(sd_ / "User" / "Images" / "img0001.jpg", {'j', 'p', 'g'});
            gRamPara.imageStorageLocation = c.location;
            gRamPara.flashSaveImageUntil = c.until;
            softReset(6);
            EXPECT_EQ(!fs::exists(sd_ / "User" / "Images" / "img0001.jpg"), c.deleted);
            EXPECT_TRUE(fs::is_directory(sd_ / "User" / "Images"));
        }
    });
}

}  // namespace
