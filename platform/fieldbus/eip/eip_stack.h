// Inner parts of the adapter library shared by its files: byte codecs, the state of
// sessions, assemblies, pending requests and connections, and the entry points between
// the encapsulation layer, the message router and the connection manager.
//
// Only the task inside clientMainTask touches sessions and connections. Assemblies,
// pending requests and the identity are shared with the application's other tasks and
// are read or written under gLock; the library never calls out while it holds it.
#pragma once

#include <semLib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fieldbus/eip/eip_client.h"
#include "fieldbus/wire_codec.h"

namespace eipstack {

// ---- byte codecs ---------------------------------------------------------------------------
using fbwire::Reader;
using fbwire::Writer;

// ---- CIP general status codes -------------------------------------------------------------
enum : uint8_t {
    CIP_OK = 0x00,
    CIP_CONNECTION_FAILURE = 0x01,
    CIP_RESOURCE_UNAVAILABLE = 0x02,
    CIP_INVALID_PARAMETER_VALUE = 0x03,
    CIP_PATH_SEGMENT_ERROR = 0x04,
    CIP_PATH_DESTINATION_UNKNOWN = 0x05,
    CIP_SERVICE_NOT_SUPPORTED = 0x08,
    CIP_INVALID_ATTRIBUTE_VALUE = 0x09,
    CIP_OBJECT_STATE_CONFLICT = 0x0C,
    CIP_ATTRIBUTE_NOT_SETTABLE = 0x0E,
    CIP_DEVICE_STATE_CONFLICT = 0x10,
    CIP_REPLY_DATA_TOO_LARGE = 0x11,
    CIP_NOT_ENOUGH_DATA = 0x13,
    CIP_ATTRIBUTE_NOT_SUPPORTED = 0x14,
    CIP_TOO_MUCH_DATA = 0x15,
    CIP_OBJECT_DOES_NOT_EXIST = 0x16,
    CIP_INVALID_PARAMETER = 0x20,
};

// ---- services --------------------------------------------------------------------------------
enum : uint8_t {
    SVC_GET_ATTRIBUTE_ALL = 0x01,
    SVC_RESET = 0x05,
    SVC_GET_ATTRIBUTE_SINGLE = 0x0E,
    SVC_SET_ATTRIBUTE_SINGLE = 0x10,
    SVC_FORWARD_CLOSE = 0x4E,
    SVC_FORWARD_OPEN = 0x54,
    SVC_LARGE_FORWARD_OPEN = 0x5B,
};

// ---- state -----------------------------------------------------------------------------------
constexpr int kMaxSessions = 16;
constexpr int kMaxAssemblies = 32;
constexpr int kMaxAssemblySize = 2048;
constexpr int kMaxConnections = 16;
constexpr int kMaxPending = 16;
constexpr uint32_t kPendingTimeoutMs = 10000;
constexpr size_t kMaxEncapsulatedData = 65511;   // the largest length a header can carry that fits one TCP stream frame

struct Session {
    int fd = -1;
    uint32_t handle = 0;           // registered session handle, 0 before RegisterSession
    uint32_t localAddr = 0;        // host order
    uint32_t peerAddr = 0;         // host order
    uint32_t lastActivity = 0;     // ms
    std::vector<uint8_t> rx;
    std::vector<uint8_t> tx;       // written under gLock (answers may come from other tasks)
};

struct Assembly {
    int32_t instance = 0;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// Where a request came from, for its answer.
struct Origin {
    int session = -1;              // index into sessions
    uint32_t sessionHandle = 0;
    uint8_t context[8] = {};
    bool connected = false;        // SendUnitData over a class-3 connection
    uint32_t connectionId = 0;     // T->O id of that connection
    uint16_t sequence = 0;
    uint32_t localAddr = 0;        // host order; the session's own address
    uint32_t peerAddr = 0;
};

struct Pending {
    int32_t handle = 0;            // 0: free slot
    Origin origin;
    EtIPObjectRequest request;
    uint32_t since = 0;
};

struct Connection {
    int32_t handle = 0;            // 0: free slot
    bool established = false;
    uint8_t transportClass = 0;
    uint8_t trigger = 0;
    uint32_t otId = 0, toId = 0;
    uint16_t serial = 0, vendor = 0;
    uint32_t origSerial = 0;
    uint32_t otRpiUs = 0, toRpiUs = 0;
    uint32_t timeoutMs = 0;
    int32_t configInstance = 0, outPoint = 0, inPoint = 0;
    int otDataSize = 0, toDataSize = 0;      // application bytes
    bool otHeader = false, toHeader = false; // 32-bit run/idle header in the data
    bool heartbeat = false;                  // input-only or listen-only O->T
    uint32_t peerAddr = 0;                   // host order
    uint16_t toPort = 2222;                  // where T->O data goes
    int session = -1;                        // class 3: the session that owns it
    uint32_t lastConsumed = 0;               // ms
    uint32_t nextProduce = 0;                // ms
    uint32_t encapSeqTO = 0;
    uint16_t cipSeqTO = 0;
    bool otSeen = false;
    uint32_t lastEncapSeqOT = 0;
    uint16_t lastCipSeqOT = 0;
    bool run = false;
    EtIPConnectionConfig config;
    bool answered = false;                   // the application's verdict arrived
    EtIPConnectionResponse verdict;
    std::vector<uint8_t> appReply;
};

struct State {
    bool started = false;
    LogMessageCallbackType* callback = nullptr;
    EtIPIdentityInfo identity{};
    int32_t inputOnlyPoint = 254, listenOnlyPoint = 255;
    bool verify = false;
    bool runIdleEnforcement = false;
    bool claimed = false;
    std::vector<uint32_t> clientClasses, clientServices;
    Assembly assemblies[kMaxAssemblies];
    int numAssemblies = 0;
    Session sessions[kMaxSessions];
    Pending pending[kMaxPending];
    Connection connections[kMaxConnections];
    int tcpListen = -1, udpEncap = -1, udpIo = -1;
    uint16_t tcpPort = 44818, ioPort = 2222;
    uint32_t nextSessionHandle = 0x1000;
    int32_t nextPendingHandle = 1;
    int32_t nextConnectionHandle = 1;
    uint32_t nextConnectionId = 0x10000;
    uint16_t inactivityTimeoutS = 120;
};
extern State g;
extern SEM_ID gLock;

class Locked {
public:
    Locked() { semTake(gLock, WAIT_FOREVER); }
    ~Locked() { semGive(gLock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

void ensureLock();
uint32_t now();                    // ms
void logf(const char* format, ...);
void notify(int32_t event, int32_t p1, int32_t p2);
Assembly* findAssembly(int32_t instance);   // under gLock

// ---- the message router ------------------------------------------------------------------
// Serves one message-router request. True with the response in reply; false when the
// request went to the application (its answer comes through clientSendClientResponse),
// or was dropped. sockaddr items that a Forward_Open adds to its reply go to items.
struct ReplyItems {
    bool addOtSockaddr = false;
    uint32_t otAddr = 0;           // host order
    uint16_t otPort = 0;
};
bool routeRequest(const uint8_t* request, size_t length, const Origin& origin, const uint8_t* sockaddrTO,
                  std::vector<uint8_t>& reply, ReplyItems* items);
// A message-router response.
void buildResponse(std::vector<uint8_t>& out, uint8_t service, uint8_t status, const uint16_t* extra, int extraWords,
                   const uint8_t* data, size_t dataLength);

// A decoded EPATH: the logical segments the router and the connection manager use.
struct Epath {
    int32_t classId = -1, instance = -1, attribute = -1, member = -1;
    std::vector<int32_t> connPoints;
    bool hasKey = false;
    uint16_t keyVendor = 0, keyType = 0, keyProduct = 0;
    uint8_t keyMajor = 0, keyMinor = 0;
    bool keyCompatible = false;
    std::vector<uint8_t> data;     // simple data segment
    bool ok = true;                // false: a segment that cannot be decoded
};
Epath parseEpath(const uint8_t* p, size_t bytes);

// ---- the connection manager --------------------------------------------------------------
void connectionManager(uint8_t service, const uint8_t* data, size_t length, const Epath& path, const Origin& origin,
                       const uint8_t* sockaddrTO, std::vector<uint8_t>& reply, ReplyItems* items);
// Class-3 traffic counts as consumption; 0 for an unknown O->T id.
Connection* findByOtId(uint32_t otId);
void consumeIo(const uint8_t* data, size_t length, uint32_t fromAddr);
void serviceConnections();         // produce what is due, close what timed out
void closeSessionConnections(int session);
void closeAllConnections();
bool ioOwnsAssembly(int32_t instance);   // an established exclusive owner consumes into it

// ---- pending requests -----------------------------------------------------------------------
// Queues an answer for a session (under gLock).
void queueEncapsulated(const Origin& origin, const std::vector<uint8_t>& mrResponse, const ReplyItems* items);
void expirePending();
void dropSessionPending(int session);

}  // namespace eipstack
