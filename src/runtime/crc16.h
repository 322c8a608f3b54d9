// CRC-16 of the stored records, files, flash headers and transfer frames: polynomial
// 0x1021, initial value 0, most significant bit first, no reflection, no final XOR
// ("123456789" gives 0x31C3). The CRC of a crcFile header is the reflected form
// (see crc_file.h).
#pragma once

#include <cstdint>

// Entry n is the CRC of the byte n shifted through the polynomial (entry 1 is 0x1021).
extern const uint32_t crcTable[256];

// CRC of the bytes; 0 for length 0.
uint16_t CalculateCRC16(const void* data, uint32_t length);

// The same CRC, used by the diagnostics, OEM, keyboard, factory and acquisition files.
uint16_t CalculateCRC(const void* data, uint32_t length);

// Continues a CRC over one more chunk (start with 0): the CRC of chunks in turn equals
// the CRC of their concatenation.
uint16_t CalculateRunningCRC16(const void* data, uint16_t crc, uint32_t length);

// Bitwise form of the same CRC from the given initial value (callers pass 0).
uint16_t f_Calc16BitCRC(const void* data, uint32_t length, uint16_t initial);

// CRC of a whole file read into memory at once. Returns 0 when the file cannot be
// opened, its size cannot be read or no buffer can be had ("CalculateFileCRC16: malloc
// failure!\n" is printed then). An empty file's CRC is 0 as well, so a caller that must
// tell failure apart passes `ok`: it receives 1 when the CRC was computed, else 0.
uint16_t CalculateFileCRC16(const char* path, int* ok = nullptr);
