// Network identity kept in step in the boot parameters, the NVRAM boot line and the
// interface: static address, names, DHCP, MAC address, serial number, user account.
#include "settings/bpm_internal.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "board/boot_line.h"
#include "board/nvram.h"

namespace {

constexpr const char* kDefaultFtpBootPassword = "trebukol";
char gFtpBootPassword[20] = "trebukol";

bool toAddress(const char* text, uint32_t* out) {
    if (!text) return false;
    in_addr_t a = inet_addr(text);
    if (a == INADDR_NONE) return false;
    *out = a;
    return true;
}

void subnetHex(uint32_t subnet, char* out, size_t size) {
    snprintf(out, size, "%02X%02X%02X%02X", subnet & 0xFF, (subnet >> 8) & 0xFF, (subnet >> 16) & 0xFF,
             (subnet >> 24) & 0xFF);
}

}  // namespace

const char* BPM_GetFtpBootPassword() { return gFtpBootPassword; }
void BPM_SetFtpBootPassword(const char* password) {
    // Null or empty text brings back the default. Longer text is cut to 19 characters, and the
    // cleared buffer supplies the terminator.
    const char* p = (password && *password) ? password : kDefaultFtpBootPassword;
    memset(gFtpBootPassword, 0, sizeof gFtpBootPassword);
    strncpy(gFtpBootPassword, p, sizeof gFtpBootPassword - 1);
}

uint32_t BPM_GetStaticIP() {
    BpmLock lk;
    return g_BootParams.staticIP;
}
uint32_t BPM_GetSubnet() {
    BpmLock lk;
    return g_BootParams.subnet;
}
uint32_t BPM_GetGateway() {
    BpmLock lk;
    return g_BootParams.gateway;
}
void BPM_SetStaticIP(uint32_t a) {
    BpmLock lk;
    g_BootParams.staticIP = a;
}
void BPM_SetSubnet(uint32_t m) {
    BpmLock lk;
    // A zero mask is ignored and the previous one stays.
    if (m) g_BootParams.subnet = m;
}
void BPM_SetGateway(uint32_t g) {
    BpmLock lk;
    g_BootParams.gateway = g;
}

// All three texts are parsed before anything is stored, so a bad one leaves the settings
// unchanged. A refusal returns the character count from printf, which is positive, while success
// returns the save result. The address then goes to the record, the record's copy of the boot line
// and the NVRAM line, with the flash save last. The DHCP setting is not altered, unlike in
// BP_SetIPAddr.
int BP_UpdateIP(const char* ipText, const char* subnetText, const char* gatewayText) {
    uint32_t ip, subnet, gateway;
    if (!toAddress(ipText, &ip)) return printf("BP_UpdateIP: invalid IP address\n");
    if (!toAddress(subnetText, &subnet)) return printf("BP_UpdateIP: invalid subnet\n");
    if (!toAddress(gatewayText, &gateway)) return printf("BP_UpdateIP: invalid gateway address\n");
    BPM_SetStaticIP(ip);
    BPM_SetSubnet(subnet);
    BPM_SetGateway(gateway);
    char hex[9];
    subnetHex(subnet, hex, sizeof hex);
    char line[256];
    snprintf(line, sizeof line, "lnc(0,0): e=%s:%s g=%s u=target pw=%s", ipText, hex, gatewayText,
             BPM_GetFtpBootPassword());
    BPM_UpdateBootline(line);
    BPM_SetBootline(ipText, subnet, gatewayText);
    return BPM_SaveToFlash();
}

int BP_SetIPAddr(uint32_t ip, uint32_t subnet, uint32_t gateway) {
    BPM_SetStaticIP(ip);
    BPM_SetSubnet(subnet);
    BPM_SetGateway(gateway);
    // A fixed address only makes sense with DHCP off, so the flag is cleared in the same save.
    BPM_SetUseDHCP(0);
    return BPM_SaveToFlash();
}

int BPM_SetBootline(const char* ip, uint32_t subnet, const char* gateway) {
    // Static buffers keep these large records off the stack, but calls must not overlap.
    static BOOT_PARAMS_EXT rec;
    static char text[BOOT_LINE_BUF_SIZE];
    // The present boot line is parsed first so that the fields other than address and gateway
    // survive the rewrite.
    ZENBY_bootStringToStruct(sysBootLine ? sysBootLine : "", &rec);
    char hex[9];
    subnetHex(subnet, hex, sizeof hex);
    snprintf(rec.ead, sizeof rec.ead, "%s:%s", ip ? ip : "", hex);
    snprintf(rec.gad, sizeof rec.gad, "%s", gateway ? gateway : "");
    ZENBY_bootStructToString(text, &rec);
    // The length includes the terminator, so a shorter line is not followed by the tail of the old
    // one.
    return sysNvRamSet(text, static_cast<int>(strlen(text)) + 1, 0);
}

