// The image file service on images the reader captured: virtual paths parse by their
// grammar and select images by outcome, age and size; every format of the selected
// image reads back with its outside tool (djpeg and exiftool for the EXIF JPEG, libtiff
// for the TIFF, cjpeg and exiftool for the BMP) and carries the image's pixels; BMP
// uploads are checked before anything of theirs is stored.
#include <gtest/gtest.h>

#include <random>

#include "capture_fixture.h"
#include "commands/std_ops.h"
#include "focus/factory_params.h"
#include "image_tools.h"
#include "images/bmp_stream.h"
#include "images/image_dirs.h"
#include "images/image_file.h"
#include "images/nimbo_compress.h"

namespace {

using imgtest::CaptureTest;
using imgtest::kCols;
using imgtest::kRows;

// Each test runs its body inside runTask, captures images through the reader, then follows the
// service's own order: setup() resolves a path into gImgFile, and size and bytes are read from
// that shared record afterwards. A second setup() replaces the first selection, so a file has to
// be read before the next path is set up.
class ImageFileTest : public CaptureTest {
protected:
    imgtest::Scratch dir;
    // Overriding SetUp replaces the base version, so the capture fixture has to be started
    // explicitly here.
    void SetUp() override {
        CaptureTest::SetUp();
        InitializeNimboCompress();
    }
};

// Refused paths are checked field by field too: a failed parse must leave the defaults, not what
// was read before the error. "/good/640x480_q101.jpg" gives status 255, quality Q and 1280 by
// 1024, although "good" and the size were readable.
TEST_F(ImageFileTest, PathsParseByTheGrammarAndOthersAreRefused) {
    struct Case {
        const char* path;
        int valid;
        // In status and age, 255 stands for "not given". "/good/" sets status 1 and leaves age
        // 255, while "/3/" sets age 3 and leaves status 255. Only "/saved/" turns dir from 1 to 0.
        uint8_t dir, status, age, format, type, quality;
        uint16_t cols, rows;
    };
    const uint8_t Q = kDefaultUploadQuality;
    const Case kCases[] = {
        {"/good/640x480_q50.jpg", 1, 1, 1, 255, IMG_FILE_JPG, 0, 50, 640, 480},
        {"/saved/noread/320x240.bmp", 1, 0, 0, 255, IMG_FILE_BMP, 0, Q, 320, 240},
        {"/3/320x240.tif", 1, 1, 255, 3, IMG_FILE_TIF, 0, Q, 320, 240},
        {"/300/320x240_ed.img", 1, 1, 255, 255, IMG_FILE_IMG, 1, Q, 320, 240},   // 255 and more: not given
        {"/history/image.bmp", 1, 1, 7, 255, IMG_FILE_BMP, 0, Q, 1280, 1024},    // no size text
        {"/mismatch/1x1_gs.jpg", 1, 1, 3, 255, IMG_FILE_JPG, 0, Q, 1, 1},
        {"/match/8x8_q100.jpg", 1, 1, 2, 255, IMG_FILE_JPG, 0, 100, 8, 8},
        {"/saved/640x480.img", 1, 0, 255, 255, IMG_FILE_IMG, 0, Q, 640, 480},
        {"/good/640x480_q0.jpg", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"/good/640x480_q101.jpg", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"/good/640x480.png", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"/good/123456789012345.jpg", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},   // base of 15
        {"/good/12345678901234.jpg", 1, 1, 1, 255, IMG_FILE_JPG, 0, Q, 1280, 1024},
        {"/good/640x480_qq123.jpg", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"/good/640x480_q50a0.jpg", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"/good/640x480.jpeg", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"/great/640x480.jpg", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"/123456/640x480.jpg", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"/a/b/c/d/640x480.jpg", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"/good//640x480.jpg", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"/good/_q5.jpg", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"/good/640x480", 0, 1, 255, 255, IMG_FILE_UNKNOWN, 0, Q, 1280, 1024},
        {"640x480.jpg", 1, 1, 255, 255, IMG_FILE_JPG, 0, Q, 640, 480},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        IMAGE_FILE_REC r{};
        // The record starts zeroed and the copy stops one byte short of the buffer, so the string
        // stays terminated. A fresh record for each row keeps one path's values from passing for
        // the next one's.
        std::strncpy(r.FileStringBuff, c.path, sizeof r.FileStringBuff - 1);
        EXPECT_EQ(bParseImageString(1, &r), c.valid);
        EXPECT_EQ(r.bDir, c.dir);
        EXPECT_EQ(r.bStatus, c.status);
        EXPECT_EQ(r.bAge, c.age);
        EXPECT_EQ(r.bFileFormat, c.format);
        EXPECT_EQ(r.bType, c.type);
        EXPECT_EQ(r.quality, c.quality);
        EXPECT_EQ(r.wCols, c.cols);
        EXPECT_EQ(r.wRows, c.rows);
    }
    // The type test goes by the extension and gives the same answer with or without a directory in
    // front of the name.
    EXPECT_EQ(bIsImageFileType("640x480.tif"), 1);
    EXPECT_EQ(bIsImageFileType("640x480.png"), 0);
    EXPECT_EQ(bIsImageFileType("/good/640x480.tif"), 1);
    EXPECT_EQ(bIsImageFileType("/good/640x480.png"), 0);
    EXPECT_EQ(bIsImageFileType("app.bin"), 0);
}

TEST_F(ImageFileTest, DirectoriesRankImagesByIdAcrossRootAndHistory) {
    runTask(100, [&] {
        bringUp(nullptr);
        std::vector<stImageInfo*> im = capture(5);
        // Root 7, 5, 9 (queue order); history 3, 4.
        const uint32_t ids[] = {7, 5, 9, 3, 4};
        // The ids are replaced before anything looks an image up, and out of order on purpose:
        // rank by id and position in the queue then give different answers.
        for (int i = 0; i < 5; ++i) im[i]->imageId = ids[i];
        for (int i = 0; i < 2; ++i) {
            // The lookup by id must return the very record captured in that place. Once both have
            // moved to the history queue, the record queue has to hold just im[0] to im[2], which
            // the end of the test checks.
            stImageInfo* r = GetQueueEntryRec(static_cast<int32_t>(ids[3 + i]));
            ASSERT_EQ(r, im[3 + i]);
            r->state = IMG_STATE_HISTORY;
            fgrab_QueuePost(&que_History, r);
        }
        UpdateIMGRecord(2);
        // These sizes are asserted, not just expected, because the entries below are read by fixed
        // index.
        ASSERT_EQ(gbRootRecSize, 3);
        ASSERT_EQ(gbHistRecSize, 2);
        EXPECT_EQ(gbSavedRecSize, 0);
        // Age is the rank by ascending id while the entries stay in queue order: id 5 has age 0,
        // id 7 age 1 and id 9 age 2. History counts on after the three root images, so ids 3 and 4
        // get ages 3 and 4 although they are the lowest.
        const uint8_t rootAges[] = {1, 0, 2};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(RootImageDirectory[i].imageId, int32_t(ids[i]));
            EXPECT_EQ(RootImageDirectory[i].age, rootAges[i]);
            EXPECT_EQ(RootImageDirectory[i].status, 1);
        }
        EXPECT_EQ(HistImageDirectory[0].age, 3);
        EXPECT_EQ(HistImageDirectory[1].age, 4);
        EXPECT_EQ(HistImageDirectory[0].status, 7);
        EXPECT_EQ(RootImageDirectory[3].status, 8);   // emptied entries
        EXPECT_EQ(RootImageDirectory[3].imageId, 0);
        // The result is a position in the root directory, with 255 for "not found". Id 3 exists
        // but lives in history, so it is not found here.
        EXPECT_EQ(bFindRootRecordIndex(9), 2);
        EXPECT_EQ(bFindRootRecordIndex(3), 255);
        // This index counts in the grabber's image array, not in a directory, hence the pointer
        // subtraction. Id 0, which emptied directory entries carry, must match nothing.
        EXPECT_EQ(bFindImageInfoIndex(9), static_cast<uint8_t>(im[2] - FrameGrabObject()->images));
        EXPECT_EQ(bFindImageInfoIndex(0), 255);
        // Status 7 covers the history ids 3 and 4, so the first is 3; status 1 covers 7, 5 and 9,
        // so the last is 9.
        EXPECT_EQ(lFindIDFirstStatus(7, 1), 3);
        EXPECT_EQ(lFindIDLastStatus(1, 0), 9);
        // The queues are as they were.
        EXPECT_EQ(queue(&que_ImageRecord), (std::vector<stImageInfo*>{im[0], im[1], im[2]}));
    });
}

