// A reader's SD card for the settings tests: a temporary host directory mounted as
// "/sd0:0" with its "Config" folder, the kernel running, and the settings globals at
// their power-up values. Test bodies run as a task (runTask), as the firmware does.
#pragma once

#include "vx_test.h"

#include <vx/io.h>
#include <logLib.h>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/debug_log.h"
#include "settings/boot_params.h"
#include "settings/diag_record.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"
#include "settings/settings_hooks.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace settingstest {

namespace fs = std::filesystem;

class SettingsTest : public vxtest::KernelTest {
protected:
    fs::path root_;
    fs::path config_;
    int logFd_ = -1;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        // A test that restarts the process hands its card to the next run.
        if (const char* card = getenv("SETTINGS_TEST_CARD")) {
            root_ = card;
        } else {
            char tmpl[] = "/tmp/settingsXXXXXX";
            root_ = mkdtemp(tmpl);
        }
        config_ = root_ / "sd0" / "Config";
        fs::create_directories(config_);
        ASSERT_EQ(vxIoMountVolume("/sd0:0", (root_ / "sd0").c_str()), 0);
        // The console log goes to a plain file: tests read it, and the log task never
        // waits inside a console write when the kernel stops.
        logFd_ = open((root_ / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (logFd_ >= 0) logFdSet(logFd_);
        powerUp();
    }

    void TearDown() override {
        // The kernel first: its log task may still be writing through the I/O system.
        vxtest::KernelTest::TearDown();
        if (logFd_ >= 0) close(logFd_);
        vxIoReset();
        fs::remove_all(root_);
    }

    // RAM as after a power cycle; the card and the boot parameters keep their state.
    static void powerUp() {
        memset(&gRamPara, 0, sizeof gRamPara);
        memset(&shadowCustParam, 0, sizeof shadowCustParam);
        memset(&gRamDiags, 0, sizeof gRamDiags);
        gbParamReset = 4;
        gbLastParamSwitch = 4;
        gForceColdBoot = 0;
        gbSystemStart = 1;
        gbProfileValid = 0;
    }

    // Runs the body as the firmware's task.
    void run(const std::function<void()>& body) { runTask(100, body); }

    std::string hostPath(const char* name) const { return (config_ / name).string(); }

    std::vector<uint8_t> readHost(const char* name) const {
        std::ifstream f(hostPath(name), std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    void writeHost(const char* name, const void* data, size_t n) const {
        std::ofstream f(hostPath(name), std::ios::binary | std::ios::trunc);
        f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    }

    bool existsHost(const char* name) const { return fs::exists(config_ / name); }

    // What the console showed so far.
    std::string consoleLog() const {
        std::ifstream f(root_ / "console.log");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

// A valid record carrying a marker in its no-read message.
inline RAM_PARA markedRecord(const char* marker) {
    RAM_PARA r;
    RamParaLoadDefaults(&r);
    memset(r.noreadMessage, 0, sizeof r.noreadMessage);
    strncpy(r.noreadMessage, marker, sizeof r.noreadMessage - 1);
    RamParaPrepareForSave(&r);
    return r;
}

inline std::string marker(const RAM_PARA& r) {
    return std::string(r.noreadMessage, strnlen(r.noreadMessage, sizeof r.noreadMessage));
}

}  // namespace settingstest
