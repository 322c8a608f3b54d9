// The boot-line library: text to record and back, the display, number scanning.
#include <bootLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Drives boot-line text through bootStringToStruct into a BOOT_PARAMS and back out through
// bootStructToString, and compares fields, leftover text and status. The helpers turn the
// pointer-based calls into plain strings: parse works on its own writable copy and builds the
// returned string before that copy is gone, format supplies the output buffer, and show captures
// standard output. Several tests feed the output of one direction to the other, so a disagreement
// between the two appears as a changed record or line. Tables of cases run under SCOPED_TRACE,
// which names the failing case in the report.
std::string parse(const std::string& text, BOOT_PARAMS* bp) {
    std::string buffer = text;
    return bootStringToStruct(buffer.data(), bp);   // the part not parsed
}

// The extra byte is for the terminator, as BOOT_STRING_MAX counts characters only. The text comes
// back whatever the status was; a caller that cares passes a place for the status.
std::string format(BOOT_PARAMS* bp, STATUS* status = nullptr) {
    char buffer[BOOT_STRING_MAX + 1];
    STATUS s = bootStructToString(buffer, bp);
    if (status != nullptr) *status = s;
    return buffer;
}

// A null pointer passes straight through, which the case without any text relies on.
std::string show(const char* text) {
    testing::internal::CaptureStdout();
    bootParamsShow(const_cast<char*>(text));
    return testing::internal::GetCapturedStdout();
}

TEST(BootLine, ParsesEveryField) {
    BOOT_PARAMS bp;
    std::string rest = parse(
        "motfec(2,1)host:/sd0:0/vxWorks e=10.0.0.2:ffffff00 b=10.1.0.2 h=10.0.0.1 g=10.0.0.254 "
        "u=user pw=secret f=0x48 tn=reader s=/sd0:0/start.txt o=SN1234",
        &bp);
    EXPECT_EQ(rest, "");
    EXPECT_STREQ(bp.bootDev, "motfec");
    EXPECT_EQ(bp.unitNum, 2);
    EXPECT_EQ(bp.procNum, 1);
    EXPECT_STREQ(bp.hostName, "host");
    EXPECT_STREQ(bp.bootFile, "/sd0:0/vxWorks");
    EXPECT_STREQ(bp.ead, "10.0.0.2:ffffff00");
    EXPECT_STREQ(bp.bad, "10.1.0.2");
    EXPECT_STREQ(bp.had, "10.0.0.1");
    EXPECT_STREQ(bp.gad, "10.0.0.254");
    EXPECT_STREQ(bp.usr, "user");
    EXPECT_STREQ(bp.passwd, "secret");
    EXPECT_EQ(bp.flags, 0x48);
    EXPECT_STREQ(bp.targetName, "reader");
    EXPECT_STREQ(bp.startupScript, "/sd0:0/start.txt");
    EXPECT_STREQ(bp.other, "SN1234");
}

