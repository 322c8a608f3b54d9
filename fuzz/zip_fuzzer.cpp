// A zip archive on the card as the update paths read it: the entry list, each entry's
// information, and the extraction of every entry (names that would leave the folder,
// damaged data, bad CRCs) below a folder of the card. Entries that would unpack to
// more than a few megabytes are listed but not extracted.
#include "fuzz_support.h"

#include <filesystem>

#include "runtime/unzipper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return -1;
    const std::string& card = fuzz::kernel();
    if (!fuzz::writeFile(card + "/update.zip", data, size)) return 0;
    {
        CUnzipper zip;
        if (zip.OpenZip("/sd0:0/update.zip")) {
            uint32_t count = zip.GetFileCount();
            uint64_t total = 0;
            UZ_FileInfo info;
            uint32_t listed = 0;
            for (int more = zip.GotoFirstFile(); more && listed < 64; more = zip.GotoNextFile(), ++listed)
                if (zip.GetFileInfo(info)) total += info.dwUncompressedSize;
            if (count <= 64 && total <= (4u << 20)) {
                zip.UnzipTo("/sd0:0/unpacked", false);
                zip.UnzipTo("/sd0:0/flat", true);
            }
            zip.CloseZip();
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(card + "/unpacked", ignored);
    std::filesystem::remove_all(card + "/flat", ignored);
    // Nothing lands outside the card's folders the extraction was given.
    for (const auto& e : std::filesystem::directory_iterator(card, ignored)) {
        std::string name = e.path().filename().string();
        if (name != "Config" && name != "update.zip") {
            std::fprintf(stderr, "zip: %s written outside the extraction folder\n", name.c_str());
            std::abort();
        }
    }
    return 0;
}
