/*
 * Drives the text and output side of a read cycle through global state and checks what comes out.
 * A test sets gRamPara, adds read records or result flags, calls the formatting or output
 * routines, then compares the output buffer, the logged drives, or the levels read back from the
 * pins. Text accumulates in one buffer whose length is gFormatedDataLength, so table-driven tests
 * zero that length and clear the records before formatting the next case. Output tests either
 * replace the drive routines with a recorder or bring up the board IO and read the pins. Result
 * flags also stay set between calls, so a test that moves on to another result resets
 * gReadCycleInfo first.
 */
#include "output_fixture.h"

#include <hw/pins.h>
#include <tickLib.h>
#include <vx/shell.h>

#include <regex>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "board/gpio.h"
#include "reader/match_code.h"
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/boot_params.h"

using namespace outputtest;

namespace {

class ResultOutputTest : public OutputTest {};

// The output routines the IO installs, recorded as "index:on".
std::vector<std::string> gDrives;
// Only logs the call and switches nothing. The index is zero-based, so "1:0" means the second
// output was told to go off.
void drive2(int index, int on) { gDrives.push_back(std::to_string(index) + ":" + std::to_string(on)); }

// Empties the log as well as hooking the outputs, so a case that calls this again starts with no
// drives from the case before it.
void installOutputRecorders() {
    gDrives.clear();
    for (stOutputTrend& t : gReaderStatistic.trend) t.outputRoutine = drive2;
}

TEST_F(ResultOutputTest, SymbolsSeparatorsAndNoReads) {
    struct Case {
        const char* name;
        int labels;
        int filters;   // each filter accepts everything
        std::vector<std::string> symbols;
        // Runs parallel to symbols and is read only when filters is nonzero, so a filter case
        // needs at least one slot per symbol while the others may leave it empty.
        std::vector<int> slots;   // output slot of each symbol (with filters)
        const char* expected;
    };
    // With filters, the slot decides the position, not the order of reading: ABC in slot 1 and XYZ
    // in slot 0 give "XYZ,ABC". A lone XYZ in slot 1 leaves slot 0 unfilled, which shows as
    // "NOREAD,XYZ". Without filters, the missing symbols follow the ones that were read.
    const Case cases[] = {
        {"one symbol", 1, 0, {"ABC"}, {}, "ABC"},
        {"two symbols", 2, 0, {"ABC", "XYZ"}, {}, "ABC,XYZ"},
        {"two needed, one read", 2, 0, {"ABC"}, {}, "ABC,NOREAD"},
        {"three needed, none read", 3, 0, {}, {}, "NOREAD,NOREAD,NOREAD"},
        {"filters: slot order", 2, 2, {"ABC", "XYZ"}, {1, 0}, "XYZ,ABC"},
        {"filters: empty first slot", 2, 2, {"XYZ"}, {1}, "NOREAD,XYZ"},
        {"filters: empty last slot", 3, 3, {"ABC", "XYZ"}, {0, 1}, "ABC,XYZ,NOREAD"},
    };
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            clearRecords();
            gReadCycleInfo = stReadCycleInfo{};
            // Without this reset the new text would follow the text of the previous case.
            gFormatedDataLength = 0;
            gRamPara.numberOfLabels = static_cast<uint16_t>(c.labels);
            gRamPara.numberOfFilters = static_cast<uint16_t>(c.filters);
            for (int k = 0; k < c.filters; ++k) gRamPara.filter[k] = FILTER_ENTRY{};
            ClearOutputSlots();
            for (size_t i = 0; i < c.symbols.size(); ++i) {
                stReadCycleRec& r = addRecord({c.symbols[i]});
                if (c.filters) r.sym.filterIndex = static_cast<int16_t>(c.slots[i]);
            }
            // Read symbols are formatted first and the no-read pass follows. The expected text is
            // the joint result of both calls.
            FormatOutputLabelData();
            ProcessNoreadLabels();
            EXPECT_EQ(outputBuffer(), c.expected);
            // One missing label is enough to set the flag: three needed and two read gives 1, two
            // needed and two read gives 0.
            EXPECT_EQ(gReadCycleInfo.bNoRead, static_cast<int>(c.symbols.size()) < c.labels ? 1 : 0);
        }
    });
}

