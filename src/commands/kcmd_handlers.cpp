/*
 * Parses, stores, echoes and describes the parameters of K commands from the field tables of their
 * rows. One dispatcher picks the work by mode, and the public handlers are thin layers that add a
 * refusal, a follow-up step or another field list. A set reads the command stream field by field,
 * then runs the row's apply hook and may queue an echo; a query writes its reply into the shared
 * output buffer. Two globals steer replies: gbHexEcho switches to hex output, and gwServDBIndex
 * selects one database entry, with 0 meaning the whole database.
 */
#include "commands/kcmd_handlers.h"

#include <cstring>

#include "commands/kcmd_custom.h"
#include "commands/kcmd_parser.h"
#include "commands/query_server.h"
#include "settings/cfg_db.h"
#include "settings/ram_para.h"

// Framing passed to KOutFlush between the entries of a whole-database echo.
uint8_t gbKCmdEchoFraming = 3;

// Entries count from 1, and the index field's lDefault holds the distance in bytes between two
// entries, not a default. With a distance of 20, entry 3 lies at storage + 40. Entry 0 gives the
// base address unchanged.
void* KFieldStorage(const K_CMD_FIELD& field, const K_CMD_FIELD& index, uint16_t entry) {
    if (!field.storage || entry == 0) return field.storage;
    return static_cast<uint8_t*>(field.storage) + static_cast<uintptr_t>(entry - 1) * index.lDefault;
}

static bool controlAsIs() {
    return gRamPara.controlHexOutput == 1 || (gKCmdHostIo.setupToolMode && gKCmdHostIo.setupToolMode());
}

// Hex echo takes precedence over the control character setting. Otherwise a byte below 32 becomes
// a caret and a letter: 13 is sent as "^M", since 13 + 64 = 77. Bytes of 32 and above pass
// unchanged.
void StuffnOutputCMDStringLen(const uint8_t* text, uint16_t length) {
    for (uint16_t i = 0; i < length; i++) {
        uint8_t b = text[i];
        if (gbHexEcho) KOutPrintf("%02X", b);
        else if (b >= 32 || controlAsIs()) KOutByte(b);
        else {
            KOutByte('^');
            KOutByte(static_cast<uint8_t>(b + 64));
        }
    }
}

void CMDSendPreamble() {
    if (gRamPara.protocol.preambleStatus)
        KOutText(reinterpret_cast<const char*>(gRamPara.protocol.preamble));
}
void CMDSendPostamble() {
    if (gRamPara.protocol.postambleStatus)
        KOutText(reinterpret_cast<const char*>(gRamPara.protocol.postamble));
}

// Zero-extends a value of up to 4 bytes; a null pointer reads as 0. Filling v from its first byte
// relies on little-endian order, and memcpy spares the source any alignment requirement.
static uint32_t readValue(const void* p, uint8_t size) {
    uint32_t v = 0;
    if (p) std::memcpy(&v, p, size > 4 ? 4 : size);
    return v;
}

