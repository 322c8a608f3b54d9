// The kit's I/O buffers, the one socket-write path with its paced chunks, and the kit's
// tasks.
#include <semLib.h>
#include <stdio.h>
#include <taskLib.h>
#include <vx/kernel.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "web/mongoose.h"
#include "web/net_skeleton.h"

// Byte buffers that each carry their own lock, a socket writer that can split its output into
// paced chunks, and the starter of the kit's tasks. Data enters a buffer at its end and leaves at
// its front; the poll pass hands the front of a send buffer to send_to_socket and removes as many
// bytes as that reports. A buffer has to pass through iobuf_init before it is shared, because that
// call makes the lock. The switches are global to the process, so a change reaches all
// connections.
int g_UseNsSocketChunks = 0;
int g_NsSocketChunkSize = 25000;
int g_NsSocketChunkDwell = 2;
uint8_t g_MongooseDynamicPacketSizeEnabled = 0;
int g_DebugNsWriteSocket = 0;
int g_InstrumentIOBufLifeCycle = 0;
int pms_poll_reply = 0;

namespace {

// Bytes taken off a chunk per millisecond over the dwell. One millisecond halves the default chunk
// of 25,000; two bring it to 0, where the floor takes over.
constexpr int kShrinkPerMs = 12500;

SEM_ID lockOf(iobuf* io) { return static_cast<SEM_ID>(io->lock); }

// Holds the buffer's lock for a scope, so that early returns release it too.
struct Held {
    explicit Held(iobuf* io) : io_(io) { iobuf_lock(io_); }
    ~Held() { iobuf_unlock(io_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    iobuf* io_;
};

}  // namespace

void iobuf_lock(iobuf* io) {
    // A buffer without a lock is used unlocked. The mutex is recursive, which lets one task nest
    // these calls.
    if (io && io->lock) semTake(lockOf(io), WAIT_FOREVER);
}

void iobuf_unlock(iobuf* io) {
    if (io && io->lock) semGive(lockOf(io));
}

void iobuf_init(iobuf* io, size_t size) {
    if (!io) return;
    // An existing lock is kept: iobuf_free calls this function while holding it.
    if (!io->lock) io->lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | SEM_DELETE_SAFE);
    Held held(io);
    io->buf = nullptr;
    io->len = io->size = 0;
    if (size > 0) {
        io->buf = static_cast<char*>(std::malloc(size));
        // When memory runs out size stays 0, so the next append tries to allocate again.
        if (io->buf) io->size = size;
        if (g_InstrumentIOBufLifeCycle)
            printf("iobuf_init:: iobuf %p buf %p size %d\n", static_cast<void*>(io), static_cast<void*>(io->buf),
                   static_cast<int>(io->size));
    }
}

void iobuf_free(iobuf* io) {
    if (!io) return;
    Held held(io);
    if (io->buf) {
        if (g_InstrumentIOBufLifeCycle)
            printf("iobuf_free:: iobuf %p buf %p size %d\n", static_cast<void*>(io), static_cast<void*>(io->buf),
                   static_cast<int>(io->size));
        std::free(io->buf);
    }
    // Clears the pointer as well as the counts, so a second free finds nothing to release.
    iobuf_init(io, 0);
}

void iobuf_destroy(iobuf* io) {
    if (!io) return;
    // The guard inside iobuf_free has ended by the time it returns, so the lock is no longer held
    // here when it is deleted.
    iobuf_free(io);
    if (io->lock) semDelete(lockOf(io));
    io->lock = nullptr;
}

size_t iobuf_append(iobuf* io, const void* data, size_t length) {
    if (!io) {
        printf("Assert Exception (io != NULL)\n");
        return 0;
    }
    Held held(io);
    if (io->len > io->size) {
        printf("Assert Exception (io->len <= io->size)\n");
        return 0;
    }
    if (length == 0 || !data) return 0;
    // With 10 of 16 bytes used, 6 more fit in place, while 7 reallocate to 17.
    if (io->len + length <= io->size) {
        std::memcpy(io->buf + io->len, data, length);
        io->len += length;
        if (g_InstrumentIOBufLifeCycle)
            printf("iobuf_append:: no-realloc append buf,len = %p,%d to iobuf %p buf %p len %d size %d\n", data,
                   static_cast<int>(length), static_cast<void*>(io), static_cast<void*>(io->buf),
                   static_cast<int>(io->len), static_cast<int>(io->size));
        return length;
    }
    // The result goes to its own variable first: on failure the old data stays intact and owned by
    // the buffer. A null buf makes this a plain allocation. The data may move, so a pointer into
    // buf does not outlive an append.
    char* grown = static_cast<char*>(std::realloc(io->buf, io->len + length));
    if (!grown) return 0;
    io->buf = grown;
    std::memcpy(io->buf + io->len, data, length);
    io->len += length;
    io->size = io->len;
    if (g_InstrumentIOBufLifeCycle)
        printf("iobuf_append:: realloc append buf,len = %p,%d to iobuf %p buf %p len %d size %d\n", data,
               static_cast<int>(length), static_cast<void*>(io), static_cast<void*>(io->buf),
               static_cast<int>(io->len), static_cast<int>(io->size));
    return length;
}

void iobuf_remove(iobuf* io, size_t count) {
    if (!io) return;
    Held held(io);
    if (count == 0 || count > io->len) return;
    // The ranges can overlap, hence memmove. The allocation keeps its size, and later appends
    // reuse the room.
    std::memmove(io->buf, io->buf + count, io->len - count);
    io->len -= count;
    if (g_InstrumentIOBufLifeCycle)
        printf("iobuf_remove:: remove %d from iobuf %p len %d size %d \n", static_cast<int>(count),
               static_cast<void*>(io), static_cast<int>(io->len), static_cast<int>(io->size));
}

size_t iobuf_length(iobuf* io) {
    if (!io) return 0;
    Held held(io);
    return io->len;
}

int ns_socket_chunk(int remaining, uint64_t elapsedNs) {
    // A tail that fits one chunk goes out whole, however slow the last send was.
    if (remaining <= g_NsSocketChunkSize) return remaining;
    int chunk = g_NsSocketChunkSize;
    if (g_MongooseDynamicPacketSizeEnabled) {
        // Only the part below a second counts, rounded up to whole milliseconds.
        long us = static_cast<long>((elapsedNs / 1000) % 1000000);
        // With the default settings and dynamic sizing on, 2.5 ms count as 3, one over the dwell
        // of 2, which gives 12,500 bytes. 3.2 ms count as 4, which gives 0 and so the floor.
        long ms = (us + 999) / 1000;
        if (ms > g_NsSocketChunkDwell) chunk -= static_cast<int>((ms - g_NsSocketChunkDwell) * kShrinkPerMs);
        // A slow link shrinks the chunks, but never to nothing: the write must move on.
        if (chunk < NS_MIN_SOCKET_CHUNK) chunk = NS_MIN_SOCKET_CHUNK;
        // The floor can exceed what is left when the configured chunk size is below it: size 1,000
        // with 1,200 remaining would otherwise yield 1,460.
        if (chunk > remaining) chunk = remaining;
    }
    return chunk;
}

int send_to_socket(int sock, const char* data, int length) {
    // The clock belongs to this write: the servers' tasks write concurrently.
    uint64_t started = vxClockNs();
    if (g_DebugNsWriteSocket)
        printf("ns_write_to_socket: buf %p len %d bytes\n", static_cast<const void*>(data), length);
    // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a signal that
    // could end the process.
    if (!g_UseNsSocketChunks) return static_cast<int>(send(sock, data, length > 0 ? length : 0, MSG_NOSIGNAL));
    if (length <= 0) return 0;

    int total = 0;
    int chunkNo = 0;
    while (total < length) {
        // Covers the previous send and its pause; before the first chunk it is close to zero.
        uint64_t elapsedNs = vxClockNs() - started;
        int chunk = ns_socket_chunk(length - total, elapsedNs);
        if (g_DebugNsWriteSocket && chunk < length - total) printf("Size sent %d\n", chunk);
        started = vxClockNs();
        ssize_t sent = send(sock, data + total, static_cast<size_t>(chunk), MSG_NOSIGNAL);
        ++chunkNo;
        if (g_DebugNsWriteSocket)
            printf("%ld.%06ld   chunk %d: buf %p len %d bytes (%d)\n", static_cast<long>(elapsedNs / 1000000000),
                   static_cast<long>((elapsedNs / 1000) % 1000000), chunkNo, static_cast<const void*>(data + total),
                   chunk, static_cast<int>(sent));
        // Bytes already sent take precedence over the error, since the caller must remove them
        // from its buffer. A lasting error shows up again at the next write.
        if (sent < 0) return total > 0 ? total : static_cast<int>(sent);
        total += static_cast<int>(sent);
        if (g_NsSocketChunkDwell >= 0) taskDelay(g_NsSocketChunkDwell);
        // A short send means the socket is full: the rest goes at the next poll pass.
        if (sent < chunk) break;
    }
    return total;
}

void* ns_start_thread(void* (*function)(void*), void* argument, const char* name, int priority) {
    // VX_FP_TASK lets the task use floating point.
    TASK_ID tid = taskSpawn(name, priority, VX_FP_TASK, 100000, reinterpret_cast<FUNCPTR>(function),
                            reinterpret_cast<_Vx_usr_arg_t>(argument));
    return tid == TASK_ID_ERROR ? nullptr : reinterpret_cast<void*>(tid);
}

void* mg_start_thread(void* (*function)(void*), void* argument, const char* name, int priority) {
    return ns_start_thread(function, argument, name, priority);
}
