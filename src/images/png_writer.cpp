/*
 * Builds a complete grey PNG in one malloc'd buffer whose size is computed before anything is
 * written. png_write walks the image in groups of rows, and write_idat turns each group into one
 * chunk holding one stored block. The chunks together carry a single zlib stream, so the running
 * Adler-32 passes from one write_idat call to the next and they must run in row order. The chunk
 * writers check no bounds and rely on that size. The clock values and the CRC table are globals
 * shared by all calls.
 */
#include "images/png_writer.h"

#include <cstdlib>
#include <cstring>

#include "runtime/debug_log.h"

INT_TIME_UNIT g_PNG_Start;
INT_TIME_UNIT g_PNG_Stop;
int gPNGDebugEnabled;
int crc_table_computed;

namespace {

uint32_t crcTable[256];
constexpr uint32_t kMaxWidth = 32767;     // a row plus its filter byte fits one stored block
constexpr uint32_t kAdlerBase = 65521;
constexpr uint32_t kAdlerRun = 5550;       // bytes between reductions (the sums stay in 32 bits)

void put32be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// At the widest accepted row, 32767, this gives 32768 / 32768 = 1, so it is never 0 for an
// accepted width. A chunk's rows total at most 32768 bytes, which fits the 16-bit LEN.
uint32_t rowsPerChunk(uint32_t width) { return 32768 / (width + 1); }

}  // namespace

int PNG_EnableDebug(int on) {
    int was = gPNGDebugEnabled;
    gPNGDebugEnabled = on ? 1 : 0;
    return was;
}

void make_crc_table() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // For n = 128, seven shifts bring the bit down to 1 and the eighth yields 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crcTable[n] = c;
    }
    crc_table_computed = 1;
}

// Takes and returns the raw register: callers seed it with all ones and invert the result.
uint32_t update_crc(uint32_t crc, const uint8_t* data, uint32_t length) {
    if (!crc_table_computed) make_crc_table();
    uint32_t c = crc;
    for (uint32_t i = 0; i < length; ++i) c = crcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c;
}

uint32_t add_crc(uint8_t* chunk, uint32_t length) {
    put32be(chunk + length, update_crc(0xFFFFFFFFu, chunk, length) ^ 0xFFFFFFFFu);
    return 4;
}

uint32_t adler(uint32_t value, const uint8_t* data, uint32_t length) {
    uint32_t a = value & 0xFFFF, b = value >> 16;
    while (length) {
        uint32_t n = length < kAdlerRun ? length : kAdlerRun;
        length -= n;
        for (uint32_t i = 0; i < n; ++i) {
            a += data[i];
            b += a;
        }
        data += n;
        // From reduced sums, 5550 bytes of 255 bring b to at most 4,291,727,895, just below 2^32.
        a %= kAdlerBase;
        b %= kAdlerBase;
    }
    return (b << 16) | a;
}

uint32_t write_signature(uint8_t* buf) {
    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::memcpy(buf, kSignature, 8);
    return 8;
}

uint32_t write_ihdr(uint8_t* buf, uint32_t width, uint32_t height) {
    put32be(buf, 13);
    std::memcpy(buf + 4, "IHDR", 4);
    put32be(buf + 8, width);
    put32be(buf + 12, height);
    buf[16] = 8;   // bit depth
    buf[17] = 0;   // grey
    buf[18] = 0;   // deflate
    buf[19] = 0;   // adaptive filtering (every row uses filter 0)
    buf[20] = 0;   // no interlace
    // The CRC covers 17 bytes, the type and 13 data bytes, but not the length field.
    return 8 + 13 + add_crc(buf + 4, 17);
}

uint32_t write_iend(uint8_t* buf) {
    put32be(buf, 0);
    std::memcpy(buf + 4, "IEND", 4);
    return 8 + add_crc(buf + 4, 4);
}

uint32_t write_plte(uint8_t* buf) {
    put32be(buf, 768);
    std::memcpy(buf + 4, "PLTE", 4);
    for (int i = 0; i < 256; ++i) buf[8 + 3 * i] = buf[9 + 3 * i] = buf[10 + 3 * i] = static_cast<uint8_t>(i);
    return 8 + 768 + add_crc(buf + 4, 772);
}

