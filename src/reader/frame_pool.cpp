/*
 * Owns the pool of image records: it creates the grabber's shared object, carves the single image
 * memory block into records and hands them to que_ImageAvail. fgrab_LayoutPool carves again when
 * the frame size, record count or photometry size changes, and otherwise leaves the buffers alone
 * and calls fgrab_initQUE. Reference counts keep a record's report alive while someone reads it,
 * even if the record is cleared meanwhile. Marker bytes at both ends of a buffer let the tag
 * checks tell whether DMA wrote the frame. The shell functions at the end print queue counts, the
 * grabber state and single records.
 */
#include <intLib.h>
#include <stdio.h>
#include <taskLib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "commands/kcmd_apply.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/read_cycle_records.h"
#include "reader/reader_services.h"
#include "runtime/app_init.h"
#include "runtime/debug_log.h"
#include "settings/cfg_db.h"
#include "settings/ram_para.h"
#include "settings/ranges_by_hw.h"

// Photometry size of the present layout. fgrab_LayoutPool compares it with the requested size to
// decide whether the buffers must move.
uint32_t gFgrabPhotometryBytes;
uint8_t gbRuntimeMaxImages;
// Switches the clean-up tags and both tag checks on. Tags are not written while it is 0, so
// buffers cleaned before it was set can be reported as not cleaned.
int showfgerr;

namespace {

stFrameGrabObject* gFrameGrab;

// The first two bytes go to the start of the frame, the last two to its end. The two patterns
// differ in every byte, so a clean buffer and one prepared for capture can be told apart.
constexpr uint8_t kCleanTag[4] = {127, 127, 128, 128};
constexpr uint8_t kPreTag[4] = {0, 255, 0, 255};

// Next multiple of 32 at or above v: 33 gives 64, and 64 stays 64.
uintptr_t roundUp32(uintptr_t v) { return (v + 31) & ~uintptr_t{31}; }

// Uses the record's own cols and rows to find the last pixels, so these must be set first. Frames
// under 4 pixels are skipped because the start and end pairs would overlap.
void writeTags(stImageInfo* image, const uint8_t (&tag)[4]) {
    uint32_t n = uint32_t{image->cols} * image->rows;
    if (!image->pixels || n < 4) return;
    image->pixels[0] = tag[0];
    image->pixels[1] = tag[1];
    image->pixels[n - 2] = tag[2];
    image->pixels[n - 1] = tag[3];
}

bool pairIs(const uint8_t* p, uint8_t a, uint8_t b) { return p[0] == a && p[1] == b; }

// Clears a record for reuse without touching its holders: the report stays while
// someone still holds a reference (they may be reading it).
void clearForReuse(stImageInfo* image) {
    image->readCycleId = 0;
    image->state = IMG_STATE_FREE;
    image->spareFlag = 0;
    image->held = 0;
    image->imageId = 0;
    image->captureFailed = 0;
    if (image->refCount <= 0) FreeFrameInfoResources(image);
}

}  // namespace

// Creates the object on first use. calloc leaves the counts and pointers at zero, so there are no
// records until a layout is made. Returns null when memory is short, and the next call tries
// again.
stFrameGrabObject* FrameGrabObject() {
    if (gFrameGrab) return gFrameGrab;
    auto* o = static_cast<stFrameGrabObject*>(std::calloc(1, sizeof(stFrameGrabObject)));
    if (!o) return nullptr;
    o->state = FGRAB_RUN;
    o->nextImageId = 1;
    o->sendToIP = 1;
    gFrameGrab = o;
    return o;
}

// Upper estimate of how many records fit. A record needs the frame, a 1/16 and a 1/64 copy, and up
// to 31 bytes of padding at three roundings (93). With 1000 pixels that is 1000 + 62 + 15 + 93 =
// 1170 bytes, so a block of 10,000 bytes gives 8. The caller adds the photometry bytes to
// framePixels.
uint16_t fgrab_MaxImages(uint32_t framePixels) {
    uint64_t per = uint64_t{framePixels} + framePixels / 16 + framePixels / 64 + 93;
    uint64_t n = glImageBufSize / per;
    return static_cast<uint16_t>(std::min<uint64_t>(n, FGRAB_MAX_IMAGES));
}

