// The EtherNet/IP adapter library: the target side of EtherNet/IP for one device.
//
// How it works. clientStart opens the sockets: TCP and UDP 44818 for the encapsulation
// protocol (ListIdentity, ListServices and ListInterfaces also answer over UDP) and UDP
// 2222 for class-1 IO, each shifted by the reader's port offset. clientMainTask does one
// pass of the library's work and returns: it accepts sessions, reads and answers
// requests (the message router and the Identity, Message Router, Assembly, Connection
// Manager, TCP/IP Interface and Ethernet Link objects), produces the class-1 data that
// is due, consumes what originators sent and closes connections that timed out. The
// library has no task of its own: the application's stack task calls clientMainTask in
// a loop, and every event callback and platform function below runs inside that call,
// on that task. The other client* calls may come from any task: they take the
// library's lock, which is never held while the library calls out.
//
// Explicit requests to the classes the application registered (and to the File object,
// class 0x37) reach it as event NM_CLIENT_OBJECT_REQUEST_RECEIVED; the application
// fetches the request by its handle and answers with clientSendClientResponse, then or
// later from another task. A request left unanswered for 10 s is answered with general
// status 0x02 (resource unavailable) so that the originator never hangs on it.
#pragma once

#include <cstdint>

// ---- events (first argument of the callback) ------------------------------------------
enum : int32_t {
    // Output data arrived: param1 the assembly instance (class-1 data that changed, or a
    // Set_Attribute_Single of attribute 3).
    NM_ASSEMBLY_NEW_INSTANCE_DATA = 8,
    // A Forward_Open waits for the application's verdict (clientSetAppVerifyConnection):
    // param1 the connection handle. The application answers with
    // clientSendConnectionResponse before the callback returns.
    NM_CONNECTION_VERIFICATION = 11,
    // A response to a request the application sent as a client; param1 its handle.
    NM_REQUEST_RESPONSE_RECEIVED = 100,
    // An explicit request for the application: param1 the request handle.
    NM_CLIENT_OBJECT_REQUEST_RECEIVED = 103,
    // Identity Reset service: param1 the reset type (0, 1 or 2).
    NM_ID_RESET = 107,
};

typedef void LogMessageCallbackType(int32_t nEvent, int32_t nParam1, int32_t nParam2);

// ---- assembly type flags (clientAddAssemblyInstance) --------------------------------------
enum : uint32_t {
    AssemblyStatic = 0x1,          // owned by the application
    AssemblyConfiguration = 0x2,   // configuration data of connections
    AssemblyConsumed = 0x4,        // output: written by originators
    AssemblyProduced = 0x8,        // input: read by originators
};

constexpr int EIP_MAX_REQUEST_DATA = 1500;
constexpr int EIP_MAX_RESPONSE_DATA = 1600;
constexpr int EIP_MAX_CONFIG_DATA = 400;
constexpr int EIP_MAX_PRODUCT_NAME = 32;
constexpr int EIP_MAX_ADDITIONAL_STATUS = 8;

struct EtIPIdentityInfo {
    uint16_t iVendor;
    uint16_t iProductType;
    uint16_t iProductCode;
    uint8_t bMajorRevision;
    uint8_t bMinorRevision;
    uint16_t iStatus;
    uint32_t lSerialNumber;
    char productName[EIP_MAX_PRODUCT_NAME + 1];
};

// What a Forward_Open asked for.
struct EtIPConnectionConfig {
    int32_t nConnectionType;            // the transport class: 1 cyclic IO, 3 explicit messaging
    int32_t nOriginatorToTargetRPI;     // ms (the requested interval / 1,000)
    int32_t nTargetToOriginatorRPI;     // ms
    int32_t nConfigConnInstance;        // configuration assembly, 0 none
    int32_t nConnPoint;                 // O->T (consumed) connection point, 0 none
    int32_t nInputConnPoint;            // T->O (produced) connection point, 0 none
    int32_t nConnectionSizeOT;          // bytes of application data, headers excluded
    int32_t nConnectionSizeTO;
    uint16_t iConnectionSerialNumber;
    uint16_t iOriginatorVendorId;
    uint32_t lOriginatorSerialNumber;
    int32_t nConfigDataSize;
    uint8_t configData[EIP_MAX_CONFIG_DATA];
};

