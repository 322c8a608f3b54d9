/*
 * Starts the unit's USB device side and keeps its network link state. USB_ReadBootLineFlag picks
 * one of two controllers and usbZenby_ReadBootline loads the identity; both must run before
 * Verify_USB_Drivers, which registers the controller, creates the functions, sets the descriptors,
 * removes what the settings disable and only then connects to the host. Link events pass a
 * debounce stage that hands accepted changes to a separate task. The probe result in
 * gUSB_OTG_RESULT steers later questions about the port, and the rest is status, power and PHY
 * test commands for the shell.
 */
#include "hostports/usb_config.h"

#include <fcntl.h>
#include <intLib.h>
#include <ioLib.h>
#include <sioLib.h>
#include <taskLib.h>
#include <tickLib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <hw/bus.h>
#include <vx/shell.h>
#include <usb/usb_tgt.h>

#include "acquisition/app_io.h"
#include "acquisition/board_info.h"
#include "board/boot_line.h"
#include "board/gpio.h"
#include "board/nvram.h"
#include "board/spi_flash.h"
#include "board/sys_timer.h"
#include "hostports/kbd_layout.h"
#include "hostports/net_config.h"
#include "hostports/usb_hid.h"
#include "hostports/usb_keyboard.h"
#include "hostports/usb_serial.h"
#include "runtime/debug_log.h"
#include "settings/boot_params.h"
#include "settings/keyboard_files.h"
#include "settings/oem_profile.h"

OEM_USB_DESC gOemUsbDesc;
// The controller that saw a bus reset during the probe, 1 or 2; 0 when neither did or no probe was
// made.
int gUSB_OTG_RESULT;
int g_usbNetworkInit;
// Tick count of the last accepted link event. Debounced events leave it alone, so a bouncing link
// cannot push the deadline back.
uint32_t lastEventTime;
int gUsbPhy2CurrentTempSetting = 2;   // ambient: the set-up's transmit setting
int g_msc_test;
const char* usbFslTcdSerialString = "1112233";
int usbTgtRndisBufSize = 1536;
int usbEndMtu = 1500;

void (*ptr_usbTgtSerInit_Completed)(int count) = nullptr;
void (*ptr_usbTgtRndisInit_Completed)() = nullptr;
void (*ptr_usbTgtRndisLinkStatus)(int event) = nullptr;

