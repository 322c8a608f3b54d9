/*
 * Stores a block of data behind a text header and reads it back only when the CRC agrees. Write
 * joins header and data in one string for SafeFileWrite; the two-argument Read parses the header
 * from the stream and gives the caller a malloc'ed buffer. The one-argument Read wraps it and
 * keeps the buffer for GetData, and IsValid does so on a temporary object. Write and Read leave
 * their outcome in the object, so GetError must be asked before the next call.
 */
#include "runtime/crc_file.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/safe_file.h"

namespace {

const char kTag[] = "TKR_crcFile";

uint32_t g_crcReflected[256];
bool g_crcReflectedBuilt = false;

void buildReflected() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // One shift per bit, lowest bit first. Entry 1 goes 0x8408, 0x4204, 0x2102, 0x1081,
        // 0x8C48, 0x4624, 0x2312 and ends as 0x1189.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
        g_crcReflected[n] = c;
    }
    g_crcReflectedBuilt = true;
}

// Reads a run of decimal digits; returns how many were read (the first non-digit is put
// back). *value wraps like scanf's %u.
int readDigits(FILE* f, uint32_t* value, char* kept = nullptr, int keptMax = 0) {
    int n = 0;
    uint32_t v = 0;
    int c;
    while ((c = fgetc(f)) != EOF && isdigit(c)) {
        // Digits past keptMax still count in n and in the value; they are just not kept.
        if (kept && n < keptMax) kept[n] = static_cast<char>(c);
        v = v * 10 + static_cast<uint32_t>(c - '0');
        ++n;
    }
    if (c != EOF) ungetc(c, f);
    *value = v;
    return n;
}

bool expectChar(FILE* f, char want) {
    int c = fgetc(f);
    if (c == want) return true;
    // Putting the character back lets the caller try another one at the same place, as Read does
    // with the optional sign.
    if (c != EOF) ungetc(c, f);
    return false;
}

}  // namespace

crcFile::crcFile() = default;

crcFile::~crcFile() { free(data_); }

void crcFile::InitCRC16() { buildReflected(); }

