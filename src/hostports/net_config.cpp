/*
 * Gives a network interface its address and keeps the host name, host table and default route in
 * step with it. sysEnetInit installs the login and DHCP option hooks, then sysConfigureIPAddr
 * picks a static address, a DHCP lease or a link-local address from the stored settings. When DHCP
 * fails, the link-local fallback starts a task that keeps asking until a lease comes or DHCP is
 * switched off. These paths share NetworkTable, systemGatewayIP and the DHCP flags, and params()
 * reads the settings afresh on each call, so a new setting must be stored before a switch function
 * is called. The rest covers the random seed, the console line, FTP logins and shell commands.
 */
#include "hostports/net_config.h"

#include <arpa/inet.h>
#include <bootLib.h>
#include <ioLib.h>
#include <sioLib.h>
#include <semLib.h>
#include <taskLib.h>
#include <unistd.h>

#include <vx/shell.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "board/boot_line.h"
#include "runtime/debug_log.h"
#include "runtime/strings_util.h"
#include "settings/boot_params.h"
#include "settings/oem_profile.h"
#include "settings/password_store.h"
#include "settings/ram_para.h"

NETWORK_ADAPTER NetworkTable[2] = {{"usbEnd", 0, 0, 0, 0}, {"motfec", 0, 0, 0, 0}};
int gDefaultAdapter = 1;
char systemGatewayIP[16];
// Tells that the DHCP option hook is installed. It is set once, by sysEnetInit or the first switch
// to DHCP, and not cleared here.
uint8_t bDHCPClientRunning;
// Set while the retry task exists, so that a further fallback to link-local does not start a
// second one.
uint8_t gbDHCPTaskEnabled;
// 1 while the link-local fallback is in use; the retry task runs only as long as this holds.
uint8_t gSystemUsesDHCPApipaIp;
// The stand-in's Ethernet is the host's own interface, which is up.
uint8_t gLinkENET = 1;
uint8_t gLinkUSB;
uint32_t g_IpConfigCtr;
uint32_t g_IpApipaUsed;
char usbIpAddr[16];
uint32_t gDhcpAttemptTicks = 2000;
int gIpConfigWaitTicks = IP_CONFIG_WAIT_TICKS;

// The network-configuration locks are created by the board start-up; referenced
// weakly so that the address code links without the board's start-up (they are then
// null and nothing waits).
extern SEM_ID g_netConfigInProgress __attribute__((weak));
extern SEM_ID g_netConfigDone __attribute__((weak));
extern SEM_ID g_netAdapterInit __attribute__((weak));

namespace {

NU_TASK_OBJ task_dhcp;

// The address of a weak symbol is null when nothing defines it, so the address is tested before
// the variable is read. Callers get null in that case and skip the lock.
SEM_ID configDone() { return &g_netConfigDone ? g_netConfigDone : nullptr; }
SEM_ID configInProgress() { return &g_netConfigInProgress ? g_netConfigInProgress : nullptr; }
SEM_ID adapterInit() { return &g_netAdapterInit ? g_netAdapterInit : nullptr; }

// Addresses and masks stay in network byte order, as IPToString and LinkLocalAddress take them.
struct NetParams {
    uint8_t mac[6];
    uint8_t useDhcp;
    char name[20];
    uint32_t staticIp, subnet, gateway;
    uint32_t llBase, llMask, llPeriod, retries;
};

NetParams params() {
    static uint8_t rec[1596];
    BP_GetParams(rec);
    NetParams p{};
    std::memcpy(p.mac, rec + 360, 6);
    p.useDhcp = rec[367];
    // Copies 19 of the 20 bytes; p starts zeroed, so the last byte stays 0 and the name is always
    // terminated.
    std::memcpy(p.name, rec + 368, 19);
    std::memcpy(&p.staticIp, rec + 404, 4);
    std::memcpy(&p.subnet, rec + 408, 4);
    std::memcpy(&p.gateway, rec + 412, 4);
    std::memcpy(&p.llBase, rec + 584, 4);
    std::memcpy(&p.llMask, rec + 588, 4);
    std::memcpy(&p.llPeriod, rec + 592, 4);
    std::memcpy(&p.retries, rec + 772, 4);
    // A count above 100 falls back to 10 rather than being cut to 100: 100 stays 100, 101 becomes
    // 10.
    if (p.retries > 100) p.retries = 10;
    return p;
}

void ifName(int adapter, char* out) {
    // The mask keeps the index inside the two entries, whatever adapter number comes in. Adapter 1
    // with unit 0 gives "motfec0".
    const NETWORK_ADAPTER& a = NetworkTable[adapter & 1];
    sprintf(out, "%s%u", a.driver, a.unit);
}

void text(uint32_t address, char* out) { IPToString(address, out); }

void giveConfigDone() {
    if (configDone()) semGive(configDone());
}

}  // namespace

