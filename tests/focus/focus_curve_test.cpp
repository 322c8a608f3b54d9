// The focus-curve matcher: its curve is the focus model's, its derivatives have the
// right limits, and its Gauss-Newton steps, applied by the caller, fit the curve to four
// measured points.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "focus/focus_curve.h"
#include "focus_fixture.h"

namespace {

using focustest::FocusTest;

uint32_t word(float f) {
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

TEST_F(FocusTest, TheMatcherCurveIsTheFocusModels) {
    runTask(100, [] {
        UpdateTheCurveParams(1);
        const FOCUS_CONTROL& f = FocusControlSystem;
        LowlevSetInitialGuess(word(f.curveA), word(f.curveB), word(f.curveC), word(f.curveD));
        for (float x : {20.0f, 60.0f, 110.0f, 510.0f}) EXPECT_FLOAT_EQ(TheCurveMatcher.DoMMF(x), DistToDioper(x)) << x;
        // Where x^D is far above B (a near distance with this lens's negative D) the curve
        // follows C and no longer A.
        EXPECT_NEAR(TheCurveMatcher.DoJ_C(0.001f), 1.0, 1e-4);
        EXPECT_NEAR(TheCurveMatcher.DoJ_A(0.001f), 0.0, 1e-4);
        LowlevDataSet(word(1.5f), 60, word(2.5f), 110, word(3.5f), 210, word(4.5f), 310);
        EXPECT_FLOAT_EQ(TheCurveMatcher.point[1].diopter, 2.5f);
        EXPECT_EQ(TheCurveMatcher.point[3].distance, 310);
    });
}

TEST_F(FocusTest, GaussNewtonStepsFitTheCurveToFourPoints) {
    runTask(100, [] {
        const HwLensOptics lens;
        CFocusCurve fit;
        fit.SetInitialGuess(static_cast<float>(lens.a), static_cast<float>(lens.b), static_cast<float>(lens.c),
                            static_cast<float>(lens.d));
        int x[4] = {60, 110, 210, 410};
        float y[4];
        for (int i = 0; i < 4; ++i) y[i] = fit.DoMMF(static_cast<float>(x[i]));
        fit.InputDataSet(y[0], x[0], y[1], x[1], y[2], x[2], y[3], x[3]);
        // Start a little off the lens and let the steps bring the curve back.
        fit.SetInitialGuess(static_cast<float>(lens.a * 1.05), static_cast<float>(lens.b * 0.95),
                            static_cast<float>(lens.c * 1.03), static_cast<float>(lens.d * 0.99));
        double start = 0;
        for (int i = 0; i < 4; ++i) start += std::fabs(fit.DoMMF(static_cast<float>(x[i])) - y[i]);
        EXPECT_GT(start, 0.1);
        for (int round = 0; round < 8; ++round) {
            ASSERT_EQ(fit.DoCurveMatch(), 0) << round;
            ASSERT_NE(fit.step, nullptr);
            fit.SetInitialGuess(fit.guessA + static_cast<float>((*fit.step)[0][0]),
                                fit.guessB + static_cast<float>((*fit.step)[1][0]),
                                fit.guessC + static_cast<float>((*fit.step)[2][0]),
                                fit.guessD + static_cast<float>((*fit.step)[3][0]));
        }
        ASSERT_EQ(fit.DoCurveMatch(), 0);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(x[i]);
            EXPECT_NEAR((*fit.delta)[i][0], 0, 1e-3);
            EXPECT_NEAR(fit.DoMMF(static_cast<float>(x[i])), y[i], 1e-3);
        }
        EXPECT_NEAR(fit.residual, 0, 4e-3);
        EXPECT_NEAR(fit.guessD, lens.d, 0.01);

        // Four points at one distance leave the normal equations singular: no step.
        fit.InputDataSet(1, 100, 1, 100, 1, 100, 1, 100);
        EXPECT_EQ(fit.DoCurveMatch(), -2);
        EXPECT_EQ(fit.step, nullptr);
    });
}

}  // namespace
