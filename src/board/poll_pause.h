// The pause between two polls of a busy bit. On the board a poll itself takes bus time;
// on the virtual clock time stands still while a task runs, so each poll moves it on
// by what the poll would take, or a device that is busy for a while would never finish.
#pragma once

#include <cstdint>

#include <vx/kernel.h>

inline void boardPollPause(uint64_t ns) {
    if (vxVirtualClock()) vxBusyWaitNs(ns);
}
