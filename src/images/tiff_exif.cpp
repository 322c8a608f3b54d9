// The TIFF and EXIF containers of the image compressor.
//
// Both headers have a constant size, so that the pixels (TIFF, file offset 1,712) and
// the JPEG data (EXIF, file offset 1,736) always start at the same place. Directories
// hold their entries in ascending tag order with no empty entries, values that do not
// fit an entry lie in the value area behind the directories, and every offset counts
// from the start of the TIFF structure (file offset 0 in a TIFF, 12 in an EXIF file).
//
// TIFF IFD: 254, 256, 257, 258, 259 (1), 262 (1), 266, 271 Make, 272 Model, 273 (1712),
// 274, 277, 278, 279, 296, 305 file name, 315 serial number, and the camera tags.
// EXIF: IFD0 254, 266, 271, 272, 274, 282, 283, 296, 305, 315, 512, 515, 519 (the
// quantisation table), 531, the Exif IFD pointer and the camera tags; the Exif IFD with
// the version tags and the pixel size (40962, 40963); IFD1 with the embedded stream
// (513 its offset, 514 its length).
// Camera tags (LONG): 0xD000-0xD004 row pointer, column pointer, row depth, column
// width, focal distance; 0xD005 illumination brightness; 0xD006 exposure; 0xD007 gain;
// 0xD00F code types (0 in a TIFF); 0xD010 active indexes; 0xD012 image dim; 0xD013
// database index (EXIF only); 0xD023 JPEG quality (0 in a TIFF); 0xD01E-0xD022 and
// 0xD024-0xD02F reserved, 0.
#include "images/nimbo_compress.h"

#include <cstring>

#include "settings/oem_profile.h"

namespace {

enum : uint16_t { T_BYTE = 1, T_ASCII = 2, T_SHORT = 3, T_LONG = 4, T_RATIONAL = 5, T_UNDEFINED = 7 };

constexpr uint32_t kTiffIfdOffset = 10;
constexpr uint32_t kExifTiffStart = 12;              // the TIFF structure inside an EXIF file
constexpr uint32_t kExifTiffSize = nimboCompress::kExifHeaderSize - kExifTiffStart;

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// Builds one directory: entries are collected, placed, and written sorted by tag.
class Ifd {
public:
    // base: the TIFF structure; at: the directory's offset in it; value area from
    // *valueAt up to limit (shared by the directories of one structure).
    Ifd(uint8_t* base, uint32_t at, uint32_t* valueAt, uint32_t limit)
        : base_(base), at_(at), valueAt_(valueAt), limit_(limit) {}

    void add(uint16_t tag, uint16_t type, uint32_t count, const void* data, uint32_t bytes) {
        if (n_ == kMax) return;
        Entry& e = entries_[n_++];
        e.tag = tag;
        e.type = type;
        e.count = count;
        std::memset(e.inlineValue, 0, 4);
        if (bytes <= 4) {
            std::memcpy(e.inlineValue, data, bytes);
            return;
        }
        uint32_t at = (*valueAt_ + 3) & ~3u;
        if (at + bytes > limit_) {   // cannot happen with the bounded texts; dropped then
            --n_;
            return;
        }
        std::memcpy(base_ + at, data, bytes);
        put32(e.inlineValue, at);
        *valueAt_ = (at + bytes + 3) & ~3u;
    }
    void shortValue(uint16_t tag, uint32_t v) {
        uint8_t b[2];
        put16(b, v);
        add(tag, T_SHORT, 1, b, 2);
    }
    void longValue(uint16_t tag, uint32_t v) {
        uint8_t b[4];
        put32(b, v);
        add(tag, T_LONG, 1, b, 4);
    }
    void text(uint16_t tag, const char* s) {
        uint32_t n = static_cast<uint32_t>(std::strlen(s)) + 1;
        add(tag, T_ASCII, n, s, n);
    }
    void rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
        uint8_t b[8];
        put32(b, numerator);
        put32(b + 4, denominator);
        add(tag, T_RATIONAL, 1, b, 8);
    }
    void undefined4(uint16_t tag, const char (&v)[5]) { add(tag, T_UNDEFINED, 4, v, 4); }

