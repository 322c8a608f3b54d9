// The factory-parameter record: load, save, shadow copy, setters and print-outs.
#include "focus/factory_params.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board_state.h"
#include "focus/focus_model.h"
#include "runtime/crc16.h"
#include "runtime/safe_file.h"
#include "settings/boot_params.h"
#include "settings/bpm_hooks.h"

namespace {

// The one on-disk home of the record. Loading reads it directly, while saving goes through
// SafeFileWrite.
constexpr const char* kPath = "/sd0:0/Config/factoryparams.bin";
// Loading, saving, deleting and validating the shadow copy must use the same block number, or a
// recovery would read a block that FPM_CreateShadow did not write.
constexpr int kShadowBlock = 1;

// Builds the record that c_FactDefAll holds. These are not yet the values in use after a reset:
// FPM_ResetFactParams copies them and then applies the revision 4 defaults, which for example turn
// focusCalTemp from 34 into 45, lpCent from 333 into 303 and otherCoef from 0.15 into 0.12.
FACT_PARAMS makeDefaults() {
    FACT_PARAMS f;
    // Zeroing comes first because fields not listed below, such as adjCurve and the white balance
    // gains, take their default of 0 from here.
    memset(&f, 0, sizeof f);
    f.version = FPM_VERSION;
    f.length = FPM_SIZE;
    memset(f.reserved0, 0xFF, sizeof f.reserved0);
    f.languageId = 1033;
    strncpy(f.serialNumber, "serial number", sizeof f.serialNumber);
    f.ieeeOui = 0x00025154;   // the maker's OUI, first octet in byte 46
    f.eipVendorId = 0x0A55;
    f.eipVendorId2 = 65535;
    for (auto& r : f.reserved1) r = 65535;
    const uint8_t white[4] = {95, 80, 66, 33}, ext[4] = {95, 40, 26, 14};
    memcpy(f.illumWhite, white, 4);
    memcpy(f.illumRed, white, 4);
    memcpy(f.illumExt, ext, 4);
    const uint8_t r2[11] = {0x30, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    memcpy(f.reserved2, r2, sizeof r2);
    f.focusRangeMax = 2000;
    f.focusRangeMin = 200;
    f.reserved3[0] = 10000;
    f.reserved3[1] = 30;
    memset(f.reserved4, 0xFF, sizeof f.reserved4);
    f.focusLockDistance = 102;
    memset(f.reserved5, 0xFF, sizeof f.reserved5);
    // -1 means no speed override: FPM_GetAppCpuSpeed then works the speed out from the boot
    // capabilities.
    f.appCpuSpeed = -1;
    f.otherCoefStatus = 1;
    f.maxVolt = 70.0f;
    f.lpIn = 666;
    f.lpCent = 333;
    f.lpFarOut = 202;
    f.distIn = 51;
    f.distCent = 102;
    f.distFarOut = 200;
    const float base[4] = {-735.615967f, 99.935013f, 880.506531f, 1.027338f};
    memcpy(f.baseCurve, base, sizeof base);
    f.focusCalTemp = 34;
    f.lensDelay0 = 100;
    f.lensDelay25 = 50;
    f.lensDelay85 = 25;
    f.lensZeroOffset = 10;
    f.distOut = 150;
    f.lpOut = 202;
    f.tempOffsetDelta = -1.0f;
    const float r6[4] = {-1.0f, -1.0f, 0.0f, 1.0f};
    memcpy(f.reserved6, r6, sizeof r6);
    f.otherCoef = 0.15f;
    f.reserved7 = -1.0f;
    for (auto& d : f.outputHwDelay) d = 1;
    // The flags and their complement must be written as a pair. 0 with 0xFF is the valid form of
    // "no factory name enabled".
    f.factNameFlags = 0;
    f.factNameFlagsComp = 0xFF;
    memset(f.reserved8, 0xFF, sizeof f.reserved8);
    f.reserved9[0] = 0xFF;
    f.reserved9[1] = 0x0F;
    return f;
}

// Set once FPM_CreateFactParamFile has succeeded, so later FPM_Create calls do not reload the file
// over settings changed in RAM.
uint32_t gCreated = 0;

int mode() { return bpmParamMode(); }

int saveWithMessage() { return FPM_SaveOptical(); }

// Returns false for a null or unparsable text and leaves *out as it was, so the caller must supply
// its own fallback.
bool parseFloat(const char* text, float* out) {
    if (!text) return false;
    return sscanf(text, "%f", out) == 1;
}

// Null and text that does not start with a number both give 0. A number followed by other text is
// accepted, since sscanf stops after the number: "0.12mm" gives 0.12.
float floatOrZero(const char* text) {
    float v = 0;
    if (text && sscanf(text, "%f", &v) != 1) v = 0;
    return v;
}

// Treats the flags as valid only while factNameFlagsComp is their bitwise complement, for example
// 0x01 with 0xFE. A field filled with 0xFF fails the test, as the complement of 0xFF is 0, and
// both names are then disabled. The cast matters: ~ works on an int, so without it ~0x01 would be
// -2 and never equal 0xFE. The repair is made in RAM only and reaches the card with the next save.
void repairNameFlags() {
    if (static_cast<uint8_t>(~gRamFactory.factNameFlags) != gRamFactory.factNameFlagsComp) {
        gRamFactory.factNameFlags = 0;
        gRamFactory.factNameFlagsComp = 0xFF;
    }
}

// Accepts a name only if it has at least one character, holds nothing but 0x20..0x7F before its
// terminator, and is terminated within width. The first test rejects an empty name, and a field
// filled to the end without a zero returns false, so callers can use an accepted name as a C
// string.
bool printableName(const char* name, size_t width) {
    if (static_cast<unsigned char>(name[0]) < 0x20 || static_cast<unsigned char>(name[0]) >= 0x80) return false;
    for (size_t i = 0; i < width; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == 0) return true;
        if (c < 0x20 || c >= 0x80) return false;
    }
    return false;
}

}  // namespace

