// The EtherNet/IP input assemblies as the full update at the end of a read cycle fills
// them from the decode-report block: texts cut to their fields with the cut-short bit,
// the report list of assembly 105, assembly 199's input, byte swap.
#include "fieldbus/eip_app.h"
#include "fieldbus/industrial_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fieldbus/eip/eip_client.h"
#include "settings/boot_params.h"
#include "fieldbus_test_support.h"
#include "vx_test.h"

namespace {

uint32_t u32(const std::vector<uint8_t>& a, size_t at) {
    uint32_t v;
    std::memcpy(&v, a.data() + at, 4);
    return v;
}

std::vector<uint8_t> image(int32_t instance) {
    std::vector<uint8_t> out(500);
    int n = ethIpGetInputImage(instance, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

class EipAssembliesTest : public vxtest::KernelTest {
protected:
    // One cycle's formatted output: one report per text.
    static void cycle(const std::vector<std::string>& texts) {
        fbtest::formatCycle(texts);
        ethIpUpdateAssemblies();
    }
    void run(const std::function<void()>& body) {
        runTask(100, [&] {
            static bool registered;
            if (!registered) eipAddAssemblyInstances();
            registered = true;
            BPM_SetEIPEnable(1);
            BPM_SetEIPByteSwap(0);
            body();
        });
    }
};

TEST_F(EipAssembliesTest, A200CharacterOutputIsCutToEachField) {
    run([] {
        std::string text;
        for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
        uint32_t sequence = ethIpSequenceCounter();
        cycle({text});
        std::vector<uint8_t> a100 = image(100), a101 = image(101), a102 = image(102), a103 = image(103),
                             a104 = image(104);
        EXPECT_EQ(u32(a100, 16), 64u);
        EXPECT_EQ(std::string(a100.begin() + 20, a100.begin() + 84), text.substr(0, 64));
        EXPECT_EQ(u32(a101, 44), 128u);
        EXPECT_EQ(std::string(a101.begin() + 48, a101.begin() + 176), text.substr(0, 128));
        EXPECT_EQ(u32(a102, 60), 200u);   // the full length, 184 bytes of it
        EXPECT_EQ(std::string(a102.begin() + 64, a102.begin() + 248), text.substr(0, 184));
        EXPECT_TRUE(u32(a102, 4) & DEVSTAT_TEXT_CUT);
        EXPECT_TRUE(u32(a102, 4) & DEVSTAT_RESULTS_READY);
        EXPECT_EQ(std::string(a103.begin() + 64, a103.begin() + 264), text);
        EXPECT_FALSE(u32(a103, 4) & DEVSTAT_TEXT_CUT);
        EXPECT_TRUE(u32(a104, 4) & DEVSTAT_TEXT_CUT);   // slot 0 holds 160
        EXPECT_EQ(u32(a101, 24), sequence);
        EXPECT_EQ(ethIpSequenceCounter(), sequence + 1);
        // Assembly 199's input: 101 followed by the head of 102.
        uint8_t in199[260];
        ASSERT_EQ(clientGetAssemblyInstanceData(199, in199, sizeof in199), 260);
        EXPECT_EQ(std::memcmp(in199, a101.data(), 176), 0);
        EXPECT_EQ(std::memcmp(in199 + 176, a102.data(), 84), 0);
    });
}

TEST_F(EipAssembliesTest, TheReportListOfAssembly105) {
    run([] {
        cycle({"ABC", "DEFGH"});
        std::vector<uint8_t> a = image(105);
        EXPECT_EQ(a[42], 2);
        EXPECT_EQ(a[43], 2);
        EXPECT_EQ(u32(a, 44), 8u);
        EXPECT_EQ(u32(a, 48), 8u + 20 + 3);
        EXPECT_EQ(u32(a, 44 + 8 + 16), 3u);
        EXPECT_EQ(std::string(a.begin() + 44 + 8 + 20, a.begin() + 44 + 8 + 23), "ABC");
        EXPECT_EQ(std::string(a.begin() + 44 + 31 + 20, a.begin() + 44 + 31 + 25), "DEFGH");
        EXPECT_FALSE(u32(a, 4) & DEVSTAT_TEXT_CUT);

        // 120 reports: the table alone needs 480 of the 456 bytes.
        cycle(std::vector<std::string>(120, "X"));
        a = image(105);
        EXPECT_EQ(u32(a, 44), 480u);
        EXPECT_EQ(u32(a, 48), 0u);   // no later entry, no report
        EXPECT_TRUE(u32(a, 4) & DEVSTAT_TEXT_CUT);
        // Reports that stop fitting: the first one that does not fit keeps its entry.
        cycle(std::vector<std::string>(5, std::string(100, 'y')));
        a = image(105);
        EXPECT_EQ(u32(a, 44 + 4 * 3), 20u + 3 * 120);
        EXPECT_EQ(u32(a, 44 + 20 + 2 * 120 + 16), 100u);   // report 2 is there
        EXPECT_EQ(u32(a, 44 + 20 + 3 * 120 + 16), 0u);     // report 3 is not
        EXPECT_TRUE(u32(a, 4) & DEVSTAT_TEXT_CUT);
    });
}

TEST_F(EipAssembliesTest, ByteSwapTurnsTextsAndLeavesNumbers) {
    run([] {
        BPM_SetEIPByteSwap(1);
        cycle({"ABCD"});
        std::vector<uint8_t> a100 = image(100), a103 = image(103);
        EXPECT_EQ(u32(a100, 16), 4u);
        EXPECT_EQ(std::string(a100.begin() + 20, a100.begin() + 24), "BADC");
        EXPECT_EQ(u32(a103, 60), 4u);
        EXPECT_EQ(std::string(a103.begin() + 64, a103.begin() + 68), "BADC");
        BPM_SetEIPByteSwap(0);
    });
}

}  // namespace
