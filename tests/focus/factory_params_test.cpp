// The factory-parameter record: where it comes from at start, and its setters' rules.
#include "../settings/bpm_fixture.h"

#include "focus/factory_params.h"

namespace bpmtest {
namespace {

// Builds factory records, puts them in the file or the flash shadow, and checks what reaches
// gRamFactory and factoryparams.bin. A record starts from the defaults, gets a recognisable
// lensZeroOffset and is stamped with its CRC last, so a case can spoil one thing at a time. The
// creation call picks a source, fills RAM and leaves a complete file behind. Setters are judged by
// their return value and the RAM fields they change. RAM, file and shadow are shared state, so a
// test first sets up those it relies on.
class FactoryParamsTest : public BpmTest {
protected:
    // The checksum skips its own two bytes at the front and covers the rest of the record. A field
    // changed after stamping makes the record invalid.
    static FACT_PARAMS stampedFact(FACT_PARAMS f) {
        f.crc = CalculateCRC16(reinterpret_cast<uint8_t*>(&f) + 2, FPM_SIZE - 2);
        return f;
    }
    static FACT_PARAMS marked(uint32_t lensOffset, uint16_t version = 1) {
        FACT_PARAMS f = c_FactDefAll;
        f.lensZeroOffset = static_cast<int32_t>(lensOffset);
        f.version = version;
        return stampedFact(f);
    }
};

// The offset tells which source won: 11 is the file, 22 the shadow, 10 the defaults. The first
// case has a shadow as well, so 11 there proves that the file goes first.
TEST_F(FactoryParamsTest, FileThenShadowThenDefaults) {
    enum class File { Valid, VersionZero, Short, BadCrc, Missing };
    struct Case { const char* what; File file; bool shadow; int32_t offset; };
    const Case kCases[] = {
        {"valid file", File::Valid, true, 11},
        {"version 0 refused", File::VersionZero, true, 22},
        {"shorter than its length", File::Short, true, 22},
        {"bad CRC, no shadow", File::BadCrc, false, 10},
        {"missing, no shadow", File::Missing, false, 10},
    };
    run([&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            fs::remove(config_ / "factoryparams.bin");
            ASSERT_EQ(sysSpiFlashBlockErase(0x1FE000, 4096), 0);
            if (c.shadow) {
                FACT_PARAMS s = marked(22);
                ASSERT_EQ(BPM_SaveShadowCopy(1, &s, FPM_SIZE), 0);
            }
            // The CRC is stamped after the version is set, so version 0 is refused for itself and
            // not for a bad checksum.
            FACT_PARAMS f = marked(11, c.file == File::VersionZero ? 0 : 1);
            if (c.file == File::BadCrc) f.crc ^= 0x100;
            if (c.file != File::Missing) writeHost("factoryparams.bin", &f, c.file == File::Short ? 800 : FPM_SIZE);
            // With a fill pattern in RAM, an offset left from the previous case cannot pass for a
            // loaded one.
            memset(&gRamFactory, 0x33, sizeof gRamFactory);
            EXPECT_EQ(FPM_CreateFactParamFile(), 0);
            EXPECT_EQ(gRamFactory.lensZeroOffset, c.offset);
            std::vector<uint8_t> b = readHost("factoryparams.bin");
            ASSERT_EQ(b.size(), FPM_SIZE);
            EXPECT_EQ(CalculateCRC16(b.data() + 2, FPM_SIZE - 2), b[0] | b[1] << 8);
            if (c.offset == 10) {   // the defaults, with the safe optics of revision 4
                EXPECT_EQ(gRamFactory.opticalRevision, 4);
                EXPECT_EQ(gRamFactory.lpIn, 666u);
                EXPECT_FLOAT_EQ(gRamFactory.tempOffsetDelta, -4.0f);
            }
        }
    });
}

TEST_F(FactoryParamsTest, SetterRules) {
    run([&] {
        FPM_Create();
        struct Speed { int32_t in; int32_t stored; };
        // Positive speeds are stored 4000000 lower: 700000000 becomes 696000000. -1 is stored as
        // it is, and the getter then answers from the device capability.
        for (const Speed& s : {Speed{700000000, 696000000}, Speed{400000000, 396000000}, Speed{300000000, 296000000},
                               Speed{-1, -1}}) {
            SCOPED_TRACE(s.in);
            EXPECT_EQ(FPM_SetAppCpuSpeed(s.in), 0);
            EXPECT_EQ(gRamFactory.appCpuSpeed, s.stored);
        }
        EXPECT_EQ(FPM_GetAppCpuSpeed(), BPM_GetDevCapsCPUSpeed() * 100000000);
        EXPECT_EQ(FPM_SetAppCpuSpeed(800000001), -1);

        // Millimetres go in and hundredths of an inch are stored, with the limits moved outwards:
        // 50 mm is 196.85 and becomes 196, 500 mm is 1968.50 and becomes 1969.
        EXPECT_EQ(FPM_SetFocusRange(50, 500, 0), 0);
        EXPECT_EQ(gRamFactory.focusRangeMin, 196u);
        EXPECT_EQ(gRamFactory.focusRangeMax, 1969u);

        for (int out : {0, 4}) EXPECT_EQ(FPM_UpdateOutputHwDelay(out, 5, 6), -1);
        // Outputs count from 1 and own two neighbouring elements, so output 2 fills [2] and [3].
        // Success is 1 here, not 0.
        EXPECT_EQ(FPM_UpdateOutputHwDelay(2, 5, 6), 1);
        EXPECT_EQ(gRamFactory.outputHwDelay[2], 5u);
        EXPECT_EQ(gRamFactory.outputHwDelay[3], 6u);

        EXPECT_EQ(FPM_SetCalTemp(81), -1);
        EXPECT_EQ(FPM_SetCalFocusDefault(3), -1);
        EXPECT_EQ(FPM_SetFocusLockValues(2, 100), -1);
        EXPECT_EQ(FPM_SetDacFullScale(nullptr), -1);

        // A flag byte whose complement does not match means names not in use.
        FPM_SetIDProductNameStr("Scanner-X");
        gRamFactory.factNameFlags = 1;
        // The complement of 1 would be 0xFE. The query does more than answer 0: it also rewrites
        // this byte to 0xFF, the complement of a cleared flag byte.
        gRamFactory.factNameFlagsComp = 0x00;
        EXPECT_EQ(FPM_IsFactoryNameAvailable(), 0);
        EXPECT_EQ(gRamFactory.factNameFlagsComp, 0xFF);
        EXPECT_EQ(FPM_SetUseFactNameEnable(1, 0), 0);
        EXPECT_EQ(FPM_IsFactoryNameAvailable(), 1);
        EXPECT_STREQ(GetPointerToFactoryDefinedName(), "Scanner-X");

        EXPECT_EQ(FPM_ResetFactParams(), 0);
        EXPECT_EQ(FPM_GetOpticalRevisionValue(), 4);
    });
}

// A save the card refuses is reported, by the setter and by the start's recovery.
TEST_F(FactoryParamsTest, AFailedSaveIsReportedAsAFailure) {
    run([&] {
        FPM_Create();
        // The new file cannot be written: a folder that is not empty holds its name.
        fs::create_directories(config_ / "factoryparams.bin$" / "x");
        EXPECT_EQ(FPM_SaveFactparamsFileToFlash(), -1);
        EXPECT_EQ(FPM_UpdateOutputHwDelay(1, 7, 8), -1);
        EXPECT_EQ(gRamFactory.outputHwDelay[0], 7u);   // RAM keeps the change

        // A damaged file at start whose repair cannot be written: the start says so and
        // the next creation tries again.
        FACT_PARAMS f = marked(11);
        f.crc ^= 0x100;
        writeHost("factoryparams.bin", &f, FPM_SIZE);
        EXPECT_EQ(FPM_CreateFactParamFile(), 1);
        fs::remove_all(config_ / "factoryparams.bin$");
        EXPECT_EQ(FPM_CreateFactParamFile(), 0);
        std::vector<uint8_t> b = readHost("factoryparams.bin");
        ASSERT_EQ(b.size(), FPM_SIZE);
        EXPECT_EQ(CalculateCRC16(b.data() + 2, FPM_SIZE - 2), b[0] | b[1] << 8);
    });
}

TEST_F(FactoryParamsTest, ShadowNeedsTheFactoryCodeToErase) {
    run([&] {
        FPM_Create();
        ASSERT_EQ(FPM_CreateShadow(), 0);
        // The beginning of the code is not enough, and a refused call leaves the shadow valid.
        EXPECT_NE(FPM_DeleteShadow("QORVEX"), 0);
        EXPECT_EQ(FPM_ValidateShadow(), 1);
        EXPECT_EQ(FPM_DeleteShadow("QORVEXTALIPGD"), 0);
        EXPECT_EQ(FPM_ValidateShadow(), 0);
        ASSERT_EQ(FPM_CreateShadow(), 0);
        EXPECT_EQ(FPM_ValidateShadow(), 1);
    });
}

}  // namespace
}  // namespace bpmtest
