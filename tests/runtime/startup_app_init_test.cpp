// The application start as the console, the card and the kernel's task list see it:
// the creation groups and their failure text, the image RAM drive and the frame
// memory, and the settings load of a power-on against a soft-reset restart.
#include "startup_fixture.h"

#include <dosFsLib.h>
#include <taskLib.h>

#include "runtime/app_init.h"
#include "runtime/clock.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/diag_record.h"

using startuptest::StartupTest;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1048576;

int cols1280() { return 1280; }
int rows960() { return 960; }

TEST(AppFrameSizing, FramesFitAndLeave40MiB) {
    EXPECT_EQ(AppFrameBytes(1280, 960), 1324821u);
    EXPECT_EQ(AppFrameBytes(752, 480), 752u * 480 + 21 + 188 * 120 + 94 * 60);
    struct Case {
        uint64_t mem;
        uint32_t frame;
        uint32_t frames;
    };
    const Case kCases[] = {
        {200 * kMiB, 1324821, 126},               // 127 would leave less than 40 MiB
        {4096 * kMiB, 1324821, 255},              // at most 255 frames
        {40 * kMiB, 1324821, 0},                  // no room beyond the reserve
        {40 * kMiB + 1324821, 1324821, 1},
        {200 * kMiB, 0, 0},                       // no geometry, no frame
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mem);
        EXPECT_EQ(AppFrameCount(c.mem, c.frame), c.frames);
    }
}

class AppInitTest : public StartupTest {};

TEST_F(AppInitTest, AFailingGroupPrintsItsTextAndStopsCreatingTheRest) {
    run([&] {
        // Every event group taken: the reader group's "ev_rdr" cannot be made.
        static NU_EVENT_GROUP_OBJ others[NU_MAX_EVENT_GROUPS];
        for (auto& g : others) ASSERT_EQ(NU_Create_Event_Group(&g, "ev_x"), 0);
        gAppSensorGeometry = {cols1280, rows960, nullptr};

        Application_Initialize(0);

        EXPECT_TRUE(waitConsole("Failed reader OS -8.\r\n\n")) << console();
        EXPECT_EQ(console().find("APPINIT MSG"), std::string::npos);
        // The groups before it exist, the process group and the later ones do not.
        EXPECT_NE(sem_TaskLock.id, nullptr);
        EXPECT_NE(mbx_FocusMotor.id, nullptr);
        EXPECT_EQ(task_process.tid, nullptr);
        EXPECT_EQ(que_process.id, nullptr);
        EXPECT_EQ(taskNameToId("t_proc"), TASK_ID_ERROR);
        // Neither the image RAM drive nor the frame memory were set up.
        EXPECT_EQ(dosFsVolDescGet(IMAGE_RAM_DRIVE, nullptr), nullptr);
        EXPECT_EQ(gpImgMemory, nullptr);
        // The rest of the start still ran: the settings are loaded and the start is over.
        EXPECT_EQ(gbProfileValid, 1);
        EXPECT_EQ(gbSystemStart, 0);
        EXPECT_TRUE(validSet(config("power_on_params.bin")));
    });
}

TEST_F(AppInitTest, AStartCreatesItsGroupsTheImageDriveAndTheFrameMemory) {
    run([&] {
        gAppSensorGeometry = {cols1280, rows960, nullptr};
        Application_Initialize(0);

        EXPECT_EQ(console().find("Failed"), std::string::npos) << console();
        EXPECT_EQ(console().find("APPINIT MSG"), std::string::npos) << console();
        // The process task runs: it was resumed and waits for requests.
        TASK_ID proc = taskNameToId("t_proc");
        ASSERT_NE(proc, TASK_ID_ERROR);
        EXPECT_FALSE(taskIsSuspended(proc));
        EXPECT_NE(event_reader.lock, nullptr);
        EXPECT_NE(event_io.lock, nullptr);

        // "/imagesd0" is a volume of "Max Ram Drv Size" MiB.
        DOS_VOLUME_DESC_ID vol = dosFsVolDescGet(IMAGE_RAM_DRIVE, nullptr);
        ASSERT_NE(vol, nullptr);
        EXPECT_EQ(vol->totalSec * vol->bytesPerSec, gRamPara.maxRamDrvSize * kMiB);
        FILE* f = fopen("/imagesd0/probe.bin", "w");
        ASSERT_NE(f, nullptr);
        fclose(f);

        // The frame memory holds whole frames and leaves 40 MiB.
        ASSERT_NE(gpImgMemory, nullptr);
        EXPECT_GT(glImageBufSize, 0u);
        EXPECT_EQ(glImageBufSize % 1324821u, 0u);
        EXPECT_GE(memContig(), APP_MEM_RESERVE);
    });
}

