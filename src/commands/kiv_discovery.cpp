// The setup tool's discovery (op 19, the UDP broadcast that finds readers, and the
// request by MAC address that sets a reader's network settings and name) and its model
// information (op 10).
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "acquisition/sensor.h"
#include "board/bootloader.h"
#include "commands/kcmd_parser.h"
#include "commands/kiv_operations.h"
#include "commands/kiv_protocol.h"
#include "commands/part_build.h"
#include "focus/factory_params.h"
#include "hostports/host_ports.h"
#include "hostports/net_config.h"
#include "reader/output_services.h"
#include "runtime/app_init.h"
#include "runtime/process_task.h"
#include "runtime/strings_util.h"
#include "settings/boot_params.h"
#include "settings/oem_profile.h"
#include "settings/ram_para.h"
#include "settings/sys_default.h"

// Requests run in two steps that share state. The parsers read the fields, check them and queue a
// response; the reply functions later build one text in KivRespBuff and send it. This variable
// carries an accepted discovery request from EthDscvrCmd to EthDscvrReply and holds just the
// latest one. The settings themselves travel through gRamPara, so they must be written there
// before the response is queued.
OP19_ARGS g_last_op19_cmd_args;

namespace {

void respClear() {
    KivRespSize = 0;
    KivRespBuff[0] = 0;
}

// Appends at KivRespSize. vsnprintf returns the length the full text would have needed, so after a
// cut the size is pulled back to the last byte, where the terminating null stands, and further
// calls add nothing.
__attribute__((format(printf, 1, 2))) void respPrintf(const char* format, ...) {
    if (KivRespSize >= KIV_RESP_BUFF_SIZE - 1) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(KivRespBuff + KivRespSize, KIV_RESP_BUFF_SIZE - KivRespSize, format, args);
    va_end(args);
    if (n < 0) return;
    KivRespSize += static_cast<uint32_t>(n);
    if (KivRespSize > KIV_RESP_BUFF_SIZE - 1) KivRespSize = KIV_RESP_BUFF_SIZE - 1;
}

void respSend(uint8_t port) { KivSendText(port, KivRespBuff, static_cast<int>(KivRespSize), 0); }

void currentNetwork(char* ip, char* mask, char* gateway) {
    ip[0] = mask[0] = gateway[0] = 0;
    sysIpConfig(ip, mask, nullptr, gateway);
}

void ownMac(uint8_t* mac) { BPM_GetMacAddr(mac); }

// "XX:XX:XX:XX:XX:XX" (either case): 1 with the six bytes.
bool parseMac(const char* text, uint8_t* mac) {
    unsigned v[6];
    char tail;
    if (std::strlen(text) != 17) return false;
    // The trailing %c must find nothing: a result of 7 means extra text after the sixth byte,
    // fewer than 6 a malformed one.
    if (std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        // %2x also accepts a leading blank or sign, so " 1" or "+1" would convert. Both digit
        // positions of byte i, 3i and 3i + 1, are therefore checked. On a failure here mac may
        // already hold the earlier bytes.
        if (!std::isxdigit(static_cast<unsigned char>(text[3 * i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[3 * i + 1])))
            return false;
        mac[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

// --- what a discovery may apply -----------------------------------------------------------

// A subnet mask: contiguous ones from the top, at least one.
bool goodMask(uint32_t m) { return m != 0 && ((~m + 1) & ~m) == 0; }

// A unit's own address: unicast (not 0, loopback, multicast or reserved), and not the
// network or broadcast address of its subnet.
bool goodHost(uint32_t a, uint32_t mask) {
    // The first octet of the address is in the top byte.
    uint32_t first = a >> 24;
    if (first == 0 || first == 127 || first >= 224) return false;
    uint32_t host = a & ~mask;
    return ~mask < 3 || (host != 0 && host != ~mask);
}

// Accepts printable ASCII, blank included; an empty name passes.
bool goodName(const char* name) {
    for (const char* p = name; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7E) return false;
    return true;
}

// The error state of settings that may not be applied: 3 for an address, mask, gateway
// or name that is not well formed, 2 for equal ports; 0 when they may.
uint8_t checkApply(const OP19_ARGS& a) {
    uint32_t ip, mask, gateway;
    if (!atoipaddr(a.newIp, &ip) || !atoipaddr(a.newMask, &mask) || !atoipaddr(a.newGateway, &gateway))
        return KERR_RANGE;
    // The mask is checked first because goodHost relies on its ones being contiguous.
    if (!goodMask(mask) || !goodHost(ip, mask)) return KERR_RANGE;
    // No gateway (0.0.0.0), or a host of the unit's own subnet.
    if (gateway != 0 && (!goodHost(gateway, mask) || (gateway & mask) != (ip & mask) || gateway == ip)) return KERR_RANGE;
    if (!goodName(a.name)) return KERR_RANGE;
    if (a.tcpPort1 == a.tcpPort2) return KERR_SYNTAX;
    return KERR_NONE;
}

// Changes only the settings in memory; saving or restarting is not done here. The caller must have
// passed the values through checkApply.
void applySettings(const OP19_ARGS& a) {
    COM_SETTINGS& c = gRamPara.com;
    std::snprintf(c.ipAddress, sizeof c.ipAddress, "%.15s", a.newIp);
    std::snprintf(c.subnet, sizeof c.subnet, "%.15s", a.newMask);
    std::snprintf(c.gateway, sizeof c.gateway, "%.15s", a.newGateway);
    c.dhcpStatus = a.dhcp;
    c.tcpPort1 = a.tcpPort1;
    c.tcpPort2 = a.tcpPort2;
    // Clears the whole field, so that no tail of a longer old name stays behind the new one.
    std::memset(gRamPara.customerName, 0, sizeof gRamPara.customerName);
    std::snprintf(gRamPara.customerName, sizeof gRamPara.customerName, "%.19s", a.name);
}

const char* commText(int model) {
    switch (model) {
    case 0:
    case 1: return "USB";
    case 2: return "RS232/USB";
    case 3: return "RS232/Ethernet";
    default: return "UNKNOWN";
    }
}

}  // namespace

// Reads all fields into a local copy and touches the settings only after every check has passed. A
// UDP request meant for another unit is dropped without an answer.
void EthDscvrCmd(uint16_t row) {
    uint8_t port = KCmdPort();
    bool udp = port == ETH_UDP_PORT;
    if (udp && gNoDiscoveryAllowed) return;
    char ip[16], mask[16], gateway[16];
    currentNetwork(ip, mask, gateway);
    // The current settings are loaded before parsing, so a field that SetParameter leaves
    // untouched keeps its present value when the request is applied.
    OP19_ARGS a{};
    std::strcpy(a.newIp, ip);
    std::strcpy(a.newMask, mask);
    std::strcpy(a.newGateway, gateway);
    a.dhcp = gRamPara.com.dhcpStatus;
    a.tcpPort1 = gRamPara.com.tcpPort1;
    a.tcpPort2 = gRamPara.com.tcpPort2;
    std::snprintf(a.name, sizeof a.name, "%.19s", gRamPara.customerName);
    char reserved[6];
    // The order of these calls is the order of the sixteen fields in the request. The two reserved
    // fields must still be read, or each later value would be taken from the wrong place.
    SetParameter(KT_HEX8, &a.request, 0, 0xFF);
    SetParameter(KT_TEXT, a.mac, 0, 19);
    SetParameter(KT_TEXT, a.targetIp, 0, 17);
    SetParameter(KT_TEXT, a.requester1, 0, 19);
    SetParameter(KT_TEXT, a.requester2, 0, 17);
    SetParameter(KT_NUM8, &a.action, 0, 3);
    SetParameter(KT_NUM8, &a.apply, 0, 1);
    SetParameter(KT_TEXT, reserved, 0, 5);
    SetParameter(KT_TEXT, a.newIp, 0, 17);
    SetParameter(KT_TEXT, a.newMask, 0, 17);
    SetParameter(KT_TEXT, a.newGateway, 0, 17);
    SetParameter(KT_NUM8, &a.dhcp, 0, 1);
    SetParameter(KT_NUM16, &a.tcpPort1, 1024, 65535);
    SetParameter(KT_NUM16, &a.tcpPort2, 1024, 65535);
    SetParameter(KT_TEXT, reserved, 0, 5);
    SetParameter(KT_TEXT, a.name, 0, 19);
    if (KCmdErrorState() != KERR_NONE) return;
    if (!a.newGateway[0]) std::strcpy(a.newGateway, "0.0.0.0");   // no gateway

    if (udp) {
        // Whoever can send a datagram here can read what the broadcast reply discloses:
        // settings are applied, and a reset is made, only for a request addressed to
        // this unit by its IP and its MAC address.
        uint32_t target, own = 0;
        if (!atoipaddr(a.targetIp, &target)) return;
        bool haveOwn = atoipaddr(ip, &own) != 0;
        if (target == 0xFFFFFFFFu) {
            if (a.apply) return;
        } else if (!haveOwn || target != own) {
            return;
        }
        uint8_t mac[6], mine[6];
        if (!parseMac(a.mac, mac)) return;
        static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (std::memcmp(mac, kBroadcast, 6) == 0) {
            if (a.apply) return;
            // A request for every MAC address is answered by each unit it reaches, so the action
            // is cleared and EthDscvrReply will not reset.
            a.action = 0;
            g_last_op19_cmd_args = a;
            QueKivResponse(port, KIV_DONE, row);
            return;
        }
        ownMac(mine);
        if (std::memcmp(mac, mine, 6) != 0) return;
    }
    if (a.apply) {
        // Checked only when applying; without apply the new values go unused. A refusal sets the
        // error state, changes no setting and queues no response.
        uint8_t refused = checkApply(a);
        if (refused != KERR_NONE) {
            KCmdSetError(refused);
            return;
        }
        applySettings(a);
    }
    // Must be stored before the response is queued, since the reply reads it.
    g_last_op19_cmd_args = a;
    QueKivResponse(port, KIV_DONE, row);
}

// Takes only the two requester texts, the action and the apply flag from the stored request.
// Address, mask and gateway come from sysIpConfig, and DHCP state, ports and name from gRamPara.
void EthDscvrReply(uint8_t port, uint8_t status, uint16_t row) {
    if (status != KIV_DONE) return;
    const OP19_ARGS& a = g_last_op19_cmd_args;
    char ip[16], mask[16], gateway[16];
    currentNetwork(ip, mask, gateway);
    uint8_t mac[6];
    ownMac(mac);
    respClear();
    respPrintf("<op,%03u,%x", static_cast<unsigned>(gKivCmd[row].op), status);
    respPrintf(",%s,%s", a.requester1, a.requester2);
    respPrintf(",%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    respPrintf(",%s,%d,%d,%x", ip, a.action, a.apply, status);
    respPrintf(",%s,%s,%s", ip, mask, gateway);
    respPrintf(",%d,%u,%u,%x", gRamPara.com.dhcpStatus, gRamPara.com.tcpPort1, gRamPara.com.tcpPort2, status);
    respPrintf(",%.19s,%x", gRamPara.customerName, status);
    FormatOP19_OP10_Common_Read_Only();
    respPrintf(">");
    respSend(port);
    // Indexed by action: 1 gives kind 2, 2 gives 6 and 3 gives 7; action 0 makes no reset.
    static const uint8_t kResetKind[4] = {0, 2, 6, 7};
    if (a.action >= 1 && a.action <= 3) {
        // The reset is requested only after respSend and these calls; requested earlier, it could
        // cut off the reply.
        for (int i = 0; i < 20; ++i) KIVRead_WDT(50);
        PostProcessReq(PRC_SOFT_RESET, kResetKind[a.action], 0);
    }
}

// Appends the part common to both replies. The caller must have cleared the buffer and written the
// head, and adds the closing ">" itself.
void FormatOP19_OP10_Common_Read_Only() {
    char model[128] = "";
    Get_OEMModelName(model);
    char part[20] = "";
    BPM_GetHRBPartNumber(part, sizeof part);
    uint32_t serial = 0;
    BPM_GetSerialNumber(&serial);
    char app[80] = "";
    FormatAppPartnumber(app, 0);
    int eipVendor = 0;
    Get_OEMEIPVendorID(&eipVendor);
    static OEM_PNIO_DATA pnio;   // large; the reply task's stack is small
    Get_OEMPNIOData(&pnio);
    // The hook may be unset, which is reported as not connected.
    int webSocket = gReaderOutputServices.wsDataConnected && gReaderOutputServices.wsDataConnected() ? 1 : 0;
    respPrintf(",MODEL=%s", model);
    respPrintf(",DESCRIPTION=%.*s", 80, model);
    respPrintf(",PART#=%.*s", 18, part);
    // For a number the precision is a minimum: serial 42 gives 0042, while 123456 is written in
    // full. For the texts above it is a maximum.
    respPrintf(",SN#=%.*d", 4, static_cast<int>(serial));
    respPrintf(",BOOT#=%s-%s", bootloaderVersion(), bootloaderBuild());
    respPrintf(",APP#=%s", app);
    respPrintf(",CFG#=%s", gCfgPartNumber);
    respPrintf(",COMM=%s", commText(BPM_GetDevCapsHWModel()));
    respPrintf(",EIPVID=%d,WEB=%d,OEM=%d,PNVID=%d", eipVendor, 1, Get_OemID(), static_cast<int>(pnio.vendorId));
    respPrintf(",WEBSOCKET=%d", webSocket);
}

// The request takes no fields, so ">" must follow at once; anything else is answered with
// KIV_NO_FIELDS through SendModelInfo.
void ModelInfoCmd(uint16_t row) {
    uint8_t status = KCmdCurrentChar() == '>' ? KIV_DONE : KIV_NO_FIELDS;
    QueKivResponse(KCmdPort(), status, row);
}

void SendModelInfo(uint8_t port, uint8_t status, uint16_t row) {
    if (status != KIV_DONE) {
        SendStdReply(port, status, row);
        return;
    }
    respClear();
    respPrintf("<op,%03u,%x", static_cast<unsigned>(gKivCmd[row].op), status);
    FormatOP19_OP10_Common_Read_Only();
    respPrintf(",JPEG=TRUE,BMP=STD_OUT,WOI=TRUE");
    // A focus lock wins over the hardware: a unit with variable focus that is locked reports FIXED
    // with the locked distance. Without a lock, a fixed-focus unit reports the configured focal
    // distance.
    bool locked = gRamFactory.focusLockState == 1;
    if (BPM_GetDevCapsFocus() && !locked)
        respPrintf(",FOCUS=VARIABLE");
    else
        respPrintf(",FOCUS=FIXED=%d", locked ? gRamFactory.focusLockDistance : gRamPara.camera.focalDistance);
    if (SensorModel() != 0) respPrintf(",SENSOR=%dx%d", SensorMaxCols(), SensorMaxRows());
    else respPrintf(",SENSOR=NONE");
    respPrintf(",COLOR=%s", GetSensorColorConfig() ? "TRUE" : "FALSE");
    static const char* const kOptics[] = {"CUSTOM", "SD", "HD", "UHD"};
    int density = BPM_GetDevCapsLensDensity();
    // The range is tested before the table is indexed, so a density outside 0 to 3 reads UNKNOWN.
    // The hardware and light tables below follow the same rule.
    respPrintf(",OPTICS=%s", density >= 0 && density <= 3 ? kOptics[density] : "UNKNOWN");
    uint8_t mac[6];
    ownMac(mac);
    respPrintf(",MAC=%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    respPrintf(",NAME=%.19s", gRamPara.customerName);
    int model = BPM_GetDevCapsHWModel();
    static const char* const kHw[] = {"ENGINE", "T1", "T2", "T3"};
    respPrintf(",HW=%s", model >= 0 && model <= 3 ? kHw[model] : "UNKNOWN");
    // Models 0, 2 and 3 report three outputs; model 1 and unknown models report none.
    bool outputs = model == 0 || model == 2 || model == 3;
    respPrintf(",DIGINCOUNT=0,DIGOUTCOUNT=%d", outputs ? 3 : 0);
    uint8_t button = 0, trigger = 0;
    BPM_GetBtnGlobals(&button, &trigger);
    respPrintf(",JOLT-BUTTON=%s", button == 1 ? "TRUE" : "FALSE");
    static const char* const kLight[] = {"NONE", "RED", "WHITE", "BLUE", "IR"};
    int light = BPM_GetDevCapsExtIllum();
    respPrintf(",EXTRLIGHT=%s", light >= 0 && light <= 4 ? kLight[light] : "UNKNOWN");
    respPrintf(",POWER=%s", BPM_GetDevCapsBusPower() ? "500ma max" : "800ma max");
    respPrintf(">");
    respSend(port);
}
