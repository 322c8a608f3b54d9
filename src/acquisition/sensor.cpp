// The sensor abstraction: descriptor, register shadow and its bus transactions, the
// probe, conversions, the setters with their change caches, and auto photometry.
#include "acquisition/sensor.h"

#include <intLib.h>
#include <logLib.h>
#include <semLib.h>
#include <sysLib.h>
#include <taskLib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vx/shell.h>

#include "acquisition/acquisition_services.h"
#include "acquisition/camera_capture.h"
#include "acquisition/digitizer.h"
#include "acquisition/sensor_ar0134.h"
#include "acquisition/sensor_bus.h"
#include "acquisition/sensor_mt9v024.h"
#include "acquisition/sensor_ov5653.h"
#include "board/gpio.h"
#include "runtime/debug_log.h"

// The one descriptor of the fitted sensor. Setters store the request here and then call the
// model's driver function, most of which take no arguments, so the fields must be written before
// the call.
SENSOR_INSTANCE sensorInst;
// Shadow of the chip's registers. The accessors mask their index to 0..255, so index 256 reaches
// entry 0 again.
SENSOR_REG reg[SENSOR_REG_ENTRIES];
// Counts calls of WriteSensorRegister, acknowledged or not; writes through WriteRegister are not
// included.
int iWriteCounter = 0;
int g_ShowAll = 0;
// Set by a forced switch-off of auto photometry. While it is set, unforced requests change
// nothing; a forced switch-on releases it.
int autoPhotoLock = 0;

namespace {

// Change caches: identical requests in a row cost no bus traffic and no bad frame.
uint32_t lastWidth = 0;
int lastGain = 0;
uint32_t lastExposure = 0;

constexpr int kNoSensorCols = 640, kNoSensorRows = 480;

bool isModel(uint16_t m) { return sensorInst.model == m; }

// The address used for writing. Its lowest bit is 0, and reads use the same address plus 1: 0x6C
// writes to the OV5653 and 0x6D reads from it.
uint8_t deviceAddress() {
    switch (sensorInst.model) {
    case SENSOR_OV5653: return 0x6C;
    case SENSOR_AR0134: return 0x30;
    case SENSOR_MT9V024: return 0xB8;
    default: return 0;
    }
}

// Width of the register address and of the data for each model. It serves the accesses by raw
// address, which have no table entry to take the format from.
uint8_t modelFormat() {
    switch (sensorInst.model) {
    case SENSOR_OV5653: return SENSOR_FMT_A16_D8;
    case SENSOR_AR0134: return SENSOR_FMT_A16_D16;
    case SENSOR_MT9V024: return SENSOR_FMT_A8_D16;
    default: return SENSOR_FMT_NONE;
    }
}

// A transaction owns the bus: the CPU lock keeps other tasks off, the interrupt lock
// keeps the camera interrupt's own transactions out.
class BusLock {
public:
    // taskLock is not for interrupt level, so the context is checked first and remembered for the
    // destructor. The locks are undone in reverse order, and intUnlock restores the level found at
    // entry.
    BusLock() : tasked_(!intContext()) {
        if (tasked_) taskLock();
        key_ = intLock();
    }
    ~BusLock() {
        intUnlock(key_);
        if (tasked_) taskUnlock();
    }

private:
    bool tasked_;
    int key_;
};

// Sends the register address of an entry; true when every byte was acknowledged.
bool sendAddress(const SENSOR_REG* e) {
    // The high byte goes first, and chips with 8-bit addresses get just the low byte. Sending
    // stops at the first byte that is not acknowledged.
    if (e->format != SENSOR_FMT_A8_D16 && Serial_Send8Bits(static_cast<uint8_t>(e->address >> 8)) != 0) return false;
    return Serial_Send8Bits(static_cast<uint8_t>(e->address & 0xFF)) == 0;
}

// The longest exposure allowed, as a shutter value, that is 1000000 divided by microseconds. A
// strobe cap of 5000 us gives 200. If a hook is missing, the cap is off or the reported time is 0,
// the sensor's own limit applies, which also avoids a division by zero.
uint32_t shutterLimit() {
    if (gAcquisitionServices.isShutterCapped && gAcquisitionServices.isShutterCapped() &&
        gAcquisitionServices.pwrStrobeMaxExposureTime) {
        uint32_t maxUs = gAcquisitionServices.pwrStrobeMaxExposureTime();
        if (maxUs != 0) return 1000000u / maxUs;
    }
    return GetAEC_AGC_MaxShutter();
}

void strobeOff() {
    if (gAcquisitionServices.strobe) gAcquisitionServices.strobe(0);
}

}  // namespace

// ---- bus transactions ---------------------------------------------------------------------

int SendSensorRegister(SENSOR_REG* e) {
    // An entry without a register format counts as done and causes no bus traffic.
    if (e->format < SENSOR_FMT_A8_D16 || e->format > SENSOR_FMT_A16_D16) return 1;
    BusLock lock;
    uint8_t address = deviceAddress();
    Serial_Start();
    bool ok = Serial_Send8Bits(address) == 0 && sendAddress(e);
    if (ok) {
        // Registers with 8-bit data take the low byte of value; the others take two bytes, high
        // first, so 0x1234 goes out as 0x12, 0x34.
        if (e->format == SENSOR_FMT_A16_D8) {
            ok = Serial_Send8Bits(static_cast<uint8_t>(e->value & 0xFF)) == 0;
        } else {
            ok = Serial_Send8Bits(static_cast<uint8_t>(e->value >> 8)) == 0 &&
                 Serial_Send8Bits(static_cast<uint8_t>(e->value & 0xFF)) == 0;
        }
    }
    // The stop is sent after a refused byte too, so the bus is free for the next transaction.
    Serial_Stop();
    return ok ? 1 : 0;
}

