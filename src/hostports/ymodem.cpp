#include "hostports/ymodem.h"

#include <ioLib.h>
#include <selectLib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sysLib.h>
#include <taskLib.h>

#include "acquisition/app_io.h"
#include "hostports/ymodem_files.h"
#include "runtime/crc16.h"

namespace {

constexpr int kByteWaitMs = 5000;        // between the bytes of a packet
constexpr int kReplyWaitMs = 10000;      // sender: for the receiver's answer
constexpr int kStartWaitMs = 60000;      // sender: for the receiver's start byte
constexpr int kPeekMs = 10;              // a CAN right after a time-out
constexpr int kStartTries = 4;           // per start byte ("C", then NAK)
constexpr int kMaxErrors = 10;           // counted errors before the receiver cancels
constexpr int kSendTries = 10;
constexpr int kStrayLimit = 1029;        // bytes before a header that make a packet damaged
// Receivers (lrzsz's rb among them) discard their input right after they ask for a
// header or for data: what the sender sends in that moment is lost. The sender lets
// them settle first.
constexpr int kSettleMs = 250;
constexpr int kFinalWaitMs = 2000;       // sender: for the answer to the closing packet zero
// They also discard their input right after each ACK, so the next packet waits a moment;
// on a real line the ACK's own transmission time is longer than this.
constexpr int kPacketGapMs = 3;

// Engine state: one transfer at a time.
struct Engine {
    uint8_t nextNumber;
    uint16_t packetSize;
    uint8_t inProgress;
    uint32_t bytesSent;
    uint32_t fileSize;
} gEngine;

uint8_t gPacketBuffer[1029];
uint8_t gDataBuffer[1024];

struct FileState {
    uint32_t length;
    uint32_t position;
    char name[YM_NAME_SIZE];
} gFile;

// The one-byte look-ahead of the byte queue.
uint8_t gPeeked;
uint8_t PeekValid;

// Debug texts are formatted here and never shown.
char gDebugText[160];
template <class... A> void debugText(const char* format, A... args) {
    std::snprintf(gDebugText, sizeof gDebugText, format, args...);
}

void transmit(uint8_t byte) { CYModem_OS_TransmitByte(byte); }

void ledsOff() { SetLEDAll(0); }

// Waits on the pipe itself for one message (one byte).
int pipeByte(uint8_t* out, int timeoutMs) {
    int fd = pipe_Ymodem.fd;
    if (fd < 0) return 0;
    int queued = 0;
    if (ioctl(fd, FIONMSGS, &queued) == OK && queued > 0) return read(fd, out, 1) == 1 ? 1 : 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv;
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) return 0;
    return read(fd, out, 1) == 1 ? 1 : 0;
}

int getByte(uint8_t* out, int timeoutMs) { return CYQueue_GetByteFromQueue(out, 0, timeoutMs); }

void settle(int ms) { taskDelay(ms * sysClkRateGet() / 1000 > 0 ? ms * sysClkRateGet() / 1000 : 1); }

// A CAN found by a short look after a time-out.
bool cancelPeeked() {
    uint8_t b = 0;
    return CYQueue_GetByteFromQueue(&b, 1, kPeekMs) && b == YM_CAN;
}

// Receiver's end on failure: one NAK, the file closed when one was opened.
int receiveFailed(YM_PACKET* packet, bool fileOpen) {
    CYPacket_Shutdown(packet);
    transmit(YM_NAK);
    if (fileOpen) CYFile_Close();
    CYModem_Cleanup();
    return 0;
}

// Cancels the sender (five CAN) and fails.
int receiveCancelled(YM_PACKET* packet, bool fileOpen) {
    CYModem_SendCancel();
    ledsOff();
    return receiveFailed(packet, fileOpen);
}

}  // namespace

// ---- byte queue ------------------------------------------------------------------------

