// The console UART's transmit side: what the board writes to the transmit register
// appears on the process's standard output, and the transmitter is always ready. The
// receive side stays empty (the console's input is the target shell's).
#include <cstdio>

#include "hw/board_models.h"

namespace hw {

enum UartReg : uint32_t {
    URXD = 0x00, UTXD = 0x40, UCR1 = 0x80, UCR2 = 0x84, UCR3 = 0x88, UCR4 = 0x8C, UFCR = 0x90,
    USR1 = 0x94, USR2 = 0x98, UESC = 0x9C, UTIM = 0xA0, UBIR = 0xA4, UBMR = 0xA8, UBRC = 0xAC,
    ONEMS = 0xB0, UTS = 0xB4, UMCR = 0xB8,
};
constexpr uint32_t kUsr1TxReady = 1u << 13;
constexpr uint32_t kUsr2TxEmpty = 1u << 14, kUsr2TxDone = 1u << 3;
constexpr uint32_t kUtsTxEmpty = 1u << 6, kUtsRxEmpty = 1u << 5;

ConsoleUart::ConsoleUart(const char* name, bool toStdout) : Device(name), toStdout_(toStdout) {}

void ConsoleUart::reset() {
    regs_.fill(0);
    regs_[UCR2 / 4] = 0x00000001;
    regs_[UCR3 / 4] = 0x00000700;
    regs_[UCR4 / 4] = 0x00008000;
    regs_[UFCR / 4] = 0x00000801;
    regs_[UESC / 4] = 0x0000002B;
    regs_[UBRC / 4] = 0x00000004;
}

uint32_t ConsoleUart::read(uint32_t off) {
    switch (off) {
    case URXD: return 0;
    case USR1: return kUsr1TxReady;
    case USR2: return kUsr2TxEmpty | kUsr2TxDone;
    case UTS: return kUtsTxEmpty | kUtsRxEmpty;
    case UTXD: return 0;
    case UCR1: case UCR2: case UCR3: case UCR4: case UFCR: case UESC: case UTIM: case UBIR:
    case UBMR: case UBRC: case ONEMS: case UMCR: return regs_[off / 4];
    default: logUnknownOnce(off); return 0;
    }
}

void ConsoleUart::write(uint32_t off, uint32_t value) {
    switch (off) {
    case UTXD:
        // stdio, not write(): the host's write is routed through the kernel for tasks,
        // which must not happen under the board lock.
        if (!toStdout_) break;
        std::fputc(static_cast<int>(value & 0xFFu), stdout);
        std::fflush(stdout);
        break;
    case UCR1: case UCR2: case UCR3: case UCR4: case UFCR: case UESC: case UTIM: case UBIR:
    case UBMR: case UBRC: case ONEMS: case UMCR: regs_[off / 4] = value; break;
    case URXD: case USR1: case USR2: case UTS: break;
    default: logUnknownOnce(off); break;
    }
}

}  // namespace hw