// Must stay above gRamFactory: objects in one source file are initialised in the order of their
// definitions, and the working record is copied from this one.
const FACT_PARAMS c_FactDefAll = makeDefaults();
FACT_PARAMS gRamFactory = c_FactDefAll;

FACT_PARAMS* FPM_PtrToFactParams() { return &gRamFactory; }

// Leaves out the first two bytes of the record, where the stored crc has to lie, because writing
// the result into the summed range would change the sum. Everything else counts, so a changed
// field makes the old crc stale until FPM_SaveFactparamsFileToFlash stamps a new one.
uint16_t CalFactparamCRC() {
    return CalculateCRC(reinterpret_cast<const uint8_t*>(&gRamFactory) + 2, FPM_SIZE - 2);
}

// Returns 1 whether or not loading worked, so the result says nothing about the card. After a
// failure gCreated stays 0 and the next call tries again.
int FPM_Create() {
    if (gCreated) return 1;
    if (FPM_CreateFactParamFile() == 0) gCreated = 1;
    return 1;
}

// Fills gRamFactory from the first source that works: the file, then the shadow copy, then the
// defaults. The last two are written back to the card, and 0 is returned only if that write
// succeeds. In modes 1 and 2 the file and the shadow are not read, and each direct call puts the
// record back to the defaults.
int FPM_CreateFactParamFile() {
    if (mode() == 1 || mode() == 2) {
        FPM_ResetFactParams();
        return 0;
    }
    FILE* f = fopen(kPath, "rb");
    if (f) {
        // Reads straight into the working record, so a short or damaged file has already
        // overwritten it when the checks fail. The shadow copy or the defaults below must
        // therefore replace the whole record.
        size_t n = fread(&gRamFactory, 1, FPM_SIZE, f);
        fclose(f);
        // The CRC runs over the full FPM_SIZE whatever was read, so the byte count is compared
        // with the stored length as well. Any version other than 0 is accepted here; the next save
        // stamps FPM_VERSION.
        if (CalFactparamCRC() == gRamFactory.crc && gRamFactory.version != 0 && n == gRamFactory.length) return 0;
    }
    if (BPM_GetShadowCopy(kShadowBlock, &gRamFactory, FPM_SIZE) == 0) {
        if (FPM_SaveFactparamsFileToFlash() == 0) {
            printf("FPM_CreateFactParamFile: Recovered factoryparams.bin file...\n\r");
            return 0;
        }
    } else {
        FPM_ResetFactParams();
        if (FPM_SaveFactparamsFileToFlash() == 0) {
            printf("FPM_CreateFactParamFile: Created default factoryparams.bin file...\n\r");
            return 0;
        }
    }
    // The record in RAM is usable, but the card has no valid copy of it: say so, and
    // let the next FPM_Create try again.
    printf("FPM_CreateFactParamFile: ERROR opening/creating factoryparams.bin file...\n\r");
    return 1;
}

// The single way to the card for the record. It returns 0 for success and -1 for a failed write,
// whereas SafeFileWrite reports success as 1.
int FPM_SaveFactparamsFileToFlash() {
    gRamFactory.length = FPM_SIZE;
    gRamFactory.version = FPM_VERSION;
    // Must follow the length and version stamps, since both are inside the summed range.
    gRamFactory.crc = CalFactparamCRC();
    // In modes 1 and 2 the record lives in RAM only. The stamps above are still updated and the
    // save counts as a success, so setters behave the same for their callers.
    if (mode() == 1 || mode() == 2) return 0;
    // The old file stays until the new one is whole.
    return SafeFileWrite(kPath, &gRamFactory, FPM_SIZE) == 1 ? 0 : -1;
}

// Replaces the whole record, serial number and product names included, then applies the revision 4
// optical values and saves. Use FPM_SetSafeDefaults alone to keep the fields that are not optical.
int FPM_ResetFactParams() {
    gRamFactory = c_FactDefAll;
    return FPM_SetSafeDefaults();
}

