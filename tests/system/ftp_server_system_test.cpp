// The reader's FTP server as a host's curl sees it, on port 21 plus the port offset:
// logins take the boot parameters' user account (set from the target shell), a wrong
// account and anonymous are refused, card files come down and go up unchanged in
// passive and active mode, and no path leads off the card.
#include "host_client.h"
#include "image_tools.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using imgtest::readFile;
using imgtest::run;
using imgtest::Scratch;
using imgtest::writeFile;

constexpr const char* kAccount = "operator:Op#2024-x";

class FtpServerTest : public ::testing::Test {
protected:
    systest::TempDir scene;
    std::vector<uint8_t> cardFile;
    std::unique_ptr<systest::ReaderProcess> reader;
    Scratch local;

    void SetUp() override {
        cardFile = imgtest::randomBytes(200000, 5);
        auto prepare = [this](const std::string& state) {
            fs::create_directories(state + "/sd0/User");
            writeFile(state + "/sd0/User/report.bin", cardFile);
        };
        reader = std::make_unique<systest::ReaderProcess>(
            prepare, std::vector<std::string>{"--scene", systest::greyCardScene(scene)});
        ASSERT_NE(reader->waitForConsole("COMPLETE\r\n"), std::string::npos) << reader->console();
    }
    std::string url(const std::string& path) const {
        return "ftp://127.0.0.1:" + std::to_string(21 + reader->portOffset()) + path;
    }
    // curl's exit status and output.
    imgtest::ToolResult curl(const std::string& args) { return run("curl -sS --max-time 30 " + args); }
    std::string card(const std::string& path) const { return reader->stateDir() + "/state/sd0" + path; }
};

TEST_F(FtpServerTest, TheUserAccountReachesTheCardAndNothingElse) {
    // No account yet: nobody gets in, anonymous neither.
    EXPECT_EQ(curl("--user " + std::string(kAccount) + " '" + url("/") + "'").exit, 67);
    EXPECT_EQ(curl("'" + url("/") + "'").exit, 67);
    ASSERT_NE(reader->shellPortCall("jovLoginUserAdd \"operator\",\"Op#2024-x\"").find("value = 0"), std::string::npos);

    imgtest::ToolResult list = curl("--user '" + std::string(kAccount) + "' '" + url("/") + "'");
    ASSERT_EQ(list.exit, 0) << list.out;
    EXPECT_NE(list.out.find(" Config\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" User\n"), std::string::npos) << list.out;
    EXPECT_EQ(curl("--user 'operator:op#2024-x' '" + url("/") + "'").exit, 67);
    EXPECT_EQ(curl("--user 'anonymous:me@host' '" + url("/") + "'").exit, 67);

    // Down and up, passive (EPSV) and active (EPRT).
    struct Mode {
        const char* name;
        const char* option;
    };
    const Mode kModes[] = {{"passive", ""}, {"active", "--ftp-port 127.0.0.1 "}};
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        std::string down = local.file(std::string(m.name) + ".bin");
        imgtest::ToolResult get =
            curl(std::string(m.option) + "--user '" + kAccount + "' -o '" + down + "' '" + url("/User/report.bin") + "'");
        ASSERT_EQ(get.exit, 0) << get.out;
        EXPECT_EQ(readFile(down), cardFile);
        std::string remote = std::string("/User/Uploads/") + m.name + ".bin";
        imgtest::ToolResult put = curl(std::string(m.option) + "--ftp-create-dirs --user '" + kAccount + "' -T '" +
                                       down + "' '" + url(remote) + "'");
        ASSERT_EQ(put.exit, 0) << put.out;
        EXPECT_EQ(readFile(card(remote)), cardFile);
    }

    // Off the card: a folder above the root, and a file by a path through it.
    std::string account = std::string("--user '") + kAccount + "' ";
    EXPECT_EQ(curl(account + "--path-as-is '" + url("/../../etc/hostname") + "'").exit, 9);
    EXPECT_EQ(curl(account + "--path-as-is --ftp-method nocwd '" + url("/../../etc/hostname") + "'").exit, 78);
    EXPECT_EQ(curl(account + "--path-as-is --ftp-method nocwd -T '" + local.file("passive.bin") + "' '" +
                   url("/../escaped.bin") + "'")
                  .exit,
              25);
    EXPECT_FALSE(fs::exists(reader->stateDir() + "/state/escaped.bin"));
    EXPECT_FALSE(fs::exists(reader->stateDir() + "/escaped.bin"));
    EXPECT_EQ(reader->console().find("Op#2024-x"), std::string::npos);
}

}  // namespace
