// The cached USB function flags against the boot parameters, the serial number for the
// USB descriptors, and the camera-family classification tables.
#include <gtest/gtest.h>

#include "acquisition/board_info.h"
#include "settings/boot_params.h"
#include "settings/bpm_hooks.h"
#include "settings/bpm_record.h"
#include "vx_test.h"

namespace {

// Checks that the USB function flags are a cached copy of bits in the boot parameters, and that
// fixed type numbers classify as expected. The flag test sets one bit at a time, calls
// UpdateUSB_Drivers to refresh the copy, and reads it back through the getters. The classification
// test runs without a kernel task, since it only compares return values against tables.
class UsbFlagsTest : public vxtest::KernelTest {};

TEST_F(UsbFlagsTest, TheFlagsKeepTheValuesOfTheLastRefresh) {
    struct Flag { const char* name; uint32_t bit; int (*get)(); };
    // Despite their Update names, these getters only read the cached copy: the loop calls one
    // after its boot bit has been flipped and still expects the old value.
    const Flag kFlags[] = {
        {"USB", DEVF_USB, CheckUSB_Enabled},        {"ACM", DEVF_USB_ACM, UpdateUSB_ACMDriver},
        {"RNDIS", DEVF_USB_RNDIS, UpdateUSB_RNDISDriver}, {"MSC", DEVF_USB_MSC, UpdateUSB_MSCDriver},
        {"HID", DEVF_HID, UpdateUSB_HIDDriver},     {"KBD", DEVF_KBD, UpdateUSB_KBDDriver},
    };
    runTask(100, [&] {
        gBpmServices = BpmServices{};
        gBpmServices.paramMode = [] { return 2; };
        BPM_SetDevCapsHWModel(0);
        for (const Flag& only : kFlags) {
            SCOPED_TRACE(only.name);
            g_BootParams.devFlags &= ~(DEVF_USB | DEVF_USB_ACM | DEVF_USB_RNDIS | DEVF_USB_MSC | DEVF_HID | DEVF_KBD);
            g_BootParams.devFlags |= only.bit;
            // The refresh returns 1 only in the keyboard round; for the other five bits it returns
            // 0, though their flags are refreshed just the same.
            EXPECT_EQ(UpdateUSB_Drivers(), only.bit == DEVF_KBD ? 1 : 0);
            for (const Flag& f : kFlags) EXPECT_EQ(f.get(), f.bit == only.bit ? 1 : 0) << f.name;
            g_BootParams.devFlags ^= only.bit;   // the boot parameters alone change nothing
            EXPECT_EQ(only.get(), 1);
        }
        g_BootParams.serialNumber = 4027123;
        uint32_t serial = 0;
        GetUSB_SerialNumber(&serial);
        EXPECT_EQ(serial, 4027123u);
    });
}

TEST(CameraTypes, ClassificationByDigitizerDriverAndBoard) {
    struct Digit { int type; int smart, colour, sample; };
    // The rows sit on both sides of each range edge: 4004 is smart and 4005 is not, 4010 to 4014
    // are colour and 4015 is not. A sample size does not imply colour, as type 0 gives 21 with
    // both class flags 0.
    const Digit kDigits[] = {
        {0, 0, 0, 21},       {0x40000000, 0, 0, 21}, {3999, 0, 0, 0},  {4000, 1, 0, 0},   {4004, 1, 0, 0},
        {4005, 0, 0, 0},     {4009, 0, 0, 0},        {4010, 1, 1, 18}, {4014, 1, 1, 18},  {4015, 0, 0, 0},
        {5000, 1, 0, 0},     {5001, 0, 0, 0},        {5002, 1, 0, 0},  {5011, 1, 1, 15},  {6000, 1, 0, 0},
        {6001, 1, 0, 0},     {6011, 1, 1, 18},       {6012, 0, 0, 0},
    };
    for (const Digit& d : kDigits) {
        SCOPED_TRACE(d.type);
        EXPECT_EQ(sysIsSmartCameraByDigit(d.type), d.smart);
        EXPECT_EQ(sysIsColorSmartCameraByDigit(d.type), d.colour);
        EXPECT_EQ(sysIsBayerColorSmartCameraByDigit(d.type), d.colour);
        EXPECT_EQ(sysColorSampleSize(d.type), d.sample);
    }
    for (int t : {9, 10, 11, 12, 13}) EXPECT_EQ(sysIsSmartCameraByDriver(t), t >= 10 && t <= 12 ? 1 : 0) << t;
    // The modulus is shorthand for this list alone: 5000, 6000 and 7000 are smart, while 19, the
    // standard board type below, is not.
    for (int t : {19, 4999, 5000, 6000, 7000, 7001}) EXPECT_EQ(sysIsSmartCameraByBoard(t), t % 1000 == 0 ? 1 : 0) << t;
    EXPECT_EQ(GetStandardDigitType(), 6000);
    EXPECT_EQ(GetStandardOptionDigitType(), 2048);
    EXPECT_EQ(GetStandardDriverType(), 12);
    EXPECT_EQ(GetStandardBoardType(), 19);
    EXPECT_EQ(sysDMAFrameAlignement(), 8);
}

}  // namespace
