/*
 * Sets how brightly the LED groups shine and gates them for an exposure. The work is split in two:
 * SetIllumBright_HW turns the stored source and a level into PWM duties and enable bits, while
 * Strobe_HW switches the light through the enable pins and leaves the PWMs alone. Both rely on
 * IllumType, IllumBrightLev and IllumPWM.enable. init_IllumPWM has to run first, because it loads
 * the duty table and the control shadows on which later register writes build.
 */
#include "acquisition/illumination.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "board/gpio.h"
#include "focus/factory_params.h"
#include "hw/bus.h"

namespace {

enum : uint32_t { PWMCR = 0x00, PWMSR = 0x04, PWMIR = 0x08, PWMSAR = 0x0C, PWMPR = 0x10, PWMCNR = 0x14 };
constexpr uint32_t CR_EN = 1u << 0, CR_REPEAT_MASK = 3u << 1, CR_PRESCALER_MASK = 0xFFFu << 4,
                   CR_CLKSRC_MASK = 3u << 16, CR_CLKSRC_HIGHFREQ = 2u << 16;
constexpr uint32_t SR_FLAGS = 0x78;   // bits 3-6
constexpr uint32_t kPeriod = 1099;

enum Group { WHITE, RED, EXPN };
struct PwmChannel { uint32_t base; uint32_t* ctrl; uint32_t* duty; uint32_t* period; };
// Indexed by Group; test_PWM also maps bit g of its mask to entry g, so the order of the rows
// matters.
const PwmChannel kPwm[3] = {
    {PWM2_BASE, &_PWM_CTRL_WHT, &_PWM_DUTY_WHT, &_PWM_PERIOD_WHT},
    {PWM3_BASE, &_PWM_CTRL_RED, &_PWM_DUTY_RED, &_PWM_PERIOD_RED},
    {PWM4_BASE, &_PWM_CTRL_EXPN, &_PWM_DUTY_EXPN, &_PWM_PERIOD_EXPN},
};

bool usesWhite(int s) { return s == 1 || s == 4; }
bool usesRed(int s) { return s == 2 || s == 5; }
bool usesOuter(int s) { return s >= 3 && s <= 5; }

// Index into the duty bytes (extreme, high, medium, low) for a level 1..5.
int dutySlot(int level) {
    switch (level) {
    case 1: return 3;
    case 2: return 2;
    case 3: case 4: return 1;
    default: return 0;
    }
}

uint8_t* duties(Group g) {
    return g == WHITE ? IllumPWM.white : g == RED ? IllumPWM.red : IllumPWM.expansion;
}

// Changes the enable bit in the shadow and writes the whole register from it, so the clock and
// prescaler bits survive only if the shadow is up to date.
void setEnable(Group g, bool on) {
    const PwmChannel& p = kPwm[g];
    *p.ctrl = on ? (*p.ctrl | CR_EN) : (*p.ctrl & ~CR_EN);
    hwWrite32(p.base + PWMCR, *p.ctrl);
}

// Reads the duty table at the time of the call, so an edit by setIllmDuty reaches the hardware
// with the next level change.
uint32_t writeDuty(Group g, int level) {
    const PwmChannel& p = kPwm[g];
    *p.duty = DutyCycle_PW(duties(g)[dutySlot(level)]);
    hwWrite32(p.base + PWMSAR, *p.duty);
    return *p.duty;
}

void pin(int number, bool high) {
    if (high) SetGpioPin(number);
    else ClrGpioPin(number);
}

}  // namespace

ILLUM_PWM IllumPWM;
uint8_t IllumType;
uint8_t IllumBrightLev;
uint8_t useGreenFloodAsStrobe;
uint32_t _PWM_CTRL_WHT, _PWM_CTRL_RED, _PWM_CTRL_EXPN;
uint32_t _PWM_DUTY_WHT, _PWM_DUTY_RED, _PWM_DUTY_EXPN;
uint32_t _PWM_PERIOD_WHT, _PWM_PERIOD_RED, _PWM_PERIOD_EXPN;

// The sum is done in integers: 45 percent gives (49500 + 50) / 100 = 495, and 100 percent gives
// 1100, one above kPeriod.
uint32_t DutyCycle_PW(uint32_t percent) { return (percent * 1100 + 50) / 100; }

