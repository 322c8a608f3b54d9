/*
 * Provides the maintenance commands typed at the target shell: identity printouts, SPI flash dumps
 * and tests, register readouts, a heap stress test and TCP throughput tests. Most commands do
 * their work in the caller and report with printf followed by a flush. The heap and TCP tests
 * instead spawn tasks and return at once, so their progress lives in file-level counters and stop
 * flags that the tasks poll. Those flags and counters are reset before the tasks start. Commands
 * become reachable once sysShellToolsRegister has handed its table to the shell.
 */
#include "board/shell_tools.h"

#include <arpa/inet.h>
#include <ioLib.h>
#include <logLib.h>
#include <memLib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <selectLib.h>
#include <sys/socket.h>
#include <sysLib.h>
#include <taskLib.h>
#include <unistd.h>
#include <wdLib.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include <hw/board.h>
#include <hw/bus.h>
#include <vx/board_options.h>
#include <vx/shell.h>

#include "acquisition/sensor.h"
#include "board/board_state.h"
#include "board/boot_line.h"
#include "board/bootloader.h"
#include "board/cpu_speed.h"
#include "board/flash_map.h"
#include "board/spi_flash.h"
#include "board/startup.h"
#include "board/sys_timer.h"
#include "commands/part_build.h"
#include "hostports/net_config.h"
#include "settings/boot_params.h"
#include "settings/oem_profile.h"

// Offset where a spiDump call with length 0 continues; it moves on only after a successful read.
uint32_t gSpiDumpNext;
// Set by the first tester that finds a wrong byte. Every tester polls it, so one corruption ends
// the whole test.
int gHeapTestFailed;
// Number of testers still alive. It refuses a second StartHeapTest and tells the monitor when to
// end.
int gHeapTestRunning;
// Peer used by LaunchBLaster, as dotted text of at most 63 characters.
char sysBlasterHost[64] = "192.168.1.100";

