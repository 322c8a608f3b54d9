// One operational command: "<", the input (its first byte the letter), ">".
#include "command_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    fuzz::startCommandPath();
    fuzz::resetCommandPath();
    std::string frame = "<" + fuzz::text(data, size) + ">";
    fuzz::exchange(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    return 0;
}
