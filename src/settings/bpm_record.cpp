/*
 * Builds the factory default boot record and gives other code read access to it. makeDefaults
 * fills a zeroed record once, bpmDefaultRecord keeps it for the life of the program, and the dflt
 * pointers lead into that same object at the start of single sections. A new default therefore
 * belongs in makeDefaults, where the whole record and the sections pick it up together.
 */
#include "settings/bpm_record.h"

#include <cstring>

const uint8_t BPM_DEFAULT_OUI[3] = {0x02, 0x51, 0x54};

namespace {

constexpr uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a | (b << 8) | (c << 16) | (d << 24);
}

BPM_PARAMS makeDefaults() {
    BPM_PARAMS r;
    // Fields not named below, the CRC among them, stay zero; BPM_SaveBootparamsFileToFlash
    // computes the CRC.
    memset(&r, 0, sizeof r);
    r.version = BPM_VERSION;
    r.size = BPM_SIZE;
    memset(r.reserved0, 0xFF, sizeof r.reserved0);
    strcpy(r.bootLine, "motfec(0,0): e=192.168.1.10:FFFFFF00 u=target tn=trebukol");
    strcpy(r.domainName, "tesselume.local");
    memcpy(r.macAddr, BPM_DEFAULT_OUI, 3);
    // Together with the prefix this gives 02:51:54:FF:FF:FF until an address is set.
    memset(r.macAddr + 3, 0xFF, 3);
    r.consoleTTY = 2;
    r.useDHCP = 1;
    strcpy(r.cameraName, "Tesselume");
    r.staticIP = ipv4(192, 168, 1, 10);
    r.subnet = ipv4(255, 255, 255, 0);
    r.gateway = 0;
    r.portCommand = 49095;
    r.portLossy = 49096;
    r.portLossless = 49097;
    r.portPLC = 49098;
    r.portHeartbeat = 49497;
    r.portHeartbeatQuery = 49496;
    r.speakerOn = 1;
    r.reserved2[2] = 2;
    r.laserOn = 1;
    r.ttyBaud = 115200;
    r.ttyParity = 0;
    r.ttyDataBits = 8;
    r.ttyStopBits = 1;
    r.ttyFlow = 0;
    // Sets bits 0, 2, 6, 7 and 9, which BPM_DumpDevFlags lists as EIP, WEBUI~, USB_INTERFACE,
    // UART_INTERFACE and USB_RNDIS.
    r.devFlags = 0x2C5;
    r.startupLoad = 1;
    r.startupRun = 1;
    r.apipaIP = ipv4(169, 254, 0, 0);
    r.apipaSubnet = ipv4(255, 255, 0, 0);
    r.apipaTimer = 300;
    r.portSerialNumber = 4;
    r.portSerialPort = 49211;
    r.dhcpTune[0] = 2;
    r.dhcpTune[1] = 10;
    r.dhcpTune[2] = 10;
    r.dhcpTune[3] = 2;
    r.udpAnnounce = 1;
    r.calibration[0] = 10;
    r.calibration[1] = 2000;
    r.calibration[2] = 200;
    r.reserved4 = 0x10000;
    r.serialNumber = 1112233;
    r.buttonEnable = 1;
    r.buttonTrigger = 1;
    r.reserved5[0] = 0;
    memset(r.reserved5 + 1, 0xFF, 5);
    strncpy(r.hrbPartNumber, "PN not set", sizeof r.hrbPartNumber);
    strncpy(r.hrbDescription, "Factory description has not been set", sizeof r.hrbDescription);
    r.oemId[0] = '0';
    r.oemId[1] = '0';
    r.activeJobId = 1;
    r.kivTcpPort1 = 2001;
    r.kivTcpPort2 = 2003;
    r.kivUdpPort1 = 30717;
    r.webServerFtpIp = ipv4(192, 168, 1, 100);
    r.webServerPort = 80;
    r.webPortKCmd = 50501;
    r.webPortData = 50502;
    r.webPortDiag = 50503;
    r.enableWebFtp = 0;
    strcpy(r.webRoot[0], "/sd0:0/http");
    strcpy(r.webRoot[1], "/sd0:0/http_mv");
    strcpy(r.webRoot[2], "/sd0:0/http");
    strcpy(r.webRoot[3], "/sd0:0/http");
    strcpy(r.webFtpDir, "/ftpMount");
    r.udpBroadcastPort = 30718;
    r.kbdCountryCode = 33;
    strcpy(r.cultureName, "en-US");
    return r;
}

// The result stays valid because the record is static, but it carries no length; the reader must
// know the size of its section.
const uint8_t* at(size_t offset) { return reinterpret_cast<const uint8_t*>(&bpmDefaultRecord()) + offset; }

}  // namespace

const uint8_t* const dfltBaseBootparams = at(offsetof(BPM_PARAMS, bootLine));
const uint8_t* const dfltCfgButtonBP = at(offsetof(BPM_PARAMS, buttonEnable));
const uint8_t* const dfltHRBInfo = at(offsetof(BPM_PARAMS, hrbPartNumber));
const uint8_t* const dfltOEMInfo = at(offsetof(BPM_PARAMS, oemId));
const uint8_t* const dfltExtParams = at(offsetof(BPM_PARAMS, numMipcPorts));

// Built on first use, so that records initialised from it in other files never see
// it unbuilt.
const BPM_PARAMS& bpmDefaultRecord() {
    static const BPM_PARAMS kDefaults = makeDefaults();
    return kDefaults;
}
