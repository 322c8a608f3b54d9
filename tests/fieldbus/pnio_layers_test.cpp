// The PROFINET device's layers one by one: the OS layer's queues, timers, memory and
// buffers; the board port's frame filter, MAC and blink; the non-volatile data and its
// file; the slot mapping of the industrial-IO data model; PROFIenergy; the firmware
// download's checks; the fatal log.
#include <arpa/inet.h>
#include <taskLib.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vx/io.h>

#include "fieldbus/industrial_io.h"
#include "fieldbus/pnio_app.h"
#include "fieldbus/pnio_board.h"
#include "fieldbus/pnio_nvdata.h"
#include "fieldbus/pnio_os.h"
#include "hostports/host_ports.h"
#include "runtime/process_task.h"
#include "settings/boot_params.h"
#include "settings/bpm_hooks.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"
#include "fieldbus_test_support.h"
#include "vx_test.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Reads four bytes as a little-endian word. The top byte is widened to uint32_t before its shift,
// because a byte of 0x80 or more shifted by 24 would not fit a signed int. There is no bounds
// check: the caller must know that at + 3 lies inside b.
uint32_t u32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Returns a subslot's image cut to the length pnio_SlotImage reports, so the tests can check
// size() as well as the content. The 500 bytes of room exceed the longest image expected here,
// 456.
Bytes slot(uint32_t subslot) {
    Bytes b(500);
    b.resize(pnio_SlotImage(subslot, b.data(), static_cast<uint32_t>(b.size())));
    return b;
}

// The SD card as a temporary folder; OsInit (with the non-volatile data) when asked.
class PnioLayerTest : public fbtest::SdCardTest {
protected:
    // Runs the body in a kernel task, after the card is mounted and, unless switched off, OsInit
    // has run. An ASSERT inside the lambda leaves just the lambda, so a failed mount or OsInit
    // skips the body instead of running it half prepared.
    void run(const std::function<void()>& body, bool osInit = true) {
        runTask(100, [&] {
            ASSERT_TRUE(mountCard());
            if (osInit) {
                ASSERT_EQ(OsInit(), 1u);
            }
            body();
        });
    }
    std::string file(const char* name) { return cardFile(name); }
};

class PnioVirtualClockTest : public PnioLayerTest {
protected:
    // The timer and blink tests compare exact or nearly exact counts after fixed delays, so they
    // run on the kernel's virtual clock.
    VxKernelConfig kernelConfig() override {
        VxKernelConfig c;
        c.virtualClock = true;
        return c;
    }
};

// ---- OS layer ----------------------------------------------------------------------------------------

TEST_F(PnioLayerTest, AQueueHolding325MessagesTakesNoMore) {
    run([] {
        // Static because a lambda converted to a plain function pointer cannot capture. The
        // semaphore is created empty and is not given in this test, so the thread below reads none
        // of its messages and its queue can fill up.
        static SEM_ID never;
        never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        uint32_t id = 0;
        ASSERT_EQ(OsCreateThread(+[] { semTake(never, WAIT_FOREVER); }, "t_full", 90, &id), 1u);
        // The messages are bare numbers cast to pointers. Starting at i + 1 keeps them non-null,
        // and a refusal before the 325th stops the test with its index.
        for (int i = 0; i < 325; ++i) ASSERT_EQ(OsSendMessage(id, reinterpret_cast<void*>(i + 1), 0), 1u) << i;
        EXPECT_EQ(OsSendMessage(id, reinterpret_cast<void*>(1), 0), 0u);
        EXPECT_EQ(OsSendMessage(77, nullptr, 0), 0u);   // no such thread
        // Messages and the extended form carry pointers whole.
        uint32_t reader = 0;
        // Zero means that nothing has arrived yet. It is atomic because the reader thread writes
        // it while the test's task polls it.
        static std::atomic<uintptr_t> got{0};
        ASSERT_EQ(OsCreateThread(+[] {
                      OsWaitOnEnable();
                      uintptr_t a = 0, b = 0;
                      OsReadMessageBlockedX(&a, &b, OsGetThreadId());
                      // The exclusive-or folds both values into one number, so a cut in either one
                      // shows: 0x123456789ABC ^ 0x0F is 0x123456789AB3.
                      got = a ^ b;
                  },
                                 "t_reader", 90, &reader),
                  1u);
        ASSERT_EQ(OsStartThread(reader), 1u);
        // Wider than 32 bits on purpose: a queue entry that kept just the low word would deliver
        // 0x56789ABC.
        uintptr_t wide = static_cast<uintptr_t>(0x123456789ABCull);
        ASSERT_EQ(OsSendMessageX(reader, wide, 0x0F, 0), 1u);
        EXPECT_TRUE(waitFor([] { return got != 0; }));
        EXPECT_EQ(got, wide ^ 0x0F);
    });
}

