// The models of the board and where they sit on the bus. Internal to the board
// stand-in.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hw/board.h"
#include "hw/device.h"
#include "hw/pins.h"
#include "hw/usdhc.h"

namespace hw {

// ---- addresses and lines --------------------------------------------------------
constexpr uint32_t kMpcoreBase = 0x00A00000;      // SCU, GIC, global and private timers
constexpr uint32_t kGicCpuOff = 0x0100;
constexpr uint32_t kGlobalTimerOff = 0x0200;
constexpr uint32_t kPrivateTimerOff = 0x0600;
constexpr uint32_t kGicDistOff = 0x1000;
constexpr uint32_t kEcspiBase = 0x02008000;       // ECSPI1..5, 0x4000 apart
constexpr uint32_t kUart1Base = 0x02020000;
constexpr uint32_t kUart2Base = 0x021E8000;
constexpr uint32_t kEnetBase = 0x02188000;
constexpr uint32_t kGpioBase = 0x0209C000;        // GPIO1..7, 0x4000 apart
constexpr uint32_t kCcmBase = 0x020C4000;
constexpr uint32_t kAnalogBase = 0x020C8000;
constexpr uint32_t kSrcBase = 0x020D8000;
constexpr uint32_t kIomuxcBase = 0x020E0000;
constexpr uint32_t kOcotpBase = 0x021BC000;

constexpr unsigned kIrqGlobalTimer = 27;
constexpr unsigned kIrqPrivateTimer = 29;
constexpr unsigned kIrqEcspi1 = 63;               // ECSPI1..5: 63..67
constexpr unsigned kIrqGpio1Low = 98;             // GPIO n pins 0-15: 98 + 2(n-1); 16-31: +1
constexpr unsigned kIrqLines = 160;

constexpr uint64_t kOscHz = 24000000;

// ---- interrupt controller -------------------------------------------------------
// Distributor and CPU interface of the Cortex-A9 GIC. The kernel's own controller does
// the dispatching (intConnect, intEnable); this model keeps the registers a driver
// programs and gates each line with its distributor enable, which starts set (the
// state the kernel's interrupt set-up leaves), so that a line masked here stays off.
class Gic : public Device {
public:
    Gic();
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void reset() override;
    void lineSet(unsigned line, bool level);

private:
    uint32_t readDist(uint32_t off);
    void writeDist(uint32_t off, uint32_t value);
    bool forwarded(unsigned line) const;
    void update(unsigned line);
    uint32_t distCtlr_ = 1, cpuCtlr_ = 1, pmr_ = 0xF0, bpr_ = 2;
    std::array<uint32_t, kIrqLines / 32> enabled_{}, group_{}, active_{}, softPending_{};
    std::array<uint8_t, kIrqLines> priority_{}, targets_{};
    std::array<uint32_t, kIrqLines / 16> config_{};
    std::array<bool, kIrqLines> raw_{}, sent_{};
};

// ---- clocks ---------------------------------------------------------------------
class Ccm;
class Analog;
// The ARM core clock as CCM and the analog PLL select it, and the MPCore peripheral
// clock (half of it) that both A9 timers count.
uint64_t armClockHz();
uint64_t periphClockHz();
// Called by the clock models after every change that may move the ARM clock.
void armClockMaybeChanged();

// ---- Cortex-A9 timers -----------------------------------------------------------
// Private timer: a down-counter with reload at PERIPHCLK / (prescaler + 1); reaching
// zero sets the event flag and, with the interrupt enabled, raises line 29.
class PrivateTimer : public Device {
public:
    PrivateTimer();
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void reset() override;
    void clockChanged();

private:
    bool running() const { return (control_ & 1u) && hz_ != 0; }
    uint64_t ticksSince(uint64_t now) const;
    uint64_t eventsBy(uint64_t ticks) const;
    uint32_t counterNow(uint64_t now) const;
    void rebase(uint64_t now);
    bool catchUp();   // true when the flag rose
    void update();
    uint32_t load_ = 0, control_ = 0;
    bool flag_ = false;
    uint32_t c0_ = 0;          // counter at t0_
    uint64_t t0_ = 0, hz_ = 0, eventsSeen_ = 0;
    ModelEvent event_;
};

// Global timer: a 64-bit up-counter at PERIPHCLK / (prescaler + 1) with a comparator
// (event flag, line 27, optional auto-increment). The delays read its low word.
class GlobalTimer : public Device {
public:
    GlobalTimer();
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void reset() override;
    void clockChanged();

private:
    bool running() const { return (control_ & 1u) && hz_ != 0; }
    uint64_t countNow(uint64_t now) const;
    uint64_t timeOfCount(uint64_t count) const;
    void rebase(uint64_t now);
    bool catchUp();   // true when the flag rose
    void update();
    uint32_t control_ = 0, autoInc_ = 0;
    uint64_t comparator_ = 0;
    bool armed_ = true, flag_ = false;
    uint64_t c0_ = 0, t0_ = 0, hz_ = 0;
    ModelEvent event_;
};

// The MPCore private region: SCU and watchdog as storage, the GIC, the two timers.
class MpcoreRegion : public Device {
public:
    MpcoreRegion(Gic& gic, GlobalTimer& global, PrivateTimer& priv);
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) override;
    void reset() override;

private:
    Gic& gic_;
    GlobalTimer& global_;
    PrivateTimer& private_;
    std::array<uint32_t, 0x1000 / 4> storage_{};   // SCU, watchdog, the rest of 0x0..0xFFF
};

