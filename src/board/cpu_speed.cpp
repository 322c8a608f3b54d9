/*
 * Turns a requested frequency into a PLL multiplier, core voltage and post divider, and lowers the
 * divider step when the die gets hot. The application path (QuickSetCoreSpeedShift) and the
 * protection path (SaveMyLifeCode) share the request, the last protection step, OverrideActive and
 * the private step count, and both end in writeDivider, which also updates the timers.
 * TempMonitorTask feeds the protection: it calibrates once, then converts each finished sensor
 * reading to degrees, passes it to SaveMyLifeCode and then to the registered callbacks.
 * Calibration has to come before the first conversion, because the conversion uses the counts it
 * stores.
 */
#include "board/cpu_speed.h"

#include <cstdio>

#include <intLib.h>
#include <taskLib.h>

#include "board/board_state.h"
#include "board/poll_pause.h"
#include "board/regs.h"
#include "board/sys_timer.h"

uint32_t RequestedSpeedForApp = 2;
uint32_t OriginalAppDefinedSpeed = 2;
uint32_t ProtectionASsignedTemp = 3;
uint8_t OverrideActive = 0;
// 70 is what GetCPUTemp reports until the first measurement finishes. It also stays when the two
// calibration counts are equal and no temperature can be computed.
int32_t CurrentCPUTemp = 70;
uint32_t CurrentCPUTempCountRaw = 0;
uint32_t RoomCount = 0, HotCount = 0, HotTemp = 0;
int WaitForLDOSkip = 0;
DIE_TEMP_CALLBACK DieTempCallbacks[DIE_TEMP_CALLBACKS];

namespace {

constexpr uint32_t kRefHz = 12000000;
constexpr uint32_t kReg0BrownOut = 1u << 3;   // ANA_MISC2: core regulator still ramping
constexpr int kPollLimit = 1000000;

// Steps the protection currently takes off the application's step (0 when cool).
int thermalSteps = 0;

// Post divider field (divide by field + 1) of a step.
uint32_t dividerOf(uint32_t step) {
    switch (step) {
    case 0: return 4;
    case 1: return 2;
    case 2: return 1;
    default: return 0;
    }
}

// The step table of the application path: 0, 2, 3 (and 4 as 3); anything else is 1.
uint32_t appStep(uint32_t step) {
    switch (step) {
    case 0: return 0;
    case 2: return 2;
    case 3: case 4: return 3;
    default: return 1;
    }
}

// The step table of the protection: 0 and above 4 (a wrapped negative step) is 0.
uint32_t protectionStep(uint32_t step) {
    switch (step) {
    case 1: return 1;
    case 2: return 2;
    case 3: case 4: return 3;
    default: return 0;
    }
}

// The divider goes first because SystemConfigForCPUFreq reads the clock registers back to find the
// new frequency.
void writeDivider(uint32_t step) {
    hwWrite32(imx6::CCM_CACRR, dividerOf(step));
    SystemConfigForCPUFreq();
}

// Serialises the divider writers ("TempMon" and the application's tasks); the section
// never blocks, so holding the CPU is the cheapest lock on this one-core board.
struct DividerLock {
    DividerLock() { taskLock(); }
    ~DividerLock() { taskUnlock(); }
};

// Gives up after kPollLimit rounds, so a bit that stays set cannot hold the caller forever.
void pollClear(uint32_t address, uint32_t bit) {
    for (int i = 0; i < kPollLimit && (hwRead32(address) & bit); ++i) boardPollPause(100);
}

void pollSet(uint32_t address, uint32_t bit) {
    for (int i = 0; i < kPollLimit && !(hwRead32(address) & bit); ++i) boardPollPause(100);
}

void printFreqIfUp() {
    if (GlobalVessimohw2Done) WhatIsCurretCPUFreq();
}

void MonitorTempToShell(int celsius) { std::printf("%dC\r\n", celsius); }

}  // namespace

// ---- clocks ---------------------------------------------------------------------------------

uint32_t GetCurrentCPUFreq() {
    // Multiplier 66 with divider field 1 gives 12 MHz x 66 / 2 = 396 MHz.
    uint32_t pll = hwRead32(imx6::ANADIG_PLL_ARM) & imx6::PLL_ARM_DIV_MASK;
    uint32_t podf = hwRead32(imx6::CCM_CACRR) & 7u;
    return static_cast<uint32_t>(static_cast<uint64_t>(kRefHz) * pll / (podf + 1));
}

uint32_t GetCurrentSpeedForApp() { return RequestedSpeedForApp; }
int GetCPUTemp() { return CurrentCPUTemp; }