TEST_F(ResultOutputTest, OnlyIfAllGoodReadsOutputsNoNoRead) {
    run([&] {
        gRamPara.numberOfLabels = 2;
        gRamPara.symbolDataOutputMode = OUTDATA_ALL_GOOD;
        addRecord({"ABC"});
        // One of two labels is missing, which in the other modes would add a no-read message. In
        // this mode the call must leave the text, the cycle flag and the statistic all untouched.
        ProcessNoreadLabels();
        EXPECT_EQ(outputBuffer(), "");
        EXPECT_EQ(gReadCycleInfo.bNoRead, 0);
        EXPECT_EQ(gReaderStatistic.noreadLabels, 0u);
    });
}

TEST_F(ResultOutputTest, NoReadMessageSettings) {
    run([&] {
        gRamPara.numberOfLabels = 2;
        gRamPara.multiLabelSeparator = '|';
        setText(gRamPara.noreadMessage, "NR");
        // No record was added, so both labels count as missing. The message appears twice with the
        // separator between the two and none at the end, and the statistic rises by one per
        // missing label.
        ProcessNoreadLabels();
        EXPECT_EQ(outputBuffer(), "NR|NR");
        EXPECT_EQ(gReaderStatistic.noreadLabels, 2u);

        gFormatedDataLength = 0;
        // A status of 0 suppresses the message even though both labels are still missing.
        gRamPara.noreadStatus = 0;
        ProcessNoreadLabels();
        EXPECT_EQ(outputBuffer(), "");

        // Forced: even with symbol output disabled.
        gRamPara.noreadStatus = 1;
        gRamPara.symbolDataOutputMode = OUTDATA_DISABLED;
        // The argument 1 forces the message. The length needs no reset here because the step
        // before was expected to leave the buffer empty.
        FormatNoread(1);
        EXPECT_EQ(outputBuffer(), "NR|NR");
    });
}

// A withheld symbol must take its separator with it: dropping B from A, B, C gives "A,C" and not
// "A,,C". The same text is expected with and without filters, because the slot path must close the
// gap too.
TEST_F(ResultOutputTest, WithheldSymbolsLeaveNoEmptyFields) {
    struct Case {
        const char* name;
        uint8_t outputMode;
        int filters;
        const char* expected;
    };
    // Records A (match), B (mismatch), C (match).
    const Case cases[] = {
        {"match mode", OUTDATA_MATCH, 0, "A,C"},
        {"match mode with filters", OUTDATA_MATCH, 3, "A,C"},
        {"mismatch mode", OUTDATA_MISMATCH, 0, "B"},
        {"mismatch mode with filters", OUTDATA_MISMATCH, 3, "B"},
        {"good read mode", OUTDATA_GOODREAD, 3, "A,B,C"},
    };
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            clearRecords();
            gFormatedDataLength = 0;
            gRamPara.numberOfLabels = 3;
            gRamPara.numberOfFilters = static_cast<uint16_t>(c.filters);
            for (int k = 0; k < 3; ++k) gRamPara.filter[k] = FILTER_ENTRY{};
            // The match modes choose by matchStatus, so match code is switched on for all cases.
            // Good read mode still outputs A, B and C whatever their status.
            gRamPara.matchcodeType = MATCHCODE_ENABLED;
            gRamPara.symbolDataOutputMode = c.outputMode;
            const char* data[] = {"A", "B", "C"};
            const uint8_t status[] = {MATCH_MATCH, MATCH_MISMATCH, MATCH_MATCH};
            for (int i = 0; i < 3; ++i) {
                stReadCycleRec& r = addRecord({data[i]});
                r.matchStatus = status[i];
                // Each record gets its own slot in reading order, so the cases with filters keep
                // the same sequence as those without.
                r.sym.filterIndex = static_cast<int16_t>(i);
            }
            FormatOutputLabelData();
            EXPECT_EQ(outputBuffer(), c.expected);
        }
    });
}

