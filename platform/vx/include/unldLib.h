// unldLib: removes a loaded module from the running system.
#pragma once

#include <vxWorks.h>
#include <moduleLib.h>

#define UNLD_KEEP_BREAKPOINTS 0x1   // accepted; there are no breakpoints to keep
#define UNLD_FORCE            0x2

#define M_unldLib (71 << 16)
#define S_unldLib_MODULE_NOT_FOUND (M_unldLib | 1)

#ifdef __cplusplus
extern "C" {
#endif

// Unlinks the module: its static destructors run, its symbols leave sysSymTbl, its
// memory file is closed. Nothing may still call into it. OK, or ERROR with
// S_unldLib_MODULE_NOT_FOUND for an id that is not a loaded module.
STATUS unldByModuleId(MODULE_ID moduleId, int options);

#ifdef __cplusplus
}
#endif
