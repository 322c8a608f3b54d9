// Host commands against the real reader, as integrators drive it: commands sent while
// the reader starts, queries that must change nothing, a serial host that never closes
// its frame, two hosts and one save, an engine module that is missing, and the
// operational commands one by one with their replies and status bits.
#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

using systest::ReaderProcess;
using systest::connectTcp;
using systest::readUntil;
using systest::sendAll;

namespace {


size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class HostCommands : public ::testing::Test {
protected:
    systest::TempDir sceneDir;
    ReaderProcess reader{{"--scene", systest::greyCardScene(sceneDir)}};
    int tcp = -1;

    void TearDown() override {
        if (tcp >= 0) ::close(tcp);
    }
    int tcpPort(int n) const { return (n == 1 ? 2001 : 2003) + reader.portOffset(); }
    void ready() {
        ASSERT_NE(reader.waitForConsole("Load successful", 0, 30000), std::string::npos) << reader.console();
        tcp = connectTcp(tcpPort(1), 20000);
        ASSERT_GE(tcp, 0) << reader.console();
    }
    // Waits until the status byte is clear: no cycle runs (the boot-time one ended).
    bool idle() {
        for (int i = 0; i < 400; ++i) {
            if (status(tcp) == "00") return true;
            ::usleep(50000);
        }
        return false;
    }
    // The status byte as <?> reports it (two hex digits), after everything sent before.
    std::string status(int fd) {
        if (!sendAll(fd, "<?>")) return "(gone)";
        std::string got = readUntil(fd, [](const std::string& g) { return g.find("<?/") != std::string::npos &&
                                                                          g.find('>', g.find("<?/")) != std::string::npos; },
                                    10000);
        size_t at = got.find("<?/");
        return at == std::string::npos ? "(none)" : got.substr(at + 3, 2);
    }
};

// What a host sends the moment the port accepts is taken, in order, once the reader
// can take it: the decoder settings reach the engine instead of being lost before it
// is loaded.
TEST_F(HostCommands, CommandsSentDuringTheStartAreAppliedInOrder) {
    tcp = connectTcp(tcpPort(1), 30000);   // as soon as the server listens
    ASSERT_GE(tcp, 0) << reader.console();
    ASSERT_TRUE(sendAll(tcp, "<K458,1><K475,1><K200,4><K458?><K475?><K200?>"));
    std::string got = readUntil(tcp, [](const std::string& g) { return g.find("<K200,") != std::string::npos; }, 30000);
    EXPECT_NE(got.find("<K458,1>"), std::string::npos) << got << reader.console();
    EXPECT_NE(got.find("<K475,1,"), std::string::npos) << got;
    EXPECT_NE(got.find("<K200,4,"), std::string::npos) << got;
    EXPECT_LT(got.find("<K458,1>"), got.find("<K200,4,")) << got;
}

// Queries change nothing a restart needs: <A?> stays 0 and <Z> saves without a reboot,
// the connection staying up. The same for restoring the defaults on a new reader.
TEST_F(HostCommands, QueriesAndDefaultsOfANewReaderNeedNoRestart) {
    ASSERT_NO_FATAL_FAILURE(ready());
    const char* kSteps[] = {"<K149?>", "<K?>", "<A?>", "<Ad>", "<Zd>", "<Z>"};
    for (const char* step : kSteps) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(sendAll(tcp, std::string(step) + "<A?>"));
        std::string got = readUntil(tcp, "<A?/", 20000);
        EXPECT_NE(got.find("<A?/0>"), std::string::npos) << got.substr(got.size() > 300 ? got.size() - 300 : 0);
        EXPECT_EQ(got.find("<A?/1>"), std::string::npos);
        // The connection still answers: nothing restarted.
        ASSERT_TRUE(sendAll(tcp, "<K143?>"));
        EXPECT_NE(readUntil(tcp, "<K143,", 10000).find("<K143,"), std::string::npos) << reader.console();
    }
    EXPECT_EQ(count(reader.console(), "START APP INIT"), 1u) << reader.console();
}

