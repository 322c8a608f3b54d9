// The factory-parameter record gRamFactory: what the factory measures or sets once per
// unit. Its byte image is "/sd0:0/Config/factoryparams.bin" and shadow block 1 in SPI
// flash. The FPM functions run in the caller's task and take no lock; setters that
// save return 0, or -1 for a bad argument or a failed save.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t FPM_VERSION = 1;
constexpr uint16_t FPM_SIZE = 832;

#pragma pack(push, 1)
struct FACT_PARAMS {
    uint16_t crc;                 // CRC-16 over bytes 2..831
    uint16_t version;
    uint16_t length;
    uint8_t reserved0[18];
    uint16_t languageId;
    char serialNumber[18];
    uint32_t ieeeOui;             // byte 46 first MAC octet, 45 second, 44 third
    uint32_t eipVendorId;
    uint32_t eipVendorId2;
    uint32_t reserved1[20];
    uint8_t illumWhite[4];        // extreme, high, medium, low
    uint8_t illumRed[4];
    uint8_t illumExt[4];
    uint8_t calFocusDefault;      // 0..2
    uint8_t reserved2[11];
    uint32_t focusRangeMax;       // 1/100 inch
    uint32_t focusRangeMin;
    uint32_t reserved3[2];
    uint8_t reserved4[130];
    uint8_t focusLockState;
    uint8_t focusLockUnits;
    uint16_t focusLockDistance;
    uint8_t reserved5[118];
    int32_t appCpuSpeed;          // Hz; -1 takes the boot parameters' capability
    uint8_t opticalRevision;
    uint8_t tempSensor;
    uint8_t otherCoefStatus;
    uint8_t adjCurveStatus;
    float maxVolt;
    uint32_t lpIn, lpCent, lpFarOut;
    uint32_t distIn, distCent, distFarOut;
    float baseCurve[4];
    float adjCurve[4];
    uint32_t focusCalTemp;
    uint32_t lensDelay0, lensDelay25, lensDelay85;
    int32_t lensZeroOffset;
    uint32_t lensOptions;         // bit 0 high resolution, bit 2 temperature offset
    uint32_t distOut;
    uint32_t lpOut;
    float tempOffsetDelta;
    float reserved6[4];
    float otherCoef;
    float reserved7;
    uint32_t outputHwDelay[6];
    uint8_t factNameFlags;
    uint8_t factNameFlagsComp;
    char idProductName[21];
    char mvProductName[21];
    uint8_t reserved8[200];
    uint16_t wbGainRed;
    uint16_t wbGainBlue;
    uint16_t wbGainGreen;
    uint8_t reserved9[2];
};
#pragma pack(pop)

static_assert(sizeof(FACT_PARAMS) == FPM_SIZE);
static_assert(offsetof(FACT_PARAMS, languageId) == 24);
static_assert(offsetof(FACT_PARAMS, serialNumber) == 26);
static_assert(offsetof(FACT_PARAMS, ieeeOui) == 44);
static_assert(offsetof(FACT_PARAMS, eipVendorId) == 48);
static_assert(offsetof(FACT_PARAMS, eipVendorId2) == 52);
static_assert(offsetof(FACT_PARAMS, illumWhite) == 136);
static_assert(offsetof(FACT_PARAMS, illumRed) == 140);
static_assert(offsetof(FACT_PARAMS, illumExt) == 144);
static_assert(offsetof(FACT_PARAMS, calFocusDefault) == 148);
static_assert(offsetof(FACT_PARAMS, focusRangeMax) == 160);
static_assert(offsetof(FACT_PARAMS, focusRangeMin) == 164);
static_assert(offsetof(FACT_PARAMS, focusLockState) == 306);
static_assert(offsetof(FACT_PARAMS, focusLockDistance) == 308);
static_assert(offsetof(FACT_PARAMS, appCpuSpeed) == 428);
static_assert(offsetof(FACT_PARAMS, opticalRevision) == 432);
static_assert(offsetof(FACT_PARAMS, maxVolt) == 436);
static_assert(offsetof(FACT_PARAMS, lpIn) == 440);
static_assert(offsetof(FACT_PARAMS, distIn) == 452);
static_assert(offsetof(FACT_PARAMS, baseCurve) == 464);
static_assert(offsetof(FACT_PARAMS, adjCurve) == 480);
static_assert(offsetof(FACT_PARAMS, focusCalTemp) == 496);
static_assert(offsetof(FACT_PARAMS, lensDelay0) == 500);
static_assert(offsetof(FACT_PARAMS, lensZeroOffset) == 512);
static_assert(offsetof(FACT_PARAMS, lensOptions) == 516);
static_assert(offsetof(FACT_PARAMS, distOut) == 520);
static_assert(offsetof(FACT_PARAMS, lpOut) == 524);
static_assert(offsetof(FACT_PARAMS, tempOffsetDelta) == 528);
static_assert(offsetof(FACT_PARAMS, otherCoef) == 548);
static_assert(offsetof(FACT_PARAMS, outputHwDelay) == 556);
static_assert(offsetof(FACT_PARAMS, factNameFlags) == 580);
static_assert(offsetof(FACT_PARAMS, idProductName) == 582);
static_assert(offsetof(FACT_PARAMS, mvProductName) == 603);
static_assert(offsetof(FACT_PARAMS, wbGainRed) == 824);
static_assert(offsetof(FACT_PARAMS, wbGainBlue) == 826);
static_assert(offsetof(FACT_PARAMS, wbGainGreen) == 828);

