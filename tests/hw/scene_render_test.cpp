// Frames from the scene: window, binning and the read-out rotation cut the scene where a
// sensor would see it; exposure, gain and light scale it; files and folders load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <vector>

#include <png.h>

#include <hw/board.h>
#include <hw/bus.h>
#include <hw/scene.h>
#include <vx/shell.h>

#include "vx_test.h"

namespace {

using hw::SceneShot;

// A 64 x 48 scene whose every pixel says where it is.
std::vector<uint8_t> pattern(unsigned w, unsigned h) {
    // One column changes the value by 3 and one row by 5, also across the wrap at 256, so a cut
    // that is off by a single pixel fails. Pixel (8, 4) holds 44.
    std::vector<uint8_t> p(size_t{w} * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) p[y * w + x] = static_cast<uint8_t>((x * 3 + y * 5) & 0xFF);
    return p;
}

// The scene is global to the process. SetUp() turns noise off and sets ambient to 1 so that frames
// can be compared byte for byte, and TearDown() puts noise and a flat scene back for the tests
// that follow.
class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        hwSceneSetNoise(0);
        hwSceneSetAmbient(1);
        scene_ = pattern(64, 48);
        hwSceneSetImage(scene_.data(), 64, 48, 1);
    }
    void TearDown() override {
        hwSceneSetNoise(1);
        hwSceneSetFlat(64);
    }
    uint8_t at(unsigned x, unsigned y) const { return scene_[y * 64 + x]; }
    std::vector<uint8_t> scene_;
};

// A window on a 64 x 48 array, the size of the pattern, so array and scene coordinates agree. Bin,
// flip, exposure, gain and focus keep their defaults, at which the tests expect scene bytes to
// come through unscaled.
SceneShot shot(unsigned x, unsigned y, unsigned cols, unsigned rows) {
    SceneShot s;
    s.arrayCols = 64;
    s.arrayRows = 48;
    s.x = x;
    s.y = y;
    s.cols = cols;
    s.rows = rows;
    return s;
}

