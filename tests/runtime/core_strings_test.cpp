// Text helpers and the charstring class.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/charstring.h"
#include "runtime/strings_util.h"

// Pins down the results of the text helpers and of charstring, mostly through tables of inputs and
// expected outputs. Outputs are often preset to a marker value, so a test can tell whether the
// helper wrote to them. Several helpers are run on both std::string and charstring and must agree.
// The charstring tests at the end use lengths on both sides of its inline buffer, since copying,
// appending and assigning have to behave alike wherever the text is stored.
TEST(CoreStrings, AtoIpAddr) {
    struct Case {
        const char* text;
        int ok;
        uint32_t addr;
    };
    const Case kCases[] = {
        {"10.0.0.1", 1, 0x0A000001},       {"255.255.255.255", 1, 0xFFFFFFFF},
        {"192.168.1.20", 1, 0xC0A80114},   {"0.0.0.0", 1, 0},
        {"10.0.0", 0, 0},                  {"1.2.3.4.5", 0, 0},
        {"256.1.1.1", 0, 0},               {"1.2.3.4 ", 0, 0},
        {"1.02.003.4x", 0, 0},             {"1..2.3", 0, 0},
        {"1.2.3.", 0, 0},                  {".1.2.3", 0, 0},
        {"1234.1.1.1", 0, 0},              {"", 0, 0},
        {"192.168.100.1000", 0, 0},        {"001.002.003.004", 1, 0x01020304},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // The marker must survive a failed parse: a caller's address is left untouched unless the
        // result is 1.
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(atoipaddr(c.text, &out), c.ok);
        EXPECT_EQ(out, c.ok ? c.addr : 0xDEADBEEF);
    }
    uint32_t out = 7;
    EXPECT_EQ(atoipaddr(nullptr, &out), 0);
}

TEST(CoreStrings, CaseInsensitiveComparisons) {
    EXPECT_EQ(stricmp("ABC", "abc"), 0);
    EXPECT_EQ(stricmp("", "x"), -1);
    EXPECT_EQ(stricmp(nullptr, "x"), -1);
    EXPECT_EQ(stricmp("x", ""), 1);
    // An empty second string gives 1 even when the first is empty too, so two empty strings do not
    // compare as equal here.
    EXPECT_EQ(stricmp("", ""), 1);
    EXPECT_LT(stricmp("abc", "ABD"), 0);
    EXPECT_GT(stricmp("abd", "ABC"), 0);
    // The limit of 5 stops before the differing last letters; a limit of 6 takes them in.
    EXPECT_EQ(strncmpi("HELLOx", "helloY", 5), 0);
    EXPECT_NE(strncmpi("HELLOx", "helloY", 6), 0);

    // Returns 1 for a match, the reverse of stricmp, where 0 means equal.
    EXPECT_EQ(StringIEqual("Content-Type", "content-type"), 1);
    EXPECT_EQ(StringIEqual("abc", "abcd"), 0);
    // Two nulls match, but a null never matches a text.
    EXPECT_EQ(StringIEqual(nullptr, nullptr), 1);
    EXPECT_EQ(StringIEqual("a", nullptr), 0);
    EXPECT_EQ(StringIEqual("abcX", "ABCy", 3), 1);
    // With a length of zero nothing is compared, so different texts match.
    EXPECT_EQ(StringIEqual("x", "y", 0), 1);
    EXPECT_EQ(StringIEqual(std::string("AbC"), std::string("aBc")), 1);
    EXPECT_EQ(StringIEqual(std::string("AbC"), std::string("aBcd")), 0);
    EXPECT_EQ(StringIEqual(charstring("HeLLo"), charstring("hello")), 1);
    EXPECT_EQ(StringEqual("a", "a"), 1);
    EXPECT_EQ(StringEqual(nullptr, "a"), 0);
    EXPECT_EQ(StringEqual(nullptr, nullptr), 1);
}

