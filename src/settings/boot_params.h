// The boot-parameter manager: the record g_BootParams (bpm_record.h), its file
// "/sd0:0/Config/bootparams.bin" and its copy in SPI-flash shadow block 0.
//
// How it works. The manager has no task: it runs in the caller's task. It is created
// once, by BPM_Create at board bring-up or by the first accessor: the record comes from
// the file, else from the shadow copy, else from the defaults, and old versions are
// upgraded. Functions named BPM_Get and BPM_Set change the record in RAM under the
// recursive boot-parameter mutex and never write the file; those named BP_Update do the
// same and then save (BPM_SaveToFlash), returning the save result where they return
// anything. Saves take the mutex too, so a save never writes a record half changed.
#pragma once

#include <cstdint>

#include "settings/bpm_record.h"

extern BPM_PARAMS g_BootParams;
extern uint32_t g_flshIsCreated;   // 1 once created; 0 makes the next call create again
extern uint8_t bSettingDefaultValue;

// ---- creation, files and shadow blocks ----
void BPM_Create(int unused = 0);
// Loads the record: 0 from a valid file, 1 when the file could not be (re)written (the
// RAM record is valid all the same), -1 when no read buffer could be had.
int BPM_CreateBootparamFile();
// Stamps size, version and CRC and writes the record to `path` (nothing in parameter
// modes 1 and 2). 0, or -1 when the file cannot be written whole.
int BPM_SaveBootparamsFileToFlash(const char* path);
// The same to "/sd0:0/Config/bootparams.bin"; 0 or -1. Counted in BPM_SaveCount.
int BPM_SaveToFlash();
uint32_t BPM_SaveCount();
int BPM_UpdateSensorTypeToFile();
// Shadow blocks: 0 boot parameters, 1 factory parameters, 2 unused slot. Writing with
// a null `data` erases the block. A block reads back only with its "OK" status, the
// requested length and a matching data CRC. Both return 0 on success.
int BPM_SaveShadowCopy(int block, const void* data, uint32_t length);
int BPM_GetShadowCopy(int block, void* destination, uint32_t length);
int BPM_CreateShadow();
int BPM_DeleteShadow(const char* code);   // 0 erased, else the comparison result
int BPM_ValidateShadow();                 // 1 valid, 0 not

// ---- defaults and upgrades ----
int BP_ResetParams();                     // factory defaults, then saved; the save result
void BPM_ResetToDefaults();               // factory defaults in RAM only (tests, safe mode)
int BP_ResetShippingParams();
void BPM_SetDefaultComs(int model);
void BPM_SetDefaultSpeed(int model);
void BPM_SetDefaultButtonState(int model);
void BP_UpdateParamVersion();
void BP_Version1();
void BP_Version2();
void BP_Version3();
void BP_Version4();
void BP_Version5();
void BP_Version6();
void BP_Version7();
void BP_Version8();
void BP_Version9();
void BP_Version10();
// Sensor-type field of the capability word for a camera id: id - 13 for the sensors
// 14..17, else 0 ("NONE", also for the no-sensor id 3822).
uint32_t BPM_SensorFieldFromCameraId(uint32_t cameraId);