// The application's verdict on a connection.
struct EtIPConnectionResponse {
    uint8_t bGeneralStatus;
    uint16_t iExtendedStatus;
    uint16_t iAdditionalStatusWords;
    uint16_t additionalStatus[EIP_MAX_ADDITIONAL_STATUS];
};

struct EtIPObjectRequest {
    uint8_t bService;
    uint16_t iClass;
    uint16_t iInstance;
    uint16_t iAttribute;                // 0 when the path names none
    int32_t nDataSize;
    uint8_t requestData[EIP_MAX_REQUEST_DATA];
};

struct EtIPObjectResponse {
    uint8_t bGeneralStatus;
    uint16_t iExtendedStatus;           // sent as one additional status word when not 0
    int32_t nDataSize;
    uint8_t responseData[EIP_MAX_RESPONSE_DATA];
    uint8_t bAdditionalStatusWords;     // further words after the extended status
    uint16_t additionalStatus[4];
};

// A socket address as the board's stack keeps it.
struct EIP_SOCKADDR_IN {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;                  // network byte order
    uint32_t sin_addr;                  // network byte order
    uint8_t sin_zero[8];
};
static_assert(sizeof(EIP_SOCKADDR_IN) == 16);

#pragma pack(push, 1)
// TCP/IP Interface object (class 0xF5), instance 1. Addresses are numbers with the first
// octet most significant (127.0.0.1 is 0x7F000001).
struct TCPIP_CONFIG_DATA {
    uint32_t InterfaceStatus;
    uint32_t ConfigurationCapability;
    uint32_t ConfigurationControl;
    uint16_t PhysicalLinkPathSize;      // words
    uint8_t PhysicalLinkPath[6];
    uint32_t IPAddress;
    uint32_t NetworkMask;
    uint32_t GatewayAddress;
    uint32_t NameServer;
    uint32_t NameServer2;
    uint16_t DomainNameLength;
    char DomainName[48];
    uint16_t HostNameLength;
    char HostName[64];
    uint8_t TTLValue;
    uint8_t MulticastAllocControl;
    uint8_t MulticastReserved;
    uint8_t SelectAcd;
    uint16_t MulticastNumMcast;
    uint16_t InactivityTimeout;         // seconds
    uint32_t MulticastStartAddr;
    uint8_t reserved[4];
};
static_assert(sizeof(TCPIP_CONFIG_DATA) == 172);

// Ethernet Link object (class 0xF6), one instance per interface.
struct ENETLINK_DATA {
    uint32_t InterfaceSpeed;            // Mb/s
    uint32_t InterfaceFlags;            // bit 0 link up, bit 1 full duplex, bits 2-4 negotiation
    uint8_t MacAddress[6];
    uint16_t ControlBits;               // interface control
    uint16_t ForcedInterfaceSpeed;      // interface control: the speed, Mb/s
    uint8_t InterfaceType;              // 2 twisted pair
    uint8_t InterfaceState;
    uint8_t AdminState;                 // 1 enabled
    uint8_t Capability[3];              // capability bits, speed/duplex count, duplex of the entry
    uint8_t Duplex;                     // 1 full
    uint8_t InterfaceLabelLength;
    char InterfaceLabel[64];
    uint32_t InterfaceCounters[11];
    uint32_t MediaCounters[12];
    uint8_t reserved[74];
};
static_assert(sizeof(ENETLINK_DATA) == 256);
#pragma pack(pop)

// ---- TCP/IP attribute bits (1 << attribute) -----------------------------------------------
enum : uint32_t {
    TCPIP_ATTR_CONFIG_CONTROL = 0x08,
    TCPIP_ATTR_INTERFACE_CONFIG = 0x20,
    TCPIP_ATTR_HOST_NAME = 0x40,
    TCPIP_ATTR_TTL = 0x100,
    TCPIP_ATTR_MCAST_CONFIG = 0x200,
    TCPIP_ATTR_SELECT_ACD = 0x400,
    TCPIP_ATTR_INACTIVITY_TIMEOUT = 0x2000,
};

// ---- operations -----------------------------------------------------------------------------
// Results: 0 success, -1 failure, unless said otherwise.

