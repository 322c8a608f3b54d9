// SPI NOR flash of 2 MiB on ECSPI1 chip select 0, either of two families:
//   SST25 (JEDEC id BF 25 41): block protection in status bits BP0-BP3 (all protected at
//     power-up), cleared through enable-write-status and write-status; byte program and
//     auto-address-increment word program.
//   SST26 (JEDEC id BF 26 41): all blocks write-protected at power-up until the global
//     unlock; 256-byte page program that wraps inside its page.
// Both: read, fast read, write enable/disable, status with busy and write-enable latch,
// 4 KB sector, block and chip erase. Programming only clears bits; erasing sets 0xFF.
// While busy the chip answers only the status read. Commands act when the chip select
// rises; their busy time runs on the model clock.
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "hw/board_models.h"

namespace hw {

enum FlashCmd : uint8_t {
    WRSR = 0x01, PROGRAM = 0x02, READ = 0x03, WRDI = 0x04, RDSR = 0x05, WREN = 0x06,
    FAST_READ = 0x0B, SECTOR_ERASE = 0x20, RDCR = 0x35, EWSR = 0x50, BLOCK_ERASE_32K = 0x52,
    CHIP_ERASE_OLD = 0x60, EBSY = 0x70, RBPR = 0x72, DBSY = 0x80, LBPR = 0x8E, READ_ID = 0x90,
    ULBPR = 0x98, RSTEN = 0x66, RST = 0x99, JEDEC_ID = 0x9F, READ_ID_OLD = 0xAB, AAI = 0xAD,
    CHIP_ERASE = 0xC7, BLOCK_ERASE = 0xD8,
};
constexpr uint8_t kBusy = 0x01, kWel = 0x02, kAaiBit = 0x40;
constexpr uint8_t kSst25ProtectBits = 0xBC;   // BP0-BP3, BPL

struct ChipTiming { uint64_t program, sectorErase, chipErase; };
constexpr ChipTiming kSst25Timing{10000, 25000000, 50000000};    // byte or word; 4 KB; chip
constexpr ChipTiming kSst26Timing{1500000, 18000000, 35000000};  // page; 4 KB; chip

namespace {
uint32_t address24(const std::vector<uint8_t>& in) {
    return (uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3]) % kFlashBytes;
}
// Host calls straight to the kernel of the host: the firmware's routed file calls must
// not run under the board lock.
int hostOpen(const char* path) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
}
void hostClose(int fd) { syscall(SYS_close, fd); }
}  // namespace

SpiNorFlash::SpiNorFlash() {
    mem_ = new uint8_t[kFlashBytes];
    std::memset(mem_, 0xFF, kFlashBytes);
}

SpiNorFlash::~SpiNorFlash() {
    if (mapped_) munmap(mem_, kFlashBytes);
    else delete[] mem_;
}

void SpiNorFlash::powerOn() {
    sst25Protect_ = 0x1C;
    sst26Locked_ = true;
    wel_ = statusWriteEnabled_ = aai_ = false;
    busyUntil_ = 0;
    clearWelWhenDone_ = false;
    selected_ = false;
    in_.clear();
}

