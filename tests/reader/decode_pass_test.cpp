// One image through the per-image decode: the report text the host later sees, the
// pass window handed to the engine (region of interest clipped to the image), the
// skew and morphology attributes, the optimizing undo, the colour flag.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "acquisition/sensor.h"
#include "decode_fixture.h"
#include "reader/image_record.h"
#include "reader/read_cycle.h"
#include "settings/ram_para.h"

using namespace decodetest;

namespace {

// Owns the pixels and the report text that info points to. It must not be copied: the copy's info
// would point into the first object's pixels, and both would free the same report.
struct TestImage {
    std::vector<uint8_t> pixels;
    // Zeroed at the start, so the report is null and the destructor's free is harmless when no
    // report was made.
    stImageInfo info{};
    TestImage(uint16_t cols, uint16_t rows, uint16_t colOffset = 0, uint16_t rowOffset = 0)
        : pixels(static_cast<size_t>(cols) * rows, 0x80) {
        info.pixels = pixels.data();
        info.cols = cols;
        info.rows = rows;
        info.colOffset = colOffset;
        info.rowOffset = rowOffset;
        // The window starts out as the full frame; tests narrow it where that matters.
        info.decodeWin[0] = 0;
        info.decodeWin[1] = 0;
        info.decodeWin[2] = cols;
        info.decodeWin[3] = rows;
        info.imageId = 7;
        info.dbIndex = 0;
        info.state = IMG_STATE_CAPTURED;
    }
    ~TestImage() { free(info.report); }
};

// Takes, decodes once and finishes the image as the image task does.
std::string decodeOnce(TestImage& image) {
    // The 1 marks the first pass over the image. The report is fetched once, after the passes, and
    // copied into the result so that it outlives the image.
    zqInitImage(&image.info);
    zqProcessImage(&image.info, 1);
    GetImageProcessingReport(&image.info);
    return image.info.report ? image.info.report : "";
}

class DecodePassTest : public DecodeTest {
protected:
    void SetUp() override {
        DecodeTest::SetUp();
        // The parameters are global and would carry over from test to test. No engine is installed
        // here, so a test without installFakeEngine runs with none.
        memset(&gRamPara, 0, sizeof gRamPara);
        gReadCycleParam = stReadCycleParam{};
        gbIPMode = IPMODE_NORMAL;
        gImageInfo = nullptr;
    }
};

TEST_F(DecodePassTest, ReportWithoutEngineHoldsTheImageAndOnePassElement) {
    run([] {
        // The pass element shows -1 although the image's dbIndex is 0. Bottom and right are
        // inclusive: 480 rows end at 479 and 640 columns at 639.
        gbIPMode = IPMODE_SINGLE;
        TestImage image(640, 480);
        EXPECT_EQ(decodeOnce(image),
                  "<ipReport uid=\"0x00000007\" columns=\"640\" rows=\"480\">"
                  "<zqReport dbIndex=\"-1\" top=\"0\" left=\"0\" bottom=\"479\" right=\"639\"></zqReport>"
                  "</ipReport>");
        EXPECT_EQ(image.info.state, IMG_STATE_DECODING);
        EXPECT_EQ(gZQReportState, 0);
    });
}

TEST_F(DecodePassTest, EngineElementsLieInsideThePassElement) {
    run([] {
        FakeEngine engine;
        engine.perImage = {{"ONE"}, {"TWO"}};
        installFakeEngine(&engine);
        gRamPara.activeIndexes = 2;
        TestImage image(100, 50);
        image.info.dbIndex = 1;
        EXPECT_EQ(decodeOnce(image),
                  "<ipReport uid=\"0x00000007\" columns=\"100\" rows=\"50\">"
                  "<zqReport dbIndex=\"1\" top=\"0\" left=\"0\" bottom=\"49\" right=\"99\">"
                  "<decode data=\"ONE\"/><decode data=\"TWO\"/><zqTime total=\"1\"/></zqReport>"
                  "</ipReport>");
        // The timing text follows the symbols inside the pass element, and a single decode has
        // delivered both symbols.
        ASSERT_EQ(engine.decodes.size(), 1u);
        EXPECT_EQ(engine.decodes[0].slot, ZQ_SLOT_WORK);
        EXPECT_EQ(engine.preProcessCalls, 1);
        // The double does not fill in this field, so the 1 must have been set by the code around
        // the engine.
        EXPECT_EQ(Label.dbIndex, 1);
    });
}

TEST_F(DecodePassTest, StaleReportIsReplaced) {
    run([] {
        TestImage image(10, 10);
        // Has to be a heap string, because the image's report is released with free.
        image.info.report = strdup("old");
        std::string report = decodeOnce(image);
        EXPECT_EQ(report.rfind("<ipReport", 0), 0u);
    });
}

// The region of interest of a database entry, in sensor coordinates, against an image
// captured at sensor column 100, row 50.
TEST_F(DecodePassTest, RegionOfInterestIsClippedToTheImage) {
    struct Case {
        const char* what;
        uint16_t col, row, width, depth;
        bool decoded;
        int32_t left, top, cols, rows;
    };
    // Inside: column 150 - 100 = 50 and row 70 - 50 = 20. A region starting left of the image
    // moves to column 0 and keeps its width of 200. Past the edges: it starts at 400 and 150, so
    // 640 - 400 = 240 columns and 480 - 150 = 330 rows remain. Columns from 700 or rows from 550
    // lie outside, and nothing is decoded.
    const Case kCases[] = {
        {"inside", 150, 70, 200, 100, true, 50, 20, 200, 100},
        {"left of the window", 20, 70, 200, 100, true, 0, 20, 200, 100},
        {"past the right and bottom edges", 500, 200, 400, 400, true, 400, 150, 240, 330},
        {"wholly right of the image", 800, 70, 100, 100, false, 0, 0, 0, 0},
        {"wholly below the image", 150, 600, 100, 100, false, 0, 0, 0, 0},
    };
    run([&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            // A new engine for each case, so that decodes holds the calls of this case alone.
            FakeEngine engine;
            installFakeEngine(&engine);
            gRamPara.activeIndexes = 1;
            gRamPara.imageDim = 1;
            CAMERA_BLOCK& cam = gRamPara.cfgDb[0].camera;
            cam.colPointer = c.col;
            cam.rowPointer = c.row;
            cam.colWidth = c.width;
            cam.rowDepth = c.depth;
            TestImage image(640, 480, 100, 50);
            decodeOnce(image);
            if (!c.decoded) {
                // For these cases the four expected numbers in the table have no meaning.
                EXPECT_TRUE(engine.decodes.empty());
                continue;
            }
            ASSERT_EQ(engine.decodes.size(), 1u);
            const DecodeCall& d = engine.decodes[0];
            EXPECT_EQ(d.left, c.left);
            EXPECT_EQ(d.top, c.top);
            EXPECT_EQ(d.width, c.cols);
            EXPECT_EQ(d.height, c.rows);
            // The stride stays the full image width, whatever the region's width, because the rows
            // still lie 640 bytes apart.
            EXPECT_EQ(d.stride, 640);
            EXPECT_LE(d.left + d.width, 640);
            EXPECT_LE(d.top + d.height, 480);
        }
    });
}

