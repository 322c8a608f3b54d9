/*
 * Moves the liquid lens to a distance and decides how long it needs to settle, which depends on
 * its temperature. Readings posted through PostTempToFocus enter a ring whose running mean becomes
 * the best lens temperature; that temperature selects a settling delay from a fitted curve or,
 * without one, from three measured points. Lens moves and temperature reads share the chip through
 * the lensLock semaphore. The rest is a chip test running in its own task and shell views of the
 * same state, some of which update that state as they read it.
 */
#include "focus/lens_control.h"

#include <intLib.h>
#include <logLib.h>
#include <semLib.h>
#include <taskLib.h>
#include <tickLib.h>

#include <cmath>
#include <cstdio>

#include "focus/focus_model.h"
#include "focus/lens_bus.h"
#include "settings/ram_para.h"

// Ticks for which focus_set keeps the output off before it applies a new voltage.
int g_lenscleartime = 10;
int g_DebugDelayCurve = 0;
int TdmpDebug = 0;
int showtempreading = 0;
int SupressRuntimeFocusMsg = 0;
uint8_t FocusDebugVar = 0;
// Despite its name the chip test runs while this is non-zero: startll sets it and stopll clears
// it.
int stoplltest = 0;
// 4096 cannot come from an 8-bit register, so it marks register 3 as not read yet.
int lltusr = 4096;
int StopWatchLoop = 0;
int testllnobackspace = 1;
int SeeLLSelfTestResult = 0;
int SeeLensMove = 0;
// When set, AddTempDampen advances its time base by whole intervals and counts the missed ones;
// otherwise it restarts the interval from the current tick.
int g_DbgDampMsngime = 0;

int32_t TempDampen[kTempDampenSlots];
int32_t WriteTempDampen = 0;
int32_t TempDampSum = 0;
int32_t FullTempDampen = 0;
int32_t CountTempDampen = 0;
// -200 means there is no mean yet; GetDampenedTemp takes a value as real only above -100.
float CalculatedThermalMassTemp = -200.0f;
uint32_t LastLogTime = 0;
// The limits start crossed, so the first ordinary reading sets both.
int32_t FTmin = 200, FTmax = -200;
int32_t TempStarvation = 0;
double gdblStarvationtime = 0;

namespace {

FOCUS_CONTROL& fc() { return FocusControlSystem; }

constexpr float kFallbackTemp = 35.0f;
constexpr double kDelayC = 0.27043003;

// The setting is one byte (the K command stores it so), so of the trace's destinations
// only the console can be chosen.
void traceText(const char* text) {
    if (FocusDebugVar == 1) std::printf("%s", text);
}

// Held for a whole chip sequence including its delays, so a temperature read cannot fall between
// switching the output off and setting the new voltage. Users check that the semaphore exists
// first. None of them takes the lock again while holding it.
struct LensLock {
    LensLock() { semTake(fc().lensLock, WAIT_FOREVER); }
    ~LensLock() { semGive(fc().lensLock); }
};

}  // namespace

// ---- trace ---------------------------------------------------------------------------------

void fFocControlTrace(const char* format, float a, float b) {
    if (SupressRuntimeFocusMsg || FocusDebugVar == 0) return;
    char text[200];
    std::snprintf(text, sizeof text, format, a, b);
    traceText(text);
}

void FocControlTrace(const char* format, int a, int b) {
    if (SupressRuntimeFocusMsg || FocusDebugVar == 0) return;
    char text[200];
    std::snprintf(text, sizeof text, format, a, b);
    traceText(text);
}

// ---- writes --------------------------------------------------------------------------------

