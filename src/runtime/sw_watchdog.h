// Software watchdog. The watchdog task "t_wdog" pings five service tasks in turn
// through each task's own mailbox; a task answers from inside its waits (the event-flag
// wrappers call WDOGTaskMsgHandler after every slice) by sending the complement of the
// ping's sequence number back to "mb_wd". Each good answer, and each missing one for
// the first nine rounds in a row, services the hardware watchdog; from the tenth missed
// round on it is no longer serviced. This board has no hardware watchdog in service,
// and the application does not create the software one: the hook then finds no mailbox
// and returns.
#pragma once

#include "runtime/mailbox.h"
#include "runtime/nucleus.h"

constexpr int WDOG_TASKS = 5;
constexpr int WDOG_MISSED_LIMIT = 10;

union WDOG_PING {
    struct {
        UNSIGNED seq;
        UNSIGNED answer;          // the answering task writes ~seq
        NU_MAILBOX_OBJ* reply;
    } m;
    uint8_t raw[MBX_MSG_BYTES];
};
static_assert(sizeof(WDOG_PING) == MBX_MSG_BYTES);

struct WDOG_SIDE {
    UNSIGNED seq;
    WDOG_PING ping;
    WDOG_PING answer;
    UNSIGNED sent, pending, answered, wrong, missing;
};

struct WDOG_TASK_SIDE {
    UNSIGNED hookCalls, pingsReceived, answersSent, sendErrors, receiveErrors;
    WDOG_PING msg;
};

struct WDOG_STATE {
    WDOG_SIDE wd[WDOG_TASKS];
    WDOG_TASK_SIDE task[WDOG_TASKS];
    UNSIGNED goodRounds;          // in a row
    UNSIGNED badRounds;           // in a row
    UNSIGNED missedRounds;        // in a row
    UNSIGNED hwServices;          // times the hardware watchdog was serviced
};
extern WDOG_STATE gsWDOG;

struct WDOG_PAIR {
    NU_MAILBOX_OBJ* mailbox;
    NU_TASK_OBJ* task;
};
extern const WDOG_PAIR gcasWDOGPtrs[WDOG_TASKS];

extern NU_MAILBOX_OBJ mbx_wdog, mbx_wdog_command_proc, mbx_wdog_AuxHandler, mbx_wdog_KIVHandler,
    mbx_wdog_KIVResp, mbx_wdog_reader, mbx_wdog_process, mbx_wdog_usbtask;
extern NU_TASK_OBJ task_wdog;             // "t_wdog"

// Creates the eight mailboxes and the suspended task "t_wdog" (priority 64); on the
// first failure writes "Failed WDOG OS %d.\r\n" into error and returns the status.
STATUS InitWDOG_OS(char* error);
void entry_wdog(UNSIGNED argc, void* argv);

// The answering hook for the calling task; returns at once for unmonitored tasks.
STATUS WDOGTaskMsgHandler();
// Answers a waiting ping of a monitored task. 0, or the failed receive's status.
STATUS WDT_MailService(NU_TASK_OBJ* task);
void NeedKickDogTime();
