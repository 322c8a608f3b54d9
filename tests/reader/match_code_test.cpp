/*
 * Checks how a read cycle's symbols are compared with the master labels, how a sequential master
 * steps on, and how output filters accept symbols. Most tests fill the global settings and cycle
 * records by hand, call one entry point and read the result back from the same globals, so reset
 * and fill order matter. MatchMasterLabels marks each record and returns the mismatch count.
 * IsMatchCodeNeed goes further: it learns requested masters, compares, sets the output count and
 * flags, and saves a stepped master to the card. The number and filter helpers are also called
 * directly on small local data.
 */
#include "output_fixture.h"

#include "reader/match_code.h"
#include "settings/param_files.h"
#include "settings/settings_file.h"

using namespace outputtest;

namespace {

class MatchCodeTest : public OutputTest {};

// One comparison setup. Masters fill the slots from 0 upwards, and statuses[i] is the expected
// result for symbols[i], so both lists need the same length.
struct MatchCase {
    const char* name;
    uint8_t mode;
    // A start of 0 compares the whole text. Otherwise start counts from 1: start 2 with length 3
    // picks "BCD" out of "xBCDy".
    uint16_t start, length;
    std::vector<std::string> masters;
    std::vector<std::string> symbols;
    std::vector<uint8_t> statuses;
};

TEST_F(MatchCodeTest, MatchKindsSetEachRecordsStatus) {
    // In wild card mode a star stands for one character, and trailing stars may stay unfilled:
    // "12**" takes "12", "123" and "1234" but not "12345". A block of length 0 still needs the
    // data to reach its start: start 3 requires two bytes before it, so "zz" matches and "z" does
    // not. In sequential mode "ABC" mismatches although master 1 holds it.
    const MatchCase cases[] = {
        {"exact", MATCHCODE_ENABLED, 0, 1, {"ABC"}, {"ABC", "ABD", "AB"}, {MATCH_MATCH, MATCH_MISMATCH, MATCH_MISMATCH}},
        {"exact any master", MATCHCODE_ENABLED, 0, 1, {"X1", "ABC", "Y"}, {"ABC", "Y", "Z"},
         {MATCH_MATCH, MATCH_MATCH, MATCH_MISMATCH}},
        {"block", MATCHCODE_ENABLED, 2, 3, {"xBCDy"}, {"zBCDq", "zBCD", "zBC", "zBXDq"},
         {MATCH_MATCH, MATCH_MATCH, MATCH_MISMATCH, MATCH_MISMATCH}},
        {"block master too short", MATCHCODE_ENABLED, 2, 3, {"xBC"}, {"zBCD"}, {MATCH_MISMATCH}},
        {"block of length 0", MATCHCODE_ENABLED, 3, 0, {"ab"}, {"zz", "z"}, {MATCH_MATCH, MATCH_MISMATCH}},
        {"wild card", MATCHCODE_WILDCARD, 0, 1, {"12**"}, {"12", "123", "1234", "12345", "13"},
         {MATCH_MATCH, MATCH_MATCH, MATCH_MATCH, MATCH_MISMATCH, MATCH_MISMATCH}},
        {"wild card in the middle", MATCHCODE_WILDCARD, 0, 1, {"A*C"}, {"ABC", "AXC", "ABD"},
         {MATCH_MATCH, MATCH_MATCH, MATCH_MISMATCH}},
        {"sequential uses master 0 only", MATCHCODE_SEQUENTIAL, 0, 1, {"0999", "ABC"}, {"ABC"}, {MATCH_MISMATCH}},
    };
    run([&] {
        for (const MatchCase& c : cases) {
            SCOPED_TRACE(c.name);
            // addRecord appends behind the records already there, so without this the symbols of
            // the previous case would be matched and counted again.
            clearRecords();
            gRamPara.matchcodeType = c.mode;
            gRamPara.matchStart = c.start;
            gRamPara.matchLength = c.length;
            setMasters(c.masters);
            for (const std::string& s : c.symbols) addRecord({s});
            int expectedMismatches = 0;
            // Each comparison adds 0 or 1. The "block" case has two mismatches among its four
            // symbols, so 2 must come back.
            for (uint8_t st : c.statuses) expectedMismatches += st == MATCH_MISMATCH;
            // This call writes the matchStatus fields, so it has to run before the loop that reads
            // them.
            EXPECT_EQ(MatchMasterLabels(), expectedMismatches);
            for (size_t i = 0; i < c.symbols.size(); ++i) EXPECT_EQ(gReadCycleRecA[i].matchStatus, c.statuses[i]) << i;
        }
    });
}

// One sequential cycle with a single master and a single symbol: the settings and the previous
// result go in, the mismatch count and the master left for the next cycle come out.
struct SequenceCase {
    const char* name;
    uint8_t decrement;
    uint8_t onMismatch;
    // The result the previous cycle left behind. It decides whether a mismatching symbol is also
    // tried against the next number.
    uint8_t lastResult;
    uint16_t start, length, step;
    std::string master, symbol;
    int mismatches;
    std::string masterAfter;
};

TEST_F(MatchCodeTest, SequentialAdvancesTheMasterAfterTheCycle) {
    // With a last result of 4, master "005" and symbol "006", the symbol counts as a mismatch but
    // equals the next number, so the master moves past it to "007". Symbol "009" does not equal
    // "006", so the master stops there. A master that cannot be stepped counts as a mismatch even
    // when the symbol is identical, as with "AB1", and stays unchanged.
    const SequenceCase cases[] = {
        {"match advances", 0, 0, 0, 0, 1, 1, "0999", "0999", 0, "1000"},
        {"carry out of the left is dropped", 0, 0, 0, 0, 1, 1, "999", "999", 0, "000"},
        {"decrement borrows", 1, 0, 0, 0, 1, 1, "000", "000", 0, "999"},
        {"step of 25", 0, 0, 0, 0, 1, 25, "0990", "0990", 0, "1015"},
        {"block field", 0, 0, 0, 3, 3, 1, "AB009Z", "AB009Z", 0, "AB010Z"},
        {"not numeric: one mismatch", 0, 0, 0, 0, 1, 1, "AB1", "AB1", 1, "AB1"},
        {"field shorter than the step", 0, 0, 0, 0, 1, 100, "12", "12", 1, "12"},
        {"block beyond master 0", 0, 0, 0, 2, 4, 1, "A12", "A12", 1, "A12"},
        {"mismatch keeps the master", 0, 0, 3, 0, 1, 1, "005", "007", 1, "005"},
        {"mismatch advances when asked", 0, 1, 3, 0, 1, 1, "005", "007", 1, "006"},
        {"skipped number after a match", 0, 0, 4, 0, 1, 1, "005", "006", 1, "007"},
        {"skipped number that still mismatches", 0, 0, 4, 0, 1, 1, "005", "009", 1, "006"},
    };
    run([&] {
        for (const SequenceCase& c : cases) {
            SCOPED_TRACE(c.name);
            clearRecords();
            gRamPara.matchcodeType = MATCHCODE_SEQUENTIAL;
            gRamPara.sequentialMatching = c.decrement;
            gRamPara.sequenceOnMismatch = c.onMismatch;
            gRamPara.matchStart = c.start;
            gRamPara.matchLength = c.length;
            gRamPara.sequenceStep = c.step;
            // Has to be set for each case, because MatchMasterLabels overwrites it with the
            // outcome of the case before.
            gReaderStatistic.lastSequentialResult = c.lastResult;
            setMasters({c.master});
            addRecord({c.symbol});
            EXPECT_EQ(MatchMasterLabels(), c.mismatches);
            EXPECT_EQ(master(0), c.masterAfter);
            // The stored result must agree with the returned count, since the next cycle starts
            // from it.
            EXPECT_EQ(gReaderStatistic.lastSequentialResult, c.mismatches ? MATCH_MISMATCH : MATCH_MATCH);
        }
    });
}

// Start 2 with length 3 covers pool bytes 1 to 3, while master 0 ends at byte 2. The advance must
// refuse such a field instead of writing past the master.
TEST_F(MatchCodeTest, SequenceAdvanceStaysInsideMaster0) {
    run([&] {
        gRamPara.matchcodeType = MATCHCODE_SEQUENTIAL;
        gRamPara.matchStart = 2;
        gRamPara.matchLength = 3;
        setMasters({"A12"});
        // A digit here makes the three bytes read "129", a valid number, so the refusal can come
        // only from checking the master's length.
        gRamPara.masterLabelPool[3] = '9';   // the byte after master 0
        EXPECT_EQ(SequenceMasterLabel(), 0);
        EXPECT_EQ(master(0), "A12");
        EXPECT_EQ(gRamPara.masterLabelPool[3], '9');
        // The field now ends exactly at the master's last byte, which is allowed: "12" becomes
        // "13" and the letter before it stays.
        gRamPara.matchLength = 2;
        EXPECT_EQ(SequenceMasterLabel(), 1);
        EXPECT_EQ(master(0), "A13");
    });
}

// Addition and subtraction work on the digits in place and keep the field width, so results wrap
// at the power of ten given by that width.
TEST_F(MatchCodeTest, BigNumbersKeepTheirWidth) {
    struct Case {
        const char* field;
        const char* step;
        int add;
        const char* result;
        int ok;
    };
    // "0050" minus 75 is -25, which wraps in four digits to 10000 - 25 = 9975. "1000" minus 1
    // keeps its leading zero as "0999". A step with more digits than the field returns 0 and
    // leaves the field alone.
    const Case cases[] = {
        {"0999", "1", 1, "1000", 1}, {"999", "1", 1, "000", 1},   {"000", "1", 0, "999", 1},
        {"1000", "1", 0, "0999", 1}, {"12", "123", 1, "12", 0},   {"0050", "75", 0, "9975", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // The helpers change the digits they are given, so they get a copy and not the string
        // literal.
        std::string f = c.field;
        auto* p = reinterpret_cast<uint8_t*>(f.data());
        int w = static_cast<int>(f.size());
        EXPECT_EQ(c.add ? AddBigNumInASCII(p, w, c.step) : SubBigNumInASCII(p, w, c.step), c.ok);
        EXPECT_EQ(f, c.result);
    }
    // A field of 129 digits is refused with 0, even for a step of 1.
    std::string wide(129, '1');
    EXPECT_EQ(AddBigNumInASCII(reinterpret_cast<uint8_t*>(wide.data()), 129, "1"), 0);
}

// The output mode selects how many of the two symbols go out, while the match flags depend on the
// comparison alone.
TEST_F(MatchCodeTest, OutputCountFollowsTheOutputMode) {
    struct Case {
        uint8_t matchcode;
        uint8_t outputMode;
        int outputCount;
        uint8_t outputData, match, mismatch;
    };
    // Two symbols, one of them not the master.
    const Case cases[] = {
        {MATCHCODE_ENABLED, OUTDATA_MATCH, 1, 1, 0, 1},    {MATCHCODE_ENABLED, OUTDATA_MISMATCH, 1, 1, 0, 1},
        {MATCHCODE_ENABLED, OUTDATA_GOODREAD, 2, 1, 0, 1}, {MATCHCODE_ENABLED, OUTDATA_DISABLED, 0, 0, 0, 1},
        {MATCHCODE_ENABLED, OUTDATA_ALL_GOOD, 2, 1, 0, 1}, {MATCHCODE_OFF, OUTDATA_MATCH, 2, 1, 1, 0},
        {MATCHCODE_OFF, OUTDATA_DISABLED, 0, 0, 1, 0},
    };
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << int(c.matchcode) << "/" << int(c.outputMode));
            clearRecords();
            // Must come before addRecord, which raises wGoodCount in this structure; the count
            // would otherwise grow from case to case.
            gReadCycleInfo = stReadCycleInfo{};
            gReaderStatistic.mismatchCycles = 0;
            gRamPara.matchcodeType = c.matchcode;
            gRamPara.symbolDataOutputMode = c.outputMode;
            gRamPara.numberOfLabels = 2;
            setMasters({"GOOD"});
            addRecord({"GOOD"});
            addRecord({"BAD"});
            IsMatchCodeNeed();
            EXPECT_EQ(gReadCycleInfo.wOutputCount, c.outputCount);
            EXPECT_EQ(gReadCycleInfo.bOutputData, c.outputData);
            EXPECT_EQ(gReadCycleInfo.bMatch, c.match);
            EXPECT_EQ(gReadCycleInfo.bMismatch, c.mismatch);
            EXPECT_EQ(gReaderStatistic.mismatchCycles, c.mismatch ? 1u : 0u);
        }
    });
}

