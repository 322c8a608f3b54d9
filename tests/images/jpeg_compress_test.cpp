// The JPEG compressor against libjpeg-turbo's djpeg: the streams decode, at the size the
// frame header names, to pixels close to the input; the quality tables and the stream
// layout follow the rules the encoder promises; and a result that does not fit its
// buffer ends with length 0 and nothing written past the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "image_tools.h"
#include "images/nimbo_compress.h"

namespace {

using imgtest::Grey;
using imgtest::Scratch;

// The & 0xFF wraps the ramp from 255 back to 0, and every second 16 x 16 square is raised by 60,
// so the picture has hard edges as well as slopes. In row 0, x = 15 gives 30 and x = 16 gives 32 +
// 60 = 92.
std::vector<uint8_t> gradient(int w, int h) {
    std::vector<uint8_t> p(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = static_cast<uint8_t>((x * 2 + y * 3 + ((x / 16 + y / 16) % 2) * 60) & 0xFF);
    return p;
}

// The generator's sequence is fixed by the C++ standard, so a seed names the same picture on every
// run and a failure can be repeated.
std::vector<uint8_t> noise(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> p(size_t(w) * h);
    for (auto& v : p) v = static_cast<uint8_t>(rng());
    return p;
}

// A capacity of 0 stands for one byte a pixel plus 1,024. `size` goes in as the room available and
// comes back as the stream length, so a refused result returns an empty vector. The call takes the
// height before the width.
std::vector<uint8_t> encode(const std::vector<uint8_t>& pixels, int w, int h, int quality, uint32_t capacity = 0) {
    if (!capacity) capacity = uint32_t(w) * h + 1024;
    std::vector<uint8_t> out(capacity);
    uint32_t size = capacity;
    RawToJpegExif(out.data(), &size, nullptr, pixels.data(), static_cast<uint16_t>(h), static_cast<uint16_t>(w),
                  static_cast<uint16_t>(quality), nullptr);
    out.resize(size);
    return out;
}

// Offset of the first marker `code` in a stream, or -1.
long findMarker(const std::vector<uint8_t>& s, uint8_t code) {
    // Writing the bound as i + 1 < size() keeps an empty stream out of the loop, where size() - 1
    // would wrap round. The search compares raw bytes and does not step over segment payloads.
    for (size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == 0xFF && s[i + 1] == code) return long(i);
    return -1;
}

// The 64 DQT entries of the first table (zig-zag order).
std::vector<uint8_t> dqt(const std::vector<uint8_t>& s) {
    long at = findMarker(s, 0xDB);
    if (at < 0) return {};
    // Five bytes come before the entries: the marker (2), the segment length (2) and the precision
    // and table number (1). The entries are then bytes 5 to 68.
    return std::vector<uint8_t>(s.begin() + at + 5, s.begin() + at + 69);
}

class JpegCompressTest : public ::testing::Test {
protected:
    void SetUp() override { InitializeNimboCompress(); }
    Scratch dir;

    // djpeg's verdict and picture.
    bool decode(const std::vector<uint8_t>& jpeg, Grey* out, std::string* messages = nullptr) {
        // Passes when djpeg exits with 0 and its picture can be read back. The tool's text is
        // stored before the verdict, so a caller can print it for a failed decode; in that case
        // the && leaves *out untouched.
        std::string in = dir.file("in.jpg"), pgm = dir.file("out.pgm");
        imgtest::writeFile(in, jpeg);
        imgtest::ToolResult r = imgtest::run("djpeg -pnm -outfile '" + pgm + "' '" + in + "'");
        if (messages) *messages = r.out;
        return r.exit == 0 && imgtest::readPgm(pgm, out);
    }
};

TEST_F(JpegCompressTest, StreamsDecodeWithDjpegToThePictureAtEveryQuality) {
    struct Case {
        int w, h, quality;
        double minPsnr;
    };
    // The last column is the lowest PSNR accepted, in decibels. It rises with quality, from 14 at
    // quality 1 to 45 at quality 100, because coarser tables lose more of the gradient.
    const Case kCases[] = {
        {640, 480, 75, 34}, {640, 480, 90, 38}, {640, 480, 100, 45}, {640, 480, 1, 14},
        {100, 60, 50, 27},   // encoded as 96 x 56
        {1280, 960, 75, 34},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " q" + std::to_string(c.quality));
        std::vector<uint8_t> in = gradient(c.w, c.h);
        std::vector<uint8_t> jpeg = encode(in, c.w, c.h, c.quality);
        // A refused encode has length 0 and stops here, before djpeg is run.
        ASSERT_GT(jpeg.size(), 600u);
        Grey g;
        std::string messages;
        ASSERT_TRUE(decode(jpeg, &g, &messages)) << messages;
        EXPECT_EQ(messages, "");   // no warning either
        // Integer division drops the partial block: 100 / 8 * 8 = 96 and 60 / 8 * 8 = 56.
        EXPECT_EQ(g.width, c.w / 8 * 8);
        EXPECT_EQ(g.height, c.h / 8 * 8);
        // The input goes with its own width and the decoded picture with its rounded one, as rows
        // differ in length when columns were dropped, 100 against 96.
        EXPECT_GE(imgtest::psnr(in.data(), c.w, g.pixels.data(), g.width, g.height), c.minPsnr);
    }
}

TEST_F(JpegCompressTest, NoisePicturesDecodeAndEveryFFInTheScanIsStuffed) {
    std::vector<uint8_t> in = noise(256, 128, 7);
    // Noise hardly compresses, so the buffer gets three bytes a pixel instead of the default room.
    std::vector<uint8_t> jpeg = encode(in, 256, 128, 95, 256 * 128 * 3);
    Grey g;
    std::string messages;
    ASSERT_TRUE(decode(jpeg, &g, &messages)) << messages;
    long sos = findMarker(jpeg, 0xDA);
    ASSERT_GT(sos, 0);
    // Scan data starts after the 2 marker bytes and an 8-byte header: length (2), component count
    // (1), one component (2) and three parameter bytes.
    size_t scan = size_t(sos) + 2 + 8;
    ASSERT_GE(jpeg.size(), scan + 2);
    size_t end = jpeg.size() - 2;
    EXPECT_EQ(jpeg[end], 0xFF);
    EXPECT_EQ(jpeg[end + 1], 0xD9);
    int ff = 0;
    for (size_t i = scan; i < end; ++i)
        if (jpeg[i] == 0xFF) {
            ++ff;
            // A restart marker would fail here too, since 00 is the one byte accepted after FF.
            // When FF is the last scan byte, i + 1 lands on the FF of the end marker, so a missing
            // stuffing byte is caught there as well.
            ASSERT_EQ(jpeg[i + 1], 0x00) << "at " << i;
        }
    // Without at least one FF in the scan, the loop above would have checked nothing.
    EXPECT_GT(ff, 0);
}

TEST_F(JpegCompressTest, HeadersFollowTheLayoutAndTheSizeRoundsDownToBlocks) {
    std::vector<uint8_t> in = gradient(100, 60);
    std::vector<uint8_t> jpeg = encode(in, 100, 60, 50);
    // In order: SOI, APP0, DQT, SOF0, two DHT, DRI and SOS.
    const uint8_t kOrder[] = {0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xC4, 0xDD, 0xDA};
    size_t at = 0;
    for (uint8_t m : kOrder) {
        SCOPED_TRACE(int(m));
        ASSERT_LT(at + 1, jpeg.size());
        EXPECT_EQ(jpeg[at], 0xFF);
        EXPECT_EQ(jpeg[at + 1], m);
        at += 2;
        // A segment length counts its own two bytes but not the marker, so adding it from here
        // lands on the next marker; 00 43 advances 67 bytes. SOI has no length field and must be
        // left out.
        if (m != 0xD8) at += size_t(jpeg[at]) << 8 | jpeg[at + 1];
    }
    long sof = findMarker(jpeg, 0xC0);
    ASSERT_GT(sof, 0);
    // The frame header holds marker (2), length (2) and precision (1) before the big-endian height
    // at offset 5 and width at offset 7.
    EXPECT_EQ(jpeg[sof + 5] << 8 | jpeg[sof + 6], 56);   // height
    EXPECT_EQ(jpeg[sof + 7] << 8 | jpeg[sof + 8], 96);   // width

    // Below one block: the headers and EOI only.
    std::vector<uint8_t> tiny = encode(gradient(7, 30), 7, 30, 50);
    ASSERT_GE(tiny.size(), 4u);
    long sos = findMarker(tiny, 0xDA);
    ASSERT_GT(sos, 0);
    // A width of 7 gives 0 blocks across, whatever the height, so the end marker follows the 10
    // bytes of marker and scan header directly.
    EXPECT_EQ(tiny.size(), size_t(sos) + 2 + 8 + 2);
    EXPECT_EQ(tiny[tiny.size() - 1], 0xD9);
}

TEST_F(JpegCompressTest, QualityTablesFollowTheScalingRule) {
    std::vector<uint8_t> in = gradient(64, 64);
    EXPECT_EQ(dqt(encode(in, 64, 64, 100)), std::vector<uint8_t>(64, 1));
    // Quality 0 is taken as quality 1.
    EXPECT_EQ(dqt(encode(in, 64, 64, 0)), dqt(encode(in, 64, 64, 1)));
    // Entries of the luminance table (natural row and column) by quality.
    struct Case {
        int quality, row, col;
        uint8_t entry;
    };
    // The expected values fit base entries of 16 at 0,0 and 121 at 6,5. Up to quality 80 they
    // match (base * factor + 50) / 100: 121 at factor 24 gives 2954 / 100 = 29, and at factor 217
    // gives 263, held at 255. Above 80 the product is cut, not rounded: 16 * 16,200 / 150,000 =
    // 1.728 gives 1. At quality 90 the same entry comes to 0.82 and is raised to 1, as a divisor
    // cannot be 0.
    const Case kCases[] = {
        {75, 0, 0, 4},  {75, 0, 1, 3},  {75, 1, 0, 3}, {75, 6, 5, 29},   // factor 24
        {50, 0, 0, 13},                                                  // factor 84
        {80, 0, 0, 2},  {80, 6, 5, 15},                                  // factor 12
        {20, 7, 7, 215}, {20, 6, 5, 255},                                // factor 217, clamped
        {81, 0, 0, 1},  {81, 6, 5, 13},                                  // 16,200 / 150,000
        {90, 0, 0, 1},  {90, 6, 5, 6},                                   // 7,700 / 150,000
        {99, 6, 5, 2},                                                   // 2,500 / 150,000
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE("q" + std::to_string(c.quality) + " at " + std::to_string(c.row) + "," + std::to_string(c.col));
        std::vector<uint8_t> table = dqt(encode(in, 64, 64, c.quality));
        ASSERT_EQ(table.size(), 64u);
        // The stream stores entries in zig-zag order, so the natural index, 6 * 8 + 5 = 53 for row
        // 6 and column 5, is first mapped to its place in the stream.
        EXPECT_EQ(table[nimboCompress::gb_zigzag_table[c.row * 8 + c.col]], c.entry);
    }
}

// The transform as its fixed-point formulas read, column pass then row pass, in 32-bit
// arithmetic with every result kept to 16 bits: the encoder's vector form must give
// the same coefficients.
void referenceDct(int16_t* b) {
    // Multiplies by 46341 / 65536, about 0.7071 or 1 / sqrt(2), with rounding. The product stays
    // inside 32 bits while x is within 46,340 either way.
    auto c = [](int32_t x) { return (x * 46341 + 0x7FFF) >> 16; };
    for (int col = 0; col < 8; ++col) {
        int32_t x[8];
        // The column is copied out first because the results overwrite it in place.
        for (int i = 0; i < 8; ++i) x[i] = b[i * 8 + col];
        int32_t s07 = x[0] + x[7], s16 = x[1] + x[6], s25 = x[2] + x[5], s34 = x[3] + x[4];
        int32_t d07 = x[0] - x[7], d16 = x[1] - x[6], d25 = x[2] - x[5], d34 = x[3] - x[4];
        int32_t P = c(d16 - d25), Q = c(d16 + d25), I = d34 + P, J = d07 + Q, K = d34 - P, L = d07 - Q;
        int32_t G = s07 - s34, H = s16 - s25;
        // The outputs are in frequency order, 0 to 7. This pass leaves values 8 times larger than
        // the row pass does: its first term is a plain sum and the others shift by 13, where the
        // row pass shifts by 3 and 16. A flat block of 127 gives 1016 here, and 1016 again after
        // the rows, with the other 63 coefficients 0.
        int32_t y[8] = {s07 + s16 + s25 + s34, (2260 * I + 11362 * J) >> 13, (4433 * H + 10703 * G) >> 13,
                        (9632 * L - 6436 * K) >> 13,  s07 + s34 - s16 - s25,   (9632 * K + 6436 * L) >> 13,
                        (4433 * G - 10703 * H) >> 13, (2260 * J - 11362 * I) >> 13};
        for (int i = 0; i < 8; ++i) b[i * 8 + col] = static_cast<int16_t>(y[i]);
    }
    for (int row = 0; row < 8; ++row) {
        int16_t* x = b + row * 8;
        int32_t s07 = x[0] + x[7], s16 = x[1] + x[6], s25 = x[2] + x[5], s34 = x[3] + x[4];
        int32_t d07 = x[0] - x[7], d16 = x[1] - x[6], d25 = x[2] - x[5], d34 = x[3] - x[4];
        int32_t Q = c(d16 + d25), P = c(d16 - d25), G = d07 + Q, H = d34 + P, I = d07 - Q, J = d34 - P;
        int32_t D = s07 - s34, E = s16 - s25;
        // The rounding constants differ by term and must stay as they are for an exact match. A
        // sum of 2 gives (2 + 6) >> 3 = 1 in the first term, but (2 + 4) >> 3 = 0 in the fifth.
        int32_t y[8] = {(s07 + s16 + s25 + s34 + 6) >> 3,         (11362 * G + 2260 * H + 0x7FFF) >> 16,
                        (10703 * D + 4433 * E + 0x7FFF) >> 16,     (9632 * I - 6436 * J + 0x7FFF) >> 16,
                        (s07 + s34 - s16 - s25 + 4) >> 3,          (6436 * I + 9632 * J + 0x7FFF) >> 16,
                        (4433 * D - 10703 * E + 0x7FFF) >> 16,     (2260 * G - 11362 * H + 0x7FFF) >> 16};
        for (int i = 0; i < 8; ++i) x[i] = static_cast<int16_t>(y[i]);
    }
}

TEST_F(JpegCompressTest, TheTransformGivesTheFormulasCoefficientsForAnySamples) {
    std::mt19937 rng(11);
    for (int n = 0; n < 20000; ++n) {
        int16_t block[64], expect[64];
        // Each kind gets 4,000 of the 20,000 blocks. The flat kind switches between 127 and -128,
        // because n changes parity every five blocks, and the pattern kind shifts its phase with
        // n.
        int kind = n % 5;
        for (int i = 0; i < 64; ++i) {
            int r = i / 8, c = i % 8;
            int v = kind == 0 ? int(rng() % 256) - 128                       // anything
                  : kind == 1 ? ((r + c) % 2 ? 127 : -128)                   // checkerboard
                  : kind == 2 ? (c < 4 ? 127 : -128)                         // edge
                  : kind == 3 ? (n % 2 ? 127 : -128)                         // flat extremes
                              : ((r * c + n) % 3 ? 127 : -128);              // patterns
            // Both transforms work in place, so each needs its own copy of the samples.
            block[i] = expect[i] = static_cast<int16_t>(v);
        }
        referenceDct(expect);
        nimboCompress::IMG_fdct_8x8(block, 1);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], expect[i]) << "block " << n << " coefficient " << i;
    }
}

