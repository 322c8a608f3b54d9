// Shared by the boot-parameter manager's own files only.
#pragma once

#include <semLib.h>

#include "settings/boot_params.h"

extern SEM_ID g_bpmSem;

// Holds the recursive boot-parameter mutex for a scope; creates the manager first
// unless told not to. Without a mutex (creation failed, or no task context) the
// scope runs without exclusion.
class BpmLock {
public:
    explicit BpmLock(bool create = true);
    ~BpmLock();
    BpmLock(const BpmLock&) = delete;
    BpmLock& operator=(const BpmLock&) = delete;

private:
    bool held_ = false;
};

// Set or clear `bits` of the device flags (caller holds the lock).
inline void bpmSetFlag(uint32_t bits, bool on) {
    if (on) g_BootParams.devFlags |= bits;
    else g_BootParams.devFlags &= ~bits;
}
inline int bpmFlag(uint32_t bits) { return (g_BootParams.devFlags & bits) ? 1 : 0; }

// Capability-word fields.
uint32_t bpmCapField(int shift, uint32_t mask);
void bpmSetCapField(int shift, uint32_t mask, uint32_t value);
void bpmCapsToBootLine();

// The capability word the bootloader's boot line carries ("c=" in hexadecimal); false
// when there is none.
bool bpmSniffBootlineCaps(uint32_t* caps);
// The defaults of BP_ResetParams without the save.
void bpmApplyFactoryDefaults();
// True when `code` is the factory access code.
bool bpmFactoryCode(const char* code);

constexpr const char* BPM_FILE_PATH = "/sd0:0/Config/bootparams.bin";
constexpr const char* FPM_FILE_PATH = "/sd0:0/Config/factoryparams.bin";
