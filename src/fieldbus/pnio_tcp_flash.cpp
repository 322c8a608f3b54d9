// Firmware download over TCP port 999 (plus the port offset): one image with a 12-byte
// header {unused, size, checksum}, checked and handed to the kernel updater. The
// service takes images only while the boot parameters enable it (off by default) and
// is started from the target shell (TcpAutoFlashEnable).
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fieldbus/pnio_app.h"
#include "fieldbus/pnio_os.h"
#include "runtime/byte_order.h"
#include "settings/boot_params.h"
#include "settings/bpm_hooks.h"

// Receives a firmware image over TCP, checks it and passes it to the kernel updater as a file on
// the card. The shell command starts a task that repeats one cycle: listen, accept, read header
// and data, compare the checksum, stage, update, reply. The first cycle that fails ends the task,
// and the command must be given again. The tcp_if helpers poll the sockets in 100 ms steps, which
// is how they notice a silent client or a disabled service.
const char* const TCP_FLASH_STAGING_FILE = "/sd0:0/Firmware/tcpflash.vsf";

namespace {

constexpr uint32_t kIdleLimitMs = 30000;   // a client silent this long ends the download
// Set by the shell command and cleared by the task at its end, hence volatile. It keeps a second
// task from being created.
volatile bool gServiceRunning;
uint32_t gFlashThread;

const char kOk[] = "\nOK, Flashing firmware finished\n";
const char kError[] = "\nERROR at firmware flashing\n";

// Asks the boot parameters each time, so a change takes effect while the service waits for a
// client.
bool enabled() { return BPM_GetPNIOTcpFlashEnabled() != 0; }

void Task_TcpFlash() {
    OsWaitOnEnable();
    printf("AutoFlash Task started...\n");
    while (TcpReceiveAndFlashFirmware() == 1) printf("new firmware flashed, reenable AutoFlash again..\n");
    printf("###Error flashing firmware, terminate task..\n");
    gServiceRunning = false;
}

// The staged copy is read back and compared before the updater sees it.
bool stageAndVerify(const uint8_t* image, uint32_t size) {
    // The result is ignored because the folder may exist already; the fopen below decides.
    mkdir("/sd0:0/Firmware", 0777);
    FILE* f = fopen(TCP_FLASH_STAGING_FILE, "wb");
    if (!f) return false;
    bool ok = fwrite(image, 1, size, f) == size;
    // fclose stands first so that the file is closed after a failed write too. Its result counts
    // because buffered data may fail only at this point.
    ok = fclose(f) == 0 && ok;
    if (!ok) return false;
    f = fopen(TCP_FLASH_STAGING_FILE, "rb");
    if (!f) return false;
    uint8_t chunk[4096];
    uint32_t at = 0;
    size_t n;
    while (ok && (n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        // The length test must come first: it stops memcmp from reading past the image when the
        // file is longer than expected.
        ok = at + n <= size && std::memcmp(chunk, image + at, n) == 0;
        at += static_cast<uint32_t>(n);
    }
    fclose(f);
    // Comparing the total catches a file that matches but ends early.
    return ok && at == size;
}

}  // namespace

// The checksum is the negated byte sum modulo 2^32: bytes 1, 2, 3 sum to 6 and give 0xFFFFFFFA.
uint32_t TcpImageChecksum(const uint8_t* image, uint32_t size) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; ++i) sum += image[i];
    return 0u - sum;
}

void TcpAutoFlashEnable() {
    // Must come first, since creating a thread before OsInit stops the calling task.
    if (!OsInitialised()) {
        printf("TcpAutoFlashEnable: the PROFINET stack does not run\n");
        return;
    }
    if (!enabled()) {
        printf("TcpAutoFlashEnable: firmware download over TCP is disabled (BP_UpdatePNIOTcpFlashEnable 1)\n");
        return;
    }
    if (gServiceRunning) {
        printf("TcpAutoFlashEnable: the download service runs already\n");
        return;
    }
    // Set before the task exists. Setting it after the start could overwrite the task's own
    // clearing if it ended at once.
    gServiceRunning = true;
    if (OsCreateThread(Task_TcpFlash, "Pnio_TcpFlash", 33, &gFlashThread) != 1) {
        PNIO_TrcPrintf("ERROR: OsCreateThread\n");
        gServiceRunning = false;
    } else if (OsStartThread(gFlashThread) != 1) {
        PNIO_TrcPrintf("ERROR: OsStartThread\n");
    }
}

