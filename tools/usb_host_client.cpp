/*
 * Drives a USB device from the host side by exchanging text lines over a Unix socket. A request
 * goes through Client::call, which sends it, collects bytes until a newline and parses them into a
 * Reply, so a successful connect must come first. Control transfers, descriptor reads, enumeration
 * and endpoint transfers are built on call, and the HID channel and keyboard helpers on those
 * endpoint transfers. For the keyboard, polled reports pass through KeyDecoder, which keeps state
 * between reports and looks characters up in a Layout that must outlive it.
 */
#include "usb_host_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace usbhost {
namespace {

using Clock = std::chrono::steady_clock;

// Less than a whole millisecond left counts as 0, which callers treat as expired. Clamping matters
// because poll takes a negative timeout as "wait forever".
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string hex2(unsigned v, int digits) {
    char b[8];
    std::snprintf(b, sizeof b, "%0*x", digits, v);
    return b;
}

// A line counts as success when "ok" stands alone or is followed by a space; "okay" would become a
// status of its own.
Reply parse(const std::string& line) {
    Reply r;
    if (line.rfind("ok", 0) == 0 && (line.size() == 2 || line[2] == ' ')) {
        r.status = "ok";
        std::string rest = line.size() > 3 ? line.substr(3) : "";
        // Data and words share the same place in the line, so an even number of lowercase hex
        // digits is taken as data: "ok 1201" gives the bytes 0x12 0x01, while "ok high" gives
        // text. A bare "ok" passes this test too and yields empty data.
        bool data = rest.size() % 2 == 0 && rest.find_first_not_of("0123456789abcdef") == std::string::npos;
        if (!data) {
            r.text = rest;
            return r;
        }
        for (size_t i = 0; i + 1 < rest.size(); i += 2)
            r.data.push_back(static_cast<uint8_t>(std::strtoul(rest.substr(i, 2).c_str(), nullptr, 16)));
        return r;
    }
    // The whole line becomes the status, so callers can compare it with "nak" exactly and error
    // wording is kept.
    r.status = line;
    return r;
}

}  // namespace

std::string hex(const std::vector<uint8_t>& data) {
    std::string s;
    for (uint8_t b : data) s += hex2(b, 2);
    return s;
}

// ---- the client ---------------------------------------------------------------------------

Client::~Client() { close(); }

// Any earlier connection is dropped first. At least one attempt is made even with a zero timeout,
// because the deadline is checked after a failed connect.
bool Client::connect(const std::string& socketPath, int timeoutMs) {
    close();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, which the copy below includes.
    if (socketPath.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, socketPath.c_str(), socketPath.size() + 1);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A fresh socket is made per attempt, since the state of a socket after a failed connect
        // is unspecified.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            fd_ = fd;
            return true;
        }
        ::close(fd);
        if (msLeft(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));   // the reader is still starting
    }
}

// Can be called repeatedly. Clearing pending_ keeps leftover bytes of the old connection from
// being read as a reply on the next one.
void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

Reply Client::call(const std::string& line, int timeoutMs) {
    if (fd_ < 0) return {"error not connected", {}, {}};
    std::string out = line + "\n";
    // send may accept part of the line, so the loop continues from off. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the process.
    for (size_t off = 0; off < out.size();) {
        ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return {"error the reader closed the socket", {}, {}};
        off += static_cast<size_t>(n);
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Buffered bytes are searched before reading, because one read can bring more than a line;
        // what follows the newline stays for the next call.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string reply = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return parse(reply);
        }
        pollfd p{fd_, POLLIN, 0};
        int left = msLeft(deadline);
        // poll gets what remains of the deadline, so a reply arriving in pieces does not extend
        // it.
        if (left == 0 || ::poll(&p, 1, left) <= 0) return {"timeout", {}, {}};
        char buf[8192];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return {"error the reader closed the socket", {}, {}};
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Fields are fixed-width hex without a prefix: descriptor(1, 0, 18) sends "setup 80 06 0100 0000
// 0012". OUT data, when present, follows as one more field.
Reply Client::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                      const std::vector<uint8_t>& out) {
    std::string line = "setup " + hex2(requestType, 2) + " " + hex2(request, 2) + " " + hex2(value, 4) + " " +
                       hex2(index, 4) + " " + hex2(length, 4);
    if (!out.empty()) line += " " + hex(out);
    return call(line);
}

