// The focus model of the liquid lens: the focus-control record and the arithmetic that
// turns a focal distance into the lens driver's 10-bit drive code.
//
//   distance (mm, or hundredths of an inch) + zero offset [+ shift per degree x (T - ref)]
//     -> diopters through the lens curve d(x) = (C x^D + A B) / (B + x^D)
//     -> volts at the lens temperature T: V = d / S(T) + V0(T)
//     -> code: 24.4 V at 0 to the full-scale volts at 1023, rounded and clamped
//
// The curve and the lens constants come from the factory record (UpdateTheCurveParams).
// Writing the code to the lens, the settling wait and the lens temperature are in
// focus/lens_control.h. The conversions are reentrant but store their last diopter,
// temperature and shift in the record; the focus write calls them under lensLock.
#pragma once

#include <semLib.h>

#include <cstdint>

struct FOCUS_CONTROL {
    int32_t lensTemperature;      // last temperature posted (PostTempToFocus), degrees C
    SEM_ID lensLock;              // serialises every lens-driver access; null before InitFocusControl
    uint16_t dac;                 // drive code last written, 0..1023
    uint16_t focusDistance;       // focal distance last requested, settings units
    float diopter;                // diopters computed for focusDistance
    float controlTemperature;     // lens temperature of the last conversion
    uint32_t lensDelay85;         // settling delay at 85, 25 and 0 degrees C, ms
    uint32_t lensDelay25;
    uint32_t lensDelay0;
    float delayCurveA, delayCurveB, delayCurveC, delayCurveD;   // fitted delay curve
    int32_t cachedDelayTemp;      // temperature and result of the last delay lookup
    int32_t cachedDelayMs;
    float fullScaleVolts;         // volts at code 1023 (70.0 by default)
    uint32_t zeroOffset;          // millimetres added to every distance (10 by default)
    float curveA, curveB, curveC, curveD;
    float coefShiftPerDegree;     // mm of extra distance per degree above the reference
    int32_t coefShiftRefTemp;
    uint8_t busy;                 // 1 while a focus write runs
    uint8_t focusAllowed;         // 0 blocks every focus write
    uint8_t delayCurveFitted;     // 0: the fallback delay curve is in use
    uint8_t coefShiftEnabled;
    uint8_t externalTempSensor;   // 1: the driver's thermistor input, else its own sensor
    int16_t* ntcTable;            // 256 thermistor temperatures by register value
    float coefShiftApplied;       // shift of the last conversion, mm (0 when off)
    int32_t tempOffsetEnabled;    // the factory temperature-offset lens option
    float tempOffset;             // degrees added to the dampened lens temperature
    int32_t highResControl;       // the factory high-resolution lens option
};
extern FOCUS_CONTROL FocusControlSystem;

// First call: creates lensLock, fills the thermistor table, loads every constant, reads
// the lens temperature three times and starts the filter with the third reading, and
// allows focus. 0. A later call only reloads the curve and returns -1.
int InitFocusControl();
// Loads the curve (always) and, with reloadAll, every lens constant from the factory
// record, with the fallbacks for values out of range.
void UpdateTheCurveParams(uint8_t reloadAll);

// The code for a focal distance (millimetres, or hundredths of an inch with
// unitsAreInch), 0..1023. Stores diopter, controlTemperature and coefShiftApplied; the
// diopters also into *outDiopter when given.
uint16_t DistanceToDriveMath(uint16_t distance, uint8_t unitsAreInch, float* outDiopter);
// The lens curve at x millimetres (zero offset included).
float DistToDioper(float mm);
// V = d / S(T) + V0(T), and its inverse d = (V - V0(T)) x S(T).
float Volts_ForDioptAtTemp_25H0(float diopter, float temperature);
double DiopterOutFor_T_V_25H0(float temperature, float volts);
double V0D_T_25H0(float temperature);   // volts at zero diopters
double ST_25H0(float temperature);      // diopters per volt
float VoltsFromDAC(uint16_t code);
uint16_t DACFromVolts(float volts);     // rounded, 0..1023

// Units: rounded (+0.5, truncated); fCoverInchToMMs keeps the fraction; the AC_ forms
// truncate.
int CoverMMToInches(int mm);
int CoverInchToMMs(int hundredths);
float fCoverInchToMMs(int hundredths);
int AC_CoverInchToMMs(int hundredths);
int AC_CoverMMToInches(int mm);

// The factory focus range against the diopter limits: bit 0 when the near edge needs
// more than maxDiopter, bit 1 when the far edge needs less than minDiopter; the edge
// diopters into *outNear and *outFar. Prints the FAIL lines and the range.
int FactoryFocusRangeCheck(float maxDiopter, float* outNear, float minDiopter, float* outFar);

void FocusAllow(int allow);
uint16_t GetCurrentFocusValue();           // focusDistance
int IsTouchyLensNeedsPrecision();          // highResControl
float TempErrorAdjustToUse();              // tempOffset when enabled, else 0
int DoesSystemHaveFocus();                 // the adjustable-focus capability, 0 or 1
int FocusControlUHDCheck();                // 1
int FocusAutocalUHDCheck();                // 1
int isUHDSupported(int verbose);           // 0
void LLUpdate();                           // UpdateTheCurveParams(1)

// Shell views and tests of the model.
int seeDacVoltage();
int seeCurrentDiopter();
int seeCurrentDACVal();
int SeeCurentCurvMathValues();
// Four "%f" texts replace the curve (not the factory record): 0, or -1 unless all four parse.
int TryCurvMathValues(const char* a, const char* b, const char* c, const char* d);
int SetLensVoltageShell(const char* volts);
int HWTestBlindVoltageOut(float volts);
extern int SeeVoltInTest;
int SeeCoefShiftMag();
int SeeTempOffset();

// Registers the focus shell commands of the model, the lens writes and the closed loop
// (once, at start). 0, or -1 when a name is taken.
int FocusShellRegister();
