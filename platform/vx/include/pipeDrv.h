// pipeDrv: message pipes. Each write is one message (at most the pipe's message size),
// each read returns one message (cut to the reader's buffer, the rest dropped). A
// reader waits while the pipe is empty and a writer while it is full, giving up the
// CPU; select() sees a pipe readable with a message and writable with a free slot.
#pragma once

#include <vxWorks.h>

#define M_pipeDrv (65 << 16)
#define S_pipeDrv_NO_DEVICE  (M_pipeDrv | 1)

#ifdef __cplusplus
extern "C" {
#endif

STATUS pipeDrv(void);

// Creates the pipe `name` for nMessages of up to nBytes each. OK, or ERROR with errno
// EINVAL (bad sizes) or EEXIST (name in use).
STATUS pipeDevCreate(const char* name, int nMessages, int nBytes);

// Deletes the pipe. Without `force` it is refused (ERROR, errno EBUSY) while the pipe
// is open; with force, waiting readers and writers fail with EBADF.
STATUS pipeDevDelete(const char* name, BOOL force);

#ifdef __cplusplus
}
#endif
