// The system memory partition: one arena below 4 GiB, committed as it is touched,
// with a best-fit allocator whose bookkeeping lives outside the arena (so untouched
// pages stay uncommitted).
#include "core.h"

#include <cacheLib.h>
#include <memLib.h>
#include <memPartLib.h>

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" void __real_free(void*);
extern "C" void* __real_realloc(void*, size_t);

// Holds the arena's base address as the partition id, and null while there is no arena.
PART_ID memSysPartId = nullptr;

namespace vxk {
namespace {

// Block sizes are multiples of this and block addresses are aligned to at least this.
constexpr std::size_t kGrain = 16;

// Each free block is listed in both free maps, and together with the used blocks they cover the
// arena without gaps. The mutex guards the maps and counters; the bounds are atomic so that range
// tests need no lock.
struct Arena {
    std::mutex mu;
    std::atomic<uintptr_t> lo{0}, hi{0};
    // Where the arena was before the last stop: blocks freed late (static objects at
    // exit) must not reach the host heap.
    std::atomic<uintptr_t> oldLo{0}, oldHi{0};
    // Address order finds the neighbours to merge with; the size order below finds the best fit.
    std::map<uintptr_t, std::size_t> freeByAddr;
    std::multimap<std::size_t, uintptr_t> freeBySize;
    // Start address to rounded size of each block handed out.
    std::unordered_map<uintptr_t, std::size_t> used;
    std::size_t bytesAlloc = 0, maxBytesAlloc = 0;
};

Arena& arena() {
    static Arena* a = new Arena;
    return *a;
}

// Merges the block with free neighbours on both sides, so no two free blocks ever touch. With 0x20
// bytes free at 0x1000 and at 0x1040, returning 0x20 at 0x1020 first grows to 0x40, then joins the
// lower block as 0x60 bytes at 0x1000. The caller holds the mutex.
void addFree(Arena& a, uintptr_t at, std::size_t size) {
    auto next = a.freeByAddr.lower_bound(at);
    if (next != a.freeByAddr.end() && at + size == next->first) {
        auto r = a.freeBySize.equal_range(next->second);
        // Several free blocks can have the same size, so the right entry is found by its address.
        for (auto it = r.first; it != r.second; ++it)
            if (it->second == next->first) {
                a.freeBySize.erase(it);
                break;
            }
        size += next->second;
        next = a.freeByAddr.erase(next);
    }
    if (next != a.freeByAddr.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == at) {
            auto r = a.freeBySize.equal_range(prev->second);
            for (auto it = r.first; it != r.second; ++it)
                if (it->second == prev->first) {
                    a.freeBySize.erase(it);
                    break;
                }
            at = prev->first;
            size += prev->second;
            a.freeByAddr.erase(prev);
        }
    }
    a.freeByAddr[at] = size;
    a.freeBySize.emplace(size, at);
}

void takeFree(Arena& a, std::multimap<std::size_t, uintptr_t>::iterator it) {
    a.freeByAddr.erase(it->second);
    a.freeBySize.erase(it);
}

// Searches from the smallest block that could hold n and moves up when alignment leaves too little
// room. Sizes round up to the grain: 20 becomes 32, and 0 becomes 16. For 0x20 bytes aligned to
// 0x40 in a block of 0x60 at 0x1010, p is 0x1040; 0x30 bytes before it and 0x10 after it go back
// to the free maps.
void* alloc(std::size_t n, std::size_t align) {
    Arena& a = arena();
    if (align < kGrain) align = kGrain;
    if (align & (align - 1)) return nullptr;
    n = n ? (n + kGrain - 1) & ~(kGrain - 1) : kGrain;
    std::lock_guard<std::mutex> g(a.mu);
    for (auto it = a.freeBySize.lower_bound(n); it != a.freeBySize.end(); ++it) {
        uintptr_t start = it->second;
        std::size_t size = it->first;
        uintptr_t p = (start + align - 1) & ~(align - 1);
        if (p + n > start + size) continue;
        // The whole block must leave both maps before its ends are added back. This invalidates
        // the iterator, so start and size were copied first.
        takeFree(a, it);
        if (p > start) addFree(a, start, p - start);
        if (p + n < start + size) addFree(a, p + n, start + size - (p + n));
        a.used[p] = n;
        a.bytesAlloc += n;
        a.maxBytesAlloc = std::max(a.maxBytesAlloc, a.bytesAlloc);
        return reinterpret_cast<void*>(p);
    }
    return nullptr;
}

// Returns false and changes nothing if ptr is not the start of a block in use, which includes a
// block already released.
bool release(void* ptr) {
    Arena& a = arena();
    std::lock_guard<std::mutex> g(a.mu);
    auto it = a.used.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == a.used.end()) return false;
    a.bytesAlloc -= it->second;
    addFree(a, it->first, it->second);
    a.used.erase(it);
    return true;
}

