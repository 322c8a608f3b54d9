/*
 * Answers image requests: it finds the record asked for, holds a reference on it, encodes it and
 * hands the buffer to the reply port. A direct call builds its request on the stack and runs
 * BksvrProcessImgServe in the caller's task; the queued path passes heap-allocated requests to a
 * serving task, which runs the same function and then frees them. LastNoread and LastGoodread are
 * shared with the reader, so references on them are taken under the task lock, while sem_ImageUsed
 * is held for the length of an encode. An image that cannot be served is replaced by a grey blank.
 */
#include "hostports/image_server.h"

#include <stdio.h>
#include <taskLib.h>
#include <vx/shell.h>

#include <cstdlib>
#include <cstring>

#include "commands/kiv_operations.h"
#include "hostports/host_ports.h"
#include "hostports/rest_image.h"
#include "hostports/transmit.h"
#include "hostports/web_callbacks.h"
#include "hostports/web_server.h"
#include "hostports/web_sockets.h"
#include "images/image_dirs.h"
#include "reader/frame_grabber.h"
#include "reader/image_task.h"
#include "reader/output_services.h"
#include "reader/read_cycle_records.h"
#include "reader/reader_services.h"
#include "runtime/debug_log.h"
#include "runtime/queues.h"

stImageInfo Web_BlankImage;
uint32_t UID_ForDebug = 1;
int g_BksvrInRunMode = 1;
int g_BksvrOverrideInRunMode;
// The longest wait of YeildManager, in ticks. ProcessServerItemSetThrottle sets it from the
// request's class.
UNSIGNED TimerServer = 10;
// Nonzero from the receipt of a queued request until the serving task starts its next pass.
// BkgndServerWorkToDo counts it as work, since that request has already left the queue.
int ServeInProcess;
NU_QUEUE_OBJ que_BkgndServer;
NU_TASK_OBJ task_BkgndServer;
NU_TIMER_OBJ apptmr_BkgndServer;
NU_SEMAPHORE_OBJ sem_BkgndYield;

namespace {

constexpr uint8_t kBlankGrey = 192;
// In VxWorks a lower number is more urgent, so the server gives way more in run mode (68) than in
// set-up (62).
constexpr int kRunPriority = 68;
constexpr int kSetupPriority = 62;
uint8_t gBlankPixels[16];
// The sequence of the last request taken from the queue. It starts at 0, a number nextSequence
// never hands out.
int32_t gLastSequence;

// Counts from 1 and wraps from 0xFFFFFFFF back to 1, so that 0 is skipped.
uint32_t nextSequence() {
    uint32_t n = UID_ForDebug;
    UID_ForDebug = UID_ForDebug == 0xFFFFFFFFu ? 1 : UID_ForDebug + 1;
    return n;
}

// Sends the blank in the requested format. When even that does not encode, the port gets an empty
// result of length 0.
void serveBlankImage(const SERVER_ITEM* request) {
    if (!Web_BlankImage.pixels) Create_BlankImage(&Web_BlankImage);
    // The JPEG encoder works in whole 8 x 8 blocks: 4 x 4 pixels would give a file
    // without a scan, so the blank JPEG is one block of the same grey.
    static uint8_t blockPixels[64];
    static stImageInfo blankBlock;
    // Filled on first use only; the pixels are static, so the record stays valid for later calls.
    if (!blankBlock.pixels) {
        std::memset(blockPixels, kBlankGrey, sizeof blockPixels);
        blankBlock.pixels = blockPixels;
        blankBlock.cols = blankBlock.rows = 8;
    }
    stImageInfo* blank = request->format == BKSRV_FORMAT_JPEG ? &blankBlock : &Web_BlankImage;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    int freeIt = 0;
    if (ServerImageCreator(request, blank, &data, &length, &freeIt)) {
        TransmitServerData(length, data, static_cast<uint8_t>(request->replyPort), freeIt);
        return;
    }
    // For an unknown format data points at the blank's static pixels and freeIt is 0, so nothing
    // is freed.
    if (freeIt) std::free(data);
    printf("Problem creating Blank Web Image\n\r");
    TransmitServerData(0, nullptr, static_cast<uint8_t>(request->replyPort), 0);
}

// Takes a reference on a last-read record, read under the task lock so that the reader
// cannot replace it meanwhile. Null when there is none.
stImageInfo* holdRole(stImageInfo* const* role) {
    TaskLockVariable_Take();
    stImageInfo* r = *role;
    // A record whose reference cannot be taken counts as absent.
    if (r && !ReflinkImageTake(r)) r = nullptr;
    TaskLockVariable_Give();
    return r;
}

// Encodes a record the caller holds a reference to and hands it over; false when it
// did not encode. The pool is not re-laid meanwhile.
bool encodeAndSend(const SERVER_ITEM* request, stImageInfo* image) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    int freeIt = 0;
    // Held around the encode only. It is released before the hand-over, so a slow port does not
    // keep others waiting for the images.
    SEM_Obtain(&sem_ImageUsed, NU_SUSPEND);
    bool ok = ServerImageCreator(request, image, &data, &length, &freeIt) != 0;
    SEM_Release(&sem_ImageUsed);
    if (!ok) {
        if (freeIt) std::free(data);
        return false;
    }
    TransmitServerData(length, data, static_cast<uint8_t>(request->replyPort), freeIt);
    return true;
}

