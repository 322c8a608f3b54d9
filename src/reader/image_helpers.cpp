/*
 * Fills in green at the red and blue sites of a Bayer image, in place, and makes smaller or
 * cropped copies of 8-bit images. GradientRBtoG picks a kernel set by sensor orientation, and both
 * sets run through gradient2D, which shares one static pair of line buffers. The diagonal average
 * goes row by row from the top, since each row needs the one below still unconverted.
 * Decimate_Filtered smooths and halves a private copy, then leaves the final sampling to
 * Decimate_NearestNeighbor. The image routines return nothing, so a refused size or a failed
 * allocation shows only as untouched output.
 */
#include "reader/image_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acquisition/sensor.h"
#include "acquisition/vector_kernels.h"
#include "reader/image_record.h"
#include "reader/image_task.h"

int colorOpSwitch;

namespace {

// The line kernels work in whole steps of 8 pixels and read two pixels either side of
// each; they get the inner part of a row that keeps those reads inside it.
constexpr int kKernelMargin = 8;
// Width 100 gives (100 - 16) / 8 * 8 = 80 pixels; a width below 24 gives 0, and the callers then
// skip the kernels.
int kernelWidth(int width) { return width > 2 * kKernelMargin ? ((width - 2 * kKernelMargin) / 8) * 8 : 0; }

// The two line buffers of the 2-D conversion; one conversion at a time.
std::vector<uint8_t> gLineBuffers;

void copyRows(uint8_t* to, const uint8_t* from, int stride, int width) {
    std::memcpy(to, from, static_cast<size_t>(width));
    std::memcpy(to + stride, from + stride, static_cast<size_t>(width));
}

// Converts rows in pairs: the kernels read the image and write into the line buffers, which are
// copied back one step later. Whole rows are copied into the buffers first, so columns the kernels
// don't write, such as the margins, come back unchanged. The stride must be at least the width,
// because the buffers are sized by stride.
template <typename Kernels>
void gradient2D(uint8_t* image, int stride, int width, int height, Kernels run) {
    // Six rows are the least that hold one pair with its neighbours. With height 8 the pairs start
    // at 2 and 4, so rows 2 to 5 are converted and the two rows at either edge keep their values.
    if (width <= 0 || height < 6) return;
    gLineBuffers.resize(static_cast<size_t>(stride) * 2);
    uint8_t* lines = gLineBuffers.data();
    copyRows(lines, image, stride, width);
    int inner = kernelWidth(width);
    int done = 0;   // first row of the pair the buffers hold
    // A pair (j, j + 1) reads rows j - 2 to j + 3.
    for (int j = 2; j + 3 < height; j += 2) {
        if (exitCurrentIPLoop()) break;
        // The pair before is written back only now: its kernels read the original rows.
        copyRows(image + static_cast<size_t>(j - 2) * stride, lines, stride, width);
        uint8_t* row = image + static_cast<size_t>(j) * stride;
        copyRows(lines, row, stride, width);
        if (inner > 0) run(row + kKernelMargin, lines + kKernelMargin, inner, stride);
        done = j;
    }
    // The last pair is still only in the buffers here, both at the normal end and after a reset.
    // If the loop stopped before its first pair, done is 0 and rows 0 and 1 get their own bytes
    // back.
    copyRows(image + static_cast<size_t>(done) * stride, lines, stride, width);
}

}  // namespace

// Phase 1 means green sits at the even columns of this row and the odd columns of the row below;
// phase 0 is the reverse. The row below must exist and still hold its original values.
void GetAverageGreenDiagonal(uint8_t* d, int stride, int width, int phase) {
    if (width <= 0) return;
    const uint8_t* b = d + stride;
    if (width == 1) {
        if (phase == 0) d[0] = b[0];
        return;
    }
    if (width == 2) {
        if (phase == 0) d[0] = static_cast<uint8_t>((b[0] + d[1]) / 2);
        else d[0] = static_cast<uint8_t>((d[0] + b[1]) / 2);
        return;
    }
    // Column 0 is handled alone, after which the rest of the row looks like phase 1, so the
    // recursion goes one level deep. d[1] has to be read here, before the recursive call
    // overwrites it.
    if (phase == 0) {
        d[0] = static_cast<uint8_t>((b[0] + d[1]) / 2);
        GetAverageGreenDiagonal(d + 1, stride, width - 1, 1);
        return;
    }
    // Keeps d[i + 2] inside the row: widths 5 and 6 both give 2, so the loop fills columns 0 to 3
    // and the code after it fills the rest.
    int last = (width - 3) & ~1;
    for (int i = 0; i <= last; i += 2) {
        d[i] = static_cast<uint8_t>((d[i] + b[i + 1]) / 2);
        // d[i + 2] is still the original pixel, because it is replaced only in the next step.
        d[i + 1] = static_cast<uint8_t>((b[i + 1] + d[i + 2]) / 2);
    }
    if (width & 1) {
        d[width - 1] = d[width - 2];
    } else {
        auto v = static_cast<uint8_t>((d[width - 2] + b[width - 1]) / 2);
        d[width - 2] = v;
        d[width - 1] = v;
    }
}

