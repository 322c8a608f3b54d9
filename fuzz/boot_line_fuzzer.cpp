// The boot line as the flash, the bootloader's prompt or a host hands it over: the
// reader's parser and the kernel's, and the text formatted back from what was parsed
// into a buffer of the stored size.
#include "fuzz_support.h"

#include <cstring>

#include <bootLib.h>

#include "board/boot_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line = fuzz::text(data, size, 2 * BOOT_LINE_BUF_SIZE);
    BOOT_PARAMS_EXT record;
    ZENBY_bootStringToStruct(line.c_str(), &record);
    char text[BOOT_LINE_BUF_SIZE];
    bootStructFormat(text, sizeof text, &record);
    // What was formatted parses again.
    BOOT_PARAMS_EXT again;
    ZENBY_bootStringToStruct(text, &again);

    BOOT_PARAMS kernelRecord;
    std::string copy = line;
    bootStringToStruct(copy.data(), &kernelRecord);
    char kernelText[BOOT_STRING_MAX + 1];
    bootStructToString(kernelText, &kernelRecord);
    return 0;
}
