// The levelled debug log and the assertion handler.
//
// DebugWndMsg formats one line, "%j:%H:%M:%S" local time, a blank, a prefix by the
// level's low four bits ("(I)::" 1, "(W)::" 2, "(E)::" 4, a single blank otherwise) and
// the text, and queues it to the kernel's log task (logMsg), which prints it on the
// console later. Lines live in 100 rotating 1,024-byte buffers, so each one stays
// untouched until the log task has printed it. A message whose format begins with the
// same ten characters as one of the last three logged formats, logged at most 0.95 s
// ago, is dropped, unless the level has its top bit (0x80000000) set; a dropped message
// does not refresh the time stamp. Callable from any task and from interrupt handlers.
#pragma once

#include <cstdarg>
#include <cstdint>

constexpr int kDebugMsgBufs = 100;
constexpr int kDebugMsgBufSize = 1024;

// Message levels in use.
constexpr uint32_t DBG_INFO = 1;
constexpr uint32_t DBG_WARN = 2;
constexpr uint32_t DBG_ERROR = 4;
constexpr uint32_t DBG_NO_REPEAT_CHECK = 0x80000000u;

extern char g_dbgMsgBuf[kDebugMsgBufs][kDebugMsgBufSize];

// Each returns the log call's result, or 0 when nothing was logged (suppressed repeat,
// null format).
int DebugWndMsg(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int DebugWndMsgEx(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int DebugWndMsgV(uint32_t level, const char* format, va_list args);

// Builds the line (without the final line end) into a buffer of kDebugMsgBufSize
// bytes. Returns its length, or 0 when the message is suppressed or the format is null
// (the buffer then starts with a zero byte).
int _DebugWndMsgV(char* buffer, uint32_t level, const char* format, va_list args);

// The next of the 100 line buffers.
char* DebugWndNextMsgBuf();

// Timed trace: "%llu(us): %s" with the high-resolution clock in microseconds, logged at
// level 0x80000000 (never suppressed as a repeat).
int TimedDebugWndMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// assert_level bits: 1 log the assertion, 2 start the stack dump task "AssertDump",
// 4 act even without file and line, 8 suspend the failing task. 1 at start.
extern uint32_t assert_level;

// Reports a failed assertion by assert_level and returns; the caller carries on (unless
// bit 8 suspended it, then it carries on when resumed).
void handleAssert(const char* file, int line, const char* expression);

// Stores a new assert_level; returns the previous one.
uint32_t setAssertLevel(uint32_t level);
