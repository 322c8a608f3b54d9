/*
 * Turns the values of decoder-linked K-command fields into attribute text for the engine and back
 * into echo text, and answers the operational set and get commands. Set paths end in
 * SetNamedAttribute and read paths in GetNamedAttribute, so no attribute value is kept here. A get
 * reply takes a longer way: it is copied into a mutex-guarded queue, a deferred request is posted,
 * and SendRequestDataQueue later sends and frees it.
 */
#include "reader/decoder_attributes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "commands/kcmd_parser.h"
#include "commands/kcmd_table.h"
#include "commands/op_requests.h"
#include "hostports/transmit.h"
#include "reader/decoder_api.h"
#include "reader/decoder_loader.h"
#include "runtime/csema.h"

namespace {

// Field value classes (type & 0x70).
enum : uint16_t { CLASS_CHAR = 0x00, CLASS_TEXT = 0x10, CLASS_NUMBER = 0x20, CLASS_HEXTEXT = 0x30, CLASS_LIST = 0x40 };

uint16_t fieldClass(const K_CMD_FIELD* field) { return field->wType & 0x70; }
// For a decoder-linked field, storage holds the attribute's name, not the address of a setting.
const char* attributeName(const K_CMD_FIELD* field) { return static_cast<const char*>(field->storage); }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// Valid only for characters isHexDigit accepts. Setting bit 0x20 folds upper case to lower: 'B'
// (0x42) becomes 'b' (0x62), giving 11.
uint8_t hexValue(char c) { return c <= '9' ? c - '0' : static_cast<uint8_t>((c | 0x20) - 'a' + 10); }

// One queued reply: port, length, then the bytes (no terminator).
struct RequestMsg {
    uint32_t port;
    uint32_t length;
    uint8_t text[1];
};

// Both ends are accessed under requestQueueAccess. The queue owns its messages until
// SendRequestDataQueue pops them.
std::deque<RequestMsg*> requestData;
Csema requestQueueAccess(CSEMA_MUTEX_INV);

constexpr const char* kDecoderPrefix = "decoder.";
constexpr size_t kDecoderPrefixLen = 8;

}  // namespace

int ZQ_CmdFieldSetValue(const K_CMD_FIELD* field, uintptr_t value) {
    if (!field) return 0;
    const char* name = attributeName(field);
    if (!name || !*name) return 0;
    char text[68];
    switch (fieldClass(field)) {
    case CLASS_CHAR:
        text[0] = static_cast<char>(value & 0xFF);
        text[1] = 0;
        break;
    case CLASS_NUMBER:
    case CLASS_LIST:
        // The cast restores the sign: a value whose low 32 bits are 0xFFFFFFFF is written as "-1".
        snprintf(text, sizeof text, "%d", static_cast<int32_t>(value));
        break;
    default: {
        // The value carries the address of a text (a field's default text).
        const char* given = reinterpret_cast<const char*>(value);
        if (!given) return 0;
        return SetNamedAttribute(name, given);
    }
    }
    return SetNamedAttribute(name, text);
}

int ZQ_CmdFieldSetParse(const K_CMD_FIELD* field, int mode) {
    uint8_t c = KCmdCurrentChar();
    // The command ends before this field, so the attribute keeps its value.
    if (c == '>') return 1;
    if (c != ',') {
        KCmdSetError(KERR_SYNTAX);
        return 0;
    }
    KCmdNextChar();
    std::string collected;
    for (;;) {
        c = KCmdCurrentChar();
        // The delimiter stays unread, because the next field expects to find its own leading
        // comma.
        if (c == ',' || c == '>') break;
        collected += static_cast<char>(KCmdNextChar());
    }
    if (collected.empty()) return 1;

    uint16_t cls = fieldClass(field);
    std::string value;
    // Number fields are exempt from hexadecimal form and take their digits as typed even in mode
    // 2.
    if (mode == 2 && cls != CLASS_NUMBER) {
        if (collected.size() % 2 != 0) {
            KCmdSetError(KERR_SYNTAX);
            return 0;
        }
        for (size_t i = 0; i < collected.size(); i += 2) {
            if (!isHexDigit(collected[i]) || !isHexDigit(collected[i + 1])) {
                KCmdSetError(KERR_SYNTAX);
                return 0;
            }
            // The first digit is the high half: "2C" gives 2 << 4 | 12 = 44, a comma, which could
            // not be typed directly.
            value += static_cast<char>(hexValue(collected[i]) << 4 | hexValue(collected[i + 1]));
        }
    } else {
        value = collected;
        // A typed comma would end the field, so a character field takes the single byte 0x10 in
        // its place.
        if (cls == CLASS_CHAR && value.size() == 1 && value[0] == 0x10) value = ",";
    }
    // The length is checked after decoding, so "4142" in mode 2 counts as two characters.
    if (cls == CLASS_TEXT && (value.size() < field->lMin || value.size() > field->lMax)) {
        KCmdSetError(KERR_RANGE);
        return 0;
    }
    const char* name = attributeName(field);
    if (!name || !*name) return 1;   // a placeholder takes any value and keeps nothing
    // A value the engine refuses is a range error like any other refused value.
    if (!SetNamedAttribute(name, value.c_str())) {
        KCmdSetError(KERR_RANGE);
        return 0;
    }
    return 1;
}