// The chip wants a stop and a new start between the address and data phases, not a
// repeated start.
int GetSensorRegister(SENSOR_REG* e) {
    // Table entries left unused are skipped with success, which lets ReadInAllRegisters walk the
    // whole array.
    if (e->format < SENSOR_FMT_A8_D16 || e->format > SENSOR_FMT_A16_D16) return 1;
    BusLock lock;
    uint8_t address = deviceAddress();
    Serial_Start();
    bool ok = Serial_Send8Bits(address) == 0 && sendAddress(e);
    Serial_Stop();
    Serial_Start();
    // After a failure in the address phase the read is skipped. The entry's value is written just
    // on success, so a failed read leaves the old one in place.
    if (ok && Serial_Send8Bits(static_cast<uint8_t>(address + 1)) == 0) {
        if (e->format == SENSOR_FMT_A16_D8) {
            e->value = Serial_Read8Bits(1);
        } else {
            // The argument is 1 on the last byte of a read, whether the register has one byte or
            // two.
            uint8_t high = Serial_Read8Bits(0);
            uint8_t low = Serial_Read8Bits(1);
            e->value = static_cast<uint16_t>((high << 8) | low);
        }
    } else {
        ok = false;
    }
    Serial_Stop();
    return ok ? 1 : 0;
}

// ---- register access through the shadow -----------------------------------------------------

int WriteSensorRegister(int index, uint16_t value) {
    SENSOR_REG* e = &reg[index & 0xFF];
    e->value = value;
    SendSensorRegister(e);
    ++iWriteCounter;
    if (g_ShowAll)
        DebugWndMsg(DBG_INFO, "Count[%03d]REG: 0x%x  VALUE:0x%x\n\r", iWriteCounter, e->address, e->value);
    return 1;
}

// Refreshes the shadow from the chip. If the bus fails, the caller gets the value the shadow held
// before.
uint16_t ReadSensorRegister(int index) {
    SENSOR_REG* e = &reg[index & 0xFF];
    GetSensorRegister(e);
    return e->value;
}

uint16_t SensorShadow(int index) { return reg[index & 0xFF].value; }

// Returns 0 when the shadow already holds the value and 1 when a write was made. The comparison
// means something only while the shadow mirrors the chip, which is why InitImageSensor reads all
// registers in first.
int WriteSensorRegisterIfChanged(int index, uint16_t value) {
    if (SensorShadow(index) == value) return 0;
    return WriteSensorRegister(index, value);
}

// Finds the first used entry with this chip address and reads it through the shadow. Register
// values lie in 0..65535, so -1 cannot be mistaken for one.
int ReadSensorAddress(int address) {
    for (int i = 0; i < SENSOR_REG_ENTRIES; ++i)
        if (reg[i].format != SENSOR_FMT_NONE && reg[i].address == address) return ReadSensorRegister(i);
    return -1;
}

int ReadInAllRegisters() {
    for (int i = 0; i < SENSOR_REG_ENTRIES; ++i) GetSensorRegister(&reg[i]);
    return 1;
}

// Works on a temporary entry, so the shadow does not learn of the write; a later
// WriteSensorRegisterIfChanged for the same register still compares with the old value. Returns 0
// without a sensor or an acknowledgement.
int WriteRegister(int address, uint16_t value) {
    SENSOR_REG e{modelFormat(), static_cast<uint16_t>(address), value};
    if (e.format == SENSOR_FMT_NONE) return 0;
    return SendSensorRegister(&e);
}

// 0 stands for a failed read and for a missing sensor as well as for a register that holds 0.
uint16_t ReadRegister(int address) {
    SENSOR_REG e{modelFormat(), static_cast<uint16_t>(address), 0};
    if (e.format == SENSOR_FMT_NONE) return 0;
    return GetSensorRegister(&e) ? e.value : 0;
}

// The model must be known before this call, because it selects the fill function. Entries the fill
// leaves alone stay zeroed.
void InitRegisterArray(SENSOR_REG* entries, int count) {
    std::memset(entries, 0, sizeof(SENSOR_REG) * static_cast<size_t>(count));
    switch (sensorInst.model) {
    case SENSOR_AR0134: ar0134_InitRegArray(); break;
    case SENSOR_MT9V024: mt9v024_InitRegArray(); break;
    case SENSOR_OV5653: ov5653_InitRegArray(); break;
    default: break;
    }
}

// ---- queries ---------------------------------------------------------------------------------

