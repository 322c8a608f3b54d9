/*
 * Drives the GPIO banks through their registers and keeps a record per bank of which pins are
 * claimed and with which interrupt handler. The calls by pin number split it into bank index and
 * bit, then work on the same registers as the calls by bank. sysGpioInit has to run first: until
 * then the free masks are zero and sysGpioAlloc refuses each pin. RegGpioIsr then claims and sets
 * up a pin, sysGpioIntEn unmasks it, and sysGpioIsr carries a bank's interrupt to the recorded
 * handlers.
 */
#include "board/gpio.h"

#include <cstdio>

#include <intLib.h>
#include <logLib.h>

#include "board/regs.h"

int sysGpioIsrDB = 0;

namespace {

enum GpioReg : uint32_t {
    DR = 0x00, GDIR = 0x04, PSR = 0x08, ICR1 = 0x0C, ICR2 = 0x10, IMR = 0x14, ISR = 0x18,
    EDGE_SEL = 0x1C,
};

// handler and argument belong together and are read at interrupt level, so code that changes them
// holds BankLock.
struct GpioBankRec {
    uint32_t base;
    uint32_t freeMask;                         // bit set: pin not claimed
    int irq[2];                                // pins 0-15, pins 16-31
    // The caller's pointer is kept, not a copy, so the text must outlive the claim.
    const char* usage[GPIO_PINS_PER_BANK];
    GPIO_ISR handler[GPIO_PINS_PER_BANK];
    void* argument[GPIO_PINS_PER_BANK];
};

GpioBankRec banks[GPIO_BANKS];

// Indexed by GpioTriggerMode, so the order has to follow the values 0 to 4.
const char* const kModeNames[] = {"low leve sensitive", "high leve sensitive", "rising edge sensitive",
                                  "falling edge sensitive", "both edges sensitive"};

uint32_t bankBase(int bank) { return imx6::GPIO1_BASE + static_cast<uint32_t>(bank) * imx6::GPIO_BANK_STRIDE; }
uint32_t reg(int bank, uint32_t off) { return bankBase(bank) + off; }
bool valid(int bank, int pin) { return bank >= 0 && bank < GPIO_BANKS && pin >= 0 && pin < GPIO_PINS_PER_BANK; }

// The bank lock: on this one-core board an interrupt lock is the spin lock.
struct BankLock {
    // The key holds the previous interrupt state, so a lock taken inside another leaves the outer
    // one in force.
    BankLock() : key(intLock()) {}
    ~BankLock() { intUnlock(key); }
    int key;
};

// Called outside the bank lock, so logging does not run with interrupts off. logMsg formats later
// in the log task, so fn must be a lasting string such as __func__.
void trace(const char* fn, int line, int bank, int pin) {
    if (sysGpioIsrDB)
        logMsg("---->>>>   %s,%d,bank=%d,pin=%d\n", reinterpret_cast<_Vx_usr_arg_t>(fn),
               line, bank, pin, 0, 0);
}

void traceValue(const char* fn, int line, int bank, int pin, uint32_t value) {
    if (sysGpioIsrDB)
        logMsg("---->>>>   %s,%d,bank=%d,pin=%d,value=0x%X\n",
               reinterpret_cast<_Vx_usr_arg_t>(fn), line, bank, pin, static_cast<_Vx_usr_arg_t>(value), 0);
}

// Read and write back share one lock; otherwise a handler changing another pin of the register in
// between would have its change overwritten.
void modifyBit(int bank, uint32_t off, int pin, bool set) {
    BankLock lock;
    uint32_t v = hwRead32(reg(bank, off));
    if (set) v |= 1u << pin;
    else v &= ~(1u << pin);
    hwWrite32(reg(bank, off), v);
}

}  // namespace

// ---- by pin number ---------------------------------------------------------------------------

void SetPinDirection(int pin, int direction) {
    // Pin 101 gives bank 101 / 32 - 1 = 2 and bit 101 % 32 = 5, that is GPIO3 bit 5.
    sysGpioSetDir(pin / 32 - 1, pin % 32, direction == 1 ? 1 : 0);
}

void SetGpioPin(int pin) { modifyBit(pin / 32 - 1, DR, pin % 32, true); }
void ClrGpioPin(int pin) { modifyBit(pin / 32 - 1, DR, pin % 32, false); }

int GetPinState(int pin) {
    BankLock lock;
    return (hwRead32(reg(pin / 32 - 1, DR)) >> (pin % 32)) & 1u;
}

int GetGpioIsrState(int pin) {
    BankLock lock;
    return (hwRead32(reg(pin / 32 - 1, ISR)) >> (pin % 32)) & 1u;
}

