// Ranges and defaults by hardware, and the defaulting from the K-command table: the
// whole record (customer defaulting), one K command, one database entry of a K
// command, or the factory rows. The table belongs to the command layer, which hands
// it over at its start (KCmdDefaultsIo) so that this library does not link to it.
#pragma once

#include <cstdint>

#include "commands/kcmd_table.h"

struct KCMD_DEFAULTS_IO {
    K_COMMAND* table = nullptr;
    bool (*admitted)(const K_COMMAND& row) = nullptr;
    // The decoding engine's setter of a decoder-linked field; null: no engine.
    int (*decoderSet)(const K_CMD_FIELD* field, uintptr_t value) = nullptr;
    // Reads one comma field of the command being processed (SetParameter).
    int (*readField)(uint16_t type, void* storage, uint32_t min, uint32_t max) = nullptr;
    // Fields of the sensor and hardware (null: the table keeps its values).
    int (*sensorMaxRows)() = nullptr;
    int (*sensorMaxCols)() = nullptr;
    int (*sensorDefaultExposure)() = nullptr;
    int (*sensorDefaultGain)() = nullptr;
    int (*sensorModel)() = nullptr;          // SensorModel: 7 MT9V024, 8 OV5653, 9 AR0134
    int (*globalShutter)() = nullptr;        // null: no global shutter
    // The factory record's white-balance gains (null: the table keeps its defaults).
    void (*factoryWhiteBalance)(uint16_t* red, uint16_t* green, uint16_t* blue) = nullptr;
};
extern KCMD_DEFAULTS_IO gKCmdDefaultsIo;

// Writes one field's default at storage by its type (texts never beyond maxLength).
void KFieldWriteDefault(const K_CMD_FIELD& field, void* storage);
void DefaultThisCustomerCommand(uint16_t row, int runHook);
void DefaultThisCustomerDataBase(uint16_t row);
void DefaultThisFactoryCommand(uint16_t row);
void DefaultAllCustomerCommand();
// Adapts the table's ranges and defaults to the hardware found (sensor window,
// exposure and gain, focus lens or fixed focus, network and name defaults of the OEM
// profile, illumination, output 3, USB functions), and brings the current camera block
// and every database entry's within them. Runs before every defaulting and every load
// of a set, so the defaults stored are this hardware's.
void UpdateParamDefltAndRangePerHW();
// K241 "Rapid Count": maximum 255; a current count (not 255) above the limit becomes it.
void updateRuntimeMaxImages(uint8_t limit);
