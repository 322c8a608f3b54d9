// logMsg: queues a message for the log task "tLogTask", which formats it and writes it
// to the console in order, in task context. Usable at interrupt level. Pointer
// arguments (strings) must still be valid when the log task runs. At most six
// arguments, each a long; floating-point arguments are not supported.
#pragma once

#include <vxWorks.h>

#define MAX_LOGARGS 6

#ifdef __cplusplus
extern "C" {
#endif

// Returns the number of bytes queued, or EOF when the queue is full (the loss is
// reported with the next message that gets through).
int logMsg(const char* fmt, _Vx_usr_arg_t arg1 VX_DEFAULT_ARG, _Vx_usr_arg_t arg2 VX_DEFAULT_ARG, _Vx_usr_arg_t arg3 VX_DEFAULT_ARG,
           _Vx_usr_arg_t arg4 VX_DEFAULT_ARG, _Vx_usr_arg_t arg5 VX_DEFAULT_ARG, _Vx_usr_arg_t arg6 VX_DEFAULT_ARG);
// The file descriptor the log task writes to (the console, 1, by default).
void logFdSet(int fd);

#ifdef __cplusplus
}
#endif
