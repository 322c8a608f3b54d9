// Symbol grading and the validation report.
//
// The engine measures print-quality metrics of two-dimensional symbols (st_quality and
// the DPM measures of stSymbolRec). This unit turns them into grade letters, shows a
// grade on the five-LED bar, writes quality values or letters into the symbol output,
// writes the grade lines of the image-logging tool and prints the 78-column ISO/IEC
// 16022 validation report of a Data Matrix symbol on a chosen port. Reader task and
// process task (validation report); the line buffer is not shared otherwise.
#pragma once

#include <cstdint>

struct stSymbolRec;

constexpr int GRADE_A = 0, GRADE_B = 1, GRADE_C = 2, GRADE_D = 3, GRADE_F = 4;
constexpr int kValidationLineLen = 78;

extern const int8_t GradeAIMTable[4][4][2];
extern const int8_t GradeDPMTable[4][4][2];
extern const char GradeLookup[5];
extern const char GradeLookupDPM[5];
extern char linebuf[kValidationLineLen];
extern uint8_t bValidatePort;

// Grade index 0 (A) .. 4 (F) of AIM metric 0..3 (contrast, print growth, axial
// non-uniformity, unused error correction); 4 for any other metric.
int GetAIMGrade(const stSymbolRec* symbol, int metric);
// Grade index of DPM type 0..3 (measure 1, measure 2, measure 3, angle).
int GetDPMGrade(const stSymbolRec* symbol, int type);
// Letter: which 1..4 the letter of metric which - 1, 0 the worst of the four.
char GetAIMGradeLED(const stSymbolRec* symbol, int which);
char GetDPMGradeLED(const stSymbolRec* symbol, int which);
// The grade bar: 'A' LEDs 5..1, 'B' 4..1, 'C' 3..1, 'D' 2 and 1, else LED 1.
void SetGradeLED(char letter);

// One quality field 0..13 (K709, K710) into the output buffer, after the
// "Validation Sep".
void WriteQualityData(const stSymbolRec* symbol, int field);
// One DPM field (measure 0..3 with its selector byte) into the output buffer.
void WriteDPMQualityData(const stSymbolRec* symbol, int measure, int selector);
// The grade lines of the current cycle's first symbol at the start of the output
// buffer; their length (0 when the cycle has no records).
int FormatUlmoGradeInfo();

// Process requests 17 (readOnly 0) and 18 (readOnly 1): the validation read and, for a
// Data Matrix symbol, the report on the port. Returns the symbol (read only), else the
// last port transfer result; 0 without a Data Matrix symbol.
intptr_t ValidationReport(int readOnly, int port);
void SendValidationReport(const stSymbolRec* symbol);
void FormatValidateSymbolData(const stSymbolRec* symbol);

// Line helpers over linebuf (columns 0..77).
void lineout();
void outcrlf();
void filllinebuf(char c);
void insertchar(char c, int column);
void insertstring(const char* text, int column);
void insertvalue(int value, const char* format, int column);
