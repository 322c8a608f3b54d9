// The host's save kinds: what each writes, what it answers, when it restarts.
#include "settings_fixture.h"

namespace settingstest {
namespace {

// Filled by the service hooks below and emptied in SetUp, so a test sees only its own answers and
// resets.
std::vector<std::string> gAnswers;
int gResets = 0;
int gFactorySaves = 0;
// Copies by the given length, so it needs no terminator and the caller's buffer may be reused.
void captureAnswer(const char* text, int length) { gAnswers.emplace_back(text, static_cast<size_t>(length)); }
// Only counts, so SaveParameters returns and the test can inspect what a restart would find.
void countReset() { ++gResets; }
int factorySaved() { ++gFactorySaves; return 0; }

// Routes the answer and reset services into the recorders above. No factory writer is installed,
// so a test that wants one adds it itself.
class SaveKindsTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        gAnswers.clear();
        gResets = gFactorySaves = 0;
        gSettingsServices.sendAnswer = captureAnswer;
        gSettingsServices.reset = countReset;
    }
    void TearDown() override {
        // Drops every hook, including a factory writer added by a single test, before the base
        // fixture tears down.
        gSettingsServices = SettingsServices{};
        SettingsTest::TearDown();
    }

    // A started reader: valid power-on "P" and custom "C" sets, "P" in force.
    void startReader() {
        // The markers "P" and "C" show afterwards which set ended up in RAM or in a file.
        RAM_PARA p = markedRecord("P"), c = markedRecord("C");
        writeHost("power_on_params.bin", &p, sizeof p);
        writeHost("custom_user_params.bin", &c, sizeof c);
        InitParameters();
        // Ends the start phase, so later reloads behave as on a running reader and do not repair
        // files.
        gbSystemStart = 0;
        // A failed ASSERT here returns from this helper only; the calling test carries on.
        ASSERT_EQ(marker(gRamPara), "P");
    }

    // Any size other than a full record reads as "none", checked before the copy so that it cannot
    // run past the data. A full-sized record that fails validation reads as "bad".
    std::string fileMark(const char* name) {
        std::vector<uint8_t> b = readHost(name);
        if (b.size() != kRamParaSize) return "none";
        RAM_PARA r;
        memcpy(&r, b.data(), sizeof r);
        return RamParaIsValid(&r) ? marker(r) : "bad";
    }
};

struct KindCase {
    uint8_t kind;
    const char* ram;          // marker in force afterwards ("NOREAD" after defaulting)
    const char* powerOnFile;
    const char* customFile;
    const char* answer;
    int resets;
};

