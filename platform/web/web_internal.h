// The kit's inner records, shared by its server, WebSocket and static-file parts.
#pragma once

#include <http_parser.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "web/mongoose.h"
#include "web/net_skeleton.h"

namespace mgk {

constexpr size_t kMaxBody = 64u << 20;        // a larger request body is refused (413)
constexpr size_t kMaxWsMessage = 4u << 20;    // a larger WebSocket message closes the session (1009)
constexpr size_t kMaxConnections = 64;        // per server; more are closed at once
constexpr uint64_t kIdleCloseNs = 60ull * 1000000000ull;   // an idle HTTP connection is closed
constexpr size_t kFileSlice = 64 * 1024;      // a static file is read in slices this big
constexpr size_t kRecvSlice = 16 * 1024;

enum ConnFlags : unsigned {
    CF_CLOSE_AFTER_SEND = 1u << 0,   // close once the send buffer is empty
    CF_CLOSE_NOW = 1u << 1,
    CF_WS_CLOSE_SENT = 1u << 2,
    CF_REQUEST_READY = 1u << 3,      // the parser completed a request, not yet handled
};

struct Conn {
    mg_connection pub{};             // first: the handler's view
    mg_server* server = nullptr;
    int sock = -1;
    iobuf recv{};
    iobuf send{};
    std::atomic<unsigned> flags{0};
    std::atomic<int> session{0};     // 1 once upgraded to a WebSocket session
    uint64_t lastActive = 0;

    // HTTP request being parsed.
    http_parser parser{};
    std::string method, url, field, value, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool inValue = false;
    bool tooLarge = false;
    bool keepAlive = true;
    std::string path, query, version;   // the request handed to the handler

    // WebSocket message being assembled.
    std::string wsMessage;
    int wsOpcode = 0;

    // A static file being sent.
    int fileFd = -1;
    uint64_t fileLeft = 0;
};

inline Conn* connOf(mg_connection* c) { return reinterpret_cast<Conn*>(c); }

struct Server {
    void* serverData = nullptr;
    mg_handler_t handler = nullptr;
    int type = 0;
    int listenSock = -1;
    int listenPort = 0;
    int ctl[2] = {-1, -1};           // [0] the poll reads, [1] others write
    void* ctlLock = nullptr;         // SEM_ID: one control message at a time
    std::vector<Conn*> conns;
    std::vector<std::pair<std::string, std::string>> options;
    void* pollTask = nullptr;        // the task that polls, once known
};

Server* serverOf(mg_server* s);
const Server* serverOf(const mg_server* s);
const std::string* option(const Server* s, const char* name);

// Replies of the kit itself.
void sendError(Conn* c, int status, const char* reason, const char* extraHeaders = "");
std::string httpDate(int64_t unixSeconds);

// Static files (web_static.cpp): serves the request from document_root.
void serveStatic(Conn* c);
// Continues a file being sent while the send buffer has room.
void pumpFile(Conn* c);
void closeFile(Conn* c);

// WebSocket (web_socket.cpp).
bool isUpgradeRequest(const Conn* c);
void upgrade(Conn* c);
// Consumes frames from the receive buffer; false when the connection must close.
bool readFrames(Conn* c);

void raise(Conn* c, mg_event event, int* result = nullptr);

}  // namespace mgk
