// The cold-boot settings between the record and the boot parameters, and the restore
// at power-up by the push button.
#include "settings_fixture.h"

namespace settingstest {
namespace {

// Moves communication settings from a settings record into the boot parameters and back, and
// checks which settings file wins at power-up. The two conversion tests work on the boot
// parameters in memory after BPM_ResetToDefaults; the button test needs the fixture's config
// directory, a simulated power-up and a hook in gSettingsServices. That structure is global, so
// TearDown puts it back to its empty state before the next test can call a stale hook.
class BootSyncTest : public SettingsTest {
protected:
    void TearDown() override {
        gSettingsServices = SettingsServices{};
        SettingsTest::TearDown();
    }
};

TEST(BootSync, SerialSettingsMapBothWays) {
    struct Case { uint8_t baud, data, parity, stop; uint32_t bps, bits, par, stops; uint8_t backBaud; };
    // Values out of range fall back instead of failing: baud index 12 becomes 115200 and reads
    // back as 8, data setting 5 means 8 bits, parity 3 and 9 become 0, and stop setting 7 means
    // one stop bit.
    const Case kCases[] = {
        {0, 0, 0, 0, 600, 7, 0, 1, 0},   {1, 1, 1, 1, 1200, 8, 1, 2, 1},  {4, 1, 2, 0, 9600, 8, 2, 1, 4},
        {8, 1, 0, 0, 115200, 8, 0, 1, 8}, {9, 1, 3, 7, 230400, 8, 0, 1, 9}, {12, 5, 9, 1, 115200, 8, 0, 2, 8},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "baud index " << int(c.baud));
        BPM_ResetToDefaults();
        COM_SETTINGS com{};
        RAM_PARA r;
        RamParaLoadDefaults(&r);
        // Starting from the default record gives the address texts valid contents, since
        // SetBootParmsCOMsettings reads the whole structure and not only the serial fields.
        com = r.com;
        com.baud = c.baud;
        com.dataBits = c.data;
        com.parity = c.parity;
        com.stopBits = c.stop;
        SetBootParmsCOMsettings(com);
        uint32_t bps, par, bits, stops, flow;
        BPM_GetTTY(&bps, &par, &bits, &stops, &flow);
        EXPECT_EQ(bps, c.bps);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(par, c.par);
        EXPECT_EQ(stops, c.stops);
        COM_SETTINGS back{};
        GetBootParmsCOMsettings(&back);
        EXPECT_EQ(back.baud, c.backBaud);
        EXPECT_EQ(back.dataBits, c.bits == 7 ? 0 : 1);
        EXPECT_EQ(back.stopBits, c.stops == 2 ? 1 : 0);
    }
}

TEST(BootSync, AddressesTravelAsTextAndKeepWhatDoesNotParse) {
    BPM_ResetToDefaults();
    RAM_PARA r;
    RamParaLoadDefaults(&r);
    strcpy(r.com.ipAddress, "10.20.30.40");
    strcpy(r.com.subnet, "255.255.0.0");
    strcpy(r.com.gateway, "10.20.30.400");   // no address: the stored one stays
    uint32_t saves = BPM_SaveCount();
    SetBootParmsCOMsettings(r.com);
    EXPECT_EQ(BPM_GetStaticIP(), 10u | 20u << 8 | 30u << 16 | 40u << 24);
    EXPECT_EQ(BPM_GetSubnet(), 255u | 255u << 8);
    EXPECT_EQ(BPM_GetGateway(), 0u);
    // Several fields changed in that call, but they cost one save between them.
    EXPECT_EQ(BPM_SaveCount(), saves + 1);
    COM_SETTINGS back{};
    GetBootParmsCOMsettings(&back);
    EXPECT_STREQ(back.ipAddress, "10.20.30.40");
    EXPECT_STREQ(back.gateway, "0.0.0.0");
    SetBootParmsCOMsettings(r.com);
    EXPECT_EQ(BPM_SaveCount(), saves + 1);   // nothing changed: no save
}

int gPressedSamples = 0;
// Reports pressed for the first gPressedSamples polls and released afterwards; with 39, the
// fortieth poll is the first released one.
int button() { return gPressedSamples-- > 0 ? 1 : 0; }

// Holding the button through all 40 samples at power-up makes the custom set the
// power-on set; one released sample cancels it.
TEST_F(BootSyncTest, ButtonAtPowerUpRestoresTheCustomSet) {
    struct Case { int pressed; const char* ram; const char* powerOnFile; };
    const Case kCases[] = {{40, "C", "C"}, {39, "P", "P"}, {0, "P", "P"}};
    run([&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.pressed);
            // Each case needs fresh files, because the 40-sample case overwrites the power-on set
            // with the custom one.
            fs::remove_all(config_);
            fs::create_directories(config_);
            powerUp();
            RAM_PARA p = markedRecord("P"), cu = markedRecord("C");
            writeHost("power_on_params.bin", &p, sizeof p);
            writeHost("custom_user_params.bin", &cu, sizeof cu);
            gPressedSamples = c.pressed;
            gSettingsServices.getButton = button;
            InitParameters();
            EXPECT_EQ(marker(gRamPara), c.ram);
            // The file is read back as well as the RAM record, since a restore that changed only
            // RAM would be lost at the next start.
            std::vector<uint8_t> b = readHost("power_on_params.bin");
            RAM_PARA f;
            memcpy(&f, b.data(), sizeof f);
            EXPECT_EQ(marker(f), c.powerOnFile);
            // The restore leaves gbParamReset at 0, while a start without it leaves 4.
            EXPECT_EQ(gbParamReset, c.pressed >= 40 ? 0 : 4);
        }
    });
}

}  // namespace
}  // namespace settingstest
