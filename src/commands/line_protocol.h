// The serial line protocols: ACK/NAK (K140 host protocol 4) and polled multidrop
// (protocol 5), on the line-protocol port (bActiveProtoPort: 0 main, 1 RS-422).
//
// How it works. The port's receiver hands every byte to PollingProtocol instead of
// framing it. In polling mode the host first addresses the reader (RES, the poll
// address 2 x K140 address + 26 or the select address one above it, REQ); a selected
// reader takes one command (STX, <...>, ETX, LRC), acknowledges it and hands it to the
// command task through "ev_com"; a polled reader sends one block of its output. In
// ACK/NAK mode the reader counts as addressed all the time: commands arrive at any
// moment, and every reply or result is sent at once. Replies wait in the
// pending-request buffer, other output in a ring of seven blocks; each block goes out
// as [address] STX [preamble] data [postamble] ETX [LRC] and is repeated until the
// host acknowledges it. The response timer "tmr_poll" (K143 in units of 10 ms) asks
// again (REQ, ACK, NAK) when the host stays silent.
//
// The protocol state is shared by the receive task "t_RxRS232", the deferred-timer task
// (time-outs) and every task that sends (command task, query server, reader, process
// task): each entry below takes the protocol's mutex, which a nested call takes again.
//
// Output that does not fit is not lost silently: a reply that would pass the 255
// bytes of the pending buffer, a block over 255 bytes and the oldest block that a full
// ring gives up each set the overflow bit 0x10 of the status byte (read with <?>) and
// leave a line in the boot log.
#pragma once

#include <cstdint>

#include "runtime/nucleus.h"

constexpr int POLLED_SLOTS = 8;               // ring of 8 slots, at most 7 blocks
constexpr int POLLED_BLOCK_SIZE = 256;
constexpr int POLLED_MAX_DATA = 255;          // a block's and the pending replies' limit
// address, STX, 64-byte preamble, data, 64-byte postamble, ETX, LRC
constexpr int PROTOCOL_TX_SIZE = 1 + 1 + 64 + POLLED_MAX_DATA + 64 + 1 + 1;

// Timer states.
enum : uint8_t {
    POLL_TIMER_IDLE = 0,
    POLL_TIMER_BLOCK_SENT = 1,     // awaiting the host's answer to a sent block
    POLL_TIMER_SELECTED = 2,       // awaiting the end of a selection after our ACK
    POLL_TIMER_RECEIVING = 3,      // receiving a command
};

typedef void (*POLL_HANDLER)(uint8_t c);

struct POLL_STATUS {
    uint8_t bProtocolOn;
    uint8_t bPollSequence;        // polling mode with an address sequence
    uint8_t bAddressPrefix;       // the reader's address before data, ACK and NAK
    uint8_t bAddressed;           // the address sequence has ended
    uint8_t bRequestPending;      // a reply waits in gbPendingRequest
    uint8_t bRequestSent;         // the block in flight is that reply
    uint8_t bOutputQueued;        // the polled-output ring is not empty
    uint8_t bSelected;            // 1 the host sends a command, 0 the reader was polled
    uint8_t bAddressingMode;      // 0 none, 1 address only, 2 address then REQ
    uint8_t bRetries;
    uint8_t bNakRetries;
    uint8_t bPollAddress;         // 2 x K140 address + 26 in polling mode, else 0
    uint8_t bAcksOn;
    uint8_t bCommandTaken;        // a command has been delivered
    uint8_t bRxLrc;
    uint8_t bTxLrc;
    uint16_t wSavedWriteIndex;    // the ring's write index before the command in reception
    uint8_t bTimerState;
    uint8_t bSending;
    uint8_t bMoreToSend;
    POLL_HANDLER pAddressHandler;
    POLL_HANDLER pCommandHandler;
};

extern POLL_STATUS gPollStatus;
// The settings' host-command flag as InitPoll found it (set by the K140 apply hook).
extern uint8_t bFromHost;
extern uint8_t bLRCStatus;   // K145 as InitPoll found it

// Protocol characters (0: not used), from K147 in ACK/NAK mode, K148 in polling mode.
extern uint8_t cRESChar, cREQChar, cSTXChar, cETXChar, cACKChar, cNAKChar;

extern uint8_t gbPolledOutputArray[POLLED_SLOTS][POLLED_BLOCK_SIZE];
extern uint16_t gwPolledOutputLength[POLLED_SLOTS];
extern uint8_t gbStartOfPolledArray;      // oldest block
extern uint8_t gbNextFreeOfPolledArray;   // start == next: empty
extern uint8_t gbPendingRequest[POLLED_MAX_DATA];
extern uint16_t gwPendingRequestLength;
extern uint8_t bProtocolTransmitBuffer[PROTOCOL_TX_SIZE];
extern uint16_t gwProtocolTransmitLength;

// (Re)starts the protocol from the settings and the port flags of the last
// CommRamShadow; off unless bActiveProtocol is 4 or 5. Installs the protocol's services
// in the receive, transmit and command paths. Host-port start-up and SoftReset.
void InitPoll();
// Every byte received on the protocol port.
void PollingProtocol(uint8_t c);
// A reply for the protocol port. Appended to the pending replies, up to 255 bytes in all
// (beyond: dropped and reported); a reply that arrives while another is in flight waits
// behind it and is sent after it.
void PostPollRequest(int length, const uint8_t* data);
// A block of other output for the ring (over 255 bytes: dropped and reported). A full
// ring gives up its oldest block that is not in flight, and reports it.
void QueuePolledData(int length, const uint8_t* data);
// Builds and sends one block: the pending reply when there is one, else the oldest
// ring block.
void PolledData();
// Unless the protocol is sending, waiting for its host or receiving a command, sends
// what waits. In polling mode the reader is addressed only during an exchange, so this
// sends only in ACK/NAK mode.
void StartPolledOutput();
// 1 while the command task must leave the protocol port's ring alone: before the first
// command was delivered (with the host-command flag set) and while a command is being
// received, checked or awaits delivery.
int PollHoldMainPort();
int PollingActive();

void StartResponseTimer();
void StopResponseTimer();
void start_PollTimer(UNSIGNED ticks);
void stop_PollTimer();
void init_PollTimer();
// The routine of "tmr_poll" (deferred-timer task).
void entry_HISR_ResponseTime(UNSIGNED id);
void RespTimeoutHandler();
// K143 (10 ms units) in system ticks.
UNSIGNED PollResponseTicks();

void PollCMDReceived(uint8_t port);
void REQ_Host();
void ACK_Host();
void NAK_Host();
void TransmitProtocolData();
int TransmitBlockPoll(int length, const uint8_t* data);
void WriteToTransmitBuffer(const uint8_t* data, int length);
void WriteByteToTransmitBuffer(uint8_t byte);
void InActive(uint8_t c);
void GetFromPolledDataQueue();
void ResponseTimeout(uint8_t state);
void ResetPollProtocol();
void PollReset();
void IncPolledDataQueue();

// The two receive state machines, one function per state.
void SequenceRES(uint8_t c);
void SequencePOL(uint8_t c);
void SequenceSEL(uint8_t c);
void SequenceREQ(uint8_t c);
void SequenceSTX(uint8_t c);
void SequenceCMD(uint8_t c);
void SequenceLRC(uint8_t c);
void SequenceSEL_RES(uint8_t c);
void ActivePOL(uint8_t c);
