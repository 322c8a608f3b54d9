// Image saving and the image-logging output of the real reader, as a host sees them: a
// host switches saving on with K763 and K764, triggers read cycles over TCP, lists the
// saved files with <SaveImgRamList>, copies them to the SD card with
// <SaveImgRamToFlash,name>, and checks them with djpeg, pngcheck and xmllint; the save
// conditions and the storage limit decide what is kept. The image-logging output's
// blocks arrive on TCP server 1 with their CRCs, and their images pass tiffinfo and djpeg.
#include "host_client.h"
#include "image_tools.h"
#include "reader_host_fixture.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using systest::ReaderProcess;
using systest::connectTcp;
using systest::drain;
using systest::readUntil;
using systest::sendAll;
using systest::listed;

namespace fs = std::filesystem;

namespace {

using imgtest::run;
using Tool = imgtest::ToolResult;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t countEnding(const std::vector<std::string>& names, const std::string& tail) {
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), [&](const std::string& n) {
        return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
    }));
}

using systest::kSerialTrigger;
using systest::kTrigger;

class ImageSavingTest : public systest::ReaderHostTest {
protected:
    std::string greyCard() {
        std::string path = sceneDir.path() + "/grey.pgm";
        std::ofstream(path, std::ios::binary) << "P5\n1 1\n255\n" << '\x80';
        return path;
    }

    void boot(const std::string& scene, const std::string& settings) {
        ReaderHostTest::boot(scene, std::string(kSerialTrigger) + settings);
    }
    // One triggered cycle, up to the end of its result line.
    std::string cycle(const std::string& line) { return triggeredRead(line, 8000); }
    // The RAM drive's listing once it holds `files` (the saver writes after the cycle).
    std::vector<std::string> ramList(size_t atLeast = 0) {
        std::vector<std::string> names;
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (!sendAll(tcp, "<SaveImgRamList>")) break;
            names = listed(readUntil(tcp, ">\r\n", 5000));
            if (names.size() >= atLeast) break;
            usleep(100000);   // the saver task has not written them yet: ask again
        }
        return names;
    }
    // Copies a saved file to the SD card; its path there ("" when refused).
    std::string toCard(const std::string& name) {
        if (!sendAll(tcp, "<SaveImgRamToFlash," + name + ">")) return "";
        std::string got = readUntil(tcp, "<SaveImgRamToFlash/", 5000);
        got += readUntil(tcp, ">", 2000);
        if (got.find("<SaveImgRamToFlash/1>") == std::string::npos) return "";
        return reader->stateDir() + "/state/sd0/User/Images/" + name;
    }
};

TEST_F(ImageSavingTest, SavedImagesAndReportsOfGoodReadsPassTheirTools) {
    // JPEG at quality 90 and PNG, the image and the report, kept until a system reset.
    struct Case {
        const char* settings;
        const char* extension;
    };
    const Case kCases[] = {{"<K763,1,1,0,1,90,0,3>", ".jpg"}, {"<K763,1,1,0,0,90,0,3>", ".png"}};
    ASSERT_NO_FATAL_FAILURE(boot(IMAGES_SCENE_FILE, "<K764,0,,0,20,2,0>"));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.extension);
        ASSERT_NO_FATAL_FAILURE(configure(c.settings));
        drain(tcp, 200);
        ASSERT_EQ(cycle("DM-2026-TEST\r\n"), "DM-2026-TEST\r\n") << console();
        std::vector<std::string> names = ramList(2);
        ASSERT_EQ(countEnding(names, std::string("_goodread") + c.extension), 1u) << ::testing::PrintToString(names);
        ASSERT_EQ(countEnding(names, "_readreport.xml"), 1u);
        for (const std::string& name : names) {
            if (name.find(c.extension) == std::string::npos && name.find(".xml") == std::string::npos) continue;
            SCOPED_TRACE(name);
            std::string path = toCard(name);
            ASSERT_FALSE(path.empty());
            Tool t;
            if (name.find(".jpg") != std::string::npos) {
                t = run("djpeg -outfile /dev/null '" + path + "'");
                EXPECT_EQ(t.out, "");
                EXPECT_NE(run("exiftool -s -s -s -ImageSize '" + path + "'").out.find("1280x960"), std::string::npos);
            } else if (name.find(".png") != std::string::npos) {
                t = run("pngcheck -q '" + path + "'");
                EXPECT_NE(run("exiftool -s -s -s -ImageSize '" + path + "'").out.find("1280x960"), std::string::npos);
            } else {
                t = run("xmllint --noout '" + path + "'");
                EXPECT_NE(readAll(path).find("DM-2026-TEST"), std::string::npos);
            }
            EXPECT_EQ(t.exit, 0) << t.out;
        }
    }
}

