// Address configuration of the default adapter over the network stand-in: DHCP with
// a simulated server, the link-local fallback, the option hook, the address queries
// and the network random seed.
#include "vx_test.h"

#include <arpa/inet.h>
#include <semLib.h>
#include <fcntl.h>
#include <ioLib.h>
#include <sioLib.h>
#include <unistd.h>

#include <vx/io.h>

#include <cstring>
#include <string>

#include <semLib.h>
// The board start-up creates this lock; here the test does.
SEM_ID g_netConfigDone;
#include "hostports/net_config.h"
#include "net/net.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

namespace {

class NetConfigTest : public vxtest::KernelTest {
protected:
    void SetUp() override {
        vxtest::KernelTest::SetUp();
        netReset();
        RamParaLoadDefaults(&gRamPara);
        g_flshIsCreated = 1;   // the boot parameters stay in RAM
        // A short DHCP attempt keeps the tests in which no server answers from waiting long.
        gDhcpAttemptTicks = 5;
        for (NETWORK_ADAPTER& a : NetworkTable) a.configured = a.initialised = 0;
        gSystemUsesDHCPApipaIp = 0;
    }
    void TearDown() override {
        vxtest::KernelTest::TearDown();
        netReset();
        // One test creates a semaphore here; clearing the pointer keeps the next test from using
        // it after its kernel is gone.
        g_netConfigDone = nullptr;
    }
    // The result of ifAddrGet is ignored on purpose: the buffer starts zeroed, so an interface
    // without an address gives an empty string, which callers compare with "".
    static std::string address() {
        char ifn[32], a[16] = "";
        sysGetDefaultIFNameAndUnitNumber(ifn);
        ifAddrGet(ifn, a);
        return a;
    }
};

// The last two bytes of the MAC become the last two parts of the address: 0x12 and 0x34 give 18
// and 52. The third part is kept within 1 to 254, so 0x00 becomes 1 and 0xFF becomes 254, while
// the fourth is taken as it is.
TEST_F(NetConfigTest, LinkLocalAddressesAvoidTheReservedRanges) {
    struct Case {
        uint8_t m4, m5;
        const char* address;
    };
    const Case kCases[] = {{0x12, 0x34, "169.254.18.52"}, {0x00, 0x07, "169.254.1.7"}, {0xFF, 0x07, "169.254.254.7"}};
    // Addresses and masks are passed in network byte order; 0xA9FE0000 is 169.254.0.0.
    uint32_t base = htonl(0xA9FE0000), llMask = htonl(0xFFFF0000);
    for (const Case& c : kCases) {
        uint8_t mac[6] = {0, 1, 2, 3, c.m4, c.m5};
        char text[16];
        IPToString(LinkLocalAddress(mac, base, llMask), text);
        EXPECT_STREQ(text, c.address);
    }
}

TEST_F(NetConfigTest, WithoutADhcpServerTheAdapterFallsBackToLinkLocal) {
    runTask(100, [] {
        BPM_SetUseDHCP(1);
        BPM_SetAPIPATimer(10);
        BPM_SetAPIPAIP(htonl(0xA9FE0000));
        BPM_SetAPIPASubnet(htonl(0xFFFF0000));
        uint8_t mac[6];
        BPM_GetMacAddr(mac);
        sysConfigureIPAddr(1, gDefaultAdapter);
        EXPECT_EQ(gSystemUsesDHCPApipaIp, 1);
        // The fallback address is in use, yet the adapter does not count as configured, which
        // leaves the retry task something to do.
        EXPECT_EQ(NetworkTable[gDefaultAdapter].configured, 0u);
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(address().rfind("169.254.", 0), 0u);
        // The retry task finds the server once it answers.
        NetDhcpServer s;
        s.answers = true;
        s.address = "10.1.2.3";
        netDhcpServerSet(s);
        // Both conditions are needed: the fallback flag shows that the lease replaced the
        // link-local address, and the other that the retry task has ended, so nothing changes the
        // address after it is read.
        ASSERT_TRUE(waitFor([] { return gSystemUsesDHCPApipaIp == 0 && gbDHCPTaskEnabled == 0; }));
        EXPECT_EQ(address(), "10.1.2.3");
    });
}

// The hook is called as the DHCP client would call it, with the option number, the length and the
// raw bytes. Option 12 carries the host name and option 3 the router. Spaces, semicolons, empty
// labels and a hyphen at either end make a name invalid.
TEST_F(NetConfigTest, DhcpOptionsAreTakenOnlyAsValidNames) {
    struct Case {
        const char* name;
        bool taken;
    };
    const Case kCases[] = {
        {"reader-7", true},       {"line2.plant.example", true}, {"bad name", false},
        {"-lead", false},         {"x;reboot", false},           {"trail-", false},
        {"a..b", false},
    };
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            // Each case starts from a known name, so a refused option shows as "before" and not as
            // a leftover of the previous case.
            std::memset(gRamPara.customerName, 0, sizeof gRamPara.customerName);
            std::strcpy(gRamPara.customerName, "before");
            zenbyDhcpClientOptionHook(12, static_cast<int>(strlen(c.name)), reinterpret_cast<const uint8_t*>(c.name));
            // At most 19 characters of a name are kept. "line2.plant.example" has exactly 19, so
            // it is the longest name here that must arrive whole.
            std::string expect = c.taken ? std::string(c.name).substr(0, 19) : "before";
            EXPECT_EQ(std::string(gRamPara.customerName), expect);
        }
        uint8_t router[4] = {10, 0, 0, 254};
        // The four bytes have to reach both the gateway text and the default route.
        zenbyDhcpClientOptionHook(3, 4, router);
        EXPECT_STREQ(systemGatewayIP, "10.0.0.254");
        EXPECT_EQ(routeDefaultGet(), "10.0.0.254");
    });
}

