// Service work over the network on the real reader, from its shell port, against
// pyftpdlib: a keyboard layout installed from an FTP host (the file on the card, the
// culture a host reads back, both kept over a restart), and a kernel downloaded with
// the CRC the host publishes, refused while the CRC is wrong. Passwords never reach the
// console.
#include "ftp_peer.h"
#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using systest::ReaderProcess;

namespace {

namespace fs = std::filesystem;

// CRC-16 of the reader's files: polynomial 0x1021, initial value 0, no reflection.
uint16_t crc16(const std::string& s) {
    uint16_t crc = 0;
    for (unsigned char c : s) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A QWERTZ layout: z and y trade places against the US table.
const std::string kLayout =
    "//Keyboard Definition File\r\n"
    "Country Code\t9\r\n"
    "Language Culture Name\tde-TE\r\n"
    "Scancode (HEX)\tNo Modifier\tSHIFT\tCTRL\tALT+CTRL\r\n"
    "4\t61\t41\t1\t0\r\n"
    "5\t62\t42\t2\t0\r\n"
    "1C\t7A\t5A\t1A\t0\r\n"
    "1D\t79\t59\t19\t0\r\n"
    "2C\t20\t20\t0\t0\r\n";

class NetUpdateSystem : public ::testing::Test {
protected:
    systest::TempDir sceneDir;
    ReaderProcess reader{{"--scene", systest::greyCardScene(sceneDir)}};
    imgtest::FtpPeer peer{"service", "Svc#pass-4"};

    void SetUp() override {
        ASSERT_TRUE(peer.start());
        ASSERT_NE(reader.waitForConsole("Load successful", 0, 30000), std::string::npos) << reader.console();
    }
    std::string host() const { return "\"127.0.0.1:" + std::to_string(peer.port()) + "\""; }
    fs::path card() const { return fs::path(reader.stateDir()) / "state" / "sd0"; }
    // A shell call's value ("value = 0 = 0x0" gives 0); -999 when none came.
    long long call(const std::string& line) {
        std::string out = reader.shellPortCall(line, 60000);
        size_t at = out.find("value = ");
        return at == std::string::npos ? -999 : std::atoll(out.c_str() + at + 8);
    }
    std::string k149() {
        int tcp = systest::connectTcp(2001 + reader.portOffset(), 20000);
        if (tcp < 0) return "(no connection)";
        systest::sendAll(tcp, "<K149?>");
        std::string got = systest::readUntil(tcp, [](const std::string& g) {
            size_t at = g.find("<K149,");
            return at != std::string::npos && g.find('>', at) != std::string::npos;
        }, 20000);
        ::close(tcp);
        return got;
    }
};

TEST_F(NetUpdateSystem, AKeyboardLayoutIsInstalledFromAnFtpHost) {
    // A file that comes with a footer of its own gets a fresh one.
    writeFile(peer.root() + "/kbd/de-TE.def", kLayout + "//FC:\x01\x02\0\0");
    writeFile(peer.root() + "/kbd/plain.txt", "Language Culture Name\tfr-XX\r\n");
    writeFile(peer.root() + "/kbd/escape.def", "//Keyboard Definition File\r\nLanguage Culture Name\t../../x\r\n");

    const size_t from = reader.console().size();
    struct Refused {
        const char* what;
        std::string credential, file;
    };
    const Refused refused[] = {
        {"wrong credential", "Wr0ng#pw-7", "kbd/de-TE.def"},
        {"no definition file", peer.password(), "kbd/plain.txt"},
        {"a culture that is a path", peer.password(), "kbd/escape.def"},
        {"no such file", peer.password(), "kbd/none.def"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(call("loadKbdLayoutFTP " + host() + ",\"service\",\"" + r.credential + "\",\"" + r.file + "\""), -1)
            << reader.console().substr(from);
    }
    EXPECT_FALSE(fs::exists(card() / "Config" / "Keyboard" / "de-TE.def"));
    EXPECT_FALSE(fs::exists(card() / "x.def"));
    EXPECT_FALSE(fs::exists(card() / "Config" / "x.def"));

    ASSERT_EQ(call("loadKbdLayoutFTP " + host() + ",\"service\",\"" + peer.password() + "\",\"kbd/de-TE.def\""), 0)
        << reader.console().substr(from);
    const std::string stored = readFile(card() / "Config" / "Keyboard" / "de-TE.def");
    const uint16_t crc = crc16(kLayout);
    std::string footer = "//FC:";
    footer += static_cast<char>(crc & 0xFF);
    footer += static_cast<char>(crc >> 8);
    footer.append(2, '\0');
    EXPECT_EQ(stored, kLayout + footer);
    std::string k = k149();
    EXPECT_NE(k.find(",de-TE,"), std::string::npos) << k;
    EXPECT_EQ(call("get_CountryCode"), 9);
    EXPECT_GT(call("KBDLayout_GetCharCount"), 0);

    const std::string console = reader.console().substr(from);
    EXPECT_EQ(console.find(peer.password()), std::string::npos);
    EXPECT_EQ(console.find("Wr0ng#pw-7"), std::string::npos);

    // Saved: the culture and its layout are there after a power cycle.
    reader.restart();
    ASSERT_NE(reader.waitForConsole("Load successful", 0, 30000), std::string::npos) << reader.console();
    EXPECT_NE(k149().find(",de-TE,"), std::string::npos) << reader.console();
    EXPECT_EQ(call("get_CountryCode"), 9);
    EXPECT_EQ(readFile(card() / "Config" / "Keyboard" / "de-TE.def"), kLayout + footer);
}

// The kernel a service host publishes with its CRC: refused while the CRC file names
// another CRC (the running kernel stays), installed once it is right; a host then reads
// the new kernel's checksum.
TEST_F(NetUpdateSystem, AKernelIsDownloadedAndInstalledOnlyWithItsCrc) {
    std::string kernel(150000, '\0');
    for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<char>((i * 7919 + (i >> 8)) & 0xFF);
    const uint16_t crc = crc16(kernel);
    writeFile(peer.root() + "/app.vsf", kernel);
    writeFile(peer.root() + "/app.vsf.crc", std::to_string(crc ^ 0x4000) + "\n");
    writeFile(card() / "Firmware" / "Launch" / "run.vsf", "the running kernel");

    const size_t from = reader.console().size();
    ASSERT_EQ(call("NetDriveAccountSet \"service\",\"" + peer.password() + "\",0"), 0);
    EXPECT_EQ(call("sysTffsUpdateKernelCRC " + host() + ",\"app.vsf\""), -1);
    EXPECT_NE(reader.waitForConsole("CRC error on FTP transfer -- target file being removed...", from),
              std::string::npos);
    EXPECT_EQ(readFile(card() / "Firmware" / "Launch" / "run.vsf"), "the running kernel");
    EXPECT_FALSE(fs::exists(card() / "Firmware" / "app.vsf"));

    writeFile(peer.root() + "/app.vsf.crc", std::to_string(crc) + "\n");
    EXPECT_EQ(call("sysTffsUpdateKernelCRC " + host() + ",\"app.vsf\""), 0) << reader.console().substr(from);
    EXPECT_EQ(readFile(card() / "Firmware" / "Launch" / "app.vsf"), kernel);
    EXPECT_EQ(readFile(card() / "Firmware" / "Backup" / "run.vsf"), "the running kernel");
    EXPECT_FALSE(fs::exists(card() / "Firmware" / "app.vsf"));

    int tcp = systest::connectTcp(2001 + reader.portOffset(), 20000);
    ASSERT_GE(tcp, 0);
    systest::sendAll(tcp, "<!a>");
    char expected[16];
    std::snprintf(expected, sizeof expected, "<!a/%04X>", crc);
    EXPECT_NE(systest::readUntil(tcp, expected, 10000).find(expected), std::string::npos);
    ::close(tcp);
    EXPECT_EQ(reader.console().substr(from).find(peer.password()), std::string::npos);
}

}  // namespace
