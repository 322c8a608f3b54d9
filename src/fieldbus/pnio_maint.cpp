// PROFINET maintenance and test functions for the target shell: IO data dumps and
// changes, the stack's version, MAC address entry, the device-access-point module id,
// a load measurement, the trace dump, diagnosis tests and plugging without a controller.
// Also the installation of the PROFINET part of the field bus.
#include <vx/shell.h>

#include <cstdio>
#include <cstring>

#include "fieldbus/industrial_io.h"
#include "fieldbus/pnio_app.h"
#include "fieldbus/pnio_board.h"
#include "fieldbus/pnio_nvdata.h"
#include "fieldbus/pnio_os.h"
#include "settings/boot_params.h"

namespace {

// Gives the target shell its PROFINET commands and hooks the input update into the field bus;
// pnioInstallServices does both. The diagnosis and plug commands pass their arguments on to the
// PNIO stack, while the data commands work directly on the application's input and output buffers.
// The load measurement is a handshake through two flags between the calling task and a thread that
// InitPerformanceMeasure creates, so that call has to come before ExecutePerformanceMeasure. The
// MAC address and the module id go through the non-volatile data, where kDapMarker tells a stored
// id from other contents.
constexpr uint32_t kDapMarker = 0x13572857;

// measure raises the first flag and Task_Idle lowers it; Task_Idle raises the second once its
// result is printed. They are volatile because each task polls what the other one writes.
volatile bool gMeasureAsked, gMeasureDone;
uint32_t gReference;
// While this is false, the next measurement becomes the reference instead of giving a load figure.
bool gHaveReference;
uint32_t gIdleThread;

// Times a fixed counting loop on request. The more processor time other tasks take meanwhile, the
// longer the loop lasts compared with the reference run.
void Task_Idle() {
    OsWaitOnEnable();
    for (;;) {
        OsWait_ms(500);
        if (!gMeasureAsked) continue;
        gMeasureAsked = false;
        uint32_t start = OsGetTime_us();
        // volatile keeps the compiler from removing the loop, which makes 2,250,000 passes.
        volatile uint32_t i = 0;
        while (i < 4500000) i = i + 2;
        uint32_t time = OsGetTime_us() - start;
        if (!gHaveReference) {
            gReference = time;
            gHaveReference = true;
            printf("Initial Performance finished, value = %d\n", static_cast<int>(time));
        } else {
            // With a reference of 20000 us and a run of 25000 us, 1000 * 20000 / 25000 is 800, so
            // the load is 200 promille. A run faster than the reference gives a negative figure.
            // The 64-bit product is needed because 1000 times a reference above about 4.29 s no
            // longer fits 32 bits.
            int load = time == 0 ? 0 : static_cast<int>(1000 - 1000ull * gReference / time);
            printf("system load  = %d promille\n", load);
        }
        gMeasureDone = true;
    }
}

void measure() {
    // The done flag must fall before the request is raised; the other way round, a result arriving
    // in between would be wiped out and the wait below would not end. It also does not end without
    // a running Task_Idle, so both callers make sure of the thread first.
    gMeasureDone = false;
    gMeasureAsked = true;
    while (!gMeasureDone) OsWait_ms(100);
}

}  // namespace

// Only add == 1 adds the diagnosis; any other value removes it. Channel, error number and tag are
// cut to 16 bits, so channel 0x10001 is passed as 1.
uint32_t UsrChanDiag(uint32_t add, uint32_t slot, uint32_t subslot, uint32_t channel, uint32_t errorNum,
                     uint32_t diagTag) {
    PNIO_DEV_ADDR a{slot, subslot};
    if (add == 1)
        return PNIO_diag_channel_add(PNIO_SINGLE_DEVICE_HNDL, 0, &a, static_cast<uint16_t>(channel),
                                     static_cast<uint16_t>(errorNum), 1, 6, static_cast<uint16_t>(diagTag));
    return PNIO_diag_channel_remove(PNIO_SINGLE_DEVICE_HNDL, 0, &a, static_cast<uint16_t>(channel),
                                    static_cast<uint16_t>(errorNum), 1, 6, static_cast<uint16_t>(diagTag));
}

