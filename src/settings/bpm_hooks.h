// Services of other subsystems that the boot-parameter manager calls while their
// owners are not linked yet. Plain function pointers, set by the owner at its start
// (or by a test). A null pointer means the service is absent; the entry says what the
// manager does then.
#pragma once

#include <cstdint>

struct BpmServices {
    // Parameter mode (sysGetParamMode): 3 application, 4 safe kernel; 1 and 2 never
    // write files, 2 reads none. Null: 3.
    int (*paramMode)() = nullptr;
    // Checks the SD card's file system and creates its folders (sysTffsVerify).
    // Null: only "/sd0:0/Config" is created when missing.
    void (*tffsVerify)(int full) = nullptr;
    // The digitizer's camera id (sysDigitCameraId). Null: 3822, no sensor answered.
    uint32_t (*cameraId)() = nullptr;
    // Deletes the camera-definition files (sysTffsDeleteCamdef). Null: nothing.
    void (*deleteCamdef)() = nullptr;
    // Removes a factory template configuration (sysTffsCfgFileErease). Null: nothing.
    void (*cfgFileErase)() = nullptr;
    // Tells the push button its global state changed (updateGlobalAutoButtonState).
    void (*buttonStateChanged)() = nullptr;
    // Free bytes of "/sd0:0" less the reserve (sysTffsFlashAvail). Null: the host's
    // free space of the volume less 128 KB.
    uint64_t (*flashAvail)() = nullptr;
    // Completion report of an installation to the host (1 success, 0 failure).
    void (*codeUpdateComplete)(int ok) = nullptr;
    // Kernel updater (sysTffsSmartUpdateKernel). Null: refused with -1.
    int (*updateKernel)(const char* path) = nullptr;
    // Bootloader writer. Null: BurnBootCodeFromFile of the board.
    int (*burnBootCode)(const char* path) = nullptr;

    // --- the loaded OEM profile ---
    // Model name of a hardware model (Get_OEMModelName). Null: "ENGINE", "T1", "T2",
    // "T3", else "UNKNOWN".
    void (*oemModelName)(int model, char* out) = nullptr;
    // Product name (Get_OEMProductName). Null: "Tesselume".
    void (*oemProductName)(char* out) = nullptr;
    // Vendor id of the profile; null: 0 (no profile).
    int (*oemVendorId)() = nullptr;
    // Non-zero for another maker's profile (isOemProduct); null: 0.
    int (*isOemProduct)() = nullptr;
    // Id of the loaded profile (Get_OemID); null: 0.
    int (*oemId)() = nullptr;
};

extern BpmServices gBpmServices;

// Helpers over the services with their null behaviour.
int bpmParamMode();
uint32_t bpmCameraId();