// The base of a chain: REV2 calls this, REV3 calls REV2 and REV4 calls REV3, each overwriting what
// differs. A value changed here therefore reaches the later revisions unless one of them sets it
// again. None of the four saves.
void FPM_SetSafeDefaults_REV1() {
    FACT_PARAMS& f = gRamFactory;
    f.opticalRevision = 1;
    f.tempSensor = 0;
    f.otherCoefStatus = 0;
    f.adjCurveStatus = 0;
    f.maxVolt = 70.0f;
    f.lpIn = 416;
    f.lpCent = 303;
    f.lpFarOut = 50;
    f.lpOut = 202;
    f.distIn = 60;
    f.distCent = 112;
    f.distFarOut = 310;
    f.distOut = 210;
    memcpy(f.baseCurve, c_FactDefAll.baseCurve, sizeof f.baseCurve);
    memset(f.adjCurve, 0, sizeof f.adjCurve);
    f.focusCalTemp = 45;
    f.lensDelay0 = 100;
    f.lensDelay25 = 50;
    f.lensDelay85 = 25;
    f.lensZeroOffset = 10;
    f.otherCoef = 0.15f;
}
void FPM_SetSafeDefaults_REV2() {
    FPM_SetSafeDefaults_REV1();
    FACT_PARAMS& f = gRamFactory;
    f.opticalRevision = 2;
    f.otherCoefStatus = 1;
    f.adjCurveStatus = 0;
    f.otherCoef = 0.12f;
    f.focusLockState = 0;
    f.focusLockUnits = 0;
    f.focusLockDistance = 102;
}
void FPM_SetSafeDefaults_REV3() {
    FPM_SetSafeDefaults_REV2();
    FACT_PARAMS& f = gRamFactory;
    f.opticalRevision = 3;
    // Overrides the 416 set by REV1, so 666 is also what REV4 and a full reset end up with.
    f.lpIn = 666;
    f.lpCent = 303;
    f.lpFarOut = 50;
    f.lpOut = 202;
    f.distIn = 60;
    f.distCent = 112;
    f.distFarOut = 310;
    f.distOut = 210;
    f.tempOffsetDelta = 0;
    memset(f.reserved6, 0, sizeof f.reserved6);
}
void FPM_SetSafeDefaults_REV4() {
    FPM_SetSafeDefaults_REV3();
    gRamFactory.opticalRevision = 4;
    gRamFactory.lensOptions = 0;
    gRamFactory.tempOffsetDelta = -4.0f;
}
// The FPM_UpdateFrom functions move a record up one revision in place. Unlike the REV functions
// they leave the base curve, the calibration temperature and the lens delays alone, so a
// calibrated unit keeps them. They change RAM only, so the caller has to save.
void FPM_UpdateFromR1toR2() {
    FACT_PARAMS& f = gRamFactory;
    f.opticalRevision = 2;
    f.otherCoefStatus = 1;
    f.adjCurveStatus = 0;
    f.otherCoef = 0.12f;
    f.focusLockState = 0;
    f.focusLockUnits = 0;
    f.focusLockDistance = 102;
}
void FPM_UpdateFromR2toR3() {
    FACT_PARAMS& f = gRamFactory;
    f.opticalRevision = 3;
    f.tempOffsetDelta = 0;
    memset(f.reserved6, 0, sizeof f.reserved6);
    f.lpIn = 416;
    f.lpCent = 303;
    f.lpOut = 202;
    f.lpFarOut = 50;
    f.distIn = 60;
    f.distCent = 112;
    f.distOut = 210;
    f.distFarOut = 310;
}
void FPM_UpdateFromR3toR4() {
    gRamFactory.opticalRevision = 4;
    gRamFactory.lensOptions = 0;
    gRamFactory.tempOffsetDelta = -4.0f;
}

// Resets the optical, calibration and focus lock fields set by the REV chain and saves. Fields
// outside that chain, such as the serial number, the illumination levels and the focus range, keep
// their values.
int FPM_SetSafeDefaults() {
    FPM_SetSafeDefaults_REV4();
    return FPM_SaveOptical();
}

// Saves the record and prints the outcome for the shell. It also commits what the setters that do
// not save have left in RAM.
int FPM_SaveOptical() {
    if (FPM_SaveFactparamsFileToFlash() == 0) {
        printf("OK\r\n");
        return 0;
    }
    printf(" Failed File Save ERROR!\r\n");
    return -1;
}

int FPM_CreateShadow() {
    // The file first: while the shadow sector is rewritten, the file is the copy.
    FPM_SaveFactparamsFileToFlash();
    return BPM_SaveShadowCopy(kShadowBlock, &gRamFactory, FPM_SIZE);
}

// Returns -1 for a null or empty code and 1 for a code that does not match; otherwise the result
// of BPM_SaveShadowCopy is passed on. The null source stands for "no record", and the length is 32
// bytes more than the record itself.
int FPM_DeleteShadow(const char* code) {
    if (!code || !sysFactoryAccessCodeMatches(code)) return code && *code ? 1 : -1;
    return BPM_SaveShadowCopy(kShadowBlock, nullptr, 32 + FPM_SIZE);
}