// A new master request turns the next cycle's symbols into masters. Learning comes before the
// comparison, so the symbols just learned already match.
TEST_F(MatchCodeTest, NewMasterRequestLearnsTheCyclesSymbols) {
    run([&] {
        gRamPara.matchcodeType = MATCHCODE_ENABLED;
        setMasters({"OLD1", "OLD2", "OLD3"});
        addRecord({"NEW-A"});
        addRecord({"NEW-B"});
        // The request counts masters from 1. With 2, the first symbol goes to master(1), the
        // second to master(2), and master(0) keeps "OLD1".
        gReadCycleInfo.bNewMasterRequest = 2;
        IsMatchCodeNeed();
        EXPECT_EQ(master(0), "OLD1");
        EXPECT_EQ(master(1), "NEW-A");
        EXPECT_EQ(master(2), "NEW-B");
        EXPECT_EQ(gReadCycleRecA[0].learned, 1);
        EXPECT_EQ(gReadCycleRecA[0].matchStatus, MATCH_MATCH);
        EXPECT_EQ(gReadCycleInfo.wMismatchCount, 0);
        // The request is used up by one cycle; if it stayed set, the next cycle would overwrite
        // the masters again.
        EXPECT_EQ(gReadCycleInfo.bNewMasterRequest, 0);

        // A first master number beyond the database learns nothing.
        clearRecords();
        addRecord({"OTHER"});
        // There are three masters, so number 4 has no slot to write to.
        gReadCycleInfo.bNewMasterRequest = 4;
        IsMatchCodeNeed();
        EXPECT_EQ(master(2), "NEW-B");
        EXPECT_EQ(gReadCycleRecA[0].learned, 0);
    });
}

