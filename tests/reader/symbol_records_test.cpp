// Symbol records of a cycle: saving, repeated reads, qualification, the buffer and
// record limits, continuous-one saving, and the session counters with their wraps.
#include "cycle_fixture.h"

namespace {

using cycletest::Sym;

// Drives the saving functions without a pipeline: current() plays the decoder by filling
// gCurFrameSymbolRecA, then save() hands that record to CheckNSaveLabel().
class RecordsTest : public vxtest::KernelTest {
protected:
    // Holds the bytes of the current symbol only. Each call of current() overwrites them, so a
    // saved record cannot rely on this buffer.
    char data_[kPreQualLabelBufSize];

    void SetUp() override {
        KernelTest::SetUp();
        RamParaLoadDefaults(&gRamPara);
        // With one label and one good decode needed, a single save completes the cycle. Tests that
        // need several saves raise these after SetUp, and the defaults must be loaded first or
        // they would undo the changes.
        gRamPara.numberOfLabels = 1;
        gRamPara.goodDecodesNeeded = 1;
        gRamPara.numberOfFilters = 0;
        ResetReadCycleRec();
        gReadCycleInfo = stReadCycleInfo{};
    }

    // The symbol as ip_PostDecode leaves it for the reader.
    void current(const std::string& text, uint32_t imageId, uint8_t aim = 'C') {
        stSymbolRec& r = gCurFrameSymbolRecA;
        memset(&r, 0, sizeof r);
        // No terminator is copied; only length says where the symbol ends. The text must fit into
        // data_.
        memcpy(data_, text.data(), text.size());
        r.pData = data_;
        r.length = static_cast<uint32_t>(text.size());
        r.aimId = aim;
        r.imageId = imageId;
        r.filterIndex = -1;
        r.dbIndex = 10;
        // Ties the sequence number to the image, so a test can tell which read a history entry
        // came from: image 3 gives 30.
        r.decodeSeq = imageId * 10;
    }
    // Returns 1 when this symbol completes the cycle and 0 when it was only counted or was
    // refused.
    int save(const std::string& text, uint32_t imageId, uint8_t aim = 'C') {
        current(text, imageId, aim);
        return CheckNSaveLabel();
    }
};

TEST_F(RecordsTest, SameImageCountsOnceAnotherImageCountsAgain) {
    gRamPara.goodDecodesNeeded = 3;
    EXPECT_EQ(save("ABC", 1), 0);
    // The same text from the same image is one read found twice, so the count stays at 1.
    EXPECT_EQ(save("ABC", 1), 0);
    EXPECT_EQ(gReadCycleRecA[0].readCount, 1);
    EXPECT_EQ(save("ABC", 2), 0);
    EXPECT_EQ(gReadCycleRecA[0].readCount, 2);
    EXPECT_EQ(save("ABC", 3), 1);   // the third read qualifies and completes the cycle
    EXPECT_EQ(gwNumLabelInReadCycle, 1);
    // History is indexed by read, so entry 2 is the third read, the one that reached
    // goodDecodesNeeded.
    EXPECT_EQ(gReadCycleRecA[0].history[2].qualifying, 1);
    EXPECT_EQ(gReadCycleRecA[0].history[2].decodeSeq, 30u);
    EXPECT_EQ(gReadCycleInfo.wGoodCount, 1);
    // Further reads of a qualified symbol count, but report nothing new.
    EXPECT_EQ(save("ABC", 4), 0);
    EXPECT_EQ(gReadCycleRecA[0].readCount, 4);
    EXPECT_EQ(gReadCycleInfo.wGoodCount, 1);
}

TEST_F(RecordsTest, DifferentAimOrLengthIsAnotherSymbol) {
    gRamPara.numberOfLabels = 3;
    EXPECT_EQ(save("ABC", 1), 0);
    // Text and image are the same as before; the AIM identifier alone makes it a new record.
    EXPECT_EQ(save("ABC", 1, 'd'), 0);
    EXPECT_EQ(save("ABCD", 1), 1);
    EXPECT_EQ(gwNumLabelInReadCycle, 3);
    // the records' data lie back to back in the cycle's buffer
    EXPECT_EQ(gpbNextQualLabelPos - gbQualLabelBuffer, 10);
    EXPECT_EQ(std::string(gReadCycleRecA[2].sym.pData, 4), "ABCD");
}

TEST_F(RecordsTest, ASymbolLongerThanTheSpaceLeftIsNotSaved) {
    gRamPara.numberOfLabels = 2;
    std::string big(2990, 'x');
    EXPECT_EQ(save(big, 1), 0);
    EXPECT_EQ(gwNumLabelInReadCycle, 1);
    EXPECT_EQ(save(std::string(12, 'y'), 1), 0);   // 11 bytes left of 3,001
    EXPECT_EQ(gwNumLabelInReadCycle, 1);
    // Fills the buffer to its last byte, 2990 + 11 = 3001. It also shows that the refused symbol
    // used up neither space nor a record.
    EXPECT_EQ(save(std::string(11, 'z'), 1), 1);
    EXPECT_EQ(gwNumLabelInReadCycle, 2);
}

TEST_F(RecordsTest, AHundredRecordsAtMost) {
    gRamPara.numberOfLabels = 100;
    // With two reads needed, none of the symbols qualifies on its first read, so the cycle stays
    // open while the table fills. The last one, S100, finds no free record.
    gRamPara.goodDecodesNeeded = 2;
    for (int i = 0; i < 101; ++i) save("S" + std::to_string(i), 1);
    EXPECT_EQ(gwNumLabelInReadCycle, 100);
    EXPECT_EQ(GetNextReadCycleRecAIndex(), -1);
    // known symbols still count reads
    save("S5", 2);
    // Symbols were saved in order, so S5 is record 5; its second read, from another image, also
    // qualifies it although the table is full.
    EXPECT_EQ(gReadCycleRecA[5].readCount, 2);
    EXPECT_EQ(gReadCycleRecA[5].qualified, 1);
}

TEST_F(RecordsTest, NoNewSymbolAfterTheGoodRead) {
    gRamPara.numberOfLabels = 2;
    // Set by hand to stand for a cycle that is already complete; the symbol is then refused even
    // though a label is still wanted.
    gReadCycleInfo.bGoodRead = 1;
    EXPECT_EQ(save("ABC", 1), 0);
    EXPECT_EQ(gwNumLabelInReadCycle, 0);
}

TEST_F(RecordsTest, EmptySymbolIsIgnored) {
    EXPECT_EQ(save("", 1), 0);
    EXPECT_EQ(gwNumLabelInReadCycle, 0);
}

TEST_F(RecordsTest, ConfigurationSymbolStartsTheConfigurationRead) {
    runTask(100, [&] {
        // The configuration path sets flags in this group, so it has to exist before the symbol is
        // handed over.
        ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0);
        current("<K200,3>", 1, 'd');
        gCurFrameSymbolRecA.bConfigSymbol = 1;
        // Returns 1 as for a completed cycle, but no record is made: the symbol is a command and
        // not data.
        EXPECT_EQ(CheckNSaveLabel(), 1);
        EXPECT_EQ(gwNumLabelInReadCycle, 0);
        EXPECT_EQ(gReadCycleParam.bBarcodeConfigState, BCCFG_SYMBOL);
        EXPECT_EQ(event_reader.current & (RDR_EV_BARCODE_CONFIG | RDR_EV_END_CYCLE),
                  RDR_EV_BARCODE_CONFIG | RDR_EV_END_CYCLE);
    });
}

