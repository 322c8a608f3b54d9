// Message queues of fixed-size slots. A message sent to a queue with a waiting
// receiver goes straight to that receiver (which then runs first if it has a higher
// priority); a receive from a full queue lets the first waiting sender's message in.
// msgQReceive is not for interrupt level (S_intLib_NOT_ISR_CALLABLE).
// Errors as semLib, plus S_msgQLib_INVALID_MSG_LENGTH (message longer than the queue
// allows) and S_msgQLib_NON_ZERO_TIMEOUT_AT_INT_LEVEL (a send at interrupt level must
// use NO_WAIT).
#pragma once

#include <vxWorks.h>
#include <objLib.h>

#define M_msgQLib (65 << 16)
#define S_msgQLib_INVALID_MSG_LENGTH (M_msgQLib | 1)
#define S_msgQLib_NON_ZERO_TIMEOUT_AT_INT_LEVEL (M_msgQLib | 2)
#define S_msgQLib_INVALID_QUEUE_TYPE (M_msgQLib | 3)

#define MSG_Q_TYPE_MASK 0x1
#define MSG_Q_FIFO 0x0
#define MSG_Q_PRIORITY 0x1
#define MSG_Q_EVENTSEND_ERR_NOTIFY 0x2
#define MSG_Q_INTERRUPTIBLE 0x4

#define MSG_PRI_NORMAL 0    // to the tail
#define MSG_PRI_URGENT 1    // to the head

typedef struct {
    int numMsgs;
    int numTasks;          // tasks waiting to receive or to send
    int sendTimeouts;
    int recvTimeouts;
    int options;
    int maxMsgs;
    int maxMsgLength;
    int taskIdListMax;     // in: room in taskIdList (0 = not wanted)
    TASK_ID* taskIdList;
    int msgListMax;        // in: room in msgPtrList / msgLenList (0 = not wanted)
    char** msgPtrList;     // points into the queue: valid until the next queue call
    int* msgLenList;
} MSG_Q_INFO;

#ifdef __cplusplus
extern "C" {
#endif

MSG_Q_ID msgQCreate(int maxMsgs, int maxMsgLength, int options);
// Waiters get ERROR with S_objLib_OBJ_DELETED.
STATUS msgQDelete(MSG_Q_ID msgQId);
// priority MSG_PRI_NORMAL or MSG_PRI_URGENT. Waits up to timeout for room.
STATUS msgQSend(MSG_Q_ID msgQId, const char* buffer, UINT nBytes, _Vx_ticks_t timeout, int priority);
// Returns the message length copied (truncated to maxNBytes) or ERROR.
ssize_t msgQReceive(MSG_Q_ID msgQId, char* buffer, UINT maxNBytes, _Vx_ticks_t timeout);
// Messages queued, or ERROR for a bad id.
int msgQNumMsgs(MSG_Q_ID msgQId);
STATUS msgQInfoGet(MSG_Q_ID msgQId, MSG_Q_INFO* pInfo);

#ifdef __cplusplus
}
#endif
