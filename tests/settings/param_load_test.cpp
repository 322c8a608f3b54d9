// Loading the parameter sets at start and on reload, with every kind of damage.
#include "settings_fixture.h"

namespace settingstest {
namespace {

enum class FileState { Valid, BadCrc, Foreign, Short, Missing, Unreadable };

const char* stateName(FileState s) {
    switch (s) {
    case FileState::Valid: return "valid";
    case FileState::BadCrc: return "bad CRC";
    case FileState::Foreign: return "foreign format word";
    case FileState::Short: return "short";
    case FileState::Missing: return "missing";
    case FileState::Unreadable: return "unreadable";
    }
    return "?";
}

class ParamLoadTest : public SettingsTest {
protected:
    // Puts a set's file on the card in the given state, marked with its own text.
    void place(const char* name, FileState s, const char* mark) {
        RAM_PARA r = markedRecord(mark);
        switch (s) {
        case FileState::Valid: break;
        case FileState::BadCrc: r.noreadMessage[0] ^= 0x20; break;
        case FileState::Foreign:
            r.header.format1 = 53;
            r.header.crc = CalculateCRCRamParaOf(&r);
            break;
        case FileState::Short: writeHost(name, &r, 1000); return;
        case FileState::Missing: return;
        case FileState::Unreadable: fs::create_directory(config_ / name); return;
        }
        writeHost(name, &r, sizeof r);
    }

