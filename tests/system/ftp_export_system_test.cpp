// FTP export of the real reader to pyftpdlib on the loopback, as a plant's server sees
// it: a host sets K763 and K764 over TCP, the reader logs in (a wrong password exports
// nothing), makes its folder and sends each cycle's image and report; the idle control
// connection hears the keep-alive. A server that goes away in the middle of an upload
// and comes back gets every file, whole and once, the same bytes the reader saved. The
// password is never echoed by <K764?> nor printed on the console.
#include "ftp_peer.h"
#include "host_client.h"
#include "image_tools.h"
#include "reader_host_fixture.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using systest::drain;
using systest::readUntil;
using systest::sendAll;
using systest::listed;

namespace {

namespace fs = std::filesystem;
using imgtest::FtpPeer;
using imgtest::readFile;
using imgtest::run;

constexpr const char* kResult = "DM-2026-TEST\r\n";
constexpr const char* kFolder = "FFFFFF_Images";   // the stand-in's MAC ends FF:FF:FF

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class FtpExportTest : public systest::ReaderHostTest {
protected:
    FtpPeer peer;

    std::string hostInfo(const std::string& password) const {
        return "export|" + password + "@127.0.0.1:" + std::to_string(peer.port());
    }
    // K764 with the FTP target, speed mode, until a system reset, stop at the limit.
    void exportTo(const std::string& password) { configure("<K764,1," + hostInfo(password) + ",0,20,2,0>"); }
    std::string query(const std::string& q) {
        if (!sendAll(tcp, q)) return "";
        return readUntil(tcp, ">\r\n", 5000);
    }
    std::vector<std::string> ramList() { return listed(query("<SaveImgRamList>")); }
    // True only on the reply that says the drive holds nothing.
    bool ramEmpty() { return query("<SaveImgRamList>").find("<SaveImgRamList/Empty>") != std::string::npos; }
    std::string shell(const std::string& line) { return reader->shellPortCall(line); }
    // The uploads the server has taken whole, by name (folder removed).
    std::vector<std::string> received() const {
        std::vector<std::string> names;
        for (const std::string& r : peer.logLines("RECEIVED ")) names.push_back(fs::path(r).filename().string());
        return names;
    }
    // Where the stand-in keeps a file of the image RAM drive on the host (its RAM disks
    // live in a folder of the reader process, one sub-folder a disk); "" when none.
    std::string ramDriveFile(const std::string& name) const {
        for (const char* base : {"/dev/shm", "/tmp"}) {
            std::error_code ec;
            fs::path root = fs::path(base) / ("vx-ramdisk-" + std::to_string(reader->pid()));
            for (const auto& disk : fs::directory_iterator(root, ec)) {
                fs::path p = disk.path() / "Images" / name;
                if (fs::exists(p, ec)) return p.string();
            }
        }
        return "";
    }
    bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
        auto deadline = systest::Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (systest::Clock::now() < deadline) {
            if (cond()) return true;
            usleep(50000);
        }
        return cond();
    }
};

TEST_F(FtpExportTest, ImagesAndReportsReachTheServerWithTheKeepAlive) {
    ASSERT_TRUE(peer.start());
    // The report and the first image of each cycle, as JPEG.
    ASSERT_NO_FATAL_FAILURE(boot(IMAGES_SCENE_FILE, std::string(systest::kSerialTrigger) + "<K763,1,1,0,1,90,0,3>"));

    // A wrong password: no login, so the cycle exports nothing.
    ASSERT_NO_FATAL_FAILURE(exportTo("Wr0ng#pw"));
    EXPECT_EQ(query("<K764?>"), "<K764,1,export|********@127.0.0.1:" + std::to_string(peer.port()) + ",0,20,2,0>\r\n");
    ASSERT_EQ(triggeredRead(kResult, 8000), kResult) << console();
    EXPECT_FALSE(peer.logLines("CMD PASS").empty());
    EXPECT_TRUE(peer.logLines("CMD STOR").empty());

    ASSERT_NO_FATAL_FAILURE(exportTo(peer.password()));
    for (int i = 0; i < 2; ++i) {
        drain(tcp, 200);
        ASSERT_EQ(triggeredRead(kResult, 8000), kResult) << console();
        ASSERT_TRUE(waitUntil([&] { return received().size() >= 2u * (i + 1); }, 20000)) << peer.log() << console();
    }
    std::vector<std::string> names = received();
    ASSERT_EQ(names.size(), 4u) << peer.log();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string path = peer.root() + "/" + kFolder + "/" + name;
        imgtest::ToolResult t = endsWith(name, ".jpg") ? run("djpeg -outfile /dev/null '" + path + "'")
                                                       : run("xmllint --noout '" + path + "'");
        EXPECT_EQ(t.exit, 0) << t.out;
        EXPECT_TRUE(endsWith(name, "_goodread.jpg") || endsWith(name, "_readreport.xml"));
    }
    EXPECT_EQ(peer.logLines("CMD MKD").size(), 1u);
    // Uploaded files leave the RAM drive.
    EXPECT_TRUE(waitUntil([&] { return ramEmpty(); }, 10000));

    // Idle, the control connection hears a PWD every 5 s.
    size_t pwds = peer.logLines("CMD PWD").size();
    EXPECT_TRUE(waitUntil([&] { return peer.logLines("CMD PWD").size() >= pwds + 2; }, 20000)) << peer.log();

    EXPECT_EQ(reader->console().find(peer.password()), std::string::npos);
    EXPECT_EQ(reader->console().find("Wr0ng#pw"), std::string::npos);
}