TEST_F(PnioVirtualClockTest, TimersFireByTheirTimeBaseAndRefuseWrongUse) {
    run([] {
        // The callbacks are plain function pointers and cannot capture, so their counters have
        // static storage.
        static std::atomic<int> oneShot{0}, cyclic{0};
        uint16_t a = 0, b = 0;
        ASSERT_EQ(OsAllocTimer(&a, OS_TIMER_ONESHOT, OS_TIMER_BASE_1MS, +[](uint16_t, uint32_t) { ++oneShot; }), 1u);
        ASSERT_EQ(OsAllocTimer(&b, OS_TIMER_CYCLIC, OS_TIMER_BASE_100MS, +[](uint16_t, uint32_t) { ++cyclic; }), 1u);
        uint16_t bad;
        // An unknown timer type and, in the next call, an unknown time base are both refused with
        // 134, each with the other argument valid.
        EXPECT_EQ(OsAllocTimer(&bad, 3, OS_TIMER_BASE_1MS, nullptr), 134u);
        EXPECT_EQ(OsAllocTimer(&bad, OS_TIMER_CYCLIC, 8, nullptr), 134u);
        ASSERT_EQ(OsStartTimer(a, 0, 0), 1u);   // time 0: after one tick
        taskDelay(2);
        EXPECT_EQ(oneShot, 1);
        ASSERT_EQ(OsStartTimer(b, 7, 5), 1u);   // 5 x 100 ms
        EXPECT_EQ(OsFreeTimer(b), 0xA1u);       // a running timer is kept
        // With a period of 500 ms the timer expires at 500, 1000, 1500 and 2000. The extra 50 puts
        // the check well between the fourth expiry and the fifth.
        taskDelay(2050);
        EXPECT_EQ(cyclic, 4);
        EXPECT_EQ(OsStopTimer(b), 1u);
        // Stopping a timer that no longer runs is reported with a code of its own, 11, and not as
        // success.
        EXPECT_EQ(OsStopTimer(b), 11u);
        // Long enough for two more periods, so an expiry that survived the stop would raise the
        // count.
        taskDelay(1000);
        EXPECT_EQ(cyclic, 4);
        EXPECT_EQ(OsFreeTimer(b), 1u);
    });
}

