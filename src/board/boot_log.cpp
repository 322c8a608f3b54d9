#include "board/boot_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <taskLib.h>

#include "board/board_state.h"
#include "board/regs.h"

char BL_Buffer[BL_BUFFER_SIZE];
uint32_t BL_WriteIndex = 0;
uint32_t BL_ReadIndex = 0;
uint32_t BL_WHichDefaultSned = 0;

int Add_BL_Msg(const char* format, ...) {
    if (format == nullptr) return 0;
    char line[BL_MSG_MAX + 1];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n <= 0) return 0;
    if (n > BL_MSG_MAX) n = BL_MSG_MAX;
    // No lock on purpose: the capture interrupt traces through here. On this one-CPU
    // board interrupt level runs only at a switch point (a kernel call or a register
    // access), and the copy below makes none, so a message from an interrupt handler
    // lands before or after another writer's message, never inside it.
    uint32_t w = BL_WriteIndex;
    if (w >= BL_BUFFER_SIZE) w = 0;
    for (int i = 0; i < n; ++i) {
        BL_Buffer[w] = line[i];
        if (++w >= BL_BUFFER_SIZE) w = 0;
    }
    BL_WriteIndex = w;
    return n;
}

double Add_BL_Msg_DBL(double value) { return value; }

namespace {
constexpr uint32_t UART1_BASE = 0x02020000;
constexpr uint32_t UART_UTXD = UART1_BASE + 0x40;
constexpr uint32_t UART_USR1 = UART1_BASE + 0x94;
constexpr uint32_t USR1_TRDY = 1u << 13;
}  // namespace

void SendACharPanic(const char* text) {
    if (text == nullptr) return;
    std::fflush(stdout);   // keep order with text the C library still buffers
    for (const char* p = text; *p != '\0'; ++p) {
        while ((hwRead32(UART_USR1) & USR1_TRDY) == 0) {
        }
        hwWrite32(UART_UTXD, static_cast<uint8_t>(*p));
    }
}

void printf_Bootlogger(const char* text) {
    if (text == nullptr) return;
    if (BL_WHichDefaultSned != 0 && GlobalVessimohw2Done) {
        std::printf("%s", text);
        std::fflush(stdout);
    } else {
        SendACharPanic(text);
    }
}

int BootupLogRound() {
    static char chunk[BL_BUFFER_SIZE + 1];
    uint32_t r = BL_ReadIndex;
    uint32_t w = BL_WriteIndex;
    if (r == w) return 0;
    uint32_t n;
    if (w < r) {   // the writer wrapped: print to the end now, the rest next round
        n = BL_BUFFER_SIZE - r;
        std::memcpy(chunk, BL_Buffer + r, n);
        BL_ReadIndex = 0;
    } else {
        n = w - r;
        std::memcpy(chunk, BL_Buffer + r, n);
        BL_ReadIndex = w;
    }
    chunk[n] = '\0';
    printf_Bootlogger(chunk);
    return static_cast<int>(n);
}

void BootupLog() {
    for (;;) {
        taskDelay(100);
        BootupLogRound();
    }
}