// A last-read record in the state it was kept for; any outcome (0..3) for state -1.
bool serveRole(const SERVER_ITEM* request, stImageInfo* const* role, int state) {
    stImageInfo* r = holdRole(role);
    if (!r) return false;
    // For state -1 the check still turns away a record whose state lies above
    // IMG_STATE_MISMATCHED.
    bool stateOk = state < 0 ? r->state <= IMG_STATE_MISMATCHED : r->state == state;
    bool sent = stateOk && encodeAndSend(request, r);
    // Reached whether or not the image was sent, so the reference taken by holdRole is returned
    // exactly once.
    ReflinkImageGive(r);
    return sent;
}

// Picks the newer of the two last-read records by image id: no-read 12 against good read 9 serves
// the no-read, and equal ids serve the good read. If the chosen one cannot be served, the other is
// not tried.
bool serveLatest(const SERVER_ITEM* request) {
    TaskLockVariable_Take();
    stImageInfo* good = LastGoodread;
    stImageInfo* noread = LastNoread;
    stImageInfo* const* role = nullptr;
    if (good && noread) role = noread->imageId > good->imageId ? &LastNoread : &LastGoodread;
    else if (good) role = &LastGoodread;
    else if (noread) role = &LastNoread;
    TaskLockVariable_Give();
    // Passes the address of the global and not the record seen above, because no reference is held
    // yet. holdRole reads the global again under the lock, so a record the reader has put there
    // meanwhile is the one served.
    return role && serveRole(request, role, -1);
}

bool serveImageById(const SERVER_ITEM* request) {
    uint8_t index = bFindImageInfoIndex(static_cast<int32_t>(request->imageId));
    // Index 255 means that no record has the id, and id 0 is refused even if a record carries it.
    if (index == 255 || request->imageId == 0) return false;
    stFrameGrabObject* fg = FrameGrabObject();
    if (!fg) {
        printf("No Image Info\r\n");
        return false;
    }
    stImageInfo* r = &fg->images[index];
    // The lookup ran without the lock, so the slot may hold another image by now. The id is
    // compared again and the reference taken in one locked step; once it is held, the record can
    // be encoded outside the lock.
    TaskLockVariable_Take();
    bool same = r->imageId == request->imageId;
    bool held = same && ReflinkImageTake(r);
    TaskLockVariable_Give();
    // The two failures are told apart only after the unlock, which keeps the printing out of the
    // locked section.
    if (!same) {
        printf("ID's Not matching !!\r\n");
        return false;
    }
    if (!held) {
        printf("ReflinkImageTake !!\r\n");
        return false;
    }
    bool sent = encodeAndSend(request, r);
    if (!sent) printf("ServerImageCreator()  FAIL\r\n");
    ReflinkImageGive(r);
    return sent;
}

}  // namespace

