// Whole-file writes that never leave a half-written file under the real name: the
// bytes go to the name followed by "$", are flushed to the volume and read back, and
// only then is the temporary file renamed over the old one. A reset at any moment
// leaves either the old file or the new one (and possibly a stray "$" file, which the
// next write replaces).
//
// Two files that belong together (a parameter set and its decoder parameters) are
// written as a pair: both temporary files first, then the first is renamed (the
// commit) and then the second. SafeFilePairRecover, called before the pair is read,
// finishes or throws away what a reset interrupted, so the pair is always the old one
// or the new one.
#pragma once

#include <cstddef>
#include <string>

// Puts what was written through fd on the volume's media: 1 done, or nothing to do
// for a descriptor that is not a volume file; 0 when the volume failed.
int SafeFileSync(int fd);

// The temporary name of path: path followed by "$".
std::string SafeFileTempPath(const char* path);

// Writes data to the temporary file of path, flushed and checked by reading it back.
// 1 when the temporary file holds exactly the data; -1 when it cannot be created, 0
// on any other failure (the temporary file is removed, path is untouched).
int SafeFileWriteTemp(const char* path, const void* data, size_t length);

// Renames the temporary file of path over path. 1 done; 0 when there is no temporary
// file (path untouched) or the rename failed (the temporary file is removed and path
// is as it was, or absent when the volume refused to rename over it).
int SafeFileCommit(const char* path);

// SafeFileWriteTemp, then SafeFileCommit: 1 when the new file is in place, else the
// failure of the step that failed (-1 or 0).
int SafeFileWrite(const char* path, const void* data, size_t length);

// Brings a pair written by SafeFileWritePair to the old or the new state. `second` is
// kept only when `secondValid` accepts its temporary file (null: any file).
void SafeFilePairRecover(const char* first, const char* second, bool (*secondValid)(const char* path));

// Removes the temporary files of a pair (a pair write that failed half-way).
void SafeFilePairDiscard(const char* first, const char* second);
