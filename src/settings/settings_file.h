// File helpers of the settings code: paths in "/sd0:0/Config/" and whole-file writes
// that never leave a half-written file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// "/sd0:0/Config/" followed by name.
std::string SettingsConfigPath(const char* name);

// Writes the bytes under the name followed by "$", flushes them to the card, reads
// them back to check them, and only then renames the file over the old one
// (SafeFileWrite). Returns 1 when the new file is in place; 0 leaves the old file
// untouched (the temporary file is removed).
int SettingsWriteFile(const char* path, const void* data, size_t length);

// Reads up to length bytes; returns how many were read, -1 when the file cannot be
// opened.
long SettingsReadFile(const char* path, void* data, size_t length);
