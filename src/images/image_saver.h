// The image saver: the task "t_imgSvr" that writes the images and cycle reports a read
// cycle offers into files, on the image RAM drive and from there to the SD card or the
// FTP export service.
//
// How it works. At the end of every read cycle the reader's report routine (DoWexReport)
// calls, in order: SaveImageCleanUp (0); SaveImageAddRequireSpace for each image of the
// cycle; SaveImageStartUpload; SaveImageAndReportForUpload (pass 1) for each image;
// SaveImageAndReportForUpload (pass 2) until one takes the report; and
// SaveImageWaitForUploadDone. Pass 1 decides from the K763 settings whether an image is
// saved, names it and queues a request (with a reference on the image) on "q_imgSvr";
// pass 2 queues the report once per cycle. The task encodes each image (JPEG or PNG at
// the K763 scale), writes image and report into "/imagesd0/Images" and then, by the
// K764 "Image Storage Location": leaves them there (0), hands them to the FTP export
// service (1), or moves them to "/sd0:0/User/Images" (2).
//
// Files: "<mac3>_<resets>_<cycle>_<image id>_<outcome>.jpg|.png" and
// "<mac3>_<resets>_<cycle>_readreport.xml", where mac3 is the last three bytes of the
// Ethernet MAC as "%02X%02X%02X", then "%08x" of the total reset count, the trigger
// count and the image id; outcome "noread", "goodread", "match" or "mismatch".
//
// In accuracy mode ("Transfer Optimization" 1) with the SD card or FTP as target the
// report routine waits until the cycle's files are handled, and a full RAM drive makes
// the room check wait for the moves; both waits end after kSaveWaitTicks, so that a
// stalled export never holds the reader. In speed mode nothing waits and requests that
// find no room are dropped.
#pragma once

#include <cstdint>

#include "runtime/nucleus.h"
#include "runtime/queues.h"

struct stImageInfo;

// One request, allocated by the report routine's side and freed by the task.
struct IMAGE_SAVE_REQUEST {
    char reportName[64];         // "" when the request carries no report
    int32_t reportNameLength;
    char* reportData;            // heap copy of the report, owned by the request
    int32_t reportLength;
    char imageName[64];          // "" when the request carries no image
    int32_t imageNameLength;
    uint32_t imageIndex;         // position among the cycle's images
    uint8_t imageFormat;         // K763 format at request time: 1 JPEG, else PNG
    stImageInfo* image;          // the request holds one reference on it
};

struct IMAGE_SAVE_SYNC {
    int32_t pending;             // requests queued and not yet handled
    void* uploadDone;            // binary semaphores (SEM_ID), created per cycle in
    void* fileMove;              //   accuracy mode with an export target
    uint8_t accuracy;            // "Transfer Optimization" copied at the cycle's start
    uint8_t reportQueued;        // this cycle
    uint8_t imageQueued;         // this cycle
    uint8_t busy;
    int32_t filesQueued;         // this cycle
    int32_t filesSaved;          // images saved, until read and cleared
};
extern IMAGE_SAVE_SYNC imageSaveSyncObj;

extern NU_QUEUE_OBJ que_ImgSaver;   // "q_imgSvr", 510 one-word messages
extern NU_TASK_OBJ task_ImgSaver;   // "t_imgSvr"

constexpr const char* kImageRamFolder = "/imagesd0/Images";
constexpr const char* kImageCardFolder = "/sd0:0/User/Images";
// Storage locations (K764).
enum : uint8_t { IMG_SAVE_RAM = 0, IMG_SAVE_FTP = 1, IMG_SAVE_CARD = 2 };
// The longest a reader waits for the export in accuracy mode (ticks).
constexpr uint32_t kSaveWaitTicks = 10000;

// Creates "q_imgSvr" and the suspended task "t_imgSvr" (entry_ImageSaver, priority 65,
// 102,400 bytes) and installs the saver, the image store and the image-logging output
// into the reader's hooks; 0, or the status with "Failed process OS %d.\r\n" in error.
STATUS InitImageSaver_OS(char* error);
void entry_ImageSaver(UNSIGNED argc, void* argv);

// The report routine's calls, in the order above.
void SaveImageCleanUp(int argument);
void SaveImageAddRequireSpace(stImageInfo* image, int index);
void SaveImageStartUpload(int images);
// Pass 1 offers the image, pass 2 the report; result bits: 1 image queued, 2 report
// queued.
int SaveImageAndReportForUpload(int index, stImageInfo* image, const char* report, uint32_t capacity,
                                uint32_t length, int pass);
void SaveImageWaitForUploadDone();
// Flushes and deletes the cycle's semaphores: every waiter goes on.
void SaveImageStopWaitForUploadDone();

// The cycle's RAM need plus 5,120 bytes; files queued this cycle; images saved since
// the count was last cleared.
uint64_t SaveImagGetSpaceRequire();
int SaveImageGetFileTrySendCount();
int SaveImageGetFileDidSendCount();
void SaveImageClearFileDidSendCount();
// Appends "/name" for each ".png", ".jpg" or ".xml" file of the folder to text (at
// most size bytes with its terminator), "/Empty" when there is none; returns the new
// length.
int SaveImageList(const char* folder, char* text, int length, int size);

// The FTP export service's entries (ftp_service.h), installed at the image subsystem's
// start; tests put their doubles here. An entry left null means FTP export is not
// configured: never connected, so an FTP target saves nothing.
struct IMAGE_SAVER_FTP {
    int (*isConnected)() = nullptr;                                       // FtpServiceIsConnected
    // Sends and waits until sent; 0 when sent.
    int (*sendFile)(const char* remoteName, const char* localPath) = nullptr;   // FtpServiceSendFile
    // Queues the upload (the service deletes the local file once it is uploaded); 0 when
    // queued. A file that is not queued stays on the RAM drive.
    int (*postFile)(const char* remoteName, const char* localPath, int option, int mode) = nullptr;
};
extern IMAGE_SAVER_FTP gImageSaverFtp;
// The installed isConnected, 0 without one.
int SaveImageFtpConnected();
