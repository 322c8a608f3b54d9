// The reader as a PROFINET IO device on a real wire: one end of a veth pair given to the
// reader (--pnio-if), the other inside a network namespace the test makes, where a Python
// controller built on scapy's pnio_dcp, pnio and pnio_rpc layers speaks DCP, the
// connect and record RPC and cyclic frames; tshark's pn_dcp, pn_rt and pn_io dissectors
// decode a capture of it. Also the firmware download over TCP 999 and its refusals.
#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using systest::ReaderProcess;

namespace {

namespace fs = std::filesystem;

using Shell = systest::ShellResult;
Shell run(const std::string& command) { return systest::runShell(command); }
bool have(const std::string& tool) { return systest::haveTool(tool); }

// A veth pair: "pa<pid>" for the reader, "pb<pid>" with 192.168.77.1/24 inside the
// namespace "pnio<pid>". Removed with everything in it at the end.
class Wire {
public:
    Wire() {
        std::string id = std::to_string(::getpid());
        ns = "pnio" + id;
        a = "pa" + id;
        b = "pb" + id;
        Shell r = run("ip netns add " + ns + " && ip link add " + a + " type veth peer name " + b + " && ip link set " +
                      b + " netns " + ns + " && ip link set " + a + " up && ip netns exec " + ns + " ip link set " +
                      b + " up && ip netns exec " + ns + " ip link set lo up && ip netns exec " + ns +
                      " ip addr add 192.168.77.1/24 dev " + b);
        made = r.exitCode == 0;
        why = r.out;
    }
    ~Wire() {
        run("ip link del " + a);
        run("ip netns del " + ns);
    }
    std::string ns, a, b, why;
    bool made = false;
};

std::string skipReason() {
    if (::geteuid() != 0) return "making a network namespace and a veth pair needs root";
    if (!have("ip")) return "iproute2's ip is not installed";
    if (run("/usr/bin/python3 -c 'import scapy.contrib.pnio_rpc, scapy.contrib.pnio_dcp'").exitCode != 0)
        return "python3-scapy is not installed (scripts/install-deps installs it)";
    return "";
}

// The card, the flash and the settings of a reader's state folder (sockets and other
// special files its devices make are left behind: the next start makes its own).
void copyTree(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(from, ec)) {
        fs::path target = fs::path(to) / fs::relative(e.path(), from);
        if (e.is_directory()) fs::create_directories(target, ec);
        else if (e.is_regular_file()) fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << e.path() << ": " << ec.message();
    }
}

std::string hostCommand(int port, const std::string& send, const std::string& until) {
    int fd = systest::connectTcp(port);
    if (fd < 0) return "";
    systest::sendAll(fd, send);
    std::string got = systest::readUntil(fd, until, 10000);
    systest::drain(fd, 500);
    ::close(fd);
    return got;
}

class ProfinetSystemTest : public ::testing::Test {
protected:
    std::unique_ptr<Wire> wire;
    std::unique_ptr<ReaderProcess> reader;
    systest::TempDir saved;   // the card and flash between two power-ons

    void SetUp() override {
        std::string reason = skipReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        wire = std::make_unique<Wire>();
        if (!wire->made) GTEST_SKIP() << "no network namespace or veth pair can be made here: " << wire->why;
        provision();
    }

    // A reader set up as an integrator would before it joins the PROFINET network:
    // a static address, serial-data triggering, PROFINET on and its MAC address.
    void provision() {
        ReaderProcess r;
        ASSERT_NE(r.waitForConsole("COMPLETE\r\n"), std::string::npos) << r.console();
        size_t at = r.console().size();
        std::string got = hostCommand(2001 + r.portOffset(), "<K200,4><K126,1,192.168.77.2,255.255.255.0,0.0.0.0,0><Z>",
                                      "<A?/");
        // The new address takes effect at the next start: the reader restarts itself.
        ASSERT_NE(r.waitForConsole("COMPLETE\r\n", at, 30000), std::string::npos) << got << r.console();
        EXPECT_NE(r.shellPortCall("BP_UpdatePNIOEnable 1").find("value = 0"), std::string::npos);
        EXPECT_NE(r.shellPortCall("sysEnetAddrSet 0x02,0x42,0xac,0x4d,0x00,0x02").find("value = 0"),
                  std::string::npos);
        r.stop();
        copyTree(r.stateDir() + "/state", saved.path());
    }