// Same add and remove choice as UsrChanDiag; extAddValue alone among the diagnosis values keeps
// its full 32 bits.
uint32_t UsrExtDiag(uint32_t add, uint32_t slot, uint32_t subslot, uint32_t channel, uint32_t errorNum,
                    uint32_t extErrorNum, uint32_t extAddValue, uint32_t diagTag) {
    PNIO_DEV_ADDR a{slot, subslot};
    if (add == 1)
        return PNIO_ext_diag_channel_add(PNIO_SINGLE_DEVICE_HNDL, 0, &a, static_cast<uint16_t>(channel),
                                         static_cast<uint16_t>(errorNum), 1, 6, static_cast<uint16_t>(extErrorNum),
                                         extAddValue, static_cast<uint16_t>(diagTag));
    return PNIO_ext_diag_channel_remove(PNIO_SINGLE_DEVICE_HNDL, 0, &a, static_cast<uint16_t>(channel),
                                        static_cast<uint16_t>(errorNum), 1, 6, static_cast<uint16_t>(extErrorNum),
                                        extAddValue, static_cast<uint16_t>(diagTag));
}

// The channel matters only when adding: the remove call gets just the address, the tag and the
// structure identifier, so these have to match the ones used to add.
uint32_t UsrGenericDiag(uint32_t add, uint32_t slot, uint32_t subslot, uint32_t channel, uint32_t diagTag,
                        uint32_t userStructIdent) {
    PNIO_DEV_ADDR a{slot, subslot};
    static const uint8_t kData[4] = {1, 2, 3, 4};
    if (add == 1)
        return PNIO_diag_generic_add(PNIO_SINGLE_DEVICE_HNDL, 0, &a, static_cast<uint16_t>(channel), 1, 6,
                                     static_cast<uint16_t>(diagTag), static_cast<uint16_t>(userStructIdent), kData,
                                     sizeof kData);
    return PNIO_diag_generic_remove(PNIO_SINGLE_DEVICE_HNDL, 0, &a, static_cast<uint16_t>(diagTag),
                                    static_cast<uint16_t>(userStructIdent));
}

// Adds a channel diagnosis with error number 9 and tag 1 and leaves it in place. UsrChanDiag with
// add 0, the same address and channel, error 9 and tag 1 makes the matching remove call.
void TestAlarm(uint32_t slot, uint32_t subslot, uint32_t channel) {
    PNIO_DEV_ADDR a{slot, subslot};
    if (PNIO_diag_channel_add(PNIO_SINGLE_DEVICE_HNDL, 0, &a, static_cast<uint16_t>(channel), 9, 1, 6, 1) == PNIO_OK)
        printf("Alarm Sent\n\r");
    else
        printf("Error %x occured\n", static_cast<unsigned>(PNIO_get_last_error()));
}

void PrintAllUsedIoData() {
    bool any = false;
    for (int slot = 0; slot < PNIO_MAX_SLOTS; ++slot)
        for (int sub = 0; sub < PNIO_MAX_SUBSLOTS; ++sub) {
            // A length of zero marks a subslot without data.
            if (!InDatLen[slot][sub]) continue;
            any = true;
            printf("##DatIn Slot=%d  Sub=%d length=%d : ", slot, sub, InDatLen[slot][sub]);
            // The heading shows the stored length, but the bytes stop at the end of the buffer, so
            // fewer may follow than announced.
            for (int i = 0; i < InDatLen[slot][sub] && i < PNIO_IO_BUFFER; ++i) printf("0x%02x ", InData[slot][sub][i]);
            printf("\n");
        }
    for (int slot = 0; slot < PNIO_MAX_SLOTS; ++slot)
        for (int sub = 0; sub < PNIO_MAX_SUBSLOTS; ++sub) {
            if (!OutDatLen[slot][sub]) continue;
            any = true;
            printf("##DatOut Slot=%d  Sub=%d length=%d : ", slot, sub, OutDatLen[slot][sub]);
            for (int i = 0; i < OutDatLen[slot][sub] && i < PNIO_IO_BUFFER; ++i)
                printf("0x%02X ", OutData[slot][sub][i]);
            printf("\n");
        }
    if (!any) printf("no io data available in any active IOCR\n");
}