    // "bad" for a file still there but not valid, "none" for no file, else its marker.
    std::string fileMark(const char* name) {
        if (!existsHost(name)) return "none";
        if (fs::is_directory(config_ / name)) return "bad";
        std::vector<uint8_t> b = readHost(name);
        if (b.size() != kRamParaSize) return "bad";
        RAM_PARA r;
        memcpy(&r, b.data(), sizeof r);
        if (!RamParaIsValid(&r)) return "bad";
        return marker(r);
    }
};

struct ColdCase {
    FileState powerOn, custom;
    const char* ram;        // marker of the settings in force afterwards
    const char* powerOnFile;
    const char* customFile;
};

// A cold start (no soft-reset cookie): the power-on set, recovered from what is valid.
TEST_F(ParamLoadTest, ColdStartRecoversFromWhatIsStillValid) {
    const ColdCase kCases[] = {
        {FileState::Valid, FileState::Valid, "P", "P", "C"},
        {FileState::Valid, FileState::Missing, "P", "P", "P"},   // the custom set is rebuilt
        {FileState::Valid, FileState::BadCrc, "P", "P", "P"},
        {FileState::BadCrc, FileState::Valid, "C", "C", "C"},
        {FileState::BadCrc, FileState::Missing, "NOREAD", "NOREAD", "NOREAD"},
        {FileState::Foreign, FileState::Valid, "C", "C", "C"},
        {FileState::Foreign, FileState::BadCrc, "NOREAD", "NOREAD", "NOREAD"},
        {FileState::Short, FileState::Valid, "C", "C", "C"},
        {FileState::Missing, FileState::Valid, "C", "C", "C"},
        {FileState::Missing, FileState::Missing, "NOREAD", "NOREAD", "NOREAD"},
        {FileState::Unreadable, FileState::Valid, "C", "C", "C"},
        {FileState::Unreadable, FileState::Short, "NOREAD", "NOREAD", "NOREAD"},
    };
    run([&] {
        for (const ColdCase& c : kCases) {
            SCOPED_TRACE(std::string("power-on ") + stateName(c.powerOn) + ", custom " + stateName(c.custom));
            fs::remove_all(config_);
            fs::create_directories(config_);
            powerUp();
            place("power_on_params.bin", c.powerOn, "P");
            place("custom_user_params.bin", c.custom, "C");
            InitParameters();
            EXPECT_EQ(marker(gRamPara), c.ram);
            EXPECT_EQ(fileMark("power_on_params.bin"), c.powerOnFile);
            EXPECT_EQ(fileMark("custom_user_params.bin"), c.customFile);
            EXPECT_EQ(marker(shadowCustParam), c.ram);
            EXPECT_FALSE(existsHost("power_on_params.bin$"));
            EXPECT_EQ(gbProfileValid, 1);
        }
    });
}

// A foreign record keeps its communication block when defaults replace it.
TEST_F(ParamLoadTest, ForeignRecordKeepsItsCommunicationInTheDefaults) {
    run([&] {
        RAM_PARA r = markedRecord("F");
        r.com.baud = 4;
        r.header.format2 = 24;
        r.header.crc = CalculateCRCRamParaOf(&r);
        writeHost("power_on_params.bin", &r, sizeof r);
        InitParameters();
        EXPECT_EQ(marker(gRamPara), "NOREAD");
        EXPECT_EQ(gRamPara.com.baud, 4);
        uint32_t baud;
        BPM_GetTTY(&baud, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(baud, 9600u);
    });
}

struct ReloadCase {
    FileState custom, powerOn;
    const char* ram;
    const char* powerOnFile;
    const char* customFile;
};

// Reloading the custom set (save kind 5) rebuilds it only from a valid power-on set.
TEST_F(ParamLoadTest, CustomReloadRebuildsFromValidPowerOnOnly) {
    const ReloadCase kCases[] = {
        {FileState::Valid, FileState::Valid, "C", "P", "C"},
        {FileState::BadCrc, FileState::Valid, "P", "P", "P"},
        {FileState::Foreign, FileState::Valid, "P", "P", "P"},
        {FileState::Short, FileState::Valid, "P", "P", "P"},
        {FileState::Missing, FileState::Valid, "P", "P", "P"},
        {FileState::Unreadable, FileState::Valid, "P", "P", "P"},
        {FileState::Missing, FileState::BadCrc, "NOREAD", "bad", "NOREAD"},
    };
    run([&] {
        for (const ReloadCase& c : kCases) {
            SCOPED_TRACE(std::string("custom ") + stateName(c.custom) + ", power-on " + stateName(c.powerOn));
            fs::remove_all(config_);
            fs::create_directories(config_);
            powerUp();
            gbSystemStart = 0;
            place("power_on_params.bin", c.powerOn, "P");
            place("custom_user_params.bin", c.custom, "C");
            gbParamReset = 5;
            SaveParameters();
            EXPECT_EQ(marker(gRamPara), c.ram);
            EXPECT_EQ(fileMark("power_on_params.bin"), c.powerOnFile);
            EXPECT_EQ(fileMark("custom_user_params.bin"), c.customFile);
        }
    });
}

// Reloading the power-on set while running (save kind 4) takes a valid custom set in
// place of a damaged one but rewrites nothing: only a cold start repairs files.
TEST_F(ParamLoadTest, RunningReloadDoesNotRewriteFiles) {
    run([&] {
        gbSystemStart = 0;
        place("power_on_params.bin", FileState::BadCrc, "P");
        place("custom_user_params.bin", FileState::Valid, "C");
        gbParamReset = 4;
        SaveParameters();
        EXPECT_EQ(marker(gRamPara), "C");
        EXPECT_EQ(fileMark("power_on_params.bin"), "bad");
        EXPECT_EQ(fileMark("custom_user_params.bin"), "C");
    });
}

// The cold boot a soft reset asked for loads the temporary set once; a bad one leaves
// the power-on set in force and untouched.
TEST_F(ParamLoadTest, TemporarySetIsUsedOnceAndNeverWipesPowerOn) {
    const FileState kStates[] = {FileState::Valid, FileState::BadCrc, FileState::Foreign,
                                 FileState::Short, FileState::Missing, FileState::Unreadable};
    run([&] {
        for (FileState s : kStates) {
            SCOPED_TRACE(stateName(s));
            fs::remove_all(config_);
            fs::create_directories(config_);
            powerUp();
            place("power_on_params.bin", FileState::Valid, "P");
            place("custom_user_params.bin", FileState::Valid, "C");
            place("tmp_params.bin", s, "T");
            setSoftResetCookie(2);
            InitParameters();
            EXPECT_EQ(marker(gRamPara), s == FileState::Valid ? "T" : "P");
            EXPECT_EQ(fileMark("power_on_params.bin"), "P");
            EXPECT_EQ(fileMark("custom_user_params.bin"), "C");
            EXPECT_FALSE(existsHost("tmp_params.bin"));
            EXPECT_EQ(getSoftResetCookie(), 0u);
        }
    });
}

// A file is checked by CRC only: the values the firmware indexes with come back into
// their ranges after loading.
TEST_F(ParamLoadTest, IndexedValuesAreClampedAfterLoad) {
    run([&] {
        RAM_PARA r = markedRecord("P");
        r.activeIndexes = 200;
        r.masterLabelDbSize = 0;
        r.masterLabelSlotSize = 7;
        r.masterLabelLength[0] = 2999;
        r.numberOfFilters = 5000;
        r.numberOfLabels = 0;
        RamParaPrepareForSave(&r);
        writeHost("power_on_params.bin", &r, sizeof r);
        InitParameters();
        EXPECT_EQ(marker(gRamPara), "P");
        EXPECT_EQ(gRamPara.activeIndexes, 10);
        // A packed field at an odd offset is compared by value, never bound by reference.
        EXPECT_EQ(uint16_t(gRamPara.masterLabelDbSize), 1);
        EXPECT_EQ(uint16_t(gRamPara.masterLabelSlotSize), 3000);
        EXPECT_EQ(uint16_t(gRamPara.masterLabelLength[0]), 2999);
        EXPECT_EQ(gRamPara.numberOfFilters, 100);
        EXPECT_EQ(gRamPara.numberOfLabels, 1);
    });
}

// The FTP host text carries a password: nothing of the load, recovery and save paths
// may put it into the debug log.
TEST_F(ParamLoadTest, FtpPasswordNeverReachesTheLog) {
    run([&] {
        RAM_PARA r = markedRecord("P");
        strcpy(r.ftpHostInfo, "operator|Zq7secretPw@10.1.2.3:21");
        r.noreadMessage[0] ^= 1;   // damaged, so the recovery runs and logs
        writeHost("power_on_params.bin", &r, sizeof r);
        strcpy(gRamPara.ftpHostInfo, "operator|Zq7secretPw@10.1.2.3:21");
        InitParameters();
        strcpy(gRamPara.ftpHostInfo, "operator|Zq7secretPw@10.1.2.3:21");
        gbParamReset = 6;
        SaveParameters();
        for (const auto& line : g_dbgMsgBuf) {
            EXPECT_EQ(strstr(line, "Zq7secretPw"), nullptr) << line;
        }
    });
    std::string console = consoleLog();
    EXPECT_NE(console.find("power_on_params.bin"), std::string::npos) << console;
    EXPECT_EQ(console.find("Zq7secretPw"), std::string::npos);
}

}  // namespace
}  // namespace settingstest
