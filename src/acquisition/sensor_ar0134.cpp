/*
 * Drives the AR0134: settings held in the shared `sensorInst` become register values, and single
 * frames are started by the trigger pin. A caller fills the fields first and then calls the
 * matching function, which reads them from there. Register changes start from the shadow `reg`, so
 * bits a function does not own keep the value the shadow has for them. The field `aecOn` divides
 * the two ways of running: off, the pin starts each exposure; on, the chip streams and meters by
 * itself, and the stop functions leave the pin alone.
 */
#include "acquisition/sensor_ar0134.h"

#include <intLib.h>
#include <semLib.h>

#include <cstdio>

#include "acquisition/camera_capture.h"
#include "acquisition/sensor.h"
#include "board/gpio.h"

namespace {

// Turns a register address into its position in `ar0134_add` while compiling, so the names below
// index both that table and `reg` with no search at run time.
consteval int ix(uint16_t address) { return sensorRegIndex(ar0134_add, address); }

constexpr int CHIP_ID = ix(0x3000), Y_START = ix(0x3002), X_START = ix(0x3004), Y_END = ix(0x3006),
              X_END = ix(0x3008), FRAME_LENGTH = ix(0x300A), LINE_LENGTH = ix(0x300C), COARSE = ix(0x3012),
              FINE = ix(0x3014), RESET_REG = ix(0x301A), VT_PIX_DIV = ix(0x302A), VT_SYS_DIV = ix(0x302C),
              PRE_PLL_DIV = ix(0x302E), PLL_MULT = ix(0x3030), BINNING = ix(0x3032),
              FRAME_STATUS = ix(0x303C), READ_MODE = ix(0x3040), EMBEDDED = ix(0x3064),
              TEST_PATTERN = ix(0x3070), GAIN = ix(0x30B0), TEMP_DATA = ix(0x30B2), TEMP_CTRL = ix(0x30B4),
              TEMP_CAL_70 = ix(0x30C6), TEMP_CAL_55 = ix(0x30C8), COL_CORRECTION = ix(0x30D4),
              AE_CTRL = ix(0x3100), AE_TARGET = ix(0x3102), AE_STEP_A = ix(0x3108), AE_STEP_B = ix(0x310A),
              AE_MAX_EXPOSURE = ix(0x311C), AE_MIN_EXPOSURE = ix(0x311E), AE_CURRENT_GAIN = ix(0x312A),
              AE_ROI_X = ix(0x3140), AE_ROI_Y = ix(0x3142), AE_ROI_W = ix(0x3144), AE_ROI_H = ix(0x3146),
              AE_MEAN = ix(0x3152), AE_CURRENT_EXPOSURE = ix(0x3164), AGC_HIGH = ix(0x3166),
              AGC_LOW = ix(0x3168);
static_assert(CHIP_ID == 0 && COARSE == 8 && RESET_REG == 12);

// Bits of RESET_REG.
constexpr uint16_t kRestart = 1u << 1, kStream = 1u << 2;
// Bits of EMBEDDED, switched together with streaming in ar0134_AutoExpGain.
constexpr uint16_t kStatsRows = (1u << 7) | (1u << 8);
constexpr int kCols = 1280, kRows = 960;

uint16_t withBits(uint16_t v, uint16_t bits, bool on) {
    return static_cast<uint16_t>(on ? (v | bits) : (v & ~bits));
}

// Rows of an exposure limit given as a shutter rate.
uint16_t rowsOfShutter(double shutter) {
    // ar0134_CalcShutter takes its input from the shared exposure field, so the field is borrowed
    // and put back. The rate must not be zero. A rate of 60 gives 16,666 us and, at 25 us a row,
    // 666 rows.
    uint32_t saved = sensorInst.exposure;
    sensorInst.exposure = static_cast<uint32_t>(1000000.0 / shutter);
    uint16_t rows = static_cast<uint16_t>(ar0134_CalcShutter());
    sensorInst.exposure = saved;
    return rows;
}

}  // namespace

void ar0134_InstanceInit() {
    sensorInst.autoPhotometry = 0;
    sensorInst.aecOn = 0;
    sensorInst.agcOn = 0;
    sensorInst.maxCols = kCols;
    sensorInst.maxRows = kRows;
    // A gain code, not a percentage: ar0134_SetGain accepts codes up to 3.
    sensorInst.maxGain = 3;
    sensorInst.colour = 0;
    sensorInst.triggerMode = 1;
}

int ar0134_ID() {
    sensorInst.model = SENSOR_AR0134;
    InitSensor_IO();
    // A private entry is used, so the probe does not depend on the shadow array being set up for
    // this chip.
    SENSOR_REG id{SENSOR_FMT_A16_D16, 0x3000, 0};
    if (!GetSensorRegister(&id)) return 0;
    if (id.value != 0x2406) sensorInst.model = SENSOR_NONE;
    return 1;
}

