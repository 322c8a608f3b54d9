// Deferred operational requests. Operational commands that answer with data post a
// request number and their port on "q_OpCmd" and process request 5; the process task
// runs DoOpTasks, which drains the queue, groups the requests by port and sends each
// port's replies in one block, port by port from 0 to 10.
#pragma once

#include <cstdint>

#include "runtime/queues.h"

extern NU_QUEUE_OBJ que_OpCmdReq;   // "q_OpCmd": 440 one-word messages

enum : uint8_t {
    OPR_ALL_PARTS = 0, OPR_APP_PART = 1, OPR_BOOT_PART = 2, OPR_CFG_PART = 3, OPR_WEB_PART = 4,
    OPR_CHECKSUMS = 5, OPR_APP_SUM = 6, OPR_BOOT_SUM = 7, OPR_CFG_SUM = 9, OPR_PARAM_SUM = 10,
    OPR_NOREAD_LABELS = 11, OPR_CLR_NOREAD_LABELS = 12, OPR_MISMATCH_CYCLES = 13,
    OPR_CLR_MISMATCH_CYCLES = 14, OPR_NOREAD_CYCLES = 15, OPR_CLR_NOREAD_CYCLES = 16,
    OPR_TRIGGERS = 17, OPR_RESET_TRIGGERS = 18, OPR_GOOD_READS = 19, OPR_CLR_GOOD_READS = 20,
    OPR_NOTHING_21 = 21, OPR_MISMATCHES = 22, OPR_CLR_MISMATCHES = 23, OPR_NEW_MASTER = 24,
    OPR_LEARN = 28, OPR_OPT = 29, OPR_TRAIN = 30, OPR_ALL_PARTS_DOT = 32, OPR_RAM_IMAGES = 37,
    OPR_FLASH_IMAGES = 38, OPR_REQUEST_DATA = 39,
};

// One reader counter with its 8-bit overflow count.
struct OP_COUNTER {
    uint32_t* count = nullptr;
    uint8_t* overflow = nullptr;
};
// What the runner needs of the reader engine and the board; null members: nothing
// there (a count of 0, a state of 0, no action).
struct OP_REQUEST_SERVICES {
    // by command letter: 'V' good reads, 'X' mismatches, 'N' no-read labels, '$'
    // mismatch cycles, 'q' no-read cycles, 'T' triggers
    OP_COUNTER (*counter)(char letter) = nullptr;
    void (*blowAwayFrames)() = nullptr;           // BlowAwayAnyAndAllFramesAndImageHistory
    uint16_t (*appChecksum)() = nullptr;          // CalcAppCheckSum
    int (*decoderParamsChanged)() = nullptr;      // IsDecoderParmetersChangedFromFlash
    uint8_t (*newMasterRequest)() = nullptr;
    int (*optimizeStatus)() = nullptr;
    int (*trainStatus)() = nullptr;
    uint8_t* learnRequest = nullptr;              // the read-cycle parameters' request bytes
    uint8_t* trainRequest = nullptr;
    void (*sendRequestDataQueue)() = nullptr;     // SendRequestDataQueue
    void (*endContinuousCycle)() = nullptr;       // sets the cycle's new-trigger request
    // Appends "/" and each image name of the folder, or "/Empty".
    void (*saveImageList)(const char* folder) = nullptr;
};
extern OP_REQUEST_SERVICES gOpRequestServices;

int InitOpCmd_OS();
// Queues a request for the port and posts process request 5; a full queue drops it and
// sets error state 4 on the command being run (the status byte reports it).
void PostOpCMDReq(uint8_t request, uint8_t port);
void DoOpTasks();
void InitOpTasks();
// The reply of one request appended to the output buffer.
void OpTaskReply(uint8_t request);
