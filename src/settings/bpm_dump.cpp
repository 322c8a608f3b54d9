// Console print-outs of the boot parameters. The user's password, the FTP boot
// password and the access codes are never printed.
#include "settings/bpm_internal.h"

#include <cstdio>
#include <cstring>

#include "board/boot_line.h"
#include "board/cpu_speed.h"
#include "settings/bpm_hooks.h"

namespace {

constexpr const char* kDefaultShowCode = "GRUMBLEPODJIX";
// Holds at most 31 characters plus the terminator. BPM_Dump compares its argument with this text
// to decide whether the extended lines are printed.
char gShowCode[32] = "GRUMBLEPODJIX";

// Copies the label for index v, or "UNKNOWN" when v lies past the table, so a bit pattern without
// a label still prints. A null out is ignored. No buffer size is passed: the caller's buffer must
// hold the longest label and its terminator.
void name(char* out, uint32_t v, const char* const* names, uint32_t count) {
    if (out) strcpy(out, v < count ? names[v] : "UNKNOWN");
}

// The mask applies after the shift, so it is given unshifted. With a capability word of 0x25,
// caps(4, 0x7) shifts to 2 and keeps 2, which the illumination table turns into "WHITE".
uint32_t caps(int shift, uint32_t mask) { return (BPM_GetDevCaps() >> shift) & mask; }

}  // namespace

// Hands out the live buffer, not a copy, so a later BPM_SetFactoryShowCode changes the text behind
// a pointer kept from here.
const char* BPM_FactoryShowCode() { return gShowCode; }
void BPM_SetFactoryShowCode(const char* code) {
    const char* c = (code && *code) ? code : kDefaultShowCode;
    // Clearing the whole buffer and copying at most 31 characters keeps the last byte zero, which
    // strncpy alone would not ensure for a long code. A longer code is stored cut to 31
    // characters, and its full text then no longer matches in BPM_Dump.
    memset(gShowCode, 0, sizeof gShowCode);
    strncpy(gShowCode, c, sizeof gShowCode - 1);
}

// Three bits give 0 to 7 but only 0 to 4 have labels; 5, 6 and 7 come out as "UNKNOWN".
void BPM_GetIlluminationString(char* out) {
    static const char* const n[] = {"NONE", "RED", "WHITE", "BLUE", "IR"};
    name(out, caps(4, 0x7), n, 5);
}
void BPM_GetPowerStrobeString(char* out) {
    static const char* const n[] = {"DISABLED", "ENABLED"};
    name(out, caps(21, 1), n, 2);
}
void BPM_GetSensorTypeString(char* out) {
    static const char* const n[] = {"NONE", "WVGA", "SXGA", "QSXGA", "E_QSXGA"};
    uint32_t id = BPM_GetCameraID();
    // Derived from the camera id, not from the capability word: id 14 becomes index 1, "WVGA", and
    // id 17 index 4, "E_QSXGA". Ids below 13 take index 99, which lies past the table and so
    // yields "UNKNOWN".
    name(out, id >= 13 ? id - 13 : 99, n, 5);
}
void BPM_GetFocusTypeString(char* out) {
    static const char* const n[] = {"FIXED", "VARIABLE"};
    name(out, caps(15, 1), n, 2);
}
void BPM_GetLensDensityString(char* out) {
    static const char* const n[] = {"CUSTOM", "SD", "HD", "UHD"};
    name(out, caps(16, 0x7), n, 4);
}
void BPM_GetBusPowerString(char* out) {
    static const char* const n[] = {"NO", "YES"};
    name(out, caps(19, 1), n, 2);
}
void BPM_GetFullSpeedString(char* out) {
    static const char* const n[] = {"NO", "YES"};
    name(out, caps(20, 1), n, 2);
}
void BPM_GetHWModelString(char* out) {
    // Checked here as well as in name(), because out may go straight to the OEM service.
    if (!out) return;
    int model = BPM_GetDevCapsHWModel();
    if (gBpmServices.oemModelName) {
        gBpmServices.oemModelName(model, out);
        return;
    }
    static const char* const n[] = {"ENGINE", "T1", "T2", "T3"};
    // The cast turns a negative model into a large unsigned value, which falls past the table
    // instead of indexing before it.
    name(out, static_cast<uint32_t>(model), n, 4);
}

