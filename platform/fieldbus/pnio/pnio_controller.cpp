/*
 * Plays the controller side of PROFINET IO over a frame hook: it discovers and configures devices
 * by DCP, opens a connection by RPC, then exchanges cyclic input and output frames. Received
 * frames are queued by onFrame and parsed on one worker thread, which also sends the output frame
 * each cycle. The public calls send a request, then sleep on changed_ until the worker has stored
 * the matching answer or the time runs out. All shared state sits behind lock_, which is not
 * recursive, so a method must release it before calling another that takes it. The usual order is
 * identifyAll, setName or setIp, connect, parameterEnd, then inputs, outputs and records, and
 * release last.
 */
#include "fieldbus/pnio/pnio_controller.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "net/end.h"

namespace pnsim {

using namespace pnwire;
using fbwire::Reader;
using fbwire::Writer;
using Clock = std::chrono::steady_clock;

namespace {

// Source port of outgoing calls. handle does not compare ports: an answer finds its call by
// activity and sequence number.
constexpr uint16_t kClientPort = 0xC400;
constexpr uint16_t kSendClock = 32;   // 1 ms

// Steady clock, so a change of the system time cannot make inputsStopped jump.
uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Puts the 16-bit qualifier, high byte first, in front of the value. A permanent name "ab" gives
// the data 00 01 61 62. With no value, as for a factory reset, the block is just the two qualifier
// bytes.
DcpBlock setBlock(uint8_t option, uint8_t suboption, uint16_t qualifier, const void* data, size_t n) {
    DcpBlock b;
    b.option = option;
    b.suboption = suboption;
    b.data.push_back(static_cast<uint8_t>(qualifier >> 8));
    b.data.push_back(static_cast<uint8_t>(qualifier));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (p && n) b.data.insert(b.data.end(), p, p + n);
    return b;
}

// One layout serves the requests sent by control and the reply in handleRpcRequest; just the block
// type and the command differ. The body is 26 bytes: the AR UUID and session key tie it to a
// connection, and the zero words are padding between the fields.
void controlBlock(Writer& w, uint16_t type, const Uuid& ar, uint16_t session, uint16_t command) {
    size_t b = beginBlock(w, type);
    w.be16(0);
    w.bytes(ar.data(), 16);
    w.be16(session);
    w.be16(0);
    w.be16(command);
    w.be16(0);
    endBlock(w, b);
}

}  // namespace

// The 0x02 in the first byte marks the MAC as locally administered, so it cannot match a
// manufacturer-assigned one.
Controller::Controller(uint32_t ip) : ip_(ip), mac_{0x02, 0x00, 0x00, 0x00, 0x00, 0x64} {
    // One activity UUID serves all calls of this object; the sequence number tells them apart.
    activity_ = uuidRandom();
    netEndWireSet([this](const uint8_t* f, size_t n) { onFrame(f, n); });
    thread_ = std::thread([this] { loop(); });
}

Controller::~Controller() {
    // The hook captures this, so it is removed before the members go away.
    netEndWireSet(nullptr);
    {
        std::lock_guard<std::mutex> l(lock_);
        // Set under the lock: otherwise the worker could test stop_, miss the notify and sleep on
        // until its next deadline.
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Runs on the thread that delivers the frame, so it only copies and queues; parsing is left to the
// worker.
void Controller::onFrame(const uint8_t* frame, size_t length) {
    {
        std::lock_guard<std::mutex> l(lock_);
        // Beyond 1024 waiting frames new ones are dropped, which bounds memory if the worker falls
        // behind.
        if (queue_.size() < 1024) queue_.emplace_back(frame, frame + length);
    }
    // The worker and the blocked callers share one condition variable. Waking just one could pick
    // a caller whose condition is still false and leave the frame lying.
    changed_.notify_all();
}

// Its callers hold lock_, so the wire must not deliver a frame back into onFrame on the same
// thread: that would lock the mutex twice.
void Controller::sendFrame(const Bytes& frame) { netEndWireInject(frame.data(), frame.size()); }

void Controller::loop() {
    auto next = Clock::now();
    // Held for the whole loop except while waiting, so handle and sendOutputs run locked and
    // callers see their changes as one step.
    std::unique_lock<std::mutex> l(lock_);
    while (!stop_) {
        // Wakes for a frame, for the stop or for the next cycle, whichever comes first.
        changed_.wait_until(l, next, [this] { return stop_ || !queue_.empty(); });
        while (!queue_.empty()) {
            Bytes f = std::move(queue_.front());
            queue_.pop_front();
            handle(f);
        }
        // Checked after the queue is drained, because a wake-up for a frame usually comes before
        // the cycle is due.
        if (Clock::now() >= next) {
            if (connected_) sendOutputs();
            // Counted from now and not from the old deadline, so a late cycle is not followed by a
            // burst of catch-up frames. cycleMs_ must stay above zero or this loop would spin;
            // connect sees to that.
            next = Clock::now() + std::chrono::milliseconds(cycleMs_);
        }
    }
}

// Lock held.
void Controller::sendOutputs() {
    // The counter runs in send clock units, 32 per millisecond: a 4 ms cycle adds 128. The cast
    // lets it wrap at 65536, after 2048 ms.
    cycle_ = static_cast<uint16_t>(cycle_ + kSendClock * cycleMs_);
    Bytes rt = buildRt(outFrameId_, outFrame_.data(), outFrame_.size(), cycle_,
                       DATASTATUS_PRIMARY | DATASTATUS_VALID | DATASTATUS_RUN | DATASTATUS_NORMAL);
    sendFrame(buildEth(device_.mac, mac_, ETH_PNIO, rt));
}

// Lock held.
void Controller::handle(const Bytes& frame) {
    EthFrame eth;
    if (!parseEth(frame.data(), frame.size(), &eth)) return;
    // The wire may carry frames for other stations; just our own address and broadcast pass.
    if (eth.dst != mac_ && eth.dst != MAC_BROADCAST) return;
    if (eth.type == ETH_PNIO && eth.length >= 2) {
        uint16_t frameId = static_cast<uint16_t>((eth.payload[0] << 8) | eth.payload[1]);
        // Frame IDs from here up are treated as DCP, those below as cyclic data.
        if (frameId >= DCP_FRAME_HELLO) {
            DcpMessage m;
            // Requests are skipped, since this side only asks. Answers are filed by transaction
            // ID, and several may share one because an identify reaches many devices.
            if (parseDcp(eth.payload, eth.length, &m) && m.serviceType != DCP_REQUEST) {
                dcp_[m.xid].push_back(m);
                changed_.notify_all();
            }
        } else if (connected_ && frameId == inFrameId_) {
            // Cyclic input counts only while connected and under the frame ID the device gave in
            // its connect answer. The parser gets the length that connect worked out, since
            // padding hides the real end of the data.
            RtFrame f;
            if (parseRt(eth.payload, eth.length, inLength_, &f)) {
                inFrame_.assign(f.data, f.data + f.length);
                ++inputFrames_;
                // Restarts the silence that inputsStopped measures.
                lastInputNs_ = nowNs();
                changed_.notify_all();
            }
        }
        return;
    }
    if (eth.type == ETH_ARP) {
        ArpPacket q;
        // Operation 1 is a request and 2 a reply. Answering lets a device resolve our IP address
        // before it sends its own RPC request.
        if (parseArp(eth.payload, eth.length, &q) && q.operation == 1 && q.targetIp == ip_) {
            ArpPacket r;
            r.operation = 2;
            r.senderMac = mac_;
            r.senderIp = ip_;
            r.targetMac = q.senderMac;
            r.targetIp = q.senderIp;
            sendFrame(buildEth(q.senderMac, mac_, ETH_ARP, buildArp(r)));
        }
        return;
    }
    if (eth.type != ETH_IPV4) return;
    UdpDatagram u;
    if (!parseUdp(eth.payload, eth.length, &u) || u.dstIp != ip_) return;
    RpcHeader h;
    const uint8_t* body;
    size_t n;
    if (!parseRpc(u.data, u.length, &h, &body, &n)) return;
    // A request here comes from the device itself; the other types answer one of our calls.
    if (h.type == RPC_REQUEST) {
        handleRpcRequest(eth, u);
        return;
    }
    if (h.type == RPC_RESPONSE || h.type == RPC_FAULT || h.type == RPC_REJECT) {
        Bytes stored;
        // The packet type goes in front of the body so that call can tell a response from a fault
        // or reject. A repeated answer overwrites the first while it is still waiting to be
        // collected.
        stored.push_back(h.type);
        stored.insert(stored.end(), body, body + n);
        rpc_[{h.activity, h.sequence}] = stored;
        changed_.notify_all();
    }
}

// The device's ApplicationReady. Lock held.
void Controller::handleRpcRequest(const EthFrame& eth, const UdpDatagram& u) {
    RpcHeader h;
    const uint8_t* body;
    size_t n;
    // The result is not checked because handle has just parsed the same bytes successfully.
    parseRpc(u.data, u.length, &h, &body, &n);
    NdrRequest q;
    std::vector<Block> blocks;
    // Anything but an ApplicationReady control request is dropped without a reply.
    if (h.interface != UUID_PNIO_CONTROLLER_IF || h.opnum != RPC_OP_CONTROL ||
        !parseNdrRequest(body, n, h.littleEndian, &q) || !parseBlocks(q.blocks, q.length, &blocks) || blocks.empty() ||
        blocks[0].type != BLK_IOXCONTROL_APPRDY_REQ)
        return;
    Bytes out;
    Writer w(out);
    controlBlock(w, BLK_IOXCONTROL_APPRDY_RES, arUuid_, sessionKey_, CTRL_DONE);
    // Starting from the request's header keeps its activity, sequence and interface, by which the
    // device matches the reply. The byte order follows the request too.
    RpcHeader r = h;
    r.type = RPC_RESPONSE;
    r.flags1 = RPC_FLAG_LAST_FRAG | RPC_FLAG_NO_FACK;
    const uint8_t ok[4] = {0, 0, 0, 0};
    Bytes rpc = buildRpc(r, buildNdrResponse(ok, q.argsMaximum, out, h.littleEndian));
    // Addresses and ports are swapped, so the reply goes back to the port that asked.
    sendFrame(buildEth(eth.src, mac_, ETH_IPV4, buildUdp(ip_, u.srcIp, u.dstPort, u.srcPort, rpc, ipId_++)));
    // Wakes parameterEnd. The flag stays set until the next connect, so it is not lost if it
    // arrives before anyone waits.
    appReady_ = true;
    changed_.notify_all();
}

// ---- DCP ---------------------------------------------------------------------------------------------

std::vector<Identity> Controller::identifyAll(int timeoutMs) {
    DcpMessage m;
    m.frameId = DCP_FRAME_IDENT_REQ;
    m.serviceId = DCP_IDENTIFY;
    m.serviceType = DCP_REQUEST;
    m.responseDelay = 1;
    DcpBlock all;
    all.option = all.suboption = DCP_OPT_ALL;
    m.blocks.push_back(all);
    std::unique_lock<std::mutex> l(lock_);
    // The lock is held from here until the wait releases it, so the worker cannot process an
    // answer before the caller is waiting.
    m.xid = ++xid_;
    sendFrame(buildEth(MAC_DCP_IDENTIFY, mac_, ETH_PNIO, buildDcp(m)));
    // Every device answers once; wait the whole time for all of them.
    changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return stop_; });
    std::vector<Identity> out;
    // If no device answered, the lookup makes an empty entry, the list comes back empty and the
    // erase below removes the entry again.
    for (const DcpMessage& r : dcp_[m.xid]) {
        Identity id;
        for (const DcpBlock& b : r.blocks) {
            // The data starts with two bytes of block information, so a shorter block holds no
            // value. The lengths checked below count only what follows them.
            if (b.data.size() < 2) continue;
            const uint8_t* d = b.data.data() + 2;
            size_t n = b.data.size() - 2;
            if (b.option == DCP_OPT_DEVICE && b.suboption == DCP_SUB_DEV_NAME) id.name.assign(d, d + n);
            else if (b.option == DCP_OPT_DEVICE && b.suboption == DCP_SUB_DEV_VENDOR) id.type.assign(d, d + n);
            else if (b.option == DCP_OPT_DEVICE && b.suboption == DCP_SUB_DEV_ID && n >= 4) {
                id.vendorId = static_cast<uint16_t>((d[0] << 8) | d[1]);
                id.deviceId = static_cast<uint16_t>((d[2] << 8) | d[3]);
            } else if (b.option == DCP_OPT_IP && b.suboption == DCP_SUB_IP_PARAM && n >= 12) {
                // Here the block information itself is kept, since it describes the state of the
                // IP settings.
                id.ipInfo = static_cast<uint16_t>((b.data[0] << 8) | b.data[1]);
                // Copied byte for byte, so the addresses stay in network order in memory, as setIp
                // expects them.
                std::memcpy(&id.ip, d, 4);
                std::memcpy(&id.mask, d + 4, 4);
                std::memcpy(&id.gateway, d + 8, 4);
            }
        }
        out.push_back(id);
    }
    dcp_.erase(m.xid);
    return out;
}

// Returns true as soon as the device answers, even if it refused the setting: the refusal shows in
// errors. On a timeout errors is left as it was.
bool Controller::dcpSet(const Mac& device, const std::vector<DcpBlock>& blocks, std::vector<uint8_t>* errors,
                        int timeoutMs) {
    DcpMessage m;
    m.frameId = DCP_FRAME_GETSET;
    m.serviceId = DCP_SET;
    m.serviceType = DCP_REQUEST;
    m.blocks = blocks;
    std::unique_lock<std::mutex> l(lock_);
    m.xid = ++xid_;
    sendFrame(buildEth(device, mac_, ETH_PNIO, buildDcp(m)));
    bool answered = changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !dcp_[m.xid].empty(); });
    if (answered && errors) {
        errors->clear();
        // A control response names the option and suboption it answers in its first two bytes; the
        // third is the error code, 0 for success. One code is added per response block, in the
        // order received.
        for (const DcpBlock& b : dcp_[m.xid].front().blocks)
            if (b.option == DCP_OPT_CONTROL && b.suboption == DCP_SUB_CTRL_RESPONSE && b.data.size() >= 3)
                errors->push_back(b.data[2]);
    }
    dcp_.erase(m.xid);
    return answered;
}

