// Inner parts of the PROFINET device stack shared by its files: the device, its plug
// table, the application relations with their IO communication relations, and the
// entry points between the worker, DCP, the context management and real time.
//
// Everything in gStack is guarded by OS mutex 37 (Lock below). The worker thread does
// the protocol work; the provider timers and the application's IO exchange task touch
// only the IO buffers, under the same lock. No callback into the device is made while
// the lock is held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fieldbus/pnio/pnio_stack.h"
#include "fieldbus/pnio/pnio_wire.h"

namespace pnstack {

using pnwire::Bytes;
using pnwire::Mac;
using pnwire::Uuid;

class Lock {
public:
    Lock() { OsEnterX(OS_MUTEX_PNPB); }
    ~Lock() { OsExitX(OS_MUTEX_PNPB); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

constexpr int kMaxSubmodules = 256;
constexpr int kMaxArs = 2;
constexpr uint32_t kTickMs = 10;           // the worker's housekeeping period
constexpr uint32_t kLldpPeriodMs = 5000;
constexpr uint32_t kSignalMs = 3000;       // a DCP signal blinks this long
constexpr uint32_t kMaxRecordData = 1300;  // a record answer fits one RPC fragment

struct Submodule {
    PNPB_REAL_SUB real{};   // PlugState 0 while the entry is free
    int ownerAr = -1;
};

struct IoObject {
    uint32_t api = 0;
    uint16_t slot = 0, subslot = 0;
    uint16_t offset = 0;    // in the C_SDU
    uint16_t length = 0;    // data bytes (the status byte follows)
};

struct Iocr {
    uint16_t type = 0, reference = 0, frameId = 0, dataLength = 0;
    uint16_t sendClockFactor = 32, reductionRatio = 32, watchdogFactor = 3, dataHoldFactor = 3;
    uint32_t properties = 0;
    std::vector<IoObject> data, iocs;
    Bytes buffer;           // the C_SDU
    uint16_t cycleCounter = 0;
    uint8_t dataStatus = 0;
    uint32_t lastApduStatus = 0;
    uint32_t lastRxMs = 0;
    bool received = false;
    uint16_t timer = 0;
    bool timerRunning = false;
    uint32_t periodMs() const;
};

struct ExpectedSub {
    uint32_t api = 0;
    uint16_t slot = 0, subslot = 0;
    uint32_t modIdent = 0, subIdent = 0;
    uint16_t properties = 0;
    uint16_t inLength = 0, outLength = 0;
};

enum class ArState { Free, Connected, PrmEnd, AppReady, Data };

struct Ar {
    ArState state = ArState::Free;
    uint16_t arNum = 0;
    uint16_t arType = 0;
    Uuid uuid{};
    uint16_t sessionKey = 0;
    Mac controllerMac{};
    Uuid controllerObject{};
    uint32_t properties = 0;
    uint16_t activityTimeoutFactor = 600;   // x 100 ms
    uint16_t controllerRpcPort = PNIO_UDP_RPC_PORT;
    uint32_t controllerIp = 0;
    std::string controllerName;
    Iocr in, out;
    uint16_t alarmType = 1, alarmReference = 0, alarmMaxData = 200;
    std::vector<ExpectedSub> expected;
    uint32_t lastActivityMs = 0;
    // The ApplicationReady call to the controller.
    Uuid appReadyActivity{};
    uint32_t appReadySequence = 0;
    uint16_t appReadyPort = 0;
    uint32_t appReadySentMs = 0;
    int appReadyTries = 0;
    bool appReadyDone = false;
    bool indata = false;
};

struct DiagEntry {
    uint32_t api = 0, slot = 0, subslot = 0;
    uint16_t channel = 0, errorNum = 0, diagTag = 0, extErrorNum = 0, userStructIdent = 0;
    uint32_t extAddValue = 0;
    uint8_t kind = 0;   // 1 channel, 2 extended, 3 generic
};

// The last RPC answer, sent again when the same call is repeated.
struct RpcCache {
    Uuid activity{};
    uint32_t sequence = 0;
    Bytes answer;
    bool valid = false;
};

struct Stack {
    bool initialised = false, open = false, netcom = false, halted = false;
    uint32_t devState = 0;
    Mac mac{};
    std::string stationName;
    bool nameRemanent = false;
    uint32_t ip = 0, mask = 0, gateway = 0;
    bool ipRemanent = false;
    uint16_t vendorId = 0, deviceId = 0;
    std::string deviceType;
    uint8_t annotation[PNIO_ANNOTATION_SIZE] = {};
    std::string sysName, sysContact, sysLocation, sysDescr, ifDescr, port1Name;
    std::string lldpSysDescr, lldpIfName, lldpPortId, lldpPortDescr;
    Submodule subs[kMaxSubmodules];
    Ar ars[kMaxArs];
    uint16_t nextArNum = 1;
    std::vector<DiagEntry> diags;
    uint32_t lastError = 0;
    uint32_t serverBoot = 0;
    uint16_t ipId = 1;
    RpcCache rpcCache;
    Bytes remanent;   // the port data records kept across restarts
    uint32_t worker = 0, user = 0, idle = 0;
    uint16_t tickTimer = 0;
    uint32_t lastLldpMs = 0;
    uint32_t signalEndMs = 0;
    bool signalling = false;
};
extern Stack gStack;

// ---- device (pnio_device.cpp) ----------------------------------------------------------------------
Submodule* findSub(uint32_t api, uint32_t slot, uint32_t subslot);
// Sends one Ethernet frame through the adapter (no lock needed).
void sendFrame(const Bytes& frame);
// A job for the user-callback thread (the function runs there).
void runOnUserThread(void (*job)(uintptr_t, uintptr_t), uintptr_t a, uintptr_t b);
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The stack's fatal error: logged at level 2 through the device.
void fatal(uint32_t module, uint32_t line);

// ---- DCP and LLDP (pnio_dcp.cpp) ------------------------------------------------------------------
void dcpReceive(const pnwire::EthFrame& eth);
void lldpSend();
void dcpTick(uint32_t nowMs);
// A valid station name (lower-case labels of letters, digits and "-", at most 240).
bool validStationName(const std::string& name);

// ---- IP and the context management (pnio_cm.cpp) ----------------------------------------------------
void ipReceive(const pnwire::EthFrame& eth);
void arpReceive(const pnwire::EthFrame& eth);
void cmTick(uint32_t nowMs);
// Ends the relation: timers stopped, submodules released, the offline indication.
void arAbort(int ar, uint32_t reason);

// ---- real time (pnio_rt.cpp) -----------------------------------------------------------------------
void rtReceive(const pnwire::EthFrame& eth);
// Starts / stops the provider of the relation's input frames (lock held).
void rtStartProvider(int ar);
void rtStopProvider(int ar);
void rtTick(uint32_t nowMs);

}  // namespace pnstack
