// The debug image dump: an 8-bit grey image as a BMP file, written to a path or sent to
// the diagnostic host's network drive. The file is a 54-byte header, a 1,024-byte grey
// palette and the rows bottom-up; the width is cut down to a multiple of 4 so rows need
// no fill bytes (a 754-pixel row is written 752 wide). Source images are 8-bit grey,
// row by row, `width` bytes a row.
#pragma once

#include <cstdint>

constexpr uint32_t DEBUG_BMP_HEADER = 54;
constexpr uint32_t DEBUG_BMP_PIXELS = 1078;                       // header and palette
constexpr uint32_t DEBUG_BMP_MAX = 2592u * 1944u + DEBUG_BMP_PIXELS;   // 5,039,926

// The header template; GetImgSize fills its size fields.
extern uint8_t gTestImgHeader[DEBUG_BMP_HEADER];

// Fills the header's size fields for the image; the file size (width cut to a
// multiple of 4).
uint32_t GetImgSize(uint32_t width, uint32_t height);
// The palette byte at a file offset (54 .. 1,077): blue, green, red = entry, then 0.
uint8_t GetTestImgGreyPalette(uint32_t offset);
// Any byte range of the file of the image whose header GetImgSize filled; bytes past
// the end are 0. The bytes given.
uint32_t ReadImg(uint32_t offset, uint8_t* buffer, uint32_t length, const uint8_t* pixels, uint32_t width,
                 uint32_t height);
// Writes the bytes as a file. 0, or -1 (nothing left behind) when it could not be
// written whole.
int sendFile2Host(const char* path, const uint8_t* data, uint32_t length);

// The whole file in a new buffer (the caller frees it), after printing "File
// Size=%d\r\n" and "Generating File ..."; null (with "File Too Large   FAIL\r\n" or
// "\r\nMEMORY FAILURE\r\n") when it is larger than 5,039,926 bytes or memory is short.
uint8_t* DebugBmpBuild(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t* size);
// Builds the BMP in memory and writes it to the path: "File Size=%d\r\n", then "File
// Too Large   FAIL\r\n" above 5,039,926 bytes (nothing written), "\r\nMEMORY FAILURE\r\n"
// without memory, else "Generating File ...". 0 when written, -1 otherwise.
int GetImgandWrite(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height);
// The same as "Img<index>_<name>_<W>x<H>.bmp" in the network drive's folder of the
// diagnostic host, after connecting the drive (host null or empty: the drive already
// connected). 0, or -1 (with the reason printed) when it could not be sent.
int GetImgandTransferToFTP(const char* name, int index, const uint8_t* pixels, uint32_t width, uint32_t height,
                           const char* host);
// The same as "<folder>/<name>_<W>x<H>.bmp", with the size limit of GetImgandWrite.
int TransferImageViaFTP(const char* folder, const char* name, const char* host, const uint8_t* pixels,
                        uint32_t width, uint32_t height);