namespace {

constexpr const char* kTcdName = "/usbTgt";
constexpr int kTcdUnit = 0;
constexpr uint32_t kBootLineFlash = 0x1FF000;
constexpr int kDefaultSerial = 1112233;

// Registers of the USB block, the PHYs and the clocks the port set-up touches.
constexpr uint32_t kCore1 = 0x02184000, kCore2 = 0x02184200;
constexpr uint32_t USBCMD = 0x140, USBSTS = 0x144, PORTSC1 = 0x184, USBMODE = 0x1A8;
constexpr uint32_t kCmdRun = 0x1, kCmdReset = 0x2, kCmdItcMask = 0x00FF0000;
constexpr uint32_t kStsResetReceived = 0x40;
constexpr uint32_t kPortForceFull = 0x01000000, kPortTestMask = 0x00070000, kPortBusPower = 0x00400000;
constexpr uint32_t kPortCableBits = 0x1C000004;
constexpr uint32_t kPhy1 = 0x020C9000, kPhy2 = 0x020CA000;
constexpr uint32_t PHY_PWD = 0x00, PHY_TX = 0x10, PHY_CTRL = 0x30;
// Added to the address of a PHY or analog register, these reach its aliases that set or clear just
// the bits written, so no read-modify-write is needed.
constexpr uint32_t SET = 0x4, CLR = 0x8;
constexpr uint32_t kCcmCcgr6 = 0x020C4080;
constexpr uint32_t kAnalog = 0x020C8000;
constexpr uint32_t PLL_USB1 = 0x010, PLL_USB2 = 0x020, REG_3P0 = 0x120;
constexpr uint32_t USB1_VBUS_DETECT = 0x1A0, USB1_CHRG_DETECT = 0x1B0, USB2_VBUS_DETECT = 0x200,
                   USB2_CHRG_DETECT = 0x210, USB2_VBUS_DETECT_STAT = 0x220;
constexpr uint32_t kVbusValid = 0x8;
constexpr uint32_t kPllLock = 1u << 31, kPllPower = 1u << 12, kPllEnable = 1u << 13, kPllBypass = 1u << 16,
                   kPllUsbClocks = 1u << 6;

// Link events come at most once per this many ticks.
constexpr uint32_t kLinkDebounceTicks = 5000;

uint32_t coreOf(int port) { return port == 2 ? kCore2 : kCore1; }

void copyText(char* out, size_t size, const char* text) {
    std::snprintf(out, size, "%s", text ? text : "");
}

// The stored boot line (SPI flash), parsed.
void storedBootLine(BOOT_PARAMS_EXT* r) {
    char text[BOOT_LINE_BUF_SIZE + 1] = {};
    // Erased flash reads as 0xFF, so a first byte of that value means no boot line was stored.
    // That case and a failed read both go on with empty text. The extra byte of the buffer holds
    // the terminator when the stored text fills the whole field.
    if (sysSpiFlashRead(kBootLineFlash, BOOT_LINE_BUF_SIZE, text) != 0 || static_cast<uint8_t>(text[0]) == 0xFF)
        text[0] = '\0';
    text[BOOT_LINE_BUF_SIZE] = '\0';
    ZENBY_bootStringToStruct(text, r);
}

bool secondPortVbus() { return hwRead32(kAnalog + USB2_VBUS_DETECT_STAT) & kVbusValid; }

// The serial number text: the number with 16 digits.
void serialText(long number, char* out, size_t size) { std::snprintf(out, size, "%016ld", number); }

// ---- link events ------------------------------------------------------------------------

int gPendingLink = -1;   // a change that came within the debounce time, or -1
// True from the decision to start recheckTask until it finds its wait over; changed under intLock
// so that one task at most is waiting.
bool gRecheckRunning = false;
// False until the first event is accepted. Without it an event in the first 5000 ticks would be
// measured against a lastEventTime of 0 and held back.
bool gLinkEventAccepted = false;

int linkTask(long link, long) {
    usrUpdateNetwork(static_cast<int>(link), 0);
    return 0;
}

void acceptLink(int link) {
    gLinkEventAccepted = true;
    gLinkUSB = static_cast<uint8_t>(link);
    lastEventTime = tickGet();
    taskSpawn("t_usbNetwork", 10, 0, 30000, reinterpret_cast<FUNCPTR>(linkTask), link, 0);
}

// Applies a debounced change once the debounce time is over, if the link still
// differs then: a disconnect that came too soon is not lost.
int recheckTask(long, long) {
    for (;;) {
        // Unsigned subtraction stays right when the tick counter wraps: 100 minus 0xFFFFFF9C gives
        // 200.
        uint32_t since = tickGet() - lastEventTime;
        if (since < kLinkDebounceTicks) taskDelay(static_cast<int>(kLinkDebounceTicks - since));
        // Reading the pending change and clearing the running flag must be one step. An event
        // between them would see a running task, start none and leave its change unapplied.
        int key = intLock();
        int pending = gPendingLink;
        gPendingLink = -1;
        bool again = tickGet() - lastEventTime < kLinkDebounceTicks;
        if (again && pending >= 0) gPendingLink = pending;   // an event was accepted meanwhile
        if (!again) gRecheckRunning = false;
        intUnlock(key);
        if (again) continue;
        // Changes that cancel out end here: link up, then a drop and a reconnect within the
        // debounce time leave 1 pending, equal to gLinkUSB, and the network is not touched.
        if (pending >= 0 && pending != gLinkUSB) {
            DebugWndMsg(0x80010000, "USB_RNDIS_LinkStatus: applying the %s event debounced earlier\n",
                        pending ? "CONNECT" : "DISCONNECT");
            acceptLink(pending);
        }
        return 0;
    }
}

// ---- functions ------------------------------------------------------------------------------

struct FunctionRule {
    const char* name;
    int (*enabled)();
    bool onModel2;
    void (*remove)();
};

void removeSerial() { usbTgtSerUnInit(usbTgtSerMaxCount); }
void removeHid() { usrUsbTgtHidUnInit(); }
void removeKeyboard() { usbTgtKbdUnInit(); }

// The functions a model may drop, in the order they were created.
const FunctionRule kRules[] = {
    {"usbTgtSer", UpdateUSB_ACMDriver, true, removeSerial},
    {"usbTgtHid", UpdateUSB_HIDDriver, true, removeHid},
    {"usbTgtKbd", UpdateUSB_KBDDriver, true, removeKeyboard},
};

bool gStackStarted = false;

// An OEM identity configured by the boot parameters goes into the boot line.
void oemIdentityToBootLine(const char* manufacturer, int vendorId, int productId, const char* product) {
    // Zero numbers and empty texts mean no change to usbZenby_SetBootline, so a negative id
    // becomes 0 and leaves the stored one in place.
    OEM_USB_DESC d{};
    d.vendorId = vendorId > 0 ? static_cast<uint32_t>(vendorId) : 0;
    d.productId = productId > 0 ? static_cast<uint32_t>(productId) : 0;
    copyText(d.manufacturer, sizeof d.manufacturer, manufacturer);
    copyText(d.product, sizeof d.product, product);
    usbZenby_SetBootline(&d);
}

}  // namespace

// ---- the port choice ---------------------------------------------------------------------

int OTG2_Enabled() {
    // A probe result outranks the stored flag. Only when it is 0 is the boot line read from flash,
    // and that happens at each such call.
    if (gUSB_OTG_RESULT == 2) return 1;
    if (gUSB_OTG_RESULT == 1) return 0;
    BOOT_PARAMS_EXT r;
    storedBootLine(&r);
    return (r.flags & BOOT_FLAG_USB_SECOND_PORT) ? 1 : 0;
}

// Finds the connected port by running both controllers and waiting for a host to send a bus reset
// to one. A host resets a device once it sees it attach, so no function needs to be registered
// yet.
int usb_CheckOTGPorts() {
    Init_USB_Port();
    // Writing the status bit clears it, so a reset left over from before cannot be taken for an
    // answer.
    hwWrite32(kCore1 + USBSTS, kStsResetReceived);
    hwWrite32(kCore2 + USBSTS, kStsResetReceived);
    hwWrite32(kCore1 + USBCMD, hwRead32(kCore1 + USBCMD) | kCmdRun);
    hwWrite32(kCore2 + USBCMD, hwRead32(kCore2 + USBCMD) | kCmdRun);
    int result = 0;
    // Up to 200,000 rounds of one microsecond, so at least 0.2 s; with no host the result stays 0.
    // Controller 1 is tested first and wins if both report.
    for (int i = 0; i < 200000 && result == 0; ++i) {
        if (hwRead32(kCore1 + USBSTS) & kStsResetReceived) result = 1;
        else if (hwRead32(kCore2 + USBSTS) & kStsResetReceived) result = 2;
        else sysUsDelay(1);
    }
    // Both controllers are stopped again: the device must stay off the bus until
    // Verify_USB_Drivers has its functions ready.
    hwWrite32(kCore1 + USBCMD, hwRead32(kCore1 + USBCMD) & ~kCmdRun);
    hwWrite32(kCore2 + USBCMD, hwRead32(kCore2 + USBCMD) & ~kCmdRun);
    return result;
}

