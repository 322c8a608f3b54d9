// The boot-parameter record: the byte image of "/sd0:0/Config/bootparams.bin" and of
// shadow block 0 in SPI flash. Little-endian, packed; addresses in network byte order
// (first octet in the lowest byte). Only the boot-parameter manager touches it; every
// other module goes through the accessors of boot_params.h.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t BPM_VERSION = 10;
constexpr uint16_t BPM_SIZE = 1596;

#pragma pack(push, 1)
struct BPM_PARAMS {
    uint16_t crc;                 // CRC-16 over bytes 2..1595
    uint16_t version;
    uint16_t size;
    uint8_t reserved0[18];
    char bootLine[256];           // copy of the boot line text
    char domainName[80];
    uint8_t macAddr[6];
    uint8_t consoleTTY;           // 0 None, 1 VsApp, 2 VxShell, up to 6
    uint8_t useDHCP;
    char cameraName[20];          // network name
    uint8_t reserved1[16];
    uint32_t staticIP;
    uint32_t subnet;
    uint32_t gateway;
    uint32_t portCommand;
    uint32_t portLossy;
    uint32_t portLossless;
    uint32_t portPLC;
    uint32_t portHeartbeat;
    uint32_t portHeartbeatQuery;
    uint32_t speakerOn;
    uint8_t sensorEmulation;
    uint8_t reserved2[3];
    uint32_t laserOn;
    uint32_t ttyBaud;
    uint32_t ttyParity;
    uint32_t ttyDataBits;
    uint32_t ttyStopBits;
    uint32_t ttyFlow;
    uint32_t sntpMode;
    char sntpServer[64];
    uint32_t devFlags;
    uint32_t startupLoad;
    uint32_t startupRun;
    uint8_t reserved3[32];
    uint32_t apipaIP;
    uint32_t apipaSubnet;
    uint32_t apipaTimer;
    uint32_t portSerialNumber;
    uint32_t portSerialPort;
    char userName[80];
    uint8_t userPassword[80];     // enciphered by the password store
    uint32_t dhcpTune[4];
    uint32_t udpAnnounce;
    uint32_t optionFlags;
    uint32_t calibration[3];
    uint32_t cameraId;
    uint32_t reserved4;
    uint32_t serialNumber;
    uint8_t buttonEnable;
    uint8_t buttonTrigger;
    uint8_t reserved5[6];
    char hrbPartNumber[18];       // not necessarily terminated
    char hrbDescription[108];     // not necessarily terminated
    char oemId[2];
    uint8_t oemIdTerm;
    uint8_t reserved6[3];
    uint32_t numMipcPorts;
    uint32_t activeJobId;
    uint32_t kivTcpPort1;
    uint32_t kivTcpPort2;
    uint32_t kivUdpPort1;
    uint32_t webServerFtpIp;
    uint32_t webServerPort;
    uint32_t webPortKCmd;
    uint32_t webPortData;
    uint32_t webPortDiag;
    uint32_t enableWebFtp;
    char webRoot[4][64];
    char webFtpDir[256];
    uint32_t udpBroadcastPort;
    uint32_t kbdCountryCode;
    char cultureName[76];
    uint32_t devCaps;
};
#pragma pack(pop)