TEST_F(MatchCodeTest, AdvancedSequenceSurvivesARestart) {
    run([&] {
        gRamPara.matchcodeType = MATCHCODE_SEQUENTIAL;
        setMasters({"0999"});
        // The power-on set on the card, then a setting changed only in RAM.
        RamParaPrepareForSave(&gRamPara);
        std::string path = SettingsConfigPath(ParamSetFileName(1));
        ASSERT_EQ(SettingsWriteFile(path.c_str(), &gRamPara, kRamParaSize), 1);
        // This change exists only in RAM. Finding the old text on the card later proves that the
        // save wrote the masters and not the whole settings block.
        setText(gRamPara.noreadMessage, "UNSAVED");

        addRecord({"0999"});
        IsMatchCodeNeed();
        EXPECT_EQ(master(0), "1000");
        // IsMatchCodeNeed has already saved the stepped master, so no change is left pending.
        EXPECT_EQ(MasterLabelsChanged(), 0);

        // Power cycle: the set on the card is what the reader starts with.
        static RAM_PARA stored;
        ASSERT_EQ(SettingsReadFile(path.c_str(), &stored, kRamParaSize), static_cast<long>(kRamParaSize));
        // Writing just the masters must still leave a set that passes the validity check, or the
        // next start could not use it.
        EXPECT_EQ(RamParaIsValid(&stored), 1);
        EXPECT_STREQ(stored.noreadMessage, "NOREAD");   // only the masters were written
        std::memcpy(&gRamPara, &stored, kRamParaSize);
        EXPECT_EQ(master(0), "1000");

        // A restart also loses the last sequential result, so the stored master alone must carry
        // the sequence on.
        gReaderStatistic = stReaderStatistic{};
        clearRecords();
        gReadCycleInfo = stReadCycleInfo{};
        addRecord({"1000"});
        IsMatchCodeNeed();
        EXPECT_EQ(gReadCycleInfo.wMismatchCount, 0);
        EXPECT_EQ(master(0), "1001");
    });
}

