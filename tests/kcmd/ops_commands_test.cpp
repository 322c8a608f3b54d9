// Single-letter operational commands and their deferred replies, as a host sees them.
#include "kcmd_fixture.h"

#include <fstream>

#include "commands/part_build.h"
#include "commands/std_ops.h"
#include "hostports/host_ports.h"
#include "hostports/ymodem_files.h"
#include "settings/param_files.h"
#include "settings/settings_hooks.h"
#include "settings/sys_default.h"

namespace kcmdtest {
namespace {

// Counts served to the commands under test. The non-zero defaults are the figures the replies are
// checked against: 12 good reads, 15 triggers and an overflow of 3 for mismatch cycles. The member
// zero is the shared overflow of the letters that have none of their own.
struct Counters {
    uint32_t good = 12, mismatch = 0, noreadLabels = 0, noreadCycles = 0, mismatchCycles = 0, triggers = 15;
    uint8_t goodOverflow = 0, zero = 0, triggerOverflow = 0, mismatchCycleOverflow = 3;
};
// counterOf is installed as a plain function and cannot reach the fixture, so it goes through this
// pointer. bootOps must set it before a counter command runs.
Counters* gCounters;

// Returns addresses, not values, so that the command code can clear a count or its overflow as
// well as read it. An unknown letter yields an empty OP_COUNTER.
OP_COUNTER counterOf(char letter) {
    Counters& c = *gCounters;
    switch (letter) {
    case 'V': return {&c.good, &c.goodOverflow};
    case 'X': return {&c.mismatch, &c.zero};
    case 'N': return {&c.noreadLabels, &c.zero};
    case 'q': return {&c.noreadCycles, &c.zero};
    case '$': return {&c.mismatchCycles, &c.mismatchCycleOverflow};
    case 'T': return {&c.triggers, &c.triggerOverflow};
    default: return {};
    }
}

class OpsTest : public KCmdTest {
protected:
    Counters counters_;
    // Every state passed to the error handler since bootOps, oldest first.
    std::vector<uint8_t> states_;

