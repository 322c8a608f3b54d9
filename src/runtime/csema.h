// Semaphore objects of the core library with timeouts in milliseconds. Take refuses to
// block at interrupt level; Give and Flush may be used there. The mutex kinds may be
// taken again by their holder.
#pragma once

#include <cstdint>

enum CsemaType : int32_t {
    CSEMA_BINARY = 0,      // FIFO waiters; full when the initial count is non-zero
    CSEMA_MUTEX_INV = 1,   // priority-ordered, delete-safe, priority inheritance
    CSEMA_MUTEX = 2,       // priority-ordered, delete-safe
    CSEMA_COUNTING = 3,    // FIFO waiters, the given initial count
};

class Csema {
public:
    Csema(CsemaType kind, int32_t initialCount = 0, const char* name = nullptr);
    ~Csema();
    Csema(const Csema&) = delete;
    Csema& operator=(const Csema&) = delete;

    // 0 when taken; -1 on timeout or error, and at interrupt level ("Csema::Take -- called
    // in interrupt context!\n" logged). Without a semaphore 1 at once. -1 waits forever;
    // any other timeout waits timeout / (ms per tick) + 1 ticks (0 ms waits one tick).
    int32_t Take(int32_t timeoutMs = -1);
    // 0.
    int32_t Give();
    // Releases every waiter; the semaphore's state is unchanged. 0.
    int32_t Flush();
    // Tasks waiting (at most 256 counted); also kept in the object.
    int32_t NumTasksPending();

    bool Created() const { return m_semId != nullptr; }

private:
    void* m_semId = nullptr;   // SEM_ID
    int32_t m_msPerTick = 1;
    int32_t m_numPending = 0;
    CsemaType m_kind;
};

// Scope lock: takes the semaphore (waiting forever) when made, gives it when destroyed.
// Must be destroyed on the task that made it (a mutex is owned by its taker).
class CsemLocker {
public:
    explicit CsemLocker(Csema* sema);
    virtual ~CsemLocker();
    CsemLocker(const CsemLocker&) = delete;
    CsemLocker& operator=(const CsemLocker&) = delete;

private:
    Csema* m_sema;
};