bool Controller::setName(const Mac& device, const std::string& name, bool permanent, std::vector<uint8_t>* errors,
                         int timeoutMs) {
    return dcpSet(device, {setBlock(DCP_OPT_DEVICE, DCP_SUB_DEV_NAME, permanent ? 1 : 0, name.data(), name.size())},
                  errors, timeoutMs);
}

bool Controller::setIp(const Mac& device, uint32_t ip, uint32_t mask, uint32_t gateway, bool permanent,
                       std::vector<uint8_t>* errors, int timeoutMs) {
    uint8_t d[12];
    std::memcpy(d, &ip, 4);
    std::memcpy(d + 4, &mask, 4);
    std::memcpy(d + 8, &gateway, 4);
    return dcpSet(device, {setBlock(DCP_OPT_IP, DCP_SUB_IP_PARAM, permanent ? 1 : 0, d, sizeof d)}, errors, timeoutMs);
}

bool Controller::signal(const Mac& device, std::vector<uint8_t>* errors, int timeoutMs) {
    const uint8_t flash[2] = {0x01, 0x00};
    return dcpSet(device, {setBlock(DCP_OPT_CONTROL, DCP_SUB_CTRL_SIGNAL, 0, flash, 2)}, errors, timeoutMs);
}

bool Controller::resetToFactory(const Mac& device, uint16_t mode, std::vector<uint8_t>* errors, int timeoutMs) {
    // The mode sits above bit 0 of the qualifier: mode 2 is sent as 4. No value follows.
    return dcpSet(device, {setBlock(DCP_OPT_CONTROL, DCP_SUB_CTRL_RESET_TO_FACTORY, static_cast<uint16_t>(mode << 1),
                                    nullptr, 0)},
                  errors, timeoutMs);
}