TEST_F(JpegCompressTest, QuantisationDividesTruncatingTowardZeroForEveryTable) {
    for (int quality = 0; quality <= 100; ++quality) {
        nimboCompress::st_jpeg_setup setup{};
        setup.quality = static_cast<uint16_t>(quality);
        nimboCompress::st_jpeg_info info{};
        ASSERT_TRUE(nimboCompress::InitFormat(&info, &setup));
        for (int table = 0; table < 2; ++table)
            for (int v = -4095; v <= 4095; ++v) {   // the transform stays inside
                // Quant overwrites the block, so it is filled afresh for each value. Giving all 64
                // places the same v puts every divisor of the table against every value in the
                // range.
                int16_t block[64];
                for (int16_t& b : block) b = static_cast<int16_t>(v);
                nimboCompress::Quant(&info, block, table);
                for (int i = 0; i < 64; ++i)
                    ASSERT_EQ(block[i], v / info.quant[table][i]) << "q" << quality << " entry " << i << " v " << v;
            }
    }
}

TEST_F(JpegCompressTest, AResultThatDoesNotFitIsRefusedWithoutWritingPastTheBuffer) {
    // Noise at quality 100 takes more than the pixels plus 1,024 bytes.
    const int w = 320, h = 240;
    std::vector<uint8_t> in = noise(w, h, 3);
    const uint32_t capacity = w * h + 1024;
    for (bool exif : {false, true}) {
        SCOPED_TRACE(exif ? "exif" : "jpeg");
        // The encoder is told of `capacity` bytes, while both buffers are 64 bytes longer. The
        // different fill values in those tails show any write beyond the stated room.
        std::vector<uint8_t> out(capacity + 64, 0xA5), work(capacity + 64, 0x5A);
        nimboCompress::tagZenbyTiffInfo info{};
        info.exif = 1;
        uint32_t size = capacity;
        RawToJpegExif(out.data(), &size, work.data(), in.data(), h, w, 100, exif ? &info : nullptr);
        EXPECT_EQ(size, 0u);
        // Bytes below the capacity may have changed before the refusal; the check covers the tail
        // alone.
        for (uint32_t i = capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "written past at " << i;
        for (uint32_t i = capacity; i < work.size(); ++i) ASSERT_EQ(work[i], 0x5A) << "work past at " << i;
        // With room it encodes and decodes.
        std::vector<uint8_t> big(size_t(w) * h * 3);
        uint32_t bigSize = static_cast<uint32_t>(big.size());
        std::vector<uint8_t> bigWork(big.size());
        RawToJpegExif(big.data(), &bigSize, bigWork.data(), in.data(), h, w, 100, exif ? &info : nullptr);
        // Shows that the refusal above was due: the finished stream really is longer than the
        // 77,824 bytes offered.
        ASSERT_GT(bigSize, capacity);
        big.resize(bigSize);
        Grey g;
        std::string messages;
        EXPECT_TRUE(decode(big, &g, &messages)) << messages;
    }
}

TEST_F(JpegCompressTest, ColourMosaicsEncodeAsThreeComponentsAndOtherFormatsAreRefused) {
    const int w = 64, h = 48;
    std::vector<uint8_t> mosaic(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) mosaic[size_t(y) * w + x] = static_cast<uint8_t>((y & 1) == (x & 1) ? 200 : x * 3);
    std::vector<uint8_t> out(w * h * 4);
    uint32_t size = static_cast<uint32_t>(out.size());
    nimboCompress::st_jpeg_setup s{};
    s.format = 3;
    s.quality = 80;
    s.pixels = mosaic.data();
    s.stride = w;
    s.width = w;
    s.height = h;
    s.output = out.data();
    // The structure points at `size`, so this one variable carries the room in and the length out.
    s.size = &size;
    nimboCompress::jpeg_compress(&s);
    ASSERT_GT(size, 0u);
    out.resize(size);
    std::string in = dir.file("colour.jpg"), ppm = dir.file("colour.ppm");
    imgtest::writeFile(in, out);
    imgtest::ToolResult r = imgtest::run("djpeg -pnm -outfile '" + ppm + "' '" + in + "'");
    EXPECT_EQ(r.exit, 0) << r.out;
    std::vector<uint8_t> decoded = imgtest::readFile(ppm);
    // Each 2 x 2 cell of the mosaic becomes one colour pixel, so 64 x 48 decodes as 32 x 24. The
    // tenth character is the first digit of the maximum value, 255.
    EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + 10), "P6\n32 24\n2");

    for (int format : {1, 2, 4, -1}) {
        SCOPED_TRACE(format);
        s.format = format;
        // The previous call changed `size`, so it is set again before each format. The room is the
        // same 12,288 bytes that sufficed for format 3, which rules out a full buffer as the cause
        // of the refusal.
        size = static_cast<uint32_t>(w * h * 4);
        std::vector<uint8_t> o(size, 0x11);
        s.output = o.data();
        nimboCompress::jpeg_compress(&s);
        EXPECT_EQ(size, 0u);
    }
}

}  // namespace