TEST_F(SceneTest, WindowBinningAndFlipCutTheSceneByteExact) {
    struct Case { const char* name; unsigned x, y, cols, rows, bin; bool flip; };
    const Case kCases[] = {
        {"full", 0, 0, 64, 48, 1, false},
        {"window", 8, 4, 16, 12, 1, false},
        {"binned", 8, 4, 16, 12, 2, false},
        {"flipped window", 8, 4, 16, 12, 1, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SceneShot s = shot(c.x, c.y, c.cols, c.rows);
        s.bin = c.bin;
        s.flip = c.flip;
        std::vector<uint8_t> out(c.cols / c.bin * (c.rows / c.bin));
        hw::sceneRender(s, out.data());
        unsigned oc = c.cols / c.bin;
        for (unsigned r = 0; r < c.rows / c.bin; ++r)
            for (unsigned k = 0; k < oc; ++k) {
                unsigned expect;
                // The flip turns the whole array by 180 degrees, not just the window: the flipped
                // window at (8, 4) starts at scene pixel (55, 43) and runs backwards from there.
                auto chip = [&](unsigned ax, unsigned ay) {
                    return c.flip ? at(63 - ax, 47 - ay) : at(ax, ay);
                };
                unsigned ax = c.x + k * c.bin, ay = c.y + r * c.bin;
                // A binned pixel is the mean of its 2 x 2 block, rounded to nearest by the + 2.
                // The block at (8, 4) holds 44, 47, 49 and 52, which gives 194 / 4 = 48.
                if (c.bin == 1) expect = chip(ax, ay);
                else expect = (chip(ax, ay) + chip(ax + 1, ay) + chip(ax, ay + 1) + chip(ax + 1, ay + 1) + 2) / 4;
                ASSERT_EQ(out[r * oc + k], expect) << "row " << r << " col " << k;
            }
    }
}

TEST_F(SceneTest, ASmallerSceneIsCentredOnItsBorderGrey) {
    uint8_t small[4] = {200, 200, 200, 200};
    hwSceneSetImage(small, 2, 2, 1);
    SceneShot s = shot(0, 0, 64, 48);
    std::vector<uint8_t> out(64 * 48);
    hw::sceneRender(s, out.data());
    EXPECT_EQ(out[0], 200);                  // the border grey of an all-200 image
    // Pixel (31, 23) is the top left of the centred 2 x 2 image: (64 - 2) / 2 and (48 - 2) / 2.
    EXPECT_EQ(out[23 * 64 + 31], 200);
}

// Gives the mean that sceneRender() returns. The ambient level it sets stays in force until it is
// set again.
double meanAt(double exposureUs, double gain, double ambient) {
    hwSceneSetAmbient(ambient);
    SceneShot s = shot(0, 0, 64, 48);
    s.exposureUs = exposureUs;
    s.gain = gain;
    std::vector<uint8_t> out(64 * 48);
    return hw::sceneRender(s, out.data());
}

TEST_F(SceneTest, ExposureGainAndLightScaleTheFrame) {
    uint8_t grey = 100;
    // A single pixel is enough: the border takes its grey, so the whole frame is 100 before
    // scaling.
    hwSceneSetImage(&grey, 1, 1, 1);
    EXPECT_NEAR(meanAt(10000, 1, 1), 100, 0.01);
    EXPECT_NEAR(meanAt(5000, 1, 1), 50, 0.01);       // half the exposure, half the mean
    EXPECT_NEAR(meanAt(10000, 2, 1), 200, 0.01);
    // Four times the exposure would give 400, which clips at 255.
    EXPECT_NEAR(meanAt(40000, 1, 1), 255, 0.01);     // saturated
    EXPECT_NEAR(meanAt(10000, 1, 0), 0, 0.01);       // no ambient, no LED: dark
}

TEST_F(SceneTest, MosaicTakesOneChannelPerPixelWithItsGain) {
    std::vector<uint8_t> rgb;
    for (int i = 0; i < 64 * 48; ++i) rgb.insert(rgb.end(), {200, 100, 50});
    hwSceneSetImage(rgb.data(), 64, 48, 3);
    // Four columns make out[4] the start of the second row, so the checked pixels form one R G / G
    // B cell.
    SceneShot s = shot(0, 0, 4, 2);
    s.bayer = true;
    s.wbRed = 1.0;
    s.wbBlue = 2.0;
    uint8_t out[8];
    hw::sceneRender(s, out);
    EXPECT_EQ(out[0], 200);   // R
    EXPECT_EQ(out[1], 100);   // G
    EXPECT_EQ(out[4], 100);   // G
    EXPECT_EQ(out[5], 100);   // B 50 x 2
}

TEST_F(SceneTest, LoadsPgmPngAndFolders) {
    auto dir = std::filesystem::temp_directory_path() / ("scene_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner scope closes the file, so its bytes are on disk before hwSceneSet() reads it.
        // The # line makes the loader skip a header comment.
        std::ofstream f(dir / "a_250mm.pgm", std::ios::binary);
        f << "P5\n# grey\n2 1\n255\n";
        f.put(static_cast<char>(10));
        f.put(static_cast<char>(20));
    }
    {
        // libpng wants the structure zeroed and its version set before use. The row stride of 0 in
        // the write call means tightly packed rows.
        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        png.width = 2;
        png.height = 1;
        png.format = PNG_FORMAT_GRAY;
        uint8_t px[2] = {30, 40};
        ASSERT_TRUE(png_image_write_to_file(&png, (dir / "b.png").c_str(), 0, px, 0, nullptr));
    }
    // The images come out in name order, a_250mm.pgm before b.png, and each render moves on to the
    // next one.
    ASSERT_EQ(hwSceneSet(dir.c_str()), 0);
    EXPECT_EQ(hwSceneImages(), 2u);
    SceneShot s = shot(31, 23, 2, 1);   // the centre of a 64 x 48 array
    uint8_t out[2];
    hw::sceneRender(s, out);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[1], 20);
    hw::sceneRender(s, out);            // the folder's next image
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[1], 40);
    EXPECT_EQ(hwSceneSet((dir / "missing.png").c_str()), -1);
    EXPECT_EQ(hwSceneImages(), 2u);     // the old scene stays
    std::filesystem::remove_all(dir);
}

