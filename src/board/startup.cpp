#include "board/startup.h"

#include <dirent.h>
#include <dosFsLib.h>
#include <intLib.h>
#include <ioLib.h>
#include <iosLib.h>
#include <logLib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sysLib.h>
#include <taskLib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <hw/board.h>
#include <hw/bus.h>
#include <vx/board_options.h>

#include "board/board_shell.h"
#include "board/board_state.h"
#include "board/boot_line.h"
#include "board/boot_log.h"
#include "board/boot_packages.h"
#include "board/bootloader.h"
#include "board/cpu_speed.h"
#include "board/diagnostics.h"
#include "board/flash_fs.h"
#include "board/gpio.h"
#include "board/net_update.h"
#include "board/nvram.h"
#include "board/sd_mmc.h"
#include "board/sd_tools.h"
#include "board/shell_tools.h"
#include "board/spi_flash.h"
#include "board/sys_timer.h"
#include "acquisition/app_io.h"
#include "acquisition/console_port.h"
#include "acquisition/digital_io.h"
#include "acquisition/digitizer.h"
#include "acquisition/gpt_timer.h"
#include "acquisition/illumination.h"
#include "acquisition/push_button.h"
#include "acquisition/sensor.h"
#include "commands/kcmd_apply.h"
#include "commands/kcmd_parser.h"
#include "commands/query_server.h"
#include "commands/std_ops.h"
#include "focus/closed_loop.h"
#include "focus/factory_params.h"
#include "focus/focus_model.h"
#include "commands/op_requests.h"
#include "commands/std_ops.h"
#include "hostports/file_transfer.h"
#include "hostports/ymodem_files.h"
#include "settings/update_package.h"
#include "focus/lens_bus.h"
#include "hostports/net_config.h"
#include "hostports/kbd_layout.h"
#include "hostports/port_setup.h"
#include "hostports/serial_port.h"
#include "hostports/usb_config.h"
#include "hostports/usb_hid.h"
#include "hostports/usb_keyboard.h"
#include "hostports/usb_serial.h"
#include "runtime/app_init.h"
#include "runtime/core_shell.h"
#include "runtime/process_task.h"
#include "runtime/ram_drives.h"
#include "runtime/rtos_objects.h"
#include "runtime/virtual_trigger.h"
#include "settings/boot_params.h"
#include "settings/bpm_hooks.h"
#include "settings/oem_profile.h"
#include "settings/ranges_by_hw.h"
#include "settings/settings_hooks.h"

int g_sysParamMode;
int bFileSystemAvailable;
SEM_ID g_netConfigInProgress;
SEM_ID g_netConfigDone;
SEM_ID g_netAdapterInit;

