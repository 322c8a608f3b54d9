// The liquid-lens driver chip on the expansion bus: I2C driven in software on GPIO3,
// clock on bit 21 and data on bit 22, device address 0xEE/0xEF. Registers: 2 the
// temperature reading, 3 output control (3 on, 0 off), 4 and 5 the 10-bit voltage DAC
// (bits 0-1 and 2-9), 9 update (2 applies), 10 temperature-sensor select (bit 7
// internal, bit 6 external).
//
// Every transaction masks interrupts from its start to its stop, so a lens update
// from the focus task and a temperature read from diagnostics never interleave.
#pragma once

#include <cstdint>

constexpr uint32_t LENS_SCL_BIT = 1u << 21;
constexpr uint32_t LENS_SDA_BIT = 1u << 22;
constexpr uint8_t LL_DRIVER_WRITE = 0xEE;
constexpr uint8_t LL_DRIVER_READ = 0xEF;

// Bus delays in 0.1 us (half and quarter bit).
extern int ExpanderI2CDelayValue_Half;
extern int ExpanderI2CDelayValue_Qtr;
// When set, the transactions print their acknowledge failures.
extern int gExpStatus;
// The temperature watch task runs while this is 1.
extern int DoLLTempLoop;
// Written to registers 3 to 10 at start-up.
extern const uint8_t LLInitRegsValues[8];

// ---- bus primitives ----
void ExSerial_InitIO();
void ExSerial_Start();
void ExSerial_ReStart();
void ExSerial_Stop();
void ExSerial_DataDirection(int out);
void ExSerial_SendBit(int bit);
void ExSerial_SendBitPrepRestart(int bit);   // leaves the clock high
int ExSerial_ReadBit();
int ExSerial_Send8Bits(uint8_t byte);          // the acknowledge bit, 0 = acknowledged
int ExSerial_Send8Bits_PreStart(uint8_t byte);
uint8_t ExSerial_Read8Bits(int last);
void ExSerialHalfDelay();
void ExSerialQtrDelay();
void SetupI2CPinsForBitBang();
void Setup400KhzSclRate();
void SetupLLDriverSclRate();

// ---- transactions: 0, or -1 on a missing acknowledge ----
int WriteLLReg(uint8_t reg, uint8_t value);
int WriteLLRegSet(uint8_t reg, const uint8_t* bytes, int count);   // low 8 bits of count
int ReadLLReg(uint8_t reg, uint8_t* out);
int ReadLLRegSet(uint8_t reg, uint8_t* buffer, int count);

// ---- chip operations ----
int InitTheLLDriverChip();
int UpdateLensVoltage(uint32_t dac);   // -1 above 1023 (nothing sent)
int EnableLLChipOut();
int DisableLLChipOut();
int SelectExternalTempLLDriver();
int SelectIntenalTempLLDriver();
uint8_t ReadLLTempReg();               // register 2; 0 when the read fails
int InitExpansionI2C();                // 0

// ---- shell ----
int TestReadOfLLTemp();
int TestReadLLReg(int reg);
int testReadLLRegSet();
int WatchLLTemp();
int WatchLLTempLoop();
int stopWatchLLTemp();
// Registers the shell commands above (once, at start). 0, or -1 when a name is taken.
int LensBusShellRegister();