TEST_F(ImageFileTest, PathsSelectImagesByOutcomeAgeAndSize) {
    runTask(100, [&] {
        bringUp(nullptr);
        std::vector<stImageInfo*> im = capture(3);
        // With the middle image a no-read, "/good/" has two candidates, im[0] and im[2], and
        // "/noread/" exactly one.
        im[1]->state = IMG_STATE_DECODING;   // a no-read
        struct Case {
            const char* path;
            int ready;
            int image;      // index into im, -1 none
            uint8_t scale;
            uint16_t cols, rows;
        };
        // Outcome and age select differently: "/good/" takes im[0], while "/2/" takes im[2] by its
        // age. The size then picks the scale: 320x240 is a quarter of each side and 160x120 an
        // eighth.
        const Case kCases[] = {
            {"/good/1280x960.img", 1, 0, IMG_SCALE_FULL, 1280, 960},     // the first good read
            {"/noread/1280x960.img", 1, 1, IMG_SCALE_FULL, 1280, 960},
            {"/2/320x240.bmp", 1, 2, IMG_SCALE_QUARTER, 320, 240},
            {"/0/160x120.img", 1, 0, IMG_SCALE_EIGHTH, 160, 120},
            {"/2/100x100.bmp", 1, 2, IMG_SCALE_FULL, 1280, 960},          // any other size: the whole image
            {"1280x960.img", 1, 2, IMG_SCALE_FULL, 1280, 960},            // no directory: the newest
            {"/7/1280x960.img", 0, -1, 0, 0, 0},
            {"/pending/1280x960.img", 0, -1, 0, 0, 0},
            {"/saved/640x480.img", 0, -1, 0, 0, 0},                       // the saved store is empty
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.path);
            // Set before every path so that a refusal is seen to clear it.
            bUploadPending = 1;
            EXPECT_EQ(setup(c.path), c.ready);
            if (!c.ready) {
                EXPECT_EQ(bUploadPending, 0);
                // A refused path has image -1, which must not reach the index into im below.
                continue;
            }
            EXPECT_EQ(gImgFile.lImageID, int32_t(im[c.image]->imageId));
            EXPECT_EQ(gImgFile.bImgScale, c.scale);
            EXPECT_EQ(gImgFile.wCols, c.cols);
            EXPECT_EQ(gImgFile.wRows, c.rows);
        }
        // A grabber stopped by the selection starts again at the next reset.
        fgrab_reset(3);
        EXPECT_EQ(capture(1).size(), 1u);
    });
}