TEST_F(DecodePassTest, SkewAndMorphologyReachTheSlotOfThePass) {
    struct Case {
        uint8_t direction, amount, morph, size;
        const char* skew;
        const char* morphEnable;
        const char* morphType;
        const char* morphSize;
    };
    // With operator 0 the configured size 5 is not used and 3 is expected. Operator 3 appears as
    // enable 1 with type 2. The direction sets the sign of the skew: 1 makes it negative.
    const Case kCases[] = {
        {0, 0, 0, 5, "0", "0", "0", "3"},
        {1, 6, 0, 5, "-3", "0", "0", "3"},   // 640 x 6 / 1280 = 3
        {0, 6, 3, 5, "3", "1", "2", "5"},
    };
    run([&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.skew);
            FakeEngine engine;
            installFakeEngine(&engine);
            sensorInst.model = SENSOR_AR0134;
            // The skew amount refers to the full sensor width, so a 640-column image gets half of
            // it.
            sensorInst.maxCols = 1280;
            gRamPara.activeIndexes = 1;
            gRamPara.skewDirection = c.direction;
            gRamPara.skewAmount = c.amount;
            gRamPara.cfgDb[0].decode.morphOperator = c.morph;
            gRamPara.cfgDb[0].decode.morphSize = c.size;
            TestImage image(640, 480);
            decodeOnce(image);
            EXPECT_EQ(engine.attr[2]["preProcessing.skew"], c.skew);
            EXPECT_EQ(engine.attr[2]["preProcessing.morphEnable"], c.morphEnable);
            EXPECT_EQ(engine.attr[2]["preProcessing.morphType"], c.morphType);
            EXPECT_EQ(engine.attr[2]["preProcessing.morphSize"], c.morphSize);
            EXPECT_EQ(engine.attr[0]["preProcessing.skew"], "0");   // the user slot is left alone
        }
        // The fixture's SetUp does not reset the sensor, so the model is put back for the tests
        // that follow.
        sensorInst.model = 0;
    });
}

