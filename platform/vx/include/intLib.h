// Interrupt level. Interrupt routines run one at a time, above every task, with
// intContext() TRUE, at the running task's next switch point (or at once when no task
// runs). They must not block: takes and waits fail with S_intLib_NOT_ISR_CALLABLE.
// Vector numbers are the interrupt controller's line numbers (vx/kernel.h).
#pragma once

#include <vxWorks.h>

#define M_intLib (43 << 16)
#define S_intLib_NOT_ISR_CALLABLE (M_intLib | 1)
#define S_intLib_VEC_TABLE_WP_UNAVAILABLE (M_intLib | 2)

#define INUM_TO_IVEC(intNum) ((VOIDFUNCPTR*)(uintptr_t)(intNum))
#define IVEC_TO_INUM(intVec) ((int)(uintptr_t)(intVec))

#ifdef __cplusplus
extern "C" {
#endif

// Holds interrupt level off (and with it every switch away from the caller) until the
// matching intUnlock(key). Nests; each intLock returns the key for its intUnlock. The
// lock belongs to the task: if it blocks, others run with interrupts on, and the lock
// is back in force when it runs again. No-ops at interrupt level and outside tasks.
int intLock(void);
void intUnlock(int lockKey);
BOOL intContext(void);
// Interrupt nesting depth: 1 inside an interrupt routine, 0 outside.
int intCount(void);

// Adds routine(parameter) to the routines of the vector's line. ERROR for a line
// outside the controller or at interrupt level.
STATUS intConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, _Vx_usr_arg_t parameter);
STATUS intDisconnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, _Vx_usr_arg_t parameter);
// Unmask / mask a line at the controller. OK, or ERROR for a line outside it.
STATUS intEnable(int level);
STATUS intDisable(int level);

#ifdef __cplusplus
}
#endif
