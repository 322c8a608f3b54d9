// The read cycle's parameter and state records. They stand alone so that the timer
// service and the IO, which read and write a few of their fields from interrupt level,
// link without the rest of the reader.
#include "reader/read_cycle.h"

stReadCycleParam gReadCycleParam;
stReadCycleInfo gReadCycleInfo;
uint8_t gbTriggerState;
