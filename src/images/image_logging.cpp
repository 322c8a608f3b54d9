/*
 * Sends an image, the symbol objects and the grades to a host port as blocks of header, payload
 * and CRC trailer. Control takes two steps: ImageSendFinder queues image ids as process requests,
 * and SendToQuibeck later takes the transmit permission, sets sPort and runs the senders that the
 * settings ask for. Image blocks go through the shared gImgFile and conversion buffer, text blocks
 * through the shared formatted output buffer, so two requests must not run at the same time.
 */
#include "images/image_logging.h"

#include <cstdio>
#include <cstring>

#include "commands/kiv_symbol_objects.h"
#include "hostports/port_setup.h"
#include "hostports/transmit.h"
#include "images/image_dirs.h"
#include "images/image_file.h"
#include "reader/image_record.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "reader/symbol_grading.h"
#include "runtime/crc16.h"
#include "runtime/process_task.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

namespace {

constexpr uint32_t kImagePiece = 80;
uint8_t sPort = 0;   // the port of the request being sent

void send(const void* data, int length) {
    if (length > 0) SendDataOutPort(length, static_cast<const uint8_t*>(data), sPort, TX_KIND_RAW, 0);
}

// The digits are zero-padded, so 0x1A goes out as "001A"; the terminating zero is not sent.
void trailer(uint16_t crc) {
    char t[8];
    std::snprintf(t, sizeof t, "%04X", crc);
    send(t, 4);
}

// Header, the output buffer as payload, trailer; the buffer is empty before and after.
void textBlock(uint32_t cycle, uint32_t kind) {
    uint16_t length = gFormatedDataLength;
    uint16_t crc = CalculateCRC16(gbFormatedDataBuf, length);
    QBXSendHeaderInfo(cycle, kind, length);
    send(gbFormatedDataBuf, length);
    trailer(crc);
    gFormatedDataLength = 0;
}

// The directory index of an image id: root, then history (255 + i), then saved; -1
// when it is in none. *saved tells which.
int findEntry(uint32_t id, bool* saved) {
    *saved = false;
    // An id found in both the root and the saved directory is answered from the root, because that
    // search comes first.
    for (int i = 0; i < gbRootRecSize; ++i)
        if (static_cast<uint32_t>(RootImageDirectory[i].imageId) == id) return i;
    for (int i = 0; i < gbHistRecSize; ++i)
        if (static_cast<uint32_t>(HistImageDirectory[i].imageId) == id) return kImageDirSize + i;
    *saved = true;
    for (int i = 0; i < gbSavedRecSize; ++i)
        if (static_cast<uint32_t>(SavedImageDirectory[i].imageId) == id) return i;
    // *saved is true here too, so the caller must test the index before it looks at the flag.
    return -1;
}

}  // namespace

// Cycle 7, kind 3 and length 120 give "<QBX,00007,0003,00000120,", 25 characters, which the header
// CRC covers. The widths are minimums: three ten-digit numbers still need only 43 characters with
// the CRC and ">", which fits h.
void QBXSendHeaderInfo(uint32_t cycle, uint32_t kind, uint32_t length) {
    char h[48];
    int n = std::snprintf(h, sizeof h, "<QBX,%05u,%04u,%08u,", static_cast<unsigned>(cycle),
                          static_cast<unsigned>(kind), static_cast<unsigned>(length));
    n += std::snprintf(h + n, sizeof h - static_cast<size_t>(n), "%04x>",
                       CalculateCRC16(h, static_cast<uint32_t>(n)));
    send(h, n);
}

