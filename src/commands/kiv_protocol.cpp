/*
 * Turns setup-tool frames into two-word queue messages and moves them between the command,
 * handler, reply and reader tasks. A message carries a row index of gKivCmd, so the same table
 * selects the parser, the later operation and the responder. The queues hold the work, while the
 * bits of Event_KIV_Ops only tell the handler that something changed, so the two are kept in step
 * with interrupts locked. The reader polls for its requests through hooks that KivInstall enters,
 * and InitKivTasks_OS installs them once both tasks exist. Helpers tolerate a missing event group,
 * so early calls do nothing or report failure.
 */
#include "commands/kiv_protocol.h"

#include <intLib.h>
#include <taskLib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/sensor.h"
#include "commands/command_task.h"
#include "commands/kcmd_parser.h"
#include "commands/kiv_operations.h"
#include "commands/std_ops.h"
#include "hostports/eth_ports.h"
#include "hostports/host_ports.h"
#include "hostports/test_message.h"
#include "hostports/transmit.h"
#include "images/image_file.h"
#include "reader/read_cycle.h"
#include "reader/reader_services.h"
#include "runtime/debug_log.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "runtime/sw_watchdog.h"
#include "settings/param_files.h"

// Messages carry the row index, not the op: op 13 sits in row 11 because op 12 has no row. The
// searches stop at the op 0 row, so it must stay last.
const KIV_CMD gKivCmd[] = {
    {1, KivModeCmd, SendKivMode, nullptr},
    {2, KivReadRateCmd, SendKivReadRate, KivReadRate},
    {3, ImageCaptureCmd, SendStdReply, KivImageCapture},
    {4, ImageUploadCmd, SendStdReply, KivImageUpload},
    {5, CaptureDecUploadCmd, SendStdReply, KivCaptDecUpload},
    {6, StartCalCmd, SendAutoCal, KivAutoCal},
    {7, CalProgressCmd, SendCalProgress, nullptr},
    {8, SymbolInfoCmd, SendStdReply, KivSymbolInfo},
    {9, ImageLibraryCmd, SendImageLibrary, KivImageLibrary},
    {10, ModelInfoCmd, SendModelInfo, nullptr},
    {11, DecodeOnlyCmd, SendStdReply, DecodeOnly},
    {13, HistRequestCmd, SendStdReply, KivHistUpload},
    {19, EthDscvrCmd, EthDscvrReply, nullptr},
    {20, ImgSelectCmd, SendStdReply, ImgSelectReady},
    {21, TrainOptParamsCmd, SendStdReply, KivTrainOptUpload},
    {23, ROIOverideCmd, SendStdReply, nullptr},
    {25, FocusPointCmd, SendStdReply, nullptr},
    {0, InvalidKivCmd, nullptr, nullptr},
};

KIV_EVENTS gKivEvent;
stImageInfo* KIVDecodeOnly;
char KivRespBuff[KIV_RESP_BUFF_SIZE];
uint32_t KivRespSize;
uint32_t gKivOpQueueFull, gKivRespQueueFull;
KIV_WAIT_LIMITS gKivWaitLimits;