void USB_ReadBootLineFlag() {
    BOOT_PARAMS_EXT r;
    storedBootLine(&r);
    gUSB_OTG_RESULT = (r.c & CAP_MODEL_MASK) == 0 ? usb_CheckOTGPorts() : 0;
    if ((r.flags & BOOT_FLAG_USB_SECOND_PORT) || gUSB_OTG_RESULT == 2) {
        // Register base and interrupt number must change together, and before usbFslTcdInit passes
        // the base to the stack.
        usbFslTcdResources.regBase = kCore2;
        usbFslTcdResources.irq = 0x4A;
        // Repeated here because the probe's own set-up may have chosen the first port's value: it
        // ran before the result was known and could go only by the stored flag.
        hwWrite32(kAnalog + REG_3P0, 0x1FF7);
    }
}

void usbZenby_ReadBootline() {
    BOOT_PARAMS_EXT r;
    storedBootLine(&r);
    std::memset(&gOemUsbDesc, 0, sizeof gOemUsbDesc);
    gOemUsbDesc.vendorId = r.d3 > 0 ? static_cast<uint32_t>(r.d3) : USB_DEFAULT_VENDOR_ID;
    gOemUsbDesc.productId = r.d4 > 0 ? static_cast<uint32_t>(r.d4) : USB_DEFAULT_PRODUCT_ID;
    copyText(gOemUsbDesc.manufacturer, sizeof gOemUsbDesc.manufacturer, r.d1[0] ? r.d1 : USB_DEFAULT_MANUFACTURER);
    copyText(gOemUsbDesc.product, sizeof gOemUsbDesc.product, r.d2[0] ? r.d2 : USB_DEFAULT_PRODUCT);
    // The default gives 0000000001112233. Text without leading digits makes strtol return 0 and so
    // a serial number of 16 zeros.
    long serial = kDefaultSerial;
    if (r.other[0] && !(r.r3 & 0x2)) serial = std::strtol(r.other, nullptr, 10);
    serialText(serial, gOemUsbDesc.serialNumber, sizeof gOemUsbDesc.serialNumber);
}

// ---- the stack and the functions ------------------------------------------------------------

int usbFslTcdInit() {
    if (usbTgtTcdExists(kTcdName, kTcdUnit)) return 0;
    if (usbTgtTcdAdd(kTcdName, kTcdUnit, usbFslTcdResources.regBase) != OK) return -1;
    if (taskSpawn("tFslTcdIsr0", 48, 0, 8192, reinterpret_cast<FUNCPTR>(usbTgtTcdTask), kTcdUnit, 0) ==
        TASK_ID_ERROR)
        return -1;
    return 0;
}

int usrUsbTgtInit() {
    if (gStackStarted) return 0;
    // Self powered unless the board takes its power from the bus.
    if (!get_BusPowerEnabled()) usbTgtConfigAttributesSet(0xC0, 0x32);
    if (usbFslTcdInit() != 0) return -1;
    gStackStarted = true;
    return 0;
}

int usrUsbTgtNetworkInit() {
    // The sizes are set even though no network function follows. In both cases the buffer is 36
    // bytes larger than the MTU: 9036 for 9000, 1536 for 1500.
    bool jumbo = usrUsbTgt_GetJumboEnabled() != 0;
    usbTgtRndisBufSize = jumbo ? 9036 : 1536;
    usbEndMtu = jumbo ? 9000 : 1500;
    // This platform's stack has no network (RNDIS) function driver: the USB network
    // adapter stands for the host's own interface.
    DebugWndMsg(1, "usrUsbTgtNetworkInit: no USB network function on this platform\n");
    return -1;
}

int usrUsbTgtNetworkAvailable() { return 0; }

// Prints one hint at most, the first that applies: a function dropped at start-up does not come
// back without a reset, so enabling it in the settings is not enough. With
// usrUsbTgtNetworkAvailable at 0 the RNDIS hint does not appear.
int usbCheckFunctionDrivers(const BOOT_PARAMS_EXT*) {
    if (TCDFunc_Count() == 0) {
        printf("\n\rPlease reset your unit to enable USB Drivers\n\r\n\r");
    } else if (usrUsbTgtNetworkAvailable() && !Find_TCDFunc("usbTgtRndis") && BPM_GetRNDISEnable()) {
        printf("\n\r Please reset your unit to enable RNDIS\n\r\n\r");
    } else if (!Find_TCDFunc("usbTgtSer") && BPM_GetCOMEnable()) {
        printf("\n\r Please reset your unit to enable VCOM\n\r\n\r");
    }
    return 0;
}

// Creates the functions whatever the settings say; Verify_USB_Drivers removes the unwanted ones
// afterwards. A failure is remembered in the result but does not keep the next function from being
// created.
int usrUsbTgtFuncInit() {
    usrUsbTgtNetworkInit();
    int result = 0;
    if (usbTgtSerInit(usbTgtSerMaxCount) != 0) result = -1;
    // Mass storage: this platform's stack has no mass-storage function driver.
    if (usrUsbTgtHidInit() != 0) result = -1;
    if (usbTgtKbdInit(1) != 0) result = -1;
    return result;
}

