/*
 * Saves the reader's images and cycle reports as files, on a task of its own so that encoding and
 * writing do not run in the caller. SaveImageAndReportForUpload packs an image reference and a
 * copy of the report into a request and queues its pointer; entry_ImageSaver receives it, and
 * serve checks the room, encodes, writes to the RAM drive and then leaves, uploads or moves the
 * files. Both sides share imageSaveSyncObj with its counters, flags and semaphores. For each cycle
 * SaveImageCleanUp resets the flags and SaveImageStartUpload prepares the semaphores, both before
 * anything is queued; SaveImageWaitForUploadDone comes after.
 */
#include "images/image_saver.h"

#include <semLib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <taskLib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "commands/kcmd_apply.h"
#include "hostports/image_encoders.h"
#include "images/image_dirs.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/read_cycle_records.h"
#include "runtime/debug_log.h"
#include "runtime/file_helpers.h"
#include "runtime/queues.h"
#include "settings/boot_params.h"
#include "settings/diag_record.h"
#include "settings/ram_para.h"

// pending counts requests queued but not yet completed, filesQueued the accepted requests since
// the last clean-up, and filesSaved the images written, until SaveImageClearFileDidSendCount.
IMAGE_SAVE_SYNC imageSaveSyncObj;
NU_QUEUE_OBJ que_ImgSaver;
NU_TASK_OBJ task_ImgSaver;
// The FTP side is reached through these function pointers. A null pointer is tolerated: without
// isConnected the export counts as not connected, and without sendFile or postFile the file stays
// where it is.
IMAGE_SAVER_FTP gImageSaverFtp;

namespace {

constexpr uint64_t kCycleSlack = 5120;
constexpr uint32_t kRoomStepTicks = 5;
constexpr const char* kImageRamDrive = "/imagesd0";
constexpr const char* kCardDrive = "/sd0:0";

// Bytes estimated for the images of the current cycle, at one byte per pixel before encoding.
uint64_t ramSpaceNeededForThisRC;
// The location at the last emptying of the RAM folder. SaveImageCleanUp empties the folder again
// as soon as the setting differs from it.
uint8_t lastSaveLoc = 255;
// Where rmOldestFile goes on at its next call, one name for each kind of file. An empty name means
// to start with the first file in name order.
char nextDeletImgFileName[64];
char nextDeletReportFileName[64];

SEM_ID sem(void* p) { return static_cast<SEM_ID>(p); }

bool savingEnabled() { return gRamPara.imageStorageStatus != 0; }
uint8_t location() { return gRamPara.imageStorageLocation; }
// Every location other than the RAM drive counts as an export.
bool exportTarget() { return location() != IMG_SAVE_RAM; }

// "%02X%02X%02X_%08x_%08x": the MAC's last three bytes, the reset count, the cycle.
void baseName(char* out, size_t size) {
    uint8_t mac[6] = {};
    BPM_GetMacAddr(mac);
    // MAC bytes AA BB CC, 3 resets and trigger count 16 give "AABBCC_00000003_00000010". The fixed
    // width and the zero padding make name order equal to counter order, which the search for the
    // oldest file relies on.
    std::snprintf(out, size, "%02X%02X%02X_%08x_%08x", mac[3], mac[4], mac[5],
                  static_cast<unsigned>(gRamDiags.totalResets), static_cast<unsigned>(gReaderStatistic.triggerCount));
}

// The test for 1 must stay the same as in serve, which picks the encoder by it; otherwise the
// extension would not fit the content.
const char* imageExtension(uint8_t format) { return format == 1 ? ".jpg" : ".png"; }

std::string path(const char* folder, const char* name, const char* extension) {
    return std::string(folder) + "/" + name + extension;
}

// A drive that cannot be queried counts as full, so the callers refuse or make room instead of
// writing blindly.
uint64_t freeSpace(const char* drive) {
    uint64_t free = 0, total = 0;
    return DrvInfo(drive, &free, &total) == 0 ? free : 0;
}

// The files of a folder in name order (the names' counters give the order in which the
// saver made them).
std::vector<std::string> filesOf(const char* folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder);
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order, so the age order comes from this sort.
    std::sort(names.begin(), names.end());
    return names;
}

