// The image directories and the saved-image store.
//
// How it works. Images stay in the frame pool after their read cycle and travel only as
// pointers through the reader engine's queues: "q_ImgR" (images of recent cycles),
// "q_Hist" (older ones kept) and "q_ImgS" (the saved-image store). Three directories are
// snapshots of those queues that give each image an age rank and its outcome, so that
// virtual image paths (image_file.h) can name them:
//   root     from q_ImgR (images in state 7 or below), ages 0 .. count - 1 by image id
//   history  from q_Hist, outcome 7, ages following the root's
//   saved    from q_ImgS, ages 0 .. count - 1 by image id
// Root and history share one index space: i below 255 is root entry i, 255 + i history
// entry i. The directories are rebuilt on demand (UpdateIMGRecord) before each use.
//
// A stored image carries the kept mark (stImageInfo::held): the frame grabber never
// recycles it, and it leaves q_ImgR and q_Hist when their images move on, staying in
// the store alone. The store holds at most RuntimeStoreLimit images.
//
// Every queue walk takes and re-queues the messages under the frame grabber's lock
// sem_TaskLock, so that the grabber and the image task never see a queue half walked;
// no function here may be called with that lock held.
#pragma once

#include <cstdint>

struct IMAGE_FILE_REC;
struct IMAGE_SAVE_REQUEST;
struct stImageInfo;

struct IMAGE_DIR_ENTRY {
    uint8_t status;              // outcome 0..6, 7 history, 8 empty
    uint8_t age;
    uint8_t fileFormat;          // 0
    uint8_t type;                // 0 grey
    int32_t attribute;           // configuration-database index
    int32_t imageId;             // 0 when empty
    int32_t time;                // ticks the capture took
};

constexpr int kImageDirSize = 255;
extern IMAGE_DIR_ENTRY RootImageDirectory[kImageDirSize];
extern IMAGE_DIR_ENTRY HistImageDirectory[kImageDirSize];
extern IMAGE_DIR_ENTRY SavedImageDirectory[kImageDirSize];
extern uint8_t gbRootRecSize, gbHistRecSize, gbSavedRecSize;
extern uint8_t RuntimeStoreLimit;

// Rebuilds: 1 root and history, 2 all three, 0 the saved directory.
void UpdateIMGRecord(int which);
// The directory index of the entry with that age (as the last UpdateIMGRecord left the
// directories): root or history (255 + i), or saved; -1 when none.
int RootIndexOfAge(uint8_t age);
int SavedIndexOfAge(uint8_t age);
// Frame-pool index 0..254 of the record with that id; 255 when none or for id 0.
uint8_t bFindImageInfoIndex(int32_t imageId);
// Fill a transfer record from a saved entry, or from a root (index < 255) or history
// (255 + i) entry: id, outcome, database index, age, time, type, frame-pool index,
// directory flag, scale 0 and the image's size. An index beyond the directory gives id
// 0 and status 8. The _Scaled forms keep the record's requested size, type and format
// and then choose the scale (ExtractScale).
void UpdateImageFileFromStored(int index, IMAGE_FILE_REC* record);
void UpdateImageFileFromRec(int index, IMAGE_FILE_REC* record);
void UpdateIFS_Scaled(int index, IMAGE_FILE_REC* record);
void UpdateIFR_Scaled(int index, IMAGE_FILE_REC* record);
// Take the image with that id out of q_ImgS, or out of q_ImgR else q_Hist; the other
// messages keep their order. Null when none. The caller puts the image back.
stImageInfo* GetQueueEntrySave(int32_t imageId);
stImageInfo* GetQueueEntryRec(int32_t imageId);
// Smallest or largest image id in that state in q_ImgR (and q_Hist); 0 when none.
int32_t lFindIDFirstStatus(uint8_t status, int withHistory);
int32_t lFindIDLastStatus(uint8_t status, int withHistory);
// Directory index of an id, 255 when none (255 is also history entry 0).
uint8_t bFindRootRecordIndex(int32_t imageId);
uint8_t bFindSavedRecordIndex(int32_t imageId);

// The store rule for one image (K244 "Image Store Method"): below the limit it is kept;
// when full, "Store First" ignores it and "Store Last" replaces the oldest kept image.
void AddSavedImage(int32_t imageId);
// The end of a triggered read cycle: the image-logging output picks its images, and
// with "Store On Noread" a no-read cycle's newest no-read image is offered to the store.
void CheckImageForSaveCondition();
// The store limit from the trigger, capture and storage settings; a store holding more
// than the new limit is emptied.
void SetStoreLimit();

// Emptying. Images leave with their contents cleared to the free-image queue q_ImgA.
void SavedFormat();              // the store
void RootFormat();               // q_ImgR and q_Hist, stored images excepted
void PendingFormat();            // images in state 4 of q_ImgR and q_Hist
void ResetIMGRecord(int which);  // 0 the store, 1 root and history, 2 both
void ImageFileSysFormat();       // all three, stored images included
void ResetStoredImages();        // the store, and q_ImgS reset
void DelSavedImgRecord(int index);
void DelRootImgRecord(int index);

// Room on the image RAM drive for one save request (image_saver.h); 1 when it may be
// written. The target and "Action at Image Storage Limit" decide what happens without
// room: refuse, wait for the export (bounded), or erase the oldest files.
int SaveImageStorageRoomCheck(const IMAGE_SAVE_REQUEST* request);
// Deletes the oldest file of a kind in the folder (1 image, by the K763 format's
// extension; 2 report, ".xml"); 1 when a file was deleted.
int rmOldestFile(const char* folder, int kind);
// Forgets the remembered next-oldest names (the saver's clean-up).
void ForgetOldestFileNames();
