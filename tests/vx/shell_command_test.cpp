// The target shell: the call forms it reads, what it answers, the table it calls
// from, and its sessions over a pipe and the shell port.
#include <vx/shell.h>

#include <taskLib.h>

#include <vx_test.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Commands are plain functions without a context argument, so they leave what they received in
// these globals for the tests to read.
std::vector<long> gSeen;
std::string gText;
std::string gCallerTask;

int add(int a, int b) {
    gSeen = {a, b};
    return a + b;
}
// A null pointer is recorded as "(null)", which keeps a missing argument apart from an empty
// string. The result is the length of the recorded text, so null gives 6.
int echo(const char* text) {
    gText = text != nullptr ? text : "(null)";
    return static_cast<int>(gText.size());
}
void noargs() { gSeen = {42}; }
int neg() { return -1; }
// The parameter type does the cutting: 0x1ff arrives as 0xff, so the reply is 255.
unsigned char narrow(unsigned char c) { return c; }
int whoCalls() {
    gCallerTask = taskName(taskIdSelf());
    return 0;
}
// Has the same signature as add but another address, which lets it contest that name.
int other(int a, int) { return a; }
// Suspends itself instead of returning, so the task does not end and disappear from the listing.
int listedTaskEntry() { return taskSuspend(taskIdSelf()); }

const VxShellCommand kCommands[] = {
    VX_SHELL_COMMAND(add),    VX_SHELL_COMMAND(echo),     VX_SHELL_COMMAND(noargs),
    VX_SHELL_COMMAND(neg),    VX_SHELL_COMMAND(narrow),   VX_SHELL_COMMAND(whoCalls),
};

class ShellTest : public vxtest::KernelTest {
protected:
    // Runs before each test on a table that may already hold these names, so registering the same
    // functions again has to succeed. The recorded values are cleared to keep tests independent.
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(vxShellRegister(kCommands, NELEMENTS(kCommands)), OK);
        gSeen.clear();
        gText.clear();
    }

    // Shows the same 32 bits twice, signed and in hex: -1 gives "value = -1 = 0xffffffff".
    static std::string valueLine(int v) {
        char text[64];
        std::snprintf(text, sizeof text, "value = %d = 0x%x\n", v, static_cast<unsigned>(v));
        return text;
    }

    static std::string run(const char* line) {
        std::string out;
        vxShellExecute(line, &out);
        return out;
    }
};

TEST_F(ShellTest, KindsComeFromTheSignature) {
    EXPECT_STREQ(vxShellFind("add")->args, "ii");
    EXPECT_STREQ(vxShellFind("echo")->args, "s");
    EXPECT_STREQ(vxShellFind("noargs")->args, "");
    EXPECT_EQ(vxShellFind("nosuch"), nullptr);
}

TEST_F(ShellTest, AnswersCallsAsTheBoardShellDoes) {
    runTask(100, [&] {
        struct Case {
            const char* line;
            const char* reply;
            std::vector<long> seen;
        };
        // An empty seen list means that nothing was recorded: the line was refused before any
        // call, or the command, like neg and narrow, records nothing. In the character case 'A' is
        // 65 and the newline is 10, hence 75.
        const std::vector<Case> kCases = {
            {"add 2, 3", "value = 5 = 0x5\n", {2, 3}},
            {"add(2,3)", "value = 5 = 0x5\n", {2, 3}},
            {"  add ( 0x10 , -1 ) ; ", "value = 15 = 0xf\n", {16, -1}},
            {"add 'A', '\\n'", "value = 75 = 0x4b\n", {65, 10}},
            {"add 0xFFFFFFFF,0", "value = -1 = 0xffffffff\n", {-1, 0}},
            {"add", "value = 0 = 0x0\n", {0, 0}},   // missing arguments are 0
            {"add 7", "value = 7 = 0x7\n", {7, 0}},
            {"noargs", "value = 0 = 0x0\n", {42}},
            {"neg()", "value = -1 = 0xffffffff\n", {}},
            {"narrow 0x1ff", "value = 255 = 0xff\n", {}},
            {"nosuch 1, 2", "undefined symbol: nosuch\n", {}},
            {"add 1, 2, 3", "add: too many arguments\n", {}},
            {"add \"x\"", "add: argument 1 is a number\n", {}},
            {"echo 5", "echo: argument 1 is a string\n", {}},
            {"add 1,", "syntax error\n", {}},
            {"add(1", "syntax error\n", {}},
            {"add 1 2", "syntax error\n", {}},
            {"add 12abc", "syntax error\n", {}},
            {"add 0x", "syntax error\n", {}},
            {"add ''", "syntax error\n", {}},
            {"3 + 4", "syntax error\n", {}},
            {"echo \"open", "syntax error\n", {}},
            {"add 99999999999999999999", "syntax error\n", {}},
            {"", "", {}},
            {"   \t", "", {}},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.line);
            gSeen.clear();
            EXPECT_EQ(run(c.line), c.reply);
            EXPECT_EQ(gSeen, c.seen);
        }
    });
}

TEST_F(ShellTest, StringsArriveWithTheirEscapes) {
    runTask(100, [&] {
        struct Case {
            const char* line;
            const char* text;
        };
        const Case kCases[] = {
            {"echo \"hi there\"", "hi there"},
            {"echo(\"a, b\")", "a, b"},
            {"echo \"q\\\"uote\\\\ \\t.\"", "q\"uote\\ \t."},
            {"echo \"\"", ""},
            {"echo", "(null)"},   // a missing string is 0, as on the board
            {"echo 0", "(null)"},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.line);
            // echo returns the length of what it recorded, so the reply and gText check the same
            // string twice. For "(null)" the reply is "value = 6 = 0x6".
            EXPECT_EQ(run(c.line), valueLine(static_cast<int>(std::strlen(c.text))));
            EXPECT_EQ(gText, c.text);
        }
    });
}