int usbZenby_SetTCDDescriptors() {
    USBTGT_IDENTITY id{};
    id.vendorId = static_cast<uint16_t>(gOemUsbDesc.vendorId);
    id.productId = static_cast<uint16_t>(gOemUsbDesc.productId);
    copyText(id.manufacturer, sizeof id.manufacturer, gOemUsbDesc.manufacturer);
    copyText(id.product, sizeof id.product, gOemUsbDesc.product);
    copyText(id.serialNumber, sizeof id.serialNumber, gOemUsbDesc.serialNumber);
    int result = usbTgtTcdIdentitySet(kTcdName, kTcdUnit, &id) == OK ? 0 : -1;
    // The volume label a mass-storage host sees.
    char label[12] = {};
    // Eleven characters are the limit of a FAT volume label. Copying 11 bytes into a zeroed array
    // of 12 cuts a longer product name and keeps the terminator.
    std::memcpy(label, gOemUsbDesc.product, 11);
    int fd = open("/sd0:0", O_RDONLY, 0);
    if (fd >= 0) {
        if (ioctl(fd, FIOLABELSET, reinterpret_cast<long>(label)) != 0)
            ioctl(fd, FIOLABELSET, reinterpret_cast<long>("USB Storage"));
        close(fd);
    }
    return result;
}

int usbZenby_SetBootline(const OEM_USB_DESC* identity) {
    if (!identity) return -1;
    BOOT_PARAMS_EXT r;
    // Starts from the boot line in memory and changes the given fields only, so the boot settings
    // in the same string survive the rewrite.
    ZENBY_bootStringToStruct(sysBootLine, &r);
    if (identity->manufacturer[0]) copyText(r.d1, sizeof r.d1, identity->manufacturer);
    if (identity->product[0]) {
        char product[32] = {};
        std::memcpy(product, identity->product, 31);
        copyText(r.d2, sizeof r.d2, product);
    }
    if (identity->vendorId > 0) r.d3 = static_cast<int32_t>(identity->vendorId);
    if (identity->productId > 0) r.d4 = static_cast<int32_t>(identity->productId);
    char text[BOOT_LINE_BUF_SIZE];
    ZENBY_bootStructToString(text, &r);
    return sysNvRamSet(text, static_cast<int>(std::strlen(text)) + 1, 0) == 0 ? 0 : -1;
}

const char* usbZenby_TgtMscGetVendorName() {
    return gOemUsbDesc.manufacturer[0] ? gOemUsbDesc.manufacturer : USB_DEFAULT_MANUFACTURER;
}

const char* usbZenby_TgtMscGetProductName() {
    return gOemUsbDesc.product[0] ? gOemUsbDesc.product : USB_DEFAULT_PRODUCT;
}

void usrUsbTgtMscGetVendorName(char* buffer) {
    if (buffer) std::strcpy(buffer, usbZenby_TgtMscGetVendorName());
}

void usbUsbTgtMscGetProductName(char* buffer) {
    if (buffer) std::strcpy(buffer, usbZenby_TgtMscGetProductName());
}

int usb_Update_TCD_SerialNumber(const char* text) {
    if (!text) return -1;
    USBTGT_IDENTITY id;
    if (usbTgtTcdIdentityGet(kTcdName, kTcdUnit, &id) != OK) return -1;
    copyText(id.serialNumber, sizeof id.serialNumber, text);
    copyText(gOemUsbDesc.serialNumber, sizeof gOemUsbDesc.serialNumber, text);
    return usbTgtTcdIdentitySet(kTcdName, kTcdUnit, &id) == OK ? 0 : -1;
}

int Update_TCD_SerialNumber() {
    uint32_t fromParams = 0;
    GetUSB_SerialNumber(&fromParams);
    BOOT_PARAMS_EXT r;
    ZENBY_bootStringToStruct(sysBootLine, &r);
    // The parameters come first, then the boot line, then the fixed text. A parameter value of 42
    // gives 0000000000000042; 0 counts as not set.
    long serial = fromParams ? static_cast<long>(fromParams)
                  : r.other[0] ? std::strtol(r.other, nullptr, 10)
                               : std::strtol(usbFslTcdSerialString, nullptr, 10);
    char text[32];
    serialText(serial, text, sizeof text);
    return usb_Update_TCD_SerialNumber(text);
}

// Runs the whole start: detach, install hooks, start the stack, create the functions, name the
// device, remove what is disabled, attach. Hosts read the descriptors on attaching, so everything
// they describe must be settled before the last step.
int Verify_USB_Drivers() {
    int model = BPM_GetDevCapsHWModel();
    if (model == 3) {   // no USB device port
        if (get_BusPowerEnabled()) set_BusPowerEnable(0);
        return 0;
    }
    // Both ports are taken off the bus first, whichever is in use, so that a host does not see the
    // device while its functions change.
    DropUSBCable();
    DropUSB2Cable();
    AddRndisCompleteEvent();
    AddACMCompleteEvent();
    KBDLayout_InstallHooks();
    Check_USB_Function_Drivers = usbCheckFunctionDrivers;
    gOemUsbBootlineHook = oemIdentityToBootLine;

    ManageBusPowerCable();
    if (BPM_GetKbdEnable() && BPM_GetUSBActive()) sysDigitUnpackKeyboardLayout();

    if (usrUsbTgtInit() != 0) {
        printf("Verify_USB_Drivers: the USB device stack does not start\n");
        return -1;
    }
    usrUsbTgtFuncInit();
    usbZenby_SetTCDDescriptors();
    UpdateUSB_Drivers();

    // With the USB port off no function stays: the device never attaches.
    bool usbOn = CheckUSB_Enabled() != 0;
    // Only models 0 to 2 drop functions; with any other value all that were created stay. The
    // lookup keeps remove from being called for a function whose creation failed.
    if (model >= 0 && model <= 2)
        for (const FunctionRule& f : kRules)
            if ((!usbOn || !f.enabled()) && Find_TCDFunc(f.name)) f.remove();
    if (TCDFunc_Count() == 0) return 0;

    int port = OTG2_Enabled() ? 2 : 1;
    // Forced before the run bit is set, because the speed is settled when the host resets the
    // newly attached device.
    if (usb_GetForcedFullSpeed()) usb_SetFS(port);
    if (port == 2) RaiseUSB2Cable();
    else RaiseUSBCable();

    // The SD card is offered as mass storage for this start only.
    if (UpdateUSB_MSCDriver()) BP_UpdateUMSEnable(0);
    return 0;
}