// One field's value in echo form.
static void echoValue(const K_CMD_FIELD& f, const void* p) {
    // For a decoder-linked field, storage is a text for the decoder hook, not the address of a
    // value, so this test must come before p is used. The hook gets the buffer and its length by
    // address and appends to the reply itself. Mode 2 is hex, 1 raw control characters, 3 caret
    // form.
    if (f.decoderLinked) {
        int mode = gbHexEcho ? 2 : controlAsIs() ? 1 : 3;
        if (gKCmdDecoderIo.echo) gKCmdDecoderIo.echo(KOutData(), &KOutLength(), static_cast<const char*>(f.storage), mode);
        else KOutByte('0');
        return;
    }
    // A 0 is still written so that the fields after it keep their position in the reply.
    if (f.wType == KT_PLACEHOLDER || !p) {
        KOutByte('0');
        return;
    }
    switch (f.wType) {
    case KT_LIST8:
    case KT_NUM8: KOutPrintf("%u", readValue(p, 1)); return;
    case KT_NUM16: KOutPrintf("%u", readValue(p, 2)); return;
    case KT_NUM32:
    // Both 32-bit types print as signed, so a stored 0xFFFFFFFF shows as -1.
    case KT_SNUM32: KOutPrintf("%d", static_cast<int32_t>(readValue(p, 4))); return;
    case KT_HEX8: KOutPrintf("%02X", readValue(p, 1)); return;
    case KT_HEX32: KOutPrintf("%08X", readValue(p, 4)); return;
    case KT_CHAR: {
        uint8_t c = static_cast<uint8_t>(readValue(p, 1));
        StuffnOutputCMDStringLen(&c, 1);
        return;
    }
    case KT_TEXT: {
        const uint8_t* t = static_cast<const uint8_t*>(p);
        char masked[sizeof gRamPara.ftpHostInfo + 16];
        // Recognised by address, so the password is masked for whichever row points here, in hex
        // echo too. The copy is one byte longer than the field and zeroed, which guarantees a
        // terminator even when the stored text fills its array. The 16 spare bytes in masked leave
        // room for a mask longer than the password it replaces.
        if (p == gRamPara.ftpHostInfo) {
            char info[sizeof gRamPara.ftpHostInfo + 1] = {};
            std::memcpy(info, gRamPara.ftpHostInfo, sizeof gRamPara.ftpHostInfo);
            FtpHostInfoMasked(info, masked, sizeof masked);
            t = reinterpret_cast<const uint8_t*>(masked);
        }
        uint16_t n = 0;
        while (n < f.lMax && t[n]) n++;
        StuffnOutputCMDStringLen(t, n);
        return;
    }
    case KT_HEXTEXT: {
        // The whole value: every byte up to the last non-zero one (a 00 inside the data
        // is part of it); an empty value is "00".
        const uint8_t* t = static_cast<const uint8_t*>(p);
        // Example: 41 00 42 00 00 gives "410042".
        uint32_t n = f.lMax;
        while (n > 0 && t[n - 1] == 0) n--;
        if (n == 0) KOutText("00");
        for (uint32_t i = 0; i < n; i++) KOutPrintf("%02X", t[i]);
        return;
    }
    default: {
        uint8_t size = KTypeSize(f.wType);
        KOutPrintf("%u", readValue(p, size));
        return;
    }
    }
}

void EchoCMDData(K_CMD_FIELD* fields, uint8_t count, uint16_t row) {
    KOutPrintf("<K%u%s", gKCommand[row].wKNumber, gbHexEcho ? "h" : "");
    for (uint8_t i = 0; i < count; i++) {
        KOutByte(',');
        // Null is passed for decoder-linked fields because their storage is no value address.
        echoValue(fields[i], fields[i].decoderLinked ? nullptr : fields[i].storage);
    }
    KOutByte('>');
}

// Database entry echo: every field of the entry whole (texts up to their maximum).
void EchoCMDDataBaseOne(K_CMD_FIELD* fields, uint8_t count, uint16_t row) {
    // The entry number from gwServDBIndex stands in for field 0, so the loop starts at 1. The
    // caller must have set it to a valid entry first.
    KOutPrintf("<K%u%s,%u", gKCommand[row].wKNumber, gbHexEcho ? "h" : "", gwServDBIndex);
    for (uint8_t i = 1; i < count; i++) {
        KOutByte(',');
        echoValue(fields[i], KFieldStorage(fields[i], fields[0], gwServDBIndex));
    }
    KOutByte('>');
}

void ListCMDText(K_CMD_FIELD* fields, uint8_t count, uint16_t row) {
    KOutPrintf("<K%u??", gKCommand[row].wKNumber);
    for (uint8_t i = 0; i < count; i++) KOutPrintf(",%s", fields[i].name);
    KOutByte('>');
}

// Option text of value v: its part of the "|"-separated options, at most 80 characters.
static void optionText(const char* options, uint32_t v, char* out) {
    // out needs 81 bytes. Options are counted from value 0, not from the field's lMin: with
    // "Off|On|Auto", value 1 gives "On". A value past the last option leaves out empty.
    out[0] = 0;
    if (!options) return;
    const char* p = options;
    for (uint32_t i = 0; i < v; i++) {
        p = std::strchr(p, '|');
        if (!p) return;
        p++;
    }
    size_t n = std::strcspn(p, "|");
    if (n > 80) n = 80;
    std::memcpy(out, p, n);
    out[n] = 0;
}

