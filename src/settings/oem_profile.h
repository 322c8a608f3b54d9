// The OEM profile: the identity an edition of the reader carries (company, product and
// model names, EtherNet/IP, PROFINET and USB identity, default network settings). The
// boot parameters' OEM id selects one of the built-in definitions; it is unpacked to
// "/sd0:0/Config/Profile/oem.def", verified by its "//FC:" footer, and parsed into the
// one profile object. Every accessor works without a profile, with its fallback.
#pragma once

#include <cstdint>
#include <cstdio>

extern const char oemDefinitionTable[];

struct OEM_PNIO_DATA {
    uint32_t vendorId;
    uint32_t deviceId;
    char deviceType[256];
    char snmpIntfDesc[256];
    char snmpSysDesc[256];
    char snmpSysCont[256];
    char snmpSysLoc[256];
    char snmpIntfName[256];
    char snmpPortName[256];
    char annotationId[256];
};

class OEMProfile {
public:
    OEMProfile();
    virtual ~OEMProfile();
    OEMProfile(const OEMProfile&) = delete;
    OEMProfile& operator=(const OEMProfile&) = delete;
    virtual int Create(const char* path);

    // The value of `key`: the first line beginning with it, "//" comment cut, "=" and
    // white space skipped, non-printable characters removed. False when missing.
    bool GetStringFromFile(const char* key, char* out, int size);
    int GetIntFromFile(const char* key, int fallback);
    static void RemoveCommentFromFile(char* line);

    FILE* m_file = nullptr;
    char m_path[128] = {};
    char m_fileName[32] = {};
    int m_oemId = 0;
    char m_oemKey[32] = "oem0";
    char m_company[128] = "Quenlaris";
    char m_product[128] = "Tesselume";
    char m_domain[80] = "quenlaris.local";
    char m_user[80] = "Quenlaris";
    char m_model[128] = {};
    char m_defaultName[128] = {};
    int m_defaultDhcp = 1;
    char m_defaultIp[32] = "192.168.188.2";
    char m_defaultSubnet[32] = "255.255.255.248";
    int m_eipVendorId = 0x0A55, m_eipDeviceType = 0, m_eipProductCode = 3410;
    int m_pnioVendorId = 0x0255, m_pnioDeviceId = 0x7000;
    char m_pnioDeviceType[256] = "Rivod Uzidevu";
    char m_snmpIntfDesc[256] = "Quenlaris reader Ethernet interface";
    char m_snmpSysDesc[256] = "Quenlaris image-based reader";
    char m_snmpSysCont[256] = "Quenlaris";
    char m_snmpSysLoc[256] = {};
    char m_snmpIntfName[256] = "Quenlaris reader interface";
    char m_snmpPortName[256] = "port-001";
    char m_annotationId[256] = "Tesselume";
    char m_usbManufacturer[128] = "Quenlaris";
    int m_usbVendorId = 0xF055, m_usbProductId = 3;
    char m_usbProductName[128] = "Tesselume";
    int IsOem = 0;
};

class OEMVessimo : public OEMProfile {
public:
    int Create(const char* path) override;
};

extern OEMProfile* pOEMProfileObj;

int sysDigitUnpackOemProfile();          // 0 profile made, 1 none
void init_OEMprofile();
void create_OEMProfile();
void delete_OEMProfile();
OEMProfile* GetOEMProfileObjectPtr();
int isOemProduct();
uint16_t sysDigitVerifyOemFile();        // CRC of the built-in definition of the OEM id, or 0
int freadOemFileTag(FILE* file, const char* path);
int freadOemID(FILE* file, const char* path, char* out);

int Get_OemID();
int Get_OEMDefaultDHCP();
void Get_OEMDefaultIPAddress(char* out);
void Get_OEMDefaultSubnet(char* out);
void Get_OEMEIPVendorID(int* out);
void Get_OEMEIPDeviceType(int* out);
void Get_OEMEIPproductID(int* out);
void Get_OEMUSBVendorID(int* out);
void Get_OEMUSBProductID(int* out);
void Get_OEMUSBManufactorer(char* out);
void Get_OEMUSBProductName(char* out);
void Get_OEMModelName(char* out);
void Get_OEMProductName(char* out);
void Get_OEMDefaultName(char* out);
void Get_OEMPNIOData(OEM_PNIO_DATA* out);

// Hands the OEM's default communication settings to the settings record and waits for
// their save (sysDigitUpdateOemDefaultComSettings); set by the settings owner. Null:
// nothing is handed over.
extern void (*gOemComSettingsHook)(const char* ip, const char* subnet, const char* gateway, int dhcp,
                                   const char* name);
// The USB identity into the boot line (usbZenby_SetBootline); null: not written.
extern void (*gOemUsbBootlineHook)(const char* manufacturer, int vendorId, int productId, const char* product);

int BP_UpdateOemID(const char* id);
void BPM_ConfigureOemIdentity();
