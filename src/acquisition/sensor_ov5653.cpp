/*
 * Programs a colour sensor whose wide values are split over 8-bit registers, so much of the code
 * splits and joins bytes around the shadows. ov5653_SensorInit plays the start-up script and then
 * calls ov5653_SetBinning, which on a change of mode goes on to the window and from there to the
 * exposure. Exposure is counted in sixteenths of a row, with the row length taken from the HTS
 * registers that the window set-up writes. Manual and automatic control share one register, where
 * a set bit means manual. Triggering uses a register bit instead of a pin.
 */
#include "acquisition/sensor_ov5653.h"

#include <cstdio>

#include "acquisition/sensor.h"

namespace {

consteval int ix(uint16_t address) { return sensorRegIndex(ov5653_add, address); }

constexpr int SYSTEM_CTRL0 = ix(0x3000), SYSTEM_CTRL1 = ix(0x3001), AWB_RED_HIGH = ix(0x3400),
              AWB_RED_LOW = ix(0x3401), AWB_GREEN_HIGH = ix(0x3402), AWB_GREEN_LOW = ix(0x3403),
              AWB_BLUE_HIGH = ix(0x3404), AWB_BLUE_LOW = ix(0x3405), AWB_MANUAL = ix(0x3406),
              EXPOSURE_HIGH = ix(0x3500), EXPOSURE_MID = ix(0x3501), EXPOSURE_LOW = ix(0x3502),
              MANUAL_CTRL = ix(0x3503), GAIN = ix(0x350B), ANALOG_3621 = ix(0x3621), ANALOG_3631 = ix(0x3631),
              ANALOG_3632 = ix(0x3632), ANALOG_3703 = ix(0x3703), ANALOG_370A = ix(0x370A),
              ANALOG_370D = ix(0x370D), ANALOG_3714 = ix(0x3714), HS_HIGH = ix(0x3800), TIMING_3818 = ix(0x3818),
              HTS_HIGH = ix(0x380C), HTS_LOW = ix(0x380D), WINDOW_3810 = ix(0x3810), OFFSET_3824 = ix(0x3824),
              OFFSET_3825 = ix(0x3825), OFFSET_3826 = ix(0x3826), OFFSET_3827 = ix(0x3827), AE_MIN = ix(0x3A01),
              AE_MAX_HIGH = ix(0x3A02), AE_MAX_MID = ix(0x3A03), AE_MAX_LOW = ix(0x3A04),
              AE_STABLE_HIGH = ix(0x3A0F), AE_STABLE_LOW = ix(0x3A10), AE_STEP_HIGH = ix(0x3A1B),
              AE_STEP_LOW = ix(0x3A1E), TEST_PATTERN = ix(0x503D), TEST_PATTERN_2 = ix(0x503E),
              AE_ROI_FIRST = ix(0x5680), AVERAGE_HIGH = ix(0x5690), AVERAGE_LOW = ix(0x5691);
static_assert(SYSTEM_CTRL0 == 0 && EXPOSURE_HIGH == 52 && EXPOSURE_LOW == 54 && GAIN == 56);
static_assert(ix(0x380F) - HTS_LOW == 2);
// The window and region code reaches these registers by adding offsets to the first index, so the
// table must keep each run unbroken and in order.
static_assert(ix(0x3807) - HS_HIGH == 7 && ix(0x380B) - HS_HIGH == 11 && ix(0x5687) - AE_ROI_FIRST == 7);

constexpr uint16_t kFrameRestart = 1u << 1;
constexpr int kCols = 2592, kRows = 1944;

struct ScriptEntry {
    uint16_t address;
    uint8_t value;
};

// The start-up script, in the chip's order.
const ScriptEntry kInitScript[] = {
    {0x3103, 0x03}, {0x3017, 0xFF}, {0x3018, 0xFC}, {0x3603, 0xA7}, {0x3632, 0x5F}, {0x3620, 0x56},
    {0x3631, 0x36}, {0x3632, 0x5F}, {0x3711, 0x24}, {0x3706, 0x41}, {0x3703, 0xE6}, {0x3613, 0x44},
    {0x3630, 0x22}, {0x3605, 0x04}, {0x3606, 0x3F}, {0x3712, 0x13}, {0x370E, 0x00}, {0x370B, 0x40},
    {0x3600, 0x54}, {0x3601, 0x05}, {0x3713, 0x22}, {0x3714, 0x27}, {0x3631, 0x36}, {0x3612, 0x1A},
    {0x3604, 0x40}, {0x3705, 0xDA}, {0x3709, 0x40}, {0x370A, 0x40}, {0x370C, 0x00}, {0x3710, 0x28},
    {0x3702, 0x3A}, {0x3704, 0x18}, {0x3A18, 0x00}, {0x3A19, 0xF8}, {0x3A00, 0x38}, {0x3A08, 0x12},
    {0x3A09, 0x70}, {0x3A0A, 0x0F}, {0x3A0B, 0x60}, {0x3A0D, 0x06}, {0x3A0E, 0x06}, {0x3A13, 0x54},
    {0x5059, 0x80}, {0x3615, 0x52}, {0x505A, 0x0A}, {0x505B, 0x2E}, {0x3A1A, 0x06}, {0x3503, 0x03},
    {0x3623, 0x01}, {0x3633, 0x24}, {0x4000, 0x05}, {0x401D, 0x28}, {0x4001, 0x02}, {0x401C, 0x46},
    {0x505F, 0x04}, {0x5002, 0x00}, {0x503D, 0x00}, {0x5901, 0x00}, {0x5180, 0xC0}, {0x5184, 0x00},
    {0x3406, 0x01}, {0x5046, 0x09}, {0x5000, 0x7E}, {0x5001, 0x01}, {0x470A, 0x00}, {0x470B, 0x00},
    {0x470C, 0x00}, {0x300F, 0x86}, {0x3603, 0xA7}, {0x3632, 0x5F}, {0x3620, 0x56}, {0x3621, 0x2F},
    {0x381A, 0x3C}, {0x3631, 0x36}, {0x3632, 0x5F}, {0x3711, 0x24}, {0x401F, 0x03}, {0x3010, 0x30},
    {0x3011, 0x10}, {0x3012, 0x01},
};

// The script is in the chip's order, not the table's, so each address is searched for at run time.
// A result of -1 makes ov5653_SensorInit skip the entry.
int indexOf(uint16_t address) {
    for (int i = 0; i < OV5653_REG_COUNT - 1; ++i)
        if (ov5653_add[i] == address) return i;
    return -1;
}

uint16_t withBits(uint16_t v, uint16_t bits, bool on) {
    return static_cast<uint16_t>(on ? (v | bits) : (v & ~bits));
}

uint32_t hts() { return (SensorShadow(HTS_HIGH) << 8) | SensorShadow(HTS_LOW); }

// The high byte and the low byte of a 16-bit value into a register pair.
bool writePair(int high, uint16_t value) {
    bool changed = WriteSensorRegisterIfChanged(high, static_cast<uint16_t>(value >> 8)) != 0;
    // The compound assignment always evaluates its right side. A short-circuit || would leave the
    // low byte unwritten whenever the high byte had changed.
    changed |= WriteSensorRegisterIfChanged(high + 1, static_cast<uint16_t>(value & 0xFF)) != 0;
    return changed;
}

// Takes a rate per second: 10,000 means 100 us, which is 32 sixteenths at a row length of 3252.
// sensorInst.exposure carries the argument to ov5653_CalcShutter and is restored afterwards.
uint32_t sixteenthsOfShutter(uint32_t shutter) {
    uint32_t saved = sensorInst.exposure;
    sensorInst.exposure = shutter ? 1000000u / shutter : 0;
    uint32_t e = ov5653_CalcShutter();
    sensorInst.exposure = saved;
    return e;
}

uint8_t stableTarget() {
    uint32_t t = sensorInst.aeTarget;
    if (sensorInst.binning) t *= 2;
    // Percent becomes a level out of 255, raised by 38.25 while the gain is manual. A target of 50
    // gives 12,750 and rounds to 128 with automatic gain, and 16,575 or 166 without.
    uint32_t scaled = (sensorInst.agcOn ? 0u : 3825u) + t * 255u;
    return static_cast<uint8_t>(scaled / 100u + (scaled % 100u > 45u ? 1u : 0u));
}

void applyStableRange() {
    uint8_t b = stableTarget();
    // The four registers are written together, so comparing the first one stands for all of them.
    // The lower bounds lie 3 below the upper: 128 pairs with 125.
    if (SensorShadow(AE_STABLE_HIGH) == b) return;
    WriteSensorRegister(AE_STABLE_HIGH, b);
    WriteSensorRegister(AE_STEP_HIGH, b);
    WriteSensorRegister(AE_STABLE_LOW, static_cast<uint16_t>((b - 3) & 0xFF));
    WriteSensorRegister(AE_STEP_LOW, static_cast<uint16_t>((b - 3) & 0xFF));
}

}  // namespace

