// The focus model: a focal distance becomes the drive code the board's lens needs at
// each temperature (and the lens then focuses there), the conversion steps by hand, and
// the lens constants the factory record gives, with their fallbacks.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "focus_fixture.h"

namespace {

using focustest::FocusTest;

// The standard-density curve at x millimetres (zero offset included), by hand.
constexpr float kCurveAt10 = 47.0738258f;
// 35.9 is the zero offset of 10 mm plus 25.9 mm, the distance used for 1.00 inch.
constexpr float kCurveAt35_9 = 21.7419567f;
constexpr float kCurveAt110 = 5.64858866f;

// Checks the whole chain at several temperatures: the computed code against the simulated optics,
// the code that reaches the lens, and the distance at which that lens then focuses.
TEST_F(FocusTest, ADistanceGivesTheLensItsCodeAtEveryTemperatureAndTheLensFocusesThere) {
    runTask(100, [] {
        // The focus must be started before the temperatures are set: the fixture posts a
        // temperature to it only once lensLock exists.
        startFocus();
        for (int t : {5, 25, 35, 60}) {
            setLensTemperature(t);
            for (int mm : {60, 100, 200, 300, 500}) {
                SCOPED_TRACE(std::to_string(t) + " C, " + std::to_string(mm) + " mm");
                uint16_t code = DistanceToDriveMath(static_cast<uint16_t>(mm), 0, nullptr);
                // The code the optics would choose, within the thermistor's one degree.
                EXPECT_NEAR(code, hwLensCodeFor(mm), 1);
                // DistanceToDriveMath above only computes the code; focus_set drives the lens, and
                // the driver must end up holding that same code.
                ASSERT_EQ(focus_set(static_cast<uint16_t>(mm), 0), 0);
                EXPECT_EQ(hwLensStatus().dac, code);
                EXPECT_NEAR(hwLensFocusMm(), mm, mm * 0.02);
            }
        }
        // A warmer lens needs another code for the same distance.
        setLensTemperature(5);
        uint16_t cold = DistanceToDriveMath(100, 0, nullptr);
        setLensTemperature(60);
        // The gap must exceed 5 codes, well beyond the one code of tolerance allowed above, so it
        // cannot be mere rounding.
        EXPECT_GT(std::abs(DistanceToDriveMath(100, 0, nullptr) - cold), 5);
    });
}

TEST_F(FocusTest, TheConversionStepsByHand) {
    runTask(100, [] {
        // With the shift on, the curve would be read at a temperature-dependent x and the
        // constants worked out by hand would not apply. The change takes effect through the reload
        // on the next line.
        gRamFactory.opticalRevision = 1;   // no temperature shift of the distance
        UpdateTheCurveParams(1);
        EXPECT_FLOAT_EQ(DistToDioper(110), kCurveAt110);
        float d = 0;
        DistanceToDriveMath(0, 0, &d);      // 0 mm is the curve at the zero offset
        EXPECT_FLOAT_EQ(d, kCurveAt10);
        DistanceToDriveMath(100, 1, &d);    // 1.00 inch is 25.9 mm, not 25 or 26
        EXPECT_FLOAT_EQ(d, kCurveAt35_9);
        // The conversion also leaves its diopters in the shared focus state, besides the optional
        // output pointer.
        EXPECT_FLOAT_EQ(FocusControlSystem.diopter, kCurveAt35_9);

        EXPECT_NEAR(V0D_T_25H0(25), 40.0825, 1e-9);
        EXPECT_NEAR(ST_25H0(25), 0.8367000022932917, 1e-12);
        // The voltage is diopters over the slope at that temperature, plus the zero-diopter
        // voltage: 5 / 0.8367 + 40.0825 is about 46.06 V. The next check inverts it.
        EXPECT_NEAR(Volts_ForDioptAtTemp_25H0(5, 25), 5 / 0.8367000022932917 + 40.0825, 1e-4);
        EXPECT_NEAR(DiopterOutFor_T_V_25H0(25, Volts_ForDioptAtTemp_25H0(5, 25)), 5, 1e-5);

        const float step = (70.0f - 24.4f) / 1023.0f;
        // Half a step is rounded up.
        const float halfway = static_cast<float>(24.4 + static_cast<double>(step) * 511.5);
        struct Case { float volts; uint16_t code; };
        // Codes 0 to 1023 span 24.4 V to 70 V, about 0.0446 V each. Voltages outside are clamped
        // to the nearer end, 511.5 steps become 512, and NaN gives 0, the lowest drive.
        const Case kCases[] = {{10.0f, 0},    {24.4f, 0},     {24.4f + step * 100, 100},
                               {halfway, 512}, {70.0f, 1023}, {99.0f, 1023},
                               {std::numeric_limits<float>::quiet_NaN(), 0}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.volts);
            EXPECT_EQ(DACFromVolts(c.volts), c.code);
        }
        EXPECT_FLOAT_EQ(VoltsFromDAC(0), 24.4f);
        EXPECT_FLOAT_EQ(VoltsFromDAC(1023), 70.0f);
    });
}

