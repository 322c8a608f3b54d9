// Queues of fixed-size messages counted in 32-bit words, over kernel message queues.
// Messages are copied in and out by value; a message that carries a pointer hands its
// ownership as its owner says. Sends without waiting (qSend with room) are safe at
// interrupt level; receives are for tasks.
#pragma once

#include "runtime/nucleus.h"

#include <msgQLib.h>

// Words of a message that carries one pointer (two on a 64-bit host).
constexpr UNSIGNED NU_PTR_WORDS = sizeof(void*) / 4;

struct NU_QUEUE_OBJ {
    MSG_Q_ID id;                  // 0 = not created
    char name[NU_MAX_NAME];
    uint8_t fixed;                // 1 for kind 7
    uint8_t fifo;                 // recorded only: waiters are always ordered by priority
    UNSIGNED size;                // in words
    UNSIGNED reserved1;
    UNSIGNED messageSize;         // in words
    UNSIGNED reserved2;
};

// Capacity size / messageSize messages (the fixed kind rounds size down to whole
// messages). 0, or -6 when the kernel queue cannot be created.
STATUS NU_Create_Queue(NU_QUEUE_OBJ* queue, const char* name, void* start, UNSIGNED size,
                       OPTION kind, UNSIGNED messageSize, OPTION order);

// Kernel queue of count messages of 4 x words bytes, waiters by priority. 1, or 0.
int QUE_Create(NU_QUEUE_OBJ* queue, UNSIGNED count, UNSIGNED words);

// Sends one message of words 32-bit words. With room it never waits; on a full queue it
// logs "QUE_Send queue %s is full waiting until available\n" and waits for room (at
// interrupt level the message is dropped instead). 1 when sent, 0 when refused.
int qSend(NU_QUEUE_OBJ* queue, const void* message, UNSIGNED words);

// Receives one message of at most 4 x words bytes, waiting forever when suspend is
// non-zero, not at all otherwise. 1 with *count (when count is not null) = the words
// received (a partial last word counts as one); 0 when nothing was received, buffer and
// count then untouched.
int qReceive(NU_QUEUE_OBJ* queue, void* buffer, UNSIGNED words, UNSIGNED* count,
             uint8_t suspend);

// As qReceive, waiting at most `ticks` (0: not at all). 1, or 0 when nothing came.
int qReceiveTimeout(NU_QUEUE_OBJ* queue, void* buffer, UNSIGNED words, UNSIGNED ticks);

// 1 while fewer than capacity messages are queued; 0 when full or never created.
int QUE_Available(NU_QUEUE_OBJ* queue);
// Messages queued; -1 for a queue never created.
long lQUE_HowManyMsgs(NU_QUEUE_OBJ* queue);
// Discards every queued message. 0 when empty, -1 when a receive fails or no queue.
int QUE_Reset(NU_QUEUE_OBJ* queue);
// Tasks waiting on the queue; -1 when there is no queue or the query fails.
int QUE_WaitingTasks(NU_QUEUE_OBJ* queue);
// As qReceive waiting forever (not at all at interrupt level).
int QUE_WaitForReceive(NU_QUEUE_OBJ* queue, void* buffer, UNSIGNED words, UNSIGNED* count);
// Sends waiting forever for room (not at all at interrupt level). 1 or 0.
int QUE_WaitToSend(NU_QUEUE_OBJ* queue, const void* message, UNSIGNED words);
// Not supported: prints a line telling the caller so, returns 0.
int QUE_SendToFront(...);