int focus_set(uint16_t distance, uint8_t settle) {
    FOCUS_CONTROL& f = fc();
    // While focus is not allowed the request is dropped, yet the result is 0, the same as for a
    // completed move.
    if (!f.focusAllowed) return 0;
    if (!f.lensLock) return -1;
    f.busy = 1;
    {
        LensLock lock;
        uint16_t previous = f.focusDistance;
        f.focusDistance = distance;
        uint16_t code = DistanceToDriveMath(distance, gRamPara.camera.focusUnits, &f.diopter);
        // For an unchanged distance the output is not switched off and there is no wait; a code
        // that has changed is simply written.
        if (distance == previous) settle = 0;
        if (code != f.dac) {
            if (settle) {
                int delay = GetCurrentLensDelay(static_cast<int32_t>(f.controlTemperature));
                // Voltage to 0 and output off let the lens relax before it is driven to the new
                // code. The function returns only after the settling delay plus 10 ticks, so a
                // caller that asked for settling can use the lens at once.
                UpdateLensVoltage(0);
                DisableLLChipOut();
                taskDelay(g_lenscleartime);
                EnableLLChipOut();
                f.dac = code;
                UpdateLensVoltage(code);
                taskDelay(delay + 10);
            } else {
                f.dac = code;
                UpdateLensVoltage(code);
            }
        }
    }
    f.busy = 0;
    return 0;
}

// Drives the lens directly, without looking at focusAllowed and without updating the stored
// distance or code.
void WriteToFocusNow(uint16_t code) {
    if (!fc().lensLock) return;
    LensLock lock;
    UpdateLensVoltage(0);
    DisableLLChipOut();
    taskDelay(10);
    EnableLLChipOut();
    // The scale runs backwards: code 0 sends 1023 and code 1023 sends 0. A larger code wraps to a
    // huge unsigned number, which UpdateLensVoltage refuses, so the lens stays at the 0 written
    // above.
    UpdateLensVoltage(1023u - code);
    taskDelay(GetCurrentLensDelay(static_cast<int32_t>(GetBestTempOfLensNow() + 0.5f)));
}

// ---- the settling delay --------------------------------------------------------------------

unsigned LensDelayCurvVar(double temperature, double a, double b, double c, double d) {
    // The linear part rises up to 40 degrees and falls beyond: 25 adds 2.5, while 85 gives t = -5
    // and takes off 0.5.
    double t = temperature < 40 ? temperature : 80 - temperature;
    // The exponent is negative, so a larger a or b shortens the delay. With a = 0.28860623, c =
    // 0.27043003, d = 3 and temperature 0, the power is about 99 and the result 102.
    double delay = std::pow(a + b * temperature, -1.0 / c) + d + t / 10;
    // Outside the curve's domain (a base at or below 0) there is no delay to give.
    if (!std::isfinite(delay) || delay < 0) return 0;
    // Converting a double beyond the unsigned range is undefined, so the value is capped first.
    if (delay > 4294967295.0) return 4294967295u;
    return static_cast<unsigned>(delay);
}

int FailsafeCurrentLensRate(int32_t temperature) {
    const FOCUS_CONTROL& f = fc();
    float t = static_cast<float>(temperature);
    float warmer, colder, delay;
    if (temperature > 84) return static_cast<int>(f.lensDelay85);
    if (temperature >= 25) {
        warmer = static_cast<float>(f.lensDelay85);
        colder = static_cast<float>(f.lensDelay25);
        // Straight line between the points at 25 and 85 degrees: with 60 and 30 as their delays,
        // 55 degrees gives 60 - 30 * 30 / 60 = 45.
        delay = colder + (warmer - colder) * ((t - 25.0f) / 60.0f);
    } else {
        warmer = static_cast<float>(f.lensDelay25);
        colder = static_cast<float>(f.lensDelay0);
        delay = colder + (warmer - colder) * (t / 25.0f);
    }
    float low = warmer < colder ? warmer : colder, high = warmer < colder ? colder : warmer;
    // Catches temperatures below 0, where the line runs past its end. With delays of 100 at 0 and
    // 60 at 25 degrees, -10 would give 116, and 100 is returned instead.
    if (delay < low || delay > high) return static_cast<int>(colder);
    return static_cast<int>(delay);
}

