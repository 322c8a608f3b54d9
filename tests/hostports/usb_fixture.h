// The reader's USB functions on the stack stand-in, with this process as the host:
// the kernel running, the settings at their defaults (boot parameters in RAM), the SD
// card on a scratch folder, the controller started and the functions created as the
// USB start-up creates them, and the bus driven by the host's request lines.
#pragma once

#include "vx_test.h"

#include <taskLib.h>

#include <hw/usb_port.h>
#include <usb/usb_host.h>
#include <usb/usb_tgt.h>
#include <vx/io.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hostports/host_ports.h"
#include "hostports/kbd_layout.h"
#include "hostports/port_setup.h"
#include "hostports/usb_config.h"
#include "hostports/usb_hid.h"
#include "hostports/usb_keyboard.h"
#include "hostports/usb_serial.h"
#include "runtime/event_flags.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"
#include "usb_host_client.h"

namespace usbtest {

inline std::vector<uint8_t> bytes(const std::string& hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
}

// The data of an "ok ..." reply; empty for anything else.
inline std::vector<uint8_t> dataOf(const std::string& reply) {
    return reply.rfind("ok ", 0) == 0 ? bytes(reply.substr(3)) : std::vector<uint8_t>{};
}

inline std::string hexOf(const std::vector<uint8_t>& v) { return usbhost::hex(v); }

inline std::string hex2(unsigned v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

class UsbTest : public vxtest::KernelTest {
protected:
    std::string card_;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        RamParaLoadDefaults(&gRamPara);
        g_flshIsCreated = 1;
        char tmpl[] = "/tmp/usbtestXXXXXX";
        card_ = mkdtemp(tmpl);
        ASSERT_EQ(vxIoMountVolume("/sd0:0", card_.c_str()), 0);
    }

    void TearDown() override {
        usbHostStop();
        vxtest::KernelTest::TearDown();
        usbTgtReset();
        vxIoReset();
        std::error_code ec;
        std::filesystem::remove_all(card_, ec);
    }

    // The stack, the port's ring and event group, and the identity of the boot line.
    void startStack() {
        ASSERT_EQ(NU_Create_Event_Group(&Event_CmdRec, "ev_com"), 0);
        InitPortStruct(USB_PORT);
        ASSERT_EQ(usrUsbTgtInit(), 0);
        usbZenby_ReadBootline();
        ASSERT_EQ(usbZenby_SetTCDDescriptors(), 0);
    }

    // Cable in (manual enumeration) and the device on the bus.
    void attach(const char* speed = "high") {
        ASSERT_EQ(usbHostRequest(std::string("attach ") + speed + " manual"), "ok");
        RaiseUSBCable();
        ASSERT_TRUE(waitFor([] { return usbHostRequest("status").find("connected=1") != std::string::npos; }));
    }

    // Reset, address, configuration 1 as a host enumerates; the configuration's bytes.
    std::vector<uint8_t> enumerate() {
        EXPECT_EQ(usbHostRequest("reset").rfind("ok", 0), 0u);
        EXPECT_EQ(usbHostRequest("setup 00 05 0001 0000 0000"), "ok");
        std::vector<uint8_t> head = dataOf(usbHostRequest("setup 80 06 0200 0000 0009"));
        if (head.size() < 4) return {};
        char length[8];
        std::snprintf(length, sizeof length, "%04x", head[2] | head[3] << 8);
        std::vector<uint8_t> config = dataOf(usbHostRequest(std::string("setup 80 06 0200 0000 ") + length));
        EXPECT_EQ(usbHostRequest("setup 00 09 0001 0000 0000"), "ok");
        return config;
    }

    static std::string in(uint8_t endpoint, int waitMs = 2000) {
        return usbHostRequest("in " + hex2(endpoint) + " " + std::to_string(waitMs));
    }
    static std::string out(uint8_t endpoint, const std::vector<uint8_t>& data, int waitMs = 2000) {
        return usbHostRequest("out " + hex2(endpoint) + " " + (data.empty() ? "-" : hexOf(data)) + " " +
                              std::to_string(waitMs));
    }
};

}  // namespace usbtest