// A serial host that opens a frame and never closes it (more than the receive ring
// holds) loses that frame, not the port: its next frame is answered on the same line.
TEST_F(HostCommands, AFrameThatNeverClosesDoesNotDeafenTheSerialPort) {
    ASSERT_NO_FATAL_FAILURE(ready());
    int serial = systest::openMainSerialPort(reader);
    ASSERT_GE(serial, 0);
    ASSERT_TRUE(sendAll(serial, "<K143?>"));
    ASSERT_NE(readUntil(serial, "<K143,", 10000).find("<K143,"), std::string::npos) << reader.console();
    ASSERT_TRUE(sendAll(serial, "<" + std::string(70000, 'x')));
    ASSERT_TRUE(sendAll(serial, "<K143?>"));
    std::string got = readUntil(serial, "<K143,", 30000);
    EXPECT_NE(got.find("<K143,"), std::string::npos) << got.substr(0, 200) << reader.console();
    // And a following garbage run without any "<" does not cost the next frame either.
    ASSERT_TRUE(sendAll(serial, std::string(70000, 'y') + "<K143?>"));
    got = readUntil(serial, "<K143,", 30000);
    EXPECT_NE(got.find("<K143,"), std::string::npos) << got.substr(0, 200) << reader.console();
    ::close(serial);
}

// The save's answer goes to the host that asked for it, even while another host keeps
// the command task busy during the save.
TEST_F(HostCommands, TheSaveAnswerGoesToTheHostThatAsked) {
    ASSERT_NO_FATAL_FAILURE(ready());
    int other = connectTcp(tcpPort(2), 20000);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(sendAll(tcp, "<Z>"));
    std::string seenByOther;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(sendAll(other, "<?>"));
        seenByOther += readUntil(other, "<?/", 5000);
    }
    std::string got = readUntil(tcp, "<A?/0>", 20000);
    EXPECT_NE(got.find("<A?/0>"), std::string::npos) << got;
    seenByOther += readUntil(other, "<A?/", 500);
    EXPECT_EQ(seenByOther.find("<A?/"), std::string::npos) << seenByOther;
    ::close(other);
}

// The operational commands, one after the other on one reader, with what the host
// reads back: the reply (empty: none) and the status byte after it.
struct OpCase {
    const char* send;
    const char* reply;    // text the reply holds; "" for a command that answers nothing
    const char* status;   // <?> afterwards
};

const OpCase kOpCases[] = {
    {"<A?>", "<A?/0>", "02"},
    {"<H>", "", "02"},
    {"<I>", "", "02"},
    {"<H>", "", "02"},
    // read rate, and back
    {"<C>", "Decodes/Sec", "02"},
    {"<J>", "", "02"},
    {"<Cp>", "%", "02"},
    {"<J>", "", "02"},
    {"<Cx>", "", "01"},
    // counters and their resets
    {"<V>", "<V/000000000>", "02"},
    {"<X>", "<X/000000000>", "02"},
    {"<N>", "<N/000000000>", "02"},
    {"<$>", "<$/000000000>", "02"},
    {"<q>", "<q/000000000>", "02"},
    {"<T>", "<T/000000000>", "02"},
    {"< >", "NOREAD", "00"},                   // a trigger leaves the status as it was
    {"<T>", "<T/000000001>", "02"},
    {"<q>", "<q/000000001>", "02"},
    {"<q0>", "", "02"},
    {"<q>", "<q/000000000>", "02"},
    {"<U>", "", "02"},
    {"<T>", "<T/000000000>", "02"},
    {"<W>", "", "02"},
    {"<V>", "<V/000000000>", "02"},
    {"<Y>", "", "02"},
    {"<O>", "", "02"},
    {"<$0>", "", "02"},
    {"<V1>", "", "01"},
    // match code, store next as master
    {"<E>", "", "02"},
    {"<K223?>", "<K223,1,", "02"},
    {"<F>", "", "02"},
    {"<G>", "", "02"},
    {"<NEWM>", "<NEWM/01>", "02"},
    {"<G10>", "", "02"},
    {"<NEWM>", "<NEWM/10>", "02"},
    {"<G11>", "", "01"},
    // target LED and output pulse (their pins are checked below)
    {"<l1>", "", "02"},
    {"<l0>", "", "02"},
    {"<l2>", "", "01"},
    {"<L1>", "", "02"},
    {"<L4>", "", "01"},
    // learn, optimise, train
    {"<LEARN>", "", "02"},
    {"<LEARN?>", "<LEARN,1>", "02"},
    {"<UNLEARN>", "", "02"},
    {"<OPT?>", "<OPT,0>", "02"},
    // checksums, part numbers, sensor register, console choice
    {"<!>", "<!b/", "02"},
    {"<!s>", "<!s/", "02"},
    {"<!z>", "", "01"},
    {"<#>", "<#a/", "02"},
    {"<#b>", "<#b/", "02"},
    {"<#d>", "<#d/VG4", "02"},
    {"<REG,00>", "<REG:0x00=", "02"},
    {"<REG,zz>", "", "01"},
    {"<consoleTTY>", "<consoleTTY,", "02"},
    // errors
    {"<D>", "", "01"},
    {"<>", "", "01"},
    {"<Zq>", "", "01"},
    {"<?x>", "", "01"},
};