int GetCurrentLensDelay(int32_t temperature) {
    FOCUS_CONTROL& f = fc();
    // A cache of one whole-degree temperature. New curve parameters or delay points show only once
    // another temperature is asked for or cachedDelayTemp is changed.
    if (temperature == f.cachedDelayTemp) return f.cachedDelayMs;
    int delay;
    if (f.delayCurveFitted) {
        delay = static_cast<int>(
            LensDelayCurvVar(temperature, f.delayCurveA, f.delayCurveB, f.delayCurveC, f.delayCurveD));
    } else {
        FocControlTrace("WARNING! Default Curve\r\n,", 0, 0);
        delay = FailsafeCurrentLensRate(temperature);
    }
    f.cachedDelayTemp = temperature;
    f.cachedDelayMs = delay;
    return delay;
}

// Searches for a, b and d so that the curve gives each of the three measured delays or up to 5
// percent more; a measured 100 accepts 100 to 105. One correction is made per pass, for the first
// point that misses, and then all points are computed again. Returns 1 after storing the
// parameters, or 0 after 10001 passes with the stored ones untouched. It does not set
// delayCurveFitted.
int DeriveLensDelayCurv() {
    FOCUS_CONTROL& f = fc();
    const double d0 = f.lensDelay0, d25 = f.lensDelay25, d85 = f.lensDelay85;
    double a = d85 <= 45 ? 0.28860623 : 0.24660623, b = 0.0037654204;
    int d = 3;
    unsigned e0 = 0, e25 = 0, e85 = 0;
    for (int loop = 0; loop <= 10000; ++loop) {
        e0 = LensDelayCurvVar(0, a, b, kDelayC, d);
        e25 = LensDelayCurvVar(25, a, b, kDelayC, d);
        e85 = LensDelayCurvVar(85, a, b, kDelayC, d);
        // At 0 degrees b has no influence, so this point is corrected through a alone and comes
        // first. Lowering a lengthens the delay.
        if (d0 > e0) {
            a -= 0.00036;
        } else if (e0 > d0 * 1.05) {
            a += 0.00012;
        } else if (d25 > e25) {
            b -= 0.00013;
        } else if (e25 > d25 * 1.05) {
            b += 0.00013;
        } else if (d85 > e85) {
            // The larger offset lengthens all three delays by 5. Raising a and b as well pulls the
            // colder points, which react more strongly to them, back towards their targets.
            b += 0.00039;
            a += 0.00036;
            d += 5;
        } else if (e85 > d85 * 1.05) {
            b -= 0.00013;
            a -= 0.00012;
            d -= 1;
        } else {
            f.delayCurveA = static_cast<float>(a);
            f.delayCurveB = static_cast<float>(b);
            f.delayCurveC = static_cast<float>(kDelayC);
            f.delayCurveD = static_cast<float>(d);
            if (g_DebugDelayCurve) {
                std::printf("PASSED: Loop#%d\r\n\r\nParams A= %f  B= %f  C= %f Offset= %d\r\n", loop, a, b, kDelayC, d);
                std::printf("Mathcing Delay Values were this close...\r\n");
                std::printf("0c= %dms  25c= %dms  85c= %dms ", e0, e25, e85);
            }
            return 1;
        }
    }
    if (g_DebugDelayCurve) {
        std::printf("Params Left@ A= %f  B= %f  C= %f Offset=%d ", a, b, kDelayC, d);
        std::printf("Left with Delay Values at...\r\n");
        std::printf("0c= %dms  25c= %dms  85c= %dms ", e0, e25, e85);
    }
    return 0;
}

// ---- temperature ---------------------------------------------------------------------------

float ntcMath(uint8_t value) {
    float ratio = 255.0f / static_cast<float>(value) - 1.0f;
    double x = std::pow(ratio * 9090.0, 0.1769922822713852);
    return static_cast<float>((x * -137.88618 + 839.1183229822949) / (x + 0.34194097));
}

