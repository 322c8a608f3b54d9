// Window, exposure, gain, binning, flip and white balance land in the chip's registers
// with the values the drivers compute.
#include <vector>

#include <gtest/gtest.h>

#include <hw/sensors.h>

#include "acquisition/camera_capture.h"
#include "acquisition/sensor.h"
#include "sensor_test_util.h"
#include "vx_test.h"

namespace {

using sensortest::bringUp;

// Asks the driver for windows, exposures, gains and colour settings and checks the numbers that
// arrive in the chip, read with hwSensorPeek past the driver. Settings build on each other:
// inversion and binning change how a later SetSensorWOI places the window, and the window's row
// length and height enter into the exposure calculation. Tests therefore set inversion first, then
// the window, then the exposure. bringUp comes before all of these, as it selects the driver for
// the fitted chip.
class SensorSettingsTest : public vxtest::VirtualClockTest {};

// Joins two neighbouring 8-bit registers of the OV5653, high byte at the lower address. A line
// length of 3252 is held as 0x0C and 0xB4.
uint16_t pairAt(uint16_t high) { return static_cast<uint16_t>((hwSensorPeek(high) << 8) | hwSensorPeek(high + 1)); }

struct Expect {
    uint16_t address;
    uint16_t value;
};

// Uses EXPECT_ so that one wrong register does not hide the others in the list; the address is
// printed in hex to identify it.
void expectRegisters(const std::vector<Expect>& expected) {
    for (const Expect& e : expected) EXPECT_EQ(hwSensorPeek(e.address), e.value) << std::hex << "0x" << e.address;
}

// End registers hold the last pixel, not the one after: 100 + 640 - 1 = 739 and 50 + 480 - 1 =
// 529. Inverted, the window is measured from the opposite corner: 1280 - 100 - 640 = 540 and 960 -
// 50 - 480 = 430. The frame length contains the start row, so it grows when the window moves down.
TEST_F(SensorSettingsTest, Ar0134WindowAndFrameLength) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_AR0134), 0);
        SetImageInvert(0);
        SetSensorWOI(100, 50, 640, 480, 1);
        expectRegisters({{0x3004, 100}, {0x3002, 50}, {0x3008, 739}, {0x3006, 529}, {0x300A, 480 + 50 + 37}});
        SetImageInvert(1);
        SetSensorWOI(100, 50, 640, 480, 1);
        expectRegisters({{0x3004, 540}, {0x3002, 430}, {0x3008, 1179}, {0x3006, 909}, {0x300A, 480 + 430 + 37}});
        EXPECT_EQ(hwSensorPeek(0x3040) & 0xC000, 0xC000);
        // Too wide: refused, nothing written.
        EXPECT_EQ(SetSensorWOI(0, 0, 1281, 480, 1), 0);
        EXPECT_EQ(hwSensorPeek(0x3004), 540);
    });
}

TEST_F(SensorSettingsTest, Ar0134ExposureRowsAndFineClocks) {
    // An exposure is whole rows of 25 us plus a remainder in clocks, 908 to the row. 110 us is 4
    // rows and 10 us, and 10/25 of 908 gives 363. 50 us would be 2 rows but comes out as 3, and
    // 600 us is sent as 23 rows plus 908 clocks in place of 24 rows.
    struct Case { uint32_t us; uint16_t coarse, fine; };
    const Case kCases[] = {
        {100, 4, 0}, {110, 4, 363}, {50, 3, 0}, {10000, 400, 0},
        {600, 23, 908},   // 24 rows with a 960-row window at row 0 is avoided
    };
    runTask(100, [&] {
        ASSERT_NE(bringUp(HW_SENSOR_AR0134), 0);
        SetImageInvert(0);
        SetSensorWOI(0, 0, 1280, 960, 1);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.us);
            // The flag stays set until it is cleared, so it is lowered before each request to show
            // that this very call raised it.
            SetBadFrameFlag(0);
            EXPECT_EQ(SetSensorExposure(c.us), 1);
            EXPECT_EQ(IsBadFrameFlagSet(), 1);
            EXPECT_EQ(hwSensorPeek(0x3012), c.coarse);
            EXPECT_EQ(hwSensorPeek(0x3014), c.fine);
        }
        // The same request again costs nothing and marks no bad frame...
        SetBadFrameFlag(0);
        EXPECT_EQ(SetSensorExposure(600), 0);
        EXPECT_EQ(IsBadFrameFlagSet(), 0);
        // ...except a long AR0134 exposure, which is sent again.
        EXPECT_EQ(SetSensorExposure(80000), 1);
        // Cleared after the first 80 ms request, which changed the exposure. The repeat returns 1
        // because it is written again, yet it leaves the flag down as the value is the same.
        SetBadFrameFlag(0);
        EXPECT_EQ(SetSensorExposure(80000), 1);
        EXPECT_EQ(IsBadFrameFlagSet(), 0);
    });
}

