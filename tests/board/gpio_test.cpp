// The GPIO layer against the GPIO bank models: directions and levels, ownership,
// interrupts and their trigger modes.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include <hw/board.h>

#include <intLib.h>

#include "board/gpio.h"
#include "vx_test.h"

namespace {

// Drives the GPIO layer through simulated pads: hwPinDrive changes a level, the layer's interrupt
// service calls the registered handler, and the handler leaves a count or a mark that the test
// waits for. Pin numbers are bank * 32 + bit with banks counted from 1, while the sysGpio calls
// count banks from 0, so GPIO2 bit 7 is pin 71 but bank 1, bit 7. The counters are atomic because
// handlers write them while the test task reads them.
std::atomic<int> hitsA{0};
std::atomic<int> hitsB{0};
// Adds its argument instead of one, so a count of 1 also proves that the registered argument
// reached the handler.
void handlerA(void* arg) { hitsA += static_cast<int>(reinterpret_cast<intptr_t>(arg)); }
void handlerB(void*) { ++hitsB; }

class GpioTest : public vxtest::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The counters are globals and would carry hits over from the previous test.
        hitsA = 0;
        hitsB = 0;
    }
};

TEST_F(GpioTest, DirectionsAndLevels) {
    runTask(100, [&] {
        sysGpioInit();
        struct Case { int pin; int direction; bool output; };
        // Direction 1 makes an input, 0 and 2 an output. Pins 32 and 255 are the two ends of the
        // range: bank index 0 bit 0, and 255 / 32 - 1 = 6 with bit 31.
        const Case kCases[] = {{67, 1, false}, {68, 0, true}, {69, 2, true}, {255, 1, false}, {32, 2, true}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.pin);
            SetPinDirection(c.pin, c.direction);
            EXPECT_EQ(((sysGpioReadDir(c.pin / 32 - 1) >> (c.pin % 32)) & 1u) != 0, c.output);
        }
        SetGpioPin(68);
        EXPECT_EQ(GetPinState(68), 1);
        EXPECT_TRUE(hwPinLevel(68));
        ClrGpioPin(68);
        EXPECT_EQ(GetPinState(68), 0);
        EXPECT_FALSE(hwPinLevel(68));
        hwPinDrive(67, false);   // an input reads its pad
        EXPECT_EQ(GetPinState(67), 0);
        hwPinDrive(67, true);
        EXPECT_EQ(GetPinState(67), 1);
    });
}

// Valid banks are 0 to 6 and valid bits 0 to 31; the refused values lie just outside, and bank 6
// bit 31 is the last one accepted.
TEST_F(GpioTest, BankOperationsCheckTheirRange) {
    runTask(100, [&] {
        sysGpioInit();
        EXPECT_EQ(sysGpioIntEn(7, 0), -1);
        EXPECT_EQ(sysGpioIntEn(0, 32), -1);
        EXPECT_EQ(sysGpioAlloc(-1, 0, "x"), -1);
        EXPECT_EQ(sysGpioSetTriggerLevel(6, 32, 2), -1);
        EXPECT_EQ(sysGpioIntEn(6, 31), 0);
    });
}

TEST_F(GpioTest, SecondClaimFailsAndTheFirstOwnerStays) {
    runTask(100, [&] {
        sysGpioInit();
        const int pin = 2 * 32 + 7;   // GPIO2 bit 7
        SetPinDirection(pin, 1);
        EXPECT_EQ(RegGpioIsr(pin, GPIO_FALLING_EDGE, handlerA, reinterpret_cast<void*>(1), "trigger"), 0);
        // The refused claim must leave handlerA, its argument and the name "trigger" in place,
        // which the listing and the hit counts below confirm.
        EXPECT_EQ(RegGpioIsr(pin, GPIO_RISING_EDGE, handlerB, nullptr, "intruder"), -1);
        testing::internal::CaptureStdout();
        sysGpioShow();
        // The whole output is compared, so only the claimed pin may be listed. It shows both edges
        // although a falling edge was asked for.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "gpio[2] pin[07] attr[both edges sensitive] usage[trigger]\n");
        sysGpioIntEn(1, 7);
        hwPinDrive(pin, false);
        EXPECT_TRUE(waitFor([] { return hitsA.load() == 1; }));
        EXPECT_EQ(hitsB.load(), 0);
        // after its release the pin can be claimed again
        sysGpioFree(1, 7);
        EXPECT_EQ(sysGpioAlloc(1, 7, "next"), 0);
    });
}

TEST_F(GpioTest, RisingEdgeRegistrationFiresOnBothEdges) {
    runTask(100, [&] {
        sysGpioInit();
        const int pin = 4 * 32 + 20;   // GPIO4 bit 20: the start-up both-edge select wins
        SetPinDirection(pin, 1);
        ASSERT_EQ(RegGpioIsr(pin, GPIO_RISING_EDGE, handlerA, reinterpret_cast<void*>(1), "input"), 0);
        EXPECT_EQ(sysGpioGetTriggerLevel(3, 20), GPIO_BOTH_EDGES);
        sysGpioIntEn(3, 20);
        // Each edge is waited for before the next is made; two edges in a row could merge into one
        // pending bit and give a single hit.
        hwPinDrive(pin, false);
        EXPECT_TRUE(waitFor([] { return hitsA.load() == 1; }));
        hwPinDrive(pin, true);
        EXPECT_TRUE(waitFor([] { return hitsA.load() == 2; }));
        EXPECT_EQ(GetGpioIsrState(pin), 0);
    });
}

