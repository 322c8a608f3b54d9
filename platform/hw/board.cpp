// The board: every model at its address, power-on, and the control calls of hw/board.h.
#include "hw/board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vx/kernel.h>

#include "hw/board_models.h"
#include "hw/csi.h"
#include "hw/sensor_chip.h"

namespace hw {
namespace {

// What a soft reset hands to the restarted process.
constexpr const char* kEnvGpr1 = "HW_RESTART_SRC_GPR1";
constexpr const char* kEnvFlashFile = "HW_RESTART_FLASH_FILE";
constexpr const char* kEnvFlashChip = "HW_RESTART_FLASH_CHIP";

Board* gBoard = nullptr;
std::once_flag gBoardOnce;

void mapOrDie(uint32_t base, uint32_t size, Device* device) {
    if (!busMap(base, size, device)) {
        logLine("%s: address range 0x%08X overlaps another device", device->name().c_str(), base);
        std::abort();
    }
}

constexpr unsigned kButtonPad = 108;

}  // namespace

Board::Board()
    : mpcore(gic, globalTimer, privateTimer), iomuxc("iomuxc", 0x4000) {
    gBoard = this;
    for (unsigned n = 1; n <= 7; ++n) gpio.push_back(std::make_unique<GpioBank>(n));
    for (unsigned n = 1; n <= 5; ++n) ecspi.push_back(std::make_unique<Ecspi>(n));
    ecspi[0]->attach(0, &flash);

    mapOrDie(kMpcoreBase, 0x2000, &mpcore);
    for (unsigned n = 0; n < 5; ++n) mapOrDie(kEcspiBase + n * 0x4000, 0x4000, ecspi[n].get());
    mapOrDie(kUart1Base, 0x4000, &uart1);
    mapOrDie(kUart2Base, 0x4000, &uart2);
    mapOrDie(kUsdhc4Base, 0x4000, &usdhc4);
    mapOrDie(kEnetBase, 0x4000, &enet);
    for (unsigned n = 0; n < 7; ++n) mapOrDie(kGpioBase + n * 0x4000, 0x4000, gpio[n].get());
    mapOrDie(kCcmBase, 0x4000, &ccm);
    mapOrDie(kAnalogBase, 0x1000, &analog);
    mapOrDie(kSrcBase, 0x4000, &src);
    mapOrDie(kIomuxcBase, 0x4000, &iomuxc);
    mapOrDie(kOcotpBase, 0x4000, &ocotp);
    powerOn();
    attachCameraChips();   // the I2C chips watch their GPIO pins
    attachCapturePath();   // CSI, GPT and the illumination PWMs
    attachUsbModels();
    // The push button's pad reads high while the button is pressed; released, its
    // switch holds the pad low. A test presses it with hwPinDrive(108, true).
    pinPull(kButtonPad, kOutsideWorld, true);

    // A restart carried the flash over, and a soft reset the reset controller's register.
    if (const char* gpr1 = std::getenv(kEnvGpr1)) {
        softResetStart = true;
        src.setGpr1(static_cast<uint32_t>(std::strtoul(gpr1, nullptr, 0)));
    }
    if (const char* chip = std::getenv(kEnvFlashChip))
        flash.setChip(std::strcmp(chip, "SST25") == 0 ? HwFlashChip::SST25 : HwFlashChip::SST26);
    if (const char* file = std::getenv(kEnvFlashFile); file && *file) flash.attach(file);
    unsetenv(kEnvGpr1);
    unsetenv(kEnvFlashChip);
    unsetenv(kEnvFlashFile);
}

// Clock sources first: the timers take their rate from them.
void Board::powerOn() {
    ccm.reset();
    analog.reset();
    gic.reset();
    privateTimer.reset();
    globalTimer.reset();
    mpcore.reset();
    ocotp.reset();
    src.reset();
    iomuxc.reset();
    uart1.reset();
    uart2.reset();
    usdhc4.reset();
    enet.reset();
    cp15AuxControl = 0x41;
    for (auto& bank : gpio) bank->reset();
    for (auto& controller : ecspi) controller->reset();
    flash.powerOn();
}

// A model that reaches for the board while the board builds it (a pin, a register)
// gets the board under construction instead of waiting on its own call_once.
thread_local bool tBuildingBoard = false;

void ensureBoard() {
    if (tBuildingBoard) return;
    std::call_once(gBoardOnce, [] {
        BoardGuard guard(boardLock());
        tBuildingBoard = true;
        new Board;   // lives for the process: model timers may still fire at exit
        tBuildingBoard = false;
    });
}

Board& board() { return *gBoard; }

namespace {

// Restarts this executable with its own arguments; the environment carries the
// register (when kept) and the flash file and chip.
int restart(bool keepRegister) {
    ensureBoard();
    {
        BoardGuard guard(boardLock());
        Board& b = board();
        if (keepRegister) {
            char value[16];
            std::snprintf(value, sizeof value, "0x%08X", b.src.gpr1());
            setenv(kEnvGpr1, value, 1);
        } else {
            unsetenv(kEnvGpr1);
        }
        setenv(kEnvFlashFile, b.flash.path().c_str(), 1);
        setenv(kEnvFlashChip, b.flash.chip() == HwFlashChip::SST25 ? "SST25" : "SST26", 1);
    }
    // The flash file is a shared mapping: what was programmed is already in the file.
    std::string args;
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (fd < 0) return -1;
    char chunk[4096];
    for (;;) {
        long n = syscall(SYS_read, fd, chunk, sizeof chunk);
        if (n <= 0) break;
        args.append(chunk, static_cast<size_t>(n));
    }
    syscall(SYS_close, fd);
    std::vector<char*> argv;
    for (size_t i = 0; i < args.size(); i += std::strlen(args.c_str() + i) + 1)
        argv.push_back(args.data() + i);
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // Sockets, ttys and files of this run must not leak into the next one.
    syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    execv("/proc/self/exe", argv.data());
    logLine("restart failed");
    return -1;
}

}  // namespace
}  // namespace hw

