// The diagnostics record: lifetime counters of resets, power-ups and card writes, kept
// in "/sd0:0/Config/diagdata.bin" (48 bytes, packed, little-endian, CRC-16 of bytes
// 0..43 at 46). Changes stay in RAM until the next bUpdateDiagFlash.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct RAM_DIAGS {
    uint32_t word0;             // 1 at defaulting; not validated
    uint16_t format1;           // 0xD001
    uint16_t format2;           // 52
    uint32_t totalResets;       // every parameter load (K406 "Total Reset Counts")
    uint16_t powerUps;          // K406 "Power Up Counts"
    uint16_t powerOnWrites;     // successful writes of the power-on set
    uint16_t backupWrites;      // successful writes of the custom set
    uint8_t reserved18[6];
    uint32_t flashWrites;       // writes of this file
    uint8_t reserved28[16];
    uint16_t reserved44;        // outside the CRC
    uint16_t crc;               // CRC-16 of bytes 0..43
};
#pragma pack(pop)
static_assert(sizeof(RAM_DIAGS) == 48);
static_assert(offsetof(RAM_DIAGS, format1) == 4 && offsetof(RAM_DIAGS, format2) == 6 &&
              offsetof(RAM_DIAGS, totalResets) == 8 && offsetof(RAM_DIAGS, powerUps) == 12 &&
              offsetof(RAM_DIAGS, powerOnWrites) == 14 && offsetof(RAM_DIAGS, backupWrites) == 16 &&
              offsetof(RAM_DIAGS, flashWrites) == 24 && offsetof(RAM_DIAGS, reserved44) == 44 &&
              offsetof(RAM_DIAGS, crc) == 46);

extern RAM_DIAGS gRamDiags;

// Reads the file into gRamDiags: 1 when all 48 bytes were read, else 0.
int ReadDiagParam();
// Stores the CRC and writes the 48 bytes (under a temporary name, then renamed): 1 when
// all were written, else 0 with the file as it was.
int WriteDiagParam();
// Raises the file-write counter, then WriteDiagParam.
int bUpdateDiagFlash();
// Defaults in RAM only: word 1, the format words, power-ups 1, the rest 0. Returns 1.
int DefaultDiagnostics();
uint16_t CalculateCRCDiag();
// The load at start: a valid file counts one more power-up, anything else is replaced
// by the defaults; the file is written in both cases.
void LoadDiagnosticsFromFlash();
