/*
 * Loads, validates, repairs and saves the reader's parameter sets, each a RAM_PARA record paired
 * with a decoder-parameter file. Set 0 is a temporary set that is deleted after reading, set 1 the
 * power-on set and set 2 the custom set. gRamPara is the working copy; shadowCustParam holds what
 * this start began with, and the difference decides whether a change needs a restart.
 * InitParameters picks the set at start, and SaveParameters carries out the kind in gbParamReset.
 * A cookie register carries the kind across the software reset, while the boot parameters carry
 * the new communication settings.
 */
#include "settings/param_files.h"

#include "runtime/crc_file.h"
#include "runtime/debug_log.h"
#include "runtime/safe_file.h"
#include "runtime/strings_util.h"
#include "settings/boot_params.h"
#include "settings/diag_record.h"
#include "settings/settings_file.h"
#include "settings/settings_hooks.h"

#include <taskLib.h>

#include "hw/bus.h"

#include <cstdio>
#include <cstring>
#include <string>

// The kind that SaveParameters carries out; it is set before the call, as InitParameters does with
// 9.
uint8_t gbParamReset = 4;
// Remembers whether kind 14 last went to the power-on set (4) or the custom set (5), so that the
// next one takes the other.
uint8_t gbLastParamSwitch = 4;
uint32_t gForceColdBoot = 0;
// Nonzero marks a cold start: it lets InitParameters load a set and repairAtStart rewrite damaged
// files.
uint8_t gbSystemStart = 1;
uint8_t gbProfileValid = 0;

namespace {

// The reset controller's general-purpose register 1 keeps its value through the
// software reboot.
constexpr uint32_t kSrcGpr1 = 0x020D8000u + 0x20u;
RAM_PARA g_scratch;   // a second set being looked at, without touching gRamPara

// Indexed by set number. kDecoderFiles has to keep the same order, since the two files of a set
// are saved and recovered as a pair.
const char* const kParamFiles[3] = {"tmp_params.bin", "power_on_params.bin", "custom_user_params.bin"};
const char* const kDecoderFiles[3] = {"tmp_decoder_params.bin", "power_on_decoder_params.bin",
                                      "custom_user_decoder_params.bin"};

std::string setPath(int set) { return SettingsConfigPath(kParamFiles[set]); }
std::string decoderPath(int set) { return SettingsConfigPath(kDecoderFiles[set]); }

// A hook may be null, so each one is tested before its call.
const SettingsServices& svc() { return gSettingsServices; }

// A text into a fixed field: zero-filled, terminated inside its width.
void putText(char* field, size_t width, const char* text) {
    memset(field, 0, width);
    memcpy(field, text, strnlen(text, width - 1));
}

void greenFlood(int on) {
    if (svc().setGreenFlood) svc().setGreenFlood(on);
}
void aimer(int on) {
    if (svc().targetXLED) svc().targetXLED(on);
}
void saveConfirmation() {
    if (svc().beepLoopDelay) svc().beepLoopDelay(1000, 5000);
}
void updateRanges() {
    if (svc().updateParamDefltAndRangePerHW) svc().updateParamDefltAndRangePerHW();
}

// What a loaded record needs before the rest of the firmware indexes with it.
void finishLoad() {
    RamParaClampIndexes(&gRamPara);
    updateRanges();
}

uint32_t toBootAddress(uint32_t parsed) {   // first part from the top byte to the lowest
    return ((parsed >> 24) & 0xFF) | ((parsed >> 8) & 0xFF00) | ((parsed << 8) & 0xFF0000) | (parsed << 24);
}

void bootAddressToText(uint32_t a, char* out) {
    snprintf(out, 16, "%u.%u.%u.%u", a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF, (a >> 24) & 0xFF);
}

// Meant for a record that was refused; the size word is what remains once reading, format and CRC
// are ruled out.
const char* invalidReason(bool read, bool crcOk, const RAM_PARA& r) {
    if (!read) return "missing, unreadable or short";
    if (crcOk && (r.header.format1 != kRamParaFormat1 || r.header.format2 != kRamParaFormat2))
        return "another format";
    if (!crcOk) return "bad CRC";
    return "bad size word";
}

}  // namespace

const char* ParamSetFileName(int set) { return (set >= 0 && set <= 2) ? kParamFiles[set] : nullptr; }
const char* ParamSetDecoderFileName(int set) { return (set >= 0 && set <= 2) ? kDecoderFiles[set] : nullptr; }