namespace {

// The runtime this firmware is built for, as the board reports it.
constexpr const char* kRuntimeName = "VxWorks";
constexpr const char* kRuntimeVersion = "6.9";
constexpr const char* kKernelVersion = "WIND version 2.13";
constexpr const char* kBoardModel = "Freescale i.MX6 Cortex-A9 (Vessimo)";
// Compile time of this source file alone, so it moves only when this file is rebuilt.
constexpr const char* kKernelBuilt = __DATE__ ", " __TIME__;

constexpr uint32_t kGicPriority = 0x00A01400;
constexpr int kGicLines = 160;
constexpr uint32_t kScuConfig = 0x00A00004;
constexpr uint32_t kUart2 = 0x021E8000;
constexpr uint32_t kTestFirstSector = 400, kTestSectors = 10;
// Each tester holds one such block at a time, so 254 testers ask for up to 260,096,000 bytes
// together.
constexpr uint32_t kHeapBlock = 1024000;

void flush() { std::fflush(stdout); }

// ---- identity ------------------------------------------------------------------------

void printVersions() {
    std::printf("%s (for %s) version %s.\n", kRuntimeName, kBoardModel, kRuntimeVersion);
    std::printf("Kernel: %s.\n", kKernelVersion);
}

// A banner of the model name: 14 lines, the name in a frame of 60 columns.
void banner(const char* name) {
    constexpr int kWidth = 60;
    char text[kWidth - 3] = {};
    // At most 56 characters are kept, which leaves at least one blank on either side inside the 58
    // columns between the stars.
    std::memcpy(text, name, strnlen(name, sizeof text - 1));   // cut to the frame
    const int n = static_cast<int>(std::strlen(text));
    // An odd remainder goes to the right: 11 characters leave 47 blanks, 23 on the left and 24 on
    // the right, so the frame stays 60 wide.
    const int left = (kWidth - 2 - n) / 2;
    for (int line = 0; line < 14; ++line) {
        if (line < 2 || line > 11) {
            std::printf("%.*s\r\n", kWidth, "************************************************************");
        } else if (line == 6) {
            std::printf("*%*s%s%*s*\r\n", left, "", text, kWidth - 2 - left - n, "");
        } else {
            std::printf("*%*s*\r\n", kWidth - 2, "");
        }
    }
}

// ---- SPI flash -----------------------------------------------------------------------

int erasedOrFail(uint32_t from, uint32_t to) {
    int failures = 0;
    for (uint32_t a = from; a < to; a += SPI_FLASH_SECTOR_SIZE) {
        if (sysSpiFlashBlockErase(a, SPI_FLASH_SECTOR_SIZE) != 0) {
            std::printf("FLASH ERASE FAILURE @ 0x%08x \r\n", a);
            ++failures;
        }
    }
    return failures;
}

// ---- heap test -----------------------------------------------------------------------

struct HeapStats {
    // Totals since the test started, shown by HeapTestMonitor. They play no part in deciding
    // whether the test failed.
    int mallocs = 0;
    unsigned long long bytes = 0;
} gHeap;

// Adapts the tester to the long arguments and int result of a task entry point.
int heapTesterTask(long id, long rounds) {
    HeapTesterThread(static_cast<int>(id), static_cast<int>(rounds));
    return 0;
}

int heapMonitorTask(long, long) {
    HeapTestMonitor();
    return 0;
}

// ---- TCP tests ---------------------------------------------------------------------

std::atomic<int> gBlasterStop;
std::atomic<int> gBlasteeStop;
// Bytes received in the current 10-second window: blasteeTask adds to it, blastRate reads it and
// sets it back to zero.
std::atomic<long> gBlasteeBytes;
WDOG_ID gBlastWd;

// Hands the parameters from blasterTCP to the new task, since the address text does not fit in a
// task argument.
struct BlasterArgs {
    char address[64];
    int port, block, sendBuffer;
} gBlasterArgs;

int blasterTask(long, long) {
    // Works on its own copy, so a later blasterTCP call can refill the shared structure without
    // changing this connection.
    const BlasterArgs a = gBlasterArgs;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(a.port));
    // inet_pton takes dotted numbers only; a host name ends up here as a bad address.
    if (s < 0 || inet_pton(AF_INET, a.address, &to.sin_addr) != 1) {
        std::printf("blasterTCP: bad address %s\r\n", a.address);
        flush();
        if (s >= 0) close(s);
        return -1;
    }
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &a.sendBuffer, sizeof a.sendBuffer);
    int one = 1;
    // Without this, small trailing segments could be held back waiting for acknowledgements and
    // lower the measured rate.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::printf("blasterTCP: cannot connect to %s:%d\r\n", a.address, a.port);
        flush();
        close(s);
        return -1;
    }
    std::vector<char> block(static_cast<size_t>(a.block), 'B');
    unsigned long long sent = 0, mark = 0;
    uint64_t start = sysTimerGet();
    while (!gBlasterStop) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal. A send may
        // take only part of the block, so the count adds n and not the block size.
        ssize_t n = send(s, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;   // the peer went
        sent += static_cast<unsigned long long>(n);
        // Reports after at least 10,000,000 further bytes. The figure is the average since the
        // start, not of the last stretch: 20,000,000 bytes after 25,000,000 timer ticks is 2.5 s,
        // so 8,000,000 bytes per second.
        if (sent - mark >= 10000000ull) {
            mark = sent;
            double seconds = static_cast<double>(sysTimerGet() - start) / 1e7;
            std::printf("Throughput = %0.1f Bytes per Second\r\n", seconds > 0 ? static_cast<double>(sent) / seconds : 0.0);
            flush();
        }
    }
    close(s);
    return 0;
}

// Takes over the listening socket from blasteeTCP and serves a single connection. Both loops wait
// in select for at most 200 ms, so a stop request is noticed even when no peer connects or sends.
int blasteeTask(long listenFd, long bufferSize) {
    int l = static_cast<int>(listenFd);
    int c = -1;
    while (!gBlasteeStop && c < 0) {
        fd_set in;
        FD_ZERO(&in);
        FD_SET(l, &in);
        timeval t{0, 200000};
        if (select(l + 1, &in, nullptr, nullptr, &t) > 0) c = accept(l, nullptr, nullptr);
    }
    // Closed as soon as the wait ends, so no second peer can connect and the port can be opened
    // again.
    close(l);
    std::vector<char> buf(static_cast<size_t>(bufferSize > 0 ? bufferSize : 8192));
    while (!gBlasteeStop && c >= 0) {
        fd_set in;
        FD_ZERO(&in);
        FD_SET(c, &in);
        timeval t{0, 200000};
        if (select(c + 1, &in, nullptr, nullptr, &t) <= 0) continue;
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        // Zero means the peer closed the connection, a negative value that it broke.
        if (n <= 0) break;
        gBlasteeBytes += n;
    }
    if (c >= 0) close(c);
    // blastRate restarts itself until gBlasteeStop is set. When the peer simply hangs up that flag
    // is still 0, so the timer has to be cancelled here or it would report idle periods on and on.
    if (gBlastWd) wdCancel(gBlastWd);
    if (gBlasteeStop) logMsg("blasteeTCP forced stop.\n", 0, 0, 0, 0, 0, 0);
    return 0;
}

