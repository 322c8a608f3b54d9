/*
 * Keeps the conversion constants in one global record, fills them from the factory record and uses
 * them to carry a distance through diopters and volts to a drive code. InitFocusControl has to
 * come before any conversion: until the constants are loaded the full-scale voltage is 0, the
 * volts per code step are negative and DACFromVolts returns 0. Conversions leave their
 * intermediate results in the record, where the shell views read them.
 */
#include "focus/focus_model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <logLib.h>
#include <vx/shell.h>

#include "focus/factory_params.h"
#include "focus/lens_bus.h"
#include "focus/lens_control.h"
#include "runtime/process_task.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

FOCUS_CONTROL FocusControlSystem;
int SeeVoltInTest = 0;

namespace {

FOCUS_CONTROL& fc() { return FocusControlSystem; }

constexpr float kZeroCodeVolts = 24.4f;
constexpr float kDefaultFullScale = 70.0f;

// Volts per code step, in single precision as the lens driver's scale is stored.
float voltStep() { return (fc().fullScaleVolts - kZeroCodeVolts) / 1023.0f; }

// Process request 6: the lens to the stored focal distance, settled.
void focusToStoredDistance(UNSIGNED) { focus_set(gRamPara.camera.focalDistance, 1); }

// A "%f" text; false when there is none.
bool parseFloat(const char* text, float* out) { return text != nullptr && std::sscanf(text, "%f", out) == 1; }

}  // namespace

// ---- conversions -------------------------------------------------------------------------------

float DistToDioper(float mm) {
    const FOCUS_CONTROL& f = fc();
    double p = std::pow(static_cast<double>(mm), static_cast<double>(f.curveD));
    double a = f.curveA, b = f.curveB, c = f.curveC;
    return static_cast<float>((c * p + a * b) / (b + p));
}

double V0D_T_25H0(float temperature) {
    double t = temperature;
    return 39.8 + 0.0297 * t - 0.000736 * t * t;
}

double ST_25H0(float temperature) {
    double t = temperature;
    // This quadratic has no real root and its minimum is about 0.726 near 95 degrees, so the
    // division by it in Volts_ForDioptAtTemp_25H0 never meets zero.
    return 0.93 - static_cast<double>(0.004297f) * t + static_cast<double>(0.0000226f) * t * t;
}

float Volts_ForDioptAtTemp_25H0(float diopter, float temperature) {
    // For 10 diopters at 25 degrees S is 0.8367 and V0 is 40.08, which gives 11.95 + 40.08 = 52.03
    // volts.
    return static_cast<float>(diopter / ST_25H0(temperature) + V0D_T_25H0(temperature));
}

double DiopterOutFor_T_V_25H0(float temperature, float volts) {
    return (volts - V0D_T_25H0(temperature)) * ST_25H0(temperature);
}

float VoltsFromDAC(uint16_t code) { return kZeroCodeVolts + voltStep() * code; }

uint16_t DACFromVolts(float volts) {
    float step = voltStep();
    // Written as a negated comparison so that a NaN step is refused along with zero and negative
    // ones.
    if (!(step > 0) || std::isnan(volts)) return 0;
    // Adding one half makes the final truncation round. At 70 volts full scale a step is about
    // 0.04457 volts, so 52.03 volts gives 619.9 + 0.5 and code 620. The clamps come before the
    // cast because converting an out-of-range double to uint16_t is undefined.
    double code = (static_cast<double>(volts) - static_cast<double>(kZeroCodeVolts)) / step + 0.5;
    if (code <= 0) return 0;
    if (code >= 1023) return 1023;
    return static_cast<uint16_t>(code);
}

uint16_t DistanceToDriveMath(uint16_t distance, uint8_t unitsAreInch, float* outDiopter) {
    FOCUS_CONTROL& f = fc();
    // Hundredths of an inch become millimetres with the half added but not truncated: 400 gives
    // 102.1.
    float mm = unitsAreInch ? static_cast<float>(0.5 + distance * 0.254) : static_cast<float>(distance);
    float x = static_cast<float>(f.zeroOffset) + mm;
    // One temperature reading serves both the distance shift and the volts, so the two cannot
    // disagree.
    float t = GetBestTempOfLensNow();
    if (f.coefShiftEnabled == 1) {
        // Ten degrees above the reference at 0.2 mm per degree moves x by 2 mm; ten degrees below
        // moves it by -2 mm.
        float shift = (t - static_cast<float>(f.coefShiftRefTemp)) * f.coefShiftPerDegree;
        f.coefShiftApplied = shift;
        x += shift;
    }
    float d = DistToDioper(x);
    f.diopter = d;
    if (outDiopter) *outDiopter = d;
    f.controlTemperature = t;
    float v = Volts_ForDioptAtTemp_25H0(d, t);
    uint16_t code = DACFromVolts(v);
    if (code >= 1023) code = 1023;
    if (TdmpDebug) {
        fFocControlTrace("Fdist = %0.05f   Fdiop = %0.05f   ", x, d);
        fFocControlTrace("FV = %0.05f   FDAC = %0.01f\r\n", v, code);
    }
    return code;
}

