// The image helpers and the self-test pixel routines: their results on small known
// images, and on tiny and odd-sized images placed flush against inaccessible pages, so
// that any read or write outside the image ends the test with a fault.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "reader/image_helpers.h"
#include "reader/image_record.h"
#include "reader/selftest_image.h"

namespace {

// A byte block with no-access pages on both sides; the image sits flush against the
// lower or the upper one.
class Guarded {
public:
    // Rounds the image up to whole pages and adds one guard page on each side. With 4096-byte
    // pages a 6-byte image gets 1 + 2 = 3 pages, 12288 bytes. At the end position it starts at
    // offset 8186, so its last byte is 8191 and byte 8192 already faults.
    Guarded(size_t bytes, bool atEnd) : bytes_(bytes) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = ((bytes + page_ - 1) / page_ + 2) * page_;
        void* m = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = static_cast<uint8_t*>(m);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + span_ - page_, page_, PROT_NONE);
        // Only one side of the image touches a guard page. On the other side the rest of the page
        // stays readable and writable, so a small overrun there goes unnoticed; that is why
        // callers run each operation at both positions.
        data_ = atEnd ? base_ + span_ - page_ - bytes : base_ + page_;
    }
    ~Guarded() { munmap(base_, span_); }
    // The destructor unmaps the whole span, guard pages included, so a copy would unmap the same
    // range a second time.
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    uint8_t* data() { return data_; }
    // The step 37 is odd, so the bytes run through 256 different values before they repeat, and
    // neighbouring pixels always differ.
    void fill(uint8_t seed) {
        for (size_t i = 0; i < bytes_; ++i) data_[i] = static_cast<uint8_t>(seed + i * 37);
    }

private:
    size_t bytes_, page_, span_;
    uint8_t *base_, *data_;
};

struct Size { int w, h; };
// Apart from the smallest shapes, the widths 9, 17, 25, 33 and 41 are one past a multiple of 8 and
// 24 is exactly on one. Code that works in 8-pixel steps therefore meets a remainder of one column
// as well as none.
const Size kTinySizes[] = {{1, 1}, {2, 2}, {1, 2}, {2, 1}, {3, 1}, {1, 3}, {3, 3}, {5, 7}, {7, 5},
                           {9, 6}, {17, 9}, {24, 7}, {25, 8}, {33, 10}, {41, 11}};

// Runs op on a w x h image (stride w) at both edges of the guarded block.
void atBothEdges(const Size& s, const std::function<void(uint8_t*, int, int)>& op) {
    for (bool atEnd : {false, true}) {
        SCOPED_TRACE(atEnd ? "flush against the end" : "flush against the start");
        // A new block for each position keeps the output of one run from becoming the input of the
        // next.
        Guarded g(static_cast<size_t>(s.w) * s.h, atEnd);
        g.fill(static_cast<uint8_t>(s.w * 7 + s.h));
        op(g.data(), s.w, s.h);
    }
}

// Wraps pixels without owning them, so the buffer must outlive the record. Fields not set here are
// zero, which leaves the quarter and eighth pointers null until a test supplies them. The
// dimensions are cut to 16 bits.
stImageInfo recordOf(uint8_t* pixels, int w, int h) {
    stImageInfo r{};
    r.pixels = pixels;
    r.cols = static_cast<uint16_t>(w);
    r.rows = static_cast<uint16_t>(h);
    return r;
}

