/*
 * Turns the settings in sensorInst into register writes for a row-timed sensor, and turns its
 * readings back into microseconds and percent. mt9v024_SensorInit writes the mode and blanking
 * first, because the exposure arithmetic takes the row length from the register shadows;
 * mt9v024_SetWOI recomputes the exposure for the same reason. mt9v024_AutoExpGain moves the chip
 * between pin-triggered manual exposure and automatic exposure, and arms the delay lines that the
 * result readers pass through. With automatic exposure on, the clear and stop routines return at
 * once.
 */
#include "acquisition/sensor_mt9v024.h"

#include <intLib.h>
#include <semLib.h>

#include <cstdio>

#include "acquisition/camera_capture.h"
#include "acquisition/sensor.h"
#include "board/gpio.h"

uint8_t autoexpInfo[2] = {0, 0};

namespace {

consteval int ix(uint16_t address) { return sensorRegIndex(mt9v024_add, address); }

constexpr int CHIP_VERSION = ix(0x00), COL_START = ix(0x01), ROW_START = ix(0x02), WINDOW_HEIGHT = ix(0x03),
              WINDOW_WIDTH = ix(0x04), H_BLANK = ix(0x05), V_BLANK = ix(0x06), CHIP_CONTROL = ix(0x07),
              PIXEL_OP_MODE = ix(0x0A), SHUTTER_WIDTH = ix(0x0B), RESET = ix(0x0C), READ_MODE = ix(0x0D),
              R10 = ix(0x10), R13 = ix(0x13), R15 = ix(0x15), R17 = ix(0x17), R1B = ix(0x1B), R1C = ix(0x1C),
              R20 = ix(0x20), R2C = ix(0x2C), R47 = ix(0x47), R48 = ix(0x48), ANALOG_GAIN = ix(0x35),
              TEMP_REF = ix(0x60), ROW_NOISE = ix(0x70), ROW_NOISE_CONST = ix(0x71), DIGITAL_CTRL = ix(0x72),
              TEST_PATTERN = ix(0x7F), ANALOG_TUNE_FIRST = ix(0x80), AE_TARGET = ix(0xA5),
              AE_UPDATE = ix(0xA6), AE_LOWPASS = ix(0xA8), AGC_UPDATE = ix(0xA9), AGC_LOWPASS = ix(0xAA),
              AE_MAX_GAIN = ix(0xAB), AE_MIN_SHUTTER = ix(0xAC), AE_MAX_SHUTTER = ix(0xAD),
              AEC_AGC_ENABLE = ix(0xAF), AE_PIXEL_COUNT = ix(0xB0), AGC_OUTPUT = ix(0xBA),
              AEC_OUTPUT = ix(0xBB), AE_MEAN = ix(0xBC), TEMPERATURE = ix(0xC1), RC2 = ix(0xC2),
              FINE_SHUTTER = ix(0xD5);
static_assert(CHIP_VERSION == 0 && SHUTTER_WIDTH == 11 && RESET == 12);
// mt9v024_SetMode walks these 25 entries by adding 0 to 24 to the first index, so a gap in the
// table would send its value to other registers.
static_assert(ix(0x98) - ANALOG_TUNE_FIRST == 24);   // 0x80..0x98 follow each other

constexpr int kCols = 752, kRows = 480;

uint16_t withBits(uint16_t v, uint16_t bits, bool on) {
    return static_cast<uint16_t>(on ? (v | bits) : (v & ~bits));
}

// The result delay lines: last value, the one before, the value returned.
uint32_t expStages[3];
int gainStages[3];

// Returns the value given two calls earlier. While prime is set, the new value fills all stages
// and is returned at once, so nothing stale comes out: 10, 20, 30, 40 return 10, 10, 10, 20.
template <typename T>
T delayLine(T (&stages)[3], uint8_t& prime, T value) {
    if (prime) {
        stages[0] = stages[1] = stages[2] = value;
        prime = 0;
        return value;
    }
    stages[2] = stages[1];
    stages[1] = stages[0];
    stages[0] = value;
    return stages[2];
}

// Takes a rate per second, not a time: 100 becomes 10,000 us. mt9v024_CalcShutter has no
// parameter, so sensorInst.exposure is borrowed for the call and must be put back before
// returning.
uint16_t coarseOfShutter(uint32_t shutter) {
    uint32_t saved = sensorInst.exposure;
    sensorInst.exposure = shutter ? 1000000u / shutter : 0;
    uint16_t rows = static_cast<uint16_t>(mt9v024_CalcShutter());
    sensorInst.exposure = saved;
    return rows;
}

// Codes up to 16 step the register by one, later ones by two: 0 gives 16, 16 gives 32, 18 gives 34
// and the top code 33 gives 64. mt9v024_AutoGainResults undoes this, so change both together.
uint16_t gainEncoding(int code) {
    return static_cast<uint16_t>(code <= 16 ? code + 16 : code * 2 - 2);
}

// Row time in pixel clocks and the exposure in pixel clocks, as the shutter rate gives it.
uint32_t rowClocks() { return SensorShadow(WINDOW_WIDTH) + SensorShadow(H_BLANK); }

uint32_t exposureClocks() {
    uint32_t exposure = sensorInst.exposure ? sensorInst.exposure : 1;
    uint32_t shutter = 1000000u / exposure;
    if (shutter == 0) shutter = 1;
    // The period in 10 ns units becomes 41.66 ns clocks. For 10,000 us the rate is 100, the period
    // 1,000,000 and the result 240,030. Dividing before the last factor of 10 keeps the product in
    // 32 bits for the rates of 10 and more that mt9v024_SetExposure admits.
    return (100000000u / shutter) * 100u / 4166u * 10u;
}

uint32_t exposureBeyondOverhead(uint32_t v, uint32_t t) {
    // Signed 64-bit arithmetic lets an exposure shorter than the overhead go negative and end as 0
    // instead of wrapping. With a row of 813 clocks, 240,030 leaves 239,472.
    int64_t x = static_cast<int64_t>(t) - (static_cast<int64_t>(v) - 255);
    return x > 0 ? static_cast<uint32_t>(x) : 0;
}

}  // namespace

