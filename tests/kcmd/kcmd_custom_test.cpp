// The special K handlers: values checked against each other or the hardware, kept in
// the boot parameters, or in the master-label pool.
#include "kcmd_fixture.h"

namespace kcmdtest {
namespace {

class KCmdSpecialTest : public KCmdTest {
protected:
    std::vector<uint8_t> states_;
    void bootRecording(int model = 1) {
        boot(model);
        static std::vector<uint8_t>* states;
        states = &states_;
        states_.clear();
        gCmdTaskServices.errorHandler = [](uint8_t, uint8_t state) {
            states->push_back(state);
            commandErrorHandler(state);
        };
    }
    uint8_t lastState() const { return states_.empty() ? 0xFF : states_.back(); }
};

TEST_F(KCmdSpecialTest, UsbSettingsAreRefusedOnModel3) {
    run([&] {
        bootRecording(3);
        EXPECT_EQ(exchange("<K149,1,0,en-US,1,1>"), "");
        EXPECT_EQ(lastState(), KERR_SYNTAX);
        EXPECT_EQ(exchange("<K149?>"), "");
        EXPECT_EQ(lastState(), KERR_NONE);   // the query itself was taken...
        EXPECT_EQ(status(), "<?/01>\r\n");   // ...and its refusal shows when it is served
    });
}

TEST_F(KCmdSpecialTest, UndelimitedTriggerCharacters) {
    struct Case {
        const char* send;
        uint8_t state;
        uint8_t value;   // K229 afterwards
    };
    const Case kCases[] = {
        {"<K229,65>", KERR_NONE, 65},
        {"<K229,65>", KERR_TRIGGER_CHAR, 65},   // the value it already has
        {"<K229,60>", KERR_TRIGGER_CHAR, 65},   // "<"
        {"<K229,62>", KERR_TRIGGER_CHAR, 65},   // ">"
        {"<K229,17>", KERR_TRIGGER_CHAR, 65},   // XON
        {"<K229,19>", KERR_TRIGGER_CHAR, 65},   // XOFF
        {"<K229,66>", KERR_NONE, 66},
    };
    run([&] {
        bootRecording();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.send);
            exchange(c.send);
            EXPECT_EQ(lastState(), c.state);
            EXPECT_EQ(gRamPara.startReadChar, c.value);
        }
    });
}

TEST_F(KCmdSpecialTest, MasterLabelDatabase) {
    run([&] {
        bootRecording();
        exchange("<K224,2>");
        // A packed field at an odd offset is compared by value, never bound by reference.
        EXPECT_EQ(uint16_t(gRamPara.masterLabelSlotSize), 1500);
        std::string label(1500, 'x');
        exchange("<K231,1," + label + ">");
        EXPECT_EQ(lastState(), KERR_NONE);
        EXPECT_EQ(uint16_t(gRamPara.masterLabelLength[0]), 1500);
        exchange("<K231,2," + label + "y>");   // one more than the room
        EXPECT_EQ(lastState(), KERR_RANGE);
        EXPECT_EQ(uint16_t(gRamPara.masterLabelLength[1]), 0);
        exchange("<K231,3,x>");
        EXPECT_EQ(lastState(), KERR_RANGE);
        exchange("<K231,2,AB\x01>");
        EXPECT_EQ(exchange("<K231?,2>"), "<K231,2,AB^A>\r\n");
        exchange("<K231h,2,414243>");
        EXPECT_EQ(exchange("<K231?,2>"), "<K231,2,ABC>\r\n");
        std::string both = exchange("<K231?>");
        EXPECT_EQ(both, "<K231,1," + label + ">\r\n<K231,2,ABC>\r\n");   // one reply per label
    });
}

TEST_F(KCmdSpecialTest, SubnetMustBeAnAddress) {
    run([&] {
        bootRecording();
        exchange("<K126,1,192.168.1.2,0.0.0.0>");
        EXPECT_EQ(lastState(), KERR_SYNTAX);
        EXPECT_STREQ(gRamPara.com.subnet, "255.255.254.0");
        EXPECT_STREQ(gRamPara.com.ipAddress, "192.168.1.2");
        exchange("<K126,1,192.168.1.3,255.255.255.0>");
        EXPECT_EQ(lastState(), KERR_NONE);
        EXPECT_STREQ(gRamPara.com.subnet, "255.255.255.0");
    });
}

TEST_F(KCmdSpecialTest, BootParameterFlags) {
    run([&] {
        bootRecording();
        exchange("<K163,1>");
        EXPECT_EQ(lastState(), KERR_NONE);
        EXPECT_EQ(exchange("<K163?>"), "<K163,1>\r\n");
        exchange("<K163,2>");
        EXPECT_EQ(lastState(), KERR_SYNTAX);
        EXPECT_EQ(exchange("<K163?>"), "<K163,1>\r\n");
    });
}

}  // namespace
}  // namespace kcmdtest
