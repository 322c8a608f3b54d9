// The embedded web kit: a small HTTP/1.1 and WebSocket server with the mg_ calls the
// firmware uses.
//
// How it works. A server owns a listening socket, a control socket pair and its
// connections; one task polls it (mg_poll_server, for ever) and is the only one that
// accepts, reads, parses, calls the event handler, and sends. Requests are parsed by
// http-parser; HTTP/1.1 connections stay open between requests (keep-alive). For each
// request the handler sees MG_AUTH (MG_FALSE: the kit answers 401 with a Basic
// challenge for the "auth_domain" realm) and then MG_REQUEST (MG_TRUE: the handler has
// written the whole reply; MG_FALSE: the kit serves a static file or listing from
// "document_root", or 404 when the server has none). The kit runs no CGI, SSI or
// scripts: files are sent as bytes whatever their name or the index list says.
//
// A server created with type 1 upgrades requests that carry Sec-WebSocket-Version and
// Sec-WebSocket-Key (RFC 6455): MG_WS_HANDSHAKE (MG_FALSE: the kit sends the standard
// 101 reply; MG_TRUE: the handler has refused the request itself and the connection
// closes once its reply is sent), then MG_WS_CONNECT. Each complete message is an
// MG_REQUEST with the payload in content; the kit answers pings and echoes a close.
// MG_CLOSE is raised for every connection before it is freed.
//
// Other tasks may write into a connection (mg_write_immediate, mg_websocket_write):
// every send buffer has its own lock, and an immediate write wakes the poll at once. A
// connection is freed only after its MG_CLOSE event returns, so a writer in another
// task must stop using the pointer before then (a lock that the close handler also
// takes is enough).
//
// Listening ports are shifted by the board's --port-offset when they are bound.
#pragma once

#include <cstddef>
#include <cstdint>

struct mg_server;

struct mg_connection {
    const char* request_method;   // "GET", "POST", ...
    const char* uri;              // the path, percent-decoded
    const char* http_version;     // "1.1", "1.0"
    const char* query_string;     // after "?", not decoded; null when none
    char remote_ip[48];
    char local_ip[48];
    unsigned short remote_port;
    unsigned short local_port;
    int num_headers;
    struct mg_header {
        const char* name;
        const char* value;
    } http_headers[40];
    char* content;                // request body, or the WebSocket message
    size_t content_len;
    int is_websocket;
    int status_code;              // of the kit's own last reply
    int wsbits;                   // first byte of the last WebSocket frame: FIN and opcode
    void* server_param;           // the server data given at creation
    void* connection_param;       // free for the handler
    void* callback_param;
};

enum mg_event {
    MG_POLL = 100,
    MG_CONNECT,
    MG_AUTH,
    MG_REQUEST,
    MG_REPLY,
    MG_RECV,
    MG_CLOSE,
    MG_WS_HANDSHAKE,
    MG_WS_CONNECT,
    MG_HTTP_ERROR,
};
enum mg_result { MG_FALSE = 0, MG_TRUE = 1, MG_MORE = 2 };

typedef int (*mg_handler_t)(struct mg_connection*, enum mg_event);

enum { WEBSOCKET_OPCODE_CONTINUATION = 0x0, WEBSOCKET_OPCODE_TEXT = 0x1, WEBSOCKET_OPCODE_BINARY = 0x2,
       WEBSOCKET_OPCODE_CONNECTION_CLOSE = 0x8, WEBSOCKET_OPCODE_PING = 0x9, WEBSOCKET_OPCODE_PONG = 0xA };

// serverType 0: HTTP only; 1: WebSocket upgrades accepted. Options start at their
// defaults: no listening port, no document root, "enable_directory_listing" "yes",
// "index_files" "index.html,index.htm,index.shtml,index.cgi,index.php,index.lp",
// "auth_domain" "reader". Null when the kernel objects cannot be made.
struct mg_server* mg_create_server(void* serverData, mg_handler_t handler, int serverType);
// Closes every connection (each gets MG_CLOSE) and the sockets; *server becomes null.
// Only from the polling task, or once it polls no more.
void mg_destroy_server(struct mg_server** server);

