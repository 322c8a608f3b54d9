// The tick counter: incremented at interrupt level from the tick thread, ticks missed
// by a late host thread are counted, never lost. A tick read is a switch point.
#pragma once

#include <vxWorks.h>

#ifdef __cplusplus
extern "C" {
#endif

ULONG tickGet(void);
UINT64 tick64Get(void);
// Sets the counter (timeouts already running keep their remaining length).
void tickSet(ULONG ticks);
void tick64Set(UINT64 ticks);

#ifdef __cplusplus
}
#endif