TEST_F(SaveKindsTest, EachKindWritesItsFilesAndAnswers) {
    // RAM holds "edit" before each save. Kind 7 writes it to both files, while 9 loads the custom
    // set and makes it the power-on set too. Kind 2 answers 0 here because nothing that needs a
    // restart was changed. The unknown kinds 0 and 33 put the defaults in RAM and leave both files
    // alone.
    const KindCase kCases[] = {
        {1, "NOREAD", "NOREAD", "C", "<A?/0>", 0},
        {2, "edit", "P", "C", "<A?/0>", 0},
        {3, "NOREAD", "P", "C", "<A?/0>", 0},
        {4, "P", "P", "C", "<A?/0>", 0},
        {5, "C", "P", "C", "<A?/0>", 0},
        {6, "edit", "edit", "C", "<A?/0>", 0},
        {7, "edit", "edit", "edit", "<A?/0>", 0},
        {8, "NOREAD", "NOREAD", "C", "<A?/0>", 0},
        {9, "C", "C", "C", "<A?/0>", 0},
        {10, "edit", "edit", "C", "<A?/0>", 0},
        {14, "C", "P", "C", "<A?/0>", 0},
        {16, "edit", "edit", "C", "<A?/0>", 0},
        {18, "edit", "edit", "C", "<A?/0>", 0},
        {19, "NOREAD", "NOREAD", "C", "<A?/1>", 1},
        {20, "NOREAD", "NOREAD", "C", "<A?/1>", 1},
        {0, "NOREAD", "P", "C", "<A?/0>", 0},
        {33, "NOREAD", "P", "C", "<A?/0>", 0},
    };
    run([&] {
        for (const KindCase& c : kCases) {
            SCOPED_TRACE(testing::Message() << "kind " << int(c.kind));
            // Each case starts from an empty card and a fresh start, since the previous kind may
            // have rewritten either file or the RAM settings.
            fs::remove_all(config_);
            fs::create_directories(config_);
            powerUp();
            gAnswers.clear();
            gResets = 0;
            startReader();
            // Marked after the start, because loading the power-on set overwrites RAM.
            strcpy(gRamPara.noreadMessage, "edit");
            gbParamReset = c.kind;
            SaveParameters();
            EXPECT_EQ(marker(gRamPara), c.ram);
            EXPECT_EQ(fileMark("power_on_params.bin"), c.powerOnFile);
            EXPECT_EQ(fileMark("custom_user_params.bin"), c.customFile);
            EXPECT_EQ(gAnswers, std::vector<std::string>{c.answer});
            EXPECT_EQ(gResets, c.resets);
            if (c.kind == 10) { EXPECT_EQ(gRamPara.protocol.reserved780, 5); }
            // The switch remembers the reload kind it chose: 5 for the custom set.
            if (c.kind == 14) { EXPECT_EQ(gbLastParamSwitch, 5); }
        }
    });
}

TEST_F(SaveKindsTest, ButtonSwitchAlternatesSets) {
    run([&] {
        startReader();
        const char* expected[] = {"C", "P", "C"};
        for (const char* e : expected) {
            // Set again on every pass because the save replaces 14 with the reload kind it picked,
            // 4 or 5. Without this the second pass would reload the custom set instead of
            // switching back.
            gbParamReset = 14;
            SaveParameters();
            EXPECT_EQ(marker(gRamPara), e);
        }
        EXPECT_EQ(gbParamReset, 5);
    });
}

TEST_F(SaveKindsTest, FactoryKindsAnswerFailureWithoutAFactoryWriter) {
    run([&] {
        startReader();
        gbParamReset = 11;
        SaveParameters();
        gSettingsServices.factSave = factorySaved;
        gbParamReset = 12;
        SaveParameters();
        EXPECT_EQ(gAnswers, (std::vector<std::string>{"<A?/-1>", "<A?/0>"}));
        EXPECT_EQ(gFactorySaves, 1);
    });
}

// A write that fails is answered as a failure and leaves the old file whole: the new
// image goes to "power_on_params.bin$" first and is renamed only when checked.
TEST_F(SaveKindsTest, FailedWriteIsReportedAndKeepsTheOldFile) {
    run([&] {
        startReader();
        std::vector<uint8_t> before = readHost("power_on_params.bin");
        // A directory with something in it, under the temporary's name, can neither be opened for
        // writing nor removed like a file, so the save fails before it touches the real file.
        fs::create_directories(config_ / "power_on_params.bin$" / "blocker");
        strcpy(gRamPara.noreadMessage, "edit");
        gbParamReset = 6;
        SaveParameters();
        EXPECT_EQ(gAnswers, std::vector<std::string>{"<A?/-1>"});
        EXPECT_EQ(readHost("power_on_params.bin"), before);
        // Only completed writes are counted; the successful save in the next test gives 1.
        EXPECT_EQ(gRamDiags.powerOnWrites, 0);

        // The target itself blocked: the old file stays too, and no temporary is left.
        fs::remove_all(config_ / "power_on_params.bin$");
        fs::remove(config_ / "custom_user_params.bin");
        // Now the temporary can be written, but renaming it over a non-empty directory fails, so
        // this covers the removal of the temporary.
        fs::create_directories(config_ / "custom_user_params.bin" / "blocker");
        gAnswers.clear();
        gbParamReset = 7;
        SaveParameters();
        EXPECT_EQ(gAnswers, std::vector<std::string>{"<A?/-1>"});
        // Kind 7 is not undone as a whole: the power-on file keeps its new contents although the
        // custom write failed and the answer is -1.
        EXPECT_EQ(fileMark("power_on_params.bin"), "edit");
        EXPECT_FALSE(existsHost("custom_user_params.bin$"));
    });
}

