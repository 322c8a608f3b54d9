/*
 * Turns a grey image into a PNG or JPEG in a heap buffer, shrinking it first when the scale is 1
 * to 3. Both encoders get their input from scaledPixels, which yields either the image's own
 * pixels or a temporary copy, and they free that copy before they return. The clock globals are
 * shared between calls, so a later call overwrites the times of an earlier one.
 */
#include "hostports/image_encoders.h"

#include <cstdlib>

#include "images/nimbo_compress.h"
#include "images/png_writer.h"
#include "reader/image_helpers.h"
#include "reader/image_record.h"
#include "runtime/debug_log.h"

INT_TIME_UNIT g_StartDecimate;
INT_TIME_UNIT g_StopDecimate;
int g_BKSrvDebugEnabled;

namespace {

// The pixels at the scale: the image's own, or a reduced copy in *copy (freed by the
// caller). Null when there is nothing to encode.
const uint8_t* scaledPixels(const stImageInfo* image, int scale, uint16_t* cols, uint16_t* rows, uint8_t** copy) {
    *copy = nullptr;
    if (!image || !image->pixels || image->cols == 0 || image->rows == 0) return nullptr;
    JovGetClockWrapper(&g_StartDecimate);
    *cols = image->cols;
    *rows = image->rows;
    const uint8_t* pixels = image->pixels;
    if (scale >= 1 && scale <= 3) {
        // The shift drops the remainder: 1,283 columns at scale 2 give 320, and 7 rows at scale 3
        // give 0, which leaves nothing to encode.
        uint16_t c = static_cast<uint16_t>(image->cols >> scale), r = static_cast<uint16_t>(image->rows >> scale);
        if (c == 0 || r == 0) return nullptr;
        *copy = static_cast<uint8_t*>(std::malloc(size_t{c} * r));
        // *copy is still null on every null return, so the callers can leave at once without
        // freeing.
        if (!*copy) return nullptr;
        Decimate_NearestNeighbor(*copy, c, r, c, image->pixels, image->cols, image->rows, image->cols);
        *cols = c;
        *rows = r;
        pixels = *copy;
    }
    JovElapsedTimeWrapper(&g_StopDecimate, &g_StartDecimate);
    if (g_BKSrvDebugEnabled)
        DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_INFO, "Decimate elapsed time %ld.%06ld\n",
                    static_cast<long>(g_StopDecimate.seconds), static_cast<long>(g_StopDecimate.useconds));
    return pixels;
}

}  // namespace

int PreparePNGImage(stImageInfo* image, uint8_t** data, uint32_t* length, int* freeIt, int scale) {
    *data = nullptr;
    *length = 0;
    *freeIt = 0;
    uint16_t cols = 0, rows = 0;
    uint8_t* copy = nullptr;
    const uint8_t* pixels = scaledPixels(image, scale, &cols, &rows, &copy);
    if (!pixels) return 0;
    tagpng_imagedata png{};
    png_write_wrapper(pixels, cols, 0, rows, &png);
    // The encoder is done with the pixels here. At scale 0 the copy is null, which free accepts.
    std::free(copy);
    if (!png.data) return 0;
    *data = png.data;
    *length = png.size;
    *freeIt = 1;
    return 1;
}

int DoJPEGCompressDynamic(stImageInfo* image, uint32_t quality, uint8_t* out, uint32_t capacity, uint32_t* length,
                          int scale) {
    *length = 0;
    uint16_t cols = 0, rows = 0;
    uint8_t* copy = nullptr;
    const uint8_t* pixels = scaledPixels(image, scale, &cols, &rows, &copy);
    if (!pixels) return 0;
    *length = capacity;
    // Takes the capacity in through length and leaves the file's size there, so length must be set
    // first.
    RawToJpegExif(out, length, nullptr, pixels, rows, cols, static_cast<uint16_t>(quality & 0xFF), nullptr);
    std::free(copy);
    return *length > 0 ? 1 : 0;
}

int PrepareJpegForSendDynamic(stImageInfo* image, uint32_t quality, uint8_t** data, uint32_t* length, int scale,
                              int) {
    *data = nullptr;
    *length = 0;
    if (!image) return 0;
    // Sized from the unreduced image, whatever the scale. The cast makes the product unsigned
    // 32-bit: 640 x 480 gives 308,224 bytes, and even 65,535 x 65,535 plus 1,024 stays below 2^32.
    uint32_t capacity = uint32_t{image->cols} * image->rows + 1024;
    auto* out = static_cast<uint8_t*>(std::malloc(capacity));
    if (!out) {
        DebugWndMsg(DBG_ERROR, "Jpeg buff error");
        return 0;
    }
    if (!DoJPEGCompressDynamic(image, quality, out, capacity, length, scale)) {
        std::free(out);
        return 0;
    }
    *data = out;
    return 1;
}

long Get_DecimateTimeInSeconds() { return static_cast<long>(g_StopDecimate.seconds); }
long Get_DecimateTimeInuSeconds() { return static_cast<long>(g_StopDecimate.useconds); }