bool endsWith(const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// Writes the bytes as a file; a file that could not be written whole is removed.
bool writeFile(const std::string& file, const void* data, size_t length, const char* what, int line) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) {
        DebugWndMsg(DBG_ERROR, "%s,%d,fd=%X on save %s\n", "entry_ImageSaver", line, 0xFFFFFFFFu, what);
        return false;
    }
    bool ok = std::fwrite(data, 1, length, f) == length;
    // Buffered data may reach the drive only at the close, so a failed fclose counts as a failed
    // write.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) {
        std::remove(file.c_str());
        DebugWndMsg(DBG_ERROR, "%s,%d,write of %s failed\n", "entry_ImageSaver", line, file.c_str());
    }
    return ok;
}

// Releases what the request holds but not the request itself, which the caller frees. The pointers
// are cleared, so a second call does nothing.
void freeRequest(IMAGE_SAVE_REQUEST* r, bool keepImageReference) {
    std::free(r->reportData);
    r->reportData = nullptr;
    if (r->image && !keepImageReference) ReflinkImageGive(r->image);
    r->image = nullptr;
}

// Every RAM-drive file of one name to the card folder; on a failed copy the card keeps
// none of it and the RAM drive keeps everything, so that nothing is lost.
bool moveToCard(const char* name) {
    // A request may lack an image or a report; its empty name counts as moved, and no pattern is
    // built from it.
    if (!name[0]) return true;
    std::string pattern = std::string(kImageRamFolder) + "/" + name + ".*";
    if (xcopy_verbose(pattern.c_str(), kImageCardFolder, 0) != 0) {
        xdelete((std::string(kImageCardFolder) + "/" + name + ".*").c_str());
        DebugWndMsg(DBG_ERROR, "entry_ImageSaver: copy of %s to the card failed, kept on the RAM drive\n", name);
        return false;
    }
    // The originals are deleted only after the copy has succeeded.
    xdelete(pattern.c_str());
    bUpdateDiagFlash();
    return true;
}

// The card: the files may take at most 80 % of its free space; with "Erase Oldest
// First" the oldest files there make room. False leaves the request on the RAM drive.
bool roomOnCard(uint64_t report, uint64_t image) {
    bool erase = gRamPara.actionAtImageStorageLimit == 1;
    for (;;) {
        // Read anew on each pass, since every deletion changes it. With 1,000,000 bytes free the
        // room is 800,000.
        uint64_t room = freeSpace(kCardDrive) / 10 * 8;
        if (report <= room && report + image <= room) return true;
        if (!erase) return false;
        // Reports go first when the report alone does not fit, otherwise images; the other kind is
        // tried when the first yields nothing. With a room of 800,000, a report of 50,000 and an
        // image of 780,000, an image is deleted first. The loop ends without room once neither
        // kind gives a deletion.
        int kind = report > room ? 2 : 1;
        if (!rmOldestFile(kImageCardFolder, kind) && !rmOldestFile(kImageCardFolder, kind == 2 ? 1 : 2)) return false;
    }
}

// Brings the written files to their destination. *counted tells serve whether the image may be
// added to filesSaved; it turns false when the card has no room or the image could not be copied
// there.
void moveByTarget(IMAGE_SAVE_REQUEST* r, bool* counted) {
    *counted = true;
    switch (location()) {
    case IMG_SAVE_RAM: return;
    case IMG_SAVE_FTP: {
        if (!SaveImageFtpConnected()) return;   // written, and it stays on the RAM drive
        const char* names[2] = {r->imageName, r->reportName};
        const char* extensions[2] = {imageExtension(r->imageFormat), ".xml"};
        for (int i = 0; i < 2; ++i) {
            if (!names[i][0]) continue;
            std::string local = path(kImageRamFolder, names[i], extensions[i]);
            std::string remote = std::string(names[i]) + extensions[i];
            // A file whose size reads as 0 has nothing to send.
            if (fileSize(local.c_str()) == 0) continue;
            // With accuracy set the file is sent here under the fileMove semaphore and removed
            // only when sendFile returns 0, so a failed upload leaves it on the RAM drive.
            // Otherwise it is handed to postFile and not removed here.
            if (imageSaveSyncObj.accuracy) {
                semTake(sem(imageSaveSyncObj.fileMove), static_cast<int>(kSaveWaitTicks));
                if (gImageSaverFtp.sendFile && gImageSaverFtp.sendFile(remote.c_str(), local.c_str()) == 0)
                    std::remove(local.c_str());
                semGive(sem(imageSaveSyncObj.fileMove));
            } else if (gImageSaverFtp.postFile) {
                gImageSaverFtp.postFile(remote.c_str(), local.c_str(), 1, 0);
            }
        }
        return;
    }
    case IMG_SAVE_CARD: {
        // The sizes come from the written files, because an encoded image differs in size from its
        // pixels.
        uint64_t report = r->reportName[0] ? fileSize(path(kImageRamFolder, r->reportName, ".xml").c_str()) : 0;
        uint64_t image =
            r->imageName[0] ? fileSize(path(kImageRamFolder, r->imageName, imageExtension(r->imageFormat)).c_str()) : 0;
        if (!roomOnCard(report, image)) {
            *counted = false;
            return;
        }
        if (!r->imageName[0] && !r->reportName[0]) return;
        semTake(sem(imageSaveSyncObj.fileMove), static_cast<int>(kSaveWaitTicks));
        if (!moveToCard(r->imageName)) *counted = false;
        moveToCard(r->reportName);
        semGive(sem(imageSaveSyncObj.fileMove));
        return;
    }
    default: return;
    }
}