TEST_F(PnioLayerTest, MemoryBuffersAndLogGlue) {
    run([] {
        // Starts non-null, so the null check after the zero-length request proves that a refused
        // allocation clears the caller's pointer.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(OsAllocFX(&p, 0, 0), 0u);
        EXPECT_EQ(p, nullptr);
        ASSERT_EQ(OsAlloc(&p, 0x5A, 100), 1u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        // Index 99 is the last of the 100 bytes, so the fill value has to reach the end of the
        // block.
        EXPECT_EQ(static_cast<uint8_t*>(p)[99], 0x5A);
        EXPECT_EQ(OsFree(p), 1u);
        EXPECT_EQ(OsFree(nullptr), 1u);

        OsInitCircBuf();
        for (uint32_t v = 1; v <= 100; ++v) OsSetEntryCircBufX(3, v);   // the write index wraps to 0
        EXPECT_EQ(OsGetLastEntryCircBuf(3), 100u);
        EXPECT_EQ(OsGetMaxValCircBuf(3), 100u);
        EXPECT_EQ(OsGetMinValCircBuf(3), 1u);
        // The argument -1 names no single buffer, yet buffer 3 is reset by it: its maximum falls
        // from 100 to 0.
        OsResetMaxMinCircBuf(-1);
        EXPECT_EQ(OsGetMaxValCircBuf(3), 0u);

        // Pairs of pack id and expected result. The ids are not contiguous: 17 and 37 have results
        // of their own, while 20 between them gives 99, the same as id 0.
        const uint32_t kPacks[][2] = {{16, 5}, {17, 1}, {20, 99}, {37, 16}, {64, 7}, {0, 99}};
        for (const auto& k : kPacks) EXPECT_EQ(DecodePackId(k[0]), k[1]) << k[0];
        EXPECT_EQ(OsHtonl(0x11223344), 0x44332211u);
        EXPECT_EQ(OsNtohs(0x1122), 0x2211);
    });
}

// ---- board port ----------------------------------------------------------------------------------------

Bytes ether(uint16_t type, const Bytes& payload, bool vlan = false) {
    // Builds an Ethernet frame: destination, source, an optional 802.1Q tag, the type in network
    // order and the payload. The tag moves the type from offset 12 to 16, so a filter that reads a
    // fixed offset would see 0x8100 instead. Short frames are padded with zeros to 60 bytes, the
    // Ethernet minimum without the check sequence.
    Bytes f;
    for (uint8_t b : {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2}) f.push_back(b);
    if (vlan)
        for (uint8_t b : {0x81, 0x00, 0xC0, 0x00}) f.push_back(b);
    f.push_back(static_cast<uint8_t>(type >> 8));
    f.push_back(static_cast<uint8_t>(type));
    for (uint8_t b : payload) f.push_back(b);
    while (f.size() < 60) f.push_back(0);
    return f;
}

// Makes a 20-byte IPv4 header (0x45 is version 4 with five header words) followed by 8 bytes for
// the transport header. The destination port sits at offset 20 + 2, for UDP and TCP alike; port
// 161 is stored as 0x00, 0xA1. The checksums and addresses stay zero.
Bytes ipv4(uint8_t protocol, uint16_t port) {
    Bytes ip(28, 0);
    ip[0] = 0x45;
    ip[3] = 28;
    ip[9] = protocol;
    ip[22] = static_cast<uint8_t>(port >> 8);
    ip[23] = static_cast<uint8_t>(port);
    return ip;
}

TEST_F(PnioLayerTest, FrameFilterGivesTheStackItsFramesAndTheIpStackTheRest) {
    run([] {
        ENIC_Open(nullptr, 1536);
        ENIC_Setup(nullptr);
        ENIC_Enable(nullptr);
        struct Case {
            const char* what;
            Bytes frame;
            uint32_t result;   // 0 PROFINET only, 1 the IP stack (too)
            bool copied;
        };
        // The result and the copy are independent: ARP is copied and also passed on, while SNMP
        // traps are passed on without a copy. The TCP case uses the same port number as the RPC
        // case, so the protocol byte has to decide. Type 0x0026 is below 0x0600 and therefore a
        // length, here 38, and no protocol type.
        const Case kCases[] = {
            {"RT or DCP", ether(0x8892, {0xFE, 0xFE}), 0, true},
            {"VLAN-tagged PROFINET", ether(0x8892, {0xC0, 0x01}, true), 0, true},
            {"LLDP", ether(0x88CC, {0x02, 0x07}), 0, true},
            {"ARP: both stacks", ether(0x0806, Bytes(28, 0)), 1, true},
            {"the RPC port", ether(0x0800, ipv4(17, 0x8894)), 0, true},
            {"SNMP", ether(0x0800, ipv4(17, 161)), 0, true},
            {"SNMP traps", ether(0x0800, ipv4(17, 162)), 1, false},
            {"a dynamic port the stack has not open", ether(0x0800, ipv4(17, 0xC100)), 1, false},
            {"port 49496", ether(0x0800, ipv4(17, 49496)), 1, false},
            {"TCP", ether(0x0800, ipv4(6, 0x8894)), 1, false},
            {"an IEEE 802.3 length", ether(0x0026, Bytes(38, 0)), 1, false},
            {"IPv6", ether(0x86DD, Bytes(40, 0)), 1, false},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            // The counter runs on through the cases, so each one compares the difference across
            // its own call.
            uint32_t before = ENIC_GetState().produced;
            EXPECT_EQ(ENIC_RecDataX(c.frame.data(), static_cast<uint32_t>(c.frame.size()), 1), c.result);
            EXPECT_EQ(ENIC_GetState().produced - before, c.copied ? 1u : 0u);
        }
        // While the adapter is off only PROFINET's own frames are dropped.
        ENIC_Disable(nullptr);
        // One frame for each outcome with the adapter off. The IP and ARP frames still return 1
        // and stay with the IP stack, the PROFINET frame returns 0, and none of the three is
        // copied, not even the ARP frame that was copied before.
        Bytes ip = ether(0x0800, ipv4(17, 162)), pn = ether(0x8892, {0xFE, 0xFE}), arp = ether(0x0806, Bytes(28, 0));
        uint32_t before = ENIC_GetState().produced;
        EXPECT_EQ(ENIC_RecDataX(ip.data(), static_cast<uint32_t>(ip.size()), 1), 1u);
        EXPECT_EQ(ENIC_RecDataX(arp.data(), static_cast<uint32_t>(arp.size()), 1), 1u);
        EXPECT_EQ(ENIC_RecDataX(pn.data(), static_cast<uint32_t>(pn.size()), 1), 0u);
        EXPECT_EQ(ENIC_GetState().produced, before);
    });
}

TEST_F(PnioLayerTest, PortMacAddressAddsThePortToTheLastTwoBytes) {
    run([] {
        uint8_t mac[6], port[6];
        Bsp_GetMacAddr(mac);
        Bsp_GetPortMacAddr(port, 1);
        // The two bytes are added as one 16-bit number, so 0x00FF becomes 0x0100. A carry out of
        // them is dropped, which is why the first four bytes must equal the device's address in
        // every case.
        uint16_t low = static_cast<uint16_t>(((mac[4] << 8) | mac[5]) + 1);   // 0xFFFF wraps to 0
        EXPECT_EQ(std::memcmp(port, mac, 4), 0);
        EXPECT_EQ(port[4], low >> 8);
        EXPECT_EQ(port[5], low & 0xFF);
        uint32_t state = 0, mode = 0, second = 0;
        Bsp_GetPDevLinkState(1, &state);
        Bsp_GetPDevLinkMode(1, &mode, &second);
        EXPECT_EQ(state, 1u);
        EXPECT_EQ(mode, 2u);
        EXPECT_EQ(Bsp_EbSetLed(5, 1), 0x1003u);
        EXPECT_EQ(Bsp_EbSetLed(17, 1), 1u);
    });
}

TEST_F(PnioVirtualClockTest, IdentifyBlinkTogglesEvery500msByTheFrequencyAndTakesZero) {
    run([] {
        struct Case {
            uint32_t frequency;
            int toggles;   // in 2 s
        };
        // The division is a whole-number one: frequency 2 gives 5 / 2 = 2 steps, a toggle each 200
        // ms and 10 in 2 s. Frequency 10 would give 0 steps and is held at one step, so 20
        // toggles. Frequency 0 behaves like 1 instead of dividing by zero.
        const Case kCases[] = {{1, 4}, {2, 10}, {10, 20}, {0, 4}};   // 5 / f steps of 100 ms
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.frequency);
            BspLed_StartLedBlink(c.frequency);
            int toggles = 0;
            // Read after the start, so a level set by the start call itself is not counted as a
            // toggle.
            uint32_t last = led_state;
            // Sampling each 10 ticks is much finer than the shortest step of 100 ms, so two
            // toggles cannot fall between two samples and hide each other.
            for (int t = 0; t < 2000; t += 10) {
                taskDelay(10);
                if (led_state != last) ++toggles;
                last = led_state;
            }
            BspLed_StopLedBlink();
            // One toggle of tolerance, since a change may fall on either side of the window's end.
            EXPECT_NEAR(toggles, c.toggles, 1);
            EXPECT_EQ(led_state, 0u);
        }
    });
}

// ---- non-volatile data ------------------------------------------------------------------------------------

