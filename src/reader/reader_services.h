// Services of other subsystems that the read cycle calls while their owners are not
// linked yet (web image server, image store, field bus, setup-tool handler,
// calibration). Each is a plain function pointer that its owner sets at its start
// (or a test sets). A null entry means the service is absent and the reader does what a
// reader without it does: nothing, or the result given per entry. The image-saver and
// focus-lens entries the output code shares are in output_services.h.
#pragma once

#include <cstdint>

struct stImageInfo;
struct READ_TEST_REQ;

struct ReaderServices {
    // --- web image server ---
    void (*readerMustStartEvent)() = nullptr;              // a trigger arrived
    void (*readerWasStartedClearServrBreak)() = nullptr;   // a cycle starts
    void (*yeildManager)() = nullptr;                      // its turn after a cycle
    void (*clearBkgndSrvImgs)() = nullptr;                 // the frame pool is emptied

    // --- image store ---
    void (*checkImageForSaveCondition)() = nullptr;        // after an edge or level cycle
    void (*resetIMGRecord)(int kind) = nullptr;

    // --- auxiliary port (a reader chained behind this one) ---
    int (*auxPortMode)() = nullptr;                        // null: not chaining (mode 0)
    void (*transmitByteAux)(uint8_t byte) = nullptr;
    void (*resetAuxReceiver)() = nullptr;                  // InitPortStruct of the aux port

    // --- field bus ---
    void (*indIOSetDeviceStatus)(uint32_t bit, int on) = nullptr;
    void (*indIOClearData)() = nullptr;
    void (*indIOSendData)() = nullptr;

    // --- setup-tool handler ---
    void (*kivHasReader)() = nullptr;                      // the reader is handed over
    // The pending setup-tool requests: each returns 1 and clears the request when one
    // was pending. Null: none pending.
    int (*kivTakeOneShot)(int* decode, int* images) = nullptr;
    int (*kivTakeAutoCal)(int* kind) = nullptr;
    int (*kivTakeReadRate)() = nullptr;
    int (*kivTakeDecodeOnly)(stImageInfo** record) = nullptr;
    int (*kivTakeWhiteBalance)() = nullptr;
    void (*setKivReadEventDone)() = nullptr;
    void (*sendKivRRFromReader)(READ_TEST_REQ* request) = nullptr;   // read-rate reply
    int (*autoCal)(int mode, int kind) = nullptr;
    int (*performWhiteBalance)(int a, int b) = nullptr;
};
extern ReaderServices gReaderServices;
