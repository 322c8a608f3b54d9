// The setup tool's image operations: capture, upload, symbol objects, the image library,
// decode only, histogram and image selection, and the binary frames they send.
#include <intLib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/kcmd_parser.h"
#include "commands/kiv_operations.h"
#include "commands/kiv_protocol.h"
#include "commands/kiv_symbol_objects.h"
#include "commands/std_ops.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/transmit.h"
#include "images/image_dirs.h"
#include "images/image_file.h"
#include "reader/frame_grabber.h"
#include "reader/image_record.h"
#include "reader/read_cycle.h"
#include "runtime/crc16.h"
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"
#include "settings/ram_para.h"

HIST_POINT histCord[4];
HIST_INFO histInfo;

namespace {

constexpr size_t kNameChars = 40;
constexpr uint32_t kBlockBytes = 1024;

// The names of the operations waiting to run: one for the transfers that bUploadPending
// guards (ops 4, 5 and 20), one for decode only.
char gUploadName[kNameChars + 1];
char gDecodeName[kNameChars + 1];
// The image a histogram request names.
uint8_t gHistAge, gHistDir = 1;

bool fieldError() { return KCmdErrorState() != KERR_NONE; }

void answer(uint8_t port, uint8_t status, uint16_t row) { QueKivResponse(port, status, row); }

// Queues the operation; a request that cannot be queued (answered busy) leaves no
// transfer pending.
void queueTransfer(uint8_t port, uint8_t argument, uint16_t row) {
    bUploadPending = 1;
    if (!QueKivCommand(port, argument, row)) bUploadPending = 0;
}

// One image name field of minChars to kNameChars characters into out; false on a field
// error or an empty or missing field.
bool readName(char* out, uint32_t minChars) {
    out[0] = 0;
    return SetParameter(KT_TEXT, out, minChars, kNameChars) && !fieldError() && out[0];
}

// The name into gImgFile and parsed there.
int parseInto(const char* name, int hasDirectory) {
    std::memset(gImgFile.FileStringBuff, 0, sizeof gImgFile.FileStringBuff);
    std::memcpy(gImgFile.FileStringBuff, name, std::strlen(name));
    return bParseImageString(hasDirectory, &gImgFile);
}

stImageInfo* poolRecord(uint8_t index) {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o || index >= o->imageCount || index >= FGRAB_MAX_IMAGES) return nullptr;
    return &o->images[index];
}

// The frame of a directory entry with that age (directory 1 root and history, 0
// saved), after refreshing the directories; null when there is none.
stImageInfo* frameOfAge(uint8_t dir, uint8_t age) {
    UpdateIMGRecord(2);
    int index = dir == 1 ? RootIndexOfAge(age) : SavedIndexOfAge(age);
    if (index < 0) return nullptr;
    IMAGE_FILE_REC r{};
    if (dir == 1) UpdateImageFileFromRec(index, &r);
    else UpdateImageFileFromStored(index, &r);
    return r.lImageID ? poolRecord(r.ImageInfoIndex) : nullptr;
}

// --- binary frames -----------------------------------------------------------------------

// While a binary frame runs, no other host port may send and no LRC byte may enter it.
struct QuietPorts {
    uint8_t main, usb, rs422, aux, eth, web, lrc;
    uint8_t port;

    explicit QuietPorts(uint8_t replyPort)
        : main(bMainPortAllowed), usb(bUSBPortAllowed), rs422(b422PortAllowed), aux(bAuxPortAllowed),
          eth(bEthPortAllowed), web(bWebSocketAllowed), lrc(bUsePtpLRC), port(replyPort) {
        bUsePtpLRC = 0;
        if (port >= ETH_IP_PORT_1) return;
        bool ethernet = port == ETH_SER_TCP_PORT_1 || port == ETH_SER_TCP_PORT_2;
        if (port != MAIN_PORT) bMainPortAllowed = 0;
        if (port != USB_PORT) bUSBPortAllowed = 0;
        if (port != RS422_PORT) b422PortAllowed = 0;
        if (port != AUX_PORT) bAuxPortAllowed = 0;
        if (!ethernet) bEthPortAllowed = 0;
        bWebSocketAllowed = 0;
    }
    void restorePorts() {
        bMainPortAllowed = main;
        bUSBPortAllowed = usb;
        b422PortAllowed = rs422;
        bAuxPortAllowed = aux;
        bEthPortAllowed = eth;
        bWebSocketAllowed = web;
    }
};

