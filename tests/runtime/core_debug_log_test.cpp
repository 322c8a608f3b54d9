// The levelled debug log and the assertion handler, as seen on the console.
#include <gtest/gtest.h>

#include <logLib.h>
#include <taskLib.h>

#include <cstring>
#include <regex>
#include <string>

#include "core_console.h"
#include "runtime/debug_log.h"
#include "vx/shell.h"
#include "vx_test.h"

namespace {

class DebugLogTest : public vxtest::VirtualClockTest {};

// Lines that carry `tag`, after an end marker has reached the console.
std::vector<std::string> linesWith(ConsoleCapture& con, const std::string& tag) {
    // The marker is exempt from the repeat check, since tests call this helper several times
    // within a second and the later markers would otherwise be dropped.
    DebugWndMsg(DBG_NO_REPEAT_CHECK, "END-OF-CASE\n");
    EXPECT_TRUE(con.waitFor("END-OF-CASE"));
    std::vector<std::string> out;
    for (const std::string& l : con.lines())
        if (l.find(tag) != std::string::npos) out.push_back(l);
    return out;
}

}  // namespace

TEST_F(DebugLogTest, LineFormatAndPrefixes) {
    runTask(100, [&] {
        ConsoleCapture con;
        struct Case {
            uint32_t level;
            const char* format;
            const char* prefix;
        };
        // Levels 1, 2 and 4 choose the prefix and other levels get a blank. The top bit does not
        // change the choice: 0x80000001 is still printed as level 1.
        const Case kCases[] = {
            {1, "info one %d", "(I)::"},
            {2, "warn two %d", "(W)::"},
            {4, "error three %d", "(E)::"},
            {0x80010000, "plain four %d", " "},
            {8, "other five %d", " "},
            {0x80000001, "topbit six %d", "(I)::"},
        };
        // The formats all differ within their first ten characters, so the repeat check drops none
        // of them, and a positive result means the message was printed.
        for (const Case& c : kCases) EXPECT_GT(DebugWndMsg(c.level, c.format, 42), 0);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.format);
            std::string text = std::string(c.format).replace(std::string(c.format).find("%d"), 2, "42");
            auto got = linesWith(con, text);
            ASSERT_EQ(got.size(), 1u);
            // "%j:%H:%M:%S", a blank, the prefix, the text.
            const std::regex shape("^[0-9]{3}:[0-9]{2}:[0-9]{2}:[0-9]{2} " +
                                   std::regex_replace(std::string(c.prefix), std::regex(R"([()])"), R"(\$&)") + text + "$");
            // The whole line has to match, so extra text before the time or after the message also
            // fails.
            EXPECT_TRUE(std::regex_match(got[0], shape)) << got[0];
        }
    });
}

TEST_F(DebugLogTest, RepeatsWithinAlmostASecondAreDropped) {
    runTask(100, [&] {
        ConsoleCapture con;
        // The number differs but the format is the same, and the check goes by the format: message
        // 0 is printed and 1 to 9 are dropped.
        for (int i = 0; i < 10; ++i) DebugWndMsg(2, "burst message %d", i);
        taskDelay(1000);
        DebugWndMsg(2, "burst message %d", 10);
        auto got = linesWith(con, "burst message");
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NE(got[0].find("(W)::burst message 0"), std::string::npos);
        EXPECT_NE(got[1].find("burst message 10"), std::string::npos);

        // Setting the top bit exempts a message from the check, so all ten are printed with no
        // delay between them.
        for (int i = 0; i < 10; ++i) DebugWndMsg(0x80000002, "exempt message %d", i);
        EXPECT_EQ(linesWith(con, "exempt message").size(), 10u);
    });
}