int FPM_ValidateShadow() {
    // The copy is read into a scratch record so that the check does not disturb gRamFactory. Being
    // static, it also keeps a whole record off the caller's stack.
    static FACT_PARAMS tmp;
    int ok = BPM_GetShadowCopy(kShadowBlock, &tmp, FPM_SIZE) == 0;
    printf("Factory Parameter Shadow is %svalid!\n", ok ? "" : "in");
    // 1 means valid here, the reverse of the 0-for-success convention of BPM_GetShadowCopy.
    return ok;
}

// ---- setters that save ----
int FPM_SetLensPosOffset(int32_t offset) {
    gRamFactory.lensZeroOffset = offset;
    return saveWithMessage();
}
int FPM_SetDacFullScale(const char* text) {
    if (!text) return -1;
    gRamFactory.maxVolt = floatOrZero(text);
    return saveWithMessage();
}
int FPM_SetCalTemp(uint32_t degrees) {
    // The argument is unsigned, so a negative temperature arrives as a huge number and is refused
    // by the same test.
    if (degrees > 80) return -1;
    gRamFactory.focusCalTemp = degrees;
    return saveWithMessage();
}
int FPM_SetAdjCurveStatus(uint32_t on) {
    if (on > 1) return -1;
    gRamFactory.adjCurveStatus = static_cast<uint8_t>(on);
    return saveWithMessage();
}
int FPM_SetTempOffsetDelta(const char* text) {
    float v;
    if (!text) return -1;
    if (!parseFloat(text, &v)) v = 0;
    gRamFactory.tempOffsetDelta = v;
    return saveWithMessage();
}
int FPM_SetLensOptionTempOffsetError(uint32_t on) {
    if (on > 1) return -1;
    // Replaces bit 2 and keeps the other options: with lensOptions at 1, turning this on gives 5
    // and turning it off again gives 1. The range check above matters, as a larger value would
    // spill into higher bits.
    gRamFactory.lensOptions = (gRamFactory.lensOptions & ~4u) | (on << 2);
    return saveWithMessage();
}
int FPM_SetLensOptionHiRez(uint32_t on) {
    if (on > 1) return -1;
    gRamFactory.lensOptions = (gRamFactory.lensOptions & ~1u) | on;
    return saveWithMessage();
}
int FPM_SetOtherCoefStatus(uint32_t on) {
    if (on > 1) return -1;
    gRamFactory.otherCoefStatus = static_cast<uint8_t>(on);
    return saveWithMessage();
}
int FPM_SetOtherCoef(const char* text) {
    if (!text) return -1;
    gRamFactory.otherCoef = floatOrZero(text);
    return saveWithMessage();
}
int FPM_ClearOpticalCurveAdj() {
    // Cleared means 1000.0 in each coefficient here, not the zeros that the REV1 defaults write.
    // adjCurveStatus is left as it is.
    for (float& v : gRamFactory.adjCurve) v = 1000.0f;
    return saveWithMessage();
}
// Saves without printing OK, unlike the setters that go through saveWithMessage. The distance is
// cut to 16 bits.
int FPM_SetFocusLockValues(uint32_t units, uint32_t distance) {
    if (units > 1) return -1;
    gRamFactory.focusLockUnits = static_cast<uint8_t>(units);
    gRamFactory.focusLockDistance = static_cast<uint16_t>(distance);
    return FPM_SaveFactparamsFileToFlash() == 0 ? 0 : -1;
}
int FPM_SetFocusLockState(uint32_t state) {
    if (state > 1) return -1;
    gRamFactory.focusLockState = static_cast<uint8_t>(state);
    return FPM_SaveFactparamsFileToFlash() == 0 ? 0 : -1;
}
int FPM_SetCalFocusDefault(uint32_t value) {
    if (value > 2) {
        printf("Default Cal Focus out of range. %d - %d allowed\r\n", 0, 2);
        return -1;
    }
    gRamFactory.calFocusDefault = static_cast<uint8_t>(value);
    return saveWithMessage();
}
// The range is kept in hundredths of an inch, so 200 stands for 2 inches. Inch arguments must
// already be in that unit and are stored unchanged; metric arguments are millimetres.
int FPM_SetFocusRange(uint32_t min, uint32_t max, int inches) {
    if (inches) {
        gRamFactory.focusRangeMin = min;
        gRamFactory.focusRangeMax = max;
    } else {
        gRamFactory.focusRangeMin = static_cast<uint32_t>(min * 0.0393701 * 100);
        // The conversion cuts off the fraction, and the added 1 keeps the upper limit from
        // shrinking when it is printed in millimetres. 500 mm gives 1968.5, stored as 1969, which
        // FPM_GetFocusRange shows as 500; 1968 would show as 499.
        gRamFactory.focusRangeMax = static_cast<uint32_t>(max * 0.0393701 * 100) + 1;
    }
    return saveWithMessage();
}
// Takes blue before green, while FPM_UpdateWhiteBalance takes green before blue. It also keeps
// just the low 8 bits of each gain, so 300 is stored as 44, where the other function keeps 16
// bits.
int SetColorGains(uint32_t red, uint32_t blue, uint32_t green) {
    gRamFactory.wbGainRed = static_cast<uint16_t>(red & 0xFF);
    gRamFactory.wbGainBlue = static_cast<uint16_t>(blue & 0xFF);
    gRamFactory.wbGainGreen = static_cast<uint16_t>(green & 0xFF);
    return saveWithMessage();
}
int FPM_UpdateWhiteBalance(uint32_t red, uint32_t green, uint32_t blue) {
    gRamFactory.wbGainRed = static_cast<uint16_t>(red);
    gRamFactory.wbGainGreen = static_cast<uint16_t>(green);
    gRamFactory.wbGainBlue = static_cast<uint16_t>(blue);
    return FPM_SaveFactparamsFileToFlash() == 0 ? 0 : -1;
}
// Each set is stored in the order extreme, high, medium, low, which FPM_IllumDump relies on.
// Another type than 0, 1 or 2 changes no level, but the record is still saved and that result
// returned.
int FPM_UpdateIllum(int type, uint8_t extreme, uint8_t high, uint8_t medium, uint8_t low) {
    uint8_t* dst = type == 0 ? gRamFactory.illumWhite : type == 1 ? gRamFactory.illumRed
                                                      : type == 2 ? gRamFactory.illumExt : nullptr;
    if (dst) {
        dst[0] = extreme;
        dst[1] = high;
        dst[2] = medium;
        dst[3] = low;
    }
    return FPM_SaveFactparamsFileToFlash();
}
int FPM_UpdateOutputHwDelay(int output, uint32_t lowToHigh, uint32_t highToLow) {
    if (output < 1 || output > 3) return -1;
    // Outputs count from 1 and own two neighbouring entries, low-to-high first: output 2 uses
    // entries 2 and 3.
    gRamFactory.outputHwDelay[2 * (output - 1)] = lowToHigh;
    gRamFactory.outputHwDelay[2 * (output - 1) + 1] = highToLow;
    // Success is 1 here, not the 0 of the other setters.
    return FPM_SaveFactparamsFileToFlash() == 0 ? 1 : -1;
}
int FPM_SetAppCpuSpeed(int32_t hz) {
    int32_t v = hz;
    if (hz != -1) {
        if (hz > 800000000) {
            printf("too high of spped, ignoring command. Req = %d \r\n", static_cast<int>(hz));
            return -1;
        }
        // The speed is rounded down to a multiple of a step that depends on the requested range.
        // 700,000,000 uses 24,000,000 and becomes 696,000,000; 330,000,000 uses 12,000,000 and
        // becomes 324,000,000; 300,000,000 uses 8,000,000 and becomes 296,000,000. The stored
        // value can thus fall below the limit that chose its step.
        int32_t step = hz >= 650000000 ? 24000000 : hz < 325000000 ? 8000000 : 12000000;
        v = hz / step * step;
    }
    printf("Rounded Speed for PLL, CPU Speed = %d \r\n", static_cast<int>(v));
    printf("Saving CPU Speed to factory file... ");
    gRamFactory.appCpuSpeed = v;
    return saveWithMessage();
}
int FPM_SetUseFactNameEnable(uint32_t useId, uint32_t useMv) {
    if (useId > 1 || useMv > 1) return -1;
    // Bit 0 enables the ID name and bit 1 the MV name. Both on gives 3, with 0xFC as the
    // complement; storing one without the other would make repairNameFlags switch both names off.
    gRamFactory.factNameFlags = static_cast<uint8_t>(useId + 2 * useMv);
    gRamFactory.factNameFlagsComp = static_cast<uint8_t>(~gRamFactory.factNameFlags);
    if (FPM_SaveFactparamsFileToFlash() == 0) {
        printf("Factory File Saved - OK\r\n");
        return 0;
    }
    printf("Factory File Saved - ERROR\r\n");
    return -1;
}
int WipteBitblockFactNameBits() {
    gRamFactory.factNameFlags = 0;
    gRamFactory.factNameFlagsComp = 0xFF;
    SeeBitBlockFactName();
    if (FPM_SaveFactparamsFileToFlash() == 0) {
        printf("Factory File Saved - OK\r\n");
        return 0;
    }
    printf("Factory File Saved - ERROR\r\n");
    return -1;
}

