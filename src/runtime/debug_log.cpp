#include "runtime/debug_log.h"

#include <intLib.h>
#include <logLib.h>
#include <taskLib.h>
#include <vxWorks.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/clock.h"
#include "vx/shell.h"

char g_dbgMsgBuf[kDebugMsgBufs][kDebugMsgBufSize];
uint32_t assert_level = 1;

namespace {

constexpr int kRemembered = 3;
constexpr int kCompareChars = 10;

char g_lastFormat[kRemembered][kDebugMsgBufSize];
INT_TIME_UNIT g_lastStamp[kRemembered];   // time_stamp0, time_stamp1, time_stamp2
// Set by the first logged message; a clock that still reads 0 then must not switch the
// repeat rule off.
bool g_haveHistory = false;

bool within095(const INT_TIME_UNIT& then, const INT_TIME_UNIT& now) {
    INT_TIME_UNIT d;
    JovTimeDiff(d, then, now);
    return d.seconds == 0 && d.useconds <= 950000;
}

const char* prefixFor(uint32_t level) {
    switch (level & 0xF) {
    case 1: return "(I)";
    case 2: return "(W)";
    case 4: return "(E)";
    default: return nullptr;
    }
}

// Queues a finished line; the log task prints it later, from the buffer itself. The
// line goes as an argument, never as the format, so a '%' in a message prints as is.
int queueLine(const char* line) {
    return logMsg("%s", reinterpret_cast<_Vx_usr_arg_t>(line));
}

}  // namespace

char* DebugWndNextMsgBuf() {
    static int ix = 0;
    const bool task = !intContext();
    if (task) taskLock();
    int key = intLock();
    char* buf = g_dbgMsgBuf[ix];
    ix = (ix + 1) % kDebugMsgBufs;
    intUnlock(key);
    if (task) taskUnlock();
    return buf;
}

int _DebugWndMsgV(char* buffer, uint32_t level, const char* format, va_list args) {
    if (!format) {
        buffer[0] = 0;
        return 0;
    }
    char text[kDebugMsgBufSize + 80];
    const char* prefix = prefixFor(level);
    int at = prefix ? snprintf(text, sizeof text, "%s::", prefix) : snprintf(text, sizeof text, " ");
    vsnprintf(text + at, sizeof text - static_cast<size_t>(at), format, args);

    INT_TIME_UNIT now;
    JovGetClock(now);
    if (g_haveHistory && !(level & DBG_NO_REPEAT_CHECK)) {
        for (int i = 0; i < kRemembered; ++i)
            if (strncmp(format, g_lastFormat[i], kCompareChars) == 0 && within095(g_lastStamp[i], now))
                return 0;
    }
    for (int i = kRemembered - 1; i > 0; --i) {
        g_lastStamp[i] = g_lastStamp[i - 1];
        memcpy(g_lastFormat[i], g_lastFormat[i - 1], kDebugMsgBufSize);
    }
    g_lastStamp[0] = now;
    g_haveHistory = true;
    snprintf(g_lastFormat[0], kDebugMsgBufSize, "%s", format);

    char stamp[128];
    time_t t = time(nullptr);
    struct tm local {};
    localtime_r(&t, &local);
    if (strftime(stamp, sizeof stamp, "%j:%H:%M:%S", &local) == 0) stamp[0] = 0;
    int n = snprintf(buffer, kDebugMsgBufSize, "%s %s", stamp, text);
    if (n < 0) n = 0;
    if (n > kDebugMsgBufSize - 1) n = kDebugMsgBufSize - 1;   // cut to the buffer
    return n;
}

int DebugWndMsgV(uint32_t level, const char* format, va_list args) {
    char* buf = DebugWndNextMsgBuf();
    int n = _DebugWndMsgV(buf, level, format, args);
    if (n < 1) return 0;
    if (format[strlen(format) - 1] != '\n') {
        // A full line gives up its last character for the line end, so the line end and
        // the zero stay inside the 1,024 bytes.
        if (n > kDebugMsgBufSize - 2) n = kDebugMsgBufSize - 2;
        buf[n] = '\n';
        buf[n + 1] = 0;
    }
    return queueLine(buf);
}

int DebugWndMsg(uint32_t level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = DebugWndMsgV(level, format, ap);
    va_end(ap);
    return r;
}

int DebugWndMsgEx(uint32_t level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = DebugWndMsgV(level, format, ap);
    va_end(ap);
    return r;
}

int TimedDebugWndMsg(const char* format, ...) {
    if (!format) return 0;
    char text[kDebugMsgBufSize];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    RAW_TIME_UNIT raw;
    JovGetClock(raw);
    unsigned long long us = ((static_cast<unsigned long long>(raw.high) << 32) | raw.low) / 10;
    return DebugWndMsg(DBG_NO_REPEAT_CHECK, "%llu(us): %s", us, text);
}

uint32_t setAssertLevel(uint32_t level) {
    uint32_t old = assert_level;
    assert_level = level;
    return old;
}

namespace {

void logAssert(const char* file, int line, const char* expression) {
    char* buf = DebugWndNextMsgBuf();
    snprintf(buf, kDebugMsgBufSize, "Assert Exception (%s):\n--> file %s, line %d\n",
             expression ? expression : "", file ? file : "", line);
    queueLine(buf);
}

// Body of "AssertDump": the shell's "tt" on the failing task.
int runStackTrace(const VxShellCommand* tt, TASK_ID failing) {
    long args[VX_SHELL_MAX_ARGS] = {reinterpret_cast<long>(failing)};
    tt->call(args);
    return 0;
}

void assertDump(const char* file, int line, const char* expression, bool mayDump) {
    const uint32_t level = assert_level;
    if (!(level & 4) && !file && line == 0) return;
    if ((level & 8) && !intContext()) taskSuspend(0);
    if (level & 1) logAssert(file, line, expression);
    if (!(level & 2) || !mayDump || intContext()) return;

    const VxShellCommand* tt = vxShellFind("tt");
    if (!tt) {
        // Reported once, as an assertion of its own, but without asking for a dump again:
        // the missing command would otherwise report itself for ever.
        assertDump("ipcore/assert", 71, "lkup_ret == 0", false);
        return;
    }
    char* msg = DebugWndNextMsgBuf();
    snprintf(msg, kDebugMsgBufSize, "Trying to dump my stack from the point of the assertion failure\n");
    queueLine(msg);
    taskSpawn("AssertDump", 50, 0, 4096, reinterpret_cast<FUNCPTR>(runStackTrace),
              reinterpret_cast<_Vx_usr_arg_t>(tt), reinterpret_cast<_Vx_usr_arg_t>(taskIdSelf()));
    taskDelay(100);
}

}  // namespace

void handleAssert(const char* file, int line, const char* expression) {
    assertDump(file, line, expression, true);
}