void ov5653_InstanceInit() {
    sensorInst.autoPhotometry = 0;
    sensorInst.aecOn = 0;
    sensorInst.agcOn = 0;
    sensorInst.maxCols = kCols;
    sensorInst.maxRows = kRows;
    sensorInst.maxGain = 127;
    sensorInst.colour = 1;
    sensorInst.triggerMode = 0;
    sensorInst.exposure = 16667;
    sensorInst.binning = 0;
}

int ov5653_ID() {
    sensorInst.model = SENSOR_OV5653;
    InitSensor_IO();
    SENSOR_REG high{SENSOR_FMT_A16_D8, 0x300A, 0}, low{SENSOR_FMT_A16_D8, 0x300B, 0};
    if (!GetSensorRegister(&high) || !GetSensorRegister(&low)) return 0;
    // The id is two registers wide. A mismatch clears the model but still returns 1; 0 is kept for
    // a failed read.
    if (((high.value << 8) | low.value) != 0x5651) sensorInst.model = SENSOR_NONE;
    return 1;
}

void ov5653_InitRegArray() {
    for (int i = 0; i < OV5653_REG_COUNT; ++i) reg[i] = SENSOR_REG{SENSOR_FMT_A16_D8, ov5653_add[i], 0};
}

int ov5653_ReadAllRegisters() {
    for (int i = 0; i < OV5653_REG_COUNT; ++i)
        std::printf("ADDR = %X  DATA = %X\n\r", ov5653_add[i], ReadSensorRegister(i));
    return 1;
}

