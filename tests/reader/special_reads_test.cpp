// The read-rate test and its host lines, the configuration-barcode read, the
// validation read and the setup tool's one-shot capture, on the virtual clock with the
// scripted pipeline.
#include "cycle_fixture.h"

#include "hostports/host_ports.h"
#include "reader/frame_grabber.h"

namespace {

using cycletest::CycleTest;
using cycletest::Sym;

std::vector<std::string> gLines;
void collect(const char* line, void*) { gLines.emplace_back(line, kReadRateLineBytes); }

// 78 characters of text padded with blanks, then "\r\n".
std::string line(const std::string& text) {
    std::string l = text;
    l.resize(78, ' ');
    return l + "\r\n";
}

// Tests that run reader code themselves run at the reader task's priority, above the
// image pipeline, so each symbol is taken before the next one is reported.
constexpr int kReaderPriority = 63;

READ_TEST_REQ* gResult;
void resultRoutine(READ_TEST_REQ* r) { gResult = r; }

class ReadRateTest : public CycleTest {
protected:
    READ_TEST_REQ request_{};

    uint32_t runTest() {
        request_ = READ_TEST_REQ{};
        request_.frameLimit = 20;
        request_.result = resultRoutine;
        gResult = nullptr;
        gLines.clear();
        return ReadTest(&request_);
    }
};

TEST_F(ReadRateTest, NoSymbolGivesOneZeroPercentLine) {
    runTask(kReaderPriority, [&] {
        gRamPara.triggerMode = 3;
        gRamPara.contCapBurstCount = 1;
        startReader(false);
        EXPECT_EQ(runTest(), 0u);
        EXPECT_EQ(gResult, &request_);
        EXPECT_EQ(request_.framesDone, 20u);
        EXPECT_EQ(pipe_.resets, (std::vector<int>{1}));
        BuildReadRateLines(&request_, 1, collect, nullptr);
        EXPECT_EQ(gLines, (std::vector<std::string>{line("  0%")}));
        gLines.clear();
        BuildReadRateLines(&request_, 0, collect, nullptr);
        EXPECT_EQ(gLines, (std::vector<std::string>{line(" 0 Decodes/Sec")}));
    });
}

TEST_F(ReadRateTest, SymbolInEveryFrameReadsAHundredPercent) {
    runTask(kReaderPriority, [&] {
        gRamPara.triggerMode = 3;
        gRamPara.contCapBurstCount = 1;
        pipe_.script = [](uint32_t f) {
            std::vector<Sym> s{Sym{"ABC"}};
            if (f % 2 == 0) s.push_back(Sym{"HALF"});
            return s;
        };
        gRamPara.numberOfLabels = 2;
        startReader(false);
        EXPECT_EQ(runTest(), 2u);
        EXPECT_EQ(gReadCycleRecA[0].readCount, 20);
        EXPECT_EQ(gReadCycleRecA[1].readCount, 10);
        BuildReadRateLines(&request_, 1, collect, nullptr);
        EXPECT_EQ(gLines, (std::vector<std::string>{line("100% ABC     50% HALF")}));
        // 20 frames of 30 ms: 20 reads in about 600 ticks
        uint32_t abc = ReadTestRate(&request_, 0, 0), half = ReadTestRate(&request_, 1, 0);
        EXPECT_GE(abc, 31u);
        EXPECT_LE(abc, 34u);
        EXPECT_EQ(half, abc / 2);
        char expect[80];
        snprintf(expect, sizeof expect, "%2u Decodes/Sec ABC    %2u Decodes/Sec HALF", abc, half);
        gLines.clear();
        BuildReadRateLines(&request_, 0, collect, nullptr);
        EXPECT_EQ(gLines, (std::vector<std::string>{line(expect)}));
    });
}

TEST_F(ReadRateTest, LongDataContinuesOnIndentedLines) {
    runTask(kReaderPriority, [&] {
        gRamPara.triggerMode = 3;
        gRamPara.contCapBurstCount = 1;
        std::string data(100, 'D');
        pipe_.script = [data](uint32_t) { return std::vector<Sym>{Sym{data}, Sym{"ZZ"}}; };
        gRamPara.numberOfLabels = 2;
        startReader(false);
        runTest();
        BuildReadRateLines(&request_, 1, collect, nullptr);
        // the rest of the data, then the next symbol on the same line
        EXPECT_EQ(gLines, (std::vector<std::string>{line("100% " + std::string(73, 'D')),
                                                    line("    " + std::string(27, 'D') + "    100% ZZ")}));
    });
}

TEST_F(ReadRateTest, QualityFilterIgnoresWeakDataMatrix) {
    runTask(kReaderPriority, [&] {
        gRamPara.triggerMode = 3;
        gRamPara.contCapBurstCount = 1;
        pipe_.script = [](uint32_t) {
            Sym weak{"WEAK", 'd', 14};
            weak.unusedEC = 84;
            Sym strong{"STRONG", 'd', 14};
            strong.unusedEC = 85;
            return std::vector<Sym>{weak, strong};
        };
        gRamPara.numberOfLabels = 3;
        startReader(false);
        gReadCycleParam.bReadRateFilter = 1;
        EXPECT_EQ(runTest(), 1u);
        EXPECT_EQ(std::string(gReadCycleRecA[0].sym.pData, gReadCycleRecA[0].sym.length), "STRONG");
        gReadCycleParam.bReadRateFilter = 0;
        EXPECT_EQ(runTest(), 2u);
    });
}

TEST_F(ReadRateTest, AnEndRequestAbortsWithoutAResult) {
    runTask(kReaderPriority, [&] {
        gRamPara.triggerMode = 3;
        gRamPara.contCapBurstCount = 1;
        startReader(false);
        spawn("tEnd", 60, [] {
            taskDelay(100);
            EndReadCycleNow();
        });
        runTest();
        EXPECT_EQ(request_.bAborted, 1);
        EXPECT_EQ(gResult, nullptr);
        EXPECT_LT(request_.framesDone, 20u);
    });
}

// Decodes per second over a test that took no tick at all: counted as one tick.
TEST(ReadTestRate, ZeroElapsedTicksCountAsOne) {
    gwNumLabelInReadCycle = 1;
    gReadCycleRecA[0].readCount = 5;
    READ_TEST_REQ r{};
    r.framesDone = 5;
    r.startTick = r.endTick = 1234;
    EXPECT_EQ(ReadTestRate(&r, 0, 0), 5000u);
    EXPECT_EQ(ReadTestRate(&r, 0, 1), 100u);
    r.endTick = 1234 + 500;
    EXPECT_EQ(ReadTestRate(&r, 0, 0), 10u);
    // across the tick counter's wrap
    r.startTick = 0xFFFFFF00u;
    r.endTick = 0x100u;
    EXPECT_EQ(ReadTestRate(&r, 0, 0), 9u);
    r.framesDone = 0;
    EXPECT_EQ(ReadTestRate(&r, 0, 1), 0u);
}

TEST_F(CycleTest, ValidationReadGivesUpAfterElevenImages) {
    runTask(kReaderPriority, [&] {
        gRamPara.triggerMode = 3;
        pipe_.script = [](uint32_t) { return std::vector<Sym>{Sym{"NOTDM", 'C', 3}}; };
        startReader(false);
        EXPECT_EQ(ValidationTestRead(), nullptr);
        EXPECT_EQ(pipe_.resets, std::vector<int>(11, 5));
    });
}

TEST_F(CycleTest, ValidationReadStopsAtTheFirstDataMatrix) {
    runTask(kReaderPriority, [&] {
        gRamPara.triggerMode = 3;
        static int sImages;
        sImages = 0;
        pipe_.script = [](uint32_t) {
            ++sImages;
            return sImages == 3 ? std::vector<Sym>{Sym{"DMDATA", 'd', 14}} : std::vector<Sym>{};
        };
        startReader(false);
        const stSymbolRec* s = ValidationTestRead();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s->pData, s->length), "DMDATA");
        EXPECT_EQ(pipe_.resets.size(), 3u);
    });
}

