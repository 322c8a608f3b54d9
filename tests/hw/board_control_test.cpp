// The board's control calls as the target shell offers them.
#include <string>

#include <gtest/gtest.h>

#include <hw/board.h>
#include <vx/shell.h>

#include "vx_test.h"

namespace {

class BoardControlTest : public vxtest::KernelTest {};

// Commands go in as text, and direct hw calls or the printed value confirm their effect;
// hwShellRegister runs before the first of them.
TEST_F(BoardControlTest, ShellCommandsDriveTheBoard) {
    runTask(100, [] {
        ASSERT_EQ(hwShellRegister(), 0);
        std::string out;
        EXPECT_EQ(vxShellExecute("hwPinDrive 155, 0", &out), 0);
        EXPECT_FALSE(hwPinLevel(155));
        // Cleared so that the search below cannot match text from hwPinDrive.
        out.clear();
        EXPECT_EQ(vxShellExecute("hwPinLevel 155", &out), 0);
        EXPECT_NE(out.find("value = 0 = 0x0"), std::string::npos) << out;
        EXPECT_EQ(vxShellExecute("hwSetTemp 107", &out), 0);
        EXPECT_EQ(hwDieTemperature(), 107.0);
    });
}

}  // namespace