int ov5653_SensorInit() {
    // Some addresses occur more than once, so the entries must be played in order and not merged.
    for (const ScriptEntry& e : kInitScript) {
        int i = indexOf(e.address);
        if (i >= 0) WriteSensorRegister(i, e.value);
    }
    ov5653_SetBinning();
    return 1;
}

uint32_t ov5653_CalcShutter() {
    float seconds = static_cast<float>(sensorInst.exposure) / 1000000.0f;
    // One row is HTS clocks of 15.15 ns. At 3252 a sixteenth lasts about 3.08 us, so 16,667 us
    // gives 5412.
    float sixteenth = static_cast<float>(hts()) * 1.515151559772221e-8f * 0.0625f;
    // HTS reads as 0 until the window has been set up; returning here avoids dividing by it.
    if (sixteenth <= 0.0f) return 0;
    return static_cast<uint32_t>(seconds / sixteenth);
}

int ov5653_SetExposure() {
    // A quotient of 9 or less means more than 100,000 us; the zero test has to come first to
    // protect the division.
    if (sensorInst.exposure == 0 || 1000000u / sensorInst.exposure <= 9) return 0;
    // Manual exposure is switched on before the values are written, even if they turn out to be
    // unchanged.
    if (!(SensorShadow(MANUAL_CTRL) & 1u)) WriteSensorRegister(MANUAL_CTRL, static_cast<uint16_t>(SensorShadow(MANUAL_CTRL) | 1u));
    uint32_t e = ov5653_CalcShutter();
    uint32_t held = ((SensorShadow(EXPOSURE_HIGH) & 0xFu) << 16) | (SensorShadow(EXPOSURE_MID) << 8) | SensorShadow(EXPOSURE_LOW);
    if (held == (e & 0xFFFFFu)) return 1;
    // The 20-bit count is spread as 4, 8 and 8 bits, and the upper half of the first register is
    // kept. 5412 is 0x1524 and goes out as 0, 0x15 and 0x24.
    WriteSensorRegister(EXPOSURE_HIGH, static_cast<uint16_t>((SensorShadow(EXPOSURE_HIGH) & 0xF0u) | ((e >> 16) & 0xFu)));
    WriteSensorRegister(EXPOSURE_MID, static_cast<uint16_t>((e >> 8) & 0xFF));
    WriteSensorRegister(EXPOSURE_LOW, static_cast<uint16_t>(e & 0xFF));
    return 1;
}