// --- one set ---------------------------------------------------------------------------

namespace {

bool decoderFileWhole(const char* path) { return crcFile::IsValid(path); }

// A save that a reset interrupted leaves the set's two files as the old or the new
// pair once this has run.
void recoverSet(int set) {
    SafeFilePairRecover(setPath(set).c_str(), decoderPath(set).c_str(), decoderFileWhole);
}

// Reads the set's parameter file only (its decoder parameters are not touched): true
// when the whole record was read.
bool readRecord(int set, void* buffer, uint32_t length) {
    // Recovery comes before the read, so that an interrupted save is settled and the record
    // belongs to the same pair as the decoder file loaded later.
    recoverSet(set);
    long n = SettingsReadFile(setPath(set).c_str(), buffer, length);
    // A short file counts as unread. Testing n > 0 before the cast keeps a negative result from
    // turning into a large unsigned number.
    return n > 0 && static_cast<uint32_t>(n) == length;
}

bool readValidRecord(int set, RAM_PARA* r) { return readRecord(set, r, kRamParaSize) && RamParaIsValid(r); }

// Names and loads the set's decoder-parameter file; true when it was loaded (or there
// is no engine configuration to load).
bool loadDecoderOf(int set) {
    std::string dec = decoderPath(set);
    if (svc().setDecoderParameterFile) svc().setDecoderParameterFile(dec.c_str());
    // Without the hook the answer is true, so that repairAtStart does not take the file for
    // damaged.
    return svc().readDecoderParameters ? svc().readDecoderParameters(dec.c_str()) != 0 : true;
}

// At a cold start the files of the set in force are made whole again: a parameter set
// whose decoder-parameter file was lost gets it back from the configuration the reader
// now runs with, and a damaged custom set is rebuilt from the power-on set in force.
void repairAtStart(int set, bool decoderLoaded) {
    if (!gbSystemStart || set == 0) return;
    if (!decoderLoaded && svc().writeDecoderParameters) {
        DebugWndMsg(DBG_WARN, "Decoder parameter file %s damaged, rewritten\r\n", kDecoderFiles[set]);
        std::string dec = decoderPath(set);
        svc().writeDecoderParameters(dec.c_str());
    }
    // The power-on set is in gRamPara at this point, so WriteUserParam(2) saves its content as the
    // custom set.
    if (set == 1 && !readValidRecord(2, &g_scratch)) {
        DebugWndMsg(DBG_WARN, "Parameter file %s damaged, rebuilt from %s\r\n", kParamFiles[2], kParamFiles[1]);
        WriteUserParam(2);
    }
}

}  // namespace

int WriteUserParam(uint8_t set) {
    if (set > 2) return 0;
    // The temporary set is left out: SaveParameters writes it with the settings in force while the
    // boot parameters already hold the new ones, and copying here would overwrite those.
    if (set == 1 || set == 2) CopygRamParaToBootParams();
    RamParaPrepareForSave(&gRamPara);
    // The two files are one save: both are written under their temporary names, then
    // the parameter file is renamed (the commit) and then the decoder file.
    std::string par = setPath(set), dec = decoderPath(set);
    bool ok = SafeFileWriteTemp(par.c_str(), &gRamPara, kRamParaSize) == 1;
    if (ok && svc().writeDecoderParameters) ok = svc().writeDecoderParameters(SafeFileTempPath(dec.c_str()).c_str()) != 0;
    if (ok) ok = SafeFileCommit(par.c_str()) != 0;
    if (!ok) {
        // The parameter file has not been committed at this point, so dropping the temporary files
        // leaves the old pair in force.
        SafeFilePairDiscard(par.c_str(), dec.c_str());
        DebugWndMsg(DBG_ERROR, "Unable to write parameter file %s\r\n", kParamFiles[set]);
        return 0;
    }
    // The save counts as done from the previous commit on, so this result is not tested. A reset
    // between the two renames is settled by recoverSet before the next read.
    SafeFileCommit(dec.c_str());
    // Counted once the files are in place, so the counters tell real writes.
    if (set == 1) ++gRamDiags.powerOnWrites;
    if (set == 2) ++gRamDiags.backupWrites;
    return 1;
}

// Returns 1 for a record of the requested length; format and CRC are not checked here. The decoder
// parameters are loaded even when the record could not be read.
int ReadUserParamFromFlash(uint8_t set, void* buffer, uint32_t length) {
    if (set > 2) return 0;
    int ok = readRecord(set, buffer, length) ? 1 : 0;
    loadDecoderOf(set);
    if (set == 0) {
        remove(setPath(0).c_str());
        remove(decoderPath(0).c_str());
    }
    return ok;
}

