// The field-IO pins of the digitizer: the map of logical IO bits onto GPIO pins, the
// inputs' GPIO interrupt, pin reads and writes, the status LEDs by mask and the factory
// IO self test.
#include <cstring>
#include <initializer_list>

#include <intLib.h>
#include <logLib.h>
#include <semLib.h>
#include <stdio.h>
#include <taskLib.h>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "board/gpio.h"
#include "board/startup.h"
#include "board/sys_timer.h"
#include "settings/boot_params.h"

// Position: mask, kind (1 input, 2 output), input pin, output pin, last state. Input 1
// (the new-master input) and input 2 (the hold-to-default input) sit where the
// application IO expects them: bit 0x01 on pin 165, bit 0x20 on pin 164.
FIO_MAP_ENTRY fio_map[8] = {
    {0x01, 1, PIN_INPUT1, 0, 0},
    {0x02, 2, 0, PIN_OUT1, 0},
    {0x04, 2, 0, PIN_OUT2, 0},
    {0x08, 2, 0, PIN_OUT3, 0},
    {0x00, 0, 0, 0, 0},
    {0x20, 1, PIN_INPUT2, 0, 0},
    {0x40, 1, PIN_TRIGGER, 0, 0},
    {0x00, 0, 0, 0, 0},
};
// Holds bit i for map position i while that input's GPIO interrupt is switched on.
// sysDigitHwIntConfig changes it with interrupts locked, together with the GPIO registers.
int g_sysDigitHWIntMask;
// IO bits (0x01, 0x20, 0x40) the running self test has finished with; sysDigitRunIOTest clears it
// at the start and loops until every input it could hook is in here.
uint8_t inputBitCheck;
int gFloodDuration = 100;
char gIOTestAccessCode[16] = "BRAZEHPOWQ";

namespace {

// The position is not range checked, so callers must stay within 0 to 7.
bool isInput(int position) { return fio_map[position].kind == 1 && fio_map[position].mask != 0; }

bool invertedInputs() { return BPM_GetDevCapsHWModel() == 2; }

// Returns the logical level, 0 or 1. On hardware model 2 the pin is read inverted, so a pin at 0
// gives 1.
int readInputPin(int position) {
    int level = GetPinState(fio_map[position].inPin) & 1;
    return invertedInputs() ? 1 - level : level;
}

void debug(const char* text, long a = 0, long b = 0, long c = 0) {
    if (g_DebugDigit) logMsg(text, a, b, c, 0, 0, 0);
}

// A trace from a task is printed and followed by a short pause; from interrupt level it
// goes through the log task.
void testTrace(const char* text, long a = 0, long b = 0) {
    // printf and taskDelay may block, which is not allowed at interrupt level, so the context
    // decides the path.
    if (intContext()) {
        logMsg(text, a, b, 0, 0, 0, 0);
    } else {
        printf(text, a, b);
        taskDelay(20);
    }
}

// The inputs seen by the IO self test; the hooks only note them (they run at interrupt
// level), the test task does the output checks and the pauses.
volatile uint32_t ioTestPending;
// Created by the first test run and kept for later ones. It is binary, so several gives may merge
// into one; ioTestPending tells which inputs came.
SEM_ID ioTestSem;

}  // namespace

