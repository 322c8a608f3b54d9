// The kit's server: listener, control socket pair, connections, the poll pass, HTTP
// request parsing and the kit's own replies.
#include <fcntl.h>
#include <poll.h>
#include <semLib.h>
#include <stdio.h>
#include <taskLib.h>
#include <vx/board_options.h>
#include <vx/kernel.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <memory>

#include "web/web_internal.h"

// One polling task drives everything: ns_server_poll waits on the control pair, the listener and
// the connections, then reads, parses, answers, sends and closes. Received bytes pass through the
// parser's callbacks into a connection's strings, and handleRequest shows these to the handler,
// whose writes fill the send buffer that flushConn empties. Steps tell each other about a
// connection through its flags, and a pass frees connections only in its last loop, when its other
// steps are done with them. Other tasks get in by appending to a send buffer or by a datagram on
// the control pair; the connection list and the parser state have no lock.
struct mg_server {
    mgk::Server impl;
};

namespace mgk {

// Null passes through, so the public functions need to test just the result.
Server* serverOf(mg_server* s) { return s ? &s->impl : nullptr; }
const Server* serverOf(const mg_server* s) { return s ? &s->impl : nullptr; }

// The pointer refers to the live entry: a later mg_set_option changes the text behind it. Callers
// that dereference the result unchecked rely on mg_create_server having entered the name.
const std::string* option(const Server* s, const char* name) {
    for (const auto& o : s->options)
        if (o.first == name) return &o.second;
    return nullptr;
}

void raise(Conn* c, mg_event event, int* result) {
    Server* s = serverOf(c->server);
    // Without a handler the answer is MG_FALSE, which for MG_AUTH leads to a 401.
    int r = s->handler ? s->handler(&c->pub, event) : MG_FALSE;
    if (result) *result = r;
}

std::string httpDate(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[64];
    // Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

void sendError(Conn* c, int status, const char* reason, const char* extraHeaders) {
    char head[512];
    // The reason serves as status text and as body. Each extra header must bring its own line end,
    // because the format adds only the blank line that closes the head. Whether the connection
    // closes afterwards is left to the caller's flags.
    int n = snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n%s\r\n",
                     status, reason, std::strlen(reason), extraHeaders);
    c->pub.status_code = status;
    // snprintf reports the length it wanted, which can exceed the array; the limit keeps the write
    // inside it.
    mg_write(&c->pub, head, static_cast<size_t>(std::min<int>(n, sizeof head - 1)));
    mg_write(&c->pub, reason, std::strlen(reason));
}

namespace {

// The layout of a callback request on the control pair. Both ends are in this process, so a
// function pointer can travel in it. The data comes last so that only its used part is sent.
struct CtlMsg {
    void (*callback)(mg_server*, void*);
    size_t length;
    char data[8192];
};
// The bytes ahead of the data: 16 with 8-byte pointers and sizes, so 10 bytes of data make a
// datagram of 26.
constexpr size_t kCtlHead = offsetof(CtlMsg, data);

// Must match the entries made in mg_create_server: mg_set_option updates existing entries and adds
// none.
const char* const kOptionNames[] = {"listening_port", "document_root", "dav_root", "enable_directory_listing",
                                    "index_files", "auth_domain"};

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void addressText(const sockaddr_in& a, char* ip, size_t size, unsigned short* port) {
    inet_ntop(AF_INET, &a.sin_addr, ip, static_cast<socklen_t>(size));
    *port = ntohs(a.sin_port);
}

// --- HTTP parsing ---------------------------------------------------------------------------

void pushHeader(Conn* c) {
    // Stores the header collected so far. The parser may deliver names and values in pieces, so a
    // header is known to be finished only when the next name starts or the headers end. Without
    // the test, a request with no headers would gain an empty one.
    if (!c->field.empty() || c->inValue) c->headers.emplace_back(c->field, c->value);
    c->field.clear();
    c->value.clear();
    c->inValue = false;
}

// The strings are reused for the next request on the connection, so header and body pointers the
// handler saw for the previous one end here.
int onMessageBegin(http_parser* p) {
    Conn* c = static_cast<Conn*>(p->data);
    c->url.clear();
    c->field.clear();
    c->value.clear();
    c->body.clear();
    c->headers.clear();
    c->inValue = false;
    c->tooLarge = false;
    return 0;
}
int onUrl(http_parser* p, const char* at, size_t n) {
    // Appended, because a long target can arrive over several reads.
    static_cast<Conn*>(p->data)->url.append(at, n);
    return 0;
}
int onHeaderField(http_parser* p, const char* at, size_t n) {
    Conn* c = static_cast<Conn*>(p->data);
    if (c->inValue) pushHeader(c);
    c->field.append(at, n);
    return 0;
}
int onHeaderValue(http_parser* p, const char* at, size_t n) {
    Conn* c = static_cast<Conn*>(p->data);
    c->value.append(at, n);
    c->inValue = true;
    return 0;
}
int onHeadersComplete(http_parser* p) {
    Conn* c = static_cast<Conn*>(p->data);
    // No further name follows the last header, so it is stored here.
    pushHeader(c);
    c->method = http_method_str(static_cast<http_method>(p->method));
    c->keepAlive = http_should_keep_alive(p) != 0;
    // A 41st header exceeds the array in the handler's view and makes the request a 413.
    if (c->headers.size() > sizeof c->pub.http_headers / sizeof c->pub.http_headers[0]) c->tooLarge = true;
    // ULLONG_MAX is the parser's mark for a missing Content-Length, not a size. Such bodies,
    // chunked ones for instance, are measured in onBody as they arrive.
    if (p->content_length != ULLONG_MAX && p->content_length > kMaxBody) c->tooLarge = true;
    // A client that waits for leave to send its body (curl does for larger uploads).
    for (const auto& h : c->headers) {
        // The interim reply is queued before the body has arrived and leaves with the flush of the
        // same poll pass.
        if (strcasecmp(h.first.c_str(), "Expect") == 0 && strcasecmp(h.second.c_str(), "100-continue") == 0 &&
            !c->tooLarge && p->http_major == 1 && p->http_minor >= 1) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            mg_write(&c->pub, kContinue, sizeof kContinue - 1);
        }
    }
    return 0;
}
int onBody(http_parser* p, const char* at, size_t n) {
    Conn* c = static_cast<Conn*>(p->data);
    // Tested before the append, so the stored body stays within the limit. The rest of an
    // oversized body is still parsed, but dropped.
    if (c->body.size() + n > kMaxBody) c->tooLarge = true;
    if (!c->tooLarge) c->body.append(at, n);
    return 0;
}
int onMessageComplete(http_parser* p) {
    Conn* c = static_cast<Conn*>(p->data);
    // processHttp looks for this flag after the parser returns. The pause comes back as
    // HPE_PAUSED, which it treats as success.
    c->flags |= CF_REQUEST_READY;
    http_parser_pause(p, 1);   // one request at a time: the rest waits in the buffer
    return 0;
}

const http_parser_settings kSettings = [] {
    // Zeroed first: callbacks left null are skipped by the parser.
    http_parser_settings s{};
    s.on_message_begin = onMessageBegin;
    s.on_url = onUrl;
    s.on_header_field = onHeaderField;
    s.on_header_value = onHeaderValue;
    s.on_headers_complete = onHeadersComplete;
    s.on_body = onBody;
    s.on_message_complete = onMessageComplete;
    return s;
}();

// Either case is accepted: "B" gives 11. Other characters give -1.
int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// The path of a request target, percent-decoded; false for a path that could leave the
// folder it names: a ".." segment, a backslash, a zero byte, a bad escape, no leading "/".
bool decodePath(const std::string& raw, std::string* out) {
    out->clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        char ch = raw[i];
        if (ch == '%') {
            // Both digits must exist. In "/%41" the sign is at 1 and the size is 4, so the escape
            // decodes to "A"; "/%4" is refused.
            if (i + 2 >= raw.size()) return false;
            int hi = hexDigit(raw[i + 1]), lo = hexDigit(raw[i + 2]);
            if (hi < 0 || lo < 0) return false;
            ch = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so "%5C" and "%00" are refused like the raw characters.
        if (ch == '\0' || ch == '\\') return false;
        out->push_back(ch);
    }
    if (out->empty() || (*out)[0] != '/') return false;
    size_t start = 1;
    // Looks at whole segments of the decoded path. "/a/.." has the segments "a" and "..", and is
    // refused; "/a..b" passes. Escaped dots have been decoded by now and count as well.
    while (start <= out->size()) {
        size_t end = out->find('/', start);
        if (end == std::string::npos) end = out->size();
        if (out->compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

void fillRequest(Conn* c) {
    // The view points into the connection's own strings and copies nothing, so those must stay
    // unchanged while the handler runs. decodePath must have filled path before.
    mg_connection& pub = c->pub;
    size_t q = c->url.find('?');
    std::string rawPath = c->url.substr(0, q);
    c->query = q == std::string::npos ? std::string() : c->url.substr(q + 1);
    c->version = std::to_string(c->parser.http_major) + "." + std::to_string(c->parser.http_minor);
    pub.request_method = c->method.c_str();
    pub.uri = c->path.c_str();
    pub.http_version = c->version.c_str();
    // "/a?" gives an empty query, "/a" a null one.
    pub.query_string = q == std::string::npos ? nullptr : c->query.c_str();
    pub.num_headers = static_cast<int>(c->headers.size());
    for (size_t i = 0; i < c->headers.size(); ++i)
        pub.http_headers[i] = {c->headers[i].first.c_str(), c->headers[i].second.c_str()};
    // Null for an empty body. Otherwise a zero byte follows the content, since it lies in a
    // std::string.
    pub.content = c->body.empty() ? nullptr : c->body.data();
    pub.content_len = c->body.size();
}

void handleRequest(Conn* c) {
    Server* s = serverOf(c->server);
    if (c->tooLarge) {
        // fillRequest is skipped on this way out, so uri gets an empty text instead of keeping its
        // earlier value.
        c->pub.uri = "";
        sendError(c, 413, "Payload Too Large");
        c->flags |= CF_CLOSE_AFTER_SEND;
        return;
    }
    size_t q = c->url.find('?');
    if (!decodePath(c->url.substr(0, q), &c->path)) {
        sendError(c, 400, "Bad Request");
        c->flags |= CF_CLOSE_AFTER_SEND;
        return;
    }
    fillRequest(c);
    // Upgrades branch off before MG_AUTH is raised; the handler has its say about them at
    // MG_WS_HANDSHAKE.
    if (s->type == 1 && isUpgradeRequest(c)) {
        upgrade(c);
        return;
    }
    // An upgrade this server does not do: answered as an ordinary request, then closed,
    // since what follows on the connection is not HTTP.
    if (c->parser.upgrade) c->keepAlive = false;
    int allowed = MG_FALSE;
    raise(c, MG_AUTH, &allowed);
    if (allowed == MG_FALSE) {
        std::string challenge = "WWW-Authenticate: Basic realm=\"" + *option(s, "auth_domain") + "\"\r\n";
        sendError(c, 401, "Unauthorized", challenge.c_str());
    } else {
        int handled = MG_FALSE;
        raise(c, MG_REQUEST, &handled);
        // Any result other than MG_FALSE, MG_MORE included, means that the kit adds nothing to the
        // reply.
        if (handled == MG_FALSE) {
            if (option(s, "document_root")->empty()) sendError(c, 404, "Not Found");
            else serveStatic(c);
        }
    }
    // Takes effect once the queued reply, and a file behind it, has gone out. A 401 or 404 by
    // itself leaves a keep-alive connection open.
    if (!c->keepAlive) c->flags |= CF_CLOSE_AFTER_SEND;
}

// Parses what arrived and handles complete requests, one at a time: the next waits
// while a file of the previous one is still being sent.
void processHttp(Conn* c) {
    for (;;) {
        // Asked again in each round, because handling a request can start a file, order a close or
        // turn the connection into a WebSocket session.
        if (c->fileFd >= 0 || (c->flags & (CF_CLOSE_AFTER_SEND | CF_CLOSE_NOW)) || c->pub.is_websocket) return;
        size_t len = c->recv.len;
        if (len == 0) return;
        // Parses in place. The callbacks copy what they keep, so the used bytes can be dropped
        // right after.
        size_t used = http_parser_execute(&c->parser, &kSettings, c->recv.buf, len);
        http_errno err = HTTP_PARSER_ERRNO(&c->parser);
        if (err != HPE_OK && err != HPE_PAUSED) {
            c->url.clear();
            // The parser cannot find the start of another request after an error, so the
            // connection ends with this reply.
            sendError(c, 400, "Bad Request");
            c->flags |= CF_CLOSE_AFTER_SEND;
            return;
        }
        // Lifted at once, or the next call would stop before reading anything.
        if (err == HPE_PAUSED) http_parser_pause(&c->parser, 0);
        bool upgraded = c->parser.upgrade != 0;
        // Comes before the request is handled, so that the buffer starts with the first byte after
        // it. For two requests of 100 and 80 bytes read together, this drops 100 and the next
        // round parses 80. After an upgrade, frames that arrived along with the request are at the
        // front for readFrames.
        iobuf_remove(&c->recv, std::min(used, c->recv.len));
        if (!(c->flags & CF_REQUEST_READY)) {
            if (used < len && !upgraded) continue;
            return;   // a partial request: wait for more
        }
        c->flags &= ~CF_REQUEST_READY;
        handleRequest(c);
        if (c->pub.is_websocket) {
            readFrames(c);
            return;
        }
        if (upgraded) return;
    }
}

// --- connections ----------------------------------------------------------------------------

void closeConn(Server* s, size_t index) {
    // MG_CLOSE comes first, while the handler can still use the whole connection; file, socket and
    // buffers go after it. Erasing shifts later connections down by one, so callers that close
    // several work from the back.
    Conn* c = s->conns[index];
    raise(c, MG_CLOSE);
    closeFile(c);
    if (c->sock >= 0) ::close(c->sock);
    iobuf_destroy(&c->recv);
    iobuf_destroy(&c->send);
    s->conns.erase(s->conns.begin() + static_cast<long>(index));
    delete c;
}

void acceptAll(mg_server* server) {
    Server* s = serverOf(server);
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // The listener does not block, so the loop ends when no connection is waiting. Other
        // failures end it too, and the next pass tries again.
        int fd = accept4(s->listenSock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // Accepted and then closed, because a connection left in the queue would make each poll
        // return at once.
        if (s->conns.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        int on = 1;
        // Small replies and frames go out without waiting for earlier data to be acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The list holds pointers, so a connection keeps its address while the list grows, and
        // handlers can store it.
        Conn* c = new Conn;
        c->server = server;
        c->sock = fd;
        // Left at 0, the connection would count as idle as soon as the clock is past 60 seconds.
        c->lastActive = vxClockNs();
        c->pub.server_param = s->serverData;
        addressText(peer, c->pub.remote_ip, sizeof c->pub.remote_ip, &c->pub.remote_port);
        sockaddr_in local{};
        // accept4 has overwritten the length, which is both input and output.
        len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        addressText(local, c->pub.local_ip, sizeof c->pub.local_ip, &c->pub.local_port);
        // Size 0 makes the lock but allocates nothing until data comes.
        iobuf_init(&c->recv, 0);
        iobuf_init(&c->send, 0);
        http_parser_init(&c->parser, HTTP_REQUEST);
        // The parser callbacks find their connection through this pointer.
        c->parser.data = c;
        s->conns.push_back(c);
    }
}

void readConn(Conn* c) {
    char buf[kRecvSlice];
    // At most 4 times 16 KiB per pass, so that one busy sender cannot hold up the other
    // connections. What remains keeps the socket readable for the next pass.
    for (int round = 0; round < 4; ++round) {
        ssize_t n = recv(c->sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            iobuf_append(&c->recv, buf, static_cast<size_t>(n));
            c->lastActive = vxClockNs();
            // A short read means that the socket is empty for now, which saves another call.
            if (static_cast<size_t>(n) < sizeof buf) return;
            continue;
        }
        // 0 means the peer has closed its side. "Nothing there yet" and an interrupted call leave
        // the connection open.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c->flags |= CF_CLOSE_NOW;
        return;
    }
}

void flushConn(Conn* c) {
    // The limit on rounds bounds the time one fast receiver of a large file can take from a pass.
    for (int round = 0; round < 64; ++round) {
        // Held from reading the length until the sent bytes are removed: an append from another
        // task could otherwise move the data during the send.
        iobuf_lock(&c->send);
        size_t len = c->send.len;
        int sent = 0;
        if (len > 0) {
            // send_to_socket takes an int, so a larger buffer is sent in parts of at most 1 GiB.
            sent = send_to_socket(c->sock, c->send.buf, static_cast<int>(std::min<size_t>(len, 1u << 30)));
            if (sent > 0) {
                iobuf_remove(&c->send, static_cast<size_t>(sent));
                c->lastActive = vxClockNs();
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                c->flags |= CF_CLOSE_NOW;
            }
        }
        iobuf_unlock(&c->send);
        if (c->flags & CF_CLOSE_NOW) return;
        // Refills the buffer from the file, after the lock is released, for the next round to
        // send.
        if (c->fileFd >= 0) pumpFile(c);
        // Stops when the socket takes no more or nothing is left. The rest waits for POLLOUT,
        // which the poll pass requests while bytes or a file remain.
        if (sent <= 0 || iobuf_length(&c->send) == 0) return;
    }
}

void readControl(mg_server* server) {
    Server* s = serverOf(server);
    // On the heap, as the record is over 8 KB.
    auto held = std::make_unique<CtlMsg>();
    CtlMsg& msg = *held;
    for (;;) {
        ssize_t n = recv(s->ctl[0], &msg, sizeof msg, MSG_DONTWAIT);
        if (n < 0) return;
        // One-byte wake-ups fail the length test and are dropped: making poll return was their
        // whole purpose. The fields are looked at only once the datagram is known to contain them.
        if (static_cast<size_t>(n) >= kCtlHead && msg.callback && msg.length == static_cast<size_t>(n) - kCtlHead) {
            msg.callback(server, msg.data);
            // Sent after the callback has returned, which is what ns_server_wakeup_ex waits for.
            char ack = 1;
            send(s->ctl[0], &ack, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
}

}  // namespace
}  // namespace mgk

using namespace mgk;

mg_server* mg_create_server(void* serverData, mg_handler_t handler, int serverType) {
    auto* server = new mg_server;
    Server* s = &server->impl;
    s->serverData = serverData;
    s->handler = handler;
    s->type = serverType;
    s->ctlLock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    // Datagrams keep their boundaries, so a wake-up byte never runs into a callback message.
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, s->ctl) != 0 || !s->ctlLock) {
        if (s->ctlLock) semDelete(static_cast<SEM_ID>(s->ctlLock));
        delete server;
        return nullptr;
    }
    // Just the polling end. The other end stays blocking, because ns_server_wakeup_ex waits there
    // for its acknowledgement.
    setNonBlocking(s->ctl[0]);
    s->options = {{"listening_port", ""},
                  {"document_root", ""},
                  {"dav_root", ""},
                  {"enable_directory_listing", "yes"},
                  {"index_files", "index.html,index.htm,index.shtml,index.cgi,index.php,index.lp"},
                  {"auth_domain", "reader"}};
    return server;
}

void mg_destroy_server(mg_server** server) {
    if (!server || !*server) return;
    // Connections are closed before the sockets and the lock go, so their MG_CLOSE handlers still
    // see a working server. Taking the last one each time moves no others.
    Server* s = serverOf(*server);
    while (!s->conns.empty()) closeConn(s, s->conns.size() - 1);
    if (s->listenSock >= 0) ::close(s->listenSock);
    for (int fd : s->ctl)
        if (fd >= 0) ::close(fd);
    if (s->ctlLock) semDelete(static_cast<SEM_ID>(s->ctlLock));
    delete *server;
    *server = nullptr;
}

const char* mg_set_option(mg_server* server, const char* name, const char* value) {
    Server* s = serverOf(server);
    if (!s || !name) return "no server";
    if (std::find_if(std::begin(kOptionNames), std::end(kOptionNames),
                     [&](const char* n) { return std::strcmp(n, name) == 0; }) == std::end(kOptionNames))
        return "No such option";
    std::string text = value ? value : "";
    if (std::strcmp(name, "listening_port") == 0) {
        // Shared by all calls: the returned text holds until the next listening port error.
        static char error[160];
        std::string address = "0.0.0.0", port = text;
        size_t colon = text.rfind(':');
        if (colon != std::string::npos) {
            address = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
        char* end = nullptr;
        // With an offset of 1000, "80" binds 1080. The option keeps the text "80", while
        // mg_get_listening_port reports 1080.
        long base = std::strtol(port.c_str(), &end, 10);
        // Port 0 takes any free port (tests); the others are shifted by the port offset.
        long number = base == 0 ? 0 : base + vxBoardOptions().portOffset;
        in_addr addr{};
        // Text after the digits, as in "80x", leaves end short of the terminator and is refused.
        // The upper limit applies to the shifted number.
        if (port.empty() || *end || base < 0 || number > 65535 || inet_pton(AF_INET, address.c_str(), &addr) != 1) {
            snprintf(error, sizeof error, "invalid listening port \"%s\"", text.c_str());
            return error;
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        // Lets a restarted server bind its port while old connections on it are still timing out.
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(number));
        a.sin_addr = addr;
        // The old listener is closed only after the new one works, so a failure leaves the server
        // listening as before and the option unchanged.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 32) != 0) {
            snprintf(error, sizeof error, "cannot listen on port %ld: %s", number, std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return error;
        }
        if (s->listenSock >= 0) ::close(s->listenSock);
        s->listenSock = fd;
        socklen_t len = sizeof a;
        // Learns the port the kernel picked when 0 was asked for.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        s->listenPort = ntohs(a.sin_port);
    }
    for (auto& o : s->options)
        if (o.first == name) o.second = text;
    return nullptr;
}

const char* mg_get_option(const mg_server* server, const char* name) {
    const Server* s = serverOf(server);
    if (!s || !name) return nullptr;
    const std::string* v = option(s, name);
    // Points at the stored text, so it holds only until the option is set again.
    return v ? v->c_str() : nullptr;
}

int mg_get_listening_port(const mg_server* server) {
    const Server* s = serverOf(server);
    return s && s->listenSock >= 0 ? s->listenPort : 0;
}

int ns_server_poll(mg_server* server, int milliseconds) {
    Server* s = serverOf(server);
    if (!s) return 0;
    // Lets ns_server_wakeup_ex recognise a call made from the polling task itself.
    s->pollTask = reinterpret_cast<void*>(taskIdSelf());
    std::vector<pollfd> fds;
    // The order matters below: control socket at 0, the listener, if there is one, at 1, then the
    // connections in list order from first.
    fds.push_back({s->ctl[0], POLLIN, 0});
    if (s->listenSock >= 0) fds.push_back({s->listenSock, POLLIN, 0});
    size_t first = fds.size();
    for (Conn* c : s->conns) {
        short events = POLLIN;
        // Requested only while there is something to send; a socket with room would otherwise make
        // each poll return at once.
        if (iobuf_length(&c->send) > 0 || c->fileFd >= 0) events |= POLLOUT;
        fds.push_back({c->sock, events, 0});
    }
    poll(fds.data(), fds.size(), milliseconds);
    // Runs before the connections are served, so what a callback writes goes out in this pass.
    if (fds[0].revents & POLLIN) readControl(server);
    if (s->listenSock >= 0 && (fds[1].revents & POLLIN)) acceptAll(server);

    // Connections accepted in this pass are not in fds; they are read at the next one.
    for (size_t i = 0; i < s->conns.size(); ++i) {
        Conn* c = s->conns[i];
        short revents = first + i < fds.size() ? fds[first + i].revents : 0;
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            readConn(c);
            if (c->pub.is_websocket) readFrames(c);
            else processHttp(c);
        }
        // Tried without waiting for POLLOUT, so a reply queued just above leaves in the same pass.
        if (!(c->flags & CF_CLOSE_NOW)) flushConn(c);
        if (!(c->flags & CF_CLOSE_NOW) && c->fileFd < 0 && iobuf_length(&c->send) == 0 && !c->pub.is_websocket) {
            processHttp(c);   // requests that waited behind a file
            flushConn(c);
        }
        // Receiving and sending both renew lastActive. WebSocket sessions may stay silent for as
        // long as they like.
        if (!c->pub.is_websocket && vxClockNs() > c->lastActive + kIdleCloseNs) c->flags |= CF_CLOSE_NOW;
    }
    // From the back, because closeConn removes the entry and shifts those behind it.
    for (size_t i = s->conns.size(); i-- > 0;) {
        Conn* c = s->conns[i];
        bool drained = iobuf_length(&c->send) == 0 && c->fileFd < 0;
        if ((c->flags & CF_CLOSE_NOW) || ((c->flags & CF_CLOSE_AFTER_SEND) && drained)) closeConn(s, i);
    }
    return static_cast<int>(s->conns.size());
}

int mg_poll_server(mg_server* server, int milliseconds) {
    int n;
    do {
        n = ns_server_poll(server, milliseconds);
        pms_poll_reply = n;
    } while (n != 0 && n != 3);
    return 1;
}

namespace {

int matchPattern(const char* pat, int plen, const char* str) {
    const char* bar = static_cast<const char*>(std::memchr(pat, '|', static_cast<size_t>(plen)));
    if (bar) {
        // The first alternative that matches at least one character wins, not the longest: "a|ab"
        // on "ab" gives 1.
        int r = matchPattern(pat, static_cast<int>(bar - pat), str);
        return r > 0 ? r : matchPattern(bar + 1, plen - static_cast<int>(bar - pat) - 1, str);
    }
    int i = 0, j = 0;
    for (; i < plen; ++i, ++j) {
        if (pat[i] == '?' && str[j] != '\0') continue;
        if (pat[i] == '$') return str[j] == '\0' ? j : -1;
        if (pat[i] == '*') {
            ++i;
            bool any = i < plen && pat[i] == '*';
            if (any) ++i;
            int run = static_cast<int>(any ? std::strlen(str + j) : std::strcspn(str + j, "/"));
            if (i == plen) return j + run;
            int r;
            do {
                // Tries the longest run first and shortens it until the rest of the pattern fits.
                // For "**.js$" on "/x/app.js" the run shrinks from 9 to 6, the rest matches 3, and
                // the result is 9. A single "*" cannot pass the leading slash there and gives -1.
                r = matchPattern(pat + i, plen - i, str + j + run);
            } while (r == -1 && run-- > 0);
            return r == -1 ? -1 : j + run + r;
        }
        // Letters match in either case. The end of str differs from any pattern character, so the
        // scan cannot run past it.
        if (std::tolower(static_cast<unsigned char>(pat[i])) != std::tolower(static_cast<unsigned char>(str[j])))
            return -1;
    }
    // The pattern is used up, but str may go on: "/a" on "/abc" gives 2.
    return j;
}

int base64Value(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

}  // namespace

int mg_match_prefix(const char* pattern, int patternLength, const char* str) {
    if (!pattern || !str || patternLength < 0) return -1;
    return matchPattern(pattern, patternLength, str);
}

const char* mg_get_header(const mg_connection* conn, const char* name) {
    if (!conn || !name) return nullptr;
    for (int i = 0; i < conn->num_headers; ++i)
        if (strcasecmp(conn->http_headers[i].name, name) == 0) return conn->http_headers[i].value;
    return nullptr;
}

int mg_get_basic_auth(const mg_connection* conn, char* user, size_t userSize, char* password, size_t passwordSize) {
    const char* h = mg_get_header(conn, "Authorization");
    if (!h || strncasecmp(h, "Basic ", 6) != 0 || !user || !password || !userSize || !passwordSize) return 0;
    std::string decoded;
    unsigned acc = 0;
    int bits = 0;
    for (const char* p = h + 6; *p && *p != '='; ++p) {
        if (*p == ' ') continue;
        int v = base64Value(*p);
        if (v < 0) return 0;
        // Each character adds 6 bits, and a byte is taken whenever 8 are there. "YTpi" has the
        // values 24, 19, 41 and 34 and yields "a", ":" and "b". Bits shifted out at the top were
        // used before.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            decoded.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Split at the first colon, so a password may contain further ones.
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return 0;
    snprintf(user, userSize, "%s", decoded.substr(0, colon).c_str());
    snprintf(password, passwordSize, "%s", decoded.substr(colon + 1).c_str());
    return 1;
}

size_t mg_write(mg_connection* conn, const void* data, size_t length) {
    if (!conn) return 0;
    Conn* c = connOf(conn);
    // Data for a connection about to be closed is dropped, and the length returned then does not
    // grow.
    if (!(c->flags & CF_CLOSE_NOW)) iobuf_append(&c->send, data, length);
    return iobuf_length(&c->send);
}

size_t mg_printf(mg_connection* conn, const char* format, ...) {
    char local[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(local, sizeof local, format, ap);
    va_end(ap);
    if (n < 0) return 0;
    if (static_cast<size_t>(n) < sizeof local) return mg_write(conn, local, static_cast<size_t>(n));
    // One byte more for the terminator, which is not sent.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first formatting used up the argument list, so it is started again.
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    return mg_write(conn, big.data(), static_cast<size_t>(n));
}

size_t mg_write_immediate(mg_connection* conn, const void* data, size_t length) {
    if (!conn) return 0;
    // Append first, then wake: the other way round, the poll could look at the buffer too early
    // and go back to waiting.
    size_t n = mg_write(conn, data, length);
    ns_server_wakeup_ex_now(connOf(conn)->server);
    return n;
}

void ns_server_wakeup_ex_now(mg_server* server) {
    Server* s = serverOf(server);
    if (!s || s->ctl[1] < 0) return;
    // One byte rather than an empty datagram: the chunked write path sends nothing for
    // a length of 0. A full control queue already holds a wake-up.
    char wake = 0;
    // Does not block the caller, even when the queue is full.
    send(s->ctl[1], &wake, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

int ns_server_wakeup_ex(mg_server* server, void (*callback)(mg_server*, void*), const void* data, size_t length) {
    Server* s = serverOf(server);
    if (!s || s->ctl[1] < 0 || !data || !callback || length >= sizeof(CtlMsg::data)) return 0;
    // The polling task runs the callback directly: waiting for an acknowledgement that only it can
    // send would never end.
    if (s->pollTask == reinterpret_cast<void*>(taskIdSelf())) {
        std::string copy(static_cast<const char*>(data), length);
        callback(server, copy.data());
        return 1;
    }
    auto held = std::make_unique<CtlMsg>();
    CtlMsg& msg = *held;
    // Held until the acknowledgement is in, so each caller receives the one for its own message.
    semTake(static_cast<SEM_ID>(s->ctlLock), WAIT_FOREVER);
    msg.callback = callback;
    msg.length = length;
    std::memcpy(msg.data, data, length);
    // The message has to leave as one datagram. At most 16 + 8,191 bytes, it is below the default
    // chunk size, so chunked sending does not split it; a chunk size set lower than the message
    // would.
    int ok = send_to_socket(s->ctl[1], reinterpret_cast<const char*>(&msg), static_cast<int>(kCtlHead + length)) > 0;
    char ack = 0;
    // Wake-ups of other tasks are one byte each and never answered: only the
    // acknowledgement comes back on this side.
    if (ok) ok = recv(s->ctl[1], &ack, 1, 0) == 1;
    semGive(static_cast<SEM_ID>(s->ctlLock));
    return ok;
}
