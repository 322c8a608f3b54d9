// K-command fields mirrored into "sysdflt.cfg" and read back.
#include "settings_fixture.h"

#include "settings/sys_default.h"
#include "settings/xml_settings.h"

namespace settingstest {
namespace {

// Takes a small table of settings through the XML tree to "sysdflt.cfg" and back. The first test
// drives the tree calls itself: create, add, write, delete, then parse, read, change and provoke
// errors. The second goes through GetSystemConfig, which gets its rows from a hook, and edits the
// file between two loads. Both rely on gRamPara, since the table's storage pointers lead into it.
class XmlSettingsTest : public SettingsTest {};

// The tests pick these fields by index, so their order matters: baud rate, customer name, TCP
// port, exposure.
std::vector<XML_SETTING_FIELD> someFields() {
    std::vector<XML_SETTING_FIELD> v(4);
    v[0].name = "RS232 Port 1 Baud";
    v[0].webPath = "comms.enum(uid=rs232_1_baud)";
    v[0].type = 0x5241;
    v[0].max = 9;
    // Counted from 0 in the options list, 8 is "115.2K" and the maximum of 9 is the last entry,
    // "230K".
    v[0].defValue = 8;
    v[0].options = "600,1200,2400,4800,9600,19200,38400,57600,115.2K,230K";
    v[0].storage = &gRamPara.com.baud;
    v[1].name = "Customer Name";
    v[1].webPath = "system.string(uid=customer_name)";
    v[1].type = 0x0211;
    v[1].max = 19;
    v[1].defText = "Tesselume";
    v[1].storage = gRamPara.customerName;
    v[1].width = sizeof gRamPara.customerName;
    v[2].name = "TCP Srv Port(1)";
    v[2].webPath = "comms.tcp.u16(uid=port1)";
    v[2].type = 0x5222;
    v[2].min = 1024;
    v[2].max = 65535;
    v[2].defValue = 2001;
    v[2].options = "port";
    v[2].storage = &gRamPara.com.tcpPort1;
    v[3].name = "Exposure";
    // The "$" is filled in with the entry number counted from 1: entry 4 is written as "db5",
    // entry 9 as "db10".
    v[3].webPath = "database.entry(id=db$).s32(uid=exposure)";
    v[3].type = 0x5624;
    v[3].min = 25;
    v[3].max = 100000;
    v[3].defValue = 10000;
    v[3].storage = &gRamPara.cfgDb[0].camera.exposure;
    // The storage pointer names entry 0; this distance leads to the same member in later entries,
    // so entry 4 is read four CFGDB_ENTRY sizes further on.
    v[3].entryDistance = sizeof(CFGDB_ENTRY);
    return v;
}

TEST_F(XmlSettingsTest, WrittenFileIsWellFormedAndReadsBack) {
    run([&] {
        RamParaLoadDefaults(&gRamPara);
        // "<", ">" and "&" have to be escaped on writing, or the file would not be well-formed.
        strcpy(gRamPara.customerName, "Line <3> & Co");
        // Gives the entries distinct values from 100 to 1000, so a value found in the output tells
        // which entry it came from.
        for (int n = 0; n < 10; ++n) gRamPara.cfgDb[n].camera.exposure = 100 * (n + 1);
        std::vector<XML_SETTING_FIELD> fields = someFields();
        ASSERT_EQ(xml_createXMLtree("Tesselume", "62-812311-05", "005"), XML_OK);
        for (size_t k = 0; k < 3; ++k) ASSERT_EQ(xml_addSetting2xml(100 + int(k), 1, &fields[k], 0), XML_OK);
        for (int entry = 0; entry < 10; ++entry) ASSERT_EQ(xml_addSetting2xml(255, 2, &fields[3], entry), XML_OK);
        ASSERT_EQ(xml_writeToFile("/sd0:0/Config/sysdflt.cfg", "utf-8", 1), 0);
        // With the tree dropped, the checks below can get their values from the file alone.
        ASSERT_EQ(xml_deleteRootNode(), XML_OK);
    });

    std::vector<uint8_t> bytes = readHost("sysdflt.cfg");
    std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
    // A text default is written as the hex of its bytes with the closing zero: "T" gives 54, the
    // last "e" 65, then 00.
    EXPECT_NE(text.find("default=\"54657373656C756D6500\""), std::string::npos) << text;
    EXPECT_NE(text.find("id=\"db10\""), std::string::npos);
    // xmllint is optional on the host; without it the well-formedness check is skipped.
    if (system("command -v xmllint >/dev/null 2>&1") == 0) {
        EXPECT_EQ(system(("xmllint --noout " + hostPath("sysdflt.cfg")).c_str()), 0);
    }

    run([&] {
        EXPECT_EQ(GetCfg_Part_N_Build_Number(), 1);
        EXPECT_STREQ(gCfgPartNumber, "62-812311-05");
        EXPECT_STREQ(gCfgBuildNumber, "005");
        EXPECT_EQ(SystemConfigVersionIsGood(), 1);

        ASSERT_EQ(xml_parseFile("/sd0:0/Config/sysdflt.cfg", "root", "Tesselume"), 0);
        char product[17], part[22], build[4];
        ASSERT_EQ(xml_getHeaderInfo(product, part, build), XML_OK);
        EXPECT_STREQ(product, "Tesselume");
        EXPECT_STREQ(build, "005");

        std::vector<XML_SETTING_FIELD> back = someFields();
        // Wipes what the file should supply and keeps the path to look it up by. -1 is not a value
        // of the table, so a field that was not filled in shows up.
        for (XML_SETTING_FIELD& f : back) {
            f.name.clear();
            f.options.clear();
            f.defText.clear();
            f.defValue = f.min = f.max = -1;
            f.overrideFlag = 1;
        }
        const std::vector<XML_SETTING_FIELD> want = someFields();
        for (size_t k = 0; k < back.size(); ++k) {
            SCOPED_TRACE(want[k].name);
            // Entry 3 selects "db4" for the exposure; the other three paths hold no "$".
            ASSERT_EQ(xml_getAllSettings(&back[k], 3), XML_OK);
            EXPECT_EQ(back[k].name, want[k].name);
            EXPECT_EQ(back[k].type, want[k].type);
            // A text field gets its default in defText, so its numeric default keeps the -1 set
            // above.
            EXPECT_EQ(back[k].defValue, want[k].type == 0x0211 ? -1 : want[k].defValue);
            EXPECT_EQ(back[k].defText, want[k].defText);
            EXPECT_EQ(back[k].options, want[k].options);
            EXPECT_EQ(back[k].overrideFlag, 0);   // the file says 0: ranges stay the table's
        }

        // A new current value goes into "data" of the entry's own element only.
        gRamPara.cfgDb[4].camera.exposure = 4444;
        EXPECT_EQ(xml_setSetting(&want[3], 4), XML_OK);
        char buf[20000];
        int len = xml_writeToString(buf, sizeof buf, 0);
        ASSERT_GT(len, 0);
        std::string s(buf, static_cast<size_t>(len));
        EXPECT_NE(s.find("<entry id=\"db5\"><s32 uid=\"exposure\" knum=\"255\" field=\"2\" discptn=\"Exposure\" "
                         "ovrwrt_app_set=\"0\" max=\"100000\" min=\"25\" type=\"s32\" default=\"10000\" data=\"4444\""),
                  std::string::npos) << s;
        // Entry 3 still holds its 100 * (3 + 1), so the change to entry 4 did not reach its
        // neighbour.
        EXPECT_NE(s.find("data=\"400\""), std::string::npos);
        // A buffer too small for the document gives 0, not a shortened text.
        EXPECT_EQ(xml_writeToString(buf, 10, 0), 0);

        XML_SETTING_FIELD missing = want[0];
        missing.webPath = "comms.enum(uid=nothere)";
        EXPECT_EQ(xml_setSetting(&missing, 0), XML_ERR_NO_ELEMENT);
        missing.webPath.clear();
        EXPECT_EQ(xml_getAllSettings(&missing, 0), XML_ERR_NO_PATH);
        EXPECT_EQ(xml_parseFile("/sd0:0/Config/sysdflt.cfg", "root", "Other"), 1);
        EXPECT_EQ(xml_parseFile("/sd0:0/Config/none.cfg", "root", "Tesselume"), 1);
        EXPECT_EQ(xml_parseString("<root product=\"Other\"/>", "root", "Tesselume"), XML_ERR_PRODUCT);
        // Parsing checks the product but accepts the four-digit build. Reading the header then
        // fails, as build[4] has room for three characters and the closing zero.
        EXPECT_EQ(xml_parseString("<root product=\"Tesselume\" partnumber=\"x\" build=\"1234\"/>", "root", "Tesselume"),
                  XML_OK);
        EXPECT_EQ(xml_getHeaderInfo(product, part, build), XML_ERR_HEADER);
    });
}

// Kept at namespace level because rows() hands out pointers into it. Assigning a new table may
// move the elements, so rows() takes their addresses afresh on each call.
std::vector<XML_SETTING_FIELD> gRowFields;
XML_SETTING_ROW gRows[2];
XML_SETTING_ROW* rows(int* count) {
    gRows[0] = XML_SETTING_ROW{100, &gRowFields[0], 1, 1};
    // The last two numbers are the fields in the row and its entries: two fields from index 2 on,
    // for ten entries. The row above has one field and one entry, so the customer name at index 1
    // is in neither.
    gRows[1] = XML_SETTING_ROW{255, &gRowFields[2], 2, 10};   // index field, then exposure per entry
    *count = 2;
    return gRows;
}

// The loading path: a missing file is created from the table; a file that is accepted
// hands its names, ranges and defaults to the table.
TEST_F(XmlSettingsTest, SystemConfigIsCreatedThenLoaded) {
    run([&] {
        gRowFields = someFields();
        gRowFields[2].type = 0x5322;   // K255's entry index field
        gRowFields[2].webPath = "database.dbindex(uid=index)";
        gSettingsServices.customCommandRows = rows;
        // No file exists yet, so this call writes one from the rows; the lines below check its
        // header.
        GetSystemConfig(0);
        EXPECT_EQ(GetCfg_Part_N_Build_Number(), 1);
        EXPECT_STREQ(gCfgPartNumber, "62-8xxx11-05");
        EXPECT_STREQ(gCfgBuildNumber, "005");
        EXPECT_EQ(haveXMLfileOnHand, 0);
    });
    std::vector<uint8_t> bytes = readHost("sysdflt.cfg");
    std::string text(bytes.begin(), bytes.end());
    auto edit = [&text](const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, from.size(), to);
    };
    edit("discptn=\"RS232 Port 1 Baud\"", "discptn=\"Main Port Baudrate\"");
    // Replaces the first match, which belongs to the baud rate as the first setting written. With
    // the flag at 1 the file's range replaces the table's.
    edit("ovrwrt_app_set=\"0\"", "ovrwrt_app_set=\"1\"");
    writeHost("sysdflt.cfg", text.data(), text.size());
    if (system("command -v xmllint >/dev/null 2>&1") == 0) {
        EXPECT_EQ(system(("xmllint --noout " + hostPath("sysdflt.cfg")).c_str()), 0);
    }
    run([&] {
        gRowFields = someFields();
        gRowFields[2].type = 0x5322;
        gRowFields[2].webPath = "database.dbindex(uid=index)";
        // Narrowed on purpose: the 9 expected after loading can then come from the file alone.
        gRowFields[0].max = 3;
        gSettingsServices.customCommandRows = rows;
        GetSystemConfig(0);
        EXPECT_EQ(gRowFields[0].name, "Main Port Baudrate");
        EXPECT_EQ(gRowFields[0].max, 9);
        EXPECT_EQ(gRowFields[0].overrideFlag, 1);
        // Takes the hook out again, so later tests don't get these rows.
        gSettingsServices = SettingsServices{};
    });
}

}  // namespace
}  // namespace settingstest