// The timer clock is taken as half the core clock, so a 396 MHz core gives 198 MHz. Call this
// after any change of PLL or divider; otherwise ticks and delays run at the old scale.
void SystemConfigForCPUFreq() {
    SetMPCoreTimerClk(GetCurrentCPUFreq() / 2);
    ShoreUpTimersDueToCLKChange();
}

// The bypass bit goes in with the new multiplier and comes off only after the wait for lock, which
// keeps the core off the PLL output while it settles. SetCPUFreq raises the divider to /4 before
// calling this and sets the timers afterwards; this function does neither.
void ChangeARM_pllSafe(uint32_t multiplier) {
    uint32_t pll = hwRead32(imx6::ANADIG_PLL_ARM);
    pll = (pll & ~imx6::PLL_ARM_DIV_MASK) | (multiplier & imx6::PLL_ARM_DIV_MASK) | imx6::PLL_ARM_BYPASS;
    hwWrite32(imx6::ANADIG_PLL_ARM, pll);
    pollSet(imx6::ANADIG_PLL_ARM, imx6::PLL_ARM_LOCK);
    hwWrite32(imx6::ANADIG_PLL_ARM, pll & ~imx6::PLL_ARM_BYPASS);
}

// Stores the request even while the core is held down, so the protection knows which step to
// return to. With thermalSteps at 2, a request of 3 is applied as 1. With 3 steps off a request of
// 1, the result is -2, which wraps to 254 and becomes step 0.
void QuickSetCoreSpeedShift(uint32_t step) {
    DividerLock lock;
    RequestedSpeedForApp = appStep(step);
    uint32_t applied = RequestedSpeedForApp;
    if (OverrideActive) {
        // A hot core stays as many steps below the request as the protection decided.
        applied = protectionStep(static_cast<uint32_t>(static_cast<int>(RequestedSpeedForApp) - thermalSteps) & 0xFF);
        // Recorded so that SaveMyLifeCode compares its next target with the step this change
        // really applied.
        ProtectionASsignedTemp = applied;
    }
    writeDivider(applied);
}

// Leaves RequestedSpeedForApp alone: the protection must not overwrite what the application asked
// for.
void QuickSetCoreSpeedShiftProtection(uint32_t step) {
    DividerLock lock;
    ProtectionASsignedTemp = protectionStep(step);
    writeDivider(ProtectionASsignedTemp);
}

// Looks for the smallest divider d that brings the multiplier into 54 to 108. For 400 MHz, d = 1
// gives 33, which is too low; d = 2 gives 400 / 6 = 66, so the PLL runs at 792 MHz and the core at
// 396 MHz. Integer division rounds the result down to what the PLL can reach.
void SetCPUFreq(uint32_t hz) {
    uint32_t m = hz / kRefHz;
    uint32_t d = 1;
    if (m > 108) {
        m = 108;
    } else {
        while (m <= 53) {
            ++d;
            m = hz / (kRefHz / d);
            if (m > 108) {
                m = 108;
                break;
            }
        }
    }
    const uint32_t target = hz > 350000000u ? 0x13 : 0x0A;   // 1.175 V, else 0.95 V

    // Interrupts stay locked until the timers match the new clock, because tick code running in
    // between would work with the wrong rate.
    int key = intLock();
    hwWrite32(imx6::CCM_CACRR, 3);   // /4 while the PLL moves
    uint32_t core = hwRead32(imx6::ANADIG_REG_CORE);
    // The regulator gets its new target and 400 us to settle before the PLL moves, so a higher
    // frequency starts on the higher voltage. WaitForLDOSkip leaves out only the status poll, not
    // this delay.
    hwWrite32(imx6::ANADIG_REG_CORE, (core & ~0x1Fu) | target);
    sysUsDelay(400);
    if (!WaitForLDOSkip) pollClear(imx6::ANADIG_ANA_MISC2, kReg0BrownOut);
    ChangeARM_pllSafe(m);
    hwWrite32(imx6::CCM_CACRR, (d - 1) & 7u);
    SystemConfigForCPUFreq();
    uint32_t step;
    // Maps the divider back to a speed step, so that the request and the hardware agree. For 180
    // MHz the PLL runs at 720 MHz with d = 4; step 0 then divides by 5 and leaves 144 MHz. Because
    // the step goes through QuickSetCoreSpeedShift, an active thermal hold still applies after a
    // frequency change.
    switch (d) {
    case 1: step = 3; break;
    case 2: step = 2; break;
    case 3: step = 1; break;
    case 4: step = 0; break;
    default: step = 2; break;
    }
    QuickSetCoreSpeedShift(step);   // the step table's divider: a /4 result ends at /5
    intUnlock(key);
}

