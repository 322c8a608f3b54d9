// Per-task error number. Every kernel call that returns ERROR sets it.
#pragma once

#include <vxWorks.h>

#define M_errno (0 << 16)

#ifdef __cplusplus
extern "C" {
#endif

int errnoGet(void);
STATUS errnoSet(int errorValue);
// The error number a task had when it last gave up the CPU (0 = the caller).
int errnoOfTaskGet(TASK_ID tid);

#ifdef __cplusplus
}
#endif
