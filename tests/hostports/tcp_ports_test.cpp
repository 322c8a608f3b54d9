// The TCP command servers end to end: a host's bytes through "t_ethRx", the ring, the
// command task's dispatch and back through the transmit queue and "t_ethTx".
#include "host_fixture.h"

namespace hosttest {
namespace {

// Plays the hosts with loopback sockets against the running Ethernet and command tasks. A "T"
// frame is answered on the port it came from, while a "B" frame goes out on every enabled port,
// which lets the tests tell replies from broadcasts. The test shares gEthPort and gPort with those
// tasks and waits on their fields for an accept, a stored piece or a close before the next step,
// because the host's own calls return earlier than that.
class TcpPortsTest : public HostPortsTest {};

TEST_F(TcpPortsTest, FramesAreCutFromWhateverTheHostSends) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;   // sent one after another
        const char* reply;
    };
    // The handler sees the text after "T" with its ">", so "<T", "a", "b>" is answered with
    // "R:ab>". In "xx<abc<Tq>" the second "<" starts the frame afresh and drops "abc".
    const Case kCases[] = {
        {"split across reads", {"<T", "a", "b>"}, "R:ab>\r\n"},
        {"garbage before <", {"xx<abc<Tq>"}, "R:q>\r\n"},
        {"two frames in one read", {"<T1><T2>"}, "R:1>\r\nR:2>\r\n"},
    };
    runTask(100, [&] {
        startPorts();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            int s = tcpConnect(tcp1());
            ASSERT_GE(s, 0);
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                // Taken before sending; read afterwards, the index could already include the piece
                // and the wait would never end well.
                uint16_t before = gPort[ETH_SER_TCP_PORT_1].wWriteIndex;
                sendAll(s, c.pieces[i]);
                // Each piece is in the ring before the next leaves the host.
                if (i + 1 < c.pieces.size()) {
                    ASSERT_TRUE(waitFor([&] { return gPort[ETH_SER_TCP_PORT_1].wWriteIndex != before; }));
                }
            }
            EXPECT_EQ(readFor(s, strlen(c.reply)), c.reply);
            close(s);
            // The next case connects to the same server, so the old client must be gone first.
            ASSERT_TRUE(waitFor([] { return gEthPort[0].sock < 0; }));
        }
    });
}

TEST_F(TcpPortsTest, AReplyGoesOnlyToThePortThatAsked) {
    runTask(100, [&] {
        startPorts();
        int a = tcpConnect(tcp1()), b = tcpConnect(tcp2());
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_TRUE(waitFor([] { return gEthPort[0].sock >= 0 && gEthPort[1].sock >= 0; }));
        sendAll(a, "<Tone>");
        EXPECT_EQ(readFor(a, 8), "R:one>\r\n");
        // A broadcast that follows reaches server 2 first thing: the reply never did.
        sendAll(b, "<Bnews>");
        // The broadcast handler drops the closing ">", so "news>" leaves as "news" plus CR and LF,
        // six bytes.
        EXPECT_EQ(readFor(b, 6), "news\r\n");
        EXPECT_EQ(readFor(a, 6), "news\r\n");
        close(a);
        close(b);
    });
}

TEST_F(TcpPortsTest, ASecondClientReplacesTheFirst) {
    runTask(100, [&] {
        startPorts();
        int a = tcpConnect(tcp1());
        ASSERT_TRUE(waitFor([] { return gEthPort[0].sock >= 0; }));
        int first = gEthPort[0].sock;
        int b = tcpConnect(tcp1());
        // Tells the clients apart by descriptor. This relies on the new connection being accepted
        // while the old one is still open, as a number closed first could be handed out again.
        ASSERT_TRUE(waitFor([&] { return gEthPort[0].sock >= 0 && gEthPort[0].sock != first; }));
        EXPECT_EQ(readFor(a, 1, 2000), "");   // closed by the reader: end of stream
        sendAll(b, "<Tb>");
        EXPECT_EQ(readFor(b, 6), "R:b>\r\n");
        close(a);
        close(b);
    });
}

