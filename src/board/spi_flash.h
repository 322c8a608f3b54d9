// Driver of the 2 MB SPI NOR flash on ECSPI1, chip select 0: an SST25 (byte and
// auto-address-increment word program) or an SST26 (256-byte page program), told
// apart by the JEDEC id. Everything is polled; no interrupts, no DMA.
//
// There is no lock: the controller and the transfer buffers are shared, and every
// caller (start-up, the process task, shell commands) runs these one at a time. Long
// writes yield with taskDelay so that other tasks run meanwhile.
//
// Every call returns 0 on success and -1 on bad arguments, a failed transfer or a
// busy bit that does not clear within its poll budget.
#pragma once

#include <cstdint>

constexpr uint32_t SPI_FLASH_SIZE = 0x200000;
constexpr uint32_t SPI_FLASH_SECTOR_SIZE = 4096;
constexpr uint32_t SPI_FLASH_SECTORS = SPI_FLASH_SIZE / SPI_FLASH_SECTOR_SIZE;
constexpr uint32_t SPI_FLASH_PAGE_SIZE = 256;

// 0 SST25, 1 SST26, 2 not yet identified.
extern uint32_t SpiFlashDeviceType;
// Manufacturer, memory type and capacity bytes of the JEDEC id, then a zero.
extern char FlashIDStr[4];
extern const uint32_t sysEcspiBase[5];
// Last progress percentage printed by the block writers.
extern uint32_t g_PercentSPIComplete;

// Master mode on `chipSelect`, serial clock about 20 MHz, SPI mode 0. Returns 0.
int sysEcspiInit(int controller, int chipSelect);
// One chip-select-framed exchange of n bytes (1..256) in FIFO words: the first word
// carries n mod 4 low-order bytes when n is not a multiple of 4, every other word four
// bytes most significant first. Either buffer may be null. A transfer that does not
// complete within the poll budget is -1.
int sysEcspiXfer(int controller, const uint32_t* tx, uint32_t* rx, int n);
void sysEcspiDelay();

// Packs `n` bytes into FIFO words in that order; returns the word count.
int PackPartial(const uint8_t* bytes, int n, uint32_t* words);
// Unpacks `n` bytes from FIFO words into memory order.
void UnpackPartial(const uint32_t* words, int n, uint8_t* bytes);
// Four bytes into one word, the first most significant.
uint32_t FlashPacker(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

int sysSpiFlashReadID();
int sysSpiFlashCmdSend(uint8_t command);
// The status byte, or -1 when the transfer fails.
int sysSpiFlashStaRegRead();
int sysSpiFlashRead(uint32_t offset, uint32_t length, void* buffer);
// One 4 KB sector; size must be 4,096 and offset sector-aligned.
int sysSpiFlashBlockErase(uint32_t offset, uint32_t size);
// Sector after sector; offset and length multiples of 4,096, length > 0.
int sysSpiFlashErase(uint32_t offset, uint32_t length);
// The whole chip (0xC7, or with legacy the older 0x60), waiting for the end. -1 also
// when the chip does not take the command.
int sysSpiFlashChipErase(int legacy);
int sysSpiFlashByteProgram(uint32_t offset, uint8_t value);
// Block write into erased flash.
int sysSpiFlashWrite(uint32_t offset, uint32_t length, const void* data);
int sysSpiFlashWriteSST26(uint32_t offset, uint32_t length, const void* data);
int sysSpiPageWriteSST26(uint32_t offset, uint32_t length, const uint8_t* data);
int SST26WaitForEmpty();
int SST26WaitForWriteDone();

// -1 when the chip is not an SST25 (an old application cannot drive it), else 0.
int IsFlashHwConflicForOldApp();

// Debug accessors of the flash controller.
int IsEspiPortIdleNow();
int GetTxCounterDebug();
int GetRxCounterDebug();
int WipeTxCounterDebug();
int UpdateESPI_ChipSelectDelay(int delay);
int UpdateESPI_IdleCLKDataDelay(int period);
int AlwaysHappy_default_callback();
