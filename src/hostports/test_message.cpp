/*
 * Builds the line in a local buffer, hands it to SendRequestData and prints it on stdout when the
 * result is not positive.
 */
#include "hostports/test_message.h"

#include <cstdio>
#include <cstring>

#include "hostports/host_ports.h"
#include "hostports/transmit.h"

void SendTestMessage(const char* text, uint8_t port) {
    if (!text) return;
    char line[128];
    // 200 characters give n = 125, which puts the terminator at index 127.
    std::size_t n = strnlen(text, sizeof line - 3);
    std::memcpy(line, text, n);
    std::memcpy(line + n, "\n\r", 2);
    line[n + 2] = 0;
    if (port == TEST_MSG_DEFAULT_PORT) port = gbCurPortIndex;
    int sent = SendRequestData(static_cast<int>(n + 2), reinterpret_cast<const uint8_t*>(line), port, 0);
    if (sent <= 0) {
        std::fwrite(line, 1, n + 2, stdout);
        std::fflush(stdout);
    }
}
