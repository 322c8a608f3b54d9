// WebSocket frames from a browser: the harness opens the session with a valid upgrade
// request to the diagnostic channel (which echoes), then sends the input as the
// client's frames (masks, lengths, fragments, control frames, closes).
#include "web_client.h"

#include "hostports/web_sockets.h"
#include "settings/boot_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    static MongooseWebSocketServer* ws;
    if (!ws) {
        fuzz::kernel(true);
        g_flshIsCreated = 1;
        BPM_ResetToDefaults();
        ws = new MongooseWebSocketServer;
        g_WebSocketData = ws;
        ws->diag = fuzz::startWebServer("WSDiag", BeginRequestHandler_WS, 1);
    }
    std::string bytes =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    bytes.append(reinterpret_cast<const char*>(data), size);
    fuzz::webExchange(ws->diag, bytes);
    return 0;
}
