/*
 * Checks symbol grading and the text built from it against hand-made records. dataMatrix() fills
 * one record that most of the tests grade or print, so changing a value there moves the
 * expectations of several tests at once. The grade functions are called directly, while the tests
 * that produce text run inside run() and read the result from outputBuffer(), gbFormatedDataBuf or
 * gBroadcast. The settings in gRamPara and the write position gFormatedDataLength are shared, so
 * the loops over output fields set them again before every case.
 */
#include "output_fixture.h"

#include "hostports/host_ports.h"
#include "reader/symbol_grading.h"

using namespace outputtest;

namespace {

class SymbolGradingTest : public OutputTest {};

// A graded Data Matrix symbol.
stSymbolRec dataMatrix(std::string& data) {
    stSymbolRec s{};
    // The record points into the caller's string and does not own the bytes, so the string has to
    // outlive the record.
    s.pData = data.data();
    s.length = static_cast<uint32_t>(data.size());
    s.aimId = 'd';
    s.symbology = 14;
    // The three times differ so that each can be told apart in the output; their sum, 10 + 7 + 5,
    // is the 22 ms of the total read time.
    s.captureTime = 10;
    s.locateTime = 7;
    s.decodeTime = 5;
    s.symbolAngle = 5;
    stSymbolQuality& q = s.st_quality;
    q.contrast = 75;
    // Held in hundredths: -51 prints as -0.51 and lies one step past -50, the last value graded A,
    // so it gets a B.
    q.printGrowth = -51;
    q.dx = 10;
    q.dnom = 20;
    q.dy = 30;
    q.dmax = 40;
    q.dmin = 5;
    q.axialNonUniformity = 7;
    // Averages and pixels per element are held in tenths: 123 prints as 12.3, 45 as 4.5 and 47 as
    // 4.7.
    q.xavg = 123;
    q.yavg = 45;
    q.unusedEC = 62;
    q.eact = 3;
    q.emax = 10;
    q.cellDamage = 5;
    q.pixelsPerElement = 47;
    q.eccLevel = 200;
    q.rows = 16;
    q.columns = 18;
    q.quietZone = 1;
    // The first member is the value that is graded; the last two are the percentages that
    // WriteDPMQualityData prints.
    s.dpm1 = {3, {}, 81, 92};
    s.dpm2 = {11, {}, 70, 60};
    s.dpm3 = {1, {}, 50, 40};
    s.dpmAngle = -6;
    return s;
}

TEST_F(SymbolGradingTest, AimGrades) {
    struct Case {
        int metric;
        int value;
        int grade;
    };
    // Values lie on both sides of the limits. Contrast 70 is still an A and 69 a B. Print growth
    // has limits on both sides of zero, so -51 and 70 are both a B, and 101 and -400 both fail. A
    // negative axial value fails although small positive ones get an A.
    const Case cases[] = {
        {0, 70, GRADE_A}, {0, 69, GRADE_B}, {0, 55, GRADE_B}, {0, 40, GRADE_C}, {0, 20, GRADE_D}, {0, 19, GRADE_F},
        {0, 500, GRADE_A},   // clamped to 127
        {1, -50, GRADE_A}, {1, -51, GRADE_B}, {1, 70, GRADE_B}, {1, -85, GRADE_C}, {1, 100, GRADE_D},
        {1, 101, GRADE_F}, {1, -400, GRADE_F},
        {2, 0, GRADE_A}, {2, 6, GRADE_A}, {2, 7, GRADE_B}, {2, 10, GRADE_C}, {2, 12, GRADE_D}, {2, 13, GRADE_F},
        {2, -1, GRADE_F},
        {3, 62, GRADE_A}, {3, 61, GRADE_B}, {3, 37, GRADE_C}, {3, 25, GRADE_D}, {3, 24, GRADE_F},
        {4, 70, GRADE_F}, {-1, 70, GRADE_F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "metric " << c.metric << " value " << c.value);
        stSymbolRec s{};
        // The order must follow the metric numbers, since the metric is used as the index into
        // this array.
        int* field[] = {&s.st_quality.contrast, &s.st_quality.printGrowth, &s.st_quality.axialNonUniformity,
                        &s.st_quality.unusedEC};
        // Metrics 4 and -1 have no field. The check keeps them from indexing outside the array,
        // and the grade expected for them is F.
        if (c.metric >= 0 && c.metric < 4) *field[c.metric] = c.value;
        EXPECT_EQ(GetAIMGrade(&s, c.metric), c.grade);
    }
}

TEST_F(SymbolGradingTest, DpmGrades) {
    struct Case {
        int type;
        int value;
        int grade;
    };
    // For types 0 to 2 a lower value is better, and each type has its own limits: 11 fails type 1,
    // while 13 still gives a C in type 0. For the angle, -4 counts as 8 and gives a B, and 15
    // counts as 30 and fails.
    const Case cases[] = {
        {0, -1, GRADE_F}, {0, 0, GRADE_A}, {0, 2, GRADE_A}, {0, 3, GRADE_B}, {0, 13, GRADE_C}, {0, 20, GRADE_D},
        {0, 21, GRADE_F}, {1, 7, GRADE_B}, {1, 10, GRADE_C}, {1, 11, GRADE_F}, {2, 8, GRADE_C}, {2, 12, GRADE_F},
        // The angle counts twice its absolute value.
        {3, 0, GRADE_A}, {3, 3, GRADE_A}, {3, -4, GRADE_B}, {3, 10, GRADE_C}, {3, 14, GRADE_D}, {3, 15, GRADE_F},
        {3, 100, GRADE_F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value);
        stSymbolRec s{};
        switch (c.type) {
        case 0: s.dpm1.value = c.value; break;
        case 1: s.dpm2.value = c.value; break;
        case 2: s.dpm3.value = c.value; break;
        default: s.dpmAngle = c.value; break;
        }
        EXPECT_EQ(GetDPMGrade(&s, c.type), c.grade);
    }
}

TEST_F(SymbolGradingTest, GradeLettersAndTheFinalGrade) {
    std::string d = "X";
    stSymbolRec s = dataMatrix(d);   // contrast A, print growth B, axial B, unused ECC A
    // Here the measures count from 1, one more than the metric of GetAIMGrade, and 0 asks for the
    // final grade. That is the worst single grade: A, B, B, A gives B, and one D pulls it down to
    // D.
    EXPECT_EQ(GetAIMGradeLED(&s, 1), 'A');
    EXPECT_EQ(GetAIMGradeLED(&s, 2), 'B');
    EXPECT_EQ(GetAIMGradeLED(&s, 0), 'B');
    s.st_quality.unusedEC = 30;   // D
    EXPECT_EQ(GetAIMGradeLED(&s, 0), 'D');
    // DPM: measure 1 value 3 (B), measure 2 value 11 (F), measure 3 value 1 (A), angle 12 (B).
    EXPECT_EQ(GetDPMGradeLED(&s, 1), 'B');
    EXPECT_EQ(GetDPMGradeLED(&s, 2), 'F');
    EXPECT_EQ(GetDPMGradeLED(&s, 0), 'F');
}

TEST_F(SymbolGradingTest, QualityFields) {
    struct Case {
        int field;
        uint8_t letters;
        const char* text;
    };
    // Fields 0 to 3 print a letter or a number depending on gradeValue; the later fields print
    // their value even when letters are selected. Field 5 gives 012, which equals locate 7 plus
    // decode 5 without the capture time of 10.
    const Case cases[] = {
        {0, 1, " A"},     {0, 0, " 075"},  {1, 1, " B"},    {1, 0, " -0.51"}, {2, 0, " 0.07"}, {3, 0, " 062"},
        {3, 1, " A"},     {4, 1, " 005"},  {5, 1, " 012"},  {6, 1, " 010"},   {7, 1, " 007"},  {8, 1, " 005"},
        {9, 1, " 4.7"},   {10, 1, " 200"}, {11, 1, " 16X18"}, {12, 1, " PASS"}, {13, 1, " 005"},
    };
    run([&] {
        std::string d = "X";
        stSymbolRec s = dataMatrix(d);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.field);
            // Rewinds the output, so that the buffer holds the text of this case alone.
            gFormatedDataLength = 0;
            gRamPara.gradeValue = c.letters ? 0 : 1;
            WriteQualityData(&s, c.field);
            EXPECT_EQ(outputBuffer(), c.text);
        }
        gFormatedDataLength = 0;
        s.st_quality.printGrowth = 123;
        // With a separator of 0 the field still begins with a blank, and a positive growth carries
        // no sign.
        gRamPara.validationSeparator = 0;
        gRamPara.gradeValue = 1;
        WriteQualityData(&s, 1);
        EXPECT_EQ(outputBuffer(), " 1.23");
    });
}