// Follows a percentage to the driver's gain code and then to the register field. The AR0134 has
// codes 0 to 3 in bits 4 and 5, so code 3 reads as 0x30, and 24 and 25 percent lie on either side
// of a step. On the MT9V024 the field is not the code itself: 17 is stored as 32 and 33 as 64.
TEST_F(SensorSettingsTest, GainCodesPerModel) {
    struct Case { int model; int percent; int code; uint16_t address; uint16_t mask; uint16_t value; };
    const Case kCases[] = {
        {HW_SENSOR_AR0134, 24, 0, 0x30B0, 0x30, 0x00},
        {HW_SENSOR_AR0134, 25, 1, 0x30B0, 0x30, 0x10},
        {HW_SENSOR_AR0134, 100, 3, 0x30B0, 0x30, 0x30},
        {HW_SENSOR_MT9V024, 50, 17, 0x35, 0x7F, 32},
        {HW_SENSOR_MT9V024, 100, 33, 0x35, 0x7F, 64},
        {HW_SENSOR_OV5653, 100, 127, 0x350B, 0x7F, 0x7F},
    };
    runTask(100, [&] {
        int fitted = -1;
        for (const Case& c : kCases) {
            SCOPED_TRACE(sensortest::modelName(c.model));
            SCOPED_TRACE(c.percent);
            if (c.model != fitted) {
                fitted = c.model;
                ASSERT_NE(bringUp(fitted), 0);
            }
            EXPECT_EQ(GainPercentToSensorValue(c.percent), c.code);
            SetSensorGain(c.percent == 0 ? 1 : 0);   // a different request first
            SetSensorGain(c.percent);
            EXPECT_EQ(GetSensorGain(), c.percent);
            EXPECT_EQ(hwSensorPeek(c.address) & c.mask, c.value);
        }
    });
}

// The chip counts columns from 1 and rows from 4, so a window at 0, 0 starts at 1, 4. Inverted,
// the start is 752 - 10 - 400 + 1 = 343 and 480 - 20 - 200 + 4 = 264. A narrower window gets more
// horizontal blanking, 323 instead of 61, and sensorInst.hBlank has to match the register.
TEST_F(SensorSettingsTest, Mt9v024WindowBlankingAndShutter) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_MT9V024), 0);
        SetImageInvert(0);
        SetSubSample(0);
        SetSensorWOI(0, 0, 752, 480, 1);
        expectRegisters({{0x01, 1}, {0x02, 4}, {0x04, 752}, {0x03, 480}, {0x05, 61}});
        SetSensorWOI(10, 20, 400, 200, 1);
        expectRegisters({{0x01, 11}, {0x02, 24}, {0x04, 400}, {0x03, 200}, {0x05, 323}});
        EXPECT_EQ(sensorInst.hBlank, 323);
        SetImageInvert(1);
        SetSensorWOI(10, 20, 400, 200, 1);
        expectRegisters({{0x01, 753 - 10 - 400}, {0x02, 484 - 20 - 200}});
        EXPECT_EQ(hwSensorPeek(0x0D) & 0x30, 0x30);

        // 10 ms with 752 + 61 clocks a row: 240,030 clocks, less the 558 of overhead.
        SetImageInvert(0);
        // The full window must be back before the exposure is set, because the row time includes
        // width and blanking. With 813 clocks a row, 239472 / 813 is cut to 294 rows.
        SetSensorWOI(0, 0, 752, 480, 1);
        SetSensorExposure(10000);
        EXPECT_EQ(hwSensorPeek(0x0B), (240030 - 558) / 813);

        // 2 x 2 binning: the window is given in binned pixels.
        SetSubSample(1);
        EXPECT_EQ(hwSensorPeek(0x0D) & 0xF, 0x5);
        EXPECT_EQ(hwSensorPeek(0x72) & 0x10, 0);
        // The request is doubled on its way to the chip: 376 x 240 binned pixels cover 752 x 480
        // real ones. Blanking is 71 here, against 61 for the same area without binning.
        SetSensorWOI(0, 0, 376, 240, 1);
        EXPECT_EQ(GetSensorCols(), 752);
        EXPECT_EQ(GetSensorRows(), 480);
        EXPECT_EQ(hwSensorPeek(0x05), 71);
    });
}

