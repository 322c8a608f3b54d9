// The USB configuration: the identity from the boot line, which functions start and
// whether the device attaches, the port and cable status, the network link's
// debounce, and the PHY's temperature bands.
#include "usb_fixture.h"

#include <hw/board.h>
#include <hw/bus.h>

#include <cstring>

#include "acquisition/board_info.h"
#include "board/boot_line.h"
#include "board/nvram.h"
#include "board/spi_flash.h"
#include "hostports/net_config.h"

namespace usbtest {
namespace {

// Stores a boot line with these fields in the SPI flash, as the bootloader keeps it.
void storeBootLine(const char* d1, const char* d2, int d3, int d4, const char* other, int r3) {
    BOOT_PARAMS_EXT r{};
    std::strcpy(r.bootDev, "motfec");
    std::strcpy(r.hostName, "host");
    std::strcpy(r.bootFile, "vxWorks");
    std::strcpy(r.d1, d1);
    std::strcpy(r.d2, d2);
    r.d3 = d3;
    r.d4 = d4;
    std::strcpy(r.other, other);
    r.r3 = r3;
    char text[BOOT_LINE_BUF_SIZE] = {};
    bootStructFormat(text, sizeof text, &r);
    ASSERT_EQ(sysNvRamSet(text, static_cast<int>(std::strlen(text)) + 1, 0), 0) << text;
}

class UsbConfigTest : public UsbTest {
protected:
    void SetUp() override {
        UsbTest::SetUp();
        hwFlashSetChip(HwFlashChip::SST26);
        sysEcspiInit(0, 0);
        SpiFlashDeviceType = 2;
        sysSpiFlashReadID();
    }
};

TEST_F(UsbConfigTest, TheIdentityComesFromTheBootLine) {
    struct Case {
        const char* name;
        const char *d1, *d2;
        int d3, d4;
        const char* other;
        int r3;
        uint32_t vendor, product;
        const char *manufacturer, *productName, *serial;
    };
    const Case kCases[] = {
        {"nothing set", "", "", 0, 0, "", 0, 0xF055, 3, "Quenlaris", "Tesselume", "0000000001112233"},
        {"a serial number", "", "", 0, 0, "4711", 0, 0xF055, 3, "Quenlaris", "Tesselume", "0000000000004711"},
        {"a serial number r3 masks", "", "", 0, 0, "4711", 2, 0xF055, 3, "Quenlaris", "Tesselume", "0000000001112233"},
        {"an OEM identity", "Acme", "Widget", 0x1234, 0x42, "", 0, 0x1234, 0x42, "Acme", "Widget", "0000000001112233"},
    };
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            storeBootLine(c.d1, c.d2, c.d3, c.d4, c.other, c.r3);
            usbZenby_ReadBootline();
            EXPECT_EQ(gOemUsbDesc.vendorId, c.vendor);
            EXPECT_EQ(gOemUsbDesc.productId, c.product);
            EXPECT_STREQ(gOemUsbDesc.manufacturer, c.manufacturer);
            EXPECT_STREQ(gOemUsbDesc.product, c.productName);
            EXPECT_STREQ(gOemUsbDesc.serialNumber, c.serial);
        }
        // The device answers with it.
        startStack();
        ASSERT_EQ(usrUsbTgtHidInit(), 0);
        attach();
        enumerate();
        EXPECT_EQ(usbHostRequest("setup 80 06 0100 0000 0012"), "ok 12010002000000403412420000010102030" "1");
        EXPECT_EQ(usbhost::stringOf(dataOf(usbHostRequest("setup 80 06 0301 0409 00ff"))), "Acme");
        EXPECT_EQ(usbhost::stringOf(dataOf(usbHostRequest("setup 80 06 0302 0409 00ff"))), "Widget");
        EXPECT_EQ(usb_Update_TCD_SerialNumber("0000000000000815"), 0);
        EXPECT_EQ(usbhost::stringOf(dataOf(usbHostRequest("setup 80 06 0303 0409 00ff"))), "0000000000000815");
        // An OEM identity goes into the running boot line and NVRAM: its set fields.
        ASSERT_EQ(sysBootLineLoad(), 0);
        OEM_USB_DESC oem{};
        oem.vendorId = 0x0777;
        std::strcpy(oem.product, "ProductNameLongerThanThirtyOneCharacters");
        ASSERT_EQ(usbZenby_SetBootline(&oem), 0);
        usbZenby_ReadBootline();
        EXPECT_EQ(gOemUsbDesc.vendorId, 0x0777u);
        EXPECT_EQ(gOemUsbDesc.productId, 0x42u);
        EXPECT_STREQ(gOemUsbDesc.manufacturer, "Acme");
        EXPECT_STREQ(gOemUsbDesc.product, "ProductNameLongerThanThirtyOneC");
    });
}

