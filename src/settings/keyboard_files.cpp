/*
 * Keeps the keyboard layout files on the card usable and switches between them.
 * sysDigitUnpackKeyboardLayout checks the configured culture's file, signs or replaces it if
 * needed, and hands its path to the loader hook. BP_UpdateLangCultureName drives that sequence for
 * a new culture and then records the country code. The defFile helpers share one format: text, the
 * "//FC:" marker, then the CRC of the text before it.
 */
#include "settings/keyboard_files.h"
#include "runtime/safe_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/flash_fs.h"
#include "runtime/crc16.h"
#include "settings/boot_params.h"

int (*gKbdLayoutLoader)(const char* path) = nullptr;

namespace {


bool readAll(const char* path, std::string* out) {
    // Binary mode matters because the footer holds raw CRC bytes. An empty file still counts as
    // read.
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

// A built-in text with its footer: "//FC:", the CRC low byte first, two zero bytes.
std::string withFooter(const char* text, bool fourBytes) {
    std::string s(text);
    // The CRC is taken before the marker is added, as defFileFooterValid expects; a CRC of 0x1234
    // is stored as bytes 34 12.
    uint16_t crc = CalculateCRC(s.data(), static_cast<uint32_t>(s.size()));
    s += "//FC:";
    s += static_cast<char>(crc & 0xFF);
    s += static_cast<char>(crc >> 8);
    if (fourBytes) s.append(2, '\0');
    return s;
}

std::string keyboardDir() {
    char dir[128];
    GetKeyboardLayoutDirPath(dir);
    return dir;
}

std::string pathOf(const char* culture) { return keyboardDir() + "/" + culture + ".def"; }

void load(const std::string& path) {
    if (gKbdLayoutLoader) gKbdLayoutLoader(path.c_str());
}

}  // namespace

bool defFileFooterValid(const char* data, uint32_t size) {
    std::string s(data, size);
    size_t fc = s.find("//FC:");
    // The marker has 5 characters and the CRC 2, so at least 7 bytes must remain from its start.
    // Anything after them is ignored, so footers with and without the two zero bytes both pass.
    if (fc == std::string::npos || fc + 7 > s.size()) return false;
    uint16_t crc = CalculateCRC(data, static_cast<uint32_t>(fc));
    uint16_t stored = static_cast<uint16_t>(static_cast<uint8_t>(s[fc + 5]) | static_cast<uint8_t>(s[fc + 6]) << 8);
    return crc == stored;
}

void defFileRemoveComment(char* line) {
    if (char* c = strstr(line, "//")) *c = 0;
}

// Takes the first line that begins with the key, matched as a prefix from column 0, and rewinds
// first so that keys can be asked for in any order. For the key "Country Code", the line "Country
// Code = 840 // note" loses its comment, then the separators, then the trailing blank, leaving
// "840". Longer values are cut to size - 1 characters.
bool defFileGetString(FILE* file, const char* key, char* out, int size) {
    if (!file || !key || !out || size <= 0) return false;
    rewind(file);
    char line[512];
    size_t klen = strlen(key);
    while (fgets(line, sizeof line, file)) {
        defFileRemoveComment(line);
        if (strncmp(line, key, klen) != 0) continue;
        const char* v = line + klen;
        while (*v == '=' || *v == ' ' || *v == '\t') ++v;
        int n = 0;
        for (; *v && n < size - 1; ++v)
            if (isprint(static_cast<unsigned char>(*v))) out[n++] = *v;
        while (n > 0 && out[n - 1] == ' ') --n;   // the white space before a comment
        out[n] = 0;
        return true;
    }
    return false;
}

bool defFileHasKey(const char* data, uint32_t size, uint32_t* end) {
    std::string s(data, size);
    size_t k = s.find("File Key");
    if (k == std::string::npos) return false;
    // The value may stand anywhere after "File Key"; the end offset points just past it, which is
    // where a footer can be attached.
    size_t v = s.find(DEF_FILE_KEY_VALUE, k);
    if (v == std::string::npos) return false;
    if (end) *end = static_cast<uint32_t>(v + strlen(DEF_FILE_KEY_VALUE));
    return true;
}

int sysDigitUnpackKeyboardLayout() {
    char culture[32] = {};
    BPM_GetLangCultureName(culture);
    // mkdir makes one level at a time, so the parent comes first; the results are ignored because
    // an existing folder fails too.
    mkdir("/sd0:0/Config", 0777);
    mkdir(keyboardDir().c_str(), 0777);
    const std::string path = pathOf(culture);
    std::string data;
    if (readAll(path.c_str(), &data)) {
        const bool hasFooter = data.find("//FC:") != std::string::npos;
        if (hasFooter && defFileFooterValid(data.data(), static_cast<uint32_t>(data.size()))) {
            load(path);
            return 0;
        }
        uint32_t end = 0;
        // A file with no footer but with the right key is accepted and signed here, dropping any
        // text after the key value. One whose footer is present but wrong is not signed again; it
        // falls through to the built-in texts, as does a failed write.
        if (!hasFooter && defFileHasKey(data.data(), static_cast<uint32_t>(data.size()), &end)) {
            std::string body = data.substr(0, end);
            uint16_t crc = CalculateCRC(body.data(), static_cast<uint32_t>(body.size()));
            std::string out = body + "//FC:";
            out += static_cast<char>(crc & 0xFF);
            out += static_cast<char>(crc >> 8);
            if (writeAll(path.c_str(), out)) {
                load(path);
                return 0;
            }
        }
    }
    // Opened only to prove that the folder exists before layouts are written into it.
    DIR* d = opendir(keyboardDir().c_str());
    if (!d) return -1;
    closedir(d);
    // Every built-in layout whose file is missing is written, and the configured
    // culture's file is replaced by its built-in text when it failed the checks above.
    for (const KBD_BUILTIN_LAYOUT& l : keyboardArrayStart) {
        std::string p = pathOf(l.culture);
        struct stat st;
        bool present = stat(p.c_str(), &st) == 0;
        if (!present || p == path) writeAll(p.c_str(), withFooter(l.text, true));
    }
    load(path);
    return 0;
}

void (*gKbdLayoutRelease)() = nullptr;
int (*gKbdCountryCode)() = nullptr;

int BP_UpdateLangCultureName(const char* name) {
    // The old layout is released before the culture changes and the new one is loaded.
    if (gKbdLayoutRelease) gKbdLayoutRelease();
    BPM_SetLangCultureName(name);
    sysDigitUnpackKeyboardLayout();
    int code = -1;
    if (gKbdCountryCode) {
        code = gKbdCountryCode();
    } else {
        char culture[32] = {};
        // The culture is read back rather than taken from the argument, because the setter may
        // apply a rule of its own to the name.
        BPM_GetLangCultureName(culture);
        std::string data;
        if (readAll(pathOf(culture).c_str(), &data)) {
            size_t at = data.find("Country Code");
            if (at != std::string::npos) sscanf(data.c_str() + at + 12, "%d", &code);
        }
    }
    // When no country code was found, the stored one stays and only the culture change is saved.
    if (code >= 0) return BP_UpdateKBDCountryCode(static_cast<uint32_t>(code));
    return BPM_SaveToFlash();
}
