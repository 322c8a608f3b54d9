// The login account of the boot parameters and the cipher of its stored password.
//
// jovCrypt is RC4 with an escape for the bytes a quoted text value cannot hold: 0x00,
// ESC (0x1B) and '"' are stored as ESC followed by the byte + 1. A text that holds an
// escape pair is taken as enciphered and deciphered, any other as plain and enciphered.
// What this firmware enciphers always holds at least one escape pair (an ordinary byte
// is escaped when none needed it), so its own texts are never taken for plain ones.
#pragma once

#include <cstdint>

constexpr uint32_t JOV_CRYPT_FAIL = 0x80004005u;

// 0 when both texts equal the stored account; -1 otherwise or when it cannot be read.
int jovLoginUserVerify(const char* user, const char* password);
int jovLoginUserDelete(const char* user, const char* password);
int jovLoginUserAdd(const char* user, const char* password);
// Copies `text` into `output` (80 bytes at least) and enciphers it there with the
// unit's key. 0; -1 without boot parameters or for a plain text holding ESC (it would
// read back as enciphered).
int jovEncryptRoutine(const char* text, char* output);
// In place on a zero-terminated text of at least *length bytes (the buffer must hold
// twice that plus one); *length receives the result's length. 0, or JOV_CRYPT_FAIL
// with *length 0 when the text is shorter than *length.
uint32_t jovCrypt(char* text, int* length, const uint8_t* key, int keyLength);

// The key used when the unit has none of its own (13 characters): a setting.
const char* jovCryptDefaultKey();
void jovCryptSetDefaultKey(const char* key);   // null or empty: the built-in default
