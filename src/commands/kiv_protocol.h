// The host setup tool's protocol: frames <op,NNN,...> ("o" of the operational commands)
// answered <op,NNN,status...>.
//
// How it works. Each operation is a row of gKivCmd with up to three functions. Its
// parser runs in the command task "t_CmdPr": it reads the fields, answers at once
// (QueKivResponse), queues the operation (QueKivCommand), or both. Queued operations
// run one after another in the handler task "t_KivHdl" (59), which takes the reader
// over from the read cycle for them: it asks the reader task for its setup-tool read
// (KIV_ReadControl) and waits until the reader reports itself handed over
// (KIV_HasReader). Work that needs the camera or the decoder (captures, decodes,
// read-rate tests, calibrations) is left in gKivEvent for the reader, which serves it
// inside that read and signals each request done (SetKivReadEventDone). Replies are
// written by the responders in the reply task "t_KivRsp" (58).
//
// While the setup-tool mode is on (op 1) the handler keeps the reader between
// operations; with the mode off a queued operation takes the reader, runs, and gives
// it back at once. Giving the reader back re-initialises it through the process task,
// so the configured reading resumes.
//
// Every wait of the handler for the reader is bounded: an operation whose reader work
// does not end in time answers status 5 (failed), and a queue that is full answers the
// request with status 1 (busy), so a host never waits for an answer that cannot come.
#pragma once

#include <cstdint>

#include "runtime/event_flags.h"
#include "runtime/queues.h"

struct stImageInfo;
struct IMAGE_FILE_REC;

// Status codes, the second number of every reply (lower-case hex, no leading zeros).
enum : uint8_t {
    KIV_DONE = 0,
    KIV_BUSY = 1,              // another transfer or the same operation runs; acknowledgement
    KIV_FAILED = 5,
    KIV_BAD_FIELD = 0x57,      // a field is missing, malformed or out of range
    KIV_NOTHING = 0xC0,        // no image, no data, no calibration running
    KIV_CAPTURE_PENDING = 0xC2,
    KIV_NO_FIELDS = 0xC3,      // the operation takes no fields but the frame has more
    KIV_NOT_AVAILABLE = 0xC7,  // the requested image is not available
    KIV_CANNOT_CREATE = 0xC8,  // the image file cannot be created, or an unknown selector
};

// "ev_Kiv" bits.
enum : UNSIGNED {
    KIV_EV_MODE = 0x1,               // setup-tool mode on
    KIV_EV_WORK = 0x2,               // an operation was queued or the mode changed
    KIV_EV_HAS_READER = 0x40000000u, // the reader task has handed the reader over
    KIV_EV_READ_DONE = 0x80000000u,  // the reader finished what it was asked for
};

// A row of gKivCmd. The table ends with a row of op 0 (parser InvalidKivCmd).
struct KIV_CMD {
    uint32_t op;
    void (*parser)(uint16_t row);
    void (*responder)(uint8_t port, uint8_t status, uint16_t row);     // null: none
    void (*operation)(uint8_t port, uint8_t argument, uint16_t row);   // null: none
};
extern const KIV_CMD gKivCmd[];

// Requests and states shared with the reader task.
struct KIV_EVENTS {
    uint8_t dynamicRead;
    uint8_t unused;
    uint8_t captureRequested;
    uint8_t captureArgument;      // 1 decode, 0 capture only
    uint8_t operationRunning;
    uint8_t autoCalRequested;
    uint8_t readRateRequested;
    uint8_t imagesToCapture;
    uint8_t whiteBalanceRequested;
    uint8_t restoreAutoPhotometry;
};
extern KIV_EVENTS gKivEvent;
// An image a host wants decoded again; the reader decodes it and clears the pointer.
extern stImageInfo* KIVDecodeOnly;

// The reply buffer of most responders and its fill.
constexpr int KIV_RESP_BUFF_SIZE = 1024;
extern char KivRespBuff[KIV_RESP_BUFF_SIZE];
extern uint32_t KivRespSize;

extern NU_QUEUE_OBJ que_KivOP;              // "q_KivOp"
extern NU_QUEUE_OBJ que_KivResp;            // "q_KivRsp"
extern NU_EVENT_GROUP_OBJ Event_KIV_Ops;    // "ev_Kiv"
constexpr UNSIGNED KIV_QUEUE_MSGS = 40;
// A queue message: word 0 port (bits 0-7), argument or status (8-15) and row (16-31);
// word 1 the TCP client the reply belongs to (see Eth_BindReplyClient).
constexpr UNSIGNED KIV_MSG_WORDS = 2;
// Requests answered busy because the operation queue was full, and replies dropped
// because the reply queue was full (each also logged).
extern uint32_t gKivOpQueueFull, gKivRespQueueFull;