void mt9v024_InstanceInit() {
    sensorInst.autoPhotometry = 0;
    sensorInst.aecOn = 0;
    sensorInst.agcOn = 0;
    sensorInst.maxCols = kCols;
    sensorInst.maxRows = kRows;
    sensorInst.maxGain = 33;
    sensorInst.colour = 0;
    sensorInst.triggerMode = 3;
    sensorInst.exposure = 16667;
    sensorInst.tempRef0 = 0;
    sensorInst.tempRef1 = 0;
}

int mt9v024_ID() {
    sensorInst.model = SENSOR_MT9V024;
    InitSensor_IO();
    SENSOR_REG id{SENSOR_FMT_A8_D16, 0x00, 0};
    if (!GetSensorRegister(&id)) return 0;
    // A wrong id still returns 1, so the caller has to look at the model as well as the result.
    if (id.value != 0x1324) sensorInst.model = SENSOR_NONE;
    return 1;
}

void mt9v024_InitRegArray() {
    // The array follows the order of mt9v024_add, which is what makes the ix constants valid
    // indexes into it.
    for (int i = 0; i < MT9V024_REG_COUNT; ++i) reg[i] = SENSOR_REG{SENSOR_FMT_A8_D16, mt9v024_add[i], 0};
}

int mt9v024_ReadAllRegisters() {
    for (int i = 0; i < MT9V024_REG_COUNT; ++i)
        std::printf("ADDR = %X  DATA = %X\n\r", mt9v024_add[i], ReadSensorRegister(i));
    return 1;
}

int mt9v024_RowNoise(int on) {
    WriteSensorRegisterIfChanged(ROW_NOISE, withBits(SensorShadow(ROW_NOISE), 3u, on != 0));
    WriteSensorRegisterIfChanged(ROW_NOISE_CONST, 42);
    return 1;
}