void sysHostTableUpdate(const char* name, const char* address, const char* old) {
    char host[64] = {};
    gethostname(host, sizeof host - 1);
    // The old entry is removed under the present host name, so this has to come before sethostname
    // below can change that name. Without a new name the function ends after this removal.
    if (old && old[0]) hostDelete(host, old);
    if (!name || !name[0]) return;
    hostAdd(name, address ? address : "");
    if (std::strcmp(host, name) != 0 && std::strlen(name) <= 63) sethostname(name, std::strlen(name));
}

void sysFlushRoutes(int adapter) {
    char ifn[32], addr[16];
    ifName(adapter, ifn);
    char host[64] = {};
    gethostname(host, sizeof host - 1);
    // Reads the address again on each pass until none is left. The text is taken before
    // ifAddrDelete, because the host-table entry can only be found by it afterwards.
    while (ifAddrGet(ifn, addr) == 0) {
        ifAddrDelete(ifn);
        hostDelete(host, addr);
    }
}

void sysGetDefaultIFName(char* out) { std::strcpy(out, NetworkTable[gDefaultAdapter & 1].driver); }
uint32_t sysGetDefaultIFUnitNumber() { return NetworkTable[gDefaultAdapter & 1].unit; }
void sysGetDefaultIFNameAndUnitNumber(char* out) { ifName(gDefaultAdapter, out); }
void sysGetDHCPGatewayAddr(char* out) { std::strcpy(out, systemGatewayIP); }

void sysGetDeviceName(char* out) {
    char host[64] = {};
    gethostname(host, sizeof host - 1);
    std::strcpy(out, host);
}

int sysIpConfig(char* address, char* maskText, uint32_t* mask, char* gateway) {
    // Discovery answers wait for the first configuration, but never for ever: a reader
    // whose network never configures must still answer its other hosts.
    if (configDone() && semTake(configDone(), gIpConfigWaitTicks) != OK) return -1;
    char ifn[32], a[16] = "", m[16] = "";
    sysGetDefaultIFNameAndUnitNumber(ifn);
    int r = ifAddrGet(ifn, a) == 0 && ifMaskGet(ifn, m) == 0 ? 0 : -1;
    if (address) std::strcpy(address, a);
    if (maskText) std::strcpy(maskText, m);
    if (mask) {
        in_addr v{};
        inet_pton(AF_INET, m, &v);
        *mask = v.s_addr;
    }
    if (gateway) std::strcpy(gateway, systemGatewayIP);
    // Hands the semaphore back so that the next query passes at once; otherwise each later caller
    // would wait out gIpConfigWaitTicks and fail.
    giveConfigDone();
    return r;
}

// Uses up one counted change per call, so a poller sees 1 once for each count.
// sysDhcpcSwitchToStaticIP counts twice, once itself and once in usrNetIfConfigStaticIP, and so
// yields two 1s.
int sysIpConfigChange() {
    if (g_IpConfigCtr == 0) return 0;
    --g_IpConfigCtr;
    return 1;
}

