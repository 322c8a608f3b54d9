// The board's commands as the target shell calls them.
#include <string>

#include <gtest/gtest.h>

#include <vx/shell.h>

#include "board/board_shell.h"
#include "board/gpio.h"
#include "vx_test.h"

namespace {

// Runs the board's shell commands as text inside a kernel task. Registration comes first, since
// the lookups and the executed lines depend on it. Results come back two ways: a command's return
// value as text in the reply string, and what it prints on the captured standard output.
class BoardShellTest : public vxtest::KernelTest {};

TEST_F(BoardShellTest, CommandsAreRegisteredWithTheirArguments) {
    runTask(100, [&] {
        ASSERT_EQ(sysBoardShellRegister(), 0);
        EXPECT_EQ(sysBoardShellRegister(), 0);   // once only
        for (const char* name : {"sysGpioShow", "imx6GpioDump", "Print_BootLine", "UpdateBootloaderParams",
                                 "spiErase", "SeeBigTime", "AddShellTempMon"})
            EXPECT_NE(vxShellFind(name), nullptr) << name;
        EXPECT_STREQ(vxShellFind("SetPinDirection")->args, "ii");
        EXPECT_STREQ(vxShellFind("spiErase")->args, "iis");

        sysGpioInit();
        std::string reply;
        testing::internal::CaptureStdout();
        EXPECT_EQ(vxShellExecute("SetPinDirection 155,2", &reply), 0);
        EXPECT_EQ(vxShellExecute("SetGpioPin 155", &reply), 0);
        // Cleared so that the match below can come only from GetPinState and not from the two set
        // commands.
        reply.clear();
        EXPECT_EQ(vxShellExecute("GetPinState 155", &reply), 0);
        EXPECT_NE(reply.find("value = 1 = 0x1"), std::string::npos) << reply;
        // The line carries a password on purpose, so that its absence from the output means
        // something.
        EXPECT_EQ(vxShellExecute("ZENBY_bootParamsShow \"motfec(0,0)h:f pw=hidden\"", &reply), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("boot device          : motfec \n"), std::string::npos) << out;
        EXPECT_EQ(out.find("hidden"), std::string::npos);
    });
}

}  // namespace
