// Keyboard-definition files: the layouts the USB keyboard wedge types with, one text
// file per language culture in "/sd0:0/Config/Keyboard" ("<culture>.def"), protected
// by the "//FC:" CRC footer of the definition files. Three layouts are built in and
// written to the card when missing; a damaged file of a built-in culture is replaced
// by its built-in text.
#pragma once

#include <cstdio>

#include <cstdint>

struct KBD_BUILTIN_LAYOUT {
    const char* culture;
    int countryCode;
    const char* text;   // the whole file up to (not including) the footer
};
extern const KBD_BUILTIN_LAYOUT keyboardArrayStart[3];

// The validation value after "File Key" in every definition file.
extern const char* const DEF_FILE_KEY_VALUE;

// Makes the configured culture's layout file valid, writes each missing built-in
// layout, then loads the layout. 0, or -1 when the keyboard folder cannot be read.
int sysDigitUnpackKeyboardLayout();

// The keyboard code's loader (init_KBDLayout) of a layout file; null: nothing to load.
extern int (*gKbdLayoutLoader)(const char* path);

// The footer helpers shared by the definition files: the CRC of the bytes before
// "//FC:" against the 2 stored bytes (true when equal); and whether the text holds
// "File Key" followed by the validation value (its end offset in *end).
bool defFileFooterValid(const char* data, uint32_t size);
bool defFileHasKey(const char* data, uint32_t size, uint32_t* end);
// A definition file's value of `key`: the printable characters after the key and its
// separators, up to a "//" comment, trailing blanks removed. False when no line of
// the open file starts with the key.
bool defFileGetString(FILE* file, const char* key, char* out, int size);
void defFileRemoveComment(char* line);

// The keyboard code's release of the loaded layout (delete_KBDLayout) and its country
// code of the loaded layout (get_CountryCode). Null: nothing to release; the code is
// read from the layout file's "Country Code" line.
extern void (*gKbdLayoutRelease)();
extern int (*gKbdCountryCode)();

// Changes the keyboard culture (per-model rule), unpacks and loads its layout, and
// stores the layout's country code; then saves the boot parameters. The save result.
int BP_UpdateLangCultureName(const char* name);
