// A reader's command path for the K-command tests: a temporary SD card mounted as
// "/sd0:0", the boot parameters at their defaults, the settings defaulted from the
// K-command table, and the WebSocket command port (9) captured as the host sees it.
// exchange() feeds a frame into the port's ring, lets the command path cut and run it,
// then runs what the process task would (query server, deferred requests) and returns
// every byte sent to the port.
#pragma once

#include "vx_test.h"

#include <vx/io.h>
#include <logLib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_task.h"
#include "commands/kcmd_parser.h"
#include "commands/kcmd_table.h"
#include "commands/op_requests.h"
#include "commands/query_server.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/transmit.h"
#include "runtime/process_task.h"
#include "runtime/queues.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"
#include "settings/ranges_by_hw.h"

namespace kcmdtest {

namespace fs = std::filesystem;

constexpr uint8_t kPort = WEBSOCK_KCMD_PORT;
inline std::string* gSent;

inline int captureWs(int length, const uint8_t* data, uint8_t) {
    gSent->append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return length;
}

class KCmdTest : public vxtest::KernelTest {
protected:
    fs::path root_;
    int logFd_ = -1;
    std::string sent_;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        char tmpl[] = "/tmp/kcmdXXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ / "sd0" / "Config");
        ASSERT_EQ(vxIoMountVolume("/sd0:0", (root_ / "sd0").c_str()), 0);
        logFd_ = open((root_ / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (logFd_ >= 0) logFdSet(logFd_);
        gSent = &sent_;
    }

    void TearDown() override {
        vxtest::KernelTest::TearDown();
        if (logFd_ >= 0) close(logFd_);
        vxIoReset();
        fs::remove_all(root_);
        gHostTxServices = HOST_TX_SERVICES{};
    }

    // The reader as after a start with default settings on hardware model `model`.
    void boot(int model = 1) {
        // the boot parameters from their defaults, not from a card or the flash
        g_flshIsCreated = 1;
        BPM_ResetToDefaults();
        BPM_SetDevCapsHWModel(model);
        // queues of an earlier kernel are gone with it
        que_ServReq = NU_QUEUE_OBJ{};
        que_OpCmdReq = NU_QUEUE_OBJ{};
        que_process = NU_QUEUE_OBJ{};
        KCmdInstall();
        ASSERT_NE(que_ServReq.id, nullptr);
        if (!que_process.id) {
            ASSERT_EQ(QUE_Create(&que_process, PROCESS_QUEUE_REQS, PROCESS_REQ_WORDS), 1);
        }
        UpdateParamDefltAndRangePerHW();
        DefaultAllCustomerCommand();
        shadowCustParam = gRamPara;   // as the load at start takes it
        for (uint8_t p = 0; p < NUM_PORTS; ++p) InitPortStruct(p);
        bWebSocketAllowed = 1;
        gHostTxServices.wsKcmd = captureWs;
        gbStatusByte = 0;
        bInitReaderPending = 0;
        bCameraInitPending = 0;
    }

    // What the process task would run for the requests queued meanwhile; the other
    // requests are returned in order.
    std::vector<PROCESS_REQ> runProcessTask() {
        std::vector<PROCESS_REQ> others;
        PROCESS_REQ r;
        UNSIGNED words;
        while (qReceive(&que_process, &r, PROCESS_REQ_WORDS, &words, 0)) {
            if (r.code == PRC_KCMD_SERVER) KCmdServer();
            else if (r.code == PRC_OP_TASKS) DoOpTasks();
            else others.push_back(r);
        }
        return others;
    }

    // One or more frames as a host sends them; the replies the host receives.
    std::string exchange(const std::string& bytes, std::vector<PROCESS_REQ>* posted = nullptr) {
        sent_.clear();
        for (char c : bytes) StuffRxBuf(static_cast<uint8_t>(c), kPort);
        ProcessCommands(kPort);
        auto others = runProcessTask();
        if (posted) *posted = others;
        return sent_;
    }

    std::string status() { return exchange("<?>"); }

    void run(const std::function<void()>& body) { runTask(100, body); }
};

}  // namespace kcmdtest