namespace {

constexpr const char* kSdCard = "/sd0:0";
constexpr uint32_t kGicDistBase = 0x00A01000;
constexpr uint32_t kGicPriority = kGicDistBase + 0x400;
constexpr int kGicLines = 160;   // the interrupt lines of this SoC's controller

const char* gPrompt = SYS_PROMPT;

// The application's folder tree on the card, in creation order.
const char* const kSdFolders[] = {
    "Config", "Config/Camdefs", "Config/GDD", "Config/Profile", "Config/Focus", "Config/Mfg",
    "Config/Keyboard", "Firmware", "Firmware/Modules", "Firmware/Launch", "Firmware/Backup",
    "Firmware/BootPackages", "Firmware/BootPackages/MachineVision", "Firmware/BootPackages/Pemrix", "Jobs",
    "Jobs/Job1", "Jobs/Job1/Contours", "Jobs/Job1/Fonts", "Jobs/Job1/Images", "Jobs/Job1/Focus",
    "Jobs/Job1/Perlmod", "Jobs/Job1/Perlmod/Support", "Tools and Documentation", "User", "User/Images", "",
};

struct IRQ_PRI {
    int id;
    int priority;
};
const IRQ_PRI IrqPri[] = {
    {29, 1},  {87, 2},  {98, 3},  {99, 3},  {100, 3}, {101, 3}, {102, 3}, {103, 3}, {104, 3},
    {105, 3}, {106, 3}, {107, 3}, {58, 4},  {59, 4},  {146, 5}, {74, 6},  {75, 6},  {76, 6},
    {77, 6},  {39, 7},  {34, 8},  {57, 9},  {-1, 0},
};

// The kernel runs these in registration order before it restarts.
typedef int (*REBOOT_HOOK)();
constexpr int kRebootHooks = 8;
REBOOT_HOOK gRebootHooks[kRebootHooks];
int gRebootHookCount;

void rebootHookAdd(REBOOT_HOOK hook) {
    if (gRebootHookCount < kRebootHooks) gRebootHooks[gRebootHookCount++] = hook;
}

// The stored boot line (NVRAM offset 0), parsed; for the start, the hardware model
// chosen on the command line replaces the stored one.
void readStoredBootLine(BOOT_PARAMS_EXT* r, bool forStart) {
    char text[BOOT_LINE_BUF_SIZE + 1] = {};
    if (sysNvRamGet(text, BOOT_LINE_BUF_SIZE, 0) != 0 || static_cast<uint8_t>(text[0]) == 0xFF) text[0] = '\0';
    text[BOOT_LINE_BUF_SIZE] = '\0';
    ZENBY_bootStringToStruct(text, r);
    int model = vxBoardOptions().model;
    if (forStart && model >= 0) r->c = (r->c & ~CAP_MODEL_MASK) | model;
}

int isDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int finBootTask(long, long) { return StartupFinish(); }
int bootupLogTask(long, long) {
    BootupLog();
    return 0;
}
int tempMonTask(long, long) {
    TempMonitorTask();
    return 0;
}

// The SD host's pins and the board's outputs to their safe state: directions first,
// then the lines that must be low.
void outputsSafe() {
    const int outputs[] = {109, 125, 123, 80, 145, 181, 176, 84, 151, 156, 116, 158, 180, 150, 177};
    for (int pin : outputs) SetPinDirection(pin, 2);
    const int low[] = {123, 80, 145, 181, 176};
    for (int pin : low) ClrGpioPin(pin);
    // Green flood and aimer off, the status LEDs off and the logic outputs 1-3 off go
    // through the IO layer once it is linked.
}

}  // namespace

const char* sysShellPrompt() { return gPrompt; }

// ---- the hooks ------------------------------------------------------------------------

void sysHwInit() {
    // The floating-point unit and the global timer run from reset on this board.
    sysIomuxConfig();
    // Core regulator to 1.2 V, the graphics domain off and the level-2 cache are the
    // board's power-on state here. The USB controller is chosen once the SPI flash
    // and the timer run (sysHwInit2): the bootloader's set-up of them is not carried
    // over on this platform.
    SetCPUFreq(800000000u);
}

void sysHwInit2() {
    static bool initialised = false;
    if (initialised) return;
    InitCPU_Pll();
    sysGpioInit();
    sysEcspiInit(0, 0);
    if (SpiFlashDeviceType == 2) sysSpiFlashReadID();
    // A host sees the device detached until the USB functions start.
    DropUSBCable();
    DropUSB2Cable();
    sysSystemTimerStart();
    USB_ReadBootLineFlag();

    taskSpawn("BootupLog", 49, 0, 100000, reinterpret_cast<FUNCPTR>(bootupLogTask), 0, 0);
    // "tDevConn" (vxbDevConnect) is the kernel's; the serial devices are connected by
    // the platform before the hooks run.
    taskSpawn("TempMon", 200, VX_FP_TASK | VX_NO_STACK_FILL, 4096, reinterpret_cast<FUNCPTR>(tempMonTask), 0, 0);

    usbZenby_ReadBootline();
    InitIrqPrioritySys();
    initialised = true;
    GlobalVessimohw2Done = 1;
}

