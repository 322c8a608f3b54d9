// The adapter library's platform functions: the TCP/IP Interface and Ethernet Link
// records from the live interface, the settings and the boot parameters; how their
// settable attributes change the reader; time, socket addresses and the log. The library
// calls them on "t_EIPstck".
#include <arpa/inet.h>
#include <tickLib.h>

#include <cstdio>
#include <cstring>

#include "fieldbus/eip/eip_client.h"
#include "fieldbus/eip_app.h"
#include "hostports/net_config.h"
#include "runtime/debug_log.h"
#include "runtime/process_task.h"
#include "runtime/strings_util.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

// Holds one TCP/IP record and one link record for the adapter library, and carries changes to them
// into the reader's settings. platformSocketInitTargetData fills both records and must run first,
// since the TCP/IP getter just copies what is held. A set stores the new values in the RAM and
// boot parameters, requests a reset that saves them and waits for the save hook. If the addressing
// changed, it then switches the interface, rebuilds both records from it and claims the address
// again. Small conversions of addresses, time and log text complete the platform layer.
uint32_t gnHostIPAddrCount;
uint32_t gnClaimedHostIPAddrCount;
uint32_t galHostIPAddr;
// Volatile because waitForSave polls it in a loop while the save hook sets it.
volatile uint8_t bReadSaveComplete;
// With the 1000 ticks a second that platformGetCurrentAbsTime counts on, this is 30 seconds.
uint32_t gEipSaveWaitTicks = 30000;
int g_EipDebug;   // the library's log lines on the console (set from the shell)