int SetCoreSpeedMode(int mode) {
    uint32_t hz;
    switch (mode) {
    case 0: hz = 180000000; break;
    case 1: hz = 250000000; break;
    case 3: hz = 800000000; break;
    case 4: hz = 1000000000; break;
    default: hz = 400000000; break;
    }
    // Holds only until SetCPUFreq stores the step it derives: mode 4 ends with a request of 3, and
    // an unlisted mode such as 7 ends with 2.
    RequestedSpeedForApp = static_cast<uint32_t>(mode);
    SetCPUFreq(hz);
    return 0;
}

void InitCPU_Pll() { SetCoreSpeedMode(2); }

// Sets the PLL first and then the step, and keeps the resulting step as the base for
// ThrottleChangeBoost and ThrottleChangeReturn. A value above 800 MHz is replaced by 396 MHz at
// step 2, and 0 selects a default of its own.
void SetCPUFreqOnFactory(uint32_t hz) {
    if (hz > 800000000u) {
        SetCPUFreq(396000000);
        QuickSetCoreSpeedShift(2);
    } else if (hz == 0) {
        SetCPUFreq(198000000);
        QuickSetCoreSpeedShift(1);
    } else {
        SetCPUFreq(hz);
        QuickSetCoreSpeedShift(hz >= 650000000u ? 3 : hz > 325000000u ? 2 : 1);
    }
    OriginalAppDefinedSpeed = RequestedSpeedForApp;
}

// Counts from OriginalAppDefinedSpeed and not from the current request, so repeated boosts do not
// climb: a base of 1 gives 2 however often this is called.
void ThrottleChangeBoost() {
    if (RequestedSpeedForApp == 3) return;
    QuickSetCoreSpeedShift(OriginalAppDefinedSpeed + 1);
}

void ThrottleChangeReturn() { QuickSetCoreSpeedShift(OriginalAppDefinedSpeed); }

// ---- thermal protection ----------------------------------------------------------------------

void SaveMyLifeCode(int t) {
    if (t < 50) return;
    const int a = static_cast<int>(RequestedSpeedForApp);
    // From cool, one step comes off at 106 degrees. Once held, 104 still counts as 106 and keeps
    // the hold, and 103 releases it. The same offset makes a held core go to two steps at 107 and
    // three at 111.
    const int hot = OverrideActive ? t + 2 : t;   // 2 degrees of hysteresis while held down
    int n = 0;
    if (hot >= 113) n = 3;
    else if (hot >= 109) n = 2;
    else if (hot >= 106) n = 1;

    if (n > 0) {
        // With a request of 3 and n = 1, a recorded protection step of 2 only refreshes the state,
        // so the warning and the clock change are not repeated at every measurement.
        if (a - n == static_cast<int>(ProtectionASsignedTemp)) {
            thermalSteps = n;
            OverrideActive = 1;
            return;
        }
        if (GlobalVessimohw2Done)
            std::printf("WARNING: Current temp forcing CPU to -%d Freq Step...\r\n", n);
        thermalSteps = n;
        QuickSetCoreSpeedShiftProtection(static_cast<uint32_t>(a - n) & 0xFF);
        std::printf("CPU = %dC\r\n", t);
        printFreqIfUp();
        OverrideActive = 1;
        return;
    }
    if (!OverrideActive || static_cast<int>(ProtectionASsignedTemp) == a) {
        OverrideActive = 0;
        thermalSteps = 0;
        return;
    }
    OverrideActive = 0;
    thermalSteps = 0;
    if (GlobalVessimohw2Done) std::printf("WARNING: Temp Cooled, returning to Normal Freq...\r\n");
    // Forces the requested step itself, which lifts the reduction and leaves the recorded
    // protection step equal to the request.
    QuickSetCoreSpeedShiftProtection(static_cast<uint32_t>(a));
    std::printf("CPU = %dC\r\n", t);
    printFreqIfUp();
}

// One fuse word holds both calibration points: the room count in the top 12 bits, the hot count in
// the next 12 and the hot temperature in the low 8.
void TempMonitorCalibrate() {
    uint32_t fuse = hwRead32(imx6::OCOTP_ANA1);
    RoomCount = fuse >> 20;
    HotCount = (fuse >> 8) & 0xFFF;
    HotTemp = fuse & 0xFF;
    hwWrite32(imx6::ANADIG_TEMPSENSE0 + 8, imx6::TEMPSENSE0_POWER_DOWN);   // clear: power up
}

