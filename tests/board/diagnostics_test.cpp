// The diagnostics tick on the virtual clock: the process task, the one-second timer
// and the service message as the hosts receive it (captured on the WebSocket command
// port), the diagnostic outputs, the lifetime hours and the lens temperature.
#include "vx_test.h"

#include <gtest/gtest.h>

#include <tickLib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/app_io.h"
#include "board/diagnostics.h"
#include "focus/focus_model.h"
#include "focus/lens_control.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/transmit.h"
#include "runtime/app_timers.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/ram_para.h"
#include "settings/settings_hooks.h"

namespace {

struct Sent {
    unsigned long tick;
    std::string text;
};
std::vector<Sent> gSent;
std::vector<std::pair<unsigned long, int>> gOut1;   // output 1's level changes
int gHandled;                                      // requests 23 served
std::vector<uint32_t> gSecondsPerRequest;

int captureWs(int length, const uint8_t* data, uint8_t) {
    gSent.push_back({static_cast<unsigned long>(tickGet()), std::string(reinterpret_cast<const char*>(data), length)});
    return length;
}

void captureOutput(uint32_t bit, int on) {
    if (bit == FB_STATUS_OUT1) gOut1.push_back({static_cast<unsigned long>(tickGet()), on});
}

void countedDiag(UNSIGNED) {
    ++gHandled;
    gSecondsPerRequest.push_back(gDiagVars.pendingSeconds);
    DiagHandler();
}

class DiagnosticsTest : public vxtest::VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        gSent.clear();
        gOut1.clear();
        gHandled = 0;
        gSecondsPerRequest.clear();
        std::memset(&gRamPara, 0, sizeof gRamPara);
        gRamPara.serviceMsgStatus = 1;
        std::strcpy(gRamPara.serviceMessage, "SERVICE");
        gRamPara.serviceThreshold = 60;
        // Output 1 is a diagnostic output with the service option, latched (no pulse
        // timer of its own): its level shows the relay mark of each tick.
        gRamPara.output[0].outputOn = OUTPUT_MODE_DIAGNOSTIC;
        gRamPara.output[0].outputMode = 1;
        gRamPara.output[0].serviceOut = 1;
        bMainPortAllowed = b422PortAllowed = bUSBPortAllowed = bEthPortAllowed = 0;
        bWebSocketAllowed = 1;
        gHostTxServices.wsKcmd = captureWs;
        gIndIOSetDeviceStatus = captureOutput;
        InitDiagVars();
    }
    void TearDown() override {
        gHostTxServices = HOST_TX_SERVICES{};
        gIndIOSetDeviceStatus = nullptr;
        VirtualClockTest::TearDown();
    }

    // The process task and the tick as the start creates them; the tick's first second
    // ends 1,000 ticks after this.
    void start() {
        char error[128] = {};
        ASSERT_EQ(InitProcess_OS(error), 0) << error;
        sysDiagInstall();
        gProcessReqTable[PRC_DIAG_TICK].work = countedDiag;
        ASSERT_EQ(InitDiag_OS(error), 0) << error;
        TASK_Resume(&task_process);
        InitDiagTick();
    }
    // Lets `seconds` ticks of the diagnostics pass (half a second into the next).
    void runFor(unsigned seconds) { taskDelay(static_cast<int>(seconds * 1000)); }
    std::vector<unsigned long> sentSeconds(unsigned long t0) const {
        std::vector<unsigned long> s;
        for (const Sent& m : gSent) s.push_back((m.tick - t0 + 500) / 1000);
        return s;
    }
};

TEST_F(DiagnosticsTest, SecondsOfABusyProcessTaskAreHandledByOneRequest) {
    runTask(100, [&] {
        start();
        taskDelay(500);
        // The process task is busy (the mutex is held, as by a read cycle) with another
        // request queued before the first tick.
        SEM_Obtain(&sem_process, 1);
        PostProcessReq(24, 0, 0);
        runFor(5);
        EXPECT_EQ(gHandled, 0);
        EXPECT_EQ(gDiagVars.pendingSeconds, 5);
        EXPECT_EQ(lQUE_HowManyMsgs(&que_process), 1);   // the one request 23
        SEM_Release(&sem_process);
        ASSERT_TRUE(waitFor([] { return gHandled == 1; }));
        EXPECT_EQ(gSecondsPerRequest, (std::vector<uint32_t>{5}));
        EXPECT_EQ(gDiagVars.lifetimeSeconds, 5u);
        // Then one request a second again.
        runFor(3);
        EXPECT_EQ(gSecondsPerRequest, (std::vector<uint32_t>{5, 1, 1, 1}));
        EXPECT_EQ(gDiagVars.lifetimeSeconds, 8u);
    });
}

