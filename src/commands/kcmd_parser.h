// The K-command parser, the field readers and the error replies.
//
// How it works. The command task cuts a frame out of a port's ring and hands its text
// (the characters after "<", up to and including the closing ">") to KCommandProcess
// or StdOpProcess, which run it on the command stream below: the parser and every
// field reader take characters from that stream, and past its end the stream reads
// ">" so that every reader stops there. Errors are not answered: each sets the port's
// command error state, which commandErrorHandler turns into bits of the status byte
// that a host reads back with <?>. Queries are queued for the process task.
//
// Runs in the command task only (and in tests, in the test's task).
#pragma once

#include <cstdarg>
#include <cstdint>

#include <taskLib.h>

#include "commands/kcmd_table.h"
#include "hostports/host_ports.h"
#include "hostports/transmit.h"

constexpr uint8_t KCMD_NUM_PORTS = NUM_PORTS;

// Port command error states.
enum : uint8_t {
    KERR_NONE = 0,
    KERR_TRIGGER_CHAR = 1,
    KERR_SYNTAX = 2,
    KERR_RANGE = 3,
    KERR_NOT_AVAILABLE = 4,
    KERR_KEEP_STATUS = 5,
};

// The host ports' status byte, error states, current port, output buffer and transmit
// path (hostports/host_ports.h, hostports/transmit.h) are used as they are.
struct KCMD_HOST_IO {
    int (*setupToolMode)() = nullptr;                 // 1 while the setup tool runs the reader
};
extern KCMD_HOST_IO gKCmdHostIo;

// What the command path needs of the decoding-engine glue (decoder-linked fields).
// Null members: no engine; sets change nothing (result 0), echoes are "0".
struct KCMD_DECODER_IO {
    int (*setValue)(const K_CMD_FIELD* field, uintptr_t value) = nullptr;    // ZQ_CmdFieldSetValue
    int (*setParse)(const K_CMD_FIELD* field, int form) = nullptr;           // ZQ_CmdFieldSetParse
    void (*echo)(uint8_t* buffer, uint16_t* position, const char* name, int mode) = nullptr;
};
extern KCMD_DECODER_IO gKCmdDecoderIo;

// ---- the command stream ----
void KCmdStreamBegin(uint8_t port, const char* text, uint16_t length);
uint8_t KCmdCurrentChar();        // not consumed
uint8_t KCmdNextChar();           // consumed
uint8_t KCmdViewNextChar();       // the one after the current, not consumed
// The port being served: the query server's reply port while it runs (process task),
// else the command task's current port.
extern int16_t gKCmdServerPort;
extern TASK_ID gKCmdServerTask;
uint8_t KCmdPort();
uint8_t KCmdErrorState();         // of the current port
void KCmdSetError(uint8_t state);
uint8_t* KCmdPortErrorState(uint8_t port);

// ---- output buffer (gbFormatedDataBuf) ----
// The calling task's reply buffer: the shared format buffer, or the query server's own.
uint8_t* KOutData();
uint16_t& KOutLength();
void KOutByte(uint8_t byte);                    // dropped when the buffer is full
void KOutText(const char* text);
void KOutPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void KOutClear();
// Sends the buffer (when not empty) to the port with that framing and empties it.
void KOutFlush(uint8_t port, uint8_t framing);

// ---- flags of the command in progress ----
extern uint8_t gbHexEcho;         // 1 while a hex echo is built
extern uint8_t gbCmdIsAlpha;
extern uint16_t gwServDBIndex;    // database entry to echo, 1-based; 0 = all
extern uint32_t S_ChkSumLimit;    // <!s> requests queued and not yet answered

// The command task's handler of "K": text is what follows the letter (up to and
// including ">"); returns the command's error state (the task turns it into status
// bits with commandErrorHandler).
uint8_t KCommandProcess(uint8_t port, const char* text, uint16_t length);
// Parses and runs one K command of the current stream; the "K" is already consumed.
void SerialConfigurationCommands();

// 1 when a value was stored; 0 for an empty field, the end of the command, or an error
// (error state set). Refused values leave the storage as it was.
int SetParameter(uint16_t type, void* storage, uint32_t min, uint32_t max);
// 1 after consuming ","; 0 at ">" (no error); 0 with state 2 at anything else.
int FieldSepCheck();
int ReadInParameter(uint16_t type, uint32_t* value);
int ReadInAsciiParameter(char* storage, uint32_t minLength, uint32_t maxLength);
int ReadInHexString(uint8_t* storage, uint32_t minBytes, uint32_t maxBytes);
int SetParameterValue(uint16_t type, void* storage, uint32_t value);
void commandErrorHandler(uint8_t state);
// Installs the K parser, the operational commands, the query and deferred-request
// servers and the defaulting table into the command task, the process task and the
// settings. Run once at the command-system start (and by tests).
void KCmdInstall();
// The part of KCmdInstall that the settings need before their first load: the table's
// defaulting, its ranges by hardware and the XML rows. Safe to run more than once.
void KCmdDefaultsInstall();

// 1 when the line protocol (host protocol 4 ACK/NAK or 5 polling) runs on the port.
int KLineProtocolOnPort(uint8_t port);
int KPollingOnPort(uint8_t port);

// Prints "Resetting now... \r\n", waits 60 ticks and runs the soft reset of kind 8.
void ForceDefault();