int SpiNorFlash::attach(const char* path) {
    int fd = hostOpen(path);
    if (fd < 0) return -1;
    struct stat st {};
    if (syscall(SYS_fstat, fd, &st) != 0) {
        hostClose(fd);
        return -1;
    }
    off_t oldSize = st.st_size;
    if (oldSize < off_t(kFlashBytes) && ftruncate(fd, kFlashBytes) != 0) {
        hostClose(fd);
        return -1;
    }
    void* p = mmap(nullptr, kFlashBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    hostClose(fd);
    if (p == MAP_FAILED) return -1;
    auto* bytes = static_cast<uint8_t*>(p);
    if (oldSize < off_t(kFlashBytes)) std::memset(bytes + oldSize, 0xFF, kFlashBytes - oldSize);
    if (mapped_) munmap(mem_, kFlashBytes);
    else delete[] mem_;
    mem_ = bytes;
    mapped_ = true;
    path_ = path;
    return 0;
}

bool SpiNorFlash::peek(uint32_t offset, void* buffer, uint32_t length) const {
    if (offset > kFlashBytes || length > kFlashBytes - offset) return false;
    std::memcpy(buffer, mem_ + offset, length);
    return true;
}

bool SpiNorFlash::protectedAt(uint32_t address) const {
    if (chip_ == HwFlashChip::SST26) return sst26Locked_;
    unsigned level = (sst25Protect_ >> 2) & 7u;   // BP3 does not matter at this size
    if (level == 0) return false;
    if (level >= 6) return true;
    return address >= kFlashBytes - (kFlashBytes >> (6 - level));   // upper 1/32 .. 1/2
}

bool SpiNorFlash::anyProtected() const {
    return chip_ == HwFlashChip::SST26 ? sst26Locked_ : ((sst25Protect_ >> 2) & 7u) != 0;
}

void SpiNorFlash::startBusy(uint64_t ns) {
    busyUntil_ = nowNs() + ns;
    clearWelWhenDone_ = true;
}

uint8_t SpiNorFlash::status() {
    bool b = busy();
    if (!b && clearWelWhenDone_) {   // the write-enable latch drops when the write is done
        clearWelWhenDone_ = false;
        if (!aai_) wel_ = false;
    }
    uint8_t s = (b ? kBusy : 0) | (wel_ ? kWel : 0);
    if (chip_ == HwFlashChip::SST25) return s | (aai_ ? kAaiBit : 0) | sst25Protect_;
    return s | (b ? 0x80 : 0);
}

void SpiNorFlash::program(uint32_t address, uint8_t value) {
    address %= kFlashBytes;
    if (!protectedAt(address)) mem_[address] &= value;
}

void SpiNorFlash::erase(uint32_t address, uint32_t length) {
    address &= ~(length - 1);
    if (address >= kFlashBytes) return;
    std::memset(mem_ + address, 0xFF, std::min(length, kFlashBytes - address));
}

void SpiNorFlash::select() {
    selected_ = true;
    in_.clear();
    status();
}

uint8_t SpiNorFlash::exchange(uint8_t out) {
    in_.push_back(out);
    size_t i = in_.size() - 1;
    if (i == 0) return 0xFF;
    uint8_t cmd = in_[0];
    if (cmd == RDSR) return status();
    if (busy()) return 0xFF;
    bool sst25 = chip_ == HwFlashChip::SST25;
    switch (cmd) {
    case JEDEC_ID: {
        const uint8_t id[3] = {0xBF, static_cast<uint8_t>(sst25 ? 0x25 : 0x26), 0x41};
        return id[(i - 1) % 3];
    }
    case READ:
        if (i < 4) return 0xFF;
        if (i == 4) readAddress_ = address24(in_);
        return mem_[readAddress_++ % kFlashBytes];
    case FAST_READ:
        if (i < 5) return 0xFF;
        if (i == 5) readAddress_ = address24(in_);
        return mem_[readAddress_++ % kFlashBytes];
    case READ_ID:
    case READ_ID_OLD:
        if (!sst25 || i < 4) return 0xFF;
        return ((in_[3] + (i - 4)) & 1u) ? 0x41 : 0xBF;   // manufacturer, device, ...
    case RBPR:
        return sst25 ? 0xFF : (sst26Locked_ ? 0xFF : 0x00);
    default:
        return 0xFF;
    }
}

void SpiNorFlash::deselect() {
    if (!selected_) return;
    selected_ = false;
    execute();
    in_.clear();
}

void SpiNorFlash::execute() {
    if (in_.empty()) return;
    status();   // settles the latch of a finished write
    if (busy()) return;
    uint8_t cmd = in_[0];
    size_t n = in_.size();
    bool sst25 = chip_ == HwFlashChip::SST25;
    const ChipTiming& timing = sst25 ? kSst25Timing : kSst26Timing;
    // In auto-address-increment mode the SST25 takes only its word program, the status
    // read and write disable.
    if (aai_ && cmd != AAI && cmd != WRDI && cmd != RDSR && cmd != EBSY && cmd != DBSY) return;
    switch (cmd) {
    case WREN: wel_ = true; break;
    case WRDI:
        wel_ = false;
        aai_ = false;
        break;
    case EWSR:
        if (sst25) statusWriteEnabled_ = true;
        break;
    case WRSR:
        if (sst25) {
            if ((statusWriteEnabled_ || wel_) && n >= 2)
                sst25Protect_ = in_[1] & kSst25ProtectBits;
            statusWriteEnabled_ = false;
            wel_ = false;
        } else if (wel_ && n >= 3) {
            wel_ = false;   // the configuration bits that matter here are none
        }
        break;
    case SECTOR_ERASE:
    case BLOCK_ERASE_32K:
    case BLOCK_ERASE: {
        if (!wel_ || n < 4 || (cmd == BLOCK_ERASE_32K && !sst25)) break;
        uint32_t length = cmd == SECTOR_ERASE ? 0x1000 : cmd == BLOCK_ERASE ? 0x10000 : 0x8000;
        uint32_t address = address24(in_) & ~(length - 1);
        if (protectedAt(address) || protectedAt(address + length - 1)) {
            wel_ = false;
            break;
        }
        erase(address, length);
        startBusy(timing.sectorErase);
        break;
    }
    case CHIP_ERASE_OLD:
    case CHIP_ERASE:
        if (!wel_ || (cmd == CHIP_ERASE_OLD && !sst25)) break;
        if (anyProtected()) {
            wel_ = false;
            break;
        }
        erase(0, kFlashBytes);
        startBusy(timing.chipErase);
        break;
    case PROGRAM: {
        if (!wel_ || n < 5) break;
        uint32_t address = address24(in_);
        if (sst25) {
            program(address, in_[4]);   // one byte; the rest is ignored
        } else {
            // Bytes past the page end wrap to its start; of more than 256 the last 256 count.
            size_t count = n - 4, first = count > 256 ? count - 256 : 0;
            uint32_t page = address & ~0xFFu;
            for (size_t j = first; j < count; ++j) program(page + ((address + j) & 0xFFu), in_[4 + j]);
        }
        startBusy(timing.program);
        break;
    }
    case AAI:
        if (!sst25) break;
        if (!aai_) {
            if (!wel_ || n < 6) break;
            aaiAddress_ = address24(in_) & ~1u;
            program(aaiAddress_, in_[4]);
            program(aaiAddress_ + 1, in_[5]);
            aai_ = true;
        } else {
            if (n < 3) break;
            program(aaiAddress_, in_[1]);
            program(aaiAddress_ + 1, in_[2]);
        }
        aaiAddress_ += 2;
        startBusy(timing.program);
        if (aaiAddress_ >= kFlashBytes) aai_ = false;   // the top of the memory ends the sequence
        break;
    case ULBPR:
    case LBPR:
        if (sst25 || !wel_) break;
        sst26Locked_ = cmd == LBPR;
        wel_ = false;
        break;
    case READ: case FAST_READ: case RDSR: case JEDEC_ID: case READ_ID: case READ_ID_OLD:
    case RBPR: case RDCR: case EBSY: case DBSY: case RSTEN:
        break;
    case RST:
        if (!sst25) {
            wel_ = false;
            statusWriteEnabled_ = false;
        }
        break;
    default:
        if (unknownCommands_.insert(cmd).second)
            logLine("spi-flash: command 0x%02X not supported by the chip", cmd);
        break;
    }
}

}  // namespace hw
