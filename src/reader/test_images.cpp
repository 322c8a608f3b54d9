/*
 * Lets the decoder run on a stored picture in place of the camera's. loadImage parses a file into
 * a private copy of the record and publishes it in gLoadImage, or arms gCaptureLoadImage so that
 * CheckLoadImage copies the next live image instead. From then on CheckLoadImage hands out
 * gLoadImage and overwrites the live pixels with the picture. gLoadImage, its buffer and
 * gImageLoaded are shared with the image task, so they change only under the grabber's task lock.
 * decoderDump is separate and writes the image in process and the engine state to a RAM drive.
 */
#include "reader/test_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <taskLib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "board/debug_image.h"
#include "reader/decode_pass.h"
#include "reader/decoder_api.h"
#include "reader/frame_grabber.h"
#include "runtime/byte_order.h"
#include "runtime/ram_drives.h"

// Owns its heap buffer: discardTestImage releases pixels and report with free, so neither may ever
// point into a live record.
stImageInfo gLoadImage;
uint8_t gImageLoaded;
// One-shot: CheckLoadImage clears it after a single attempt, even when there was no memory for the
// copy.
uint32_t gCaptureLoadImage;
uint32_t debugImageSize = 6291456;
JovRAMDrive* debugImageDrive;

namespace {

constexpr int kBmpHeader = 54;
constexpr const char* kDumpDir = "/zqDump";
constexpr const char* kDumpText = "/zqDump/dump.txt";
constexpr const char* kDumpImage = "/zqDump/img.bmp";

bool readAll(int fd, void* buffer, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // read may deliver fewer bytes than asked, so the loop continues until n reaches 0. End of
    // file before that counts as failure, just like an error.
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The whole-image geometry of a loaded picture.
void setGeometry(stImageInfo* record, uint8_t* pixels, uint32_t width, uint32_t height) {
    record->pixels = pixels;
    record->colOffset = 0;
    record->rowOffset = 0;
    record->cols = static_cast<uint16_t>(width);
    record->rows = static_cast<uint16_t>(height);
    // The decode window holds left, top, width and height, here the full picture.
    record->decodeWin[0] = 0;
    record->decodeWin[1] = 0;
    record->decodeWin[2] = static_cast<uint16_t>(width);
    record->decodeWin[3] = static_cast<uint16_t>(height);
}

// The record's geometry is 16 bits wide.
bool sizeFits(int64_t width, int64_t height) { return width > 0 && height > 0 && width <= 0xFFFF && height <= 0xFFFF; }

// The caller must hold the task lock. Both pointers are cleared after the free, so a second call
// returns at the first test.
void discardTestImage() {
    if (!gImageLoaded && !gLoadImage.pixels) return;
    free(gLoadImage.report);
    free(gLoadImage.pixels);
    gLoadImage.report = nullptr;
    gLoadImage.pixels = nullptr;
    gImageLoaded = 0;
}

// Takes the grabber's task lock at a moment when the engine is not reading the test
// record: the image task takes an image under that lock and decodes it outside it, so
// the record may change only between images (given up after about five seconds).
void lockTestRecord() {
    for (int i = 0; i < 5000; i++) {
        TaskLockVariable_Take();
        stFrameGrabObject* fg = FrameGrabObject();
        // Returns with the lock held, as does the fallback after the loop, so callers must finish
        // with TaskLockVariable_Give. While the engine is on the test record, the lock is released
        // for a tick to let the image task go on.
        if (!gImageLoaded || !fg || !fg->pDecode || gImageInfo != &gLoadImage) return;
        TaskLockVariable_Give();
        taskDelay(1);
    }
    TaskLockVariable_Take();
}

}  // namespace

void unLoadImage() {
    lockTestRecord();
    discardTestImage();
    TaskLockVariable_Give();
}

int Load8BitBMP(stImageInfo* record, const uint8_t* header, int fd) {
    uint32_t offset = le16(header + 10) | static_cast<uint32_t>(le16(header + 12)) << 16;
    int32_t width = static_cast<int32_t>(le32(header + 18));
    int32_t height = static_cast<int32_t>(le32(header + 22));
    // The header must describe what the file holds: a picture that fits the record,
    // whose padded rows all lie in the file after the pixel offset.
    struct stat st;
    if (!sizeFits(width, height) || fstat(fd, &st) != 0) return 0;
    // BMP rows are padded to a multiple of four bytes: a width of 5 gives (5 + 3) & ~3 = 8, a
    // width of 8 stays 8.
    uint64_t stride = (static_cast<uint64_t>(width) + 3) & ~3ull;
    // The offset is compared with the file size before the subtraction, which would otherwise wrap
    // around for an offset past the end.
    if (offset < kBmpHeader || static_cast<uint64_t>(st.st_size) < offset ||
        static_cast<uint64_t>(st.st_size) - offset < stride * static_cast<uint64_t>(height))
        return 0;
    uint8_t* pixels = static_cast<uint8_t*>(malloc(static_cast<size_t>(width) * height));
    if (!pixels) return 0;
    uint8_t* row = static_cast<uint8_t*>(malloc(stride));
    if (!row || lseek(fd, offset, SEEK_SET) != static_cast<off_t>(offset)) {
        free(row);
        free(pixels);
        return 0;
    }
    // A BMP with positive height stores its bottom row first, so the file is read forwards while r
    // counts down. Only width bytes of each row are kept and the padding is dropped.
    for (int32_t r = height - 1; r >= 0; r--) {
        if (!readAll(fd, row, stride)) {
            free(row);
            free(pixels);
            return 0;
        }
        memcpy(pixels + static_cast<size_t>(r) * width, row, static_cast<size_t>(width));
    }
    free(row);
    setGeometry(record, pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    return 1;
}

int LoadPNG(stImageInfo* record, int fd) {
    // libpng sees host paths only, so it is handed the file's bytes.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || lseek(fd, 0, SEEK_SET) != 0) return 0;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    if (!readAll(fd, &bytes[0], bytes.size())) return 0;
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return 0;
    // Chosen between begin and finish so that libpng converts any PNG to one grey byte per pixel.
    // PNG_IMAGE_SIZE depends on it too, and comes to width times height here.
    image.format = PNG_FORMAT_GRAY;
    if (!sizeFits(image.width, image.height)) {
        png_image_free(&image);
        return 0;
    }
    uint8_t* pixels = static_cast<uint8_t*>(malloc(PNG_IMAGE_SIZE(image)));
    if (!pixels) {
        png_image_free(&image);
        return 0;
    }
    // A row stride of 0 means tightly packed rows, as the record expects. libpng releases its own
    // state in this call, also on failure, so only the pixels are left to free.
    if (!png_image_finish_read(&image, nullptr, pixels, 0, nullptr)) {
        free(pixels);
        return 0;
    }
    setGeometry(record, pixels, image.width, image.height);
    return 1;
}

int loadImage(const char* path) {
    // The old picture goes first, even if the new file then cannot be opened or parsed.
    unLoadImage();
    if (!path || !*path) {
        gCaptureLoadImage = 1;
        return 1;
    }
    int fd = open(path, O_RDONLY, 0);   // test images are only read; a read-only file loads
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 0;
    }
    uint8_t header[kBmpHeader];
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Both formats need at least 54 bytes to get past this point. The loaders seek for themselves,
    // so the position left by this read does not matter.
    if (readAll(fd, header, sizeof header)) {
        // The loaders work on a copy, which keeps the slow file access outside the lock.
        // Publishing is then a short assignment, preceded by another discard because an armed
        // capture may have filled gLoadImage in the meantime.
        stImageInfo loaded = gLoadImage;
        int ok = 0;
        if (header[0] == 'B' && header[1] == 'M') ok = Load8BitBMP(&loaded, header, fd);
        else if (memcmp(header, kPngSignature, sizeof kPngSignature) == 0) ok = LoadPNG(&loaded, fd);
        if (ok) {
            lockTestRecord();
            discardTestImage();
            gLoadImage = loaded;
            gImageLoaded = 1;
            TaskLockVariable_Give();
        }
    }
    close(fd);
    return gImageLoaded;
}

stImageInfo* CheckLoadImage(stImageInfo* image) {
    if (!image) return image;
    if (gCaptureLoadImage) {
        // Calls the discard directly, since the caller already holds the lock that unLoadImage
        // would take.
        discardTestImage();
        size_t n = static_cast<size_t>(image->cols) * image->rows;
        // malloc(0) may return null, which would look like lack of memory, so an empty image asks
        // for one byte.
        uint8_t* copy = static_cast<uint8_t*>(malloc(n ? n : 1));
        if (copy) {
            // Takes over all the live fields, then replaces the two pointers, so that a later
            // discard cannot free the live image's report or pixels.
            gLoadImage = *image;
            gLoadImage.report = nullptr;
            if (image->pixels) memcpy(copy, image->pixels, n);
            gLoadImage.pixels = copy;
            gImageLoaded = 1;
        }
        gCaptureLoadImage = 0;
    }
    if (!gImageLoaded) return image;
    // The test record carries the number of the live image it stands in for, renewed on each call.
    gLoadImage.imageId = image->imageId;
    if (image->pixels) {
        // Shows the picture in the live buffer too, cropped to the common area, with the rest
        // black. Rows are copied singly because the widths may differ: for a live width of 1280
        // and a test width of 640, row 1 goes from offset 640 to offset 1280.
        memset(image->pixels, 0, static_cast<size_t>(image->cols) * image->rows);
        int rows = image->rows < gLoadImage.rows ? image->rows : gLoadImage.rows;
        int cols = image->cols < gLoadImage.cols ? image->cols : gLoadImage.cols;
        for (int r = 0; r < rows; r++)
            memcpy(image->pixels + static_cast<size_t>(r) * image->cols,
                   gLoadImage.pixels + static_cast<size_t>(r) * gLoadImage.cols, static_cast<size_t>(cols));
    }
    return &gLoadImage;
}

char* _itoa(int32_t value, char* buffer, int radix) {
    if (!buffer) return buffer;
    buffer[0] = 0;
    if (radix < 2 || radix > 16) return buffer;
    static const char kDigits[] = "0123456789abcdef";
    bool negative = radix == 10 && value < 0;
    // Other radixes show the bits of a negative value, as the firmware always did.
    uint32_t v = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    char digits[34];
    int n = 0;
    // Digits come out lowest first and are reversed below: 254 in radix 16 yields 'e', then 'f',
    // and ends as "fe". Testing after the step makes 0 print as "0". Radix 2 needs up to 32
    // digits, so the caller's buffer must hold 33 characters.
    do {
        digits[n++] = kDigits[v % static_cast<uint32_t>(radix)];
        v /= static_cast<uint32_t>(radix);
    } while (v);
    int k = 0;
    if (negative) buffer[k++] = '-';
    while (n) buffer[k++] = digits[--n];
    buffer[k] = 0;
    return buffer;
}

void decoderDump() {
    // An existing directory means the RAM drive is already there and is reused. Otherwise the old
    // drive object, if any, is deleted before a new one is made.
    DIR* dir = opendir(kDumpDir);
    if (dir) {
        closedir(dir);
    } else {
        delete debugImageDrive;
        debugImageDrive = new JovRAMDrive("zqDump", 128);
        debugImageDrive->CreateDrive(debugImageSize);
    }
    FILE* f = fopen(kDumpText, "wb");
    if (!f) return;
    stImageInfo empty{};
    // With no image in process, a zeroed record stands in, so the dump still has every field.
    const stImageInfo* r = gImageInfo ? gImageInfo : &empty;
    auto addr = [](const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); };
    fprintf(f, "\r\ngImageInfo %08X", addr(gImageInfo));
    fprintf(f, "\r\n ImagePtr=%08X", addr(r->pixels));
    fprintf(f, "\r\n ImageLeft=%d", r->colOffset);
    fprintf(f, "\r\n ImageTop=%d", r->rowOffset);
    fprintf(f, "\r\n ImageColumns=%d", r->cols);
    fprintf(f, "\r\n ImageRows=%d", r->rows);
    fprintf(f, "\r\n strIPReport=%08X", addr(r->report));
    fprintf(f, "\r\n RefCount=%d", r->refCount);
    fprintf(f, "\r\n ImageID=%d", static_cast<int>(r->imageId));
    fprintf(f, "\r\n lCaptureStart=%d", static_cast<int>(r->captureStart));
    fprintf(f, "\r\n lCaptureEnd=%d", static_cast<int>(r->captureEnd));
    fprintf(f, "\r\n lExposure=%d", static_cast<int>(r->exposure));
    fprintf(f, "\r\n bGain=%d", r->gain);
    fprintf(f, "\r\n xOffset=%d", r->decodeWin[0]);
    fprintf(f, "\r\n yOffset=%d", r->decodeWin[1]);
    fprintf(f, "\r\n columns=%d", r->decodeWin[2]);
    fprintf(f, "\r\n rows=%d", r->decodeWin[3]);
    fprintf(f, "\r\n lTriggerStamp=%d", static_cast<int>(r->readCycleId));
    fprintf(f, "\r\n dbIndex=%d", r->dbIndex);
    fprintf(f, "\r\n Status=%d", r->state);
    fprintf(f, "\r\n bScaled=%d", r->spareFlag);
    fprintf(f, "\r\n bSavedImage=%d", r->held);
    fprintf(f, "\r\n bNeedFilter=%d", r->colour);
    fprintf(f, "\r\n bColor=%d", r->keepRaw);
    fprintf(f, "\r\n Readrate=%d", r->readRate);
    if (r->report) fprintf(f, "\r\n\r\n*strIPReport=%s", r->report);
    fprintf(f, "\r\n");
    fprintf(f, "\r\n\r\ngZQReport:\r\n%s\r\n", gZQReport.c_str());
    fprintf(f, "\r\n%s\r\n\r\n", std::string(78, '-').c_str());
    fputs(zqInterface.DumpState(), f);
    fclose(f);

    // The file is closed and opened again before echoing, so the console shows what actually
    // reached the drive.
    FILE* in = fopen(kDumpText, "rb");
    if (in) {
        char buf[1024];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, stdout);
        fflush(stdout);
        fclose(in);
    }
    if (gImageInfo) GetImgandWrite(kDumpImage, gImageInfo->pixels, gImageInfo->cols, gImageInfo->rows);
}
