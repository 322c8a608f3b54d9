// Host file transfer over the main serial port with lrzsz as the host's program: a
// kernel image sent with <dy,app.bin> and `sb --ymodem` is installed into the card's
// Launch folder, the one before it kept in Backup, and <!a> answers its checksum; damaged, cancelled and refused
// transfers leave nothing behind; the boot packages on the card are listed and one is
// chosen for the next start.
#include "host_client.h"
#include "reader_process.h"
#include "ymodem_peer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace fs = std::filesystem;
using systest::Lrzsz;
using systest::ReaderProcess;
using systest::Relay;

namespace {

constexpr char kAck = 0x06, kNak = 0x15, kCan = 0x18;
constexpr int kTransferMs = 60000;

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g());
    return s;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileTransferTest : public ::testing::Test {
protected:
    systest::TempDir sceneDir;
    systest::TempDir hostDir;
    ReaderProcess reader{{"--scene", systest::greyCardScene(sceneDir)}};
    int line = -1;
    std::unique_ptr<Relay> relay;   // between sb and the line during a download

    void SetUp() override {
        if (!systest::haveLrzsz()) GTEST_SKIP() << "lrzsz is not installed (scripts/install-deps)";
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n"), std::string::npos) << reader.console();
        line = systest::openMainSerialPort(reader);
        ASSERT_GE(line, 0);
    }
    void TearDown() override {
        relay.reset();
        if (line >= 0) ::close(line);
    }

    // The download file goes once the reader's last word is out (after a failure's
    // one-second pause).
    bool gone(const fs::path& p) {
        auto deadline = systest::Clock::now() + std::chrono::seconds(10);
        while (fs::exists(p) && systest::Clock::now() < deadline) usleep(20000);
        return !fs::exists(p);
    }
    fs::path card() const { return fs::path(reader.stateDir()) / "state" / "sd0"; }
    fs::path launch() const { return card() / "Firmware" / "Launch" / "newCode.vsf"; }
    fs::path backup() const { return card() / "Firmware" / "Backup" / "newCode.vsf"; }

    std::string hostFile(const std::string& name, const std::string& bytes) {
        std::string path = hostDir.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Arms the download and sends the file with sb on the line (or the given terminal);
    // sb's exit code. Without a terminal, sb talks to the reader through a relay that
    // keeps everything the reader says: sb reads what is waiting on its terminal in one
    // go and may take the reader's last words with its own final ACK.
    int download(const std::string& file, const std::string& tty = {}) {
        EXPECT_TRUE(systest::sendAll(line, "<dy,app.bin>"));
        if (tty.empty()) relay = std::make_unique<Relay>(line, nullptr);
        Lrzsz sb = Lrzsz::send(tty.empty() ? relay->ttyPath() : tty, file);
        return sb.wait(kTransferMs);
    }

    // What the reader says after its ACK of the batch's closing (empty) header: the
    // exchange's ACK, then the installer's report and its own last word, both `outcome`
    // (see afterExchange). The reader asked for that header with its last "C", and sb
    // ends only once that header is acknowledged, so after a successful download the
    // last "C" marks the end of the exchange.
    std::string replies() {
        std::string got;
        auto deadline = systest::Clock::now() + std::chrono::seconds(60);
        for (;;) {
            std::string all = relay ? relay->fromReader() : std::string();
            size_t closing = all.rfind('C');
            got = closing == std::string::npos || closing + 2 > all.size() ? std::string() : all.substr(closing + 2);
            if (got.size() >= 3 || systest::Clock::now() >= deadline) break;
            usleep(20000);
        }
        relay.reset();   // the line is the test's again
        return got;
    }
    static std::string afterExchange(char outcome) { return {kAck, outcome, outcome}; }

    // The application checksum as <!a> answers it on the line ("<!a/1A2B>").
    std::string appChecksum() {
        if (!systest::sendAll(line, "<!a>")) return "(not sent)";
        std::string got = systest::readUntil(
            line,
            [](const std::string& s) {
                size_t at = s.find("<!a/");
                return at != std::string::npos && s.find('>', at) != std::string::npos;
            },
            10000);
        size_t at = got.find("<!a/");
        return at == std::string::npos ? got : got.substr(at, got.find('>', at) - at + 1);
    }
    static std::string checksumReply(const std::string& bytes) {
        char text[16];
        std::snprintf(text, sizeof text, "<!a/%04X>", systest::crc16(bytes));
        return text;
    }

    // A shell call on the console; its value.
    long long shellValue(const std::string& call) {
        size_t from = reader.console().size();
        reader.sendConsole(call + "\n");
        size_t at = reader.waitForConsole("value = ", from);
        if (at == std::string::npos) return -1;
        return std::atoll(reader.console().c_str() + at);
    }

    // Leaves `room` bytes free on the card for files (the reserve comes on top), with a
    // sparse file such as a full card holds.
    void fillCardLeaving(long long room) {
        long long avail = shellValue("sysTffsFlashAvail");
        ASSERT_GT(avail, room);
        fs::path filler = card() / "filler.bin";
        std::ofstream(filler, std::ios::binary).close();
        fs::resize_file(filler, static_cast<uintmax_t>(avail - room));
        long long left = shellValue("sysTffsFlashAvail");   // the card counts its files again
        ASSERT_GE(left, room - 64 * 1024);
        ASSERT_LE(left, room);
    }
};

TEST_F(FileTransferTest, KernelsOfEverySizeAreInstalledWithThePreviousOneAsBackup) {
    struct Case {
        size_t size;
        unsigned seed;
    };
    const Case kCases[] = {{1024, 1}, {100 * 1024, 2}, {1024 * 1024, 3}};
    std::string previous;
    EXPECT_EQ(appChecksum(), "<!a/0000>");   // no kernel on the card yet
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.size);
        std::string bytes = randomBytes(c.size, c.seed);
        ASSERT_EQ(download(hostFile("app.bin", bytes)), 0) << reader.console();
        EXPECT_EQ(replies(), afterExchange(kAck)) << reader.console();
        EXPECT_TRUE(readFile(launch()) == bytes);
        if (!previous.empty()) {
            EXPECT_TRUE(readFile(backup()) == previous);
        }
        EXPECT_TRUE(gone(card() / "newCode.vsf"));
        EXPECT_FALSE(fs::exists(card() / "Firmware" / "Launch$"));
        EXPECT_FALSE(fs::exists(card() / "Firmware" / "Backup$"));
        // The application checksum is the installed kernel's.
        EXPECT_EQ(appChecksum(), checksumReply(bytes));
        previous = bytes;
    }
}