// Puts the defaults into gRamPara once and writes that record to set 1 and, on request, to set 2.
// The lights are left on at the end; InitUserParam turns them off after its call.
void NukePowerOnWithDefaultSettings(int resetCommunication, int alsoCustom) {
    greenFlood(1);
    aimer(1);
    DefaultUserParam(1, resetCommunication);
    WriteUserParam(1);
    if (alsoCustom) WriteUserParam(2);
    if (!resetCommunication) CopygRamParaToBootParams();
    BPM_SaveToFlash();
    // The flashing is only feedback for a person at the reader.
    if (svc().setGreenFlood || svc().targetXLED) {
        // Four rounds of two 300-tick waits hold the caller for 2400 ticks; with neither light
        // hook present the wait is left out.
        for (int k = 0; k < 4; ++k) {
            greenFlood(0);
            aimer(0);
            taskDelay(300);
            greenFlood(1);
            aimer(1);
            taskDelay(300);
        }
    }
}

void InitUserParam(uint8_t set) {
    if (set > 2) return;
    if (set == 2) {
        InitUserBackupParam();
        return;
    }
    // The record goes straight into gRamPara, because its header is examined further down even
    // when the record is refused.
    bool read = readRecord(set, &gRamPara, kRamParaSize);
    bool crcOk = read && gRamPara.header.crc == CalculateCRCRamPara();
    if (read && RamParaIsValid(&gRamPara)) {
        bool decoder = loadDecoderOf(set);
        if (set == 0) {
            remove(setPath(0).c_str());
            remove(decoderPath(0).c_str());
        }
        finishLoad();
        repairAtStart(set, decoder);
        return;
    }
    DebugWndMsg(DBG_WARN, "Parameter file %s not used: %s\r\n", kParamFiles[set],
                invalidReason(read, crcOk, gRamPara));

    if (set == 0) {
        // A damaged temporary set says nothing about the saved sets: start as a
        // normal cold start would.
        remove(setPath(0).c_str());
        remove(decoderPath(0).c_str());
        // This recursion is one level deep, since set 1 does not enter this branch.
        InitUserParam(1);
        return;
    }

    // Communication is kept from the record where the file was a sound record of
    // another format, or a damaged one of the right size.
    bool formatBad = gRamPara.header.format1 != kRamParaFormat1 || gRamPara.header.format2 != kRamParaFormat2;
    // Worked out before gRamPara is overwritten below. A short read makes it false, and the
    // defaults then reset communication as well.
    bool keepComm = read && ((crcOk && formatBad) || (!crcOk && gRamPara.header.size == kRamParaSize));

    greenFlood(1);
    if (readValidRecord(2, &g_scratch)) {
        // The custom set stands in, with its own decoder parameters; at a cold start
        // the pair becomes the power-on set again.
        aimer(1);
        gRamPara = g_scratch;
        bool decoder = loadDecoderOf(2);
        finishLoad();
        aimer(0);
        if (gbSystemStart) {
            // set is 1 here, because 0 and 2 have returned above. The confirmation is given only
            // when the write succeeded.
            if (WriteUserParam(set)) saveConfirmation();
            repairAtStart(2, decoder);
        }
    } else {
        // Nothing valid is left: defaults over this set, and over the custom set,
        // which was found invalid as well; the default decoder parameters go with them.
        NukePowerOnWithDefaultSettings(keepComm ? 0 : 1, 1);
        finishLoad();
        aimer(0);
    }
    greenFlood(0);
}

// Candidates are read into g_scratch and copied over after validation, so a refused file does not
// disturb gRamPara.
void InitUserBackupParam() {
    if (readValidRecord(2, &g_scratch)) {
        gRamPara = g_scratch;
        loadDecoderOf(2);
        finishLoad();
        return;
    }
    DebugWndMsg(DBG_WARN, "Parameter file %s not used, rebuilding it\r\n", kParamFiles[2]);
    if (readValidRecord(1, &g_scratch)) {
        gRamPara = g_scratch;
        loadDecoderOf(1);
    } else {
        // Only a valid power-on set may stand in for the custom one; otherwise the
        // defaults, with what this boot runs with.
        DefaultUserParam(1, 1);
        // Replaces the default name, communication settings and interface switches with those of
        // the boot parameters.
        CopyBootParamsTogRamPara();
    }
    finishLoad();
    if (WriteUserParam(2)) saveConfirmation();
}

