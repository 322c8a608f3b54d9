// The command task "t_CmdPr": waits on "ev_com", serves the ports whose bits are set
// in a fixed order, cuts each complete frame <...> out of the port's ring and
// dispatches it on its first character through the table StdOps ("K" is its first
// row; the parsers install their handlers). A handler gets the port and the text after
// the letter, up to and including ">", and returns the port's command error state.
//
// Bytes that can never belong to a frame are thrown away when the task looks at a
// ring, so a host that sends no "<" cannot fill a ring for good.
#pragma once

#include <cstdint>

#include "runtime/nucleus.h"

// Returns the command error state (0 none, 2 syntax, ...).
typedef uint8_t (*STD_OP_HANDLER)(uint8_t port, const char* text, uint16_t length);
struct STD_OP_ROW {
    uint8_t letter;          // 0 ends the table
    STD_OP_HANDLER handler;  // null: the letter is known but not built yet (syntax error)
};
constexpr int STD_OPS_MAX = 64;
extern STD_OP_ROW StdOps[STD_OPS_MAX];
// Enters (or replaces) the handler of a letter. 0, or -1 when the table is full.
int StdOpsInstall(uint8_t letter, STD_OP_HANDLER handler);

// What the task needs of other subsystems; null members do nothing.
struct CMD_TASK_SERVICES {
    // Turns a port's error state into status bits (commandErrorHandler).
    void (*errorHandler)(uint8_t port, uint8_t state) = nullptr;
    // The rest of a serial trigger start (gbTriggerState, TriggerStamp,
    // ReaderMustStartEvent); the trigger bit of "ev_rdr" is set here.
    void (*serialTriggerStart)() = nullptr;
    int (*undelimitedSerialTriggerMode)() = nullptr;
    int (*serialCharTrigger)(uint8_t c) = nullptr;
    // The line-protocol hold of the main port (polled protocol on, host command flag
    // set, and no command delivered yet or one still in reception).
    int (*holdMainPort)() = nullptr;
};
extern CMD_TASK_SERVICES gCmdTaskServices;

extern NU_SEMAPHORE_OBJ sem_CmdProc;   // "s_Cmd"

// The command-system start-up group: "p_YModem", "q_SrvRq", "q_OpCmd", "q_KivOp",
// "q_KivRsp", "ev_com", "ev_Kiv", "s_Cmd", "s_MnPt", "semWEBK" and the suspended tasks
// "t_CmdPr", "t_KivHdl" and "t_KivRsp". 0, or the first failing status with "Failed Comm OS %d.\r\n" in error.
STATUS InitCommSys_OS(char* error);

void entry_CmdProcessor(UNSIGNED argc, void* argv);
// Runs every complete command waiting in one port's ring.
void ProcessCommands(uint8_t port);
// 1 with the read index on the first character of the next complete frame of the
// current port; 0 when there is none.
int bSetupCmdFrame();
// Dispatch of the frame on the current port's read index whose first character c has
// been consumed. 1 when a command ran, 0 for an unknown letter.
int bDoStdOpCommand(uint8_t c);
void SerialTrigCommand();

// Character readers on the current port's ring.
uint8_t GetNextCharacter();
uint8_t GetCurrentChar();
uint8_t ViewNextChar();
uint16_t GetStreamLength();
uint8_t GetByteFromStream(uint16_t n);
bool isDigit(uint8_t c);
uint8_t FindCmdStart();
uint8_t FindCmdEnd();
uint8_t FindStartOrEnd();

void enable_CmdProcessor();
void disable_CmdProcessor();
void SuspendCmdProc();
void ReleaseCmdProc();
void seeComs();
void MasterSlaveHandler();
int CompareLabelToRx();