TEST_F(DecodePassTest, OptimizingUndoSwitchesTheEngineOffAndClearsBothStates) {
    run([] {
        FakeEngine engine;
        // Set directly, so that the final false proves the engine's status function was called
        // with off.
        engine.optimizing = true;
        installFakeEngine(&engine);
        // The undo request is held in both the stored parameters and the cycle's own copy; one
        // left at 2 would ask for it again.
        gRamPara.optimizingState = 2;
        gReadCycleParam.bOptimizingState = 2;
        TestImage image(32, 32);
        decodeOnce(image);
        EXPECT_FALSE(engine.optimizing);
        EXPECT_EQ(gRamPara.optimizingState, 0);
        EXPECT_EQ(gReadCycleParam.bOptimizingState, 0);
    });
}

TEST_F(DecodePassTest, ColourImageIsDemosaickedOnlyOnItsFirstPass) {
    run([] {
        FakeEngine engine;
        installFakeEngine(&engine);
        gRamPara.decode.colorFilter = 3;
        TestImage image(16, 16);
        image.info.colour = 1;
        zqInitImage(&image.info);
        zqProcessImage(&image.info, 1);
        // The cleared flag is what tells a later pass that the pixels are already converted.
        // Converting them twice would spoil them.
        EXPECT_EQ(image.info.colour, 0);
        // The 0 marks a repeated pass: it decodes again but skips the pre-processing.
        zqProcessImage(&image.info, 0);
        EXPECT_EQ(engine.preProcessCalls, 1);   // pre-processing on the first pass only
        EXPECT_EQ(engine.decodes.size(), 2u);
        GetImageProcessingReport(&image.info);
    });
}

TEST_F(DecodePassTest, CalibrationDecodesTheWholeImageInTheCalibrationSlot) {
    run([] {
        FakeEngine engine;
        installFakeEngine(&engine);
        gbIPMode = IPMODE_AUTOCAL;
        gRamPara.activeIndexes = 1;
        gRamPara.imageDim = 1;
        // Both limits are set narrower than the image, a 10 x 10 region here and a window of 20
        // below. Calibration must ignore them and decode all 64 x 48 pixels.
        gRamPara.cfgDb[0].camera.colWidth = 10;
        gRamPara.cfgDb[0].camera.rowDepth = 10;
        TestImage image(64, 48);
        image.info.decodeWin[2] = 20;
        decodeOnce(image);
        ASSERT_EQ(engine.decodes.size(), 1u);
        EXPECT_EQ(engine.decodes[0].slot, ZQ_SLOT_CALIBRATION);
        EXPECT_EQ(engine.decodes[0].width, 64);
        EXPECT_EQ(engine.decodes[0].height, 48);
        EXPECT_EQ(engine.discriminateCalls, 1);
        gbIPMode = IPMODE_NORMAL;
    });
}

}  // namespace
