// The system partition's calls. memalign allocates from the arena; free() and
// realloc() of such a block work as on the board (the platform routes them).
#pragma once

#include <vxWorks.h>
#include <memPartLib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Largest block the system partition can give now.
size_t memFindMax(void);
// NULL when the arena has no such block (S_memLib_NOT_ENOUGH_MEMORY).
void* memalign(size_t alignment, size_t size) VX_NOEXCEPT;
STATUS memInfoGet(MEM_PART_STATS* pPartStats);

#ifdef __cplusplus
}
#endif
