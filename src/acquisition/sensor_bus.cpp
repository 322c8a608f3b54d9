/*
 * Drives a two-wire bus by toggling two GPIO3 pins, with every change to the port made under
 * intLock. A start leaves the clock low; the bit routines expect it so and leave it so until the
 * stop. Serial_Send8Bits ends with the data line released, so the read and stop routines set its
 * direction themselves.
 */
#include "acquisition/sensor_bus.h"

#include <intLib.h>

#include <hw/bus.h>

#include "board/sys_timer.h"

namespace {

// The data register also holds the sensor's trigger pin, which the camera interrupt
// clears: the read-modify-write must not straddle it, or it raises the trigger again.
void lineSet(uint32_t bit, bool high) {
    int key = intLock();
    if (high) REG32(GPIO3_DR) |= bit;
    else REG32(GPIO3_DR) &= ~bit;
    intUnlock(key);
}

void clock(bool high) { lineSet(SENSOR_SCL_BIT, high); }
void data(bool high) { lineSet(SENSOR_SDA_BIT, high); }

}  // namespace

void SerialHalfDelay() { sys_0dot1_UsDelay(12); }
void SerialQtrDelay() { sys_0dot1_UsDelay(6); }

void Serial_InitIO() {
    int key = intLock();
    // Levels go in before directions, so that the pins become outputs already high and the sensor
    // sees no false start.
    REG32(GPIO3_DR) |= SENSOR_SCL_BIT | SENSOR_SDA_BIT;
    REG32(GPIO3_GDIR) |= SENSOR_SCL_BIT | SENSOR_SDA_BIT;
    intUnlock(key);
}

void Serial_DataDirection(int out) {
    int key = intLock();
    if (out) REG32(GPIO3_GDIR) |= SENSOR_SDA_BIT;
    else REG32(GPIO3_GDIR) &= ~SENSOR_SDA_BIT;
    intUnlock(key);
}

void Serial_Start() {
    SerialHalfDelay();
    data(false);
    SerialHalfDelay();
    clock(false);
}

void Serial_Stop() {
    SerialHalfDelay();
    Serial_DataDirection(1);
    data(false);
    SerialHalfDelay();
    clock(true);
    SerialHalfDelay();
    data(true);
    SerialHalfDelay();
}

void Serial_SendBit(int bit) {
    SerialQtrDelay();
    // Data changes while the clock is low; a change with the clock high would read as a start or
    // stop.
    data(bit != 0);
    SerialQtrDelay();
    clock(true);
    SerialHalfDelay();
    clock(false);
}

int Serial_ReadBit() {
    SerialHalfDelay();
    clock(true);
    SerialQtrDelay();
    int bit = (REG32(GPIO3_DR) & SENSOR_SDA_BIT) ? 1 : 0;
    SerialQtrDelay();
    clock(false);
    return bit;
}

int Serial_Send8Bits(uint8_t byte) {
    Serial_DataDirection(1);
    for (int i = 7; i >= 0; --i) Serial_SendBit((byte >> i) & 1);
    Serial_DataDirection(0);
    return Serial_ReadBit();
}

uint8_t Serial_Read8Bits(int last) {
    Serial_DataDirection(0);
    uint8_t byte = 0;
    for (int i = 0; i < 8; ++i) byte = static_cast<uint8_t>((byte << 1) | Serial_ReadBit());
    SerialQtrDelay();
    Serial_DataDirection(1);
    // The ninth bit comes from the master: 0 asks for another byte.
    Serial_SendBit(last ? 1 : 0);
    return byte;
}