namespace {

TCPIP_CONFIG_DATA gTcpIp;
ENETLINK_DATA gLink;

// Null and text that does not parse both give 0, which buildTcpIp takes as no address.
uint32_t addressOf(const char* text) {
    uint32_t v = 0;
    return text && atoipaddr(text, &v) ? v : 0;
}

// The top byte is printed first. out needs 16 bytes: four groups of three digits, three dots and
// the closing zero.
void textOf(uint32_t address, char* out) {
    std::snprintf(out, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
}

void setText(char* field, size_t size, uint16_t* length, const char* text) {
    // A text as long as the field fills it without a closing zero, so readers have to go by the
    // length.
    size_t n = strnlen(text, size);
    std::memset(field, 0, size);
    std::memcpy(field, text, n);
    *length = static_cast<uint16_t>(n);
}

void buildTcpIp() {
    TCPIP_CONFIG_DATA& d = gTcpIp;
    std::memset(&d, 0, sizeof d);
    d.ConfigurationCapability = 0x34;
    // The record uses 2 for DHCP and 0 for a static address, and platformSetTcpIpCfgData works
    // with the same two values.
    d.ConfigurationControl = gRamPara.com.dhcpStatus ? 2 : 0;
    d.PhysicalLinkPathSize = 0;
    char name[32] = {}, address[16] = {}, mask[16] = {}, gateway[16] = {};
    sysGetDefaultIFNameAndUnitNumber(name);
    ifAddrGet(name, address);
    ifMaskGet(name, mask);
    sysGetDHCPGatewayAddr(gateway);
    d.IPAddress = addressOf(address);
    d.NetworkMask = addressOf(mask);
    d.GatewayAddress = addressOf(gateway);
    d.InterfaceStatus = d.IPAddress ? 1 : 0;
    char domain[96] = {};
    BPM_GetDomain(domain);
    setText(d.DomainName, sizeof d.DomainName, &d.DomainNameLength, domain);
    char host[32] = {};
    BPM_GetCameraName(host, 0);
    setText(d.HostName, sizeof d.HostName, &d.HostNameLength, host);
    d.TTLValue = 1;
    d.InactivityTimeout = 120;
    // There is one interface, so the count is 1 or 0. It is also the highest link instance that
    // platformGetEnetLinkAttributes accepts.
    gnHostIPAddrCount = d.IPAddress ? 1 : 0;
    galHostIPAddr = d.IPAddress;
}

// Flags, speed and duplex from the driver's link report.
void refreshLink() {
    char name[32] = {};
    sysGetDefaultIFNameAndUnitNumber(name);
    int up = 0;
    uint32_t word = 0;
    netLinkStatusGet(name, &up, &word);
    // The low five bits hold the speed code; a code other than the two tested below gives a speed
    // of 0.
    uint32_t code = word & 0x1F;
    uint32_t speed = code == NET_LINK_10MB ? 10 : code == NET_LINK_100MB ? 100 : 0;
    gLink.InterfaceSpeed = speed;
    gLink.ForcedInterfaceSpeed = static_cast<uint16_t>(speed);
    gLink.Duplex = (word & NET_LINK_FULL_DUPLEX) ? 1 : 0;
    // Link up sets bits 0 and 3, and bit 1 for full duplex, so the flags are 9 or 11. Link down
    // clears bits 0 and 3 and leaves bit 1 as it was.
    if (up) gLink.InterfaceFlags = 9 | (gLink.Duplex ? 2u : 0u);
    else gLink.InterfaceFlags &= ~0x9u;
}

void buildLink() {
    std::memset(&gLink, 0, sizeof gLink);
    BPM_GetMacAddr(gLink.MacAddress);
    gLink.InterfaceType = 2;
    gLink.InterfaceState = 1;
    gLink.AdminState = 1;
    gLink.Capability[0] = 2;
    gLink.Capability[1] = 1;
    gLink.Capability[2] = 1;
    char name[32] = {};
    sysGetDefaultIFName(name);
    int n = std::snprintf(gLink.InterfaceLabel, sizeof gLink.InterfaceLabel, "internal %s", name);
    // snprintf returns the length the whole text would have had, or a negative number on failure,
    // so the value is brought into 0 to 63 before it is stored.
    gLink.InterfaceLabelLength = static_cast<uint8_t>(n < 0 ? 0 : n > 63 ? 63 : n);
    refreshLink();
}

// Waits for the save path to report, at most gEipSaveWaitTicks.
bool waitForSave() {
    for (uint32_t waited = 0; !bReadSaveComplete; waited += 2) {
        // The count advances by the 2 ticks slept per pass. Running out is logged, and the set
        // that is waiting then continues.
        if (waited >= gEipSaveWaitTicks) {
            DebugWndMsg(DBG_ERROR, "EIP: parameter save did not report its end");
            return false;
        }
        taskDelay(2);
    }
    return true;
}

}  // namespace

// Just the low byte is kept, so a value whose low byte is 0 leaves waitForSave waiting.
void platformNVSaveCompleted(int value) { bReadSaveComplete = static_cast<uint8_t>(value); }

void platformSocketInitTargetData() {
    buildTcpIp();
    buildLink();
    // The hook must be in place before the first set, or waitForSave would run to its limit.
    NVSavedHookAdd(platformNVSaveCompleted);
}

int platformGetTcpIpCfgData(TCPIP_CONFIG_DATA* out) {
    *out = gTcpIp;
    return 1;
}

int platformTestSetTcpIpCfgData(uint32_t bits, const TCPIP_CONFIG_DATA* data) {
    if (bits & (TCPIP_ATTR_INTERFACE_CONFIG | TCPIP_ATTR_HOST_NAME | TCPIP_ATTR_INACTIVITY_TIMEOUT)) return 1;
    // These are the two methods the set can carry out: 0 for a static address and 2 for DHCP.
    if (bits & TCPIP_ATTR_CONFIG_CONTROL)
        return data->ConfigurationControl == 0 || data->ConfigurationControl == 2 ? 1 : 0;
    return 0;
}

void platformSetTcpIpCfgData(uint32_t bits, const TCPIP_CONFIG_DATA* data) {
    bool changed = false, hostName = false;
    if (bits & TCPIP_ATTR_INTERFACE_CONFIG) {
        // The loopback address or an all-ones mask ends the whole set before anything is stored,
        // including the other attributes in bits.
        if (data->IPAddress == 0x7F000001u || data->NetworkMask == 0xFFFFFFFFu) return;
        textOf(data->IPAddress, gRamPara.com.ipAddress);
        textOf(data->NetworkMask, gRamPara.com.subnet);
        textOf(data->GatewayAddress, gRamPara.com.gateway);
        gTcpIp.IPAddress = data->IPAddress;
        gTcpIp.NetworkMask = data->NetworkMask;
        gTcpIp.GatewayAddress = data->GatewayAddress;
        galHostIPAddr = data->IPAddress;
        char domain[sizeof data->DomainName + 1] = {};
        // The record's text is counted and need not end in a zero. The copy takes the smaller of
        // its length and the field, into a zeroed buffer one byte longer, so the result is closed.
        std::memcpy(domain, data->DomainName, std::min<size_t>(data->DomainNameLength, sizeof data->DomainName));
        BPM_SetDomain(domain);
        setText(gTcpIp.DomainName, sizeof gTcpIp.DomainName, &gTcpIp.DomainNameLength, domain);
        changed = true;
    }
    if (bits & TCPIP_ATTR_CONFIG_CONTROL) {
        if (data->ConfigurationControl == 2) {
            gRamPara.com.dhcpStatus = 1;
            gTcpIp.ConfigurationControl = 2;
            changed = true;
        } else if (gTcpIp.ConfigurationControl != 0) {
            gRamPara.com.dhcpStatus = 0;
            // Leaving DHCP stores the address now in use as the static one. This has to happen
            // before the interface is switched below.
            platformSet_StaticIP_From_DHCP();
            gTcpIp.ConfigurationControl = 0;
            changed = true;
        } else if (changed) {
            gTcpIp.ConfigurationControl = 0;
        }
    }
    if (bits & TCPIP_ATTR_HOST_NAME) {
        char name[sizeof data->HostName + 1] = {};
        std::memcpy(name, data->HostName, std::min<size_t>(data->HostNameLength, sizeof data->HostName));
        // customerName takes at most 19 characters, while the boot parameter and the record are
        // given the name as received.
        std::snprintf(gRamPara.customerName, sizeof gRamPara.customerName, "%.19s", name);
        BPM_SetCameraName(name);
        setText(gTcpIp.HostName, sizeof gTcpIp.HostName, &gTcpIp.HostNameLength, name);
        hostName = true;
    }
    // This value lives in the record alone: it causes no save, and the next buildTcpIp sets it to
    // 120 again.
    if (bits & TCPIP_ATTR_INACTIVITY_TIMEOUT) gTcpIp.InactivityTimeout = data->InactivityTimeout;
    if (!changed && !hostName) return;

    // Cleared before the request. Done afterwards, it could wipe out a save that had already
    // reported, and the wait would run to its limit.
    bReadSaveComplete = 0;
    SuspendProcessReq(PRC_SOFT_RESET, 18, 1);
    waitForSave();

    // A new host name alone needs no switch, so the interface and the claimed address are left as
    // they are.
    if (bits & (TCPIP_ATTR_INTERFACE_CONFIG | TCPIP_ATTR_CONFIG_CONTROL)) {
        // The claim is given up before the address changes and made again from the rebuilt record.
        // Until that succeeds the claimed count stays 0.
        clientUnclaimAllHostIPAddress();
        gnClaimedHostIPAddrCount = 0;
        if (BPM_GetUseDHCP()) usrDhcpcSwitchToDHCP(0);
        else usrDhcpcSwitchToStaticIP(0);
        // Has to follow the switch, because it reads the addresses from the live interface. The
        // next line then takes the DHCP state from the boot parameters, where buildTcpIp went by
        // gRamPara.
        buildTcpIp();
        gTcpIp.ConfigurationControl = BPM_GetUseDHCP() ? 2 : 0;
        buildLink();
        if (clientClaimAllHostIPAddress() == 0) gnClaimedHostIPAddrCount = gnHostIPAddrCount;
    }
}

int platformGetNumEnetLinkInstances() { return static_cast<int>(gnClaimedHostIPAddrCount); }

int platformGetEnetLinkAttributes(int32_t instance, ENETLINK_DATA* out) {
    if (instance < 1 || static_cast<uint32_t>(instance) > gnHostIPAddrCount) return 0;
    // Speed, duplex and flags are asked of the driver for each request; the other fields stay as
    // buildLink set them.
    refreshLink();
    *out = gLink;
    return 1;
}

void plateformResetEnetLinkAttributes() { buildLink(); }
void platformSetEnetLinkAttributes(int32_t, uint32_t, const ENETLINK_DATA*) {}
int platformTestSetEnetLinkAttributes(int32_t, uint32_t, const ENETLINK_DATA*) { return 1; }

uint32_t platformGetCurrentTickCount() { return static_cast<uint32_t>(tickGet()); }

void platformGetCurrentAbsTime(uint32_t* seconds, uint16_t* milliseconds) {
    // One tick counts as a millisecond: 12345 gives 12 seconds and 345 milliseconds. Either
    // pointer may be null.
    uint32_t t = platformGetCurrentTickCount();
    if (seconds) *seconds = t / 1000;
    if (milliseconds) *milliseconds = static_cast<uint16_t>(t % 1000);
}

void platformSetSockaddrIn(EIP_SOCKADDR_IN* a, uint16_t port, uint32_t ipv4) {
    std::memset(a, 0, sizeof *a);
    a->sin_len = 16;
    a->sin_family = 2;
    // The port is turned into network byte order here, while the address is stored as given.
    a->sin_port = htons(port);
    a->sin_addr = ipv4;
}

void platformCopySockAddrInFromBuffer(EIP_SOCKADDR_IN* a, const uint8_t* buffer) {
    a->sin_len = 16;
    // The buffer holds the family as two bytes with the high one first, so its value is in byte 1.
    // There is no place for sin_len in it, which is why that is set above.
    a->sin_family = buffer[1];
    std::memcpy(&a->sin_port, buffer + 2, 14);
}

void platformCopySockAddrInToBuffer(uint8_t* buffer, const EIP_SOCKADDR_IN* a) {
    buffer[0] = 0;
    buffer[1] = a->sin_family;
    // The 14 bytes from the port onward are copied as they stand, so port and address keep their
    // byte order; with the 2 family bytes they make 16.
    std::memcpy(buffer + 2, &a->sin_port, 14);
}

uint32_t platformAddrFromPath(const char* text, int32_t length) {
    char copy[16];
    // A dotted address has at most 15 characters, which leaves one byte for the closing zero that
    // the path text lacks. Failure gives 0xFFFFFFFF here, where addressOf gives 0.
    if (!text || length <= 0 || length > 15) return 0xFFFFFFFFu;
    std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = 0;
    uint32_t v = 0;
    return atoipaddr(copy, &v) ? v : 0xFFFFFFFFu;
}

void platformWriteLog(const char* text) {
    if (g_EipDebug) printf("%s\r\n", text);
}

// Copies the addresses the interface has now, with the domain and camera names, into the settings.
// It switches nothing itself: dhcpStatus and the interface are left to the caller.
void platformSet_StaticIP_From_DHCP() {
    char name[32] = {}, address[16] = {}, mask[16] = {}, gateway[16] = {};
    sysGetDefaultIFNameAndUnitNumber(name);
    ifAddrGet(name, address);
    ifMaskGet(name, mask);
    sysGetDHCPGatewayAddr(gateway);
    std::snprintf(gRamPara.com.ipAddress, sizeof gRamPara.com.ipAddress, "%s", address);
    std::snprintf(gRamPara.com.subnet, sizeof gRamPara.com.subnet, "%s", mask);
    std::snprintf(gRamPara.com.gateway, sizeof gRamPara.com.gateway, "%s", gateway);
    char domain[96] = {};
    BPM_GetDomain(domain);
    BP_UpdateDomainname(domain);
    char camera[32] = {};
    BPM_GetCameraName(camera, 0);
    std::snprintf(gRamPara.customerName, sizeof gRamPara.customerName, "%.19s", camera);
    BP_UpdateCameraName(camera);
}
