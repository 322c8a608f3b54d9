// The serial line protocols on the main serial port of a real reader: a host sets
// K140 over TCP, saves and resets, and then speaks polling mode (RES, poll or select
// address, REQ, STX ... ETX LRC, ACK/NAK) or ACK/NAK mode on the pseudo-terminal,
// byte by byte, as a multidrop master or a PLC would.
#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using systest::Clock;
using systest::ReaderProcess;
using systest::connectTcp;
using systest::drain;
using systest::msLeft;
using systest::readUntil;
using systest::sendAll;

namespace {

constexpr char RES = 4, REQ = 5, STX = 2, ETX = 3, ACK = 6, NAK = 21;
// Poll address 1: polled by 2 x 1 + 26, selected by one more.
constexpr char kPoll = 28, kSelect = 29;

char lrcOf(const std::string& bytes) {
    char x = 0;
    for (char c : bytes) x = static_cast<char>(x ^ c);
    return x;
}

// STX, the text, ETX and the LRC of everything after STX.
std::string stxBlock(const std::string& text) {
    std::string body = text + ETX;
    return std::string(1, STX) + body + lrcOf(body);
}

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        char b[8];
        if (c >= 32 && c < 127) out += static_cast<char>(c);
        else std::snprintf(b, sizeof b, "<%02X>", c), out += b;
    }
    return out;
}

class LineProtocolTest : public ::testing::Test {
protected:
    // Nothing to read: results are the no-read message the test sets.
    systest::TempDir sceneDir;
    ReaderProcess reader{{"--scene", systest::greyCardScene(sceneDir)}};
    int tcp = -1;
    int line = -1;
    std::string arrived_;   // bytes read from the line and not taken yet

    void SetUp() override {
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n"), std::string::npos) << reader.console();
        tcp = connectTcp(2001 + reader.portOffset());
        ASSERT_GE(tcp, 0);
        line = systest::openMainSerialPort(reader);
        ASSERT_GE(line, 0);
    }
    void TearDown() override {
        if (tcp >= 0) ::close(tcp);
        if (line >= 0) ::close(line);
    }

    // Settings over TCP, then save and reset: the line protocol starts with the reset.
    // Results of a triggered cycle are the no-read message after 400 ms.
    void configure(const std::string& settings) {
        ASSERT_TRUE(sendAll(tcp, "<K200,4><K220,0,40>" + settings + "<K140?>"));
        std::string got = readUntil(tcp, "<K140,", 5000);
        ASSERT_NE(got.find("<K140,"), std::string::npos) << got;
        drain(tcp, 200);
        // A command sent while the reset runs is answered once it is over: then the line
        // protocol is in place.
        ASSERT_TRUE(sendAll(tcp, "<Z><K140?>"));
        got = readUntil(tcp, "<K140,", 20000);
        ASSERT_NE(got.find("<K140,"), std::string::npos) << got << reader.console();
    }

