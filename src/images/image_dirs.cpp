/*
 * Keeps directory tables of the captured images and manages the store of kept ones. The image
 * queues hold the real state; the tables are copies that UpdateIMGRecord rebuilds, and the lookups
 * by index, age or id read those copies, so they are only as fresh as the last rebuild. A kept
 * image sits in the storage queue and may sit in the record or history queue at the same time,
 * which is why releasing it must clear it from all of them. Queue work runs under the task lock,
 * and the deletions rebuild the tables after giving it back.
 */
#include "images/image_dirs.h"

#include <algorithm>
#include <initializer_list>
#include <cstring>

#include "hostports/port_setup.h"
#include "images/image_file.h"
#include "images/image_logging.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/read_cycle.h"
#include "runtime/clock.h"
#include "runtime/process_task.h"
#include "settings/ram_para.h"

// Rebuilt from the queues by UpdateIMGRecord. Entries at or past the matching size below carry
// IMG_STATUS_NOT_FOUND.
IMAGE_DIR_ENTRY RootImageDirectory[kImageDirSize];
IMAGE_DIR_ENTRY HistImageDirectory[kImageDirSize];
IMAGE_DIR_ENTRY SavedImageDirectory[kImageDirSize];
uint8_t gbRootRecSize, gbHistRecSize, gbSavedRecSize;
// Most images the store may hold, worked out by SetStoreLimit. With 0, AddSavedImage stores
// nothing.
uint8_t RuntimeStoreLimit;

