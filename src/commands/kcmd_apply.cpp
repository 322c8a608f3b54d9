/*
 * Turns stored settings into action after a K-command has changed them. Most hooks post a process
 * request through post(), some after correcting a setting that conflicts with another; others call
 * a service in gKCmdApplyServices, update the boot parameters or delete a file. A service pointer
 * may be null, so each one is tested before its call. The reader and camera hooks share pending
 * flags with the code that carries out their requests, and the other hooks build on these two.
 */
#include "commands/kcmd_apply.h"

#include <cstdio>
#include <cstring>

#include "commands/kcmd_custom.h"
#include "commands/kcmd_table.h"
#include "hostports/port_setup.h"
#include "runtime/process_task.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

KCMD_APPLY_SERVICES gKCmdApplyServices;

namespace {
// 255 means that fInit_Illum has not applied a level yet.
uint8_t sLastBrightness = 255;
uint8_t sLastLightSource = 255;

void endCycle() {
    if (gKCmdApplyServices.endReadCycleNow) gKCmdApplyServices.endReadCycleNow();
}
void post(UNSIGNED code, UNSIGNED argument) { SuspendProcessReq(code, argument, 1); }
}  // namespace

void fInit_Reader() {
    // A request that is still pending will pick up the newer settings as well, so a second one is
    // not posted and the read cycle is not ended again.
    if (bInitReaderPending) return;
    endCycle();
    post(PRC_READER_REINIT, 1);
    bInitReaderPending = 1;
}

void fInit_Camera() {
    if (bCameraInitPending) return;
    endCycle();
    post(PRC_CAMERA_REINIT, 0);
    bCameraInitPending = 1;
}

void fInitCam_Reader() {
    fInit_Camera();
    fInit_Reader();
}

void fInitQuibex() { fInit_Reader(); }

void fInit_Trigger() {
    CAMERA_BLOCK& c = gRamPara.camera;
    // Trigger mode 6 does not go with brightness 5 while a light source is on, so the level drops
    // to 3 before the trigger is set up again.
    if (gRamPara.triggerMode == 6 && c.illumBrightness == 5 && c.lightSource != 0) {
        c.illumBrightness = 3;
        if (gKCmdApplyServices.setIllumLevel) gKCmdApplyServices.setIllumLevel(3);
    }
    post(PRC_TRIGGER_REINIT, 0);
}

void fInit_Illum() {
    CAMERA_BLOCK& c = gRamPara.camera;
    // For the same conflict this hook goes back to the last level it applied, or to 3 when that
    // was 5 or there is none. After level 2, a set to 5 in trigger mode 6 gives 2 again.
    if (gRamPara.triggerMode == 6 && c.illumBrightness == 5 && c.lightSource != 0)
        c.illumBrightness = (sLastBrightness == 5 || sLastBrightness == 255) ? 3 : sLastBrightness;
    if (gKCmdApplyServices.setIllumLevel) gKCmdApplyServices.setIllumLevel(c.illumBrightness);
    sLastBrightness = c.illumBrightness;
    sLastLightSource = c.lightSource;
    fInit_Camera();
}

void fInit_Focus() {
    if (gKCmdApplyServices.doesSystemHaveFocus && gKCmdApplyServices.doesSystemHaveFocus())
        post(PRC_FOCUS_STORED, 0);
}

void fInit_ReadnRapCheck() {
    post(PRC_READER_REINIT, 1);
    if (gKCmdApplyServices.runtimeMaxImages) {
        uint8_t limit = gKCmdApplyServices.runtimeMaxImages();
        // 255 is exempt from the limit. With a limit of 10, a count of 20 becomes 10 while 255
        // stays.
        if (gRamPara.rapidCount != 255 && gRamPara.rapidCount > limit) gRamPara.rapidCount = limit;
    }
    if (gKCmdApplyServices.setStoreLimit) gKCmdApplyServices.setStoreLimit();
}

void fInitStorage() {
    if (gKCmdApplyServices.setStoreLimit) gKCmdApplyServices.setStoreLimit();
}

void fReadInitClrDB() {
    // Runs before the request is posted, so the label slots already fit the new database size when
    // the reader starts again.
    resetMasterLabel(gRamPara.masterLabelDbSize);
    post(PRC_READER_REINIT, 1);
}

void fInitNewMaster() { post(PRC_NEW_MASTER, 0); }

void fInit_Proto() {
    PROTOCOL_SETTINGS& p = gRamPara.protocol;
    // Protocol 5 needs the LRC and a nonzero poll address, so address 0 becomes 1; protocol 4
    // forces the LRC alone.
    if (p.hostProtocol == 5) {
        p.lrcStatus = 1;
        if (p.pollAddress == 0) p.pollAddress = 1;
    } else if (p.hostProtocol == 4) {
        p.lrcStatus = 1;
    }
    // the host-command flag of the protocol settings: the protocol restarts with it at
    // the next host-port start
    p.protocolApplied = 1;
}