struct FrameSender {
    uint8_t port;
    uint16_t crc = 0;
    void send(const void* data, uint32_t length) {
        if (!length) return;
        crc = CalculateRunningCRC16(data, crc, length);
        SendRequestData(static_cast<int>(length), static_cast<const uint8_t*>(data), port, 0);
    }
    void end() {
        // The transfer is over once its last bytes are handed on: a host may send its
        // next request as soon as they arrive.
        bUploadPending = 0;
        char text[8];
        int n = std::snprintf(text, sizeof text, "%04x", crc);
        SendRequestData(n, reinterpret_cast<const uint8_t*>(text), port, 0);
    }
};

void sendText(FrameSender& out, uint8_t kind, uint8_t flag, const char* text, uint32_t length) {
    char head[24];
    int n = std::snprintf(head, sizeof head, "%c%08x%d%d", 1, static_cast<unsigned>(length), kind, flag);
    out.send(head, static_cast<uint32_t>(n));
    out.send(text, length);
    out.end();
}

// The image file of gImgFile; false (nothing sent) when it has no bytes.
bool sendImage(FrameSender& out, uint8_t kind, uint8_t flag) {
    uint32_t size = GetImageFileSize();
    if (size == 0) return false;
    char head[32];
    int n = std::snprintf(head, sizeof head, "%c%08x%d%d%d%d", 1, static_cast<unsigned>(size + 2), kind, flag,
                          gImgFile.bType, gImgFile.bFileFormat);
    out.send(head, static_cast<uint32_t>(n));
    uint8_t block[kBlockBytes];
    for (uint32_t offset = 0; offset < size;) {
        uint32_t want = size - offset < kBlockBytes ? size - offset : kBlockBytes;
        uint32_t got = ReadImageFile(offset, block, want);
        // The length is promised in the header: a short read is filled, never shortened.
        if (got < want) std::memset(block + got, 0, want - got);
        out.send(block, want);
        offset += want;
    }
    out.end();
    return true;
}

}  // namespace

void SendBinaryFrame(uint8_t kind, uint8_t flag, uint8_t port) {
    port = GetSendBinaryFramePortID(port);
    GetTxPermission(port);
    QuietPorts quiet(port);
    FrameSender out{port};
    if (kind == KIV_FRAME_SYMBOLS) {
        KivText text(FORMAT_BUF_SIZE);
        text.size = static_cast<uint32_t>(UlmoObjectInfoText(text.data, static_cast<int>(text.capacity)));
        sendText(out, kind, flag, text.data, text.size);
    } else if (kind == KIV_FRAME_HISTOGRAM) {
        char text[2080];
        int n = FormatHistogram(text, sizeof text);
        sendText(out, kind, flag, text, static_cast<uint32_t>(n));
    } else if (kind == KIV_FRAME_IMAGE) {
        sendImage(out, kind, flag);
    }
    quiet.restorePorts();
    // The permission goes back with the LRC still off, so that no LRC byte follows the
    // CRC; then the LRC setting returns.
    AllowTx(port);
    bUsePtpLRC = quiet.lrc;
    bUploadPending = 0;
}

// --- histogram -----------------------------------------------------------------------------

void Histogram(const uint8_t* pixels, int cols, int rows) {
    std::memset(histInfo.bins, 0, sizeof histInfo.bins);
    const HIST_POINT& p0 = histCord[0];
    const HIST_POINT& p1 = histCord[1];
    const HIST_POINT& p2 = histCord[2];
    const HIST_POINT& p3 = histCord[3];
    if (pixels && cols > 0 && rows > 0 && p3.x != p2.x && p1.y != p2.y && p0.y != p3.y) {
        float s = float(p3.y - p2.y) / float(p3.x - p2.x);
        float l = float(p1.x - p2.x) / float(p1.y - p2.y);
        float r = float(p0.x - p3.x) / float(p0.y - p3.y);
        for (int j = 0; j < p1.y - p2.y; ++j) {
            int start = p2.x + static_cast<int>(float(j) * l);
            int end = p3.x + static_cast<int>(float(j) * r);
            for (int k = 0; k < end - start; ++k) {
                int col = start + k;
                int row = p2.y + j + static_cast<int>(float(k) * s);
                // The points are checked against the window, but the frame may be
                // smaller (binning, an image kept from another window).
                if (col < 0 || col >= cols || row < 0 || row >= rows) continue;
                ++histInfo.bins[pixels[size_t(row) * size_t(cols) + size_t(col)]];
            }
        }
    }
    HistStatistics();
    HistPeaks();
}