TEST_F(SensorSettingsTest, Ov5653WindowExposureAndWhiteBalance) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_OV5653), 0);
        SetImageInvert(0);
        SetSensorWOI(0, 0, 2592, 1944, 1);
        EXPECT_EQ(pairAt(0x3800), 596);
        EXPECT_EQ(pairAt(0x3802), 12);
        EXPECT_EQ(pairAt(0x3804), 2592);
        EXPECT_EQ(pairAt(0x3806), 1946);
        EXPECT_EQ(pairAt(0x3808), 2592);
        EXPECT_EQ(pairAt(0x380A), 1946);
        EXPECT_EQ(pairAt(0x380C), 3252);
        EXPECT_EQ(pairAt(0x380E), 1968);

        SetSensorExposure(10000);   // sixteenths of a 3252-clock line
        // The 20-bit exposure is spread over three registers, with its top four bits in the low
        // half of 0x3500. The result 3247 is about 203 lines of 16 sixteenths.
        uint32_t e = ((hwSensorPeek(0x3500) & 0xF) << 16) | (hwSensorPeek(0x3501) << 8) | hwSensorPeek(0x3502);
        EXPECT_EQ(e, 3247u);
        EXPECT_EQ(hwSensorPeek(0x3503) & 1, 1);   // manual exposure
        SetSensorExposure(50030);
        // GetSensorExposure returns the time the driver settled on, not the request. A line lasts
        // about 49.3 us, so a frame of 1968 lines gives roughly 97 ms, and the 120 ms request
        // below is limited to 96870 us.
        EXPECT_EQ(GetSensorExposure(), 50052u);
        SetSensorExposure(120000);
        EXPECT_EQ(GetSensorExposure(), 96870u);

        // A percentage becomes 1024 plus 30 for each percent: 0 gives 0x0400, 50 gives 2524 and
        // 100 gives 4024, which is 0x0FB8.
        SetWhiteBalance(0, 0, 100, 50);
        EXPECT_EQ(pairAt(0x3400), 0x0400);
        EXPECT_EQ(pairAt(0x3404), 0x0FB8);
        EXPECT_EQ(pairAt(0x3402), 50 * 30 + 1024);
        EXPECT_EQ(hwSensorPeek(0x3406) & 1, 1);

        SetImageInvert(1);
        EXPECT_EQ(GetRGBformat(), 2);
        EXPECT_EQ(hwSensorPeek(0x3818) & 0xE0, 0xA0);
        EXPECT_EQ(hwSensorPeek(0x3621) & 0x3F, 0x3F);
    });
}

// The window is adjusted in place, with start and size rounded down: 101 to 100, 33 to 32, 203 to
// 200. While auto photometry is on, a width of 400 is raised to 640, and the start moves from 1000
// to 640 so that the window still ends at column 1280.
TEST_F(SensorSettingsTest, AdjustedCaptureWindow) {
    runTask(100, [] {
        ASSERT_NE(bringUp(HW_SENSOR_AR0134), 0);
        SENSOR_WINDOW w{101, 33, 203, 101};
        AdjCameraDimensions(&w, 0);
        EXPECT_EQ(w.x, 100);
        EXPECT_EQ(w.y, 32);
        EXPECT_EQ(w.cols, 200);
        EXPECT_EQ(w.rows, 100);
        SetAutoPhotometry(1, 1);
        SENSOR_WINDOW m{1000, 0, 400, 400};
        AdjCameraDimensions(&m, 0);
        EXPECT_EQ(m.cols, 640);
        EXPECT_EQ(m.x, 640);
        SetAutoPhotometry(0, 1);
    });
}

}  // namespace
