/*
 * Turns one free-running microsecond counter into three independent one-shot timers, and paces
 * rapid frame capture with the second of them. A start stores a routine, sets a compare value
 * ahead of the counter and enables its interrupt; tmrISR acknowledges the event, disarms the
 * channel and calls the routine, which may start the channel again. trig_RapidTimer and
 * entry_HISR_RapidCapture alternate in this way, counting frames in gReadCycleInfo and posting
 * capture requests to the reader. timer_init must run first. The interrupt-enable shadow is shared
 * by all channels, so it is changed with interrupts locked.
 */
#include "acquisition/gpt_timer.h"

#include <intLib.h>
#include <logLib.h>

#include "board/gpio.h"
#include "hw/bus.h"
#include "reader/read_cycle.h"
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"
#include "settings/ram_para.h"

namespace {

constexpr uint32_t GPT_CR = GPT_BASE + 0x00, GPT_PR = GPT_BASE + 0x04, GPT_SR = GPT_BASE + 0x08,
                   GPT_IR = GPT_BASE + 0x0C, GPT_OCR1 = GPT_BASE + 0x10, GPT_OCR2 = GPT_BASE + 0x14,
                   GPT_OCR3 = GPT_BASE + 0x18, GPT_ICR1 = GPT_BASE + 0x1C, GPT_ICR2 = GPT_BASE + 0x20,
                   GPT_CNT = GPT_BASE + 0x24;

constexpr uint32_t CR_EN = 1u << 0, CR_ENMOD = 1u << 1, CR_DBGEN = 1u << 2, CR_WAITEN = 1u << 3,
                   CR_STOPEN = 1u << 5, CR_CLKSRC_MASK = 7u << 6, CR_CLKSRC_HFREF = 2u << 6,
                   CR_FRR = 1u << 9, CR_SWR = 1u << 15, CR_IM_MASK = 0xFu << 16, CR_OM_MASK = 0x1FFu << 20,
                   CR_FO_MASK = 7u << 29;
constexpr uint32_t kAllStatus = 0x3F;
constexpr uint32_t kEventCaptureRequest = 0x200;

// Per-channel compare register and diagnostic counters. `entryDepth` is nonzero while a start is
// in progress, `reentry` counts starts that found another one under way, and `globalSave` counts
// compares that had to be set again because the counter had already passed them.
struct Channel {
    const char* name;
    uint32_t ocr;
    int* entryDepth;
    int* reentry;
    int* globalSave;
};

const Channel kChannels[3] = {
    {"start_TriggerFilterTimer", GPT_OCR1, &trigFilterEntryDepth, &trigFilterReentryCounterTrig, &trigFilterGlobalSave},
    {"start_RapidTimer", GPT_OCR2, &rapidTimerEntryDepth, &rapidTimerReentryCounter, &rapidTimerGlobalSave},
    {"start_StrobeTimer", GPT_OCR3, &strobeTimerEntryDepth, &strobeTimerReentryCounter, &strobeTimerGlobalSave},
};

void trace(const char* fmt, long a = 0, long b = 0, long c = 0, long d = 0) {
    if (g_DebugVessimoHWTimer) logMsg(fmt, a, b, c, d, 0, 0);
}

// Also refreshes the _GPT_SR shadow, which the traces print.
uint32_t readSR() { return _GPT_SR = hwRead32(GPT_SR); }

// Disables the channel's compare interrupt, then clears an event already latched, so a later start
// does not fire at once on an old match. The stored routine and argument stay in place.
void disarm(unsigned n) {
    uint32_t bit = 1u << n;
    int key = intLock();
    _GPT_IR &= ~bit;
    hwWrite32(GPT_IR, _GPT_IR);
    trace("%s,%d,_GPT_IR=0x%X\n", reinterpret_cast<long>(__func__), __LINE__, static_cast<long>(_GPT_IR));
    if (readSR() & bit) {
        // Status bits are cleared by writing 1, so writing this single bit leaves the other
        // channels' events pending.
        hwWrite32(GPT_SR, bit);
        readSR();
    }
    intUnlock(key);
}

// Common start for the three channels; `n` must be 0 to 2. A start replaces whatever the channel
// was waiting for.
void arm(unsigned n, uint32_t ticks, GPT_CALLBACK routine, long argument) {
    const Channel& ch = kChannels[n];
    if ((*ch.entryDepth)++ != 0) ++*ch.reentry;
    disarm(n);
    if (n == 1) gReadCycleInfo.bRapidTimerActive = 0;
    if (ticks == 0) {
        // With zero ticks the routine runs right here in the caller's context, before the start
        // returns, and nothing is armed. If it starts the same channel again, that counts as a
        // reentry, because the depth is still raised.
        if (routine != nullptr) routine(argument);
        --*ch.entryDepth;
        return;
    }
    uint32_t bit = 1u << n;
    int key = intLock();
    // The routine must be in place before the interrupt can see the compare.
    gptTmrCallBack[n] = routine;
    gptTmrCallBackArg[n] = argument;
    for (;;) {
        uint32_t c0 = hwRead32(GPT_CNT);
        // With c0 = 1000 and 50 ticks the compare is 1049. Near the wrap, c0 = 0xFFFFFFF0 and 32
        // ticks give 0x0000000F; a second reading of 5 is 21 counts later, which is below 32, so
        // the compare is accepted.
        uint32_t compare = c0 + ticks - 1;
        hwWrite32(ch.ocr, compare);
        uint32_t c = hwRead32(GPT_CNT);
        // Still ahead while fewer than `ticks` counts have passed since c0; counted modulo
        // 2^32, so a compare or a count that wrapped is judged the same way.
        bool ahead = static_cast<uint32_t>(c - c0) < ticks;
        trace("%s,%d,gpt_cnt=%u\n", reinterpret_cast<long>(ch.name), __LINE__, static_cast<long>(c));
        if (ahead) break;
        // The counter overtook the compare, which would then not match until a full wrap later, so
        // it is set again from a fresh count.
        ++*ch.globalSave;
    }
    _GPT_IR |= bit;
    hwWrite32(GPT_IR, _GPT_IR);
    // Set before interrupts are unlocked; otherwise the handler could clear the flag first and
    // this line would leave it set with no timer running.
    if (n == 1) gReadCycleInfo.bRapidTimerActive = 1;
    trace("%s,%d,_GPT_IR=0x%X\n", reinterpret_cast<long>(ch.name), __LINE__, static_cast<long>(_GPT_IR));
    intUnlock(key);
    --*ch.entryDepth;
}

void initChannel(unsigned n) {
    int key = intLock();
    // Clears the channel's force-output bit, 29 to 31 for channels 0 to 2, and refreshes the
    // control shadow from the register.
    _GPT_CR = hwRead32(GPT_CR) & ~(1u << (29 + n));
    hwWrite32(GPT_CR, _GPT_CR);
    intUnlock(key);
    disarm(n);
}

// The routines in place until a start installs its own: each says it was not expected.
void tmr_out1(long) { logMsg("%s,%d\n", reinterpret_cast<long>("tmr_out1"), __LINE__, 0, 0, 0, 0); disarm(0); }
void tmr_out2(long) { logMsg("%s,%d\n", reinterpret_cast<long>("tmr_out2"), __LINE__, 0, 0, 0, 0); disarm(1); }
void tmr_out3(long) { logMsg("%s,%d\n", reinterpret_cast<long>("tmr_out3"), __LINE__, 0, 0, 0, 0); disarm(2); }
// For table slots 3 to 5, whose interrupts are not enabled by the starts here.
void noSupport(const char* name) {
    logMsg("%s,%d,NO Support on Vessimo HW\n", reinterpret_cast<long>(name), __LINE__, 0, 0, 0, 0);
}
void tmr_in1(long) { noSupport("tmr_in1"); }
void tmr_in2(long) { noSupport("tmr_in2"); }
void tmr_rov(long) { noSupport("tmr_rov"); }

// Pin-toggle test of one channel: half period in ticks, full pulses left, level.
struct GPT_TEST { uint32_t period; int remaining; int level; };
GPT_TEST GPT_trigFilterTest, GPT_rapidCapTest, GPT_strobeTest;
constexpr int kTestPins[3] = {180, 150, 177};
GPT_TEST* const kTests[3] = {&GPT_trigFilterTest, &GPT_rapidCapTest, &GPT_strobeTest};

// A pulse is counted at its falling edge. The test begins with the pin high, so a count of 2 takes
// three calls: low (1 left), high, low (0 left). The pin ends low and the channel is not armed
// again.
void testToggle(long channel) {
    GPT_TEST& t = *kTests[channel];
    int pin = kTestPins[channel];
    if (t.level) { ClrGpioPin(pin); t.level = 0; --t.remaining; }
    else { SetGpioPin(pin); t.level = 1; }
    if (t.remaining > 0) arm(static_cast<unsigned>(channel), t.period, testToggle, channel);
}

int testTimer(unsigned channel, int halfPeriod, int count) {
    if (halfPeriod <= 0 || count <= 0) return -1;
    GPT_TEST& t = *kTests[channel];
    // Level 1 matches the pin, which is driven high just below; the first toggle must therefore be
    // a falling one.
    t = {static_cast<uint32_t>(halfPeriod), count, 1};
    SetPinDirection(kTestPins[channel], 2);
    SetGpioPin(kTestPins[channel]);
    arm(channel, t.period, testToggle, static_cast<long>(channel));
    return 0;
}

}  // namespace

