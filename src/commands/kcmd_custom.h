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
// Master-label pool: room per label becomes 3000 / size.
void resetMasterLabel(uint16_t size);