int CYQueue_AddByteToQueue(uint8_t byte) {
    PIPE_Send(&pipe_Ymodem, &byte, 1, 0);
    return 1;
}

int CYQueue_GetByteFromQueue(uint8_t* out, int peek, int timeoutMs) {
    if (PeekValid) {
        *out = gPeeked;
        if (!peek) PeekValid = 0;
        return 1;
    }
    uint8_t b = 0;
    if (!pipeByte(&b, timeoutMs)) return 0;
    if (peek) {
        gPeeked = b;
        PeekValid = 1;
    }
    *out = b;
    return 1;
}

void CYQueue_InitQueue() {
    PeekValid = 0;
    if (pipe_Ymodem.fd >= 0) PIPE_Clear(&pipe_Ymodem);
}

void CYQueue_ClearQueue() {
    CYQueue_OS_DisableInterrupts();
    CYQueue_InitQueue();
    CYQueue_OS_EnableInterrupts();
}

void CYQueue_GetQueueSize(uint32_t* out) {
    int queued = 0;
    if (pipe_Ymodem.fd < 0 || ioctl(pipe_Ymodem.fd, FIONMSGS, &queued) != OK || queued < 0) queued = 0;
    *out = static_cast<uint32_t>(queued) + (PeekValid ? 1 : 0);
}

// ---- packets -------------------------------------------------------------------------

void CYPacket_Startup(YM_PACKET* p) {
    p->valid = 0;
    p->received = 0;
    p->length = 0;
    p->buffer = nullptr;
}

void CYPacket_Shutdown(YM_PACKET* p) { p->buffer = nullptr; }

void CYPacket_SetDataLength(YM_PACKET* p, uint16_t bytes) {
    if (bytes + 5 != p->length || !p->buffer) {
        p->length = static_cast<uint16_t>(bytes + 5);
        p->buffer = gPacketBuffer;
    }
}

uint16_t CYPacket_GetDataLength(const YM_PACKET* p) { return p->length < 5 ? 0 : static_cast<uint16_t>(p->length - 5); }
uint8_t* CYPacket_GetPacket(YM_PACKET* p) { return p->buffer; }
uint16_t CYPacket_GetPacketLength(const YM_PACKET* p) { return p->length; }
uint8_t* CYPacket_GetData(YM_PACKET* p) { return p->length && p->buffer ? p->buffer + 3 : nullptr; }

void CYPacket_ClearData(YM_PACKET* p) {
    p->received = 0;
    p->valid = 0;
    if (p->buffer) std::memset(p->buffer, 0, sizeof gPacketBuffer);
}

uint16_t CYPacket_AddBytes(YM_PACKET* p, const uint8_t* bytes, uint16_t count) {
    if (!p->buffer) return 0;
    uint16_t room = CYPacket_GetBytesRemaining(p);
    uint16_t n = count < room ? count : room;
    std::memcpy(p->buffer + p->received, bytes, n);
    p->received = static_cast<uint16_t>(p->received + n);
    return n;
}

uint16_t CYPacket_GetBytesRemaining(const YM_PACKET* p) {
    return p->length > p->received ? static_cast<uint16_t>(p->length - p->received) : 0;
}

namespace {
void putCrc(YM_PACKET* p) {
    uint16_t n = CYPacket_GetDataLength(p);
    uint16_t crc = CalculateCRC16(p->buffer + 3, n);
    p->buffer[3 + n] = static_cast<uint8_t>(crc >> 8);
    p->buffer[4 + n] = static_cast<uint8_t>(crc);
}
}  // namespace

int CYPacket_BuildPacket(YM_PACKET* p, uint8_t number, const uint8_t* data) {
    if (!p->buffer) return 0;
    if (p->length == 133) p->buffer[0] = YM_SOH;
    else if (p->length == 1029) p->buffer[0] = YM_STX;
    else return 0;
    p->buffer[1] = number;
    p->buffer[2] = static_cast<uint8_t>(255 - number);
    std::memcpy(p->buffer + 3, data, CYPacket_GetDataLength(p));
    putCrc(p);
    p->received = p->length;
    p->valid = 1;
    return 1;
}

