// Part and build numbers from "sysdflt.cfg".
#include "settings_fixture.h"

#include "settings/sys_default.h"

namespace settingstest {
namespace {

// Writes small "sysdflt.cfg" files to the card and checks what the reader takes from them. One
// test compares the part and build number globals after each parse. The other tries the text
// search the file is read with and the check that accepts or rejects the file's version.
class SysDefaultTest : public SettingsTest {};

TEST_F(SysDefaultTest, PartAndBuildNumbers) {
    // Six characters longer than the 64 that are kept, so the case without a closing quote also
    // shows where the copy stops.
    const std::string longPart(70, '7');
    struct Case { const char* what; std::string text; int result; std::string part, build; };
    const Case kCases[] = {
        {"normal", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root product=\"Tesselume\" partnumber=\"62-812311-05\" build=\"005\">\n</root>\n",
         1, "62-812311-05", "005"},
        {"build first", "<root build=\"004\" partnumber=\"35-9000\"/>", 0, "35-9000", "N/A"},
        {"no part number", "<root build=\"004\"/>", 0, "N/A", "N/A"},
        {"no closing quote", "<root partnumber=\"" + longPart, 0, std::string(64, '7'), "N/A"},
    };
    run([&] {
        EXPECT_EQ(GetCfg_Part_N_Build_Number(), 0);   // no file
        EXPECT_STREQ(gCfgPartNumber, "N/A");
        EXPECT_STREQ(gCfgBuildNumber, "N/A");
        // The globals carry over from case to case: the first leaves build "005", so the "N/A"
        // expected next shows that a parse clears old values.
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            writeHost("sysdflt.cfg", c.text.data(), c.text.size());
            EXPECT_EQ(GetCfg_Part_N_Build_Number(), c.result);
            EXPECT_EQ(gCfgPartNumber, c.part);
            EXPECT_EQ(gCfgBuildNumber, c.build);
        }
    });
}

TEST_F(SysDefaultTest, TextSearchAndAcceptance) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root product=\"Tesselume\" partnumber=\"62-812311-05\" build=\"004\"></root>";
    run([&] {
        writeHost("sysdflt.cfg", text.data(), text.size());
        EXPECT_EQ(file_str_search("/sd0:0/Config/sysdflt.cfg", 0, "<root "), static_cast<long>(text.find("<root ")));
        // "<?xml" stands at offset 0, so a search from 50 misses it; "<root " above is found at
        // 39.
        EXPECT_EQ(file_str_search("/sd0:0/Config/sysdflt.cfg", 50, "<?xml"), -1);
        EXPECT_EQ(file_str_search("/sd0:0/Config/missing.cfg", 0, "x"), -1);
        EXPECT_EQ(SystemConfigVersionIsGood(), 0);   // the pattern's part number needs build 005
        std::string ok = text;
        ok.replace(ok.find("004"), 3, "005");
        writeHost("sysdflt.cfg", ok.data(), ok.size());
        EXPECT_EQ(SystemConfigVersionIsGood(), 1);
    });
}

}  // namespace
}  // namespace settingstest
