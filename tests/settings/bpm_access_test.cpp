// The boot-parameter accessors: the per-model change rule, linked flags, stored
// replacements, and the upgrades of records written by older firmware.
#include "bpm_fixture.h"

#include <arpa/inet.h>

namespace bpmtest {
namespace {

// Drives the boot-parameter accessors and checks the record, the flags and the stored file behind
// them. Setting the hardware model is the central step: it applies that model's defaults and
// decides which interface setters still have an effect afterwards. Other tests write g_BootParams
// directly to plant values the setters would not store, then watch the getters or an upgrade
// repair them. The upgrade test goes through the file, with a restart before BPM_Create so that
// the record is loaded afresh.
class BpmAccessTest : public BpmTest {};

class BpmModelRuleTest : public BpmTest, public testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Models, BpmModelRuleTest, testing::Values(0, 1, 2, 3),
                         [](const testing::TestParamInfo<int>& i) { return "model" + std::to_string(i.param); });

TEST_P(BpmModelRuleTest, InterfaceSettersFollowTheModelRule) {
    using Get = int (*)();
    using Set = void (*)(int);
    // The allowed array is indexed by the model number: for UART, {1, 0, 1, 0} permits changes on
    // models 0 and 2.
    struct Flag { const char* name; Get get; Set set; bool allowed[4]; };
    const Flag kFlags[] = {
        {"ENET", BPM_GetENETActive, BPM_SetENETActive, {1, 0, 0, 0}},
        {"UART", BPM_GetUARTActive, BPM_SetUARTActive, {1, 0, 1, 0}},
        {"USB", BPM_GetUSBActive, BPM_SetUSBActive, {1, 0, 0, 0}},
        {"RNDIS", BPM_GetRNDISEnable, BPM_SetRNDISEnable, {1, 0, 0, 0}},
        {"VCOM", BPM_GetCOMEnable, BPM_SetCOMEnable, {1, 1, 1, 0}},
        {"UMS", BPM_GetUMSEnable, BPM_SetUMSEnable, {1, 1, 1, 0}},
        {"HID", BPM_GetHIDEnable, BPM_SetHIDEnable, {1, 1, 1, 0}},
        {"KBD", BPM_GetKbdEnable, BPM_SetKbdEnable, {1, 1, 1, 0}},
    };
    run([&] {
        {
            const int model = GetParam();
            BPM_SetDevCapsHWModel(model);
            for (const Flag& f : kFlags) {
                SCOPED_TRACE(testing::Message() << "model " << model << " " << f.name);
                // The model change has already set its own defaults, so the starting value differs
                // between models. Inverting whatever is found makes an ignored setter visible in
                // either case.
                int before = f.get();
                f.set(!before);
                EXPECT_EQ(f.get(), f.allowed[model] ? !before : before);
            }
            // These two checks pick UART and VCOM by position, so the order of kFlags has to stay
            // as it is.
            EXPECT_EQ(IsUARTChangable(), kFlags[1].allowed[model] ? 1 : 0);
            EXPECT_EQ(IsVCOMChangable(), kFlags[4].allowed[model] ? 1 : 0);
        }
    });
}

// One row holds a model and what must be in force right after selecting it: CPU speed, the two
// button globals, three interface flags, DHCP use and the console port.
struct ModelCase { int model; int speed; uint8_t enable, trigger; int enet, uart, usb; uint8_t dhcp, tty; };
const ModelCase kModelCases[] = {
    {0, 4, 0, 0, 1, 1, 1, 1, 2},
    {1, 4, 0, 0, 0, 0, 1, 1, 1},
    {2, 8, 1, 0, 0, 1, 1, 1, 1},
    {3, 8, 1, 0, 1, 1, 0, 0, 1},
};

class BpmModelChangeTest : public BpmTest, public testing::WithParamInterface<ModelCase> {};

INSTANTIATE_TEST_SUITE_P(Models, BpmModelChangeTest, testing::ValuesIn(kModelCases),
                         [](const testing::TestParamInfo<ModelCase>& i) { return "model" + std::to_string(i.param.model); });

TEST_P(BpmModelChangeTest, ModelChangeAppliesItsDefaults) {
    const ModelCase& c = GetParam();
    run([&] {
        BPM_SetDevCapsHWModel(c.model);
        EXPECT_EQ(BPM_GetDevCapsHWModel(), c.model);
        EXPECT_EQ(BPM_GetDevCapsCPUSpeed(), c.speed);
        uint8_t en, tr, tty;
        BPM_GetBtnGlobals(&en, &tr);
        EXPECT_EQ(en, c.enable);
        EXPECT_EQ(tr, c.trigger);
        EXPECT_EQ(BPM_GetENETActive(), c.enet);
        EXPECT_EQ(BPM_GetUARTActive(), c.uart);
        EXPECT_EQ(BPM_GetUSBActive(), c.usb);
        EXPECT_EQ(BPM_GetUseDHCP(), c.dhcp);
        BPM_GetConsoleTTY(&tty);
        EXPECT_EQ(tty, c.tty);
        EXPECT_EQ(static_cast<uint32_t>(ZENBY_sysBootParams.c), BPM_GetDevCaps());   // handed to the boot line
    });
}

TEST_F(BpmAccessTest, LinkedFlags) {
    run([&] {
        BPM_SetDevCapsHWModel(0);
        BPM_SetUSBActive(0);
        BPM_SetRNDISEnable(0);
        BPM_SetForceUSBNet(0);
        EXPECT_EQ(BPM_GetUSBActive() + BPM_GetRNDISEnable(), 0);
        // Forcing the USB network also switches on USB and RNDIS, both just cleared, so the three
        // flags add up to 3. Clearing the force first makes this a real change from 0 to 1.
        BPM_SetForceUSBNet(1);
        EXPECT_EQ(BPM_GetUSBActive() + BPM_GetRNDISEnable() + BPM_GetForceUSBNet(), 3);

        BPM_SetSYSDataServiceEnable(0);
        BPM_SetZNVDataServiceEnable(0);
        // Enabling PNIO switches EIP off and both data services on.
        BPM_SetPNIOEnable(1);
        EXPECT_EQ(BPM_GetEIPEnabled(), 0);
        EXPECT_EQ(BPM_GetSYSDataServiceEnable() + BPM_GetZNVDataServiceEnable(), 2);
        // The services are cleared again because PNIO left them on. EIP then brings back only the
        // ZNV service and switches PNIO off.
        BPM_SetSYSDataServiceEnable(0);
        BPM_SetZNVDataServiceEnable(0);
        BPM_SetEIPEnable(1);
        EXPECT_EQ(BPM_GetPNIOEnabled(), 0);
        EXPECT_EQ(BPM_GetZNVDataServiceEnable(), 1);
        EXPECT_EQ(BPM_GetSYSDataServiceEnable(), 0);

        BPM_SetWEBUIEnable(1);
        EXPECT_EQ(BPM_GetDevFlags() & DEVF_WEBUI_OFF, 0u);
        BPM_SetGreenFlash(2);   // bit 0 only: off
        EXPECT_EQ(BPM_GetGreenFlash(), 0);
    });
}

TEST_F(BpmAccessTest, StoredValuesAndTheirReplacements) {
    run([&] {
        // The record has to be created before its fields are overwritten, or the planted values
        // would not outlast the loading.
        BPM_Create();
        g_BootParams.webServerPort = 0;
        g_BootParams.webPortKCmd = 0;
        g_BootParams.webPortData = 0;
        g_BootParams.webPortDiag = 0;
        g_BootParams.enableWebFtp = 7;
        EXPECT_EQ(BPM_GetWebServerPort(), 80u);
        EXPECT_EQ(BPM_GetWebPortKCmd(), 8081u);
        EXPECT_EQ(BPM_GetWebPortData(), 8082u);
        EXPECT_EQ(BPM_GetWebPortDiag(), 8083u);
        // The getter also stores its replacement in the record, so after one read the field itself
        // holds 8083 and no longer 0.
        EXPECT_EQ(g_BootParams.webPortDiag, 8083u);
        // Only 0 and 1 are accepted here: the planted 7 reads as 0 and is corrected in the record,
        // and setting 2 also ends as 0.
        EXPECT_EQ(BPM_GetEnableWebFTP(), 0u);
        EXPECT_EQ(g_BootParams.enableWebFtp, 0u);
        BPM_SetEnableWebFTP(2);
        EXPECT_EQ(BPM_GetEnableWebFTP(), 0u);

        char root[64];
        // The directory field has room for 63 characters and a terminator. A text of 64 is not cut
        // short but replaced by "/", while 63 characters are kept whole.
        BPM_SetWebRootDirectory(std::string(64, 'a').c_str());
        BPM_GetWebRootDirectory(root);
        EXPECT_STREQ(root, "/");
        BPM_SetWebRootDirectory(std::string(63, 'b').c_str());
        BPM_GetWebRootDirectory(root);
        EXPECT_EQ(std::string(root), std::string(63, 'b'));

        EXPECT_EQ(BP_UpdateWebServerFTPIP("10.0.0.9"), 0);
        EXPECT_EQ(BPM_GetWebServerFTPIP(), inet_addr("10.0.0.9"));
        // An address that does not parse returns -1 and leaves the earlier one in place.
        EXPECT_EQ(BP_UpdateWebServerFTPIP("10.0.0.300"), -1);
        EXPECT_EQ(BPM_GetWebServerFTPIP(), inet_addr("10.0.0.9"));

        // Zero selects the default for that port, here 49095 and 49097, while the nonzero 5000 is
        // taken as given.
        BP_UpdatePortsTCP(0, 5000, 0, 0);
        EXPECT_EQ(g_BootParams.portCommand, 49095u);
        EXPECT_EQ(g_BootParams.portLossy, 5000u);
        EXPECT_EQ(g_BootParams.portLossless, 49097u);

        // The part number and description fill their widths unterminated; copies are
        // bounded by the caller's buffer.
        BPM_SetHRBInfo(std::string(30, 'P').c_str(), std::string(200, 'D').c_str());
        // The array is one larger than the 18 characters of the part number, which leaves room for
        // the terminator the getter adds.
        char pn[19], small[8];
        char desc[120];
        // The fill shows where the copy stops. A size of 109 allows 108 characters and a
        // terminator at index 108, so index 109 must still hold the fill character.
        memset(desc, '#', sizeof desc);
        BPM_GetHRBPartNumber(pn, sizeof pn);
        EXPECT_EQ(std::string(pn), std::string(18, 'P'));
        BPM_GetHRBDescription(desc, 109);
        EXPECT_EQ(std::string(desc), std::string(108, 'D'));
        EXPECT_EQ(desc[109], '#');
        BPM_GetHRBDescription(small, sizeof small);
        EXPECT_EQ(std::string(small), std::string(7, 'D'));

        // The strobe capability changes only when the matching word is passed; otherwise the call
        // returns nonzero and the flag stays 0.
        EXPECT_NE(BPM_SetDevCapsPowerStrobe(1, "WRONG"), 0);
        EXPECT_EQ(BPM_GetDevCapsPowerStrobe(), 0);
        EXPECT_EQ(BPM_SetDevCapsPowerStrobe(1, "QORVEXTALIPGD"), 0);
        EXPECT_EQ(BPM_GetDevCapsPowerStrobe(), 1);

        BPM_SetDevCapsSensor(CAMERA_ID_NONE);
        EXPECT_EQ(BPM_GetDevCapsSensor(), 13);   // "NONE"
        BPM_SetDevCapsSensor(16);
        EXPECT_EQ(BPM_GetDevCapsSensor(), 16);
        // SHIFT_CNT gives the position of the set bit, 7 for 0x80. Zero has no set bit and also
        // gives 0, the same answer as a mask at bit 0 would be expected to give.
        EXPECT_EQ(SHIFT_CNT(0x80), 7);
        EXPECT_EQ(SHIFT_CNT(0), 0);
        // Converts a single hex digit to its lower-case character; 16 is beyond one digit and
        // gives the null character.
        EXPECT_EQ(itoh(11), 'b');
        EXPECT_EQ(itoh(16), 0);
    });
}

TEST_F(BpmAccessTest, NetworkIdentity) {
    run([&] {
        BPM_Create();
        EXPECT_EQ(BP_UpdateIP("192.168.0.5", "255.255.255.0", "192.168.0.1"), 0);
        EXPECT_STREQ(g_BootParams.bootLine, "lnc(0,0): e=192.168.0.5:FFFFFF00 g=192.168.0.1 u=target pw=trebukol");
        BPM_SetFtpBootPassword("s3cret");
        // The new password is looked for after another address update, because BP_UpdateIP is what
        // composes the boot line.
        BP_UpdateIP("192.168.0.6", "255.255.255.0", "192.168.0.1");
        EXPECT_NE(strstr(g_BootParams.bootLine, "pw=s3cret"), nullptr);
        uint32_t before = BPM_GetGateway();
        EXPECT_NE(BP_UpdateIP("192.168.0.7", "255.255.255.0", "255.255.255.255"), 0);
        EXPECT_EQ(BPM_GetGateway(), before);
        EXPECT_EQ(BPM_GetStaticIP(), inet_addr("192.168.0.6"));

        char name[32];
        BPM_SetCameraName("Cam_1");
        // With 1 as the second argument the underscore comes back as X, so "Cam_1" reads "CamX1".
        BPM_GetCameraName(name, 1);
        EXPECT_STREQ(name, "CamX1");
        BPM_SetCameraName("Line3");
        const uint8_t mac[6] = {0x02, 0x51, 0x54, 0x12, 0xAB, 0x0F};
        BPM_EnetMacAddr(mac);
        // A name chosen by the user, such as Line3, is left alone. The name set further down
        // instead gets the last three MAC bytes appended in hex, 12AB0F.
        BPM_CreateNetworkName(mac);
        BPM_GetCameraName(name, 0);
        EXPECT_STREQ(name, "Line3");
        BPM_SetCameraName("Tesselume");
        BPM_CreateNetworkName(mac);
        BPM_GetCameraName(name, 0);
        EXPECT_STREQ(name, "Tesselume12AB0F");
        // An address whose last three bytes are zero counts as the default one, not as a unit's
        // own.
        const uint8_t placeholder[6] = {0x02, 0x51, 0x54, 0x00, 0x00, 0x00};
        EXPECT_EQ(BPM_MacAddrIsDefault(placeholder), 1);

        EXPECT_EQ(BPM_SetUserAccountInfo("admin", "pw1"), 0);
        EXPECT_EQ(BPM_SetUserAccountInfo("other", "pw2"), -1);   // one account at a time
        // The first account has to be released before a different user can be stored, as the
        // repeated call then succeeds.
        EXPECT_EQ(BP_RUA(), 0);
        EXPECT_EQ(BPM_SetUserAccountInfo("other", "pw2"), 0);
        EXPECT_NE(BP_UpdateSerialNumber(4711, "nope"), 0);
        uint32_t serial;
        BPM_GetSerialNumber(&serial);
        EXPECT_NE(serial, 4711u);
        BP_UpdateSerialNumber(4711, "QORVEXTALIPGD");
        BPM_GetSerialNumber(&serial);
        EXPECT_EQ(serial, 4711u);
    });
}

// Records written by older firmware: each step fills what its version introduced.
TEST_F(BpmAccessTest, UpgradesFromEachOlderVersion) {
    run([&] {
        // The versions lie on both sides of the upgrade steps: 0 is below the step at 2, 3 below
        // that at 6, and 6, 7, 8 and 9 each meet one more step as already done. Version 9 shows
        // what is kept from a record.
        for (uint16_t v : {0, 3, 6, 7, 8, 9}) {
            SCOPED_TRACE(v);
            BPM_PARAMS r = bpmDefaultRecord();
            r.version = v;
            r.serialNumber = 99;
            r.activeJobId = 7;
            r.devCaps = 3 | (2u << 4);   // T3 with white expansion illumination
            r.cameraId = 15;
            r.kivTcpPort1 = 0xDEADBEEF;   // bytes an old record never set
            r.udpBroadcastPort = 0xDEADBEEF;
            memset(r.webRoot[2], 0x77, 64);
            r.webRoot[0][0] = 0;
            r.kbdCountryCode = 5;
            r = stamped(r);
            writeHost("bootparams.bin", &r, BPM_SIZE);
            restart();
            BPM_Create();
            EXPECT_EQ(g_BootParams.version, BPM_VERSION);
            // Of the versions tried only 0 lies below 2, so it alone loses the planted 99 and gets
            // the default serial number.
            EXPECT_EQ(g_BootParams.serialNumber, v < 2 ? 1112233u : 99u);
            EXPECT_EQ(g_BootParams.activeJobId, v < 6 ? 1u : 7u);
            // The same stored word, 0x23, is converted to model 1 for versions below 8, while from
            // version 8 on it is read as it stands and gives model 3 with the strobe on.
            EXPECT_EQ(BPM_GetDevCapsHWModel(), v < 8 ? 1 : 3);
            EXPECT_EQ(BPM_GetDevCapsPowerStrobe(), v < 8 ? 0 : 1);   // step 8 clears the illumination
            // From version 7 on the port fields count as set, so even this odd pattern is kept;
            // below that they are filled with 2001 and 30718.
            EXPECT_EQ(g_BootParams.kivTcpPort1, v < 7 ? 2001u : 0xDEADBEEFu);
            EXPECT_EQ(g_BootParams.udpBroadcastPort, v < 7 ? 30718u : 0xDEADBEEFu);
            EXPECT_EQ(g_BootParams.kbdCountryCode, v < 9 ? 33u : 5u);
            // An empty first web root is replaced whatever the version, so this check does not
            // depend on v.
            EXPECT_STREQ(g_BootParams.webRoot[0], "/sd0:0/http");
            // Bits 11 to 14 hold the sensor. The planted word has none of them set, so newer
            // records show 0, while older ones get 2 worked out from camera id 15.
            if (v >= 8) EXPECT_EQ((BPM_GetDevCaps() >> 11) & 0xF, 0u);   // kept from the record
            else EXPECT_EQ((BPM_GetDevCaps() >> 11) & 0xF, 2u);          // from the camera id
            // The file is read again because the upgraded record must also reach the card;
            // otherwise each start would have to repeat the upgrade.
            BPM_PARAMS back;
            memcpy(&back, readHost("bootparams.bin").data(), BPM_SIZE);
            EXPECT_EQ(back.version, BPM_VERSION);
        }
    });
}

}  // namespace
}  // namespace bpmtest
