// The USB stack stand-in through its host side: a small function registered on the
// controller, the bus driven by request lines as a host client sends them.
#include "vx_test.h"

#include <taskLib.h>

#include <hw/bus.h>
#include <hw/usb_port.h>
#include <usb/usb_host.h>
#include <usb/usb_tgt.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A function with one interface and a bulk endpoint pair, declared as 0x81 and 0x01.
struct TestFunc {
    // The bulk packet size is 512 at high speed and 64 at full speed, hence two endpoint pairs
    // under one interface descriptor.
    USB_INTERFACE_DESCR iface{9, USB_DESCR_INTERFACE, 0, 0, 2, 0xFF, 0, 0, 0};
    USB_ENDPOINT_DESCR inHs{7, USB_DESCR_ENDPOINT, 0x81, USB_ATTR_BULK, 512, 0};
    USB_ENDPOINT_DESCR outHs{7, USB_DESCR_ENDPOINT, 0x01, USB_ATTR_BULK, 512, 0};
    USB_ENDPOINT_DESCR inFs{7, USB_DESCR_ENDPOINT, 0x81, USB_ATTR_BULK, 64, 0};
    USB_ENDPOINT_DESCR outFs{7, USB_DESCR_ENDPOINT, 0x01, USB_ATTR_BULK, 64, 0};
    // Both lists end with a null and point into this same object. A copied TestFunc would still
    // point at the original's descriptors, so the objects stay where they are.
    USB_DESCR_HDR* hs[4] = {reinterpret_cast<USB_DESCR_HDR*>(&iface), reinterpret_cast<USB_DESCR_HDR*>(&inHs),
                            reinterpret_cast<USB_DESCR_HDR*>(&outHs), nullptr};
    USB_DESCR_HDR* fs[4] = {reinterpret_cast<USB_DESCR_HDR*>(&iface), reinterpret_cast<USB_DESCR_HDR*>(&inFs),
                            reinterpret_cast<USB_DESCR_HDR*>(&outFs), nullptr};
    USB_TARG_CHANNEL channel = nullptr;
    USB_TARG_PIPE in = nullptr, out = nullptr;
    // Callbacks append here in the order they arrive, and the tests compare the whole sequence.
    std::vector<std::string> events;
    std::vector<std::string> completions;
};

TestFunc* gF[2];

// Logs each notification. On a bus reset or detach it deletes the pipes, which also ends the
// transfers queued on them. The pointers are cleared so that a detach after a reset does not
// delete a pipe twice.
STATUS mngmt(void* p, USB_TARG_CHANNEL, uint16_t code, void*) {
    auto* f = static_cast<TestFunc*>(p);
    f->events.push_back("mngmt " + std::to_string(code));
    if (code == USBTGT_NOTIFY_BUS_RESET || code == USBTGT_NOTIFY_DETACH) {
        if (f->in) usbTgtDeletePipe(f->in);
        if (f->out) usbTgtDeletePipe(f->out);
        f->in = f->out = nullptr;
    }
    return OK;
}

STATUS configSet(void* p, USB_TARG_CHANNEL ch, uint8_t config) {
    auto* f = static_cast<TestFunc*>(p);
    f->events.push_back("config " + std::to_string(config));
    // Configuration 0 means unconfigured, so no pipes are made.
    if (config == 0) return OK;
    if (usbTgtCreatePipe(ch, &f->inHs, 1, 0, 0, &f->in) != OK) return ERROR;
    return usbTgtCreatePipe(ch, &f->outHs, 1, 0, 0, &f->out);
}

// Request 1 answers with three bytes, request 2 logs the data the host sent, and the error
// returned for other requests reaches the host as a stall.
STATUS classRequest(void* p, USB_TARG_CHANNEL ch, uint8_t rt, uint8_t request, uint16_t, uint16_t, uint16_t length) {
    auto* f = static_cast<TestFunc*>(p);
    if (request == 1 && (rt & USB_RT_DEV_TO_HOST)) {
        const uint8_t answer[3] = {0xAA, 0xBB, 0xCC};
        return usbTgtControlResponseSend(ch, 3, answer);
    }
    if (request == 2) {
        uint8_t buf[16] = {};
        int n = usbTgtControlPayloadRcv(ch, length, buf);
        // A failed receive gives a negative count and is logged as an empty payload.
        f->events.push_back("payload " + std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0));
        return OK;
    }
    return ERROR;
}

// The table is filled by position, so a handler must stay in its slot, with null for callbacks
// this function does not have.
const USB_TARG_CALLBACK_TABLE kTable = {mngmt, nullptr, nullptr, nullptr, configSet, nullptr, nullptr, nullptr, classRequest};

void done(USB_ERP* e) {
    auto* f = static_cast<TestFunc*>(e->userPtr);
    // Logged as "result:length": a complete transfer of 600 bytes gives "0:600".
    f->completions.push_back(std::to_string(e->result) + ":" + std::to_string(e->actLen));
}

class UsbStackTest : public vxtest::KernelTest {
protected:
    void TearDown() override {
        usbHostStop();
        vxtest::KernelTest::TearDown();
        usbTgtReset();
    }