TEST_F(ResultOutputTest, UserFormatAtAndPastTheDataEnd) {
    // start counts from 1, and 0 means the entry inserts text instead of extracting. length is the
    // number of bytes to take from the data or from insert.
    struct Entry {
        uint16_t start, length;
        const char* insert;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* expected;
    };
    // The data: ABCDEFGH (8 bytes).
    const Case cases[] = {
        {"extract", {{2, 3, ""}}, "BCD"},
        {"cut at the data end", {{7, 5, ""}}, "GH"},
        {"starting right after the data", {{9, 2, ""}, {0, 1, "!"}}, "!"},
        {"starting past the data", {{20, 2, ""}, {0, 2, "-X"}}, "-X"},
        {"extracts and inserts", {{1, 2, ""}, {0, 2, "::"}, {5, 4, ""}}, "AB::EFGH"},
        {"insert of at most four", {{0, 9, "WXYZ"}}, "WXYZ"},
        {"ends at a zero length", {{1, 1, ""}, {0, 0, ""}, {2, 1, ""}}, "A"},
    };
    run([&] {
        gRamPara.formatStatus = 1;
        gRamPara.formatAssign[0] = 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A zero length ends the list, so clearing the whole table puts an end mark after the
            // entries of this case and removes longer lists left by earlier ones.
            std::memset(gRamPara.format, 0, sizeof gRamPara.format);
            for (size_t e = 0; e < c.entries.size(); ++e) {
                gRamPara.format[e].start = c.entries[e].start;
                gRamPara.format[e].length = c.entries[e].length;
                // At most four characters are copied and no terminator is added. Shorter inserts
                // are padded by the zeros from the memset above.
                std::memcpy(gRamPara.format[e].insert, c.entries[e].insert, strnlen(c.entries[e].insert, 4));
            }
            clearRecords();
            gFormatedDataLength = 0;
            FormatOutputLabel(&addRecord({"ABCDEFGH"}), 0);
            EXPECT_EQ(outputBuffer(), c.expected);
        }
        // A slot without "Assign Status" is output as it is.
        gFormatedDataLength = 0;
        // Reuses the record added by the last case. That case's format is still in the table and
        // gave "A" for slot 0, so the full text shows that slot 1 ignores it.
        FormatOutputLabel(&gReadCycleRecA[0], 1);
        EXPECT_EQ(outputBuffer(), "ABCDEFGH");
    });
}

TEST_F(ResultOutputTest, PiecesOfOneSymbol) {
    struct Case {
        const char* name;
        // Runs after the defaults are restored and the record is added, so it needs to change just
        // the settings and record fields its piece depends on.
        std::function<void(stReadCycleRec&)> setup;
        const char* expected;
    };
    // Most pieces are checked alone against the text "DATA". The frame number case shows that just
    // the low byte of imageId is printed, as three decimal digits: 0x1234 has low byte 0x34, which
    // is 52, hence "F052".
    const Case cases[] = {
        {"symbol id", [](stReadCycleRec&) { gRamPara.outputSymbolId = 1; }, "]C0DATA"},
        {"match replacement",
         [](stReadCycleRec& r) {
             gRamPara.matchcodeType = MATCHCODE_ENABLED;
             gRamPara.matchReplacementStatus = 1;
             r.matchStatus = MATCH_MATCH;
         },
         "MATCH"},
        {"mismatch replacement",
         [](stReadCycleRec& r) {
             gRamPara.matchcodeType = MATCHCODE_ENABLED;
             gRamPara.mismatchReplacementStatus = 1;
             r.matchStatus = MATCH_MISMATCH;
         },
         "MISMATCH"},
        {"replacement needs match code",
         [](stReadCycleRec& r) {
             // matchcodeType is left at its default on purpose: the replacement status and a
             // matching record alone must not replace the data.
             gRamPara.matchReplacementStatus = 1;
             r.matchStatus = MATCH_MATCH;
         },
         "DATA"},
        {"reads per trigger",
         [](stReadCycleRec& r) {
             gRamPara.readsPerTriggerStatus = 1;
             // The count is padded with zeros to five digits, so 12 becomes "00012".
             r.readCount = 12;
         },
         "DATA,00012"},
        {"database id",
         [](stReadCycleRec& r) {
             gRamPara.databaseIdStatus = 1;
             gRamPara.activeIndexes = 2;
             // The index is zero-based but printed from one, so 1 appears as "DB02".
             r.sym.dbIndex = 1;
         },
         "DATA DB02"},
        {"frame number", [](stReadCycleRec& r) { gRamPara.outputFrameNumber = 1; r.sym.imageId = 0x1234; }, "DATA F052"},
        {"corners from the one nearest the origin",
         [](stReadCycleRec& r) {
             gRamPara.outputCoords = 1;
             // Corners 1 and 2 are equally far from the origin (10, 20 against 20, 10), and the
             // lower index wins. Output then runs on in stored order and wraps round: 1, 2, 3, 0.
             r.sym.corner[0] = {100, 100};
             r.sym.corner[1] = {10, 20};
             r.sym.corner[2] = {20, 10};
             r.sym.corner[3] = {90, 5};
         },
         "DATA (0010,0020)(0020,0010)(0090,0005)(0100,0100)"},
        {"PDF417 details",
         [](stReadCycleRec& r) {
             // This flag lives in gReadCycleParam and not in gRamPara, which is why the loop below
             // resets both. The details come before the data, and the 4 data bytes are the length
             // of "DATA".
             gReadCycleParam.bPdfDetails = 1;
             r.sym.aimId = 'L';
             r.sym.st_quality.eccLevel = 2;
             r.sym.st_quality.rows = 5;
             r.sym.st_quality.columns = 3;
         },
         "ECC Level 2\n\r5 Rows\n\r3 Columns\n\r4 Data Bytes\n\rDATA"},
        {"times for every symbology",
         [](stReadCycleRec& r) {
             gRamPara.k710[1] = 1;   // total read time
             gRamPara.k710[0] = 1;   // cell damage: Data Matrix only
             // The total read time is the sum of both parts, 7 + 5 = 12, printed as "012".
             r.sym.locateTime = 7;
             r.sym.decodeTime = 5;
         },
         "DATA 012"},
    };
    run([&] {
        // A snapshot taken before the first case and copied back before each one, so that a
        // setting switched on by one setup does not add its piece to the next case's text.
        RAM_PARA defaults;
        std::memcpy(&defaults, &gRamPara, sizeof defaults);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::memcpy(&gRamPara, &defaults, sizeof defaults);
            gReadCycleParam = stReadCycleParam{};
            clearRecords();
            gFormatedDataLength = 0;
            stReadCycleRec& r = addRecord({"DATA"});
            c.setup(r);
            FormatOutputLabel(&r, 0);
            EXPECT_EQ(outputBuffer(), c.expected);
        }
    });
}

