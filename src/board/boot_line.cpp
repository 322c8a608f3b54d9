/*
 * Turns the boot line, a text such as "motfec(0,0)host:file f=0x200", into a BOOT_PARAMS_EXT
 * record and back, and shows and edits it on the console. Parsing fills the record from left to
 * right and returns the place where it stopped; the checking callers take that as an error unless
 * it is the end of the text. On the way back the flags and boot device are fitted to the model,
 * unless R3_KEEP_FLAGS is set, then the record is copied to the global parameter blocks and the
 * text is written out. The editor runs this whole path: parse, prompt, write back.
 */
#include "board/boot_line.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <bootLib.h>

BOOT_PARAMS_EXT ZENBY_sysBootParams;
// Non-zero makes ZENBY_SetBootFlagsToConfigurationSettings replace the flags with the model's
// defaults. The editor sets it just for its own write-back and clears it afterwards.
int bChangingModel = 0;
// Optional hook giving the current hardware model. While it is null the editor sees no model
// change.
int (*bootParamsHwModelGet)() = nullptr;

namespace {

// The bootloader leaves its copy of the boot line in RAM below the kernel; here it is
// this block, filled at start from the stored line.
char bootLineArea[BOOT_LINE_SIZE + 1];

constexpr int kLabelWidth = 21;

// ---- scanning, as the kernel's boot-line library does it -----------------------

void skipSpace(const char** pp) {
    while (**pp == ' ' || **pp == '\t') ++*pp;
}

// Skips blanks, copies up to length - 1 characters until a blank, tab, the end or a
// character of `delim`; the rest of an over-long word is skipped (the value is cut).
void getWord(const char** pp, char* word, int length, const char* delim) {
    // At most length - 1 characters are stored, but p moves over the whole word, so parsing goes
    // on after it: with length 4, "abcdef" gives "abc" and the position behind "f". An empty delim
    // ends the word only at a blank, a tab or the end.
    skipSpace(pp);
    const char* p = *pp;
    int n = 0;
    while (*p != '\0' && *p != ' ' && *p != '\t' && std::strchr(delim, *p) == nullptr) {
        if (n < length - 1) word[n++] = *p;
        ++p;
    }
    if (length > 0) word[n] = '\0';
    *pp = p;
}

// Matches a constant text without regard to case; consumes it only on a match.
bool getConst(const char** pp, const char* constant) {
    // The scan works on a copy of the position, so a mismatch leaves the caller where it was. A
    // text shorter than the constant fails at its terminator, so nothing behind it is read.
    const char* p = *pp;
    for (; *constant != '\0'; ++constant, ++p) {
        if (std::tolower(static_cast<unsigned char>(*p)) !=
            std::tolower(static_cast<unsigned char>(*constant)))
            return false;
    }
    *pp = p;
    return true;
}

// A number in decimal or "0x" hex, optionally negative. Consumes it on success.
bool scanNum(const char** pp, int32_t* value) {
    // *pp and *value are written only on success, so a caller may try something else at the same
    // place after a failure.
    const char* p = *pp;
    bool negative = false;
    if (*p == '-') { negative = true; ++p; }
    // The sum is kept unsigned so that flag words with the top bit set can be read: "0xffffffff"
    // becomes -1 in the int32_t. Larger values wrap modulo 2^32 and are not refused.
    uint32_t v = 0;
    int digits = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        while (std::isxdigit(static_cast<unsigned char>(*p))) {
            // Worked example: in "0xC8" the C gives 'c' - 'a' + 10 = 12 and the 8 gives 8, so v
            // becomes 12 * 16 + 8 = 200.
            int d = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
                                                                   : std::tolower(*p) - 'a' + 10;
            v = v * 16 + static_cast<uint32_t>(d);
            ++p;
            ++digits;
        }
    } else {
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            ++p;
            ++digits;
        }
    }
    // Catches a lone "-", a bare "0x" and text that is no number.
    if (digits == 0) return false;
    *value = static_cast<int32_t>(negative ? 0u - v : v);
    *pp = p;
    return true;
}

// A key, "=" and a value ended by a blank or tab. A key that matches but is not
// followed by "=" is consumed all the same and the result is false.
bool getAssign(const char** pp, const char* key, char* value, int maxLen) {
    // Blanks are accepted before the key, before the "=" and, through getWord, before the value,
    // so "f = 0x200" reads like "f=0x200".
    skipSpace(pp);
    if (!getConst(pp, key)) return false;
    skipSpace(pp);
    if (!getConst(pp, "=")) return false;
    getWord(pp, value, maxLen, "");
    return true;
}

