// WebSocket sessions (RFC 6455): the upgrade, received frames, and the frames the
// server writes.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "web/web_internal.h"

namespace {

// Turns an HTTP connection into a WebSocket session, parses the frames received on it and builds
// the frames sent back. A request that passes isUpgradeRequest goes to upgrade, which asks the
// handler and then sends the 101 reply. From then on readFrames consumes whole frames from the
// receive buffer, joins fragments in wsMessage and raises MG_REQUEST once per finished message.
// Outgoing frames, close frames included, go through mg_websocket_write, which writes only while
// session is set and no close frame has been sent. The flags on the connection tie both directions
// together: once a close is flagged, reading stops as well.
int (*gTextChecker)(const char*, int) = nullptr;

const char kWsGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Hashes the client's key joined with the fixed GUID and returns the digest in base64, which
// proves to the client that the server understood the upgrade.
std::string acceptKey(const char* key) {
    std::string text = std::string(key) + kWsGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Base64 turns each started group of 3 bytes into 4 characters: 20 digest bytes give 4 * 7 =
    // 28, plus one for the NUL that EVP_EncodeBlock appends and the return statement relies on.
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return reinterpret_cast<char*>(out);
}

// Closes the session with a status code: a close frame, then the connection.
void failSession(mgk::Conn* c, uint16_t code) {
    // The code travels high byte first: 1002 is 0x03EA, so the payload is 03 EA.
    char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    mg_websocket_write(&c->pub, WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload, 2, 0);
    // Set here too, because mg_websocket_write returns early without setting it when a close frame
    // has already gone out.
    c->flags |= mgk::CF_CLOSE_AFTER_SEND;
}

}  // namespace

