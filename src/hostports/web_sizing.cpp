/*
 * Defines the one shared copy of the sizing switch.
 */
#include "hostports/web_sizing.h"

uint8_t g_MongooseDynamicPacketSizeEnabled;