// Switches the GPIO interrupt of the inputs named in `positions`, where bit i means map position
// i; output and empty positions are passed over. For example 0x61 selects positions 0, 5 and 6.
// The registers and g_sysDigitHWIntMask change under one interrupt lock, so they stay in step.
void sysDigitHwIntConfig(uint32_t positions, int enable) {
    debug("sysDigitHwIntConfig:irqBits=0x%X,enableIrqBits=%d\r\n", positions, enable);
    int key = intLock();
    for (int i = 0; i < 8; ++i) {
        if (!isInput(i) || (positions & (1u << i)) == 0) continue;
        int gpio = fio_map[i].inPin;
        // GPIO numbers run in banks of 32 and the module index counts from 0 for the bank starting
        // at 32: pin 165 gives 165 / 32 - 1 = 4 and pin 5. A number below 32 would give module -1.
        int module = gpio / 32 - 1, pin = gpio % 32;
        if (enable) {
            debug("sysDigitHwIntConfig:Enable:i=%d\r\n", i);
            debug("sysDigitHwIntConfig:Enable:module=%d,pin=%d\r\n", module, pin);
            // Clearing before enabling drops an edge latched earlier, which would otherwise
            // interrupt at once.
            sysGpioIntClr(module, pin);
            sysGpioIntEn(module, pin);
            g_sysDigitHWIntMask |= 1 << i;
        } else {
            debug("sysDigitHwIntConfig:Disable:i=%d\r\n", i);
            debug("sysDigitHwIntConfig:Disable:module=%d,pin=%d\r\n", module, pin);
            // Disabled first, then cleared, so no old edge is left behind for the next enable.
            sysGpioIntDis(module, pin);
            sysGpioIntClr(module, pin);
            g_sysDigitHWIntMask &= ~(1 << i);
        }
    }
    intUnlock(key);
}

void sysDigitHwIrqEnable(uint32_t bits) {
    debug("sysDigitHwIrqEnable: bit:0x%x\n", bits);
    sysDigitHwIntConfig(bits, 1);
}

void sysDigitHwIrqDisable(uint32_t bits) {
    debug("sysDigitHwIrqDisable: bit:0x%x\n", bits);
    sysDigitHwIntConfig(bits, 0);
}

// The result has one bit per map position, taken from the GPIO interrupt state and not from the
// pin level.
uint32_t sysDigitHwISRReceived() {
    uint32_t bits = 0;
    for (int i = 0; i < 8; ++i)
        if (isInput(i) && GetGpioIsrState(fio_map[i].inPin)) bits |= 1u << i;
    return bits;
}

void sysDigitIOIsr(void* registered) {
    // The pointer carries an IO mask as a plain number and must not be dereferenced. One call
    // serves every input of that mask that is pending.
    uint32_t bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(registered));
    debug("%s,%d, arg=%X\n", reinterpret_cast<long>(__func__), __LINE__, bits);
    for (int i = 0; i < 8; ++i) {
        if (!isInput(i) || (fio_map[i].mask & bits) == 0) continue;
        int pending = GetGpioIsrState(fio_map[i].inPin);
        debug("sysDigitIOIsr::%d,portIdx=%d,isrState=0x%X\n", __LINE__, i, pending);
        if (pending) HandleThisISR(i);
    }
}

void HandleThisISR(int position) {
    // The stored state follows the pin, so that latches taken later see this edge.
    sysDigitHwUpdatePinCurState(position);
    // With a filter time set, the edge starts just the filter; debounce and delay are not started
    // from here.
    if (sysDigitFilterTimerGet(position) != 0) {
        sysDigitStartFilter(position, 0);
        return;
    }
    if (sysDigitDebounceTimerGet(position) != 0) sysDigitStartDebounce(position, 0);
    if (sysDigitDelayTimerGet(position) == 0) {
        LATCH_INFO copy;
        sysDigitCopyLatchInfo(&copy);
        sysDigitStartDelay(position, 0, 1);
    } else if (sysDigitStartDelay(position, 0, 0) != 0) {
        debug("HandleThisISR:: Unable to start trigger delay for GPIN%d\n", position);
    }
}

// Builds the IO word from the map. Outputs are read from their pins in both modes, while inputs
// come from the pins when `live` is set and otherwise from the state saved by
// sysDigitHwUpdatePinCurState. Input 1 and output 2 high give 0x01 | 0x04 = 0x05.
uint32_t sysDigitHwIOGet(int live) {
    uint32_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        const FIO_MAP_ENTRY& e = fio_map[i];
        if (e.kind == 2 && e.mask != 0) {
            if (GetPinState(e.outPin)) bits |= e.mask;
        } else if (e.kind == 1 && e.mask != 0) {
            int level = live ? readInputPin(i) : e.state;
            if (level) bits |= e.mask;
        }
        if (g_DebugDigit) logMsg("   sysDigitHwIOGet:: HW Field IO after pos=%d is %02x\n", i, bits, 0, 0, 0, 0);
    }
    debug("sysDigitHwIOGet: field_io_bits (read): 0x%x\n", bits);
    return bits;
}