TEST_F(RecordsTest, WalkingTheQualifiedRecordsByMatchStatus) {
    // One more label than is saved, so none of the four saves completes the cycle.
    gRamPara.numberOfLabels = 5;
    for (const char* s : {"A", "B", "C", "D"}) save(s, 1);
    // An unqualified record is passed over in a walk, so the step from 0 leads to 2. A status of 0
    // accepts any match status.
    gReadCycleRecA[1].qualified = 0;
    gReadCycleRecA[0].matchStatus = MATCH_MATCH;
    gReadCycleRecA[2].matchStatus = MATCH_MISMATCH;
    gReadCycleRecA[3].matchStatus = MATCH_MATCH;
    EXPECT_EQ(Get1stReadCycleRec(0), 0);
    EXPECT_EQ(GetNextReadCycleRec(0, 0), 2);
    EXPECT_EQ(Get1stReadCycleRec(MATCH_MISMATCH), 2);
    EXPECT_EQ(GetNextReadCycleRec(0, MATCH_MATCH), 3);
    EXPECT_EQ(GetNextReadCycleRec(3, MATCH_MATCH), 4);   // none: the record count
}

TEST_F(RecordsTest, ContinuousOneKeepsRecordZeroUntilANewSymbol) {
    current("FIRST", 1);
    EXPECT_EQ(CheckNSaveContinuousOne(), 1);
    EXPECT_EQ(gReadCycleInfo.bGoodRead, 1);
    // Cleared to show that the repeated symbol sets it again. A repeat is a good read, but it
    // returns 0 and adds nothing to wGoodCount.
    gReadCycleInfo.bGoodRead = 0;
    current("FIRST", 2);
    EXPECT_EQ(CheckNSaveContinuousOne(), 0);   // the symbol output last
    EXPECT_EQ(gReadCycleInfo.bGoodRead, 1);
    EXPECT_EQ(gReadCycleInfo.wGoodCount, 1);
    EXPECT_EQ(gwNumLabelInReadCycle, 1);
    current("SECOND", 3);
    EXPECT_EQ(CheckNSaveContinuousOne(), 1);
    // The new symbol replaces record 0 and is not added as a second record.
    EXPECT_EQ(gwNumLabelInReadCycle, 1);
    EXPECT_EQ(std::string(gReadCycleRecA[0].sym.pData, gReadCycleRecA[0].sym.length), "SECOND");
    EXPECT_EQ(gReadCycleRecA[0].history[0].qualifying, 1);
}

