// The board's part of the kernel's system library: what the kernel keeps of the boot
// line and the processor number.
#pragma once

#include <bootLib.h>

extern int sysFlags;                        // boot flags of the running kernel
extern char sysBootHost[BOOT_HOST_LEN];     // boot host name
extern char sysBootFile[BOOT_FILE_LEN];     // boot file name

void sysProcNumSet(int procNum);
int sysProcNumGet();