// ---- plain fields ----
uint32_t BPM_GetSpeakerSetting();
void BPM_SetSpeakerOn(uint32_t on);
int BP_UpdateSpeakerOn(uint32_t on);
int32_t BPM_GetLaserSetting();            // -1 before creation
void BPM_SetLaserOn(uint32_t on);
int BP_UpdateLaserOn(uint32_t on);
void BPM_SetPortCommand(uint32_t port);
void BPM_SetPortLossy(uint32_t port);
void BPM_SetPortLossless(uint32_t port);
void BPM_SetPortPLC(uint32_t port);
void BPM_SetPortHeartbeat(uint32_t port);
void BPM_SetPortHeartbeatQuery(uint32_t port);
int BP_UpdatePortsTCP(uint32_t command, uint32_t lossy, uint32_t lossless, uint32_t plc);
int BP_UpdatePortsHeartbeat(uint32_t heartbeat, uint32_t query);
uint32_t BPM_GetKIV_TCPPort1();
uint32_t BPM_GetKIV_TCPPort2();
uint32_t BPM_GetKIV_UDPPort1();
void BPM_SetKIV_TCPPort1(uint32_t port);
void BPM_SetKIV_TCPPort2(uint32_t port);
void BPM_SetKIV_UDPPort1(uint32_t port);
int BP_UpdateKIVPorts(uint32_t tcp1, uint32_t tcp2, uint32_t udp);
// TCP command servers 1 and 2 and the setup tool's UDP port, as the settings use them.
uint16_t BPM_GetTCPServerPort(int server);
void BPM_SetTCPServerPort(int server, uint16_t port);
uint16_t BPM_GetUDPPort();
void BPM_SetUDPPort(uint16_t port);
// Serial settings: baud rate in bits per second, parity 0 none 1 odd 2 even, data bits
// 7 or 8, stop bits 1 or 2, flow control (2 hardware handshake).
void BPM_GetTTY(uint32_t* baud, uint32_t* parity, uint32_t* dataBits, uint32_t* stopBits, uint32_t* flow);
void BPM_SetTTY(uint32_t baud, uint32_t parity, uint32_t dataBits, uint32_t stopBits, uint32_t flow);
int BP_UpdateTTY(uint32_t baud, uint32_t parity, uint32_t dataBits, uint32_t stopBits, uint32_t flow);
void BPM_SetSNTP(uint32_t mode, const char* server);
int BP_UpdateSNTP(uint32_t mode, const char* server);
void BPM_GetLoadRunStartupOptions(uint32_t* load, uint32_t* run);
void BPM_SetLoadRunStartupOptions(uint32_t load, uint32_t run);
int BP_UpdateStartupOptions(uint32_t load, uint32_t run);
void BPM_GetOptionFlags(uint32_t* flags);
void BPM_SetOptionFlags(uint32_t flags);
int BP_UpdateOptionFlags(uint32_t flags);
void BPM_GetCalibration(uint32_t* c1, uint32_t* c2, uint32_t* c3);
void BPM_SetCalibration(uint32_t c1, uint32_t c2, uint32_t c3);
int BP_UpdateCalibration(uint32_t c1, uint32_t c2, uint32_t c3);
void BPM_GetDHCPTUNE(uint32_t* t1, uint32_t* t2, uint32_t* t3, uint32_t* t4);
void BPM_SetDHCPTUNE(uint32_t t1, uint32_t t2, uint32_t t3, uint32_t t4);
int BP_UpdateDHCPTUNE(uint32_t t1, uint32_t t2, uint32_t t3, uint32_t t4);
uint32_t BPM_GetSensorEmulation();
uint32_t BP_GetSensorEmulation();
void BPM_SetSensorEmulation(uint32_t sensor);
int BP_UpdateSensorEmulation(uint32_t sensor);
void BPM_GetPortSerial(uint32_t* port, uint32_t* number);
void BPM_SetPortSerial(uint32_t port, uint32_t number);
int BP_UpdatePortSerial(uint32_t port, uint32_t number);
uint32_t BPM_GetActiveJobID();
uint32_t BP_GetActiveJobID();
void BPM_SetActiveJobID(uint32_t id);
int BP_SetActiveJobID(uint32_t id);
uint32_t BPM_NumMipcPorts();
void BPM_SetNumMipcPorts(uint32_t n);     // not kept
void BPM_GetBtnGlobals(uint8_t* enable, uint8_t* trigger);
void BPM_SetBtnGlobals(uint8_t enable, uint8_t trigger);
int BP_UpdateGlobalButton(uint32_t enable, uint32_t trigger);
void BPM_GetSerialNumber(uint32_t* serial);
void BPM_SetSerialNumber(uint32_t serial);   // also the boot line's "o=" field
uint32_t BPM_GetCameraID();
uint32_t BPM_GetCameraId(uint32_t* id);      // reads the digitizer's id and stores it
// Copies at most min(size - 1, 18) characters and terminates.
void BPM_GetHRBPartNumber(char* buffer, int size);
void BPM_SetHRBPartNumber(const char* text);
int BP_UpdateHRBPartNumber(const char* text);
// `size` is the buffer's size: at most min(size - 1, 108) characters, terminated.
void BPM_GetHRBDescription(char* buffer, int size);
void BPM_SetHRBDescription(const char* text);
void BPM_SetHRBInfo(const char* partNumber, const char* description);
int BP_UpdateHRBInfo(const char* partNumber, const char* description);
int BPM_GetOemID();
void BPM_SetOemID(const char* id);
void BPM_GetWebRootDirectory(char* buffer);           // 64 bytes
void BPM_GetWebRootDirFromList(int n, char* buffer);  // entry 0..3
void BPM_SetWebRootDirectory(const char* path);
int BP_UpdateWebRootDirectory(const char* path);
void BPM_GetWebFTPDirectory(char* buffer);            // 256 bytes
void BPM_SetWebFTPDirectory(const char* path);
int BP_UpdateWebFTPDirectory(const char* path);
uint32_t BPM_GetEnableWebFTP();
void BPM_SetEnableWebFTP(uint32_t on);
int BP_UpdateWebFTPEnabled(uint32_t on);
uint32_t BPM_GetWebServerPort();
void BPM_SetWebServerPort(uint32_t port);
int BP_UpdateWebServerPort(uint32_t port);
uint32_t BPM_GetWebPortKCmd();
uint32_t BPM_GetWebPortData();
uint32_t BPM_GetWebPortDiag();
void BPM_SetWebPortKCmd(uint32_t port);
void BPM_SetWebPortData(uint32_t port);
void BPM_SetWebPortDiag(uint32_t port);
int BP_UpdateWebPortKCmd(uint32_t port);
int BP_UpdateWebPortData(uint32_t port);
int BP_UpdateWebPortDiag(uint32_t port);
uint32_t BPM_GetWebServerFTPIP();
void BPM_SetWebServerFTPIP(uint32_t address);
int BP_UpdateWebServerFTPIP(const char* dotted);
uint32_t BPM_GetKbdCountryCode();
void BPM_SetKbdCountryCode(uint32_t code);
int BP_UpdateKBDCountryCode(uint32_t code);
// The keyboard culture name: copies at most 24 characters and the terminator.
void BPM_GetLangCultureName(char* out);
void BPM_SetLangCultureName(const char* name);