TEST_F(ResultOutputTest, Trailer) {
    run([&] {
        gRamPara.readDurationStatus = 1;
        gRamPara.readDurationSeparator = '/';
        gRamPara.cycleIdOrReport = 1;
        gRamPara.cycleIdSeparator = ' ';
        // The cycle ID is printed in upper-case hexadecimal, so 26 appears as 0x1A.
        gReaderStatistic.triggerCount = 0x1A;
        gReadCycleInfo.lStartTick = tickGet();
        CopyToFormatBuf("DATA", 4);
        ProcessTrailer();
        // The duration depends on how long the calls took, so a pattern accepts any digits there.
        // regex_match must cover the whole text, so nothing may come before "DATA" or after the
        // ID.
        EXPECT_TRUE(std::regex_match(outputBuffer(), std::regex("DATA/[0-9]+ CycleID=0x1A"))) << outputBuffer();
    });
}

TEST_F(ResultOutputTest, OutputsFollowTheirConditions) {
    struct Case {
        uint8_t condition;
        uint8_t match, mismatch, noread;
        bool on;
    };
    // Each condition is tried with results that should and, where given, should not trigger it.
    // The in-cycle and diagnostics conditions stay off even with mismatch and no read both set.
    // That makes diagnostics a handy way to keep the other outputs quiet here and in later tests.
    const Case cases[] = {
        {OUTCOND_MISMATCH_OR_NOREAD, 0, 1, 0, true}, {OUTCOND_MISMATCH_OR_NOREAD, 0, 0, 1, true},
        {OUTCOND_MISMATCH_OR_NOREAD, 1, 0, 0, false}, {OUTCOND_MATCH_OR_GOODREAD, 1, 0, 0, true},
        {OUTCOND_MATCH_OR_GOODREAD, 0, 1, 0, false}, {OUTCOND_MISMATCH, 0, 1, 0, true},
        {OUTCOND_MISMATCH, 0, 0, 1, false},          {OUTCOND_NOREAD, 0, 0, 1, true},
        {OUTCOND_NOREAD, 1, 0, 0, false},            {OUTCOND_IN_READCYCLE, 0, 1, 1, false},
        {OUTCOND_DIAGNOSTICS, 0, 1, 1, false},
    };
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << int(c.condition) << " " << int(c.match) << int(c.mismatch)
                                            << int(c.noread));
            installOutputRecorders();
            // Clears the logic bits so that a bit set by an earlier case cannot be taken for a
            // result of this one.
            WexClearAllRCOutLogic();
            gRamPara.output[1].outputOn = c.condition;
            gRamPara.output[0].outputOn = OUTCOND_DIAGNOSTICS;
            gRamPara.output[2].outputOn = OUTCOND_DIAGNOSTICS;
            gReadCycleInfo.bMatch = c.match;
            gReadCycleInfo.bMismatch = c.mismatch;
            gReadCycleInfo.bNoRead = c.noread;
            OutputRelaysNow();
            // An unmet condition expects no call at all, not a call that switches the output off.
            EXPECT_EQ(gDrives, c.on ? std::vector<std::string>{"1:1"} : std::vector<std::string>{});
            EXPECT_EQ(WexGetRCOutLogic(1), c.on ? 1u : 0u);
            EXPECT_EQ(WexGetRCOutLogic(0), 0u);
        }
    });
}

