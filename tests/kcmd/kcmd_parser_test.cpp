// K commands as a host sends them, through the command port's ring, the command path
// and the query server, with the replies the host receives (postamble CR LF).
#include "kcmd_fixture.h"

#include <algorithm>

#include "commands/access_codes.h"

namespace kcmdtest {
namespace {

// The pointers are borrowed: text built at run time must stay alive until expectExchanges returns.
struct Case {
    const char* send;
    const char* reply;    // every byte the host receives for it
};

// Each test runs its body as a task through run() and boots the reader there first, so it starts
// from default settings. Replies are compared as text, while the error states, which a host does
// not get in detail, are read from states_.
class KCmdParserTest : public KCmdTest {
protected:
    // One entry per call of the error handler, in order. With no entry lastState() gives 0xFF, so
    // a frame that never reached the handler is not mistaken for success, which is 0.
    std::vector<uint8_t> states_;

    void bootRecording(int model = 1) {
        boot(model);
        states_.clear();
        // The handler lambda captures nothing and so cannot reach the fixture. It goes through
        // this static pointer, which must be set again on each boot because every test has its own
        // fixture object.
        static std::vector<uint8_t>* states;
        states = &states_;
        gCmdTaskServices.errorHandler = [](uint8_t, uint8_t state) {
            states->push_back(state);
            // Passes the state on, so the status byte a host reads with <?> still follows the
            // command.
            commandErrorHandler(state);
        };
    }
    // The error state of the last command.
    uint8_t lastState() const { return states_.empty() ? 0xFF : states_.back(); }

    // The cases run in order on one reader without a reset, so a later case sees the settings the
    // earlier ones left.
    void expectExchanges(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.send);
            EXPECT_EQ(exchange(c.send), c.reply);
        }
    }
};

TEST_F(KCmdParserTest, AcceptedCommandShowsInTheStatusOnce) {
    run([&] {
        bootRecording();
        // A set without command echo sends nothing back; its success waits in the status as 02.
        // Reading the status clears it, hence 00 the second time.
        expectExchanges({
            {"<K143,12>", ""},
            {"<?>", "<?/02>\r\n"},
            {"<?>", "<?/00>\r\n"},
            {"<K143?>", "<K143,12>\r\n"},
        });
    });
}

TEST_F(KCmdParserTest, EmptyFieldsKeepTheirValues) {
    run([&] {
        bootRecording();
        std::vector<PROCESS_REQ> posted;
        // The 3 is stored and the two empty fields keep their 1. posted receives the requests
        // exchange() does not serve itself; query and operation requests are already run by then.
        EXPECT_EQ(exchange("<K200,3,,>", &posted), "");
        EXPECT_EQ(lastState(), 0);
        expectExchanges({{"<K200?>", "<K200,3,1,1>\r\n"}});
        // the apply hook ran: trigger change and reader re-initialisation
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted[0].code, PRC_TRIGGER_REINIT);
    });
}

TEST_F(KCmdParserTest, ErrorStatesOfEachForm) {
    struct ErrorCase {
        const char* send;
        uint8_t state;
    };
    // Digits that parse but lie outside the list, such as 7 for 0-6, are a range error. A sign or
    // a letter in place of the digits is a syntax error. An unknown command, or K200 without any
    // value, is not available.
    const ErrorCase kCases[] = {
        {"<K999?>", KERR_NOT_AVAILABLE}, {"<K200>", KERR_NOT_AVAILABLE},  {"<K200,>", KERR_NOT_AVAILABLE},
        {"<K200x>", KERR_SYNTAX},        {"<K200,7>", KERR_RANGE},        {"<K200?#x>", KERR_NOT_AVAILABLE},
        {"<K200,-5>", KERR_SYNTAX},      {"<K200,+5>", KERR_SYNTAX},      {"<K200,x>", KERR_SYNTAX},
        {"<K255+2>", KERR_SYNTAX},       {"<K14,1,2>", KERR_SYNTAX},
        {"<K14?>", KERR_SYNTAX},         {"<K14PQWV,1,2>", KERR_SYNTAX},  {"<K200??x>", KERR_NOT_AVAILABLE},
        // a number that does not fit 32 bits is out of range, not wrapped to 1
        {"<K220,0,4294967297>", KERR_RANGE},
        {"<K220,0,99999999999>", KERR_RANGE},
    };
    run([&] {
        bootRecording();
        for (const ErrorCase& c : kCases) {
            SCOPED_TRACE(c.send);
            EXPECT_EQ(exchange(c.send), "");
            EXPECT_EQ(lastState(), c.state);
            // Reading the status also clears it, so each case starts without the error of the one
            // before.
            EXPECT_EQ(status(), c.state == KERR_NONE ? "<?/02>\r\n" : "<?/01>\r\n");
        }
        // the refused values changed nothing
        EXPECT_EQ(gRamPara.triggerMode, 6);
        EXPECT_EQ(gRamPara.readCycleTimeout, 50);
    });
}

