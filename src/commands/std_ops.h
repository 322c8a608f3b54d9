// The single-letter operational commands: a frame whose first character selects a
// handler of StdOps (the command task dispatches), followed by an optional argument.
// They trigger actions (reset and save, reading on and off, read-rate mode, outputs,
// calibration, file transfer, firmware update) and query counters, part numbers and
// checksums. Slow actions become process requests; data replies are deferred to the
// operational-request runner; a few answer at once.
//
// Paths a host names (<fcp,...>, the saved-image commands) must stay inside the SD card
// volume: "..", device names and absolute paths elsewhere are refused. The names of
// <dy,...> and <uy,...> are no paths: they select a virtual file of the transfer
// (ymodem_files.h).
#pragma once

#include <cstdint>

#include "hostports/file_transfer.h"   // bUploadPending, glFileType, codeUpdated

extern uint8_t gbCalPort;        // the port that receives calibration and self-test results
// The port of the test console: its receive ring gives the key presses of the factory
// tests and the calibrations, and their texts go to it; -1 is the local console. Set by
// K10, by every auto-calibration start (from gbCalPort) and from the shell.
extern int8_t HoldCommPort;

// The handlers of the command task's table: (port, text after the letter up to and
// including ">", length) -> the command error state.
uint8_t StdOpCommand(uint8_t letter, uint8_t port, const char* text, uint16_t length);
// Enters every letter of the table into the command task's StdOps ("K" included).
void StdOpsInstallAll();

// Builds "/sd0:0/" + name into out (size bytes) when the name stays inside the SD card
// volume (relative, or already under "/sd0:0/"; no "..", no device names, no control
// characters). 1 done, 0 refused.
int SdVolumePath(const char* name, char* out, int size);

// What the commands need of other subsystems; a null member makes its command answer
// with error state 4 (not available) unless said otherwise.
struct STD_OPS_SERVICES {
    void (*setReadAllowed)(int allowed) = nullptr;        // <H>, <I> (null: nothing)
    void (*setIdleXTarget)() = nullptr;
    int (*readSensorAddress)(uint8_t reg) = nullptr;      // negative: the read failed
    void (*setNewMasterRequest)(uint8_t entry) = nullptr; // <G>, <Gn>
    void (*startBarcodeConfig)(int mode) = nullptr;       // <BCCFG>
    void (*pdfInfoToggle)() = nullptr;                    // <a1>
    void (*targetOverride)(int on) = nullptr;             // <l0>, <l1>
    // <fcp,path,kind>: the updater of the kind (1 boot, 2 app, 4 zip, 5 cfg, 6 pkg); 0
    // is success.
    int (*applyFirmwareFile)(int kind, const char* path, uint8_t port) = nullptr;
    void (*beepSave)() = nullptr;
    void (*endReadCycleNow)() = nullptr;
    void (*reboot)() = nullptr;                           // <reboot>
    int (*decoderSet)(const char* object, const char* value) = nullptr;   // ZQ_DirectSetCommand
    int (*decoderGet)(const char* object) = nullptr;                      // ZQ_DirectGetCommand
    int (*sensorIsColor)() = nullptr;
    int (*recreateBinDrive)(uint32_t size) = nullptr;     // <mkd,size>: the create result
    void (*readRateMode)(uint8_t port, int mode, int alternative) = nullptr;   // <C...>
    void (*exitReadRateMode)() = nullptr;                 // <J>
    int (*cfgFileErase)() = nullptr;                      // <CnfgErase>: 0 erased
    void (*pulseOutput)(int output) = nullptr;
};
extern STD_OPS_SERVICES gStdOpsServices;
