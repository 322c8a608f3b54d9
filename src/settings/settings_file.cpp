/*
 * Builds paths in the settings directory and moves whole buffers to and from files, leaving safe
 * replacement to SafeFileWrite.
 */
#include "settings/settings_file.h"

#include <cstdio>

#include "runtime/safe_file.h"

std::string SettingsConfigPath(const char* name) {
    return std::string("/sd0:0/Config/") + (name ? name : "");
}

long SettingsReadFile(const char* path, void* data, size_t length) {
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    // A shorter file gives a smaller count, not -1.
    size_t n = fread(data, 1, length, f);
    fclose(f);
    return static_cast<long>(n);
}

int SettingsWriteFile(const char* path, const void* data, size_t length) {
    return SafeFileWrite(path, data, length) == 1 ? 1 : 0;
}
