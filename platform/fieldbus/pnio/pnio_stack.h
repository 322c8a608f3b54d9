// The PROFINET IO device stack: one IO device on the board's Ethernet interface.
//
// How it works. PNIO_init starts the stack on the device's OS layer (the Os*
// functions below, which the device provides): the first thread "t_IDL" starts the
// stack's worker "t_PNIOstk", which does all protocol work, and "t_PNIOusr", which
// runs the user callbacks that may block (station name and IP suite saves, reset to
// factory). PNIO_device_open opens the Ethernet adapter through the device's adapter
// interface (ENIC_*): received frames arrive in the adapter's receive buffer and the
// adapter signals edds_interrupt(2); the worker fetches them with ENIC_Recv. The
// stack speaks on raw Ethernet:
//   - DCP (EtherType 0x8892, frame ids 0xFEFC-0xFEFF): Identify, Get, Set of the
//     station name and IP suite (temporary or remanent), Signal, reset to factory;
//   - LLDP (0x88CC): the device announces chassis, port and management address;
//   - ARP, IPv4 and UDP of its own small TCP/IP (tcip): the connectionless DCE/RPC
//     of the context management on UDP 34964 (Connect, Release, Read, Write,
//     Control, Read Implicit, and the ApplicationReady call to the controller);
//   - cyclic real-time frames (RT class 1) of the IO communication relations: the
//     input frame is produced every cycle by an OS timer, the output frame consumed
//     by the worker and watched for its data-hold time.
// The application exchanges IO data with PNIO_initiate_data_read/_write, which call
// PNIO_cbf_data_read/_write for each submodule of the connected relations. Records
// go to PNIO_cbf_rec_read/_write, except the identification records (I&M0 from the
// identification list given at plugging, I&M1-4 kept through Bsp_nv_data_store) and
// the port data records of the device access point, which the stack answers itself.
//
// Locks. The stack's state is guarded by OS mutex 37 (also taken by callers of
// pnpb_sub_real_getp). The stack never holds it while it calls back, so callbacks may
// call any PNIO_* service.
//
// Results are PNIO_OK (1) or PNIO_NOT_OK (0); services that can fail in several ways
// return an error number above 1. IP addresses are unsigned 32-bit in network byte
// order (the first octet in the lowest byte), as the boot parameters keep them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t PNIO_OK = 1;
constexpr uint32_t PNIO_NOT_OK = 0;
constexpr uint32_t PNIO_ERR_PRM_INVALIDARG = 2;
constexpr uint32_t PNIO_ERR_NO_RESOURCE = 3;
constexpr uint32_t PNIO_ERR_SEQUENCE = 4;
constexpr uint32_t PNIO_ERR_ALREADY_PLUGGED = 5;
constexpr uint32_t PNIO_ERR_NOT_PLUGGED = 6;

constexpr uint32_t PNIO_SINGLE_DEVICE_HNDL = 1;
constexpr uint8_t PNIO_S_GOOD = 0x80;   // provider / consumer status
constexpr uint8_t PNIO_S_BAD = 0x00;

constexpr uint32_t PNIO_MAX_SLOT = 0x7FFF;
constexpr uint32_t PNIO_UDP_RPC_PORT = 34964;   // 0x8894

struct PNIO_DEV_ADDR {
    uint32_t Slot;
    uint32_t Subslot;
};

// Error field of a record callback: the first four bytes are the PNIO status of the
// answer (error code, error decode, error code 1, error code 2).
struct PNIO_ERR_STAT {
    uint8_t ErrCode;
    uint8_t ErrDecode;
    uint8_t ErrCode1;
    uint8_t ErrCode2;
    uint16_t AddValue1;
    uint16_t AddValue2;
};
static_assert(sizeof(PNIO_ERR_STAT) == 8);

#pragma pack(push, 1)
// Identification data 0 (54 bytes, 16-bit values in the device's own byte order; the
// stack sends them in network order).
struct PNIO_IM0 {
    uint16_t VendorId;
    char OrderId[20];
    char SerNum[16];
    uint16_t HwRevision;
    char SwRevisionPrefix;
    uint8_t SwRevision[3];
    uint16_t RevisionCounter;
    uint16_t ProfileId;
    uint16_t ProfileSpecificType;
    uint8_t IMVersion[2];
    uint16_t IMSupported;
};
static_assert(sizeof(PNIO_IM0) == 54);