// The same with a number; the whole value must be a number.
bool getAssignNum(const char** pp, const char* key, int32_t* value) {
    char word[64];
    if (!getAssign(pp, key, word, sizeof word)) return false;
    const char* p = word;
    int32_t v;
    // Trailing characters make the value invalid: "12a" stops at the "a" and is refused. By then
    // getAssign has already moved *pp past the value.
    if (!scanNum(&p, &v) || *p != '\0') return false;
    *value = v;
    return true;
}

// ---- formatting ------------------------------------------------------------------

// Appends `piece` when it fits as a whole; a line is never cut inside a field, and
// once a piece did not fit no later one is added.
void appendPiece(char* buffer, size_t size, size_t* used, const char* piece) {
    // The + 1 is for the terminator: with size 256 and 250 characters used, a piece of 5 still
    // fits and one of 6 does not. Setting *used to size makes this test fail for each later piece,
    // even an empty one.
    size_t n = std::strlen(piece);
    if (*used + n + 1 > size) {
        *used = size;
        return;
    }
    std::memcpy(buffer + *used, piece, n + 1);
    *used += n;
}

// Longest head, meaning device, unit, processor, host and file. bootStructFormat cuts a longer one
// here.
constexpr size_t kHeadMax = 255;
// Longest single " key=value" piece. A longer one is cut by snprintf before appendPiece measures
// it.
constexpr size_t kPieceMax = 175;

void addAssignString(char* buffer, size_t size, size_t* used, const char* key, const char* text,
                     size_t fieldSize) {
    // Empty fields must be left out: after "e=" and a blank, getWord would skip the blank and take
    // the next key as the value. The parser starts from a cleared record, so a missing key reads
    // back as empty.
    if (text[0] == '\0') return;
    char piece[kPieceMax + 1];
    std::snprintf(piece, sizeof piece, " %s=%.*s", key, static_cast<int>(fieldSize), text);
    appendPiece(buffer, size, used, piece);
}

void addAssignNumHex(char* buffer, size_t size, size_t* used, const char* key, int32_t value) {
    // Zero is left out because a missing key reads back as 0. A negative value is written as its
    // 32-bit pattern, -1 as 0xffffffff, which scanNum turns back into -1.
    if (value == 0) return;
    char piece[kPieceMax + 1];
    std::snprintf(piece, sizeof piece, " %s=0x%x", key, static_cast<unsigned>(value));
    appendPiece(buffer, size, used, piece);
}

// ---- display -----------------------------------------------------------------------

void printClear(const char* text, size_t fieldSize) {
    // Stops at the field's end even without a terminator. Unprintable bytes are shown as "?" so
    // that they can't disturb the console; the unsigned char is needed because isprint is
    // undefined for negative values.
    for (size_t i = 0; i < fieldSize && text[i] != '\0'; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        std::putchar(std::isprint(ch) ? ch : '?');
    }
}

void printParamString(const char* label, const char* text, size_t fieldSize) {
    // Empty fields get no line at all, whereas printParamNum prints zeros too.
    if (text[0] == '\0') return;
    std::printf("%-*s: ", kLabelWidth, label);
    printClear(text, fieldSize);
    std::printf(" \n");
}

// The format goes straight to printf, so it must hold exactly one conversion for an int.
void printParamNum(const char* label, const char* format, int32_t value) {
    std::printf("%-*s: ", kLabelWidth, label);
    std::printf(format, value);
    std::printf(" \n");
}

// Shows the values in effect: an empty text or a number not above 0 is replaced by its default for
// display. The record itself is not changed.
void printUSBDescriptor(const BOOT_PARAMS_EXT& r) {
    std::printf("%-*s: ", kLabelWidth, "iManufacturer (d1)");
    printClear(r.d1[0] ? r.d1 : USB_DEFAULT_MANUFACTURER, sizeof r.d1);
    std::printf(" \n");
    std::printf("%-*s: ", kLabelWidth, "iProduct (d2)");
    printClear(r.d2[0] ? r.d2 : USB_DEFAULT_PRODUCT, sizeof r.d2);
    std::printf(" \n");
    std::printf("%-*s: 0x%4x \n", kLabelWidth, "idVendorID (d3)",
                static_cast<unsigned>(r.d3 > 0 ? r.d3 : USB_DEFAULT_VENDOR_ID));
    std::printf("%-*s: 0x%04x \n", kLabelWidth, "idProductID (d4)",
                static_cast<unsigned>(r.d4 > 0 ? r.d4 : USB_DEFAULT_PRODUCT_ID));
}