int ov5653_SetGain() {
    int code = GainPercentToSensorValue(sensorInst.gain);
    if (code > sensorInst.maxGain) return 0;
    // Codes 0 to 127 run linearly from gain 1 to 15.5. The gain is then split into doublings, one
    // per set bit in 4 to 6, and a fraction in sixteenths. Code 50 is 6.71, which takes range 0x30
    // and step 10, so 0x3A.
    float g = 1.0f + 14.5f / 127.0f * static_cast<float>(code);
    unsigned step;
    unsigned range;
    if (g < 2.0f) { range = 0x00; step = static_cast<unsigned>((g - 1.0f) * 16.0f); }
    else if (g < 4.0f) { range = 0x10; step = static_cast<unsigned>((g - 2.0f) * 8.0f); }
    else if (g < 8.0f) { range = 0x30; step = static_cast<unsigned>((g - 4.0f) * 4.0f); }
    else { range = 0x70; step = static_cast<unsigned>((g - 8.0f) * 2.0f); }
    uint16_t v = static_cast<uint16_t>((SensorShadow(GAIN) & 0x80u) | range | (step & 0x0Fu));
    if (!(SensorShadow(MANUAL_CTRL) & 2u)) WriteSensorRegister(MANUAL_CTRL, static_cast<uint16_t>(SensorShadow(MANUAL_CTRL) | 2u));
    // Hands on the result of the conditional write, so success is not always 1 here.
    return WriteSensorRegisterIfChanged(GAIN, v);
}

int ov5653_SetWOI() {
    // The halved window is stored back into sensorInst, so while binning is on the full-size
    // window must be set again before each call.
    if (sensorInst.binning) {
        sensorInst.winCols = static_cast<uint16_t>(sensorInst.winCols / 2);
        sensorInst.winRows = static_cast<uint16_t>(sensorInst.winRows / 2);
        sensorInst.winX = static_cast<uint16_t>(sensorInst.winX / 2);
        sensorInst.winY = static_cast<uint16_t>(sensorInst.winY / 2);
    }
    int x = sensorInst.winX, y = sensorInst.winY, width = sensorInst.winCols, height = sensorInst.winRows;
    // Columns are counted from the far side in the normal orientation and directly when inverted.
    // With x 100 and width 1000 the start is 2088, or 696 inverted; a full-width window starts at
    // 596 in both.
    int hs = 3188 - x - width, vs = y + 12;
    if (sensorInst.inverted) {
        hs = x + 596;
        vs = 1954 - y - height;
    }
    uint16_t w = static_cast<uint16_t>(width), h = static_cast<uint16_t>(height + 2);
    auto pair = [](int high) { return static_cast<uint16_t>((SensorShadow(high) << 8) | SensorShadow(high + 1)); };
    // The two pairs after these receive the same w and h, so they need no comparison. An unchanged
    // window returns 0 and leaves timing and exposure alone.
    if (pair(HS_HIGH) == hs && pair(HS_HIGH + 2) == vs && pair(HS_HIGH + 4) == w && pair(HS_HIGH + 6) == h) return 0;
    writePair(HS_HIGH, static_cast<uint16_t>(hs));
    writePair(HS_HIGH + 2, static_cast<uint16_t>(vs));
    writePair(HS_HIGH + 4, w);
    writePair(HS_HIGH + 6, h);
    writePair(HS_HIGH + 8, w);
    writePair(HS_HIGH + 10, h);
    // 12 and 180 make a row of 3252 clocks; 7 and 176 make a frame of 1968 lines.
    WriteSensorRegisterIfChanged(HTS_HIGH, 12);
    WriteSensorRegisterIfChanged(HTS_LOW, 180);
    WriteSensorRegisterIfChanged(HTS_LOW + 1, 7);
    WriteSensorRegisterIfChanged(HTS_LOW + 2, 176);
    WriteSensorRegisterIfChanged(WINDOW_3810, 64);
    if (sensorInst.binning) {
        // High and low byte of x + 812. Since 812 is 3 * 256 + 44, adding 44 is enough for the low
        // byte written next. Bit 5 is set while binned and cleared otherwise.
        uint16_t v = static_cast<uint16_t>((SensorShadow(OFFSET_3824) & ~0x1Fu) | 0x20u | (((x + 812) >> 8) & 0x1F));
        WriteSensorRegisterIfChanged(OFFSET_3824, v);
        WriteSensorRegisterIfChanged(OFFSET_3825, static_cast<uint16_t>((x + 44) & 0xFF));
        WriteSensorRegisterIfChanged(OFFSET_3826, static_cast<uint16_t>((y + 10) >> 8));
        WriteSensorRegisterIfChanged(OFFSET_3827, static_cast<uint16_t>((y + 10) & 0xFF));
    } else {
        WriteSensorRegisterIfChanged(OFFSET_3824, static_cast<uint16_t>(SensorShadow(OFFSET_3824) & ~0x20u));
    }
    // Comes last because the exposure count depends on the row length written above.
    ov5653_SetExposure();
    return 1;
}