// Adds delta to the used input bytes modulo 256: 0xFF with delta 1 becomes 0x00, and 0x00 with
// delta -1 becomes 0xFF. Unused subslots have length zero and are passed over.
void ChangeAllInputData(int delta) {
    for (int slot = 0; slot < PNIO_MAX_SLOTS; ++slot)
        for (int sub = 0; sub < PNIO_MAX_SUBSLOTS; ++sub)
            for (int i = 0; i < InDatLen[slot][sub] && i < PNIO_IO_BUFFER; ++i)
                InData[slot][sub][i] = static_cast<uint8_t>(InData[slot][sub][i] + delta);
}

void UsrSetIops(uint32_t slot, uint32_t subslot, uint32_t value) {
    // The status array is indexed by the subslot's position, not by its number; a negative
    // position means there is nothing to set.
    int index = PnUsr_SubslotIndex(slot, subslot);
    if (index >= 0) InDatIops[slot][index] = static_cast<uint8_t>(value);
}

void PrintDevkitVersion() {
    PNIO_VERSION v{};
    PNIO_get_version(&v);
    printf("PNIO DEVKIT appl.-example no.%d, %c %d.%d.%d.%d, %s\n", 1, 'V', v.VerHh, v.VerH, v.VerL, v.VerLl,
           "2015-09-16 12:00");
}