int SensorModel() { return sensorInst.model; }
int GlobalShutter() { return isModel(SENSOR_MT9V024) || isModel(SENSOR_AR0134); }
int GetSensorColorConfig() { return isModel(SENSOR_OV5653); }
int SensorHasBadFrames() { return sensorInst.model != SENSOR_NONE; }
int Sensor1stFrameBad() { return isModel(SENSOR_OV5653); }
int IsSensorImageInverted() { return sensorInst.inverted; }
uint32_t GetSensorExposure() { return sensorInst.exposure; }
int GetSensorGain() { return sensorInst.gain; }
// The window as SetSensorWOI stored it, in unbinned sensor pixels: after a request for 320 columns
// with binning on, this returns 640.
int GetSensorCols() { return sensorInst.winCols; }
int GetSensorRows() { return sensorInst.winRows; }
int GetSensorColIndex() { return sensorInst.winX; }
int GetSensorRowIndex() { return sensorInst.winY; }
int GetColorRedGain() { return sensorInst.wbRed; }
int GetColorBlueGain() { return sensorInst.wbBlue; }
int GetColorGreenGain() { return sensorInst.wbGreen; }
int GetRGBformat() { return isModel(SENSOR_OV5653) && sensorInst.inverted ? 2 : 0; }
int SensorMaxWbalGain() { return isModel(SENSOR_OV5653) ? 100 : 0; }
int GetSensorMaxGain() { return sensorInst.model == SENSOR_NONE ? 100 : sensorInst.maxGain; }
// Without a sensor a 640 by 480 frame stands in, so callers still get a usable size.
int SensorMaxCols() { return sensorInst.model == SENSOR_NONE ? kNoSensorCols : sensorInst.maxCols; }
int SensorMaxRows() { return sensorInst.model == SENSOR_NONE ? kNoSensorRows : sensorInst.maxRows; }

// In percent, like every gain passed to SetSensorGain.
int GetSensorDefaultGain() {
    switch (sensorInst.model) {
    case SENSOR_MT9V024: case SENSOR_OV5653: return 33;
    default: return 0;
    }
}

uint32_t GetSensorDefaultExp() { return 2500; }

uint32_t SensorFrameTimeUs() { return isModel(SENSOR_OV5653) ? ov5653_FrameTimeUs() : 0; }
uint32_t GetSensorMinExp() { return 25; }
uint32_t GetSensorMaxExp() { return 100000; }
int GetSensorMinGain() { return 0; }

int GetSensorCapOverheadTimeUS() {
    switch (sensorInst.model) {
    case SENSOR_MT9V024: return 281;
    case SENSOR_AR0134: return 661;
    default: return 0;
    }
}

int GetSensorTrig2ExpoDelayTimeUS() {
    switch (sensorInst.model) {
    case SENSOR_MT9V024: return 11;
    case SENSOR_AR0134: return 197;
    default: return 0;
    }
}

uint32_t GetAutoPhotometryStatus() { return sensorInst.autoPhotometry; }
int AutoPhotometryImgHeight(int rows) { return rows + (isModel(SENSOR_AR0134) ? 2 : 0); }

// RestartAutoPhotometry carries its own copy of these three targets; a change here has to be made
// there too.
int GetAEC_AGC_FinalTargetBrigthness() {
    switch (sensorInst.model) {
    case SENSOR_AR0134: return 40;
    case SENSOR_OV5653: return 35;
    default: return 47;
    }
}

int GetAEC_AGC_PeakLock() { return 4; }
int GetAEC_AGC_TargetLock() { return 1; }
// A shutter value is the reciprocal of the time, so the maximum shutter is the smallest number: 10
// means a tenth of a second, or 100000 us.
uint32_t GetAEC_AGC_MaxShutter() { return isModel(SENSOR_OV5653) ? 13 : 10; }
uint32_t GetAEC_AGC_MaxExposure() { return isModel(SENSOR_OV5653) ? 72719 : 100000; }
int GetAEC_AGC_BrigthnessDelta() { return isModel(SENSOR_MT9V024) ? 6 : 5; }
// The two readings have to agree on the MT9V024; on the other models any pair is accepted.
int AEC_AGC_ValidResult(int a, int b) { return isModel(SENSOR_MT9V024) ? a == b : 1; }

int GetAEC_AGC_Brightness() {
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_CurrentBin();
    case SENSOR_MT9V024: return mt9v024_CurrentBin();
    case SENSOR_OV5653: return ov5653_CurrentBin();
    default: return 0;
    }
}

uint32_t GetAutoExpResult() {
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_AutoExpResults();
    case SENSOR_MT9V024: return mt9v024_AutoExpResults();
    case SENSOR_OV5653: return ov5653_AutoExpResults();
    default: return 0;
    }
}

int GetAutoGainResult() {
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_AutoGainResults();
    case SENSOR_MT9V024: return mt9v024_AutoGainResults();
    case SENSOR_OV5653: return ov5653_AutoGainResults();
    default: return 0;
    }
}

// ---- conversions -----------------------------------------------------------------------------

