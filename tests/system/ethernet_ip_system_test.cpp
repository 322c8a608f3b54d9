// The reader as an EtherNet/IP adapter, driven by real originators: a Python peer
// (scapy's EtherNet/IP layers and hand-built frames: explicit messages, ListIdentity
// over UDP, class-1 IO, the File object), node's st-ethernet-ip client, and tshark's
// enip and cip dissectors over a capture of the traffic.
#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

using systest::ReaderProcess;

namespace {

using Shell = systest::ShellResult;
Shell run(const std::string& command) { return systest::runShell(command); }
bool have(const std::string& tool) { return systest::haveTool(tool); }

class EthernetIpSystemTest : public ::testing::Test {
protected:
    ReaderProcess reader;

    void SetUp() override {
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n"), std::string::npos) << reader.console();
    }
    int offset() const { return reader.portOffset(); }
    std::string sd() const { return reader.stateDir() + "/state/sd0"; }

    // One scenario of the Python peer; every check it makes is printed.
    void peer(const std::string& scenario) {
        if (run("/usr/bin/python3 -c 'import scapy.contrib.enipTCP'").exitCode != 0)
            GTEST_SKIP() << "python3-scapy is not installed (scripts/install-deps installs it)";
        Shell r = run("/usr/bin/python3 " EIP_PEER " " + scenario + " --offset " + std::to_string(offset()) + " --sd " +
                    sd());
        EXPECT_EQ(r.exitCode, 0) << r.out << "\nconsole:\n" << reader.console().substr(0, 4000);
    }
};

TEST_F(EthernetIpSystemTest, IdentityByListIdentityOverTcpAndUdpAndGetAttributeAll) { peer("identity"); }

TEST_F(EthernetIpSystemTest, AssembliesHoldTheCycleAndOutputAssembliesDriveTheReader) { peer("assemblies"); }

TEST_F(EthernetIpSystemTest, TextChannelOfClass68) { peer("text_channel"); }

TEST_F(EthernetIpSystemTest, CyclicIoAt20msWithRunIdleThenForwardClose) { peer("cyclic_io"); }

TEST_F(EthernetIpSystemTest, FileObjectUploadDownloadAndBadChecksum) { peer("file_object"); }

TEST_F(EthernetIpSystemTest, MalformedEncapsulationKeepsTheSession) { peer("malformed"); }

TEST_F(EthernetIpSystemTest, TcpIpAndEthernetLinkObjects) { peer("tcpip_objects"); }

// A PLC's text command sent while the reader starts is held until the reader takes
// commands, as on the TCP servers.
TEST(EthernetIpStartTest, TextSentDuringTheStartRunsOnceTheEngineIsLoaded) {
    if (systest::runShell("/usr/bin/python3 -c 'import scapy.contrib.enipTCP'").exitCode != 0)
        GTEST_SKIP() << "python3-scapy is not installed (scripts/install-deps installs it)";
    ReaderProcess reader;
    Shell r = run("/usr/bin/python3 " EIP_PEER " early_text --offset " + std::to_string(reader.portOffset()));
    EXPECT_EQ(r.exitCode, 0) << r.out << "\nconsole:\n" << reader.console().substr(0, 4000);
}

// node's st-ethernet-ip client (installed by its own script into the build folder).
TEST_F(EthernetIpSystemTest, StEthernetIpReadsIdentityAndTalksToTheTextChannel) {
    if (!have("node") || !have("npm")) GTEST_SKIP() << "node and npm are needed for st-ethernet-ip";
    Shell install = run("sh " EIP_NODE_SETUP " " EIP_NODE_DIR);
    if (install.exitCode != 0) GTEST_SKIP() << "st-ethernet-ip could not be installed:\n" << install.out;
    // Serial-data triggering, so that no read result is taken for the reply.
    int fd = systest::connectTcp(2001 + offset());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(systest::sendAll(fd, "<K200,4><K200?>"));
    std::string set = systest::readUntil(fd, "<K200,4", 10000);
    ASSERT_NE(set.find("<K200,4"), std::string::npos) << set;
    systest::drain(fd, 700);
    ::close(fd);
    Shell r = run("NODE_PATH=" EIP_NODE_DIR "/node_modules node " EIP_NODE_PEER " " + std::to_string(44818 + offset()));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("vendor="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reply=<K200,"), std::string::npos) << r.out;
}

// tshark decodes a capture of the peer's traffic without a malformed packet or warning.
TEST_F(EthernetIpSystemTest, TsharkDecodesTheTrafficCleanly) {
    if (!have("tshark")) GTEST_SKIP() << "tshark is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    std::string tcp = std::to_string(44818 + offset()), io = std::to_string(2222 + offset());
    std::string pcap = reader.stateDir() + "/eip.pcapng";
    std::string filter = "tcp port " + tcp + " or udp port " + tcp + " or udp port " + io;
    // The capture runs until the peer is done.
    systest::TsharkCapture capture("lo", filter, pcap);
    if (!capture.ready()) GTEST_SKIP() << "tshark cannot capture here: " << capture.why();
    // The traffic of well-formed exchanges (the malformed-header scenario is left out:
    // its frames are meant to be odd).
    for (const char* scenario : {"identity", "text_channel", "tcpip_objects", "cyclic_io"}) {
        Shell r = run("/usr/bin/python3 " EIP_PEER " " + std::string(scenario) + " --offset " +
                    std::to_string(offset()));
        EXPECT_EQ(r.exitCode, 0) << r.out;
    }
    capture.stop();
    std::string decode = "tshark -r " + pcap + " -d tcp.port==" + tcp + ",enip -d udp.port==" + tcp +
                         ",enip -d udp.port==" + io + ",cipio";
    Shell fields = run(decode + " -T fields -e enip.command -e cip.sc");
    for (const char* command : {"0x0063", "0x0065", "0x006f", "0x0004"})
        EXPECT_NE(fields.out.find(command), std::string::npos) << "no " << command << " in\n" << fields.out;
    Shell io_frames = run(decode + " -Y cipio -T fields -e frame.number");
    EXPECT_GT(io_frames.out.size(), 100u) << "no class-1 frames decoded";
    Shell faults = run(decode + " -Y '_ws.malformed || _ws.expert.severity >= warning' -T fields -e frame.number "
                              "-e _ws.expert.message -e _ws.col.Info 2>/dev/null | head -20");
    EXPECT_EQ(faults.out.substr(0, 3000), "") << "tshark found faults";
}

}  // namespace
