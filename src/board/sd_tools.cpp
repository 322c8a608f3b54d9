/*
 * Moves files between the network drive and the card under "/sd0:0", and tests the card by writing
 * files and comparing what comes back. A command that touches the network drive first needs
 * drive() to accept the host; onDrive and onCard then supply the two sides of a copy. Files travel
 * whole through RAM, except in SaveToSDCARDAnySize, which works in pieces. The work runs in the
 * caller's task apart from startSDCardTest, whose spawned task reports back through gSdTestRunning
 * and gSdTestErrors.
 */
#include "board/sd_tools.h"

#include <sys/stat.h>
#include <taskLib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <vx/shell.h>

#include "board/bootloader.h"
#include "board/net_drive.h"

// 1 from a successful startSDCardTest until its task ends. It blocks a second start only; a direct
// call of sdhcMmcFillCardTest neither reads nor sets it.
int gSdTestRunning;
// Files that read back wrong, summed over all loops of the latest sdhcMmcFillCardTest run. After a
// background run this is where the result is found, once gSdTestRunning is 0 again.
int gSdTestErrors;

namespace {

// Upper limit in bytes for files that are held in RAM as a whole.
constexpr uint32_t kMaxTestBurn = 45000000;
constexpr uint32_t kPiece = 40960;
constexpr uint32_t kMemtestBytes = 800768;
constexpr const char* kCard = "/sd0:0";

// Needed for text without a line end, such as the progress dots, which could otherwise stay in the
// buffer.
void flush() { std::fflush(stdout); }

bool drive(const char* host) {
    if (NetDriveUse(host) == 0) return true;
    std::printf("No diagnostic host: connect the network drive first\r\n");
    flush();
    return false;
}

// A path of the drive or of the card (a name without a leading "/" goes under the
// device).
void onDrive(char* out, size_t n, const char* folder, const char* file) {
    // The folder brings its own trailing slash: "SDREAD/" with "a.bin" gives SDREAD/a.bin under
    // NET_DRIVE, and an empty folder gives the file directly under it.
    std::snprintf(out, n, "%s/%s%s", NET_DRIVE, folder, file ? file : "");
}
void onCard(char* out, size_t n, const char* file) {
    if (file && file[0] == '/') std::snprintf(out, n, "%s", file);
    else std::snprintf(out, n, "%s/%s", kCard, file ? file : "");
}

// The whole file; false when it cannot be opened or read, or is larger than max.
bool readWhole(const char* path, uint32_t max, std::vector<uint8_t>* data) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    data->clear();
    uint8_t buf[16384];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before the append, so the vector never grows past max; a file of exactly max
        // bytes still passes. After a false result the vector may hold the first part of the file.
        if (data->size() + n > max) {
            ok = false;
            break;
        }
        data->insert(data->end(), buf, buf + n);
    }
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    return ok;
}

// Writes the bytes whole; false (and nothing left) otherwise.
bool writeWhole(const char* path, const uint8_t* data, size_t n) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, n, f) == n;
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may reach the card only here, so a full card can show up at this
    // point.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::remove(path);
    return ok;
}

// The whole file, or the message when it cannot be read.
bool readOrSay(const char* path, const char* message, std::vector<uint8_t>* data) {
    if (readWhole(path, kMaxTestBurn, data)) return true;
    std::printf("%s", message);
    flush();
    return false;
}

// Makes the expected byte computable from file number and offset, so no reference copy is needed.
// File 2 at offset 5000 gives 5000 + 62 + 1 = 5063, low byte 199. The shift term moves the pattern
// on by one every 4096 bytes: in file 0, offset 0 holds 0 but offset 4096 holds 1. Without it all
// 4096-byte blocks of a file would be equal, and swapped blocks would go unnoticed.
uint8_t patternByte(uint32_t file, uint32_t at) { return static_cast<uint8_t>((at + file * 31 + (at >> 12)) & 0xFF); }