// A submodule of the device access point (29 bytes).
struct PNIO_SUB_LIST_ENTRY {
    uint32_t Api;
    uint32_t Slot;
    uint32_t Subslot;
    uint32_t ModId;
    uint32_t SubId;
    uint32_t InDatLen;
    uint32_t OutDatLen;
    uint8_t Im0Support;   // 0 none, 1 submodule, 5 device and submodule (I&M1-4 here)
};
static_assert(sizeof(PNIO_SUB_LIST_ENTRY) == 29);

// Identification data 0 of one submodule (66 bytes).
struct PNIO_IM0_LIST_ENTRY {
    uint32_t Api;
    uint32_t Slot;
    uint32_t Subslot;
    PNIO_IM0 Im0;
};
static_assert(sizeof(PNIO_IM0_LIST_ENTRY) == 66);
#pragma pack(pop)

constexpr size_t PNIO_ANNOTATION_SIZE = 288;

// What the device tells the stack's SNMP and LLDP agent (PNIO_device_open).
struct PNIO_DEVICE_PARAM {
    const char* pSysName;
    uint32_t SysNameLen;
    const char* pSysContact;
    uint32_t SysContactLen;
    const char* pSysLocation;
    uint32_t SysLocationLen;
    const char* pSysDescr;
    uint32_t SysDescrLen;
    const char* pIfDescr;
    uint32_t IfDescrLen;
    const char* pPort1Name;
    uint32_t Port1NameLen;
};

// One submodule the controller expects (the ownership indication).
struct PNIO_EXP_SUB {
    uint32_t Api;
    uint32_t Slot;
    uint32_t Subslot;
    uint32_t ModIdent;
    uint32_t SubIdent;
    uint8_t Locked;         // not 0: another relation owns it, the device must leave it
    uint16_t OwnSessionKey;
    uint32_t isWrongSubmod; // 1 until the device plugs what the controller expects
};
constexpr uint32_t PNIO_MAX_EXP_SUBS = 256;
struct PNIO_EXP {
    uint32_t NumOfPluggableSub;
    PNIO_EXP_SUB Sub[PNIO_MAX_EXP_SUBS];
};

// The stack's record of a plugged submodule (pnpb_sub_real_getp).
struct PNPB_REAL_SUB {
    uint32_t PlugState;     // 1 plugged
    uint32_t Api;
    uint32_t Slot;
    uint32_t Subslot;
    uint32_t ModIdent;
    uint32_t SubIdent;
    uint8_t Iops;
    uint8_t HasIm0;
    PNIO_IM0 Im0;
};

struct PNIO_ALARM_DATA {
    uint32_t Slot;
    uint32_t Subslot;
    uint16_t ArNum;
    uint16_t SessionKey;
    uint16_t AlarmPriority;
    uint16_t AlarmType;
    uint16_t DiagChannelAvailable;
    uint16_t DiagGenericAvailable;
    uint16_t UserStructIdent;
    uint16_t DataLength;
};

struct PNIO_VERSION {
    uint8_t VerPrefix;
    uint8_t VerHh, VerH, VerL, VerLl;
};

// Reasons of an AR offline indication.
enum : uint32_t {
    PNIO_AR_REASON_MEM = 0x01,
    PNIO_AR_REASON_ABORT = 0x07,      // the device ended it
    PNIO_AR_REASON_RELEASE = 0x08,    // the controller released it
    PNIO_AR_REASON_MISS = 0x0A,       // output data missed for the data-hold time
    PNIO_AR_REASON_TIMER = 0x0B,      // the controller did not finish the start-up in time
};

// ---- services of the stack ----------------------------------------------------------------------
// Starts the stack: the device's OS layer (OsInit) and the stack's threads. PNIO_OK.
uint32_t PNIO_init();
// The start values: station name (nameLen bytes), device type, IP suite.
uint32_t PNIO_setup(const char* stationName, uint32_t nameLen, const char* deviceType, uint32_t ipAddr,
                    uint32_t subnetMask, uint32_t defaultRouter);
// Opens the device: identity, annotation (PNIO_ANNOTATION_SIZE bytes), agent texts.
// *handle becomes PNIO_SINGLE_DEVICE_HNDL. PNIO_OK, or an error when the adapter
// cannot be opened or the device is open already.
uint32_t PNIO_device_open(uint16_t vendorId, uint16_t deviceId, const uint8_t* annotation,
                          const PNIO_DEVICE_PARAM* param, uint32_t reserved, uint32_t* handle);
