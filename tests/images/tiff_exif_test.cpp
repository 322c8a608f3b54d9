// The TIFF and EXIF containers against libtiff's tiffinfo and tiffdump and exiftool:
// the files read without error, their directories are sorted with no empty entries,
// the offsets point at the data, the camera tags read back, and the texts stay inside
// the header whatever their length.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "image_tools.h"
#include "images/nimbo_compress.h"
#include "settings/oem_profile.h"

namespace {

using Info = nimboCompress::tagZenbyTiffInfo;

// The fields get mostly different values, so a writer that swaps two tags shows up in the
// comparisons below. An empty serial is a case of its own: the TIFF test expects the Artist text
// "Empty" for it.
Info cameraInfo(const char* serial) {
    Info i{};
    // At most size - 1 bytes are copied; the last byte keeps the zero from Info i{}, so a serial
    // of any length stays terminated.
    std::strncpy(i.serialNumber, serial, sizeof i.serialNumber - 1);
    i.modelSelector = 4;
    std::strncpy(i.fileName, "/good/1280x960.jpg", sizeof i.fileName - 1);
    i.illumBrightness = 3;
    i.rowPointer = 12;
    i.colPointer = 24;
    i.rowDepth = 960;
    i.colWidth = 1280;
    i.focalDistance = 150;
    i.exposure = 5000;
    i.gain = 33;
    i.activeIndexes = 2;
    i.dbIndex = 1;
    i.imageDim = 1;
    i.codeTypes = 0x1234;
    return i;
}

// Repeatable test pixels, reduced modulo 256 by the cast: x = 33, y = 1 gives 32 + 1 * 7 = 39.
// Rows less than 256 apart differ in each pixel, so a swapped or flipped row breaks an equality
// check.
std::vector<uint8_t> picture(int w, int h) {
    std::vector<uint8_t> p(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = static_cast<uint8_t>((x ^ y) + (x / 32) * 7);
    return p;
}

// Reads byte by byte, so neither the alignment of p nor the byte order of the host matters: 34 12
// gives 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }

// The tags of a directory at `at` of a TIFF structure starting at `base`, in file order.
std::vector<uint16_t> directoryTags(const uint8_t* base, uint32_t at, uint32_t* next = nullptr) {
    // A directory is a 2-byte count, 12 bytes per entry starting with the tag, then the 4-byte
    // offset of the next directory. With 3 entries that offset lies at at + 2 + 36. The caller
    // must pass a buffer that holds the whole directory.
    std::vector<uint16_t> tags;
    uint16_t n = le16(base + at);
    for (uint16_t i = 0; i < n; ++i) tags.push_back(le16(base + at + 2 + 12 * i));
    if (next) *next = le32(base + at + 2 + 12 * n);
    return tags;
}

// TIFF wants ascending tags; the strict comparison rejects duplicates as well. The ASSERT leaves
// just this helper, so the calling test goes on after an empty list.
void expectSortedWithoutEmpties(const std::vector<uint16_t>& tags) {
    ASSERT_FALSE(tags.empty());
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_NE(tags[i], 0) << "empty entry " << i;
        if (i) {
            EXPECT_LT(tags[i - 1], tags[i]) << "entry " << i;
        }
    }
}

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override { InitializeNimboCompress(); }
    void TearDown() override {
        // A test that installs a profile leaves its deletion to this point. Deleting null does
        // nothing, and the reset keeps the next test from seeing a dangling pointer or another
        // test's maker text.
        delete pOEMProfileObj;
        pOEMProfileObj = nullptr;
    }
    imgtest::Scratch dir;

    // Returns the file cut to the size the encoder reports: size goes in as the capacity and comes
    // back as the length. The 4,096 spare bytes leave room for the header even when a small
    // picture compresses badly. The call takes the height before the width. info is a pointer
    // because the encoder also writes to it, as the quality check below shows.
    std::vector<uint8_t> exifJpeg(const std::vector<uint8_t>& in, int w, int h, Info* info, int quality = 80) {
        uint32_t capacity = static_cast<uint32_t>(in.size()) + 4096;
        std::vector<uint8_t> out(capacity), work(capacity);
        info->exif = 1;
        uint32_t size = capacity;
        RawToJpegExif(out.data(), &size, work.data(), in.data(), static_cast<uint16_t>(h), static_cast<uint16_t>(w),
                      static_cast<uint16_t>(quality), info);
        out.resize(size);
        return out;
    }
};

