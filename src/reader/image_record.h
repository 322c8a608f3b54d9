// The image record and the frame pool. Every captured image lives in one record of a
// fixed pool laid out over the frame memory (gpImgMemory, glImageBufSize); records
// never leave the pool. Tasks pass pointers to them through the image queues of the
// frame grabber (frame_grabber.h); holders outside the queues (web image server, image
// saver, cycle report, field-bus image blocks) pin a record with its reference count,
// and a record with references is never handed out for a new capture.
//
// Reference counts change only under the interrupt lock (holders run in several tasks
// and in the web server's threads). Moves between queues and the capture and decode
// records happen under sem_TaskLock. The pool re-layout holds sem_ImageUsed, which the
// web image server holds while it reads a buffer.
#pragma once

#include <cstdint>

#include "runtime/queues.h"
#include "settings/ram_para.h"

constexpr int FGRAB_MAX_IMAGES = 255;

// Image states.
enum : uint8_t {
    IMG_STATE_DECODING = 0,      // being decoded
    IMG_STATE_DECODED = 1,       // at least one symbol decoded in it
    IMG_STATE_MATCHED = 2,       // match code matched (last image of the cycle)
    IMG_STATE_MISMATCHED = 3,    // match code mismatched (last image of the cycle)
    IMG_STATE_CAPTURED = 4,      // captured, waiting for image processing
    IMG_STATE_HISTORY = 7,       // kept in the history queue
    IMG_STATE_FREE = 8,          // in the available queue or being requested
};

struct stImageInfo {
    uint8_t* pixels;             // rows x cols bytes, stride = cols
    uint8_t* quarter;            // 1/4 scale in each direction (ScaleImageDynamic)
    uint8_t* eighth;             // 1/8 scale in each direction
    uint16_t colOffset;          // first sensor column of the window ("Right")
    uint16_t rowOffset;          // first sensor row of the window ("Top")
    uint16_t cols;
    uint16_t rows;
    uintptr_t spare[3];          // cleared at layout; spare[0] may carry a second buffer
    char* report;                // heap text of the per-image report, owned by the record
    int32_t refCount;            // holders outside the queues
    uint32_t imageId;
    uint32_t captureStart;       // tick the capture was started
    uint32_t captureEnd;         // tick the frame was complete
    uint32_t exposure;           // us
    uint8_t gain;
    uint16_t focus;              // focal distance in the settings' unit
    uint16_t decodeWin[4];       // column, row, columns, rows the engine searches
    uint32_t readCycleId;        // the reader's trigger count at capture
    uint8_t dbIndex;             // configuration-database entry of the capture
    uint8_t state;               // IMG_STATE_*
    uint8_t spareFlag;
    uint8_t held;                // 1 while a holder keeps the record out of the queues
    uint8_t colour;              // 1 from a colour (Bayer) sensor
    uint8_t keepRaw;             // 1 under reset type 6: no demosaic
    uint8_t readRate;            // session read rate in percent after processing
    // 1 when the frame never arrived (time-out or abort): the buffer holds stale pixels
    // and the record must not be decoded; image processing only ends it.
    uint8_t captureFailed;
};

// Frame-grabber states.
enum : uint8_t { FGRAB_RUN = 0, FGRAB_STOP = 1, FGRAB_START_RESET = 2 };

// The tokens that travel through the request queue in place of a record.
inline stImageInfo* const FGRAB_RESET_TOKEN = reinterpret_cast<stImageInfo*>(static_cast<intptr_t>(-1));
inline stImageInfo* const FGRAB_STOP_TOKEN = reinterpret_cast<stImageInfo*>(static_cast<intptr_t>(-2));
inline bool fgrab_IsToken(const stImageInfo* p) { return p == FGRAB_RESET_TOKEN || p == FGRAB_STOP_TOKEN; }

struct FGRAB_WINDOW {
    int16_t col, row, cols, rows;
};

