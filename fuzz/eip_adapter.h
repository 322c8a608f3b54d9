// The EtherNet/IP adapter of a started reader for the EtherNet/IP harnesses: the
// library with the identity, the classes, the assemblies and the event callback that
// the stack task registers before its first pass, and the application's objects
// without its two tasks (serveApplication does the application task's work).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"

#include "fieldbus/cip_file.h"
#include "fieldbus/eip/eip_stack.h"
#include "fieldbus/eip_app.h"
#include "runtime/queues.h"
#include "settings/ram_para.h"

void EIPEventCallback(int32_t event, int32_t handle, int32_t parameter);

namespace fuzz {

inline void startAdapter() {
    static bool started;
    if (started) return;
    started = true;
    fuzz::kernel();
    RamParaLoadDefaults(&gRamPara);
    gRamPara.com.ethernetIpStatus = 0;   // the objects without the stack's tasks
    char error[64] = "";
    if (InitEthIP_OS(error) != 0) std::abort();
    eipstack::ensureLock();
    // No process task runs the save that a TCP/IP Interface set asks for: its end is not
    // waited for.
    gEipSaveWaitTicks = 0;
    // What the stack task registers before its first pass.
    clientRegisterEventCallBack(EIPEventCallback);
    EtIPIdentityInfo id{};
    clientGetIdentityInfo(&id);
    id.iVendor = 1;
    id.iProductCode = 1;
    std::snprintf(id.productName, sizeof id.productName, "fuzz");
    clientSetIdentityInfo(&id);
    clientSetInputAndListenOnlyConnPts(254, 255);
    eipRegisterObjects();
}

// The messages the callback queued for the application task, served as it serves them.
inline void serveApplication() {
    EIP_APP_MSG* message = nullptr;
    while (qReceive(&q_EIPreq, &message, NU_PTR_WORDS, nullptr, 0) && message) {
        if (message->kind != EIP_MSG_REQUEST) eipServeMessage(message);
        eipFreeMessage(message);
        message = nullptr;
    }
}

}  // namespace fuzz