int mt9v024_SetMode() {
    // The trigger mode sits in bits 3 and 4. With bit 8 set, mode 3 gives 0x118 and mode 1 gives
    // 0x108, the same patterns that mt9v024_AutoExpGain writes when it switches.
    uint16_t control = static_cast<uint16_t>((SensorShadow(CHIP_CONTROL) & ~(3u << 3)) |
                                             ((sensorInst.triggerMode & 3u) << 3));
    control = withBits(withBits(control, 1u << 8, true), 1u << 9, false);
    WriteSensorRegisterIfChanged(CHIP_CONTROL, control);
    mt9v024_RowNoise(1);
    WriteSensorRegisterIfChanged(R10, 64);
    WriteSensorRegisterIfChanged(R13, 0x2D32);
    WriteSensorRegisterIfChanged(R15, 0x7F32);
    WriteSensorRegisterIfChanged(R17, 0x2D2E);
    WriteSensorRegisterIfChanged(R20, 0x03D5);
    WriteSensorRegisterIfChanged(R47, static_cast<uint16_t>(SensorShadow(R47) | 1u));
    WriteSensorRegisterIfChanged(R48, 30);
    WriteSensorRegisterIfChanged(H_BLANK, 61);
    WriteSensorRegisterIfChanged(V_BLANK, 4);
    WriteSensorRegisterIfChanged(R1C, static_cast<uint16_t>((SensorShadow(R1C) & 0xFCFFu) | 0x200u));
    // The upper bits come from the first register alone; the one combined value then goes to all
    // 25.
    uint16_t tune = static_cast<uint16_t>((SensorShadow(ANALOG_TUNE_FIRST) & ~0xFu) | 4u);
    for (int i = 0; i < 25; ++i) WriteSensorRegisterIfChanged(ANALOG_TUNE_FIRST + i, tune);
    return 1;
}

int mt9v024_SensorInit() {
    // Must come before the exposure: it writes the horizontal blanking, which is part of the row
    // length.
    mt9v024_SetMode();
    mt9v024_SetExposure();
    mt9v024_SetGain();
    mt9v024_AutoExpGain();
    WriteSensorRegisterIfChanged(PIXEL_OP_MODE, static_cast<uint16_t>(SensorShadow(PIXEL_OP_MODE) | 0x100u));
    WriteSensorRegisterIfChanged(R2C, static_cast<uint16_t>((SensorShadow(R2C) & ~7u) | 4u));
    WriteSensorRegisterIfChanged(R1B, static_cast<uint16_t>(SensorShadow(R1B) & ~1u));
    WriteSensorRegisterIfChanged(RC2, 0x18D0);
    mt9v024_TestPattern(0);
    WriteSensorRegisterIfChanged(DIGITAL_CTRL, static_cast<uint16_t>(SensorShadow(DIGITAL_CTRL) | 0x10u));
    sensorInst.readoutSem = nullptr;
    return 1;
}

uint32_t mt9v024_CalcShutter() {
    uint32_t v = rowClocks();
    // A zero row length, with neither width nor blanking in the shadows, would divide by zero.
    if (v == 0) return 0;
    // Whole rows only: 239,472 clocks over a row of 813 give 294.
    return exposureBeyondOverhead(v, exposureClocks()) / v;
}

// Between its clamps the fine shutter is what the row arithmetic leaves, computed in
// unsigned 32 bits as the chip's tables assume; a negative remainder wraps and clamps
// to the top.
uint32_t mt9v024_CalcFineShutter() {
    uint32_t v = rowClocks();
    if (v == 0) return 0;
    uint32_t x = exposureBeyondOverhead(v, exposureClocks());
    uint32_t c = x / v;
    // For that exposure a is 294,191 and fine becomes 813 * 191 / 1000 = 155. The 100,000 us limit
    // keeps 1000 * x near 2.4 billion, below the 32-bit limit.
    uint32_t a = (1000u * x - 1000u * c) / v;
    uint32_t fine = v * (a - 1000u * c) / 1000u;
    uint32_t top = v - 1 < 796u ? v - 1 : 796u;
    if (fine > top) fine = top;
    // With no whole row the fine shutter is the entire exposure, so it gets a floor, applied after
    // the ceiling.
    if (c == 0 && fine < 260u) fine = 260u;
    return fine;
}

