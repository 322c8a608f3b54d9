// The special K handlers: values checked against each other or the hardware, kept in
// the boot parameters, or in the master-label pool.
#include "kcmd_fixture.h"

#include <vx/shell.h>

#include "commands/kcmd_custom.h"
#include "focus/factory_params.h"
#include "settings/param_files.h"

namespace kcmdtest {
namespace {

class KCmdSpecialTest : public KCmdTest {
protected:
    std::vector<uint8_t> states_;
    void bootRecording(int model = 1) {
        boot(model);
        static std::vector<uint8_t>* states;
        states = &states_;
        states_.clear();
        gCmdTaskServices.errorHandler = [](uint8_t, uint8_t state) {
            states->push_back(state);
            commandErrorHandler(state);
        };
    }
    uint8_t lastState() const { return states_.empty() ? 0xFF : states_.back(); }
};

TEST_F(KCmdSpecialTest, UsbSettingsAreRefusedOnModel3) {
    run([&] {
        bootRecording(3);
        EXPECT_EQ(exchange("<K149,1,0,en-US,1,1>"), "");
        EXPECT_EQ(lastState(), KERR_SYNTAX);
        EXPECT_EQ(exchange("<K149?>"), "");
        EXPECT_EQ(lastState(), KERR_NONE);   // the query itself was taken...
        EXPECT_EQ(status(), "<?/01>\r\n");   // ...and its refusal shows when it is served
    });
}

TEST_F(KCmdSpecialTest, TheFtpPasswordIsNeverEchoed) {
    auto info = [] { return std::string(gRamPara.ftpHostInfo, strnlen(gRamPara.ftpHostInfo, sizeof gRamPara.ftpHostInfo)); };
    run([&] {
        bootRecording();
        EXPECT_EQ(exchange("<K764?>"), "<K764,0,user|********@xxx.xxx.xxx.xxx:21,0,20,1,0>\r\n");
        exchange("<K764,0,export|Se#cret7@10.0.0.5:2121>");
        EXPECT_EQ(info(), "export|Se#cret7@10.0.0.5:2121");
        std::string echo = exchange("<K764?>") + exchange("<K764h?>");
        EXPECT_NE(echo.find("<K764,0,export|********@10.0.0.5:2121,"), std::string::npos) << echo;
        EXPECT_EQ(echo.find("Se#cret7"), std::string::npos) << echo;
        EXPECT_EQ(echo.find("5365236372657437"), std::string::npos) << echo;   // nor in hex
        // What a host read back keeps the password; a new one replaces it.
        exchange("<K764,0,export|********@10.0.0.6:21>");
        EXPECT_EQ(info(), "export|Se#cret7@10.0.0.6:21");
        exchange("<K764,0,export|N3w@10.0.0.6:21>");
        EXPECT_EQ(info(), "export|N3w@10.0.0.6:21");
        exchange("<K764,0,anonymous@10.0.0.6:21>");   // no password in it
        EXPECT_EQ(exchange("<K764?>"), "<K764,0,anonymous@10.0.0.6:21,0,20,1,0>\r\n");
    });
}

TEST_F(KCmdSpecialTest, UndelimitedTriggerCharacters) {
    struct Case {
        const char* send;
        uint8_t state;
        uint8_t value;   // K229 afterwards
    };
    const Case kCases[] = {
        {"<K229,65>", KERR_NONE, 65},
        {"<K229,65>", KERR_TRIGGER_CHAR, 65},   // the value it already has
        {"<K229,60>", KERR_TRIGGER_CHAR, 65},   // "<"
        {"<K229,62>", KERR_TRIGGER_CHAR, 65},   // ">"
        {"<K229,17>", KERR_TRIGGER_CHAR, 65},   // XON
        {"<K229,19>", KERR_TRIGGER_CHAR, 65},   // XOFF
        {"<K229,66>", KERR_NONE, 66},
    };
    run([&] {
        bootRecording();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.send);
            exchange(c.send);
            EXPECT_EQ(lastState(), c.state);
            EXPECT_EQ(gRamPara.startReadChar, c.value);
        }
    });
}