void PerformBayerDiagonalGreenAverage(uint8_t* image, int stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    for (int r = 0; r < height - 1; ++r) GetAverageGreenDiagonal(image + static_cast<size_t>(r) * stride, stride, width, r & 1);
    // The last row has no row below; it borrows from the row above, which a single-row
    // image does not have.
    if (height < 2) return;
    int r = height - 1;
    uint8_t* d = image + static_cast<size_t>(r) * stride;
    const uint8_t* above = d - stride;
    for (int c = (r & 1) == 0 ? 1 : 0; c < width - 1; c += 2) d[c] = above[c];
}

// The pair always starts on an even row and the margin is even, so the kernels meet the same Bayer
// phase at every call. The first kernel does the upper row of the pair, the second the lower one.
void GradientRBtoG_NEON_RGGB(uint8_t* image, int stride, int width, int height) {
    gradient2D(image, stride, width, height, [](const uint8_t* src, uint8_t* dst, int w, int s) {
        RB_Interp2D_xG_LINE_ASM(src, dst, w, s);
        RB_Interp2D_Gx_LINE_ASM(src + s, dst + s, w, s);
    });
}

void GradientRBtoG_NEON_GRBG(uint8_t* image, int stride, int width, int height) {
    gradient2D(image, stride, width, height,
               [](const uint8_t* src, uint8_t* dst, int w, int s) { GxxG_2LINE_RB_To_G_NEON(src, dst, w, s); });
}

void GradientRBtoG(uint8_t* image, int stride, int width, int height) {
    if (IsSensorImageInverted()) GradientRBtoG_NEON_GRBG(image, stride, width, height);
    else GradientRBtoG_NEON_RGGB(image, stride, width, height);
}

// Works in place without a line buffer: in the scalar code, only non-green sites are written and
// only green ones are read, so no result feeds into another. A reset leaves the rows above
// converted and the rest raw.
void VerticalRBtoG(uint8_t* image, int stride, int width, int height) {
    if (width <= 0 || height < 3) return;
    if (colorOpSwitch < 2) {
        // The kernel takes the columns in whole steps of 8; the scalar loop below finishes the
        // remainder. Width 100 gives 96, leaving columns 96 to 99.
        int whole = (width / 8) * 8;
        // Each pair reads the row above its first and the row below its second.
        for (int j = IsSensorImageInverted() ? 1 : 2; j + 2 <= height - 1; j += 2) {
            if (exitCurrentIPLoop()) return;
            uint8_t* row = image + static_cast<size_t>(j) * stride;
            if (whole > 0) Gx1D_2LINE_ASM(row, row, whole, stride);
            for (int line = 0; line < 2; ++line) {
                uint8_t* p = row + static_cast<size_t>(line) * stride;
                // The upper row of a pair rounds halves up and the lower one rounds down:
                // neighbours 10 and 13 give 12 in the first and 11 in the second.
                int greenPhase = line == 0 ? 1 : 0, roundUp = line == 0 ? 1 : 0;
                for (int i = whole; i < width; ++i)
                    if ((i & 1) != greenPhase) p[i] = static_cast<uint8_t>((p[i - stride] + p[i + stride] + roundUp) >> 1);
            }
        }
        return;
    }
    for (int r = 1; r <= height - 2; ++r) {
        if (exitCurrentIPLoop()) return;
        uint8_t* p = image + static_cast<size_t>(r) * stride;
        // Changes the sites where row and column are both odd or both even, leaving the outermost
        // rows and columns alone.
        for (int c = (r & 1) ? 1 : 2; c < width - 1; c += 2) p[c] = static_cast<uint8_t>((p[c - stride] + p[c + stride]) / 2);
    }
}

