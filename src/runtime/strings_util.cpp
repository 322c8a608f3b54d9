/*
 * Supplies text helpers for C strings, std::string and charstring: comparing, parsing numbers and
 * addresses, splitting, trimming and taking tag names apart. Work common to both string classes
 * sits in templates that the public overloads call. Functions that edit a string do so in place,
 * while those that build one return it or fill an output argument. The tag helpers at the end work
 * on names with dotted or slashed routes and trailing numbers.
 */
#include "runtime/strings_util.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

inline char lowerAZ(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool isEmpty(const char* s) { return !s || !*s; }

// Only the first characters of from and to are used, so the length never changes.
template <class Str>
void replaceAll(Str& s, const char* from, const char* to) {
    if (!from || !to) return;
    for (uint32_t i = 0; i < s.size(); ++i)
        if (s[i] == *from) s[i] = *to;
}

// Each delimiter ends a field, so "a,,b" split at "," gives "a", "" and "b". Empty text gives one
// empty field, while null text gives none. With respectQuotes, a delimiter after an odd number of
// quotes belongs to the field, and the quotes themselves are kept.
template <class List>
void split(List& out, const char* text, const char* delimiters, bool respectQuotes) {
    out.clear();
    if (!text) return;
    const char* delims = delimiters ? delimiters : "";
    std::string field;
    int quotes = 0;
    for (const char* p = text; *p; ++p) {
        if (*p && strchr(delims, *p) && !(respectQuotes && (quotes & 1))) {
            out.push_back(typename List::value_type(field.c_str()));
            field.clear();
            // Quotes are counted per field, so the next field starts outside quotes.
            quotes = 0;
            continue;
        }
        if (*p == '"') ++quotes;
        field += *p;
    }
    out.push_back(typename List::value_type(field.c_str()));
}

}  // namespace

// Positions count from 1, leaving 0 for "not found": 'b' in "abc" gives 2. The test on c is needed
// because strchr would find the terminator for 0.
int str_search(const char* text, char c) {
    if (isEmpty(text)) return 0;
    const char* hit = strchr(text, c);
    return (hit && c) ? static_cast<int>(hit - text) + 1 : 0;
}

int atoipaddr(const char* text, uint32_t* out) {
    if (!text || !out) return 0;
    uint32_t part[4] = {0, 0, 0, 0};
    int digits[4] = {0, 0, 0, 0};
    int n = 0;       // index of the current part
    int i = 0;
    for (; i < 15; ++i) {
        char c = text[i];
        if (c == 0) break;
        if (c >= '0' && c <= '9') {
            if (++digits[n] > 3) return 0;
            part[n] = part[n] * 10 + static_cast<uint32_t>(c - '0');
        } else if (c == '.') {
            if (++n > 3) return 0;
        } else {
            return 0;
        }
    }
    if (text[i] != 0 || i < 7 || n != 3) return 0;
    for (int k = 0; k < 4; ++k)
        if (digits[k] == 0 || part[k] > 255) return 0;
    *out = (part[0] << 24) | (part[1] << 16) | (part[2] << 8) | part[3];
    return 1;
}

int strncmpi(const char* a, const char* b, uint32_t n) {
    if (isEmpty(a) || isEmpty(b)) return (isEmpty(a) && !isEmpty(b)) ? -1 : 1;
    for (uint32_t i = 0; i < n; ++i) {
        // The cast to unsigned char is required, since tolower is undefined for negative values
        // other than EOF.
        int ca = static_cast<unsigned char>(tolower(static_cast<unsigned char>(a[i])));
        int cb = static_cast<unsigned char>(tolower(static_cast<unsigned char>(b[i])));
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

int stricmp(const char* a, const char* b) { return strncmpi(a, b, UINT32_MAX); }

// Folds A to Z alone, whatever the locale, unlike strncmpi. Two null pointers are equal, and null
// differs from an empty string.
int StringIEqual(const char* a, const char* b, uint32_t n) {
    if (!a || !b) return (!a && !b) ? 1 : 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (lowerAZ(a[i]) != lowerAZ(b[i])) return 0;
        // Both characters matched, so both strings end here; reading on would pass their
        // terminators.
        if (a[i] == 0) return 1;
    }
    return 1;
}

int StringIEqual(const char* a, const char* b) { return StringIEqual(a, b, UINT32_MAX); }

int StringIEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAZ(a[i]) != lowerAZ(b[i])) return 0;
    return 1;
}

int StringIEqual(const charstring& a, const charstring& b) {
    if (a.size() != b.size()) return 0;
    return StringIEqual(a.c_str(), b.c_str());
}

int StringEqual(const char* a, const char* b) {
    if (!a || !b) return (!a && !b) ? 1 : 0;
    return strcmp(a, b) == 0 ? 1 : 0;
}

void StringReplaceAll(std::string& s, const char* from, const char* to) { replaceAll(s, from, to); }
void StringReplaceAll(charstring& s, const char* from, const char* to) { replaceAll(s, from, to); }