    // Power-on with the saved card, the reader's end of the wire given to it.
    void powerOn() {
        if (reader) {
            reader->stop();
            copyTree(reader->stateDir() + "/state", saved.path());
        }
        std::string from = saved.path();
        reader.reset();
        reader = std::make_unique<ReaderProcess>([from](const std::string& state) { copyTree(from, state); },
                                                 std::vector<std::string>{"--pnio-if", wire->a});
        ASSERT_NE(reader->waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos) << reader->console();
        ASSERT_NE(reader->console().find("SYSTEM STARTUP FINISHED, OK"), std::string::npos) << reader->console();
    }

    // One scenario of the controller; every check it makes is printed.
    void peer(const std::string& scenario, const std::string& extra = "") {
        Shell r = run("ip netns exec " + wire->ns + " timeout 120 /usr/bin/python3 " PNIO_PEER " " + scenario +
                      " --iface " + wire->b + " --ip 192.168.77.1 " + extra);
        EXPECT_EQ(r.exitCode, 0) << r.out << "\nconsole:\n" << reader->console().substr(0, 6000);
    }
};

TEST_F(ProfinetSystemTest, DcpAndCyclicIoWithAScapyControllerDecodedCleanlyByTshark) {
    powerOn();
    if (!have("tshark")) {
        peer("dcp");
        peer("io");
        GTEST_SKIP() << "tshark is not installed: the capture was not decoded";
    }
    std::string pcap = reader->stateDir() + "/pnio.pcapng";
    systest::TsharkCapture capture(wire->a, "", pcap);
    if (!capture.ready()) GTEST_SKIP() << "tshark cannot capture here: " << capture.why();
    peer("dcp");
    peer("io");
    capture.stop();
    // Well-formed throughout: no malformed frame and nothing above a note, except the
    // controller's own refused name that the device answers with an error by design.
    Shell faults = run("tshark -r " + pcap + " -Y '_ws.malformed || _ws.expert.severity >= warning'");
    EXPECT_EQ(faults.out.find(" PN-"), std::string::npos) << faults.out;
    EXPECT_EQ(faults.out.find("LLDP"), std::string::npos) << faults.out;
    struct Expect {
        const char* filter;
        const char* what;
    };
    const Expect kSeen[] = {
        {"pn_dcp.service_id == 5 && pn_dcp.service_type == 1", "DCP Identify answered"},
        {"pn_dcp.service_id == 4 && pn_dcp.service_type == 1", "DCP Set answered"},
        {"pn_dcp.suboption_device_nameofstation == \"reader-77\"", "the station name in DCP"},
        {"pn_io.opnum == 0 && dcerpc.pkt_type == 2", "the Connect answered"},
        {"pn_io.opnum == 4 && dcerpc.pkt_type == 0 && ip.src == 192.168.77.2", "the device's ApplicationReady"},
        {"pn_io.opnum == 2 && dcerpc.pkt_type == 2", "a record read answered"},
        {"pn_rt.frame_id && eth.src == 02:42:ac:4d:00:02", "the device's cyclic frames"},
        {"lldp && eth.src == 02:42:ac:4d:00:02", "the device's LLDP"},
    };
    for (const Expect& e : kSeen) {
        Shell r = run("(tshark -r " + pcap + " -Y '" + e.filter + "' -T fields -e frame.number 2>/dev/null)");
        EXPECT_NE(r.out.find_first_of("0123456789"), std::string::npos) << e.what;
    }
}

TEST_F(ProfinetSystemTest, NameAndIpSetPermanentlyByDcpAreKeptAcrossARestart) {
    powerOn();
    peer("dcp", "--permanent --device-ip 192.168.77.3 --name line-4-reader");
    // The IP suite reached the boot parameters through the parameter save.
    EXPECT_NE(reader->waitForConsole("Bsp_SetIPAddr(): gRamPara Save Complete"), std::string::npos)
        << reader->console();
    powerOn();
    peer("identify", "--device-ip 192.168.77.3 --name line-4-reader");
    // A temporary name is gone after the next restart.
    peer("dcp", "--device-ip 192.168.77.3 --name temporary-name");
    powerOn();
    peer("identify", "--device-ip 192.168.77.3 --name ''");
}

// ---- firmware download over TCP ------------------------------------------------------------------

