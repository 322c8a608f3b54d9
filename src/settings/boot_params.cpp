#include "settings/boot_params.h"

#include <cctype>
#include <cstring>

namespace {

struct BootParamsRam {
    uint32_t baud, parity, dataBits, stopBits, flow;
    uint8_t useDhcp;
    uint32_t staticIp, subnet, gateway;
    uint16_t tcpPort[2];
    uint16_t udpPort;
    int hid, kbd, com, uart;
    uint32_t devCaps;
    char cameraName[20];
    char culture[25];
    uint32_t saves;
};

constexpr uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a | (b << 8) | (c << 16) | (d << 24);
}

BootParamsRam defaults() {
    BootParamsRam b{};
    b.baud = 115200;
    b.parity = 0;
    b.dataBits = 8;
    b.stopBits = 1;
    b.flow = 0;
    b.useDhcp = 0;
    b.staticIp = ipv4(192, 168, 188, 2);
    b.subnet = ipv4(255, 255, 254, 0);
    b.gateway = 0;
    b.tcpPort[0] = 2001;
    b.tcpPort[1] = 2003;
    b.udpPort = 30717;
    b.hid = 0;
    b.kbd = 0;
    b.com = 1;
    b.uart = 1;
    strcpy(b.cameraName, "Tesselume");
    strcpy(b.culture, "en-US");
    return b;
}

BootParamsRam g_bp = defaults();

}  // namespace

void BPM_ResetToDefaults() { g_bp = defaults(); }

void BPM_GetTTY(uint32_t* baud, uint32_t* parity, uint32_t* dataBits, uint32_t* stopBits, uint32_t* flow) {
    if (baud) *baud = g_bp.baud;
    if (parity) *parity = g_bp.parity;
    if (dataBits) *dataBits = g_bp.dataBits;
    if (stopBits) *stopBits = g_bp.stopBits;
    if (flow) *flow = g_bp.flow;
}

void BPM_SetTTY(uint32_t baud, uint32_t parity, uint32_t dataBits, uint32_t stopBits, uint32_t flow) {
    g_bp.baud = baud;
    g_bp.parity = parity;
    g_bp.dataBits = dataBits;
    g_bp.stopBits = stopBits;
    g_bp.flow = flow;
}

uint8_t BPM_GetUseDHCP() { return g_bp.useDhcp; }
void BPM_SetUseDHCP(uint8_t on) { g_bp.useDhcp = on ? 1 : 0; }
uint32_t BPM_GetStaticIP() { return g_bp.staticIp; }
uint32_t BPM_GetSubnet() { return g_bp.subnet; }
uint32_t BPM_GetGateway() { return g_bp.gateway; }
void BPM_SetStaticIP(uint32_t a) { g_bp.staticIp = a; }
void BPM_SetSubnet(uint32_t m) {
    if (m) g_bp.subnet = m;
}
void BPM_SetGateway(uint32_t g) { g_bp.gateway = g; }
uint16_t BPM_GetTCPServerPort(int server) { return (server == 1 || server == 2) ? g_bp.tcpPort[server - 1] : 0; }
void BPM_SetTCPServerPort(int server, uint16_t port) {
    if (server == 1 || server == 2) g_bp.tcpPort[server - 1] = port;
}
uint16_t BPM_GetUDPPort() { return g_bp.udpPort; }
void BPM_SetUDPPort(uint16_t port) { g_bp.udpPort = port; }

int BPM_GetHIDEnable() { return g_bp.hid; }
int BPM_GetKbdEnable() { return g_bp.kbd; }
int BPM_GetCOMEnable() { return g_bp.com; }
int BPM_GetUARTActive() { return g_bp.uart; }
void BPM_SetHIDEnable(int on) { g_bp.hid = on ? 1 : 0; }
void BPM_SetKbdEnable(int on) { g_bp.kbd = on ? 1 : 0; }
void BPM_SetCOMEnable(int on) { g_bp.com = on ? 1 : 0; }
void BPM_SetUARTActive(int on) { g_bp.uart = on ? 1 : 0; }

uint32_t BPM_GetDevCaps() { return g_bp.devCaps; }
int BPM_GetDevCapsFocus() { return (g_bp.devCaps >> 15) & 1; }

void BPM_GetCameraName(char* out, int sanitise) {
    if (!out) return;
    strcpy(out, g_bp.cameraName);
    if (!sanitise) return;
    for (char* p = out; *p; ++p) {
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '-') *p = 'X';
    }
}

void BPM_SetCameraName(const char* name) {
    memset(g_bp.cameraName, 0, sizeof g_bp.cameraName);
    if (name) memcpy(g_bp.cameraName, name, strnlen(name, sizeof g_bp.cameraName - 1));
}

void BP_UpdateCameraName(const char* name) {
    BPM_SetCameraName(name);
    BPM_SaveToFlash();
}

void BPM_GetLangCultureName(char* out) {
    if (out) strcpy(out, g_bp.culture);
}

void BPM_SetLangCultureName(const char* name) {
    memset(g_bp.culture, 0, sizeof g_bp.culture);
    if (name) memcpy(g_bp.culture, name, strnlen(name, sizeof g_bp.culture - 1));
}

int BPM_SaveToFlash() {
    ++g_bp.saves;
    return 0;
}

uint32_t BPM_SaveCount() { return g_bp.saves; }

void BPM_SetBootline(const char*, uint32_t, const char*) {}