TEST_F(KCmdParserTest, NumbersTakeTheirLeadingDigits) {
    run([&] {
        bootRecording();
        // Reading stops at the first character that is not a digit, so 12ab gives 12. Without a
        // leading digit, as in <K200,x>, the field is a syntax error.
        expectExchanges({{"<K221,12ab>", ""}, {"<K221?>", "<K221,12>\r\n"}});
    });
}

TEST_F(KCmdParserTest, RefusedTextsLeaveTheFieldAsItWas) {
    run([&] {
        bootRecording();
        // A text that is too long is refused whole, not cut: after 21 characters the default name
        // is still there, and 19 just fit.
        expectExchanges({
            {"<K412,ABCDEFGHIJKLMNOPQRSTU>", ""},   // 21 characters, at most 19
            {"<K412?>", "<K412,Tesselume>\r\n"},
            {"<K149,0,0,ab>", ""},                  // a culture name has at least 5
            {"<K412,ABCDEFGHIJKLMNOPQRS>", ""},     // exactly 19
            {"<K412?>", "<K412,ABCDEFGHIJKLMNOPQRS>\r\n"},
        });
        // The first 16 characters end with the comma after the culture name, so the remaining
        // fields are not compared here.
        EXPECT_EQ(exchange("<K149?>").substr(0, 16), "<K149,0,0,en-US,");
        EXPECT_STREQ(gRamPara.protocol.cultureName, "en-US");
    });
}

TEST_F(KCmdParserTest, HexTextsStayWithinTheirField) {
    run([&] {
        bootRecording();
        // Fields are stored one by one: in the second frame the length 2 is taken although the
        // text after it is refused. Entry 2 keeps what the first frame gave it.
        expectExchanges({
            {"<K741,2,3,414243>", ""},
            {"<K741,1,2,0102030405>", ""},   // five bytes into four
            {"<K741?,1>", "<K741,1,2,00>\r\n"},   // the length before the refused text stays
            {"<K741?,2>", "<K741,2,3,414243>\r\n"},
        });
        // This is the state of the last query, not of the refused text before it.
        EXPECT_EQ(lastState(), 0);
    });
}

TEST_F(KCmdParserTest, DatabaseEchoGivesTheWholeValue) {
    run([&] {
        bootRecording();
        std::string full(128, 'A');   // 64 bytes 0xAA, the field's full length
        // The string behind c_str() is a temporary that lives to the end of this whole statement,
        // so the pointer is still valid while expectExchanges runs.
        expectExchanges({
            {"<K744,1,0,3,2A,63,410042,0,0>", ""},
            {"<K744?,1>", "<K744,1,0,3,2A,63,410042,0,0>\r\n"},
            {("<K744,2,0,64,2A,63," + full + ",0,0>").c_str(), ""},
        });
        // The longest value gives a reply of 19 + 128 + 7 = 154 bytes, which must arrive without
        // being cut.
        EXPECT_EQ(exchange("<K744?,2>"), "<K744,2,0,64,2A,63," + full + ",0,0>\r\n");
    });
}