// Builds a packed image, with stride equal to w, from a function of x and y. Results above 255
// wrap to their low byte.
std::vector<uint8_t> image(int w, int h, const std::function<int(int, int)>& f) {
    std::vector<uint8_t> v(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(f(x, y));
    return v;
}

TEST(ImageHelpers, EveryRoutineStaysInsideTinyAndOddImages) {
    struct Routine { const char* name; std::function<void(uint8_t*, int, int)> run; };
    // No results are compared in this table; a routine passes when it returns without a fault.
    // colorOpSwitch is a global that selects the path inside VerticalRBtoG, so the entry that sets
    // it to 2 puts it back to 0 for whatever runs afterwards.
    const Routine kRoutines[] = {
        {"diagonal green average", [](uint8_t* p, int w, int h) { PerformBayerDiagonalGreenAverage(p, w, w, h); }},
        {"vertical, kernels", [](uint8_t* p, int w, int h) { colorOpSwitch = 0; VerticalRBtoG(p, w, w, h); }},
        {"vertical, per pixel", [](uint8_t* p, int w, int h) { colorOpSwitch = 2; VerticalRBtoG(p, w, w, h); colorOpSwitch = 0; }},
        {"gradient RGGB", [](uint8_t* p, int w, int h) { GradientRBtoG_NEON_RGGB(p, w, w, h); }},
        {"gradient GRBG", [](uint8_t* p, int w, int h) { GradientRBtoG_NEON_GRBG(p, w, w, h); }},
        {"smoothing", [](uint8_t* p, int w, int h) { ST_Filter3x3(p, 0, w, h); }},
        {"emphasis", [](uint8_t* p, int w, int h) { ST_Emphasis3x3(p, 0, w, h); }},
        {"cross mean", [](uint8_t* p, int w, int h) { STConvolveImageFilter3x3(p, p, 0, 0, w, h); }},
        {"cross mean, offset origin", [](uint8_t* p, int w, int h) { STConvolveImageFilter3x3(p, p, 2, 1, w, h); }},
        {"weak smoothing", [](uint8_t* p, int w, int h) { STWeak3x3(p, p, 1, 2, w, h); }},
        {"test pattern", [](uint8_t* p, int w, int h) { FillBayerImg(p, h, w, w); }},
        {"reduced copies", [](uint8_t* p, int w, int h) {
             stImageInfo r = recordOf(p, w, h);
             // The extra byte keeps both buffers non-empty for images smaller than one block: 1x1
             // gives 0 + 1 = 1 byte each. They are ordinary heap memory, so only accesses to the
             // full-size image are checked by the guard pages.
             std::vector<uint8_t> q(static_cast<size_t>(w) * h / 16 + 1), e(static_cast<size_t>(w) * h / 64 + 1);
             r.quarter = q.data();
             r.eighth = e.data();
             ScaleImageDynamic(&r);
         }},
        {"corner fill", [](uint8_t* p, int w, int h) {
             stImageInfo r = recordOf(p, w, h);
             EraseCornerBlack(&r);
         }},
        {"one Bayer phase", [](uint8_t* p, int w, int h) {
             for (int phase = 0; phase < 2; ++phase) {
                 // The routine writes the reduced size back into the record, so each phase needs a
                 // new one with the full dimensions. The pixels are not restored: phase 1 works on
                 // what phase 0 left behind.
                 stImageInfo r = recordOf(p, w, h);
                 Make1ColorBayerImg(&r, &r, phase);
             }
         }},
        {"box means", [](uint8_t* p, int w, int h) {
             std::vector<uint8_t> out(static_cast<size_t>(w) * h);
             stImageInfo s = recordOf(p, w, h), d = recordOf(out.data(), w, h);
             // A size of 8 means 9 x 9 blocks, larger than many of the tiny images, so this also
             // covers the case where no block fits. Only the source lies against a guard page
             // here.
             for (int n : {1, 2, 3, 8}) VariableConvolve(&s, &d, n);
         }},
    };
    for (const Routine& r : kRoutines) {
        SCOPED_TRACE(r.name);
        for (const Size& s : kTinySizes) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
            // Fifteen sizes at two positions make 30 runs for each routine.
            atBothEdges(s, r.run);
        }
    }
}

TEST(ImageHelpers, ResizesAndCropStayInsideBothImages) {
    // The pairs cover equal sizes, enlarging, reducing, and a mix where one dimension grows while
    // the other shrinks, as in 2x5 to 5x2.
    const Size kPairs[][2] = {{{1, 1}, {1, 1}}, {{1, 1}, {3, 3}}, {{3, 3}, {1, 1}}, {{2, 5}, {5, 2}},
                              {{7, 3}, {2, 2}}, {{9, 9}, {4, 3}}, {{33, 17}, {5, 4}}, {{4, 4}, {9, 9}}};
    for (const auto& pair : kPairs) {
        const Size src = pair[0], dst = pair[1];
        SCOPED_TRACE(testing::Message() << src.w << "x" << src.h << " -> " << dst.w << "x" << dst.h);
        for (bool atEnd : {false, true}) {
            // Source and destination sit on the same side of their own blocks, so an overrun in
            // either one faults. All three routines write to the same destination, whose contents
            // are not checked.
            Guarded s(static_cast<size_t>(src.w) * src.h, atEnd), d(static_cast<size_t>(dst.w) * dst.h, atEnd);
            s.fill(3);
            Decimate_NearestNeighbor(d.data(), dst.w, dst.h, dst.w, s.data(), src.w, src.h, src.w);
            Decimate_Filtered(d.data(), dst.w, dst.h, dst.w, s.data(), src.w, src.h, src.w);
            CenterCrop(d.data(), dst.w, dst.h, dst.w, s.data(), src.w, src.h, src.w);
        }
    }
}

