/*
 * Packs a file into one compressed block behind a header and restores it, holding both forms
 * wholly in memory. The header carries the size and CRC of both forms; restoring checks them in
 * turn and opens the output only once they agree. Both directions go through the block wrappers,
 * which run the library's initialisation check on each call. Compression uses one static work
 * area, so compressions must run one at a time. The self test sends a generated block through the
 * same wrappers.
 */
#include "runtime/lzo_file.h"

#include <lzo/lzo1x.h>
#include <lzo/lzoconf.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/crc16.h"

namespace {

// The limit covers the whole path as passed, folders included: 32 characters pass, 33 are refused.
constexpr uint32_t kMaxInputPath = 32;

// Being static, this keeps the compressor's work memory off the caller's stack. Decompression
// needs none.
alignas(16) uint8_t g_lzoWork[LZO1X_1_MEM_COMPRESS];

bool lzoReady() { return lzo_init() == LZO_E_OK; }

// LZO1X's worst-case growth for data that does not compress: 131,072 bytes need up to 139,331.
// With files capped at 0x7FFFFFFF bytes the sum is 2,281,701,441, which still fits 32 bits.
uint32_t boundFor(uint32_t size) { return size + size / 16 + 67; }

// Creates every missing folder of the path's folder part, one component at a time.
bool makeFolders(const char* path) {
    std::string p(path);
    size_t slash = p.find_last_of('/');
    // A bare name, or a file directly under the root, has no folder to create.
    if (slash == std::string::npos || slash == 0) return true;
    const std::string dir = p.substr(0, slash);
    struct stat st {};
    // Starts at 1 so that a leading slash does not yield an empty component, and runs to
    // dir.size() so that the last one is included. For "/a/b/f.lzo" the parts are "/a" and "/a/b".
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (stat(part.c_str(), &st) != 0) mkdir(part.c_str(), 0777);
    }
    // The mkdir results are ignored above; this check alone decides, so a folder created meanwhile
    // by another task still counts as success.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool readAll(FILE* f, uint8_t* buf, size_t n) { return n == 0 || fread(buf, 1, n, f) == n; }

}  // namespace

int minilzo_compress(const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t* outLen) {
    if (!lzoReady()) {
        printf("internal error - lzo_init() failed !!!\n");
        return -3;
    }
    lzo_uint out = 0;
    int r = lzo1x_1_compress(src, len, dst, &out, g_lzoWork);
    if (r != LZO_E_OK) {
        printf("internal error - compression failed: %d\n", r);
        return -2;
    }
    *outLen = static_cast<uint32_t>(out);
    // *outLen is already set here, so a caller sees the size even with -1. Empty input always ends
    // here, because out >= 0 holds.
    if (out >= len) {
        printf("This block contains incompressible data.\n");
        return -1;
    }
    return 0;
}

int minilzo_decompress(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t* len) {
    if (!lzoReady()) {
        printf("internal error - lzo_init() failed !!!\n");
        return -3;
    }
    // Carries the capacity of dst in and the produced length out. The bounds-checking decompressor
    // stops at that capacity, and *len keeps its old value on failure.
    lzo_uint out = *len;
    int r = lzo1x_decompress_safe(src, srcLen, dst, &out, nullptr);
    if (r != LZO_E_OK) {
        printf("internal error - decompression failed: %d\n", r);
        return 1;
    }
    *len = static_cast<uint32_t>(out);
    return 0;
}

