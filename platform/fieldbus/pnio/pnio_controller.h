// A PROFINET IO controller in the same process, for tests: it speaks DCP, the
// connect/record RPC and cyclic RT frames with the device over the Ethernet driver's
// in-process wire (net/end.h), exactly as a controller on the cable would.
//
// How it works. The constructor attaches the controller as the wire's peer; frames the
// device sends arrive on the sending task and are only queued. A host thread of the
// controller takes them: it stores DCP and RPC answers for the call that waits for
// them, answers the device's ApplicationReady call at once, keeps the newest input
// frame, and, while a relation is up, sends the output frame every cycle. The calls
// below build a request, inject it and wait (at most timeoutMs of host time) for the
// answer, so they may be made from a kernel task or from a plain thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fieldbus/pnio/pnio_wire.h"

namespace pnsim {

using pnwire::Bytes;
using pnwire::Mac;
using pnwire::Uuid;

struct Identity {
    Mac mac{};
    std::string name, type;
    uint32_t ip = 0, mask = 0, gateway = 0;   // network order
    uint16_t vendorId = 0, deviceId = 0;
    uint16_t ipInfo = 0;                      // the block info of the IP block
};

struct ExpectedSub {
    uint16_t subslot = 0;
    uint32_t subIdent = 0;
    uint16_t inLength = 0, outLength = 0;   // both 0: a submodule without IO data
};
struct ExpectedModule {
    uint16_t slot = 0;
    uint32_t modIdent = 0;
    std::vector<ExpectedSub> subs;
};

struct ModuleDiff {
    uint16_t slot = 0, subslot = 0;
    uint16_t moduleState = 0, submoduleState = 0;
};

struct ConnectResult {
    bool answered = false;
    uint8_t status[4] = {0, 0, 0, 0};
    std::vector<ModuleDiff> diffs;
    bool ok() const { return answered && status[0] == 0; }
};

struct RecordResult {
    bool answered = false;
    uint8_t status[4] = {0, 0, 0, 0};   // the PNIO status of the answer
    Bytes data;
    bool ok() const { return answered && status[0] == 0; }
};

class Controller {
public:
    // ip: the controller's own address (network order).
    explicit Controller(uint32_t ip);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // ---- DCP ----
    std::vector<Identity> identifyAll(int timeoutMs = 2000);
    // The device's answer to a Set: true when it answered; *errors gets one block error
    // per block sent (Control/Response blocks).
    bool setName(const Mac& device, const std::string& name, bool permanent, std::vector<uint8_t>* errors,
                 int timeoutMs = 3000);
    bool setIp(const Mac& device, uint32_t ip, uint32_t mask, uint32_t gateway, bool permanent,
               std::vector<uint8_t>* errors, int timeoutMs = 3000);
    bool signal(const Mac& device, std::vector<uint8_t>* errors, int timeoutMs = 3000);
    // mode: 2 communication parameters, 4 all stored data.
    bool resetToFactory(const Mac& device, uint16_t mode, std::vector<uint8_t>* errors, int timeoutMs = 3000);

    // ---- the relation ----
    // The reader's device access point: slot 0, subslots 1, 0x8000, 0x8001.
    static ExpectedModule deviceAccessPoint();
    // cycleMs of output frames (send clock 1 ms); the device drops the relation after
    // dataHold cycles without one.
    ConnectResult connect(const Identity& device, const std::vector<ExpectedModule>& config, uint16_t cycleMs = 20,
                          uint16_t dataHold = 250, int timeoutMs = 5000);
    // PrmEnd; true once the device has answered it and called ApplicationReady.
    bool parameterEnd(int timeoutMs = 5000);
    bool release(int timeoutMs = 5000);
    bool connected();
    // The relation is gone on the device's side (no input frame for this long).
    bool inputsStopped(int forMs);

    // Output data (with provider status) sent from the next cycle on.
    void setOutput(uint16_t slot, uint16_t subslot, const Bytes& data, uint8_t iops = 0x80);
    // The newest input frame's data of a submodule with its provider status; false when
    // it is not in the relation or no frame came yet.
    bool input(uint16_t slot, uint16_t subslot, Bytes* data, uint8_t* iops);
    // The device's consumer status for an output submodule.
    bool outputConsumerStatus(uint16_t slot, uint16_t subslot, uint8_t* iocs);
    uint32_t inputFrames();
    // Waits until another n input frames have arrived.
    bool waitInputFrames(uint32_t n, int timeoutMs = 5000);

    // ---- records ----
    RecordResult read(uint16_t slot, uint16_t subslot, uint16_t index, uint32_t maxLength = 1024,
                      int timeoutMs = 5000);
    // Without a relation (Read Implicit).
    RecordResult readImplicit(const Identity& device, uint16_t slot, uint16_t subslot, uint16_t index,
                              uint32_t maxLength = 1024, int timeoutMs = 5000);
    RecordResult write(uint16_t slot, uint16_t subslot, uint16_t index, const Bytes& data, int timeoutMs = 5000);

private:
    struct Layout {
        uint16_t slot, subslot, length;
        uint16_t dataOffset;   // in its own frame, -1 none
        int iocsOffset;        // in the partner frame, -1 none
    };
    void onFrame(const uint8_t* frame, size_t length);
    void loop();
    void handle(const Bytes& frame);
    void handleRpcRequest(const pnwire::EthFrame& eth, const pnwire::UdpDatagram& u);
    bool dcpSet(const Mac& device, const std::vector<pnwire::DcpBlock>& blocks, std::vector<uint8_t>* errors,
                int timeoutMs);
    // One RPC call to the device; the NDR response's status and blocks.
    bool call(uint32_t deviceIp, const Mac& deviceMac, uint16_t opnum, const Bytes& blocks, uint32_t argsMaximum,
              uint8_t status[4], Bytes* answer, int timeoutMs);
    // A control call of the relation (PrmEnd, Release): true when answered with OK.
    bool control(uint16_t opnum, uint16_t type, uint16_t command, int timeoutMs);
    // A record call: a read (data null) or write, within the relation or, with
    // implicitDevice, a Read Implicit.
    RecordResult record(uint16_t opnum, const Identity* implicitDevice, uint16_t slot, uint16_t subslot,
                        uint16_t index, uint32_t length, const Bytes* data, int timeoutMs);
    void sendFrame(const Bytes& frame);
    void sendOutputs();

    uint32_t ip_;
    Mac mac_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Bytes> queue_;
    bool stop_ = false;
    std::thread thread_;

    // Answers for the waiting calls.
    std::map<uint32_t, std::vector<pnwire::DcpMessage>> dcp_;   // by xid
    std::map<std::pair<Uuid, uint32_t>, Bytes> rpc_;            // RPC body by activity, sequence
    uint32_t xid_ = 0x1000;
    uint32_t sequence_ = 0;
    Uuid activity_{};
    uint16_t ipId_ = 1;

    // The relation.
    bool connected_ = false, appReady_ = false;
    Identity device_;
    Uuid arUuid_{};
    uint16_t sessionKey_ = 1;
    uint16_t inFrameId_ = 0, outFrameId_ = 0, inLength_ = 0, outLength_ = 0, cycleMs_ = 20;
    std::vector<Layout> inputs_, outputs_;   // data objects of the input and output frame
    Bytes outFrame_, inFrame_;
    uint32_t inputFrames_ = 0;
    uint16_t cycle_ = 0;
    uint64_t lastInputNs_ = 0;
};

}  // namespace pnsim
