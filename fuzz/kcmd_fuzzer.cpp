// One K command as the parser sees it: "<K" and the input, closed by ">", so that every
// input reaches the parser's field readers, ranges and queries.
#include "command_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::exchangeFrame("<K", data, size);
}
