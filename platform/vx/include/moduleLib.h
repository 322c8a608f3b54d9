// moduleLib: the modules the loader has linked into the running system.
#pragma once

#include <vxWorks.h>

#define MODULE_NAME_LEN 256

struct vxModule;
typedef struct vxModule* MODULE_ID;

#define M_moduleLib (70 << 16)
#define S_moduleLib_MODULE_NOT_FOUND (M_moduleLib | 1)

#ifdef __cplusplus
extern "C" {
#endif

// The loaded module of that name (the file name the module was read from, without
// its folders; a name with folders matches by its last part). NULL and
// S_moduleLib_MODULE_NOT_FOUND when none is loaded. The most recent load wins.
MODULE_ID moduleFindByName(const char* moduleName);

// The module's name, NULL for an id that is not a loaded module.
const char* moduleNameGet(MODULE_ID moduleId);

#ifdef __cplusplus
}
#endif