// ---- RPC ----------------------------------------------------------------------------------------------

bool Controller::call(uint32_t deviceIp, const Mac& deviceMac, uint16_t opnum, const Bytes& blocks,
                      uint32_t argsMaximum, uint8_t status[4], Bytes* answer, int timeoutMs) {
    // Sends one request and waits for its answer. True means a well-formed response came back, not
    // that the device agreed: the caller must still look at status. A timeout, fault or reject
    // gives false. The caller must not hold lock_.
    std::unique_lock<std::mutex> l(lock_);
    RpcHeader h;
    h.type = RPC_REQUEST;
    h.flags1 = RPC_FLAG_LAST_FRAG | RPC_FLAG_IDEMPOTENT;
    // Built from device_, so connect and record store the target there before they call.
    h.object = pnioObjectUuid(1, device_.deviceId, device_.vendorId);
    h.interface = UUID_PNIO_DEVICE_IF;
    h.activity = activity_;
    h.sequence = ++sequence_;
    h.opnum = opnum;
    Bytes rpc = buildRpc(h, buildNdrRequest(argsMaximum, blocks, true));
    sendFrame(buildEth(deviceMac, mac_, ETH_IPV4, buildUdp(ip_, deviceIp, kClientPort, RPC_PORT, rpc, ipId_++)));
    // Taken from the header just sent, so an answer to an earlier call that timed out cannot be
    // mistaken for this one.
    auto key = std::make_pair(h.activity, h.sequence);
    if (!changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return rpc_.count(key) > 0; })) return false;
    Bytes body = rpc_[key];
    rpc_.erase(key);
    // The first byte is the packet type that handle put there; the body proper starts at offset 1.
    if (body.empty() || body[0] != RPC_RESPONSE) return false;
    NdrResponse r;
    if (!parseNdrResponse(body.data() + 1, body.size() - 1, true, &r)) return false;
    std::memcpy(status, r.status, 4);
    answer->assign(r.blocks, r.blocks + r.length);
    return true;
}

