/*
 * Backs a YMODEM transfer with a small table of virtual files and routes the bytes by glFileType.
 * An open resolves the name to an entry, keeps it in gpOpenFile and rewinds its position; reads
 * and writes then advance that position until the close clears the open state. An image download
 * also takes a record from que_ImageAvail at the open and holds it in FileXferImagePtr until the
 * close sends it to one of two queues, so a successful open for writing needs its close.
 * glFileType must be set before the open and stay the same until the close, because open, write
 * and close each test it.
 */
#include "hostports/ymodem_files.h"

#include <cstring>

#include "focus/factory_params.h"
#include "hostports/file_transfer.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/serial_port.h"
#include "hostports/transmit.h"
#include "hostports/ymodem.h"
#include "reader/frame_grabber.h"
#include "reader/image_helpers.h"
#include "reader/image_record.h"
#include "runtime/queues.h"

// 1,280 x 1,024 = 1,310,720 pixel bytes, and 1,078 bytes of header and palette make 1,311,798.
constexpr uint32_t kImageMaximum = 1311798;   // a 1,280 x 1,024 8-bit BMP with its palette

// The order matters: kImageEntry and kProfileEntry index this table. Only the image entry has mode
// 2, so it is the only one that can be opened for reading.
FAT_ENTRY gFAT[5] = {
    {0, 0, 0, 1048576, FSWriteHandler, nullptr, 3, "boot.bin"},
    {0, 0, 0, 32505856, FSWriteHandler, nullptr, 3, "app.bin"},
    {0, 0, 0, 32505856, FSWriteHandler, nullptr, 3, "web.zip"},
    {0, 0, 0, kImageMaximum, FSWriteHandler, FSReadHandler, 2, "1280x1024.bmp"},
    {0, 0, 0, 1024, FSWriteHandler, nullptr, 3, "profile.prf"},
};
constexpr int kImageEntry = 3;
constexpr int kProfileEntry = 4;

BINARY_DATA_REC gBinaryData;
FAT_ENTRY* gpOpenFile;
FILE* FileDownHnd;
stImageInfo* FileXferImagePtr;
uint8_t bImageDownloadStored;
YMODEM_IMAGE_SERVICES gYModemImageServices;

// Each character is XORed with its index before it is added, so the order of the characters
// counts: "12" gives 0x31 + 0x33 = 0x64 and "profile.prf0064", while "21" gives 0x32 + 0x30 =
// 0x62. Without factory parameters the sum is 0. The output needs 16 bytes with its terminator.
void WhatIsProfName(char* out) {
    const FACT_PARAMS* f = FPM_PtrToFactParams();
    uint16_t sum = 0;
    if (f) {
        for (int i = 0; i < 18 && f->serialNumber[i]; ++i)
            sum = static_cast<uint16_t>(sum + (static_cast<uint8_t>(f->serialNumber[i]) ^ i));
    }
    std::sprintf(out, "profile.prf%04x", sum);
}

// Null comes back only for a null name. The comparison is exact, so "BOOT.BIN" falls through to
// the image entry.
FAT_ENTRY* FSGetFilePtr(const char* name) {
    if (!name) return nullptr;
    for (FAT_ENTRY& e : gFAT)
        if (std::strcmp(name, e.name) == 0) return &e;
    char profile[32];
    WhatIsProfName(profile);
    if (std::strcmp(name, profile) == 0) return &gFAT[kProfileEntry];
    return &gFAT[kImageEntry];
}

int CYFile_OS_FileOpenToWrite(const char* name, uint32_t length) {
    FAT_ENTRY* e = FSGetFilePtr(name);
    gpOpenFile = e;
    if (!e) return 0;
    if (glFileType == FILE_KIND_IMAGE) {
        bImageDownloadStored = 0;
        stImageInfo* image = nullptr;
        // Without a free record the open is refused before FileXferImagePtr is changed.
        if (!qReceive(&que_ImageAvail, &image, NU_PTR_WORDS, nullptr, 0) || !image) return 0;
        MarkNextImageID(image);
        image->state = 8;   // being written by a transfer
        image->spareFlag = 0;
        image->held = 0;
        // With a size of 0 x 0, WriteBMP finds each pixel offset out of range and drops it until
        // the record gets its real size.
        image->cols = 0;
        image->rows = 0;
        FileXferImagePtr = image;
        // CYFile_OS_FileWrite clips to the entry's length, so an unknown length has to become a
        // real limit here.
        if (length == YM_LENGTH_UNKNOWN) length = e->maximum;
    } else {
        // A sender that names no length may send up to the entry's maximum.
        if (length == YM_LENGTH_UNKNOWN) length = e->maximum;
        if (length == 0 || !e->write || e->maximum < length || (e->mode != 2 && e->mode != 3)) return 0;
    }
    e->length = length;
    e->position = 0;
    e->spare = 0;
    return 1;
}

// An image opens even with a length of 0, since its size can come from the image service; other
// kinds need a length.
int CYFile_OS_FileOpenToRead(const char* name) {
    FAT_ENTRY* e = FSGetFilePtr(name);
    gpOpenFile = e;
    if (!e || (e->mode != 1 && e->mode != 2)) return 0;
    e->position = 0;
    if (glFileType == FILE_KIND_IMAGE) return 1;
    return e->length != 0 ? 1 : 0;
}

// The image service is asked only while the entry's own length is 0 and the name is of an image
// type; otherwise the stored length is the answer.
uint32_t CYFile_OS_GetFileLength(const char* name) {
    FAT_ENTRY* e = FSGetFilePtr(name);
    if (!e) return 0;
    if (e->length == 0 && gYModemImageServices.isImageFileType && gYModemImageServices.isImageFileType(name) &&
        gYModemImageServices.getImageFileSize)
        return gYModemImageServices.getImageFileSize();
    return e->length;
}

