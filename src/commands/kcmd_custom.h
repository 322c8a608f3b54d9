// K handlers whose values live outside the settings record, are checked against each
// other or the hardware, or are kept in a pool of variable-length texts.
#pragma once

#include <cstdint>

#include "settings/ram_para.h"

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
// K763 and K764; a set applies the image storage (fInitImgDrvCmd). The K764 "FTP Host
// Info" password is never echoed: a query shows it as kFtpPasswordMask, and a set that
// sends the mask back keeps the stored password.
void ImgSaveCmdHndl(uint16_t row, uint8_t mode);
constexpr const char* kFtpPasswordMask = "********";
// "user|password@host:port" with the password replaced by the mask (a text without
// "|" and a later "@" holds no password and is copied as it is), cut to size - 1.
void FtpHostInfoMasked(const char* info, char* out, unsigned size);
void ButnCmdHndl(uint16_t row, uint8_t mode);
// Handlers that no row of the table names (the shell reaches them): the field-of-view
// alignment echoes through the generic handler and refuses every other mode; the
// auto-calibration handler refuses modes above 3 and does nothing else.
void FOValignHndl(uint16_t row, uint8_t mode);
void AutoCalCmdHndl(uint16_t row, uint8_t mode);
// Master-label pool: room per label becomes 3000 / size.
void resetMasterLabel(uint16_t size);
// <K231,n,text> and <K231h,n,hex>: stores label n (error state 3 when it does not fit).
void MasterLabelDownloadCommand(uint16_t row, uint8_t mode);
// Echoes every label of the database, one reply each.
void SendAllMasterLabel();

// A window against the largest one (K516's maxima, which follow the sensor): column
// and row pointer below the maximum less 8, sizes rounded down to multiples of 8,
// inside the maximum, at least 256 pixels. 1 valid (the sizes stored rounded); 0 with
// error state 3.
int WoiIndexValidate(uint16_t rowPointer, uint16_t colPointer, uint16_t* rowDepth, uint16_t* colWidth);
// Every database entry whose window fails WoiIndexValidate gets its window from before.
void ValidateK255WOI(const CAMERA_BLOCK before[kCfgDbEntries]);
// The K516 set: the four fields into a copy, checked, then stored and applied.
void woi_CmdProcess(uint16_t row);

// Shell-only handlers (nothing to do) and the shell's quick address set-up: Ethernet and
// DHCP on, TCP port 1 2001, the address, gateway 0.0.0.0, then a save and reset (kind
// 6). -1, changing nothing, when the text is not an address.
void CaptureCmdHndl(uint16_t row, uint8_t mode);
void CameraFeaturesHndl(uint16_t row, uint8_t mode);
int setIPStuff(const char* address);
// Registers the shell-only commands of the command system once. 0, or -1 when refused.
int KCmdShellRegister();
