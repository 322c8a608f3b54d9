// Decoder parameters: the engine's user configuration (slot 0) with its optimization
// and training results, kept as one text per parameter set in a crcFile beside the
// parameter file ("power_on_decoder_params.bin" and its kin), the built-in default
// configuration, the base64 transfers of the optimization and training XML for the
// setup tool, and the calibration slot for auto-calibration.
//
// The combined text is the configuration XML, then "\n" and the optimization XML when
// the engine is optimized, then "\n" and the training XML when it is trained. The
// engine picks each document out of the whole text by its root element, so the same
// text is handed to SetConfiguration, SetOptimization and SetTraining.
#pragma once

#include <cstdint>
#include <string>

// The combined text last read from or written to a decoder-parameter file; "" when the
// last read failed or nothing was read.
extern std::string flashDecoderParam;
// The decoder-parameter file of the parameter set in use.
extern std::string flashLoadFile;
// The built-in default configuration XML.
extern const char* const kDefaultDecoderConfiguration;

// The combined text of the engine now ("" without engine).
std::string DecoderParameters();
// Writes the combined text as a crcFile and keeps it as flashDecoderParam. Without an
// engine (not loaded yet, or none) the text is the one the engine will be given:
// flashDecoderParam, or the built-in defaults when that is empty. 1 when the file was
// written; 0 when the write failed (flashDecoderParam unchanged, the old file kept).
int WriteDecoderParameters(const char* path);
// Writes the built-in default configuration as a crcFile and keeps it as
// flashDecoderParam (the engine is not changed). 1 when written, 0 when the write failed.
int WriteDefaultDecoderParameters(const char* path);
void SetDecoderParameterFile(const char* path);
// Reads a decoder-parameter file and hands it to the engine (slot 0). Failure logs
// "Unable to load decoder paramaters from file %s err %d" and empties flashDecoderParam.
// Returns 1.
int ReadDecoderParameters(const char* path);
// True when the engine's combined text differs from flashDecoderParam.
bool IsDecoderParmetersChangedFromFlash();

// Base64 of the engine's optimization (training) XML into buffer, no terminator; its
// length, or 0 when the encoded text would not fit in size bytes (nothing written).
uint16_t GetOptimizeParams(char* buffer, uint32_t size);
uint16_t GetTrainParams(char* buffer, uint32_t size);
// Decodes base64 text and hands it to SetOptimization (SetTraining) of slot 0; the
// engine's result (0 without engine).
int SetOptimizeParams(const char* text, uint16_t length);
int SetTrainParams(const char* text, uint16_t length);

// Slot 1 for auto-calibration: postal options from the settings, a copy of slot 0,
// every symbology but Pharmacode, Interleaved 2 of 5 in range mode from
// min(length1, length2, 6) to 64.
void InitCalibrationDecodeParameters();
// The symbologies found on in the calibration slot are switched on in the user slot
// (none switched off).
void MergeCalibrationDecodeParameters();