TEST_F(DebugLogTest, RepeatRuleDetails) {
    runTask(100, [&] {
        ConsoleCapture con;
        // Only the first ten characters of the format count.
        DebugWndMsg(1, "0123456789 first");
        // Both formats begin with the same ten digits, so the second counts as a repeat; a dropped
        // message returns 0.
        EXPECT_EQ(DebugWndMsg(1, "0123456789 second"), 0);
        EXPECT_EQ(linesWith(con, "0123456789").size(), 1u);
        taskDelay(1000);

        // A dropped repeat does not refresh the stamp: 0.6 s (dropped) then 1.0 s after
        // the first, printed.
        DebugWndMsg(1, "stamp test A");
        taskDelay(600);
        EXPECT_EQ(DebugWndMsg(1, "stamp test B"), 0);
        // A was printed 1000 ticks ago by now. Had the dropped B renewed the stamp, only 400 ticks
        // would count and C would be dropped too.
        taskDelay(400);
        EXPECT_GT(DebugWndMsg(1, "stamp test C"), 0);
        taskDelay(1000);

        // Three formats are remembered; the fourth pushes the first out.
        DebugWndMsg(1, "format one.");
        DebugWndMsg(1, "format two.");
        DebugWndMsg(1, "format 3...");
        // With three formats in the history the first is still known and is dropped.
        EXPECT_EQ(DebugWndMsg(1, "format one."), 0);
        DebugWndMsg(1, "format 4...");
        // No time has passed since the last drop, so this one is printed only because the fourth
        // format took the place of the first.
        EXPECT_GT(DebugWndMsg(1, "format one."), 0);
        taskDelay(1000);

        // An exempt message still enters the history.
        DebugWndMsg(0x80000001, "exempt then plain");
        EXPECT_EQ(DebugWndMsg(1, "exempt then plain"), 0);
        // A null format prints nothing and returns 0, like a dropped repeat.
        EXPECT_EQ(DebugWndMsg(1, nullptr), 0);
        EXPECT_EQ(linesWith(con, "stamp test").size(), 2u);
    });
}

TEST_F(DebugLogTest, LineEndsAndBoundaries) {
    runTask(100, [&] {
        ConsoleCapture con;
        DebugWndMsg(0x80000001, "own line end\n");
        DebugWndMsg(0x80000001, "%s", "100% sure %d %s");   // text with '%' prints as is
        // A message longer than a buffer is cut to it, with the line end inside.
        char* next = DebugWndNextMsgBuf();
        // Turns the buffer's address into its index in the array. The test relies on the buffers
        // being handed out in turn: the message uses the one after next, and the guard byte lies
        // in the one after that.
        const ptrdiff_t at = (next - &g_dbgMsgBuf[0][0]) / kDebugMsgBufSize;
        if (at >= kDebugMsgBufs - 2) {   // keep the buffer after the next one inside the array
            // Four calls in all take the position past the end and round to the start. From the
            // last index they give 0, 1, 2 and then 3, which leaves room for two more buffers.
            for (int i = 0; i < 3; ++i) DebugWndNextMsgBuf();
            next = DebugWndNextMsgBuf();
        }
        char* afterUsed = next + 2 * kDebugMsgBufSize;
        // The first byte of the buffer behind the used one is the guard: a write past the end of
        // the long message would change it.
        afterUsed[0] = 'Z';
        std::string big(3000, 'L');
        DebugWndMsg(0x80000001, "BIG%s", big.c_str());
        EXPECT_EQ(afterUsed[0], 'Z');
        const char* used = next + kDebugMsgBufSize;
        EXPECT_EQ(strlen(used), static_cast<size_t>(kDebugMsgBufSize - 1));   // 1,022 characters and the line end
        // The line end takes the last place before the terminator, so cutting a message costs text
        // and not its line end.
        EXPECT_EQ(used[kDebugMsgBufSize - 2], '\n');

        DebugWndMsg(DBG_NO_REPEAT_CHECK, "END-OF-CASE\n");
        ASSERT_TRUE(con.waitFor("END-OF-CASE"));
        const std::string all = con.logText();
        EXPECT_NE(all.find("own line end\n"), std::string::npos);
        // A message that brings its own line end does not get a second one.
        EXPECT_EQ(all.find("own line end\n\n"), std::string::npos);
        EXPECT_NE(all.find("(I)::100% sure %d %s\n"), std::string::npos);
        EXPECT_NE(all.find("(I)::BIGLLLL"), std::string::npos);
    });
}

TEST_F(DebugLogTest, TimedTrace) {
    runTask(100, [&] {
        ConsoleCapture con;
        TimedDebugWndMsg("grab %d", 7);
        TimedDebugWndMsg("grab %d", 8);   // never suppressed
        auto got = linesWith(con, "(us): grab");
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(std::regex_search(got[0], std::regex(" [0-9]+\\(us\\): grab 7$"))) << got[0];
    });
}

