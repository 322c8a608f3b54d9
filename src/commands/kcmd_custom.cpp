#include "commands/kcmd_custom.h"

#include <cstring>

#include <tickLib.h>

#include "commands/kcmd_apply.h"
#include "commands/kcmd_handlers.h"
#include "commands/kcmd_parser.h"
#include "commands/query_server.h"
#include "commands/std_ops.h"
#include "runtime/process_task.h"
#include "runtime/strings_util.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

void SelfTestHndl(uint16_t row, uint8_t mode) {
    StdCmdHndl(row, mode);
    if (mode != KMODE_SET) return;
    const uint8_t* s = SelfTestInfo;
    if (s[1] == 1 || s[9] || s[2] == 1 || s[4] == 1 || s[8] == 1 || s[7] == 1 || s[6] || s[0] || s[5] || s[3]) {
        gbCalPort = KCmdPort();
        SuspendProcessReq(PRC_SELFTEST, 0, 1);
    }
}

// The address fields reach the boot parameters and the network interface: each must
// be a dotted address (the mask also not 0.0.0.0), else it keeps its previous text.
void K126CmdHndl(uint16_t row, uint8_t mode) {
    COM_SETTINGS& c = gRamPara.com;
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
        char text[sizeof c.ipAddress + 1] = {};
        std::memcpy(text, f.now, sizeof c.ipAddress);
        uint32_t value = 0;
        if (atoipaddr(text, &value) && (value != 0 || f.zeroAllowed)) continue;
        std::memcpy(f.now, f.was, sizeof c.ipAddress);
        KCmdSetError(KERR_SYNTAX);
    }
}

void USBCmdHndl(uint16_t row, uint8_t mode) {
    if (BPM_GetDevCapsHWModel() == 3) {
        KCmdSetError(KERR_SYNTAX);
        return;
    }
    uint8_t vcom = static_cast<uint8_t>(BPM_GetCOMEnable());
    uint8_t uart = static_cast<uint8_t>(BPM_GetUARTActive());
    PROTOCOL_SETTINGS& p = gRamPara.protocol;
    if (mode == KMODE_SET || mode == KMODE_HEX_SET) {
        StdCmdHndl(row, mode);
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
        p = kept;
        return;
    }
    StdCmdHndl(row, mode);
}

