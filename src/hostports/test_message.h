// Test and diagnostic messages to a host port.
#pragma once

#include <cstdint>

constexpr uint8_t TEST_MSG_DEFAULT_PORT = 255;   // the port of the command being served

// Sends at most 125 characters of text followed by "\n\r" (128 bytes in all) to the
// port with SendRequestData, framing 0; port 255 is the port whose command is being
// processed. While that port cannot carry host traffic (before the host ports are set
// up, or a disabled port) the line goes to the console instead.
void SendTestMessage(const char* text, uint8_t port = TEST_MSG_DEFAULT_PORT);