uint32_t LinkLocalAddress(const uint8_t* mac, uint32_t base, uint32_t mask) {
    uint8_t third = mac[4];
    // The first and last 256 addresses of 169.254/16 are reserved.
    if (third == 0) third = 1;
    else if (third == 255) third = 254;
    return (base & mask) | (uint32_t(third) << 16) | (uint32_t(mac[5]) << 24);
}

int sysEnetAdapterInit(int adapter) {
    NETWORK_ADAPTER& a = NetworkTable[adapter & 1];
    if (a.initialised) return 0;
    if (adapterInit()) semTake(adapterInit(), WAIT_FOREVER);
    a.initialised = 1;
    if (adapterInit()) semGive(adapterInit());
    return 0;
}

int usrNetIfConfigStaticIP(int adapter) {
    ++g_IpConfigCtr;
    NetParams p = params();
    char ifn[32], old[16] = "", addr[16], mask[16], gw[16];
    ifName(adapter, ifn);
    ifAddrGet(ifn, old);
    // The flush must come after the old address is read and before the new one is set, since it
    // removes every address the interface has.
    sysFlushRoutes(adapter);
    text(p.staticIp, addr);
    text(p.subnet, mask);
    if (ifAddrSet(ifn, addr, mask) != 0) return -1;
    sysHostTableUpdate(p.name, addr, old);
    // With DHCP on, the gateway is left alone: it belongs to the router option taken by
    // zenbyDhcpClientOptionHook.
    if (!p.useDhcp) {
        text(p.gateway, gw);
        std::strcpy(systemGatewayIP, gw);
        routeDefaultDelete();
        routeDefaultSet(systemGatewayIP);
    }
    return 0;
}

int sysDhcpcSwitchToDHCP(int adapter) {
    NetParams p = params();
    // The hook has to be in place before the first request, or the host name, domain and router of
    // that lease would be missed.
    if (p.useDhcp && !bDHCPClientRunning) {
        dhcpcOptionHookSet(zenbyDhcpClientOptionHook);
        bDHCPClientRunning = 1;
    }
    ++g_IpConfigCtr;
    // Cleared before the attempts: a lease leaves it 0 and ends the retry task, while a failure
    // sets it again in sysDhcpcSwitchToAPIPA before the task tests it.
    gSystemUsesDHCPApipaIp = 0;
    char ifn[32], addr[16];
    ifName(adapter, ifn);
    sysFlushRoutes(adapter);
    // Makes retries + 1 attempts and waits only between them. With retries 10 and 2000 ticks that
    // is 11 requests and 10 waits, 20000 ticks besides the time of the requests themselves.
    for (uint32_t i = 0; i <= p.retries; ++i) {
        if (dhcpcRequest(ifn) == 0 && ifAddrGet(ifn, addr) == 0) {
            sysHostTableUpdate(p.name, addr, nullptr);
            return 0;
        }
        if (i < p.retries) taskDelay(static_cast<int>(gDhcpAttemptTicks));
    }
    // The interface still ends up with a link-local address; -1 tells the caller that there is no
    // lease.
    sysDhcpcSwitchToAPIPA(adapter);
    return -1;
}

int sysDhcpcSwitchToStaticIP(int adapter) {
    ++g_IpConfigCtr;
    return usrNetIfConfigStaticIP(adapter);
}

int sysDhcpcSwitchToAPIPA(int adapter) {
    ++g_IpConfigCtr;
    ++g_IpApipaUsed;
    NetParams p = params();
    char ifn[32], addr[16], mask[16];
    ifName(adapter, ifn);
    dhcpcRelease(ifn);
    sysFlushRoutes(adapter);
    text(LinkLocalAddress(p.mac, p.llBase, p.llMask), addr);
    text(p.llMask, mask);
    ifAddrSet(ifn, addr, mask);
    sysHostTableUpdate(p.name, addr, nullptr);
    // Must be set before the task is created, because sysDHCPRequestTask tests it first and would
    // end at once.
    gSystemUsesDHCPApipaIp = 1;
    // When the retry task itself comes through here after another failed attempt, the flag is
    // already set and the task simply goes on. If creation fails the flag is withdrawn, so the
    // next fallback can try again.
    if (!gbDHCPTaskEnabled) {
        gbDHCPTaskEnabled = 1;
        if (NU_Create_Task(&task_dhcp, "t_dhcp", sysDHCPRequestTask, 0, nullptr, nullptr, 30000, 160, 0,
                           NU_PREEMPT, NU_START) != 0)
            gbDHCPTaskEnabled = 0;
    }
    return 0;
}

