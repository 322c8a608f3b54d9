// CPU speed steps and thermal throttling. The core clock is the ARM PLL (12 MHz x
// multiplier, 54..108) through a post divider. The PLL is set once for a target
// frequency; the four speed steps change only the divider (step 0 /5, 1 /3, 2 /2,
// 3 /1), which takes effect at once. The task "TempMon" measures the die every 1,000
// ticks and, when it is hot, holds the core one, two or three steps below the step the
// application asked for, until it has cooled. Every change re-programs the system
// timer so that ticks and delays keep their length.
//
// Divider writes are serialised, and while the thermal protection holds the core down
// an application step change (the boost around a decode included) is held the same
// number of steps below what it asks for.
#pragma once

#include <cstdint>

extern uint32_t RequestedSpeedForApp;      // the application's step
extern uint32_t OriginalAppDefinedSpeed;   // the application's own step after the factory speed
extern uint32_t ProtectionASsignedTemp;    // the step last forced by the protection
extern uint8_t OverrideActive;             // 1 while the protection holds the core down
extern int32_t CurrentCPUTemp;             // degrees Celsius
extern uint32_t CurrentCPUTempCountRaw;
extern uint32_t RoomCount, HotCount, HotTemp;
extern int WaitForLDOSkip;                 // non-zero: do not wait for the core regulator

typedef void (*DIE_TEMP_CALLBACK)(int celsius);
constexpr int DIE_TEMP_CALLBACKS = 4;
extern DIE_TEMP_CALLBACK DieTempCallbacks[DIE_TEMP_CALLBACKS];

// PLL, regulator and divider for a frequency in Hz.
void SetCPUFreq(uint32_t hz);
// 0 180 MHz, 1 250 MHz, 3 800 MHz, 4 1 GHz, other 400 MHz. Returns 0.
int SetCoreSpeedMode(int mode);
void InitCPU_Pll();
// The factory record's application speed, once at start.
void SetCPUFreqOnFactory(uint32_t hz);
void QuickSetCoreSpeedShift(uint32_t step);
void QuickSetCoreSpeedShiftProtection(uint32_t step);
void ThrottleChangeBoost();
void ThrottleChangeReturn();
void SystemConfigForCPUFreq();
void ChangeARM_pllSafe(uint32_t multiplier);

uint32_t GetCurrentCPUFreq();   // Hz, from the clock registers
uint32_t GetCurrentSpeedForApp();
int GetCPUTemp();

int AddDieTempTickCallback(DIE_TEMP_CALLBACK fn);      // 1, or 0 when all slots are used
int RemoveDieTempTickCallback(DIE_TEMP_CALLBACK fn);   // 1 when it was in a slot

// The protection for a die temperature t (0-255).
void SaveMyLifeCode(int t);

// "TempMon": calibration and sensor power-up, then one measurement every 1,000 ticks.
void TempMonitorTask();
// Reads the calibration fuse and powers the sensor up.
void TempMonitorCalibrate();
// Starts a measurement.
void TempMonitorStartMeasure();
// When a measurement has finished: stores it, runs the protection and the callbacks,
// and starts the next one. Returns 1 when one was taken, else 0.
int TempMonitorOnce();

int DisplayCPUTemp();
int WhatIsCurretCPUFreq();
int WhatIsCurrentCPUFreq();
int WhatIsCurretCPUVoltage();
int AddShellTempMon();
int KillShellTempMon();