// ---- setters that do not save ----
int FPM_SetOpticalRevision(uint8_t rev) {
    gRamFactory.opticalRevision = rev;
    return 0;
}
int FPM_SetTempSensor(uint8_t sensor) {
    gRamFactory.tempSensor = sensor;
    return 0;
}
int FPM_SetLensCalTemp(uint32_t degrees) {
    gRamFactory.focusCalTemp = degrees;
    return 0;
}
int FPM_SetOpticalDelays(uint32_t d0, uint32_t d25, uint32_t d85) {
    gRamFactory.lensDelay0 = d0;
    gRamFactory.lensDelay25 = d25;
    gRamFactory.lensDelay85 = d85;
    return 0;
}
int FPM_SetOpticalSetupValues(uint32_t lpIn, uint32_t lpCent, uint32_t lpOut, uint32_t lpFarOut, uint32_t distIn,
                              uint32_t distCent, uint32_t distOut, uint32_t distFarOut) {
    FACT_PARAMS& f = gRamFactory;
    f.lpIn = lpIn;
    f.lpCent = lpCent;
    f.lpOut = lpOut;
    f.lpFarOut = lpFarOut;
    f.distIn = distIn;
    f.distCent = distCent;
    f.distOut = distOut;
    f.distFarOut = distFarOut;
    return 0;
}
// A null or unparsable coefficient is stored as 0 rather than keeping its old value, so all four
// have to be passed each time.
int FPM_SetOpticalCurveAdj(const char* a, const char* b, const char* c, const char* d) {
    const char* t[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) gRamFactory.adjCurve[i] = floatOrZero(t[i]);
    return 0;
}
int FPM_SetOpticalBaseCurve(const char* a, const char* b, const char* c, const char* d) {
    const char* t[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) gRamFactory.baseCurve[i] = floatOrZero(t[i]);
    // Comes after all four coefficients are stored, so the focus model is not updated in the
    // middle of a change.
    UpdateTheCurveParams(1);
    return 0;
}
namespace {
// Shared by both product names, whose fields are 21 bytes: up to 20 characters and a terminator.
// Longer names are cut, and a null name clears the field. It does not enable the name; that takes
// FPM_SetUseFactNameEnable.
int setName(char* dst, const char* name) {
    repairNameFlags();
    memset(dst, 0, 21);
    if (name) memcpy(dst, name, strnlen(name, 20));
    dst[20] = 0;
    return 0;
}
}  // namespace
int FPM_SetIDProductNameStr(const char* name) { return setName(gRamFactory.idProductName, name); }
int FPM_SetMVProductNameStr(const char* name) { return setName(gRamFactory.mvProductName, name); }
// Sets the base curve in RAM and relies on FPM_SetOtherCoef to save, which writes the whole record
// and so the curve too. FPM_SetDefaultOpticalSD works the same way.
int FPM_SetDefaultOpticalHD() {
    FPM_SetOpticalBaseCurve("-0.054468176", "0.04535234", "110.60305", "-1.1856288");
    return FPM_SetOtherCoef("0.12");
}
int FPM_SetDefaultOpticalSD() {
    FPM_SetOpticalBaseCurve("-3.6077842", "0.027756226", "67.762977", "-1.1675318");
    return FPM_SetOtherCoef("0.15");
}