extern FACT_PARAMS gRamFactory;
extern const FACT_PARAMS c_FactDefAll;

// Once: loads the record (file, else shadow block 1, else defaults). The created flag
// is set only when the load returned 0, so a failed start retries. Returns 1.
int FPM_Create();
// The factory serial number text (18 characters) read as a decimal number: its leading
// digits in 32-bit arithmetic; 0 without one.
uint32_t GetNovramSerialNum32();
int FPM_CreateFactParamFile();          // 0, or 1 when no valid file is on the card
int FPM_SaveFactparamsFileToFlash();    // 0; -1 when the file cannot be written whole
int FPM_ResetFactParams();              // the save result
int FPM_SetSafeDefaults();
void FPM_SetSafeDefaults_REV1();
void FPM_SetSafeDefaults_REV2();
void FPM_SetSafeDefaults_REV3();
void FPM_SetSafeDefaults_REV4();
void FPM_UpdateFromR1toR2();
void FPM_UpdateFromR2toR3();
void FPM_UpdateFromR3toR4();
int FPM_SaveOptical();
int FPM_CreateShadow();
int FPM_DeleteShadow(const char* code);
int FPM_ValidateShadow();
FACT_PARAMS* FPM_PtrToFactParams();
uint16_t CalFactparamCRC();

// Setters that save.
int FPM_SetLensPosOffset(int32_t offset);
int FPM_SetDacFullScale(const char* text);
int FPM_SetCalTemp(uint32_t degrees);
int FPM_SetAdjCurveStatus(uint32_t on);
int FPM_SetTempOffsetDelta(const char* text);
int FPM_SetLensOptionTempOffsetError(uint32_t on);
int FPM_SetLensOptionHiRez(uint32_t on);
int FPM_SetOtherCoefStatus(uint32_t on);
int FPM_SetOtherCoef(const char* text);
int FPM_ClearOpticalCurveAdj();
int FPM_SetFocusLockValues(uint32_t units, uint32_t distance);
int FPM_SetFocusLockState(uint32_t state);
int FPM_SetCalFocusDefault(uint32_t value);
int FPM_SetFocusRange(uint32_t min, uint32_t max, int inches);
int SetColorGains(uint32_t red, uint32_t blue, uint32_t green);
int FPM_UpdateWhiteBalance(uint32_t red, uint32_t green, uint32_t blue);
int FPM_UpdateIllum(int type, uint8_t extreme, uint8_t high, uint8_t medium, uint8_t low);
int FPM_UpdateOutputHwDelay(int output, uint32_t lowToHigh, uint32_t highToLow);   // 1 saved, -1 bad output or failed save
int FPM_SetAppCpuSpeed(int32_t hz);
int FPM_SetUseFactNameEnable(uint32_t useId, uint32_t useMv);
int WipteBitblockFactNameBits();

// Setters that do not save (0).
int FPM_SetOpticalRevision(uint8_t rev);
int FPM_SetTempSensor(uint8_t sensor);
int FPM_SetLensCalTemp(uint32_t degrees);
int FPM_SetOpticalDelays(uint32_t d0, uint32_t d25, uint32_t d85);
int FPM_SetOpticalSetupValues(uint32_t lpIn, uint32_t lpCent, uint32_t lpOut, uint32_t lpFarOut, uint32_t distIn,
                              uint32_t distCent, uint32_t distOut, uint32_t distFarOut);
int FPM_SetOpticalCurveAdj(const char* a, const char* b, const char* c, const char* d);
int FPM_SetOpticalBaseCurve(const char* a, const char* b, const char* c, const char* d);
int FPM_SetIDProductNameStr(const char* name);
int FPM_SetMVProductNameStr(const char* name);
int FPM_SetDefaultOpticalHD();
int FPM_SetDefaultOpticalSD();

// Getters.
uint8_t FPM_GetOpticalRevisionValue();
int FPM_LensOptionHiRez();
int FPM_LensOptionTempOffsetError();
float FPM_GetTempOffsetDeltaValue();
int FPM_GetOpticalBaseCurveTcmd(float* out);
int FPM_IsFactoryNameAvailable();
const char* GetPointerToFactoryDefinedName();
int32_t FPM_GetAppCpuSpeed();

// Print-outs for the target shell.
int FPM_GetLensCalTemp();
int FPM_GetCalTemp();
int FPM_GetOpticalDelays();
int FPM_GetOpticalCurveAdj();
int FPM_GetOpticalBaseCurve();
int FPM_GetOpticalSetupValues();
int FPM_GetTempSensor();
int FPM_GetOpticalRevision();
int FPM_GetLesPosOffset();
int FPM_GetDacFullScale();
int FPM_GetAdjCurveStatus();
int FPM_GetTempOffsetDelta();
int FPM_GetLensOptionTempOffsetError();
int FPM_GetLensOptionHiRez();
int FPM_GetOtherCoefStatus();
int FPM_GetOtherCoef();
int FPM_GetFocusLockValues();
int FPM_GetFocusLockState();
int FPM_GetCalFocusDefault();
int FPM_GetFocusRange(int inches);
int GetColorGains();
int FPM_WhiteBalanceDump();
int FPM_IllumDump();
int FPM_OutputHwDelayDump();
int FPM_SeeAppCpuSpeed();
int FPM_SeeFactNameOptions();
int SeeBitBlockFactName();
int FPM_LL();