TEST_F(ResultOutputTest, LatchReleases) {
    run([&] {
        // The outputs are never switched on in this test; a release is logged as an off drive all
        // the same. Log indexes start at 0, so "1:0" is the "Noread" output.
        installOutputRecorders();
        // Output 1 "Match or Goodread", 2 "Noread", 3 "Mismatch", all unlatched by the
        // opposite condition.
        const uint8_t conds[3] = {OUTCOND_MATCH_OR_GOODREAD, OUTCOND_NOREAD, OUTCOND_MISMATCH};
        for (int i = 0; i < 3; ++i) {
            gRamPara.output[i].outputOn = conds[i];
            gRamPara.output[i].outputMode = OUTMODE_LATCH2;
        }
        gReadCycleInfo.bMatch = 1;
        CheckRelaysOffNow();
        EXPECT_EQ(gDrives, (std::vector<std::string>{"1:0", "2:0"}));
        gDrives.clear();
        // Flags from the last result would otherwise still be set and release outputs that should
        // hold. With no read alone, output index 1 keeps its latch while 0 and 2 are released.
        gReadCycleInfo = stReadCycleInfo{};
        gReadCycleInfo.bNoRead = 1;
        CheckRelaysOffNow();
        EXPECT_EQ(gDrives, (std::vector<std::string>{"0:0", "2:0"}));
        gDrives.clear();
        gReadCycleInfo = stReadCycleInfo{};
        gReadCycleInfo.bMismatch = 1;
        CheckRelaysOffNow();
        EXPECT_EQ(gDrives, (std::vector<std::string>{"0:0", "1:0"}));

        // Latch mode 3 is released when the next cycle starts.
        gDrives.clear();
        // The other two outputs stay in latch mode 2, so the single expected drive shows that the
        // start of a cycle does not release them.
        gRamPara.output[1].outputMode = OUTMODE_LATCH3;
        RelaysOffEnterReadCycle();
        EXPECT_EQ(gDrives, (std::vector<std::string>{"1:0"}));
    });
}

TEST_F(ResultOutputTest, TrendOutputFiresAtItsCount) {
    run([&] {
        installOutputRecorders();
        OUTPUT_BLOCK& o = gRamPara.output[0];
        o.outputOn = OUTCOND_TREND;
        o.trendMode = 1;   // no reads
        o.numberToOutput = 3;
        gRamPara.output[1].outputOn = gRamPara.output[2].outputOn = OUTCOND_DIAGNOSTICS;
        stOutputTrend& t = gReaderStatistic.trend[0];
        // One below the limit of 3, so the first call must not fire. At 3 the output fires, and
        // both the trend count and the trigger count of the period go back to 0 for a new period.
        t.noreadTrend = 2;
        t.triggersInPeriod = 5;
        OutputRelaysNow();
        EXPECT_TRUE(gDrives.empty());
        t.noreadTrend = 3;
        OutputRelaysNow();
        EXPECT_EQ(gDrives, (std::vector<std::string>{"0:1"}));
        EXPECT_EQ(t.noreadTrend, 0);
        EXPECT_EQ(t.triggersInPeriod, 0);
        EXPECT_EQ(WexGetRCOutLogic(0), 1u);
    });
}

