// The scene: loading images and synthesising frames from them.
#include "hw/scene.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <png.h>

#include <vx/board_options.h>

#include "hw/device.h"
#include "hw/pwm.h"

namespace hw {
namespace {

// After finish() grey holds w x h values for colour images too; binned and non-mosaic frames are
// drawn from it.
struct Image {
    unsigned w = 0, h = 0;
    std::vector<uint8_t> grey;   // w x h
    std::vector<uint8_t> rgb;    // w x h x 3, empty for grey images
    uint8_t border = 0;
    double distanceMm = 0;
};

// Images are shared and never changed once loaded: a frame being drawn on another thread
// keeps its image while the scene changes.
using ImageRef = std::shared_ptr<const Image>;

// Guarded by the board lock. The list holds at least one image from first use on, which scenePlan
// needs for its modulo.
struct Scene {
    std::vector<ImageRef> images;
    size_t next = 0;
    double ambient = 1.0;
    double noise = 1.0;
    // Must not be 0, since xorshift maps 0 to itself. Each plan advances it, so the same sequence
    // of calls gives the same noise.
    uint32_t seed = 0x9E3779B9u;
};

std::vector<ImageRef> loadPath(const std::string& path);

// The reader's scene folder: the --scene option, else <state>/scene.
std::string optionScenePath() {
    const VxBoardOptions& o = vxBoardOptions();
    return o.scenePath.empty() ? o.stateDir + "/scene" : o.scenePath;
}

// A flat grey until something is loaded; the option's scene when it exists at first use.
Scene& scene() {
    static auto* s = [] {
        auto* sc = new Scene;
        std::error_code ec;
        if (std::filesystem::exists(optionScenePath(), ec)) sc->images = loadPath(optionScenePath());
        if (sc->images.empty()) {
            // One pixel is enough: the rest of the sensor array shows the border, which has the
            // same grey.
            auto flat = std::make_shared<Image>();
            flat->w = flat->h = 1;
            flat->grey = {64};
            flat->border = 64;
            sc->images.push_back(std::move(flat));
        }
        return sc;
    }();
    return *s;
}

// Completes a loaded image: derives grey from RGB where there is colour, then the border from
// grey. Width and height must be at least 1.
void finish(Image& img) {
    if (!img.rgb.empty()) {
        img.grey.resize(size_t{img.w} * img.h);
        for (size_t i = 0; i < img.grey.size(); ++i) {
            const uint8_t* p = &img.rgb[i * 3];
            // The weights add up to 256, so white stays white: (255 * 256 + 128) >> 8 = 255.
            img.grey[i] = static_cast<uint8_t>((p[0] * 77 + p[1] * 150 + p[2] * 29 + 128) >> 8);
        }
    }
    // Corners count once in the row loop and once in the column loop, so n is 2w + 2h; a 1 x 1
    // image sums its pixel four times and gets its own value back.
    uint64_t sum = 0, n = 0;
    for (unsigned x = 0; x < img.w; ++x) {
        sum += img.grey[x] + img.grey[size_t{img.h - 1} * img.w + x];
        n += 2;
    }
    for (unsigned y = 0; y < img.h; ++y) {
        sum += img.grey[size_t{y} * img.w] + img.grey[size_t{y} * img.w + img.w - 1];
        n += 2;
    }
    img.border = static_cast<uint8_t>((sum + n / 2) / n);
}

// "..._250mm.png" -> 250.
double distanceFromName(const std::string& name) {
    // Takes the digits and points directly before the last "mm"; a name with "mm" but no number
    // before it gives 0, which means no distance.
    size_t mm = name.rfind("mm");
    if (mm == std::string::npos) return 0;
    size_t start = mm;
    while (start > 0 && (std::isdigit(static_cast<unsigned char>(name[start - 1])) || name[start - 1] == '.'))
        --start;
    if (start == mm) return 0;
    return std::atof(name.substr(start, mm - start).c_str());
}

// "label.png.distance" holding "250" (millimetres) -> 250; 0 without one.
double distanceFromSideFile(const std::filesystem::path& image) {
    std::ifstream f(image.string() + ".distance");
    double mm = 0;
    if (!(f >> mm) || !std::isfinite(mm) || mm <= 0) return 0;
    return mm;
}

bool loadPng(const std::string& path, Image& img) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
    bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    // Setting the format before the read makes libpng convert to it, so palette, 16-bit and alpha
    // files arrive as 8-bit RGB or grey. PNG_IMAGE_SIZE depends on it as well, so the buffer is
    // sized afterwards.
    png.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, buffer.data(), 0, nullptr)) {
        png_image_free(&png);
        return false;
    }
    img.w = png.width;
    img.h = png.height;
    if (colour) img.rgb = std::move(buffer);
    else img.grey = std::move(buffer);
    return img.w > 0 && img.h > 0;
}

