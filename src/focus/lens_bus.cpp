/*
 * Drives the lens driver chip by toggling two GPIO lines and timing each phase with short busy
 * delays. The bit routines build bytes, the bytes build register transactions, and the chip
 * operations and shell commands use those transactions. Between bits the clock is left low, and
 * after a stop both lines are high. The pins must be configured before the first transaction:
 * InitExpansionI2C and WriteLLReg do it themselves, while WriteLLRegSet and the register reads
 * rely on it having been done.
 */
#include "focus/lens_bus.h"

#include <intLib.h>
#include <taskLib.h>

#include <cstdio>

#include <hw/bus.h>
#include <vx/shell.h>

#include "board/sys_timer.h"
#include "focus/factory_params.h"

// A sent bit waits two quarters and a half, 6 + 6 + 12 = 24 units or 2.4 us, which puts the clock
// a little above 400 kHz before the code's own run time is added.
int ExpanderI2CDelayValue_Half = 12;
int ExpanderI2CDelayValue_Qtr = 6;
int gExpStatus = 0;
int DoLLTempLoop = 0;
// Byte 0 goes to register 3 and turns the output on, the zeros cover registers 4 to 9, and the
// last byte selects the internal sensor in register 10.
const uint8_t LLInitRegsValues[8] = {3, 0, 0, 0, 0, 0, 0, 0x80};

namespace {

constexpr uint32_t GPIO3_DR = 0x020A4000;
constexpr uint32_t GPIO3_GDIR = 0x020A4004;

// A read-modify-write, so the other GPIO3 outputs keep their levels. The transactions call it with
// interrupts masked, which keeps another writer from slipping in between the read and the write.
void lineSet(uint32_t bit, bool high) {
    if (high) REG32(GPIO3_DR) |= bit;
    else REG32(GPIO3_DR) &= ~bit;
}
void clock(bool high) { lineSet(LENS_SCL_BIT, high); }
void data(bool high) { lineSet(LENS_SDA_BIT, high); }
void fixedDelay12() { sys_0dot1_UsDelay(12); }

void failure(const char* text) {
    if (gExpStatus) std::printf("%s", text);
}

// Interrupts stay masked from the start to the stop of a transaction.
struct TransactionLock {
    TransactionLock() : key(intLock()) {}
    // Runs when the transaction function returns, after the stop condition has been sent, on
    // success and on failure alike.
    ~TransactionLock() { intUnlock(key); }
    int key;
};

void setupBus() {
    SetupI2CPinsForBitBang();
    SetupLLDriverSclRate();
    ExSerial_InitIO();
}

}  // namespace

// ---- bus primitives ------------------------------------------------------------------------

void ExSerialHalfDelay() { sys_0dot1_UsDelay(ExpanderI2CDelayValue_Half); }
void ExSerialQtrDelay() { sys_0dot1_UsDelay(ExpanderI2CDelayValue_Qtr); }

void Setup400KhzSclRate() {
    ExpanderI2CDelayValue_Half = 12;
    ExpanderI2CDelayValue_Qtr = 6;
}

void SetupLLDriverSclRate() {
    ExpanderI2CDelayValue_Half = 12;
    ExpanderI2CDelayValue_Qtr = 6;
}

void SetupI2CPinsForBitBang() {
    // The levels are set high before the pins become outputs, so switching the direction does not
    // pull a line low and look like a start.
    REG32(GPIO3_DR) |= LENS_SCL_BIT | LENS_SDA_BIT;
    int key = intLock();
    REG32(GPIO3_GDIR) |= LENS_SCL_BIT | LENS_SDA_BIT;
    intUnlock(key);
}

void ExSerial_InitIO() { SetupI2CPinsForBitBang(); }

void ExSerial_DataDirection(int out) {
    // May run inside a transaction that has already masked interrupts: intUnlock restores the
    // state that intLock found, so the inner pair does not unmask them early.
    int key = intLock();
    if (out) REG32(GPIO3_GDIR) |= LENS_SDA_BIT;
    else REG32(GPIO3_GDIR) &= ~LENS_SDA_BIT;
    intUnlock(key);
}

void ExSerial_Start() {
    clock(true);
    data(true);
    ExSerial_DataDirection(1);
    ExSerialHalfDelay();
    // Data falling while the clock is high is the start condition. The clock then goes low, as the
    // first bit expects.
    data(false);
    fixedDelay12();
    clock(false);
}

// A start without a stop before it: the chip keeps the register it was given.
void ExSerial_ReStart() {
    fixedDelay12();
    clock(false);
    // Data is raised while the clock is low; raising it with the clock high would be a stop.
    data(true);
    ExSerial_DataDirection(1);
    ExSerialQtrDelay();
    clock(true);
    ExSerialQtrDelay();
    data(false);
    ExSerialQtrDelay();
    clock(false);
    ExSerialQtrDelay();
}