TEST_F(ImageFileTest, EveryFormatOfACapturedImageReadsBackWithItsTool) {
    runTask(100, [&] {
        bringUp(IMAGES_SCENE_FILE);
        // Eighteen characters go in without a terminator; the TIFF's Artist entry further down
        // counts 19 because it includes the closing NUL.
        std::memcpy(gRamFactory.serialNumber, "SN0000000000004711", 18);
        std::vector<stImageInfo*> im = capture(1);
        const stImageInfo* image = im[0];
        // The EXIF JPEG: clean for djpeg and exiftool, with its camera tags.
        ASSERT_EQ(setup("/good/1280x960_q80.jpg"), 1);
        std::vector<uint8_t> jpeg = readFile();
        // The size announced must equal the bytes actually served.
        ASSERT_EQ(jpeg.size(), GetImageFileSize());
        std::string jpegPath = dir.file("image.jpg");
        imgtest::writeFile(jpegPath, jpeg);
        imgtest::ToolResult d = imgtest::run("djpeg -pnm -outfile '" + dir.file("image.pgm") + "' '" + jpegPath + "'");
        EXPECT_EQ(d.exit, 0) << d.out;
        EXPECT_EQ(d.out, "");
        imgtest::Grey g;
        ASSERT_TRUE(imgtest::readPgm(dir.file("image.pgm"), &g));
        EXPECT_EQ(g.width, 1280);
        EXPECT_EQ(g.height, 960);
        // JPEG is lossy, so the pixels are compared by signal-to-noise ratio; the TIFF, BMP and
        // raw files below are compared byte for byte.
        EXPECT_GE(imgtest::psnr(image->pixels, kCols, g.pixels.data(), 1280, 960), 35);
        // Searching with rfind from position 0 is a starts-with test. The one warning accepted is
        // about the private tags numbered 0xd0 and up, which exiftool does not know.
        for (const std::string& w : imgtest::exifValidate(jpegPath).warnings)
            EXPECT_EQ(w.rfind("[minor] Unknown IFD0 tag 0xd0", 0), 0u) << w;
        std::map<std::string, std::string> tags = imgtest::exifTags(jpegPath, "-All");
        EXPECT_EQ(tags["Artist"], "SN0000000000004711");
        EXPECT_EQ(tags["Software"], "/good/1280x960_q80.jpg");
        EXPECT_EQ(tags["Model"], "MODEL=MicroKRAV");
        EXPECT_EQ(tags["ExifImageWidth"], "1280");
        EXPECT_EQ(tags["Exif_0xd023"], "80");
        EXPECT_EQ(tags["Exif_0xd006"], "10000");   // the exposure of the settings
        EXPECT_EQ(tags["Exif_0xd003"], "1280");

        // The TIFF: libtiff reads it; the strip is the image.
        ASSERT_EQ(setup("/good/1280x960.tif"), 1);
        std::vector<uint8_t> tiff = readFile();
        // The pixels start at byte 1712, after the header and tags, and run to the end of the
        // file.
        ASSERT_EQ(tiff.size(), 1712u + kCols * kRows);
        EXPECT_EQ(0, std::memcmp(tiff.data() + 1712, image->pixels, kCols * kRows));
        std::string tiffPath = dir.file("image.tif");
        imgtest::writeFile(tiffPath, tiff);
        // With -D tiffinfo reads the strip data as well as the tags. The text is searched for
        // "Error" in addition to checking the exit code.
        imgtest::ToolResult t = imgtest::run("tiffinfo -D '" + tiffPath + "' >/dev/null");
        EXPECT_EQ(t.exit, 0) << t.out;
        EXPECT_EQ(t.out.find("Error"), std::string::npos) << t.out;
        EXPECT_NE(imgtest::run("tiffdump '" + tiffPath + "'").out.find("Artist (315) ASCII (2) 19<SN0000000000004711\\0>"),
                  std::string::npos);

        // The BMP of the quarter copy: cjpeg takes it, exiftool reads its size, the rows
        // are the copy's bottom row first.
        ASSERT_EQ(setup("/good/320x240.bmp"), 1);
        std::vector<uint8_t> bmp = readFile();
        // The 1078 bytes before the pixels are a 14-byte file header, a 40-byte info header and
        // 256 palette entries of 4 bytes.
        ASSERT_EQ(bmp.size(), 1078u + 320 * 240);
        std::string bmpPath = dir.file("image.bmp");
        imgtest::writeFile(bmpPath, bmp);
        imgtest::ToolResult c = imgtest::run("cjpeg -grayscale '" + bmpPath + "' >/dev/null");
        EXPECT_EQ(c.exit, 0) << c.out;
        std::map<std::string, std::string> bt = imgtest::exifTags(bmpPath, "-ImageWidth -ImageHeight -BitDepth");
        EXPECT_EQ(bt["ImageWidth"], "320");
        EXPECT_EQ(bt["ImageHeight"], "240");
        EXPECT_EQ(bt["BitDepth"], "8");
        // Steps of 61 sample rows 0, 61, 122 and 183. Image row 0 is expected last in the file, at
        // 1078 + 239 * 320.
        for (int row = 0; row < 240; row += 61)
            EXPECT_EQ(0, std::memcmp(bmp.data() + 1078 + (239 - row) * 320, image->quarter + row * 320, 320)) << row;

        // The raw pixels.
        ASSERT_EQ(setup("/good/1280x960.img"), 1);
        std::vector<uint8_t> raw = readFile();
        ASSERT_EQ(raw.size(), kCols * kRows);
        EXPECT_EQ(0, std::memcmp(raw.data(), image->pixels, raw.size()));
    });
}

