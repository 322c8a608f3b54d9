// The frame grabber: the task "t_fgrab" (entry_frame_grab, priority 5, the highest
// application task) turns capture requests into images.
//
// How it works. Callers ask for frames with fgrab_capture, which moves free records
// into the request queue que_ImageEmpty. The grabber takes each request, loads the
// camera settings of the record's configuration-database entry, starts the sensor and
// DMA through the digitizer layer and waits on mbx_FrameGrabber for the end-of-frame
// hook. The image then goes to que_ImageFull (one give of sem_ipImage each) during
// reading, or to que_ImageRecord for capture-only resets (3, 6, 7). Resets and stops
// travel as tokens through the same request queue, so the grabber always finishes or
// abandons its capture before it changes state; fgrab_reset and fgrab_stop block the
// caller until the grabber has done it.
//
// A capture whose frame never came (time-out, abort) is queued like any other so that
// the cycle's frame counts stay whole, but with captureFailed set: its buffer holds
// whatever was there before and must not be decoded.
//
// Without a sensor or a valid profile a reset lays out no pool: nothing is captured,
// but resets and stops are still carried out. Without the grabber's objects (its group
// was not created) fgrab_reset and fgrab_stop return at once.
//
// Every queue message is one pointer to a record of the pool (or a token).
// sem_TaskLock guards every queue move and the capture and decode records.
#pragma once

#include <cstdint>

#include "reader/image_record.h"
#include "runtime/mailbox.h"
#include "runtime/nucleus.h"
#include "runtime/queues.h"

constexpr UNSIGNED FGRAB_QUEUE_MSGS = 259;

extern NU_QUEUE_OBJ que_ImageAvail;      // "q_ImgA"  free records
extern NU_QUEUE_OBJ que_ImageEmpty;      // "q_ImgE"  capture requests and tokens
extern NU_QUEUE_OBJ que_ImageFull;       // "q_ImgF"  captured, waiting for image processing
extern NU_QUEUE_OBJ que_ImageRecord;     // "q_ImgR"  processed images of the cycle, capture-only images
extern NU_QUEUE_OBJ que_History;         // "q_Hist"  processed images of earlier cycles
extern NU_QUEUE_OBJ que_ImageStorage;    // "q_ImgS"  images kept by the image store
extern NU_QUEUE_OBJ que_ImageFdBack;     // "q_ImgFB"
extern NU_MAILBOX_OBJ mbx_FrameGrabber;  // "mb_fgrab"
extern NU_SEMAPHORE_OBJ sem_fgrabReset;  // "s_fgRst"  given when a reset is carried out
extern NU_SEMAPHORE_OBJ sem_ImageUsed;   // "s_ImgUsd" held while a buffer is read or re-laid
extern NU_SEMAPHORE_OBJ sem_fgrabStopped;// "s_fgStp"  given when the grabber is stopped
extern NU_TASK_OBJ task_frame_grab;      // "t_fgrab"

// Shell flags.
extern int SeeReadSysTrace, SeeFgrabControl, EnableFgrabTime, AlwaysSeeResetTime, AlwaysSeeStopTime;
extern int FgrabStopThresh, fgrabStopThresh;
// The full-image override: requested, and latched at the next camera-parameter set-up.
extern uint8_t REQ_ROI_FullImage_Overide, ROI_FullImage_Overide;
// Image id of the last frame a stop abandoned (its post-capture check is skipped).
extern uint32_t glLastAbortedFrameId;
// Consecutive priming failures.
extern int gPrimeFailures;
// The camera block of the auto-calibration, which the calibration reset types (4, 6, 7)
// capture with; set by the calibration, null: those resets use the settings' block.
extern const CAMERA_BLOCK* gFgrabCalCamera;

// Creates the six image queues (259 messages each), sets the pool's record count to 0,
// then "q_ImgFB", "mb_fgrab", "s_fgRst" (empty), "s_ImgUsd" (full), "s_fgStp" (empty)
// and the suspended task "t_fgrab" (entry_frame_grab, 5, 20,480), and registers the
// pool's shell commands. 0, or the first failing status with "FrameGrabber fail %d" in
// error.
STATUS InitFrameGrabber_OS(char* error);
void entry_frame_grab(UNSIGNED argc, void* argv);

// One record pointer (or token) into a queue; never waits while there is room. 1 when
// sent, 0 when refused.
int fgrab_QueuePost(NU_QUEUE_OBJ* queue, stImageInfo* image);
// One record pointer out of a queue, waiting forever when wait is set; null when the
// queue is empty (or was never created).
stImageInfo* fgrab_QueueTake(NU_QUEUE_OBJ* queue, bool wait);

// sem_TaskLock: take waits forever.
void TaskLockVariable_Take();
void TaskLockVariable_Give();

// Queues up to count capture requests; returns how many were queued. 0 does nothing.
// When no record is free, one deferred capture is owed and requesting stops.
uint8_t fgrab_capture(uint8_t count);
uint8_t DoneFrameContinuous();
// Blocks until the grabber has carried out a reset of this type (0..7).
void fgrab_reset(uint8_t type);
// Blocks until the grabber has stopped, then moves captured but unprocessed images to
// the record queue.
void fgrab_stop();
// One throw-away frame to settle the sensor (only with a sensor and a valid profile).
void fgrab_PrimeCamera(uint8_t suspendCommands);
// The camera settings of the next captures; returns the largest frame in pixels.
uint32_t fgrab_InitCameraParam();
// The capture of one record (exposed for tests): settings, DMA, wait, hand-over.
void fgrab_GetImage(stImageInfo* image);
// Starts the capture and waits for its end; 1 when the frame arrived, 0 on time-out.
int fgrab_CaptureBlockTillDone(stImageInfo* image);

// Queue clean-ups.
void fgrab_AllQueAvailable();
void fgrab_initQUE();
void fgrab_CleanupQUE(NU_QUEUE_OBJ* queue);
void fgrab_MoveToHistory(NU_QUEUE_OBJ* queue);
// Returns the capture record and the decode record to que_ImageAvail.
void fgrab_CleanupInProcess();
// Ends the image being processed and moves que_ImageFull to que_ImageRecord.
void fgrab_PendingToRec();
// Moves every record of the queue to que_ImageAvail (tokens dropped, held records dropped).
void fgrab_TransferQUE(NU_QUEUE_OBJ* queue);
// Clears one record (its kept mark too) and hands it to que_ImageAvail. The caller
// holds sem_TaskLock and has taken the record out of every other queue.
void fgrab_RecordToAvailable(stImageInfo* image);

// Deferred captures (all under an interrupt lock).
void AddDeferCapture(int count);
int TakeDeferCapture();          // 1 when one was owed (and consumed)
int IsDeferCapture();            // number owed
void DeleteDeferCapture();

// Digitizer hooks: end of frame (source 5) and capture abort (source 7).
int ServiceEOFevent(long argument);
int ServiceAbortevent(long argument);

int fgrab_LowPwrGrab(int argument);
int lookatLastImage();
int ip_ParkLastImage();
