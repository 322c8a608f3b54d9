// The camera chips seen from outside: which image sensor the board is built with, the
// scene brightness and temperatures they measure, and what a test may observe of them.
//
// How it works. The three image sensors (MT9V024, AR0134, OV5653) share the sensor I2C
// bus (GPIO3 bits 24/25 = pins 120/121), its reset pin (80, low = reset) and trigger
// pin (123, high = expose); only the fitted one answers its address, the others NAK. The
// lens-driver chip sits alone on the expansion bus (pins 117/118). The chips exist from
// the board's first use; they keep their registers until reset (pin 80 low, or a change
// of the fitted sensor). Frames are timed on the kernel clock: continuous while a chip
// streams, one per trigger edge otherwise. A frame the camera interface takes is rendered
// from the scene in the window, binning and orientation the chip's registers give, and
// its mean feeds the chip's statistics and automatic exposure; a frame nobody takes is
// metered from the scene brightness the last rendered one showed, or, before any, from
// the scene constant scaled by exposure and gain. Calls here may come from any thread.
#pragma once

#include <cstdint>

// Sensor model codes, as the firmware names them.
constexpr int HW_SENSOR_NONE = 0;
constexpr int HW_SENSOR_MT9V024 = 7;
constexpr int HW_SENSOR_OV5653 = 8;
constexpr int HW_SENSOR_AR0134 = 9;

// Which sensor is fitted (default AR0134). Any code other than 7, 8 or 9 fits none.
// The newly fitted chip starts from its power-on registers.
void hwSensorFit(int model);
int hwSensorFitted();

// Scene brightness: the mean a frame reaches (as a fraction of full scale) at 10 ms of
// exposure and unity gain; frames saturate at 1. Default 0.25. A new value is what
// frames nobody takes are metered by again, until the next rendered frame.
void hwSensorSetScene(double brightness);
double hwSensorScene();

// Die temperature of the sensors, degrees C (default 40).
void hwSensorSetTemperature(double celsius);

struct HwSensorStatus {
    int model;            // the fitted sensor
    bool inReset;         // reset pin low
    bool streaming;       // frames run continuously
    bool exposing;        // a triggered frame is being exposed or read out
    uint32_t frames;      // frames completed since power-on or reset
    uint32_t triggers;    // triggered exposures started
    double exposureUs;    // exposure of the last frame
    double gain;          // analog gain factor of the last frame
    double mean;          // mean brightness of the last frame, 0..1
};
HwSensorStatus hwSensorStatus();

// A register of the fitted sensor as the chip holds it (no bus traffic); 0 when none
// is fitted or the address is not one of its registers.
uint16_t hwSensorPeek(uint16_t reg);

// The lens driver: fitted or not, and the temperatures its internal sensor and the
// external thermistor read, degrees C (default 35 each). The board starts with the
// liquid lens and its driver when the reader's --lens option says "liquid"; with
// "fixed" (the default) there is neither, and the fixed optics show every scene sharp.
void hwLensFit(bool fitted);
bool hwLensFitted();
void hwLensSetTemperature(double internalC, double externalC);

// The optics of the liquid lens, the relation the focus model of the firmware describes
// and a factory calibration measures:
//   volts     = 24.4 + (fullScaleVolts - 24.4) / 1023 x code (0 V with the outputs off)
//   diopters  = (volts - V0(T)) x S(T), V0(T) = 39.8 + 0.0297 T - 0.000736 T^2 and
//               S(T) = 0.93 - 0.004297 T + 0.0000226 T^2, T the lens (thermistor) temperature
//   diopters  = (C x^D + A B) / (B + x^D) of x = distance + zeroOffsetMm
//               + shiftPerDegreeMm x (T - shiftRefC)
// The defaults are a standard-density lens; a unit whose factory record holds other
// values sees its scenes out of focus.
struct HwLensOptics {
    double a = -3.6077842, b = 0.027756226, c = 67.762977, d = -1.1675318;
    double fullScaleVolts = 70.0;
    double zeroOffsetMm = 10.0;
    double shiftPerDegreeMm = 0.12;
    double shiftRefC = 45.0;
};
void hwLensSetOptics(const HwLensOptics& optics);
HwLensOptics hwLensOptics();

// Where the lens focuses now, millimetres: 0 without a lens (the scene is sharp),
// kHwFocusBeyondInfinity when the power is at or below that of infinity.
constexpr double kHwFocusBeyondInfinity = 1e9;
double hwLensFocusMm();
// The drive code whose focus is nearest to `mm` (relative error) at the lens's
// temperature now: what a perfect focus search would end on.
int hwLensCodeFor(double mm);

struct HwLensStatus {
    bool fitted;
    bool outputOn;        // outputs on at the last apply
    uint16_t dac;         // the 10-bit code of the last apply
    uint32_t applies;     // update-register writes of 2
};
HwLensStatus hwLensStatus();
uint8_t hwLensPeek(uint8_t reg);