// Must run once for every request served, dropped ones included; otherwise pending stays too high
// and SaveImageWaitForUploadDone runs into its time limit.
void complete() {
    IMAGE_SAVE_SYNC& s = imageSaveSyncObj;
    // Held at 0 because SaveImageStartUpload may reset the count while older requests are still in
    // the queue.
    if (--s.pending <= 0) {
        s.pending = 0;
        s.busy = 0;
    }
    if (s.accuracy && exportTarget()) {
        // Either an empty queue or a zero count wakes the waiting side.
        if (lQUE_HowManyMsgs(&que_ImgSaver) <= 0 || s.pending <= 0) {
            s.busy = 0;
            if (s.uploadDone) semGive(sem(s.uploadDone));
        }
    } else if (s.uploadDone) {
        SEM_ID done = sem(s.uploadDone);
        // The shared pointer is cleared before the semaphore is deleted, so that later code finds
        // null instead of a dead handle.
        s.uploadDone = nullptr;
        semFlush(done);
        semDelete(done);
    }
}

void serve(IMAGE_SAVE_REQUEST* r) {
    imageSaveSyncObj.busy = 1;
    // The room is checked before any encoding. A refused request still gives back its image and
    // its report copy.
    if (!SaveImageStorageRoomCheck(r)) {
        freeRequest(r, false);
        complete();
        return;
    }
    if (r->imageName[0] && r->image) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        int freeIt = 0;
        bool jpeg = r->imageFormat == 1;
        bool encoded = jpeg ? PrepareJpegForSendDynamic(r->image, gRamPara.imageQuality, &data, &length,
                                                        gRamPara.imageScale, 1) != 0
                            : PreparePNGImage(r->image, &data, &length, &freeIt, gRamPara.imageScale) != 0;
        // The image reference goes back as soon as the encoded bytes exist, so the image is not
        // held during the file writing.
        ReflinkImageGive(r->image);
        r->image = nullptr;
        if (!encoded) {
            DebugWndMsg(DBG_ERROR, jpeg ? "%s::PrepareJpegForSendDynamic Failed" : "%s::PreparePNGImage Failed",
                        "entry_ImageSaver");
            // An empty name marks the image as absent for the move and the count; the report of
            // the same request still goes on.
            r->imageName[0] = 0;
        } else if (!writeFile(path(kImageRamFolder, r->imageName, imageExtension(r->imageFormat)), data, length,
                              "image", __LINE__)) {
            r->imageName[0] = 0;
        }
        std::free(data);
    }
    if (r->reportName[0]) {
        if (!r->reportData ||
            !writeFile(path(kImageRamFolder, r->reportName, ".xml"), r->reportData,
                       static_cast<size_t>(r->reportLength), "cycle report", __LINE__))
            r->reportName[0] = 0;
    }
    freeRequest(r, false);
    bool counted = true;
    moveByTarget(r, &counted);
    // Only images count here; a request with a report alone leaves filesSaved unchanged.
    if (counted && r->imageName[0]) ++imageSaveSyncObj.filesSaved;
    complete();
}

void ensureFolder(const char* folder) {
    struct stat st;
    // mkdir makes a single level, so a parent folder has to be ensured before its child.
    if (stat(folder, &st) != 0) mkdir(folder, 0777);
}

}  // namespace

int SaveImageFtpConnected() { return gImageSaverFtp.isConnected ? gImageSaverFtp.isConnected() : 0; }

// --- the report routine's side ---------------------------------------------------------------

