// The setup tool's UDP port: discovery frames reach the command task, and the reply
// goes back by broadcast (on loopback, the loopback network's broadcast) or directly.
#include "host_fixture.h"

#include <cstring>

namespace hosttest {
namespace {

int gDiscoveries;

// Stands for the setup tool's discovery operation: answers on the port it came from.
uint8_t discoveryHandler(uint8_t port, const char* text, uint16_t length) {
    ++gDiscoveries;
    std::string r = "<op,019," + std::string(text + 5, length - 6) + ",reply>";
    GetTxPermission(port);
    SendRequestData(static_cast<int>(r.size()), reinterpret_cast<const uint8_t*>(r.data()), port, 0);
    AllowTx(port);
    return 0;
}

int udpClient() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);   // a broadcast reply must be able to arrive
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

void sendTo(int s, int port, const std::string& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

class UdpPortTest : public HostPortsTest {
protected:
    // The ports started with the discovery handler, replies sent directly; the tool's
    // socket.
    int startAnsweringDirectly() {
        StdOpsInstall('o', discoveryHandler);
        gDiscoveries = 0;
        startPorts();
        UDP_broardcast_on_respone = 0;
        return udpClient();
    }
};

TEST_F(UdpPortTest, DiscoveryIsAnsweredByBroadcastOrDirectly) {
    runTask(100, [&] {
        StdOpsInstall('o', discoveryHandler);
        startPorts();
        int s = udpClient();
        for (int broadcast : {1, 0}) {
            SCOPED_TRACE(broadcast);
            UDP_broardcast_on_respone = broadcast;
            sendTo(s, udp(), "<op,19,1>");
            EXPECT_EQ(readFor(s, 1), "<op,019,1,reply>");
        }
        close(s);
    });
}

TEST_F(UdpPortTest, OtherDatagramsNeverReachTheCommandTask) {
    runTask(100, [&] {
        int s = startAnsweringDirectly();
        sendTo(s, udp(), "<op,20,1>");
        sendTo(s, udp(), "no frame at all");
        sendTo(s, udp(), "<op,19,2>");
        EXPECT_EQ(readFor(s, 1), "<op,019,2,reply>");
        EXPECT_EQ(gDiscoveries, 1);
        close(s);
    });
}

// Discoveries of two tools that arrive together are both answered: the second frame
// does not throw away the first, which waits unread in the ring, and a refused frame
// between them takes only its own bytes.
TEST_F(UdpPortTest, DiscoveriesThatArriveTogetherAreEachAnswered) {
    runTask(100, [&] {
        int s = startAnsweringDirectly();
        // The command task is held off while all three arrive.
        TASK_Suspend(&task_command_proc);
        sendTo(s, udp(), "<op,19,1>");
        sendTo(s, udp(), "<op,20,9>");
        sendTo(s, udp(), "<op,19,2>");
        ASSERT_TRUE(waitFor([] {
            const PORT_STRUCT& p = gPort[ETH_UDP_PORT];
            return RxRingCount(p) == 2 * std::strlen("<op,19,1>");
        })) << RxRingCount(gPort[ETH_UDP_PORT]);
        TASK_Resume(&task_command_proc);
        std::string got = readFor(s, 2 * std::strlen("<op,019,1,reply>"));
        EXPECT_EQ(got, "<op,019,1,reply><op,019,2,reply>");
        EXPECT_EQ(gDiscoveries, 2);
        close(s);
    });
}

}  // namespace
}  // namespace hosttest
