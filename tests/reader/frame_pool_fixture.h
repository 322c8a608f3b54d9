// Shared set-up of the frame pool and frame grabber tests: the frame memory as the
// start-up hands it over, the grabber's objects created by their group, and a look at
// the queues.
#pragma once

#include <memLib.h>

#include <cstdlib>
#include <vector>

#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "runtime/app_init.h"
#include "vx_test.h"

namespace frametest {

// The frame block of the start-up (memory of the system partition, as the DMA needs).
inline void giveFrameMemory(uint32_t bytes) {
    gpImgMemory = memalign(8, bytes);
    glImageBufSize = bytes;
}

// "s_tsk" and the frame grabber's group, as the start-up creates them.
inline void createObjects() {
    char error[APP_ERROR_STR] = {};
    ASSERT_EQ(Initialize_Application_Synchronization(error), 0) << error;
    ASSERT_EQ(InitFrameGrabber_OS(error), 0) << error;
}

// Every record of a queue, in order, put back as it was.
inline std::vector<stImageInfo*> contents(NU_QUEUE_OBJ* queue) {
    std::vector<stImageInfo*> v;
    long n = lQUE_HowManyMsgs(queue);
    for (long i = 0; i < n; ++i) {
        stImageInfo* r = fgrab_QueueTake(queue, false);
        v.push_back(r);
        fgrab_QueuePost(queue, r);
    }
    return v;
}

inline long count(NU_QUEUE_OBJ* queue) { return lQUE_HowManyMsgs(queue); }

}  // namespace frametest
