// The reader's USB device through the bus socket of its state folder, as a host sees
// it: enumeration with the descriptors and the identity of the boot line, the virtual
// serial port's pseudo-terminal, the HID command channel, the keyboard wedge typing
// read results in each built-in layout, and replies held over a suspend or cut by a
// detach.
#include "host_client.h"
#include "reader_host_fixture.h"
#include "reader_process.h"
#include "symbol_scene.h"
#include "usb_host_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using systest::connectTcp;
using systest::readUntil;
using systest::sendAll;

namespace {

// A reader on a scene with a host on TCP server 1 (the read tests' fixture) and on the
// bus socket.
class UsbSystemTest : public systest::ReaderHostTest {
protected:
    usbhost::Client bus;

    void TearDown() override {
        bus.close();
        systest::ReaderHostTest::TearDown();
    }

    void start(const std::string& scene) {
        ASSERT_NO_FATAL_FAILURE(boot(scene, systest::kSerialTrigger));
        ASSERT_TRUE(bus.connect(reader->stateDir() + "/state/usb.sock")) << console();
    }

    // Sends commands on TCP server 1 and waits for a reply that contains `until`.
    std::string tcpExchange(const std::string& commands, const std::string& until) {
        if (!sendAll(tcp, commands)) return "(send failed)";
        return readUntil(tcp, until, 5000);
    }

    // Takes the cable out and in again with enumeration by hand.
    std::vector<uint8_t> replugManually() {
        EXPECT_TRUE(bus.call("detach").ok());
        EXPECT_TRUE(bus.call("attach high manual").ok());
        EXPECT_NE(bus.call("status").text.find("connected=1"), std::string::npos);
        EXPECT_TRUE(bus.enumerate());
        return bus.configuration();
    }

    // Sends commands that restart the reader and waits for the new start (the
    // connection stays until then: a client that leaves takes its queued commands with
    // it); then the host is on the new reader's ports.
    void restartWith(const std::string& commands) {
        size_t first = reader->console().rfind("COMPLETE\r\n");
        ASSERT_TRUE(sendAll(tcp, commands));
        ASSERT_NE(reader->waitForConsole("COMPLETE\r\n", first + 1, 30000), std::string::npos) << console();
        disconnect();
        tcp = connectTcp(2001 + reader->portOffset());
        ASSERT_GE(tcp, 0) << console();
        configure(systest::kSerialTrigger);
        sceneAgain();
        bus.close();
        ASSERT_TRUE(bus.connect(reader->stateDir() + "/state/usb.sock")) << console();
    }