TEST_F(PnioLayerTest, FirstStartWritesADefaultFileAndTheSameChangeIsWrittenOnce) {
    PNIO_NV_IMAGE zero{};
    EXPECT_EQ(NvDataChecksum(reinterpret_cast<const uint8_t*>(&zero)), 0xFFFFFFFFu);
    run([this] {
        // After the first start the file is all zeros, while the image in memory already has its
        // version and checksum. A reader of the file must therefore not expect a valid image
        // before the first real change is stored.
        EXPECT_EQ(file("profiparams.bin"), std::string(PNIO_NV_SIZE, '\0'));
        EXPECT_EQ(g_InitNoNVData, 0u);
        PNIO_NV_IMAGE i;
        NvDataGetImage(&i);
        EXPECT_EQ(i.version, PNIO_NV_VERSION);
        // The stored checksum does not disturb its own calculation: recomputing it over the image
        // with the field filled in gives the same value.
        EXPECT_EQ(i.checksum, NvDataChecksum(reinterpret_cast<const uint8_t*>(&i)));
        // The two sides of the length limit for item 1: 256 bytes are taken, 257 are refused.
        std::string longest(256, 'a'), tooLong(257, 'a');
        EXPECT_EQ(Bsp_nv_data_store(1, longest.data(), 256), 1u);
        // The store returns before the card is written, so the test polls. Item 1's text lies at
        // byte 988 of the file.
        EXPECT_TRUE(waitFor([&] { return file("profiparams.bin").compare(988, 256, longest) == 0; }));
        std::string written = file("profiparams.bin");
        EXPECT_EQ(Bsp_nv_data_store(1, tooLong.data(), 257), 0u);
        // An equal image is not handed to the writer again: the backup stays the copy
        // taken before the last real change.
        std::string backup = file("profiparams.bak");
        // Storing an equal value still answers 1: the caller cannot tell from the result whether a
        // write followed.
        EXPECT_EQ(Bsp_nv_data_store(1, longest.data(), 256), 1u);
        // Leaves time for a write that must not come. Without the delay the comparisons could pass
        // just because the writer had not run yet.
        taskDelay(200);
        EXPECT_EQ(file("profiparams.bak"), backup);
        EXPECT_EQ(file("profiparams.bin"), written);
        // The SNMP texts: length 0 stores the OEM default.
        EXPECT_EQ(Bsp_nv_data_store(8, nullptr, 0), 1u);
        void* data = nullptr;
        uint32_t length = 0;
        // Restore hands out a buffer and its length. The caller has to give the buffer back
        // through Bsp_nv_data_memfree once it has used the text.
        ASSERT_EQ(Bsp_nv_data_restore(8, &data, &length), 1u);
        EXPECT_EQ(std::string(static_cast<char*>(data), length), getDeviceDDSnmpSysDesc());
        Bsp_nv_data_memfree(data);
        EXPECT_EQ(Bsp_nv_data_restore(12, &data, &length), 0u);
        EXPECT_EQ(Bsp_nv_data_store(0, "123456", 6), 0u);   // the MAC goes another way
    });
}

TEST_F(PnioLayerTest, ABackupRestoresAMissingFileAndAFormerVersionIsReplacedByDefaults) {
    // A valid image with a station name, only as the backup.
    PNIO_NV_IMAGE i{};
    i.version = PNIO_NV_VERSION;
    i.stationName.length = 5;
    std::memcpy(i.stationName.text, "cell9", 5);
    // Computed last, because it covers the version and the station name set above.
    i.checksum = NvDataChecksum(reinterpret_cast<const uint8_t*>(&i));
    // Written before run(), since OsInit inside it loads the non-volatile data and has to find the
    // backup with no main file beside it.
    std::ofstream(dir + "/Config/profiparams.bak", std::ios::binary).write(reinterpret_cast<char*>(&i), sizeof i);
    run([this, i] {
        EXPECT_EQ(g_RestoredFromBackup, 1u);
        // The main file is made again byte for byte from the backup, not just loaded into memory.
        EXPECT_EQ(file("profiparams.bin"), std::string(reinterpret_cast<const char*>(&i), sizeof i));
        PNIO_NV_IMAGE now;
        NvDataGetImage(&now);
        EXPECT_EQ(std::string(now.stationName.text, now.stationName.length), "cell9");
    });
}

TEST_F(PnioLayerTest, AFailedFileWriteLeavesTheOldFileWhole) {
    run([this] {
        std::string before = file("profiparams.bin");
        // A directory under the temporary name makes opening it for writing fail. That the old
        // file survives shows the order of steps: the new content goes to the temporary name
        // first, and the real file is replaced only after that has worked.
        fs::create_directories(dir + "/Config/profiparams.bi$");   // the temporary name cannot be written
        uint8_t image[PNIO_NV_SIZE];
        std::memset(image, 0x77, sizeof image);
        EXPECT_EQ(OsSaveProfinetDataFileToFlash(image, sizeof image), 0u);
        EXPECT_EQ(file("profiparams.bin"), before);
        fs::remove(dir + "/Config/profiparams.bi$");
        EXPECT_EQ(OsSaveProfinetDataFileToFlash(image, sizeof image), 1u);
        EXPECT_EQ(file("profiparams.bin"), std::string(PNIO_NV_SIZE, 0x77));
        // After a successful save the temporary name is gone again, so no leftover stands in the
        // way of the next one.
        EXPECT_FALSE(fs::exists(dir + "/Config/profiparams.bi$"));
    });
}

TEST_F(PnioLayerTest, ResetToFactoryKeepsIdentificationByOptionAndNeverTheReadersAddress) {
    run([] {
        gbSystemStart = 0;
        BPM_SetUseDHCP(0);
        BPM_SetStaticIP(inet_addr("10.9.8.7"));
        // Nine bytes are the eight characters and the terminating zero, which the string
        // comparison at the end relies on.
        std::memcpy(gRamPara.com.ipAddress, "10.9.8.7", 9);
        // The field is 54 characters long without a terminator, so it is compared by length
        // further down.
        std::string tag(54, 'T');
        ASSERT_EQ(Bsp_nv_data_store(4, tag.data(), 54), 1u);
        struct Case {
            uint32_t option;
            uint32_t result;
            std::string im1;
        };
        // Option 7 is refused with 0 and leaves the tag as it was. Option 0 comes last because it
        // overwrites the tag with blanks, after which the other cases would have nothing to keep.
        const Case kCases[] = {{2, 1, tag}, {7, 0, tag}, {0, 1, std::string(54, ' ')}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.option);
            EXPECT_EQ(Bsp_nv_data_clear(c.option), c.result);
            PNIO_NV_IMAGE i;
            NvDataGetImage(&i);
            EXPECT_EQ(std::string(i.im1TagFunction, 54), c.im1);
            EXPECT_EQ(i.ipAddr, 0u);
        }
        // PROFINET's zero suite (reset, or a remanent suite dropped) leaves the reader's
        // saved address and settings alone.
        const uint32_t zero[3] = {0, 0, 0};
        EXPECT_EQ(Bsp_nv_data_store(2, zero, sizeof zero), 1u);
        EXPECT_EQ(BPM_GetStaticIP(), inet_addr("10.9.8.7"));
        EXPECT_STREQ(gRamPara.com.ipAddress, "10.9.8.7");
    });
}

