// A keyboard definition file on the card, loaded by the USB keyboard wedge's layout
// loader (characters, dead keys, control characters, the country code), then looked
// up for every character.
#include "fuzz_support.h"

#include "hostports/kbd_layout.h"
#include "settings/keyboard_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    const std::string& card = fuzz::kernel();
    if (!fuzz::writeFile(card + "/Config/layout.def", data, size)) return 0;
    if (loadLayout("/sd0:0/Config/layout.def") == 1) {
        for (int c = 0; c < 256; ++c) KBDLayout_Find(static_cast<uint8_t>(c));
        KBDLayout_GetCharCount();
        get_CountryCode();
    }
    delete_KBDLayout();
    return 0;
}