uint32_t minilzo_compressFile(const char* input, const char* output) {
    if (!input || !output) return 0;
    // The stored name keeps its zero inside its 32 bytes.
    const char* slash = strrchr(input, '/');
    const char* name = slash ? slash + 1 : input;
    // Both limits matter: a 32-character path passes only if it contains a slash, since a bare
    // name of 32 would leave no room for its zero.
    if (strlen(input) > kMaxInputPath || strlen(name) >= sizeof(LZO_FILE_HEADER::name)) {
        printf("minilzo_compreFile:Input file name is greater than %d chars.\n", kMaxInputPath);
        return 0;
    }
    FILE* in = fopen(input, "rb");
    if (!in) {
        printf("minilzo_compreFile:Input file cannot be opened.\n");
        return 0;
    }
    struct stat st {};
    if (stat(input, &st) != 0 || st.st_size < 0 || st.st_size > 0x7FFFFFFF) {
        printf("minilzo_compressFile:Could not get file status.\n");
        fclose(in);
        return 0;
    }
    const uint32_t size = static_cast<uint32_t>(st.st_size);
    // malloc(0) may return null, which would be taken for lack of memory, so at least one byte is
    // requested.
    auto* org = static_cast<uint8_t*>(malloc(size ? size : 1));
    auto* lzo = static_cast<uint8_t*>(malloc(boundFor(size)));
    uint32_t written = 0;
    // Runs once; each break leads to the shared clean-up below with written still 0.
    do {
        if (!org || !lzo) {
            printf("minilzo_compressFile:Not enough memory to start compression.\n");
            break;
        }
        if (!readAll(in, org, size)) {
            printf("minilzo_compressFile:Could not get file status.\n");
            break;
        }
        uint32_t lzoSize = 0;
        // Data that does not shrink (-1) fails too, so no output file is made for it. Past this
        // point size is above 0 and lzoSize is smaller, which the percentage below relies on:
        // 1,000 bytes into 250 prints 75%.
        if (minilzo_compress(org, size, lzo, &lzoSize) != 0) {
            printf("minilzo_compreFile:Compression failed.\n");
            break;
        }
        printf("Compressed %lu bytes into %lu bytes (Deflation: %d%%).\n", static_cast<unsigned long>(size),
               static_cast<unsigned long>(lzoSize),
               static_cast<int>((static_cast<uint64_t>(size) - lzoSize) * 100 / size));

        // Zeroing the header first keeps the reserved bytes and the unused ends of the names at
        // zero.
        LZO_FILE_HEADER h{};
        // "logs/a.txt" stores "logs"; "/a.txt" stores an empty folder, because the slash is the
        // first character.
        if (slash) snprintf(h.dir, sizeof h.dir, "%.*s", static_cast<int>(slash - input), input);
        else snprintf(h.dir, sizeof h.dir, ".");
        snprintf(h.name, sizeof h.name, "%s", name);
        h.orgSize = size;
        h.lzoSize = lzoSize;
        h.orgCrc = CalculateCRC16(org, size);
        h.lzoCrc = CalculateCRC16(lzo, lzoSize);

        // Folders are made only after compression has succeeded, so a failed attempt leaves none
        // behind.
        if (!makeFolders(output)) {
            printf("minilzo_compressFile:Not enough memory to parse dst path.\n");
            break;
        }
        FILE* out = fopen(output, "wb");
        if (!out) break;
        bool ok = fwrite(&h, 1, sizeof h, out) == sizeof h && fwrite(lzo, 1, lzoSize, out) == lzoSize;
        // Buffered data may reach the disk only on closing, so a failed fclose counts as a failed
        // write.
        if (fclose(out) != 0) ok = false;
        if (ok) written = static_cast<uint32_t>(sizeof h) + lzoSize;
    } while (false);
    fclose(in);
    free(org);
    free(lzo);
    return written;
}

