/*
 * Keeps the table that ties K numbers to access codes, and changes its codes. AccessCodesDefault
 * and AccessCodesLoad both write through AccessCodeSet, so built-in and configured codes meet the
 * same checks. Loading overwrites only the rows that the file names, so the defaults have to be in
 * place before it runs.
 */
#include "commands/access_codes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const kAccessCodesFile = "/sd0:0/Config/accesscodes.cfg";

namespace {
// Defaults of the codes; the reader's own values come from the codes file.
const char* const kDefaultCodes[PSWD_ROWS] = {"PQWV", "GLOBT", "HJKR", "TQ", "BZEM"};
}  // namespace

PSWD_ROW PswdTbl[PSWD_ROWS] = {
    {"PQWV", {10, 14, 15, 30, 31, 32, 33, 34, 38, 47, 86, 0}},
    {"GLOBT", {150, 0}},
    {"HJKR", {50, 51, 52, 53, 0}},
    {"TQ", {37, 44, 0}},
    {"BZEM", {457, 0}},
};

// Each list is read up to its first 0, so 0 itself matches no row and gives -1; 51 is found in the
// third list and gives 2.
int AccessCodeRowOf(uint16_t knum) {
    for (int r = 0; r < PSWD_ROWS; r++)
        for (int i = 0; i < PSWD_KNUMS && PswdTbl[r].knums[i]; i++)
            if (PswdTbl[r].knums[i] == knum) return r;
    return -1;
}

int AccessCodeSet(int row, const char* code) {
    if (row < 0 || row >= PSWD_ROWS || !code) return -1;
    size_t n = std::strlen(code);
    if (n < 1 || n > PSWD_CODE_MAX) return -1;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(code[i]);
        // a code must not contain what ends the comparison or a frame
        if (c <= ' ' || c >= 127 || c == ',' || c == '<' || c == '>') return -1;
    }
    // The ending zero is copied too: 19 characters plus the zero fill the 20 bytes of the field
    // exactly.
    std::memcpy(PswdTbl[row].code, code, n + 1);
    return 0;
}

void AccessCodesDefault() {
    for (int r = 0; r < PSWD_ROWS; r++) AccessCodeSet(r, kDefaultCodes[r]);
}

int AccessCodesLoad(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char line[64];
    int rows = 0;
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\r\n")] = 0;
        if (line[0] == 0 || line[0] == '#') continue;
        char* eq = std::strchr(line, '=');
        if (!eq || eq == line) {
            std::fclose(f);
            return -1;
        }
        *eq = 0;
        char* end = nullptr;
        long row = std::strtol(line, &end, 10);
        // Text between the number and "=" leaves *end nonzero and refuses the line; AccessCodeSet
        // refuses a row outside 0 to 4.
        if (*end || AccessCodeSet(static_cast<int>(row), eq + 1) != 0) {
            std::fclose(f);
            return -1;
        }
        rows++;
    }
    std::fclose(f);
    return rows;
}