// Claim, handler and trigger mode follow in that order, and a failure undoes the steps before it.
// If a handler is already present, the install fails and that handler stays; only the new claim is
// dropped.
int RegGpioIsr(int pin, int mode, GPIO_ISR handler, void* argument, const char* usage) {
    int bank = pin / 32 - 1;
    int bit = pin % 32;
    if (sysGpioAlloc(bank, bit, usage) != 0) return -1;
    if (sysGpioIsrInstall(bank, bit, handler, argument) != 0) {
        sysGpioFree(bank, bit);
        return -1;
    }
    int rc = sysGpioSetTriggerLevel(bank, bit, mode);
    if (rc != 0) {
        {
            // The handler goes before the claim: a pin freed with its handler still recorded would
            // refuse the next sysGpioIsrInstall.
            BankLock lock;
            banks[bank].handler[bit] = nullptr;
            banks[bank].argument[bit] = nullptr;
        }
        sysGpioFree(bank, bit);
        return -1;
    }
    return rc;
}

// ---- by bank --------------------------------------------------------------------------------

int sysGpioAlloc(int bank, int pin, const char* usage) {
    if (!valid(bank, pin)) return -1;
    trace(__func__, __LINE__, bank, pin);
    BankLock lock;
    GpioBankRec& b = banks[bank];
    // Test and clear share one lock, so of two callers racing for a pin only one gets it.
    if ((b.freeMask & (1u << pin)) == 0) return -1;
    b.freeMask &= ~(1u << pin);
    b.usage[pin] = usage;
    return 0;
}

int sysGpioFree(int bank, int pin) {
    if (!valid(bank, pin)) return -1;
    trace(__func__, __LINE__, bank, pin);
    BankLock lock;
    banks[bank].freeMask |= 1u << pin;
    banks[bank].usage[pin] = nullptr;
    return 0;
}

int sysGpioIsrInstall(int bank, int pin, GPIO_ISR handler, void* argument) {
    if (!valid(bank, pin)) return -1;
    trace(__func__, __LINE__, bank, pin);
    BankLock lock;
    GpioBankRec& b = banks[bank];
    if (b.handler[pin] != nullptr) return -1;
    b.handler[pin] = handler;
    b.argument[pin] = argument;
    return 0;
}

int sysGpioSetTriggerLevel(int bank, int pin, int mode) {
    if (!valid(bank, pin) || mode < 0) return -1;
    traceValue(__func__, __LINE__, bank, pin, static_cast<uint32_t>(mode));
    BankLock lock;
    if (mode > 3) {
        uint32_t e = hwRead32(reg(bank, EDGE_SEL));
        hwWrite32(reg(bank, EDGE_SEL), e | (1u << pin));
        return 0;
    }
    uint32_t off = pin < 16 ? ICR1 : ICR2;
    // Two bits a pin, sixteen pins a register: pin 18 lies in ICR2 at shift 4, so its mode
    // occupies bits 4 and 5.
    int shift = (pin % 16) * 2;
    uint32_t v = hwRead32(reg(bank, off));
    v = (v & ~(3u << shift)) | (static_cast<uint32_t>(mode) << shift);
    hwWrite32(reg(bank, off), v);
    return 0;
}

int sysGpioGetTriggerLevel(int bank, int pin) {
    if (!valid(bank, pin)) return -1;
    BankLock lock;
    // Looked at first because it overrides the ICR field, which can still hold another mode.
    if (hwRead32(reg(bank, EDGE_SEL)) & (1u << pin)) return GPIO_BOTH_EDGES;
    uint32_t v = hwRead32(reg(bank, pin < 16 ? ICR1 : ICR2));
    return static_cast<int>((v >> ((pin % 16) * 2)) & 3u);
}

int sysGpioIntEn(int bank, int pin) {
    if (!valid(bank, pin)) return -1;
    trace(__func__, __LINE__, bank, pin);
    modifyBit(bank, IMR, pin, true);
    return 0;
}

int sysGpioIntDis(int bank, int pin) {
    if (!valid(bank, pin)) return -1;
    trace(__func__, __LINE__, bank, pin);
    modifyBit(bank, IMR, pin, false);
    return 0;
}

int sysGpioIntClr(int bank, int pin) {
    if (!valid(bank, pin)) return -1;
    trace(__func__, __LINE__, bank, pin);
    BankLock lock;
    // A plain write of one bit: reading the register and writing it back would also clear the
    // other pins' pending bits.
    hwWrite32(reg(bank, ISR), 1u << pin);   // write 1 to clear
    return 0;
}

int sysGpioSetDir(int bank, int pin, int input) {
    if (!valid(bank, pin)) return -1;
    // The flag is inverted on its way to the register: input 1 clears the bit, input 0 sets it.
    modifyBit(bank, GDIR, pin, input == 0);   // direction bit set: output
    return 0;
}

uint32_t sysGpioReadDir(int bank) {
    if (bank < 0 || bank >= GPIO_BANKS) return static_cast<uint32_t>(-1);
    BankLock lock;
    return hwRead32(reg(bank, GDIR));
}

uint32_t sysGpioRead(int bank) {
    if (bank < 0 || bank >= GPIO_BANKS) return static_cast<uint32_t>(-1);
    BankLock lock;
    return hwRead32(reg(bank, DR));
}

int sysGpioWrite(int bank, uint32_t value) {
    if (bank < 0 || bank >= GPIO_BANKS) return -1;
    BankLock lock;
    hwWrite32(reg(bank, DR), value);
    return 0;
}

