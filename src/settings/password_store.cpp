/*
 * Checks, adds and deletes the login account kept in the boot parameters, and turns a password
 * into stored text with RC4. One routine handles both directions: escape pairs are folded back
 * into bytes, RC4 runs over the result, and escapes are written again only if none were found on
 * the way in. Enciphering for storage uses the key read from the boot parameters and stops when
 * that read fails. The default key is shared by all callers and steps in when the cipher is called
 * without a key.
 */
#include "settings/password_store.h"

#include <cstring>

#include "settings/boot_params.h"

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr const char* kBuiltInKey = "TESSELUMEKEY1";
char gDefaultKey[32] = "TESSELUMEKEY1";

// The permutation is rebuilt from the key on each call, so the keystream starts afresh and a
// second run with the same key restores the data. keyLength must be above zero because it is the
// divisor that repeats the key over 256 bytes.
void rc4(uint8_t* data, int n, const uint8_t* key, int keyLength) {
    uint8_t s[256], k[256];
    for (int i = 0; i < 256; ++i) {
        s[i] = static_cast<uint8_t>(i);
        k[i] = key[i % keyLength];
    }
    int j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + s[i] + k[i]) & 0xFF;
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    j = 0;
    for (int u = 0; u < n; ++u) {
        int i = (u + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
        data[u] ^= s[(s[i] + s[j]) & 0xFF];
    }
}

bool needsEscape(uint8_t b) { return b == 0x00 || b == ESC || b == 0x22; }

}  // namespace

const char* jovCryptDefaultKey() { return gDefaultKey; }
void jovCryptSetDefaultKey(const char* key) {
    const char* k = (key && *key) ? key : kBuiltInKey;
    memset(gDefaultKey, 0, sizeof gDefaultKey);
    // Copying at most 31 characters leaves the last zero in place, which jovCrypt needs to measure
    // the key with strlen.
    strncpy(gDefaultKey, k, sizeof gDefaultKey - 1);
}

uint32_t jovCrypt(char* text, int* length, const uint8_t* key, int keyLength) {
    if (!text || !length) return JOV_CRYPT_FAIL;
    int n = *length;
    if (n < 0 || static_cast<int>(strlen(text)) < n) {
        *length = 0;
        return JOV_CRYPT_FAIL;
    }
    uint8_t* work = new uint8_t[static_cast<size_t>(2 * n + 1)];
    int m = 0;
    bool enciphered = false;
    for (int i = 0; i < n; ++i) {
        uint8_t b = static_cast<uint8_t>(text[i]);
        if (b == ESC && i + 1 < n) {
            // Undoes the + 1 of the escape: 0x1B 0x23 becomes 0x22. An ESC in the last position
            // has no partner and is kept as an ordinary byte.
            work[m++] = static_cast<uint8_t>(static_cast<uint8_t>(text[++i]) - 1);
            enciphered = true;
        } else {
            work[m++] = b;
        }
    }
    if (keyLength <= 0 || !key) {
        key = reinterpret_cast<const uint8_t*>(gDefaultKey);
        keyLength = static_cast<int>(strlen(gDefaultKey));
    }
    rc4(work, m, key, keyLength);
    int out = 0;
    if (enciphered) {
        // Each pair shrank to one byte, so the deciphered text fits where the longer one stood.
        memcpy(text, work, static_cast<size_t>(m));
        out = m;
    } else {
        bool anyEscape = false;
        for (int i = 0; i < m; ++i) anyEscape = anyEscape || needsEscape(work[i]);
        // Without any escape pair the text would read back as plain: escape the first
        // byte that can be (ESC, b + 1 decodes to b like every pair).
        int forced = -1;
        // 0xFF is passed over because adding 1 would wrap to 0x00 and end the text early.
        if (!anyEscape)
            for (int i = 0; i < m && forced < 0; ++i)
                if (work[i] != 0xFF) forced = i;
        for (int i = 0; i < m; ++i) {
            if (needsEscape(work[i]) || i == forced) {
                text[out++] = static_cast<char>(ESC);
                text[out++] = static_cast<char>(work[i] + 1);
            } else {
                text[out++] = static_cast<char>(work[i]);
            }
        }
    }
    text[out] = 0;
    *length = out;
    delete[] work;
    return 0;
}

int jovEncryptRoutine(const char* text, char* output) {
    if (!text || !output) return -1;
    uint8_t key[8];
    int keyLength = 0;
    if (BPM_GetEncryptionKey(key, &keyLength) != 0) return -1;
    if (strchr(text, ESC)) return -1;
    // Room for every byte escaped, within the 80-byte stored field.
    size_t n = strnlen(text, 39);
    // With 39 bytes all escaped, the result takes 78 plus the terminator, 79 in total.
    memcpy(output, text, n);
    output[n] = 0;
    int len = static_cast<int>(n);
    return jovCrypt(output, &len, key, keyLength) == 0 ? 0 : -1;
}

int jovLoginUserVerify(const char* user, const char* password) {
    char u[80], p[80];
    if (!user || !password || BPM_GetUserAccountInfo(u, p) != 0) return -1;
    return (strcmp(u, user) == 0 && strcmp(p, password) == 0) ? 0 : -1;
}

int jovLoginUserDelete(const char* user, const char* password) {
    // Both texts must match the stored account before it is removed.
    if (jovLoginUserVerify(user, password) != 0) return -1;
    return BPM_DeleteUserAccountInfo();
}

int jovLoginUserAdd(const char* user, const char* password) { return BPM_SetUserAccountInfo(user, password); }