TEST(CoreStrings, Numbers) {
    const char* end = nullptr;
    // Base 0 lets the prefix choose the base, and end is left at the first character not used.
    EXPECT_EQ(StrToULL("0x1F", &end, 0), 31u);
    EXPECT_STREQ(end, "");
    EXPECT_EQ(StrToULL("12a", &end, 10), 12u);
    EXPECT_STREQ(end, "a");
    // This is 2^64 - 1, the largest value that fits, and must not be taken for an overflow.
    EXPECT_EQ(StrToULL("18446744073709551615", &end, 0), 18446744073709551615ull);
    EXPECT_EQ(StrToULL("0x", &end, 0), 0u);   // too short to be hexadecimal
    EXPECT_STREQ(end, "x");
    EXPECT_EQ(StrToULL("ff", &end, 16), 255u);
    EXPECT_EQ(IsIntegerString("0123"), 1);
    EXPECT_EQ(IsIntegerString(""), 0);
    EXPECT_EQ(IsIntegerString("12 "), 0);
    // Positions count from 1, which leaves 0 free to mean not found: 'c' in "abc" is 3.
    EXPECT_EQ(str_search("abc", 'c'), 3);
    EXPECT_EQ(str_search("abc", 'z'), 0);
    EXPECT_EQ(str_search("", 'a'), 0);
}

