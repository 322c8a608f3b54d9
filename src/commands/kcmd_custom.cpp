/*
 * Handles the K-commands that need more than the table-driven StdCmdHndl. Handlers take the table
 * row and the mode; many let StdCmdHndl store the fields first, then check the result in gRamPara
 * and put old values back with KCmdSetError, while others parse the fields themselves and store
 * only what has passed. Old values therefore have to be saved before StdCmdHndl runs. The focus
 * handlers also rewrite ranges in the shared table gKCommand, and echoes of self-parsed sets go
 * out through SendToServerQue3.
 */
#include "commands/kcmd_custom.h"

#include <cstring>

#include <taskLib.h>
#include <tickLib.h>
#include <vx/shell.h>

#include <cstdio>

#include "commands/command_task.h"
#include "commands/kcmd_apply.h"
#include "commands/kcmd_handlers.h"
#include "commands/kcmd_parser.h"
#include "commands/query_server.h"
#include "commands/std_ops.h"
#include "runtime/process_task.h"
#include "runtime/strings_util.h"
#include "focus/factory_params.h"
#include "focus/focus_model.h"
#include "settings/boot_params.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"

void SelfTestHndl(uint16_t row, uint8_t mode) {
    // Stores the fields into SelfTestInfo first, since the test below reads them there.
    StdCmdHndl(row, mode);
    if (mode != KMODE_SET) return;
    const uint8_t* s = SelfTestInfo;
    // Entries 1, 2, 4, 7 and 8 start the test only with the value 1; entries 0, 3, 5, 6 and 9
    // start it with any nonzero value.
    if (s[1] == 1 || s[9] || s[2] == 1 || s[4] == 1 || s[8] == 1 || s[7] == 1 || s[6] || s[0] || s[5] || s[3]) {
        // The port is recorded and held before the request is posted, so both are in place when
        // the process task takes it up.
        gbCalPort = KCmdPort();
        HoldCommPort = static_cast<int8_t>(gbCalPort);
        SuspendProcessReq(PRC_SELFTEST, 0, 1);
    }
}

void FOValignHndl(uint16_t row, uint8_t mode) {
    // Read-only: every mode other than an echo is a syntax error.
    if (mode == KMODE_ECHO || mode == KMODE_HEX_ECHO) StdCmdHndl(row, mode);
    else KCmdSetError(KERR_SYNTAX);
}

void AutoCalCmdHndl(uint16_t, uint8_t mode) {
    // Modes up to KMODE_RANGES are accepted without an answer or an effect.
    if (mode > KMODE_RANGES) KCmdSetError(KERR_SYNTAX);
}

// The address fields reach the boot parameters and the network interface: each must
// be a dotted address (the mask also not 0.0.0.0), else it keeps its previous text.
void K126CmdHndl(uint16_t row, uint8_t mode) {
    COM_SETTINGS& c = gRamPara.com;
    // The copy must come before StdCmdHndl, which overwrites the record in place.
    COM_SETTINGS before = c;
    StdCmdHndl(row, mode);
    if (mode != KMODE_SET && mode != KMODE_HEX_SET) return;
    struct Field {
        char* now;
        const char* was;
        bool zeroAllowed;
    } const fields[] = {{c.ipAddress, before.ipAddress, true},
                        {c.subnet, before.subnet, false},
                        {c.gateway, before.gateway, true}};
    for (const Field& f : fields) {
        // The extra byte ends the text even when an address fills its field completely.
        char text[sizeof c.ipAddress + 1] = {};
        std::memcpy(text, f.now, sizeof c.ipAddress);
        uint32_t value = 0;
        if (atoipaddr(text, &value) && (value != 0 || f.zeroAllowed)) continue;
        std::memcpy(f.now, f.was, sizeof c.ipAddress);
        KCmdSetError(KERR_SYNTAX);
    }
}

