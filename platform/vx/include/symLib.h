// symLib: symbol lookup. The system symbol table (sysSymTbl) holds what the kernel
// image exports for modules (its export lists) and the global symbols of every module
// loaded with its global symbols published.
#pragma once

#include <vxWorks.h>

struct symtab;
typedef struct symtab* SYMTAB_ID;

typedef void* SYM_VALUE;
typedef unsigned char SYM_TYPE;
typedef unsigned short SYM_GROUP;

// Symbol types (bits).
#define SYM_UNDF   0x0
#define SYM_LOCAL  0x0
#define SYM_GLOBAL 0x1
#define SYM_ABS    0x2
#define SYM_TEXT   0x4
#define SYM_DATA   0x8
#define SYM_BSS    0x10
#define SYM_COMM   0x20

// SYMBOL_DESC.mask: what symFind matches on.
#define SYM_FIND_BY_NAME  0x01
#define SYM_FIND_BY_VALUE 0x02
#define SYM_FIND_BY_TYPE  0x04

typedef struct {
    unsigned mask;       // SYM_FIND_BY_* bits
    char* name;          // by name: the name; by value: receives the name found
    size_t nameLen;      // by value: size of the name buffer
    SYM_VALUE value;     // by value: the address; out: the symbol's address
    SYM_TYPE type;       // out: its type; with SYM_FIND_BY_TYPE, the type wanted
    SYM_TYPE typeMask;   // with SYM_FIND_BY_TYPE: the type bits compared
    SYM_GROUP group;     // out: 0 for the kernel image, else the module's group
} SYMBOL_DESC;

#define M_symLib (28 << 16)
#define S_symLib_SYMBOL_NOT_FOUND  (M_symLib | 1)
#define S_symLib_INVALID_SYMTAB_ID (M_symLib | 2)
#define S_symLib_INVALID_ARGS      (M_symLib | 3)

#ifdef __cplusplus
extern "C" {
#endif

// By name: the symbol's address and type. By value: the symbol at or nearest below
// the address, its name copied (cut to nameLen - 1) into `name`. OK, or ERROR with
// S_symLib_SYMBOL_NOT_FOUND, S_symLib_INVALID_SYMTAB_ID (a table other than
// sysSymTbl) or S_symLib_INVALID_ARGS (no name, no mask).
STATUS symFind(SYMTAB_ID symTblId, SYMBOL_DESC* pSymbol);

// The older form of a lookup by name. OK, or ERROR as symFind.
STATUS symFindByName(SYMTAB_ID symTblId, const char* name, char** pValue, SYM_TYPE* pType);

#ifdef __cplusplus
}
#endif