    // The bytes the directory takes: count, entries, next-directory offset.
    uint32_t size() const { return 2 + 12 * n_ + 4; }
    // Writes the directory sorted by tag, pointing at the next one (0 for none).
    void write(uint32_t next) {
        for (int i = 1; i < n_; ++i)
            for (int j = i; j > 0 && entries_[j - 1].tag > entries_[j].tag; --j) {
                Entry t = entries_[j];
                entries_[j] = entries_[j - 1];
                entries_[j - 1] = t;
            }
        uint8_t* p = base_ + at_;
        put16(p, static_cast<uint32_t>(n_));
        for (int i = 0; i < n_; ++i) {
            uint8_t* e = p + 2 + 12 * i;
            put16(e, entries_[i].tag);
            put16(e + 2, entries_[i].type);
            put32(e + 4, entries_[i].count);
            std::memcpy(e + 8, entries_[i].inlineValue, 4);
        }
        put32(p + 2 + 12 * n_, next);
    }

private:
    static constexpr int kMax = 64;
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        uint8_t inlineValue[4];
    };
    uint8_t* base_;
    uint32_t at_;
    uint32_t* valueAt_;
    uint32_t limit_;
    Entry entries_[kMax];
    int n_ = 0;
};

void textFields(Ifd& ifd, const nimboCompress::tagZenbyTiffInfo* info, bool tiff) {
    char serial[sizeof info->serialNumber];
    std::memcpy(serial, info->serialNumber, sizeof serial);
    serial[sizeof serial - 1] = 0;
    char name[sizeof info->fileName];
    std::memcpy(name, info->fileName, sizeof name);
    name[sizeof name - 1] = 0;
    char make[nimboCompress::kMaxMakeText + 1];
    nimboCompress::MakeText(make);
    ifd.text(315, serial[0] ? serial : "Empty");
    ifd.text(271, make);
    ifd.text(272, nimboCompress::ModelText(info->modelSelector, tiff));
    ifd.text(305, name);
}

// The camera tags; the database index and code types are EXIF's, the quality given.
void cameraTags(Ifd& ifd, const nimboCompress::tagZenbyTiffInfo* info, bool exif, uint32_t quality) {
    const uint32_t window[5] = {info->rowPointer, info->colPointer, info->rowDepth, info->colWidth,
                                info->focalDistance};
    for (uint16_t i = 0; i < 5; ++i) ifd.longValue(static_cast<uint16_t>(0xD000 + i), window[i]);
    ifd.longValue(0xD005, info->illumBrightness);
    ifd.longValue(0xD006, info->exposure);
    ifd.longValue(0xD007, info->gain);
    ifd.longValue(0xD010, info->activeIndexes);
    if (exif) ifd.longValue(0xD013, info->dbIndex);
    ifd.longValue(0xD00F, exif ? info->codeTypes : 0);
    ifd.longValue(0xD012, info->imageDim);
    for (uint16_t t = 0xD01E; t <= 0xD02F; ++t) ifd.longValue(t, t == 0xD023 ? quality : 0);
}

}  // namespace

const char* nimboCompress::ModelText(uint8_t selector, bool tiff) {
    switch (selector) {
    case 0: return "MODEL=Talvern MINI";
    case 1: return "MODEL=RV-7";
    case 2: return "MODEL=MOBILE KRAV";
    case 4:
    case 5:
    case 6: return tiff ? "MODEL=MICRO KRAV" : "MODEL=MicroKRAV";
    default: return "MODEL=FACTORY";
    }
}

void nimboCompress::MakeText(char* out) {
    char make[256] = {};
    Get_OEMUSBManufactorer(make);
    make[kMaxMakeText] = 0;
    std::memcpy(out, make, kMaxMakeText + 1);
}

uint16_t nimboCompress::wFlipEndian(uint16_t value) { return static_cast<uint16_t>((value << 8) | (value >> 8)); }

