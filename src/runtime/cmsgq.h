// A kernel message queue that carries values of one record type T, copied by value.
// Creation and receive are the owner's: the owner sets m_queueId and m_capacity (for
// instance with msgQCreate(n, sizeof(T), MSG_Q_FIFO)) and receives with msgQReceive.
#pragma once

#include <errnoLib.h>
#include <msgQLib.h>
#include <objLib.h>
#include <vxWorks.h>

#include <cstdint>

#include "runtime/clock.h"
#include "runtime/debug_log.h"

constexpr uint32_t JOV_S_OK = 0;
constexpr uint32_t JOV_E_FAIL = 0x80004005u;
constexpr uint32_t JOV_E_MSGQ_FULL = 0x80040F00u;      // no room, or the wait expired
constexpr uint32_t JOV_E_MSGQ_NOTCREATED = 0x80040F01u;
constexpr uint32_t JOV_E_MSGQ_INVALID = 0x80040F02u;   // invalid or deleted

// Non-zero: every send and receive is logged.
extern int32_t g_DebugMsgQ;

template <class T>
class CmsgQ {
public:
    CmsgQ() = default;
    CmsgQ(const CmsgQ&) = delete;
    CmsgQ& operator=(const CmsgQ&) = delete;

    virtual ~CmsgQ() {
        if (m_queueId && msgQDelete(m_queueId) == OK) m_queueId = 0;
        if (m_queueId != 0) handleAssert("ipcore/msgq", 641, "m_queueId == 0");
        m_queueId = 0;
        m_capacity = 0;
    }

    // Sends a copy of *msg at normal priority; timeout in ticks (0 = do not wait, -1 =
    // forever). 0 sent; 0x80040F01 no queue; 0x80040F02 invalid or deleted queue;
    // 0x80040F00 full or the wait expired; 0x80004005 any other error.
    uint32_t Send(const T* msg, int32_t timeout) {
        if (!m_queueId) return JOV_E_MSGQ_NOTCREATED;
        if (g_DebugMsgQ)
            DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_INFO, "msgQSend: id=0x%x to=%d data=0x%x size=%d when=%d\n",
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_queueId)), timeout,
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg)), static_cast<int>(sizeof(T)),
                        static_cast<int>(JovTick()));
        STATUS st = msgQSend(m_queueId, reinterpret_cast<char*>(const_cast<T*>(msg)), sizeof(T),
                             timeout == -1 ? WAIT_FOREVER : timeout, MSG_PRI_NORMAL);
        if (g_DebugMsgQ)
            DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_INFO, "msgQSend(%d): id=0x%x data=0x%x size=%d sent=%d\n",
                        static_cast<int>(st), static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_queueId)),
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg)), static_cast<int>(sizeof(T)),
                        static_cast<int>(JovTick()));
        if (st == OK) return JOV_S_OK;
        switch (errnoGet()) {
        case 0: return JOV_S_OK;
        case S_objLib_OBJ_ID_ERROR:
        case S_objLib_OBJ_DELETED: return JOV_E_MSGQ_INVALID;
        case S_objLib_OBJ_UNAVAILABLE:
        case S_objLib_OBJ_TIMEOUT: return JOV_E_MSGQ_FULL;
        default: return JOV_E_FAIL;
        }
    }

    MSG_Q_ID m_queueId = 0;
    uint32_t m_capacity = 0;
};
