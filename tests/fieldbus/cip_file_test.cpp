// The CIP File object through its request parser: transfers, their refusals and the
// files they leave on the card.
#include "fieldbus/cip_file.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vx/io.h>

#include "vx_test.h"

namespace {

namespace fs = std::filesystem;

struct Reply {
    uint8_t status = 0;
    uint16_t extended = 0;
    std::vector<uint8_t> data;
};

// Sends one request straight to the parser and copies the answer out of the local response. The
// data has to fit requestData, as the copy doesn't check its length.
Reply call(uint8_t service, uint16_t instance, const std::vector<uint8_t>& data, uint16_t attribute = 0) {
    EtIPObjectRequest q{};
    q.bService = service;
    q.iClass = 0x37;
    q.iInstance = instance;
    q.iAttribute = attribute;
    q.nDataSize = static_cast<int32_t>(data.size());
    std::copy(data.begin(), data.end(), q.requestData);
    EtIPObjectResponse r{};
    appFileParseRequest(&q, &r);
    return {r.bGeneralStatus, r.iExtendedStatus, std::vector<uint8_t>(r.responseData, r.responseData + r.nDataSize)};
}

// Size and format go low byte first: 300 is sent as 0x2C, 1, 0, 0. The size is only what the
// request claims, so a test can announce 16385 bytes without having them. The name follows its
// one-byte length, so it can have at most 255 characters.
std::vector<uint8_t> initiateDownload(uint32_t size, const std::string& name, uint16_t format = 1) {
    std::vector<uint8_t> d = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24),
                              uint8_t(format), uint8_t(format >> 8), 1, 0, 1, 'e', 'n', 'g', 0xDA, 4, 0,
                              uint8_t(name.size())};
    d.insert(d.end(), name.begin(), name.end());
    return d;
}

// A negative checksumOf leaves the checksum out. Otherwise its value is added to the right
// checksum, so 0 gives a valid one and 1 a wrong one, and whole must then point to the complete
// file, because the sum covers all packets and not just this one.
std::vector<uint8_t> packet(uint8_t number, uint8_t type, const std::string& data, int checksumOf = -1,
                            const std::string* whole = nullptr) {
    std::vector<uint8_t> d = {number, type};
    d.insert(d.end(), data.begin(), data.end());
    if (checksumOf >= 0) {
        uint16_t sum = 0;
        for (unsigned char c : *whole) sum = static_cast<uint16_t>(sum + c);
        // The two's complement of the byte sum, so that sum and checksum add up to 0 in 16 bits.
        // For "ab" the sum is 195 and the checksum 0xFF3D, sent as 0x3D, 0xFF.
        uint16_t cs = static_cast<uint16_t>(0x10000 - sum + checksumOf);
        d.push_back(uint8_t(cs));
        d.push_back(uint8_t(cs >> 8));
    }
    return d;
}