// Picks a format by camera id and puts the product name in front: id 7 with the default product
// gives "Tesselume C-Mount SXGA B/W". A 63-character product name with the longest suffix needs 84
// bytes in out; BPM_Dump passes 128.
void BPM_GetCameraIdString(char* out) {
    if (!out) return;
    char product[64] = "Tesselume";
    // The service gets only a pointer, so its name must fit in 64 bytes with the terminator.
    // Without the service the initial text stays.
    if (gBpmServices.oemProductName) gBpmServices.oemProductName(product);
    const char* fmt = nullptr;
    switch (BPM_GetCameraID()) {
    case 1: case 5: case 14: fmt = "%s WVGA B/W"; break;
    case 2: case 3: case 15: fmt = "%s SXGA B/W"; break;
    case 4: fmt = "%s QXGA Color"; break;
    case 6: fmt = "%s C-Mount WVGA B/W"; break;
    case 7: fmt = "%s C-Mount SXGA B/W"; break;
    case 8: fmt = "%s C-Mount WUXGA B/W"; break;
    case 9: fmt = "%s WVGA Color"; break;
    case 10: fmt = "%s SXGA Color"; break;
    case 11: fmt = "%s C-Mount WVGA Color"; break;
    case 12: fmt = "%s C-Mount SXGA Color"; break;
    case 13: fmt = "%s C-Mount WUXGA Color"; break;
    case 16: case 17: fmt = "%s QSXGA Color"; break;
    // An id without a case leaves fmt null, which selects "Unknown" below.
    default: break;
    }
    if (fmt) sprintf(out, fmt, product);
    else strcpy(out, "Unknown");
}

// Prints the capabilities as decoded text, reusing one buffer for each label; BPM_DumpHWCaps gives
// the raw field numbers instead.
void BP_DumpCaps() {
    char s[64];
    printf("HW Capabilities   : 0x%08x\n", static_cast<unsigned>(BPM_GetDevCaps()));
    BPM_GetHWModelString(s);
    printf("  HW Model        : %s\n", s);
    BPM_GetIlluminationString(s);
    printf("  Expansion Illum : %s\n", s);
    BPM_GetPowerStrobeString(s);
    printf("  Power Strobe    : %s\n", s);
    // Taken from the current clock, not from the speed field of the capability word. The division
    // drops the remainder: 532800000 prints as 532MHz.
    printf("  CPU Speed       : %dMHz\n", static_cast<int>(GetCurrentCPUFreq() / 1000000));
    BPM_GetSensorTypeString(s);
    printf("  Sensor Type     : %s\n", s);
    BPM_GetFocusTypeString(s);
    printf("  Focus Type      : %s\n", s);
    BPM_GetLensDensityString(s);
    printf("  Lens Density    : %s\n", s);
    int model = BPM_GetDevCapsHWModel();
    // The model decides which lines apply: model 3 has no bus power line, and only model 2 shows
    // the full-speed lock.
    if (model != 3) {
        BPM_GetBusPowerString(s);
        printf("  Bus Power Cable : %s\n", s);
    }
    if (model == 2) {
        BPM_GetFullSpeedString(s);
        printf("  Lock Full Speed : %s\n", s);
    }
}