int CoverMMToInches(int mm) { return static_cast<int>(static_cast<float>(mm) * 0.0393701f * 100.0f + 0.5f); }
int CoverInchToMMs(int hundredths) { return static_cast<int>(static_cast<float>(hundredths) * 0.254f + 0.5f); }
float fCoverInchToMMs(int hundredths) { return static_cast<float>(0.5 + hundredths * 0.254); }
// Truncates where CoverInchToMMs rounds: 400 is 101.6 and gives 101, not 102.
int AC_CoverInchToMMs(int hundredths) { return static_cast<int>(hundredths * 0.254); }
int AC_CoverMMToInches(int mm) { return static_cast<int>(mm * 0.0393701 * 100); }

// ---- the constants -------------------------------------------------------------------------

void UpdateTheCurveParams(uint8_t reloadAll) {
    FOCUS_CONTROL& f = fc();
    const FACT_PARAMS& r = gRamFactory;
    // Only a status of exactly 1 selects the adjusted curve; any other value falls back to the
    // base curve.
    const float* curve = r.adjCurveStatus == 1 ? r.adjCurve : r.baseCurve;
    f.curveA = curve[0];
    f.curveB = curve[1];
    f.curveC = curve[2];
    f.curveD = curve[3];
    if (!reloadAll) return;

    f.externalTempSensor = r.tempSensor == 1 ? 1 : 0;
    f.fullScaleVolts = (r.maxVolt > 0.0f && r.maxVolt < 100.0f) ? r.maxVolt : kDefaultFullScale;
    // One delay above 999 discards all three, so a stored value is never mixed with a default.
    if (r.lensDelay0 > 999 || r.lensDelay25 > 999 || r.lensDelay85 > 999) {
        f.lensDelay0 = 120;
        f.lensDelay25 = 35;
        f.lensDelay85 = 25;
    } else {
        f.lensDelay0 = r.lensDelay0;
        f.lensDelay25 = r.lensDelay25;
        f.lensDelay85 = r.lensDelay85;
    }
    f.delayCurveFitted = 1;
    if (!DeriveLensDelayCurv()) {
        f.delayCurveFitted = 0;
        f.delayCurveA = 0.28860623f;
        f.delayCurveB = 0.0037654204f;
        f.delayCurveC = 0.27043003f;
        f.delayCurveD = 3.0f;
        logMsg("WARNING: Default temp delay used\r\n", 0, 0, 0, 0, 0, 0);
    }
    f.cachedDelayTemp = INT32_MIN;   // the old lookup belonged to the old curve
    f.coefShiftApplied = 0;
    if (r.opticalRevision == 0 || r.opticalRevision == 1) {
        f.coefShiftPerDegree = 0;
        f.coefShiftEnabled = 0;
    } else {
        f.coefShiftEnabled = r.otherCoefStatus;
        f.coefShiftPerDegree = r.otherCoefStatus ? r.otherCoef : 0.0f;
    }
    f.coefShiftRefTemp = static_cast<int32_t>(r.focusCalTemp);
    // The unsigned cast lets one comparison reject negative and oversized offsets alike: -1 and
    // 200 both give 10, while 199 is kept.
    f.zeroOffset = static_cast<uint32_t>(r.lensZeroOffset) > 199 ? 10 : static_cast<uint32_t>(r.lensZeroOffset);
    // Cleared before the tests below, so a reload drops an option that the factory record no
    // longer grants.
    f.highResControl = 0;
    f.tempOffsetEnabled = 0;
    f.tempOffset = 0;
    if (r.opticalRevision > 3) {
        if (FPM_LensOptionTempOffsetError()) {
            f.tempOffsetEnabled = 1;
            f.tempOffset = r.tempOffsetDelta;
        }
        if (FPM_LensOptionHiRez()) f.highResControl = 1;
    }
}

int InitFocusControl() {
    FOCUS_CONTROL& f = fc();
    // A non-null lensLock marks the first initialisation as done; the semaphore and the thermistor
    // table are then kept and just the constants are reloaded.
    if (f.lensLock) {
        UpdateTheCurveParams(1);
        return -1;
    }
    f.lensLock = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    gProcessReqTable[PRC_FOCUS_STORED].work = focusToStoredDistance;
    if (!f.ntcTable) f.ntcTable = static_cast<int16_t*>(std::malloc(256 * sizeof(int16_t)));
    CreateLookupTempTable();
    UpdateTheCurveParams(1);
    int t = 0;
    for (int i = 0; i < 3; ++i) t = GetLensTemperture();
    ClearTempDampSys(t, 0);
    PostTempToFocus(t);
    // Set last, so focus writes stay blocked until the constants and the temperature filter are
    // ready.
    f.focusAllowed = 1;
    return 0;
}