TEST_F(NetConfigTest, AddressQueriesWaitForTheFirstConfigurationButNotForEver) {
    runTask(100, [] {
        // The semaphore is created empty, so the first query finds the configuration unfinished
        // and can end only by its time limit of 100 ticks.
        g_netConfigDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        gIpConfigWaitTicks = 100;
        char a[16], m[16], g[16];
        uint32_t mask;
        // Nothing configures the network: the query gives up instead of hanging.
        EXPECT_EQ(sysIpConfig(a, m, &mask, g), -1);
        BPM_SetUseDHCP(0);
        BPM_SetStaticIP(htonl(0x0A000005));
        BPM_SetSubnet(htonl(0xFFFF0000));
        sysConfigureIPAddr(1, gDefaultAdapter);
        EXPECT_EQ(sysIpConfig(a, m, &mask, g), 0);
        EXPECT_STREQ(a, "10.0.0.5");
        EXPECT_STREQ(m, "255.255.0.0");
        EXPECT_EQ(mask, htonl(0xFFFF0000));
        // The address probe is expected only when EIP is disabled. The setting is read here, so
        // the check holds for either default.
        EXPECT_EQ(netArpProbes(), BPM_GetEIPEnabled() ? 0 : 1);
    });
}

TEST_F(NetConfigTest, TheRandomSeedIsTheStandardCrc32OfTheMac) {
    const uint8_t digits[] = "123456789";
    // 0xCBF43926 is the well-known CRC-32 check value for these nine digits. The function returns
    // the value before the final inversion, so the test inverts it. The length 9 leaves out the
    // string's terminator.
    EXPECT_EQ(~CalculateRandomSeed(digits, 0xFFFFFFFF, 9), 0xCBF43926u);
    // The two addresses differ only in the last byte, the way two units of one series would.
    uint8_t a[6] = {0, 1, 2, 3, 4, 5}, b[6] = {0, 1, 2, 3, 4, 4};
    EXPECT_NE(CreateSeedByMAC(a), CreateSeedByMAC(b));
    uint8_t zero[6] = {};
    EXPECT_EQ(CreateSeedByMAC(zero), 0u);
}