TEST_F(FtpExportTest, AServerThatGoesAwayMidUploadGetsEveryFileWholeAndOnce) {
    ASSERT_TRUE(peer.start());
    // Full-size PNG images and the reports.
    ASSERT_NO_FATAL_FAILURE(boot(IMAGES_SCENE_FILE, std::string(systest::kSerialTrigger) + "<K763,1,1,0,0,90,0,3>"));
    ASSERT_NO_FATAL_FAILURE(exportTo(peer.password()));
    // Slow uploads (1 KB each 2 ticks), so that the server goes in the middle of one.
    shell("FtpLibSetChunkSize 1024");
    shell("FtpLibSetDelay 2");

    ASSERT_EQ(triggeredRead(kResult, 8000), kResult) << console();
    std::string caught;
    ASSERT_TRUE(waitUntil([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(peer.root() + "/" + kFolder, ec)) {
            std::string name = e.path().filename().string();
            std::vector<std::string> done = received();
            if (endsWith(name, ".png") && std::find(done.begin(), done.end(), name) == done.end()) caught = name;
        }
        return !caught.empty();
    }, 20000)) << peer.log() << console();
    peer.kill();

    // Two more cycles while the server is away: everything stays on the RAM drive.
    for (int i = 0; i < 2; ++i) {
        drain(tcp, 200);
        ASSERT_EQ(triggeredRead(kResult, 8000), kResult) << console();
    }
    std::vector<std::string> kept;
    ASSERT_TRUE(waitUntil([&] {
        kept = ramList();
        return std::count_if(kept.begin(), kept.end(), [](const std::string& n) { return endsWith(n, ".png"); }) >= 3;
    }, 20000)) << ::testing::PrintToString(kept) << console();
    EXPECT_NE(std::find(kept.begin(), kept.end(), caught), kept.end()) << caught;
    // The reader's own bytes, as its RAM drive holds them.
    std::map<std::string, std::vector<uint8_t>> saved;
    for (const std::string& name : kept) {
        saved[name] = readFile(ramDriveFile(name));
        ASSERT_FALSE(saved[name].empty()) << name;
    }

    shell("FtpLibSetDelay 0");
    ASSERT_TRUE(peer.start(peer.port()));
    // The next keep-alive finds the server again; the files go, and leave the drive.
    ASSERT_TRUE(waitUntil([&] { return ramEmpty(); }, 40000)) << peer.log() << console();

    std::vector<std::string> names = received();
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << ::testing::PrintToString(names);   // none twice
    for (const auto& [name, bytes] : saved) {
        SCOPED_TRACE(name);
        EXPECT_EQ(unique.count(name), 1u);
        std::string path = peer.root() + "/" + kFolder + "/" + name;
        EXPECT_EQ(readFile(path), bytes);
        imgtest::ToolResult t = endsWith(name, ".png") ? run("pngcheck -q '" + path + "'")
                                                       : run("xmllint --noout '" + path + "'");
        EXPECT_EQ(t.exit, 0) << t.out;
    }
    EXPECT_EQ(reader->console().find(peer.password()), std::string::npos);
}

}  // namespace
