#include "board/config_paths.h"

#include <cstdio>

char* GetKeyboardLayoutDirPath(char* buffer) {
    std::sprintf(buffer, "%s/%s/%s", "/sd0:0", "Config", "Keyboard");
    return buffer;
}