uint32_t nimboCompress::ShoreUpLocation(uint32_t length) { return (length + 3) & ~3u; }

// --- TIFF -------------------------------------------------------------------------------

void nimboCompress::InitTiffBMP(tagTiff_Data* file, uint16_t rows, uint16_t columns, const tagZenbyTiffInfo* info,
                                uint32_t* valueLength) {
    uint8_t* b = file->header;
    b[0] = 'I';
    b[1] = 'I';
    put16(b + 2, 42);
    put32(b + 4, kTiffIfdOffset);
    uint32_t valueStart = 688;   // behind the largest directory this file has
    uint32_t valueAt = valueStart;
    Ifd ifd(b, kTiffIfdOffset, &valueAt, kTiffHeaderSize);
    ifd.longValue(254, 0);
    ifd.shortValue(256, columns);
    ifd.shortValue(257, rows);
    ifd.shortValue(258, 8);
    ifd.shortValue(259, 1);      // no compression
    ifd.shortValue(262, 1);      // black is zero
    ifd.shortValue(266, 1);
    ifd.shortValue(273, kTiffHeaderSize);
    ifd.shortValue(274, 1);
    ifd.shortValue(277, 1);
    ifd.shortValue(278, rows);   // one strip
    ifd.longValue(279, uint32_t{rows} * columns);
    ifd.shortValue(296, 1);
    textFields(ifd, info, true);
    cameraTags(ifd, info, false, 0);
    ifd.write(0);
    if (valueLength) *valueLength = valueAt - valueStart;
}

uint32_t nimboCompress::RawToTiff(uint8_t* output, uint32_t* length, const uint8_t* pixels, uint16_t rows,
                                  uint16_t columns, const tagZenbyTiffInfo* info) {
    if (!length) return 0;
    uint32_t capacity = *length;
    *length = 0;
    uint32_t need = kTiffHeaderSize + uint32_t{rows} * columns;
    if (!output || !info || (!pixels && rows && columns) || need > capacity) return 0;
    std::memset(output, 0, kTiffHeaderSize);
    uint32_t values = 0;
    InitTiffBMP(reinterpret_cast<tagTiff_Data*>(output), rows, columns, info, &values);
    if (rows && columns) std::memcpy(output + kTiffHeaderSize, pixels, need - kTiffHeaderSize);
    *length = need;
    return need;
}

uint32_t nimboCompress::BmpToTiff(uint8_t* output, uint32_t* length, const uint8_t* bmp, uint32_t bmpLength,
                                  const tagZenbyTiffInfo* info) {
    if (!length) return 0;
    uint32_t capacity = *length;
    *length = 0;
    constexpr uint32_t kPixels = 1078;
    if (!bmp || bmpLength < kPixels || bmp[0] != 'B' || bmp[1] != 'M') return 0;
    uint16_t width = static_cast<uint16_t>(bmp[18] | bmp[19] << 8);
    uint16_t height = static_cast<uint16_t>(bmp[22] | bmp[23] << 8);
    uint32_t pixels = uint32_t{width} * height;
    if (bmpLength - kPixels < pixels || kTiffHeaderSize + pixels > capacity || !output || !info) return 0;
    std::memset(output, 0, kTiffHeaderSize);
    uint32_t values = 0;
    InitTiffBMP(reinterpret_cast<tagTiff_Data*>(output), height, width, info, &values);
    for (uint32_t r = 0; r < height; ++r)
        std::memcpy(output + kTiffHeaderSize + r * width, bmp + kPixels + (height - 1 - r) * width, width);
    *length = kTiffHeaderSize + pixels;
    return *length;
}

// --- EXIF -------------------------------------------------------------------------------