// "all" moves every saved file to the card in one command, and removes every one there.
TEST_F(ImageSavingTest, AllSavedFilesMoveToTheCardAndAreRemovedThere) {
    ASSERT_NO_FATAL_FAILURE(boot(IMAGES_SCENE_FILE, "<K763,1,1,0,1,90,0,3><K764,0,,0,20,2,0>"));
    ASSERT_EQ(cycle("DM-2026-TEST\r\n"), "DM-2026-TEST\r\n") << console();
    std::vector<std::string> names = ramList(2);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    auto ask = [this](const std::string& command, const std::string& reply) {
        if (!sendAll(tcp, command)) return std::string();
        std::string got = readUntil(
            tcp,
            [&](const std::string& g) {
                size_t at = g.find(reply);
                return at != std::string::npos && g.find('>', at) != std::string::npos;
            },
            5000);
        size_t at = got.find(reply);
        return at == std::string::npos ? got : got.substr(at, got.find('>', at) - at + 1);
    };
    EXPECT_EQ(ask("<SaveImgRamToFlash,all>", "<SaveImgRamToFlash/"), "<SaveImgRamToFlash/1>");
    EXPECT_EQ(ask("<SaveImgRamList>", "<SaveImgRamList"), "<SaveImgRamList/Empty>");
    std::vector<std::string> onCard = listed(ask("<SaveImgFlashList>", "<SaveImgFlashList"));
    std::sort(onCard.begin(), onCard.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(onCard, names);
    std::string card = reader->stateDir() + "/state/sd0/User/Images/";
    for (const std::string& n : names) {
        if (n.find(".jpg") == std::string::npos) continue;
        EXPECT_EQ(run("djpeg -outfile /dev/null '" + card + n + "'").exit, 0) << n;
    }
    // Nothing left to move is not a failure; a name outside the folder is refused.
    EXPECT_EQ(ask("<SaveImgRamToFlash,all>", "<SaveImgRamToFlash/"), "<SaveImgRamToFlash/1>");
    EXPECT_EQ(ask("<SaveImgFlashRemove,all>", "<SaveImgFlashRemove/"), "<SaveImgFlashRemove/1>");
    EXPECT_TRUE(fs::is_empty(card));
    EXPECT_EQ(ask("<SaveImgFlashRemove,../Config><?>", "<?/"), "<?/01>");
    EXPECT_TRUE(fs::is_directory(reader->stateDir() + "/state/sd0/Config"));
}

TEST_F(ImageSavingTest, SaveConditionsOnRealReadCycles) {
    // A flat grey scene gives no-reads over a 300 ms cycle, with several captures of the
    // continuous burst; the Data Matrix gives a good read at once. The scene changes from
    // the target shell between cycles, as on a bench.
    struct Case {
        const char* what;
        bool symbol;
        const char* settings;   // K763
        size_t images;          // per cycle: 0, 1 or more (2)
        const char* outcome;
    };
    const Case kCases[] = {
        {"good reads saved", true, "<K763,1,1,0,1,90,0,1>", 1, "_goodread.jpg"},
        {"good reads not asked for", true, "<K763,1,2,0,1,90,0,1>", 0, ""},
        {"no-reads saved, first image only", false, "<K763,1,2,0,1,90,0,1>", 1, "_noread.jpg"},
        {"no-reads saved, every image", false, "<K763,1,2,1,1,90,0,1>", 2, "_noread.jpg"},
        {"no-reads not asked for", false, "<K763,1,1,1,1,90,0,1>", 0, ""},
    };
    ASSERT_NO_FATAL_FAILURE(boot(IMAGES_SCENE_FILE, "<K220,0,30><K714,1,NOREAD><K764,0,,0,20,1,0>"));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string shell = c.symbol ? std::string("hwScene \"") + IMAGES_SCENE_FILE + "\"" : "hwSceneFlat 128";
        ASSERT_NE(reader->shellPortCall(shell).find("value = 0"), std::string::npos);
        ASSERT_NO_FATAL_FAILURE(configure(c.settings));
        std::string line = c.symbol ? "DM-2026-TEST\r\n" : "NOREAD\r\n";
        ASSERT_EQ(cycle(line), line) << console();
        usleep(300000);
        std::vector<std::string> names = ramList(c.images);
        EXPECT_EQ(countEnding(names, ".xml"), 0u);
        if (c.images == 0) {
            EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
            continue;
        }
        size_t n = countEnding(names, c.outcome);
        EXPECT_EQ(n, names.size()) << ::testing::PrintToString(names);
        if (c.images == 1) EXPECT_EQ(n, 1u);
        else EXPECT_GT(n, 1u);
        // "Flash Save Image Until" a new read cycle: the next cycle's files replace them.
        std::string first = names.front();
        ASSERT_EQ(cycle(line), line);
        std::vector<std::string> next = ramList();
        for (int attempt = 0; attempt < 40 && std::find(next.begin(), next.end(), first) != next.end(); ++attempt) {
            usleep(100000);   // the cycle's report routine has not run the clean-up yet
            next = ramList();
        }
        EXPECT_EQ(std::find(next.begin(), next.end(), first), next.end()) << first;
    }
}