void usrIosExtraInit() {
    sysBootLineLoad();
    ZENBY_usrBootLineParse(nullptr);
}

int sysHwInit3() {
    g_netConfigInProgress = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    g_netConfigDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    g_netAdapterInit = semBCreate(SEM_Q_FIFO, SEM_FULL);

    sysClkRateSet(999);
    sysClkRateSet(1000);

    MakeSureSDCARDisUp();
    sdMmcStart();
    outputsSafe();
    timer_init();
    InitGPIOApp();
    InitImageSensor();

    BOOT_PARAMS_EXT line;
    readStoredBootLine(&line, true);
    int model = line.c & CAP_MODEL_MASK;

    int safe = sysSafeModeBoot(model);
    if (safe != 0) return safe;

    sysBootloaderStringsRead();
    sysTffsVerify(1);
    ioDefPathSet(kSdCard);

    BPM_Create();
    // A hardware model chosen at the start (the host's stand-in for the boot line's
    // capability word) becomes the boot parameters' model, as a changed boot line does.
    if (vxBoardOptions().model >= 0 && vxBoardOptions().model != BPM_GetDevCapsHWModel()) {
        BPM_SetDevCapsHWModel(vxBoardOptions().model);
        BPM_SetDefaultComs(vxBoardOptions().model);
        BPM_SetConsoleTTY(2);
        BPM_SaveToFlash();
    }
    // sysCreateTyCoDevs: the serial devices exist already (platform).
    FPM_Create();
    SetCPUFreqOnFactory(static_cast<uint32_t>(FPM_GetAppCpuSpeed()));
    pwm_init();
    sysDigitEnable();
    SetSensorEmulation();
    // The edition's identity first: the USB functions take their names from it.
    // The shell console (sysShellPortOpen) is the platform's.
    sysDigitUnpackOemProfile();
    Verify_USB_Drivers();
    gConsolePortServices.usbCableStatus = USBCable_Status;
    gConsolePortServices.endLinkStatus = END_LinkStatus;
    gDefaultAdapter = sysDigitHwNetworkAdapter();
    sysEnetInit(gDefaultAdapter);
    BP_Dump("");

    rebootHookAdd(sysTKR_DestoryUSBDrivers);
    rebootHookAdd(sysTKR_UnmountVol);
    rebootHookAdd(sysTKR_UnlatchSafeKernelMode);
    rebootHookAdd(sysTKR_ResetSDCard);
    rebootHookAdd(ParkUartsForRestart);
    return 0;
}

void usrAppInit() {
    // The TFTP server's uploads to the card stay off: nothing here turns them on.
    ActivateButton();
    ButtonShellRegister();
    ConsolePortShellRegister();
    taskSpawn("t_FinBoot", 2, VX_FP_TASK | VX_NO_STACK_FILL, 327680, reinterpret_cast<FUNCPTR>(finBootTask), 0, 0);
    taskSpawn("t_linkLED", 150, VX_FP_TASK | VX_NO_STACK_FILL, 0x50000, reinterpret_cast<FUNCPTR>(sysDigitLinkLEDControl),
              0, 0);
}

int StartupFinish() {
    sysDigitLedClr(0x1F);
    BeepSave(0);
    logFdSet(STDOUT_FILENO);
    if (sysGetParamMode() == SYS_MODE_APPLICATION) {
        printf("START APP INIT...");
        fflush(stdout);
        Application_Initialize(0);
        printf("COMPLETE\r\n");
        fflush(stdout);
    }
    usbTgtSerSetAppInited(1);
    return 0;
}

