// Where the boot parameters come from at start: the file, else the shadow copy in SPI
// flash, else the defaults; and how saves and shadow writes behave when things fail.
#include "bpm_fixture.h"

namespace bpmtest {
namespace {

class BpmLoadTest : public BpmTest {};

enum class FileKind { Valid, BadCrc, Truncated, AllZero, Missing };
enum class ShadowKind { Valid, Damaged, Blank };

struct LoadCase {
    const char* what;
    FileKind file;
    ShadowKind shadow;
    uint32_t serial;   // which copy won: 1001 file, 2002 shadow, 1112233 defaults
    int result;
};
const LoadCase kLoadCases[] = {
    {"valid file", FileKind::Valid, ShadowKind::Valid, 1001, 0},
    {"bad CRC, shadow", FileKind::BadCrc, ShadowKind::Valid, 2002, 0},
    {"bad CRC, damaged shadow", FileKind::BadCrc, ShadowKind::Damaged, 1112233, 0},
    {"truncated file refused by size", FileKind::Truncated, ShadowKind::Valid, 2002, 0},
    {"truncated file, blank shadow", FileKind::Truncated, ShadowKind::Blank, 1112233, 0},
    {"all-zero file", FileKind::AllZero, ShadowKind::Valid, 1112233, 0},
    {"no file, shadow", FileKind::Missing, ShadowKind::Valid, 2002, 1},
    {"no file, blank shadow", FileKind::Missing, ShadowKind::Blank, 1112233, 1},
};

class BpmFallbackTest : public BpmTest, public testing::WithParamInterface<LoadCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, BpmFallbackTest, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& i) {
                             std::string n = i.param.what;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST_P(BpmFallbackTest, FileThenShadowThenDefaults) {
    run([&] {
        {
            const LoadCase& c = GetParam();
            SCOPED_TRACE(c.what);
            fs::remove(config_ / "bootparams.bin");
            ASSERT_EQ(sysSpiFlashBlockErase(0x1FE000, 4096), 0);
            if (c.shadow != ShadowKind::Blank) {
                BPM_PARAMS s = record(2002);
                ASSERT_EQ(BPM_SaveShadowCopy(0, &s, BPM_SIZE), 0);
                if (c.shadow == ShadowKind::Damaged) damageShadow(0x1FE000, 808);   // the serial's low byte
            }
            BPM_PARAMS f = record(1001);
            switch (c.file) {
            case FileKind::Valid: writeHost("bootparams.bin", &f, BPM_SIZE); break;
            case FileKind::BadCrc: f.crc ^= 1; writeHost("bootparams.bin", &f, BPM_SIZE); break;
            case FileKind::Truncated: {
                // A CRC that matches what the short file holds.
                uint8_t* b = reinterpret_cast<uint8_t*>(&f);
                f.crc = CalculateCRC16(b + 2, 1000 - 2);
                writeHost("bootparams.bin", &f, 1000);
                break;
            }
            case FileKind::AllZero: {
                std::vector<uint8_t> z(BPM_SIZE, 0);
                writeHost("bootparams.bin", z.data(), z.size());
                break;
            }
            case FileKind::Missing: break;
            }
            restart();
            g_flshIsCreated = 1;   // the loader alone, as BPM_Create runs it
            EXPECT_EQ(BPM_CreateBootparamFile(), c.result);
            EXPECT_EQ(g_BootParams.serialNumber, c.serial);
            EXPECT_EQ(g_BootParams.version, BPM_VERSION);
            // Whatever won is in the file now, whole and valid.
            std::vector<uint8_t> b = readHost("bootparams.bin");
            ASSERT_EQ(b.size(), BPM_SIZE);
            EXPECT_EQ(CalculateCRC16(b.data() + 2, BPM_SIZE - 2), b[0] | b[1] << 8);
            BPM_PARAMS back;
            memcpy(&back, b.data(), BPM_SIZE);
            EXPECT_EQ(back.serialNumber, c.serial);
        }
    });
}

TEST_F(BpmLoadTest, DefaultsRecordTheNoSensorIdAsNoSensor) {
    cameraId_ = CAMERA_ID_NONE;
    run([&] {
        BPM_Create();
        EXPECT_EQ(BPM_GetCameraID(), CAMERA_ID_NONE);
        EXPECT_EQ((BPM_GetDevCaps() >> 11) & 0xF, 0u);   // "NONE", not WVGA
        char s[16];
        BPM_GetSensorTypeString(s);
        EXPECT_STREQ(s, "UNKNOWN");
        EXPECT_EQ(BPM_GetDevCapsHWModel(), 1);   // no capability word in the boot line: T1
    });
}

TEST_F(BpmLoadTest, ACameraChangeIsStoredAtStart) {
    run([&] {
        BPM_PARAMS f = record(1001);
        f.cameraId = 14;
        f = stamped(f);
        writeHost("bootparams.bin", &f, BPM_SIZE);
        BPM_Create();
        EXPECT_EQ(BPM_GetCameraID(), 15u);
        BPM_PARAMS back;
        memcpy(&back, readHost("bootparams.bin").data(), BPM_SIZE);
        EXPECT_EQ(back.cameraId, 15u);
    });
}

TEST_F(BpmLoadTest, AFailedWriteIsReported) {
    run([&] {
        BPM_Create();
        EXPECT_EQ(BPM_SaveToFlash(), 0);
        // The new file cannot be written: a folder that is not empty holds its name.
        fs::create_directories(config_ / "bootparams.bin$" / "x");
        EXPECT_EQ(BPM_SaveToFlash(), -1);
        EXPECT_EQ(BP_UpdateSpeakerOn(0), -1);
        EXPECT_EQ(BPM_GetSpeakerSetting(), 0u);   // RAM keeps the change
    });
}

TEST_F(BpmLoadTest, ParameterModesOneAndTwoWriteNoFile) {
    static int mode;
    for (int m : {1, 2}) {
        SCOPED_TRACE(m);
        mode = m;
        gBpmServices.paramMode = [] { return mode; };
        run([&] {
            restart();
            BPM_Create();
            EXPECT_EQ(BPM_SaveToFlash(), 0);
            EXPECT_FALSE(existsHost("bootparams.bin"));
            EXPECT_EQ(g_BootParams.crc, CalculateCRC16(reinterpret_cast<uint8_t*>(&g_BootParams) + 2, BPM_SIZE - 2));
        });
    }
}

TEST_F(BpmLoadTest, ShadowBlocksShareASectorWithoutLosingEachOther) {
    run([&] {
        std::vector<uint8_t> fact(832), boot(BPM_SIZE), back(BPM_SIZE);
        for (size_t i = 0; i < fact.size(); ++i) fact[i] = static_cast<uint8_t>(i * 7);
        for (size_t i = 0; i < boot.size(); ++i) boot[i] = static_cast<uint8_t>(i * 3 + 1);
        ASSERT_EQ(BPM_SaveShadowCopy(1, fact.data(), 832), 0);
        ASSERT_EQ(BPM_SaveShadowCopy(0, boot.data(), BPM_SIZE), 0);
        ASSERT_EQ(BPM_GetShadowCopy(1, back.data(), 832), 0);
        EXPECT_TRUE(std::equal(fact.begin(), fact.end(), back.begin()));
        ASSERT_EQ(BPM_GetShadowCopy(0, back.data(), BPM_SIZE), 0);
        EXPECT_EQ(back, boot);
        // A second write of block 1 keeps block 0 and counts its writes.
        ASSERT_EQ(BPM_SaveShadowCopy(1, fact.data(), 832), 0);
        EXPECT_EQ(BPM_GetShadowCopy(0, back.data(), BPM_SIZE), 0);
        SHADOW_HEADER h;
        ASSERT_EQ(sysSpiFlashRead(0x1FE800, sizeof h, &h), 0);
        EXPECT_EQ(h.writeCount, 1u);
        EXPECT_EQ(memcmp(h.name, "SHADOW FACTPARM", 15), 0);
        // Wrong length, damaged data, bad block numbers.
        EXPECT_EQ(BPM_GetShadowCopy(1, back.data(), 800), -1);
        damageShadow(0x1FE800, 5);
        EXPECT_EQ(BPM_GetShadowCopy(1, back.data(), 832), -1);
        EXPECT_NE(BPM_GetShadowCopy(3, back.data(), 832), 0);
        EXPECT_NE(BPM_SaveShadowCopy(-1, fact.data(), 832), 0);
        EXPECT_EQ(BPM_SaveShadowCopy(0, boot.data(), 2017), -1);
    });
}

// Rewriting block 0 erases the sector that also holds the factory record's shadow:
// its file copy is made valid from the shadow first.
TEST_F(BpmLoadTest, ShadowWriteFirstSecuresTheOtherRecordsFile) {
    run([&] {
        std::vector<uint8_t> fact(832, 0x11);
        uint16_t crc = CalculateCRC16(fact.data() + 2, 830);
        fact[0] = static_cast<uint8_t>(crc);
        fact[1] = static_cast<uint8_t>(crc >> 8);
        ASSERT_EQ(BPM_SaveShadowCopy(1, fact.data(), 832), 0);
        EXPECT_FALSE(existsHost("factoryparams.bin"));
        BPM_Create();
        ASSERT_EQ(BPM_CreateShadow(), 0);
        EXPECT_EQ(readHost("factoryparams.bin"), fact);
        EXPECT_EQ(BPM_ValidateShadow(), 1);
    });
}

TEST_F(BpmLoadTest, DeleteShadowNeedsTheFactoryCode) {
    run([&] {
        BPM_Create();
        ASSERT_EQ(BPM_CreateShadow(), 0);
        for (const char* wrong : {"", "QORVEXTALIPG", "QORVEXTALIPGDX", "qorvextalipgd"}) {
            SCOPED_TRACE(wrong);
            EXPECT_NE(BPM_DeleteShadow(wrong), 0);
            EXPECT_EQ(BPM_ValidateShadow(), 1);
        }
        EXPECT_EQ(BPM_DeleteShadow("QORVEXTALIPGD"), 0);
        EXPECT_EQ(BPM_ValidateShadow(), 0);
        // Written again, the block is valid again (and the test ends on a quiet call
        // rather than with a log message still queued).
        ASSERT_EQ(BPM_CreateShadow(), 0);
        EXPECT_EQ(BPM_ValidateShadow(), 1);
    });
}

}  // namespace
}  // namespace bpmtest