void ListCMDRanges(K_CMD_FIELD* fields, uint8_t count, uint16_t row) {
    KOutPrintf("<K%u?#", gKCommand[row].wKNumber);
    for (uint8_t i = 0; i < count; i++) {
        const K_CMD_FIELD& f = fields[i];
        KOutByte(',');
        // d is meaningful for numeric and character types. Text types keep a pointer in lDefault
        // and read it in full below, and an index field keeps its entry distance there, so its
        // line shows no default.
        uint32_t lo = f.lMin, hi = f.lMax, d = static_cast<uint32_t>(f.lDefault);
        switch (f.wType) {
        case KT_NUM8:
        case KT_NUM16:
        case KT_NUM32:
        case KT_SNUM32:
            KOutPrintf("Value %d-%d:Def=%d", lo, hi, d);
            break;
        case KT_LIST8: {
            KOutPrintf("List %d-%d:", lo, hi);
            // The limit of 256 ends the loop even if lMax is far larger than an 8-bit list value
            // can be.
            for (uint32_t v = lo; v <= hi && v < 256; v++) {
                char text[81];
                optionText(f.options, v, text);
                KOutPrintf("%d=%.80s", v, text);
                if (v != hi) KOutByte(' ');
            }
            KOutPrintf(":Def=%d", d);
            break;
        }
        case KT_INDEX: KOutPrintf("Index %d-%d", lo, hi); break;
        case KT_HEX8: KOutPrintf("HexChar 0x%02X-0x%02X:Def=0x%02X", lo, hi, d); break;
        case KT_HEX32: KOutPrintf("HexValue 0x%08X-0x%08X:Def=%08X", lo, hi, d); break;
        case KT_CHAR:
            KOutPrintf("Char 0x%02X-0x%02X:Def=", lo, hi);
            if (gbHexEcho) KOutPrintf("0x%02X", d);
            else KOutByte(static_cast<uint8_t>(d));
            break;
        case KT_TEXT: {
            KOutPrintf("String %d-%d:Def=", lo, hi);
            const char* t = f.lDefault ? reinterpret_cast<const char*>(f.lDefault) : "";
            if (gbHexEcho) for (; *t; t++) KOutPrintf("%02X", static_cast<uint8_t>(*t));
            else KOutText(t);
            break;
        }
        case KT_HEXTEXT: {
            KOutPrintf("HexString %d-%d:Def=", lo, hi);
            const char* t = f.lDefault ? reinterpret_cast<const char*>(f.lDefault) : "";
            for (; *t; t++) KOutPrintf("%02X", static_cast<uint8_t>(*t));
            break;
        }
        case KT_PLACEHOLDER: KOutPrintf("Unused:Range=0x%x-0x%x:Def=0x%02X", lo, hi, d); break;
        default: KOutPrintf("Unknown Type? 0x%x-0x%x:Def=%08X", lo, hi, d); break;
        }
    }
    KOutByte('>');
}

// Reads the fields of a set in order into the entry (database) or the record. Returns
// whether a field was stored; entry 0 when a database set named no entry.
static bool stdSetFields(uint16_t, uint8_t mode, K_CMD_FIELD* fields, uint8_t count, uint32_t* entryOut,
                         bool* stored) {
    bool db = fields[0].wType == KT_INDEX;
    bool hex = mode == KMODE_HEX_SET;
    bool changed = false;
    // Rows without a database keep 1 here, since stdSetTail takes 0 to mean that no entry was
    // named and then sends no echo.
    uint32_t entry = 1;
    for (uint8_t i = 0; i < count; i++) {
        const K_CMD_FIELD& f = fields[i];
        uint16_t type = f.wType;
        // In a hex set, characters and texts arrive as hex digits, so they are parsed as the
        // matching hex type; numeric fields keep their type.
        if (hex && type == KT_CHAR) type = KT_HEX8;
        if (hex && type == KT_TEXT) type = KT_HEXTEXT;
        if (db && i == 0) {
            entry = 0;
            if (!SetParameter(KT_NUM16, &entry, f.lMin, f.lMax)) {
                // no entry number: nothing can be stored (an entry 0 would lie before
                // the database)
                if (KCmdErrorState() == KERR_NONE) KCmdSetError(KERR_SYNTAX);
                entry = 0;
                break;
            }
            continue;
        }
        bool ok = false;
        if (f.decoderLinked) {
            uint8_t kind = KTypeKind(type);
            if (kind == KKIND_TEXT || kind == KKIND_TEXT5 || kind == KKIND_HEXTEXT) {
                // The parse hook reads the text without going through SetParameter, so an earlier
                // error has to be caught here.
                if (KCmdErrorState() != KERR_NONE) break;
                if (gKCmdDecoderIo.setParse) ok = gKCmdDecoderIo.setParse(&f, hex ? 2 : 1) != 0;
                else SetParameter(type, nullptr, 0, 0xFFFFFFFF);
            } else {
                // The value goes into a local first and reaches the decoder only after it has
                // passed the range check. A missing hook counts as not stored.
                uint32_t v = 0;
                ok = SetParameter(type, &v, f.lMin, f.lMax) && gKCmdDecoderIo.setValue &&
                     gKCmdDecoderIo.setValue(&f, v);
            }
        } else {
            void* storage = db ? KFieldStorage(f, fields[0], static_cast<uint16_t>(entry)) : f.storage;
            ok = SetParameter(type, storage, f.lMin, f.lMax) != 0;
        }
        if (stored) stored[i] = ok;
        // A refused field neither ends the loop nor undoes earlier ones, so a set can be stored in
        // part, and one stored field is enough to trigger the apply hook.
        changed = changed || ok;
    }
    *entryOut = entry;
    return changed;
}