void USBCmdHndl(uint16_t row, uint8_t mode) {
    // Hardware model 3 refuses the command in every mode, queries included.
    if (BPM_GetDevCapsHWModel() == 3) {
        KCmdSetError(KERR_SYNTAX);
        return;
    }
    uint8_t vcom = static_cast<uint8_t>(BPM_GetCOMEnable());
    uint8_t uart = static_cast<uint8_t>(BPM_GetUARTActive());
    PROTOCOL_SETTINGS& p = gRamPara.protocol;
    if (mode == KMODE_SET || mode == KMODE_HEX_SET) {
        StdCmdHndl(row, mode);
        // The new value is compared with the state in the boot parameters. Sending the value the
        // hardware already runs with is no error, even where the switch cannot be changed.
        if (p.usbVcomStatus != vcom && !IsVCOMChangable()) {
            p.usbVcomStatus = vcom;
            KCmdSetError(KERR_SYNTAX);
        }
        if (p.uartStatus != uart && !IsUARTChangable()) {
            p.uartStatus = uart;
            KCmdSetError(KERR_SYNTAX);
        }
        return;
    }
    if (mode == KMODE_ECHO || mode == KMODE_HEX_ECHO) {
        // A switch this hardware cannot change answers with the state it runs with. The
        // record keeps its own value: a query must not look like a change that needs a
        // cold boot.
        PROTOCOL_SETTINGS kept = p;
        if (!IsVCOMChangable()) p.usbVcomStatus = vcom;
        if (!IsUARTChangable()) p.uartStatus = uart;
        StdCmdHndl(row, mode);
        // Puts the whole record back, so the values shown in the answer do not stay in the
        // settings.
        p = kept;
        return;
    }
    StdCmdHndl(row, mode);
}

// Values kept in the boot parameters: set writes them there, echo reads them back.
static void bootFlagHandler(uint16_t row, uint8_t mode, int (*update)(int), int (*get)()) {
    // The range comes from the row's first field, so the table sets the limits although the value
    // is not kept in the field's storage.
    const K_CMD_FIELD& f = gKCommand[row].fields[0];
    if (mode == KMODE_SET || mode == KMODE_HEX_SET) {
        uint32_t v = 0;
        if (!SetParameter(KT_NUM8, &v, f.lMin, f.lMax)) {
            KCmdSetError(KERR_SYNTAX);
            return;
        }
        // Steps past the character after the value before the boot parameter is written.
        KCmdNextChar();
        update(static_cast<int>(v));
        return;
    }
    if (mode == KMODE_ECHO || mode == KMODE_HEX_ECHO) {
        // get() reads the value afresh, so the answer shows what the boot parameters hold and not
        // a copy in RAM.
        KOutPrintf("<K%u%s,%d>", gKCommand[row].wKNumber, gbHexEcho ? "h" : "", get());
        return;
    }
    StdCmdHndl(row, mode);
}
void EIPByteSwapCmdHndl(uint16_t row, uint8_t mode) {
    bootFlagHandler(row, mode, BP_UpdateEIPByteSwap, BPM_GetEIPByteSwap);
}
void ProfinetCmdHndl(uint16_t row, uint8_t mode) {
    bootFlagHandler(row, mode, BP_UpdatePNIOEnable, BPM_GetPNIOEnabled);
}
void PNIOByteSwapCmdHndl(uint16_t row, uint8_t mode) {
    bootFlagHandler(row, mode, BP_UpdatePNIOByteSwap, BPM_GetPNIOByteSwap);
}

void SerialTrgCharCmdHndl(uint16_t row, uint8_t mode) {
    if (mode != KMODE_SET && mode != KMODE_HEX_SET) {
        StdCmdHndl(row, mode);
        return;
    }
    const K_CMD_FIELD& f = gKCommand[row].fields[0];
    uint8_t* value = static_cast<uint8_t*>(f.storage);
    uint8_t before = *value;
    // A hex set sends the character as hex digits, so a character field has to be parsed as an
    // 8-bit hex value.
    uint16_t type = mode == KMODE_HEX_SET && f.wType == KT_CHAR ? uint16_t(KT_HEX8) : f.wType;
    int stored = SetParameter(type, value, f.lMin, f.lMax);
    KCmdNextChar();
    // The parser has already reported its error; neither the hook nor the echo may follow it.
    if (KCmdErrorState() != KERR_NONE) return;
    uint8_t now = *value;
    // "<" and ">" delimit frames, and 0x11 and 0x13 are XON and XOFF, so none of them can serve as
    // a trigger. An unchanged character is refused as well: with 'T' stored, sending 'T' again
    // gives the error. The one unchanged case let through is 0 with nothing stored.
    if (now == '>' || now == '<' || now == 0x11 || now == 0x13 || (now == before && (stored || now != 0))) {
        *value = before;
        KCmdSetError(KERR_TRIGGER_CHAR);
        return;
    }
    // An omitted field stores nothing, so there is nothing to apply.
    if (stored && gKCommand[row].apply) gKCommand[row].apply();
    if (gRamPara.commandEcho) SendToServerQue3(row, KCmdPort(), mode == KMODE_HEX_SET ? KQ_HEX_ECHO : KQ_ECHO, 0, KQH_ROW);
}

