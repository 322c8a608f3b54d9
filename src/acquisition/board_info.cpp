/*
 * Copies six USB settings from the boot parameters into globals, hands the copies out, and sorts
 * camera type numbers by fixed ranges and lists. The flag getters read only the copies, so
 * UpdateUSB_Drivers has to run before they mean anything; until then they return the zero that
 * globals start with. The type functions keep no state and answer from their argument alone.
 */
#include "acquisition/board_info.h"

#include "settings/boot_params.h"

int32_t USBEnabled, ACMEnabled, RNDISEnabled, MSCEnabled, HIDEnabled, KBDEnabled;

int UpdateUSB_Drivers() {
    USBEnabled = BPM_GetUSBActive();
    ACMEnabled = BPM_GetCOMEnable();
    RNDISEnabled = BPM_GetRNDISEnable();
    MSCEnabled = BPM_GetUMSEnable();
    HIDEnabled = BPM_GetHIDEnable();
    KBDEnabled = BPM_GetKbdEnable();
    return KBDEnabled;
}

int CheckUSB_Enabled() { return USBEnabled; }
int UpdateUSB_ACMDriver() { return ACMEnabled; }
int UpdateUSB_RNDISDriver() { return RNDISEnabled; }
int UpdateUSB_MSCDriver() { return MSCEnabled; }
int UpdateUSB_HIDDriver() { return HIDEnabled; }
int UpdateUSB_KBDDriver() { return KBDEnabled; }

void GetUSB_SerialNumber(uint32_t* serial) {
    if (serial != nullptr) BPM_GetSerialNumber(serial);
}

namespace {
bool colourType(int t) { return (t >= 4010 && t <= 4014) || t == 5011 || t == 6011; }
}  // namespace

int sysIsSmartCameraByDigit(int t) {
    return (t >= 4000 && t <= 4004) || (t >= 4010 && t <= 4014) || t == 5000 || t == 5002 || t == 5011 ||
                   t == 6000 || t == 6001 || t == 6011
               ? 1
               : 0;
}

int sysIsColorSmartCameraByDigit(int t) { return colourType(t) ? 1 : 0; }
int sysIsBayerColorSmartCameraByDigit(int t) { return colourType(t) ? 1 : 0; }

// Types 0 and 0x40000000 get 21 although colourType rejects both. The types it accepts split in
// two: 4012 gives 18, 5011 gives 15. Other types, such as 5000, fall through to 0.
int sysColorSampleSize(int t) {
    if (t == 0 || t == 0x40000000) return 21;
    if ((t >= 4010 && t <= 4014) || t == 6011) return 18;
    if (t == 5011) return 15;
    return 0;
}

int sysIsSmartCameraByDriver(int t) { return t >= 10 && t <= 12 ? 1 : 0; }
// Board numbers are a set of their own: 7000 counts here but not in sysIsSmartCameraByDigit, and
// 4000 the other way round.
int sysIsSmartCameraByBoard(int t) { return t == 5000 || t == 6000 || t == 7000 ? 1 : 0; }
int GetStandardDigitType() { return 6000; }
int GetStandardOptionDigitType() { return 2048; }
int GetStandardDriverType() { return 12; }
int GetStandardBoardType() { return 19; }
int sysDMAFrameAlignement() { return 8; }
