/*
 * Checks the system configuration file as plain text and exchanges its XML content with the
 * customer command descriptors. GetSystemConfig drives the exchange: an accepted file is read into
 * the descriptors, otherwise the parameters are defaulted and the file is created or updated.
 * Parsing or creating sets up the XML tree that the get, set, add and write steps then use, and
 * CloseCustCmdXmlFile has to come last. The traversals share forEachField, so they visit rows,
 * fields and entries in the same order.
 */
#include "settings/sys_default.h"
#include "runtime/safe_file.h"

#include "settings/param_files.h"
#include "settings/settings_hooks.h"
#include "settings/xml_settings.h"

#include <cstdio>
#include <cstring>
#include <string>

char gCfgPartNumber[65] = "N/A";
char gCfgBuildNumber[65] = "N/A";
uint8_t haveXMLfileOnHand = 0;

namespace {

std::string sysDefaultPath() { return std::string("/sd0:0/Config") + "/" + "sysdflt.cfg"; }

// Appends to out, so callers pass an empty string. On a read error it returns false, though out
// may already hold part of the file.
bool readAll(const char* path, std::string& out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Up to 64 bytes of the file from offset, cut at the first double quote.
void readValue(const char* path, long offset, char out[65]) {
    // Clearing first means a file that cannot be opened or positioned yields an empty text.
    memset(out, 0, 65);
    FILE* f = fopen(path, "rb");
    if (!f) return;
    if (fseek(f, offset, SEEK_SET) == 0) {
        // Reads at most 64 bytes so that the terminator still fits at index 64.
        size_t n = fread(out, 1, 64, f);
        out[n] = 0;
    }
    fclose(f);
    if (char* q = strchr(out, '"')) *q = 0;
}

// The value of attribute name in the root element's text, or "" when absent.
std::string rootAttribute(const std::string& text, const char* name) {
    std::string key = std::string(name) + "=\"";
    size_t root = text.find("<root ");
    if (root == std::string::npos) return "";
    size_t end = text.find('>', root);
    size_t at = text.find(key, root);
    // A match behind the closing '>' of the root tag belongs to a later element and counts as
    // absent.
    if (at == std::string::npos || (end != std::string::npos && at > end)) return "";
    at += key.size();
    size_t q = text.find('"', at);
    return q == std::string::npos ? "" : text.substr(at, q - at);
}

// "62-8xxx11-xx": 'x' stands for any character.
bool matchesPartPattern(const std::string& part) {
    static const char kPattern[] = "62-8xxx11-xx";
    size_t n = sizeof kPattern - 1;
    // The pattern may start anywhere in the part number, and a text under 12 characters cannot
    // match. "62-812311-05" matches at position 0.
    for (size_t at = 0; at + n <= part.size(); ++at) {
        bool ok = true;
        for (size_t k = 0; k < n && ok; ++k) ok = kPattern[k] == 'x' || kPattern[k] == part[at + k];
        if (ok) return true;
    }
    return false;
}

}  // namespace

// Each call reads the whole file again. A start equal to the file size is allowed but finds
// nothing, because text is not empty.
long file_str_search(const char* path, long start, const char* text) {
    if (!path || !text || !*text || start < 0) return -1;
    std::string content;
    if (!readAll(path, content)) return -1;
    if (static_cast<size_t>(start) > content.size()) return -1;
    size_t at = content.find(text, static_cast<size_t>(start));
    return at == std::string::npos ? -1 : static_cast<long>(at);
}

int GetCfg_Part_N_Build_Number() {
    std::string path = sysDefaultPath();
    static const char kPart[] = "partnumber=\"";
    static const char kBuild[] = "build=\"";
    long part = file_str_search(path.c_str(), 0, kPart);
    if (part < 0) {
        strcpy(gCfgPartNumber, "N/A");
        strcpy(gCfgBuildNumber, "N/A");
        return 0;
    }
    // The offset found is that of the attribute's name, so the 12 characters of the key are
    // skipped: a match at 50 puts the value at 62. The minus 1 leaves out the terminator counted
    // by sizeof.
    readValue(path.c_str(), part + static_cast<long>(sizeof kPart - 1), gCfgPartNumber);
    // The search goes on from the part number, so a build attribute in front of it is not found.
    // The part number read stays valid even when the result is 0.
    long build = file_str_search(path.c_str(), part, kBuild);
    if (build < 0) {
        strcpy(gCfgBuildNumber, "N/A");
        return 0;
    }
    readValue(path.c_str(), build + static_cast<long>(sizeof kBuild - 1), gCfgBuildNumber);
    return 1;
}

int SystemConfigVersionIsGood() {
    std::string text;
    if (!readAll(sysDefaultPath().c_str(), text)) return 0;
    if (text.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>") == std::string::npos ||
        text.find("<root ") == std::string::npos || text.find("</root>") == std::string::npos)
        return 0;
    if (rootAttribute(text, "product") != "Tesselume") return 0;
    // The build number matters only for part numbers that fit the pattern; others pass with any
    // build.
    return (!matchesPartPattern(rootAttribute(text, "partnumber")) || rootAttribute(text, "build") == "005") ? 1 : 0;
}

namespace {

constexpr const char* kProduct = "Tesselume";
constexpr const char* kCreatedPart = "62-8xxx11-05";   // the pattern with build 005's suffix
constexpr const char* kCreatedBuild = "005";

// Calls fn once for a row's first field and once per entry for the others; an entry count below 1
// is taken as 1. A row with 3 fields and 4 entries gives 1 + 4 + 4 = 9 calls. Without the service
// or its rows, fn is not called.
template <typename Fn>
void forEachField(Fn fn) {
    int count = 0;
    XML_SETTING_ROW* rows = gSettingsServices.customCommandRows ? gSettingsServices.customCommandRows(&count) : nullptr;
    for (int r = 0; rows && r < count; ++r) {
        for (int f = 0; f < rows[r].fieldCount; ++f) {
            int entries = f == 0 ? 1 : (rows[r].entries > 0 ? rows[r].entries : 1);
            for (int e = 0; e < entries; ++e) fn(rows[r], f, e);
        }
    }
}

const char* errorReason(int code) {
    switch (code) {
    case XML_ERR_NO_FIELD: return "has no descriptor";
    case XML_ERR_TYPE: return "has unknown type";
    case XML_ERR_NO_MAX: return "has no max";
    case XML_ERR_NO_MIN: return "has no min";
    case XML_ERR_NO_DEFAULT: return "has no default";
    case XML_ERR_NO_LIST: return "has no list";
    default: return "is not";
    }
}

}  // namespace

// The cheap text test comes before the XML parser, and the header is checked last because it is
// taken from the parsed tree.
int ParseCustCmdXmlFile(const char* path, const char* rootName, const char* product) {
    std::string text;
    if (!readAll(path, text)) return -1;
    if (text.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>") == std::string::npos ||
        text.find("<root ") == std::string::npos || text.find("</root>") == std::string::npos)
        return -1;
    if (xml_parseFile(path, rootName, product) != 0) return -1;
    // No lengths are passed on, so these sizes have to agree with what xml_getHeaderInfo stores.
    char prod[17], part[22], build[4];
    if (xml_getHeaderInfo(prod, part, build) != XML_OK) return -1;
    if (strcmp(prod, kProduct) != 0) return -1;
    return (!matchesPartPattern(part) || strcmp(build, "005") == 0) ? 0 : -1;
}

// A nonzero dataFlag uses xml_getSetting, zero uses xml_getAllSettings. A failing field is
// reported and the traversal goes on with the next one.
void GetAllCustCmdFromXML(int dataFlag) {
    forEachField([dataFlag](XML_SETTING_ROW& row, int f, int e) {
        XML_SETTING_FIELD* field = &row.fields[f];
        int rc = dataFlag ? xml_getSetting(field, e) : xml_getAllSettings(field, e);
        if (rc != XML_OK) {
            printf("\nGet_CONFIG_FILE_ERROR:%s ", field->webPath.c_str());
            printf("%s defined in system config file.\n", errorReason(rc));
        }
    });
}

void SetAllCustCmdToXML() {
    forEachField([](XML_SETTING_ROW& row, int f, int e) { xml_setSetting(&row.fields[f], e); });
}

int CreateCustCmdXmlFile(const char* path) {
    if (xml_createXMLtree(kProduct, kCreatedPart, kCreatedBuild) != XML_OK) return -1;
    // Field numbers in the file count from 1, hence f + 1.
    forEachField([](XML_SETTING_ROW& row, int f, int e) { xml_addSetting2xml(row.knum, f + 1, &row.fields[f], e); });
    haveXMLfileOnHand = 0;
    // The tree stays in place after the write, whether it succeeds or not; the caller closes it.
    return xml_writeToFile(path, "utf-8", 1) == 0 ? 0 : -1;
}

int WriteCustCmdXmlFile(const char* path) { return xml_writeToFile(path, "utf-8", 1) == 0 ? 0 : -1; }

int CloseCustCmdXmlFile() { return xml_deleteRootNode() == XML_OK ? 0 : -1; }

// The descriptors own their texts, so there is nothing left to release by hand.
void FreeMemOnAllCustCmd() {}

void GetSystemConfig(int dataFlag) {
    std::string path = sysDefaultPath();
    if (ParseCustCmdXmlFile(path.c_str(), "root", kProduct) == 0) {
        GetAllCustCmdFromXML(dataFlag);
        CloseCustCmdXmlFile();
        return;
    }
    DefaultUserParam(1, 1);
    // Parses again without the header test. A file that is readable XML but was refused, for
    // example for its build number, is updated in place; one that cannot be parsed is created from
    // scratch.
    int parsed = xml_parseFile(path.c_str(), "root", kProduct) == 0;
    // Computed after the defaulting, which would make an earlier checksum stale.
    gRamPara.header.crc = CalculateCRCRamPara();
    // A failed write would only beep, and this hardware has no beeper.
    if (!parsed) {
        CreateCustCmdXmlFile(path.c_str());
    } else {
        SetAllCustCmdToXML();
        WriteCustCmdXmlFile(path.c_str());
    }
    CloseCustCmdXmlFile();
}

int WriteRawCmdfieldCfg(const char* path) {
    gRamPara.header = cgDefaultParamInfo;
    // Changes the live record's header, not a copy. The size is set before the CRC is calculated,
    // and both must be in place before the header is copied into out.
    gRamPara.header.size = static_cast<uint16_t>(kRamParaSize);
    gRamPara.header.crc = CalculateCRCRamPara();
    std::string out(reinterpret_cast<const char*>(&gRamPara.header), sizeof gRamPara.header);
    // Words are written in the processor's own byte order, so a reading tool must use the same.
    auto put32 = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto putText = [&](const std::string& t) {
        put32(static_cast<uint32_t>(t.size()));
        out += t;
    };
    forEachField([&](XML_SETTING_ROW& row, int f, int e) {
        // The description is the same for all entries of a field, so it is written once.
        if (e != 0) return;
        const XML_SETTING_FIELD& fd = row.fields[f];
        out += static_cast<char>(fd.overrideFlag);
        put32(static_cast<uint32_t>(fd.min));
        put32(static_cast<uint32_t>(fd.max));
        out.append(reinterpret_cast<const char*>(&fd.type), 2);
        // Only these two types write a text default, as length and characters without a
        // terminator: "ABC" takes 4 + 3 bytes. A reader must look at the type code to know which
        // form follows.
        if (fd.type == 0x0211 || fd.type == 0x0231) putText(fd.defText);
        else put32(static_cast<uint32_t>(fd.defValue));
        putText(fd.name);
        putText(fd.options);
    });
    // The whole file or, when that fails, the old one.
    return path && SafeFileWrite(path, out.data(), out.size()) == 1 ? 0 : -1;
}
