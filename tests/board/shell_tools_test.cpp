// The board's shell tools against the board models: flash dumps, tests and the
// factory erase (only with the access code), the interrupt priorities, the processor
// answers, the heap and TCP test tasks, and the network-drive listing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <taskLib.h>

#include <hw/board.h>
#include <hw/bus.h>
#include <vx/io.h>

#include <memLib.h>

#include "../runtime/core_console.h"
#include "board/board_state.h"
#include "board/shell_tools.h"
#include "board/spi_flash.h"
#include "board/startup.h"
#include "board_test_util.h"
#include "vx_test.h"

namespace {

namespace fs = std::filesystem;

// Calls the shell commands from a kernel task and judges them by return code, by what they print
// and by the state they leave in flash or registers. The console capture keeps growing during a
// test, so mark() notes a position before a command and since() returns only what was printed
// after it. waitText() serves output that another task may print later. Tests that use the flash
// call bringUpFlash first, and most of these repeat their steps for both chip types.
class BoardShellToolsTest : public vxtest::KernelTest {
protected:
    std::unique_ptr<ConsoleCapture> console_;
    void SetUp() override {
        KernelTest::SetUp();
        console_ = std::make_unique<ConsoleCapture>();
    }
    void TearDown() override {
        console_.reset();
        KernelTest::TearDown();
        vxIoReset();
    }
    std::string text() { return console_->text(); }
    bool waitText(const std::string& what, int ms = 5000) { return console_->waitFor(what, ms); }
    size_t mark() { return text().size(); }
    // The position must come from mark() on the same capture: one equal to the length gives an
    // empty string, a larger one makes substr throw.
    std::string since(size_t at) { return text().substr(at); }
};

TEST_F(BoardShellToolsTest, SpiDumpShowsLinesOfSixteenAndWrapsAtTheEnd) {
    runTask(100, [&] {
        boardtest::bringUpFlash(HwFlashChip::SST26);
        // Mixes letters, a space, control values, 0x7E and 0xFF to pin down the text column: the
        // space is shown as itself, while 0x7E and 0xFF become dots.
        const uint8_t bytes[20] = {'H', 'i', 0x00, 0x7E, 0x20, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 'Z', 'a', 'b', 'c', 'd'};
        // Programming NOR flash can only clear bits, so the sector has to be erased before the
        // pattern is written.
        ASSERT_EQ(sysSpiFlashErase(0x3000, 0x1000), 0);
        ASSERT_EQ(sysSpiFlashWrite(0x3000, sizeof bytes, bytes), 0);
        size_t at = mark();
        ASSERT_EQ(spiDump(0x3000, 20), 0);
        std::string out = since(at);
        EXPECT_NE(out.find("\n\r003000: 48  69  00  7E  20  FF  01  02  03  04  05  06  07  08  09  5A  Hi.. ..........Z"),
                  std::string::npos)
            << out;
        // Twenty bytes make one full line and a second with the remaining four.
        EXPECT_NE(out.find("\n\r003010: 61  62  63  64  "), std::string::npos) << out;
        // The next address is the start plus the length: 0x3000 + 20 = 0x3014.
        EXPECT_EQ(gSpiDumpNext, 0x3014u);
        // Going on from there, and a dump 16 bytes before the end: 16 bytes, then 0.
        at = mark();
        ASSERT_EQ(spiDump(0, 0), 0);
        EXPECT_NE(since(at).find("\n\r003014: "), std::string::npos);
        at = mark();
        ASSERT_EQ(spiDump(SPI_FLASH_SIZE - 16, 64), 0);
        out = since(at);
        EXPECT_NE(out.find("\n\r1ffff0: "), std::string::npos) << out;
        EXPECT_EQ(out.find("\n\r200000"), std::string::npos) << out;
        EXPECT_EQ(gSpiDumpNext, 0u);
    });
}

TEST_F(BoardShellToolsTest, FlashTestStaysInItsAreaAndReadsBackWhatItBurned) {
    struct Case {
        uint32_t offset, length;
        int result;
        const char* says;
    };
    // The first row shows that "even" means a sector start: 400 * 4096 + 16 is an even number and
    // is still refused. The next two rows lie just below the area and run over its end, since 8192
    // bytes from sector 409 also cover sector 410. The last row is accepted and crosses into
    // sector 402, ending 1904 bytes into it.
    const Case kCases[] = {
        {400 * 4096 + 16, 100, -1, "TestFlash: Play with even start addresses only\r\n"},
        {399 * 4096, 100, -1, "TestFlash: out side of test area\r\n"},
        {409 * 4096, 8192, -1, "TestFlash: out side of test area\r\n"},
        {401 * 4096, 6000, 0, "TestFlash: Data was burned and read back Successfully\r\n"},
    };
    for (HwFlashChip chip : {HwFlashChip::SST25, HwFlashChip::SST26}) {
        runTask(100, [&] {
            boardtest::bringUpFlash(chip);
            for (const Case& c : kCases) {
                SCOPED_TRACE(c.offset);
                size_t at = mark();
                EXPECT_EQ(TestFlash(c.offset, c.length), c.result);
                EXPECT_NE(since(at).find(c.says), std::string::npos) << since(at);
            }
            std::vector<uint8_t> got = boardtest::peek(401 * 4096, 6000);
            // The burned pattern counts 0 to 99 twice, then 0 to 55, and starts again every 256
            // bytes: byte 255 is 55 and byte 256 is 0.
            for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], (i % 256) % 100) << i;
        });
    }
}