int CYPacket_BuildPacketZero(YM_PACKET* p, const char* name, uint32_t length) {
    if (!p->buffer || p->length != 133) return 0;
    std::memset(p->buffer, 0, 133);
    p->buffer[0] = YM_SOH;
    p->buffer[1] = 0;
    p->buffer[2] = 255;
    if (length != 0 && name) {
        char* data = reinterpret_cast<char*>(p->buffer + 3);
        size_t n = strnlen(name, YM_NAME_SIZE - 1);
        std::memcpy(data, name, n);
        std::snprintf(data + n + 1, 128 - n - 1, "%u", static_cast<unsigned>(length));
    }
    putCrc(p);
    p->received = p->length;
    p->valid = 1;
    return 1;
}

int CYPacket_Verify(YM_PACKET* p) {
    p->valid = 0;
    if (!p->buffer || p->received != p->length) return 0;
    const uint8_t* b = p->buffer;
    bool header = (b[0] == YM_SOH && p->length == 133) || (b[0] == YM_STX && p->length == 1029);
    if (!header || b[2] != static_cast<uint8_t>(255 - b[1])) return 0;
    uint16_t n = CYPacket_GetDataLength(p);
    uint16_t crc = CalculateCRC16(b + 3, n);
    if (b[3 + n] != static_cast<uint8_t>(crc >> 8) || b[4 + n] != static_cast<uint8_t>(crc)) return 0;
    p->valid = 1;
    return 1;
}

int CYPacket_WasCancelled(const YM_PACKET* p) {
    return !p->valid && p->received > 0 && p->buffer && p->buffer[p->received - 1] == YM_CAN ? 1 : 0;
}

int CYPacket_GetNumber(const YM_PACKET* p, uint8_t* out) {
    if (!p->valid) return 0;
    *out = p->buffer[1];
    return 1;
}

int CYPacket_GetFileName(const YM_PACKET* p, char* out, int room) {
    if (!p->buffer || room <= 0) return 0;
    const char* data = reinterpret_cast<const char*>(p->buffer + 3);
    if (data[0] == 0) {
        out[0] = 0;
        return 1;
    }
    size_t n = strnlen(data, CYPacket_GetDataLength(p));
    if (n > static_cast<size_t>(YM_NAME_SIZE)) return 0;   // 64 characters are cut to 63
    size_t keep = n < static_cast<size_t>(room - 1) ? n : static_cast<size_t>(room - 1);
    std::memcpy(out, data, keep);
    out[keep] = 0;
    return 1;
}

int CYPacket_GetFileLength(const YM_PACKET* p, uint32_t* out) {
    *out = 0;
    if (!p->buffer) return 0;
    const char* data = reinterpret_cast<const char*>(p->buffer + 3);
    uint16_t n = CYPacket_GetDataLength(p);
    if (n == 0 || data[0] == 0) return 0;
    if (p->valid && p->buffer[1] != 0) return 0;
    size_t name = strnlen(data, n);
    if (name + 1 >= n) return 0;
    const char* digits = data + name + 1;
    if (*digits < '0' || *digits > '9') return 0;
    unsigned long long v = 0;
    for (const char* c = digits; c < data + n && *c >= '0' && *c <= '9'; ++c) {
        v = v * 10 + static_cast<unsigned>(*c - '0');
        if (v >= YM_LENGTH_UNKNOWN) return 0;   // no file of 4 GiB fits any virtual file
    }
    *out = static_cast<uint32_t>(v);
    return 1;
}

// ---- the file being transferred ------------------------------------------------------

void CYFile_Init() {
    gFile.length = 0;
    gFile.position = 0;
    gFile.name[0] = 0;
}