namespace {

// Every image of a queue in queue order, the queue left as it was; the caller holds
// sem_TaskLock.
int snapshot(NU_QUEUE_OBJ* queue, stImageInfo** out, int max) {
    // Reads the queue by rotation: the head is taken and posted back at the tail, once for the
    // count read beforehand, which restores the order. Without the lock another task could find an
    // image missing in mid-turn. Images beyond max are still rotated but not returned.
    int n = 0;
    long count = lQUE_HowManyMsgs(queue);
    for (long i = 0; i < count; ++i) {
        stImageInfo* r = fgrab_QueueTake(queue, false);
        if (!r) break;
        fgrab_QueuePost(queue, r);
        if (!fgrab_IsToken(r) && n < max) out[n++] = r;
    }
    return n;
}

// Takes the image with the id out of the queue, the others keeping their order; the
// caller holds sem_TaskLock.
stImageInfo* takeOut(NU_QUEUE_OBJ* queue, int32_t id) {
    // The turn goes on after the match, because stopping early would leave the remaining images
    // rotated. Only the first match is removed, so an image queued twice needs a second call. An
    // id of 0 matches nothing.
    stImageInfo* found = nullptr;
    long count = lQUE_HowManyMsgs(queue);
    for (long i = 0; i < count; ++i) {
        stImageInfo* r = fgrab_QueueTake(queue, false);
        if (!r) break;
        if (!found && !fgrab_IsToken(r) && static_cast<int32_t>(r->imageId) == id && id != 0) {
            found = r;
            continue;
        }
        fgrab_QueuePost(queue, r);
    }
    return found;
}

void clearDirectory(IMAGE_DIR_ENTRY* dir) {
    for (int i = 0; i < kImageDirSize; ++i) {
        dir[i] = IMAGE_DIR_ENTRY{};
        dir[i].status = IMG_STATUS_NOT_FOUND;
    }
}

// Entries of the images in queue order; ages by image id, starting at firstAge.
uint8_t fill(IMAGE_DIR_ENTRY* dir, stImageInfo* const* images, int n, bool history, int firstAge) {
    // Ages are ranks by id, not queue positions: ids 7, 5, 9 with firstAge 0 get ages 1, 0, 2, so
    // the lowest id has the lowest age. Images whose state lies above IMG_STATE_HISTORY are left
    // out before ranking and take up no age.
    clearDirectory(dir);
    int kept = 0;
    const stImageInfo* in[FGRAB_QUEUE_MSGS];
    for (int i = 0; i < n && kept < kImageDirSize; ++i)
        if (images[i]->state <= IMG_STATE_HISTORY) in[kept++] = images[i];
    for (int i = 0; i < kept; ++i) {
        int rank = 0;
        for (int j = 0; j < kept; ++j)
            if (in[j]->imageId < in[i]->imageId) ++rank;
        IMAGE_DIR_ENTRY& e = dir[i];
        e.status = history ? static_cast<uint8_t>(IMG_STATUS_HISTORY) : in[i]->state;
        // Capped at 254 so that the sum cannot wrap in the 8-bit field; entries past the cap share
        // that age.
        e.age = static_cast<uint8_t>(std::min(firstAge + rank, 254));
        e.fileFormat = 0;
        e.type = 0;
        e.attribute = in[i]->dbIndex;
        e.imageId = static_cast<int32_t>(in[i]->imageId);
        e.time = static_cast<int32_t>(GetTime(in[i]->captureStart, in[i]->captureEnd));
    }
    return static_cast<uint8_t>(kept);
}

void fillRecord(const IMAGE_DIR_ENTRY& e, uint8_t dirFlag, IMAGE_FILE_REC* r) {
    r->lImageID = e.imageId;
    r->bStatus = e.status;
    r->bFileFormat = e.fileFormat;
    r->attribute = e.attribute;
    r->bAge = e.age;
    r->time = e.time;
    r->bType = e.type;
    // 255 when no image slot carries the id. An index not below imageCount leaves wCols and wRows
    // as the caller had them.
    r->ImageInfoIndex = bFindImageInfoIndex(e.imageId);
    r->bImgScale = IMG_SCALE_FULL;
    r->bDir = dirFlag;
    stFrameGrabObject* o = FrameGrabObject();
    if (o && r->ImageInfoIndex < o->imageCount) {
        r->wCols = o->images[r->ImageInfoIndex].cols;
        r->wRows = o->images[r->ImageInfoIndex].rows;
    }
}

const IMAGE_DIR_ENTRY* rootOrHistory(int index) {
    // One index covers both tables: values below kImageDirSize address the root directory, and
    // kImageDirSize + h addresses history entry h. RootIndexOfAge returns indices in the same
    // form.
    if (index >= 0 && index < gbRootRecSize) return &RootImageDirectory[index];
    int h = index - kImageDirSize;
    if (h >= 0 && h < gbHistRecSize) return &HistImageDirectory[h];
    return nullptr;
}

void notFound(IMAGE_FILE_REC* r) {
    // Only the id and the status are set. The zero id is what scaled tests before it extracts
    // anything.
    r->lImageID = 0;
    r->bStatus = IMG_STATUS_NOT_FOUND;
}

// A stored image back to the free images: out of the record and history queues too,
// where it may still be, then cleared. The caller holds sem_TaskLock.
void releaseStored(stImageInfo* image) {
    // Repeated until nothing is found, since takeOut removes one entry per call. An entry left
    // behind would point at an image already returned to the free ones.
    while (takeOut(&que_ImageRecord, static_cast<int32_t>(image->imageId))) {}
    while (takeOut(&que_History, static_cast<int32_t>(image->imageId))) {}
    fgrab_RecordToAvailable(image);
}

// Returns every image of a queue that passes `which` to the free images; the others stay
// in order. The caller holds sem_TaskLock.
template <typename Pred>
void releaseFrom(NU_QUEUE_OBJ* queue, Pred which) {
    long count = lQUE_HowManyMsgs(queue);
    for (long i = 0; i < count; ++i) {
        stImageInfo* r = fgrab_QueueTake(queue, false);
        if (!r) break;
        // Tokens are not posted back, so they leave the queue here, unlike in snapshot and
        // takeOut.
        if (fgrab_IsToken(r)) continue;
        if (which(r)) fgrab_RecordToAvailable(r);
        else fgrab_QueuePost(queue, r);
    }
}

int32_t findStatus(uint8_t status, int withHistory, bool last) {
    stImageInfo* all[2 * FGRAB_QUEUE_MSGS];
    TaskLockVariable_Take();
    int n = snapshot(&que_ImageRecord, all, FGRAB_QUEUE_MSGS);
    if (withHistory) n += snapshot(&que_History, all + n, FGRAB_QUEUE_MSGS);
    TaskLockVariable_Give();
    // 0 stands for no match, so images with id 0 are skipped. For matching ids 12, 15 and 9 the
    // first is 9 and the last is 15, whatever their queue order.
    int32_t best = 0;
    for (int i = 0; i < n; ++i) {
        int32_t id = static_cast<int32_t>(all[i]->imageId);
        if (all[i]->state != status || id == 0) continue;
        if (best == 0 || (last ? id > best : id < best)) best = id;
    }
    return best;
}

}  // namespace

