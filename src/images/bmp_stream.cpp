/*
 * Presents the selected image as a BMP or raw file that can be read at any offset, and unpacks an
 * uploaded BMP into the record at FileXferImagePtr. Reads look the selection up anew on each call,
 * refresh the sizes in HeaderBMP, then build header, palette and flipped rows on the fly. Uploads
 * gather the header in the same HeaderBMP, judge it at its last byte and from then on store pixels
 * through the same flip. Because both directions share that header array, a read and an upload
 * must not overlap.
 */
#include "images/bmp_stream.h"

#include <cstring>

#include "acquisition/sensor.h"
#include "images/image_file.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"

// The pixel offset is 0x0436 = 1,078: 54 header bytes and 256 palette entries of 4 bytes. The zero
// file size, width and height are filled in by GetBMPFileSize.
uint8_t HeaderBMP[kBmpHeaderSize] = {
    'B', 'M', 0, 0, 0, 0,   // file size
    0, 0, 0, 0,             // reserved
    0x36, 0x04, 0, 0,       // 1,078: the pixels
    40, 0, 0, 0,            // information header
    0, 0, 0, 0,             // width
    0, 0, 0, 0,             // height
    1, 0,                   // planes
    8, 0,                   // bits per pixel
    0, 0, 0, 0,             // no compression
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
uint8_t gbBmpUploadValid;

namespace {

struct Selected {
    const uint8_t* pixels = nullptr;
    uint16_t cols = 0, rows = 0;
};

Selected selected() {
    Selected s;
    s.pixels = ImageFilePixels(gImgFile.ImageInfoIndex, gImgFile.bImgScale, &s.cols, &s.rows);
    return s;
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// BMP rows are padded to multiples of 4 bytes, so the width is rounded down instead and no padding
// is needed. 1,282 x 1,024 becomes 1,280 x 1,024 + 1,078 = 1,311,798 bytes.
uint32_t fileSizeOf(uint16_t cols, uint16_t rows) { return uint32_t{rows} * (cols & ~3u) + kBmpPixelOffset; }

// The header of an upload holds together: a plain 8-bit BMP whose rows need no padding
// and whose pixels fit the sensor and the upload record.
bool acceptable(const uint8_t* h) {
    uint32_t width = uint32_t(h[18]) | uint32_t(h[19]) << 8 | uint32_t(h[20]) << 16 | uint32_t(h[21]) << 24;
    uint32_t height = uint32_t(h[22]) | uint32_t(h[23]) << 8 | uint32_t(h[24]) << 16 | uint32_t(h[25]) << 24;
    if (h[0] != 'B' || h[1] != 'M' || h[28] != 8 || h[29] != 0 || h[30] || h[31] || h[32] || h[33]) return false;
    if (width == 0 || height == 0 || width % 8 != 0) return false;
    // Both sides are bounded before they are multiplied for the pool check below.
    if (width > static_cast<uint32_t>(SensorMaxCols()) || height > static_cast<uint32_t>(SensorMaxRows())) return false;
    const stImageInfo* image = FileXferImagePtr;
    const stFrameGrabObject* o = FrameGrabObject();
    if (!image || !image->pixels || !o) return false;
    return width * height <= o->poolFrameSize;
}

}  // namespace

// Offsets count in rows of w4, while the image is stepped in rows of the full width. For width 10
// and height 3, w4 is 8: k = 0 gives 2 x 10 + 0 = 20, the start of the bottom row, and k = 9 gives
// 1 x 10 + 1 = 11. The caller keeps k below height x w4, or the row subtraction wraps.
uint32_t lFlipBMPIndex(uint32_t k, uint16_t width, uint16_t height) {
    uint32_t w4 = width & ~3u;
    if (w4 == 0 || height == 0) return 0;
    return (uint32_t{height} - 1 - k / w4) * width + k % w4;
}

uint32_t GetBMPFileSize() {
    Selected s = selected();
    if (!s.pixels) return 0;
    uint32_t size = fileSizeOf(s.cols, s.rows);
    HeaderBMP[2] = static_cast<uint8_t>(size);
    HeaderBMP[3] = static_cast<uint8_t>(size >> 8);
    HeaderBMP[4] = static_cast<uint8_t>(size >> 16);
    HeaderBMP[5] = static_cast<uint8_t>(size >> 24);
    put16(HeaderBMP + 18, s.cols & ~3u);
    put16(HeaderBMP + 22, s.rows);
    return size;
}

// The offset must be at least 54. Offset 62 gives k = 8, entry 2, byte 0 and so the value 2;
// offset 65 is the fourth byte of that entry and gives 0.
uint8_t GetGreyPalette(uint32_t offset) {
    uint32_t k = offset - kBmpHeaderSize;
    return k % 4 == 3 ? 0 : static_cast<uint8_t>((k / 4) % 256);
}

// Offset 60 gives k = 6, entry 1, byte 2, which is the 255 of red.
uint8_t GetEdgePalette(uint32_t offset) {
    // blue, green, red, 0 per entry
    static const uint8_t kColours[5][3] = {{0, 0, 0}, {0, 0, 255}, {0, 255, 0}, {0, 255, 255}, {255, 0, 0}};
    uint32_t k = offset - kBmpHeaderSize, entry = (k / 4) % 256, byte = k % 4;
    if (byte == 3) return 0;
    return entry < 5 ? kColours[entry][byte] : 255;
}

uint8_t BmpDataRead(uint32_t k) {
    Selected s = selected();
    // The bound keeps the flip from wrapping, and it also covers images narrower than 4 columns,
    // whose pixel area is empty.
    if (!s.pixels || k >= uint32_t{s.rows} * (s.cols & ~3u)) return 0;
    return s.pixels[lFlipBMPIndex(k, s.cols, s.rows)];
}

// Rows run top first here: k = 0 is the image's first pixel, where BmpDataRead starts with the
// bottom row.
uint8_t BmpDataReadNoFLip(uint32_t k) {
    Selected s = selected();
    uint32_t w4 = s.cols & ~3u;
    if (!s.pixels || w4 == 0 || k >= uint32_t{s.rows} * w4) return 0;
    return s.pixels[(k / w4) * s.cols + k % w4];
}

int ReadBMP(uint32_t offset, uint8_t* buffer, uint32_t length) {
    if (length == 0) return 0;
    Selected s = selected();
    // GetBMPFileSize also writes the current sizes into HeaderBMP, so it must run before header
    // bytes are copied. Without an image the size is 0 and the whole buffer is zeroed.
    uint32_t size = s.pixels ? GetBMPFileSize() : 0;
    const uint32_t w4 = s.cols & ~3u;
    uint32_t i = 0;
    for (; i < length && offset + i < kBmpPixelOffset && offset + i < size; ++i) {
        uint32_t k = offset + i;
        buffer[i] = k < kBmpHeaderSize ? HeaderBMP[k] : GetGreyPalette(k);
    }
    // The pixel area a row run at a time.
    while (i < length && offset + i < size) {
        // When w4 is 0 the file ends at the pixel offset and this loop is not entered, so the
        // divisor is never 0.
        uint32_t k = offset + i - kBmpPixelOffset;
        uint32_t column = k % w4;
        // A run stops at the row's end because the next file row lies elsewhere in the image. With
        // w4 = 1,280 and k = 1,300 the column is 20 and the run is 1,260 bytes.
        uint32_t run = w4 - column;
        if (run > length - i) run = length - i;
        std::memcpy(buffer + i, s.pixels + lFlipBMPIndex(k, s.cols, s.rows), run);
        i += run;
    }
    if (i < length) std::memset(buffer + i, 0, length - i);
    return 1;
}

// Works byte by byte with its progress kept in HeaderBMP and gbBmpUploadValid, so a piece may end
// in the middle of the header or span header, palette and pixels.
int WriteBMP(uint32_t offset, const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t k = offset + i;
        if (k < kBmpHeaderSize) {
            HeaderBMP[k] = data[i];
            // A new first byte withdraws the earlier acceptance, so pixels are dropped until this
            // header has been judged.
            if (k == 0) gbBmpUploadValid = 0;
            // The whole header is in: its sizes are taken only when they are sound.
            if (k == kBmpHeaderSize - 1) {
                gbBmpUploadValid = acceptable(HeaderBMP) ? 1 : 0;
                ExtractSizeAndMark(FileXferImagePtr);
            }
            continue;
        }
        if (k < kBmpPixelOffset || !gbBmpUploadValid) continue;   // palette, or a refused header
        stImageInfo* image = FileXferImagePtr;
        uint32_t p = k - kBmpPixelOffset;
        // Offsets past the record's own size are dropped, so surplus bytes at the end of a file
        // cannot write outside the image.
        if (!image || p >= uint32_t{image->cols} * image->rows) continue;
        image->pixels[lFlipBMPIndex(p, image->cols, image->rows)] = data[i];
    }
    return 1;
}

uint32_t GetIMGFileSize() {
    Selected s = selected();
    return s.pixels ? uint32_t{s.cols} * s.rows : 0;
}

// The rest of the buffer is zeroed and the result is still 1. With a size of 1,000, offset 900 and
// length 128, 100 bytes are copied and 28 are zeroed.
int ReadIMGFile(uint32_t offset, uint8_t* buffer, uint32_t length) {
    Selected s = selected();
    uint32_t size = s.pixels ? uint32_t{s.cols} * s.rows : 0;
    if (length == 0) return 0;
    uint32_t n = offset < size ? (size - offset < length ? size - offset : length) : 0;
    if (n) std::memcpy(buffer, s.pixels + offset, n);
    if (n < length) std::memset(buffer + n, 0, length - n);
    return 1;
}

int StartBMPWrite() { return 0; }