void CYFile_SetFileName(const char* name) {
    std::strncpy(gFile.name, name ? name : "", YM_NAME_SIZE - 1);
    gFile.name[YM_NAME_SIZE - 1] = 0;
}

void CYFile_GetFileName(char* out) {
    std::memcpy(out, gFile.name, YM_NAME_SIZE);
    out[YM_NAME_SIZE - 1] = 0;
}

int CYFile_OpenToWrite(const char* name, uint32_t length) {
    CYFile_SetFileName(name);
    gFile.position = 0;
    if (!CYFile_OS_FileOpenToWrite(gFile.name, length)) return 0;
    gFile.length = gpOpenFile ? gpOpenFile->length : length;
    return 1;
}

int CYFile_OpenToRead(const char* name) {
    CYFile_SetFileName(name);
    gFile.length = 0;
    gFile.position = 0;
    if (!CYFile_OS_FileOpenToRead(gFile.name)) return 0;
    gFile.length = CYFile_OS_GetFileLength(gFile.name);
    return 1;
}

int CYFile_Write(const uint8_t* data, uint32_t count) {
    uint32_t left = gFile.length - gFile.position;
    if (count > left) count = left;
    if (count == 0) return 0;
    int n = CYFile_OS_FileWrite(data, count);
    if (n < 0) return -1;
    gFile.position += static_cast<uint32_t>(n);
    return n;
}

uint32_t CYFile_GetLength() {
    if (gYModemImageServices.getImageFileSize) gFile.length = gYModemImageServices.getImageFileSize();
    return gFile.length;
}

int CYFile_Read(uint8_t* data, uint32_t count) {
    gFile.length = CYFile_GetLength();
    uint32_t left = gFile.length > gFile.position ? gFile.length - gFile.position : 0;
    if (count > left) count = left;
    if (count == 0) return 0;
    int n = CYFile_OS_FileRead(data, count);
    if (n > 0) gFile.position += static_cast<uint32_t>(n);
    return n;
}

uint32_t CYFile_GetPosition() { return gFile.position; }

int CYFile_Close() {
    gFile.length = 0;
    gFile.position = 0;
    return CYFile_OS_CloseFile();
}

void CYFile_DumpFile() {}

// ---- engine steps --------------------------------------------------------------------

int CYModem_Init() {
    CYModem_ClearQueue();
    gEngine.nextNumber = 1;
    gEngine.bytesSent = 0;
    gEngine.fileSize = 0;
    gEngine.inProgress = 1;
    CYModem_OS_EnableReceive();
    return 1;
}

void CYModem_Cleanup() {
    gEngine.inProgress = 0;
    CYModem_OS_DisableReceive();
}

void CYModem_Startup() {
    std::memset(&gEngine, 0, sizeof gEngine);
    CYQueue_InitQueue();
}

int CYModem_TransferInProgress() { return gEngine.inProgress; }

int CYModem_ClearQueue() {
    CYQueue_ClearQueue();
    return 1;
}

void CYModem_SendCancel() {
    static const uint8_t kCancel[5] = {YM_CAN, YM_CAN, YM_CAN, YM_CAN, YM_CAN};
    CYModem_OS_TransmitBlock(sizeof kCancel, kCancel);
}

void CYModem_SendPacket(YM_PACKET* packet) { CYModem_OS_TransmitBlock(packet->length, packet->buffer); }

void CYModem_UpdatePosition() {
    if (!GetLED2()) {
        SetLEDAll(1);
    } else {
        SetLEDInner3(0);
        SetLEDOuter2(1);
    }
}

void CYModem_Shutdown() {}
void CYModem_DebugOutput() {}