    // Boots the reader and then installs the test's hooks. The error handler records each state
    // and still passes it on to commandErrorHandler, so the status byte works as it does without
    // the recording.
    void bootOps() {
        boot();
        gCounters = &counters_;
        gOpRequestServices.counter = counterOf;
        // The handler lambda has no captures but may use a static local. The pointer is set anew
        // on each call because each test has its own fixture object.
        static std::vector<uint8_t>* states;
        states = &states_;
        states_.clear();
        gCmdTaskServices.errorHandler = [](uint8_t, uint8_t state) {
            states->push_back(state);
            commandErrorHandler(state);
        };
    }
    // The hooks are global and would otherwise stay installed for the next test, with counterOf
    // leading to a fixture that is gone.
    void TearDown() override {
        gOpRequestServices = OP_REQUEST_SERVICES{};
        gStdOpsServices = STD_OPS_SERVICES{};
        gSettingsServices.sendAnswer = nullptr;
        KCmdTest::TearDown();
    }
    // 0xFF means that no state was recorded. The list is not cleared between exchanges, so the
    // result is the latest state of the whole test so far.
    uint8_t lastState() const { return states_.empty() ? 0xFF : states_.back(); }
    // The path is relative to the card's root. A missing directory is not created and the write
    // then fails silently, so tests create it first.
    void writeFile(const std::string& path, const std::string& text) {
        std::ofstream(root_ / "sd0" / path) << text;
    }
};

TEST_F(OpsTest, CountersAnswerInOneBlock) {
    run([&] {
        bootOps();
        // Three commands in one send are answered together, with a single line end after the last
        // reply.
        EXPECT_EQ(exchange("<V><X><T>"), "<V/000000012><X/000000000><T/000000015>\r\n");
        // A non-zero overflow replaces the count in the reply. Reporting it clears it but leaves
        // the count, so the second query gives 12 again.
        counters_.goodOverflow = 2;
        EXPECT_EQ(exchange("<V>"), "<V/OVERF_002>\r\n");
        EXPECT_EQ(exchange("<V>"), "<V/000000012>\r\n");
        EXPECT_EQ(exchange("<$>"), "<$/OVERF_003>\r\n");
        // The reset sends nothing itself and takes effect before the next command of the same
        // send, which already reads 0.
        EXPECT_EQ(exchange("<W><V>"), "<V/000000000>\r\n");
        EXPECT_EQ(exchange("<G11>"), "");
        EXPECT_EQ(lastState(), KERR_SYNTAX);
        EXPECT_EQ(exchange("<F>"), "");
        EXPECT_EQ(status(), "<?/02>\r\n");
    });
}

TEST_F(OpsTest, PartAndBuildNumbers) {
    run([&] {
        bootOps();
        GetCfg_Part_N_Build_Number();
        EXPECT_EQ(exchange("<#p>"), "<#p/N/A>\r\n");
        EXPECT_EQ(exchange("<#w>"), "<#w/35-9000002-00.xxx>\r\n");
        std::filesystem::create_directories(root_ / "sd0" / "http" / "Ombrano");
        writeFile("http/Ombrano/manifest.app.json",
                  "{\n  \"partNumber\": \"35-9000777-01\",\n  \"version\": \"1.2.345\"\n}\n");
        // The manifest's part number is joined with the last part of its version: 35-9000777-01
        // and 1.2.345 give 35-9000777-01.345. It is picked up without another call to
        // GetCfg_Part_N_Build_Number.
        EXPECT_EQ(exchange("<#w>"), "<#w/35-9000777-01.345>\r\n");
        std::string b = exchange("<#b>");
        EXPECT_EQ(b.substr(0, 4), "<#b/");
        EXPECT_EQ(std::count(b.begin(), b.end(), '>'), 1);
        std::string all = exchange("<#>");
        EXPECT_EQ(all.substr(0, 4), "<#b/");
        EXPECT_NE(all.find("<#a/"), std::string::npos);
        EXPECT_NE(all.find("<#p/N/A>"), std::string::npos);
        EXPECT_NE(all.find("<#d/"), std::string::npos);
    });
}

TEST_F(OpsTest, SaveAndResetPostTheirKind) {
    struct Case {
        const char* send;
        UNSIGNED kind;
    };
    // The second value is the kind expected in the low byte of the posted soft-reset argument.
    const Case kCases[] = {{"<Z>", 6}, {"<Zc>", 7}, {"<Zrd>", 8}, {"<Zrdall>", 17}, {"<A>", 2}, {"<Ard>", 3}, {"<Arc>", 5}};
    run([&] {
        bootOps();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.send);
            std::vector<PROCESS_REQ> posted;
            exchange(c.send, &posted);
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted[0].code, PRC_SOFT_RESET);
            // The kind, with the asking port (+ 1) above it: the answer goes back there.
            EXPECT_EQ(posted[0].argument & 0xFF, c.kind);
            EXPECT_EQ(posted[0].argument >> 8, KCmdPort() + 1u);
        }
        EXPECT_EQ(exchange("<A?>"), "<A?/0>\r\n");
        EXPECT_EQ(exchange("<Zq>"), "");
        EXPECT_EQ(lastState(), KERR_SYNTAX);
    });
}

// <Z> queues the save; the process task's soft reset saves the power-on set and
// answers the port that asked.
TEST_F(OpsTest, SaveAnswersAndWritesTheParameterFile) {
    run([&] {
        bootOps();
        // The save answers through this hook, which sends the text to the test's port where sent_
        // collects it.
        gSettingsServices.sendAnswer = [](const char* text, int length) {
            SendRequestData(length, reinterpret_cast<const uint8_t*>(text), kPort, 3);
        };
        std::vector<PROCESS_REQ> posted;
        // The setting is changed in the same send, ahead of the save, so the file must already
        // contain the new value.
        exchange("<K143,20><Z>", &posted);
        ASSERT_EQ(posted.size(), 1u);
        ASSERT_EQ(posted[0].code, PRC_SOFT_RESET);
        // Drops what the exchange produced, leaving only the answer of the save itself.
        sent_.clear();
        // The cast keeps the kind and drops the port above it: an argument of 0x106 becomes 6.
        gbParamReset = static_cast<uint8_t>(posted[0].argument);
        SaveParameters();   // the save step of the soft reset
        EXPECT_EQ(sent_, "<A?/0>\r\n");
        auto file = root_ / "sd0" / "Config" / "power_on_params.bin";
        ASSERT_TRUE(std::filesystem::exists(file));
        // The file is a plain image of the record, so a member's offset in RAM_PARA is also its
        // position in the file.
        EXPECT_EQ(std::filesystem::file_size(file), kRamParaSize);
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(static_cast<uint8_t>(bytes[offsetof(RAM_PARA, protocol.responseTimeout)]), 20);
    });
}