// Writes all mapped outputs at once: an output whose bit is absent is driven low, so pass the full
// wanted pattern. 0x04 raises output 2 and drops outputs 1 and 3. Input bits drive nothing, and
// the result is 1 in every case.
int sysDigitHwIOSet(uint32_t bits) {
    bits &= 0xFFFF;
    debug("sysDigitHwIOSet: field_io_bits (written): 0x%x\n", bits);
    for (const FIO_MAP_ENTRY& e : fio_map) {
        if (e.kind != 2 || e.mask == 0) continue;
        if (bits & e.mask) SetGpioPin(e.outPin);
        else ClrGpioPin(e.outPin);
    }
    for (int i = 0; i < 10 && sysDigitHwIOGet(1) != bits; ++i) sysUsDelay(1);
    return 1;
}

// Inputs are stored after the model's inversion, outputs as read. A position outside 0 to 7
// returns 0, and an empty one returns its stored state unchanged.
int sysDigitHwUpdatePinCurState(int position) {
    if (position < 0 || position > 7) return 0;
    FIO_MAP_ENTRY& e = fio_map[position];
    if (e.kind == 1 && e.mask != 0) e.state = static_cast<uint8_t>(readInputPin(position));
    else if (e.kind == 2 && e.mask != 0) e.state = static_cast<uint8_t>(GetPinState(e.outPin));
    return e.state;
}

void sysDigitIOInit() {
    // The saved states are filled here so that sysDigitHwIOGet(0) has real levels before the first
    // edge arrives.
    for (int i = 0; i < 8; ++i) sysDigitHwUpdatePinCurState(i);
    // Hooks installed earlier are dropped here, so sysDigitIntConnect calls must come after this
    // routine.
    sysDigitEOFHookRtn = sysDigitSensorHookRtn = sysDigitExpDoneHookRtn = sysDigitSOFHookRtn = nullptr;
    sysDigitTriggerHookRtn = nullptr;
    // The abort hook gets a default routine where the others are left null.
    sysDigitAbortHookRtn = PemrixAbortDmaCallbackDefault;
    std::memset(sysDigitFieldIOHookRtn, 0, sizeof sysDigitFieldIOHookRtn);
    std::memset(sysDigitFieldIOHookArg, 0, sizeof sysDigitFieldIOHookArg);
}

// For a position other than 0, 5 or 6 neither output is written, so the caller must preset both.
void sysDigitHwIOIndex(int position, int* outPosition, uint32_t* outMask) {
    switch (position) {
    case 0: *outPosition = 0; *outMask = 0x01; break;
    case 5: *outPosition = 5; *outMask = 0x20; break;
    case 6: *outPosition = 6; *outMask = 0x40; break;
    default: break;
    }
}

namespace {
void sysDigitBeepAndGreenFlash() {
    BeepOnGoodRead();
    GreenFloodDuration(gFloodDuration);
}
}  // namespace

// Bits that are 0 leave their LED as it is; switching off needs sysDigitLedClr. Bit 0x10 also
// beeps and flashes green on each call, even with LED 5 already on.
void sysDigitLedSet(uint32_t mask) {
    if (mask & 0x01) SetLED1(1);
    if (mask & 0x02) SetLED2(1);
    if (mask & 0x04) SetLED3(1);
    if (mask & 0x08) SetLED4(1);
    if (mask & 0x10) {
        SetLED5(1);
        sysDigitBeepAndGreenFlash();
    }
}

void sysDigitLedClr(uint32_t mask) {
    if (mask & 0x01) SetLED1(0);
    if (mask & 0x02) SetLED2(0);
    if (mask & 0x04) SetLED3(0);
    if (mask & 0x08) SetLED4(0);
    if (mask & 0x10) SetLED5(0);
}

int sysDigitSensorGet() { return ExtTriggerActive(); }
void sysDigitSetTarget(int on) { TargetXLED(on); }
void sysDigitDelay(int ticks) { taskDelay(ticks); }