// No settings file was written here, so there is no set to update. The step to "42" still happens
// in RAM, the change stays marked as pending, and no file is created.
TEST_F(MatchCodeTest, MasterSaveWithoutAValidSetKeepsTheChangePending) {
    run([&] {
        gRamPara.matchcodeType = MATCHCODE_SEQUENTIAL;
        setMasters({"41"});
        addRecord({"41"});
        IsMatchCodeNeed();
        EXPECT_EQ(master(0), "42");
        EXPECT_EQ(MasterLabelsChanged(), 1);
        EXPECT_FALSE(fs::exists(cardPath("power_on_params.bin")));
        EXPECT_EQ(SaveChangedMasterLabels(), -1);
    });
}

TEST_F(MatchCodeTest, GetFilterTypeGivesEachSymbologyItsOwnType) {
    // {symbology number, AIM letter}: the engine's pairs.
    const struct {
        // The AIM letter alone is not unique: 'C' belongs to 3 and 7, 'L' to 6 and 11, 'e' to 10
        // and 12, 'Q' to 15 and 16. The symbology number picks the right row.
        int symbology;
        uint8_t aim;
    } symbols[] = {{1, 'I'},  {2, 'A'},  {3, 'C'},  {4, 'F'},  {5, 'E'},  {6, 'L'},  {7, 'C'},  {8, 'G'},  {9, 'p'},
                   {10, 'e'}, {11, 'L'}, {12, 'e'}, {13, 'b'}, {14, 'd'}, {15, 'Q'}, {16, 'Q'}, {17, 'z'}, {18, 'Y'}};
    for (const auto& s : symbols) {
        SCOPED_TRACE(s.symbology);
        EXPECT_EQ(GetFilterType(s.aim, s.symbology), s.symbology);
    }
    // The letter alone, or a symbology the letter does not carry: the first row.
    const struct {
        uint8_t aim;
        int type;
    } letters[] = {{'C', 3}, {'L', 6}, {'e', 10}, {'Q', 15}, {'d', 14}, {'x', 0}, {0, 0}};
    for (const auto& l : letters) {
        EXPECT_EQ(GetFilterType(l.aim), l.type) << l.aim;
        // Of these letters just 'd' has a row for symbology 14. The others fall back to their
        // first row, and unknown letters give 0.
        EXPECT_EQ(GetFilterType(l.aim, 14), l.aim == 'd' ? 14 : l.type) << l.aim;
    }
}

