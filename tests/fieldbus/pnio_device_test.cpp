// The PROFINET device end to end inside one process: the application set up by
// InitPNIOServer, the stack on the Ethernet driver's in-process wire, and the simulated
// controller on the other end (DCP, connect, ownership, parameter end, ApplicationReady,
// cyclic frames, records, release).
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vx/io.h>

#include "fieldbus/pnio/pnio_controller.h"
#include "fieldbus/pnio/pnio_stack.h"
#include "fieldbus/pnio_app.h"
#include "fieldbus/pnio_nvdata.h"
#include "web/mongoose.h"
#include "net/end.h"
#include "runtime/process_task.h"
#include "settings/boot_params.h"
#include "settings/oem_profile.h"
#include "fieldbus_test_support.h"
#include "vx_test.h"

namespace {

namespace fs = std::filesystem;
using pnsim::Controller;
using pnsim::ExpectedModule;
using pnsim::Identity;
using pnwire::Bytes;

// inet_addr returns network byte order. Boot parameters, DCP requests and identities are all
// compared in that form here, so no conversion is needed.
uint32_t ip(const char* text) { return inet_addr(text); }

// Reads four bytes with the lowest first, so 78 56 34 12 becomes 0x12345678. Data too short for
// four bytes at the offset yields 0 instead of a read past the end. The top byte is widened before
// the shift to keep it out of the sign bit of an int.
uint32_t u32(const Bytes& b, size_t at = 0) {
    return b.size() >= at + 4 ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24 : 0;
}

// Slot 1 with a few small inputs (echoes, sequence counter, the short text record) and
// slot 2 with the four output words.
std::vector<ExpectedModule> readerConfig() {
    // Each submodule entry starts with its subslot and ends with its input and output byte counts,
    // so {5, 5, 68, 0} is 68 bytes in and none out.
    ExpectedModule in{1, 3, {{1, 1, 4, 0}, {2, 2, 4, 0}, {4, 4, 4, 0}, {5, 5, 68, 0}, {10, 10, 4, 0}}};
    ExpectedModule out{2, 4, {{45, 45, 0, 4}, {46, 46, 0, 4}, {47, 47, 0, 4}, {48, 48, 0, 4}}};
    // The order matters to callers: the access point comes first, so slot 1 is element 1, which
    // the test of refused submodules extends by index.
    return {Controller::deviceAccessPoint(), in, out};
}

// Brings the device up on a temporary SD card and hands each test a simulated controller with the
// identity that the device reported. Tests that need cyclic data call connect first; the others
// work over DCP alone.
class PnioDeviceTest : public fbtest::SdCardTest {
protected:
    // Static because connect and the test bodies without captures read it. It is filled in run,
    // before the server starts.
    static inline OEM_PNIO_DATA oem;
    // The device started as the reader starts it, with the controller at 192.168.0.100.
    void run(const std::function<void(Controller&, Identity&)>& body) {
        runTask(100, [&] {
            // The card comes first because the PROFINET data is kept in a file under its Config
            // folder.
            ASSERT_TRUE(mountCard());
            char error[64];
            ASSERT_EQ(InitProcess_OS(error), 0);
            create_OEMProfile();
            Get_OEMPNIOData(&oem);
            BPM_SetPNIOEnable(1);
            // With DHCP off, the static address below is the one the device reports when it is
            // identified.
            BPM_SetUseDHCP(0);
            BPM_SetStaticIP(ip("10.1.2.3"));
            BPM_SetSubnet(ip("255.255.0.0"));
            BPM_SetGateway(0);
            Controller c(ip("192.168.0.100"));
            ASSERT_EQ(InitPNIOServer(), 0);
            ASSERT_NE(g_PNIOServer, nullptr);
            // DCP identification works below IP, so the differing subnets do not matter yet.
            // Exactly one answer is expected, and it becomes the identity passed to the body.
            std::vector<Identity> found = c.identifyAll(500);
            ASSERT_EQ(found.size(), 1u);
            body(c, found[0]);
        });
    }
    // A temporary address in the controller's subnet, and a relation with the reader's
    // modules up to IN-data.
    static void connect(Controller& c, Identity& device) {
        std::vector<uint8_t> errors;
        ASSERT_TRUE(c.setIp(device.mac, ip("192.168.0.50"), ip("255.255.255.0"), 0, false, &errors));
        ASSERT_EQ(errors, std::vector<uint8_t>{0});
        // The identity still holds the address from discovery, and the connect request goes to
        // whatever it holds.
        device.ip = ip("192.168.0.50");
        pnsim::ConnectResult r = c.connect(device, readerConfig());
        ASSERT_TRUE(r.ok()) << int(r.status[0]) << " " << int(r.status[2]) << " " << int(r.status[3]);
        // An empty difference list means that the device accepted every module and submodule of
        // the requested configuration.
        EXPECT_TRUE(r.diffs.empty());
        // Parameter end must follow the connect: the device reports ready and valid cyclic data
        // starts only after it. Waiting for a few frames ensures that there is input data to read
        // when this returns.
        ASSERT_TRUE(c.parameterEnd());
        ASSERT_TRUE(c.waitInputFrames(3));
    }
};

TEST_F(PnioDeviceTest, IdentifyAnswersWithTheOemIdentityAndTheReadersAddress) {
    run([](Controller&, Identity& d) {
        EXPECT_EQ(d.name, "");
        EXPECT_EQ(d.type, oem.deviceType);
        // Guards the comparison above against passing because both strings are empty.
        EXPECT_NE(d.type, "");
        EXPECT_EQ(d.vendorId, oem.vendorId);
        EXPECT_EQ(d.deviceId, oem.deviceId);
        EXPECT_EQ(d.ip, ip("10.1.2.3"));   // the boot parameters' static address
        EXPECT_EQ(d.mask, ip("255.255.0.0"));
        EXPECT_EQ(d.ipInfo, 1);
    });
}

TEST_F(PnioDeviceTest, StationNameSetByDcpIsKeptOnlyWhenPermanent) {
    run([this](Controller& c, Identity& d) {
        struct Case {
            std::string name;
            bool permanent;
            uint8_t error;
            std::string stored;   // in the non-volatile file afterwards
        };
        // The cases build on each other. The two refused names must leave the first one stored,
        // and the temporary name then empties the stored entry. An underscore is not allowed in a
        // station name, and the port-001 form is reserved for ports.
        const Case kCases[] = {
            {"reader-1.line-2", true, 0, "reader-1.line-2"},
            {"Bad_Name", true, 3, "reader-1.line-2"},   // refused, the old name stays
            {"port-001", true, 3, "reader-1.line-2"},
            {"temporary", false, 0, ""},
        };
        for (const Case& k : kCases) {
            SCOPED_TRACE(k.name);
            std::vector<uint8_t> errors;
            ASSERT_TRUE(c.setName(d.mac, k.name, k.permanent, &errors));
            ASSERT_EQ(errors.size(), 1u);
            // The device answers a refused name with an error code, so setName itself still
            // succeeds and the code has to be checked separately.
            EXPECT_EQ(errors[0], k.error);
            EXPECT_TRUE(waitFor([&] {
                PNIO_NV_IMAGE i;
                NvDataGetImage(&i);
                // The name is taken by its stored length, so leftover characters behind a shorter
                // name do not count.
                return std::string(i.stationName.text, i.stationName.length) == k.stored;
            }));
            // The file follows the image.
            EXPECT_TRUE(waitFor([&] {
                // The name starts at offset 988 of the fixed-size file. Comparing one byte more
                // than its length includes the closing zero, so the empty name is checked as a
                // single zero byte there.
                std::string all = cardFile("profiparams.bin");
                return all.size() == PNIO_NV_SIZE && all.compare(988, k.stored.size() + 1, k.stored + '\0') == 0;
            }));
        }
        std::vector<Identity> found = c.identifyAll(500);
        ASSERT_EQ(found.size(), 1u);
        // The temporary name is still in use on the network although nothing is stored for it.
        EXPECT_EQ(found[0].name, "temporary");
        EXPECT_FALSE(fs::exists(dir + "/Config/profiparams.bi$"));
    });
}

TEST_F(PnioDeviceTest, RelationRunsThroughStartUpToCyclicExchangeAndRelease) {
    run([](Controller& c, Identity& d) {
        connect(c, d);
        // Both the relation count and the web server's packet-size switch follow the relation:
        // they are set while it runs and back to 0 after the release.
        EXPECT_EQ(NumOfAr, 1u);
        EXPECT_EQ(g_MongooseDynamicPacketSizeEnabled, 1);
        // Output word 45 is echoed on input subslots 1 (and 6) and acts on nothing.
        c.setOutput(2, 45, {0x78, 0x56, 0x34, 0x12});
        Bytes echo;
        uint8_t iops = 0;
        // The echo takes a few cycles to travel out and back, so it is polled. The bytes 78 56 34
        // 12 must arrive unchanged and read as 0x12345678.
        EXPECT_TRUE(waitFor([&] { return c.input(1, 1, &echo, &iops) && u32(echo) == 0x12345678; }));
        EXPECT_EQ(iops, PNIO_S_GOOD);
        EXPECT_EQ(gPNIO_Cmd[0], 0x12345678u);
        uint8_t iocs = 0;
        // The device also reports for each output whether it consumed the data, separately from
        // the status of its own inputs.
        ASSERT_TRUE(c.outputConsumerStatus(2, 45, &iocs));
        EXPECT_EQ(iocs, PNIO_S_GOOD);
        // The update at the end of a read cycle advances the sequence counter.
        Bytes sequence;
        ASSERT_TRUE(c.input(1, 4, &sequence, nullptr));
        // The starting value is read from the wire before the update, so the check holds wherever
        // the counter stands.
        uint32_t before = u32(sequence);
        pnio_UpdateInputSlots();
        EXPECT_TRUE(waitFor([&] { return c.input(1, 4, &sequence, nullptr) && u32(sequence) == before + 1; }));
        EXPECT_TRUE(c.release());
        EXPECT_TRUE(waitFor([] { return NumOfAr == 0; }));
        EXPECT_EQ(g_MongooseDynamicPacketSizeEnabled, 0);
        // Polled because frames sent before the release may still be arriving.
        EXPECT_TRUE(waitFor([&] { return c.inputsStopped(300); }));
    });
}

TEST_F(PnioDeviceTest, SubmodulesBeyondTheIoBuffersAreRefusedNotIndexed) {
    run([](Controller& c, Identity& d) {
        std::vector<uint8_t> errors;
        ASSERT_TRUE(c.setIp(d.mac, ip("192.168.0.50"), ip("255.255.255.0"), 0, false, &errors));
        d.ip = ip("192.168.0.50");
        std::vector<ExpectedModule> config = readerConfig();
        config.push_back({3, 3, {{1, 1, 8, 0}}});                 // slot 3: plugged, fill bytes
        config.push_back({70, 3, {{1, 1, 8, 0}}});                // beyond slot 63
        // Element 1 is the slot 1 module, so this adds one bad submodule to a module that is
        // otherwise accepted.
        config[1].subs.push_back({100, 100, 8, 0});               // beyond subslot 64
        config.push_back({64, 4, {{1, 1, 0, 4}}});                // output beyond slot 63
        pnsim::ConnectResult r = c.connect(d, config);
        // The connect succeeds in spite of the refused parts; they are reported as differences and
        // the rest of the configuration runs.
        ASSERT_TRUE(r.ok());
        std::vector<std::pair<int, int>> missing;
        for (const pnsim::ModuleDiff& x : r.diffs) missing.push_back({x.slot, x.subslot});
        // A refused submodule is listed with its own subslot, a wholly refused module with subslot
        // 0. Slot 64 comes before 70 although it was added last. Slot 3 is absent because it was
        // accepted.
        EXPECT_EQ(missing, (std::vector<std::pair<int, int>>{{1, 100}, {64, 0}, {70, 0}}));
        ASSERT_TRUE(c.parameterEnd());
        ASSERT_TRUE(c.waitInputFrames(5));
        Bytes data;
        uint8_t iops = 0;
        ASSERT_TRUE(c.input(3, 1, &data, &iops));
        // Slot 3 is within the buffers but has no reader data behind it, so its eight bytes carry
        // the fill value with a good status.
        EXPECT_EQ(data, Bytes(8, 0x11));
        EXPECT_EQ(iops, PNIO_S_GOOD);
        // Refused inputs keep their place in the frame and are marked bad, so the controller can
        // tell them from valid data.
        ASSERT_TRUE(c.input(70, 1, &data, &iops));
        EXPECT_EQ(iops, PNIO_S_BAD);
        ASSERT_TRUE(c.input(1, 100, &data, &iops));
        EXPECT_EQ(iops, PNIO_S_BAD);
        EXPECT_TRUE(c.release());
    });
}

TEST_F(PnioDeviceTest, RecordsAndIdentificationData) {
    run([](Controller& c, Identity& d) {
        connect(c, d);
        // I&M0 of the device access point from the identification list.
        pnsim::RecordResult im0 = c.read(0, 1, 0xAFF0);
        ASSERT_TRUE(im0.ok());
        // Six bytes of block header and 54 of content. Numbers in it have the high byte first,
        // unlike the cyclic words read by u32.
        ASSERT_EQ(im0.data.size(), 60u);
        EXPECT_EQ(im0.data[0] << 8 | im0.data[1], 0x0020);
        EXPECT_EQ(im0.data[6] << 8 | im0.data[7], static_cast<int>(oem.vendorId));
        std::string order(oem.annotationId);
        // The order number field is 20 characters wide and padded with blanks, not zeros.
        order.resize(20, ' ');
        EXPECT_EQ(std::string(im0.data.begin() + 8, im0.data.begin() + 28), order);
        EXPECT_EQ(std::string(im0.data.begin() + 46, im0.data.begin() + 50), std::string("V\1\3\0", 4));
        // One bit for each further I&M record supported: 0x001E has bits 1 to 4 set, for I&M1 to
        // I&M4.
        EXPECT_EQ(im0.data[58] << 8 | im0.data[59], 0x001E);
        // I&M1 written, read back, and kept in the non-volatile data.
        Bytes im1 = {0x00, 0x21, 0x00, 0x38, 0x01, 0x00};
        // Must be exactly 54 characters: 32 for the function and 22 for the location. With the two
        // version bytes that makes the 56, or 0x38, given as the block length.
        std::string tag = "conveyor 3 reader               station 12 left       ";
        im1.insert(im1.end(), tag.begin(), tag.end());
        ASSERT_TRUE(c.write(0, 1, 0xAFF1, im1).ok());
        pnsim::RecordResult back = c.read(0, 1, 0xAFF1);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.data, im1);
        PNIO_NV_IMAGE nv;
        NvDataGetImage(&nv);
        EXPECT_EQ(std::string(nv.im1TagFunction, 54), tag);
        // A wrong I&M block and a write of I&M0 are refused.
        Bytes wrong = im1;
        // A block length of 48 no longer matches the 56 bytes that follow it.
        wrong[3] = 0x30;
        EXPECT_EQ(c.write(0, 1, 0xAFF1, wrong).status[2], 0xB8);
        EXPECT_EQ(c.write(0, 1, 0xAFF0, im0.data).status[2], 0xB6);

        struct Case {
            uint16_t slot, subslot, index;
            uint8_t status[3];
            std::string data;
        };
        // The string lengths include the closing zero, which the device sends too: 23 characters
        // and the zero make 24 bytes. Refused reads return a status and no data.
        const Case kReads[] = {
            {1, 3, 7, {0, 0, 0}, std::string("**Data1234 ReadRecord**", 24)},
            {0, 1, 7, {0xDE, 0x80, 0xA9}, ""},
            {1, 3, 0x9000, {0xDE, 0x80, 0xB0}, ""},
            {1, 5, 2, {0, 0, 0}, std::string("ABCDEFGH", 9)},
            {1, 5, 0x80A0, {0xDE, 0x80, 0xB5}, ""},   // no PROFIenergy answer pending
        };
        for (const Case& k : kReads) {
            SCOPED_TRACE(k.index);
            pnsim::RecordResult r = c.read(k.slot, k.subslot, k.index);
            // Checks for an answer instead of success, because some of the rows expect an error
            // status.
            ASSERT_TRUE(r.answered);
            EXPECT_EQ(r.status[0], k.status[0]);
            EXPECT_EQ(r.status[1], k.status[1]);
            EXPECT_EQ(r.status[2], k.status[2]);
            EXPECT_EQ(std::string(r.data.begin(), r.data.end()), k.data);
        }
        // Record 50 (iPar) kept per slot and subslot; 51 bytes are refused.
        ASSERT_TRUE(c.write(1, 5, 50, {1, 2, 3, 4}).ok());
        EXPECT_EQ(c.read(1, 5, 50).data, (Bytes{1, 2, 3, 4}));
        // The same subslot number in another slot must not show the bytes written to slot 1.
        EXPECT_EQ(c.read(2, 5, 50).data, (Bytes{0, 0, 0, 0}));
        EXPECT_FALSE(c.write(1, 5, 50, Bytes(51, 9)).ok());
        // Without a relation: Read Implicit of I&M0.
        EXPECT_TRUE(c.release());
        pnsim::RecordResult implicit = c.readImplicit(d, 0, 1, 0xAFF0);
        ASSERT_TRUE(implicit.ok());
        // The same 60 bytes must come back with and without a relation.
        EXPECT_EQ(implicit.data, im0.data);
    });
}

