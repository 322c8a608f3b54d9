// The board's start-up: the hooks the kernel calls in a fixed order once its own
// services are up, the application start task "t_FinBoot", the start mode and the safe
// mode that a flag in the stored boot line asks for, for exactly one start, the check of
// the SD card with the application's folder tree, the interrupt priorities, the reboot
// hooks and the controlled restart.
//
// Order (binding): sysHwInit, sysHwInit2, usrIosExtraInit, sysHwInit3, usrAppInit;
// sysBoot runs them all from the root task once the kernel, the SD card volume and the
// serial devices exist. All of it runs before any application task; "t_FinBoot"
// (priority 2) then runs the application start above every application task.
#pragma once

#include <semLib.h>

#include <cstdint>

// Start modes of sysGetParamMode.
constexpr int SYS_MODE_APPLICATION = 3;
constexpr int SYS_MODE_SAFE_KERNEL = 4;

extern int g_sysParamMode;              // 0 until the first sysGetParamMode
extern int bFileSystemAvailable;        // 1 once "/sd0:0" and its folder tree are verified
extern SEM_ID g_netConfigInProgress;    // network configuration locks
extern SEM_ID g_netConfigDone;
extern SEM_ID g_netAdapterInit;

constexpr const char* SYS_PROMPT = "-> ";
constexpr const char* SYS_SAFE_PROMPT = "[SAFE-KERNEL] ";

// The whole board start (the hooks above in order). Returns the shell prompt the start
// chose: "-> ", or "[SAFE-KERNEL] " after a safe-mode start.
const char* sysBoot();
// The prompt chosen so far ("-> " until safe mode sets its own).
const char* sysShellPrompt();

void sysHwInit();
// Runs its body once; later calls return at once.
void sysHwInit2();
// Takes the stored boot line over from the bootloader and parses it for the kernel.
void usrIosExtraInit();
// 0, or the non-zero result of sysSafeModeBoot when the start stopped in safe mode.
int sysHwInit3();
void usrAppInit();
// Body of "t_FinBoot": the application start in the application mode. Returns 0.
int StartupFinish();

// 3 application, 4 safe kernel (boot-line flag 0x4000 in the bootloader's copy); cached
// at the first call for the whole run.
int sysGetParamMode();
// 0 when the mode is not the safe kernel; 1 after the safe-mode start.
int sysSafeModeBoot(int model);

// 0 for flag 0 (nothing done); else the volume check, then the folder tree (0 = every
// folder exists or was made). A card that holds a file system is never formatted.
int sysTffsVerify(int flag);
int sysTffsAvailable();
// 0, or the format's result; -1 when the card never answered (it is left alone).
int sysTffsVerifyFormat();
// 0, or non-zero when a folder could not be made ("Cannot create %s\n" for each).
int sysTffsCreateSubfolders(const char* root);
// Waits up to 160 x 50 ticks for the device "/sd0:0".
void MakeSureSDCARDisUp();
// 1 when the I/O system has a device named exactly `name`.
int ifReady(const char* name);

void InitIrqPrioritySys();
void SetIsrPriority(int id, int priority);

// Reboot hooks, run by reset in this order of registration. Each returns 0.
int sysTKR_DestoryUSBDrivers();
// The PROFINET server's shutdown before a reboot (Destroy_PNIOServer), installed by the
// field bus when it starts; null: no server to shut down.
extern void (*gPnioServerShutdown)();
int sysTKR_UnmountVol();
int sysTKR_UnlatchSafeKernelMode();
int sysTKR_ResetSDCard();
int ParkUartsForRestart();

// The controlled restart: waits (at most 30 x 100 ticks) while process requests are
// queued, unless the caller is the process task itself, whose queue cannot drain while
// it waits; runs the reboot hooks and restarts, keeping the soft-reset cookie.
void reset();
