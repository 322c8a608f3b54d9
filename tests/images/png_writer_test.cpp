// The PNG writer against pngcheck and libpng: the files pass, decode to the input
// pixels, and are laid out as stored deflate blocks, one per IDAT chunk of
// 32768 / (width + 1) rows, the last one closing the zlib stream.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image_tools.h"
#include "images/png_writer.h"

namespace {

// One chunk without its length and CRC; the CRCs are left to pngcheck.
struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::vector<Chunk> chunks(const tagpng_imagedata& png) {
    std::vector<Chunk> out;
    // The walk starts after the 8-byte signature. A chunk takes 12 bytes besides its data: length,
    // type and CRC, 4 each. One that runs past the end stops the walk, so the caller's count comes
    // out short.
    for (uint32_t at = 8; at + 12 <= png.size;) {
        uint32_t n = be32(png.data + at);
        if (at + 12 + n > png.size) break;
        out.push_back({std::string(reinterpret_cast<char*>(png.data + at + 4), 4),
                       std::vector<uint8_t>(png.data + at + 8, png.data + at + 8 + n)});
        at += 12 + n;
    }
    return out;
}

std::vector<uint8_t> picture(uint32_t w, uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> p(size_t(w) * h);
    for (auto& v : p) v = static_cast<uint8_t>(rng());
    return p;
}

// libpng's reading of the file, grey 8-bit; empty when it refuses it.
std::vector<uint8_t> libpngDecode(const tagpng_imagedata& png, uint32_t* w, uint32_t* h) {
    png_image image{};
    // libpng requires the version to be set before the read begins.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data, png.size)) return {};
    image.format = PNG_FORMAT_GRAY;
    // The buffer size is worked out from the format and from the width and height filled in by the
    // begin call, so the format has to be set between the two.
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for tightly packed rows, which lets the result be compared directly
    // with the input.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    *w = image.width;
    *h = image.height;
    return pixels;
}

class PngWriterTest : public ::testing::Test {
protected:
    imgtest::Scratch dir;
    std::vector<tagpng_imagedata> made;
    void TearDown() override {
        // The writer's buffers are released with free, so they must come from malloc. Refused
        // writes leave a null pointer here, which free ignores.
        for (auto& p : made) std::free(p.data);
    }
    // The returned structure shares its data pointer with the entry in `made`, so a test must not
    // free it and may use it until TearDown. An empty vector is passed on as a null pixel pointer.
    tagpng_imagedata write(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h) {
        tagpng_imagedata png{};
        png_write_wrapper(pixels.empty() ? nullptr : pixels.data(), w, 0, h, &png);
        made.push_back(png);
        return png;
    }
};

TEST_F(PngWriterTest, FilesPassPngcheckAndDecodeToTheInputAtEverySize) {
    struct Case {
        uint32_t w, h;
    };
    // The sizes reach the edges of the chunk rule. 32767 columns give 32768 / 32768 = 1 row a
    // chunk; 2592 give 12 rows, and 1944 / 12 = 162 exactly, so the last chunk is a full one.
    const Case kCases[] = {{752, 480}, {1280, 960}, {2592, 1944}, {1, 1}, {7, 3}, {100, 10}, {32767, 2}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::vector<uint8_t> in = picture(c.w, c.h, c.w + c.h);
        tagpng_imagedata png = write(in, c.w, c.h);
        ASSERT_NE(png.data, nullptr);
        std::string path = dir.file("p.png");
        imgtest::writeFile(path, png.data, png.size);
        imgtest::ToolResult r = imgtest::run("pngcheck -q '" + path + "'");
        EXPECT_EQ(r.exit, 0) << r.out;
        uint32_t w = 0, h = 0;
        // A file that libpng refuses decodes to an empty vector, which cannot equal the input.
        EXPECT_EQ(libpngDecode(png, &w, &h), in);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

TEST_F(PngWriterTest, ChunksHoldOneStoredBlockOfWholeRowsEach) {
    // 752 columns: 43 rows a chunk, 11 full chunks and one of 7 rows.
    std::vector<uint8_t> in = picture(752, 480, 1);
    tagpng_imagedata png = write(in, 752, 480);
    std::vector<Chunk> c = chunks(png);
    ASSERT_EQ(c.size(), 14u);
    EXPECT_EQ(c.front().type, "IHDR");
    EXPECT_EQ(c.back().type, "IEND");
    // One filter byte and 752 pixels. 32768 / 753 gives 43 rows, and 480 = 11 * 43 + 7.
    const uint32_t rowBytes = 753;
    for (size_t i = 1; i <= 12; ++i) {
        SCOPED_TRACE(i);
        const Chunk& k = c[i];
        ASSERT_EQ(k.type, "IDAT");
        bool first = i == 1, last = i == 12;
        uint32_t rows = last ? 7 : 43;
        // The first chunk alone carries the 2-byte zlib header, so its block starts later.
        const uint8_t* block = k.data.data() + (first ? 2 : 0);
        if (first) {
            EXPECT_EQ(k.data[0], 0x78);
            EXPECT_EQ(k.data[1], 0x01);
        }
        EXPECT_EQ(block[0], last ? 1 : 0);                     // final-block mark
        // Deflate stores its lengths low byte first, unlike the chunk lengths read by be32. A full
        // block of 43 * 753 = 32,379 bytes is stored as 7B 7E.
        uint16_t len = static_cast<uint16_t>(block[1] | block[2] << 8);
        uint16_t nlen = static_cast<uint16_t>(block[3] | block[4] << 8);
        EXPECT_EQ(len, rows * rowBytes);
        // The complement is computed as an int, so it is cut back to 16 bits before the
        // comparison.
        EXPECT_EQ(static_cast<uint16_t>(~nlen), len);
        // The 5 bytes are the block's mark, length and complement; the last chunk adds the 4-byte
        // Adler-32. The first holds 2 + 5 + 32,379 = 32,386 bytes and the last 5 + 5,271 + 4 =
        // 5,280.
        EXPECT_EQ(k.data.size(), (first ? 2u : 0u) + 5 + rows * rowBytes + (last ? 4u : 0u));
    }
    // A height below one chunk: the zlib header, the final block and the Adler-32 in one.
    tagpng_imagedata small = write(picture(752, 20, 2), 752, 20);
    std::vector<Chunk> s = chunks(small);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].data.size(), 2u + 5 + 20 * rowBytes + 4);
    EXPECT_EQ(s[1].data[2], 1);
}

TEST_F(PngWriterTest, NothingIsMadeWithoutPixelsOrForSizesAPngCannotHoldThisWay) {
    std::vector<uint8_t> in = picture(64, 64, 3);
    struct Case {
        const char* what;
        bool pixels;
        uint32_t w, h;
    };
    // At width 32768 a row takes 32,769 bytes with its filter byte, so 32768 / 32769 leaves 0 rows
    // for a chunk.
    const Case kCases[] = {{"no pixels", false, 64, 64}, {"height 0", true, 64, 0}, {"width 0", true, 0, 64},
                           {"width 32768", true, 32768, 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Height 0 still gets one row of pixels, so its pointer is not null and the height itself
        // is what the writer has to refuse.
        std::vector<uint8_t> px = c.pixels ? std::vector<uint8_t>(size_t(c.w) * (c.h ? c.h : 1)) : std::vector<uint8_t>{};
        tagpng_imagedata png = write(px, c.w, c.h);
        EXPECT_EQ(png.data, nullptr);
        EXPECT_EQ(png.size, 0u);
    }
}

}  // namespace
