/*
 * Runs three WebSocket servers through one event handler, which tells the channels apart by the
 * name given to the kit at creation. Start_WebSockets creates the object, and InitServer builds
 * the servers, the locks and the sender hooks before it starts the polling tasks. Incoming command
 * text goes out through ptr_WS_Callback; outgoing replies and reports come in through the Tx_
 * functions, which other tasks call. Both sides meet at the client pointers, which the connect and
 * close events change under the channel's lock. Reports must also pass the UTF-8 check before they
 * are written.
 */
#include "hostports/web_sockets.h"

#include <signal.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hostports/host_ports.h"
#include "hostports/image_server.h"
#include "hostports/transmit.h"
#include "hostports/web_callbacks.h"
#include "hostports/web_server.h"
#include "reader/output_services.h"
#include "runtime/csema.h"
#include "runtime/debug_log.h"
#include "runtime/strings_util.h"
#include "settings/boot_params.h"

MongooseWebSocketServer* g_WebSocketData;
mg_connection* KCmdConn;
mg_connection* DataConn;
mg_connection* DiagConn;
int g_DebugWebSockets;
int g_XMLCorruptReportsCnt;
int g_XMLShowCorruptReports;
int g_Generate_UTF8_Char;
volatile int s_signal_received;

namespace {

// The order matters: the first three values match the lock indexes 0, 1 and 2, which the Tx_
// functions also use directly. OTHER stands for a connection whose name is unknown or missing.
enum Channel { KCMD, DATA, DIAG, OTHER };

// client points to the channel's global pointer and not to the connection, so the event handler
// can replace or clear it. For OTHER, client and lock are null, and client must be tested before
// either is used.
struct ChannelInfo {
    const char* name;
    const char* label;
    mg_connection** client;
    Csema* lock;
};

// Creates a lock on first use. InitServer asks for all three before other tasks can, so that two
// tasks do not both find a slot empty and end up holding different locks.
Csema* channelLock(int i) {
    static Csema* locks[3];
    if (!locks[i]) locks[i] = new Csema(CSEMA_MUTEX_INV, 0, "s_WSchan");
    return locks[i];
}

ChannelInfo channelInfo(Channel c) {
    switch (c) {
    case KCMD: return {"WSKcmd", "Kcmd", &KCmdConn, channelLock(0)};
    case DATA: return {"WSData", "Data", &DataConn, channelLock(1)};
    case DIAG: return {"WSDiag", "Diag", &DiagConn, channelLock(2)};
    default: return {"", "", nullptr, nullptr};
    }
}

Channel channelOf(const mg_connection* conn) {
    const char* name = conn ? static_cast<const char*>(conn->server_param) : nullptr;
    if (!name) return OTHER;
    if (std::strcmp(name, "WSKcmd") == 0) return KCMD;
    if (std::strcmp(name, "WSData") == 0) return DATA;
    if (std::strcmp(name, "WSDiag") == 0) return DIAG;
    return OTHER;
}

void signal_handler(int sig) {
    s_signal_received = sig;
    // Installed again because signal() may fall back to the default action once a signal has been
    // delivered.
    signal(sig, signal_handler);
}

void* serve(void* arg) {
    auto* server = static_cast<mg_server*>(arg);
    for (;;) mg_poll_server(server, 250);
    return nullptr;
}

mg_server* makeChannel(const char* name, uint32_t port) {
    mg_server* s = mg_create_server(const_cast<char*>(name), BeginRequestHandler_WS, 1);
    if (!s) return nullptr;
    const char* error = mg_set_option(s, "listening_port", itos(port));
    // A port that cannot be opened is reported, but the server is still returned and gets its
    // task. Null comes back only when the server itself could not be created, and InitServer then
    // starts no task for that channel.
    if (error) printf("WebSocket %s: port %u not served (%s)\n", name, static_cast<unsigned>(port), error);
    return s;
}

void handle_websocket_message(mg_connection* conn) {
    if (!g_WebSocketData || g_WebSocketData->running != 1) return;
    if (conn->content_len == 0) return;
    switch (channelOf(conn)) {
    case KCMD:
        // The text is passed on with its length and needs no terminator. The callback pointer is
        // tested because it stays null until Reg_WSCallback has run.
        if (KCmdConn && ptr_WS_Callback) ptr_WS_Callback(conn->content, static_cast<int>(conn->content_len));
        break;
    case DATA: break;
    case DIAG: {
        // The copy is made by length and gives the %s below a terminated string.
        std::string text(conn->content, conn->content_len);
        if (DiagConn)
            mg_websocket_printf(DiagConn, WEBSOCKET_OPCODE_TEXT, "Socket not implemented [%s]: echo back %s", "WSDiag",
                                text.c_str());
        break;
    }
    default: {
        std::string text(conn->content, conn->content_len);
        printf("Socket not implemented [%s]: error-echo back %s\n\r",
               conn->server_param ? static_cast<const char*>(conn->server_param) : "", text.c_str());
        break;
    }
    }
}

// The host part of "host[:port]" or "[v6]:port", lower-cased.
std::string hostOf(const std::string& hostPort) {
    std::string h;
    // The brackets stay part of the host, since the colons inside them do not start a port:
    // "[::1]:8080" gives "[::1]", and "Panel:80" gives "panel".
    if (!hostPort.empty() && hostPort[0] == '[') h = hostPort.substr(0, hostPort.find(']') + 1);
    else h = hostPort.substr(0, hostPort.find(':'));
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
}

int portOf(const std::string& hostPort, int fallback) {
    size_t close = hostPort.rfind(']');
    size_t colon = hostPort.rfind(':');
    // A last colon that lies before the closing bracket belongs to the IPv6 address, so "[::1]"
    // yields the fallback while "[::1]:8080" yields 8080.
    if (colon == std::string::npos || (close != std::string::npos && colon < close)) return fallback;
    return std::atoi(hostPort.c_str() + colon + 1);
}

}  // namespace