// ---- interface flags with the per-model rule ----
int BPM_GetENETActive();
int BPM_GetUARTActive();
int BPM_GetUSBActive();
int BPM_GetCOMEnable();
int BPM_GetRNDISEnable();
int BPM_GetUMSEnable();
int BPM_GetHIDEnable();
int BPM_GetKbdEnable();
int BPM_GetForceUSBNet();
void BPM_SetENETActive(int on);
void BPM_SetUARTActive(int on);
void BPM_SetUSBActive(int on);
void BPM_SetCOMEnable(int on);
void BPM_SetRNDISEnable(int on);
void BPM_SetUMSEnable(int on);
void BPM_SetHIDEnable(int on);
void BPM_SetKbdEnable(int on);
void BPM_SetForceUSBNet(int on);
int BP_UpdateENETActive(int on);
int BP_UpdateUARTActive(int on);
int BP_UpdateUSBActive(int on);
int BP_UpdateCOMEnable(int on);
int BP_UpdateRNDISEnable(int on);
int BP_UpdateUMSEnable(int on);
int BP_UpdateHIDEnable(int on);
int BP_UpdateKBDEnable(int on);
int BP_UpdateForceUSBNetOnEngine(int on);
int IsUARTChangable();
int IsVCOMChangable();

// ---- other device flags ----
int BPM_GetWEBUIEnabled();
void BPM_SetWEBUIEnable(int on);
int BP_UpdateWEBUIEnable(int on);
int BPM_GetGreenFlash();                  // -1 before creation
void BPM_SetGreenFlash(int on);
int BP_UpdateGreenFlash(int on);
int BPM_GetOneTimeNoLoadEnabled();
void BPM_SetOneTimeNoLoadEnable(int on);
int BP_UpdateOneTimeNoLoadEnable(int on);
int BPM_GetOneTimeJobRunEnabled();
void BPM_SetOneTimeJobRunEnable(int on);
int BP_UpdateOneTimeJobRunEnable(int on);
int BPM_GetEIPEnabled();
void BPM_SetEIPEnable(int on);
int BP_UpdateEIPEnable(int on);
int BPM_GetPNIOEnabled();
void BPM_SetPNIOEnable(int on);
int BP_UpdatePNIOEnable(int on);
int BPM_GetEIPByteSwap();
void BPM_SetEIPByteSwap(int on);
int BP_UpdateEIPByteSwap(int on);
int BPM_GetPNIOByteSwap();
void BPM_SetPNIOByteSwap(int on);
int BP_UpdatePNIOByteSwap(int on);
// Device-flags bit 19: the PROFINET firmware download over TCP takes images (0 by default).
int BPM_GetPNIOTcpFlashEnabled();
void BPM_SetPNIOTcpFlashEnable(int on);
int BP_UpdatePNIOTcpFlashEnable(int on);
int BPM_GetSYSDataServiceEnable();
void BPM_SetSYSDataServiceEnable(int on);
int BPM_GetZNVDataServiceEnable();
void BPM_SetZNVDataServiceEnable(int on);
int BPM_ClearDevFlags();
uint32_t BPM_GetDevFlags();

