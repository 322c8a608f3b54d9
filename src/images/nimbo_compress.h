// The reader's own image compressor: a baseline JPEG encoder (sequential DCT, Huffman
// coding with the standard luminance tables, 8-bit samples) and the two containers that
// carry an image's camera settings as TIFF tags: an uncompressed 8-bit grey TIFF file and
// an EXIF JPEG file.
//
// How it works. Everything is static: no object is ever made. An encode runs on the
// caller's task with its working state on the caller's stack and writes only into the
// buffers the caller hands over; the one shared table (CategoryLUTtbl) is built once by
// InitializeNimboCompress before any encode and only read afterwards, so encodes may run
// on several tasks at once. Every writer is bounded by the capacity it is given: an
// output that would not fit (a noisy image at quality 100 can take more than its pixel
// count) ends the call with length 0 and nothing written past the buffer.
//
// Files produced:
//   JPEG   SOI, APP0 (JFIF 1.1), DQT, SOF0, DHT (DC, AC), DRI (0), SOS, the scan, EOI.
//   EXIF   SOI, APP1 "Exif" holding a little-endian TIFF structure (IFD0 with the camera
//          tags, an Exif IFD, IFD1 pointing at the embedded stream), then the JPEG
//          stream from its first DQT on. The header is always 1,736 bytes, so the JPEG
//          data always start at file offset 1,736.
//   TIFF   "II", 42, one IFD at offset 10 with the image and camera tags, then the
//          pixels top row first at file offset 1,712 (one strip).
// The camera tags are private tags 0xD000-0xD02F (see tiff_exif.cpp for the list).
#pragma once

#include <cstdint>

class nimboCompress {
public:
    nimboCompress() = delete;

    // Camera information the containers carry; filled by SetTiffInfo (image_file.h).
    struct tagZenbyTiffInfo {
        uint8_t exif;                // 1: jpeg_compress wraps its stream into an EXIF file
        uint8_t quality;             // JPEG quality, set by the encoder
        uint8_t reserved0[3];
        char serialNumber[19];       // factory serial number; "" when the record holds none
        uint8_t modelSelector;       // 4 for this reader (see ModelText)
        char fileName[25];           // name of the image-transfer record, cut to 24
        uint16_t reserved1[2];
        uint16_t reserved2[10];
        uint32_t reserved3[2];
        uint8_t illumBrightness;     // K536
        uint16_t rowPointer;         // window of the capture
        uint16_t colPointer;
        uint16_t rowDepth;
        uint16_t colWidth;
        uint16_t focalDistance;
        uint32_t exposure;           // us
        uint8_t gain;
        uint8_t activeIndexes;       // K252
        uint8_t dbIndex;             // configuration-database entry of the capture
        uint8_t imageDim;            // K256: 0 WOI, 1 ROI
        uint32_t codeTypes;          // symbology bits of the database entry
    };

    // One encode request, filled by the caller.
    struct st_jpeg_setup {
        int32_t format;              // 0 grey (one component), 3 colour from a 2x2 mosaic
        uint16_t quality;            // 0..100; 100 and above give all-ones tables
        const uint8_t* pixels;       // one byte per sample, row after row
        uint16_t stride;             // bytes from one source row to the next
        uint16_t width;              // columns to encode (rounded down to a multiple of 8)
        uint16_t height;             // rows to encode (likewise)
        uint8_t* output;
        uint32_t* size;              // in: the output's capacity; out: the bytes written
        uint8_t* work;               // with EXIF: at least the output's capacity
        tagZenbyTiffInfo* exif;      // null, or EXIF wanted when its first byte is 1
    };

    enum : int { kMaxComponents = 3 };
    enum : uint32_t { kExifHeaderSize = 1736, kTiffHeaderSize = 1712 };