TEST_F(FileTransferTest, ADamagedPacketIsSentAgain) {
    std::string bytes = randomBytes(64 * 1024, 4);
    bool damaged = false;
    Relay relay(line, [&](std::string& chunk, size_t offset) {
        // One byte in the middle of the fifth data packet, once.
        const size_t at = 133 + 4 * 1029 + 500;
        if (!damaged && at >= offset && at < offset + chunk.size()) {
            chunk[at - offset] ^= 0x5A;
            damaged = true;
        }
        return true;
    });
    ASSERT_EQ(download(hostFile("app.bin", bytes), relay.ttyPath()), 0) << reader.console();
    EXPECT_TRUE(damaged);
    // The installation follows the exchange.
    auto deadline = systest::Clock::now() + std::chrono::seconds(60);
    while (readFile(launch()) != bytes && systest::Clock::now() < deadline) usleep(20000);
    EXPECT_TRUE(readFile(launch()) == bytes) << reader.console();
}

TEST_F(FileTransferTest, ACancelledTransferLeavesNoPartialFile) {
    std::string bytes = randomBytes(200 * 1024, 5);
    Relay relay(line, [&](std::string&, size_t offset) { return offset < 40 * 1024; });
    ASSERT_TRUE(systest::sendAll(line, "<dy,app.bin>"));
    Lrzsz sb = Lrzsz::send(relay.ttyPath(), hostFile("app.bin", bytes));
    // Once the reader holds part of the file, the host gives up.
    auto partial = [&] { return fs::exists(card() / "newCode.vsf") && fs::file_size(card() / "newCode.vsf") > 0; };
    auto deadline = systest::Clock::now() + std::chrono::seconds(30);
    while (!partial() && systest::Clock::now() < deadline) usleep(20000);
    ASSERT_TRUE(partial()) << reader.console();
    relay.inject(std::string(2, kCan));
    sb.kill();
    deadline = systest::Clock::now() + std::chrono::seconds(30);
    while (relay.fromReader().find(kNak) == std::string::npos && systest::Clock::now() < deadline) usleep(20000);
    EXPECT_NE(relay.fromReader().find(kNak), std::string::npos);
    EXPECT_TRUE(gone(card() / "newCode.vsf"));
    EXPECT_FALSE(fs::exists(launch()));
    // The line serves commands again.
    relay.inject("<K100?>");
    deadline = systest::Clock::now() + std::chrono::seconds(10);
    while (relay.fromReader().find("<K100,") == std::string::npos && systest::Clock::now() < deadline) usleep(20000);
    EXPECT_NE(relay.fromReader().find("<K100,"), std::string::npos) << reader.console();
}

TEST_F(FileTransferTest, AFullCardFailsTheTransferAndSaysSo) {
    fillCardLeaving(256 * 1024);
    std::string bytes = randomBytes(1024 * 1024, 6);
    EXPECT_NE(download(hostFile("app.bin", bytes)), 0);
    EXPECT_NE(reader.waitForConsole("could not be stored"), std::string::npos) << reader.console();
    EXPECT_TRUE(gone(card() / "newCode.vsf"));
    EXPECT_FALSE(fs::exists(launch()));
}