void SaveImageCleanUp(int argument) {
    if (!savingEnabled()) return;
    IMAGE_SAVE_SYNC& s = imageSaveSyncObj;
    bool newCycle = gRamPara.flashSaveImageUntil == 1;
    if (location() == IMG_SAVE_CARD && newCycle) {
        // On the card, files survive from cycle to cycle unless the setting asks for a fresh start
        // with each one.
        xdelete((std::string(kImageCardFolder) + "/*").c_str());
        ForgetOldestFileNames();
    }
    // The RAM folder is emptied for a new cycle when it is the final location, on a non-zero
    // argument, or after a change of location.
    if ((location() == IMG_SAVE_RAM && newCycle) || argument || location() != lastSaveLoc) {
        xdelete((std::string(kImageRamFolder) + "/*").c_str());
        ForgetOldestFileNames();
        lastSaveLoc = location();
    }
    ramSpaceNeededForThisRC = 0;
    s.filesQueued = 0;
    s.reportQueued = 0;
    s.imageQueued = 0;
    // Also deletes both semaphores; SaveImageStartUpload creates them again when the settings need
    // them.
    SaveImageStopWaitForUploadDone();
}

void SaveImageAddRequireSpace(stImageInfo* image, int index) {
    if (!image) return;
    uint64_t size = uint64_t{image->cols} * image->rows;
    // With imageStorage 1 the images add up, otherwise only the one with index 0 counts. Two
    // images of 1280 x 1024 give 2,621,440 bytes, and SaveImagGetSpaceRequire reports 2,626,560
    // with the slack.
    if (gRamPara.imageStorage == 1) ramSpaceNeededForThisRC += size;
    else if (index == 0) ramSpaceNeededForThisRC = size;
}

uint64_t SaveImagGetSpaceRequire() { return ramSpaceNeededForThisRC + kCycleSlack; }
int SaveImageGetFileTrySendCount() { return imageSaveSyncObj.filesQueued; }
int SaveImageGetFileDidSendCount() { return imageSaveSyncObj.filesSaved; }
void SaveImageClearFileDidSendCount() { imageSaveSyncObj.filesSaved = 0; }

void SaveImageStartUpload(int images) {
    if (!savingEnabled()) return;
    if (location() == IMG_SAVE_FTP && !SaveImageFtpConnected()) return;
    IMAGE_SAVE_SYNC& s = imageSaveSyncObj;
    s.accuracy = gRamPara.transferOptimization;
    if (s.accuracy && images > 0 && exportTarget()) {
        if (!s.fileMove) s.fileMove = semBCreate(SEM_Q_FIFO, SEM_FULL);
        if (!s.uploadDone) s.uploadDone = semBCreate(SEM_Q_FIFO, SEM_FULL);
        // Leaves the semaphore empty, whether it was just created full or still given from
        // earlier, so that the next wait blocks until complete gives it.
        semTake(sem(s.uploadDone), NO_WAIT);
        s.pending = 0;
    } else {
        SaveImageStopWaitForUploadDone();
    }
}

void SaveImageWaitForUploadDone() {
    IMAGE_SAVE_SYNC& s = imageSaveSyncObj;
    if (!savingEnabled() || !s.accuracy || s.pending <= 0 || !exportTarget() || !s.uploadDone) return;
    // A stalled export must not hold the reader: the wait ends after kSaveWaitTicks.
    if (semTake(sem(s.uploadDone), static_cast<int>(kSaveWaitTicks)) == OK) semGive(sem(s.uploadDone));
    else DebugWndMsg(DBG_WARN, "SaveImageWaitForUploadDone: %d files still pending\n", static_cast<int>(s.pending));
}

void SaveImageStopWaitForUploadDone() {
    IMAGE_SAVE_SYNC& s = imageSaveSyncObj;
    for (void** p : {&s.uploadDone, &s.fileMove}) {
        if (!*p) continue;
        SEM_ID id = sem(*p);
        *p = nullptr;
        semFlush(id);
        semDelete(id);
    }
}

