// The setup tool's mode, read-rate and calibration operations, the train and optimise
// parameters, the full-image override and the calibration focus points.
#include <intLib.h>

#include <cstdio>
#include <cstring>

#include "acquisition/app_io.h"
#include "acquisition/sensor.h"
#include "commands/kcmd_parser.h"
#include "commands/kiv_operations.h"
#include "commands/kiv_protocol.h"
#include "hostports/eth_ports.h"
#include "hostports/transmit.h"
#include "reader/decoder_params.h"
#include "reader/frame_grabber.h"
#include "reader/read_cycle.h"
#include "runtime/debug_log.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/ram_para.h"

// Carries out the setup tool's mode, read-rate, calibration and parameter requests. A parser reads
// the command's fields in the command task and either queues a status at once or queues an
// operation, which talks to the reader through gKivEvent flags and waits for its done event. The
// status then reaches a responder, which formats the text reply from the row's op number and the
// current globals. Long runs are tied together by file-level state, so marks are set before the
// work is queued and released last.
KIV_AUTOCAL gKivAutoCal = {0, 0, KIV_NOTHING, 0, 0, 1};
int16_t KivCalFocusPoint[4] = {-1, -1, -1, -1};
// A stop mark of 1 means no run is wanted, so reader results arriving then are not sent.
uint8_t gKivReadRateKind, gKivReadRateStop = 1;
KIV_SERVICES gKivServices;

namespace {

// The read-rate run in progress: its row and client, for the results the reader sends.
uint8_t gReadRateActive;
// The reader's result call brings neither row nor client, so KivReadRate saves both here; the port
// travels in gReadCycleParam.
uint16_t gReadRateRow;
uint32_t gReadRateClient;
// A calibration or white balance was asked of the reader by the last op 6.
uint8_t gCalRequested;

bool fieldError() { return KCmdErrorState() != KERR_NONE; }
void answer(uint8_t port, uint8_t status, uint16_t row) { QueKivResponse(port, status, row); }
unsigned opOf(uint16_t row) { return static_cast<unsigned>(gKivCmd[row].op); }

// Clears before it sets, so a bit named in both masks ends up set. Does nothing while the event
// group has no lock.
void readerBits(UNSIGNED set, UNSIGNED clear) {
    if (!event_reader.lock) return;
    if (clear) SetEventFlags(&event_reader, ~clear, 5);
    if (set) SetEventFlags(&event_reader, set, 4);
}

}  // namespace

// --- mode ------------------------------------------------------------------------------------

void KivModeCmd(uint16_t row) {
    uint8_t port = KCmdPort();
    uint8_t mode = 1;
    if (!KivReadByte(row, &mode, 0, 2)) return;
    // A value other than 0 or 1 that passes the range check changes nothing, yet is answered with
    // the current mode.
    if (mode == 0) {
        KIV_ModeControl(0);
        if (gRamPara.triggerMode == 6) {
            gKivEvent.restoreAutoPhotometry = 0;
            SetAutoPhotometry(1, 1);
        }
    } else if (mode == 1) {
        gKivEvent.restoreAutoPhotometry = 1;
        KIV_ModeControl(1);
    }
    answer(port, KIV_DONE, row);
}

void SendKivMode(uint8_t port, uint8_t status, uint16_t row) {
    char text[32];
    // The mode is read when the reply is sent, so it shows the effect of the command:
    // "<op,001,0,1>" after entering.
    int n = std::snprintf(text, sizeof text, "<op,%03u,%x,%d>", opOf(row), status, bIsInKIVMode());
    KivSendText(port, text, n);
}

// --- read rate ---------------------------------------------------------------------------------