// Clears the measure bit through the clear address (+8) and then sets it through the set address
// (+4), so a new measurement starts even if the bit was still set.
void TempMonitorStartMeasure() {
    hwWrite32(imx6::ANADIG_TEMPSENSE0 + 8, imx6::TEMPSENSE0_MEASURE);
    hwWrite32(imx6::ANADIG_TEMPSENSE0 + 4, imx6::TEMPSENSE0_MEASURE);
}

int TempMonitorOnce() {
    uint32_t sense = hwRead32(imx6::ANADIG_TEMPSENSE0);
    if ((sense & imx6::TEMPSENSE0_FINISHED) == 0) return 0;
    const int c = static_cast<int>((sense >> 8) & 0xFFF);
    const int hotCount = static_cast<int>(HotCount);
    const int hotTemp = static_cast<int>(HotTemp);
    const int span = static_cast<int>(RoomCount) - hotCount;
    int t = CurrentCPUTemp;
    // Straight line through the hot point and the room point at 25 degrees, with the slope in
    // hundredths of a degree. With a hot point of 105 at count 1200 and a room count of 1400, the
    // slope is 8000 / 200 = 40; count 1250 gives 105 - 50 x 40 / 100 = 85.
    if (span != 0) t = hotTemp - ((c - hotCount) * ((100 * hotTemp - 2500) / span)) / 100;
    CurrentCPUTempCountRaw = static_cast<uint32_t>(c);
    CurrentCPUTemp = t;
    SaveMyLifeCode(t & 0xFF);
    // The loop variable is a copy of the slot, so the null test and the call use the same pointer
    // even if the slot is cleared in between. Callbacks run in the measuring task and delay the
    // next measurement while they work.
    for (DIE_TEMP_CALLBACK fn : DieTempCallbacks)
        if (fn != nullptr) fn(t);
    TempMonitorStartMeasure();
    return 1;
}

void TempMonitorTask() {
    TempMonitorCalibrate();
    taskDelay(200);
    TempMonitorStartMeasure();
    taskDelay(1000);
    for (;;) {
        TempMonitorOnce();
        taskDelay(1000);
    }
}

// Takes the first free slot without looking for duplicates: a function added twice is called twice
// per measurement.
int AddDieTempTickCallback(DIE_TEMP_CALLBACK fn) {
    int key = intLock();
    for (DIE_TEMP_CALLBACK& slot : DieTempCallbacks) {
        if (slot == nullptr) {
            slot = fn;
            intUnlock(key);
            return 1;
        }
    }
    intUnlock(key);
    return 0;
}

// Walks the whole table without stopping at the first match, so one call removes every
// registration of the function.
int RemoveDieTempTickCallback(DIE_TEMP_CALLBACK fn) {
    int found = 0;
    int key = intLock();
    for (DIE_TEMP_CALLBACK& slot : DieTempCallbacks) {
        if (slot == fn) {
            slot = nullptr;
            found = 1;
        }
    }
    intUnlock(key);
    return found;
}

// ---- console helpers ---------------------------------------------------------------------

int DisplayCPUTemp() {
    std::printf("CPU = %dC\r\n", CurrentCPUTemp);
    return 0;
}

int WhatIsCurretCPUFreq() {
    if (GlobalVessimohw2Done) std::printf("CPU Freq = %dMHz\r\n", static_cast<int>(GetCurrentCPUFreq() / 1000000));
    return 0;
}

int WhatIsCurrentCPUFreq() { return WhatIsCurretCPUFreq(); }

// Reverses the regulator code that SetCPUFreq writes: 0x13 is 19, and 0.7 + 19 x 0.025 = 1.175 V.
int WhatIsCurretCPUVoltage() {
    if (GlobalVessimohw2Done)
        std::printf("CPU Voltage = %f\r\n", 0.7 + 0.025 * (hwRead32(imx6::ANADIG_REG_CORE) & 0x1F));
    return 0;
}

int AddShellTempMon() {
    if (AddDieTempTickCallback(&MonitorTempToShell)) std::printf("Temp Monitor Registered OK\r\n");
    else std::printf("Temp Monitor registered FAIL\r\n");
    return 0;
}

int KillShellTempMon() {
    if (RemoveDieTempTickCallback(&MonitorTempToShell)) std::printf("Temp Monitor Unregister OK\r\n");
    else std::printf("Temp Monitor Unregister FAIL\r\n");
    return 0;
}
