#include "runtime/process_task.h"

#include <dirent.h>
#include <stdio.h>
#include <taskLib.h>

#include <cstring>
#include <initializer_list>

#include "runtime/app_init.h"
#include "runtime/debug_log.h"
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"
#include "runtime/sw_watchdog.h"
#include "acquisition/app_io.h"
#include "board/startup.h"
#include "commands/command_task.h"
#include "commands/kcmd_apply.h"
#include "commands/line_protocol.h"
#include "commands/op_requests.h"
#include "focus/factory_params.h"
#include "hostports/eth_ports.h"
#include "hostports/transmit.h"
#include "hostports/host_ports.h"
#include "hostports/serial_port.h"
#include "hostports/port_setup.h"
#include "reader/frame_grabber.h"
#include "reader/reader_services.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"

NU_QUEUE_OBJ que_process;
NU_SEMAPHORE_OBJ sem_process;
uint8_t bInitReaderPending;
uint8_t bCameraInitPending;
void (*gNVSaved)(int);
namespace {
void (*gNVSavedHooks[4])(int);
}

int NVSavedHookAdd(void (*hook)(int)) {
    for (auto& h : gNVSavedHooks)
        if (h == hook) return 0;
    for (auto& h : gNVSavedHooks)
        if (!h) {
            h = hook;
            return 0;
        }
    return -1;
}
int (*gProcSensorModel)();

namespace {

constexpr UNSIGNED kEndCycleBit = 0x20;      // "ev_rdr": end the cycle / reading disabled
constexpr const char* kImageFolder = "/sd0:0/User/Images";

// The reader's end of the running cycle: the cycle ends at its next look at the bit.
void endReadCycle() { SetEventFlags(&event_reader, kEndCycleBit, 4); }

// The argument is the save kind, with the asking port + 1 above it when a host asked.
void workSoftReset(UNSIGNED argument) {
    UNSIGNED port = (argument >> 8) & 0xFF;
    gbSaveAnswerPort = port ? static_cast<uint8_t>(port - 1) : 0xFF;
    SoftReset(static_cast<uint8_t>(argument));
    gbSaveAnswerPort = 0xFF;
}

// Deletes the files (not the folders) of a folder.
void deleteFilesIn(const char* folder) {
    DIR* dir = opendir(folder);
    if (!dir) return;
    char path[300];
    while (dirent* e = readdir(dir)) {
        if (e->d_type == DT_DIR) continue;
        snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
        remove(path);
    }
    closedir(dir);
}

}  // namespace

// The dispatch, in code order. A null work is a code accepted without work; the works
// whose owners are not part of this firmware yet are named beside their rows, and each
// owner installs its work at its start.
PROCESS_REQ_ROW gProcessReqTable[PRC_CODES] = {
    {nullptr, 0},            //  0 AutoCal (argument, 1)
    {nullptr, 0},            //  1 SelfTest
    {nullptr, 1},            //  2 KCmdServer
    {nullptr, 1},            //  3 EndReadCycleNow, then StartFileTransferReceive (safe: the transfer alone)
    {nullptr, 0},            //  4 StartFileTransferSend
    {nullptr, 1},            //  5 DoOpTasks
    {nullptr, 0},            //  6 focus_set (K525 "Focal Distance", 1)
    {nullptr, 0},            //  7 AutoCal (5, 1): refocus
    {nullptr, 0},            //  8 InitExternalTrigger, InitReader (argument)
    {nullptr, 0},            //  9 InitReader (argument), bInitReaderPending = 0
    {nullptr, 0},            // 10 ProcessOutput (argument): LogicOut, ResetTrendVariables
    {nullptr, 0},            // 11 fgrab_PrimeCamera (1), InitReader (argument), bCameraInitPending = 0
    {nullptr, 0},            // 12
    {nullptr, 0},            // 13 NewMasterInit
    {nullptr, 0},            // 14 ButtonInitIO
    {nullptr, 0},            // 15
    {nullptr, 0},            // 16
    {nullptr, 0},            // 17 ValidationReport (0, argument)
    {nullptr, 0},            // 18 ValidationReport (1, argument)
    {nullptr, 0},            // 19
    {nullptr, 0},            // 20 SendToQuibeck (argument)
    {nullptr, 1},            // 21 LEDsSetToIdle
    {nullptr, 1},            // 22 StatusLEDsSetToIdle
    {nullptr, 1},            // 23 DiagHandler
    {nullptr, 0},            // 24
    {nullptr, 0},            // 25
    {nullptr, 0},            // 26
    {nullptr, 0},            // 27
    {nullptr, 0},            // 28 Process_EIP_ClearRCReport_a2p
    {workSoftReset, 0},      // 29 SoftReset (argument)
    {nullptr, 0},            // 30
    {nullptr, 0},            // 31 do_gutu_arp
    {nullptr, 0},            // 32 BP_UpdateLangCultureName (K149)
    {nullptr, 0},            // 33
    {nullptr, 0},            // 34 indIO_SetMatchCode (argument)
    {nullptr, 0},            // 35 indIO_SetCmdReq (argument)
};

STATUS InitProcess_OS(char* error) {
    STATUS s = NU_Create_Mutex_Semaphore(&sem_process, "s_proc", 1);
    if (s == NU_SUCCESS)
        s = NU_Create_Queue(&que_process, "q_proc", nullptr, PROCESS_QUEUE_REQS * PROCESS_REQ_WORDS,
                            NU_FIXED_SIZE, PROCESS_REQ_WORDS, NU_FIFO);
    if (s == NU_SUCCESS)
        s = NU_Create_Task(&task_process, "t_proc", entry_process, 0, nullptr, nullptr, 40960, 63, 0,
                           NU_PREEMPT, NU_NO_START);
    if (s != NU_SUCCESS) sprintf(error, "Failed process OS %d.\r\n", s);
    return s;
}

