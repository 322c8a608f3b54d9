// Board-wide state shared by the board modules.
#pragma once

#include <cstdint>

// Set once the second board hook has finished; some warnings and frequency print-outs
// wait for it, because before it the console is not connected.
extern uint8_t GlobalVessimohw2Done;

// The factory access code guarding the boot-line editor and the raw flash erase. A
// setting, default "QORVEXTALIPGD"; compared as a whole text.
const char* sysFactoryAccessCode();
// Replaces the code (at most 31 characters; a null or empty text restores the default).
void sysFactoryAccessCodeSet(const char* code);
// True when `code` is exactly the factory access code.
bool sysFactoryAccessCodeMatches(const char* code);