TEST(BootLine, StopsWhereTheTextStopsMakingSense) {
    struct Case {
        const char* text;
        const char* rest;   // what is left unparsed
    };
    // Where the rest begins tells what went wrong. An unknown key is left whole (zz=1), a known
    // key with a bad value leaves only the value (12x, not f=12x), and a word without an equals
    // sign is left as it stands (junk).
    const Case kCases[] = {
        {"", ""},
        {"motfec(0,0)", ""},
        {"motfec(0,0) zz=1 e=1.2.3.4", "zz=1 e=1.2.3.4"},
        {"motfec(0,0) f=abc", "abc"},
        {"motfec(0,0) f=12x", "12x"},
        {"motfec(0,0) hn=foo", "foo"},   // "h" takes the letter, then n= is not a number
        {"motfec(0", "0"},               // cut short: the last character is named
        {"motfec(0,0", "0"},
        {"motfec", "c"},
        {"motfec(x,0)", "x,0)"},
        {"motfec(0,0)h:f e=1 junk", "junk"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        BOOT_PARAMS bp;
        EXPECT_EQ(parse(c.text, &bp), c.rest);
    }
}

TEST(BootLine, KeysIgnoreCaseLongFormsAndLaterWins) {
    BOOT_PARAMS bp;
    // Three rules in one line: the first letter decides whatever its case, so GAD and g are the
    // same key; a repeated key replaces the earlier value, so U=b beats usr=a; and n=3 replaces
    // the 0 already read from the parentheses.
    EXPECT_EQ(parse("motfec(0,0) E=10.0.0.2 GAD=10.0.0.1 usr=a U=b n=3 F=5 f=6", &bp), "");
    EXPECT_STREQ(bp.ead, "10.0.0.2");
    EXPECT_STREQ(bp.gad, "10.0.0.1");
    EXPECT_STREQ(bp.usr, "b");
    EXPECT_EQ(bp.procNum, 3);
    EXPECT_EQ(bp.flags, 6);
}

TEST(BootLine, AnAddressWithMaskIsNotAHostName) {
    BOOT_PARAMS bp;
    // The colon of the mask could be taken for the one between host and file. The record starts
    // out uninitialised, so an empty host name also proves that the parser cleared the field.
    EXPECT_EQ(parse("motfec(0,0) e=10.0.0.2:ffffff00", &bp), "");
    EXPECT_STREQ(bp.hostName, "");
    EXPECT_STREQ(bp.ead, "10.0.0.2:ffffff00");
}

TEST(BootLine, LongValuesAreCutToTheirFields) {
    BOOT_PARAMS bp;
    std::string longText(300, 'x');
    // Each value is longer than its field, yet the rest must be empty: the surplus is consumed
    // with the value and does not stop the parse.
    EXPECT_EQ(parse(std::string(60, 'd') + "(0,0)" + longText + ":" + longText + " e=" + longText +
                        " pw=" + longText + " o=" + longText + " tn=" + longText,
                    &bp),
              "");
    EXPECT_EQ(std::string(bp.bootDev), std::string(BOOT_DEV_LEN - 1, 'd'));
    EXPECT_EQ(std::strlen(bp.hostName), BOOT_HOST_LEN - 1u);
    EXPECT_EQ(std::strlen(bp.bootFile), BOOT_FILE_LEN - 1u);
    EXPECT_EQ(std::strlen(bp.ead), BOOT_TARGET_ADDR_LEN - 1u);
    EXPECT_EQ(std::strlen(bp.passwd), BOOT_PASSWORD_LEN - 1u);
    EXPECT_EQ(std::strlen(bp.other), BOOT_OTHER_LEN - 1u);
    EXPECT_EQ(std::strlen(bp.targetName), BOOT_HOST_LEN - 1u);
}

TEST(BootLine, FormatsOnlyWhatIsSet) {
    struct Case {
        const char* dev;
        const char* host;
        const char* file;
        int flags;
        const char* ead;
        const char* line;
    };
    // Unit and processor are written even when zero, while zero flags and empty texts are left
    // out. Flags of 5 come out in decimal, 8 as 0x8, and -1 as its 32-bit pattern. A host without
    // a file keeps its colon, or it could not be told apart when parsed.
    const Case kCases[] = {
        {"", "", "", 0, "", "(0,0)"},
        {"motfec", "", "", 0, "", "motfec(0,0)"},
        {"motfec", "h", "", 0, "", "motfec(0,0)h:"},
        {"motfec", "", "", 5, "", "motfec(0,0) f=5"},
        {"motfec", "", "", 8, "", "motfec(0,0) f=0x8"},
        {"motfec", "", "", -1, "", "motfec(0,0) f=0xffffffff"},
        {"motfec", "", "", 0x40, "10.0.0.2:ffffff00", "motfec(0,0) e=10.0.0.2:ffffff00 f=0x40"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        // Zeroing the record makes the bytes behind each copied text zero as well, which the
        // memcmp below depends on.
        BOOT_PARAMS bp{};
        std::strcpy(bp.bootDev, c.dev);
        std::strcpy(bp.hostName, c.host);
        std::strcpy(bp.bootFile, c.file);
        std::strcpy(bp.ead, c.ead);
        bp.flags = c.flags;
        STATUS status;
        EXPECT_EQ(format(&bp, &status), c.line);
        EXPECT_EQ(status, OK);

        BOOT_PARAMS back;
        std::string text = c.line;
        EXPECT_EQ(parse(text, &back), "");
        // The comparison covers all bytes of the record, and back was never initialised, so it
        // holds only if the parser writes the unused tails of the text fields too.
        EXPECT_EQ(std::memcmp(&back, &bp, sizeof bp), 0);
    }
}

TEST(BootLine, RoundTripKeepsEveryField) {
    const char* line =
        "usbEnd(1,2)boothost:/sd0:0/app e=192.168.1.5:ffffff00 b=10.1.0.2 h=192.168.1.1 "
        "g=192.168.1.254 u=ftp pw=pass f=0x2200 tn=rdr s=/sd0:0/s.txt o=A1B2C3";
    BOOT_PARAMS bp;
    ASSERT_EQ(parse(line, &bp), "");
    // The line has to be in the formatter's own order, spacing and number style, because the texts
    // are compared exactly.
    EXPECT_EQ(format(&bp), line);
}

TEST(BootLine, AFullRecordNeverOverrunsTheLine) {
    BOOT_PARAMS bp;
    std::memset(&bp, 'z', sizeof bp);   // not even terminated
    // The lowest int is spelled as a subtraction because 2147483648 does not fit an int. It and
    // the other numbers take many characters, which adds to the pressure on the line.
    bp.unitNum = -2147483647 - 1;
    bp.procNum = -1;
    bp.flags = 0x7fffffff;
    char buffer[BOOT_STRING_MAX + 1 + 64];
    // The filler differs from the 'z' in the record, so a field byte written too far cannot pass
    // for filler.
    std::memset(buffer, 0x5a, sizeof buffer);
    EXPECT_EQ(bootStructToString(buffer, &bp), ERROR);
    // strnlen stays within the array even if no terminator was written.
    size_t length = strnlen(buffer, sizeof buffer);
    EXPECT_LE(length, static_cast<size_t>(BOOT_STRING_MAX));
    for (size_t k = BOOT_STRING_MAX + 1; k < sizeof buffer; ++k) ASSERT_EQ(buffer[k], 0x5a) << k;

    // What it wrote is whole fields that parse back.
    BOOT_PARAMS back;
    EXPECT_EQ(parse(buffer, &back), "");
}

TEST(BootLine, ShowListsFieldsAndMasksThePassword) {
    std::string out = show("motfec(0,0)host:file e=10.0.0.2 pw=secret f=0x8 o=SN1");
    EXPECT_NE(out.find("boot device          : motfec\n"), std::string::npos) << out;
    EXPECT_NE(out.find("unit number          : 0 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("inet on ethernet (e) : 10.0.0.2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("flags (f)            : 0x8 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("other (o)            : SN1\n"), std::string::npos) << out;
    // Eight asterisks stand for the six letters of the password, so the display does not give away
    // its length.
    EXPECT_NE(out.find("ftp password (pw)    : ********\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("user (u)"), std::string::npos) << "empty texts are not shown";
}

TEST(BootLine, ShowReportsNoTextAndParseErrors) {
    EXPECT_EQ(show(nullptr), "No boot parameter string specified.\n");
    std::string out = show("motfec(0,0) pw=secret zz=1");
    // Here the mask is as long as the password, which keeps the caret in place: 12 characters up
    // to pw and 10 for "pw=****** " put it at column 22, under zz.
    EXPECT_EQ(out, "\nError in boot line:\nmotfec(0,0) pw=****** zz=1\n" + std::string(22, ' ') + "^\n");
}

TEST(BootLine, ScansNumbers) {
    struct Case {
        const char* text;
        BOOL hex;
        STATUS status;
        int value;
        size_t used;
    };
    // The hex argument matters only for digits without a prefix, as 0x is accepted either way.
    // Values up to 32 bits wrap into an int, so 4294967295 gives -1, while 0x100000000 needs one
    // bit more and is refused.
    const Case kCases[] = {
        {"12,", FALSE, OK, 12, 2},
        {"0x1F)", FALSE, OK, 31, 4},
        {"-5", FALSE, OK, -5, 2},
        {"0xFFFFFFFF", FALSE, OK, -1, 10},
        {"4294967295", FALSE, OK, -1, 10},
        {"0x100000000", FALSE, ERROR, 0, 0},
        {"abc", FALSE, ERROR, 0, 0},
        {"", FALSE, ERROR, 0, 0},
        {"ff", TRUE, OK, 255, 2},
        {"0x10", TRUE, OK, 16, 4},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        char buffer[32];
        std::strcpy(buffer, c.text);
        char* p = buffer;
        int value = 0;
        EXPECT_EQ(bootScanNum(&p, &value, c.hex), c.status);
        EXPECT_EQ(value, c.value);
        // The pointer moves past the number only: "12," advances by 2 and stops on the comma.
        // After an error it has not moved.
        EXPECT_EQ(static_cast<size_t>(p - buffer), c.used);
    }
}

}  // namespace
