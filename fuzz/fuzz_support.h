// What the harnesses share: the kernel stand-in started once for the whole run, with
// the harness's thread as the root task (libFuzzer calls every input from that thread,
// so the code under test runs as a task would), an SD card of its own in a temporary
// folder mounted as "/sd0:0", and the firmware's log sent to a file there instead of
// the terminal.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//       fuzz::kernel();
//       ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Starts the kernel, mounts the card and redirects the log, the first time it is
// called; later calls do nothing. The kernel runs on the virtual clock (delays take no
// time) unless realClock asks for the real one, which the harnesses that speak over
// loopback sockets need. Returns the card's host folder.
const std::string& kernel(bool realClock = false);

// Writes bytes to a host file (created or truncated); false when it cannot.
bool writeFile(const std::string& path, const uint8_t* data, size_t size);

// The input as a zero-terminated string of at most `limit` bytes (the firmware's text
// readers take C strings).
std::string text(const uint8_t* data, size_t size, size_t limit = 4096);

}  // namespace fuzz