// From the shell the buffer is the shell's copy of a text argument, whose size the call
// cannot know: the line goes into a buffer of this module instead.
int getlineShell(const char*, int length) {
    static char line[256];
    // A length of 1 to 255 is used as given; anything else becomes 256, the size of the buffer.
    // The shell gets only the character count back.
    return _getline(line, length > 0 && length < static_cast<int>(sizeof line) ? length : static_cast<int>(sizeof line));
}

}  // namespace

int version() {
    std::printf("Bootloader Part Number: %s-%s\n\r", bootloaderVersion(), bootloaderBuild());
    std::printf("Made on %s.\n", bootloaderDate());
    std::printf("Kernel Part Number: %s\n\r", kAppPartNumber);
    printVersions();
    std::printf("Made on %s.\n", kKernelBuilt);
    std::printf("Boot line:\n%s\n", sysBootLine ? sysBootLine : "");
    flush();
    return 0;
}

// The banner is left out for an OEM product; the versions and the hardware line are printed either
// way.
int printLogo() {
    if (!isOemProduct()) {
        char model[64] = {};
        BPM_GetHWModelString(model);
        char product[64] = {};
        Get_OEMProductName(product);
        char name[130];
        // Two texts of up to 63 characters, a space and the terminator need 128 bytes, so nothing
        // is cut.
        std::snprintf(name, sizeof name, "%s %s", product, model);
        banner(name);
    }
    printVersions();
    char sensor[64] = {}, lens[64] = {};
    BPM_GetSensorTypeString(sensor);
    BPM_GetLensDensityString(lens);
    std::printf(" CPU Speed: %dMHz   ", static_cast<int>(GetCurrentCPUFreq() / 1000000u));
    std::printf("  Sensor Type: %s   ", sensor);
    std::printf("  Lens Density: %s", lens);
    std::printf("\n\n");
    flush();
    return 0;
}

int sysCapsFlagsShow() {
    BOOT_PARAMS_EXT line{};
    // Without a boot line the structure stays zeroed and all flags print as 0.
    if (sysBootLine) ZENBY_bootStringToStruct(sysBootLine, &line);
    // Made unsigned so that shifting down bit 31 does not drag the sign along.
    const uint32_t c = static_cast<uint32_t>(line.c);
    std::printf("\nCapability Flags: 0x%08x\n", c);
    std::printf(" ---------------------------------------------------------------\n");
    std::printf(" |FOCUS|     SENSOR    |     SPEED     | EXT ILLUM |  MODEL HW   |\n");
    std::printf(" |15   |14  13  12  11 |10   9   8   7 | 6   5   4 | 3   2   1  0|\n");
    std::printf(" ---------------------------------------------------------------\n");
    // Highest bit first, to fall under the headings: 0x8001 prints a 1 in the first and the last
    // column and 0 between them.
    for (int b = 15; b >= 0; --b) std::printf("  %d ", (c >> b) & 1u);
    std::printf("\n");
    std::printf(" MODEL HW 0 engine, 1 T1, 2 T2, 3 T3; SPEED 1..8 = 100..800 MHz, 10 = 1 GHz; FOCUS 1 liquid lens\n\n");
    std::printf(" ---------------------------------------------------------------\n");
    std::printf(" |            (unused)           |PS OK|USB FS|BUS PWR|LENS DNSTY|\n");
    std::printf(" |31 ............................ 22|21  |20    |19     |18 17 16  |\n");
    std::printf(" ---------------------------------------------------------------\n");
    for (int b = 31; b >= 16; --b) std::printf("  %d ", (c >> b) & 1u);
    std::printf("\n");
    std::printf(" PS OK 1 power strobe allowed; USB FS 1 full speed only; BUS PWR 1 USB bus powered\n");
    flush();
    return 0;
}

// Dumps flash as hex and text, 16 bytes a line. With length 0 the given offset is ignored and the
// next 256 bytes follow the last dump, so repeating the command pages through the flash.
int spiDump(uint32_t offset, uint32_t length) {
    if (length == 0) {
        offset = gSpiDumpNext;
        length = 256;
    }
    // The offset is brought into range first; otherwise the subtraction two lines down could wrap
    // and let a read run past the end of the flash.
    if (offset >= SPI_FLASH_SIZE) offset = 0;
    if (length > 4096) length = 4096;
    if (length > SPI_FLASH_SIZE - offset) length = SPI_FLASH_SIZE - offset;
    std::vector<uint8_t> b(length);
    if (sysSpiFlashRead(offset, length, b.data()) != 0) {
        std::printf("spiDump: read failed\n\r");
        flush();
        return -1;
    }
    for (uint32_t line = 0; line < length; line += 16) {
        std::printf("\n\r%06x: ", offset + line);
        uint32_t n = length - line < 16 ? length - line : 16;
        for (uint32_t i = 0; i < n; ++i) std::printf("%02X  ", b[line + i]);
        // Four blanks match the width of one hex byte, which keeps the text column aligned on a
        // short last line. A length of 20 gives a second line with 4 bytes and 12 gaps.
        for (uint32_t i = n; i < 16; ++i) std::printf("    ");
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t c = b[line + i];
            // Codes 32 to 125 are shown as they are, others as a dot, so control bytes cannot
            // upset the console.
            std::printf("%c", c >= 32 && c <= 125 ? c : '.');
        }
    }
    std::printf("\n\r");
    flush();
    // Returns to the start once the end is reached. After 20 bytes from 0x100 the next dump begins
    // at 0x114.
    gSpiDumpNext = offset + length >= SPI_FLASH_SIZE ? 0 : offset + length;
    return 0;
}

