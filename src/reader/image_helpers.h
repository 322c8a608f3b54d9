// Small image operations around decoding and image serving: the Bayer green
// conversions done in place before a colour image is decoded, the quarter- and
// eighth-scale copies of a record, and the resizes the web image server and the image
// files use. All images are 8-bit, row-major, with an explicit row stride; every
// routine keeps its reads and writes inside the width and height it is given.
//
// The conversions run in the image-processing task and stop at an image-processing
// reset; the resizes run in the web server's and image saver's tasks on records they
// hold a reference to.
#pragma once

#include <cstdint>

struct stImageInfo;

// Selects the per-pixel path of VerticalRBtoG when 2 or more (0 at start).
extern int colorOpSwitch;

// Diagonal green average in place; nothing for a width or height of 0 or less.
void PerformBayerDiagonalGreenAverage(uint8_t* image, int stride, int width, int height);
// One row of it: row is d, row + stride the row below; phase 0 or 1.
void GetAverageGreenDiagonal(uint8_t* row, int stride, int width, int phase);
// Green at the red and blue sites by the two-line kernels (pattern by the sensor's
// orientation).
void GradientRBtoG(uint8_t* image, int stride, int width, int height);
void GradientRBtoG_NEON_RGGB(uint8_t* image, int stride, int width, int height);
void GradientRBtoG_NEON_GRBG(uint8_t* image, int stride, int width, int height);
// Green at the red and blue sites from the vertical neighbours.
void VerticalRBtoG(uint8_t* image, int stride, int width, int height);
// Fills the record's quarter and eighth copies from its pixels.
void ScaleImageDynamic(stImageInfo* image);
void Decimate_NearestNeighbor(uint8_t* dst, int dstWidth, int dstHeight, int dstStride, const uint8_t* src,
                              int srcWidth, int srcHeight, int srcStride);
// Smoothed resize; nothing unless the destination is smaller in both directions.
void Decimate_Filtered(uint8_t* dst, int dstWidth, int dstHeight, int dstStride, const uint8_t* src,
                       int srcWidth, int srcHeight, int srcStride);
// Copies the centred window of the destination's size; a destination larger than the
// source in a direction keeps its own pixels outside the part the source covers.
void CenterCrop(uint8_t* dst, int dstWidth, int dstHeight, int dstStride, const uint8_t* src, int unused,
                int srcHeight, int srcStride);
void FillBayerImg(uint8_t* buffer, int rows, int cols, int stride);
void GetAverageGreen(uint8_t* row, int stride, int width, int phase);
void GetBoundaryGreen(uint8_t* row, int stride, int width, int phase);

// Kept for the interface; they return their argument.
int DisableDataCache(int argument);
int EnableDataCache(int argument);
int CleanDataCache(int argument);
int LockDataCache(int argument);
int FlushDataCache(int argument);
int CreateBinaryImage(int argument);
int LineFilter4x4(int argument);
int ImageFilter4x4(int argument);
int ScaleImageHalf(int argument);
