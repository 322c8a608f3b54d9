/*
 * Runs the tests selected in SelfTestInfo in a fixed order, combines their results and ends in a
 * soft reset, and supplies the console and single-frame capture that the tests share. Text goes
 * out under the port's transmit permission, and keys are taken by moving wReadIndex of the hold
 * port's ring towards wWriteIndex. A prompt sends its text first and then clears the ring, so that
 * only a later key answers it. Loops that wait for a key delay and kick the watchdog on each pass.
 */
#include "focus/self_test.h"

#include <taskLib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "commands/kcmd_table.h"
#include "commands/std_ops.h"
#include "focus/factory_focus.h"
#include "focus/illum_calibration.h"
#include "focus/sensor_tests.h"
#include "focus/white_balance.h"
#include "hostports/host_ports.h"
#include "hostports/transmit.h"
#include "images/image_dirs.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "runtime/sw_watchdog.h"

uint8_t gbSelfTest;
uint8_t gFakeKeyStroke;
uint8_t SysHasRstForFocusBurn;

namespace {

constexpr UNSIGNED kAbortEvent = 0x20;
constexpr uint8_t kEnter = 13, kEscape = 27, kExitKey = 'X';
constexpr const char* kSeparator = "\n\r---------------------------------------------------\r\n";
// A frame is at most the longest exposure and its read-out; the grabber itself gives up
// on a frame after 800 ticks, so a record that is not back by then never comes.
constexpr UNSIGNED kFrameWaitTicks = 3000;

// The hold port's receive record, or null when keys cannot come from anywhere.
PORT_STRUCT* keyPort() {
    int port = HoldCommPort;
    return port >= 0 && port < NUM_PORTS ? &gPort[port] : nullptr;
}

// The sum is formed as int, so it cannot wrap at 16 bits before the comparison; RX_RING_SIZE - 1
// is followed by 0.
uint16_t nextIndex(uint16_t i) { return static_cast<uint16_t>(i + 1 >= RX_RING_SIZE ? 0 : i + 1); }

// Takes keys until `key` was taken (1) or the ring is empty (0).
int takeUntil(PORT_STRUCT& p, uint8_t key) {
    // The index moves on before the comparison, so the wanted key is consumed too and later ones
    // stay: with 'a', 13, 'b' waiting, a search for 13 returns 1 and leaves 'b'.
    while (p.wReadIndex != p.wWriteIndex) {
        uint8_t c = p.abRing[p.wReadIndex];
        p.wReadIndex = nextIndex(p.wReadIndex);
        if (c == key) return 1;
    }
    return 0;
}

int runSelected() {
    const uint8_t* s = SelfTestInfo;
    // The selector byte only seeds the result: 0 starts it at 0, and any other value is
    // overwritten by PeakFocusDACFind's return below, so a selection does not count as a failure.
    int result = s[ST_FOCUS_DAC_FIND];
    bool first = true;
    auto announce = [&first] {
        TestMessageOut(first ? "\r\nLocate Peak Focus DAC and Voltage\r\n" : kSeparator);
        first = false;
    };
    if (s[ST_FOCUS_DAC_FIND]) {
        announce();
        result = PeakFocusDACFind();
    }
    if (s[ST_DISTANCE_CURVE] == 1) {
        announce();
        // OR neither stops the later tests after a failure nor lets their success hide it: dirt 16
        // and cluster 32 give 48, and SelfTest reports any non-zero value as failed.
        result |= doFocusNormalize();
    }
    if (s[ST_ILLUM] == 1) {
        announce();
        result |= IllumCalibrate();
    }
    if (s[ST_FOCUS_LOOP]) {
        announce();
        result |= FocusSetupLoop(s[ST_FOCUS_LOOP]);
    }
    if (s[ST_DIRT]) {
        announce();
        result |= SensorDirtTest(s[ST_DIRT]);
    }
    if (s[ST_WHITE_BALANCE] == 1) {
        announce();
        result |= WhiteBalanceCalibrate(1, 0, 0, 0);
    }
    if (s[ST_FOV] == 1) {
        announce();
        result |= SensorFOVValidate();
    }
    if (s[ST_CLUSTER]) {
        announce();
        result |= DoClusterTest(s[ST_CLUSTER]);
    }
    return result;
}

}  // namespace

int SelfTest() {
    ResetStoredImages();
    gbSelfTest = 1;
    TestMessageOut("\n\r               FACTORY SETUP/SELFTEST\r\n");
    int result = runSelected();

    NeedKickDogTime();
    // runSelected reads the selection in place while the tests run, so it may be cleared only
    // after that call has returned.
    std::memset(SelfTestInfo, 0, sizeof SelfTestInfo);
    std::memset(gSelfTestArgs, 0, sizeof gSelfTestArgs);

    TestMessageOut(kSeparator);
    TestMessageOut("\n\rEnd of Factory Setup/Selftest.....");
    TestMessageOut(result ? "RESULT: =  FAILED" : "RESULT: =  PASSED");
    TestMessageOut("\n\rPress ENTER to exit Factory Setup/Selftest");
    // Only a key pressed after the prompt ends the run.
    if (keyPort()) ClearRXHistory();
    while (!HitReturn()) {
    }
    TestMessageOut("\n\rResuming Normal Operation\n\r");
    gbSelfTest = 0;
    FlushComm();
    taskDelay(100);
    SoftReset(result ? 2 : 11);
    return 0;
}

