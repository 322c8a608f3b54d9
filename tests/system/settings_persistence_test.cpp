// The settings on the SD card as a host and a power cut see them: the reader killed at
// random points inside saves, and damaged files on the card at power-on. A save is
// made of the parameter file (K143 here) and the decoder-parameter file (K470): after
// every restart both hold the old save or both the new one, never defaults, and a
// damaged file is repaired.
#include "host_client.h"
#include "power_cut.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using systest::Clock;
using systest::ReaderProcess;
using systest::connectTcp;
using systest::readUntil;
using systest::sendAll;

namespace fs = std::filesystem;

namespace {


// The settings a save carries: one in the parameter record, one in the decoding
// engine's configuration.
struct Saved {
    int timeout = -1;   // K143 "Response Timeout"
    int length = -1;    // K470 "Symbol Length"
    bool operator==(const Saved& o) const { return timeout == o.timeout && length == o.length; }
};

std::string text(const Saved& s) {
    return "K143 timeout " + std::to_string(s.timeout) + ", K470 length " + std::to_string(s.length);
}

// The factory defaults of those two fields.
constexpr Saved kDefaults{12, 10};

class SettingsPersistence : public systest::PowerCutReaderTest {
protected:
    std::string config() const { return card() + "/Config"; }

    Saved query() {
        Saved s;
        if (!sendAll(tcp, "<K143?><K470?>")) return s;
        std::string got = readUntil(
            tcp, [](const std::string& g) { return g.find("<K470,") != std::string::npos && g.find('\n', g.find("<K470,")) != std::string::npos; },
            20000);
        int v[7] = {};
        size_t at = got.find("<K143,");
        if (at != std::string::npos) std::sscanf(got.c_str() + at, "<K143,%d>", &s.timeout);
        at = got.find("<K470,");
        if (at != std::string::npos &&
            std::sscanf(got.c_str() + at, "<K470,%d,%d,%d,%d,%d,%d,%d>", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) == 7)
            s.length = v[5];
        return s;
    }

    // The serial trigger mode keeps the reader from reading continuously: the process
    // task, which runs the saves and the queries, is then never held by a cycle.
    void set(const Saved& s) {
        ASSERT_TRUE(sendAll(tcp, "<K200,4><K143," + std::to_string(s.timeout) + "><K470,1,0,0,0,0," +
                                     std::to_string(s.length) + ",0>"));
        ASSERT_EQ(query(), s) << "the settings did not take";
    }

};

TEST_F(SettingsPersistence, AKillDuringASaveLeavesTheOldOrTheNewSaveNeverDefaults) {
    ASSERT_NE(reader.waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos) << reader.console();
    connect();
    Saved saved{100, 33};
    set(saved);

    // A save the test does not interrupt tells how many file events one save makes.
    int perSave = 0;
    {
        systest::FolderWatch watch(config(), "power_on");
        ASSERT_TRUE(watch.ok());
        ASSERT_TRUE(sendAll(tcp, "<Z>"));
        EXPECT_NE(readUntil(tcp, "<A?/0>", 20000).find("<A?/0>"), std::string::npos) << reader.console();
        perSave = watch.count(1000, 1000);
    }
    ASSERT_GE(perSave, 4) << "a save writes and renames both files";
    powerCycle();
    ASSERT_EQ(query(), saved) << reader.console();

    std::mt19937 random(20240611u);
    int oldKept = 0, newKept = 0;
    const int rounds = systest::powerCutRounds(24);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Saved next{100 + round, 1 + (round * 7) % 60};
        if (next.length == kDefaults.length) ++next.length;
        set(next);
        // 0: before the save touches a file; perSave + 1: after it answered.
        int killAt = systest::cutPoint(round, random, perSave);
        {
            systest::FolderWatch watch(config(), "power_on");
            ASSERT_TRUE(watch.ok());
            ASSERT_TRUE(sendAll(tcp, "<Z>"));
            if (killAt > perSave) readUntil(tcp, "<A?/0>", 20000);
            else if (killAt > 0) watch.count(killAt, 20000);
            reader.killNow(SIGKILL);
        }
        powerCycle();
        Saved found = query();
        EXPECT_NE(found, kDefaults) << reader.console();
        EXPECT_TRUE(found == saved || found == next)
            << "found " << text(found) << "; old " << text(saved) << ", new " << text(next) << "\n" << reader.console();
        if (found == next) {
            saved = next;
            ++newKept;
        } else {
            ++oldKept;
        }
    }
    // Both outcomes came up: the kills did land inside saves.
    EXPECT_GT(newKept, 0);
    EXPECT_GT(oldKept, 0);
}

// Restoring the defaults without saving them changes nothing on the card: after a
// power cut the saved set comes back whole, its engine settings included.
TEST_F(SettingsPersistence, DefaultsThatAreNotSavedLeaveTheSavedSet) {
    ASSERT_NE(reader.waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos) << reader.console();
    connect();
    Saved saved{150, 44};
    set(saved);
    ASSERT_TRUE(sendAll(tcp, "<Z>"));
    ASSERT_NE(readUntil(tcp, "<A?/0>", 20000).find("<A?/0>"), std::string::npos) << reader.console();
    ASSERT_TRUE(sendAll(tcp, "<Ad>"));
    ASSERT_NE(readUntil(tcp, "<A?/0>", 20000).find("<A?/0>"), std::string::npos) << reader.console();
    EXPECT_EQ(query(), kDefaults);
    reader.killNow(SIGKILL);
    powerCycle();
    EXPECT_EQ(query(), saved) << reader.console();
}

