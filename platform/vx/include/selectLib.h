// selectLib: select() over every kind of descriptor of the I/O system (pipes, ttys)
// and host descriptors (sockets) together.
#pragma once

#include <vxWorks.h>

#include <sys/select.h>
#include <sys/time.h>