void KivReadRateCmd(uint16_t row) {
    uint8_t port = KCmdPort();
    uint8_t kind = 2;
    if (!KivReadByte(row, &kind, 0, 2)) return;
    // gReadRateActive stays set on a stop: KivReadRate releases it when it leaves, and until then
    // a new start is answered busy. A run still in the queue finds the stop mark and skips its
    // loop.
    if (kind == 0) {
        // The stop: no further result is sent, the running test is abandoned, and any
        // read-rate or configuration-barcode mode of the host commands ends too.
        gKivReadRateStop = 1;
        gKivEvent.readRateRequested = 0;
        readerBits(RDR_EV_END_CYCLE, RDR_EV_READ_RATE | RDR_EV_BARCODE_CONFIG);
        PostProcessReq(PRC_LEDS_IDLE, 0, 0);
        answer(port, KIV_BUSY, row);
        return;
    }
    if (gReadRateActive) {
        answer(port, KIV_BUSY, row);
        return;
    }
    // Both marks must be in place before the operation is queued, as it runs in another task. If
    // queueing fails, the active mark is taken back, or every later start would be refused.
    gKivReadRateStop = 0;
    gReadRateActive = 1;
    if (!QueKivCommand(port, kind, row)) gReadRateActive = 0;
}

// Holds the operation task until the host stops the run or a test times out. Row, client, port and
// kind are stored before the request is raised, because SendKivRRFromReader uses them from the
// first result on.
void KivReadRate(uint8_t port, uint8_t kind, uint16_t row) {
    gReadRateRow = row;
    gReadRateClient = Eth_ReplyClient(port);
    gReadCycleParam.bReadRateDisplay = kind;
    gReadCycleParam.bReadRatePort = port;
    gReadCycleParam.bReadRateFilter = 0;
    gKivReadRateKind = kind;
    bool failed = false;
    if (!gKivReadRateStop) {
        // Cleared before the request, so that a done event left from earlier work cannot end the
        // first wait.
        ClearKivReadEventDone();
        gKivEvent.readRateRequested = 1;
        // One test of 20 frames after another, each result sent by the reader, until
        // the host stops the run.
        for (;;) {
            if (!WaitKivReadEventDone(gKivWaitLimits.readRateTest)) {
                failed = true;
                break;
            }
            if (gKivReadRateStop || !gKivEvent.readRateRequested) break;
        }
    }
    gKivEvent.readRateRequested = 0;
    if (failed) {
        DebugWndMsg(DBG_ERROR, "KIV: the read-rate test did not end in time\n");
        readerBits(RDR_EV_END_CYCLE, 0);
        answer(port, KIV_FAILED, row);
    }
    gKivReadRateKind = 0;
    gKivReadRateStop = 1;
    // Released last: a start accepted sooner would clear the stop mark and then have it
    // overwritten with 1, cancelling the new run.
    gReadRateActive = 0;
}

void SendKivReadRate(uint8_t port, uint8_t status, uint16_t row) {
    KivText out(FORMAT_BUF_SIZE);
    if (status == KIV_BUSY) {
        out.printf("<op,%03u,1>", opOf(row));
    } else {
        if (status == KIV_DONE)
            out.printf("<op,%03u,0,%d,%d", opOf(row), gReadCycleParam.bReadRateDisplay, gKivReadRate);
        else
            out.printf("<op,%03u,%x", opOf(row), status);
        // Room is kept for the closing ">".
        if (gKivReadRate != 0 && out.capacity > out.size + 1)
            out.size += static_cast<uint32_t>(FormatKivReadRate(out.data + out.size, static_cast<int>(out.capacity - out.size - 1)));
        out.put(">");
    }
    // Zeroed after use so that a later reply, such as a failure, does not append this result
    // again.
    gKivReadRate = 0;
    KivSendText(port, out.data, static_cast<int>(out.size));
}

void SendKivRRFromReader(READ_TEST_REQ* request) {
    if (!request) return;
    gKivReadRate = static_cast<int>(request->symbolsSaved);
    if (gKivReadRateStop) return;
    uint8_t port = gReadCycleParam.bReadRatePort;
    // Binds the reply to the client that started the run for just this send; the binding must be
    // undone afterwards.
    Eth_BindReplyClient(port, gReadRateClient);
    SendKivReadRate(port, KIV_DONE, gReadRateRow);
    Eth_UnbindReplyClient();
}

// --- calibration -------------------------------------------------------------------------------

void StartCalCmd(uint16_t row) {
    uint8_t port = KCmdPort();
    uint8_t kind = 1;
    // Reset before parsing, so the reply to a stop (kind 0) ends in 0 instead of repeating the
    // previous calibration's mark.
    gCalRequested = 0;
    if (!KivReadByte(row, &kind, 0, 9)) return;
    // Kept because SendCalProgress chooses its field layout by it.
    gKivAutoCal.kind = kind;
    if (kind == 0) {
        EndReadCycleNow();
        answer(port, KIV_DONE, row);
        return;
    }
    QueKivCommand(port, kind, row);
}