TEST_F(ResultOutputTest, ValidationOutputOnAGradeWorseThanItsThreshold) {
    run([&] {
        installOutputRecorders();
        OUTPUT_BLOCK& o = gRamPara.output[2];
        o.outputOn = OUTCOND_VALIDATION;
        o.gradeOut[0] = 1;   // contrast enabled, threshold "Grade C"
        o.gradeOut[1] = 2;
        gRamPara.output[0].outputOn = gRamPara.output[1].outputOn = OUTCOND_DIAGNOSTICS;
        stReadCycleRec& r = addRecord({"DM", 14, 'd'});
        // A grade equal to the threshold does not fire; it has to be worse. The record is changed
        // through its reference, so the second check sees the same single record with a lower
        // contrast.
        r.sym.st_quality.contrast = 45;   // C
        OutputRelaysNow();
        EXPECT_TRUE(gDrives.empty());
        r.sym.st_quality.contrast = 30;   // D
        OutputRelaysNow();
        EXPECT_EQ(gDrives, (std::vector<std::string>{"2:1"}));
    });
}

}  // namespace


namespace {

// The outputs and LEDs on the board's pins, driven through the application IO.
class ResultOutputPinsTest : public OutputTest {
protected:
    // Returns void because ASSERT_EQ leaves the function with a plain return. Call it before
    // setting outputs or reading pins in a test.
    void bringUpIo() {
        sysGpioInit();
        for (int pin : {PIN_LED1, PIN_LED2, PIN_LED3, PIN_LED4, PIN_LED5, PIN_OUT1, PIN_OUT2, PIN_OUT3, PIN_AIMER,
                        PIN_GREEN_FLOOD, PIN_BOARD_LINE})
            SetPinDirection(pin, 2);
        InitGPIOApp();
        ASSERT_EQ(sysDigitEnable(), 0);
        ASSERT_EQ(InitAppTimerDefer_OS(), 0);
        ASSERT_EQ(NU_Create_Event_Group(&event_io, "ev_io"), 0);
        ASSERT_EQ(InitIO_Timers(), 0);
        InitializeLogicOutputs();
        // With no routine installed, drives go to the pins, where GetLogic can read them back.
        for (stOutputTrend& t : gReaderStatistic.trend) t.outputRoutine = nullptr;
    }
    static std::vector<int> leds() { return {GetLED1(), GetLED2(), GetLED3(), GetLED4(), GetLED5()}; }
};

TEST_F(ResultOutputPinsTest, LatchedOutputsSwitchByTheCycleResult) {
    run([&] {
        bringUpIo();
        // Output 1 "Noread", normally open; output 2 "Match or Goodread", normally
        // closed; both latched until the opposite result.
        gRamPara.output[0] = OUTPUT_BLOCK{};
        gRamPara.output[0].outputOn = OUTCOND_NOREAD;
        gRamPara.output[0].outputMode = OUTMODE_LATCH2;
        gRamPara.output[1] = OUTPUT_BLOCK{};
        gRamPara.output[1].outputOn = OUTCOND_MATCH_OR_GOODREAD;
        // State 1 inverts the level: the pin reads 1 while the output is inactive and 0 while it
        // is active.
        gRamPara.output[1].outputState = 1;
        gRamPara.output[1].outputMode = OUTMODE_LATCH2;
        gRamPara.output[2].outputOn = OUTCOND_DIAGNOSTICS;
        // Puts the second output in its inactive state, which for a normally closed output is a
        // high pin.
        LogicOut(1, 0);
        EXPECT_EQ(GetLogic(0), 0);
        EXPECT_EQ(GetLogic(1), 1);

        gReadCycleInfo.bNoRead = 1;
        // Releases come before new drives, as in the next step too. Here the no read releases the
        // second output, which stays high, and then switches the first one on.
        CheckRelaysOffNow();
        OutputRelaysNow();
        EXPECT_EQ(GetLogic(0), 1);
        EXPECT_EQ(GetLogic(1), 1);

        gReadCycleInfo = stReadCycleInfo{};
        gReadCycleInfo.bMatch = 1;
        CheckRelaysOffNow();
        OutputRelaysNow();
        EXPECT_EQ(GetLogic(0), 0);   // released by the opposite result
        EXPECT_EQ(GetLogic(1), 0);   // active, normally closed: low
    });
}

TEST_F(ResultOutputPinsTest, GradeBarOnTheLeds) {
    struct Case {
        int contrast;
        std::vector<int> leds;
    };
    // The bar fills from LED 1, one more for each better grade: a contrast of 45 lights three, 80
    // lights five. The worst grade still lights LED 1.
    const Case cases[] = {
        {80, {1, 1, 1, 1, 1}}, {60, {1, 1, 1, 1, 0}}, {45, {1, 1, 1, 0, 0}}, {25, {1, 1, 0, 0, 0}}, {5, {1, 0, 0, 0, 0}},
    };
    run([&] {
        bringUpIo();
        gRamPara.gradeLedMode = 1;
        gRamPara.aimGrade = 1;   // by the contrast grade
        stReadCycleRec& r = addRecord({"DM", 14, 'd'});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.contrast);
            r.sym.st_quality.contrast = c.contrast;
            // Starts with all LEDs lit, so the zeros in the expected bar must come from
            // ProcessReadLEDs switching them off.
            SetLEDAll(1);
            ProcessReadLEDs();
            EXPECT_EQ(leds(), c.leds);
        }
        // Standard LED mode: LED 1 off, LED 5 on.
        gRamPara.gradeLedMode = 0;
        // Starts from the opposite of the expected end state at both ends of the row, so LED 1 has
        // to be switched off and LED 5 on.
        SetLEDAll(0);
        SetLED1(1);
        ProcessReadLEDs();
        EXPECT_EQ(leds(), (std::vector<int>{0, 0, 0, 0, 1}));
    });
}