TEST_F(BoardShellToolsTest, SeeFlashIdNamesTheChip) {
    for (HwFlashChip chip : {HwFlashChip::SST25, HwFlashChip::SST26}) {
        runTask(100, [&] {
            boardtest::bringUpFlash(chip);
            size_t at = mark();
            SeeFlashID();
            // Only the second ID byte tells the chips apart; the first and third are the same for
            // both.
            std::string want = chip == HwFlashChip::SST25 ? "FLASH_ID: BF 25 41\r\n  DETECTED: Original  SST25  Flash\r\n"
                                                          : "FLASH_ID: BF 26 41\r\n  DETECTED: New SST26 Flash\r\n";
            EXPECT_NE(since(at).find(want), std::string::npos) << since(at);
        });
    }
}

TEST_F(BoardShellToolsTest, TheFactoryEraseNeedsTheAccessCodeAndThenLeavesNothing) {
    for (HwFlashChip chip : {HwFlashChip::SST25, HwFlashChip::SST26}) {
        runTask(100, [&] {
            boardtest::bringUpFlash(chip);
            std::vector<uint8_t> data = boardtest::pattern(8192, 3);
            ASSERT_EQ(sysSpiFlashErase(0, 8192), 0);
            ASSERT_EQ(sysSpiFlashWrite(0, 8192, data.data()), 0);
            // The last sector of the chip. With the two at the start, both ends hold data, so an
            // erase that stops short is noticed.
            ASSERT_EQ(sysSpiFlashErase(0x1FF000, 4096), 0);
            ASSERT_EQ(sysSpiFlashWrite(0x1FF000, 4096, data.data()), 0);
            // An empty code, a lower-case one and a shorter one are each refused. The flash is
            // compared after every attempt, so even a partial erase would show.
            for (const char* wrong : {"", "qorvextalipgd", "QORVEXTALIPG"}) {
                EXPECT_EQ(BustFlashBackToMfgTool(wrong), -1);
                EXPECT_EQ(boardtest::peek(0, 8192), data);
            }
            EXPECT_TRUE(waitText("BustFlashBackToMfgTool: the factory access code is needed -- nothing erased\r\n"));
            size_t at = mark();
            EXPECT_EQ(BustFlashBackToMfgTool(sysFactoryAccessCode()), 0);
            std::vector<uint8_t> all = boardtest::peek(0, SPI_FLASH_SIZE);
            // ASSERT rather than EXPECT: the first byte that is not blank ends the check instead
            // of giving a message for each of some two million.
            for (uint32_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 0xFF) << i;
            std::string out = since(at);
            size_t p = 0;
            for (const char* step : {"\r\n\r\nFLASH KILL (FLASH_WREN) \r\n", "\r\n\r\nFLASH KILL (FLASH_CHIP_ERASE) \r\n",
                                     "Check If KILL ALL is Done?\r\n", "FLASH KILL (BOOT SECTOR) \r\n",
                                     "FLASH KILL (PARAMS) \r\n", "DEAD FLASH NOW! - POWER CYCLE NOW\r\n"}) {
                // Each search starts where the previous step was found, so the steps must appear
                // in this order, not merely somewhere in the output.
                p = out.find(step, p);
                ASSERT_NE(p, std::string::npos) << step << out;
            }
            EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
        });
    }
}

