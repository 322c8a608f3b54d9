// The OEM profile: the definition file on the card, its validation, and the identity
// values the other subsystems read.
#include "bpm_fixture.h"

#include "settings/keyboard_files.h"
#include "settings/oem_profile.h"

namespace bpmtest {
namespace {

// Tests reach oem.def through the host path, while the code under test opens it by its card path.
// The profile object is global, so TearDown deletes it before the base teardown; otherwise one
// test's parsed identity would still answer in the next.
class OemProfileTest : public BpmTest {
protected:
    fs::path oemFile() { return config_ / "Profile" / "oem.def"; }
    std::string oem() {
        std::ifstream f(oemFile(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // Creates the directory first because a test may write before anything was unpacked. The
    // stream is a temporary, closed at the end of its statement, so the bytes are on disk before
    // the next unpack reads them. Binary mode keeps line ends and CRC bytes as given.
    void putOem(const std::string& s) {
        fs::create_directories(oemFile().parent_path());
        std::ofstream(oemFile(), std::ios::binary) << s;
    }
    void TearDown() override {
        delete_OEMProfile();
        BpmTest::TearDown();
    }
};

TEST_F(OemProfileTest, BuiltInDefinitionIsUnpackedAndParsed) {
    run([&] {
        BPM_Create();
        ASSERT_EQ(sysDigitUnpackOemProfile(), 0);
        std::string s = oem();
        EXPECT_EQ(s.rfind("// OEM Definition File\r\nOEM ID\t\t\t\t00\r\n", 0), 0u);
        EXPECT_TRUE(defFileFooterValid(s.data(), static_cast<uint32_t>(s.size())));
        // The built-in's footer carries two zero bytes after the CRC; the footer added to a
        // hand-made file has the CRC alone.
        EXPECT_EQ(s.substr(s.size() - 2), std::string(2, '\0'));
        EXPECT_EQ(Get_OemID(), 0);
        EXPECT_EQ(isOemProduct(), 0);
        char text[256];
        Get_OEMModelName(text);
        EXPECT_STREQ(text, "Tesselume Kapri");   // model T1
        Get_OEMUSBProductName(text);
        EXPECT_STREQ(text, "Tesselume Kapri");
        int v = 0;
        Get_OEMEIPproductID(&v);
        EXPECT_EQ(v, 3410);
        std::string dump = captured([] { BP_DumpCaps(); });
        EXPECT_NE(dump.find("  HW Model        : Tesselume Kapri\n"), std::string::npos);
    });
}

TEST_F(OemProfileTest, EditedFilesAreReplacedHandMadeOnesGetAFooter) {
    run([&] {
        BPM_Create();
        ASSERT_EQ(sysDigitUnpackOemProfile(), 0);
        std::string good = oem();
        // An edit with a recomputed footer still differs from the built-in: replaced.
        std::string edited = good.substr(0, good.find("//FC:"));
        edited.replace(edited.find("Tesselume"), 9, "Tampered!");
        uint16_t crc = CalculateCRC(edited.data(), static_cast<uint32_t>(edited.size()));
        // The CRC is stored low byte first. The replaced word keeps its nine characters, so only
        // content differs and the footer itself is valid.
        putOem(edited + "//FC:" + char(crc & 0xFF) + char(crc >> 8));
        delete_OEMProfile();
        ASSERT_EQ(sysDigitUnpackOemProfile(), 0);
        EXPECT_EQ(oem(), good);
        // A hand-made definition with the key and no footer: kept for OEM id 0.
        const std::string mine = "// OEM Definition File\r\nOEM ID\t\t05\r\nQF\t\tMyReader\r\n"
                                 "QF Default Name ID\tA%MAC%\r\nFile Key\tQX7T4M2K";
        putOem(mine);
        const uint8_t mac[6] = {0x02, 0x51, 0x54, 0x0A, 0x1B, 0x2C};
        BPM_EnetMacAddr(mac);
        // The stored OEM id is 0, which accepts any valid definition.
        ASSERT_EQ(sysDigitUnpackOemProfile(), 0);
        std::string s = oem();
        EXPECT_EQ(s.substr(0, mine.size()), mine);
        // Seven bytes are the five characters of "//FC:" plus a two-byte CRC.
        EXPECT_EQ(s.size(), mine.size() + 7);
        char name[64];
        Get_OEMDefaultName(name);
        // %MAC% becomes the last three address bytes in upper-case hex: "A" followed by 0A, 1B,
        // 2C.
        EXPECT_STREQ(name, "A0A1B2C");
        EXPECT_EQ(Get_OemID(), 5);
        EXPECT_EQ(isOemProduct(), 1);
    });
}

TEST_F(OemProfileTest, ModelThreeWithoutAFileHasNoUsbIdentity) {
    run([&] {
        BPM_SetDevCapsHWModel(3);
        create_OEMProfile();
        pOEMProfileObj->Create("/sd0:0/Config/Profile/none.def");
        char text[128];
        // Starting at -1 shows that the getters really write 0 instead of leaving the caller's
        // value alone.
        int vid = -1, pid = -1;
        Get_OEMUSBManufactorer(text);
        EXPECT_STREQ(text, "");
        Get_OEMUSBVendorID(&vid);
        Get_OEMUSBProductID(&pid);
        EXPECT_EQ(vid, 0);
        EXPECT_EQ(pid, 0);
        // The getters must also answer with no profile object at all, here with a fixed text.
        delete_OEMProfile();
        Get_OEMModelName(text);
        EXPECT_STREQ(text, "Unknown");
    });
}

TEST_F(OemProfileTest, OemChangeAppliesTheIdentityAndDropsTheAccount) {
    run([&] {
        BPM_Create();
        const uint8_t mac[6] = {0x02, 0x51, 0x54, 0x0A, 0x1B, 0x2C};
        BPM_EnetMacAddr(mac);
        char name[32];
        // An account has to exist first, or the check for an emptied user name below would prove
        // nothing.
        ASSERT_EQ(BPM_SetUserAccountInfo("admin", "pw"), 0);
        BP_UpdateOemID("77");   // no such definition
        BPM_GetCameraName(name, 0);
        EXPECT_STREQ(name, "Tesselume");
        // The id is stored even though no definition matches it, and the account is dropped in
        // that case too. The comparison takes exactly two characters and does not count on a
        // terminator.
        EXPECT_EQ(std::string(g_BootParams.oemId, 2), "77");
        EXPECT_EQ(g_BootParams.userName[0], 0);
        BP_UpdateOemID("01");
        BPM_GetCameraName(name, 0);
        EXPECT_STREQ(name, "Lumen010A1B2C");
        char domain[80];
        BPM_GetDomain(domain);
        EXPECT_STREQ(domain, "partner01.local");
        // One getter answers from the parsed profile, the other from the stored id. They can
        // differ, as with the hand-made file above, so both are checked after the change.
        EXPECT_EQ(Get_OemID(), 1);
        EXPECT_EQ(BPM_GetOemID(), 1);
    });
}

}  // namespace
}  // namespace bpmtest