// --- defaulting --------------------------------------------------------------------------

void DefaultUserParam(int writeDecoderDefaults, int resetCommunication) {
    // Copied aside first, because the defaulting below works on gRamPara itself.
    COM_SETTINGS com = gRamPara.com;
    char name[sizeof gRamPara.customerName];
    memcpy(name, gRamPara.customerName, sizeof name);
    uint8_t optimizing = gRamPara.optimizingState;
    uint8_t training = gRamPara.trainingState;

    updateRanges();
    if (svc().defaultAllCustomerCommand) {
        svc().defaultAllCustomerCommand();
    } else {
        RamParaLoadDefaults(&gRamPara);
        // A finished optimizing or training pass is undone by the engine on its
        // next image.
        gRamPara.optimizingState = optimizing == 1 ? 2 : 0;
        gRamPara.trainingState = training == 1 ? 2 : 0;
    }
    // Each entry gets the camera settings just defaulted, not the ones it had before.
    for (CFGDB_ENTRY& e : gRamPara.cfgDb) e.camera = gRamPara.camera;
    if (!resetCommunication) {
        gRamPara.com = com;
        memcpy(gRamPara.customerName, name, sizeof name);
    }
    // The default decoder file goes under the power-on name, whichever set the caller saves
    // afterwards.
    if (writeDecoderDefaults && svc().writeDefaultDecoderParameters)
        svc().writeDefaultDecoderParameters(decoderPath(1).c_str());
}

// --- cold-boot settings and the boot parameters --------------------------------------

int Need_ColdBoot_To_Take_Effect() {
    const RAM_PARA& a = gRamPara;
    const RAM_PARA& b = shadowCustParam;
    if (a.com.baud != b.com.baud || a.com.dataBits != b.com.dataBits || a.com.parity != b.com.parity ||
        a.com.stopBits != b.com.stopBits)
        return 1;
    if (a.com.dhcpStatus != b.com.dhcpStatus) return 1;
    // Addresses count only with DHCP off; with it on in both records, a changed static address
    // asks for no restart. strncmp stops at the field width, so a field without a terminator is
    // compared correctly.
    if (a.com.dhcpStatus == 0 &&
        (strncmp(a.com.ipAddress, b.com.ipAddress, sizeof a.com.ipAddress) != 0 ||
         strncmp(a.com.subnet, b.com.subnet, sizeof a.com.subnet) != 0 ||
         strncmp(a.com.gateway, b.com.gateway, sizeof a.com.gateway) != 0))
        return 1;
    if (a.com.tcpPort1 != b.com.tcpPort1 || a.com.tcpPort2 != b.com.tcpPort2) return 1;
    if (a.imageStorageStatus != 0 && a.maxRamDrvSize != b.maxRamDrvSize) return 1;
    if (a.protocol.hidInStatus != b.protocol.hidInStatus || a.protocol.keyboardInStatus != b.protocol.keyboardInStatus ||
        a.protocol.usbVcomStatus != b.protocol.usbVcomStatus || a.protocol.uartStatus != b.protocol.uartStatus)
        return 1;
    return 0;
}

