// An OEM definition file on the card: the footer check, the tag and id readers, and
// the profile object's parser with every value the reader takes from it.
#include "fuzz_support.h"

#include <cstdio>

#include "settings/keyboard_files.h"
#include "settings/oem_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    const std::string& card = fuzz::kernel();
    const std::string path = card + "/Config/oem.def";
    if (!fuzz::writeFile(path, data, size)) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    defFileFooterValid(bytes.data(), static_cast<uint32_t>(size));
    uint32_t end = 0;
    defFileHasKey(bytes.data(), static_cast<uint32_t>(size), &end);
    // The readers close the file they are handed (the board's callers pass it open).
    freadOemFileTag(std::fopen("/sd0:0/Config/oem.def", "rb"), "/sd0:0/Config/oem.def");
    char id[4] = {};
    freadOemID(std::fopen("/sd0:0/Config/oem.def", "rb"), "/sd0:0/Config/oem.def", id);
    OEMProfile profile;
    profile.Create("/sd0:0/Config/oem.def");
    char text[256];
    profile.GetStringFromFile("Company", text, sizeof text);
    profile.GetIntFromFile("EIP Vendor ID", 0);
    return 0;
}
