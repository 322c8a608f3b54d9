// The GPIO layer: every discrete signal of the board is a pin of the seven i.MX6 GPIO
// banks. Pin number = bank x 32 + bit, banks 1 to 7, so pins run from 32 (GPIO1 bit 0)
// to 255 (GPIO7 bit 31); the bank operations take the bank index 0-6 and the bit 0-31.
//
// Every register access of a bank happens under the bank's interrupt-safe lock, so
// tasks and interrupt handlers may drive pins of one bank at any time. Handlers run at
// interrupt level, one pin after another in ascending order within a bank. Pin
// operations allocate nothing and never block.
#pragma once

#include <cstdint>

constexpr int GPIO_BANKS = 7;
constexpr int GPIO_PINS_PER_BANK = 32;

// Trigger modes: 0 low level, 1 high level, 2 rising edge, 3 falling edge, 4 both
// edges (the both-edge select, which overrides the others).
enum GpioTriggerMode : int {
    GPIO_LOW_LEVEL = 0, GPIO_HIGH_LEVEL = 1, GPIO_RISING_EDGE = 2, GPIO_FALLING_EDGE = 3,
    GPIO_BOTH_EDGES = 4,
};

typedef void (*GPIO_ISR)(void* argument);

// When set, the interrupt layer traces each operation to the kernel log.
extern int sysGpioIsrDB;

// ---- by pin number (no range check: callers pass valid pins) ----
// Direction 1 makes the pin an input, any other value an output.
void SetPinDirection(int pin, int direction);
void SetGpioPin(int pin);
void ClrGpioPin(int pin);
int GetPinState(int pin);       // 0 or 1: the pad level of an input, the drive of an output
int GetGpioIsrState(int pin);   // 0 or 1: the pending-interrupt bit
// Claims the pin under `usage`, installs the handler and sets the trigger mode; the
// interrupt stays masked until sysGpioIntEn. 0, or -1 when the pin is already claimed
// (the first owner keeps it) or a later step fails (the claim is undone).
int RegGpioIsr(int pin, int mode, GPIO_ISR handler, void* argument, const char* usage);

// ---- by bank index 0-6 and bit 0-31; -1 when out of range ----
int sysGpioAlloc(int bank, int pin, const char* usage);   // -1 when already claimed
int sysGpioFree(int bank, int pin);
int sysGpioIsrInstall(int bank, int pin, GPIO_ISR handler, void* argument);   // -1 when one is installed
int sysGpioSetTriggerLevel(int bank, int pin, int mode);
int sysGpioGetTriggerLevel(int bank, int pin);
int sysGpioIntEn(int bank, int pin);
int sysGpioIntDis(int bank, int pin);
int sysGpioIntClr(int bank, int pin);
int sysGpioSetDir(int bank, int pin, int input);   // non-zero: input
uint32_t sysGpioReadDir(int bank);
uint32_t sysGpioRead(int bank);
int sysGpioWrite(int bank, uint32_t value);

// Start-up set-up of all banks: nothing claimed, interrupts masked and acknowledged,
// both-edge select on every pin but GPIO1 bits 17 and 18, the bank interrupts
// connected and enabled.
void sysGpioInit();
// The interrupt routine of a bank (the argument is the bank index).
void sysGpioIsr(long bank);

int sysGpioShow();
int imx6GpioDump();

// Pin multiplexing and pad settings of the board, run first at start.
void sysIomuxConfig();
// The SD card pads in their low state.
void SetSDCardPins();
// The image sensor's I2C supply indicator (GPIO3 bit 5, made an input): 1 or 0.
int GetTheSensori2cVoltage();