// On these pins the requested edge stays in force: pin 49 reports a rising edge, while its
// neighbour, bit 16, still has both edges selected.
TEST_F(GpioTest, Gpio1Pins17And18KeepTheirConfiguration) {
    runTask(100, [&] {
        sysGpioInit();
        const int pin = 32 + 17;
        SetPinDirection(pin, 1);
        ASSERT_EQ(RegGpioIsr(pin, GPIO_RISING_EDGE, handlerA, reinterpret_cast<void*>(1), "trigger"), 0);
        EXPECT_EQ(sysGpioGetTriggerLevel(0, 17), GPIO_RISING_EDGE);
        sysGpioIntEn(0, 17);
        hwPinDrive(pin, false);   // falling: no interrupt
        hwPinDrive(pin, true);    // rising
        // The wait accepts more than one hit so that an unwanted one from the falling edge fails
        // the exact check below.
        EXPECT_TRUE(waitFor([] { return hitsA.load() >= 1; }));
        EXPECT_EQ(hitsA.load(), 1);
        EXPECT_EQ(sysGpioGetTriggerLevel(0, 16), GPIO_BOTH_EDGES);
    });
}

// A status bit left set would keep the bank's interrupt asserted, so the service has to clear it
// even when there is no handler to call. The second pin shows that the bank still works
// afterwards.
TEST_F(GpioTest, PendingPinWithoutHandlerIsAcknowledged) {
    runTask(100, [&] {
        sysGpioInit();
        const int lone = 5 * 32 + 3;    // enabled, but nobody installed a handler
        const int owned = 5 * 32 + 9;   // same bank, with a handler
        SetPinDirection(lone, 1);
        SetPinDirection(owned, 1);
        ASSERT_EQ(RegGpioIsr(owned, GPIO_BOTH_EDGES, handlerB, nullptr, "owned"), 0);
        sysGpioIntEn(4, 3);
        sysGpioIntEn(4, 9);
        hwPinDrive(lone, false);
        EXPECT_TRUE(waitFor([&] { return GetGpioIsrState(lone) == 0; }));
        // the bank's interrupt still serves its other pins
        hwPinDrive(owned, false);
        EXPECT_TRUE(waitFor([] { return hitsB.load() == 1; }));
    });
}

void markPin(void* arg) { vxtest::mark(std::to_string(reinterpret_cast<intptr_t>(arg))); }

TEST_F(GpioTest, PendingPinsAreServedInAscendingOrder) {
    runTask(100, [&] {
        sysGpioInit();
        const int high = 3 * 32 + 30, low = 3 * 32 + 2;
        // The higher pin comes first in registering, driving and enabling alike, so the ascending
        // order of the marks can only come from the interrupt service.
        for (int pin : {high, low}) {
            SetPinDirection(pin, 1);
            ASSERT_EQ(RegGpioIsr(pin, GPIO_BOTH_EDGES, markPin, reinterpret_cast<void*>(intptr_t{pin}), "x"), 0);
        }
        hwPinDrive(high, false);   // edges latch while masked
        hwPinDrive(low, false);
        // Both pins have to be enabled before the interrupt runs. Without the lock, pin 126 would
        // be served alone as soon as it was enabled, ahead of pin 98.
        int key = intLock();
        sysGpioIntEn(2, 30);
        sysGpioIntEn(2, 2);
        intUnlock(key);
        EXPECT_TRUE(waitFor([&] { return marks().size() == 2; }));
        EXPECT_EQ(marks(), (vxtest::Marks{std::to_string(low), std::to_string(high)}));
    });
}

TEST_F(GpioTest, DumpShowsDirectionsAndLevels) {
    runTask(100, [&] {
        sysGpioInit();
        SetPinDirection(32 + 1, 2);
        SetGpioPin(32 + 1);
        testing::internal::CaptureStdout();
        imx6GpioDump();
        std::string out = testing::internal::GetCapturedStdout();
        // A result of 0 from rfind means that the output starts with the header line.
        EXPECT_EQ(out.rfind("\n\rGP1        GP2        GP3        GP4        GP5        GP6        GP7\n\r", 0), 0u);
        // "->" marks an output and "<-" an input, followed by the level: GPIO1 bit 1 was set high
        // above, GPIO2 bit 1 was left as an input.
        EXPECT_NE(out.find("\n\r01 -> 1    01 <- 1"), std::string::npos) << out;
        EXPECT_NE(out.find("GPIO_01 = 0x"), std::string::npos);
    });
}

}  // namespace
