// The receive rings and the receivers' frame rules, driven through the receivers.
#include "host_fixture.h"

#include "board/boot_log.h"

namespace hosttest {
namespace {

// Feeds bytes straight into the receivers, with no sockets or serial device, and checks what lands
// in the rings and which event is raised. SetUp empties the ring of each port and clears the
// status byte, so a test starts without leftovers. Test bodies run inside a kernel task; those
// that look at events first create Event_CmdRec there, since the receivers signal finished frames
// through it. Results are read back from gPort, the event group and the boot log.
class ReceivePathTest : public vxtest::KernelTest {
protected:
    void SetUp() override {
        vxtest::KernelTest::SetUp();
        for (uint8_t p = 0; p < NUM_PORTS; ++p) InitPortStruct(p);
        gbStatusByte = 0;
    }
    // Copies the unread bytes from the read index up to the write index and moves neither, so a
    // test can look repeatedly. Equal indexes mean an empty ring and give an empty string.
    static std::string ring(uint8_t port) {
        const PORT_STRUCT& p = gPort[port];
        std::string s;
        for (uint16_t i = p.wReadIndex; i != p.wWriteIndex; i = i + 1 >= RX_RING_SIZE ? 0 : i + 1)
            s.push_back(static_cast<char>(p.abRing[i]));
        return s;
    }
    static std::string bootLog() { return std::string(BL_Buffer, strnlen(BL_Buffer, BL_BUFFER_SIZE)); }
};

TEST_F(ReceivePathTest, TheRingHolds64999BytesAndDropsTheNext) {
    // One slot stays free to tell a full ring from an empty one, so the 65,000th byte is refused.
    // The refusal returns 0, sets the overflow bit and leaves the count alone; the log shows the
    // lost character in hex, "Z" as 5A.
    runTask(100, [] {
        for (int i = 0; i < 64999; ++i) ASSERT_EQ(StuffRxBuf('a', ETH_SER_TCP_PORT_2), 1);
        EXPECT_EQ(gbStatusByte & STATUS_RX_OVERFLOW, 0);
        EXPECT_EQ(StuffRxBuf('Z', ETH_SER_TCP_PORT_2), 0);
        EXPECT_NE(gbStatusByte & STATUS_RX_OVERFLOW, 0);
        EXPECT_EQ(RxRingCount(gPort[ETH_SER_TCP_PORT_2]), 64999);
        EXPECT_NE(bootLog().find("ERROR: COMM OVERFLOW on Port#=5 ETH_SER_TCP_PORT_2 Char=[5A] !!!"), std::string::npos);
    });
}

TEST_F(ReceivePathTest, AnOverflowAtIndexZeroKeepsTheRingConsistent) {
    runTask(100, [] {
        PORT_STRUCT& p = gPort[USB_PORT];
        p.wReadIndex = 0;
        p.wWriteIndex = 64999;
        EXPECT_EQ(StuffRxBuf('x', USB_PORT), 0);   // the slot after 64,999 is 0: full
        EXPECT_EQ(p.wWriteIndex, 64999);
        // Reading one byte frees slot 0, so the next store goes into slot 64,999 and the write
        // index wraps to 0.
        p.wReadIndex = 1;
        EXPECT_EQ(StuffRxBuf('y', USB_PORT), 1);
        EXPECT_EQ(p.wWriteIndex, 0);
    });
}

TEST_F(ReceivePathTest, UdpKeepsOnlyDiscoveryFrames) {
    struct Case {
        const char* name;
        std::string datagram;
        bool signalled;
        const char* kept;
    };
    const Case kCases[] = {
        {"op 19", "<op,19,1>", true, "<op,19,1>"},
        {"op 019", "<op,019,1>", true, "<op,019,1>"},
        {"bytes before < dropped", "zz<op,19,x>", true, "<op,19,x>"},
        {"other operation", "<op,20,1>", false, ""},
        {"too long", "<op,19," + std::string(300, 'a') + ">", false, ""},
    };
    runTask(100, [&] {
        ASSERT_EQ(NU_Create_Event_Group(&Event_CmdRec, "ev_com"), 0);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            // Each case starts with an empty ring and no open frame, so its result does not depend
            // on the row before.
            InitPortStruct(ETH_UDP_PORT);
            UNSIGNED got = 0;
            EthRxAppData(ETH_UDP_PORT, reinterpret_cast<const uint8_t*>(c.datagram.data()),
                         static_cast<int>(c.datagram.size()));
            ReadEventFlags(&Event_CmdRec, EVCOM_ALL, &got, 3, 0);
            EXPECT_EQ(got == EVCOM_UDP, c.signalled);
            // A refused datagram may leave bytes behind; what matters is that no closing ">" is
            // stored, as that would complete a frame. The empty "kept" text of those rows is
            // therefore not compared.
            if (c.signalled) EXPECT_EQ(ring(ETH_UDP_PORT), c.kept);
            else EXPECT_EQ(ring(ETH_UDP_PORT).find('>'), std::string::npos);
        }
        // A refused datagram does not cost the next one its frame.
        InitPortStruct(ETH_UDP_PORT);
        std::string bad = "<op,20,1>", good = "<op,19,2>";
        EthRxAppData(ETH_UDP_PORT, reinterpret_cast<const uint8_t*>(bad.data()), 9);
        EthRxAppData(ETH_UDP_PORT, reinterpret_cast<const uint8_t*>(good.data()), 9);
        // The whole ring is compared, so nothing of the refused datagram may remain in front of
        // the good frame.
        EXPECT_EQ(ring(ETH_UDP_PORT), good);
    });
}

TEST_F(ReceivePathTest, RestBuffersKeepOnlyTheFrame) {
    runTask(100, [] {
        ASSERT_EQ(NU_Create_Event_Group(&Event_CmdRec, "ev_com"), 0);
        std::string b = "junk<K200?>tail";
        EthRestCommandRx(reinterpret_cast<const uint8_t*>(b.data()), static_cast<int>(b.size()));
        // Both the bytes before "<" and those after ">" are dropped.
        EXPECT_EQ(ring(ETH_REST_PORT), "<K200?>");
        UNSIGNED got = 0;
        ReadEventFlags(&Event_CmdRec, EVCOM_ALL, &got, 3, 0);
        EXPECT_EQ(got, EVCOM_REST);
        // Nothing is taken while a binary transfer owns a port.
        gPort[MAIN_PORT].bBinaryMode = 1;
        // The first frame was never taken out of the ring, so finding exactly one copy afterwards
        // shows that this second call stored nothing.
        EthRestCommandRx(reinterpret_cast<const uint8_t*>(b.data()), static_cast<int>(b.size()));
        EthRxAppData(ETH_UDP_PORT, reinterpret_cast<const uint8_t*>("<op,19,>"), 8);
        EXPECT_EQ(ring(ETH_REST_PORT), "<K200?>");
        EXPECT_EQ(ring(ETH_UDP_PORT), "");
    });
}

TEST_F(ReceivePathTest, TcpStoresBytesOutsideFramesAndSignalsOnClose) {
    runTask(100, [] {
        ASSERT_EQ(NU_Create_Event_Group(&Event_CmdRec, "ev_com"), 0);
        struct Case {
            uint8_t port;
            UNSIGNED bit;
        };
        // The three ports share one event group. Reading the bit at the end of a pass must also
        // clear it, or the next port would fail its check that an open frame signals nothing.
        for (Case c : {Case{ETH_SER_TCP_PORT_1, EVCOM_TCP1}, Case{ETH_SER_TCP_PORT_2, EVCOM_TCP2},
                       Case{ETH_IP_PORT_1, EVCOM_EIP}}) {
            EthRxAppData(c.port, reinterpret_cast<const uint8_t*>("ab<K1"), 5);
            UNSIGNED got = 0;
            EXPECT_EQ(ReadEventFlags(&Event_CmdRec, EVCOM_ALL, &got, 3, 0), 0);
            EthRxAppData(c.port, reinterpret_cast<const uint8_t*>(">"), 1);
            ReadEventFlags(&Event_CmdRec, EVCOM_ALL, &got, 3, 0);
            EXPECT_EQ(got, c.bit);
            // Unlike the UDP and REST receivers, these ports keep the "ab" in front of the frame;
            // cutting it off is left to whoever reads the ring.
            EXPECT_EQ(ring(c.port), "ab<K1>");
        }
    });
}

TEST_F(ReceivePathTest, BarcodeCharactersFormFramesOnPort10) {
    runTask(100, [] {
        ASSERT_EQ(NU_Create_Event_Group(&Event_CmdRec, "ev_com"), 0);
        // The receiver takes one character per call and must carry the frame state from call to
        // call; the event is checked once ">" has gone in.
        for (char c : std::string("<K141,1>")) BarcodeRx(static_cast<uint8_t>(c));
        UNSIGNED got = 0;
        ReadEventFlags(&Event_CmdRec, EVCOM_ALL, &got, 3, 0);
        EXPECT_EQ(got, EVCOM_BARCODE);
        EXPECT_EQ(ring(BARCODE_PORT), "<K141,1>");
    });
}

}  // namespace
}  // namespace hosttest