int mt9v024_SetExposure() {
    // The zero test guards the division. Exactly 100,000 us gives 10 and passes; 100,001 gives 9
    // and is refused.
    if (sensorInst.exposure == 0 || 1000000u / sensorInst.exposure < 10) return 0;
    WriteSensorRegisterIfChanged(SHUTTER_WIDTH, static_cast<uint16_t>(mt9v024_CalcShutter()));
    WriteSensorRegisterIfChanged(FINE_SHUTTER, static_cast<uint16_t>(mt9v024_CalcFineShutter()));
    return 1;
}

int mt9v024_SetGain() {
    int code = GainPercentToSensorValue(sensorInst.gain);
    if (code > sensorInst.maxGain) return 259;
    // The encoded gain takes the low seven bits, enough for its maximum of 64; bits 7 to 14 are
    // kept.
    uint16_t v = static_cast<uint16_t>((SensorShadow(ANALOG_GAIN) & 0x7F80u) | gainEncoding(code));
    WriteSensorRegisterIfChanged(ANALOG_GAIN, v);
    return 1;
}

int mt9v024_SetWOI() {
    int width = sensorInst.winCols, height = sensorInst.winRows;
    int x0 = sensorInst.winX + 1, y0 = sensorInst.winY + 4;
    // When the image is inverted the origin is mirrored so that the same part of the scene is
    // read. With winX 100 and width 200 the column start moves from 101 to 453; a full window
    // starts at 1 and 4 either way.
    if (sensorInst.inverted) {
        x0 = 753 - sensorInst.winX - width;
        y0 = 484 - sensorInst.winY - height;
    }
    bool windowChanged = !(SensorShadow(COL_START) == x0 && SensorShadow(ROW_START) == y0 &&
                           SensorShadow(WINDOW_WIDTH) == width && SensorShadow(WINDOW_HEIGHT) == height);
    if (windowChanged) {
        WriteSensorRegister(COL_START, static_cast<uint16_t>(x0));
        WriteSensorRegister(WINDOW_WIDTH, static_cast<uint16_t>(width));
        WriteSensorRegister(WINDOW_HEIGHT, static_cast<uint16_t>(height));
        WriteSensorRegister(ROW_START, static_cast<uint16_t>(y0));
    }
    // Narrow windows get more blanking so that a row lasts at least 723 clocks: width 640 gets 83.
    // Binning raises the minimum to 71, so width 660 gets 71 instead of 63.
    int hBlank = width < 663 ? 723 - width : 61;
    int minBlank = sensorInst.binning ? 71 : 61;
    if (hBlank < minBlank) hBlank = minBlank;
    sensorInst.hBlank = static_cast<uint16_t>(hBlank);
    bool blankChanged = WriteSensorRegisterIfChanged(H_BLANK, static_cast<uint16_t>(hBlank)) != 0;
    if (!windowChanged && !blankChanged) return 1;
    mt9v024_SetExposure();   // the row time changed
    return 1;
}

int mt9v024_SetBinning() {
    // Only the low four bits belong to binning; bits 4 and 5 hold the orientation set by
    // mt9v024_InvertImage.
    uint16_t mode = static_cast<uint16_t>(SensorShadow(READ_MODE) & ~0xFu);
    if (sensorInst.binning) mode = static_cast<uint16_t>(mode | 0x5u);
    WriteSensorRegisterIfChanged(READ_MODE, mode);
    WriteSensorRegisterIfChanged(DIGITAL_CTRL, withBits(SensorShadow(DIGITAL_CTRL), 1u << 4, !sensorInst.binning));
    return 1;
}

int mt9v024_InvertImage() {
    // mt9v024_SetWOI mirrors the origin from the same flag, so after a change of
    // sensorInst.inverted both have to run.
    WriteSensorRegisterIfChanged(READ_MODE, withBits(SensorShadow(READ_MODE), (1u << 4) | (1u << 5),
                                                     sensorInst.inverted == 1));
    return 1;
}

int mt9v024_TestPattern(int on) {
    // Bit 13 enables the pattern and the low two bits of the argument select it in bits 11 and 12:
    // 1 adds 0x2800, 0 clears all three.
    uint16_t v = static_cast<uint16_t>(SensorShadow(TEST_PATTERN) & ~((1u << 13) | (3u << 11)));
    if (on) v = static_cast<uint16_t>(v | (1u << 13));
    v = static_cast<uint16_t>(v | ((static_cast<unsigned>(on) & 3u) << 11));
    WriteSensorRegisterIfChanged(TEST_PATTERN, v);
    return 1;
}

