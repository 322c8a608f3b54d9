/*
 * Layers message queues over VxWorks pipe devices, with the control record keeping the descriptor,
 * name and sizes. NU_Create_Pipe must succeed first, since sending, receiving and clearing go
 * through the descriptor it opens. Room and data are computed from the driver's message count, not
 * tracked here, and waiting is done by polling with taskDelay.
 */
#include "runtime/pipes.h"

#include <ioLib.h>
#include <pipeDrv.h>
#include <sysLib.h>

#include <cstdio>
#include <cstring>

namespace {

// The record's name may fill all 25 bytes with no terminator, so device calls get this terminated
// copy.
struct PipeName {
    char text[NU_PIPE_NAME + 1];
    explicit PipeName(const char* field) {
        std::memcpy(text, field, NU_PIPE_NAME);
        text[NU_PIPE_NAME] = '\0';
    }
};

// A fifth of a second in ticks: 12 at a 60 Hz clock. The minimum of 1 keeps a slow clock from
// giving a zero delay, which would not sleep.
UNSIGNED step() {
    int rate = sysClkRateGet();
    return rate >= 5 ? static_cast<UNSIGNED>(rate / 5) : 1u;
}

UNSIGNED queuedMessages(const NU_PIPE_OBJ* p) {
    int n = 0;
    if (ioctl(p->fd, FIONMSGS, &n) == ERROR || n < 0) return 0;
    return static_cast<UNSIGNED>(n);
}

// Length of the first queued message, or -1 when the query fails.
int firstMessageLength(const NU_PIPE_OBJ* p) {
    int n = 0;
    if (ioctl(p->fd, FIONREAD, &n) == ERROR) return -1;
    return n;
}

int readInto(NU_PIPE_OBJ* p, void* buffer, UNSIGNED size, UNSIGNED* count) {
    ssize_t n = read(p->fd, buffer, size);
    if (n < 0) return 0;
    if (count) *count = static_cast<UNSIGNED>(n);
    return 1;
}

}  // namespace

STATUS NU_Create_Pipe(NU_PIPE_OBJ* pipe, const char* name, void* /*start*/, UNSIGNED size,
                      OPTION kind, UNSIGNED messageSize, OPTION order) {
    std::memset(pipe, 0, sizeof *pipe);
    // Zero is a valid descriptor, so a failed creation must leave -1 instead.
    pipe->fd = -1;
    nuCopyName(pipe->name, name, NU_PIPE_NAME);
    pipe->fifo = order == NU_FIFO;
    pipe->fixed = kind == NU_FIXED_SIZE;
    PipeName pname(pipe->name);
    if (messageSize == 0) {
        std::printf("Pipe %s Not Created\n", pname.text);
        std::fflush(stdout);
        return NU_PIPE_FAILED;
    }
    // With size 1000 and messages of 64, the fixed kind keeps 15 * 64 = 960.
    size = pipe->fixed ? messageSize * (size / messageSize) : size & ~3u;
    pipe->size = size;
    pipe->messageSize = messageSize;
    if (pipeDevCreate(pname.text, static_cast<int>(size / messageSize),
                      static_cast<int>(messageSize)) != OK) {
        std::printf("Pipe %s Not Created\n", pname.text);
        std::fflush(stdout);
        return NU_PIPE_FAILED;
    }
    pipe->fd = open(pname.text, O_RDWR, 0);
    if (pipe->fd < 0) {
        std::printf("Pipe %s Not Opened\n", pname.text);
        std::fflush(stdout);
        return NU_PIPE_FAILED;
    }
    return NU_SUCCESS;
}

// A short message still takes a whole slot: three 10-byte messages in 64-byte slots count as 192.
UNSIGNED PIPE_GetDataSize(NU_PIPE_OBJ* pipe) { return pipe->messageSize * queuedMessages(pipe); }

UNSIGNED PIPE_GetAvailableSize(NU_PIPE_OBJ* pipe) {
    UNSIGNED used = PIPE_GetDataSize(pipe);
    return used < pipe->size ? pipe->size - used : 0;
}

UNSIGNED PIPE_GetMessageSize(NU_PIPE_OBJ* pipe) { return pipe->messageSize; }

int PIPE_Send(NU_PIPE_OBJ* pipe, const void* data, UNSIGNED length, uint8_t suspend) {
    if (suspend) {
        while (PIPE_GetAvailableSize(pipe) < length) taskDelay(static_cast<int>(step()));
    }
    return static_cast<int>(write(pipe->fd, data, length));
}

int PIPE_Receive(NU_PIPE_OBJ* pipe, void* buffer, UNSIGNED size, UNSIGNED* count) {
    int n = firstMessageLength(pipe);
    *count = n > 0 ? static_cast<UNSIGNED>(n) : 0;
    // Reading an empty pipe would block, so this return keeps the call from waiting.
    if (n <= 0) return 0;
    return static_cast<int>(read(pipe->fd, buffer, size));
}

int PIPE_WaitForReceive(NU_PIPE_OBJ* pipe, void* buffer, UNSIGNED size, UNSIGNED* count,
                        UNSIGNED timeout) {
    int n = firstMessageLength(pipe);
    if (n >= 0 && static_cast<UNSIGNED>(n) >= size && n > 0)
        return readInto(pipe, buffer, size, count);
    for (;;) {
        UNSIGNED s = step();
        // Clamping stops the subtraction below from wrapping: with steps of 12, a timeout of 30
        // sleeps 12, 12 and 6.
        if (timeout != 0 && timeout < s) s = timeout;
        taskDelay(static_cast<int>(s));
        n = firstMessageLength(pipe);
        if (n > 0 && static_cast<UNSIGNED>(n) >= size) return readInto(pipe, buffer, size, count);
        if (timeout != 0) {
            timeout -= s;
            if (timeout == 0) return 0;
        }
    }
}

void PIPE_Clear(NU_PIPE_OBJ* pipe) { ioctl(pipe->fd, FIOFLUSH, 0); }

STATUS PipeDelete(NU_PIPE_OBJ* pipe) {
    PipeName pname(pipe->name);
    // The driver refuses a plain deletion while the pipe is open.
    if (pipeDevDelete(pname.text, FALSE) == OK) return OK;
    return pipeDevDelete(pname.text, TRUE);
}