    void put(const std::string& bytes) { ASSERT_TRUE(sendAll(line, bytes)); }
    // The next item the line sends: `length` tells how long the complete item at the
    // front of what arrived is (0: not complete yet). What follows it stays for the
    // next take; at the deadline, whatever came.
    std::string take(const std::function<size_t(const std::string&)>& length, int timeoutMs = 3000) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (size_t n = length(arrived_)) {
                std::string item = arrived_.substr(0, n);
                arrived_.erase(0, n);
                return item;
            }
            int left = msLeft(end);
            std::string more = left > 0 ? readUntil(line, [](const std::string& g) { return !g.empty(); }, left) : "";
            if (more.empty()) break;
            arrived_ += more;
        }
        std::string rest;
        rest.swap(arrived_);
        return rest;
    }
    std::string takeBytes(size_t n, int timeoutMs = 3000) {
        return take([n](const std::string& g) { return g.size() >= n ? n : 0; }, timeoutMs);
    }
    // One complete STX ... ETX LRC block, or a lone EOT when nothing waits.
    std::string takeBlock(int timeoutMs = 3000) {
        return take([](const std::string& g) -> size_t {
            if (!g.empty() && g[0] == RES) return 1;
            size_t etx = g.find(ETX);
            return etx != std::string::npos && g.size() > etx + 1 ? etx + 2 : 0;
        }, timeoutMs);
    }
    // Everything the line sends until it has been quiet for quietMs.
    std::string quiet(int quietMs) {
        std::string rest;
        rest.swap(arrived_);
        return rest + drain(line, quietMs);
    }

    // Polls until a block comes (EOT: nothing waits yet); the block, or "" at the
    // deadline.
    std::string pollForBlock(int timeoutMs = 10000) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (msLeft(end) > 0) {
            put({RES, kPoll, REQ});
            std::string got = takeBlock();
            if (!got.empty() && got[0] == STX) return got;
            if (got != std::string(1, RES)) return got;   // neither: show it
            ::poll(nullptr, 0, 50);
        }
        return "";
    }
    // Polling mode at address 1 with these further settings; returns once the protocol
    // answers a poll (the reset after <Z> has run).
    void startPolling(const std::string& settings) {
        ASSERT_NO_FATAL_FAILURE(configure("<K140,5,1>" + settings));
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(20000);
        while (msLeft(end) > 0) {
            put({RES, kPoll, REQ});
            if (takeBytes(1, 500) == std::string(1, RES)) return;
        }
        FAIL() << "the polling protocol never answered\n" << reader.console();
    }
    void expectByte(char c, int timeoutMs = 3000) {
        EXPECT_EQ(printable(takeBytes(1, timeoutMs)), printable(std::string(1, c)));
    }
    // A poll that finds nothing waiting.
    void expectNothingWaits() {
        put({RES, kPoll, REQ});
        expectByte(RES);
    }
    // STX, the command, ETX and its LRC (or a wrong one).
    void sendCommand(const std::string& command, bool goodLrc = true) {
        std::string body = command + ETX;
        put(std::string(1, STX) + body + static_cast<char>(goodLrc ? lrcOf(body) : lrcOf(body) ^ 0x40));
    }
    // A selection (acknowledged) and one command.
    void selectAndSend(const std::string& command, bool goodLrc = true) {
        put({RES, kSelect, REQ});
        ASSERT_EQ(takeBytes(1), std::string(1, ACK));
        sendCommand(command, goodLrc);
    }
    // A command run through a selection (ACK, then RES), and the block a poll collects.
    std::string replyTo(const std::string& command) {
        selectAndSend(command);
        expectByte(ACK);
        put({RES});
        return pollForBlock();
    }
    // ACK to a block: the reader ends the exchange with RES.
    void acknowledge() {
        put({ACK});
        expectByte(RES);
    }
    // The status byte over TCP (<?> answers "<?/XX>"); earlier replies are skipped.
    int statusByte() {
        drain(tcp, 100);
        if (!sendAll(tcp, "<?>")) return -1;
        std::string got = readUntil(tcp, [](const std::string& g) {
            size_t at = g.find("<?/");
            return at != std::string::npos && g.find('>', at) != std::string::npos;
        }, 3000);
        size_t at = got.find("<?/");
        return at == std::string::npos ? -1 : std::stoi(got.substr(at + 3, 2), nullptr, 16);
    }
};

TEST_F(LineProtocolTest, PollingModeAnswersItsOwnPollAndRunsASelectedCommand) {
    ASSERT_NO_FATAL_FAILURE(startPolling("<K143,100>"));
    // Another reader's poll (address 2) and select go unanswered: the first byte back
    // answers our own poll, and says nothing waits.
    put({RES, 30, REQ, RES, 31, REQ, RES, kPoll, REQ});
    expectByte(RES);
    // The command runs when the selection ends; its reply waits for a poll.
    EXPECT_EQ(printable(replyTo("<K200?>")), printable(stxBlock("<K200,4,1,1>\r\n"))) << reader.console();
    acknowledge();
    expectNothingWaits();   // delivered once
}

TEST_F(LineProtocolTest, ACommandWithAWrongLrcIsNakedAndNeverRuns) {
    ASSERT_NO_FATAL_FAILURE(startPolling("<K143,100>"));
    selectAndSend("<K141?>", false);
    expectByte(NAK);
    // The host sends its next command right: only that one is answered.
    sendCommand("<K142?>");
    expectByte(ACK);
    put({RES});
    EXPECT_EQ(printable(pollForBlock()), printable(stxBlock("<K142,1,^M^J>\r\n"))) << reader.console();
    acknowledge();
}

TEST_F(LineProtocolTest, ABlockIsRepeatedOnNakAndGivenUpAfterFourTries) {
    ASSERT_NO_FATAL_FAILURE(startPolling("<K143,100>"));
    std::string first = replyTo("<K100?>");
    ASSERT_EQ(first.rfind(std::string(1, STX) + "<K100,", 0), 0u) << printable(first);
    for (int nak = 1; nak <= 3; ++nak) {
        SCOPED_TRACE(nak);
        put({NAK});
        EXPECT_EQ(printable(takeBlock()), printable(first));
    }
    // The fourth NAK ends the exchange, and the reply is gone.
    put({NAK});
    expectByte(RES);
    expectNothingWaits();
}

TEST_F(LineProtocolTest, ASilentHostIsAskedAgainThreeTimesThenTheBlockIsDropped) {
    // K143 counts tens of milliseconds: half a second between the reader's questions.
    ASSERT_NO_FATAL_FAILURE(startPolling("<K143,50>"));
    std::string block = replyTo("<K100?>");
    ASSERT_EQ(block.rfind(std::string(1, STX) + "<K100,", 0), 0u) << printable(block);
    // No answer from the host: REQ on each time-out, then RES ends the exchange, four
    // time-outs of 500 ms after the block was sent (1 ms units would take 0.2 s).
    Clock::time_point sent = Clock::now();
    EXPECT_EQ(printable(takeBytes(4, 8000)), printable(std::string{REQ, REQ, REQ, RES}));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count(), 1500);
    expectNothingWaits();
}