int SendTextToPort(int port, const char* text) {
    if (!text) return 0;
    if (port < 0 || port >= PAST_KNOWN_PORT_INDEX) {
        int n = std::printf("%s", text);
        std::fflush(stdout);
        return n;
    }
    NeedKickDogTime();
    auto p = static_cast<uint8_t>(port);
    GetTxPermission(p);
    // The result is held so that AllowTx runs before the return, whatever the send gave; the
    // permission taken above must be handed back.
    int result = SendRequestData(static_cast<int>(std::strlen(text)), reinterpret_cast<const uint8_t*>(text), p, 0);
    AllowTx(p);
    return result;
}

int SendTextToPortv(int port, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    return SendTextToPort(port, text);
}

int TestMessageOut(const char* text) { return SendTextToPort(HoldCommPort, text); }

int TestMessagef(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = SendTextToPortv(HoldCommPort, format, args);
    va_end(args);
    return result;
}

int HitReturn() {
    // The delay comes before every exit, even without a port or with a faked key, so a polling
    // loop gives up the processor on each pass.
    taskDelay(10);
    PORT_STRUCT* p = keyPort();
    if (!p || gFakeKeyStroke) return 1;
    NeedKickDogTime();
    return takeUntil(*p, kEnter);
}

int ESC_key() {
    PORT_STRUCT* p = keyPort();
    if (!p) return kEscape;
    NeedKickDogTime();
    return takeUntil(*p, kEscape);
}

int SelftestDetectAbort() {
    UNSIGNED got = 0;
    return ReadEventFlags(&event_reader, kAbortEvent, &got, 3, 0) ? 1 : 0;
}

uint8_t SelfTestGetNextCharacter() {
    PORT_STRUCT* p = keyPort();
    if (!p) return kEnter;
    uint8_t c = p->abRing[p->wReadIndex];
    if (p->wReadIndex != p->wWriteIndex) p->wReadIndex = nextIndex(p->wReadIndex);
    return c;
}

void ClearRXHistory() {
    if (PORT_STRUCT* p = keyPort()) p->wReadIndex = p->wWriteIndex;
}

uint8_t WaitForNewKey() {
    PORT_STRUCT* p = keyPort();
    if (!p) return kExitKey;
    // The next byte lands at the write index, so abRing[noted] is the first new key even when
    // several arrive during one delay.
    uint16_t noted = p->wWriteIndex;
    while (p->wWriteIndex == noted) {
        if (SelftestDetectAbort()) return kExitKey;
        NeedKickDogTime();
        taskDelay(200);
    }
    return p->abRing[noted];
}

stImageInfo* GetNewImage(uint8_t resetType) {
    fgrab_PrimeCamera(0);
    fgrab_reset(resetType);
    fgrab_AllQueAvailable();
    if (fgrab_capture(1) == 0) return nullptr;
    stImageInfo* image = nullptr;
    if (!qReceiveTimeout(&que_ImageRecord, &image, NU_PTR_WORDS, kFrameWaitTicks) || !image ||
        fgrab_IsToken(image))
        return nullptr;
    // The record goes back before captureFailed is tested, so a failed frame does not shrink the
    // pool.
    fgrab_QueuePost(&que_ImageAvail, image);
    return image->captureFailed ? nullptr : image;
}

long ThreadMe(void* entry, const char* name, int priority) {
    if (!entry) return -1;
    TASK_ID id = taskSpawn(const_cast<char*>(name), priority == 0 ? 90 : priority, 0x01000100, 40960,
                           reinterpret_cast<FUNCPTR>(entry), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9);
    return id == TASK_ID_ERROR ? -1 : reinterpret_cast<long>(id);
}

int SetDebugPortFromShell(int port) {
    // Kept as a signed byte, so 300 becomes 44 while the caller still gets 300 back; -1 selects
    // the local console.
    HoldCommPort = static_cast<int8_t>(port);
    return port;
}

int PressReturn() {
    gFakeKeyStroke = 1;
    return 1;
}

int Setup_ForcusBurnIn() {
    SysHasRstForFocusBurn = 1;
    return 1;
}

// Only the low byte counts, taken as signed: 200 gives -56.
int OutputLpMsg(int n) { return static_cast<int8_t>(n); }

int nothingtodohere() { return 0; }

void SelfTestInstall() {
    gProcessReqTable[PRC_SELFTEST].work = [](UNSIGNED) { SelfTest(); };
}
