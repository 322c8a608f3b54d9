// One frame of the setup tool's protocol: "<op," and the input, closed by ">", through
// the operational command "o" to the operation's field parser and its reply.
#include "command_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::exchangeFrame("<op,", data, size);
}
