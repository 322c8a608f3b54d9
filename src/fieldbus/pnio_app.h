// The PROFINET IO device application over the stack (fieldbus/pnio/pnio_stack.h).
//
// How it runs. InitPNIOServer (the end of the Ethernet start-up group, with PROFINET
// on in the boot parameters) builds the module list and IO image and calls
// vxw_mainstart, which starts the stack and the main thread "tPNIOServer" (20) and
// waits until that thread has set the device up: identity and annotation from the OEM
// profile, the device access point and its identification data, the restored station
// name and IP suite, the network switched on. "Pnio_CycleIO" (13) then exchanges the
// IO data every 20 ms. A controller's relation goes through connect, ownership (the
// device plugs the submodules the controller expects), parameter end, ready for input
// update and IN-data; the stack calls the PNIO_cbf_* callbacks for each step.
//
// The IO data of slot 1 (inputs, subslots 1-44) and slot 2 (outputs, subslots 45-48)
// map onto the industrial-IO data model: the reader task refreshes the input image at
// the end of every read cycle (pnio_UpdateInputSlots), "Pnio_CycleIO" reads it
// (pnio_ReadFromSlot) and hands the output words to the data model
// (pnio_WriteToSlot). The IO image lock serialises the three; the output words' actions
// run after it is given back.
#pragma once

#include <cstdint>

#include "fieldbus/pnio/pnio_stack.h"
#include "settings/oem_profile.h"

// ---- module and slot mapping ----------------------------------------------------------------------------
constexpr int PNIO_IO_MODULES = 48;
struct PNIO_MODULE_ENTRY {
    uint32_t slot, subslot, moduleId, submoduleId;
};
extern const PNIO_MODULE_ENTRY IoModList[PNIO_IO_MODULES];

class Pnio_Modules {
public:
    Pnio_Modules();
    // The entry at index (a negative index counts back from the list head).
    PNIO_MODULE_ENTRY pnio_GetSlotInformation(int index) const;

private:
    PNIO_MODULE_ENTRY list_[PNIO_IO_MODULES];
};

uint32_t GetTotalIOModules();
uint32_t GetIOModule(int index, uint32_t* slot, uint32_t* subslot, uint32_t* moduleId, uint32_t* submoduleId);
void pnio_CreateModules();
void pnio_DestoryModules();
void pnio_DisplayModules();
void pnio_UpdateInputSlots();
// Fills at most length bytes of the stack's input buffer of one slot-1 subslot.
void pnio_ReadFromSlot(uint32_t slot, uint32_t subslot, uint8_t* buffer, uint32_t length);
void pnio_WriteToSlot(uint32_t slot, uint32_t subslot, const uint8_t* data, uint32_t length);
void pnio_CalcInputNOffsets();
// Writes report i at offset p of the multi-report area; false when something was cut.
bool pnio_WriteInputNDecodeReports(int report, uint32_t offset);
// The output word pair of subslot 45 {current, previous}.
extern uint32_t gPNIO_Cmd[2];
// A copy of the input image of one subslot as pnio_ReadFromSlot delivers it (tests).
uint32_t pnio_SlotImage(uint32_t subslot, uint8_t* out, uint32_t size);

// ---- PNIOServer ------------------------------------------------------------------------------------------
class PNIOServer {
public:
    explicit PNIOServer(bool unused);
    virtual ~PNIOServer();
    int Create();
};
extern PNIOServer* g_PNIOServer;
int InitPNIOServer();
PNIOServer* GetPNIOServer();
void ClosePNIOServer();
void Destroy_PNIOServer();
int PNIOServer_ReadSlot(uint32_t slot, uint32_t subslot, uint8_t* buffer, uint32_t length);
int PNIOServer_WriteSlot(uint32_t slot, uint32_t subslot, const uint8_t* data, uint32_t length);
uint32_t PNIOServerGetTotalIOModules();
uint32_t PNIOServerGetIOModule(int index, uint32_t* slot, uint32_t* subslot, uint32_t* moduleId, uint32_t* submoduleId);
void* PNIOServerGetSlotList();
void* PNIOServerGetSubslotList();
void Set_MongooseDymanicPacketSizing(int on);
// Shell: starts the stack when it does not run yet.
int PNIOStackStart();