// Slot 0 with the device itself in subslot 1, its interface in 0x8000 and its port in 0x8001. None
// carries data, yet each still takes a status byte in the frames laid out by connect.
ExpectedModule Controller::deviceAccessPoint() {
    return ExpectedModule{0, 2, {{1, 1, 0, 0}, {0x8000, 2, 0, 0}, {0x8001, 3, 0, 0}}};
}

// Lays out both cyclic frames, sends the connect request and reads the granted frame IDs and
// module differences. Only a positive answer replaces the stored layout and starts cyclic output.
// Check status as well as answered, and diffs too, since a module difference does not make the
// connect fail.
ConnectResult Controller::connect(const Identity& device, const std::vector<ExpectedModule>& config, uint16_t cycleMs,
                                  uint16_t dataHold, int timeoutMs) {
    ConnectResult result;
    std::vector<Layout> inputs, outputs;
    for (const ExpectedModule& m : config)
        for (const ExpectedSub& s : m.subs) {
            // A submodule without data counts as an input of length 0, so its status is still
            // exchanged. One with both directions goes into both lists.
            if (s.inLength || !s.outLength) inputs.push_back({m.slot, s.subslot, s.inLength, 0, -1});
            if (s.outLength) outputs.push_back({m.slot, s.subslot, s.outLength, 0, -1});
        }
    // Input frame: input data and status, then the device's consumer status for each
    // output. Output frame: output data and status, then ours for each input.
    uint16_t at = 0;
    // Each entry takes its data plus one status byte. Take the access point's three empty
    // submodules, then 2 input bytes and 4 output bytes: the inputs start at 0, 1, 2 and 3, the
    // last with its status at 5, and the output's consumer status lands at 6.
    for (Layout& x : inputs) {
        x.dataOffset = at;
        at = static_cast<uint16_t>(at + x.length + 1);
    }
    for (Layout& x : outputs) {
        x.iocsOffset = at;
        at = static_cast<uint16_t>(at + 1);
    }
    // Cyclic data is at least 40 bytes: with the 2-byte frame ID and 4 trailing status bytes that
    // makes 46, the smallest Ethernet payload.
    uint16_t inLength = at < 40 ? 40 : at;
    at = 0;
    // The mirror image: in the same example the output data fills 0 to 3 with its status at 4, and
    // our consumer status for the four inputs follows at 5 to 8.
    for (Layout& x : outputs) {
        x.dataOffset = at;
        at = static_cast<uint16_t>(at + x.length + 1);
    }
    for (Layout& x : inputs) {
        x.iocsOffset = at;
        at = static_cast<uint16_t>(at + 1);
    }
    uint16_t outLength = at < 40 ? 40 : at;
    Uuid arUuid = uuidRandom();
    uint16_t session;
    {
        std::lock_guard<std::mutex> l(lock_);
        // Must be stored before call runs, which builds the object UUID from it.
        device_ = device;
        session = ++sessionKey_;
    }

    Bytes blocks;
    Writer w(blocks);
    size_t b = beginBlock(w, BLK_AR_REQ);
    w.be16(1);   // IOCARSingle
    w.bytes(arUuid.data(), 16);
    w.be16(session);
    w.bytes(mac_.data(), 6);
    // This UUID names the controller as the initiator; the one in the RPC header names the device.
    Uuid object = pnioObjectUuid(1, 0x0000, 0x002A);
    w.bytes(object.data(), 16);
    w.be32(0x00000131);   // state active, parameter server CM, supervisor takeover not allowed
    w.be16(100);          // activity time-out 10 s
    w.be16(RPC_PORT);
    static const char kName[] = "simcontroller";
    // The size leaves out the terminating zero: 13 characters.
    w.be16(sizeof kName - 1);
    w.bytes(kName, sizeof kName - 1);
    endBlock(w, b);
    // Kind 1 is the input relation and 2 the output relation, and the same number serves as type
    // and reference. Each block lists its own data offsets first, then the consumer status offsets
    // of the opposite direction.
    for (int kind = 1; kind <= 2; ++kind) {
        bool input = kind == 1;
        const std::vector<Layout>& data = input ? inputs : outputs;
        const std::vector<Layout>& partner = input ? outputs : inputs;
        b = beginBlock(w, BLK_IOCR_REQ);
        w.be16(static_cast<uint32_t>(kind));
        w.be16(static_cast<uint32_t>(kind));
        w.be16(ETH_PNIO);
        w.be32(1);   // RT class 1
        w.be16(input ? inLength : outLength);
        // A proposal only: the IDs used later are those read from the answer.
        w.be16(input ? 0xC001 : 0xC002);
        w.be16(kSendClock);
        // Counted in send clocks of 1 ms, so the value in milliseconds can be used unchanged.
        w.be16(cycleMs);
        w.be16(1);
        w.be16(0);
        w.be32(0xFFFFFFFF);
        // Sent twice, as watchdog factor and as data hold factor. Both count cycles: 3 at a 4 ms
        // cycle means 12 ms without data.
        w.be16(dataHold);
        w.be16(dataHold);
        w.be16(0xC000);
        w.zeros(6);
        w.be16(1);
        w.be32(0);   // API 0
        w.be16(static_cast<uint32_t>(data.size()));
        for (const Layout& x : data) {
            w.be16(x.slot);
            w.be16(x.subslot);
            w.be16(x.dataOffset);
        }
        w.be16(static_cast<uint32_t>(partner.size()));
        for (const Layout& x : partner) {
            w.be16(x.slot);
            w.be16(x.subslot);
            w.be16(static_cast<uint32_t>(x.iocsOffset));
        }
        endBlock(w, b);
    }
    b = beginBlock(w, BLK_ALARMCR_REQ);
    w.be16(1);
    w.be16(ETH_PNIO);
    w.be32(0);
    w.be16(1);
    w.be16(3);
    w.be16(1);
    w.be16(200);
    w.be16(0xC000);
    w.be16(0xA000);
    endBlock(w, b);
    for (const ExpectedModule& m : config) {
        b = beginBlock(w, BLK_EXPSUB_REQ);
        w.be16(1);
        w.be32(0);
        w.be16(m.slot);
        w.be32(m.modIdent);
        w.be16(0);
        w.be16(static_cast<uint32_t>(m.subs.size()));
        for (const ExpectedSub& s : m.subs) {
            w.be16(s.subslot);
            w.be32(s.subIdent);
            // Bit 0 stands for input and bit 1 for output: 0 is no data, 3 is both.
            uint16_t type = (s.inLength ? 1 : 0) | (s.outLength ? 2 : 0);
            w.be16(type);
            // Type 0 also gets an input description, with length 0, to match its place in the
            // input layout. Type 3 gets two descriptions. The two single-byte ones are the status
            // lengths, the same one byte that the layout adds.
            if (type != 2) {
                w.be16(1);
                w.be16(s.inLength);
                w.u8(1);
                w.u8(1);
            }
            if (type & 2) {
                w.be16(2);
                w.be16(s.outLength);
                w.u8(1);
                w.u8(1);
            }
        }
        endBlock(w, b);
    }

    Bytes answer;
    if (!call(device.ip, device.mac, RPC_OP_CONNECT, blocks, 0x4000, result.status, &answer, timeoutMs)) return result;
    result.answered = true;
    // A refusal: answered is true and status tells why.
    if (result.status[0] != 0) return result;
    std::vector<Block> got;
    parseBlocks(answer.data(), answer.size(), &got);
    uint16_t inId = 0, outId = 0;
    for (const Block& g : got) {
        Reader r(g.body, g.bodyLength);
        if (g.type == BLK_IOCR_RES) {
            uint16_t type = r.be16();
            // Skips the reference, which repeats the type in our requests.
            r.skip(2);
            (type == 1 ? inId : outId) = r.be16();
        } else if (g.type == BLK_MODULEDIFF) {
            uint16_t apis = r.be16();
            // The counts come from the device, so each loop also stops once the reader has run
            // past the end of the block.
            for (uint16_t a = 0; a < apis && r.ok(); ++a) {
                r.skip(4);
                uint16_t modules = r.be16();
                for (uint16_t k = 0; k < modules && r.ok(); ++k) {
                    uint16_t slot = r.be16();
                    r.skip(4);
                    uint16_t moduleState = r.be16();
                    uint16_t subs = r.be16();
                    // A module reported without submodules still gets one entry, with subslot and
                    // submodule state 0, so the difference is not lost.
                    if (subs == 0) result.diffs.push_back({slot, 0, moduleState, 0});
                    for (uint16_t s = 0; s < subs && r.ok(); ++s) {
                        uint16_t subslot = r.be16();
                        r.skip(4);
                        result.diffs.push_back({slot, subslot, moduleState, r.be16()});
                    }
                }
            }
        }
    }
    // Everything is switched under one lock, so the worker never sees a new frame ID with an old
    // layout.
    std::lock_guard<std::mutex> l(lock_);
    arUuid_ = arUuid;
    inFrameId_ = inId;
    outFrameId_ = outId;
    inLength_ = inLength;
    outLength_ = outLength;
    // Zero becomes 1 because the worker uses this as its waiting time.
    cycleMs_ = cycleMs ? cycleMs : 1;
    inputs_ = inputs;
    outputs_ = outputs;
    outFrame_.assign(outLength, 0);
    for (const Layout& x : outputs_) outFrame_[x.dataOffset + x.length] = 0x80;   // providing, data zero
    // 0x80 means good: we report each input as consumed from the first frame on.
    for (const Layout& x : inputs_) outFrame_[static_cast<size_t>(x.iocsOffset)] = 0x80;
    // An empty frame makes input and outputConsumerStatus return false until the first new one
    // arrives.
    inFrame_.clear();
    inputFrames_ = 0;
    // Starts the silence at the connect, so inputsStopped does not report a stop before the device
    // had time to send.
    lastInputNs_ = nowNs();
    appReady_ = false;
    connected_ = true;
    return result;
}