const char* sysBoot() {
    CoreLibShellRegister();
    RegisterVirtualTriggerCommands();
    sysBoardShellRegister();
    SensorShellRegister();
    LensBusShellRegister();
    FocusShellRegister();
    gKCmdApplyServices.doesSystemHaveFocus = DoesSystemHaveFocus;
    gKCmdApplyServices.initClosedLoop = InitClosedLoop;
    sysDigitShellRegister();
    UsbShellRegister();
    gAppPortOpener = sysDigitAppPortOpen;
    gProcessReqTable[PRC_KBD_CULTURE] = {KBDLayout_CultureToBootParams, 0};
    gProcSensorModel = SensorModel;
    gAppSensorGeometry = {SensorMaxCols, SensorMaxRows, AutoPhotometryImgHeight};
    hwShellRegister();
    if (hwFlashPath()[0] == '\0') hwFlashAttach((vxBoardOptions().stateDir + "/flash.bin").c_str());
    hwSdCardAttach((vxBoardOptions().stateDir + "/sd0.blocks").c_str());
    gSettingsServices.reset = reset;
    gBpmServices.tffsVerify = [](int full) { sysTffsVerify(full); };
    gBpmServices.cameraId = [] { return static_cast<uint32_t>(sysDigitCameraId()); };
    gSettingsServices.factSave = FPM_SaveFactparamsFileToFlash;
    // The settings are first defaulted and loaded before the command system starts:
    // the table, and the hardware it is adjusted to, must be known by then.
    KCmdDefaultsInstall();
    gKCmdDefaultsIo.sensorMaxRows = SensorMaxRows;
    gKCmdDefaultsIo.sensorMaxCols = SensorMaxCols;
    gKCmdDefaultsIo.sensorDefaultExposure = [] { return static_cast<int>(GetSensorDefaultExp()); };
    gKCmdDefaultsIo.sensorDefaultGain = GetSensorDefaultGain;
    gKCmdDefaultsIo.sensorModel = SensorModel;
    gKCmdDefaultsIo.globalShutter = GlobalShutter;
    gKCmdDefaultsIo.factoryWhiteBalance = [](uint16_t* red, uint16_t* green, uint16_t* blue) {
        *red = gRamFactory.wbGainRed;
        *green = gRamFactory.wbGainGreen;
        *blue = gRamFactory.wbGainBlue;
    };
    // What the operational commands reach of the camera head and the RAM drives.
    gStdOpsServices.readSensorAddress = [](uint8_t reg) { return ReadSensorAddress(reg); };
    gStdOpsServices.sensorIsColor = GetSensorColorConfig;
    gKCmdSensorIsColor = GetSensorColorConfig;   // K543, K544
    gStdOpsServices.setIdleXTarget = SetIdleXTarget;
    gStdOpsServices.targetOverride = [](int on) {
        SetTargetOverride(static_cast<uint8_t>(on));
        TargetXLED(on);
    };
    gStdOpsServices.beepSave = [] { BeepSave(0); };
    gStdOpsServices.recreateBinDrive = [](uint32_t size) {
        DeleteBINDrive();
        return CreateBINDrive(size);
    };
    gSettingsServices.factFocus = [](uint8_t* lockState, uint8_t* units, uint16_t* distance) {
        *lockState = gRamFactory.focusLockState;
        *units = gRamFactory.focusLockUnits;
        *distance = gRamFactory.focusLockDistance;
        return 1;
    };
    bootParamsHwModelGet = [] { return static_cast<int>(BPM_GetDevCapsHWModel()); };
    sysDiagInstall();
    ConsoleToolsShellRegister();
    sysShellToolsRegister();
    sysSdToolsRegister();
    sdMmcShellRegister();
    sysTffsInstall();
    sysTffsShellRegister();
    sysTffsNetShellRegister();
    BootPkgShellRegister();
    gTffsServices.verifyFormat = sysTffsVerifyFormat;
    gTffsServices.ledSet = sysDigitLedSet;
    gTffsServices.ledClr = sysDigitLedClr;
    gTffsServices.greenFlash = [](int ms) { GreenFloodDuration(ms); };
    FileTransferInstall();
    gOpRequestServices.appChecksum = CalcAppCheckSum;
    gStdOpsServices.cfgFileErase = sysTffsCfgFileErease;
    // <fcp,path,kind>: the installers report their end to the port that asked.
    gStdOpsServices.applyFirmwareFile = [](int kind, const char* path, uint8_t port) {
        gBinaryData.port = port;
        switch (kind) {
        case 1: return sysTffsSmartUpdateBootloader(path);
        case 2: return sysTffsSmartUpdateKernel(path);
        case 4: return BPM_UpdateWeb(path, port, &gBinaryData, 0);
        case 5: return sysTffsSmartUpdateCfgFile(path);
        case 6: return BPM_UpdatePackage(path, port, &gBinaryData, 0);
        default: return -1;
        }
    };

    sysHwInit();
    sysHwInit2();
    usrIosExtraInit();
    // The start mode is known once the bootloader's line is handed over.
    gBpmServices.paramMode = sysGetParamMode;
    sysHwInit3();
    usrAppInit();
    return sysShellPrompt();
}