TEST_F(LineProtocolTest, ResultsWaitForPollsInOrderAndAFullQueueReportsItsLoss) {
    ASSERT_NO_FATAL_FAILURE(startPolling("<K143,100><K714,1,NR-0>"));
    EXPECT_EQ(statusByte() & 0x10, 0);
    // Eight results while nobody polls; each also reaches TCP, where the test waits
    // for it.
    for (int i = 1; i <= 8; ++i) {
        std::string text = "NR-" + std::to_string(i);
        SCOPED_TRACE(text);
        ASSERT_TRUE(sendAll(tcp, "<K714,1," + text + ">< >"));
        std::string got = readUntil(tcp, text + "\r\n", 5000);
        ASSERT_NE(got.find(text + "\r\n"), std::string::npos) << got << reader.console();
    }
    // Seven were kept: the oldest gave way, and the status byte says so.
    EXPECT_EQ(statusByte() & 0x10, 0x10);
    for (int i = 2; i <= 8; ++i) {
        SCOPED_TRACE(i);
        put({RES, kPoll, REQ});
        EXPECT_EQ(printable(takeBlock()), printable(stxBlock("NR-" + std::to_string(i) + "\r\n")));
        acknowledge();
    }
    expectNothingWaits();
}

TEST_F(LineProtocolTest, RepliesThatDoNotFitThePendingBufferAreReported) {
    ASSERT_NO_FATAL_FAILURE(startPolling("<K143,100>"));
    EXPECT_EQ(statusByte() & 0x10, 0);
    // Twenty queries in one command: their replies pass the 255 bytes one block holds.
    std::string queries;
    for (int i = 0; i < 20; ++i) queries += "<K100?>";
    std::string block = replyTo(queries);
    ASSERT_EQ(block.rfind(std::string(1, STX) + "<K100,", 0), 0u) << printable(block);
    // The block is whole (ETX and a right LRC) and holds only whole replies.
    ASSERT_GE(block.size(), 3u);
    EXPECT_EQ(block[block.size() - 2], ETX);
    EXPECT_EQ(block.back(), lrcOf(block.substr(1, block.size() - 2)));
    EXPECT_LE(block.size(), 1 + 255 + 2 + 2u);
    acknowledge();
    EXPECT_EQ(statusByte() & 0x10, 0x10) << reader.console();
}

class AckNakTest : public LineProtocolTest {
protected:
    // ACK/NAK with the K147 defaults: no STX, ETX or RES; K140 turns the LRC on.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LineProtocolTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(configure("<K140,4><K143,100><K714,1,NO READ>"));
        // Until the reset has run the port still speaks point-to-point.
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(20000);
        std::string first;
        while (msLeft(end) > 0) {
            put(withLrc("<K100?>"));
            first = takeBytes(1, 1000);
            if (first == std::string(1, ACK)) break;
            quiet(100);
        }
        ASSERT_EQ(printable(first), printable(std::string(1, ACK))) << reader.console();
        std::string reply = takeReply();
        ASSERT_EQ(reply.rfind("<K100,", 0), 0u) << printable(reply);
        put({ACK});
    }
    static std::string withLrc(const std::string& text) { return text + lrcOf(text); }
    // One reply: its text to the postamble, then the LRC byte.
    std::string takeReply(int timeoutMs = 3000) {
        return take([](const std::string& g) -> size_t {
            size_t nl = g.find("\r\n");
            return nl != std::string::npos && g.size() > nl + 2 ? nl + 3 : 0;
        }, timeoutMs);
    }
};

TEST_F(AckNakTest, AReplyGoesOutAtOnceAndIsRepeatedOnNakUntilAcknowledged) {
    put(withLrc("<K142?>"));
    expectByte(ACK);
    std::string reply = takeReply();
    EXPECT_EQ(printable(reply), printable(withLrc("<K142,1,^M^J>\r\n")));
    for (int nak = 1; nak <= 3; ++nak) {
        SCOPED_TRACE(nak);
        put({NAK});
        EXPECT_EQ(printable(takeReply()), printable(reply));
    }
    put({ACK});
    EXPECT_EQ(printable(quiet(300)), "");
}

TEST_F(AckNakTest, AWrongLrcIsNakedAndTheCommandDropped) {
    std::string bad = "<K141?>";
    bad += static_cast<char>(lrcOf(bad) ^ 1);
    put(bad);
    expectByte(NAK);
    put(withLrc("<K142?>"));
    expectByte(ACK);
    EXPECT_EQ(printable(takeReply()), printable(withLrc("<K142,1,^M^J>\r\n")));
    put({ACK});
    EXPECT_EQ(printable(quiet(300)), "");
}

TEST_F(AckNakTest, AResultIsSentWithoutAPoll) {
    ASSERT_TRUE(sendAll(tcp, "< >"));
    EXPECT_EQ(printable(takeReply(5000)), printable(withLrc("NO READ\r\n"))) << reader.console();
    put({ACK});
    EXPECT_EQ(printable(quiet(300)), "");
}

}  // namespace