// ---- set-up and interrupt routine -------------------------------------------------------------

void sysGpioIsr(long bankIndex) {
    // Handlers may use floating point; on the host the context needs no saving.
    const int bank = static_cast<int>(bankIndex);
    GpioBankRec& b = banks[bank];
    uint32_t pending;
    {
        BankLock lock;
        // A masked pin can be pending too; the AND keeps it from being dispatched or acknowledged
        // here.
        pending = hwRead32(reg(bank, ISR)) & hwRead32(reg(bank, IMR));
    }
    traceValue(__func__, __LINE__, bank, -1, pending);
    for (int pin = 0; pin < GPIO_PINS_PER_BANK; ++pin) {
        if ((pending & (1u << pin)) == 0) continue;
        // Called with the lock released, so the handler's run time does not add to the time
        // interrupts are locked.
        if (b.handler[pin] != nullptr) b.handler[pin](b.argument[pin]);
        // Acknowledged also without a handler, or the line would stay up for ever.
        BankLock lock;
        hwWrite32(reg(bank, ISR), 1u << pin);
    }
}

void sysGpioInit() {
    for (int bank = 0; bank < GPIO_BANKS; ++bank) {
        GpioBankRec& b = banks[bank];
        {
            BankLock lock;
            b.base = bankBase(bank);
            b.freeMask = 0xFFFFFFFFu;
            b.irq[0] = 98 + 2 * bank;
            b.irq[1] = 99 + 2 * bank;
            for (int pin = 0; pin < GPIO_PINS_PER_BANK; ++pin) {
                b.usage[pin] = nullptr;
                b.handler[pin] = nullptr;
                b.argument[pin] = nullptr;
            }
            // Masked first, then old pending bits cleared, both before the lines are connected and
            // enabled below.
            hwWrite32(reg(bank, IMR), 0);
            hwWrite32(reg(bank, ISR), 0xFFFFFFFFu);
            if (bank == 0) {
                // The trigger inputs on GPIO1 bits 17 and 18 keep their own configuration.
                hwWrite32(reg(bank, EDGE_SEL), ~((1u << 17) | (1u << 18)));
                // Two-bit fields: pin 16 gets 2 (rising edge), pins 17 to 31 get 3 (falling edge).
                // The value counts for pins 17 and 18, which have no both-edge select.
                hwWrite32(reg(bank, ICR2), 0xFFFFFFFEu);
            } else {
                hwWrite32(reg(bank, EDGE_SEL), 0xFFFFFFFFu);
            }
        }
        for (int irq : b.irq) {
            if (irq < 0) continue;
            // Both lines of a bank get the same routine and index; sysGpioIsr looks at all 32 pins
            // whichever line fired.
            intConnect(INUM_TO_IVEC(irq), reinterpret_cast<VOIDFUNCPTR>(&sysGpioIsr),
                       static_cast<_Vx_usr_arg_t>(bank));
            intEnable(irq);
        }
    }
}

// ---- display ---------------------------------------------------------------------------------

int sysGpioShow() {
    for (int bank = 0; bank < GPIO_BANKS; ++bank) {
        for (int pin = 0; pin < GPIO_PINS_PER_BANK; ++pin) {
            if (banks[bank].freeMask & (1u << pin)) continue;
            int mode = sysGpioGetTriggerLevel(bank, pin);
            const char* usage = banks[bank].usage[pin];
            std::printf("gpio[%d] pin[%02d] attr[%s] usage[%s]\n", bank + 1, pin,
                        kModeNames[mode >= 0 && mode <= 4 ? mode : 0], usage ? usage : "N/A");
        }
    }
    return 0;
}

// The registers are read once, up front, so the pin table and the hexadecimal lines show the same
// values however long the printing takes.
int imx6GpioDump() {
    uint32_t data[GPIO_BANKS];
    uint32_t dir[GPIO_BANKS];
    for (int bank = 0; bank < GPIO_BANKS; ++bank) {
        data[bank] = sysGpioRead(bank);
        dir[bank] = sysGpioReadDir(bank);
    }
    std::printf("\n\rGP1        GP2        GP3        GP4        GP5        GP6        GP7\n\r");
    for (int pin = 0; pin < GPIO_PINS_PER_BANK; ++pin) {
        for (int bank = 0; bank < GPIO_BANKS; ++bank)
            std::printf("%02d %s %d    ", pin, (dir[bank] >> pin) & 1u ? "->" : "<-",
                        static_cast<int>((data[bank] >> pin) & 1u));
        std::printf("\n\r");
    }
    for (int bank = 0; bank < GPIO_BANKS; ++bank)
        std::printf("GPIO_%02d = 0x%08x, DIR = 0x%08x\n\r", bank + 1, data[bank], dir[bank]);
    return 0;
}

int GetTheSensori2cVoltage() {
    constexpr int kSensorSupplyPin = 3 * 32 + 5;
    SetPinDirection(kSensorSupplyPin, 1);
    return GetPinState(kSensorSupplyPin);
}
