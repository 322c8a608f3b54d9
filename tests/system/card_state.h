// What the system tests put on a reader's flash and card before it starts, and the
// scenes it looks at: a stored boot line, patches of the card's records with their
// CRC, grey images drawn pixel by pixel, and the shell's value of a call. (Symbols:
// symbol_scene.h.)
// Header-only; everything here acts on files or on a running reader's shell port.
#pragma once

#include "reader_process.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace systest {

constexpr long kFlashSize = 0x200000;
constexpr long kNvramOffset = 0x1FF000;
// A T1 unit at 400 MHz with the adjustable-focus capability (bit 15) and the standard-
// density lens.
constexpr const char* kFocusingUnitBootLine = "motfec(0,0) c=0x18201";

// A flash file as the board leaves it, with `line` stored as its boot line.
inline void writeFlashWithBootLine(const std::string& path, const std::string& line) {
    std::vector<char> flash(kFlashSize, static_cast<char>(0xFF));
    std::copy(line.begin(), line.end(), flash.begin() + kNvramOffset);
    flash[kNvramOffset + static_cast<long>(line.size())] = '\0';
    std::ofstream(path, std::ios::binary).write(flash.data(), kFlashSize);
}

// The CRC-16 of the card's records (polynomial 0x1021, from 0).
inline uint16_t crc16(const uint8_t* p, size_t n, uint16_t crc = 0) {
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Changes the factory record on the card (832 bytes, CRC over bytes 2..831 in bytes
// 0..1); false when the file is not one.
inline bool patchFactoryRecord(const std::string& path, const std::function<void(std::vector<uint8_t>&)>& change) {
    std::vector<uint8_t> r = readFile(path);
    if (r.size() != 832) return false;
    change(r);
    uint16_t crc = crc16(r.data() + 2, r.size() - 2);
    r[0] = static_cast<uint8_t>(crc);
    r[1] = static_cast<uint8_t>(crc >> 8);
    writeFile(path, r);
    return true;
}

// The factory record with the lens curve of the board's lens (the standard-density
// curve); the record's other lens constants are the defaults, which the board matches.
inline bool setCalibratedLensCurve(const std::string& path) {
    return patchFactoryRecord(path, [](std::vector<uint8_t>& r) {
        const float curve[4] = {-3.6077842f, 0.027756226f, 67.762977f, -1.1675318f};
        std::memcpy(r.data() + 464, curve, sizeof curve);
    });
}

// A grey image whose pixel (x, y) is grey(x, y), as a PGM.
inline void writeGreyImage(const std::string& path, int w, int h, const std::function<int(int, int)>& grey) {
    std::string pixels(static_cast<size_t>(w) * h, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) pixels[static_cast<size_t>(y) * w + x] = static_cast<char>(std::clamp(grey(x, y), 0, 255));
    std::ofstream(path, std::ios::binary) << "P5\n" << w << ' ' << h << "\n255\n" << pixels;
}

// The value a shell call returned ("value = N = 0x..."), or -9999.
inline long shellValue(ReaderProcess& reader, const std::string& call) {
    std::string out = reader.shellPortCall(call);
    size_t at = out.find("value = ");
    return at == std::string::npos ? -9999 : std::strtol(out.c_str() + at + 8, nullptr, 10);
}

}  // namespace systest
