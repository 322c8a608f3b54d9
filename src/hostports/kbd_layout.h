// The keyboard layout the USB keyboard wedge types with: the definition file of the
// configured language culture ("<culture>.def" in the layout directory) loaded into
// gLayout, a list of characters, each with the key reports that type it.
//
// File lines (tab-separated, numbers in hex): the marker, "Country Code", "Language
// Culture Name", column headings and the "File Key" line (skipped), the "//FC:" footer
// (it ends the text), dead-key sections (a header such as "//DEADKEY_ALT", the dead
// key's scan code; then "base scan code, character" lines up to a line of at most 5
// characters), and character lines: a scan code and up to four characters (none,
// right Shift, right Ctrl, right Alt). Control characters 0x01-0x1F are added after
// the file as Alt with three keypad digits of their code.
#pragma once

#include <cstdint>

#include "runtime/nucleus.h"

struct KBD_REPORT {
    uint8_t modifier;
    uint8_t keys[6];
    uint8_t altCode;   // typed as Alt + keypad digits, each pressed and released
};

struct KBD_REPORT_NODE {
    KBD_REPORT report;
    KBD_REPORT_NODE* next;
};

struct KBD_CHAR_NODE {
    uint8_t character;
    KBD_REPORT_NODE* first;   // in typing order
    KBD_REPORT_NODE* last;
    KBD_CHAR_NODE* next;
};

struct KBD_CHAR_LIST {
    KBD_CHAR_NODE* first;
    KBD_CHAR_NODE* last;
    int count;
};

struct KBD_LAYOUT {
    uint8_t countryCode;
    char cultureName[27];
    KBD_CHAR_LIST chars;
};

extern KBD_LAYOUT* gLayout;   // null until a layout is loaded

struct KBD_CONTROL_ENTRY {
    uint8_t character;
    uint8_t keypad[3];   // the decimal digits of the code as keypad usages
};
extern const KBD_CONTROL_ENTRY controltable[31];

// Loads "<layout dir>/<culture of the boot parameters>.def". 1, or 0 when it cannot be
// opened (an empty layout stays: the built-in US table types).
int init_KBDLayout();
int loadLayout(const char* path);
// Reads the entries of one dead-key section (kind 1 to 9; others are read and
// dropped) from the open file.
void setDeadKeyValues(int kind, uint8_t deadKey, void* file);
// Appends a character (none for 0); appends a copy of a report to a character.
KBD_CHAR_NODE* lstAddCharNode(KBD_CHAR_LIST* list, uint8_t character);
int lstAddReportNode(KBD_CHAR_NODE* node, const KBD_REPORT* report);
void loadControlChars();
void delete_KBDLayout();
int KBDLayout_GetCharCount();
// The first node of a character in the loaded layout, or null.
const KBD_CHAR_NODE* KBDLayout_Find(uint8_t character);
// The loaded layout's country code, or the boot parameters' one when none is loaded.
int get_CountryCode();
int printControls();

// The layout is read by the typing task and replaced by the culture changes: both hold
// this lock (a mutex; nests).
void KBDLayout_Lock();
void KBDLayout_Unlock();

// Lets the keyboard-file code load, release and ask this layout.
void KBDLayout_InstallHooks();
// Installs a layout file from an FTP host (a host address text, board/net_drive.h)
// with the user name and credential: the file (path below the login folder) must hold
// the "//Keyboard Definition File" marker and a "Language Culture Name" of letters,
// digits, "-" and "_" (at most 24). It is written as "<culture>.def" in the layout
// directory with a fresh "//FC:" footer; then the culture becomes the K149 culture and
// the boot parameters' culture and country code, the settings are saved (soft reset
// of kind 7) and the layout is loaded. The load's result (0), or -1 with nothing
// changed when the file cannot be had, is no layout file, names no usable culture or
// cannot be written, or when this model keeps its culture. The credential is never
// printed.
int loadKbdLayoutFTP(const char* host, const char* user, const char* credential, const char* path);

// Process request 32: the K149 culture goes to the boot parameters and its layout file
// is made valid and loaded (the start-up installs it in the process task's table).
void KBDLayout_CultureToBootParams(UNSIGNED argument);
