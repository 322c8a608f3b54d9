/*
 * Models an SD host controller and the eMMC card behind it as a register file with side effects.
 * Writing CMD_XFR_TYP runs the command at once: execute() checks the card state, fills the
 * response registers, and either loads the buffer for a read or opens it for a write. The buffer
 * then moves word by word through the data port, where the last word ends the transfer. The
 * reading_ and writing_ flags tie the command, the data port and PRES_STATE together. Argument and
 * block count must be written before the command. Blocks come from the attached file or from the
 * map in memory.
 */
#include "hw/usdhc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace hw {

enum UsdhcReg : uint32_t {
    DS_ADDR = 0x00, BLK_ATT = 0x04, CMD_ARG = 0x08, CMD_XFR_TYP = 0x0C, CMD_RSP0 = 0x10, CMD_RSP1 = 0x14,
    CMD_RSP2 = 0x18, CMD_RSP3 = 0x1C, DATA_BUFF_ACC_PORT = 0x20, PRES_STATE = 0x24, PROT_CTRL = 0x28,
    SYS_CTRL = 0x2C, INT_STATUS = 0x30, INT_STATUS_EN = 0x34, INT_SIGNAL_EN = 0x38, AUTOCMD12_ERR_STATUS = 0x3C,
    HOST_CTRL_CAP = 0x40, WTMK_LVL = 0x44, MIX_CTRL = 0x48, FORCE_EVENT = 0x50, ADMA_ERR_STATUS = 0x54,
    ADMA_SYS_ADDR = 0x58, DLL_CTRL = 0x60, DLL_STATUS = 0x64, CLK_TUNE_CTRL_STATUS = 0x68, VEND_SPEC = 0xC0,
    MMC_BOOT = 0xC4, VEND_SPEC2 = 0xC8,
};
constexpr uint32_t kIntCc = 1u << 0, kIntTc = 1u << 1, kIntBwr = 1u << 4, kIntBrr = 1u << 5, kIntCtoe = 1u << 16;
constexpr uint32_t kPresDla = 1u << 2, kPresBwen = 1u << 10, kPresBren = 1u << 11, kPresCins = 1u << 16,
                   kPresCdpl = 1u << 18, kPresWpspl = 1u << 19;
constexpr uint32_t kSysResetBits = 0x0F000000u, kSysRsta = 1u << 24, kSysRstd = 1u << 26;
// Despite its name, kOcrBusy set means that the card has finished powering up.
constexpr uint32_t kOcr = 0x00FF8080u, kOcrBusy = 0x80000000u;
constexpr uint32_t kStatusReady = 1u << 8;

namespace {

// Writes value into bits hi..lo of a 128-bit register whose word 0 holds bits 31..0. Going bit by
// bit lets a field cross a word: bits 73..62 set to 4095 put 0xC0000000 in word 1 and 0x3FF in
// word 2.
void setBits(std::array<uint32_t, 4>& reg, int hi, int lo, uint32_t value) {
    for (int b = lo; b <= hi; ++b) {
        uint32_t bit = (value >> (b - lo)) & 1u;
        uint32_t& w = reg[static_cast<size_t>(b / 32)];
        w = (w & ~(1u << (b % 32))) | (bit << (b % 32));
    }
}

// The boot sector a freshly formatted card carries: jump, name, 512-byte sectors and
// the signature.
void formattedBootSector(uint8_t* b) {
    std::memset(b, 0, 512);
    // The last two bytes are the sector size, little-endian: 0x00, 0x02 is 0x0200, or 512.
    const uint8_t head[] = {0xEB, 0x58, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0', 0x00, 0x02};
    std::memcpy(b, head, sizeof head);
    b[510] = 0x55;
    b[511] = 0xAA;
}

}  // namespace

Usdhc::Usdhc() : Device("usdhc4") { buildRegisters(); }

Usdhc::~Usdhc() {
    if (fd_ >= 0) syscall(SYS_close, fd_);
}

void Usdhc::buildRegisters() {
    // CSD: structure 3, spec version 4, 512-byte blocks, (4,095 + 1) x 2^9 of them.
    csd_.fill(0);
    setBits(csd_, 127, 126, 3);
    setBits(csd_, 125, 122, 4);
    setBits(csd_, 103, 96, 0x32);
    setBits(csd_, 83, 80, 9);
    setBits(csd_, 73, 62, 4095);
    // The multiplier field of 7 stands for 2^(7 + 2) = 512, so 4,096 x 512 = 2,097,152 blocks,
    // which must agree with kBlocks and with the sector count below.
    setBits(csd_, 49, 47, 7);
    setBits(csd_, 25, 22, 9);
    cid_ = {0x20180400u, 0x564D4D43u, 0x53443031u, 0x45000001u};
    extCsd_.fill(0);
    extCsd_[192] = 5;      // EXT_CSD_REV
    extCsd_[196] = 0x07;   // CARD_TYPE: 26 MHz, 52 MHz, dual data rate
    const uint32_t sectors = static_cast<uint32_t>(kBlocks);
    std::memcpy(&extCsd_[212], &sectors, 4);
}

// Puts both controller and card back to the start, so a driver has to identify the card again from
// command 1 on. Stored blocks, injected faults and the command count survive. Of the extended CSD,
// just bytes 183 and 185 (bus width and timing) are cleared, since command 6 may have changed
// them.
void Usdhc::reset() {
    blkAtt_ = cmdArg_ = xfrTyp_ = protCtrl_ = intStatus_ = intStatusEn_ = intSignalEn_ = mixCtrl_ = 0;
    sysCtrl_ = 0x0000800F;   // the slowest clock
    clkTune_ = 0;
    vendSpec_ = 0x20007809;
    wtmk_ = 0x08100810;
    dllCtrl_ = 0;
    rsp_.fill(0);
    data_.clear();
    reading_ = writing_ = false;
    state_ = IDLE;
    opCondCalls_ = 0;
    rca_ = 0;
    extCsd_[183] = extCsd_[185] = 0;
}

// Switches storage to a file, growing it to the card size if shorter. Returns -1 on failure.
int Usdhc::attach(const char* path) {
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd < 0) return -1;
    struct stat st {};
    if (syscall(SYS_fstat, fd, &st) != 0) {
        syscall(SYS_close, fd);
        return -1;
    }
    bool fresh = st.st_size == 0;
    if (st.st_size < static_cast<off_t>(kBlocks * 512) && ftruncate(fd, static_cast<off_t>(kBlocks * 512)) != 0) {
        syscall(SYS_close, fd);
        return -1;
    }
    // The old file is given up once the new one is open and sized, so a failed attach leaves the
    // previous storage in use.
    if (fd_ >= 0) syscall(SYS_close, fd_);
    fd_ = fd;
    mem_.clear();
    // A file needs its boot sector written out, because readBlock() makes one up for the in-memory
    // card alone.
    if (fresh) {
        uint8_t b[512];
        formattedBootSector(b);
        writeBlock(0, b);
    }
    return 0;
}