namespace mgk {

// Must have returned true before upgrade is called, since upgrade uses both headers without a null
// test. The version's value is not judged here, so that upgrade can answer a wrong one with 426.
bool isUpgradeRequest(const Conn* c) {
    return mg_get_header(&c->pub, "Sec-WebSocket-Version") && mg_get_header(&c->pub, "Sec-WebSocket-Key");
}

void upgrade(Conn* c) {
    const char* version = mg_get_header(&c->pub, "Sec-WebSocket-Version");
    if (std::strcmp(version, "13") != 0) {
        // The extra header tells the client which version to retry with.
        sendError(c, 426, "Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
        c->flags |= CF_CLOSE_AFTER_SEND;
        return;
    }
    // Both fields are set before the handshake event, so the handler already sees a WebSocket
    // connection; a refusal has to undo both.
    c->pub.is_websocket = 1;
    c->session = 1;
    int refused = MG_FALSE;
    raise(c, MG_WS_HANDSHAKE, &refused);
    if (refused != MG_FALSE) {
        // The handler answered the request itself (a refusal): no session.
        c->pub.is_websocket = 0;
        c->session = 0;
        c->flags |= CF_CLOSE_AFTER_SEND;
        return;
    }
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        acceptKey(mg_get_header(&c->pub, "Sec-WebSocket-Key")) + "\r\n\r\n";
    c->pub.status_code = 101;
    // The 101 reply is queued before MG_WS_CONNECT is raised, because a handler may write frames
    // from that event and they must follow the reply on the wire.
    mg_write(&c->pub, reply.data(), reply.size());
    raise(c, MG_WS_CONNECT);
}

// Returns true when the buffer ends inside a frame and more bytes are needed, and false when the
// connection is closing. Nothing is removed from the buffer until a frame is complete, so a
// partial frame is parsed again from its first byte on the next call.
bool readFrames(Conn* c) {
    // Checked again for each frame, since a handler run by the previous one may have asked for the
    // connection to close.
    while (!(c->flags & (CF_CLOSE_NOW | CF_CLOSE_AFTER_SEND))) {
        const auto* p = reinterpret_cast<const unsigned char*>(c->recv.buf);
        size_t have = c->recv.len;
        if (have < 2) return true;
        bool fin = p[0] & 0x80;
        int opcode = p[0] & 0x0F;
        bool masked = p[1] & 0x80;
        uint64_t length = p[1] & 0x7F;
        size_t head = 2;
        // Values up to 125 are the length itself, 126 means a 16-bit length follows and 127 a
        // 64-bit one, both high byte first. For 81 FE 01 2C the low seven bits of FE are 126, so
        // the length is 0x012C = 300 and head is 4.
        if (length == 126) {
            if (have < 4) return true;
            length = (uint64_t{p[2]} << 8) | p[3];
            head = 4;
        } else if (length == 127) {
            if (have < 10) return true;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
            head = 10;
        }
        if (!masked || (p[0] & 0x70)) {   // clients must mask; no extensions were agreed
            failSession(c, 1002);
            return false;
        }
        // Tested before waiting for the payload, so an oversized frame is refused from its header
        // alone. The first comparison also keeps the sum from wrapping: a 64-bit length near the
        // maximum is rejected before it is added. The second limits the message as a whole,
        // however many fragments it is split into.
        if (length > kMaxWsMessage || c->wsMessage.size() + length > kMaxWsMessage) {
            failSession(c, 1009);
            return false;
        }
        // The four mask bytes sit between the length and the payload. A masked 5-byte text frame
        // thus has head 6 and takes 11 bytes in all.
        head += 4;
        if (have < head + length) return true;
        const unsigned char* mask = p + head - 4;
        std::string payload(reinterpret_cast<const char*>(p + head), static_cast<size_t>(length));
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        // The payload has been copied and unmasked by now; p and mask point into the receive
        // buffer and must not be used after this removal.
        iobuf_remove(&c->recv, head + static_cast<size_t>(length));

        // Control frames may arrive between the fragments of a message, so this branch leaves
        // wsMessage and wsOpcode alone. They may not be fragmented themselves or carry more than
        // 125 bytes.
        if (opcode & 0x8) {
            if (!fin || length > 125) {
                failSession(c, 1002);
                return false;
            }
            if (opcode == WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
                // Echo the peer's code, so that it sees a clean close.
                if (!(c->flags & CF_WS_CLOSE_SENT))
                    mg_websocket_write(&c->pub, WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload.data(),
                                       payload.size() >= 2 ? 2 : 0, 1);
                c->flags |= CF_CLOSE_AFTER_SEND;
                return false;
            }
            if (opcode == WEBSOCKET_OPCODE_PING)
                mg_websocket_write(&c->pub, WEBSOCKET_OPCODE_PONG, payload.data(), payload.size(), 1);
            continue;   // pongs and unknown control frames are dropped
        }
        // wsOpcode is 0 between messages and otherwise holds the type given by the first fragment.
        // A continuation therefore needs it set, and a new text or binary frame needs it clear.
        if (opcode == WEBSOCKET_OPCODE_CONTINUATION) {
            if (c->wsOpcode == 0) {
                failSession(c, 1002);
                return false;
            }
        } else if (opcode == WEBSOCKET_OPCODE_TEXT || opcode == WEBSOCKET_OPCODE_BINARY) {
            if (c->wsOpcode != 0) {
                failSession(c, 1002);
                return false;
            }
            c->wsOpcode = opcode;
        } else {
            failSession(c, 1002);
            return false;
        }
        c->wsMessage += payload;
        if (!fin) continue;
        std::string message;
        // Moves the finished message out and leaves wsMessage empty, so the next message starts
        // clean whatever the handler does.
        message.swap(c->wsMessage);
        c->pub.content = message.data();
        c->pub.content_len = message.size();
        // Rebuilds the first byte of an unfragmented frame: the final bit plus the type of the
        // first fragment, so a text message gives 0x81 even when its last frame was a
        // continuation.
        c->pub.wsbits = 0x80 | c->wsOpcode;
        c->wsOpcode = 0;
        raise(c, MG_REQUEST);
        // content points into the local message, which dies at the end of this pass, so a handler
        // has to copy what it wants to keep.
        c->pub.content = nullptr;
        c->pub.content_len = 0;
    }
    return false;
}

}  // namespace mgk

using namespace mgk;

// Returns what the underlying write returns, or 0 when nothing was sent: no connection, no
// session, a close already sent or no memory. Null data sends an empty frame.
size_t mg_websocket_write(mg_connection* conn, int opcode, const char* data, size_t length, int immediate) {
    if (!conn) return 0;
    Conn* c = connOf(conn);
    if (c->session == 0 || (c->flags & (CF_WS_CLOSE_SENT | CF_CLOSE_NOW))) return 0;
    if (!data) length = 0;
    // The whole frame goes in with one append, so that frames of two writers never mix.
    char local[1024];
    std::unique_ptr<char[]> heap;
    char* frame = local;
    // 10 is the longest header, 2 bytes plus a 64-bit length, so payloads up to 1014 bytes fit the
    // stack buffer.
    if (length + 10 > sizeof local) {
        heap.reset(new (std::nothrow) char[length + 10]);
        if (!heap) return 0;
        frame = heap.get();
    }
    size_t head = 0;
    frame[head++] = static_cast<char>(0x80 | (opcode & 0x0F));
    // Picks the shortest length form. 300 is written as 126, 01, 2C; 70000 as 127 and then 00 00
    // 00 00 00 01 11 70. The mask bit stays clear, as server frames are sent unmasked.
    if (length <= 125) {
        frame[head++] = static_cast<char>(length);
    } else if (length <= 65535) {
        frame[head++] = 126;
        frame[head++] = static_cast<char>(length >> 8);
        frame[head++] = static_cast<char>(length & 0xFF);
    } else {
        frame[head++] = 127;
        for (int i = 7; i >= 0; --i) frame[head++] = static_cast<char>(i >= 4 ? 0 : (length >> (8 * i)) & 0xFF);
    }
    if (length) std::memcpy(frame + head, data, length);
    size_t n = immediate ? mg_write_immediate(conn, frame, head + length) : mg_write(conn, frame, head + length);
    if ((opcode & 0x0F) == WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
        // Set only after the frame is queued, because the test at the top would otherwise reject
        // the close frame itself. Later writes return 0.
        c->flags |= CF_WS_CLOSE_SENT;
        c->flags |= CF_CLOSE_AFTER_SEND;
        if (immediate) ns_server_wakeup_ex_now(c->server);
    }
    return n;
}

// Formats twice: the first pass only measures, the second fills the buffer. The argument list is
// used up by the first pass and has to be started again.
size_t mg_websocket_printf(mg_connection* conn, int opcode, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0) return 0;
    // One byte more than the text, for the NUL that vsnprintf writes; the frame carries only the n
    // characters.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    return mg_websocket_write(conn, opcode, text.data(), static_cast<size_t>(n), 0);
}

