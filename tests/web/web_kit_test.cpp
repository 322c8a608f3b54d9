// The web kit through its sockets: HTTP/1.1 with keep-alive and pipelining, static
// files and listings, the kit's own refusals, WebSocket sessions and frames, the
// immediate write's wake-up, and the buffers and paced writes under it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tickLib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <web/mongoose.h>
#include <web/net_skeleton.h>

#include "vx_test.h"

namespace {

namespace fs = std::filesystem;

// The kit takes a plain function, which cannot carry captures, so dispatch forwards to this
// replaceable one. It runs on the polling task, and with no handler set each event is answered
// MG_FALSE.
std::function<int(mg_connection*, mg_event)> gHandler;
int dispatch(mg_connection* c, mg_event e) { return gHandler ? gHandler(c, e) : MG_FALSE; }

// What arrived until `done` held, the peer closed, or the deadline passed.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done, int timeoutMs = 5000) {
    // The deadline covers the whole wait: the time left is worked out again before each poll, so a
    // peer that trickles bytes cannot extend it. The text gathered so far is returned in every
    // case, and callers must check whether it is complete.
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done(got)) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The length of the first complete HTTP response in `s` (by Content-Length), 0 if none.
size_t responseLength(const std::string& s) {
    // A Content-Length counts only if it stands before the blank line, so the same words in a body
    // are not mistaken for the header. The 16 skips "Content-Length: ", and stoul stops at the
    // line end. With the blank line found at 34 and a length of 5, the response is complete at 34
    // + 4 + 5 = 43 bytes. Without the header the body is taken as empty.
    size_t head = s.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    size_t cl = s.find("Content-Length: ");
    size_t body = cl != std::string::npos && cl < head ? std::stoul(s.substr(cl + 16)) : 0;
    return s.size() >= head + 4 + body ? head + 4 + body : 0;
}

// May return more than one response if the server sent them together, since whatever has arrived
// is kept.
std::string readResponse(int fd) {
    return readUntil(fd, [](const std::string& s) { return responseLength(s) > 0; });
}

// A recv of 0 is the orderly end of the stream. Unread reply bytes make this false, so callers
// read the reply first; so does a connection still open after five seconds.
bool peerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

// MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a SIGPIPE
// that would end the whole test program.
void sendText(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// A masked client frame.
std::string clientFrame(int opcode, const std::string& payload) {
    // The first byte is the FIN bit and the opcode, the second the mask bit and the length. A ping
    // with "hb" becomes 89 82, the mask 12 34 56 78, then 7A 56, as 'h' (68) XOR 12 is 7A and 'b'
    // (62) XOR 34 is 56.
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        // A length field of 126 announces a two-byte length, high byte first. Payloads must stay
        // within 65535 bytes, as the eight-byte form is not built here.
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// A test calls start, connects clients and ends with finish, which has to run before the fixture
// goes away because the polling task uses its members.
class WebKitTest : public vxtest::KernelTest {
protected:
    mg_server* server = nullptr;
    // Set by the test and read by the polling task; its counterpart, polling, goes the other way
    // and says that the loop has been left. Both are atomic because two tasks touch them.
    std::atomic<bool> stop{false};
    std::atomic<bool> polling{false};
    // The longest a single poll may sleep. A test that wants another value must set it before
    // start.
    int pollMs = 20;
    fs::path root;

    // The handler is a global and would otherwise serve the next test. The folder is removed only
    // where makeRoot created one, since root is empty in the other tests.
    void TearDown() override {
        gHandler = nullptr;
        if (!root.empty()) fs::remove_all(root);
        vxtest::KernelTest::TearDown();
    }

    // A server of the type on any free port, polled by "tPoll" (priority 50).
    void start(int type) {
        server = mg_create_server(const_cast<char*>("test"), dispatch, type);
        ASSERT_NE(server, nullptr);
        // Port 0 lets the system choose, so tests do not collide over a fixed number. The option
        // call returns null on success and an error text otherwise, and the real port is asked for
        // afterwards.
        ASSERT_EQ(mg_set_option(server, "listening_port", "0"), nullptr);
        ASSERT_GT(mg_get_listening_port(server), 0);
        // Set before the task is spawned. Were the task to set it, finish could find it still
        // false and destroy the server while the loop was about to begin.
        polling = true;
        spawn("tPoll", 50, [this] {
            while (!stop) ns_server_poll(server, pollMs);
            polling = false;
        });
    }
    // The order matters: the flag is raised, the wake-up ends a poll that may be sleeping, and the
    // server is destroyed after the loop has reported its end.
    void finish() {
        stop = true;
        ns_server_wakeup_ex_now(server);
        EXPECT_TRUE(waitFor([&] { return !polling; }, 10000));
        mg_destroy_server(&server);
    }
    int connectClient() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(mg_get_listening_port(server)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    // The process id in the name keeps test programs running side by side apart, and leftovers
    // under the same name are removed first. Each file stream is a temporary, so the file is
    // closed and written out by the end of its statement.
    void makeRoot() {
        root = fs::temp_directory_path() / ("webkit-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "sub");
        fs::create_directories(root / "scripts");
        std::ofstream(root / "sub" / "index.html") << "<p>sub</p>";
        // Would do as an index file if scripts were run; the listing test expects its source to be
        // sent as it is.
        std::ofstream(root / "scripts" / "index.php") << "<?php system('x'); ?>";
        std::ofstream(root / "scripts" / "a<b>.txt") << "x";
        // The length is given because the text holds zero bytes; without it the string would end
        // after the "a".
        std::string bytes("a\0b\0c", 5);
        std::ofstream(root / "data.bin", std::ios::binary) << bytes;
        std::string big(1 << 20, '\0');
        // Steps through the 256 byte values, zero included, so a text-style copy that stops at a
        // zero would be noticed.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
        std::ofstream(root / "big.bin", std::ios::binary) << big;
    }
};

// The result is the number of characters matched, or -1. A pattern needs to fit only the
// beginning, so "/api/v1/image" also takes "/api/v1/imagex?x" with 13. Letter case is ignored, "|"
// separates alternatives, "?" stands for one character, "*" stops at a slash, "**" crosses it, and
// "$" demands the end of the text.
TEST(WebKitPattern, MatchPrefix) {
    struct Case {
        const char* pattern;
        const char* str;
        int result;
    } const kCases[] = {
        {"/api/v1/image", "/api/v1/image", 13},   {"/api/v1/image", "/api/v1/imagex?x", 13},
        {"/api/v1/image", "/api/v1/imag", -1},    {"/api/v1/file", "/API/V1/FILE/a", 12},
        {"/a|/b", "/b/c", 2},                    {"/x/*.js", "/x/app.js", 9},
        {"/x/*.js", "/x/y/app.js", -1},          {"/x/**.js", "/x/y/app.js", 11},
        {"/a$", "/a", 2},                        {"/a$", "/ab", -1},
        {"/?b", "/ab", 3},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.str);
        EXPECT_EQ(mg_match_prefix(c.pattern, static_cast<int>(std::strlen(c.pattern)), c.str), c.result);
    }
}

TEST_F(WebKitTest, BuffersAppendExactlyAndIgnoreBadCounts) {
    runTask(100, [&] {
        iobuf io{};
        iobuf_init(&io, 8);
        EXPECT_EQ(io.size, 8u);
        // A count of 0 appends nothing, even with a valid pointer.
        EXPECT_EQ(iobuf_append(&io, "abc", 0), 0u);
        EXPECT_EQ(io.len, 0u);
        EXPECT_EQ(iobuf_append(&io, "abcdef", 6), 6u);
        EXPECT_EQ(io.size, 8u);   // fits: no new allocation
        // Six bytes in use plus four need 10, more than the 8 allocated.
        EXPECT_EQ(iobuf_append(&io, "ghij", 4), 4u);
        EXPECT_EQ(io.size, 10u);   // grown to exactly what is used
        // Asking for more than the 10 bytes held is ignored as a whole instead of emptying the
        // buffer. A count of 0 changes nothing either.
        iobuf_remove(&io, 11);
        iobuf_remove(&io, 0);
        EXPECT_EQ(std::string(io.buf, io.len), "abcdefghij");
        // Bytes leave from the front and the rest moves up, so the buffer works as a queue.
        iobuf_remove(&io, 4);
        EXPECT_EQ(std::string(io.buf, io.len), "efghij");
        iobuf_destroy(&io);
        EXPECT_EQ(io.buf, nullptr);
    });
}

// Without dynamic sizing the chunk is what remains, at most 25000. With it, the elapsed time is
// rounded up to milliseconds, and each one beyond the dwell of 2 takes 12500 off: 2500 µs counts
// as 3 ms and gives 12500. What remains still caps the result, so 1000 bytes come back as 1000
// even after 9 ms.
TEST(WebKitChunks, ChunkSizes) {
    struct Case {
        uint8_t dynamic;
        int remaining;
        uint64_t elapsedUs;
        int chunk;
    } const kCases[] = {
        {0, 60000, 0, 25000},     {0, 10000, 0, 10000},       {0, 60000, 3200, 25000},
        {1, 60000, 1500, 25000},  // 2 ms: not beyond the dwell
        {1, 60000, 2500, 12500},  // 3 ms: one beyond
        {1, 60000, 3200, NS_MIN_SOCKET_CHUNK},   // 4 ms would leave nothing: the floor keeps it moving
        {1, 60000, 1000500, 25000},              // whole seconds are not counted
        {1, 1000, 9000, 1000},
    };
    uint8_t saved = g_MongooseDynamicPacketSizeEnabled;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.elapsedUs);
        g_MongooseDynamicPacketSizeEnabled = c.dynamic;
        // The function takes nanoseconds, while the table is in microseconds.
        EXPECT_EQ(ns_socket_chunk(c.remaining, c.elapsedUs * 1000), c.chunk);
    }
    g_MongooseDynamicPacketSizeEnabled = saved;
}

TEST_F(WebKitTest, ChunkedWritesArePacedAndComplete) {
    runTask(100, [&] {
        int sv[2];
        // SOCK_SEQPACKET keeps the boundaries of each write, so one recv returns exactly one chunk
        // and the sizes can be checked. A stream socket would merge them.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        int size = 1 << 20;
        // Writer and reader are the same task, so the 60000 bytes have to fit into the socket
        // buffers before anything is read. With small buffers the send would have nobody to drain
        // it.
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        std::string data(60000, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
        g_UseNsSocketChunks = 1;
        ULONG before = tickGet();
        EXPECT_EQ(send_to_socket(sv[0], data.data(), static_cast<int>(data.size())), 60000);
        EXPECT_GE(tickGet() - before, 6u);   // a 2-tick pause after each of the three chunks
        std::string got;
        for (int expect : {25000, 25000, 10000}) {
            // Larger than the biggest chunk, because a packet socket cuts off whatever does not
            // fit. MSG_DONTWAIT makes a missing chunk a failed check instead of a hang.
            char buf[30000];
            ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
            EXPECT_EQ(n, expect);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, data);
        // Dynamic sizing on a slow link still sends everything.
        g_MongooseDynamicPacketSizeEnabled = 1;
        // With a dwell of 0 almost any measured time counts as too long, which drives the chunks
        // down. Their sizes now depend on timing, so only the total is compared.
        g_NsSocketChunkDwell = 0;
        EXPECT_EQ(send_to_socket(sv[0], data.data(), static_cast<int>(data.size())), 60000);
        size_t total = 0;
        char buf[30000];
        for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) total += static_cast<size_t>(n);
        EXPECT_EQ(total, data.size());
        g_MongooseDynamicPacketSizeEnabled = 0;
        g_NsSocketChunkDwell = 2;
        g_UseNsSocketChunks = 0;
        close(sv[0]);
        close(sv[1]);
    });
}

TEST_F(WebKitTest, KeepAliveServesPipelinedRequestsInOrder) {
    runTask(100, [&] {
        gHandler = [](mg_connection* c, mg_event e) {
            // Authorisation is asked before the request is handed over; refusing it here would
            // give a 401 in place of the reply.
            if (e == MG_AUTH) return int(MG_TRUE);
            if (e != MG_REQUEST) return int(MG_FALSE);
            // The body is built from content and its length, since the length and not a terminator
            // marks where it ends.
            std::string body = std::string(c->request_method) + " " + c->uri + " " +
                               (c->query_string ? c->query_string : "-") + " " + std::string(c->content, c->content_len);
            mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s", body.size(), body.c_str());
            return int(MG_TRUE);
        };
        start(0);
        int fd = connectClient();
        // Both requests go out in one write, so the second is already waiting when the first is
        // served. The bytes after the first blank line must be kept as the next request.
        sendText(fd, "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /b%20c HTTP/1.1\r\nHost: h\r\n"
                     "Content-Length: 5\r\n\r\nhello");
        std::string got = readUntil(fd, [](const std::string& s) {
            size_t first = responseLength(s);
            return first && responseLength(s.substr(first)) > 0;
        });
        size_t first = responseLength(got);
        ASSERT_GT(first, 0u) << got;
        // The query has been split from the path, and in the reply below %20 has been decoded,
        // giving "/b c".
        EXPECT_NE(got.substr(0, first).find("\r\n\r\nGET /a x=1 "), std::string::npos) << got;
        EXPECT_EQ(got.substr(first).substr(0, 9), "HTTP/1.1 ");   // nothing between the replies
        EXPECT_NE(got.substr(first).find("\r\n\r\nPOST /b c - hello"), std::string::npos) << got;
        // The connection stays open for a third.
        sendText(fd, "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_NE(readResponse(fd).find("GET /c"), std::string::npos);
        close(fd);
        // HTTP/1.0 without keep-alive ends after its reply.
        fd = connectClient();
        sendText(fd, "GET /d HTTP/1.0\r\n\r\n");
        EXPECT_NE(readResponse(fd).find("GET /d"), std::string::npos);
        EXPECT_TRUE(peerClosed(fd));
        close(fd);
        finish();
    });
}

TEST_F(WebKitTest, StaticFilesListingsAndRefusals) {
    makeRoot();
    runTask(100, [&] {
        // Authorisation passes but requests are declined, which leaves it to the kit to answer
        // from the document root.
        gHandler = [](mg_connection*, mg_event e) { return e == MG_AUTH ? int(MG_TRUE) : int(MG_FALSE); };
        start(0);
        ASSERT_EQ(mg_set_option(server, "document_root", root.c_str()), nullptr);
        struct Case {
            const char* request;
            const char* status;
            const char* contains;
        } const kCases[] = {
            {"GET /sub/ HTTP/1.1", "200 OK", "<p>sub</p>"},
            {"GET /sub HTTP/1.1", "301 Moved Permanently", "Location: /sub/\r\n"},
            // index.php is never run or picked as the index: the folder is listed.
            {"GET /scripts/ HTTP/1.1", "200 OK", "<a href=\"index.php\">index.php</a>"},
            {"GET /scripts/ HTTP/1.1", "200 OK", "a&lt;b&gt;.txt"},
            {"GET /scripts/index.php HTTP/1.1", "200 OK", "<?php system('x'); ?>"},
            {"GET /data.bin HTTP/1.1", "200 OK", "Content-Type: application/octet-stream\r\n"},
            {"HEAD /data.bin HTTP/1.1", "200 OK", "Content-Length: 5\r\n"},
            {"GET /missing.txt HTTP/1.1", "404 Not Found", ""},
            {"GET /../etc/passwd HTTP/1.1", "400 Bad Request", ""},
            {"GET /sub/%2e%2e/%2e%2e/etc/passwd HTTP/1.1", "400 Bad Request", ""},
            {"GET /sub/..%5c..%5cx HTTP/1.1", "400 Bad Request", ""},
            {"GET /a%zz HTTP/1.1", "400 Bad Request", ""},
            {"DELETE /data.bin HTTP/1.1", "405 Method Not Allowed", ""},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.request);
            int fd = connectClient();
            sendText(fd, std::string(c.request) + "\r\nHost: h\r\n\r\n");
            // A HEAD reply announces Content-Length 5 but sends no body. Waiting for a full
            // response would run into the timeout, so reading stops at the blank line.
            std::string got = std::string(c.request).rfind("HEAD", 0) == 0
                                  ? readUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != s.npos; })
                                  : readResponse(fd);
            // Nine is the length of "HTTP/1.1 ", so the comparison covers the version, the code
            // and the reason text. An empty contains matches any reply, which leaves such rows to
            // the status check alone.
            EXPECT_EQ(got.substr(0, 9 + std::strlen(c.status)), std::string("HTTP/1.1 ") + c.status) << got;
            EXPECT_NE(got.find(c.contains), std::string::npos) << got;
            close(fd);
        }
        // File bytes come whole, zero bytes and all, also past the first slice.
        int fd = connectClient();
        sendText(fd, "GET /data.bin HTTP/1.1\r\nHost: h\r\n\r\nGET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string got = readUntil(fd, [](const std::string& s) {
            size_t first = responseLength(s);
            return first && responseLength(s.substr(first)) > 0;
        }, 10000);
        size_t first = responseLength(got);
        ASSERT_GT(first, 0u);
        // The first reply ends with the file's five bytes; if it had been cut at a zero byte, the
        // split between the two replies would be off.
        EXPECT_EQ(got.substr(first - 5, 5), std::string("a\0b\0c", 5));
        std::string second = got.substr(first);
        std::ifstream in(root / "big.bin", std::ios::binary);
        std::string big((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Stops the test on a short reply, since the subtraction below would otherwise wrap
        // around.
        ASSERT_GT(second.size(), big.size());
        // Compared through EXPECT_TRUE so that a mismatch does not print a megabyte of binary
        // data.
        EXPECT_TRUE(second.substr(second.size() - big.size()) == big);
        close(fd);
        finish();
    });
}

