#include "commands/line_protocol.h"

#include <sysLib.h>
#include <tickLib.h>

#include <cstring>

#include "board/boot_log.h"
#include "commands/command_task.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/transmit.h"
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "settings/ram_para.h"

POLL_STATUS gPollStatus;
uint8_t bFromHost;
uint8_t bLRCStatus;
uint8_t cRESChar, cREQChar, cSTXChar, cETXChar, cACKChar, cNAKChar;
uint8_t gbPolledOutputArray[POLLED_SLOTS][POLLED_BLOCK_SIZE];
uint16_t gwPolledOutputLength[POLLED_SLOTS];
uint8_t gbStartOfPolledArray;
uint8_t gbNextFreeOfPolledArray;
uint8_t gbPendingRequest[POLLED_MAX_DATA];
uint16_t gwPendingRequestLength;
uint8_t bProtocolTransmitBuffer[PROTOCOL_TX_SIZE];
uint16_t gwProtocolTransmitLength;

namespace {

POLL_STATUS& s = gPollStatus;

// Guards gPollStatus and the buffers; a mutex, so an entry that calls another (a
// receive handler that sends a block, the transmitter that restarts the timer) takes
// it again.
NU_SEMAPHORE_OBJ sem_PollProtocol;

class Guard {
public:
    Guard() : held_(SEM_Obtain(&sem_PollProtocol, 1) == 1) {}
    ~Guard() {
        if (held_) SEM_Release(&sem_PollProtocol);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    bool held_;
};

// Replies that arrive while an earlier one is in flight wait here, so that a repeat
// on NAK still sends the reply the host has not acknowledged, and the later one is not
// lost when the first is.
uint8_t gbNextRequest[POLLED_MAX_DATA];
uint16_t gwNextRequestLength;

// When "tmr_poll" was last started, and with what period: an expiry that the deferred
// task runs after the timer was stopped or started anew is not a time-out.
ULONG gPollTimerStart;
UNSIGNED gPollTimerTicks;

uint8_t protoPort() { return bActiveProtoPort == 1 ? RS422_PORT : MAIN_PORT; }

uint8_t ringNext(uint8_t i) { return static_cast<uint8_t>((i + 1) % POLLED_SLOTS); }
bool ringEmpty() { return gbStartOfPolledArray == gbNextFreeOfPolledArray; }
bool ringFull() { return ringNext(gbNextFreeOfPolledArray) == gbStartOfPolledArray; }
bool ringBlockInFlight() { return s.bSending && !s.bRequestSent && !ringEmpty(); }

void reportOverflow(const char* what, int length) {
    SetStatusBit(STATUS_RX_OVERFLOW);
    Add_BL_Msg("ERROR: POLLED OUTPUT OVERFLOW on Port#=%d: %s (%d bytes)\r\n", protoPort(), what, length);
}

bool receivingCommand() {
    return s.pCommandHandler == SequenceCMD || s.pCommandHandler == SequenceLRC;
}

// A command whose bytes are in the ring but that was never accepted (wrong LRC, a NAK
// on time-out, a reset in the middle) is taken out again before the command task can
// see it; it cannot have, because the command task leaves the port alone meanwhile.
void dropCommandInReception() {
    if (!receivingCommand()) return;
    PORT_STRUCT& p = gPort[protoPort()];
    p.wWriteIndex = s.wSavedWriteIndex;
    p.bInFrame = 0;
}

void sendChar(uint8_t c) {
    if (c) TransmitBlockPoll(1, &c);
}

// The select address before ACK and NAK when the prefix is on.
void sendWithPrefix(uint8_t c) {
    if (!c) return;
    uint8_t b[2];
    int n = 0;
    if (s.bAddressPrefix && s.bPollAddress) b[n++] = static_cast<uint8_t>(s.bPollAddress + 1);
    b[n++] = c;
    TransmitBlockPoll(n, b);
}

void deliverCommand() {
    ResetPollProtocol();
    s.bCommandTaken = 1;
    PollCMDReceived(protoPort());
}

// The reply in flight is done (acknowledged, or given up); the one that waited behind
// it becomes the pending reply.
void finishSentRequest() {
    s.bRequestPending = 0;
    s.bRequestSent = 0;
    gwPendingRequestLength = 0;
    if (gwNextRequestLength) {
        std::memcpy(gbPendingRequest, gbNextRequest, gwNextRequestLength);
        gwPendingRequestLength = gwNextRequestLength;
        gwNextRequestLength = 0;
        s.bRequestPending = 1;
    }
}

bool outputWaiting() { return s.bRequestPending || !ringEmpty(); }

// The end of a command's reception: acknowledge it and, without a RES character to
// wait for, deliver it.
void acknowledgeCommand() {
    s.pCommandHandler = SequenceSEL_RES;
    if (cRESChar) {
        s.bRetries = 3;
        s.bTimerState = POLL_TIMER_SELECTED;
        ACK_Host();
    } else {
        deliverCommand();
        ACK_Host();
    }
    if (!s.bAcksOn) PollReset();
}

void SelectCommand() {
    s.pCommandHandler = SequenceSTX;
    s.bRetries = 3;
    s.bTimerState = POLL_TIMER_SELECTED;
    ACK_Host();
}

void EndPollSequence() {
    s.bAddressed = 1;
    s.pAddressHandler = SequenceRES;
    s.bRetries = 4;
    if (s.bSelected) {
        SelectCommand();
        return;
    }
    if (!s.bRequestPending) GetFromPolledDataQueue();
    if (s.bRequestPending || s.bOutputQueued) PolledData();
    else PollReset();
}

void Retry(int kind) {
    stop_PollTimer();
    s.bRxLrc = 0;
    if (s.bRetries == 0) {
        // Asked three times: the exchange starts again from the address sequence.
        ResetPollProtocol();
        return;
    }
    --s.bRetries;
    if (kind == 2) {
        s.bTimerState = POLL_TIMER_SELECTED;
        ACK_Host();
    } else {
        s.bTimerState = POLL_TIMER_RECEIVING;
        NAK_Host();
    }
}

// The end of a block's exchange: a block that was on the line is dropped from where it
// came (a reply, or the oldest ring block); nothing else in the ring is touched.
void dropSentBlock(bool wasOut) {
    if (wasOut) IncPolledDataQueue();
    else GetFromPolledDataQueue();
    if (s.bRequestSent) finishSentRequest();
}

void installServices() {
    gHostRxServices.pollingActive = PollingActive;
    gHostRxServices.pollingProtocol = PollingProtocol;
    gHostTxServices.pollingActive = PollingActive;
    gHostTxServices.postPollRequest = PostPollRequest;
    gHostTxServices.queuePolledData = QueuePolledData;
    gHostTxServices.startResponseTimer = StartResponseTimer;
    gHostTxServices.startPolledOutput = StartPolledOutput;
    gCmdTaskServices.holdMainPort = PollHoldMainPort;
}

}  // namespace

// ---- start ---------------------------------------------------------------------------

void InitPoll() {
    if (!sem_PollProtocol.id) NU_Create_Mutex_Semaphore(&sem_PollProtocol, "s_Poll", 1);
    installServices();
    Guard g;
    s.bProtocolOn = s.bAddressed = s.bSending = s.bRequestPending = s.bRequestSent = 0;
    s.bMoreToSend = s.bTimerState = s.bRxLrc = 0;
    gwPendingRequestLength = gwNextRequestLength = 0;
    stop_PollTimer();
    if (bActiveProtocol != 4 && bActiveProtocol != 5) return;

    const PROTOCOL_SETTINGS& p = gRamPara.protocol;
    s.bProtocolOn = 1;
    s.bPollSequence = 1;
    bLRCStatus = p.lrcStatus;
    bFromHost = p.protocolApplied;
    uint8_t address = 0;
    if (bActiveProtocol == 4) {
        cRESChar = p.ptpRes, cREQChar = p.ptpReq, cSTXChar = p.ptpStx;
        cETXChar = p.ptpEtx, cACKChar = p.ptpAck, cNAKChar = p.ptpNak;
        s.bAddressPrefix = 0;
    } else {
        cRESChar = p.pollRes, cREQChar = p.pollReq, cSTXChar = p.pollStx;
        cETXChar = p.pollEtx, cACKChar = p.pollAck, cNAKChar = p.pollNak;
        address = p.pollAddress;
        s.bAddressPrefix = p.pollState;
    }
    s.bAddressingMode = 0;
    if (cREQChar) s.bAddressingMode = 2;
    else if (address) s.bAddressingMode = 1;
    if (!address) {
        s.bPollSequence = 0;
        s.bAddressed = 1;
        s.bPollAddress = 0;
    } else {
        s.bPollAddress = static_cast<uint8_t>(2 * address + 26);
    }
    s.bAcksOn = (cACKChar || cNAKChar || cRESChar) && bFromHost ? 1 : 0;

    s.bCommandTaken = 0;
    s.bNakRetries = 4;
    gPort[protoPort()].bInFrame = 0;
    if (Event_CmdRec.lock) {
        UNSIGNED got;
        ReadEventFlags(&Event_CmdRec, EvComBitForPort(protoPort()), &got, 3, 0);
    }
    s.pCommandHandler = SequenceSTX;   // nothing in reception to drop
    ResetPollProtocol();
}

int PollingActive() { return gPollStatus.bProtocolOn; }

int PollHoldMainPort() {
    // Read without the mutex: the command task checks this right before its frame
    // search, and taking a kernel object would let the receive task run in between.
    if (!s.bProtocolOn || !bFromHost || gRamPara.protocol.protocolPort != 0) return 0;
    return !s.bCommandTaken || receivingCommand() || s.pCommandHandler == SequenceSEL_RES;
}

void ResetPollProtocol() {
    StopResponseTimer();
    s.bSending = 0;
    if (s.bPollSequence) s.bAddressed = 0;
    s.bRxLrc = 0;
    s.pAddressHandler = SequenceRES;
    s.bSelected = 1;
    s.bRetries = 0;
    dropCommandInReception();
    s.pCommandHandler = SequenceSTX;
}

// ---- receiving -------------------------------------------------------------------------

void PollingProtocol(uint8_t c) {
    Guard g;
    if (!s.bProtocolOn) return;
    if (!s.bPollSequence && !bFromHost) return;
    if (!s.bAddressed) s.pAddressHandler(c);
    else if (s.bSelected) s.pCommandHandler(c);
    else ActivePOL(c);
}

void InActive(uint8_t c) {
    Guard g;
    s.pAddressHandler(c);
}

void SequenceRES(uint8_t c) {
    if (!cRESChar) {
        SequencePOL(c);
    } else if (c == cRESChar) {
        if (s.bAddressingMode == 0) EndPollSequence();
        else s.pAddressHandler = SequencePOL;
    }
}

void SequencePOL(uint8_t c) {
    if (!s.bPollAddress) {
        SequenceREQ(c);
    } else if (c == s.bPollAddress) {
        s.bSelected = 0;
        if (s.bAddressingMode == 1) EndPollSequence();
        else s.pAddressHandler = SequenceREQ;
    } else {
        s.pAddressHandler = SequenceSEL;
        SequenceSEL(c);
    }
}

void SequenceSEL(uint8_t c) {
    if (s.bPollAddress && c == static_cast<uint8_t>(s.bPollAddress + 1)) {
        s.bSelected = 1;
        if (s.bAddressingMode == 1) EndPollSequence();
        else s.pAddressHandler = SequenceREQ;
    } else if (cRESChar && c == cRESChar) {
        s.pAddressHandler = SequenceRES;
        SequenceRES(c);
    }
}

void SequenceREQ(uint8_t c) {
    if (cREQChar && c == cREQChar) EndPollSequence();
    else s.pAddressHandler = SequenceRES;
}

void SequenceSTX(uint8_t c) {
    PORT_STRUCT& p = gPort[protoPort()];
    if (cREQChar && c == cREQChar) {
        Retry(2);   // the host asks again: our ACK was lost
    } else if (cSTXChar && c == cSTXChar) {
        s.wSavedWriteIndex = p.wWriteIndex;
        StuffRxBuf(c, protoPort());
        s.bRxLrc = 0;
        s.bTimerState = POLL_TIMER_RECEIVING;
        s.bRetries = 3;
        s.pCommandHandler = SequenceCMD;
        StartResponseTimer();
    } else if (!cSTXChar && c == CMD_START) {
        s.wSavedWriteIndex = p.wWriteIndex;
        s.bRxLrc = 0;
        s.bTimerState = POLL_TIMER_RECEIVING;
        s.bRetries = 3;
        s.pCommandHandler = SequenceCMD;
        SequenceCMD(c);
    } else {
        Retry(3);
    }
}

void SequenceCMD(uint8_t c) {
    s.bTimerState = POLL_TIMER_RECEIVING;
    s.bRxLrc ^= c;
    StuffRxBuf(c, protoPort());
    bool end = cETXChar ? c == cETXChar : c == CMD_END;
    if (!end) {
        // The time-out measures the host's silence, not the length of its command.
        StartResponseTimer();
        return;
    }
    gPort[protoPort()].bInFrame = 0;
    if (bLRCStatus) {
        s.pCommandHandler = SequenceLRC;
        StartResponseTimer();
    } else {
        acknowledgeCommand();
    }
}

void SequenceLRC(uint8_t c) {
    if (c != s.bRxLrc) {
        dropCommandInReception();   // before Retry, which may reset the sequence
        s.pCommandHandler = SequenceSTX;
        Retry(3);
        // What the command task left of earlier commands (held back while this one
        // came in) is still to be served.
        if (s.bCommandTaken && RxRingCount(gPort[protoPort()])) PollCMDReceived(protoPort());
        return;
    }
    acknowledgeCommand();
}

void SequenceSEL_RES(uint8_t c) {
    if (cREQChar && c == cREQChar) Retry(2);
    else deliverCommand();
}

void ActivePOL(uint8_t c) {
    if (cNAKChar && c == cNAKChar) {
        if (s.bNakRetries-- <= 1) PollReset();
        else PolledData();
    } else if (cACKChar && c == cACKChar) {
        GetFromPolledDataQueue();
        if (!s.bPollSequence && s.bOutputQueued) s.bMoreToSend = 1;
        PollReset();
    } else if (cRESChar && c == cRESChar) {
        ResetPollProtocol();
        dropSentBlock(true);
    } else if (!cACKChar) {
        // Without an ACK character only NAK and RES mean anything.
    } else if (cREQChar) {
        if (s.bNakRetries-- <= 1) PollReset();
        else REQ_Host();
    } else {
        ResetPollProtocol();
        dropSentBlock(true);
    }
}

void PollCMDReceived(uint8_t port) {
    if (Event_CmdRec.lock) SetEventFlags(&Event_CmdRec, port == RS422_PORT ? EVCOM_RS422 : EVCOM_MAIN, 4);
}

// ---- sending -----------------------------------------------------------------------------

void PollReset() {
    StopResponseTimer();
    s.bNakRetries = 4;
    s.bRetries = 4;
    sendChar(cRESChar);
    dropSentBlock(s.bSending != 0);
    s.bSending = 0;
    if (s.bMoreToSend && s.bOutputQueued) {
        s.bMoreToSend = 0;
        PolledData();
        return;
    }
    s.bMoreToSend = 0;
    ResetPollProtocol();
    // In ACK/NAK mode nobody polls: what waited behind this block goes now.
    if (!s.bPollSequence && s.bProtocolOn && outputWaiting()) PolledData();
}

void IncPolledDataQueue() {
    if (!s.bRequestSent && !ringEmpty()) gbStartOfPolledArray = ringNext(gbStartOfPolledArray);
    GetFromPolledDataQueue();
}

void GetFromPolledDataQueue() { s.bOutputQueued = ringEmpty() ? 0 : 1; }

void PostPollRequest(int length, const uint8_t* data) {
    if (length <= 0 || !data) return;
    Guard g;
    uint8_t* buffer = s.bRequestSent ? gbNextRequest : gbPendingRequest;
    uint16_t& used = s.bRequestSent ? gwNextRequestLength : gwPendingRequestLength;
    if (used + length > POLLED_MAX_DATA) {
        reportOverflow("reply dropped", length);
        return;
    }
    std::memcpy(buffer + used, data, static_cast<size_t>(length));
    used = static_cast<uint16_t>(used + length);
    if (!s.bRequestSent) s.bRequestPending = 1;
}

void QueuePolledData(int length, const uint8_t* data) {
    if (length <= 0 || !data) return;
    Guard g;
    if (length > POLLED_MAX_DATA) {
        reportOverflow("block dropped", length);
        return;
    }
    if (ringFull()) {
        uint8_t& oldest = gbStartOfPolledArray;
        uint8_t second = ringNext(oldest);
        if (ringBlockInFlight()) {
            // The oldest block is on the line: the one after it goes instead.
            reportOverflow("oldest waiting block dropped", gwPolledOutputLength[second]);
            std::memcpy(gbPolledOutputArray[second], gbPolledOutputArray[oldest], gwPolledOutputLength[oldest]);
            gwPolledOutputLength[second] = gwPolledOutputLength[oldest];
        } else {
            reportOverflow("oldest block dropped", gwPolledOutputLength[oldest]);
        }
        oldest = second;
    }
    uint8_t slot = gbNextFreeOfPolledArray;
    std::memcpy(gbPolledOutputArray[slot], data, static_cast<size_t>(length));
    gwPolledOutputLength[slot] = static_cast<uint16_t>(length);
    gbNextFreeOfPolledArray = ringNext(slot);
    s.bOutputQueued = 1;
}

void StartPolledOutput() {
    Guard g;
    if (!s.bProtocolOn || !s.bAddressed || s.bSending || s.bTimerState != POLL_TIMER_IDLE ||
        s.pCommandHandler != SequenceSTX)
        return;
    if (outputWaiting()) PolledData();
}

void PolledData() {
    Guard g;
    s.bSelected = 0;
    gwProtocolTransmitLength = 0;
    if (s.bProtocolOn && s.bPollAddress && s.bAddressPrefix) WriteByteToTransmitBuffer(s.bPollAddress);
    if (cSTXChar) WriteByteToTransmitBuffer(cSTXChar);
    s.bTxLrc = 0;   // neither the address nor STX counts
    const char* text = nullptr;
    if (GetPreamble(nullptr, &text) && text)
        WriteToTransmitBuffer(reinterpret_cast<const uint8_t*>(text), static_cast<int>(strnlen(text, 64)));
    bool reply = s.bRequestPending != 0;
    if (reply) {
        WriteToTransmitBuffer(gbPendingRequest, gwPendingRequestLength);
        s.bRequestSent = 1;
    } else if (!ringEmpty()) {
        uint8_t oldest = gbStartOfPolledArray;
        WriteToTransmitBuffer(gbPolledOutputArray[oldest], gwPolledOutputLength[oldest]);
    }
    if (GetPostamble(nullptr, &text) && text)
        WriteToTransmitBuffer(reinterpret_cast<const uint8_t*>(text), static_cast<int>(strnlen(text, 64)));
    if (cETXChar) WriteByteToTransmitBuffer(cETXChar);
    if (bLRCStatus && gwProtocolTransmitLength < PROTOCOL_TX_SIZE) {
        bProtocolTransmitBuffer[gwProtocolTransmitLength++] = s.bTxLrc;
        s.bTxLrc = 0;
    }
    if (s.bAcksOn) {
        s.bTimerState = POLL_TIMER_BLOCK_SENT;
        s.bSending = 1;
        s.bRetries = 4;
        TransmitProtocolData();
        return;
    }
    // Nobody acknowledges: the block is gone once it is on the line.
    TransmitProtocolData();
    ResetPollProtocol();
    dropSentBlock(true);
    PollReset();
}

void TransmitProtocolData() {
    stop_PollTimer();
    if (!gwProtocolTransmitLength) return;
    if (s.bAcksOn) s.bTimerState = POLL_TIMER_BLOCK_SENT;
    TransmitBlockPoll(gwProtocolTransmitLength, bProtocolTransmitBuffer);
}

int TransmitBlockPoll(int length, const uint8_t* data) {
    return protoPort() == RS422_PORT ? TransmitRS422Block(length, data) : TransmitMainBlock(length, data);
}

void WriteToTransmitBuffer(const uint8_t* data, int length) {
    for (int i = 0; data && i < length; ++i) WriteByteToTransmitBuffer(data[i]);
}

void WriteByteToTransmitBuffer(uint8_t byte) {
    if (gwProtocolTransmitLength >= PROTOCOL_TX_SIZE) return;
    bProtocolTransmitBuffer[gwProtocolTransmitLength++] = byte;
    s.bTxLrc ^= byte;
}

void REQ_Host() { sendChar(cREQChar); }
void ACK_Host() { sendWithPrefix(cACKChar); }

void NAK_Host() {
    dropCommandInReception();
    s.pCommandHandler = SequenceSTX;
    sendWithPrefix(cNAKChar);
}

// ---- the response timer ------------------------------------------------------------------

UNSIGNED PollResponseTicks() {
    // K143 counts tens of milliseconds (0 to 2.55 s).
    return static_cast<UNSIGNED>(gRamPara.protocol.responseTimeout) * 10u * static_cast<UNSIGNED>(sysClkRateGet()) / 1000u;
}

void StartResponseTimer() {
    Guard g;
    UNSIGNED ticks = PollResponseTicks();
    if (gRamPara.protocol.responseTimeout && s.bTimerState != POLL_TIMER_IDLE) start_PollTimer(ticks ? ticks : 1);
}

void StopResponseTimer() {
    stop_PollTimer();
    s.bTimerState = POLL_TIMER_IDLE;
}

void ResponseTimeout(uint8_t state) { s.bTimerState = state; }

void start_PollTimer(UNSIGNED ticks) {
    if (tmr_poll.wd == WDOG_ID{}) return;   // the command system's objects were not made
    NU_Control_Timer(&tmr_poll, NU_DISABLE_TIMER);
    gPollTimerStart = tickGet();
    gPollTimerTicks = ticks;
    NU_Reset_Timer(&tmr_poll, entry_HISR_ResponseTime, ticks, ticks, NU_ENABLE_TIMER);
}

void stop_PollTimer() { NU_Control_Timer(&tmr_poll, NU_DISABLE_TIMER); }
void init_PollTimer() { NU_Control_Timer(&tmr_poll, NU_DISABLE_TIMER); }

void entry_HISR_ResponseTime(UNSIGNED) {
    Guard g;
    if (!tmr_poll.active || tickGet() - gPollTimerStart < gPollTimerTicks) return;   // a stale expiry
    RespTimeoutHandler();
}

void RespTimeoutHandler() {
    Guard g;
    switch (s.bTimerState) {
    case POLL_TIMER_BLOCK_SENT:
        if (s.bRetries > 1) {
            --s.bRetries;
            REQ_Host();
        } else {
            PollReset();
            StopResponseTimer();
        }
        break;
    case POLL_TIMER_SELECTED:
        if (s.bRetries > 0) {
            --s.bRetries;
            ACK_Host();
        } else {
            // The host never closed the selection: the command it sent counts.
            PollReset();
            s.bTimerState = POLL_TIMER_IDLE;
            s.bCommandTaken = 1;
            PollCMDReceived(protoPort());
        }
        break;
    case POLL_TIMER_RECEIVING:
        if (s.bRetries > 0) {
            --s.bRetries;
            NAK_Host();
        } else {
            PollReset();
            StopResponseTimer();
        }
        break;
    default:
        StopResponseTimer();
        break;
    }
}