// The type goes in the high byte of the value and the index in the low byte; 0x80 marks a
// device-to-host request. An empty result can mean a failed request or an "ok" without data.
std::vector<uint8_t> Client::descriptor(uint8_t type, uint8_t index, uint16_t length, uint8_t recipient,
                                        uint16_t wIndex) {
    Reply r = control(static_cast<uint8_t>(0x80 | recipient), 6, static_cast<uint16_t>(type << 8 | index), wIndex, length);
    return r.ok() ? r.data : std::vector<uint8_t>{};
}

// Reads twice, because the total length is in the nine-byte header: bytes 2 and 3, low byte first,
// so 0x29 0x00 asks for 41 bytes the second time. Fewer than four bytes would leave that length
// unreadable.
std::vector<uint8_t> Client::configuration() {
    std::vector<uint8_t> head = descriptor(2, 0, 9);
    if (head.size() < 4) return {};
    return descriptor(2, 0, static_cast<uint16_t>(head[2] | head[3] << 8));
}

// The order follows USB enumeration: request 5 sets the address, request 9 selects the
// configuration. The configuration set is read between them just to check that it is there; a
// caller that needs it reads it again.
bool Client::enumerate() {
    if (call("reset").status != "ok") return false;
    if (descriptor(1, 0, 18).size() != 18) return false;
    if (!control(0x00, 5, 1, 0, 0).ok()) return false;
    if (configuration().empty()) return false;
    return control(0x00, 9, 1, 0, 0).ok();
}

// The socket deadline is 30 seconds longer than the wait passed in the line, leaving time for the
// reply after that wait has run out.
Reply Client::in(uint8_t endpoint, int waitMs) {
    return call("in " + hex2(endpoint, 2) + " " + std::to_string(waitMs), waitMs + 30000);
}

// An empty payload is written as "-" so the wait keeps its position: "out 01 - 2000".
Reply Client::out(uint8_t endpoint, const std::vector<uint8_t>& data, int waitMs) {
    return call("out " + hex2(endpoint, 2) + " " + (data.empty() ? "-" : hex(data)) + " " + std::to_string(waitMs),
                waitMs + 30000);
}

// ---- descriptors ----------------------------------------------------------------------------

std::vector<Interface> interfaces(const std::vector<uint8_t>& c) {
    std::vector<Interface> v;
    // Starts after the nine-byte configuration descriptor and steps by each descriptor's own
    // length byte. A length below 2 ends the walk; zero would otherwise loop forever.
    for (size_t at = 9; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        // Type 4 is an interface descriptor. Alternate settings therefore become separate entries
        // with the same number.
        if (c[at + 1] == 4 && at + 8 < c.size()) {
            Interface i;
            i.number = c[at + 2];
            i.cls = c[at + 5];
            i.subclass = c[at + 6];
            i.protocol = c[at + 7];
            v.push_back(i);
        } else if (c[at + 1] == 5 && at + 5 < c.size() && !v.empty()) {
            // Type 5 is an endpoint and belongs to the interface most recently seen. Bit 7 of the
            // address means IN, and the packet size is stored low byte first.
            uint8_t address = c[at + 2];
            uint16_t size = static_cast<uint16_t>(c[at + 4] | c[at + 5] << 8);
            Interface& i = v.back();
            if ((address & 0x80) && !i.in) {
                i.in = address;
                i.inMax = size;
            } else if (!(address & 0x80) && !i.out) {
                i.out = address;
                i.outMax = size;
            }
        }
    }
    return v;
}

Interface findInterface(const std::vector<uint8_t>& configuration, int cls, int subclass, int protocol) {
    for (const Interface& i : interfaces(configuration))
        if (i.cls == cls && (subclass < 0 || i.subclass == subclass) && (protocol < 0 || i.protocol == protocol))
            return i;
    // Its endpoints stay 0, so callers should test number before using the result.
    Interface none;
    none.number = 0xFF;
    return none;
}

// Skips the length and type bytes, then takes the low byte of each pair: 06 03 48 00 69 00 gives
// "Hi". Stops at the declared length or the received size, whichever is smaller.
std::string stringOf(const std::vector<uint8_t>& d) {
    std::string s;
    for (size_t i = 2; i + 1 < d.size() && i < d[0]; i += 2) s += static_cast<char>(d[i]);
    return s;
}

