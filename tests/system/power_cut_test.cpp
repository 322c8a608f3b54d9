// Power cuts during saves, beyond the parameter sets (settings persistence has those):
// the boot parameters, the factory record and the field bus's file on the card, which
// a host starts, and the edition's definition, which the start-up writes. The reader
// is killed (SIGKILL) at a random point of the save's file writes; every restart must
// find the old or the new save, whole, and never the defaults in place of a save that
// existed.
#include "host_client.h"
#include "power_cut.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

using systest::FolderWatch;
using systest::ShellResult;
using systest::shellFinish;
using systest::ReaderProcess;
using systest::connectTcp;
using systest::readUntil;
using systest::sendAll;

namespace fs = std::filesystem;

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The serial trigger mode keeps the reader from reading continuously while the test
// talks to it.
class PowerCutTest : public systest::PowerCutReaderTest {
protected:
    std::mt19937 random{20261227u};

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
    void start() {
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(sendAll(tcp, "<K200,4>"));
    }
    void restartAfterCut() {
        closeTcp();
        reader.restart();
        start();
    }

    // The number a K-command query answers ("<K163,1>" gives 1), -1 without an answer.
    int queryNumber(int k) {
        std::string head = "<K" + std::to_string(k) + ",";
        if (!sendAll(tcp, "<K" + std::to_string(k) + "?>")) return -1;
        std::string got = readUntil(
            tcp, [&](const std::string& g) { return g.find(head) != std::string::npos && g.find('>', g.find(head)) != std::string::npos; },
            20000);
        size_t at = got.find(head);
        return at == std::string::npos ? -1 : std::atoi(got.c_str() + at + head.size());
    }
};

// K163 (byte order of the EtherNet/IP assemblies) is kept only in the boot parameters,
// which the reader saves at once: the card's "bootparams.bin" and the flash shadow.
// K165, saved once at the start, shows whether the record came back or defaults did.
TEST_F(PowerCutTest, BootParameterSavesKeepTheOldOrTheNewRecord) {
    ASSERT_TRUE(sendAll(tcp, "<K165,1>"));
    ASSERT_EQ(queryNumber(165), 1);
    int perSave = 0;
    {
        FolderWatch watch(card() + "/Config", "bootparams");
        ASSERT_TRUE(watch.ok());
        ASSERT_TRUE(sendAll(tcp, "<K163,1>"));
        ASSERT_EQ(queryNumber(163), 1);
        perSave = watch.count(1000, 1000);
    }
    ASSERT_GE(perSave, 2) << "a boot-parameter save writes and renames its file";
    int saved = 1;
    int newKept = 0, oldKept = 0;
    const int rounds = systest::powerCutRounds(perSave + 2);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int next = 1 - saved;
        int point = systest::cutPoint(round, random, perSave);
        {
            FolderWatch watch(card() + "/Config", "bootparams");
            ASSERT_TRUE(watch.ok());
            ASSERT_TRUE(sendAll(tcp, "<K163," + std::to_string(next) + ">"));
            // The set saves before the command path takes the query after it.
            if (point > perSave) EXPECT_EQ(queryNumber(163), next);
            else if (point > 0) watch.count(point, 20000);
            reader.killNow(SIGKILL);
        }
        ASSERT_NO_FATAL_FAILURE(restartAfterCut());
        int found = queryNumber(163);
        EXPECT_TRUE(found == saved || found == next) << "found " << found << "\n" << reader.console();
        EXPECT_EQ(queryNumber(165), 1) << "the boot parameters came back as their defaults\n" << reader.console();
        if (found == next) ++newKept, saved = next;
        else ++oldKept;
    }
    // Both outcomes came up: the cuts did land inside saves.
    EXPECT_GT(newKept, 0);
    EXPECT_GT(oldKept, 0);
}

// <Zp> saves the factory record ("factoryparams.bin"): a cut must never leave the card
// without it, which the next start would answer with the factory defaults.
TEST_F(PowerCutTest, FactorySavesNeverLoseTheFactoryRecord) {
    const std::string path = card() + "/Config/factoryparams.bin";
    const std::string record = fileBytes(path);
    ASSERT_EQ(record.size(), 832u);
    int perSave = 0;
    {
        FolderWatch watch(card() + "/Config", "factoryparams");
        ASSERT_TRUE(watch.ok());
        ASSERT_TRUE(sendAll(tcp, "<Zp>"));
        ASSERT_NE(readUntil(tcp, "<A?/0>", 20000).find("<A?/0>"), std::string::npos) << reader.console();
        perSave = watch.count(1000, 1000);
    }
    ASSERT_GE(perSave, 2) << "a factory save writes and renames its file";
    const int rounds = systest::powerCutRounds(perSave + 2);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int point = systest::cutPoint(round, random, perSave);
        {
            FolderWatch watch(card() + "/Config", "factoryparams");
            ASSERT_TRUE(watch.ok());
            ASSERT_TRUE(sendAll(tcp, "<Zp>"));
            if (point > perSave) readUntil(tcp, "<A?/0>", 20000);
            else if (point > 0) watch.count(point, 20000);
            reader.killNow(SIGKILL);
        }
        ASSERT_NO_FATAL_FAILURE(restartAfterCut());
        std::string console = reader.console();
        EXPECT_EQ(console.find("Created default factoryparams.bin"), std::string::npos) << console;
        EXPECT_EQ(console.find("Recovered factoryparams.bin"), std::string::npos) << console;
        EXPECT_TRUE(fileBytes(path) == record) << "the factory record changed";
    }
}

