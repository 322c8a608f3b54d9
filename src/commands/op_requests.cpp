/*
 * Answers operator requests in two stages, so that the caller who posts a request does not wait
 * for its reply. PostOpCMDReq packs request and port into one queue word and raises PRC_OP_TASKS;
 * DoOpTasks later drains the queue, sorts the requests by port and lets OpTaskReply append each
 * answer to the shared KOut buffer, which goes out once per port. Counters, checksums of the
 * application, learn and train states and image lists come through the hooks in
 * gOpRequestServices. InitOpCmd_OS has to create the queue before anything is posted.
 */
#include "commands/op_requests.h"

#include <cstdio>
#include <vector>

#include "board/bootloader.h"
#include "commands/kcmd_parser.h"
#include "commands/part_build.h"
#include "runtime/process_task.h"
#include "runtime/sw_watchdog.h"
#include "settings/ram_para.h"

NU_QUEUE_OBJ que_OpCmdReq;
// Any hook may be null: each use tests it first and falls back to a zero value, to "/Empty" for
// the image lists, or to doing nothing.
OP_REQUEST_SERVICES gOpRequestServices;

namespace {
OP_COUNTER counterOf(char letter) {
    return gOpRequestServices.counter ? gOpRequestServices.counter(letter) : OP_COUNTER{};
}

void countReply(char letter) {
    // A pending overflow replaces the count in one reply and is cleared by it, so the next query
    // shows the count again. The count itself is left as it is.
    OP_COUNTER c = counterOf(letter);
    if (c.overflow && *c.overflow) {
        KOutPrintf("<%c/OVERF_%03u>", letter, *c.overflow);
        *c.overflow = 0;
        return;
    }
    KOutPrintf("<%c/%09u>", letter, c.count ? *c.count : 0u);
}

void countClear(char letter) {
    OP_COUNTER c = counterOf(letter);
    if (c.count) *c.count = 0;
    if (c.overflow) *c.overflow = 0;
}

// 0 cancelled, 1 requested, else 2 when the engine reports it done, 0 when not.
int opState(const uint8_t* request, int (*done)()) {
    // A missing request byte counts as 0, which leaves the decision to the done hook.
    uint8_t r = request ? *request : 0;
    if (r == 2) return 0;
    if (r == 3) return 1;
    return done && done() ? 2 : 0;
}

void appendText(int (*format)(char*)) {
    // The formatter is not told the buffer size: its text must fit 256 bytes, and it must return
    // the number of bytes to send.
    char text[256];
    int n = format(text);
    for (int i = 0; i < n; i++) KOutByte(static_cast<uint8_t>(text[i]));
}
void appendFramed(int (*format)(char*, uint8_t)) {
    char text[256];
    int n = format(text, 1);
    for (int i = 0; i < n; i++) KOutByte(static_cast<uint8_t>(text[i]));
}
}  // namespace

// Each message is one word, so up to 440 requests can wait.
int InitOpCmd_OS() { return NU_Create_Queue(&que_OpCmdReq, "q_OpCmd", nullptr, 440, NU_FIXED_SIZE, 1, NU_FIFO); }

void PostOpCMDReq(uint8_t request, uint8_t port) {
    uint8_t mode = gRamPara.endOfReadCycleMode;
    // The continuous cycle is ended before the request is queued, and so even when the queue then
    // turns out to be full.
    if (gRamPara.triggerMode == 1 && (mode == 1 || mode == 3 || mode == 4) && gOpRequestServices.endContinuousCycle)
        gOpRequestServices.endContinuousCycle();
    // A request that finds no room is not answered: the host learns it from the status.
    uint32_t msg = static_cast<uint32_t>(request) | static_cast<uint32_t>(port) << 16;
    if (!QUE_Available(&que_OpCmdReq) || !qSend(&que_OpCmdReq, &msg, 1)) {
        *KCmdPortErrorState(port) = KERR_NOT_AVAILABLE;
        return;
    }
    SuspendProcessReq(PRC_OP_TASKS, 0, 0);
}

