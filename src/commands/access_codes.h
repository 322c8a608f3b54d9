// The access-code table: K numbers that a host may reach only by giving a code right
// after the number (<K14PQWVd>). The codes are configuration values of the reader,
// kept with the settings in "/sd0:0/Config/accesscodes.cfg" (one "row=code" a line);
// the built-in values are only their defaults. The codes are never logged or echoed.
#pragma once

#include <cstdint>

constexpr int PSWD_ROWS = 5;
constexpr int PSWD_CODE_MAX = 19;
constexpr int PSWD_KNUMS = 16;

struct PSWD_ROW {
    char code[PSWD_CODE_MAX + 1];
    uint16_t knums[PSWD_KNUMS + 1];   // ended by 0
};
extern PSWD_ROW PswdTbl[PSWD_ROWS];
extern const char* const kAccessCodesFile;

// The first row that guards the K number; -1 when none does.
int AccessCodeRowOf(uint16_t knum);
// Sets a row's code (1 to 19 printable characters); 0, or -1 refused.
int AccessCodeSet(int row, const char* code);
// Every code back to its default.
void AccessCodesDefault();
// Reads the codes file (a missing file keeps the defaults): the rows it sets, or -1
// when a line is malformed (the rows read before it are kept).
int AccessCodesLoad(const char* path);
