// A BMP file uploaded into an image of the frame pool, as an image download writes it:
// the header checked when its last byte arrives, then the pixels, in pieces of the
// size the first input byte chooses. Afterwards the image's size and the pixels
// stay within the record.
#include "fuzz_support.h"

#include <cstdlib>
#include <vector>

#include "hostports/ymodem_files.h"
#include "images/bmp_stream.h"
#include "images/image_file.h"
#include "reader/image_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 400000) return -1;
    static std::vector<uint8_t> pixels(640 * 480);
    static stImageInfo image;
    static bool started;
    if (!started) {
        started = true;
        fuzz::kernel();
        FrameGrabObject()->poolFrameSize = 640 * 480;
    }
    image = stImageInfo{};
    image.pixels = pixels.data();
    FileXferImagePtr = &image;
    gImgFile.bFileFormat = IMG_FILE_BMP;
    size_t piece = data[0] + 1u;
    for (size_t at = 1; at < size; at += piece) {
        size_t n = std::min(piece, size - at);
        WriteImageFile(static_cast<uint32_t>(at - 1), data + at, static_cast<uint32_t>(n));
    }
    if (uint32_t{image.cols} * image.rows > pixels.size()) {
        std::fprintf(stderr, "bmp: an upload of %u x %u was taken into a record of %zu pixels\n", image.cols,
                     image.rows, pixels.size());
        std::abort();
    }
    bValidateImageAttib();
    FileXferImagePtr = nullptr;
    return 0;
}
