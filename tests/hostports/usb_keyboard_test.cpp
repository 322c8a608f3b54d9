// The keyboard wedge and its layouts as a host sees them: the reports of each
// character, the layout files' rules, Num Lock, typing across a suspend, and the
// built-in layouts typed and decoded back by a host that uses the same layout.
#include "usb_fixture.h"

#include <atomic>
#include <fstream>

#include "settings/keyboard_files.h"

namespace usbtest {
namespace {

using Report = std::vector<uint8_t>;
const Report kUp(8, 0);

Report rep(uint8_t modifier, uint8_t key, uint8_t key2 = 0) { return {modifier, 0, key, key2, 0, 0, 0, 0}; }

class UsbKeyboardTest : public UsbTest {
protected:
    usbhost::Interface kbd_;

    void bringUp() {
        startStack();
        ASSERT_EQ(usbTgtKbdInit(1), 0);
        attach();
        std::vector<uint8_t> config = enumerate();
        kbd_ = usbhost::findInterface(config, 3, 1, 1);
        ASSERT_NE(kbd_.number, 0xFF) << hexOf(config);
    }

    // Types text from a task and collects the reports the host polls until the typing
    // ends (and no report follows).
    std::vector<Report> type(const std::string& text) {
        std::atomic<bool> done{false};
        spawn("tType", 120, [&] {
            usbTgtKbd_CreateReport(static_cast<int>(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
            done = true;
        });
        std::vector<Report> got;
        for (;;) {
            std::string r = in(kbd_.in, 300);
            if (r.rfind("ok", 0) == 0) {
                got.push_back(dataOf(r));
                continue;
            }
            if (done) break;
        }
        return got;
    }

    std::string writeLayout(const std::string& body) {
        std::string path = "/sd0:0/test.def";
        std::ofstream(card_ + "/test.def", std::ios::binary) << body;
        return path;
    }
};

TEST_F(UsbKeyboardTest, TheBuiltInUsLayoutTypesEachCharacterAndAKeyUp) {
    runTask(100, [&] {
        bringUp();
        EXPECT_EQ(type("Ab1"), (std::vector<Report>{rep(0x02, 4), kUp, rep(0, 5), kUp, rep(0, 30), kUp}));
        // A character the table does not have: Shift alone.
        EXPECT_EQ(type("\r"), (std::vector<Report>{rep(0x02, 0), kUp}));
        EXPECT_TRUE(type(std::string(1025, 'a')).empty());
        EXPECT_EQ(type(std::string(1024, 'a')).size(), 2048u);
    });
}

TEST_F(UsbKeyboardTest, ALayoutFileGivesKeysColumnsDeadKeysAndAltCodes) {
    runTask(100, [&] {
        bringUp();
        EXPECT_EQ(get_CountryCode(), static_cast<int>(BPM_GetKbdCountryCode()));   // nothing loaded yet
        std::string path = writeLayout(
            "//Keyboard Definition File\r\n"
            "Country Code\t21\r\n"
            "Language Culture Name\txx-YY\r\n"
            "Scancode (HEX)\tNo Modifier\tSHIFT\tCTRL\tALT+CTRL\r\n"
            "1E\t31\t21\r\n"
            "4\t61\r\n"
            "5\tzz\t42\r\n"
            "//DEADKEY_ALT_SHIFT\t2F\r\n"
            "04\tE1\r\n"
            "end\r\n"
            "6\t63\t0\t0\t40\r\n");
        ASSERT_EQ(loadLayout(path.c_str()), 1);
        EXPECT_EQ(get_CountryCode(), 0x21);
        EXPECT_STREQ(gLayout->cultureName, "xx-YY");
        struct Case {
            const char* text;
            std::vector<Report> reports;
        };
        const Case kCases[] = {
            {"1!", {rep(0, 0x1E), kUp, rep(0x20, 0x1E), kUp}},
            {"a", {rep(0, 4), kUp}},
            {"B", {rep(0x20, 5), kUp}},   // a malformed column adds nothing, the next one counts
            {"\xE1", {rep(0x40, 0x2F), kUp, rep(0x20, 0x04), kUp}},
            {"@c", {rep(0x40, 6), kUp, rep(0, 6), kUp}},
            {"#", {}},   // not in the layout: skipped
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(type(c.text), c.reports);
        }
        // Control characters: Alt with three keypad digits, Num Lock pressed first and
        // again after while the host has it off.
        const std::vector<Report> altCode = {rep(0x04, 0x62), rep(0x04, 0), rep(0x04, 0x5B), rep(0x04, 0),
                                             rep(0x04, 0x59), rep(0x04, 0), kUp};
        std::vector<Report> withNumLock = {rep(0, 0x53), kUp};
        withNumLock.insert(withNumLock.end(), altCode.begin(), altCode.end());
        withNumLock.push_back(rep(0, 0x53));
        withNumLock.push_back(kUp);
        EXPECT_EQ(type("\x1F"), withNumLock);
        gUsbTgtKbdLedState = 0x01;
        EXPECT_EQ(type("\x1F"), altCode);
        // An ordinary key leaves Num Lock alone whatever its state.
        gUsbTgtKbdLedState = 0x00;
        EXPECT_EQ(type("a"), (std::vector<Report>{rep(0, 4), kUp}));
    });
}

TEST_F(UsbKeyboardTest, AMissingLayoutFileLeavesTheUsLayout) {
    runTask(100, [&] {
        bringUp();
        EXPECT_EQ(loadLayout("/sd0:0/none.def"), 0);
        EXPECT_EQ(KBDLayout_GetCharCount(), 0);
        EXPECT_EQ(type("a"), (std::vector<Report>{rep(0, 4), kUp}));
    });
}

TEST_F(UsbKeyboardTest, TheLedReportSetsNumLockAndTypingResumesAfterASuspend) {
    runTask(100, [&] {
        bringUp();
        ASSERT_EQ(out(kbd_.out, {0x01}), "ok");
        ASSERT_TRUE(waitFor([] { return gUsbTgtKbdLedState == 0x01; }));
        ASSERT_EQ(out(kbd_.out, {0x00}), "ok");
        ASSERT_TRUE(waitFor([] { return gUsbTgtKbdLedState == 0x00; }));

        // A suspend in the middle of a text ends it at once; after the resume the next
        // text is typed without a bus reset.
        std::atomic<bool> done{false};
        spawn("tType", 120, [&] {
            std::string text(200, 'x');
            usbTgtKbd_CreateReport(static_cast<int>(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
            done = true;
        });
        ASSERT_EQ(dataOf(in(kbd_.in, 2000)).size(), 8u);
        EXPECT_EQ(usbHostRequest("suspend"), "ok");
        ASSERT_TRUE(waitFor([&] { return done.load(); }, 1500));
        EXPECT_EQ(usbTgtKbdTypingAllowed(), 0);
        EXPECT_EQ(usbHostRequest("resume"), "ok");
        EXPECT_EQ(usbTgtKbdTypingAllowed(), 1);
        EXPECT_EQ(type("b"), (std::vector<Report>{rep(0, 5), kUp}));
        // Detached, nothing is typed; after the next bus reset it types again.
        EXPECT_EQ(usbHostRequest("detach"), "ok");
        ASSERT_TRUE(waitFor([] { return usbTgtKbdTypingAllowed() == 0; }));
        attach();
        kbd_ = usbhost::findInterface(enumerate(), 3, 1, 1);
        EXPECT_EQ(type("c"), (std::vector<Report>{rep(0, 6), kUp}));
    });
}

// Every character of each built-in layout, typed, and decoded by a host that uses the
// same layout file (with its Num Lock answered by LED reports).
TEST_F(UsbKeyboardTest, EachBuiltInLayoutTypesTextThatTheHostDecodesBack) {
    runTask(100, [&] {
        bringUp();
        for (const KBD_BUILTIN_LAYOUT& l : keyboardArrayStart) {
            SCOPED_TRACE(l.culture);
            BPM_SetLangCultureName(l.culture);
            KBDLayout_InstallHooks();
            ASSERT_EQ(sysDigitUnpackKeyboardLayout(), 0);
            ASSERT_GT(KBDLayout_GetCharCount(), 31);
            usbhost::Layout host;
            ASSERT_TRUE(host.load(card_ + "/Config/Keyboard/" + l.culture + ".def"));
            // The printable characters, then the control characters (Ctrl keys of the
            // file, or Alt codes with Num Lock).
            std::string text;
            for (int c = 0x20; c < 0x100; ++c)
                if (KBDLayout_Find(static_cast<uint8_t>(c))) text += static_cast<char>(c);
            ASSERT_GT(text.size(), 60u);
            for (int c = 1; c < 0x20; ++c) text += static_cast<char>(c);
            std::atomic<bool> done{false};
            spawn("tType", 120, [&] {
                usbTgtKbd_CreateReport(static_cast<int>(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
                done = true;
            });
            usbhost::KeyDecoder decoder(host, [&](uint8_t leds) { EXPECT_EQ(out(kbd_.out, {leds}), "ok"); });
            for (;;) {
                std::string r = in(kbd_.in, 300);
                if (r.rfind("ok", 0) == 0) decoder.feed(dataOf(r));
                else if (done) break;
            }
            EXPECT_EQ(decoder.text(), text);
            EXPECT_FALSE(decoder.numLock());
        }
    });
}

}  // namespace
}  // namespace usbtest