// Builds both copies in one walk over the pixels, with one accumulator per output column. Rows are
// taken as cols bytes apart, and a null quarter or eighth pointer just skips that copy.
void ScaleImageDynamic(stImageInfo* image) {
    if (!image || !image->pixels) return;
    int w = image->cols, h = image->rows;
    int qw = w / 4, qh = h / 4, ew = w / 8, eh = h / 8;
    if (qw == 0 || qh == 0) return;
    auto* acc4 = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(qw), sizeof(uint16_t)));
    // At least one element is requested, since calloc may return null for zero and that would pass
    // for a failed allocation when the image is under 8 columns wide.
    auto* acc8 = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(std::max(ew, 1)), sizeof(uint16_t)));
    if (!acc4 || !acc8) {
        std::free(acc4);
        std::free(acc8);
        return;
    }
    for (int y = 0; y < qh * 4; ++y) {
        const uint8_t* row = image->pixels + static_cast<size_t>(y) * w;
        for (int x = 0; x < qw * 4; ++x) acc4[x >> 2] = static_cast<uint16_t>(acc4[x >> 2] + row[x]);
        if ((y & 3) != 3) continue;
        int qy = y >> 2;
        for (int q = 0; q < qw; ++q) {
            if (image->quarter) image->quarter[static_cast<size_t>(qy) * qw + q] = static_cast<uint8_t>(acc4[q] >> 4);
            // Adds the full 4x4 sums rather than the rounded quarter pixels, so the eighth copy
            // loses no precision. The largest sum is 64 * 255 = 16320, which fits 16 bits. The
            // test drops a leftover block: width 100 gives 25 quarter columns but 12 eighth
            // columns, so q = 24 is not added.
            if (q / 2 < ew && qy / 2 < eh) acc8[q / 2] = static_cast<uint16_t>(acc8[q / 2] + acc4[q]);
            acc4[q] = 0;
        }
        if ((y & 7) == 7 && (y >> 3) < eh) {
            for (int e = 0; e < ew; ++e) {
                if (image->eighth) image->eighth[static_cast<size_t>(y >> 3) * ew + e] = static_cast<uint8_t>(acc8[e] >> 6);
                acc8[e] = 0;
            }
        }
    }
    std::free(acc4);
    std::free(acc8);
}

// Each destination pixel takes the source pixel at the rounded-down proportional position, which
// always stays below the source size. Going from 10 columns to 4 picks 0, 2, 5 and 7. The 64-bit
// product avoids overflow on large sizes.
void Decimate_NearestNeighbor(uint8_t* dst, int dstWidth, int dstHeight, int dstStride, const uint8_t* src,
                              int srcWidth, int srcHeight, int srcStride) {
    if (dstWidth <= 0 || dstHeight <= 0 || srcWidth <= 0 || srcHeight <= 0) return;
    for (int y = 0; y < dstHeight; ++y) {
        const uint8_t* s = src + static_cast<size_t>(static_cast<int64_t>(y) * srcHeight / dstHeight) * srcStride;
        uint8_t* d = dst + static_cast<size_t>(y) * dstStride;
        for (int x = 0; x < dstWidth; ++x) d[x] = s[static_cast<int64_t>(x) * srcWidth / dstWidth];
    }
}

void Decimate_Filtered(uint8_t* dst, int dstWidth, int dstHeight, int dstStride, const uint8_t* src, int srcWidth,
                       int srcHeight, int srcStride) {
    if (dstWidth <= 0 || dstHeight <= 0 || dstWidth >= srcWidth || dstHeight >= srcHeight) return;
    // Both reduction ratios are scaled by the same factor so integer division keeps more of their
    // difference. The direction that shrinks less then sets the number of passes.
    int64_t m = std::max(dstWidth, dstHeight);
    int64_t rx = int64_t{srcWidth} * m / dstWidth, ry = int64_t{srcHeight} * m / dstHeight;
    int s = rx <= ry ? srcWidth : srcHeight, d = rx <= ry ? dstWidth : dstHeight;
    int passes = 0;
    if (int64_t{d} * 4 < int64_t{s} * 3) {
        // For 1280 to 320, t starts at 960 and goes to 480 and 240, which makes two passes. A
        // destination of three quarters of the source or more gets none and is sampled directly.
        int64_t t = int64_t{s} * 3 / 4;
        while (t > d) {
            t /= 2;
            ++passes;
        }
    }
    if (passes == 0) {
        Decimate_NearestNeighbor(dst, dstWidth, dstHeight, dstStride, src, srcWidth, srcHeight, srcStride);
        return;
    }
    int w = srcWidth, h = srcHeight;
    // One spare row beyond the image for the row pass.
    auto* work = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * (h + 1)));
    if (!work) return;
    for (int y = 0; y < h; ++y) std::memcpy(work + static_cast<size_t>(y) * w, src + static_cast<size_t>(y) * srcStride, w);
    uint8_t* spare = &work[static_cast<size_t>(h) * w];
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < h; ++y) {
            uint8_t* r = &work[static_cast<size_t>(y) * w];
            // The row is overwritten as it is smoothed, so the unsmoothed left neighbour must come
            // from this copy. Edge pixels stand in for their missing neighbours.
            std::memcpy(spare, r, w);
            for (int x = 0; x < w; ++x) {
                int l = spare[x > 0 ? x - 1 : x], c = spare[x], rt = spare[x < w - 1 ? x + 1 : x];
                r[x] = static_cast<uint8_t>((l + 2 * c + rt + 2) / 4);
            }
        }
        for (int x = 0; x < w; ++x) {
            // prev holds the pixel above as it was before smoothing, since its place in the image
            // has already been overwritten.
            int prev = work[x];
            for (int y = 0; y < h; ++y) {
                int c = work[static_cast<size_t>(y) * w + x];
                int next = y < h - 1 ? work[static_cast<size_t>(y + 1) * w + x] : c;
                work[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((prev + 2 * c + next + 2) / 4);
                prev = c;
            }
        }
        // The last pass smooths without halving, so two passes take 1280 columns to 640 and the
        // nearest-neighbour step does the rest. A side of 1 also stops here, as halving it would
        // give 0.
        if (pass == passes - 1 || w < 2 || h < 2) break;
        int nw = w / 2, nh = h / 2;
        // Packs the smaller image to the front of the same buffer. This is safe in ascending order
        // because the source position is always ahead of the one written; the row length becomes
        // nw, so the spare row has to move too.
        for (int y = 0; y < nh; ++y)
            for (int x = 0; x < nw; ++x) work[static_cast<size_t>(y) * nw + x] = work[static_cast<size_t>(2 * y) * w + 2 * x + 1];
        w = nw;
        h = nh;
        spare = &work[static_cast<size_t>(h) * w];
    }
    Decimate_NearestNeighbor(dst, dstWidth, dstHeight, dstStride, work, w, h, w);
    std::free(work);
}