TEST(RecordHelpers, CompareByteStream) {
    struct Case { int n; const char* a; const char* b; int result; };
    // 61 means equal, 60 that the first stream sorts lower and 62 that it sorts higher. Only the
    // first n bytes count, so "abX" and "abY" are equal over 2, and zero bytes are always equal.
    const Case kCases[] = {
        {0, "", "", 61}, {3, "abc", "abc", 61}, {3, "abc", "abd", 60}, {3, "abd", "abc", 62},
        {2, "abX", "abY", 61}, {1, "b", "a", 62},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + "/" + c.b);
        EXPECT_EQ(CompareByteStream(c.n, reinterpret_cast<const uint8_t*>(c.a), reinterpret_cast<const uint8_t*>(c.b)),
                  c.result);
    }
}

// --- counters ------------------------------------------------------------------------------

class CounterTest : public ::testing::Test {
protected:
    // The counters are globals that keep their values from one test to the next, so each test
    // starts by clearing them.
    void SetUp() override {
        RamParaLoadDefaults(&gRamPara);
        gReaderStatistic = stReaderStatistic{};
        gReadCycleInfo = stReadCycleInfo{};
    }
};

TEST_F(CounterTest, TriggerCountWrapsToOneAndCountsTheWrap) {
    // One below the highest value, 999,999,999. The count goes from there to 1 and not to 0, while
    // cycles runs on without regard to the wrap.
    gReaderStatistic.triggerCount = 999999998;
    AddTriggerCount();
    EXPECT_EQ(gReaderStatistic.triggerCount, 999999999u);
    EXPECT_EQ(gReaderStatistic.triggerCountWrap, 0);
    AddTriggerCount();
    EXPECT_EQ(gReaderStatistic.triggerCount, 1u);
    EXPECT_EQ(gReaderStatistic.triggerCountWrap, 1);
    EXPECT_EQ(gReaderStatistic.cycles, 2u);
    ResetTriggerCounter();
    EXPECT_EQ(gReaderStatistic.triggerCount, 0u);
    EXPECT_EQ(gReaderStatistic.triggerCountWrap, 0);
}

TEST_F(CounterTest, AddsWrapFromTheExcess) {
    uint32_t c = 999999990;
    uint8_t w = 0;
    // 999,999,990 + 15 is 1,000,000,005; taking off 999,999,999 leaves 6 and adds one wrap.
    AddWrapped(&c, &w, 15);
    EXPECT_EQ(c, 6u);
    EXPECT_EQ(w, 1);
}