// Translates the codes of the record into real values and sets the boot parameters only where they
// differ, so that an unchanged block causes no flash write.
void SetBootParmsCOMsettings(COM_SETTINGS block) {
    static const uint32_t kBauds[10] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    // The code is an index: 8 gives 115200, and so does any code of 10 or more.
    // GetBootParmsCOMsettings has its own copy of the table, which must stay the same.
    uint32_t baud = block.baud < 10 ? kBauds[block.baud] : 115200;
    uint32_t data = block.dataBits == 0 ? 7 : 8;
    uint32_t parity = (block.parity == 1 || block.parity == 2) ? block.parity : 0;
    uint32_t stop = block.stopBits == 1 ? 2 : 1;
    bool changed = false, addressChanged = false;

    uint32_t oBaud, oParity, oData, oStop, oFlow;
    BPM_GetTTY(&oBaud, &oParity, &oData, &oStop, &oFlow);
    if (oBaud != baud || oParity != parity || oData != data || oStop != stop) {
        // Flow control is not taken from the block, so the value just read is written back.
        BPM_SetTTY(baud, parity, data, stop, oFlow);
        changed = true;
    }
    uint8_t dhcp = block.dhcpStatus == 1 ? 1 : 0;
    if (BPM_GetUseDHCP() != dhcp) {
        BPM_SetUseDHCP(dhcp);
        changed = true;
    }
    struct {
        const char* text;
        size_t width;
        uint32_t (*get)();
        void (*set)(uint32_t);
    } const addrs[3] = {{block.ipAddress, sizeof block.ipAddress, BPM_GetStaticIP, BPM_SetStaticIP},
                        {block.subnet, sizeof block.subnet, BPM_GetSubnet, BPM_SetSubnet},
                        {block.gateway, sizeof block.gateway, BPM_GetGateway, BPM_SetGateway}};
    for (const auto& a : addrs) {
        // One byte longer than the 16-byte field and zeroed, so a completely filled field still
        // ends in a terminator.
        char text[17] = {};
        memcpy(text, a.text, a.width);
        uint32_t parsed;
        // Text that does not parse leaves the stored address as it is.
        if (!atoipaddr(text, &parsed)) continue;
        uint32_t v = toBootAddress(parsed);
        if (v != a.get()) {
            a.set(v);
            changed = addressChanged = true;
        }
    }
    if (BPM_GetTCPServerPort(1) != block.tcpPort1) {
        BPM_SetTCPServerPort(1, block.tcpPort1);
        changed = true;
    }
    if (BPM_GetTCPServerPort(2) != block.tcpPort2) {
        BPM_SetTCPServerPort(2, block.tcpPort2);
        changed = true;
    }
    bool udp = false;
    // The port does not come from the block: 30717 is enforced here, and a different stored value
    // is enough to cause a save.
    if (BPM_GetUDPPort() != 30717) {
        BPM_SetUDPPort(30717);
        udp = true;
    }
    if (udp || changed) {
        BPM_SaveToFlash();
        if (addressChanged) {
            char ip[17] = {}, gw[17] = {};
            memcpy(ip, block.ipAddress, sizeof block.ipAddress);
            memcpy(gw, block.gateway, sizeof block.gateway);
            BPM_SetBootline(ip, BPM_GetSubnet(), gw);
        }
    }
}

// Any nonzero switch counts as on. The culture name in the block is not written to the boot
// parameters, although GetBootParmsProtocolSettings reads it from them.
void SetBootParmsProtSettings(PROTOCOL_SETTINGS block) {
    bool changed = false;
    struct {
        uint8_t want;
        int (*get)();
        void (*set)(int);
    } const sw[4] = {{block.hidInStatus, BPM_GetHIDEnable, BPM_SetHIDEnable},
                     {block.keyboardInStatus, BPM_GetKbdEnable, BPM_SetKbdEnable},
                     {block.usbVcomStatus, BPM_GetCOMEnable, BPM_SetCOMEnable},
                     {block.uartStatus, BPM_GetUARTActive, BPM_SetUARTActive}};
    for (const auto& s : sw) {
        int want = s.want ? 1 : 0;
        if (s.get() != want) {
            s.set(want);
            changed = true;
        }
    }
    if (changed) BPM_SaveToFlash();
}

void GetBootParmsCOMsettings(COM_SETTINGS* block) {
    static const uint32_t kBauds[10] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    uint32_t baud, parity, data, stop, flow;
    BPM_GetTTY(&baud, &parity, &data, &stop, &flow);
    // A rate missing from the table ends as code 0, which is 600; for the same reason the loop can
    // start at 1.
    block->baud = 0;
    for (uint8_t k = 1; k < 10; ++k) {
        if (kBauds[k] == baud) block->baud = k;
    }
    block->dataBits = data == 7 ? 0 : 1;
    block->parity = (parity == 1 || parity == 2) ? static_cast<uint8_t>(parity) : 0;
    block->stopBits = stop == 2 ? 1 : 0;
    block->dhcpStatus = BPM_GetUseDHCP();
    // The whole field is cleared because the formatter writes only the text and its terminator;
    // older bytes would otherwise stay behind it.
    memset(block->ipAddress, 0, sizeof block->ipAddress);
    memset(block->subnet, 0, sizeof block->subnet);
    memset(block->gateway, 0, sizeof block->gateway);
    bootAddressToText(BPM_GetStaticIP(), block->ipAddress);
    bootAddressToText(BPM_GetSubnet(), block->subnet);
    bootAddressToText(BPM_GetGateway(), block->gateway);
    block->tcpPort1 = BPM_GetTCPServerPort(1);
    block->tcpPort2 = BPM_GetTCPServerPort(2);
}