uint32_t _GPT_CR, _GPT_IR, _GPT_SR;
// Indexed by status bit number: three compares, two captures and the counter rollover. Starts
// overwrite the first three slots.
GPT_CALLBACK gptTmrCallBack[6] = {tmr_out1, tmr_out2, tmr_out3, tmr_in1, tmr_in2, tmr_rov};
long gptTmrCallBackArg[6];
int rapidTimerEntryDepth, strobeTimerEntryDepth, trigFilterEntryDepth;
int rapidTimerReentryCounter, strobeTimerReentryCounter, trigFilterReentryCounterTrig;
int rapidTimerGlobalSave, strobeTimerGlobalSave, trigFilterGlobalSave;
int g_DebugVessimoHWTimer;
// Nonzero makes tmrISR log every enabled event and dump the timer registers.
int printTmrISRstat;

// Brings the timer up from any state: counter stopped and interrupts masked first, then a software
// reset, then the clock setup while the counter is still disabled. Returns -1 if the handler
// cannot be connected; the counter runs by then, but the interrupt line is not enabled here.
int timer_init() {
    int key = intLock();
    _GPT_CR = hwRead32(GPT_CR) & ~CR_EN;
    hwWrite32(GPT_CR, _GPT_CR);
    _GPT_IR = 0;
    hwWrite32(GPT_IR, 0);
    _GPT_CR &= ~(CR_OM_MASK | CR_IM_MASK | CR_FO_MASK);
    hwWrite32(GPT_CR, _GPT_CR);
    hwWrite32(GPT_CR, _GPT_CR | CR_SWR);
    _GPT_CR = hwRead32(GPT_CR);   // the reset bit clears itself
    // CR_FRR keeps the counter running through a compare. Without it a match on the first channel
    // would restart the count that the other two depend on.
    _GPT_CR = (_GPT_CR & ~CR_CLKSRC_MASK) | CR_ENMOD | CR_FRR | CR_DBGEN | CR_STOPEN | CR_WAITEN | CR_CLKSRC_HFREF;
    hwWrite32(GPT_CR, _GPT_CR);
    hwWrite32(GPT_PR, 65);        // 66 MHz / 66: one tick per us
    _GPT_CR |= CR_EN;
    hwWrite32(GPT_CR, _GPT_CR);
    hwWrite32(GPT_IR, 0);
    // Drops all six latched events before the handler is connected.
    hwWrite32(GPT_SR, kAllStatus);
    readSR();
    intUnlock(key);
    intDisconnect(INUM_TO_IVEC(GPT_INT_NUM), reinterpret_cast<VOIDFUNCPTR>(&tmrISR), 0);   // at most one
    if (intConnect(INUM_TO_IVEC(GPT_INT_NUM), reinterpret_cast<VOIDFUNCPTR>(&tmrISR), 0) != OK) return -1;
    intEnable(GPT_INT_NUM);
    return 0;
}