TEST_F(ImageSavingTest, TheStorageLimitEvictsTheOldestOrStops) {
    // Full-size PNGs (1.2 MB each) kept until a system reset on the 20 MB RAM drive: about
    // sixteen fit. "Erase Oldest First" keeps the newest; "Stop" keeps the first.
    struct Case {
        const char* action;
        bool newestKept;
    };
    const Case kCases[] = {{"1", true}, {"0", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.action);
        ASSERT_NO_FATAL_FAILURE(
            boot(IMAGES_SCENE_FILE, std::string("<K763,1,1,0,0,90,0,1><K764,0,,0,20,2,") + c.action + ">"));
        std::vector<std::string> first, last;
        const int kCycles = 20;
        char lastCycle[16];   // the cycle field of a name: "MAC_resets_cycle_id_outcome"
        std::snprintf(lastCycle, sizeof lastCycle, "_%08x_", static_cast<unsigned>(kCycles));
        auto holdsLast = [&](const std::vector<std::string>& names) {
            return std::any_of(names.begin(), names.end(),
                               [&](const std::string& n) { return n.size() > 25 && n.compare(15, 10, lastCycle) == 0; });
        };
        for (int i = 0; i < kCycles; ++i) {
            ASSERT_EQ(cycle("DM-2026-TEST\r\n"), "DM-2026-TEST\r\n") << i << console();
            std::vector<std::string> names = ramList(static_cast<size_t>(std::min(i + 1, 12)));
            if (i == 0) first = names;
            last = names;
        }
        // The last cycle's file, when it is kept, may come after the listing.
        for (int attempt = 0; c.newestKept && attempt < 20 && !holdsLast(last); ++attempt) {
            usleep(100000);
            last = ramList();
        }
        ASSERT_EQ(first.size(), 1u);
        EXPECT_GE(last.size(), 12u);
        EXPECT_LE(last.size(), 17u);
        bool firstKept = std::find(last.begin(), last.end(), first[0]) != last.end();
        EXPECT_EQ(firstKept, !c.newestKept) << ::testing::PrintToString(last);
        // Each name carries its cycle: "Stop" has no room for the last cycles.
        EXPECT_EQ(holdsLast(last), c.newestKept) << ::testing::PrintToString(last);
    }
}

// One block of the image-logging output: its header fields, payload and checks.
struct Block {
    unsigned cycle = 0, kind = 0, length = 0;
    bool headerCrcOk = false, payloadCrcOk = false;
    std::string payload;
};

