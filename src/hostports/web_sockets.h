// The browser UI's three WebSocket channels, each a kit server of its own with at most
// one client: "WSKcmd" (host port 9) takes command text in and sends the replies,
// "WSData" (port 12) sends the per-cycle XML reports, "WSDiag" echoes. A new client
// replaces the old one, which gets a close frame with code 4000 naming its successor.
//
// Each channel's task polls its server and is the only one that changes the client
// pointer. Senders in other tasks (the command task's replies, the report sender) use
// the client under the channel's lock, which the close event also takes, so a client
// is never freed while a sender writes to it.
//
// Upgrades are accepted from clients that send no Origin and from the browser UI's own
// origin (the HTTP server's address and port); other origins get 403.
#pragma once

#include <cstdint>

#include <web/mongoose.h>

class MongooseWebSocketServer {
public:
    uint32_t running = 1;
    mg_server* data = nullptr;
    mg_server* kcmd = nullptr;
    mg_server* diag = nullptr;

    void InitServer();
    static MongooseWebSocketServer* GetServer();
};

extern MongooseWebSocketServer* g_WebSocketData;
extern mg_connection* KCmdConn;
extern mg_connection* DataConn;
extern mg_connection* DiagConn;
extern int g_DebugWebSockets;
extern int g_XMLCorruptReportsCnt;
extern int g_XMLShowCorruptReports;
extern int g_Generate_UTF8_Char;
extern volatile int s_signal_received;

void Start_WebSockets();
int BeginRequestHandler_WS(mg_connection* conn, mg_event event);

// 0 without a client, else 1; only kind 1 (replies) is sent, at once.
int Tx_WSKcmd(int length, const uint8_t* data, uint8_t kind);
// Kind 3 reports to a connected client: the write's result; the length when nothing
// was considered; 0 when the text was refused or empty.
int Tx_WSData(int length, const uint8_t* data, uint8_t kind);
int Tx_WSDiag(int data);
int WSData_Connected();
// 1 when the text is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF); else counts it in g_XMLCorruptReportsCnt and returns 0.
int Validate_UTF_8_Encoding(const char* text, int length);
// 1 when an upgrade request may open a channel: no Origin, or the HTTP server's own.
int WebSocketOriginAllowed(const mg_connection* conn, int httpPort);
int Close_WebSocketData();