// ---- clock controller, analog block, fuses, reset controller --------------------
class Ccm : public Device {
public:
    Ccm();
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) override;
    void reset() override;
    uint32_t armPodf() const { return regs_[kCacrr / 4] & 7u; }
    bool stepClockSelected() const { return regs_[kCcsr / 4] & (1u << 2); }
    bool stepFromSecondary() const { return regs_[kCcsr / 4] & (1u << 8); }
    static constexpr uint32_t kCacrr = 0x10, kCcsr = 0x0C, kCdhipr = 0x48, kCisr = 0x58;

private:
    std::array<uint32_t, 0x90 / 4> regs_{};
    uint64_t armPodfBusyUntil_ = 0;
};

class Analog : public Device {
public:
    Analog();
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) override;
    void reset() override;
    uint32_t pllArm() const { return regs_[0]; }
    void setTemperature(double celsius) { temperature_ = celsius; }
    double temperature() const { return temperature_; }
    // VBUS on USB port 1 or 2, shown in that port's VBUS detection status.
    void setUsbVbus(unsigned port, bool present) { if (port == 1 || port == 2) vbus_[port - 1] = present; }

private:
    uint32_t readReg(unsigned index);
    void writeReg(unsigned index, uint32_t value);
    bool isPll(unsigned index) const;
    uint32_t tempCount() const;
    std::array<uint32_t, 0x270 / 16> regs_{};        // one per 16-byte register group
    std::array<uint64_t, 0x270 / 16> lockAt_{};      // PLLs: lock time after a change
    uint64_t coreRampUntil_ = 0;
    uint64_t measureDoneAt_ = 0;
    bool measuring_ = false;
    double temperature_ = 40.0;
    std::array<bool, 2> vbus_{};
};

// Calibration fuse word of the temperature sensor: room count, hot count, hot temperature.
constexpr uint32_t kTempRoomCount = 1440, kTempHotCount = 1120, kTempHotC = 105;
constexpr uint32_t kOcotpAna1 = (kTempRoomCount << 20) | (kTempHotCount << 8) | kTempHotC;

class Ocotp : public Device {
public:
    Ocotp();
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void reset() override;

private:
    std::array<uint32_t, 0x100 / 4> control_{};
};

class ResetController : public Device {
public:
    ResetController();
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) override;
    void reset() override;
    uint32_t gpr1() const { return gpr_[0]; }
    void setGpr1(uint32_t v) { gpr_[0] = v; }

private:
    uint32_t scr_ = 0, srsr_ = 0, sisr_ = 0, simr_ = 0;
    std::array<uint32_t, 10> gpr_{};
};

// Registers a driver only writes and reads back (pad multiplexing and the like).
class Storage : public Device {
public:
    Storage(std::string name, uint32_t size);
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void reset() override;

private:
    std::vector<uint32_t> regs_;
};

// ---- GPIO ------------------------------------------------------------------------
class GpioBank : public Device {
public:
    explicit GpioBank(unsigned bank);   // 1..7
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) override;
    void reset() override;

    void pull(unsigned bit, PinSource source, bool low);
    bool level(unsigned bit) const { return (pads_ >> bit) & 1u; }
    bool isOutput(unsigned bit) const { return (gdir_ >> bit) & 1u; }
    int listen(unsigned bit, PinListener listener, int id);
    bool unlisten(int id);

private:
    uint32_t computePads() const;
    void refresh();
    void latchLevels();
    void updateIrq();
    unsigned mode(unsigned bit) const;
    unsigned bank_;
    uint32_t dr_ = 0, gdir_ = 0, icr1_ = 0, icr2_ = 0, imr_ = 0, isr_ = 0, edge_ = 0;
    uint32_t pads_ = 0xFFFFFFFFu;
    std::array<uint64_t, 32> pulls_{};   // sources pulling each pin low
    struct Listener { int id; unsigned bit; PinListener fn; };
    std::vector<Listener> listeners_;
    bool lineLow_ = false, lineHigh_ = false;
};