// Tests the range only: true for any address in the arena, allocated or not, and false while the
// bounds are zero.
bool inArena(const void* p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    Arena& a = arena();
    return v >= a.lo.load(std::memory_order_relaxed) && v < a.hi.load(std::memory_order_relaxed);
}

}  // namespace

int memStart(std::size_t bytes) {
    Arena& a = arena();
    // Rounds up to whole MiB: 0x100001 becomes 0x200000.
    bytes = (bytes + 0xfffff) & ~std::size_t(0xfffff);
    if (bytes == 0 || bytes > (std::size_t(3) << 30)) return -1;
    void* p = MAP_FAILED;
    if (bytes < (std::size_t(2) << 30))
        p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE,
                 -1, 0);
    // MAP_32BIT only reaches the low 2 GiB; try fixed spots below 4 GiB after that.
    for (uintptr_t hint = 0x40000000; p == MAP_FAILED && hint + bytes <= (uintptr_t(1) << 32);
         hint += 0x10000000)
        p = mmap(reinterpret_cast<void*>(hint), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return -1;
    // Kernels that don't know MAP_FIXED_NOREPLACE treat the address as a mere hint and may map
    // elsewhere, so the result is checked. Bus addresses have 32 bits and need the arena below 4
    // GiB.
    if (reinterpret_cast<uintptr_t>(p) + bytes > (uintptr_t(1) << 32)) {
        munmap(p, bytes);
        return -1;
    }
    std::lock_guard<std::mutex> g(a.mu);
    a.freeByAddr.clear();
    a.freeBySize.clear();
    a.used.clear();
    a.bytesAlloc = a.maxBytesAlloc = 0;
    uintptr_t lo = reinterpret_cast<uintptr_t>(p);
    a.lo = lo;
    a.hi = lo + bytes;
    // The arena starts as a single free block, entered in both maps.
    a.freeByAddr[lo] = bytes;
    a.freeBySize.emplace(bytes, lo);
    memSysPartId = reinterpret_cast<PART_ID>(lo);
    return 0;
}

void memStop() {
    Arena& a = arena();
    std::lock_guard<std::mutex> g(a.mu);
    uintptr_t lo = a.lo, hi = a.hi;
    a.lo = 0;
    a.hi = 0;
    // Remembered so that __wrap_free can recognise and ignore blocks of this arena after it is
    // unmapped.
    a.oldLo = lo;
    a.oldHi = hi;
    a.freeByAddr.clear();
    a.freeBySize.clear();
    a.used.clear();
    memSysPartId = nullptr;
    if (hi > lo) munmap(reinterpret_cast<void*>(lo), hi - lo);
}

}  // namespace vxk

using namespace vxk;

static bool isSysPart(PART_ID id) {
    return id != nullptr && id == memSysPartId;
}

STATUS memPartInfoGet(PART_ID partId, MEM_PART_STATS* s) {
    if (!isSysPart(partId) || !s) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    Arena& a = arena();
    std::lock_guard<std::mutex> g(a.mu);
    std::memset(s, 0, sizeof *s);
    for (auto& [at, size] : a.freeByAddr) {
        s->numBytesFree += size;
        ++s->numBlocksFree;
    }
    // The size map is sorted, so its last key is the largest free block.
    s->maxBlockSizeFree = a.freeBySize.empty() ? 0 : a.freeBySize.rbegin()->first;
    s->numBytesAlloc = a.bytesAlloc;
    s->numBlocksAlloc = a.used.size();
    s->maxBytesAlloc = a.maxBytesAlloc;
    return OK;
}

STATUS memInfoGet(MEM_PART_STATS* s) {
    return memPartInfoGet(memSysPartId, s);
}