// ---- HID ------------------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> hidReports(const std::string& text) {
    std::vector<std::vector<uint8_t>> reports;
    // 100 characters make two reports, with counts 62 and 38; empty text makes none.
    for (size_t off = 0; off < text.size(); off += 62) {
        std::vector<uint8_t> r(64, 0);
        size_t n = std::min<size_t>(62, text.size() - off);
        r[0] = 1;
        r[1] = static_cast<uint8_t>(n);
        std::memcpy(r.data() + 2, text.data() + off, n);
        reports.push_back(r);
    }
    return reports;
}

// Reports before the refused one have already been sent, so false can mean a partly delivered
// text.
bool hidSend(Client& bus, const Interface& hid, const std::string& text, int waitMs) {
    for (const auto& r : hidReports(text))
        if (!bus.out(hid.out, r, waitMs).ok()) return false;
    return true;
}

// done is tested before the first read, so a condition that holds for empty text returns at once.
// On time-out the text so far is returned, and the caller must test it to tell the cases apart.
std::string hidReceive(Client& bus, const Interface& hid, const std::function<bool(const std::string&)>& done,
                       int timeoutMs, std::vector<int>* lengths) {
    std::string text;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done(text)) {
        int left = msLeft(deadline);
        if (left == 0) break;
        // Short waits bring control back to the deadline check.
        Reply r = bus.in(hid.in, std::min(left, 500));
        if (!r.ok()) {
            // A "nak" comes after the requested wait, but other failures may return immediately;
            // the pause keeps them from spinning.
            if (r.status != "nak") std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (r.data.size() < 2 || r.data[0] != 1) continue;
        // The count is capped by the bytes received: a count of 62 in a 10-byte report yields 8.
        size_t n = std::min<size_t>(r.data[1], r.data.size() - 2);
        text.append(reinterpret_cast<const char*>(r.data.data()) + 2, n);
        if (lengths) lengths->push_back(static_cast<int>(n));
    }
    return text;
}

// ---- keyboard layouts --------------------------------------------------------------------------

namespace {

// The modifier byte of each layout column: none, Shift, Ctrl, AltGr.
constexpr uint8_t kColumnModifier[4] = {0x00, 0x20, 0x10, 0x40};

// Picks one column when several modifiers are held: AltGr beats right Ctrl, which beats either
// Shift. So 0x42 gives 3, and left Ctrl alone gives 0.
int columnOf(uint8_t modifier) {
    if (modifier & 0x40) return 3;
    if (modifier & 0x10) return 2;
    if (modifier & 0x22) return 1;
    return 0;
}

struct DeadKind {
    const char* header;
    int kind;
};
// A header that contains an earlier one's text comes first.
const DeadKind kDeadKinds[] = {
    {"//DEADKEY_CAPLOCK_SHIFT", 4}, {"//DEADKEY_ALT_CAPLOCK", 6},  {"//DEADKEY_NOMODIFIER_SHIFT", 7},
    {"//DEADKEY_SHIFT_NOMODIFIER", 8}, {"//DEADKEY_ALT_SHIFT", 9}, {"//DEADKEY_ALT", 2},
    {"//DEADKEY_SHIFT", 5}, {"//DEADKEY_CAPLOCK", 3}, {"//DEADKEY_NOMODIFIER", 1},
};

using Step = std::pair<uint8_t, std::set<uint8_t>>;

// Builds the key presses expected for dead key d and base key b: one step with both keys when they
// share a modifier, two steps otherwise. The result is a lookup key in dead_, so its modifier
// bytes must equal those in the reports exactly.
std::vector<Step> deadSteps(int kind, uint8_t d, uint8_t b) {
    switch (kind) {
    case 4: return {{0x3B, {d, b}}};
    case 6: return {{0x79, {d}}, {0x00, {b}}};
    case 7: return {{0x00, {d}}, {0x22, {b}}};
    case 8: return {{0x22, {d}}, {0x00, {b}}};
    case 9: return {{0x40, {d}}, {0x20, {b}}};
    case 2: return {{0x40, {d}}, {0x00, {b}}};
    case 5: return {{0x20, {d, b}}};
    case 3: return {{0x39, {d, b}}};
    case 1: return {{0x00, {d, b}}};
    default: return {};
    }
}

// Empty fields between tabs are kept, so later columns do not shift.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string x; std::getline(s, x, '\t');) f.push_back(x);
    return f;
}