// ---- getters ----
uint8_t FPM_GetOpticalRevisionValue() { return gRamFactory.opticalRevision; }
int FPM_LensOptionHiRez() { return gRamFactory.lensOptions & 1; }
int FPM_LensOptionTempOffsetError() { return (gRamFactory.lensOptions >> 2) & 1; }
float FPM_GetTempOffsetDeltaValue() { return gRamFactory.tempOffsetDelta; }
int FPM_GetOpticalBaseCurveTcmd(float* out) {
    if (!out) return -1;
    memcpy(out, gRamFactory.baseCurve, sizeof gRamFactory.baseCurve);
    return 0;
}
// Returns 1 only when the ID name is enabled and its text is printable and terminated. Callers
// should ask this before using GetPointerToFactoryDefinedName, which returns the field without any
// check.
int FPM_IsFactoryNameAvailable() {
    repairNameFlags();
    if (!(gRamFactory.factNameFlags & 1)) return 0;
    return printableName(gRamFactory.idProductName, sizeof gRamFactory.idProductName) ? 1 : 0;
}
const char* GetPointerToFactoryDefinedName() { return gRamFactory.idProductName; }
int32_t FPM_GetAppCpuSpeed() {
    if (gRamFactory.appCpuSpeed != -1) return gRamFactory.appCpuSpeed;
    // Without an override the capability value counts in units of 100 MHz, so 5 gives 500,000,000.
    return BPM_GetDevCapsCPUSpeed() * 100000000;
}