int sysDigitReboot(int cause) {
    // The flag must be written before reset(), since nothing after the reset can be relied on to
    // run.
    if (cause == 0x8000) BP_UpdateFtpBootFlag(1);
    reset();
    return 0;
}

// ---- IO self test -------------------------------------------------------------------------

int testIOCallBackSimple(long argument, IO_TRANS*) {
    if (g_DebugDigit) testTrace("testIOCallBack:: Received callback with arg 0x%X\r\n", argument);
    // The argument is the IO bit given when the hook was installed. This variant sets
    // inputBitCheck itself and gives no semaphore, so the test task notices it at its next
    // timeout.
    switch (argument) {
    case 0x01: logMsg("Got New Master!\r\n", 0, 0, 0, 0, 0, 0); inputBitCheck |= 0x01; break;
    case 0x20: logMsg("Got Default Pin!\r\n", 0, 0, 0, 0, 0, 0); inputBitCheck |= 0x20; break;
    case 0x40: logMsg("Got Trigger!\r\n", 0, 0, 0, 0, 0, 0); inputBitCheck |= 0x40; break;
    default: logMsg("Got something unknow.\r\n", 0, 0, 0, 0, 0, 0); break;
    }
    if (g_DebugDigit) testTrace("testIOCallBack::EXIT: inputBitCheck=0x%X\r\n", inputBitCheck);
    return 0;
}

// Runs at interrupt level: only notes the input; the test task drives and checks the
// output for it.
int testIOCallBackComplete(long argument, IO_TRANS*) {
    if (g_DebugDigit) logMsg("testIOCallBack:: Received callback with arg %d\r\n", argument, 0, 0, 0, 0, 0);
    if (argument == 0x01 || argument == 0x20 || argument == 0x40) {
        // The bit is noted before the semaphore is given, so the woken task finds it.
        ioTestPending = ioTestPending | static_cast<uint32_t>(argument);
        if (ioTestSem != nullptr) semGive(ioTestSem);
    } else {
        logMsg("Got something unknow.\r\n", 0, 0, 0, 0, 0, 0);
    }
    return 0;
}

namespace {

// The output half of the complete test for one input, in the test task.
void completeOneInput(uint32_t bit) {
    uint16_t expect = 0;
    const char* pass = nullptr;
    switch (bit) {
    case 0x01:
        if (g_DebugDigit) testTrace("Got input 1! Output 1 should be high.\r\n");
        expect = 0x02;
        pass = "Output bit internal test pass.  Output 1 should be high and other output should be low!\r\n";
        break;
    case 0x20:
        if (g_DebugDigit) testTrace("Got input 1! Output 2 should be high.\r\n");
        expect = 0x04;
        pass = "Output bit internal test pass.  Output 2 should be high and other output should be low!\r\n";
        break;
    default:
        if (g_DebugDigit) testTrace("Got Trigger! Output 3 should be high.\r\n");
        expect = 0x08;
        pass = "Output bit internal test pass.  Output 3 should be high and other output should be low!\r\n";
        break;
    }
    // Drives the one output paired with the input: 0x01 gives output 1, 0x20 output 2 and the
    // trigger output 3.
    sysDigitFieldIOSet(expect);
    // Keeps just the three output bits, so input levels in the same word cannot spoil the
    // comparison.
    uint16_t got = sysDigitFieldIOGet() & 0x0E;
    if (got == expect) printf("%s", pass);
    else printf("Output bit internal test fail. result=0x%02X, expect=0x%02X\r\n", got, expect);
    taskDelay(100);
    // Set last, so the test loop cannot end before this input's output has been checked and held
    // for the pause.
    inputBitCheck |= static_cast<uint8_t>(bit);
    if (g_DebugDigit) testTrace("testIOCallBack::EXIT:\r\n");
}

}  // namespace

