// A chip on a bit-banged I2C bus: two GPIO pads (clock and data) that the board's
// master toggles through its GPIO registers, watched here through the pin listeners.
//
// How it works. The slave hears every pad change under the board lock, on the thread
// that caused it (the task doing the bus transaction), and answers at once by pulling
// the data pad low or releasing it, so the master reads the answer at its next sample.
// Start: data falls while the clock is high; stop: data rises while the clock is high;
// a start inside a transaction is a repeated start. Bits are sampled on the clock's
// rising edge, most significant first; the slave changes data only while the clock is
// low and acknowledges by holding data low through the ninth clock. No clock
// stretching. A slave that is not present (not fitted, held in reset) never pulls
// data, so the master sees a NAK and reads 0xFF.
#pragma once

#include <cstdint>

#include "hw/pins.h"

namespace hw {

class I2cSlave {
public:
    // `address` is the 8-bit write address (read address = address + 1).
    I2cSlave(unsigned sclPin, unsigned sdaPin, uint8_t address);
    virtual ~I2cSlave();
    I2cSlave(const I2cSlave&) = delete;
    I2cSlave& operator=(const I2cSlave&) = delete;

    // Starts watching the pins (call once the derived object is complete, with the board
    // up or being built).
    void attach();

    uint8_t address() const { return address_; }

protected:
    // Whether the chip answers its address now.
    virtual bool present() const = 0;
    // A start or repeated start addressed this chip for writing (`forRead` false) or
    // reading; called after the address byte was acknowledged.
    virtual void onAddressed(bool forRead) = 0;
    // The n-th data byte written since the address (from 0). Returns true to ACK.
    virtual bool onWrite(uint8_t byte, unsigned index) = 0;
    // The next byte to shift out to a reading master (index from 0).
    virtual uint8_t onRead(unsigned index) = 0;
    // Stop, or a new start that ends what this chip was doing.
    virtual void onStop() {}

    // Drops any transaction in progress and releases the data pad (a reset of the chip).
    void busAbort();

private:
    enum class Phase { Idle, Address, Write, Read, Ignore };
    void onClock(bool high);
    void onData(bool high);
    void drive(bool low);
    void driveReadBit();

    unsigned scl_, sda_;
    uint8_t address_;
    PinSource source_;
    int sclListener_ = 0, sdaListener_ = 0;
    Phase phase_ = Phase::Idle;
    bool inAck_ = false;       // between the eighth clock's fall and the ninth's
    bool acking_ = false;      // this chip holds data low in the acknowledge slot
    bool forRead_ = false;
    bool masterAcked_ = false;
    bool pulling_ = false;
    unsigned bits_ = 0;        // data bits clocked in this byte
    uint8_t shift_ = 0;
    uint8_t out_ = 0;          // byte being shifted out
    unsigned index_ = 0;       // data bytes since the address
};

}  // namespace hw