namespace {

constexpr uint16_t kDiscoveryOp = 19;

// These undo KivMessage. Port 2, status 0x57 and row 11 are packed as 0x000B5702.
uint8_t msgPort(const uint32_t* m) { return static_cast<uint8_t>(m[0]); }
uint8_t msgValue(const uint32_t* m) { return static_cast<uint8_t>(m[0] >> 8); }
uint16_t msgRow(const uint32_t* m) { return static_cast<uint16_t>(m[0] >> 16); }

// Gives the index of the terminating row, 17 here. Callers test row > lastRow(), which lets the
// terminator through; its null responder and operation then stop it.
uint16_t lastRow() {
    uint16_t i = 0;
    while (gKivCmd[i].op != 0) ++i;
    return i;
}

void setBits(UNSIGNED bits) {
    if (Event_KIV_Ops.lock) SetEventFlags(&Event_KIV_Ops, bits, 4);
}
// Option 5 takes a mask of the bits to keep, hence the complement, where option 4 in setBits adds
// bits.
void clearBits(UNSIGNED bits) {
    if (Event_KIV_Ops.lock) SetEventFlags(&Event_KIV_Ops, ~bits, 5);
}
UNSIGNED currentBits() {
    // Asks for any bit with a zero time limit, so it never blocks; with nothing set or no group it
    // returns 0.
    UNSIGNED got = 0;
    if (Event_KIV_Ops.lock) ReadEventFlags(&Event_KIV_Ops, 0xFFFFFFFFu, &got, 2, 0);
    return got;
}
// Waits (without consuming) until one of the bits is set; ticks 1 waits for ever.
bool waitAny(UNSIGNED bits, UNSIGNED ticks) {
    UNSIGNED got = 0;
    if (!Event_KIV_Ops.lock) {
        taskDelay(1);   // no group (yet): never spin
        return false;
    }
    return ReadEventFlags(&Event_KIV_Ops, bits, &got, 2, ticks) != 0;
}

// Operations that run without a valid reader profile.
bool runsWithoutProfile(uint16_t row) { return gKivCmd[row].op == 1 || gKivCmd[row].op == 10; }

// The reader task hands itself over within the limit: 1 when it did.
bool takeReader() {
    // Must come before the request: a bit left from an earlier hand-over would end the wait below
    // at once.
    clearBits(KIV_EV_HAS_READER);
    KIV_ReadControl(1);
    UNSIGNED got = 0;
    if (!Event_KIV_Ops.lock || !ReadEventFlags(&Event_KIV_Ops, KIV_EV_HAS_READER, &got, 2, gKivWaitLimits.handOver)) {
        DebugWndMsg(DBG_ERROR, "KIV: the reader did not hand itself over\n");
        // The request to the reader still stands here. KivHandlerServeOnce remembers that it asked
        // and withdraws it through giveReaderBack.
        return false;
    }
    // The restore flag is dropped only when the status is nonzero; otherwise it waits for a later
    // hand-over.
    if (gKivEvent.restoreAutoPhotometry && GetAutoPhotometryStatus()) {
        SetAutoPhotometry(0, 1);
        gKivEvent.restoreAutoPhotometry = 0;
    }
    return true;
}

void giveReaderBack() {
    clearBits(KIV_EV_READ_DONE);
    KIV_ReadControl(0);
    PostProcessReq(PRC_READER_REINIT, 1, 0);
}

// The reply or operation of a message runs for the client that sent its frame.
struct ClientBinding {
    // The client is the one recorded in the message when it was queued, as the running task did
    // not receive the frame itself. The destructor ends the binding on every return path.
    explicit ClientBinding(const uint32_t* m) { Eth_BindReplyClient(msgPort(m), m[1]); }
    ~ClientBinding() { Eth_UnbindReplyClient(); }
};

// Expects the characters after the "o", so "p,013..." selects op 13. It leaves the stream just
// behind the op number, where the row's parser goes on reading.
uint8_t handleFrame(uint8_t port) {
    if (KCmdNextChar() != 'p' || KCmdNextChar() != ',') return KERR_SYNTAX;
    uint16_t op = 0;
    int digits = 0;
    // Three digits at most keep op within 999, so it cannot overflow. "2" and "002" both mean op
    // 2.
    while (digits < 3 && isDigit(KCmdCurrentChar())) {
        op = static_cast<uint16_t>(op * 10 + (KCmdNextChar() - '0'));
        ++digits;
    }
    if (digits == 0) return KERR_SYNTAX;
    uint16_t row = GetKivCmdIndex(op);
    // Cleared so that the value returned after the parser has run is the parser's own outcome.
    KCmdSetError(KERR_NONE);
    // The UDP port carries discovery only; elsewhere an unknown op is ignored.
    if (port == ETH_UDP_PORT && op != kDiscoveryOp) return KERR_NONE;
    if (gKivCmd[row].op == 0) return KERR_NONE;
    gKivCmd[row].parser(row);
    return KCmdErrorState();
}

}  // namespace