void GetBootParmsProtocolSettings(PROTOCOL_SETTINGS* block) {
    block->hidInStatus = static_cast<uint8_t>(BPM_GetHIDEnable());
    block->keyboardInStatus = static_cast<uint8_t>(BPM_GetKbdEnable());
    char culture[32] = {};
    BPM_GetLangCultureName(culture);
    putText(block->cultureName, sizeof block->cultureName, culture);
    block->usbVcomStatus = static_cast<uint8_t>(BPM_GetCOMEnable());
    block->uartStatus = static_cast<uint8_t>(BPM_GetUARTActive());
}

void CopygRamParaToBootParams() {
    char name[32] = {};
    BPM_GetCameraName(name, 0);
    // One byte longer than the field, so that strcmp finds a terminator even when the name fills
    // it.
    char mine[sizeof gRamPara.customerName + 1] = {};
    memcpy(mine, gRamPara.customerName, sizeof gRamPara.customerName);
    if (strcmp(name, mine) != 0) BP_UpdateCameraName(mine);
    SetBootParmsCOMsettings(gRamPara.com);
    SetBootParmsProtSettings(gRamPara.protocol);
}

void CopyBootParamsTogRamPara() {
    char name[32] = {};
    BPM_GetCameraName(name, 0);
    putText(gRamPara.customerName, sizeof gRamPara.customerName, name);
    GetBootParmsCOMsettings(&gRamPara.com);
    GetBootParmsProtocolSettings(&gRamPara.protocol);
}

// --- save kinds ----------------------------------------------------------------------------

void SaveParameters() {
    // Works in three steps: change or save the sets for this kind, answer the host, then prepare
    // the boot parameters and restart if needed. The answer goes before the reset, which could cut
    // it off.
    uint8_t kind = gbParamReset;
    bool failed = false;
    bool restart = false;
    auto write = [&failed](uint8_t set) {
        int ok = WriteUserParam(set);
        if (!ok) failed = true;
        return ok;
    };
    auto factory = [&failed] {
        // factSave reports success with 0; a missing hook counts as a failed save.
        if (svc().factSave && svc().factSave() == 0) {
            saveConfirmation();
        } else {
            failed = true;
        }
    };

    switch (kind) {
    case 1: case 17:
        DefaultUserParam(1, 1);
        if (write(1)) saveConfirmation();
        break;
    // Nothing is loaded or saved: the settings already in gRamPara go on to the restart check.
    case 2: case 15:
        break;
    case 3:
        // Defaults in RAM only: the saved set keeps its decoder parameters with it, so
        // that a restart without a save brings the whole saved set back.
        DefaultUserParam(0, 0);
        break;
    case 4:
        InitUserParam(1);
        break;
    case 5:
        InitUserBackupParam();
        break;
    case 6: case 16: case 18:
        if (write(1)) saveConfirmation();
        break;
    case 7:
        // The custom set is written only if the power-on set was, and the confirmation needs both.
        if (write(1) && write(2)) saveConfirmation();
        break;
    case 8:
        DefaultUserParam(1, 0);
        if (write(1)) saveConfirmation();
        break;
    case 9:
        InitUserBackupParam();
        if (write(1)) saveConfirmation();
        break;
    case 10:
        if (write(1)) saveConfirmation();
        // Set after the write, so the 5 is in RAM and not in the file just saved.
        gRamPara.protocol.reserved780 = 5;
        break;
    case 11: case 12: case 13:
        factory();
        break;
    case 14:
        if (gbLastParamSwitch == 4) {
            // kind is rewritten along with the memory, so the code below treats this as a plain 4
            // or 5. Left at 14, it would miss the case that writes the temporary set and the
            // cookie.
            gbLastParamSwitch = kind = 5;
            InitUserBackupParam();
        } else if (gbLastParamSwitch == 5) {
            gbLastParamSwitch = kind = 4;
            InitUserParam(1);
        } else {
            DefaultUserParam(0, 1);
        }
        break;
    case 19: case 20:
        // 19 resets communication and 20 keeps it; both restart whatever the comparison of the
        // records says.
        DefaultUserParam(1, kind == 19 ? 1 : 0);
        if (write(1)) saveConfirmation();
        gForceColdBoot = 1;
        restart = true;
        break;
    default:
        DefaultUserParam(0, 1);
        break;
    }
    gbParamReset = kind;

    int cold = restart ? 1 : (gForceColdBoot ? 1 : Need_ColdBoot_To_Take_Effect());
    // A host must not take a failed save for a done one.
    char answer[16];
    // A failed save answers "<A?/-1>"; otherwise 1 says that the settings need a restart and 0
    // that they do not.
    int len = snprintf(answer, sizeof answer, "<A?/%d>", failed ? -1 : cold);
    if (svc().sendAnswer) svc().sendAnswer(answer, len);

    if (Need_ColdBoot_To_Take_Effect()) {
        switch (kind) {
        case 2: case 3: case 4: case 5: {
            // Nothing was saved: the boot parameters take the new settings for the next
            // boot, the temporary set keeps the ones in force.
            COM_SETTINGS com = gRamPara.com;
            PROTOCOL_SETTINGS prot = gRamPara.protocol;
            // Has to run before CopygRamParaToBootParams, which overwrites these values with the
            // new ones. Starting from copies of the blocks keeps fields that the getters do not
            // fill, such as reserved780.
            GetBootParmsCOMsettings(&com);
            GetBootParmsProtocolSettings(&prot);
            CopygRamParaToBootParams();
            gRamPara.com = com;
            gRamPara.protocol = prot;
            // gRamPara now holds the old communication settings and the boot parameters the new
            // ones; InitParameters exchanges them after the restart.
            WriteUserParam(0);
            // Kinds 2 to 5 in the cookie tell InitParameters that a temporary set is waiting.
            setSoftResetCookie(kind);
            break;
        }
        case 18:
            CopygRamParaToBootParams();
            CopygRamParaToBootParams();
            // Kind 18 does not restart; the new values stay in the boot parameters for the next
            // start.
            cold = 0;
            break;
        default:
            CopygRamParaToBootParams();
            break;
        }
    }
    if (cold && svc().reset) svc().reset();
}