void QBXImage(uint32_t cycle, uint32_t imageId) {
    if (imageId == 0) return;
    UpdateIMGRecord(2);
    bool saved = false;
    int index = findEntry(imageId, &saved);
    if (index < 0) return;
    if (saved) UpdateImageFileFromStored(index, &gImgFile);
    else UpdateImageFileFromRec(index, &gImgFile);
    if (gImgFile.lImageID == 0 || gImgFile.ImageInfoIndex == 255) return;
    bool compressed = gRamPara.loggingImgFormat == 1;
    uint32_t kind = compressed ? QBX_KIND_JPEG : QBX_KIND_TIFF;
    // GetImageFileSize and ReadImageFile choose their source by this format, so it must be set
    // before either is called.
    gImgFile.bFileFormat = compressed ? IMG_FILE_JPG : IMG_FILE_TIF;
    gImgFile.bImgScale = IMG_SCALE_FULL;
    if (compressed) DoJPEGCompress(gImgFile.ImageInfoIndex, IMG_SCALE_FULL, gRamPara.loggingImgQuality, 0);
    else DoTiffConvert(gImgFile.ImageInfoIndex, IMG_SCALE_FULL);
    uint32_t size = GetImageFileSize();
    // A failed conversion shows up as size 0. Leaving before the header keeps the host from
    // waiting for a payload that does not come.
    if (size == 0) return;
    QBXSendHeaderInfo(cycle, kind, size);
    uint16_t crc = 0;
    uint8_t piece[kImagePiece];
    // A file of 200 bytes goes out as pieces of 80, 80 and 40 bytes from offsets 0, 80 and 160.
    for (uint32_t at = 0; at < size; at += kImagePiece) {
        uint32_t n = ReadImageFile(at, piece, size - at < kImagePiece ? size - at : kImagePiece);
        if (n == 0) break;
        // The CRC is carried from piece to piece, so the trailer covers the whole payload without
        // a second pass over it.
        crc = CalculateRunningCRC16(piece, crc, n);
        send(piece, static_cast<int>(n));
    }
    trailer(crc);
}

void QBXSymbObjects(uint32_t cycle) {
    gFormatedDataLength = 0;
    FormatUlmoObjectInfo();
    textBlock(cycle, QBX_KIND_OBJECTS);
}

void QBXSendGrades(uint32_t cycle) {
    gFormatedDataLength = 0;
    // Without grades no block goes out at all, unlike the objects, whose block is sent even with
    // an empty payload. The length is reset so that the next text block starts with an empty
    // buffer.
    if (FormatUlmoGradeInfo() == 0) {
        gFormatedDataLength = 0;
        return;
    }
    textBlock(cycle, QBX_KIND_GRADES);
}

void SendToQuibeck(uint32_t imageId) {
    if (!gRamPara.loggingEnable) return;
    uint8_t port = ConvertToPort(gRamPara.loggingPort);
    // The early returns stand before GetTxPermission, so each permission taken is released by
    // AllowTx.
    if (port == 255) return;
    uint32_t cycle = gReaderStatistic.triggerCount;
    GetTxPermission(port);
    sPort = port;
    if (imageId != 0 && gRamPara.loggingImageMode != 0) QBXImage(cycle, imageId);
    if (gRamPara.loggingObjectInfo) QBXSymbObjects(cycle);
    if (gRamPara.loggingGradeStatus) QBXSendGrades(cycle);
    AllowTx(port);
}

int ImageSendFinder(uint8_t modeBits, uint32_t request) {
    int queued = 0;
    auto queue = [&](int32_t id) {
        // Id 0 means that no image has the wanted state; it neither queues a request nor sets the
        // result.
        if (!id) return;
        PostProcessReq(request, static_cast<UNSIGNED>(id), 0);
        queued = 1;
    };
    // The first two bits exclude each other through bNoRead, while the match bit is tested on its
    // own. Mode 0x5 on a matched good read can therefore queue two requests.
    if ((modeBits & 0x1) && !gReadCycleInfo.bNoRead) queue(lFindIDFirstStatus(IMG_STATE_DECODED, 0));
    if ((modeBits & 0x2) && gReadCycleInfo.bNoRead) queue(lFindIDFirstStatus(IMG_STATE_DECODING, 0));
    if ((modeBits & 0x4) && gReadCycleInfo.bMatch) queue(lFindIDFirstStatus(IMG_STATE_MATCHED, 0));
    return queued;
}

int QuibexImageMode() { return gRamPara.loggingImgFormat == 1 ? IMG_FILE_JPG : IMG_FILE_TIF; }

int ImageCheckConsoleType() {
    uint8_t console = 0;
    BPM_GetConsoleTTY(&console);
    return BPM_GetDevCapsHWModel() != 3 && BPM_GetUSBActive() && BPM_GetCOMEnable() && (console & 1) ? 1 : 0;
}
