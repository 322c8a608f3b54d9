// Basic types and constants of the kernel API, as firmware written for the board
// expects them. Object ids (TASK_ID, SEM_ID, MSG_Q_ID, WDOG_ID) are opaque handles:
// the kernel looks each one up in its object table, so a stale or made-up id gets
// ERROR and S_objLib_OBJ_ID_ERROR instead of a crash.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Task entries, interrupt routines and watchdog routines are passed as FUNCPTR /
// VOIDFUNCPTR casts of functions of any signature, as on the board; let those casts
// through in every file that uses the kernel API.
#pragma GCC diagnostic ignored "-Wcast-function-type"

typedef int STATUS;
typedef int BOOL;
#define OK 0
#define ERROR (-1)
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NONE
#define NONE (-1)
#endif
#define EOS '\0'
#define VOID void

typedef signed char INT8;
typedef short INT16;
typedef int INT32;
typedef long long INT64;
typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef unsigned char UCHAR;
typedef unsigned short USHORT;
typedef unsigned int UINT;
typedef unsigned long ULONG;
typedef char* caddr_t_vx;

typedef long _Vx_usr_arg_t;      // task, watchdog and interrupt routine arguments
typedef int _Vx_ticks_t;         // timeouts and delays in ticks
typedef unsigned long long _Vx_ticks64_t;
typedef int _Vx_freq_t;

#ifdef __cplusplus
typedef int (*FUNCPTR)(...);
typedef void (*VOIDFUNCPTR)(...);
#else
typedef int (*FUNCPTR)();
typedef void (*VOIDFUNCPTR)();
#endif

struct windTcb;
struct semaphore;
struct msg_q;
struct wdog;
typedef struct windTcb WIND_TCB;
typedef struct windTcb* TASK_ID;
typedef struct semaphore* SEM_ID;
typedef struct msg_q* MSG_Q_ID;
typedef struct wdog* WDOG_ID;

// Trailing arguments that C++ callers may leave out (taskSpawn, logMsg).
#ifdef __cplusplus
#define VX_DEFAULT_ARG = 0
#define VX_NOEXCEPT noexcept
#else
#define VX_DEFAULT_ARG
#define VX_NOEXCEPT
#endif

#define TASK_ID_NULL ((TASK_ID)0)
#define TASK_ID_ERROR ((TASK_ID)(intptr_t)-1)

#define WAIT_FOREVER (-1)
#define NO_WAIT 0

#define LOCAL static
#define IMPORT extern
#define FAST
#define FOREVER for (;;)

#define NELEMENTS(array) (sizeof(array) / sizeof((array)[0]))
#define ROUND_UP(x, align) (((size_t)(x) + ((align) - 1)) & ~((size_t)(align) - 1))
#define ROUND_DOWN(x, align) ((size_t)(x) & ~((size_t)(align) - 1))
#define ALIGNED(x, align) (((size_t)(x) & ((align) - 1)) == 0)
#define OFFSET(structure, member) offsetof(structure, member)
#define MSB(x) (((x) >> 8) & 0xff)
#define LSB(x) ((x) & 0xff)
