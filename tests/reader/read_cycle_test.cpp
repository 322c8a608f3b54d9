// The read cycle's trigger kinds and end conditions on the virtual clock: the reader
// task runs its real body, symbols and image ends come from a scripted pipeline.
#include "cycle_fixture.h"

#include "acquisition/gpt_timer.h"
#include "reader/output_services.h"

namespace {

using cycletest::CycleTest;
using cycletest::Sym;

std::vector<Sym> none(uint32_t) { return {}; }
std::vector<Sym> abcEveryFrame(uint32_t) { return {Sym{"ABC"}}; }
// Frames count from 0, so the symbol first shows in the third frame, which is complete after 3 x
// 30 = 90 ms.
std::vector<Sym> abcFromFrame2(uint32_t f) { return f >= 2 ? std::vector<Sym>{Sym{"ABC"}} : std::vector<Sym>{}; }
std::vector<Sym> abcTwicePerFrame(uint32_t) { return {Sym{"ABC"}, Sym{"ABC"}}; }

// One read cycle setup with the expected outcome. Every case runs exactly one cycle, counted
// either as good or as no read.
struct EndCase {
    const char* name;
    uint8_t triggerMode;         // 2 level, 3 edge
    uint8_t endMode;             // K220
    // A value of 50 means 500 ms, and 10 means 100 ms.
    uint16_t timeout;            // 10 ms units
    uint8_t whenToOutput;        // 0 ASAP, 1 end of cycle
    uint16_t goodDecodes;
    std::vector<Sym> (*script)(uint32_t);
    int releaseAt;               // level: ticks after the trigger, -1 never
    // expected
    uint32_t goodCycles;
    uint32_t noreadCycles;
    // The window leaves 10 ms above the computed end, for example 90 to 100 ms for three frames of
    // 30 ms.
    uint32_t minTime, maxTime;   // ms of the cycle
};

// Frames take 30 ms each; continuous capture keeps one frame in flight.
const EndCase kEndCases[] = {
    {"timeout without symbol is a no read at 500 ms", 3, 0, 50, 0, 1, none, -1, 0, 1, 500, 510},
    {"ASAP ends at the good read", 3, 0, 50, 0, 1, abcFromFrame2, -1, 1, 0, 90, 100},
    {"end-of-cycle output waits for the timeout", 3, 0, 50, 1, 1, abcFromFrame2, -1, 1, 0, 500, 510},
    {"three decodes needed qualify on the third image", 3, 0, 50, 0, 3, abcEveryFrame, -1, 1, 0, 90, 100},
    {"two reads in one image count once", 3, 0, 50, 0, 2, abcTwicePerFrame, -1, 1, 0, 60, 70},
    {"timeout 10 is 100 ms", 3, 0, 10, 0, 1, none, -1, 0, 1, 100, 110},
    {"level release ends the cycle", 2, 0, 100, 0, 1, none, 200, 0, 1, 200, 210},
    {"level ASAP good read before release", 2, 0, 100, 0, 1, abcFromFrame2, 500, 1, 0, 90, 100},
    {"level end-of-cycle output waits for the release", 2, 0, 100, 1, 1, abcFromFrame2, 300, 1, 0, 300, 310},
};

// GoogleTest finds this by name and prints the case title in failure messages instead of the raw
// bytes of the structure.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndModeTest : public CycleTest, public ::testing::WithParamInterface<EndCase> {};

// Runs the reader task through one cycle and checks how it was counted and how long it lasted on
// the virtual clock.
TEST_P(EndModeTest, EndsAsConfigured) {
    const EndCase& c = GetParam();
    runTask(100, [&] {
        // The settings go in before startReader, which derives the trigger kind and end conditions
        // from them.
        gRamPara.triggerMode = c.triggerMode;
        gRamPara.endOfReadCycleMode = c.endMode;
        gRamPara.readCycleTimeout = c.timeout;
        gRamPara.whenToOutput = c.whenToOutput;
        gRamPara.goodDecodesNeeded = c.goodDecodes;
        gRamPara.captureMode = 1;
        gRamPara.contCapBurstCount = 1;
        gRamPara.numberOfLabels = 1;
        pipe_.script = c.script;
        startReader();
        trigger();
        // Cases with -1 never release. In the ASAP level case the release at 500 comes long after
        // the end at about 90 ms and must not start another cycle.
        if (c.releaseAt >= 0) {
            taskDelay(c.releaseAt);
            release();
        }
        ASSERT_TRUE(idleAfter(1));
        EXPECT_EQ(cycles(), 1u);
        EXPECT_EQ(gReaderStatistic.goodCycles, c.goodCycles);
        EXPECT_EQ(gReaderStatistic.noreadCycles, c.noreadCycles);
        EXPECT_GE(gReadCycleInfo.lCycleTime, c.minTime);
        EXPECT_LE(gReadCycleInfo.lCycleTime, c.maxTime);
        EXPECT_EQ(gReadCycleInfo.bEnded, 1);
        // Ending a cycle must also stop the pipeline; more than one stop is accepted.
        EXPECT_GE(pipe_.stops, 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Cycles, EndModeTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& i) {
                             // Test names may hold only letters, digits and underscores, so
                             // "timeout 10 is 100 ms" becomes "timeout_10_is_100_ms". After
                             // replacement the names must still differ from each other.
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST_F(CycleTest, ThirdReadQualifiesAndMarksItsHistoryEntry) {
    runTask(100, [&] {
        gRamPara.triggerMode = 3;
        gRamPara.readCycleTimeout = 50;
        gRamPara.goodDecodesNeeded = 3;
        gRamPara.captureMode = 1;
        gRamPara.contCapBurstCount = 1;
        pipe_.script = abcEveryFrame;
        startReader();
        trigger();
        ASSERT_TRUE(idleAfter(1));
        // The three reads of "ABC" collect in one record; repeats raise readCount instead of
        // adding records.
        ASSERT_EQ(gwNumLabelInReadCycle, 1);
        const stReadCycleRec& r = gReadCycleRecA[0];
        EXPECT_EQ(r.readCount, 3);
        EXPECT_EQ(r.qualified, 1);
        EXPECT_EQ(r.history[0].qualifying, 0);
        EXPECT_EQ(r.history[1].qualifying, 0);
        // With three decodes needed, the third read is the one that qualifies, so just the third
        // history entry carries the mark.
        EXPECT_EQ(r.history[2].qualifying, 1);
        EXPECT_EQ(std::string(r.sym.pData, r.sym.length), "ABC");
    });
}

TEST_F(CycleTest, TriggerDuringATimeoutCycleIsDropped) {
    runTask(100, [&] {
        gRamPara.triggerMode = 3;
        // Mode 0 ends on the timeout alone, so the second trigger at 200 ms neither ends the
        // running cycle nor waits to start another.
        gRamPara.endOfReadCycleMode = 0;
        gRamPara.readCycleTimeout = 50;
        startReader();
        trigger();
        taskDelay(200);
        trigger();
        ASSERT_TRUE(idleAfter(1));
        taskDelay(600);   // a second cycle would have started and ended by now
        EXPECT_EQ(cycles(), 1u);
    });
}

// In mode 1 one trigger does two jobs: it closes the running cycle, here as a no read, and opens
// the next.
TEST_F(CycleTest, NewTriggerEndsTheCycleAndStartsTheNext) {
    runTask(100, [&] {
        gRamPara.triggerMode = 3;
        gRamPara.endOfReadCycleMode = 1;
        startReader();
        trigger();
        taskDelay(200);
        trigger();
        ASSERT_TRUE(waitFor([] { return cycles() == 2; }));
        // Read during the second cycle, this is the distance between the two cycle starts, and so
        // the length of the first cycle: 200 ms plus a few ticks.
        uint32_t firstTime = gReadCycleInfo.lTimeSincePrev;
        EXPECT_GE(firstTime, 200u);
        EXPECT_LE(firstTime, 205u);
        EXPECT_EQ(gReaderStatistic.noreadCycles, 1u);
        // Only a new trigger (or the end request) ends this kind of cycle.
        taskDelay(1000);
        EXPECT_EQ(gReaderStatistic.noreadCycles, 1u);
        // Without a further trigger nothing else would end this cycle, so the test ends it by
        // request and expects the second no read.
        EndReadCycleNow();
        ASSERT_TRUE(idleAfter(2));
        EXPECT_EQ(gReaderStatistic.noreadCycles, 2u);
        EXPECT_EQ(cycles(), 2u);
    });
}

// The end modes with a new trigger: a second trigger 100 ms into the cycle ends it
// (and starts the next) before the 1 s timeout or the tenth rapid frame.
class NewTriggerEndTest : public CycleTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(NewTriggerEndTest, SecondTriggerEndsTheFirstCycle) {
    runTask(100, [&] {
        // The tests that select capture mode 0 set up the timer before the reader starts, since
        // rapid frames are timed.
        ASSERT_EQ(timer_init(), 0);
        gRamPara.triggerMode = 3;
        gRamPara.endOfReadCycleMode = GetParam();
        // 1 s is far beyond the second trigger, so an end near 100 ms can come only from that
        // trigger.
        gRamPara.readCycleTimeout = 100;
        gRamPara.captureMode = 0;
        gRamPara.rapidCount = 10;
        startReader();
        trigger();
        taskDelay(100);
        trigger();
        ASSERT_TRUE(waitFor([] { return cycles() == 2; }));
        EXPECT_GE(gReadCycleInfo.lTimeSincePrev, 100u);
        EXPECT_LE(gReadCycleInfo.lTimeSincePrev, 105u);
        // Ends the second cycle by hand, because in mode 1 it would otherwise run on without end.
        EndReadCycleNow();
        ASSERT_TRUE(idleAfter(2));
    });
}

// These are the end modes that include a new trigger: alone in 1, with the timeout in 2, with the
// last frame in 4.
INSTANTIATE_TEST_SUITE_P(Cycles, NewTriggerEndTest, ::testing::Values(1, 2, 4));

TEST_F(CycleTest, LastFrameOrNewTriggerEndsAtTheLastFrameWithoutATrigger) {
    runTask(100, [&] {
        ASSERT_EQ(timer_init(), 0);
        gRamPara.triggerMode = 3;
        // Mode 4 has two ways to end. No second trigger comes here, so the cycle must close by
        // itself after the four frames of the rapid count.
        gRamPara.endOfReadCycleMode = 4;
        gRamPara.captureMode = 0;
        gRamPara.rapidCount = 4;
        startReader();
        trigger();
        ASSERT_TRUE(idleAfter(1));
        EXPECT_EQ(gReadCycleInfo.lFramesProcessed, 4u);
        EXPECT_EQ(cycles(), 1u);
    });
}

TEST_F(CycleTest, LevelCycleReleasedBeforeItStartsEndsAtOnce) {
    runTask(100, [&] {
        gRamPara.triggerMode = 2;
        gRamPara.readCycleTimeout = 100;
        startReader();
        // A trigger bit whose trigger is no longer held.
        gbTriggerState = 0;
        // Operation 4 adds the bit to those already set. The reader then wakes for a trigger whose
        // state is already 0, as happens when a short pulse is over before the task runs.
        SetEventFlags(&event_reader, RDR_EV_TRIGGER, 4);
        ASSERT_TRUE(idleAfter(1));
        // The cycle still counts, as a no read, but must not wait for the 1 s timeout.
        EXPECT_LE(gReadCycleInfo.lCycleTime, 2u);
        EXPECT_EQ(gReaderStatistic.noreadCycles, 1u);
    });
}

TEST_F(CycleTest, RapidCaptureLastFrameEndsAfterTheRapidCount) {
    runTask(100, [&] {
        ASSERT_EQ(timer_init(), 0);
        gRamPara.triggerMode = 3;
        gRamPara.endOfReadCycleMode = 3;
        gRamPara.captureMode = 0;
        gRamPara.rapidCount = 3;
        startReader();
        trigger();
        ASSERT_TRUE(idleAfter(1));
        // Requested and processed frames must both equal the rapid count: a fourth request would
        // be one too many, and an end before the third result would lose a frame.
        EXPECT_EQ(gReadCycleInfo.lFramesRequested, 3u);
        EXPECT_EQ(gReadCycleInfo.lFramesProcessed, 3u);
        EXPECT_EQ(pipe_.requested, 3u);
        EXPECT_EQ(gReaderStatistic.noreadCycles, 1u);
    });
}

// Rapid capture "Triggered": each trigger within the cycle asks for one more frame
// instead of starting a cycle.
TEST_F(CycleTest, TriggeredCapturesTakeOneFramePerTrigger) {
    runTask(100, [&] {
        ASSERT_EQ(timer_init(), 0);
        gRamPara.triggerMode = 3;
        gRamPara.endOfReadCycleMode = 3;
        gRamPara.captureMode = 0;
        gRamPara.rapidMode = 1;
        gRamPara.rapidCount = 3;
        startReader();
        // Rapid mode 1 with capture mode 0 and the last frame end mode makes startReader choose
        // triggered captures.
        EXPECT_EQ(gReadCycleParam.bTriggeredCaptures, 1);
        trigger();
        ASSERT_TRUE(waitFor([&] { return gReadCycleInfo.lFramesProcessed == 1; }));
        taskDelay(50);
        EXPECT_EQ(pipe_.requested, 1u);   // no frame without a trigger
        trigger();
        ASSERT_TRUE(waitFor([&] { return gReadCycleInfo.lFramesProcessed == 2; }));
        // The third trigger brings the third frame, which reaches the rapid count and ends the
        // cycle. All three triggers belong to one cycle.
        trigger();
        ASSERT_TRUE(idleAfter(1));
        EXPECT_EQ(pipe_.requested, 3u);
        EXPECT_EQ(gReadCycleInfo.lFramesProcessed, 3u);
        EXPECT_EQ(cycles(), 1u);
    });
}

// While reading is off, the reader must still take the trigger bit away. If it stayed set, an old
// trigger could start a cycle as soon as reading is allowed again.
TEST_F(CycleTest, ReadingDisabledConsumesTriggersWithoutACycle) {
    runTask(100, [&] {
        gRamPara.triggerMode = 3;
        gRamPara.readCycleTimeout = 10;
        startReader();
        SetReadAllowed(0);
        trigger();
        taskDelay(100);
        EXPECT_EQ(cycles(), 0u);
        EXPECT_EQ(event_reader.current & RDR_EV_TRIGGER, 0u);
    });
}

TEST_F(CycleTest, ContinuousReadingRearmsItselfAndReadsEveryPass) {
    runTask(100, [&] {
        gRamPara.triggerMode = 0;
        gRamPara.readCycleTimeout = 50;
        gRamPara.captureMode = 1;
        gRamPara.contCapBurstCount = 1;
        pipe_.script = abcEveryFrame;
        startReader();
        // The fifth pass may still be running at this point, which is why the checks below ask for
        // one good cycle fewer than were started.
        ASSERT_TRUE(waitFor([] { return cycles() >= 5; }));
        // The continuous bit stays set between passes; it is what starts the next pass without a
        // trigger.
        EXPECT_NE(event_reader.current & RDR_EV_CONTINUOUS, 0u);
        // every pass but the running one read the symbol
        EXPECT_GE(gReaderStatistic.goodCycles + 1, gReaderStatistic.cycles);
        EXPECT_GE(gReaderStatistic.goodReads, 4u);
    });
}

// Mode 1 reads continuously but puts out a symbol once for as long as it stays in view. A
// different symbol counts as new.
TEST_F(CycleTest, ContinuousOneOutputsEachSymbolOnce) {
    runTask(100, [&] {
        gRamPara.triggerMode = 1;
        gRamPara.endOfReadCycleMode = 0;
        gRamPara.readCycleTimeout = 20;
        gRamPara.captureMode = 1;
        gRamPara.contCapBurstCount = 1;
        // Static, so that the script can use it without a capture. It keeps its value between runs
        // of the test, hence the reset that follows.
        static uint32_t sFrames;
        sFrames = 0;
        pipe_.script = [](uint32_t) {
            ++sFrames;
            // Frames 1 to 39 show "FIRST" and later ones "SECOND". The checks at 30 and 70 frames
            // stay clear of the change.
            return std::vector<Sym>{Sym{sFrames < 40 ? "FIRST" : "SECOND"}};
        };
        startReader();
        ASSERT_TRUE(waitFor([] { return sFrames >= 30; }));
        // The symbol stayed in view for many passes: one good read, and the cycle id
        // is that of the pass running after it (passes without output give theirs back).
        EXPECT_EQ(gReaderStatistic.goodReads, 1u);
        // At 200 ms a pass, 30 frames of 30 ms span several passes. Still the count is 2: one for
        // the pass with output and one for the pass now running.
        EXPECT_EQ(cycles(), 2u);
        ASSERT_TRUE(waitFor([] { return sFrames >= 70; }));
        EXPECT_EQ(gReaderStatistic.goodReads, 2u);
        EXPECT_EQ(cycles(), 3u);
        EXPECT_EQ(std::string(gReadCycleRecA[0].sym.pData, gReadCycleRecA[0].sym.length), "SECOND");
    });
}

TEST_F(CycleTest, SerialAndEdgeModeTakesBothTriggers) {
    runTask(100, [&] {
        gRamPara.triggerMode = 5;
        gRamPara.startReadChar = 'S';
        gRamPara.readCycleTimeout = 10;
        startReader();
        EXPECT_EQ(gReadCycleParam.bTriggerKind, TRIG_EDGE);
        // A result of 1 tells the caller that the character was taken as a trigger; 0 leaves it as
        // ordinary data.
        EXPECT_EQ(SerialChar_Trigger('S'), 1);
        ASSERT_TRUE(idleAfter(1));
        trigger();
        ASSERT_TRUE(idleAfter(2));
        // The stop character means nothing to an edge trigger.
        EXPECT_EQ(SerialChar_Trigger('E'), 0);
    });
}

// With a stop character set, mode 4 acts as a level trigger: the start character presses it and
// the stop character releases it.
TEST_F(CycleTest, SerialStartAndStopCharactersTrigger) {
    runTask(100, [&] {
        gRamPara.triggerMode = 4;
        gRamPara.startReadChar = 'S';
        gRamPara.stopReadChar = 'E';
        // 3 s, so the end near 150 ms must come from the stop character and not from the timeout.
        gRamPara.readCycleTimeout = 300;
        startReader();
        EXPECT_EQ(gReadCycleParam.bTriggerKind, TRIG_LEVEL);
        EXPECT_EQ(UndelimitedSerialTriggerMode(), 1);
        EXPECT_EQ(SerialChar_Trigger('x'), 0);
        EXPECT_EQ(cycles(), 0u);
        EXPECT_EQ(SerialChar_Trigger('S'), 1);
        taskDelay(150);
        EXPECT_EQ(SerialChar_Trigger('E'), 1);
        ASSERT_TRUE(idleAfter(1));
        EXPECT_GE(gReadCycleInfo.lCycleTime, 150u);
        EXPECT_LE(gReadCycleInfo.lCycleTime, 155u);
    });
}

// One row of settings and the reader parameters that must follow from them.
struct ModeCase {
    uint8_t triggerMode, stopChar, endMode;
    uint8_t kind, serial, contOne, endTimeout, endTrigger, endLastFrame;
    bool continuousBit;
};

TEST_F(CycleTest, InitReaderDerivesTriggerKindAndEndConditions) {
    // End modes 0 to 4 mean timeout, new trigger, either of these, last frame, and new trigger or
    // last frame. Trigger mode 4 appears twice because the stop character decides its kind: none
    // gives an edge trigger, 'E' gives a level trigger.
    const ModeCase kCases[] = {
        {0, 0, 0, TRIG_CONTINUOUS, 0, 0, 1, 0, 0, true},
        {1, 0, 1, TRIG_CONTINUOUS, 0, 1, 0, 1, 0, true},
        {2, 0, 2, TRIG_LEVEL, 0, 0, 1, 1, 0, false},
        {3, 0, 3, TRIG_EDGE, 0, 0, 0, 0, 1, false},
        {4, 0, 4, TRIG_EDGE, 1, 0, 0, 1, 1, false},
        {4, 'E', 0, TRIG_LEVEL, 1, 0, 1, 0, 0, false},
        {5, 0, 0, TRIG_EDGE, 1, 0, 1, 0, 0, false},
        {6, 0, 0, TRIG_CONTINUOUS, 0, 0, 1, 0, 0, true},
    };
    runTask(100, [&] {
        // The reader task is not started here, so the test creates the event group that InitReader
        // sets its bits in.
        ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0);
        for (const ModeCase& c : kCases) {
            SCOPED_TRACE(testing::Message() << "mode " << int(c.triggerMode) << " end " << int(c.endMode));
            gRamPara.triggerMode = c.triggerMode;
            gRamPara.stopReadChar = c.stopChar;
            gRamPara.endOfReadCycleMode = c.endMode;
            // Runs again for each row on the same globals, so it must also clear what the row
            // before set. The third row checks this: the continuous bit left by the second must be
            // gone.
            InitReader(0);
            EXPECT_EQ(gReadCycleParam.bTriggerKind, c.kind);
            EXPECT_EQ(gReadCycleParam.bSerialTrigger, c.serial);
            EXPECT_EQ(gReadCycleParam.bContinuousOne, c.contOne);
            EXPECT_EQ(gReadCycleParam.bEndOnTimeout, c.endTimeout);
            EXPECT_EQ(gReadCycleParam.bEndOnNewTrigger, c.endTrigger);
            EXPECT_EQ(gReadCycleParam.bEndOnLastFrame, c.endLastFrame);
            EXPECT_EQ((event_reader.current & RDR_EV_CONTINUOUS) != 0, c.continuousBit);
            // The timeout is carried over in the units of the setting, without conversion to
            // milliseconds.
            EXPECT_EQ(gReadCycleParam.lTimeout, gRamPara.readCycleTimeout);
        }
    });
}

// "NOREAD_RESET" focus: every "Noread Focus Count" cycles without a symbol event ask the
// process task for a refocus; a cycle that saw a symbol starts the count again.
TEST_F(CycleTest, NoReadCyclesAskForARefocus) {
    runTask(100, [&] {
        processQueue_ = true;
        gReaderOutputServices.systemHasFocus = [] { return 1; };
        gRamPara.triggerMode = 3;
        gRamPara.readCycleTimeout = 10;
        gRamPara.camera.focusMode = 1;
        gRamPara.camera.noreadFocusCount = 2;
        gRamPara.captureMode = 1;
        gRamPara.contCapBurstCount = 1;
        static bool sSymbol;
        sSymbol = false;
        pipe_.script = [](uint32_t) { return sSymbol ? std::vector<Sym>{Sym{"ABC"}} : std::vector<Sym>{}; };
        startReader();
        struct Step { bool symbol; long queued; };
        // With a focus count of 2, the first no read gives no request and the symbol then clears
        // the count. The next two no reads bring request 1, and two more bring request 2.
        const Step kSteps[] = {{false, 0}, {true, 0}, {false, 0}, {false, 1}, {false, 1}, {false, 2}};
        uint32_t n = 0;
        for (const Step& st : kSteps) {
            SCOPED_TRACE(n);
            sSymbol = st.symbol;
            trigger();
            ASSERT_TRUE(idleAfter(++n));
            // The requests are left in the queue during the loop, so the expected number is a
            // running total.
            EXPECT_EQ(lQUE_HowManyMsgs(&que_process), st.queued);
        }
        PROCESS_REQ req;
        ASSERT_EQ(qReceive(&que_process, &req, PROCESS_REQ_WORDS, nullptr, 0), 1);
        EXPECT_EQ(req.code, PRC_REFOCUS);
        gReaderOutputServices.systemHasFocus = nullptr;
    });
}

TEST_F(CycleTest, EntriesOfOtherSubsystemsSetTheirBits) {
    // One call from outside the reader task, the event bits it must set or clear, and the trigger
    // state it must leave.
    struct Case { const char* name; std::function<void()> call; UNSIGNED set, clear; uint8_t triggerState; };
    // Order matters for the trigger state: each release row follows a press row, so its 0 shows
    // that the call really reset the state.
    const Case kCases[] = {
        {"end now", [] { EndReadCycleNow(); }, RDR_EV_END_CYCLE, 0, 0},
        {"configuration read", [] { StartBarcodeConfig(BCCFG_HOST); }, RDR_EV_BARCODE_CONFIG | RDR_EV_END_CYCLE, 0, 0},
        {"setup tool on", [] { KIV_ReadControl(1); }, RDR_EV_KIV_READ | RDR_EV_END_CYCLE, 0, 0},
        {"setup tool off", [] { KIV_ReadControl(0); }, 0, RDR_EV_KIV_READ, 0},
        {"trigger input pressed", [] { entry_HISR_ExtTrigger(1); }, RDR_EV_TRIGGER, 0, 1},
        {"trigger input released", [] { entry_HISR_ExtTrigger(0); }, RDR_EV_TRIGGER_RELEASED, 0, 0},
        {"host trigger", [] { HostTriggerStart(); }, RDR_EV_TRIGGER, 0, 1},
        {"host release", [] { HostTriggerStop(); }, RDR_EV_TRIGGER_RELEASED, 0, 0},
        {"reading off", [] { SetReadAllowed(0); }, RDR_EV_END_CYCLE, 0, 0},
    };
    runTask(100, [&] {
        ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0);
        gbVGridOption = 1;
        gReadCycleParam.bReadAllowed = 1;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            // Operation 5 keeps just the given bits, so 0 empties the group and each row starts
            // without bits from the row before.
            SetEventFlags(&event_reader, 0, 5);
            // Sets the bit that the call is expected to remove; otherwise "setup tool off" would
            // pass without doing anything.
            if (c.clear) SetEventFlags(&event_reader, c.clear, 4);
            c.call();
            // Compares the whole group, so a bit set by mistake fails the case too.
            EXPECT_EQ(event_reader.current, c.set);
            EXPECT_EQ(gbTriggerState, c.triggerState);
        }
        // The last row switched reading off, and the configuration state still comes from the
        // second row, as no later call resets it.
        EXPECT_EQ(gReadCycleParam.bReadAllowed, 0);
        EXPECT_EQ(gReadCycleParam.bBarcodeConfigState, BCCFG_HOST);
    });
}

TEST_F(CycleTest, DatabaseSortMovesTheEntryToTheFront) {
    // Gives each entry its own exposure value, which serves as a label to follow it through the
    // move.
    for (int e = 0; e < kCfgDbEntries; ++e) gRamPara.cfgDb[e].camera.exposure = 100 + e;
    DB_BubleSort(3);
    // Entry 3 moves to the front, entries 0 to 2 shift back by one, and those from 4 on keep their
    // place.
    const int32_t expect[kCfgDbEntries] = {103, 100, 101, 102, 104, 105, 106, 107, 108, 109};
    for (int e = 0; e < kCfgDbEntries; ++e) EXPECT_EQ(gRamPara.cfgDb[e].camera.exposure, expect[e]) << e;
    DB_BubleSort(10);   // out of range: nothing
    for (int e = 0; e < kCfgDbEntries; ++e) EXPECT_EQ(gRamPara.cfgDb[e].camera.exposure, expect[e]) << e;
}

}  // namespace
