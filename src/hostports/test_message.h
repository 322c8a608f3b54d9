// Test and diagnostic messages to a host port.
#pragma once

#include <cstdint>

constexpr uint8_t TEST_MSG_DEFAULT_PORT = 255;   // the current default host port

// Sends at most 127 characters of text followed by "\n\r" to the port (255: the current
// default port). Until the host ports are up the console is the only port.
void SendTestMessage(const char* text, uint8_t port = TEST_MSG_DEFAULT_PORT);
