// The web server's dynamic packet sizing switch: 1 makes the web kit shrink its send
// chunks when sending is slow (a field-bus controller shares the link). 0 at start; the
// PROFINET relation callbacks set it while a controller connection is up.
#pragma once

#include <cstdint>

extern uint8_t g_MongooseDynamicPacketSizeEnabled;