void* memPartAlloc(PART_ID partId, size_t nBytes) {
    return memPartAlignedAlloc(partId, nBytes, kGrain);
}

void* memPartAlignedAlloc(PART_ID partId, size_t nBytes, size_t alignment) {
    if (!isSysPart(partId)) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return nullptr;
    }
    void* p = alloc(nBytes, alignment);
    if (!p) setErrno(S_memLib_NOT_ENOUGH_MEMORY);
    return p;
}

STATUS memPartFree(PART_ID partId, char* pBlock) {
    if (!isSysPart(partId)) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    // Freeing null succeeds, but only after the partition id has been accepted.
    if (!pBlock) return OK;
    if (!release(pBlock)) {
        setErrno(S_memLib_BLOCK_ERROR);
        return ERROR;
    }
    return OK;
}

size_t memFindMax() {
    Arena& a = arena();
    std::lock_guard<std::mutex> g(a.mu);
    return a.freeBySize.empty() ? 0 : a.freeBySize.rbegin()->first;
}

// Firmware calls to memalign, free and realloc are routed here (kernel.wrap).
extern "C" void* __wrap_memalign(size_t alignment, size_t size) {
    if (!memSysPartId) return nullptr;
    return memPartAlignedAlloc(memSysPartId, size, alignment);
}

static bool inOldArena(const void* p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    Arena& a = arena();
    return v >= a.oldLo.load(std::memory_order_relaxed) && v < a.oldHi.load(std::memory_order_relaxed);
}

extern "C" void __wrap_free(void* p) {
    if (p && inArena(p)) {
        // The result is ignored: a pointer into the arena must not reach the host heap even if it
        // names no block in use.
        release(p);
        return;
    }
    // Tested after the current arena, so where a new arena overlaps the old range its blocks are
    // still released.
    if (p && inOldArena(p)) return;
    __real_free(p);
}

extern "C" void* __wrap_realloc(void* p, size_t n) {
    // Null and host pointers stay with the host heap; only blocks already in the arena are resized
    // there.
    if (!p || !inArena(p)) return __real_realloc(p, n);
    std::size_t old;
    {
        Arena& a = arena();
        std::lock_guard<std::mutex> g(a.mu);
        auto it = a.used.find(reinterpret_cast<uintptr_t>(p));
        if (it == a.used.end()) return nullptr;
        // Only the size is taken under the lock; alloc and release below lock the same
        // non-recursive mutex.
        old = it->second;
    }
    // The block moves even when it shrinks, so old and new must fit side by side for a moment. If
    // that fails, p stays valid and unchanged.
    void* q = alloc(n, kGrain);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(old, n));
    release(p);
    return q;
}

void* cacheDmaMalloc(size_t bytes) {
    return memSysPartId ? memPartAlignedAlloc(memSysPartId, bytes, 32) : nullptr;
}

STATUS cacheDmaFree(void* pBuf) {
    return memPartFree(memSysPartId, static_cast<char*>(pBuf));
}

// This and the cache calls below have nothing to do, as the arena is ordinary host memory; they
// report success.
STATUS cacheFlush(CACHE_TYPE, void*, size_t) {
    return OK;
}
STATUS cacheInvalidate(CACHE_TYPE, void*, size_t) {
    return OK;
}
STATUS cacheClear(CACHE_TYPE, void*, size_t) {
    return OK;
}
STATUS cacheTextUpdate(void*, size_t) {
    return OK;
}
STATUS cacheEnable(CACHE_TYPE) {
    return OK;
}
STATUS cacheDisable(CACHE_TYPE) {
    return OK;
}

// The arena ends at or below 4 GiB, so the cast loses no bits; 0 means that p is outside it.
uint32_t vxBusAddress(const void* p) {
    return inArena(p) ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) : 0;
}

void* vxBusToPointer(uint32_t busAddress, std::size_t length) {
    uintptr_t v = busAddress;
    Arena& a = arena();
    uintptr_t lo = a.lo.load(), hi = a.hi.load();
    // Comparing length with hi - v avoids an overflow in v + length: with 0x100 bytes left, 0x100
    // passes and 0x101 gives null. Without an arena both bounds are 0 and every address is
    // refused.
    if (v < lo || v >= hi || length > hi - v) return nullptr;
    return reinterpret_cast<void*>(v);
}
