// The reader's PNG writer for 8-bit grey images. It does not compress: the rows go into
// the zlib stream as stored deflate blocks, one block per IDAT chunk, so that an encode
// costs little more than a copy and two checksums (CRC-32 per chunk, Adler-32 over the
// rows). The result is an ordinary PNG any decoder reads.
//
// File: signature; IHDR (width, height, depth 8, colour type 0); IDAT chunks of
// R = 32768 / (width + 1) rows each (the last one shorter), each row a filter byte 0 and
// its pixels, the first chunk opening the zlib stream (0x78 0x01) and the last closing
// it (final-block mark, Adler-32); IEND. About (width + 1) x height bytes plus 17 per
// chunk.
//
// It runs on the caller's task and allocates the result, which the caller frees. The
// CRC table is built on first use (idempotent, so two first uses at once are harmless).
#pragma once

#include <cstdint>

#include "runtime/clock.h"

// The encoded file: allocated by the writer (malloc), owned and freed by the caller.
struct tagpng_imagedata {
    uint8_t* data;
    uint32_t size;       // bytes of the file
};

extern INT_TIME_UNIT g_PNG_Start;   // clock at the start of the last encode
extern INT_TIME_UNIT g_PNG_Stop;    // elapsed time of the last encode
extern int gPNGDebugEnabled;        // logs each encode's time (target shell)
extern int crc_table_computed;

// Shell command: switches the timing log on (non-zero) or off; returns the old state.
int PNG_EnableDebug(int on);

// Encodes width x height pixels (row length = width). On return result->data is the
// file and result->size its length; data is null and size 0 when the pixel pointer is
// null, the width or height is 0, the width is 32,768 or more (a row would not fit a
// stored block) or the buffer could not be allocated.
void png_write_wrapper(const uint8_t* pixels, uint32_t width, uint32_t ignored, uint32_t height,
                       tagpng_imagedata* result);
void png_write(const uint8_t* pixels, uint32_t width, uint32_t ignored, uint32_t height, tagpng_imagedata* result);

// The parts of the last encode's elapsed time.
long Get_PNGTimeInSeconds();
long Get_PNGTimeInuSeconds();

// Chunk writers: each writes at buf and returns the bytes written.
uint32_t write_signature(uint8_t* buf);
uint32_t write_ihdr(uint8_t* buf, uint32_t width, uint32_t height);
// One IDAT chunk of `rows` rows from firstRow; *adler runs across the chunks (start 1).
uint32_t write_idat(uint8_t* buf, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t rowLength,
                    uint32_t firstRow, uint32_t rows, uint32_t* adler);
uint32_t write_iend(uint8_t* buf);
// A 256-entry grey palette chunk (nothing in the reader uses it).
uint32_t write_plte(uint8_t* buf);
// Appends the CRC of the chunk type and data (`length` bytes from `chunk`); returns 4.
uint32_t add_crc(uint8_t* chunk, uint32_t length);
uint32_t update_crc(uint32_t crc, const uint8_t* data, uint32_t length);
void make_crc_table();
// The CRC of an IDAT chunk (type and block header, headerLength bytes from chunkStart,
// then rowDataLength bytes of rows), advancing *adler over the rows; with last the
// Adler-32 is appended after the rows. The CRC follows. Returns the bytes appended.
uint32_t adler_crc(uint32_t* adler, uint8_t* chunkStart, uint32_t headerLength, uint32_t rowDataLength, int last);
// Adler-32 of a buffer continued from `adler`.
uint32_t adler(uint32_t adler, const uint8_t* data, uint32_t length);
