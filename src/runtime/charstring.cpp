/*
 * Keeps a text in the inline buffer until it outgrows it, then in a heap block that is replaced
 * only by a larger one; a null mem_ means the inline buffer is in use. assign, append and resize
 * ask reserve for room and then check what they really got, so a failed allocation shortens the
 * text instead of reporting an error. assign empties the text before copying, so public methods
 * whose source may lie in the same string copy it to a temporary first.
 */
#include "runtime/charstring.h"

#include <cstdlib>
#include <cstring>

// Returns a block only when both allocations succeed, so a non-null result has a text buffer. The
// buffer is uninitialised, without even a terminator.
charstring_memory* charstring::Alloc(uint32_t capacity) {
    auto* mem = static_cast<charstring_memory*>(malloc(sizeof(charstring_memory)));
    if (!mem) return nullptr;
    mem->text = static_cast<char*>(malloc(capacity));
    if (!mem->text) {
        free(mem);
        return nullptr;
    }
    mem->capacity = capacity;
    return mem;
}

void charstring::Free(charstring_memory* mem) {
    if (!mem) return;
    free(mem->text);
    free(mem);
}

charstring::charstring() = default;

// A null text gives length 0, and append returns before it touches the pointer.
charstring::charstring(const char* text) { assign(text, text ? static_cast<uint32_t>(strlen(text)) : 0); }

charstring::charstring(const char* text, uint32_t length) {
    uint32_t n = 0;
    // Stops at a zero byte, so length may exceed the text: "abc" with length 10 stores 3
    // characters.
    if (text) while (n < length && text[n]) ++n;
    assign(text, n);
}

charstring::charstring(const charstring& other) { assign(other.c_str(), other.length_); }

charstring::~charstring() { Free(mem_); }

charstring& charstring::operator=(char c) {
    assign(&c, c ? 1 : 0);
    return *this;
}

charstring& charstring::operator=(const char* text) {
    if (text == c_str()) return *this;
    // The source may lie inside this text (s = s.c_str() + 3).
    charstring tmp(text);
    assign(tmp.c_str(), tmp.length_);
    return *this;
}

charstring& charstring::operator=(const charstring& other) {
    if (this != &other) assign(other.c_str(), other.length_);
    return *this;
}

// A heap block is kept, so refilling the string needs no new allocation up to the same size.
void charstring::clear() {
    length_ = 0;
    base()[0] = 0;
}

void charstring::reserve(uint32_t n) {
    uint32_t cap = mem_ ? mem_->capacity : kInline;
    if (n + 1 <= cap) return;
    // Capacity doubles and counts the terminator: 40 characters need 41 bytes, so 32 grows to 64.
    uint32_t want = cap;
    while (want < n + 1) want *= 2;
    charstring_memory* mem = Alloc(want);
    // On failure the old buffer and text stay as they were, which is why callers compare the
    // capacity again after reserve.
    if (!mem) return;
    memcpy(mem->text, c_str(), length_ + 1);
    Free(mem_);
    mem_ = mem;
}

void charstring::assign(const char* text, uint32_t length) {
    length_ = 0;
    base()[0] = 0;
    append(text, length);
}

void charstring::append(const char* text, uint32_t length) {
    if (length == 0) return;
    reserve(length_ + length);
    uint32_t cap = mem_ ? mem_->capacity : kInline;
    // With 20 characters inline and 30 more to add, a failed allocation leaves room for 32 - 1 -
    // 20 = 11 of them.
    if (length_ + length + 1 > cap) length = cap - 1 - length_;   // out of memory: keep what fits
    memmove(base() + length_, text, length);
    length_ += length;
    base()[length_] = 0;
}

void charstring::resize(uint32_t n) {
    if (n > length_) {
        reserve(n);
        uint32_t cap = mem_ ? mem_->capacity : kInline;
        if (n + 1 > cap) n = cap - 1;
        // Padding counts towards size(), but find and compare work on C strings and stop at the
        // first zero byte.
        memset(base() + length_, 0, n - length_);
    }
    length_ = n;
    base()[length_] = 0;
}

int charstring::find(const char* text, uint32_t start) const {
    // A start equal to the length is allowed and searches the empty tail, where only an empty text
    // is found.
    if (!text || start > length_) return -1;
    const char* hit = strstr(c_str() + start, text);
    return hit ? static_cast<int>(hit - c_str()) : -1;
}

int charstring::find_first_of(const char* chars, uint32_t start) const {
    if (!chars) return -1;
    for (uint32_t i = start; i < length_; ++i)
        if (strchr(chars, c_str()[i])) return static_cast<int>(i);
    return -1;
}

int charstring::find_first_not_of(const char* chars, uint32_t start) const {
    // A null set excludes nothing, so the character at start already qualifies.
    if (!chars) return start < length_ ? static_cast<int>(start) : -1;
    for (uint32_t i = start; i < length_; ++i)
        if (!strchr(chars, c_str()[i])) return static_cast<int>(i);
    return -1;
}

int charstring::compare(const char* text) const {
    // Null compares as an empty text. strcmp promises only the sign of its result, hence the
    // reduction to -1, 0 or 1.
    int r = strcmp(c_str(), text ? text : "");
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int charstring::compare(const charstring& other) const { return compare(other.c_str()); }

charstring charstring::operator+(const charstring& other) const {
    charstring r(*this);
    r += other;
    return r;
}

charstring charstring::operator+(const char* text) const {
    charstring r(*this);
    r += text;
    return r;
}

charstring& charstring::operator+=(const charstring& other) {
    // Growing may free the block that the source points into, so appending a string to itself
    // works from a copy.
    if (&other == this) {
        charstring tmp(other);
        append(tmp.c_str(), tmp.length_);
    } else {
        append(other.c_str(), other.length_);
    }
    return *this;
}

charstring& charstring::operator+=(char c) {
    if (c) append(&c, 1);
    return *this;
}

charstring& charstring::operator+=(const char* text) {
    if (text) {
        charstring tmp(text);
        append(tmp.c_str(), tmp.length_);
    }
    return *this;
}

charstring& charstring::copy(const charstring& other, uint32_t start, int count) {
    // Taking the part out first lets other be this same string.
    charstring part = other.substr(start, count);
    assign(part.c_str(), part.length_);
    return *this;
}

charstring charstring::substr(uint32_t start, int count) const {
    if (start >= length_) return charstring();
    uint32_t n = length_ - start;
    // A negative count means up to the end, and a count that is too large is cut: characters 4
    // onwards of "abcdef" with count 5 give "ef".
    if (count >= 0 && static_cast<uint32_t>(count) < n) n = static_cast<uint32_t>(count);
    return charstring(c_str() + start, n);
}
