// BMP streaming: a BMP file of the selected image (gImgFile, image_file.h) computed byte
// by byte, never built in memory, and an uploaded BMP written straight into the upload
// record's pixels.
//
// File (little-endian), W the image's columns at the selected scale, W4 = W rounded down
// to a multiple of 4, H its rows: a 54-byte header ("BM", size H x W4 + 1,078, pixel
// offset 1,078, information header 40, width W4, height H, 1 plane, 8 bits, no
// compression); a 1,024-byte grey palette (entry i: i, i, i, 0); the rows bottom row
// first (byte k of the pixel area is the pixel at row H - 1 - k / W4, column k mod W4).
// Reads at any offsets in pieces of any size give the bytes of the whole file.
//
// An upload is accepted only when its header holds together: 8 bits per pixel, a
// width that is a multiple of 8 and a size the sensor and the upload record can hold.
// Until then, and for a refused header, pixel bytes are dropped.
#pragma once

#include <cstdint>

constexpr uint32_t kBmpHeaderSize = 54, kBmpPixelOffset = 1078;
// The header template; the sizes are written into it by GetBMPFileSize.
extern uint8_t HeaderBMP[kBmpHeaderSize];
// 1 while the last uploaded header was accepted.
extern uint8_t gbBmpUploadValid;

// Writes W4, H and the file size into HeaderBMP and returns the file size (0 without a
// selected image).
uint32_t GetBMPFileSize();
// The file bytes from offset on; bytes past the end of the file are 0. 0 for a length
// of 0, else 1.
int ReadBMP(uint32_t offset, uint8_t* buffer, uint32_t length);
// One pixel byte (pixel-area offset k) of the selected image.
uint8_t BmpDataRead(uint32_t k);
uint8_t BmpDataReadNoFLip(uint32_t k);
// The image index of pixel-area offset k: (H - 1 - k / W4) x W + k mod W4.
uint32_t lFlipBMPIndex(uint32_t k, uint16_t width, uint16_t height);
// Stores uploaded bytes from offset on: header bytes into HeaderBMP (validated when its
// last byte arrives), pixel bytes into the upload record. Returns 1.
int WriteBMP(uint32_t offset, const uint8_t* data, uint32_t length);
// The raw transfer ("img"): columns x rows of the selected scale, and its bytes.
uint32_t GetIMGFileSize();
int ReadIMGFile(uint32_t offset, uint8_t* buffer, uint32_t length);
// Palette bytes by file offset: grey, and the edge palette (0 black, 1 red, 2 green,
// 3 yellow, 4 blue, 5-255 white).
uint8_t GetGreyPalette(uint32_t offset);
uint8_t GetEdgePalette(uint32_t offset);
int StartBMPWrite();