TEST_F(SymbolGradingTest, DpmFields) {
    struct Case {
        int measure, selector;
        uint8_t value;
        const char* text;
    };
    // Selector 1 prints the last percentage of the measure, 2 the one before it and 3 both.
    // Measures count from 0 here, so measure 1 is the failing dpm2 that GetDPMGradeLED calls 2.
    const Case cases[] = {
        {0, 1, 1, " 92% "}, {0, 2, 1, " 81% "}, {0, 3, 1, " 92% 81% "}, {3, 1, 1, " -6.0 degree "},
        {0, 1, 0, " B"},    {1, 1, 0, " F"},    {3, 2, 0, " B"},
    };
    run([&] {
        std::string d = "X";
        stSymbolRec s = dataMatrix(d);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.measure << "/" << c.selector);
            gFormatedDataLength = 0;
            gRamPara.gradeValue = c.value;
            WriteDPMQualityData(&s, c.measure, c.selector);
            EXPECT_EQ(outputBuffer(), c.text);
        }
    });
}

TEST_F(SymbolGradingTest, DataMatrixOutputCarriesItsQualityFields) {
    run([&] {
        gRamPara.outputContrast = 1;
        gRamPara.k710[0] = 1;   // cell damage
        gRamPara.formatFlags[0] = 1;
        stReadCycleRec& r = addRecord({"DM", 14, 'd'});
        std::string d = "DM";
        r.sym = dataMatrix(d);
        // The assignment above made pData point at the local string; this points it back at the
        // label buffer, where the record's data lie.
        r.sym.pData = reinterpret_cast<char*>(gbQualLabelBuffer);
        FormatOutputLabel(&r, 0);
        EXPECT_EQ(outputBuffer(), "DM A 005 B");
    });
}