// Tests that the service exists but does not call it; the reader is asked through an event flag.
// The done event is cleared first so that the wait sees this calibration's end.
void KivAutoCal(uint8_t port, uint8_t kind, uint16_t row) {
    bool whiteBalance = kind == 3;
    bool present = whiteBalance ? gKivServices.performWhiteBalance != nullptr : gKivServices.autoCal != nullptr;
    if (!present) {
        gCalRequested = 0;
        answer(port, KIV_FAILED, row);
        return;
    }
    TargetXLED(0);
    RepeatBeep(2, 50, 100, 4500);
    ClearKivReadEventDone();
    int key = intLock();
    if (whiteBalance) gKivEvent.whiteBalanceRequested = 1;
    else gKivEvent.autoCalRequested = 1;
    intUnlock(key);
    gCalRequested = 1;
    // Answered before the wait, so the host can poll progress meanwhile. gCalRequested is already
    // 1, as the responder prints it.
    answer(port, KIV_DONE, row);
    if (WaitKivReadEventDone(gKivWaitLimits.calibration)) return;
    // The host has its answer, so a timeout sends no second one. Both requests are withdrawn to
    // keep the reader from starting one late.
    key = intLock();
    gKivEvent.whiteBalanceRequested = gKivEvent.autoCalRequested = 0;
    intUnlock(key);
    DebugWndMsg(DBG_ERROR, "KIV: the calibration did not end in time\n");
}

void SendAutoCal(uint8_t port, uint8_t status, uint16_t row) {
    // Each op 6 reply returns the record to idle and clears old progress. A missing service gives
    // "<op,006,5,0>".
    gKivAutoCal.status = KIV_NOTHING;
    if (gKivServices.clearCalProgress) gKivServices.clearCalProgress();
    char text[32];
    int n = std::snprintf(text, sizeof text, "<op,%03u,%x,%d>", opOf(row), status, gCalRequested ? 1 : 0);
    KivSendText(port, text, n);
}

void CalProgressCmd(uint16_t row) {
    uint8_t port = KCmdPort();
    if (KCmdCurrentChar() != '>') {
        answer(port, KIV_NO_FIELDS, row);
        return;
    }
    if (gKivAutoCal.status == KIV_BUSY) {
        // The calibration answers it with its next progress.
        gKivAutoCal.row = row;
        gKivAutoCal.port = port;
        // Set after row and port, since the calibration replies with those once it sees the mark.
        gKivAutoCal.progressPending = 1;
        return;
    }
    answer(port, gKivAutoCal.status, row);
}

void SendCalProgress(uint8_t port, uint8_t status, uint16_t row) {
    // A status differing from the record's, such as a refusal for unexpected fields, gets the
    // standard reply without figures.
    if (status != gKivAutoCal.status) {
        SendStdReply(port, status, row);
        gKivAutoCal.progressPending = 0;
        return;
    }
    KIV_CAL_PROGRESS p{};
    if (gKivServices.calProgress) gKivServices.calProgress(&p);
    // Sized for the longest layout: 2 + 2 + 1 + 1 + 5 + 1 + 1 + 6 = 19. Kind 3 fills 5 and kind 4
    // fills 8; a new figure needs a larger array.
    int32_t values[19];
    int count = 0;
    auto add = [&](int32_t v) { values[count++] = v; };
    add(p.phase);
    add(p.progress);
    if (gKivAutoCal.kind == 3) {
        add(gRamPara.redGain);
        add(gRamPara.greenGain);
        add(gRamPara.blueGain);
    } else if (gKivAutoCal.kind == 4) {
        add(p.stepExposure);
        add(p.stepResult);
        for (int i = 0; i < 4; ++i) add(p.further[i]);
    } else {
        add(p.record[0]);
        add(p.record[1]);
        add(p.exposure);
        add(p.third);
        for (int32_t v : p.step) add(v);
        add(p.stepExposure);
        add(p.stepResult);
        for (int32_t v : p.further) add(v);
    }
    // Nineteen values of at most 12 characters with their comma make 228; with the head and ">"
    // that stays below 320, so n cannot pass the end.
    char text[320];
    int n = std::snprintf(text, sizeof text, "<op,%03u,%x", opOf(row), status);
    for (int i = 0; i < count; ++i) n += std::snprintf(text + n, sizeof text - size_t(n), ",%d", values[i]);
    n += std::snprintf(text + n, sizeof text - size_t(n), ">");
    KivSendText(port, text, n);
    gKivAutoCal.progressPending = 0;
}