int ReadSomeFLash() {
    sysEcspiInit(0, 0);
    uint8_t b[128];
    if (sysSpiFlashRead(0, sizeof b, b) != 0) {
        std::printf("ReadSomeFLash: read failed\r\n");
        flush();
        return -1;
    }
    for (int i = 0; i < 128; ++i) {
        std::printf("%04d = %02X  ", i, b[i]);
        if (i % 8 == 7) std::printf("\r\n");
    }
    flush();
    return 0;
}

int SeeFlashID() {
    // Only type 2 has its ID read again here; for the others the bytes already in FlashIDStr are
    // shown.
    if (SpiFlashDeviceType == 2) sysSpiFlashReadID();
    // The casts keep a byte such as 0xBF from being sign-extended to FFFFFFBF when passed to
    // printf.
    std::printf("FLASH_ID: %02X %02X %02X\r\n", static_cast<uint8_t>(FlashIDStr[0]), static_cast<uint8_t>(FlashIDStr[1]),
                static_cast<uint8_t>(FlashIDStr[2]));
    std::printf(SpiFlashDeviceType == 0 ? "  DETECTED: Original  SST25  Flash\r\n" : "  DETECTED: New SST26 Flash\r\n");
    flush();
    return 0;
}

// Erases, writes and reads back a range of flash, then compares it. Each step runs only if the
// ones before it succeeded, and from the erase on all paths meet at the end, where both buffers
// are freed.
int TestFlash(uint32_t offset, uint32_t length) {
    const uint32_t first = kTestFirstSector * SPI_FLASH_SECTOR_SIZE;
    const uint32_t end = (kTestFirstSector + kTestSectors) * SPI_FLASH_SECTOR_SIZE;
    // Erasing works on whole sectors, so the start must be on a sector boundary. The length need
    // not be, but the rest of the last sector is lost as well.
    if (offset % SPI_FLASH_SECTOR_SIZE != 0) {
        std::printf("TestFlash: Play with even start addresses only\r\n");
        flush();
        return -1;
    }
    if (offset < first || length == 0 || length > end - offset) {
        std::printf("TestFlash: out side of test area\r\n");
        flush();
        return -1;
    }
    auto* out = static_cast<uint8_t*>(std::malloc(length));
    if (!out) {
        std::printf("TestFlash: Failed Malloc!\r\n");
        flush();
        return -1;
    }
    auto* in = static_cast<uint8_t*>(std::malloc(length));
    if (!in) {
        std::printf("TestFlash: Failed 2nd Malloc!\r\n");
        flush();
        std::free(out);
        return -1;
    }
    // The pattern counts 0 to 99 and restarts at 100, 200 and each multiple of 256: byte 150 is
    // 50, byte 255 is 55, byte 256 is 0.
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>((i % 256) % 100);
    int result = 0;
    // Programming flash can only turn ones into zeros, so the sectors have to be erased before the
    // write.
    for (uint32_t a = offset; a < offset + length && result == 0; a += SPI_FLASH_SECTOR_SIZE)
        if (sysSpiFlashBlockErase(a, SPI_FLASH_SECTOR_SIZE) != 0) {
            std::printf("TestFlash:sysSpiFlashBlockErase fail\n");
            result = -1;
        }
    if (result == 0 && sysSpiFlashWrite(offset, length, out) != 0) {
        std::printf("TestFlash:sysSpiFlashWrite return error\r\n");
        result = -1;
    }
    if (result == 0 && sysSpiFlashRead(offset, length, in) != 0) {
        std::printf("sysSpiFlashRead:sysSpiFlashWrite return error\r\n");
        result = -1;
    }
    if (result == 0) {
        // Runs through the whole range and prints each differing offset, so a bad area shows its
        // full extent.
        for (uint32_t i = 0; i < length; ++i)
            if (in[i] != out[i]) {
                std::printf("Mismatch@%d\n", static_cast<int>(i));
                result = -1;
            }
        if (result == 0) std::printf("TestFlash: Data was burned and read back Successfully\r\n");
    }
    flush();
    std::free(out);
    std::free(in);
    return result;
}