// ---- slot mapping --------------------------------------------------------------------------------------------

class PnioSlotTest : public PnioLayerTest {
protected:
    // One reader cycle: the reports are formatted first, then copied into the input slots. The
    // order matters, as slot() shows what the last update put there and not the reports
    // themselves.
    static void cycle(const std::vector<std::string>& texts) {
        fbtest::formatCycle(texts);
        pnio_UpdateInputSlots();
    }
    // Creates the modules and sets a known start, PROFINET on and byte swap off, since one test
    // turns the swap on and does not turn it back. OsInit is left out.
    void slots(const std::function<void()>& body) {
        run(
            [&] {
                pnio_CreateModules();
                BPM_SetPNIOEnable(1);
                BPM_SetPNIOByteSwap(0);
                body();
            },
            false);
    }
};

TEST_F(PnioSlotTest, TextsAreCutToEachSubslotWithTheirFullLength) {
    slots([] {
        EXPECT_EQ(slot(4), Bytes(4, 0));   // zeros before the first update
        std::string text;
        // The repeating alphabet gives neighbouring positions different letters, so text copied
        // from a slightly wrong offset is noticed.
        for (int i = 0; i < 300; ++i) text += static_cast<char>('A' + i % 26);
        cycle({text});
        EXPECT_EQ(u32(slot(4), 0), 1u);
        EXPECT_EQ(slot(4), slot(12));
        // Two layouts are covered. Subslots 5 and 17 hold a 4-byte length and then 64 or 128 bytes
        // of text. Subslots 23 and 29 have a 20-byte header with the length at offset 16, followed
        // by 184 or 436 bytes. The length tells the full 300 even where the text is cut, so a
        // controller can detect the cut.
        Bytes s5 = slot(5), s17 = slot(17), s23 = slot(23), s29 = slot(29);
        ASSERT_EQ(s5.size(), 68u);
        EXPECT_EQ(u32(s5, 0), 300u);
        EXPECT_EQ(std::string(s5.begin() + 4, s5.end()), text.substr(0, 64));
        ASSERT_EQ(s17.size(), 132u);
        EXPECT_EQ(u32(s17, 0), 300u);
        EXPECT_EQ(std::string(s17.begin() + 4, s17.end()), text.substr(0, 128));
        ASSERT_EQ(s23.size(), 204u);
        EXPECT_EQ(u32(s23, 16), 300u);
        EXPECT_EQ(std::string(s23.begin() + 20, s23.end()), text.substr(0, 184));
        ASSERT_EQ(s29.size(), 456u);
        // Here the whole text fits: 300 characters after the 20-byte header end at 320, well
        // inside the 456 bytes.
        EXPECT_EQ(std::string(s29.begin() + 20, s29.begin() + 320), text);
        // With the byte swap on, texts swap byte pairs and counters do not.
        BPM_SetPNIOByteSwap(1);
        cycle({"ABCD"});
        Bytes swapped = slot(5);
        EXPECT_EQ(u32(swapped, 0), 4u);
        EXPECT_EQ(std::string(swapped.begin() + 4, swapped.begin() + 8), "BADC");
        EXPECT_EQ(u32(slot(4), 0), 2u);
    });
}

TEST_F(PnioSlotTest, MultiReportAreaKeepsItsOffsetTableAndStopsAtItsEnd) {
    slots([] {
        cycle({});
        EXPECT_EQ(slot(44), Bytes(456, 0));
        EXPECT_EQ(u32(slot(5), 0), 0u);
        std::vector<std::string> texts;
        for (int i = 0; i < 30; ++i) texts.push_back(std::string(20, static_cast<char>('a' + i % 26)));
        cycle(texts);
        Bytes area = slot(44);
        ASSERT_EQ(area.size(), 456u);
        // The table takes 120 bytes, room for 30 offsets, and each report takes 40: a 20-byte
        // header and 20 characters. Report 7 fills 400 to 440 and is the last whole one; report 8
        // starts at 440 and has just 16 bytes left. Entry 9 still holds 480, past the end, so an
        // offset must be checked against the area's size before use. The entries after it stay 0.
        for (uint32_t i = 0; i <= 9; ++i) EXPECT_EQ(u32(area, 4 * i), 120 + 40 * i) << i;   // 10th passes 456
        EXPECT_EQ(u32(area, 40), 0u);
        EXPECT_EQ(u32(area, 120 + 16), 20u);   // report 0's text length, then its text
        EXPECT_EQ(std::string(area.begin() + 140, area.begin() + 160), texts[0]);
        EXPECT_EQ(std::string(area.begin() + 420, area.begin() + 440), texts[7]);
        Bytes counts = slot(43);
        ASSERT_EQ(counts.size(), 8u);
        // The count covers the 30 reports of the cycle, although just eight fit whole into the
        // area.
        EXPECT_EQ(counts[7], 30);   // total decode reports
    });
}