// Binary PGM (P5) with 8-bit samples. Read through the C++ library, which sees host
// paths (the firmware's wrapped fopen would resolve them as device paths).
bool loadPgm(const std::string& path, Image& img) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    // Steps over white space and '#' comment lines, which may stand between the header fields.
    auto skip = [&] {
        for (;;) {
            int c = f.peek();
            if (c == '#') { std::string line; std::getline(f, line); }
            else if (c != EOF && std::isspace(c)) f.get();
            else return;
        }
    };
    std::string magic;
    unsigned w = 0, h = 0, maxval = 0;
    f >> magic;
    skip(); f >> w;
    skip(); f >> h;
    skip(); f >> maxval;
    // Limiting maxval to 255 keeps samples at one byte each, and the side limits bound the
    // allocation below at 400 million bytes.
    if (!f || magic != "P5" || w == 0 || h == 0 || w > 20000 || h > 20000 || maxval == 0 || maxval > 255)
        return false;
    // Exactly one byte is dropped: skip() would also swallow leading samples whose values happen
    // to be white space codes, such as 10 or 32.
    f.get();   // the single white space before the samples
    img.w = w;
    img.h = h;
    img.grey.resize(size_t{w} * h);
    if (!f.read(reinterpret_cast<char*>(img.grey.data()), static_cast<std::streamsize>(img.grey.size())))
        return false;
    // Stretches to the full range: with maxval 15 a sample of 7 becomes 7 * 255 / 15 = 119.
    // Samples above maxval are held at 255.
    if (maxval != 255)
        for (uint8_t& v : img.grey) v = static_cast<uint8_t>(std::min(255u, v * 255u / maxval));
    return true;
}

bool loadFile(const std::filesystem::path& path, Image& img) {
    std::string ext = path.extension().string();
    // Lower-cased so that "LABEL.PNG" loads too. Any other extension fails, which is how loadPath
    // passes over the ".distance" files in a folder.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    bool ok = ext == ".png" ? loadPng(path.string(), img) : (ext == ".pgm" ? loadPgm(path.string(), img) : false);
    if (!ok) return false;
    img.distanceMm = distanceFromName(path.stem().string());
    double side = distanceFromSideFile(path);
    if (side > 0) img.distanceMm = side;
    finish(img);
    return true;
}

// Must be a power of two: sceneDraw wraps its index with kNoiseEntries - 1 as a mask.
constexpr unsigned kNoiseEntries = 8192;

