// The library's event callback, connection verification, explicit requests to class
// 0x68 (the text channel) and the class-0x68 replies through port 6's transmit hooks.
#include <tickLib.h>

#include <cstdio>
#include <cstring>

#include "fieldbus/cip_file.h"
#include "fieldbus/eip/eip_client.h"
#include "fieldbus/eip_app.h"
#include "hostports/host_ports.h"
#include "runtime/debug_log.h"
#include "runtime/process_task.h"
#include "settings/param_files.h"

// Turns library events into messages for the application task, and text sent to port 6 into
// explicit responses. The callback copies output data or a class 0x68 request into a pool message
// and posts it; connection checks and other requests are answered on the spot. The application
// task feeds a request's text into port 6, and what comes back through EIPBeginMsg, EIPSend and
// EIPEndMsg gathers in gReply. That reply goes through the same queue before it is sent.
// gReplyRequested and gReplyHandle join the two halves and hold one waiting request.
uint8_t gReplyRequested;
uint8_t gMsgLost;

namespace {

// A reply message holds a 4-byte length, the text and a closing zero, 4 + 1504 + 1 = 1509 bytes,
// which must stay within EIP_APP_MSG_DATA.
constexpr uint32_t kReplyText = 1504;

// The reply to the waiting class-0x68 request: what was sent to port 6 since the start
// of the message (at most 1,504 bytes).
struct {
    uint32_t length;
    char text[kReplyText];
} gReply;
int32_t gReplyHandle;       // the request that waits
bool gInMessage;            // between EIPBeginMsg and EIPEndMsg
uint32_t gReplyDropped;     // bytes beyond the reply buffer in this message

// data may be null as long as size is 0, which is how a bare status is sent. A larger size must
// fit responseData.
void respond(int32_t handle, uint8_t status, const uint8_t* data = nullptr, int32_t size = 0) {
    EtIPObjectResponse r;
    std::memset(&r, 0, sizeof r);
    r.bGeneralStatus = status;
    r.nDataSize = size;
    if (size > 0) std::memcpy(r.responseData, data, static_cast<size_t>(size));
    clientSendClientResponse(handle, &r);
}

// A message to the application task; false (and the message back in the pool) when the
// queue has no room.
bool post(EIP_APP_MSG* m) {
    m->tick = tickGet();
    // After post the caller must not touch the message, whatever the result: it is either with the
    // application task, which may already have freed it, or back in the pool.
    if (QUE_Available(&q_EIPreq) && qSend(&q_EIPreq, &m, NU_PTR_WORDS)) return true;
    eipFreeMessage(m);
    return false;
}

void queueReply() {
    // An empty reply is not queued, and the request goes on waiting for text.
    if (gReply.length == 0) return;
    EIP_APP_MSG* m = eipTakeMessage();
    if (!m) {
        DebugWndMsg(DBG_WARN, "EIP: no message free for the reply");
        return;
    }
    m->kind = EIP_MSG_REPLY;
    m->instance = static_cast<uint32_t>(gReplyHandle);
    m->param = gReply.length;
    // The response data begins with the text's length, then the text: 10 characters are sent as 4
    // + 10 = 14 bytes. The zero put behind the text is not counted and not sent.
    std::memcpy(m->data, &gReply.length, 4);
    std::memcpy(m->data + 4, gReply.text, gReply.length);
    m->data[4 + gReply.length] = 0;
    if (!post(m)) DebugWndMsg(DBG_WARN, "EIP: request queue full, reply dropped");
}

void outputData(int32_t instance, int32_t parameter) {
    // The sizes match the registered ones. Any other instance gives 0 and is ignored without
    // taking a message.
    int size = instance == EIP_ASM_OUT_197 ? 4 : instance == EIP_ASM_OUT_198 ? 12 : instance == EIP_ASM_TEXT_199 ? 260 : 0;
    if (!size) return;
    EIP_APP_MSG* m = eipTakeMessage();
    if (!m) {
        DebugWndMsg(DBG_WARN, "EIP: output data of assembly %d dropped (no message free)", instance);
        return;
    }
    // The data is copied during the event, so a later write by the PLC cannot change what the
    // application task will apply for this one.
    clientGetAssemblyInstanceData(instance, m->data, size);
    m->kind = EIP_MSG_ASSEMBLY;
    m->instance = static_cast<uint32_t>(instance);
    m->param = static_cast<uint32_t>(parameter);
    if (!post(m)) DebugWndMsg(DBG_WARN, "EIP: output data of assembly %d dropped (queue full)", instance);
}

void verifyConnection(int32_t connection) {
    EtIPConnectionConfig config;
    if (clientGetConnectionConfig(connection, &config) != 0) return;
    EIPTest(connection);
    // A response left at zero accepts the connection; the branches below fill in a refusal.
    EtIPConnectionResponse r{};
    if (config.nConnPoint == EIP_ASM_TEXT_199 || config.nInputConnPoint == EIP_ASM_TEXT_199) {
        r.bGeneralStatus = 0x01;
        r.iExtendedStatus = 0x0108;
    } else if (config.nConnectionType == 1 || config.nConnectionType == 3) {
        int32_t ot = config.nOriginatorToTargetRPI, to = config.nTargetToOriginatorRPI;
        if (ot == 0 || to == 0) {
            // For each direction the refusal gives a mark and an interval. An interval of 0 is
            // marked 2 and answered with 1000; one of 20 is marked 0 and returned as 20000.
            uint8_t otType = ot ? 0 : 2, toType = to ? 0 : 2;
            uint32_t otUs = ot ? static_cast<uint32_t>(ot) * 1000u : 1000u;
            uint32_t toUs = to ? static_cast<uint32_t>(to) * 1000u : 1000u;
            r.bGeneralStatus = 0x01;
            r.iExtendedStatus = 0x0112;
            r.iAdditionalStatusWords = 5;
            r.additionalStatus[0] = static_cast<uint16_t>(otType | (toType << 8));
            // Each 32-bit interval goes out low half first: 100000, or 0x186A0, becomes 0x86A0 and
            // then 0x0001.
            r.additionalStatus[1] = static_cast<uint16_t>(otUs);
            r.additionalStatus[2] = static_cast<uint16_t>(otUs >> 16);
            r.additionalStatus[3] = static_cast<uint16_t>(toUs);
            r.additionalStatus[4] = static_cast<uint16_t>(toUs >> 16);
        }
    }
    clientSendConnectionResponse(connection, &r, 0, nullptr);
}

void explicitRequest(int32_t handle) {
    // One buffer serves each call, which holds because the callback runs inside clientMainTask on
    // the stack task. A class 0x68 request is copied into its message before the next one can
    // arrive.
    static EtIPObjectRequest request;
    if (clientGetClientRequest(handle, &request) != 0) return;
    if (request.iClass == 0x68) {
        bool served = request.iInstance == 1 &&
                      (request.bService == 0x0E || request.bService == 0x10 || request.bService == 0x45);
        if (!served) return respond(handle, 0x08);
        if (request.nDataSize <= 0) return respond(handle, 0x06);
        EIP_APP_MSG* m = eipTakeMessage();
        if (!m) return respond(handle, 0x02);
        std::memcpy(m->data, &request, sizeof request);
        m->kind = EIP_MSG_REQUEST;
        // No answer goes out on success here. The handle travels with the message, and the
        // application task answers on it later.
        m->instance = static_cast<uint32_t>(handle);
        if (!post(m)) respond(handle, 0x02);
        return;
    }
    if (request.iClass == 0x37) {
        static EtIPObjectResponse response;
        std::memset(&response, 0, sizeof response);
        appFileParseRequest(&request, &response);
        clientSendClientResponse(handle, &response);
        return;
    }
    respond(handle, 0x08);
}

}  // namespace