// Text that does not start with a hex number gives 0, which the loader treats as "no character".
int hexValue(const std::string& s) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 16);
    return end == s.c_str() ? 0 : static_cast<int>(v);
}

}  // namespace

void Layout::usDefault() {
    chars_.clear();
    dead_.clear();
    static const char* lower = "abcdefghijklmnopqrstuvwxyz1234567890\n\x1b\b\t -=[]\\";
    static const char* upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()\n\x1b\b\t _+{}|";
    // The position in the string fixes the key code, so both strings must stay aligned: 'a' is 4,
    // '1' is 30 and Enter is 40. Key 50 is left out and the second run begins at 51.
    for (int i = 0; lower[i]; ++i) chars_[{0, static_cast<uint8_t>(4 + i)}] = static_cast<unsigned char>(lower[i]);
    for (int i = 0; upper[i]; ++i) chars_[{1, static_cast<uint8_t>(4 + i)}] = static_cast<unsigned char>(upper[i]);
    const char* lower2 = ";'`,./";
    const char* upper2 = ":\"~<>?";
    for (int i = 0; lower2[i]; ++i) chars_[{0, static_cast<uint8_t>(51 + i)}] = lower2[i];
    for (int i = 0; upper2[i]; ++i) chars_[{1, static_cast<uint8_t>(51 + i)}] = upper2[i];
    chars_[{1, 50}] = '~';
}

bool Layout::load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    // Cleared after the file has opened, so a failed load leaves the previous layout in place.
    chars_.clear();
    dead_.clear();
    std::string line;
    int deadKind = 0, deadKey = 0;
    while (std::getline(f, line)) {
        size_t raw = line.size() + 1;   // with its line end, as the device counts it
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("//FC:") != std::string::npos) break;   // the binary footer ends the text
        if (deadKind) {
            // Inside a dead-key section, a line of five bytes or fewer with its line end closes
            // the section; "\r\n" counts as 2.
            if (raw <= 5) {
                deadKind = 0;
                continue;
            }
            std::vector<std::string> x = fields(line);
            // A row holds the base key and the resulting character. A later row for the same
            // combination replaces the earlier one, unlike ordinary characters.
            if (x.size() >= 2 && hexValue(x[1]))
                dead_[deadSteps(deadKind, static_cast<uint8_t>(deadKey), static_cast<uint8_t>(hexValue(x[0])))] =
                    hexValue(x[1]);
            continue;
        }
        if (line.empty() || line.find("Scancode (HEX)") != std::string::npos || line.find("File Key") != std::string::npos ||
            line.find("//Keyboard Definition File") != std::string::npos || line.find("Country Code") != std::string::npos ||
            line.find("Language Culture Name") != std::string::npos)
            continue;
        std::vector<std::string> x = fields(line);
        bool header = false;
        for (const DeadKind& k : kDeadKinds)
            if (!x.empty() && x[0].find(k.header) != std::string::npos) {
                header = true;
                // The header's second field is the dead key itself. Without a nonzero value there
                // no section opens, and the following lines are read as ordinary key rows.
                if (x.size() >= 2 && hexValue(x[1])) {
                    deadKind = k.kind;
                    deadKey = hexValue(x[1]);
                }
                break;
            }
        if (header || x.empty()) continue;
        uint8_t key = static_cast<uint8_t>(hexValue(x[0]));
        // Field 0 is the key, so fields 1 to 4 map to columns 0 to 3; further fields are ignored.
        for (size_t col = 1; col < x.size() && col <= 4; ++col) {
            int c = hexValue(x[col]);
            // The device types a character with its first key: keep the first one seen.
            if (c && !chars_.count({static_cast<int>(col - 1), key})) chars_[{static_cast<int>(col - 1), key}] = c;
        }
    }
    (void)kColumnModifier;
    return true;
}

int Layout::character(uint8_t modifier, uint8_t key) const {
    auto it = chars_.find({columnOf(modifier), key});
    return it == chars_.end() ? 0 : it->second;
}

// Matches the modifier byte exactly, whereas character() folds it into a column: 0x02 and 0x22 are
// the same Shift there but different steps here.
int Layout::deadKey(const std::vector<Step>& steps) const {
    auto it = dead_.find(steps);
    return it == dead_.end() ? 0 : it->second;
}

// True just for the first half of a two-step sequence; one-step combinations are complete in
// themselves.
bool Layout::deadPrefix(const Step& step) const {
    for (const auto& [steps, c] : dead_)
        if (steps.size() == 2 && steps[0] == step) return true;
    return false;
}