    // Working state of one encode (on the caller's stack).
    struct st_jpeg_info {
        uint8_t* out;                // output buffer and its capacity
        uint32_t capacity;
        uint32_t length;             // bytes written
        uint64_t bits;               // bit accumulator, most significant bit first
        int32_t bitCount;            // bits waiting in the accumulator
        bool overflow;               // the output did not fit
        uint16_t blockCol, blockRow; // the next block's top-left sample
        uint16_t stride;
        uint16_t width, height;      // encoded size (multiples of 8)
        uint16_t quality;
        int32_t format;
        int32_t components;
        int32_t component;           // the one being coded
        const uint8_t* pixels;
        int16_t block[kMaxComponents][64];
        int16_t prevDc[kMaxComponents];
        uint8_t quant[2][64];        // scaled tables, natural order
        uint16_t quantHigh[2][64];   // exact reciprocal of each entry (see Quant),
        uint16_t quantLow[2][64];    // its high and low 16 bits
        uint32_t dqtOffset;          // where the first DQT marker was written
        uint32_t sofOffset;
        uint32_t sosOffset;
        int32_t symbolCount;         // symbols of the current block (RunLength)
        uint16_t symbols[64];        // (run << 4 | size), 0 end of block, 0xF0 sixteen zeros
        int16_t values[64];
    };

    // --- the JPEG encoder ---
    // Encodes; *size holds the bytes written on return: 0 when the format was refused
    // or the result did not fit into the capacity. With EXIF (exif non-null, first byte
    // 1) the output holds the EXIF file instead and *size its length, and the info's
    // quality byte is set.
    static void jpeg_compress(st_jpeg_setup* setup);

    // Static tables, all read-only (defined from the standard's tables in the .cpp).
    static const uint8_t (&gb_App0MarkerSeg)[16];
    static const uint8_t (&gb_luminance_quant_tbl)[67];     // DQT payload, table in natural order
    static const uint8_t (&gb_chrominance_quant_tbl)[67];
    static const uint8_t (&gb_SOFmarkerSeg_Y)[11];          // height and width filled in per encode
    static const uint8_t (&gb_SOFmarkerSeg_YUV)[17];
    static const uint8_t (&gb_dc_luminance_tbl)[31];        // DHT payloads
    static const uint8_t (&gb_ac_luminance_tbl)[181];
    static const uint8_t (&gb_RestartIntervalOff)[4];
    static const uint8_t (&gb_SOSmarkerSeg_Y)[8];
    static const uint8_t (&gb_SOSmarkerSeg_YUV)[12];
    static const uint8_t (&gb_zigzag_table)[64];            // natural position -> zig-zag index
    static const uint16_t (&gb_luminance_dc_code_table)[12];
    static const uint8_t (&gb_luminance_dc_size_table)[12];
    static const uint16_t (&gb_luminance_ac_code_table)[256];   // by (run << 4 | size)
    static const uint8_t (&gb_luminance_ac_size_table)[256];    // 0: no code for the symbol
    static uint8_t CategoryLUTtbl[1024];                        // bit length of v, 0 for 0

    // The pipeline, in order.
    // Sets up the state; false when the format is refused.
    static bool InitFormat(st_jpeg_info* info, const st_jpeg_setup* setup);
    // Writes the header segments (SOI .. SOS).
    static void Marker(st_jpeg_info* info);
    // One segment: 0xFF, the marker code and the payload.
    static void FormatMarkerSeg(st_jpeg_info* info, uint8_t code, const uint8_t* payload, uint32_t length);
    // One scaled table from a 64-entry template (natural order) by the quality rule.
    static void QualityScaling(uint16_t quality, const uint8_t* table, uint8_t* out);
    // The samples of the next block (format 0 and format 3).
    static void Segment(st_jpeg_info* info);
    static void ColorSegment(st_jpeg_info* info);
    static void Shift(int16_t* block);                   // subtract 128 from 64 samples
    static void IMG_fdct_8x8(int16_t* blocks, int count);
    // Divides by the component's table (truncating toward zero) and reorders to zig-zag.
    static void Quant(st_jpeg_info* info, int16_t* block, int table);
    static void ZigZag(const int16_t* natural, int16_t* zigzag);
    static void RunLength(st_jpeg_info* info, const int16_t* zigzag);
    static void Huffman(st_jpeg_info* info);
    static void InsertBlock(st_jpeg_info* info, uint32_t code, int bits);
    static void ResetPlanesDc(st_jpeg_info* info);
    static uint16_t Calc16BitCRC(const uint8_t* data, uint32_t length, uint16_t initial);

