#include "images/nimbo_compress.h"

#include <cstring>

#include "runtime/crc16.h"

namespace {

// The standard luminance DC and AC Huffman tables (number of codes of each length 1..16,
// then the symbols); the code tables are derived from them.
constexpr uint8_t kDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kAcValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The example quantisation tables of the standard, natural (row-major) order.
constexpr uint8_t kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

template <int N>
struct Bytes {
    uint8_t b[N];
};

// A DQT payload: length 67, the table id, the table in natural order.
constexpr Bytes<67> dqtPayload(uint8_t id, const uint8_t (&table)[64]) {
    Bytes<67> t{};
    t.b[1] = 67;
    t.b[2] = id;
    for (int i = 0; i < 64; ++i) t.b[3 + i] = table[i];
    return t;
}

// A DHT payload: length, class and id, the code counts, the symbols.
template <int P, int V>
constexpr Bytes<P> dhtPayload(uint8_t classId, const uint8_t (&bits)[16], const uint8_t (&values)[V]) {
    Bytes<P> t{};
    t.b[0] = static_cast<uint8_t>(P >> 8);
    t.b[1] = static_cast<uint8_t>(P & 0xFF);
    t.b[2] = classId;
    for (int i = 0; i < 16; ++i) t.b[3 + i] = bits[i];
    for (int i = 0; i < V; ++i) t.b[19 + i] = values[i];
    return t;
}

// Code and length of every symbol, by the canonical assignment: codes of one length are
// consecutive, and each length starts at twice the next code of the length before.
template <int N>
struct CodeTable {
    uint16_t code[N] = {};
    uint8_t size[N] = {};
};

template <int N, int V>
constexpr CodeTable<N> deriveCodes(const uint8_t (&bits)[16], const uint8_t (&values)[V]) {
    CodeTable<N> t{};
    uint32_t code = 0;
    int k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < bits[length - 1]; ++i, ++k) {
            t.code[values[k]] = static_cast<uint16_t>(code);
            t.size[values[k]] = static_cast<uint8_t>(length);
            ++code;
        }
        code <<= 1;
    }
    return t;
}

// For each natural position its index in zig-zag order.
constexpr Bytes<64> zigzagOfNatural() {
    Bytes<64> z{};
    int i = 0;
    for (int s = 0; s < 15; ++s) {   // the anti-diagonals, alternating direction
        for (int k = 0; k < 8; ++k) {
            int r = (s & 1) ? k : s - k;
            int c = s - r;
            if (r < 0 || r > 7 || c < 0 || c > 7) continue;
            z.b[r * 8 + c] = static_cast<uint8_t>(i++);
        }
    }
    return z;
}

constexpr Bytes<16> kApp0 = {{0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}};
constexpr Bytes<67> kLumDqt = dqtPayload(0, kLuminance);
constexpr Bytes<67> kChromDqt = dqtPayload(1, kChrominance);
constexpr Bytes<11> kSofY = {{0, 11, 8, 0, 0, 0, 0, 1, 1, 0x11, 0}};
constexpr Bytes<17> kSofYuv = {{0, 17, 8, 0, 0, 0, 0, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}};
constexpr Bytes<31> kDcDht = dhtPayload<31>(0x00, kDcBits, kDcValues);
constexpr Bytes<181> kAcDht = dhtPayload<181>(0x10, kAcBits, kAcValues);
constexpr Bytes<4> kDri = {{0, 4, 0, 0}};
constexpr Bytes<8> kSosY = {{0, 8, 1, 1, 0x00, 0, 63, 0}};
constexpr Bytes<12> kSosYuv = {{0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}};
constexpr Bytes<64> kZigzag = zigzagOfNatural();
constexpr CodeTable<12> kDcCodes = deriveCodes<12>(kDcBits, kDcValues);
constexpr CodeTable<256> kAcCodes = deriveCodes<256>(kAcBits, kAcValues);