int GainPercentToSensorValue(int percent) {
    int maxGain = sensorInst.maxGain;
    int code;
    switch (sensorInst.model) {
    case SENSOR_AR0134:
        // Splits 0 to 100 percent into maxGain + 1 equal steps. With a maxGain of 3 a step is 25
        // percent: 60 gives code 2, and 100 gives 4, which the limit at the end brings back to 3.
        // maxGain has to stay below 100, or the divisor becomes 0.
        code = (percent * 100) / ((100 / (maxGain + 1)) * 100);
        break;
    case SENSOR_MT9V024:
    case SENSOR_OV5653: {
        // Scales and rounds to the nearest code, halves upward. With a maxGain of 64, 33 percent
        // gives 2112 and so code 21; with 63, 50 percent gives 3150 and so 32.
        int scaled = percent * maxGain;
        code = scaled / 100 + (scaled % 100 >= 50 ? 1 : 0);
        break;
    }
    default:
        // Without a sensor the percentage itself serves as the code, limited to 100.
        return percent < 100 ? percent : 100;
    }
    return code > maxGain ? maxGain : code;
}

// Rounds to the nearest percent, an exact half downward. Code 21 of 64 is 32.8 and returns 33. On
// the AR0134 the way back is not exact: with a maxGain of 3, 60 percent becomes code 2, and code 2
// reads as 67. The divisor 100 covers a missing sensor or a maxGain of 0.
int GainSensorValueToPercent(int code) {
    float divisor = sensorInst.model == SENSOR_NONE || sensorInst.maxGain == 0 ? 100.0f : sensorInst.maxGain;
    float percent = static_cast<float>(code) * 100.0f / divisor;
    int whole = static_cast<int>(percent);
    return percent - static_cast<float>(whole) > 0.5f ? whole + 1 : whole;
}

// Zero maps to zero in both directions instead of dividing by it. Fractions are cut, so a round
// trip can drift: 30000 us gives shutter 33, which gives 30303 us.
uint32_t ExposureUsecToShutter(uint32_t us) { return us ? 1000000u / us : 0; }
uint32_t ExposureShutterToUsec(uint32_t shutter) { return shutter ? 1000000u / shutter : 0; }

// ---- setters ---------------------------------------------------------------------------------

int SetBadFrameStatus(int on) {
    // With no sensor the flag is left as it is; the result is 1 either way.
    if (sensorInst.model != SENSOR_NONE) SetBadFrameFlag(static_cast<uint8_t>(on));
    return 1;
}

int SetConsecutiveCaptureStatus(int on) {
    if (isModel(SENSOR_OV5653)) SetConsecutiveCaptureFlag(static_cast<uint8_t>(on));
    return 1;
}

// Applies an exposure in microseconds, or returns 0 when the request is 0, repeats the last one or
// meets automatic exposure. A request that changes the exposure marks the next frame bad. The new
// value goes into the descriptor before the driver is called.
int SetSensorExposure(uint32_t us) {
    if (isModel(SENSOR_OV5653)) {
        // On the OV5653 the values 50000 to 50051 are moved to 50052. These adjustments come
        // before the cache comparison, so requests for 97000 and 98000 both become 96870 and the
        // second is recognised as a repeat.
        if (us >= 50000 && us <= 50051) us = 50052;
        if (us > 96870) us = 96870;
    }
    if (us == 0) return 0;
    if (sensorInst.aecOn || us == lastExposure) {
        // Long AR0134 exposures are re-sent: the chip may have dropped them.
        if (!(isModel(SENSOR_AR0134) && us > 76200)) return 0;
        // A repeated long exposure reaches the chip again without marking another frame bad. On an
        // AR0134, 80000 sent twice calls the driver twice but raises the flag once.
        if (us != lastExposure) {
            lastExposure = us;
            SetBadFrameStatus(1);
        }
    } else {
        lastExposure = us;
        SetBadFrameStatus(1);
    }
    sensorInst.exposure = us;
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_SetExposure();
    case SENSOR_MT9V024: return mt9v024_SetExposure();
    case SENSOR_OV5653: return ov5653_SetExposure();
    default: return 0;
    }
}

int SetSensorGain(int percent) {
    // The mask comes before the comparison and wraps rather than limits: 256 becomes 0.
    percent &= 0xFF;
    // A manual gain is ignored while automatic gain is on, so callers that want a fixed gain have
    // to switch the automatic off first.
    if (sensorInst.agcOn || percent == lastGain) return 0;
    lastGain = percent;
    sensorInst.gain = static_cast<uint16_t>(percent);
    SetBadFrameStatus(1);
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_SetGain();
    case SENSOR_MT9V024: return mt9v024_SetGain();
    case SENSOR_OV5653: return ov5653_SetGain();
    default: return 0;
    }
}

int SetSensorWOI(int x, int y, int width, int height, int force) {
    // Width and height are given in output pixels, and a binned output pixel covers two sensor
    // pixels each way: 320 by 240 becomes 640 by 480. The origin is taken as it is.
    if (sensorInst.binning) {
        width *= 2;
        height *= 2;
    }
    // A new width marks the next frame bad; a change of position or height does not, unless force
    // is set. The driver is called in every case.
    if (force || static_cast<uint32_t>(width) != lastWidth) {
        lastWidth = static_cast<uint32_t>(width);
        SetBadFrameStatus(1);
    }
    sensorInst.winX = static_cast<uint16_t>(x);
    sensorInst.winY = static_cast<uint16_t>(y);
    sensorInst.winCols = static_cast<uint16_t>(width);
    sensorInst.winRows = static_cast<uint16_t>(height);
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_SetWOI();
    case SENSOR_MT9V024: return mt9v024_SetWOI();
    case SENSOR_OV5653: return ov5653_SetWOI();
    default: return 0;
    }
}