// A configuration symbol held in front of the reader runs its commands once.
TEST_F(CycleTest, ConfigurationSymbolInViewIsAppliedOnce) {
    runTask(100, [&] {
        gRamPara.triggerMode = 3;
        pipe_.script = [](uint32_t) { return std::vector<Sym>{Sym{"<K200,3>", 'd', 14}}; };
        startReader();
        const PORT_STRUCT& port = gPort[BARCODE_PORT];
        uint16_t before = port.wWriteIndex;
        StartBarcodeConfig(BCCFG_HOST);
        // one image per pass; the mode goes on until the host ends it
        ASSERT_TRUE(waitFor([] { return cycletest::gPipe->resets.size() >= 4; }));
        EXPECT_EQ(gReadCycleParam.bBarcodeConfigState, BCCFG_DONE);
        EXPECT_EQ(static_cast<uint16_t>(port.wWriteIndex - before), 8);
        SetEventFlags(&event_reader, ~RDR_EV_BARCODE_CONFIG, 5);
        for (int r : pipe_.resets) EXPECT_EQ(r, 5);
    });
}

// The one-shot capture hands over the frames that came and does not wait for ever for
// one that never does.
TEST_F(CycleTest, OneShotCaptureGivesUpOnALostFrame) {
    runTask(kReaderPriority, [&] {
        ASSERT_EQ(QUE_Create(&que_ImageRecord, FGRAB_QUEUE_MSGS, NU_PTR_WORDS), 1);
        ASSERT_EQ(QUE_Create(&que_History, FGRAB_QUEUE_MSGS, NU_PTR_WORDS), 1);
        gRamPara.triggerMode = 3;
        startReader(false);
        static stImageInfo sFirst;
        sFirst = stImageInfo{};
        sFirst.state = IMG_STATE_DECODED;
        // The capture of frame 1 of 2 arrives; frame 2 is lost.
        gReaderImagePipe.grabCapture = [](uint8_t n) -> uint8_t {
            stImageInfo* p = &sFirst;
            qSend(&que_ImageRecord, &p, NU_PTR_WORDS);
            return n;
        };
        uint32_t start = tickGet();
        KIV_ReadCycle_OneShot(0, 2);
        uint32_t took = tickGet() - start;
        EXPECT_GE(took, static_cast<uint32_t>(kOneShotFrameWaitTicks));
        EXPECT_LT(took, static_cast<uint32_t>(2 * kOneShotFrameWaitTicks));
        EXPECT_EQ(lQUE_HowManyMsgs(&que_ImageRecord), 1);
        EXPECT_EQ(pipe_.resets, (std::vector<int>{3}));
        // the overridden settings are back
        EXPECT_EQ(gRamPara.gradingNeeded, 0);
    });
}

}  // namespace
