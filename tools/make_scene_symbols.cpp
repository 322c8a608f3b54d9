// Writes the default scene: a few symbols printed on grey paper, one PNG each, sized for
// the 1280 x 960 sensor, with the scene distance in the file name. Run by the build:
//   make_scene_symbols OUTPUT_DIR
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <png.h>

#include <BarcodeFormat.h>
#include <BitMatrix.h>
#include <MultiFormatWriter.h>

namespace {

struct Symbol { const char* file; ZXing::BarcodeFormat format; const char* text; int width, height, module; };
const Symbol kSymbols[] = {
    {"code128_200mm.png", ZXing::BarcodeFormat::Code128, "READER-0123456789", 0, 120, 3},
    {"datamatrix_200mm.png", ZXing::BarcodeFormat::DataMatrix, "DM-2026-TEST", 0, 0, 10},
    {"qrcode_200mm.png", ZXing::BarcodeFormat::QRCode, "https://example.com/reader", 0, 0, 8},
};

constexpr int kCanvasW = 1280, kCanvasH = 960;
constexpr uint8_t kPaper = 200, kInk = 30;

bool write(const std::string& path, const Symbol& s) {
    // The smallest symbol the writer makes, then scaled by whole modules.
    ZXing::BitMatrix bits = ZXing::MultiFormatWriter(s.format).setMargin(0).encode(std::string(s.text), s.width, s.height);
    int w = bits.width() * s.module;
    int h = s.format == ZXing::BarcodeFormat::Code128 ? s.height * 2 : bits.height() * s.module;
    if (w > kCanvasW || h > kCanvasH) return false;
    std::vector<uint8_t> canvas(size_t{kCanvasW} * kCanvasH, kPaper);
    int x0 = (kCanvasW - w) / 2, y0 = (kCanvasH - h) / 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int bx = x / s.module;
            int by = s.format == ZXing::BarcodeFormat::Code128 ? 0 : y / s.module;
            if (bits.get(bx, by)) canvas[size_t(y0 + y) * kCanvasW + x0 + x] = kInk;
        }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = kCanvasW;
    png.height = kCanvasH;
    png.format = PNG_FORMAT_GRAY;
    return png_image_write_to_file(&png, path.c_str(), 0, canvas.data(), 0, nullptr) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    for (const Symbol& s : kSymbols) {
        std::string path = std::string(argv[1]) + "/" + s.file;
        if (!write(path, s)) {
            std::fprintf(stderr, "%s: could not write %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    return 0;
}
