// A reader task on the virtual clock with a scripted image pipeline in place of the
// frame grabber and the image task: each requested frame "takes" frameTicks, then the
// script's symbols for it are handed to the reader as ip_PostDecode hands them
// (gCurFrameSymbolRecA, then 0x40) and the image's end is posted (0x100). The reader
// runs its real task body (ReaderServeOnce) at its own priority, above the pipeline's
// task, as on the board.
#pragma once

#include "vx_test.h"

#include <taskLib.h>
#include <tickLib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/app_io.h"
#include "acquisition/sensor.h"
#include "reader/image_task.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"

namespace cycletest {

struct Sym {
    std::string data;
    uint8_t aim = 'C';
    uint8_t symbology = 3;
    uint8_t config = 0;
    int32_t unusedEC = 100;
};

// Symbols of the frame with this index of the cycle (0-based).
using Script = std::function<std::vector<Sym>(uint32_t frame)>;

struct Pipe {
    uint32_t owed = 0;          // frames requested, not yet delivered
    uint32_t requested = 0;     // frames requested this cycle
    uint32_t frameInCycle = 0;
    uint32_t imageId = 100;
    uint32_t decodeSeq = 0;
    uint32_t frameTicks = 30;
    bool running = false;
    bool abandoned = false;     // image processing ended the image early (ip_Next)
    std::vector<int> resets;
    int stops = 0;
    int ipNexts = 0;
    Script script = [](uint32_t) { return std::vector<Sym>{}; };
};

inline Pipe* gPipe;
inline char gSymData[kPreQualLabelBufSize];

inline void postSymbol(const Sym& s, uint32_t imageId) {
    stSymbolRec& r = gCurFrameSymbolRecA;
    memset(&r, 0, sizeof r);
    size_t n = s.data.size() < sizeof gSymData ? s.data.size() : sizeof gSymData;
    memcpy(gSymData, s.data.data(), n);
    r.pData = gSymData;
    r.length = static_cast<uint32_t>(n);
    r.aimId = s.aim;
    r.aimModifier = '0';
    r.symbology = s.symbology;
    r.bConfigSymbol = s.config;
    r.st_quality.unusedEC = s.unusedEC;
    r.imageId = imageId;
    r.filterIndex = -1;
    r.dbIndex = 10;
    r.decodeSeq = ++gPipe->decodeSeq;
    SetEventFlags(&event_reader, RDR_EV_SYMBOL, 4);
}

namespace pipe {
inline void grabReset(uint8_t type) {
    gPipe->resets.push_back(type);
    gPipe->owed = gPipe->requested = gPipe->frameInCycle = 0;
    gPipe->running = true;
}
inline void grabStop() {
    ++gPipe->stops;
    gPipe->owed = 0;
    gPipe->running = false;
}
inline uint8_t grabCapture(uint8_t n) {
    gPipe->owed += n;
    gPipe->requested += n;
    return n;
}
inline void primeCamera(uint8_t) {}
inline void ipReset(uint8_t) {}
// Ends the current image at once; the rest of its symbols and its own end are skipped,
// as the image task's reset skips them.
inline void ipNext() {
    ++gPipe->ipNexts;
    gPipe->abandoned = true;
    SetEventFlags(&event_reader, RDR_EV_IMAGE_DONE, 4);
}
}  // namespace pipe

// The pipeline's task: delivers owed frames one after another.
inline void pipelineTask() {
    for (;;) {
        if (!gPipe->running || gPipe->owed == 0) {
            taskDelay(1);
            continue;
        }
        taskDelay(static_cast<_Vx_ticks_t>(gPipe->frameTicks));
        if (!gPipe->running || gPipe->owed == 0) continue;
        --gPipe->owed;
        uint32_t frame = gPipe->frameInCycle++;
        uint32_t id = ++gPipe->imageId;
        gPipe->abandoned = false;
        for (const Sym& s : gPipe->script(frame)) {
            if (!gPipe->running || gPipe->abandoned) break;
            postSymbol(s, id);
        }
        if (gPipe->running && !gPipe->abandoned) SetEventFlags(&event_reader, RDR_EV_IMAGE_DONE, 4);
    }
}

class CycleTest : public vxtest::VirtualClockTest {
protected:
    Pipe pipe_;
    bool processQueue_ = false;   // also "q_proc" (its task stays suspended)

    // Settings of a reader as it leaves the factory; the test changes them before
    // startReader.
    void SetUp() override {
        VirtualClockTest::SetUp();
        RamParaLoadDefaults(&gRamPara);
        gPipe = &pipe_;
    }

    // The reader's objects, its services and the pipeline, then InitReader and (with
    // loop) the task body on its own task.
    void startReader(bool loop = true) {
        char error[128] = {};
        ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0);
        ASSERT_EQ(NU_Create_Event_Group(&event_io, "ev_io"), 0);
        ASSERT_EQ(InitIO_Timers(), 0);   // the outputs' pulse timers
        if (processQueue_) ASSERT_EQ(InitProcess_OS(error), 0) << error;
        else ASSERT_EQ(NU_Create_Mutex_Semaphore(&sem_process, "s_proc", 1), 0);
        ASSERT_EQ(CreateReaderTask_OS(error), 0) << error;
        gReaderImagePipe = {pipe::grabReset, pipe::grabStop, pipe::grabCapture, pipe::primeCamera, pipe::ipReset,
                            pipe::ipNext};
        gbProfileValid = 1;
        sensorInst.model = SENSOR_AR0134;
        gbVGridOption = 1;
        gReadCycleParam.bReadAllowed = 1;
        InitReader(0);
        spawn("tPipe", 70, [] { pipelineTask(); });
        if (!loop) return;
        spawn("tRdrT", 63, [] {
            for (;;) ReaderServeOnce();
        });
    }

    static uint32_t cycles() { return gReaderStatistic.triggerCount; }
    static void trigger() { entry_HISR_ExtTrigger(1); }
    static void release() { entry_HISR_ExtTrigger(0); }
    // Waits (virtual time) until the reader is idle again after n cycles have started.
    static bool idleAfter(uint32_t n, int timeoutMs = 20000) {
        return waitFor([n] {
            if (gReaderStatistic.triggerCount < n) return false;
            if (SEM_Obtain(&sem_process, 0) != 1) return false;
            SEM_Release(&sem_process);
            return true;
        }, timeoutMs);
    }
};

}  // namespace cycletest
