// DCP: the device's answers to Identify, Get and Set (station name and IP suite,
// temporary or remanent, Start/Stop, Signal, reset to factory), and its LLDP frames.
#include <arpa/inet.h>

#include <cstring>

#include "fieldbus/pnio/pnio_core.h"

namespace pnstack {

using pnwire::DcpBlock;
using pnwire::DcpMessage;
using namespace pnwire;

namespace {

// Block errors of a Set answer.
constexpr uint8_t BE_OK = 0, BE_OPTION = 1, BE_SUBOPTION = 2, BE_NOT_SET = 3, BE_LOCAL = 5, BE_IN_OPERATION = 6;

// High byte first, as DCP blocks and LLDP headers carry their 16-bit fields; 0x0602 becomes 06 02.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// The info word is put in front of the value, so b.data is two bytes longer than the value;
// identifyMatches relies on that when it skips two bytes. With no data the block still carries the
// info word alone, as for an empty station name.
DcpBlock block(uint8_t option, uint8_t suboption, uint16_t info, const void* data, size_t n) {
    DcpBlock b;
    b.option = option;
    b.suboption = suboption;
    put16(b.data, info);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (p && n) b.data.insert(b.data.end(), p, p + n);
    return b;
}

// The block's own option says only that it is a response; the option and suboption it answers
// travel in the data. A name (2, 2) refused during a relation gives the data 02 02 06.
DcpBlock response(uint8_t option, uint8_t suboption, uint8_t error) {
    DcpBlock b;
    b.option = DCP_OPT_CONTROL;
    b.suboption = DCP_SUB_CTRL_RESPONSE;
    b.data = {option, suboption, error};
    return b;
}

// The caller holds the lock. A relation in any state but Free counts, so one that is still being
// parameterised blocks a Set as well.
bool arActive() {
    for (const Ar& a : gStack.ars)
        if (a.state != ArState::Free) return true;
    return false;
}

// The block of one option as Identify and Get answer it (lock held). False when the
// device has no such option.
bool optionBlock(uint8_t option, uint8_t suboption, DcpBlock* out) {
    const Stack& s = gStack;
    if (option == DCP_OPT_IP && suboption == DCP_SUB_IP_PARAM) {
        uint8_t d[12];
        // The addresses are kept in network order, so a plain copy puts them on the wire correctly
        // on any host.
        std::memcpy(d, &s.ip, 4);
        std::memcpy(d + 4, &s.mask, 4);
        std::memcpy(d + 8, &s.gateway, 4);
        *out = block(option, suboption, s.ip ? 1 : 0, d, sizeof d);
        return true;
    }
    if (option == DCP_OPT_IP && suboption == DCP_SUB_IP_MAC) {
        *out = block(option, suboption, 0, s.mac.data(), 6);
        return true;
    }
    if (option != DCP_OPT_DEVICE) return false;
    switch (suboption) {
    case DCP_SUB_DEV_VENDOR: *out = block(option, suboption, 0, s.deviceType.data(), s.deviceType.size()); return true;
    case DCP_SUB_DEV_NAME: *out = block(option, suboption, 0, s.stationName.data(), s.stationName.size()); return true;
    case DCP_SUB_DEV_ID: {
        // Unlike the addresses, the ids are plain host numbers and have to be split high byte
        // first.
        uint8_t d[4] = {uint8_t(s.vendorId >> 8), uint8_t(s.vendorId), uint8_t(s.deviceId >> 8), uint8_t(s.deviceId)};
        *out = block(option, suboption, 0, d, sizeof d);
        return true;
    }
    case DCP_SUB_DEV_ROLE: {
        uint8_t d[2] = {0x01, 0x00};   // IO device
        *out = block(option, suboption, 0, d, sizeof d);
        return true;
    }
    case DCP_SUB_DEV_OPTIONS: {
        // Pairs of option and suboption, 14 in all, that a controller may ask for or set. The list
        // is separate from the switch here and from set(), so an option added there has to be
        // added here too in order to be announced.
        static const uint8_t kOptions[] = {1, 1, 1, 2, 2, 1, 2, 2, 2, 3, 2, 4, 2, 5, 2, 7,
                                           5, 1, 5, 2, 5, 3, 5, 4, 5, 5, 5, 6};
        *out = block(option, suboption, 0, kOptions, sizeof kOptions);
        return true;
    }
    case DCP_SUB_DEV_INSTANCE: {
        uint8_t d[2] = {0x00, 0x01};
        *out = block(option, suboption, 0, d, sizeof d);
        return true;
    }
    default: return false;
    }
}

// Whether every filter block of an Identify request matches (lock held).
bool identifyMatches(const DcpMessage& m) {
    // A request without a filter gets no answer rather than matching every device.
    if (m.blocks.empty()) return false;
    for (const DcpBlock& b : m.blocks) {
        // The All selector fits any device, but the remaining blocks must still match.
        if (b.option == DCP_OPT_ALL && b.suboption == DCP_OPT_ALL) continue;
        DcpBlock mine;
        if (!optionBlock(b.option, b.suboption, &mine)) return false;
        // A filter carries the value alone, the device's block has its block info first.
        Bytes value(mine.data.begin() + 2, mine.data.end());
        if (b.option == DCP_OPT_IP) value.resize(12);
        // Compared byte for byte, length included, so a name filter matches the whole name only
        // and not a prefix.
        if (b.data != value) return false;
    }
    return true;
}

// The answer goes to the sender's own address and repeats its xid and service id, by which the
// requester finds the call it belongs to.
void reply(const EthFrame& eth, const DcpMessage& request, uint16_t frameId, std::vector<DcpBlock> blocks) {
    DcpMessage r;
    r.frameId = frameId;
    r.serviceId = request.serviceId;
    r.serviceType = DCP_RESPONSE;
    r.xid = request.xid;
    r.blocks = std::move(blocks);
    Mac mac;
    {
        // Only the MAC needs the lock; the frame is built and sent after it is released.
        Lock l;
        mac = gStack.mac;
    }
    sendFrame(buildEth(eth.src, mac, ETH_PNIO, buildDcp(r)));
}

// Runs on the user thread and owns the string that setName allocated, so it must run only once for
// each string.
void jobSaveName(uintptr_t name, uintptr_t remanent) {
    std::string* n = reinterpret_cast<std::string*>(name);
    PNIO_cbf_save_station_name(n->data(), static_cast<uint16_t>(n->size()), static_cast<uint8_t>(remanent));
    delete n;
}

// Frees the three words that saveIp allocated with new[], hence delete[].
void jobSaveIp(uintptr_t suite, uintptr_t remanent) {
    uint32_t* s = reinterpret_cast<uint32_t*>(suite);
    PNIO_cbf_save_ip_addr(s[0], s[1], s[2], static_cast<uint8_t>(remanent));
    delete[] s;
}

void jobReset(uintptr_t option, uintptr_t) { PNIO_cbf_reset_factory_settings(PNIO_SINGLE_DEVICE_HNDL, option); }
void jobBlink(uintptr_t on, uintptr_t) {
    if (on) PNIO_cbf_start_led_blink(PNIO_SINGLE_DEVICE_HNDL, 1, 1);
    else PNIO_cbf_stop_led_blink(PNIO_SINGLE_DEVICE_HNDL, 1);
}

// The suite is copied to the heap because the job runs later on another thread, when the caller's
// values are gone.
void saveIp(uint32_t ip, uint32_t mask, uint32_t gateway, bool remanent) {
    uint32_t* s = new uint32_t[3]{ip, mask, gateway};
    runOnUserThread(jobSaveIp, reinterpret_cast<uintptr_t>(s), remanent ? 1 : 0);
}

// The data is a two-byte qualifier followed by the name; bit 0 of the qualifier asks for remanent
// storage. 00 01 61 62 sets "ab" remanently, and a bare 00 00 clears the name.
uint8_t setName(const Bytes& data) {
    if (data.size() < 2) return BE_NOT_SET;
    bool remanent = data[1] & 1;
    std::string name(data.begin() + 2, data.end());
    if (!name.empty() && !validStationName(name)) return BE_NOT_SET;
    {
        // The check and the change share one lock, so no relation can start between them. It is
        // released before the save job is queued.
        Lock l;
        if (arActive()) return BE_IN_OPERATION;
        gStack.stationName = name;
        // An empty name never counts as remanent, whatever the qualifier says.
        gStack.nameRemanent = remanent && !name.empty();
    }
    runOnUserThread(jobSaveName, reinterpret_cast<uintptr_t>(new std::string(name)), remanent ? 1 : 0);
    return BE_OK;
}

// Expects 14 bytes: the qualifier, then address, mask and gateway of four bytes each in network
// order. The suite is applied first and saved only after the stack has really taken it.
uint8_t setIp(const Bytes& data) {
    if (data.size() < 14) return BE_NOT_SET;
    bool remanent = data[1] & 1;
    uint32_t ip, mask, gateway;
    std::memcpy(&ip, data.data() + 2, 4);
    std::memcpy(&mask, data.data() + 6, 4);
    std::memcpy(&gateway, data.data() + 10, 4);
    bool wasRemanent;
    {
        // Held only for the check: what follows goes through the device's socket layer, and no
        // device code may be called under the lock.
        Lock l;
        if (arActive()) return BE_IN_OPERATION;
        wasRemanent = gStack.ipRemanent;
    }
    // The device's socket layer applies it to the stack and the reader's interface.
    if (sock_usr_set_addr_info(1, ip, mask, gateway) != PNIO_OK) return BE_LOCAL;
    // Read back because tcip_set_ip_suite leaves the old suite in place when it refuses one, so a
    // differing address shows the refusal.
    uint32_t nowIp;
    tcip_get_ip_suite(&nowIp, nullptr, nullptr);
    if (nowIp != ip) return BE_LOCAL;   // the stack refused the suite
    // A zero address means no suite, so there is nothing to keep.
    bool keep = remanent && ip != 0;
    {
        Lock l;
        gStack.ipRemanent = keep;
    }
    // A remanent suite is stored. A temporary one that replaces a remanent one stores zeros, so
    // the old suite does not return at the next start. A temporary one after a temporary one
    // stores nothing.
    if (keep) saveIp(ip, mask, gateway, true);
    else if (wasRemanent) saveIp(0, 0, 0, false);   // the stack holds no remanent suite any more
    return BE_OK;
}

// The reset-to-factory modes the device has: 2 communication parameters, 4 (and the
// old FactoryReset) all stored data. Their option numbers for the device.
int resetOption(uint8_t suboption, const Bytes& data) {
    // The old service is recognised by its suboption alone, so its data is not looked at.
    if (suboption == DCP_SUB_CTRL_FACTORY_RESET) return 0;
    if (data.size() < 2) return -1;
    // The mode sits above bit 0 of the qualifier, so the shift drops that bit: 00 04 gives mode 2
    // and 00 08 gives mode 4.
    uint16_t mode = static_cast<uint16_t>(((data[0] << 8) | data[1]) >> 1);
    if (mode == 2) return 2;
    if (mode == 4) return 0;
    return -1;
}

// Unlike setName and setIp this is not refused during a relation: it ends the relations first,
// then clears address and name, and last lets the device erase its stored data.
uint8_t resetToFactory(uint8_t suboption, const Bytes& data) {
    int option = resetOption(suboption, data);
    if (option < 0) return BE_SUBOPTION;
    for (int a = 0; a < kMaxArs; ++a) {
        bool active;
        {
            // The state is read under the lock but arAbort is called outside it, because the abort
            // makes the offline indication to the device.
            Lock l;
            active = gStack.ars[a].state != ArState::Free;
        }
        if (active) arAbort(a, PNIO_AR_REASON_ABORT);
    }
    // All zeros is the one suite tcip_set_ip_suite takes without its address checks, so this
    // cannot be refused.
    tcip_set_ip_suite(0, 0, 0);
    {
        Lock l;
        gStack.stationName.clear();
        gStack.nameRemanent = false;
        gStack.ipRemanent = false;
    }
    runOnUserThread(jobReset, static_cast<uintptr_t>(option), 0);
    return BE_OK;
}

// Bytes 0 and 1 are the qualifier and bytes 2 and 3 the signal value.
uint8_t signal(const Bytes& data) {
    if (data.size() < 4) return BE_NOT_SET;
    uint16_t value = static_cast<uint16_t>((data[2] << 8) | data[3]);
    if (value != 0x0100) return BE_NOT_SET;   // "flash once" is the only signal
    bool start;
    {
        Lock l;
        // A repeated signal only moves the end: with signals at 1000 ms and 2000 ms the blinking
        // starts once and dcpTick stops it at 5000 ms.
        start = !gStack.signalling;
        gStack.signalling = true;
        gStack.signalEndMs = OsGetTime_ms() + kSignalMs;
    }
    if (start) runOnUserThread(jobBlink, 1, 0);
    return BE_OK;
}

// Blocks are applied one by one in the order sent, and each gets its own answer. There is no
// rollback: if the name is accepted and the IP suite refused, the new name stays.
void set(const EthFrame& eth, const DcpMessage& m) {
    std::vector<DcpBlock> answers;
    for (const DcpBlock& b : m.blocks) {
        uint8_t error = BE_OPTION;
        if (b.option == DCP_OPT_DEVICE) {
            error = b.suboption == DCP_SUB_DEV_NAME ? setName(b.data) : BE_SUBOPTION;
        } else if (b.option == DCP_OPT_IP) {
            error = b.suboption == DCP_SUB_IP_PARAM ? setIp(b.data) : BE_SUBOPTION;
        } else if (b.option == DCP_OPT_CONTROL) {
            switch (b.suboption) {
            // Start and Stop are acknowledged without effect, since each block takes effect as
            // soon as it is read.
            case DCP_SUB_CTRL_START:
            case DCP_SUB_CTRL_STOP: error = BE_OK; break;
            case DCP_SUB_CTRL_SIGNAL: error = signal(b.data); break;
            case DCP_SUB_CTRL_FACTORY_RESET:
            case DCP_SUB_CTRL_RESET_TO_FACTORY: error = resetToFactory(b.suboption, b.data); break;
            default: error = BE_SUBOPTION; break;
            }
        }
        answers.push_back(response(b.option, b.suboption, error));
    }
    // Sent after the last block, so the new values are already in force when the controller sees
    // the answer; saving them may still be waiting on the user thread.
    reply(eth, m, DCP_FRAME_GETSET, std::move(answers));
}

void get(const EthFrame& eth, const DcpMessage& m) {
    std::vector<DcpBlock> answers;
    {
        // One lock over all blocks makes the answer a consistent snapshot of the device.
        Lock l;
        for (const DcpBlock& b : m.blocks) {
            DcpBlock mine;
            // Options numbered up to DCP_OPT_CONTROL count as known with a wrong suboption; higher
            // ones are reported as unknown options.
            if (optionBlock(b.option, b.suboption, &mine)) answers.push_back(mine);
            else answers.push_back(response(b.option, b.suboption, b.option <= DCP_OPT_CONTROL ? BE_SUBOPTION : BE_OPTION));
        }
    }
    reply(eth, m, DCP_FRAME_GETSET, std::move(answers));
}

void identify(const EthFrame& eth, const DcpMessage& m) {
    std::vector<DcpBlock> answers;
    {
        Lock l;
        // A mismatch stays silent: the request goes to many devices at once, and only the ones
        // that match may answer.
        if (!identifyMatches(m)) return;
        static const uint8_t kAnswer[][2] = {{2, 2}, {2, 1}, {2, 3}, {2, 4}, {2, 5}, {2, 7}, {1, 2}};
        for (const auto& o : kAnswer) {
            DcpBlock b;
            if (optionBlock(o[0], o[1], &b)) answers.push_back(b);
        }
    }
    reply(eth, m, DCP_FRAME_IDENT_RSP, std::move(answers));
}

// The header packs a 7-bit type above a 9-bit length, so type 3 with two bytes of value becomes
// 0x0602. A value must stay below 512 bytes for the length to be right.
void tlv(Bytes& f, uint8_t type, const Bytes& value) {
    put16(f, static_cast<uint16_t>((type << 9) | (value.size() & 0x1FF)));
    f.insert(f.end(), value.begin(), value.end());
}

// Subtype 0 means the TLV has no subtype byte and the text starts at once.
Bytes textValue(uint8_t subtype, const std::string& text) {
    Bytes v(text.size() + (subtype ? 1 : 0));
    size_t at = 0;
    if (subtype) v[at++] = subtype;
    for (char c : text) v[at++] = static_cast<uint8_t>(c);
    return v;
}

}  // namespace

bool validStationName(const std::string& name) {
    if (name.empty() || name.size() > 240) return false;
    size_t label = 0;
    // The loop runs one step past the end, where an imagined dot closes the last label. That
    // applies the same length and hyphen checks to it, and makes a trailing dot an empty label,
    // which is refused.
    for (size_t i = 0; i <= name.size(); ++i) {
        char c = i < name.size() ? name[i] : '.';
        if (c == '.') {
            // The empty-label test comes first, so name[i - 1] is not read at i = 0.
            if (label == 0 || label > 63 || name[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok || (label == 0 && c == '-')) return false;
        ++label;
    }
    // Not a port name ("port-xyz" or "port-xyz-abcde" as the first label) and not an
    // IP address.
    std::string first = name.substr(0, name.find('.'));
    auto digits = [&](size_t at, size_t n) {
        if (first.size() < at + n) return false;
        for (size_t i = at; i < at + n; ++i)
            if (first[i] < '0' || first[i] > '9') return false;
        return true;
    };
    // "port-001" and "port-001-00001" are refused because they look like LLDP port names;
    // "port-0012" has nine characters and passes.
    if (first.rfind("port-", 0) == 0 && digits(5, 3) &&
        (first.size() == 8 || (first.size() == 14 && first[8] == '-' && digits(9, 5))))
        return false;
    // inet_aton also takes short forms, so a purely numeric name such as "10" is refused too. Its
    // result 0 means no address, hence a valid name.
    in_addr a;
    return inet_aton(name.c_str(), &a) == 0;
}

// Called by the worker. Responses, such as those of other devices, are ignored, so the device
// never answers an answer.
void dcpReceive(const EthFrame& eth) {
    DcpMessage m;
    if (!parseDcp(eth.payload, eth.length, &m) || m.serviceType != DCP_REQUEST) return;
    if (m.frameId == DCP_FRAME_IDENT_REQ && m.serviceId == DCP_IDENTIFY) identify(eth, m);
    else if (m.frameId == DCP_FRAME_GETSET && m.serviceId == DCP_SET) set(eth, m);
    else if (m.frameId == DCP_FRAME_GETSET && m.serviceId == DCP_GET) get(eth, m);
}

void dcpTick(uint32_t nowMs) {
    bool stop = false;
    {
        Lock l;
        // The signed difference stays right when the millisecond counter wraps: with the end at
        // 0x100 and now at 0xFFFFFF00 it is negative, so the blinking goes on.
        if (gStack.signalling && static_cast<int32_t>(nowMs - gStack.signalEndMs) >= 0) {
            gStack.signalling = false;
            stop = true;
        }
    }
    if (stop) runOnUserThread(jobBlink, 0, 0);
}

// LLDP wants chassis, port and time to live first and in this order, and the end TLV last; those
// between are left out when the device has no value for them. The frame is built under the lock
// and sent after it.
void lldpSend() {
    Bytes f;
    Mac mac;
    {
        Lock l;
        const Stack& s = gStack;
        mac = s.mac;
        // A station without a name identifies itself by its MAC (subtype 4), a named one by its
        // name (subtype 7, locally assigned).
        if (s.stationName.empty()) tlv(f, 1, textValue(4, std::string(s.mac.begin(), s.mac.end())));
        else tlv(f, 1, textValue(7, s.stationName));
        tlv(f, 2, textValue(7, s.lldpPortId.empty() ? "port-001" : s.lldpPortId));
        tlv(f, 3, {0x00, 0x14});   // 20 s
        if (!s.lldpPortDescr.empty()) tlv(f, 4, textValue(0, s.lldpPortDescr));
        if (!s.stationName.empty()) tlv(f, 5, textValue(0, s.stationName));
        if (!s.lldpSysDescr.empty()) tlv(f, 6, textValue(0, s.lldpSysDescr));
        tlv(f, 7, {0x00, 0x80, 0x00, 0x80});   // a station, enabled
        if (s.ip) {
            // Length 5 covers the address type, 1 for IPv4, and the four address bytes that follow
            // in network order.
            Bytes m = {5, 1};
            const uint8_t* a = reinterpret_cast<const uint8_t*>(&s.ip);
            m.insert(m.end(), a, a + 4);
            m.insert(m.end(), {2, 0, 0, 0, 1, 0});   // ifIndex 1, no OID
            tlv(f, 8, m);
        }
        // PROFINET: port status (RT class 2 and 3 off) and the chassis MAC.
        tlv(f, 127, {0x00, 0x0E, 0xCF, 0x02, 0x00, 0x00, 0x00, 0x00});
        Bytes chassis = {0x00, 0x0E, 0xCF, 0x05};
        chassis.insert(chassis.end(), s.mac.begin(), s.mac.end());
        tlv(f, 127, chassis);
        // IEEE 802.3 MAC/PHY: auto-negotiation supported and on, 100BASE-TX full duplex.
        tlv(f, 127, {0x00, 0x12, 0x0F, 0x01, 0x03, 0x6C, 0x00, 0x00, 0x10});
        tlv(f, 0, {});
    }
    sendFrame(buildEth(MAC_LLDP, mac, ETH_LLDP, f));
}

}  // namespace pnstack