void ZQ_CmdFieldEcho(uint8_t* buffer, uint16_t* position, const char* name, int mode) {
    const char* text = name && *name ? GetNamedAttribute(name, mode) : nullptr;
    size_t room = *position < FORMAT_BUF_SIZE ? FORMAT_BUF_SIZE - *position : 0;
    if (!text || !*text) {
        if (room >= 1) buffer[(*position)++] = '0';
        return;
    }
    size_t n = strlen(text);
    // The output buffer is the firmware's fixed reply buffer: a longer text is cut,
    // always leaving room for the terminator.
    if (room == 0) return;
    if (n > room - 1) n = room - 1;
    memcpy(buffer + *position, text, n);
    *position = static_cast<uint16_t>(*position + n);
    // The position rests on the terminator, so the next append overwrites it.
    buffer[*position] = 0;
}

int ZQ_SetParameter(const char* name, const char* value) { return SetNamedAttribute(name, value); }

int ZQ_GetParameterValue(const char* name) {
    const char* text = GetNamedAttribute(name, ZQ_ATTR_PLAIN);
    if (!text || !*text) return 0;
    // Reading stops at the first character that is no digit: "12x" gives 12, and a text without
    // leading digits gives 0, the same as an empty one.
    return static_cast<int>(strtol(text, nullptr, 10));
}

void ZQ_PrintParam(const char* name) { printf("%s\r\n", GetNamedAttribute(name ? name : "", ZQ_ATTR_PLAIN)); }

uint8_t ZQ_DirectSetCommand(const char* name, const char* value) {
    if (!name) return 0;
    // The prefix includes the dot, so "decoder.code39.length1" sets "code39.length1" while a bare
    // "decoder" falls through to the module choice.
    if (strncmp(name, kDecoderPrefix, kDecoderPrefixLen) == 0)
        return static_cast<uint8_t>(SetNamedAttribute(name + kDecoderPrefixLen, value ? value : ""));
    if (strcmp(name, "decoder") == 0) return SetDecoderLoadFile(value);
    return 0;
}

int ZQ_DirectGetCommand(const char* name) {
    if (!name) return 0;
    // Holds a copy, since the engine's text lasts only until its next call of the same kind.
    std::string text;
    if (strncmp(name, kDecoderPrefix, kDecoderPrefixLen) == 0)
        text = GetNamedAttribute(name + kDecoderPrefixLen, ZQ_ATTR_PLAIN);
    else if (strcmp(name, "decoder") == 0)
        text = ReadDecoderFile();
    else
        return 0;
    std::string reply = "<get value=\"" + text + "\"/>";
    WriteRequestData(reply.data(), static_cast<uint32_t>(reply.size()), KCmdPort());
    return 1;
}

void WriteRequestData(const void* data, uint32_t length, uint32_t port) {
    if (length == 0 || !data) return;
    // The text member is declared with one byte but runs on to the end of the block, so the size
    // is the header's plus length.
    RequestMsg* msg = static_cast<RequestMsg*>(malloc(offsetof(RequestMsg, text) + length));
    if (!msg) return;
    msg->port = port;
    msg->length = length;
    memcpy(msg->text, data, length);
    requestQueueAccess.Take();
    requestData.push_back(msg);
    requestQueueAccess.Give();
    // Posted after the push, so the message is already queued when the request is handled. One run
    // empties the queue, and a later request may find nothing to send.
    PostOpCMDReq(OPR_REQUEST_DATA, 0);
}

void WriteRequestDataString(const char* text, uint32_t port) {
    if (text) WriteRequestData(text, static_cast<uint32_t>(strlen(text)), port);
}

void SendRequestDataQueue() {
    for (;;) {
        RequestMsg* msg = nullptr;
        // The lock covers only the pop. Holding it while waiting for the port would block tasks
        // that queue replies.
        requestQueueAccess.Take();
        if (!requestData.empty()) {
            msg = requestData.front();
            requestData.pop_front();
        }
        requestQueueAccess.Give();
        if (!msg) return;
        uint8_t port = static_cast<uint8_t>(msg->port);
        GetTxPermission(port);
        SendRequestData(static_cast<int>(msg->length), msg->text, port, 3);
        AllowTx(port);
        free(msg);
    }
}
