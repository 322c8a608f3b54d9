// Update packages and the browser-UI installation on the SD card. A package zip holds
// the kernel, the browser UI and the bootloader, recognised by the part numbers in
// their names; each installer reports its end to the host through the completion
// callback (1 success, 0 failure).
//
// A browser UI is unpacked beside the current web root and swapped in only when it
// unpacked whole, so a failed install leaves the previous UI and the user's files as
// they were.
#pragma once

#include <cstdint>

// 0, -1, or the failing installer's result.
int BPM_UpdatePackage(const char* path, int port = 0, void* transfer = nullptr, int kind = 0);
// 0 or -1.
int BPM_UpdateWeb(const char* path, int port = 0, void* transfer = nullptr, int flags = 0);
// The older installer (shell command): 0 on success, 1 on failure.
int BPM_SaveHMIFileToFlash(const char* path);
// Unpacks through the RAM drive "/unzip".
bool FlashFTPFiles(const char* path, const char* destination);
int BPM_UpdateUnzipFile(const char* path);   // into "/sd0:0": 0 or -1
int unzip(const char* archive, const char* destination);
int BPM_SaveKernelFileToFlash(const char* path);
int BPM_SaveBootloaderFileToFlash(const char* path);
// Free bytes of "/sd0:0" less a 128 KB reserve.
uint64_t bpmFlashAvail();
