// loadLib: links an object module into the running system.
//
// How it works. The module's bytes are read from a descriptor of any device (a file
// on a volume, a memory device over a built-in image) into a memory file, which the
// host's dynamic linker links: every undefined reference of the module resolves
// against the kernel image's exported symbols (and modules loaded before with their
// globals published) at once, so a module with a reference nothing provides is not
// loaded. A module is a shared object of this host built with undefined references;
// bytes after its image (such as a trailing version footer) are ignored. The memory
// file stays open until the module is unloaded (unldByModuleId). The host linker
// keeps a module with unique C++ objects (statics of inline templates) mapped after
// its unload; its symbols leave sysSymTbl all the same, and a later copy of it shares
// those unique objects with the old one.
#pragma once

#include <vxWorks.h>
#include <moduleLib.h>

// Load flags.
#define LOAD_NO_SYMBOLS        0x2    // publish none of the module's symbols
#define LOAD_LOCAL_SYMBOLS     0x4
#define LOAD_GLOBAL_SYMBOLS    0x8    // publish its globals in sysSymTbl
#define LOAD_ALL_SYMBOLS       (LOAD_LOCAL_SYMBOLS | LOAD_GLOBAL_SYMBOLS)
#define LOAD_HIDDEN_MODULE     0x10
#define LOAD_FULLY_LINKED      0x20
#define LOAD_CPLUS_XTOR_AUTO   0x1000 // static constructors run at load (always so here)
#define LOAD_CPLUS_XTOR_MANUAL 0x2000

// Where loadModuleAt leaves the segments to the loader.
#define LD_NO_ADDRESS ((void*)-1)

#define M_loadLib (37 << 16)
#define S_loadLib_FILE_READ_ERROR      (M_loadLib | 1)   // the descriptor could not be read
#define S_loadLib_HDR_READ             (M_loadLib | 2)   // not an object module of this system
#define S_loadLib_UNDEFINED_REFERENCES (M_loadLib | 3)   // a reference that nothing provides
#define S_loadLib_LINK_ERROR           (M_loadLib | 4)   // the module could not be linked
#define S_loadLib_ILLEGAL_ADDRESS      (M_loadLib | 5)   // a fixed load address was asked for
#define S_loadLib_NO_MEMORY            (M_loadLib | 6)

#ifdef __cplusplus
extern "C" {
#endif

// Reads a module from the current position of fd to its end and links it. Returns the
// module id, or NULL with one of the errno values above (the linker's reason is
// printed on stderr). fd is not closed.
MODULE_ID loadModule(int fd, unsigned int loadFlags);

// As loadModule; the loader always places the segments itself, so each of ppText,
// ppData, ppBss must be NULL or point to NULL or LD_NO_ADDRESS (else NULL and
// S_loadLib_ILLEGAL_ADDRESS), and receives where the segment went.
MODULE_ID loadModuleAt(int fd, int loadFlags, void** ppText, void** ppData, void** ppBss);

#ifdef __cplusplus
}
#endif