// --- start -------------------------------------------------------------------------------

void InitParameters() {
    if (gbSystemStart) {
        uint32_t cookie = getSoftResetCookie();
        gbLastParamSwitch = 4;
        if (svc().factIdentityFromBootParams) svc().factIdentityFromBootParams();
        gbProfileValid = 1;
        if (svc().clearDiagVars) svc().clearDiagVars();
        LoadDiagnosticsFromFlash();

        uint32_t low = cookie & 0xF;
        // The low four bits are the kind left by SaveParameters. With any other value the power-on
        // set is loaded.
        if (low >= 2 && low <= 5) {
            InitUserParam(0);
            // The temporary set carries the communication settings from before the restart. They
            // are put aside here, because the next copy replaces them in gRamPara.
            shadowCustParam.com = gRamPara.com;
            // Copies hidInStatus through uartStatus; the + 1 takes in uartStatus itself, which is
            // one byte.
            memcpy(&shadowCustParam.protocol.hidInStatus, &gRamPara.protocol.hidInStatus,
                   offsetof(PROTOCOL_SETTINGS, uartStatus) - offsetof(PROTOCOL_SETTINGS, hidInStatus) + 1);
            // The order matters: the new settings are fetched from the boot parameters before the
            // two calls below put the earlier ones back there. The reader then runs with the new
            // values while the boot parameters hold the old ones again.
            CopyBootParamsTogRamPara();
            SetBootParmsCOMsettings(shadowCustParam.com);
            SetBootParmsProtSettings(shadowCustParam.protocol);
            // From here the shadow equals the running settings, the base for
            // Need_ColdBoot_To_Take_Effect.
            shadowCustParam = gRamPara;
            if (svc().addSoftRestart) svc().addSoftRestart(1);
            --gRamDiags.powerUps;
        } else {
            InitUserParam(1);
            shadowCustParam = gRamPara;
            // The loaded record leads here: boot parameters that differ are brought into line with
            // it.
            SetBootParmsCOMsettings(shadowCustParam.com);
            SetBootParmsProtSettings(shadowCustParam.protocol);
            if (svc().addSoftRestart) svc().addSoftRestart(0);
        }
    } else if (svc().addSoftRestart) {
        svc().addSoftRestart(1);
    }

    ++gRamDiags.totalResets;

    // Restore at power-up: the button held through all 40 samples makes the custom
    // set the power-on set.
    if (gRamPara.buttonDefault != 0 && gRamPara.buttonMode == 1 && svc().getButton) {
        bool held = true;
        for (int k = 0; k < 40 && held; ++k) {
            taskDelay(1);
            // The first sample with the button released ends the loop, so a short press does not
            // restore anything.
            held = svc().getButton() != 0;
        }
        if (svc().statusLedsOff) svc().statusLedsOff();
        if (held) {
            for (int step = 0; step < 40; ++step) {
                // Progress runs from 0 to 97, since 39 * 25 / 10 is 97 in integer division.
                if (svc().statusLedsProgress) svc().statusLedsProgress(step * 25 / 10);
                taskDelay(1);
            }
            gbParamReset = 9;
            SaveParameters();
            if (svc().greenFloodDuration) svc().greenFloodDuration(200);
            gbParamReset = 0;
        }
    }

    // Cleared after use, so that a later reset does not look for a temporary set that has been
    // deleted.
    setSoftResetCookie(0);
    if (svc().applyIllumination) svc().applyIllumination();
    bUpdateDiagFlash();
}