uint32_t xorshift(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// Box blur of radius r along rows then columns, in place.
void boxBlur(uint8_t* p, unsigned w, unsigned h, unsigned r) {
    std::vector<uint8_t> line(std::max(w, h));
    auto pass = [&](uint8_t* base, unsigned n, size_t step) {
        for (unsigned i = 0; i < n; ++i) line[i] = base[i * step];
        uint32_t sum = 0;
        int span = static_cast<int>(2 * r + 1);
        auto at = [&](int i) { return line[static_cast<unsigned>(std::clamp(i, 0, static_cast<int>(n) - 1))]; };
        // The sum starts as the window around pixel 0 and then slides, adding one pixel and
        // dropping one, so the cost does not grow with r. Positions outside repeat the edge pixel.
        // For 10, 20, 30 and r = 1 it starts at 10 + 10 + 20 = 40, giving 13; adding 30 and
        // dropping 10 makes 60, giving 20.
        for (int i = -static_cast<int>(r); i <= static_cast<int>(r); ++i) sum += at(i);
        for (unsigned i = 0; i < n; ++i) {
            base[i * step] = static_cast<uint8_t>((sum + span / 2) / span);
            sum += at(static_cast<int>(i + r + 1));
            sum -= at(static_cast<int>(i) - static_cast<int>(r));
        }
    };
    for (unsigned y = 0; y < h; ++y) pass(p + size_t{y} * w, w, 1);
    for (unsigned x = 0; x < w; ++x) pass(p + x, h, w);
}

// Gaussian blur of standard deviation sigma (pixels), in place: a separable kernel up
// to 3 pixels, three box passes (which approach it closely) beyond.
void gaussianBlur(uint8_t* p, unsigned w, unsigned h, double sigma) {
    // Also keeps sigma 0 away from the division in the kernel.
    if (sigma < 0.3 || w == 0 || h == 0) return;
    if (sigma > 3.0) {
        // A box 2r + 1 wide has variance r (r + 1) / 3, and the variances of three passes add up.
        // Sigma 8 gives 7.52, rounded to 8.
        auto r = static_cast<unsigned>(std::lround(std::sqrt(sigma * sigma + 0.25) - 0.5));   // r (r + 1) = sigma^2
        for (int i = 0; i < 3; ++i) boxBlur(p, w, h, r);
        return;
    }
    int r = static_cast<int>(std::ceil(3 * sigma));
    std::vector<uint32_t> k(2 * r + 1);
    double sum = 0;
    std::vector<double> g(k.size());
    for (int i = -r; i <= r; ++i) sum += g[i + r] = std::exp(-0.5 * i * i / (sigma * sigma));
    uint32_t total = 0;
    for (size_t i = 0; i < k.size(); ++i) total += k[i] = static_cast<uint32_t>(std::lround(g[i] / sum * 65536));
    // Rounding can leave the total slightly off 65536; the centre weight takes the difference, and
    // unsigned wrap-around makes a negative correction work. A flat area therefore keeps its exact
    // value through the blur.
    k[r] += 65536 - total;   // the weights sum to exactly one
    std::vector<uint8_t> line(std::max(w, h) + 2 * r);
    auto pass = [&](uint8_t* base, unsigned n, size_t step) {
        // The copy is padded with r edge pixels on both sides, so the inner loop needs no clamping
        // and reads source values, not ones already blurred.
        for (int i = 0; i < static_cast<int>(n) + 2 * r; ++i)
            line[i] = base[size_t(std::clamp(i - r, 0, static_cast<int>(n) - 1)) * step];
        for (unsigned i = 0; i < n; ++i) {
            // Starts at one half in 16-bit fixed point, so the final shift rounds to nearest. The
            // largest sum, 255 * 65536 plus this half, fits in 32 bits.
            uint32_t acc = 1u << 15;
            for (size_t j = 0; j < k.size(); ++j) acc += k[j] * line[i + j];
            base[i * step] = static_cast<uint8_t>(acc >> 16);
        }
    };
    for (unsigned y = 0; y < h; ++y) pass(p + size_t{y} * w, w, 1);
    for (unsigned x = 0; x < w; ++x) pass(p + x, h, w);
}

// Reads a single file, or the regular files directly inside a folder. Files that fail to load are
// skipped, so an empty result means that nothing was usable. It touches no shared state and needs
// no lock.
std::vector<ImageRef> loadPath(const std::string& path) {
    std::vector<ImageRef> loaded;
    std::error_code ec;
    std::filesystem::path p(path);
    if (std::filesystem::is_directory(p, ec)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(p, ec))
            if (entry.is_regular_file(ec)) files.push_back(entry.path());
        // Directory iteration has no defined order; sorting fixes the order in which frames show
        // the images.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            auto img = std::make_shared<Image>();
            if (loadFile(f, *img)) loaded.push_back(std::move(img));
        }
    } else {
        auto img = std::make_shared<Image>();
        if (loadFile(p, *img)) loaded.push_back(std::move(img));
    }
    return loaded;
}

}  // namespace

// With the lens at 300 mm and the scene at 250 mm the error is 50 / 250 = 0.2, and hypot(0.8, 25 *
// 0.2) gives about 5.06 pixels.
double sceneBlurSigma(double focusMm, double distanceMm) {
    if (focusMm <= 0 || distanceMm <= 0) return 0;
    double err = std::fabs(focusMm - distanceMm) / distanceMm;
    return std::min(kSceneBlurMax, std::hypot(kSceneBlurSharp, kSceneBlurPerError * err));
}

// What one frame takes from the scene, fixed when it is planned.
struct ScenePlan::Data {
    SceneShot shot;
    ImageRef image;
    double scale = 1;                                // exposure x gain x (ambient + light)
    int noiseAmp = 0;
    std::shared_ptr<const std::vector<int8_t>> noise;  // kNoiseEntries values within +-noiseAmp
    uint32_t seed = 0;                               // this frame's noise walk
};

ScenePlan::ScenePlan() = default;
ScenePlan::~ScenePlan() = default;
ScenePlan::ScenePlan(const ScenePlan&) = default;
ScenePlan& ScenePlan::operator=(const ScenePlan&) = default;

