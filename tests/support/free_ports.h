// Port offsets for tests that open the reader's listening ports: tests run in
// parallel, so each picks an offset under which every port the reader opens is free.
#pragma once

namespace vxtest {

// An offset (1000 .. the largest the command line accepts) under which the web, host,
// UDP and field-bus ports, and the tests' shell port (kTestShellPort + offset), are all
// free to bind, and that no other test process holds (a lock file per port number in
// $TMPDIR/reader-ports, held until this process ends); -1 when none was found.
int freePortOffset();

// The target shell's TCP port of a test reader at an offset: kTestShellPort + offset,
// below the range the host hands out to outgoing connections, so that no client socket
// of a parallel test takes it between the pick and the reader's bind.
constexpr int kTestShellPort = 3300;

}  // namespace vxtest