int CYModem_ReceivePacket(YM_PACKET* packet, uint8_t expected) {
    // The header byte says how long the packet is; anything before it is line noise.
    uint8_t b = 0;
    int stray = 0;
    for (;;) {
        if (!getByte(&b, kByteWaitMs)) return YM_PKT_TIMEOUT;
        if (b == YM_SOH || b == YM_STX) break;
        if (b == YM_EOT) return YM_PKT_EOT;
        if (b == YM_CAN) {
            // CAN CAN, or a CAN and silence, is the sender giving up.
            uint8_t next = 0;
            if (!getByte(&next, kByteWaitMs) || next == YM_CAN) return YM_PKT_CANCELLED;
            b = next;
            if (b == YM_SOH || b == YM_STX) break;
        }
        if (++stray >= kStrayLimit) return YM_PKT_DAMAGED;
    }
    CYPacket_SetDataLength(packet, b == YM_STX ? 1024 : 128);
    CYPacket_ClearData(packet);
    CYPacket_AddBytes(packet, &b, 1);
    while (CYPacket_GetBytesRemaining(packet) > 0) {
        if (!getByte(&b, kByteWaitMs)) return CYPacket_WasCancelled(packet) ? YM_PKT_CANCELLED : YM_PKT_TIMEOUT;
        CYPacket_AddBytes(packet, &b, 1);
    }
    if (!CYPacket_Verify(packet)) return YM_PKT_DAMAGED;
    uint8_t number = 0;
    CYPacket_GetNumber(packet, &number);
    if (number != expected) {
        debugText("The packet number is wrong: expecting: %d, got: %d\r\n", expected, number);
        return YM_PKT_WRONG_NUMBER;
    }
    return YM_PKT_OK;
}

int CYModem_YModemRecv(const char* target) {
    CYModem_Init();
    CYFile_Init();
    YM_PACKET packet;
    CYPacket_Startup(&packet);

    for (;;) {
        // Packet zero: "C" asks for 1,024-byte data, NAK (the fall-back) for 128.
        int size = 0;
        for (int attempt = 0; attempt < 2 * kStartTries && !size; ++attempt) {
            transmit(attempt < kStartTries ? YM_C : YM_NAK);
            int r = CYModem_ReceivePacket(&packet, 0);
            if (r == YM_PKT_OK) {
                size = attempt < kStartTries ? 1024 : 128;
            } else if (r == YM_PKT_CANCELLED) {
                return receiveFailed(&packet, false);
            } else if (r == YM_PKT_EOT) {
                transmit(YM_ACK);   // our ACK of the last EOT was lost: the sender repeats it
            } else {
                CYModem_ClearQueue();
            }
        }
        if (!size) return receiveCancelled(&packet, false);

        char name[YM_NAME_SIZE];
        if (!CYPacket_GetFileName(&packet, name, sizeof name)) return receiveCancelled(&packet, false);
        if (name[0] == 0) {
            transmit(YM_ACK);
            CYModem_Cleanup();
            return 1;
        }
        uint32_t length = 0;
        if (!CYPacket_GetFileLength(&packet, &length)) length = YM_LENGTH_UNKNOWN;
        debugText("The file name is: %s, and its size is: %d\r\n", name, static_cast<int>(length));
        transmit(YM_ACK);
        if (!CYFile_OpenToWrite(target && target[0] ? target : name, length)) {
            // The sender is cancelled at once instead of left to retry its header.
            return receiveCancelled(&packet, false);
        }

        transmit(size == 1024 ? YM_C : YM_ACK);
        uint8_t k = 1;
        int errors = 0;
        bool done = false;
        while (!done) {
            int r = CYModem_ReceivePacket(&packet, k);
            switch (r) {
            case YM_PKT_OK: {
                int n = CYFile_Write(CYPacket_GetData(&packet), CYPacket_GetDataLength(&packet));
                if (n < 0) {
                    std::printf("YModem: %s could not be stored after %u bytes; transfer cancelled\n",
                                name, static_cast<unsigned>(CYFile_GetPosition()));
                    std::fflush(stdout);
                    return receiveCancelled(&packet, true);
                }
                CYModem_UpdatePosition();
                ++k;
                errors = 0;
                transmit(YM_ACK);
                break;
            }
            case YM_PKT_EOT:
                // The announced length must have arrived in full.
                if (length != YM_LENGTH_UNKNOWN && CYFile_GetPosition() < length) {
                    std::printf("YModem: %s ended after %u of %u bytes; transfer cancelled\n", name,
                                static_cast<unsigned>(CYFile_GetPosition()), static_cast<unsigned>(length));
                    std::fflush(stdout);
                    return receiveCancelled(&packet, true);
                }
                transmit(YM_ACK);
                ledsOff();
                if (!CYFile_Close()) {
                    std::printf("YModem: %s could not be closed\n", name);
                    std::fflush(stdout);
                    return receiveFailed(&packet, false);
                }
                done = true;
                break;
            case YM_PKT_TIMEOUT:
                if (cancelPeeked()) {
                    ledsOff();
                    return receiveFailed(&packet, true);
                }
                if (errors >= kMaxErrors) return receiveCancelled(&packet, true);
                CYModem_ClearQueue();
                transmit(YM_NAK);
                ++errors;
                break;
            case YM_PKT_CANCELLED:
                ledsOff();
                return receiveFailed(&packet, true);
            case YM_PKT_DAMAGED:
            case YM_PKT_WRONG_NUMBER: {
                if (errors >= kMaxErrors) return receiveCancelled(&packet, true);
                uint8_t number = 0;
                if (r == YM_PKT_WRONG_NUMBER && CYPacket_GetNumber(&packet, &number) &&
                    number == static_cast<uint8_t>(k - 1)) {
                    ++errors;   // our ACK was lost: the sender repeats the previous packet
                    transmit(YM_ACK);
                } else {
                    CYModem_ClearQueue();
                    transmit(YM_NAK);
                    ++errors;
                }
                break;
            }
            default:
                return receiveFailed(&packet, true);
            }
        }
    }
}