int usrUSBTCDhcpRetrieve(int up) {
    char ifn[32];
    ifName(gDefaultAdapter, ifn);
    // "<if> dhcp up" asks for a lease; "<if> down" takes the interface (and its
    // address) down.
    if (up) return dhcpcRequest(ifn) == 0 ? 0 : -1;
    dhcpcRelease(ifn);
    ifAddrDelete(ifn);   // a static address goes too; none left is down all the same
    return 0;
}

int sysIpApipaUsed() {
    char ifn[32], linkLocal[16];
    ifName(gDefaultAdapter, ifn);
    uint32_t parsed = 0;
    if (ifAddrGet(ifn, usbIpAddr) != 0 || !atoipaddr(usbIpAddr, &parsed)) return -1;
    NetParams p = params();
    text(LinkLocalAddress(p.mac, p.llBase, p.llMask), linkLocal);
    return std::strcmp(usbIpAddr, linkLocal) > 0 ? 0 : -1;
}

// These three ignore their argument and switch the default adapter.
int usrDhcpcSwitchToDHCP(int) { return sysDhcpcSwitchToDHCP(gDefaultAdapter); }
int usrDhcpcSwitchToStaticIP(int) { return sysDhcpcSwitchToStaticIP(gDefaultAdapter); }
int usrDhcpcSwitchToAPIPA(int) { return sysDhcpcSwitchToAPIPA(gDefaultAdapter); }

void sysDHCPRequestTask(UNSIGNED, void*) {
    gbDHCPTaskEnabled = 1;
    NetParams p = params();
    // Read once, so a changed period counts from the next start of the task; 0 means 2000 ticks.
    // The DHCP setting, in contrast, is read again before each pass.
    int period = p.llPeriod > 0 ? static_cast<int>(p.llPeriod) : 2000;
    while (gSystemUsesDHCPApipaIp && params().useDhcp) {
        taskDelay(period);
        sysDhcpcSwitchToDHCP(gDefaultAdapter);
    }
    gbDHCPTaskEnabled = 0;
    task_dhcp.tid = 0;
}

int sysConfigureIPAddr(int linkUp, int adapter) {
    NETWORK_ADAPTER& a = NetworkTable[adapter & 1];
    // Held through the whole configuration, DHCP attempts and waits included, so a second caller
    // blocks until the first is done and then finds the configured flag up to date.
    if (configInProgress()) semTake(configInProgress(), WAIT_FOREVER);
    if (!a.configured) {
        NetParams p = params();
        if (!p.useDhcp) {
            usrNetIfConfigStaticIP(adapter);
            a.configured = 1;
        } else if (linkUp) {
            // A failed DHCP run leaves the flag 0 although a link-local address is set, so the
            // next call with the link up asks for a lease again.
            a.configured = sysDhcpcSwitchToDHCP(adapter) == 0 ? 1 : 0;
        } else {
            sysDhcpcSwitchToAPIPA(adapter);
            a.configured = 0;
        }
        // Given after a link-local fallback too, so that waiting address queries are answered with
        // whatever address was reached. The function returns 0 in every case; the outcome is in
        // the configured flag.
        giveConfigDone();
        char ifn[32];
        ifName(adapter, ifn);
        if (!BPM_GetEIPEnabled()) netArpProbe(ifn);
    }
    if (configInProgress()) semGive(configInProgress());
    return 0;
}

