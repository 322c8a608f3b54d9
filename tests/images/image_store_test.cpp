// The saved-image store, the image saver's decisions, its room rules on the image RAM
// drive and its task, on images the reader captured: the store keeps the first or the
// last images up to its limit; the saver names and queues what the settings ask for,
// writes PNG and JPEG files that pngcheck and djpeg accept, moves them to the SD card
// (and keeps them on the RAM drive when the copy fails), makes room by erasing the oldest
// files, and never holds the reader longer than its bound when the export stalls.
#include <gtest/gtest.h>

#include <dosFsLib.h>
#include <png.h>
#include <semLib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <dirent.h>
#include <tickLib.h>
#include <xbdRamDisk.h>

#include <filesystem>
#include <set>

#include "capture_fixture.h"
#include "image_tools.h"
#include "images/image_dirs.h"
#include "images/image_saver.h"
#include "images/nimbo_compress.h"
#include "reader/read_cycle_records.h"
#include "settings/boot_params.h"

namespace {

namespace fs = std::filesystem;
using imgtest::CaptureTest;
using imgtest::kCols;
using imgtest::kRows;

class StoreTest : public CaptureTest {
protected:
    imgtest::Scratch card;

    void SetUp() override {
        CaptureTest::SetUp();
        InitializeNimboCompress();
    }
    void TearDown() override {
        CaptureTest::TearDown();
        gImageSaverFtp = IMAGE_SAVER_FTP{};
    }

    // The image RAM drive of `bytes` and the SD card (a scratch folder), as the start-up
    // leaves them, and the saver's objects (its task started when asked).
    void storage(uint64_t bytes, bool startSaver) {
        ASSERT_NE(xbdRamDiskDevCreate(512, bytes, FALSE, "/imagesd0"), NULLDEV);
        ASSERT_EQ(dosFsVolFormat("/imagesd0", DOS_OPT_QUIET, nullptr), OK);
        ASSERT_EQ(vxIoMountVolume("/sd0:0", card.path().c_str()), 0);
        char error[APP_ERROR_STR] = {};
        ASSERT_EQ(InitImageSaver_OS(error), 0) << error;
        mkdir("/imagesd0/Images", 0777);
        mkdir("/sd0:0/User", 0777);
        mkdir("/sd0:0/User/Images", 0777);
        if (startSaver) TASK_Resume(&task_ImgSaver);
    }

    // Saving on, as a host sets K763 and K764.
    static void saving(uint8_t location, uint8_t format, uint8_t all, uint8_t option = 3, uint16_t types = 0xF) {
        gRamPara.imageStorageStatus = 1;
        gRamPara.storedImageType = types;
        gRamPara.imageStorage = all;
        gRamPara.imageFileFormat = format;
        gRamPara.imageQuality = 75;
        gRamPara.imageScale = 0;
        gRamPara.fileSaveOption = option;
        gRamPara.imageStorageLocation = location;
        gRamPara.transferOptimization = 0;
        gRamPara.flashSaveImageUntil = 2;
        gRamPara.actionAtImageStorageLimit = 0;
    }

    // One cycle as the report routine offers it; the result bits of each call.
    static std::vector<int> offer(const std::vector<stImageInfo*>& images, const std::string& report) {
        std::vector<int> bits;
        SaveImageCleanUp(0);
        for (size_t i = 0; i < images.size(); ++i) SaveImageAddRequireSpace(images[i], static_cast<int>(i));
        SaveImageStartUpload(static_cast<int>(images.size()));
        for (size_t i = 0; i < images.size(); ++i)
            bits.push_back(SaveImageAndReportForUpload(static_cast<int>(i), images[i], report.c_str(),
                                                       static_cast<uint32_t>(report.size() + 1),
                                                       static_cast<uint32_t>(report.size()), 1));
        for (size_t i = 0; i < images.size(); ++i) {
            int b = SaveImageAndReportForUpload(static_cast<int>(i), images[i], report.c_str(),
                                                static_cast<uint32_t>(report.size() + 1),
                                                static_cast<uint32_t>(report.size()), 2);
            bits.push_back(b);
            if (b & 2) break;
        }
        SaveImageWaitForUploadDone();
        return bits;
    }

    // The requests waiting for the saver (its task not started), taken off the queue.
    static std::vector<IMAGE_SAVE_REQUEST*> queued() {
        std::vector<IMAGE_SAVE_REQUEST*> v;
        IMAGE_SAVE_REQUEST* r = nullptr;
        while (qReceive(&que_ImgSaver, &r, NU_PTR_WORDS, nullptr, 0)) v.push_back(r);
        return v;
    }