TEST_F(ImageFileTest, ATiffPathConvertsTheImageAskedForNotTheLastConversion) {
    runTask(100, [&] {
        bringUp(nullptr);
        std::vector<stImageInfo*> im = capture(2);
        std::memset(im[1]->pixels, 0x5A, kCols * kRows);   // tell the two apart
        // This path leaves a finished conversion of image 0 behind, so the TIFF request that
        // follows would show it if the service reused old output.
        ASSERT_EQ(setup("/0/1280x960.jpg"), 1);
        ASSERT_EQ(setup("/1/320x240.tif"), 1);
        std::vector<uint8_t> tiff = readFile();
        ASSERT_EQ(tiff.size(), 1712u + 320 * 240);
        // Only the full-size pixels were overwritten, so finding 0x5A here shows that the quarter
        // copy was made from them after the change.
        EXPECT_EQ(tiff[1712], 0x5A);
        EXPECT_EQ(0, std::memcmp(tiff.data() + 1712, im[1]->quarter, 320 * 240));
    });
}

TEST_F(ImageFileTest, ANoisyImageAtQuality100ThatDoesNotFitIsRefusedCleanly) {
    runTask(100, [&] {
        std::vector<uint8_t> noise(size_t{kCols} * kRows);
        // The fixed seed gives the same noise on every run, so whether the JPEG fits does not
        // vary.
        std::mt19937 rng(5);
        for (auto& v : noise) v = static_cast<uint8_t>(rng());
        std::string scene = dir.file("noise.pgm");
        std::string header = "P5\n1280 960\n255\n";
        std::vector<uint8_t> pgm(header.begin(), header.end());
        pgm.insert(pgm.end(), noise.begin(), noise.end());
        imgtest::writeFile(scene, pgm);
        bringUp(scene.c_str());
        capture(1);
        bUploadPending = 1;
        // A refusal must leave no partial file to serve: both size readings fall to 0 and the
        // pending upload is cancelled.
        EXPECT_EQ(setup("/good/1280x960_q100.jpg"), 0);
        EXPECT_EQ(gImageFileSize, 0u);
        EXPECT_EQ(bUploadPending, 0);
        EXPECT_EQ(GetImageFileSize(), 0u);
        // A quality that fits is served.
        ASSERT_EQ(setup("/good/1280x960_q20.jpg"), 1);
        std::string path = dir.file("q20.jpg");
        imgtest::writeFile(path, readFile());
        EXPECT_EQ(imgtest::run("djpeg -outfile /dev/null '" + path + "'").exit, 0);
    });
}

