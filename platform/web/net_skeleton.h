// The kit's I/O buffers and its one socket-write path.
//
// A connection has a receive and a send buffer. The send buffer has two writers (the
// polling task removes what it sent, other tasks append), so every operation holds the
// buffer's own recursive lock, made with the connection.
#pragma once

#include <cstddef>
#include <cstdint>

struct iobuf {
    char* buf;      // data
    size_t len;     // bytes used
    size_t size;    // bytes allocated
    void* lock;     // SEM_ID of a recursive mutex; made by iobuf_init when null
};

// Under the lock: empties the buffer and, for a positive size, allocates it. The
// structure must be zeroed before its first init.
void iobuf_init(iobuf* io, size_t size);
// Frees the data; the lock stays.
void iobuf_free(iobuf* io);
// Frees the data and deletes the lock.
void iobuf_destroy(iobuf* io);
// Appends; grows the allocation to exactly what is needed when the data does not fit.
// The bytes appended (0 for a length of 0, or when memory ran out).
size_t iobuf_append(iobuf* io, const void* data, size_t length);
// Drops `count` bytes from the front when 0 < count <= used; else nothing.
void iobuf_remove(iobuf* io, size_t count);
// The used length, read under the lock.
size_t iobuf_length(iobuf* io);
void iobuf_lock(iobuf* io);
void iobuf_unlock(iobuf* io);

// The next chunk of a chunked write with `remaining` bytes left, when the previous
// chunk and its pause took elapsedNs: at most g_NsSocketChunkSize; with dynamic sizing
// 12,500 bytes less per millisecond beyond g_NsSocketChunkDwell, never below
// NS_MIN_SOCKET_CHUNK.
int ns_socket_chunk(int remaining, uint64_t elapsedNs);
// Writes to a socket, whole or in paced chunks (g_UseNsSocketChunks). The bytes sent,
// or the failing send's result when nothing was sent.
int send_to_socket(int sock, const char* data, int length);
