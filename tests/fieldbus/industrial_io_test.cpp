// The industrial-IO data model: the bounds of the decode-report texts, the copies into
// bus fields, the command words a PLC writes, the status refresh, and the report parser.
#include "fieldbus/indio_report.h"
#include "fieldbus/industrial_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostports/host_ports.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "runtime/process_task.h"
#include "vx_test.h"

namespace {

// The tests call the indIO functions from a kernel task and read the outcome back through the
// shared globals, the device status word and the process queue. These are process-wide, so each
// test first clears or presets what it compares.
class IndustrialIoTest : public vxtest::KernelTest {
protected:
    // Every process request queued since the queue was made.
    std::vector<PROCESS_REQ> requests() {
        // Receiving without a wait drains the queue, so a second call returns just what was posted
        // after the first. The per-case comparisons in OutputCommandsPostTheirRequests depend on
        // this.
        std::vector<PROCESS_REQ> out;
        PROCESS_REQ r;
        while (qReceive(&que_process, &r, PROCESS_REQ_WORDS, nullptr, 0)) out.push_back(r);
        return out;
    }
    void withProcessQueue(const std::function<void()>& body) {
        runTask(100, [&] {
            char error[64];
            // The queue has to exist before a command posts to it. If creation fails, the
            // assertion leaves the lambda and the body does not run.
            ASSERT_EQ(InitProcess_OS(error), 0);
            body();
        });
    }
};

// Records one text and copies it into a field prefilled with '#', so a byte the copy did not touch
// shows up in the returned string. The capacity must not exceed the 16 bytes of the local buffer.
std::string copied(const char* text, int capacity, int swap) {
    indIO_ClearData();
    indIO_AddReportText(text, static_cast<int>(std::strlen(text)));
    char out[16];
    std::memset(out, '#', sizeof out);
    uint32_t length = 0;
    indIO_Set1InputDecodeString(&length, out, capacity, swap);
    // The reported length is that of the full text even where the field cuts it: "ABC" into 2
    // bytes gives "AB" with length 3.
    EXPECT_EQ(length, std::strlen(text));
    return std::string(out, static_cast<size_t>(capacity));
}

TEST_F(IndustrialIoTest, TextCopiesHonourCapacityAndByteSwap) {
    struct Case {
        const char* text;
        int capacity;
        int swap;
        std::string expect;
    };
    // Expected values with a zero inside are built with an explicit length, because a plain
    // literal would end at that zero. With swap on, bytes trade places in pairs: A B C 0 becomes B
    // A 0 C. After an even length such as ABCD the zero stays behind the text.
    const Case kCases[] = {
        {"ABC", 5, 0, std::string("ABC\0#", 5)},   // text and its zero
        {"ABC", 3, 0, "ABC"},                       // exactly the field: no zero
        {"ABC", 2, 0, "AB"},
        {"ABC", 4, 1, std::string("BA\0C", 4)},     // odd length: the zero ahead of the last character
        {"ABCD", 5, 1, std::string("BADC\0", 5)},
        {"", 2, 0, std::string("\0#", 2)},
    };
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.text) + " capacity " + std::to_string(c.capacity));
            EXPECT_EQ(copied(c.text, c.capacity, c.swap), c.expect);
        }
    });
}

TEST_F(IndustrialIoTest, ReportTextsStopAtTheirBoundsAndOnlyTheCycleTaskIsRecorded) {
    runTask(100, [&] {
        indIO_ClearData();
        // Longer than one report can hold, so each of the seven reports is cut.
        std::string symbol(500, 'x');
        for (int i = 0; i < 7; ++i) {
            indIO_AddReportText(symbol.data(), static_cast<int>(symbol.size()));
            indIO_IncrementDecodeReportCount(0);
            indIO_IncrementDecodeReportIndex(0);
        }
        EXPECT_EQ(gIODCRecords.report[0].lTextLength, 436u);
        EXPECT_EQ(gIODCRecords.report[6].lTextLength, 436u);
        // Seven texts of 436 would make 3052, so the combined text stops at its own bound of 3000.
        // The last report still keeps its full 436 although only 384 of them fit in the combined
        // text.
        EXPECT_EQ(gIODCRecords.lCombinedLength, 3000u);
        EXPECT_EQ(indIO_GetTotalNumberOfDecodeReports(), 7);
        // A reply another task formats meanwhile is not the cycle's output.
        uint32_t before = gIODCRecords.lCombinedLength;
        // Selects the unused slot 7, so that text accepted from the other task would land there
        // and raise its length above 0.
        indIO_SetCurrentDecodeReport(7);
        spawn("tOther", 90, [] { indIO_AddReportText("<K200,4>", 8); });
        // The name stops resolving once the task has ended, so the checks below run after its call
        // has finished.
        waitFor([] { return taskNameToId(const_cast<char*>("tOther")) == TASK_ID_ERROR; });
        EXPECT_EQ(gIODCRecords.lCombinedLength, before);
        EXPECT_EQ(gIODCRecords.report[7].lTextLength, 0u);
    });
}