int ov5653_SetBinning() {
    uint16_t old = SensorShadow(ANALOG_370D);
    uint16_t v = sensorInst.binning ? static_cast<uint16_t>((old & ~0x3Fu) | 0x42u)
                                    : static_cast<uint16_t>((old & 0xFF80u) | 0x04u);
    // This register stands for the whole group below. When it already matches, the window is not
    // touched either, so a new window in the same mode needs its own call to ov5653_SetWOI.
    if (v == old) return 0;
    WriteSensorRegister(ANALOG_370D, v);
    WriteSensorRegister(ANALOG_3621, withBits(SensorShadow(ANALOG_3621), 1u << 7, sensorInst.binning));
    WriteSensorRegister(TIMING_3818, withBits(SensorShadow(TIMING_3818), 1u << 0, sensorInst.binning));
    WriteSensorRegister(ANALOG_3703, sensorInst.binning ? 154 : 230);
    WriteSensorRegister(ANALOG_370A, sensorInst.binning ? 65 : 64);
    WriteSensorRegister(ANALOG_3714, sensorInst.binning ? 23 : 39);
    ov5653_SetWOI();
    return 1;
}

int ov5653_InvertImage() {
    // Both branches keep bit 7 of the first register and bit 0 of the second, which belong to
    // ov5653_SetBinning. Of the top three bits of the second, inversion sets 7 and 5, the normal
    // orientation 7 and 6.
    if (sensorInst.inverted) {
        WriteSensorRegister(ANALOG_3621, static_cast<uint16_t>(SensorShadow(ANALOG_3621) | 0x3Fu));
        WriteSensorRegister(TIMING_3818, static_cast<uint16_t>((SensorShadow(TIMING_3818) & 0x3Fu) | 0xA0u));
    } else {
        WriteSensorRegister(ANALOG_3621, static_cast<uint16_t>((SensorShadow(ANALOG_3621) & ~0x3Fu) | 0x2Fu));
        WriteSensorRegister(TIMING_3818, static_cast<uint16_t>((SensorShadow(TIMING_3818) & 0x1Fu) | 0xC0u));
    }
    return 1;
}