int sdTestTask(long size, long options, long loops) {
    sdhcMmcFillCardTest(static_cast<uint32_t>(size), static_cast<int>(options), static_cast<int>(loops));
    // Cleared last, so that gSdTestErrors is final when a waiting caller sees 0.
    gSdTestRunning = 0;
    return 0;
}

}  // namespace

int GetandBurnBootcode(const char* host, const char* file) {
    if (!host || !host[0] || !file || !file[0]) {
        std::printf(" Syntax like this... \r\n");
        std::printf("GetandBurnBootcode \"192.168.1.100\", \"boot.bin\"\r\n");
        std::printf("Make sure it is boot code, 2 meg max size!\r\n");
        flush();
        return -1;
    }
    char path[256];
    onDrive(path, sizeof path, "", file);
    // A refused host and a failed burn end in the same message and the same -1.
    int r = drive(host) ? BurnBootCodeFromFile(path) : -1;
    std::printf(r == 0 ? "Completed successfully!\r\n" : "Flash Burn or file Failure :( \r\n");
    flush();
    return r == 0 ? 0 : -1;
}

int sysTestCodeBurn(const char* host, const char* file) {
    if (!file || !file[0] || !drive(host)) return -1;
    char from[256], to[256];
    onDrive(from, sizeof from, "", file);
    onCard(to, sizeof to, file);
    struct stat st;
    if (stat(from, &st) != 0 || st.st_size > static_cast<off_t>(kMaxTestBurn)) {
        std::printf("FTP File Open Issue?\r\n");
        flush();
        return -1;
    }
    const uint32_t size = static_cast<uint32_t>(st.st_size);
    std::printf("FTP file found, Size = %d\r\n", static_cast<int>(size));
    std::printf("Store@ %s\r\n", to);
    flush();
    std::vector<uint8_t> data;
    data.reserve(size);
    if (data.capacity() < size) {
        std::printf("Cannot malloc buffer\r\n");
        flush();
        return -1;
    }
    // The source is read completely before the card file is opened, since "wb" empties an existing
    // file of that name; a failed read therefore leaves the card untouched.
    if (!readOrSay(from, "FTP File Open Issue?\r\n", &data)) return -1;
    FILE* f = std::fopen(to, "wb");
    if (!f) {
        std::printf("SD card File Open FAIL!\r\n");
        flush();
        return -1;
    }
    std::printf("SD File Started... Writing\r\n");
    size_t written = std::fwrite(data.data(), 1, data.size(), f);
    bool ok = std::fclose(f) == 0 && written == data.size();
    std::printf("Written= %d of %d\r\n", static_cast<int>(written), static_cast<int>(data.size()));
    if (ok) std::printf("It Worked! Bytes Written = %d\r\n", static_cast<int>(written));
    else std::remove(to);
    flush();
    return ok ? 0 : -1;
}

// Has no size limit, as only one piece is in RAM at a time. *size is 0 on every failure and is set
// only after the card file has closed without error.
int SaveToSDCARDAnySize(const char* host, const char* source, const char* destination, uint32_t* size) {
    if (size) *size = 0;
    if (!source || !source[0] || !destination || !destination[0] || !drive(host)) return -1;
    char from[256], to[256];
    onDrive(from, sizeof from, "", source);
    onCard(to, sizeof to, destination);
    std::printf("Read@ %s\r\n", from);
    std::printf("Write@ %s\r\n", to);
    flush();
    FILE* in = std::fopen(from, "rb");
    if (!in) return -1;
    FILE* out = std::fopen(to, "wb");
    if (!out) {
        std::fclose(in);
        return -1;
    }
    std::printf("Writing File to SDCARD...\r\n");
    std::vector<uint8_t> piece(kPiece);
    uint32_t total = 0;
    bool ok = true;
    size_t n;
    // A file of 100000 bytes goes in pieces of 40960, 40960 and 18080, with one dot for each. A
    // short write ends the loop through ok.
    while (ok && (n = std::fread(piece.data(), 1, piece.size(), in)) > 0) {
        ok = std::fwrite(piece.data(), 1, n, out) == n;
        total += static_cast<uint32_t>(n);
        std::printf(".");
        flush();
    }
    std::fclose(in);
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::remove(to);
        return -1;
    }
    std::printf("\r\nFile Save Complete!\r\n Size = %d\r\n\r\n", static_cast<int>(total));
    flush();
    if (size) *size = total;
    return 0;
}

