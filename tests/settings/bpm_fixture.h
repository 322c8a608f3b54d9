// A reader for the boot-parameter tests: the kernel running, a temporary SD card
// mounted as "/sd0:0" with its "Config" folder, the SPI flash chip in memory, and the
// manager not yet created. Test bodies run as a task.
#pragma once

#include "vx_test.h"

#include <hw/board.h>
#include <vx/io.h>
#include <logLib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/nvram.h"
#include "board/spi_flash.h"
#include "runtime/crc16.h"
#include "settings/boot_params.h"
#include "settings/bpm_hooks.h"

namespace bpmtest {

namespace fs = std::filesystem;

class BpmTest : public vxtest::KernelTest {
protected:
    fs::path root_;
    fs::path config_;
    int logFd_ = -1;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        char tmpl[] = "/tmp/bpmtestXXXXXX";
        root_ = mkdtemp(tmpl);
        config_ = root_ / "sd0" / "Config";
        fs::create_directories(config_);
        ASSERT_EQ(vxIoMountVolume("/sd0:0", (root_ / "sd0").c_str()), 0);
        // The log goes to a plain file, so the log task never waits inside a console
        // write when the kernel stops.
        logFd_ = open((root_ / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (logFd_ >= 0) logFdSet(logFd_);
        gBpmServices = BpmServices{};
        gBpmServices.cameraId = [] { return cameraId_; };
        restart();
    }

    void TearDown() override {
        vxtest::KernelTest::TearDown();
        if (logFd_ >= 0) close(logFd_);
        vxIoReset();
        fs::remove_all(root_);
    }

    void run(const std::function<void()>& body) {
        runTask(100, [&] {
            sysEcspiInit(0, 0);
            SpiFlashDeviceType = 2;
            sysSpiFlashReadID();
            body();
        });
    }

    // A fresh start of the manager (as after a power cycle of RAM).
    static void restart() {
        g_flshIsCreated = 0;
        memset(&g_BootParams, 0x5A, sizeof g_BootParams);
    }

    static BPM_PARAMS stamped(BPM_PARAMS r) {
        r.crc = CalculateCRC16(reinterpret_cast<uint8_t*>(&r) + 2, BPM_SIZE - 2);
        return r;
    }

    // A valid record of this version with a marker serial number.
    static BPM_PARAMS record(uint32_t serial, uint16_t version = BPM_VERSION) {
        BPM_PARAMS r = bpmDefaultRecord();
        r.serialNumber = serial;
        r.version = version;
        r.cameraId = cameraId_;
        return stamped(r);
    }

    void writeHost(const std::string& name, const void* data, size_t n) {
        std::ofstream(config_ / name, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    }
    std::vector<uint8_t> readHost(const std::string& name) {
        std::ifstream f(config_ / name, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    bool existsHost(const std::string& name) { return fs::exists(config_ / name); }

    // Clears bits of one data byte of a shadow block as stored in flash.
    static void damageShadow(uint32_t headerAddr, uint32_t dataOffset) {
        uint8_t zero = 0;
        uint32_t a = headerAddr + 32 + dataOffset;
        sysFlashUpdateBlock(static_cast<int>(a / 4096), static_cast<int>(a % 4096), 0, &zero, 1);
    }

    static inline uint32_t cameraId_ = 15;
};

// Captures what the body prints on stdout.
inline std::string captured(const std::function<void()>& body) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace bpmtest