void InputAndStoreMacAddress() {
    PNIO_NV_IMAGE image;
    NvDataGetImage(&image);
    const uint8_t* m = image.mac;
    printf("Current Ethernet address is: %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    printf("Modify all 6 bytes (board unique portion) of Ethernet Address\n");
    printf("The first 3 bytes are manufacturer's default address block\n");
    uint8_t mac[6];
    for (uint8_t& b : mac) {
        char prompt[16];
        // The prompt shows the old byte at the same place; the element's address minus the start
        // of the array gives its index.
        std::snprintf(prompt, sizeof prompt, "%02x - ", m[&b - mac]);
        // Only the low 8 bits of the entry count: 0x1FF is stored as 0xFF.
        b = static_cast<uint8_t>(OsKeyScan32(prompt, 16));
    }
    NvDataSetMac(mac);
    printf("store new Ethernet address  %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    printf("**************************************************************\n");
    printf("* to activate the new mac address, perform a system restart *\n");
    printf("**************************************************************\n");
}

// Item 11 holds the id followed by the marker, 8 bytes in all. A result of 1 means the id is in
// the RAM image; the writer thread puts it in the file later.
uint32_t StoreDapModuleId(uint32_t id) {
    uint32_t data[2] = {id, kDapMarker};
    return Bsp_nv_data_store(11, data, sizeof data);
}

uint32_t RestoreDapModuleId(uint32_t* id) {
    void* data = nullptr;
    uint32_t length = 0;
    uint32_t found = 0;
    uint32_t value = 0;
    // A shorter item, or one whose second word is not the marker, was not written by
    // StoreDapModuleId and counts as not found; the id is then 0.
    if (Bsp_nv_data_restore(11, &data, &length) == 1 && data && length >= 8) {
        uint32_t d[2];
        std::memcpy(d, data, sizeof d);
        if (d[1] == kDapMarker) {
            value = d[0];
            found = 1;
        }
    }
    // The restored buffer belongs to this function, so it is freed even when its contents were
    // rejected.
    if (data) Bsp_nv_data_memfree(data);
    if (id) *id = value;
    return found;
}

void InitPerformanceMeasure() {
    printf("scheduling rate is %d ticks per second\n", 1000);
    // The thread is created once; a later call reuses it and only takes a new reference.
    if (!gIdleThread) {
        if (OsCreateThread(Task_Idle, "Pnio_Idle", 180, &gIdleThread) != 1) return;
        OsStartThread(gIdleThread);
    }
    gHaveReference = false;
    measure();
}

void ExecutePerformanceMeasure() {
    if (!gIdleThread) return;
    measure();
}

void ftp_init_flash_download() {
    printf("Dummy for START FTP Server\n");
    printf("save message buffer to flash disk\n");
    // static keeps these 16 KB off the calling task's stack.
    static char text[16384];
    uint32_t n = TrcGetMsgBuffer(text, sizeof text);
    if (FILE* f = fopen("/filesd0/pnio-logfile.txt", "wb")) {
        fwrite(text, 1, n, f);
        fclose(f);
    } else {
        printf("ftp_init_flash_download: /filesd0/pnio-logfile.txt cannot be written\n");
    }
    OsWait_ms(1000);
}

void PlugModules() {
    for (int i = 0; i < PNIO_IO_MODULES; ++i) {
        uint32_t slot, subslot, module, sub;
        GetIOModule(i, &slot, &subslot, &module, &sub);
        PNIO_DEV_ADDR a{slot, subslot};
        bool ok = PNIO_sub_plug(PNIO_SINGLE_DEVICE_HNDL, 0, &a, module, sub, nullptr, PNIO_S_GOOD) == PNIO_OK;
        printf(ok ? "PlugModules() SubPlugResponse(slot:%d subslot:%d module:%d subident:%d) = OK\n"
                  : "PlugModules() SubPlugResponse(slot:%d subslot:%d module:%d subident:%d) = FAILED\n",
               static_cast<int>(slot), static_cast<int>(subslot), static_cast<int>(module), static_cast<int>(sub));
        // The first refusal ends the walk, so the rows after it stay unplugged by this call.
        if (!ok) return;
    }
}

void PlugModulesDD() { PlugModules(); }

void pnioInstallServices() {
    indIO_InstallServices();
    indIO_AddBusUpdate(BPM_GetPNIOEnabled, pnio_UpdateInputSlots);
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(BP_UpdatePNIOEnable),
        VX_SHELL_COMMAND(BP_UpdatePNIOByteSwap),
        VX_SHELL_COMMAND(BP_UpdatePNIOTcpFlashEnable),
        VX_SHELL_COMMAND(PNIOStackStart),
        VX_SHELL_COMMAND(pnio_DisplayModules),
        VX_SHELL_COMMAND(ProfiNV_Dump),
        VX_SHELL_COMMAND(TcpAutoFlashEnable),
        VX_SHELL_COMMAND(UsrChanDiag),
        VX_SHELL_COMMAND(UsrExtDiag),
        VX_SHELL_COMMAND(UsrGenericDiag),
        VX_SHELL_COMMAND(TestAlarm),
        VX_SHELL_COMMAND(PrintAllUsedIoData),
        VX_SHELL_COMMAND(ChangeAllInputData),
        VX_SHELL_COMMAND(UsrSetIops),
        VX_SHELL_COMMAND(PrintDevkitVersion),
        VX_SHELL_COMMAND(InputAndStoreMacAddress),
        VX_SHELL_COMMAND(StoreDapModuleId),
        VX_SHELL_COMMAND(RestoreDapModuleId),
        VX_SHELL_COMMAND(InitPerformanceMeasure),
        VX_SHELL_COMMAND(ExecutePerformanceMeasure),
        VX_SHELL_COMMAND(ftp_init_flash_download),
        VX_SHELL_COMMAND(PlugModules),
        VX_SHELL_COMMAND(PlugModulesDD),
        VX_SHELL_COMMAND(AsyncRecReadDoResponseOk),
        VX_SHELL_COMMAND(AsyncRecReadDoResponseError),
        VX_SHELL_COMMAND(AsyncRecWriteDoResponseOk),
        VX_SHELL_COMMAND(AsyncRecWriteDoResponseError),
        VX_SHELL_COMMAND(ifChangeIpSuite),
        VX_SHELL_COMMAND(Bsp_SetCameraName),
        VX_SHELL_COMMAND(OsPrintTaskProp),
        VX_SHELL_COMMAND(RestoreTraceBuf),
        VX_SHELL_COMMAND(FlashTraceBuf),
    };
    static bool registered;
    // Registration is tried again on the next call until it succeeds, then skipped. The guard
    // covers only the command table, not the two calls at the top.
    if (!registered) registered = vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK;
}