class TcpFlashSystemTest : public ::testing::Test {
protected:
    std::unique_ptr<ReaderProcess> reader;
    void SetUp() override {
        // PROFINET on: the download belongs to its stack.
        ReaderProcess first;
        ASSERT_NE(first.waitForConsole("COMPLETE\r\n"), std::string::npos) << first.console();
        EXPECT_NE(first.shellPortCall("BP_UpdatePNIOEnable 1").find("value = 0"), std::string::npos);
        first.stop();
        std::string from = first.stateDir() + "/state";
        reader = std::make_unique<ReaderProcess>([from](const std::string& state) { copyTree(from, state); });
        ASSERT_NE(reader->waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos) << reader->console();
    }
    int port() const { return 999 + reader->portOffset(); }

    // A client: header {0, size, checksum} and the data; what the reader answered before
    // it closed (empty when it sent nothing).
    std::string download(uint32_t size, uint32_t checksum, const std::string& data, bool closeEarly = false) {
        int fd = systest::connectTcp(port(), 10000);
        if (fd < 0) return "<no connection>";
        uint8_t header[12] = {};
        std::memcpy(header + 4, &size, 4);
        std::memcpy(header + 8, &checksum, 4);
        systest::sendAll(fd, std::string(reinterpret_cast<char*>(header), 12));
        ::usleep(200000);   // the header arrives in a receive of its own
        systest::sendAll(fd, data);
        if (closeEarly) ::shutdown(fd, SHUT_WR);
        std::string got = systest::readUntil(fd, [](const std::string& s) { return s.size() >= 40; }, 15000);
        ::close(fd);
        return got;
    }
};

TEST_F(TcpFlashSystemTest, RefusedWhileDisabledThenTruncatedAndDamagedImagesAreRefused) {
    // Off by default: the service does not start and nothing listens.
    std::string said = reader->shellPortCall("TcpAutoFlashEnable");
    EXPECT_NE(reader->waitForConsole("firmware download over TCP is disabled"), std::string::npos) << said;
    EXPECT_LT(systest::connectTcp(port(), 1000), 0);

    EXPECT_NE(reader->shellPortCall("BP_UpdatePNIOTcpFlashEnable 1").find("value = 0"), std::string::npos);
    struct Case {
        const char* what;
        uint32_t size, checksum;
        std::string data;
        bool closeEarly;
        const char* console;   // what the service says
    };
    const Case kCases[] = {
        {"a client that closes before the whole image", 1000, 0, std::string(10, 'x'), true,
         "ERROR connection ended after 10 of 1000 bytes"},
        {"a wrong checksum", 4, 0x12345678, "abcd", false, "ERROR: Wrong Checksum = 0xfffffe76 (0x12345678)"},
        {"a header announcing 4 GiB", 0xFFFFFFFF, 0, "", false, "ERROR image size = -1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        size_t at = reader->console().size();
        reader->shellPortCall("TcpAutoFlashEnable");
        ASSERT_NE(reader->waitForConsole("TCP interface init ... OK", at), std::string::npos);
        std::string reply = download(c.size, c.checksum, c.data, c.closeEarly);
        EXPECT_EQ(reply, "");   // refused without an OK
        EXPECT_NE(reader->waitForConsole(c.console, at), std::string::npos) << reader->console().substr(at);
        EXPECT_NE(reader->waitForConsole("###Error flashing firmware, terminate task", at), std::string::npos);
    }
    // A whole image with the right checksum goes to the kernel updater, which installs it
    // in the launch folder; only then does the client hear OK.
    size_t at = reader->console().size();
    reader->shellPortCall("TcpAutoFlashEnable");
    ASSERT_NE(reader->waitForConsole("TCP interface init ... OK", at), std::string::npos);
    std::string reply = download(4, 0xFFFFFE76, "abcd");
    ASSERT_EQ(reply.size(), 40u);
    EXPECT_EQ(std::string(reply.c_str()), "\nOK, Flashing firmware finished\n");
    EXPECT_NE(reader->waitForConsole("=> RESET your system", at), std::string::npos);
    std::ifstream launched(reader->stateDir() + "/state/sd0/Firmware/Launch/tcpflash.vsf", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(launched)), {}), "abcd");
    EXPECT_FALSE(fs::exists(reader->stateDir() + "/state/sd0/Firmware/tcpflash.vsf"));   // the staged copy
}

}  // namespace