uint32_t PNIO_device_close(uint32_t handle);
// Plugs one submodule: PNIO_OK, PNIO_ERR_ALREADY_PLUGGED, PNIO_ERR_PRM_INVALIDARG (a
// slot above PNIO_MAX_SLOT, subslot 0) or PNIO_ERR_NO_RESOURCE (the table is full).
uint32_t PNIO_sub_plug(uint32_t handle, uint32_t api, const PNIO_DEV_ADDR* addr, uint32_t modIdent,
                       uint32_t subIdent, const PNIO_IM0* im0, uint8_t iops);
uint32_t PNIO_sub_pull(uint32_t handle, uint32_t api, const PNIO_DEV_ADDR* addr);
// Plugs a list (the device access point); results[i] is each plug's result. PNIO_OK
// when every plug succeeded. Identification data 0 is taken from the entry of the
// identification list with the same API, slot and subslot.
uint32_t PNIO_sub_plug_list(uint32_t handle, const PNIO_SUB_LIST_ENTRY* list, uint32_t count,
                            const PNIO_IM0_LIST_ENTRY* im0List, uint32_t im0Count, uint32_t* results);
// Under OS lock 37: the stack's record of the plugged submodule, or null.
PNPB_REAL_SUB* pnpb_sub_real_getp(uint32_t api, uint32_t slot, uint32_t subslot);
// 1 operate, 0 stop.
uint32_t PNIO_set_dev_state(uint32_t handle, uint32_t state);
// The device appears on the network (DCP, LLDP, RPC): enables the adapter.
uint32_t PNIO_netcom_enable(uint32_t handle);
// Ends all network communication (a halted stack): relations aborted, adapter
// disabled, nothing sent or taken any more.
void lsas_com_shutdown_network();

// IO data of the connected relations. data_read: PNIO_cbf_data_read for every output
// submodule; data_write: PNIO_cbf_data_write for every input submodule. PNIO_OK after
// an exchange, PNIO_NOT_OK when no relation has IO data.
uint32_t PNIO_initiate_data_read(uint32_t handle);
uint32_t PNIO_initiate_data_write(uint32_t handle);
// The APDU status of the last output frame of the relation: cycle counter << 16,
// data status << 8, transfer status; 0 when none arrived.
uint32_t PNIO_get_last_apdu_status(uint32_t handle, uint32_t arNum);

// Asynchronous record answers: called inside a record callback, the answer waits for
// PNIO_rec_read_rsp / PNIO_rec_write_rsp with the returned handle (0: none pending).
void* PNIO_rec_set_rsp_async();
uint32_t PNIO_rec_read_rsp(void* handle, const uint8_t* data, uint32_t length, const PNIO_ERR_STAT* error);
uint32_t PNIO_rec_write_rsp(void* handle, const PNIO_ERR_STAT* error);

// Diagnosis entries of a submodule (kept by the stack until removed).
uint32_t PNIO_diag_channel_add(uint32_t handle, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t channel,
                               uint16_t errorNum, uint8_t direction, uint8_t type, uint16_t diagTag);
uint32_t PNIO_diag_channel_remove(uint32_t handle, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t channel,
                                  uint16_t errorNum, uint8_t direction, uint8_t type, uint16_t diagTag);
uint32_t PNIO_ext_diag_channel_add(uint32_t handle, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t channel,
                                   uint16_t errorNum, uint8_t direction, uint8_t type, uint16_t extErrorNum,
                                   uint32_t extAddValue, uint16_t diagTag);
uint32_t PNIO_ext_diag_channel_remove(uint32_t handle, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t channel,
                                      uint16_t errorNum, uint8_t direction, uint8_t type, uint16_t extErrorNum,
                                      uint32_t extAddValue, uint16_t diagTag);
uint32_t PNIO_diag_generic_add(uint32_t handle, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t channel,
                               uint8_t direction, uint8_t type, uint16_t diagTag, uint16_t userStructIdent,
                               const uint8_t* data, uint32_t length);
uint32_t PNIO_diag_generic_remove(uint32_t handle, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t diagTag,
                                  uint16_t userStructIdent);
// The number of diagnosis entries the stack keeps for a submodule (tests, dumps).
uint32_t PNIO_diag_count(uint32_t api, const PNIO_DEV_ADDR* addr);
uint32_t PNIO_get_last_error();
void PNIO_get_version(PNIO_VERSION* version);

