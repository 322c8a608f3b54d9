// The YMODEM receiver against a sender that sends what the input holds: the first
// byte chooses whether the sender stamps each packet with its right CRC (so inputs
// reach the names, lengths, numbering and file writes behind the check), the rest is
// cut into what the sender puts on the line each time the receiver speaks: a packet
// for an SOH or STX header byte (133 or 1,029 bytes), one byte otherwise. The receiver
// writes into the firmware download file, as a firmware download does.
#include "fuzz_support.h"

#include <cstdio>
#include <string>

#include "hostports/file_transfer.h"
#include "hostports/host_ports.h"
#include "hostports/transmit.h"
#include "hostports/ymodem.h"
#include "hostports/ymodem_files.h"
#include "runtime/crc16.h"
#include "runtime/pipes.h"

namespace {

const uint8_t* gNext;
const uint8_t* gEnd;
bool gStampCrc;

uint16_t crcXmodem(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// The next piece of the sender's output into the receiver's byte queue.
void sendNext() {
    if (gNext >= gEnd) return;
    size_t whole = *gNext == YM_SOH ? 133 : *gNext == YM_STX ? 1029 : 1;
    size_t n = std::min<size_t>(whole, static_cast<size_t>(gEnd - gNext));
    std::string piece(reinterpret_cast<const char*>(gNext), n);
    gNext += n;
    if (gStampCrc && n == whole && whole > 1) {
        uint16_t crc = crcXmodem(reinterpret_cast<const uint8_t*>(piece.data()) + 3, whole - 5);
        piece[whole - 2] = static_cast<char>(crc >> 8);
        piece[whole - 1] = static_cast<char>(crc);
    }
    for (char c : piece) CYQueue_AddByteToQueue(static_cast<uint8_t>(c));
}

// The transfer port: every byte the receiver sends is answered by the sender's next
// piece.
int hostPort(int length, const uint8_t*, uint8_t) {
    for (int i = 0; i < length; ++i) sendNext();
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 40000) return -1;
    static std::string download;
    if (download.empty()) {
        download = fuzz::kernel() + "/download.bin";
        NU_Create_Pipe(&pipe_Ymodem, "p_YModem", nullptr, 2000, NU_FIXED_SIZE, 1, NU_FIFO);
        gHostTxServices.usbHidSendReport = hostPort;
    }
    gStampCrc = data[0] & 1;
    gNext = data + 1;
    gEnd = data + size;
    gBinaryData = BINARY_DATA_REC{};
    std::snprintf(gBinaryData.fileName, sizeof gBinaryData.fileName, "app.bin");
    gBinaryData.port = USB_PORT;
    gBinaryData.mode = BINARY_MODE_YMODEM;
    glFileType = FILE_KIND_APP;
    FileDownHnd = std::fopen(download.c_str(), "wb");
    if (!FileDownHnd) return 0;
    CYModem_YModemRecv("app.bin");
    std::fclose(FileDownHnd);
    FileDownHnd = nullptr;
    glFileType = 0;
    CYQueue_ClearQueue();
    return 0;
}
