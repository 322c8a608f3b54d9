// Hardware capabilities, per-model defaults, the factory and shipping defaults and the
// version upgrades of the boot parameters.
#include "settings/bpm_internal.h"

#include <cstdio>
#include <cstring>

#include "board/board_state.h"
#include "board/boot_line.h"
#include "board/nvram.h"
#include "settings/bpm_hooks.h"

// The factory record's shadow copy lives beside ours; its manager is linked with the
// focus code.
extern int FPM_CreateShadow() __attribute__((weak));

namespace {

// Bit positions inside devCaps. With the masks below, the fields sit side by side without overlap:
// model 0-3, illumination 4-6, CPU speed 7-10, sensor 11-14, focus 15, lens 16-18, bus power 19,
// full speed 20 and strobe 21.
constexpr int SH_MODEL = 0, SH_ILLUM = 4, SH_CPU = 7, SH_SENSOR = 11, SH_FOCUS = 15, SH_LENS = 16, SH_BUS = 19,
              SH_FULL = 20, SH_STROBE = 21;
// These masks are unshifted, so they apply after a right shift on reads and need the left shift
// when clearing a field.
constexpr uint32_t M_MODEL = 0xF, M_ILLUM = 0x7, M_CPU = 0xF, M_SENSOR = 0xF, M_1 = 0x1, M_LENS = 0x7;

uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) { return a | (b << 8) | (c << 16) | (d << 24); }

struct ModelDefaults {
    uint8_t enet, uart, usb, vcom, rndis, ums, hid, kbd, forceUsbNet;
    uint32_t ip, mask;
    uint8_t dhcp, consoleTTY;
};
// Indexed directly by the hardware model number, so row order matters and callers must check for 0
// to 3 first. Values in a row are positional and follow the struct's field order.
const ModelDefaults kModelDefaults[4] = {
    {1, 1, 1, 1, 1, 0, 0, 0, 0, ipv4(192, 168, 188, 2), ipv4(255, 255, 255, 248), 1, 2},
    {0, 0, 1, 1, 1, 1, 0, 0, 0, ipv4(192, 168, 188, 2), ipv4(255, 255, 255, 248), 1, 1},
    {0, 1, 1, 1, 1, 1, 0, 0, 0, ipv4(192, 168, 188, 2), ipv4(255, 255, 255, 248), 1, 1},
    {1, 1, 0, 0, 0, 0, 0, 0, 0, ipv4(192, 168, 188, 2), ipv4(255, 255, 0, 0), 0, 1},
};

// Runs a setter on the RAM record, then writes the record to flash. The result is that of the
// save.
template <typename F>
int update(F set) {
    set();
    return BPM_SaveToFlash();
}

}  // namespace

uint32_t bpmCapField(int shift, uint32_t mask) {
    BpmLock lk;
    return (g_BootParams.devCaps >> shift) & mask;
}

// Read-modify-write of one field under the lock. The value is masked first so that it cannot spill
// into its neighbours: 9 written to the three-bit illumination field stores 1. The boot line is
// refreshed after each change so that it carries the same capabilities as the record.
void bpmSetCapField(int shift, uint32_t mask, uint32_t value) {
    {
        BpmLock lk;
        g_BootParams.devCaps = (g_BootParams.devCaps & ~(mask << shift)) | ((value & mask) << shift);
    }
    bpmCapsToBootLine();
}

void bpmCapsToBootLine() {
    int32_t caps = static_cast<int32_t>(g_BootParams.devCaps);
    Set_BootHwCapabilities(&caps);
}

// The stored field is the id minus 13, so 14 gives 1. The range test has to come before the
// subtraction: 3822 - 13 is 3809, whose low four bits are 1, and an id below 13 would wrap round.
uint32_t BPM_SensorFieldFromCameraId(uint32_t id) {
    // Only the ids of fitted sensors name a sensor type; the no-sensor id 3822 (whose
    // low bits would read as WVGA) and anything unknown are "NONE".
    return (id > 13 && id <= CAMERA_ID_E_QSXGA) ? (id - 13) : 0;
}