// The adapter signals the stack: 1 a send finished, 2 a frame arrived, 3 the link changed.
void edds_interrupt(uint32_t kind);
// The stack's own IP suite. PNIO_OK; PNIO_NOT_OK for an address that is not a host
// address (a broadcast, multicast or loopback address, or a mask that is not one).
uint32_t tcip_set_ip_suite(uint32_t ipAddr, uint32_t subnetMask, uint32_t defaultRouter);
void tcip_get_ip_suite(uint32_t* ipAddr, uint32_t* subnetMask, uint32_t* defaultRouter);
// 1 while the stack's TCP/IP has the UDP port open (the RPC port and the ports of its
// own calls to a controller).
int tcip_udp_port_in_use(uint32_t port);
// The stack's station name (at most 240 characters) into out; its length.
uint32_t PNIO_get_station_name(char* out, uint32_t size);

// The stack's SNMP/LLDP agent database (called back through lsas_oha_db_init).
const uint8_t* oha_get_annotation();
// The system description and the interface name. PNIO_OK.
uint32_t oha_init_interface(const char* sysDescr, const char* ifName);
// Port 1: its port id ("port-001") and description. PNIO_OK.
uint32_t oha_init_port(uint32_t port, const char* portId, const char* portDescr);

// The stack's trace buffer (16 KiB ring of lines).
void TrcPrintMsgStore(const char* line);
void SaveTraceBuffer();
// The trace buffer's text, oldest line first; its length.
uint32_t TrcGetMsgBuffer(char* out, uint32_t size);

// The stack's socket interface (TCP over the host's, ports shifted by the reader's
// port offset; sockets are non-blocking). As the BSD calls: -1 on failure.
int t_socket(int domain, int type, int protocol);
int t_setsockopt(int s, int level, int name, const void* value, int length);
int t_bind(int s, uint32_t address, uint16_t port);
int t_listen(int s, int backlog);
int t_accept(int s);   // -1 with no client waiting
int t_recv(int s, void* buffer, int length);   // -1 nothing yet, 0 closed by the peer
int t_send(int s, const void* data, int length);
int t_connect(int s, uint32_t address, uint16_t port);
int t_socketclose(int s);

// ---- provided by the device: user callbacks ----------------------------------------------------
uint8_t PNIO_cbf_data_read(uint32_t dev, const PNIO_DEV_ADDR* addr, uint32_t length, uint8_t* buffer, uint8_t iops);
uint8_t PNIO_cbf_data_write(uint32_t dev, const PNIO_DEV_ADDR* addr, uint32_t length, uint8_t* buffer, uint8_t iocs);
void PNIO_cbf_ar_connect_ind(uint32_t arType, uint32_t arNum, uint32_t sessionKey);
void PNIO_cbf_ar_disconn_ind(uint32_t dev, uint32_t arNum, uint32_t sessionKey, uint32_t reason);
void PNIO_cbf_ar_ownership_ind(uint32_t dev, uint32_t arNum, PNIO_EXP* ownership);
void PNIO_cbf_ar_indata_ind(uint32_t dev, uint32_t arNum, uint32_t sessionKey);
// Returns the submodule state the stack goes on with (2: ready).
uint32_t PNIO_cbf_param_end_ind(uint32_t dev, uint32_t arNum, uint32_t sessionKey, uint32_t api, uint32_t slot,
                                uint32_t subslot);
void PNIO_cbf_ready_for_input_update_ind(uint32_t dev, uint32_t arNum, uint32_t when);
void PNIO_cbf_dev_alarm_ind(uint32_t dev, const PNIO_ALARM_DATA* alarm);
void PNIO_cbf_async_req_done(uint32_t dev, uint32_t arNum, uint32_t alarmType, uint32_t api,
                             const PNIO_DEV_ADDR* addr, uint32_t status);
uint8_t PNIO_cbf_substval_out_read(uint32_t dev, const PNIO_DEV_ADDR* addr, uint32_t length, uint8_t* buffer,
                                   uint16_t* substMode, uint16_t* substActive);
uint32_t PNIO_cbf_start_led_blink(uint32_t dev, uint32_t port, uint32_t frequency);
uint32_t PNIO_cbf_stop_led_blink(uint32_t dev, uint32_t port);
uint32_t PNIO_cbf_save_station_name(const char* name, uint16_t length, uint8_t remanent);
uint32_t PNIO_cbf_save_ip_addr(uint32_t ipAddr, uint32_t subnetMask, uint32_t defaultRouter, uint8_t remanent);
uint32_t PNIO_cbf_reset_factory_settings(uint32_t dev, uint32_t option);
uint32_t PNIO_cbf_store_rema_mem(uint32_t length, const uint8_t* data);
uint32_t PNIO_cbf_restore_rema_mem(uint8_t** data, uint32_t* length);
uint32_t PNIO_cbf_free_rema_mem(uint8_t* data);
uint32_t PNIO_cbf_rec_read(uint32_t dev, uint32_t api, uint16_t arNum, uint16_t sessionKey, uint32_t sequenceNum,
                           const PNIO_DEV_ADDR* addr, uint32_t recordIndex, uint32_t* bufLen, uint8_t* buffer,
                           PNIO_ERR_STAT* error);
