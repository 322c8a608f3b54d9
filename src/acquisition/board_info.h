// Board information of the hardware-abstraction layer: the cached USB function flags
// the USB start-up registers its functions by, the serial number for the USB
// descriptors, and the classification of the camera family's type numbers.
#pragma once

#include <cstdint>

extern int32_t USBEnabled, ACMEnabled, RNDISEnabled, MSCEnabled, HIDEnabled, KBDEnabled;

// Refreshes the six flags from the boot parameters; returns KBDEnabled. The flags keep
// these values until the next call.
int UpdateUSB_Drivers();
int CheckUSB_Enabled();
int UpdateUSB_ACMDriver();
int UpdateUSB_RNDISDriver();
int UpdateUSB_MSCDriver();
int UpdateUSB_HIDDriver();
int UpdateUSB_KBDDriver();
void GetUSB_SerialNumber(uint32_t* serial);

int sysIsSmartCameraByDigit(int digitizerType);
int sysIsColorSmartCameraByDigit(int digitizerType);
int sysIsBayerColorSmartCameraByDigit(int digitizerType);
int sysColorSampleSize(int digitizerType);
int sysIsSmartCameraByDriver(int driverType);
int sysIsSmartCameraByBoard(int boardType);
int GetStandardDigitType();         // 6000
int GetStandardOptionDigitType();   // 2048
int GetStandardDriverType();        // 12
int GetStandardBoardType();         // 19
int sysDMAFrameAlignement();        // 8