static_assert(sizeof(BPM_PARAMS) == BPM_SIZE);
static_assert(offsetof(BPM_PARAMS, version) == 2);
static_assert(offsetof(BPM_PARAMS, size) == 4);
static_assert(offsetof(BPM_PARAMS, bootLine) == 24);
static_assert(offsetof(BPM_PARAMS, domainName) == 280);
static_assert(offsetof(BPM_PARAMS, macAddr) == 360);
static_assert(offsetof(BPM_PARAMS, consoleTTY) == 366);
static_assert(offsetof(BPM_PARAMS, useDHCP) == 367);
static_assert(offsetof(BPM_PARAMS, cameraName) == 368);
static_assert(offsetof(BPM_PARAMS, staticIP) == 404);
static_assert(offsetof(BPM_PARAMS, subnet) == 408);
static_assert(offsetof(BPM_PARAMS, gateway) == 412);
static_assert(offsetof(BPM_PARAMS, portCommand) == 416);
static_assert(offsetof(BPM_PARAMS, portHeartbeatQuery) == 436);
static_assert(offsetof(BPM_PARAMS, speakerOn) == 440);
static_assert(offsetof(BPM_PARAMS, sensorEmulation) == 444);
static_assert(offsetof(BPM_PARAMS, laserOn) == 448);
static_assert(offsetof(BPM_PARAMS, ttyBaud) == 452);
static_assert(offsetof(BPM_PARAMS, ttyFlow) == 468);
static_assert(offsetof(BPM_PARAMS, sntpMode) == 472);
static_assert(offsetof(BPM_PARAMS, sntpServer) == 476);
static_assert(offsetof(BPM_PARAMS, devFlags) == 540);
static_assert(offsetof(BPM_PARAMS, startupLoad) == 544);
static_assert(offsetof(BPM_PARAMS, startupRun) == 548);
static_assert(offsetof(BPM_PARAMS, apipaIP) == 584);
static_assert(offsetof(BPM_PARAMS, apipaTimer) == 592);
static_assert(offsetof(BPM_PARAMS, portSerialNumber) == 596);
static_assert(offsetof(BPM_PARAMS, portSerialPort) == 600);
static_assert(offsetof(BPM_PARAMS, userName) == 604);
static_assert(offsetof(BPM_PARAMS, userPassword) == 684);
static_assert(offsetof(BPM_PARAMS, dhcpTune) == 764);
static_assert(offsetof(BPM_PARAMS, udpAnnounce) == 780);
static_assert(offsetof(BPM_PARAMS, optionFlags) == 784);
static_assert(offsetof(BPM_PARAMS, calibration) == 788);
static_assert(offsetof(BPM_PARAMS, cameraId) == 800);
static_assert(offsetof(BPM_PARAMS, reserved4) == 804);
static_assert(offsetof(BPM_PARAMS, serialNumber) == 808);
static_assert(offsetof(BPM_PARAMS, buttonEnable) == 812);
static_assert(offsetof(BPM_PARAMS, buttonTrigger) == 813);
static_assert(offsetof(BPM_PARAMS, hrbPartNumber) == 820);
static_assert(offsetof(BPM_PARAMS, hrbDescription) == 838);
static_assert(offsetof(BPM_PARAMS, oemId) == 946);
static_assert(offsetof(BPM_PARAMS, oemIdTerm) == 948);
static_assert(offsetof(BPM_PARAMS, numMipcPorts) == 952);
static_assert(offsetof(BPM_PARAMS, activeJobId) == 956);
static_assert(offsetof(BPM_PARAMS, kivTcpPort1) == 960);
static_assert(offsetof(BPM_PARAMS, kivTcpPort2) == 964);
static_assert(offsetof(BPM_PARAMS, kivUdpPort1) == 968);
static_assert(offsetof(BPM_PARAMS, webServerFtpIp) == 972);
static_assert(offsetof(BPM_PARAMS, webServerPort) == 976);
static_assert(offsetof(BPM_PARAMS, webPortKCmd) == 980);
static_assert(offsetof(BPM_PARAMS, webPortData) == 984);
static_assert(offsetof(BPM_PARAMS, webPortDiag) == 988);
static_assert(offsetof(BPM_PARAMS, enableWebFtp) == 992);
static_assert(offsetof(BPM_PARAMS, webRoot) == 996);
static_assert(offsetof(BPM_PARAMS, webFtpDir) == 1252);
static_assert(offsetof(BPM_PARAMS, udpBroadcastPort) == 1508);
static_assert(offsetof(BPM_PARAMS, kbdCountryCode) == 1512);
static_assert(offsetof(BPM_PARAMS, cultureName) == 1516);
static_assert(offsetof(BPM_PARAMS, devCaps) == 1592);