// ---- master-label database ----
static uint16_t masterRoom() {
    // Bytes that one label may take: the pool divided evenly among the slots. A size outside 1 to
    // 10 counts as 1, which also keeps the division away from zero.
    uint16_t size = gRamPara.masterLabelDbSize;
    if (size < 1 || size > 10) size = 1;
    return static_cast<uint16_t>(kMasterLabelPool / size);
}

// Adapts the stored labels to a new number of slots. A size outside 1 to 10 changes nothing here,
// unlike in masterRoom.
void resetMasterLabel(uint16_t size) {
    if (size < 1 || size > 10) return;
    uint16_t room = static_cast<uint16_t>(kMasterLabelPool / size);
    // Slot n starts at (n - 1) * room, so labels can stay while the room is the same.
    if (room == gRamPara.masterLabelSlotSize) return;
    gRamPara.masterLabelSlotSize = room;
    // With a new room the later slots start elsewhere and their old bytes would be read as wrong
    // labels, so their lengths go to 0. The first slot starts at 0 in every layout and keeps its
    // label if it still fits.
    for (int i = 1; i < kMasterLabelSlots; i++) gRamPara.masterLabelLength[i] = 0;
    if (gRamPara.masterLabelLength[0] > room) gRamPara.masterLabelLength[0] = 0;
}

// Writes one label as "<K231,n,label>". n counts from 1 and must be checked by the caller, since n
// - 1 indexes the lengths and the pool.
static void echoMasterLabel(uint16_t n) {
    uint16_t room = masterRoom();
    uint16_t len = gRamPara.masterLabelLength[n - 1];
    // Keeps the output within this slot, whatever length is stored.
    if (len > room) len = room;
    KOutPrintf("<K231%s,%u,", gbHexEcho ? "h" : "", n);
    // The length is passed along because a label sent in hex may contain zero bytes.
    StuffnOutputCMDStringLen(&gRamPara.masterLabelPool[(n - 1) * room], len);
    KOutByte('>');
}

void SendAllMasterLabel() {
    for (uint16_t n = 1; n <= gRamPara.masterLabelDbSize && n <= 10; n++) {
        echoMasterLabel(n);
        // Each label but the last is flushed as its own message; the last is left in the output
        // for the caller.
        if (n < gRamPara.masterLabelDbSize) KOutFlush(KCmdPort(), gbKCmdEchoFraming);
    }
}

void SendMasterLabelIndex(uint16_t /*row*/, uint8_t /*mode*/) {
    // The slot number arrives in gwServDBIndex, not in the arguments. A number outside the
    // database writes nothing.
    if (gwServDBIndex >= 1 && gwServDBIndex <= gRamPara.masterLabelDbSize && gwServDBIndex <= 10)
        echoMasterLabel(gwServDBIndex);
}

void MasterLabelDownloadCommand(uint16_t row, uint8_t mode) {
    // Brings slot size and lengths in line with the current database size before a slot address is
    // computed from them.
    resetMasterLabel(gRamPara.masterLabelDbSize);
    uint16_t room = masterRoom();
    uint32_t n = 0;
    // A number above the database size is refused, so the slot address below stays inside the
    // pool.
    if (!SetParameter(KT_NUM8, &n, 1, gRamPara.masterLabelDbSize)) {
        if (KCmdErrorState() == KERR_NONE) KCmdSetError(KERR_SYNTAX);
        return;
    }
    if (KCmdCurrentChar() != ',') {
        KCmdSetError(KERR_SYNTAX);
        return;
    }
    KCmdNextChar();
    bool hex = mode == KMODE_HEX_SET;
    uint8_t* slot = &gRamPara.masterLabelPool[(n - 1) * room];
    // The label is everything up to ">"; it is collected first so that a refused label
    // leaves the stored one as it was.
    static uint8_t text[2 * kMasterLabelPool + 2];
    // Twice the pool plus two bytes holds the hex digits of a label that fills the whole pool. The
    // buffer is static, so two calls must not overlap.
    uint32_t chars = 0;
    bool tooLong = false;
    // Characters beyond the buffer are still consumed, so reading ends at ">" for a label that is
    // too long as well.
    while (KCmdCurrentChar() != '>') {
        uint8_t c = KCmdNextChar();
        if (chars < sizeof text) text[chars++] = c;
        else tooLong = true;
    }
    // Two hex digits make one byte: "4A6F" has 4 characters and a length of 2.
    uint32_t len = hex ? chars / 2 : chars;
    // An empty label is refused too, and so is an odd number of hex digits.
    if (tooLong || chars == 0 || len > room || (hex && chars % 2)) {
        KCmdSetError(KERR_RANGE);
        return;
    }
    if (hex) {
        // All digits are checked before the first byte is written; a bad digit at the end must not
        // leave a half-replaced label.
        for (uint32_t i = 0; i < chars; i++) {
            uint8_t c = text[i];
            if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) {
                KCmdSetError(KERR_RANGE);
                return;
            }
        }
        for (uint32_t i = 0; i < len; i++) {
            // Setting bit 0x20 folds letters to lower case, so "4A" and "4a" both give 4 * 16 + 10
            // = 74.
            auto hv = [](uint8_t c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
            slot[i] = static_cast<uint8_t>(hv(text[2 * i]) << 4 | hv(text[2 * i + 1]));
        }
    } else {
        std::memcpy(slot, text, len);
    }
    gRamPara.masterLabelLength[n - 1] = static_cast<uint16_t>(len);
    KCmdNextChar();
    if (gKCommand[row].apply) gKCommand[row].apply();
    // The reply names slot n, so only the label just stored is echoed.
    if (gRamPara.commandEcho)
        SendToServerQue3(row, KCmdPort(), hex ? KQ_HEX_ECHO : KQ_ECHO, static_cast<uint16_t>(n), KQH_MASTER_LABEL);
}