// Sends a control block for the open connection; true needs both an answer and a zero status.
// Without a connection nothing is sent.
bool Controller::control(uint16_t opnum, uint16_t type, uint16_t command, int timeoutMs) {
    Bytes blocks;
    Writer w(blocks);
    Identity device;
    {
        // Copies what it needs and lets go of the lock, since call takes it again.
        std::lock_guard<std::mutex> l(lock_);
        if (!connected_) return false;
        controlBlock(w, type, arUuid_, sessionKey_, command);
        device = device_;
    }
    uint8_t status[4];
    Bytes answer;
    return call(device.ip, device.mac, opnum, blocks, 0x100, status, &answer, timeoutMs) && status[0] == 0;
}

// Two steps: the device confirms the end of parameters, then reports ApplicationReady with a
// request of its own. The timeout applies to each, so 500 ms can take up to 1000 ms in all.
bool Controller::parameterEnd(int timeoutMs) {
    if (!control(RPC_OP_CONTROL, BLK_IODCONTROL_PRMEND_REQ, CTRL_PRMEND, timeoutMs)) return false;
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return appReady_; });
}

bool Controller::release(int timeoutMs) {
    bool ok = control(RPC_OP_RELEASE, BLK_RELEASE_REQ, CTRL_RELEASE, timeoutMs);
    std::lock_guard<std::mutex> l(lock_);
    // Cleared even if the device did not answer, which stops the cyclic output either way. Until
    // then output frames keep going out.
    connected_ = false;
    return ok;
}