int FactoryFocusRangeCheck(float maxDiopter, float* outNear, float minDiopter, float* outFar) {
    const FOCUS_CONTROL& f = fc();
    int result = 0;
    // The range is stored in hundredths of an inch: 400 gives 102 mm. The edges include the zero
    // offset but not the temperature shift that DistanceToDriveMath can add.
    int nearMm = static_cast<int>(0.5 + gRamFactory.focusRangeMin * 0.254);
    float dNear = DistToDioper(static_cast<float>(f.zeroOffset + nearMm));
    if (outNear) *outNear = dNear;
    if (maxDiopter < dNear) {
        std::printf("Inside Edge Lens Out Of Range - FAIL\r\n");
        result |= 1;
    }
    int farMm = static_cast<int>(0.5 + gRamFactory.focusRangeMax * 0.254);
    float dFar = DistToDioper(static_cast<float>(f.zeroOffset + farMm));
    if (outFar) *outFar = dFar;
    if (minDiopter > dFar) {
        std::printf("Outside Edge Lens Out Of Range - FAIL\r\n");
        result += 2;
    }
    std::printf("DIOPTER RANGE: IN(@%dmm)=%0.2f  OUT(@%dmm)=%0.2f\r\n", nearMm, dNear, farMm, dFar);
    return result;
}

// ---- small answers -------------------------------------------------------------------------

void FocusAllow(int allow) { fc().focusAllowed = allow != 0 ? 1 : 0; }
uint16_t GetCurrentFocusValue() { return fc().focusDistance; }
int IsTouchyLensNeedsPrecision() { return fc().highResControl; }
float TempErrorAdjustToUse() { return fc().tempOffsetEnabled ? fc().tempOffset : 0.0f; }
int DoesSystemHaveFocus() { return BPM_GetDevCapsFocus() ? 1 : 0; }
int FocusControlUHDCheck() { return 1; }
int FocusAutocalUHDCheck() { return 1; }

int isUHDSupported(int verbose) {
    if (verbose) std::printf("\r\nThis Firmware Supports UHD Lens!\r\n\r\n");
    return 0;
}

void LLUpdate() { UpdateTheCurveParams(1); }

// ---- shell ---------------------------------------------------------------------------------

int seeDacVoltage() {
    std::printf("Volts \t\t= %0.05fV\r\n", VoltsFromDAC(fc().dac));
    return 0;
}

int seeCurrentDiopter() {
    std::printf("Diopter \t= %0.05fd\r\n", fc().diopter);
    return 0;
}

int seeCurrentDACVal() {
    std::printf("DAC \t\t= [%d]\r\n", fc().dac);
    return fc().dac;
}

int SeeCurentCurvMathValues() {
    const FOCUS_CONTROL& f = fc();
    std::printf("a= %f b = %f c = %f d= %f \r\n", f.curveA, f.curveB, f.curveC, f.curveD);
    return 0;
}

int TryCurvMathValues(const char* a, const char* b, const char* c, const char* d) {
    float v[4];
    // All four texts are parsed before the record is touched, so one bad text leaves the whole
    // curve as it was. A curve set here lasts until the next UpdateTheCurveParams.
    if (!parseFloat(a, &v[0]) || !parseFloat(b, &v[1]) || !parseFloat(c, &v[2]) || !parseFloat(d, &v[3])) return -1;
    FOCUS_CONTROL& f = fc();
    f.curveA = v[0];
    f.curveB = v[1];
    f.curveC = v[2];
    f.curveD = v[3];
    return SeeCurentCurvMathValues();
}

int SetLensVoltageShell(const char* volts) {
    float v = 0;
    if (!parseFloat(volts, &v)) return -1;
    uint16_t code = DACFromVolts(v);
    fc().dac = code;
    UpdateLensVoltage(code);
    // Prints the volts asked for, not those of the clamped code: with 70 volts full scale, 80
    // shows V=80.000000 beside DAC=1023.
    std::printf("DAC=%d, V=%03f \r\n", code, v);
    return code;
}

int HWTestBlindVoltageOut(float volts) {
    int rc = UpdateLensVoltage(DACFromVolts(volts));
    if (SeeVoltInTest) std::printf("%03f Volts\r\n", volts);
    return rc;
}

int SeeCoefShiftMag() {
    // Tests for exactly 1, as DistanceToDriveMath does; the shift shown is that of the last
    // conversion.
    if (fc().coefShiftEnabled == 1) std::printf("Coef Shift \t= %0.03fmm\r\n", fc().coefShiftApplied);
    else std::printf("Coef OFF   \t= 0.00mm\r\n");
    return 0;
}

int SeeTempOffset() {
    if (fc().tempOffsetEnabled) std::printf("LensTemp Offset = %0.02fc\r\n", fc().tempOffset);
    else std::printf("LensTemp Offset = OFF\r\n");
    return 0;
}