// Binning halves both sides, so a quarter of the pixels remain: 1280 x 800 becomes 640 x 400 =
// 256,000. Odd sides round down before the multiplication.
uint32_t CalcImageSize(uint32_t cols, uint32_t rows, uint8_t binning) {
    if (binning) {
        cols /= 2;
        rows /= 2;
    }
    return cols * rows;
}

int ReflinkImageTake(stImageInfo* image) {
    if (!image) return 0;
    // The interrupt lock makes the read, add and write one step. Without it two holders could
    // overlap and lose a count, and the report could be freed under a reader.
    int key = intLock();
    ++image->refCount;
    intUnlock(key);
    return 1;
}

void ReflinkImageGive(stImageInfo* image) {
    if (!image) return;
    int key = intLock();
    // An extra give stops at 0. A negative count would hide the next holder's reference.
    if (image->refCount > 0) --image->refCount;
    intUnlock(key);
}

void FreeFrameInfoResources(stImageInfo* image) {
    if (!image) return;
    std::free(image->report);
    // Clearing the pointer makes a second call harmless, since free accepts null.
    image->report = nullptr;
}

void FreeFrameInfoAllocations() {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return;
    for (int i = 0; i < o->imageCount; ++i) FreeFrameInfoResources(&o->images[i]);
}

// Gives one reference back before clearing, so the report is freed here if that was the last one.
// With two references the count drops to 1 and the report stays. Tokens are not records and must
// not be written to.
void Que_ClrContents(stImageInfo* image) {
    if (!image || fgrab_IsToken(image)) return;
    ReflinkImageGive(image);
    clearForReuse(image);
}

// Ids start at 1 and rise by one per call, while a cleared record carries 0.
// DeleteOldestImageGroup sorts by them to restore capture order.
void MarkNextImageID(stImageInfo* image) {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o || !image) return;
    image->imageId = o->nextImageId++;
}

uint32_t GetNextImageIDValue() {
    stFrameGrabObject* o = FrameGrabObject();
    return o ? o->nextImageId : 0;
}

void ResetImageId() {
    stFrameGrabObject* o = FrameGrabObject();
    if (o) o->nextImageId = 1;
}

void WritePreCaptureTags(stImageInfo* image) { writeTags(image, kPreTag); }
void WriteCleanUpCaptureTags(stImageInfo* image) {
    if (showfgerr) writeTags(image, kCleanTag);
}

// Expects the clean pattern at both ends, and returns 1 also when checking is off or the frame is
// too small to carry tags. image must not be null, as its size is read first.
int CheckPreCaptureTags(stImageInfo* image, const char* caller) {
    uint32_t n = uint32_t{image->cols} * image->rows;
    if (!showfgerr || !image->pixels || n < 4) return 1;
    bool start = pairIs(image->pixels, kCleanTag[0], kCleanTag[1]);
    bool end = pairIs(image->pixels + n - 2, kCleanTag[2], kCleanTag[3]);
    if (start && end) return 1;
    const char* who = caller ? caller : "None";
    if (!start && !end)
        TimedDebugWndMsg("Image Not Cleaned before Capture ID=0x%08x CycleID= %d (%s)\n", image->imageId,
                         static_cast<int>(image->readCycleId), who);
    else if (!start)
        TimedDebugWndMsg("Image Start Not Cleaned before Capture ID=0x%08x CycleID= %d (%s) \n", image->imageId,
                         static_cast<int>(image->readCycleId), who);
    else
        TimedDebugWndMsg("Image End Not Cleaned before Capture ID=0x%08x CycleID= %d (%s) \n", image->imageId,
                         static_cast<int>(image->readCycleId), who);
    return 0;
}