// Call this before SetSensorWOI, which reads the binning field to scale its size; a window stored
// earlier is not rescaled here.
int SetSubSample(int on) {
    sensorInst.binning = static_cast<uint16_t>(on & 0xFF);
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_SetBinning();
    case SENSOR_MT9V024: return mt9v024_SetBinning();
    case SENSOR_OV5653: return ov5653_SetBinning();
    default: return 0;
    }
}

int SetImageInvert(int on) {
    sensorInst.inverted = static_cast<uint16_t>(on);
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_InvertImage();
    case SENSOR_MT9V024: return mt9v024_InvertImage();
    case SENSOR_OV5653: return ov5653_InvertImage();
    default: return 0;
    }
}

// The image is mounted upside down on the models above T1.
int SetImageOrientation() {
    // Without the hook the model counts as 0 and the image stays upright.
    int hwModel = gAcquisitionServices.devCapsHWModel ? gAcquisitionServices.devCapsHWModel() : 0;
    return SetImageInvert(hwModel > 1 ? 1 : 0);
}

int SetWhiteBalance(int mode, int red, int blue, int green) {
    // The gains are stored for each model, so the getters return them, but they are sent to the
    // OV5653 alone.
    sensorInst.wbMode = static_cast<uint16_t>(mode);
    sensorInst.wbRed = static_cast<uint16_t>(red);
    sensorInst.wbBlue = static_cast<uint16_t>(blue);
    sensorInst.wbGreen = static_cast<uint16_t>(green);
    return isModel(SENSOR_OV5653) ? ov5653_SetWhiteBalance() : 0;
}

// Both limits are shutter values, so minShutter is the larger number: callers pass 40000 for the
// shortest exposure, 25 us, and a value such as 10 for the longest, 100000 us. Without a sensor
// the result is aecOn itself.
int SetAEC_AGC(int aecOn, int agcOn, int target, uint32_t minShutter, uint32_t maxShutter, int maxGain) {
    sensorInst.aecOn = static_cast<uint16_t>(aecOn);
    sensorInst.agcOn = static_cast<uint16_t>(agcOn);
    sensorInst.aeTarget = static_cast<uint16_t>(target);
    sensorInst.aeMinShutter = minShutter;
    sensorInst.aeMaxShutter = maxShutter;
    sensorInst.agcMaxGain = static_cast<uint32_t>(maxGain);
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_AutoExpGain();
    case SENSOR_MT9V024: return mt9v024_AutoExpGain();
    case SENSOR_OV5653: return ov5653_AutoExpGain();
    default: return aecOn;
    }
}

// The MT9V024 has no branch here and returns 0, as a missing sensor does.
int SetAEC_AGC_ROI(int x, int y, int width, int height) {
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_AutoExpGain_ROI(x, y, width, height);
    case SENSOR_OV5653: return ov5653_AutoExpGain_ROI(x, y, width, height);
    default: return 0;
    }
}

int SetAGC_ExposureRange(uint32_t lowUs, uint32_t highUs) {
    return isModel(SENSOR_AR0134) ? ar0134_AGCexposureRange(lowUs, highUs) : 0;
}

// The AR0134 always runs auto photometry with automatic gain.
int Set_MonitoredAGCstatus(int on) {
    switch (sensorInst.model) {
    case SENSOR_AR0134:
        // The argument is ignored, so a call with 0 still leaves agcOn set, and SetSensorGain then
        // skips its work on this model.
        sensorInst.agcOn = 1;
        return 1;
    case SENSOR_MT9V024:
        sensorInst.agcOn = static_cast<uint16_t>(on);
        return mt9v024_SetAutoGainStatus();
    case SENSOR_OV5653:
        sensorInst.agcOn = static_cast<uint16_t>(on);
        return ov5653_SetAutoGainStatus();
    default:
        return 0;
    }
}

int SyncronizeSensor(int trigger) {
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_TrigSensor(trigger);
    case SENSOR_MT9V024: return mt9v024_TrigSensor(trigger);
    case SENSOR_OV5653: return ov5653_TrigSensor(trigger);
    default: return 0;
    }
}

int SensorClearTrigger() {
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_ClearTrigger();
    case SENSOR_MT9V024: return mt9v024_ClearTrigger();
    case SENSOR_OV5653: return ov5653_ClearTrigger();
    default: return 0;
    }
}

int SensorStopCapture() {
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_StopCapture();
    case SENSOR_MT9V024: return mt9v024_StopCapture();
    case SENSOR_OV5653: return ov5653_StopCapture();
    default: return 0;
    }
}

int StopSensorReadout() {
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_StopReadOut();
    case SENSOR_MT9V024: return mt9v024_StopReadOut();
    case SENSOR_OV5653: return ov5653_StopReadOut();
    default: return 0;
    }
}

int InitSensorSettings() {
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_SensorInit();
    case SENSOR_MT9V024: return mt9v024_SensorInit();
    case SENSOR_OV5653: return ov5653_SensorInit();
    default: return 0;
    }
}

int ReadAllRegisters() {
    switch (sensorInst.model) {
    case SENSOR_AR0134: return ar0134_ReadAllRegisters();
    case SENSOR_MT9V024: return mt9v024_ReadAllRegisters();
    case SENSOR_OV5653: return ov5653_ReadAllRegisters();
    default: return 0;
    }
}