int ov5653_SetWhiteBalance() {
    bool written = WriteSensorRegisterIfChanged(
                       AWB_MANUAL, withBits(SensorShadow(AWB_MANUAL), 1u, sensorInst.wbMode == 0)) != 0;
    // A setting of 0 gives 1024 and each unit adds 30: 50 gives 2524, sent as 9 and 0xDC.
    auto value = [](uint16_t gain) { return static_cast<uint16_t>(gain * 30u + 1024u); };
    written |= writePair(AWB_RED_HIGH, value(sensorInst.wbRed));
    written |= writePair(AWB_GREEN_HIGH, value(sensorInst.wbGreen));
    written |= writePair(AWB_BLUE_HIGH, value(sensorInst.wbBlue));
    (void)AWB_RED_LOW;
    (void)AWB_GREEN_LOW;
    (void)AWB_BLUE_LOW;
    return written ? 1 : 0;
}

int ov5653_TestPattern(int on) {
    WriteSensorRegister(TEST_PATTERN, on ? 0xE0 : 0x60);
    WriteSensorRegister(TEST_PATTERN_2, 10);
    return 1;
}

int ov5653_TrigSensor(int trigger) {
    if (trigger) {
        if (!(SensorShadow(SYSTEM_CTRL0) & kFrameRestart))
            WriteSensorRegister(SYSTEM_CTRL0, static_cast<uint16_t>(SensorShadow(SYSTEM_CTRL0) | kFrameRestart));
        // The chip needs the restart bit held a moment.
        volatile int turns = 0;
        while (turns < 100) turns = turns + 1;
    }
    // Reached with or without a trigger, so a call with 0 just releases the bit, including one
    // left set by ov5653_AutoExpGain on its change to manual.
    if (SensorShadow(SYSTEM_CTRL0) & kFrameRestart)
        WriteSensorRegister(SYSTEM_CTRL0, static_cast<uint16_t>(SensorShadow(SYSTEM_CTRL0) & ~kFrameRestart));
    return 1;
}

// No pin is raised by this driver, and ov5653_TrigSensor releases its own bit, so these three have
// nothing to undo.
int ov5653_ClearTrigger() { return 1; }
int ov5653_StopReadOut() { return 1; }
int ov5653_StopCapture() { return 1; }

int ov5653_AutoExpGain() {
    uint16_t old = SensorShadow(MANUAL_CTRL);
    // The bits are inverted against the flags: clear means automatic.
    uint16_t v = withBits(old, 1u << 0, !sensorInst.aecOn);
    v = withBits(v, 1u << 1, !sensorInst.agcOn);
    v = static_cast<uint16_t>(v & ~0x30u);
    if (v != old) {
        WriteSensorRegister(MANUAL_CTRL, v);
        if (!sensorInst.aecOn) {
            // The restart bit stays set after the change to manual exposure until
            // ov5653_TrigSensor releases it.
            WriteSensorRegister(SYSTEM_CTRL0, static_cast<uint16_t>(SensorShadow(SYSTEM_CTRL0) | kFrameRestart));
            WriteSensorRegister(SYSTEM_CTRL1, static_cast<uint16_t>(SensorShadow(SYSTEM_CTRL1) | 0x80u));
            WriteSensorRegister(ANALOG_3631, 54);
            WriteSensorRegister(ANALOG_3632, 95);
            return 1;
        }
        WriteSensorRegister(SYSTEM_CTRL0, static_cast<uint16_t>(SensorShadow(SYSTEM_CTRL0) & ~kFrameRestart));
        WriteSensorRegister(SYSTEM_CTRL1, static_cast<uint16_t>(SensorShadow(SYSTEM_CTRL1) & ~0x80u));
        WriteSensorRegister(ANALOG_3631, 34);
        WriteSensorRegister(ANALOG_3632, 85);
    }
    // Also reached when the control bits did not change, so new targets and limits take effect
    // without switching modes.
    applyStableRange();
    uint32_t minimum = sixteenthsOfShutter(sensorInst.aeMinShutter);
    uint32_t maximum = sixteenthsOfShutter(sensorInst.aeMaxShutter);
    // The minimum has a single byte, enough for 255 sixteenths or about 785 us at a row length of
    // 3252; the maximum has 20 bits.
    WriteSensorRegisterIfChanged(AE_MIN, static_cast<uint16_t>(minimum & 0xFF));
    WriteSensorRegisterIfChanged(AE_MAX_HIGH, static_cast<uint16_t>((SensorShadow(AE_MAX_HIGH) & 0xF0u) | ((maximum >> 16) & 0xFu)));
    WriteSensorRegisterIfChanged(AE_MAX_MID, static_cast<uint16_t>((maximum >> 8) & 0xFF));
    WriteSensorRegisterIfChanged(AE_MAX_LOW, static_cast<uint16_t>(maximum & 0xFF));
    return 1;
}