void init_IllumPWM() {
    for (const PwmChannel& p : kPwm) {
        *p.ctrl = hwRead32(p.base + PWMCR) & ~CR_EN;
        hwWrite32(p.base + PWMCR, *p.ctrl);
        hwWrite32(p.base + PWMSR, SR_FLAGS);
        *p.ctrl = (*p.ctrl & ~(CR_REPEAT_MASK | CR_PRESCALER_MASK | CR_CLKSRC_MASK)) | CR_CLKSRC_HIGHFREQ | (1u << 4);
        // The channel is configured with its enable bit still clear; SetIllumBright_HW sets that
        // bit later for the groups in use.
        hwWrite32(p.base + PWMCR, *p.ctrl);
        *p.period = kPeriod;
        hwWrite32(p.base + PWMPR, kPeriod);
    }
    std::memcpy(IllumPWM.white, gRamFactory.illumWhite, 4);
    std::memcpy(IllumPWM.red, gRamFactory.illumRed, 4);
    std::memcpy(IllumPWM.expansion, gRamFactory.illumExt, 4);
    // The enable pins are outputs and start dark.
    for (int p : {ILLUM_WHITE_PIN, ILLUM_RED_PIN, ILLUM_EXPN_PIN}) {
        // The level is cleared before the pin becomes an output, so that it does not start by
        // driving an old high level.
        ClrGpioPin(p);
        SetPinDirection(p, 2);
    }
}

void pwm_init() { init_IllumPWM(); }

void SetIllumType_HW(int source) {
    // With the enable byte cleared, Strobe_HW(0) darkens the pins even at level 4, where it would
    // otherwise keep them lit. SetIllumBright_HW sets the byte again if the level is not off.
    IllumPWM.enable = 0;
    Strobe_HW(0);
    IllumType = static_cast<uint8_t>(source);
    SetIllumBright_HW(IllumBrightLev);
}

// A level above 5 is read as off, the same as 0 (enable byte cleared, lights off), so the
// lights always agree with the stored level.
uint32_t SetIllumBright_HW(int level) {
    // A negative level is still off after the cast: -1 is stored as 255, which Strobe_HW also
    // treats as off.
    IllumBrightLev = static_cast<uint8_t>(level);
    IllumPWM.enable = 1;
    bool off = level <= 0 || level > 5;
    int source = IllumType;
    uint32_t last = 0;
    if (source == 0 || source > 5) {
        // External strobe: nothing of ours to dim.
        if (off) { IllumPWM.enable = 0; Strobe_HW(0); }
        setEnable(EXPN, false);
        return last;
    }
    if (off) {
        IllumPWM.enable = 0;
        Strobe_HW(0);
        // The duties stay as they were, since the pins make the dark. The value returned is the
        // outer group's, the last one written.
        for (const PwmChannel& p : kPwm) { hwWrite32(p.base + PWMSAR, *p.duty); last = *p.duty; }
    } else {
        // For the two-group sources the outer duty is written last and so is returned: source 4 at
        // level 2 with an outer medium duty of 60 returns 660.
        if (usesWhite(source)) last = writeDuty(WHITE, level);
        if (usesRed(source)) last = writeDuty(RED, level);
        if (usesOuter(source)) last = writeDuty(EXPN, level);
    }
    // This also runs when the level is off, so the source's PWMs keep running behind low pins.
    // White and red are only switched on here; the outer PWM is switched both ways.
    if (usesWhite(source)) setEnable(WHITE, true);
    if (usesRed(source)) setEnable(RED, true);
    setEnable(EXPN, usesOuter(source));
    return last;
}

int GetIllumBright_HW() { return IllumBrightLev; }

void Strobe_HW(int on) {
    // The green LED follows the raw request, before level and enable byte are considered, so it
    // also flashes while the illumination is off.
    if (useGreenFloodAsStrobe) pin(GREEN_FLOOD_PIN, on != 0);
    bool lit = on != 0;
    if (IllumBrightLev == 0 || IllumBrightLev > 5) lit = false;
    else if (IllumBrightLev == 4) lit = true;   // constant: lit between exposures too
    int s = IllumType;
    // The enable byte outranks the constant level: when it is cleared, level 4 goes dark too.
    if (!IllumPWM.enable || !lit) {
        pin(ILLUM_WHITE_PIN, false);
        pin(ILLUM_RED_PIN, false);
        pin(ILLUM_EXPN_PIN, false);
        return;
    }
    // All three pins are written, so a group that the source does not use goes low. Source 5 at
    // level 4 gives red and outer high and white low, even for on = 0.
    pin(ILLUM_WHITE_PIN, usesWhite(s));
    pin(ILLUM_RED_PIN, usesRed(s));
    pin(ILLUM_EXPN_PIN, usesOuter(s));
}