// explicitRequest copies the whole structure into a message's data.
static_assert(sizeof(EtIPObjectRequest) <= EIP_APP_MSG_DATA);

void EIPEventCallback(int32_t event, int32_t handle, int32_t parameter) {
    switch (event) {
    case NM_ASSEMBLY_NEW_INSTANCE_DATA: outputData(handle, parameter); break;
    case NM_CONNECTION_VERIFICATION: verifyConnection(handle); break;
    case NM_REQUEST_RESPONSE_RECEIVED: {
        static EtIPObjectResponse dropped;
        clientGetUnconnectedResponse(handle, &dropped);
        break;
    }
    case NM_CLIENT_OBJECT_REQUEST_RECEIVED: explicitRequest(handle); break;
    // For this event the second argument carries the reset type and not a handle.
    case NM_ID_RESET: EIP_ResetEvent(handle); break;
    default: break;
    }
}

// Type 0 also forces a cold boot, which is set before the reset is requested so that the reset
// finds it. Types 1 and 2 differ in the argument they pass, and any other type does nothing.
void EIP_ResetEvent(int32_t type) {
    switch (type) {
    case 0:
        ForceColdBootOnReset();
        SuspendProcessReq(PRC_SOFT_RESET, 2, 1);
        break;
    case 1: SuspendProcessReq(PRC_SOFT_RESET, 19, 1); break;
    case 2: SuspendProcessReq(PRC_SOFT_RESET, 20, 1); break;
    default: break;
    }
}

