/*
 * Builds cycle reports from prepared counters, read records and queued images, then checks the XML
 * and the route by which it leaves. The tests that call DoWexReport first call WexReportInit and
 * createImageObjects, because the report draws its images from que_ImageRecord. Results are read
 * back from the output buffer, from gDataChannel for the connected reader, and from gBroadcast for
 * text sent straight to the hosts. Whether a report is made hangs on wsDataConnected and
 * gRamPara.cycleIdOrReport, which the fixture presets to a connected reader and 0.
 */
#include "output_fixture.h"

#include <cstdio>
#include <fstream>

#include "reader/cycle_report.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "runtime/app_init.h"
#include "runtime/queues.h"
#include "xml/xml_node.h"

using namespace outputtest;

namespace {

// The defaults describe a connected data reader without system focus, so a test changes just the
// setting it is about.
class CycleReportTest : public OutputTest {
protected:
    void SetUp() override {
        OutputTest::SetUp();
        // Set after the base SetUp, so that these values win over whatever it leaves in the same
        // globals.
        gRamPara.imageStorageStatus = 0;
        gRamPara.cycleIdOrReport = 0;
        gReaderOutputServices.wsDataConnected = [] { return 1; };
        gReaderOutputServices.systemHasFocus = [] { return 0; };
    }

    void TearDown() override {
        // Covers each slot, whether or not a test used it, because queueImage leaves heap copies
        // of report text there. This has to come before the base class takes its own state down.
        if (stFrameGrabObject* fg = FrameGrabObject())
            for (stImageInfo& im : fg->images) FreeFrameInfoResources(&im);
        OutputTest::TearDown();
    }

    // The objects the report takes its images from.
    static void createImageObjects() {
        // A failed ASSERT in this helper returns from the helper alone; the test body that called
        // it carries on.
        ASSERT_EQ(NU_Create_Binary_Semaphore(&sem_TaskLock, "s_tsk", 1, NU_PRIORITY), 0);
        // The messages are pointers to images, one pointer of NU_PTR_WORDS each, so the queue has
        // room for FGRAB_QUEUE_MSGS images.
        ASSERT_EQ(NU_Create_Queue(&que_ImageRecord, "q_ImgR", nullptr, FGRAB_QUEUE_MSGS * NU_PTR_WORDS, NU_FIXED_SIZE,
                                  NU_PTR_WORDS, NU_FIFO),
                  0);
    }

    // A processed image of cycle `cycle` waiting in the record queue.
    static stImageInfo* queueImage(int slot, uint32_t id, uint32_t cycle, const std::string& report) {
        stFrameGrabObject* fg = FrameGrabObject();
        // The count grows to cover the slot and does not shrink: slot 2 on an empty grabber makes
        // it 3, and a later call for slot 0 leaves it at 3.
        if (fg->imageCount <= slot) fg->imageCount = static_cast<uint8_t>(slot + 1);
        stImageInfo* im = &fg->images[slot];
        im->imageId = id;
        im->readCycleId = cycle;
        im->exposure = 1500;
        im->gain = 33;
        im->focus = 120;
        im->rowOffset = 8;
        im->colOffset = 16;
        im->rows = 480;
        im->cols = 752;
        // The report gives the difference of these two as captureTime: 117 - 100 = 17.
        im->captureStart = 100;
        im->captureEnd = 117;
        // The image owns a heap copy, so the caller's string may go away. An empty string becomes
        // null, which stands for an image without a processing report.
        im->report = report.empty() ? nullptr : strdup(report.c_str());
        fgrab_QueuePost(&que_ImageRecord, im);
        return im;
    }

    // xmllint's verdict on the text: its exit status (0 well-formed) and its messages.
    std::pair<int, std::string> xmllint(const std::string& text) {
        fs::path file = root_ / "report.xml";
        fs::path messages = root_ / "xmllint.txt";
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // xmllint starts. Binary mode keeps the report's bytes as they are.
        std::ofstream(file, std::ios::binary) << text;
        std::string cmd = "xmllint --noout '" + file.string() + "' 2>'" + messages.string() + "'";
        // The value also carries the shell's own failures. If xmllint cannot be run the result is
        // not 0, so the test fails instead of passing unchecked.
        int rc = std::system(cmd.c_str());
        std::ifstream in(messages);
        return {rc, std::string(std::istreambuf_iterator<char>(in), {})};
    }

