// Base64 text (standard alphabet, "=" padding) and the RC4 stream cipher that the
// decoding engines use for the binary blocks in their optimization and training XML.
// The engines import these by name, so names and types stay exactly as they are. Every
// call is reentrant: nothing is kept between calls.
#pragma once

#include <string>

// The base64 text of the bytes; no line breaks; "" for no bytes.
std::string base64_encode(const unsigned char* bytes, unsigned int length);
// The bytes of the text, read up to its end, its first "=" or its first byte outside
// the alphabet, silently. An unfinished last group of 2 or 3 characters gives 1 or 2
// bytes; a single character gives none. The result may hold zero bytes.
std::string base64_decode(const std::string& text);

struct rc4_state {
    unsigned char perm[256];
    unsigned char i;
    unsigned char j;
};

// The RC4 key schedule; keyLength at least 1. The stored indices are left at 0.
void rc4_init(rc4_state* state, const unsigned char* key, int keyLength);
// out = in XOR the next in.size() keystream bytes; the state goes on from there.
void rc4_crypt(rc4_state* state, const std::string& in, std::string& out);

// The built-in base key of rc4Encode.
extern const unsigned char hardKey[16];

// data enciphered (or deciphered: RC4 is its own inverse) under the 16-byte key made
// from the built-in base key and number. "" for empty data.
std::string rc4Encode(const std::string& data, int number);
// The same over length bytes (length not negative; 0 gives "").
std::string rc4Encode(const unsigned char* data, int length, int number);