// Takes everything shared under the lock: the image reference, the folder step, the light and the
// random state. The order of these calls, not of the draws, decides which image a frame shows.
// Copies of a plan share one Data, and drawing a plan twice gives the same frame, because
// sceneDraw changes only its own copy of the seed.
ScenePlan scenePlan(const SceneShot& shot) {
    BoardGuard guard(boardLock());
    Scene& sc = scene();
    auto d = std::make_shared<ScenePlan::Data>();
    d->shot = shot;
    d->image = sc.images[sc.next % sc.images.size()];
    if (sc.images.size() > 1) sc.next = (sc.next + 1) % sc.images.size();
    double light = shot.exposureEndNs > shot.exposureStartNs
                       ? lightAverage(shot.exposureStartNs, shot.exposureEndNs) : lightNow();
    // 10000 us is the reference exposure. For 5000 us, gain 2, ambient 1 and light 0.5 the scale
    // is 0.5 * 2 * 1.5 = 1.5, so grey 100 becomes 150.
    d->scale = shot.exposureUs / 10000.0 * shot.gain * (sc.ambient + light);
    // The noise table is made again only when the amplitude changes; frames already
    // planned keep theirs.
    static std::shared_ptr<const std::vector<int8_t>> table;
    static int tableAmp = -1;
    int amp = static_cast<int>(std::lround(sc.noise));
    if (amp > 0 && amp != tableAmp) {
        auto t = std::make_shared<std::vector<int8_t>>(kNoiseEntries);
        int a = std::min(amp, 127);
        // The remainder is 0..2a, so subtracting a centres it: a = 1 gives -1, 0 or 1. The cap at
        // 127 keeps the values within int8_t.
        for (int8_t& n : *t) n = static_cast<int8_t>(static_cast<int>(xorshift(sc.seed) % (2u * a + 1)) - a);
        table = std::move(t);
        tableAmp = amp;
    }
    // With amplitude 0 a table from earlier may still be attached; sceneDraw goes by noiseAmp and
    // does not use it.
    d->noiseAmp = amp;
    d->noise = table;
    d->seed = xorshift(sc.seed);
    ScenePlan plan;
    plan.d_ = std::move(d);
    return plan;
}