TEST_F(OpsTest, RegisterThatReadsZeroIsAValue) {
    run([&] {
        bootOps();
        // A negative result means that the register could not be read; 0 is a valid reading and
        // must be shown as one. The host gives the register in hex, so "10" arrives as 0x10.
        gStdOpsServices.readSensorAddress = [](uint8_t reg) { return reg == 0x10 ? 0 : -1; };
        EXPECT_EQ(exchange("<REG,10>"), "<REG:0x10=0x0000>\r\n");
        // The literal is split because two question marks followed by > would form a trigraph.
        EXPECT_EQ(exchange("<REG,11>"), "<REG:0x11=?????" "?>\r\n");
    });
}

TEST_F(OpsTest, FirmwareFileIsKeptWhenTheUpdateFails) {
    // Static so that the lambda, which has no captures, can return it. It starts at 0, the success
    // value, so the refusal of the unknown target "xyz" below cannot come from the hook.
    static int result;
    run([&] {
        bootOps();
        std::filesystem::create_directories(root_ / "sd0" / "Firmware");
        writeFile("Firmware/x.bin", "image");
        gStdOpsServices.applyFirmwareFile = [](int, const char*, uint8_t) { return result; };
        auto present = [&] { return std::filesystem::exists(root_ / "sd0" / "Firmware" / "x.bin"); };
        exchange("<fcp,Firmware/x.bin,xyz>");
        EXPECT_EQ(lastState(), KERR_NOT_AVAILABLE);
        EXPECT_TRUE(present());
        result = -1;
        exchange("<fcp,Firmware/x.bin,app>");
        EXPECT_EQ(lastState(), KERR_NOT_AVAILABLE);
        EXPECT_TRUE(present());
        result = 0;
        exchange("<fcp,Firmware/x.bin,app>");
        // Only a successful update removes the file, and it ends with a state of its own instead
        // of KERR_NONE.
        EXPECT_EQ(lastState(), KERR_KEEP_STATUS);
        EXPECT_FALSE(present());
    });
}

TEST_F(OpsTest, HostPathsStayOnTheCard) {
    static std::string armed;
    run([&] {
        bootOps();
        gStdOpsServices.applyFirmwareFile = [](int, const char* path, uint8_t) {
            armed = path;
            return 0;
        };
        // A step to the parent directory, an absolute path and a name with a colon prefix. An
        // empty armed afterwards shows that no path reached the update hook.
        for (const char* send : {"<fcp,../x.bin,app>", "<fcp,/etc/passwd,app>", "<fcp,host:x,app>"}) {
            SCOPED_TRACE(send);
            armed.clear();
            exchange(send);
            EXPECT_NE(lastState(), KERR_NONE);
            EXPECT_EQ(armed, "");
        }
    });
}