// ---- device application ------------------------------------------------------------------------------------
extern OEM_PNIO_DATA gProfinetOEMdata;
uint16_t getDeviceDDVendorId();
uint16_t getDeviceDDDevId();
const char* getDeviceDDDevType();
const char* getDeviceDDSnmpIntfDesc();
const char* getDeviceDDSnmpSysDesc();
const char* getDeviceDDSysContact();
const char* getDeviceDDSysLoc();
const char* getDeviceDDSnmpIntfName();
const char* getDeviceDDSnmpPort1Name();
const char* getDeviceDDAnnotationId();

#pragma pack(push, 1)
struct PNIO_DEVICE_SETUP {
    uint16_t VendorId;
    uint16_t DeviceId;
    const char* DevType;
    uint32_t Sixteen;
    uint32_t Zero;
};
#pragma pack(pop)

constexpr int PNIO_MAX_SLOTS = 64;        // slots 0-63
constexpr int PNIO_MAX_SUBSLOTS = 65;     // subslot index 0-64
constexpr int PNIO_IO_BUFFER = 503;
extern uint8_t InData[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS][PNIO_IO_BUFFER];
extern uint8_t OutData[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS][PNIO_IO_BUFFER];
extern uint16_t InDatLen[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
extern uint16_t OutDatLen[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
extern uint8_t InDatIops[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
extern uint8_t InDatIocs[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
extern uint8_t InDatIocs_old[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
extern uint8_t OutDatIops[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
extern uint8_t OutDatIops_old[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
extern uint8_t OutDatIocs[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
// The index of a subslot in the buffers: the subslot number outside slot 0; in slot 0
// subslot 1 is 1 and 0x8000-0x8004 are 2-6. -1 for a slot or subslot the buffers do
// not have.
int PnUsr_SubslotIndex(uint32_t slot, uint32_t subslot);

extern uint32_t NumOfAr;
extern uint32_t LastRemoteApduStatus;
extern uint32_t g_PNIOTest;
extern uint32_t PnioIoExchange;   // 1: the IO exchange runs
extern uint32_t TskId_Main, TskId_CycleIO;
extern PNIO_IM0_LIST_ENTRY Im0List[2];
extern PNIO_SUB_LIST_ENTRY IoSubList[3];
extern uint8_t gDeviceAnnotation[PNIO_ANNOTATION_SIZE];

uint32_t vxw_mainstart(const char* taskName, uint32_t priority);
uint32_t PnUsr_DeviceSetup(PNIO_DEVICE_SETUP* setup, PNIO_SUB_LIST_ENTRY* subList, uint32_t subCount,
                           PNIO_IM0_LIST_ENTRY* im0List, uint32_t im0Count);
void PnUsr_cbf_iodapi_event_varinit(PNIO_SUB_LIST_ENTRY* list, uint32_t count);
void PnUsr_ActivateIoDatXch();
void PnUsr_DeactivateIoDatXch();
uint32_t PnUsr_cbf_IoDatXch();
void BuildDeviceAnnotationDD(uint8_t* annotation);
void BuildDeviceAnnotation(uint8_t* annotation);
void UsrIod_BuildDeviceAnnotation(uint8_t* annotation);
void pnio_destroy();
// 1 once a fatal stack error has halted PROFINET (tests, dumps).
extern volatile uint32_t g_PnioHalted;

// ---- records and PROFIenergy -------------------------------------------------------------------------------------
uint32_t PnUsr_cbf_rec_read(uint32_t dev, uint32_t api, uint16_t arNum, uint16_t session, uint32_t sequence,
                            const PNIO_DEV_ADDR* addr, uint32_t index, uint32_t* length, uint8_t* buffer,
                            PNIO_ERR_STAT* error);
uint32_t PnUsr_cbf_rec_write(uint32_t dev, uint32_t api, uint16_t arNum, uint16_t session, uint32_t sequence,
                             const PNIO_DEV_ADDR* addr, uint32_t index, uint32_t length, const uint8_t* buffer,
                             PNIO_ERR_STAT* error);
void PROFIenergy_RequestHandler(const PNIO_DEV_ADDR* addr, uint32_t length, const uint8_t* data, PNIO_ERR_STAT* error);
void PROFIenergy_ResponseHandler(const PNIO_DEV_ADDR* addr, uint32_t* length, uint8_t* buffer, PNIO_ERR_STAT* error);
uint32_t usr_rec_check_blockhdr(const uint8_t* request, uint16_t type, uint16_t length, uint16_t version,
                                PNIO_ERR_STAT* error);
uint32_t CheckRqHdr_SrvHdr(const uint8_t* request, uint8_t modifier, uint8_t identifier, uint8_t* response,
                           uint16_t blockLength, uint8_t responseIdentifier);
uint32_t PE_SetErrRsp(uint8_t* response, uint8_t code);
extern uint8_t CurrentPE_Mode;   // 0xFF operating
extern uint32_t AsyncRecRdWrMode;
void AsyncRecReadDoResponseOk();
void AsyncRecReadDoResponseError();
void AsyncRecWriteDoResponseOk();
void AsyncRecWriteDoResponseError();

// ---- firmware download over TCP --------------------------------------------------------------------------------------
constexpr uint16_t TCP_FLASH_PORT = 999;
// The largest image a download accepts.
constexpr uint32_t TCP_FLASH_MAX_IMAGE = 64u << 20;
// Where an accepted image is staged for the kernel updater.
extern const char* const TCP_FLASH_STAGING_FILE;
void TcpAutoFlashEnable();
uint32_t TcpReceiveAndFlashFirmware();
uint32_t TcpFlashFirmware(const uint8_t* image, uint32_t size);
int tcp_if_inits();
int tcp_if_connectS(int socket, uint32_t address, uint16_t port);
int tcp_if_connectC(int socket, uint32_t address, uint16_t port);
int tcp_if_receive(int connection, uint8_t* buffer, uint32_t length);
int tcp_if_send(int connection, const uint8_t* data, uint32_t length);
int tcp_if_close(int socket);
int tcp_if_disconnect(int socket);
// The image checksum: the two's complement of the sum of its bytes.
uint32_t TcpImageChecksum(const uint8_t* image, uint32_t size);

// ---- maintenance and test functions (target shell) --------------------------------------------------------------------
uint32_t UsrChanDiag(uint32_t add, uint32_t slot, uint32_t subslot, uint32_t channel, uint32_t errorNum,
                     uint32_t diagTag);
uint32_t UsrExtDiag(uint32_t add, uint32_t slot, uint32_t subslot, uint32_t channel, uint32_t errorNum,
                    uint32_t extErrorNum, uint32_t extAddValue, uint32_t diagTag);
uint32_t UsrGenericDiag(uint32_t add, uint32_t slot, uint32_t subslot, uint32_t channel, uint32_t diagTag,
                        uint32_t userStructIdent);
void TestAlarm(uint32_t slot, uint32_t subslot, uint32_t channel);
void PrintAllUsedIoData();
void ChangeAllInputData(int delta);
void UsrSetIops(uint32_t slot, uint32_t subslot, uint32_t value);
void PrintDevkitVersion();
void InputAndStoreMacAddress();
uint32_t StoreDapModuleId(uint32_t id);
uint32_t RestoreDapModuleId(uint32_t* id);
void InitPerformanceMeasure();
void ExecutePerformanceMeasure();
void ftp_init_flash_download();
void PlugModules();
void PlugModulesDD();

// Installs the PROFINET part of the field bus: the end-of-cycle update, the shell
// commands. Idempotent.
void pnioInstallServices();