uint32_t BPM_GetDevCaps() {
    BpmLock lk;
    return g_BootParams.devCaps;
}
int BPM_GetDevCapsHWModel() { return static_cast<int>(bpmCapField(SH_MODEL, M_MODEL)); }
// The lock is held across all the steps, so code that also takes it cannot see the new model with
// the old model's settings. The setters called here take the lock again, so it has to allow
// nesting. The changes stay in RAM until a save.
void BPM_SetDevCapsHWModel(int model) {
    BpmLock lk;
    bpmSetCapField(SH_MODEL, M_MODEL, static_cast<uint32_t>(model));
    BPM_SetDefaultComs(model);
    BPM_SetDefaultSpeed(model);
    BPM_SetDefaultButtonState(model);
    // The erase hook is optional and is skipped when no service has been registered.
    if (gBpmServices.cfgFileErase) gBpmServices.cfgFileErase();
}
int BP_UpdateDevCapsHWModel(int model) { return update([&] { BPM_SetDevCapsHWModel(model); }); }
int BPM_GetDevCapsExtIllum() { return static_cast<int>(bpmCapField(SH_ILLUM, M_ILLUM)); }
void BPM_SetDevCapsExtIllum(int v) { bpmSetCapField(SH_ILLUM, M_ILLUM, static_cast<uint32_t>(v)); }
int BP_UpdateDevCapsExtIllum(int v) { return update([&] { BPM_SetDevCapsExtIllum(v); }); }
int BPM_GetDevCapsCPUSpeed() { return static_cast<int>(bpmCapField(SH_CPU, M_CPU)); }
void BPM_SetDevCapsCPUSpeed(int v) { bpmSetCapField(SH_CPU, M_CPU, static_cast<uint32_t>(v)); }
int BP_UpdateDevCapsCPUSpeed(int v) { return update([&] { BPM_SetDevCapsCPUSpeed(v); }); }
// Adds back the 13 removed when storing, so id 15 is kept as 2 and read as 15. An empty field
// reads as 13, not as the no-sensor id.
int BPM_GetDevCapsSensor() { return static_cast<int>(bpmCapField(SH_SENSOR, M_SENSOR)) + 13; }
void BPM_SetDevCapsSensor(uint32_t id) { bpmSetCapField(SH_SENSOR, M_SENSOR, BPM_SensorFieldFromCameraId(id)); }
int BP_UpdateDevCapsSensor(uint32_t id) { return update([&] { BPM_SetDevCapsSensor(id); }); }
int BPM_GetDevCapsFocus() { return static_cast<int>(bpmCapField(SH_FOCUS, M_1)); }
void BPM_SetDevCapsFocus(int v) { bpmSetCapField(SH_FOCUS, M_1, static_cast<uint32_t>(v)); }
int BP_UpdateDevCapsFocus(int v) { return update([&] { BPM_SetDevCapsFocus(v); }); }
int BPM_GetDevCapsLensDensity() { return static_cast<int>(bpmCapField(SH_LENS, M_LENS)); }
void BPM_SetDevCapsLensDensity(int v) { bpmSetCapField(SH_LENS, M_LENS, static_cast<uint32_t>(v)); }
int BP_UpdateDevCapsLensDensity(int v) { return update([&] { BPM_SetDevCapsLensDensity(v); }); }
int BPM_GetDevCapsBusPower() { return static_cast<int>(bpmCapField(SH_BUS, M_1)); }
void BPM_SetDevCapsBusPower(int v) { bpmSetCapField(SH_BUS, M_1, static_cast<uint32_t>(v)); }
int BP_UpdateDevCapsBusPower(int v) { return update([&] { BPM_SetDevCapsBusPower(v); }); }
int BPM_GetDevCapsFullSpeed() { return static_cast<int>(bpmCapField(SH_FULL, M_1)); }
void BPM_SetDevCapsUsbFullSpeed(int v) { bpmSetCapField(SH_FULL, M_1, static_cast<uint32_t>(v)); }
int BP_UpdateDevCapsUsbFullSpeed(int v) { return update([&] { BPM_SetDevCapsUsbFullSpeed(v); }); }
int BPM_GetDevCapsPowerStrobe() { return static_cast<int>(bpmCapField(SH_STROBE, M_1)); }
// Returns 0 once the bit is written. A refused code leaves the capabilities alone and gives 1 if
// some text was supplied, or -1 if it was null or empty.
int BPM_SetDevCapsPowerStrobe(int v, const char* code) {
    if (!bpmFactoryCode(code)) return code && *code ? 1 : -1;
    bpmSetCapField(SH_STROBE, M_1, static_cast<uint32_t>(v));
    return 0;
}
int BP_UpdateDevCapsPowerStrobe(int v, const char* code) {
    BPM_SetDevCapsPowerStrobe(v, code);
    return BPM_SaveToFlash();
}

