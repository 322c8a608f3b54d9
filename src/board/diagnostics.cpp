/*
 * Counts service and lifetime time from a periodic timer and raises the service warning and relay
 * output when the interval is reached. The timer entry only adds to a pending count and posts a
 * request; DiagHandler later takes all pending seconds at once, so a late run loses no time below
 * the cap. ServiceTimer sets the due flags, and SendWarningMsgs and DiagRelayControl consume them,
 * so it has to run first. sysDiagInstall connects the handler and the settings hooks.
 */
#include "board/diagnostics.h"

#include <intLib.h>

#include <cstdio>
#include <cstring>

#include "acquisition/app_io.h"
#include "commands/kcmd_apply.h"
#include "focus/lens_control.h"
#include "hostports/host_ports.h"
#include "hostports/transmit.h"
#include "runtime/app_timers.h"
#include "runtime/process_task.h"
#include "settings/ram_para.h"
#include "settings/settings_hooks.h"

DIAG_VARS gDiagVars;

namespace {

constexpr UNSIGNED kTickPeriod = 1000;
constexpr uint8_t kWarningPorts[] = {MAIN_PORT, RS422_PORT, USB_PORT};

// A delta of 0 clears the count; any other value is added to it.
void softRestart(int delta) { gDiagVars.softRestarts = delta ? static_cast<uint16_t>(gDiagVars.softRestarts + delta) : 0; }

}  // namespace

STATUS InitDiag_OS(char* error) {
    // Created stopped; InitDiagTick is what sets it running.
    STATUS s = NU_Create_Timer(&apptmr_diagnostic, "tmr_Diag", entry_HISR_Diag_timer, 0, kTickPeriod, kTickPeriod,
                               NU_DISABLE_TIMER);
    if (s != NU_SUCCESS && error) std::sprintf(error, "Failed Diag Timer %d.\r\n", static_cast<int>(s));
    return s;
}

void InitDiagTick() {
    // After a failed creation group the timer does not exist: no tick then.
    if (apptmr_diagnostic.wd == WDOG_ID{}) return;
    NU_Control_Timer(&apptmr_diagnostic, NU_DISABLE_TIMER);
    NU_Reset_Timer(&apptmr_diagnostic, entry_HISR_Diag_timer, kTickPeriod, kTickPeriod, NU_ENABLE_TIMER);
}

void entry_HISR_Diag_timer(UNSIGNED) {
    InitDiagTick();
    PostDiagTick();
}

int PostDiagTick() {
    int key = intLock();
    uint16_t before = gDiagVars.pendingSeconds;
    if (gDiagVars.pendingSeconds < DIAG_PENDING_MAX) ++gDiagVars.pendingSeconds;
    intUnlock(key);
    // A count of 0 before this tick means DiagHandler has already taken the earlier seconds, so a
    // new request is needed. With seconds still pending, another is posted only when
    // prc_CmdPrcEmpty() is true, which keeps ticks from piling up requests.
    if (before == 0 || prc_CmdPrcEmpty()) {
        PostProcessReq(PRC_DIAG_TICK, 0, 0);
        return 1;
    }
    return 0;   // the request already queued takes these seconds too
}

void DiagHandler() {
    // Read and cleared under one interrupt lock; a tick falling between the two steps would
    // otherwise be lost.
    int key = intLock();
    uint32_t seconds = gDiagVars.pendingSeconds;
    gDiagVars.pendingSeconds = 0;
    intUnlock(key);
    PostTempToFocus(GetLensTemperture());
    ServiceTimer(seconds);
    LifeTimeTimer(seconds);
    SendWarningMsgs();
    DiagRelayControl();
}

uint16_t ServiceTimer(uint32_t seconds) {
    const uint16_t limit = gRamPara.serviceThreshold;
    if (limit == 0) {
        gDiagVars.serviceCount = 0;
        gDiagVars.serviceSeconds = 0;
        return 0;
    }
    uint32_t count = gDiagVars.serviceCount;
    if (gRamPara.serviceThresholdRes) {
        // In minute resolution the remainder is carried over: 50 stored seconds plus 75 new ones
        // make 125, which adds 2 minutes and keeps 5 seconds.
        uint32_t s = gDiagVars.serviceSeconds + seconds;
        count += s / 60;
        gDiagVars.serviceSeconds = static_cast<uint16_t>(s % 60);
    } else {
        count += seconds;
    }
    if (count >= limit) {
        gDiagVars.warningDue = 1;
        gDiagVars.relayDue = 1;
        // With a limit of 100, a count of 98 plus 5 gives 103 and leaves 3.
        count %= limit;   // the next interval starts with the overshoot
    }
    gDiagVars.serviceCount = static_cast<uint16_t>(count);
    return gDiagVars.serviceCount;
}

uint32_t LifeTimeTimer(uint32_t seconds) {
    uint32_t s = gDiagVars.lifetimeSeconds + seconds;
    gDiagVars.lifetimeHours += s / 3600;
    gDiagVars.lifetimeSeconds = s % 3600;
    return gDiagVars.lifetimeSeconds;
}

void SendWarningMsgs() {
    if (gDiagVars.warningDue && gRamPara.serviceMsgStatus) {
        // All three ports are claimed before the shared format buffer is touched and released only
        // after its length is back to 0.
        for (uint8_t port : kWarningPorts) GetTxPermission(port);
        // The length is bounded by the array, so a message that fills it without a closing zero is
        // still read correctly.
        size_t n = strnlen(gRamPara.serviceMessage, sizeof gRamPara.serviceMessage);
        if (gFormatedDataLength + n <= FORMAT_BUF_SIZE) {
            std::memcpy(gbFormatedDataBuf + gFormatedDataLength, gRamPara.serviceMessage, n);
            gFormatedDataLength = static_cast<uint16_t>(gFormatedDataLength + n);
        }
        SendSystemData(gFormatedDataLength, gbFormatedDataBuf);
        gFormatedDataLength = 0;
        for (uint8_t port : kWarningPorts) AllowTx(port);
    }
    // Cleared even when messages are switched off, so switching them on later does not send an old
    // warning.
    gDiagVars.warningDue = 0;
}

void DiagRelayControl() {
    for (int j = 0; j < 3; ++j) {
        const OUTPUT_BLOCK& o = gRamPara.output[j];
        if (o.outputOn != OUTPUT_MODE_DIAGNOSTIC) continue;
        LogicOut(j, o.serviceOut && gDiagVars.relayDue ? 1 : 0);
    }
    // Cleared after all outputs have seen it. The next pass then writes 0, so the output stays on
    // for one handler interval.
    gDiagVars.relayDue = 0;
}

// Clears the lifetime and pending seconds too, unlike ClearServiceCounters, which restarts only
// the service interval.
void InitDiagVars() { std::memset(&gDiagVars, 0, sizeof gDiagVars); }

void ClearServiceCounters() {
    gDiagVars.serviceCount = 0;
    gDiagVars.serviceSeconds = 0;
}

void sysDiagInstall() {
    gProcessReqTable[PRC_DIAG_TICK].work = [](UNSIGNED) { DiagHandler(); };
    gSettingsServices.clearDiagVars = InitDiagVars;
    gSettingsServices.addSoftRestart = softRestart;
    gKCmdApplyServices.clearServiceCounters = ClearServiceCounters;
}
