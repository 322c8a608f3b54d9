// Control of the board stand-in from outside the firmware: what a test, the target
// shell or the start-up of the reader changes on the board (input pins, die
// temperature, the SPI flash chip and its file, resets) and can observe.
//
// How it works. The models come up lazily, at the first register access or control
// call, in the state the bootloader leaves the board in when it starts the kernel
// (ARM PLL locked at 792 MHz, global timer running, all else at its reset value). A soft
// reset restarts the process with the same arguments (re-exec), keeping the reset
// controller's general-purpose register 1 (passed in the environment) and the flash
// file; everything else starts again from power-on. Calls here may come from any
// thread; they never run firmware code.
//
// Model time is the kernel clock (vxClockNs): busy bits, lock bits and timer counts
// move with it, so they stand still until the kernel runs, and on the virtual clock
// they move only while every task waits (code that polls them runs on the real clock).
#pragma once

#include <cstdint>

enum class HwFlashChip { SST25, SST26 };

// Which chip sits on ECSPI1 chip select 0 (default SST26). Takes effect at once; the
// contents stay.
void hwFlashSetChip(HwFlashChip chip);
HwFlashChip hwFlashChip();

// Backs the SPI flash with a 2 MiB file (created filled with 0xFF when missing, or
// extended with 0xFF when shorter). Every program and erase is written through, so the
// contents survive a restart. Without a file the flash lives in memory. Returns 0, or
// -1 when the file cannot be opened or mapped (the flash then keeps its old backing).
int hwFlashAttach(const char* path);
// The attached file, or "" when the flash lives in memory.
const char* hwFlashPath();
// A copy of flash bytes as stored (no bus cycles, no busy time). Returns false when the
// range leaves the 2 MiB.
bool hwFlashPeek(uint32_t offset, void* buffer, uint32_t length);

// Input pins seen from outside: drive a pad low (`high` false) or release it, so it is
// high unless the bank drives it low or a device pulls it. At a given kernel clock
// time (vxClockNs) for timed edges; a time already past applies at once.
void hwPinDrive(unsigned pin, bool high);
void hwPinDriveAt(unsigned pin, bool high, uint64_t timeNs);
// The pad level now.
bool hwPinLevel(unsigned pin);

// Die temperature the temperature monitor measures, degrees Celsius (default 40).
void hwSetDieTemperature(double celsius);
double hwDieTemperature();

// The eMMC card behind the fourth SD host controller (1 GiB, 512-byte blocks). Its
// blocks live in a sparse file once attached (created holding a formatted boot sector
// when missing), else in memory. 0, or -1 when the file cannot be opened.
int hwSdCardAttach(const char* path);
// Faults: the next `count` block read or write commands time out; a block that reads
// back damaged (one byte changed) from now on; both cleared.
void hwSdCardFailCommands(int count);
void hwSdCardBadBlock(uint64_t block);
void hwSdCardClearFaults();
// A copy of a block as stored (512 bytes); false beyond the card.
bool hwSdCardPeek(uint64_t block, void* buffer);
// Commands the card has been sent since power-on.
int hwSdCardCommands();

// The core's auxiliary control register (CP15 c1, c0, 1), which the core's own
// instructions read and write on the board.
uint32_t hwCp15AuxControlRead();
void hwCp15AuxControlWrite(uint32_t value);

// The ARM core clock as the clock registers select it, in Hz.
uint64_t hwArmClockHz();

// True when this process started from a soft reset (hwSoftReset), false at power-on.
bool hwStartedBySoftReset();
// Soft reset: restarts the process (same executable, same arguments) keeping the reset
// controller's general-purpose register 1 and the flash file. Does not return; -1 is
// returned only when the restart itself fails.
int hwSoftReset();
// Power cycle: the same restart, but everything volatile is lost (the register too);
// the flash keeps its file and chip.
int hwPowerCycle();

// Registers the control calls above as target-shell commands (once, at start):
//   hwSetTemp celsius      the die temperature, whole degrees
//   hwPinDrive pin, high   an input pin from outside (0 pulls it low, 1 releases it)
//   hwPinLevel pin         the pad level, 0 or 1
//   hwSoftReset            restart keeping the reset controller's register
//   hwPowerCycle           restart from power-on
//   hwLensTemp celsius     the lens temperature both lens-driver sensors read
//   hwLensShow             prints the lens code and focus; returns the code (-1: no lens)
//   hwLensCodeFor mm       the code that focuses on mm now (hw/sensors.h)
// Returns 0, or -1 when the shell already holds another function by one of the names.
int hwShellRegister();