void CreateLookupTempTable() {
    int16_t* table = fc().ntcTable;
    if (!table) return;
    for (int v = 0; v < 256; ++v) {
        float t = ntcMath(static_cast<uint8_t>(v));
        // Anything at or above 300 is stored as 300. Reading 0 lands there too, because a
        // comparison with not-a-number is false, so it is never converted to an integer.
        table[v] = t < 300.0f ? static_cast<int16_t>(t + 0.5f) : 300;
    }
}

int ReadLLDriverExternalTemp() {
    if (!fc().lensLock) return static_cast<int>(kFallbackTemp);
    LensLock lock;
    uint8_t v = ReadLLTempReg();
    // 0 stands for a failed read, so it is not looked up even though the table has an entry for
    // it.
    if (v != 0 && fc().ntcTable) {
        int t = fc().ntcTable[v];
        if (showtempreading) logMsg("External lookup T= %d\r\n", t, 0, 0, 0, 0, 0);
        return t;
    }
    if (showtempreading) logMsg("External lookup FAIL@0\r\n", 0, 0, 0, 0, 0, 0);
    return static_cast<int>(kFallbackTemp);
}

int ReadLLDriverInternalTemp() {
    if (!fc().lensLock) return 30;
    LensLock lock;
    uint8_t v = ReadLLTempReg();
    // A reading counts only with bit 7 set, which also rules out the 0 of a failed read.
    if (v & 0x80) {
        // 180 gives 53 * 1.6 - 60 = 24.8, cut to 24. The accepted readings 128 to 255 span -58 to
        // 144.
        int t = static_cast<int>((v - 127) * 1.6 - 60);
        if (showtempreading) logMsg("Internal T= %d\r\n", t, 0, 0, 0, 0, 0);
        return t;
    }
    if (showtempreading) logMsg("Internal T FAIL@ 0 register\r\n", 0, 0, 0, 0, 0, 0);
    return static_cast<int>(kFallbackTemp);
}

int GetLensTemperture() {
    return fc().externalTempSensor == 1 ? ReadLLDriverExternalTemp() : ReadLLDriverInternalTemp();
}

// Stores the raw reading at once, so there is a temperature to fall back on before the mean has
// enough samples. The result is that of AddTempDampen.
int PostTempToFocus(int32_t temperature) {
    fc().lensTemperature = temperature;
    return AddTempDampen(temperature);
}

int AddTempDampen(int32_t t) {
    // The lifetime limits take in every posted reading, even one that comes too early for the
    // mean.
    if (t <= FTmin) FTmin = t;
    if (t >= FTmax) FTmax = t;
    uint32_t now = tickGet();
    // Unsigned subtraction stays correct when the tick counter wraps round.
    uint32_t elapsed = now - LastLogTime;
    // The first sample is accepted at any time; later ones must wait for the interval and are
    // otherwise refused with -1.
    if (CountTempDampen > 0 && elapsed < kTempDampenIntervalTicks) return -1;
    if (!g_DbgDampMsngime) {
        LastLogTime = now;
    } else if (elapsed > 4999) {
        // k is the number of further intervals that passed unused. At exactly 5000 ticks k is 0
        // and the time base moves on by one interval, without counting as starvation.
        uint32_t k = (elapsed - 5000) / kTempDampenIntervalTicks;
        LastLogTime += kTempDampenIntervalTicks * (k + 1);
        if (k > 0) {
            ++TempStarvation;
            gdblStarvationtime += static_cast<double>(elapsed) - kTempDampenIntervalTicks;
        }
    }
    // The oldest sample must leave the sum before its slot is overwritten; the sum then always
    // matches the slots in use.
    if (FullTempDampen) TempDampSum -= TempDampen[WriteTempDampen];
    TempDampSum += t;
    TempDampen[WriteTempDampen] = t;
    if (++WriteTempDampen >= kTempDampenSlots) {
        WriteTempDampen = 0;
        FullTempDampen = 1;
    }
    ++CountTempDampen;
    // Until the ring has filled once, the write index equals the number of samples: 20, 22 and 24
    // give 66 / 3 = 22. When the index wraps to 0 the full flag is set, so the divisor is never 0.
    int used = FullTempDampen ? kTempDampenSlots : WriteTempDampen;
    CalculatedThermalMassTemp = static_cast<float>(TempDampSum) / static_cast<float>(used);
    if (TdmpDebug) fFocControlTrace("Tadd=%.02f  Tdmp=%.02f ", static_cast<float>(t), CalculatedThermalMassTemp);
    return CountTempDampen;
}