int CheckPostCaptureTags(stImageInfo* image, const char* caller) {
    uint32_t n = uint32_t{image->cols} * image->rows;
    if (!showfgerr || !image->pixels || n < 4) return 1;
    const uint8_t* p = image->pixels;
    // Either pattern still in place means that DMA did not overwrite that end. If the start is new
    // but the end still reads 0, 255, the frame is reported as unfinished.
    bool start = pairIs(p, kCleanTag[0], kCleanTag[1]) || pairIs(p, kPreTag[0], kPreTag[1]);
    bool end = pairIs(p + n - 2, kCleanTag[2], kCleanTag[3]) || pairIs(p + n - 2, kPreTag[2], kPreTag[3]);
    if (!start && !end) return 1;
    const char* who = caller ? caller : "None";
    if (start && end)
        TimedDebugWndMsg("No DMA Pixels at all for Capture  ID=0x%08x CycleID= %d (%s)\n", image->imageId,
                         static_cast<int>(image->readCycleId), who);
    else if (start)
        TimedDebugWndMsg("No DMA Start Pixels for Capture?ID=0x%08x CycleID= %d (%s) \n", image->imageId,
                         static_cast<int>(image->readCycleId), who);
    else
        TimedDebugWndMsg("DMA Didn't Finish Pixels during Capture ID=0x%08x CycleID= %d (%s) \n", image->imageId,
                         static_cast<int>(image->readCycleId), who);
    TimedDebugWndMsg("Last AbortedFrame ID = 0x%08x \n", glLastAbortedFrameId);
    return 0;
}

// Returns 1 when the present layout was kept and 0 when the pool was laid out again or there is no
// grabber object. o->current must already hold the new frame geometry, because the records copy
// their cols and rows from it.
int fgrab_LayoutPool(uint32_t framePixels, uint32_t photometryBytes) {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return 0;
    uint16_t n = fgrab_MaxImages(framePixels + photometryBytes);
    // n is an estimate and imageCount is what was really laid. If alignment left room for fewer
    // records than estimated, the two differ and the pool is laid out again.
    if (framePixels == o->poolFrameSize && n == o->imageCount && photometryBytes == gFgrabPhotometryBytes) {
        fgrab_initQUE();
        return 1;
    }

    // Buffers move from here on, so the semaphore is held until the records and their count agree
    // again.
    SEM_Obtain(&sem_ImageUsed, 1);
    if (gReaderServices.clearBkgndSrvImgs) gReaderServices.clearBkgndSrvImgs();
    // Must run while imageCount and the report pointers still describe the old layout. The loop
    // below sets the pointers to null, and the reports would be lost.
    FreeFrameInfoAllocations();
    o->poolFrameSize = framePixels;
    gFgrabPhotometryBytes = photometryBytes;
    // The queues must be empty before records are posted again, or a record could be queued twice.
    // Requests and tokens waiting in que_ImageEmpty are dropped too.
    QUE_Reset(&que_ImageAvail);
    QUE_Reset(&que_ImageEmpty);
    QUE_Reset(&que_ImageFull);
    QUE_Reset(&que_ImageRecord);
    QUE_Reset(&que_History);
    QUE_Reset(&que_ImageStorage);   // the store's images are re-laid with the rest
    o->pCapture = nullptr;
    o->pDecode = nullptr;

    // Every record must end inside the block, whatever its alignment.
    auto base = reinterpret_cast<uintptr_t>(gpImgMemory);
    uintptr_t end = base + glImageBufSize;
    uintptr_t at = base;
    uint16_t laid = 0;
    for (uint16_t i = 0; gpImgMemory && i < n; ++i) {
        // The photometry bytes lie in front of the pixels. With at on 0, no photometry and 1000
        // pixels, the frame starts at 0, the 1/16 copy at 1024, the 1/64 copy at 1088 (1086
        // rounded up) and the next record at 1120 (1103 rounded up).
        uintptr_t pixels = roundUp32(at + photometryBytes);
        uintptr_t quarter = roundUp32(pixels + framePixels);
        uintptr_t eighth = roundUp32(quarter + framePixels / 16);
        uintptr_t next = roundUp32(eighth + framePixels / 64);
        if (eighth + framePixels / 64 > end) break;
        stImageInfo& r = o->images[i];
        r.pixels = reinterpret_cast<uint8_t*>(pixels);
        r.quarter = reinterpret_cast<uint8_t*>(quarter);
        r.eighth = reinterpret_cast<uint8_t*>(eighth);
        std::memset(r.spare, 0, sizeof r.spare);
        r.report = nullptr;
        r.imageId = 0;
        r.held = 0;
        r.refCount = 0;
        r.readRate = 0;
        r.captureFailed = 0;
        r.state = IMG_STATE_FREE;
        // Size before tags: WriteCleanUpCaptureTags finds the end of the frame from cols and rows.
        r.cols = o->current.colWidth;
        r.rows = o->current.rowDepth;
        WriteCleanUpCaptureTags(&r);
        fgrab_QueuePost(&que_ImageAvail, &r);
        at = next;
        ++laid;
    }
    // Records past the new count keep nothing that points into the old layout.
    for (int i = laid; i < FGRAB_MAX_IMAGES; ++i) {
        stImageInfo& r = o->images[i];
        r.pixels = r.quarter = r.eighth = nullptr;
        r.refCount = 0;
        r.state = IMG_STATE_FREE;
    }
    // The number really laid, which can be below n, and is 0 when there is no image memory.
    o->imageCount = static_cast<uint8_t>(laid);
    gbRuntimeMaxImages = static_cast<uint8_t>(laid);
    SEM_Release(&sem_ImageUsed);
    updateRuntimeMaxImages(static_cast<uint8_t>(laid));
    if (gKCmdApplyServices.setStoreLimit) gKCmdApplyServices.setStoreLimit();   // for the new count
    cfgDB_Initialize();
    return 0;
}