// ---- hardware capabilities ----
uint32_t BPM_GetDevCaps();
int BPM_GetDevCapsHWModel();
void BPM_SetDevCapsHWModel(int model);
int BP_UpdateDevCapsHWModel(int model);
int BPM_GetDevCapsExtIllum();
void BPM_SetDevCapsExtIllum(int illum);
int BP_UpdateDevCapsExtIllum(int illum);
int BPM_GetDevCapsCPUSpeed();
void BPM_SetDevCapsCPUSpeed(int code);
int BP_UpdateDevCapsCPUSpeed(int code);
int BPM_GetDevCapsSensor();               // a camera id: field + 13
void BPM_SetDevCapsSensor(uint32_t cameraId);
int BP_UpdateDevCapsSensor(uint32_t cameraId);
int BPM_GetDevCapsFocus();
void BPM_SetDevCapsFocus(int focus);
int BP_UpdateDevCapsFocus(int focus);
int BPM_GetDevCapsLensDensity();
void BPM_SetDevCapsLensDensity(int density);
int BP_UpdateDevCapsLensDensity(int density);
int BPM_GetDevCapsBusPower();
void BPM_SetDevCapsBusPower(int on);
int BP_UpdateDevCapsBusPower(int on);
int BPM_GetDevCapsFullSpeed();
void BPM_SetDevCapsUsbFullSpeed(int on);
int BP_UpdateDevCapsUsbFullSpeed(int on);
int BPM_GetDevCapsPowerStrobe();
// Only with the factory access code; else the non-zero comparison result.
int BPM_SetDevCapsPowerStrobe(int on, const char* code);
int BP_UpdateDevCapsPowerStrobe(int on, const char* code);
int ValidateSensor();

// ---- whole record and remnants ----
void BPM_GetParams(void* buffer);
void BP_GetParams(void* buffer);
void BPM_SetParams(const void* buffer);   // copies nothing
uint16_t BP_GetBootParamCRC();
int BPM_VersionValid();
void BPM_DeleteJobOnDowngrade();
int BPM_GetFtpBootFlag();
void BPM_SetFtpBootFlag(int flag);
int BP_UpdateFtpBootFlag(int flag);
int BP_BootparamRescue(const char* code);
int SHIFT_CNT(uint32_t mask);             // 0 for a zero mask
char itoh(int n);

