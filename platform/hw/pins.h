// The board's pins as devices see them: pin number = bank x 32 + bit, banks 1 to 7
// (GPIO1 bit 0 is pin 32, GPIO7 bit 31 is pin 255).
//
// The level of a pad is the wired AND of the GPIO bank's own drive (the data bit while
// the pin is an output) and every device pulling it low; a pad nobody pulls low is high
// (the board's pull-ups). Listeners hear every change of a pad's level, whoever caused
// it, under the board lock and on the thread that caused it; they may pull pins
// themselves (a bit-banged I2C slave acknowledging on SDA).
#pragma once

#include <cstdint>
#include <functional>

namespace hw {

constexpr unsigned kFirstPin = 32;
constexpr unsigned kLastPin = 255;

// A device (or the outside world) that pulls pins. Ids are small numbers; 0 is the
// outside world driven through hw/board.h.
using PinSource = unsigned;
constexpr PinSource kOutsideWorld = 0;
// A new source id for a device (at most 63 in one process).
PinSource pinSourceNew();

// `low` true pulls the pin low, false releases it. Pins outside 32..255 are ignored.
void pinPull(unsigned pin, PinSource source, bool low);

// The pad level of a pin now (false for pins outside 32..255).
bool pinLevel(unsigned pin);

// True when the GPIO bank drives the pin as an output.
bool pinIsOutput(unsigned pin);

using PinListener = std::function<void(unsigned pin, bool level, uint64_t timeNs)>;
// Calls `listener` at every change of the pin's pad level. Returns an id for
// pinUnlisten, or 0 for a pin outside 32..255.
int pinListen(unsigned pin, PinListener listener);
void pinUnlisten(int id);

}  // namespace hw