TEST_F(TcpPortsTest, AHostThatLeavesInAnOpenFrameSpoilsNothing) {
    runTask(100, [&] {
        startPorts();
        int a = tcpConnect(tcp1());
        sendAll(a, "<Thalf");
        // Makes sure the reader is inside the frame before the host leaves; otherwise the close
        // could come before the bytes were handled.
        ASSERT_TRUE(waitFor([] { return gPort[ETH_SER_TCP_PORT_1].bInFrame == 1; }));
        close(a);
        ASSERT_TRUE(waitFor([] { return gEthPort[0].sock < 0; }));
        int b = tcpConnect(tcp1());
        sendAll(b, "<Tnext>");
        EXPECT_EQ(readFor(b, 9), "R:next>\r\n");
        close(b);
    });
}

TEST_F(TcpPortsTest, AClientThatNeverReadsIsDroppedAndTheOtherPortGoesOn) {
    runTask(100, [&] {
        startPorts();
        gEthSendWaitTicks = 200;
        // The small receive buffer is set before connecting, so the unread connection fills up
        // after little data.
        int stuck = tcpConnect(tcp1(), 4096);
        int other = tcpConnect(tcp2());
        ASSERT_TRUE(waitFor([] { return gEthPort[0].sock >= 0 && gEthPort[1].sock >= 0; }));
        std::string block(16384, 'x');
        int sent = 0;
        // Offers at most 200 blocks of 16,384 bytes, about 3.2 million, and stops early once the
        // client is dropped or marked for dropping.
        for (int i = 0; i < 200 && gEthPort[0].sock >= 0 && !gEthPort[0].dropClient; ++i)
            sent += Eth_Send(ETH_SER_TCP_PORT_1, block.data(), static_cast<int>(block.size()), 1);
        // Some data must have been accepted first, which shows that the client was connected and
        // was dropped for not reading.
        EXPECT_GT(sent, 0);
        ASSERT_TRUE(waitFor([] { return gEthPort[0].sock < 0; }));
        // Output for the dropped client is discarded, not queued for the next one.
        EXPECT_EQ(Eth_Send(ETH_SER_TCP_PORT_1, "late", 4, 1), 0);
        sendAll(other, "<Tok>");
        EXPECT_EQ(readFor(other, 7), "R:ok>\r\n");
        close(stuck);
        close(other);
    });
}

TEST_F(TcpPortsTest, BytesThatNeverStartAFrameDoNotFillTheRing) {
    runTask(100, [&] {
        startPorts();
        int s = tcpConnect(tcp1());
        std::string junk(20000, 'j');
        // More than twice what the ring holds. If these bytes stayed there, no room would be left
        // for the frame that follows.
        for (int i = 0; i < 8; ++i) sendAll(s, junk);   // 160,000 bytes, no "<"
        sendAll(s, "<Tafter>");
        EXPECT_EQ(readFor(s, 10, 5000), "R:after>\r\n");
        close(s);
    });
}

TEST_F(TcpPortsTest, SocketErrorsKeepOrReplaceTheSocketByTheirMeaning) {
    struct Case {
        int err;
        bool kept;
    };
    // The first four errors leave the listening socket in place and return 0; the other three
    // close it and return 1.
    const Case kCases[] = {{EINVAL, true}, {EFAULT, true}, {EOPNOTSUPP, true}, {EAGAIN, true},
                           {ECONNRESET, false}, {ENETDOWN, false}, {EIO, false}};
    runTask(100, [&] {
        startPorts();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.err);
            ASSERT_TRUE(waitFor([] { return gEthPort[0].listenSock >= 0; }));
            int listen = gEthPort[0].listenSock;
            EXPECT_EQ(HandleSocketError(listen, c.err), c.kept ? 0 : 1);
            // Has to be checked before the wait below, since after it the server is listening
            // again in either case.
            EXPECT_EQ(gEthPort[0].listenSock >= 0, c.kept);
            // A server whose socket failed listens again, on the same port.
            ASSERT_TRUE(waitFor([] { return gEthPort[0].listenSock >= 0; }));
            int s = tcpConnect(tcp1());
            ASSERT_GE(s, 0);
            sendAll(s, "<Tx>");
            EXPECT_EQ(readFor(s, 6), "R:x>\r\n");
            close(s);
            ASSERT_TRUE(waitFor([] { return gEthPort[0].sock < 0; }));
        }
        // The UDP socket comes back too.
        HandleSocketError(gEthPort[2].sock, ECONNRESET);
        EXPECT_TRUE(waitFor([] { return gEthPort[2].sock >= 0; }));
    });
}

}  // namespace
}  // namespace hosttest