void HistStatistics() {
    const uint32_t* h = histInfo.bins;
    uint64_t n = 0, sum = 0, squares = 0;
    for (int i = 0; i < 256; ++i) {
        n += h[i];
        sum += uint64_t(i) * h[i];
        squares += uint64_t(i) * uint64_t(i) * h[i];
    }
    histInfo.mean = histInfo.median = histInfo.variance = 0;
    histInfo.minimum = histInfo.maximum = 0;
    if (n == 0) return;
    uint64_t mean = sum / n;
    uint64_t meanSquare = squares / n;
    histInfo.mean = static_cast<uint16_t>(mean);
    histInfo.variance = static_cast<uint16_t>(meanSquare > mean * mean ? meanSquare - mean * mean : 0);
    uint64_t running = 0;
    for (int i = 0; i < 256; ++i) {
        running += h[i];
        if (running > n / 2) {
            histInfo.median = static_cast<uint16_t>(i + 1);
            break;
        }
    }
    int first = 0, last = 255;
    while (h[first] == 0) ++first;
    while (h[last] == 0) --last;
    histInfo.minimum = static_cast<uint8_t>(first + 1 > 255 ? 255 : first + 1);
    histInfo.maximum = static_cast<uint8_t>(last > 0 ? last - 1 : 0);
}

void HistPeaks() {
    const uint32_t* h = histInfo.bins;
    int mean = histInfo.mean > 255 ? 255 : histInfo.mean;
    // Dark peak: the highest bin below the mean that more than ten lower bins follow.
    histInfo.darkPeak = 0;
    uint32_t highest = 0;
    int highestAt = 0, fall = 0;
    bool counting = false;
    for (int i = 0; i < mean; ++i) {
        if (h[i] > highest) {
            highest = h[i];
            highestAt = i;
            counting = true;
            fall = 0;
        } else if (h[i] == highest) {
            counting = false;
        } else if (counting && ++fall > 10) {
            histInfo.darkPeak = static_cast<uint8_t>(highestAt);
        }
    }
    // Bright peak: the first highest bin above the mean that is higher than the mean's.
    histInfo.brightPeak = 0;
    uint32_t best = h[mean];
    for (int i = mean + 1; i < 256; ++i) {
        if (h[i] > best) {
            best = h[i];
            histInfo.brightPeak = static_cast<uint8_t>(i);
        }
    }
}

int FormatHistogram(char* out, int size) {
    if (!out || size < 2071) return 0;
    int n = 0;
    for (uint32_t bin : histInfo.bins) n += std::snprintf(out + n, size_t(size - n), "%08X", bin);
    n += std::snprintf(out + n, size_t(size - n), "%03d%03d%03d%03d%03d%03d%04X", histInfo.mean, histInfo.median,
                       histInfo.minimum, histInfo.maximum, histInfo.darkPeak, histInfo.brightPeak, histInfo.variance);
    return n;
}

// --- parsers ---------------------------------------------------------------------------------

void ImageCaptureCmd(uint16_t row) {
    uint8_t port = KCmdPort();
    if (bUploadPending) {
        answer(port, KIV_CAPTURE_PENDING, row);
        return;
    }
    uint8_t argument = 0, count = 1;
    SetParameter(KT_NUM8, &argument, 0, 1);
    SetParameter(KT_NUM8, &count, 1, 255);
    if (fieldError()) {
        bUploadPending = 0;
        answer(port, KIV_BAD_FIELD, row);
        return;
    }
    if (count > gbRuntimeMaxImages) count = gbRuntimeMaxImages;
    gKivEvent.imagesToCapture = count;
    queueTransfer(port, argument, row);
}

namespace {
// The requests of one image name: busy while a transfer runs, 0x57 for a bad name,
// else the name kept and the operation queued (as a transfer, or not).
void nameRequest(uint16_t row, uint32_t minChars, char* keep, bool transfer) {
    uint8_t port = KCmdPort();
    if (bUploadPending) {
        answer(port, KIV_BUSY, row);
        return;
    }
    char name[kNameChars + 1];
    if (!readName(name, minChars)) {
        answer(port, KIV_BAD_FIELD, row);
        return;
    }
    std::strcpy(keep, name);
    if (transfer) queueTransfer(port, 0, row);
    else QueKivCommand(port, 0, row);
}
}  // namespace

void ImageUploadCmd(uint16_t row) { nameRequest(row, 1, gUploadName, true); }

