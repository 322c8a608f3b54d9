// A real reader restart: the board's soft reset re-executes this test program, which
// then loads what it saved before. The phases pass their card on in the environment.
#include "settings_fixture.h"

#include "hw/board.h"

namespace settingstest {
namespace {

class RestartTest : public SettingsTest {};

void restartInto(const fs::path& card, const char* phase) {
    setenv("SETTINGS_TEST_CARD", card.c_str(), 1);
    setenv("SETTINGS_TEST_PHASE", phase, 1);
    hwSoftReset();
    FAIL() << "the soft reset did not restart the process";
}

TEST_F(RestartTest, SettingsSurviveASoftReset) {
    const char* phaseText = getenv("SETTINGS_TEST_PHASE");
    int phase = phaseText ? atoi(phaseText) : 1;
    run([&] {
        InitParameters();
        if (phase == 1) {
            EXPECT_FALSE(hwStartedBySoftReset());
            strcpy(gRamPara.noreadMessage, "kept");
            gRamPara.readCycleTimeout = 321;
            gbSystemStart = 0;
            gbParamReset = 6;
            SaveParameters();
            restartInto(root_, "2");
        } else if (phase == 2) {
            EXPECT_TRUE(hwStartedBySoftReset());
            EXPECT_EQ(marker(gRamPara), "kept");
            EXPECT_EQ(gRamPara.readCycleTimeout, 321);
            EXPECT_EQ(gRamDiags.powerUps, 2);
            // A soft reset that asks for a cold boot with the temporary set.
            strcpy(gRamPara.noreadMessage, "once");
            ASSERT_EQ(WriteUserParam(0), 1);
            setSoftResetCookie(3);
            restartInto(root_, "3");
        } else {
            EXPECT_EQ(marker(gRamPara), "once");
            EXPECT_FALSE(existsHost("tmp_params.bin"));
            EXPECT_EQ(getSoftResetCookie(), 0u);
            EXPECT_EQ(gRamDiags.powerUps, 2);   // the asked-for reboot is no power-up
            EXPECT_EQ(gRamDiags.totalResets, 3u);
            unsetenv("SETTINGS_TEST_CARD");
        }
    });
}

}  // namespace
}  // namespace settingstest