void CenterCrop(uint8_t* dst, int dstWidth, int dstHeight, int dstStride, const uint8_t* src, int, int srcHeight,
                int srcStride) {
    if (dstWidth <= 0 || dstHeight <= 0 || srcHeight <= 0 || srcStride <= 0) return;
    // Horizontal centring uses the strides, and the source counts as srcStride columns wide; the
    // unnamed width parameter has no effect. Offsets go negative when the destination is larger:
    // strides 100 and 140 give -20, so with a destination width of 140 the source lands in columns
    // 20 to 119.
    int xo = srcStride / 2 - dstStride / 2, yo = srcHeight / 2 - dstHeight / 2;
    // Only the part of the window that lies inside the source is copied.
    int c0 = std::max(0, -xo), c1 = std::min(dstWidth, srcStride - xo);
    int r0 = std::max(0, -yo), r1 = std::min(dstHeight, srcHeight - yo);
    // A negative length would turn into a huge size_t in memcpy. An empty row range needs no such
    // test, as the loop simply doesn't run.
    if (c0 >= c1) return;
    for (int r = r0; r < r1; ++r)
        std::memcpy(dst + static_cast<size_t>(r) * dstStride + c0, src + static_cast<size_t>(r + yo) * srcStride + xo + c0,
                    static_cast<size_t>(c1 - c0));
}

// Draws a test pattern: white everywhere, with a grey ramp in rows 8 up to half the height, which
// takes at least 18 rows to show.
void FillBayerImg(uint8_t* buffer, int rows, int cols, int stride) {
    if (!buffer || rows <= 0 || cols <= 0) return;
    for (int y = 0; y < rows; ++y) std::memset(buffer + static_cast<size_t>(y) * stride, 255, cols);
    for (int y = 8; y < rows / 2; ++y) {
        uint8_t* p = buffer + static_cast<size_t>(y) * stride;
        // The ramp falls from 240 to 96 at column 144, then climbs to 255 at column 303, where the
        // loop ends and later columns stay white.
        int v = 240, step = -1;
        for (int x = 0; x < cols && v <= 255; ++x) {
            p[x] = static_cast<uint8_t>(v);
            if (v == 96) step = 1;
            v += step;
        }
    }
}

// Averages every second column, starting at the parity of phase, with the pixel directly below.
// The row below must exist, and going down an image from the top keeps it unaveraged when it is
// read.
void GetAverageGreen(uint8_t* row, int stride, int width, int phase) {
    const uint8_t* below = row + stride;
    for (int i = phase & 1; i < width; i += 2) row[i] = static_cast<uint8_t>((row[i] + below[i]) / 2);
}

// Touches the same columns as GetAverageGreen but copies the lower pixel instead of averaging, so
// the row's own values there are lost.
void GetBoundaryGreen(uint8_t* row, int stride, int width, int phase) {
    const uint8_t* below = row + stride;
    for (int i = phase & 1; i < width; i += 2) row[i] = below[i];
}

int DisableDataCache(int argument) { return argument; }
int EnableDataCache(int argument) { return argument; }
int CleanDataCache(int argument) { return argument; }
int LockDataCache(int argument) { return argument; }
int FlushDataCache(int argument) { return argument; }
int CreateBinaryImage(int argument) { return argument; }
int LineFilter4x4(int argument) { return argument; }
int ImageFilter4x4(int argument) { return argument; }
int ScaleImageHalf(int argument) { return argument; }