    // --- the containers (tiff_exif.cpp) ---
    // One IFD entry as it is stored: 12 bytes little-endian.
    struct tagTiff_IFD {
        uint16_t tag;
        uint16_t type;               // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED
        uint32_t count;
        uint32_t value;              // the value itself when it fits, else its offset
    };
    // The 1,712-byte TIFF header and the 1,736-byte EXIF header, zeroed before use.
    struct tagTiff_Data {
        uint8_t header[kTiffHeaderSize];
    };
    struct tagexifjpg_Data {
        uint8_t header[kExifHeaderSize];
    };

    // Writes the TIFF header and directory for rows x columns into a zeroed header;
    // *valueLength receives the bytes of the value area used.
    static void InitTiffBMP(tagTiff_Data* file, uint16_t rows, uint16_t columns, const tagZenbyTiffInfo* info,
                            uint32_t* valueLength);
    // The whole TIFF file: header, then rows x columns pixels. *length holds the
    // capacity on entry and the file length (rows x columns + 1,712) on return; 0, and
    // nothing written, when the file would not fit. Returns the length.
    static uint32_t RawToTiff(uint8_t* output, uint32_t* length, const uint8_t* pixels, uint16_t rows,
                              uint16_t columns, const tagZenbyTiffInfo* info);
    // The same from an 8-bit BMP file of bmpLength bytes (bottom row first at offset
    // 1,078); 0 for a BMP whose header or size does not hold together.
    static uint32_t BmpToTiff(uint8_t* output, uint32_t* length, const uint8_t* bmp, uint32_t bmpLength,
                              const tagZenbyTiffInfo* info);
    // Writes the EXIF header for the encoded image of info into a zeroed header.
    static void InitExifJPG(tagexifjpg_Data* file, const tagZenbyTiffInfo* tiffInfo, uint32_t* valueLength,
                            const st_jpeg_info* info, uint32_t streamLength);
    // The EXIF file from a JPEG stream of streamLength bytes (made by this encoder: its
    // first DQT at info->dqtOffset). *length: capacity in, file length out (1,736 plus
    // the stream from its DQT on), 0 when it does not fit. Returns the length.
    static uint32_t JpegToExif(uint8_t* output, uint32_t* length, const uint8_t* stream, uint32_t streamLength,
                               const st_jpeg_info* info, const tagZenbyTiffInfo* tiffInfo);
    // The model text by selector; tiff picks the TIFF spelling.
    static const char* ModelText(uint8_t selector, bool tiff);
    // The configured Make text (the OEM profile's manufacturer), cut to kMaxMakeText.
    enum : int { kMaxMakeText = 63 };
    static void MakeText(char* out);
    static uint16_t wFlipEndian(uint16_t value);
    static uint32_t ShoreUpLocation(uint32_t length);   // rounded up to a multiple of 4
};

// Builds CategoryLUTtbl; run once before the first encode (InitRuntimeVariables).
void InitializeNimboCompress();

// A grey encode of rows x columns pixels (stride = width = columns); with exif (first
// byte 1) an EXIF file. *size: capacity in, bytes written out (0 when refused or when
// it did not fit). work: a buffer of at least the capacity, needed only with EXIF.
// Returns *size.
uint32_t RawToJpegExif(uint8_t* output, uint32_t* size, uint8_t* work, const uint8_t* pixels, uint16_t rows,
                       uint16_t columns, uint16_t quality, nimboCompress::tagZenbyTiffInfo* exif);