// Parity 1 is odd and sets PARENB with PARODD; parity 2 is even and sets PARENB alone. Without
// flow control CLOCAL is set, so the modem lines are ignored. The third case asks for 9 data bits
// and gets CS8.
TEST_F(NetConfigTest, TheConsoleLineFollowsTheBootParameters) {
    struct Case {
        uint32_t baud, parity, dataBits, stopBits, flow;
        int options;
    };
    const Case kCases[] = {
        {9600, 2, 7, 2, 2, CREAD | CS7 | STOPB | PARENB},             // 7E2, modem lines honoured
        {115200, 0, 8, 1, 0, CREAD | CS8 | CLOCAL},
        {38400, 1, 9, 1, 0, CREAD | CS8 | PARENB | PARODD | CLOCAL},  // unknown size: 8 bits
    };
    runTask(100, [&] {
        std::string slave;
        ASSERT_EQ(vxTtyDevCreate("/tyCo/1", nullptr, &slave), 0);
        int fd = open("/tyCo/1", O_RDWR, 0);
        ASSERT_GE(fd, 0);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.baud);
            BPM_SetTTY(c.baud, c.parity, c.dataBits, c.stopBits, c.flow);
            ASSERT_EQ(sysConsolePortConfigure(fd), 0);
            // The settings are read back from the driver; starting from zero makes a failed ioctl
            // show as a mismatch.
            int baud = 0, options = 0;
            ioctl(fd, SIO_BAUD_GET, &baud);
            ioctl(fd, SIO_HW_OPTS_GET, &options);
            EXPECT_EQ(baud, static_cast<int>(c.baud));
            EXPECT_EQ(options, c.options);
        }
        close(fd);
        // This fixture's TearDown does not reset the I/O system, so the test removes its serial
        // device itself.
        vxIoReset();
    });
}

TEST_F(NetConfigTest, ShellFunctionsSetTheAddressesAndSwitchDhcp) {
    runTask(100, [] {
        BPM_SetUseDHCP(0);
        // A static address with its name, applied at once and kept in the boot
        // parameters; text that is no address changes nothing.
        EXPECT_EQ(sysIp("10.20.30.40", "255.255.255.0", "10.20.30.1", "line-7"), 0);
        EXPECT_EQ(address(), "10.20.30.40");
        EXPECT_EQ(routeDefaultGet(), "10.20.30.1");
        EXPECT_EQ(hostGetByName("line-7"), "10.20.30.40");
        char host[64] = {};
        gethostname(host, sizeof host - 1);
        EXPECT_STREQ(host, "line-7");
        // Each refused call has one bad field, first an address of only three parts and then a
        // mask that is no address, so each check is tested on its own.
        EXPECT_EQ(sysIp("10.20.30", "255.255.255.0", "10.20.30.1", "x"), -1);
        EXPECT_EQ(sysIp("10.0.0.1", "mask", "10.0.0.2", "x"), -1);
        EXPECT_EQ(address(), "10.20.30.40");

        // DHCP on: the server's lease; off: the static address again.
        NetDhcpServer server;
        server.answers = true;
        server.address = "172.16.5.9";
        netDhcpServerSet(server);
        EXPECT_EQ(sysDhcp(1), 0);
        EXPECT_EQ(BPM_GetUseDHCP(), 1);
        EXPECT_EQ(address(), "172.16.5.9");
        EXPECT_EQ(sysDhcp(1), 0);   // no change, nothing done
        // One request after two calls proves that the second sysDhcp(1) did not ask the server
        // again.
        EXPECT_EQ(netDhcpRequests(), 1);
        EXPECT_EQ(sysDhcp(0), 0);
        // The static address comes back from the boot parameters, where the first sysIp call
        // stored it; the lease must not have overwritten it.
        EXPECT_EQ(address(), "10.20.30.40");

        // Every address goes.
        sysFlushRoutes(gDefaultAdapter);
        EXPECT_EQ(address(), "");

        // The factory default address.
        EXPECT_EQ(usrConfigDefaultIP(gDefaultAdapter), 0);
        EXPECT_EQ(address(), "192.168.1.10");
        EXPECT_EQ(routeDefaultGet(), "0.0.0.0");
    });
}