void BPM_Dump(const char* code) {
    BPM_GetCameraId(nullptr);
    // Held to the end of the print-out, since b below refers to the live record and not to a copy.
    // The mutex is recursive, so a getter that takes it again from this task does not block.
    BpmLock lk;
    // Exact, case-sensitive match. A null or wrong code is no error: the dump still runs, only
    // without the lines that depend on f.
    const bool f = code && strcmp(code, BPM_FactoryShowCode()) == 0;
    const BPM_PARAMS& b = g_BootParams;
    char s[128];
    BPM_GetDomain(s);
    printf("Domain Name       : %s\r\n", s);
    if (f) printf("UDP Broadcast     : %ld\r\n", static_cast<long>(b.udpAnnounce));
    snprintf(s, sizeof s, "%02X:%02X:%02X:%02X:%02X:%02X", b.macAddr[0], b.macAddr[1], b.macAddr[2], b.macAddr[3],
             b.macAddr[4], b.macAddr[5]);
    printf("MAC Address       : %s\r\n", s);
    static const char* const kTty[] = {"None", "VsApp", "VxShell"};
    // The range check comes before the lookup, as the value is stored data and the table has three
    // entries; 3 prints "Unknown".
    printf("ConsoleTTY        : %s\r\n", b.consoleTTY <= 2 ? kTty[b.consoleTTY] : "Unknown");
    printf("Serial Number     : %ld\r\n", static_cast<long>(b.serialNumber));
    printf("DHCP Active       : %d\r\n", b.useDHCP);
    if (f) {
        IPToString(b.apipaIP, s);
        printf("DHCP APIPA IP     : %s\r\n", s);
        IPToString(b.apipaSubnet, s);
        printf("DHCP APIPA Netmask: %s\r\n", s);
        printf("DHCP Retry Timer  : %ld\r\n", static_cast<long>(b.apipaTimer));
    }
    BPM_GetCameraName(s, 0);
    printf("Network Name      : %s\r\n", s);
    IPToString(b.staticIP, s);
    printf("IP Address        : %s\r\n", s);
    IPToString(b.subnet, s);
    printf("Subnet Mask       : %s\r\n", s);
    IPToString(b.gateway, s);
    printf("Gateway           : %s\r\n", s);
    if (f) {
        printf("ENET Active       : %d\r\n", BPM_GetENETActive());
        printf("UART Active       : %d\r\n", BPM_GetUARTActive());
    }
    const int model = BPM_GetDevCapsHWModel();
    if (model != 3) {
        if (f) printf("USB Active        : %d\r\n", BPM_GetUSBActive());
        // The USB details need both an active USB interface and the matching code; the forced
        // network setting is further limited to model 0.
        if (BPM_GetUSBActive() && f) {
            if (model == 0) printf("  Force USB Net   : %d\r\n", BPM_GetForceUSBNet());
            printf("  COM Enable      : %d\r\n", BPM_GetCOMEnable());
            printf("  RNDIS Enable    : %d\r\n", BPM_GetRNDISEnable());
            printf("  UMS Enable      : %d\r\n", BPM_GetUMSEnable());
            printf("  HID Enable      : %d\r\n", BPM_GetHIDEnable());
            printf("  KBD Enable      : %d\r\n", BPM_GetKbdEnable());
            if (BPM_GetKbdEnable()) {
                printf("    Country Code  : %d\r\n", static_cast<int>(b.kbdCountryCode));
                BPM_GetLangCultureName(s);
                printf("    Locale ID     : %s\r\n", s);
            }
        }
    }
    BP_DumpCaps();
    if (f) {
        printf("TCP Port 1        : %ld\r\n", static_cast<long>(b.kivTcpPort1));
        printf("TCP Port 2        : %ld\r\n", static_cast<long>(b.kivTcpPort2));
        printf("UDP Command Port  : %ld\r\n", static_cast<long>(b.kivUdpPort1));
        printf("UDP Broadcast Port: %d\r\n", static_cast<int>(b.udpBroadcastPort));
    }
    printf("Green Flash       : %d\r\n", BPM_GetGreenFlash());
    printf("Laser On          : %ld\r\n", static_cast<long>(b.laserOn));
    // Serial settings depend only on the UART being active, so they appear without the code too.
    if (BPM_GetUARTActive()) {
        printf("Baud Rate         : %ld\r\n", static_cast<long>(b.ttyBaud));
        printf("Parity            : %ld\r\n", static_cast<long>(b.ttyParity));
        printf("Data Bits         : %ld\r\n", static_cast<long>(b.ttyDataBits));
        printf("Stop Bits         : %ld\r\n", static_cast<long>(b.ttyStopBits));
        printf("Flow Ctrl         : %ld\r\n", static_cast<long>(b.ttyFlow));
    }
    printf("EIP Enable        : %d\r\n", BPM_GetEIPEnabled());
    printf("EIP Byte Swap     : %d\r\n", BPM_GetEIPByteSwap());
    printf("PNIO Enable       : %d\r\n", BPM_GetPNIOEnabled());
    printf("PNIO Byte Swap    : %d\r\n", BPM_GetPNIOByteSwap());
    printf("ZNVDS Enable      : %d\r\n", BPM_GetZNVDataServiceEnable());
    printf("SYSDS Enable      : %d\r\n", BPM_GetSYSDataServiceEnable());
    if (f) {
        printf("Web Server Port   : %d\r\n", static_cast<int>(BPM_GetWebServerPort()));
        printf("Web Socket Data   : %d\r\n", static_cast<int>(BPM_GetWebPortData()));
        printf("Web Socket K Cmd  : %d\r\n", static_cast<int>(BPM_GetWebPortKCmd()));
        printf("Web Socket Diag   : %d\r\n", static_cast<int>(BPM_GetWebPortDiag()));
        BPM_GetWebRootDirectory(s);
        printf("Web Server Root   : %s\r\n", s);
    }
    char user[80];
    // Copies 79 raw bytes and adds the terminator, so that printf stops even when the stored field
    // has none.
    memcpy(user, b.userName, 79);
    user[79] = 0;
    printf("User Login Name   : %s\r\n", user);
    BPM_GetCameraIdString(s);
    printf("Camera ID         : %s\n\r", s);
    printf("AutoButton Enabled: %d\r\n", b.buttonEnable);
    printf("AutoButton Trigger: %d\r\n", b.buttonTrigger);
    printf("OEM Vendor ID     : %d\r\n", gBpmServices.oemVendorId ? gBpmServices.oemVendorId() : 0);
    // A missing service counts as "not an OEM product", so part number and description are printed
    // then. The && keeps the null pointer from being called.
    if (!(gBpmServices.isOemProduct && gBpmServices.isOemProduct())) {
        char pn[19], desc[109];
        BPM_GetHRBPartNumber(pn, sizeof pn);
        BPM_GetHRBDescription(desc, sizeof desc);
        printf("Part Number       : %s\r\n", pn);
        printf("Description       : %s\r\n", desc);
    }
    printf("Version           : %d\r\n", b.version);
}

