// Shell tools that move files between the SD card and the diagnostic host's network
// drive, and the card's file tests. `host` is the diagnostic host (dotted text,
// optionally ":port"); a null or empty host uses the drive already connected. Paths on
// the drive are relative to the account's folder; "SDREAD/" is the folder files come
// back into. Each prints its progress on the console.
#pragma once

#include <cstdint>

// Programs the bootloader from a file of the drive. Without arguments prints its
// syntax. 0, or -1 ("Flash Burn or file Failure :( ").
int GetandBurnBootcode(const char* host, const char* file);
// Copies a file of the drive (at most 45,000,000 bytes) to "/sd0:0/" under its name.
int sysTestCodeBurn(const char* host, const char* file);
// Copies any size from the drive to the card in 40,960-byte pieces; the size copied
// into *size when given. 0 or -1.
int SaveToSDCARDAnySize(const char* host, const char* source, const char* destination, uint32_t* size);
// Fetches a file of the drive and writes it back as "SDREAD/" + file.
int GetandReturnFile(const char* host, const char* file);
// "/sd0:0/" + file to "SDREAD/" + file on the drive.
int PutSDFileToFTP(const char* host, const char* file);
// 800,768 bytes of 0xAA to "/sd0:0/Memtest", read back and compared (at most 20
// differences printed); with a host also sent as "SDREAD/Memtest.bin". 0 when the
// copy read back equal, -1 otherwise.
int TestmmcWithFile(const char* host);
// Numbered copies of a drive file on the card until it is full, each verified; the
// copies are removed afterwards. The number of good copies, -1 when the file could
// not be fetched.
int FillUpSDCARDTest(const char* host, const char* file);

// The card test task "tSDTest" (priority 50): files "testFile<n>.bin" of `fileSize`
// bytes written until the card is full, read back and compared, deleted; `loops`
// times (0: once). Option bit 0 logs each round. Returns at once: 0, or -1 when the task
// did not start or one runs already.
int startSDCardTest(uint32_t fileSize, int options, int loops);
// The test's body; the number of files that did not read back as written.
int sdhcMmcFillCardTest(uint32_t fileSize, int options, int loops);
extern int gSdTestRunning;   // 1 while "tSDTest" runs
extern int gSdTestErrors;    // files of the last test that read back wrong

// Registers the commands above. 0, or -1 when a name is taken.
int sysSdToolsRegister();
