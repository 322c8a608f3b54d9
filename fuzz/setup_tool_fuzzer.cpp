// One frame of the setup tool's protocol: "<op," and the input, closed by ">", through
// the operational command "o" to the operation's field parser and its reply.
#include "command_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    fuzz::startCommandPath();
    fuzz::resetCommandPath();
    std::string frame = "<op," + fuzz::text(data, size) + ">";
    fuzz::exchange(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    return 0;
}