double sceneDraw(const ScenePlan& plan, uint8_t* out) {
    // A default-constructed plan draws nothing and leaves the buffer as it was.
    if (!plan.d_) return 0;
    const ScenePlan::Data& d = *plan.d_;
    const SceneShot& shot = d.shot;
    const Image& img = *d.image;
    // Any value other than 2 counts as no binning.
    unsigned bin = shot.bin == 2 ? 2 : 1;
    unsigned oc = shot.cols / bin, orows = shot.rows / bin;
    if (oc == 0 || orows == 0) return 0;
    // Binned frames are averaged from grey, so they get neither the mosaic nor the white-balance
    // gains.
    bool bayer = shot.bayer && bin == 1;

    // Array coordinates (after the read-out rotation) to scene indexes; -1 is border.
    int offX = (static_cast<int>(shot.arrayCols) - static_cast<int>(img.w)) / 2;
    // Negative when the image is larger than the array, which crops it evenly. With 800 array
    // rows, a 600-row image gives 100, so array row 100 shows scene row 0; a 1000-row image gives
    // -100, so array row 0 shows scene row 100.
    int offY = (static_cast<int>(shot.arrayRows) - static_cast<int>(img.h)) / 2;
    auto sceneX = [&](unsigned ax) {
        // Turning the array rather than the window keeps the rotation about the array's centre:
        // with 1280 columns, column 0 reads position 1279.
        int a = shot.flip ? static_cast<int>(shot.arrayCols) - 1 - static_cast<int>(ax) : static_cast<int>(ax);
        int s = a - offX;
        return s >= 0 && s < static_cast<int>(img.w) ? s : -1;
    };
    auto sceneY = [&](unsigned ay) {
        int a = shot.flip ? static_cast<int>(shot.arrayRows) - 1 - static_cast<int>(ay) : static_cast<int>(ay);
        int s = a - offY;
        return s >= 0 && s < static_cast<int>(img.h) ? s : -1;
    };
    // Columns map alike on every row, so they are looked up once. An odd last column is left out
    // when binning: 641 columns make 320 outputs from 640 entries.
    std::vector<int> colIdx(size_t{oc} * bin);
    for (unsigned i = 0; i < colIdx.size(); ++i) colIdx[i] = sceneX(shot.x + i);

    for (unsigned r = 0; r < orows; ++r) {
        uint8_t* dst = out + size_t{r} * oc;
        if (bin == 1) {
            unsigned ay = shot.y + r;
            int sy = sceneY(ay);
            if (sy < 0) { std::memset(dst, img.border, oc); continue; }
            // A grey image takes the other branch even for a colour sensor, as its three channels
            // would be equal; the white-balance gains still apply to it further down.
            if (bayer && !img.rgb.empty()) {
                const uint8_t* row = &img.rgb[size_t(sy) * img.w * 3];
                unsigned ch[2];   // channel of even and odd array columns on this row
                // Channels are 0 red, 1 green, 2 blue. With both phases 0, even rows alternate red
                // and green and odd rows green and blue; bayerX = 1 moves red to the odd columns.
                ch[0] = ((ay + shot.bayerY) & 1) ? 1 : 0;
                ch[1] = ((ay + shot.bayerY) & 1) ? 2 : 1;
                for (unsigned c = 0; c < oc; ++c) {
                    int sx = colIdx[c];
                    dst[c] = sx < 0 ? img.border : row[size_t(sx) * 3 + ch[(shot.x + shot.bayerX + c) & 1]];
                }
            } else {
                const uint8_t* row = &img.grey[size_t(sy) * img.w];
                for (unsigned c = 0; c < oc; ++c) dst[c] = colIdx[c] < 0 ? img.border : row[colIdx[c]];
            }
        } else {
            int sy0 = sceneY(shot.y + 2 * r), sy1 = sceneY(shot.y + 2 * r + 1);
            auto px = [&](int sy, int sx) {
                return sy < 0 || sx < 0 ? img.border : img.grey[size_t(sy) * img.w + size_t(sx)];
            };
            for (unsigned c = 0; c < oc; ++c) {
                int sx0 = colIdx[2 * c], sx1 = colIdx[2 * c + 1];
                // Each of the four pixels falls back to the border on its own, so a bin across the
                // image's edge mixes both. Adding 2 rounds to nearest.
                unsigned sum = px(sy0, sx0) + px(sy0, sx1) + px(sy1, sx0) + px(sy1, sx1);
                dst[c] = static_cast<uint8_t>((sum + 2) / 4);
            }
        }
    }

    // Sigma is in sensor pixels, so it is halved for binned output. The blur comes before the
    // brightness tables and the noise, so saturation acts on the blurred light and the noise stays
    // sharp.
    if (shot.focusMm > 0 && img.distanceMm > 0) gaussianBlur(out, oc, orows, sceneBlurSigma(shot.focusMm, img.distanceMm) / bin);

    // Brightness: exposure x gain x light, one table per colour channel.
    uint8_t lut[3][256];
    double wb[3] = {shot.wbRed, shot.wbGreen, shot.wbBlue};
    for (unsigned ch = 0; ch < 3; ++ch) {
        double s = d.scale * (bayer ? wb[ch] : 1.0);
        for (unsigned v = 0; v < 256; ++v)
            lut[ch][v] = static_cast<uint8_t>(std::clamp(std::lround(v * s), 0l, 255l));
    }
    // Noise from a table walked from a random start per line: cheap enough for the
    // largest sensor at its frame rate.
    int amp = d.noise ? d.noiseAmp : 0;
    const int8_t* noise = d.noise ? d.noise->data() : nullptr;
    uint32_t seed = d.seed;
    uint64_t total = 0;
    for (unsigned r = 0; r < orows; ++r) {
        uint8_t* row = out + size_t{r} * oc;
        unsigned ay = shot.y + r * bin;
        // Outside the mosaic the three tables are equal, so the green one serves for all.
        const uint8_t* lutOf[2] = {lut[1], lut[1]};   // even and odd array columns
        if (bayer) {
            lutOf[0] = lut[((ay + shot.bayerY) & 1) ? 1 : 0];
            lutOf[1] = lut[((ay + shot.bayerY) & 1) ? 2 : 1];
        }
        // The loops below pick a table by the parity of the output column. An odd window start or
        // phase swaps the two, which keeps them in step with the channel choice made when the
        // pixels were copied.
        const uint8_t* l0 = lutOf[(shot.x + shot.bayerX) & 1];
        const uint8_t* l1 = lutOf[(shot.x + shot.bayerX + 1) & 1];
        uint32_t lineTotal = 0;
        if (amp > 0) {
            unsigned start = xorshift(seed) & (kNoiseEntries - 1);
            for (unsigned c = 0; c < oc; ++c) {
                int v = ((c & 1) ? l1 : l0)[row[c]];
                // Black and saturated pixels get no noise, so clipped areas stay exactly 0 or 255.
                if (v > 0 && v < 255) v = std::clamp(v + noise[(start + c) & (kNoiseEntries - 1)], 0, 255);
                row[c] = static_cast<uint8_t>(v);
                lineTotal += static_cast<unsigned>(v);
            }
        } else {
            for (unsigned c = 0; c < oc; ++c) {
                uint8_t v = ((c & 1) ? l1 : l0)[row[c]];
                row[c] = v;
                lineTotal += v;
            }
        }
        total += lineTotal;
    }
    // The mean is taken after brightness, clipping and noise, so it describes the bytes delivered.
    // The size check at the top rules out a division by zero.
    return static_cast<double>(total) / (double(oc) * orows);
}