TEST_F(ImageFileTest, BmpRowsAreCutToWholeWordsAndReadTheSameInAnyPieces) {
    runTask(100, [&] {
        bringUp(nullptr);
        stImageInfo* image = capture(1)[0];
        // An image 754 columns wide goes out 752 wide.
        image->cols = 754;
        image->rows = 10;
        // The pattern makes each row start 75 higher than the one before, modulo 256 (0, 75, 150),
        // so a swapped row or a wrong stride shows up.
        for (int i = 0; i < 754 * 10; ++i) image->pixels[i] = static_cast<uint8_t>(i * 13 + i / 754);
        // The selection is written into gImgFile by hand, without setup(), so that the altered
        // dimensions are what the size and read calls see.
        gImgFile.ImageInfoIndex = static_cast<uint8_t>(image - FrameGrabObject()->images);
        gImgFile.bImgScale = IMG_SCALE_FULL;
        gImgFile.bFileFormat = IMG_FILE_BMP;
        // BMP rows must be a multiple of 4 bytes. The width is cut from 754 to 752 rather than
        // padded, which gives 1078 + 7520 = 8598 bytes.
        const uint32_t size = 1078 + 752 * 10;
        ASSERT_EQ(GetImageFileSize(), size);
        std::vector<uint8_t> whole(size);
        ASSERT_EQ(ReadImageFile(0, whole.data(), size), size);
        // Header numbers are little-endian: width at byte 18, height at 22, file size at 2.
        EXPECT_EQ(whole[18] | whole[19] << 8, 752);
        EXPECT_EQ(whole[22] | whole[23] << 8, 10);
        EXPECT_EQ(whole[2] | whole[3] << 8 | whole[4] << 16, int(size));
        // Each palette entry is four bytes from offset 54: blue, green, red and a zero. The steps
        // of 51 take in both ends, 0 and 255.
        for (int i = 0; i < 256; i += 51) {   // the grey palette
            EXPECT_EQ(whole[54 + 4 * i], i);
            EXPECT_EQ(whole[54 + 4 * i + 2], i);
            EXPECT_EQ(whole[54 + 4 * i + 3], 0);
        }
        // The source advances by 754 and the file by 752, so the last two columns of each row are
        // dropped.
        for (int r = 0; r < 10; ++r)
            EXPECT_EQ(0, std::memcmp(whole.data() + 1078 + r * 752, image->pixels + (9 - r) * 754, 752)) << r;
        // Pieces at odd offsets, reads past the end giving nothing.
        std::mt19937 rng(9);
        for (int n = 0; n < 200; ++n) {
            // Offsets stay below the size, but a piece may run over the end: 3000 bytes asked for
            // at 8500 must return 98.
            uint32_t at = rng() % size, length = 1 + rng() % 3000;
            std::vector<uint8_t> piece(length, 0xEE);
            uint32_t got = ReadImageFile(at, piece.data(), length);
            ASSERT_EQ(got, std::min(length, size - at));
            ASSERT_EQ(0, std::memcmp(piece.data(), whole.data() + at, got)) << at << "+" << length;
        }
        uint8_t b = 0;
        // The random offsets never reach the size itself, so that boundary is checked separately.
        EXPECT_EQ(ReadImageFile(size, &b, 1), 0u);
    });
}

