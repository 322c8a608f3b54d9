// The boot-parameter print-outs as the console shows them.
#include "bpm_fixture.h"

namespace bpmtest {
namespace {

// Drives the boot-parameter print-outs inside a kernel task, captures what they write to stdout
// and searches the text for fixed fragments. Model, camera and login are set through the manager
// before a capture, because each captured string is a snapshot that later changes don't reach. The
// fragments include their line endings, which differ from line to line (CR LF, LF CR or a bare
// LF), so a changed ending fails a test just as a changed value does.
class BpmDumpTest : public BpmTest {};

// Plain substring search: the order of lines and whatever surrounds them go unchecked, and a
// fragment that stops at its colon proves only that the label was printed.
bool has(const std::string& out, const char* line) { return out.find(line) != std::string::npos; }

TEST_F(BpmDumpTest, FactoryLinesOnlyWithTheShowCode) {
    const char* const kFactoryLines[] = {"UDP Broadcast     : ", "DHCP APIPA IP     : ", "ENET Active       : ",
                                         "TCP Port 1        : 2001\r\n", "Web Server Port   : 80\r\n",
                                         "Web Server Root   : /sd0:0/http\r\n"};
    run([&] {
        // No test step calls BPM_Create here. restart() left the record filled with 0x5A, yet the
        // default serial 1112233 is expected below, so the record has to be loaded on the way
        // through these calls.
        BPM_SetDevCapsHWModel(0);
        BPM_SetUserAccountInfo("operator", "Hidden#Pass");
        std::string pub = captured([] { BP_Dump(""); });
        std::string wrong = captured([] { BP_Dump("GRUMBLEPODJI"); });
        std::string all = captured([] { BP_DumpAll(); });
        for (const char* l : kFactoryLines) {
            SCOPED_TRACE(l);
            EXPECT_FALSE(has(pub, l));
            EXPECT_FALSE(has(wrong, l));
            EXPECT_TRUE(has(all, l));
        }
        for (const std::string* out : {&pub, &all}) {
            EXPECT_TRUE(has(*out, "Serial Number     : 1112233\r\n"));
            EXPECT_TRUE(has(*out, "User Login Name   : operator\r\n"));
            EXPECT_TRUE(has(*out, "Camera ID         : Tesselume SXGA B/W\n\r"));
            EXPECT_TRUE(has(*out, "Version           : 10\r\n"));
            EXPECT_FALSE(has(*out, "Hidden#Pass"));
            EXPECT_FALSE(has(*out, "trebukol"));
        }
        EXPECT_TRUE(has(all, "  Force USB Net   : "));
    });
}

TEST_F(BpmDumpTest, ModelThreeHasNoUsbBlockNorBusPower) {
    cameraId_ = CAMERA_ID_NONE;
    run([&] {
        BPM_SetDevCapsHWModel(3);
        std::string all = captured([] { BP_DumpAll(); });
        EXPECT_FALSE(has(all, "USB Active"));
        EXPECT_FALSE(has(all, "Bus Power Cable"));
        EXPECT_TRUE(has(all, "Camera ID         : Unknown\n\r"));
        EXPECT_TRUE(has(all, "  HW Model        : T3\n"));
        // Moving the same record from model 3 to 2 must bring the bus power line back, which needs
        // a second capture.
        BPM_SetDevCapsHWModel(2);
        all = captured([] { BP_DumpAll(); });
        EXPECT_TRUE(has(all, "  Bus Power Cable : "));
        EXPECT_TRUE(has(all, "  Lock Full Speed : "));
    });
}

TEST_F(BpmDumpTest, FlagAndDefaultTables) {
    run([&] {
        BPM_Create();
        std::string flags = captured([] { BPM_DumpDevFlags(); });
        EXPECT_TRUE(has(flags, "EIP                   : 1\n\r"));
        EXPECT_TRUE(has(flags, "WEBUI~                : 1 (0)\n\r"));
        EXPECT_TRUE(has(flags, "PNIO_BYTESWAP_ENABLE  : 0\n\r"));
        std::string table = captured([] { BPM_DumpDefaults(); });
        EXPECT_TRUE(has(table, "       | ENET  |   ON*  |   OFF  |   OFF  |   ON   |\n"));
        EXPECT_TRUE(has(table, "       | VCOM  |   ON*  |   ON*  |   OFF* |   OFF  |\n"));
        EXPECT_TRUE(has(table, "+--------+\n\n"));
    });
}

}  // namespace
}  // namespace bpmtest