// The end of every set: the closing character, the apply hook, the K701 echo.
static void stdSetTail(uint16_t row, uint8_t mode, bool changed, uint32_t entry) {
    const K_COMMAND& k = gKCommand[row];
    // Order matters: the closing character is consumed first, and the apply hook runs before the
    // echo is queued. The echo does not depend on changed, so it is also queued when nothing was
    // stored.
    KCmdNextChar();
    if (changed && k.apply) k.apply();
    if (gRamPara.commandEcho && entry != 0)
        SendToServerQue3(row, KCmdPort(), mode == KMODE_HEX_SET ? KQ_HEX_ECHO : KQ_ECHO,
                         KRowIsDatabase(k) ? static_cast<uint16_t>(entry) : 0, KQH_ROW);
}

// The indexed query <Knnn?,n> of a database row; true when the stream held one.
static bool stdIndexedQuery(uint16_t row, uint8_t mode, K_CMD_FIELD* fields) {
    // The query arrives in a set mode, so the stream has to be checked for "?" before any field is
    // parsed. The result is true even when the entry number is refused, which keeps the caller
    // from reading the rest as a set.
    if (fields[0].wType != KT_INDEX || KCmdCurrentChar() != '?') return false;
    KCmdNextChar();
    uint32_t entry = 0;
    if (SetParameter(KT_NUM16, &entry, fields[0].lMin, fields[0].lMax))
        SendToServerQue3(row, KCmdPort(), mode == KMODE_HEX_SET ? KQ_HEX_ECHO : KQ_ECHO,
                         static_cast<uint16_t>(entry), KQH_ROW);
    return true;
}

static void stdSet(uint16_t row, uint8_t mode, K_CMD_FIELD* fields, uint8_t count) {
    if (stdIndexedQuery(row, mode, fields)) return;
    uint32_t entry = 0;
    bool changed = stdSetFields(row, mode, fields, count, &entry, nullptr);
    stdSetTail(row, mode, changed, entry);
}

static void stdEcho(uint16_t row, uint8_t mode, K_CMD_FIELD* fields, uint8_t count) {
    const K_COMMAND& k = gKCommand[row];
    if (mode == KMODE_HEX_ECHO) gbHexEcho = 1;
    if (KLineProtocolOnPort(KCmdPort())) {
        // The list ends with a 0. A command on it gets no reply text on a port that runs a line
        // protocol.
        for (const uint16_t* n = NoPollingKCmdList; *n; n++)
            if (*n == k.wKNumber) return;
    }
    if (fields[0].wType != KT_INDEX) {
        EchoCMDData(fields, count, row);
        return;
    }
    // Non-zero when one entry was asked for, as by the indexed query.
    if (gwServDBIndex) {
        EchoCMDDataBaseOne(fields, count, row);
        return;
    }
    if (KPollingOnPort(KCmdPort())) return;
    // every entry is a reply of its own
    for (uint32_t e = 1; e <= fields[0].lMax; e++) {
        // EchoCMDDataBaseOne takes its entry from this global, so it is set for each pass and put
        // back to 0 after the loop; a leftover value would turn the next full echo into a single
        // entry.
        gwServDBIndex = static_cast<uint16_t>(e);
        EchoCMDDataBaseOne(fields, count, row);
        // The last entry stays in the output buffer for the caller to send: with 10 entries there
        // are 9 flushes here.
        if (e < fields[0].lMax) KOutFlush(KCmdPort(), gbKCmdEchoFraming);
    }
    gwServDBIndex = 0;
}

