/*
 * Brings the reader application up in a fixed order. Application_Initialize creates the
 * operating-system objects group by group, starts the host side and timers, divides free memory
 * between the image RAM drive and the frame buffers, and last resumes the tasks. If a group fails,
 * a reduced start runs without web server, drive or frame memory. The groups report through a
 * status and a text in ErrorStr, which is printed at the end.
 */
#include "runtime/app_init.h"

#include <dosFsLib.h>
#include <errnoLib.h>
#include <stdio.h>
#include <taskHookLib.h>
#include <taskLib.h>
#include <xbdRamDisk.h>

#include <cstdlib>
#include <cstring>

#include "acquisition/app_io.h"
#include "acquisition/gpt_timer.h"
#include "board/diagnostics.h"
#include "commands/command_task.h"
#include "commands/kiv_protocol.h"
#include "commands/line_protocol.h"
#include "fieldbus/eip_app.h"
#include "fieldbus/pnio_app.h"
#include "focus/autocal.h"
#include "hostports/eth_ports.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/web_callbacks.h"
#include "hostports/web_server.h"
#include "hostports/web_sockets.h"
#include "images/image_saver.h"
#include "images/nimbo_compress.h"
#include "reader/frame_grabber.h"
#include "reader/image_task.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "runtime/app_timers.h"
#include "runtime/clock.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"
#include "settings/sys_default.h"

char ErrorStr[APP_ERROR_STR];
// Zero makes Application_Initialize skip one start; that call sets it back to 1, so the next one
// runs in full.
uint32_t g_InitReaderApp = 1;
int g_imageRamDisk;
void* g_imageRamVol;
void* gpImgMemory;
uint32_t glImageBufSize;
uint8_t gNoDiscoveryAllowed;
NU_SEMAPHORE_OBJ sem_TaskLock;
NU_MAILBOX_OBJ mbx_FocusMotor;
APP_SENSOR_GEOMETRY gAppSensorGeometry;

namespace {

constexpr uint32_t kMiB = 1048576;
constexpr int kRamDiskBlock = 512;

// The format must take exactly one int, the status, which is handed back so that callers can
// report and return in one statement.
STATUS failed(char* error, const char* format, STATUS s) {
    sprintf(error, format, s);
    return s;
}

// The groups in creation order; the first that fails ends the creation. The groups of
// subsystems that are not part of this firmware yet keep their places as comments.
STATUS createGroups(char* error) {
    // A failing group has normally left its text in error. Groups already created are not undone,
    // and the reduced start builds on them.
    STATUS s;
    if ((s = Initialize_Application_Synchronization(error)) != 0) return s;
    if ((s = InitFrameGrabber_OS(error)) != 0) return s;
    if ((s = InitFocusMotor_OS(error)) != 0) return s;
    if ((s = InitReader_OS(error)) != 0) return s;
    if ((s = InitProcess_OS(error)) != 0) return s;
    if ((s = InitIP_OS(error)) != 0) return s;
    if ((s = InitIO_OS(error)) != 0) return s;
    if ((s = InitCommSys_OS(error)) != 0) return s;
    if ((s = InitKivTasks_OS(error)) != 0) return s;   // the command system's setup-tool tasks
    if ((s = InitEthTask_OS(error)) != 0) return s;
    if ((s = InitEthIP_OS(error)) != 0) return s;     // the Ethernet group's EtherNet/IP part
    InitPNIOServer();                                  // and its last step: PROFINET, when enabled
    if ((s = InitImageSaver_OS(error)) != 0) return s;
    if ((s = InitDiag_OS(error)) != 0) return s;
    return 0;
}

// What runs whether or not every group was created.
void startHostSide() {
    InitAppIO();
    init_TriggerFilterTimer();
    init_RapidTimer();
    init_PollTimer();
    SysInit_App();
}

// Shared by the full and the reduced start. Tasks are resumed last, after everything else here is
// set up.
void finishStart() {
    GetCfg_Part_N_Build_Number();
    // The default input is honoured for the first minute.
    StartDefaultWindow(APP_DEFAULT_WINDOW_MS);
    StartupThreads();
}

// Takes the drive down from the top: the file system volume first, then the disk beneath it.
// Volume errors are only printed; a disk that cannot be deleted returns 1 and keeps its handle,
// which stops init_ImageCapture_N_ImageRamDrv from creating a second drive. Handles that are zero
// are skipped, so a first call does nothing.
int destroyImageDrive() {
    if (g_imageRamVol) {
        if (dosFsVolUnmount(g_imageRamVol) != OK)
            printf("init_ImageCapture_N_ImageRamDrv:DestroyDrive(%s): dosFsVolUnmount failed (hErr=0x%x)\n",
                   IMAGE_RAM_DRIVE, errnoGet());
        if (dosFsDevDelete(static_cast<DOS_VOLUME_DESC_ID>(g_imageRamVol)) != OK)
            printf("init_ImageCapture_N_ImageRamDrv:DestroyDrive(%s): dosFsDevDelete failed (hErr=0x%x)\n",
                   IMAGE_RAM_DRIVE, errnoGet());
    }
    if (g_imageRamDisk) {
        if (xbdRamDiskDevDelete(g_imageRamDisk) != OK) {
            printf("init_ImageCapture_N_ImageRamDrv:DestroyDrive(%s): xbdRamDiskDevDelete failed (hErr=0x%x)\n",
                   IMAGE_RAM_DRIVE, errnoGet());
            return 1;
        }
    }
    g_imageRamDisk = 0;
    g_imageRamVol = nullptr;
    return 0;
}

void createImageDrive() {
    // Widened before multiplying, so the size in bytes is computed in 64 bits.
    uint64_t size = static_cast<uint64_t>(gRamPara.maxRamDrvSize) * kMiB;
    uint64_t contig = memContig();
    // Tested first because the unsigned difference would wrap when less than the reserve is free.
    uint64_t room = contig > APP_MEM_RESERVE ? contig - APP_MEM_RESERVE : 0;
    if (size > room) {
        // The setting itself is lowered to whole MiB, rounded down: 40.5 MiB of room with 64
        // requested leaves 40. Below 1 MiB it becomes 0.
        gRamPara.maxRamDrvSize = static_cast<uint8_t>(room / kMiB);
        size = room;
    }
    // A size of zero means no drive and is not an error.
    if (size == 0) return;
    device_t dev = xbdRamDiskDevCreate(kRamDiskBlock, size, FALSE, IMAGE_RAM_DRIVE);
    if (dev == NULLDEV) {
        printf("AppInit: could not create RAM drive %s (hErr=0x%x)\n", IMAGE_RAM_DRIVE, errnoGet());
        return;
    }
    g_imageRamDisk = dev;
    if (dosFsVolFormat(IMAGE_RAM_DRIVE, DOS_OPT_QUIET, nullptr) != OK) {
        printf("AppInit: could not format device %s (blk=%d size=%d) (hErr=0x%x)\n", IMAGE_RAM_DRIVE,
               kRamDiskBlock, static_cast<int>(size), errnoGet());
        // An unformatted disk is of no use, so it is removed and its handle cleared; otherwise
        // destroyImageDrive would later delete it again. The start goes on without a drive.
        xbdRamDiskDevDelete(dev);
        g_imageRamDisk = 0;
        return;
    }
    g_imageRamVol = dosFsVolDescGet(IMAGE_RAM_DRIVE, nullptr);
}

}  // namespace

