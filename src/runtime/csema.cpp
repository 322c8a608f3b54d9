/*
 * Wraps the four kinds of kernel semaphore in one object that takes its timeouts in milliseconds.
 * The constructor creates the semaphore and works out the length of a tick, which Take uses to
 * convert; CsemLocker pairs a Take with a Give over a scope.
 */
#include "runtime/csema.h"

#include <intLib.h>
#include <semLib.h>
#include <sysLib.h>
#include <taskLib.h>
#include <vxWorks.h>

#include "runtime/debug_log.h"

Csema::Csema(CsemaType kind, int32_t initialCount, const char*) : m_kind(kind) {
    SEM_ID id = nullptr;
    switch (kind) {
    case CSEMA_BINARY:
        id = semBCreate(SEM_Q_FIFO, initialCount ? SEM_FULL : SEM_EMPTY);
        break;
    case CSEMA_MUTEX_INV:
        id = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
        break;
    case CSEMA_MUTEX:
        id = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE);
        break;
    case CSEMA_COUNTING:
        id = semCCreate(SEM_Q_FIFO, initialCount);
        break;
    }
    m_semId = id;
    int rate = sysClkRateGet();
    // Whole milliseconds, rounded down: 60 ticks per second give 16. Rates above 1000 would give 0
    // and make Take divide by zero, hence the 1.
    m_msPerTick = rate > 0 && rate <= 1000 ? 1000 / rate : 1;
}

Csema::~Csema() {
    if (m_semId) semDelete(static_cast<SEM_ID>(m_semId));
    m_semId = nullptr;
}

int32_t Csema::Take(int32_t timeoutMs) {
    if (!m_semId) return 1;
    if (intContext()) {
        DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_ERROR, "Csema::Take -- called in interrupt context!\n");
        return -1;
    }
    // The extra tick covers the part of the current tick already gone: at 10 ms per tick, 25 ms
    // becomes 2 + 1 = 3 ticks.
    int ticks = timeoutMs == -1 ? WAIT_FOREVER : timeoutMs / m_msPerTick + 1;
    return semTake(static_cast<SEM_ID>(m_semId), ticks) == OK ? 0 : -1;
}

int32_t Csema::Give() {
    if (m_semId) semGive(static_cast<SEM_ID>(m_semId));
    return 0;
}

int32_t Csema::Flush() {
    if (m_semId) semFlush(static_cast<SEM_ID>(m_semId));
    return 0;
}

int32_t Csema::NumTasksPending() {
    m_numPending = 0;
    if (m_semId) {
        TASK_ID ids[256];
        int n = semInfo(static_cast<SEM_ID>(m_semId), ids, 256);
        // An error from semInfo leaves the count at 0.
        if (n > 0) m_numPending = n;
    }
    return m_numPending;
}

CsemLocker::CsemLocker(Csema* sema) : m_sema(sema) {
    if (m_sema) m_sema->Take(-1);
}

CsemLocker::~CsemLocker() {
    if (m_sema) m_sema->Give();
    m_sema = nullptr;
}