void BPM_UpdateBootline(const char* text) {
    BpmLock lk;
    memset(g_BootParams.bootLine, 0, sizeof g_BootParams.bootLine);
    if (text) memcpy(g_BootParams.bootLine, text, strnlen(text, sizeof g_BootParams.bootLine));
    // Text of 256 characters or more fills the whole field, so the last byte is forced to zero.
    g_BootParams.bootLine[255] = 0;
}
int BP_UpdateBootline(const char* text) {
    BPM_UpdateBootline(text);
    return BPM_SaveToFlash();
}

uint8_t BPM_GetUseDHCP() {
    BpmLock lk;
    return g_BootParams.useDHCP;
}
void BPM_SetUseDHCP(uint8_t on) {
    {
        BpmLock lk;
        g_BootParams.useDHCP = on ? 1 : 0;
    }
    // The boot flag is set after the lock has been released, and it must agree with useDHCP in the
    // record.
    Set_BootDHCPFlag(on ? 1 : 0);
}
int BP_UpdateDHCP(uint8_t on) {
    BPM_SetUseDHCP(on);
    return BPM_SaveToFlash();
}
// Both fallback texts must parse even when DHCP is being turned off; otherwise nothing is changed
// or saved.
int BP_UpdateDHCPEX(uint8_t on, const char* apipaIp, const char* apipaMask, uint32_t timer) {
    uint32_t ip, mask;
    if (!toAddress(apipaIp, &ip)) return printf("BP_UpdateIP: invalid IP address\n");
    if (!toAddress(apipaMask, &mask)) return printf("BP_UpdateIP: invalid subnet\n");
    BPM_SetAPIPAIP(ip);
    BPM_SetAPIPASubnet(mask);
    BPM_SetAPIPATimer(timer);
    BPM_SetUseDHCP(on);
    return BPM_SaveToFlash();
}
void BPM_SetAPIPAIP(uint32_t a) {
    BpmLock lk;
    g_BootParams.apipaIP = a;
}
void BPM_SetAPIPASubnet(uint32_t m) {
    BpmLock lk;
    g_BootParams.apipaSubnet = m;
}
void BPM_SetAPIPATimer(uint32_t t) {
    BpmLock lk;
    g_BootParams.apipaTimer = t;
}
uint32_t BPM_GetAPIPATimer() {
    BpmLock lk;
    return g_BootParams.apipaTimer;
}
void BPM_SetUseUDPAnnounce(int on) {
    BpmLock lk;
    g_BootParams.udpAnnounce = on ? 1 : 0;
}
int BP_UpdateUDPAnnounce(int on) {
    BPM_SetUseUDPAnnounce(on);
    return BPM_SaveToFlash();
}
void BPM_GetConsoleTTY(uint8_t* tty) {
    BpmLock lk;
    if (tty) *tty = g_BootParams.consoleTTY;
}
int BPM_SetConsoleTTY(int tty) {
    if (tty < 0 || tty > 6) return -1;
    BpmLock lk;
    g_BootParams.consoleTTY = static_cast<uint8_t>(tty);
    return 0;
}
int BP_UpdateConsoleTTY(int tty) {
    int r = BPM_SetConsoleTTY(tty);
    // Saves only an accepted value. The result tells whether the value was in range 0..6, not
    // whether the save worked.
    if (r == 0) BPM_SaveToFlash();
    return r;
}