TEST_F(BoardShellToolsTest, ProcessorAnswers) {
    runTask(100, [&] {
        InitIrqPrioritySys();
        size_t at = mark();
        ReadoutIntPriorities();
        std::string out = since(at);
        // A row shows four interrupts and its number is the first of them divided by four: row 7
        // starts at 28 and row 39 at 156.
        EXPECT_NE(out.find("(07)--> [IRQ028] = 10 | [IRQ029] = 01 | [IRQ030] = 10 | [IRQ031] = 10 \r\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("(39)--> [IRQ156] = "), std::string::npos);
        EXPECT_EQ(sysCpuAvailableGet(), 1);
        void* block = memalign(64, 1 << 20);
        ASSERT_NE(block, nullptr);
        // The block is still held here, so the figure must include at least its 1,048,576 bytes.
        EXPECT_GE(sysMemUsed(), 1u << 20);
        free(block);
        // The mask covers bits 1 and 2. The returned value and the register read afterwards must
        // agree, both when the bits are set and when they are cleared.
        EXPECT_EQ(EnableL2Spec() & 0x6u, 0x6u);
        EXPECT_EQ(hwCp15AuxControlRead() & 0x6u, 0x6u);
        EXPECT_EQ(DisableL2Spec() & 0x6u, 0u);
        EXPECT_EQ(hwCp15AuxControlRead() & 0x41u, 0x41u);   // the other bits stay
        ASSERT_EQ(Init_UART2(), 0);
        EXPECT_EQ(hwRead32(0x021E8084) & 0x4027u, 0x4027u);   // transmitter on, 8 bits
        EXPECT_EQ(hwRead32(0x021E8080) & 1u, 1u);
        EXPECT_EQ(isColdBoot(), 0);
        EXPECT_EQ(sysMemConfig(), 0x1000800u);
        EXPECT_EQ(ZENBY_TTYInit(7), 7);
    });
}

TEST_F(BoardShellToolsTest, HeapTestTasksRunTheirRoundsAndStop) {
    runTask(100, [&] {
        size_t at = mark();
        // The return value is the number of tasks after capping, not the number asked for.
        EXPECT_EQ(StartHeapTest(300, 2), 254);   // capped
        EXPECT_NE(since(at).find("Capping <HowMany> to work within a byte value \r\n"), std::string::npos);
        ASSERT_TRUE(waitFor([] { return gHeapTestRunning == 0; }, 60000));
        EXPECT_EQ(gHeapTestFailed, 0);
        EXPECT_TRUE(waitText("\r\nMallocs = "));
        EXPECT_EQ(since(at).find("Heap Corruption"), std::string::npos);
        // Zero tasks is refused, not treated as a run that ends at once.
        EXPECT_EQ(StartHeapTest(0, 1), -1);
    });
}

TEST_F(BoardShellToolsTest, TcpSendTestReportsThroughputUntilStopped) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays zero from the initialiser, so the system picks a free one at bind;
    // getsockname then reads it back for the sender.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
    // Atomic because the host thread adds to it while the test runs in other threads.
    std::atomic<long> received{0};
    // Started after listen, so a connection can queue even before this thread reaches accept. Its
    // loop ends when recv returns 0, that is when the sender closes the connection.
    std::thread host([&] {
        int c = accept(l, nullptr, nullptr);
        char buf[65536];
        ssize_t k;
        while ((k = recv(c, buf, sizeof buf, 0)) > 0) received += k;
        close(c);
    });
    runTask(100, [&] {
        ASSERT_EQ(blasterTCP("127.0.0.1", ntohs(a.sin_port), 1000000, 65536), 0);
        EXPECT_TRUE(waitText("Throughput = ", 30000));
        blasterTCPQuit();
        // The quit call is a request; the task has ended only when its name can no longer be
        // found.
        ASSERT_TRUE(waitFor([] { return taskNameToId("tBlaster") == TASK_ID_ERROR; }, 10000));
        EXPECT_EQ(blasterTCP("127.0.0.1", 0, 10, 10), -1);
    });
    // Joined before the total is read, so every byte still on its way has been counted.
    host.join();
    close(l);
    // Ten times the 1,000,000 passed to the sender, so a single pass of that size would not be
    // enough.
    EXPECT_GE(received.load(), 10000000);
}

}  // namespace