    // Turns the HID command channel and the keyboard wedge on: the save restarts the
    // reader, since they start with it.
    void enableHidAndKeyboard() { restartWith("<K149,1,1,en-US><Z>"); }
};

std::string hexOf(const std::vector<uint8_t>& v) { return usbhost::hex(v); }

// The "Country Code" of a layout file (hexadecimal).
int countryCode(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    for (std::string line; std::getline(f, line);)
        if (line.rfind("Country Code\t", 0) == 0) return static_cast<int>(std::strtol(line.c_str() + 13, nullptr, 16));
    return -1;
}

TEST_F(UsbSystemTest, EnumerationGivesTheDescriptorsAndTheIdentityOfTheBootLine) {
    ASSERT_NO_FATAL_FAILURE(start(systest::greyCardScene(sceneDir)));
    // The built-in host has configured the device at start.
    EXPECT_NE(bus.call("status").text.find("configuration=1"), std::string::npos);
    std::vector<uint8_t> config = replugManually();
    // Vendor 0xF055, product 3, composite with interface associations, strings 1-3.
    EXPECT_EQ(hexOf(bus.descriptor(1, 0, 18)), "12010002ef02014055f00300000101020301");
    // The virtual serial port alone (model 1's defaults), bus powered.
    EXPECT_EQ(hexOf(config),
              "09024b0002010080fa" "080b000202020100" "090400000102020104" "0524001001" "0524010001" "04240202"
              "0524060001" "07058203080010" "09040100020a000005" "07058102000200" "07050102000200");
    const char* kStrings[] = {"Quenlaris", "Tesselume", "0000000001112233", "Quenlaris CDC Device Interface",
                              "Quenlaris CDC Device Data Interface"};
    for (uint8_t i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(usbhost::stringOf(bus.descriptor(3, i, 255)), kStrings[i - 1]);
    }
    EXPECT_EQ(hexOf(bus.descriptor(3, 0, 255)), "04030904");
    EXPECT_EQ(bus.call("setup 80 06 0306 0409 00ff").status, "stall");

    // A serial number in the boot line is the device's after the next start.
    EXPECT_NE(reader->shellPortCall("Set_BootSerialNumber \"4711\"").find("value = 0"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(restartWith("<Aboot>"));
    replugManually();
    EXPECT_EQ(usbhost::stringOf(bus.descriptor(3, 3, 255)), "0000000000004711");
}

TEST_F(UsbSystemTest, TheVirtualSerialPortCarriesKCommandsAcrossAReplug) {
    ASSERT_NO_FATAL_FAILURE(start(systest::greyCardScene(sceneDir)));
    int pty = systest::openSerialPty(*reader, "tyCo1.path");
    ASSERT_GE(pty, 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sendAll(pty, "<K100?>"));
        EXPECT_NE(readUntil(pty, "<K100,8,0,0,1>", 10000).find("<K100,8,0,0,1>"), std::string::npos)
            << bus.call("status").text << console();
        // Out and in again: the built-in host enumerates and the port goes on.
        EXPECT_TRUE(bus.call("detach").ok());
        EXPECT_TRUE(bus.call("attach high").ok());
    }
    // Written while the cable is out: it waits in the terminal and goes once the
    // device is back.
    EXPECT_TRUE(bus.call("detach").ok());
    ASSERT_TRUE(sendAll(pty, "<K143?>"));
    EXPECT_TRUE(bus.call("attach high").ok());
    EXPECT_NE(readUntil(pty, "<K143,12>", 10000).find("<K143,12>"), std::string::npos)
        << bus.call("status").text << console();
    ::close(pty);
}

TEST_F(UsbSystemTest, TheHidChannelCarriesKCommandsAndTheKeyboardTypesReadResults) {
    const std::string text = "USB-Kbd.42x";
    ASSERT_NO_FATAL_FAILURE(start(systest::writeScene(sceneDir, {text}, "20")));
    ASSERT_NO_FATAL_FAILURE(enableHidAndKeyboard());
    std::vector<uint8_t> config = bus.configuration();
    usbhost::Interface hid = usbhost::findInterface(config, 3, 0, 0);
    usbhost::Interface kbd = usbhost::findInterface(config, 3, 1, 1);
    ASSERT_NE(hid.number, 0xFF) << hexOf(config);
    ASSERT_NE(kbd.number, 0xFF) << hexOf(config);

    // A command in one report; a long reply in reports of 62 bytes at most.
    ASSERT_TRUE(usbhost::hidSend(bus, hid, "<K100?>"));
    auto replied = [](const std::string& t) { return t.find("<K100,8,0,0,1>") != std::string::npos; };
    EXPECT_TRUE(replied(usbhost::hidReceive(bus, hid, replied, 5000))) << console();
    // A reply of 72 bytes (a 64-character preamble, not in use) leaves in reports of 62
    // bytes at most.
    const std::string preamble(64, 'P');
    ASSERT_TRUE(usbhost::hidSend(bus, hid, "<K141,0," + preamble + "><K141?>"));
    const std::string reply = "<K141,0," + preamble + ">";
    std::vector<int> lengths;
    auto longReply = [&](const std::string& t) { return t.find(reply) != std::string::npos; };
    std::string got = usbhost::hidReceive(bus, hid, longReply, 5000, &lengths);
    EXPECT_TRUE(longReply(got)) << got;
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), 62);
    ASSERT_TRUE(usbhost::hidSend(bus, hid, "<K141,0,\r>"));