// Releases the records of all read cycles up to cutOff and puts later ones back. With cycles 4, 5
// and 6 queued, a cutOff of 5 frees 4 and 5 and keeps 6. A cutOff of 0 stands for the highest
// cycle found, so the whole queue is released.
void DeleteOldestImageGroup(NU_QUEUE_OBJ* queue, uint32_t cutOff) {
    stImageInfo* taken[FGRAB_MAX_IMAGES];
    int count = 0;
    uint32_t lowest = UINT32_MAX, highest = 0;
    while (count < FGRAB_MAX_IMAGES) {
        stImageInfo* r = fgrab_QueueTake(queue, false);
        if (!r) break;
        // Tokens are taken out and not put back.
        if (fgrab_IsToken(r)) continue;
        taken[count++] = r;
        lowest = std::min(lowest, r->readCycleId);
        highest = std::max(highest, r->readCycleId);
    }
    if (count == 0) return;
    uint32_t t = cutOff ? cutOff : highest;

    auto release = [](stImageInfo* r) {
        if (r->held) return;   // its holder keeps it out of the queues
        // Cleared and tagged before posting, because the record can be taken for a new capture as
        // soon as it is in que_ImageAvail.
        clearForReuse(r);
        WriteCleanUpCaptureTags(r);
        fgrab_QueuePost(&que_ImageAvail, r);
    };

    // The cut-off lies before the oldest cycle, so nothing is released and the records go back
    // marked as history. Held ones stay out of the queue.
    if (t < lowest) {
        for (int i = 0; i < count; ++i) {
            if (taken[i]->held) continue;
            taken[i]->state = IMG_STATE_HISTORY;
            fgrab_QueuePost(queue, taken[i]);
        }
        return;
    }
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (taken[i]->readCycleId <= t) release(taken[i]);
        else taken[kept++] = taken[i];
    }
    // Ascending image ids put the oldest capture first in the queue again.
    std::sort(taken, taken + kept, [](const stImageInfo* a, const stImageInfo* b) { return a->imageId < b->imageId; });
    for (int i = 0; i < kept; ++i) fgrab_QueuePost(queue, taken[i]);
}

