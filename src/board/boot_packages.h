// Boot packages: the kernel images on the SD card that the bootloader can start. It
// starts the package named in the choice file "/sd0:0/Firmware/CurrentBoot.txt"
// (128 bytes, the full path, zero-terminated), or the first image of the Launch
// folder when there is none. Packages are the files whose names contain ".vsf" or
// ".ftp" in, in this order, Firmware/Launch, Firmware/Backup,
// Firmware/BootPackages/Pemrix and Firmware/BootPackages/MachineVision; they are
// numbered from 1 in that order (at most 32). While the boot line's FTP boot flag
// (0x1000) is set the bootloader loads the kernel over FTP and no package is used.
//
// Target-shell commands; they run in the shell task. A selection writes the choice
// file and restarts the board; nothing locks the choice file or the boot line.
#pragma once

#include <cstdint>

constexpr int BOOT_PKG_MAX = 32;
constexpr int BOOT_PKG_PATH = 128;

struct BOOT_PKG_TABLE {
    int count;
    char path[BOOT_PKG_MAX][BOOT_PKG_PATH];
};
extern BOOT_PKG_TABLE gBootPkgTable;
extern int bBootPkgInitialized;   // the table was built once
extern int bNoDefaultBootPkg;     // no choice recorded: the first package listed starts

constexpr const char* BOOT_PKG_CHOICE_FILE = "/sd0:0/Firmware/CurrentBoot.txt";

// Empties and fills the table. 0.
int BootPkgInit();
// 1 with the chosen path when a choice is recorded and its file exists; else 0 and an
// empty buffer (a choice whose file is gone is deleted).
int GetCurrentBootPkg(char* buffer);
// Records the path as the choice and restarts; -1 only when the restart does not
// happen.
int BootThisFile(const char* path);
// Deletes the choice file when there is one.
void ClearBootPkg();
// "word [number]": starts package number n, or without a number the recorded choice.
// -1 on any failure (a success restarts).
int LoadBootPackage(const char* text);
// The same for a shell user: 0 restarts into the recorded choice.
int lbp(int number);
// The listing (current choice, FTP boot state, the four folders). 0.
int ShowBootPackage(const char* text);
int sbp();
// Scans one folder into the table and prints its new entries ("=>" marks the current
// one); the number of entries it added.
int DisplayBootPackages(const char* folder, BOOT_PKG_TABLE* table, const char* current);

// Registers the commands in the target shell. 0.
int BootPkgShellRegister();
