// Small text helpers shared by the application and the core library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/charstring.h"

// 1-based position of the first c in text; 0 when absent or the text is empty.
int str_search(const char* text, char c);

// Exactly four dot-separated decimal numbers of 1 to 3 digits, each at most 255, 7 to 15
// characters and nothing else: 1 and *out = the address, first number in the top byte.
// Otherwise 0, *out untouched.
int atoipaddr(const char* text, uint32_t* out);

// strcmp of the lower-cased texts. A null or empty text: -1 when a is null or empty and
// b is not, otherwise 1 (so two empty texts give 1).
int stricmp(const char* a, const char* b);
int strncmpi(const char* a, const char* b, uint32_t n);

// 1 when both are null or the texts are equal ignoring the case of A-Z; 0 otherwise.
int StringIEqual(const char* a, const char* b);
int StringIEqual(const char* a, const char* b, uint32_t n);   // n = 0 gives 1
int StringIEqual(const std::string& a, const std::string& b);
int StringIEqual(const charstring& a, const charstring& b);

// 1 when both are null or equal, else 0.
int StringEqual(const char* a, const char* b);

// Every *from becomes *to, in place; nothing when either pointer is null.
void StringReplaceAll(std::string& s, const char* from, const char* to);
void StringReplaceAll(charstring& s, const char* from, const char* to);

// Unsigned 64-bit value. Base 0 is 10, or 16 when the text (3 characters at least)
// starts with "0x". Stops at the first character that is not a digit of the base and
// stores where in *end (may be null).
unsigned long long StrToULL(const char* text, const char** end, int base);

// 1 when the text is non-empty and all decimal digits.
int IsIntegerString(const char* text);

// Lower-case in place.
char* ToLower(char* text);
std::string& ToLower(std::string& s);
charstring& ToLower(charstring& s);

// Clears out and appends the fields between delimiter characters, empty fields kept.
// With respectQuotes a delimiter does not split while the field so far holds an odd
// number of double quotes.
void StringSplit(std::vector<std::string>& out, const char* text, const char* delimiters,
                 bool respectQuotes);
void StringSplit(std::vector<charstring>& out, const char* text, const char* delimiters,
                 bool respectQuotes);

charstring StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Removes the characters from both ends / everywhere.
void StringTrim(charstring& s, const char* chars = " \t");
void StringStrip(charstring& s, const char* chars = " \t");

// first, and when second is not empty first + "." + second.
charstring PrependRoute(const charstring& first, const charstring& second);

// Splits "tag.route" or "tag/route" (see the body for the rules); 0 when there is no
// separator, else 1.
int SplitTagNameRoute(const charstring& text, charstring& tag, charstring& route);

// "name12" gives name "name" and index 11; a text without a trailing number gives
// itself and index 0.
void SplitTagNameIndex(const charstring& text, charstring& name, int& index);

// The trailing number N replaced by N + step ("%s%d"); no trailing number counts as 1.
charstring IncrementTagIndex(const charstring& text, int step);

// Copies n bytes; returns n.
uint32_t CopyBytes(uint32_t n, void* destination, const void* source);