// Entry i must pair with ar0134_add[i], because the register indexes are positions in that table.
// The values start at zero, so they have to be read from the chip before any function changes
// single bits, or the untouched bits would be written as zero.
void ar0134_InitRegArray() {
    for (int i = 0; i < AR0134_REG_COUNT; ++i) reg[i] = SENSOR_REG{SENSOR_FMT_A16_D16, ar0134_add[i], 0};
}

int ar0134_ReadAllRegisters() {
    for (int i = 0; i < AR0134_REG_COUNT; ++i)
        std::printf("ADDR = %X  DATA = %X\n\r", ar0134_add[i], ReadSensorRegister(i));
    return 1;
}

int ar0134_SensorInit() {
    WriteSensorRegister(PLL_MULT, 50);
    WriteSensorRegister(PRE_PLL_DIV, 2);
    WriteSensorRegister(VT_SYS_DIV, 1);
    WriteSensorRegister(VT_PIX_DIV, 9);
    WriteSensorRegister(EMBEDDED, withBits(SensorShadow(EMBEDDED), kStatsRows, false));
    uint16_t r = SensorShadow(RESET_REG);
    r = withBits(r, (1u << 7) | (1u << 8) | (1u << 11) | (1u << 12), true);
    // This clears kStream (bit 2), so the chip starts out idle; ar0134_AutoExpGain sets the bit
    // when metering is turned on.
    r = withBits(r, (1u << 2) | (1u << 4) | (1u << 9), false);
    WriteSensorRegister(RESET_REG, r);
    WriteSensorRegister(COL_CORRECTION, withBits(SensorShadow(COL_CORRECTION), 1u << 15, true));
    WriteSensorRegister(Y_END, kRows - 1);
    WriteSensorRegister(X_END, kCols - 1);
    WriteSensorRegister(LINE_LENGTH, 1650);
    // Equals what ar0134_SetWOI computes for the full window at row 0: 960 + 37.
    WriteSensorRegister(FRAME_LENGTH, 997);
    WriteSensorRegister(TEMP_CTRL, 17);
    ar0134_TestPattern(0);
    // Null means nobody is waiting for a readout; ar0134_StopReadOut tests for it.
    sensorInst.readoutSem = nullptr;
    return 1;
}

// Exposure in rows of 25 us, with the fraction kept for the fine register: 2,510 us gives 100.4.
float ar0134_CalcShutter() { return static_cast<float>(sensorInst.exposure) / 25.0f; }

int ar0134_SetExposure() {
    if (sensorInst.exposure == 0) return 0;
    // The rate check admits 25 us (40,000) to 100,000 us (10); anything outside leaves the
    // registers alone.
    uint32_t shutter = 1000000u / sensorInst.exposure;
    if (shutter < 10 || shutter > 40000) return 0;
    float s = ar0134_CalcShutter();
    int r = static_cast<int>(s);
    uint16_t coarse, fine;
    // Three rows are the minimum, so exposures below 75 us all come out as 75 us.
    if (r < 3) {
        coarse = 3;
        fine = 0;
    } else if (r == 984 - sensorInst.winRows) {
        // That coarse value is avoided: round to the row below plus a full fine step, or up.
        if ((s - static_cast<float>(r)) * 908.0f < 826.0f) {
            // With 960 rows the avoided value is 24. An exposure of 610 us is 24.4 rows, whose
            // fraction gives 363, so it becomes row 23 with fine 908. The result depends on
            // `winRows`, so it belongs to the window set at the time of the call.
            coarse = static_cast<uint16_t>(r - 1);
            fine = 908;
        } else {
            coarse = static_cast<uint16_t>(r + 1);
            fine = 0;
        }
    } else {
        coarse = static_cast<uint16_t>(r);
        // The fraction of a row in 908ths: 100.4 rows give coarse 100 and fine 363.
        fine = static_cast<uint16_t>((s - static_cast<float>(r)) * 908.0f);
    }
    WriteSensorRegisterIfChanged(COARSE, coarse);
    WriteSensorRegisterIfChanged(FINE, fine);
    return 1;
}

int ar0134_SetGain() {
    int code = GainPercentToSensorValue(sensorInst.gain);
    if (code > 3) return 0;
    // The code sits in bits 4 and 5, so code 2 is written as 0x20.
    uint16_t v = static_cast<uint16_t>((SensorShadow(GAIN) & ~0x30u) | (static_cast<unsigned>(code) << 4));
    WriteSensorRegisterIfChanged(GAIN, v);
    return 1;
}

int ar0134_SetBinning() {
    uint16_t v = static_cast<uint16_t>((SensorShadow(BINNING) & ~3u) | (sensorInst.binning ? 2u : 0u));
    WriteSensorRegisterIfChanged(BINNING, v);
    return 1;
}