void BP_Dump(const char* code) { BPM_Dump(code); }
// Passes the stored code itself, so the comparison in BPM_Dump succeeds whatever code is currently
// set.
void BP_DumpAll() { BPM_Dump(BPM_FactoryShowCode()); }

void BPM_DumpDevFlags() {
    // The index is the bit number in the flags word, so the order must follow the bits. A trailing
    // "~" marks a flag stored inverted; the same bits are listed again in the loop, and both
    // places must change together.
    static const char* const kNames[19] = {"EIP", "PNIO", "WEBUI~", "ONE_TIME_LOAD", "GREEN_FLASH~", "ENET_INTERFACE",
                                           "USB_INTERFACE", "UART_INTERFACE", "USB_ACM", "USB_RNDIS", "USB_MSC",
                                           "EIP_BYTE_SWAP", "ZNV_DATA_SERVICE~", "SYS_DATA_SERVICE~", "HID ENABLED",
                                           "KBD ENABLED", "FORCE USB NETWORK", "ONE_TIME_JOB_RUN",
                                           "PNIO_BYTESWAP_ENABLE"};
    uint32_t flags = BPM_GetDevFlags();
    printf("DEVICE FLAGS RAW      : 0x%08x\n\r", static_cast<unsigned>(flags));
    for (int bit = 0; bit < 19; ++bit) {
        int v = (flags >> bit) & 1;
        bool inverted = bit == 2 || bit == 4 || bit == 12 || bit == 13;
        // Inverted flags show the stored bit and then its meaning in brackets. With flags 0x2C5
        // bit 2 is set, so "WEBUI~" prints 1 (0).
        if (inverted) printf("%-22s: %d (%d)\n\r", kNames[bit], v, !v);
        else printf("%-22s: %d\n\r", kNames[bit], v);
    }
}