TEST_F(SymbolGradingTest, GradeLinesForTheImageLoggingTool) {
    run([&] {
        stReadCycleRec& r = addRecord({"HELLO", 14, 'd'});
        // Kept because the assignment below replaces the whole record, including the pointer to
        // its stored data.
        char* data = r.sym.pData;
        std::string d = "HELLO";
        r.sym = dataMatrix(d);
        r.sym.pData = data;
        int n = FormatUlmoGradeInfo();
        std::string lines(reinterpret_cast<const char*>(gbFormatedDataBuf), static_cast<size_t>(n));
        EXPECT_EQ(lines,
                  "\r\nSYM_CONT  =  75 A"
                  "\r\nPRINT_GROW= -0.51Dx   - 10 %Dnom - 20 %Dy   - 30 %Dmax - 40 %Dmin -  5 % B"
                  "\r\nAXIAL_NON =  0.07Xavg - 12.3Yavg - 4.5 B"
                  "\r\nUN_ECC    =  62 %Eact -   3Emax -  10 A"
                  "\r\nCELL_DAM  =   5 %"
                  "\r\nTOTAL_RT  =  22 ms\r\nCAP_TIME  =  10 ms\r\nLOC_TIME  =   7 ms\r\nDEC_TIME  =   5 ms"
                  "\r\nPIX_ELEM  =  4.7\r\nECC_LEV   = 200\r\nMATRIX_SZ = 16x18\r\nQUIET_ZN  = PASS"
                  "\r\nHELLO\r\n");

        // Any other symbology has no quality lines; the times and the data remain.
        r.sym.aimId = 'C';
        n = FormatUlmoGradeInfo();
        lines.assign(reinterpret_cast<const char*>(gbFormatedDataBuf), static_cast<size_t>(n));
        EXPECT_EQ(lines, "\r\nTOTAL_RT  =  22 ms\r\nCAP_TIME  =  10 ms\r\nLOC_TIME  =   7 ms\r\nDEC_TIME  =   5 ms"
                         "\r\nHELLO\r\n");

        // Without a record the function reports a length of 0, whatever the buffer still holds
        // from before.
        clearRecords();
        EXPECT_EQ(FormatUlmoGradeInfo(), 0);
    });
}