// Body of the "t_Mongoose" task, so Application_Initialize does not wait for the servers to start.
void init_WebServices() {
    Start_MongooseServer();
    Start_WebSockets();
}

STATUS Initialize_Application_Synchronization(char* error) {
    STATUS s = NU_Create_Binary_Semaphore(&sem_TaskLock, "s_tsk", 1, NU_PRIORITY);
    if (s != NU_SUCCESS) sprintf(error, "Failed Global OS %d", s);
    // The result depends on the hook alone. A semaphore failure leaves its text in error while
    // creation goes on.
    return taskDeleteHookAdd(reinterpret_cast<FUNCPTR>(deleteTaskCleanup)) == OK ? 0 : -1;
}

STATUS InitFocusMotor_OS(char* error) {
    CalibrationInstall();
    STATUS s = NU_Create_Mailbox(&mbx_FocusMotor, "mb_fmtr", NU_PRIORITY);
    return s == NU_SUCCESS ? 0 : failed(error, "Failed Focus Motor OS %d.\r\n", s);
}

STATUS InitReader_OS(char* error) {
    STATUS s = NU_Create_Event_Group(&event_reader, "ev_rdr");
    if (s != NU_SUCCESS) return failed(error, "Failed reader OS %d.\r\n", s);
    return CreateReaderTask_OS(error);   // "tmr_rdr" and the suspended "t_rdr"
}

STATUS InitIO_OS(char* error) {
    STATUS s = NU_Create_Event_Group(&event_io, "ev_io");
    // The timers are tried only once the event group exists; either failure ends in the same
    // message.
    if (s == NU_SUCCESS) s = InitIO_Timers();
    return s == NU_SUCCESS ? 0 : failed(error, "Failed IO OS %d.\r\n", s);
}

void InitRuntimeVariables() {
    InitializeNimboCompress();
    ClearReaderStatistic();
    ResetFrameCountMember();
    ResetImageId();
}

void SysInit_App() {
    InitCommParams();
    // InitOpTasks runs on the process task at its start.
    InitRuntimeVariables();
    InitDiagTick();
    // The setting says whether search is on and the flag says whether it is barred, hence the
    // inversion.
    gNoDiscoveryAllowed = gRamPara.com.kivSearch == 0 ? 1 : 0;
    gbSystemStart = 0;
}