// Works on the first sector, where bootAppSimulateBoot looks for the bootloader header, so either
// step destroys that header. Each step has its own switch and the write is tried even if the erase
// failed. Writing without erasing only clears bits, so the pattern 0 to 255 comes out right only
// on an erased sector.
int BurnSomeFLash(int erase, int write) {
    int result = 0;
    if (erase && sysSpiFlashBlockErase(0, SPI_FLASH_SECTOR_SIZE) != 0) result = -1;
    if (write) {
        std::vector<uint8_t> b(SPI_FLASH_SECTOR_SIZE);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
        if (sysSpiFlashWrite(0, static_cast<uint32_t>(b.size()), b.data()) != 0) result = -1;
    }
    return result;
}

// Wipes the flash, leaving the board without its bootloader and parameters. The access code is
// checked before any flash command is sent. After that no failure stops the sequence: failures are
// counted and any of them makes the result -1.
int BustFlashBackToMfgTool(const char* accessCode) {
    if (!sysFactoryAccessCodeMatches(accessCode)) {
        std::printf("BustFlashBackToMfgTool: the factory access code is needed -- nothing erased\r\n");
        flush();
        return -1;
    }
    int failures = 0;
    std::printf("\r\n\r\nFLASH KILL (FLASH_WREN) \r\n");
    flush();
    if (sysSpiFlashCmdSend(0x06) != 0) {
        std::printf("    (FLASH_WREN)- FAILED \r\n");
        ++failures;
    }
    std::printf("\r\n\r\nFLASH KILL (FLASH_CHIP_ERASE) \r\n");
    flush();
    // The second form of the chip erase is tried only when the first is refused, and a failure is
    // counted only when both are.
    if (sysSpiFlashChipErase(0) != 0) {
        if (sysSpiFlashChipErase(1) == 0) {
            std::printf("     Only Supports (FLASH_CHIP_LEGACY_ERASE) - OK !\r\n");
        } else {
            std::printf("    (FLASH_CHIP_LEGACY_ERASE)- FAILED !\r\n");
            ++failures;
        }
    }
    std::printf("Check If KILL ALL is Done?\r\n");
    std::printf("FLASH KILL (BOOT SECTOR) \r\n");
    flush();
    // This range and the one after it are erased by sector whatever the chip erase returned, so
    // the first 819,200 bytes and everything from 0x1E0000 up are still attempted if it failed.
    failures += erasedOrFail(0, 800 * 1024);
    std::printf("FLASH KILL (PARAMS) \r\n");
    flush();
    failures += erasedOrFail(0x1E0000, SPI_FLASH_SIZE);
    std::printf("DEAD FLASH NOW! - POWER CYCLE NOW\r\n");
    flush();
    return failures ? -1 : 0;
}

// Reads the bootloader header and body from flash, then resets the board. A read error returns -1
// and leaves the system running.
int bootAppSimulateBoot() {
    uint8_t head[128];
    BOOTLOADER_HEADER h;
    if (sysSpiFlashRead(0, sizeof head, head) != 0) {
        std::printf("Could not load\n\r");
        flush();
        return -1;
    }
    // Copied out rather than cast, since the byte buffer has no guaranteed alignment. The header
    // structure must fit in the 128 bytes read.
    std::memcpy(&h, head, sizeof h);
    // The body starts at 1696, so a length reaching beyond BOOTLOADER_MAX_SIZE counts as 0. This
    // keeps an erased or garbled header from causing a huge allocation; the body read is then
    // skipped.
    uint32_t length = h.length <= BOOTLOADER_MAX_SIZE - 1696 ? h.length : 0;
    std::vector<uint8_t> image(sizeof head + length);
    std::memcpy(image.data(), head, sizeof head);
    if (length && sysSpiFlashRead(1696, length, image.data() + sizeof head) != 0) {
        std::printf("Could not load\n\r");
        flush();
        return -1;
    }
    // The loaded bootloader takes the board over: it starts again from the bootloader.
    reset();
    // Reached only if reset() comes back.
    return 0;
}

