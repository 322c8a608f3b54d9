/*
 * Runs one K command at a time: KCommandProcess points the stream at the frame's text, clears the
 * port's error state and calls SerialConfigurationCommands, which finds the table row, checks an
 * access code where the row has one and dispatches on the character after the number. A set goes
 * to the row's handler, which pulls its values back out of the same stream through SetParameter,
 * while plain queries are queued for the process task. The stream position is file-wide state, so
 * a second command must not start before the first has returned. Output helpers pick their buffer
 * by the calling task.
 */
#include "commands/kcmd_parser.h"

#include <cstdio>
#include <cstring>

#include <intLib.h>
#include <taskLib.h>

#include "commands/access_codes.h"
#include "commands/kcmd_handlers.h"
#include "commands/query_server.h"
#include "runtime/debug_log.h"
#include "runtime/process_task.h"
#include "settings/ram_para.h"
#include "settings/ranges_by_hw.h"

KCMD_HOST_IO gKCmdHostIo;
// Signed, so that -1 can mean that no query reply is in progress; KCmdPort then falls back to
// gbCurPortIndex.
int16_t gKCmdServerPort = -1;
TASK_ID gKCmdServerTask = TASK_ID_NULL;

// The command task may preempt the process task in the middle of a reply, so the
// reply port counts only for the task that serves the queries.
uint8_t KCmdPort() {
    if (gKCmdServerPort >= 0 && gKCmdServerTask == taskIdSelf()) return static_cast<uint8_t>(gKCmdServerPort);
    return gbCurPortIndex;
}
KCMD_DECODER_IO gKCmdDecoderIo;
uint8_t gbHexEcho;
uint8_t gbCmdIsAlpha;
uint16_t gwServDBIndex;
uint32_t S_ChkSumLimit;

namespace {
const char* sText = "";
uint16_t sLength;
uint16_t sPos;
}  // namespace

// ---- stream ----
void KCmdStreamBegin(uint8_t port, const char* text, uint16_t length) {
    gbCurPortIndex = port < KCMD_NUM_PORTS ? port : 0;
    // The text is borrowed, not copied, so the caller's buffer must stay unchanged until the
    // command has run. A null text gets length 0 and reads as ">" from the first character.
    sText = text ? text : "";
    sLength = text ? length : 0;
    sPos = 0;
}

// Past the end the stream reads ">", so every reader stops at the frame's end.
uint8_t KCmdCurrentChar() { return sPos < sLength ? static_cast<uint8_t>(sText[sPos]) : '>'; }
uint8_t KCmdNextChar() {
    uint8_t c = KCmdCurrentChar();
    if (sPos < sLength) sPos++;
    return c;
}
uint8_t KCmdViewNextChar() {
    return sPos + 1 < sLength ? static_cast<uint8_t>(sText[sPos + 1]) : '>';
}

uint8_t* KCmdPortErrorState(uint8_t port) {
    if (port >= KCMD_NUM_PORTS) port = 0;
    return &gPort[port].bErrorState;
}
uint8_t KCmdErrorState() { return *KCmdPortErrorState(KCmdPort()); }
void KCmdSetError(uint8_t state) { *KCmdPortErrorState(KCmdPort()) = state; }

// ---- output buffer ----
namespace {
// The query server builds its listings in a buffer of its own: the command task
// preempts it between rows and builds its own replies in the shared format buffer,
// which would otherwise be cleared or overwritten under the listing.
uint8_t sServerOut[FORMAT_BUF_SIZE];
uint16_t sServerOutLength;
bool onServerTask() { return gKCmdServerTask != TASK_ID_NULL && gKCmdServerTask == taskIdSelf(); }
}  // namespace

uint8_t* KOutData() { return onServerTask() ? sServerOut : gbFormatedDataBuf; }
uint16_t& KOutLength() { return onServerTask() ? sServerOutLength : gFormatedDataLength; }