    // Brings the device up to connected, but not yet reset or configured. The controller and its
    // task come first, then the functions, and the bus last, so the host finds a complete device.
    // An assertion here only leaves this method.
    void bringUp(int functions) {
        ASSERT_EQ(usbTgtTcdAdd("/usbTgt", 0, hw::kUsbCoreBase), OK);
        ASSERT_NE(taskSpawn("tFslTcdIsr0", 48, 0, 8192, reinterpret_cast<FUNCPTR>(usbTgtTcdTask), 0, 0), TASK_ID_ERROR);
        USBTGT_IDENTITY id{};
        id.vendorId = 0x1234;
        id.productId = 0x0003;
        std::strcpy(id.manufacturer, "Maker");
        std::strcpy(id.product, "Thing");
        std::strcpy(id.serialNumber, "0042");
        ASSERT_EQ(usbTgtTcdIdentitySet("/usbTgt", 0, &id), OK);
        for (int i = 0; i < functions; ++i) {
            gF[i] = &funcs_[i];
            USBTGT_FUNC_INFO info{i == 0 ? "one" : "two", "/usbTgt", 0, 1, funcs_[i].fs, funcs_[i].hs, nullptr, &kTable, &funcs_[i]};
            funcs_[i].channel = usbTgtFuncRegister(&info);
            ASSERT_NE(funcs_[i].channel, nullptr);
        }
        EXPECT_EQ(usbHostRequest("attach high manual"), "ok");
        // The cable alone does not connect the device; the run bit must be set too. The
        // controller's task notices this in its own time, hence the wait.
        hwWrite32(hw::kUsbCoreBase + hw::USB_USBCMD, hw::kUsbCmdRun);
        ASSERT_TRUE(waitFor([] { return usbHostRequest("status").find("connected=1") != std::string::npos; }));
    }

    TestFunc funcs_[2];
};

// The setup lines give request type, request, value, index and length in hex. With two functions
// the configuration is 9 + 2 * (9 + 7 + 7) = 55 bytes, the 0x37 in its header.
TEST_F(UsbStackTest, EnumerationComposesOneConfigurationFromTheFunctions) {
    runTask(100, [&] {
        bringUp(2);
        EXPECT_EQ(usbHostRequest("setup 80 06 0100 0000 0012"), "nodev");   // not reset yet
        EXPECT_EQ(usbHostRequest("reset"), "ok high");
        // Numbers in the answer are low byte first: 3412 is vendor 0x1234 and 0300 is product
        // 0x0003. The 010203 near the end are the indexes of the maker, product and serial
        // strings.
        EXPECT_EQ(usbHostRequest("setup 80 06 0100 0000 0012"), "ok 12010002ef02014034120300000101020301");
        // The second function's endpoints move to the free numbers 0x82 and 0x02, its
        // interface follows the first one's.
        EXPECT_EQ(usbHostRequest("setup 80 06 0200 0000 00ff"),
                  "ok 090237000201008" "0fa"
                  "0904000002ff000000" "07058102000200" "07050102000200"
                  "0904010002ff000000" "07058202000200" "07050202000200");
        // The new address is written back into the function's own descriptor, which configSet
        // later passes on to create the pipe.
        EXPECT_EQ(funcs_[1].inHs.endpointAddress, 0x82);
        // String 2 is "Thing" in two-byte characters: 2 header bytes + 5 * 2 = 12, the leading 0c.
        EXPECT_EQ(usbHostRequest("setup 80 06 0302 0409 00ff"), "ok 0c035400680069006e006700");
        EXPECT_EQ(usbHostRequest("setup 80 06 0304 0409 00ff"), "stall");
        EXPECT_EQ(usbHostRequest("setup 00 09 0001 0000 0000"), "ok");
        EXPECT_EQ(funcs_[0].events, (std::vector<std::string>{"mngmt 1", "mngmt 3", "config 1"}));
    });
}

