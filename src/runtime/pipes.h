// Message pipes of the kernel's pipe driver, used as byte or message queues (the
// YMODEM receiver, the EtherNet/IP transmit path). One write is one message. Waits run
// in steps of a fifth of a second, so a waiting task keeps looking at the pipe.
#pragma once

#include "runtime/nucleus.h"

constexpr std::size_t NU_PIPE_NAME = 25;

struct NU_PIPE_OBJ {
    int fd;                       // open descriptor of the pipe device
    char name[NU_PIPE_NAME];      // the device's name
    uint8_t fixed;
    uint8_t fifo;
    UNSIGNED size;                // bytes
    UNSIGNED reserved;
    UNSIGNED messageSize;         // bytes
};

// Creates and opens the pipe device name for size / messageSize messages of at most
// messageSize bytes (the fixed kind 7 rounds size to whole messages, the variable kind
// 13 down to a multiple of 4). 0, or -14 with "Pipe %s Not Created" / "Pipe %s Not
// Opened" printed.
STATUS NU_Create_Pipe(NU_PIPE_OBJ* pipe, const char* name, void* start, UNSIGNED size,
                      OPTION kind, UNSIGNED messageSize, OPTION order);

// With suspend, first waits while the free room is below length; then writes the data as
// one message. The write's result: bytes written, or -1.
int PIPE_Send(NU_PIPE_OBJ* pipe, const void* data, UNSIGNED length, uint8_t suspend);
// *count = length of the first queued message; when non-zero reads it (at most size
// bytes). Never waits. Returns the read result, or 0 when the pipe is empty.
int PIPE_Receive(NU_PIPE_OBJ* pipe, void* buffer, UNSIGNED size, UNSIGNED* count);
// Waits until the first queued message holds at least size bytes and reads it, looking
// every min(timeout, 1/5 s); timeout 0 waits forever. 1 when read (*count = bytes read),
// 0 on time-out.
int PIPE_WaitForReceive(NU_PIPE_OBJ* pipe, void* buffer, UNSIGNED size, UNSIGNED* count,
                        UNSIGNED timeout);
void PIPE_Clear(NU_PIPE_OBJ* pipe);
// Free room: size minus message size times the queued messages.
UNSIGNED PIPE_GetAvailableSize(NU_PIPE_OBJ* pipe);
// Message size times the queued messages.
UNSIGNED PIPE_GetDataSize(NU_PIPE_OBJ* pipe);
UNSIGNED PIPE_GetMessageSize(NU_PIPE_OBJ* pipe);
// Deletes the device, by force when a plain deletion is refused.
STATUS PipeDelete(NU_PIPE_OBJ* pipe);