bool Controller::connected() {
    std::lock_guard<std::mutex> l(lock_);
    return connected_;
}

bool Controller::inputsStopped(int forMs) {
    std::lock_guard<std::mutex> l(lock_);
    // The clock counts nanoseconds: 300 ms is 300000000. Frames count only while connected, so
    // after a release the silence grows whatever the device sends.
    return nowNs() - lastInputNs_ > static_cast<uint64_t>(forMs) * 1000000u;
}

// Changes the frame that the worker sends from the next cycle on. An unknown slot or subslot is
// ignored.
void Controller::setOutput(uint16_t slot, uint16_t subslot, const Bytes& data, uint8_t iops) {
    std::lock_guard<std::mutex> l(lock_);
    for (const Layout& x : outputs_)
        if (x.slot == slot && x.subslot == subslot) {
            // Cleared first so that short data leaves no old bytes behind: 2 bytes for a 4-byte
            // output are followed by two zeros. Longer data is cut off.
            std::memset(outFrame_.data() + x.dataOffset, 0, x.length);
            std::memcpy(outFrame_.data() + x.dataOffset, data.data(), data.size() < x.length ? data.size() : x.length);
            outFrame_[x.dataOffset + x.length] = iops;
        }
}

// Reads from the latest input frame; false means no frame yet or no such input. Either pointer may
// be null if the value is not wanted.
bool Controller::input(uint16_t slot, uint16_t subslot, Bytes* data, uint8_t* iops) {
    std::lock_guard<std::mutex> l(lock_);
    if (inFrame_.empty()) return false;
    for (const Layout& x : inputs_)
        if (x.slot == slot && x.subslot == subslot) {
            if (data) data->assign(inFrame_.begin() + x.dataOffset, inFrame_.begin() + x.dataOffset + x.length);
            if (iops) *iops = inFrame_[x.dataOffset + x.length];
            return true;
        }
    return false;
}

