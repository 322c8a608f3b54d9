/*
 * Creates the kernel objects of the command system one after another: pipe and queues, then event
 * groups and semaphores, then the command task and the poll timer. The first call that fails ends
 * the sequence, and its status goes back to the caller. KCmdInstall runs last, when the objects
 * created here exist.
 */
#include "commands/command_task.h"

#include <cstdio>

#include "commands/kcmd_parser.h"
#include "commands/kiv_protocol.h"
#include "commands/line_protocol.h"
#include "commands/query_server.h"
#include "hostports/host_ports.h"
#include "hostports/transmit.h"
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/pipes.h"
#include "runtime/queues.h"
#include "runtime/rtos_objects.h"

// Objects of the command system that other parts own; created here with the group.
NU_PIPE_OBJ pipe_Ymodem;   // the YMODEM engine's byte pipe
// Weak, so a strong definition of the same name elsewhere in the program replaces it at link time
// without a duplicate-symbol error.
NU_QUEUE_OBJ que_OpCmdReq __attribute__((weak));
NU_QUEUE_OBJ que_KivOP;
NU_QUEUE_OBJ que_KivResp;
NU_EVENT_GROUP_OBJ Event_KIV_Ops;

STATUS InitCommSys_OS(char* error) {
    // Hands the status through so that each step can return it directly; a null error pointer only
    // drops the text. Objects created before the failure stay in place.
    auto failed = [error](STATUS s) {
        if (error) sprintf(error, "Failed Comm OS %d.\r\n", s);
        return s;
    };
    STATUS s;
    if ((s = NU_Create_Pipe(&pipe_Ymodem, "p_YModem", nullptr, 2000, NU_FIXED_SIZE, 1, NU_FIFO)) != 0) return failed(s);
    if ((s = InitKCmdServer_OS()) != 0) return failed(s);
    if ((s = NU_Create_Queue(&que_OpCmdReq, "q_OpCmd", nullptr, 440, NU_FIXED_SIZE, 1, NU_FIFO)) != 0) return failed(s);
    // 40 messages each; a message names its reply's client too (kiv_protocol.h).
    constexpr UNSIGNED kiv = KIV_QUEUE_MSGS * KIV_MSG_WORDS;
    if ((s = NU_Create_Queue(&que_KivOP, "q_KivOp", nullptr, kiv, NU_FIXED_SIZE, KIV_MSG_WORDS, NU_FIFO)) != 0)
        return failed(s);
    if ((s = NU_Create_Queue(&que_KivResp, "q_KivRsp", nullptr, kiv, NU_FIXED_SIZE, KIV_MSG_WORDS, NU_FIFO)) != 0)
        return failed(s);
    if ((s = NU_Create_Event_Group(&Event_CmdRec, "ev_com")) != 0) return failed(s);
    if ((s = NU_Create_Event_Group(&Event_KIV_Ops, "ev_Kiv")) != 0) return failed(s);
    // The count starts at 1, so the first SuspendCmdProc gets through without an earlier release.
    if ((s = NU_Create_Binary_Semaphore(&sem_CmdProc, "s_Cmd", 1, NU_FIFO)) != 0) return failed(s);
    if ((s = NU_Create_Semaphore(&sem_MainUartAccess, "s_MnPt", 1, NU_FIFO)) != 0) return failed(s);
    if ((s = NU_Create_Semaphore(&sem_WebKCMDTxAccess, "semWEBK", 1, NU_FIFO)) != 0) return failed(s);
    // Created without being started, so no frame is served until something resumes the task.
    if ((s = NU_Create_Task(&task_command_proc, "t_CmdPr", entry_CmdProcessor, 0, nullptr, nullptr, 40960, 55, 0,
                            NU_PREEMPT, NU_NO_START)) != 0)
        return failed(s);
    if ((s = NU_Create_Timer(&tmr_poll, "tmr_poll", entry_HISR_ResponseTime, 0, 100, 100, NU_DISABLE_TIMER)) != 0)
        return failed(s);
    KCmdInstall();   // the parsers' letters, the query and deferred-request servers
    return NU_SUCCESS;
}
