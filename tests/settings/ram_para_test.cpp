// The settings record as a file format: header, CRC rule, defaults.
#include "settings_fixture.h"

namespace settingstest {
namespace {

// Only the test that writes a file needs the card fixture; the others work on local records.
class RamParaTest : public SettingsTest {};

// The focus service takes no arguments, so each case sets its answer through this global.
int focusAnswer = 0;
int systemFocus() { return focusAnswer; }

TEST(RamParaRecord, CrcIgnoresWhatTheReaderTunesItself) {
    gSettingsServices.doesSystemHaveFocus = systemFocus;
    // The last two members say whether a change must alter the CRC. Exposure and gain drop out
    // under trigger mode 6. Focal distance drops out only when the focus mode is nonzero and the
    // lens reports focus: mode 1 with a lens is ignored, mode 1 without one counts, and so does
    // mode 0 with one.
    struct Case {
        uint8_t triggerMode, focusMode;
        int hasFocus;
        bool exposureCounts, focusCounts;
    };
    const Case kCases[] = {
        {6, 0, 0, false, true},
        {5, 0, 0, true, true},
        {0, 1, 1, true, false},
        {0, 1, 0, true, true},
        {0, 0, 1, true, true},
        {6, 2, 1, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "trigger " << int(c.triggerMode) << " focus mode " << int(c.focusMode)
                                        << " lens " << c.hasFocus);
        focusAnswer = c.hasFocus;
        RAM_PARA a;
        RamParaLoadDefaults(&a);
        a.triggerMode = c.triggerMode;
        a.camera.focusMode = c.focusMode;
        // Exposure and focus are changed in separate copies, so each exclusion is seen on its own.
        RAM_PARA b = a;
        b.camera.exposure += 1000;
        b.camera.gain += 7;
        RAM_PARA f = a;
        f.camera.focalDistance += 11;
        uint16_t crcA = CalculateCRCRamParaOf(&a);
        EXPECT_EQ(crcA != CalculateCRCRamParaOf(&b), c.exposureCounts);
        EXPECT_EQ(crcA != CalculateCRCRamParaOf(&f), c.focusCounts);
        // Leaving fields out of the CRC must not zero them in the caller's record, or computing a
        // checksum would lose settings.
        EXPECT_EQ(b.camera.gain, a.camera.gain + 7);   // the record itself is untouched
        RAM_PARA other = a;
        other.noreadMessage[2] ^= 1;
        EXPECT_NE(crcA, CalculateCRCRamParaOf(&other));
        other = a;
        other.header.crc ^= 0xFFFF;   // the CRC does not cover itself
        EXPECT_EQ(crcA, CalculateCRCRamParaOf(&other));
    }
    // The services are global; a hook left behind would change the CRC rule for later tests.
    gSettingsServices.doesSystemHaveFocus = nullptr;
}

TEST(RamParaRecord, ValidityNeedsCrcFormatWordsAndSize) {
    RAM_PARA r;
    RamParaLoadDefaults(&r);
    EXPECT_FALSE(RamParaIsValid(&r));   // default header: size word 0
    // This fills in the size word and CRC, which the defaults leave unset; a record is not valid
    // before it.
    RamParaPrepareForSave(&r);
    EXPECT_TRUE(RamParaIsValid(&r));
    struct Case { const char* what; void (*spoil)(RAM_PARA&); };
    // The format and size cases recompute the CRC, so only the named check can reject them. The
    // other two leave the CRC not matching. Each wrong word is one off: 51 for 52, 22 for 23,
    // 12788 for 12787.
    const Case kCases[] = {
        {"crc", [](RAM_PARA& x) { x.header.crc ^= 1; }},
        {"format 52", [](RAM_PARA& x) { x.header.format1 = 51; x.header.crc = CalculateCRCRamParaOf(&x); }},
        {"format 23", [](RAM_PARA& x) { x.header.format2 = 22; x.header.crc = CalculateCRCRamParaOf(&x); }},
        {"size", [](RAM_PARA& x) { x.header.size = 12788; x.header.crc = CalculateCRCRamParaOf(&x); }},
        {"data", [](RAM_PARA& x) { x.customerName[0] = 'X'; }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        RAM_PARA x = r;
        c.spoil(x);
        EXPECT_FALSE(RamParaIsValid(&x));
    }
}

TEST(RamParaRecord, DefaultsOfFieldsWithoutCommand) {
    RAM_PARA r;
    // Filling with 0x5A first exposes any checked byte the defaults fail to set, reserved ones
    // included, since leftover memory would end up in the file and its CRC.
    memset(&r, 0x5A, sizeof r);
    RamParaLoadDefaults(&r);
    EXPECT_EQ(r.imageFileNaming, 12);
    // A packed field at an odd offset is compared by value, never bound by reference.
    EXPECT_EQ(uint16_t(r.masterLabelSlotSize), 3000);
    EXPECT_EQ(uint16_t(r.masterLabelDbSize), 1);
    EXPECT_EQ(r.reserved77, 0);
    EXPECT_EQ(r.reserved1131[129], 0);
    EXPECT_EQ(r.camera.reserved3, 0);
    EXPECT_EQ(r.header.fill[31], 0xFF);
    EXPECT_EQ(r.header.size, 0);
    const uint8_t extra[8] = {0, 1, 0, 1, 0, 1, 0, 2};
    for (const OUTPUT_BLOCK& o : r.output) EXPECT_EQ(memcmp(o.extraGradeOut, extra, 8), 0);
    EXPECT_STREQ(r.protocol.cultureName, "en-US");
    EXPECT_EQ(r.protocol.usbVcomStatus, 1);   // not part of the culture name
    EXPECT_STREQ(r.com.ipAddress, "192.168.188.2");
    EXPECT_STREQ(r.protocol.postamble, "\r\n");
    EXPECT_STREQ(r.customerName, "Tesselume");
    EXPECT_EQ(r.com.tcpPort1, 2001);
    EXPECT_EQ(r.triggerMode, 6);
}

TEST(RamParaRecord, MasterLabelDatabaseSizeRecomputesSlots) {
    RAM_PARA r;
    RamParaLoadDefaults(&r);
    r.masterLabelLength[0] = 1200;
    r.masterLabelLength[4] = 10;
    // Three labels share 3000 bytes, so each slot becomes 1000. The new slot size clears the
    // stored lengths, even the 10 that would still fit.
    EXPECT_EQ(SetMasterLabelDatabaseSize(&r, 3), 0);
    EXPECT_EQ(uint16_t(r.masterLabelSlotSize), 1000);
    EXPECT_EQ(uint16_t(r.masterLabelLength[0]), 0);
    EXPECT_EQ(uint16_t(r.masterLabelLength[4]), 0);
    r.masterLabelLength[0] = 900;
    EXPECT_EQ(SetMasterLabelDatabaseSize(&r, 3), 0);   // same slot size: lengths stay
    EXPECT_EQ(uint16_t(r.masterLabelLength[0]), 900);
    // Sizes run from 1 to 10. A refused call leaves the earlier size of 3 in force.
    EXPECT_EQ(SetMasterLabelDatabaseSize(&r, 0), -1);
    EXPECT_EQ(SetMasterLabelDatabaseSize(&r, 11), -1);
    EXPECT_EQ(uint16_t(r.masterLabelDbSize), 3);
}

// The written file, checked with an outside CRC: Python's binascii.crc_hqx is the same
// CRC-16 (polynomial 0x1021, initial 0, no reflection).
TEST_F(RamParaTest, WrittenFileCarriesTheHeaderAndAnIndependentlyCheckedCrc) {
    run([&] {
        RamParaLoadDefaults(&gRamPara);
        // The default trigger mode 6 would leave exposure and gain out of the CRC, and a plain CRC
        // over the file's bytes would then disagree.
        gRamPara.triggerMode = 0;   // so every byte counts
        // Nonzero filler shows that saving clears these eight bytes, checked below at offsets
        // 12489 to 12496.
        memset(gRamPara.reserved12489, 0x77, sizeof gRamPara.reserved12489);
        ASSERT_EQ(WriteUserParam(1), 1);
    });
    std::vector<uint8_t> b = readHost("power_on_params.bin");
    ASSERT_EQ(b.size(), kRamParaSize);
    // Little-endian words: 52, 23 and the record size 12787 (0x31F3). The first two bytes hold the
    // CRC, so the comparison starts after them.
    const uint8_t head[8] = {0, 0, 0x34, 0x00, 0x17, 0x00, 0xF3, 0x31};
    EXPECT_EQ(memcmp(b.data() + 2, head + 2, 6), 0);
    for (int k = 8; k < 40; ++k) EXPECT_EQ(b[k], 0xFF);
    for (int k = 12489; k < 12497; ++k) EXPECT_EQ(b[k], 0);
    // Without Python the outside check is skipped and the test still passes on the checks above.
    if (system("command -v python3 >/dev/null 2>&1") == 0) {
        // The CRC sits low byte first in bytes 0 and 1 and covers everything from byte 2 on; exit
        // code 0 means they agree.
        std::string cmd = "python3 -c \"import binascii,sys;d=open(sys.argv[1],'rb').read();"
                          "sys.exit(0 if int.from_bytes(d[0:2],'little')==binascii.crc_hqx(d[2:],0) else 1)\" " +
                          hostPath("power_on_params.bin");
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
}

}  // namespace
}  // namespace settingstest