TEST(ImageHelpers, DiagonalAverageOfSmallImages) {
    struct Case { const char* name; int w, h; std::vector<uint8_t> in, out; };
    // The averaging works in place from the top row down, and the expected values depend on that.
    // In the 2x2 case the last row takes 30 at column 0, the value just written above it, and not
    // the original 10.
    const Case kCases[] = {
        {"single pixel", 1, 1, {77}, {77}},
        {"single row", 5, 1, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
        // Row 0 (phase 0): d0 = (b0 + d1) / 2; the last row takes the pixel above at column 0.
        {"2x2", 2, 2, {10, 20, 40, 80}, {30, 20, 30, 80}},
        // Row 0: d0 = (40 + 20) / 2, then d1 = (20 + 90) / 2 as the phase-1 rest; d2 stays.
        {"3x2", 3, 2, {10, 20, 30, 40, 60, 90}, {30, 55, 30, 30, 60, 90}},
        // One column: phase 0 copies the pixel below, phase 1 keeps it.
        {"1x3", 1, 3, {5, 6, 7}, {6, 6, 7}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img = c.in;
        PerformBayerDiagonalGreenAverage(img.data(), c.w, c.w, c.h);
        EXPECT_EQ(img, c.out);
    }
}

// A mosaic of green 100 (where x + y is odd) and red or blue 200: the conversions give
// the red and blue sites they reach the green level and keep the green sites. The 2-D
// kernels see the rows above already converted (the pair above is written back before
// the next pair is computed), so below the first pair they land near green, not on it.
TEST(ImageHelpers, GreenConversionsFillRedAndBlueSitesFromGreen) {
    const int w = 32, h = 16;
    auto mosaic = [&] { return image(w, h, [](int x, int y) { return (x + y) & 1 ? 100 : 200; }); };
    // x0 to x1 and y0 to y1 are inclusive bounds of the area a conversion reaches. exactRows
    // counts the rows from y0 on that must hit green exactly: the gradient case has 2, so rows 2
    // and 3 must be 100 while rows 4 to 13 may lie anywhere from 100 to 129.
    struct Case { const char* name; std::function<void(uint8_t*)> run; int x0, x1, y0, y1, exactRows; };
    const Case kCases[] = {
        {"gradient", [&](uint8_t* p) { GradientRBtoG_NEON_RGGB(p, w, w, h); }, 8, 23, 2, 13, 2},
        {"vertical, kernels", [&](uint8_t* p) { colorOpSwitch = 0; VerticalRBtoG(p, w, w, h); }, 0, 31, 2, 13, 12},
        {"vertical, per pixel", [&](uint8_t* p) { colorOpSwitch = 2; VerticalRBtoG(p, w, w, h); colorOpSwitch = 0; },
         1, 30, 1, 14, 14},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img = mosaic(), before = img;
        c.run(img.data());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
                int v = img[y * w + x], was = before[y * w + x];
                bool reached = x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1;
                // Green sites are recognised by their old value of 100. They must stay unchanged
                // everywhere, as must all pixels outside the reached area. The ASSERT forms stop
                // at the first bad pixel instead of reporting up to 512 of them.
                if (!reached || was == 100) ASSERT_EQ(v, was);
                else if (y < c.y0 + c.exactRows) ASSERT_EQ(v, 100);
                else ASSERT_TRUE(v >= 100 && v < 130) << v;
            }
    }
}

TEST(ImageHelpers, ReducedCopiesHoldTheBlockMeansOfWholeBlocks) {
    // The largest value is 99, so nothing wraps and the filler 0xEE (238) can never be mistaken
    // for a block mean.
    std::vector<uint8_t> px = image(10, 10, [](int x, int y) { return x * 10 + y; });
    uint8_t quarter[8], eighth[4];
    std::memset(quarter, 0xEE, sizeof quarter);
    std::memset(eighth, 0xEE, sizeof eighth);
    // In a 10 x 10 image, columns and rows 8 and 9 belong to no whole block. That leaves 10 / 4 =
    // 2 blocks each way for the quarter copy, packed with stride 2, and a single block for the
    // eighth copy.
    stImageInfo r = recordOf(px.data(), 10, 10);
    r.quarter = quarter;
    r.eighth = eighth;
    ScaleImageDynamic(&r);
    // Mean of x*10 + y over a 4x4 block at (bx, by): 10 * (bx + 1.5) + (by + 1.5), rounded down.
    EXPECT_EQ(quarter[0], 16);
    EXPECT_EQ(quarter[1], 56);
    EXPECT_EQ(quarter[2], 20);
    EXPECT_EQ(quarter[3], 60);
    EXPECT_EQ(quarter[4], 0xEE);   // only 2 x 2 meaningful pixels
    EXPECT_EQ(eighth[0], 38);      // 10 * 3.5 + 3.5
    EXPECT_EQ(eighth[1], 0xEE);
}

TEST(ImageHelpers, ResizeRules) {
    // Each value encodes its own position, x in the low four bits and y above them, so a wrong
    // source pixel shows up directly.
    std::vector<uint8_t> src = image(8, 6, [](int x, int y) { return x + 16 * y; });
    std::vector<uint8_t> dst(4 * 3, 0xEE);
    Decimate_NearestNeighbor(dst.data(), 4, 3, 4, src.data(), 8, 6, 8);
    // At a factor of 2 the upper left pixel of each 2 x 2 group is taken: destination (1, 1) gets
    // source (2, 2), which is 2 + 32 = 34.
    EXPECT_EQ(dst, image(4, 3, [](int x, int y) { return 2 * x + 16 * 2 * y; }));

    std::vector<uint8_t> same(8 * 6, 0xEE);
    Decimate_Filtered(same.data(), 8, 6, 8, src.data(), 8, 6, 8);
    EXPECT_EQ(same, std::vector<uint8_t>(8 * 6, 0xEE));   // not smaller: nothing done

    // The width ratio is 64 / 10 = 6.4, not a whole number. A flat image must still come out flat,
    // borders included, so neither rounding nor pixels missing at the edge may change the level.
    std::vector<uint8_t> flat(64 * 48, 90), small(10 * 8, 0);
    Decimate_Filtered(small.data(), 10, 8, 10, flat.data(), 64, 48, 64);
    EXPECT_EQ(small, std::vector<uint8_t>(10 * 8, 90));

    // A sharp edge comes out smoothed after a filtered pass.
    std::vector<uint8_t> edge = image(64, 64, [](int x, int) { return x < 32 ? 0 : 200; });
    std::vector<uint8_t> out(16 * 16, 0);
    Decimate_Filtered(out.data(), 16, 16, 16, edge.data(), 64, 64, 64);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[15], 200);
    bool between = false;
    // The step at column 32 falls between output columns 7 and 8. Scanning the first output row
    // for a value strictly between 0 and 200 tells filtering from plain pixel picking, which would
    // give only the two levels.
    for (int x = 0; x < 16; ++x) between |= out[x] > 0 && out[x] < 200;
    EXPECT_TRUE(between);
}

