// The factory setup and self test, and the test console that every factory test and
// the auto-calibration talk through.
//
// How it works. A technician selects tests with K10 (SelfTestInfo), gives arguments with
// K11 and K12 (gSelfTestArgs) and K10 posts process request 1, which runs SelfTest on the
// process task: the selected tests one after another, their texts written to the hold
// port (HoldCommPort, commands/std_ops.h), their key presses read from that port's
// receive ring, and at the end the soft reset that writes the factory record (kind 11)
// when every test passed, else nothing (kind 2).
//
// The console reads the ring directly: the command task only consumes bytes when a
// frame closes, so a bare carriage return stays there for the console. Without a hold
// port (-1, or a port without a ring) the texts go to the local console and every key
// wait answers at once: HitReturn with Enter, ESC_key with 27, the new-key wait with
// "X" (the exit key of the focus prompts).
//
// Every factory capture goes through GetNewImage, which resets the frame grabber first,
// so no capture of anybody else is running while a test reads the pixels.
#pragma once

#include <cstdarg>
#include <cstdint>

struct stImageInfo;

// Byte indices of SelfTestInfo (K10) and what SelfTest runs for them.
enum : int {
    ST_FOCUS_DAC_FIND = 0,   // PeakFocusDACFind when non-zero
    ST_START = 1,            // no test: a run starts when it is 1
    ST_LL_TEMP = 2,          // no test: a run starts when it is 1
    ST_DISTANCE_CURVE = 3,   // doFocusNormalize when exactly 1
    ST_ILLUM = 4,            // IllumCalibrate when exactly 1
    ST_DIRT = 5,             // SensorDirtTest(level) when non-zero
    ST_CLUSTER = 6,          // DoClusterTest(level) when non-zero
    ST_FOV = 7,              // SensorFOVValidate when exactly 1
    ST_WHITE_BALANCE = 8,    // WhiteBalanceCalibrate(1, 0, 0, 0) when exactly 1
    ST_FOCUS_LOOP = 9,       // FocusSetupLoop(level) when non-zero
};
// gSelfTestArgs: bytes 0..2 K11 "Arg1".."Arg3"; from byte 4 three K12 rectangles of four
// 16-bit values (row, column, rows, columns).
constexpr int ST_ARG_RECTS = 4;

extern uint8_t gbSelfTest;             // 1 while SelfTest runs
extern uint8_t gFakeKeyStroke;         // every HitReturn answers Enter at once (PressReturn)
extern uint8_t SysHasRstForFocusBurn;  // the focus burn-in flag (Setup_ForcusBurnIn)

// The self test (process request 1). Returns what SoftReset returns (nothing: 0).
int SelfTest();

// The text to a host port with its transmit permission, or to the local console for a
// port below 0 (or past the last). The port layer's result (the length printed on the
// console). The printf form takes texts up to 511 characters.
int SendTextToPort(int port, const char* text);
int SendTextToPortv(int port, const char* format, va_list args);
// The text to the hold port.
int TestMessageOut(const char* text);
int TestMessagef(const char* format, ...) __attribute__((format(printf, 1, 2)));
// After a 10-tick wait: 1 when a carriage return was taken from the hold port's ring
// (keys up to it consumed), else 0 (the ring is left empty). 1 at once without a hold
// port or with gFakeKeyStroke.
int HitReturn();
// 1 when an Escape was taken (keys up to it consumed), 0 when none is waiting (the ring
// is left empty); 27 without a hold port.
int ESC_key();
// 1 when the reader's abort event (0x20 of event_reader) is set, consuming it; never
// waits.
int SelftestDetectAbort();
// One key at the read index of the hold port's ring, advancing it unless the ring is
// empty (then the byte at the index, the ring unchanged); 13 without a hold port.
uint8_t SelfTestGetNextCharacter();
// Discards the unread keys of the hold port.
void ClearRXHistory();
// The new-key wait of the focus prompts: notes the ring's write index and polls it every
// 200 ticks until a key arrives behind it, and returns that key without consuming it (a
// later HitReturn still sees it). "X" at once without a hold port, and "X" when the
// reader's abort event comes while waiting.
uint8_t WaitForNewKey();

// One fresh frame for a test: primes the sensor, resets the frame grabber with the
// reset type (3 keeps the frame from image processing), frees every record, captures
// one frame and waits for it, and puts the record straight back on the available queue.
// The pixels stay valid until the next capture. Null when the frame did not come (the
// capture failed or timed out, or there is no grabber): a frame that did not arrive is
// a failed measurement, never the stale buffer.
stImageInfo* GetNewImage(uint8_t resetType);

// Spawns a task with the entry (priority 90 for 0), floating point and no stack fill, a
// 40,960-byte stack and the arguments 0..9; its id, or -1.
long ThreadMe(void* entry, const char* name, int priority);

// Shell commands.
int SetDebugPortFromShell(int port);
int PressReturn();
int Setup_ForcusBurnIn();
int OutputLpMsg(int n);
int nothingtodohere();

// The self test's entry into the process task's table (request 1).
void SelfTestInstall();
