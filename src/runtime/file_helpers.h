// File helpers over the I/O system's paths (volumes such as "/sd0:0" and the RAM drives):
// wildcard copies and deletes, file sizes and volume statistics. Patterns are a folder
// and a name with "*" (any run of characters) and "?" (one character), matched without
// regard to case as FAT names are: "/imagesd0/Images/*", "/sd0:0/User/Images/name.*".
#pragma once

#include <cstdint>

// Copies one file; a copy that fails part way is removed. 1 when copied.
int CopyOneFile(const char* from, const char* to);
// Copies every file matching the pattern into the folder (same names). 0, or -1 when
// the folder of the pattern cannot be read or a copy failed (that copy is removed; the
// others are kept).
int xcopy_verbose(const char* pattern, const char* folder, int flags);
// Deletes every file matching the pattern; the number deleted (0 when none or when the
// folder cannot be read).
int xdelete(const char* pattern);
// The size of a file in bytes; 0 when it does not exist.
uint64_t fileSize(const char* path);
// Free and total bytes of the volume holding the path; 0, or -1 when the path cannot be
// opened.
int DrvInfo(const char* path, uint64_t* freeBytes, uint64_t* totalBytes);
// 1 when the name matches the pattern's name part ("*" and "?", case ignored).
int NameMatches(const char* pattern, const char* name);
