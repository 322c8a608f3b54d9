// The NVRAM sector of the SPI flash (offset 0x1FF000, 4 KB): the boot line at 0 (the
// editors store at most 255 characters and the zero) and the MAC address of network
// unit u at 512 + 6 * u. Also the kernel-start parse of the boot line, the small
// setters and getters on the current line, and the shell editors.
//
// Every write is a read-modify-write of the whole sector. The new sector goes first to
// the backup sector and then to the NVRAM sector, each with its byte 0 programmed
// last, so that a power loss at any point leaves one complete copy; reads take the
// NVRAM sector unless it was cut short, then the backup. No lock guards the sector:
// its writers (start-up, the process task, shell commands) do not run at once.
//
// All calls return 0 on success, -1 on failure, unless noted.
#pragma once

#include <cstdint>

#include "board/boot_line.h"

// `length` bytes from NVRAM `offset` (no terminator is added); -1 when length or
// offset is negative, their sum exceeds 4,096, or the flash cannot be read.
int sysNvRamGet(char* buffer, int length, int offset);
// `length` bytes to NVRAM `offset`, same bounds.
int sysNvRamSet(const char* buffer, int length, int offset);
int sysFlashGet(char* buffer, int length, int offset);
int sysFlashSet(const char* buffer, int length, int offset);
// Sector below 512. Mode 1: read, erase and rewrite the sector with `size` bytes of
// data at `offset`; any other mode: program directly at sector * 4,096 + offset (the
// area must be erased).
int sysFlashUpdateBlock(int sector, int offset, int mode, const void* data, int size);
// The whole NVRAM sector as a reader should see it (a complete copy).
int sysNvRamSectorRead(uint8_t* sector4k);

// The resident bootloader's hand-over: copies the stored boot line into the RAM copy
// that sysBootLine points to. Returns 0, or -1 when the flash cannot be read.
int sysBootLineLoad();

// MAC addresses. Interfaces are "usbEnd" and "motfec", units 0 and 1.
int sysMacOffsetGet(const char* ifName, int unit, char** address, int* offset);
int sysNetMacNVRamAddrGet(const char* ifName, int unit, uint8_t* buffer, int length);
int sysNetMacAddrSet(const char* ifName, int unit, const uint8_t* buffer, int length);
int sysEnetAddrGet(int unit, uint8_t* buffer);   // unit 0's address whatever the unit
int sysEnetAddrSet(int b0, int b1, int b2, int b3, int b4, int b5);
int Set_BootMacAddress(int b0, int b1, int b2, int b3, int b4, int b5);
// The kernel's MAC table: the running address of each unit.
extern uint8_t glbEnetAddr[2][6];

// Getters on the current boot line: 0 or 1.
int get_BusPowerEnabled();
int usb_GetForcedFullSpeed();
int usrUsbTgt_GetJumboEnabled();
// Setters on the current boot line; each returns the result of the NVRAM write.
int set_BusPowerEnable(int on);
int usrUsbTgt_SetJumboEnabled(int n);
int sysQuickBootEnable(int on);
int Set_BootDHCPFlag(int on);              // writes only when the flag changes
int Set_BootHwCapabilities(const int32_t* capabilities);   // 0 and no write when equal
int Set_BootSerialNumber(const char* text);

// The kernel-start parse of `text`, or of the bootloader's copy when null: fills the
// empty host, target and user fields with defaults and sets the kernel's globals.
int ZENBY_usrBootLineParse(const char* text);
// Called with the old and the new record when the shell editor changed the line.
extern void (*bootNetSettingsUpdateFunc)(const BOOT_PARAMS_EXT* oldParams,
                                          const BOOT_PARAMS_EXT* newParams);
// The protected shell editor: -1 for a wrong access code or an unreadable line, 1
// otherwise.
int UpdateBootloaderParams(const char* accessCode);
// After a boot-line change: tells the user to reset when the USB functions the boot
// parameters enable are not running (installed by the USB start-up; null: no USB).
extern int (*Check_USB_Function_Drivers)(const BOOT_PARAMS_EXT* record);
// Edits the current boot line and stores it.
int bootChange();
// Prints the stored boot line: its length, the text and a newline.
int Print_BootLine();
