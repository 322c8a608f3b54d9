// The boot-log ring and its printer.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "board/boot_log.h"

namespace {

class BootLogTest : public testing::Test {
protected:
    void SetUp() override {
        BL_WriteIndex = 0;
        BL_ReadIndex = 0;
        BL_WHichDefaultSned = 0;
    }
    std::string round() {
        testing::internal::CaptureStdout();
        BootupLogRound();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(BootLogTest, NothingWrittenPrintsNothing) {
    EXPECT_EQ(round(), "");
    EXPECT_EQ(Add_BL_Msg(nullptr), 0);
    EXPECT_EQ(round(), "");
}

TEST_F(BootLogTest, MessagesArePrintedOnceInOrder) {
    EXPECT_EQ(Add_BL_Msg("frame %d at %u\n", 7, 1234u), 16);
    EXPECT_EQ(Add_BL_Msg("%s\n", "next"), 5);
    EXPECT_EQ(round(), "frame 7 at 1234\nnext\n");
    EXPECT_EQ(round(), "");
}

TEST_F(BootLogTest, LongMessageIsCutTo255) {
    std::string big(300, 'x');
    EXPECT_EQ(Add_BL_Msg("%s", big.c_str()), 255);
    EXPECT_EQ(round(), std::string(255, 'x'));
}

TEST_F(BootLogTest, MessageAcrossTheEndIsPrintedInTwoPieces) {
    BL_WriteIndex = BL_BUFFER_SIZE - 4;
    BL_ReadIndex = BL_BUFFER_SIZE - 4;
    EXPECT_EQ(Add_BL_Msg("abcdefgh"), 8);
    EXPECT_EQ(BL_WriteIndex, 4u);
    EXPECT_EQ(BL_Buffer[BL_BUFFER_SIZE - 1], 'd');
    EXPECT_EQ(round(), "abcd");   // the first piece ends with the last byte of the ring
    EXPECT_EQ(round(), "efgh");
}

TEST_F(BootLogTest, OverrunKeepsOnlyWhatRemains) {
    // More than a ring's worth between two rounds: the oldest text is overwritten and
    // the printer sees only the newest part.
    std::string stream;
    for (int i = 0; i < 130; ++i) {
        char line[300];
        std::snprintf(line, sizeof line, "%0254d\n", i);
        Add_BL_Msg("%s", line);
        stream += line;
    }
    const size_t tail = stream.size() % BL_BUFFER_SIZE;
    EXPECT_EQ(BL_WriteIndex, tail);
    EXPECT_EQ(round(), stream.substr(stream.size() - tail));
    EXPECT_EQ(round(), "");
}

}  // namespace
