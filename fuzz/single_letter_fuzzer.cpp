// One operational command: "<", the input (its first byte the letter), ">".
#include "command_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::exchangeFrame("<", data, size);
}