// Returns 1 only if the updater reports 0. The staging file is removed after success and failure
// alike, but not before the updater has returned.
uint32_t TcpFlashFirmware(const uint8_t* image, uint32_t size) {
    // The kernel updater installs an image file with its folder rotation and rollback.
    if (!gBpmServices.updateKernel) {
        printf("TcpFlashFirmware: this firmware has no kernel updater, nothing flashed\n");
        return 0;
    }
    if (!stageAndVerify(image, size)) {
        printf("TcpFlashFirmware: the image could not be staged on the card\n");
        remove(TCP_FLASH_STAGING_FILE);
        return 0;
    }
    int r = gBpmServices.updateKernel(TCP_FLASH_STAGING_FILE);
    remove(TCP_FLASH_STAGING_FILE);
    return r == 0 ? 1 : 0;
}

// Runs one complete download and returns 1 only after a successful update, which is what keeps the
// task's loop going. The listening socket is opened anew for each cycle.
uint32_t TcpReceiveAndFlashFirmware() {
    printf("\n--------------------------------------------------\n");
    printf("TCP interface init ... ");
    if (!enabled()) {
        printf("ERROR firmware download over TCP is disabled\n");
        return 0;
    }
    int s = tcp_if_inits();
    if (s < 0) {
        printf("ERROR cannot create socket\n");
        return 0;
    }
    printf("OK\n");
    printf("TCP interface wait on connection ... ");
    int c = tcp_if_connectS(s, 0, TCP_FLASH_PORT);
    if (c < 0) {
        printf("ERROR during TCP connect\n");
        tcp_if_close(s);
        return 0;
    }
    printf("OK, established\n");
    // Every exit after the accept goes through here, so both sockets are closed and the image is
    // freed on each path; image is null until the memory is allocated.
    auto done = [&](uint32_t result, uint8_t* image) {
        tcp_if_disconnect(c);
        tcp_if_close(s);
        if (image) OsFree(image);
        return result;
    };
    printf("Receive firmware image header ... ");
    uint8_t header[12];
    int n = tcp_if_receive(c, header, sizeof header);
    if (n != static_cast<int>(sizeof header)) {
        printf("ERROR image size = %d\n", n);
        return done(0, nullptr);
    }
    // Both fields are little-endian: the bytes 00 00 10 00 give a size of 0x100000, one MiB.
    uint32_t size = le32(header + 4), checksum = le32(header + 8);
    printf("Image size = %d\n", static_cast<int>(size));
    // The header's size is the client's word: bounded before anything is allocated.
    if (size == 0 || size > TCP_FLASH_MAX_IMAGE) {
        printf("ERROR image size = %d\n", static_cast<int>(size));
        return done(0, nullptr);
    }
    printf("Allocate memory ... ");
    void* memory = nullptr;
    if (OsAlloc(&memory, 0, size) != 1) {
        printf("ERROR OsAlloc\n");
        return done(0, nullptr);
    }
    uint8_t* image = static_cast<uint8_t*>(memory);
    printf("done\n");
    printf("Receive firmware image data\n");
    uint32_t got = 0, receives = 0;
    while (got < size) {
        // One receive may bring only part of the data, so the loop continues at got and asks for
        // no more than the space left.
        int k = tcp_if_receive(c, image + got, size - got);
        if (k <= 0) {   // closed by the client, or silent too long
            printf("\nERROR connection ended after %d of %d bytes\n", static_cast<int>(got), static_cast<int>(size));
            return done(0, image);
        }
        // Prints a dot for the 1st, 12th, 23rd and so on receive.
        if (receives++ % 11 == 0) printf(".");
        got += static_cast<uint32_t>(k);
    }
    printf("\n finished, %d bytes received\n", static_cast<int>(got));
    uint32_t computed = TcpImageChecksum(image, size);
    if (computed != checksum) {
        printf("ERROR: Wrong Checksum = 0x%x (0x%x)\n", computed, checksum);
        return done(0, image);
    }
    printf("Checksum = 0x%x OK\n", computed);
    printf("\n!!! DO NOT SWITCH POWER OFF !!!\n");
    printf("\nERASE & PROGRAM FLASH:\n");
    uint32_t flashed = TcpFlashFirmware(image, size);
    // The client gets 40 bytes in either case, the text padded with zeros. The longer text needs
    // 33 with its closing zero; a longer one must still fit.
    uint8_t reply[40] = {};
    const char* status = flashed ? kOk : kError;
    std::memcpy(reply, status, std::strlen(status) + 1);
    printf("%s", reinterpret_cast<const char*>(reply));
    if (tcp_if_send(c, reply, sizeof reply) != static_cast<int>(sizeof reply))
        printf("\nERROR sending firmware update status!\n");
    if (flashed == 1) {
        printf("-----------------------------------------------\n");
        printf("=> RESET your system, to start new firmware ...\n");
        printf("-----------------------------------------------\n");
    }
    OsWait_ms(2000);
    return done(flashed == 1 ? 1 : 0, image);
}

