// The image-processing task "t_ip": takes captured images from the full-image queue,
// optionally filters them, runs the decoding engine once per configuration-database
// entry in use and reports to the reader through event_reader: 0x40 per decoded symbol
// (ip_PostDecode, which the engine calls by name), 0x100 per finished image
// (PostEOF_Event), 0x400 on a decode time-out.
//
// How it works. The task loads the engine once, then loops: clear the reset, serve one
// image (a reading image, or an auto-calibration image in mode 1). A reset
// (ip_Reset, from the reader) sets g_ipReset and gives sem_ipImage; the engine polls
// exitCurrentIPLoop and abandons its pass, and the image's end is skipped. The decode
// record slot and the queues are touched only under sem_TaskLock. On one CPU the reader
// (priority 63) runs inside ip_PostDecode's event post, before the engine can overwrite
// Label with its next symbol.
#pragma once

#include <cstdint>

#include "runtime/app_timers.h"
#include "runtime/nucleus.h"

struct stImageInfo;

// Image-processing modes (gbIPMode).
enum : uint8_t { IPMODE_NORMAL = 0, IPMODE_AUTOCAL = 1, IPMODE_SINGLE = 2 };

extern uint8_t gbIPMode;
extern volatile int32_t g_ipReset;          // 1 while a reset is pending
extern NU_SEMAPHORE_OBJ sem_ipImage;        // "s_ipimg"
extern NU_SEMAPHORE_OBJ sem_ipReset;        // "s_iprst"
extern NU_TASK_OBJ task_ip;                 // "t_ip"
extern stImageInfo* LastImageInfoIP;        // the last record taken (shell diagnostics)
extern uint32_t glImageID_LastEOF;          // last decoded image of the running cycle
extern uint64_t TimeTimeoutEvent;           // JovGetClock counts of the last decode time-out
extern int32_t UseIpBoost;                  // shell flag: CPU step up around a decode
extern int32_t DoIpFilter;                  // shell flag: 1 smooth, 2 emphasis, 3 both, 4 both reversed
// The last good-read and last no-read images, each holding one reference while it has
// the role (the web image server serves both).
extern stImageInfo* LastGoodread;
extern stImageInfo* LastNoread;
// The auto-calibration pass state (1 closed-loop photometry: images are not decoded);
// installed by auto-calibration, null: 0.
extern int (*gIpAutoCalPass)();

// Creates "s_iprst", "s_ipimg" (binary, empty), "tmr_ip" and the suspended task "t_ip"
// (entry_ip, 67, 3 MiB). 0, or the first failing status with "Failed IP OS %d.\r\n"
// in error.
STATUS InitIP_OS(char* error);
void entry_ip(UNSIGNED argc, void* argv);

// Sets the mode, requests a reset and disarms the decode timer.
void ip_Reset(uint8_t mode);
// Finishes the current image and resets in the current mode (decode time-out).
void ip_Next();
// g_ipReset = 1 and gives sem_ipImage.
void ResetIPLoop();
// g_ipReset = 0 and gives sem_ipReset.
void clearResetIP();
// The engine's exit check: g_ipReset when asked from "t_ip", else 0.
int exitCurrentIPLoop();
// 1 when no reset is pending and the mode is auto-calibration.
int IsAutoCal();

// Called by the engine once per decoded symbol, after Label is complete and outside
// the decoder lock. Copies Label to gCurFrameSymbolRecA and sets 0x40 when the decode
// record belongs to the running cycle and no reset is pending.
void ip_PostDecode();
// End of the current image: report attached, last good/no-read image, read rate, moved
// to the record queue; 0x100 unless a reset is pending.
void PostEOF_Event();
// Decode time-out routine of apptmr_ip: stores TimeTimeoutEvent, posts 0x400.
void entry_HISR_IP_timer(UNSIGNED id);
void PostIPTimeout_Event();
void IpCpuBoost();
void IpCpuStd();

// One step of the task body (exposed for tests that drive the task by hand).
// Takes the next full image into the decode slot; null when a reset is pending.
stImageInfo* GetImageToProcess();
void ip_reader();
void ip_AutoCal();
// Current-symbol reset of Label: filter index -1, no data, data pointer to
// gbPreQualLabelBuffer, symbology and AIM 0, times and metrics zeroed.
void ip_ResetSymbolRec();

// Installs the decode unit's services into the settings, command and process layers
// (decoder parameters, attribute fields, direct get and set, request-data queue, exit
// check). Idempotent; done at static initialisation of the image task's unit so that
// the parameter sets read at start reach it, and by tests.
void DecodeInstallServices();
// Registers the decode unit's shell commands (loadImage, unLoadImage, decoderDump,
// ZQ_PrintParam) once. 0, or -1 when refused.
int DecodeShellRegister();