void clientRegisterEventCallBack(LogMessageCallbackType* callback);
// Opens the sockets (the library keeps working on those it could open); 0 when every one
// opened. clientStop closes them and every session and connection.
int clientStart();
void clientStop();
// One pass of the library's work (above). Never blocks.
void clientMainTask();

void clientGetIdentityInfo(EtIPIdentityInfo* info);
void clientSetIdentityInfo(const EtIPIdentityInfo* info);
// The connection points of input-only and listen-only connections.
void clientSetInputAndListenOnlyConnPts(int32_t inputOnly, int32_t listenOnly);
// The host's addresses become the device's (the encapsulation serves them); 0.
int clientClaimAllHostIPAddress();
int clientUnclaimAllHostIPAddress();
// Requests for these classes with these services go to the application.
int clientRegObjectsForClientProc(const uint32_t* classes, int32_t nClasses, const uint32_t* services,
                                  int32_t nServices);
// Registers an assembly of size bytes; offset -1 gives it its own buffer. -1 for a
// duplicate instance, a size of 0 or above 2,048, or a full table.
int clientAddAssemblyInstance(int32_t instance, uint32_t type, int32_t offset, int32_t size, const char* tag);
void clientSetAppVerifyConnection(int32_t on);
void clientAutomaticRunIdleEnforcement(int32_t on);
// Publishes an input image / reads what originators wrote. The bytes copied (at most the
// assembly's size), -1 for an instance that is not registered.
int clientSetAssemblyInstanceData(int32_t instance, const uint8_t* data, int32_t size);
int clientGetAssemblyInstanceData(int32_t instance, uint8_t* buffer, int32_t size);
// The registered type flags of an instance; 0 when it is not registered.
uint32_t clientGetAssemblyInstanceType(int32_t instance);

// Connection verification (inside the NM_CONNECTION_VERIFICATION callback).
int clientGetConnectionConfig(int32_t connection, EtIPConnectionConfig* config);
int clientSendConnectionResponse(int32_t connection, const EtIPConnectionResponse* response, int32_t appReplySize,
                                 const uint8_t* appReply);

// Explicit requests handed to the application, and their answers. -1 for a handle that
// is not pending (answered, timed out, or its session closed).
int clientGetClientRequest(int32_t handle, EtIPObjectRequest* request);
int clientSendClientResponse(int32_t handle, const EtIPObjectResponse* response);
// The response to a request the application sent as a client; -1 when none is waiting.
int clientGetUnconnectedResponse(int32_t handle, EtIPObjectResponse* response);

// The port offset in force (board options), for the application's messages and tests.
int clientPortOffset();

// ---- platform functions: the product provides these --------------------------------------
// The library calls them inside clientMainTask (clientStart for the first).
void platformSocketInitTargetData();
int platformGetTcpIpCfgData(TCPIP_CONFIG_DATA* out);
// 1 when the set of these attributes with these values may be made.
int platformTestSetTcpIpCfgData(uint32_t attributeBits, const TCPIP_CONFIG_DATA* data);
void platformSetTcpIpCfgData(uint32_t attributeBits, const TCPIP_CONFIG_DATA* data);
int platformGetNumEnetLinkInstances();
// 1 with the record filled, 0 for an instance that does not exist.
int platformGetEnetLinkAttributes(int32_t instance, ENETLINK_DATA* out);
void plateformResetEnetLinkAttributes();
void platformSetEnetLinkAttributes(int32_t instance, uint32_t attributeBits, const ENETLINK_DATA* data);
int platformTestSetEnetLinkAttributes(int32_t instance, uint32_t attributeBits, const ENETLINK_DATA* data);
uint32_t platformGetCurrentTickCount();   // ms
void platformGetCurrentAbsTime(uint32_t* seconds, uint16_t* milliseconds);
void platformSetSockaddrIn(EIP_SOCKADDR_IN* address, uint16_t port, uint32_t ipv4);
void platformCopySockAddrInFromBuffer(EIP_SOCKADDR_IN* address, const uint8_t* buffer);
void platformCopySockAddrInToBuffer(uint8_t* buffer, const EIP_SOCKADDR_IN* address);
// The address of a dotted text of length characters, 0xFFFFFFFF when it is not one.
uint32_t platformAddrFromPath(const char* text, int32_t length);
void platformWriteLog(const char* text);