// The field bus's save: a PLC downloads a file into the CIP File object over
// EtherNet/IP, and the reader stores it on the card ("Config/EIP/Config.cfg") only
// once its checksum has checked.
TEST_F(PowerCutTest, FieldBusFileDownloadsKeepTheOldOrTheNewFile) {
    if (systest::runShell("/usr/bin/python3 -c 'import scapy.contrib.enipTCP'").exitCode != 0)
        GTEST_SKIP() << "python3-scapy is not installed (scripts/install-deps installs it)";
    const std::string folder = card() + "/Config/EIP";
    const std::string contentFile = sceneDir.path() + "/download.txt";
    auto content = [](int round) {
        std::string c;
        while (c.size() < 700u + static_cast<unsigned>(round % 5) * 300u) c += "<K412,ROUND-" + std::to_string(round) + ">";
        return c;
    };
    auto peer = [&](const std::string& scenario) {
        return systest::shellStart("/usr/bin/python3 " EIP_PEER " " + scenario + " --offset " +
                                   std::to_string(reader.portOffset()) + " --content " + contentFile);
    };
    std::string saved = content(0);
    std::ofstream(contentFile, std::ios::binary | std::ios::trunc) << saved;
    ShellResult first = shellFinish(peer("download_file"));
    ASSERT_EQ(first.exitCode, 0) << first.out << reader.console();
    ASSERT_EQ(fileBytes(folder + "/Config.cfg"), saved);
    int perSave = 0;
    {
        FolderWatch watch(folder, "Config.cfg");
        ASSERT_TRUE(watch.ok());
        ShellResult again = shellFinish(peer("download_file"));
        ASSERT_EQ(again.exitCode, 0) << again.out;
        perSave = watch.count(1000, 1000);
    }
    ASSERT_GE(perSave, 2) << "a download writes and renames its file";

    const int rounds = systest::powerCutRounds(perSave + 2);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string next = content(round);
        std::ofstream(contentFile, std::ios::binary | std::ios::trunc) << next;
        int point = systest::cutPoint(round, random, perSave);
        {
            FolderWatch watch(folder, "Config.cfg");
            ASSERT_TRUE(watch.ok());
            FILE* download = peer("download_file");
            if (point > perSave) {
                ShellResult done = shellFinish(download);
                download = nullptr;
                EXPECT_EQ(done.exitCode, 0) << done.out;
            } else if (point > 0) {
                watch.count(point, 20000);
            }
            reader.killNow(SIGKILL);
            shellFinish(download);
        }
        ASSERT_NO_FATAL_FAILURE(restartAfterCut());
        std::string found = fileBytes(folder + "/Config.cfg");
        EXPECT_TRUE(found == saved || found == next)
            << "the card holds " << found.size() << " bytes; old " << saved.size() << ", new " << next.size();
        // The File object reports the file the card holds.
        ShellResult size = shellFinish(peer("file_size"));
        EXPECT_NE(size.out.find("size " + std::to_string(found.size())), std::string::npos) << size.out;
        if (found == next) saved = next;
    }
}


// The edition's definition ("Config/Profile/oem.def") is unpacked at every start where
// the card's copy is not the built-in one: a cut inside that write leaves the card's
// copy or the built-in one, whole, and the next start finishes the unpack.
TEST_F(PowerCutTest, TheEditionsDefinitionUnpackedAtStartUpIsTheOldOrTheNewFile) {
    const std::string folder = card() + "/Config/Profile";
    const std::string path = folder + "/oem.def";
    const std::string unpacked = fileBytes(path);
    size_t at = unpacked.find("%PROD% Kapri");
    ASSERT_NE(at, std::string::npos) << unpacked;
    std::string edited = unpacked;
    edited.replace(at, 12, "%PROD% Other");
    auto startWithEdited = [&] {
        closeTcp();
        reader.stop();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << edited;
    };
    int perSave = 0;
    {
        startWithEdited();
        FolderWatch watch(folder, "oem");
        ASSERT_TRUE(watch.ok());
        reader.restart();
        ASSERT_NO_FATAL_FAILURE(start());
        perSave = watch.count(1000, 1000);
    }
    ASSERT_TRUE(fileBytes(path) == unpacked) << "the start did not unpack the definition";
    ASSERT_GE(perSave, 2) << "an unpack writes and renames its file";
    int newKept = 0, oldKept = 0;
    const int rounds = systest::powerCutRounds(perSave + 2);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int point = systest::cutPoint(round, random, perSave);
        startWithEdited();
        {
            FolderWatch watch(folder, "oem");
            ASSERT_TRUE(watch.ok());
            reader.restart();
            if (point > perSave) ASSERT_NO_FATAL_FAILURE(connect());
            else if (point > 0) watch.count(point, 20000);
            reader.killNow(SIGKILL);
        }
        std::string found = fileBytes(path);
        EXPECT_TRUE(found == edited || found == unpacked)
            << "the card holds " << found.size() << " bytes; old and new " << unpacked.size();
        if (found == unpacked) ++newKept;
        else ++oldKept;
        ASSERT_NO_FATAL_FAILURE(restartAfterCut());
        EXPECT_TRUE(fileBytes(path) == unpacked) << "the next start did not finish the unpack";
    }
    // Both outcomes came up: the cuts did land inside the unpack.
    EXPECT_GT(newKept, 0);
    EXPECT_GT(oldKept, 0);
}

}  // namespace