void ClearTempDampSys(int32_t t, uint8_t fill) {
    // The fields belong together, so interrupts are masked until they agree again.
    int key = intLock();
    for (int32_t& slot : TempDampen) slot = t;
    WriteTempDampen = 0;
    CountTempDampen = 0;
    FullTempDampen = 0;
    TempDampSum = 0;
    TempStarvation = 0;
    gdblStarvationtime = 0;
    CalculatedThermalMassTemp = -200.0f;
    FTmin = 1000;
    FTmax = -1000;
    LastLogTime = tickGet();
    // Makes the ring look full of samples at t, so the mean is t immediately and new readings
    // shift it slowly. The next sample must then wait out the interval, whereas after a plain
    // clear it is taken at once.
    if (fill) {
        FullTempDampen = 1;
        CountTempDampen = kTempDampenSlots;
        TempDampSum = kTempDampenSlots * t;
        CalculatedThermalMassTemp = static_cast<float>(t);
    }
    intUnlock(key);
}

float GetDampenedTemp(int32_t* count) {
    if (count) *count = FullTempDampen ? kTempDampenSlots : CountTempDampen;
    if (CalculatedThermalMassTemp > -100.0f) {
        if (TdmpDebug) fFocControlTrace("TgetDmp=%.02f ", CalculatedThermalMassTemp, 0);
        return CalculatedThermalMassTemp;
    }
    if (TdmpDebug) fFocControlTrace("TEMP_ERROR\r\n", 0, 0);
    // Without a mean the last stored lens temperature is returned, so callers should look at count
    // to tell the two apart.
    return static_cast<float>(fc().lensTemperature);
}

float GetBestTempOfLensNow() {
    int32_t count = 0;
    float dampened = GetDampenedTemp(&count);
    // One sample is not enough for a mean; the stored temperature is returned without tempOffset.
    if (count < 2) return static_cast<float>(fc().lensTemperature);
    // A getter with a side effect: the stored temperature is replaced by the mean, cut to whole
    // degrees. With a mean of 24.6 and an offset of 1.5 it stores 24 and returns 26.1.
    fc().lensTemperature = static_cast<int32_t>(dampened);
    float best = dampened + fc().tempOffset;
    if (TdmpDebug) {
        fFocControlTrace("Fdmp=%.02f ", dampened, 0);
        fFocControlTrace("FLens=%.02f \r\n", best, 0);
    }
    return best;
}

int GetLocalTempSpan(int32_t* min, int32_t* max) {
    // CountTempDampen goes on growing once the ring is full, so it is limited to the slots. With
    // no samples the result is -1 and the outputs are left as they were.
    int n = CountTempDampen < kTempDampenSlots ? CountTempDampen : kTempDampenSlots;
    if (n <= 0) return -1;
    int32_t lo = TempDampen[0], hi = TempDampen[0];
    for (int i = 1; i < n; ++i) {
        if (TempDampen[i] < lo) lo = TempDampen[i];
        if (TempDampen[i] > hi) hi = TempDampen[i];
    }
    if (min) *min = lo;
    if (max) *max = hi;
    return 0;
}

// ---- the lens-driver chip test -------------------------------------------------------------