// The blur follows the focus error: none without a distance or a lens, the lens's own
// at best focus, more the farther off; a side file gives a scene its distance.
TEST_F(SceneTest, BlurFollowsTheFocusErrorOfTheScenesDistance) {
    std::vector<uint8_t> bars(64 * 48);
    for (unsigned y = 0; y < 48; ++y)
        for (unsigned x = 0; x < 64; ++x) bars[y * 64 + x] = (x / 4) % 2 ? 200 : 30;
    // Looks at row 24 only and leaves out the outer 8 columns, so the frame's border cannot add a
    // step. The bars are 30 and 200, so an unblurred edge measures 170 and any blur lowers it.
    auto edge = [&](double focusMm) {   // the steepest step across a bar edge
        SceneShot s = shot(0, 0, 64, 48);
        s.focusMm = focusMm;
        std::vector<uint8_t> out(64 * 48);
        hw::sceneRender(s, out.data());
        int steepest = 0;
        for (unsigned x = 8; x < 56; ++x) steepest = std::max(steepest, std::abs(out[24 * 64 + x + 1] - out[24 * 64 + x]));
        return steepest;
    };
    hwSceneSetImage(bars.data(), 64, 48, 1);
    EXPECT_EQ(edge(100), 170);             // no distance: sharp wherever the lens is
    // The last argument is the scene's distance in millimetres. Without it the focus setting has
    // no effect.
    hwSceneSetImage(bars.data(), 64, 48, 1, 100);
    EXPECT_EQ(edge(0), 170);               // no lens: sharp
    // The focus errors are 0, 2, 10 and 20 mm, and each larger error must flatten the edge
    // further. The checks compare order only, not exact steps.
    int best = edge(100), near = edge(98), off = edge(90), far = edge(120);
    EXPECT_LT(best, 170);
    EXPECT_GT(best, near);
    EXPECT_GT(near, off);
    EXPECT_GT(off, far);
    EXPECT_EQ(hw::sceneBlurSigma(100, 100), hw::kSceneBlurSharp);
    EXPECT_EQ(hw::sceneBlurSigma(1e9, 100), hw::kSceneBlurMax);
    // The blur at best focus and the blur from the focus error add as squares: 0.8 and 1.0 give
    // about 1.28.
    EXPECT_NEAR(hw::sceneBlurSigma(104, 100), std::hypot(0.8, 1.0), 1e-12);

    auto dir = std::filesystem::temp_directory_path() / ("scene_side_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream f(dir / "bars.pgm", std::ios::binary);
        f << "P5\n64 48\n255\n";
        f.write(reinterpret_cast<const char*>(bars.data()), static_cast<std::streamsize>(bars.size()));
        // The side file is named after the whole image name plus .distance and holds millimetres.
        // The temporary stream is closed at the end of the statement.
        std::ofstream(dir / "bars.pgm.distance") << "250\n";
    }
    ASSERT_EQ(hwSceneSet((dir / "bars.pgm").c_str()), 0);
    EXPECT_EQ(edge(250), best);            // in focus at the side file's distance
    // The same focus of 100 that was best before is now far off, which shows the distance came
    // from the side file.
    EXPECT_LT(edge(100), off);
    // A folder with the side file beside its image loads the image alone.
    ASSERT_EQ(hwSceneSet(dir.c_str()), 0);
    EXPECT_EQ(hwSceneImages(), 1u);
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

class SceneShellTest : public vxtest::KernelTest {};

TEST_F(SceneShellTest, TheShellChangesTheScene) {
    runTask(100, [] {
        hwShellRegister();
        hwSceneSetNoise(0);
        std::string out;
        ASSERT_EQ(vxShellExecute("hwSceneFlat 77", &out), 0);
        hw::SceneShot s;
        // An 8 x 8 array read in full fills the 64 bytes of frame exactly.
        s.arrayCols = s.cols = 8;
        s.arrayRows = s.rows = 8;
        uint8_t frame[64];
        EXPECT_NEAR(hw::sceneRender(s, frame), 77, 0.01);
        // The shell call itself succeeds with 0; the failed load shows only as the value -1 in the
        // printed output.
        ASSERT_EQ(vxShellExecute("hwScene \"/nonexistent/scene.png\"", &out), 0);
        EXPECT_NE(out.find("value = -1"), std::string::npos);
        // This fixture has no TearDown() of its own, so the test puts the global noise and scene
        // back itself.
        hwSceneSetNoise(1);
        hwSceneSetFlat(64);
    });
}

}  // namespace