int mg_connection_status(const mg_connection* conn) {
    return conn ? connOf(const_cast<mg_connection*>(conn))->session.load() : 0;
}

// Tells the old session which address took its place. The bytes 0F A0 are status code 4000, from
// the range RFC 6455 leaves to applications, and the text after them is the close reason.
void mg_websocket_closed_by_peer(mg_connection* old, mg_connection* replacement) {
    if (!old || !replacement) return;
    char text[160];
    int n = snprintf(text, sizeof text, "%c%cSession closed by \"%s:%u\"", 0x0F, 0xA0, replacement->remote_ip,
                     static_cast<unsigned>(replacement->remote_port));
    mg_websocket_write(old, WEBSOCKET_OPCODE_CONNECTION_CLOSE, text, static_cast<size_t>(n), 1);
}

// Passing null removes the checker, after which text payloads count as valid.
void mg_set_text_checker(int (*checker)(const char*, int)) { gTextChecker = checker; }

// Walks a buffer of raw unmasked frames and hands the payload of final text frames (first byte
// 0x81) to the checker. Null or empty input returns 1.
int mg_check_utf8_encoding(const char* buffer, int length) {
    if (!buffer || length <= 0) return 1;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer);
    int result = 1;
    for (int i = 0; i < length; ++i) {
        if (p[i] != 0x81 || i + 1 >= length) continue;
        int len = p[i + 1];
        int start = i + 2;
        if (len == 126) {
            if (i + 3 >= length) break;
            len = (p[i + 2] << 8) | p[i + 3];
            start = i + 4;
        } else if (len > 126) {
            // Rejects the 64-bit length form and masked frames alike, since a set mask bit makes
            // the byte at least 128.
            return 0;
        }
        // A payload cut off by the end of the buffer is checked as far as it goes. start is at
        // most length here, so len cannot turn negative.
        if (start + len > length) len = length - start;
        result = gTextChecker ? gTextChecker(buffer + start, len) : 1;
        // Stops on the payload's last byte, and the loop's increment then reaches the next frame.
        // For 81 02 68 69, start is 2 and i becomes 3.
        i = start + len - 1;
    }
    return result;
}
