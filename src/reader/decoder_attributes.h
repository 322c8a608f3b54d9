// Decoder-attribute fields of the K-command table and the request-data queue.
//
// Symbology options live in the engine's user configuration (slot 0), not in the
// settings record: a decoder-linked K field names an engine attribute ("code39.length1")
// and these functions turn its value into attribute text, set it, and read it back for
// the echo. The operational "s" and "g" commands reach an attribute directly by
// "decoder.<attribute>" or choose the engine module with "decoder"; get replies go
// through a small queue that the process task empties (SendRequestDataQueue).
#pragma once

#include <cstdint>

struct K_CMD_FIELD;

// Sets the field's attribute from a parsed value (character: its low byte; number and
// list: signed decimal; text: value is the address of the text). The engine's result:
// 1 known attribute, 0 otherwise (always 0 without engine).
int ZQ_CmdFieldSetValue(const K_CMD_FIELD* field, uintptr_t value);
// Reads a text field's value from the command being parsed (mode 2: hexadecimal digit
// pairs). 1 when absent, empty or set; 0 when refused: a bad hexadecimal text (error
// state 2), a length outside the field's range or a value the engine refused (error
// state 3). A refused field changes nothing.
int ZQ_CmdFieldSetParse(const K_CMD_FIELD* field, int mode);
// Appends the attribute's echo text at *position (followed by a terminator), or the
// single character "0" without terminator for an empty name or an empty text.
void ZQ_CmdFieldEcho(uint8_t* buffer, uint16_t* position, const char* name, int mode);
int ZQ_SetParameter(const char* name, const char* value);
// The attribute's text of slot 0 as a decimal integer; 0 when empty.
int ZQ_GetParameterValue(const char* name);
// Shell command: prints the attribute's text of slot 0 and "\r\n".
void ZQ_PrintParam(const char* name);
// "decoder.<attr>": sets the attribute (the engine's result); "decoder": chooses the
// engine module for the next start (SetDecoderLoadFile's result); else 0.
uint8_t ZQ_DirectSetCommand(const char* name, const char* value);
// "decoder.<attr>" or "decoder": queues <get value="..."/> for the current port, 1;
// else 0.
int ZQ_DirectGetCommand(const char* name);

// Queues a copy of the bytes for the port (a length of 0 queues nothing) and posts the
// deferred operational request that sends it on the process task.
void WriteRequestData(const void* data, uint32_t length, uint32_t port);
void WriteRequestDataString(const char* text, uint32_t port);
// Sends and frees every queued message, each between GetTxPermission and AllowTx.
void SendRequestDataQueue();