    // Read results typed in each built-in layout, decoded by a host with that layout
    // (replies on the HID channel off, so only the keyboard carries the result).
    for (const char* culture : {"en-US", "es-MX", "fr-CA"}) {
        SCOPED_TRACE(culture);
        std::string set = std::string("<K149,0,1,") + culture + ">";
        ASSERT_NE(tcpExchange(set + "<K149?>", std::string("<K149,0,1,") + culture).find(culture), std::string::npos);
        usbhost::Layout layout;
        std::string file = reader->stateDir() + "/state/sd0/Config/Keyboard/" + culture + ".def";
        ASSERT_TRUE(layout.load(file)) << file;
        // The process task loads the culture's layout: its country code tells when.
        std::string code = "value = " + std::to_string(countryCode(file)) + " ";
        std::string answer;
        for (auto end = systest::Clock::now() + std::chrono::seconds(20);
             answer.find(code) == std::string::npos && systest::Clock::now() < end;)
            answer = reader->shellPortCall("get_CountryCode");
        ASSERT_NE(answer.find(code), std::string::npos) << answer << console();
        ASSERT_TRUE(sendAll(tcp, systest::kTrigger));
        // The USB port is served first: the host types while the other ports wait.
        std::string typed = usbhost::typedText(bus, kbd, layout,
                                               [&](const std::string& t) { return t.find("\r\n") != std::string::npos; },
                                               10000);
        EXPECT_EQ(typed, text + "\r\n");
        EXPECT_NE(readUntil(tcp, text + "\r\n", 5000).find(text + "\r\n"), std::string::npos) << console();
    }
}

TEST_F(UsbSystemTest, AReplyWaitsOutASuspendAndADetachEndsIt) {
    ASSERT_NO_FATAL_FAILURE(start(systest::greyCardScene(sceneDir)));
    ASSERT_NO_FATAL_FAILURE(enableHidAndKeyboard());
    usbhost::Interface hid = usbhost::findInterface(bus.configuration(), 3, 0, 0);
    ASSERT_NE(hid.number, 0xFF);
    auto listed = [](const std::string& t) { return t.find("<K149,1,1,en-US,1,0>") != std::string::npos; };

    // The host takes a report, suspends the bus, resumes: the reply goes on whole.
    ASSERT_TRUE(usbhost::hidSend(bus, hid, "<K?>"));
    std::string listing = usbhost::hidReceive(bus, hid, [](const std::string& t) { return !t.empty(); }, 5000);
    ASSERT_FALSE(listing.empty());
    EXPECT_TRUE(bus.call("suspend").ok());
    EXPECT_EQ(bus.in(hid.in).status, "error suspended");
    EXPECT_TRUE(bus.call("resume").ok());
    listing += usbhost::hidReceive(bus, hid, listed, 10000);
    EXPECT_TRUE(listed(listing));
    EXPECT_EQ(listing.rfind("<K?", 0), 0u) << listing.substr(0, 80);

    // The cable pulled in the middle of a reply: the rest is dropped and the next
    // command is answered whole after the host enumerates the device again.
    ASSERT_TRUE(usbhost::hidSend(bus, hid, "<K?>"));
    ASSERT_FALSE(usbhost::hidReceive(bus, hid, [](const std::string& t) { return !t.empty(); }, 5000).empty());
    hid = usbhost::findInterface(replugManually(), 3, 0, 0);
    ASSERT_TRUE(usbhost::hidSend(bus, hid, "<K100?>"));
    auto replied = [](const std::string& t) { return t.find("<K100,8,0,0,1>") != std::string::npos; };
    std::string after = usbhost::hidReceive(bus, hid, replied, 5000);
    EXPECT_TRUE(replied(after)) << after;
    EXPECT_EQ(after.find("<K126"), std::string::npos) << "the old reply went on: " << after.substr(0, 80);
}

}  // namespace
