/*
 * Loads a camera definition file into an AcqCfg object, passes its values to subscribers and
 * writes edited values back into the same text. Create holds the file open only while it runs, and
 * the key readers work through that handle. The Update methods change the working values; these
 * reach other code when an Apply method runs a callback list, and the disk when WriteFile patches
 * the file. The newest object is also reachable through one global pointer, which the print-out
 * uses.
 */
#include "settings/acq_config.h"
#include "runtime/safe_file.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/crc16.h"
#include "settings/keyboard_files.h"

std::vector<tagAutoCalCallBackInfo> g_vecAutoCalCallbacks;
std::vector<tagWbalCalCallBackInfo> g_vecWBalCalCallbacks;

namespace {

AcqCfg* pAcqCfgObj = nullptr;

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

}  // namespace

void AddAutoCalCallback(AUTOCAL_CALLBACK function, uint32_t id) { g_vecAutoCalCallbacks.push_back({function, id}); }
void RemoveAutoCalCallback(uint32_t id) {
    for (auto it = g_vecAutoCalCallbacks.begin(); it != g_vecAutoCalCallbacks.end(); ++it)
        if (it->id == id) {
            // Only the first match goes, and the loop must end here because erase invalidates the
            // iterator.
            g_vecAutoCalCallbacks.erase(it);
            return;
        }
}
void InvokeAutoCalCallbacks(int gain, int exposure, int focus, int focusMin, int focusMax, int) {
    // A callback must not add or remove entries, as that can invalidate this loop's iterators. Its
    // result is ignored.
    for (const auto& e : g_vecAutoCalCallbacks)
        if (e.id != 0 && e.function) e.function(e.id, gain, exposure, focus, focusMin, focusMax, 0);
}
void AddWBalCalCallback(WBALCAL_CALLBACK function, uint32_t id) { g_vecWBalCalCallbacks.push_back({function, id}); }
void RemoveWBalCalCallback(uint32_t id) {
    for (auto it = g_vecWBalCalCallbacks.begin(); it != g_vecWBalCalCallbacks.end(); ++it)
        if (it->id == id) {
            g_vecWBalCalCallbacks.erase(it);
            return;
        }
}
void InvokeWBalCalCallbacks(int red, int blue, int green, int) {
    for (const auto& e : g_vecWBalCalCallbacks)
        if (e.id != 0 && e.function) e.function(e.id, red, blue, green, 0);
}

AcqCfg::AcqCfg() { pAcqCfgObj = this; }

AcqCfg::~AcqCfg() {
    if (m_file) fclose(m_file);
    // A newer object may own the pointer by now: with A built, then B, destroying A leaves B
    // registered.
    if (pAcqCfgObj == this) pAcqCfgObj = nullptr;
}

AcqCfg* GetAcqCfgObjectPtr() { return pAcqCfgObj; }

void AcqCfg::RemoveCommentFromFile(char* line) { defFileRemoveComment(line); }

// Needs m_file open, which holds only while Create runs.
bool AcqCfg::GetStringFromFile(const char* key, char* out, int size) {
    return defFileGetString(m_file, key, out, size);
}

int AcqCfg::GetIntFromFile(const char* key, int fallback) {
    char v[64];
    // A key that is present but not numeric gives atoi's 0, not the fallback.
    return GetStringFromFile(key, v, sizeof v) ? atoi(v) : fallback;
}

int AcqCfg::GetHexIntFromFile(const char* key, int fallback) {
    char v[64];
    unsigned x = 0;
    // Text that does not start with a hex number yields the fallback; "1F" gives 31.
    return (GetStringFromFile(key, v, sizeof v) && sscanf(v, "%x", &x) == 1) ? static_cast<int>(x) : fallback;
}

void AcqCfg::TakeSavedCopy() {
    // The order must match the field order of m_saved, since nothing names the fields here.
    m_saved = {m_gain, m_exposure, m_focus, m_offset, m_wbRed, m_wbBlue, m_wbGreen};
}

int AcqCfg::Create(const char* path) {
    if (!path) return 0;
    snprintf(m_path, sizeof m_path, "%s", path);
    const char* slash = strrchr(path, '/');
    snprintf(m_fileName, sizeof m_fileName, "%s", slash ? slash + 1 : path);
    m_file = fopen(path, "rb");
    if (!m_file) return 0;
    GetStringFromFile("Camera Name", m_cameraName, sizeof m_cameraName);
    m_digitizerType = GetIntFromFile("Digitizer Type", m_digitizerType);
    m_digitizerSubtype = GetIntFromFile("Digitizer Subtype", m_digitizerSubtype);
    fclose(m_file);
    m_file = nullptr;
    return 1;
}

