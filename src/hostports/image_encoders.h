// The image server's encoders: a frame-pool image as a PNG or a JPEG file in a heap
// buffer, optionally reduced in size first. The REST image interface and the image saver
// call them on their own tasks, on records they hold a reference to.
//
// Scale: 0 the image as it is; 1, 2 or 3 a nearest-neighbour copy of rows / 2^scale by
// columns / 2^scale.
#pragma once

#include <cstdint>

#include "runtime/clock.h"

struct stImageInfo;

extern INT_TIME_UNIT g_StartDecimate;   // clock at the start of the last reduction
extern INT_TIME_UNIT g_StopDecimate;    // its elapsed time
extern int g_BKSrvDebugEnabled;         // logs each reduction's time (target shell)

// The image as an 8-bit grey PNG. On success *data is the file (malloc; the caller
// frees it when *freeIt is 1), *length its size, result 1; 0 with *data null when the
// image has no pixels or memory ran out.
int PreparePNGImage(stImageInfo* image, uint8_t** data, uint32_t* length, int* freeIt, int scale);
// The image as a JPEG of the quality. The same results; 0 also when the encoded file
// does not fit the buffer of rows x columns + 1,024 bytes (a noisy image at the highest
// qualities). `decimate` is kept for the interface: the scale decides.
int PrepareJpegForSendDynamic(stImageInfo* image, uint32_t quality, uint8_t** data, uint32_t* length, int scale,
                              int decimate);
// The encode into a buffer of `capacity` bytes; *length the bytes written (0: failed).
int DoJPEGCompressDynamic(stImageInfo* image, uint32_t quality, uint8_t* out, uint32_t capacity, uint32_t* length,
                          int scale);
// The parts of the last reduction's elapsed time.
long Get_DecimateTimeInSeconds();
long Get_DecimateTimeInuSeconds();
