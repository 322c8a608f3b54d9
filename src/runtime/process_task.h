// The process task "t_proc": serialises the slow and state-changing work of the system
// (calibrations, self tests, file transfers, re-initialisation after a settings change,
// outputs, the diagnostic tick, the soft reset). Any task, timer routine or apply hook
// posts a PROCESS_REQ; the task runs the requests one after another while it holds the
// process mutex "s_proc", which the reader holds for each read cycle, so none of this
// work overlaps a read cycle. The mutex is held per burst of queued requests.
//
// Without loaded settings (gbProfileValid 0) or without a known image sensor the task
// runs in safe operation: only the codes marked safe in the request table are served;
// every other request is consumed and does nothing.
#pragma once

#include <cstdint>

#include "runtime/nucleus.h"
#include "runtime/queues.h"

struct PROCESS_REQ {
    UNSIGNED code;       // 0..35
    UNSIGNED argument;   // per code; codes that take a byte use the low byte
};
static_assert(sizeof(PROCESS_REQ) == 8);
constexpr UNSIGNED PROCESS_REQ_WORDS = 2;
constexpr UNSIGNED PROCESS_QUEUE_REQS = 80;

// Request codes.
enum : UNSIGNED {
    PRC_AUTOCAL = 0,
    PRC_SELFTEST = 1,
    PRC_KCMD_SERVER = 2,
    PRC_FILE_RECEIVE = 3,
    PRC_FILE_SEND = 4,
    PRC_OP_TASKS = 5,
    PRC_FOCUS_STORED = 6,
    PRC_REFOCUS = 7,
    PRC_TRIGGER_REINIT = 8,
    PRC_READER_REINIT = 9,
    PRC_OUTPUTS = 10,
    PRC_CAMERA_REINIT = 11,
    PRC_NEW_MASTER = 13,
    PRC_BUTTON_IO = 14,
    PRC_VALIDATION_0 = 17,
    PRC_VALIDATION_1 = 18,
    PRC_IMAGE_LOGGER = 20,
    PRC_LEDS_IDLE = 21,
    PRC_STATUS_LEDS_IDLE = 22,
    PRC_DIAG_TICK = 23,
    PRC_EIP_CLEAR_REPORT = 28,
    PRC_SOFT_RESET = 29,   // argument: kind | (asking port + 1) << 8, or the kind alone
    PRC_GRATUITOUS_ARP = 31,
    PRC_KBD_CULTURE = 32,
    PRC_PLC_MATCH_CODE = 34,
    PRC_PLC_COMMAND = 35,
    PRC_CODES = 36,
};

// One row of the dispatch: the work of a code (null: the code is accepted and does
// nothing) and whether safe operation serves it. A subsystem whose work a code names
// installs it at its start; the safe flags are fixed. Request 3 ends the running read
// cycle before its work, except in safe operation.
typedef void (*PROCESS_WORK)(UNSIGNED argument);
struct PROCESS_REQ_ROW {
    PROCESS_WORK work;
    uint8_t safe;
};
extern PROCESS_REQ_ROW gProcessReqTable[PRC_CODES];

extern NU_QUEUE_OBJ que_process;         // "q_proc", 80 requests
extern NU_SEMAPHORE_OBJ sem_process;     // "s_proc", mutex with priority inheritance

extern uint8_t bInitReaderPending;       // a reader re-initialisation is pending
extern uint8_t bCameraInitPending;       // a camera prime and reader re-initialisation is pending
// Called with 1 at the end of each soft reset (the field-bus layers learn that the
// settings were saved); the last installer wins; null when none.
extern void (*gNVSaved)(int);
// Further save-complete hooks, called with 1 after gNVSaved, so that each field bus that
// waits for its own save hears of it whoever installed gNVSaved last. 0; -1 when the
// four places are taken. A hook added twice is kept once.
int NVSavedHookAdd(void (*hook)(int));
// The fitted image sensor's model code (0 none): the acquisition layer's SensorModel,
// installed at the start once that layer is linked; null: no sensor is known.
extern int (*gProcSensorModel)();

// Creates "s_proc", "q_proc" and the suspended "t_proc" (priority 63, 40,960 bytes).
// 0, or the first failing status with "Failed process OS %d.\r\n" written into error.
STATUS InitProcess_OS(char* error);

// Queues {code, argument} only when the queue has room, never waiting; then, when
// endCycle is non-zero, ends the running read cycle. A full queue logs "Process Queue
// Overflow!" and drops the request (the cycle is not ended). Callable at interrupt
// level and from timer routines.
void PostProcessReq(UNSIGNED code, UNSIGNED argument, uint8_t endCycle);
// With endCycle ends the running read cycle first (without waiting for it), then
// queues the request, waiting while the queue is full. 1 when queued, 0 when the queue
// refused. Not for interrupt level.
int SuspendProcessReq(UNSIGNED code, UNSIGNED argument, uint8_t endCycle);
// 1 when no request is queued; 0 when requests are queued or there is no queue.
int prc_CmdPrcEmpty();

// 1 while the task serves only the safe codes.
int prc_SafeOperation();
// Run one request by the full table, or by the safe subset.
void FullFunction(const PROCESS_REQ* request);
void SafeMode(const PROCESS_REQ* request);

// The soft reset of request 29 (kind as the save kinds of the settings): holds the
// process mutex for the whole of it, saves, defaults or reloads the parameter sets as
// the kind selects, re-initialises the settings and the ports, then FinishReInit and
// the gNVSaved hook. Ends with reading allowed and request 11 queued.
void SoftReset(uint8_t kind);
// The second half of a soft reset (above).
void FinishReInit();

// Reboots through the board's controlled restart.
void LaunchBoot();

// The task body.
void entry_process(UNSIGNED argc, void* argv);