void DBK231CmdHndl(uint16_t row, uint8_t mode) {
    switch (mode) {
    case KMODE_SET:
    case KMODE_HEX_SET:
        // A "?" in place of the label number asks for one label: the number after it selects the
        // slot, and nothing is stored.
        if (KCmdCurrentChar() == '?') {
            KCmdNextChar();
            uint32_t n = 0;
            if (SetParameter(KT_NUM8, &n, 1, 10))
                SendToServerQue3(row, KCmdPort(), mode == KMODE_HEX_SET ? KQ_HEX_ECHO : KQ_ECHO,
                                 static_cast<uint16_t>(n), KQH_MASTER_LABEL);
            return;
        }
        MasterLabelDownloadCommand(row, mode);
        return;
    case KMODE_ECHO:
    case KMODE_HEX_ECHO:
        // Set before output starts, because echoMasterLabel reads this flag to choose between
        // "K231" and "K231h".
        if (mode == KMODE_HEX_ECHO) gbHexEcho = 1;
        // A port that runs a line protocol gets no label list.
        if (KLineProtocolOnPort(KCmdPort())) return;
        SendAllMasterLabel();
        return;
    case KMODE_NAMES:
        ListCMDText(gKCommand[row].fields, gKCommand[row].bNumFields, row);
        return;
    case KMODE_RANGES:
        // The longest length shown is the present slot size, so it shrinks as the database size
        // grows.
        KOutPrintf("<K231,8Bit Val:Range=1-10,Char:Length=0-%u>", masterRoom());
        return;
    default:
        KCmdSetError(KERR_SYNTAX);
        return;
    }
}

// ---- window of interest ----
static const K_CMD_FIELD* fieldNamed(uint16_t knum, const char* name) {
    // Finds a field by its exact name, or gives null when the row or the field does not exist.
    // Renaming a field in the table therefore changes what the callers find.
    uint16_t row = GetKCommandIndex(knum);
    if (row == KCMD_NO_ROW) return nullptr;
    for (uint8_t i = 0; i < gKCommand[row].bNumFields; i++)
        if (std::strcmp(gKCommand[row].fields[i].name, name) == 0) return &gKCommand[row].fields[i];
    return nullptr;
}

// The largest window: K516's row depth and column width maxima, which follow the sensor.
static void woiLimits(uint32_t* maxRows, uint32_t* maxCols) {
    // Without these fields, 1944 rows by 2592 columns apply.
    const K_CMD_FIELD* depth = fieldNamed(516, "Row Depth");
    const K_CMD_FIELD* width = fieldNamed(516, "Col Width");
    *maxRows = depth ? depth->lMax : 1944;
    *maxCols = width ? width->lMax : 2592;
}

