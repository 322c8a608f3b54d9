/*
 * Passes fixed-size messages between tasks, and from interrupts to tasks, by wrapping one kernel
 * message queue per mailbox record. The NU_ calls add status codes to the MBX_ calls, which do the
 * sending and receiving. A mailbox must be created before use; a zero id marks one that was not.
 */
#include "runtime/mailbox.h"

#include <intLib.h>

#include <cstdio>
#include <cstring>

namespace {

bool noMailbox(const NU_MAILBOX_OBJ* m) { return m->id == MSG_Q_ID{}; }

// An interrupt handler cannot block, so there the suspend request is ignored and a full queue
// refuses the message at once.
int waitFor(uint8_t suspend) { return suspend && !intContext() ? WAIT_FOREVER : NO_WAIT; }

}  // namespace

int MBX_Create(NU_MAILBOX_OBJ* mailbox, UNSIGNED count) {
    // Sets only the id; the record's name and fifo fields keep whatever they held.
    mailbox->id = msgQCreate(static_cast<int>(count), MBX_MSG_BYTES, MSG_Q_PRIORITY);
    return noMailbox(mailbox) ? 0 : 1;
}

STATUS NU_Create_Mailbox(NU_MAILBOX_OBJ* mailbox, const char* name, OPTION order) {
    std::memset(mailbox, 0, sizeof *mailbox);
    nuCopyName(mailbox->name, name, NU_MAX_NAME);
    mailbox->fifo = order == NU_FIFO;
    mailbox->id = msgQCreate(static_cast<int>(MBX_DEFAULT_MSGS), MBX_MSG_BYTES,
                             mailbox->fifo ? MSG_Q_FIFO : MSG_Q_PRIORITY);
    return noMailbox(mailbox) ? NU_MAILBOX_FAILED : NU_SUCCESS;
}

int MBX_Send(NU_MAILBOX_OBJ* mailbox, const void* message, uint8_t suspend) {
    if (noMailbox(mailbox)) return -1;
    return msgQSend(mailbox->id, static_cast<const char*>(message), MBX_MSG_BYTES,
                    waitFor(suspend), MSG_PRI_NORMAL) == OK
               ? 0
               : -1;
}

STATUS NU_Send_To_Mailbox(NU_MAILBOX_OBJ* mailbox, const void* message, uint8_t suspend) {
    if (noMailbox(mailbox)) return NU_MAILBOX_FAILED;
    return MBX_Send(mailbox, message, suspend) == 0 ? NU_SUCCESS : NU_OBJECT_FAILED;
}

int MBX_Receive(NU_MAILBOX_OBJ* mailbox, void* buffer, uint8_t suspend) {
    if (noMailbox(mailbox)) return -1;
    ssize_t n = msgQReceive(mailbox->id, static_cast<char*>(buffer), MBX_MSG_BYTES,
                            waitFor(suspend));
    return n == ERROR ? -1 : static_cast<int>(n);
}

STATUS NU_Receive_From_Mailbox(NU_MAILBOX_OBJ* mailbox, void* buffer, uint8_t suspend) {
    // Tested here as well because MBX_Receive returns -1 for both causes, and the caller needs -10
    // apart from -6.
    if (noMailbox(mailbox)) return NU_MAILBOX_FAILED;
    return MBX_Receive(mailbox, buffer, suspend) >= 0 ? NU_SUCCESS : NU_OBJECT_FAILED;
}

int MBX_Receive_Timeout(NU_MAILBOX_OBJ* mailbox, void* buffer, UNSIGNED ticks) {
    if (noMailbox(mailbox)) return 0;
    // Larger values would turn negative as int, so they mean waiting forever; 0 does not wait.
    int timeout = ticks > 0x7FFFFFFFu ? WAIT_FOREVER : static_cast<int>(ticks);
    return msgQReceive(mailbox->id, static_cast<char*>(buffer), MBX_MSG_BYTES, timeout) == ERROR
               ? 0
               : 1;
}

int MBX_HasMessage(NU_MAILBOX_OBJ* mailbox) {
    int n = noMailbox(mailbox) ? ERROR : msgQNumMsgs(mailbox->id);
    if (n == ERROR) {
        std::printf("Mailbox Error --> [MBX_HasMessage()]\r\n");
        std::fflush(stdout);
        return 0;
    }
    return n > 0 ? 1 : 0;
}

void MBX_Delete(NU_MAILBOX_OBJ* mailbox) {
    // The id stays non-zero, so noMailbox cannot tell a deleted mailbox: create it again before
    // further use.
    if (!noMailbox(mailbox)) msgQDelete(mailbox->id);
}
