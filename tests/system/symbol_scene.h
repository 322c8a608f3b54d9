// Scenes for the reader's camera in system tests: symbols that zint draws, side by
// side on grey paper (a grey card with nothing on it is greyCardScene of
// reader_process.h). Header-only.
#pragma once

#include "reader_process.h"
#include "zint_dump.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace systest {

constexpr int kPaper = 200, kInk = 30, kScale = 4, kQuiet = 12, kGap = 60;

// One symbol's modules; a linear symbol's one row is drawn 40 modules high. `type` is
// zint's symbology number (71 Data Matrix, 20 Code 128).
inline std::vector<std::vector<uint8_t>> zintModules(const std::string& data, const std::string& type = "71") {
    std::vector<std::vector<uint8_t>> rows = vxtest::zintDump(type, data);
    if (rows.size() == 1) rows.assign(40, rows[0]);
    return rows;
}

// Symbols (Data Matrix unless `type` says otherwise) side by side on grey paper,
// written as a PGM at `path`; false when zint failed.
// Without a distance in its name (or a side file) the scene is in focus wherever the
// lens is.
inline bool writeSceneFile(const std::string& path, const std::vector<std::string>& texts,
                           const std::string& type = "71") {
    std::vector<std::vector<std::vector<uint8_t>>> symbols;
    int width = 2 * kQuiet * kScale, height = 0;
    for (const std::string& t : texts) {
        symbols.push_back(zintModules(t, type));
        if (symbols.back().empty()) return false;
        width += static_cast<int>(symbols.back()[0].size()) * kScale;
        height = std::max(height, static_cast<int>(symbols.back().size()) * kScale);
    }
    width += kGap * kScale * (static_cast<int>(texts.size()) - 1);
    height += 2 * kQuiet * kScale;
    std::string pixels(static_cast<size_t>(width) * height, static_cast<char>(kPaper));
    int x0 = kQuiet * kScale;
    for (const auto& m : symbols) {
        int w = static_cast<int>(m[0].size()) * kScale, h = static_cast<int>(m.size()) * kScale;
        int y0 = (height - h) / 2;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (m[y / kScale][x / kScale]) pixels[static_cast<size_t>(y0 + y) * width + x0 + x] = kInk;
        x0 += w + kGap * kScale;
    }
    std::ofstream(path, std::ios::binary) << "P5\n" << width << ' ' << height << "\n255\n" << pixels;
    return true;
}

// The same as "scene.pgm" in `dir`: its path, or "" when zint failed.
inline std::string writeScene(const TempDir& dir, const std::vector<std::string>& texts,
                              const std::string& type = "71") {
    std::string path = dir.path() + "/scene.pgm";
    return writeSceneFile(path, texts, type) ? path : "";
}

}  // namespace systest
