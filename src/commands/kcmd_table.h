// The K-command table: every host-configurable setting is reached through one row of
// gKCommand (a K number, its handler, its apply hook and its field descriptors). The
// parser, the handlers and listings, the query server, the settings' defaulting and
// the decoder-attribute glue all walk this one table. The rows and field arrays are
// initialised data; nothing adds rows at run time, but the per-hardware adaptation
// rewrites minimum, maximum and default of some fields at start and after each load.
#pragma once

#include <cstddef>
#include <cstdint>

// Handler modes (the second argument of every K handler).
enum : uint8_t {
    KMODE_SET = 0,
    KMODE_ECHO = 1,
    KMODE_NAMES = 2,
    KMODE_RANGES = 3,
    KMODE_TO_DB = 4,      // "+" entry: copy the current values into a database entry
    KMODE_FROM_DB = 5,    // "-" entry: copy a database entry into the current values
    KMODE_HEX_SET = 6,
    KMODE_HEX_ECHO = 7,
};

// Type word: base (bits 15-11), signed 0x400, comma field 0x200, database index 0x100,
// kind (bits 6-4), size in bytes (bits 3-0).
enum : uint16_t {
    KT_SIGNED = 0x0400,
    KT_COMMA = 0x0200,
    KT_DBINDEX = 0x0100,
    KT_LIST8 = 0x5241,
    KT_NUM8 = 0x5221,
    KT_NUM16 = 0x5222,
    KT_NUM32 = 0x5224,
    KT_SNUM32 = 0x5624,
    KT_HEX8 = 0x8221,
    KT_HEX32 = 0x8224,
    KT_CHAR = 0x0201,
    KT_TEXT = 0x0211,
    KT_HEXTEXT = 0x0231,
    KT_INDEX = 0x5322,
    KT_PLACEHOLDER = 0x0200,
};
enum : uint8_t { KKIND_CHAR = 0, KKIND_TEXT = 1, KKIND_NUMBER = 2, KKIND_HEXTEXT = 3, KKIND_LIST = 4, KKIND_TEXT5 = 5 };
inline uint8_t KTypeKind(uint16_t type) { return (type >> 4) & 7; }
inline uint8_t KTypeSize(uint16_t type) { return type & 0xF; }
inline uint8_t KTypeBase(uint16_t type) { return type >> 11; }
inline bool KTypeIsText(uint16_t type) {
    uint8_t k = KTypeKind(type);
    return type != KT_PLACEHOLDER && (k == KKIND_TEXT || k == KKIND_TEXT5 || k == KKIND_HEXTEXT);
}

// Row flags: group bits; the other bits are the one hardware model the row is for.
enum : uint16_t { KFLAG_CUSTOMER = 0x10, KFLAG_FACTORY = 0x20 };

struct K_CMD_FIELD {
    const char* name;        // listed by "??"
    void* storage;           // value address; a decoder-linked field's attribute name; null: none
    uint32_t lMin, lMax;     // value range; length range of texts; highest entry of an index
    uintptr_t lDefault;      // value; text kinds: the default text; index field: entry stride
    uint16_t wType;
    const char* options;     // list texts by value, "|"-separated; or a display unit
    const char* uid;         // browser-UI identifier, null when the UI does not show it
    uint32_t reserved;
    uint32_t decoderLinked;  // 1: storage names a decoding-engine attribute
};

typedef void (*KCMD_HANDLER)(uint16_t row, uint8_t mode);
typedef void (*KCMD_APPLY)();

struct K_COMMAND {
    uint16_t wKNumber;       // 0 ends the table
    uint16_t wFlags;
    uint32_t lHWOptionMask;
    uint32_t lVariant;       // tells two rows of one K number apart
    KCMD_HANDLER handler;
    K_CMD_FIELD* fields;
    uint8_t bNumFields;
    uint8_t bStoredSets;     // 0 not saved, 1, 10 or 100 (database commands)
    KCMD_APPLY apply;        // run after a set stored a field; null: none
};

extern K_COMMAND gKCommand[];
extern const uint16_t NoPollingKCmdList[];

// Scratch values that special handlers fill from or copy to their real home; cleared at
// the start of every K command.
extern uint8_t bDumpByte;
extern uint16_t wDumpWord;
extern uint32_t lDumpLong;
// Run-time flags reached by K900, K901 and K890.
extern uint8_t gUMSPass;
extern uint8_t gEulaReset;
extern uint8_t FocusDebugVar;          // the focus trace switch (focus control)
// The self-test selection (K10) and its arguments (K11, K12).
extern uint8_t SelfTestInfo[10];
extern uint8_t gSelfTestArgs[28];

constexpr uint16_t KCMD_NO_ROW = 0xFFFF;

// Row count without the end row.
uint16_t KCommandRowCount();
// The first row, in table order, with that K number that applies to this hardware
// model and options; KCMD_NO_ROW when none.
uint16_t GetKCommandIndex(uint16_t knum);
// The K number of the row owning the field array; 0 when no row owns it.
uint16_t GetKCommandNumber(const K_CMD_FIELD* fields);
bool ThisPlatform(uint16_t model, uint16_t flags);
bool HasThisHWoption(uint32_t caps, uint32_t mask);
bool HasThisFWoption();
// ThisPlatform and HasThisHWoption for a row on this reader.
bool KRowAdmitted(const K_COMMAND& row);
// A database command: its first field is the entry index.
inline bool KRowIsDatabase(const K_COMMAND& row) {
    return row.fields && row.bNumFields && row.fields[0].wType == KT_INDEX;
}
// Whether storage lies inside the settings record.
bool KStorageInRamPara(const void* storage);