TEST_F(SymbolGradingTest, ValidationReportLayout) {
    run([&] {
        std::string data(70, 'Q');
        // Data start in column 11 and take 62 bytes a line, so byte 61 lands in column 72, where
        // the bar stands on other lines. The marker shows that data win over the bar there.
        data[61] = 'E';   // the last byte of the first data line
        stSymbolRec s = dataMatrix(data);
        // Selects the port whose output the test can read back from gBroadcast.
        bValidatePort = WEBSOCK_KCMD_PORT;
        SendValidationReport(&s);

        // "\r\n", then lines of "\r\n" and 78 columns, then "\r\n".
        const std::string& out = gBroadcast;
        ASSERT_GE(out.size(), 4u);
        ASSERT_EQ(out.substr(0, 2), "\r\n");
        std::vector<std::string> lines;
        size_t pos = 2;
        // Takes one line of 80 bytes per pass. At the closing "\r\n" fewer than 80 bytes are left,
        // which ends the loop with pos on it.
        while (pos + 80 <= out.size() && out.compare(pos, 2, "\r\n") == 0) {
            lines.push_back(out.substr(pos + 2, 78));
            pos += 80;
        }
        EXPECT_EQ(out.substr(pos), "\r\n");
        // Has to stop the test on failure, because the checks below index lines up to 24.
        ASSERT_EQ(lines.size(), 25u);

        auto at = [&](int line, int column, const std::string& text) {
            EXPECT_EQ(lines[line].substr(column, text.size()), text) << "line " << line << ": [" << lines[line] << "]";
        };
        EXPECT_EQ(lines[0], std::string(78, '-'));
        at(1, 30, "Validation Report");
        EXPECT_EQ(lines[2], std::string(78, '-'));
        EXPECT_EQ(lines[3], std::string(72, ' ') + "|GRADE");
        EXPECT_EQ(lines[4], std::string(72, ' ') + "|-----");
        at(5, 0, "ISO/IEC");
        at(5, 11, "Symbol Contrast");
        at(5, 32, "=  75 %");
        at(5, 75, "A");
        at(6, 0, "16022:");
        at(6, 11, "Print Growth");
        at(6, 32, "= -0.51");
        at(6, 43, "Dx   - 10 %");
        at(6, 58, "Dnom - 20 %");
        at(6, 75, "B");
        at(7, 43, "Dy   - 30 %");
        at(7, 58, "Dmax - 40 %");
        at(8, 58, "Dmin -  5 %");
        at(9, 11, "Axial Nonuniformity");
        at(9, 32, "=  0.07");
        at(9, 43, "Xavg - 12.3");
        at(9, 75, "B");
        at(10, 43, "Yavg - 4.5");
        at(11, 11, "Unused ECC");
        at(11, 32, "=  62 %");
        at(11, 43, "Eact -   3");
        at(12, 43, "Emax -  10");
        at(13, 0, "GRADING:");
        at(13, 11, "% Cell Damage");
        at(13, 32, "=   5 %");
        const char* labels[] = {"Total Read Time", "Capture Time", "Locate Time", "Decode Time",
                                "Pixels/Element",  "ECC Level",    "Matrix Size", "Quiet Zone"};
        const char* values[] = {"=  22 ms", "=  10 ms", "=   7 ms", "=   5 ms", "=  4.7", "= 200", "= 16x18", "= PASS"};
        // These eight items take one line each, 14 to 21; print growth above needs three lines and
        // axial nonuniformity and unused ECC two each.
        for (int i = 0; i < 8; ++i) {
            at(14 + i, 11, labels[i]);
            at(14 + i, 32, values[i]);
        }
        at(22, 0, "SYMBOL");
        at(23, 0, "DATA:");
        EXPECT_EQ(lines[23].substr(11, 62), data.substr(0, 61) + "E");
        EXPECT_EQ(lines[23].substr(73), std::string(5, ' '));
        // The other 8 of the 70 bytes go to the second line, followed by 53 blanks up to the bar.
        EXPECT_EQ(lines[24].substr(11, 8), data.substr(62));
        EXPECT_EQ(lines[24].substr(19, 53), std::string(53, ' '));
        // The bar stands in column 72 of every line from the GRADE line on.
        for (int i = 3; i < 25; ++i) {
            if (i == 23) continue;   // the first data line fills column 72
            EXPECT_EQ(lines[i][72], '|') << "line " << i;
        }
    });
}

TEST_F(SymbolGradingTest, ValidationDataOfWholeLines) {
    run([&] {
        // Exactly one line of data: the formatter still sends a further data line, which must be
        // blank and not repeat the Z's.
        std::string data(62, 'Z');
        stSymbolRec s = dataMatrix(data);
        bValidatePort = WEBSOCK_KCMD_PORT;
        filllinebuf(' ');
        FormatValidateSymbolData(&s);
        // SYMBOL, DATA with 62 bytes, one empty line, then "\r\n".
        ASSERT_EQ(gBroadcast.size(), 3u * 80 + 2);
        // Skips two lines of 80 bytes, the third line's own "\r\n" and its 11 label columns.
        EXPECT_EQ(gBroadcast.substr(2 * 80 + 2 + 11, 62), std::string(62, ' '));
        EXPECT_EQ(gBroadcast.substr(3 * 80), "\r\n");
    });
}

}  // namespace