TEST_F(KCmdParserTest, ListingsOfNamesAndRanges) {
    run([&] {
        bootRecording();
        expectExchanges({
            {"<K200?" "?>", "<K200??,Trigger Mode,Trigger Filter Leading,Trigger Filter Trailing>\r\n"},
            {"<K200?#>",
             "<K200?#,List 0-6:0=Continuous Read 1=Continuous Read 1 Output 2=External Level 3=External Edge "
             "4=Serial Data 5=Serial Data & External Edge 6=Continuous Read Auto:Def=6,Value 0-65535:Def=1,"
             "Value 0-65535:Def=1>\r\n"},
            {"<K143?#>", "<K143?#,Value 0-255:Def=12>\r\n"},
            {"<K201?#>", "<K201?#,Char 0x01-0x7F:Def= >\r\n"},
            {"<K744?#>", "<K744?#,Index 1-100,List 0-18:0=Any type 1= 2= 3= 4= 5= 6= 7= 8= 9= 10= 11= 12= 13= "
                         "14= 15= 16= 17= 18=:Def=0,Value 0-64:Def=0,HexChar 0x01-0x7F:Def=0x2A,Value 1-127:Def=63,"
                         "HexString 1-64:Def=,Value 0-0:Def=0,Value 0-10:Def=0>\r\n"},
            {"<K460?#>", "<K460?#,List 0-6:0=Disable 1= 2= 3= 4= 5= 6=:Def=0,List 0-1:0=DISABLE 1=ENABLE:Def=1,"
                         "List 0-1:0=DISABLE 1=ENABLE:Def=1,List 0-1:0=DISABLE 1=ENABLE:Def=1,"
                         "Unused:Range=0x0-0x1:Def=0x00,Unused:Range=0x0-0x1:Def=0x00>\r\n"},
        });
    });
}

TEST_F(KCmdParserTest, ControlAndHexEchoForms) {
    run([&] {
        bootRecording();
        // The order matters: a control character is shown as ^M until the third field of K701 is
        // set to 1, after which it is sent raw. A comma separates fields, so the host sends 0x10
        // for it, yet the reply carries the comma itself.
        expectExchanges({
            {"<K201,\r>", ""},
            {"<K201?>", "<K201,^M>\r\n"},
            {"<K201h?>", "<K201h,0D>\r\n"},
            {"<K701,0,0,1>", ""},
            {"<K201?>", "<K201,\r>\r\n"},
            {"<K201,\x10>", ""},   // 0x10 stands for ","
            {"<K201?>", "<K201,,>\r\n"},
            {"<K201h,41>", ""},
            {"<K201?>", "<K201,A>\r\n"},
        });
    });
}

TEST_F(KCmdParserTest, CommandEchoAfterEverySet) {
    run([&] {
        bootRecording();
        // The first frame switches the echo on and is already echoed itself.
        expectExchanges({
            {"<K701,1>", "<K701,1,0,0>\r\n"},
            {"<K200,1>", "<K200,1,1,1>\r\n"},
            {"<K200,9>", "<K200,1,1,1>\r\n"},   // refused: the host sees the values in force
        });
    });
}

TEST_F(KCmdParserTest, DatabaseQueriesAndCopies) {
    run([&] {
        bootRecording();
        std::string all = exchange("<K255?>");
        // Each reply opens with one "<", so counting them counts the entries: 10 without an index,
        // 1 with it.
        EXPECT_EQ(std::count(all.begin(), all.end(), '<'), 10);
        EXPECT_EQ(all.substr(0, 14), "<K255,1,10000,");
        EXPECT_NE(all.find("<K255,10,"), std::string::npos);
        std::string one = exchange("<K255?,3>");
        EXPECT_EQ(one.substr(0, 8), "<K255,3,");
        EXPECT_EQ(std::count(one.begin(), one.end(), '<'), 1);
        // Changes the current camera settings directly; <K255+,2> then copies them into entry 2,
        // which is cfgDb[1] since the host counts from 1.
        gRamPara.camera.exposure = 777;
        EXPECT_EQ(exchange("<K255+,2>"), "");
        EXPECT_EQ(lastState(), 0);
        EXPECT_EQ(gRamPara.cfgDb[1].camera.exposure, 777);
    });
}

TEST_F(KCmdParserTest, DefaultsOfOneCommandAndOneEntry) {
    run([&] {
        bootRecording();
        expectExchanges({{"<K200,2,5,5>", ""}, {"<K200d>", ""}, {"<K200?>", "<K200,6,1,1>\r\n"}});
        // Both neighbours get the same marker value. <K255d,3> must reset cfgDb[2] and leave the 5
        // in cfgDb[1], which an index off by one would reverse.
        gRamPara.cfgDb[1].camera.exposure = 5;
        gRamPara.cfgDb[2].camera.exposure = 5;
        EXPECT_EQ(exchange("<K255d,3>"), "");
        EXPECT_EQ(gRamPara.cfgDb[1].camera.exposure, 5);
        EXPECT_NE(gRamPara.cfgDb[2].camera.exposure, 5);
    });
}

