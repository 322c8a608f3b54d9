/*
 * Picks the OEM definition that belongs to the id in the boot parameters, keeps a checked copy of
 * it on file, and parses that copy into the single object behind pOEMProfileObj.
 * sysDigitUnpackOemProfile decides between the file and the built-in table; init_OEMprofile then
 * replaces the object and sets the service hooks again. The Get_ functions read the object and
 * expand name markers on each call. BP_UpdateOemID runs the chain for a new id: the id has to be
 * in the boot parameters before the unpacking, and the identity is copied back into them
 * afterwards.
 */
#include "settings/oem_profile.h"
#include "runtime/safe_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/crc16.h"
#include "settings/bpm_hooks.h"
#include "settings/bpm_internal.h"
#include "settings/keyboard_files.h"
#include "settings/sys_default.h"

// The factory record may name the model (focus code, linked with the reader).
int FPM_IsFactoryNameAvailable() __attribute__((weak));
const char* GetPointerToFactoryDefinedName() __attribute__((weak));

OEMProfile* pOEMProfileObj = nullptr;
void (*gOemComSettingsHook)(const char*, const char*, const char*, int, const char*) = nullptr;
void (*gOemUsbBootlineHook)(const char*, int, int, const char*) = nullptr;

namespace {

constexpr const char* kProfileDir = "/sd0:0/Config/Profile";
constexpr const char* kOemFile = "/sd0:0/Config/Profile/oem.def";
constexpr const char* kMarker = "// OEM Definition File";

bool readAll(const char* path, std::string* out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

// The whole file or, when that fails, the old one.
bool writeAll(const char* path, const std::string& data) { return SafeFileWrite(path, data.data(), data.size()) == 1; }

// The built-in definitions in table order.
std::vector<std::string> builtIns() {
    // Text before the first marker is dropped. Each piece starts with its marker and runs up to
    // the next one, the last to the end of the table.
    std::vector<std::string> v;
    std::string all(oemDefinitionTable);
    size_t at = all.find(kMarker);
    while (at != std::string::npos) {
        size_t next = all.find(kMarker, at + 1);
        v.push_back(all.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return v;
}

std::string storedOemId() {
    BpmLock lk;
    // strnlen bounds the copy at two characters, so an id that fills both places without a
    // terminator is still read correctly.
    return std::string(g_BootParams.oemId, strnlen(g_BootParams.oemId, 2));
}

// The built-in definition whose "OEM ID" line (its first 40 characters) holds `id`.
const std::string* builtInFor(const std::vector<std::string>& defs, const std::string& id) {
    // An empty id would be found in any text and so select the first definition with an "OEM ID"
    // line.
    if (id.empty()) return nullptr;
    for (const std::string& d : defs) {
        size_t at = d.find("OEM ID");
        if (at == std::string::npos) continue;
        // The window also ends at a carriage return inside the 40 characters, so digits of the
        // following line do not count. The first match in table order wins.
        if (d.substr(at, 40).substr(0, d.substr(at, 40).find('\r')).find(id) != std::string::npos) return &d;
    }
    return nullptr;
}

// A text without the marker stays as it is. The inserted text is not searched again, so a marker
// inside it survives this call.
void replaceFirst(std::string& s, const char* marker, const std::string& with) {
    size_t at = s.find(marker);
    if (at != std::string::npos) s.replace(at, strlen(marker), with);
}

int model() { return BPM_GetDevCapsHWModel(); }

void copyOut(char* out, const std::string& s) {
    // No size is passed, so the caller's buffer has to hold the whole text and its terminator.
    if (out) strcpy(out, s.c_str());
}

}  // namespace

OEMProfile::OEMProfile() = default;
OEMProfile::~OEMProfile() {
    if (m_file) fclose(m_file);
}

int OEMProfile::Create(const char* path) {
    if (!path) return 0;
    snprintf(m_path, sizeof m_path, "%s", path);
    const char* slash = strrchr(path, '/');
    snprintf(m_fileName, sizeof m_fileName, "%s", slash ? slash + 1 : path);
    return 1;
}

void OEMProfile::RemoveCommentFromFile(char* line) { defFileRemoveComment(line); }

bool OEMProfile::GetStringFromFile(const char* key, char* out, int size) {
    return defFileGetString(m_file, key, out, size);
}

int OEMProfile::GetIntFromFile(const char* key, int fallback) {
    char v[64];
    // The fallback covers a missing key. A value that atoi cannot read gives 0, and atoi reads
    // decimal, so "0x10" gives 0 as well.
    return GetStringFromFile(key, v, sizeof v) ? atoi(v) : fallback;
}

// Fills the object in layers, later ones winning: the member initialisers, the adjustments for the
// hardware model, the values from the file, and last the factory name. Without a readable file the
// other layers still apply.
int OEMVessimo::Create(const char* path) {
    OEMProfile::Create(path);
    static const char* const kModelKey[4] = {"Eng", "T1", "T2", "T3"};
    static const char* const kModelName[4] = {"Engine", "Kapri", "Lomet", "Nuvel"};
    const int m = model();
    snprintf(m_model, sizeof m_model, "%s", (m >= 0 && m <= 3) ? kModelName[m] : "Unknown");
    if (m == 3) {
        m_usbManufacturer[0] = 0;
        m_usbProductName[0] = 0;
        m_usbVendorId = m_usbProductId = 0;
    }
    m_defaultDhcp = m == 3 ? 0 : 1;
    if (m == 3) strcpy(m_defaultSubnet, "255.255.0.0");
    m_file = path ? fopen(path, "rb") : nullptr;
    if (m_file) {
        // A numeric line missing from an opened file gives 0, not the member's initial value:
        // without "QF EIP VendorID" the vendor id is 0 instead of 0x0A55.
        m_oemId = GetIntFromFile("OEM ID", 0);
        GetStringFromFile("OEM Key", m_oemKey, sizeof m_oemKey);
        GetStringFromFile("Company Name", m_company, sizeof m_company);
        GetStringFromFile("QF", m_product, sizeof m_product);
        m_eipVendorId = GetIntFromFile("QF EIP VendorID", 0);
        GetStringFromFile("User Name", m_user, sizeof m_user);
        GetStringFromFile("Domain Name", m_domain, sizeof m_domain);
        m_pnioVendorId = GetIntFromFile("QF PNIO VendorID", 0);
        GetStringFromFile("QF PNIO SnmpSysCont", m_snmpSysCont, sizeof m_snmpSysCont);
        GetStringFromFile("QF PNIO SnmpSysLoc", m_snmpSysLoc, sizeof m_snmpSysLoc);
        GetStringFromFile("QF PNIO AnnotationId", m_annotationId, sizeof m_annotationId);
        if (m >= 0 && m <= 3) {
            char key[64];
            // The range test above keeps m inside kModelKey. For m = 1 this key reads "QF COM T1
            // Default Use DHCP".
            snprintf(key, sizeof key, "QF COM %s Default Use DHCP", kModelKey[m]);
            m_defaultDhcp = GetIntFromFile(key, 0);
            snprintf(key, sizeof key, "QF COM %s Default Static IP", kModelKey[m]);
            GetStringFromFile(key, m_defaultIp, sizeof m_defaultIp);
            snprintf(key, sizeof key, "QF COM %s Default Subnet", kModelKey[m]);
            GetStringFromFile(key, m_defaultSubnet, sizeof m_defaultSubnet);
            snprintf(key, sizeof key, "QF %s Model Name ID", kModelKey[m]);
            GetStringFromFile(key, m_model, sizeof m_model);
        }
        GetStringFromFile("QF USB Manufactorer Name", m_usbManufacturer, sizeof m_usbManufacturer);
        m_usbVendorId = GetIntFromFile("QF USB VendorID", 0);
        m_usbProductId = GetIntFromFile("QF USB ProductID", 0);
        GetStringFromFile("QF USB ProductName", m_usbProductName, sizeof m_usbProductName);
        m_eipDeviceType = GetIntFromFile("QF EIP ID DeviceType", 0);
        GetStringFromFile("QF Default Name ID", m_defaultName, sizeof m_defaultName);
        m_eipProductCode = GetIntFromFile("QF EIP ID ProdCode", 0);
        m_pnioDeviceId = GetIntFromFile("QF PNIO ID DeviceID", 0);
        GetStringFromFile("QF PNIO ID DeviceType", m_pnioDeviceType, sizeof m_pnioDeviceType);
        GetStringFromFile("QF PNIO ID SnmpIntfDesc", m_snmpIntfDesc, sizeof m_snmpIntfDesc);
        GetStringFromFile("QF PNIO ID SnmpSysDesc", m_snmpSysDesc, sizeof m_snmpSysDesc);
        GetStringFromFile("QF PNIO ID SnmpIntfName", m_snmpIntfName, sizeof m_snmpIntfName);
        GetStringFromFile("QF PNIO ID SnmpPortName", m_snmpPortName, sizeof m_snmpPortName);
        fclose(m_file);
        // Cleared because the destructor closes a non-null m_file and would close this one a
        // second time.
        m_file = nullptr;
    }
    IsOem = m_oemId != 0;
    // A weak function that was not linked has a null address, so both addresses are tested before
    // the call. The factory name replaces the model name from the table or the file.
    if (FPM_IsFactoryNameAvailable && GetPointerToFactoryDefinedName && FPM_IsFactoryNameAvailable())
        snprintf(m_model, sizeof m_model, "%s", GetPointerToFactoryDefinedName());
    return m_file ? 1 : 0;
}

// Does nothing when an object exists. The lambdas adapt the getters to the service signatures and
// look up pOEMProfileObj when called, so they hold no pointer to this object.
void create_OEMProfile() {
    if (pOEMProfileObj) return;
    pOEMProfileObj = new OEMVessimo();
    gBpmServices.oemModelName = [](int, char* out) { Get_OEMModelName(out); };
    gBpmServices.oemProductName = [](char* out) { Get_OEMProductName(out); };
    gBpmServices.oemVendorId = [] {
        int v = 0;
        Get_OEMEIPVendorID(&v);
        return v;
    };
    gBpmServices.isOemProduct = isOemProduct;
    gBpmServices.oemId = Get_OemID;
}

void delete_OEMProfile() {
    delete pOEMProfileObj;
    pOEMProfileObj = nullptr;
    gBpmServices.oemModelName = nullptr;
    gBpmServices.oemProductName = nullptr;
    gBpmServices.oemVendorId = nullptr;
    gBpmServices.isOemProduct = nullptr;
    gBpmServices.oemId = nullptr;
}

// Builds a new object instead of parsing into the old one, so values of the previous definition
// cannot survive. A pointer obtained earlier from GetOEMProfileObjectPtr is invalid afterwards.
void init_OEMprofile() {
    delete_OEMProfile();
    create_OEMProfile();
    pOEMProfileObj->Create(kOemFile);
}

OEMProfile* GetOEMProfileObjectPtr() { return pOEMProfileObj; }
int isOemProduct() { return pOEMProfileObj ? pOEMProfileObj->IsOem : 0; }

uint16_t sysDigitVerifyOemFile() {
    std::vector<std::string> defs = builtIns();
    const std::string* d = builtInFor(defs, storedOemId());
    return d ? CalculateCRC(d->data(), static_cast<uint32_t>(d->size())) : 0;
}

// Takes over the caller's handle: it is closed even when the reading fails, and the content is
// read afresh from path.
int freadOemFileTag(FILE* file, const char* path) {
    std::string s;
    if (file) fclose(file);
    if (!readAll(path, &s)) return 0;
    return defFileHasKey(s.data(), static_cast<uint32_t>(s.size()), nullptr) ? 1 : 0;
}

int freadOemID(FILE* file, const char* path, char* out) {
    if (file) fclose(file);
    std::string s;
    if (!out || !readAll(path, &s)) return 0;
    size_t at = s.find("OEM ID");
    if (at == std::string::npos) return 0;
    // Skips the six characters of "OEM ID" and then everything up to the first digit, stopping at
    // the line end so that a number from the next line is not taken. "OEM ID = 05" gives "05".
    size_t v = at + 6;
    while (v < s.size() && !isdigit(static_cast<unsigned char>(s[v])) && s[v] != '\n') ++v;
    if (v + 2 > s.size() || !isdigit(static_cast<unsigned char>(s[v]))) return 0;
    out[0] = s[v];
    out[1] = s[v + 1];
    out[2] = 0;
    return 1;
}

// Tries the existing file first and otherwise writes the built-in definition over it. Both
// successful ways end in init_OEMprofile; on a return of 1 the current object is left as it was.
int sysDigitUnpackOemProfile() {
    mkdir("/sd0:0/Config", 0777);
    mkdir(kProfileDir, 0777);
    const std::string id = storedOemId();
    std::vector<std::string> defs = builtIns();
    const std::string* builtIn = builtInFor(defs, id);
    std::string data;
    bool useFile = false;
    if (readAll(kOemFile, &data)) {
        size_t fc = data.find("//FC:");
        uint32_t end = 0;
        // A definition without a footer is cut at the end that defFileHasKey reports and gets a
        // footer. It counts as usable once that write has succeeded.
        if (fc == std::string::npos) {
            if (defFileHasKey(data.data(), static_cast<uint32_t>(data.size()), &end)) {
                std::string body = data.substr(0, end);
                uint16_t crc = CalculateCRC(body.data(), static_cast<uint32_t>(body.size()));
                body += "//FC:";
                // The CRC goes low byte first: 0x1234 is stored as 0x34, 0x12. The reading side
                // below puts it together in the same order.
                body += static_cast<char>(crc & 0xFF);
                body += static_cast<char>(crc >> 8);
                useFile = writeAll(kOemFile, body);
            }
        } else if (fc + 7 <= data.size()) {
            uint16_t computed = CalculateCRC(data.data(), static_cast<uint32_t>(fc));
            uint16_t stored =
                static_cast<uint16_t>(static_cast<uint8_t>(data[fc + 5]) | static_cast<uint8_t>(data[fc + 6]) << 8);
            uint16_t builtInCrc = builtIn ? CalculateCRC(builtIn->data(), static_cast<uint32_t>(builtIn->size())) : 0;
            // The file has to match its own footer and, where a built-in definition with a nonzero
            // CRC exists, carry that CRC as well. A changed built-in definition therefore replaces
            // the file on the next run.
            useFile = !(builtInCrc != 0 && builtInCrc != stored) && stored == computed;
        }
    }
    if (useFile) {
        char fileId[3] = {};
        // The file must also belong to the stored id. A stored id that reads as 0, such as an
        // empty one, accepts whatever id the file has.
        if (freadOemID(nullptr, kOemFile, fileId) && (id == fileId || atoi(id.c_str()) == 0)) {
            init_OEMprofile();
            return 0;
        }
    }
    if (!builtIn) return 1;
    std::string out = *builtIn;
    uint16_t crc = CalculateCRC(out.data(), static_cast<uint32_t>(out.size()));
    out += "//FC:";
    out += static_cast<char>(crc & 0xFF);
    out += static_cast<char>(crc >> 8);
    // These two bytes lie behind the footer and outside the CRC, so the check on the next run
    // ignores them.
    out.append(2, '\0');
    if (!writeAll(kOemFile, out)) return 1;
    init_OEMprofile();
    return 0;
}

// ---- accessors ----
int Get_OemID() { return pOEMProfileObj ? pOEMProfileObj->m_oemId : 0; }
int Get_OEMDefaultDHCP() { return pOEMProfileObj ? pOEMProfileObj->m_defaultDhcp : 0; }
void Get_OEMDefaultIPAddress(char* out) { copyOut(out, pOEMProfileObj ? pOEMProfileObj->m_defaultIp : "0.0.0.0"); }
void Get_OEMDefaultSubnet(char* out) { copyOut(out, pOEMProfileObj ? pOEMProfileObj->m_defaultSubnet : "0.0.0.0"); }
// The fallbacks of the EtherNet/IP and USB getters repeat the member initialisers, here 0x0A55, so
// a change belongs in both places.
void Get_OEMEIPVendorID(int* out) {
    if (out) *out = pOEMProfileObj ? pOEMProfileObj->m_eipVendorId : 0x0A55;
}
void Get_OEMEIPDeviceType(int* out) {
    if (out) *out = pOEMProfileObj ? pOEMProfileObj->m_eipDeviceType : 0;
}
void Get_OEMEIPproductID(int* out) {
    if (out) *out = pOEMProfileObj ? pOEMProfileObj->m_eipProductCode : 3410;
}
void Get_OEMUSBVendorID(int* out) {
    if (out) *out = pOEMProfileObj ? pOEMProfileObj->m_usbVendorId : 0xF055;
}
void Get_OEMUSBProductID(int* out) {
    if (out) *out = pOEMProfileObj ? pOEMProfileObj->m_usbProductId : 3;
}
void Get_OEMUSBManufactorer(char* out) { copyOut(out, pOEMProfileObj ? pOEMProfileObj->m_usbManufacturer : "Quenlaris"); }
void Get_OEMModelName(char* out) {
    if (!pOEMProfileObj) return copyOut(out, "Unknown");
    std::string s = pOEMProfileObj->m_model;
    // The raw product text goes in, not the result of Get_OEMProductName, which calls this
    // function; the two would otherwise call each other without end. "%PROD% T1" with the product
    // "Tesselume" gives "Tesselume T1".
    replaceFirst(s, "%PROD%", pOEMProfileObj->m_product);
    copyOut(out, s);
}
void Get_OEMProductName(char* out) {
    if (!pOEMProfileObj) return copyOut(out, "Unknown");
    std::string s = pOEMProfileObj->m_product;
    // 256 bytes hold the longest model name: 127 characters, less 6 for the marker, plus a product
    // of 127, make 248.
    char model[256];
    Get_OEMModelName(model);
    replaceFirst(s, "%MODEL%", model);
    copyOut(out, s);
}
void Get_OEMUSBProductName(char* out) {
    if (!pOEMProfileObj) return copyOut(out, "Tesselume");
    std::string s = pOEMProfileObj->m_usbProductName;
    char model[256];
    Get_OEMModelName(model);
    replaceFirst(s, "%PROD%", pOEMProfileObj->m_product);
    replaceFirst(s, "%MODEL%", model);
    copyOut(out, s);
}
void Get_OEMDefaultName(char* out) {
    if (!pOEMProfileObj) return copyOut(out, "Unknown");
    std::string s = pOEMProfileObj->m_defaultName;
    uint8_t mac[6];
    BPM_GetMacAddr(mac);
    char shortMac[8], fullMac[16], model[256];
    // For the address 00:11:22:AA:BB:CC, %MAC% becomes "AABBCC" and %FULL_MAC% becomes
    // "001122AABBCC". Replacing %MAC% first does not touch %FULL_MAC%, which has an underscore
    // before MAC.
    snprintf(shortMac, sizeof shortMac, "%02X%02X%02X", mac[3], mac[4], mac[5]);
    snprintf(fullMac, sizeof fullMac, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    Get_OEMModelName(model);
    replaceFirst(s, "%MAC%", shortMac);
    replaceFirst(s, "%FULL_MAC%", fullMac);
    replaceFirst(s, "%MODEL%", model);
    copyOut(out, s);
}
void Get_OEMPNIOData(OEM_PNIO_DATA* out) {
    if (!out) return;
    memset(out, 0, sizeof *out);
    if (!pOEMProfileObj) {
        out->vendorId = 0x0255;
        out->deviceId = 13328;
        return;
    }
    const OEMProfile& p = *pOEMProfileObj;
    out->vendorId = static_cast<uint32_t>(p.m_pnioVendorId);
    out->deviceId = static_cast<uint32_t>(p.m_pnioDeviceId);
    snprintf(out->deviceType, 256, "%s", p.m_pnioDeviceType);
    snprintf(out->snmpIntfDesc, 256, "%s", p.m_snmpIntfDesc);
    snprintf(out->snmpSysDesc, 256, "%s", p.m_snmpSysDesc);
    snprintf(out->snmpSysCont, 256, "%s", p.m_snmpSysCont);
    snprintf(out->snmpSysLoc, 256, "%s", p.m_snmpSysLoc);
    snprintf(out->snmpIntfName, 256, "%s", p.m_snmpIntfName);
    snprintf(out->snmpPortName, 256, "%s", p.m_snmpPortName);
    snprintf(out->annotationId, 256, "%s", p.m_annotationId);
}

// ---- the boot parameters' OEM identity ----
int BP_UpdateOemID(const char* id) {
    delete_OEMProfile();
    // For ids up to 5 the old definition files are removed, so that unpacking starts from the
    // built-in definition. Text without a leading number reads as 0 and takes this way too; a null
    // id does not.
    if (id && atoi(id) <= 5) {
        if (DIR* d = opendir(kProfileDir)) {
            while (struct dirent* e = readdir(d)) {
                size_t n = strlen(e->d_name);
                if (n > 4 && strcmp(e->d_name + n - 4, ".def") == 0)
                    remove((std::string(kProfileDir) + "/" + e->d_name).c_str());
            }
            closedir(d);
        }
    }
    // Must come before the unpacking, which reads the id back from the boot parameters.
    BPM_SetOemID(id);
    // The identity is taken over after a successful unpacking; the accounts are deleted and the
    // boot parameters saved in either case.
    if (sysDigitUnpackOemProfile() == 0) BPM_ConfigureOemIdentity();
    BPM_DeleteUserAccountInfo();
    return BPM_SaveToFlash();
}

void BPM_ConfigureOemIdentity() {
    // Held to the end of the function, so both hooks run with the lock taken.
    BpmLock lk;
    if (!pOEMProfileObj) return;
    char name[256], ip[32], subnet[32];
    Get_OEMDefaultName(name);
    BPM_SetCameraName(name);
    BPM_SetDomain(strcmp(pOEMProfileObj->m_domain, "N/A") == 0 ? " " : pOEMProfileObj->m_domain);
    {
        memset(g_BootParams.userName, 0, sizeof g_BootParams.userName);
        // 79 is the longest text m_user can hold beside its terminator; the zeroing clears what a
        // longer old name would leave behind.
        memcpy(g_BootParams.userName, pOEMProfileObj->m_user, strnlen(pOEMProfileObj->m_user, 79));
    }
    int dhcp = Get_OEMDefaultDHCP();
    BPM_SetUseDHCP(static_cast<uint8_t>(dhcp));
    Get_OEMDefaultIPAddress(ip);
    Get_OEMDefaultSubnet(subnet);
    BP_UpdateIP(ip, subnet, "0.0.0.0");
    if (gOemUsbBootlineHook) {
        char manufacturer[128], product[256];
        int vid = 0, pid = 0;
        Get_OEMUSBManufactorer(manufacturer);
        Get_OEMUSBVendorID(&vid);
        Get_OEMUSBProductID(&pid);
        Get_OEMUSBProductName(product);
        gOemUsbBootlineHook(manufacturer, vid, pid, product);
    }
    if (gOemComSettingsHook) gOemComSettingsHook(ip, subnet, ip, dhcp, name);
}