void UpdateIMGRecord(int which) {
    stImageInfo* root[FGRAB_QUEUE_MSGS];
    stImageInfo* hist[FGRAB_QUEUE_MSGS];
    stImageInfo* saved[FGRAB_QUEUE_MSGS];
    int nr = 0, nh = 0, ns = 0;
    // which selects the tables: 0 the saved one, 1 root and history, any other value all three.
    // Snapshot and fill share one hold of the lock, so the images cannot be released by another
    // lock holder while they are read.
    TaskLockVariable_Take();
    if (which != 0) {
        nr = snapshot(&que_ImageRecord, root, FGRAB_QUEUE_MSGS);
        nh = snapshot(&que_History, hist, FGRAB_QUEUE_MSGS);
    }
    if (which != 1) ns = snapshot(&que_ImageStorage, saved, FGRAB_QUEUE_MSGS);
    if (which != 0) {
        gbRootRecSize = fill(RootImageDirectory, root, nr, false, 0);
        // History ages continue where the root ages end, so the root table must be filled first:
        // with 3 root entries the lowest history id gets age 3.
        gbHistRecSize = fill(HistImageDirectory, hist, nh, true, gbRootRecSize);
    }
    if (which != 1) gbSavedRecSize = fill(SavedImageDirectory, saved, ns, false, 0);
    TaskLockVariable_Give();
}

int RootIndexOfAge(uint8_t age) {
    for (int i = 0; i < gbRootRecSize; ++i)
        if (RootImageDirectory[i].age == age) return i;
    for (int i = 0; i < gbHistRecSize; ++i)
        if (HistImageDirectory[i].age == age) return kImageDirSize + i;
    return -1;
}

int SavedIndexOfAge(uint8_t age) {
    for (int i = 0; i < gbSavedRecSize; ++i)
        if (SavedImageDirectory[i].age == age) return i;
    return -1;
}

uint8_t bFindImageInfoIndex(int32_t imageId) {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o || imageId == 0) return 255;
    for (int i = 0; i < o->imageCount && i < FGRAB_MAX_IMAGES; ++i)
        if (static_cast<int32_t>(o->images[i].imageId) == imageId) return static_cast<uint8_t>(i);
    return 255;
}

void UpdateImageFileFromStored(int index, IMAGE_FILE_REC* record) {
    if (index < 0 || index >= gbSavedRecSize) return notFound(record);
    fillRecord(SavedImageDirectory[index], 0, record);
}

void UpdateImageFileFromRec(int index, IMAGE_FILE_REC* record) {
    const IMAGE_DIR_ENTRY* e = rootOrHistory(index);
    if (!e) return notFound(record);
    fillRecord(*e, 1, record);
}

namespace {
template <typename Fill>
void scaled(int index, IMAGE_FILE_REC* record, Fill fillFrom) {
    // The caller passes its wanted size, type and format in the record. The fill overwrites them
    // with the stored image's values, so they are kept aside and put back before ExtractScale
    // runs.
    uint16_t cols = record->wCols, rows = record->wRows;
    uint8_t type = record->bType, format = record->bFileFormat;
    fillFrom(index, record);
    record->wCols = cols;
    record->wRows = rows;
    record->bType = type;
    record->bFileFormat = format;
    if (record->lImageID) ExtractScale(record);
}
}  // namespace

void UpdateIFS_Scaled(int index, IMAGE_FILE_REC* record) { scaled(index, record, UpdateImageFileFromStored); }
void UpdateIFR_Scaled(int index, IMAGE_FILE_REC* record) { scaled(index, record, UpdateImageFileFromRec); }

stImageInfo* GetQueueEntrySave(int32_t imageId) {
    // The image leaves the store queue but keeps its held mark, and its entry in the record or
    // history queue, if it has one, stays.
    TaskLockVariable_Take();
    stImageInfo* r = takeOut(&que_ImageStorage, imageId);
    TaskLockVariable_Give();
    return r;
}

stImageInfo* GetQueueEntryRec(int32_t imageId) {
    TaskLockVariable_Take();
    stImageInfo* r = takeOut(&que_ImageRecord, imageId);
    // History is searched only when the record queue does not have the image.
    if (!r) r = takeOut(&que_History, imageId);
    TaskLockVariable_Give();
    return r;
}