int WebSocketOriginAllowed(const mg_connection* conn, int httpPort) {
    const char* origin = mg_get_header(conn, "Origin");
    if (!origin) return 1;
    const char* host = mg_get_header(conn, "Host");
    std::string o = origin;
    const std::string scheme = "http://";
    // An HTTPS or "null" origin fails the scheme test. Without a running HTTP server the caller
    // passes port 0, and then a request that names an origin is refused.
    if (!host || httpPort <= 0 || o.compare(0, scheme.size(), scheme) != 0) return 0;
    std::string hostPort = o.substr(scheme.size());
    if (hostPort.find('/') != std::string::npos) return 0;
    return hostOf(hostPort) == hostOf(host) && portOf(hostPort, 80) == httpPort ? 1 : 0;
}

MongooseWebSocketServer* MongooseWebSocketServer::GetServer() { return g_WebSocketData; }

void MongooseWebSocketServer::InitServer() {
    data = makeChannel("WSData", BPM_GetWebPortData());
    kcmd = makeChannel("WSKcmd", BPM_GetWebPortKCmd());
    diag = makeChannel("WSDiag", BPM_GetWebPortDiag());
    signal(SIGTERM, signal_handler);
    signal(SIGINT, signal_handler);
    // The locks come first, then the hooks that let other tasks send, then the polling tasks, so
    // no sender or event runs before its lock exists.
    for (int i = 0; i < 3; ++i) channelLock(i);
    gHostTxServices.wsKcmd = Tx_WSKcmd;
    gHostTxServices.wsData = Tx_WSData;
    gReaderOutputServices.wsDataConnected = WSData_Connected;
    if (data) mg_start_thread(serve, data, "p_WSData", 56);
    if (kcmd) mg_start_thread(serve, kcmd, "p_WSKcmd", 55);
    if (diag) mg_start_thread(serve, diag, "p_WSDiag", 56);
}

void Start_WebSockets() {
    if (g_WebSocketData) return;
    g_WebSocketData = new MongooseWebSocketServer;
    g_WebSocketData->running = 1;
    // Set before InitServer so that the checker is in place when the channel tasks begin to poll.
    mg_set_text_checker(Validate_UTF_8_Encoding);
    g_WebSocketData->InitServer();
}

int BeginRequestHandler_WS(mg_connection* conn, mg_event event) {
    if (!g_WebSocketData || g_WebSocketData->running != 1) return MG_FALSE;
    Channel ch = channelOf(conn);
    ChannelInfo info = channelInfo(ch);
    switch (event) {
    case MG_AUTH: return MG_TRUE;
    case MG_REQUEST:
        if (!conn->is_websocket) return MG_FALSE;
        handle_websocket_message(conn);
        return MG_TRUE;
    case MG_WS_HANDSHAKE: {
        mg_server* http = Get_WebServer();
        // MG_FALSE lets the kit carry on with its own handshake; MG_TRUE below says that a reply,
        // the 403, has already been written.
        if (WebSocketOriginAllowed(conn, http ? mg_get_listening_port(http) : 0)) return MG_FALSE;
        if (g_DebugWebSockets)
            printf("WS-CONNECT:: %s refused for origin %s\n", info.name, mg_get_header(conn, "Origin"));
        static const char kRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n"
                                       "Content-Length: 9\r\n\r\nForbidden";
        // The size leaves out the terminating zero, which would otherwise follow the nine body
        // bytes announced in the header.
        mg_write(conn, kRefused, sizeof kRefused - 1);
        return MG_TRUE;
    }
    case MG_WS_CONNECT: {
        if (!info.client) return MG_FALSE;
        // The lock covers both the goodbye to the old client and the change of pointer, so a
        // sender sees either the old connection or the new one and does not write in between.
        CsemLocker lock(info.lock);
        if (*info.client) {
            if (g_DebugWebSockets)
                printf("WS-CONNECT:: Session closed by \"%s:%u\"\n", conn->remote_ip,
                       static_cast<unsigned>(conn->remote_port));
            mg_websocket_closed_by_peer(*info.client, conn);
        }
        *info.client = conn;
        if (g_DebugWebSockets) printf("WS-CONNECT:: %s ws socket created: %p\n", info.label, static_cast<void*>(conn));
        std::free(conn->connection_param);
        conn->connection_param = std::calloc(1, 4);
        return MG_FALSE;
    }
    case MG_CLOSE: {
        if (info.client) {
            CsemLocker lock(info.lock);
            // A replaced client closes after its successor has been stored. The comparison keeps
            // that late close from clearing the new client's pointer.
            if (*info.client == conn) *info.client = nullptr;
            if (g_DebugWebSockets)
                printf("WS-CLOSE:: %s ws socket closed: %p (%s %p)\n", info.label, static_cast<void*>(conn),
                       info.label, static_cast<void*>(*info.client));
        }
        // Done after the lock's scope has ended, and only for real WebSocket connections; a plain
        // HTTP connection to the data port closes without touching the priority.
        if (ch == DATA && conn->is_websocket) BksvrTogglePrioToRunOrSetup(1);
        std::free(conn->connection_param);
        conn->connection_param = nullptr;
        return MG_TRUE;
    }
    default: return MG_FALSE;
    }
}