TEST_F(FileTransferTest, AKernelWhoseCopyFailsLeavesLaunchAndBackupAsTheyWere) {
    std::string first = randomBytes(100 * 1024, 7);
    ASSERT_EQ(download(hostFile("app.bin", first)), 0);
    EXPECT_EQ(replies(), afterExchange(kAck)) << reader.console();
    ASSERT_TRUE(readFile(launch()) == first);

    // Room for the download, none for its copy into Launch.
    fillCardLeaving(1536 * 1024);
    std::string second = randomBytes(1024 * 1024, 8);
    ASSERT_EQ(download(hostFile("app.bin", second)), 0);
    EXPECT_EQ(replies(), afterExchange(kNak)) << reader.console();
    EXPECT_NE(reader.waitForConsole("No room in FS for this update"), std::string::npos) << reader.console();
    EXPECT_TRUE(readFile(launch()) == first);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(card() / "Firmware" / "Launch$"));
    EXPECT_TRUE(gone(card() / "newCode.vsf"));
}

TEST_F(FileTransferTest, TheBackupKernelIsChosenForTheNextStart) {
    std::string first = randomBytes(2048, 9), second = randomBytes(4096, 10);
    ASSERT_EQ(download(hostFile("app.bin", first)), 0);
    ASSERT_EQ(replies(), afterExchange(kAck)) << reader.console();
    ASSERT_EQ(download(hostFile("app.bin", second)), 0);
    ASSERT_EQ(replies(), afterExchange(kAck)) << reader.console();
    ASSERT_TRUE(readFile(backup()) == first);

    size_t from = reader.console().size();
    reader.sendConsole("sbp\n");
    ASSERT_NE(reader.waitForConsole("value = 0", from), std::string::npos);
    std::string listing = reader.console().substr(from);
    EXPECT_NE(listing.find("Current boot package:  None"), std::string::npos) << listing;
    EXPECT_NE(listing.find("=> 1. /sd0:0/Firmware/Launch/newCode.vsf"), std::string::npos) << listing;
    EXPECT_NE(listing.find("   2. /sd0:0/Firmware/Backup/newCode.vsf"), std::string::npos) << listing;
    EXPECT_NE(listing.find("PEMRIX BOOT OPTIONS\n\r  None discovered"), std::string::npos) << listing;

    from = reader.console().size();
    reader.sendConsole("lbp 3\n");
    ASSERT_NE(reader.waitForConsole("Invalid boot package selected!", from), std::string::npos);

    // The choice restarts the reader; the next listing marks it.
    from = reader.console().size();
    reader.sendConsole("lbp 2\n");
    ASSERT_NE(reader.waitForConsole("Resetting device...", from), std::string::npos);
    ASSERT_NE(reader.waitForConsole("COMPLETE\r\n", from, 30000), std::string::npos) << reader.console();
    std::string choice = readFile(card() / "Firmware" / "CurrentBoot.txt");
    EXPECT_EQ(choice.size(), 128u);
    EXPECT_STREQ(choice.c_str(), "/sd0:0/Firmware/Backup/newCode.vsf");
    from = reader.console().size();
    reader.sendConsole("sbp\n");
    ASSERT_NE(reader.waitForConsole("value = 0", from), std::string::npos);
    listing = reader.console().substr(from);
    EXPECT_NE(listing.find("=> 2. /sd0:0/Firmware/Backup/newCode.vsf"), std::string::npos) << listing;

    // A new kernel clears the choice.
    ::close(line);
    line = systest::openMainSerialPort(reader);
    ASSERT_GE(line, 0);
    ASSERT_EQ(download(hostFile("app.bin", randomBytes(2048, 11))), 0);
    EXPECT_EQ(replies(), afterExchange(kAck)) << reader.console();
    EXPECT_FALSE(fs::exists(card() / "Firmware" / "CurrentBoot.txt"));
}

}  // namespace

namespace {

// A kernel put on the card by other means (FTP, mass storage) is installed with the
// file command; the installer's report reaches the port that asked.
TEST_F(FileTransferTest, AKernelOnTheCardIsInstalledByTheFileCommand) {
    std::string bytes = randomBytes(50 * 1024, 12);
    std::ofstream(card() / "Firmware" / "up.vsf", std::ios::binary) << bytes;
    ASSERT_TRUE(systest::sendAll(line, "<fcp,Firmware/up.vsf,app>"));
    std::string got = systest::readUntil(line, std::string(1, kAck), 30000);
    EXPECT_NE(got.find(kAck), std::string::npos) << reader.console();
    EXPECT_TRUE(readFile(card() / "Firmware" / "Launch" / "up.vsf") == bytes);
    auto deadline = systest::Clock::now() + std::chrono::seconds(10);
    while (fs::exists(card() / "Firmware" / "up.vsf") && systest::Clock::now() < deadline) usleep(20000);
    EXPECT_FALSE(fs::exists(card() / "Firmware" / "up.vsf"));
}

}  // namespace