int MiiRegDump() {
    constexpr uint32_t kEnet = 0x02188000, kEir = kEnet + 0x004, kMmfr = kEnet + 0x040, kMscr = kEnet + 0x044;
    constexpr uint32_t kMii = 1u << 23;
    hwWrite32(kMscr, 0x1A);   // the management clock below 2.5 MHz
    std::printf("\r\nCurrent state of all 32 register addreses in the PHY\r\n");
    std::printf("there are 32 possible addresses please see the manual\r\n KSZ8081RNA-RND.pdf\r\n");
    for (uint32_t reg = 0; reg < 32; ++reg) {
        // Writing the bit clears the completion flag of the previous transfer; left set, it would
        // end the wait below before the new data is there.
        hwWrite32(kEir, kMii);
        // Writing this register starts the transfer. For register 2 the word is 0x600A0000.
        hwWrite32(kMmfr, 1u << 30 | 2u << 28 | 0u << 23 | reg << 18 | 2u << 16);   // read, PHY 0
        int polls = 0;
        // The poll count is bounded so that an interface that never completes cannot hang the
        // shell; the line then shows whatever the data register holds.
        while (!(hwRead32(kEir) & kMii) && ++polls < 10000) {}
        std::printf(" Reg %d, Value= 0x%04X \r\n", static_cast<int>(reg), hwRead32(kMmfr) & 0xFFFFu);
    }
    hwWrite32(kEir, kMii);
    flush();
    return 0;
}

int ReadoutIntPriorities() {
    for (int group = 0; group < kGicLines / 4; ++group) {
        int line = group * 4;
        uint32_t word = hwRead32(kGicPriority + 4 * static_cast<uint32_t>(group));
        int p[4];
        // The upper five bits of each byte are taken as the priority, so 0xA0 prints as 20.
        for (int k = 0; k < 4; ++k) p[k] = static_cast<int>((word >> (8 * k + 3)) & 0x1F);
        std::printf("(%02d)--> [IRQ%03d] = %02d | [IRQ%03d] = %02d | [IRQ%03d] = %02d | [IRQ%03d] = %02d \r\n", group, line,
                    p[0], line + 1, p[1], line + 2, p[2], line + 3, p[3]);
    }
    flush();
    return 0;
}

int Init_UART2() {
    // The port is put in reset first and released by the last write, once the clock and rate are
    // set.
    hwWrite32(kUart2 + 0x84, 0);                       // UCR2: software reset
    hwWrite32(kUart2 + 0x80, 0x0001);                  // UCR1: UART enable
    hwWrite32(kUart2 + 0x90, 0x0A81);                  // UFCR: reference clock / 2, FIFO levels
    // UBIR must be written before UBMR, because the hardware takes up the pair at the UBMR write.
    // The ratio set is (15 + 1) / (312 + 1).
    hwWrite32(kUart2 + 0xA4, 0x000F);                  // UBIR
    hwWrite32(kUart2 + 0xA8, 0x0138);                  // UBMR: fixed 115,200 baud
    hwWrite32(kUart2 + 0x84, 0x4027);                  // UCR2: 8 bits, transmitter on, no reset
    return 0;
}

// Sets bits 1 and 2 of the auxiliary control register and leaves the others alone: 0x41 becomes
// 0x47. Returns the value written. DisableL2Spec clears the same two bits.
uint32_t EnableL2Spec() {
    uint32_t v = hwCp15AuxControlRead() | 0x6u;
    hwCp15AuxControlWrite(v);
    return v;
}

uint32_t DisableL2Spec() {
    uint32_t v = hwCp15AuxControlRead() & ~0x6u;
    hwCp15AuxControlWrite(v);
    return v;
}

// Bytes allocated from the system memory partition, or 0 when its statistics cannot be read.
uint32_t sysMemUsed() {
    MEM_PART_STATS s{};
    if (memPartInfoGet(memSysPartId, &s) != OK) return 0;
    // The partition spans the memory up to its top.
    unsigned long long top = static_cast<unsigned long long>(s.numBytesFree) + s.numBytesAlloc;
    return static_cast<uint32_t>(top - s.numBytesFree);
}

// The low two bits hold the number of cores less one, so 3 means four cores.
int sysCpuAvailableGet() { return static_cast<int>((hwRead32(kScuConfig) & 3u) + 1u); }

// Spawns the testers and one monitor and returns the number of testers started, or -1 if none were
// asked for or a test is still running.
int StartHeapTest(int tasks, int rounds) {
    if (tasks > 254) {
        std::printf("Capping <HowMany> to work within a byte value \r\n");
        flush();
        // Each tester fills its block with its own number as a byte. Numbers 0 to 253 stay
        // distinct, so a foreign byte can be told from the tester's own.
        tasks = 254;
    }
    if (tasks <= 0 || gHeapTestRunning) return -1;
    gHeapTestFailed = 0;
    gHeap = HeapStats{};
    for (int i = 0; i < tasks; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "HeapT%02d", i);
        // Priorities run from 210 to 219 in turn, so testers preempt one another. The monitor at
        // 199 is more urgent and still gets to report.
        if (taskSpawn(name, 210 + i % 10, 0, 4096 * 4, reinterpret_cast<FUNCPTR>(heapTesterTask), i, rounds) !=
            TASK_ID_ERROR)
            ++gHeapTestRunning;
    }
    taskSpawn("HeapTMon", 199, 0, 16384, reinterpret_cast<FUNCPTR>(heapMonitorTask), 0, 0);
    return gHeapTestRunning;
}