void sysEnetInit(int adapter) {
    ftpdLoginHookSet(zenbyFtpLogin);
    NetConfigShellRegister();
    NetParams p = params();
    if (p.useDhcp && !bDHCPClientRunning) {
        dhcpcOptionHookSet(zenbyDhcpClientOptionHook);
        bDHCPClientRunning = 1;
    }
    // The host name is set before the configuration, whose host-table work looks it up.
    if (p.name[0]) sethostname(p.name, strnlen(p.name, 19));
    sysEnetAdapterInit(adapter);
    sysConfigureIPAddr(1, adapter);
}

int usrUpdateNetwork(int linkUp, int adapter) {
    sysEnetAdapterInit(adapter);
    if (linkUp) return sysConfigureIPAddr(1, adapter);
    DebugWndMsg(0x80010000, "usrUpdateNetwork: Interface is down!\n");
    // With DHCP, losing the link makes the next link-up configure afresh, as the reader may now be
    // on another network. A static address stays configured and is not set again.
    if (params().useDhcp) NetworkTable[adapter & 1].configured = 0;
    return 0;
}

int IsValidHostName(const char* s, int length, int maxLength) {
    if (!s || length <= 0 || length > maxLength) return 0;
    // Length of the current label. "cam-1.lab" counts to 5, restarts at the dot and ends at 3,
    // which is valid; "cam-.lab" fails at the dot, and a trailing dot fails because the last label
    // is empty.
    int label = 0;
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '.') {
            // The empty-label test comes first, so s[i - 1] is not read when i is 0.
            if (label == 0 || s[i - 1] == '-') return 0;
            label = 0;
            continue;
        }
        if (!std::isalnum(c) && c != '-') return 0;
        if (c == '-' && label == 0) return 0;
        if (++label > 63) return 0;
    }
    return label > 0 && s[length - 1] != '-' ? 1 : 0;
}

int zenbyDhcpClientOptionHook(int code, int length, const uint8_t* data) {
    if (!data || length <= 0) return 1;
    const char* s = reinterpret_cast<const char*>(data);
    // The names come from any DHCP server on the link and end up in the saved
    // settings: only well-formed names are taken.
    if (code == 12) {
        // DHCP option data has a length but no terminator. The limit of 127 leaves a zero byte in
        // the 128-byte buffer below; the domain does the same with 79 and 80.
        if (!IsValidHostName(s, length, 127)) return 1;
        char name[128] = {};
        std::memcpy(name, s, static_cast<size_t>(length));
        // A name of 64 to 127 characters still goes to the settings but does not become the host
        // name; customerName takes the first 19 characters.
        if (std::strlen(name) <= 63) sethostname(name, std::strlen(name));
        std::memset(gRamPara.customerName, 0, sizeof gRamPara.customerName);
        std::memcpy(gRamPara.customerName, name, strnlen(name, 19));
        BPM_SetCameraName(name);
    } else if (code == 15) {
        if (!IsValidHostName(s, length, 79)) return 1;
        char domain[80] = {};
        std::memcpy(domain, s, static_cast<size_t>(length));
        BPM_SetDomain(domain);
    } else if (code == 3 && length >= 4) {
        uint32_t router;
        // Option 3 may list several routers; the first four bytes, the first router, are used and
        // the rest ignored.
        std::memcpy(&router, data, 4);
        text(router, systemGatewayIP);
        routeDefaultDelete();
        routeDefaultSet(systemGatewayIP);
    }
    return 1;
}