TEST(ImageHelpers, CenterCropTakesTheMiddleAndKeepsWhatTheSourceDoesNotCover) {
    std::vector<uint8_t> src = image(8, 8, [](int x, int y) { return 10 * y + x; });
    std::vector<uint8_t> dst(4 * 4, 0);
    CenterCrop(dst.data(), 4, 4, 4, src.data(), 8, 8, 8);
    // The margin is (8 - 4) / 2 = 2 on each side, so the first destination pixel is source (2, 2)
    // with value 22.
    EXPECT_EQ(dst, image(4, 4, [](int x, int y) { return 10 * (y + 2) + x + 2; }));

    std::vector<uint8_t> small = image(2, 2, [](int x, int y) { return 1 + x + 2 * y; });
    std::vector<uint8_t> big(6 * 6, 0xEE);
    // With a source smaller than the destination the margin moves to the destination: (6 - 2) / 2
    // = 2, so the four pixels land in rows and columns 2 and 3 and the filler around them
    // survives.
    CenterCrop(big.data(), 6, 6, 6, small.data(), 2, 2, 2);
    std::vector<uint8_t> expect(6 * 6, 0xEE);
    expect[2 * 6 + 2] = 1;
    expect[2 * 6 + 3] = 2;
    expect[3 * 6 + 2] = 3;
    expect[3 * 6 + 3] = 4;
    EXPECT_EQ(big, expect);
}