static_assert(kZigzag.b[1] == 1 && kZigzag.b[8] == 2 && kZigzag.b[16] == 3 && kZigzag.b[63] == 63);
static_assert(kDcCodes.size[0] == 2 && kDcCodes.code[0] == 0 && kDcCodes.size[11] == 9);
static_assert(kAcCodes.size[0x00] == 4 && kAcCodes.code[0x00] == 0xA && kAcCodes.size[0xF0] == 11 &&
              kAcCodes.code[0xF0] == 0x7F9 && kAcCodes.size[0x01] == 2 && kAcCodes.size[0xFA] == 16);

inline bool hasFFByte(uint32_t w) {
    uint32_t v = ~w;
    return ((v - 0x01010101u) & ~v & 0x80808080u) != 0;
}

using Info = nimboCompress::st_jpeg_info;

// The block stages work on whole rows of 8 values at a time, one vector lane per column
// (GCC vector types: the vector unit's registers on the board, SSE here). The integer
// operations are those of the scalar formulas, lane by lane, so the results are the same.
typedef int16_t v8s __attribute__((vector_size(16)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef uint32_t v8u __attribute__((vector_size(32)));
typedef uint8_t v8b __attribute__((vector_size(8)));

inline v8s load8(const int16_t* p) {
    v8s v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store8(int16_t* p, v8s v) { std::memcpy(p, &v, sizeof v); }
// Widening and the products with cos(pi/4) in 16-bit fixed point; macros, so that no
// wide vector crosses a call.
#define NIMBO_WIDE(v) __builtin_convertvector(v, v8i)
#define NIMBO_MULC(x) (((x) * 46341 + 0x7FFF) >> 16)


// One byte of the scan; 0xFF is followed by 0x00.
inline void scanByte(Info* info, uint8_t b) {
    if (info->length + (b == 0xFF ? 2u : 1u) > info->capacity) {
        info->overflow = true;
        return;
    }
    info->out[info->length++] = b;
    if (b == 0xFF) info->out[info->length++] = 0;
}

// The top 32 waiting bits out, four bytes at once when none of them is 0xFF.
inline void flush32(Info* info) {
    info->bitCount -= 32;
    uint32_t w = static_cast<uint32_t>(info->bits >> info->bitCount);
    if (!hasFFByte(w) && info->length + 4 <= info->capacity) {
        uint8_t* p = info->out + info->length;
        p[0] = static_cast<uint8_t>(w >> 24);
        p[1] = static_cast<uint8_t>(w >> 16);
        p[2] = static_cast<uint8_t>(w >> 8);
        p[3] = static_cast<uint8_t>(w);
        info->length += 4;
        return;
    }
    for (int shift = 24; shift >= 0; shift -= 8) scanByte(info, static_cast<uint8_t>(w >> shift));
}

inline void headerBytes(Info* info, const uint8_t* data, uint32_t length) {
    if (info->length + length > info->capacity) {
        info->overflow = true;
        return;
    }
    std::memcpy(info->out + info->length, data, length);
    info->length += length;
}

inline uint8_t categoryOf(uint32_t magnitude) {
    return magnitude < 1024 ? nimboCompress::CategoryLUTtbl[magnitude] : 11;
}

// Exact division of magnitudes a below 2^12 by t (1..255): with m = ceil(2^20 / t),
// (a * m) >> 20 equals a / t (the error a (m t - 2^20) stays below 2^20), and a * m
// fits 32 bits.
constexpr uint32_t kQuantShift = 20;
constexpr uint32_t kQuantMaxMagnitude = 4095;   // the transform of 8-bit samples stays below
uint32_t reciprocal(uint8_t t) { return ((1u << kQuantShift) + t - 1) / t; }

}  // namespace

const uint8_t (&nimboCompress::gb_App0MarkerSeg)[16] = kApp0.b;
const uint8_t (&nimboCompress::gb_luminance_quant_tbl)[67] = kLumDqt.b;
const uint8_t (&nimboCompress::gb_chrominance_quant_tbl)[67] = kChromDqt.b;
const uint8_t (&nimboCompress::gb_SOFmarkerSeg_Y)[11] = kSofY.b;
const uint8_t (&nimboCompress::gb_SOFmarkerSeg_YUV)[17] = kSofYuv.b;
const uint8_t (&nimboCompress::gb_dc_luminance_tbl)[31] = kDcDht.b;
const uint8_t (&nimboCompress::gb_ac_luminance_tbl)[181] = kAcDht.b;
const uint8_t (&nimboCompress::gb_RestartIntervalOff)[4] = kDri.b;
const uint8_t (&nimboCompress::gb_SOSmarkerSeg_Y)[8] = kSosY.b;
const uint8_t (&nimboCompress::gb_SOSmarkerSeg_YUV)[12] = kSosYuv.b;
const uint8_t (&nimboCompress::gb_zigzag_table)[64] = kZigzag.b;
const uint16_t (&nimboCompress::gb_luminance_dc_code_table)[12] = kDcCodes.code;
const uint8_t (&nimboCompress::gb_luminance_dc_size_table)[12] = kDcCodes.size;
const uint16_t (&nimboCompress::gb_luminance_ac_code_table)[256] = kAcCodes.code;
const uint8_t (&nimboCompress::gb_luminance_ac_size_table)[256] = kAcCodes.size;
uint8_t nimboCompress::CategoryLUTtbl[1024];

void InitializeNimboCompress() {
    for (uint32_t v = 0; v < 1024; ++v) {
        uint8_t bits = 0;
        while ((v >> bits) != 0) ++bits;
        nimboCompress::CategoryLUTtbl[v] = bits;
    }
}

// --- set-up and headers -------------------------------------------------------------------

void nimboCompress::QualityScaling(uint16_t quality, const uint8_t* table, uint8_t* out) {
    for (int i = 0; i < 64; ++i) {
        uint32_t t = table[i];
        uint32_t entry;
        if (quality >= 100) {
            entry = 1;
        } else if (quality > 80) {
            uint32_t e = 99u - quality;
            uint32_t factor = e >= 12 ? 900 * e : e >= 6 ? 800 * e + 500 : e >= 2 ? 600 * e + 2000 : 500 * e + 2500;
            entry = t * factor / 150000;
        } else {
            uint32_t q = quality == 0 ? 1 : quality * 100u / 85u;
            uint32_t factor = q >= 50 ? 200 - 2 * q : 5000 / q;
            entry = (t * factor + 50) / 100;
        }
        out[i] = static_cast<uint8_t>(entry < 1 ? 1 : entry > 255 ? 255 : entry);
    }
}

bool nimboCompress::InitFormat(st_jpeg_info* info, const st_jpeg_setup* setup) {
    info->format = setup->format;
    info->quality = setup->quality;
    info->stride = setup->stride;
    info->pixels = setup->pixels;
    info->blockCol = 0;
    info->blockRow = 0;
    if (setup->format == 0) {
        info->components = 1;
        info->width = static_cast<uint16_t>(setup->width / 8 * 8);
        info->height = static_cast<uint16_t>(setup->height / 8 * 8);
    } else if (setup->format == 3) {
        // Each sample comes from a 2x2 cell of the mosaic: half the size, kept to whole
        // blocks so that the scan covers exactly the size the frame header names.
        info->components = 3;
        info->width = static_cast<uint16_t>(setup->width / 16 * 8);
        info->height = static_cast<uint16_t>(setup->height / 16 * 8);
    } else {
        return false;
    }
    QualityScaling(setup->quality, kLuminance, info->quant[0]);
    QualityScaling(setup->quality, kChrominance, info->quant[1]);
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 64; ++i) {
            uint32_t m = reciprocal(info->quant[t][i]);
            info->quantHigh[t][i] = static_cast<uint16_t>(m >> 16);
            info->quantLow[t][i] = static_cast<uint16_t>(m);
        }
    ResetPlanesDc(info);
    return true;
}

void nimboCompress::FormatMarkerSeg(st_jpeg_info* info, uint8_t code, const uint8_t* payload, uint32_t length) {
    const uint8_t marker[2] = {0xFF, code};
    headerBytes(info, marker, 2);
    if (payload && length) headerBytes(info, payload, length);
}

void nimboCompress::Marker(st_jpeg_info* info) {
    FormatMarkerSeg(info, 0xD8, nullptr, 0);
    FormatMarkerSeg(info, 0xE0, gb_App0MarkerSeg, sizeof gb_App0MarkerSeg);
    for (int t = 0; t < (info->components == 3 ? 2 : 1); ++t) {
        uint8_t dqt[67];
        std::memcpy(dqt, t == 0 ? gb_luminance_quant_tbl : gb_chrominance_quant_tbl, 3);
        for (int i = 0; i < 64; ++i) dqt[3 + gb_zigzag_table[i]] = info->quant[t][i];
        if (t == 0) info->dqtOffset = info->length;
        FormatMarkerSeg(info, 0xDB, dqt, sizeof dqt);
    }
    uint8_t sof[17];
    uint32_t sofLength = info->components == 3 ? sizeof gb_SOFmarkerSeg_YUV : sizeof gb_SOFmarkerSeg_Y;
    std::memcpy(sof, info->components == 3 ? gb_SOFmarkerSeg_YUV : gb_SOFmarkerSeg_Y, sofLength);
    sof[3] = static_cast<uint8_t>(info->height >> 8);
    sof[4] = static_cast<uint8_t>(info->height);
    sof[5] = static_cast<uint8_t>(info->width >> 8);
    sof[6] = static_cast<uint8_t>(info->width);
    info->sofOffset = info->length;
    FormatMarkerSeg(info, 0xC0, sof, sofLength);
    FormatMarkerSeg(info, 0xC4, gb_dc_luminance_tbl, sizeof gb_dc_luminance_tbl);
    FormatMarkerSeg(info, 0xC4, gb_ac_luminance_tbl, sizeof gb_ac_luminance_tbl);
    if (info->components == 3) {
        // The same two tables again as tables 1 for the colour components.
        uint8_t dc[31], ac[181];
        std::memcpy(dc, gb_dc_luminance_tbl, sizeof dc);
        std::memcpy(ac, gb_ac_luminance_tbl, sizeof ac);
        dc[2] = 0x01;
        ac[2] = 0x11;
        FormatMarkerSeg(info, 0xC4, dc, sizeof dc);
        FormatMarkerSeg(info, 0xC4, ac, sizeof ac);
    }
    FormatMarkerSeg(info, 0xDD, gb_RestartIntervalOff, sizeof gb_RestartIntervalOff);
    info->sosOffset = info->length;
    if (info->components == 3) FormatMarkerSeg(info, 0xDA, gb_SOSmarkerSeg_YUV, sizeof gb_SOSmarkerSeg_YUV);
    else FormatMarkerSeg(info, 0xDA, gb_SOSmarkerSeg_Y, sizeof gb_SOSmarkerSeg_Y);
}

void nimboCompress::ResetPlanesDc(st_jpeg_info* info) {
    for (int c = 0; c < kMaxComponents; ++c) info->prevDc[c] = 0;
}

// --- the blocks ---------------------------------------------------------------------------

namespace {
// The next block position: 8 columns on, wrapping to the next block row at the width.
inline void advance(Info* info) {
    info->blockCol = static_cast<uint16_t>(info->blockCol + 8);
    if (info->blockCol + 8 > info->width) {
        info->blockCol = 0;
        info->blockRow = static_cast<uint16_t>(info->blockRow + 1);
    }
}
}  // namespace

void nimboCompress::Segment(st_jpeg_info* info) {
    const uint8_t* src = info->pixels + size_t{info->blockRow} * 8 * info->stride + info->blockCol;
    int16_t* b = info->block[0];
    for (int r = 0; r < 8; ++r, src += info->stride) {
        v8b row;
        std::memcpy(&row, src, sizeof row);
        store8(b + 8 * r, __builtin_convertvector(row, v8s));
    }
    advance(info);
}

void nimboCompress::ColorSegment(st_jpeg_info* info) {
    // 16 x 16 mosaic bytes: green at (0,0), red at (0,1), blue at (1,0), green at (1,1)
    // of each 2x2 cell (row, column).
    const size_t stride = info->stride;
    const uint8_t* src = info->pixels + size_t{info->blockRow} * 16 * stride + size_t{info->blockCol} * 2;
    for (int r = 0; r < 8; ++r) {
        const uint8_t* top = src + size_t(2 * r) * stride;
        const uint8_t* bottom = top + stride;
        for (int c = 0; c < 8; ++c) {
            int g = (top[2 * c] + bottom[2 * c + 1]) >> 1;
            int red = top[2 * c + 1];
            int blue = bottom[2 * c];
            int y = (299 * red + 587 * g + 114 * blue) / 1000;
            int cb = (blue - y) * 492 / 860 + 127;
            int cr = (red - y) * 877 / 1200 + 127;
            info->block[0][r * 8 + c] = static_cast<int16_t>(y < 0 ? 0 : y > 255 ? 255 : y);
            info->block[1][r * 8 + c] = static_cast<int16_t>(cb < 0 ? 0 : cb > 255 ? 255 : cb);
            info->block[2][r * 8 + c] = static_cast<int16_t>(cr < 0 ? 0 : cr > 255 ? 255 : cr);
        }
    }
    advance(info);
}

void nimboCompress::Shift(int16_t* block) {
    for (int r = 0; r < 8; ++r) store8(block + 8 * r, load8(block + 8 * r) - 128);
}

namespace {

// The low (from 0) or the high (from 4) halves of two rows interleaved (clang spells
// the shuffle with its indices as arguments).
template <int H>
inline v8s interleave(v8s a, v8s b) {
#if defined(__clang__)
    return __builtin_shufflevector(a, b, H, H + 8, H + 1, H + 9, H + 2, H + 10, H + 3, H + 11);
#else
    return __builtin_shuffle(a, b, v8s{H, H + 8, H + 1, H + 9, H + 2, H + 10, H + 3, H + 11});
#endif
}

// 8 x 8 transpose of 16-bit rows in three rounds of interleaves.
inline void transpose(v8s* r) {
    v8s a[8], b[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = interleave<0>(r[i], r[i + 4]);
        a[2 * i + 1] = interleave<4>(r[i], r[i + 4]);
    }
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = interleave<0>(a[i], a[i + 4]);
        b[2 * i + 1] = interleave<4>(a[i], a[i + 4]);
    }
    for (int i = 0; i < 4; ++i) {
        r[2 * i] = interleave<0>(b[i], b[i + 4]);
        r[2 * i + 1] = interleave<4>(b[i], b[i + 4]);
    }
}

// The products with cos(pi/4): x * 46341 is x * 65536 + x * (46341 - 65536), so
// (x * 46341 + 0x7FFF) >> 16 is x + ((x * -19195 + 0x7FFF) >> 16) with a multiplier that
// fits 16 bits (every operand here does, and the vectoriser widens 16 x 16 products).
inline int16_t mulC(int16_t x) { return static_cast<int16_t>(x + ((x * -19195 + 0x7FFF) >> 16)); }

// The column formulas over the 8 columns of a block (rows in r, results back in r), one
// lane per column.
inline void columnPass(int16_t (*r)[8]) {
    int16_t out[8][8];
    for (int c = 0; c < 8; ++c) {
        int16_t s07 = static_cast<int16_t>(r[0][c] + r[7][c]), s16 = static_cast<int16_t>(r[1][c] + r[6][c]);
        int16_t s25 = static_cast<int16_t>(r[2][c] + r[5][c]), s34 = static_cast<int16_t>(r[3][c] + r[4][c]);
        int16_t d07 = static_cast<int16_t>(r[0][c] - r[7][c]), d16 = static_cast<int16_t>(r[1][c] - r[6][c]);
        int16_t d25 = static_cast<int16_t>(r[2][c] - r[5][c]), d34 = static_cast<int16_t>(r[3][c] - r[4][c]);
        int16_t p = mulC(static_cast<int16_t>(d16 - d25)), q = mulC(static_cast<int16_t>(d16 + d25));
        int16_t i = static_cast<int16_t>(d34 + p), j = static_cast<int16_t>(d07 + q);
        int16_t k = static_cast<int16_t>(d34 - p), l = static_cast<int16_t>(d07 - q);
        int16_t g = static_cast<int16_t>(s07 - s34), h = static_cast<int16_t>(s16 - s25);
        out[0][c] = static_cast<int16_t>(s07 + s16 + s25 + s34);
        out[4][c] = static_cast<int16_t>(s07 + s34 - s16 - s25);
        out[1][c] = static_cast<int16_t>((2260 * i + 11362 * j) >> 13);
        out[7][c] = static_cast<int16_t>((2260 * j - 11362 * i) >> 13);
        out[2][c] = static_cast<int16_t>((4433 * h + 10703 * g) >> 13);
        out[6][c] = static_cast<int16_t>((4433 * g - 10703 * h) >> 13);
        out[5][c] = static_cast<int16_t>((9632 * k + 6436 * l) >> 13);
        out[3][c] = static_cast<int16_t>((9632 * l - 6436 * k) >> 13);
    }
    std::memcpy(r, out, sizeof out);
}

// The row formulas, with the block transposed: r[i] holds sample i of every row.
inline void rowPass(int16_t (*r)[8]) {
    int16_t out[8][8];
    for (int c = 0; c < 8; ++c) {
        int16_t s07 = static_cast<int16_t>(r[0][c] + r[7][c]), s16 = static_cast<int16_t>(r[1][c] + r[6][c]);
        int16_t s25 = static_cast<int16_t>(r[2][c] + r[5][c]), s34 = static_cast<int16_t>(r[3][c] + r[4][c]);
        int16_t d07 = static_cast<int16_t>(r[0][c] - r[7][c]), d16 = static_cast<int16_t>(r[1][c] - r[6][c]);
        int16_t d25 = static_cast<int16_t>(r[2][c] - r[5][c]), d34 = static_cast<int16_t>(r[3][c] - r[4][c]);
        int16_t q = mulC(static_cast<int16_t>(d16 + d25)), p = mulC(static_cast<int16_t>(d16 - d25));
        int16_t g = static_cast<int16_t>(d07 + q), h = static_cast<int16_t>(d34 + p);
        int16_t i = static_cast<int16_t>(d07 - q), j = static_cast<int16_t>(d34 - p);
        int16_t d = static_cast<int16_t>(s07 - s34), e = static_cast<int16_t>(s16 - s25);
        out[0][c] = static_cast<int16_t>((s07 + s16 + s25 + s34 + 6) >> 3);
        out[4][c] = static_cast<int16_t>((s07 + s34 - s16 - s25 + 4) >> 3);
        out[1][c] = static_cast<int16_t>((11362 * g + 2260 * h + 0x7FFF) >> 16);
        out[7][c] = static_cast<int16_t>((2260 * g - 11362 * h + 0x7FFF) >> 16);
        out[2][c] = static_cast<int16_t>((10703 * d + 4433 * e + 0x7FFF) >> 16);
        out[6][c] = static_cast<int16_t>((4433 * d - 10703 * e + 0x7FFF) >> 16);
        out[3][c] = static_cast<int16_t>((9632 * i - 6436 * j + 0x7FFF) >> 16);
        out[5][c] = static_cast<int16_t>((6436 * i + 9632 * j + 0x7FFF) >> 16);
    }
    std::memcpy(r, out, sizeof out);
}

inline void transposeBlock(int16_t (*b)[8]) {
    v8s r[8];
    std::memcpy(r, b, sizeof r);
    transpose(r);
    std::memcpy(b, r, sizeof r);
}

}  // namespace

