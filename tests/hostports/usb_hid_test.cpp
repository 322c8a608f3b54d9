// The HID command channel as a host uses it: descriptors, command reports into the USB
// host port, replies out as reports, and senders while the host suspends, stops
// polling or goes away.
#include "usb_fixture.h"

#include <atomic>

#include "runtime/nucleus.h"

namespace usbtest {
namespace {

// Drives the HID function from both ends: the test body plays the host through request lines,
// while replies are sent from spawned tasks because a sender can block until the host polls. Each
// test calls bringUp first, which leaves the interface's endpoint addresses in hid_.
// Host-to-device data is then checked in the ring and event group of the USB port, and
// device-to-host data in the 64-byte reports that the host polls. Reports in both directions hold
// an ID, a byte count and up to 62 payload bytes.
class UsbHidTest : public UsbTest {
protected:
    usbhost::Interface hid_;

    // The function is created before the cable goes in, so the configuration read by enumerate
    // already contains its interface. A failed assertion here returns from bringUp only, not from
    // the calling test.
    void bringUp() {
        startStack();
        ASSERT_EQ(usrUsbTgtHidInit(), 0);
        attach();
        std::vector<uint8_t> config = enumerate();
        // Class 3 with subclass 0 and protocol 0 selects the plain HID interface; the keyboard
        // tests look for 3, 1, 1. A number of 0xFF means no match.
        hid_ = usbhost::findInterface(config, 3, 0, 0);
        ASSERT_NE(hid_.number, 0xFF) << hexOf(config);
    }

