// Services of other subsystems that the acquisition code calls while their owners are
// not linked yet. Each is a plain function pointer; the owner sets it at its start (or
// a test sets it). A null pointer means the service is absent, and the acquisition code
// does what a reader without it would do (listed per entry).
#pragma once

#include <cstdint>

struct AcquisitionServices {
    // --- boot parameters ---
    int (*devCapsHWModel)() = nullptr;             // BPM_GetDevCapsHWModel; null: model 0
    int (*getSensorEmulation)() = nullptr;         // BP_GetSensorEmulation; null: none forced
    void (*updateSensorEmulation)(int model) = nullptr;   // BP_UpdateSensorEmulation; null: not kept
    int (*updateSensorTypeToFile)() = nullptr;     // BPM_UpdateSensorTypeToFile; null: not written

    // --- digital IO core ---
    void (*strobe)(int on) = nullptr;              // sysDigitStrobe; null: no strobe to switch
    int (*isShutterCapped)() = nullptr;            // null: the power strobe never caps the exposure
    uint32_t (*pwrStrobeMaxExposureTime)() = nullptr;   // GetPwrStrobeMaxExposureTime, us
};

extern AcquisitionServices gAcquisitionServices;
