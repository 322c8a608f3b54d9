/*
 * Builds an 8-bit grey BMP in memory and writes it to a file. GetImgSize computes the size and
 * stores the dimensions in the shared header template, ReadImg then produces the bytes from
 * header, palette and pixels, and sendFile2Host stores them. GetImgSize must therefore run before
 * ReadImg for the same image, and two dumps must not overlap, or one would carry the other's
 * dimensions.
 */
#include "board/debug_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>


uint8_t gTestImgHeader[DEBUG_BMP_HEADER] = {
    'B', 'M', 0, 0, 0, 0,   // file size
    0, 0, 0, 0,             //
    0x36, 0x04, 0, 0,       // pixels at 1,078
    40, 0, 0, 0,            // information header
    0, 0, 0, 0,             // width
    0, 0, 0, 0,             // height
    1, 0, 8, 0,             // one plane, 8 bits per pixel
};

namespace {

// Writes the lowest byte first, as BMP requires, whatever the processor's byte order.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void say(const char* text) {
    std::printf("%s", text);
    std::fflush(stdout);
}

}  // namespace

uint8_t* DebugBmpBuild(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t* size) {
    *size = GetImgSize(width, height);
    std::printf("File Size=%d\r\n", static_cast<int>(*size));
    std::fflush(stdout);
    if (*size > DEBUG_BMP_MAX) {
        say("File Too Large   FAIL\r\n");
        return nullptr;
    }
    auto* file = static_cast<uint8_t*>(std::malloc(*size));
    if (!file) {
        say("\r\nMEMORY FAILURE\r\n");
        return nullptr;
    }
    say("Generating File ...");
    ReadImg(0, file, *size, pixels, width, height);
    return file;
}

// For 754 x 480 the width becomes 752 and the size 752 x 480 + 1,078 = 362,038.
uint32_t GetImgSize(uint32_t width, uint32_t height) {
    uint32_t w4 = width & ~3u;
    uint32_t size = w4 * height + DEBUG_BMP_PIXELS;
    put32(gTestImgHeader + 2, size);
    put32(gTestImgHeader + 18, w4);
    put32(gTestImgHeader + 22, height);
    return size;
}

uint8_t GetTestImgGreyPalette(uint32_t offset) {
    if (offset < DEBUG_BMP_HEADER || offset >= DEBUG_BMP_PIXELS) return 0;
    uint32_t k = offset - DEBUG_BMP_HEADER;
    // Offset 58 is k = 4, the start of entry 1, so offsets 58 to 60 return 1 and offset 61 returns
    // 0.
    return k % 4 == 3 ? 0 : static_cast<uint8_t>(k / 4);
}

uint32_t ReadImg(uint32_t offset, uint8_t* buffer, uint32_t length, const uint8_t* pixels, uint32_t width,
                 uint32_t height) {
    if (!buffer) return 0;
    const uint32_t w4 = width & ~3u;
    const uint32_t size = w4 * height + DEBUG_BMP_PIXELS;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t k = offset + i;
        if (k < DEBUG_BMP_HEADER) {
            buffer[i] = gTestImgHeader[k];
        } else if (k < DEBUG_BMP_PIXELS) {
            buffer[i] = GetTestImgGreyPalette(k);
        } else if (k < size && pixels && w4) {
            // File rows run bottom-up.
            uint32_t p = k - DEBUG_BMP_PIXELS;
            // Steps through the source by its full width, not the cut one. For 754 x 480, p = 0
            // reads the start of row 479 and p = 752 the start of row 478; the last two pixels of
            // each row are skipped.
            buffer[i] = pixels[(height - 1 - p / w4) * width + p % w4];
        } else {
            buffer[i] = 0;
        }
    }
    return length;
}

int sendFile2Host(const char* path, const uint8_t* data, uint32_t length) {
    FILE* f = path ? std::fopen(path, "wb") : nullptr;
    if (!f) return -1;
    bool ok = std::fwrite(data, 1, length, f) == length;
    // Buffered data may reach the file only at the close, so a failing fclose counts as a failed
    // write. It is called first in the expression so that the file is closed even after a short
    // write.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::remove(path);
    return ok ? 0 : -1;
}

int GetImgandWrite(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height) {
    uint32_t size = 0;
    uint8_t* file = DebugBmpBuild(pixels, width, height, &size);
    if (!file) return -1;
    int r = sendFile2Host(path, file, size);
    std::free(file);
    return r;
}

