// The bit-banged I2C slave framework, driven by a master that toggles GPIO pads
// through the GPIO registers as the board's software buses do.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hw/board.h>
#include <hw/bus.h>
#include <hw/i2c_slave.h>

#include "vx_test.h"

namespace {

// GPIO3 bits 0 and 1: free pads for a test bus.
constexpr uint32_t kDr = 0x020A4000, kGdir = 0x020A4004;
constexpr uint32_t kScl = 1u << 0, kSda = 1u << 1;
constexpr unsigned kSclPin = 3 * 32 + 0, kSdaPin = 3 * 32 + 1;

class Master {
public:
    // The data bits go high before the pads become outputs. In the other order a data register
    // still at 0 would pull both lines low, and an attached chip would see edges on the bus.
    Master() {
        REG32(kDr) |= kScl | kSda;
        REG32(kGdir) |= kScl | kSda;
    }
    // SDA falls while SCL is high, which is the start condition, then SCL goes low so that data
    // may change. Both lines must be idle high and SDA already an output, as the constructor and
    // stop() leave them.
    void start() { line(kSda, false); line(kScl, false); }
    // After send() SDA is an input and SCL is low. SDA is raised while the clock is low, because a
    // rise with SCL high would be a stop.
    void repeatedStart() {
        line(kSda, true);
        output(true);
        line(kScl, true);
        line(kSda, false);
        line(kScl, false);
    }
    // SDA is brought low under a low clock first, so that its rise with SCL high is the only edge
    // the chip can take for a stop.
    void stop() {
        output(true);
        line(kSda, false);
        line(kScl, true);
        line(kSda, true);
    }
    // Eight bits go out from bit 7 down, then SDA is let go for the ninth clock, where a chip
    // pulling it low reads as 0. SDA stays an input on return, so whatever follows must claim it
    // again.
    bool send(uint8_t byte) {   // true when acknowledged
        output(true);
        for (int i = 7; i >= 0; --i) bit((byte >> i) & 1);
        output(false);
        return readBit() == 0;
    }
    // Shifts in eight bits, first bit highest, then drives the ninth itself: 0 asks for another
    // byte, 1 tells the chip to let go.
    uint8_t receive(bool last) {
        output(false);
        uint8_t v = 0;
        for (int i = 0; i < 8; ++i) v = static_cast<uint8_t>((v << 1) | readBit());
        output(true);
        bit(last ? 1 : 0);
        return v;
    }

private:
    // An input's data bit reads its pad, so a clock edge written while SDA is an input may store
    // the pad's level as SDA's data. Callers therefore set SDA again before they next raise the
    // clock.
    static void line(uint32_t b, bool high) {
        if (high) REG32(kDr) |= b;
        else REG32(kDr) &= ~b;
    }
    static void output(bool out) {
        if (out) REG32(kGdir) |= kSda;
        else REG32(kGdir) &= ~kSda;
    }
    static void bit(int v) {
        line(kSda, v != 0);
        line(kScl, true);
        line(kScl, false);
    }
    // The sample is taken while SCL is high. With nobody pulling, the pad reads 1, which means NAK
    // in send() and 0xFF in receive().
    static int readBit() {
        line(kScl, true);
        int v = (REG32(kDr) & kSda) ? 1 : 0;
        line(kScl, false);
        return v;
    }
};

// A chip that records what it hears and answers reads from a counter.
class RecordingChip : public hw::I2cSlave {
public:
    RecordingChip() : I2cSlave(kSclPin, kSdaPin, 0x42) {}
    bool here = true;
    bool refuseThird = false;
    std::vector<std::string> events;
    // Runs on across transfers, while the index passed to onRead() starts again at 0.
    uint8_t next = 0xA0;

protected:
    bool present() const override { return here; }
    void onAddressed(bool forRead) override { events.push_back(forRead ? "R" : "W"); }
    bool onWrite(uint8_t byte, unsigned index) override {
        events.push_back("w" + std::to_string(index) + ":" + std::to_string(byte));
        // The byte is recorded before it is refused, so a refused byte still shows in events.
        return !(refuseThird && index == 2);
    }
    uint8_t onRead(unsigned index) override {
        events.push_back("r" + std::to_string(index));
        return next++;
    }
    void onStop() override { events.push_back("P"); }
};

class I2cSlaveTest : public vxtest::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        hwPinLevel(kSdaPin);   // the board is up before a chip attaches to it
    }
};

TEST_F(I2cSlaveTest, WritesAreAcknowledgedByteByByte) {
    runTask(100, [] {
        RecordingChip chip;
        chip.attach();
        Master m;
        m.start();
        EXPECT_TRUE(m.send(0x42));
        EXPECT_TRUE(m.send(0x12));
        EXPECT_TRUE(m.send(0xFE));
        m.stop();
        EXPECT_EQ(chip.events, (std::vector<std::string>{"W", "w0:18", "w1:254", "P"}));
        EXPECT_TRUE(hwPinLevel(kSdaPin));   // released after the stop
    });
}

TEST_F(I2cSlaveTest, RepeatedStartTurnsToReadingMsbFirst) {
    runTask(100, [] {
        RecordingChip chip;
        chip.attach();
        Master m;
        m.start();
        ASSERT_TRUE(m.send(0x42));
        ASSERT_TRUE(m.send(0x05));
        m.repeatedStart();
        ASSERT_TRUE(m.send(0x43));
        EXPECT_EQ(m.receive(false), 0xA0);
        EXPECT_EQ(m.receive(true), 0xA1);   // NAK: the chip lets go
        m.stop();
        // The repeated start ends the write with a P. The read that the master ended with a NAK
        // gets none, although a stop follows.
        EXPECT_EQ(chip.events, (std::vector<std::string>{"W", "w0:5", "P", "R", "r0", "r1"}));
        // Stop and a new start work as well as a repeated start.
        chip.events.clear();
        m.start();
        ASSERT_TRUE(m.send(0x43));
        EXPECT_EQ(m.receive(true), 0xA2);
        m.stop();
        EXPECT_EQ(chip.events, (std::vector<std::string>{"R", "r0"}));
    });
}

TEST_F(I2cSlaveTest, OtherAddressesAndAnAbsentChipNak) {
    runTask(100, [] {
        RecordingChip chip;
        chip.attach();
        Master m;
        m.start();
        EXPECT_FALSE(m.send(0x44));
        EXPECT_FALSE(m.send(0x00));   // ignored to the stop
        m.stop();
        chip.here = false;
        m.start();
        EXPECT_FALSE(m.send(0x43));
        EXPECT_EQ(m.receive(true), 0xFF);   // nobody drives data
        m.stop();
        EXPECT_TRUE(chip.events.empty());
    });
}

TEST_F(I2cSlaveTest, RefusedByteEndsTheChipsPart) {
    runTask(100, [] {
        RecordingChip chip;
        chip.refuseThird = true;
        chip.attach();
        Master m;
        m.start();
        EXPECT_TRUE(m.send(0x42));
        EXPECT_TRUE(m.send(1));
        EXPECT_TRUE(m.send(2));
        EXPECT_FALSE(m.send(3));
        EXPECT_FALSE(m.send(4));
        m.stop();
        EXPECT_EQ(chip.events, (std::vector<std::string>{"W", "w0:1", "w1:2", "w2:3"}));
    });
}

}  // namespace