void SetGreenFloodAsStrobe(int on) { useGreenFloodAsStrobe = on ? 1 : 0; }
int GetGreenFloodAsStrobe() { return useGreenFloodAsStrobe; }
int AdjLowPowerPW(int argument) { return argument; }

// Changes the table alone; the light follows when SetIllumBright_HW next writes the duties.
int setIllmDuty(int group, int extreme, int high, int medium, int low) {
    uint8_t* d = group == 1 ? IllumPWM.white : group == 2 ? IllumPWM.red : group == 4 ? IllumPWM.expansion : nullptr;
    if (d == nullptr) return -1;
    d[0] = static_cast<uint8_t>(extreme);
    d[1] = static_cast<uint8_t>(high);
    d[2] = static_cast<uint8_t>(medium);
    d[3] = static_cast<uint8_t>(low);
    return 0;
}

int getIllmDuty(int group) {
    const char* fmt = group == 1 ? "\n\rWhite: EXTRM = %3d HIGH = %3d MED = %3d LOW = %3d\n\r"
                    : group == 2 ? "\n\rRed: EXTRM = %3d HIGH = %3d MED = %3d LOW = %3d\n\r"
                    : group == 4 ? "\n\rExp: EXTRM = %3d HIGH = %3d MED = %3d LOW = %3d\n\r" : nullptr;
    if (fmt == nullptr) return -1;
    const uint8_t* d = group == 1 ? IllumPWM.white : group == 2 ? IllumPWM.red : IllumPWM.expansion;
    std::printf(fmt, d[0], d[1], d[2], d[3]);
    return 0;
}

// Bits 0, 1 and 2 of groups pick white, red and outer, so 5 runs white and outer with the same
// duty. Each channel is stopped, reprogrammed and restarted, and the shadows are kept in step. The
// enable pins are not touched, so light appears only where a pin is already high. Returns the
// sample of the last channel, or 0 when none was programmed.
uint32_t test_PWM(int groups, int prescaler, int duty) {
    if ((groups & 3) == 3) return 0;   // white and red share the inner LEDs: one at a time
    uint32_t last = 0;
    for (int g = 0; g < 3; ++g) {
        if (!(groups & (1 << g))) continue;
        const PwmChannel& p = kPwm[g];
        *p.ctrl &= ~CR_EN;
        hwWrite32(p.base + PWMCR, *p.ctrl);
        hwWrite32(p.base + PWMSR, SR_FLAGS);
        *p.ctrl = (*p.ctrl & ~(CR_PRESCALER_MASK | CR_CLKSRC_MASK)) |
                  ((static_cast<uint32_t>(prescaler) & 0xFFFu) << 4) | CR_CLKSRC_HIGHFREQ;
        hwWrite32(p.base + PWMCR, *p.ctrl);
        *p.period = kPeriod;
        hwWrite32(p.base + PWMPR, kPeriod);
        *p.duty = last = DutyCycle_PW(static_cast<uint32_t>(duty));
        hwWrite32(p.base + PWMSAR, *p.duty);
        *p.ctrl |= CR_EN;
        hwWrite32(p.base + PWMCR, *p.ctrl);
    }
    return last;
}

// Takes a PWM base address and reads the hardware itself, so the output can be compared with the
// shadows.
int printPWMreg(uint32_t base) {
    std::printf("control = 0x%X\n\r", hwRead32(base + PWMCR));
    std::printf("status = 0x%X\n\r", hwRead32(base + PWMSR));
    std::printf("interrupt = 0x%X\n\r", hwRead32(base + PWMIR));
    std::printf("sample = 0x%X\n\r", hwRead32(base + PWMSAR));
    std::printf("period = 0x%X\n\r", hwRead32(base + PWMPR));
    std::printf("count = 0x%X\n\r", hwRead32(base + PWMCNR));
    return 0;
}
