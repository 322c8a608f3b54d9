// A reader's state for the start-up tests: a temporary state folder whose "sd0" is
// mounted as the SD card "/sd0:0" (the flash file beside it), the kernel running, the
// console captured, and the settings globals as at power-up. Bodies run as a task.
#pragma once

#include "core_console.h"
#include "free_ports.h"
#include "vx_test.h"

#include <vx/board_options.h>
#include <vx/io.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "board/spi_flash.h"
#include "settings/diag_record.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"

namespace startuptest {

namespace fs = std::filesystem;

class StartupTest : public vxtest::KernelTest {
protected:
    fs::path root_;
    fs::path sd_;
    std::unique_ptr<ConsoleCapture> console_;

    void SetUp() override {
        char tmpl[] = "/tmp/startupXXXXXX";
        root_ = mkdtemp(tmpl);
        sd_ = root_ / "sd0";
        fs::create_directories(sd_);
        VxBoardOptions options;
        options.stateDir = root_.string();
        // The start-up opens the host ports: keep parallel tests off each other's.
        options.portOffset = vxtest::freePortOffset();
        ASSERT_GE(options.portOffset, 0);
        vxBoardOptionsSet(options);
        prepareCard();
        console_ = std::make_unique<ConsoleCapture>();
        vxtest::KernelTest::SetUp();
        ASSERT_EQ(vxIoMountVolume("/sd0:0", sd_.c_str()), 0);
        memset(&gRamPara, 0, sizeof gRamPara);
        memset(&gRamDiags, 0, sizeof gRamDiags);
        gbParamReset = 4;
        gbSystemStart = 1;
        gbProfileValid = 0;
    }

    void TearDown() override {
        vxtest::KernelTest::TearDown();
        console_.reset();
        vxIoReset();
        fs::remove_all(root_);
    }

    // Runs the body as a task with the SPI flash up (the boot parameters and the
    // factory record keep shadow copies there), as after the board's second hook.
    void run(const std::function<void()>& body) {
        runTask(100, [&] {
            sysEcspiInit(0, 0);
            SpiFlashDeviceType = 2;
            sysSpiFlashReadID();
            body();
        });
    }

    // Files the card holds before the start (the default: none).
    virtual void prepareCard() {}

    std::string console() const { return console_->text(); }
    bool waitConsole(const std::string& text, int ms = 5000) const { return console_->waitFor(text, ms); }

    fs::path config(const char* name) const { return sd_ / "Config" / name; }

    static std::vector<char> readFile(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(f), {});
    }
    static void writeFile(const fs::path& p, const std::vector<char>& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The parameter set in a file, when it is a whole valid one.
    static bool validSet(const fs::path& p, RAM_PARA* out = nullptr) {
        std::vector<char> bytes = readFile(p);
        if (bytes.size() != sizeof(RAM_PARA)) return false;
        static RAM_PARA r;
        memcpy(&r, bytes.data(), sizeof r);
        if (out) *out = r;
        return RamParaIsValid(&r) != 0;
    }
};

}  // namespace startuptest