// Allocates a block, fills it, sleeps and checks that nobody changed it. With rounds 0 it goes on
// until some tester reports corruption.
void HeapTesterThread(int id, int rounds) {
    for (int round = 0; !gHeapTestFailed && (rounds == 0 || round < rounds); ++round) {
        auto* block = static_cast<uint8_t*>(std::malloc(kHeapBlock));
        if (!block) {
            // Running out of memory is expected with many testers and is no failure: the task
            // waits 10 ticks and tries again, though the attempt uses up a round.
            taskDelay(10);
            continue;
        }
        ++gHeap.mallocs;
        gHeap.bytes += kHeapBlock;
        std::memset(block, id, kHeapBlock);
        // Sleeps 3 to 102 ticks so that blocks are held for different times and freed in changing
        // order. Tester 2 in round 1 waits 3 + 27 = 30 ticks.
        taskDelay(3 + (id * 7 + round * 13) % 100);
        for (uint32_t i = 0; i < kHeapBlock && !gHeapTestFailed; ++i)
            if (block[i] != static_cast<uint8_t>(id)) {
                gHeapTestFailed = 1;
                std::printf("Heap Corruption - ID%02x on size %d at address 0x%08X \r\n", id, static_cast<int>(kHeapBlock),
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(block + i)));
                flush();
            }
        std::free(block);
    }
    --gHeapTestRunning;
}

// Prints totals and partition statistics until the last tester has left.
void HeapTestMonitor() {
    while (gHeapTestRunning > 0) {
        std::printf("\r\nMallocs = %d, Total Memory = %llu\r\n\r\n", gHeap.mallocs, gHeap.bytes);
        MEM_PART_STATS s{};
        if (memPartInfoGet(memSysPartId, &s) == OK)
            std::printf("system partition: %lu bytes free in %lu blocks, largest %lu; %lu bytes allocated\r\n",
                        s.numBytesFree, s.numBlocksFree, s.maxBlockSizeFree, s.numBytesAlloc);
        flush();
        // The 5000-tick pause is split into steps of 100, so the monitor ends soon after the last
        // tester.
        for (int waited = 0; waited < 5000 && gHeapTestRunning > 0; waited += 100) taskDelay(100);
    }
}

// Starts the sending task. A result of 0 means only that the task was started; a failed connection
// is reported on the console later.
int blasterTCP(const char* address, int port, int blockSize, int sendBuffer) {
    if (!address || port <= 0 || port > 65535 || blockSize <= 0) return -1;
    std::snprintf(gBlasterArgs.address, sizeof gBlasterArgs.address, "%s", address);
    gBlasterArgs.port = port;
    gBlasterArgs.block = blockSize;
    gBlasterArgs.sendBuffer = sendBuffer > 0 ? sendBuffer : 65536;
    gBlasterStop = 0;
    return taskSpawn("tBlaster", 100, 0, 65536, reinterpret_cast<FUNCPTR>(blasterTask), 0, 0) == TASK_ID_ERROR ? -1 : 0;
}

// The flag is looked at between sends, so the task ends once its current send returns.
int blasterTCPQuit() {
    gBlasterStop = 1;
    return 0;
}

int LaunchBLaster() {
    // Delays the start by 1000 ticks; the caller is blocked for that time.
    taskDelay(1000);
    return blasterTCP(sysBlasterHost, 7000, 5000000, 3000);
}

// Watchdog handler, run at interrupt level, where printf may not be used; hence logMsg. It divides
// the window's count by 10, so 125,000,000 bytes print as 12,500,000 bytes/sec, then clears it and
// arms itself again.
void blastRate(int) {
    if (gBlasteeBytes == 0) logMsg("No bytes read in the last 10 seconds.\n", 0, 0, 0, 0, 0, 0);
    else logMsg("%d bytes/sec\n", static_cast<_Vx_usr_arg_t>(gBlasteeBytes.load() / 10), 0, 0, 0, 0, 0);
    gBlasteeBytes = 0;
    if (!gBlasteeStop) wdStart(gBlastWd, sysClkRateGet() * 10, reinterpret_cast<FUNCPTR>(blastRate), 0);
}

