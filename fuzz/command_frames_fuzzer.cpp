// Bytes as a host sends them to a command port: the framing cuts them into frames
// ("<...>", with any noise between them), and every frame runs through the K-command
// parser or the single-letter commands, with their replies.
#include "command_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return -1;
    fuzz::startCommandPath();
    fuzz::resetCommandPath();
    fuzz::exchange(data, size);
    return 0;
}
