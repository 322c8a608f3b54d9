// The board's inspection, test and recovery commands in the target shell. They run in
// the shell's task and print on the console; the test tasks some of them start run at
// their own priorities beside the application. Commands whose result is not noted
// return 0.
#pragma once

#include <cstdint>

// ---- identity -----------------------------------------------------------------------
// Bootloader and kernel part numbers and dates, the runtime and the boot line.
int version();
// The model's banner (none for another maker's product), the versions, CPU speed,
// sensor type and lens density.
int printLogo();
// The boot line's capability word, bit by bit under the names of its fields.
int sysCapsFlagsShow();

// ---- SPI flash ----------------------------------------------------------------------
// Hex dump of at most 4,096 bytes, cut at the end of the flash. Length 0 goes on from
// where the last dump ended (256 bytes). The next offset is kept, 0 past the end.
int spiDump(uint32_t offset, uint32_t length);
extern uint32_t gSpiDumpNext;
// The first 128 bytes, after setting the controller up again.
int ReadSomeFLash();
// The JEDEC id and which chip it is.
int SeeFlashID();
// Erase, write and read back inside the test sectors 400 to 409 (offset 4 KB aligned).
// 0 when the data read back equal, -1 otherwise.
int TestFlash(uint32_t offset, uint32_t length);
// Destructive test of the bootloader sector: erases sector 0 (erase non-zero) and
// writes a 4 KB pattern at 0 (write non-zero).
int BurnSomeFLash(int erase, int write);
// Erases the whole flash (chip erase, then the bootloader and parameter areas sector by
// sector) so that the board starts in the processor's download mode. Only with the
// factory access code; -1 without it (nothing erased) or when an erase failed.
int BustFlashBackToMfgTool(const char* accessCode);
// Loads the bootloader image from the flash (its first 128 bytes, then the image from
// offset 1,696) and starts it: the board restarts through its bootloader. -1 ("Could
// not load") when a read fails.
int bootAppSimulateBoot();

// ---- processor and memory -----------------------------------------------------------
// The 32 registers of the Ethernet PHY read over the management interface.
int MiiRegDump();
// The interrupt priorities, four a line.
int ReadoutIntPriorities();
// Resets the second UART and programs it for transmission (8 bits, fixed rate).
int Init_UART2();
// The core's L1 and L2 prefetch hints on or off; the auxiliary control register after.
uint32_t EnableL2Spec();
uint32_t DisableL2Spec();
// Bytes of the system memory in use: its size less the partition's free bytes.
uint32_t sysMemUsed();
// Cores the snoop control unit reports (1 to 4).
int sysCpuAvailableGet();
// Heap test: `tasks` tasks "HeapT%02d" (at most 254) allocating, filling, checking and
// freeing 1,024,000 bytes each, `rounds` times (0: until a check fails), and the
// monitor "HeapTMon" every 5,000 ticks while they run.
int StartHeapTest(int tasks, int rounds);
void HeapTesterThread(int id, int rounds);
void HeapTestMonitor();
extern int gHeapTestFailed;    // set by the first failed check; stops every tester
extern int gHeapTestRunning;   // testers still running

// ---- network ------------------------------------------------------------------------
// TCP send test in the task "tBlaster": blocks of `blockSize` to address:port until
// blasterTCPQuit or the peer goes, "Throughput = ..." after every 10,000,000 bytes.
// -1 for bad arguments or a task that could not start.
int blasterTCP(const char* address, int port, int blockSize, int sendBuffer);
int blasterTCPQuit();
// blasterTCP to the test host (sysBlasterHost, port 7000, 5,000,000-byte blocks, a
// 3,000-byte send buffer) after 1,000 ticks.
int LaunchBLaster();
extern char sysBlasterHost[64];
// TCP receive test in the task "tBlastee": one connection on the port (plus the
// reader's port offset), read until blasteeTCPQuit; the rate logged every 10 s.
int blasteeTCP(int port, int bufferSize, int receiveBuffer);
int blasteeTCPQuit();
void blastRate(int unused);

// ---- console and board answers ------------------------------------------------------
// Reads a line from the console in raw mode (echo, backspace); the characters read.
int _getline(char* buffer, int length);
int isColdBoot();
uint32_t sysMemConfig();
int ZENBY_TTYInit(int value);

// Registers the commands above. 0, or -1 when a name is taken.
int sysShellToolsRegister();