// Reads digits until one does not fit the base, and sets end to that character: "12ab" in base 10
// gives 12 and stops at "a". Spaces and signs are not skipped, and too large a value wraps without
// notice.
unsigned long long StrToULL(const char* text, const char** end, int base) {
    if (!text) {
        if (end) *end = text;
        return 0;
    }
    const char* p = text;
    if (base == 0) {
        base = 10;
        // The prefix is recognised only for base 0 and with something after it. "0x1F" gives 31,
        // "0x" gives 0 and stops at "x", and "010" is decimal 10, not octal.
        if (strlen(text) >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            p += 2;
        }
    }
    unsigned long long v = 0;
    for (;; ++p) {
        int d;
        char c = *p;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
        else break;
        if (d >= base) break;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    if (end) *end = p;
    return v;
}

// Digits alone pass, so "-5" and empty text give 0. The value may still be too large for an
// integer type.
int IsIntegerString(const char* text) {
    if (isEmpty(text)) return 0;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

char* ToLower(char* text) {
    if (text)
        for (char* p = text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

std::string& ToLower(std::string& s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

charstring& ToLower(charstring& s) {
    ToLower(s.base());
    return s;
}

void StringSplit(std::vector<std::string>& out, const char* text, const char* delimiters,
                 bool respectQuotes) {
    split(out, text, delimiters, respectQuotes);
}

void StringSplit(std::vector<charstring>& out, const char* text, const char* delimiters,
                 bool respectQuotes) {
    split(out, text, delimiters, respectQuotes);
}

charstring StringPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The measuring call uses up ap, so the second pass needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    charstring s;
    if (n > 0) {
        s.resize(static_cast<uint32_t>(n));
        // The size passed is one more than the text because vsnprintf counts the terminator.
        vsnprintf(s.base(), static_cast<size_t>(n) + 1, format, ap2);
    }
    va_end(ap2);
    return s;
}

void StringTrim(charstring& s, const char* chars) {
    if (!chars) return;
    int first = s.find_first_not_of(chars);
    if (first < 0) {
        s.clear();
        return;
    }
    // The scan back cannot pass first, whose character is known to be kept. Trimming spaces from "
    // ab " gives first 1 and last 3, hence "ab".
    uint32_t last = s.size();
    while (last > static_cast<uint32_t>(first) && strchr(chars, s[last - 1])) --last;
    charstring kept = s.substr(static_cast<uint32_t>(first), static_cast<int>(last) - first);
    s = kept;
}

// Removes the characters everywhere, not just at the ends: "a-b-" without "-" is "ab".
void StringStrip(charstring& s, const char* chars) {
    if (!chars) return;
    charstring kept;
    for (uint32_t i = 0; i < s.size(); ++i)
        if (!strchr(chars, s[i])) kept += s[i];
    s = kept;
}

charstring PrependRoute(const charstring& first, const charstring& second) {
    if (second.empty()) return first;
    return first + "." + second;
}

// Cuts at the first "." or "/", but a name starting with "/" is cut only at a ".". "a.b.c" gives
// "a" and "b.c", "a/b" gives "a" and "/b", and "/x/y.z" gives "/x/y" and "z". Without a cut it
// returns 0 and leaves both outputs alone.
int SplitTagNameRoute(const charstring& text, charstring& tag, charstring& route) {
    const bool rooted = !text.empty() && text[0] == '/';
    int at = rooted ? text.find(".") : text.find_first_of("./");
    if (at < 0) return 0;
    // Only a leading "." gets here, as a leading "/" takes the rooted search. ".b" gives tag "."
    // and route "b".
    if (at == 0) {
        tag = ".";
        route = text.substr(1);
        return 1;
    }
    tag = text.substr(0, at);
    route = text.substr(static_cast<uint32_t>(text[static_cast<size_t>(at)] == '.' ? at + 1 : at));
    return 1;
}

// Turns a trailing number counted from 1 into an index from 0: "Tag12" gives "Tag" and 11. A name
// without a number gives 0, the same as "Tag1".
void SplitTagNameIndex(const charstring& text, charstring& name, int& index) {
    uint32_t end = text.size();
    uint32_t start = end;
    while (start > 0 && isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    if (start == end) {
        name = text;
        index = 0;
        return;
    }
    name = text.substr(0, static_cast<int>(start));
    index = atoi(text.c_str() + start) - 1;
}

charstring IncrementTagIndex(const charstring& text, int step) {
    uint32_t end = text.size();
    uint32_t start = end;
    // The first character never counts as part of the number.
    while (start > 1 && isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    // A name without a number counts as 1, so "Tag" with step 1 becomes "Tag2". Leading zeros are
    // lost: "Tag007" becomes "Tag8".
    int n = 1;
    if (start < end) n = atoi(text.c_str() + start);
    charstring prefix = text.substr(0, static_cast<int>(start));
    return StringPrintf("%s%d", prefix.c_str(), n + step);
}

uint32_t CopyBytes(uint32_t n, void* destination, const void* source) {
    // memmove allows the two areas to overlap. The result is n even when a null pointer prevented
    // the copy.
    if (n && destination && source) memmove(destination, source, n);
    return n;
}
