/*
 * Gives the shared event group and task records their single definition.
 */
#include "runtime/rtos_objects.h"

NU_EVENT_GROUP_OBJ event_reader;
NU_EVENT_GROUP_OBJ event_io;

NU_TASK_OBJ task_command_proc;
NU_TASK_OBJ task_KIVHandler;
NU_TASK_OBJ task_KIVResp;
NU_TASK_OBJ task_reader;
NU_TASK_OBJ task_process;
