// Register access of the board.
//
// How it works. On the board these are volatile loads and stores. Here each access goes
// through the register bus to the device model that owns the address; the models keep
// their state under one board lock, so tasks, the model-timer thread and test threads
// may touch them at any time. Every access is a switch point of the kernel: a pending
// interrupt, or a higher-priority task the access readied, runs right after it, as it
// would on the board once the store reaches the device. An address that no model owns
// is logged once and reads 0; so is an unknown offset inside a model.
#pragma once

#include <cstdint>

uint32_t hwRead32(uint32_t address);
void hwWrite32(uint32_t address, uint32_t value);
uint16_t hwRead16(uint32_t address);
void hwWrite16(uint32_t address, uint16_t value);
uint8_t hwRead8(uint32_t address);
void hwWrite8(uint32_t address, uint8_t value);

// A register by address, so that driver code reads as it does on the board:
//   REG32(GPIO1_DR) |= 1u << 5;      // one read, one write
//   while (!(REG32(STAT) & TC)) {}
// The read happens when the value is used: `(void)REG32(RXDATA)` reads nothing, so a
// read whose value is thrown away (draining a FIFO) is written `hwRead32(RXDATA)`.
template <typename T>
class HwReg {
public:
    explicit HwReg(uint32_t address) : address_(address) {}
    operator T() const { return get(); }
    HwReg& operator=(T v) { set(v); return *this; }
    HwReg& operator=(const HwReg& other) { set(other.get()); return *this; }
    HwReg& operator|=(T v) { set(static_cast<T>(get() | v)); return *this; }
    HwReg& operator&=(T v) { set(static_cast<T>(get() & v)); return *this; }
    HwReg& operator^=(T v) { set(static_cast<T>(get() ^ v)); return *this; }
    uint32_t address() const { return address_; }

private:
    T get() const {
        if constexpr (sizeof(T) == 4) return hwRead32(address_);
        else if constexpr (sizeof(T) == 2) return hwRead16(address_);
        else return hwRead8(address_);
    }
    void set(T v) const {
        if constexpr (sizeof(T) == 4) hwWrite32(address_, v);
        else if constexpr (sizeof(T) == 2) hwWrite16(address_, v);
        else hwWrite8(address_, v);
    }
    uint32_t address_;
};

using Reg32 = HwReg<uint32_t>;
using Reg16 = HwReg<uint16_t>;
using Reg8 = HwReg<uint8_t>;

#define REG32(address) Reg32(static_cast<uint32_t>(address))
#define REG16(address) Reg16(static_cast<uint32_t>(address))
#define REG8(address) Reg8(static_cast<uint32_t>(address))