double sceneRender(const SceneShot& shot, uint8_t* out) { return sceneDraw(scenePlan(shot), out); }

}  // namespace hw

using namespace hw;

// Files are read before the lock is taken, so a slow load does not hold up register accesses.
// Plans already made keep the replaced images alive through their own references.
int hwSceneSet(const char* path) {
    if (path == nullptr || *path == '\0') return -1;
    std::vector<ImageRef> loaded = loadPath(path);
    if (loaded.empty()) {
        logLine("scene: nothing to load from %s", path);
        return -1;
    }
    BoardGuard guard(boardLock());
    scene().images = std::move(loaded);
    scene().next = 0;
    return 0;
}

// The default symbols are copied only when no scene path was given and the folder does not exist;
// an existing empty folder is not refilled. Copy errors are not reported here, but show up as a
// failed load if nothing usable arrived.
int hwSceneStart() {
    std::string path = optionScenePath();
    std::error_code ec;
#ifdef HW_DEFAULT_SCENE_DIR
    // A first start gets the generated symbols as its scene folder.
    if (vxBoardOptions().scenePath.empty() && !std::filesystem::exists(path, ec) &&
        std::filesystem::is_directory(HW_DEFAULT_SCENE_DIR, ec)) {
        std::filesystem::create_directories(path, ec);
        for (const auto& entry : std::filesystem::directory_iterator(HW_DEFAULT_SCENE_DIR, ec))
            std::filesystem::copy_file(entry.path(), std::filesystem::path(path) / entry.path().filename(), ec);
    }
#endif
    return hwSceneSet(path.c_str());
}

void hwSceneSetFlat(uint8_t grey) {
    hwSceneSetImage(&grey, 1, 1, 1);
}

// Expects rows without padding and, for 3 channels, interleaved RGB. The pixels are copied, so the
// caller may free them afterwards. Invalid arguments leave the current scene in place without any
// message.
void hwSceneSetImage(const uint8_t* pixels, unsigned width, unsigned height, unsigned channels,
                     double distanceMm) {
    if (pixels == nullptr || width == 0 || height == 0 || (channels != 1 && channels != 3)) return;
    auto img = std::make_shared<Image>();
    img->w = width;
    img->h = height;
    size_t n = size_t{width} * height * channels;
    (channels == 3 ? img->rgb : img->grey).assign(pixels, pixels + n);
    img->distanceMm = distanceMm;
    finish(*img);
    BoardGuard guard(boardLock());
    scene().images = {std::move(img)};
    scene().next = 0;
}

void hwSceneSetAmbient(double ambient) {
    BoardGuard guard(boardLock());
    scene().ambient = std::max(0.0, ambient);
}

void hwSceneSetNoise(double levels) {
    BoardGuard guard(boardLock());
    // scenePlan rounds this to whole grey levels, so 0.4 gives no noise and 0.5 gives amplitude 1.
    scene().noise = std::max(0.0, levels);
}

unsigned hwSceneImages() {
    BoardGuard guard(boardLock());
    return static_cast<unsigned>(scene().images.size());
}

int hwScene(const char* path) { return hwSceneSet(path); }

int hwSceneFlat(int grey) {
    // Clamped before the cast, which would otherwise wrap 300 round to 44.
    hwSceneSetFlat(static_cast<uint8_t>(std::clamp(grey, 0, 255)));
    return 0;
}

int hwSceneAmbient(int percent) {
    hwSceneSetAmbient(percent / 100.0);
    return 0;
}
