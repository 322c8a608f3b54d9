// Memory partitions. The system partition (memSysPartId) is the arena reserved at
// kernel start in the low 4 GiB, so that buffers from it have 32-bit bus addresses
// (vxBusAddress in vx/kernel.h). Firmware malloc/new use the host heap.
#pragma once

#include <vxWorks.h>

#define M_memLib (17 << 16)
#define S_memLib_NOT_ENOUGH_MEMORY (M_memLib | 1)
#define S_memLib_INVALID_NBYTES (M_memLib | 2)
#define S_memLib_BLOCK_ERROR (M_memLib | 3)

struct mem_part;
typedef struct mem_part* PART_ID;

typedef struct {
    unsigned long numBytesFree;
    unsigned long numBlocksFree;
    unsigned long maxBlockSizeFree;
    unsigned long numBytesAlloc;
    unsigned long numBlocksAlloc;
    unsigned long maxBytesAlloc;    // most bytes ever allocated at once
} MEM_PART_STATS;

#ifdef __cplusplus
extern "C" {
#endif

extern PART_ID memSysPartId;   // NULL while the kernel is stopped

STATUS memPartInfoGet(PART_ID partId, MEM_PART_STATS* ppartStats);
void* memPartAlloc(PART_ID partId, size_t nBytes);
void* memPartAlignedAlloc(PART_ID partId, size_t nBytes, size_t alignment);
STATUS memPartFree(PART_ID partId, char* pBlock);

#ifdef __cplusplus
}
#endif