// Queues an image in pass 1 or the report in pass 2. The result has bit 1 for an image and bit 2
// for a report, and is 0 when nothing was queued.
int SaveImageAndReportForUpload(int index, stImageInfo* image, const char* report, uint32_t, uint32_t length,
                                int pass) {
    if (!savingEnabled() || !image) return 0;
    IMAGE_SAVE_SYNC& s = imageSaveSyncObj;
    const bool wantsReport = pass == 2 && (gRamPara.fileSaveOption & 0x2) && !s.reportQueued;
    // With imageStorage 0 one image per cycle is enough; later calls go on only while the report
    // is still wanted.
    if (gRamPara.imageStorage == 0 && s.imageQueued && !wantsReport) return 0;
    if (location() == IMG_SAVE_FTP) {
        if (!SaveImageFtpConnected()) return 0;
        // Without accuracy an FTP request is refused while the saver is busy or when the index is
        // too high: a rapidCount of 5 lets indexes 0 to 3 pass. The arithmetic is unsigned, so a
        // count of 1 wraps to the largest value and refuses no index.
        if (!s.accuracy && (s.busy || static_cast<uint32_t>(index) > uint32_t{gRamPara.rapidCount} - 2u)) return 0;
    }
    const bool matchCode = gRamPara.matchcodeType != 0;
    const char* suffix = nullptr;
    uint16_t types = gRamPara.storedImageType;
    // The outcome must be enabled in storedImageType: 0x1 good read, 0x2 no read, 0x4 match, 0x8
    // mismatch. With match code off, matched and mismatched images both count as good reads.
    switch (image->state) {
    case IMG_STATE_DECODING: suffix = types & 0x2 ? "_noread" : nullptr; break;
    case IMG_STATE_MATCHED: suffix = matchCode ? (types & 0x4 ? "_match" : nullptr) : (types & 0x1 ? "_goodread" : nullptr); break;
    case IMG_STATE_MISMATCHED:
        suffix = matchCode ? (types & 0x8 ? "_mismatch" : nullptr) : (types & 0x1 ? "_goodread" : nullptr);
        break;
    case IMG_STATE_DECODED: suffix = types & 0x1 ? "_goodread" : nullptr; break;
    default: break;   // not processed: no outcome to save under
    }
    // This holds back the report as well, since it comes with an image whose outcome must be
    // enabled.
    if (!suffix) return 0;

    // Zeroed memory makes both names empty and both pointers null, which the later steps read as
    // absent.
    auto* r = static_cast<IMAGE_SAVE_REQUEST*>(std::calloc(1, sizeof(IMAGE_SAVE_REQUEST)));
    if (!r) return 0;
    r->imageIndex = static_cast<uint32_t>(index);
    char base[40];
    baseName(base, sizeof base);
    int result = 0;
    if (pass == 1) {
        r->imageNameLength = std::snprintf(r->imageName, sizeof r->imageName, "%s_%08x%s", base,
                                           static_cast<unsigned>(image->imageId), suffix);
    }
    if (wantsReport && length > 0 && report) {
        r->reportData = static_cast<char*>(std::malloc(length + 1));
        // The text is copied because the saver reads it later, on its own task. reportQueued is
        // set only after the copy exists, so a failed allocation leaves a later call free to try
        // again.
        if (r->reportData) {
            std::memcpy(r->reportData, report, length);
            r->reportData[length] = 0;
            r->reportLength = static_cast<int32_t>(length);
            r->reportNameLength = std::snprintf(r->reportName, sizeof r->reportName, "%s_readreport", base);
            s.reportQueued = 1;
            result |= 2;
        }
    }
    if (pass == 1 && (gRamPara.fileSaveOption & 0x1)) {
        s.imageQueued = 1;
        r->imageFormat = gRamPara.imageFileFormat;
        // The reference keeps the image for the saver, which gives it back after encoding or on a
        // drop.
        ReflinkImageTake(image);
        r->image = image;
        result |= 1;
    } else {
        r->imageName[0] = 0;
        r->imageNameLength = 0;
    }
    if (!r->imageName[0] && !r->reportName[0]) {
        std::free(r->reportData);
        std::free(r);
        return 0;
    }
    // Counted before the send, because the saver may finish the request before qSend returns.
    ++s.pending;
    ++s.filesQueued;
    // The queue carries the pointer, so after a successful send the request belongs to the saver
    // and must not be touched here.
    if (!qSend(&que_ImgSaver, &r, NU_PTR_WORDS)) {   // no saver: nothing is kept
        --s.pending;
        --s.filesQueued;
        freeRequest(r, false);
        std::free(r);
        return 0;
    }
    return result;
}

int SaveImageList(const char* folder, char* text, int length, int size) {
    bool any = false;
    auto append = [&](const char* piece) {
        int n = static_cast<int>(std::strlen(piece));
        // A piece goes in whole, with its terminating zero, or not at all; a shorter name after it
        // may still fit.
        if (length + n + 1 > size) return;
        std::memcpy(text + length, piece, static_cast<size_t>(n) + 1);
        length += n;
    };
    for (const std::string& name : filesOf(folder)) {
        if (name.find(".png") == std::string::npos && name.find(".jpg") == std::string::npos &&
            name.find(".xml") == std::string::npos)
            continue;
        append(("/" + name).c_str());
        any = true;
    }
    if (!any) append("/Empty");
    return length;
}

