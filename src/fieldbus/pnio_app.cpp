// The PROFINET device application: start-up, device set-up, the 20 ms IO exchange,
// the stack's user callbacks and its log.
#include "fieldbus/pnio_app.h"

#include <taskLib.h>

#include <cstdio>
#include <cstring>

#include "fieldbus/pnio_board.h"
#include "fieldbus/pnio_nvdata.h"
#include "fieldbus/pnio_os.h"
#include "runtime/byte_order.h"
#include "settings/boot_params.h"

// Brings up the PROFINET stack, describes the device to it and then exchanges IO data with the
// controller in a 20 ms loop. vxw_mainstart starts MainAppl, which fills in the identity, runs
// PnUsr_DeviceSetup and releases the waiting starter through setupDone. The set-up also starts
// Task_CycleIO, whose passes make the stack fetch and deliver slot data through PNIO_cbf_data_read
// and PNIO_cbf_data_write. The global arrays hold the last data, lengths and status bytes per
// submodule. Other callbacks adapt the plugged submodules to what a controller expects and keep
// name, IP suite and remanent data in numbered non-volatile items. A fatal stack message ends in
// PNIO_Log, which halts PROFINET and keeps its caller.
OEM_PNIO_DATA gProfinetOEMdata;

// Directions are the controller's: In is what the device sends, Out is what the controller sends.
// The second index of these arrays is the result of PnUsr_SubslotIndex, not the subslot number,
// because numbers such as 0x8000 lie far beyond the array.
uint8_t InData[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS][PNIO_IO_BUFFER];
uint8_t OutData[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS][PNIO_IO_BUFFER];
uint16_t InDatLen[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
uint16_t OutDatLen[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
uint8_t InDatIops[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
uint8_t InDatIocs[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
// The _old arrays hold the status last printed, so a change is logged once and not in each
// exchange.
uint8_t InDatIocs_old[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
uint8_t OutDatIops[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
uint8_t OutDatIops_old[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];
uint8_t OutDatIocs[PNIO_MAX_SLOTS][PNIO_MAX_SUBSLOTS];

uint32_t NumOfAr;
uint32_t LastRemoteApduStatus;
// While non-zero, a non-remanent IP suite makes PNIO_cbf_save_ip_addr wipe the stored suite and go
// back to the boot parameters.
uint32_t g_PNIOTest = 1;
// Task_CycleIO exchanges data while this is 1. It is a plain flag polled once per pass, so
// clearing it does not interrupt an exchange already under way.
uint32_t PnioIoExchange;
uint32_t TskId_Main, TskId_CycleIO;
// Set in PNIO_Log's fatal branch; nothing here clears it again.
volatile uint32_t g_PnioHalted;
uint8_t gDeviceAnnotation[PNIO_ANNOTATION_SIZE];

// The submodules plugged at start-up, all in slot 0. MainAppl passes the count as a literal 3, so
// an added entry needs that number changed too, and PnUsr_DeviceSetup has room for eight plug
// results.
PNIO_SUB_LIST_ENTRY IoSubList[3] = {
    {0, 0, 1, 2, 1, 0, 0, 5},
    {0, 0, 0x8000, 2, 2, 0, 0, 1},
    {0, 0, 0x8001, 2, 3, 0, 0, 0},
};

// Identification records for subslots 1 and 0x8000 of slot 0. MainAppl fills in the empty records
// by position before the stack sees them, so the order here must match its two fillIm0 calls.
PNIO_IM0_LIST_ENTRY Im0List[2] = {
    {0, 0, 1, {}},
    {0, 0, 0x8000, {}},
};

namespace {

const uint8_t kSwRevision[3] = {1, 3, 0};
// Given once per start-up by setupDone and taken by vxw_mainstart.
uint16_t WaitPNIOInit_SemId;
uint32_t gSetupResult;
volatile bool gSetupReported;   // the start-up has heard the set-up's result
bool gOemLoaded;

// Loads the OEM data on first use and hands out the same global afterwards, so a later change of
// the stored data is not picked up. The flag is set after the load and without a lock.
const OEM_PNIO_DATA& oem() {
    if (!gOemLoaded) {
        Get_OEMPNIOData(&gProfinetOEMdata);
        gOemLoaded = true;
    }
    return gProfinetOEMdata;
}

// The restored copies of items 1, 2, 8, 9 and 10.
struct Restored {
    void* data = nullptr;
    uint32_t length = 0;
};

// Resets the holder after freeing, so a second call on the same item does nothing, and an item
// that was never restored is skipped because its pointer is null.
void freeItem(Restored& r) {
    if (r.data) Bsp_nv_data_memfree(r.data);
    r = Restored{};
}

// Called by MainAppl at the normal end and by PNIO_Log on a fatal error, possibly both for one
// start-up. The result is stored before the semaphore is given, so the starter wakes up to a valid
// value. A later call still replaces the result but does not give the semaphore a second time.
void setupDone(uint32_t result) {
    gSetupResult = result;
    if (!gSetupReported) {
        gSetupReported = true;
        OsGiveSemB(WaitPNIOInit_SemId);
    }
}

// OrderId and SerNum are fixed-width fields padded with blanks and without a terminating zero. A
// longer order number is cut to its field, and a serial number of 12345 becomes those five digits
// followed by blanks.
void fillIm0(PNIO_IM0& im, uint16_t vendor, const char* orderId, uint32_t serial, uint16_t supported) {
    std::memset(&im, 0, sizeof im);
    im.VendorId = vendor;
    std::memset(im.OrderId, ' ', sizeof im.OrderId);
    std::memcpy(im.OrderId, orderId, strnlen(orderId, sizeof im.OrderId));
    std::memset(im.SerNum, ' ', sizeof im.SerNum);
    char text[24];
    int n = std::snprintf(text, sizeof text, "%ld", static_cast<long>(serial));
    // snprintf returns the full text length, so it is limited to 16 characters before the copy.
    std::memcpy(im.SerNum, text, static_cast<size_t>(n < 16 ? n : 16));
    im.HwRevision = 0;
    im.SwRevisionPrefix = 'V';
    std::memcpy(im.SwRevision, kSwRevision, 3);
    im.RevisionCounter = 1;
    im.ProfileId = 0;
    im.ProfileSpecificType = 3;
    im.IMVersion[0] = 1;
    im.IMVersion[1] = 1;
    im.IMSupported = supported;
}

void Task_CycleIO() {
    // PnUsr_DeviceSetup creates the thread, gives it a message queue and only then starts it; the
    // body waits here for that start.
    OsWaitOnEnable();
    uint32_t self = OsGetThreadId();
    // Overrides a PnUsr_DeactivateIoDatXch made before the thread got this far.
    PnioIoExchange = 1;
    for (;;) {
        // The wait comes on top of the time the exchange takes, so the real period is somewhat
        // longer than 20 ms.
        OsWait_ms(20);
        // Counts passes even while the exchange is switched off, so a standing counter means a
        // stuck thread and not a deactivated exchange.
        ++TaskCnt[self];
        if (PnioIoExchange == 1) PnUsr_cbf_IoDatXch();
    }
}

void MainAppl() {
    PnioLogDest = 0;
    const OEM_PNIO_DATA& o = oem();
    uint32_t serial = 0;
    BPM_GetSerialNumber(&serial);
    PNIO_DEVICE_SETUP setup{static_cast<uint16_t>(o.vendorId), static_cast<uint16_t>(o.deviceId), o.deviceType, 16, 0};
    // The two records differ in their address and in IMSupported: the first has bits 1 to 4 set
    // (0x001E), the second none.
    fillIm0(Im0List[0].Im0, setup.VendorId, getDeviceDDAnnotationId(), serial, 0x001E);
    fillIm0(Im0List[1].Im0, setup.VendorId, getDeviceDDAnnotationId(), serial, 0);
    uint32_t r = PnUsr_DeviceSetup(&setup, IoSubList, 3, Im0List, 2);
    if (r == 1) printf("SYSTEM STARTUP FINISHED, OK\n");
    else printf("##ERROR AT SYSTEM STARTUP\n");
    // Must be reached on failure as well, since vxw_mainstart is blocked until the semaphore is
    // given.
    setupDone(r);
}

}  // namespace

// ---- identity ---------------------------------------------------------------------------------------------

uint16_t getDeviceDDVendorId() { return static_cast<uint16_t>(oem().vendorId); }
uint16_t getDeviceDDDevId() { return static_cast<uint16_t>(oem().deviceId); }
// The text getters return pointers into gProfinetOEMdata, so callers must not free them and the
// texts stay valid as long as that global is unchanged.
const char* getDeviceDDDevType() { return oem().deviceType; }
const char* getDeviceDDSnmpIntfDesc() { return oem().snmpIntfDesc; }
const char* getDeviceDDSnmpSysDesc() { return oem().snmpSysDesc; }
const char* getDeviceDDSysContact() { return oem().snmpSysCont; }
const char* getDeviceDDSysLoc() { return oem().snmpSysLoc; }
const char* getDeviceDDSnmpIntfName() { return oem().snmpIntfName; }
const char* getDeviceDDSnmpPort1Name() { return oem().snmpPortName; }
const char* getDeviceDDAnnotationId() { return oem().annotationId; }

// Writes a fixed layout that lsas_oha_db_init takes apart by the same offsets: type at 0 (241
// bytes), order number at 241 (20), serial number at 262 (16), hardware revision at 278, the
// prefix letter at 280 and three 16-bit software revision numbers from 282. The caller's buffer
// must hold PNIO_ANNOTATION_SIZE bytes. Changing an offset means changing both functions.
void BuildDeviceAnnotationDD(uint8_t* a) {
    // Blanks fill the unused ends of the text fields as well as the separator bytes 261 and 281;
    // the reader strips trailing blanks from each text.
    std::memset(a, ' ', PNIO_ANNOTATION_SIZE);
    const char* type = getDeviceDDDevType();
    std::memcpy(a, type, strnlen(type, 241));
    const char* order = getDeviceDDAnnotationId();
    std::memcpy(a + 241, order, strnlen(order, 20));
    uint32_t serial = 0;
    BPM_GetSerialNumber(&serial);
    char text[24];
    int n = std::snprintf(text, sizeof text, "%ld", static_cast<long>(serial));
    std::memcpy(a + 262, text, static_cast<size_t>(n < 16 ? n : 16));
    put16(a + 278, 0);
    a[280] = 'V';
    put16(a + 282, kSwRevision[0]);
    put16(a + 284, kSwRevision[1]);
    put16(a + 286, kSwRevision[2]);
}
void BuildDeviceAnnotation(uint8_t* a) { BuildDeviceAnnotationDD(a); }
void UsrIod_BuildDeviceAnnotation(uint8_t* a) { BuildDeviceAnnotationDD(a); }

// ---- start-up ----------------------------------------------------------------------------------------------

uint32_t vxw_mainstart(const char* taskName, uint32_t priority) {
    uint32_t r = PNIO_init();
    if (r == PNIO_OK) {
        // Cleared before the thread exists, since a report arriving earlier than this would be
        // forgotten and the wait below would not end.
        gSetupReported = false;
        r = OsAllocSemB(&WaitPNIOInit_SemId);
        if (r == 1) r = OsCreateThread(MainAppl, taskName, priority, &TskId_Main);
        if (r == 1) {
            OsCreateMsgQueue(TskId_Main);
            r = OsStartThread(TskId_Main);
        }
    }
    if (r != 1) {
        printf("FATAL ERROR in PNIO stack startup() error 0x%8x, startup aborted\n", static_cast<unsigned>(r));
        return r;
    }
    OsTakeSemB(WaitPNIOInit_SemId);
    return gSetupResult;
}

// Runs on the MainAppl thread. Starts the cycle thread, presets the IO buffers, restores the
// stored names and IP suite, then opens the device, plugs the submodules and enables the network.
// Returns 1 on success, otherwise the code of the step that failed. The restored copies belong to
// this function and are freed on both ways out.
uint32_t PnUsr_DeviceSetup(PNIO_DEVICE_SETUP* setup, PNIO_SUB_LIST_ENTRY* subList, uint32_t subCount,
                           PNIO_IM0_LIST_ENTRY* im0List, uint32_t im0Count) {
    OsWaitOnEnable();
    uint16_t sem = 0;
    OsAllocSemB(&sem);
    if (OsCreateThread(Task_CycleIO, "Pnio_CycleIO", 13, &TskId_CycleIO) != 1) PNIO_TrcPrintf("ERROR: OsCreateThread\n");
    else if (OsCreateMsgQueue(TskId_CycleIO) != 1) PNIO_TrcPrintf("ERROR: OsCreateMsgQueue\n");
    else if (OsStartThread(TskId_CycleIO) != 1) PNIO_TrcPrintf("ERROR: OsStartThread\n");

    PnUsr_cbf_iodapi_event_varinit(subList, subCount);

    Restored name, ip, sysName, sysContact, sysLocation;
    // The item numbers must match those used when storing: PNIO_cbf_save_station_name writes item
    // 1 and PNIO_cbf_save_ip_addr item 2.
    Bsp_nv_data_restore(1, &name.data, &name.length);
    Bsp_nv_data_restore(2, &ip.data, &ip.length);
    Bsp_nv_data_restore(8, &sysName.data, &sysName.length);
    Bsp_nv_data_restore(9, &sysContact.data, &sysContact.length);
    uint32_t r = Bsp_nv_data_restore(10, &sysLocation.data, &sysLocation.length);
    if (r == 1) {
        BuildDeviceAnnotationDD(gDeviceAnnotation);
        // The parameter block borrows its texts: it points into the restored copies and the OEM
        // data, so those copies have to outlive PNIO_device_open.
        PNIO_DEVICE_PARAM param{};
        param.pSysName = static_cast<const char*>(sysName.data);
        param.SysNameLen = sysName.length;
        param.pSysContact = static_cast<const char*>(sysContact.data);
        param.SysContactLen = sysContact.length;
        param.pSysLocation = static_cast<const char*>(sysLocation.data);
        param.SysLocationLen = sysLocation.length;
        param.pSysDescr = getDeviceDDSnmpSysDesc();
        param.SysDescrLen = static_cast<uint32_t>(std::strlen(param.pSysDescr));
        param.pIfDescr = getDeviceDDSnmpIntfDesc();
        param.IfDescrLen = static_cast<uint32_t>(std::strlen(param.pIfDescr));
        param.pPort1Name = getDeviceDDSnmpPort1Name();
        param.Port1NameLen = static_cast<uint32_t>(std::strlen(param.pPort1Name));
        uint32_t suite[3] = {0, 0, 0};
        // Address, mask and gateway are three 32-bit values, 12 bytes together. A missing or
        // shorter item leaves all three zero, the same as the zero suite PNIO_cbf_save_ip_addr
        // stores to delete an address.
        if (ip.data && ip.length >= sizeof suite) std::memcpy(suite, ip.data, sizeof suite);
        PNIO_setup(static_cast<const char*>(name.data), name.length, setup->DevType, suite[0], suite[1], suite[2]);
        uint32_t handle = 0;
        r = PNIO_device_open(setup->VendorId, setup->DeviceId, gDeviceAnnotation, &param, 0, &handle);
        Bsp_EbSetLed(2, 1);
        if (r == PNIO_OK) {
            // One result per submodule, so subList may hold at most eight entries; MainAppl passes
            // three.
            uint32_t results[8] = {};
            PNIO_sub_plug_list(handle, subList, subCount, im0List, im0Count, results);
            for (uint32_t i = 0; i < subCount && i < 8; ++i)
                printf(results[i] == PNIO_OK ? "SubPlugResponse(%d) = OK\n" : "SubPlugResponse(%d) = ERROR\n",
                       static_cast<int>(i));
            // The state is set and the network enabled last, after the submodules are plugged, so
            // a controller does not meet a half-built device.
            PNIO_set_dev_state(PNIO_SINGLE_DEVICE_HNDL, 1);
            r = PNIO_netcom_enable(PNIO_SINGLE_DEVICE_HNDL);
            if (r == PNIO_OK) {
                for (Restored* x : {&name, &ip, &sysName, &sysContact, &sysLocation}) freeItem(*x);
                return 1;
            }
        }
    } else {
        Bsp_EbSetLed(2, 1);
    }
    printf("error in PROFINET IO Setup \n");
    for (Restored* x : {&name, &ip, &sysName, &sysContact, &sysLocation}) freeItem(*x);
    PNIO_TrcPrintf("ERROR: StartupPnioDevice\n");
    return r;
}

// Maps a slot and subslot to the second index of the IO arrays, or -1 when the buffers have no
// place for them. In slot 0, subslot 1 gives 1, 0x8000 gives 2 and 0x8004 gives 6; any other
// subslot there is refused. In the other slots the subslot number is the index itself. Callers
// must test for -1 before they index.
int PnUsr_SubslotIndex(uint32_t slot, uint32_t subslot) {
    if (slot >= PNIO_MAX_SLOTS) return -1;
    if (slot == 0) {
        if (subslot == 1) return 1;
        if (subslot >= 0x8000 && subslot <= 0x8004) return static_cast<int>(subslot - 0x8000 + 2);
        return -1;
    }
    return subslot < PNIO_MAX_SUBSLOTS ? static_cast<int>(subslot) : -1;
}

// Has to run before real data arrives, since it overwrites all buffers and status bytes. Entries
// without a place in the arrays are skipped.
void PnUsr_cbf_iodapi_event_varinit(PNIO_SUB_LIST_ENTRY* list, uint32_t count) {
    std::memset(InData, 0x11, sizeof InData);
    std::memset(OutData, 0, sizeof OutData);
    // Current and old status start out equal, so the first status message appears when a
    // controller reports something other than PNIO_S_GOOD. The loop needs all six arrays to have
    // the same type.
    for (auto* a : {&InDatIops, &InDatIocs, &InDatIocs_old, &OutDatIops, &OutDatIops_old, &OutDatIocs})
        std::memset(a, PNIO_S_GOOD, sizeof *a);
    for (uint32_t i = 0; i < count; ++i) {
        int index = PnUsr_SubslotIndex(list[i].Slot, list[i].Subslot);
        if (index < 0) continue;
        InDatLen[list[i].Slot][index] = static_cast<uint16_t>(list[i].InDatLen);
        OutDatLen[list[i].Slot][index] = static_cast<uint16_t>(list[i].OutDatLen);
    }
}

void PnUsr_ActivateIoDatXch() { PnioIoExchange = 1; }
void PnUsr_DeactivateIoDatXch() { PnioIoExchange = 0; }

// One exchange: first the controller's outputs are read, then the device's inputs are written. A 0
// from the read ends the pass without a write, while a value above 1 is logged and the write still
// follows. The returned value is then the write's.
uint32_t PnUsr_cbf_IoDatXch() {
    uint32_t r = PNIO_initiate_data_read(PNIO_SINGLE_DEVICE_HNDL);
    // Taken right after the read and whatever its result, so the global is refreshed in each pass.
    LastRemoteApduStatus = PNIO_get_last_apdu_status(PNIO_SINGLE_DEVICE_HNDL, 1);
    if (r > 1) printf("Error 0x%x at PNIO_initiate_data_read()\n", static_cast<unsigned>(r));
    if (r == 0) return r;
    r = PNIO_initiate_data_write(PNIO_SINGLE_DEVICE_HNDL);
    if (r > 1) printf("Error 0x%x at PNIO_initiate_data_write()\n", static_cast<unsigned>(r));
    return r;
}

// Looks the task up by its thread name, so renaming that thread would make this do nothing.
void pnio_destroy() {
    void* task = OsGetThreadTask(OsGetThreadIdByName("t_IDL"));
    if (task) taskDelete(static_cast<TASK_ID>(task));
}

// ---- IO data -------------------------------------------------------------------------------------------------

uint8_t PNIO_cbf_data_read(uint32_t, const PNIO_DEV_ADDR* addr, uint32_t length, uint8_t* buffer, uint8_t iops) {
    // A controller may configure any slot: only those the buffers have are served.
    int index = addr ? PnUsr_SubslotIndex(addr->Slot, addr->Subslot) : -1;
    // Answering with a bad status refuses the data without touching any array, since index -1 must
    // not be used.
    if (index < 0 || !buffer) return PNIO_S_BAD;
    uint32_t slot = addr->Slot;
    // The recorded length is limited to the buffer size like the copy below, so it can serve as a
    // bound when OutData is read.
    OutDatLen[slot][index] = static_cast<uint16_t>(length < PNIO_IO_BUFFER ? length : PNIO_IO_BUFFER);
    PNIOServer_WriteSlot(slot, addr->Subslot, buffer, length);
    std::memcpy(OutData[slot][index], buffer, length < PNIO_IO_BUFFER ? length : PNIO_IO_BUFFER);
    OutDatIops[slot][index] = iops;
    if (OutDatIops[slot][index] != OutDatIops_old[slot][index]) {
        printf("new IO controller output provider status (OPS) = 0x%x in slot %d, subslot %d\n", iops,
               static_cast<int>(slot), static_cast<int>(addr->Subslot));
        OutDatIops_old[slot][index] = iops;
    }
    // Tells the controller whether the device accepts the data; the value stays PNIO_S_GOOD from
    // the preset until something changes OutDatIocs.
    return OutDatIocs[slot][index];
}

// The device's side of the input data: fills the stack's buffer and returns the provider status
// that goes with it.
uint8_t PNIO_cbf_data_write(uint32_t, const PNIO_DEV_ADDR* addr, uint32_t length, uint8_t* buffer, uint8_t iocs) {
    int index = addr ? PnUsr_SubslotIndex(addr->Slot, addr->Subslot) : -1;
    if (index < 0 || !buffer) return PNIO_S_BAD;
    uint32_t slot = addr->Slot;
    InDatLen[slot][index] = static_cast<uint16_t>(length < PNIO_IO_BUFFER ? length : PNIO_IO_BUFFER);
    // The order matters: InData is laid down first and PNIOServer_ReadSlot writes over it. Bytes
    // the server leaves alone therefore carry the InData contents, 0x11 from the preset if nothing
    // else wrote them.
    std::memcpy(buffer, InData[slot][index], length < PNIO_IO_BUFFER ? length : PNIO_IO_BUFFER);
    PNIOServer_ReadSlot(slot, addr->Subslot, buffer, length);
    InDatIocs[slot][index] = iocs;
    if (InDatIocs[slot][index] != InDatIocs_old[slot][index]) {
        printf("new IO controller input consumer status (ICS) = 0x%x in slot %d, subslot %d\n", iocs,
               static_cast<int>(slot), static_cast<int>(addr->Subslot));
        InDatIocs_old[slot][index] = iocs;
    }
    return InDatIops[slot][index];
}

// ---- application relations ------------------------------------------------------------------------------------

void PNIO_cbf_ar_connect_ind(uint32_t arType, uint32_t arNum, uint32_t) {
    ++NumOfAr;
    printf("##CONNECT_IND AR = %d AR type = %d\n", static_cast<int>(arNum), static_cast<int>(arType));
    Set_MongooseDymanicPacketSizing(1);
}

void PNIO_cbf_ar_disconn_ind(uint32_t, uint32_t arNum, uint32_t session, uint32_t reason) {
    printf("##AR Offline indication ,ArNum = %xh, Session = %xh, Reason = %xh\n", static_cast<unsigned>(arNum),
           static_cast<unsigned>(session), static_cast<unsigned>(reason));
    // The test keeps the unsigned counter from wrapping to 4294967295 when a disconnect comes
    // without a counted connect.
    if (NumOfAr > 0) --NumOfAr;
    Set_MongooseDymanicPacketSizing(0);
}

// Rebuilds the device to fit the controller's expected configuration: first everything plugged in
// slots 1 and up is pulled, then the expected submodules that fit are plugged with the identifiers
// the controller named. Slot 0 is left alone in both steps, so the submodules from IoSubList stay.
void PNIO_cbf_ar_ownership_ind(uint32_t, uint32_t arNum, PNIO_EXP* own) {
    if (!own) return;
    printf("##OWNERSHIP_IND AR = %d, API = %d, number of submodules = %d\n", static_cast<int>(arNum),
           static_cast<int>(own->NumOfPluggableSub ? own->Sub[0].Api : 0), static_cast<int>(own->NumOfPluggableSub));
    for (uint32_t slot = 1; slot < PNIO_MAX_SLOTS; ++slot)
        for (uint32_t subslot = 0; subslot <= 66; ++subslot) {
            uint32_t api = 0;
            bool plugged;
            // The mutex covers just the look at the stack's table. PlugState and Api are copied
            // out under it, because the entry may change once the lock is released; the pull and
            // the printing run without it.
            OsEnterX(OS_MUTEX_PNPB);
            PNPB_REAL_SUB* real = pnpb_sub_real_getp(0, slot, subslot);
            plugged = real && real->PlugState == 1;
            if (plugged) api = real->Api;
            OsExitX(OS_MUTEX_PNPB);
            if (!plugged) continue;
            printf("PNIO_cbf_ar_disconn_ind():Plugged[%d] API: %d, Slot: %d, SubSlot: %d\n\r ", 1,
                   static_cast<int>(api), static_cast<int>(slot), static_cast<int>(subslot));
            PNIO_DEV_ADDR a{slot, subslot};
            if (PNIO_sub_pull(PNIO_SINGLE_DEVICE_HNDL, api, &a) != PNIO_OK)
                printf("PNIO_cbf_ar_disconn_ind(): Failed to unplugged IO Slot: %d SubSlot: %d \n\r",
                       static_cast<int>(slot), static_cast<int>(subslot));
        }
    // Limits the controller's count to the size of the Sub array.
    uint32_t count = own->NumOfPluggableSub < PNIO_MAX_EXP_SUBS ? own->NumOfPluggableSub : PNIO_MAX_EXP_SUBS;
    for (uint32_t i = 0; i < count; ++i) {
        PNIO_EXP_SUB& e = own->Sub[i];
        // Slots and subslots the IO buffers do not have are not plugged: the controller
        // sees them as missing instead of the device writing past its buffers.
        if (e.Slot != 0 && e.Locked == 0 && PnUsr_SubslotIndex(e.Slot, e.Subslot) >= 0) {
            // The submodule is plugged under the controller's own identifiers, so the flag for a
            // wrong submodule is cleared once that succeeds. Entries that were not plugged keep
            // the flag as the stack set it.
            PNIO_DEV_ADDR a{e.Slot, e.Subslot};
            if (PNIO_sub_plug(PNIO_SINGLE_DEVICE_HNDL, e.Api, &a, e.ModIdent, e.SubIdent, nullptr, PNIO_S_GOOD) == PNIO_OK)
                e.isWrongSubmod = 0;
        }
        printf("  Api=%d Slot=%d Sub=%d ModID=%d SubID=%d OwnSessKey=%d isWrong=%d\n", static_cast<int>(e.Api),
               static_cast<int>(e.Slot), static_cast<int>(e.Subslot), static_cast<int>(e.ModIdent),
               static_cast<int>(e.SubIdent), e.OwnSessionKey, static_cast<int>(e.isWrongSubmod));
    }
}

void PNIO_cbf_ar_indata_ind(uint32_t, uint32_t arNum, uint32_t session) {
    printf("##AR IN-Data event indication received, ArNum = %xh, Session = %xh\n", static_cast<unsigned>(arNum),
           static_cast<unsigned>(session));
}

uint32_t PNIO_cbf_param_end_ind(uint32_t, uint32_t arNum, uint32_t session, uint32_t api, uint32_t slot,
                                uint32_t subslot) {
    if (subslot == 0)
        printf("##PARAM END  for all submodules, ArNum=%d, Session=%d \n", static_cast<int>(arNum),
               static_cast<int>(session));
    else
        printf("##PARAM END for Api=%d, Slot=%d, Sub=%d, ArNum=%d, Session=%d \n", static_cast<int>(api),
               static_cast<int>(slot), static_cast<int>(subslot), static_cast<int>(arNum), static_cast<int>(session));
    return 2;
}

// Exchanges data at once instead of waiting for the next 20 ms pass, and does so even while
// PnioIoExchange is 0. The write is tried after a successful read, and just a failed write prints
// the error.
void PNIO_cbf_ready_for_input_update_ind(uint32_t, uint32_t arNum, uint32_t when) {
    if (PNIO_initiate_data_read(PNIO_SINGLE_DEVICE_HNDL) == PNIO_OK &&
        PNIO_initiate_data_write(PNIO_SINGLE_DEVICE_HNDL) != PNIO_OK)
        printf("##Error IO Data Exchange in PNIO_cbf_ready_for_input_update_ind()\n");
    if (when == 1) printf("##READY FOR INPUT UPDATE DURING AR_STARTUP ARnum=%d\n", static_cast<int>(arNum));
    else printf("##READY FOR INPUT UPDATE DURING AR INDATA  ARnum=%d\n", static_cast<int>(arNum));
}

void PNIO_cbf_dev_alarm_ind(uint32_t dev, const PNIO_ALARM_DATA* a) {
    if (!a) return;
    printf("##APDU alarm indication, Dev=%d, Slot=%d, Subslot=%d, AR=%d, Sess=%d\n", static_cast<int>(dev),
           static_cast<int>(a->Slot), static_cast<int>(a->Subslot), a->ArNum, a->SessionKey);
    printf("  Prio=%xh, Type=%xh, DiagCH = %d, DiagGen=%d, Tag=%d, DatLen=%d\n", a->AlarmPriority, a->AlarmType,
           a->DiagChannelAvailable, a->DiagGenericAvailable, a->UserStructIdent, a->DataLength);
}

void PNIO_cbf_async_req_done(uint32_t, uint32_t arNum, uint32_t alarmType, uint32_t api, const PNIO_DEV_ADDR* addr,
                             uint32_t status) {
    printf("Asynchronous request ArNum=%d Alarmtype=%d Api=%d Slot=%d Subslot=%d Status = %x\n",
           static_cast<int>(arNum), static_cast<int>(alarmType), static_cast<int>(api),
           static_cast<int>(addr ? addr->Slot : 0), static_cast<int>(addr ? addr->Subslot : 0),
           static_cast<unsigned>(status));
}

uint8_t PNIO_cbf_substval_out_read(uint32_t, const PNIO_DEV_ADDR*, uint32_t length, uint8_t* buffer, uint16_t*,
                                   uint16_t*) {
    if (buffer) std::memset(buffer, 0xAB, length);
    return PNIO_S_GOOD;
}

uint32_t PNIO_cbf_start_led_blink(uint32_t, uint32_t port, uint32_t frequency) {
    printf("##LED Blink START, Port = %d, frequency = %d Hz \n", static_cast<int>(port), static_cast<int>(frequency));
    BspLed_StartLedBlink(frequency);
    return 1;
}

uint32_t PNIO_cbf_stop_led_blink(uint32_t, uint32_t port) {
    printf("##LED Blink STOP, Port = %d\n", static_cast<int>(port));
    BspLed_StopLedBlink();
    return 1;
}

// ---- station name, IP suite, factory reset, remanent data ----------------------------------------------------------

uint32_t PNIO_cbf_save_station_name(const char* name, uint16_t length, uint8_t remanent) {
    if (remanent) {
        printf("##Save remanent: ");
        Bsp_nv_data_store(1, name, length);
    } else {
        printf("Station Name = %.*s  received, Length=%d  Remanent = %d\n", static_cast<int>(length), name ? name : "",
               length, remanent);
        Bsp_nv_data_store(1, nullptr, 0);
    }
    return 1;
}

uint32_t PNIO_cbf_save_ip_addr(uint32_t ipAddr, uint32_t subnetMask, uint32_t defaultRouter, uint8_t remanent) {
    if (remanent) {
        printf("##Save remanent: ");
        uint32_t suite[3] = {ipAddr, subnetMask, defaultRouter};
        Bsp_nv_data_store(2, suite, sizeof suite);
    } else if (g_PNIOTest) {
        // The non-remanent case returns to the static boot parameters; the address received is
        // merely printed below.
        uint32_t ip = BPM_GetStaticIP(), mask = BPM_GetSubnet(), gateway = BPM_GetGateway();
        printf("delete remanent IP address ...");
        const uint32_t zero[3] = {0, 0, 0};
        Bsp_nv_data_store(2, zero, sizeof zero);
        Bsp_SetIpAddr(ip, mask, gateway, 0);
        printf("...done\n");
    }
    printf("##note only: new ");
    printf("IP address = %xh, Subnet mask = %xh, Default router = %xh\n", ipAddr, subnetMask, defaultRouter);
    return 1;
}

uint32_t PNIO_cbf_reset_factory_settings(uint32_t, uint32_t option) {
    Bsp_nv_data_clear(option);
    return 1;
}

// Item 3 holds the stack's remanent data as one block; PNIO_cbf_restore_rema_mem reads the same
// item.
uint32_t PNIO_cbf_store_rema_mem(uint32_t length, const uint8_t* data) {
    printf("##REMA SHADOW MEM STORE total memsize=%d\n", static_cast<int>(length));
    return Bsp_nv_data_store(3, data, length);
}

// Hands the restored copy over to the stack, which gives it back through PNIO_cbf_free_rema_mem.
uint32_t PNIO_cbf_restore_rema_mem(uint8_t** data, uint32_t* length) {
    if (!length || !data) {
        printf("##REMA DATA STORE ERROR\n");
        return 0;
    }
    void* copy = nullptr;
    uint32_t r = Bsp_nv_data_restore(3, &copy, length);
    *data = static_cast<uint8_t*>(copy);
    printf("##REMA DATA STORE total Bufsize=%d\n", static_cast<int>(*length));
    return r;
}

uint32_t PNIO_cbf_free_rema_mem(uint8_t* data) { return Bsp_nv_data_memfree(data); }

// ---- the stack's log and agent -------------------------------------------------------------------------------------

void PNIO_Log(uint32_t dev, uint32_t level, uint32_t packId, uint32_t modId, uint32_t line) {
    if (level == 2) {
        // Picks destination 1 if none was chosen, and keeps a destination set earlier.
        if (PnioLogDest == 0) PnioLogDest = 1;
        PNIO_TrcPrintf("-------------------------------------------------\n");
        PNIO_TrcPrintf("##FATAL ERROR; DO ENDLESS LOOP TO KEEP STACKTRACE\n");
        PNIO_TrcPrintf("##PackId %d, ModId %d Line %d Device %d\n", static_cast<int>(packId), static_cast<int>(modId),
                       static_cast<int>(line), static_cast<int>(dev));
        if (PnioLogDest == 2) SaveTraceBuffer();
        // PROFINET halts: off the network, and the start-up (which may be waiting for this
        // thread) goes on. The calling thread stays here blinking, holding no lock, so the
        // stack's other threads and the rest of the reader keep running.
        g_PnioHalted = 1;
        lsas_com_shutdown_network();
        // If the start-up is still waiting it now returns PNIO_NOT_OK; later on this just replaces
        // the stored result.
        setupDone(PNIO_NOT_OK);
        for (bool on = true;; on = !on) {
            Bsp_EbSetLed(2, on);
            Bsp_EbSetLed(0, on);
            OsWait_ms(300);
        }
    }
    static const char* const kPrefix[] = {"##ERROR: ",      "##WARNING HIGH: ", "##WARNING: ", "##NOTE HIGH: ",
                                          "##NOTE: ",       "##CHAT HIGH: ",    "##CHAT: "};
    // Levels 3 to 9 select the seven prefixes, so level 5 takes entry 2, "##WARNING: ". Any other
    // level gets the undefined text instead of an index outside the table.
    const char* prefix = level >= 3 && level <= 9 ? kPrefix[level - 3] : "##UNDEFINED LOGMSG TYPE: ";
    PNIO_TrcPrintf("%s PackId %d, ModId %d Line %d Device %d\n", prefix, static_cast<int>(packId),
                   static_cast<int>(modId), static_cast<int>(line), static_cast<int>(dev));
}

// Builds the interface description from the annotation written by BuildDeviceAnnotationDD, reading
// each field at the offset used there.
void lsas_oha_db_init() {
    const uint8_t* a = oha_get_annotation();
    auto field = [&](size_t at, size_t n) {
        std::string s(reinterpret_cast<const char*>(a + at), n);
        size_t end = s.find_last_not_of(' ');
        // A field of nothing but blanks gives npos and becomes an empty string.
        return end == std::string::npos ? std::string() : s.substr(0, end + 1);
    };
    std::string type = field(0, 241), order = field(241, 20), serial = field(262, 16);
    char descr[160];
    // The type is cut or padded to 26 characters. With full fields and revision V1.3.0 the text
    // has 26 + 20 + 1 + 16 + 1 + 5 + 1 + 6 = 76 characters, below the limit of 99 tested next.
    int n = std::snprintf(descr, sizeof descr, "%-26.26s%s %s %5d %c%d.%d.%d", type.c_str(), order.c_str(),
                          serial.c_str(), le16(a + 278), static_cast<char>(a[280]), le16(a + 282), le16(a + 284),
                          le16(a + 286));
    if (n < 0 || n > 99) pcpnio_log(2, 16, 2, __LINE__);
    if (oha_init_interface(descr, getDeviceDDSnmpIntfName()) != PNIO_OK) pcpnio_log(2, 16, 2, __LINE__);
    char port[16];
    std::snprintf(port, sizeof port, "port-%03d", 1);
    if (oha_init_port(1, port, getDeviceDDSnmpPort1Name()) != PNIO_OK) pcpnio_log(2, 16, 2, __LINE__);
}