TEST_F(NetConfigTest, HostTableFollowsTheNameAndItsAddress) {
    runTask(100, [] {
        sethostname("old", 3);
        hostAdd("old", "10.0.0.1");
        // The old address tells which entry to remove, so the old name no longer resolves once the
        // new one is in. The host name moves along with the table.
        sysHostTableUpdate("new-name", "10.0.0.2", "10.0.0.1");
        EXPECT_EQ(hostGetByName("old"), "");
        EXPECT_EQ(hostGetByName("new-name"), "10.0.0.2");
        char host[64] = {};
        gethostname(host, sizeof host - 1);
        EXPECT_STREQ(host, "new-name");
        // A name too long for a host name is entered but not taken as the host name.
        std::string longName(64, 'a');
        // The null old address means there is no earlier entry to remove, so "new-name" stays the
        // host name.
        sysHostTableUpdate(longName.c_str(), "10.0.0.3", nullptr);
        EXPECT_EQ(hostGetByName(longName.c_str()), "10.0.0.3");
        gethostname(host, sizeof host - 1);
        EXPECT_STREQ(host, "new-name");
    });
}

// The USB parts: the DHCP switch of the default interface and the link-local check that
// reads its address into usbIpAddr.
TEST_F(NetConfigTest, TheDhcpSwitchTakesALeaseOrTheInterfaceDown) {
    runTask(100, [] {
        char name[32];
        sysGetDefaultIFNameAndUnitNumber(name);
        const std::string ifn = name;
        // SetUp has reset the network, so no server is there yet and the request has to fail.
        EXPECT_EQ(usrUSBTCDhcpRetrieve(1), -1);   // no server answers
        NetDhcpServer s;
        s.answers = true;
        s.address = "10.1.2.3";
        netDhcpServerSet(s);
        EXPECT_EQ(usrUSBTCDhcpRetrieve(1), 0);
        char a[16] = "";
        ASSERT_EQ(ifAddrGet(ifn.c_str(), a), 0);
        EXPECT_STREQ(a, "10.1.2.3");
        EXPECT_EQ(usrUSBTCDhcpRetrieve(0), 0);
        // Switching DHCP off leaves the interface without an address, so reading one must fail.
        EXPECT_NE(ifAddrGet(ifn.c_str(), a), 0);
        EXPECT_EQ(usrUSBTCDhcpRetrieve(0), 0);   // down already
    });
}

TEST_F(NetConfigTest, TheLinkLocalCheckComparesTheAddressTexts) {
    runTask(100, [] {
        BPM_SetAPIPAIP(htonl(0xA9FE0000));
        BPM_SetAPIPASubnet(htonl(0xFFFF0000));
        char name[32];
        sysGetDefaultIFNameAndUnitNumber(name);
        const std::string ifn = name;
        uint8_t mac[6];
        BPM_GetMacAddr(mac);
        char linkLocal[16];
        // The expected address is worked out from the same MAC, base and mask as the boot
        // parameters hold, so the first case matches whatever MAC is set.
        IPToString(LinkLocalAddress(mac, htonl(0xA9FE0000), htonl(0xFFFF0000)), linkLocal);
        struct Case {
            std::string address;
            int result;
        };
        const Case kCases[] = {{linkLocal, -1}, {"192.168.1.10", 0}, {"10.0.0.1", -1}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.address);
            ASSERT_EQ(ifAddrSet(ifn.c_str(), c.address.c_str(), "255.255.0.0"), 0);
            EXPECT_EQ(sysIpApipaUsed(), c.result);
            EXPECT_EQ(usbIpAddr, c.address);
        }
        // A missing address also gives -1, so that result alone does not mean a link-local address
        // is in use.
        ifAddrDelete(ifn.c_str());
        EXPECT_EQ(sysIpApipaUsed(), -1);   // no address to read
    });
}

}  // namespace