// Shows the fields undecoded, so values without a label stay visible. For the word 0x00190012 the
// model is 2, illumination 1, lens density 1, bus power 1 and full speed 1; the other fields are
// 0.
void BPM_DumpHWCaps() {
    printf("HW Capabilities Raw   : 0x%08x\n", static_cast<unsigned>(BPM_GetDevCaps()));
    printf("HW Model              : 0x%x\n\r", static_cast<unsigned>(caps(0, 0xF)));
    printf("EXT Illumination      : 0x%x\n\r", static_cast<unsigned>(caps(4, 0x7)));
    printf("CPU Speed             : 0x%x\n\r", static_cast<unsigned>(caps(7, 0xF)));
    printf("Sensor Type           : 0x%x\n\r", static_cast<unsigned>(caps(11, 0xF)));
    printf("Focus Type            : 0x%x\n\r", static_cast<unsigned>(caps(15, 1)));
    printf("Lens Density          : 0x%x\n\r", static_cast<unsigned>(caps(16, 0x7)));
    printf("Bus Power             : 0x%x\n\r", static_cast<unsigned>(caps(19, 1)));
    printf("Full Speed            : 0x%x\n\r", static_cast<unsigned>(caps(20, 1)));
}

void BPM_DumpDefaults() {
    static const char* const kBorder = "       +-------+--------+--------+--------+--------+\n";
    // Fixed text: nothing here reads the record, so a default changed elsewhere must be changed
    // here by hand. Each cell is eight characters wide to line up with the border.
    static const char* const kRows[8][5] = {
        {"ENET", "   ON*  ", "   OFF  ", "   OFF  ", "   ON   "},
        {"UART", "   ON*  ", "   OFF  ", "   ON*  ", "   ON   "},
        {"USB", "   ON*  ", "   ON   ", "   ON   ", "   OFF  "},
        {"RNDIS", "   ON*  ", "   ON   ", "   ON   ", "   OFF  "},
        {"VCOM", "   ON*  ", "   ON*  ", "   OFF* ", "   OFF  "},
        {"UMS", "   OFF* ", "   ON*  ", "   ON*  ", "   OFF  "},
        {"HID", "   OFF* ", "   OFF* ", "   OFF* ", "   OFF  "},
        {"KBD", "   OFF* ", "   OFF* ", "   OFF* ", "   OFF  "},
    };
    printf("       The following table represents default settings for\n");
    printf("       each model.  Values with an asterisk can be modified\n");
    printf("       in the application's boot parameters; those without\n");
    printf("       are fixed at the default value.\n");
    printf("%s", kBorder);
    printf("       |       | ENGINE |   T1   |   T2   |   T3   |\n");
    printf("%s", kBorder);
    for (int i = 0; i < 8; ++i) {
        printf("       | %-5s |%s|%s|%s|%s|\n", kRows[i][0], kRows[i][1], kRows[i][2], kRows[i][3], kRows[i][4]);
        printf("%s%s", kBorder, i == 7 ? "\n" : "");
    }
}

// Prints 256 bytes in 16 rows without stopping at a terminator, so sysBootLine must point to at
// least that many readable bytes. A null pointer prints nothing.
void BPM_DumpBootline() {
    // Unsigned bytes keep %02x at two digits; a negative char such as 0x80 would be widened and
    // print as ffffff80.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sysBootLine);
    if (!p) return;
    for (int i = 0; i < 256; i += 16) {
        printf("%08x:", i);
        for (int j = 0; j < 16; ++j) printf(" %02x", p[i + j]);
        printf("\n");
    }
}
