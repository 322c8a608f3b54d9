// The outside tools that check the image files (djpeg, cjpeg, exiftool, tiffinfo,
// tiffdump, pngcheck), a scratch folder for their files, and a PGM reader for what
// djpeg decodes. Header-only: host calls only, no firmware.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace imgtest {

namespace fs = std::filesystem;

struct ToolResult {
    int exit = -1;       // the exit status, -1 when it could not run
    std::string out;     // standard output and error
};

inline ToolResult run(const std::string& command) {
    ToolResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = ::pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A folder removed with its files at the end.
class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/imagesXXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void writeFile(const std::string& path, const void* data, size_t length) {
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}
inline void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
    writeFile(path, data.data(), data.size());
}
inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// n bytes from a fixed seed: the same test data on every run.
inline std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

struct Grey {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// A binary PGM (P5, maxval 255) as djpeg -pnm writes it; false when it is none.
inline bool readPgm(const std::string& path, Grey* out) {
    std::vector<uint8_t> f = readFile(path);
    std::string head(f.begin(), f.begin() + static_cast<long>(std::min<size_t>(f.size(), 64)));
    int w = 0, h = 0, max = 0, used = 0;
    if (std::sscanf(head.c_str(), "P5 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255) return false;
    size_t at = static_cast<size_t>(used) + 1;
    if (f.size() < at + size_t(w) * h) return false;
    out->width = w;
    out->height = h;
    out->pixels.assign(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + size_t(w) * h));
    return true;
}

// Peak signal-to-noise ratio of b against a over the w x h top-left corner of a (whose
// row length is strideA).
inline double psnr(const uint8_t* a, int strideA, const uint8_t* b, int w, int h) {
    double se = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double d = double(a[y * strideA + x]) - b[y * w + x];
            se += d * d;
        }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * w * h / se);
}

// The exiftool warnings of a file ("Warning : ..." lines), and its "Validate" verdict.
struct Validation {
    std::string verdict;
    std::vector<std::string> warnings;
};
inline Validation exifValidate(const std::string& path) {
    Validation v;
    ToolResult r = run("exiftool -validate -warning -a '" + path + "'");
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        size_t colon = line.find(": ");
        if (line.rfind("Validate", 0) == 0 && colon != std::string::npos) v.verdict = line.substr(colon + 2);
        if (line.rfind("Warning", 0) == 0 && colon != std::string::npos) v.warnings.push_back(line.substr(colon + 2));
        at = end + 1;
    }
    return v;
}

// Tags by exiftool's short names (numbers as numbers, unknown tags as Exif_0x....), in
// one run: `selection` is exiftool's tag arguments, such as "-IFD0:all -ExifIFD:all".
inline std::map<std::string, std::string> exifTags(const std::string& path, const std::string& selection) {
    std::map<std::string, std::string> tags;
    std::string out = run("exiftool -s -n -u " + selection + " '" + path + "'").out;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        size_t colon = line.find(" : ");
        if (colon != std::string::npos) {
            std::string name = line.substr(0, line.find(' '));
            tags[name] = line.substr(colon + 3);
        }
        at = end + 1;
    }
    return tags;
}

}  // namespace imgtest
