// The bit-level state machine shared by every chip on the two software I2C buses.
#include "hw/i2c_slave.h"

#include "hw/board_models.h"

namespace hw {
namespace {

// Listener ids of the I2C chips, apart from those pinListen hands out. The chips are
// attached while the board is being built, when pinListen may not be called yet.
int gNextI2cListenerId = 1 << 20;

GpioBank& bankOf(unsigned pin) { return *board().gpio[pin / 32 - 1]; }

}  // namespace

I2cSlave::I2cSlave(unsigned sclPin, unsigned sdaPin, uint8_t address)
    : scl_(sclPin), sda_(sdaPin), address_(static_cast<uint8_t>(address & 0xFE)), source_(pinSourceNew()) {}

I2cSlave::~I2cSlave() {
    if (sclListener_ != 0) bankOf(scl_).unlisten(sclListener_);
    if (sdaListener_ != 0) bankOf(sda_).unlisten(sdaListener_);
}

void I2cSlave::attach() {
    BoardGuard guard(boardLock());
    sclListener_ = bankOf(scl_).listen(scl_ % 32, [this](unsigned, bool level, uint64_t) { onClock(level); },
                                       gNextI2cListenerId++);
    sdaListener_ = bankOf(sda_).listen(sda_ % 32, [this](unsigned, bool level, uint64_t) { onData(level); },
                                       gNextI2cListenerId++);
}

void I2cSlave::drive(bool low) {
    if (low == pulling_) return;
    pulling_ = low;
    bankOf(sda_).pull(sda_ % 32, source_, low);
}

void I2cSlave::busAbort() {
    BoardGuard guard(boardLock());
    bool wasActive = phase_ != Phase::Idle && phase_ != Phase::Ignore;
    phase_ = Phase::Idle;
    inAck_ = acking_ = false;
    drive(false);
    if (wasActive) onStop();
}

void I2cSlave::driveReadBit() { drive(((out_ >> (7 - bits_)) & 1u) == 0); }

// Only the master moves data while the clock is high: those edges are start and stop.
void I2cSlave::onData(bool high) {
    if (!bankOf(scl_).level(scl_ % 32)) return;
    bool wasActive = phase_ == Phase::Write || phase_ == Phase::Read;
    drive(false);
    inAck_ = acking_ = false;
    bits_ = 0;
    shift_ = 0;
    if (!high) {
        phase_ = Phase::Address;   // start or repeated start
    } else {
        phase_ = Phase::Idle;      // stop
    }
    if (wasActive) onStop();
}

void I2cSlave::onClock(bool high) {
    if (phase_ == Phase::Idle || phase_ == Phase::Ignore) return;
    bool sda = bankOf(sda_).level(sda_ % 32);
    if (high) {
        if (!inAck_) {
            if (phase_ == Phase::Read) {
                ++bits_;                                   // the master samples our bit
            } else if (bits_ < 8) {
                shift_ = static_cast<uint8_t>((shift_ << 1) | (sda ? 1 : 0));
                ++bits_;
            }
        } else if (phase_ == Phase::Read) {
            masterAcked_ = !sda;
        }
        return;
    }

    // Clock low: the slave's turn to change data.
    if (!inAck_ && bits_ == 8) {
        inAck_ = true;
        switch (phase_) {
        case Phase::Address:
            if ((shift_ & 0xFE) == address_ && present()) {
                forRead_ = shift_ & 1u;
                acking_ = true;
            } else {
                acking_ = false;
                phase_ = Phase::Ignore;
            }
            break;
        case Phase::Write:
            acking_ = present() && onWrite(shift_, index_++);
            break;
        default:
            acking_ = false;                               // the master acknowledges a read
            break;
        }
        drive(acking_);
        return;
    }
    if (inAck_) {
        inAck_ = false;
        bits_ = 0;
        shift_ = 0;
        drive(false);
        if (phase_ == Phase::Address) {
            index_ = 0;
            phase_ = forRead_ ? Phase::Read : Phase::Write;
            onAddressed(forRead_);
            if (forRead_) {
                out_ = onRead(index_++);
                driveReadBit();
            }
        } else if (phase_ == Phase::Write && !acking_) {
            phase_ = Phase::Ignore;                        // a refused byte ends our part
        } else if (phase_ == Phase::Read) {
            if (masterAcked_ && present()) {
                out_ = onRead(index_++);
                driveReadBit();
            } else {
                phase_ = Phase::Ignore;                    // NAK: the master stops next
            }
        }
        acking_ = false;
        return;
    }
    if (phase_ == Phase::Read && bits_ < 8) driveReadBit();
}

}  // namespace hw