TEST(CoreStrings, SplitKeepsEmptyFieldsAndQuotes) {
    struct Case {
        const char* text;
        const char* delims;
        bool quotes;
        std::vector<std::string> fields;
    };
    // Every delimiter ends a field, so "a," gives two fields and an empty text gives one empty
    // field. With quotes on, a delimiter between quotes does not split, and the quote marks stay
    // in the field.
    const Case kCases[] = {
        {"a,,b", ",", false, {"a", "", "b"}},
        {"a,b;c", ",;", false, {"a", "b", "c"}},
        {"", ",", false, {""}},
        {"x=\"1,2\",y", ",", true, {"x=\"1,2\"", "y"}},
        {"x=\"1,2\",y", ",", false, {"x=\"1", "2\"", "y"}},
        {"a,", ",", false, {"a", ""}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // The old entry shows that the output is replaced, not appended to.
        std::vector<std::string> out{"stale"};
        StringSplit(out, c.text, c.delims, c.quotes);
        EXPECT_EQ(out, c.fields);
        std::vector<charstring> cs;
        StringSplit(cs, c.text, c.delims, c.quotes);
        // Has to stop the test on a mismatch, because the loop below indexes both vectors by the
        // same counter.
        ASSERT_EQ(cs.size(), c.fields.size());
        for (size_t i = 0; i < cs.size(); ++i) EXPECT_STREQ(cs[i].c_str(), c.fields[i].c_str());
    }
}

TEST(CoreStrings, InPlaceEdits) {
    // An array and not a literal, because ToLower writes into the text it is given.
    char text[] = "MiXeD 123";
    EXPECT_STREQ(ToLower(text), "mixed 123");
    std::string s = "ABC";
    EXPECT_EQ(ToLower(s), "abc");
    charstring c("HeLLo World, a long text beyond the inline buffer");
    EXPECT_STREQ(ToLower(c).c_str(), "hello world, a long text beyond the inline buffer");
    std::string r = "a.b.c";
    StringReplaceAll(r, ".", "/");
    EXPECT_EQ(r, "a/b/c");
    // A null search text changes nothing.
    StringReplaceAll(r, nullptr, "x");
    EXPECT_EQ(r, "a/b/c");
    // Trimming takes blanks and tabs off the ends and keeps the inner space; StringStrip below
    // removes the inner ones as well.
    charstring t("  \t trim me \t");
    StringTrim(t);
    EXPECT_STREQ(t.c_str(), "trim me");
    charstring blank(" \t ");
    StringTrim(blank);
    EXPECT_TRUE(blank.empty());
    charstring st("a b\tc");
    StringStrip(st);
    EXPECT_STREQ(st.c_str(), "abc");
    // Zero-filled because the copy brings three bytes and no terminator; buf[3] supplies it for
    // the comparison.
    char buf[4] = {};
    EXPECT_EQ(CopyBytes(3, buf, "xyz"), 3u);
    EXPECT_STREQ(buf, "xyz");
}

TEST(CoreStrings, TagsAndRoutes) {
    EXPECT_STREQ(PrependRoute("a", "b").c_str(), "a.b");
    // An empty route adds no dot.
    EXPECT_STREQ(PrependRoute("a", "").c_str(), "a");

    struct Case {
        const char* text;
        int found;
        const char* tag;
        const char* route;
    };
    // A separating dot is dropped, while a separating slash stays at the front of the route. A
    // separator in first place does not split, so ".rest" gives the tag ".". Text that starts with
    // a slash splits at its dot and not at a later slash.
    const Case kCases[] = {
        {"tag.rest.more", 1, "tag", "rest.more"},
        {"tag/rest", 1, "tag", "/rest"},
        {".rest", 1, ".", "rest"},
        {"/abs/path.x", 1, "/abs/path", "x"},
        {"/abs/path", 0, "", ""},
        {"plain", 0, "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        charstring tag, route;
        EXPECT_EQ(SplitTagNameRoute(c.text, tag, route), c.found);
        if (c.found) {
            EXPECT_STREQ(tag.c_str(), c.tag);
            EXPECT_STREQ(route.c_str(), c.route);
        }
    }
    charstring name;
    int index = 99;
    SplitTagNameIndex("Item12", name, index);
    EXPECT_STREQ(name.c_str(), "Item");
    // Numbers in tags count from 1 and the index from 0, so Item12 gives 11. A tag without a
    // number gives 0.
    EXPECT_EQ(index, 11);
    SplitTagNameIndex("Item", name, index);
    EXPECT_STREQ(name.c_str(), "Item");
    EXPECT_EQ(index, 0);
    EXPECT_STREQ(IncrementTagIndex("Item9", 1).c_str(), "Item10");
    // A tag without a number counts as number 1, so adding 2 gives Item3.
    EXPECT_STREQ(IncrementTagIndex("Item", 2).c_str(), "Item3");
    EXPECT_STREQ(IncrementTagIndex("7", 1).c_str(), "72");   // the first character is never the number
    EXPECT_STREQ(StringPrintf("%s-%d", "x", 42).c_str(), "x-42");
}

TEST(CoreCharstring, InlineAndHeapTextsBehaveAlike) {
    // Lengths 31 and 32 sit on the edge: with the terminator they need 32 and 33 bytes.
    const std::string kTexts[] = {"", "short", std::string(31, 'a'), std::string(32, 'b'), std::string(2000, 'c')};
    for (const std::string& t : kTexts) {
        SCOPED_TRACE(t.size());
        charstring s(t.c_str());
        EXPECT_EQ(s.size(), t.size());
        EXPECT_EQ(std::string(s.c_str()), t);
        charstring copy(s);
        EXPECT_EQ(copy.compare(s), 0);
        charstring assigned;
        assigned = s;
        EXPECT_EQ(std::string(static_cast<const char*>(assigned)), t);
        // For the 31-character text this append crosses that same edge.
        assigned += "!";
        EXPECT_EQ(std::string(assigned.c_str()), t + "!");
        EXPECT_EQ(assigned.size(), t.size() + 1);
    }
}

TEST(CoreCharstring, Operations) {
    charstring s("hello world");
    EXPECT_EQ(s.find("world"), 6);
    EXPECT_EQ(s.find("xyz"), -1);
    EXPECT_EQ(s.find_first_of("ow"), 4);
    EXPECT_EQ(s.find_first_not_of("hel"), 4);
    // The search starts at 5 but the result still counts from the start of the text.
    EXPECT_EQ(s.find_first_of("o", 5), 7);
    EXPECT_STREQ(s.substr(6).c_str(), "world");
    EXPECT_STREQ(s.substr(0, 5).c_str(), "hello");
    // A start beyond the end gives an empty text, where std::string would throw.
    EXPECT_STREQ(s.substr(50).c_str(), "");
    charstring part;
    // The arguments are source, start and count: three characters from position 2 of "hello world"
    // are "llo".
    part.copy(s, 2, 3);
    EXPECT_STREQ(part.c_str(), "llo");
    EXPECT_EQ(charstring("a").compare(charstring("b")), -1);
    EXPECT_EQ(charstring("b").compare(charstring("a")), 1);
    EXPECT_TRUE(charstring("a") < charstring("b"));
    EXPECT_STREQ((charstring("a") + charstring("b") + "c").c_str(), "abc");
    charstring grow;
    for (int i = 0; i < 100; ++i) grow += 'x';
    EXPECT_EQ(grow.size(), 100u);
    // The source is the very text being grown, so its characters must survive the buffer being
    // enlarged.
    grow += grow;
    EXPECT_EQ(grow.size(), 200u);
    grow.resize(3);
    EXPECT_STREQ(grow.c_str(), "xxx");
    grow.reserve(500);
    EXPECT_STREQ(grow.c_str(), "xxx");
    grow = 'q';
    EXPECT_STREQ(grow.c_str(), "q");
    grow[0] = 'z';
    EXPECT_STREQ(grow.c_str(), "z");
    charstring self("a text longer than thirty-two characters, surely");
    // The source points into the object's own buffer, so the assignment must not release or
    // overwrite that text before it has been copied.
    self = self.c_str() + 2;
    EXPECT_STREQ(self.c_str(), "text longer than thirty-two characters, surely");
    self.clear();
    EXPECT_TRUE(self.empty());
    EXPECT_STREQ(self.c_str(), "");
}