int ar0134_SetWOI() {
    int width = sensorInst.winCols, height = sensorInst.winRows;
    if (width > kCols || height > kRows) return 0;
    int x0 = sensorInst.winX, y0 = sensorInst.winY;
    if (sensorInst.inverted) {
        // An inverted image is read from the opposite corner, so the window is mirrored to show
        // the same part of the scene: x 100 with width 640 starts at 540.
        x0 = kCols - sensorInst.winX - width;
        y0 = kRows - sensorInst.winY - height;
    }
    // While the chip meters, two statistics rows come ahead of the image.
    uint16_t lastRow = static_cast<uint16_t>(sensorInst.aecOn ? y0 + height + 1 : y0 + height - 1);
    uint16_t lastCol = static_cast<uint16_t>(x0 + width - 1);
    uint16_t frameLength = static_cast<uint16_t>(height + y0 + 37);
    // An unchanged window costs no bus writes. Since `lastRow` depends on `aecOn`, the window must
    // be set again after metering is switched.
    if (SensorShadow(X_START) == x0 && SensorShadow(Y_START) == y0 && SensorShadow(X_END) == lastCol &&
        SensorShadow(Y_END) == lastRow && SensorShadow(FRAME_LENGTH) == frameLength)
        return 1;
    WriteSensorRegister(X_START, static_cast<uint16_t>(x0));
    WriteSensorRegister(Y_START, static_cast<uint16_t>(y0));
    WriteSensorRegister(X_END, lastCol);
    WriteSensorRegister(Y_END, lastRow);
    WriteSensorRegister(FRAME_LENGTH, frameLength);
    return 1;
}

int ar0134_InvertImage() {
    WriteSensorRegisterIfChanged(READ_MODE, withBits(SensorShadow(READ_MODE), (1u << 14) | (1u << 15),
                                                     sensorInst.inverted == 1));
    return 1;
}

int ar0134_TestPattern(int on) {
    WriteSensorRegister(TEST_PATTERN, on ? 3 : 0);
    return 1;
}

int ar0134_AutoExpGain() {
    // Automatic gain needs automatic exposure, so asking for the first turns on both, and the
    // other functions then see `aecOn` set.
    if (sensorInst.agcOn) sensorInst.aecOn = 1;
    int code = GainPercentToSensorValue(sensorInst.agcOn ? GetSensorDefaultGain() : sensorInst.gain);
    uint16_t ctrl = SensorShadow(AE_CTRL);
    ctrl = withBits(ctrl, 1u << 0, sensorInst.aecOn);
    ctrl = withBits(ctrl, 1u << 1, sensorInst.agcOn);
    ctrl = static_cast<uint16_t>((ctrl & ~((1u << 4) | (3u << 5))) | ((static_cast<unsigned>(code) & 3u) << 5));
    // Streaming and the statistics rows change only along with the control word; a repeated call
    // with the same modes merely refreshes the limits below.
    if (ctrl != SensorShadow(AE_CTRL)) {
        WriteSensorRegister(AE_CTRL, ctrl);
        bool on = sensorInst.aecOn;
        WriteSensorRegister(EMBEDDED, withBits(SensorShadow(EMBEDDED), kStatsRows, on));
        WriteSensorRegister(RESET_REG, withBits(SensorShadow(RESET_REG), kStream, on));
        if (!on) {
            // While the chip streamed the trigger was never taken back: without this the
            // first triggered frame would see no edge and never come.
            ClrGpioPin(SENSOR_TRIGGER_PIN);
            return 1;
        }
    }
    // Percent to a scale of 4096, rounded so that ar0134_CurrentBin reads back the same figure: 30
    // becomes 1229, which gives 30 again, where a truncated 1228 would give 29.
    WriteSensorRegisterIfChanged(AE_TARGET, static_cast<uint16_t>((sensorInst.aeTarget * 4096u + 50u) / 100u));
    WriteSensorRegisterIfChanged(AE_MIN_EXPOSURE, rowsOfShutter(sensorInst.aeMinShutter));
    WriteSensorRegisterIfChanged(AE_MAX_EXPOSURE, rowsOfShutter(sensorInst.aeMaxShutter));
    // The limits are rates, so 1.5 times the rate is two thirds of the time. For a maximum shutter
    // of 60 the low mark is 444 rows and the high mark 666.
    WriteSensorRegisterIfChanged(AGC_LOW, rowsOfShutter(1.5 * sensorInst.aeMaxShutter));
    WriteSensorRegisterIfChanged(AGC_HIGH, rowsOfShutter(sensorInst.aeMaxShutter));
    // Only the low byte is replaced; auto photometry uses the larger step.
    uint16_t step = static_cast<uint16_t>((SensorShadow(AE_STEP_A) & 0xFF00u) + (sensorInst.autoPhotometry ? 112u : 10u));
    WriteSensorRegisterIfChanged(AE_STEP_A, step);
    WriteSensorRegisterIfChanged(AE_STEP_B, 8);
    return 1;
}

