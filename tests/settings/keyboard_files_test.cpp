// Keyboard-definition files on the card: written when missing, checked by their
// footer, replaced from the built-in layout when damaged.
#include "bpm_fixture.h"

#include "settings/keyboard_files.h"

namespace bpmtest {
namespace {

class KeyboardFilesTest : public BpmTest {
protected:
    fs::path dir() { return config_ / "Keyboard"; }
    std::string file(const char* culture) {
        std::ifstream f(dir() / (std::string(culture) + ".def"), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    static bool footerOk(const std::string& s) { return defFileFooterValid(s.data(), static_cast<uint32_t>(s.size())); }
};

std::vector<std::string> gLoaded;

TEST_F(KeyboardFilesTest, FreshCardGetsEveryLayoutAndLoadsTheConfiguredOne) {
    gKbdLayoutLoader = [](const char* p) { gLoaded.push_back(p); return 0; };
    run([&] {
        BPM_SetDevCapsHWModel(0);
        BPM_SetLangCultureName("fr-CA");
        EXPECT_EQ(sysDigitUnpackKeyboardLayout(), 0);
    });
    for (const char* c : {"en-US", "es-MX", "fr-CA"}) {
        SCOPED_TRACE(c);
        std::string s = file(c);
        EXPECT_TRUE(footerOk(s));
        EXPECT_EQ(s.substr(s.size() - 2), std::string(2, '\0'));   // written from the built-in: 4 bytes
        EXPECT_NE(s.find(std::string("Language Culture Name\t") + c + "\r\n"), std::string::npos);
    }
    EXPECT_EQ(gLoaded, std::vector<std::string>{"/sd0:0/Config/Keyboard/fr-CA.def"});
    std::string us = file("en-US");
    for (const char* row : {"1E\t31\t21\t0\t0\r\n", "4\t61\t41\t1\t0\r\n", "28\tA\tA\t0\t0\r\n", "2C\t20\t20\t0\t0\r\n",
                            "E0\t0\t0\t0\t0\r\n"})
        EXPECT_NE(us.find(row), std::string::npos) << row;
    gKbdLayoutLoader = nullptr;
}

TEST_F(KeyboardFilesTest, DamagedMissingAndHandMadeFiles) {
    run([&] {
        BPM_SetDevCapsHWModel(0);
        BPM_SetLangCultureName("en-US");
        ASSERT_EQ(sysDigitUnpackKeyboardLayout(), 0);
        // A damaged configured file is replaced; a missing other layout is written.
        std::string good = file("en-US");
        std::string bad = good;
        bad[40] ^= 1;
        std::ofstream(dir() / "en-US.def", std::ios::binary) << bad;
        fs::remove(dir() / "es-MX.def");
        ASSERT_EQ(sysDigitUnpackKeyboardLayout(), 0);
        EXPECT_EQ(file("en-US"), good);
        EXPECT_TRUE(footerOk(file("es-MX")));
        // A hand-made layout with the key and no footer is kept and gets a 2-byte one.
        std::string mine = "//Keyboard Definition File\r\nCountry Code\t99\r\nLanguage Culture Name\tde-CH\r\n"
                           "File Key\tQX7T4M2K";
        std::ofstream(dir() / "de-CH.def", std::ios::binary) << mine;
        BPM_SetLangCultureName("de-CH");
        ASSERT_EQ(sysDigitUnpackKeyboardLayout(), 0);
        std::string s = file("de-CH");
        EXPECT_EQ(s.substr(0, mine.size()), mine);
        EXPECT_EQ(s.size(), mine.size() + 7);
        EXPECT_TRUE(footerOk(s));
        // A culture change takes the layout's country code.
        EXPECT_EQ(BP_UpdateLangCultureName("es-MX"), 0);
        EXPECT_EQ(BPM_GetKbdCountryCode(), 11u);
        char c[32];
        BPM_GetLangCultureName(c);
        EXPECT_STREQ(c, "es-MX");
    });
}

}  // namespace
}  // namespace bpmtest