// Tells how the device judges our output. This byte travels in the input frame, so it too needs a
// received frame.
bool Controller::outputConsumerStatus(uint16_t slot, uint16_t subslot, uint8_t* iocs) {
    std::lock_guard<std::mutex> l(lock_);
    if (inFrame_.empty()) return false;
    for (const Layout& x : outputs_)
        if (x.slot == slot && x.subslot == subslot) {
            *iocs = inFrame_[static_cast<size_t>(x.iocsOffset)];
            return true;
        }
    return false;
}

uint32_t Controller::inputFrames() {
    std::lock_guard<std::mutex> l(lock_);
    return inputFrames_;
}

bool Controller::waitInputFrames(uint32_t n, int timeoutMs) {
    std::unique_lock<std::mutex> l(lock_);
    // Counts from now, so frames received earlier do not shorten the wait.
    uint32_t target = inputFrames_ + n;
    return changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return inputFrames_ >= target; });
}

// ---- records -------------------------------------------------------------------------------------------

RecordResult Controller::record(uint16_t opnum, const Identity* implicitDevice, uint16_t slot, uint16_t subslot,
                                uint16_t index, uint32_t length, const Bytes* data, int timeoutMs) {
    // Shared path of the record calls: null data makes it a read, anything else a write. An early
    // return leaves answered false, for want of a connection or of a response.
    RecordResult r;
    Identity device;
    RecordHeader h;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (implicitDevice) {
            // While connected, device_ stays as it is, because control and the other record calls
            // address the connected device through it.
            if (!connected_) device_ = *implicitDevice;   // its identity names the call's object
            device = *implicitDevice;
        } else {
            // Reads and writes within a connection carry its AR UUID; an implicit read leaves the
            // header's default.
            if (!connected_) return r;
            device = device_;
            h.arUuid = arUuid_;
        }
        // Foretells the number that call will take next, cut to 16 bits.
        h.sequence = static_cast<uint16_t>(sequence_ + 1);
    }
    h.slot = slot;
    h.subslot = subslot;
    h.index = index;
    h.recordLength = length;
    Bytes blocks;
    Writer w(blocks);
    writeRecordRequest(w, data ? BLK_IOD_WRITE_REQ : BLK_IOD_READ_REQ, h);
    if (data) w.bytes(data->data(), data->size());
    Bytes answer;
    // A read allows for the 64-byte record header in front of the data: for 100 bytes the limit is
    // 164.
    if (!call(device.ip, device.mac, opnum, blocks, data ? 0x100 : length + 64, r.status, &answer, timeoutMs))
        return r;
    r.answered = true;
    // Skips that header: an answer of 70 bytes yields 6 bytes of data, and one of 64 or fewer
    // leaves it empty.
    if (!data && answer.size() > 64) r.data.assign(answer.begin() + 64, answer.end());
    return r;
}

RecordResult Controller::read(uint16_t slot, uint16_t subslot, uint16_t index, uint32_t maxLength, int timeoutMs) {
    return record(RPC_OP_READ, nullptr, slot, subslot, index, maxLength, nullptr, timeoutMs);
}

// Needs no connection, just an identity with the device's addresses and IDs, as identifyAll
// returns it.
RecordResult Controller::readImplicit(const Identity& device, uint16_t slot, uint16_t subslot, uint16_t index,
                                      uint32_t maxLength, int timeoutMs) {
    return record(RPC_OP_READ_IMPLICIT, &device, slot, subslot, index, maxLength, nullptr, timeoutMs);
}

RecordResult Controller::write(uint16_t slot, uint16_t subslot, uint16_t index, const Bytes& data, int timeoutMs) {
    return record(RPC_OP_WRITE, nullptr, slot, subslot, index, static_cast<uint32_t>(data.size()), &data, timeoutMs);
}

}  // namespace pnsim
