/*
 * Builds the part and build number replies from four sources: a constant for the application, the
 * bootloader calls, the configuration strings and the browser UI's manifest on the card. The
 * formatters for these go through framedItem, which cuts the text and adds the frame; the decoder
 * item is written separately with its own size limit. The manifest is read again for each UI item,
 * so a replaced UI shows up without a restart. The combined replies chain the items by the
 * character counts the formatters return.
 */
#include "commands/part_build.h"

#include <cstdio>
#include <cstring>

#include "board/bootloader.h"
#include "settings/sys_default.h"

const char* const kWebManifestPath = "/sd0:0/http/Ombrano/manifest.app.json";
const char* const kWebManifestPath2 = "/sd0:0/http/app/ombrano/manifest.app.json";
const char* (*gGetDecoderPartNumber)() = nullptr;
const char kAppPartNumber[] = "35-9000001-1.0.0";

namespace {
// The UI's part-number prefix and default text.
const char kWebPartPrefix[] = "35-";
const char kWebDefaultPart[] = "35-9000002-00";

// Cuts text to max characters, with null read as empty, and returns the length written. Framed,
// head "." and text "12" give ".12>"; bare, they give "12", without the dot.
int framedItem(char* out, uint8_t framed, const char* head, const char* text, size_t max) {
    char item[80];
    std::snprintf(item, sizeof item, "%.*s", static_cast<int>(max), text ? text : "");
    if (!framed) return std::sprintf(out, "%s", item);
    return std::sprintf(out, "%s%s>", head, item);
}

// Text between `from` and the line's last double quote.
void tillLastQuote(const char* from, const char* line, char* out, size_t max) {
    const char* q = std::strrchr(line, '"');
    // Without a quote after from, the rest of the line is taken. out needs max + 1 bytes.
    size_t n = q && q > from ? static_cast<size_t>(q - from) : std::strlen(from);
    if (n > max) n = max;
    std::memcpy(out, from, n);
    out[n] = 0;
}
}  // namespace

void ReadWebManifest(char* partNumber, char* build) {
    // The defaults go in first, so a missing file or line leaves its own item at the default.
    std::strcpy(partNumber, kWebDefaultPart);
    std::strcpy(build, "xxx");
    FILE* f = std::fopen(kWebManifestPath, "r");
    if (!f) f = std::fopen(kWebManifestPath2, "r");
    if (!f) return;
    char line[101];
    bool havePart = false, haveBuild = false;
    while (std::fgets(line, sizeof line, f) && !(havePart && haveBuild)) {
        if (!havePart && std::strstr(line, "partNumber")) {
            const char* p = std::strstr(line, kWebPartPrefix);
            if (p) {
                tillLastQuote(p, line, partNumber, 30);
                havePart = true;
            }
        } else if (!haveBuild && std::strstr(line, "version")) {
            // The build is what follows the line's last dot: "version": "1.4.27" gives 27.
            const char* dot = std::strrchr(line, '.');
            if (dot) {
                tillLastQuote(dot + 1, line, build, 20);
                haveBuild = true;
            }
        }
    }
    std::fclose(f);
}

int FormatAppPartnumber(char* out, uint8_t framed) { return framedItem(out, framed, "<#a/", kAppPartNumber, 64); }
int FormatBootPartnumber(char* out, uint8_t framed) { return framedItem(out, framed, "<#b/", bootloaderVersion(), 64); }
int FormatBootBuildnumber(char* out, uint8_t framed) { return framedItem(out, framed, ".", bootloaderBuild(), 8); }
int FormatCfgPartnumber(char* out, uint8_t framed) { return framedItem(out, framed, "<#p/", gCfgPartNumber, 64); }
int FormatCfgBuildnumber(char* out, uint8_t framed) { return framedItem(out, framed, ".", gCfgBuildNumber, 8); }
int FormatWebPartnumber(char* out, uint8_t framed) {
    char part[31], build[21];
    ReadWebManifest(part, build);
    return framedItem(out, framed, "<#w/", part, 64);
}
int FormatWebBuildnumber(char* out, uint8_t framed) {
    char part[31], build[21];
    ReadWebManifest(part, build);
    return framedItem(out, framed, ".", build, 8);
}
int FormatDecoderPartnumber(char* out, int size) {
    if (size <= 0) return 0;
    const char* p = gGetDecoderPartNumber ? gGetDecoderPartNumber() : nullptr;
    int n = std::snprintf(out, static_cast<size_t>(size), "<#d/%s>", p ? p : "N/A");
    // snprintf returns the uncut length; a cut item counts as size - 1, the characters really in
    // the buffer.
    return n < size ? n : size - 1;
}
int FormatAppBuildnumber() { return 0; }

int FormatBootPartAndBuild(char* out) {
    // The step back puts the build's "." over the closing ">": "<#b/1.0>" is 8 characters, so
    // writing ".5>" at 7 gives "<#b/1.0.5>".
    int n = FormatBootPartnumber(out, 1) - 1;
    return n + FormatBootBuildnumber(out + n, 1);
}
int FormatWebPartAndBuild(char* out) {
    int n = FormatWebPartnumber(out, 1) - 1;
    return n + FormatWebBuildnumber(out + n, 1);
}

// Only the last item respects size. The items before it can take up to 212 characters, which out
// must hold in any case.
int FormatAllPartNumbers(char* out, int size) {
    int n = FormatBootPartAndBuild(out);
    n += FormatAppPartnumber(out + n, 1);
    n += FormatWebPartAndBuild(out + n);
    n += FormatCfgPartnumber(out + n, 1);
    n += FormatDecoderPartnumber(out + n, size - n);
    return n;
}