int CYModem_WaitForStartSequence() {
    for (;;) {
        uint8_t b = 0;
        if (!getByte(&b, kStartWaitMs) || b == YM_CAN) {
            ledsOff();
            return 0;
        }
        if (b == YM_C) {
            gEngine.packetSize = 1024;
            return 1;
        }
        if (b == YM_NAK) {
            gEngine.packetSize = 128;
            return 1;
        }
    }
}

namespace {

// Sends a packet zero until it is acknowledged: 1, or 0 on CAN or after the last
// attempt. With silenceEnds a wait that hears nothing also counts as done.
int sendHeader(YM_PACKET* packet, int waitMs, bool silenceEnds) {
    settle(kSettleMs);
    CYModem_ClearQueue();   // a repeated request while we waited
    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        CYModem_SendPacket(packet);
        uint8_t b = 0;
        if (getByte(&b, waitMs)) {
            if (b == YM_ACK) return 1;
            if (b == YM_CAN) {
                ledsOff();
                return 0;
            }
        } else if (silenceEnds) {
            return 1;
        }
        CYModem_ClearQueue();
    }
    ledsOff();
    return 0;
}

}  // namespace

int CYModem_TransmitPacketZero(YM_PACKET* packet) { return sendHeader(packet, kReplyWaitMs, false); }

namespace {

int sendFailed(YM_PACKET* packet) {
    CYFile_Close();
    CYPacket_Shutdown(packet);
    CYModem_Cleanup();
    return 0;
}

// Waits for the answer to a data packet: 1 accepted, 0 send it again (counted),
// 2 send it again (not counted), -1 fail.
int dataAnswer() {
    uint8_t b = 0;
    if (!getByte(&b, kReplyWaitMs)) return cancelPeeked() ? -1 : 0;
    if (b == YM_ACK || b == YM_C) return 1;
    if (b == YM_NAK) return 0;
    if (b == YM_CAN) return -1;
    return 2;
}

// The closing empty packet zero. The file itself was acknowledged at its EOT; a
// receiver that goes quiet now has ended the batch (lrzsz's rb discards its input and
// output as it exits, its last ACK with them), so silence ends the batch as done rather
// than holding the transfer for ten long retries.
int closeBatch(YM_PACKET* packet) { return sendHeader(packet, kFinalWaitMs, true); }

}  // namespace