void CaptureDecUploadCmd(uint16_t row) {
    uint8_t port = KCmdPort();
    if (bUploadPending) {
        answer(port, KIV_BUSY, row);
        return;
    }
    uint8_t argument = 0;
    char name[kNameChars + 1];
    SetParameter(KT_NUM8, &argument, 0, 1);
    if (fieldError() || !readName(name, 1)) {
        answer(port, KIV_BAD_FIELD, row);
        return;
    }
    std::strcpy(gUploadName, name);
    gKivEvent.imagesToCapture = 1;
    queueTransfer(port, argument, row);
}

void SymbolInfoCmd(uint16_t row) {
    uint8_t value = 0;
    if (KivReadByte(row, &value, 0, 255)) QueKivCommand(KCmdPort(), value, row);
}

namespace {
const char* const kLibrarySelectors[] = {"/saved", "/", "*.*", "/del", "/saved/del", "del*.*"};
constexpr uint8_t kListAll = 2, kFirstDelete = 3;
}  // namespace

void ImageLibraryCmd(uint16_t row) {
    uint8_t port = KCmdPort();
    char selector[16] = "*.*";
    SetParameter(KT_TEXT, selector, 1, 15);
    if (fieldError()) {
        answer(port, KIV_BAD_FIELD, row);
        return;
    }
    for (uint8_t i = 0; i < sizeof kLibrarySelectors / sizeof kLibrarySelectors[0]; ++i) {
        if (std::strcmp(selector, kLibrarySelectors[i]) == 0) {
            QueKivCommand(port, i, row);
            return;
        }
    }
    answer(port, KIV_CANNOT_CREATE, row);
}

void DecodeOnlyCmd(uint16_t row) { nameRequest(row, 8, gDecodeName, false); }

void HistRequestCmd(uint16_t row) {
    uint8_t port = KCmdPort();
    int width = gRamPara.camera.colWidth, depth = gRamPara.camera.rowDepth;
    if (width < 1) width = 1;
    if (depth < 1) depth = 1;
    uint8_t value = 0, age = 0, dir = 1;
    uint16_t v[8] = {uint16_t(width - 1), uint16_t(depth - 1), 0, uint16_t(depth - 1), 0, 0, uint16_t(width - 1), 0};
    SetParameter(KT_NUM8, &value, 0, 255);
    SetParameter(KT_NUM8, &age, 0, 7);
    SetParameter(KT_NUM8, &dir, 0, 1);
    for (int i = 0; i < 8; ++i) SetParameter(KT_NUM16, &v[i], 0, uint32_t(i % 2 == 0 ? width - 1 : depth - 1));
    HIST_POINT p[4];
    for (int i = 0; i < 4; ++i) p[i] = {int16_t(v[2 * i]), int16_t(v[2 * i + 1])};
    bool shape = p[1].x < p[0].x && p[3].y < p[0].y && p[2].y < p[1].y && p[2].x < p[3].x;
    if (fieldError() || !shape) {
        answer(port, KIV_BAD_FIELD, row);
        return;
    }
    std::memcpy(histCord, p, sizeof histCord);
    gHistAge = age;
    gHistDir = dir;
    QueKivCommand(port, value, row);
}

void ImgSelectCmd(uint16_t row) { nameRequest(row, 1, gUploadName, true); }

void DynamicReadCmd(uint16_t row) {
    uint8_t value = gKivEvent.dynamicRead;
    if (!KivReadByte(row, &value, 0, 1)) return;
    gKivEvent.dynamicRead = value;
    answer(KCmdPort(), KIV_DONE, row);
}

// --- reader requests -------------------------------------------------------------------------

int KivCaptureImage(uint8_t argument) {
    ClearKivReadEventDone();
    int key = intLock();
    gKivEvent.captureArgument = argument;
    gKivEvent.captureRequested = 1;
    intUnlock(key);
    UNSIGNED limit = gKivWaitLimits.capturePerImage * (gKivEvent.imagesToCapture + 1u);
    if (WaitKivReadEventDone(limit)) return 1;
    key = intLock();
    gKivEvent.captureRequested = 0;   // not taken yet: it must not run later
    intUnlock(key);
    return 0;
}

int KivSendThroughIP(stImageInfo* record) {
    ClearKivReadEventDone();
    int key = intLock();
    KIVDecodeOnly = record;
    intUnlock(key);
    if (WaitKivReadEventDone(gKivWaitLimits.decode)) return 1;
    return 0;
}