// The caller's buffer must hold 20 bytes. With sanitise set, whatever is not an ASCII letter,
// digit, dot or hyphen becomes 'X', so "Cam_1" reads "CamX1".
void BPM_GetCameraName(char* out, int sanitise) {
    if (!out) return;
    BpmLock lk;
    memcpy(out, g_BootParams.cameraName, 19);
    out[19] = 0;
    if (!sanitise) return;
    for (char* p = out; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!(c < 0x80 && isalnum(c)) && c != '.' && c != '-') *p = 'X';
    }
}
void BPM_GetName(char* out, int size) {
    if (!out || size <= 0) return;
    BpmLock lk;
    size_t n = static_cast<size_t>(size) < sizeof g_BootParams.cameraName ? static_cast<size_t>(size)
                                                                          : sizeof g_BootParams.cameraName;
    memcpy(out, g_BootParams.cameraName, n);
    // The terminator takes the last byte of the caller's buffer: a size of 8 yields at most 7
    // characters.
    out[size - 1] = 0;
}
void BPM_SetCameraName(const char* name) {
    BpmLock lk;
    memset(g_BootParams.cameraName, 0, sizeof g_BootParams.cameraName);
    // At most 19 characters are copied into the cleared field, so byte 19 stays zero and the name
    // can be used as a string.
    if (name) memcpy(g_BootParams.cameraName, name, strnlen(name, 19));
}
void BP_UpdateCameraName(const char* name) {
    BPM_SetCameraName(name);
    BPM_SaveToFlash();
}
void BPM_GetDomain(char* out, int) {
    if (!out) return;
    BpmLock lk;
    // The caller's buffer must have room for 80 bytes.
    memcpy(out, g_BootParams.domainName, 79);
    out[79] = 0;
}
void BPM_SetDomain(const char* name) {
    BpmLock lk;
    memset(g_BootParams.domainName, 0, sizeof g_BootParams.domainName);
    if (name) memcpy(g_BootParams.domainName, name, strnlen(name, 79));
}
int BP_UpdateDomainname(const char* name) {
    BPM_SetDomain(name);
    return BPM_SaveToFlash();
}

