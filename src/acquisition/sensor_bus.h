// The image sensor's control bus: I2C driven in software on GPIO3, clock on bit 24 and
// data on bit 25. The data line is released (made an input) to let the sensor answer.
// These primitives do not lock; the register transactions built on them mask
// interrupts for their whole length.
#pragma once

#include <cstdint>

constexpr uint32_t GPIO3_DR = 0x020A4000;
constexpr uint32_t GPIO3_GDIR = 0x020A4004;
constexpr uint32_t SENSOR_SCL_BIT = 1u << 24;
constexpr uint32_t SENSOR_SDA_BIT = 1u << 25;

// Both lines high, then both outputs.
void Serial_InitIO();
// Start from the idle state (both lines high): data falls, then the clock.
void Serial_Start();
// Data low with the clock low, clock high, then data high: the stop condition.
void Serial_Stop();
// Data line to output (1) or input (0).
void Serial_DataDirection(int out);
void Serial_SendBit(int bit);
// Returns the sampled data line, 0 or 1.
int Serial_ReadBit();
// Sends the byte most significant bit first and returns the acknowledge bit
// (0 = acknowledged). The data line is an input afterwards.
int Serial_Send8Bits(uint8_t byte);
// Reads a byte most significant bit first, then acknowledges it (last 0) or not
// (last nonzero). Returns the byte.
uint8_t Serial_Read8Bits(int last);
// 1.2 us and 0.6 us.
void SerialHalfDelay();
void SerialQtrDelay();
