// Error numbers shared by every kernel object (tasks, semaphores, queues, watchdogs).
#pragma once

#include <vxWorks.h>

#define M_objLib (61 << 16)
#define S_objLib_OBJ_ID_ERROR (M_objLib | 1)      // not an id of a live object of that kind
#define S_objLib_OBJ_UNAVAILABLE (M_objLib | 2)   // NO_WAIT and not available
#define S_objLib_OBJ_DELETED (M_objLib | 3)       // the object was deleted while waiting
#define S_objLib_OBJ_TIMEOUT (M_objLib | 4)       // the wait timed out
#define S_objLib_OBJ_NO_METHOD (M_objLib | 5)