// A damaged file on the card at power-on: the reader starts with what is still valid
// and makes the card whole again.
enum class Damage { Empty, Truncated, FlippedByte, WrongCrc };

struct DamageCase {
    const char* file;
    Damage damage;
    bool settingsKept;          // both saved settings come back (else the engine's are its defaults)
    const char* removed = nullptr;   // a file also missing from the card
};

const char* damageName(Damage d) {
    switch (d) {
    case Damage::Empty: return "empty";
    case Damage::Truncated: return "truncated";
    case Damage::FlippedByte: return "flipped byte";
    case Damage::WrongCrc: return "wrong CRC";
    }
    return "?";
}

void damage(const std::string& path, Damage d) {
    std::string bytes;
    {
        std::ifstream f(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    switch (d) {
    case Damage::Empty: bytes.clear(); break;
    case Damage::Truncated: bytes.resize(bytes.size() / 2); break;
    case Damage::FlippedByte: bytes[bytes.size() - 40] ^= 0x04; break;
    case Damage::WrongCrc:
        // The parameter record keeps its CRC in its first two bytes; the decoder file
        // its CRC in the text header after the third ':'.
        if (bytes.rfind("TKR_crcFile:", 0) == 0) {
            size_t at = bytes.find(':', bytes.find(':', bytes.find(':') + 1) + 1) + 1;
            bytes[at] = bytes[at] == '9' ? '1' : static_cast<char>(bytes[at] + 1);
        } else {
            bytes[0] ^= 0x5A;
        }
        break;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class DamagedFiles : public SettingsPersistence, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedFiles, BootRecoversAndRepairsTheCard) {
    const DamageCase& c = GetParam();
    ASSERT_NE(reader.waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos) << reader.console();
    connect();
    Saved saved{234, 21};
    set(saved);
    // Saved as the power-on and the custom set.
    ASSERT_TRUE(sendAll(tcp, "<Zc>"));
    ASSERT_NE(readUntil(tcp, "<A?/0>", 20000).find("<A?/0>"), std::string::npos) << reader.console();
    closeTcp();
    reader.stop();

    std::string path = config() + "/" + c.file;
    std::vector<std::string> files = {"power_on_params.bin", "power_on_decoder_params.bin", "custom_user_params.bin",
                                      "custom_user_decoder_params.bin"};
    for (const std::string& f : files) ASSERT_TRUE(fs::exists(config() + "/" + f)) << f;
    damage(path, c.damage);
    if (c.removed) fs::remove(config() + "/" + c.removed);

    reader.restart();
    connect();
    Saved found = query();
    if (c.settingsKept) {
        EXPECT_EQ(found, saved) << text(found) << "\n" << reader.console();
    } else {
        // A decoder file lost: the record's settings stay, the engine's are its
        // defaults again.
        EXPECT_EQ(found.timeout, saved.timeout) << reader.console();
        EXPECT_EQ(found.length, kDefaults.length) << reader.console();
    }

    // Repaired: the next start finds every file sound and changes nothing.
    size_t before = fs::file_size(path);
    EXPECT_GT(before, 0u);
    closeTcp();
    reader.restart();
    EXPECT_NE(reader.waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos);
    std::string console = reader.console();
    EXPECT_EQ(console.find("not used"), std::string::npos) << console;
    EXPECT_EQ(console.find("Unable to load decoder"), std::string::npos) << console;
    EXPECT_EQ(console.find("damaged"), std::string::npos) << console;
    connect();
    Saved again = query();
    EXPECT_EQ(again, found) << reader.console();
    for (const std::string& f : files) EXPECT_FALSE(fs::exists(config() + "/" + f + "$")) << f;
}

const DamageCase kDamageCases[] = {
    {"power_on_params.bin", Damage::Empty, true},
    {"power_on_params.bin", Damage::Truncated, true},
    {"power_on_params.bin", Damage::FlippedByte, true},
    {"power_on_params.bin", Damage::WrongCrc, true},
    {"power_on_decoder_params.bin", Damage::Empty, false},
    {"power_on_decoder_params.bin", Damage::Truncated, false},
    {"power_on_decoder_params.bin", Damage::FlippedByte, false},
    {"power_on_decoder_params.bin", Damage::WrongCrc, false},
    {"custom_user_params.bin", Damage::Empty, true},
    {"custom_user_params.bin", Damage::FlippedByte, true},
    // The custom set stands in without its decoder file: the power-on set gets the
    // engine's defaults with it, not the decoder file of the damaged set.
    {"power_on_params.bin", Damage::WrongCrc, false, "custom_user_decoder_params.bin"},
};

INSTANTIATE_TEST_SUITE_P(Card, DamagedFiles, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& i) {
                             std::string n = std::string(i.param.file) + "_" + damageName(i.param.damage);
                             if (i.param.removed) n += std::string("_without_") + i.param.removed;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
