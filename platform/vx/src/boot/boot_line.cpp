// The kernel's boot-line library: text to record, record to text, and the display.
#include <bootLib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

BOOT_PARAMS sysBootParams;

namespace {

constexpr int kLabelWidth = 21;

void skipSpace(char** pp) {
    while (**pp == ' ' || **pp == '\t') ++*pp;
}

// Copies a word ending at the end, a blank, a tab or a character of `stops` into a
// field of `width` bytes; the rest of an over-long word is passed over (the value is
// cut, never the field overrun).
void getWord(char** pp, char* field, size_t width, const char* stops) {
    skipSpace(pp);
    char* p = *pp;
    size_t n = 0;
    while (*p != '\0' && *p != ' ' && *p != '\t' && std::strchr(stops, *p) == nullptr) {
        if (n + 1 < width) field[n++] = *p;
        ++p;
    }
    field[n] = '\0';
    *pp = p;
}

// Matches a constant without regard to case and consumes it, only on a whole match.
bool getConst(char** pp, const char* constant) {
    char* p = *pp;
    for (; *constant != '\0'; ++constant, ++p) {
        if (std::tolower(static_cast<unsigned char>(*p)) !=
            std::tolower(static_cast<unsigned char>(*constant)))
            return false;
    }
    *pp = p;
    return true;
}

// key=value. A key that matches without "=" after it stays consumed, and the caller
// goes on with the next keys from there, as the kernel has always parsed.
bool getAssign(char** pp, const char* key, char* field, size_t width) {
    skipSpace(pp);
    if (!getConst(pp, key)) return false;
    skipSpace(pp);
    if (!getConst(pp, "=")) return false;
    getWord(pp, field, width, "");
    return true;
}

// key=number: the whole value word must be the number. On a bad number *ok is false
// and *pp stays at the value.
bool getAssignNum(char** pp, const char* key, int* value, bool* ok) {
    skipSpace(pp);
    if (!getConst(pp, key)) return false;
    skipSpace(pp);
    if (!getConst(pp, "=")) return false;
    skipSpace(pp);
    char* p = *pp;
    int v = 0;
    if (bootScanNum(&p, &v, FALSE) != OK || (*p != '\0' && *p != ' ' && *p != '\t')) {
        *ok = false;
        return false;
    }
    *value = v;
    *pp = p;
    return true;
}

std::string fieldText(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

#define FIELD(rec, f) fieldText((rec)->f, sizeof((rec)->f))

// Non-printing characters show as "?" so that a damaged line cannot drive the terminal.
void printClear(const std::string& text) {
    for (char c : text) std::putchar(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
}

void printParamString(const char* label, const std::string& text) {
    if (text.empty()) return;
    std::printf("%-*s: ", kLabelWidth, label);
    printClear(text);
    std::printf("\n");
}

void printParamNum(const char* label, const char* format, int value) {
    std::printf("%-*s: ", kLabelWidth, label);
    std::printf(format, value);
}

}  // namespace

STATUS bootScanNum(char** ppString, int* pValue, BOOL hex) {
    char* p = *ppString;
    bool negative = false;
    if (!hex && *p == '-') {
        negative = true;
        ++p;
    }
    int base = hex ? 16 : 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) {
        base = 16;
        p += 2;
    }
    uint64_t v = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        int d;
        unsigned char c = static_cast<unsigned char>(*p);
        if (std::isdigit(c)) d = c - '0';
        else if (base == 16 && std::isxdigit(c)) d = std::tolower(c) - 'a' + 10;
        else break;
        v = v * base + d;
        if (v > 0xFFFFFFFFull) return ERROR;
    }
    if (digits == 0) return ERROR;
    if (negative && v > 0x80000000ull) return ERROR;
    uint32_t bits = static_cast<uint32_t>(v);
    if (negative) bits = 0u - bits;
    *pValue = static_cast<int>(bits);
    *ppString = p;
    return OK;
}

