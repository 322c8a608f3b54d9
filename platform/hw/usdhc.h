// The fourth uSDHC controller and the eMMC card behind it (the SD card "/sd0:0").
// Internal to the board stand-in.
//
// The controller runs each command at once when CMD_XFR_TYP is written: the card
// answers in CMD_RSP0..3 (R2 as the controller stores it: bits 127..8 of the register
// in RSP3..RSP0), INT_STATUS says command complete (CC) or time-out (CTOE). Data moves
// by programmed I/O through DATA_BUFF_ACC_PORT, 32 bits a word, little-endian: a read
// command fills the buffer (BRR set), a write command takes BLK_ATT's blocks (BWR set)
// and stores them when the last word is in; either ends with transfer complete (TC).
// The reset bits of SYS_CTRL clear themselves.
//
// The card is a 1 GiB eMMC 4.x part (byte addressed, 512-byte blocks, 52 MHz and DDR
// capable). Its blocks live in a sparse file when one is attached, else in memory; a
// card never written holds a formatted boot sector in block 0 and zeros elsewhere.
// Faults for tests: the next n commands time out; a bad block reads back damaged.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hw/device.h"

namespace hw {

constexpr uint32_t kUsdhc4Base = 0x0219C000;

class Usdhc : public Device {
public:
    Usdhc();
    ~Usdhc() override;
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void reset() override;

    int attach(const char* path);
    void failCommands(int n) { failNext_ = n; }
    void badBlock(uint64_t block) { bad_.insert(block); }
    void clearFaults() {
        failNext_ = 0;
        bad_.clear();
    }
    bool peek(uint64_t block, uint8_t* out);
    uint64_t blocks() const { return kBlocks; }
    int commands() const { return commands_; }

private:
    static constexpr uint64_t kBlocks = (1ull << 30) / 512;
    enum CardState { IDLE, READY, IDENT, STBY, TRAN, DATA, RCV, PRG, DIS, INACTIVE };

    void execute();
    uint32_t status() const;
    void respondR2(const std::array<uint32_t, 4>& reg);
    void startRead(uint64_t firstBlock, uint32_t count);
    void finishWrite();
    void readBlock(uint64_t block, uint8_t* out);
    void writeBlock(uint64_t block, const uint8_t* in);
    void buildRegisters();

    // controller
    uint32_t blkAtt_ = 0, cmdArg_ = 0, xfrTyp_ = 0, protCtrl_ = 0, sysCtrl_ = 0, intStatus_ = 0, intStatusEn_ = 0,
             intSignalEn_ = 0, mixCtrl_ = 0, clkTune_ = 0, vendSpec_ = 0, wtmk_ = 0, dllCtrl_ = 0;
    std::array<uint32_t, 4> rsp_{};
    std::vector<uint8_t> data_;
    size_t dataAt_ = 0;
    bool reading_ = false, writing_ = false;
    uint64_t writeFirst_ = 0;
    // card
    CardState state_ = IDLE;
    int opCondCalls_ = 0;
    uint16_t rca_ = 0;
    std::array<uint32_t, 4> cid_{}, csd_{};
    std::array<uint8_t, 512> extCsd_{};
    int commands_ = 0;
    // storage
    int fd_ = -1;
    std::map<uint64_t, std::array<uint8_t, 512>> mem_;
    int failNext_ = 0;
    std::set<uint64_t> bad_;
};

}  // namespace hw
