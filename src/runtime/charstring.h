// The core library's string: texts of up to 31 characters live inline, longer ones in a
// heap block (charstring_memory). Always zero-terminated.
#pragma once

#include <cstddef>
#include <cstdint>

struct charstring_memory {
    char* text;
    uint32_t capacity;   // bytes, the zero included
};

class charstring {
public:
    static constexpr uint32_t kInline = 32;

    charstring();
    charstring(const char* text);
    charstring(const char* text, uint32_t length);
    charstring(const charstring& other);
    ~charstring();

    charstring& operator=(char c);
    charstring& operator=(const char* text);
    charstring& operator=(const charstring& other);

    char& operator[](size_t i) { return base()[i]; }
    const char& operator[](size_t i) const { return c_str()[i]; }

    bool empty() const { return length_ == 0; }
    void clear();
    const char* c_str() const { return mem_ ? mem_->text : inline_; }
    operator const char*() const { return c_str(); }
    char* base() { return mem_ ? mem_->text : inline_; }
    uint32_t size() const { return length_; }

    // Positions, or -1 when absent.
    int find(const char* text, uint32_t start = 0) const;
    int find_first_of(const char* chars, uint32_t start = 0) const;
    int find_first_not_of(const char* chars, uint32_t start = 0) const;

    // -1, 0 or 1 by byte values.
    int compare(const charstring& other) const;
    int compare(const char* text) const;
    bool operator<(const charstring& other) const { return compare(other) < 0; }

    charstring operator+(const charstring& other) const;
    charstring operator+(const char* text) const;
    charstring& operator+=(const charstring& other);
    charstring& operator+=(char c);
    charstring& operator+=(const char* text);

    // This text becomes the part of other from start, count characters (-1 = to the end).
    charstring& copy(const charstring& other, uint32_t start, int count = -1);
    charstring substr(uint32_t start, int count = -1) const;

    // Capacity for at least n characters; the text is kept.
    void reserve(uint32_t n);
    // n characters: cut, or padded with zero bytes.
    void resize(uint32_t n);

    static charstring_memory* Alloc(uint32_t capacity);
    static void Free(charstring_memory* mem);

private:
    void assign(const char* text, uint32_t length);
    void append(const char* text, uint32_t length);

    charstring_memory* mem_ = nullptr;
    char inline_[kInline] = {};
    uint32_t length_ = 0;
};