int mt9v024_reset() {
    // Written unconditionally, because the same 1 has to reach the chip at every trigger.
    WriteSensorRegister(RESET, 1);
    return 1;
}

int mt9v024_SensorControl() { return 1; }

int mt9v024_AutoExpGain() {
    uint16_t enable = SensorShadow(AEC_AGC_ENABLE);
    enable = withBits(enable, 1u << 0, sensorInst.aecOn);
    enable = withBits(enable, 1u << 1, sensorInst.agcOn);
    // Mode, blanking and delay lines change only when an enable bit does. A call that finds
    // automatic exposure on and the bits unchanged goes straight to refreshing the limits and
    // target.
    if (enable != SensorShadow(AEC_AGC_ENABLE)) {
        WriteSensorRegister(AEC_AGC_ENABLE, enable);
        if (!sensorInst.aecOn) {
            autoexpInfo[0] = autoexpInfo[1] = 0;
            sensorInst.triggerMode = 3;
            WriteSensorRegister(CHIP_CONTROL, static_cast<uint16_t>(SensorShadow(CHIP_CONTROL) | 0x118u));
            WriteSensorRegister(V_BLANK, 4);
            return 1;
        }
        // Arms both delay lines, so the first results after the switch replace whatever an earlier
        // run left in them.
        autoexpInfo[0] = autoexpInfo[1] = 1;
        sensorInst.triggerMode = 1;
        WriteSensorRegister(CHIP_CONTROL, static_cast<uint16_t>((SensorShadow(CHIP_CONTROL) & ~0x18u) | 0x108u));
        WriteSensorRegister(V_BLANK, 45);
    }
    if (!sensorInst.aecOn) return 0;
    int maxCode = GainPercentToSensorValue(static_cast<int>(sensorInst.agcMaxGain));
    WriteSensorRegisterIfChanged(AE_MAX_GAIN,
                                 static_cast<uint16_t>((SensorShadow(AE_MAX_GAIN) & 0xFF80u) | gainEncoding(maxCode)));
    WriteSensorRegisterIfChanged(AE_MIN_SHUTTER, coarseOfShutter(sensorInst.aeMinShutter));
    WriteSensorRegisterIfChanged(AE_MAX_SHUTTER, coarseOfShutter(sensorInst.aeMaxShutter));
    // Percent becomes sixty-fourths, rounded up from a remainder of 52: 45 gives 2880, which is 28
    // with 80 over, so 29.
    uint32_t scaled = sensorInst.aeTarget * 64u;
    uint32_t target = scaled / 100u + (scaled % 100u >= 52u ? 1u : 0u);
    WriteSensorRegisterIfChanged(AE_TARGET, static_cast<uint16_t>((SensorShadow(AE_TARGET) & ~0x3Fu) | (target & 0x3Fu)));
    uint32_t rows = sensorInst.winRows, cols = sensorInst.winCols;
    if (sensorInst.binning) {
        rows /= 2;
        cols /= 2;
    }
    // The factor brings a full 752 x 480 window to about 44,000, which fits the 16-bit register
    // where 360,960 pixels would not.
    WriteSensorRegisterIfChanged(AE_PIXEL_COUNT, static_cast<uint16_t>(static_cast<uint32_t>(
                                                      static_cast<double>(rows * cols) * 0.12189716312056738)));
    uint16_t update = sensorInst.autoPhotometry ? 2 : 1;
    WriteSensorRegisterIfChanged(AE_UPDATE, static_cast<uint16_t>((SensorShadow(AE_UPDATE) & 0xFFF0u) + update));
    WriteSensorRegisterIfChanged(AGC_UPDATE, static_cast<uint16_t>((SensorShadow(AGC_UPDATE) & 0xFFF0u) + update));
    WriteSensorRegisterIfChanged(AE_LOWPASS, static_cast<uint16_t>((SensorShadow(AE_LOWPASS) & ~3u) | 2u));
    WriteSensorRegisterIfChanged(AGC_LOWPASS, static_cast<uint16_t>((SensorShadow(AGC_LOWPASS) & ~3u) | 2u));
    return 1;
}