// Fills 512 bytes at out. A short or failed file read yields zeros instead of an error.
void Usdhc::readBlock(uint64_t block, uint8_t* out) {
    if (fd_ >= 0) {
        if (pread(fd_, out, 512, static_cast<off_t>(block * 512)) != 512) std::memset(out, 0, 512);
    } else if (auto it = mem_.find(block); it != mem_.end()) {
        std::memcpy(out, it->second.data(), 512);
    } else if (block == 0) {
        formattedBootSector(out);
    } else {
        std::memset(out, 0, 512);
    }
    // Damage is applied to the copy, not to the stored block, and hits one byte: block 1000 has
    // byte 488 flipped on each read.
    if (bad_.count(block)) out[block % 512] ^= 0x5A;   // a worn cell
}

void Usdhc::writeBlock(uint64_t block, const uint8_t* in) {
    if (fd_ >= 0) {
        if (pwrite(fd_, in, 512, static_cast<off_t>(block * 512)) != 512) return;
    } else {
        std::memcpy(mem_[block].data(), in, 512);
    }
}

// Looks at a block without a card command or a state check; bad blocks show damaged here too.
bool Usdhc::peek(uint64_t block, uint8_t* out) {
    if (block >= kBlocks) return false;
    readBlock(block, out);
    return true;
}

// Builds the R1 status with the state in bits 12..9. TRAN is 4, so a selected, idle card reports
// 0x800 | 0x100 = 0x900; in RCV the ready bit is absent.
uint32_t Usdhc::status() const {
    uint32_t s = static_cast<uint32_t>(state_ == INACTIVE ? 0 : state_) << 9;
    if (state_ == TRAN || state_ == STBY) s |= kStatusReady;
    return s;
}

void Usdhc::respondR2(const std::array<uint32_t, 4>& reg) {
    // The controller drops the CRC byte: bits 127..8 of the register, shifted down.
    for (int i = 0; i < 4; ++i) {
        // Each response word joins the upper 24 bits of one word to the low byte of the next. For
        // cid_, RSP0 becomes 0x00201804 | 0x43000000 = 0x43201804, and RSP3 has a zero top byte.
        uint32_t lo = reg[static_cast<size_t>(i)] >> 8;
        uint32_t hi = i < 3 ? reg[static_cast<size_t>(i + 1)] << 24 : 0;
        rsp_[static_cast<size_t>(i)] = lo | hi;
    }
}