int Tx_WSKcmd(int length, const uint8_t* data, uint8_t kind) {
    // These two kinds are reported as a programming error and not sent; the result still tells
    // whether a client is there.
    if (kind == 115 || kind == 101) {
        handleAssert(__FILE__, __LINE__, "bDataType!=115 && bDataType!=101");
        return KCmdConn ? 1 : 0;
    }
    CsemLocker lock(channelLock(0));
    if (!KCmdConn) return 0;
    // The result 1 means that a client is connected, not that something was sent: an empty text or
    // another kind also gives 1.
    if (length <= 0 || !data || kind != TX_KIND_REPLY) return 1;
    std::string copy(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    mg_websocket_write(KCmdConn, WEBSOCKET_OPCODE_TEXT, copy.data(), copy.size(), 1);
    return 1;
}

int Tx_WSData(int length, const uint8_t* data, uint8_t kind) {
    if (kind != TX_KIND_REPORT || length == 0) return length;
    CsemLocker lock(channelLock(1));
    // Without a client the length is returned, as if the report had gone out. This test comes
    // before the UTF-8 check, so reports nobody receives are neither checked nor counted as
    // corrupt.
    if (!DataConn) return length;
    if (length < 0 || !data) return 0;
    if (!Validate_UTF_8_Encoding(reinterpret_cast<const char*>(data), length)) return 0;
    return static_cast<int>(
        mg_websocket_write(DataConn, WEBSOCKET_OPCODE_TEXT, reinterpret_cast<const char*>(data),
                           static_cast<size_t>(length), 1));
}

int Tx_WSDiag(int data) { return data; }

int WSData_Connected() {
    CsemLocker lock(channelLock(1));
    // The pointer test and the status query share one lock, so the connection cannot be closed
    // between them.
    return DataConn && mg_connection_status(DataConn) ? 1 : 0;
}

int Validate_UTF_8_Encoding(const char* text, int length) {
    if (!text || length <= 0) return 1;
    auto* p = reinterpret_cast<const unsigned char*>(text);
    // Test mode: sets the top bit of the middle byte in the caller's own buffer, index 5 for a
    // length of 10, and accepts the text, so that damaged text gets past this check.
    if (g_Generate_UTF8_Char) {
        const_cast<unsigned char*>(p)[length / 2] |= 0x80;
        return 1;
    }
    int i = 0;
    while (i < length) {
        unsigned char b = p[i];
        int more = 0;
        // cp collects the code point, and least is the smallest value that needs this many bytes.
        // C3 A9 gives 3 * 64 + 0x29 = 0xE9, which is at least 0x80 and passes; C0 80 gives 0 and
        // fails as overlong.
        uint32_t cp = 0, least = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            more = 1, cp = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            more = 2, cp = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            more = 3, cp = b & 0x07, least = 0x10000;
        } else {
            break;
        }
        // i + more is the index of the sequence's last byte; a sequence cut off by the end of the
        // text stops here before anything past the end is read.
        if (i + more >= length) break;
        bool ok = true;
        for (int k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // ED A0 80 decodes to 0xD800, a surrogate, and is refused. The break leaves i at the first
        // byte of the bad sequence, which the message below reports.
        if (!ok || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) break;
        i += more + 1;
    }
    // i reaches length only when the loop ran through without a break, so this one test separates
    // good text from bad.
    if (i >= length) return 1;
    ++g_XMLCorruptReportsCnt;
    if (g_XMLShowCorruptReports) {
        DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_WARN,
                    "Validate_UTF_8_Encoding: XML report corrupt (at %p, %d), discarding report\n",
                    static_cast<const void*>(p + i), i);
        for (int k = 0; k < length; ++k) printf("%02x%s", p[k], (k % 32) == 31 ? "\n" : " ");
        printf("\n");
    }
    return 0;
}

int Close_WebSocketData() {
    delete g_WebSocketData;
    g_WebSocketData = nullptr;
    return 0;
}
