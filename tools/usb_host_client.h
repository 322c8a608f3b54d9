// A host's client of the reader's USB bus socket ("<state>/usb.sock"): one request
// line per bus transaction, as platform/usb/usb_host.h lists them, with helpers for
// what a host does with the device: enumerate it, read its descriptors, talk on the
// HID command channel, and turn the keyboard's reports back into typed text with a
// keyboard layout file (the same ".def" format the reader types with).
//
//   usbhost::Client bus;
//   bus.connect(state + "/usb.sock");
//   bus.call("attach high manual");
//   bus.enumerate();
//   std::vector<uint8_t> device = bus.descriptor(1, 0, 18);
//
// Every call has a deadline; a reply that never came reads as status "timeout".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace usbhost {

struct Reply {
    std::string status;          // "ok", "nak", "stall", "nodev", "error ...", "timeout"
    std::vector<uint8_t> data;   // the data of an "ok"
    std::string text;            // the words after "ok" that are not data ("high", "cable=1 ...")
    bool ok() const { return status == "ok"; }
};

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to the socket, retrying while the reader starts. False on time-out.
    bool connect(const std::string& socketPath, int timeoutMs = 10000);
    void close();
    bool connected() const { return fd_ >= 0; }

    // One request line and its reply.
    Reply call(const std::string& line, int timeoutMs = 30000);

    Reply control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                  const std::vector<uint8_t>& out = {});
    // GET_DESCRIPTOR of the device (recipient 0) or an interface (recipient 1, index
    // the interface number).
    std::vector<uint8_t> descriptor(uint8_t type, uint8_t index, uint16_t length, uint8_t recipient = 0,
                                    uint16_t wIndex = 0);
    // The whole configuration descriptor set (empty when it cannot be read).
    std::vector<uint8_t> configuration();
    // Bus reset, device descriptor, address 1, configuration 1. False at the first
    // step that fails.
    bool enumerate();
    Reply in(uint8_t endpoint, int waitMs = 0);
    Reply out(uint8_t endpoint, const std::vector<uint8_t>& data, int waitMs = 0);

private:
    int fd_ = -1;
    std::string pending_;
};

// ---- configuration descriptors ------------------------------------------------------------
struct Interface {
    uint8_t number = 0, cls = 0, subclass = 0, protocol = 0;
    uint8_t in = 0, out = 0;   // the first IN and OUT endpoint of the interface
    uint16_t inMax = 0, outMax = 0;
};
std::vector<Interface> interfaces(const std::vector<uint8_t>& configuration);
// The first interface of that class (and subclass, protocol when >= 0); number 0xFF
// when there is none.
Interface findInterface(const std::vector<uint8_t>& configuration, int cls, int subclass = -1, int protocol = -1);
// The text of a string descriptor (its UTF-16 code units cut to 8 bits).
std::string stringOf(const std::vector<uint8_t>& descriptor);
std::string hex(const std::vector<uint8_t>& data);

// ---- the HID command channel ----------------------------------------------------------------
// Text as 64-byte OUT reports: ID 1, count, up to 62 bytes, zeros.
std::vector<std::vector<uint8_t>> hidReports(const std::string& text);
// Sends text on the command channel's OUT endpoint. False when a report was refused.
bool hidSend(Client& bus, const Interface& hid, const std::string& text, int waitMs = 2000);
// Collects the payload of IN reports until done(text so far) or the deadline; each
// report's payload lengths are appended to *lengths when given.
std::string hidReceive(Client& bus, const Interface& hid, const std::function<bool(const std::string&)>& done,
                       int timeoutMs, std::vector<int>* lengths = nullptr);

// ---- the keyboard ---------------------------------------------------------------------------
// A host keyboard layout from a ".def" file: characters by key and modifier column,
// and the dead-key sequences.
class Layout {
public:
    // Loads a definition file; false when it cannot be read. An empty layout is the
    // US layout a host without a file uses.
    bool load(const std::string& path);
    void usDefault();
    bool empty() const { return chars_.empty(); }

    // The character of a key with a modifier byte (0 when none).
    int character(uint8_t modifier, uint8_t key) const;
    // Dead keys: the character that the report steps produce, or 0.
    int deadKey(const std::vector<std::pair<uint8_t, std::set<uint8_t>>>& steps) const;
    bool deadPrefix(const std::pair<uint8_t, std::set<uint8_t>>& step) const;

private:
    std::map<std::pair<int, uint8_t>, int> chars_;   // (column, key) -> character
    std::map<std::vector<std::pair<uint8_t, std::set<uint8_t>>>, int> dead_;
};

// Turns keyboard IN reports into text as a host does: key presses with Shift, right
// Ctrl and AltGr columns, dead keys, Alt with keypad digits (the character of the
// decimal code, on key release), and Num Lock, whose state it reports back to the
// device by the LED output report (through sendLeds).
class KeyDecoder {
public:
    explicit KeyDecoder(const Layout& layout, std::function<void(uint8_t leds)> sendLeds = nullptr)
        : layout_(layout), sendLeds_(std::move(sendLeds)) {}
    void feed(const std::vector<uint8_t>& report);
    const std::string& text() const { return text_; }
    bool numLock() const { return numLock_; }
    void setNumLock(bool on) { numLock_ = on; }

private:
    void emit(int c);
    void press(uint8_t modifier, const std::set<uint8_t>& keys);
    const Layout& layout_;
    std::function<void(uint8_t)> sendLeds_;
    std::string text_;
    std::set<uint8_t> down_;
    bool numLock_ = false;
    bool altCode_ = false;
    int altValue_ = 0;
    std::vector<std::pair<uint8_t, std::set<uint8_t>>> pending_;   // a dead key waiting
};

// Polls the keyboard's IN endpoint and decodes until done(text) or the deadline;
// answers Num Lock presses with LED reports on its OUT endpoint. The text.
std::string typedText(Client& bus, const Interface& keyboard, const Layout& layout,
                      const std::function<bool(const std::string&)>& done, int timeoutMs,
                      std::vector<std::vector<uint8_t>>* reports = nullptr);

}  // namespace usbhost