void PostProcessReq(UNSIGNED code, UNSIGNED argument, uint8_t endCycle) {
    if (!QUE_Available(&que_process)) {
        DebugWndMsg(DBG_ERROR, "Process Queue Overflow!");
        return;
    }
    PROCESS_REQ req{code, argument};
    qSend(&que_process, &req, PROCESS_REQ_WORDS);
    if (endCycle) endReadCycle();
}

int SuspendProcessReq(UNSIGNED code, UNSIGNED argument, uint8_t endCycle) {
    if (endCycle) endReadCycle();
    PROCESS_REQ req{code, argument};
    return qSend(&que_process, &req, PROCESS_REQ_WORDS);
}

int prc_CmdPrcEmpty() { return lQUE_HowManyMsgs(&que_process) == 0 ? 1 : 0; }

int prc_SafeOperation() {
    int model = gProcSensorModel ? gProcSensorModel() : 0;
    return (!gbProfileValid || model == 0) ? 1 : 0;
}

void FullFunction(const PROCESS_REQ* request) {
    if (request->code >= PRC_CODES) return;
    if (request->code == PRC_FILE_RECEIVE) endReadCycle();
    if (PROCESS_WORK work = gProcessReqTable[request->code].work) work(request->argument);
}

void SafeMode(const PROCESS_REQ* request) {
    if (request->code >= PRC_CODES || !gProcessReqTable[request->code].safe) return;
    if (PROCESS_WORK work = gProcessReqTable[request->code].work) work(request->argument);
}

void entry_process(UNSIGNED, void*) {
    FPM_PtrToFactParams();   // the factory record is loaded before any request
    InitOpTasks();
    entry_ip_arp(0);   // the first gratuitous ARP; its timer repeats it
    enable_CmdProcessor();
    TASK_Resume(&task_reader);

    for (;;) {
        PROCESS_REQ req;
        if (!qReceive(&que_process, &req, PROCESS_REQ_WORDS, nullptr, 1)) {
            taskDelay(1);   // no queue: nothing can arrive
            continue;
        }
        SEM_Obtain(&sem_process, 1);
        do {
            SetEventFlags(&event_reader, ~kEndCycleBit, 5);
            NeedKickDogTime();
            if (prc_SafeOperation()) SafeMode(&req);
            else FullFunction(&req);
            NeedKickDogTime();
        } while (qReceive(&que_process, &req, PROCESS_REQ_WORDS, nullptr, 0));
        SEM_Release(&sem_process);
        taskDelay(0);
    }
}

void SoftReset(uint8_t kind) {
    // The whole reset runs under the process mutex (taken again when the process task
    // runs it as request 29): file work cannot run under the interrupt lock, and the
    // mutex already keeps read cycles and other requests out.
    SEM_Obtain(&sem_process, 1);
    gbParamReset = kind;
    // No command is parsed until FinishReInit: what hosts send meanwhile waits in the
    // rings. Still to wire in: the configuration-barcode state of gReadCycleParam = 0
    // and SetReadAllowed (0).
    SuspendCmdProc();
    taskDelay(100);   // a capture in progress ends

    SaveParameters();

    BlowAwayAnyAndAllFramesAndImageHistory();
    InitParameters();
    InitAppIO();
    DecodePortOption();
    CommRamShadow();
    taskDelay(20);
    // Only ports below NUM_PORTS have a record.
    for (uint8_t port : {0, 4, 5, 6, 7, 8, 10, 9})
        if (port < NUM_PORTS) InitPortStructKeepRx(port);
    InitPoll();
    if (bMainPortAllowed) InitMainPort(1);   // the main UART with the K100 settings
    SetIdleXTarget();

    FinishReInit();
    if (gNVSaved) gNVSaved(1);
    for (auto h : gNVSavedHooks)
        if (h && h != gNVSaved) h(1);
    SEM_Release(&sem_process);
}

void FinishReInit() {
    // InitSensor_Illum and InitOpTasks come with their owners.
    NewMasterInit();
    LEDsSetToIdle();
    ButtonInitIO();
    InitializeLogicOutputs();   // the three outputs off with their trend counters
    InitExternalTrigger();
    if (gReaderServices.resetIMGRecord) gReaderServices.resetIMGRecord(2);
    InitRuntimeVariables();

    // The rapid count (K241, unless 255) never asks for more frames than the pool holds
    // (no pool: nothing to bound it by).
    if (gbRuntimeMaxImages > 0 && gRamPara.rapidCount != 255 && gRamPara.rapidCount >= gbRuntimeMaxImages)
        gRamPara.rapidCount = gbRuntimeMaxImages;
    if (gKCmdApplyServices.setStoreLimit) gKCmdApplyServices.setStoreLimit();
    fgrab_AllQueAvailable();

    // Images kept on the card until a system reset: "Flash Save Image Until" 2.
    if (gRamPara.imageStorageLocation == 2 && gRamPara.flashSaveImageUntil == 2)
        deleteFilesIn(kImageFolder);

    ReleaseCmdProc();

    // The process task posts into its own queue: it must not wait for room.
    PostProcessReq(PRC_CAMERA_REINIT, 0, 0);

    // SetReadAllowed (1): with the reader.
}

void LaunchBoot() { reset(); }
