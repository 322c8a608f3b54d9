// The illumination calibration of the self test: for the high, medium and low level of
// one LED group (internal white, internal red or expansion) the PWM duty at which a white
// sheet reads a given median grey level, stored in the factory record (and in the duty
// table the PWM uses). The duties reach flash only through the self test's final soft
// reset. Runs on the process task; the settings' camera block is restored on every exit.
#pragma once

#include <cstdint>

// Channels: 0..2 white high, medium, low; 3..5 red; 6..8 expansion.
constexpr int kIllumChannels = 9;
extern const char* const kIllumChannelNames[kIllumChannels];
extern int WatchIllumeSteps;   // trace every step

// The self-test entry: setpoint K11 "Arg1", group "Arg2" (0 white, 1 red, 2 expansion).
// 0 passed, 4 failed.
int IllumCalibrate();
// One channel: the duty whose median is the setpoint; 0 found, 4 failed. With `prompt`
// the white-paper prompt and the Enter key come first.
int DoIllumCalibrate(uint8_t setpoint, int channel, int prompt);
// The duty into the channel's factory byte and duty-table byte, and the channel's level
// applied; channels above 8 change nothing.
void SetIllumeChannelForTest(int duty, int channel);
// The median grey level of a fresh frame; -1 when the frame did not come.
int SnapAndMedianPixelsValue();