// ---- cables, power and status ------------------------------------------------------------------

void DropUSBCable() { hwWrite32(kCore1 + USBCMD, hwRead32(kCore1 + USBCMD) & ~kCmdRun); }
// Setting the run bit connects the device and lets the host enumerate it; clearing it looks to the
// host like a pulled cable.
void RaiseUSBCable() { hwWrite32(kCore1 + USBCMD, hwRead32(kCore1 + USBCMD) | kCmdRun); }
void DropUSB2Cable() { hwWrite32(kCore2 + USBCMD, hwRead32(kCore2 + USBCMD) & ~kCmdRun); }
void RaiseUSB2Cable() { hwWrite32(kCore2 + USBCMD, hwRead32(kCore2 + USBCMD) | kCmdRun); }

int CycleUSBCable() {
    // Blocks the caller for 3200 ticks in all. The 3000 ticks with the run bit clear give the host
    // time to notice the removal and enumerate afresh.
    taskDelay(200);
    DropUSBCable();
    taskDelay(3000);
    RaiseUSBCable();
    return 0;
}

int CycleUSB2Cable() {
    taskDelay(200);
    DropUSB2Cable();
    taskDelay(3000);
    RaiseUSB2Cable();
    return 0;
}

int USBConnected() {
    if (hwRead32(kCore1 + USBSTS) & kStsResetReceived) return 1;
    if (secondPortVbus() && OTG2_Enabled()) return 1;
    return 0;
}

int USBCable_Status() {
    uint32_t portsc = hwRead32(coreOf(OTG2_Enabled() ? 2 : 1) + PORTSC1);
    return (portsc & kPortCableBits) ? 1 : 0;
}

int ManageBusPowerCable() {
    int model = BPM_GetDevCapsHWModel();
    if (model == 1) {
        if (!get_BusPowerEnabled() && !secondPortVbus()) set_BusPowerEnable(1);
    } else if (model == 2) {
        taskDelay(2);
        // The first reading is thrown away; the one 5 ticks later decides.
        GetPinState(PIN_INPUT1);
        taskDelay(5);
        int high = GetPinState(PIN_INPUT1);
        if (high != get_BusPowerEnabled()) set_BusPowerEnable(high);
    }
    return 0;
}

int ShouldUseBusPowerOverrides() { return BPM_GetDevCapsHWModel() == 2 && get_BusPowerEnabled() ? 1 : 0; }

int BusPowerEnable(int on) {
    if (BPM_GetDevCapsHWModel() != 2) return -1;
    uint8_t tty = 0;
    BPM_GetConsoleTTY(&tty);
    // Bit 2 of the console setting carries the choice: 1 becomes 5 when switched on and 5 becomes
    // 1 when switched off. An unchanged value is not written and asks for no reset.
    int next = on ? (tty | 0x4) : (tty & ~0x4);
    if (next != tty) {
        BP_UpdateConsoleTTY(next);
        printf("A reset is required in order for this change to take effect.\n");
    }
    return 0;
}

int Get_USBStatus() {
    int port = OTG2_Enabled() ? 2 : 1;
    uint32_t core = coreOf(port);
    printf(port == 2 ? "\n\r Running on USB OTG 2 \n\r" : "\n\r Running on USB OTG 1 \n\r");
    uint32_t mode = hwRead32(core + USBMODE) & 3;
    printf("\n\r USB OTG%d Mode = %s \n\r", port, mode == 2 ? "Device" : mode == 3 ? "Host" : "Idle");
    uint32_t portsc = hwRead32(core + PORTSC1);
    const char* speed = (portsc & 0x0C000000) == 0x08000000 ? "High Speed"
                        : (portsc & 0x0C000000) == 0x04000000 ? "Low Speed"
                                                              : "Full Speed";
    printf("\n\r USB OTG%d Speed = %s \n\r", port, speed);
    printf(USBCable_Status() ? "\n\r USB Cable Connected \n\r" : "\n\r USB Cable Not Connected \n\r");
    return 0;
}

namespace {

void printIdentity(const char* manufacturer, unsigned vendor, unsigned product, const char* name, const char* serial) {
    printf("ManufactorName -> %s \n\r", manufacturer);
    printf("VendorID -> 0x%x \n\r", vendor);
    printf("ProductID -> 0x%x \n\r", product);
    printf("ProductName -> %s \n\r", name);
    printf("SerialNumber -> %s \n\r", serial);
}

}  // namespace

int usb_displayInfo() {
    // Prints two sets: what the stack holds for the controller, then this module's own copy. They
    // can differ when setting the descriptors failed or has not happened yet.
    USBTGT_IDENTITY id;
    if (usbTgtTcdIdentityGet(kTcdName, kTcdUnit, &id) == OK)
        printIdentity(id.manufacturer, id.vendorId, id.productId, id.product, id.serialNumber);
    const OEM_USB_DESC& d = gOemUsbDesc;
    printIdentity(d.manufacturer, d.vendorId, d.productId, d.product, d.serialNumber);
    return 0;
}