TEST_F(ContainerTest, ATiffOfAFullFrameReadsWithLibtiffWithItsStripAndTags) {
    const int w = 1280, h = 960;
    std::vector<uint8_t> in = picture(w, h);
    std::vector<uint8_t> out(size_t(w) * h + 2000);
    uint32_t length = static_cast<uint32_t>(out.size());
    Info info = cameraInfo("");
    // 1,230,512 is the 1,712-byte header plus 1280 * 960 pixels. The buffer has 288 bytes more
    // than that, so length must change from the capacity to the real size.
    ASSERT_EQ(nimboCompress::RawToTiff(out.data(), &length, in.data(), h, w, &info), 1230512u);
    EXPECT_EQ(length, 1230512u);
    out.resize(length);
    // The pixels are stored uncompressed right behind the header, at the offset the StripOffsets
    // tag names.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1712, out.end()), in);
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory.
    expectSortedWithoutEmpties(directoryTags(out.data(), le32(out.data() + 4)));

    std::string path = dir.file("t.tif");
    imgtest::writeFile(path, out);
    // With -D tiffinfo also reads the image data, so a wrong strip offset or byte count can show
    // up here and not just a bad directory.
    imgtest::ToolResult info1 = imgtest::run("tiffinfo -D '" + path + "'");
    EXPECT_EQ(info1.exit, 0) << info1.out;
    EXPECT_EQ(info1.out.find("Error"), std::string::npos) << info1.out;
    EXPECT_NE(info1.out.find("Image Width: 1280 Image Length: 960"), std::string::npos) << info1.out;
    imgtest::ToolResult dump = imgtest::run("tiffdump '" + path + "'");
    ASSERT_EQ(dump.exit, 0) << dump.out;
    // The counts include the terminating zero: "Quenlaris" is 9 characters and is stored as 10.
    const char* const kTags[] = {"StripByteCounts (279) LONG (4) 1<1228800>", "StripOffsets (273) SHORT (3) 1<1712>",
                                 "Artist (315) ASCII (2) 6<Empty\\0>", "Model (272) ASCII (2) 17<MODEL=MICRO KRAV\\0>",
                                 "Make (271) ASCII (2) 10<Quenlaris\\0>"};
    for (const char* t : kTags) EXPECT_NE(dump.out.find(t), std::string::npos) << t << "\n" << dump.out;
    // The camera tags as numbers.
    const std::map<std::string, std::string> kCamera = {
        {"0xd000", "12"}, {"0xd001", "24"}, {"0xd002", "960"}, {"0xd003", "1280"}, {"0xd004", "150"},
        {"0xd005", "3"},  {"0xd006", "5000"}, {"0xd007", "33"}, {"0xd010", "2"},   {"0xd012", "1"},
        {"0xd00f", "0"},  {"0xd023", "0"}};
    for (const auto& [tag, value] : kCamera) {
        SCOPED_TRACE(tag);
        // tiffdump prints a tag in decimal and then in hex, so "0xd000" becomes "53248 (0xd000)
        // LONG (4) 1<12>".
        std::string line = std::to_string(std::stoul(tag, nullptr, 16)) + " (" + tag + ") LONG (4) 1<" + value + ">";
        EXPECT_NE(dump.out.find(line), std::string::npos) << dump.out;
    }
}

