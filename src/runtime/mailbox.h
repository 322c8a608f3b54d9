// Mailboxes of 16-byte messages (four words) over kernel message queues. Sends without
// waiting are safe at interrupt level (the camera's end-of-frame interrupt posts this
// way); receives are for tasks.
#pragma once

#include "runtime/nucleus.h"

#include <msgQLib.h>

constexpr UNSIGNED MBX_MSG_BYTES = 16;
constexpr UNSIGNED MBX_DEFAULT_MSGS = 32;

struct NU_MAILBOX_OBJ {
    MSG_Q_ID id;                  // 0 = not created
    char name[NU_MAX_NAME];
    uint8_t fifo;
};

// Kernel queue of 32 messages, waiters first in first out for order 6, else by
// priority. 0, or -10 when it cannot be created.
STATUS NU_Create_Mailbox(NU_MAILBOX_OBJ* mailbox, const char* name, OPTION order);
// Kernel queue of count messages, waiters by priority. 1, or 0.
int MBX_Create(NU_MAILBOX_OBJ* mailbox, UNSIGNED count);

// Sends 16 bytes, waiting forever for room when suspend is non-zero, else not at all.
// 0 when sent; -10 when the mailbox was never created; -6 when the kernel refused (a
// full mailbox without suspend: the message is not delivered).
STATUS NU_Send_To_Mailbox(NU_MAILBOX_OBJ* mailbox, const void* message, uint8_t suspend);
// 0 sent, -1 refused.
int MBX_Send(NU_MAILBOX_OBJ* mailbox, const void* message, uint8_t suspend);

// Receives 16 bytes, waiting forever when suspend is non-zero, else not at all.
// 0 when a message was received; -10 when the mailbox was never created; -6 when
// nothing was received (buffer untouched).
STATUS NU_Receive_From_Mailbox(NU_MAILBOX_OBJ* mailbox, void* buffer, uint8_t suspend);
// The byte count received, or -1.
int MBX_Receive(NU_MAILBOX_OBJ* mailbox, void* buffer, uint8_t suspend);
// Waits at most ticks; 1 when received, else 0.
int MBX_Receive_Timeout(NU_MAILBOX_OBJ* mailbox, void* buffer, UNSIGNED ticks);

// 1 when a message waits, 0 when none; prints "Mailbox Error --> [MBX_HasMessage()]"
// and returns 0 when the count cannot be read.
int MBX_HasMessage(NU_MAILBOX_OBJ* mailbox);
// Deletes the kernel queue; the record keeps its id.
void MBX_Delete(NU_MAILBOX_OBJ* mailbox);
