// The application start-up: turns a booted kernel into the running reader. Run once by
// the board's start-up task "t_FinBoot" in the application boot mode. It loads the
// settings, creates the RTOS objects group by group (stopping at the first group that
// fails and keeping its text), starts the host side, sets up the image RAM drive and
// the frame memory, and resumes the suspended service tasks in dependency order.
//
// A subsystem's group is created here once its subsystem is part of the firmware; the
// places of the groups still to come are marked in app_init.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/mailbox.h"
#include "runtime/nucleus.h"

constexpr std::size_t APP_ERROR_STR = 128;
extern char ErrorStr[APP_ERROR_STR];
// 1 at load; when 0 on entry, Application_Initialize only sets it back to 1 (the start
// is skipped once).
extern uint32_t g_InitReaderApp;

// The image RAM drive "/imagesd0" (0 when none) and the frame-buffer block handed to
// the frame pool.
extern int g_imageRamDisk;               // the XBD RAM disk's device
extern void* g_imageRamVol;              // the dosFs volume descriptor
extern void* gpImgMemory;
extern uint32_t glImageBufSize;

extern uint8_t gNoDiscoveryAllowed;      // set by SysInit_App from K128

extern NU_SEMAPHORE_OBJ sem_TaskLock;    // "s_tsk"
extern NU_MAILBOX_OBJ mbx_FocusMotor;    // "mb_fmtr"

// The largest sensor geometry, as the acquisition layer reports it; installed at the
// start once that layer is linked (null members, or a sensor that reports none: no
// frame memory is set up).
struct APP_SENSOR_GEOMETRY {
    int (*maxCols)() = nullptr;              // SensorMaxCols
    int (*maxRows)() = nullptr;              // SensorMaxRows
    int (*photometryRows)(int) = nullptr;    // AutoPhotometryImgHeight: the rows plus the metering rows
};
extern APP_SENSOR_GEOMETRY gAppSensorGeometry;

// The free room the frame pool leaves in the system memory.
constexpr uint32_t APP_MEM_RESERVE = 41943040;   // 40 MiB
constexpr uint32_t APP_MAX_FRAMES = 255;
constexpr const char* IMAGE_RAM_DRIVE = "/imagesd0";
constexpr uint32_t APP_DEFAULT_WINDOW_MS = 60000;

void Application_Initialize(uint32_t argument);

// The creation groups, in creation order. Each returns 0, or the status of its first
// failing creation with its text in error.
// Creates "s_tsk" ("Failed Global OS %d") and installs the task-delete hook; returns
// the hook's registration result, not the semaphore's.
// Body of the start-up task "t_Mongoose": the HTTP server, then the WebSocket channels.
void init_WebServices();
STATUS Initialize_Application_Synchronization(char* error);
STATUS InitFocusMotor_OS(char* error);   // "Failed Focus Motor OS %d.\r\n"
STATUS InitReader_OS(char* error);       // "Failed reader OS %d.\r\n"
STATUS InitIO_OS(char* error);           // "Failed IO OS %d.\r\n"
// InitProcess_OS is in process_task.h.

// The host side of the start: run-time variables and the discovery switch; clears
// gbSystemStart.
void SysInit_App();
// Clears the reading statistics, the frame counter and image id and re-initialises the
// image compressor; also run by each soft reset.
void InitRuntimeVariables();

// Image RAM drive and frame memory: 0, or 1 when the old drive cannot be removed, the
// frame memory cannot be allocated or no frame fits. Without a known sensor geometry
// no frame memory is set up (0).
int init_ImageCapture_N_ImageRamDrv();
// One frame of w x h pixels with its quarter- and eighth-scale copies and 21 bytes.
uint32_t AppFrameBytes(uint32_t cols, uint32_t rows);
// Frames (at most 255) that fit in mem leaving 40 MiB.
uint32_t AppFrameCount(uint64_t mem, uint32_t frameBytes);

// Resumes the created service tasks in dependency order, 10 ticks apart; records
// without a task are skipped.
void StartupThreads();
