// Port offsets for tests that open the reader's listening ports: tests run in
// parallel, so each picks an offset under which every port the reader opens is free.
#pragma once

namespace vxtest {

// An offset (1000 .. the largest the command line accepts) under which the web, host,
// UDP and field-bus ports are all free to bind, held for this process so that no other
// test picks it before its reader binds; -1 when none was found.
int freePortOffset();

}  // namespace vxtest
