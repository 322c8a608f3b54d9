// Illumination set-up and strobe on the PWM and GPIO models: which PWMs run with which
// duty, which enable pins the strobe drives, and what light the scene then gets.
#include <gtest/gtest.h>

#include <vector>

#include <hw/board.h>
#include <hw/bus.h>
#include <hw/pwm.h>
#include <hw/scene.h>

#include "acquisition/illumination.h"
#include "vx_test.h"

namespace {

// Byte offsets from the base of each PWM: the control register, whose bit 0 shows that it runs,
// the duty and the period.
constexpr uint32_t PWMCR = 0x00, PWMSAR = 0x0C, PWMPR = 0x10;

class IllumTest : public vxtest::KernelTest {
protected:
    // The four duties are percentages for levels 5, 3, 2 and 1 in that order. The first argument
    // picks the light: 1 white, 2 red, 4 outer. This is not the numbering of SetIllumType_HW,
    // where 3 is outer only and 4 is white with outer.
    void setUpLights() {
        init_IllumPWM();
        setIllmDuty(1, 90, 60, 40, 20);
        setIllmDuty(2, 80, 50, 30, 10);
        setIllmDuty(4, 70, 45, 25, 15);
    }
};

struct Pins { bool white, red, expn; };
Pins pins() { return {hwPinLevel(ILLUM_WHITE_PIN), hwPinLevel(ILLUM_RED_PIN), hwPinLevel(ILLUM_EXPN_PIN)}; }

TEST_F(IllumTest, SourceAndLevelPickPwmsDutiesAndPins) {
    // The duty fields hold register counts, not percentages; a light that is not used has 0 and is
    // not compared.
    struct Case { int source, level; bool pwm2, pwm3, pwm4; uint32_t white, red, expn; Pins on; };
    // A period is 1100 counts, so white at level 3 is 60% or 660 and outer 45% or 495. Red at
    // level 1 is 10% or 110, and outer at level 2 is 25% or 275.
    const Case kCases[] = {
        {4, 3, true, false, true, 660, 0, 495, {true, false, true}},   // white + outer, high
        {1, 5, true, false, false, 990, 0, 0, {true, false, false}},   // white, extreme
        {2, 1, false, true, false, 0, 110, 0, {false, true, false}},   // red, low
        {3, 2, false, false, true, 0, 0, 275, {false, false, true}},   // outer only, medium
    };
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "source " << c.source << " level " << c.level);
            setUpLights();
            // The level is stored directly, before the type is selected, because SetIllumType_HW
            // then programs the duties for that level.
            IllumBrightLev = static_cast<uint8_t>(c.level);
            SetIllumType_HW(c.source);
            EXPECT_EQ(IllumPWM.enable, 1);
            EXPECT_EQ((REG32(PWM2_BASE + PWMCR) & 1u) != 0, c.pwm2);
            EXPECT_EQ((REG32(PWM3_BASE + PWMCR) & 1u) != 0, c.pwm3);
            EXPECT_EQ((REG32(PWM4_BASE + PWMCR) & 1u) != 0, c.pwm4);
            if (c.pwm2) { EXPECT_EQ(REG32(PWM2_BASE + PWMSAR), c.white); }
            if (c.pwm3) { EXPECT_EQ(REG32(PWM3_BASE + PWMSAR), c.red); }
            if (c.pwm4) { EXPECT_EQ(REG32(PWM4_BASE + PWMSAR), c.expn); }
            // The PWM counts from 0 through this value, which makes a period of 1100 counts.
            EXPECT_EQ(REG32(PWM2_BASE + PWMPR), 1099u);
            Strobe_HW(1);
            Pins p = pins();
            EXPECT_EQ(p.white, c.on.white);
            EXPECT_EQ(p.red, c.on.red);
            EXPECT_EQ(p.expn, c.on.expn);
            Strobe_HW(0);
            p = pins();
            EXPECT_FALSE(p.white || p.red || p.expn);
        }
    });
}

TEST_F(IllumTest, ConstantStaysLitOffStaysDarkAndAboveFiveReadsAsOff) {
    runTask(100, [&] {
        setUpLights();
        SetIllumType_HW(1);
        // Level 4 is constant light: the strobe going off must leave the pin high.
        SetIllumBright_HW(4);
        Strobe_HW(0);
        EXPECT_TRUE(hwPinLevel(ILLUM_WHITE_PIN));
        SetIllumBright_HW(0);
        Strobe_HW(1);
        EXPECT_FALSE(hwPinLevel(ILLUM_WHITE_PIN));
        EXPECT_EQ(IllumPWM.enable, 0);
        // The level is kept and read back as 7, but the PWMs stay disabled and the strobe lights
        // nothing, just as with level 0.
        SetIllumBright_HW(7);
        EXPECT_EQ(GetIllumBright_HW(), 7);
        EXPECT_EQ(IllumPWM.enable, 0);
        Strobe_HW(1);
        EXPECT_FALSE(hwPinLevel(ILLUM_WHITE_PIN));
        // Half of the 1100 counts of a period.
        EXPECT_EQ(DutyCycle_PW(50), 550u);
    });
}

TEST_F(IllumTest, IlluminationOffMakesTheFrameDark) {
    runTask(100, [&] {
        uint8_t grey = 200;
        hwSceneSetImage(&grey, 1, 1, 1);
        // Without noise and with very little ambient light, the two brightness values depend
        // almost only on the strobe.
        hwSceneSetNoise(0);
        hwSceneSetAmbient(0.02);
        setUpLights();
        SetIllumType_HW(1);
        SetIllumBright_HW(3);
        hw::SceneShot s;
        s.arrayCols = s.cols = 16;
        s.arrayRows = s.rows = 16;
        s.exposureUs = 5000;
        // One byte for each of the 16 * 16 pixels that sceneRender fills.
        std::vector<uint8_t> frame(256);
        Strobe_HW(1);
        double lit = hw::sceneRender(s, frame.data());
        Strobe_HW(0);
        double dark = hw::sceneRender(s, frame.data());
        EXPECT_GT(lit, 50);
        EXPECT_LT(dark, 5);
        // The scene model keeps its settings beyond this test, so ambient light and noise are set
        // back to 1.
        hwSceneSetAmbient(1);
        hwSceneSetNoise(1);
    });
}

}  // namespace