TEST_F(AppInitTest, TheStartIsSkippedOnceWhenItsSwitchIsOff) {
    run([&] {
        g_InitReaderApp = 0;
        Application_Initialize(0);
        EXPECT_EQ(g_InitReaderApp, 1u);
        EXPECT_EQ(sem_TaskLock.id, nullptr);
        EXPECT_FALSE(fs::exists(config("power_on_params.bin")));
    });
}

class SmallMemoryTest : public StartupTest {
protected:
    VxKernelConfig kernelConfig() override {
        VxKernelConfig c;
        c.arenaBytes = 64 * kMiB;
        return c;
    }
};

TEST_F(SmallMemoryTest, TheRamDriveShrinksToTheRoomBeyondTheReserve) {
    run([&] {
        gRamPara.maxRamDrvSize = 50;
        uint64_t room = memContig() - APP_MEM_RESERVE;
        ASSERT_LT(room, 50 * kMiB);
        init_ImageCapture_N_ImageRamDrv();
        EXPECT_EQ(gRamPara.maxRamDrvSize, room / kMiB);
        DOS_VOLUME_DESC_ID vol = dosFsVolDescGet(IMAGE_RAM_DRIVE, nullptr);
        ASSERT_NE(vol, nullptr);
        EXPECT_LE(vol->totalSec * vol->bytesPerSec, room);
    });
}

// ---- power-on against soft-reset restart ------------------------------------------

// The card holds a power-on set and a temporary set (left by a soft reset that asked
// for a cold boot) with different read-cycle timeouts, and a diagnostics record.
class RestartKindTest : public StartupTest {
protected:
    void prepareCard() override {
        writeSet("power_on_params.bin", 444);
        writeSet("custom_user_params.bin", 444);
        writeSet("tmp_params.bin", 333);
    }
    void writeSet(const char* name, uint16_t timeout) {
        static RAM_PARA r;
        RamParaLoadDefaults(&r);
        r.readCycleTimeout = timeout;
        RamParaPrepareForSave(&r);
        std::vector<char> bytes(sizeof r);
        memcpy(bytes.data(), &r, sizeof r);
        writeFile(config(name), bytes);
    }
    void startWithCookie(uint32_t cookie) {
        DefaultDiagnostics();
        gRamDiags.powerUps = 5;
        ASSERT_EQ(WriteDiagParam(), 1);
        setSoftResetCookie(cookie);
        Application_Initialize(0);
        ASSERT_EQ(ReadDiagParam(), 1);
    }
};

TEST_F(RestartKindTest, APowerOnLoadsThePowerOnSetAndCountsAPowerUp) {
    run([&] {
        startWithCookie(0);
        EXPECT_EQ(gRamPara.readCycleTimeout, 444);
        EXPECT_EQ(gRamDiags.powerUps, 6);
    });
}

TEST_F(RestartKindTest, ARestartWithTheSoftResetCookieLoadsTheTemporarySet) {
    run([&] {
        startWithCookie(3);
        EXPECT_EQ(gRamPara.readCycleTimeout, 333);
        EXPECT_EQ(gRamDiags.powerUps, 5);                  // not a power-up
        EXPECT_FALSE(fs::exists(config("tmp_params.bin")));   // used once
        EXPECT_EQ(getSoftResetCookie(), 0u);               // the next start is a power-on
    });
}

}  // namespace