uint32_t adler_crc(uint32_t* adlerValue, uint8_t* chunkStart, uint32_t headerLength, uint32_t rowDataLength,
                   int last) {
    uint8_t* rows = chunkStart + headerLength;
    *adlerValue = adler(*adlerValue, rows, rowDataLength);
    uint32_t appended = 0;
    if (last) {
        put32be(rows + rowDataLength, *adlerValue);
        appended = 4;
    }
    // The Adler-32 must already be in place, because it is chunk data and the CRC covers it.
    uint32_t crc = update_crc(0xFFFFFFFFu, chunkStart, headerLength + rowDataLength + appended);
    put32be(rows + rowDataLength + appended, crc ^ 0xFFFFFFFFu);
    return appended + 4;
}

uint32_t write_idat(uint8_t* buf, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t rowLength,
                    uint32_t firstRow, uint32_t rows, uint32_t* adlerValue) {
    const bool first = firstRow == 0;
    const bool last = firstRow + rows >= height;
    const uint32_t stored = rows * (width + 1);
    uint8_t* type = buf + 4;
    std::memcpy(type, "IDAT", 4);
    uint8_t* p = type + 4;
    if (first) {
        *p++ = 0x78;   // deflate, 32 KiB window, no preset dictionary
        *p++ = 0x01;
    }
    *p++ = last ? 1 : 0;                        // stored block, final mark on the last
    p[0] = static_cast<uint8_t>(stored);        // LEN, NLEN (little-endian)
    p[1] = static_cast<uint8_t>(stored >> 8);
    // NLEN is the complement of LEN: 32700 (0x7FBC) is stored as BC 7F 43 80.
    p[2] = static_cast<uint8_t>(~stored);
    p[3] = static_cast<uint8_t>(~stored >> 8);
    p += 4;
    // Counted from the type: 11 bytes in the first chunk, 9 in the others.
    const uint32_t header = static_cast<uint32_t>(p - type);
    for (uint32_t r = 0; r < rows; ++r) {
        *p++ = 0;   // filter: none
        std::memcpy(p, pixels + size_t(firstRow + r) * rowLength, width);
        p += width;
    }
    uint32_t tail = adler_crc(adlerValue, type, header, stored, last ? 1 : 0);
    // The length field excludes the type, hence the minus 4. A last chunk of 19 rows at width 99
    // gives 9 - 4 + 1900 + 4 = 1909.
    uint32_t dataLength = header - 4 + stored + (last ? 4 : 0);
    put32be(buf, dataLength);
    return 4 + header + stored + tail;
}

void png_write(const uint8_t* pixels, uint32_t width, uint32_t, uint32_t height, tagpng_imagedata* result) {
    if (!result) return;
    result->data = nullptr;
    result->size = 0;
    if (!pixels) return;
    JovGetClockWrapper(&g_PNG_Start);
    // Must precede the divisions below, since a larger width would make perChunk 0.
    if (width == 0 || height == 0 || width > kMaxWidth) return;
    const uint32_t perChunk = rowsPerChunk(width);
    const uint32_t full = height / perChunk, rest = height % perChunk;
    // Each chunk adds 17 bytes: length, type, block header and CRC. The 68 covers signature 8,
    // IHDR 25, IEND 12, zlib header 2, Adler-32 4 and the short chunk's 17. Width 99 and height
    // 1000 give 1900 + 3 * 32717 + 68 = 100119.
    const size_t size = size_t{width + 1} * rest + size_t{full} * ((size_t{width} + 1) * perChunk + 17) + 68;
    auto* buf = static_cast<uint8_t*>(std::malloc(size));
    if (!buf) return;
    uint32_t at = write_signature(buf);
    at += write_ihdr(buf + at, width, height);
    uint32_t adlerValue = 1;
    for (uint32_t row = 0; row < height; row += perChunk) {
        uint32_t rows = height - row < perChunk ? height - row : perChunk;
        at += write_idat(buf + at, pixels, width, height, width, row, rows, &adlerValue);
    }
    at += write_iend(buf + at);
    result->data = buf;
    // Uses the bytes written, as the buffer has 17 to spare when height is a multiple of perChunk.
    result->size = at;
    JovElapsedTimeWrapper(&g_PNG_Stop, &g_PNG_Start);
    if (gPNGDebugEnabled)
        DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_INFO, "PNG elapsed time %ld.%06ld\n", static_cast<long>(g_PNG_Stop.seconds),
                    static_cast<long>(g_PNG_Stop.useconds));
}

void png_write_wrapper(const uint8_t* pixels, uint32_t width, uint32_t ignored, uint32_t height,
                       tagpng_imagedata* result) {
    png_write(pixels, width, ignored, height, result);
}

// A refused png_write leaves the previous encode's time here.
long Get_PNGTimeInSeconds() { return static_cast<long>(g_PNG_Stop.seconds); }
long Get_PNGTimeInuSeconds() { return static_cast<long>(g_PNG_Stop.useconds); }