// Points the record at one static buffer shared by its users, so the pixels must not be freed.
// Only the pixels, rows and cols are set; the other fields keep their values.
void Create_BlankImage(stImageInfo* record) {
    if (!record) return;
    std::memset(gBlankPixels, kBlankGrey, sizeof gBlankPixels);
    record->pixels = gBlankPixels;
    record->rows = 4;
    record->cols = 4;
}

int ServerImageCreator(const SERVER_ITEM* request, stImageInfo* image, uint8_t** data, uint32_t* length,
                       int* freeIt) {
    *data = nullptr;
    *length = 0;
    *freeIt = 0;
    if (!request || !image) return 0;
    // Only the low byte counts: 0x0102 is scale 2.
    int scale = static_cast<int>(request->scale & 0xFF);
    if (g_DebugRESTImageAPI)
        DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_INFO, "Convert Image %p (rows %d, cols %d) to %d\n",
                    static_cast<void*>(image), image->rows, image->cols, static_cast<int>(request->format));
    switch (request->format) {
    case BKSRV_FORMAT_JPEG:
        if (!PrepareJpegForSendDynamic(image, request->quality & 0xFF, data, length, scale, 0)) {
            printf("PrepareJpegForSendDynamic Failed\n");
            return 0;
        }
        *freeIt = 1;
        return 1;
    case BKSRV_FORMAT_PNG:
        return PreparePNGImage(image, data, length, freeIt, scale);
    default:
        // The raw pixels come back with result 0, so callers treat this as a failure and do not
        // send them. They still belong to the record, which is why freeIt stays 0.
        printf("BKGND-default: ??? \r\n");
        *data = image->pixels;
        *length = uint32_t{image->rows} * image->cols;
        return 0;
    }
}

// Takes over the buffer when freeIt is 1: the caller must not touch it afterwards, whichever port
// it went to.
void TransmitServerData(uint32_t length, uint8_t* data, uint8_t port, int freeIt) {
    if (port <= ETH_UDP_PORT) {
        TransmitBlockPort(static_cast<int>(length), data, port, TX_KIND_REPLY);
    } else if (port == ETH_REST_PORT || port == WEBIMAGE_PORT) {
        TransmitRestImageBlock(length, data, port, static_cast<uint8_t>(freeIt));
        return;   // the REST reply frees it after sending
    }
    if (freeIt) std::free(data);
}

// Each case returns 1 once its result is handed over. An image case that fails breaks out of the
// switch and ends, like an unknown operation, in the blank image and 0.
int BksvrProcessImgServe(SERVER_ITEM* request) {
    if (!request) return 0;
    switch (request->operation) {
    case SERVE_LATEST_IMAGE:
        if (serveLatest(request)) return 1;
        break;
    case SERVE_IMAGE_LAST_NOREAD:
        if (!LastNoread) printf("Bad Image Info?");
        if (serveRole(request, &LastNoread, IMG_STATE_DECODING)) return 1;
        break;
    case SERVE_IMAGE_LAST_GOODREAD:
        if (serveRole(request, &LastGoodread, IMG_STATE_DECODED)) return 1;
        break;
    case SERVE_LONGTERM_READRATE: {
        auto* text = static_cast<char*>(std::malloc(128));
        if (!text) return 0;
        // Padded to at least three digits: a rate of 7 is sent as "007" with length 3, without the
        // terminator.
        int n = snprintf(text, 128, "%03d", static_cast<int>(GetReadCycleReadRate()));
        TransmitServerData(static_cast<uint32_t>(n), reinterpret_cast<uint8_t*>(text),
                           static_cast<uint8_t>(request->replyPort), 1);
        return 1;
    }
    case SERVE_IMAGE_BY_ID:
        if (serveImageById(request)) return 1;
        break;
    case SERVE_WEX_READCYCLE_REPORT: {
        // This operation reuses two fields: format carries a pointer to the heap text and scale
        // its length. The text is freed here after sending, so the sender of the request gives it
        // up.
        auto* text = reinterpret_cast<char*>(request->format);
        if (text && request->scale) {
            SendDataOutPort(static_cast<int>(request->scale), reinterpret_cast<const uint8_t*>(text),
                            static_cast<uint8_t>(request->replyPort), TX_KIND_REPORT, 0);
            std::free(text);
            return 1;
        }
        return 0;
    }
    default:
        break;
    }
    serveBlankImage(request);
    return 0;
}