// CRC-32 table of the reflected polynomial 0xEDB88320.
static constexpr auto makeCrcTable() {
    struct T { uint32_t v[256]; } t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Each of the eight steps shifts out one bit and applies the polynomial when that bit was
        // 1. Entry 128 shifts down to 1 in seven steps, and the eighth makes it 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t.v[i] = c;
    }
    return t;
}
static constexpr auto kCrcTable = makeCrcTable();
// An array cannot be initialised from another array, so the macros spell out the indices 0 to 255.
const uint32_t crctab32[256] = {
#define R(i) kCrcTable.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

uint32_t CalculateRandomSeed(const uint8_t* data, uint32_t value, uint32_t length) {
    // The plain CRC step with no inversion before or after, so a result can be passed back as
    // value to continue over further data.
    for (uint32_t i = 0; i < length; ++i) value = crctab32[(value ^ data[i]) & 0xFF] ^ (value >> 8);
    return value;
}

uint32_t CreateSeedByMAC(const uint8_t* mac) { return CalculateRandomSeed(mac, 0, 6); }

int GetIFInfoFromBootLine(char* device, int* unit) {
    if (!sysBootLine) return -1;
    static char copy[1024];
    // The buffer is static and starts zeroed, and its last byte is never written, so the copy is
    // terminated even when the boot line is cut at 1023 characters.
    std::strncpy(copy, sysBootLine, sizeof copy - 1);
    BOOT_PARAMS bp{};
    char* end = bootStringToStruct(copy, &bp);
    // The parser returns where it stopped; anything but the terminator there means that the line
    // was not understood to its end.
    if (!end || *end != 0) return -1;
    if (device) std::strcpy(device, bp.bootDev);
    if (unit) *unit = bp.unitNum;
    return 0;
}

int SetNewSeedtoRandomGenerator() {
    char device[64];
    int unit = 0;
    // The interface comes from the boot line, not from gDefaultAdapter. If it or its MAC cannot be
    // read, the generator is not seeded here.
    if (GetIFInfoFromBootLine(device, &unit) != 0) return -1;
    char ifn[80];
    snprintf(ifn, sizeof ifn, "%s%d", device, unit);
    uint8_t mac[8] = {};
    if (ifMacGet(ifn, mac) != 0) return -1;
    ipcom_srand(CreateSeedByMAC(mac));
    return 0;
}

int sysConsolePortConfigure(int fd) {
    if (fd < 0) return -1;
    // 115200 baud, 8 data bits, no parity and 1 stop bit hold for whatever BPM_GetTTY does not
    // fill in.
    uint32_t baud = 115200, parity = 0, dataBits = 8, stopBits = 1, flow = 0;
    BPM_GetTTY(&baud, &parity, &dataBits, &stopBits, &flow);
    int o = CREAD;
    switch (dataBits) {
    case 5: o |= CS5; break;
    case 6: o |= CS6; break;
    case 7: o |= CS7; break;
    default: o |= CS8; break;
    }
    if (stopBits == 2) o |= STOPB;
    if (parity == 1) o |= PARENB | PARODD;
    else if (parity == 2) o |= PARENB;
    // CLOCAL makes the port ignore the modem lines. For example, 7 data bits, parity 2, 1 stop bit
    // and flow 0 give CREAD, CS7, PARENB and CLOCAL.
    if (flow != 2) o |= CLOCAL;
    ioctl(fd, SIO_BAUD_SET, static_cast<int>(baud));
    ioctl(fd, SIO_HW_OPTS_SET, o);
    ioctl(fd, SIO_MODE_SET, SIO_MODE_INT);
    ioctl(fd, FIOFLUSH, 0);
    return 0;
}

// ---- shell functions ------------------------------------------------------------------

namespace {

bool dotted(const char* text) {
    in_addr a{};
    // inet_pton takes only the full four-part decimal form, so a short form such as "10.1" is
    // refused.
    return text && inet_pton(AF_INET, text, &a) == 1;
}

}  // namespace

int sysIp(const char* address, const char* mask, const char* gateway, const char* name) {
    if (!dotted(address) || !dotted(mask) || !dotted(gateway)) {
        printf("sysIp: give the address, mask and gateway as dotted text\n");
        fflush(stdout);
        return -1;
    }
    if (name && name[0]) BP_UpdateCameraName(name);
    // Stored first, because usrNetIfConfigStaticIP takes the address from the boot parameters and
    // not from these arguments.
    BP_UpdateIP(address, mask, gateway);
    if (!BPM_GetUseDHCP()) usrNetIfConfigStaticIP(gDefaultAdapter);
    if (name && name[0]) {
        char host[64] = {};
        gethostname(host, sizeof host - 1);
        // With DHCP on, no static configuration has run above, so the new name is put in force
        // here; otherwise it is usually set already and the comparison skips it.
        if (std::strcmp(host, name) != 0 && std::strlen(name) <= 63) sethostname(name, std::strlen(name));
    }
    return 0;
}

int sysDhcp(int on) {
    // Reduced to 0 or 1 to compare with the stored flag, so sysDhcp(5) counts as 1.
    uint8_t want = on ? 1 : 0;
    if (BPM_GetUseDHCP() == want) return 0;
    // Must precede the switch: the static path sets the gateway only when the stored flag is off,
    // and the retry task runs only while it is on.
    BP_UpdateDHCP(want);
    return want ? sysDhcpcSwitchToDHCP(gDefaultAdapter) : sysDhcpcSwitchToStaticIP(gDefaultAdapter);
}

int usrConfigDefaultIP(int adapter) {
    char ifn[32];
    ifName(adapter, ifn);
    // Acts on the running interface only; the stored address is not changed, so a later static
    // configuration brings it back.
    if (ifAddrSet(ifn, "192.168.1.10", "255.255.255.0") != 0) return -1;
    char product[64] = {};
    Get_OEMProductName(product);
    if (product[0]) sethostname(product, strnlen(product, 63));
    if (!params().useDhcp) {
        routeDefaultDelete();
        routeDefaultSet("0.0.0.0");
    }
    return 0;
}

// ---- the FTP server's logins -------------------------------------------------------------

uint8_t g_DebugFTP = 0;
uint8_t gFtpAllowAnonymous = 0;

int zenbyFtpLogin(FTPD_SESSION* session, const char* user, const char* password) {
    if (!session || !user || !password) return 1;
    // These two names are decided by the switch alone, so an account stored under either of them
    // is not reached through the account check.
    bool anonymous = std::strcmp(user, "anonymous") == 0 || std::strcmp(user, "ftp") == 0;
    char name[80] = {}, secret[80] = {};
    bool ok;
    if (anonymous) {
        ok = gFtpAllowAnonymous != 0;
    } else {
        ok = BPM_GetUserAccountInfo(name, secret) == 0 && name[0] != 0 && jovLoginUserVerify(user, password) == 0;
    }
    std::memset(secret, 0, sizeof secret);
    if (!ok) {
        printf("FTP login failed\n\r");
        return 1;
    }
    if (g_DebugFTP) printf("Login successful!\n\r");
    session->uid = 0;
    session->gid = 0;
    session->fileMode = 1023;
    session->rights = anonymous ? (FTPD_RIGHT_LIST | FTPD_RIGHT_READ) : 0xBFFF;
    return 0;
}

int FtpDebug(int on) {
    int was = g_DebugFTP;
    g_DebugFTP = on ? 1 : 0;
    return was;
}

int FtpAllowAnonymous(int on) {
    int was = gFtpAllowAnonymous;
    gFtpAllowAnonymous = on ? 1 : 0;
    return was;
}

int NetConfigShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(FtpDebug),
        VX_SHELL_COMMAND(FtpAllowAnonymous),
        VX_SHELL_COMMAND(jovLoginUserAdd),
        VX_SHELL_COMMAND(jovLoginUserDelete),
        VX_SHELL_COMMAND(sysIp),
        VX_SHELL_COMMAND(sysDhcp),
        VX_SHELL_COMMAND(usrConfigDefaultIP),
        VX_SHELL_COMMAND(sysFlushRoutes),
        VX_SHELL_COMMAND(sysHostTableUpdate),
    };
    // sysEnetInit can run once per adapter; the commands are registered on the first call only.
    static bool done = false;
    if (done) return 0;
    done = true;
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}