TEST_F(KCmdSpecialTest, MasterLabelDatabase) {
    run([&] {
        bootRecording();
        exchange("<K224,2>");
        // A packed field at an odd offset is compared by value, never bound by reference.
        EXPECT_EQ(uint16_t(gRamPara.masterLabelSlotSize), 1500);
        std::string label(1500, 'x');
        exchange("<K231,1," + label + ">");
        EXPECT_EQ(lastState(), KERR_NONE);
        EXPECT_EQ(uint16_t(gRamPara.masterLabelLength[0]), 1500);
        exchange("<K231,2," + label + "y>");   // one more than the room
        EXPECT_EQ(lastState(), KERR_RANGE);
        EXPECT_EQ(uint16_t(gRamPara.masterLabelLength[1]), 0);
        exchange("<K231,3,x>");
        EXPECT_EQ(lastState(), KERR_RANGE);
        exchange("<K231,2,AB\x01>");
        EXPECT_EQ(exchange("<K231?,2>"), "<K231,2,AB^A>\r\n");
        exchange("<K231h,2,414243>");
        EXPECT_EQ(exchange("<K231?,2>"), "<K231,2,ABC>\r\n");
        std::string both = exchange("<K231?>");
        EXPECT_EQ(both, "<K231,1," + label + ">\r\n<K231,2,ABC>\r\n");   // one reply per label
    });
}

// The address fields reach the boot parameters and the network: each must be a dotted
// address (the mask not 0.0.0.0); a field that is not keeps its previous text.
TEST_F(KCmdSpecialTest, AddressFieldsMustBeAddresses) {
    struct Case {
        const char* send;
        uint8_t state;
        const char *ip, *subnet, *gateway;   // afterwards
    };
    const Case kCases[] = {
        {"<K126,1,192.168.1.2,0.0.0.0>", KERR_SYNTAX, "192.168.1.2", "255.255.254.0", "0.0.0.0"},
        {"<K126,1,192.168.1.3,255.255.255.0>", KERR_NONE, "192.168.1.3", "255.255.255.0", "0.0.0.0"},
        {"<K126,1,banana,255.255.0.0,10.0.0.1>", KERR_SYNTAX, "192.168.1.3", "255.255.0.0", "10.0.0.1"},
        {"<K126,1,10.0.0.7,255.255.0.0,10.0.1>", KERR_SYNTAX, "10.0.0.7", "255.255.0.0", "10.0.0.1"},
        {"<K126,1,10.0.0.256>", KERR_SYNTAX, "10.0.0.7", "255.255.0.0", "10.0.0.1"},
        {"<K126,1,10.0.0.8,,0.0.0.0>", KERR_NONE, "10.0.0.8", "255.255.0.0", "0.0.0.0"},
    };
    run([&] {
        bootRecording();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.send);
            exchange(c.send);
            EXPECT_EQ(lastState(), c.state);
            EXPECT_STREQ(gRamPara.com.ipAddress, c.ip);
            EXPECT_STREQ(gRamPara.com.subnet, c.subnet);
            EXPECT_STREQ(gRamPara.com.gateway, c.gateway);
        }
    });
}

// A query answers the USB switches this hardware runs with and changes nothing: no
// cold boot is owed afterwards.
TEST_F(KCmdSpecialTest, TheUsbQueryChangesNoSetting) {
    run([&] {
        bootRecording(1);
        ASSERT_EQ(BPM_GetUARTActive(), 0);
        ASSERT_FALSE(IsUARTChangable());
        gRamPara.protocol.uartStatus = 1;   // a record of another model
        shadowCustParam = gRamPara;
        EXPECT_EQ(exchange("<K149?>"), "<K149,0,0,en-US,1,0>\r\n");
        EXPECT_EQ(gRamPara.protocol.uartStatus, 1);
        EXPECT_EQ(Need_ColdBoot_To_Take_Effect(), 0);
        EXPECT_EQ(exchange("<A?>"), "<A?/0>\r\n");
        exchange("<K?>");
        EXPECT_EQ(Need_ColdBoot_To_Take_Effect(), 0);
    });
}