TEST_F(CounterTest, ReadRateRoundsAndStaysWithinAHundred) {
    struct Case { uint32_t good, cycles, rate; };
    // Halves round up, so 1 of 8 (12.5) gives 13. No cycles gives 0 instead of a division by zero,
    // and 9 of 4 is held at 100.
    const Case kCases[] = {{0, 0, 0}, {0, 4, 0}, {2, 3, 67}, {1, 3, 33}, {1, 8, 13}, {4, 4, 100}, {9, 4, 100}};
    for (const Case& c : kCases) {
        gReaderStatistic.goodCycles = c.good;
        gReaderStatistic.cycles = c.cycles;
        EXPECT_EQ(GetReadCycleReadRate(), c.rate) << c.good << "/" << c.cycles;
    }
}

// A cycle whose every symbol failed match code is not a good cycle for the read rate.
TEST_F(CounterTest, GoodCyclesNeedMoreGoodSymbolsThanMismatches) {
    struct Case { uint16_t good, mismatch; uint32_t goodCycles, goodReads; };
    // Only the excess of good symbols over mismatches is added as reads: 3 good with 2 mismatched
    // adds one cycle and one read, while equal counts add nothing.
    const Case kCases[] = {{2, 2, 0, 0}, {1, 1, 0, 0}, {3, 2, 1, 1}, {2, 0, 1, 2}, {0, 0, 0, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.good << " good, " << c.mismatch << " mismatched");
        gReaderStatistic = stReaderStatistic{};
        gReadCycleInfo.wGoodCount = c.good;
        gReadCycleInfo.wMismatchCount = c.mismatch;
        AddGoodReadCount();
        EXPECT_EQ(gReaderStatistic.goodCycles, c.goodCycles);
        EXPECT_EQ(gReaderStatistic.goodReads, c.goodReads);
    }
}

TEST_F(CounterTest, NoReadsAndMismatchesFeedTheTrends) {
    gRamPara.numberOfLabels = 3;
    // Higher than any trend count reached in this test.
    for (OUTPUT_BLOCK& o : gRamPara.output) o.numberToOutput = 5;
    gReadCycleInfo.wGoodCount = 1;
    AddNoReadCount();
    // Three labels wanted less one good symbol: each missing label counts, not each cycle.
    EXPECT_EQ(gReaderStatistic.noreadLabels, 2u);
    EXPECT_EQ(gReaderStatistic.trend[0].noreadTrend, 2);
    gReadCycleInfo.wMismatchCount = 1;
    AddMisMatchCount();
    EXPECT_EQ(gReaderStatistic.mismatches, 1u);
    EXPECT_EQ(gReaderStatistic.trend[2].mismatchTrend, 1);
    // a full count of symbols adds nothing
    gReadCycleInfo.wGoodCount = 3;
    AddNoReadCount();
    EXPECT_EQ(gReaderStatistic.noreadLabels, 2u);
}

// What each output was last told: 1 on, -1 off, and 0 if it was not driven at all.
int gDriven[3];
void drive(int index, int on) { gDriven[index] = on ? 1 : -1; }

TEST_F(CounterTest, TrendPeriodEndClearsTheCountsAndReleasesLatchTwo) {
    // Three triggers overrun this period of 2 but not the 10 of output 1, so only output 0 is due
    // for a reset.
    gRamPara.output[0].trendPeriod = 2;
    gRamPara.output[0].outputOn = 4;
    gRamPara.output[0].outputMode = 2;
    gRamPara.output[1].trendPeriod = 10;
    for (stOutputTrend& t : gReaderStatistic.trend) t.outputRoutine = drive;
    AddTriggerCount();
    AddTriggerCount();
    AddTriggerCount();
    EXPECT_EQ(gReaderStatistic.trend[0].triggersInPeriod, 2);   // stops at the period
    EXPECT_EQ(gReaderStatistic.trend[1].triggersInPeriod, 3);
    // Given a value so that the clearing can be seen.
    gReaderStatistic.trend[0].noreadTrend = 4;
    TrigPeriodResetTrendCnt();
    EXPECT_EQ(gReaderStatistic.trend[0].triggersInPeriod, 0);
    EXPECT_EQ(gReaderStatistic.trend[0].noreadTrend, 0);
    EXPECT_EQ(gDriven[0], -1);
    // Output 1 is in the middle of its period, so it is not driven and keeps its three triggers.
    EXPECT_EQ(gDriven[1], 0);
    EXPECT_EQ(gReaderStatistic.trend[1].triggersInPeriod, 3);
}

}  // namespace