void BPM_SetDefaultComs(int model) {
    BpmLock lk;
    // Raised for the whole run of setters and dropped at the end. A return added in between would
    // leave it set.
    bSettingDefaultValue = 1;
    if (model >= 0 && model <= 3) {
        const ModelDefaults& d = kModelDefaults[model];
        BPM_SetENETActive(d.enet);
        BPM_SetUARTActive(d.uart);
        BPM_SetUSBActive(d.usb);
        BPM_SetCOMEnable(d.vcom);
        BPM_SetRNDISEnable(d.rndis);
        BPM_SetUMSEnable(d.ums);
        BPM_SetHIDEnable(d.hid);
        BPM_SetKbdEnable(d.kbd);
        BPM_SetForceUSBNet(d.forceUsbNet);
        BPM_SetStaticIP(d.ip);
        BPM_SetSubnet(d.mask);
        BPM_SetConsoleTTY(d.consoleTTY);
        BPM_SetUseDHCP(d.dhcp);
    } else {
        // An unknown model gets a USB-only fallback. Ethernet, UART, the addresses, DHCP and the
        // console choice keep their current values.
        printf("Invalid model set in HW capabilities!\n");
        BPM_SetUSBActive(1);
        BPM_SetRNDISEnable(1);
        BPM_SetCOMEnable(1);
        BPM_SetUMSEnable(1);
        BPM_SetHIDEnable(0);
        BPM_SetKbdEnable(0);
    }
    bSettingDefaultValue = 0;
}

// Models 0 and 1 get speed code 4, models 2 and 3 get 8. An unknown model prints the message but
// still has 4 written.
void BPM_SetDefaultSpeed(int model) {
    int code = 4;
    if (model == 2 || model == 3) code = 8;
    else if (model != 0 && model != 1) printf("Invalid model set in HW capabilities!\n");
    BPM_SetDevCapsCPUSpeed(code);
}

// Unlike the speed default, an unknown model changes nothing here.
void BPM_SetDefaultButtonState(int model) {
    if (model == 0 || model == 1) BPM_SetBtnGlobals(0, 0);
    else if (model == 2 || model == 3) BPM_SetBtnGlobals(1, 0);
    else printf("Invalid model set in HW capabilities!\n");
}

// Rebuilds the RAM record from the default tables without saving it; callers decide whether to
// write flash.
void bpmApplyFactoryDefaults() {
    BpmLock lk(false);
    const BPM_PARAMS& d = bpmDefaultRecord();
    uint8_t* r = reinterpret_cast<uint8_t*>(&g_BootParams);
    // The tables are copied to fixed byte offsets in the record, so a change to the layout of
    // BPM_PARAMS must keep these offsets in step. The single assignments follow the base copy so
    // that it cannot overwrite them.
    memcpy(r + 24, dfltBaseBootparams, DFLT_BASE_BOOTPARAMS_SIZE);
    g_BootParams.cameraId = bpmCameraId();
    g_BootParams.reserved4 = 0x10000;
    g_BootParams.serialNumber = 1112233;
    memcpy(r + 812, dfltCfgButtonBP, DFLT_CFG_BUTTON_BP_SIZE);
    memcpy(r + 820, dfltHRBInfo, DFLT_HRB_INFO_SIZE);
    memcpy(r + 946, dfltOEMInfo, DFLT_OEM_INFO_SIZE);
    memcpy(r + 952, dfltExtParams, DFLT_EXT_PARAMS_SIZE);
    memcpy(g_BootParams.reserved0, d.reserved0, sizeof d.reserved0);
    uint32_t caps;
    // Capabilities found on the boot line win over the built-in ones. Otherwise the fields below
    // are set one by one, leaving the bus power and full speed bits as they were. If all other
    // bits are clear, the result is 0x10201: model 1, speed 4, lens 1.
    if (bpmSniffBootlineCaps(&caps)) {
        g_BootParams.devCaps = caps;
    } else {
        uint32_t c = g_BootParams.devCaps;
        c = (c & ~(M_MODEL << SH_MODEL)) | (1u << SH_MODEL);
        c &= ~(M_ILLUM << SH_ILLUM);
        c = (c & ~(M_CPU << SH_CPU)) | (4u << SH_CPU);
        c &= ~(M_1 << SH_FOCUS);
        c = (c & ~(M_LENS << SH_LENS)) | (1u << SH_LENS);
        c &= ~(M_1 << SH_STROBE);
        g_BootParams.devCaps = c;
    }
    // Done on both paths, so the sensor field follows the camera id even when the boot line
    // supplied the rest.
    uint32_t sensor = BPM_SensorFieldFromCameraId(g_BootParams.cameraId);
    g_BootParams.devCaps = (g_BootParams.devCaps & ~(M_SENSOR << SH_SENSOR)) | (sensor << SH_SENSOR);
    BPM_SetDefaultComs(static_cast<int>(g_BootParams.devCaps & M_MODEL));
    // devCaps was assigned directly above, bypassing bpmSetCapField, so the boot line has to be
    // updated explicitly, once the sensor field is final.
    bpmCapsToBootLine();
    g_BootParams.devFlags |= DEVF_EIP;
}