int usb_DisplayDriverInfo() {
    for (int i = 0; const char* name = usbTgtFuncName(i); ++i) printf("Function[%d] -> %s \n\r", i, name);
    return 0;
}

int TCDFunc_Count() { return usbTgtFuncCount(); }

int Find_TCDFunc(const char* name) { return usbTgtFuncFind(name) ? 1 : 0; }

int SwitchTTY() {
    uint8_t tty = 0;
    BPM_GetConsoleTTY(&tty);
    if (tty == 2 || !USBConnected()) return -1;
    printf("Switching to Virtual Comm on USB Port\n");
    return usbTgtSerGlobalStdSet() < 0 ? -1 : 0;
}

// ---- the network link ---------------------------------------------------------------------------

void USB_RNDISInited() { g_usbNetworkInit = 1; }

// Nothing is handled before USB_RNDISInited has run. Event 1 is a connect and any other value a
// disconnect. Only a repeated 0 on a link that is already down is dropped; a repeated connect goes
// on and, outside the debounce time, updates the network again.
void USB_RNDIS_LinkStatus(int event) {
    if (!g_usbNetworkInit) return;
    int link = event == 1 ? 1 : 0;
    if (event == 0 && gLinkUSB == 0) {
        DebugWndMsg(0x80010000, "USB_RNDIS_LinkStatus: Ignoring consecutive SUSPEND events\n");
        return;
    }
    uint32_t now = tickGet();
    DebugWndMsg(0x80010000, "USB_RNDIS_LinkStatus: %s Event Detected at time %d, Last event time=%d\n",
                link ? "CONNECT" : "DISCONNECT", static_cast<int>(now), static_cast<int>(lastEventTime));
    if (gLinkEventAccepted && now - lastEventTime < kLinkDebounceTicks) {
        DebugWndMsg(0x80010000, "USB_RNDIS_LinkStatus: Event debounced\n");
        int key = intLock();
        // The latest event replaces an earlier one, so only the final state of a burst is applied.
        gPendingLink = link;
        bool start = !gRecheckRunning;
        gRecheckRunning = true;
        intUnlock(key);
        if (start) taskSpawn("t_usbNetwork", 10, 0, 30000, reinterpret_cast<FUNCPTR>(recheckTask), 0, 0);
        return;
    }
    acceptLink(link);
}

void END_LinkStatus(int link) {
    bool usbNetworkInUse = BPM_GetUSBActive() && BPM_GetRNDISEnable();
    if (BPM_GetENETActive() && !usbNetworkInUse) usrUpdateNetwork(link, 1);
}

void AddACMCompleteEvent() { ptr_usbTgtSerInit_Completed = USBACM_StartTask; }

void AddRndisCompleteEvent() {
    ptr_usbTgtRndisInit_Completed = USB_RNDISInited;
    ptr_usbTgtRndisLinkStatus = USB_RNDIS_LinkStatus;
}

void USBACM_StartTask(int) {}

// ---- PHY diagnostics ------------------------------------------------------------------------------

namespace {

bool validPort(int port) {
    if (port == 1 || port == 2) return true;
    printf("\n\rInvalid Port Specified!\n\r");
    return false;
}

uint32_t portTest(int port, int mode) {
    uint32_t a = coreOf(port) + PORTSC1;
    // The old test mode is cleared first, and a mode outside 1 to 7 writes none back, which ends
    // the test. Mode 5 puts 0x00050000 in the field.
    uint32_t v = hwRead32(a) & ~kPortTestMask;
    if (mode >= 1 && mode <= 7) v |= static_cast<uint32_t>(mode) << 16;
    hwWrite32(a, v);
    return hwRead32(a);
}

}  // namespace

int usb_SetFS(int port) {
    if (!validPort(port)) return -1;
    uint32_t a = coreOf(port) + PORTSC1;
    hwWrite32(a, hwRead32(a) | kPortForceFull);
    return 0;
}

// Does not force high speed: it clears the bit usb_SetFS sets, and the port is again free to
// negotiate.
int usb_SetHS(int port) {
    if (!validPort(port)) return -1;
    uint32_t a = coreOf(port) + PORTSC1;
    hwWrite32(a, hwRead32(a) & ~kPortForceFull);
    return 0;
}

int usb_SetPortTest(int port, int mode, int menu) {
    if (menu == 63) {
        static const char* const kMenu[] = {"\n\r1 = J_STATE\n\r", "\n\r2 = K_STATE\n\r",   "\n\r3 = SE0_NAK\n\r",
                                            "\n\r4 = PACKET\n\r",  "\n\r5 = FORCE_HS\n\r", "\n\r6 = FORCE_FS\n\r",
                                            "\n\r7 = FORCE_LS\n\r"};
        for (const char* line : kMenu) printf("%s", line);
    }
    if (!validPort(port)) return -1;
    uint32_t v = portTest(port, mode);
    printf("\n\rUpdated Port %d Test Value to 0x%08x!\n\r", port, v);
    return 0;
}

int usb2_SetHS_TP(int port) {
    if (!validPort(port)) return -1;
    // Mode 5 forces high speed before mode 4 starts the test packets, so the packets go out at
    // that speed.
    printf("\n\rUpdated Port %d to High Speed 0x%08x!\n\r", port, portTest(port, 5));
    printf("\n\rUpdated Port %d to High Speed 0x%08x!\n\r", port, portTest(port, 4));
    return 0;
}

int usbPhy1TempCheck(int celsius) {
    printf("%d C\n\r", celsius);
    return 0;
}