TEST_F(KCmdParserTest, ApplyHooksReinitialiseTheReaderOnce) {
    run([&] {
        bootRecording();
        std::vector<PROCESS_REQ> posted;
        // The three frames are run before the process task gets its turn, so their changes must
        // share a single re-initialisation request.
        exchange("<K220,1><K221,2><K222,3>", &posted);
        int reinits = 0;
        for (const PROCESS_REQ& r : posted) reinits += r.code == PRC_READER_REINIT;
        EXPECT_EQ(reinits, 1);
        // The frame carries just the protocol number; the LRC setting follows from it through the
        // hook.
        exchange("<K140,4>");
        EXPECT_EQ(gRamPara.protocol.lrcStatus, 1);
    });
}

TEST_F(KCmdParserTest, AccessCodesComeFromTheSettings) {
    run([&] {
        bootRecording();
        // K14 needs an access code behind its number; without one it is a syntax error. The reply
        // leaves the code out.
        std::string r = exchange("<K14PQWV?>");
        EXPECT_EQ(r.substr(0, 5), "<K14,");
        {
            FILE* f = fopen("/sd0:0/Config/accesscodes.cfg", "w");
            ASSERT_NE(f, nullptr);
            fputs("0=ZXCV9\n", f);
            // Closing writes the buffered line to the card, so it must come before the load.
            fclose(f);
        }
        EXPECT_EQ(AccessCodesLoad(kAccessCodesFile), 1);
        // The loaded code replaces the default one, so the old code is now refused like a missing
        // one.
        EXPECT_EQ(exchange("<K14PQWV?>"), "");
        EXPECT_EQ(lastState(), KERR_SYNTAX);
        EXPECT_EQ(exchange("<K14ZXCV9?>").substr(0, 5), "<K14,");
        // Puts the default codes back so that the loaded ones do not outlast this test.
        AccessCodesDefault();
    });
}

TEST_F(KCmdParserTest, AllCommandsHeaderCountsTheRepliesThatFollow) {
    // Model 3 refuses the USB settings of K149, so the header has to count the rows that are
    // really answered and not the whole table.
    for (int model : {1, 3}) {
        for (const char* query : {"<K?>", "<K?" "?>", "<K?#>"}) {
            SCOPED_TRACE(std::string(query) + " model " + std::to_string(model));
            run([&] {
                bootRecording(model);
                std::string r = exchange(query);
                ASSERT_EQ(r.substr(0, 3), "<K?");
                int header = std::atoi(r.c_str() + 3);
                size_t replies = 0;
                // The search starts at 1 to leave out the header, which begins with "<K" itself.
                for (size_t at = r.find("<K", 1); at != std::string::npos; at = r.find("<K", at + 1)) replies++;
                EXPECT_EQ(static_cast<int>(replies), header);
                // nothing of a refused row leaks into the next command
                EXPECT_EQ(status(), "<?/02>\r\n");
            });
        }
    }
}

TEST_F(KCmdParserTest, PendingChecksumsStopKCommandsVisibly) {
    run([&] {
        bootRecording();
        // The bytes are fed by hand because exchange() would also run the process task and answer
        // each request at once. Here the four requests have to stay pending.
        for (int i = 0; i < 4; i++) {
            sent_.clear();
            for (char c : std::string("<!s>")) StuffRxBuf(static_cast<uint8_t>(c), kPort);
            ProcessCommands(kPort);   // queued, not yet answered
        }
        for (char c : std::string("<K200,0>")) StuffRxBuf(static_cast<uint8_t>(c), kPort);
        ProcessCommands(kPort);
        EXPECT_EQ(lastState(), KERR_NOT_AVAILABLE);
        EXPECT_EQ(gRamPara.triggerMode, 6);
        // Sends nothing; it just lets the process task answer the four waiting requests and
        // collects their replies.
        std::string r = exchange("");
        size_t answers = 0;
        for (size_t at = r.find("<!s/"); at != std::string::npos; at = r.find("<!s/", at + 1)) answers++;
        EXPECT_EQ(answers, 4u);
        // With nothing pending any more, the command refused above is taken.
        exchange("<K200,0>");
        EXPECT_EQ(gRamPara.triggerMode, 0);
    });
}

}  // namespace
}  // namespace kcmdtest
