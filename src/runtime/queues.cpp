/*
 * Wraps kernel message queues in a record that also keeps the name and the size given at creation.
 * Callers count in words, and creation, sends and receives each convert to bytes for the kernel.
 * An id of 0 marks a record without a queue, and sends, receives and queries test it before
 * calling the kernel. Room is judged by the kernel's message count against the recorded size, so
 * the two must agree.
 */
#include "runtime/queues.h"

#include <intLib.h>
#include <logLib.h>

#include <cstdio>
#include <cstring>

namespace {

bool noQueue(const NU_QUEUE_OBJ* q) { return q->id == MSG_Q_ID{}; }

// Counts whole messages: size 100 with messageSize 8 gives 12. A messageSize of 0 gives 0, so
// QUE_Available then reports no room.
UNSIGNED capacity(const NU_QUEUE_OBJ* q) {
    return q->messageSize ? q->size / q->messageSize : 0;
}

int receive(NU_QUEUE_OBJ* q, void* buffer, UNSIGNED words, UNSIGNED* count, int timeout) {
    if (noQueue(q)) return 0;
    int n = msgQReceive(q->id, static_cast<char*>(buffer), words * 4u, timeout);
    if (n == ERROR) return 0;
    // Bytes round up to words: 10 bytes give (10 + 3) / 4 = 3.
    if (count) *count = (static_cast<UNSIGNED>(n) + 3u) / 4u;
    return 1;
}

// logMsg prints later from its own task and keeps the pointer, so each line is made
// whole here in one of a few rotating buffers (record names are not terminated).
void logQueueFull(const NU_QUEUE_OBJ* q) {
    static char lines[8][80];
    static unsigned next;
    // Interrupts are locked just while a slot is claimed, so a task and an interrupt handler
    // logging together get different buffers. A slot is reused eight calls later.
    int key = intLock();
    char* line = lines[next++ % 8];
    intUnlock(key);
    std::snprintf(line, sizeof lines[0], "QUE_Send queue %.10s is full waiting until available\n",
                  q->name);
    logMsg("%s", reinterpret_cast<_Vx_usr_arg_t>(line));
}

}  // namespace

int QUE_Create(NU_QUEUE_OBJ* queue, UNSIGNED count, UNSIGNED words) {
    queue->id = msgQCreate(static_cast<int>(count), static_cast<int>(words * 4u), MSG_Q_PRIORITY);
    return noQueue(queue) ? 0 : 1;
}

STATUS NU_Create_Queue(NU_QUEUE_OBJ* queue, const char* name, void* /*start*/, UNSIGNED size,
                       OPTION kind, UNSIGNED messageSize, OPTION order) {
    std::memset(queue, 0, sizeof *queue);
    nuCopyName(queue->name, name, NU_MAX_NAME);
    queue->fixed = kind == NU_FIXED_SIZE;
    queue->fifo = order == NU_FIFO;
    // Must come before the divisions below. The id is already cleared, so later calls see a record
    // without a queue.
    if (messageSize == 0) return NU_OBJECT_FAILED;
    // Size 100 with messageSize 8 becomes 96; other kinds record 100, and both get 12 messages.
    if (queue->fixed) size = messageSize * (size / messageSize);
    queue->size = size;
    queue->messageSize = messageSize;
    return QUE_Create(queue, size / messageSize, messageSize) ? NU_SUCCESS : NU_OBJECT_FAILED;
}

int QUE_Available(NU_QUEUE_OBJ* queue) {
    if (noQueue(queue)) return 0;
    int n = msgQNumMsgs(queue->id);
    if (n == ERROR) return 0;
    return static_cast<UNSIGNED>(n) < capacity(queue) ? 1 : 0;
}

int qSend(NU_QUEUE_OBJ* queue, const void* message, UNSIGNED words) {
    if (noQueue(queue)) return 0;
    char* msg = static_cast<char*>(const_cast<void*>(message));
    UINT bytes = words * 4u;
    // The check and the send are separate steps. If another sender takes the last place in
    // between, NO_WAIT makes this return 0 instead of blocking.
    if (QUE_Available(queue))
        return msgQSend(queue->id, msg, bytes, NO_WAIT, MSG_PRI_NORMAL) == OK ? 1 : 0;
    logQueueFull(queue);
    // An interrupt handler cannot wait (the timer expiry path): the message is dropped.
    if (intContext()) return 0;
    return msgQSend(queue->id, msg, bytes, WAIT_FOREVER, MSG_PRI_NORMAL) == OK ? 1 : 0;
}

int qReceive(NU_QUEUE_OBJ* queue, void* buffer, UNSIGNED words, UNSIGNED* count,
             uint8_t suspend) {
    return receive(queue, buffer, words, count, suspend ? WAIT_FOREVER : NO_WAIT);
}

int qReceiveTimeout(NU_QUEUE_OBJ* queue, void* buffer, UNSIGNED words, UNSIGNED ticks) {
    return receive(queue, buffer, words, nullptr, ticks == 0 ? NO_WAIT : static_cast<int>(ticks));
}

long lQUE_HowManyMsgs(NU_QUEUE_OBJ* queue) {
    if (noQueue(queue)) return -1;
    int n = msgQNumMsgs(queue->id);
    return n == ERROR ? -1 : n;
}

int QUE_Reset(NU_QUEUE_OBJ* queue) {
    if (noQueue(queue)) return -1;
    char scratch[256 * 4];
    for (;;) {
        int n = msgQNumMsgs(queue->id);
        if (n == ERROR) return -1;
        if (n == 0) return 0;
        // NO_WAIT keeps the drain from blocking when another receiver takes the last message after
        // the count; the result is then -1. The kernel cuts a message longer than scratch and
        // drops the rest.
        if (msgQReceive(queue->id, scratch, sizeof scratch, NO_WAIT) == ERROR) return -1;
    }
}

int QUE_WaitingTasks(NU_QUEUE_OBJ* queue) {
    if (noQueue(queue)) return -1;
    MSG_Q_INFO info{};
    if (msgQInfoGet(queue->id, &info) != OK) return -1;
    return info.numTasks;
}

int QUE_WaitForReceive(NU_QUEUE_OBJ* queue, void* buffer, UNSIGNED words, UNSIGNED* count) {
    return receive(queue, buffer, words, count, intContext() ? NO_WAIT : WAIT_FOREVER);
}

int QUE_WaitToSend(NU_QUEUE_OBJ* queue, const void* message, UNSIGNED words) {
    if (noQueue(queue)) return 0;
    return msgQSend(queue->id, static_cast<char*>(const_cast<void*>(message)), words * 4u,
                    intContext() ? NO_WAIT : WAIT_FOREVER, MSG_PRI_NORMAL) == OK
               ? 1
               : 0;
}

int QUE_SendToFront(...) {
    std::printf("QUE_SendToFront() Doenst Exist, Change Your Code! \r\n");
    std::fflush(stdout);
    return 0;
}