TEST_F(IndustrialIoTest, DecodeReportGeometryFromTheFormattedRecord) {
    runTask(100, [&] {
        indIO_ClearData();
        stReadCycleRec rec{};
        // The corners are uneven on purpose, so the result must be the upright bounding box: x
        // runs from 118 to 300, giving width 182, and y from 40 to 160, giving height 120.
        const stPoint corners[4] = {{120, 40}, {300, 44}, {298, 160}, {118, 150}};
        std::memcpy(rec.sym.corner, corners, sizeof corners);
        rec.sym.aimId = 'd';
        // Held in tenths: 45 comes out as 4.5 in the bus field.
        rec.sym.st_quality.pixelsPerElement = 45;
        indIO_UpdateDecodeReportFrom(&rec);
        uint8_t head[16];
        indIO_Set1InputDecodeReport(head);
        uint16_t x, y, h, w;
        uint32_t symbology;
        float ppe;
        // The head is a packed byte image: four 16-bit values in the order x, y, height, width,
        // then the symbology at offset 8 and a float at 12. Copying the bytes out avoids any
        // assumption about alignment.
        std::memcpy(&x, head, 2);
        std::memcpy(&y, head + 2, 2);
        std::memcpy(&h, head + 4, 2);
        std::memcpy(&w, head + 6, 2);
        std::memcpy(&symbology, head + 8, 4);
        std::memcpy(&ppe, head + 12, 4);
        EXPECT_EQ(x, 118);
        EXPECT_EQ(y, 40);
        EXPECT_EQ(h, 120);
        EXPECT_EQ(w, 182);
        EXPECT_EQ(symbology, 0x800u);   // Data Matrix
        EXPECT_FLOAT_EQ(ppe, 4.5f);
        indIO_UpdateDecodeReportFrom(nullptr);   // a no-read message
        indIO_Set1InputDecodeReport(head);
        EXPECT_EQ(std::vector<uint8_t>(head, head + 16), std::vector<uint8_t>(16, 0));
    });
}

TEST_F(IndustrialIoTest, OutputCommandsPostTheirRequests) {
    struct Case {
        uint32_t changed, value;
        std::vector<std::pair<UNSIGNED, UNSIGNED>> requests;
    };
    // The first word marks the bits that changed and the second gives the new state. Bit 0x10
    // posts the same request on both edges, while bit 0x4 passes its new state on as the argument.
    // Several changed bits in one call post one request each, from the lowest bit up.
    const Case kCases[] = {
        {0x10, 0x10, {{35, 3}}},              // clear no-read cycles on the rising edge
        {0x10, 0x00, {{35, 3}}},              // and on the falling one
        {0x3E0, 0x3E0, {{35, 4}, {35, 5}, {35, 6}, {35, 7}, {35, 8}}},
        {0x4, 0x4, {{34, 4}}},                // match code by the PLC
        {0x4, 0x0, {{34, 0}}},
        {0x400, 0x400, {{10, 3}}},            // output 1 on
        {0x1000, 0x0, {{10, 2}}},             // output 3 off
        {0x0, 0xFFFF, {}},                    // the same word again: nothing
    };
    withProcessQueue([&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.changed);
            indIO_ProcessOutputCmds(c.changed, c.value);
            std::vector<std::pair<UNSIGNED, UNSIGNED>> got;
            for (const PROCESS_REQ& r : requests()) got.push_back({r.code, r.argument});
            EXPECT_EQ(got, c.requests);
        }
        indIO_SetDeviceStatus(DEVSTAT_RESULTS_READY, 1);
        indIO_ProcessOutputCmds(0x1, 0x100);   // reading off while other bits are set
        EXPECT_TRUE(indIO_GetDeviceStatus() & DEVSTAT_RESULTS_READY);
        // Bit 0 going off is not enough to drop the results-ready status; here it takes a new word
        // that is zero throughout.
        indIO_ProcessOutputCmds(0x1, 0x0);     // the whole word 0
        EXPECT_FALSE(indIO_GetDeviceStatus() & DEVSTAT_RESULTS_READY);
        // Preset to a nonzero state so that the reset by bit 0x8 is visible.
        gPort[ETH_IP_PORT_1].bErrorState = 2;
        indIO_ProcessOutputCmds(0x8, 0x8);
        EXPECT_EQ(gPort[ETH_IP_PORT_1].bErrorState, 0);
        indIO_camctrl_p2a(0x10000, 0x10000);   // clear report
        indIO_camctrl_p2a(0x10000, 0);         // its falling edge does nothing
        // The loop above drained the queue after its last case, so this single request also shows
        // that the calls with bits 0x1 and 0x8 posted nothing.
        std::vector<PROCESS_REQ> got = requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, static_cast<UNSIGNED>(PRC_EIP_CLEAR_REPORT));
    });
}