// ---- start mode and safe mode ----------------------------------------------------------

int sysGetParamMode() {
    if (g_sysParamMode == 0) {
        BOOT_PARAMS_EXT r;
        std::memset(&r, 0, sizeof r);
        if (sysBootLine) ZENBY_bootStringToStruct(sysBootLine, &r);
        g_sysParamMode = (r.flags & BOOT_FLAG_SAFE_KERNEL) ? SYS_MODE_SAFE_KERNEL : SYS_MODE_APPLICATION;
    }
    return g_sysParamMode;
}

int sysSafeModeBoot(int model) {
    if (sysGetParamMode() != SYS_MODE_SAFE_KERNEL) return 0;
    SetGreenFlood(0);
    for (int i = 0; i < 3; ++i) {
        SetGreenFlood(1);
        sysUsDelay(100000);
        SetGreenFlood(0);
        sysUsDelay(100000);
    }
    sysTffsVerify(1);
    BPM_Create();
    BPM_SetDefaultComs(model);
    BPM_SetConsoleTTY(2);
    BPM_SetDefaultButtonState(model);
    BPM_SetUMSEnable(0);
    sysDigitUnpackOemProfile();
    sysTKR_UnlatchSafeKernelMode();
    taskDelay(sysClkRateGet());
    Verify_USB_Drivers();
    gConsolePortServices.usbCableStatus = USBCable_Status;
    gPrompt = SYS_SAFE_PROMPT;
    if (model == 1 || model == 2) usbTgtSerSetAppInited(1);
    // The network by model: with the network configuration.
    g_flshIsCreated = 0;
    BPM_Create();
    printf("\n\r\n\r");
    printf("*****************************************************************************\n\r");
    printf("*****     Safe Mode is active with default communication settings!      *****\n\r");
    printf("*****************************************************************************\n\r");
    fflush(stdout);
    rebootHookAdd(sysTKR_DestoryUSBDrivers);
    rebootHookAdd(sysTKR_UnmountVol);
    rebootHookAdd(ParkUartsForRestart);
    return 1;
}

// ---- the SD card ------------------------------------------------------------------------

int ifReady(const char* name) {
    for (DEV_HDR* d = iosNextDevGet(nullptr); d; d = iosNextDevGet(d))
        if (d->name && std::strcmp(d->name, name) == 0) return 1;
    return 0;
}

void MakeSureSDCARDisUp() {
    for (int waits = 0; waits < 160 && !ifReady(kSdCard); ++waits) taskDelay(50);
}

int sysTffsVerifyFormat() {
    DOS_VOLUME_DESC_ID vol = dosFsVolDescGet(kSdCard, nullptr);
    for (int waits = 0; !vol && waits < 11; ++waits) {
        taskDelay(500);
        vol = dosFsVolDescGet(kSdCard, nullptr);
    }
    // A card that does not answer may hold a file system all the same: it is left
    // alone, and the start goes on without the card.
    if (!vol) {
        printf("sysTffsVerifyFormat: %s does not answer, not formatted\n", kSdCard);
        return -1;
    }
    if (vol->fatType != 0) return 0;
    if (dosFsVolFormat(kSdCard, DOS_OPT_FAT32 | DOS_OPT_QUIET, nullptr) != OK) return -1;
    sdMmcVolumeFormatted();
    return 0;
}