TEST_F(FocusTest, UnitConversionsRoundOrTruncate) {
    struct Case { int (*f)(int); int in, out; };
    // Inches are in hundredths. The Cover functions round and the AC_ ones truncate: 100 mm is
    // 393.7 and gives 394 or 393, 400 is 101.6 mm and gives 102 or 101. 2000 is exactly 508 mm, so
    // both must agree.
    const Case kCases[] = {
        {CoverMMToInches, 100, 394},    {CoverMMToInches, 0, 0},        {CoverInchToMMs, 400, 102},
        {CoverInchToMMs, 1, 0},         {AC_CoverMMToInches, 100, 393}, {AC_CoverInchToMMs, 400, 101},
        {CoverInchToMMs, 2000, 508},    {AC_CoverInchToMMs, 2000, 508},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.f(c.in), c.out);
    }
    EXPECT_FLOAT_EQ(fCoverInchToMMs(100), 25.9f);
}

TEST_F(FocusTest, TheFactoryRecordsConstantsAndTheirFallbacks) {
    runTask(100, [] {
        const FOCUS_CONTROL& f = FocusControlSystem;
        struct FullScale { float stored, used; };
        // A stored full scale of 45.5 V is used as it is. Zero, negative values, 100 and above,
        // and NaN give 70 V instead.
        const FullScale kFullScale[] = {{45.5f, 45.5f}, {0.0f, 70.0f}, {-1.0f, 70.0f}, {100.0f, 70.0f},
                                        {150.0f, 70.0f}, {std::numeric_limits<float>::quiet_NaN(), 70.0f}};
        for (const FullScale& c : kFullScale) {
            SCOPED_TRACE(c.stored);
            gRamFactory.maxVolt = c.stored;
            UpdateTheCurveParams(1);
            EXPECT_FLOAT_EQ(f.fullScaleVolts, c.used);
        }

        struct Delays { uint32_t d0, d25, d85, u0, u25, u85; };
        // The three delays stand or fall together: one value of 1000 or more replaces the whole
        // set with 120, 35 and 25, even where the other two are good. 999 is still accepted.
        const Delays kDelays[] = {{100, 50, 25, 100, 50, 25}, {1000, 50, 25, 120, 35, 25}, {100, 999, 25, 100, 999, 25},
                                  {100, 50, 5000, 120, 35, 25}};
        for (const Delays& c : kDelays) {
            SCOPED_TRACE(c.d0 + c.d25 + c.d85);
            gRamFactory.lensDelay0 = c.d0;
            gRamFactory.lensDelay25 = c.d25;
            gRamFactory.lensDelay85 = c.d85;
            UpdateTheCurveParams(1);
            EXPECT_EQ(f.lensDelay0, c.u0);
            EXPECT_EQ(f.lensDelay25, c.u25);
            EXPECT_EQ(f.lensDelay85, c.u85);
        }

        // Revisions 0 and 1 never shift; only revision 4 has the lens options.
        struct Revision { uint8_t rev; uint8_t shiftOn; float perDegree; int32_t tempOffsetOn, hiRes; };
        // The record asks for all the features throughout the loop, so the differences between
        // rows come from the revision alone.
        const Revision kRevisions[] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {2, 1, 0.12f, 0, 0},
                                       {3, 1, 0.12f, 0, 0}, {4, 1, 0.12f, 1, 1}};
        gRamFactory.otherCoefStatus = 1;
        gRamFactory.otherCoef = 0.12f;
        gRamFactory.lensOptions = 5;   // high resolution and the temperature offset
        gRamFactory.tempOffsetDelta = -4.0f;
        for (const Revision& c : kRevisions) {
            SCOPED_TRACE(c.rev);
            gRamFactory.opticalRevision = c.rev;
            UpdateTheCurveParams(1);
            EXPECT_EQ(f.coefShiftEnabled, c.shiftOn);
            EXPECT_FLOAT_EQ(f.coefShiftPerDegree, c.perDegree);
            EXPECT_EQ(f.tempOffsetEnabled, c.tempOffsetOn);
            EXPECT_EQ(f.highResControl, c.hiRes);
            EXPECT_EQ(IsTouchyLensNeedsPrecision(), c.hiRes);
            EXPECT_FLOAT_EQ(TempErrorAdjustToUse(), c.tempOffsetOn ? -4.0f : 0.0f);
        }
        // The revision is still 4 from the last row, so this shows that the shift needs the
        // record's status flag as well as a suitable revision.
        gRamFactory.otherCoefStatus = 0;
        UpdateTheCurveParams(1);
        EXPECT_EQ(f.coefShiftEnabled, 0);
        EXPECT_FLOAT_EQ(f.coefShiftPerDegree, 0);

        // Offsets from 0 to 199 mm are taken; 200 and -5 lie just outside or below and give the
        // default of 10.
        for (int32_t stored : {10, 199, 200, -5}) {
            SCOPED_TRACE(stored);
            gRamFactory.lensZeroOffset = stored;
            UpdateTheCurveParams(1);
            EXPECT_EQ(f.zeroOffset, stored >= 0 && stored <= 199 ? static_cast<uint32_t>(stored) : 10u);
        }

        // The curve-set selector; without reloadAll only the curve changes.
        gRamFactory.adjCurve[0] = 1.5f;
        gRamFactory.adjCurveStatus = 1;
        gRamFactory.maxVolt = 50.0f;
        // The full scale is still 70 V here, from the NaN left in maxVolt earlier. The new 50 V is
        // in the record but must not be picked up by a reload of the curve alone.
        UpdateTheCurveParams(0);
        EXPECT_FLOAT_EQ(f.curveA, 1.5f);
        EXPECT_NE(f.fullScaleVolts, 50.0f);
        gRamFactory.adjCurveStatus = 0;
        UpdateTheCurveParams(0);
        EXPECT_FLOAT_EQ(f.curveA, gRamFactory.baseCurve[0]);
    });
}