int usbPhy2TempCheck(int celsius) {
    printf("%d C\n\r", celsius);
    // 0 hot, 1 warm, 2 ambient, 3 cold; 40 degrees keeps the band.
    int band;
    if (celsius > 120) band = 0;
    else if (celsius >= 116 && celsius <= 119) band = 1;
    else if (celsius >= 41) band = 2;
    else if (celsius < 40) band = 3;
    else band = gUsbPhy2CurrentTempSetting;
    // The register is written only when the band changes. The initial band 2 matches the value
    // that USBPort_Two_HWInit writes, 0x10090700, so the first ambient reading needs no write.
    if (band == gUsbPhy2CurrentTempSetting) return 0;
    static const uint32_t kTx[] = {0x10050300, 0x10060400, 0x10090700, 0x100D0B00};
    static const char* const kName[] = {"Phy2 = hot\n\r", "Phy2 = warm\n\r", "Phy2 = ambiant\n\r", "Phy2 = cold\n\r"};
    hwWrite32(kPhy2 + PHY_TX, kTx[band]);
    printf("%s", kName[band]);
    gUsbPhy2CurrentTempSetting = band;
    return 0;
}

// ---- port hardware ------------------------------------------------------------------------------------

namespace {

// The controller clears the reset bit itself when done. The wait is bounded at 10,000 rounds of
// one microsecond, after which the set-up goes on without an error. The reset also loses the
// operating mode, so USBMODE is written after it.
void resetController(uint32_t core) {
    hwWrite32(core + USBCMD, hwRead32(core + USBCMD) | kCmdReset);
    for (int i = 0; i < 10000 && (hwRead32(core + USBCMD) & kCmdReset); ++i) sysUsDelay(1);
}

}  // namespace

// Clock, PLL, PHY and controller are brought up in this order, since each depends on the one
// before.
void USBPort_Two_HWInit() {
    hwWrite32(kCcmCcgr6, hwRead32(kCcmCcgr6) | 0x3);
    hwWrite32(kAnalog + PLL_USB2 + SET, kPllPower);
    hwWrite32(kAnalog + PLL_USB2 + SET, kPllUsbClocks);
    for (int i = 0; i < 10000 && !(hwRead32(kAnalog + PLL_USB2) & kPllLock); ++i) sysUsDelay(1);
    // Bypass ends and the output is enabled after the wait for lock, so the PHY is not fed an
    // unstable clock.
    hwWrite32(kAnalog + PLL_USB2 + CLR, kPllBypass);
    hwWrite32(kAnalog + PLL_USB2 + SET, kPllEnable);
    hwWrite32(kPhy2 + PHY_CTRL + CLR, 0xC0000000);
    hwWrite32(kPhy2 + PHY_PWD, 0);
    hwWrite32(kPhy2 + PHY_CTRL + SET, 0xC002);
    hwWrite32(kAnalog + USB2_CHRG_DETECT, 0x180000);
    hwWrite32(kAnalog + USB2_VBUS_DETECT, (hwRead32(kAnalog + USB2_VBUS_DETECT) & ~0x7u) | 7);
    hwWrite32(kCore2 + PORTSC1, 0xD0001000);
    resetController(kCore2);
    hwWrite32(kCore2 + USBMODE, 2);
    hwWrite32(kCore2 + USBCMD, hwRead32(kCore2 + USBCMD) & ~kCmdItcMask);
    hwWrite32(kCore2 + USBMODE, hwRead32(kCore2 + USBMODE) | 8);
    hwWrite32(kPhy2 + PHY_TX, 0x10090700);
    hwWrite32(kAnalog + REG_3P0, 0x1FF7);
    if (get_BusPowerEnabled()) hwWrite32(kCore2 + PORTSC1, hwRead32(kCore2 + PORTSC1) | kPortBusPower);
}

void USBPort_One_HWInit() {
    hwWrite32(kAnalog + USB1_CHRG_DETECT, 0x180000);
    hwWrite32(kAnalog + USB1_VBUS_DETECT, (hwRead32(kAnalog + USB1_VBUS_DETECT) & ~0x7u) | 7);
    hwWrite32(kAnalog + PLL_USB1 + SET, kPllUsbClocks);
    hwWrite32(kCcmCcgr6, hwRead32(kCcmCcgr6) | 0x3);
    hwWrite32(kPhy1 + PHY_CTRL + CLR, 0x40000000);
    hwWrite32(kCore1 + USBCMD, hwRead32(kCore1 + USBCMD) & ~kCmdRun);
    hwWrite32(kCore1 + PORTSC1, 0xD0001000);
    resetController(kCore1);
    hwWrite32(kPhy1 + PHY_CTRL, 0x80000000);
    hwWrite32(kPhy1 + PHY_CTRL, 0x08200000);
    hwWrite32(kPhy1 + PHY_PWD, 0);
    // Gives mode 2 plus bit 3 in one write, the same two settings the second port gets in two.
    hwWrite32(kCore1 + USBMODE, (hwRead32(kCore1 + USBMODE) & ~3u) | 0xA);
    hwWrite32(kPhy1 + PHY_TX, 0x10090700);
    hwWrite32(kAnalog + REG_3P0, OTG2_Enabled() ? 0x1FF7 : 0x1F77);
    if (get_BusPowerEnabled()) hwWrite32(kCore1 + PORTSC1, hwRead32(kCore1 + PORTSC1) | kPortBusPower);
}

void Init_USB_Port() {
    // The first port comes last, and its write to REG_3P0 is the one that stays. It picks the
    // value by OTG2_Enabled, so the selected port decides, not the order.
    USBPort_Two_HWInit();
    USBPort_One_HWInit();
}