// Copies a file from the host back to the host's SDREAD folder by way of RAM, which exercises the
// network path without using the card.
int GetandReturnFile(const char* host, const char* file) {
    if (!file || !file[0] || !drive(host)) return -1;
    char from[256], to[256];
    onDrive(from, sizeof from, "", file);
    onDrive(to, sizeof to, "SDREAD/", file);
    std::vector<uint8_t> data;
    if (!readOrSay(from, "FTP File Open Issue?\r\n", &data)) return -1;
    std::printf("FTP file Back to Host, Size = %d\r\n", static_cast<int>(data.size()));
    flush();
    return writeWhole(to, data.data(), data.size()) ? 0 : -1;
}

int PutSDFileToFTP(const char* host, const char* file) {
    if (!file || !file[0] || !drive(host)) return -1;
    char from[256], to[256];
    onCard(from, sizeof from, file);
    onDrive(to, sizeof to, "SDREAD/", file);
    std::vector<uint8_t> data;
    if (!readOrSay(from, "SD card File Open FAIL!\r\n", &data)) return -1;
    std::printf("SDCARD file Size = %d\r\n", static_cast<int>(data.size()));
    bool ok = writeWhole(to, data.data(), data.size());
    std::printf("Byte Written To FTP = %d\r\n", ok ? static_cast<int>(data.size()) : 0);
    std::printf("DONE\r\n");
    flush();
    return ok ? 0 : -1;
}

int TestmmcWithFile(const char* host) {
    char path[64];
    onCard(path, sizeof path, "Memtest");
    std::vector<uint8_t> out(kMemtestBytes, 0xAA), back;
    // The read limit is twice the written size, so a file that came back somewhat too long is
    // still loaded and then fails the size comparison at the end.
    if (!writeWhole(path, out.data(), out.size()) || !readWhole(path, kMemtestBytes * 2, &back)) {
        std::printf("SD card File Open FAIL!\r\n");
        flush();
        return -1;
    }
    // The host is optional here: with null or an empty name the card is tested alone. The copy is
    // for inspection and has no effect on the result.
    if (host && host[0] && drive(host)) {
        char to[256];
        onDrive(to, sizeof to, "SDREAD/", "Memtest.bin");
        writeWhole(to, back.data(), back.size());
    }
    int differences = 0;
    for (uint32_t i = 0; i < kMemtestBytes; ++i) {
        // Bytes missing at the end count as 0 and so as differences: with 800766 bytes read back,
        // addresses 800766 and 800767 are reported.
        uint8_t got = i < back.size() ? back[i] : 0;
        if (got == 0xAA) continue;
        // All differences are counted, but only the first 20 are printed.
        if (++differences <= 20)
            std::printf("File not same Data Address = %d    %X    fail \r\n", static_cast<int>(i), got);
    }
    flush();
    return differences == 0 && back.size() == kMemtestBytes ? 0 : -1;
}

// Returns how many copies compared equal, or -1 when the host or the source file fails. Copies are
// numbered from 0, so the third copy of "a.bin" is FillUp2_a.bin.
int FillUpSDCARDTest(const char* host, const char* file) {
    if (!file || !file[0] || !drive(host)) return -1;
    char from[256];
    onDrive(from, sizeof from, "", file);
    std::vector<uint8_t> data, back;
    if (!readOrSay(from, "FTP File Open Issue?\r\n", &data)) return -1;
    int good = 0, copies = 0;
    unsigned long long used = 0;
    for (;; ++copies) {
        char copy[256];
        std::snprintf(copy, sizeof copy, "%s/FillUp%d_%s", kCard, copies, file);
        if (!writeWhole(copy, data.data(), data.size())) break;   // the card is full
        used += data.size();
        if (!readWhole(copy, kMaxTestBurn, &back) || back.size() != data.size()) {
            std::printf("Redback at different size? Orig=%d, SDCARD = %d  \r\n", static_cast<int>(data.size()),
                        static_cast<int>(back.size()));
        } else if (back != data) {
            std::printf("File Compare error, differences found in %s \r\n", copy);
        } else {
            ++good;
        }
        flush();
        // Copies of an empty file would not use up the data area, so one pass is enough.
        if (data.empty()) break;
    }
    std::printf("Space Used by this test is about %d \r\n", static_cast<int>(used));
    flush();
    // The card is left as it was found: a full card would stop every later save.
    for (int i = 0; i < copies; ++i) {
        char copy[256];
        std::snprintf(copy, sizeof copy, "%s/FillUp%d_%s", kCard, i, file);
        std::remove(copy);
    }
    return good;
}

