// The boot-parameter accessors the settings record needs: serial, network, TCP and
// UDP ports, USB function switches, camera name and keyboard culture of the boot
// parameters. This is the smallest form of the boot-parameter manager: the record
// lives in RAM with its defaults, under no lock (the settings code runs on one task
// at a time); the file "bootparams.bin", its shadow copies and the mutex come with the
// full manager. BPM_Get and BPM_Set change only RAM, BP_Update also saves.
#pragma once

#include <cstdint>

// Serial settings: baud rate in bits per second, parity 0 none 1 odd 2 even, data bits
// 7 or 8, stop bits 1 or 2, flow control (2 hardware handshake).
void BPM_GetTTY(uint32_t* baud, uint32_t* parity, uint32_t* dataBits, uint32_t* stopBits, uint32_t* flow);
void BPM_SetTTY(uint32_t baud, uint32_t parity, uint32_t dataBits, uint32_t stopBits, uint32_t flow);

uint8_t BPM_GetUseDHCP();
void BPM_SetUseDHCP(uint8_t on);
// Addresses as stored: network byte order, first part in the lowest byte.
uint32_t BPM_GetStaticIP();
uint32_t BPM_GetSubnet();
uint32_t BPM_GetGateway();
void BPM_SetStaticIP(uint32_t address);
void BPM_SetSubnet(uint32_t mask);            // 0 leaves the stored mask
void BPM_SetGateway(uint32_t gateway);
// TCP command servers 1 and 2; the setup tool's UDP port.
uint16_t BPM_GetTCPServerPort(int server);
void BPM_SetTCPServerPort(int server, uint16_t port);
uint16_t BPM_GetUDPPort();
void BPM_SetUDPPort(uint16_t port);

int BPM_GetHIDEnable();
int BPM_GetKbdEnable();
int BPM_GetCOMEnable();
int BPM_GetUARTActive();
void BPM_SetHIDEnable(int on);
void BPM_SetKbdEnable(int on);
void BPM_SetCOMEnable(int on);
void BPM_SetUARTActive(int on);

// The 32-bit device-capability word and its focus bit (15).
uint32_t BPM_GetDevCaps();
int BPM_GetDevCapsFocus();

// The camera (host) name, at most 19 characters. With sanitise, characters other than
// letters, digits, "." and "-" read as "X".
void BPM_GetCameraName(char* out, int sanitise);
void BPM_SetCameraName(const char* name);
// Stores the name and saves.
void BP_UpdateCameraName(const char* name);

// The keyboard culture name, at most 24 characters.
void BPM_GetLangCultureName(char* out);
void BPM_SetLangCultureName(const char* name);

// Saves the boot parameters; returns 0. Counted in BPM_SaveCount (the full manager
// writes "bootparams.bin" here).
int BPM_SaveToFlash();
uint32_t BPM_SaveCount();
// Rewrites the boot line's addresses; the boot line belongs to the board.
void BPM_SetBootline(const char* ip, uint32_t subnet, const char* gateway);

// Back to the defaults (tests, and a unit without a boot-parameter file).
void BPM_ResetToDefaults();