TEST_F(PnioDeviceTest, ResetToFactoryClearsProfinetsCopyButKeepsTheReadersAddress) {
    run([](Controller& c, Identity& d) {
        std::vector<uint8_t> errors;
        // Stored permanently, so the reset has something to clear in the non-volatile data.
        ASSERT_TRUE(c.setName(d.mac, "line-7", true, &errors));
        ASSERT_TRUE(c.resetToFactory(d.mac, 2, &errors));
        EXPECT_EQ(errors, std::vector<uint8_t>{0});
        std::vector<Identity> found = c.identifyAll(500);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].name, "");
        // After the reset the device still answers DCP, which needs no IP address, but reports
        // neither a name nor an address.
        EXPECT_EQ(found[0].ip, 0u);
        EXPECT_TRUE(waitFor([] {
            PNIO_NV_IMAGE i;
            NvDataGetImage(&i);
            return i.stationName.length == 0 && i.ipAddr == 0;
        }));
        // The reset clears the PROFINET data only; the static address in the boot parameters must
        // survive it.
        EXPECT_EQ(BPM_GetStaticIP(), ip("10.1.2.3"));
        // A mode the device does not have.
        ASSERT_TRUE(c.resetToFactory(d.mac, 9, &errors));
        // The request is answered, so resetToFactory succeeds and the refusal shows in the error
        // code.
        EXPECT_EQ(errors, std::vector<uint8_t>{2});
    });
}

}  // namespace