// Turns a stored window into one the capture can use. Halving comes first because SetSensorWOI
// stored the doubled size while binning; rounding comes last so that it also covers the widened
// AR0134 window.
void AdjCameraDimensions(SENSOR_WINDOW* w, int subsample) {
    if (subsample) {
        w->cols = static_cast<uint16_t>(w->cols / 2);
        w->rows = static_cast<uint16_t>(w->rows / 2);
    }
    if (sensorInst.autoPhotometry && isModel(SENSOR_AR0134)) {
        // The chip meters at least 640 columns.
        if (w->cols < 640) w->cols = 640;
        // Widening can push the right edge off the chip, so the window slides left. With 1280
        // columns, x 900 and a width of 320 become x 640 and a width of 640.
        if (w->x + w->cols > sensorInst.maxCols) w->x = static_cast<uint16_t>(sensorInst.maxCols - w->cols);
        if (subsample) w->x = 0;
    }
    // Columns go down to a multiple of 8, rows and origin to even numbers: 645 columns become 640.
    // The minimum of 8 by 2 keeps a tiny request from rounding to nothing.
    w->cols = static_cast<uint16_t>(w->cols & ~7u);
    if (w->cols < 8) w->cols = 8;
    w->rows = static_cast<uint16_t>(w->rows & ~1u);
    if (w->rows < 2) w->rows = 2;
    w->x = static_cast<uint16_t>(w->x & ~1u);
    w->y = static_cast<uint16_t>(w->y & ~1u);
}

// ---- auto photometry -------------------------------------------------------------------------

uint32_t SetAutoPhotometry(int enable, int force) {
    if (!force) {
        if (autoPhotoLock) return sensorInst.autoPhotometry;
        sensorInst.autoPhotometry = enable ? 1 : 0;
    } else if (enable) {
        autoPhotoLock = 0;
        sensorInst.autoPhotometry = 1;
    } else {
        sensorInst.autoPhotometry = 0;
        autoPhotoLock = 1;
    }
    // The chip's automatic control is shut down just if it was running, so repeated switch-offs
    // cost no bus traffic. The strobe goes off first.
    if (!sensorInst.autoPhotometry && sensorInst.aecOn) {
        strobeOff();
        sensorInst.aecOn = 0;
        sensorInst.agcOn = 0;
        SetAEC_AGC(0, 0, GetAEC_AGC_FinalTargetBrigthness(), 40000, shutterLimit(), 75);
    }
    return sensorInst.autoPhotometry;
}

int InitAutoPhotometry(int x, int y, int cols, int rows, int force) {
    (void)x;
    (void)y;
    // An unforced call does its work once, when photometry is wanted and automatic exposure is not
    // yet running; otherwise it returns 0 and touches nothing.
    if (!force && !(sensorInst.autoPhotometry && !sensorInst.aecOn)) return force;
    sensorInst.aecOn = 1;
    // The order matters: SetSensorGain ignores requests while automatic gain is on, so the
    // automatic goes off before the default gain is set.
    Set_MonitoredAGCstatus(0);
    SetSensorGain(GetSensorDefaultGain());
    int maxCols = SensorMaxCols(), maxRows = SensorMaxRows();
    if (rows >= maxRows && cols == maxCols) {
        // The centre of a full frame.
        int colUnit = maxCols * 4000 / 512;
        int rowUnit = maxRows * 10000 / 1024;
        int width = colUnit * 480 / 10000;
        int x0 = maxCols / 2 - colUnit * 240 / 10000;
        int height = rowUnit * 480 / 10000;
        int y0 = maxRows / 2 - rowUnit * 240 / 10000;
        SetAEC_AGC_ROI(x0, y0, width, height);
    } else {
        // A smaller window is metered over the sensor's full area, not over the window.
        SetAEC_AGC_ROI(0, 0, maxCols, maxRows);
    }
    SetAEC_AGC(sensorInst.aecOn, sensorInst.agcOn, GetAEC_AGC_FinalTargetBrigthness(), 40000, shutterLimit(), 75);
    return 1;
}