struct stFrameGrabObject {
    stImageInfo images[FGRAB_MAX_IMAGES];
    // --- control block ---
    stImageInfo* pCapture;       // being captured; transiently a token
    stImageInfo* pDecode;        // the image-processing task's record
    uint8_t resetType;           // kind of the last fgrab_reset
    uint8_t state;               // FGRAB_*
    uint8_t imageCount;          // records laid out (0..255)
    uint8_t sendToIP;            // 1: captures go to que_ImageFull, 0: to que_ImageRecord
    uint32_t capturesSinceStart;
    int32_t deferredCaptures;    // owed because no record was free
    int32_t overruns;            // total deferred captures since start-up
    uint32_t nextImageId;        // starts at 1
    uint32_t poolFrameSize;      // pixels the pool was last laid out for
    CAMERA_BLOCK current;        // settings of the next capture
    CAMERA_BLOCK entry[kCfgDbEntries];
    FGRAB_WINDOW entryWin[kCfgDbEntries];
    long interruptRecords[2];    // arguments handed to the digitizer's hooks
    uint32_t eofMsg[4];          // end-of-frame message: word 0 = 2
};

// The rows of metering data the AR0134 puts in front of the picture with auto
// photometry; the pool leaves room for them before every record's pixels.
extern uint32_t gFgrabPhotometryBytes;
// The record count of the last layout, as the settings ranges see it.
extern uint8_t gbRuntimeMaxImages;
// When set, the capture tags are written and checked ("showfgerr").
extern int showfgerr;

// The object, created zeroed on the first call (FGRAB_RUN, next id 1); null only when
// that allocation failed. Never freed.
stFrameGrabObject* FrameGrabObject();

// glImageBufSize / (size + size/16 + size/64 + 93), at most 255.
uint16_t fgrab_MaxImages(uint32_t framePixels);
// cols x rows, each halved when binning is on.
uint32_t CalcImageSize(uint32_t cols, uint32_t rows, uint8_t binning);

// Adds one reference; 1, or 0 for a null record.
int ReflinkImageTake(stImageInfo* image);
// Removes one reference when the count is above 0.
void ReflinkImageGive(stImageInfo* image);
// Frees the report and clears the pointer; null is ignored.
void FreeFrameInfoResources(stImageInfo* image);
void FreeFrameInfoAllocations();
// A holder's release of a record it took with ReflinkImageTake: drops that reference
// and makes the record free (cycle id 0, state 8, flags and id 0, report freed). The
// report stays while other holders keep references.
void Que_ClrContents(stImageInfo* image);

void MarkNextImageID(stImageInfo* image);
uint32_t GetNextImageIDValue();
void ResetImageId();

// Lays out the pool for frames of framePixels plus photometryBytes of room in front:
// keeps it (1) when both size and count are unchanged, else re-lays it (0). Every
// record goes to que_ImageAvail. Part of the grabber's reset; tests call it directly.
int fgrab_LayoutPool(uint32_t framePixels, uint32_t photometryBytes);
// Prunes a queue of kept images: cycles at or below cutOff (0 = the newest found) are
// freed, the rest go back in ascending image-id order.
void DeleteOldestImageGroup(NU_QUEUE_OBJ* queue, uint32_t cutOff);
// Discards every image; records still referenced after a short wait keep their
// holders' references and stay out of use until released.
void BlowAwayAnyAndAllFramesAndImageHistory();

// Capture tags (only with showfgerr).
void WritePreCaptureTags(stImageInfo* image);
void WriteCleanUpCaptureTags(stImageInfo* image);
// 1 when the record carries the clean-up pattern, reporting otherwise.
int CheckPreCaptureTags(stImageInfo* image, const char* caller);
int CheckPostCaptureTags(stImageInfo* image, const char* caller);

// Shell commands over the pool.
int WhereAreImages();
int Qcheck();
int lookatAvail();
int WhatIsFgrabState();
int whatIsK516Vals();
int ReadoutImageInfo(stImageInfo* image);
// Registers the pool's shell commands; 0, or -1 when a name is taken.
int FramePoolShellRegister();