int CYModem_YModemSend(const char* name) {
    YM_PACKET packet;
    CYPacket_Startup(&packet);
    CYFile_Init();
    if (!CYFile_OpenToRead(name)) {
        CYModem_Cleanup();
        return 0;
    }
    CYModem_Init();
    if (!CYModem_WaitForStartSequence()) return sendFailed(&packet);
    CYModem_ClearQueue();

    char fileName[YM_NAME_SIZE];
    CYFile_GetFileName(fileName);
    gEngine.fileSize = CYFile_GetLength();
    CYPacket_SetDataLength(&packet, 128);
    // The directories of a virtual image path select the image and are no folders of
    // the host's: the host is told the file's own name, so its program writes where it
    // was started.
    const char* slash = std::strrchr(fileName, '/');
    CYPacket_BuildPacketZero(&packet, slash ? slash + 1 : fileName, gEngine.fileSize);
    if (!CYModem_TransmitPacketZero(&packet)) return sendFailed(&packet);

    for (;;) {
        uint8_t b = 0;
        if (!getByte(&b, kReplyWaitMs) || b == YM_NAK || b == YM_CAN) {
            ledsOff();
            return sendFailed(&packet);
        }
        if (b == YM_ACK || b == YM_C) break;
    }

    settle(kSettleMs);
    CYModem_ClearQueue();
    while (gEngine.bytesSent < gEngine.fileSize) {
        uint32_t left = gEngine.fileSize - gEngine.bytesSent;
        uint16_t size = left <= 128 ? 128 : gEngine.packetSize;
        std::memset(gDataBuffer, YM_SUB, sizeof gDataBuffer);
        int n = CYFile_Read(gDataBuffer, size);
        if (n <= 0) {
            // The image shrank under the transfer: nothing more to send.
            CYModem_SendCancel();
            ledsOff();
            return sendFailed(&packet);
        }
        gEngine.bytesSent += static_cast<uint32_t>(n);
        CYModem_UpdatePosition();
        CYPacket_SetDataLength(&packet, size);
        CYPacket_BuildPacket(&packet, gEngine.nextNumber++, gDataBuffer);
        int attempts = 0;
        for (;;) {
            settle(kPacketGapMs);
            CYModem_SendPacket(&packet);
            int a = dataAnswer();
            if (a == 1) break;
            if (a < 0) {
                ledsOff();
                return sendFailed(&packet);
            }
            if (a == 0) {
                if (++attempts >= kSendTries) {
                    ledsOff();
                    return sendFailed(&packet);
                }
                CYModem_ClearQueue();
            }
        }
    }

    CYModem_ClearQueue();
    int attempts = 0;
    for (;;) {
        settle(kPacketGapMs);
        transmit(YM_EOT);
        uint8_t b = 0;
        if (!getByte(&b, kReplyWaitMs) || b == YM_NAK) {
            if (++attempts >= kSendTries) {
                ledsOff();
                return sendFailed(&packet);
            }
            CYModem_ClearQueue();
            continue;
        }
        if (b == YM_CAN) {
            ledsOff();
            return sendFailed(&packet);
        }
        if (b == YM_ACK) break;
    }
    if (!CYModem_WaitForStartSequence()) return sendFailed(&packet);
    CYPacket_SetDataLength(&packet, 128);
    CYPacket_BuildPacketZero(&packet, nullptr, 0);
    if (!closeBatch(&packet)) return sendFailed(&packet);
    CYFile_Close();
    ledsOff();
    CYPacket_Shutdown(&packet);
    CYModem_Cleanup();
    return 1;
}
