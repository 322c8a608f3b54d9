// The YMODEM engine against a scripted sender on the virtual clock (packet sizes,
// damage, repeats, cancels and time-outs, as a host's program may produce them), and
// its sender against lrzsz's `rb --ymodem` on the main serial port's pseudo-terminal.
#include "host_fixture.h"
#include "ymodem_peer.h"

#include <termios.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "hostports/file_transfer.h"
#include "hostports/ymodem.h"
#include "hostports/ymodem_files.h"
#include "runtime/pipes.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;

// CRC-16/XMODEM, bit by bit.
uint16_t crc16(const std::string& data) {
    uint16_t crc = 0;
    for (unsigned char c : data) {
        // Each byte enters at the top of the register, with a start value of zero and no final
        // inversion, so packet() can send the result as it is, high byte first.
        crc ^= static_cast<uint16_t>(c << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Builds a whole packet: start byte, number, the number's complement, the data field, then the CRC
// over the data field alone. A 128-byte packet takes 133 bytes, a 1,024-byte one 1,029.
std::string packet(uint8_t number, std::string data, size_t size) {
    // Packet zero is filled up with zeros, so its name and length end in a NUL; data packets are
    // filled with 0x1A. Data packet 256 also carries number 0 and would get zeros, which matters
    // only if it is short.
    data.resize(size, size == 128 && number == 0 ? '\0' : '\x1A');
    uint16_t crc = crc16(data);
    std::string p;
    p += static_cast<char>(size == 1024 ? STX : SOH);
    p += static_cast<char>(number);
    p += static_cast<char>(255 - number);
    p += data;
    p += static_cast<char>(crc >> 8);
    p += static_cast<char>(crc & 0xFF);
    return p;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g());
    return s;
}

// A host's sending program, answering each byte the engine transmits at once.
struct ScriptedSender {
    std::string header;                 // packet zero's data ("name\0length")
    std::string data;
    std::vector<size_t> sizes;          // data packet sizes in turn
    int damage = 0;                     // this data packet goes out damaged once
    int repeat = 0;                     // this data packet is sent again after its ACK
    int cancelAt = 0;                   // CAN CAN instead of this data packet
    int silentAfter = 0;                // no answer at all once this packet was sent
    bool emptyBatch = false;            // packet zero at once empty

    // A normal transfer walks the states in this order. An empty batch goes from WaitStart
    // straight to Final, and a cancel from Data straight to Done.
    enum State { WaitStart, Header, WaitData, Data, Eot, WaitFinal, Final, Done } state = WaitStart;
    int current = 0;                    // 1-based data packet number
    // Start of the current packet within data. It moves only on an ACK, so a packet sent again
    // after a NAK carries the same bytes.
    size_t offset = 0;
    // Refusals of data packets and of EOT count as naks; a NAK sent to ask for the start does not.
    int naks = 0, cans = 0;
    bool silent = false;

    void push(const std::string& bytes) {
        for (unsigned char c : bytes) CYQueue_AddByteToQueue(c);
    }
    // The packet number wraps to 8 bits. The min keeps substr from throwing when the offset lies
    // past the end. With 1,100 bytes sent as 1,024 and 128, the second packet takes the last 76
    // bytes and packet() adds 52 of padding.
    std::string dataPacket(int n, size_t at) const {
        return packet(static_cast<uint8_t>(n), data.substr(std::min(at, data.size()), sizes[n - 1]), sizes[n - 1]);
    }
    void sendData() {
        if (cancelAt == current) {
            push(std::string(2, static_cast<char>(CAN)));
            state = Done;
            return;
        }
        std::string p = dataPacket(current, offset);
        if (damage == current) {
            // Byte 200 lies inside the data of a 1,024-byte packet and changes after the CRC was
            // computed, so the check must fail. A 128-byte packet is just 133 bytes long, so
            // damage needs a large one.
            p[200] ^= 0x40;
            damage = 0;
        }
        push(p);
        if (silentAfter == current) silent = true;
    }
    // Runs inside the engine's transmit call for each byte sent. Counting comes before the silent
    // and Done checks, so a CAN that arrives after the script has ended still shows in cans.
    void onByte(uint8_t b) {
        if (b == CAN) ++cans;
        if (b == NAK && (state == Data || state == Eot)) ++naks;
        if (silent || state == Done) return;
        switch (state) {
        case WaitStart:
            if (b != 'C' && b != NAK) return;
            push(packet(0, emptyBatch ? std::string() : header, 128));
            state = emptyBatch ? Final : Header;
            return;
        case Header:
            if (b == ACK) state = WaitData;
            else if (b == NAK || b == 'C') push(packet(0, header, 128));
            return;
        case WaitData:
            if (b != 'C' && b != ACK) return;
            current = 1;
            state = Data;
            sendData();
            return;
        case Data:
            if (b == NAK) {
                sendData();
            } else if (b == ACK) {
                // Acts as if this ACK was lost: the same packet goes out again and the offset
                // stays. With repeat cleared, the ACK of the second copy moves the transfer on.
                if (repeat == current) {
                    repeat = 0;
                    push(dataPacket(current, offset));
                    return;
                }
                offset += sizes[current - 1];
                if (current == static_cast<int>(sizes.size())) {
                    push(std::string(1, static_cast<char>(EOT)));
                    state = Eot;
                } else {
                    ++current;
                    sendData();
                }
            }
            return;
        case Eot:
            // A NAK here brings another EOT and also raises naks, so a test that expects zero naks
            // also requires the first EOT to be accepted.
            if (b == ACK) state = WaitFinal;
            else if (b == NAK) push(std::string(1, static_cast<char>(EOT)));
            return;
        case WaitFinal:
            if (b == 'C') {
                push(packet(0, std::string(), 128));
                state = Final;
            }
            return;
        case Final:
            if (b == ACK) state = Done;
            return;
        case Done:
            return;
        }
    }
};

// Points to a sender that is a local of the running test; while it is null, transmitted bytes are
// just recorded in gSent.
ScriptedSender* gSender;
std::string gSent;   // everything the engine transmitted

// A negative length leaves out the digits. header("app.bin", 1100) gives 12 bytes: 7 for the name,
// the NUL and 4 digits.
std::string header(const std::string& name, long length) {
    std::string h = name;
    h += '\0';
    if (length >= 0) h += std::to_string(length);
    return h;
}

// Joins the engine to a ScriptedSender without a device: transmitted bytes reach the sender
// through the report hook, and its answers come back through the engine's byte queue.
class YModemEngineTest : public vxtest::VirtualClockTest {
protected:
    fs::path dir_;
    fs::path file_;
    bool pipe_ = false;

    void createPipe() {
        if (pipe_) return;
        ASSERT_EQ(NU_Create_Pipe(&pipe_Ymodem, "p_YModem", nullptr, 2000, NU_FIXED_SIZE, 1, NU_FIFO), 0);
        pipe_ = true;
    }

    void SetUp() override {
        vxtest::VirtualClockTest::SetUp();
        dir_ = fs::temp_directory_path() / ("ymodem-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        file_ = dir_ / "download.bin";
        gSent.clear();
        // The sender answers before this call returns, so its reply is already queued when the
        // engine goes on to read.
        gHostTxServices.usbHidSendReport = [](int length, const uint8_t* data, uint8_t) {
            for (int i = 0; i < length; ++i) {
                gSent += static_cast<char>(data[i]);
                if (gSender) gSender->onByte(data[i]);
            }
            return length;
        };
        gBinaryData = BINARY_DATA_REC{};
        std::strcpy(gBinaryData.fileName, "app.bin");
        gBinaryData.port = USB_PORT;
        gBinaryData.mode = BINARY_MODE_YMODEM;
    }
    void TearDown() override {
        // The hook goes first: the sender it would call was a local of the test body and no longer
        // exists.
        gHostTxServices = HOST_TX_SERVICES{};
        gSender = nullptr;
        vxtest::VirtualClockTest::TearDown();
        vxIoReset();
        fs::remove_all(dir_);
    }

    // Receives into the download file as a firmware download does; the engine's result.
    int receive(ScriptedSender& sender) {
        // Stays -1 if the task stops at an assertion, which cannot be mistaken for the engine's 0
        // or 1.
        int result = -1;
        runTask(60, [&] {
            createPipe();
            glFileType = FILE_KIND_APP;
            // Mode wb empties the file, so a second transfer in the same test can't be checked
            // against old bytes.
            FileDownHnd = std::fopen(file_.c_str(), "wb");
            ASSERT_NE(FileDownHnd, nullptr);
            gSender = &sender;
            result = CYModem_YModemRecv("app.bin");
            std::fclose(FileDownHnd);
            FileDownHnd = nullptr;
            glFileType = 0;
        });
        return result;
    }
    std::string stored() {
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// The header byte gives each packet's size, whatever the sender mixes; what lies past
// the announced length is never stored.
TEST_F(YModemEngineTest, PacketsOfAnySizeMakeTheAnnouncedFile) {
    struct Case {
        const char* what;
        size_t length;
        std::vector<size_t> sizes;
    };
    // The last packet's spare bytes must not reach the file: 129 bytes in one 1,024-byte packet
    // leave 895 of padding. With 300 packets, number 256 goes out as 0 in a 128-byte packet,
    // looking like packet zero by its first bytes, yet it must be stored as data.
    const Case kCases[] = {
        {"1,100 bytes: 1,024 then a short 128", 1100, {1024, 128}},
        {"1,100 bytes in 1,024-byte packets", 1100, {1024, 1024}},
        {"2,048 bytes, no padding", 2048, {1024, 1024}},
        {"129 bytes in one 1,024-byte packet", 129, {1024}},
        {"sizes mixed along the file", 3000, {128, 1024, 128, 1024, 1024}},
        {"300 packets: the number wraps past 255", 300 * 128, std::vector<size_t>(300, 128)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string data = randomBytes(c.length, static_cast<unsigned>(c.length));
        ScriptedSender s;
        s.header = header("app.bin", static_cast<long>(c.length));
        s.data = data;
        s.sizes = c.sizes;
        EXPECT_EQ(receive(s), 1);
        EXPECT_EQ(s.state, ScriptedSender::Done);
        EXPECT_EQ(s.naks, 0);
        EXPECT_TRUE(stored() == data);
    }
}

// A named packet zero without a length is a file like any other (up to the virtual
// file's maximum, its padding included); only an empty name ends the batch.
TEST_F(YModemEngineTest, ANameWithoutLengthIsReceived) {
    ScriptedSender s;
    s.header = header("app.bin", -1);
    // 256 bytes fill two packets exactly, so the stored file equals the data even though no length
    // says where to cut.
    s.data = randomBytes(256, 7);
    s.sizes = {128, 128};
    EXPECT_EQ(receive(s), 1);
    EXPECT_TRUE(stored() == s.data);

    ScriptedSender empty;
    empty.emptyBatch = true;
    EXPECT_EQ(receive(empty), 1);
    EXPECT_EQ(empty.state, ScriptedSender::Done);
    EXPECT_EQ(stored(), "");
}

TEST_F(YModemEngineTest, DamageAndRepeatsAreHandledPacketByPacket) {
    std::string data = randomBytes(5 * 1024, 9);
    ScriptedSender damaged;
    damaged.header = header("app.bin", 5 * 1024);
    damaged.data = data;
    damaged.sizes = std::vector<size_t>(5, 1024);
    damaged.damage = 3;
    EXPECT_EQ(receive(damaged), 1);
    EXPECT_EQ(damaged.naks, 1);   // the damaged copy was refused once
    EXPECT_TRUE(stored() == data);

    ScriptedSender repeated;
    repeated.header = damaged.header;
    repeated.data = data;
    repeated.sizes = damaged.sizes;
    repeated.repeat = 3;          // its ACK was lost: the same packet again
    EXPECT_EQ(receive(repeated), 1);
    EXPECT_EQ(repeated.naks, 0);
    EXPECT_TRUE(stored() == data);   // written once
}

// Two packets are acknowledged, then CAN CAN arrives in place of the third. The cans check still
// carries weight after that, because onByte counts CANs even in Done.
TEST_F(YModemEngineTest, TheHostsCancelEndsTheTransferWithoutACancelBack) {
    ScriptedSender s;
    s.header = header("app.bin", 4096);
    s.data = randomBytes(4096, 11);
    s.sizes = std::vector<size_t>(4, 1024);
    s.cancelAt = 3;
    EXPECT_EQ(receive(s), 0);
    EXPECT_EQ(s.cans, 0);
    EXPECT_EQ(gSent.back(), static_cast<char>(NAK));
    EXPECT_EQ(gPort[USB_PORT].bBinaryMode, 0);
}

// Eleven silent waits of 5 s each: the receiver cancels with five CAN and fails.
TEST_F(YModemEngineTest, ASilentSenderIsCancelled) {
    ScriptedSender s;
    s.header = header("app.bin", 4096);
    s.data = randomBytes(4096, 13);
    s.sizes = std::vector<size_t>(4, 1024);
    // Packet 2 still arrives whole; it is the engine's ACK of it that gets no answer. The waits
    // add up to 55 s on the virtual clock.
    s.silentAfter = 2;
    EXPECT_EQ(receive(s), 0);
    EXPECT_NE(gSent.find(std::string(5, static_cast<char>(CAN))), std::string::npos);
    EXPECT_EQ(std::count(gSent.begin(), gSent.end(), static_cast<char>(NAK)), 11);   // 10 asks and the last word
}

// A store that fails (the card is full) cancels the sender at once.
TEST_F(YModemEngineTest, AFailedStoreCancelsTheSender) {
    ScriptedSender s;
    s.header = header("app.bin", 4096);
    s.data = randomBytes(4096, 15);
    s.sizes = std::vector<size_t>(4, 1024);
    int result = -1;
    runTask(60, [&] {
        createPipe();
        std::ofstream(file_) << "x";
        glFileType = FILE_KIND_APP;
        FileDownHnd = std::fopen(file_.c_str(), "rb");   // every write fails
        gSender = &s;
        result = CYModem_YModemRecv("app.bin");
        std::fclose(FileDownHnd);
        FileDownHnd = nullptr;
    });
    EXPECT_EQ(result, 0);
    EXPECT_NE(gSent.find(std::string(5, static_cast<char>(CAN))), std::string::npos);
    // The cancel came in place of the first ACK; an ACK would have moved the sender to packet 2.
    EXPECT_EQ(s.current, 1);
}

// Packet zero's name: 64 characters are cut to 63, longer ones refused; the length is
// the decimal text after the name, absent for a name alone.
TEST_F(YModemEngineTest, PacketZeroNameAndLength) {
    struct Case {
        std::string data;
        int nameOk;
        const char* name;
        int lengthOk;
        uint32_t length;
    };
    const std::string n64(64, 'a'), n65(65, 'b');
    const Case kCases[] = {
        {header("app.bin", 1100), 1, "app.bin", 1, 1100},
        {header("app.bin", 0), 1, "app.bin", 1, 0},
        {header("app.bin", -1), 1, "app.bin", 0, 0},
        {header(n64, 5), 1, nullptr, 1, 5},
        {header(n65, 5), 0, nullptr, 1, 5},
        {std::string(), 1, "", 0, 0},
    };
    runTask(60, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.data.substr(0, 20));
            std::string p = packet(0, c.data, 128);
            YM_PACKET pk;
            // The packet is set up, told its data size and cleared before bytes go in, and it must
            // verify before name and length are read.
            CYPacket_Startup(&pk);
            CYPacket_SetDataLength(&pk, 128);
            CYPacket_ClearData(&pk);
            CYPacket_AddBytes(&pk, reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint16_t>(p.size()));
            ASSERT_EQ(CYPacket_Verify(&pk), 1);
            // Prefilled so that an empty name has to be written as an empty string, not merely
            // left alone.
            char name[64] = "unchanged";
            EXPECT_EQ(CYPacket_GetFileName(&pk, name, sizeof name), c.nameOk);
            if (c.nameOk) {
                EXPECT_EQ(std::string(name), c.name ? std::string(c.name) : std::string(63, 'a'));
            }
            // The start value 99 shows that a missing length must be reported as 0 in the output
            // as well as by the return value.
            uint32_t length = 99;
            EXPECT_EQ(CYPacket_GetFileLength(&pk, &length), c.lengthOk);
            EXPECT_EQ(length, c.length);
        }
    });
}

// ---- the sender against lrzsz --------------------------------------------------------

std::string gImage;

// Serves gImage through the image hooks, so the sender reads its file from memory while rb writes
// a real one into dir_.
class YModemSendTest : public HostPortsTest {
protected:
    std::string slave_;
    int hold_ = -1;
    fs::path dir_;

    void SetUp() override {
        HostPortsTest::SetUp();
        if (!systest::haveLrzsz()) GTEST_SKIP() << "lrzsz is not installed (scripts/install-deps)";
        dir_ = fs::temp_directory_path() / ("ymodem-send-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        YMODEM_IMAGE_SERVICES& s = gYModemImageServices;
        s.isImageFileType = [](const char* name) { return std::strstr(name, ".bmp") ? 1 : 0; };
        s.parseImageString = [](int) { return 1; };
        s.imageFileSetup = [] { return 1; };
        s.getImageFileSize = [] { return static_cast<uint32_t>(gImage.size()); };
        s.readImageFile = [](uint32_t offset, uint8_t* data, uint32_t length) {
            // At or past the end the answer is 0 bytes; without this test the unsigned subtraction
            // below could wrap. Near the end the read is cut: offset 1,000 of 1,024 with length
            // 128 copies 24 bytes.
            if (offset >= gImage.size()) return 0;
            uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(gImage.size()) - offset);
            std::memcpy(data, gImage.data() + offset, n);
            return static_cast<int>(n);
        };
    }
    void TearDown() override {
        gYModemImageServices = YMODEM_IMAGE_SERVICES{};
        if (hold_ >= 0) close(hold_);
        fdMainUart = -1;
        HostPortsTest::TearDown();
        fs::remove_all(dir_);
    }
};

TEST_F(YModemSendTest, AnImageOfEverySizeReachesRb) {
    runTask(100, [&] {
        ASSERT_EQ(vxTtyDevCreate("/tyCo/0", nullptr, &slave_), 0);
        startPorts(false);
        ASSERT_EQ(NU_Create_Pipe(&pipe_Ymodem, "p_YModem", nullptr, 2000, NU_FIXED_SIZE, 1, NU_FIFO), 0);
        FileTransferInstall();
        ASSERT_GE(InitMainPort(1), 0);
        // The host's side stays open across each transfer, so rb's last word is not lost.
        hold_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        // Raw mode turns off echo, CR and LF translation and XON/XOFF handling, which would
        // otherwise alter binary packets.
        termios t{};
        tcgetattr(hold_, &t);
        cfmakeraw(&t);
        tcsetattr(hold_, TCSANOW, &t);
        for (size_t size : {size_t{1024}, size_t{100 * 1024}, size_t{1024 * 1024}}) {
            SCOPED_TRACE(size);
            gImage = randomBytes(size, static_cast<unsigned>(size));
            // Without this, a round that delivered nothing could be compared with the file of the
            // round before.
            fs::remove(dir_ / "1280x1024.bmp");
            systest::Lrzsz rb = systest::Lrzsz::receive(slave_, dir_.string());
            FileTransferArm("1280x1024.bmp", MAIN_PORT);
            bUploadPending = 1;
            StartFileTransferSend();
            EXPECT_EQ(bUploadPending, 0);
            EXPECT_EQ(rb.wait(60000), 0);
            std::ifstream in(dir_ / "1280x1024.bmp", std::ios::binary);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == gImage);
        }
    });
}

}  // namespace
}  // namespace hosttest