// A BMP as a host uploads it: 8 bits, rows bottom first, width and height as given.
std::vector<uint8_t> bmpFile(uint32_t w, uint32_t h, uint16_t bits, const std::vector<uint8_t>& topFirst) {
    // The headers and palette start as zeros. The palette stays that way, so an accepted upload
    // shows that pixel bytes are taken as they are, not looked up.
    std::vector<uint8_t> f(1078);
    f[0] = 'B';
    f[1] = 'M';
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // The size field follows w and h even when no pixels are given, so the header of a refused
    // case still agrees with its own dimensions.
    put32(2, 1078 + w * h);
    put32(10, 1078);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    f[26] = 1;
    f[28] = static_cast<uint8_t>(bits);
    // Rows are taken from the bottom up, r = 0 copying row h - 1. An empty topFirst gives the
    // headers alone; otherwise it must hold w * h bytes.
    for (uint32_t r = 0; r < h && !topFirst.empty(); ++r)
        f.insert(f.end(), topFirst.begin() + (h - 1 - r) * w, topFirst.begin() + (h - r) * w);
    return f;
}

TEST_F(ImageFileTest, BmpUploadsAreCheckedBeforeTheirSizeOrPixelsAreStored) {
    runTask(100, [&] {
        bringUp(nullptr);
        std::vector<stImageInfo*> im = capture(1);
        stImageInfo* target = im[0];
        FileXferImagePtr = target;
        gImgFile.bFileFormat = IMG_FILE_BMP;
        std::vector<uint8_t> picture(640 * 480);
        for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7 / 640);
        std::vector<uint8_t> good = bmpFile(640, 480, 8, picture);
        // In pieces of any size.
        for (size_t at = 0, n = 1; at < good.size(); at += n, n = n * 3 % 5000 + 1)
            WriteImageFile(static_cast<uint32_t>(at), good.data() + at, static_cast<uint32_t>(std::min(n, good.size() - at)));
        // The first pieces begin at offsets 0, 1, 5, 18 and 58, so the header itself arrives over
        // several calls and must be collected before the size is known.
        EXPECT_EQ(target->cols, 640);
        EXPECT_EQ(target->rows, 480);
        EXPECT_EQ(bValidateImageAttib(), 1);
        // The file held the rows bottom first and the picture is top first, so equality shows that
        // the upload turned them over.
        EXPECT_EQ(0, std::memcmp(target->pixels, picture.data(), picture.size()));

        struct Case {
            const char* what;
            uint32_t w, h;
            uint16_t bits;
        };
        // Each row breaks one rule: 4000 is a multiple of 8 and fails only for being too wide. The
        // low 16 bits of 0x10010 are 16, a valid width, so the check must see the full 32-bit
        // value.
        const Case kRefused[] = {{"width not a multiple of 8", 642, 480, 8},
                                 {"wider than the sensor", 4000, 10, 8},
                                 {"taller than the sensor", 8, 2000, 8},
                                 {"24 bits", 640, 480, 24},
                                 {"no height", 640, 0, 8},
                                 {"a huge width", 0x10010, 4, 8}};
        for (const Case& c : kRefused) {
            SCOPED_TRACE(c.what);
            // The filler 0xC3 differs from the 0x11 bytes sent after the header, so a stored pixel
            // would be visible.
            std::memset(target->pixels, 0xC3, kCols * kRows);
            std::vector<uint8_t> f = bmpFile(c.w, c.h, c.bits, {});
            f.resize(1078 + 4096, 0x11);   // pixel bytes follow
            WriteImageFile(0, f.data(), static_cast<uint32_t>(f.size()));
            // The accepted upload above left 640 by 480 here, so a refusal has to clear the size,
            // not merely leave it alone.
            EXPECT_EQ(target->cols, 0);
            EXPECT_EQ(target->rows, 0);
            EXPECT_EQ(bValidateImageAttib(), 0);
            // Both ends are probed because uploaded rows arrive bottom first and could land at
            // either.
            EXPECT_EQ(target->pixels[0], 0xC3);
            EXPECT_EQ(target->pixels[kCols * kRows - 1], 0xC3);
        }
        // Another format takes no upload.
        gImgFile.bFileFormat = IMG_FILE_JPG;
        EXPECT_EQ(ExtractSizeAndMark(target), 0);
    });
}

}  // namespace
