// Per-image decode and the image processing report.
//
// The image task hands each image here three times: when it takes it (zqInitImage,
// under the grabber's task lock), once per decode pass (zqProcessImage) and when it
// is finished (GetImageProcessingReport). The report is XML built in gZQReport by this
// unit and the engine together, always under the decoder lock g_decoderAccess:
//   <ipReport uid=.. columns=.. rows=..><zqReport dbIndex=.. top=.. left=.. bottom=..
//   right=..>(engine decode elements)(engine zqTime)</zqReport>...</ipReport>
// The finished text is copied to the image record, which owns it.
#pragma once

#include <cstdint>
#include <string>

struct stImageInfo;

// Shared by name with the engine, which appends to it directly under the decoder lock.
extern std::string gZQReport;
// 0 no report open, 1 image element open, 2 decode-pass element open.
extern int32_t gZQReportState;
// The record the engine works on: the image, or the test image record while loaded.
extern stImageInfo* gImageInfo;
// 1 while gImageInfo is the test image record (the engine's pre-processing is skipped).
extern uint8_t gPreProcessOverride;
// Microseconds; 0 at the start of every pass, written by the engine.
extern uint32_t glastDecodeTime;
// Run-time decode setup of the pass: the symbology bit field used, and the settings
// bytes after the current field (morphology operator, size, colour filter, reserved).
extern uint32_t IpSetup[2];
// Shell flag: print each report when it is attached.
extern uint32_t gDebugIPReport;

// Prepares the record taken for decoding (test-image check, stale report freed, state
// 0) and opens its report.
void zqInitImage(stImageInfo* image);
// One decode pass over the image (firstPass: the engine's pre-processing runs).
void zqProcessImage(stImageInfo* image, int firstPass);
// Closes the report and attaches its text to the image (moved from the test record
// while a test image is loaded). A null image or one with a report is left alone.
void GetImageProcessingReport(stImageInfo* image);

void ReportOpenImage(stImageInfo* record);
void ReportCloseImage();
void ReportOpenZQReport(stImageInfo* record, int top, int left, int bottom, int right);
void ReportCloseZQReport();
void CreateIPReport(stImageInfo* record);

// The pass window (column, row, columns, rows in image pixels) for a database entry's
// region of interest, clipped to the image so that the engine never reads outside it.
// Returns 0 when nothing of the entry's window lies inside the image.
int zqClipWindow(const stImageInfo* image, int32_t entryCol, int32_t entryRow, int32_t entryCols,
                 int32_t entryRows, int32_t* left, int32_t* top, int32_t* cols, int32_t* rows);