void ExSerial_Stop() {
    ExSerialHalfDelay();
    ExSerial_DataDirection(1);
    // Data goes low while the clock is still low, so that its later rise under a high clock forms
    // the stop. This works after a refused byte too, since the acknowledge bit leaves the clock
    // low.
    data(false);
    ExSerialHalfDelay();
    clock(true);
    ExSerialHalfDelay();
    data(true);
    ExSerialHalfDelay();
}

void ExSerial_SendBit(int bit) {
    ExSerial_SendBitPrepRestart(bit);
    clock(false);
}

void ExSerial_SendBitPrepRestart(int bit) {
    ExSerialQtrDelay();
    // Data may change only while the clock is low, so the caller must have left it low.
    data(bit != 0);
    ExSerialQtrDelay();
    clock(true);
    ExSerialHalfDelay();
}

// The caller must have made the data line an input first. The level is sampled a quarter bit after
// the clock rises, while the chip holds it stable.
int ExSerial_ReadBit() {
    ExSerialHalfDelay();
    clock(true);
    ExSerialQtrDelay();
    int bit = (REG32(GPIO3_DR) & LENS_SDA_BIT) ? 1 : 0;
    sys_0dot1_UsDelay(6);
    clock(false);
    return bit;
}

int ExSerial_Send8Bits(uint8_t byte) {
    ExSerial_DataDirection(1);
    for (int i = 7; i >= 0; --i) ExSerial_SendBit((byte >> i) & 1);
    // Releases the line so the chip can pull it low in the ninth clock. Data remains an input
    // afterwards; the next send, repeated start or stop turns it round again.
    ExSerial_DataDirection(0);
    return ExSerial_ReadBit();
}

// The byte before a repeated start; the acknowledge clock ends low, ready for it.
int ExSerial_Send8Bits_PreStart(uint8_t byte) { return ExSerial_Send8Bits(byte); }

uint8_t ExSerial_Read8Bits(int last) {
    ExSerial_DataDirection(0);
    uint8_t byte = 0;
    for (int i = 0; i < 8; ++i) byte = static_cast<uint8_t>((byte << 1) | ExSerial_ReadBit());
    ExSerialQtrDelay();
    ExSerial_DataDirection(1);
    // A 0 asks the chip for another byte. The 1 after the last byte makes it let go of the data
    // line, so the stop can be formed.
    ExSerial_SendBit(last ? 1 : 0);
    return byte;
}

// ---- transactions ------------------------------------------------------------------------

int WriteLLReg(uint8_t reg, uint8_t value) {
    setupBus();
    TransactionLock lock;
    ExSerial_Start();
    int rc = 0;
    if (ExSerial_Send8Bits(LL_DRIVER_WRITE) != 0) {
        failure("NAK Device ID WR\r\n");
        rc = -1;
    } else if (ExSerial_Send8Bits(reg) != 0) {
        failure("NAK Reg Index\r\n");
        rc = -1;
    } else if (ExSerial_Send8Bits(value) != 0) {
        failure("NAK Data Write\r\n");
        rc = -1;
    }
    // Sent after a refused byte too, so the bus returns to idle for the next transaction.
    ExSerial_Stop();
    return rc;
}

int WriteLLRegSet(uint8_t reg, const uint8_t* bytes, int count) {
    // A count of 256 becomes 0: only the register index is sent and the result is 0.
    int n = count & 0xFF;
    TransactionLock lock;
    ExSerial_Start();
    int rc = 0;
    if (ExSerial_Send8Bits(LL_DRIVER_WRITE) != 0) {
        failure("NAK Device ID WR\r\n");
        rc = -1;
    } else if (ExSerial_Send8Bits(reg) != 0) {
        failure("NAK Reg Index\r\n");
        rc = -1;
    } else {
        for (int i = 0; i < n; ++i) {
            if (ExSerial_Send8Bits(bytes[i]) != 0) {
                if (gExpStatus) std::printf("NAK Data Byte Write[%d]\r\n", i);
                rc = -1;
                break;
            }
        }
    }
    ExSerial_Stop();
    return rc;
}

namespace {

// One register read transaction of `count` bytes; the two callers print their own
// failure texts.
int readLL(uint8_t reg, uint8_t* buffer, int count, const char* writeNak, const char* indexNak) {
    TransactionLock lock;
    ExSerial_Start();
    int rc = 0;
    if (ExSerial_Send8Bits(LL_DRIVER_WRITE) != 0) {
        failure(writeNak);
        rc = -1;
    } else if (ExSerial_Send8Bits_PreStart(reg) != 0) {
        failure(indexNak);
        rc = -1;
    } else {
        // The register index was sent as a write; the bus must be turned to reading without a stop
        // in between. If a byte is refused, buffer is left unchanged, which is why the callers
        // preset it to 0.
        ExSerial_ReStart();
        if (ExSerial_Send8Bits(LL_DRIVER_READ) != 0) {
            failure("NAK Device ID RD\r\n");
            rc = -1;
        } else {
            for (int i = 0; i < count; ++i) buffer[i] = ExSerial_Read8Bits(i == count - 1);
        }
    }
    ExSerial_Stop();
    return rc;
}

}  // namespace

