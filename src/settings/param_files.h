// The parameter sets on the card: loading at start and after a soft reset, recovery of
// damaged or foreign files, the save kinds of the host, and the settings that only
// take effect at a cold boot (serial port, network, USB functions), kept in step with
// the boot parameters.
//
// Sets, all in "/sd0:0/Config/": 0 temporary "tmp_params.bin", 1 power-on
// "power_on_params.bin", 2 custom "custom_user_params.bin", each with its
// decoder-parameter file. A parameter file is the exact 12,787-byte image of gRamPara.
// Runs on one task at a time: the application start-up, later the process task inside
// the soft reset; nothing here locks.
#pragma once

#include <cstdint>

#include "settings/ram_para.h"

extern uint8_t gbParamReset;        // pending save kind; 4 at start
extern uint8_t gbLastParamSwitch;   // 4 power-on, 5 custom (button parameter switch)
extern uint32_t gForceColdBoot;     // next SaveParameters reports and performs a cold boot
extern uint8_t gbSystemStart;       // 1 from power-up until the end of the application start
extern uint8_t gbProfileValid;      // parameters were loaded at a cold start

// The set's parameter and decoder-parameter file paths; null for another set.
const char* ParamSetFileName(int set);
const char* ParamSetDecoderFileName(int set);

// Writes gRamPara (prepared: reserved bytes zeroed, size word, CRC) as the set, then
// its decoder-parameter file. Set 1 and 2 count their write in the diagnostics record
// and copy the cold-boot settings to the boot parameters. 1 written, 0 failed (the old
// file stays as it was) or any other set.
int WriteUserParam(uint8_t set);

// Reads the set's file into buffer: 1 when exactly length bytes (more than 0) were
// read. The set's decoder-parameter file is named and loaded whatever the result; the
// temporary set's two files are deleted after reading (used once).
int ReadUserParamFromFlash(uint8_t set, void* buffer, uint32_t length);

// Loads and validates a set into gRamPara, recovering from what is still valid: an
// invalid power-on set is replaced by a valid custom set (written over it at a cold
// start), and only when that is invalid too are both rewritten with defaults; an
// invalid temporary set falls back to the power-on set. A valid file is never
// overwritten because another one was bad. Indexed values are clamped after loading.
void InitUserParam(uint8_t set);

// Loads and validates the custom set; when it is invalid it is rebuilt from a valid
// power-on set, else from the defaults (with the boot parameters' communication).
void InitUserBackupParam();

// Defaults over the power-on set (and the custom set), with LED feedback.
void NukePowerOnWithDefaultSettings(int resetCommunication, int alsoCustom);

// Customer defaulting of the whole record; without communication reset the record
// keeps its COM_SETTINGS and customer name. With writeDecoderDefaults, the built-in
// decoder defaults go to "power_on_decoder_params.bin".
void DefaultUserParam(int writeDecoderDefaults, int resetCommunication);

// Executes the save kind in gbParamReset, answers "<A?/%d>" to the port being served
// (1 when a cold boot follows, 0 when not, -1 when a write the kind asked for failed),
// synchronises the cold-boot settings and restarts when needed.
void SaveParameters();

// The load at a cold start (gbSystemStart 1), or the bookkeeping after a soft reset.
void InitParameters();

// 1 when a cold-boot setting of gRamPara differs from shadowCustParam, else 0.
int Need_ColdBoot_To_Take_Effect();

void CopygRamParaToBootParams();
void CopyBootParamsTogRamPara();
void SetBootParmsCOMsettings(COM_SETTINGS block);
void SetBootParmsProtSettings(PROTOCOL_SETTINGS block);
void GetBootParmsCOMsettings(COM_SETTINGS* block);
void GetBootParmsProtocolSettings(PROTOCOL_SETTINGS* block);

void ForceColdBootOnReset();
// The reset controller's general-purpose register that survives the soft reboot.
uint32_t getSoftResetCookie();
void setSoftResetCookie(uint32_t value);

// The factory focus default: 1 with the locked or stored distance and units, else 0
// with 102 mm.
int GetFocusDefault(uint16_t* distance, uint8_t* units);

// Address accessors over the record's K126 texts.
int GetNovramIPv4AddrStr(char* out);
int GetNovramIPv4SubnetStr(char* out);
int GetNovramIPv4GatewStr(char* out);
int GetNovramIPv4Addr(uint8_t out[4]);
int GetNovramIPv4Subnet(uint8_t out[4]);
int GetNovramIPv4Gatew(uint8_t out[4]);
void SetNovramIPv4Addr(const uint8_t in[4]);
void SetNovramIPv4Subnet(const uint8_t in[4]);
void SetNovramIPv4Gatew(const uint8_t in[4]);
void SetNovramDHCPstatus(uint8_t on);
void LoadProfileModule();
int EraseDiagSec0();
int EraseDiagSec1();
void EraseProfile();