// ---- print-outs ----
int FPM_GetLensCalTemp() { return printf("Lens Temp @ Setup  \t=%dC \r\n", static_cast<int>(gRamFactory.focusCalTemp)); }
int FPM_GetCalTemp() { return printf("FOCUS_CAL_TEMP   \t= %d \r\n", static_cast<int>(gRamFactory.focusCalTemp)); }
int FPM_GetOpticalDelays() {
    return printf("0C= %dms  25C= %dms  85C= %dms \r\n", static_cast<int>(gRamFactory.lensDelay0),
                  static_cast<int>(gRamFactory.lensDelay25), static_cast<int>(gRamFactory.lensDelay85));
}
int FPM_GetOpticalCurveAdj() {
    const float* a = gRamFactory.adjCurve;
    return printf("ALTERNAT CURVE: Adj_A= %f  Adj_B= %f  Adj_C= %f  Adj_D= %f \r\n", a[0], a[1], a[2], a[3]);
}
int FPM_GetOpticalBaseCurve() {
    const float* a = gRamFactory.baseCurve;
    return printf("A= %f  B= %f  C= %f  D= %f \r\n", a[0], a[1], a[2], a[3]);
}
// The line-pair values are stored in hundredths, so 666 prints as 6.66, while the distances are
// whole millimetres.
int FPM_GetOpticalSetupValues() {
    const FACT_PARAMS& f = gRamFactory;
    printf("LP_IN = %0.2f  LP_CENT = %0.2f  LP_OUT = %0.2f  LP_FAROUT = %0.2f  \r\n", f.lpIn / 100.0, f.lpCent / 100.0,
           f.lpOut / 100.0, f.lpFarOut / 100.0);
    return printf("DIST_IN = %dmm  DIST_CENT = %dmm  DIST_OUT = %dmm  DIST_FAROUT = %dmm \r\n",
                  static_cast<int>(f.distIn), static_cast<int>(f.distCent), static_cast<int>(f.distOut),
                  static_cast<int>(f.distFarOut));
}
int FPM_GetTempSensor() {
    printf("Temp Sensor  \t=%d = ", gRamFactory.tempSensor);
    return printf(gRamFactory.tempSensor ? "EXTERNAL FLEX\r\n" : "INTERNAL\r\n");
}
int FPM_GetOpticalRevision() { return printf("Optical Rev    \t= %d\r\n", gRamFactory.opticalRevision); }
int FPM_GetLesPosOffset() { return printf("LENS Zero Offset   \t= %dmm \r\n", static_cast<int>(gRamFactory.lensZeroOffset)); }
int FPM_GetDacFullScale() { return printf("MAX_VOLT    \t= %0.03f \r\n", gRamFactory.maxVolt); }
int FPM_GetAdjCurveStatus() {
    // A status above 1 is shown as 0, though the stored byte is not changed.
    return printf("ALTERNATE ADJ_CURVE_STATUS \t= %d \r\n", gRamFactory.adjCurveStatus > 1 ? 0 : gRamFactory.adjCurveStatus);
}
int FPM_GetTempOffsetDelta() { return printf("TempDelta Value  \t=%0.02fc \r\n", gRamFactory.tempOffsetDelta); }
int FPM_GetLensOptionTempOffsetError() {
    return printf("Temp Offset Correction \t= %s \r\nTempDelta Value \t= %0.02fc \r\n",
                  FPM_LensOptionTempOffsetError() ? "ON" : "OFF", gRamFactory.tempOffsetDelta);
}
int FPM_GetLensOptionHiRez() {
    return printf(FPM_LensOptionHiRez() ? "HighRez Control \t= ON \r\n" : "HighRez Control \t= OFF \r\n");
}
int FPM_GetOtherCoefStatus() {
    return printf("OTHER_COEF_STATUS  \t=%d \r\n", gRamFactory.otherCoefStatus > 1 ? 0 : gRamFactory.otherCoefStatus);
}
int FPM_GetOtherCoef() { return printf("OTHER_COEF    \t= %f mm\\C \r\n", gRamFactory.otherCoef); }
int FPM_GetFocusLockValues() {
    printf(gRamFactory.focusLockUnits == 1 ? "LOCK_UNITS=INCH\r\n" : "LOCK_UNITS=METRIC\r\n");
    return printf("LOCK_FOCUS_DIST=%04d\r\n", gRamFactory.focusLockDistance);
}
int FPM_GetFocusLockState() {
    return printf(gRamFactory.focusLockState == 1 ? "FOCUS_LOCKED \r\n" : "FOCUS_VARIABLE \r\n");
}
int FPM_GetCalFocusDefault() { return printf("Factory Default Focus Cal = %d\r\n", gRamFactory.calFocusDefault); }
int FPM_GetFocusRange(int inches) {
    if (inches)
        return printf("Factory Focus Limits %s: MIN = %d   MAX = %d\r\n", "(Inches)",
                      static_cast<int>(gRamFactory.focusRangeMin), static_cast<int>(gRamFactory.focusRangeMax));
    return printf("Factory Focus Limits %s: MIN = %d   MAX = %d\r\n", "(Metric)",
                  static_cast<int>(gRamFactory.focusRangeMin * 25.4 / 100),
                  static_cast<int>(gRamFactory.focusRangeMax * 25.4 / 100));
}
int GetColorGains() {
    return printf("R=%d  B=%d  G=%d  \r\n", gRamFactory.wbGainRed, gRamFactory.wbGainBlue, gRamFactory.wbGainGreen);
}
int FPM_WhiteBalanceDump() {
    printf("Factory White Balance Parameters\n\r");
    printf("       Red   Green    Blue \t\t\n\r");
    return printf("Gain:  %3d     %3d     %3d\t\t\n\r", gRamFactory.wbGainRed, gRamFactory.wbGainGreen,
                  gRamFactory.wbGainBlue);
}
int FPM_IllumDump() {
    const FACT_PARAMS& f = gRamFactory;
    printf("Factory Illumination Parameters\n\r");
    printf("     Extreme   High   Medium   Low\n\r");
    printf("WHT:   %3d     %3d     %3d     %3d\n\r", f.illumWhite[0], f.illumWhite[1], f.illumWhite[2], f.illumWhite[3]);
    printf("RED:   %3d     %3d     %3d     %3d\n\r", f.illumRed[0], f.illumRed[1], f.illumRed[2], f.illumRed[3]);
    return printf("EXT:   %3d     %3d     %3d     %3d\n\r", f.illumExt[0], f.illumExt[1], f.illumExt[2], f.illumExt[3]);
}
int FPM_OutputHwDelayDump() {
    int r = 0;
    for (int o = 0; o < 3; ++o)
        r = printf("Output HW delay for out %d: L2H = %d us, H2L = %d us\r\n", o + 1,
                   static_cast<int>(gRamFactory.outputHwDelay[2 * o]),
                   static_cast<int>(gRamFactory.outputHwDelay[2 * o + 1]));
    return r;
}
int FPM_SeeAppCpuSpeed() {
    if (gRamFactory.appCpuSpeed == -1)
        return printf("App CPU Speed by Boot param CAP flag = %d \r\n", static_cast<int>(FPM_GetAppCpuSpeed()));
    return printf("App CPU Speed by Factory Param Overwrite = %d \r\n", static_cast<int>(gRamFactory.appCpuSpeed));
}
int FPM_SeeFactNameOptions() {
    // Has to be read before repairNameFlags, which makes the pair consistent and would hide that
    // it was not.
    bool valid = static_cast<uint8_t>(~gRamFactory.factNameFlags) == gRamFactory.factNameFlagsComp;
    repairNameFlags();
    struct Row {
        uint8_t bit;
        const char* on;
        const char* empty;
        const char* off;
        const char* name;
    } const rows[2] = {
        {1, "ID FactoryName IS Set \t= ON \r\n", "Factory ID Product Name is empty!\r\n",
         "ID FactoryName IS not Set \t= OFF \r\n", gRamFactory.idProductName},
        {2, "MV FactoryName IS Set \t= ON \r\n", "Factory MV Product Name is empty!\r\n",
         "MV FactoryName IS not Set \t= OFF \r\n", gRamFactory.mvProductName},
    };
    int r = 0;
    for (const Row& row : rows) {
        if (valid && (gRamFactory.factNameFlags & row.bit)) {
            printf("%s", row.on);
            // One byte more than the 21 copied, and zeroed, so the text is terminated even when
            // the field itself is not.
            char n[22] = {};
            memcpy(n, row.name, 21);
            r = n[0] ? printf("%s \r\n", n) : printf("%s", row.empty);
        } else {
            r = printf("%s", row.off);
        }
    }
    return r;
}
int SeeBitBlockFactName() {
    printf("Setting = 0x%02x \r\n", gRamFactory.factNameFlags);
    return printf("CompOfSetting = 0x%02x \r\n", gRamFactory.factNameFlagsComp);
}
int FPM_LL() {
    printf("\r\n------------------------------------\r\n");
    printf("-------FOCUS SETUP BLOCK INFO-------\r\n------------------------------------\r\n");
    float a = gRamFactory.baseCurve[0];
    // Exact comparison works because the defaults are stored unchanged: the three values are the
    // first coefficients of makeDefaults, FPM_SetDefaultOpticalHD and FPM_SetDefaultOpticalSD.
    // Changing a curve there means changing it here too.
    if (a == -735.61597f || a == -0.054468176f || a == -3.6077842f)
        printf("WARNING - Lens Curve Setup Is Default Still!  [%f]\r\n", a);
    printf("\r\n");
    FPM_GetOpticalRevision();
    FPM_GetCalFocusDefault();
    FPM_GetAdjCurveStatus();
    if (gRamFactory.adjCurveStatus) FPM_GetOpticalCurveAdj();
    printf("\r\n FOCUS RANGES AND DEFAULT DISTANCE:\r\n");
    FPM_GetFocusRange(0);
    FPM_GetFocusRange(1);
    FPM_GetFocusLockState();
    FPM_GetFocusLockValues();
    FPM_GetOtherCoef();
    FPM_GetOtherCoefStatus();
    FPM_GetDacFullScale();
    FPM_GetLesPosOffset();
    FPM_GetTempSensor();
    FPM_GetLensCalTemp();
    FPM_GetLensOptionHiRez();
    FPM_GetLensOptionTempOffsetError();
    printf("\r\nFOCUS MODEL & DELAY CURVES:\r\n");
    FPM_GetOpticalBaseCurve();
    FPM_GetOpticalDelays();
    printf("\r\nLINEPAIRS & TEST DISTANCES\r\n");
    FPM_GetOpticalSetupValues();
    return printf("------------------------------------\r\n");
}

// Reads the leading digits of the serial number and stops at the first other character or the end
// of the field: "00123A" gives 123, and the default text "serial number" gives 0. Values beyond 32
// bits wrap around, so "4294967297" gives 1.
uint32_t GetNovramSerialNum32() {
    uint32_t value = 0;
    const char* s = gRamFactory.serialNumber;
    for (size_t i = 0; i < sizeof gRamFactory.serialNumber && s[i] >= '0' && s[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(s[i] - '0');
    return value;
}