int ReadLLReg(uint8_t reg, uint8_t* out) {
    return readLL(reg, out, 1, "Device ID WR\r\n", "NAK Reg Index\r\n");
}

int ReadLLRegSet(uint8_t reg, uint8_t* buffer, int count) {
    return readLL(reg, buffer, count, "NAK device ID WR\r\n", "NAK Register Index\r\n");
}

// ---- chip operations ------------------------------------------------------------------------

int InitTheLLDriverChip() { return WriteLLRegSet(3, LLInitRegsValues, 8); }

int UpdateLensVoltage(uint32_t dac) {
    if (dac > 1023) return -1;
    // For dac 614, register 4 gets 614 & 3 = 2 and register 5 gets 614 >> 2 = 153. Neither takes
    // effect until the write of 2 to register 9.
    const uint8_t bytes[2] = {static_cast<uint8_t>(dac & 3u), static_cast<uint8_t>(dac >> 2)};
    int rc = WriteLLRegSet(4, bytes, 2);
    // Combining with OR keeps -1 if either write fails; the second is sent regardless.
    rc |= WriteLLReg(9, 2);
    return rc;
}

int EnableLLChipOut() {
    int rc = WriteLLReg(3, 3);
    rc |= WriteLLReg(9, 2);
    return rc;
}

int DisableLLChipOut() { return WriteLLReg(3, 0); }

int SelectExternalTempLLDriver() {
    uint8_t v = 0;
    ReadLLReg(10, &v);
    // Bits 0 to 5 keep the value just read. Bit 7 is cleared as bit 6 is set, so the two sensor
    // choices are never both on.
    return WriteLLReg(10, static_cast<uint8_t>((v & 0x7F) | 0x40));
}

int SelectIntenalTempLLDriver() {
    uint8_t v = 0;
    ReadLLReg(10, &v);
    return WriteLLReg(10, static_cast<uint8_t>((v & 0x3F) | 0x80));
}

uint8_t ReadLLTempReg() {
    uint8_t v = 0;
    // Callers cannot tell a failed read from a register that holds 0, so they treat 0 as no
    // reading.
    if (ReadLLReg(2, &v) != 0) return 0;
    return v;
}

int InitExpansionI2C() {
    setupBus();
    Setup400KhzSclRate();
    InitTheLLDriverChip();
    // Must follow the chip initialisation, whose last byte sets register 10 to the internal sensor
    // and would undo an external choice.
    if (gRamFactory.tempSensor == 1) SelectExternalTempLLDriver();
    else SelectIntenalTempLLDriver();
    UpdateLensVoltage(0);
    EnableLLChipOut();
    return 0;
}

// ---- shell ------------------------------------------------------------------------------------

int TestReadOfLLTemp() {
    std::printf("Temp Reg = %d \r\n", ReadLLTempReg());
    return 0;
}

int TestReadLLReg(int reg) {
    uint8_t v = 0;
    ReadLLReg(static_cast<uint8_t>(reg), &v);
    std::printf("Reg Value = %d \r\n", v);
    return v;
}

int testReadLLRegSet() {
    uint8_t regs[11] = {};
    if (ReadLLRegSet(0, regs, 11) != 0) {
        std::printf("ReadLLRegSet FAIL!\r\n");
        return -1;
    }
    for (int i = 0; i < 11; ++i) std::printf("%02d = %0X \r\n", i, regs[i]);
    return 0;
}

int WatchLLTempLoop() {
    DoLLTempLoop = 1;
    while (DoLLTempLoop == 1) {
        taskDelay(1000);
        // Tested again after the wait, so a stop during the delay prints no further reading. The
        // task may live on for up to 1000 ticks after stopWatchLLTemp.
        if (DoLLTempLoop != 1) break;
        std::printf("LL Internal Temp Value = %d\n\r", ReadLLTempReg());
    }
    return 0;
}

int WatchLLTemp() {
    TASK_ID t = taskSpawn("t_LL_Temp", 80, 0, 10000,
                          reinterpret_cast<FUNCPTR>(WatchLLTempLoop), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    return t == TASK_ID_ERROR ? -1 : 0;
}

int stopWatchLLTemp() {
    DoLLTempLoop = 0;
    return 0;
}

namespace {
// The count is taken from the array size, so a new command needs only an entry here.
const VxShellCommand kLensBusCommands[] = {
    VX_SHELL_COMMAND(TestReadOfLLTemp), VX_SHELL_COMMAND(TestReadLLReg), VX_SHELL_COMMAND(testReadLLRegSet),
    VX_SHELL_COMMAND(WatchLLTemp),      VX_SHELL_COMMAND(stopWatchLLTemp),
};
}  // namespace

int LensBusShellRegister() {
    return vxShellRegister(kLensBusCommands, sizeof kLensBusCommands / sizeof kLensBusCommands[0]) == OK ? 0 : -1;
}
