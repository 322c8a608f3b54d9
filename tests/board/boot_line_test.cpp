// The boot-line record and its text: parse, format, model rule, show and editor.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board/boot_line.h"

namespace {

// Converts boot-line text to a BOOT_PARAMS_EXT record and back, and checks the model rule, the
// printed listing and the interactive editor built on that pair. The parse and format helpers
// serve the text tests; the model tests call ZENBY_bootStructToString directly, because format
// switches the model rule off. Formatting also writes the globals ZENBY_sysBootParams and
// sysBootLine and reads bChangingModel, so a test must set and check these around its own call.
// The editor tests replace standard input with a temporary file.
BOOT_PARAMS_EXT parse(const char* text, const char** end = nullptr) {
    BOOT_PARAMS_EXT r;
    const char* e = ZENBY_bootStringToStruct(text, &r);
    if (end) *end = e;
    return r;
}

// The record is taken by value, so neither the added bit nor changes made by the formatter reach
// the caller. The bit leaves no trace in the text: a record with r3 = 1 still gives r3=0x1.
std::string format(BOOT_PARAMS_EXT r) {
    char buf[BOOT_LINE_BUF_SIZE];
    r.r3 = static_cast<int32_t>(static_cast<uint32_t>(r.r3) | R3_KEEP_FLAGS);   // no model rule
    ZENBY_bootStructToString(buf, &r);
    return buf;
}

TEST(BootLineText, FormatsFieldsInOrderAndOnlyWhenSet) {
    struct Case { const char* name; void (*fill)(BOOT_PARAMS_EXT&); const char* text; };
    // The head with unit and processor number is written even for an empty record, as (0,0), while
    // a key whose text is empty or whose number is zero is left out. Flags change base with their
    // size, 5 giving f=5 and 8 giving f=0x8; the other numeric keys are hexadecimal even when
    // small, so d4 = 3 gives d4=0x3.
    const Case kCases[] = {
        {"empty", [](BOOT_PARAMS_EXT&) {}, "(0,0)"},
        {"device only", [](BOOT_PARAMS_EXT& r) { std::strcpy(r.bootDev, "motfec"); }, "motfec(0,0)"},
        {"flags 5 decimal", [](BOOT_PARAMS_EXT& r) { r.flags = 5; }, "(0,0) f=5"},
        {"flags 8 hex", [](BOOT_PARAMS_EXT& r) { r.flags = 8; }, "(0,0) f=0x8"},
        {"host and file", [](BOOT_PARAMS_EXT& r) {
             std::strcpy(r.bootDev, "motfec"); r.unitNum = 1; r.procNum = 2;
             std::strcpy(r.hostName, "host"); std::strcpy(r.bootFile, "/sd0:0/vxWorks"); },
         "motfec(1,2)host:/sd0:0/vxWorks"},
        {"every key", [](BOOT_PARAMS_EXT& r) {
             std::strcpy(r.ead, "10.0.0.2:ffffff00"); std::strcpy(r.bad, "b1"); std::strcpy(r.had, "10.0.0.1");
             std::strcpy(r.gad, "10.0.0.254"); std::strcpy(r.usr, "target"); std::strcpy(r.passwd, "pass");
             r.flags = 0x40; std::strcpy(r.targetName, "tgt"); std::strcpy(r.startupScript, "scr");
             std::strcpy(r.other, "12345"); r.c = 0x1A3; std::strcpy(r.r1, "x"); std::strcpy(r.r2, "y");
             r.r3 = 1; r.r4 = 0x10; std::strcpy(r.d1, "Maker"); std::strcpy(r.d2, "Prod"); r.d3 = 0x1234;
             r.d4 = 3; },
         "(0,0) e=10.0.0.2:ffffff00 b=b1 h=10.0.0.1 g=10.0.0.254 u=target pw=pass f=0x40 tn=tgt s=scr "
         "o=12345 c=0x1a3 r1=x r2=y r3=0x1 r4=0x10 d1=Maker d2=Prod d3=0x1234 d4=0x3"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        BOOT_PARAMS_EXT r{};
        c.fill(r);
        EXPECT_EQ(format(r), c.text);
    }
}

TEST(BootLineText, ParsesWhatItFormats) {
    // The keys stand in the formatter's own order and the numbers in its hexadecimal form.
    // Otherwise the final comparison, character for character, would fail although the parse was
    // right.
    const char* line =
        "motfec(0,0)bootHost:/sd0:0/vxWorks e=192.168.1.5:ffffff00 h=192.168.1.1 g=192.168.1.254 "
        "u=target pw=secret f=0x2240 tn=reader o=ABC123 c=0x3a93 r3=0x1 d1=Maker d2=Thing d3=0x1234 d4=0x3";
    const char* end;
    BOOT_PARAMS_EXT r = parse(line, &end);
    EXPECT_EQ(*end, '\0');
    EXPECT_STREQ(r.bootDev, "motfec");
    EXPECT_STREQ(r.hostName, "bootHost");
    EXPECT_STREQ(r.bootFile, "/sd0:0/vxWorks");
    EXPECT_STREQ(r.ead, "192.168.1.5:ffffff00");
    EXPECT_STREQ(r.passwd, "secret");
    EXPECT_EQ(r.flags, 0x2240);
    EXPECT_EQ(r.c, 0x3a93);
    EXPECT_EQ(r.d3, 0x1234);
    EXPECT_EQ(format(r), line);
}

TEST(BootLineText, ParserRules) {
    // stopsAt is the rest of the input at the pointer the parser returns. An empty string means
    // that the whole line was consumed, "zz=5" that parsing ended at the unknown key.
    struct Case { const char* text; const char* stopsAt; void (*check)(const BOOT_PARAMS_EXT&); };
    // The cases also fix some details: "ead" is accepted as another spelling of "e", and 19 of the
    // 26 letters given for u= are kept. A head without its opening parenthesis is taken whole as
    // the device name, up to the end of the text.
    const Case kCases[] = {
        // keys are case-insensitive
        {"motfec(0,0) E=1.2.3.4", "", [](const BOOT_PARAMS_EXT& r) { EXPECT_STREQ(r.ead, "1.2.3.4"); }},
        // a later key overwrites an earlier one
        {"(0,0) e=1.1.1.1 ead=2.2.2.2", "", [](const BOOT_PARAMS_EXT& r) { EXPECT_STREQ(r.ead, "2.2.2.2"); }},
        // an unknown key stops the parse there
        {"motfec(0,0) e=1.2.3.4 zz=5", "zz=5", [](const BOOT_PARAMS_EXT& r) { EXPECT_STREQ(r.ead, "1.2.3.4"); }},
        // a value too long for its field is cut, the parse goes on
        {"(0,0) u=abcdefghijklmnopqrstuvwxyz f=3", "",
         [](const BOOT_PARAMS_EXT& r) { EXPECT_STREQ(r.usr, "abcdefghijklmnopqrs"); EXPECT_EQ(r.flags, 3); }},
        // "n=" sets the processor number; a number that does not scan ends the parse
        {"(0,0) n=7", "", [](const BOOT_PARAMS_EXT& r) { EXPECT_EQ(r.procNum, 7); }},
        // an address with its mask right after the head is a key, not host:file
        {"motfec(0,0) e=10.1.1.1:ffff0000", "",
         [](const BOOT_PARAMS_EXT& r) { EXPECT_STREQ(r.ead, "10.1.1.1:ffff0000"); EXPECT_STREQ(r.hostName, ""); }},
        // a broken head stops at the fault
        {"motfec0,0)", "", [](const BOOT_PARAMS_EXT& r) { EXPECT_STREQ(r.bootDev, "motfec0,0)"); }},
        {"motfec(x,0)", "x,0)", [](const BOOT_PARAMS_EXT&) {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const char* end;
        BOOT_PARAMS_EXT r = parse(c.text, &end);
        EXPECT_STREQ(end, c.stopsAt);
        c.check(r);
    }
}

TEST(BootLineText, CrackReportsTheFailingPosition) {
    BOOT_PARAMS_EXT r;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZENBY_usrBootLineCrack("motfec(0,0) zz=1", &r), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // The caret stands below the first character not accepted: "motfec(0,0) " is 12 characters
    // long, so 12 spaces precede it and it points at the first z.
    EXPECT_NE(out.find("\nError in boot line:\nmotfec(0,0) zz=1\n            ^\n"), std::string::npos) << out;
    EXPECT_EQ(ZENBY_usrBootLineCrack("motfec(0,0) e=1.2.3.4", &r), 0);
}

TEST(BootLineText, WholeTextStaysInItsBuffer) {
    BOOT_PARAMS_EXT r{};
    // Each text is filled to one character less than its array; the zero-initialised last byte
    // stays as terminator.
    std::memset(r.bootDev, 'd', sizeof r.bootDev - 1);
    std::memset(r.bootFile, 'f', sizeof r.bootFile - 1);
    std::memset(r.hostName, 'h', sizeof r.hostName - 1);
    std::memset(r.startupScript, 's', sizeof r.startupScript - 1);
    std::memset(r.other, 'o', sizeof r.other - 1);
    std::memset(r.d1, '1', sizeof r.d1 - 1);
    std::memset(r.d2, '2', sizeof r.d2 - 1);
    r.c = 0x3;
    r.d3 = 0x55;
    // The guard directly follows the text in memory, so a write past BOOT_LINE_BUF_SIZE changes
    // its 0x5A bytes and is noticed.
    struct Guarded { char text[BOOT_LINE_BUF_SIZE]; char guard[64]; } g;
    std::memset(&g, 0x5A, sizeof g);
    // Keeps the model rule away. With c = 3 it would replace the long device name and the text
    // would be shorter than intended.
    r.r3 = static_cast<int32_t>(R3_KEEP_FLAGS);
    ZENBY_bootStructToString(g.text, &r);
    EXPECT_LT(std::strlen(g.text), sizeof g.text);
    for (char ch : g.guard) ASSERT_EQ(ch, 0x5A);
    // fields that fit are there whole; the last ones that no longer fit are left out
    EXPECT_NE(std::strstr(g.text, " c=0x3"), nullptr);
    EXPECT_EQ(std::strstr(g.text, " d3="), nullptr);
    // the running copy keeps at most 254 characters
    EXPECT_EQ(std::strlen(sysBootLine), 254u);
}

TEST(BootLineModelRule, FlagsAndDeviceFollowTheModel) {
    struct Case { int32_t c; int32_t flags; bool changing; int32_t wantFlags; const char* wantDev; };
    // While the model is being changed the old flags do not count: model 3 turns 0x2240 into 0.
    // Otherwise bit 0x100 survives and helps to choose the device: model 3 with 0x2300 keeps 0x100
    // and gets usbEnd, and model 0 gets usbEnd with 0x100 but motfec without it. The unlisted
    // model 5 ends with 0x300 and its device untouched.
    const Case kCases[] = {
        {3, 0x2240, true, 0, "motfec"},
        {2, 0, true, 0x2200, "usbEnd"},
        {0, 0x100, false, 0x300, "usbEnd"},
        {0, 0x2000, false, 0x200, "motfec"},
        {1, 0, false, 0x200, "usbEnd"},
        {3, 0x2300, false, 0x100, "usbEnd"},
        {5, 0, false, 0x300, "keep"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.c);
        BOOT_PARAMS_EXT r{};
        std::strcpy(r.bootDev, "keep");
        r.c = c.c;
        r.flags = c.flags;
        bChangingModel = c.changing;
        char buf[BOOT_LINE_BUF_SIZE];
        ZENBY_bootStructToString(buf, &r);
        // Reset before the checks, because the flag is global and would otherwise carry over into
        // later formatting.
        bChangingModel = 0;
        // The formatter applies the rule to the caller's record itself, not just to the text, and
        // the global copy must show the same flags.
        EXPECT_EQ(r.flags, c.wantFlags);
        EXPECT_STREQ(r.bootDev, c.wantDev);
        EXPECT_EQ(ZENBY_sysBootParams.flags, c.wantFlags);
    }
}

TEST(BootLineModelRule, KeepFlagsBitKeepsThemOnceAndIsCleared) {
    BOOT_PARAMS_EXT r{};
    std::strcpy(r.bootDev, "mine");
    r.c = 3;
    r.flags = 0x2200;
    r.r3 = static_cast<int32_t>(R3_KEEP_FLAGS | 1);
    char buf[BOOT_LINE_BUF_SIZE];
    ZENBY_bootStructToString(buf, &r);
    EXPECT_EQ(r.flags, 0x2200);
    EXPECT_STREQ(r.bootDev, "mine");
    // The formatter has taken the keep bit out and left the 1. The same record formatted again
    // would therefore go through the model rule.
    EXPECT_EQ(r.r3, 1);
    EXPECT_STREQ(buf, "mine(0,0) f=0x2200 c=0x3 r3=0x1");
}

TEST(BootLineShow, PrintsFieldsButNeverThePassword) {
    testing::internal::CaptureStdout();
    ZENBY_bootParamsShow("motfec(0,0)host:file e=1.2.3.4 u=me pw=topsecret f=0x8 c=0x3");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("boot device          : motfec \n"), std::string::npos) << out;
    EXPECT_NE(out.find("unit number          : 0 \n"), std::string::npos);
    EXPECT_NE(out.find("inet on ethernet (e) : 1.2.3.4 \n"), std::string::npos);
    EXPECT_NE(out.find("flags (f)            : 0x8 \n"), std::string::npos);
    // The line given above has neither d1 nor d4, so the listing supplies these two values itself.
    EXPECT_NE(out.find("iManufacturer (d1)   : Quenlaris \n"), std::string::npos);
    EXPECT_NE(out.find("idProductID (d4)     : 0x0003 \n"), std::string::npos);
    EXPECT_EQ(out.find("topsecret"), std::string::npos);
    EXPECT_EQ(out.find("inet on backplane"), std::string::npos);   // empty texts are not shown

    testing::internal::CaptureStdout();
    ZENBY_bootParamsShow(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No boot parameter string specified.\n");
}

// Feeds the editor its console input through standard input.
class BootPromptTest : public testing::Test {
protected:
    // Call it at most once per test, since a second call would overwrite savedStdin_ and lose the
    // original input. The flush and rewind come before the switch because the duplicated
    // descriptor shares the file's position; reading would otherwise start at the end. Closing f
    // leaves the file open through standard input, and clearerr drops an end-of-file mark left by
    // an earlier test.
    void feed(const std::string& input) {
        std::FILE* f = std::tmpfile();
        std::fwrite(input.data(), 1, input.size(), f);
        std::fflush(f);
        std::rewind(f);
        savedStdin_ = dup(STDIN_FILENO);
        dup2(fileno(f), STDIN_FILENO);
        std::fclose(f);
        std::clearerr(stdin);
    }
    // A savedStdin_ of -1 means that feed was not called and there is nothing to restore.
    void TearDown() override {
        if (savedStdin_ >= 0) {
            dup2(savedStdin_, STDIN_FILENO);
            close(savedStdin_);
        }
        std::clearerr(stdin);
    }
    int savedStdin_ = -1;
};

TEST_F(BootPromptTest, EditsFieldsClearsAndGoesBack) {
    char text[BOOT_LINE_BUF_SIZE] = "motfec(0,0)host:file e=1.2.3.4 c=0x3";
    // device: keep; proc: keep; host: "-" back to proc, "5"; host: new; file "."
    // clears; e: keep; b: keep; h: "10.0.0.1"; then end of input
    feed("\n\n-\n5\nnewhost\n.\n\n\n10.0.0.1\n");
    testing::internal::CaptureStdout();
    // The editor rewrites text in place. When the input ends after h, the entries made so far are
    // kept and the fields not reached stay as they were, so parsing the buffer again shows the
    // result.
    ZENBY_bootParamsPrompt(text);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("'.' = clear field;  '-' = go to previous field;  ^D = quit"), std::string::npos);
    BOOT_PARAMS_EXT r = parse(text);
    EXPECT_EQ(r.procNum, 5);
    EXPECT_STREQ(r.hostName, "newhost");
    EXPECT_STREQ(r.bootFile, "");
    EXPECT_STREQ(r.had, "10.0.0.1");
    EXPECT_STREQ(r.ead, "1.2.3.4");
}

TEST_F(BootPromptTest, RefusesTooLongTextsAndBadNumbers) {
    char text[BOOT_LINE_BUF_SIZE] = "motfec(0,0)";
    // device "usbEnd1"; proc "x" then "3"; host name of 19 characters then a good one
    feed("usbEnd1\nx\n3\nabcdefghijklmnopqrs\nshort\n");
    testing::internal::CaptureStdout();
    ZENBY_bootParamsPrompt(text);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("invalid number.\n"), std::string::npos);
    EXPECT_NE(out.find("too big - maximum field width = 18.\n"), std::string::npos);
    BOOT_PARAMS_EXT r = parse(text);
    EXPECT_STREQ(r.bootDev, "motfec");   // model 0 without the USB network flag
    // The digit at the end of "usbEnd1" was split off as the unit number. It stays even though the
    // model rule then replaces the device name.
    EXPECT_EQ(r.unitNum, 1);
    EXPECT_EQ(r.procNum, 3);
    EXPECT_STREQ(r.hostName, "short");
}

}  // namespace
