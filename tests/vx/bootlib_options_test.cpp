// The reader's command line: values, defaults, and what it refuses.
#include <vx/board_options.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Feeds argument lists to vxBoardOptionsParse and checks the result code, the options filled in
// and the message. The helper puts a program name in front, since an argument list starts with
// one, and takes the list by value so that the caller's stays as it was. A list ends in one of
// three ways: run, help or error.
VxOptionsResult parse(std::vector<const char*> args, VxBoardOptions* o, std::string* message) {
    args.insert(args.begin(), "reader");
    return vxBoardOptionsParse(static_cast<int>(args.size()), args.data(), o, message);
}

TEST(BoardOptions, TakesEveryOption) {
    VxBoardOptions o;
    std::string message;
    // Both spellings are mixed here, the value as the next argument and the value after an equals
    // sign.
    ASSERT_EQ(parse({"--state", "/tmp/s", "--scene=/tmp/scene.png", "--port-offset", "100", "--serial",
                     "/dev/ttyS1", "--model", "2", "--lens", "liquid", "--arena", "64", "--virtual-clock"},
                    &o, &message),
              VX_OPTIONS_RUN)
        << message;
    EXPECT_EQ(o.stateDir, "/tmp/s");
    EXPECT_EQ(o.scenePath, "/tmp/scene.png");
    EXPECT_EQ(o.portOffset, 100);
    EXPECT_EQ(o.serialDevice, "/dev/ttyS1");
    EXPECT_EQ(o.model, 2);
    EXPECT_EQ(o.lens, "liquid");
    EXPECT_EQ(o.arenaMiB, 64u);
    EXPECT_TRUE(o.virtualClock);
    // The shell port needs a parse of its own because it is refused together with the virtual
    // clock. The same object is used again, so this passes only if the earlier virtualClock
    // setting is dropped first.
    ASSERT_EQ(parse({"--shell-port=4000"}, &o, &message), VX_OPTIONS_RUN) << message;
    EXPECT_EQ(o.shellPort, 4000);
}

TEST(BoardOptions, DefaultsWithoutArguments) {
    VxBoardOptions o;
    // A leftover value that the parse has to replace with the default.
    o.portOffset = 7;
    std::string message;
    ASSERT_EQ(parse({}, &o, &message), VX_OPTIONS_RUN);
    EXPECT_EQ(o.stateDir, "var");
    EXPECT_EQ(o.scenePath, "");
    EXPECT_EQ(o.portOffset, 0);
    EXPECT_EQ(o.model, -1);
    EXPECT_EQ(o.lens, "fixed");
    EXPECT_EQ(o.shellPort, 0);
    EXPECT_EQ(o.arenaMiB, 512u);
    EXPECT_FALSE(o.virtualClock);
}

TEST(BoardOptions, RefusesBadInput) {
    struct Case {
        std::vector<const char*> args;
        const char* says;
    };
    // The limits are tried from just outside, such as 15033 and 16. Port 0 is refused as an
    // argument although it is the default of shellPort, an empty value counts as a missing one,
    // and the last case combines two options that are each accepted alone.
    const Case kCases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"state"}, "unexpected argument 'state'"},
        {{"--state"}, "--state needs a value"},
        {{"--state="}, "--state needs a value"},
        {{"--port-offset", "-1"}, "not a number from 0 to 15032"},
        {{"--port-offset", "15033"}, "not a number from 0 to 15032"},
        {{"--port-offset", "12abc"}, "not a number"},
        {{"--model", "16"}, "not a number from 0 to 15"},
        {{"--lens", "zoom"}, "--lens zoom: not one of fixed, liquid"},
        {{"--shell-port", "0"}, "not a number from 1 to 65535"},
        {{"--arena", "99999999999999999999"}, "not a number"},
        {{"--virtual-clock=1"}, "takes no value"},
        {{"--virtual-clock", "--shell-port", "4000"}, "--shell-port needs the real clock"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.says);
        VxBoardOptions o;
        std::string message;
        EXPECT_EQ(parse(c.args, &o, &message), VX_OPTIONS_ERROR);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
}

TEST(BoardOptions, HelpListsEveryOptionWithItsDefault) {
    VxBoardOptions o;
    std::string message;
    // The offset of 5 comes before the help request, yet the text has to show [0]: defaults are
    // listed, not the values given so far.
    ASSERT_EQ(parse({"--port-offset", "5", "--help"}, &o, &message), VX_OPTIONS_HELP);
    for (const char* line : {"--state DIR", "[var]", "--scene PATH", "--port-offset N", "[0]", "--serial DEV",
                             "--model N", "--lens KIND", "[fixed]", "--shell-port N", "--arena MiB", "[512]", "--virtual-clock", "--help"})
        EXPECT_NE(message.find(line), std::string::npos) << line << "\n" << message;
}

TEST(BoardOptions, KeptForThePlatform) {
    VxBoardOptions o;
    o.model = 3;
    o.portOffset = 40;
    vxBoardOptionsSet(o);
    // 3 and 40 differ from the defaults -1 and 0, so an accessor that returned defaults would fail
    // here.
    EXPECT_EQ(vxBoardOptions().model, 3);
    EXPECT_EQ(vxBoardOptions().portOffset, 40);
}

}  // namespace