// --- decoder parameters ------------------------------------------------------------------------

void TrainOptParamsCmd(uint16_t row) {
    uint8_t port = KCmdPort();
    // Static keeps some 4 KB off the task's stack, but makes the parser non-reentrant. Old text
    // survives between calls, hence the emptying below.
    static char optimise[2049], train[2049];
    optimise[0] = train[0] = 0;
    SetParameter(KT_TEXT, optimise, 0, 2048);
    SetParameter(KT_TEXT, train, 0, 2048);
    bool refused = fieldError();
    // An empty text leaves its set alone. Once accepted, the queued operation sends both current
    // sets back.
    if (!refused && optimise[0])
        refused = !SetOptimizeParams(optimise, static_cast<uint16_t>(std::strlen(optimise)));
    if (!refused && train[0]) refused = !SetTrainParams(train, static_cast<uint16_t>(std::strlen(train)));
    if (refused) {
        answer(port, KIV_BAD_FIELD, row);
        return;
    }
    QueKivCommand(port, 0, row);
}

void KivTrainOptUpload(uint8_t port, uint8_t, uint16_t row) {
    constexpr uint32_t kTextBytes = 16384;
    KivText optimise(kTextBytes), train(kTextBytes);
    // The getters write straight into the buffers, so the sizes are set by hand.
    optimise.size = GetOptimizeParams(optimise.data, optimise.capacity);
    train.size = GetTrainParams(train.data, train.capacity);
    if (optimise.size == 0 && train.size == 0) {
        answer(port, KIV_NOTHING, row);
        return;
    }
    KivText out(2 * kTextBytes + 32);
    out.printf("<op,%u,", opOf(row));
    out.put(optimise.data, optimise.size);
    out.put(",");
    out.put(train.data, train.size);
    out.put(">");
    KivSendText(port, out.data, static_cast<int>(out.size));
}

// --- background image server and focus points ----------------------------------------------------

void ROIOverideCmd(uint16_t row) {
    uint8_t port = KCmdPort();
    // Without a field this is a query: the setting itself is returned in the status position.
    if (KCmdCurrentChar() == '>') {
        answer(port, REQ_ROI_FullImage_Overide, row);
        return;
    }
    uint8_t value = 1;
    if (!KivReadByte(row, &value, 0, 2)) return;
    // A value above 1 leaves the override as it is but still passes 1 to the image server.
    if (value <= 1) REQ_ROI_FullImage_Overide = value;
    if (gKivServices.bksvrTogglePrio) gKivServices.bksvrTogglePrio(value == 0 ? 0 : 1);
    answer(port, KIV_DONE, row);
}

void FocusPointCmd(uint16_t row) {
    uint16_t v[4] = {};
    int stored = 0;
    for (uint16_t& x : v) stored += SetParameter(KT_NUM16, &x, 0, 5000) ? 1 : 0;
    if (stored == 4 && !fieldError()) {
        // Each pair is stored swapped: fields 10,20,30,40 become {20, 10, 40, 30}.
        KivCalFocusPoint[1] = static_cast<int16_t>(v[0]);
        KivCalFocusPoint[0] = static_cast<int16_t>(v[1]);
        KivCalFocusPoint[3] = static_cast<int16_t>(v[2]);
        KivCalFocusPoint[2] = static_cast<int16_t>(v[3]);
        answer(KCmdPort(), KIV_DONE, row);
        return;
    }
    // One bad or missing field unsets all four points, including those of an earlier command.
    for (int16_t& p : KivCalFocusPoint) p = -1;
    answer(KCmdPort(), KIV_BAD_FIELD, row);
}