// Copies the blocks up front, so the data port just walks data_. The caller has checked the range.
void Usdhc::startRead(uint64_t firstBlock, uint32_t count) {
    data_.assign(static_cast<size_t>(count) * 512, 0);
    for (uint32_t i = 0; i < count; ++i) readBlock(firstBlock + i, data_.data() + static_cast<size_t>(i) * 512);
    dataAt_ = 0;
    reading_ = true;
    intStatus_ |= kIntBrr;
}

// Runs when the data port has taken the whole transfer. Nothing reaches storage before that, so an
// interrupted write leaves the old blocks intact.
void Usdhc::finishWrite() {
    size_t count = data_.size() / 512;
    for (size_t i = 0; i < count; ++i) writeBlock(writeFirst_ + i, data_.data() + i * 512);
    writing_ = false;
    data_.clear();
    state_ = TRAN;
    intStatus_ |= kIntTc;
}

void Usdhc::execute() {
    const uint32_t index = (xfrTyp_ >> 24) & 0x3F;
    const uint32_t arg = cmdArg_;
    ++commands_;
    // A new command abandons an unfinished transfer.
    reading_ = writing_ = false;
    auto timeout = [&] { intStatus_ |= kIntCtoe; };
    auto done = [&] { intStatus_ |= kIntCc; };
    auto r1 = [&] {
        rsp_.fill(0);
        rsp_[0] = status();
        done();
    };
    const bool blockCommand = index == 17 || index == 18 || index == 24 || index == 25;
    // Injected failures are spent on block reads and writes alone, so identification still works.
    // The card state stays as it was and the command can be retried.
    if (blockCommand && failNext_ > 0) {
        --failNext_;
        return timeout();
    }
    if (state_ == INACTIVE && index != 0) return timeout();
    // The count is the upper half of BLK_ATT: 0x00080200 gives 8 blocks. Zero is taken as 1.
    const uint32_t count = index == 17 || index == 24 ? 1 : std::max(1u, blkAtt_ >> 16);
    const uint64_t first = arg / 512;   // byte addressed
    switch (index) {
    case 0:
        state_ = IDLE;
        opCondCalls_ = 0;
        rca_ = 0;
        return done();
    case 1:
        if (state_ != IDLE && state_ != READY) return timeout();
        rsp_.fill(0);
        // The first call answers 0x00FF8080 and the second 0x80FF8080, so a driver has to poll at
        // least twice before command 2 is accepted.
        rsp_[0] = kOcr | (++opCondCalls_ >= 2 ? kOcrBusy : 0);
        if (rsp_[0] & kOcrBusy) state_ = READY;
        return done();
    case 2:
        if (state_ != READY) return timeout();
        state_ = IDENT;
        respondR2(cid_);
        return done();
    case 3:
        if (state_ != IDENT) return timeout();
        // The host chooses the address. The state changes before r1(), so the answer already
        // reports STBY, 0x700.
        rca_ = static_cast<uint16_t>(arg >> 16);
        state_ = STBY;
        return r1();
    case 6: {
        if (state_ != TRAN) return timeout();
        // Argument 0x03B70200 splits into access 3 (write byte), index 183 and value 2. Other
        // access modes are answered but change nothing.
        uint32_t access = (arg >> 24) & 3, at = (arg >> 16) & 0xFF, value = (arg >> 8) & 0xFF;
        if (access == 3 && at < 512) extCsd_[at] = static_cast<uint8_t>(value);
        return r1();
    }
    case 7:
        // The card's own address selects it from STBY, another address deselects it. Selecting a
        // card already in TRAN times out.
        if ((arg >> 16) == rca_ && state_ == STBY) state_ = TRAN;
        else if ((arg >> 16) != rca_ && (state_ == TRAN || state_ == STBY)) state_ = STBY;
        else return timeout();
        return r1();
    case 8:
        if (state_ != TRAN) return timeout();
        r1();
        data_.assign(extCsd_.begin(), extCsd_.end());
        dataAt_ = 0;
        reading_ = true;
        intStatus_ |= kIntBrr;
        return;
    case 9:
        if (state_ != STBY || (arg >> 16) != rca_) return timeout();
        respondR2(csd_);
        return done();
    case 12:
        // After a write was cut short the card still sits in RCV; this returns it to TRAN, without
        // which further block commands time out.
        if (state_ == DATA || state_ == RCV) state_ = TRAN;
        return r1();
    case 13:
        // The state check is needed besides the address: before command 3 rca_ is 0, and an
        // argument of 0 would match.
        if ((arg >> 16) != rca_ || state_ == IDLE || state_ == READY || state_ == IDENT) return timeout();
        return r1();
    case 15:
        state_ = INACTIVE;
        return done();
    case 16:
        if (state_ != TRAN || arg != 512) return timeout();
        return r1();
    case 17:
    case 18:
        // The sum is 64 bits wide and cannot wrap. A transfer may end exactly at the last block.
        if (state_ != TRAN || first + count > kBlocks) return timeout();
        r1();
        return startRead(first, count);
    case 24:
    case 25:
        if (state_ != TRAN || first + count > kBlocks) return timeout();
        r1();
        // Set after r1(), so the response still shows TRAN.
        state_ = RCV;
        writing_ = true;
        writeFirst_ = first;
        data_.clear();
        data_.reserve(static_cast<size_t>(count) * 512);
        // For a write dataAt_ is the target size, not a position: 8 blocks make it 4096, and
        // write() compares data_.size() with it.
        dataAt_ = static_cast<size_t>(count) * 512;   // bytes to take
        intStatus_ |= kIntBwr;
        return;
    default:
        return timeout();
    }
}