namespace {

const char kAssertText[] = "Assert Exception (x > 0):\n--> file core/unit, line 12\n";

// Counts occurrences of what, which must not be empty. Each search resumes one character after the
// last match, so overlapping matches count as well.
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(DebugLogTest, AssertByLevel) {
    runTask(100, [&] {
        struct Case {
            uint32_t level;
            const char* file;
            int line;
            bool logged;
        };
        // Level 1 logs only when a file name is given, and level 0 logs nothing. Level 5 adds the
        // bit 4, with which an assertion without a file is logged too.
        const Case kCases[] = {
            {1, "core/unit", 12, true},
            {0, "core/unit", 12, false},
            {1, nullptr, 0, false},
            {5, nullptr, 0, true},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.level);
            // Every case captures into a new file, so the end marker of an earlier case cannot
            // satisfy the wait.
            ConsoleCapture con;
            setAssertLevel(c.level);
            handleAssert(c.file, c.line, "x > 0");
            logMsg("END-OF-CASE\n");
            ASSERT_TRUE(con.waitFor("END-OF-CASE"));
            const std::string all = con.logText();
            EXPECT_EQ(all.find("Assert Exception (x > 0):\n--> file ") != std::string::npos, c.logged) << all;
        }
        // Setting a level returns the one it replaces, here the 5 left by the last case.
        EXPECT_EQ(setAssertLevel(1), 5u);
        EXPECT_EQ(assert_level, 1u);
    });
}

TEST_F(DebugLogTest, AssertWithoutStackTraceCommandReportsOnceAndReturns) {
    if (vxShellFind("tt")) GTEST_SKIP() << "this shell has a stack-trace command";
    runTask(100, [&] {
        ConsoleCapture con;
        // Level 3 is 1 for the report plus 2 for the stack dump. The dump needs the shell command
        // "tt".
        setAssertLevel(3);
        handleAssert("core/unit", 12, "x > 0");   // returns: the missing command is not an endless report
        logMsg("END-OF-CASE\n");
        ASSERT_TRUE(con.waitFor("END-OF-CASE"));
        const std::string all = con.logText();
        EXPECT_NE(all.find(std::string(kAssertText) +
                           "Assert Exception (lkup_ret == 0):\n--> file ipcore/assert, line 71\n"
                           "END-OF-CASE\n"),
                  std::string::npos)
            << all;
        // One report is for the failed expression and one for the handler's own failed lookup. A
        // higher count would mean that the second report had started the handler over again.
        EXPECT_EQ(countOf(all, "Assert Exception"), 2);
        const TASK_ID dump = taskNameToId("AssertDump");
        EXPECT_TRUE(dump == TASK_ID_NULL || dump == TASK_ID_ERROR);
    });
}

namespace {

TASK_ID g_traced = TASK_ID_NULL;
// Stands in for the stack-trace command: it keeps the task id it was given and leaves a mark, so
// the test can check both the target and the order.
long fakeStackTrace(long tid) {
    g_traced = reinterpret_cast<TASK_ID>(tid);
    vxtest::mark("tt");
    return 0;
}
const VxShellCommand kFakeTt[] = {vxShellCommand<&fakeStackTrace>("tt")};

}  // namespace

TEST_F(DebugLogTest, AssertStartsTheDumpTaskAndWaits) {
    if (vxShellRegister(kFakeTt, 1) != OK) GTEST_SKIP() << "this shell has its own stack-trace command";
    runTask(100, [&] {
        ConsoleCapture con;
        setAssertLevel(3);
        handleAssert("core/unit", 12, "x > 0");
        mark("returned");
        // The order of the marks shows that handleAssert waited for the dump before it returned.
        EXPECT_EQ(marks(), (vxtest::Marks{"tt", "returned"}));
        // The command must be given the task that failed, not the task that runs the dump.
        EXPECT_EQ(g_traced, taskIdSelf());
        logMsg("END-OF-CASE\n");
        ASSERT_TRUE(con.waitFor("END-OF-CASE"));
        const std::string all = con.logText();
        EXPECT_NE(all.find(std::string(kAssertText) +
                           "Trying to dump my stack from the point of the assertion failure\n"
                           "END-OF-CASE\n"),
                  std::string::npos)
            << all;
    });
}

TEST_F(DebugLogTest, AssertLevel8SuspendsTheFailingTask) {
    runTask(100, [&] {
        ConsoleCapture con;
        // Level 9 is 1 for the report plus 8 for the suspension.
        setAssertLevel(9);
        // The assertion fails in a task of its own, because suspending the test's task would leave
        // nobody to resume it.
        TASK_ID t = spawn("tFails", 90, [] {
            handleAssert("core/unit", 12, "x > 0");
            vxtest::mark("carried on");
        });
        ASSERT_TRUE(waitFor([&] { return taskIsSuspended(t); }));
        // The task stopped inside handleAssert, so the statement after the call has not run yet.
        // After taskResume the call returns and the mark appears.
        EXPECT_TRUE(marks().empty());
        taskResume(t);
        ASSERT_TRUE(waitFor([&] { return !marks().empty(); }));
        EXPECT_EQ(marks(), (vxtest::Marks{"carried on"}));
        EXPECT_TRUE(con.waitFor(kAssertText));
    });
}