int BksvrProcessImgServeNow(uint32_t scale, uint32_t format, uint32_t decimate, uint32_t operation,
                            uint32_t compressed, uint32_t imageId, uint32_t quality) {
    // The request can live on the stack because it is fully served before this returns; it must
    // not be put in the queue, whose task frees what it receives.
    SERVER_ITEM request{};
    request.operation = operation;
    request.priority = 1;
    request.sequence = static_cast<int32_t>(nextSequence());
    request.format = format;
    request.scale = scale;
    request.quality = quality;
    request.replyPort = WEBIMAGE_PORT;
    request.imageId = imageId;
    request.decimate = decimate;
    request.compressed = compressed;
    return BksvrProcessImgServe(&request);
}

// Drops the references and clears both pointers under one lock, so holdRole finds either a record
// that still has its reference or null.
void ClearBkgndSrvImgs() {
    TaskLockVariable_Take();
    // Only this server's own references go: another holder may still be reading.
    if (LastNoread) ReflinkImageGive(LastNoread);
    if (LastGoodread) ReflinkImageGive(LastGoodread);
    LastNoread = nullptr;
    LastGoodread = nullptr;
    TaskLockVariable_Give();
}

int IsBksvrPrioInRun() { return g_BksvrInRunMode; }

int BksvrTogglePrioToRunOrSetup(int mode) {
    g_BksvrInRunMode = mode;
    bool run = mode || g_BksvrOverrideInRunMode;
    // Without a serving task only the mode is recorded. The override forces the run priority even
    // when mode is 0, but the return value is still the mode passed in.
    if (task_BkgndServer.tid) {
        if (run) NU_Control_Timer(&apptmr_BkgndServer, NU_DISABLE_TIMER);
        TASK_ChangePriority(&task_BkgndServer, run ? kRunPriority : kSetupPriority);
    }
    return mode;
}

// Ends a wait in YeildManager early, because a reader start must not sit out the rest of the
// throttle time.
void ReaderMustStartEvent() { SEM_Release(&sem_BkgndYield); }
// Takes back an unused release without waiting; left over, it would cut the next yield short.
void ReaderWasStartedClearServrBreak() { SEM_Obtain(&sem_BkgndYield, NU_NO_SUSPEND); }

int BkgndServerWorkToDo() {
    long queued = lQUE_HowManyMsgs(&que_BkgndServer);
    return ServeInProcess || queued > 0;
}

// Lets the server have the processor for up to TimerServer ticks by blocking the calling task. It
// waits only when a web socket client is connected and there is work, as otherwise the delay would
// gain nothing.
int YeildManager() {
    if (!sem_BkgndYield.id) return 0;
    if (!WSData_Connected() || !BkgndServerWorkToDo()) return 0;
    return SEM_Obtain(&sem_BkgndYield, TimerServer);
}

const char* lookupFailID(const SERVER_ITEM* request) {
    // A null request maps to a value outside the operations and gets the default text.
    switch (request ? request->operation : 0xFFFFFFFFu) {
    case SERVE_LATEST_IMAGE: return "SERVE_LATEST_IMAGE\r\n";
    case SERVE_IMAGE_LAST_NOREAD: return "SERVE_IMAGE_LAST_NOREAD\r\n";
    case SERVE_IMAGE_LAST_GOODREAD: return "SERVE_IMAGE_LAST_GOODREAD\r\n";
    case SERVE_LONGTERM_READRATE: return "SERVE_LONGTERM_READRATE\r\n";
    case SERVE_IMAGE_BY_ID: return "SERVE_IMAGE_BY_ID\r\n";
    case SERVE_WEX_READCYCLE_REPORT: return "SERVE_WEX_READCYCLE_REPORT\r\n";
    default: return "Out Of Range Operation_Type Variable\r\n";
    }
}

