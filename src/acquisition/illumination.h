// Illumination: the PWM duty of each LED group for the configured light source and
// brightness level, from the factory-calibrated duty table, and the enable pins that
// the strobe switches per exposure.
//
// PWM2 white, PWM3 red, PWM4 the outer ring (expansion); enable pins 145, 181, 176;
// the green flood LED (109) may follow the strobe. Strobe_HW only writes pins and may
// be called at interrupt level; the set-up calls run in tasks.
#pragma once

#include <cstdint>

struct ILLUM_PWM {
    uint8_t enable;        // the light may be switched on
    uint8_t white[4];      // duty percent: extreme, high, medium, low
    uint8_t red[4];
    uint8_t expansion[4];
};
static_assert(sizeof(ILLUM_PWM) == 13);

extern ILLUM_PWM IllumPWM;
// Light source: 0 external strobe, 1 inner white, 2 inner red, 3 outer only, 4 white +
// outer, 5 red + outer. Level: 0 off, 1 low, 2 medium, 3 high, 4 constant, 5 extreme.
extern uint8_t IllumType;
extern uint8_t IllumBrightLev;
extern uint8_t useGreenFloodAsStrobe;
extern uint32_t _PWM_CTRL_WHT, _PWM_CTRL_RED, _PWM_CTRL_EXPN;
extern uint32_t _PWM_DUTY_WHT, _PWM_DUTY_RED, _PWM_DUTY_EXPN;
extern uint32_t _PWM_PERIOD_WHT, _PWM_PERIOD_RED, _PWM_PERIOD_EXPN;

constexpr uint32_t PWM2_BASE = 0x02084000, PWM3_BASE = 0x02088000, PWM4_BASE = 0x0208C000;
constexpr int ILLUM_WHITE_PIN = 145, ILLUM_RED_PIN = 181, ILLUM_EXPN_PIN = 176, GREEN_FLOOD_PIN = 109;

// PWMs disabled and set up (high-frequency clock, period 1099), the duty table copied
// from the factory record; the enable pins made outputs, low.
void init_IllumPWM();
void pwm_init();
// Lights off, the source stored, the current level applied again.
void SetIllumType_HW(int source);
// Applies the level to the current source's PWMs; returns the last sample written. A
// level of 0 or above 5 is off: the enable byte is cleared and the lights switched off.
uint32_t SetIllumBright_HW(int level);
int GetIllumBright_HW();
// Switches the enable pins (level 4 keeps them on; level 0 or a cleared enable byte
// keeps them off).
void Strobe_HW(int on);
void SetGreenFloodAsStrobe(int on);
int GetGreenFloodAsStrobe();
uint32_t DutyCycle_PW(uint32_t percent);   // 11 x percent (0..1100)
int AdjLowPowerPW(int argument);

// Shell.
int setIllmDuty(int group, int extreme, int high, int medium, int low);   // group 1 white, 2 red, 4 expansion
int getIllmDuty(int group);
uint32_t test_PWM(int groups, int prescaler, int duty);
int printPWMreg(uint32_t base);
