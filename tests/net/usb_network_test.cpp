// The USB parts of the address configuration: the DHCP switch of the default
// interface and the link-local check that reads its address into usbIpAddr.
#include "vx_test.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "hostports/net_config.h"
#include "net/net.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

namespace {

class UsbNetworkTest : public vxtest::KernelTest {
protected:
    void SetUp() override {
        vxtest::KernelTest::SetUp();
        netReset();
        RamParaLoadDefaults(&gRamPara);
        g_flshIsCreated = 1;   // the boot parameters stay in RAM
        // Both values go in network byte order. The link-local test passes the same pair to
        // LinkLocalAddress, so the two must change together.
        BPM_SetAPIPAIP(htonl(0xA9FE0000));
        BPM_SetAPIPASubnet(htonl(0xFFFF0000));
    }
    void TearDown() override {
        vxtest::KernelTest::TearDown();
        netReset();
    }
    static std::string ifName() {
        char ifn[32];
        sysGetDefaultIFNameAndUnitNumber(ifn);
        return ifn;
    }
};

TEST_F(UsbNetworkTest, TheDhcpSwitchTakesALeaseOrTheInterfaceDown) {
    runTask(100, [] {
        EXPECT_EQ(usrUSBTCDhcpRetrieve(1), -1);   // no server answers
        NetDhcpServer s;
        s.answers = true;
        s.address = "10.1.2.3";
        // The server takes effect only from here, so the same call that gave -1 above now
        // succeeds.
        netDhcpServerSet(s);
        EXPECT_EQ(usrUSBTCDhcpRetrieve(1), 0);
        char a[16] = "";
        ASSERT_EQ(ifAddrGet(ifName().c_str(), a), 0);
        EXPECT_STREQ(a, "10.1.2.3");
        EXPECT_EQ(usrUSBTCDhcpRetrieve(0), 0);
        EXPECT_NE(ifAddrGet(ifName().c_str(), a), 0);
        EXPECT_EQ(usrUSBTCDhcpRetrieve(0), 0);   // down already
    });
}

TEST_F(UsbNetworkTest, TheLinkLocalCheckComparesTheAddressTexts) {
    runTask(100, [] {
        uint8_t mac[6];
        BPM_GetMacAddr(mac);
        char linkLocal[16];
        IPToString(LinkLocalAddress(mac, htonl(0xA9FE0000), htonl(0xFFFF0000)), linkLocal);
        struct Case {
            std::string address;
            int result;
        };
        // In character order the three texts are equal to, after and before the link-local one
        // ("19" sorts after "16", "10" before it), and only the later one expects 0.
        const Case kCases[] = {{linkLocal, -1}, {"192.168.1.10", 0}, {"10.0.0.1", -1}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.address);
            ASSERT_EQ(ifAddrSet(ifName().c_str(), c.address.c_str(), "255.255.0.0"), 0);
            EXPECT_EQ(sysIpApipaUsed(), c.result);
            // The address is stored in usbIpAddr whichever result the check gives.
            EXPECT_EQ(usbIpAddr, c.address);
        }
        ifAddrDelete(ifName().c_str());
        EXPECT_EQ(sysIpApipaUsed(), -1);   // no address to read
    });
}

}  // namespace