void fInit_KeyboardLayout() { post(PRC_KBD_CULTURE, 0); }

void fInitButton() {
    if (bUSBPortAllowed) gRamPara.buttonDefault = 1;
    post(PRC_BUTTON_IO, 0);
}

void fInit_Output1() { post(PRC_OUTPUTS, 0); }
void fInit_Output2() { post(PRC_OUTPUTS, 1); }
void fInit_Output3() {
    // Only the value 8 selects lighting mode 2; any other value passes -1.
    if (gKCmdApplyServices.extLightingControl)
        gKCmdApplyServices.extLightingControl(gRamPara.output[2].outputOn == 8 ? 2 : -1);
    post(PRC_OUTPUTS, 2);
}

void fInit_ReadOutput() {
    fInit_Reader();
    post(PRC_OUTPUTS, 0);
    post(PRC_OUTPUTS, 1);
    // Goes through the hook of the third output, not a bare post, so that the external lighting
    // follows too.
    fInit_Output3();
}

// Passes 0 as the last argument where post() passes 1, hence the direct call.
void fInitReadRateLeds() { SuspendProcessReq(PRC_STATUS_LEDS_IDLE, 0, 0); }

void fInitK750Cmd() { fInit_Reader(); }

void fInitService() {
    if (gKCmdApplyServices.clearServiceCounters) gKCmdApplyServices.clearServiceCounters();
}

void fInit_UMSEnable() { BP_UpdateUMSEnable(gUMSPass ? 1 : 0); }

void fInit_ResetEULA() {
    // The file is deleted only when the flag is set; remove's result is ignored, so a file that is
    // already gone does no harm.
    if (!gEulaReset) return;
    char root[128] = {};
    BPM_GetWebRootDirectory(root);
    char path[160];
    std::snprintf(path, sizeof path, "%s/user/settings.json", root);
    std::remove(path);
}

void EIP_UpdateBootparams() { BP_UpdateEIPEnable(gRamPara.com.ethernetIpStatus); }

void fInitImgDrvCmd() {
    const KCMD_APPLY_SERVICES& s = gKCmdApplyServices;
    // Storage switched off ends the FTP service and leaves at once, without the image clean-up at
    // the end.
    if (!gRamPara.imageStorageStatus) {
        if (s.ftpServiceTerminate) s.ftpServiceTerminate();
        return;
    }
    if (gRamPara.imageStorageLocation == 1) {
        // "user|password@host:port"; the password is never logged.
        uint8_t mac[6] = {};
        BPM_GetMacAddr(mac);
        char folder[32];
        // The last three MAC bytes tell readers apart on a shared server: 0A, 1B and 2C give
        // "0A1B2C_Images".
        std::snprintf(folder, sizeof folder, "%02X%02X%02X_%s", mac[3], mac[4], mac[5], "Images");
        // One byte longer than the field, so the text is terminated even when the field is full.
        char info[sizeof gRamPara.ftpHostInfo + 1] = {};
        std::memcpy(info, gRamPara.ftpHostInfo, sizeof gRamPara.ftpHostInfo);
        char user[242] = {}, password[242] = {}, host[21] = {};
        // The first "|" ends the user and the first "@" after it ends the password, so a password
        // may contain "|" but not "@". Without both separators the three texts stay empty.
        const char* bar = std::strchr(info, '|');
        const char* at = bar ? std::strchr(bar + 1, '@') : nullptr;
        if (bar && at) {
            std::snprintf(user, sizeof user, "%.*s", static_cast<int>(bar - info), info);
            std::snprintf(password, sizeof password, "%.*s", static_cast<int>(at - bar - 1), bar + 1);
            std::snprintf(host, sizeof host, "%s", at + 1);
        }
        // The wait for running uploads is stopped before the service is created and connected with
        // the new host data.
        if (s.saveImageStopWaitForUploadDone) s.saveImageStopWaitForUploadDone();
        if (s.ftpServiceCreate) s.ftpServiceCreate(1, 5, 1);
        if (s.ftpServiceConnectTo) s.ftpServiceConnectTo(host, user, password, folder, 1);
    } else if (gRamPara.imageStorageLocation == 0) {
        if (s.ftpServiceTerminate) s.ftpServiceTerminate();
    } else {
        return;
    }
    if (s.saveImageCleanUp) s.saveImageCleanUp(1);
}
void fInit_SplOpts() {}

void fUpdate_KeyboardInfo(const char* name) {
    char* dst = gRamPara.protocol.cultureName;
    // A null name stores an empty text. strncpy writes no ending zero when the name fills the
    // space, so the last byte is set separately.
    std::strncpy(dst, name ? name : "", sizeof gRamPara.protocol.cultureName - 1);
    dst[sizeof gRamPara.protocol.cultureName - 1] = 0;
}