void BlowAwayAnyAndAllFramesAndImageHistory() {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return;
    if (gReaderServices.clearBkgndSrvImgs) gReaderServices.clearBkgndSrvImgs();
    // A holder's reference is its own to give back: wait a little for it, and leave it
    // in place when it is still held, so that the record is not refilled under it.
    for (int i = 0; i < o->imageCount; ++i)
        if (o->images[i].refCount > 0) taskDelay(15);
    fgrab_AllQueAvailable();
    ResetTriggerCounter();
    ResetFrameCountMember();
    ResetImageId();
    // Runs over all slots, including those beyond the current count, so none keeps an old id or
    // cycle. Reports are freed within the current count and without a reference.
    for (int i = 0; i < FGRAB_MAX_IMAGES; ++i) {
        stImageInfo& r = o->images[i];
        r.imageId = 0;
        r.spareFlag = 0;
        r.state = IMG_STATE_FREE;
        r.readCycleId = 0;
        r.held = 0;
        r.captureFailed = 0;
        if (i < o->imageCount && r.refCount <= 0) FreeFrameInfoResources(&r);
    }
}

// ---- shell -------------------------------------------------------------------------------

namespace {

// Adds the lengths of five queues and the records in capture and decode. For a pool of 10, queues
// holding 5, 1, 1, 2 and 0 plus one capture in process account for all. The lengths are read one
// after another, so a record moving meanwhile can upset the sum for a moment. A negative length
// counts as 0.
int countedImages(bool print) {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return 0;
    long a = std::max(0l, lQUE_HowManyMsgs(&que_ImageAvail)), e = std::max(0l, lQUE_HowManyMsgs(&que_ImageEmpty)),
         f = std::max(0l, lQUE_HowManyMsgs(&que_ImageFull)), r = std::max(0l, lQUE_HowManyMsgs(&que_ImageRecord)),
         h = std::max(0l, lQUE_HowManyMsgs(&que_History));
    long counted = a + e + f + r + h;
    if (o->pCapture && !fgrab_IsToken(o->pCapture)) ++counted;
    if (o->pDecode && !fgrab_IsToken(o->pDecode)) ++counted;
    if (print) {
        printf("\r\nAvailable = %d \r\n", static_cast<int>(a));
        printf("Empty = %d \r\n", static_cast<int>(e));
        printf("Full = %d \r\n", static_cast<int>(f));
        printf("Record = %d \r\n", static_cast<int>(r));
        printf("History = %d \r\n", static_cast<int>(h));
        printf("Capture In Process @ 0x%08X \r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(o->pCapture)));
        printf("Decode In Process @ 0x%08X \r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(o->pDecode)));
        if (o->overruns) printf("# of OverRuns = %d\r\n", static_cast<int>(o->overruns));
        if (counted == o->imageCount)
            printf("All Images accounted for. Image system appears stable.\r\n");
        else
            printf("\r\n!!!! IMAGES OUT OF SYNCH !!!!!\r\nFGRAB # Images %d Counted %d \r\n", o->imageCount,
                   static_cast<int>(counted));
    }
    return static_cast<int>(counted);
}

}  // namespace

int WhereAreImages() { return countedImages(true); }

// Counts silently first and prints the full table just when the sum is off. That table comes from
// a second count, so its figures may differ from the first.
int Qcheck() {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o) return 0;
    int counted = countedImages(false);
    if (counted == o->imageCount)
        printf("Queues OK, Total of %d, OverRuns %d\r\n", counted, static_cast<int>(o->overruns));
    else
        countedImages(true);
    return counted;
}

int lookatAvail() {
    WhereAreImages();
    long n = lQUE_HowManyMsgs(&que_ImageAvail);
    printf("que_ImageAvail Queue Count = %d \r\n", static_cast<int>(n));
    // n is fixed beforehand because each entry is posted back at once. Looping until the queue is
    // empty would meet the same entries again and not end.
    for (long i = 0; i < n; ++i) {
        stImageInfo* r = fgrab_QueueTake(&que_ImageAvail, false);
        if (!r) break;
        if (fgrab_IsToken(r)) printf("****  Escaped Queue ****\r\n");
        else printf("0x%08X \r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(r)));
        fgrab_QueuePost(&que_ImageAvail, r);
    }
    printf("\r\n ---- That all of it ---- \r\n");
    return static_cast<int>(n);
}

int WhatIsFgrabState() {
    stFrameGrabObject* o = FrameGrabObject();
    // Without a grabber object the state is -1, which prints as unknown.
    int s = o ? o->state : -1;
    switch (s) {
    case FGRAB_RUN: printf("\nFGRAB_RUN\r\n"); break;
    case FGRAB_STOP: printf("\nFGRAB_STOP\r\n"); break;
    case FGRAB_START_RESET: printf("\nFGRAB_START_RESET\r\n"); break;
    default: printf("\nFGRAB Unknown\r\n"); break;
    }
    return s;
}

int whatIsK516Vals() {
    // These are the values in the settings, not the geometry in o->current that the pool was laid
    // out with.
    const CAMERA_BLOCK& c = gRamPara.camera;
    printf("<K516,%d,%d,%d,%d>\r\n", c.rowPointer, c.colPointer, c.rowDepth, c.colWidth);
    return 0;
}

// The pointer may be any number typed at the shell, so it must lie within the record array and on
// a record boundary before it is read. Returns -1 when either test fails.
int ReadoutImageInfo(stImageInfo* image) {
    stFrameGrabObject* o = FrameGrabObject();
    auto addr = reinterpret_cast<uintptr_t>(image);
    unsigned shown = static_cast<unsigned>(addr);
    auto first = reinterpret_cast<uintptr_t>(o ? &o->images[0] : nullptr);
    auto last = reinterpret_cast<uintptr_t>(o ? &o->images[FGRAB_MAX_IMAGES] : nullptr);
    if (!o || addr < first || addr >= last) {
        printf("Image Info Pointer out of range! @0x%08X\r\n", shown);
        return -1;
    }
    size_t index = (addr - first) / sizeof(stImageInfo);
    if ((addr - first) % sizeof(stImageInfo) != 0) {
        printf("Not an active image info slot - Bad Address, mystery Queue?\r\n");
        return -1;
    }
    // Just a warning: the slot is real memory, so its fields are still printed. fgrab_LayoutPool
    // leaves null buffer pointers in such slots.
    if (index >= o->imageCount) {
        printf("Not an active image info slot for this setup?\r\n");
        printf("But is an actual image info. This one is not supposed to be used??\r\n");
    }
    auto pix = reinterpret_cast<uintptr_t>(image->pixels);
    auto memStart = reinterpret_cast<uintptr_t>(gpImgMemory);
    // The sum on the left is done in 64 bits, so a high buffer address plus the frame size does
    // not wrap around.
    if (pix + uint64_t{image->cols} * image->rows > memStart + glImageBufSize)
        printf("Image is past the end of global Buffer Block!!\r\n");
    if (pix < memStart) printf("Image is before the start of global Buffer Block!!\r\n");
    printf("\r\n==================================\r\nImage Info = 0x%08X\r\n", shown);
    printf("Image ID = 0x%08X\r\n", image->imageId);
    printf("Image Info Array[] Index = %d\r\n", static_cast<int>(index));
    printf("Readcycle ID = 0x%08X [%d]\r\n", image->readCycleId, static_cast<int>(image->readCycleId));
    printf("Top = %d  Right = %d\r\n", image->rowOffset, image->colOffset);
    printf("Cols = %d  Rows = %d\r\n", image->cols, image->rows);
    printf("Capture Time = %d\r\n", static_cast<int>(image->captureEnd - image->captureStart));
    printf("Ref Count = %d\r\n", static_cast<int>(image->refCount));
    printf("Shutter = %d  Gain = %d   Focus = %d\r\n", static_cast<int>(image->exposure), image->gain, image->focus);
    printf("IP Report @ 0x%08X\r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(image->report)));
    printf("IP ROI x= %d  Y= %d  Cols= %d  Rows = %d\r\n", image->decodeWin[0], image->decodeWin[1],
           image->decodeWin[2], image->decodeWin[3]);
    return 0;
}
