// Task hooks. A delete hook runs, in the deleting task (or the ending task itself),
// with the id of the task that ends, before its resources go.
#pragma once

#include <vxWorks.h>

#define VX_MAX_TASK_DELETE_RTNS 16
#define VX_MAX_TASK_CREATE_RTNS 16

#ifdef __cplusplus
extern "C" {
#endif

// hook is called as hook(WIND_TCB* task). ERROR with S_taskLib_TASK_HOOK_TABLE_FULL.
STATUS taskDeleteHookAdd(FUNCPTR deleteHook);
STATUS taskDeleteHookDelete(FUNCPTR deleteHook);
// hook is called as hook(WIND_TCB* task) in the creating task, after the task exists.
STATUS taskCreateHookAdd(FUNCPTR createHook);
STATUS taskCreateHookDelete(FUNCPTR createHook);

#ifdef __cplusplus
}
#endif