uint8_t KivCommand(uint8_t port, const char* text, uint16_t length) {
    KCmdStreamBegin(port, text, length);
    KCmdSetError(KERR_NONE);
    return handleFrame(port);
}

uint16_t GetKivCmdIndex(uint16_t op) {
    // An op of 0 also ends at the terminating row, so callers see it as unknown.
    uint16_t i = 0;
    while (gKivCmd[i].op != 0 && gKivCmd[i].op != op) ++i;
    return i;
}

int QueKivCommand(uint8_t port, uint8_t argument, uint16_t row) {
    if (port == ETH_UDP_PORT) return 0;
    // The reply client is recorded now, while the request is being parsed; by the time the
    // operation runs, another client may be sending.
    uint32_t m[KIV_MSG_WORDS] = {KivMessage(port, argument, row), Eth_ReplyClient(port)};
    // The room check, the send and the work bit form one step. Otherwise the handler could find
    // the queue empty and clear the bit just after it was set, leaving the message unserved.
    // Logging and the busy reply wait until interrupts are unlocked.
    int key = intLock();
    bool queued = que_KivOP.id && QUE_Available(&que_KivOP) && qSend(&que_KivOP, m, KIV_MSG_WORDS);
    if (queued) setBits(KIV_EV_WORK);
    intUnlock(key);
    if (!queued) {
        ++gKivOpQueueFull;
        DebugWndMsg(DBG_WARN, "KIV: operation queue full, op %u answered busy\n", static_cast<unsigned>(gKivCmd[row].op));
        QueKivResponse(port, KIV_BUSY, row);
    }
    return queued ? 1 : 0;
}

int QueKivResponse(uint8_t port, uint8_t status, uint16_t row) {
    uint32_t m[KIV_MSG_WORDS] = {KivMessage(port, status, row), Eth_ReplyClient(port)};
    int key = intLock();
    // No event bit is set for a reply, since the reply task waits on the queue itself.
    bool queued = que_KivResp.id && QUE_Available(&que_KivResp) && qSend(&que_KivResp, m, KIV_MSG_WORDS);
    intUnlock(key);
    if (!queued) {
        ++gKivRespQueueFull;
        DebugWndMsg(DBG_WARN, "KIV: reply queue full, reply %u/%x dropped (%u so far)\n",
                    static_cast<unsigned>(gKivCmd[row].op), status, static_cast<unsigned>(gKivRespQueueFull));
    }
    return queued ? 1 : 0;
}

void RunKivCommand(const uint32_t* message) {
    uint16_t row = msgRow(message);
    if (row > lastRow() || !gKivCmd[row].operation) return;
    // The handler asks for the reader only with a valid profile, so without one an operation might
    // run while the read cycle still owns the reader.
    if (!gbProfileValid && !runsWithoutProfile(row)) return;
    ClientBinding bind(message);
    gKivCmd[row].operation(msgPort(message), msgValue(message), row);
}

void SendKivResponse(const uint32_t* message) {
    uint16_t row = msgRow(message);
    if (row > lastRow() || !gKivCmd[row].responder) return;
    ClientBinding bind(message);
    gKivCmd[row].responder(msgPort(message), msgValue(message), row);
}

void KivSendText(uint8_t port, const char* text, int length, uint8_t framing) {
    // Also stops a negative length, which a failed snprintf would give, before the transmit
    // permission is taken.
    if (length <= 0) return;
    GetTxPermission(port);
    SendRequestData(length, reinterpret_cast<const uint8_t*>(text), port, framing);
    AllowTx(port);
}