// Longest waits of the handler, in ticks: for the reader to hand itself over, and for
// the reader work of each kind of request (per image for a capture, per test of the
// read-rate run). Tests shorten them.
struct KIV_WAIT_LIMITS {
    UNSIGNED handOver = 10000;
    UNSIGNED capturePerImage = 2500;
    UNSIGNED decode = 30000;
    UNSIGNED readRateTest = 60000;
    UNSIGNED calibration = 900000;
};
extern KIV_WAIT_LIMITS gKivWaitLimits;

// The setup tool's part of the command-system start-up, after InitCommSys_OS (which
// creates "q_KivOp", "q_KivRsp" and "ev_Kiv"): "t_KivHdl" (entry_KIVHandler, 59,
// 20,480) and "t_KivRsp" (entry_SendKivResponse, 58, 10,240), created not started, and
// KivInstall. 0, or the failing status with "Failed Comm OS %d.\r\n" in error.
STATUS InitKivTasks_OS(char* error);
void entry_KIVHandler(UNSIGNED argc, void* argv);
void entry_SendKivResponse(UNSIGNED argc, void* argv);
// Enters "o" into the command task's table and the setup-tool entries into the reader's
// and the command path's hooks. Idempotent.
void KivInstall();

// The "o" handler of StdOps: text is what follows the letter, up to and including ">".
// Returns the port's command error state.
uint8_t KivCommand(uint8_t port, const char* text, uint16_t length);
// Row of the op, or of the terminating row when there is none.
uint16_t GetKivCmdIndex(uint16_t op);
// Queues the operation of the row with its argument and wakes the handler; 1 when
// queued. A full queue answers the request busy (status 1) and returns 0. Requests of
// the UDP port (discovery only) are never queued: 0.
int QueKivCommand(uint8_t port, uint8_t argument, uint16_t row);
// Queues a reply; 1 when queued, 0 when the reply queue is full (counted and logged).
int QueKivResponse(uint8_t port, uint8_t status, uint16_t row);
// Message helpers (word 0 of a queue message).
inline uint32_t KivMessage(uint8_t port, uint8_t value, uint16_t row) {
    return uint32_t(port) | uint32_t(value) << 8 | uint32_t(row) << 16;
}
// Runs the row's operation, unless the reader has no valid profile and the op needs one.
void RunKivCommand(const uint32_t* message);
// Runs the row's responder, if any.
void SendKivResponse(const uint32_t* message);

// Reads one 8-bit field of min..max into *value (an empty or missing field keeps it);
// 1 when the field was good, else 0 with the request answered 0x57.
int KivReadByte(uint16_t row, uint8_t* value, uint32_t min, uint32_t max);

// "<op,%03d,%x>" under the port's transmit permission, framing 0; nothing on UDP.
void SendStdReply(uint8_t port, uint8_t status, uint16_t row);
// Sends text to a port under its transmit permission (framing as SendRequestData).
void KivSendText(uint8_t port, const char* text, int length, uint8_t framing = 0);

// A reply built in a heap buffer of fixed capacity (replies larger than KivRespBuff):
// what does not fit is cut; a buffer that could not be allocated stays empty.
struct KivText {
    explicit KivText(uint32_t capacity);
    ~KivText();
    KivText(const KivText&) = delete;
    KivText& operator=(const KivText&) = delete;
    void put(const char* text, uint32_t length);
    void put(const char* text);
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    char* data;
    uint32_t size = 0;
    uint32_t capacity;
};

int bIsInKIVMode();
void KIV_ModeControl(uint8_t on);
void KIV_HasReader();
void SetKivReadEventDone();
// Waits for the reader's done bit at most `ticks` and consumes it; 1 when it came.
int WaitKivReadEventDone(UNSIGNED ticks);
// Clears the done bit (before a new request, so no stale one answers it).
void ClearKivReadEventDone();
void KIVRead_WDT(int ticks);
void InitKivEvents();

// Helpers with nothing of note to do.
void InvalidKivCmd(uint16_t row);
uint8_t GetSendBinaryFramePortID(uint8_t port);
void CheckKivReadRateLeds();
void SendDeocdeOnly(uint8_t port);
void OutputImageFileRec(const IMAGE_FILE_REC* record);

// The handler's loop, one turn: waits for the mode or work, takes the reader over,
// serves operations until there are none (mode off) and gives the reader back.
void KivHandlerServeOnce();