int bSetupForLastCapt() {
    UpdateIMGRecord(1);
    // Giving the reader back primes the camera, which moves the record queue to the
    // history: the newest capture is then the history's newest.
    int newest = gbRootRecSize ? gbRootRecSize - 1 : gbHistRecSize - 1;
    if (newest < 0) return 0;
    int index = RootIndexOfAge(static_cast<uint8_t>(newest));
    if (index < 0) return 0;
    UpdateImageFileFromRec(index, &gImgFile);
    return gImgFile.lImageID != 0 && poolRecord(gImgFile.ImageInfoIndex) != nullptr;
}

// --- operations --------------------------------------------------------------------------------

void KivImageCapture(uint8_t port, uint8_t argument, uint16_t row) {
    int done = KivCaptureImage(argument);
    // The flag goes before the answer: a host may send its next request at once.
    bUploadPending = 0;
    answer(port, done ? KIV_DONE : KIV_FAILED, row);
}

namespace {
// The upload of gImgFile once its name is parsed: the frame, or 0xC7.
void upload(uint8_t port, uint16_t row) {
    if (ImageFileSetup(&gImgFile)) {
        SendBinaryFrame(KIV_FRAME_IMAGE, 2, port);
    } else {
        bUploadPending = 0;
        answer(port, KIV_NOT_AVAILABLE, row);
    }
}
}  // namespace

void KivImageUpload(uint8_t port, uint8_t, uint16_t row) {
    parseInto(gUploadName, 1);
    upload(port, row);
}

void KivCaptDecUpload(uint8_t port, uint8_t argument, uint16_t row) {
    if (!KivCaptureImage(argument)) {
        bUploadPending = 0;
        answer(port, KIV_FAILED, row);
        return;
    }
    parseInto(gUploadName, 0);
    upload(port, row);
}

void KivSymbolInfo(uint8_t port, uint8_t, uint16_t row) {
    if (bSetupForLastCapt()) SendBinaryFrame(KIV_FRAME_SYMBOLS, 2, port);
    else answer(port, KIV_NOTHING, row);
}

namespace {

const char* const kStatusNames[] = {"noread", "good", "match", "mismatch", "pending", "", "focus", "history"};

void libraryEntry(KivText& out, const IMAGE_DIR_ENTRY& e, bool saved, const stImageInfo* frame) {
    out.put(",");
    if (e.status == IMG_STATUS_NOT_FOUND) return;
    if (saved) out.put("/saved");
    if (e.status <= IMG_STATUS_HISTORY) {
        out.put("/");
        if (kStatusNames[e.status][0]) {
            out.put(kStatusNames[e.status]);
            out.put("/");
        }
    }
    out.printf("%d/%dx%d_gs.bmp %05d %05d", e.age, frame ? frame->cols : 0, frame ? frame->rows : 0,
               static_cast<int>(e.imageId), static_cast<int>(e.time));
}

const stImageInfo* frameOf(const IMAGE_DIR_ENTRY& e) { return poolRecord(bFindImageInfoIndex(e.imageId)); }

}  // namespace

void KivImageLibrary(uint8_t port, uint8_t selector, uint16_t row) {
    if (selector >= kFirstDelete) {
        if (selector == 3) RootFormat();
        else if (selector == 4) SavedFormat();
        else ImageFileSysFormat();
        bUploadPending = 0;
        answer(port, KIV_DONE, row);
        return;
    }
    GetTxPermission(port);
    UpdateIMGRecord(2);
    // Three directories of at most 255 entries of at most 64 characters.
    KivText out(3 * kImageDirSize * 64 + 64);
    out.printf("<op,%03u,0", static_cast<unsigned>(gKivCmd[row].op));
    size_t entries = 0;
    if (selector == 1 || selector == kListAll) {
        for (int i = 0; i < gbRootRecSize; ++i, ++entries)
            libraryEntry(out, RootImageDirectory[i], false, frameOf(RootImageDirectory[i]));
        for (int i = 0; i < gbHistRecSize; ++i, ++entries)
            libraryEntry(out, HistImageDirectory[i], false, frameOf(HistImageDirectory[i]));
    }
    if (selector == 0 || selector == kListAll) {
        for (int i = 0; i < gbSavedRecSize; ++i, ++entries)
            libraryEntry(out, SavedImageDirectory[i], true, frameOf(SavedImageDirectory[i]));
    }
    if (entries == 0) out.put(",");
    out.put(">");
    // The head goes with the port's preamble, the entries in pieces.
    constexpr uint32_t kHead = 9, kPiece = 200;
    uint32_t head = out.size < kHead ? out.size : kHead;
    SendRequestData(static_cast<int>(head), reinterpret_cast<const uint8_t*>(out.data), port, FRAME_PREAMBLE);
    for (uint32_t at = head; at < out.size; at += kPiece) {
        uint32_t n = out.size - at < kPiece ? out.size - at : kPiece;
        SendRequestData(static_cast<int>(n), reinterpret_cast<const uint8_t*>(out.data + at), port, 0);
    }
    AllowTx(port);
}