void KOutByte(uint8_t byte) {
    uint16_t& length = KOutLength();
    if (length < FORMAT_BUF_SIZE) KOutData()[length++] = byte;
}
void KOutText(const char* text) {
    while (*text) KOutByte(static_cast<uint8_t>(*text++));
}
void KOutPrintf(const char* format, ...) {
    // A line is cut at 511 characters. vsnprintf returns the length the full text would have had,
    // so n serves here just to tell success from an error or an empty result.
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) KOutText(line);
}
void KOutClear() { KOutLength() = 0; }
void KOutFlush(uint8_t port, uint8_t framing) {
    uint16_t& length = KOutLength();
    if (length) SendRequestData(length, KOutData(), port, framing);
    length = 0;
}

int KLineProtocolOnPort(uint8_t port) {
    uint8_t p = gRamPara.protocol.hostProtocol;
    return (p == 4 || p == 5) && gRamPara.protocol.protocolPort == port;
}
int KPollingOnPort(uint8_t port) {
    return gRamPara.protocol.hostProtocol == 5 && gRamPara.protocol.protocolPort == port;
}

// ---- field readers ----
int FieldSepCheck() {
    uint8_t c = KCmdCurrentChar();
    if (c == ',') {
        KCmdNextChar();
        return 1;
    }
    if (c != '>') KCmdSetError(KERR_SYNTAX);
    return 0;
}