TEST_F(HostCommands, OperationalCommandsAnswerAsTheyShould) {
    ASSERT_NO_FATAL_FAILURE(ready());
    // The serial trigger mode: no cycle runs unasked once the boot-time continuous
    // cycle has ended. The read-cycle bit (0x20) is the reader's, not the commands'.
    ASSERT_TRUE(sendAll(tcp, "<K200,4>"));
    auto commandBits = [this] {
        std::string s = status(tcp);
        unsigned v = 0;
        if (std::sscanf(s.c_str(), "%2x", &v) != 1) return s;
        char text[12];
        std::snprintf(text, sizeof text, "%02X", v & ~0x20u);
        return std::string(text);
    };
    ASSERT_TRUE(idle());
    ASSERT_TRUE(sendAll(tcp, "<U><q0><W><Y><O><$0>"));   // counters of the boot-time cycles
    EXPECT_EQ(commandBits(), "02");
    for (const OpCase& c : kOpCases) {
        SCOPED_TRACE(c.send);
        ASSERT_TRUE(sendAll(tcp, c.send));
        std::string got;
        if (*c.reply) {
            got = readUntil(tcp, c.reply, 10000);
            EXPECT_NE(got.find(c.reply), std::string::npos) << got;
        }
        EXPECT_EQ(commandBits(), c.status);
    }
}

// The aimer (GPIO 125) follows <l1>/<l0>; <L1> pulses output 1 (GPIO 180) for its
// pulse width.
TEST_F(HostCommands, TargetLedAndOutputPulseDriveTheirPins) {
    ASSERT_NO_FATAL_FAILURE(ready());
    auto pin = [this](int n) {
        std::string out = reader.shellPortCall("GetPinState " + std::to_string(n));
        return out.find("value = 1") != std::string::npos ? 1 : out.find("value = 0") != std::string::npos ? 0 : -1;
    };
    auto waitPin = [&](int n, int level) {
        for (int i = 0; i < 200; ++i) {
            if (pin(n) == level) return true;
            ::usleep(20000);
        }
        return false;
    };
    // Serial trigger and no idle aimer: only the commands drive the pins.
    ASSERT_TRUE(sendAll(tcp, "<K200,4><K750,,0>"));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(waitPin(125, 0));
    ASSERT_TRUE(sendAll(tcp, "<l1>"));
    EXPECT_TRUE(waitPin(125, 1));
    ASSERT_TRUE(sendAll(tcp, "<l0>"));
    EXPECT_TRUE(waitPin(125, 0));
    // A pulse long enough to be seen from the shell.
    ASSERT_TRUE(sendAll(tcp, "<K810,,,3000><L1>"));
    EXPECT_TRUE(waitPin(180, 1));
    EXPECT_TRUE(waitPin(180, 0));
}

// A save holds the command processor until the reader is whole again, and the
// commands that hosts send meanwhile are kept: a frame that a slow host finishes after
// the reset is still answered.
TEST_F(HostCommands, AFrameThatStraddlesASaveIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(ready());
    ASSERT_TRUE(sendAll(tcp, "<Z>"));
    std::string got = readUntil(tcp, "<A?/", 20000);
    ASSERT_NE(got.find("<A?/0>"), std::string::npos) << got << reader.console();
    ASSERT_TRUE(sendAll(tcp, "<K14"));
    ::usleep(500000);   // the host is slow: the rest of its frame comes after the reset
    ASSERT_TRUE(sendAll(tcp, "3?>"));
    got = readUntil(tcp, "<K143,", 20000);
    EXPECT_NE(got.find("<K143,"), std::string::npos) << got << reader.console();
}

}  // namespace