// ---- ECSPI and the SPI NOR flash --------------------------------------------------
class SpiDevice {
public:
    virtual ~SpiDevice() = default;
    virtual void select() = 0;
    virtual uint8_t exchange(uint8_t out) = 0;
    virtual void deselect() = 0;
};

class Ecspi : public Device {
public:
    explicit Ecspi(unsigned index);   // 1..5
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) override;
    void reset() override;
    void attach(unsigned chipSelect, SpiDevice* device) { devices_[chipSelect & 3] = device; }

private:
    void disabledReset();
    void burst();
    uint32_t status() const;
    void updateIrq();
    unsigned index_;
    uint32_t conreg_ = 0, configreg_ = 0, intreg_ = 0, dmareg_ = 0, periodreg_ = 0, testreg_ = 0;
    bool ro_ = false, tc_ = false;
    std::deque<uint32_t> tx_, rx_;
    std::array<SpiDevice*, 4> devices_{};
    bool line_ = false, warnedSlave_ = false, warnedBits_ = false;
};

constexpr uint32_t kFlashBytes = 0x200000;

class SpiNorFlash : public SpiDevice {
public:
    SpiNorFlash();
    ~SpiNorFlash() override;
    void select() override;
    uint8_t exchange(uint8_t out) override;
    void deselect() override;
    void powerOn();   // status and protection as at power-up; contents stay
    void setChip(HwFlashChip chip) { chip_ = chip; powerOn(); }
    HwFlashChip chip() const { return chip_; }
    int attach(const char* path);
    const std::string& path() const { return path_; }
    bool peek(uint32_t offset, void* buffer, uint32_t length) const;

private:
    bool busy() const { return nowNs() < busyUntil_; }
    uint8_t status();
    void execute();
    bool protectedAt(uint32_t address) const;
    bool anyProtected() const;
    void program(uint32_t address, uint8_t value);
    void erase(uint32_t address, uint32_t length);
    void startBusy(uint64_t ns);
    HwFlashChip chip_ = HwFlashChip::SST26;
    uint8_t* mem_ = nullptr;
    bool mapped_ = false;
    std::string path_;
    // SST25 status bits BP0-BP3 (2-5) and BPL (7); SST26: all blocks locked or not.
    uint8_t sst25Protect_ = 0x1C;
    bool sst26Locked_ = true;
    bool wel_ = false, statusWriteEnabled_ = false, aai_ = false;
    uint32_t aaiAddress_ = 0;
    uint64_t busyUntil_ = 0;
    bool clearWelWhenDone_ = false;
    // The transaction in progress.
    bool selected_ = false;
    std::vector<uint8_t> in_;
    uint32_t readAddress_ = 0;
    std::set<uint8_t> unknownCommands_;
};

// ---- console UART -----------------------------------------------------------------
// Transmit side of the console UART: bytes written to its transmit register go to the
// process's standard output; the transmitter is always ready. The second UART has no
// line connected: what it sends goes nowhere.
class ConsoleUart : public Device {
public:
    explicit ConsoleUart(const char* name = "uart1", bool toStdout = true);
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void reset() override;

private:
    std::array<uint32_t, 0x100 / 4> regs_{};
    bool toStdout_;
};

// ---- Ethernet management interface ------------------------------------------------
class EnetMdio : public Device {
public:
    EnetMdio();
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void reset() override;

private:
    uint32_t eir_ = 0, eimr_ = 0, mmfr_ = 0, mscr_ = 0;
    std::array<uint16_t, 32> phy_{};
};

// ---- the board ------------------------------------------------------------------
struct Board {
    Board();
    void powerOn();
    Gic gic;
    PrivateTimer privateTimer;
    GlobalTimer globalTimer;
    MpcoreRegion mpcore;
    Ccm ccm;
    Analog analog;
    Ocotp ocotp;
    ResetController src;
    Storage iomuxc;
    ConsoleUart uart1;
    ConsoleUart uart2{"uart2", false};
    Usdhc usdhc4;
    EnetMdio enet;
    uint32_t cp15AuxControl = 0x41;   // SMP and FW, as the boot ROM leaves them
    std::vector<std::unique_ptr<GpioBank>> gpio;
    std::vector<std::unique_ptr<Ecspi>> ecspi;
    SpiNorFlash flash;
    bool softResetStart = false;
};

// The USB cores and PHYs at their addresses (hw/usb_port.h).
void attachUsbModels();

// Brings the board up on first use (thread-safe); board() assumes it is up.
void ensureBoard();
Board& board();

}  // namespace hw