    static std::set<std::string> files(const std::string& folder) {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
        return names;
    }
    std::string cardFolder() const { return (card.path() / "User" / "Images").string(); }

    void storeRule(uint8_t method, const std::vector<int>& kept);

    // Waits until the saver has nothing left to do.
    static bool saverIdle() {
        return vxtest::waitFor([] { return imageSaveSyncObj.pending == 0 && lQUE_HowManyMsgs(&que_ImgSaver) == 0; }, 20000);
    }
};

// Four no-read images offered to a store of two, by "Image Store Method".
void StoreTest::storeRule(uint8_t method, const std::vector<int>& kept) {
    runTask(100, [&] {
        bringUp(nullptr);
        gRamPara.imageStoreMethod = method;
        RuntimeStoreLimit = 2;
        std::vector<stImageInfo*> im = capture(4, IMG_STATE_DECODING);
        std::vector<uint32_t> ids;
        for (stImageInfo* r : im) ids.push_back(r->imageId);
        for (uint32_t id : ids) AddSavedImage(static_cast<int32_t>(id));
        std::vector<stImageInfo*> store = queue(&que_ImageStorage);
        ASSERT_EQ(store.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(store[k]->imageId, ids[static_cast<size_t>(kept[k])]);
            EXPECT_EQ(store[k]->held, 1);
        }
        UpdateIMGRecord(0);
        EXPECT_EQ(gbSavedRecSize, 2);
        // "Store Last" handed the replaced images back to the free images.
        size_t freed = 0;
        for (stImageInfo* r : queue(&que_ImageAvail)) freed += r == im[0] || r == im[1];
        EXPECT_EQ(freed, method ? 2u : 0u);
        // A saved path serves the store's newest; emptying the store frees its images.
        ASSERT_EQ(setup("/saved/1280x960.img"), 1);
        EXPECT_EQ(gImgFile.lImageID, int32_t(store[1]->imageId));
        SavedFormat();
        EXPECT_EQ(lQUE_HowManyMsgs(&que_ImageStorage), 0);
        EXPECT_EQ(store[0]->held, 0);
        EXPECT_EQ(setup("/saved/1280x960.img"), 0);
    });
}

TEST_F(StoreTest, StoreFirstKeepsTheFirstImagesUpToTheLimit) { storeRule(0, {0, 1}); }
TEST_F(StoreTest, StoreLastKeepsTheLastImagesAndFreesTheOlderOnes) { storeRule(1, {2, 3}); }

TEST_F(StoreTest, StoreLimitFollowsTheTriggerAndCaptureSettings) {
    runTask(100, [&] {
        bringUp(nullptr, 6);
        struct Case {
            uint8_t trigger, capture;
            uint16_t rapid;
            int32_t burst, perCycle;
            uint8_t limit;
        };
        const Case kCases[] = {
            {4, 0, 1, 0, 2, 4},      // rapid 1: 2 a cycle, 6 frames: 4 to keep
            {4, 0, 3, 0, 1, 2},      // rapid 3: 4 a cycle
            {4, 1, 1, 1, 1, 4},      // continuous capture, burst 1: 2
            {2, 0, 255, 0, 1, 2},    // the whole pool: 2 all the same
            {4, 0, 1, 0, 10, 2},     // the per-cycle limit above the pool
            {0, 0, 1, 0, 1, 0},      // continuous reading: none
            {6, 0, 1, 0, 1, 0},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(int(c.trigger));
            gRamPara.triggerMode = c.trigger;
            gRamPara.captureMode = c.capture;
            gRamPara.rapidCount = c.rapid;
            gRamPara.contCapBurstCount = c.burst;
            gRamPara.imagesPerReadcycleLimit = c.perCycle;
            SetStoreLimit();
            EXPECT_EQ(RuntimeStoreLimit, c.limit);
        }
        // Changing to continuous reading empties a store that holds images.
        gRamPara.triggerMode = 4;
        gRamPara.rapidCount = 1;
        gRamPara.imagesPerReadcycleLimit = 2;
        SetStoreLimit();
        std::vector<stImageInfo*> im = capture(2, IMG_STATE_DECODING);
        for (stImageInfo* r : im) AddSavedImage(static_cast<int32_t>(r->imageId));
        ASSERT_EQ(lQUE_HowManyMsgs(&que_ImageStorage), 2);
        gRamPara.triggerMode = 0;
        SetStoreLimit();
        EXPECT_EQ(RuntimeStoreLimit, 0);
        EXPECT_EQ(lQUE_HowManyMsgs(&que_ImageStorage), 0);
        EXPECT_EQ(im[0]->held, 0);
    });
}

TEST_F(StoreTest, TheSaverQueuesWhatTheSettingsAskForUnderTheCyclesNames) {
    runTask(100, [&] {
        bringUp(nullptr);
        storage(8 << 20, false);
        gReaderStatistic.triggerCount = 0x2A;
        std::vector<stImageInfo*> im = capture(3, IMG_STATE_DECODED);
        im[1]->state = IMG_STATE_DECODING;
        struct Case {
            const char* what;
            uint8_t location, format, all, option;
            uint16_t types;
            std::string report;
            std::vector<std::string> names;   // images then reports queued
        };
        // The last three bytes of the MAC, the reset count, the cycle.
        uint8_t mac[6];
        BPM_GetMacAddr(mac);
        char base[40];
        std::snprintf(base, sizeof base, "%02X%02X%02X_00000000_0000002a", mac[3], mac[4], mac[5]);
        auto img = [&](int k, const char* outcome, const char* ext) {
            char n[80];
            std::snprintf(n, sizeof n, "%s_%08x_%s%s", base, static_cast<unsigned>(im[k]->imageId), outcome, ext);
            return std::string(n);
        };
        const std::string report = std::string(base) + "_readreport.xml";
        const Case kCases[] = {
            {"all images and the report", 0, 1, 1, 3, 0xF, "<cycleReport/>",
             {img(0, "goodread", ".jpg"), img(1, "noread", ".jpg"), img(2, "goodread", ".jpg"), report}},
            {"first image only", 0, 0, 0, 3, 0xF, "<cycleReport/>", {img(0, "goodread", ".png"), report}},
            {"no-reads only", 0, 0, 1, 1, 0x2, "<r/>", {img(1, "noread", ".png")}},
            {"reports only", 0, 0, 1, 2, 0xF, "<r/>", {report}},
            {"an empty report is never queued", 0, 0, 1, 2, 0xF, "", {}},
            {"good reads not asked for", 0, 0, 1, 3, 0x2, "<r/>", {img(1, "noread", ".png"), report}},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            saving(c.location, c.format, c.all, c.option, c.types);
            offer(im, c.report);
            std::vector<std::string> names;
            for (IMAGE_SAVE_REQUEST* r : queued()) {
                if (r->imageName[0]) names.push_back(std::string(r->imageName) + (r->imageFormat == 1 ? ".jpg" : ".png"));
                if (r->reportName[0]) {
                    names.push_back(std::string(r->reportName) + ".xml");
                    EXPECT_EQ(std::string(r->reportData, static_cast<size_t>(r->reportLength)), c.report);
                }
                if (r->image) ReflinkImageGive(r->image);
                std::free(r->reportData);
                std::free(r);
            }
            std::sort(names.begin(), names.end());
            std::vector<std::string> expect = c.names;
            std::sort(expect.begin(), expect.end());
            EXPECT_EQ(names, expect);
            imageSaveSyncObj.pending = 0;
        }
        for (stImageInfo* r : im) EXPECT_EQ(r->refCount, 0);

        // FTP in speed mode with "Rapid Count" 3: images 0 and 1 only; no FTP service:
        // nothing at all.
        saving(IMG_SAVE_FTP, 1, 1, 1);
        gRamPara.rapidCount = 3;
        offer(im, "<r/>");
        EXPECT_EQ(queued().size(), 0u);
        gImageSaverFtp.isConnected = [] { return 1; };
        std::vector<int> bits = offer(im, "<r/>");
        std::vector<IMAGE_SAVE_REQUEST*> q = queued();
        ASSERT_EQ(q.size(), 2u);
        EXPECT_EQ(q[0]->imageIndex, 0u);
        EXPECT_EQ(q[1]->imageIndex, 1u);
        EXPECT_EQ(bits[2], 0);
        for (IMAGE_SAVE_REQUEST* r : q) {
            ReflinkImageGive(r->image);
            std::free(r);
        }
    });
}

// A PNG file's pixels by libpng.
std::vector<uint8_t> pngPixels(const std::string& path, uint32_t* w, uint32_t* h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return {};
    *w = image.width;
    *h = image.height;
    return px;
}

// The files of the image RAM drive's folder.
std::set<std::string> ramFiles() {
    std::set<std::string> names;
    DIR* d = opendir("/imagesd0/Images");
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.insert(e->d_name);
    if (d) closedir(d);
    return names;
}

TEST_F(StoreTest, TheSaverWritesFilesThatTheirToolsAcceptAndMovesThemToTheCard) {
    runTask(100, [&] {
        bringUp(IMAGES_SCENE_FILE);
        storage(8 << 20, true);
        gReaderStatistic.triggerCount = 3;
        std::vector<stImageInfo*> im = capture(1, IMG_STATE_DECODED);
        for (uint8_t format : {0, 1}) {
            SCOPED_TRACE(format ? "JPEG" : "PNG");
            saving(IMG_SAVE_CARD, format, 1, 3);
            gRamPara.imageScale = format ? 1 : 0;   // the JPEG at a quarter of the pixels
            offer(im, "<cycleReport>one</cycleReport>");
            ASSERT_TRUE(saverIdle());
            std::set<std::string> onCard = files(cardFolder());
            uint8_t mac[6];
            BPM_GetMacAddr(mac);
            char base[40];
            std::snprintf(base, sizeof base, "%02X%02X%02X_00000000_00000003_", mac[3], mac[4], mac[5]);
            std::string name = base + [&] {
                char t[16];
                std::snprintf(t, sizeof t, "%08x", static_cast<unsigned>(im[0]->imageId));
                return std::string(t);
            }() + "_goodread" + (format ? ".jpg" : ".png");
            ASSERT_EQ(onCard.count(name), 1u) << name;
            std::string report = std::string(base) + "readreport.xml";
            EXPECT_EQ(onCard.count(report), 1u);
            EXPECT_TRUE(ramFiles().empty());   // moved, not copied
            std::string path = cardFolder() + "/" + name;
            if (format == 0) {
                imgtest::ToolResult r = imgtest::run("pngcheck -q '" + path + "'");
                EXPECT_EQ(r.exit, 0) << r.out;
                uint32_t w = 0, h = 0;
                std::vector<uint8_t> px = pngPixels(path, &w, &h);
                EXPECT_EQ(w, kCols);
                EXPECT_EQ(h, kRows);
                EXPECT_TRUE(px.size() == size_t{kCols} * kRows && std::memcmp(px.data(), im[0]->pixels, px.size()) == 0);
            } else {
                imgtest::ToolResult r = imgtest::run("djpeg -pnm -outfile '" + card.file("d.pgm") + "' '" + path + "'");
                EXPECT_EQ(r.exit, 0) << r.out;
                imgtest::Grey g;
                ASSERT_TRUE(imgtest::readPgm(card.file("d.pgm"), &g));
                EXPECT_EQ(g.width, 640);
                EXPECT_EQ(g.height, 480);
            }
            EXPECT_EQ(imgtest::readFile(cardFolder() + "/" + report),
                      std::vector<uint8_t>({'<', 'c', 'y', 'c', 'l', 'e', 'R', 'e', 'p', 'o', 'r', 't', '>', 'o', 'n', 'e',
                                            '<', '/', 'c', 'y', 'c', 'l', 'e', 'R', 'e', 'p', 'o', 'r', 't', '>'}));
            EXPECT_GE(SaveImageGetFileDidSendCount(), 1);
            fs::remove_all(cardFolder());
            fs::create_directories(cardFolder());
        }
        EXPECT_EQ(im[0]->refCount, 0);
    });
}

TEST_F(StoreTest, AFailedCopyToTheCardKeepsTheFilesOnTheRamDrive) {
    runTask(100, [&] {
        bringUp(nullptr);
        storage(8 << 20, true);
        std::vector<stImageInfo*> im = capture(1, IMG_STATE_DECODED);
        saving(IMG_SAVE_CARD, 0, 1, 3);
        // The card's image folder is a file: every copy into it fails.
        fs::remove_all(cardFolder());
        imgtest::writeFile(cardFolder(), "x", 1);
        SaveImageClearFileDidSendCount();
        offer(im, "<r/>");
        ASSERT_TRUE(saverIdle());
        EXPECT_EQ(ramFiles().size(), 2u);   // the image and the report
        EXPECT_EQ(SaveImageGetFileDidSendCount(), 0);
    });
}

// A save request as the saver's queue carries it, for the room rules.
IMAGE_SAVE_REQUEST request(stImageInfo* image, int32_t reportLength) {
    IMAGE_SAVE_REQUEST r{};
    if (reportLength) std::strcpy(r.reportName, "x_readreport");
    r.reportLength = reportLength;
    if (image) std::strcpy(r.imageName, "x_goodread");
    r.image = image;
    return r;
}

void fill(const std::string& path, size_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::vector<char> data(bytes, 'z');
    EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
}

uint64_t ramFree() {
    struct statfs st;
    statfs("/imagesd0", &st);
    return uint64_t(st.f_bfree) * st.f_bsize;
}

TEST_F(StoreTest, TheRamDriveMakesRoomByTheStorageLimitAction) {
    runTask(100, [&] {
        bringUp(nullptr);
        storage(4 << 20, false);
        std::vector<stImageInfo*> im = capture(1, IMG_STATE_DECODED);   // 1,228,800 bytes of need
        saving(IMG_SAVE_RAM, 0, 1, 3);
        IMAGE_SAVE_REQUEST both = request(im[0], 5000);
        EXPECT_EQ(SaveImageStorageRoomCheck(&both), 1);   // room enough

        // Full of reports: "Stop" refuses; with "Erase Oldest First" the oldest report
        // goes first, until the request fits.
        const char* reports[] = {"a_readreport.xml", "b_readreport.xml", "c_readreport.xml"};
        for (const char* r : reports) fill(std::string("/imagesd0/Images/") + r, 1000 << 10);
        ASSERT_LT(ramFree(), 1228800u);
        EXPECT_EQ(SaveImageStorageRoomCheck(&both), 0);
        gRamPara.actionAtImageStorageLimit = 1;
        ForgetOldestFileNames();
        EXPECT_EQ(SaveImageStorageRoomCheck(&both), 1);
        EXPECT_EQ(ramFiles(), (std::set<std::string>{"b_readreport.xml", "c_readreport.xml"}));
        EXPECT_GE(ramFree(), 1228800u + 5000);

        // Full of images: the oldest by name goes first.
        for (const char* r : reports) std::remove((std::string("/imagesd0/Images/") + r).c_str());
        const char* images[] = {"1_goodread.png", "2_goodread.png", "3_goodread.png"};
        for (const char* n : images) fill(std::string("/imagesd0/Images/") + n, 1000 << 10);
        IMAGE_SAVE_REQUEST image = request(im[0], 0);
        EXPECT_EQ(SaveImageStorageRoomCheck(&image), 1);
        EXPECT_EQ(ramFiles(), (std::set<std::string>{"2_goodread.png", "3_goodread.png"}));

        // Nothing left to erase: the request is accepted all the same.
        for (const char* n : images) std::remove((std::string("/imagesd0/Images/") + n).c_str());
        fill("/imagesd0/Images/other.bin", 3 << 20);
        EXPECT_EQ(SaveImageStorageRoomCheck(&both), 1);
        EXPECT_EQ(rmOldestFile("/imagesd0/Images", 1), 0);
    });
}

TEST_F(StoreTest, AStalledExportNeverHoldsTheReaderLongerThanTheBound) {
    runTask(100, [&] {
        bringUp(nullptr);
        storage(4 << 20, true);
        std::vector<stImageInfo*> im = capture(1, IMG_STATE_DECODED);
        saving(IMG_SAVE_FTP, 1, 1, 1);
        gRamPara.transferOptimization = 1;   // accuracy: the reader waits for the export
        static SEM_ID never;
        never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        gImageSaverFtp.isConnected = [] { return 1; };
        gImageSaverFtp.sendFile = [](const char*, const char*) {
            semTake(never, WAIT_FOREVER);   // an upload that never ends
            return 0;
        };
        uint32_t before = tickGet();
        offer(im, "");
        uint32_t waited = tickGet() - before;
        EXPECT_GE(waited, kSaveWaitTicks);
        EXPECT_LT(waited, kSaveWaitTicks + 2000);

        // The room check of the next request waits as long and then drops it.
        fill("/imagesd0/Images/big.bin", 3 << 20);
        IMAGE_SAVE_REQUEST r = request(im[0], 0);
        imageSaveSyncObj.accuracy = 1;
        before = tickGet();
        EXPECT_EQ(SaveImageStorageRoomCheck(&r), 0);
        waited = tickGet() - before;
        EXPECT_GE(waited, kSaveWaitTicks);
        EXPECT_LT(waited, 2 * kSaveWaitTicks + 2000);
        semGive(never);
    });
}

}  // namespace