    // The data channel is filled by another task, so tests wait for the expected length before
    // they compare. Reaching the length says nothing about the content, which needs its own check.
    static bool waitForDataChannel(size_t length) {
        return vxtest::waitFor([&] { return gDataChannel.size() >= length; });
    }
};

TEST_F(CycleReportTest, ReportIsWellFormedAndCarriesTheSymbol) {
    run([&] {
        ASSERT_EQ(WexReportInit(), 0);
        createImageObjects();
        gReaderStatistic.triggerCount = 7;
        gReaderStatistic.noreadCycles = 2;
        // The attribute names run crosswise to these fields: lCycleTime 41 comes out as readTime,
        // and lTimeSincePrev 250 as cycleTime.
        gReadCycleInfo.lCycleTime = 41;
        gReadCycleInfo.lTimeSincePrev = 250;
        gReadCycleInfo.bMatch = 1;
        // Each history entry starts with the decode id and its status. The list ends at the first
        // entry with status 1, so ids 11 and 12 are reported and 13 is left out.
        stReadCycleRec& r = addRecord({"AB<C"});
        r.history[0] = {11, 0, {}};
        r.history[1] = {12, 1, {}};
        r.history[2] = {13, 0, {}};   // after the qualifying read: not listed
        // A second record that must not count: numSym is still expected to be 1 and the qualSym
        // list to hold two entries.
        addRecord({"later", 3, 'C', false});
        // The trigger count is 7, so this image of cycle 6 must be missing from both imageIds and
        // cycleIpReports. Of the two images of cycle 7, one has no report text, which gives two
        // imageId elements but a single ipReport.
        queueImage(0, 0x21, 6, "<ipReport uid=\"0x00000021\"/>");   // an earlier cycle's image
        queueImage(1, 0x22, 7, "<ipReport uid=\"0x00000022\"><zqReport dbIndex=\"0\"/></ipReport>");
        queueImage(2, 0x23, 7, "");
        // The symbol as it was sent: preamble, data with every kind of byte, postamble.
        gRamPara.protocol.preambleStatus = 1;
        setText(gRamPara.protocol.preamble, "<P>");
        const char sent[] = "AB<C&\"'\x01\t\\\xe9";
        // The array has 12 bytes with its terminator; 11 are sent.
        CopyToFormatBuf(sent, static_cast<int>(sizeof sent - 1));

        DoWexReport();
        std::string report = outputBuffer();
        ASSERT_FALSE(report.empty());
        EXPECT_TRUE(waitForDataChannel(report.size()));
        EXPECT_EQ(gDataChannel, report);
        // The report's working memory has to be released once the text has been handed on.
        EXPECT_EQ(WexReportMem.text, nullptr);

        auto [rc, messages] = xmllint(report);
        EXPECT_EQ(rc, 0) << messages << report;

        XMLNode top = XMLNode::parseString(report.c_str(), "cycleReport");
        ASSERT_FALSE(top.isEmpty()) << report;
        EXPECT_STREQ(top.getAttribute("cycleId"), "0x00000007");
        EXPECT_STREQ(top.getAttribute("cycleTime"), "250");
        EXPECT_STREQ(top.getAttribute("readTime"), "41");
        // Two layers of escaping meet here. The parser has already turned the XML entities back
        // into < & and quotes, while control and high bytes stay as visible text: byte 0x01 reads
        // as the four characters \x01, and the postamble as \r\n spelled out.
        EXPECT_STREQ(top.getChildNode("outData").getText(), "<P>AB<C&\"'\\x01\\t\\\\\\xe9\\r\\n");
        XMLNode ids = top.getChildNode("imageIds");
        ASSERT_EQ(ids.nChildNode("imageId"), 2);
        XMLNode id = ids.getChildNode("imageId");
        EXPECT_STREQ(id.getAttribute("uid"), "0x00000022");
        EXPECT_STREQ(id.getAttribute("exp"), "1500");
        // The window's position comes from the sensor offsets: rowOffset 8 is top and colOffset 16
        // is left.
        EXPECT_STREQ(id.getAttribute("top"), "8");
        EXPECT_STREQ(id.getAttribute("left"), "16");
        EXPECT_STREQ(id.getAttribute("height"), "480");
        EXPECT_STREQ(id.getAttribute("width"), "752");
        EXPECT_STREQ(id.getAttribute("captureTime"), "17");
        EXPECT_STREQ(top.getChildNode("globalCntInfo").getAttribute("noread"), "2");
        XMLNode state = top.getChildNode("cycleState");
        EXPECT_STREQ(state.getAttribute("matchState"), "1");
        EXPECT_STREQ(state.getAttribute("noReadState"), "0");
        EXPECT_STREQ(top.getChildNode("cycleCounters").getAttribute("goodRead"), "1");
        XMLNode qual = top.getChildNode("qualSymInfo");
        EXPECT_STREQ(qual.getAttribute("numSym"), "1");
        ASSERT_EQ(qual.nChildNode("qualSym"), 2);
        EXPECT_STREQ(qual.getChildNode("qualSym", 1).getAttribute("dId"), "12");
        EXPECT_STREQ(qual.getChildNode("qualSym", 1).getAttribute("status"), "1");
        EXPECT_STREQ(qual.getChildNode("qualSym", 0).getAttribute("status"), "0");
        XMLNode ip = top.getChildNode("cycleIpReports");
        ASSERT_EQ(ip.nChildNode("ipReport"), 1);
        EXPECT_STREQ(ip.getChildNode("ipReport").getAttribute("uid"), "0x00000022");

        // The element order of the report.
        const char* order[] = {"outData", "imageIds", "memInfo", "cpuInfo", "sensorInfo", "focusInfo", "ioData",
                               "globalCntInfo", "imgSaveInfo", "cycleState", "cycleCounters", "qualSymInfo",
                               "imageAPIinfo", "cycleIpReports"};
        // Stops the test on a wrong count, so that the loop does not ask for children that do not
        // exist.
        ASSERT_EQ(top.nChildNode(), 14);
        for (int i = 0; i < 14; ++i) EXPECT_STREQ(top.getChildNode(i).getName(), order[i]);

        // Every image went back to the record queue, without the report's reference.
        EXPECT_EQ(lQUE_HowManyMsgs(&que_ImageRecord), 3);
        // A reference left behind would keep the grabber from seeing the slot as free.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(FrameGrabObject()->images[i].refCount, 0);
    });
}

// With no reader connected and cycleIdOrReport at 0, nothing asks for a report, so the read data
// must stay in the output buffer exactly as it was.
TEST_F(CycleReportTest, NoReportWithoutAReader) {
    run([&] {
        ASSERT_EQ(WexReportInit(), 0);
        createImageObjects();
        gReaderOutputServices.wsDataConnected = [] { return 0; };
        CopyToFormatBuf("DATA", 4);
        DoWexReport();
        EXPECT_EQ(outputBuffer(), "DATA");
        EXPECT_EQ(wex_TxQueCount(), 0);
        EXPECT_TRUE(gDataChannel.empty());
    });
}

TEST_F(CycleReportTest, OversizedFullReportGoesOutWhole) {
    run([&] {
        ASSERT_EQ(WexReportInit(), 0);
        createImageObjects();
        gReaderOutputServices.wsDataConnected = [] { return 0; };
        // This mode alone calls for a report, even though no data reader is connected.
        gRamPara.cycleIdOrReport = 2;   // "Full Cycle Report" in a triggered mode
        gReaderStatistic.triggerCount = 3;
        std::string big = "<ipReport uid=\"0x00000001\">" + std::string(70000, 'x') + "</ipReport>";
        queueImage(0, 1, 3, big);

        DoWexReport();
        // Not cut into the output buffer as malformed XML, but sent to the hosts whole.
        EXPECT_EQ(gFormatedDataLength, 0);
        // The 70,000 filler characters exceed what the output buffer takes, which is why the
        // buffer is expected empty and the text in gBroadcast.
        ASSERT_GT(gBroadcast.size(), 65000u);
        auto [rc, messages] = xmllint(gBroadcast);
        EXPECT_EQ(rc, 0) << messages;
        EXPECT_NE(gBroadcast.find(big), std::string::npos);
        // The report framed as read data: it starts the block, the postamble ends it.
        EXPECT_TRUE(gBroadcast.starts_with("<cycleReport"));
        EXPECT_TRUE(gBroadcast.ends_with("</cycleReport>\r\n\r\n"));
    });
}

TEST_F(CycleReportTest, FullReportThatFitsBecomesTheReadData) {
    run([&] {
        ASSERT_EQ(WexReportInit(), 0);
        createImageObjects();
        gRamPara.cycleIdOrReport = 2;
        std::string mid = "<ipReport uid=\"0x00000001\">" + std::string(55000, 'y') + "</ipReport>";
        // Queued as cycle 0 to match a trigger count that this test does not set. The size check
        // below fails if the image is not taken into the report.
        queueImage(0, 1, 0, mid);
        DoWexReport();
        std::string report = outputBuffer();
        EXPECT_GT(report.size(), 55000u);   // grown past the first 50,000 bytes
        EXPECT_EQ(xmllint(report).first, 0);
        EXPECT_TRUE(gBroadcast.empty());     // the cycle sends it with SendReadData
        // The same report also goes to the connected reader, so both routes are checked in one
        // test.
        EXPECT_TRUE(waitForDataChannel(report.size()));
        EXPECT_EQ(gDataChannel, report);
    });
}

TEST_F(CycleReportTest, WrappedCountersShowError) {
    run([&] {
        ASSERT_EQ(WexReportInit(), 0);
        createImageObjects();
        gReaderStatistic.triggerCount = 5;
        // A wrapped counter no longer tells the true count, so the word ERROR replaces the 5. The
        // mismatch counter has not wrapped and keeps its number.
        gReaderStatistic.triggerCountWrap = 1;
        gReaderStatistic.mismatches = 9;
        DoWexReport();
        XMLNode top = XMLNode::parseString(outputBuffer().c_str(), "cycleReport");
        XMLNode counts = top.getChildNode("globalCntInfo");
        EXPECT_STREQ(counts.getAttribute("trigger"), "ERROR");
        EXPECT_STREQ(counts.getAttribute("mismatchsymbols"), "9");
        char text[16];
        // The getter signals the wrap twice: it returns 0 and writes ERROR into the caller's text.
        EXPECT_EQ(WexGetGlobalTriggerCnt(text), 0);
        EXPECT_STREQ(text, "ERROR");
        EXPECT_EQ(WexGetGlobalMisMatchSymbolCnt(text), 9);
    });
}

TEST_F(CycleReportTest, EscapeTable) {
    struct Case {
        int byte;
        const char* text;
    };
    // The cases sit on the borders of the groups: 31 is escaped and 32 is not, 126 is plain and
    // 127 is escaped. Characters special to XML become entities, and control bytes use a letter
    // form where listed, otherwise two lowercase hex digits.
    const Case cases[] = {{0, "\\x00"}, {6, "\\x06"},   {7, "\\a"},     {9, "\\t"},     {10, "\\n"},   {13, "\\r"},
                          {14, "\\x0e"}, {31, "\\x1f"}, {'"', "&quot;"}, {'&', "&amp;"}, {'\'', "&apos;"},
                          {'<', "&lt;"}, {'>', "&gt;"},  {'\\', "\\\\"},  {' ', " "},     {'A', "A"},    {126, "~"},
                          {127, "\\x7f"}, {255, "\\xff"}};
    for (const Case& c : cases) EXPECT_STREQ(WexEscapeArray[c.byte], c.text) << c.byte;
}

TEST_F(CycleReportTest, AutoFocusReport) {
    run([&] {
        // The image's own focus stays 0, so the 250 expected in the focus attribute can come only
        // from the call's second argument.
        stImageInfo image{};
        image.imageId = 0x10;
        image.rows = 960;
        image.cols = 1280;
        DoAfterCalWexReport(&image, 250, 1, 3, 5, 1234);
        EXPECT_EQ(xmllint(gDataChannel).first, 0) << gDataChannel;
        XMLNode top = XMLNode::parseString(gDataChannel.c_str(), "autoFocusReport");
        EXPECT_STREQ(top.getChildNode("imageIds").getChildNode("imageId").getAttribute("focus"), "250");
        XMLNode focus = top.getChildNode("focusInfo");
        EXPECT_STREQ(focus.getAttribute("autoFocusTime"), "1234");
        EXPECT_STREQ(focus.getAttribute("noreadLimit"), "5");
        EXPECT_EQ(WexReportMem.text, nullptr);
    });
}

}  // namespace