// ---- TCP helpers over the stack's sockets ---------------------------------------------------------------------

int tcp_if_inits() {
    int s = t_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        printf("socket() failed");
        PNIO_TrcPrintf("ERROR socket open\n");
        return -1;
    }
    int on = 1;
    // Lets the next cycle bind the same port while connections of the previous one are still
    // winding down.
    if (t_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        PNIO_TrcPrintf("ERROR set socket options\n");
        t_socketclose(s);
        return -1;
    }
    return s;
}

int tcp_if_connectS(int s, uint32_t address, uint16_t port) {
    if (t_bind(s, address, port) != 0) {
        printf("bind() failed\n");
        return -1;
    }
    if (t_listen(s, 3) != 0) {
        printf("listen() failed\n");
        return -1;
    }
    // Waits for a client without a time limit. A failed accept is retried every 100 ms until the
    // service is disabled; the caller then closes the listening socket.
    for (;;) {
        int c = t_accept(s);
        if (c >= 0) return c;
        if (!enabled()) return -1;   // switched off while waiting
        OsWait_ms(100);
    }
}

// Returns 1 or 0, unlike tcp_if_connectS, which returns a socket or -1.
int tcp_if_connectC(int s, uint32_t address, uint16_t port) {
    if (t_connect(s, address, port) != 0) {
        printf("connect() failed");
        return 0;
    }
    return 1;
}

// Returns the bytes of one receive, 0 when the client closed, or -1 on an error or after 30
// seconds of silence. The wait starts at zero in each call, so a slow client is kept as long as
// data keeps arriving.
int tcp_if_receive(int c, uint8_t* buffer, uint32_t length) {
    if (length == 0) return 0;
    for (uint32_t waited = 0;; waited += 100) {
        int n = t_recv(c, buffer, static_cast<int>(length));
        if (n > 0) {
            OsWait_ms(10);
            return n;
        }
        if (n == 0) return 0;   // the client closed the connection
        // These two codes mean that no data is there yet; any other ends the download.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (waited >= kIdleLimitMs) return -1;
        OsWait_ms(100);
    }
}

// May send less than asked and returns the count, so the caller compares it with the full length.
int tcp_if_send(int c, const uint8_t* data, uint32_t length) {
    if (length == 0) return 0;
    for (uint32_t waited = 0;; waited += 100) {
        int n = t_send(c, data, static_cast<int>(length));
        if (n > 0) {
            OsWait_ms(10);
            return n;
        }
        // A result of 0 is retried like a busy socket here, whereas in tcp_if_receive it means the
        // connection was closed.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (waited >= kIdleLimitMs) return -1;
        OsWait_ms(100);
    }
}

int tcp_if_close(int s) { return t_socketclose(s) == 0 ? 1 : 0; }
int tcp_if_disconnect(int s) { return t_socketclose(s) == 0 ? 1 : 0; }