char* bootStringToStruct(char* bootString, BOOT_PARAMS* bp) {
    std::memset(bp, 0, sizeof *bp);
    char* p = bootString;

    // A head cut short ends the parse; when it ends at the end of the text, the last
    // character is named, so that a truncated line does not read as a whole one.
    auto headFault = [&] { return (*p == '\0' && p > bootString) ? p - 1 : p; };
    getWord(&p, bp->bootDev, sizeof bp->bootDev, "(");
    if (*p == '\0' && p == bootString) return p;   // the empty line: an empty record
    if (!getConst(&p, "(")) return headFault();
    if (bootScanNum(&p, &bp->unitNum, FALSE) != OK) return headFault();
    if (!getConst(&p, ",")) return headFault();
    if (bootScanNum(&p, &bp->procNum, FALSE) != OK) return headFault();
    if (!getConst(&p, ")")) return headFault();

    // "host:file" when the next word has a colon before any "=": a first field such
    // as "e=10.0.0.2:ffffff00" is an address with its mask, not a host name.
    skipSpace(&p);
    size_t wordLen = std::strcspn(p, " \t");
    const char* colon = static_cast<const char*>(std::memchr(p, ':', wordLen));
    if (colon != nullptr && std::memchr(p, '=', static_cast<size_t>(colon - p)) == nullptr) {
        getWord(&p, bp->hostName, sizeof bp->hostName, ":");
        getConst(&p, ":");
        char* file = p;
        size_t n = std::strcspn(file, " \t");
        size_t keep = n < sizeof bp->bootFile - 1 ? n : sizeof bp->bootFile - 1;
        std::memcpy(bp->bootFile, file, keep);
        bp->bootFile[keep] = '\0';
        p = file + n;
    }

    for (;;) {
        skipSpace(&p);
        if (*p == '\0') return p;
        bool ok = true;
        if (getAssign(&p, "ead", bp->ead, sizeof bp->ead) ||
            getAssign(&p, "e", bp->ead, sizeof bp->ead) ||
            getAssign(&p, "bad", bp->bad, sizeof bp->bad) ||
            getAssign(&p, "b", bp->bad, sizeof bp->bad) ||
            getAssign(&p, "had", bp->had, sizeof bp->had) ||
            getAssign(&p, "h", bp->had, sizeof bp->had) ||
            getAssign(&p, "gad", bp->gad, sizeof bp->gad) ||
            getAssign(&p, "g", bp->gad, sizeof bp->gad) ||
            getAssign(&p, "usr", bp->usr, sizeof bp->usr) ||
            getAssign(&p, "u", bp->usr, sizeof bp->usr) ||
            getAssign(&p, "pw", bp->passwd, sizeof bp->passwd) ||
            getAssign(&p, "o", bp->other, sizeof bp->other) ||
            getAssign(&p, "tn", bp->targetName, sizeof bp->targetName) ||
            getAssign(&p, "hn", bp->hostName, sizeof bp->hostName) ||
            getAssign(&p, "fn", bp->bootFile, sizeof bp->bootFile) ||
            getAssign(&p, "s", bp->startupScript, sizeof bp->startupScript) ||
            (ok && getAssignNum(&p, "n", &bp->procNum, &ok)) ||
            (ok && getAssignNum(&p, "f", &bp->flags, &ok)))
            continue;
        return p;
    }
}

STATUS bootStructToString(char* paramString, BOOT_PARAMS* bp) {
    std::string host = FIELD(bp, hostName);
    std::string file = FIELD(bp, bootFile);
    std::string line = FIELD(bp, bootDev) + "(" + std::to_string(bp->unitNum) + "," +
                       std::to_string(bp->procNum) + ")";
    if (!host.empty() || !file.empty()) line += host + ":" + file;
    if (line.size() > BOOT_STRING_MAX) {
        paramString[0] = '\0';
        return ERROR;
    }

    char number[16];
    std::snprintf(number, sizeof number, (bp->flags >= 1 && bp->flags <= 7) ? "%d" : "0x%x",
                  bp->flags);
    const std::pair<const char*, std::string> fields[] = {
        {"e", FIELD(bp, ead)},        {"b", FIELD(bp, bad)},
        {"h", FIELD(bp, had)},        {"g", FIELD(bp, gad)},
        {"u", FIELD(bp, usr)},        {"pw", FIELD(bp, passwd)},
        {"f", bp->flags != 0 ? number : ""},
        {"tn", FIELD(bp, targetName)}, {"s", FIELD(bp, startupScript)},
        {"o", FIELD(bp, other)},
    };
    STATUS status = OK;
    for (const auto& [key, value] : fields) {
        if (value.empty()) continue;
        std::string piece = std::string(" ") + key + "=" + value;
        if (line.size() + piece.size() > BOOT_STRING_MAX) {
            status = ERROR;
            break;
        }
        line += piece;
    }
    std::memcpy(paramString, line.c_str(), line.size() + 1);
    return status;
}

void bootParamsErrorPrint(char* bootString, char* pError) {
    // The line is echoed with any password blanked out; the caret stays in place.
    std::string shown(bootString);
    for (size_t at = 0; (at = shown.find("pw=", at)) != std::string::npos; at += 3) {
        if (at > 0 && shown[at - 1] != ' ' && shown[at - 1] != '\t') continue;
        for (size_t i = at + 3; i < shown.size() && shown[i] != ' ' && shown[i] != '\t'; ++i)
            shown[i] = '*';
    }
    long column = pError - bootString;
    if (column < 0 || static_cast<size_t>(column) > shown.size()) column = static_cast<long>(shown.size());
    std::printf("\nError in boot line:\n%s\n%*c\n", shown.c_str(), static_cast<int>(column) + 1, '^');
}

void bootParamsShow(char* paramString) {
    if (paramString == nullptr) {
        std::printf("No boot parameter string specified.\n");
        return;
    }
    BOOT_PARAMS bp;
    char* end = bootStringToStruct(paramString, &bp);
    if (*end != '\0') {
        bootParamsErrorPrint(paramString, end);
        return;
    }
    std::printf("\n");
    printParamString("boot device", FIELD(&bp, bootDev));
    printParamNum("unit number", "%d \n", bp.unitNum);
    printParamNum("processor number", "%d \n", bp.procNum);
    printParamString("host name", FIELD(&bp, hostName));
    printParamString("file name", FIELD(&bp, bootFile));
    printParamString("inet on ethernet (e)", FIELD(&bp, ead));
    printParamString("inet on backplane (b)", FIELD(&bp, bad));
    printParamString("host inet (h)", FIELD(&bp, had));
    printParamString("gateway inet (g)", FIELD(&bp, gad));
    printParamString("user (u)", FIELD(&bp, usr));
    // The password is a secret of the boot host: only whether one is set is shown.
    printParamString("ftp password (pw)", bp.passwd[0] != '\0' ? "********" : "");
    printParamNum("flags (f)", "0x%x \n", bp.flags);
    printParamString("target name (tn)", FIELD(&bp, targetName));
    printParamString("startup script (s)", FIELD(&bp, startupScript));
    printParamString("other (o)", FIELD(&bp, other));
    std::printf("\n");
}