TEST(ImageHelpers, TestPatternRampsDownAndUp) {
    std::vector<uint8_t> buf(400 * 20, 0);
    // FillBayerImg takes the row count before the column count, the reverse of most helpers here.
    FillBayerImg(buf.data(), 20, 400, 400);
    EXPECT_EQ(buf[0], 255);                 // rows before 8 stay white
    // With 20 rows the pattern fills rows 8 and 9. It falls by one per column from 240 to 96 at
    // column 144, then climbs to 255 at column 303, which is why the buffer is 400 wide.
    const uint8_t* r = &buf[8 * 400];
    EXPECT_EQ(r[0], 240);
    EXPECT_EQ(r[144], 96);
    EXPECT_EQ(r[145], 97);
    EXPECT_EQ(r[144 + 159], 255);
    EXPECT_EQ(buf[10 * 400], 255);          // rows from rows/2 on stay white
}

TEST(SelfTestImage, SmoothingAndEmphasis) {
    std::vector<uint8_t> flat(6 * 5, 77);
    ST_Filter3x3(flat.data(), 0, 6, 5);
    EXPECT_EQ(flat, std::vector<uint8_t>(6 * 5, 77));
    ST_Emphasis3x3(flat.data(), 0, 6, 5);
    EXPECT_EQ(flat, std::vector<uint8_t>(6 * 5, 77));

    // One bright pixel: the pixels right of and below it see its smoothed value.
    std::vector<uint8_t> dot(5 * 5, 0);
    dot[2 * 5 + 2] = 100;
    ST_Filter3x3(dot.data(), 0, 5, 5);
    EXPECT_EQ(dot[1 * 5 + 2], 20);          // above: the original 100 / 5
    EXPECT_EQ(dot[2 * 5 + 1], 20);          // left: the original 100 / 5
    EXPECT_EQ(dot[2 * 5 + 2], 28);          // (100 + 20 + 20) / 5 with the filtered upper and left
    EXPECT_EQ(dot[2 * 5 + 3], 6);           // (28 + 4) / 5: left and upper already filtered
    // The pixel to the left has already become 20 / 5 = 4 and the one above is 28, so this is (28
    // + 4) / 5 = 6.
    EXPECT_EQ(dot[3 * 5 + 2], 6);

    std::vector<uint8_t> spot(5 * 5, 0);
    spot[2 * 5 + 2] = 255;
    ST_Emphasis3x3(spot.data(), 0, 5, 5);
    // The centre computes 4 * 255 + 6 * 4 * 255 = 7140, clamped to 1020 and divided by 4. Each
    // neighbour computes 6 * -255 and is clamped to 0.
    EXPECT_EQ(spot[2 * 5 + 2], 255);
    for (int at : {1 * 5 + 2, 3 * 5 + 2, 2 * 5 + 1, 2 * 5 + 3}) EXPECT_EQ(spot[at], 0);
}

TEST(SelfTestImage, EmphasisLeavesEveryRowWithItsOwnValues) {
    const int w = 7, h = 6;
    // The remainder by 200 breaks the even slope. Without it the neighbours of an inner pixel
    // would sum to four times its value and the emphasis would change nothing.
    std::vector<uint8_t> in = image(w, h, [](int x, int y) { return (x * 29 + y * 53) % 200; });
    std::vector<uint8_t> out = in;
    ST_Emphasis3x3(out.data(), 0, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
            int expect = in[y * w + x];
            if (x > 0 && x < w - 1 && y > 0 && y < h - 1) {
                int c = in[y * w + x];
                int around = in[(y - 1) * w + x] + in[(y + 1) * w + x] + in[y * w + x - 1] + in[y * w + x + 1];
                // The expectation reads only the untouched input, so an in-place pass that used
                // already changed neighbours would fail. For (3, 3), c is 46 and around is 384:
                // 184 + 6 * (184 - 384) = -1016, clamped to 0.
                expect = std::clamp(4 * c + 6 * (4 * c - around), 0, 1020) / 4;
            }
            EXPECT_EQ(out[y * w + x], expect);
        }
}