int KivReadByte(uint16_t row, uint8_t* value, uint32_t min, uint32_t max) {
    // The result is read from the command error state, which handleFrame cleared before the parser
    // started. On 0 the reply is already queued, so the parser must not answer again.
    SetParameter(KT_NUM8, value, min, max);
    if (KCmdErrorState() == KERR_NONE) return 1;
    QueKivResponse(KCmdPort(), KIV_BAD_FIELD, row);
    return 0;
}

void SendStdReply(uint8_t port, uint8_t status, uint16_t row) {
    if (port == ETH_UDP_PORT) return;
    char text[24];
    // Row 11 with status 0x57 gives "<op,013,57>": the op is padded decimal, the status plain hex.
    int n = std::snprintf(text, sizeof text, "<op,%03u,%x>", static_cast<unsigned>(gKivCmd[row].op), status);
    KivSendText(port, text, n);
}

// The capacity is derived from the member data, so data must stay declared before it. A failed
// allocation gives capacity 0, which makes put return before it touches the null pointer.
KivText::KivText(uint32_t bytes) : data(static_cast<char*>(std::malloc(bytes))), capacity(data ? bytes : 0) {}
KivText::~KivText() { std::free(data); }

void KivText::put(const char* text, uint32_t length) {
    if (!text) return;
    // size never exceeds capacity, so the subtraction cannot wrap. With capacity 100 and size 90,
    // a put of 20 bytes copies 10 and later puts add nothing. No terminator is written, so data
    // must be used together with size.
    if (length > capacity - size) length = capacity - size;
    if (length == 0) return;
    std::memcpy(data + size, text, length);
    size += length;
}

void KivText::put(const char* text) { put(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0); }