using namespace hw;

void hwFlashSetChip(HwFlashChip chip) {
    ensureBoard();
    BoardGuard guard(boardLock());
    board().flash.setChip(chip);
}

HwFlashChip hwFlashChip() {
    ensureBoard();
    BoardGuard guard(boardLock());
    return board().flash.chip();
}

int hwFlashAttach(const char* path) {
    if (path == nullptr || *path == '\0') return -1;
    ensureBoard();
    BoardGuard guard(boardLock());
    return board().flash.attach(path);
}

const char* hwFlashPath() {
    ensureBoard();
    BoardGuard guard(boardLock());
    return board().flash.path().c_str();
}

bool hwFlashPeek(uint32_t offset, void* buffer, uint32_t length) {
    ensureBoard();
    BoardGuard guard(boardLock());
    return board().flash.peek(offset, buffer, length);
}

void hwPinDrive(unsigned pin, bool high) { pinPull(pin, kOutsideWorld, !high); }

void hwPinDriveAt(unsigned pin, bool high, uint64_t timeNs) {
    if (timeNs <= vxClockNs()) {
        hwPinDrive(pin, high);
        return;
    }
    vxModelTimerAt(timeNs, [pin, high] { hwPinDrive(pin, high); });
}

bool hwPinLevel(unsigned pin) { return pinLevel(pin); }

void hwSetDieTemperature(double celsius) {
    ensureBoard();
    BoardGuard guard(boardLock());
    board().analog.setTemperature(celsius);
}

double hwDieTemperature() {
    ensureBoard();
    BoardGuard guard(boardLock());
    return board().analog.temperature();
}

int hwSdCardAttach(const char* path) {
    ensureBoard();
    BoardGuard guard(boardLock());
    return board().usdhc4.attach(path);
}

void hwSdCardFailCommands(int count) {
    ensureBoard();
    BoardGuard guard(boardLock());
    board().usdhc4.failCommands(count);
}

void hwSdCardBadBlock(uint64_t block) {
    ensureBoard();
    BoardGuard guard(boardLock());
    board().usdhc4.badBlock(block);
}

void hwSdCardClearFaults() {
    ensureBoard();
    BoardGuard guard(boardLock());
    board().usdhc4.clearFaults();
}

bool hwSdCardPeek(uint64_t block, void* buffer) {
    ensureBoard();
    BoardGuard guard(boardLock());
    return board().usdhc4.peek(block, static_cast<uint8_t*>(buffer));
}

int hwSdCardCommands() {
    ensureBoard();
    BoardGuard guard(boardLock());
    return board().usdhc4.commands();
}

uint32_t hwCp15AuxControlRead() {
    ensureBoard();
    BoardGuard guard(boardLock());
    return board().cp15AuxControl;
}

void hwCp15AuxControlWrite(uint32_t value) {
    ensureBoard();
    BoardGuard guard(boardLock());
    board().cp15AuxControl = value;
}

uint64_t hwArmClockHz() {
    ensureBoard();
    BoardGuard guard(boardLock());
    return armClockHz();
}

bool hwStartedBySoftReset() {
    ensureBoard();
    return board().softResetStart;
}

int hwSoftReset() { return restart(true); }

int hwPowerCycle() { return restart(false); }