void OpTaskReply(uint8_t request) {
    switch (request) {
    case OPR_ALL_PARTS:
    case OPR_ALL_PARTS_DOT: {
        // Static, so the 1024 bytes stay off the task's stack; two tasks must therefore not run
        // this case at the same time.
        static char text[1024];
        int n = FormatAllPartNumbers(text, sizeof text);
        for (int i = 0; i < n; i++) KOutByte(static_cast<uint8_t>(text[i]));
        return;
    }
    case OPR_APP_PART: case 33: appendFramed(FormatAppPartnumber); return;
    case OPR_BOOT_PART: case 34: appendText(FormatBootPartAndBuild); return;
    case OPR_CFG_PART: case 35: appendFramed(FormatCfgPartnumber); return;
    case OPR_WEB_PART: case 36: appendText(FormatWebPartAndBuild); return;
    case OPR_CHECKSUMS:
        KOutPrintf("<!b/%04X>", CalcBootCheckSum());
        KOutPrintf("<!a/%04X>", gOpRequestServices.appChecksum ? gOpRequestServices.appChecksum() : 0);
        return;
    case OPR_APP_SUM: KOutPrintf("<!a/%04X>", gOpRequestServices.appChecksum ? gOpRequestServices.appChecksum() : 0); return;
    case OPR_BOOT_SUM: KOutPrintf("<!b/%04X>", CalcBootCheckSum()); return;
    case OPR_CFG_SUM: KOutPrintf("<!c/%04X>", 0); return;
    case OPR_PARAM_SUM: {
        unsigned c = gOpRequestServices.decoderParamsChanged && gOpRequestServices.decoderParamsChanged() ? 1 : 0;
        unsigned stored = gRamPara.header.crc;
        // A reported parameter change moves the two sums apart: with both at 1234 hex the reply is
        // <!s/1235/1233>, without a change <!s/1234/1234>. The mask keeps four digits, so FFFF
        // plus 1 gives 0000.
        KOutPrintf("<!s/%04X/%04X>", (CalculateCRCRamPara() + c) & 0xFFFF, (stored - c) & 0xFFFF);
        return;
    }
    case OPR_NOREAD_LABELS: countReply('N'); return;
    case OPR_CLR_NOREAD_LABELS: countClear('N'); return;
    case OPR_MISMATCH_CYCLES: countReply('$'); return;
    case OPR_CLR_MISMATCH_CYCLES: countClear('$'); return;
    case OPR_NOREAD_CYCLES: countReply('q'); return;
    case OPR_CLR_NOREAD_CYCLES: countClear('q'); return;
    case OPR_TRIGGERS: countReply('T'); return;
    case OPR_RESET_TRIGGERS:
        // Unlike the other clear requests, this one goes through its own hook and not through
        // countClear.
        if (gOpRequestServices.blowAwayFrames) gOpRequestServices.blowAwayFrames();
        return;
    case OPR_GOOD_READS: countReply('V'); return;
    case OPR_CLR_GOOD_READS: countClear('V'); return;
    case OPR_MISMATCHES: countReply('X'); return;
    case OPR_CLR_MISMATCHES: countClear('X'); return;
    case OPR_NEW_MASTER:
        KOutPrintf("<NEWM/%02u>", gOpRequestServices.newMasterRequest ? gOpRequestServices.newMasterRequest() : 0);
        return;
    case OPR_LEARN: KOutPrintf("<LEARN,%d>", opState(gOpRequestServices.learnRequest, gOpRequestServices.optimizeStatus)); return;
    case OPR_OPT: KOutPrintf("<OPT,%d>", opState(gOpRequestServices.learnRequest, gOpRequestServices.optimizeStatus)); return;
    case OPR_TRAIN: KOutPrintf("<TRAIN,%d>", opState(gOpRequestServices.trainRequest, gOpRequestServices.trainStatus)); return;
    case OPR_RAM_IMAGES:
    case OPR_FLASH_IMAGES: {
        bool ram = request == OPR_RAM_IMAGES;
        KOutText(ram ? "<SaveImgRamList" : "<SaveImgFlashList");
        if (gOpRequestServices.saveImageList)
            gOpRequestServices.saveImageList(ram ? "/imagesd0/Images" : "/sd0:0/User/Images");
        else
            KOutText("/Empty");
        KOutByte('>');
        return;
    }
    default:
        return;   // 8, 21, 25, 26, 27, 31 and the request-data run answer nothing
    }
}

void DoOpTasks() {
    std::vector<uint8_t> perPort[KCMD_NUM_PORTS];
    uint32_t msg = 0;
    UNSIGNED words = 0;
    // Waits for nothing: the loop ends as soon as the queue is empty.
    while (qReceive(&que_OpCmdReq, &msg, 1, &words, 0)) {
        // Undoes the packing of PostOpCMDReq: 00010021 hex is request 33 for port 1. A port out of
        // range is dropped without a reply.
        uint8_t port = static_cast<uint8_t>(msg >> 16);
        if (port < KCMD_NUM_PORTS) perPort[port].push_back(static_cast<uint8_t>(msg & 0xFF));
    }
    S_ChkSumLimit = 0;
    for (uint8_t port = 0; port < KCMD_NUM_PORTS; port++) {
        if (perPort[port].empty()) continue;
        // Permission is held from before the buffer is cleared until after the flush, and must be
        // given back by AllowTx. Requests of one port are answered in the order they were posted,
        // ports in ascending order.
        GetTxPermission(port);
        KOutClear();
        for (uint8_t r : perPort[port]) {
            OpTaskReply(r);
            NeedKickDogTime();
        }
        KOutFlush(port, 3);
        AllowTx(port);
    }
    if (gOpRequestServices.sendRequestDataQueue) gOpRequestServices.sendRequestDataQueue();
}

void InitOpTasks() {
    // The id is zero until the queue has been created, so an early call does nothing. A reset
    // discards requests still waiting.
    if (que_OpCmdReq.id) QUE_Reset(&que_OpCmdReq);
}
