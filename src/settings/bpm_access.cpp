// Accessors of the boot parameters: BPM_Get and BPM_Set change RAM under the mutex,
// BP_Update adds the save.
#include "settings/bpm_internal.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "board/boot_line.h"
#include "board/nvram.h"
#include "settings/bpm_hooks.h"

namespace {

// Which interface flags a user may change, per model.
enum Column { COL_ENET, COL_UART, COL_USB, COL_RNDIS, COL_VCOM, COL_UMS, COL_HID, COL_KBD, COL_NINTH };
// Rows are hardware models 0 to 3 and columns follow the Column enum, so both orders must stay in
// step. Model 2, for example, may change UART, VCOM, UMS, HID and KBD, while ENET, USB and RNDIS
// are locked.
const uint32_t ParamCanBeChanged[4][9] = {
    {1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 0, 0, 1, 1, 1, 1, 0},
    {0, 1, 0, 0, 1, 1, 1, 1, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Decides whether a ruled setter may go on. A non-zero bSettingDefaultValue bypasses the table, so
// values can then be written on every model; otherwise a model outside 0 to 3 is refused like a 0
// in the table, with a console message.
bool mayChange(Column c) {
    if (bSettingDefaultValue) return true;
    int model = BPM_GetDevCapsHWModel();
    if (model >= 0 && model <= 3 && ParamCanBeChanged[model][c]) return true;
    printf("Changes to this parameter are not allowed!\n\r");
    return false;
}

// The argument has no effect: the save also runs after a setter has refused the change, so the
// result speaks only for the file, not for the flag.
int saveIf(bool) { return BPM_SaveToFlash(); }

// Clears the whole field before copying, so no tail of a longer old text stays in the record and a
// null src simply empties it. maxChars must not exceed width; when the two are equal, a
// full-length text is stored without a terminator and the reader has to add one. src must not
// point into dst, which is wiped first.
void copyText(char* dst, size_t width, const char* src, size_t maxChars) {
    memset(dst, 0, width);
    if (src) memcpy(dst, src, strnlen(src, maxChars));
}

// Takes the field by reference so that the read itself happens under the mutex; the returned copy
// is made before the lock is released.
template <typename T>
T getLocked(const T& field) {
    BpmLock lk;
    return field;
}

// The value is converted to the field's own type, so a narrower field keeps only what fits it.
template <typename T, typename V>
void setLocked(T& field, V value) {
    BpmLock lk;
    field = static_cast<T>(value);
}

// One interface flag under the model rule.
void setRuled(uint32_t bit, Column c, int on) {
    // A refusal leaves the record untouched and is not reported to the caller, apart from the
    // console message.
    if (!mayChange(c)) return;
    BpmLock lk;
    bpmSetFlag(bit, on != 0);
}

int getFlag(uint32_t bit) {
    BpmLock lk;
    return bpmFlag(bit);
}

// Changes a device flag without asking the model table; any non-zero value sets the bit.
void setFlagRaw(uint32_t bit, int on) {
    BpmLock lk;
    if (on) g_BootParams.devFlags |= bit;
    else g_BootParams.devFlags &= ~bit;
}

}  // namespace

// ---- plain fields ----
uint32_t BPM_GetSpeakerSetting() { return g_BootParams.speakerOn; }
void BPM_SetSpeakerOn(uint32_t on) { setLocked(g_BootParams.speakerOn, on); }
int BP_UpdateSpeakerOn(uint32_t on) {
    BPM_SetSpeakerOn(on);
    return BPM_SaveToFlash();
}
// Tests the created flag without creating the record, so it can be called before creation.
int32_t BPM_GetLaserSetting() { return g_flshIsCreated ? static_cast<int32_t>(g_BootParams.laserOn) : -1; }
void BPM_SetLaserOn(uint32_t on) { setLocked(g_BootParams.laserOn, on); }
int BP_UpdateLaserOn(uint32_t on) {
    BPM_SetLaserOn(on);
    return BPM_SaveToFlash();
}
void BPM_SetPortCommand(uint32_t p) { setLocked(g_BootParams.portCommand, p); }
void BPM_SetPortLossy(uint32_t p) { setLocked(g_BootParams.portLossy, p); }
void BPM_SetPortLossless(uint32_t p) { setLocked(g_BootParams.portLossless, p); }
void BPM_SetPortPLC(uint32_t p) { setLocked(g_BootParams.portPLC, p); }
void BPM_SetPortHeartbeat(uint32_t p) { setLocked(g_BootParams.portHeartbeat, p); }
void BPM_SetPortHeartbeatQuery(uint32_t p) { setLocked(g_BootParams.portHeartbeatQuery, p); }
// A port of 0 means "leave as it is": (0, 0, 0, 9000) changes only the PLC port. The record is
// saved once at the end, even when all four are 0. Storing a 0 takes the single setters.
int BP_UpdatePortsTCP(uint32_t command, uint32_t lossy, uint32_t lossless, uint32_t plc) {
    if (command > 0) BPM_SetPortCommand(command);
    if (lossy > 0) BPM_SetPortLossy(lossy);
    if (lossless > 0) BPM_SetPortLossless(lossless);
    if (plc > 0) BPM_SetPortPLC(plc);
    return BPM_SaveToFlash();
}
int BP_UpdatePortsHeartbeat(uint32_t heartbeat, uint32_t query) {
    if (heartbeat > 0) BPM_SetPortHeartbeat(heartbeat);
    if (query > 0) BPM_SetPortHeartbeatQuery(query);
    return BPM_SaveToFlash();
}
uint32_t BPM_GetKIV_TCPPort1() { return g_BootParams.kivTcpPort1; }
uint32_t BPM_GetKIV_TCPPort2() { return g_BootParams.kivTcpPort2; }
uint32_t BPM_GetKIV_UDPPort1() { return g_BootParams.kivUdpPort1; }
void BPM_SetKIV_TCPPort1(uint32_t p) { g_BootParams.kivTcpPort1 = p; }
void BPM_SetKIV_TCPPort2(uint32_t p) { g_BootParams.kivTcpPort2 = p; }
void BPM_SetKIV_UDPPort1(uint32_t p) { g_BootParams.kivUdpPort1 = p; }
// Same rule as BP_UpdatePortsTCP: a 0 keeps the stored port, and the save runs in any case.
int BP_UpdateKIVPorts(uint32_t tcp1, uint32_t tcp2, uint32_t udp) {
    if (tcp1 > 0) BPM_SetKIV_TCPPort1(tcp1);
    if (tcp2 > 0) BPM_SetKIV_TCPPort2(tcp2);
    if (udp > 0) BPM_SetKIV_UDPPort1(udp);
    return BPM_SaveToFlash();
}
// One lock spans all five reads, so the caller gets a matching set and never half of a BPM_SetTTY.
// Pointers for values that are not wanted may be null.
void BPM_GetTTY(uint32_t* baud, uint32_t* parity, uint32_t* dataBits, uint32_t* stopBits, uint32_t* flow) {
    BpmLock lk;
    if (baud) *baud = g_BootParams.ttyBaud;
    if (parity) *parity = g_BootParams.ttyParity;
    if (dataBits) *dataBits = g_BootParams.ttyDataBits;
    if (stopBits) *stopBits = g_BootParams.ttyStopBits;
    if (flow) *flow = g_BootParams.ttyFlow;
}
// Stores the values unchecked, so the caller must pass ones the serial port can use.
void BPM_SetTTY(uint32_t baud, uint32_t parity, uint32_t dataBits, uint32_t stopBits, uint32_t flow) {
    BpmLock lk;
    g_BootParams.ttyBaud = baud;
    g_BootParams.ttyParity = parity;
    g_BootParams.ttyDataBits = dataBits;
    g_BootParams.ttyStopBits = stopBits;
    g_BootParams.ttyFlow = flow;
}
int BP_UpdateTTY(uint32_t baud, uint32_t parity, uint32_t dataBits, uint32_t stopBits, uint32_t flow) {
    BPM_SetTTY(baud, parity, dataBits, stopBits, flow);
    return BPM_SaveToFlash();
}
void BPM_SetSNTP(uint32_t mode, const char* server) {
    BpmLock lk;
    g_BootParams.sntpMode = mode;
    // Clearing first removes the rest of a longer old name; a null or empty server therefore
    // leaves the field empty. At most 63 characters are copied.
    memset(g_BootParams.sntpServer, 0, sizeof g_BootParams.sntpServer);
    if (server && *server) memcpy(g_BootParams.sntpServer, server, strnlen(server, 63));
}
int BP_UpdateSNTP(uint32_t mode, const char* server) {
    BPM_SetSNTP(mode, server);
    return BPM_SaveToFlash();
}
void BPM_GetLoadRunStartupOptions(uint32_t* load, uint32_t* run) {
    BpmLock lk;
    if (load) *load = g_BootParams.startupLoad;
    if (run) *run = g_BootParams.startupRun;
}
void BPM_SetLoadRunStartupOptions(uint32_t load, uint32_t run) {
    BpmLock lk;
    g_BootParams.startupLoad = load;
    g_BootParams.startupRun = run;
}
int BP_UpdateStartupOptions(uint32_t load, uint32_t run) {
    BPM_SetLoadRunStartupOptions(load, run);
    return BPM_SaveToFlash();
}
void BPM_GetOptionFlags(uint32_t* flags) {
    BpmLock lk;
    if (flags) *flags = g_BootParams.optionFlags;
}
void BPM_SetOptionFlags(uint32_t flags) { setLocked(g_BootParams.optionFlags, flags); }
int BP_UpdateOptionFlags(uint32_t flags) {
    BPM_SetOptionFlags(flags);
    return BPM_SaveToFlash();
}
void BPM_GetCalibration(uint32_t* c1, uint32_t* c2, uint32_t* c3) {
    BpmLock lk;
    if (c1) *c1 = g_BootParams.calibration[0];
    if (c2) *c2 = g_BootParams.calibration[1];
    if (c3) *c3 = g_BootParams.calibration[2];
}
void BPM_SetCalibration(uint32_t c1, uint32_t c2, uint32_t c3) {
    BpmLock lk;
    g_BootParams.calibration[0] = c1;
    g_BootParams.calibration[1] = c2;
    g_BootParams.calibration[2] = c3;
}
int BP_UpdateCalibration(uint32_t c1, uint32_t c2, uint32_t c3) {
    BPM_SetCalibration(c1, c2, c3);
    return BPM_SaveToFlash();
}
void BPM_GetDHCPTUNE(uint32_t* t1, uint32_t* t2, uint32_t* t3, uint32_t* t4) {
    BpmLock lk;
    // Gathering the pointers in record order lets one loop fill them and skip the null ones.
    uint32_t* out[4] = {t1, t2, t3, t4};
    for (int i = 0; i < 4; ++i)
        if (out[i]) *out[i] = g_BootParams.dhcpTune[i];
}
void BPM_SetDHCPTUNE(uint32_t t1, uint32_t t2, uint32_t t3, uint32_t t4) {
    BpmLock lk;
    const uint32_t in[4] = {t1, t2, t3, t4};
    // Relies on dhcpTune holding at least four 32-bit values in the order of the arguments.
    memcpy(g_BootParams.dhcpTune, in, sizeof in);
}
int BP_UpdateDHCPTUNE(uint32_t t1, uint32_t t2, uint32_t t3, uint32_t t4) {
    BPM_SetDHCPTUNE(t1, t2, t3, t4);
    return BPM_SaveToFlash();
}
uint32_t BPM_GetSensorEmulation() { return getLocked(g_BootParams.sensorEmulation); }
uint32_t BP_GetSensorEmulation() { return BPM_GetSensorEmulation(); }
// Only the low byte is kept: 300 (0x12C) is stored as 44 (0x2C).
void BPM_SetSensorEmulation(uint32_t sensor) { setLocked(g_BootParams.sensorEmulation, sensor & 0xFF); }
int BP_UpdateSensorEmulation(uint32_t sensor) {
    BPM_SetSensorEmulation(sensor);
    return BPM_SaveToFlash();
}
void BPM_GetPortSerial(uint32_t* port, uint32_t* number) {
    BpmLock lk;
    if (port) *port = g_BootParams.portSerialPort;
    if (number) *number = g_BootParams.portSerialNumber;
}
void BPM_SetPortSerial(uint32_t port, uint32_t number) {
    BpmLock lk;
    g_BootParams.portSerialPort = port;
    g_BootParams.portSerialNumber = number;
}
int BP_UpdatePortSerial(uint32_t port, uint32_t number) {
    BPM_SetPortSerial(port, number);
    return BPM_SaveToFlash();
}
uint32_t BPM_GetActiveJobID() { return getLocked(g_BootParams.activeJobId); }
uint32_t BP_GetActiveJobID() { return BPM_GetActiveJobID(); }
void BPM_SetActiveJobID(uint32_t id) { setLocked(g_BootParams.activeJobId, id); }
int BP_SetActiveJobID(uint32_t id) {
    BPM_SetActiveJobID(id);
    return BPM_SaveToFlash();
}
uint32_t BPM_NumMipcPorts() { return getLocked(g_BootParams.numMipcPorts); }
void BPM_SetNumMipcPorts(uint32_t) {}
void BPM_GetBtnGlobals(uint8_t* enable, uint8_t* trigger) {
    BpmLock lk;
    if (enable) *enable = g_BootParams.buttonEnable;
    if (trigger) *trigger = g_BootParams.buttonTrigger;
}
void BPM_SetBtnGlobals(uint8_t enable, uint8_t trigger) {
    {
        BpmLock lk;
        g_BootParams.buttonEnable = enable;
        g_BootParams.buttonTrigger = trigger;
    }
    // The inner scope has released this function's lock, and both bytes are stored, before the
    // hook runs. The hook can therefore read the new state, and is not held under a lock taken
    // here.
    if (gBpmServices.buttonStateChanged) gBpmServices.buttonStateChanged();
}
int BP_UpdateGlobalButton(uint32_t enable, uint32_t trigger) {
    // Only the low byte of each argument survives, so 256 is stored as 0.
    BPM_SetBtnGlobals(static_cast<uint8_t>(enable), static_cast<uint8_t>(trigger));
    return BPM_SaveToFlash();
}
void BPM_GetSerialNumber(uint32_t* serial) {
    BpmLock lk;
    if (serial) *serial = g_BootParams.serialNumber;
}
void BPM_SetSerialNumber(uint32_t serial) {
    {
        BpmLock lk;
        g_BootParams.serialNumber = serial;
    }
    char text[16];
    // The largest 32-bit number has ten digits, so 16 bytes are enough. The cast makes the
    // argument match %lu whatever type uint32_t is.
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(serial));
    Set_BootSerialNumber(text);
}
// Returns the stored id, creating the record first when needed. BPM_GetCameraId, which differs
// only in the last letter's case, asks for the id anew and overwrites the stored one.
uint32_t BPM_GetCameraID() {
    BPM_Create();
    return g_BootParams.cameraId;
}
// Changes the record in RAM although it is a getter; nothing is saved here, so the file keeps the
// old id until the next save. A null pointer is allowed, as the id is also returned.
uint32_t BPM_GetCameraId(uint32_t* id) {
    BpmLock lk;
    g_BootParams.cameraId = bpmCameraId();
    if (id) *id = g_BootParams.cameraId;
    return g_BootParams.cameraId;
}
void BPM_GetHRBPartNumber(char* buffer, int size) {
    if (!buffer || size <= 0) return;
    BpmLock lk;
    // Takes the smaller of the buffer's room and the field's width. A size of 10 copies 9
    // characters; a large buffer gets the whole field. The terminator is added afterwards because
    // a full field has none of its own.
    size_t n = static_cast<size_t>(size - 1) < sizeof g_BootParams.hrbPartNumber ? static_cast<size_t>(size - 1)
                                                                                  : sizeof g_BootParams.hrbPartNumber;
    memcpy(buffer, g_BootParams.hrbPartNumber, n);
    buffer[n] = 0;
}
void BPM_SetHRBPartNumber(const char* text) {
    BpmLock lk;
    // The text may use the full width of the field, which then has no terminator;
    // BPM_GetHRBPartNumber supplies it.
    copyText(g_BootParams.hrbPartNumber, sizeof g_BootParams.hrbPartNumber, text, sizeof g_BootParams.hrbPartNumber);
}
int BP_UpdateHRBPartNumber(const char* text) {
    // The optional hook runs before the new part number is stored, so it still sees the old one in
    // the record. Neither BPM_SetHRBPartNumber nor BP_UpdateHRBInfo calls it.
    if (gBpmServices.deleteCamdef) gBpmServices.deleteCamdef();
    BPM_SetHRBPartNumber(text);
    return BPM_SaveToFlash();
}
void BPM_GetHRBDescription(char* buffer, int size) {
    // The terminator stays inside the caller's buffer.
    if (!buffer || size <= 0) return;
    BpmLock lk;
    // Same limit as for the part number: a size of 20 gives at most 19 characters, and a larger
    // buffer never reads past the field.
    size_t n = static_cast<size_t>(size - 1) < sizeof g_BootParams.hrbDescription ? static_cast<size_t>(size - 1)
                                                                                   : sizeof g_BootParams.hrbDescription;
    memcpy(buffer, g_BootParams.hrbDescription, n);
    buffer[n] = 0;
}
void BPM_SetHRBDescription(const char* text) {
    BpmLock lk;
    copyText(g_BootParams.hrbDescription, sizeof g_BootParams.hrbDescription, text, sizeof g_BootParams.hrbDescription);
}
void BPM_SetHRBInfo(const char* partNumber, const char* description) {
    // Held over both setters so that no other task sees the new part number with the old
    // description. The setters lock again, which works because the mutex is recursive.
    BpmLock lk;
    BPM_SetHRBPartNumber(partNumber);
    BPM_SetHRBDescription(description);
}
int BP_UpdateHRBInfo(const char* partNumber, const char* description) {
    BPM_SetHRBInfo(partNumber, description);
    return BPM_SaveToFlash();
}
// Answers from the service, not from the oemId bytes that BPM_SetOemID stores; 0 when no service
// is set.
int BPM_GetOemID() { return gBpmServices.oemId ? gBpmServices.oemId() : 0; }
void BPM_SetOemID(const char* id) {
    BpmLock lk;
    g_BootParams.oemId[0] = id && id[0] ? id[0] : 0;
    // Tests id[0], not id[1], so that an empty text is not read past its terminator. "A" stores
    // 'A' and 0, "AB" stores both letters, and null or empty clears both bytes.
    g_BootParams.oemId[1] = id && id[0] ? id[1] : 0;
    g_BootParams.oemIdTerm = 0;
}
void BPM_GetWebRootDirectory(char* buffer) { BPM_GetWebRootDirFromList(0, buffer); }
// The caller's buffer must hold 64 bytes, as byte 63 is written for every valid entry. An entry
// outside 0 to 3 gives an empty text.
void BPM_GetWebRootDirFromList(int n, char* buffer) {
    if (!buffer) return;
    if (n < 0 || n > 3) {
        buffer[0] = 0;
        return;
    }
    BpmLock lk;
    memcpy(buffer, g_BootParams.webRoot[n], 63);
    buffer[63] = 0;
}
void BPM_SetWebRootDirectory(const char* path) {
    BpmLock lk;
    // A path over 63 characters is replaced by "/" rather than cut, since a cut path could name a
    // different directory. Null gives "/" too, while an empty text is stored as it is.
    const char* p = (path && strlen(path) <= 63) ? path : "/";
    copyText(g_BootParams.webRoot[0], 64, p, 63);
}
int BP_UpdateWebRootDirectory(const char* path) {
    BPM_SetWebRootDirectory(path);
    return BPM_SaveToFlash();
}
void BPM_GetWebFTPDirectory(char* buffer) {
    if (!buffer) return;
    BpmLock lk;
    // The buffer must hold 256 bytes: 255 are copied whatever the length of the path, then the
    // terminator is set.
    memcpy(buffer, g_BootParams.webFtpDir, 255);
    buffer[255] = 0;
}
void BPM_SetWebFTPDirectory(const char* path) {
    BpmLock lk;
    // Unlike the web root, a path that is too long is cut, here to 255 characters, and null
    // empties the field.
    copyText(g_BootParams.webFtpDir, sizeof g_BootParams.webFtpDir, path, 255);
}
int BP_UpdateWebFTPDirectory(const char* path) {
    BPM_SetWebFTPDirectory(path);
    return BPM_SaveToFlash();
}
uint32_t BPM_GetEnableWebFTP() {
    BpmLock lk;
    // Repairs the record while reading: a stored value above 1 becomes 0 in RAM, and the next save
    // carries that to the file.
    if (g_BootParams.enableWebFtp > 1) g_BootParams.enableWebFtp = 0;
    return g_BootParams.enableWebFtp;
}
// A value above 1 is refused and the old setting stays. BP_UpdateWebFTPEnabled still saves
// afterwards and returns the save result, so it does not reveal the refusal.
void BPM_SetEnableWebFTP(uint32_t on) {
    if (on > 1) {
        printf("EnableWebFTP ERROR: Please enter a 1 to enable and 0 to disable the WebFTP\r\n");
        return;
    }
    setLocked(g_BootParams.enableWebFtp, on);
}
int BP_UpdateWebFTPEnabled(uint32_t on) {
    BPM_SetEnableWebFTP(on);
    return BPM_SaveToFlash();
}

namespace {
// Treats 0 as "not set" and writes the fallback into the record, so a later save stores it as
// well. After BPM_SetWebServerPort(0), for example, the next BPM_GetWebServerPort stores and
// returns 80. The read and the repair share one lock, so a port set by another task in between
// cannot be overwritten.
uint32_t portOr(uint32_t& field, uint32_t fallback) {
    BpmLock lk;
    if (field == 0) field = fallback;
    return field;
}
}  // namespace

uint32_t BPM_GetWebServerPort() { return portOr(g_BootParams.webServerPort, 80); }
void BPM_SetWebServerPort(uint32_t p) { setLocked(g_BootParams.webServerPort, p); }
int BP_UpdateWebServerPort(uint32_t p) {
    BPM_SetWebServerPort(p);
    return BPM_SaveToFlash();
}
uint32_t BPM_GetWebPortKCmd() { return portOr(g_BootParams.webPortKCmd, 8081); }
uint32_t BPM_GetWebPortData() { return portOr(g_BootParams.webPortData, 8082); }
uint32_t BPM_GetWebPortDiag() { return portOr(g_BootParams.webPortDiag, 8083); }
void BPM_SetWebPortKCmd(uint32_t p) { setLocked(g_BootParams.webPortKCmd, p); }
void BPM_SetWebPortData(uint32_t p) { setLocked(g_BootParams.webPortData, p); }
void BPM_SetWebPortDiag(uint32_t p) { setLocked(g_BootParams.webPortDiag, p); }
int BP_UpdateWebPortKCmd(uint32_t p) {
    BPM_SetWebPortKCmd(p);
    return BPM_SaveToFlash();
}
int BP_UpdateWebPortData(uint32_t p) {
    BPM_SetWebPortData(p);
    return BPM_SaveToFlash();
}
int BP_UpdateWebPortDiag(uint32_t p) {
    BPM_SetWebPortDiag(p);
    return BPM_SaveToFlash();
}
uint32_t BPM_GetWebServerFTPIP() { return getLocked(g_BootParams.webServerFtpIp); }
void BPM_SetWebServerFTPIP(uint32_t a) { setLocked(g_BootParams.webServerFtpIp, a); }
uint32_t BPM_GetKbdCountryCode() { return getLocked(g_BootParams.kbdCountryCode); }
void BPM_SetKbdCountryCode(uint32_t code) {
    // The country code follows the keyboard flag's rule: a model that may not change that flag may
    // not change the code either.
    if (!mayChange(COL_KBD)) return;
    setLocked(g_BootParams.kbdCountryCode, code);
}
int BP_UpdateKBDCountryCode(uint32_t code) {
    BPM_SetKbdCountryCode(code);
    return BPM_SaveToFlash();
}
void BPM_GetLangCultureName(char* out) {
    if (!out) return;
    BpmLock lk;
    // The caller's buffer needs 25 bytes, 24 characters and the terminator.
    memcpy(out, g_BootParams.cultureName, 24);
    out[24] = 0;
}
void BPM_SetLangCultureName(const char* name) {
    if (!mayChange(COL_KBD)) return;
    BpmLock lk;
    // Up to 75 characters are kept, of which BPM_GetLangCultureName returns the first 24.
    copyText(g_BootParams.cultureName, sizeof g_BootParams.cultureName, name, 75);
}

// ---- interface flags with the model rule ----
int BPM_GetENETActive() { return getFlag(DEVF_ENET); }
int BPM_GetUARTActive() { return getFlag(DEVF_UART); }
int BPM_GetUSBActive() { return getFlag(DEVF_USB); }
int BPM_GetCOMEnable() { return getFlag(DEVF_USB_ACM); }
int BPM_GetRNDISEnable() { return getFlag(DEVF_USB_RNDIS); }
int BPM_GetUMSEnable() { return getFlag(DEVF_USB_MSC); }
int BPM_GetHIDEnable() { return getFlag(DEVF_HID); }
int BPM_GetKbdEnable() { return getFlag(DEVF_KBD); }
int BPM_GetForceUSBNet() { return getFlag(DEVF_FORCE_USB_NET); }
// This setter and the ruled ones after it return nothing. To learn whether a change was accepted,
// a caller has to read the flag back.
void BPM_SetENETActive(int on) { setRuled(DEVF_ENET, COL_ENET, on); }
void BPM_SetUARTActive(int on) { setRuled(DEVF_UART, COL_UART, on); }
void BPM_SetUSBActive(int on) { setRuled(DEVF_USB, COL_USB, on); }
void BPM_SetCOMEnable(int on) { setRuled(DEVF_USB_ACM, COL_VCOM, on); }
void BPM_SetRNDISEnable(int on) { setRuled(DEVF_USB_RNDIS, COL_RNDIS, on); }
void BPM_SetUMSEnable(int on) { setRuled(DEVF_USB_MSC, COL_UMS, on); }
void BPM_SetHIDEnable(int on) { setRuled(DEVF_HID, COL_HID, on); }
void BPM_SetKbdEnable(int on) { setRuled(DEVF_KBD, COL_KBD, on); }
void BPM_SetForceUSBNet(int on) {
    if (!mayChange(COL_USB)) return;
    BpmLock lk;
    bpmSetFlag(DEVF_FORCE_USB_NET, on != 0);
    // Forcing the USB network needs USB and RNDIS, so both are switched on with it. The bits are
    // set directly, so only the USB column decides and the RNDIS column is not asked. Passing 0
    // clears the force flag alone and leaves the other two as they are.
    if (on == 1) g_BootParams.devFlags |= DEVF_USB | DEVF_USB_RNDIS;
}
int BP_UpdateENETActive(int on) { BPM_SetENETActive(on); return saveIf(true); }
int BP_UpdateUARTActive(int on) { BPM_SetUARTActive(on); return saveIf(true); }
int BP_UpdateUSBActive(int on) { BPM_SetUSBActive(on); return saveIf(true); }
int BP_UpdateCOMEnable(int on) { BPM_SetCOMEnable(on); return saveIf(true); }
int BP_UpdateRNDISEnable(int on) { BPM_SetRNDISEnable(on); return saveIf(true); }
int BP_UpdateUMSEnable(int on) { BPM_SetUMSEnable(on); return saveIf(true); }
int BP_UpdateHIDEnable(int on) { BPM_SetHIDEnable(on); return saveIf(true); }
int BP_UpdateKBDEnable(int on) { BPM_SetKbdEnable(on); return saveIf(true); }
int BP_UpdateForceUSBNetOnEngine(int on) { BPM_SetForceUSBNet(on); return saveIf(true); }
// Reads the table directly, so bSettingDefaultValue has no influence and nothing is printed.
// Models 0 and 2 give 1; models 1, 3 and unknown ones give 0.
int IsUARTChangable() {
    int m = BPM_GetDevCapsHWModel();
    return (m >= 0 && m <= 3) ? static_cast<int>(ParamCanBeChanged[m][COL_UART]) : 0;
}
// As for the UART, but with the VCOM column: models 0, 1 and 2 give 1, others 0.
int IsVCOMChangable() {
    int m = BPM_GetDevCapsHWModel();
    return (m >= 0 && m <= 3) ? static_cast<int>(ParamCanBeChanged[m][COL_VCOM]) : 0;
}

// ---- other device flags ----
int BPM_GetWEBUIEnabled() { return getFlag(DEVF_WEBUI_OFF) ? 0 : 1; }
// The record holds an "off" bit, so a cleared bit means enabled and the value is inverted here.
// Only the lowest bit of the argument counts: 1 enables, while 0 and also 2 disable.
void BPM_SetWEBUIEnable(int on) { setFlagRaw(DEVF_WEBUI_OFF, !(on & 1)); }
int BP_UpdateWEBUIEnable(int on) { BPM_SetWEBUIEnable(on); return BPM_SaveToFlash(); }
int BPM_GetGreenFlash() {
    // The flag word is not consulted before creation, when a cleared bit would read as "on".
    if (!g_flshIsCreated) return -1;
    return (g_BootParams.devFlags & DEVF_GREEN_FLASH_OFF) ? 0 : 1;
}
// Stored as an "off" bit like the web interface flag, and again only the lowest bit of the
// argument counts.
void BPM_SetGreenFlash(int on) { setFlagRaw(DEVF_GREEN_FLASH_OFF, !(on & 1)); }
int BP_UpdateGreenFlash(int on) { BPM_SetGreenFlash(on); return BPM_SaveToFlash(); }
int BPM_GetOneTimeNoLoadEnabled() { return getFlag(DEVF_ONE_TIME_LOAD); }
void BPM_SetOneTimeNoLoadEnable(int on) { setFlagRaw(DEVF_ONE_TIME_LOAD, on); }
int BP_UpdateOneTimeNoLoadEnable(int on) { BPM_SetOneTimeNoLoadEnable(on); return BPM_SaveToFlash(); }
int BPM_GetOneTimeJobRunEnabled() { return getFlag(DEVF_ONE_TIME_JOB_RUN); }
void BPM_SetOneTimeJobRunEnable(int on) { setFlagRaw(DEVF_ONE_TIME_JOB_RUN, on); }
int BP_UpdateOneTimeJobRunEnable(int on) { BPM_SetOneTimeJobRunEnable(on); return BPM_SaveToFlash(); }
int BPM_GetEIPEnabled() { return getFlag(DEVF_EIP); }
void BPM_SetEIPEnable(int on) {
    BpmLock lk;
    bpmSetFlag(DEVF_EIP, on != 0);
    // Switching EIP on switches PNIO off and the ZNV data service on, by clearing its "off" bit.
    // This happens only for exactly 1, so callers should pass 1 and not just any non-zero value.
    // Switching EIP off does not bring PNIO back.
    if (on == 1) g_BootParams.devFlags &= ~(DEVF_PNIO | DEVF_ZNV_DS_OFF);
}
int BP_UpdateEIPEnable(int on) { BPM_SetEIPEnable(on); return BPM_SaveToFlash(); }
int BPM_GetPNIOEnabled() { return getFlag(DEVF_PNIO); }
void BPM_SetPNIOEnable(int on) {
    BpmLock lk;
    bpmSetFlag(DEVF_PNIO, on != 0);
    // The counterpart of BPM_SetEIPEnable: EIP goes off, and here both the ZNV and the SYS data
    // services come on. Again only the value 1 does this.
    if (on == 1) g_BootParams.devFlags &= ~(DEVF_EIP | DEVF_ZNV_DS_OFF | DEVF_SYS_DS_OFF);
}
int BP_UpdatePNIOEnable(int on) { BPM_SetPNIOEnable(on); return BPM_SaveToFlash(); }
int BPM_GetEIPByteSwap() { return getFlag(DEVF_EIP_BYTE_SWAP); }
void BPM_SetEIPByteSwap(int on) { setFlagRaw(DEVF_EIP_BYTE_SWAP, on); }
int BP_UpdateEIPByteSwap(int on) { BPM_SetEIPByteSwap(on); return BPM_SaveToFlash(); }
int BPM_GetPNIOByteSwap() { return getFlag(DEVF_PNIO_BYTE_SWAP); }
void BPM_SetPNIOByteSwap(int on) { setFlagRaw(DEVF_PNIO_BYTE_SWAP, on); }
int BP_UpdatePNIOByteSwap(int on) { BPM_SetPNIOByteSwap(on); return BPM_SaveToFlash(); }
int BPM_GetPNIOTcpFlashEnabled() { return getFlag(DEVF_PNIO_TCP_FLASH); }
void BPM_SetPNIOTcpFlashEnable(int on) { setFlagRaw(DEVF_PNIO_TCP_FLASH, on != 0); }
int BP_UpdatePNIOTcpFlashEnable(int on) { BPM_SetPNIOTcpFlashEnable(on); return BPM_SaveToFlash(); }
int BPM_GetSYSDataServiceEnable() { return getFlag(DEVF_SYS_DS_OFF) ? 0 : 1; }
void BPM_SetSYSDataServiceEnable(int on) {
    // Only a warning; the service is still switched off below. The protocol flags themselves are
    // not changed.
    if (!(on & 1)) printf("WARNING! Disabling System Data Services disables Industrial Protocols and Tandrel.\n");
    setFlagRaw(DEVF_SYS_DS_OFF, !(on & 1));
}
int BPM_GetZNVDataServiceEnable() { return getFlag(DEVF_ZNV_DS_OFF) ? 0 : 1; }
void BPM_SetZNVDataServiceEnable(int on) {
    if (!(on & 1)) printf("WARNING! Disabling ZNV Data Services disables Industrial Protocols and Tandrel.\n");
    // Inverted because the record stores "off". BPM_SetEIPEnable(1) and BPM_SetPNIOEnable(1) clear
    // this bit again, so the order of the calls matters.
    setFlagRaw(DEVF_ZNV_DS_OFF, !(on & 1));
}
int BPM_ClearDevFlags() {
    // Zero does not mean that everything is off. The web interface, the green flash and the SYS
    // and ZNV data services are stored as "off" bits and so become enabled, while the flags stored
    // directly, such as ENET or EIP, are cleared. The model table is not asked.
    setLocked(g_BootParams.devFlags, 0u);
    return BPM_SaveToFlash();
}
uint32_t BPM_GetDevFlags() { return getLocked(g_BootParams.devFlags); }

// ---- whole record and remnants ----
void BPM_GetParams(void* buffer) {
    // Creation comes first so that the copy holds a loaded record. The buffer must have room for
    // BPM_SIZE bytes.
    BPM_Create();
    if (buffer) memcpy(buffer, &g_BootParams, BPM_SIZE);
}
void BP_GetParams(void* buffer) { BPM_GetParams(buffer); }
void BPM_SetParams(const void*) { BPM_Create(); }
// Returns the stored field without computing it, so changes made in RAM since it was stamped do
// not show in it.
uint16_t BP_GetBootParamCRC() { return getLocked(g_BootParams.crc); }
int BPM_VersionValid() { return 1; }
void BPM_DeleteJobOnDowngrade() {}
int BPM_GetFtpBootFlag() { return 0; }
void BPM_SetFtpBootFlag(int) {}
// The flag itself is not kept: non-zero just saves the record, and 0 returns 0 without writing.
int BP_UpdateFtpBootFlag(int flag) { return flag ? BPM_SaveToFlash() : 0; }
int BP_BootparamRescue(const char* code) { return UpdateBootloaderParams(code); }
// Counts the zero bits below the lowest set bit, which is the shift that brings a masked field
// down to bit 0: 0xF0 gives 4. The zero test is needed because the loop would never find a set bit
// in 0.
int SHIFT_CNT(uint32_t mask) {
    if (!mask) return 0;
    int n = 0;
    while (!(mask & 1)) {
        mask >>= 1;
        ++n;
    }
    return n;
}
// Gives one lower-case hex digit, so 11 becomes 'b'. Outside 0 to 15 the result is the zero
// character, which ends a text it is put into.
char itoh(int n) {
    if (n < 0 || n > 15) return 0;
    return "0123456789abcdef"[n];
}

int BP_UpdateWebServerFTPIP(const char* dotted) {
    in_addr_t a = dotted ? inet_addr(dotted) : INADDR_NONE;
    if (a == INADDR_NONE) {
        printf("BP_UpdateWebServerFTPIP: invalid IP address\n");
        return -1;
    }
    BPM_SetWebServerFTPIP(a);
    return BPM_SaveToFlash();
}