TEST_F(SaveKindsTest, SettingsSavedBeforeARestartComeBack) {
    run([&] {
        startReader();
        strcpy(gRamPara.noreadMessage, "kept");
        gRamPara.readCycleTimeout = 777;
        // A value deep inside the configuration table shows that the whole record comes back, not
        // just its leading fields.
        gRamPara.cfgDb[3].camera.exposure = 4321;
        gbParamReset = 6;
        SaveParameters();
        EXPECT_EQ(gRamDiags.powerOnWrites, 1);
        powerUp();
        InitParameters();
        EXPECT_EQ(marker(gRamPara), "kept");
        EXPECT_EQ(gRamPara.readCycleTimeout, 777);
        EXPECT_EQ(gRamPara.cfgDb[3].camera.exposure, 4321);
    });
}

// Kind 2 after a baud change: the unit reboots onto the new rate while the temporary
// set and, after that boot, the boot parameters keep the old one.
TEST_F(SaveKindsTest, SoftResetWithoutSaveTriesTheNewBaudOnce) {
    run([&] {
        startReader();
        ASSERT_EQ(gRamPara.com.baud, 8);
        gRamPara.com.baud = 4;   // 9600
        gbParamReset = 2;
        SaveParameters();
        EXPECT_EQ(gAnswers, std::vector<std::string>{"<A?/1>"});
        EXPECT_EQ(gResets, 1);
        EXPECT_EQ(getSoftResetCookie(), 2u);
        uint32_t baud;
        BPM_GetTTY(&baud, nullptr, nullptr, nullptr, nullptr);
        // The boot parameters take the new rate before the reset, so the next boot already runs at
        // 9600.
        EXPECT_EQ(baud, 9600u);
        std::vector<uint8_t> tmp = readHost("tmp_params.bin");
        ASSERT_EQ(tmp.size(), kRamParaSize);
        // Byte 528 of the record is the baud index; the file still holds the old 8, not the 4 in
        // RAM.
        EXPECT_EQ(tmp[528], 8);

        uint32_t cookie = getSoftResetCookie();
        powerUp();
        // The cookie is carried over powerUp() by hand, as a real soft reset would keep it; it
        // makes the start load the temporary set.
        setSoftResetCookie(cookie);
        uint16_t powerUps = 0;
        InitParameters();
        // The two rates change places: RAM shows the rate being tried (index 4), while the boot
        // parameters go back to 115200. Unless the new rate is saved, the following boot returns
        // to the old one.
        EXPECT_EQ(gRamPara.com.baud, 4);
        BPM_GetTTY(&baud, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(baud, 115200u);
        EXPECT_FALSE(existsHost("tmp_params.bin"));
        EXPECT_EQ(getSoftResetCookie(), 0u);
        powerUps = gRamDiags.powerUps;
        EXPECT_EQ(powerUps, 1);   // the reboot a soft reset asked for is no power-up
    });
}

TEST_F(SaveKindsTest, KindEighteenNeverRestarts) {
    run([&] {
        startReader();
        gRamPara.com.tcpPort1 = 4001;
        gbParamReset = 18;
        SaveParameters();
        // The answer is 1, as for a change that needs a restart, yet no reset is called. The new
        // port still reaches the boot parameters.
        EXPECT_EQ(gAnswers, std::vector<std::string>{"<A?/1>"});
        EXPECT_EQ(gResets, 0);
        EXPECT_EQ(BPM_GetTCPServerPort(1), 4001);
    });
}

}  // namespace
}  // namespace settingstest