TEST_F(ContainerTest, ATiffThatDoesNotFitIsRefusedAndBmpRowsComeOutTopRowFirst) {
    std::vector<uint8_t> in = picture(64, 8);
    Info info = cameraInfo("SN-77");
    std::vector<uint8_t> out(1712 + 64 * 8 + 16, 0xEE);
    // One byte less than header and pixels need. The buffer itself is larger, so the refusal must
    // come from the stated capacity, and the 0xEE fill would reveal a write at its start.
    uint32_t length = 1712 + 64 * 8 - 1;
    EXPECT_EQ(nimboCompress::RawToTiff(out.data(), &length, in.data(), 8, 64, &info), 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[0], 0xEE);   // nothing written

    // An 8-bit BMP of 64 x 8: the header, the palette, the rows bottom first.
    std::vector<uint8_t> bmp(1078 + in.size());
    // The fields set here are the signature and the low bytes of width and height; the rest stays
    // zero. 1,078 is 14 + 40 bytes of headers and 256 palette entries of 4 bytes. A width of 64 is
    // a multiple of 4, so the rows need no padding.
    bmp[0] = 'B';
    bmp[1] = 'M';
    bmp[18] = 64;
    bmp[22] = 8;
    // File row 0 takes picture row 7, file row 7 takes picture row 0. The converter has to undo
    // this for the comparison with in to hold.
    for (int r = 0; r < 8; ++r) std::memcpy(&bmp[1078 + r * 64], &in[(7 - r) * 64], 64);
    // The refused call set length to 0, so the capacity must be given again before the next call.
    length = static_cast<uint32_t>(out.size());
    ASSERT_EQ(nimboCompress::BmpToTiff(out.data(), &length, bmp.data(), static_cast<uint32_t>(bmp.size()), &info),
              1712u + 512);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1712, out.begin() + 1712 + 512), in);
    bmp.resize(1078 + 100);   // short of its pixels
    length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(nimboCompress::BmpToTiff(out.data(), &length, bmp.data(), static_cast<uint32_t>(bmp.size()), &info), 0u);
}

TEST_F(ContainerTest, AnExifJpegValidatesWithExiftoolAndCarriesTheCameraTags) {
    const int w = 640, h = 480;
    std::vector<uint8_t> in = picture(w, h);
    Info info = cameraInfo("SN0001234");
    std::vector<uint8_t> f = exifJpeg(in, w, h, &info, 80);
    // An ASSERT, because the checks below index the file up to byte 1,737.
    ASSERT_GT(f.size(), 1736u);
    EXPECT_EQ(info.quality, 80);
    // The fixed header: SOI, APP1 of 1,732 bytes, the stream from its DQT at 1,736.
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 6), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE1, 0x06, 0xC4}));
    // The explicit length of 6 keeps the two zero bytes, which would otherwise end the string
    // after "Exif".
    EXPECT_EQ(std::string(f.begin() + 6, f.begin() + 12), std::string("Exif\0\0", 6));
    EXPECT_EQ(f[1736], 0xFF);
    EXPECT_EQ(f[1737], 0xDB);
    EXPECT_EQ(f[f.size() - 2], 0xFF);
    EXPECT_EQ(f[f.size() - 1], 0xD9);
    // The TIFF structure begins after SOI, the APP1 marker, its length and the 6-byte Exif
    // signature; the directory offsets count from here, not from the start of the file.
    const uint8_t* tiff = f.data() + 12;
    uint32_t next = 0;
    std::vector<uint16_t> ifd0 = directoryTags(tiff, le32(tiff + 4), &next);
    expectSortedWithoutEmpties(ifd0);
    // Must stop the test: an offset of 0 would make the next line read the TIFF header as a
    // directory.
    ASSERT_NE(next, 0u);
    expectSortedWithoutEmpties(directoryTags(tiff, next));

    std::string path = dir.file("e.jpg");
    imgtest::writeFile(path, f);
    imgtest::ToolResult d = imgtest::run("djpeg -outfile /dev/null '" + path + "'");
    EXPECT_EQ(d.exit, 0) << d.out;
    EXPECT_EQ(d.out, "");
    imgtest::Validation v = imgtest::exifValidate(path);
    EXPECT_FALSE(v.verdict.empty());
    // The only remarks are that exiftool does not know the camera's own tags.
    for (const std::string& warning : v.warnings)
        EXPECT_EQ(warning.rfind("[minor] Unknown IFD0 tag 0xd0", 0), 0u) << warning;
    // Pins the number of unknown tags, so a camera tag that is lost or added fails here even if
    // the remaining ones are well formed.
    EXPECT_EQ(v.warnings.size(), 30u);

    std::map<std::string, std::string> tags = imgtest::exifTags(path, "-All");
    // The image size comes from the arguments (640 x 480), while 0xd002 and 0xd003 repeat the
    // window in info (960 x 1280). The thumbnail runs from 1,736 to the end of the file, so it is
    // the main picture's own stream.
    const std::map<std::string, std::string> kTags = {
        {"Make", "Quenlaris"},       {"Model", "MODEL=MicroKRAV"}, {"Artist", "SN0001234"},
        {"Software", "/good/1280x960.jpg"}, {"ExifImageWidth", "640"}, {"ExifImageHeight", "480"},
        {"XResolution", "640"},     {"YResolution", "480"},       {"ThumbnailOffset", "1736"},
        {"ThumbnailLength", std::to_string(f.size() - 1736)},
        // The camera's own tags.
        {"Exif_0xd000", "12"}, {"Exif_0xd001", "24"}, {"Exif_0xd002", "960"}, {"Exif_0xd003", "1280"},
        {"Exif_0xd004", "150"}, {"Exif_0xd005", "3"}, {"Exif_0xd006", "5000"}, {"Exif_0xd007", "33"},
        {"Exif_0xd010", "2"}, {"Exif_0xd013", "1"}, {"Exif_0xd00f", std::to_string(0x1234)},
        {"Exif_0xd012", "1"}, {"Exif_0xd023", "80"}, {"Exif_0xd02f", "0"}};
    for (const auto& [name, value] : kTags) {
        SCOPED_TRACE(name);
        // operator[] gives an empty string for a tag exiftool did not report, so a missing tag
        // fails the comparison instead of throwing.
        EXPECT_EQ(tags[name], value);
    }
}

