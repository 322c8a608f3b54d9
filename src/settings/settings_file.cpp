#include "settings/settings_file.h"

#include <cstdio>
#include <cstring>
#include <memory>

std::string SettingsConfigPath(const char* name) {
    return std::string("/sd0:0/Config/") + (name ? name : "");
}

long SettingsReadFile(const char* path, void* data, size_t length) {
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    size_t n = fread(data, 1, length, f);
    fclose(f);
    return static_cast<long>(n);
}

int SettingsWriteFile(const char* path, const void* data, size_t length) {
    std::string tmp = std::string(path) + "$";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return 0;
    size_t n = fwrite(data, 1, length, f);
    bool ok = (fclose(f) == 0) && n == length;
    if (ok) {
        // A card that takes the write but hands back other bytes must not replace a
        // good file.
        std::unique_ptr<char[]> back(new char[length + 1]);
        ok = SettingsReadFile(tmp.c_str(), back.get(), length + 1) == static_cast<long>(length) &&
             memcmp(back.get(), data, length) == 0;
    }
    if (ok && rename(tmp.c_str(), path) != 0) {
        remove(path);
        ok = rename(tmp.c_str(), path) == 0;
    }
    if (!ok) remove(tmp.c_str());
    return ok ? 1 : 0;
}
