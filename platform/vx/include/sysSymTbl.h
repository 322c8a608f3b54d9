// The system symbol table: see symLib.h.
#pragma once

#include <symLib.h>

#ifdef __cplusplus
extern "C" {
#endif

extern SYMTAB_ID sysSymTbl;

#ifdef __cplusplus
}
#endif
