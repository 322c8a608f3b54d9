// The PROFINET stack's operating-system layer on the kernel: numbered threads with
// message queues and a start handshake, numbered mutexes and binary semaphores, timers
// with time bases whose expiries run on the timer thread "Task_OS_Timer" (priority 2),
// memory blocks with a header, time, byte order, circular measurement buffers, the
// print functions and the stack's log glue.
//
// Results are 1 for success, 134 for a parameter or resource error and 65 for nothing
// to take, unless a call says otherwise. Calls of the thread, lock, timer and memory
// functions before OsInit are programming errors: the layer traces "OS_ASSERT" and
// stops the calling task there.
//
// On this host queue messages and the extended message block hold pointer-sized words
// and a memory block's header holds a full pointer, where the board's are 32-bit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "fieldbus/pnio/pnio_stack.h"

constexpr uint32_t OS_MAX_THREADS = 40;   // entry 0 is never handed out
constexpr uint32_t OS_MAX_MUTEX = 44;
constexpr uint32_t OS_MAX_SEMB = 30;
constexpr uint32_t OS_MAX_TIMERS = 150;
constexpr uint32_t OS_MAX_CIRCBUF = 30;
constexpr uint32_t OS_CIRCBUF_ENTRIES = 100;
constexpr uint32_t OS_QUEUE_FULL = 325;   // messages: a send to a queue this full fails
constexpr uint32_t OS_RESULT_ERROR = 134;
constexpr uint32_t OS_RESULT_EMPTY = 65;

// 0 none, 1 console, 2 the stack's trace buffer (0 at start).
extern uint32_t PnioLogDest;
// Activity counters, one per thread id.
extern uint32_t TaskCnt[OS_MAX_THREADS];
extern uint32_t CircBufEnabled;

// ---- threads and messages ------------------------------------------------------------------------
// (OsInit, OsCreateThread, OsCreateMsgQueue, OsStartThread, OsWaitOnEnable, OsGetThreadId,
// OsSendMessage, OsReadMessageBlocked: pnio_stack.h)
uint32_t OsSetThreadPrio(uint32_t threadId, uint32_t priority);
uint32_t OsSendMessageX(uint32_t threadId, uintptr_t first, uintptr_t second, uint32_t priority);
uint32_t OsReadMessageBlockedX(uintptr_t* first, uintptr_t* second, uint32_t threadId);
void OsPrintTaskProp();
// The VxWorks task of a thread id (0 when none): the shutdown deletes the stack's first one.
void* OsGetThreadTask(uint32_t threadId);
// The id of the thread of that name, 0 when none.
uint32_t OsGetThreadIdByName(const char* name);
// 1 once OsInit has finished.
uint32_t OsInitialised();

// ---- locks -----------------------------------------------------------------------------------------
void OsEnter();
void OsExit();
void OsEnterShort();
void OsExitShort();
void OsIntDisable();
void OsIntEnable();
uint32_t __InterlockedIncrement(uint32_t* counter);
uint32_t __InterlockedDecrement(uint32_t* counter);
uint32_t OsAllocSemB(uint16_t* semId);
uint32_t OsTakeSemB(uint16_t semId);
uint32_t OsGiveSemB(uint16_t semId);
uint32_t OsFreeSemB(uint16_t semId);

// ---- memory --------------------------------------------------------------------------------------
uint32_t OsAllocFX(void** pointer, uint32_t length, uint32_t pool);
uint32_t OsAllocX(void** pointer, uint8_t fill, uint32_t length, uint32_t pool);
uint32_t OsAlloc(void** pointer, uint8_t fill, uint32_t length);
uint32_t OsAllocF(void** pointer, uint32_t length);
void* OsCalloc(uint32_t count, uint32_t size);
uint32_t OsFreeX(void* pointer, uint32_t pool);
uint32_t OsFree(void* pointer);

// ---- time and byte order -----------------------------------------------------------------------------
uint32_t OsGetTime_us();
uint32_t OsGetUnixTime();
uint32_t OsGetTime_us_hw();
uint32_t OsGetTimDiffSinceCycleStart();
uint16_t OsHtons(uint16_t v);
uint16_t OsNtohs(uint16_t v);
uint32_t OsHtonl(uint32_t v);
uint32_t OsNtohl(uint32_t v);

// ---- circular measurement buffers -----------------------------------------------------------------------
void OsInitCircBuf();
void OsEnableCircBuf(uint32_t on);
void OsSetEntryCircBufX(uint32_t buffer, uint32_t value);
// Mode 1 remembers the tick as start, 2 stores the ticks since the start, 0 the tick.
void OsSetEntryCircBuf(uint32_t buffer, uint32_t mode);
uint32_t OsGetLastEntryCircBuf(uint32_t buffer);
uint32_t OsGetMaxValCircBuf(uint32_t buffer);
uint32_t OsGetMinValCircBuf(uint32_t buffer);
// buffer -1: all.
void OsResetMaxMinCircBuf(int32_t buffer);

// ---- print and string functions ---------------------------------------------------------------------------
void PNIO_ConsoleLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PNIO_ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int PNIO_sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int PNIO_vsprintf(char* buffer, const char* format, va_list args);
int OsSprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int PNIO_snprintf(char* buffer, uint32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Formats into the layer's 512-byte buffer and returns it.
char* pcpnio_sfmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint32_t OsStrLen(const char* s);
char* OsStrChr(const char* s, int c);
char* OsStrCpy(char* d, const char* s);
char* OsStrnCpy(char* d, const char* s, uint32_t n);
int OsStrCmp(const char* a, const char* b);
int OsStrnCmp(const char* a, const char* b, uint32_t n);
int OsMemCmp(const void* a, const void* b, uint32_t n);
void* OsMemSet(void* d, int c, uint32_t n);
void* OsMemCpy(void* d, const void* s, uint32_t n);
void* OsMemMove(void* d, const void* s, uint32_t n);
int OsAtoi(const char* s);
void OsSrand(uint32_t seed);
int OsRand();
double PNIO_pow(double x, double y);
double PNIO_log10(double x);
// Prints the prompt and reads a number from the console ("%lx" for base 16, else "%ld").
uint32_t OsKeyScan32(const char* prompt, uint32_t base);
// The first character of the next console line.
int OsGetChar();
void* OsTestPointer(void* pointer);

// ---- system and log glue -----------------------------------------------------------------------------------
void OsReboot(uint32_t kind);
void OsRebootService();
struct LSA_ERROR_RECORD {
    uint32_t ErrCode[4];
    uint16_t Length;
    void* Data;
};
void pcpnio_log(uint32_t level, uint32_t packId, uint32_t modId, uint32_t line);
void pcpnio_lsa_log(uint32_t level, uint32_t packId, uint32_t modId, uint32_t line, const LSA_ERROR_RECORD* error);
uint32_t DecodePackId(uint32_t packId);
uint32_t PNIO_set_log_level(uint32_t a, uint32_t b);