// ---- decoding -------------------------------------------------------------------------------

void KeyDecoder::emit(int c) { text_ += static_cast<char>(c); }

// Takes newly pressed keys, not the held ones. The checks run from special keys to dead keys to
// plain characters, and an earlier match keeps the press from being typed again below.
void KeyDecoder::press(uint8_t modifier, const std::set<uint8_t>& keys) {
    if (keys.count(0x53)) {   // Num Lock: the host keeps the state and lights the LED
        numLock_ = !numLock_;
        if (sendLeds_) sendLeds_(numLock_ ? 0x01 : 0x00);
        return;
    }
    bool keypad = true;
    for (uint8_t k : keys) keypad = keypad && k >= 0x59 && k <= 0x62;
    if ((modifier & 0x04) && keypad) {
        // Alt with keypad digits spells a character code; without Num Lock the keypad
        // keys are cursor keys and spell nothing.
        if (numLock_)
            for (uint8_t k : keys) {
                // Keys 0x59 to 0x61 are digits 1 to 9 and 0x62 is 0. Pressing 2, 3, 3 builds 2,
                // 23, 233, which feed() emits when Alt is released.
                altValue_ = altValue_ * 10 + (k == 0x62 ? 0 : k - 0x58);
                altCode_ = true;
            }
        return;
    }
    Step step{modifier, keys};
    // The waiting step is joined with this one. If they form no sequence, the dead key's own
    // character is typed first and this press is handled below as a new one.
    if (!pending_.empty()) {
        std::vector<Step> seq = pending_;
        seq.push_back(step);
        pending_.clear();
        if (int c = layout_.deadKey(seq)) {
            emit(c);
            return;
        }
        for (uint8_t k : seq[0].second)
            if (int c = layout_.character(seq[0].first, k)) emit(c);
    }
    if (int c = layout_.deadKey({step})) {
        emit(c);
        return;
    }
    // Nothing is typed yet; the next press decides what this step means.
    if (layout_.deadPrefix(step)) {
        pending_ = {step};
        return;
    }
    // The set is ordered, so keys arriving in one report are typed by ascending key code, not by
    // their place in the report.
    for (uint8_t k : keys)
        if (int c = layout_.character(modifier, k)) emit(c);
}

// Byte 0 holds the modifiers and bytes 2 to 7 the keys held; shorter reports are ignored.
void KeyDecoder::feed(const std::vector<uint8_t>& report) {
    if (report.size() < 8) return;
    uint8_t modifier = report[0];
    std::set<uint8_t> keys;
    for (size_t i = 2; i < 8; ++i)
        if (report[i]) keys.insert(report[i]);
    // Runs before new presses are handled, so the code's character precedes a key in the same
    // report. The low byte is kept: 321 gives 65, 'A'.
    if (altCode_ && !(modifier & 0x04)) {   // Alt released: the code is complete
        emit(altValue_ & 0xFF);
        altCode_ = false;
        altValue_ = 0;
    }
    // A key types once while held: {04} then {04, 05} presses 04 and then 05. down_ is updated
    // even when nothing is new, so that a released key can type again.
    std::set<uint8_t> pressed;
    for (uint8_t k : keys)
        if (!down_.count(k)) pressed.insert(k);
    down_ = keys;
    if (!pressed.empty()) press(modifier, pressed);
}

std::string typedText(Client& bus, const Interface& keyboard, const Layout& layout,
                      const std::function<bool(const std::string&)>& done, int timeoutMs,
                      std::vector<std::vector<uint8_t>>* reports) {
    // The decoder starts afresh per call, with Num Lock off and no keys held. LED reports are sent
    // from within feed(), between two IN requests, so requests and replies stay paired.
    KeyDecoder decoder(layout, [&](uint8_t leds) { bus.out(keyboard.out, {leds}, 2000); });
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done(decoder.text())) {
        int left = msLeft(deadline);
        if (left == 0) break;
        Reply r = bus.in(keyboard.in, std::min(left, 500));
        if (!r.ok()) {
            if (r.status != "nak") std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (reports) reports->push_back(r.data);
        decoder.feed(r.data);
    }
    // A dead key still waiting, or an Alt code whose Alt is still held, is not in this text.
    return decoder.text();
}

}  // namespace usbhost