    // Copies the unread bytes without moving the read index, so a wait can call it repeatedly. The
    // index wraps to 0 at RX_RING_SIZE, and equal indexes give an empty string.
    static std::string ring() {
        const PORT_STRUCT& p = gPort[USB_PORT];
        std::string s;
        for (uint16_t i = p.wReadIndex; i != p.wWriteIndex; i = i + 1 >= RX_RING_SIZE ? 0 : i + 1)
            s.push_back(static_cast<char>(p.abRing[i]));
        return s;
    }
    static UNSIGNED events() {
        UNSIGNED got = 0;
        ReadEventFlags(&Event_CmdRec, EVCOM_USB, &got, 2, 0);
        return got;
    }
    // The count is independent of the payload's length, which lets a case declare a false one. The
    // payload must not exceed 62 bytes, since it is copied behind the two header bytes of a
    // 64-byte buffer.
    static std::vector<uint8_t> report(uint8_t id, uint8_t count, const std::string& payload) {
        std::vector<uint8_t> r(64, 0);
        r[0] = id;
        r[1] = count;
        std::copy(payload.begin(), payload.end(), r.begin() + 2);
        return r;
    }
    // Payloads of the IN reports until `total` bytes arrived (or a poll failed).
    std::vector<std::string> replyReports(size_t total) {
        std::vector<std::string> got;
        size_t n = 0;
        while (n < total) {
            std::vector<uint8_t> r = dataOf(in(hid_.in, 5000));
            // A "nak" or another failed poll decodes to an empty vector and ends the loop, so the
            // caller sees a short result instead of a hang.
            if (r.size() != 64) break;
            got.emplace_back(r.begin() + 2, r.begin() + 2 + r[1]);
            // Bytes behind the counted payload must be zero: with a count of 6, that is bytes 8 to
            // 63.
            for (size_t i = 2 + r[1]; i < 64; ++i) EXPECT_EQ(r[i], 0) << "byte " << i;
            n += r[1];
        }
        return got;
    }
};

TEST_F(UsbHidTest, DescriptorsAndClassRequestsAreTheFunctionsOwn) {
    runTask(100, [&] {
        bringUp();
        std::vector<uint8_t> config = dataOf(usbHostRequest("setup 80 06 0200 0000 00ff"));
        // Interface, HID descriptor (1.11, country 0, a 93-byte report descriptor), the
        // interrupt endpoints of 64 bytes, interval 1.
        EXPECT_NE(hexOf(config).find("090400000203000000" "092111010001225d00" "0705010340000107058103400001"),
                  std::string::npos)
            << hexOf(config);
        EXPECT_EQ(dataOf(usbHostRequest("setup 81 06 2100 0000 0009")), bytes("092111010001225d00"));
        std::vector<uint8_t> descriptor = dataOf(usbHostRequest("setup 81 06 2200 0000 00ff"));
        EXPECT_EQ(descriptor, std::vector<uint8_t>(usbTgtHidReportDescriptor, usbTgtHidReportDescriptor + 93));
        std::string id = usrUsbTgtHidConfigTable[0].deviceId;
        std::vector<uint8_t> answer = dataOf(usbHostRequest("setup a1 00 0000 0000 0100"));
        ASSERT_GE(answer.size(), 2u);
        // The two leading bytes are a big-endian length that counts itself, hence the ID's size
        // plus 2.
        EXPECT_EQ(answer[0] << 8 | answer[1], static_cast<int>(id.size() + 2));
        EXPECT_EQ(std::string(answer.begin() + 2, answer.end()), id);
        EXPECT_EQ(usbHostRequest("setup a1 01 0000 0000 0001"), "ok 18");
        EXPECT_EQ(usbHostRequest("setup 21 0a 0000 0000 0000"), "ok");
        EXPECT_EQ(usbHostRequest("setup 21 09 0201 0000 0040 " + hexOf(std::vector<uint8_t>(64, 7))), "ok");
        // An unsupported class request and, below it, an unknown descriptor type must be refused
        // with a stall.
        EXPECT_EQ(usbHostRequest("setup 21 05 0000 0000 0000"), "stall");
        EXPECT_EQ(usbHostRequest("setup 81 06 2300 0000 0010"), "stall");
    });
}

TEST_F(UsbHidTest, AnOutReportFeedsItsCountedBytesToTheUsbPort) {
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        std::string ring;
    };
    std::vector<uint8_t> shortPacket = report(1, 10, "<K1>");
    // Six bytes leave the ID, the count and "<K1>": the count claims 10 bytes but only 4 follow,
    // so nothing may reach the ring.
    shortPacket.resize(6);
    const Case kCases[] = {
        {"four of the bytes that follow", report(1, 4, "<K1>junk"), "<K1>"},
        {"another report ID", report(2, 4, "<K2>"), ""},
        {"a count above 62", report(1, 63, std::string(62, 'x')), ""},
        {"a count beyond the bytes received", shortPacket, ""},
        {"62 bytes", report(1, 62, std::string(62, 'y')), std::string(62, 'y')},
    };
    runTask(100, [&] {
        bringUp();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            // A fresh port for each case keeps earlier bytes and markers out of the comparison.
            InitPortStruct(USB_PORT);
            events();
            ASSERT_EQ(out(hid_.out, c.packet), "ok");
            // Reports are handled in order: once the marker is in, the case's report was.
            ASSERT_EQ(out(hid_.out, report(1, 1, "|")), "ok");
            ASSERT_TRUE(waitFor([] { return !ring().empty() && ring().back() == '|'; })) << ring();
            EXPECT_EQ(ring(), c.ring + "|");
        }
        InitPortStruct(USB_PORT);
        events();
        ASSERT_EQ(out(hid_.out, report(1, 7, "<K100?>")), "ok");
        ASSERT_TRUE(waitFor([] { return events() & EVCOM_USB; }));
        EXPECT_EQ(ring(), "<K100?>");
    });
}