TEST_F(ResultOutputPinsTest, GreenFlashByItsMode) {
    struct Case {
        uint8_t mode, triggerMode, match, mismatch, noread;
        int flash;
    };
    // Mode 1 flashes even on a no read. Mode 2 goes by the trigger mode: 0 and 6 flash without any
    // result, 3 does not even on a match. Mode 3 wants a match with no mismatch, and mode 4 a
    // mismatch with no no read. Modes 0 and 5 stay dark on a match.
    const Case cases[] = {
        {0, 3, 1, 0, 0, 0}, {1, 3, 0, 0, 1, 1}, {2, 3, 1, 0, 0, 0}, {2, 0, 0, 0, 0, 1}, {2, 6, 0, 0, 0, 1},
        {3, 3, 1, 0, 0, 1}, {3, 3, 1, 1, 0, 0}, {4, 3, 0, 1, 0, 1}, {4, 3, 0, 1, 1, 0}, {5, 3, 1, 0, 0, 0},
    };
    run([&] {
        bringUpIo();
        BPM_SetGreenFlash(1);
        gRamPara.ledOnTime = 100;   // one second: still lit when looked at
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " trigger " << int(c.triggerMode));
            // A flash lasts a second, so one from the previous case would still be lit and be read
            // as this case's result.
            DisableGreenFloodTimer();
            gRamPara.greenLedMode = c.mode;
            gRamPara.triggerMode = c.triggerMode;
            gReadCycleInfo.bMatch = c.match;
            gReadCycleInfo.bMismatch = c.mismatch;
            gReadCycleInfo.bNoRead = c.noread;
            GreenFloodOnGoodRead();
            EXPECT_EQ(GetGreenFlood(), c.flash);
        }
        DisableGreenFloodTimer();
    });
}

}  // namespace

