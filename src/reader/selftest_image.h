// Pixel routines of the sensor tests and the white balance, and the two pre-decode
// filters the image-processing task may apply to every frame. 8-bit grey images with
// row stride = width. They work in place where source and destination are the same
// buffer; none allocates except ST_Emphasis3x3 (one row).
#pragma once

#include <cstdint>

struct stImageInfo;

// Gain of the emphasis filter (6 at start); changed from the shell only.
extern int32_t g_EmphasisGain;

// In-place 5-point smoothing of the interior (upper and left already filtered).
void ST_Filter3x3(uint8_t* image, int unused, int width, int height);
// In-place edge emphasis of the interior; unchanged when the row buffer cannot be had.
void ST_Emphasis3x3(uint8_t* image, int unused, int width, int height);
void STConvolveImageFilter3x3(const uint8_t* src, uint8_t* dst, int x0, int y0, int width, int height);
void STWeak3x3(const uint8_t* src, uint8_t* dst, int x0, int y0, int width, int height);
// Box means of (n | 1)-sized blocks written at the block centres; n at most 15.
void VariableConvolve(const stImageInfo* src, stImageInfo* dst, int n);
void EraseCornerBlack(stImageInfo* image);
void Make1ColorBayerImg(const stImageInfo* src, stImageInfo* dst, int phase);
void Make1ColorRGBImg(const stImageInfo* src, stImageInfo* dst, int channel);
// 100 x the mean of n pixels; 0 for n = 0.
uint32_t bReturnWidthAvg(const uint8_t* pixels, uint16_t n);
uint32_t bReturnHeightAvg(const uint8_t* pixels, int stride, int column, int firstRow, int n);
int HalfTheWOIForWB(uint16_t* offset, uint16_t* size);
int X_By3Filter(int argument);