void start_TriggerFilterTimer(uint32_t ticks, GPT_CALLBACK routine, long argument) { arm(0, ticks, routine, argument); }
void start_RapidTimer(uint32_t ticks, GPT_CALLBACK routine, long argument) { arm(1, ticks, routine, argument); }
void start_StrobeTimer(uint32_t ticks, GPT_CALLBACK routine, long argument) { arm(2, ticks, routine, argument); }
void stop_TriggerFilterTimer() { disarm(0); }
void stop_RapidTimer() {
    disarm(1);
    // trig_RapidTimer takes this flag to mean that a frame is still waiting for its delay, so it
    // has to fall with the timer.
    gReadCycleInfo.bRapidTimerActive = 0;
}
void stop_StrobeTimer() { disarm(2); }
void init_TriggerFilterTimer() { initChannel(0); }
void init_RapidTimer() {
    initChannel(1);
    gReadCycleInfo.bRapidTimerActive = 0;
}
void init_StrobeTimer() { initChannel(2); }

void reset_GPT_SR(uint32_t bits) {
    int key = intLock();
    trace("%s,%d,befr,_GPT_SR=0x%X, bit_field=0x%X\n", reinterpret_cast<long>(__func__), __LINE__,
          static_cast<long>(_GPT_SR), static_cast<long>(bits));
    hwWrite32(GPT_SR, bits);
    readSR();
    trace("%s,%d,aftr,_GPT_SR=0x%X, bit_field=0x%X\n", reinterpret_cast<long>(__func__), __LINE__,
          static_cast<long>(_GPT_SR), static_cast<long>(bits));
    intUnlock(key);
}