void SendImageLibrary(uint8_t port, uint8_t status, uint16_t row) { SendStdReply(port, status, row); }

void DecodeOnly(uint8_t port, uint8_t, uint16_t row) {
    uint8_t status;
    parseInto(gDecodeName, 1);
    if (!ImageFileSetup(&gImgFile)) {
        status = KIV_NOT_AVAILABLE;
    } else if (gImgFile.bDir > 1) {
        status = KIV_FAILED;
    } else {
        bool saved = gImgFile.bDir == 0;
        int32_t id = gImgFile.lImageID;
        stImageInfo* record = saved ? GetQueueEntrySave(id) : GetQueueEntryRec(id);
        if (!record) {
            status = KIV_NOT_AVAILABLE;
        } else {
            SetEventFlags(&event_reader, ~UNSIGNED(RDR_EV_SYMBOL | RDR_EV_IMAGE_DONE), 5);
            bool done = KivSendThroughIP(record);
            int key = intLock();
            bool untaken = KIVDecodeOnly == record;
            if (untaken) KIVDecodeOnly = nullptr;
            intUnlock(key);
            if (untaken) {
                // The reader never took it: it goes back where it was.
                fgrab_QueuePost(saved ? &que_ImageStorage : &que_ImageRecord, record);
                status = KIV_FAILED;
            } else if (!done) {
                status = KIV_FAILED;   // still being decoded: it ends in the record queue
            } else {
                // The decode left it in the record queue; a stored image returns to the store.
                if (saved && GetQueueEntryRec(id) == record) fgrab_QueuePost(&que_ImageStorage, record);
                switch (record->state) {
                case IMG_STATE_DECODING: status = KIV_NOTHING; break;
                case IMG_STATE_DECODED:
                case IMG_STATE_MATCHED: status = KIV_DONE; break;
                case IMG_STATE_MISMATCHED: status = KIV_BUSY; break;
                default: status = KIV_FAILED; break;
                }
            }
        }
    }
    answer(port, status, row);
    UpdateIMGRecord(2);
}

void KivHistUpload(uint8_t port, uint8_t, uint16_t row) {
    stImageInfo* frame = frameOfAge(gHistDir, gHistAge);
    if (!frame || !frame->pixels) {
        answer(port, KIV_NOTHING, row);
        return;
    }
    Histogram(frame->pixels, frame->cols, frame->rows);
    SendBinaryFrame(KIV_FRAME_HISTOGRAM, 2, port);
}

void ImgSelectReady(uint8_t port, uint8_t, uint16_t row) {
    uint8_t status = KIV_FAILED;
    parseInto(gUploadName, 1);
    if (!ImageFileSetup(&gImgFile)) {
        status = KIV_NOT_AVAILABLE;
    } else {
        uint32_t size = GetImageFileSize();
        // The file is named by what it holds.
        const char* path = gImgFile.bFileFormat == IMG_FILE_JPG   ? "/sd0:0/image.jpg"
                           : gImgFile.bFileFormat == IMG_FILE_TIF ? "/sd0:0/image.tif"
                           : gImgFile.bFileFormat == IMG_FILE_IMG ? "/sd0:0/image.img"
                                                                  : "/sd0:0/image.bmp";
        FILE* f = size ? std::fopen(path, "wb") : nullptr;
        if (size && !f) {
            status = KIV_CANNOT_CREATE;
        } else if (f) {
            auto* data = static_cast<uint8_t*>(std::malloc(size));
            bool ok = data && ReadImageFile(0, data, size) == size && std::fwrite(data, 1, size, f) == size;
            ok = std::fclose(f) == 0 && ok;
            std::free(data);
            if (!ok) std::remove(path);
            status = ok ? KIV_DONE : KIV_FAILED;
        }
    }
    bUploadPending = 0;
    answer(port, status, row);
}