// --- small accessors ------------------------------------------------------------------------

void ForceColdBootOnReset() { gForceColdBoot = 1; }
uint32_t getSoftResetCookie() { return hwRead32(kSrcGpr1); }
void setSoftResetCookie(uint32_t value) { hwWrite32(kSrcGpr1, value); }

int GetFocusDefault(uint16_t* distance, uint8_t* units) {
    uint8_t lock = 255, u = 255;
    uint16_t d = 0xFFFF;
    if (svc().factFocus && svc().factFocus(&lock, &u, &d)) {
        // A lock of 1 is accepted with whatever distance came back. Otherwise all three values
        // must differ from their start marks: lock 0, distance 150 and units 1 pass, while a
        // distance of 0xFFFF leads to the fallback of 102 and a return of 0.
        if (lock == 1 || (lock != 255 && d != 0xFFFF && u != 255)) {
            *distance = d;
            *units = u;
            return 1;
        }
    }
    *distance = 102;
    *units = 0;
    return 0;
}

namespace {
int copyText(char* out, const char* field) {
    // out needs 16 bytes. The last one is forced to zero, so at most 15 characters come back, and
    // their number is returned.
    memcpy(out, field, 16);
    out[15] = 0;
    return static_cast<int>(strlen(out));
}
int parseText(const char* field, uint8_t out[4]) {
    char text[17] = {};
    memcpy(text, field, 16);
    uint32_t v;
    int ok = atoipaddr(text, &v);
    if (ok) {
        out[0] = static_cast<uint8_t>(v >> 24);
        out[1] = static_cast<uint8_t>(v >> 16);
        out[2] = static_cast<uint8_t>(v >> 8);
        out[3] = static_cast<uint8_t>(v);
    }
    return ok;
}
void formatText(char* field, const uint8_t in[4]) {
    char text[20];
    // Each part is at most 255, so the longest text has 15 characters and fits the 16-byte field
    // with its terminator.
    snprintf(text, sizeof text, "%hd.%hd.%hd.%hd", static_cast<short>(in[0]), static_cast<short>(in[1]),
             static_cast<short>(in[2]), static_cast<short>(in[3]));
    putText(field, 16, text);
}
}  // namespace

int GetNovramIPv4AddrStr(char* out) { return copyText(out, gRamPara.com.ipAddress); }
int GetNovramIPv4SubnetStr(char* out) { return copyText(out, gRamPara.com.subnet); }
int GetNovramIPv4GatewStr(char* out) { return copyText(out, gRamPara.com.gateway); }
int GetNovramIPv4Addr(uint8_t out[4]) { return parseText(gRamPara.com.ipAddress, out); }
int GetNovramIPv4Subnet(uint8_t out[4]) { return parseText(gRamPara.com.subnet, out); }
int GetNovramIPv4Gatew(uint8_t out[4]) { return parseText(gRamPara.com.gateway, out); }
// The address and DHCP setters change gRamPara alone; boot parameters and files follow with a
// later save.
void SetNovramIPv4Addr(const uint8_t in[4]) { formatText(gRamPara.com.ipAddress, in); }
void SetNovramIPv4Subnet(const uint8_t in[4]) { formatText(gRamPara.com.subnet, in); }
void SetNovramIPv4Gatew(const uint8_t in[4]) { formatText(gRamPara.com.gateway, in); }
void SetNovramDHCPstatus(uint8_t on) { gRamPara.com.dhcpStatus = on; }
void LoadProfileModule() { gbProfileValid = 1; }
// The three erase functions touch no storage; the 0 is a fixed answer.
int EraseDiagSec0() { return 0; }
int EraseDiagSec1() { return 0; }
void EraseProfile() {}