// Depth and width go in as requested and come back rounded down to multiples of 8. On failure both
// stay as they were and KERR_RANGE is set.
int WoiIndexValidate(uint16_t rowPointer, uint16_t colPointer, uint16_t* rowDepth, uint16_t* colWidth) {
    uint32_t maxRows, maxCols;
    woiLimits(&maxRows, &maxCols);
    uint32_t w = *colWidth & ~7u, h = *rowDepth & ~7u;
    // The tests for more than 8 come first because the subtractions are unsigned and would wrap.
    // With 2592 columns, the last column start allowed is 2583. The rounded window needs at least
    // 256 pixels: 16 by 16 passes, 8 by 24 with 192 does not.
    bool ok = maxCols > 8 && maxRows > 8 && colPointer < maxCols - 8 && rowPointer < maxRows - 8 &&
              colPointer + w <= maxCols && rowPointer + h <= maxRows && w * h >= 256;
    if (!ok) {
        KCmdSetError(KERR_RANGE);
        return 0;
    }
    *colWidth = static_cast<uint16_t>(w);
    *rowDepth = static_cast<uint16_t>(h);
    return 1;
}

void woi_CmdProcess(uint16_t row) {
    uint32_t maxRows, maxCols;
    woiLimits(&maxRows, &maxCols);
    CAMERA_BLOCK& c = gRamPara.camera;
    // An absent field keeps its value; nothing is stored unless the whole window passes.
    uint32_t v[4] = {c.rowPointer, c.colPointer, c.rowDepth, c.colWidth};
    // A depth of 3 to 7 passes this parse but rounds down to 0 and then fails the area check of
    // WoiIndexValidate.
    const uint32_t lo[4] = {0, 0, 3, 8};
    const uint32_t hi[4] = {maxRows, maxCols, maxRows, maxCols};
    for (int i = 0; i < 4; i++) {
        uint32_t x = 0;
        // The order of the calls is the order of the fields in the command: row start, column
        // start, depth, width.
        if (SetParameter(KT_NUM16, &x, lo[i], hi[i])) v[i] = x;
    }
    if (KCmdErrorState() != KERR_NONE) return;
    KCmdNextChar();
    uint16_t depth = static_cast<uint16_t>(v[2]), width = static_cast<uint16_t>(v[3]);
    if (!WoiIndexValidate(static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), &depth, &width)) return;
    // From here on the window is known to be valid, and the four values change together, with the
    // rounded depth and width.
    c.rowPointer = static_cast<uint16_t>(v[0]);
    c.colPointer = static_cast<uint16_t>(v[1]);
    c.rowDepth = depth;
    c.colWidth = width;
    fInit_Camera();
    if (gRamPara.commandEcho) SendToServerQue3(row, KCmdPort(), KQ_ECHO, 0, KQH_ROW);
}

void WoiCmdHndl(uint16_t row, uint8_t mode) {
    if (mode != KMODE_SET) {
        StdCmdHndl(row, mode);
        return;
    }
    woi_CmdProcess(row);
}

void ValidateK255WOI(const CAMERA_BLOCK before[kCfgDbEntries]) {
    for (int i = 0; i < kCfgDbEntries; i++) {
        CAMERA_BLOCK& c = gRamPara.cfgDb[i].camera;
        // Takes the entry's own depth and width, so a valid entry is also rounded to multiples of
        // 8 in place.
        if (WoiIndexValidate(c.rowPointer, c.colPointer, &c.rowDepth, &c.colWidth)) continue;
        // The four window values go back as a group, since a mix of old and new ones might not
        // form a valid window. The range error is already set.
        c.rowPointer = before[i].rowPointer;
        c.colPointer = before[i].colPointer;
        c.rowDepth = before[i].rowDepth;
        c.colWidth = before[i].colWidth;
    }
}

