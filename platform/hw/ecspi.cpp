// Enhanced configurable SPI controller (ECSPI), master side: 64-word transmit and
// receive FIFOs, one burst of BURST_LENGTH + 1 bits per exchange with the chip select
// asserted around it. Words go out most significant bit first; when the burst is not a
// whole number of words, the first word carries the remainder in its low-order bits.
// The exchange completes as it starts, so the transfer-complete flag is up at once.
#include "hw/board_models.h"

namespace hw {

enum EcspiReg : uint32_t { RXDATA = 0x00, TXDATA = 0x04, CONREG = 0x08, CONFIGREG = 0x0C,
                           INTREG = 0x10, DMAREG = 0x14, STATREG = 0x18, PERIODREG = 0x1C,
                           TESTREG = 0x20, MSGDATA = 0x40 };
constexpr uint32_t kEn = 1u << 0, kXch = 1u << 2, kSmc = 1u << 3;
constexpr uint32_t kTe = 1u << 0, kTdr = 1u << 1, kTf = 1u << 2, kRr = 1u << 3, kRdr = 1u << 4,
                   kRf = 1u << 5, kRo = 1u << 6, kTc = 1u << 7;
constexpr uint32_t kLoopback = 1u << 31;
constexpr size_t kFifoWords = 64;

Ecspi::Ecspi(unsigned index) : Device("ecspi" + std::to_string(index)), index_(index) {}

void Ecspi::reset() {
    conreg_ = configreg_ = intreg_ = dmareg_ = periodreg_ = testreg_ = 0;
    disabledReset();
    updateIrq();
}

// A disabled block holds its FIFOs and status in reset; the control registers keep
// what was written.
void Ecspi::disabledReset() {
    tx_.clear();
    rx_.clear();
    ro_ = tc_ = false;
}

uint32_t Ecspi::status() const {
    uint32_t s = 0;
    if (tx_.empty()) s |= kTe;
    if (tx_.size() <= (dmareg_ & 0x3Fu)) s |= kTdr;
    if (tx_.size() >= kFifoWords) s |= kTf;
    if (!rx_.empty()) s |= kRr;
    if (rx_.size() > ((dmareg_ >> 16) & 0x3Fu)) s |= kRdr;
    if (rx_.size() >= kFifoWords) s |= kRf;
    if (ro_) s |= kRo;
    if (tc_) s |= kTc;
    return s;
}

// The only place the controller's line changes.
void Ecspi::updateIrq() {
    bool level = (conreg_ & kEn) && (status() & intreg_ & 0xFFu);
    if (level != line_) irqSet(kIrqEcspi1 + index_ - 1, line_ = level);
}

void Ecspi::burst() {
    unsigned bits = (conreg_ >> 20) + 1;
    unsigned words = (bits + 31) / 32;
    unsigned firstBits = bits % 32 ? bits % 32 : 32;
    unsigned cs = (conreg_ >> 18) & 3u;
    if (!((conreg_ >> (4 + cs)) & 1u)) {   // slave mode on this channel: nobody clocks
        if (!warnedSlave_) logLine("%s: exchange on channel %u in slave mode ignored", name().c_str(), cs);
        warnedSlave_ = true;
        return;
    }
    if (firstBits % 8 != 0 && !warnedBits_) {
        logLine("%s: burst of %u bits: the partial byte is not sent", name().c_str(), bits);
        warnedBits_ = true;
    }
    SpiDevice* device = devices_[cs];
    bool loopback = testreg_ & kLoopback;
    if (device && !loopback) device->select();
    for (unsigned w = 0; w < words; ++w) {
        uint32_t out = 0;
        if (!tx_.empty()) {
            out = tx_.front();
            tx_.pop_front();
        }
        unsigned bytes = (w == 0 ? firstBits : 32) / 8;
        uint32_t in = 0;
        for (unsigned k = bytes; k-- > 0;) {
            uint8_t b = static_cast<uint8_t>(out >> (8 * k));
            uint8_t r = loopback ? b : device ? device->exchange(b) : 0xFF;
            in = (in << 8) | r;
        }
        if (rx_.size() >= kFifoWords) ro_ = true;
        else rx_.push_back(in);
    }
    if (device && !loopback) device->deselect();
    tc_ = true;
}

void Ecspi::writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) {
    if (off == TXDATA || off == STATREG) write(off, value & laneMask);
    else Device::writeNarrow(off, value, laneMask);
}

uint32_t Ecspi::read(uint32_t off) {
    switch (off) {
    case RXDATA: {
        if (rx_.empty()) return 0;
        uint32_t v = rx_.front();
        rx_.pop_front();
        updateIrq();
        return v;
    }
    case TXDATA: return 0;
    case CONREG: return conreg_;
    case CONFIGREG: return configreg_;
    case INTREG: return intreg_;
    case DMAREG: return dmareg_;
    case STATREG: return status();
    case PERIODREG: return periodreg_;
    case TESTREG:
        return (testreg_ & kLoopback) | static_cast<uint32_t>(rx_.size()) << 8 |
               static_cast<uint32_t>(tx_.size());
    case MSGDATA: return 0;
    default: logUnknownOnce(off); return 0;
    }
}

void Ecspi::write(uint32_t off, uint32_t value) {
    switch (off) {
    case RXDATA: break;
    case TXDATA:
        if (!(conreg_ & kEn)) break;
        if (tx_.size() < kFifoWords) tx_.push_back(value);
        if ((conreg_ & kSmc) && tx_.size() >= ((conreg_ >> 20) + 32) / 32) burst();
        break;
    case CONREG: {
        conreg_ = value & ~kXch;
        if (!(value & kEn)) {
            disabledReset();
        } else if (value & kXch) {
            // One burst, or bursts until the FIFO is empty when this channel negates
            // its chip select between bursts.
            unsigned cs = (conreg_ >> 18) & 3u;
            bool multi = (configreg_ >> (8 + cs)) & 1u;
            do burst(); while (multi && !tx_.empty());
        }
        break;
    }
    case CONFIGREG: configreg_ = value; break;
    case INTREG: intreg_ = value & 0xFFu; break;
    case DMAREG: dmareg_ = value; break;
    case STATREG:   // transfer complete and overflow: write 1 to clear
        if (value & kTc) tc_ = false;
        if (value & kRo) ro_ = false;
        break;
    case PERIODREG: periodreg_ = value & 0x003FFFFFu; break;
    case TESTREG: testreg_ = value & kLoopback; break;
    case MSGDATA: break;
    default: logUnknownOnce(off); return;
    }
    updateIrq();
}

}  // namespace hw
