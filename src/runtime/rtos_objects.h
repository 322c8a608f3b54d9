// Shared RTOS records of the application that the service layer itself refers to.
// They are created at application start-up; until then their kernel ids are 0.
#pragma once

#include "runtime/event_flags.h"
#include "runtime/nucleus.h"

extern NU_EVENT_GROUP_OBJ event_reader;   // "ev_rdr"
extern NU_EVENT_GROUP_OBJ event_io;       // "ev_io"

extern NU_TASK_OBJ task_command_proc;     // "t_CmdPr"
extern NU_TASK_OBJ task_KIVHandler;       // "t_KivHdl"
extern NU_TASK_OBJ task_KIVResp;          // "t_KivRsp"
extern NU_TASK_OBJ task_reader;           // "t_rdr"
extern NU_TASK_OBJ task_process;          // "t_proc"