void nimboCompress::IMG_fdct_8x8(int16_t* blocks, int count) {
    // Columns of every block first, then every row, as the transform is defined; each
    // block's rows are independent of the other blocks'.
    for (int n = 0; n < count; ++n) {
        auto* b = reinterpret_cast<int16_t (*)[8]>(blocks + n * 64);
        columnPass(b);
        transposeBlock(b);
        rowPass(b);
        transposeBlock(b);
    }
}

void nimboCompress::Quant(st_jpeg_info* info, int16_t* block, int table) {
    // Magnitudes stay below 2^12, so (a * m) >> 20 with the 21-bit reciprocal m is exact;
    // m is split into its high and low 16 bits so that every product is 16 x 16.
    const uint16_t* high = info->quantHigh[table];
    const uint16_t* low = info->quantLow[table];
    for (int i = 0; i < 64; ++i) {
        int16_t v = block[i];
        uint16_t a = static_cast<uint16_t>(v < 0 ? -v : v);
        a = a > kQuantMaxMagnitude ? static_cast<uint16_t>(kQuantMaxMagnitude) : a;
        uint32_t product = uint32_t{a} * low[i] + (uint32_t{static_cast<uint16_t>(a * high[i])} << 16);
        uint16_t q = static_cast<uint16_t>(product >> kQuantShift);
        block[i] = static_cast<int16_t>(v < 0 ? -q : q);
    }
}

