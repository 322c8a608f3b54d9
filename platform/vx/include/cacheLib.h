// Caches. The host is coherent, so flushes and invalidates are no-ops that succeed;
// DMA buffers come from the arena so that device models can reach them by bus address.
#pragma once

#include <vxWorks.h>

typedef enum { INSTRUCTION_CACHE = 0, DATA_CACHE = 1 } CACHE_TYPE;

#define ENTIRE_CACHE ((size_t)-1)

#ifdef __cplusplus
extern "C" {
#endif

// Cache-safe buffer from the system partition (32-byte aligned), NULL when none.
void* cacheDmaMalloc(size_t bytes);
STATUS cacheDmaFree(void* pBuf);
STATUS cacheFlush(CACHE_TYPE cache, void* address, size_t bytes);
STATUS cacheInvalidate(CACHE_TYPE cache, void* address, size_t bytes);
STATUS cacheClear(CACHE_TYPE cache, void* address, size_t bytes);
STATUS cacheTextUpdate(void* address, size_t bytes);
STATUS cacheEnable(CACHE_TYPE cache);
STATUS cacheDisable(CACHE_TYPE cache);

#ifdef __cplusplus
}
#endif

#define CACHE_DMA_FLUSH(adrs, bytes) cacheFlush(DATA_CACHE, (adrs), (bytes))
#define CACHE_DMA_INVALIDATE(adrs, bytes) cacheInvalidate(DATA_CACHE, (adrs), (bytes))
#define CACHE_USER_FLUSH(adrs, bytes) cacheFlush(DATA_CACHE, (adrs), (bytes))
#define CACHE_USER_INVALIDATE(adrs, bytes) cacheInvalidate(DATA_CACHE, (adrs), (bytes))