int ov5653_SetAutoGainStatus() {
    uint16_t v = withBits(SensorShadow(MANUAL_CTRL), 1u << 1, !sensorInst.agcOn);
    // stableTarget depends on the gain mode, so the range is recomputed when the manual bit flips.
    if (WriteSensorRegisterIfChanged(MANUAL_CTRL, v)) applyStableRange();
    return 1;
}

int ov5653_AutoExpGain_ROI(int x, int y, int width, int height) {
    // Edges are 12 bits wide, so coordinates must stay below 4096; the upper half of the first
    // register is kept. The region is stored as start and end: x 100 and width 1000 end at 1100,
    // written as 4 and 0x4C.
    auto put = [](int index, int value) {
        WriteSensorRegister(index, static_cast<uint16_t>((SensorShadow(index) & 0xF0u) | ((value >> 8) & 0xF)));
        WriteSensorRegister(index + 1, static_cast<uint16_t>(value & 0xFF));
    };
    put(AE_ROI_FIRST, x);
    put(AE_ROI_FIRST + 2, x + width);
    put(AE_ROI_FIRST + 4, y);
    put(AE_ROI_FIRST + 6, y + height);
    return 1;
}

uint32_t ov5653_FrameTimeUs() {
    // VTS lines of HTS pixel clocks of 15.15 ns; the window set-up's 1968 x 3252 until
    // the registers hold a frame length.
    uint32_t vts = (SensorShadow(HTS_LOW + 1) << 8) | SensorShadow(HTS_LOW + 2);
    uint64_t lineClocks = hts() ? hts() : 3252;
    // The defaults give 96,959 us. The product before the division is about 9.7 billion, hence the
    // 64-bit row length.
    return static_cast<uint32_t>(((vts ? vts : 1968) * lineClocks * 1515 + 50000) / 100000);
}

uint32_t ov5653_AutoExpResults() {
    // Read from the chip, not the shadows, since automatic exposure changes these registers
    // itself. A count of 5412 at 3252 clocks comes back as 16,665 us.
    uint64_t e = (static_cast<uint64_t>(ReadSensorRegister(EXPOSURE_HIGH) & 0xFu) << 16) |
                 (static_cast<uint64_t>(ReadSensorRegister(EXPOSURE_MID)) << 8) | ReadSensorRegister(EXPOSURE_LOW);
    return static_cast<uint32_t>(((e * hts()) / 16 * 1515 + 50000) / 100000);
}

int ov5653_AutoGainResults() {
    uint16_t r = ReadSensorRegister(GAIN);
    // Rebuilds the gain that ov5653_SetGain splits: 0x3A is 1.625 doubled twice, 6.5. Dividing the
    // part above 1 by 14.5 / 127 gives 48.17, so code 48; the truncated step explains the
    // difference from 50.
    float g = 1.0f + static_cast<float>(r & 0xFu) / 16.0f;
    for (unsigned bit = 4; bit <= 6; ++bit)
        if (r & (1u << bit)) g *= 2.0f;
    float codeF = (g - 1.0f) / 0.1141732283464567f;
    int code = static_cast<int>(codeF);
    if (codeF - static_cast<float>(code) > 0.5f) ++code;
    return GainSensorValueToPercent(code);
}

int ov5653_CurrentBin() {
    // Keeps the top eight bits of a ten-bit average: 2 and 0 give 128, or 50 percent.
    unsigned b = ((ReadSensorRegister(AVERAGE_HIGH) << 6) | (ReadSensorRegister(AVERAGE_LOW) >> 2)) & 0xFFu;
    return static_cast<int>(b * 100u / 255u);
}