int AcqCfgVessimo::Create(const char* path) {
    // Fills the path, file name and camera name, then closes its handle, hence the reopening
    // below. A file that cannot be opened shows up as a null m_file, so the result is not needed.
    AcqCfg::Create(path);
    m_file = path ? fopen(path, "rb") : nullptr;
    snprintf(m_cameraNameCopy, sizeof m_cameraNameCopy, "%s", m_cameraName);
    if (!m_file) {
        m_digitizerType = 5000;
        m_digitizerSubtype = 0;
        m_gain = 10;
        m_exposure = 2500;
        m_focus = 400;
        m_wbRed = m_wbBlue = m_wbGreen = 0;
        // The defaults become the saved values too, so the object is usable although 0 is
        // returned.
        TakeSavedCopy();
        return 0;
    }
    m_digitizerType = GetIntFromFile("Digitizer Type", 5000);
    m_gain = GetIntFromFile("Gain", 10);
    m_exposure = GetIntFromFile("Exposure", 2500);
    m_focus = GetIntFromFile("Focus", 400);
    m_wbRed = GetIntFromFile("wbGainRed", 0);
    m_wbBlue = GetIntFromFile("wbGainBlue", 0);
    m_wbGreen = GetIntFromFile("wbGainGreen", 0);
    TakeSavedCopy();
    fclose(m_file);
    m_file = nullptr;
    return 1;
}

int AcqCfg::WriteFile() {
    std::string text;
    if (!m_path[0] || !readAll(m_path, &text)) return 0;
    size_t footer = text.find("//FC:");
    // The old footer goes first, because the new CRC covers just the text ahead of it.
    if (footer != std::string::npos) text.resize(footer);
    struct Field {
        const char* key;
        int value;
    } const fields[6] = {{"Gain", m_gain},          {"Focus", m_focus},       {"Exposure", m_exposure},
                         {"wbGainRed", m_wbRed},    {"wbGainBlue", m_wbBlue}, {"wbGainGreen", m_wbGreen}};
    for (const Field& f : fields) {
        size_t klen = strlen(f.key);
        for (size_t pos = 0; pos < text.size();) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            // Only the first line starting with the key is edited; a key the file lacks is not
            // added.
            if (text.compare(pos, klen, f.key) == 0) {
                size_t v = pos + klen;
                while (v < end && (text[v] == '=' || text[v] == ' ' || text[v] == '\t')) ++v;
                size_t ve = v;
                while (ve < end && (isdigit(static_cast<unsigned char>(text[ve])) || text[ve] == '-')) ++ve;
                // Only the number is replaced, so tabs and comments survive. With "Gain", a tab,
                // "10" and m_gain 12, v is 5 and ve is 7, and "10" becomes "12".
                if (atoi(text.substr(v, ve - v).c_str()) != f.value) text.replace(v, ve - v, std::to_string(f.value));
                break;
            }
            pos = end + 1;
        }
    }
    uint16_t crc = CalculateCRC(text.data(), static_cast<uint32_t>(text.size()));
    text += "//FC:";
    // Low byte first: a CRC of 0x1234 is stored as the bytes 34 12.
    text += static_cast<char>(crc & 0xFF);
    text += static_cast<char>(crc >> 8);
    // The whole file or, when that fails, the old one.
    return SafeFileWrite(m_path, text.data(), text.size()) == 1 ? 1 : 0;
}

int AcqCfg::ApplyConfiguration(int gain, int exposure, int focus, int focusMin, int focusMax) {
    InvokeAutoCalCallbacks(gain, exposure, focus, focusMin, focusMax, 0);
    return 0;
}
int AcqCfg::ApplyConfiguration() { return ApplyConfiguration(m_gain, m_exposure, m_focus, m_focusMin, m_focusMax); }
int AcqCfg::ApplyWbalConfiguration(int red, int blue, int green) {
    InvokeWBalCalCallbacks(red, blue, green, 0);
    return 0;
}
int AcqCfg::ApplyWbalConfiguration() { return ApplyWbalConfiguration(m_wbRed, m_wbBlue, m_wbGreen); }

int AcqCfgDump() {
    AcqCfg* o = pAcqCfgObj;
    if (!o) return 0;
    printf("RAM Values:\n\r");
    printf("Gain:      %d\n\r", o->GetGain());
    printf("Exposure:  %d\n\r", o->GetExposure());
    printf("Focus:     %d\n\r", o->GetFocus());
    printf("Flash File:\n\r");
    std::string text;
    if (readAll(o->GetFilePath(), &text)) {
        if (text.size() > 8192) text.resize(8192);
        // Printing stops at the first zero byte, which the binary footer may contain.
        printf("%s\n\r", text.c_str());
    }
    return 0;
}