void nimboCompress::InitExifJPG(tagexifjpg_Data* file, const tagZenbyTiffInfo* tiffInfo, uint32_t* valueLength,
                                const st_jpeg_info* info, uint32_t streamLength) {
    uint8_t* f = file->header;
    f[0] = 0xFF;
    f[1] = 0xD8;
    f[2] = 0xFF;
    f[3] = 0xE1;
    f[4] = static_cast<uint8_t>((kExifHeaderSize - 4) >> 8);   // APP1 length 1,732
    f[5] = static_cast<uint8_t>((kExifHeaderSize - 4) & 0xFF);
    std::memcpy(f + 6, "Exif\0\0", 6);
    uint8_t* t = f + kExifTiffStart;
    t[0] = 'I';
    t[1] = 'I';
    put16(t + 2, 42);
    put32(t + 4, kTiffIfdOffset);

    const uint32_t columns = info->width, rows = info->height;
    const uint32_t stream = kExifHeaderSize - kExifTiffStart;   // the stream, TIFF-relative
    const uint32_t embedded = streamLength - info->dqtOffset;
    uint32_t valueAt = 0;   // set once the directories' sizes are known
    // IFD0, then the Exif IFD, then IFD1, then the values.
    Ifd ifd0(t, kTiffIfdOffset, &valueAt, kExifTiffSize);
    constexpr uint32_t kIfd0Entries = 45, kExifEntries = 6, kIfd1Entries = 6;
    const uint32_t exifAt = kTiffIfdOffset + 2 + 12 * kIfd0Entries + 4;
    const uint32_t ifd1At = exifAt + 2 + 12 * kExifEntries + 4;
    const uint32_t valueStart = ifd1At + 2 + 12 * kIfd1Entries + 4;
    valueAt = valueStart;
    ifd0.longValue(254, 0);
    ifd0.shortValue(266, 1);
    ifd0.shortValue(274, 1);
    ifd0.rational(282, columns, 1);
    ifd0.rational(283, rows, 1);
    ifd0.shortValue(296, 1);
    textFields(ifd0, tiffInfo, false);
    ifd0.shortValue(512, 1);                                   // baseline process
    ifd0.shortValue(515, 0xFFFF);
    ifd0.longValue(519, stream + 5);                           // the 64 bytes of the first DQT
    ifd0.shortValue(531, 1);
    ifd0.longValue(34665, exifAt);
    cameraTags(ifd0, tiffInfo, true, tiffInfo->quality);
    ifd0.write(ifd1At);

    Ifd exif(t, exifAt, &valueAt, kExifTiffSize);
    exif.undefined4(0x9000, "0230");
    exif.undefined4(0x9101, "\1\0\0\0");                      // one component: Y
    exif.undefined4(0xA000, "0100");
    exif.shortValue(0xA001, 1);
    exif.longValue(40962, columns);
    exif.longValue(40963, rows);
    exif.write(0);

    Ifd ifd1(t, ifd1At, &valueAt, kExifTiffSize);
    ifd1.shortValue(259, 6);                                   // JPEG data
    ifd1.rational(282, columns, 1);
    ifd1.rational(283, rows, 1);
    ifd1.shortValue(296, 1);
    ifd1.longValue(513, stream);
    ifd1.longValue(514, embedded);
    ifd1.write(0);
    if (valueLength) *valueLength = valueAt - valueStart;
}

uint32_t nimboCompress::JpegToExif(uint8_t* output, uint32_t* length, const uint8_t* stream, uint32_t streamLength,
                                   const st_jpeg_info* info, const tagZenbyTiffInfo* tiffInfo) {
    if (!length) return 0;
    uint32_t capacity = *length;
    *length = 0;
    if (!output || !stream || !info || !tiffInfo || info->dqtOffset >= streamLength) return 0;
    uint32_t part = streamLength - info->dqtOffset;
    if (kExifHeaderSize + part > capacity) return 0;
    std::memset(output, 0, kExifHeaderSize);
    uint32_t values = 0;
    InitExifJPG(reinterpret_cast<tagexifjpg_Data*>(output), tiffInfo, &values, info, streamLength);
    std::memmove(output + kExifHeaderSize, stream + info->dqtOffset, part);
    *length = kExifHeaderSize + part;
    return *length;
}
