// One K command as the parser sees it: "<K" and the input, closed by ">", so that every
// input reaches the parser's field readers, ranges and queries.
#include "command_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    fuzz::startCommandPath();
    fuzz::resetCommandPath();
    std::string frame = "<K" + fuzz::text(data, size) + ">";
    fuzz::exchange(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    return 0;
}