uint32_t AppFrameBytes(uint32_t cols, uint32_t rows) {
    // Bytes for one frame plus a quarter-size and an eighth-size copy in each direction, and 21
    // more. For 1280 x 960 that is 1228800 + 21 + 320 * 240 + 160 * 120 = 1324821. The divisions
    // round down, and rows counts modulo 65536.
    rows &= 0xFFFF;
    return cols * rows + 21 + (cols / 4) * (rows / 4) + (cols / 8) * (rows / 8);
}

uint32_t AppFrameCount(uint64_t mem, uint32_t frameBytes) {
    if (frameBytes == 0) return 0;
    // The plain quotient is only a starting point; the loop then gives up frames until the reserve
    // fits as well. With memory for 10 frames and a reserve of 1.5 frames, 10 and 9 are too many
    // and 8 remains, unless the cap was lower. The result is 0 if not even one frame fits beside
    // the reserve.
    uint64_t frames = mem / frameBytes;
    if (frames > APP_MAX_FRAMES) frames = APP_MAX_FRAMES;
    while (frames > 0 && mem < frames * frameBytes + APP_MEM_RESERVE) --frames;
    return static_cast<uint32_t>(frames);
}

int init_ImageCapture_N_ImageRamDrv() {
    // Old frames and the old drive are released before anything is measured, so their memory can
    // count as free again. The drive comes first and the frames share what is left.
    if (gpImgMemory) {
        free(gpImgMemory);
        gpImgMemory = nullptr;
    }
    if (destroyImageDrive() != 0) return 1;
    createImageDrive();

    // Without a known sensor there are no frames to hold.
    const APP_SENSOR_GEOMETRY& g = gAppSensorGeometry;
    // Cleared here so that the early returns do not leave the size of a buffer already freed.
    glImageBufSize = 0;
    if (!g.maxCols || !g.maxRows) return 0;
    uint32_t cols = static_cast<uint32_t>(g.maxCols());
    // The photometry rows are optional and add to the height of each frame.
    uint32_t rows = static_cast<uint32_t>(g.maxRows() + (g.photometryRows ? g.photometryRows(0) : 0));
    if (cols == 0 || g.maxRows() == 0) return 0;
    uint32_t frame = AppFrameBytes(cols, rows);
    // Free memory is asked for again because the drive has just taken its part.
    uint32_t frames = AppFrameCount(memContig(), frame);
    glImageBufSize = frames * frame;
    // A known sensor with no room for a single frame is a failure, unlike an unknown sensor above,
    // which returns 0.
    if (frames == 0) return 1;
    STATUS status;
    gpImgMemory = memory_allocate(&status, glImageBufSize, 8);
    return gpImgMemory ? 0 : 1;
}

void StartupThreads() {
    // Dependency order; "t_ethRx" resumes "t_ethTx" itself and "t_EIPstck" resumes
    // "t_EIPapp"; a record without a task (no EtherNet/IP) is skipped.
    NU_TASK_OBJ* const order[] = {&task_KIVHandler, &task_KIVResp, &task_Eth_Rx, &task_EthIP_Rx, &task_command_proc,
                                  &task_process, &task_ImgSaver};
    // The pause of ten ticks after each resume gives that task time to start before the next one
    // in the order.
    for (NU_TASK_OBJ* t : order) {
        if (!t->tid) continue;
        TASK_Resume(t);
        taskDelay(10);
    }
}

void Application_Initialize(uint32_t) {
    if (g_InitReaderApp == 0) {
        g_InitReaderApp = 1;
        return;
    }
    InitParameters();
    // Emptied so that a first character other than zero at the end means some step left a message.
    std::memset(ErrorStr, 0, sizeof ErrorStr);
    // Hosts are heard once the reader can take every command (the image task opens
    // the door after loading the decoding engine).
    HostCommandsHold();

    if (createGroups(ErrorStr) != 0) {
        HostCommandsOpen();   // no engine will come: serve what there is
        // The later groups, the web-server task, the image RAM drive and the frame
        // memory stay absent; the rest of the start still runs.
        startHostSide();
        finishStart();
        printf("%s\n", ErrorStr);
        return;
    }

    Reg_WSCallback();
    // Priority 25, a 10240-byte stack and saved floating-point registers. It is spawned only when
    // all groups were created.
    taskSpawn("t_Mongoose", 25, VX_FP_TASK, 10240, reinterpret_cast<FUNCPTR>(init_WebServices));
    startHostSide();
    // Runs before finishStart, so the frame memory is in place when the tasks are resumed. A
    // failure here does not stop the start.
    int drive = init_ImageCapture_N_ImageRamDrv();
    finishStart();
    if (drive != 0) printf("%s\n", ErrorStr);
    else if (ErrorStr[0]) printf("APPINIT MSG = %s \r\n", ErrorStr);
}