TEST_F(PnioSlotTest, OutputWordsActOnceOnAChangeAndEcho) {
    slots([] {
        auto write = [](uint32_t subslot, uint32_t word) {
            uint8_t b[4];
            std::memcpy(b, &word, 4);
            pnio_WriteToSlot(2, subslot, b, 4);
        };
        // The word comes back in subslots 1 and 6 straight after the write, without an input
        // update in between.
        write(45, 0xCAFE);
        EXPECT_EQ(u32(slot(1), 0), 0xCAFEu);
        EXPECT_EQ(u32(slot(6), 0), 0xCAFEu);
        // Bit 0x8 of the output commands resets the text channel's error, once per change.
        gPort[ETH_IP_PORT_1].bErrorState = 3;
        write(48, 0x8);
        EXPECT_EQ(gPort[ETH_IP_PORT_1].bErrorState, 0);
        gPort[ETH_IP_PORT_1].bErrorState = 3;
        // The same word again is no change, so the error set by hand must stay. Writing 0 next
        // makes the following 0x8 a change, and the reset works once more.
        write(48, 0x8);
        EXPECT_EQ(gPort[ETH_IP_PORT_1].bErrorState, 3);
        write(48, 0);
        write(48, 0x8);
        EXPECT_EQ(gPort[ETH_IP_PORT_1].bErrorState, 0);
        // Slot 0 and other slots change nothing.
        write(45, 0);
        uint8_t b[4] = {1, 2, 3, 4};
        // Subslot 45 was set to 0 just before, so bytes 1 to 4 wrongly accepted from slot 0 would
        // show in the echo.
        pnio_WriteToSlot(0, 45, b, 4);
        EXPECT_EQ(u32(slot(1), 0), 0u);
        uint8_t buffer[8];
        std::memset(buffer, 0x11, sizeof buffer);
        // A read from slot 0 leaves the caller's buffer untouched, so a caller must not take its
        // content for slot data.
        pnio_ReadFromSlot(0, 1, buffer, sizeof buffer);
        EXPECT_EQ(buffer[0], 0x11);
    });
}

TEST_F(PnioSlotTest, AnOutputActionWaitingForTheProcessQueueDoesNotHoldTheImageLock) {
    slots([] {
        char error[64];
        ASSERT_EQ(InitProcess_OS(error), 0);
        // The queue is full and its task does not run: a request waits for room.
        PROCESS_REQ r{PRC_DIAG_TICK, 0};
        for (UNSIGNED i = 0; i < PROCESS_QUEUE_REQS; ++i) ASSERT_EQ(qSend(&que_process, &r, PROCESS_REQ_WORDS), 1);
        static std::atomic<bool> done{false};
        spawn("tIoXch", 90, [] {
            uint8_t on[4] = {1, 0, 0, 0};
            pnio_WriteToSlot(2, 47, on, 4);   // output 1 on: a process request
            done = true;
        });
        // Gives the writer time to reach the full queue. That it is not done shows it is waiting
        // there while the next update runs.
        taskDelay(5);
        EXPECT_FALSE(done);
        // The reader's end-of-cycle update (it holds the process mutex then) goes on.
        cycle({"x"});
        EXPECT_EQ(u32(slot(4), 0), 1u);
        PROCESS_REQ got;
        // Taking one request out makes room for one, which lets the waiting write finish. It has
        // to finish before the test ends, since it uses the queue.
        qReceive(&que_process, &got, PROCESS_REQ_WORDS, nullptr, 0);
        EXPECT_TRUE(waitFor([] { return done.load(); }));
    });
}

// ---- records, PROFIenergy ----------------------------------------------------------------------------------

Bytes peRequest(uint8_t service, uint8_t modifier, uint8_t identifier, uint16_t blockLength, const Bytes& data = {}) {
    Bytes r(10 + data.size());
    // The block length is stored high byte first and counts what follows its own field: a start
    // pause of 10 + 4 bytes has length 10. It is passed in rather than calculated, so that a test
    // can send a wrong one. The byte 0x42 is the request reference that answers repeat.
    const uint8_t head[10] = {0x08, 0x00, static_cast<uint8_t>(blockLength >> 8), static_cast<uint8_t>(blockLength),
                              1, 0, service, 0x42, modifier, identifier};
    for (size_t i = 0; i < r.size(); ++i) r[i] = i < 10 ? head[i] : data[i - 10];
    return r;
}

// The response stays empty when the write was refused, or when no answer could be read.
struct PeAnswer {
    uint8_t error[4];
    Bytes response;
};

// A full exchange on record 0x80A0: the request is written, then its answer is read from the same
// record. Reading also uses up the pending answer, so the next request starts with none waiting.
PeAnswer pe(const Bytes& request, uint32_t slotNumber = 1) {
    PNIO_DEV_ADDR a{slotNumber, 1};
    PNIO_ERR_STAT e{};
    PeAnswer out{};
    PNIO_cbf_rec_write(1, 0, 1, 1, 1, &a, 0x80A0, static_cast<uint32_t>(request.size()), request.data(), &e);
    std::memcpy(out.error, &e, 4);
    if (e.ErrCode) return out;
    uint8_t buffer[64];
    // In and out: the buffer's size on the way in, the length of the answer on the way out.
    uint32_t length = sizeof buffer;
    if (PNIO_cbf_rec_read(1, 0, 1, 1, 1, &a, 0x80A0, &length, buffer, &e)) out.response.assign(buffer, buffer + length);
    return out;
}