// ---- network identity (net_identity.cpp) ----
// Addresses as stored: network byte order, first part in the lowest byte.
uint32_t BPM_GetStaticIP();
uint32_t BPM_GetSubnet();
uint32_t BPM_GetGateway();
void BPM_SetStaticIP(uint32_t address);
void BPM_SetSubnet(uint32_t mask);            // 0 leaves the stored mask
void BPM_SetGateway(uint32_t gateway);
int BP_UpdateIP(const char* ip, const char* subnet, const char* gateway);
int BP_SetIPAddr(uint32_t ip, uint32_t subnet, uint32_t gateway);
// Rewrites the boot line's addresses; the result of the NVRAM write.
int BPM_SetBootline(const char* ip, uint32_t subnet, const char* gateway);
void BPM_UpdateBootline(const char* text);
int BP_UpdateBootline(const char* text);
uint8_t BPM_GetUseDHCP();
void BPM_SetUseDHCP(uint8_t on);
int BP_UpdateDHCP(uint8_t on);
int BP_UpdateDHCPEX(uint8_t on, const char* apipaIp, const char* apipaMask, uint32_t timer);
void BPM_SetAPIPAIP(uint32_t address);
void BPM_SetAPIPASubnet(uint32_t mask);
void BPM_SetAPIPATimer(uint32_t timer);
uint32_t BPM_GetAPIPATimer();
void BPM_SetUseUDPAnnounce(int on);
int BP_UpdateUDPAnnounce(int on);
void BPM_GetConsoleTTY(uint8_t* tty);
int BPM_SetConsoleTTY(int tty);             // 0..6: 0; else -1
int BP_UpdateConsoleTTY(int tty);
// The camera (host) name, at most 19 characters. With sanitise, characters other than
// letters, digits, "." and "-" read as "X".
void BPM_GetCameraName(char* out, int sanitise);
void BPM_GetName(char* out, int size);
void BPM_SetCameraName(const char* name);
// Stores the name and saves.
void BP_UpdateCameraName(const char* name);
void BPM_GetDomain(char* out, int flag = 0);   // at least 80 bytes
void BPM_SetDomain(const char* name);
int BP_UpdateDomainname(const char* name);
void BPM_GetMacAddr(uint8_t* mac);
int BPM_MacAddrIsDefault(const uint8_t* mac);
void BPM_EnetMacAddr(const uint8_t* mac);
int BP_UpdateMacAddr(const uint8_t* mac, const char* code);
void BPM_CreateMacAddress();
void BPM_CreateNetworkName(const uint8_t* mac);
int BP_UpdateSerialNumber(uint32_t serial, const char* code);
int BPM_GetEncryptionKey(uint8_t* key, int* length);
int BPM_GetUserAccountInfo(char* name, char* password);
int BPM_SetUserAccountInfo(const char* name, const char* password);
int BPM_DeleteUserAccountInfo();
int BP_RUA();
int BPM_PasswordCheck();
int IPToString(uint32_t address, char* out);
// The FTP boot password written into the boot line ("pw="): a setting, never printed.
const char* BPM_GetFtpBootPassword();
void BPM_SetFtpBootPassword(const char* password);   // null or empty: the default

// ---- print-outs (bpm_dump.cpp) ----
void BPM_Dump(const char* code);
void BP_Dump(const char* code);
void BP_DumpAll();
void BP_DumpCaps();
void BPM_DumpDevFlags();
void BPM_DumpHWCaps();
void BPM_DumpDefaults();
void BPM_DumpBootline();
void BPM_GetCameraIdString(char* out);
void BPM_GetIlluminationString(char* out);
void BPM_GetPowerStrobeString(char* out);
void BPM_GetSensorTypeString(char* out);
void BPM_GetFocusTypeString(char* out);
void BPM_GetLensDensityString(char* out);
void BPM_GetBusPowerString(char* out);
void BPM_GetFullSpeedString(char* out);
void BPM_GetHWModelString(char* out);
// The factory show code unlocking the full print-out: a setting, default
// "GRUMBLEPODJIX", compared as a whole text.
const char* BPM_FactoryShowCode();
void BPM_SetFactoryShowCode(const char* code);   // null or empty: the default