// Runs up to ten frames until the sensor's own metering comes near the target brightness. Returns
// 0 when locked off, when the camera cannot be set up or when a frame times out. Otherwise it
// returns 1, even if ten frames pass without reaching the target.
int RestartAutoPhotometry(int trace) {
    if (!SetAutoPhotometry(1, 0)) {
        // Locked off.
        strobeOff();
        return 0;
    }
    int subsample = sensorInst.binning ? 1 : 0;
    SENSOR_WINDOW w{sensorInst.winX, sensorInst.winY, sensorInst.winCols, sensorInst.winRows};
    AdjCameraDimensions(&w, subsample);
    // Forced, because automatic exposure may be running already and an unforced call would then
    // leave the old settings in place.
    InitAutoPhotometry(w.x, w.y, w.cols, w.rows, 1);
    SyncronizeSensor(1);
    auto* cam = static_cast<CAMERA_SYSTEM*>(calloc(1, sizeof(CAMERA_SYSTEM)));
    // Covers a failed allocation as well as a failed connection; free accepts null. The trigger
    // raised above is cleared on this way out too.
    if (cam == nullptr || ConnectCameraSystem(cam) != 0) {
        free(cam);
        SensorClearTrigger();
        return 0;
    }
    const int target = isModel(SENSOR_OV5653) ? 35 : isModel(SENSOR_AR0134) ? 40 : 47;
    // The accepted band around the target: 38 to 56 on the MT9V024, 33 to 47 on the AR0134, 28 to
    // 42 on the OV5653.
    const int tolerance = isModel(SENSOR_MT9V024) ? 9 : 7;
    // A frame is at most the longest exposure plus its read-out; a second is plenty.
    const int frameTimeout = sysClkRateGet() > 0 ? sysClkRateGet() : 60;
    int result = 1;
    for (int frame = 0; frame < 10; ++frame) {
        sysDigitSetupStartDMA(0, sensorInst.gain, sensorInst.exposure, cam->frameBuffer, subsample, w.x, w.y, w.cols,
                              w.rows, 0, sensorInst.wbRed, sensorInst.wbBlue, sensorInst.wbGreen);
        if (semTake(cam->frameSem, frameTimeout) != OK) {
            // The frame never ended: stop the DMA before its buffer goes away.
            camera_AbortCapture();
            result = 0;
            break;
        }
        if (frame == 0) continue;   // the chip has not metered with the new settings yet
        int brightness = GetAEC_AGC_Brightness();
        if (trace)
            logMsg("Brightness = %d  Exposure = %d\r\n", brightness, static_cast<_Vx_usr_arg_t>(GetAutoExpResult()), 0,
                   0, 0, 0);
        if (std::abs(brightness - target) <= tolerance) break;
    }
    if (trace) logMsg("--------------------\r\n", 0, 0, 0, 0, 0, 0);
    // The camera is disconnected before its memory is freed, on the timeout path as well.
    DisconnectCameraSystem(cam);
    free(cam);
    SensorClearTrigger();
    return result;
}

// Keeps gain fixed while the exposure has room and lets the chip raise it when the exposure nears
// its limit. The switch back needs both a short exposure and a gain below the default, so the two
// states do not flip on one threshold. Returns the automatic gain state.
int MonitorAutoGainControl() {
    uint32_t limit;
    if (gAcquisitionServices.isShutterCapped && gAcquisitionServices.isShutterCapped() &&
        gAcquisitionServices.pwrStrobeMaxExposureTime) {
        // Three quarters of the strobe cap: 8000 us gives 6000. The fixed limits below are about
        // three quarters of GetAEC_AGC_MaxExposure.
        limit = gAcquisitionServices.pwrStrobeMaxExposureTime() * 3 / 4;
    } else {
        limit = isModel(SENSOR_OV5653) ? 54540 : 75000;
    }
    uint32_t exposure = GetAutoExpResult();
    int gain = GetAutoGainResult();
    // With 0 for the AR0134 a gain of 0 or more does not meet the first condition, so automatic
    // gain stays on there.
    int defaultGain = isModel(SENSOR_AR0134) ? 0 : 33;
    if (exposure <= limit && gain < defaultGain) {
        // Automatic gain goes off first, or SetSensorGain would ignore the default.
        if (sensorInst.agcOn) Set_MonitoredAGCstatus(0);
        SetSensorGain(GetSensorDefaultGain());
    } else if (exposure > limit && !sensorInst.agcOn) {
        Set_MonitoredAGCstatus(1);
    }
    return sensorInst.agcOn;
}

// ---- start-up and identity ---------------------------------------------------------------------

void ResetSensor(int pulse) {
    taskDelay(5);
    if (pulse) ClrGpioPin(SENSOR_RESET_PIN);
    taskDelay(3);
    SetGpioPin(SENSOR_RESET_PIN);
    taskDelay(5);
}

void InitSensor_IO() {
    if (isModel(SENSOR_AR0134) || isModel(SENSOR_MT9V024)) {
        // The level is set before the direction, so the pin carries the right level from the
        // moment it becomes an output.
        ClrGpioPin(SENSOR_TRIGGER_PIN);
        SetPinDirection(SENSOR_TRIGGER_PIN, 0);
    }
    SetGpioPin(SENSOR_RESET_PIN);
    SetPinDirection(SENSOR_RESET_PIN, 0);
    if (isModel(SENSOR_AR0134)) {
        SetPinDirection(57, 1);
        SetPinDirection(58, 1);
    }
    ResetSensor(1);
}

// Each identity read leaves the descriptor initialised for its model; a later model's
// initialiser keeps what it does not set (the exposure of the OV5653's).
int SetSensorType() {
    Serial_InitIO();
    // Holds a chip that answered its identity read without the descriptor ending up with its
    // model. The probe then goes on, and a later answer replaces an earlier one.
    uint16_t remembered = SENSOR_NONE;

    ov5653_InstanceInit();
    if (ov5653_ID()) {
        if (isModel(SENSOR_OV5653)) return 1;
        remembered = SENSOR_OV5653;
    }
    ar0134_InstanceInit();
    if (ar0134_ID()) {
        if (isModel(SENSOR_AR0134)) return 1;
        remembered = SENSOR_AR0134;
    }
    mt9v024_InstanceInit();
    if (mt9v024_ID()) {
        mt9v024_InstanceInit();
        sensorInst.model = SENSOR_MT9V024;
        return 1;
    }
    // The later probes have overwritten the descriptor, so the remembered model is initialised
    // again before its number is stored.
    switch (remembered) {
    case SENSOR_OV5653: ov5653_InstanceInit(); break;
    case SENSOR_AR0134: ar0134_InstanceInit(); break;
    default: break;
    }
    sensorInst.model = remembered;
    return remembered != SENSOR_NONE ? 1 : 0;
}