int sysDigitRunIOTest(int debounceOnMs, int debounceOffMs, int delayMs, int mode) {
    // Cleared before the hooks go in, so an input arriving right after installation is kept.
    inputBitCheck = 0;
    ioTestPending = 0;
    if (ioTestSem == nullptr) ioTestSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // The trigger and both field inputs: input 1 (position 0) and input 2 (position 5).
    for (int slot : {DIGIT_SLOT_TRIGGER, DIGIT_SLOT_IN1, DIGIT_SLOT_IN2}) {
        sysDigitDebounceTimerSet(slot, static_cast<uint32_t>(debounceOnMs) * 1000);
        sysDigitDebounceTimerSet(slot, static_cast<uint32_t>(debounceOffMs) * 1000);
        sysDigitDelayTimerSet(slot, static_cast<uint32_t>(delayMs) * 1000);
    }
    DIGIT_IO_HOOK hook = mode == 1 ? testIOCallBackComplete : testIOCallBackSimple;
    DIGIT_HOOK asHook = reinterpret_cast<DIGIT_HOOK>(hook);
    int trig = sysDigitIntConnect(asHook, 0x40, DIGIT_SRC_TRIGGER, 0, nullptr, nullptr);
    printf("%s, sysDigitIntConnect trig sensor returned 0x%X\r\n", __func__, trig);
    int in1 = sysDigitIntConnect(asHook, 0x01, DIGIT_SRC_FIELD_IO, DIGIT_SLOT_IN1, nullptr, nullptr);
    printf("%s, sysDigitIntConnect Field IO i=%d returned 0x%X\r\n", __func__, DIGIT_SLOT_IN1, in1);
    int in2 = sysDigitIntConnect(asHook, 0x20, DIGIT_SRC_FIELD_IO, DIGIT_SLOT_IN2, nullptr, nullptr);
    printf("%s, sysDigitIntConnect Field IO i=%d returned 0x%X\r\n", __func__, DIGIT_SLOT_IN2, in2);
    // Zero means all three hooks were installed.
    int result = trig | (in1 << 4) | (in2 << 5);
    // A hook that failed to install can never report its input.
    uint8_t wanted = static_cast<uint8_t>((trig == 0 ? 0x40 : 0) | (in1 == 0 ? 0x01 : 0) | (in2 == 0 ? 0x20 : 0));
    // There is no overall time limit: the loop runs until every hooked input has been seen. If no
    // hook could be installed, `wanted` is 0 and it ends at once.
    while ((inputBitCheck & wanted) != wanted) {
        // The 100 tick timeout lets the loop look at inputBitCheck again in the simple mode, where
        // nobody gives the semaphore.
        if (semTake(ioTestSem, 100) == OK || ioTestPending != 0) {
            // Fetching and clearing must be one step; an input noted between them would be lost.
            int key = intLock();
            uint32_t pending = ioTestPending;
            ioTestPending = 0;
            intUnlock(key);
            for (uint32_t bit : {0x01u, 0x20u, 0x40u})
                if (pending & bit) completeOneInput(bit);
        }
    }
    printf("Exit test!\r\n");
    // Bits 1 to 3 are 0 in 0xFFF1, so all three outputs go low.
    sysDigitFieldIOSet(0xFFF1);
    // 0x61 is 0x01 | 0x20 | 0x40, the three inputs under test.
    sysDigitIRQDisable(0x61);
    return result;
}

// Returns -1 without starting anything for a null or different code. Otherwise it returns 0 right
// after the spawn, while the test runs on in its own task; the outcome appears on the console.
int sysDigitIOTest(const char* accessCode, int debounceOnMs, int debounceOffMs, int delayMs, int mode) {
    if (accessCode == nullptr || std::strcmp(accessCode, gIOTestAccessCode) != 0) return -1;
    taskSpawn("t_SysIOTest", 200, 0x1000100, 10240, reinterpret_cast<FUNCPTR>(sysDigitRunIOTest), debounceOnMs,
              debounceOffMs, delayMs, mode, 0, 0, 0, 0, 0, 0);
    return 0;
}

// These eight calls touch no hardware and hand their argument back.
int sysDigitHwInputsSet(int a) { return a; }
int sysDigitHwInputsClear(int a) { return a; }
int sysDigitHwTrigReceived(int a) { return a; }
int sysDigitHwIntAck(int a) { return a; }
int sysDigitSpeaker(int a) { return a; }
int sysDigitCallbackDump(int a) { return a; }
int sysDigitInterruptTest(int a) { return a; }
int sysDigitLoopback(int a) { return a; }
