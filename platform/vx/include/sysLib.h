// System clock rate. The tick runs at 1000 Hz unless the firmware changes it; the
// board-specific calls are declared in the board's own header.
#pragma once

#include <vxWorks.h>

#ifdef __cplusplus
extern "C" {
#endif

int sysClkRateGet(void);
// Returns OK, or ERROR for a rate outside 1..10000 Hz. The tick count carries on.
STATUS sysClkRateSet(int ticksPerSecond);

#ifdef __cplusplus
}
#endif