TEST_F(DiagnosticsTest, ServiceMessageComesOnceAnIntervalAndPulsesTheDiagnosticOutputForOneTick) {
    struct Case {
        const char* what;
        uint16_t limit;
        uint8_t minutes;
        unsigned run;                         // seconds
        std::vector<unsigned long> messages;  // seconds after the start
    };
    const Case kCases[] = {
        {"60 seconds", 60, 0, 130, {60, 120}},
        {"2 minutes", 2, 1, 250, {120, 240}},
        {"1 second", 1, 0, 3, {1, 2, 3}},
    };
    runTask(100, [&] {
        start();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            gRamPara.serviceThreshold = c.limit;
            gRamPara.serviceThresholdRes = c.minutes;
            InitDiagVars();
            gSent.clear();
            gOut1.clear();
            InitDiagTick();   // the seconds count from here
            unsigned long t0 = tickGet();
            runFor(c.run);
            taskDelay(500);
            NU_Control_Timer(&apptmr_diagnostic, NU_DISABLE_TIMER);
            EXPECT_EQ(sentSeconds(t0), c.messages);
            for (const Sent& m : gSent) EXPECT_EQ(m.text, "SERVICE");
            // Output 1 is on for the tick of each message and off at the next one.
            std::vector<std::pair<unsigned long, int>> on;
            for (auto [tick, level] : gOut1) on.push_back({(tick - t0 + 500) / 1000, level});
            std::vector<std::pair<unsigned long, int>> want;
            for (unsigned long s = 1; s <= c.run; ++s) {
                bool due = false;
                for (unsigned long m : c.messages) due = due || m == s;
                want.push_back({s, due ? 1 : 0});
            }
            EXPECT_EQ(on, want);
            EXPECT_EQ(gDiagVars.serviceCount, c.minutes ? (c.run / 60) % c.limit : c.run % c.limit);
        }
    });
}

TEST_F(DiagnosticsTest, NoMessageWhenDisabledOrWithALimitOfZero) {
    runTask(100, [&] {
        gRamPara.serviceThreshold = 0;   // a damaged settings file; no host can set it
        start();
        runFor(5);
        EXPECT_TRUE(gSent.empty());
        EXPECT_EQ(gDiagVars.serviceCount, 0);
        EXPECT_EQ(gDiagVars.lifetimeSeconds, 5u);   // the lifetime runs on
        gRamPara.serviceThreshold = 2;
        gRamPara.serviceMsgStatus = 0;
        runFor(4);
        EXPECT_TRUE(gSent.empty());
        // The output still pulses: only the message is switched off.
        int pulses = 0;
        for (auto [tick, level] : gOut1) pulses += level;
        EXPECT_EQ(pulses, 2);
    });
}

TEST_F(DiagnosticsTest, LifetimeHoursCarryWholeHoursAndKeepTheRest) {
    runTask(100, [&] {
        // One second short of a full hour, then two seconds.
        gDiagVars.lifetimeHours = 7;
        gDiagVars.lifetimeSeconds = 3599;
        EXPECT_EQ(LifeTimeTimer(2), 1u);
        EXPECT_EQ(gDiagVars.lifetimeHours, 8u);
        EXPECT_EQ(LifeTimeTimer(7200 + 5), 6u);
        EXPECT_EQ(gDiagVars.lifetimeHours, 10u);

        // On the running tick: an hour and two seconds of operation.
        InitDiagVars();
        gRamPara.serviceMsgStatus = 0;
        start();
        runFor(3602);
        EXPECT_EQ(gDiagVars.lifetimeHours, 1u);
        EXPECT_EQ(gDiagVars.lifetimeSeconds, 2u);
    });
}

TEST_F(DiagnosticsTest, KeepingTheServiceSettingsRestartsTheIntervalAndASoftResetKeepsTheCounts) {
    runTask(100, [&] {
        start();
        runFor(50);
        EXPECT_EQ(gDiagVars.serviceCount, 50);
        // K409 changed: the interval starts again.
        ClearServiceCounters();
        unsigned long t0 = tickGet();
        runFor(61);
        EXPECT_EQ(sentSeconds(t0), (std::vector<unsigned long>{60}));
        // A soft reset counts itself and leaves the lifetime running; a power-up clears.
        gSettingsServices.addSoftRestart(1);
        gSettingsServices.addSoftRestart(1);
        EXPECT_EQ(gDiagVars.softRestarts, 2);
        EXPECT_EQ(gDiagVars.lifetimeSeconds, 111u);
        gSettingsServices.clearDiagVars();
        EXPECT_EQ(gDiagVars.lifetimeSeconds, 0u);
        EXPECT_EQ(gDiagVars.softRestarts, 0);
    });
}

TEST_F(DiagnosticsTest, EveryTickFeedsTheLensTemperatureToTheFocusModel) {
    runTask(100, [&] {
        start();
        FocusControlSystem.lensTemperature = -100;
        runFor(1);
        EXPECT_EQ(FocusControlSystem.lensTemperature, GetLensTemperture());
        FocusControlSystem.lensTemperature = -100;
        runFor(1);
        EXPECT_EQ(FocusControlSystem.lensTemperature, GetLensTemperture());
    });
}

}  // namespace
