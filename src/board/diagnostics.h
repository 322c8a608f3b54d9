// The diagnostics tick: once a second the timer "tmr_Diag" (running on the
// deferred-timer task) counts a pending second and posts process request 23; the
// process task then, under the process mutex so that it never overlaps a read cycle or
// a settings change, feeds the lens temperature to the focus model, advances the
// lifetime hours and the service timer, sends the service message (K409) when the
// service interval has elapsed and pulses the outputs in diagnostic mode.
//
// At most one request 23 waits in the process queue: while other requests are queued
// the seconds add up in the pending count and are handled together. The pending count
// is shared by the two tasks and taken with interrupts locked.
//
// gDiagVars is zeroed at every power-up (InitDiagVars, from the settings load); a soft
// reset keeps it, so the lifetime and service counts run on through settings saves.
#pragma once

#include <cstdint>

#include "runtime/nucleus.h"

struct DIAG_VARS {
    uint32_t lifetimeHours;     // whole hours of operation since the counters were reset
    uint32_t lifetimeSeconds;   // seconds within the current hour, below 3,600
    uint16_t pendingSeconds;    // counted ticks not yet handled, at most 65,520
    uint16_t serviceCount;      // elapsed service time, in seconds or minutes (K409)
    uint16_t serviceSeconds;    // seconds within the current minute when counting minutes
    uint8_t warningDue;         // the service message is to be sent
    uint8_t relayDue;           // the diagnostic outputs are to be pulsed
    uint16_t softRestarts;      // soft resets since power-up (K406 "Soft Start Counts")
};
extern DIAG_VARS gDiagVars;

constexpr uint16_t DIAG_PENDING_MAX = 65520;
constexpr uint8_t OUTPUT_MODE_DIAGNOSTIC = 6;   // "Output On" of an output block

// Creates "tmr_Diag", disarmed; the group fails with "Failed Diag Timer %d.\r\n".
STATUS InitDiag_OS(char* error);
// Disarms the timer and re-arms it: first expiry and period 1,000 ticks. Nothing when
// the timer was never created.
void InitDiagTick();
// Timer routine: re-arms, then PostDiagTick.
void entry_HISR_Diag_timer(UNSIGNED id);
// Counts one pending second; posts request 23 when none was pending or the process
// queue is empty. 1 when a request was posted, 0 when the seconds wait for the one
// already queued.
int PostDiagTick();
// Process request 23.
void DiagHandler();
// Adds seconds to the service timer; the new service count. A limit of 0 (which no
// host can set, but a damaged settings file can hold) switches the timer off: the
// count stays 0 and nothing becomes due.
uint16_t ServiceTimer(uint32_t seconds);
// Adds seconds to the lifetime; the new seconds within the hour.
uint32_t LifeTimeTimer(uint32_t seconds);
// The service message to every enabled port when due (and enabled); clears the due mark.
void SendWarningMsgs();
// Outputs in diagnostic mode with the service option follow the due mark for one tick;
// clears the mark.
void DiagRelayControl();
void InitDiagVars();
// The service count and seconds back to 0 (K409 changed).
void ClearServiceCounters();

// Installs request 23 and the counters' hooks of the settings and the K-command apply
// path. Once at start, before the settings load.
void sysDiagInstall();
