/*
 * A chain of pings and answers shows that five service tasks still run. entry_wdog stays on one
 * table row at a time: it mails that task a ping, waits up to one round and moves on only when the
 * complement of the sequence number arrives in mbx_wdog. The other half runs in the monitored
 * tasks, where WDOGTaskMsgHandler looks the caller up in the same table and replies to the mailbox
 * named in the ping. Both halves keep their counters in gsWDOG. InitWDOG_OS has to succeed before
 * task_wdog is started.
 */
#include "runtime/sw_watchdog.h"

#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"

#include <cstdio>
#include <cstring>

WDOG_STATE gsWDOG;

NU_MAILBOX_OBJ mbx_wdog, mbx_wdog_command_proc, mbx_wdog_AuxHandler, mbx_wdog_KIVHandler,
    mbx_wdog_KIVResp, mbx_wdog_reader, mbx_wdog_process, mbx_wdog_usbtask;
NU_TASK_OBJ task_wdog;

// The row number also indexes gsWDOG.wd and gsWDOG.task, and the row order is the ping order.
// mbx_wdog_AuxHandler and mbx_wdog_usbtask are created but have no row.
const WDOG_PAIR gcasWDOGPtrs[WDOG_TASKS] = {
    {&mbx_wdog_command_proc, &task_command_proc},
    {&mbx_wdog_KIVHandler, &task_KIVHandler},
    {&mbx_wdog_KIVResp, &task_KIVResp},
    {&mbx_wdog_reader, &task_reader},
    {&mbx_wdog_process, &task_process},
};

namespace {

constexpr UNSIGNED kAlive = 0x80000000u;     // event_io: the watchdog runs
constexpr UNSIGNED kWake = 0x40000000u;      // event_io: wakes the watchdog early
constexpr UNSIGNED kRoundTicks = 250;

// No hardware watchdog is in service on this board; a port connects it here.
void serviceHardwareWatchdog() { ++gsWDOG.hwServices; }

}  // namespace

STATUS InitWDOG_OS(char* error) {
    struct {
        NU_MAILBOX_OBJ* mbx;
        const char* name;
    } const boxes[] = {
        {&mbx_wdog, "mb_wd"},           {&mbx_wdog_command_proc, "mb_wdcp"},
        {&mbx_wdog_AuxHandler, "mb_wdah"}, {&mbx_wdog_KIVHandler, "mb_wdEh"},
        {&mbx_wdog_KIVResp, "mb_wdEr"},  {&mbx_wdog_reader, "mb_wdre"},
        {&mbx_wdog_process, "mb_wdpr"},  {&mbx_wdog_usbtask, "mb_wdus"},
    };
    STATUS status = NU_SUCCESS;
    for (const auto& b : boxes) {
        status = NU_Create_Mailbox(b.mbx, b.name, NU_FIFO);
        if (status != NU_SUCCESS) break;
    }
    // The task comes last because its loop relies on the mailboxes from its first pass.
    if (status == NU_SUCCESS)
        status = NU_Create_Task(&task_wdog, "t_wdog", entry_wdog, 0, nullptr, nullptr, 4096, 64,
                                0, NU_PREEMPT, NU_NO_START);
    if (status != NU_SUCCESS && error) std::sprintf(error, "Failed WDOG OS %d.\r\n", status);
    return status;
}

void entry_wdog(UNSIGNED, void*) {
    std::memset(&gsWDOG, 0, sizeof gsWDOG);
    int index = 0;
    bool outstanding = false;
    for (;;) {
        WDOG_SIDE& w = gsWDOG.wd[index];
        NU_MAILBOX_OBJ* box = gcasWDOGPtrs[index].mailbox;
        if (!outstanding) {
            std::memset(&w.ping, 0, sizeof w.ping);
            w.ping.m.seq = w.seq;
            w.ping.m.reply = &mbx_wdog;
            // A ping the task has not taken yet is still good: do not stack another.
            if (!MBX_HasMessage(box)) {
                if (NU_Send_To_Mailbox(box, &w.ping, 0) == NU_SUCCESS) ++w.sent;
            }
            ++w.pending;
            outstanding = true;
        }

        SetEventFlags(&event_io, kAlive, 4);
        UNSIGNED got = 0;
        ReadEventFlags(&event_io, kWake, &got, 3, kRoundTicks);

        bool good = false;
        if (MBX_HasMessage(&mbx_wdog) &&
            NU_Receive_From_Mailbox(&mbx_wdog, &w.answer, 0) == NU_SUCCESS) {
            // For seq 0 the right answer has all bits set, so a ping sent back unchanged does not
            // count as a sign of life.
            if (w.answer.m.answer == ~w.seq) {
                good = true;
                ++w.answered;
                if (w.pending) --w.pending;
                ++gsWDOG.goodRounds;
                gsWDOG.badRounds = 0;
                gsWDOG.missedRounds = 0;
                ++w.seq;
                index = (index + 1) % WDOG_TASKS;
                outstanding = false;
                serviceHardwareWatchdog();
            } else {
                ++w.wrong;
                ++gsWDOG.badRounds;
                gsWDOG.goodRounds = 0;
            }
        }
        if (!good) {
            // A wrong answer gets here too, since good is still false. missedRounds is tested
            // before it is raised: the ninth miss in a row sees 8 and still services, the tenth
            // sees 9 and does not.
            ++w.missing;
            // Keep the board alive through a short stall; stop after ten rounds.
            if (gsWDOG.missedRounds < WDOG_MISSED_LIMIT - 1) serviceHardwareWatchdog();
            // The count stops at its maximum; wrapping to 0 would start the servicing again.
            if (gsWDOG.missedRounds < 0xFFFFFFFFu) ++gsWDOG.missedRounds;
        }
    }
}

STATUS WDT_MailService(NU_TASK_OBJ* task) {
    if (!task) return NU_SUCCESS;
    for (int i = 0; i < WDOG_TASKS; ++i) {
        if (gcasWDOGPtrs[i].task != task) continue;
        WDOG_TASK_SIDE& t = gsWDOG.task[i];
        ++t.hookCalls;
        NU_MAILBOX_OBJ* box = gcasWDOGPtrs[i].mailbox;
        // An id still at its default value means there is no mailbox to read, so the receive is
        // not tried.
        if (box->id == MSG_Q_ID{}) {
            ++t.receiveErrors;
            return NU_MAILBOX_FAILED;
        }
        if (NU_Receive_From_Mailbox(box, &t.msg, 0) != NU_SUCCESS) return NU_SUCCESS;  // no ping
        ++t.pingsReceived;
        if (t.msg.m.reply) {
            // The received message itself goes back, with seq left as it came.
            t.msg.m.answer = ~t.msg.m.seq;
            if (NU_Send_To_Mailbox(t.msg.m.reply, &t.msg, 0) == NU_SUCCESS)
                ++t.answersSent;
            else
                ++t.sendErrors;
        }
        return NU_SUCCESS;
    }
    return NU_SUCCESS;
}

STATUS WDOGTaskMsgHandler() { return WDT_MailService(NU_Current_Task_Pointer()); }

void NeedKickDogTime() {}