int mt9v024_SetAutoGainStatus() {
    WriteSensorRegisterIfChanged(AEC_AGC_ENABLE, withBits(SensorShadow(AEC_AGC_ENABLE), 1u << 1, sensorInst.agcOn));
    if (sensorInst.agcOn) autoexpInfo[1] = 1;
    return 1;
}

uint32_t mt9v024_AutoExpResults() {
    uint32_t rows = ReadSensorRegister(AEC_OUTPUT);
    // The inverse of the coarse shutter arithmetic. 294 rows of 813 clocks give 813 * 295 - 255 =
    // 239,580 clocks, or 9,981 us after rounding.
    int64_t clocks = static_cast<int64_t>(rowClocks()) * (rows + 1) - 255;
    uint32_t us = static_cast<uint32_t>((clocks * 4166 + 50000) / 100000);
    return delayLine(expStages, autoexpInfo[0], us);
}

int mt9v024_AutoGainResults() {
    int g = ReadSensorRegister(AGC_OUTPUT);
    int code = g <= 32 ? g - 16 : g / 2 + 1;
    return GainSensorValueToPercent(delayLine(gainStages, autoexpInfo[1], code));
}

int mt9v024_CurrentBin() { return ReadSensorRegister(AE_MEAN) * 100 / 64; }

int mt9v024_TrigSensor(int trigger) {
    if (!trigger) return 1;
    uint16_t mode = sensorInst.triggerMode;
    if (mode == 0 || mode == 1 || mode == 3) {
        mt9v024_reset();
        // The pin rises after the reset and stays high until one of the clear or stop routines
        // lowers it.
        if (mode == 3) SetGpioPin(SENSOR_TRIGGER_PIN);
    }
    return 1;
}

int mt9v024_ClearTrigger() {
    if (sensorInst.aecOn) return 1;
    ClrGpioPin(SENSOR_TRIGGER_PIN);
    return 1;
}

int mt9v024_StopReadOut() {
    if (sensorInst.aecOn) return 1;
    // Wakes mt9v024_StopCapture, if it is waiting; the pointer is null at other times.
    if (sensorInst.readoutSem != nullptr) semGive(sensorInst.readoutSem);
    ClrGpioPin(SENSOR_TRIGGER_PIN);
    return 1;
}

int mt9v024_StopCapture() {
    if (sensorInst.aecOn) return 1;
    int key = intLock();
    bool pending = camera_frame_pending() != 0;
    intUnlock(key);
    if (pending) {
        sensorInst.readoutSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        // Created empty, so this blocks until mt9v024_StopReadOut gives it. The division yields
        // whole seconds, 0 for exposures within the driver's limit, so the wait ends after 17
        // ticks at most even if no readout finishes.
        semTake(sensorInst.readoutSem, static_cast<int>(sensorInst.exposure / 1000000u) * 2 + 17);
        semDelete(sensorInst.readoutSem);
        sensorInst.readoutSem = nullptr;
    }
    ClrGpioPin(SENSOR_TRIGGER_PIN);
    return 1;
}

int mt9v024_GetTemperatureRef() {
    // The same register takes the selector and returns the reference, so each write must directly
    // precede its read.
    WriteSensorRegister(TEMP_REF, 18);
    sensorInst.tempRef0 = ReadSensorRegister(TEMP_REF);
    WriteSensorRegister(TEMP_REF, 19);
    sensorInst.tempRef1 = ReadSensorRegister(TEMP_REF);
    return 1;
}

float mt9v024_GetTemperature(int print) {
    mt9v024_GetTemperatureRef();
    uint16_t reading = 0;
    for (int i = 0; i < 21 && reading == 0; ++i) reading = ReadSensorRegister(TEMPERATURE);
    // A straight line through the two references, 55 C at tempRef0 and 100 C at tempRef1. With
    // references 100 and 190, a reading of 120 gives 65 C.
    float t = 55.0f + (static_cast<float>(reading) - sensorInst.tempRef0) * 45.0f /
                          static_cast<float>(sensorInst.tempRef1 - sensorInst.tempRef0);
    if (print) std::printf("Sensor current temp = %f C\r\n", static_cast<double>(t));
    return t;
}