// Focal distances against the factory focus range, in the unit the settings use, on a
// reader with a variable lens; a fixed-focus reader takes only its factory distance.
TEST_F(KCmdSpecialTest, FocalDistancesFollowTheLensAndTheUnit) {
    struct Case {
        const char* send;
        uint8_t state;
        uint16_t distance;
        uint8_t units;
    };
    // The factory range 200..2000 hundredths of an inch is 51..508 mm.
    const Case kLens[] = {
        {"<K525,300,0>", KERR_NONE, 300, 0},
        {"<K525,300,1>", KERR_NONE, 1181, 1},   // only the unit changed: converted
        {"<K525,400,0>", KERR_NONE, 400, 0},
        {"<K525,600,0>", KERR_RANGE, 400, 0},   // beyond the lens
        {"<K525,40>", KERR_RANGE, 400, 0},
        {"<K525,1500,1>", KERR_NONE, 1500, 1},
    };
    run([&] {
        bootRecording();
        BPM_SetDevCapsFocus(1);
        gRamFactory.focusLockState = 0;
        gRamFactory.focusRangeMin = 200;
        gRamFactory.focusRangeMax = 2000;
        UpdateParamDefltAndRangePerHW();
        for (const Case& c : kLens) {
            SCOPED_TRACE(c.send);
            exchange(c.send);
            EXPECT_EQ(lastState(), c.state);
            EXPECT_EQ(gRamPara.camera.focalDistance, c.distance);
            EXPECT_EQ(gRamPara.camera.focusUnits, c.units);
        }
        EXPECT_EQ(exchange("<K525?#>").rfind("<K525?#,Value 200-2000:", 0), 0u);
        // The database entries take the K525 unit and the lens range in it.
        exchange("<K255,2,10000,20,1900>");
        EXPECT_EQ(lastState(), KERR_NONE);
        EXPECT_EQ(gRamPara.cfgDb[1].camera.focalDistance, 1900);
        EXPECT_EQ(gRamPara.cfgDb[1].camera.focusUnits, 1);
        exchange("<K255,2,10000,20,2100>");
        EXPECT_EQ(lastState(), KERR_RANGE);
        EXPECT_EQ(gRamPara.cfgDb[1].camera.focalDistance, 1900);

        // Without the lens the factory distance is the only one.
        BPM_SetDevCapsFocus(0);
        UpdateParamDefltAndRangePerHW();
        EXPECT_EQ(gRamPara.camera.focalDistance, 102);
        EXPECT_EQ(gRamPara.camera.focusUnits, 0);
        EXPECT_EQ(gRamPara.camera.focusMode, 0);
        exchange("<K525,300>");
        EXPECT_EQ(lastState(), KERR_RANGE);
        EXPECT_EQ(gRamPara.camera.focalDistance, 102);
        EXPECT_EQ(exchange("<K525?#>").rfind("<K525?#,Value 102-102:Def=102,List 0-0:", 0), 0u);
    });
}

TEST_F(KCmdSpecialTest, WindowCheckByRule) {
    struct Case {
        uint16_t row, col, depth, width;
        int valid;
        uint16_t depthAfter, widthAfter;
    };
    // K516's maxima on this table: 1944 rows, 2592 columns.
    const Case kCases[] = {
        {0, 0, 100, 100, 1, 96, 96},       // sizes rounded down to multiples of 8
        {0, 0, 8, 16, 0, 8, 16},           // 128 pixels
        {0, 2584, 16, 16, 0, 16, 16},      // the column pointer must be below 2592 - 8
        {1900, 0, 48, 48, 0, 48, 48},      // beyond the last row
        {1896, 2576, 48, 16, 1, 48, 16},   // exactly to the corner
    };
    run([&] {
        bootRecording();
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << c.row << "," << c.col << "," << c.depth << "," << c.width);
            KCmdSetError(KERR_NONE);
            uint16_t depth = c.depth, width = c.width;
            EXPECT_EQ(WoiIndexValidate(c.row, c.col, &depth, &width), c.valid);
            EXPECT_EQ(depth, c.depthAfter);
            EXPECT_EQ(width, c.widthAfter);
            EXPECT_EQ(KCmdErrorState(), c.valid ? KERR_NONE : KERR_RANGE);
        }
    });
}

TEST_F(KCmdSpecialTest, TheShellAddressSetUpTakesOnlyAnAddress) {
    run([&] {
        bootRecording();
        COM_SETTINGS before = gRamPara.com;
        std::string out;
        ASSERT_EQ(vxShellExecute("setIPStuff \"banana\"", &out), 0) << out;
        EXPECT_NE(out.find("value = -1"), std::string::npos) << out;
        EXPECT_EQ(memcmp(&before, &gRamPara.com, sizeof before), 0);
        EXPECT_NE(vxShellFind("CaptureCmdHndl"), nullptr);
        EXPECT_NE(vxShellFind("CameraFeaturesHndl"), nullptr);
    });
}

TEST_F(KCmdSpecialTest, BootParameterFlags) {
    run([&] {
        bootRecording();
        exchange("<K163,1>");
        EXPECT_EQ(lastState(), KERR_NONE);
        EXPECT_EQ(exchange("<K163?>"), "<K163,1>\r\n");
        exchange("<K163,2>");
        EXPECT_EQ(lastState(), KERR_SYNTAX);
        EXPECT_EQ(exchange("<K163?>"), "<K163,1>\r\n");
    });
}

}  // namespace
}  // namespace kcmdtest