void KivText::printf(const char* format, ...) {
    char t[128];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(t, sizeof t, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had: 200 is clipped to the 127
    // characters that t holds. A negative result adds nothing.
    if (n > 0) put(t, static_cast<uint32_t>(n < int(sizeof t) ? n : int(sizeof t) - 1));
}

int bIsInKIVMode() { return (currentBits() & KIV_EV_MODE) ? 1 : 0; }

void KIV_ModeControl(uint8_t on) {
    // Only the value 1 turns the mode on; every other value turns it off.
    if (on == 1) setBits(KIV_EV_MODE);
    else clearBits(KIV_EV_MODE);
    // Between operations the handler waits for the work bit alone, so a mode change must raise it
    // too. It follows the mode bit so that the woken handler sees the new mode.
    setBits(KIV_EV_WORK);
}

void KIV_HasReader() {
    NeedKickDogTime();
    setBits(KIV_EV_HAS_READER);
}

void SetKivReadEventDone() { setBits(KIV_EV_READ_DONE); }
void ClearKivReadEventDone() { clearBits(KIV_EV_READ_DONE); }

int WaitKivReadEventDone(UNSIGNED ticks) {
    UNSIGNED got = 0;
    if (!Event_KIV_Ops.lock) return 0;
    // Option 3 consumes the bit, unlike option 2 elsewhere. Limits of 0 and 1 become 2, because 0
    // would not wait and 1 would wait for ever.
    return ReadEventFlags(&Event_KIV_Ops, KIV_EV_READ_DONE, &got, 3, ticks < 2 ? 2 : ticks);
}

void KIVRead_WDT(int ticks) {
    WDOGTaskMsgHandler();
    taskDelay(ticks);
}

void InitKivEvents() {
    std::memset(&gKivEvent, 0, sizeof gKivEvent);
    bUploadPending = 0;
    KIVDecodeOnly = nullptr;
    // A calibration that is still running keeps its status.
    if (!gKivAutoCal.running) gKivAutoCal.status = KIV_NOTHING;
}

void InvalidKivCmd(uint16_t) {}
uint8_t GetSendBinaryFramePortID(uint8_t port) { return port; }
void CheckKivReadRateLeds() {}

void SendDeocdeOnly(uint8_t port) {
    GetTxPermission(port);
    AllowTx(port);
}

void OutputImageFileRec(const IMAGE_FILE_REC* r) {
    if (!r) return;
    char line[96];
    const struct {
        const char* format;
        long value;
    } kFields[] = {{"bAge = %d\n\r", r->bAge},
                   {"bDir = %d\n\r", r->bDir},
                   {"bFileFormat = %d\n\r", r->bFileFormat},
                   {"bImgScale = %d\n\r", r->bImgScale},
                   {"bStatus = %d\n\r", r->bStatus},
                   {"bType = %d\n\r", r->bType},
                   {"ImageInfoIndex = %d\n\r", r->ImageInfoIndex},
                   {"lImageID = %d\n\r", r->lImageID},
                   {"wCols = %d\n\r", r->wCols},
                   {"wRows = %d\n\r", r->wRows}};
    for (const auto& f : kFields) {
        std::snprintf(line, sizeof line, f.format, static_cast<int>(f.value));
        SendTestMessage(line);
    }
    // The precision bounds the read to the array, so FileStringBuff need not be terminated.
    std::snprintf(line, sizeof line, "FileStringBuff = %.*s", static_cast<int>(sizeof r->FileStringBuff),
                  r->FileStringBuff);
    SendTestMessage(line);
}

// --- The handler and reply tasks ---------------------------------------------------------

void KivHandlerServeOnce() {
    waitAny(KIV_EV_MODE | KIV_EV_WORK, 1);
    // Without a valid profile the reader is not asked at all, and the loop can still empty the
    // queue.
    bool have = gbProfileValid && takeReader();
    bool asked = gbProfileValid;
    // The first operation was what the failed hand-over was for: it fails at once.
    bool justFailed = asked && !have;
    for (;;) {
        uint32_t m[KIV_MSG_WORDS] = {};
        // The queue and the work bit change together: a request queued between the
        // check and the wait must not be missed.
        int key = intLock();
        // A done bit left by the previous operation must not answer the next one's wait.
        clearBits(KIV_EV_READ_DONE);
        // The zero time limit matters: this runs with interrupts locked and must not block.
        bool got = qReceive(&que_KivOP, m, KIV_MSG_WORDS, nullptr, 0) != 0;
        if (!got) clearBits(KIV_EV_WORK);
        intUnlock(key);
        if (got) {
            uint16_t row = msgRow(m);
            // A reader that did not hand itself over is asked again; an operation
            // that cannot have it fails rather than run beside the read cycle.
            if (gbProfileValid && !have && row <= lastRow() && gKivCmd[row].operation) {
                asked = true;
                // After a failed hand-over at the start, the first operation fails without a
                // second wait, so it costs one limit of 10000 ticks rather than two. Each later
                // operation asks the reader again.
                have = !justFailed && takeReader();
                justFailed = false;
                if (!have) {
                    QueKivResponse(msgPort(m), KIV_FAILED, row);
                    continue;
                }
            }
            gKivEvent.operationRunning = 1;
            RunKivCommand(m);
            gKivEvent.operationRunning = 0;
            // Read after the operation, so a mode change made while it ran takes effect now. With
            // the mode off, the work bit sends the loop round until a receive finds the queue
            // empty.
            UNSIGNED bits = currentBits();
            if (!(bits & KIV_EV_MODE)) {
                if (bits & KIV_EV_WORK) continue;
                break;
            }
        } else if (!(currentBits() & KIV_EV_MODE)) {
            break;
        }
        // Reached only with the mode on. After an operation the work bit is normally still set, so
        // this returns at once and the queue is drained; after an empty receive it blocks until a
        // request or a mode change.
        waitAny(KIV_EV_WORK, 1);
    }
    // Tests asked rather than have, because a request that the reader never answered must be
    // withdrawn as well.
    if (asked) giveReaderBack();
    else clearBits(KIV_EV_READ_DONE);
}

void entry_KIVHandler(UNSIGNED, void*) {
    InitKivEvents();
    clearBits(0xFFFFFFFFu);
    for (;;) KivHandlerServeOnce();
}

void entry_SendKivResponse(UNSIGNED, void*) {
    for (;;) {
        uint32_t m[KIV_MSG_WORDS] = {};
        if (!que_KivResp.id || !qReceive(&que_KivResp, m, KIV_MSG_WORDS, nullptr, 1)) {
            // Keeps the loop from spinning while the queue does not exist or the receive fails.
            taskDelay(1);
            continue;
        }
        SendKivResponse(m);
    }
}

STATUS InitKivTasks_OS(char* error) {
    STATUS s = NU_Create_Task(&task_KIVHandler, "t_KivHdl", entry_KIVHandler, 0, nullptr, nullptr, 20480, 59, 0,
                              NU_PREEMPT, NU_NO_START);
    if (s == NU_SUCCESS)
        s = NU_Create_Task(&task_KIVResp, "t_KivRsp", entry_SendKivResponse, 0, nullptr, nullptr, 10240, 58, 0,
                           NU_PREEMPT, NU_NO_START);
    if (s != NU_SUCCESS) {
        if (error) std::sprintf(error, "Failed Comm OS %d.\r\n", static_cast<int>(s));
        return s;
    }
    // Comes last, so "o" frames are accepted only when both tasks that serve them were created.
    KivInstall();
    return NU_SUCCESS;
}

// --- The reader's side -----------------------------------------------------------------------

namespace {

// Each takes one request of the setup tool's read, clearing it.
template <typename F>
int takeRequest(F take) {
    // The flag and its arguments are taken as one step. The callable runs with interrupts locked,
    // so it must stay short and must not block.
    int key = intLock();
    int r = take();
    intUnlock(key);
    return r;
}

}  // namespace

void KivInstall() {
    StdOpsInstall('o', KivCommand);
    gKCmdHostIo.setupToolMode = bIsInKIVMode;
    ReaderServices& r = gReaderServices;
    r.kivHasReader = KIV_HasReader;
    r.setKivReadEventDone = SetKivReadEventDone;
    r.sendKivRRFromReader = SendKivRRFromReader;
    r.kivTakeOneShot = [](int* decode, int* images) {
        return takeRequest([&] {
            // The outputs are written only when 1 is returned; without a request the caller's
            // values stay as they were.
            if (!gKivEvent.captureRequested) return 0;
            gKivEvent.captureRequested = 0;
            *decode = gKivEvent.captureArgument;
            *images = gKivEvent.imagesToCapture;
            return 1;
        });
    };
    r.kivTakeAutoCal = [](int* kind) {
        return takeRequest([&] {
            if (!gKivEvent.autoCalRequested) return 0;
            gKivEvent.autoCalRequested = 0;
            *kind = gKivAutoCal.kind;
            return 1;
        });
    };
    // The read-rate request stands for the whole run: the reader runs one test after
    // another until the host stops it.
    r.kivTakeReadRate = [] { return takeRequest([] { return gKivEvent.readRateRequested ? 1 : 0; }); };
    r.kivTakeDecodeOnly = [](stImageInfo** record) {
        return takeRequest([&] {
            if (!KIVDecodeOnly) return 0;
            *record = KIVDecodeOnly;
            // The pointer is itself the request, so clearing it under the lock gives each record
            // to the reader once.
            KIVDecodeOnly = nullptr;
            return 1;
        });
    };
    r.kivTakeWhiteBalance = [] {
        return takeRequest([] {
            if (!gKivEvent.whiteBalanceRequested) return 0;
            gKivEvent.whiteBalanceRequested = 0;
            return 1;
        });
    };
    // The calibration's entries, wherever they are installed.
    r.autoCal = [](int mode, int kind) { return gKivServices.autoCal ? gKivServices.autoCal(mode, kind) : 4; };
    // The service is looked up at each call, so it may be installed after this function ran; until
    // then the answer is 1.
    r.performWhiteBalance = [](int a, int b) {
        return gKivServices.performWhiteBalance ? gKivServices.performWhiteBalance(a, b) : 1;
    };
}