// Reads a big-endian IEEE 754 value; the bytes 41 F0 00 00 give 30.0. The copy through memcpy
// reinterprets the bits without breaking the aliasing rules.
float be32f(const Bytes& b, size_t at) {
    uint32_t v = static_cast<uint32_t>(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

TEST(PnioRecords, ProfiEnergyAnswersWithoutClaimingAPauseTheReaderDoesNotMake) {
    // Start pause: answered in the service's format, the reader staying ready to operate.
    PeAnswer a = pe(peRequest(1, 0, 1, 10, {0, 0, 0x27, 0x10}));
    // Twelve bytes are the 4 bytes up to and including the block length, plus the 8 that it
    // counts.
    ASSERT_EQ(a.response.size(), 12u);
    EXPECT_EQ(a.response[0] << 8 | a.response[1], 0x0801);
    EXPECT_EQ(a.response[3], 8);            // block length
    EXPECT_EQ(a.response[6], 1);            // service id echoed
    EXPECT_EQ(a.response[7], 0x42);         // request reference echoed
    EXPECT_EQ(a.response[8], 1);            // ready
    EXPECT_EQ(a.response[10], 0xFF);        // still ready to operate
    EXPECT_EQ(CurrentPE_Mode, 0xFF);
    PeAnswer mode = pe(peRequest(3, 2, 1, 8, {1, 0}));
    ASSERT_EQ(mode.response.size(), 44u);
    EXPECT_EQ(mode.response[9], 2);
    EXPECT_EQ(mode.response[10], 1);        // the mode asked for
    EXPECT_FLOAT_EQ(be32f(mode.response, 32), 30.0f);   // the operating power
    PeAnswer status = pe(peRequest(4, 0, 0, 6));
    ASSERT_EQ(status.response.size(), 32u);
    EXPECT_EQ(status.response[10], 0xFF);
    EXPECT_EQ(pe(peRequest(2, 0, 0, 6)).response.size(), 14u);
    PeAnswer ids = pe(peRequest(5, 0, 0, 6));
    // Five modes: after the two status bytes come the count 5 and the ids 1 to 5. The block length
    // 0x0C plus 4 makes the 16 bytes.
    EXPECT_EQ(ids.response, (Bytes{0x08, 0x01, 0x00, 0x0C, 1, 0, 5, 0x42, 1, 1, 5, 1, 2, 3, 4, 5}));
    EXPECT_EQ(pe(peRequest(3, 1, 0, 6)).response, (Bytes{0x08, 0x01, 0x00, 0x08, 1, 0, 3, 0x42, 1, 1, 1, 1}));

    struct Refusal {
        const char* what;
        Bytes request;
        uint32_t slot;
        uint8_t error[4];
        int code;   // of the error response, -1 none pending
    };
    // There are two ways to refuse. A wrong block length or slot fails the write itself, with the
    // error bytes set and no answer to read. A well-formed request that cannot be served is
    // accepted, and its answer then carries state 2 and the code in byte 10.
    const Refusal kRefusals[] = {
        {"block length 8 for start pause", peRequest(1, 0, 1, 8, {0, 0, 0, 0}), 1, {0xDE, 0x81, 0x08, 0x01}, -1},
        {"get mode with identifier 2", peRequest(3, 2, 2, 8, {1, 0}), 1, {0, 0, 0, 0}, 4},
        {"an unknown service", peRequest(9, 0, 0, 6), 1, {0, 0, 0, 0}, 1},
        {"slot 0", peRequest(5, 0, 0, 6), 0, {0xDF, 0x80, 0xB0, 0}, -1},
    };
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.what);
        PeAnswer got = pe(r.request, r.slot);
        EXPECT_EQ(std::memcmp(got.error, r.error, 4), 0);
        if (r.code < 0) continue;
        ASSERT_EQ(got.response.size(), 12u);
        EXPECT_EQ(got.response[8], 2);
        EXPECT_EQ(got.response[9], 0xFF);
        EXPECT_EQ(got.response[10], r.code);
    }
    // The answer is fetched once.
    PNIO_DEV_ADDR where{1, 1};
    PNIO_ERR_STAT e{};
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    // This helper already reads the answer, so the read below finds nothing pending and fails with
    // 0xB5.
    pe(peRequest(5, 0, 0, 6));
    EXPECT_EQ(PNIO_cbf_rec_read(1, 0, 1, 1, 1, &where, 0x80A0, &length, buffer, &e), 0u);
    EXPECT_EQ(e.ErrCode1, 0xB5);
}

TEST(PnioRecords, DispatchAndTheDemoRecords) {
    PNIO_DEV_ADDR a{1, 3};
    PNIO_ERR_STAT e{};
    const uint8_t data[4] = {9, 8, 7, 6};
    EXPECT_EQ(PNIO_cbf_rec_write(1, 0, 1, 1, 1, &a, 0x8030, 4, data, &e), 0u);
    EXPECT_EQ(e.ErrCode1, 0xB6);   // accepted by the dispatcher, not by the records
    EXPECT_EQ(PNIO_cbf_rec_write(1, 0, 1, 1, 1, &a, 0x8031, 4, data, &e), 0u);
    EXPECT_EQ(e.ErrCode1, 0xB0);
    uint8_t long51[51] = {};
    // The return value 0 is the sole sign of this refusal, so a caller that looks just at ErrCode
    // would take it for success.
    EXPECT_EQ(PNIO_cbf_rec_write(1, 0, 1, 1, 1, &a, 1, 51, long51, &e), 0u);
    EXPECT_EQ(e.ErrCode, 0);       // refused with the error field left zero
    // iPar beyond the store's 64 x 64 is refused, not written.
    PNIO_DEV_ADDR far{64, 1};
    EXPECT_EQ(PNIO_cbf_rec_write(1, 0, 1, 1, 1, &far, 50, 4, data, &e), 0u);
    EXPECT_EQ(e.ErrCode1, 0xB2);
    // Smaller than the four bytes stored below: the read fills in 9 and 8 and reports 2, not the
    // stored length.
    uint8_t out[2];
    uint32_t length = sizeof out;
    PNIO_DEV_ADDR b{1, 5};
    ASSERT_EQ(PNIO_cbf_rec_write(1, 0, 1, 1, 1, &b, 50, 4, data, &e), 1u);
    ASSERT_EQ(PNIO_cbf_rec_read(1, 0, 1, 1, 1, &b, 50, &length, out, &e), 1u);
    EXPECT_EQ(length, 2u);   // cut to the caller's buffer
    EXPECT_EQ(out[1], 8);
}

// ---- firmware download -------------------------------------------------------------------------------------

