// K handlers whose values live outside the settings record, are checked against each
// other or the hardware, or are kept in a pool of variable-length texts.
#pragma once

#include <cstdint>

void SelfTestHndl(uint16_t row, uint8_t mode);
void K126CmdHndl(uint16_t row, uint8_t mode);
void USBCmdHndl(uint16_t row, uint8_t mode);
void EIPByteSwapCmdHndl(uint16_t row, uint8_t mode);
void ProfinetCmdHndl(uint16_t row, uint8_t mode);
void PNIOByteSwapCmdHndl(uint16_t row, uint8_t mode);
void SerialTrgCharCmdHndl(uint16_t row, uint8_t mode);
void DBK231CmdHndl(uint16_t row, uint8_t mode);
void SendMasterLabelIndex(uint16_t row, uint8_t mode);
void K255CmdHndl(uint16_t row, uint8_t mode);
void TimeHndl(uint16_t row, uint8_t mode);
void WoiCmdHndl(uint16_t row, uint8_t mode);
void FocusCmdHndl(uint16_t row, uint8_t mode);
void ColorProcessHndl(uint16_t row, uint8_t mode);
void ImgSaveCmdHndl(uint16_t row, uint8_t mode);
void ButnCmdHndl(uint16_t row, uint8_t mode);
// Handlers that no row of the table names (the shell reaches them): the field-of-view
// alignment echoes through the generic handler and refuses every other mode; the
// auto-calibration handler refuses modes above 3 and does nothing else; the capture and
// camera-features handlers do nothing.
void FOValignHndl(uint16_t row, uint8_t mode);
void AutoCalCmdHndl(uint16_t row, uint8_t mode);
void CaptureCmdHndl(uint16_t row, uint8_t mode);
void CameraFeaturesHndl(uint16_t row, uint8_t mode);
// Master-label pool: room per label becomes 3000 / size.
void resetMasterLabel(uint16_t size);