// Copies a text into a field of `size` bytes, cut to size - 1 and terminated.
void copyBounded(char* field, size_t size, const char* text) {
    // The field size must be at least 1, since size - 1 would wrap at 0. Bytes behind the
    // terminator keep their old content; callers that want them cleared use memset first.
    size_t n = strnlen(text, size - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// Takes the size from the array type, so a call with a plain pointer doesn't compile instead of
// using a wrong size.
template <size_t N>
void copyText(char (&field)[N], const char* text) {
    copyBounded(field, N, text);
}

}  // namespace

// ZENBY_bootStructToString compares its buffer with this pointer to choose the size limit, so the
// block behind it must hold BOOT_LINE_SIZE + 1 bytes.
char* sysBootLine = bootLineArea;

// ---- parser ---------------------------------------------------------------------------

const char* ZENBY_bootStringToStructAdd(const char* text, BOOT_PARAMS_EXT* r) {
    // Fields not named in the text keep what the record held before; that is the difference from
    // ZENBY_bootStringToStruct. An early return leaves the fields read so far in place and points
    // at the part that didn't match.
    const char* p = text;
    getWord(&p, r->bootDev, sizeof r->bootDev, "(");
    if (!getConst(&p, "(")) return p;
    if (!scanNum(&p, &r->unitNum)) return p;
    if (!getConst(&p, ",")) return p;
    if (!scanNum(&p, &r->procNum)) return p;
    if (!getConst(&p, ")")) return p;

    // host:file, when the next word holds a ":"; a word with "=" before its first ":"
    // is a key (an address with its mask), never a host name.
    const char* q = p;
    // The word is read through q, so p stays in front of it if it turns out to be a key. For
    // "host:file" the colon is at 4 with no "=" before it, giving host "host" and file "file"; in
    // "e=1:2" the "=" comes first and the word is left to the key loop.
    char word[180];
    getWord(&q, word, sizeof word, "");
    const char* colon = std::strchr(word, ':');
    if (colon != nullptr && std::memchr(word, '=', static_cast<size_t>(colon - word)) == nullptr) {
        size_t hostLen = static_cast<size_t>(colon - word);
        // An over-long host name is cut to leave room for the terminator; the file name still
        // starts right behind the colon.
        if (hostLen > sizeof r->hostName - 1) hostLen = sizeof r->hostName - 1;
        std::memcpy(r->hostName, word, hostLen);
        r->hostName[hostLen] = '\0';
        copyText(r->bootFile, colon + 1);
        p = q;
    }

    // Each pass takes one assignment, in whatever order the line has them; a key given twice keeps
    // its last value.
    for (;;) {
        skipSpace(&p);
        if (*p == '\0') break;
        // The order of these tests matters, because getAssign consumes a matching key even without
        // "=". If "e" were tried before "ead", it would eat the first letter of "ead=" and leave
        // "ad=", which no key matches. The same holds for "fn" before "f" and "usr" before "u".
        if (getAssign(&p, "ead", r->ead, sizeof r->ead) ||
            getAssign(&p, "e", r->ead, sizeof r->ead) ||
            getAssign(&p, "bad", r->bad, sizeof r->bad) ||
            getAssign(&p, "b", r->bad, sizeof r->bad) ||
            getAssign(&p, "had", r->had, sizeof r->had) ||
            getAssign(&p, "h", r->had, sizeof r->had) ||
            getAssign(&p, "gad", r->gad, sizeof r->gad) ||
            getAssign(&p, "g", r->gad, sizeof r->gad) ||
            getAssign(&p, "usr", r->usr, sizeof r->usr) ||
            getAssign(&p, "u", r->usr, sizeof r->usr) ||
            getAssign(&p, "pw", r->passwd, sizeof r->passwd) ||
            getAssign(&p, "o", r->other, sizeof r->other) ||
            getAssign(&p, "tn", r->targetName, sizeof r->targetName) ||
            getAssign(&p, "hn", r->hostName, sizeof r->hostName) ||
            getAssign(&p, "fn", r->bootFile, sizeof r->bootFile) ||
            getAssign(&p, "s", r->startupScript, sizeof r->startupScript) ||
            getAssignNum(&p, "n", &r->procNum) ||
            getAssignNum(&p, "f", &r->flags) ||
            getAssignNum(&p, "c", &r->c) ||
            getAssign(&p, "r1", r->r1, sizeof r->r1) ||
            getAssign(&p, "r2", r->r2, sizeof r->r2) ||
            getAssignNum(&p, "r3", &r->r3) ||
            getAssignNum(&p, "r4", &r->r4) ||
            getAssign(&p, "d1", r->d1, sizeof r->d1) ||
            getAssign(&p, "d2", r->d2, sizeof r->d2) ||
            getAssignNum(&p, "d3", &r->d3) ||
            getAssignNum(&p, "d4", &r->d4))
            continue;
        break;
    }
    return p;
}

const char* ZENBY_bootStringToStruct(const char* text, BOOT_PARAMS_EXT* record) {
    // Clearing first gives every missing key the value empty or 0, which the formatter relies on
    // when it leaves such fields out.
    std::memset(record, 0, sizeof *record);
    return ZENBY_bootStringToStructAdd(text, record);
}

void mybootParamsErrorPrint(const char* text, const char* failingPosition) {
    // failingPosition must point into text. The column is used as the width of "%*c", which pads
    // on the left: a failure at offset 12 gives width 13 and puts the "^" under the thirteenth
    // character.
    int column = static_cast<int>(failingPosition - text) + 1;
    std::printf("\nError in boot line:\n%s\n%*c\n", text, column, '^');
    std::printf("pError size = %d\n\r", static_cast<int>(std::strlen(failingPosition)));
    std::printf("bootString size = %d\n\r", static_cast<int>(std::strlen(text)));
}

// After -1 the record is not empty: it holds the fields read before the failing place.
int ZENBY_usrBootLineCrack(const char* text, BOOT_PARAMS_EXT* record) {
    const char* end = ZENBY_bootStringToStruct(text, record);
    if (*end != '\0') {
        mybootParamsErrorPrint(text, end);
        return -1;
    }
    return 0;
}

// ---- formatter ---------------------------------------------------------------------

int32_t bootDefaultFlagsForModel(int model) {
    switch (model) {
    case 0: return 0x200;
    case 1: return 0x200;
    case 2: return 0x2200;
    case 3: return 0;
    default: return 0x300;
    }
}

int ZENBY_SetBootFlagsToConfigurationSettings(BOOT_PARAMS_EXT* r) {
    // The model is a part of the capabilities word, so changing "c" in the editor also changes
    // what happens here.
    int model = r->c & CAP_MODEL_MASK;
    // On a model change the old flags are dropped as a whole. Otherwise they stay, apart from the
    // bits the model forces below.
    if (bChangingModel) r->flags = bootDefaultFlagsForModel(model);
    // Models 0 to 3 also fix the boot device, so a device name typed by the user is overwritten.
    // Models 1 and 2 get "usbEnd"; models 0 and 3 get it only with BOOT_FLAG_USB_NETWORK set, else
    // "motfec". Other models keep their device name.
    switch (model) {
    case 0:
    case 1:
        r->flags |= BOOT_FLAG_USB_DEVICE;
        r->flags &= ~BOOT_FLAG_USB_SECOND_PORT;
        std::memset(r->bootDev, 0, sizeof r->bootDev);
        if (model == 1 || (r->flags & BOOT_FLAG_USB_NETWORK))
            copyText(r->bootDev, "usbEnd");
        else
            copyText(r->bootDev, "motfec");
        break;
    case 2:
        r->flags |= BOOT_FLAG_USB_SECOND_PORT;
        copyText(r->bootDev, "usbEnd");
        break;
    case 3:
        r->flags &= ~(BOOT_FLAG_USB_SECOND_PORT | BOOT_FLAG_USB_DEVICE);
        copyText(r->bootDev, (r->flags & BOOT_FLAG_USB_NETWORK) ? "usbEnd" : "motfec");
        break;
    default:
        r->flags |= 0x300;
        break;
    }
    return 0;
}

int bootStructFormat(char* buffer, size_t size, const BOOT_PARAMS_EXT* r) {
    if (size == 0) return 0;
    char head[kHeadMax + 1];
    // The ":" is written even if only one of the two names is set, since the parser recognises the
    // pair by it: "motfec(0,0)host:" reads back as a host with an empty file name.
    if (r->hostName[0] != '\0' || r->bootFile[0] != '\0')
        std::snprintf(head, sizeof head, "%.*s(%d,%d)%.*s:%.*s", static_cast<int>(sizeof r->bootDev),
                      r->bootDev, r->unitNum, r->procNum, static_cast<int>(sizeof r->hostName),
                      r->hostName, static_cast<int>(sizeof r->bootFile), r->bootFile);
    else
        std::snprintf(head, sizeof head, "%.*s(%d,%d)", static_cast<int>(sizeof r->bootDev),
                      r->bootDev, r->unitNum, r->procNum);
    // This may cut the head to a small buffer, so the length in use is measured from the buffer
    // and not from head.
    std::snprintf(buffer, size, "%s", head);
    size_t used = std::strlen(buffer);

    addAssignString(buffer, size, &used, "e", r->ead, sizeof r->ead);
    addAssignString(buffer, size, &used, "b", r->bad, sizeof r->bad);
    addAssignString(buffer, size, &used, "h", r->had, sizeof r->had);
    addAssignString(buffer, size, &used, "g", r->gad, sizeof r->gad);
    addAssignString(buffer, size, &used, "u", r->usr, sizeof r->usr);
    addAssignString(buffer, size, &used, "pw", r->passwd, sizeof r->passwd);
    if (r->flags != 0) {
        char piece[kPieceMax + 1];
        uint32_t f = static_cast<uint32_t>(r->flags);
        // Values below 8 look the same in decimal and hex, so they go without the prefix: 5 gives
        // "f=5", 512 gives "f=0x200". scanNum reads both forms.
        if (f < 8)
            std::snprintf(piece, sizeof piece, " %s=%u", "f", f);
        else
            std::snprintf(piece, sizeof piece, " %s=0x%x", "f", f);
        appendPiece(buffer, size, &used, piece);
    }
    addAssignString(buffer, size, &used, "tn", r->targetName, sizeof r->targetName);
    addAssignString(buffer, size, &used, "s", r->startupScript, sizeof r->startupScript);
    addAssignString(buffer, size, &used, "o", r->other, sizeof r->other);
    addAssignNumHex(buffer, size, &used, "c", r->c);
    addAssignString(buffer, size, &used, "r1", r->r1, sizeof r->r1);
    addAssignString(buffer, size, &used, "r2", r->r2, sizeof r->r2);
    addAssignNumHex(buffer, size, &used, "r3", r->r3);
    addAssignNumHex(buffer, size, &used, "r4", r->r4);
    addAssignString(buffer, size, &used, "d1", r->d1, sizeof r->d1);
    addAssignString(buffer, size, &used, "d2", r->d2, sizeof r->d2);
    addAssignNumHex(buffer, size, &used, "d3", r->d3);
    addAssignNumHex(buffer, size, &used, "d4", r->d4);
    return 0;
}

void bootCopyToKernelParams(const BOOT_PARAMS_EXT* record) {
    // The copy takes the leading bytes of the extended record, so its first fields must be laid
    // out as in the kernel's BOOT_PARAMS. This check covers the size only; the order of the fields
    // must be kept by hand. The extra fields do not reach the kernel.
    static_assert(sizeof(BOOT_PARAMS) == BOOT_PARAMS_BASE_SIZE);
    std::memcpy(&sysBootParams, record, BOOT_PARAMS_BASE_SIZE);
}

int ZENBY_bootStructToString(char* buffer, BOOT_PARAMS_EXT* r) {
    // The bit works for one call: it spares the flags and device from the model's settings and is
    // removed before formatting, so it never gets into the stored line. The caller's record is
    // changed in either branch.
    if (static_cast<uint32_t>(r->r3) & R3_KEEP_FLAGS)
        r->r3 = static_cast<int32_t>(static_cast<uint32_t>(r->r3) & ~R3_KEEP_FLAGS);
    else
        ZENBY_SetBootFlagsToConfigurationSettings(r);
    // Both copies are made after the flags are settled, so they agree with the text. memmove
    // allows the caller to pass ZENBY_sysBootParams itself.
    std::memmove(&ZENBY_sysBootParams, r, sizeof *r);
    bootCopyToKernelParams(r);
    // sysBootLine itself is only the bootloader's 256-byte block.
    bootStructFormat(buffer, buffer == sysBootLine ? BOOT_LINE_SIZE + 1 : BOOT_LINE_BUF_SIZE, r);
    // strncpy fills the rest of the block with zeros, so nothing of a longer old line remains. It
    // writes no terminator when the text fills the block, which is why the last byte is set below.
    // If the caller passed sysBootLine, the text is already there.
    if (sysBootLine != buffer) std::strncpy(sysBootLine, buffer, BOOT_LINE_SIZE);
    sysBootLine[BOOT_LINE_SIZE - 1] = '\0';
    return 0;
}

// ---- show --------------------------------------------------------------------------

void ZENBY_bootParamsShow(const char* text) {
    if (text == nullptr) {
        std::printf("No boot parameter string specified.\n");
        return;
    }
    // Works from the given text, not from ZENBY_sysBootParams, so a line can be looked at without
    // taking effect. If it doesn't parse to its end, only the error is printed.
    BOOT_PARAMS_EXT r;
    const char* end = ZENBY_bootStringToStruct(text, &r);
    if (*end != '\0') {
        mybootParamsErrorPrint(text, end);
        return;
    }
    std::printf("\n");
    printParamString("boot device", r.bootDev, sizeof r.bootDev);
    printParamNum("unit number", "%d", r.unitNum);
    printParamNum("processor number", "%d", r.procNum);
    printParamString("host name", r.hostName, sizeof r.hostName);
    printParamString("file name", r.bootFile, sizeof r.bootFile);
    printParamString("inet on ethernet (e)", r.ead, sizeof r.ead);
    printParamString("inet on backplane (b)", r.bad, sizeof r.bad);
    printParamString("host inet (h)", r.had, sizeof r.had);
    printParamString("gateway inet (g)", r.gad, sizeof r.gad);
    printParamString("user (u)", r.usr, sizeof r.usr);
    // The boot host's password is a secret: never shown.
    printParamNum("flags (f)", "0x%x", r.flags);
    printParamString("target name (tn)", r.targetName, sizeof r.targetName);
    printParamString("startup script (s)", r.startupScript, sizeof r.startupScript);
    printParamString("serial number (o)", r.other, sizeof r.other);
    printParamNum("capabilities (c)", "0x%x", r.c);
    printParamString("reserved1 (r1)", r.r1, sizeof r.r1);
    printParamString("reserved2 (r2)", r.r2, sizeof r.r2);
    printParamNum("reserved3 (r3)", "0x%x", r.r3);
    printParamNum("reserved4 (r4)", "0x%x", r.r4);
    printUSBDescriptor(r);
    std::printf("\n");
}

// ---- editor ------------------------------------------------------------------------

namespace {

// Results of promptRead. The field prompts handle the too-long case themselves by asking again, so
// the editor loop has to deal with end of input, back and 0.
constexpr int kPromptEnd = -99;
constexpr int kPromptTooLong = -98;
constexpr int kPromptBack = -1;
constexpr int kPromptEmpty = 1;
constexpr int kPromptText = 0;

// One input line, blanks trimmed, into `out` (maxLen bytes). -99 end of input, -98
// longer than maxLen - 2 characters (the rest of the line is discarded), -1 for "-",
// 1 for an empty line, 0 for a text.
int promptRead(char* out, size_t maxLen) {
    std::string line;
    int ch;
    bool any = false;
    std::fflush(stdout);
    while ((ch = std::getchar()) != EOF) {
        any = true;
        if (ch == '\n') break;
        if (ch != '\r') line.push_back(static_cast<char>(ch));
    }
    if (!any) {
        // Clears the end-of-file state so that stdin can be read again after ^D. Input that ends
        // without a newline still counts as a line.
        std::clearerr(stdin);
        return kPromptEnd;
    }
    size_t b = line.find_first_not_of(" \t");
    // A line of blanks counts as empty. Otherwise the text between the outer blanks is kept: for "
    // ab " b is 2 and the last position 3, so 3 - 2 + 1 = 2 characters remain.
    if (b == std::string::npos) line.clear();
    else line = line.substr(b, line.find_last_not_of(" \t") - b + 1);
    // maxLen must be at least 2, or the subtraction wraps. A 20-byte field takes up to 18
    // characters. On this return out is not written.
    if (line.size() > maxLen - 2) return kPromptTooLong;
    std::snprintf(out, maxLen, "%s", line.c_str());
    if (line == "-") return kPromptBack;
    return line.empty() ? kPromptEmpty : kPromptText;
}

void promptLabel(const char* label) { std::printf("%-*s: ", kLabelWidth, label); }

// Returns -99 end of input, -1 go back, 0 next field.
int promptParamString(const char* label, char* field, size_t size) {
    for (;;) {
        promptLabel(label);
        printClear(field, size);
        if (field[0] != '\0') std::printf(" ");
        char in[BOOT_LINE_BUF_SIZE];
        // The limit is the smaller of field and buffer, so an accepted text fits both.
        int rc = promptRead(in, size < sizeof in ? size : sizeof in);
        if (rc == kPromptEnd || rc == kPromptBack) return rc;
        if (rc == kPromptTooLong) {
            std::printf("too big - maximum field width = %d.\n", static_cast<int>(size) - 2);
            continue;
        }
        // An empty answer keeps the current value; "." below is the way to clear it. A lone "." or
        // "-" can therefore not be entered as a value.
        if (rc == kPromptEmpty) return 0;
        if (std::strcmp(in, ".") == 0) std::memset(field, 0, size);
        else copyBounded(field, size, in);
        return 0;
    }
}

int promptParamNum(const char* label, int32_t* value, bool hex) {
    for (;;) {
        promptLabel(label);
        if (hex) std::printf("0x%x ", static_cast<unsigned>(*value));
        else std::printf("%d ", *value);
        char in[64];
        int rc = promptRead(in, sizeof in);
        if (rc == kPromptEnd || rc == kPromptBack) return rc;
        if (rc == kPromptTooLong) {
            std::printf("too big - maximum field width = %d.\n", static_cast<int>(sizeof in) - 2);
            continue;
        }
        if (rc == kPromptEmpty) return 0;
        if (std::strcmp(in, ".") == 0) { *value = 0; return 0; }
        const char* p = in;
        int32_t v;
        bool ok;
        // In a hex field digits without a prefix are hex too: "200" gives 0x200, which is 512.
        // With "0x", and in decimal fields, scanNum reads the number, so a decimal field also
        // accepts "0x10" as 16.
        if (hex && !(p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) {
            char* end;
            unsigned long u = std::strtoul(in, &end, 16);
            ok = end != in && *end == '\0';
            v = static_cast<int32_t>(u);
            p = end;
        } else {
            ok = scanNum(&p, &v) && *p == '\0';
        }
        if (!ok) {
            std::printf("invalid number.\n");
            continue;
        }
        *value = v;
        return 0;
    }
}

// The device name immediately followed by the unit number ("motfec0"); input is cut at
// the first digit or "=": before it the name, digits after it the unit.
int promptParamBootDevice(BOOT_PARAMS_EXT* r) {
    for (;;) {
        promptLabel("boot device");
        printClear(r->bootDev, sizeof r->bootDev);
        std::printf("%d ", r->unitNum);
        // The 16 bytes beyond the name leave room for the unit number's digits. Passing promptRead
        // therefore doesn't prove that the name fits, and its length is tested again below.
        char in[sizeof r->bootDev + 16];
        int rc = promptRead(in, sizeof in);
        if (rc == kPromptEnd || rc == kPromptBack) return rc;
        if (rc == kPromptTooLong) {
            std::printf("too big - maximum field width = %d.\n",
                        static_cast<int>(sizeof r->bootDev) - 2);
            continue;
        }
        if (rc == kPromptEmpty) return 0;
        if (std::strcmp(in, ".") == 0) {
            std::memset(r->bootDev, 0, sizeof r->bootDev);
            r->unitNum = 0;
            return 0;
        }
        // For "motfec0" cut is 6: the name is the first 6 characters and the unit is read from
        // "0". With no digit, or an "=" first, the whole input becomes the name and the unit
        // number stays as it was.
        size_t cut = std::strcspn(in, "0123456789=");
        if (in[cut] == '=' || in[cut] == '\0') {
            if (std::strlen(in) > sizeof r->bootDev - 2) {
                std::printf("too big - maximum field width = %d.\n",
                            static_cast<int>(sizeof r->bootDev) - 2);
                continue;
            }
            copyText(r->bootDev, in);
            return 0;
        }
        const char* p = in + cut;
        int32_t unit;
        // The digits must run to the end of the input, so "motfec0x" is refused and asked again.
        // Nothing in the record has changed at this point.
        if (!scanNum(&p, &unit) || *p != '\0') {
            std::printf("invalid unit number.\n");
            continue;
        }
        if (cut > sizeof r->bootDev - 2) {
            std::printf("too big - maximum field width = %d.\n",
                        static_cast<int>(sizeof r->bootDev) - 2);
            continue;
        }
        std::memset(r->bootDev, 0, sizeof r->bootDev);
        std::memcpy(r->bootDev, in, cut);
        r->unitNum = unit;
        return 0;
    }
}

}  // namespace

void ZENBY_bootParamsPrompt(char* text) {
    BOOT_PARAMS_EXT r;
    // The parser's result is not looked at: editing a faulty line starts with the fields read
    // before the fault, the rest being empty or 0.
    ZENBY_bootStringToStruct(text, &r);
    bChangingModel = 0;
    // Taken before the first prompt, to be compared with the hook's answer after the last one.
    const int modelBefore = bootParamsHwModelGet ? bootParamsHwModelGet() : -1;
    std::printf("\n'.' = clear field;  '-' = go to previous field;  ^D = quit\n\n");

    constexpr int kFields = 23;
    int i = 0;
    // The field number drives the loop: an answer moves on by one, "-" goes back by one, and at
    // the first field "-" just asks it again.
    while (i < kFields) {
        int rc = 0;
        switch (i) {
        case 0: rc = promptParamBootDevice(&r); break;
        case 1: rc = promptParamNum("processor number", &r.procNum, false); break;
        case 2: rc = promptParamString("host name", r.hostName, sizeof r.hostName); break;
        case 3: rc = promptParamString("file name", r.bootFile, sizeof r.bootFile); break;
        case 4: rc = promptParamString("inet on ethernet (e)", r.ead, sizeof r.ead); break;
        case 5: rc = promptParamString("inet on backplane (b)", r.bad, sizeof r.bad); break;
        case 6: rc = promptParamString("host inet (h)", r.had, sizeof r.had); break;
        case 7: rc = promptParamString("gateway inet (g)", r.gad, sizeof r.gad); break;
        case 8: rc = promptParamString("user (u)", r.usr, sizeof r.usr); break;
        // Handled here and not by promptParamString because that would print the current value.
        // The answers mean the same: empty keeps the password and "." clears it. The break at the
        // end of the inner loop leaves that loop, the next one the switch.
        case 9: {
            // The current password is not echoed back.
            for (;;) {
                promptLabel("ftp password (pw) (blank = use rsh)");
                char in[sizeof r.passwd];
                rc = promptRead(in, sizeof in);
                if (rc == kPromptTooLong) {
                    std::printf("too big - maximum field width = %d.\n",
                                static_cast<int>(sizeof r.passwd) - 2);
                    continue;
                }
                if (rc == kPromptText) {
                    if (std::strcmp(in, ".") == 0) std::memset(r.passwd, 0, sizeof r.passwd);
                    else copyText(r.passwd, in);
                }
                if (rc == kPromptText || rc == kPromptEmpty) rc = 0;
                break;
            }
            break;
        }
        case 10: rc = promptParamNum("flags (f)", &r.flags, true); break;
        case 11: rc = promptParamString("target name (tn)", r.targetName, sizeof r.targetName); break;
        case 12: rc = promptParamString("startup script (s)", r.startupScript, sizeof r.startupScript); break;
        case 13: rc = promptParamString("serial number (o)", r.other, sizeof r.other); break;
        case 14: rc = promptParamNum("capabilities (c)", &r.c, true); break;
        case 15: rc = promptParamString("reserved1 (r1)", r.r1, sizeof r.r1); break;
        case 16: rc = promptParamString("reserved2 (r2)", r.r2, sizeof r.r2); break;
        case 17: rc = promptParamNum("reserved3 (r3)", &r.r3, true); break;
        case 18: rc = promptParamNum("reserved4 (r4)", &r.r4, true); break;
        case 19: rc = promptParamString("iManufacturer (d1)", r.d1, sizeof r.d1); break;
        case 20: rc = promptParamString("iProduct (d2)", r.d2, sizeof r.d2); break;
        case 21: rc = promptParamNum("idVendorID (d3)", &r.d3, true); break;
        case 22: rc = promptParamNum("idProductID (d4)", &r.d4, true); break;
        default: break;
        }
        // ^D ends the questions but doesn't undo anything: the answers given so far are still
        // written back below.
        if (rc == kPromptEnd) break;
        if (rc == kPromptBack) { if (i > 0) --i; continue; }
        ++i;
    }
    std::printf("\n");
    // Must be set before the write-back, which reads it to decide whether the flags start from the
    // new model's defaults.
    if (bootParamsHwModelGet && bootParamsHwModelGet() != modelBefore) bChangingModel = 1;
    // Formats into the caller's text, which must hold BOOT_LINE_BUF_SIZE bytes unless it is
    // sysBootLine itself, and also updates the global records and the boot line.
    ZENBY_bootStructToString(text, &r);
    // Cleared again so that a later write-back keeps the user's flags.
    bChangingModel = 0;
}