int blasteeTCP(int port, int bufferSize, int receiveBuffer) {
    // The board's port offset is added before the range check, as the sum is the port really
    // opened.
    if (port <= 0 || port + vxBoardOptions().portOffset > 65535) return -1;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0) return -1;
    int one = 1;
    // Lets the test be repeated while connections of an earlier run are still timing out.
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listening socket, before listen, because the accepted connection inherits it and
    // the window scale is settled during the handshake.
    if (receiveBuffer > 0) setsockopt(l, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port + vxBoardOptions().portOffset));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) {
        std::printf("blasteeTCP: cannot listen on port %d\r\n", port + vxBoardOptions().portOffset);
        flush();
        close(l);
        return -1;
    }
    gBlasteeStop = 0;
    gBlasteeBytes = 0;
    // The watchdog is created once and reused by later runs.
    if (!gBlastWd) gBlastWd = wdCreate();
    wdStart(gBlastWd, sysClkRateGet() * 10, reinterpret_cast<FUNCPTR>(blastRate), 0);
    // From here the task owns the listening socket and closes it; only when the spawn fails is it
    // closed here.
    if (taskSpawn("tBlastee", 100, 0, 65536, reinterpret_cast<FUNCPTR>(blasteeTask), l, bufferSize) == TASK_ID_ERROR) {
        close(l);
        return -1;
    }
    return 0;
}

int blasteeTCPQuit() {
    gBlasteeStop = 1;
    return 0;
}

// Reads a line from the console with its own echo and editing. Stores at most length - 1
// characters plus the terminator and returns the count, so length 5 takes 4 characters. Further
// ones are dropped without an echo.
int _getline(char* buffer, int length) {
    if (!buffer || length <= 0) return 0;
    ConsoleRawMode raw;
    int n = 0;
    for (;;) {
        char c = 0;
        int r = ConsoleKey(&c, 50);
        // A negative result ends the line with what was typed so far; 0 means no key yet and waits
        // again.
        if (r < 0) break;
        if (r == 0) continue;
        if (c == '\r' || c == '\n') break;
        if (c == '\b' || c == 0x7F) {
            // Steps back, blanks the character and steps back again. With an empty line nothing is
            // printed, so a prompt in front stays intact.
            if (n > 0) {
                --n;
                std::printf("\b \b");
                flush();
            }
            continue;
        }
        if (std::isprint(static_cast<unsigned char>(c)) && n < length - 1) {
            buffer[n++] = c;
            std::printf("%c", c);
            flush();
        }
    }
    buffer[n] = 0;
    return n;
}

// This command and the next return constants and ZENBY_TTYInit hands its argument back; none of
// the three touches the hardware.
int isColdBoot() { return 0; }
uint32_t sysMemConfig() { return 0x1000800; }
int ZENBY_TTYInit(int value) { return value; }


// Only the first call registers the table; later calls return 0 at once. _getline is entered
// through getlineShell, so the shell never passes its own text buffer to be written to.
int sysShellToolsRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(version),
        VX_SHELL_COMMAND(printLogo),
        VX_SHELL_COMMAND(sysCapsFlagsShow),
        VX_SHELL_COMMAND(bootloaderId),
        VX_SHELL_COMMAND(spiDump),
        VX_SHELL_COMMAND(ReadSomeFLash),
        VX_SHELL_COMMAND(SeeFlashID),
        VX_SHELL_COMMAND(TestFlash),
        VX_SHELL_COMMAND(BurnSomeFLash),
        VX_SHELL_COMMAND(BustFlashBackToMfgTool),
        VX_SHELL_COMMAND(bootAppSimulateBoot),
        VX_SHELL_COMMAND(ReadoutIntPriorities),
        VX_SHELL_COMMAND(MiiRegDump),
        VX_SHELL_COMMAND(Init_UART2),
        VX_SHELL_COMMAND(EnableL2Spec),
        VX_SHELL_COMMAND(DisableL2Spec),
        VX_SHELL_COMMAND(sysMemUsed),
        VX_SHELL_COMMAND(sysCpuAvailableGet),
        VX_SHELL_COMMAND(StartHeapTest),
        VX_SHELL_COMMAND(blasterTCP),
        VX_SHELL_COMMAND(blasterTCPQuit),
        VX_SHELL_COMMAND(LaunchBLaster),
        VX_SHELL_COMMAND(blasteeTCP),
        VX_SHELL_COMMAND(blasteeTCPQuit),
        vxShellCommand<&getlineShell>("_getline"),
        VX_SHELL_COMMAND(isColdBoot),
        VX_SHELL_COMMAND(sysMemConfig),
        VX_SHELL_COMMAND(ZENBY_TTYInit),
    };
    static bool done = false;
    if (done) return 0;
    done = true;
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}