TEST_F(ShellTest, OnlyTheFirstRegistrationOfANameCounts) {
    const VxShellCommand same[] = {VX_SHELL_COMMAND(add)};
    // The same function under the same name is accepted; a different function under that name is
    // refused below.
    EXPECT_EQ(vxShellRegister(same, 1), OK);
    const VxShellCommand clash[] = {vxShellCommand<&other>("add")};
    EXPECT_EQ(vxShellRegister(clash, 1), ERROR);
    const VxShellCommand broken[] = {{nullptr, "", nullptr}};
    EXPECT_EQ(vxShellRegister(broken, 1), ERROR);
    // The first registration still answers: other would have returned 2 here.
    runTask(100, [&] { EXPECT_EQ(run("add 2,3"), "value = 5 = 0x5\n"); });
}

TEST_F(ShellTest, BuiltInsListTasksAndCommands) {
    runTask(100, [&] {
        TASK_ID t = taskSpawn("tListed", 120, 0, 64 * 1024, reinterpret_cast<FUNCPTR>(listedTaskEntry));
        ASSERT_NE(t, TASK_ID_ERROR);
        std::string list = run("i");
        EXPECT_NE(list.find("NAME"), std::string::npos) << list;
        EXPECT_NE(list.find("tListed"), std::string::npos) << list;
        // The entry name is cut to 14 characters in the listing, so its final y is missing.
        EXPECT_NE(list.find("tListed    listedTaskEntr"), std::string::npos) << list;   // entries by name
        EXPECT_NE(list.find(" 120 "), std::string::npos) << list;
        // The expected ending is 16 characters long, newline included.
        EXPECT_EQ(list.substr(list.size() - 16), "value = 0 = 0x0\n") << list;

        std::string help = run("help");
        for (const char* name : {"add", "echo", "noargs", "whoCalls", "i "})
            EXPECT_NE(help.find(name), std::string::npos) << name << "\n" << help;
        EXPECT_NE(help.find("add                  int, int\n"), std::string::npos) << help;
    });
}

TEST_F(ShellTest, ASessionReadsLinesUntilTheInputEnds) {
    runTask(100, [&] {
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        // Covers a CR LF ending, an empty line and a last line that only the end of input
        // finishes.
        std::string script = "add 1,2\r\nnosuch\n\nwhoCalls\nadd 4,4";   // the last line has no end
        // Nothing reads the pipe yet, so the whole script has to fit into the pipe's buffer or
        // this write would block.
        ASSERT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
        // Without this close the session would wait for more input and never return.
        close(in[1]);
        vxShellSession(in[0], out[1]);
        // The read loop below ends only when no write end of the pipe is left open.
        close(out[1]);
        std::string got;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        close(in[0]);
        close(out[0]);
        // A prompt precedes each read, including the one that meets the end of input. The empty
        // line answers nothing, which puts two prompts side by side.
        EXPECT_EQ(got, "-> value = 3 = 0x3\n-> undefined symbol: nosuch\n-> -> value = 0 = 0x0\n"
                       "-> value = 8 = 0x8\n-> ");
        // A session runs its commands in the task that called it.
        EXPECT_EQ(gCallerTask, std::string(taskName(taskIdSelf())));
    });
}

TEST_F(ShellTest, AnOverlongLineIsCutAndTheNextOneStillRuns) {
    runTask(100, [&] {
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        // The cut removes the closing quote, so the line becomes a syntax error and echo is not
        // called. The rest of the long line must be dropped up to its newline, or it would be read
        // as another command.
        std::string script = "echo \"" + std::string(5000, 'x') + "\"\nadd 1,1\n";
        ASSERT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
        close(in[1]);
        vxShellSession(in[0], out[1]);
        close(out[1]);
        std::string got;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        close(in[0]);
        close(out[0]);
        EXPECT_EQ(got, "-> syntax error\n-> value = 2 = 0x2\n-> ");
        EXPECT_EQ(gText, "");
    });
}

TEST_F(ShellTest, TheShellPortServesASessionInItsOwnTask) {
    // A free loopback port: bind to 0 and give it back.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the host choose. getsockname then writes the chosen port into addr, which the
    // peer uses later to connect.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    // The port must be free again before the shell can bind to it.
    close(probe);

    runTask(100, [&] {
        // Comes before the peer thread because that thread tries to connect only once.
        ASSERT_EQ(vxShellPortStart(port), OK);
        // A host peer: a plain thread, as a telnet client would be.
        std::atomic<bool> done{false};
        std::string got;
        std::thread peer([&] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                const char* lines = "add 20, 22\nwhoCalls\n";
                send(fd, lines, std::strlen(lines), 0);
                // Closes the sending side only: the session sees the end of its input while its
                // replies can still be received.
                shutdown(fd, SHUT_WR);
                char buf[256];
                for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
            }
            close(fd);
            // Set even when the connection fails, so the wait below ends and the comparison of got
            // reports the failure.
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done.load(); }));
        // got is written by the peer without a lock, so it is read only after the join.
        peer.join();
        EXPECT_EQ(got, "-> value = 42 = 0x2a\n-> value = 0 = 0x0\n-> ");
        // Unlike the pipe session, the command ran in the shell port's own task and not in the
        // caller's.
        EXPECT_EQ(gCallerTask, "tShellPort");
        EXPECT_EQ(vxShellPortStart(port), ERROR);   // in use
    });
}

}  // namespace