// YMODEM pads its last block, and the announced length cuts that padding off. With length 1,000
// and position 896, a 128-byte block stores 104 bytes and returns 104; the next call returns 0.
int CYFile_OS_FileWrite(const uint8_t* data, uint32_t count) {
    FAT_ENTRY* e = gpOpenFile;
    if (!data || !count || !e || !e->write) return 0;
    uint32_t left = e->length > e->position ? e->length - e->position : 0;
    if (count > left) count = left;
    if (count == 0) return 0;
    // Only a negative result is a failure. A handler that returns 0 has skipped the bytes, and the
    // position still advances so that later blocks keep their own offsets.
    if (e->write(e->position, data, count) < 0) return -1;
    e->position += count;
    return static_cast<int>(count);
}

// The position moves by the count really read, so a short read continues where it stopped. An
// error and the end both give 0.
int CYFile_OS_FileRead(uint8_t* data, uint32_t count) {
    FAT_ENTRY* e = gpOpenFile;
    if (!e || !gYModemImageServices.readImageFile) return 0;
    int n = gYModemImageServices.readImageFile(e->position, data, count);
    if (n <= 0) return 0;
    e->position += static_cast<uint32_t>(n);
    return n;
}

int CYFile_OS_CloseFile() {
    if (glFileType == FILE_KIND_IMAGE && FileXferImagePtr) {
        stImageInfo* image = FileXferImagePtr;
        const YMODEM_IMAGE_SERVICES& s = gYModemImageServices;
        // The order is fixed by the short circuit: the size is extracted first and the attributes
        // are validated only if that worked. A missing service makes the image unusable.
        bool usable = s.extractSizeAndMark && s.validateImageAttrib && s.extractSizeAndMark(image) &&
                      s.validateImageAttrib();
        bImageDownloadStored = usable ? 1 : 0;
        if (usable) {
            // Scaling and the state change come before the send, because the record belongs to the
            // queue's receiver afterwards.
            ScaleImageDynamic(image);
            image->state = IMG_STATE_CAPTURED;
            qSend(&que_ImageRecord, &image, NU_PTR_WORDS);
        } else {
            image->cols = 0;
            image->rows = 0;
            image->state = IMG_STATE_FREE;
            // A refused record must go back to the free queue, or the frame pool would be one
            // record short.
            qSend(&que_ImageAvail, &image, NU_PTR_WORDS);
        }
    }
    // Clearing the pointer keeps a second close from queueing the same record again.
    FileXferImagePtr = nullptr;
    gpOpenFile = nullptr;
    return 1;
}

// The image kind stores at the given position, but the firmware kinds ignore it and append to
// FileDownHnd, so their blocks must arrive in order and without gaps.
int FSWriteHandler(uint32_t position, const uint8_t* data, uint32_t count) {
    if (!data || !count) return 0;
    switch (glFileType) {
    case FILE_KIND_IMAGE:
        // Bytes beyond the entry are skipped: an oversized image fails its check at close.
        if (position + count > kImageMaximum || !gYModemImageServices.writeImageFile) return 0;
        gYModemImageServices.writeImageFile(position, data, count);
        return static_cast<int>(count);
    case FILE_KIND_BOOT:
    case FILE_KIND_APP:
    case FILE_KIND_WEB:
        if (!FileDownHnd || std::fwrite(data, 1, count, FileDownHnd) != count) return -1;
        return static_cast<int>(count);
    default:
        return 0;   // nothing is stored for other kinds
    }
}

int FSReadHandler(uint8_t* data, uint32_t position, uint32_t count) {
    if (glFileType != FILE_KIND_IMAGE || !gYModemImageServices.readImageFile) return 0;
    return gYModemImageServices.readImageFile(position, data, count);
}

void CYModem_OS_TransmitBlock(uint32_t count, const uint8_t* data) {
    if (!count || !data) return;
    switch (gBinaryData.port) {
    case MAIN_PORT:
        // The same bytes as one write each, in one call: the line sees no difference.
        if (bMainPortAllowed) WriteMainBlock(data, static_cast<int>(count));
        break;
    case USB_PORT:
        TransmitUSBBlock(static_cast<int>(count), data, TX_KIND_REPLY);
        break;
    default:
        break;   // RS-422 and AUX have no transmitter here; other ports carry no bytes
    }
}

void CYModem_OS_TransmitByte(uint8_t byte) { CYModem_OS_TransmitBlock(1, &byte); }

int CYModem_OS_EnableReceive() {
    uint8_t port = gBinaryData.port;
    // The range check stands before the index into gPort. A port already in binary mode gives 0,
    // which tells the caller that this call did not switch it.
    if (gBinaryData.mode != BINARY_MODE_YMODEM || port >= NUM_PORTS || gPort[port].bBinaryMode == 1) return 0;
    gPort[port].bBinaryMode = 1;
    return 1;
}

int CYModem_OS_DisableReceive() {
    uint8_t port = gBinaryData.port;
    // The record must still be armed for YMODEM here, so binary mode has to be switched off before
    // gBinaryData.mode is changed.
    if (gBinaryData.mode != BINARY_MODE_YMODEM || port >= NUM_PORTS || !gPort[port].bBinaryMode) return 0;
    gPort[port].bBinaryMode = 0;
    return 1;
}

void CYQueue_OS_EnableInterrupts() {}
void CYQueue_OS_DisableInterrupts() {}
void NeedToDownloadBoot() {}
void WrapProfileUp() {}
int BakeFWCookie() { return 255; }
int CheckSumFlashProfile() { return 255; }
int GetFWCookie() { return 0; }
int bIsProfileOK() { return 0; }
int CheckSumProfile() { return 0; }