struct StartCase {
    const char* name;
    int model, usb, com, hid, kbd, ums;
    std::vector<std::string> functions;
};
const StartCase kStartCases[] = {
    {"SerialPortOnly", 1, 1, 1, 0, 0, 0, {"usbTgtSer"}},
    {"AllThree", 0, 1, 1, 1, 1, 0, {"usbTgtSer", "usbTgtHid", "usbTgtKbd"}},
    {"HidAndKeyboard", 2, 1, 0, 1, 1, 1, {"usbTgtHid", "usbTgtKbd"}},
    {"TheUsbPortOff", 0, 0, 1, 1, 1, 0, {}},
    {"NothingEnabled", 1, 1, 0, 0, 0, 0, {}},
    {"AModelWithoutUsb", 3, 0, 1, 1, 1, 0, {}},
};

class UsbStartTest : public UsbConfigTest, public ::testing::WithParamInterface<StartCase> {};

// Each case is a start of the board of its own.
TEST_P(UsbStartTest, TheEnabledFunctionsStartAndTheDeviceAttaches) {
    const StartCase& c = GetParam();
    runTask(100, [&] {
        // The model first (its defaults come with it), then what its rules let change.
        BPM_SetDevCapsHWModel(c.model);
        if (c.model == 0) BPM_SetUSBActive(c.usb);
        BPM_SetCOMEnable(c.com);
        BPM_SetHIDEnable(c.hid);
        BPM_SetKbdEnable(c.kbd);
        BPM_SetUMSEnable(c.ums);
        ASSERT_EQ(BPM_GetUSBActive(), c.model == 3 ? 0 : c.usb);
        ASSERT_EQ(NU_Create_Event_Group(&Event_CmdRec, "ev_com"), 0);
        ASSERT_EQ(Verify_USB_Drivers(), 0);
        std::vector<std::string> names;
        for (int i = 0; usbTgtFuncName(i); ++i) names.push_back(usbTgtFuncName(i));
        EXPECT_EQ(names, c.functions);
        // On the port the boot line chooses (the second one on model 2).
        uint32_t core = hw::kUsbCoreBase + (OTG2_Enabled() ? 0x200 : 0);
        EXPECT_EQ(OTG2_Enabled(), c.model == 2 ? 1 : 0);
        EXPECT_EQ(hwRead32(core + hw::USB_USBCMD) & 1, c.functions.empty() ? 0u : 1u);
        EXPECT_EQ(BPM_GetUMSEnable(), 0);   // mass storage is a one-start setting
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbStartTest, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

TEST_F(UsbConfigTest, TheCableStatusFollowsTheHost) {
    runTask(100, [&] {
        startStack();
        ASSERT_EQ(usbTgtKbdInit(1), 0);
        EXPECT_EQ(USBCable_Status(), 0);
        EXPECT_EQ(USBConnected(), 0);
        attach();
        EXPECT_EQ(USBCable_Status(), 0);   // connected, not yet enabled by a bus reset
        EXPECT_EQ(usbHostRequest("reset"), "ok high");
        EXPECT_EQ(USBCable_Status(), 1);
        EXPECT_EQ(USBConnected(), 1);
        EXPECT_EQ(usbHostRequest("detach"), "ok");
        ASSERT_TRUE(waitFor([] { return USBCable_Status() == 0; }));
        // Forced full speed: the host resets to a full-speed link.
        ASSERT_EQ(usb_SetFS(1), 0);
        attach("high");
        EXPECT_EQ(usbHostRequest("reset"), "ok full");
        EXPECT_EQ(usbTgtTcdSpeed(), USB_SPEED_FULL);
        EXPECT_EQ(usb_SetFS(3), -1);
        // Dropping the cable (the run bit) takes the device off the bus.
        DropUSBCable();
        ASSERT_TRUE(waitFor([] { return usbHostRequest("status").find("connected=0") != std::string::npos; }));
    });
}

TEST_F(UsbConfigTest, TheSecondPortIsChosenByTheBootLineOrByTheProbe) {
    runTask(100, [&] {
        storeBootLine("", "", 0, 0, "", 0);
        USB_ReadBootLineFlag();
        EXPECT_EQ(usbFslTcdResources.regBase, 0x02184000u);
        EXPECT_EQ(OTG2_Enabled(), 0);
        // The engine model probes both ports; the host answers on port 2.
        EXPECT_EQ(usbHostRequest("attach high port2"), "ok");
        EXPECT_EQ(usb_CheckOTGPorts(), 2);
        EXPECT_EQ(hwRead32(hw::kUsbCoreBase + hw::USB_USBCMD) & 1, 0u);
        EXPECT_EQ(hwRead32(hw::kUsbCoreBase + 0x200 + hw::USB_USBCMD) & 1, 0u);
        gUSB_OTG_RESULT = 2;
        EXPECT_EQ(OTG2_Enabled(), 1);
    });
}

class UsbLinkTest : public vxtest::VirtualClockTest {
protected:
    void SetUp() override {
        vxtest::VirtualClockTest::SetUp();
        g_flshIsCreated = 1;
    }
};

TEST_F(UsbLinkTest, ADebouncedLinkChangeIsAppliedWhenTheDebounceTimeIsOver) {
    runTask(100, [&] {
        USB_RNDIS_LinkStatus(1);   // before the network function is ready: ignored
        EXPECT_EQ(gLinkUSB, 0);
        USB_RNDISInited();
        USB_RNDIS_LinkStatus(0);   // a suspend while down: ignored
        EXPECT_EQ(gLinkUSB, 0);
        USB_RNDIS_LinkStatus(1);
        EXPECT_EQ(gLinkUSB, 1);
        uint32_t connected = lastEventTime;
        taskDelay(100);
        USB_RNDIS_LinkStatus(2);   // a disconnect within 5,000 ticks: debounced...
        EXPECT_EQ(gLinkUSB, 1);
        taskDelay(4800);
        EXPECT_EQ(gLinkUSB, 1);
        taskDelay(200);            // ...and applied once they are over
        EXPECT_EQ(gLinkUSB, 0);
        EXPECT_GE(lastEventTime - connected, 5000u);
        // A flap that ends where it began changes nothing.
        taskDelay(6000);
        USB_RNDIS_LinkStatus(1);
        EXPECT_EQ(gLinkUSB, 1);
        USB_RNDIS_LinkStatus(2);
        USB_RNDIS_LinkStatus(1);
        taskDelay(5100);
        EXPECT_EQ(gLinkUSB, 1);
    });
}

TEST_F(UsbConfigTest, ThePhyTransmitSettingFollowsTheTemperatureBand) {
    struct Case {
        int celsius;
        uint32_t tx;
    };
    const Case kCases[] = {
        {125, 0x10050300}, {117, 0x10060400}, {120, 0x10090700}, {40, 0x10090700},
        {20, 0x100D0B00},  {40, 0x100D0B00},  {121, 0x10050300}, {60, 0x10090700},
    };
    runTask(100, [&] {
        hwWrite32(0x020CA010, 0x10090700);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.celsius);
            usbPhy2TempCheck(c.celsius);
            EXPECT_EQ(hwRead32(0x020CA010), c.tx);
        }
    });
}

}  // namespace
}  // namespace usbtest