int EIPTest(int32_t connection) {
    // Configuration data goes to the connection's configuration assembly; this device
    // registers none, so a connection's data is taken and kept nowhere.
    static EtIPConnectionConfig config;
    if (clientGetConnectionConfig(connection, &config) != 0) return -1;
    if (config.nConfigDataSize > 0 &&
        (clientGetAssemblyInstanceType(config.nConfigConnInstance) & AssemblyConfiguration))
        clientSetAssemblyInstanceData(config.nConfigConnInstance, config.configData, config.nConfigDataSize);
    return 0;
}

void EIPApp_CliObjReq(EIP_APP_MSG* m) {
    const EtIPObjectRequest* request = reinterpret_cast<const EtIPObjectRequest*>(m->data);
    gMsgLost = 0;
    gReply.length = 0;
    gReply.text[0] = 0;
    EthRxAppData(ETH_IP_PORT_1, request->requestData, request->nDataSize);
    // 0x0E and 0x45 leave their handle waiting for the text that port 6 sends back. 0x10 expects
    // no text and is answered at once with status 0.
    if (request->bService == 0x0E || request->bService == 0x45) {
        gReplyHandle = static_cast<int32_t>(m->instance);
        gReplyRequested = 1;
    } else {
        gReplyRequested = 0;
        respond(static_cast<int32_t>(m->instance), 0x00);
    }
}

void EIPApp_CliObjResponse(EIP_APP_MSG* m) {
    int32_t handle = static_cast<int32_t>(m->instance);
    // The 4 added bytes are the length word that queueReply put in front of the text.
    respond(handle, 0x00, m->data, static_cast<int32_t>(m->param + 4));
    // If a newer request has taken over gReplyHandle meanwhile, its wait must go on, so the flag
    // is cleared only for a matching handle.
    if (handle == gReplyHandle) gReplyRequested = 0;
}

void EIPBeginMsg() {
    gInMessage = true;
    gReply.length = 0;
    gReplyDropped = 0;
    // Makes room before the message starts by dropping the oldest length, so EIPEndMsg can queue
    // the new one.
    if (!QUE_Available(&q_EIPmsg)) EIPDumpMsg();
}

int EIPSend(uint8_t port, const uint8_t* data, int length) {
    if (port != ETH_IP_PORT_1 || !data || length <= 0) return 0;
    // With no request waiting the bytes are reported as sent and thrown away, so output to port 6
    // does not stall.
    if (!gReplyRequested) return length;
    // The blocks of one message make one reply; what does not fit the reply buffer is
    // counted, never written past it.
    uint32_t room = kReplyText - gReply.length;
    // With 1500 bytes already held, a block of 10 gives 4 bytes taken and 6 counted as dropped;
    // the result is still 10.
    uint32_t take = static_cast<uint32_t>(length) < room ? static_cast<uint32_t>(length) : room;
    std::memcpy(gReply.text + gReply.length, data, take);
    gReply.length += take;
    gReplyDropped += static_cast<uint32_t>(length) - take;
    if (!gInMessage) {   // a block outside any message is a reply of its own
        queueReply();
        gReply.length = 0;
    }
    return length;
}

void EIPEndMsg() {
    gInMessage = false;
    if (gReplyDropped) {
        DebugWndMsg(DBG_WARN, "EIP: reply cut to %u bytes (%u more)", gReply.length, gReplyDropped);
        gReplyDropped = 0;
    }
    if (gReply.length != 0) {
        uint32_t length = gReply.length;
        if (QUE_Available(&q_EIPmsg)) qSend(&q_EIPmsg, &length, 1);
        // gReplyRequested stays set here; EIPApp_CliObjResponse clears it once the response has
        // been sent.
        if (gReplyRequested) queueReply();
    }
    ethIpRepublishAssemblies();
}

void EIPDumpMsg() {
    gMsgLost = 1;
    uint32_t length = 0;
    // If no length can be read, the queue and the pipe are both emptied so that they start level
    // again. Otherwise one length is removed together with that many pipe bytes.
    if (!qReceive(&q_EIPmsg, &length, 1, nullptr, 0)) {
        QUE_Reset(&q_EIPmsg);
        PIPE_Clear(&pipe_EIPtx);
        return;
    }
    uint8_t byte;
    UNSIGNED got = 0;
    for (uint32_t i = 0; i < length; ++i) {
        PIPE_Receive(&pipe_EIPtx, &byte, 1, &got);
        // A pipe holding fewer bytes than the length says ends the loop early.
        if (got == 0) break;
    }
}
