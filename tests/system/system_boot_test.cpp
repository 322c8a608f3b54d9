// The reader's command line and its boot to the target shell, as a user at the
// console and a host on the shell port see them.
#include "reader_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using systest::ReaderProcess;

namespace {

TEST(ReaderCommandLine, HelpListsEveryOptionAndTouchesNothing) {
    systest::TempDir dir;
    // Only the path is made up here, the folder is not created, so its absence at the end shows
    // that the help run stopped before any state was set up.
    std::string state = dir.path() + "/state";
    systest::RunResult r = systest::runReader({"--state", state, "--help"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* option : {"--state DIR", "--scene PATH", "--port-offset N", "--serial DEV", "--model N",
                               "--shell-port N", "--arena MiB", "--virtual-clock", "--help"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option << "\n" << r.out;
    EXPECT_NE(r.out.find("[var]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[512]"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(state));
}

TEST(ReaderCommandLine, RefusesABadOption) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case kCases[] = {
        {{"--port-offset", "99999"}, "--port-offset 99999: not a number"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.says);
        systest::TempDir dir;
        // The valid state option goes ahead of the bad one, so a reader that acted on options
        // while still parsing them would leave the folder behind and fail the last check.
        std::vector<std::string> args = {"--state", dir.path() + "/state"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        systest::RunResult r = systest::runReader(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.path() + "/state"));
    }
}

TEST(ReaderBoot, BootsToThePromptAndAnswersOnTheConsole) {
    ReaderProcess reader;
    // The returned position lies just past the matched text, so passing it to the next wait keeps
    // an earlier prompt from matching again.
    size_t at = reader.waitForConsole("-> ");
    ASSERT_NE(at, std::string::npos) << reader.console();

    // First start: the state folder and the SD card's folder exist; the main serial
    // port's pseudo-terminal is named on the console and in the state folder.
    EXPECT_TRUE(fs::is_directory(reader.stateDir() + "/state/sd0"));
    std::string pty;
    std::ifstream(reader.stateDir() + "/state/tyCo0.path") >> pty;
    // A search that may only match at position 0 is a prefix test; a missing or empty path file
    // leaves the string empty and fails here.
    EXPECT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
    EXPECT_TRUE(fs::exists(pty)) << pty;
    EXPECT_NE(reader.console().find("/tyCo/0 " + pty + "\n"), std::string::npos) << reader.console();

    reader.sendConsole("i\n");
    // The pattern runs on to the next prompt, so the following command is sent only once the shell
    // is ready for it.
    size_t end = reader.waitForConsole("value = 0 = 0x0\n-> ", at);
    ASSERT_NE(end, std::string::npos) << reader.console();
    std::string list = reader.console().substr(at, end - at);
    // The trailing space matters: without it "tShellPort" alone would satisfy this check.
    EXPECT_NE(list.find("tShell "), std::string::npos) << list;
    EXPECT_NE(list.find("tShellPort"), std::string::npos) << list;

    reader.sendConsole("nosuch 1, 2\n");
    EXPECT_NE(reader.waitForConsole("undefined symbol: nosuch\n-> ", end), std::string::npos) << reader.console();

    EXPECT_EQ(reader.stop(), 0);
}

TEST(ReaderBoot, AnswersThroughTheShellPort) {
    ReaderProcess reader;
    std::string list = reader.shellPortCall("i");
    EXPECT_NE(list.find("tShellPort"), std::string::npos) << list << reader.console();
    EXPECT_NE(list.find("value = 0 = 0x0\n"), std::string::npos) << list;
    // Compared whole, not searched: on the port an undefined symbol gives this one line, with no
    // value line and no prompt after it.
    EXPECT_EQ(reader.shellPortCall("nosuch"), "undefined symbol: nosuch\n");
    EXPECT_EQ(reader.stop(), 0);
}

TEST(ReaderBoot, ASecondStartKeepsTheState) {
    systest::TempDir dir;
    // The folder given with the option holds sd0 directly, while a reader started without it has
    // sd0 under stateDir() + "/state".
    std::string state = dir.path() + "/s";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ReaderProcess reader({"--state", state});
        ASSERT_NE(reader.waitForConsole("-> "), std::string::npos) << reader.console();
        // An ofstream creates no folders, so this must follow the prompt, when sd0 exists; the
        // temporary stream closes at the end of the statement, before the reader stops.
        if (run == 0) std::ofstream(state + "/sd0/kept.txt") << "kept";
        else EXPECT_TRUE(fs::exists(state + "/sd0/kept.txt"));
        EXPECT_EQ(reader.stop(), 0);
    }
}

}  // namespace