// The count wraps after 2^32 us, about 71.6 minutes, so measure intervals by unsigned subtraction.
uint32_t gptCount() { return hwRead32(GPT_CNT); }

// Serves all events found in one status reading, in bit order, so channels that expire together
// are handled in one interrupt.
void tmrISR(long) {
    trace("%s,%d\n", reinterpret_cast<long>(__func__), __LINE__);
    int key = intLock();
    uint32_t sr = readSR();
    uint32_t ir = _GPT_IR = hwRead32(GPT_IR);
    uint32_t cnt = hwRead32(GPT_CNT);
    uint32_t match[3] = {hwRead32(GPT_OCR1), hwRead32(GPT_OCR2), hwRead32(GPT_OCR3)};
    intUnlock(key);
    trace("%s,%d,GPT_SR=0x%X\n", reinterpret_cast<long>(__func__), __LINE__, static_cast<long>(sr));
    for (unsigned i = 0; i < 6; ++i) {
        uint32_t bit = 1u << i;
        if (!(sr & bit)) continue;
        // Acknowledged before the routine runs; clearing afterwards could erase the event of a
        // compare that the routine has just armed.
        reset_GPT_SR(bit);
        // An event latched while its interrupt was disabled is cleared without calling its
        // routine.
        if (!(ir & bit)) continue;
        if (printTmrISRstat) {
            logMsg("%s,%d,i=%d,gpt_sr=0x%X,curCnt=%u,matchCnt=%u\n Reg_after:\n", reinterpret_cast<long>(__func__),
                   __LINE__, static_cast<long>(i), static_cast<long>(sr), static_cast<long>(cnt),
                   static_cast<long>(i < 3 ? match[i] : 0));
            timerRegDump();
        }
        // A compare is single-shot: the channel is disarmed before its routine runs (which
        // may arm it again), so the free-running counter cannot fire it a second time.
        if (i < 3) {
            int k = intLock();
            _GPT_IR &= ~bit;
            hwWrite32(GPT_IR, _GPT_IR);
            intUnlock(k);
            // Must fall before the routine runs, as a set flag would make trig_RapidTimer count
            // and request a frame of its own.
            if (i == 1) gReadCycleInfo.bRapidTimerActive = 0;
        }
        if (gptTmrCallBack[i] != nullptr) gptTmrCallBack[i](gptTmrCallBackArg[i]);
    }
}