static void stdDbCopy(uint16_t row, uint8_t mode) {
    const K_COMMAND& k = gKCommand[row];
    // Rows that do not qualify are ignored without an error.
    if (k.bStoredSets != 10 || !KRowIsDatabase(k)) return;
    uint32_t entry = 0;
    if (!SetParameter(KT_NUM8, &entry, k.fields[0].lMin, k.fields[0].lMax)) {
        if (KCmdErrorState() == KERR_NONE) KCmdSetError(KERR_SYNTAX);
        return;
    }
    // The command counts entries from 1, the database functions from 0: entry 1 becomes index 0.
    if (mode == KMODE_TO_DB) cfgDB_CurrentToDB(static_cast<uint8_t>(entry - 1));
    else cfgDB_DBtoCurrent(static_cast<uint8_t>(entry - 1));
}

// The fields come separately from the row so that RedirectedHndl can supply another list, while
// the command number and apply hook still come from the row.
static void stdOn(uint16_t row, uint8_t mode, K_CMD_FIELD* fields, uint8_t count) {
    if (!fields || count == 0) return;
    switch (mode) {
    case KMODE_SET:
    case KMODE_HEX_SET: stdSet(row, mode, fields, count); return;
    case KMODE_ECHO:
    case KMODE_HEX_ECHO: stdEcho(row, mode, fields, count); return;
    case KMODE_NAMES: ListCMDText(fields, count, row); return;
    case KMODE_RANGES: ListCMDRanges(fields, count, row); return;
    case KMODE_TO_DB:
    case KMODE_FROM_DB: stdDbCopy(row, mode); return;
    default: return;
    }
}

void StdCmdHndl(uint16_t row, uint8_t mode) {
    stdOn(row, mode, gKCommand[row].fields, gKCommand[row].bNumFields);
}

// Numbered rows are refused as not available; a row with number 0 just runs its apply hook.
void NullKCmdHndlr(uint16_t row) {
    if (gKCommand[row].wKNumber != 0) {
        KCmdSetError(KERR_NOT_AVAILABLE);
        return;
    }
    if (gKCommand[row].apply) gKCommand[row].apply();
}

void ReadOnlyCmdHndl(uint16_t row, uint8_t mode) {
    // Refused before anything is parsed, so the record stays untouched; other modes behave as
    // usual.
    if (mode == KMODE_SET || mode == KMODE_HEX_SET) {
        KCmdSetError(KERR_SYNTAX);
        return;
    }
    StdCmdHndl(row, mode);
}

// Format insert entries share their storage with the extract entries: an entry whose
// insert text was stored becomes an insert (start 0, a length above 4 cleared).
void InsertCmdHndl(uint16_t row, uint8_t mode) {
    K_CMD_FIELD* fields = gKCommand[row].fields;
    uint8_t count = gKCommand[row].bNumFields;
    if (mode != KMODE_SET && mode != KMODE_HEX_SET) {
        StdCmdHndl(row, mode);
        return;
    }
    if (stdIndexedQuery(row, mode, fields)) return;
    // Starts all false because stdSetFields skips the index field and may stop early. The count is
    // capped at 8 to stay inside this array.
    bool stored[8] = {};
    uint32_t entry = 0;
    bool changed = stdSetFields(row, mode, fields, count < 8 ? count : 8, &entry, stored);
    // Field 2 is the insert text. This runs before stdSetTail so that the apply hook and the echo
    // see the finished entry. A length of 12 becomes 0, while 3 is kept.
    if (entry != 0 && count >= 3 && stored[2]) {
        FORMAT_ENTRY& e = gRamPara.format[entry - 1];
        e.start = 0;
        if (e.length > 4) e.length = 0;
    }
    stdSetTail(row, mode, changed, entry);
}

// Runs the standard handling on a field list chosen by the caller. Modes above KMODE_RANGES are
// refused with a syntax error, and count must fit in 8 bits.
void RedirectedHndl(K_CMD_FIELD* fields, uint16_t count, uint16_t row, uint8_t mode) {
    if (mode > KMODE_RANGES) {
        KCmdSetError(KERR_SYNTAX);
        return;
    }
    stdOn(row, mode, fields, static_cast<uint8_t>(count));
}