class CipFileTest : public vxtest::KernelTest {
protected:
    std::string dir;
    void SetUp() override {
        KernelTest::SetUp();
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/cipfileXXXXXX";
        dir = mkdtemp(tmpl);
        // Made before the test body starts, so a test can put a file on the card ahead of run().
        fs::create_directories(dir + "/Config/EIP");
    }
    // The host directory is deleted last, after the kernel and the I/O layer that were using it
    // are down.
    void TearDown() override {
        KernelTest::TearDown();
        vxIoReset();
        fs::remove_all(dir);
    }
    // The volume is mounted before the File object starts, so files a test wrote beforehand are
    // there for it. A failed mount leaves the lambda, and the body doesn't run.
    void run(const std::function<void()>& body) {
        runTask(100, [&] {
            ASSERT_EQ(vxIoMountVolume("/sd0:0", dir.c_str()), 0);
            appFilePlatformInit();
            body();
        });
    }
    // Reads through the host's file system, independent of the code under test. A missing file
    // gives an empty string.
    std::string onCard(const std::string& name) {
        std::ifstream f(dir + "/Config/EIP/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

TEST_F(CipFileTest, UploadInPacketsOfTheTransferSize) {
    std::string content(250, 'u');
    // 26 doesn't divide 100, so the packets start with different letters (a, w, s) and a swapped
    // or repeated one shows in the joined text.
    for (int i = 0; i < 250; ++i) content[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    std::ofstream(dir + "/Config/EIP/Config.cfg", std::ios::binary) << content;
    run([&] {
        Reply r = call(0x4B, 1, {100});
        ASSERT_EQ(r.status, 0);
        // The answer holds the file size in four bytes, low byte first, and then the accepted
        // packet size.
        EXPECT_EQ(r.data, (std::vector<uint8_t>{250, 0, 0, 0, 100}));
        struct Expect {
            uint8_t number, type;
            size_t bytes;
        };
        // 250 bytes in packets of 100: a first (type 0), a middle (type 1) and a last one (type 2)
        // with the remaining 50.
        const Expect kPackets[] = {{0, 0, 100}, {1, 1, 100}, {2, 2, 50}};
        std::string got;
        for (const Expect& e : kPackets) {
            SCOPED_TRACE(e.number);
            r = call(0x4F, 1, {e.number});
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(r.data[1], e.type);
            // Takes off the number and type bytes and, on the last packet, the two checksum bytes:
            // 54 - 2 - 2 = 50.
            size_t n = r.data.size() - 2 - (e.type == 2 ? 2 : 0);
            EXPECT_EQ(n, e.bytes);
            got.append(r.data.begin() + 2, r.data.begin() + 2 + static_cast<long>(n));
            if (e.number == 1) {
                EXPECT_EQ(call(0x4F, 1, {1}).data, r.data);   // a repeat resends
            }
            if (e.type == 2) {
                uint16_t sum = 0;
                for (unsigned char c : content) sum = static_cast<uint16_t>(sum + c);
                uint16_t cs = static_cast<uint16_t>(r.data[r.data.size() - 2] | r.data.back() << 8);
                EXPECT_EQ(static_cast<uint16_t>(sum + cs), 0);
            }
        }
        EXPECT_EQ(got, content);
        EXPECT_EQ(call(0x4F, 1, {3}).status, 0x0C);   // the file is closed: state loaded
        EXPECT_EQ(call(0x4B, 1, {0}).extended, 8);
    });
}

TEST_F(CipFileTest, DownloadsAreCheckedBeforeTheyReplaceTheFile) {
    std::ofstream(dir + "/Config/EIP/Config.cfg", std::ios::binary) << "<K412,OLD>";
    run([&] {
        std::string good = std::string(200, 'a') + std::string(100, 'b');
        ASSERT_EQ(call(0x4C, 1, initiateDownload(300, "Config.cfg")).status, 0);
        EXPECT_EQ(call(0x50, 1, packet(0, 0, good.substr(0, 255))).status, 0);
        // A repeated packet (its answer was lost) is not written twice.
        EXPECT_EQ(call(0x50, 1, packet(0, 1, good.substr(0, 255))).status, 0);
        EXPECT_EQ(onCard("Config.cfg"), "<K412,OLD>");   // nothing replaced before the check
        // The remaining 45 bytes, with the checksum over all 300.
        EXPECT_EQ(call(0x50, 1, packet(1, 2, good.substr(255), 0, &good)).status, 0);
        EXPECT_EQ(onCard("Config.cfg"), good);
        EXPECT_FALSE(fs::exists(dir + "/Config/EIP/Config.cfg$"));

        std::string bad = "<K412,BAD>";
        ASSERT_EQ(call(0x4C, 1, initiateDownload(10, "Config.cfg")).status, 0);
        // Type 4 carries a whole file in a single packet; its checksum is off by one.
        Reply r = call(0x50, 1, packet(0, 4, bad, 1, &bad));
        EXPECT_EQ(r.status, 0xD0);
        EXPECT_EQ(onCard("Config.cfg"), good);
        EXPECT_FALSE(fs::exists(dir + "/Config/EIP/Config.cfg$"));
        CIP_FILE_PROPERTIES p{};
        ASSERT_EQ(appFileGetInstanceProperties(1, &p), 0);
        // The failed transfer leaves the instance empty, yet the good file stays on the card and
        // its 300 bytes are still reported.
        EXPECT_EQ(p.state, FILE_EMPTY);
        EXPECT_EQ(p.fileSize, 300u);

        struct Refusal {
            std::vector<uint8_t> request;
            uint8_t status;
            uint16_t extended;
        };
        // One size a byte above 16384, then names that are empty, climb out of the directory, are
        // absolute or hold a control character. The four bad names share one extended code, which
        // differs from that of the size.
        const Refusal kRefusals[] = {
            {initiateDownload(16385, "Config.cfg"), 0x20, 4},
            {initiateDownload(10, ""), 0x20, 0x0A},
            {initiateDownload(10, "../../bootparams.bin"), 0x20, 0x0A},
            {initiateDownload(10, "/sd0:0/Config/x.cfg"), 0x20, 0x0A},
            {initiateDownload(10, "x\x01y"), 0x20, 0x0A},
        };
        for (const Refusal& f : kRefusals) {
            Reply q = call(0x4C, 1, f.request);
            EXPECT_EQ(q.status, f.status);
            EXPECT_EQ(q.extended, f.extended);
        }
        EXPECT_EQ(call(0x0E, 2, {}, 1).status, 0x05);
    });
}

TEST_F(CipFileTest, ClassAttributesAndClearFile) {
    run([&] {
        // Instance 0 addresses the class itself and not a file.
        Reply r = call(0x0E, 0, {}, 3);
        EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 0}));
        r = call(0x0E, 0, {}, 32);
        ASSERT_GE(r.data.size(), 2u);
        // Only the presence of the two names is checked, so the bytes between them may change
        // without breaking the test.
        std::string dirText(r.data.begin(), r.data.end());
        EXPECT_NE(dirText.find("Configuration Tag"), std::string::npos);
        EXPECT_NE(dirText.find("Config.cfg"), std::string::npos);
        EXPECT_EQ(call(0x10, 1, {2}, 1).status, 0x0E);
        // The clear has to come before the next two checks, which read the empty state and rely on
        // it for the refusal of Start.
        EXPECT_EQ(call(0x51, 1, {}).status, 0);
        EXPECT_EQ(call(0x0E, 1, {}, 1).data, std::vector<uint8_t>{FILE_EMPTY});
        EXPECT_EQ(call(0x06, 1, {}).status, 0x10);   // Start needs a loaded file
    });
}

}  // namespace