// Values kept in the boot parameters: set writes them there, echo reads them back.
static void bootFlagHandler(uint16_t row, uint8_t mode, int (*update)(int), int (*get)()) {
    const K_CMD_FIELD& f = gKCommand[row].fields[0];
    if (mode == KMODE_SET || mode == KMODE_HEX_SET) {
        uint32_t v = 0;
        if (!SetParameter(KT_NUM8, &v, f.lMin, f.lMax)) {
            KCmdSetError(KERR_SYNTAX);
            return;
        }
        KCmdNextChar();
        update(static_cast<int>(v));
        return;
    }
    if (mode == KMODE_ECHO || mode == KMODE_HEX_ECHO) {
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
    uint16_t type = mode == KMODE_HEX_SET && f.wType == KT_CHAR ? uint16_t(KT_HEX8) : f.wType;
    int stored = SetParameter(type, value, f.lMin, f.lMax);
    KCmdNextChar();
    if (KCmdErrorState() != KERR_NONE) return;
    uint8_t now = *value;
    if (now == '>' || now == '<' || now == 0x11 || now == 0x13 || (now == before && (stored || now != 0))) {
        *value = before;
        KCmdSetError(KERR_TRIGGER_CHAR);
        return;
    }
    if (stored && gKCommand[row].apply) gKCommand[row].apply();
    if (gRamPara.commandEcho) SendToServerQue3(row, KCmdPort(), mode == KMODE_HEX_SET ? KQ_HEX_ECHO : KQ_ECHO, 0, KQH_ROW);
}

// ---- master-label database ----
static uint16_t masterRoom() {
    uint16_t size = gRamPara.masterLabelDbSize;
    if (size < 1 || size > 10) size = 1;
    return static_cast<uint16_t>(kMasterLabelPool / size);
}

void resetMasterLabel(uint16_t size) {
    if (size < 1 || size > 10) return;
    uint16_t room = static_cast<uint16_t>(kMasterLabelPool / size);
    if (room == gRamPara.masterLabelSlotSize) return;
    gRamPara.masterLabelSlotSize = room;
    for (int i = 1; i < kMasterLabelSlots; i++) gRamPara.masterLabelLength[i] = 0;
    if (gRamPara.masterLabelLength[0] > room) gRamPara.masterLabelLength[0] = 0;
}

static void echoMasterLabel(uint16_t n) {
    uint16_t room = masterRoom();
    uint16_t len = gRamPara.masterLabelLength[n - 1];
    if (len > room) len = room;
    KOutPrintf("<K231%s,%u,", gbHexEcho ? "h" : "", n);
    StuffnOutputCMDStringLen(&gRamPara.masterLabelPool[(n - 1) * room], len);
    KOutByte('>');
}

void SendMasterLabelIndex(uint16_t /*row*/, uint8_t /*mode*/) {
    if (gwServDBIndex >= 1 && gwServDBIndex <= gRamPara.masterLabelDbSize && gwServDBIndex <= 10)
        echoMasterLabel(gwServDBIndex);
}

static void masterLabelDownload(uint16_t row, uint8_t mode) {
    resetMasterLabel(gRamPara.masterLabelDbSize);
    uint16_t room = masterRoom();
    uint32_t n = 0;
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
    uint32_t chars = 0;
    bool tooLong = false;
    while (KCmdCurrentChar() != '>') {
        uint8_t c = KCmdNextChar();
        if (chars < sizeof text) text[chars++] = c;
        else tooLong = true;
    }
    uint32_t len = hex ? chars / 2 : chars;
    if (tooLong || chars == 0 || len > room || (hex && chars % 2)) {
        KCmdSetError(KERR_RANGE);
        return;
    }
    if (hex) {
        for (uint32_t i = 0; i < chars; i++) {
            uint8_t c = text[i];
            if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) {
                KCmdSetError(KERR_RANGE);
                return;
            }
        }
        for (uint32_t i = 0; i < len; i++) {
            auto hv = [](uint8_t c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
            slot[i] = static_cast<uint8_t>(hv(text[2 * i]) << 4 | hv(text[2 * i + 1]));
        }
    } else {
        std::memcpy(slot, text, len);
    }
    gRamPara.masterLabelLength[n - 1] = static_cast<uint16_t>(len);
    KCmdNextChar();
    if (gKCommand[row].apply) gKCommand[row].apply();
    if (gRamPara.commandEcho)
        SendToServerQue3(row, KCmdPort(), hex ? KQ_HEX_ECHO : KQ_ECHO, static_cast<uint16_t>(n), KQH_MASTER_LABEL);
}

void DBK231CmdHndl(uint16_t row, uint8_t mode) {
    switch (mode) {
    case KMODE_SET:
    case KMODE_HEX_SET:
        if (KCmdCurrentChar() == '?') {
            KCmdNextChar();
            uint32_t n = 0;
            if (SetParameter(KT_NUM8, &n, 1, 10))
                SendToServerQue3(row, KCmdPort(), mode == KMODE_HEX_SET ? KQ_HEX_ECHO : KQ_ECHO,
                                 static_cast<uint16_t>(n), KQH_MASTER_LABEL);
            return;
        }
        masterLabelDownload(row, mode);
        return;
    case KMODE_ECHO:
    case KMODE_HEX_ECHO:
        if (mode == KMODE_HEX_ECHO) gbHexEcho = 1;
        if (KLineProtocolOnPort(KCmdPort())) return;
        for (uint16_t n = 1; n <= gRamPara.masterLabelDbSize && n <= 10; n++) {
            echoMasterLabel(n);
            if (n < gRamPara.masterLabelDbSize) KOutFlush(KCmdPort(), gbKCmdEchoFraming);
        }
        return;
    case KMODE_NAMES:
        ListCMDText(gKCommand[row].fields, gKCommand[row].bNumFields, row);
        return;
    case KMODE_RANGES:
        KOutPrintf("<K231,8Bit Val:Range=1-10,Char:Length=0-%u>", masterRoom());
        return;
    default:
        KCmdSetError(KERR_SYNTAX);
        return;
    }
}

// ---- window of interest ----
static bool woiValid(uint32_t rowPtr, uint32_t colPtr, uint32_t* depth, uint32_t* width, uint32_t maxRows,
                     uint32_t maxCols) {
    if (colPtr >= maxCols - 8 || rowPtr >= maxRows - 8) return false;
    uint32_t w = *width & ~7u, h = *depth & ~7u;
    if (colPtr + w > maxCols || rowPtr + h > maxRows || w * h < 256) return false;
    *width = w;
    *depth = h;
    return true;
}

static const K_CMD_FIELD* fieldNamed(uint16_t knum, const char* name) {
    uint16_t row = GetKCommandIndex(knum);
    if (row == KCMD_NO_ROW) return nullptr;
    for (uint8_t i = 0; i < gKCommand[row].bNumFields; i++)
        if (std::strcmp(gKCommand[row].fields[i].name, name) == 0) return &gKCommand[row].fields[i];
    return nullptr;
}

static void woiLimits(uint32_t* maxRows, uint32_t* maxCols) {
    const K_CMD_FIELD* depth = fieldNamed(516, "Row Depth");
    const K_CMD_FIELD* width = fieldNamed(516, "Col Width");
    *maxRows = depth ? depth->lMax : 1944;
    *maxCols = width ? width->lMax : 2592;
}

void WoiCmdHndl(uint16_t row, uint8_t mode) {
    if (mode != KMODE_SET) {
        StdCmdHndl(row, mode);
        return;
    }
    uint32_t maxRows, maxCols;
    woiLimits(&maxRows, &maxCols);
    CAMERA_BLOCK& c = gRamPara.camera;
    uint32_t v[4] = {c.rowPointer, c.colPointer, c.rowDepth, c.colWidth};
    const uint32_t lo[4] = {0, 0, 3, 8};
    const uint32_t hi[4] = {maxRows, maxCols, maxRows, maxCols};
    for (int i = 0; i < 4; i++) {
        uint32_t x = 0;
        if (SetParameter(KT_NUM16, &x, lo[i], hi[i])) v[i] = x;
    }
    if (KCmdErrorState() != KERR_NONE) return;
    KCmdNextChar();
    if (!woiValid(v[0], v[1], &v[2], &v[3], maxRows, maxCols)) {
        KCmdSetError(KERR_RANGE);
        return;
    }
    c.rowPointer = static_cast<uint16_t>(v[0]);
    c.colPointer = static_cast<uint16_t>(v[1]);
    c.rowDepth = static_cast<uint16_t>(v[2]);
    c.colWidth = static_cast<uint16_t>(v[3]);
    fInit_Camera();
    if (gRamPara.commandEcho) SendToServerQue3(row, KCmdPort(), KQ_ECHO, 0, KQH_ROW);
}

// The camera-setup database: after a set every entry's window must still be valid;
// an entry whose window is not gets its previous one back.
void K255CmdHndl(uint16_t row, uint8_t mode) {
    if (mode != KMODE_SET && mode != KMODE_HEX_SET) {
        StdCmdHndl(row, mode);
        return;
    }
    CAMERA_BLOCK before[kCfgDbEntries];
    for (int i = 0; i < kCfgDbEntries; i++) before[i] = gRamPara.cfgDb[i].camera;
    StdCmdHndl(row, mode);
    uint32_t maxRows, maxCols;
    woiLimits(&maxRows, &maxCols);
    for (int i = 0; i < kCfgDbEntries; i++) {
        CAMERA_BLOCK& c = gRamPara.cfgDb[i].camera;
        uint32_t depth = c.rowDepth, width = c.colWidth;
        if (woiValid(c.rowPointer, c.colPointer, &depth, &width, maxRows, maxCols)) {
            c.rowDepth = static_cast<uint16_t>(depth);
            c.colWidth = static_cast<uint16_t>(width);
        } else {
            c.rowPointer = before[i].rowPointer;
            c.colPointer = before[i].colPointer;
            c.rowDepth = before[i].rowDepth;
            c.colWidth = before[i].colWidth;
            KCmdSetError(KERR_RANGE);
        }
    }
}

void TimeHndl(uint16_t row, uint8_t mode) {
    if (mode == KMODE_ECHO || mode == KMODE_HEX_ECHO) {
        unsigned long seconds = tickGet() / 1000;
        KOutPrintf("<K407%s,%lu,%lu>", gbHexEcho ? "h" : "", seconds / 3600, (seconds % 3600) / 60);
        return;
    }
    if (mode == KMODE_NAMES) {
        ListCMDText(gKCommand[row].fields, gKCommand[row].bNumFields, row);
        return;
    }
    KCmdSetError(KERR_SYNTAX);
}

void FocusCmdHndl(uint16_t row, uint8_t mode) { StdCmdHndl(row, mode); }

void ColorProcessHndl(uint16_t row, uint8_t mode) {
    if (!gKCmdSensorIsColor || !gKCmdSensorIsColor()) {
        KCmdSetError(KERR_SYNTAX);
        return;
    }
    StdCmdHndl(row, mode);
}

void ImgSaveCmdHndl(uint16_t row, uint8_t mode) {
    StdCmdHndl(row, mode);
    if (mode == KMODE_SET || mode == KMODE_HEX_SET) fInitImgDrvCmd();
}

void ButnCmdHndl(uint16_t row, uint8_t mode) {
    uint8_t enable = 0, second = 0;
    BPM_GetBtnGlobals(&enable, &second);
    if (enable != 1) {
        KCmdSetError(KERR_SYNTAX);
        return;
    }
    StdCmdHndl(row, mode);
}
