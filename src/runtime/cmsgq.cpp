/*
 * Holds the switch, off at start, that CmsgQ's Send reads before logging.
 */
#include "runtime/cmsgq.h"

int32_t g_DebugMsgQ = 0;