int ar0134_AutoExpGain_ROI(int x, int y, int width, int height) {
    WriteSensorRegister(AE_ROI_X, static_cast<uint16_t>(x));
    WriteSensorRegister(AE_ROI_Y, static_cast<uint16_t>(y));
    WriteSensorRegister(AE_ROI_W, static_cast<uint16_t>(width));
    WriteSensorRegister(AE_ROI_H, static_cast<uint16_t>(height));
    return 1;
}

int ar0134_AGCexposureRange(uint32_t lowUs, uint32_t highUs) {
    // A row is 1515 x 1650 / 100,000 = 24.9975 us, so 2,500 us gives 100 rows. The product needs
    // 64 bits from 42,950 us up. ar0134_AutoExpGain writes the same two registers, so the later
    // call wins.
    WriteSensorRegister(AGC_LOW, static_cast<uint16_t>(static_cast<uint64_t>(lowUs) * 100000 / 1515 / 1650));
    WriteSensorRegister(AGC_HIGH, static_cast<uint16_t>(static_cast<uint64_t>(highUs) * 100000 / 1515 / 1650));
    return 1;
}

uint32_t ar0134_AutoExpResults() {
    uint64_t rows = ReadSensorRegister(AE_CURRENT_EXPOSURE);
    // The reverse conversion, rounded to the nearest microsecond: 100 rows give 2,500. Above 1,718
    // rows the product no longer fits 32 bits.
    return static_cast<uint32_t>((rows * 2499750u + 50000u) / 100000u);
}

int ar0134_AutoGainResults() { return GainSensorValueToPercent((ReadSensorRegister(AE_CURRENT_GAIN) >> 8) & 3); }

int ar0134_CurrentBin() { return ReadSensorRegister(AE_MEAN) * 100 / 4096; }

int ar0134_TrigSensor(int trigger) {
    if (!trigger) return 1;
    if (sensorInst.triggerMode == 0 && camera_frame_pending()) {
        // In trigger mode 0 a frame still pending is cut short before the new trigger. The poll is
        // limited to 100 reads, and the pin is raised even if the status bit never clears.
        WriteSensorRegister(RESET_REG, withBits(SensorShadow(RESET_REG), kRestart, true));
        for (int i = 0; i < 100 && (ReadSensorRegister(FRAME_STATUS) & 1u); ++i) {
        }
    }
    SetGpioPin(SENSOR_TRIGGER_PIN);
    return 1;
}

int ar0134_ClearTrigger() {
    if (sensorInst.aecOn) return 1;   // the chip streams
    ClrGpioPin(SENSOR_TRIGGER_PIN);
    return 1;
}

int ar0134_StopReadOut() {
    if (sensorInst.aecOn) return 1;
    // Wakes ar0134_StopCapture, which creates the semaphore and may be waiting on it.
    if (sensorInst.readoutSem != nullptr) semGive(sensorInst.readoutSem);
    ClrGpioPin(SENSOR_TRIGGER_PIN);
    return 1;
}

int ar0134_StopCapture() {
    if (sensorInst.aecOn) return 1;
    if (sensorInst.triggerMode == 1) {
        int key = intLock();
        bool pending = camera_frame_pending() != 0;
        intUnlock(key);
        if (pending) {
            sensorInst.readoutSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
            // The wait ends when ar0134_StopReadOut gives the semaphore or at the timeout, so a
            // lost frame cannot hang the caller. The timeout is in ticks and counts whole seconds
            // of exposure: 25 for anything under a second, 27 for 1.5 s.
            semTake(sensorInst.readoutSem, static_cast<int>(sensorInst.exposure / 1000000u) * 2 + 25);
            semDelete(sensorInst.readoutSem);
            sensorInst.readoutSem = nullptr;
        }
    }
    ClrGpioPin(SENSOR_TRIGGER_PIN);
    return 1;
}

float ar0134_GetTemperature(int print) {
    float reading = static_cast<float>(ReadSensorRegister(TEMP_DATA) & 0x7FF);
    float c70 = ReadSensorRegister(TEMP_CAL_70), c55 = ReadSensorRegister(TEMP_CAL_55);
    // A straight line through the chip's calibration readings at 55 and 70 degrees, which must
    // differ. With readings of 300 and 330, a value of 310 gives 60 C.
    float t = 55.0f + (reading - c55) * 15.0f / (c70 - c55);
    if (print) std::printf("Sensor current temp = %f C\r\n", static_cast<double>(t));
    return t;
}
