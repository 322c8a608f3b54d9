// The sensor tests of the self test, run with a white sheet in front of the reader:
// dirt on the sensor or window (steep brightness falls along the rows of a smoothed
// image), clusters of defective pixels (2 x 2 cells with two or more pixels off their 9 x 9
// neighbourhood mean by more than a percentage) and the field of view (a black spot on
// the sheet within 10 % of the image size from the centre). Each returns 0 when passed,
// else its failure code (dirt 16, cluster 32, field of view 8), and restores the settings
// it changed on every exit. On the colour sensor the tests look at one colour of the
// mosaic, at half the size.
#pragma once

#include <cstdint>

struct stImageInfo;

// 0 passed, 16 failed.
int SensorDirtTest(int level);
// 0 passed, 32 failed.
int DoClusterTest(int level);
// 0 passed, 8 failed.
int SensorFOVValidate();

// The row scans: 1 when a dirt spot was found. `image` is width x height.
int DetectSlope(const uint8_t* image, int width, int height, int level);
int DetectColorSlope(const uint8_t* image, int width, int height, int level);
// 1 when a cluster was found in the frame against its mean image.
int Detect2x2BadFull(const stImageInfo* frame, const uint8_t* mean, int level);
// A fresh frame (reset 3), on the colour sensor reduced to one colour; null when the
// frame did not come. *pixels is the buffer to read.
stImageInfo* Get1ColorImage(uint8_t** pixels);