// Null when set, else the reason. "listening_port" ("N" or "ADDR:N") binds at once and
// replaces the previous listener; a port that cannot be bound is reported here. Also "document_root", "dav_root", "enable_directory_listing",
// "index_files", "auth_domain".
const char* mg_set_option(struct mg_server* server, const char* name, const char* value);
// The option's value, "" when unset, null for an unknown name.
const char* mg_get_option(const struct mg_server* server, const char* name);
// The port actually bound (the option plus the port offset), 0 when not listening.
int mg_get_listening_port(const struct mg_server* server);

// Runs poll passes, each waiting up to `milliseconds` for activity, until a pass leaves
// 0 or 3 connections open; the count of each pass is kept in pms_poll_reply. Returns 1.
int mg_poll_server(struct mg_server* server, int milliseconds);
// One poll pass; the connections open after it.
int ns_server_poll(struct mg_server* server, int milliseconds);

// Pattern match on a prefix of str: "|" separates alternatives, "?" is any character,
// "*" any run without "/", "**" any run, a final "$" anchors at the end. The length
// matched, or -1.
int mg_match_prefix(const char* pattern, int patternLength, const char* str);

// The value of the first request header of that name (any case), or null.
const char* mg_get_header(const struct mg_connection* conn, const char* name);
// HTTP Basic credentials of the request: 1 with both texts filled (cut to their
// sizes), 0 when the request carries none or they do not decode.
int mg_get_basic_auth(const struct mg_connection* conn, char* user, size_t userSize, char* password,
                      size_t passwordSize);

// Appends to the send buffer; sent at the next poll pass. The send buffer's length.
size_t mg_write(struct mg_connection* conn, const void* data, size_t length);
size_t mg_printf(struct mg_connection* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends and wakes the server's poll at once. The send buffer's length. Any task.
size_t mg_write_immediate(struct mg_connection* conn, const void* data, size_t length);

// One unmasked WebSocket frame (FIN set); nothing, and 0, unless the connection is an
// established WebSocket session. A close frame (opcode 8) closes the connection once
// its send buffer is empty. The send buffer's length. Any task.
size_t mg_websocket_write(struct mg_connection* conn, int opcode, const char* data, size_t length, int immediate);
size_t mg_websocket_printf(struct mg_connection* conn, int opcode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// 1 for an established WebSocket session, else 0.
int mg_connection_status(const struct mg_connection* conn);
// Tells `old` that `replacement` took its place: a close frame with code 4000 and the
// text `Session closed by "ADDR:PORT"` naming the replacement.
void mg_websocket_closed_by_peer(struct mg_connection* old, struct mg_connection* replacement);
// Checks the payloads of a buffer of outgoing final text frames with the text checker
// (mg_set_text_checker); 1 when none fails, none is found or the length is 0 or less.
int mg_check_utf8_encoding(const char* buffer, int length);
void mg_set_text_checker(int (*checker)(const char* text, int length));

// Makes the server's poll return at once (an empty control message).
void ns_server_wakeup_ex_now(struct mg_server* server);
// Runs callback(server, copy of data) in the polling task and waits until it has run;
// nothing when length is 8192 or more or data is null. 1 when it ran.
int ns_server_wakeup_ex(struct mg_server* server, void (*callback)(struct mg_server*, void*), const void* data,
                        size_t length);

// A task of the kit: `priority` is the kernel priority, 100,000-byte stack. The task id
// as a pointer, null when it could not be started.
void* ns_start_thread(void* (*function)(void*), void* argument, const char* name, int priority);
void* mg_start_thread(void* (*function)(void*), void* argument, const char* name, int priority);

// Switches of the send path (target shell).
extern int g_UseNsSocketChunks;                 // 0: one send per write; else chunks
extern int g_NsSocketChunkSize;                 // largest chunk, 25,000
extern int g_NsSocketChunkDwell;                // ticks after each chunk, 2; negative: none
extern uint8_t g_MongooseDynamicPacketSizeEnabled;   // shrink chunks when sending is slow
extern int g_DebugNsWriteSocket;
extern int g_InstrumentIOBufLifeCycle;
extern int pms_poll_reply;                      // connections after the last pass
// The smallest chunk a slow link shrinks to, so that a write always moves on.
constexpr int NS_MIN_SOCKET_CHUNK = 1460;