TEST(SelfTestImage, BoxMeansLeaveTheBorderUnwritten) {
    const int w = 20, h = 16;
    std::vector<uint8_t> in(w * h, 50), out(w * h, 0xEE);
    stImageInfo s = recordOf(in.data(), w, h), d = recordOf(out.data(), w, h);
    VariableConvolve(&s, &d, 8);   // 9 x 9 blocks, written at their centres
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Written centres run over columns 4 to 14 and rows 4 to 10. Column 15 and row 11 keep
            // the filler.
            bool inner = x >= 4 && x <= w - 6 && y >= 4 && y <= h - 6;
            EXPECT_EQ(out[y * w + x], inner ? 50 : 0xEE) << "x " << x << " y " << y;
        }
}

TEST(SelfTestImage, SmallHelpers) {
    std::vector<uint8_t> row(300, 240);
    // The result is the mean times 100. The plain sum is 300 * 240 = 72000, more than 16 bits
    // hold, so a 16-bit sum would fail here. A count of 0 gives 0 instead of a division by zero.
    EXPECT_EQ(bReturnWidthAvg(row.data(), 300), 24000u);
    EXPECT_EQ(bReturnWidthAvg(row.data(), 0), 0u);
    std::vector<uint8_t> col = image(3, 4, [](int x, int y) { return x == 1 ? 10 * (y + 1) : 0; });
    EXPECT_EQ(bReturnHeightAvg(col.data(), 3, 1, 1, 3), 3000u);   // (20 + 30 + 40) / 3 x 100
    EXPECT_EQ(bReturnHeightAvg(col.data(), 3, 1, 0, 0), 0u);

    struct Case { uint16_t offset, size, offsetOut, sizeOut; };
    // 640 halves to 320 and the offset moves by 160, from 100 to 260. 100 becomes 52 with offset
    // (100 - 52) / 2 = 24, so the window stays centred. A size of 10 is kept and only the offset
    // changes, from 3 to 4.
    const Case kCases[] = {{100, 640, 260, 320}, {0, 100, 24, 52}, {3, 10, 4, 10}};
    for (const Case& c : kCases) {
        uint16_t o = c.offset, s = c.size;
        EXPECT_EQ(HalfTheWOIForWB(&o, &s), 1);
        EXPECT_EQ(o, c.offsetOut);
        EXPECT_EQ(s, c.sizeOut);
    }

    std::vector<uint8_t> bayer = image(4, 4, [](int x, int y) { return 10 * y + x; });
    stImageInfo r = recordOf(bayer.data(), 4, 4);
    Make1ColorBayerImg(&r, &r, 1);
    EXPECT_EQ(r.cols, 2);
    EXPECT_EQ(r.rows, 2);
    // Phase 1 keeps the pixels at odd x and even y: (1, 0), (3, 0), (1, 2) and (3, 2). They are
    // packed into the first four bytes of the same buffer.
    EXPECT_EQ(std::vector<uint8_t>(bayer.begin(), bayer.begin() + 4), (std::vector<uint8_t>{1, 3, 21, 23}));
}

TEST(SelfTestImage, CornerTrianglesOnALargeImage) {
    // Both sides exceed the triangle leg of about 100 pixels, unlike the tiny images, so the exact
    // pixels copied can be checked.
    const int w = 240, h = 200;
    std::vector<uint8_t> px = image(w, h, [](int x, int y) { return (x + y) & 0xFF; });
    stImageInfo r = recordOf(px.data(), w, h);
    EraseCornerBlack(&r);
    auto at = [&](int x, int y) { return px[y * w + x]; };
    EXPECT_EQ(at(0, 0), 0);                   // column 0 is kept
    EXPECT_EQ(at(1, 0), 100);                 // row 0 takes pixel (100, 0)
    EXPECT_EQ(at(100, 0), 100);
    EXPECT_EQ(at(101, 0), 101);               // beyond the leg: untouched
    // On the right the outermost column is replaced too: it takes pixel (140, 0), so 239 becomes
    // 140.
    EXPECT_EQ(at(w - 1, 0), (w - 100) & 0xFF);
    // The bottom row takes pixel (100, 199): 299 & 0xFF = 43, where the original value was 200.
    EXPECT_EQ(at(1, h - 1), (100 + h - 1) & 0xFF);
    EXPECT_EQ(at(1, 99), (1 + 99) & 0xFF);    // k = 99: column 1 takes pixel (1, 99), itself
}

}  // namespace
