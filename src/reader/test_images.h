// Test images and the decoder dump (shell diagnostics).
//
// A loaded test image replaces the pixels of every live image taken for decoding, so
// the engine can be run on a known picture under real read cycles: from an 8-bit BMP
// or a PNG file, or captured from the next live image (loadImage without a path). The
// decoder dump writes the state of the image in process, its report, the report under
// construction and the engine's own dump to "/zqDump/dump.txt", prints it and saves the
// image as "/zqDump/img.bmp".
#pragma once

#include <cstdint>
#include <cstdio>

#include "reader/image_record.h"

extern stImageInfo gLoadImage;           // the test image record (own pixel buffer)
extern uint8_t gImageLoaded;             // 1 while a test image is loaded
extern uint32_t gCaptureLoadImage;       // shell flag: the next live image becomes the test image
extern uint32_t debugImageSize;          // size of the dump's RAM drive, bytes

// Shell command. Discards any test image; no path: capture the next live image; else
// loads a BMP ("BM") or PNG file. Returns 1 when a test image is now loaded (or a
// capture is armed), 0 otherwise.
int loadImage(const char* path);
void unLoadImage();
// 1 when loaded into record; 0 when the header does not fit the file (sizes, offset,
// non-positive width or height) or memory is short; nothing allocated is kept then.
int Load8BitBMP(stImageInfo* record, const uint8_t* header, int fd);
int LoadPNG(stImageInfo* record, int fd);
// Called by zqInitImage under the grabber's task lock: the record to decode (the test
// record, with the live pixels replaced by the test picture, while one is loaded).
stImageInfo* CheckLoadImage(stImageInfo* image);
// Shell command: the decoder dump.
void decoderDump();
// value's digits in radix 2..16 ("0123456789abcdef"), "-" first only for a negative
// value in radix 10; "" for another radix.
char* _itoa(int32_t value, char* buffer, int radix);