int32_t lFindIDFirstStatus(uint8_t status, int withHistory) { return findStatus(status, withHistory, false); }
int32_t lFindIDLastStatus(uint8_t status, int withHistory) { return findStatus(status, withHistory, true); }

uint8_t bFindRootRecordIndex(int32_t imageId) {
    // Searches the root table only; an image that has moved to history gives 255, as does id 0.
    for (int i = 0; i < gbRootRecSize; ++i)
        if (RootImageDirectory[i].imageId == imageId && imageId) return static_cast<uint8_t>(i);
    return 255;
}

uint8_t bFindSavedRecordIndex(int32_t imageId) {
    for (int i = 0; i < gbSavedRecSize; ++i)
        if (SavedImageDirectory[i].imageId == imageId && imageId) return static_cast<uint8_t>(i);
    return 255;
}

// --- the store ----------------------------------------------------------------------------

void AddSavedImage(int32_t imageId) {
    // The image is taken out of its home queue to get hold of it and must be posted back on every
    // path below. It returns at the tail, which does not change its age, as ages follow the id.
    TaskLockVariable_Take();
    stImageInfo* image = takeOut(&que_ImageRecord, imageId);
    NU_QUEUE_OBJ* home = &que_ImageRecord;
    if (!image) {
        image = takeOut(&que_History, imageId);
        home = &que_History;
    }
    if (!image) {
        TaskLockVariable_Give();
        return;
    }
    if (image->held) {   // stored already
        fgrab_QueuePost(home, image);
        TaskLockVariable_Give();
        return;
    }
    // With a limit of 4 and 4 stored, store method 1 releases the oldest, the count is read again
    // as 3, and the new image fits. With another method the count stays 4 and the image is not
    // stored. The one released cannot be the new image, which was taken out and is not held.
    long stored = lQUE_HowManyMsgs(&que_ImageStorage);
    if (RuntimeStoreLimit > 0 && stored >= RuntimeStoreLimit && gRamPara.imageStoreMethod == 1) {
        // "Store Last": the oldest kept image makes room.
        stImageInfo* oldest = fgrab_QueueTake(&que_ImageStorage, false);
        if (oldest && !fgrab_IsToken(oldest)) releaseStored(oldest);
        stored = lQUE_HowManyMsgs(&que_ImageStorage);
    }
    if (RuntimeStoreLimit > 0 && stored < RuntimeStoreLimit) {
        image->held = 1;   // the kept mark: never recycled while stored
        fgrab_QueuePost(&que_ImageStorage, image);
    }
    // The same image is now in two queues when it was stored; releaseStored relies on searching
    // both home queues for it.
    fgrab_QueuePost(home, image);
    TaskLockVariable_Give();
}

void CheckImageForSaveCondition() {
    bool logging = gRamPara.loggingEnable != 0;
    if (!gRamPara.imageStoreStatus && !logging) return;
    if (!bMainPortAllowed && !ImageCheckConsoleType() && gRamPara.loggingPort == 0) return;
    // The logger request is posted only when ImageSendFinder reports nothing for this logging
    // mode.
    if (logging && !ImageSendFinder(gRamPara.loggingImageMode, PRC_IMAGE_LOGGER)) PostProcessReq(PRC_IMAGE_LOGGER, 0, 0);
    if (gRamPara.imageStoreStatus == 1 && gReadCycleInfo.bNoRead) {
        // After a no-read, the image with the highest id still in the decoding state is kept;
        // history is not searched.
        int32_t id = lFindIDLastStatus(IMG_STATE_DECODING, 0);
        if (id) AddSavedImage(id);
    }
}

