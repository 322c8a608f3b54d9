#include "hostports/test_message.h"

#include <cstdio>
#include <cstring>

void SendTestMessage(const char* text, uint8_t /*port*/) {
    if (!text) return;
    char line[127 + 3];
    std::size_t n = strnlen(text, 127);
    std::memcpy(line, text, n);
    std::memcpy(line + n, "\n\r", 2);
    std::fwrite(line, 1, n + 2, stdout);
    std::fflush(stdout);
}