int BP_ResetParams() {
    bpmApplyFactoryDefaults();
    return BPM_SaveToFlash();
}

// Creates the record before filling it and, unlike BP_ResetParams, does not write flash.
void BPM_ResetToDefaults() {
    BPM_Create();
    bpmApplyFactoryDefaults();
}

int BP_ResetShippingParams() {
    BPM_SetUseDHCP(1);
    BPM_SetStaticIP(ipv4(192, 168, 1, 10));
    BPM_SetSubnet(ipv4(255, 255, 255, 0));
    BPM_SetGateway(0);
    uint8_t mac[6];
    BPM_GetMacAddr(mac);
    BPM_CreateNetworkName(mac);
    BPM_SetConsoleTTY(1);
    BPM_SetLoadRunStartupOptions(1, 1);
    BPM_SetUserAccountInfo("", "");
    BPM_SetEIPEnable(1);
    // For models 0 to 3 this also sets DHCP, address, subnet and console from the model table,
    // replacing the values given above. Those last only for a model outside the table.
    BPM_SetDefaultComs(BPM_GetDevCapsHWModel());
    BPM_SetOneTimeJobRunEnable(1);
    sysQuickBootEnable(1);
    BPM_CreateShadow();
    // A weak function that was not linked has a null address, so this test must stay in front of
    // the call.
    if (FPM_CreateShadow) FPM_CreateShadow();
    BPM_SaveToFlash();
    return 0;
}

// Compares the recorded sensor with the camera found. An empty field adopts the camera's type, in
// RAM only. A mismatch is only reported: the record stays as it is and the result is still 0.
int ValidateSensor() {
    static const char* const kNames[5] = {"NONE", "WVGA", "SXGA", "QSXGA", "E_QSXGA"};
    uint32_t field = bpmCapField(SH_SENSOR, M_SENSOR);
    uint32_t id = bpmCameraId();
    if (field == 0) {
        if (id != CAMERA_ID_NONE) BPM_SetDevCapsSensor(id);
        return 0;
    }
    // Unsigned, so an id below 13 wraps to a huge number. Such values, and 3809 from the no-sensor
    // id, fail the test for 4 or less and are printed as numbers rather than used to index the
    // names.
    uint32_t detected = id - 13;
    if (field != detected) {
        printf("WARNING! Sensor mismatch detected. ");
        if (field <= 4 && detected <= 4) printf("Expecting %s, read %s\n", kNames[field], kNames[detected]);
        else printf("Expecting %d, read %lu\n", static_cast<int>(field), static_cast<unsigned long>(detected));
    }
    return 0;
}