// --- the room rules --------------------------------------------------------------------------

void ForgetOldestFileNames() {
    nextDeletImgFileName[0] = 0;
    nextDeletReportFileName[0] = 0;
}

int rmOldestFile(const char* folder, int kind) {
    // For images only the extension of the current format setting is considered.
    const char* extension = kind == 1 ? imageExtension(gRamPara.imageFileFormat) : ".xml";
    char* remembered = kind == 1 ? nextDeletImgFileName : nextDeletReportFileName;
    std::vector<std::string> files;
    for (std::string& n : filesOf(folder))
        if (endsWith(n, extension)) files.push_back(std::move(n));
    if (files.empty()) {
        remembered[0] = 0;
        return 0;
    }
    size_t target = 0;
    // A remembered name no longer in the folder leaves target at 0, the oldest file.
    for (size_t i = 0; i < files.size(); ++i)
        if (remembered[0] && files[i] == remembered) target = i;
    int deleted = std::remove((std::string(folder) + "/" + files[target]).c_str()) == 0 ? 1 : 0;
    // Moves on even when the deletion failed, so the next call tries another file if one follows.
    // With files a, b and c, the first call takes a and remembers b.
    if (target + 1 < files.size()) std::snprintf(remembered, 64, "%s", files[target + 1].c_str());
    else remembered[0] = 0;
    return deleted;
}

int SaveImageStorageRoomCheck(const IMAGE_SAVE_REQUEST* request) {
    if (!request) return 0;
    uint64_t report = request->reportName[0] ? static_cast<uint64_t>(request->reportLength) : 0;
    // The raw pixel count stands in for the file size, since the image is not yet encoded: 1280 x
    // 1024 asks for 1,310,720 bytes.
    uint64_t image = request->image ? uint64_t{request->image->cols} * request->image->rows : 0;
    uint64_t need = report + image;
    if (freeSpace(kImageRamDrive) >= need) return 1;
    if (exportTarget()) {
        if (!imageSaveSyncObj.accuracy) return 0;
        // Wait for the moves to make room, but not for ever.
        for (uint32_t waited = 0; waited < kSaveWaitTicks; waited += kRoomStepTicks) {
            taskDelay(static_cast<int>(kRoomStepTicks));
            // Moves and uploads hold the same semaphore, so the space is not measured in the
            // middle of one.
            semTake(sem(imageSaveSyncObj.fileMove), static_cast<int>(kSaveWaitTicks));
            uint64_t free = freeSpace(kImageRamDrive);
            semGive(sem(imageSaveSyncObj.fileMove));
            if (free >= need) return 1;
        }
        DebugWndMsg(DBG_WARN, "SaveImageStorageRoomCheck: no room on %s, request dropped\n", kImageRamDrive);
        return 0;
    }
    if (gRamPara.actionAtImageStorageLimit == 0) return 0;   // "Stop"
    if (report) {
        // Old reports make way first, until both parts fit or no report can be deleted. After that
        // the need shrinks to the image alone, and old images follow.
        while (freeSpace(kImageRamDrive) < need && rmOldestFile(kImageRamFolder, 2)) {}
        need = image;
        if (freeSpace(kImageRamDrive) >= need) return 1;
    }
    while (freeSpace(kImageRamDrive) < need)
        if (!rmOldestFile(kImageRamFolder, 1)) break;
    return 1;   // accepted even when nothing is left to delete
}

// --- the task --------------------------------------------------------------------------------

void entry_ImageSaver(UNSIGNED, void*) {
    IMAGE_SAVE_SYNC& s = imageSaveSyncObj;
    s = IMAGE_SAVE_SYNC{};
    ensureFolder("/sd0:0/User");
    ensureFolder(kImageCardFolder);
    ensureFolder(kImageRamFolder);
    fInitImgDrvCmd();
    for (;;) {
        IMAGE_SAVE_REQUEST* r = nullptr;
        // Without a request there is nothing to serve or free, so the loop simply waits again.
        if (!qReceive(&que_ImgSaver, &r, NU_PTR_WORDS, nullptr, 1) || !r) continue;
        serve(r);
        // serve has released the contents; the record allocated by the sender ends here.
        std::free(r);
    }
}
