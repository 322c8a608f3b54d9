// logMsg and the log task: messages are queued (at interrupt level too) and
// formatted and written by "tLogTask" in task context, in the order they came.
#include "core.h"

#include <logLib.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vxk {
namespace {

// Travels through the message queue as raw bytes, so it must stay trivially copyable; hence the
// name is a char array. The format and any string arguments travel as pointers and must stay valid
// until the log task has formatted them.
struct LogRec {
    const char* fmt;
    _Vx_usr_arg_t args[MAX_LOGARGS];
    uintptr_t tid;
    bool fromIsr;
    char name[VX_TASK_NAME_LENGTH + 1];
};

constexpr int kLogQueue = 50;

// Null while logging is stopped; logMsg then returns EOF.
std::atomic<MSG_Q_ID> gLogQ{nullptr};
TASK_ID gLogTask = nullptr;
std::atomic<int> gLogFd{1};
std::atomic<int> gLost{0};

// Continues after short writes and drops the rest on an error or a zero result.
void writeAll(int fd, const char* s, std::size_t n) {
    while (n) {
        ssize_t w = write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= std::size_t(w);
    }
}

int logTaskMain() {
    LogRec r;
    for (;;) {
        // Anything but a whole record means the receive failed, and the task ends.
        if (msgQReceive(gLogQ, reinterpret_cast<char*>(&r), sizeof r, WAIT_FOREVER) != ssize_t(sizeof r))
            return 0;
        char line[1024];
        int n;
        if (r.fromIsr)
            n = std::snprintf(line, sizeof line, "interrupt: ");
        else
            n = std::snprintf(line, sizeof line, "0x%lx (%s): ", static_cast<unsigned long>(r.tid), r.name);
        if (n < 0) n = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        int m = std::snprintf(line + n, sizeof line - std::size_t(n), r.fmt, r.args[0], r.args[1], r.args[2],
                              r.args[3], r.args[4], r.args[5]);
#pragma GCC diagnostic pop
        // snprintf returns the untruncated length, so it is clipped to what the buffer holds: with
        // n = 20 and m = 2000, 1003 characters are kept and len is 1023.
        std::size_t len = std::size_t(n) + (m > 0 ? std::min<std::size_t>(std::size_t(m), sizeof line - std::size_t(n) - 1) : 0);
        int fd = gLogFd.load();
        writeAll(fd, line, len);
        // The exchange reads and clears in one step, so losses counted meanwhile go into the next
        // report.
        if (int lost = gLost.exchange(0)) {
            n = std::snprintf(line, sizeof line, "logMsg: lost %d log messages.\n", lost);
            writeAll(fd, line, std::size_t(n));
        }
    }
}

}  // namespace

void logStart() {
    gLost = 0;
    // The queue must exist before the task that receives from it is spawned.
    gLogQ = msgQCreate(kLogQueue, sizeof(LogRec), MSG_Q_FIFO);
    gLogTask = taskSpawn("tLogTask", 0, VX_FP_TASK, 16 * 1024, reinterpret_cast<FUNCPTR>(logTaskMain));
}

void logStop() {
    // Let the log task write what is queued before it goes.
    for (int i = 0; i < 200 && gLogQ && msgQNumMsgs(gLogQ) > 0; ++i) taskDelay(1);
    gLogQ = nullptr;
    gLogTask = nullptr;
}

}  // namespace vxk

using namespace vxk;

int logMsg(const char* fmt, _Vx_usr_arg_t a1, _Vx_usr_arg_t a2, _Vx_usr_arg_t a3, _Vx_usr_arg_t a4,
           _Vx_usr_arg_t a5, _Vx_usr_arg_t a6) {
    if (!fmt) return EOF;
    LogRec r{};
    r.fmt = fmt;
    _Vx_usr_arg_t args[MAX_LOGARGS] = {a1, a2, a3, a4, a5, a6};
    std::memcpy(r.args, args, sizeof args);
    r.fromIsr = tlIsr;
    Tcb* self = tlSelf;
    if (self && !tlIsr) {
        r.tid = self->handle;
        std::snprintf(r.name, sizeof r.name, "%s", self->name.c_str());
    }
    // Read once, so the null test and the send use the same handle even if logStop clears the
    // global in between.
    MSG_Q_ID q = gLogQ;
    if (!q) return EOF;
    // Interrupt level and threads that are not tasks must not block: on a full queue their message
    // is counted as lost. Tasks wait for room.
    _Vx_ticks_t wait = (tlIsr || !vxIsTask()) ? NO_WAIT : WAIT_FOREVER;
    if (msgQSend(q, reinterpret_cast<const char*>(&r), sizeof r, wait, MSG_PRI_NORMAL) != OK) {
        ++gLost;
        return EOF;
    }
    return int(sizeof r);
}

void logFdSet(int fd) {
    gLogFd = fd;
}
