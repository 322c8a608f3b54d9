// Installing a keyboard layout file from an FTP host through the remote file device
// "/kbdMount" on the host name "kbdHost".
#include "hostports/kbd_layout.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/flash_fs.h"
#include "board/net_drive.h"
#include "commands/kcmd_apply.h"
#include "net/net_drv.h"
#include "runtime/crc16.h"
#include "runtime/process_task.h"
#include "runtime/safe_file.h"
#include "settings/boot_params.h"
#include "settings/keyboard_files.h"

namespace {

constexpr const char* kMount = "/kbdMount";
constexpr const char* kHost = "kbdHost";
constexpr size_t kMaxFile = 256 * 1024;   // layout files are a few KB
constexpr size_t kMaxCulture = 24;        // the boot parameters' and K149's field

bool fetch(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() <= kMaxFile) out->append(buf, n);
    bool ok = !std::ferror(f) && out->size() <= kMaxFile;
    std::fclose(f);
    if (!ok) errno = EFBIG;
    return ok;
}

// The text after the first tab of the first line holding key (the line's rest when it
// has no tab), up to the line end.
bool valueOf(const std::string& text, const char* key, std::string* value) {
    size_t at = text.find(key);
    if (at == std::string::npos) return false;
    size_t end = text.find_first_of("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t tab = line.find('\t');
    *value = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    return true;
}

bool cultureOk(const std::string& c) {
    if (c.empty() || c.size() > kMaxCulture) return false;
    for (char ch : c)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
    return true;
}

}  // namespace

int loadKbdLayoutFTP(const char* host, const char* user, const char* credential, const char* path) {
    char address[16];
    int port;
    if (NetDriveSplitHost(host, address, &port) != 0) {
        std::printf("loadKbdLayoutFTP: %s is not a host address\n", host ? host : "");
        return -1;
    }
    std::string remote = kMount;
    remote += "/";
    remote += path ? path + std::strspn(path, "/") : "";
    if (remote.size() == std::strlen(kMount) + 1) {
        std::printf("loadKbdLayoutFTP: no file named\n");
        return -1;
    }

    // One login of this host; the identity of the other network drives comes back after.
    char oldUser[NET_DRV_MAX_ID + 1], oldPassword[NET_DRV_MAX_ID + 1];
    remCurIdGet(oldUser, oldPassword);
    NetDriveHostSet(kHost, address);
    if (netDevCreate(kMount, kHost, NET_DRV_FTP) != OK && errno != EEXIST) {
        std::printf("loadKbdLayoutFTP: cannot create %s\n", kMount);
        NetDriveHostSet(kHost, nullptr);
        return -1;
    }
    netDevPortSet(kMount, port);
    std::string text;
    bool got = remCurIdSet(user, credential) == OK && fetch(remote, &text);
    int e = errno;
    remCurIdSet(oldUser, oldPassword);
    std::memset(oldPassword, 0, sizeof oldPassword);
    NetDriveHostSet(kHost, nullptr);
    if (!got) {
        std::printf("loadKbdLayoutFTP: cannot fetch %s from %s: %s\n", path, host, std::strerror(e));
        return -1;
    }

    if (text.find("//Keyboard Definition File") == std::string::npos) {
        std::printf("loadKbdLayoutFTP: %s is no keyboard definition file\n", path);
        return -1;
    }
    std::string codeText, nameText, culture;
    valueOf(text, "Country Code", &codeText);
    valueOf(text, "Language Culture Name", &nameText);
    for (char c : nameText)
        if (!std::iscntrl(static_cast<unsigned char>(c)) && c != ' ') culture += c;
    if (!cultureOk(culture)) {
        std::printf("loadKbdLayoutFTP: %s names no usable Language Culture Name\n", path);
        return -1;
    }
    uint32_t code = static_cast<uint32_t>(std::strtoul(codeText.c_str(), nullptr, 16));

    // The model's rule first (some models keep their culture), then the file, so the
    // culture is never switched to a layout that is not on the card. A footer the file
    // brought along is replaced by one for this text.
    char before[32] = {}, stored[32] = {};
    BPM_GetLangCultureName(before);
    BPM_SetLangCultureName(culture.c_str());
    BPM_GetLangCultureName(stored);
    if (culture != stored) {
        std::printf("loadKbdLayoutFTP: this reader keeps its keyboard culture %s\n", stored);
        return -1;
    }
    std::string body = text.substr(0, text.find("//FC:"));
    uint16_t crc = CalculateCRC(body.data(), static_cast<uint32_t>(body.size()));
    std::string file = body + "//FC:";
    file += static_cast<char>(crc & 0xFF);
    file += static_cast<char>(crc >> 8);
    file.append(2, '\0');
    char dir[128];
    GetKeyboardLayoutDirPath(dir);
    mkdir("/sd0:0/Config", 0777);
    mkdir(dir, 0777);
    std::string def = std::string(dir) + "/" + culture + ".def";
    if (SafeFileWrite(def.c_str(), file.data(), file.size()) != 1) {
        std::printf("loadKbdLayoutFTP: cannot write %s\n", def.c_str());
        BPM_SetLangCultureName(before);
        return -1;
    }

    fUpdate_KeyboardInfo(culture.c_str());
    delete_KBDLayout();
    BPM_SetKbdCountryCode(code);
    BPM_SaveToFlash();
    SoftReset(7);
    return sysDigitUnpackKeyboardLayout();
}