// Device flags (offset 540). Those marked inverted are stored as 1 when off.
constexpr uint32_t DEVF_EIP = 1u << 0;
constexpr uint32_t DEVF_PNIO = 1u << 1;
constexpr uint32_t DEVF_WEBUI_OFF = 1u << 2;
constexpr uint32_t DEVF_ONE_TIME_LOAD = 1u << 3;
constexpr uint32_t DEVF_GREEN_FLASH_OFF = 1u << 4;
constexpr uint32_t DEVF_ENET = 1u << 5;
constexpr uint32_t DEVF_USB = 1u << 6;
constexpr uint32_t DEVF_UART = 1u << 7;
constexpr uint32_t DEVF_USB_ACM = 1u << 8;
constexpr uint32_t DEVF_USB_RNDIS = 1u << 9;
constexpr uint32_t DEVF_USB_MSC = 1u << 10;
constexpr uint32_t DEVF_EIP_BYTE_SWAP = 1u << 11;
constexpr uint32_t DEVF_ZNV_DS_OFF = 1u << 12;
constexpr uint32_t DEVF_SYS_DS_OFF = 1u << 13;
constexpr uint32_t DEVF_HID = 1u << 14;
constexpr uint32_t DEVF_KBD = 1u << 15;
constexpr uint32_t DEVF_FORCE_USB_NET = 1u << 16;
constexpr uint32_t DEVF_ONE_TIME_JOB_RUN = 1u << 17;
constexpr uint32_t DEVF_PNIO_BYTE_SWAP = 1u << 18;
constexpr uint32_t DEVF_PNIO_TCP_FLASH = 1u << 19;   // firmware download over TCP 999 taken

// Camera ids as the digitizer reports them.
constexpr uint32_t CAMERA_ID_WVGA = 14;
constexpr uint32_t CAMERA_ID_SXGA = 15;
constexpr uint32_t CAMERA_ID_QSXGA = 16;
constexpr uint32_t CAMERA_ID_E_QSXGA = 17;
constexpr uint32_t CAMERA_ID_NONE = 3822;

// The built-in default blocks, in record order: views into the default record.
constexpr size_t DFLT_BASE_BOOTPARAMS_SIZE = 776;   // offsets 24..799
constexpr size_t DFLT_CFG_BUTTON_BP_SIZE = 8;       // 812..819
constexpr size_t DFLT_HRB_INFO_SIZE = 126;          // 820..945
constexpr size_t DFLT_OEM_INFO_SIZE = 3;            // 946..948
constexpr size_t DFLT_EXT_PARAMS_SIZE = 640;        // 952..1591
extern const uint8_t* const dfltBaseBootparams;
extern const uint8_t* const dfltCfgButtonBP;
extern const uint8_t* const dfltHRBInfo;
extern const uint8_t* const dfltOEMInfo;
extern const uint8_t* const dfltExtParams;

// The maker's OUI of the default MAC address (then FF FF FF).
extern const uint8_t BPM_DEFAULT_OUI[3];

// The whole record with every default (camera id and capability word zero).
const BPM_PARAMS& bpmDefaultRecord();

// Header of an SPI-flash shadow block; the data follows it.
#pragma pack(push, 1)
struct SHADOW_HEADER {
    uint8_t carried[4];   // kept from the previous valid header, else 0xFF
    char name[15];        // unterminated when 15 characters long
    uint8_t pad;          // 0xFF
    char status[2];       // "OK" when valid; 0xFF 0xFF while being written
    uint16_t crc;         // CRC-16 of the data
    uint32_t length;
    uint32_t writeCount;  // previous count + 1 (a blank header counts as all ones)
};
#pragma pack(pop)
static_assert(sizeof(SHADOW_HEADER) == 32);
static_assert(offsetof(SHADOW_HEADER, status) == 20);
static_assert(offsetof(SHADOW_HEADER, crc) == 22);
static_assert(offsetof(SHADOW_HEADER, length) == 24);
static_assert(offsetof(SHADOW_HEADER, writeCount) == 28);

constexpr uint32_t SHADOW_MAX_DATA = 2016;