TEST_F(UsbStackTest, TransfersMovePacketsOfTheEndpointSize) {
    runTask(100, [&] {
        bringUp(1);
        ASSERT_EQ(usbHostRequest("reset"), "ok high");
        ASSERT_EQ(usbHostRequest("setup 00 09 0001 0000 0000"), "ok");
        TestFunc& f = funcs_[0];
        EXPECT_EQ(usbHostRequest("in 81"), "nak");   // nothing queued
        std::vector<uint8_t> data(600, 0x5A);
        // The request and its buffer live on this stack frame, so they must be finished or
        // cancelled before the block ends.
        USB_ERP in{&f, data.data(), 600, 0, done, 0, nullptr};
        ASSERT_EQ(usbTgtSubmitErp(f.in, &in), OK);
        std::string first = usbHostRequest("in 81");
        // The reply is "ok " and two hex digits per byte, so a full packet of 512 bytes makes 3 +
        // 1024 characters.
        EXPECT_EQ(first.size(), 3 + 2 * 512u);
        EXPECT_TRUE(f.completions.empty());
        // 600 - 512 leaves 88 bytes. Only with this last packet does the completion callback run,
        // once for the whole transfer.
        EXPECT_EQ(usbHostRequest("in 81").size(), 3 + 2 * 88u);
        EXPECT_EQ(f.completions, (std::vector<std::string>{"0:600"}));
        // OUT: a short packet ends the transfer.
        uint8_t buf[1024] = {};
        USB_ERP out{&f, buf, sizeof buf, 0, done, 0, nullptr};
        ASSERT_EQ(usbTgtSubmitErp(f.out, &out), OK);
        EXPECT_EQ(usbHostRequest("out 01 414243"), "ok");
        EXPECT_EQ(f.completions.back(), "0:3");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "ABC");
        // Address 81 has the IN bit set, so the host side rejects the line as an error, unlike the
        // stall for an endpoint that is missing.
        EXPECT_EQ(usbHostRequest("out 81 41"), "error not an out endpoint");
        EXPECT_EQ(usbHostRequest("out 02 41"), "stall");   // no such endpoint
        // Class requests with both data stages.
        EXPECT_EQ(usbHostRequest("setup a1 01 0000 0000 0002"), "ok aabb");
        // The last field is the data stage: 6869 is "hi".
        EXPECT_EQ(usbHostRequest("setup 21 02 0000 0000 0002 6869"), "ok");
        EXPECT_EQ(f.events.back(), "payload hi");
        EXPECT_EQ(usbHostRequest("setup 21 07 0000 0000 0000"), "stall");
        // Halt: the host sees a stall until it clears the feature.
        USB_ERP again{&f, data.data(), 4, 0, done, 0, nullptr};
        // Queued before the halt, this transfer has to survive it and go out once the halt is
        // cleared.
        ASSERT_EQ(usbTgtSubmitErp(f.in, &again), OK);
        EXPECT_EQ(usbHostRequest("setup 02 03 0000 0081 0000"), "ok");
        EXPECT_EQ(usbHostRequest("in 81"), "stall");
        // The endpoint status comes low byte first, so 0100 is the value 1: halted.
        EXPECT_EQ(usbHostRequest("setup 82 00 0000 0081 0002"), "ok 0100");
        EXPECT_EQ(usbHostRequest("setup 02 01 0000 0081 0000"), "ok");
        EXPECT_EQ(usbHostRequest("in 81"), "ok 5a5a5a5a");
    });
}

TEST_F(UsbStackTest, ResetSuspendAndDetachReachTheFunctionAndEndItsTransfers) {
    runTask(100, [&] {
        bringUp(1);
        ASSERT_EQ(usbHostRequest("reset"), "ok high");
        ASSERT_EQ(usbHostRequest("setup 00 09 0001 0000 0000"), "ok");
        TestFunc& f = funcs_[0];
        uint8_t buf[64];
        USB_ERP in{&f, buf, sizeof buf, 0, done, 0, nullptr};
        // Nothing reads this transfer, so it is still queued when the reset comes.
        ASSERT_EQ(usbTgtSubmitErp(f.in, &in), OK);
        EXPECT_EQ(usbHostRequest("suspend"), "ok");
        EXPECT_EQ(usbHostRequest("in 81"), "error suspended");
        EXPECT_EQ(usbHostRequest("resume"), "ok");
        EXPECT_EQ(usbHostRequest("reset"), "ok high");   // the function deletes its pipes
        // The pipe deleted in mngmt ends the transfer with a non-zero result and no bytes moved.
        EXPECT_EQ(f.completions, (std::vector<std::string>{"1:0"}));
        EXPECT_EQ(usbHostRequest("detach"), "ok");
        EXPECT_EQ(usbHostRequest("status").substr(0, 30), "ok cable=0 port=0 connected=0 ");
        // After the configuration these are suspend (4), resume (5), reset (3) and detach (2),
        // matching the host requests above one for one.
        EXPECT_EQ(f.events, (std::vector<std::string>{"mngmt 1", "mngmt 3", "config 1", "mngmt 4", "mngmt 5",
                                                       "mngmt 3", "mngmt 2"}));
        // A full-speed host gets the full-speed packet sizes.
        EXPECT_EQ(usbHostRequest("attach full manual"), "ok");
        ASSERT_TRUE(waitFor([] { return usbHostRequest("status").find("connected=1") != std::string::npos; }));
        EXPECT_EQ(usbHostRequest("reset"), "ok full");
        // The compared part is "ok ", 9 bytes of configuration, 9 of interface and 5 of the
        // endpoint. It ends with 40, the low byte of the packet size 64.
        EXPECT_EQ(usbHostRequest("setup 80 06 0200 0000 00ff").substr(0, 3 + 2 * 9 + 18 + 10),
                  "ok 09022000010100" "80fa" "0904000002ff000000" "0705810240");
        // The run bit off takes the device off the bus.
        hwWrite32(hw::kUsbCoreBase + hw::USB_USBCMD, 0);
        ASSERT_TRUE(waitFor([] { return usbHostRequest("status").find("connected=0") != std::string::npos; }));
        // Clearing the run bit gives the function the same notification as pulling the cable.
        EXPECT_EQ(f.events.back(), "mngmt 2");
    });
}

}  // namespace
