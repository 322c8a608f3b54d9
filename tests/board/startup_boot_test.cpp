// The board's boot from the first hook to the running application, as the card, the
// flash and the console see it: an empty card, a damaged power-on set, a card that
// already holds the folder tree, and the one safe-mode start that the boot line asks for.
#include "../runtime/startup_fixture.h"

#include <hw/board.h>
#include <net/net.h>
#include <taskLib.h>

#include <dosFsLib.h>

#include "acquisition/sensor.h"
#include "board/board_state.h"
#include "board/boot_line.h"
#include "board/nvram.h"
#include "board/spi_flash.h"
#include "board/startup.h"
#include "runtime/app_init.h"
#include "runtime/process_task.h"

using startuptest::StartupTest;
namespace fs = std::filesystem;

namespace {

const char* const kFolders[] = {
    "Config", "Config/Camdefs", "Config/GDD", "Config/Profile", "Config/Focus", "Config/Mfg",
    "Config/Keyboard", "Firmware", "Firmware/Modules", "Firmware/Launch", "Firmware/Backup",
    "Firmware/BootPackages", "Firmware/BootPackages/MachineVision", "Firmware/BootPackages/Pemrix", "Jobs",
    "Jobs/Job1", "Jobs/Job1/Contours", "Jobs/Job1/Fonts", "Jobs/Job1/Images", "Jobs/Job1/Focus",
    "Jobs/Job1/Perlmod", "Jobs/Job1/Perlmod/Support", "Tools and Documentation", "User", "User/Images",
};

class BootTest : public StartupTest {
protected:
    // Boots as the root task does and waits for "t_FinBoot" to finish.
    const char* boot() {
        // The network has a DHCP server, as main gives the reader: without one the
        // adapter's configuration waits out every DHCP attempt.
        NetDhcpServer dhcp;
        dhcp.answers = true;
        dhcp.address = "10.1.2.3";
        netDhcpServerSet(dhcp);
        const char* prompt = sysBoot();
        EXPECT_TRUE(waitFor([] { return taskNameToId("t_FinBoot") == TASK_ID_ERROR; }, 10000));
        return prompt;
    }
    void storeBootLine(const char* text) {
        ASSERT_EQ(hwFlashAttach((root_ / "flash.bin").c_str()), 0);
        sysEcspiInit(0, 0);
        SpiFlashDeviceType = 2;
        sysSpiFlashReadID();
        ASSERT_EQ(sysNvRamSet(text, static_cast<int>(strlen(text)) + 1, 0), 0);
    }
    BOOT_PARAMS_EXT storedBootLine() {
        char text[BOOT_LINE_BUF_SIZE + 1] = {};
        EXPECT_EQ(sysNvRamGet(text, BOOT_LINE_BUF_SIZE, 0), 0);
        BOOT_PARAMS_EXT r;
        ZENBY_bootStringToStruct(text, &r);
        return r;
    }
};

TEST_F(BootTest, AnEmptyCardGetsItsFoldersAndDefaultFilesAndTheApplicationStarts) {
    runTask(100, [&] {
        EXPECT_STREQ(boot(), "-> ");
        EXPECT_TRUE(waitConsole("COMPLETE\r\n")) << console();
        EXPECT_LT(console().find("START APP INIT..."), console().find("COMPLETE\r\n"));
        EXPECT_EQ(sysGetParamMode(), SYS_MODE_APPLICATION);
        EXPECT_EQ(GlobalVessimohw2Done, 1);

        for (const char* f : kFolders) EXPECT_TRUE(fs::is_directory(sd_ / f)) << f;
        EXPECT_EQ(sysTffsAvailable(), 1);
        EXPECT_TRUE(validSet(config("power_on_params.bin")));
        EXPECT_TRUE(validSet(config("custom_user_params.bin")));
        EXPECT_EQ(readFile(config("diagdata.bin")).size(), 48u);
        EXPECT_TRUE(fs::exists(root_ / "flash.bin"));

        // The application's tasks run: the process task serves requests.
        EXPECT_NE(taskNameToId("t_proc"), TASK_ID_ERROR);
        EXPECT_NE(taskNameToId("BootupLog"), TASK_ID_ERROR);
        EXPECT_NE(taskNameToId("TempMon"), TASK_ID_ERROR);
        EXPECT_EQ(gbProfileValid, 1);
        EXPECT_EQ(gbSystemStart, 0);
        EXPECT_EQ(console().find("Safe Mode"), std::string::npos);
        // The board's sensor answered: the process task serves every request, and the
        // frame memory holds whole frames of it.
        EXPECT_NE(SensorModel(), 0);
        EXPECT_EQ(prc_SafeOperation(), 0);
        // The reader's camera set-up may be probing the sensor at this moment (the
        // geometry passes through each candidate model's): judge the settled one.
        auto wholeFrames = [] {
            uint32_t frame = AppFrameBytes(SensorMaxCols(), SensorMaxRows() + AutoPhotometryImgHeight(0));
            return frame != 0 && glImageBufSize % frame == 0;
        };
        EXPECT_GT(glImageBufSize, 0u);
        EXPECT_TRUE(waitFor(wholeFrames, 5000)) << glImageBufSize << " " << SensorMaxCols() << "x" << SensorMaxRows();
        EXPECT_NE(dosFsVolDescGet(IMAGE_RAM_DRIVE, nullptr), nullptr);
    });
}

class DamagedPowerOnSetTest : public BootTest {
protected:
    void prepareCard() override {
        writeFile(config("power_on_params.bin"), std::vector<char>(5000, 'x'));
        static RAM_PARA r;
        RamParaLoadDefaults(&r);
        r.readCycleTimeout = 321;
        RamParaPrepareForSave(&r);
        std::vector<char> bytes(sizeof r);
        memcpy(bytes.data(), &r, sizeof r);
        writeFile(config("custom_user_params.bin"), bytes);
    }
};

TEST_F(DamagedPowerOnSetTest, TheCustomSetReplacesIt) {
    runTask(100, [&] {
        boot();
        EXPECT_TRUE(waitConsole("COMPLETE\r\n")) << console();
        RAM_PARA loaded;
        ASSERT_TRUE(validSet(config("power_on_params.bin"), &loaded));
        EXPECT_EQ(loaded.readCycleTimeout, 321);
        EXPECT_EQ(gRamPara.readCycleTimeout, 321);
    });
}

class KeptCardTest : public BootTest {
protected:
    void prepareCard() override {
        for (const char* f : kFolders)
            if (std::string(f) != "User/Images") fs::create_directories(sd_ / f);
        writeFile(sd_ / "User" / "kept.txt", {'k', 'e', 'p', 't'});
        writeFile(sd_ / "Jobs" / "Job1" / "job.cfg", {'j'});
    }
};

TEST_F(KeptCardTest, ACardWithAFileSystemKeepsItsFilesAndGetsTheMissingFolder) {
    runTask(100, [&] {
        boot();
        EXPECT_TRUE(waitConsole("COMPLETE\r\n")) << console();
        EXPECT_TRUE(fs::is_directory(sd_ / "User" / "Images"));
        EXPECT_EQ(readFile(sd_ / "User" / "kept.txt"), (std::vector<char>{'k', 'e', 'p', 't'}));
        EXPECT_TRUE(fs::exists(sd_ / "Jobs" / "Job1" / "job.cfg"));
        EXPECT_EQ(console().find("Cannot create"), std::string::npos);
    });
}

TEST_F(BootTest, AFolderThatCannotBeMadeIsReportedAndTheOthersAreMade) {
    runTask(100, [&] {
        writeFile(sd_ / "Jobs", {'f'});   // a file where a folder belongs
        EXPECT_NE(sysTffsVerify(1), 0);
        EXPECT_TRUE(waitConsole("Cannot create /sd0:0/Jobs\n")) << console();
        EXPECT_TRUE(fs::is_directory(sd_ / "User" / "Images"));
        EXPECT_EQ(sysTffsAvailable(), 0);
        EXPECT_EQ(sysTffsVerify(0), 0);
    });
}

TEST_F(BootTest, TheSafeKernelFlagGivesOneSafeStartWithoutTheApplication) {
    runTask(100, [&] {
        storeBootLine("motfec(0,0) e=10.0.0.9 f=0x4208 c=0x2");
        EXPECT_STREQ(boot(), "[SAFE-KERNEL] ");
        EXPECT_EQ(sysGetParamMode(), SYS_MODE_SAFE_KERNEL);
        EXPECT_TRUE(waitConsole("*****     Safe Mode is active with default communication settings!      *****\n\r"))
            << console();
        EXPECT_EQ(console().find("START APP INIT"), std::string::npos);
        EXPECT_EQ(taskNameToId("t_proc"), TASK_ID_ERROR);
        // The card was verified all the same.
        EXPECT_EQ(sysTffsAvailable(), 1);
        EXPECT_TRUE(fs::is_directory(sd_ / "User" / "Images"));

        // The request is cleared at once: the next start is a normal one. (The default
        // communication settings may rewrite the line's network part.)
        BOOT_PARAMS_EXT r = storedBootLine();
        EXPECT_EQ(r.flags & 0x4000, 0);
        EXPECT_EQ(r.flags & 0x8, 0x8);
        EXPECT_EQ(r.c & 0xF, 2);
    });
}

TEST_F(BootTest, TheStartModeIsTakenOnceFromTheBootloadersLine) {
    runTask(100, [&] {
        storeBootLine("motfec(0,0) f=0x8");
        boot();
        EXPECT_EQ(sysGetParamMode(), SYS_MODE_APPLICATION);
        // A safe flag stored during the run takes effect at the next start only.
        storeBootLine("motfec(0,0) f=0x4008");
        EXPECT_EQ(sysGetParamMode(), SYS_MODE_APPLICATION);
        EXPECT_EQ(sysTKR_UnlatchSafeKernelMode(), 0);
        EXPECT_EQ(storedBootLine().flags, 0x4008);
    });
}

}  // namespace