namespace {

void accessFailed(int reg, uint8_t value, int rc) {
    std::printf("Chip Stopped Talking???? REG %d access failed\r\nStatus=0x%08x Rtn=0x%x\r\nstopll() to EXIT TEST!\r\n",
                reg, value, static_cast<unsigned>(rc));
    // Gives the operator time to read the message and keeps a silent chip from flooding the
    // console.
    taskDelay(700);
}

// Reads one register; false (after the failure text and its wait) when the chip did not answer.
bool readReg(uint8_t reg, uint8_t* value) {
    int rc = ReadLLReg(reg, value);
    if (rc != 0) accessFailed(reg, *value, rc);
    return rc == 0;
}

const char* okOrFailed(int bit) { return bit ? "XX" : "OK"; }

// Steps through 30, 40, 50, 60 and 70 volts and starts again at 30.
void nextTestVoltage(float* volts) {
    *volts += 10.0f;
    if (*volts > 70.0f) *volts = 30.0f;
}

}  // namespace

int DoFocusChipSolderTesting() {
    // focus_set ignores requests while focus is not allowed, so normal focusing does not disturb
    // the test voltages. Leaving the loop allows it again.
    FocusAllow(0);
    taskDelay(100);
    std::printf("\r\n\r\nCommands: stopll(), startll(), SeeLLSelfTestResult=1, SeeLensMove=1 \r\n");
    std::printf("  stopll()              ends this test and allows focus again\r\n");
    std::printf("  SeeLLSelfTestResult=1 shows the open, short and communication fault bits\r\n");
    std::printf("  SeeLensMove=1         only steps the lens voltage, every 250 ticks\r\n");
    std::printf("  HV[XX] is a missing high voltage, LL1[FAIL] a lens fault\r\n");
    std::printf("Starting Liquid Lens Chip Test. First Read from Temp REG...\r\n");
    int startTemp = GetLensTemperture();
    uint8_t r0 = 0;
    readReg(0, &r0);
    std::printf("%02dC At Start of test\r\n Continue Focus Chip Tests...\r\n\r\n", startTemp);
    if (DecodeStateBits_VOLTAGE(r0)) std::printf("No HIGH_V first check @temp %dC \r\n", startTemp);

    float volts = 30.0f;
    bool stopped = false, wakeTried = false;
    while (stoplltest) {
        if (SeeLensMove) {
            HWTestBlindVoltageOut(volts);
            std::printf("\rLENS@ %0.02fV ", volts);
            nextTestVoltage(&volts);
            taskDelay(250);
            continue;
        }
        taskDelay(47);
        // After a failed access the pass is abandoned and the loop condition is tested again, so
        // stopll still works with a chip that does not answer. The test voltage does not advance.
        if (!readReg(0, &r0)) continue;
        const char* hv = okOrFailed(DecodeStateBits_VOLTAGE(r0));
        if (DecodeStateBits_THERMAL(r0)) std::printf(" HEAT PANIC FLAG!!!! ");
        int rc = WriteLLReg(9, 3);
        if (rc != 0) {
            accessFailed(9, 0, rc);
            continue;
        }
        taskDelay(10);
        uint8_t r9 = 0, r3 = 0;
        if (!readReg(9, &r9) || !readReg(3, &r3)) continue;
        lltusr = r3;
        int t = GetLensTemperture();
        int tdif = t - startTemp;
        // The chip counts as stopped when bit 0 of register 9 is still set 10 ticks after the
        // write, or when neither of the two low bits of register 3 is set.
        if ((r9 & 1) || !(r3 & 3)) {
            // Waking the chip is tried once per test run; later stops are only reported.
            if (!wakeTried) {
                wakeTried = true;
                taskDelay(100);
                WriteLLReg(3, 3);
                taskDelay(100);
                uint8_t again = 0;
                ReadLLReg(3, &again);
                if (!(again & 3))
                    std::printf("\r\n\r\nPart Went Inactive and Shutown on its own.\r\nRetry wont do it here. Over stimulated?\r\n");
                else
                    std::printf("\r\n\r\nPart Went Inactive and Shutown on its own, retry woke it up.\r\n If it goes to stop "
                                "again then its self test doing it.\r\n");
                std::printf("Try 1st stopll(), then manually readout state of part with \r\ntestReadLLRegSet()\r\n\r\n");
            }
            std::printf("\rSTOP: %02dC  Tdif[%02d] HV[%s] ", t, tdif, hv);
            if (!DecodeSleepModeFlag(r3)) std::printf(" IN SLEEP MODE? ");
            if (!DecodeActiveFlag(r3)) std::printf(" INACTIVE? ");
            // The flag limits this message, and the one for restarting, to the change of state,
            // while the status line is printed on each pass.
            if (!stopped) std::printf("\r\n\r\n PART STOPPED DRIVING LENS!!! \r\n\r\n");
            stopped = true;
        } else {
            uint8_t r1 = 0;
            if (!readReg(1, &r1)) continue;
            if (!DecodeFAILBits_LL1(r1))
                std::printf("\rRUNS: %02dC  Tdif[%02d] HV[%s] LL1[_OK_] ", t, tdif, hv);
            else if (SeeLLSelfTestResult)
                std::printf("\rRUNS: %02dC  Tdif[%02d] HV[%s] LL1[FAIL] Issues-> O[%s] S[%s] Cm[%s]", t, tdif, hv,
                            okOrFailed(DecodeFAILBits_OPEN(r1)), okOrFailed(DecodeFAILBits_SHORT(r1)),
                            okOrFailed(DecodeFAILBits_COMM(r1)));
            else
                std::printf("\rRUNS: %02dC  Tdif[%02d] HV[%s] ", t, tdif, hv);
            if (stopped) std::printf("\r\n\r\n PART STARTED DRIVING LENS!!! \r\n\r\n");
            stopped = false;
        }
        HWTestBlindVoltageOut(volts);
        nextTestVoltage(&volts);
    }
    FocusAllow(1);
    return 0;
}