TEST_F(ContainerTest, AMakeTextOfAnyLengthStaysInsideTheHeader) {
    // With a profile present the Make text comes from its manufacturer field instead of
    // "Quenlaris". TearDown deletes the object.
    pOEMProfileObj = new OEMProfile();
    std::string maker(127, 'M');
    std::strcpy(pOEMProfileObj->m_usbManufacturer, maker.c_str());
    std::vector<uint8_t> in = picture(64, 64);
    Info info = cameraInfo("SN");
    std::vector<uint8_t> f = exifJpeg(in, 64, 64, &info);
    ASSERT_GT(f.size(), 1736u);
    // The stream still starts at its fixed place, so the long text has neither pushed it back nor
    // run over it.
    EXPECT_EQ(f[1736], 0xFF);
    EXPECT_EQ(f[1737], 0xDB);
    std::string path = dir.file("m.jpg");
    imgtest::writeFile(path, f);
    EXPECT_EQ(imgtest::exifTags(path, "-Make")["Make"], std::string(nimboCompress::kMaxMakeText, 'M'));
    for (const std::string& warning : imgtest::exifValidate(path).warnings)
        EXPECT_EQ(warning.rfind("[minor] Unknown IFD0 tag 0xd0", 0), 0u) << warning;

    // Exactly header plus pixels, with no spare byte: an exact fit has to be accepted.
    std::vector<uint8_t> tiff(1712 + 64 * 64);
    uint32_t length = static_cast<uint32_t>(tiff.size());
    ASSERT_GT(nimboCompress::RawToTiff(tiff.data(), &length, in.data(), 64, 64, &info), 0u);
    EXPECT_EQ(std::vector<uint8_t>(tiff.begin() + 1712, tiff.end()), in);
    std::string tpath = dir.file("m.tif");
    imgtest::writeFile(tpath, tiff);
    EXPECT_EQ(imgtest::run("tiffinfo -D '" + tpath + "' >/dev/null").exit, 0);
}

}  // namespace