TEST_F(MatchCodeTest, FilterStrings) {
    struct Case {
        const char* filter;
        const char* data;
        int match;
    };
    // A question mark needs exactly one character, so "AB?" refuses both "AB" and "ABCD". A star
    // takes the whole rest, which may be nothing, so "AB*" accepts "AB".
    const Case cases[] = {
        {"*", "anything", 1}, {"*", "", 1},      {"AB?", "ABC", 1}, {"AB?", "AB", 0},  {"AB?", "ABCD", 0},
        {"AB*", "AB", 1},     {"AB*", "ABXYZ", 1}, {"AB*", "A", 0}, {"ABC", "ABC", 1}, {"ABC", "ABD", 0},
        {"?B?", "XBZ", 1},    {"A?*", "AQRS", 1},
    };
    FILTER_ENTRY f{};
    f.wildcard = '*';
    f.placeholder = '?';
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.filter << " vs " << c.data);
        // The filter entry is shared by all cases. strncpy pads with zeros, so a short filter
        // leaves nothing of a longer one before it, and the last byte stays zero.
        std::strncpy(reinterpret_cast<char*>(f.data), c.filter, sizeof f.data - 1);
        stSymbolRec s{};
        std::string d = c.data;
        s.pData = d.data();
        s.length = static_cast<uint32_t>(d.size());
        EXPECT_EQ(UserStringMatch(&f, &s), c.match);
    }
}