uint32_t PNIO_cbf_rec_write(uint32_t dev, uint32_t api, uint16_t arNum, uint16_t sessionKey, uint32_t sequenceNum,
                            const PNIO_DEV_ADDR* addr, uint32_t recordIndex, uint32_t bufLen, const uint8_t* buffer,
                            PNIO_ERR_STAT* error);
// The stack's log: level 2 fatal ... 9 chat.
void PNIO_Log(uint32_t dev, uint32_t level, uint32_t packId, uint32_t modId, uint32_t line);
// The device's routine that describes the interface to the agent (it calls
// oha_init_interface and oha_init_port).
void lsas_oha_db_init();

// ---- provided by the device: the OS layer ---------------------------------------------------------
uint32_t OsInit();
uint32_t OsCreateThread(void (*entry)(), const char* name, uint32_t priority, uint32_t* threadId);
uint32_t OsCreateMsgQueue(uint32_t threadId);
uint32_t OsStartThread(uint32_t threadId);
uint32_t OsWaitOnEnable();
uint32_t OsGetThreadId();
uint32_t OsSendMessage(uint32_t threadId, void* message, uint32_t priority);
uint32_t OsReadMessageBlocked(void** message, uint32_t threadId);
void OsEnterX(uint32_t mutex);
void OsExitX(uint32_t mutex);
uint32_t OsAllocTimer(uint16_t* timerId, uint32_t type, uint32_t timeBase,
                      void (*callback)(uint16_t timerId, uint32_t userValue));
uint32_t OsStartTimer(uint16_t timerId, uint32_t userValue, uint16_t time);
uint32_t OsStopTimer(uint16_t timerId);
uint32_t OsFreeTimer(uint16_t timerId);
uint32_t OsGetTime_ms();
void OsWait_ms(uint32_t ms);
void PNIO_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PNIO_TrcPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

constexpr uint32_t OS_TIMER_ONESHOT = 1;
constexpr uint32_t OS_TIMER_CYCLIC = 2;
constexpr uint32_t OS_TIMER_BASE_1MS = 4;
constexpr uint32_t OS_TIMER_BASE_10MS = 5;
constexpr uint32_t OS_TIMER_BASE_100MS = 6;
constexpr uint32_t OS_TIMER_BASE_1S = 7;
constexpr uint32_t OS_MUTEX_PNPB = 37;

// ---- provided by the device: the Ethernet adapter and board services ----------------------------
uint32_t ENIC_Open(void* handle, uint32_t bufferLength);
uint32_t ENIC_Setup(void* handle);
uint32_t ENIC_Enable(void* handle);
uint32_t ENIC_Disable(void* handle);
uint32_t ENIC_Shutdown(void* handle);
uint32_t ENIC_Close(void* handle);
uint32_t ENIC_Send(void* handle, const uint8_t* data, uint32_t length, uint32_t port);
uint32_t ENIC_Recv(uint8_t** buffer, uint32_t* length, uint32_t* port);
uint32_t ENIC_RecvProvide(void* handle, uint8_t* buffer);
uint32_t ENIC_MC_Enable(const uint8_t* address);
uint32_t ENIC_MC_Disable(const uint8_t* address);
uint32_t ENIC_GetMacAddr(uint8_t* address);
uint32_t ENIC_GetPortMacAddr(uint8_t* address, uint32_t port);
uint32_t ENIC_SetEthPar(uint32_t ipAddr, uint32_t subnetMask, uint32_t defaultRouter);
uint32_t Bsp_Init();
uint32_t Bsp_GetPDevLinkState(uint32_t port, uint32_t* state);
uint32_t Bsp_EbSetLed(uint32_t led, uint32_t on);
// The stack's socket layer hands an IP suite set by DCP to the device: interface 1.
// PNIO_OK, 134 on failure.
uint32_t sock_usr_set_addr_info(uint32_t interfaceNum, uint32_t ipAddr, uint32_t subnetMask,
                                uint32_t defaultRouter);
uint32_t Bsp_nv_data_store(uint32_t type, const void* data, uint32_t length);
uint32_t Bsp_nv_data_restore(uint32_t type, void** data, uint32_t* length);
uint32_t Bsp_nv_data_memfree(void* data);