int sysTffsCreateSubfolders(const char* root) {
    int result = 0;
    std::string path;
    for (const char* const* f = kSdFolders; (*f)[0]; ++f) {
        path = std::string(root) + "/" + *f;
        if (isDirectory(path.c_str())) continue;
        if (mkdir(path.c_str(), 0777) != 0) {
            printf("Cannot create %s\n", path.c_str());
            result = -1;
        }
    }
    return result;
}

int sysTffsVerify(int flag) {
    if (flag == 0) return 0;
    int r = sysTffsVerifyFormat();
    if (r != 0) return r;
    r = sysTffsCreateSubfolders(kSdCard);
    if (r == 0) bFileSystemAvailable = 1;
    return r;
}

int sysTffsAvailable() { return bFileSystemAvailable; }

// ---- interrupt priorities --------------------------------------------------------------

void SetIsrPriority(int id, int priority) {
    if (id < 0 || id >= kGicLines) return;
    int key = intLock();
    hwWrite8(kGicPriority + static_cast<uint32_t>(id), static_cast<uint8_t>(priority * 8));
    intUnlock(key);
}

void InitIrqPrioritySys() {
    for (int word = 0; word < kGicLines / 4; ++word) hwWrite32(kGicPriority + 4 * word, 0x50505050u);
    for (const IRQ_PRI* p = IrqPri; p->id != -1; ++p) SetIsrPriority(p->id, p->priority);
}

// ---- reboot -----------------------------------------------------------------------------

void (*gPnioServerShutdown)();

int sysTKR_DestoryUSBDrivers() {
    DropUSBCable();
    DropUSB2Cable();
    if (Find_TCDFunc("usbTgtSer")) {
        exit_ReadMainUart();
        usbTgtSerUnInit(usbTgtSerMaxCount);
    }
    if (Find_TCDFunc("usbTgtKbd")) usbTgtKbdUnInit();
    if (Find_TCDFunc("usbTgtHid")) usrUsbTgtHidUnInit();
    if (gPnioServerShutdown) gPnioServerShutdown();
    return 0;
}

int sysTKR_UnmountVol() {
    for (DEV_HDR* d = iosNextDevGet(nullptr); d; d = iosNextDevGet(d))
        if (d->name && std::strcmp(d->name, kSdCard) == 0) dosFsVolUnmount(kSdCard);
    return 0;
}

int sysTKR_UnlatchSafeKernelMode() {
    BOOT_PARAMS_EXT r;
    readStoredBootLine(&r, false);
    if (sysGetParamMode() == SYS_MODE_SAFE_KERNEL && (r.flags & BOOT_FLAG_SAFE_KERNEL)) {
        r.flags &= ~BOOT_FLAG_SAFE_KERNEL;
        r.r3 |= static_cast<int32_t>(R3_KEEP_FLAGS);   // only the safe flag changes
        char text[BOOT_LINE_BUF_SIZE];
        ZENBY_bootStructToString(text, &r);
        sysNvRamSet(text, static_cast<int>(std::strlen(text)) + 1, 0);
    }
    return 0;
}

int sysTKR_ResetSDCard() {
    sdhcExecuteSoftwareReset(1);
    return 0;
}

int ParkUartsForRestart() {
    intDisable(58);
    intDisable(59);
    return 0;
}

void reset() {
    // The process task cannot drain its own queue while it waits here.
    bool onProcessTask = task_process.tid != 0 && taskIdSelf() == task_process.tid;
    for (int waits = 0; !onProcessTask && waits < 30 && !prc_CmdPrcEmpty(); ++waits) taskDelay(100);
    for (int i = 0; i < gRebootHookCount; ++i) gRebootHooks[i]();
    fflush(stdout);
    hwSoftReset();
}
