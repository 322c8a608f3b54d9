// Lens writes, the settling delay and the lens temperature.
//
// A focus write turns a distance into a drive code (focus/focus_model.h) and writes it
// to the lens driver under lensLock; with settling it first switches the lens output
// off for g_lenscleartime ticks and afterwards waits the settling delay of the lens
// temperature, so that the next frame sees the lens at rest. The delay follows a curve
// fitted at start to the factory's delays at 0, 25 and 85 degrees C (or, when the fit
// fails, a line between them).
//
// The lens temperature comes from the driver chip (its own sensor, or a thermistor on
// the lens through a lookup table) and is smoothed over five minutes: the diagnostics
// tick posts one reading a second, the filter keeps one every 10 s in a ring of 30.
// lensLock is taken with an infinite wait by every lens write and temperature read and
// never at interrupt level; the filter runs on the process task and in the calibrations,
// which the process mutex keeps apart.
#pragma once

#include <cstdint>

// Flags and state the shell and the tests look at.
extern int g_lenscleartime;        // ticks the lens output is off before a settled write (10)
extern int g_DebugDelayCurve;      // print the delay-curve fit
extern int TdmpDebug;              // trace the conversions and the filter
extern int showtempreading;        // print every temperature read
extern int SupressRuntimeFocusMsg; // silence the focus trace
extern uint8_t FocusDebugVar;      // 1: the focus trace goes to the console (also set by K890 "Focus Debug")
extern int stoplltest;             // the chip test runs while 1
extern int lltusr;                 // register 3 at the chip test's last read; 4096 not read
extern int StopWatchLoop;          // 1 ends the watch loop
extern int testllnobackspace;      // 0: the watch loop redraws in place
extern int SeeLLSelfTestResult;    // the chip test shows the fault bits
extern int SeeLensMove;            // the chip test only steps the lens voltage
extern int g_DbgDampMsngime;       // the filter counts missed intervals

// The filter.
constexpr int kTempDampenSlots = 30;
constexpr uint32_t kTempDampenIntervalTicks = 10000;
extern int32_t TempDampen[kTempDampenSlots];
extern int32_t WriteTempDampen;
extern int32_t TempDampSum;
extern int32_t FullTempDampen;
extern int32_t CountTempDampen;
extern float CalculatedThermalMassTemp;   // -200 until the first sample
extern uint32_t LastLogTime;
extern int32_t FTmin, FTmax;              // lowest and highest temperature offered since the reset
extern int32_t TempStarvation;
extern double gdblStarvationtime;

// Moves the lens to a focal distance in the settings units. With settle (ignored when
// the distance is the one requested last) a changed code goes out with the output off
// for g_lenscleartime ticks before and the settling delay + 10 ticks after it. 0, also
// at once while focus is not allowed; -1 without lensLock.
int focus_set(uint16_t distance, uint8_t settle);
// The factory's raw write of an inverted code (the chip gets 1023 - code), settled.
void WriteToFocusNow(uint16_t code);

// The settling delay at a temperature, ms (cached for the last temperature).
int GetCurrentLensDelay(int32_t temperature);
// delay = (A + B T)^(-1/C) + D + t / 10, t = T below 40 degrees, 80 - T from 40 up.
unsigned LensDelayCurvVar(double temperature, double a, double b, double c, double d);
// A line between the factory delays at 0, 25 and 85 degrees C.
int FailsafeCurrentLensRate(int32_t temperature);
// Fits A, B and D to the three delays (C fixed): 1 fitted, 0 not.
int DeriveLensDelayCurv();

// The lens temperature, degrees C: the thermistor when the factory record says so, else
// the driver's own sensor. 35 when the register reads 0; without lensLock 35 (external)
// or 30 (internal).
int GetLensTemperture();
int ReadLLDriverExternalTemp();
int ReadLLDriverInternalTemp();
void CreateLookupTempTable();
float ntcMath(uint8_t value);

// Stores the temperature for the focus model and offers it to the filter; the filter's
// sample count, or -1 when the filter did not take it (less than 10 s since the last).
int PostTempToFocus(int32_t temperature);
int AddTempDampen(int32_t temperature);
// Resets the filter to t (with fill: as if full of t).
void ClearTempDampSys(int32_t temperature, uint8_t fill);
// The dampened temperature (the posted one while the filter has nothing); *count the
// samples in it (30 once full).
float GetDampenedTemp(int32_t* count);
// The temperature the focus uses: the posted one until two samples, then the dampened
// mean plus the factory temperature offset.
float GetBestTempOfLensNow();
// Lowest and highest of the samples in the ring: 0, or -1 when it is empty.
int GetLocalTempSpan(int32_t* min, int32_t* max);

// The focus trace.
void fFocControlTrace(const char* format, float a, float b);
void FocControlTrace(const char* format, int a, int b);

// Shell.
int startll();
int TestFocusChipSolder();
int stopll();
int DoFocusChipSolderTesting();
int startllwatch(int times);
int TestWatchLoop(int times);
int seeLL();
int seeCurrentTemp();
int seeMissedTime();
int SeeGetBestTemp();
int lltseeusr();
int TestExternalTempMath();
// Bits of the chip's status bytes: thermal 4, high voltage 2 (register 0); open 6,
// short 5, communication 4, lens 0 (register 1); sleep 0 and active 1 (register 3).
int DecodeStateBits_THERMAL(int value);
int DecodeStateBits_VOLTAGE(int value);
int DecodeFAILBits_OPEN(int value);
int DecodeFAILBits_SHORT(int value);
int DecodeFAILBits_COMM(int value);
int DecodeFAILBits_LL1(int value);
int DecodeSleepModeFlag(int value);
int DecodeActiveFlag(int value);
