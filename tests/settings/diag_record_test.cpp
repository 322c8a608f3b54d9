// The diagnostics record across restarts.
#include "settings_fixture.h"

#include "runtime/crc16.h"

namespace settingstest {
namespace {

// Checks that the diagnostics record in diagdata.bin carries its counters from one start to the
// next, and that a file with unacceptable contents makes the count begin again. The file is the
// link between starts: a test reads or alters it on the host side, calls powerUp(), and then lets
// the start-up code or the loader alone read it back.
class DiagRecordTest : public SettingsTest {
protected:
    RAM_DIAGS fileRecord() {
        std::vector<uint8_t> b = readHost("diagdata.bin");
        RAM_DIAGS d{};
        // A missing file or one of another size yields an all-zero record, so the counter checks
        // fail cleanly instead of reading past the buffer.
        if (b.size() == sizeof d) memcpy(&d, b.data(), sizeof d);
        return d;
    }
    void restart() {
        powerUp();
        InitParameters();
    }
};

TEST_F(DiagRecordTest, FreshCardThenRestartsCountPowerUps) {
    run([&] {
        InitParameters();
        RAM_DIAGS d = fileRecord();
        EXPECT_EQ(d.powerUps, 1);
        EXPECT_EQ(d.totalResets, 1u);
        EXPECT_EQ(d.flashWrites, 2u);
        EXPECT_EQ(d.format1, 0xD001);
        EXPECT_EQ(d.format2, 52);
        EXPECT_EQ(d.crc, CalculateCRC(&d, 44));
        restart();
        restart();
        d = fileRecord();
        EXPECT_EQ(d.powerUps, 3);
        EXPECT_EQ(d.totalResets, 3u);
        // Each start writes the file twice: 2 after the first, 6 after the third.
        EXPECT_EQ(d.flashWrites, 6u);
        EXPECT_GE(d.powerOnWrites, 1);
    });
}

TEST_F(DiagRecordTest, WhichBytesInvalidateTheFile) {
    // With recrc the CRC is made to match again, so only the content rules decide.
    struct Case { int offset; bool recrc; bool keeps; };
    // The CRC covers bytes 0 to 43 and sits in 46 and 47, low byte first. Bytes 44 and 45 can
    // therefore change freely, while 4, 6 and 7 are refused even with a matching CRC.
    const Case kCases[] = {{0, true, true},    {44, false, true}, {45, false, true}, {4, true, false},
                           {6, true, false},   {7, true, false},  {12, false, false}, {0, false, false},
                           {46, false, false}};
    run([&] {
        InitParameters();
        std::vector<uint8_t> good = readHost("diagdata.bin");
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "byte " << c.offset << (c.recrc ? " with its CRC" : ""));
            std::vector<uint8_t> b = good;
            b[c.offset] ^= 0x10;
            if (c.recrc) {
                uint16_t crc = CalculateCRC(b.data(), 44);
                b[46] = static_cast<uint8_t>(crc);
                b[47] = static_cast<uint8_t>(crc >> 8);
            }
            writeHost("diagdata.bin", b.data(), b.size());
            powerUp();
            LoadDiagnosticsFromFlash();
            // The good file holds a count of 1. Accepting it counts this start and gives 2;
            // refusing it starts a new record at 1.
            EXPECT_EQ(gRamDiags.powerUps, c.keeps ? 2 : 1);
        }
        writeHost("diagdata.bin", good.data(), 20);   // short
        LoadDiagnosticsFromFlash();
        EXPECT_EQ(gRamDiags.powerUps, 1);
    });
}

}  // namespace
}  // namespace settingstest
