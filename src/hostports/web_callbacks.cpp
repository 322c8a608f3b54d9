/*
 * Carries browser input to the command and image services. Reg_WSCallback stores two functions in
 * global pointers, through which the web side reaches this code without naming it. Command text
 * then passes byte by byte through a small framing state machine into the port's receive buffer,
 * and an event tells that a frame is complete. An image request becomes a heap item for the server
 * queue, which owns it once accepted. The BKSrv_ globals are shared between these requests and the
 * shell commands.
 */
#include "hostports/web_callbacks.h"

#include <cstdlib>
#include <cstring>

#include <vx/shell.h>

#include "commands/op_requests.h"
#include "hostports/host_ports.h"
#include "hostports/http_header.h"
#include "hostports/image_server.h"
#include "hostports/rest_image.h"
#include "hostports/transmit.h"
#include "hostports/web_server.h"
#include "settings/ram_para.h"

int (*ptr_WS_Callback)(const char*, int);
int (*ptr_WS_bkgndsrv_callback)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
int EchoWexCmds;
uint32_t BKSrv_Quality = 95;
int32_t BKSrv_Priority = 1;
uint32_t BKSrv_Scale = 3;

namespace {

// In a continuous mode with "New Trigger" ending the cycle, a command ends the running
// cycle as a new trigger would.
void newTriggerRule() {
    if (gRamPara.triggerMode < 2 && gRamPara.endOfReadCycleMode == 1 && gOpRequestServices.endContinuousCycle)
        gOpRequestServices.endContinuousCycle();
}

}  // namespace

// Both pointers are null until this runs, and the WebSocket side tests its pointer before calling,
// so command text arriving earlier is dropped.
void Reg_WSCallback() {
    ptr_WS_Callback = WS_Callback_Recieve;
    ptr_WS_bkgndsrv_callback = Register_BkgndSrv;
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(BKSrv_SetQuality),
        VX_SHELL_COMMAND(BKSrv_SetPrority),
        VX_SHELL_COMMAND(BKSrv_SetScale),
    };
    vxShellRegister(kCommands, NELEMENTS(kCommands));
}

int WS_Callback_Recieve(const char* text, int length) { return Send_WebCommand_To_CmdPrc(text, length); }

int Send_WebCommand_To_CmdPrc(const char* text, int length) {
    // The echo goes out before the framing, so it also shows bytes that are dropped further down.
    if (EchoWexCmds && text && length > 0)
        SendDataOutPort(length, reinterpret_cast<const uint8_t*>(text), ETH_SER_TCP_PORT_1, TX_KIND_REPLY, 0);
    if (!text || length <= 0) return 0;
    PORT_STRUCT& p = gPort[WEBSOCK_KCMD_PORT];
    // With no frame open, "x<T>y" offers x to the serial trigger, stores <, T and >, sets the
    // event once, then offers y. A second "<" inside an open frame is stored as ordinary data.
    for (int i = 0; i < length; ++i) {
        auto c = static_cast<uint8_t>(text[i]);
        if (p.bInFrame) {
            // The end mark is stored before the event is set, so a task woken by the event finds
            // the whole frame in the buffer.
            StuffRxBuf(c, WEBSOCK_KCMD_PORT);
            if (c == CMD_END) {
                p.bInFrame = 0;
                SetEventFlags(&Event_CmdRec, EVCOM_WEBSOCK, 4);
                newTriggerRule();
            }
        } else if (c == CMD_START) {
            p.bInFrame = 1;
            StuffRxBuf(c, WEBSOCK_KCMD_PORT);
        } else if (gHostRxServices.undelimitedSerialTriggerMode && gHostRxServices.undelimitedSerialTriggerMode() &&
                   gHostRxServices.serialCharTrigger) {
            gHostRxServices.serialCharTrigger(c);
        }
    }
    return length;
}

int webTask_WebSocketKCmdEvent(int argument) {
    newTriggerRule();
    return argument;
}

int TransmitRestImageBlock(uint32_t length, uint8_t* data, uint8_t port, uint8_t freeIt) {
    return Tx_RestImage(length, data, port, freeIt);
}

int Register_BkgndSrv(uint32_t scale, uint32_t format, uint32_t decimate, uint32_t operation, uint32_t compressed,
                      uint32_t imageId, uint32_t quality) {
    // The request's quality stays behind as the shared value; the priority goes the other way,
    // from the global into the request.
    BKSrv_Quality = quality;
    // calloc leaves the fields not set below at zero. A failed allocation returns 0, just as a
    // refusal by the queue does.
    auto* request = static_cast<SERVER_ITEM*>(std::calloc(1, sizeof(SERVER_ITEM)));
    if (!request) return 0;
    request->operation = operation;
    request->priority = BKSrv_Priority;
    request->format = format;
    request->scale = scale;
    request->quality = quality;
    request->replyPort = WEBIMAGE_PORT;
    request->imageId = imageId;
    request->decimate = decimate;
    request->compressed = compressed;
    int queued = AddServerItem(request);
    if (!queued) std::free(request);   // the queue did not take it: nobody else will free it
    return queued;
}

int BKSrv_SetQuality(int quality) {
    // The result is 1 for a refused value such as 0 or 101 too, so it does not tell whether the
    // quality changed.
    if (quality >= 1 && quality <= 100) BKSrv_Quality = static_cast<uint32_t>(quality);
    return 1;
}
int BKSrv_SetPrority(int priority) {
    BKSrv_Priority = priority;
    return 1;
}
int BKSrv_SetScale(int scale) {
    BKSrv_Scale = static_cast<uint32_t>(scale);
    return 1;
}

int RestCommand(mg_connection* conn) {
    // The method is tested first, so a GET with a wrong content type gets 405 and not 415.
    if (HttpMethod(conn) != HTTP_PUT) {
        ReplyWithStatus(conn, HTTP_405_METHOD_NOT_ALLOWED);
        return 1;
    }
    if (!HttpContentTypeContains(conn, HTTP_TEXT_PLAIN) || !GetHttpHeaderValue(conn, "Accept")) {
        ReplyWithStatus(conn, HTTP_415_UNSUPPORTED_MEDIA_TYPE);
        return 1;
    }
    static const uint8_t kNothing[1] = {0};
    EthRestCommandRx(kNothing, 0);
    HttpHeader h(HTTP_200_OK);
    h.AddHeader(HTTP_TEXT_PLAIN, "");
    std::string text = h.GenerateHeaderString(0);
    mg_write_immediate(conn, text.data(), text.size());
    return 1;
}
