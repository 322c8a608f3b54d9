// The command path of a started reader for the command harnesses: the settings at
// their defaults on hardware model 1, the command system's objects with the K-command
// parser, the operational commands, the setup tool's operations and the query server
// installed, and the WebSocket command port (9) as the host's end. exchange() puts
// bytes into a port's ring (the WebSocket port unless told) as its receiver does, lets
// the command path cut and run the frames, then runs what the process task would (the
// query server and the deferred requests) and what the setup tool's reply task would
// (its replies), and returns what the WebSocket port was sent. The setup tool's queued
// operations need the reader task and are dropped.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"

#include "commands/command_task.h"
#include "commands/kiv_protocol.h"
#include "commands/kcmd_parser.h"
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

namespace fuzz {

constexpr uint8_t kCommandPort = WEBSOCK_KCMD_PORT;
inline std::string gPortSent;

inline int captureWebSocket(int length, const uint8_t* data, uint8_t) {
    if (gPortSent.size() < (1u << 20)) gPortSent.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return length;
}

// The settings and port state every input starts from.
inline void resetCommandPath() {
    DefaultAllCustomerCommand();
    shadowCustParam = gRamPara;
    for (uint8_t p = 0; p < NUM_PORTS; ++p) InitPortStruct(p);
    bWebSocketAllowed = 1;
    gbStatusByte = 0;
    bInitReaderPending = 0;
    bCameraInitPending = 0;
}

inline void startCommandPath() {
    static bool started;
    if (started) return;
    started = true;
    kernel();
    g_flshIsCreated = 1;   // the boot parameters from their defaults, not a card or flash
    BPM_ResetToDefaults();
    BPM_SetDevCapsHWModel(1);
    if (InitCommSys_OS(nullptr) != 0) std::abort();
    KivInstall();
    if (!que_process.id) QUE_Create(&que_process, PROCESS_QUEUE_REQS, PROCESS_REQ_WORDS);
    UpdateParamDefltAndRangePerHW();
    gHostTxServices.wsKcmd = captureWebSocket;
    resetCommandPath();
}

inline const std::string& exchange(const uint8_t* data, size_t size, uint8_t port = kCommandPort) {
    gPortSent.clear();
    for (size_t i = 0; i < size; ++i) StuffRxBuf(data[i], port);
    ProcessCommands(port);
    PROCESS_REQ r;
    UNSIGNED words;
    while (qReceive(&que_process, &r, PROCESS_REQ_WORDS, &words, 0)) {
        if (r.code == PRC_KCMD_SERVER) KCmdServer();
        else if (r.code == PRC_OP_TASKS) DoOpTasks();
    }
    uint32_t m[KIV_MSG_WORDS];
    while (qReceive(&que_KivResp, m, KIV_MSG_WORDS, &words, 0)) SendKivResponse(m);
    while (qReceive(&que_KivOP, m, KIV_MSG_WORDS, &words, 0)) {
    }
    return gPortSent;
}

// One frame made of head, the input and ">", from the state every input starts from; -1
// (not kept by the fuzzer) for an input too long for a frame.
inline int exchangeFrame(const char* head, const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    startCommandPath();
    resetCommandPath();
    std::string frame = head + text(data, size) + ">";
    exchange(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    return 0;
}

}  // namespace fuzz