// ---- focal distances ----
namespace {

// The focus is fixed when the unit has no variable lens or the factory locked it; the
// fixed distance is then the factory one, in its own units.
bool focusFixed(uint16_t* distance, uint8_t* units) {
    // Both outputs are filled in either case, so callers can use the factory distance as a default
    // even when the focus can be adjusted.
    uint16_t d = 102;
    uint8_t u = 0;
    GetFocusDefault(&d, &u);
    *distance = d;
    *units = u;
    return !BPM_GetDevCapsFocus() || gRamFactory.focusLockState == 1;
}

uint16_t inUnits(uint16_t distance, uint8_t from, uint8_t to) {
    // Equal units return the distance untouched and so avoid a rounding error. Unit 1 is
    // hundredths of an inch and 0 is millimetres: 400 in the first is about 102 in the second.
    if (from == to) return distance;
    return static_cast<uint16_t>(to == 1 ? CoverMMToInches(distance) : CoverInchToMMs(distance));
}

// The factory focus range in the given units (the record keeps hundredths of an inch).
void factoryRange(uint8_t units, uint32_t* lo, uint32_t* hi) {
    *lo = gRamFactory.focusRangeMin;
    *hi = gRamFactory.focusRangeMax;
    // Only millimetres need a conversion, because the factory values are already in hundredths of
    // an inch.
    if (units == 0) {
        *lo = static_cast<uint32_t>(CoverInchToMMs(static_cast<int>(*lo)));
        *hi = static_cast<uint32_t>(CoverInchToMMs(static_cast<int>(*hi)));
    }
}

// A focal-distance field's range and default: the K525 distance alone when the focus
// is fixed, else the factory range with `def`.
void setFocalRange(K_CMD_FIELD* f, uint32_t def) {
    if (!f) return;
    uint16_t d;
    uint8_t u;
    const CAMERA_BLOCK& c = gRamPara.camera;
    if (focusFixed(&d, &u)) {
        // Equal limits leave a single legal value, which the parser and the range listing then
        // both use.
        f->lMin = f->lMax = c.focalDistance;
        f->lDefault = c.focalDistance;
        return;
    }
    factoryRange(c.focusUnits, &f->lMin, &f->lMax);
    f->lDefault = def;
}

// Returns a pointer into the shared command table, so a range written through it stays in force
// for later commands. Null when the row has no such field.
K_CMD_FIELD* focalField(uint16_t row) {
    K_COMMAND& k = gKCommand[row];
    for (uint8_t i = 0; i < k.bNumFields; i++)
        if (std::strcmp(k.fields[i].name, "Focal Distance") == 0) return &k.fields[i];
    return nullptr;
}

}  // namespace

// The camera-setup database: after a set every entry's window and focal distance must
// still be valid; an entry whose window is not gets its previous one back.
void K255CmdHndl(uint16_t row, uint8_t mode) {
    const CAMERA_BLOCK& cur = gRamPara.camera;
    // Done in every mode, so a range listing shows current limits. The defaults 400 and 102 are
    // about the same distance in the two units.
    setFocalRange(focalField(row), cur.focusUnits == 1 ? 400 : 102);
    if (mode != KMODE_SET && mode != KMODE_HEX_SET) {
        StdCmdHndl(row, mode);
        return;
    }
    // Every entry takes the K525 unit; a distance kept in the other unit is converted,
    // so that it still means the same distance.
    CAMERA_BLOCK before[kCfgDbEntries];
    for (int i = 0; i < kCfgDbEntries; i++) {
        CAMERA_BLOCK& e = gRamPara.cfgDb[i].camera;
        // A unit other than 0 or 1 gives nothing to convert from, so such a distance is kept as it
        // is.
        if (e.focusUnits <= 1) e.focalDistance = inUnits(e.focalDistance, e.focusUnits, cur.focusUnits);
        e.focusUnits = cur.focusUnits;
        // Copied after the conversion, so a distance put back later is already in the current
        // unit.
        before[i] = e;
    }
    StdCmdHndl(row, mode);
    // Windows are checked before the distances; both checks restore from the same copies, but each
    // touches only its own fields.
    ValidateK255WOI(before);

    uint16_t fixed;
    uint8_t fixedUnits;
    bool isFixed = focusFixed(&fixed, &fixedUnits);
    uint32_t lo, hi;
    factoryRange(cur.focusUnits, &lo, &hi);
    for (int i = 0; i < kCfgDbEntries; i++) {
        CAMERA_BLOCK& c = gRamPara.cfgDb[i].camera;
        if (isFixed) {
            uint16_t want = inUnits(fixed, fixedUnits, cur.focusUnits);
            // With a fixed focus every entry must hold the factory distance. An error is raised
            // only if an entry had another value, so sending the right one succeeds.
            if (c.focalDistance != want) {
                c.focalDistance = want;
                KCmdSetError(KERR_RANGE);
            }
            continue;
        }
        if (c.focalDistance >= lo && c.focalDistance <= hi) continue;
        KCmdSetError(KERR_RANGE);
        c.focalDistance = before[i].focalDistance;
        // The earlier distance can lie outside the range as well; the entry then takes the K525
        // distance.
        if (c.focalDistance < lo || c.focalDistance > hi) {
            c.focusUnits = cur.focusUnits;
            c.focalDistance = cur.focalDistance;
        }
    }
}

