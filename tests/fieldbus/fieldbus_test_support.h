// Helpers of the field-bus tests: an SD card in a temporary folder, and one read cycle's
// formatted output in the decode-report block.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vx/io.h>

#include "fieldbus/industrial_io.h"
#include "vx_test.h"

namespace fbtest {

// The kernel with "/sd0:0" as a temporary folder that holds "Config"; mountCard (from
// the test's task) mounts it.
class SdCardTest : public vxtest::KernelTest {
protected:
    std::string dir;
    void SetUp() override {
        KernelTest::SetUp();
        char tmpl[] = "/tmp/fieldbusXXXXXX";
        dir = mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/Config");
    }
    void TearDown() override {
        KernelTest::TearDown();
        vxIoReset();
        std::filesystem::remove_all(dir);
    }
    bool mountCard() { return vxIoMountVolume("/sd0:0", dir.c_str()) == 0; }
    std::string cardFile(const std::string& name) {
        std::ifstream f(dir + "/Config/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), {});
    }
};

// The decode-report block as the reader leaves it after formatting a cycle: one report
// per text, in order.
inline void formatCycle(const std::vector<std::string>& texts) {
    indIO_ClearData();
    for (const std::string& t : texts) {
        indIO_AddReportText(t.data(), static_cast<int>(t.size()));
        indIO_IncrementDecodeReportCount(0);
        indIO_IncrementDecodeReportIndex(0);
    }
}

}  // namespace fbtest