void BPM_GetMacAddr(uint8_t* mac) {
    if (mac) memcpy(mac, g_BootParams.macAddr, 6);
}
// Compares only octets 2 to 5, so the first two do not matter: any address ending in 01:01:01:33
// counts as default. A null address does as well, which makes callers treat it as not set.
int BPM_MacAddrIsDefault(const uint8_t* mac) {
    if (!mac) return 1;
    const uint8_t patterns[4][4] = {
        {0x01, 0x01, 0x01, 0x33}, {0x01, 0x01, 0xE0, 0x33}, {0x00, 0x00, 0xE1, 0x33}, {BPM_DEFAULT_OUI[2], 0, 0, 0}};
    for (const auto& p : patterns)
        if (memcmp(mac + 2, p, 4) == 0) return 1;
    return 0;
}
void BPM_EnetMacAddr(const uint8_t* mac) {
    if (!mac) return;
    // Default addresses are refused before either copy is touched, so the record and the boot
    // setting keep the previous address.
    if (BPM_MacAddrIsDefault(mac)) {
        printf("BPM_EnetMacAddr::  Cannot set MAC address to default value %02x:%02x:%02x:%02x:%02x:%02x\n\r", mac[0],
               mac[1], mac[2], mac[3], mac[4], mac[5]);
        return;
    }
    {
        BpmLock lk;
        memcpy(g_BootParams.macAddr, mac, 6);
    }
    Set_BootMacAddress(mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}
int BP_UpdateMacAddr(const uint8_t* mac, const char* code) {
    if (!bpmFactoryCode(code)) return printf("BP_UpdateMacAddr:Wrong PASSWORD...\n\r");
    BPM_EnetMacAddr(mac);
    BPM_SaveToFlash();
    uint8_t m[6];
    // The address is read back from the record, so the message shows the old one when
    // BPM_EnetMacAddr refused the new one. The return value is a printed length, positive for a
    // wrong code as well.
    BPM_GetMacAddr(m);
    return printf("BP_UpdateMacAddr:New MAC=%02x:%02x:%02x:%02x:%02x:%02x\n\r", m[0], m[1], m[2], m[3], m[4], m[5]);
}
void BPM_CreateMacAddress() {
    uint8_t mac[6];
    BPM_GetMacAddr(mac);
    uint32_t serial;
    BPM_GetSerialNumber(&serial);
    // A real address is never overwritten, and serial 1112233 yields none.
    if (!BPM_MacAddrIsDefault(mac) || serial == 1112233) return;
    {
        BpmLock lk;
        // The low 24 bits of the serial become the last three octets: 1193046 is 0x123456 and
        // gives 12:34:56. The first three octets stay as they are, and the change remains in RAM
        // until a save.
        g_BootParams.macAddr[3] = static_cast<uint8_t>(serial >> 16);
        g_BootParams.macAddr[4] = static_cast<uint8_t>(serial >> 8);
        g_BootParams.macAddr[5] = static_cast<uint8_t>(serial);
        memcpy(mac, g_BootParams.macAddr, 6);
    }
    BPM_CreateNetworkName(mac);
}
void BPM_CreateNetworkName(const uint8_t* mac) {
    BpmLock lk;
    // Only the bare prefix is extended, so a name chosen by the user survives and a second call
    // does nothing. The suffix comes from the record, not from the argument, so the record must
    // hold the new address first.
    if (!mac || strcmp(g_BootParams.cameraName, "Tesselume") != 0 || BPM_MacAddrIsDefault(mac)) return;
    char name[20];
    snprintf(name, sizeof name, "Tesselume%02X%02X%02X", g_BootParams.macAddr[3], g_BootParams.macAddr[4],
             g_BootParams.macAddr[5]);
    // The setter takes the lock again while it is held here, so BpmLock has to allow nesting.
    BPM_SetCameraName(name);
}
int BP_UpdateSerialNumber(uint32_t serial, const char* code) {
    if (!bpmFactoryCode(code)) return printf("BP_UpdateSerialNumber:Wrong PASSWORD...\n\r");
    BPM_SetSerialNumber(serial);
    BPM_SaveToFlash();
    uint32_t back;
    BPM_GetSerialNumber(&back);
    return printf("BP_UpdateSerialNumber:New Serial Number: %lu\n\r", static_cast<unsigned long>(back));
}

// The key is the 6-byte MAC address. While that is still a default, the call succeeds with length
// 0, so callers must check the length as well as the result. The key buffer needs 6 bytes.
int BPM_GetEncryptionKey(uint8_t* key, int* length) {
    if (!g_flshIsCreated) return -1;
    uint8_t mac[6];
    BPM_GetMacAddr(mac);
    if (BPM_MacAddrIsDefault(mac)) {
        if (key) key[0] = 0;
        if (length) *length = 0;
    } else {
        if (key) memcpy(key, mac, 6);
        if (length) *length = 6;
    }
    return 0;
}
int BPM_GetUserAccountInfo(char* name, char* password) {
    if (!g_flshIsCreated) return -1;
    BpmLock lk;
    if (name) {
        // Each buffer must hold 80 bytes; the password is handed out just as it is stored.
        memcpy(name, g_BootParams.userName, 79);
        name[79] = 0;
    }
    if (password) {
        memcpy(password, g_BootParams.userPassword, 79);
        password[79] = 0;
    }
    return 0;
}
int BPM_SetUserAccountInfo(const char* name, const char* password) {
    if (!g_flshIsCreated) return -1;
    {
        BpmLock lk;
        // An existing name or password blocks the change; BPM_DeleteUserAccountInfo has to come
        // first.
        if (g_BootParams.userName[0] || g_BootParams.userPassword[0]) return -1;
        memset(g_BootParams.userName, 0, sizeof g_BootParams.userName);
        memset(g_BootParams.userPassword, 0, sizeof g_BootParams.userPassword);
        if (name) memcpy(g_BootParams.userName, name, strnlen(name, 79));
        if (password) memcpy(g_BootParams.userPassword, password, strnlen(password, 79));
    }
    return BPM_SaveToFlash() == 0 ? 0 : -1;
}
int BPM_DeleteUserAccountInfo() {
    if (!g_flshIsCreated) return -1;
    BpmLock lk;
    // Clearing the first bytes is enough, because BPM_SetUserAccountInfo tests only those and
    // wipes both fields before it fills them. Nothing is saved here; BP_RUA does that.
    g_BootParams.userName[0] = 0;
    g_BootParams.userPassword[0] = 0;
    return 0;
}
int BP_RUA() {
    if (g_flshIsCreated) BPM_DeleteUserAccountInfo();
    BPM_SaveToFlash();
    return 0;
}
int BPM_PasswordCheck() {
    if (!g_flshIsCreated) return -1;
    BpmLock lk;
    if (!g_BootParams.userPassword[0]) return 0;
    // Scans up to the first zero byte or the end of the field, so a field without a terminator is
    // still bounded. An empty password passes, and any of the three listed byte values gives -1.
    for (size_t i = 0; i < sizeof g_BootParams.userPassword && g_BootParams.userPassword[i]; ++i) {
        uint8_t c = g_BootParams.userPassword[i];
        if (c == 0x01 || c == 0x22 || c == 0x1B) return -1;
    }
    return 0;
}
int IPToString(uint32_t a, char* out) {
    if (!out) return 0;
    // The lowest byte is the first octet, so 0x0100A8C0 prints as 192.168.0.1. The longest text
    // has 15 characters, so the buffer needs 16 bytes; the result is the length written.
    return sprintf(out, "%ld.%ld.%ld.%ld", static_cast<long>(a & 0xFF), static_cast<long>((a >> 8) & 0xFF),
                   static_cast<long>((a >> 16) & 0xFF), static_cast<long>((a >> 24) & 0xFF));
}