// Queues the pointer, not a copy. After a result of 1 the serving task owns the request and
// releases it with free, so it must come from malloc; after 0 it still belongs to the caller.
int AddServerItem(SERVER_ITEM* request) {
    if (!request) {
        printf("AddServerItem FAIL -->Empty Argument\r\n");
        return 0;
    }
    request->sequence = static_cast<int32_t>(nextSequence());
    if (!QUE_Available(&que_BkgndServer) || !qSend(&que_BkgndServer, &request, NU_PTR_WORDS)) {
        printf("AddServerItem FAIL --> %s", lookupFailID(request));
        return 0;
    }
    return 1;
}

void ProcessServerItemSetThrottle(int throttleClass) {
    NU_Control_Timer(&apptmr_BkgndServer, NU_DISABLE_TIMER);
    // In run mode the class is ignored and TimerServer keeps its last value.
    if (g_BksvrInRunMode) return;
    switch (throttleClass) {
    case 1: TimerServer = 20; break;
    case 2: TimerServer = 84; break;
    case 3: TimerServer = 185; break;
    default: TimerServer = 10; break;
    }
}

void entry_BackgroundSvrTimerExpire(UNSIGNED) { NU_Control_Timer(&apptmr_BkgndServer, NU_DISABLE_TIMER); }

void entry_BackgroundServer(UNSIGNED, void*) {
    ClearBkgndSrvImgs();
    for (;;) {
        // The priority and the busy flag are reset under the image semaphore, so this pass waits
        // for an encode under way in another task.
        SEM_Obtain(&sem_ImageUsed, NU_SUSPEND);
        NU_Control_Timer(&apptmr_BkgndServer, NU_DISABLE_TIMER);
        taskPrioritySet(0, g_BksvrInRunMode ? kRunPriority : kSetupPriority);
        ServeInProcess = 0;
        SEM_Release(&sem_ImageUsed);
        SERVER_ITEM* request = nullptr;
        if (!qReceive(&que_BkgndServer, &request, NU_PTR_WORDS, nullptr, 1)) {
            printf("Background Server QUEUE ERROR\r\n");
            continue;
        }
        ServeInProcess = 1;
        if (!request) {
            printf("\r\nBACKROUND_SERVER: False Queue Event!\r\n");
        } else if (request->sequence == gLastSequence) {
            printf("\r\nBACKROUND_SERVER: Stale Q %0x!\r\n", static_cast<unsigned>(request->sequence));
        } else {
            gLastSequence = request->sequence;
            ProcessServerItemSetThrottle(request->priority);
            BksvrProcessImgServe(request);
        }
        // Covers all three branches; for the empty event the pointer is null, which free ignores.
        std::free(request);
    }
}

void InstallImageServerServices() {
    ReaderServices& r = gReaderServices;
    r.readerMustStartEvent = ReaderMustStartEvent;
    r.readerWasStartedClearServrBreak = ReaderWasStartedClearServrBreak;
    // The lambda drops the result, as the reader's hook returns nothing.
    r.yeildManager = [] { YeildManager(); };
    r.clearBkgndSrvImgs = ClearBkgndSrvImgs;
    ReaderOutputServices& o = gReaderOutputServices;
    o.webTimeSeconds = Get_WebTimeInSeconds;
    o.webTimeMicroseconds = Get_WebTimeInuSeconds;
    // The setup tool's full-image override puts the server at its run or set-up priority.
    gKivServices.bksvrTogglePrio = [](int run) { BksvrTogglePrioToRunOrSetup(run); };
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(IsBksvrPrioInRun),
        VX_SHELL_COMMAND(BksvrTogglePrioToRunOrSetup),
    };
    vxShellRegister(kCommands, NELEMENTS(kCommands));
}