uint16_t crcFile::CRC16(const void* data, uint32_t length) {
    if (!g_crcReflectedBuilt) buildReflected();
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0;
    for (uint32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ g_crcReflected[(p[i] ^ crc) & 0xFF];
    return static_cast<uint16_t>(crc);
}

uint32_t crcFile::Write(const void* data, uint32_t length, const char* path, compressType type) {
    streamError_ = 0;
    if (!data && length > 0) {
        status_ = CRCF_WRITE;
        return 0;
    }
    if (!path) {
        status_ = CRCF_OPEN;
        return 0;
    }
    char header[64];
    // At most 40 characters (11 for the tag, 10 for the length, 11 for a signed type, 5 for the
    // CRC, 3 colons), so the header is never cut and n is its true length.
    int n = snprintf(header, sizeof header, "%s:%u:%d:%u", kTag, length, static_cast<int>(type),
                     static_cast<unsigned>(CRC16(data, length)));
    std::string bytes(header, static_cast<size_t>(n));
    bytes.append(static_cast<const char*>(data), length);
    // The old file stays until the new one is whole on the volume.
    int written = SafeFileWrite(path, bytes.data(), bytes.size());
    if (written != 1) {
        status_ = written < 0 ? CRCF_OPEN : CRCF_WRITE;
        streamError_ = written < 0 ? 0 : 1;
        return 0;
    }
    status_ = CRCF_OK;
    return static_cast<uint32_t>(bytes.size());
}

bool crcFile::IsValid(const char* path) {
    crcFile f;
    return f.Read(path) != nullptr;
}

char* crcFile::Read(uint32_t* outLength, const char* path) {
    streamError_ = 0;
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (!f) {
        status_ = CRCF_OPEN;
        return nullptr;
    }
    char* buf = nullptr;
    uint32_t length = 0, crc = 0;
    char crcDigits[5];
    int digits = 0;
    long crcPos = 0;

    bool tagOk = true;
    for (const char* t = kTag; *t && tagOk; ++t) tagOk = expectChar(f, *t);
    tagOk = tagOk && expectChar(f, ':');
    if (!tagOk || readDigits(f, &length) == 0) {
        status_ = ferror(f) ? CRCF_READ : CRCF_HEADER;
        streamError_ = ferror(f) ? 1 : 0;
        fclose(f);
        return nullptr;
    }
    // The compress type is read past; nothing acts on it.
    uint32_t typeDigits = 0;
    bool headerOk = expectChar(f, ':');
    if (headerOk) {
        // The type is written with %d, so a negative one has a sign that readDigits would not
        // accept.
        if (!expectChar(f, '-')) expectChar(f, '+');
        headerOk = readDigits(f, &typeDigits) > 0 && expectChar(f, ':');
    }
    if (headerOk) {
        // Remembers where the CRC's first digit stands; the second attempt below measures and
        // seeks from here.
        crcPos = ftell(f);
        digits = readDigits(f, &crc, crcDigits, static_cast<int>(sizeof crcDigits));
        headerOk = digits > 0;
    }
    if (!headerOk) {
        status_ = ferror(f) ? CRCF_READ : CRCF_HEADER;
        streamError_ = ferror(f) ? 1 : 0;
        fclose(f);
        return nullptr;
    }

    // The extra byte holds the closing zero and also gives data of length 0 a real buffer, so that
    // null always means failure.
    buf = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!buf) {
        status_ = CRCF_SHORT;
        fclose(f);
        return nullptr;
    }
    buf[length] = 0;

    // Reads from the current stream position, so the caller decides where the data begins; it runs
    // a second time when the CRC field turns out shorter.
    auto readData = [&](uint32_t expectCrc) -> int32_t {
        size_t got = fread(buf, 1, length, f);
        if (got < length) {
            if (ferror(f)) {
                streamError_ = 1;
                return CRCF_READ;
            }
            return CRCF_SHORT;
        }
        return CRC16(buf, length) == expectCrc ? CRCF_OK : CRCF_CRC;
    };

    // The CRC field runs into data that begins with a digit. The writer put exactly
    // length bytes after the header, so the file's size tells where the field ends;
    // that reading is taken only when its CRC then matches, so every file that read
    // before still reads the same.
    status_ = readData(crc);
    // A single digit cannot be split between CRC and data, and after a stream error a second
    // attempt is not made.
    if (status_ != CRCF_OK && status_ != CRCF_READ && digits > 1) {
        long size = -1;
        if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
        // Example: CRC 1234 before the data "7abc" is first read as 12347 with 5 digits, leaving 3
        // of 4 bytes. The file ends at crcPos + 8, so k = 8 - 4 = 4: the CRC is 1234 and the data
        // starts at the 7.
        long k = size - crcPos - static_cast<long>(length);
        if (size >= 0 && k >= 1 && k < digits && k <= static_cast<long>(sizeof crcDigits) &&
            fseek(f, crcPos + k, SEEK_SET) == 0) {
            uint32_t shortCrc = 0;
            for (long i = 0; i < k; ++i) shortCrc = shortCrc * 10 + static_cast<uint32_t>(crcDigits[i] - '0');
            int32_t saved = status_;
            int32_t savedErr = streamError_;
            if (readData(shortCrc) == CRCF_OK) {
                status_ = CRCF_OK;
            } else {
                // The second reading failed too, so the first verdict stands, including its stream
                // flag, which readData may have changed.
                status_ = saved;
                streamError_ = savedErr;
            }
        }
    }
    fclose(f);
    if (status_ != CRCF_OK) {
        free(buf);
        return nullptr;
    }
    if (outLength) *outLength = length;
    return buf;
}

char* crcFile::Read(const char* path) {
    // Pointers from an earlier Read or GetData end here, even when the new read fails.
    free(data_);
    data_ = nullptr;
    length_ = 0;
    uint32_t length = 0;
    char* buf = Read(&length, path);
    if (buf) {
        data_ = buf;
        length_ = length;
    }
    return data_;
}

char* crcFile::GetData(uint32_t* length) const {
    if (length) *length = data_ ? length_ : 0;
    return data_;
}

int32_t crcFile::GetError(int32_t* streamError) const {
    if (streamError) *streamError = streamError_;
    return status_;
}