// ---- version upgrades ----
void BP_Version1() {}
void BP_Version2() {
    printf("BP_Version2: Update bootparameters to Version 2\n\r");
    g_BootParams.serialNumber = 1112233;
}
void BP_Version3() {
    printf("BP_Version3: Update bootparameters to Version 3 (Global Button)\n\r");
    // Fills the record from buttonEnable onwards by the size of the default block, so the fields
    // there must stay in the block's order.
    memcpy(&g_BootParams.buttonEnable, dfltCfgButtonBP, DFLT_CFG_BUTTON_BP_SIZE);
}
void BP_Version4() {
    printf("BP_Version4: Update bootparameters to Version 4 (HRB info)\n\r");
    memcpy(g_BootParams.hrbPartNumber, dfltHRBInfo, DFLT_HRB_INFO_SIZE);
}
void BP_Version5() {
    printf("BP_Version5: Update bootparameters to Version 5\n\r");
    memcpy(g_BootParams.oemId, dfltOEMInfo, DFLT_OEM_INFO_SIZE);
    g_BootParams.numMipcPorts = 0;
}
void BP_Version6() {
    printf("BP_Version6: Update bootparameters to Version 6\n\r");
    g_BootParams.activeJobId = 1;
}
void BP_Version7() {
    printf("BP_Version7: Update bootparameters to Version 7\n\r");
    const BPM_PARAMS& d = bpmDefaultRecord();
    g_BootParams.webServerFtpIp = d.webServerFtpIp;
    g_BootParams.webServerPort = d.webServerPort;
    g_BootParams.webPortKCmd = d.webPortKCmd;
    g_BootParams.webPortData = d.webPortData;
    g_BootParams.webPortDiag = d.webPortDiag;
    g_BootParams.enableWebFtp = d.enableWebFtp;
    strcpy(g_BootParams.webRoot[0], "/sd0:0/http");
    strcpy(g_BootParams.webFtpDir, "/ftpMount");
    // The rest of the block this version introduced: a record from before it holds
    // whatever its bytes held there, so those fields get their defaults too.
    g_BootParams.kivTcpPort1 = d.kivTcpPort1;
    g_BootParams.kivTcpPort2 = d.kivTcpPort2;
    g_BootParams.kivUdpPort1 = d.kivUdpPort1;
    // Starts at 1 because slot 0 has just received its own path.
    for (int i = 1; i < 4; ++i) memcpy(g_BootParams.webRoot[i], d.webRoot[i], sizeof d.webRoot[i]);
    // The path takes 11 characters plus its terminator, so clearing starts at byte 12; the FTP
    // directory takes 9 plus one, hence 10 below. Changing either string means changing its
    // offset.
    memset(g_BootParams.webRoot[0] + 12, 0, sizeof g_BootParams.webRoot[0] - 12);
    memset(g_BootParams.webFtpDir + 10, 0, sizeof g_BootParams.webFtpDir - 10);
    g_BootParams.udpBroadcastPort = d.udpBroadcastPort;
}
void BP_Version8() {
    printf("BP_Version8: Update bootparameters to Version 8\n\r");
    // Works on a local copy and leaves bus power, full speed and strobe untouched. Starting from
    // zero with camera id 14, the printed value is 0x00010a01.
    uint32_t c = g_BootParams.devCaps;
    c = (c & ~(M_MODEL << SH_MODEL)) | (1u << SH_MODEL);
    c &= ~(M_ILLUM << SH_ILLUM);
    c = (c & ~(M_LENS << SH_LENS)) | (1u << SH_LENS);
    c = (c & ~(M_CPU << SH_CPU)) | (4u << SH_CPU);
    c &= ~(M_1 << SH_FOCUS);
    c = (c & ~(M_SENSOR << SH_SENSOR)) | (BPM_SensorFieldFromCameraId(g_BootParams.cameraId) << SH_SENSOR);
    g_BootParams.devCaps = c;
    printf("    Capabilities = 0x%08x\n", static_cast<unsigned>(c));
    bpmCapsToBootLine();
}
void BP_Version9() {
    printf("BP_Version9: Update bootparameters to Version 9\n\r");
    g_BootParams.kbdCountryCode = 33;
    // Cleared first so that no bytes of an older, longer name remain after the terminator.
    memset(g_BootParams.cultureName, 0, sizeof g_BootParams.cultureName);
    strcpy(g_BootParams.cultureName, "en-US");
    strcpy(g_BootParams.webRoot[0], "/sd0:0/http");
    printf("    Country Code = 0x%x\n", static_cast<unsigned>(g_BootParams.kbdCountryCode));
    printf("\tLocal Culture Name = %s\n", g_BootParams.cultureName);
}
void BP_Version10() {
    printf("BP_Version10: Update bootparameters to Version 10\n\r");
    // Only units with illumination type 2 and no strobe bit are changed. The setter demands the
    // factory code, so it is fetched here, and the setter also refreshes the boot line.
    if (((g_BootParams.devCaps >> SH_ILLUM) & M_ILLUM) == 2 && !((g_BootParams.devCaps >> SH_STROBE) & 1))
        BPM_SetDevCapsPowerStrobe(1, sysFactoryAccessCode());
    // Version 9 has already written this path for records upgraded through it, so the test matters
    // for a record that starts at version 9.
    if (!g_BootParams.webRoot[0][0]) {
        strcpy(g_BootParams.webRoot[0], "/sd0:0/http");
        printf("   Setting Web Root Directory default to %s\n", g_BootParams.webRoot[0]);
    }
}

// Entry v of the table takes a record from version v to v + 1, so a record at 7 runs BP_Version8,
// BP_Version9 and BP_Version10 and ends at 10. New steps must be added in order, and the limit in
// the loop raised with them. Nothing is saved here.
void BP_UpdateParamVersion() {
    static void (*const kSteps[11])() = {BP_Version1, BP_Version2, BP_Version3, BP_Version4,
                                         BP_Version5, BP_Version6, BP_Version7, BP_Version8,
                                         BP_Version9, BP_Version10, nullptr};
    BpmLock lk;
    uint32_t v = g_BootParams.version;
    while (v <= 9 && kSteps[v]) {
        kSteps[v]();
        // Raised only after the step has finished, and read back to pick the next one. Records
        // already at 10 or above skip the loop.
        g_BootParams.version = static_cast<uint16_t>(g_BootParams.version + 1);
        v = g_BootParams.version;
    }
}
