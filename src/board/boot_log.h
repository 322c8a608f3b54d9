// The boot-log ring: a 30,000-byte trace buffer that any code may append to, also
// interrupt handlers and code that runs before the console exists. The task
// "BootupLog" copies what is new to the console every 100 ticks. Writers never wait
// and never lock; when more than a ring's worth is written between two rounds of the
// printer, the oldest unprinted text is overwritten.
#pragma once

#include <cstdint>

constexpr uint32_t BL_BUFFER_SIZE = 30000;
constexpr int BL_MSG_MAX = 255;   // longest message kept by one Add_BL_Msg

extern char BL_Buffer[BL_BUFFER_SIZE];
extern uint32_t BL_WriteIndex;   // where the next byte goes
extern uint32_t BL_ReadIndex;    // first byte the printer has not printed
// Printer route: 0 straight to the console's transmit register; non-zero the C
// library's printf, once the second board hook has finished.
extern uint32_t BL_WHichDefaultSned;

// Formats the message (at most 255 characters; callers pass up to six arguments) and
// appends it to the ring, wrapping after the last byte. Returns the number of
// characters added; 0 for a null format.
int Add_BL_Msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An empty trace hook kept for callers that log a double; adds nothing, returns value.
double Add_BL_Msg_DBL(double value);

// Prints a text by the printer route above.
void printf_Bootlogger(const char* text);

// Writes a text straight into the console UART's transmit register, waiting for the
// transmitter before each character (usable when nothing else of the system runs).
void SendACharPanic(const char* text);

// One round of the printer: prints what was added since the last round (up to the end
// of the ring when the writer wrapped; the rest follows next round). Returns the number
// of bytes printed.
int BootupLogRound();

// Body of the task "BootupLog": a round every 100 ticks, for ever.
void BootupLog();