void TimeHndl(uint16_t row, uint8_t mode) {
    if (mode == KMODE_ECHO || mode == KMODE_HEX_ECHO) {
        // Counts 1000 ticks as a second. After 7,500,000 ticks the time is 7500 seconds, reported
        // as 2 hours and 5 minutes.
        unsigned long seconds = tickGet() / 1000;
        KOutPrintf("<K407%s,%lu,%lu>", gbHexEcho ? "h" : "", seconds / 3600, (seconds % 3600) / 60);
        return;
    }
    if (mode == KMODE_NAMES) {
        ListCMDText(gKCommand[row].fields, gKCommand[row].bNumFields, row);
        return;
    }
    // The running time can only be read, so a set ends here as a syntax error.
    KCmdSetError(KERR_SYNTAX);
}

void FocusCmdHndl(uint16_t row, uint8_t mode) {
    CAMERA_BLOCK& c = gRamPara.camera;
    K_CMD_FIELD* f = focalField(row);
    uint16_t fixed = 102;
    uint8_t fixedUnits = 0;
    bool isFixed = focusFixed(&fixed, &fixedUnits);
    if (mode != KMODE_SET && mode != KMODE_HEX_SET) {
        setFocalRange(f, inUnits(fixed, fixedUnits, c.focusUnits));
        StdCmdHndl(row, mode);
        return;
    }
    // Kept for two uses below: to see whether only the unit was sent, and to undo a refused set.
    uint16_t distance = c.focalDistance;
    uint8_t units = c.focusUnits;
    if (f) {
        // Either unit may be sent: the range is checked below, in the unit that results.
        f->lMin = 0;
        // 5000 is wide enough to parse a distance in either unit. These limits are temporary and
        // are replaced by setFocalRange further down.
        f->lMax = 5000;
    }
    StdCmdHndl(row, mode);
    // When the unit alone changes, the number is converted so that the lens keeps its distance:
    // 102 mm becomes about 4 inches. When a new distance came too, it is taken as being in the new
    // unit.
    if (c.focusUnits != units && c.focalDistance == distance) c.focalDistance = inUnits(distance, units, c.focusUnits);
    if (isFixed) {
        uint16_t want = inUnits(fixed, fixedUnits, c.focusUnits);
        if (c.focalDistance != want) {
            c.focalDistance = want;
            KCmdSetError(KERR_RANGE);
        }
    } else {
        uint32_t lo, hi;
        factoryRange(c.focusUnits, &lo, &hi);
        if (c.focalDistance < lo || c.focalDistance > hi) {
            // Unit and distance go back together, because the old number is only right in the old
            // unit.
            c.focusUnits = units;
            c.focalDistance = distance;
            KCmdSetError(KERR_RANGE);
        }
    }
    // Must follow on every path, refused sets included, or the table would keep the wide range
    // from 0 to 5000.
    setFocalRange(f, inUnits(fixed, fixedUnits, c.focusUnits));
    if (gKCmdApplyServices.initClosedLoop) {
        // Focus modes 2 and 3 run closed loop. Any other mode passes 0 for both arguments, which
        // stops it.
        bool closedLoop = c.focusMode == 2 || c.focusMode == 3;
        gKCmdApplyServices.initClosedLoop(closedLoop ? 1 : 0, closedLoop ? c.focusUnits : uint8_t{0});
    }
}

// Reached from the shell only.
void CaptureCmdHndl(uint16_t, uint8_t) {}
void CameraFeaturesHndl(uint16_t, uint8_t) {}

int setIPStuff(const char* address) {
    // The text becomes the reader's address at the next start: it must be one.
    uint32_t parsed = 0;
    // Everything is checked before the settings are touched. The length must stay below the field
    // size, so that a zero remains after the text.
    if (!address || std::strlen(address) >= sizeof gRamPara.com.ipAddress || !atoipaddr(address, &parsed)) {
        printf("setIPStuff: not an IP address\r\n");
        return -1;
    }
    COM_SETTINGS& c = gRamPara.com;
    c.ethernetStatus = 1;
    c.dhcpStatus = 1;
    c.tcpPort1 = 2001;
    // Clearing the field first removes the tail of a longer earlier address.
    std::memset(c.ipAddress, 0, sizeof c.ipAddress);
    std::memcpy(c.ipAddress, address, std::strlen(address));
    std::memset(c.gateway, 0, sizeof c.gateway);
    std::memcpy(c.gateway, "0.0.0.0", 7);
    printf("Eth IPAddress = %.16s \r\n", c.ipAddress);
    printf("Eth Gateway = %.16s \r\n", c.gateway);
    taskDelay(200);
    SoftReset(6);
    return 0;
}

int KCmdShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(FOValignHndl),
        VX_SHELL_COMMAND(AutoCalCmdHndl),
        VX_SHELL_COMMAND(CaptureCmdHndl),
        VX_SHELL_COMMAND(CameraFeaturesHndl),
        VX_SHELL_COMMAND(setIPStuff),
        VX_SHELL_COMMAND(seeComs),
    };
    static bool done = false;
    // The commands are registered by the first call; later calls return 0 at once.
    if (done) return 0;
    done = true;
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}

void ColorProcessHndl(uint16_t row, uint8_t mode) {
    // Without the sensor query, or when it answers no, the command is refused in every mode.
    if (!gKCmdSensorIsColor || !gKCmdSensorIsColor()) {
        KCmdSetError(KERR_SYNTAX);
        return;
    }
    StdCmdHndl(row, mode);
}

namespace {

// Where the password of an FTP host info text lies: [*from, *to). False without one.
bool ftpPasswordSpan(const char* info, size_t* from, size_t* to) {
    // For "user|pw@host" the span is from 5 to 7. An "@" counts only after the "|", so one in the
    // user name does not end the password.
    const char* bar = std::strchr(info, '|');
    const char* at = bar ? std::strchr(bar + 1, '@') : nullptr;
    if (!at) return false;
    *from = static_cast<size_t>(bar + 1 - info);
    *to = static_cast<size_t>(at - info);
    return true;
}

}  // namespace

// Writes the host text with the password replaced by a fixed mask, whose length tells nothing
// about the password. Text without a password is copied as it is, null gives an empty text, and
// the result is cut to size.
void FtpHostInfoMasked(const char* info, char* out, unsigned size) {
    if (!out || size == 0) return;
    size_t from = 0, to = 0;
    if (!info || !ftpPasswordSpan(info, &from, &to)) {
        std::snprintf(out, size, "%s", info ? info : "");
        return;
    }
    // The first part still includes the "|", and the rest begins with the "@", so the separators
    // survive.
    std::snprintf(out, size, "%.*s%s%s", static_cast<int>(from), info, kFtpPasswordMask, info + to);
}

void ImgSaveCmdHndl(uint16_t row, uint8_t mode) {
    const bool set = mode == KMODE_SET || mode == KMODE_HEX_SET;
    char* info = gRamPara.ftpHostInfo;
    char before[sizeof gRamPara.ftpHostInfo + 1] = {};
    // The old text has to be saved before StdCmdHndl replaces it, since it is the only source for
    // the password.
    if (set) std::memcpy(before, info, sizeof gRamPara.ftpHostInfo);
    StdCmdHndl(row, mode);
    if (!set) return;
    // A host that sends back what it read keeps the password it cannot read.
    size_t from = 0, to = 0, oldFrom = 0, oldTo = 0;
    char now[sizeof gRamPara.ftpHostInfo + 1] = {};
    std::memcpy(now, info, sizeof gRamPara.ftpHostInfo);
    // The mask must match in length and in content; a password that merely begins with the mask
    // counts as a new one.
    if (ftpPasswordSpan(now, &from, &to) && to - from == std::strlen(kFtpPasswordMask) &&
        std::strncmp(now + from, kFtpPasswordMask, to - from) == 0 && ftpPasswordSpan(before, &oldFrom, &oldTo)) {
        char merged[2 * sizeof gRamPara.ftpHostInfo];
        // Takes user and host from the new text and the password from the old one: with
        // "user|abc@h1" stored, a masked text for h2 becomes "user|abc@h2".
        int n = std::snprintf(merged, sizeof merged, "%.*s%.*s%s", static_cast<int>(from), now,
                              static_cast<int>(oldTo - oldFrom), before + oldFrom, now + to);
        // The merged text is stored only if it fits with its ending zero; a cut text would lose
        // part of the host.
        if (n > 0 && static_cast<size_t>(n) < sizeof gRamPara.ftpHostInfo) {
            std::memset(info, 0, sizeof gRamPara.ftpHostInfo);
            std::memcpy(info, merged, static_cast<size_t>(n));
        }
    }
    std::memset(before, 0, sizeof before);
    // Comes after the merge, because it reads the host text to connect and needs the real password
    // there.
    fInitImgDrvCmd();
}

void ButnCmdHndl(uint16_t row, uint8_t mode) {
    uint8_t enable = 0, second = 0;
    BPM_GetBtnGlobals(&enable, &second);
    // The button command works only on units whose boot parameters enable the button; elsewhere
    // even a query is a syntax error.
    if (enable != 1) {
        KCmdSetError(KERR_SYNTAX);
        return;
    }
    StdCmdHndl(row, mode);
}