// Schedules the next frame of a read cycle. Returns 1 when a delay was started or a frame
// requested by the lower part, and 0 in continuous mode or when the frame count is reached.
int trig_RapidTimer() {
    if (gRamPara.captureMode == 1) return 0;   // continuous: the reader captures back to back
    trace("%s,%d,gReadCycleInfo.bRapidTimerActive=%d\n", reinterpret_cast<long>(__func__), __LINE__,
          gReadCycleInfo.bRapidTimerActive);
    // A frame still waiting for its delay is requested now instead, and counted, before the next
    // one is worked out.
    if (gReadCycleInfo.bRapidTimerActive) {
        stop_RapidTimer();
        ++gReadCycleInfo.lFramesRequested;
        SetEventFlags(&event_reader, kEventCaptureRequest, 4);
    }
    uint32_t n = gReadCycleInfo.lFramesRequested;
    uint32_t frames = gReadCycleParam.lFrames;
    uint32_t delay;
    // 255 means no frame limit: the first frame uses delay 0 and later ones delay 1, raised to at
    // least 3. That minimum also ends the recursion below, since it leads to a timer start.
    if (frames == 255) {
        delay = n == 0 ? gRamPara.frameDelay[0] : (gRamPara.frameDelay[1] > 3 ? gRamPara.frameDelay[1] : 3);
    } else if (n < frames) {
        // Frames from the eighth on share the last entry, index 7.
        delay = gRamPara.frameDelay[n < 7 ? n : 7];
    } else {
        return 0;
    }
    if (delay != 0 && !gReadCycleParam.bTriggeredCaptures) {
        // One delay unit is 32 ticks of 1 us, so a delay of 5 waits 160 us.
        start_RapidTimer(delay * 32, entry_HISR_RapidCapture, 0);
        return 1;
    }
    gReadCycleInfo.lFramesRequested = n + 1;
    SetEventFlags(&event_reader, kEventCaptureRequest, 4);
    // Goes on to the next frame until a nonzero delay starts the timer or the limit is reached.
    // With 3 frames and delays 0, 0, 5, two requests are posted at once and the third waits 160
    // us.
    if (!gReadCycleParam.bTriggeredCaptures) trig_RapidTimer();
    return 1;
}

void entry_HISR_RapidCapture(long) {
    // Clears the active flag first, so the trig_RapidTimer call below does not count this same
    // frame twice.
    stop_RapidTimer();
    trace("\t\t%s,%d,gReadCycleParam.bTriggeredCaptures=%d,gReadCycleInfo.lFramesRequested=%d\n",
          reinterpret_cast<long>(__func__), __LINE__, gReadCycleParam.bTriggeredCaptures,
          static_cast<long>(gReadCycleInfo.lFramesRequested));
    ++gReadCycleInfo.lFramesRequested;
    SetEventFlags(&event_reader, kEventCaptureRequest, 4);
    if (!gReadCycleParam.bTriggeredCaptures &&
        (gReadCycleInfo.lFramesRequested < gRamPara.rapidCount || gRamPara.rapidCount == 255))
        trig_RapidTimer();
}

// Split into two calls because logMsg takes at most six arguments. Being logMsg, it can also be
// used from tmrISR.
int timerRegDump() {
    logMsg("\nGPT_CR=0x%X\nGPT_IR=0x%X\nGPT_SR=0x%X\n\n", static_cast<long>(hwRead32(GPT_CR)),
           static_cast<long>(hwRead32(GPT_IR)), static_cast<long>(hwRead32(GPT_SR)), 0, 0, 0);
    logMsg("\nGPT_OCR1=%u\nGPT_OCR2=%u\nGPT_OCR3=%u\nGPT_ICR1=%u\nGPT_ICR2=%u\nGPT_CNT =%u\n",
           static_cast<long>(hwRead32(GPT_OCR1)), static_cast<long>(hwRead32(GPT_OCR2)),
           static_cast<long>(hwRead32(GPT_OCR3)), static_cast<long>(hwRead32(GPT_ICR1)),
           static_cast<long>(hwRead32(GPT_ICR2)), static_cast<long>(hwRead32(GPT_CNT)));
    return 0;
}

// These tests use the working channels, so starting one replaces a pending timer of that channel.
// They return -1 for a half period or count that is not positive.
int testTrigFilterTimer(int halfPeriod, int count) { return testTimer(0, halfPeriod, count); }
int testRapidCapTimer(int halfPeriod, int count) { return testTimer(1, halfPeriod, count); }
int testStrobeTimer(int halfPeriod, int count) { return testTimer(2, halfPeriod, count); }
