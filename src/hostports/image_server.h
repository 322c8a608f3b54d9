// The image server: turns a frame-pool image into a PNG or JPEG for a requester and
// hands the result to the requester's port. It serves the latest image, the last
// no-read, the last good read (the reader keeps LastNoread and LastGoodread, each with
// one reference) or an image by id, optionally reduced, and falls back to a 4 x 4 grey
// blank image when there is nothing to serve; the requester always gets an answer.
//
// Requests are served at once in the caller's task (BksvrProcessImgServeNow, the REST
// image API's path). The queued variant (a serving task fed by a request queue, a
// throttle timer, a semaphore the reader yields on) exists as code, but none of its
// objects is created: its entry points behave as they do without them.
#pragma once

#include <cstdint>

#include "hostports/image_encoders.h"
#include "reader/image_record.h"
#include "runtime/app_timers.h"
#include "runtime/nucleus.h"

enum : uint32_t {
    SERVE_LATEST_IMAGE = 0,
    SERVE_IMAGE_LAST_NOREAD = 1,
    SERVE_IMAGE_LAST_GOODREAD = 2,
    SERVE_LONGTERM_READRATE = 3,
    SERVE_IMAGE_BY_ID = 4,
    SERVE_WEX_READCYCLE_REPORT = 5,
};
enum : uint32_t { BKSRV_FORMAT_JPEG = 0, BKSRV_FORMAT_PNG = 1 };

struct SERVER_ITEM {
    uint32_t operation;
    int32_t priority;      // throttle class of the queued variant (1 when served at once)
    int32_t sequence;
    uintptr_t format;      // 0 JPEG, 1 PNG, other raw; operation 5: the report text
    uint32_t scale;        // low byte: 0 full, 1 half, 2 quarter, 3 eighth; operation 5: length
    uint32_t quality;      // low byte
    uint32_t replyPort;    // low byte: the host port of the result
    uint32_t imageId;      // operation 4
    uint32_t decimate;     // carried
    uint32_t compressed;   // carried
};

extern stImageInfo Web_BlankImage;
extern uint32_t UID_ForDebug;
extern int g_BksvrInRunMode;
extern int g_BksvrOverrideInRunMode;
extern UNSIGNED TimerServer;
extern int ServeInProcess;
extern int g_BKSrvDebugEnabled;
extern NU_QUEUE_OBJ que_BkgndServer;        // queued variant: never created
extern NU_TASK_OBJ task_BkgndServer;
extern NU_TIMER_OBJ apptmr_BkgndServer;
extern NU_SEMAPHORE_OBJ sem_BkgndYield;

// Serves {operation, format, scale, quality, id} at once for reply port 13.
int BksvrProcessImgServeNow(uint32_t scale, uint32_t format, uint32_t decimate, uint32_t operation,
                            uint32_t compressed, uint32_t imageId, uint32_t quality);
// Serves one request; 1 when the requested image (or report) was handed over, 0 when
// the blank image or nothing went instead.
int BksvrProcessImgServe(SERVER_ITEM* request);
// Encodes the image by the request's format. 1 with the buffer (*freeIt 1); 0 on failure
// (for a format other than JPEG and PNG: the record's own pixels, *freeIt 0).
int ServerImageCreator(const SERVER_ITEM* request, stImageInfo* image, uint8_t** data, uint32_t* length,
                       int* freeIt);
// The 4 x 4 blank image of grey 192.
void Create_BlankImage(stImageInfo* record);
// Hands a result over: ports 0..7 through the transmit path, 8 and 13 to the REST image
// reply (which frees it); a buffer that no receiver takes is freed here.
void TransmitServerData(uint32_t length, uint8_t* data, uint8_t port, int freeIt);
// Forgets both last-read records and gives their references back (the frame pool is
// being emptied).
void ClearBkgndSrvImgs();
int IsBksvrPrioInRun();
int BksvrTogglePrioToRunOrSetup(int mode);
void ReaderMustStartEvent();
void ReaderWasStartedClearServrBreak();
int YeildManager();
int BkgndServerWorkToDo();

// Queued variant.
int AddServerItem(SERVER_ITEM* request);
void entry_BackgroundServer(UNSIGNED argc, void* argv);
void ProcessServerItemSetThrottle(int throttleClass);
void entry_BackgroundSvrTimerExpire(UNSIGNED id);
const char* lookupFailID(const SERVER_ITEM* request);

// Installs the server's services into the reader (trigger, cycle start, yield, pool
// emptied) and the web timing fields of the report.
void InstallImageServerServices();