int startll() {
    // Must be set before the task starts, since its loop would otherwise end at once.
    stoplltest = 1;
    TASK_ID t = taskSpawn("tFocChip", 9, 0x01000100, 4096, reinterpret_cast<FUNCPTR>(DoFocusChipSolderTesting), 0, 0, 0,
                          0, 0, 0, 0, 0, 0, 0);
    return t == TASK_ID_ERROR ? -1 : 0;
}

int TestFocusChipSolder() { return startll(); }

int stopll() {
    // The test task notices this at its next loop check, after the delays of the current pass, and
    // then allows focus again itself.
    stoplltest = 0;
    return 0;
}

// ---- views ---------------------------------------------------------------------------------

int seeMissedTime() {
    // The counter moves only while g_DbgDampMsngime is set, so otherwise nothing is printed. The
    // total is in ticks.
    if (TempStarvation > 0) std::printf("Missing time in Focus temp = %0.01f total\r\n", gdblStarvationtime);
    return 0;
}

int seeCurrentTemp() {
    int32_t count = 0;
    float dampened = GetDampenedTemp(&count);
    std::printf("TControl   \t= %0.01fc\r\n", fc().controlTemperature);
    std::printf("TDmpn      \t= %0.01fc\r\n", dampened);
    std::printf("TSenser    \t= %dc \r\n", GetLensTemperture());
    // Preset because GetLocalTempSpan writes nothing when there are no samples; the view then
    // shows 0 for both.
    int32_t lo = 0, hi = 0;
    GetLocalTempSpan(&lo, &hi);
    if (CountTempDampen < 29)
        std::printf("TDeltaDamp:  Min= %dc  Max= %dc \t[ADDING@%d]\r\n", lo, hi, count);
    else
        std::printf("TDeltaDamp:  Min= %dc  Max= %dc \t[ISFULL@%d]\r\n", lo, hi, count);
    std::printf("TDeltaLife:  Min= %dc  Max= %dc\r\n", FTmin, FTmax);
    return seeMissedTime();
}

