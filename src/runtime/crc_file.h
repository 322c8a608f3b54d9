// A data file behind a text header that carries the data's length and CRC:
//
//   "TKR_crcFile:" length ":" compress type ":" CRC, then the raw data
//
// all three numbers in decimal, no separator before the data. The CRC is the reflected
// CRC-16 (polynomial 0x8408, initial 0, no final XOR; "123456789" gives 0x2189). The
// decoder-parameter files are stored this way.
#pragma once

#include <cstdint>

class crcFile {
public:
    // Written into the header; reading does not act on it.
    enum compressType : int32_t { COMPRESS_NONE = 0 };

    // Status of the last Read or Write (GetError).
    enum : int32_t {
        CRCF_OK = 0,
        CRCF_OPEN = 1,        // no path, or the file cannot be opened
        CRCF_READ = 2,        // read error; the stream-error flag says whether the stream reported it
        CRCF_WRITE = 3,
        CRCF_HEADER = 4,      // header missing or unparsable
        CRCF_SHORT = 5,       // no memory for the data, or the file ends before the announced length
        CRCF_CRC = 6,         // data CRC differs from the header's
    };

    crcFile();
    virtual ~crcFile();
    crcFile(const crcFile&) = delete;
    crcFile& operator=(const crcFile&) = delete;

    // Writes header and data, the whole file at once (a temporary file renamed over the
    // old one, which stays as it was when the write fails). Returns the characters
    // written (header plus data), 0 on failure (status 1 without a path, else 3).
    uint32_t Write(const void* data, uint32_t length, const char* path,
                   compressType type = COMPRESS_NONE);

    // Reads and checks a file. Returns a malloc'ed buffer of length + 1 bytes (the data
    // and a zero byte) that the caller frees, with *outLength set; null on failure.
    char* Read(uint32_t* outLength, const char* path);

    // The same, but the object keeps the buffer (freed by the next Read and by the
    // destructor); a failed read leaves the object without data.
    char* Read(const char* path);

    // The kept data and its length (0 when there is none); length may be null.
    char* GetData(uint32_t* length) const;

    // Status of the last Read or Write; *streamError (may be null) is 1 when that failure
    // was an error of the stream itself.
    int32_t GetError(int32_t* streamError) const;

    // True when the file reads with a matching CRC.
    static bool IsValid(const char* path);

    static uint16_t CRC16(const void* data, uint32_t length);
    static void InitCRC16();

private:
    char* data_ = nullptr;
    uint32_t length_ = 0;
    int32_t streamError_ = 0;
    int32_t status_ = 0;
};
