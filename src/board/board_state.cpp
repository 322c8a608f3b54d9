/*
 * Holds small pieces of state that the board modules share, some as plain globals and some behind
 * get and set functions.
 */
#include "board/board_state.h"
#include "board/sys_lib.h"

#include <cstdio>
#include <cstring>

uint8_t GlobalVessimohw2Done = 0;

namespace {
constexpr const char* kDefaultFactoryAccessCode = "QORVEXTALIPGD";
char gFactoryAccessCode[32] = "QORVEXTALIPGD";
}  // namespace

// The pointer leads to the live buffer, not to a copy, so a later sysFactoryAccessCodeSet changes
// the text a caller sees through it.
const char* sysFactoryAccessCode() { return gFactoryAccessCode; }

void sysFactoryAccessCodeSet(const char* code) {
    if (code == nullptr || code[0] == '\0') code = kDefaultFactoryAccessCode;
    std::snprintf(gFactoryAccessCode, sizeof gFactoryAccessCode, "%s", code);
}

bool sysFactoryAccessCodeMatches(const char* code) {
    return code != nullptr && std::strcmp(code, gFactoryAccessCode) == 0;
}

// ---- kernel system-library state kept by the board ----

int sysFlags = 0;
char sysBootHost[BOOT_HOST_LEN];
char sysBootFile[BOOT_FILE_LEN];

namespace {
int sysProcNum = 0;
}

void sysProcNumSet(int procNum) { sysProcNum = procNum; }
int sysProcNumGet() { return sysProcNum; }