// The transfer names select a virtual file; the command arms the transfer for the port
// it came from. A name that is not a path is taken whole, one that is too long refused.
TEST_F(OpsTest, TransferCommandsArmTheirName) {
    struct Case {
        const char* send;
        uint8_t state;
        const char* name;   // null: nothing armed
        uint8_t pending;    // bUploadPending afterwards
    };
    // kCases keeps a pointer into longDownload, so both strings must outlive the table.
    const std::string longName(64, 'n');
    const std::string longDownload = "<dy," + longName + ">";
    const Case kCases[] = {
        {"<dy,app.bin>", KERR_NONE, "app.bin", 0},
        {"<dy,  web.zip>", KERR_NONE, "web.zip", 0},
        {"<dy,../etc/passwd>", KERR_NONE, "../etc/passwd", 0},
        {"<d>", KERR_NOT_AVAILABLE, nullptr, 0},
        {"<dx,app.bin>", KERR_SYNTAX, nullptr, 0},
        {longDownload.c_str(), KERR_SYNTAX, nullptr, 0},
        {"<uy,/good/640x480.bmp>", KERR_NONE, "/good/640x480.bmp", 1},
        {"<uy,>", KERR_RANGE, nullptr, 0},
        {"<u>", KERR_NOT_AVAILABLE, nullptr, 0},
        {"<usb,1,2>", KERR_NONE, nullptr, 0},
    };
    run([&] {
        bootOps();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.send);
            // Cleared for each case, so a mode of 0 afterwards proves that this command armed
            // nothing.
            gBinaryData = BINARY_DATA_REC{};
            bUploadPending = 0;
            exchange(c.send);
            EXPECT_EQ(lastState(), c.state);
            EXPECT_EQ(bUploadPending, c.pending);
            if (c.name) {
                EXPECT_STREQ(gBinaryData.fileName, c.name);
                EXPECT_EQ(gBinaryData.mode, BINARY_MODE_YMODEM);
            } else {
                EXPECT_EQ(gBinaryData.mode, 0);
            }
        }
        // A second upload while one is pending is refused.
        bUploadPending = 1;
        exchange("<uy,/good/640x480.bmp>");
        EXPECT_EQ(lastState(), KERR_SYNTAX);
        bUploadPending = 0;
    });
}

TEST_F(OpsTest, ChecksumOfTheSettings) {
    run([&] {
        bootOps();
        // Brings the record into its saved form first, so the expected text and the reply are
        // built from the same header.
        RamParaPrepareForSave(&gRamPara);
        char expected[32];
        snprintf(expected, sizeof expected, "<!s/%04X/%04X>\r\n", CalculateCRCRamPara(), gRamPara.header.crc);
        EXPECT_EQ(exchange("<!s>"), expected);
    });
}

// A query or deferred request that finds its queue full is not answered, and the host
// learns it from the status byte rather than from a reply that never comes.
TEST_F(OpsTest, AFullQueueReportsTheLostRequest) {
    run([&] {
        bootOps();
        // Queries: a burst beyond the 42 the query queue holds, before the process task
        // runs.
        std::string burst;
        // 50 queries against room for 42 leave 8 without an answer. The last of the burst is among
        // them, which is why the last state is the error.
        for (int i = 0; i < 50; i++) burst += "<K143?>";
        std::string got = exchange(burst);
        size_t answers = 0;
        for (size_t at = got.find("<K143,12>"); at != std::string::npos; at = got.find("<K143,12>", at + 1)) ++answers;
        EXPECT_EQ(answers, 42u);
        EXPECT_EQ(lastState(), KERR_NOT_AVAILABLE);
        EXPECT_EQ(status(), "<?/01>\r\n");
        // Running the process task has emptied the queue, so the loss does not outlast the burst.
        EXPECT_EQ(exchange("<K143?>"), "<K143,12>\r\n");   // room again
        EXPECT_EQ(lastState(), KERR_NONE);

        // Deferred requests: the queue already full of requests that answer nothing.
        uint32_t filler = 8;
        while (QUE_Available(&que_OpCmdReq)) ASSERT_TRUE(qSend(&que_OpCmdReq, &filler, 1));
        // The request finds no free place and is dropped, so the host sees no reply, only the
        // changed status.
        EXPECT_EQ(exchange("<V>"), "");
        EXPECT_EQ(lastState(), KERR_NOT_AVAILABLE);
        EXPECT_EQ(status(), "<?/01>\r\n");
        // Discards the filler requests; without this the next counter query would be lost too.
        QUE_Reset(&que_OpCmdReq);
        EXPECT_EQ(exchange("<V>"), "<V/000000012>\r\n");
        EXPECT_EQ(lastState(), KERR_NONE);
    });
}

}  // namespace
}  // namespace kcmdtest