int sdhcMmcFillCardTest(uint32_t fileSize, int options, int loops) {
    const char* name = taskName(taskIdSelf());
    if (!name) name = "tSDTest";
    if (options & 1) std::printf("%s FileSize %u Number of Loops %d\n\r", name, fileSize, loops);
    flush();
    gSdTestErrors = 0;
    // Files of length 0 could be written without the card's data area filling up.
    if (fileSize == 0) return 0;
    std::vector<uint8_t> buf(fileSize), back;
    for (int loop = 0; loop < (loops > 0 ? loops : 1); ++loop) {
        uint32_t files = 0;
        // All files are written before the first is checked, so a later write that damaged an
        // earlier file is found too.
        for (;; ++files) {
            char path[64];
            std::snprintf(path, sizeof path, "%s/testFile%u.bin", kCard, files);
            for (uint32_t i = 0; i < fileSize; ++i) buf[i] = patternByte(files, i);
            if (!writeWhole(path, buf.data(), buf.size())) break;   // the card is full
        }
        for (uint32_t n = 0; n < files; ++n) {
            char path[64];
            std::snprintf(path, sizeof path, "%s/testFile%u.bin", kCard, n);
            // One byte above the expected size is let through so that an overlong file fails on
            // its length. A failed read leaves same false, which also skips the byte comparison.
            bool same = readWhole(path, fileSize + 1, &back) && back.size() == fileSize;
            for (uint32_t i = 0; same && i < fileSize; ++i) same = back[i] == patternByte(n, i);
            if (!same) {
                ++gSdTestErrors;
                std::printf("%s: %s read back wrong\n\r", name, path);
                flush();
            }
            // Wrong files are deleted as well, which frees the card for the next loop.
            std::remove(path);
        }
        if (options & 1) std::printf("%s loop %d: %u files checked\n\r", name, loop + 1, files);
        flush();
    }
    if (options & 1) std::printf("%s EXITED\n\r", name);
    flush();
    return gSdTestErrors;
}

int startSDCardTest(uint32_t fileSize, int options, int loops) {
    if (gSdTestRunning) return -1;
    // Set before the spawn: the new task may run to its end before taskSpawn returns, and setting
    // the flag afterwards would leave it at 1 for good.
    gSdTestRunning = 1;
    // The 40000-byte stack has to hold the 16384-byte buffer in readWhole; the file contents
    // themselves are on the heap.
    if (taskSpawn("tSDTest", 50, 0, 10000 * 4, reinterpret_cast<FUNCPTR>(sdTestTask), static_cast<long>(fileSize),
                  options, loops) == TASK_ID_ERROR) {
        gSdTestRunning = 0;
        return -1;
    }
    return 0;
}

int sysSdToolsRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(GetandBurnBootcode), VX_SHELL_COMMAND(sysTestCodeBurn), VX_SHELL_COMMAND(SaveToSDCARDAnySize),
        VX_SHELL_COMMAND(GetandReturnFile),   VX_SHELL_COMMAND(PutSDFileToFTP),  VX_SHELL_COMMAND(TestmmcWithFile),
        VX_SHELL_COMMAND(FillUpSDCARDTest),   VX_SHELL_COMMAND(startSDCardTest),
    };
    static bool done = false;
    // Later calls return 0 without registering the commands again.
    if (done) return 0;
    done = true;
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}
