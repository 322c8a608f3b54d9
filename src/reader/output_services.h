// Services of other subsystems that the reader's output, report and grading code call
// while their owners are not linked yet (image saver, web server, field bus), and the
// focus-lens answer a test may replace. Each is a plain function pointer that the owner sets at its start (or a test
// sets). A null entry means the service is absent, and the reader does what a reader
// without it does (given per entry).
#pragma once

#include <cstdint>

struct stImageInfo;
struct stReadCycleRec;

struct ReaderOutputServices {
    // --- field bus (decode reports of the cycle) ---
    int (*updateReadCycleReport)(int x) = nullptr;           // null: no report kept
    // The record just formatted; null for a no-read message.
    void (*updateDecodeReport)(const stReadCycleRec* record) = nullptr;
    int (*incrementDecodeReportCount)(int x) = nullptr;
    int (*incrementDecodeReportIndex)(int x) = nullptr;

    // --- web server ---
    int (*wsDataConnected)() = nullptr;                      // null: never connected
    long (*webTimeSeconds)() = nullptr;                      // null: 0
    long (*webTimeMicroseconds)() = nullptr;
    long (*decimateTimeSeconds)() = nullptr;
    long (*decimateTimeMicroseconds)() = nullptr;

    // --- image saver ---
    void (*saveImageCleanUp)(int newCycle) = nullptr;        // null: nothing staged
    void (*saveImageAddRequireSpace)(stImageInfo* record, int index) = nullptr;
    uint32_t (*saveImageGetSpaceRequire)() = nullptr;        // null: 0
    void (*saveImageStartUpload)(int count, int triggerMode) = nullptr;
    // Result bit value 2: the saver took the report. Null: nothing saved.
    int (*saveImageAndReportForUpload)(int index, stImageInfo* record, const char* report, uint32_t size,
                                       uint32_t length, int pass) = nullptr;
    void (*saveImageWaitForUploadDone)() = nullptr;
    int (*fileTrySendCount)() = nullptr;                     // null: 0
    int (*fileDidSendCount)() = nullptr;
    void (*clearFileDidSendCount)() = nullptr;
    int (*ftpConnected)() = nullptr;                         // null: 0
    long (*pngTimeSeconds)() = nullptr;                      // null: 0
    long (*pngTimeMicroseconds)() = nullptr;

    // --- focus ---
    int (*systemHasFocus)() = nullptr;                       // null: the adjustable-focus capability
};
extern ReaderOutputServices gReaderOutputServices;

// 1 when the reader has a focus lens (systemHasFocus, else DoesSystemHaveFocus).
int ReaderHasFocusLens();