// Parses the blocks of a stream; stops at the first incomplete one.
std::vector<Block> blocks(const std::string& s) {
    std::vector<Block> out;
    for (size_t at = s.find("<QBX,"); at != std::string::npos; at = s.find("<QBX,", at + 1)) {
        Block b;
        unsigned crc = 0;
        if (std::sscanf(s.c_str() + at, "<QBX,%5u,%4u,%8u,%4x>", &b.cycle, &b.kind, &b.length, &crc) != 4) break;
        size_t header = s.find('>', at);
        if (header == std::string::npos || s.size() < header + 1 + b.length + 4) break;
        std::string text = s.substr(at, header - at - 4);
        b.headerCrcOk = systest::crc16(text) == crc && s.substr(header - 4, 4) == [&] {
            char t[8];
            std::snprintf(t, sizeof t, "%04x", systest::crc16(text));
            return std::string(t);
        }();
        b.payload = s.substr(header + 1, b.length);
        char t[8];
        std::snprintf(t, sizeof t, "%04X", systest::crc16(b.payload));
        b.payloadCrcOk = s.substr(header + 1 + b.length, 4) == t;
        out.push_back(b);
        at = header + b.length;
    }
    return out;
}

TEST_F(ImageSavingTest, TheImageLoggingToolGetsTheImageObjectsAndGradesOfEachCycle) {
    struct Case {
        const char* settings;            // K757 on TCP server 1 (port choice 3)
        std::vector<unsigned> kinds;     // the blocks of one cycle
    };
    const Case kCases[] = {
        {"<K757,1,3,1,0,80,1,1>", {5, 3, 6}},   // the good read's TIFF, objects, grades
        {"<K757,1,3,1,1,80,1,1>", {2, 3, 6}},   // its JPEG
        {"<K757,1,3,0,1,80,1,0>", {3}},         // no image asked for: the objects alone
        {"<K757,1,3,2,1,80,0,1>", {6}},         // the no-read image of a good-read cycle: none
    };
    ASSERT_NO_FATAL_FAILURE(boot(IMAGES_SCENE_FILE, ""));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.settings);
        ASSERT_NO_FATAL_FAILURE(configure(c.settings));
        drain(tcp, 300);
        ASSERT_TRUE(sendAll(tcp, kTrigger));
        size_t want = c.kinds.size();
        std::string got = readUntil(tcp, [&](const std::string& g) { return blocks(g).size() >= want; }, 15000);
        got += drain(tcp, 500);   // nothing more follows
        ASSERT_NE(got.find("DM-2026-TEST\r\n"), std::string::npos) << got.substr(0, 200) << console();
        std::vector<Block> b = blocks(got);
        std::vector<unsigned> kinds;
        for (const Block& k : b) {
            kinds.push_back(k.kind);
            EXPECT_TRUE(k.headerCrcOk) << k.kind;
            EXPECT_TRUE(k.payloadCrcOk) << k.kind;
            EXPECT_EQ(k.cycle, b[0].cycle);
        }
        ASSERT_EQ(kinds, c.kinds);
        for (const Block& k : b) {
            if (k.kind == 3) {   // the objects: one symbol, its data inside
                EXPECT_EQ(k.payload.substr(0, 3), "001");
                EXPECT_NE(k.payload.find("DM-2026-TEST"), std::string::npos) << k.payload;
            }
            if (k.kind != 2 && k.kind != 5) continue;
            std::string path = sceneDir.path() + (k.kind == 5 ? "/logged.tif" : "/logged.jpg");
            std::ofstream(path, std::ios::binary) << k.payload;
            if (k.kind == 5) {
                Tool t = run("tiffinfo -D '" + path + "' >/dev/null");
                EXPECT_EQ(t.exit, 0) << t.out;
                EXPECT_EQ(t.out.find("Error"), std::string::npos) << t.out;
                EXPECT_EQ(k.length, 1712u + 1280u * 960u);
                EXPECT_NE(run("tiffdump '" + path + "'").out.find("ImageWidth (256) SHORT (3) 1<1280>"),
                          std::string::npos);
            } else {
                Tool t = run("djpeg -outfile /dev/null '" + path + "'");
                EXPECT_EQ(t.exit, 0) << t.out;
                EXPECT_EQ(t.out, "");
            }
        }
    }
}

}  // namespace
