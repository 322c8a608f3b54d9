// Whole-file LZO1X-1 compression behind a fixed 336-byte header, and its restore.
// Target-shell tools.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct LZO_FILE_HEADER {
    char dir[260];          // the input file's folder, "." when the path has no "/"
    char name[32];          // the input file's name, zero-terminated
    uint32_t orgSize;       // little-endian
    uint32_t lzoSize;
    uint16_t orgCrc;        // CRC-16 (CalculateCRC16) of the original data
    uint16_t lzoCrc;        // of the compressed data
    uint8_t reserved[32];   // zeros
};
#pragma pack(pop)
static_assert(offsetof(LZO_FILE_HEADER, name) == 260);
static_assert(offsetof(LZO_FILE_HEADER, orgSize) == 292);
static_assert(offsetof(LZO_FILE_HEADER, lzoSize) == 296);
static_assert(offsetof(LZO_FILE_HEADER, orgCrc) == 300);
static_assert(offsetof(LZO_FILE_HEADER, lzoCrc) == 302);
static_assert(offsetof(LZO_FILE_HEADER, reserved) == 304);
static_assert(sizeof(LZO_FILE_HEADER) == 336);

// 0; -3 the library's initialisation check failed; -2 compression failed; -1 the output
// is not smaller than the input. dst holds at least len + len / 16 + 67 bytes.
int minilzo_compress(const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t* outLen);

// 0; -3 initialisation check; 1 decompression failed. *len is dst's size on entry and
// the restored length on return.
int minilzo_decompress(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t* len);

// Compresses a file (input path of at most 32 characters). Returns the bytes written,
// 0 on failure.
uint32_t minilzo_compressFile(const char* input, const char* output);

// Restores a file. A null output takes the name stored in the header, without any
// folder part, in the input file's own folder. Returns the bytes restored, 0 on failure.
uint32_t minilzo_decompressFile(const char* input, const char* output);

// Self test on a block of 0x55 bytes (0 = 131,072). 0 passed; -1 compression, -2
// decompression failed; -3 the data differ.
int testLZO(uint32_t blockSize);