int seeLL() {
    std::printf("\r\nOther Utilties...\r\nCommands: stopll(), startll(), SeeLLSelfTestResult=1, SeeLensMove=1 \r\n\r\n");
    std::printf("------------------------------------------------\r\n");
    std::printf("Focus Control Current State Data:\r\n");
    seeDacVoltage();
    std::printf("Diopter \t= %0.05fd\r\n", fc().diopter);
    std::printf("DAC \t\t= [%d]\r\n", fc().dac);
    seeCurrentTemp();
    SeeCoefShiftMag();
    SeeTempOffset();
    // Adding 0.5 rounds a positive temperature to the nearest degree. These calls also refresh the
    // stored lens temperature and the cached delay, so the view is not purely passive.
    std::printf("Lens Set Delay  = %03dms \r\n\r\n", GetCurrentLensDelay(static_cast<int32_t>(GetBestTempOfLensNow() + 0.5f)));
    std::printf(fc().highResControl ? "HighRez Control = ON\r\n" : "HighRez Control = OFF\r\n");
    isUHDSupported(1);
    std::printf("Hardcoded Diopter Limits(+15.5d to -5.0d) Check  \r\n");
    float nearD = 0, farD = 0;
    FactoryFocusRangeCheck(15.5f, &nearD, -5.0f, &farD);
    return 0;
}

int TestWatchLoop(int times) {
    for (int i = 0; i < times && !StopWatchLoop; ++i) {
        if (!testllnobackspace) {
            std::printf("\r");
            for (int b = 0; b < 44; ++b) std::printf("\b");
        }
        seeLL();
        taskDelay(1000);
    }
    // Cleared on the way out so that the next watch can run; a stop requested while none is
    // running ends the next one before its first output.
    StopWatchLoop = 0;
    return 0;
}

int startllwatch(int times) {
    std::printf("StopWatchLoop=1 to STOP\r\n");
    // The wait holds up the calling shell, not the watch task, and leaves the hint readable before
    // output begins.
    taskDelay(3000);
    TASK_ID t = taskSpawn("tLLWatch", 100, 0x01000100, 24576, reinterpret_cast<FUNCPTR>(TestWatchLoop), times, 0, 0,
                          0, 0, 0, 0, 0, 0, 0);
    return t == TASK_ID_ERROR ? -1 : 0;
}

int SeeGetBestTemp() {
    // The output goes through the trace, so nothing appears unless FocusDebugVar is 1 and messages
    // are not suppressed.
    fFocControlTrace("T=%.02f   ", GetBestTempOfLensNow(), 0);
    FocControlTrace("Tsensor=%d \r\n ", GetLensTemperture(), 0);
    return 0;
}

int lltseeusr() {
    if (lltusr == 4096) std::printf("\r\n User Mode REG[3] Not Read Yet \r\n");
    else std::printf("\r\n 0x%02x  ACT[%d]  SM[%d] \r\n", lltusr, DecodeActiveFlag(lltusr), DecodeSleepModeFlag(lltusr));
    return 0;
}

int TestExternalTempMath() {
    // Starts at 1 because ntcMath divides by the reading.
    for (int v = 1; v <= 255; ++v) std::printf("Reg=%03d  T=%.03f \r\n", v, ntcMath(static_cast<uint8_t>(v)));
    return 0;
}

// The chip test applies this and the voltage decoder to register 0, where a set bit reports a
// problem: 0x14 has both.
int DecodeStateBits_THERMAL(int value) { return (value >> 4) & 1; }
int DecodeStateBits_VOLTAGE(int value) { return (value >> 2) & 1; }
// The fault decoders take register 1. A value of 0x41 reports a lens fault with an open circuit.
int DecodeFAILBits_OPEN(int value) { return (value >> 6) & 1; }
int DecodeFAILBits_SHORT(int value) { return (value >> 5) & 1; }
int DecodeFAILBits_COMM(int value) { return (value >> 4) & 1; }
int DecodeFAILBits_LL1(int value) { return value & 1; }
// This and the active flag come from register 3, where a set bit is the good state: 3 means awake
// and active, and the test prints its question when a bit is 0.
int DecodeSleepModeFlag(int value) { return value & 1; }
int DecodeActiveFlag(int value) { return (value >> 1) & 1; }