namespace {

// One initialisation at a time. The start-up, the reader's set-up and the rescues of the
// frame grabber and of a camera prime all initialise the sensor, from their own tasks;
// the identity reads pulse the reset pin and wait between the pulses, so a second one
// run in those waits would find the chip held in reset, take it for no sensor at all and
// leave the reader without one for good.
SEM_ID initSem() {
    // The first initialisation is the start-up's, before any other task runs.
    static SEM_ID sem = nullptr;
    if (sem == nullptr) sem = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    return sem;
}

struct InitLock {
    // Held until InitImageSensor returns, on either path. If the semaphore could not be created,
    // the initialisation goes ahead without it.
    InitLock() : sem(initSem()) { if (sem) semTake(sem, WAIT_FOREVER); }
    ~InitLock() { if (sem) semGive(sem); }
    SEM_ID sem;
};

}  // namespace

// The steps depend on each other: the probe fixes the model, the model selects the register table,
// the table tells ReadInAllRegisters what to read, and the settings are written once the shadow
// holds the chip's values.
int InitImageSensor() {
    InitLock serialised;
    // The chip comes out of reset with none of the earlier settings: forget what the
    // caches say was applied, or an equal request would never reach it again.
    lastWidth = 0;
    lastGain = 0;
    lastExposure = 0;
    if (SetSensorType()) {
        ResetSensor(1);
        InitRegisterArray(reg, SENSOR_REG_ENTRIES);
        if (sensorInst.model != SENSOR_NONE) {
            ReadInAllRegisters();
            InitSensorSettings();
            SetImageOrientation();
            StopSensorReadout();
            return 1;
        }
    }
    // With no model set this call does nothing and returns 0.
    StopSensorReadout();
    return 0;
}

// Applies a stored emulation request once: the model is taken over, the request is cleared so the
// next call finds none, and the sensor type is saved. Only the model field of the descriptor
// changes here.
int SetSensorEmulation() {
    int forced = gAcquisitionServices.getSensorEmulation ? gAcquisitionServices.getSensorEmulation() : 0;
    if (forced == 0) return 0;
    sensorInst.model = static_cast<uint16_t>(forced);
    if (gAcquisitionServices.updateSensorEmulation) gAcquisitionServices.updateSensorEmulation(0);
    if (gAcquisitionServices.updateSensorTypeToFile) gAcquisitionServices.updateSensorTypeToFile();
    return 1;
}

namespace {
// Stores the wish and leaves the descriptor alone; SetSensorEmulation carries it out when it is
// next called.
int emulate(int model) {
    if (gAcquisitionServices.updateSensorEmulation) gAcquisitionServices.updateSensorEmulation(model);
    return model;
}
}  // namespace

int EmulateWVGA() { return emulate(SENSOR_MT9V024); }
int EmulateSXGA() { return emulate(SENSOR_AR0134); }
int EmulateQSXGA() { return emulate(SENSOR_OV5653); }

int WhatSensor() {
    switch (sensorInst.model) {
    case SENSOR_MT9V024: DebugWndMsg(0, "MT9V024\n\r"); break;
    case SENSOR_OV5653: DebugWndMsg(0, "OV5653\n\r"); break;
    case SENSOR_AR0134: DebugWndMsg(0, "AR0134\n\r"); break;
    default: DebugWndMsg(0, "NO_SENSOR\n\r"); break;
    }
    return sensorInst.model;
}

int ReadSensorTemp() {
    switch (sensorInst.model) {
    case SENSOR_MT9V024:
        std::printf("MT9V024, Current Temp = %f C\n\r", static_cast<double>(mt9v024_GetTemperature(0)));
        break;
    case SENSOR_AR0134:
        std::printf("AR0134, Current Temp = %f C\n\r", static_cast<double>(ar0134_GetTemperature(0)));
        break;
    case SENSOR_OV5653:
        std::printf("OV5653, No Temp Sensor Support\n\r");
        break;
    default:
        std::printf("NO_SENSOR... so no temp...\n\r");
        break;
    }
    return 0;
}

// Both hand their argument back and touch no hardware.
int InitSensor_Illum(int argument) { return argument; }
int PowerDownSensor(int argument) { return argument; }

namespace {
int showAllRegisters() { return ReadAllRegisters(); }
const VxShellCommand kSensorCommands[] = {
    VX_SHELL_COMMAND(WhatSensor),
    VX_SHELL_COMMAND(ReadSensorTemp),
    VX_SHELL_COMMAND(EmulateWVGA),
    VX_SHELL_COMMAND(EmulateSXGA),
    VX_SHELL_COMMAND(EmulateQSXGA),
    vxShellCommand<&showAllRegisters>("ReadAllRegisters"),
};
}  // namespace

int SensorShellRegister() {
    return vxShellRegister(kSensorCommands, sizeof kSensorCommands / sizeof kSensorCommands[0]) == OK ? 0 : -1;
}
