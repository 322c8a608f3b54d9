// The apply hooks: run after a K-command set stored at least one field. Most post a
// process request so that the change takes effect between read cycles; the pending
// flags keep a burst of sets from re-initialising the reader or camera more than once.
#pragma once

#include <cstdint>

void fInit_Reader();
void fInit_Camera();
void fInitCam_Reader();
void fInitQuibex();
void fInit_Trigger();
void fInit_Illum();
void fInit_Focus();
void fInit_ReadnRapCheck();
void fInitStorage();
void fReadInitClrDB();
void fInitNewMaster();
void fInit_Proto();
void fInit_KeyboardLayout();
void fInitButton();
void fInit_Output1();
void fInit_Output2();
void fInit_Output3();
void fInit_ReadOutput();
void fInitReadRateLeds();
void fInitK750Cmd();
void fInitService();
void fInit_UMSEnable();
void fInit_ResetEULA();
void EIP_UpdateBootparams();
void fInitImgDrvCmd();
void fInit_SplOpts();
// Copies a culture name into K149 "Keyboard Language Culture Name".
void fUpdate_KeyboardInfo(const char* name);

// What the hooks need of other subsystems; null: that part of the hook does nothing.
struct KCMD_APPLY_SERVICES {
    void (*endReadCycleNow)() = nullptr;
    uint8_t (*runtimeMaxImages)() = nullptr;         // gbRuntimeMaxImages
    void (*setStoreLimit)() = nullptr;
    void (*setIllumLevel)(int level) = nullptr;
    int (*doesSystemHaveFocus)() = nullptr;
    void (*clearServiceCounters)() = nullptr;
    void (*extLightingControl)(int mode) = nullptr;
    // Restarts closed-loop focus (enable 1) in the given units, or stops it (K525).
    void (*initClosedLoop)(uint8_t enable, uint8_t unitsInch) = nullptr;
    // --- image storage (K763, K764) ---
    void (*saveImageCleanUp)(int argument) = nullptr;        // SaveImageCleanUp
    void (*saveImageStopWaitForUploadDone)() = nullptr;
    // The FTP export service: null means FTP export is not configured.
    void (*ftpServiceTerminate)() = nullptr;                  // FtpServiceTerminate
    int (*ftpServiceCreate)(int a, int b, int c) = nullptr;   // FtpServiceCreate
    int (*ftpServiceConnectTo)(const char* host, const char* user, const char* password, const char* folder,
                               int flag) = nullptr;          // FtpServiceConnectTo
};
extern KCMD_APPLY_SERVICES gKCmdApplyServices;