void sysUsbOtgDeviceInit() {
    hwWrite32(kCcmCcgr6, hwRead32(kCcmCcgr6) | 0x3);
    hwWrite32(kAnalog + PLL_USB1 + SET, kPllUsbClocks);
    hwWrite32(kPhy1 + PHY_CTRL + CLR, 0xC0000000);
    resetController(kCore1);
    hwWrite32(kPhy1 + PHY_CTRL + SET, 0x80000000);
    hwWrite32(kPhy1 + PHY_CTRL + CLR, 0x80000000);
    hwWrite32(kCore1 + USBMODE, (hwRead32(kCore1 + USBMODE) & ~3u) | 0xA);
}

// ---- mass-storage log ----------------------------------------------------------------------------------

int usbTgtMscBulkWriteLogFile(const char* format, ...) {
    static const char* const kDirs[] = {"/sd0:0/Diagnostics", "/sd0:0/Diagnostics/USB", "/sd0:0/Diagnostics/USB/MSC"};
    // Parents come before children in the list because mkdir creates one level only. Without a
    // card the first mkdir fails and nothing is logged.
    for (const char* d : kDirs) {
        struct stat st;
        if (stat(d, &st) == 0) continue;
        if (mkdir(d, 0777) != 0) {
            DebugWndMsg(4, "Cannot create %s\n", d);
            return -1;
        }
    }
    // Opened in append mode and closed again at each call, so entries add up and each is handed to
    // the file system before the return.
    FILE* f = fopen("/sd0:0/Diagnostics/USB/MSC/MSC_LogFile.txt", "a");
    if (!f) return -1;
    va_list ap;
    va_start(ap, format);
    vfprintf(f, format, ap);
    va_end(ap);
    fputs("\n\r", f);
    fclose(f);
    return 0;
}

// ---- shell commands ---------------------------------------------------------------------------------

int UsbShellRegister() {
    // Static, so the table stays valid after the call; entries are counted by NELEMENTS and a new
    // command needs one entry here.
    static const VxShellCommand kCommands[] = {
        // configuration, cables and status
        VX_SHELL_COMMAND(OTG2_Enabled), VX_SHELL_COMMAND(usb_CheckOTGPorts), VX_SHELL_COMMAND(Verify_USB_Drivers),
        VX_SHELL_COMMAND(Update_TCD_SerialNumber), VX_SHELL_COMMAND(usb_Update_TCD_SerialNumber),
        VX_SHELL_COMMAND(DropUSBCable), VX_SHELL_COMMAND(RaiseUSBCable), VX_SHELL_COMMAND(DropUSB2Cable),
        VX_SHELL_COMMAND(RaiseUSB2Cable), VX_SHELL_COMMAND(CycleUSBCable), VX_SHELL_COMMAND(CycleUSB2Cable),
        VX_SHELL_COMMAND(USBConnected), VX_SHELL_COMMAND(USBCable_Status), VX_SHELL_COMMAND(ManageBusPowerCable),
        VX_SHELL_COMMAND(ShouldUseBusPowerOverrides), VX_SHELL_COMMAND(BusPowerEnable),
        VX_SHELL_COMMAND(Get_USBStatus), VX_SHELL_COMMAND(usb_displayInfo), VX_SHELL_COMMAND(usb_DisplayDriverInfo),
        VX_SHELL_COMMAND(TCDFunc_Count), VX_SHELL_COMMAND(Find_TCDFunc), VX_SHELL_COMMAND(SwitchTTY),
        VX_SHELL_COMMAND(USB_RNDIS_LinkStatus), VX_SHELL_COMMAND(usrUSBTCDhcpRetrieve),
        VX_SHELL_COMMAND(sysIpApipaUsed),
        // PHY and port
        VX_SHELL_COMMAND(usb_SetFS), VX_SHELL_COMMAND(usb_SetHS), VX_SHELL_COMMAND(usb_SetPortTest),
        VX_SHELL_COMMAND(usb2_SetHS_TP), VX_SHELL_COMMAND(usbPhy1TempCheck), VX_SHELL_COMMAND(usbPhy2TempCheck),
        VX_SHELL_COMMAND(Init_USB_Port), VX_SHELL_COMMAND(sysUsbOtgDeviceInit),
        // virtual serial port
        VX_SHELL_COMMAND(usbTgtSerShow), VX_SHELL_COMMAND(usbTgtSerShowDetail), VX_SHELL_COMMAND(usbTgtSerTest),
        VX_SHELL_COMMAND(usbTgtSer_GenericShellInit), VX_SHELL_COMMAND(usbTgtSerSetAppInited),
        // HID command channel
        VX_SHELL_COMMAND(usbTgtHidRxData), VX_SHELL_COMMAND(usbTgtHid_SendingReport),
        // keyboard and layouts
        VX_SHELL_COMMAND(usbTgtKbdTestReport), VX_SHELL_COMMAND(usbTgtTest), VX_SHELL_COMMAND(usbTgtTestKeyboardLayout),
        VX_SHELL_COMMAND(usbTgtKeyTest), VX_SHELL_COMMAND(usbTgt_printKbdLayout), VX_SHELL_COMMAND(print_list),
        VX_SHELL_COMMAND(usbTgtKbdVersion), VX_SHELL_COMMAND(usbTgtKbd_SendingReport),
        VX_SHELL_COMMAND(init_KBDLayout), VX_SHELL_COMMAND(loadLayout), VX_SHELL_COMMAND(delete_KBDLayout),
        VX_SHELL_COMMAND(KBDLayout_GetCharCount), VX_SHELL_COMMAND(get_CountryCode), VX_SHELL_COMMAND(printControls),
        VX_SHELL_COMMAND(loadKbdLayoutFTP),
    };
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}
