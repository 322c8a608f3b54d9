/*
 * Turns bytes into base64 text and back, and runs byte strings through the RC4 stream cipher; the
 * two halves share no state. rc4Encode ties the cipher part together: it mixes the number into
 * hardKey, has rc4_init build a fresh permutation and passes the data through rc4_crypt once.
 * Because the state starts anew on each call, a second call with the same number restores the
 * data. Callers that use rc4_crypt directly must run rc4_init first.
 */
#include "reader/base64_rc4.h"

#include <cstdint>
#include <utility>

namespace {

// Made once at start-up, read-only afterwards.
const std::string kBase64Chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value 0..63 of a base64 character, -1 for any other byte.
int base64Value(unsigned char c) {
    // The offsets follow the order of kBase64Chars ('A' is 0, 'a' 26, '0' 52), so the two must
    // change together.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// The engines' stored optimization and training blocks are enciphered under this
// base key; changing it makes every block saved so far unreadable.
const unsigned char hardKey[16] = {0x5a, 0x51, 0x2d, 0x76, 0x47, 0x72, 0x69, 0x64,
                                   0x9e, 0x37, 0x79, 0xb9, 0x4c, 0x0f, 0xd3, 0x21};

std::string base64_encode(const unsigned char* bytes, unsigned int length) {
    std::string out;
    if (!bytes || length == 0) return out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((length + 2) / 3 * 4);
    unsigned int n = 0;
    for (; n + 3 <= length; n += 3) {
        uint32_t v = (uint32_t{bytes[n]} << 16) | (uint32_t{bytes[n + 1]} << 8) | bytes[n + 2];
        out += kBase64Chars[(v >> 18) & 0x3f];
        out += kBase64Chars[(v >> 12) & 0x3f];
        out += kBase64Chars[(v >> 6) & 0x3f];
        out += kBase64Chars[v & 0x3f];
    }
    unsigned int rest = length - n;
    // One byte 0x4d gives v = 0x4d0000, so the values 19 and 16 and the text "TQ==".
    if (rest) {
        uint32_t v = uint32_t{bytes[n]} << 16;
        if (rest == 2) v |= uint32_t{bytes[n + 1]} << 8;
        out += kBase64Chars[(v >> 18) & 0x3f];
        out += kBase64Chars[(v >> 12) & 0x3f];
        out += rest == 2 ? kBase64Chars[(v >> 6) & 0x3f] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int have = 0;
    for (unsigned char c : text) {
        int v = base64Value(c);   // "=" and every foreign byte end the text
        if (v < 0) break;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++have == 4) {
            out += static_cast<char>((group >> 16) & 0xff);
            out += static_cast<char>((group >> 8) & 0xff);
            out += static_cast<char>(group & 0xff);
            group = 0;
            have = 0;
        }
    }
    // The bits of an unfinished group that make no whole byte are dropped.
    if (have == 2) {
        // Two characters carry 12 bits, the low 4 being filler: "TQ" gives 0x4d0, and the shift
        // leaves 0x4d.
        out += static_cast<char>((group >> 4) & 0xff);
    } else if (have == 3) {
        out += static_cast<char>((group >> 10) & 0xff);
        out += static_cast<char>((group >> 2) & 0xff);
    }
    return out;
}

void rc4_init(rc4_state* state, const unsigned char* key, int keyLength) {
    if (!state) return;
    for (int n = 0; n < 256; ++n) state->perm[n] = static_cast<unsigned char>(n);
    state->i = 0;
    state->j = 0;
    if (!key || keyLength < 1) return;
    unsigned char j = 0;
    for (int n = 0; n < 256; ++n) {
        // The cast wraps j modulo 256, and a short key repeats.
        j = static_cast<unsigned char>(j + state->perm[n] + key[n % keyLength]);
        std::swap(state->perm[n], state->perm[j]);
    }
}

// Each input byte is read before its output byte is written, so in and out may be the same string.
void rc4_crypt(rc4_state* state, const std::string& in, std::string& out) {
    out.resize(in.size());
    if (!state) return;
    unsigned char i = state->i;
    unsigned char j = state->j;
    for (size_t n = 0; n < in.size(); ++n) {
        i = static_cast<unsigned char>(i + 1);
        j = static_cast<unsigned char>(j + state->perm[i]);
        std::swap(state->perm[i], state->perm[j]);
        unsigned char k = state->perm[static_cast<unsigned char>(state->perm[i] + state->perm[j])];
        out[n] = static_cast<char>(static_cast<unsigned char>(in[n]) ^ k);
    }
    // Stored back so that data split over several calls gets the same keystream as in one call.
    state->i = i;
    state->j = j;
}

std::string rc4Encode(const std::string& data, int number) {
    if (data.empty()) return std::string();
    const uint32_t num = static_cast<uint32_t>(number);
    unsigned char key[16];
    // The number's bytes repeat every four key bytes, lowest first: 0x01020304 is applied as 04,
    // 03, 02, 01.
    for (int n = 0; n < 16; ++n)
        key[n] = static_cast<unsigned char>(hardKey[n] ^ ((num >> (8 * (n % 4))) & 0xff));
    rc4_state state;
    rc4_init(&state, key, 16);
    std::string out;
    rc4_crypt(&state, data, out);
    return out;
}

std::string rc4Encode(const unsigned char* data, int length, int number) {
    if (!data || length <= 0) return std::string();
    // The explicit length keeps zero bytes in the data.
    return rc4Encode(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)), number);
}