void SetStoreLimit() {
    // Stays 0 outside trigger modes 2 to 5, which turns storing off.
    uint8_t limit = 0;
    if (gRamPara.triggerMode >= 2 && gRamPara.triggerMode <= 5) {
        uint32_t pool = gbRuntimeMaxImages;
        uint32_t need;
        if (gRamPara.captureMode == 1) need = static_cast<uint32_t>(std::max(gRamPara.contCapBurstCount, 0)) + 1;
        else need = gRamPara.rapidCount == 255 ? pool : uint32_t{gRamPara.rapidCount} + 1u;
        uint32_t perCycle = static_cast<uint32_t>(std::max(gRamPara.imagesPerReadcycleLimit, 0));
        // The store gets what the larger demand of one cycle leaves of the pool. With a pool of
        // 10, a burst count of 3 (need 4) and 6 images per cycle, m is 6 and the limit 4. When m
        // reaches the pool, as with a rapidCount of 255 outside capture mode 1, the limit is 2.
        uint32_t m = std::max(need, perCycle);
        limit = static_cast<uint8_t>(m < pool ? std::min<uint32_t>(pool - m, 255) : 2);
    }
    RuntimeStoreLimit = limit;
    // A store above the new limit is emptied completely, not trimmed down to it.
    if (lQUE_HowManyMsgs(&que_ImageStorage) > RuntimeStoreLimit) SavedFormat();
}

void SavedFormat() {
    TaskLockVariable_Take();
    // Takes from the head until the queue is empty; releaseStored also removes the images from the
    // record and history queues.
    for (stImageInfo* r; (r = fgrab_QueueTake(&que_ImageStorage, false)) != nullptr;)
        if (!fgrab_IsToken(r)) releaseStored(r);
    TaskLockVariable_Give();
    clearDirectory(SavedImageDirectory);
    gbSavedRecSize = 0;
}

void RootFormat() {
    TaskLockVariable_Take();
    // Stored images only leave these two queues; they stay in the store.
    for (NU_QUEUE_OBJ* queue : {&que_ImageRecord, &que_History}) {
        long n = lQUE_HowManyMsgs(queue);
        for (long i = 0; i < n; ++i) {
            stImageInfo* r = fgrab_QueueTake(queue, false);
            // A held image is dropped from this queue without being released, because the store
            // queue still refers to it.
            if (!r || fgrab_IsToken(r) || r->held) continue;
            fgrab_RecordToAvailable(r);
        }
    }
    TaskLockVariable_Give();
    clearDirectory(RootImageDirectory);
    clearDirectory(HistImageDirectory);
    gbRootRecSize = gbHistRecSize = 0;
}

void PendingFormat() {
    TaskLockVariable_Take();
    // Only captured images that are not stored are released; images in other states keep their
    // place.
    auto pending = [](const stImageInfo* r) { return !r->held && r->state == IMG_STATE_CAPTURED; };
    releaseFrom(&que_ImageRecord, pending);
    releaseFrom(&que_History, pending);
    TaskLockVariable_Give();
    UpdateIMGRecord(1);
}

void ResetIMGRecord(int which) {
    // 0 clears the store, 1 the record and history queues, 2 both.
    if (which == 0 || which == 2) SavedFormat();
    if (which == 1 || which == 2) RootFormat();
}

void ImageFileSysFormat() {
    SavedFormat();
    RootFormat();
}

void ResetStoredImages() {
    // The images are released while the queue still leads to them; only then is the queue itself
    // reset.
    SavedFormat();
    QUE_Reset(&que_ImageStorage);
}

void DelSavedImgRecord(int index) {
    if (index < 0 || index >= gbSavedRecSize) return;
    // The table may be older than the queue, so the image is looked up by id and nothing is
    // released if it has already left the store.
    int32_t id = SavedImageDirectory[index].imageId;
    TaskLockVariable_Take();
    stImageInfo* r = takeOut(&que_ImageStorage, id);
    if (r) releaseStored(r);
    TaskLockVariable_Give();
    // All three tables are rebuilt, since releaseStored may have taken the image out of the record
    // or history queue too.
    UpdateIMGRecord(2);
}

void DelRootImgRecord(int index) {
    const IMAGE_DIR_ENTRY* e = rootOrHistory(index);
    if (!e) return;
    // The id is copied now because e points into a table that the rebuild below overwrites.
    int32_t id = e->imageId;
    TaskLockVariable_Take();
    stImageInfo* r = takeOut(&que_ImageRecord, id);
    if (!r) r = takeOut(&que_History, id);
    // A stored image stays with the store.
    if (r && r->held) fgrab_QueuePost(index < kImageDirSize ? &que_ImageRecord : &que_History, r);
    else if (r) fgrab_RecordToAvailable(r);
    TaskLockVariable_Give();
    UpdateIMGRecord(2);
}