uint32_t Usdhc::read(uint32_t off) {
    switch (off) {
    case DS_ADDR: return 0;
    case BLK_ATT: return blkAtt_;
    case CMD_ARG: return cmdArg_;
    case CMD_XFR_TYP: return xfrTyp_;
    case CMD_RSP0: case CMD_RSP1: case CMD_RSP2: case CMD_RSP3: return rsp_[(off - CMD_RSP0) / 4];
    case DATA_BUFF_ACC_PORT: {
        if (!reading_ || dataAt_ + 4 > data_.size()) return 0;
        uint32_t w;
        std::memcpy(&w, data_.data() + dataAt_, 4);
        dataAt_ += 4;
        // The last word ends the read; later reads of the port return 0.
        if (dataAt_ >= data_.size()) {
            reading_ = false;
            intStatus_ |= kIntTc;
        }
        return w;
    }
    case PRES_STATE: {
        uint32_t p = kPresCins | kPresCdpl | kPresWpspl | (0xFFu << 24);
        if (reading_) p |= kPresDla | kPresBren;
        if (writing_) p |= kPresDla | kPresBwen;
        return p;
    }
    case PROT_CTRL: return protCtrl_;
    case SYS_CTRL: return sysCtrl_;
    case INT_STATUS: return intStatus_;
    case INT_STATUS_EN: return intStatusEn_;
    case INT_SIGNAL_EN: return intSignalEn_;
    case AUTOCMD12_ERR_STATUS: return 0;
    case HOST_CTRL_CAP: return 0x07F30000;
    case WTMK_LVL: return wtmk_;
    case MIX_CTRL: return mixCtrl_;
    case ADMA_ERR_STATUS: case ADMA_SYS_ADDR: case DLL_STATUS: case MMC_BOOT: case VEND_SPEC2: return 0;
    case DLL_CTRL: return dllCtrl_;
    case CLK_TUNE_CTRL_STATUS: return clkTune_;
    case VEND_SPEC: return vendSpec_;
    default: logUnknownOnce(off); return 0;
    }
}

void Usdhc::write(uint32_t off, uint32_t value) {
    switch (off) {
    case DS_ADDR: case FORCE_EVENT: case ADMA_SYS_ADDR: case MMC_BOOT: case VEND_SPEC2: break;
    case BLK_ATT: blkAtt_ = value; break;
    case CMD_ARG: cmdArg_ = value; break;
    case CMD_XFR_TYP:
        xfrTyp_ = value;
        execute();
        break;
    case DATA_BUFF_ACC_PORT:
        if (!writing_) break;
        // Lowest byte first: 0x44332211 is stored as 11 22 33 44.
        for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(value >> (8 * i)));
        if (data_.size() >= dataAt_) finishWrite();
        break;
    case PROT_CTRL: protCtrl_ = value; break;
    case SYS_CTRL:
        // A full reset wins over the rest of the value, as reset() loads its own SYS_CTRL.
        if (value & kSysRsta) {
            reset();
            break;
        }
        // The data reset drops the buffer but not the card state, so a write stopped here still
        // needs command 12.
        if (value & kSysRstd) {
            reading_ = writing_ = false;
            data_.clear();
        }
        sysCtrl_ = value & ~kSysResetBits;   // the reset bits clear themselves
        break;
    case INT_STATUS: intStatus_ &= ~value; break;   // write 1 to clear
    case INT_STATUS_EN: intStatusEn_ = value; break;
    case INT_SIGNAL_EN: intSignalEn_ = value; break;
    case WTMK_LVL: wtmk_ = value; break;
    case MIX_CTRL: mixCtrl_ = value; break;
    case DLL_CTRL: dllCtrl_ = value; break;
    case CLK_TUNE_CTRL_STATUS: clkTune_ = value; break;
    case VEND_SPEC: vendSpec_ = value; break;
    case AUTOCMD12_ERR_STATUS: case HOST_CTRL_CAP: case PRES_STATE: case CMD_RSP0: case CMD_RSP1: case CMD_RSP2:
    case CMD_RSP3: case ADMA_ERR_STATUS: case DLL_STATUS: break;
    default: logUnknownOnce(off); break;
    }
}

}  // namespace hw