void nimboCompress::ZigZag(const int16_t* natural, int16_t* zigzag) {
    for (int i = 0; i < 64; ++i) zigzag[gb_zigzag_table[i]] = natural[i];
}

namespace {

// The DC difference to the component's last one, as the block's first symbol.
inline void dcSymbol(Info* info, int16_t dc) {
    int c = info->component;
    int32_t diff = dc - info->prevDc[c];
    info->prevDc[c] = dc;
    uint32_t magnitude = static_cast<uint32_t>(diff < 0 ? -diff : diff);
    info->symbols[0] = categoryOf(magnitude);
    info->values[0] = static_cast<int16_t>(diff);
}

// 1 when every AC coefficient of a quantised block is 0 (most blocks of a scene).
inline bool acZero(const int16_t* b) {
    int16_t any = 0;
    for (int i = 1; i < 64; ++i) any = static_cast<int16_t>(any | b[i]);
    return any == 0;
}

}  // namespace

void nimboCompress::RunLength(st_jpeg_info* info, const int16_t* z) {
    dcSymbol(info, z[0]);
    int n = 1;

    // The non-zero AC coefficients as bits, walked from the lowest.
    uint64_t nonZero = 0;
    for (int k = 1; k < 64; ++k) nonZero |= uint64_t{z[k] != 0} << k;
    int previous = 0;
    while (nonZero) {
        int k = __builtin_ctzll(nonZero);
        nonZero &= nonZero - 1;
        int run = k - previous - 1;
        previous = k;
        while (run > 15) {
            info->symbols[n] = 0xF0;
            info->values[n++] = 0;
            run -= 16;
        }
        // The AC categories end at 10: a larger coefficient is coded as the largest
        // that has a code.
        int32_t v = z[k];
        if (v > 1023) v = 1023;
        if (v < -1023) v = -1023;
        uint32_t m = static_cast<uint32_t>(v < 0 ? -v : v);
        info->symbols[n] = static_cast<uint16_t>((run << 4) | nimboCompress::CategoryLUTtbl[m]);
        info->values[n++] = static_cast<int16_t>(v);
    }
    if (previous < 63) {
        info->symbols[n] = 0x00;
        info->values[n++] = 0;
    }
    info->symbolCount = n;
}