TEST_F(UsbHidTest, ARepliesBytesLeaveInReportsOf62) {
    runTask(100, [&] {
        bringUp();
        std::string text;
        for (int i = 0; i < 130; ++i) text += static_cast<char>('A' + i % 26);
        // 99 means still running, as the sender returns 0 or -1.
        std::atomic<int> result{99};
        spawn("tSender", 120, [&] {
            result = usbTgtHid_CreateTxReport(static_cast<int>(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
        });
        std::vector<std::string> got = replyReports(text.size());
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].size(), 62u);
        EXPECT_EQ(got[1].size(), 62u);
        EXPECT_EQ(got[2].size(), 6u);
        EXPECT_EQ(got[0] + got[1] + got[2], text);
        ASSERT_TRUE(waitFor([&] { return result == 0; }));
        // Nothing may follow the 6-byte report, not even an empty one.
        EXPECT_EQ(in(hid_.in, 0), "nak");
    });
}

TEST_F(UsbHidTest, ASenderWaitsOutASuspendAndGivesUpOnAHostThatStoppedOrWent) {
    runTask(100, [&] {
        bringUp();
        const std::string text(200, 'r');   // four reports: 62, 62, 62, 14
        std::atomic<int> result{99};
        // The task refers to text and result by reference, so each phase waits for result to
        // change before the next send resets it or the test ends.
        auto send = [&] {
            result = 99;
            spawn("tSender", 120, [&] {
                result = usbTgtHid_CreateTxReport(static_cast<int>(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
            });
        };

        // Suspended after the first report (the second is queued, the sender waits to
        // queue the third): the rest goes after the resume.
        send();
        ASSERT_EQ(dataOf(in(hid_.in, 5000)).size(), 64u);
        EXPECT_EQ(usbHostRequest("suspend"), "ok");
        // The suspend alone must neither complete the send nor make it fail.
        EXPECT_EQ(result, 99);
        EXPECT_EQ(usbHostRequest("resume"), "ok");
        // 200 bytes less the 62 already read leaves 138, sent as 62, 62 and 14.
        std::vector<std::string> rest = replyReports(138);
        ASSERT_EQ(rest.size(), 3u);
        EXPECT_EQ(rest[2].size(), 14u);
        ASSERT_TRUE(waitFor([&] { return result == 0; }));

        // A host that stops polling: the sender gives the reply up after its bound.
        send();
        ASSERT_TRUE(waitFor([&] { return result != 99; }, 10000));
        EXPECT_EQ(result, -1);

        // The cable pulled while a sender waits: it ends, and after the next
        // enumeration a reply goes out whole (the function kept its buffers).
        send();
        ASSERT_EQ(dataOf(in(hid_.in, 5000)).size(), 64u);
        EXPECT_EQ(usbHostRequest("detach"), "ok");
        // The limit is far shorter than the 10000 allowed above, so the detach itself has to end
        // the wait.
        ASSERT_TRUE(waitFor([&] { return result != 99; }, 1500));
        EXPECT_EQ(result, -1);
        attach();
        // The interface is looked up again from the new enumeration before its endpoints are used.
        hid_ = usbhost::findInterface(enumerate(), 3, 0, 0);
        send();
        EXPECT_EQ(replyReports(text.size()).size(), 4u);
        ASSERT_TRUE(waitFor([&] { return result == 0; }));
    });
}

TEST_F(UsbHidTest, TheTransmitEntryFollowsTheK149Switches) {
    runTask(100, [&] {
        bringUp();
        auto sendKind = [](const std::string& s, uint8_t kind) {
            Tx_usbHid_SendReport(static_cast<int>(s.size()), reinterpret_cast<const uint8_t*>(s.data()), kind);
        };
        gRamPara.protocol.hidInStatus = 0;
        spawn("tOff", 120, [&] { sendKind("OFF", 1); });
        EXPECT_EQ(in(hid_.in, 300), "nak");
        gRamPara.protocol.hidInStatus = 1;
        spawn("tOn", 120, [&] { sendKind("ON", 1); });
        // The first report after switching on must be "ON"; this also shows that "OFF" was dropped
        // and not held back for later.
        std::vector<uint8_t> r = dataOf(in(hid_.in, 5000));
        ASSERT_EQ(r.size(), 64u);
        EXPECT_EQ(std::string(r.begin() + 2, r.begin() + 2 + r[1]), "ON");
    });
}

}  // namespace
}  // namespace usbtest