TEST_F(WebKitTest, RefusedAuthorisationGetsABasicChallenge) {
    runTask(100, [&] {
        // Static because the handler captures nothing. It refuses every request, with or without
        // credentials, and leaves what it decoded here.
        static std::string user, password;
        gHandler = [](mg_connection* c, mg_event e) {
            if (e != MG_AUTH) return int(MG_FALSE);
            char u[32], p[32];
            if (!mg_get_basic_auth(c, u, sizeof u, p, sizeof p)) return int(MG_FALSE);
            user = u;
            password = p;
            return int(MG_FALSE);
        };
        start(0);
        int fd = connectClient();
        sendText(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string got = readResponse(fd);
        EXPECT_EQ(got.substr(0, 25), "HTTP/1.1 401 Unauthorized") << got;
        EXPECT_NE(got.find("WWW-Authenticate: Basic realm=\"reader\"\r\n"), std::string::npos) << got;
        // The connection stays usable; credentials reach the handler decoded.
        sendText(fd, "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
        // Waiting for the reply makes sure the handler has run before the strings are looked at.
        readResponse(fd);
        EXPECT_EQ(user, "user");
        // The decoded text is "user:pa:ss". It is split at the first colon, so a password may
        // contain colons itself.
        EXPECT_EQ(password, "pa:ss");
        close(fd);
        finish();
    });
}

class WebSocketKitTest : public WebKitTest {
protected:
    // The session is written on the polling task and read by the test, hence the atomic. These
    // members are static because the handler captures nothing, so SetUp has to reset them for each
    // test.
    static inline std::atomic<mg_connection*> session{nullptr};
    static inline std::string lastMessage;
    static inline std::atomic<int> messages{0}, closes{0};

    void SetUp() override {
        WebKitTest::SetUp();
        session = nullptr;
        messages = closes = 0;
        gHandler = [](mg_connection* c, mg_event e) {
            switch (e) {
            case MG_AUTH: return int(MG_TRUE);
            case MG_WS_CONNECT: session = c; return int(MG_FALSE);
            case MG_REQUEST:
                if (!c->is_websocket) {
                    // A plain request: no frame can be written to it.
                    size_t n = mg_websocket_write(c, 1, "x", 1, 1);
                    mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n%zu", n);
                    return int(MG_TRUE);
                }
                // The text is stored before messages is raised, so a test that has seen the count
                // go up can read lastMessage.
                lastMessage.assign(c->content, c->content_len);
                ++messages;
                return int(MG_TRUE);
            case MG_CLOSE:
                // Closing a connection that is no longer the current one must not clear its
                // successor's pointer, which matters when one session replaces another.
                if (c == session) session = nullptr;
                ++closes;
                return int(MG_TRUE);
            default: return int(MG_FALSE);
            }
        };
    }

    // The accept value is computed from the client's key, so a fixed key gives a fixed answer that
    // can be compared as text. The handshake reply and the connect event come from the polling
    // task, so the pointer is waited for and not read at once.
    int openSession() {
        int fd = connectClient();
        sendText(fd, "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string got = readUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != s.npos; });
        EXPECT_EQ(got.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n") << got;
        EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << got;
        EXPECT_TRUE(waitFor([] { return session.load() != nullptr; }));
        return fd;
    }
};

TEST_F(WebSocketKitTest, FramesOfEveryLengthFormFromAnotherTask) {
    runTask(100, [&] {
        pollMs = 60000;   // only the immediate write's wake-up gets the frames out quickly
        start(1);
        int fd = openSession();
        ASSERT_NE(session.load(), nullptr);
        EXPECT_EQ(mg_connection_status(session), 1);
        // The length forms change at 126 and again above 65535. 70000 is 0x11170, so the
        // eight-byte form ends in 01 11 70. Heads with zero bytes are built with an explicit size,
        // and the second byte has no mask bit because the server does not mask its frames.
        struct Case {
            size_t length;
            std::string head;
        } const kCases[] = {
            {0, std::string("\x81\x00", 2)},
            {125, "\x81\x7D"},
            {126, std::string("\x81\x7E\x00\x7E", 4)},
            {65535, std::string("\x81\x7E\xFF\xFF", 4)},
            {70000, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.length);
            std::string payload(c.length, 'p');
            mg_websocket_write(session, WEBSOCKET_OPCODE_TEXT, payload.data(), payload.size(), 1);
            size_t want = c.head.size() + c.length;
            std::string got = readUntil(fd, [&](const std::string& s) { return s.size() >= want; }, 10000);
            ASSERT_EQ(got.size(), want);
            EXPECT_EQ(got.substr(0, c.head.size()), c.head);
            EXPECT_EQ(got.substr(c.head.size()), payload);
        }
        close(fd);
        stop = true;
        // With a poll of 60 seconds this wake-up is what lets the task end within the 10-second
        // wait.
        ns_server_wakeup_ex_now(server);
        EXPECT_TRUE(waitFor([&] { return !polling; }, 10000));
        mg_destroy_server(&server);
    });
}

TEST_F(WebSocketKitTest, MessagesPingsAndTheClosingHandshake) {
    runTask(100, [&] {
        start(1);
        int fd = openSession();
        // A message in two fragments is one request.
        std::string first = clientFrame(WEBSOCKET_OPCODE_TEXT, "<K1");
        // Leaves a text opcode without the FIN bit. The continuation frame that follows carries
        // FIN, so the message is complete there and the handler is called once with both parts
        // joined.
        first[0] = 0x01;   // no FIN
        sendText(fd, first + clientFrame(WEBSOCKET_OPCODE_CONTINUATION, "00?>"));
        EXPECT_TRUE(waitFor([] { return messages.load() == 1; }));
        EXPECT_EQ(lastMessage, "<K100?>");
        sendText(fd, clientFrame(WEBSOCKET_OPCODE_PING, "hb"));
        // 8A is FIN with the pong opcode, 02 the length, and the ping's payload comes back
        // unmasked.
        EXPECT_EQ(readUntil(fd, [](const std::string& s) { return s.size() >= 4; }), "\x8A\x02hb");
        // 03 E8 is 1000, the code for a normal close. The server returns the same code, then ends
        // the connection itself, and MG_CLOSE is reported once.
        sendText(fd, clientFrame(WEBSOCKET_OPCODE_CONNECTION_CLOSE, "\x03\xE8"));
        EXPECT_EQ(readUntil(fd, [](const std::string& s) { return s.size() >= 4; }), "\x88\x02\x03\xE8");
        EXPECT_TRUE(peerClosed(fd));
        EXPECT_TRUE(waitFor([] { return closes.load() == 1; }));
        close(fd);
        finish();
    });
}

TEST_F(WebSocketKitTest, UnmaskedFramesAndReplacementsCloseTheSession) {
    runTask(100, [&] {
        start(1);
        int fd = openSession();
        // The second byte is the bare length 2 without the 0x80 mask bit.
        sendText(fd, "\x81\x02hi");   // clients must mask
        EXPECT_EQ(readUntil(fd, [](const std::string& s) { return s.size() >= 4; }), "\x88\x02\x03\xEA");   // 1002
        EXPECT_TRUE(peerClosed(fd));
        close(fd);
        // The pointer must be clear before another session is opened, because openSession would
        // otherwise take the old one for the new.
        EXPECT_TRUE(waitFor([] { return session.load() == nullptr; }));

        int oldFd = openSession();
        mg_connection* old = session;
        int newFd = openSession();
        mg_connection* replacement = session;
        ASSERT_NE(old, replacement);
        // The old session is told who took over before it is closed, so its client can tell this
        // from a network failure.
        mg_websocket_closed_by_peer(old, replacement);
        std::string text = std::string("Session closed by \"") + replacement->remote_ip + ":" +
                           std::to_string(replacement->remote_port) + "\"";
        std::string got = readUntil(oldFd, [&](const std::string& s) { return s.size() >= 4 + text.size(); });
        // 0F A0 is 4000, a code from the range left to applications. The length byte counts the
        // two code bytes plus the text, and the text is short enough for the one-byte form.
        EXPECT_EQ(got, std::string("\x88") + static_cast<char>(2 + text.size()) + "\x0F\xA0" + text);
        EXPECT_TRUE(peerClosed(oldFd));
        close(oldFd);
        close(newFd);
        finish();
    });
}

TEST_F(WebSocketKitTest, UpgradesOnlyOnWebSocketServers) {
    runTask(100, [&] {
        start(0);   // HTTP only: the upgrade is an ordinary request, then the connection ends
        int fd = connectClient();
        sendText(fd, "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string got = readResponse(fd);
        EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
        // The handler puts the result of mg_websocket_write into the body, and 0 means that no
        // bytes were written.
        EXPECT_EQ(got.back(), '0');   // a frame written to it went nowhere
        EXPECT_TRUE(peerClosed(fd));
        // Still null because MG_WS_CONNECT was not raised on this type of server.
        EXPECT_EQ(session.load(), nullptr);
        close(fd);
        finish();
    });
}

}  // namespace