void nimboCompress::InsertBlock(st_jpeg_info* info, uint32_t code, int bits) {
    info->bits = (info->bits << bits) | code;
    info->bitCount += bits;
    if (info->bitCount >= 32) flush32(info);
}

void nimboCompress::Huffman(st_jpeg_info* info) {
    for (int n = 0; n < info->symbolCount; ++n) {
        uint32_t symbol = info->symbols[n];
        int32_t v = info->values[n];
        uint32_t size, code, length;
        if (n == 0) {
            size = symbol;
            code = gb_luminance_dc_code_table[size];
            length = gb_luminance_dc_size_table[size];
        } else {
            size = symbol & 0x0F;
            code = gb_luminance_ac_code_table[symbol];
            length = gb_luminance_ac_size_table[symbol];
        }
        // A negative value is sent as its low bits less one.
        uint32_t bits = static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << size) - 1);
        InsertBlock(info, (code << size) | bits, static_cast<int>(length + size));
    }
}

uint16_t nimboCompress::Calc16BitCRC(const uint8_t* data, uint32_t length, uint16_t initial) {
    return f_Calc16BitCRC(data, length, initial);
}

// --- the encode ---------------------------------------------------------------------------

void nimboCompress::jpeg_compress(st_jpeg_setup* setup) {
    if (!setup || !setup->size) return;
    uint32_t capacity = *setup->size;
    *setup->size = 0;
    if (!setup->output || capacity == 0) return;
    std::memset(setup->output, 0, capacity);
    bool exif = setup->exif && setup->exif->exif == 1;
    if (exif && !setup->work) return;

    st_jpeg_info info;
    info.out = setup->output;
    info.capacity = capacity;
    info.length = 0;
    info.bits = 0;
    info.bitCount = 0;
    info.overflow = false;
    info.dqtOffset = info.sofOffset = info.sosOffset = 0;
    if (!InitFormat(&info, setup)) return;
    if (!setup->pixels && info.width && info.height) return;
    Marker(&info);

    uint32_t blocks = uint32_t{info.width} * info.height / 64;
    for (uint32_t n = 0; n < blocks && !info.overflow; ++n) {
        if (info.components == 1) Segment(&info);
        else ColorSegment(&info);
        for (int c = 0; c < info.components; ++c) {
            int16_t zigzag[64];
            info.component = c;
            Shift(info.block[c]);
            IMG_fdct_8x8(info.block[c], 1);
            Quant(&info, info.block[c], c == 0 ? 0 : 1);
            if (acZero(info.block[c])) {   // the DC difference and the end of block
                dcSymbol(&info, info.block[c][0]);
                info.symbols[1] = 0x00;
                info.values[1] = 0;
                info.symbolCount = 2;
            } else {
                ZigZag(info.block[c], zigzag);
                RunLength(&info, zigzag);
            }
            Huffman(&info);
        }
    }
    // The last byte is padded with 1-bits; whole bytes go out with their stuffing.
    int pad = (8 - info.bitCount % 8) % 8;
    if (pad) InsertBlock(&info, (1u << pad) - 1, pad);
    while (info.bitCount >= 8) {
        info.bitCount -= 8;
        scanByte(&info, static_cast<uint8_t>(info.bits >> info.bitCount));
    }
    FormatMarkerSeg(&info, 0xD9, nullptr, 0);
    if (info.overflow) {
        std::memset(setup->output, 0, capacity);   // no partial stream is left behind
        return;
    }
    if (!exif) {
        *setup->size = info.length;
        return;
    }
    setup->exif->quality = static_cast<uint8_t>(setup->quality > 255 ? 255 : setup->quality);
    std::memcpy(setup->work, setup->output, info.length);
    uint32_t length = capacity;
    JpegToExif(setup->output, &length, setup->work, info.length, &info, setup->exif);
    *setup->size = length;
}

uint32_t RawToJpegExif(uint8_t* output, uint32_t* size, uint8_t* work, const uint8_t* pixels, uint16_t rows,
                       uint16_t columns, uint16_t quality, nimboCompress::tagZenbyTiffInfo* exif) {
    nimboCompress::st_jpeg_setup s{};
    s.format = 0;
    s.quality = quality;
    s.pixels = pixels;
    s.stride = columns;
    s.width = columns;
    s.height = rows;
    s.output = output;
    s.size = size;
    s.work = work;
    s.exif = exif;
    nimboCompress::jpeg_compress(&s);
    return size ? *size : 0;
}