static bool isHexDigit(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
static uint8_t hexValue(uint8_t c) {
    // Needs a character that isHexDigit accepted. Digits sort below the letters in ASCII, and
    // setting bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' (0x62) and gives 11.
    if (c <= '9') return c - '0';
    return static_cast<uint8_t>((c | 0x20) - 'a' + 10);
}

// Reads a numeric or character value. A number is converted in the type's base with
// overflow checking: one that does not fit 32 bits is out of range (state 3), never a
// silently wrapped value.
int ReadInParameter(uint16_t type, uint32_t* value) {
    uint8_t c = KCmdCurrentChar();
    // An empty field is no error: the result is 0, value is not written, and the caller must keep
    // what it has.
    if (c == ',' || c == '>') return 0;
    char buf[12];
    // At most 11 characters are taken, which leaves room for the terminator in buf. The rest of a
    // longer field stays in the stream, where the next FieldSepCheck finds no comma and reports a
    // syntax error.
    int n = 0;
    while (n < 11) {
        c = KCmdCurrentChar();
        if (c == ',' || c == '>') break;
        buf[n++] = static_cast<char>(KCmdNextChar());
    }
    buf[n] = 0;
    if (KTypeKind(type) == KKIND_CHAR && type != KT_PLACEHOLDER) {
        if (n != 1) {
            KCmdSetError(KERR_SYNTAX);
            return 0;
        }
        uint8_t ch = static_cast<uint8_t>(buf[0]);
        *value = ch == 0x10 ? ',' : ch;   // 0x10 stands for "," inside a field
        return 1;
    }
    if (buf[0] == '-' || buf[0] == '+') {
        KCmdSetError(KERR_SYNTAX);
        return 0;
    }
    unsigned base = KTypeBase(type) == 16 ? 16 : 10;
    // Eleven digits need at most 44 bits even in base 16, so v itself cannot wrap and the 32-bit
    // limit can be tested after each digit: 4294967295 passes, 4294967296 sets overflow.
    uint64_t v = 0;
    int digits = 0;
    bool overflow = false;
    for (int i = 0; i < n; i++) {
        uint8_t d = static_cast<uint8_t>(buf[i]);
        unsigned dv;
        if (d >= '0' && d <= '9') dv = d - '0';
        else if (base == 16 && isHexDigit(d)) dv = hexValue(d);
        else break;   // trailing characters are ignored ("12ab" is 12)
        v = v * base + dv;
        if (v > 0xFFFFFFFFull) overflow = true;
        digits++;
    }
    if (digits == 0) {
        KCmdSetError(KERR_SYNTAX);
        return 0;
    }
    if (overflow) {
        KCmdSetError(KERR_RANGE);
        return 0;
    }
    *value = static_cast<uint32_t>(v);
    return 1;
}

// A refused text (too short, or more characters than the maximum) leaves the storage
// as it was: the text is collected first and stored only when taken.
int ReadInAsciiParameter(char* storage, uint32_t minLength, uint32_t maxLength) {
    uint8_t c = KCmdCurrentChar();
    // An empty text returns 1 with the storage untouched, unlike an empty number, which returns 0.
    // The minimum length is therefore not applied to it, and a result of 1 does not prove that
    // something was stored.
    if (c == ',' || c == '>') return 1;
    // Shared by all calls because it is static, so two tasks must not read text fields at the same
    // time.
    static char text[4096];
    uint32_t n = 0;
    bool tooLong = false;
    for (;;) {
        c = KCmdCurrentChar();
        if (c == ',' || c == '>') break;
        if (n >= maxLength || n >= sizeof text - 1) {
            tooLong = true;
            break;
        }
        KCmdNextChar();
        text[n++] = static_cast<char>(c == 0x10 ? ',' : c);
    }
    if (tooLong || n < minLength) {
        KCmdSetError(KERR_RANGE);
        return 0;
    }
    // The terminator is written after the last character, so the storage must hold maxLength + 1
    // bytes.
    if (storage) {
        std::memcpy(storage, text, n);
        storage[n] = 0;
    }
    return 1;
}

// Never writes more than maxBytes (the field's width), and a refused value leaves the
// storage as it was.
int ReadInHexString(uint8_t* storage, uint32_t minBytes, uint32_t maxBytes) {
    // Any character that is not a hex digit, including "," and ">", ends the read without an error
    // or a store; whether it is legal is decided by the next FieldSepCheck.
    if (!isHexDigit(KCmdCurrentChar())) return 0;
    static uint8_t bytes[4096];
    uint32_t n = 0;
    uint32_t count = 0;
    while (isHexDigit(KCmdCurrentChar())) {
        uint8_t hi = hexValue(KCmdNextChar());
        uint8_t b = hi;
        // A last digit without a partner forms a byte of its own: "ABC" is stored as 0xAB, 0x0C
        // and counts as two bytes.
        if (isHexDigit(KCmdCurrentChar())) b = static_cast<uint8_t>(hi << 4 | hexValue(KCmdNextChar()));
        if (n < sizeof bytes) bytes[n++] = b;
        // Counts on after the buffer is full, so that the size check below still sees the true
        // length and refuses the value.
        count++;
    }
    if (count < minBytes || count > maxBytes || count > sizeof bytes) {
        KCmdSetError(KERR_RANGE);
        return 0;
    }
    if (storage) {
        std::memcpy(storage, bytes, count);
        // A value of full width gets no terminating zero, since that byte would lie outside the
        // field.
        if (count < maxBytes) storage[count] = 0;
    }
    return 1;
}

// Narrows the value to the type's width without a check, so the range test must come first, as in
// SetParameter. The copy goes through memcpy because a settings field may sit at an odd address
// offset, such as K409's threshold at 625.
int SetParameterValue(uint16_t type, void* storage, uint32_t value) {
    switch (KTypeSize(type)) {
    case 1: { uint8_t v = static_cast<uint8_t>(value); std::memcpy(storage, &v, 1); return 1; }
    case 2: { uint16_t v = static_cast<uint16_t>(value); std::memcpy(storage, &v, 2); return 1; }
    case 4: std::memcpy(storage, &value, 4); return 1;
    default: KCmdSetError(KERR_SYNTAX); return 0;
    }
}

int SetParameter(uint16_t type, void* storage, uint32_t min, uint32_t max) {
    // Once a field has failed, the later calls of the same command do nothing. The first error is
    // thus the one reported, and fields stored before it keep their new values.
    if (KCmdErrorState() != KERR_NONE) return 0;
    if ((type & KT_COMMA) && !FieldSepCheck()) return 0;
    if (type == KT_PLACEHOLDER) {
        // The value is read as a number and dropped, so that the field after the placeholder still
        // meets its own comma.
        uint32_t dropped;
        ReadInParameter(KT_SNUM32, &dropped);
        return KCmdErrorState() == KERR_NONE;
    }
    switch (KTypeKind(type)) {
    case KKIND_CHAR:
    case KKIND_NUMBER:
    case KKIND_LIST: {
        uint32_t v;
        if (!ReadInParameter(type, &v)) return 0;
        if (v < min || v > max) {
            KCmdSetError(KERR_RANGE);
            return 0;
        }
        if (!storage) return 0;
        return SetParameterValue(type, storage, v);
    }
    case KKIND_TEXT:
    case KKIND_TEXT5:
        return ReadInAsciiParameter(static_cast<char*>(storage), min, max);
    case KKIND_HEXTEXT:
        return ReadInHexString(static_cast<uint8_t*>(storage), min, max);
    default:
        return 0;
    }
}

void commandErrorHandler(uint8_t state) {
    uint8_t* es = KCmdPortErrorState(KCmdPort());
    // A pending KERR_KEEP_STATUS outlives this reset and is cleared by the branch below, when the
    // caller passes that state in.
    if (*es != KERR_KEEP_STATUS) *es = KERR_NONE;
    if (state == KERR_NONE) {
        ClearStatusBit(STATUS_CMD_FAILED);
        SetStatusBit(STATUS_CMD_OK);
    } else if (state == KERR_KEEP_STATUS) {
        ClearStatusBit(STATUS_CMD_FAILED | STATUS_CMD_OK);
        *es = KERR_NONE;
    } else {
        SetStatusBit(STATUS_CMD_FAILED);
        ClearStatusBit(STATUS_CMD_OK);
    }
}

// ---- the K command ----
static void queueQuery(uint16_t row, uint8_t type) {
    SendToServerQue3(row, KCmdPort(), type, 0, gKCommand[row].handler ? KQH_ROW : KQH_NONE);
}

static void kQuery(uint16_t row, bool hex) {
    // the read index stands on the "?"
    uint8_t next = KCmdViewNextChar();
    switch (next) {
    case '>':
        queueQuery(row, hex ? KQ_HEX_ECHO : KQ_ECHO);
        return;
    case '?':
    case '#':
        KCmdNextChar();
        if (KCmdViewNextChar() == '>' && !hex) queueQuery(row, next == '?' ? KQ_NAMES : KQ_RANGES);
        else KCmdSetError(KERR_NOT_AVAILABLE);
        return;
    case '*':
        if (gRamPara.protocol.hostProtocol == 5) break;
        KCmdNextChar();
        if (KCmdViewNextChar() == '>') {
            queueQuery(row, hex ? KQ_HEX_ECHO : KQ_ECHO);
            queueQuery(row, KQ_NAMES);
            queueQuery(row, KQ_RANGES);
        } else {
            KCmdSetError(KERR_NOT_AVAILABLE);
        }
        return;
    case 'h':
        KCmdNextChar();
        if (KCmdViewNextChar() == '>') queueQuery(row, KQ_HEX_ECHO);
        else KCmdSetError(KERR_NOT_AVAILABLE);
        return;
    default:
        break;
    }
    // an indexed query such as <K255?,3>: the handler reads the "?" and the entry
    gKCommand[row].handler(row, hex ? KMODE_HEX_SET : KMODE_SET);
}

void SerialConfigurationCommands() {
    gbCmdIsAlpha = 0;
    bDumpByte = 0;
    wDumpWord = 0;
    lDumpLong = 0;
    if (S_ChkSumLimit > 3) {
        // The command is not run; the host must not read "accepted" for it.
        KCmdSetError(KERR_NOT_AVAILABLE);
        DebugWndMsg(2, "K command ignored: %u checksum requests pending", static_cast<unsigned>(S_ChkSumLimit));
        return;
    }
    if (KCmdCurrentChar() == '?') {
        if (KLineProtocolOnPort(KCmdPort())) return;
        KCmdNextChar();
        uint8_t c = KCmdCurrentChar();
        uint8_t type = c == '?' ? KQ_NAMES : c == '#' ? KQ_RANGES : c == 'h' ? KQ_HEX_ECHO : KQ_ECHO;
        SendToServerQue3(KCMD_NO_ROW, KCmdPort(), type, 0, KQH_ROW);
        return;
    }
    uint16_t knum = 0;
    // No digits give 0, which no row carries, so the command is not available. A fourth digit
    // stays in the stream and ends in the syntax error of the switch below.
    for (int i = 0; i < 3 && KCmdCurrentChar() >= '0' && KCmdCurrentChar() <= '9'; i++)
        knum = static_cast<uint16_t>(knum * 10 + (KCmdNextChar() - '0'));
    uint16_t row = GetKCommandIndex(knum);
    if (row == KCMD_NO_ROW) {
        KCmdSetError(KERR_NOT_AVAILABLE);
        return;
    }
    const K_COMMAND& k = gKCommand[row];
    if (!k.handler) {
        KCmdSetError(KERR_SYNTAX);
        return;
    }
    int codeRow = AccessCodeRowOf(knum);
    if (codeRow >= 0) {
        char given[PSWD_CODE_MAX + 1];
        int n = 0;
        // Looks ahead from sPos without consuming, so the code's characters leave the stream only
        // after they have matched.
        for (uint16_t i = sPos; i < sLength && n < PSWD_CODE_MAX; i++) {
            given[n++] = sText[i];
            if (sText[i] == ',' || sText[i] == '>') break;
        }
        given[n] = 0;
        size_t codeLen = std::strlen(PswdTbl[codeRow].code);
        // An empty code has to be refused explicitly, because strncmp over zero characters reports
        // a match for any input.
        if (codeLen == 0 || std::strncmp(given, PswdTbl[codeRow].code, codeLen) != 0) {
            KCmdSetError(KERR_SYNTAX);
            return;
        }
        for (size_t i = 0; i < codeLen; i++) KCmdNextChar();
    }
    switch (KCmdCurrentChar()) {
    case '>':
        KCmdNextChar();
        NullKCmdHndlr(row);
        return;
    case ',':
        if (KCmdViewNextChar() == '>') {
            NullKCmdHndlr(row);
            return;
        }
        k.handler(row, KMODE_SET);
        // The comma is left in the stream on purpose: the first field's FieldSepCheck consumes it.
        return;
    case '+':
        KCmdNextChar();
        k.handler(row, KMODE_TO_DB);
        return;
    case '-':
        KCmdNextChar();
        k.handler(row, KMODE_FROM_DB);
        return;
    case 'd':
        KCmdNextChar();
        if (KCmdCurrentChar() == '>') {
            if (codeRow == 0) DefaultThisFactoryCommand(row);
            DefaultThisCustomerCommand(row, 1);
        } else if (KCmdCurrentChar() == ',') {
            DefaultThisCustomerDataBase(row);
        }
        return;
    case 'h':
        KCmdNextChar();
        if (KCmdCurrentChar() == ',') k.handler(row, KMODE_HEX_SET);
        else if (KCmdCurrentChar() == '?') kQuery(row, true);
        else KCmdSetError(KERR_SYNTAX);
        return;
    case '?':
        kQuery(row, false);
        return;
    default:
        KCmdSetError(KERR_SYNTAX);
        return;
    }
}

uint8_t KCommandProcess(uint8_t port, const char* text, uint16_t length) {
    // Must come before the error state is cleared, since it sets the port index through which
    // KCmdSetError finds the state to write.
    KCmdStreamBegin(port, text, length);
    KCmdSetError(KERR_NONE);
    SerialConfigurationCommands();
    return KCmdErrorState();
}

void ForceDefault() {
    std::printf("Resetting now... \r\n");
    taskDelay(60);
    SoftReset(8);
}