TEST_F(MatchCodeTest, FilterFields) {
    // A zero field accepts any value. The filter's database number counts from 1 while dbIndex
    // counts from 0, so 3 accepts entry 2 and 2 refuses it.
    struct Case {
        const char* name;
        uint8_t codeType;
        uint16_t length;
        uint8_t database;
        int accepted;
    };
    // The symbol: Code 128 (3), 5 bytes, database entry 2.
    const Case cases[] = {
        {"any", 0, 0, 0, 1},          {"code type", 3, 0, 0, 1}, {"other code type", 14, 0, 0, 0},
        {"length", 0, 5, 0, 1},       {"other length", 0, 4, 0, 0}, {"database", 0, 0, 3, 1},
        {"other database", 0, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILTER_ENTRY f{};
        f.codeType = c.codeType;
        f.length = c.length;
        f.databaseNumber = c.database;
        f.wildcard = '*';
        f.placeholder = '?';
        std::string d = "12345";
        stSymbolRec s{};
        s.pData = d.data();
        s.length = 5;
        s.symbology = 3;
        s.dbIndex = 2;
        EXPECT_EQ(FilterCompare(&f, &s), c.accepted);
    }
}

TEST_F(MatchCodeTest, FiltersClaimOutputSlots) {
    run([&] {
        // The record points into the caller's string, which is why the string comes by reference
        // and must live as long as the record.
        auto symbol = [](std::string& d, uint8_t type) {
            stSymbolRec s{};
            s.pData = d.data();
            s.length = static_cast<uint32_t>(d.size());
            s.symbology = type;
            s.filterIndex = -1;
            return s;
        };
        // Two slots: slot 0 takes Data Matrix, slot 1 has no filter.
        gRamPara.numberOfLabels = 2;
        gRamPara.numberOfFilters = 1;
        gRamPara.filter[0] = FILTER_ENTRY{};
        gRamPara.filter[0].codeType = 14;
        // Forgets the slots claimed so far; it is needed again below after the filters change.
        ClearOutputSlots();
        std::string a = "A", b = "B", c = "C";
        stSymbolRec code128 = symbol(a, 3), dm = symbol(b, 14), another = symbol(c, 3);
        // Filter 0 wants type 14, so this type 3 symbol passes it by and takes the unfiltered slot
        // 1. Slot 0 stays free for the Data Matrix symbol that comes later.
        EXPECT_EQ(MatchOutputFilter(&code128, 1), 1);
        EXPECT_EQ(code128.filterIndex, 1);
        EXPECT_EQ(MatchOutputFilter(&another, 0), 0);   // slot 1 is taken
        EXPECT_EQ(MatchOutputFilter(&dm, 1), 1);
        EXPECT_EQ(dm.filterIndex, 0);

        // Three filters, one slot: the first symbol any filter accepts takes slot 0.
        gRamPara.numberOfLabels = 1;
        gRamPara.numberOfFilters = 3;
        for (int k = 0; k < 3; ++k) gRamPara.filter[k] = FILTER_ENTRY{};
        gRamPara.filter[0].codeType = 1;
        gRamPara.filter[1].codeType = 2;
        gRamPara.filter[2].codeType = 14;
        ClearOutputSlots();
        stSymbolRec dm2 = symbol(b, 14);
        // Type 3 is in none of the three filters (1, 2 and 14), so the free slot does not help it.
        EXPECT_EQ(MatchOutputFilter(&code128, 1), 0);
        EXPECT_EQ(MatchOutputFilter(&dm2, 1), 1);
        // The third filter accepted the symbol, yet the index is 0: with a single slot it names
        // the slot and not the filter.
        EXPECT_EQ(dm2.filterIndex, 0);
        EXPECT_EQ(MatchOutputFilter(&dm, 0), 0);
    });
}

}  // namespace

namespace {

TEST_F(MatchCodeTest, NoReadAdvancesTheSequenceWhenAsked) {
    run([&] {
        gRamPara.matchcodeType = MATCHCODE_SEQUENTIAL;
        gRamPara.numberOfLabels = 1;
        setMasters({"0041"});
        RamParaPrepareForSave(&gRamPara);
        std::string path = SettingsConfigPath(ParamSetFileName(1));
        // A stored step needs a valid set on the card first, because saving masters updates an
        // existing set.
        ASSERT_EQ(SettingsWriteFile(path.c_str(), &gRamPara, kRamParaSize), 1);

        gRamPara.sequenceOnNoread = 0;
        // With the option off a no read leaves "0041"; with it on, the same call steps to "0042"
        // and writes that to the card.
        ProcessNoreadLabels();
        EXPECT_EQ(master(0), "0041");
        gRamPara.sequenceOnNoread = 1;
        ProcessNoreadLabels();
        EXPECT_EQ(master(0), "0042");
        static RAM_PARA stored;
        ASSERT_EQ(SettingsReadFile(path.c_str(), &stored, kRamParaSize), static_cast<long>(kRamParaSize));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.masterLabelPool), stored.masterLabelLength[0]),
                  "0042");
    });
}

}  // namespace