TEST_F(PnioLayerTest, DownloadIsFlashedOnlyThroughTheUpdaterAndOnlyWhenStagedWhole) {
    // The result matches the negated sum of the bytes: 97 + 98 + 99 + 100 = 394 = 0x18A, and 0 -
    // 0x18A is 0xFFFFFE76 in 32 bits. With length 0 the null pointer is accepted and the sum is 0.
    EXPECT_EQ(TcpImageChecksum(reinterpret_cast<const uint8_t*>("abcd"), 4), 0xFFFFFE76u);
    EXPECT_EQ(TcpImageChecksum(nullptr, 0), 0u);
    run(
        [this] {
            const uint8_t image[] = {1, 2, 3, 4, 5};
            gBpmServices.updateKernel = nullptr;
            EXPECT_EQ(TcpFlashFirmware(image, sizeof image), 0u);   // no updater: nothing claimed
            static std::string staged;
            static int result;
            // Stands in for the updater and reads the staged file during the call, because the
            // file is gone once TcpFlashFirmware has returned. The 16-byte buffer is larger than
            // the image, so surplus bytes would be noticed too.
            gBpmServices.updateKernel = +[](const char*) {
                std::FILE* f = std::fopen(TCP_FLASH_STAGING_FILE, "rb");
                char b[16] = {};
                size_t n = f ? std::fread(b, 1, sizeof b, f) : 0;
                if (f) std::fclose(f);
                staged.assign(b, n);
                return result;
            };
            result = 0;
            EXPECT_EQ(TcpFlashFirmware(image, sizeof image), 1u);
            EXPECT_EQ(staged, std::string("\1\2\3\4\5", 5));
            EXPECT_FALSE(fs::exists(dir + "/Firmware/tcpflash.vsf"));
            // An updater that reports failure must turn into 0 for the caller, even though staging
            // itself worked.
            result = -1;
            EXPECT_EQ(TcpFlashFirmware(image, sizeof image), 0u);
            // The hook is global, so it is cleared for the tests that follow.
            gBpmServices.updateKernel = nullptr;
        },
        false);
}

// ---- fatal log -----------------------------------------------------------------------------------------------

TEST_F(PnioLayerTest, AFatalStackErrorHaltsProfinetWithoutHoldingAnOsLock) {
    run([] {
        // Logged from a task of its own, so the test can go on even if the call does not return
        // after the halt.
        spawn("tFatal", 90, [] { PNIO_Log(1, 2, 5, 1, 123); });
        EXPECT_TRUE(waitFor([] { return g_PnioHalted == 1; }));
        // The rest still takes the stack's locks.
        OsEnter();
        OsExit();
        // A lock still held by the halted task would leave this test waiting here instead of
        // failing a check.
        OsEnterX(OS_MUTEX_PNPB);
        OsExitX(OS_MUTEX_PNPB);
        EXPECT_EQ(PNIO_netcom_enable(1), PNIO_ERR_SEQUENCE);   // the stack stays off the network
    });
}

}  // namespace

// ---- server and maintenance ----------------------------------------------------------------------------------

TEST_F(PnioLayerTest, WithProfinetOffTheServerIsNotMadeAndTheSlotsAreLeftAlone) {
    run(
        [] {
            BPM_SetPNIOEnable(0);
            EXPECT_EQ(InitPNIOServer(), 0);
            EXPECT_EQ(g_PNIOServer, nullptr);
            EXPECT_EQ(GetPNIOServer(), nullptr);
            uint8_t buffer[4] = {0x11, 0x11, 0x11, 0x11};
            // Both slot calls answer 1 without a server and the buffer keeps its pattern, so the
            // result alone does not say that data was transferred.
            EXPECT_EQ(PNIOServer_ReadSlot(1, 1, buffer, 4), 1);
            EXPECT_EQ(buffer[0], 0x11);
            EXPECT_EQ(PNIOServer_WriteSlot(2, 45, buffer, 4), 1);
            Destroy_PNIOServer();
            EXPECT_EQ(PNIOServerGetTotalIOModules(), 48u);
            uint32_t s, ss, m, sm;
            PNIOServerGetIOModule(-1, &s, &ss, &m, &sm);   // counted back from the end
            EXPECT_EQ(ss, 48u);
            EXPECT_EQ(m, 4u);
        },
        false);
}

TEST_F(PnioLayerTest, MaintenancePlugsTheModuleListOnceAndKeepsTheDapModuleId) {
    run([] {
        // Starts at 7 so that the 0 afterwards shows the failed restore writes the output as well.
        uint32_t id = 7;
        EXPECT_EQ(RestoreDapModuleId(&id), 0u);
        EXPECT_EQ(id, 0u);
        ASSERT_EQ(StoreDapModuleId(0x1234), 1u);
        EXPECT_EQ(RestoreDapModuleId(&id), 1u);
        EXPECT_EQ(id, 0x1234u);

        // Plugging reports its results as printed text, so the output is captured and its lines
        // are counted.
        testing::internal::CaptureStdout();
        PrintAllUsedIoData();
        PlugModules();
        PlugModules();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("no io data available in any active IOCR\n"), std::string::npos);
        auto count = [&](const std::string& what) {
            size_t n = 0;
            for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count(") = OK\n"), 48u);
        // The first pass plugs the 48 modules. In the second the first module is plugged already,
        // so it prints one failure and ends; going on would have printed 48.
        EXPECT_EQ(count(") = FAILED\n"), 1u);   // the second pass stops at its first failure
        // The lookup is made with the lock held, and the pointer is just compared with null, not
        // kept beyond it.
        OsEnterX(OS_MUTEX_PNPB);
        EXPECT_NE(pnpb_sub_real_getp(0, 2, 48), nullptr);
        OsExitX(OS_MUTEX_PNPB);
    });
}