namespace {

// The end of a triggered cycle as the reader runs it: symbols saved as they are
// decoded, then the good reads, the no reads and the trailer.
TEST_F(ResultOutputTest, EndOfCycleFromDecodedSymbols) {
    struct Case {
        const char* name;
        uint8_t matchcode, outputMode;
        int labels;
        std::vector<std::string> decoded;
        const char* expected;
    };
    // A withheld symbol still counts as read: with three labels, GOOD is output, BAD is held back,
    // and just one label is missing, so the text is "GOOD,NOREAD". With all-good output and one
    // label missing, not even the no-read message appears.
    const Case cases[] = {
        {"all read", MATCHCODE_OFF, OUTDATA_GOODREAD, 2, {"GOOD", "BAD"}, "GOOD,BAD"},
        {"match mode withholds the mismatch", MATCHCODE_ENABLED, OUTDATA_MATCH, 3, {"GOOD", "BAD"}, "GOOD,NOREAD"},
        {"mismatch mode", MATCHCODE_ENABLED, OUTDATA_MISMATCH, 2, {"BAD", "GOOD"}, "BAD"},
        {"only if all read, one missing", MATCHCODE_OFF, OUTDATA_ALL_GOOD, 2, {"GOOD"}, ""},
        {"only if all read, all there", MATCHCODE_ENABLED, OUTDATA_ALL_GOOD, 2, {"GOOD", "GOOD2"}, "GOOD,GOOD2"},
        {"nothing read", MATCHCODE_OFF, OUTDATA_GOODREAD, 1, {}, "NOREAD"},
    };
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            clearRecords();
            gReadCycleInfo = stReadCycleInfo{};
            gFormatedDataLength = 0;
            gRamPara.matchcodeType = c.matchcode;
            gRamPara.symbolDataOutputMode = c.outputMode;
            gRamPara.numberOfLabels = static_cast<uint16_t>(c.labels);
            // Must come before the pool is filled, since the second label is placed at an offset
            // of masterLabelSlotSize. Labels are stored without a terminator, so each needs its
            // length, and GOOD differs from GOOD2 by length alone.
            SetMasterLabelDatabaseSize(&gRamPara, 2);
            std::memcpy(gRamPara.masterLabelPool, "GOOD", 4);
            gRamPara.masterLabelLength[0] = 4;
            std::memcpy(gRamPara.masterLabelPool + gRamPara.masterLabelSlotSize, "GOOD2", 5);
            gRamPara.masterLabelLength[1] = 5;
            ClearOutputSlots();
            uint32_t image = 1;
            for (const std::string& d : c.decoded) {
                // The same buffer is refilled for each symbol, so "GOOD,BAD" can only come out if
                // the first text is kept when the second one arrives.
                std::memcpy(gbPreQualLabelBuffer, d.data(), d.size());
                gCurFrameSymbolRecA = stSymbolRec{};
                gCurFrameSymbolRecA.pData = gbPreQualLabelBuffer;
                gCurFrameSymbolRecA.length = static_cast<uint32_t>(d.size());
                gCurFrameSymbolRecA.aimId = 'C';
                gCurFrameSymbolRecA.symbology = 3;
                gCurFrameSymbolRecA.filterIndex = -1;
                gCurFrameSymbolRecA.dbIndex = 10;
                // Gives each symbol its own image and sequence number: the first gets image 1 and
                // sequence 2, the second image 2 and sequence 3.
                gCurFrameSymbolRecA.imageId = image++;
                gCurFrameSymbolRecA.decodeSeq = image;
                CheckNSaveLabel();
            }
            ProcessGoodReads();
            ProcessNoreadcycle();
            ProcessNoreadLabels();
            EXPECT_EQ(outputBuffer(), c.expected);
        }
    });
}

TEST_F(ResultOutputTest, InstallsItsServices) {
    run([&] {
        ResultOutputInstallServices();
        // Installing twice must be harmless, so the checks below run after the second call.
        ResultOutputInstallServices();
        EXPECT_NE(gProcessReqTable[PRC_VALIDATION_0].work, nullptr);
        EXPECT_NE(gProcessReqTable[PRC_VALIDATION_1].work, nullptr);
        // The IO's call at the start of a cycle releases the outputs held in latch mode 3,
        // and only those.
        installOutputRecorders();
        gRamPara.output[0].outputMode = OUTMODE_LATCH3;
        gRamPara.output[2].outputMode = OUTMODE_LATCH3;
        // Asserted and not just expected, because the next line calls through this pointer.
        ASSERT_NE(gAppIoServices.relaysOffEnterReadCycle, nullptr);
        gAppIoServices.relaysOffEnterReadCycle();
        EXPECT_EQ(gDrives, (std::vector<std::string>{"0:0", "2:0"}));
        std::string out;
        // Runs the count function by name through the shell and reads the printed value, which
        // must be 0 as nothing has been queued in this test.
        EXPECT_EQ(vxShellExecute("wex_TxQueCount", &out), 0);
        EXPECT_EQ(out, "value = 0 = 0x0\n");
    });
}

}  // namespace