uint32_t minilzo_decompressFile(const char* input, const char* output) {
    if (!input) return 0;
    FILE* in = fopen(input, "rb");
    if (!in) {
        printf("minilzo_decompressFile:Input file cannot be opened.\n");
        return 0;
    }
    LZO_FILE_HEADER h{};
    uint8_t* lzo = nullptr;
    uint8_t* org = nullptr;
    uint32_t restored = 0;
    do {
        struct stat st {};
        // The sizes in the header are checked against the real file length before anything is
        // allocated from them. The 64-bit sum cannot wrap; extra bytes after the block are
        // accepted.
        if (fread(&h, 1, sizeof h, in) != sizeof h || stat(input, &st) != 0 ||
            static_cast<uint64_t>(st.st_size) < sizeof h + static_cast<uint64_t>(h.lzoSize)) {
            printf("minilzo_decompressFile:Not enough memory to start decompression.\n");
            break;
        }
        lzo = static_cast<uint8_t*>(malloc(h.lzoSize ? h.lzoSize : 1));
        if (!lzo || !readAll(in, lzo, h.lzoSize)) {
            printf("minilzo_decompressFile:Not enough memory to start decompression.\n");
            break;
        }
        // Checked before decompressing, so damaged input is reported as such and never reaches the
        // decompressor.
        uint16_t lzoCrc = CalculateCRC16(lzo, h.lzoSize);
        if (lzoCrc != h.lzoCrc) {
            printf("minilzo_decompressFile:Current LZO CRC=%X != Recorded LZO CRC=%X\n", lzoCrc, h.lzoCrc);
            break;
        }
        org = static_cast<uint8_t*>(malloc(h.orgSize ? h.orgSize : 1));
        if (!org) {
            printf("minilzo_decompressFile:Not enough memory to do decompression.\n");
            break;
        }
        uint32_t len = h.orgSize;
        if (minilzo_decompress(lzo, h.lzoSize, org, &len) != 0) {
            printf("minilzo_decompressFile:Decompression failed.\n");
            break;
        }
        printf("Decompressed %lu bytes into %lu bytes\n", static_cast<unsigned long>(h.lzoSize),
               static_cast<unsigned long>(len));
        // Output longer than orgSize already failed above for lack of room; this catches output
        // that is shorter.
        if (len != h.orgSize) {
            printf("minilzo_decompressFile:Decompression file size = %d != Recorded file size = %d.\n",
                   static_cast<int>(len), static_cast<int>(h.orgSize));
            break;
        }
        uint16_t orgCrc = CalculateCRC16(org, len);
        if (orgCrc != h.orgCrc) {
            printf("minilzo_decompressFile:Decompressed file CRC=%X != Recorded org file CRC=%X\n", orgCrc,
                   h.orgCrc);
            break;
        }

        std::string target;
        if (output) {
            target = output;
        } else {
            // The stored name comes from the file: only its last component counts, and
            // the file goes beside the input, never elsewhere.
            std::string stored(h.name, strnlen(h.name, sizeof h.name));
            // Both separators count, so a stored "x\y/f.bin" becomes "f.bin".
            size_t cut = stored.find_last_of("/\\");
            if (cut != std::string::npos) stored = stored.substr(cut + 1);
            // These names would not give a plain file beside the input; a colon can introduce a
            // device name on VxWorks.
            if (stored.empty() || stored == "." || stored == ".." || stored.find(':') != std::string::npos) {
                printf("minilzo_decompreFile:Output file cannot be opened.\n");
                break;
            }
            // The slash is kept by the + 1: input "dir/a.lzo" with stored name "f.bin" gives
            // "dir/f.bin".
            const char* inSlash = strrchr(input, '/');
            target = inSlash ? std::string(input, static_cast<size_t>(inSlash - input) + 1) + stored : stored;
        }
        if (!makeFolders(target.c_str())) {
            printf("minilzo_decompressFile:Not enough memory to parse dst path.\n");
            break;
        }
        FILE* out = fopen(target.c_str(), "wb");
        if (!out) {
            printf("minilzo_decompreFile:Output file cannot be opened.\n");
            break;
        }
        bool ok = len == 0 || fwrite(org, 1, len, out) == len;
        if (fclose(out) != 0) ok = false;
        if (ok) restored = len;
    } while (false);
    fclose(in);
    free(lzo);
    free(org);
    return restored;
}

int testLZO(uint32_t blockSize) {
    // A block of only a few bytes ends with -1, as its compressed form is no smaller.
    const uint32_t size = blockSize ? blockSize : 131072;
    printf("\nLZO real-time data compression library (v%s, %s).\n", lzo_version_string(), lzo_version_date());
    auto* in = static_cast<uint8_t*>(malloc(size));
    auto* out = static_cast<uint8_t*>(malloc(boundFor(size)));
    auto* back = static_cast<uint8_t*>(malloc(size));
    int result = 0;
    if (!in || !out || !back) {
        printf("Compression test failed\n");
        result = -1;
    } else {
        memset(in, 0x55, size);
        uint32_t outLen = 0;
        if (minilzo_compress(in, size, out, &outLen) != 0) {
            printf("Compression test failed\n");
            result = -1;
        } else {
            printf("Compressed %lu bytes into %lu bytes (%d%% compressed)\n", static_cast<unsigned long>(size),
                   static_cast<unsigned long>(outLen),
                   static_cast<int>((static_cast<uint64_t>(size) - outLen) * 100 / size));
            // Filled with a value other than 0x55, so bytes the decompressor fails to write show
            // up in the comparison.
            memset(back, 0xAA, size);
            uint32_t backLen = size;
            if (minilzo_decompress(out, outLen, back, &backLen) != 0) {
                printf("Decompression test failed\n");
                result = -2;
            } else {
                printf("Decompressed %lu bytes back into %lu bytes\n", static_cast<unsigned long>(outLen),
                       static_cast<unsigned long>(backLen));
                if (backLen != size || memcmp(in, back, size) != 0) {
                    printf("Compression and Decompression failed to match\n");
                    result = -3;
                } else {
                    printf("\nsimple compression/decompresion test passed.\n");
                }
            }
        }
    }
    free(in);
    free(out);
    free(back);
    return result;
}
