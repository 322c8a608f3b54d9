// The EtherNet/IP adapter application over the adapter library (fieldbus/eip/eip_client.h).
//
// Two tasks. "t_EIPstck" (54) starts the library, registers the identity, the class
// 0x68 text object and the assemblies, then runs clientMainTask every 10 ticks (at
// priority 9 while it works) for as long as K129 "EtherNet/IP status" is enabled. The
// library's event callback (EIPEventCallback) runs inside that call: it copies what a
// PLC wrote into a message for "t_EIPapp" (55) and answers the explicit requests it can
// answer at once (the CIP file object among them). "t_EIPapp" applies the output
// assemblies (camera control 198, output commands 197, host-command text 199), feeds
// class-0x68 request text into host port 6, and answers those requests with the reply
// the command path sends to port 6.
//
// Input assemblies: the reader task publishes them at the end of every read cycle
// (ethIpUpdateAssemblies, through the industrial-IO data model), and the end of every
// message to port 6 republishes their status part (EIPEndMsg). The images are guarded
// by "s_EIPAcc".
#pragma once

#include <cstdint>

#include "runtime/nucleus.h"
#include "runtime/pipes.h"
#include "runtime/queues.h"

constexpr int EIP_APP_MSG_DATA = 2048;

// A message to the application task (a pointer to one travels on "q_EIPreq").
struct EIP_APP_MSG {
    uint8_t data[EIP_APP_MSG_DATA];   // the assembly's data, a request, or a reply
    uint32_t kind;                    // EIP_MSG_*
    uint32_t instance;                // assembly instance or request handle
    uint32_t param;                   // the event's parameter; for a reply its length
    uint32_t tick;                    // when queued
};
enum : uint32_t { EIP_MSG_ASSEMBLY = 8, EIP_MSG_REPLY = 100, EIP_MSG_REQUEST = 103 };

// Assembly instances and sizes.
enum : int32_t {
    EIP_ASM_IN_100 = 100, EIP_ASM_IN_101 = 101, EIP_ASM_IN_102 = 102, EIP_ASM_IN_103 = 103,
    EIP_ASM_IN_104 = 104, EIP_ASM_IN_105 = 105, EIP_ASM_OUT_197 = 197, EIP_ASM_OUT_198 = 198,
    EIP_ASM_TEXT_199 = 199,
};
constexpr int EIP_TEXT_199_MAX = 256;   // host-command bytes in assembly 199

extern NU_QUEUE_OBJ q_EIPreq;                 // "q_EIPreq", 10 messages
extern NU_QUEUE_OBJ q_EIPmsg;                 // "q_EIPmsg", 100 reply lengths
extern NU_PIPE_OBJ pipe_EIPtx;                // "p_EIPtx"
extern NU_SEMAPHORE_OBJ sem_EthNetIP_Access;  // "s_EIPAcc": the input images
extern NU_TASK_OBJ task_EthIP_Tx;             // "t_EIPapp"
extern NU_TASK_OBJ task_EthIP_Rx;             // "t_EIPstck"

// The EtherNet/IP objects of the Ethernet start-up group: "s_EIPAcc", "s_EIPSer1",
// "p_EIPtx", "q_EIPreq", "q_EIPmsg" and, with K129 enabled, the two suspended tasks;
// also installs the industrial-IO data model and the port-6 hooks. 0, or the failing
// status with "Failed Eth OS %d.\r\n" in error.
STATUS InitEthIP_OS(char* error);

void entry_ethIP_Rx_Task(UNSIGNED argc, void* argv);
void entry_ethIP_Tx_Task(UNSIGNED argc, void* argv);

// The reader's objects in the adapter library: the class-0x68 text object's services,
// the assemblies, the connection checks and the File object (the stack task's set-up).
void eipRegisterObjects();

// ---- assemblies --------------------------------------------------------------------------------
void eipAddAssemblyInstances();
// The full update at the end of a read cycle (only with EtherNet/IP enabled in the boot
// parameters): texts, reports, counters, status, then every image to the library.
void ethIpUpdateAssemblies();
// The 44-byte header of assemblies 102 to 105.
void ethIpUpdateInputReadCycleReport();
// Assembly 105: the offset table and the reports that fit.
void ethIpCalcInputNOffsets(int swap);
int ethIpWriteInputNDecodeReports(int report, int offset);
// The status part of the images (echoes, IO words, counters, headers) to the library,
// without the texts and without advancing the sequence counter.
void ethIpRepublishAssemblies();
uint32_t EIPApp_camin_a2p();
uint32_t EIPApp_camout_a2p();
uint32_t EIPApp_devstat_a2p();
// Process request 28: every counter cleared and assemblies 100 to 105 zeroed.
void Process_EIP_ClearRCReport_a2p(UNSIGNED argument);
void eip_Swap_Bytes(int length, const void* source, void* destination);
// A copy of an input image (tests, diagnostics): the bytes copied, -1 for an unknown one.
int ethIpGetInputImage(int32_t instance, uint8_t* out, int size);
uint32_t ethIpSequenceCounter();

// Stubs kept for the board's shell; nothing calls them.
void entry_ethIP_Debug_Task(UNSIGNED argc, void* argv);
void AppToEIP_NewSymbStr();
void _check_eipser_size_();
int EIPLedManager();
void ethIpConfigInit();
void ethIpConfigTest();

// ---- event callback and text channel ---------------------------------------------------------
extern uint8_t gReplyRequested;   // a class-0x68 request waits for its text reply
extern uint8_t gMsgLost;          // old reply lengths were dropped
void EIPEventCallback(int32_t event, int32_t handle, int32_t parameter);
void EIP_ResetEvent(int32_t type);
int EIPTest(int32_t connection);
void EIPApp_CliObjReq(EIP_APP_MSG* message);
void EIPApp_CliObjResponse(EIP_APP_MSG* message);
// Port 6's transmit hooks (the transmit path calls them).
void EIPBeginMsg();
int EIPSend(uint8_t port, const uint8_t* data, int length);
void EIPEndMsg();
void EIPDumpMsg();
// The application task's handling of one message (kind by kind).
void eipServeMessage(EIP_APP_MSG* message);
// A message of the pool, or null when every one is in use; eipFreeMessage returns it.
EIP_APP_MSG* eipTakeMessage();
void eipFreeMessage(EIP_APP_MSG* message);

// ---- platform layer ------------------------------------------------------------------------
extern uint32_t gnHostIPAddrCount;
extern uint32_t gnClaimedHostIPAddrCount;
extern uint32_t galHostIPAddr;
extern volatile uint8_t bReadSaveComplete;
// The longest wait of a TCP/IP set for its parameter save (ticks).
extern uint32_t gEipSaveWaitTicks;
void platformNVSaveCompleted(int value);
void platformSet_StaticIP_From_DHCP();
