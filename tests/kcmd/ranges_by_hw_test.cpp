// Ranges and defaults by hardware: the capture window follows the sensor, the USB
// defaults follow the hardware model, and the image limit caps the rapid count.
#include "kcmd_fixture.h"

#include <fstream>

#include "settings/sys_default.h"

namespace kcmdtest {
namespace {

struct Sensor {
    int cols, rows;
};
Sensor gSensor;

class RangesTest : public KCmdTest {
protected:
    void TearDown() override {
        gKCmdDefaultsIo.sensorMaxRows = nullptr;
        gKCmdDefaultsIo.sensorMaxCols = nullptr;
        KCmdTest::TearDown();
    }
};

TEST_F(RangesTest, WindowRangesFollowTheSensor) {
    const Sensor kSensors[] = {{752, 480}, {1280, 960}, {2592, 1944}};
    for (const Sensor& s : kSensors) {
        SCOPED_TRACE(s.cols);
        run([&] {
            boot();
            gSensor = s;
            gKCmdDefaultsIo.sensorMaxRows = [] { return gSensor.rows; };
            gKCmdDefaultsIo.sensorMaxCols = [] { return gSensor.cols; };
            // a window stored for a larger sensor becomes the whole sensor
            gRamPara.camera.colWidth = 2592;
            gRamPara.camera.rowDepth = 1944;
            UpdateParamDefltAndRangePerHW();
            EXPECT_EQ(gRamPara.camera.colWidth, s.cols);
            EXPECT_EQ(gRamPara.camera.rowDepth, s.rows);
            if (s.cols < 2592) {
                EXPECT_EQ(gRamPara.cfgDb[9].camera.colWidth, s.cols);   // and every entry
            }
            char expected[160];
            snprintf(expected, sizeof expected,
                     "<K516?#,Value 0-%d:Def=0,Value 0-%d:Def=0,Value 3-%d:Def=%d,Value 8-%d:Def=%d>\r\n", s.rows,
                     s.cols, s.rows, s.rows, s.cols, s.cols);
            // K516's fields: Row Pointer, Col Pointer, Row Depth, Col Width
            EXPECT_EQ(exchange("<K516?#>"), expected);
            // a window beyond the sensor is refused and changes nothing
            std::string wide = "<K516,0,0,8," + std::to_string(s.cols + 8) + ">";
            exchange(wide);
            EXPECT_EQ(gRamPara.camera.colWidth, s.cols);
        });
    }
}

TEST_F(RangesTest, UsbDefaultsByHardwareModel) {
    struct Case {
        int model;
        const char* k149;   // HID IN, keyboard IN, culture, VCOM, UART
    };
    const Case kCases[] = {{0, ",0,0,en-US,1,1>"}, {1, ",0,0,en-US,1,0>"}, {2, ",0,0,en-US,0,1>"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.model);
        run([&] {
            boot(c.model);
            EXPECT_EQ(gRamPara.protocol.usbVcomStatus, c.k149[11] - '0');
            EXPECT_EQ(gRamPara.protocol.uartStatus, c.k149[13] - '0');
        });
    }
}

TEST_F(RangesTest, ImageLimitCapsTheRapidCount) {
    run([&] {
        boot();
        gRamPara.rapidCount = 8;
        updateRuntimeMaxImages(5);
        // A packed field at an odd offset is compared by value, never bound by reference.
        EXPECT_EQ(uint16_t(gRamPara.rapidCount), 5);
        gRamPara.rapidCount = 255;
        updateRuntimeMaxImages(5);
        EXPECT_EQ(uint16_t(gRamPara.rapidCount), 255);
    });
}

TEST_F(RangesTest, WindowOfInterestRoundsAndRefuses) {
    run([&] {
        boot();
        exchange("<K516,0,0,100,100>");
        EXPECT_EQ(gRamPara.camera.rowDepth, 96);
        EXPECT_EQ(gRamPara.camera.colWidth, 96);
        exchange("<K516,0,0,8,16>");   // fewer than 256 pixels
        EXPECT_EQ(gRamPara.camera.rowDepth, 96);
        EXPECT_EQ(status(), "<?/01>\r\n");
    });
}

// The settings description file is written from the table's customer rows.
TEST_F(RangesTest, SystemConfigurationFileComesFromTheTable) {
    run([&] {
        boot();
        ASSERT_EQ(CreateCustCmdXmlFile("/sd0:0/Config/sysdflt.cfg"), 0);
        std::ifstream in(root_ / "sd0" / "Config" / "sysdflt.cfg");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("trig_mode"), std::string::npos);
        EXPECT_NE(text.find("rapid_count"), std::string::npos);
    });
}

}  // namespace
}  // namespace kcmdtest
