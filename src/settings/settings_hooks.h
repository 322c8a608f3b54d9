// Services of other subsystems that the settings code calls while their owners are
// not linked yet. Each is a plain function pointer; the owner sets it at its start
// (or a test sets it). A null pointer means the service is absent, and the settings
// code does what a reader without it would do (listed per entry).
#pragma once

#include <cstdint>

#include "settings/xml_settings.h"

// One customer K command of this hardware model, as the XML settings see it.
struct XML_SETTING_ROW {
    int knum;
    XML_SETTING_FIELD* fields;
    int fieldCount;
    int entries;   // database entries of the fields after the first (1 for other rows)
};


struct SettingsServices {
    // --- K-command table (host command processing) ---
    // Customer defaulting of the whole record from gKCommand (DefaultAllCustomerCommand).
    // Null: the record's own built-in defaults (RamParaLoadDefaults) are used.
    void (*defaultAllCustomerCommand)() = nullptr;
    // The customer rows of this model in table order. Null: no table, no rows.
    XML_SETTING_ROW* (*customCommandRows)(int* count) = nullptr;
    // Adapts the table's ranges and defaults to the hardware (UpdateParamDefltAndRangePerHW).
    // Null: nothing to adapt.
    void (*updateParamDefltAndRangePerHW)() = nullptr;

    // --- decoder parameters (reader engine) ---
    // Null: no engine configuration exists; nothing is written, writes count as done.
    // Writes: 1 written, 0 failed. Read: 1 when the file was loaded, 0 when it was
    // missing or damaged (the engine keeps what it has).
    int (*writeDecoderParameters)(const char* path) = nullptr;
    int (*writeDefaultDecoderParameters)(const char* path) = nullptr;
    void (*setDecoderParameterFile)(const char* path) = nullptr;
    int (*readDecoderParameters)(const char* path) = nullptr;

    // --- reader engine (image records and the decoding engine) ---
    void (*taskLockTake)() = nullptr;                   // the frame grabber's task lock
    void (*taskLockGive)() = nullptr;
    int (*exitCurrentIPLoop)() = nullptr;               // 1 when the running decode must stop
    uint32_t (*getCurrentSymbolField)() = nullptr;      // null: the decode setup keeps its own
    void (*setCurrentSymbolField)(uint32_t field) = nullptr;
    // Decoder attribute by name ("preProcessing.morphEnable"); get returns null when absent.
    const char* (*getDecoderParameter)(const char* name) = nullptr;
    void (*setDecoderParameter)(const char* name, const char* value) = nullptr;

    // --- acquisition and lighting ---
    void (*setGreenFlood)(int on) = nullptr;
    void (*targetXLED)(int on) = nullptr;
    void (*beepLoopDelay)(int on, int off) = nullptr;   // save confirmation
    int (*getButton)() = nullptr;                       // 1 pressed; null: never pressed
    void (*statusLedsOff)() = nullptr;
    void (*statusLedsProgress)(int percent) = nullptr;
    void (*greenFloodDuration)(int ms) = nullptr;
    void (*applyIllumination)() = nullptr;              // green-flood mode, light delay, type, level

    // --- factory record (focus, calibration and factory setup) ---
    int (*factSave)() = nullptr;                        // FPM_SaveFactparamsFileToFlash: 0 done
    // The factory focus lock state, lock units and locked distance. Null: none stored.
    int (*factFocus)(uint8_t* lockState, uint8_t* units, uint16_t* distance) = nullptr;
    // Identity into the factory record at a cold start (serial, OUI, vendor id).
    void (*factIdentityFromBootParams)() = nullptr;
    int (*doesSystemHaveFocus)() = nullptr;             // null: answers the boot parameters' focus bit

    // --- host ports ---
    // Sends the save answer to the port whose command is being processed.
    void (*sendAnswer)(const char* text, int length) = nullptr;

    // --- board ---
    void (*reset)() = nullptr;                          // cold reboot; null: no restart
    void (*clearDiagVars)() = nullptr;                  // InitDiagVars
    void (*addSoftRestart)(int delta) = nullptr;        // soft-restart count of gDiagVars; 0 clears
};

extern SettingsServices gSettingsServices;