TEST_F(FocusTest, ASecondStartOnlyReloadsTheCurve) {
    runTask(100, [] {
        startFocus();
        EXPECT_EQ(FocusControlSystem.focusAllowed, 1);
        // The semaphore is kept to compare after the second start: a new one would leave a task
        // that holds or waits on the old one without mutual exclusion.
        SEM_ID lock = FocusControlSystem.lensLock;
        ASSERT_NE(lock, nullptr);
        gRamFactory.baseCurve[0] = -2.0f;
        // -1 means already started, not that nothing happened: the curve is still reloaded from
        // the record.
        EXPECT_EQ(InitFocusControl(), -1);
        EXPECT_EQ(FocusControlSystem.lensLock, lock);
        EXPECT_FLOAT_EQ(FocusControlSystem.curveA, -2.0f);
        // The factory setter of the base curve reloads it too.
        FPM_SetOpticalBaseCurve("-3.5", "0.03", "60", "-1.2");
        EXPECT_FLOAT_EQ(FocusControlSystem.curveA, -3.5f);
        EXPECT_FLOAT_EQ(FocusControlSystem.curveD, -1.2f);
    });
}

TEST_F(FocusTest, TheFactoryRangeCheckReportsEachEdge) {
    runTask(100, [] {
        UpdateTheCurveParams(1);
        // 2 to 20 inches: 51 mm needs about 12.7 diopters, 508 mm about -1.9.
        struct Case { float maxD, minD; int result; bool nearFail, farFail; };
        // The result adds 1 for the near edge and 2 for the far one. Near fails when its diopters
        // exceed maxD, as 12.7 does with 5; far fails when its diopters fall below minD, as -1.9
        // does with 0.
        const Case kCases[] = {{15.5f, -5.0f, 0, false, false}, {5.0f, -5.0f, 1, true, false},
                               {15.5f, 0.0f, 2, false, true}, {5.0f, 0.0f, 3, true, true}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.result);
            float nearD = 0, farD = 0;
            testing::internal::CaptureStdout();
            EXPECT_EQ(FactoryFocusRangeCheck(c.maxD, &nearD, c.minD, &farD), c.result);
            std::string out = testing::internal::GetCapturedStdout();
            // The range of 200 to 2000 hundredths of an inch becomes 51 and 508 mm, and the curve
            // is read with the zero offset of 10 added. Both values are returned even when an edge
            // fails.
            EXPECT_FLOAT_EQ(nearD, DistToDioper(10 + 51));
            EXPECT_FLOAT_EQ(farD, DistToDioper(10 + 508));
            size_t nearAt = out.find("Inside Edge Lens Out Of Range - FAIL\r\n");
            size_t farAt = out.find("Outside Edge Lens Out Of Range - FAIL\r\n");
            size_t range = out.find("DIOPTER RANGE: IN(@51mm)=");
            EXPECT_EQ(nearAt != std::string::npos, c.nearFail) << out;
            EXPECT_EQ(farAt != std::string::npos, c.farFail) << out;
            ASSERT_NE(range, std::string::npos) << out;
            if (c.nearFail) {
                // The failure lines must come before the range line, which is printed in every
                // case.
                EXPECT_LT(nearAt, range);
            }
            if (c.farFail) {
                EXPECT_LT(farAt, range);
            }
            EXPECT_NE(out.find("OUT(@508mm)="), std::string::npos) << out;
        }
    });
}

}  // namespace