TEST_F(IndustrialIoTest, StatusWordFollowsTheReaderAndAutoCalibration) {
    runTask(100, [&] {
        gReadCycleParam.bReadAllowed = 1;
        // Training in state 3 has to show as running and not as requested, while optimizing in
        // state 1 shows as requested.
        gReadCycleParam.bTrainingState = 3;
        gReadCycleParam.bOptimizingState = 1;
        gReadCycleInfo.bMatch = 0;
        gReadCycleInfo.bNoRead = 1;
        indIO_GetDeviceState();
        uint32_t s = indIO_GetDeviceStatus();
        EXPECT_TRUE(s & DEVSTAT_READING_ALLOWED);
        EXPECT_TRUE(s & DEVSTAT_TRAINING_RUNNING);
        EXPECT_FALSE(s & DEVSTAT_TRAINING_REQUESTED);
        EXPECT_TRUE(s & DEVSTAT_OPTIMIZING_REQUESTED);
        EXPECT_TRUE(s & DEVSTAT_MISMATCH_OR_NOREAD);
        EXPECT_FALSE(s & DEVSTAT_MATCH);
        EXPECT_EQ(indIO_GetInfoHeader() & 1, 1);
        gReadCycleParam.bTrainingState = 2;   // stopping leaves the bits
        indIO_GetDeviceState();
        EXPECT_TRUE(indIO_GetDeviceStatus() & DEVSTAT_TRAINING_RUNNING);

        struct Step {
            int result;
            uint32_t set, clear;
        };
        // The steps run in order on the same status word, so each must also remove what the one
        // before it set. Result 0 sets one pair of bits and clears the other, 1 and 5 do the
        // reverse, and 4 clears both pairs: 0x10400 and 0x20800 together are 0x30C00.
        const Step kSteps[] = {
            {0, 0x10400, 0x20800}, {1, 0x20800, 0x10400}, {5, 0x20800, 0x10400}, {4, 0, 0x30C00},
        };
        for (const Step& st : kSteps) {
            SCOPED_TRACE(st.result);
            indIO_UpdateAutoCalResults(st.result);
            EXPECT_EQ(indIO_GetDeviceStatus() & st.set, st.set);
            EXPECT_EQ(indIO_GetDeviceStatus() & st.clear, 0u);
        }
        EXPECT_EQ(indIO_SetFaultCode(0x4), 0x4u);
        // Fault codes accumulate: 0x4 is still there when 0x10 is added, which gives 0x14.
        EXPECT_EQ(indIO_SetFaultCode(0x10), 0x14u);
    });
}

TEST(IndustrialIoReport, TotalDecodeTimeFromTheCycleReport) {
    struct Case {
        const char* report;
        uint16_t ms;
    };
    // The total is divided by 1000 and truncated, so 12345 gives 12 and 999 gives 0. Either kind
    // of quote is accepted, and the element name must match in full.
    const Case kCases[] = {
        {"<ipReport><zqReport><zqTime hertz=\"1000000\" total=\"12345\" search=\"4\"/></zqReport></ipReport>", 12},
        {"<zqTime total='999'></zqTime>", 0},
        {"<zqTime total='2500000' ></zqTime>", 2500},
        {"<zqReport><zqTimes total=\"7000\"/></zqReport>", 0},   // another element
        {"<zqTime hertz=\"1\"/>", 0},                             // no total
        {"<zqTime total=12000/>", 0},                             // not quoted
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.report);
        // A value that no case expects, so a result of 0 proves that the parser wrote it.
        gIODCRecords.wDecodeTime = 77;
        indIO_ParseXmlReport(c.report);
        EXPECT_EQ(indIO_GetDecodeTime(), c.ms);
    }
    gIODCRecords.wDecodeTime = 33;
    indIO_ParseXmlReport("");   // an empty report leaves the figure
    EXPECT_EQ(indIO_GetDecodeTime(), 33);
    // The attribute lookup tolerates blanks around the equals sign and skips attributes ahead of
    // the one asked for.
    EXPECT_EQ(indIOXmlHelper::FindAttributeInElement("<a x = \"1\" total = 'v' >", 0, "total"), "v");
}

}  // namespace
