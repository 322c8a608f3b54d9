// The setup tool's operations (rows of gKivCmd, kiv_protocol.h): parsers (row) run in
// the command task, operations (port, argument, row) in "t_KivHdl", responders (port,
// status, row) in "t_KivRsp".
//
//   op  1 mode               2 read rate          3 image capture      4 image upload
//      5 capture, decode and upload               6 calibration start  7 calibration progress
//      8 symbol information  9 image library     10 model information 11 decode only
//     13 histogram          19 discovery         20 image selection   21 train/optimise params
//     23 full-image override                     25 calibration focus points
//
// Binary frames (image, symbol objects, histogram) start with the byte 0x01, eight hex
// digits of length, the kind and the flag 2, and end with four hex digits of the CRC-16
// (polynomial 0x1021, initial 0) of everything before them.
#pragma once

#include <cstdint>

struct stImageInfo;
struct READ_TEST_REQ;

// --- image, histogram and symbol operations ---------------------------------------------

void ImageCaptureCmd(uint16_t row);
void ImageUploadCmd(uint16_t row);
void CaptureDecUploadCmd(uint16_t row);
void SymbolInfoCmd(uint16_t row);
void ImageLibraryCmd(uint16_t row);
void DecodeOnlyCmd(uint16_t row);
void HistRequestCmd(uint16_t row);
void ImgSelectCmd(uint16_t row);
void DynamicReadCmd(uint16_t row);   // no row uses it

void KivImageCapture(uint8_t port, uint8_t argument, uint16_t row);
void KivImageUpload(uint8_t port, uint8_t argument, uint16_t row);
void KivCaptDecUpload(uint8_t port, uint8_t argument, uint16_t row);
void KivSymbolInfo(uint8_t port, uint8_t argument, uint16_t row);
void KivImageLibrary(uint8_t port, uint8_t argument, uint16_t row);
void DecodeOnly(uint8_t port, uint8_t argument, uint16_t row);
void KivHistUpload(uint8_t port, uint8_t argument, uint16_t row);
void ImgSelectReady(uint8_t port, uint8_t argument, uint16_t row);
// The op-9 responder: the standard reply of a deletion or a refused request (a listing
// is sent by the operation itself).
void SendImageLibrary(uint8_t port, uint8_t status, uint16_t row);

// Asks the reader for the one-shot capture (argument 1 decodes it) of the images asked
// for and waits; 1 when the reader did it in time.
int KivCaptureImage(uint8_t argument);
// Asks the reader to decode the image of the record again and waits; 1 when done.
int KivSendThroughIP(stImageInfo* record);
// Selects the newest captured image into gImgFile; 1 when found.
int bSetupForLastCapt();

// Binary frame kinds.
enum : uint8_t { KIV_FRAME_IMAGE = 1, KIV_FRAME_SYMBOLS = 2, KIV_FRAME_HISTOGRAM = 3 };
// Sends a binary frame to the port: the image file of gImgFile, the symbol objects of the
// last read cycle or the last histogram. While it runs no other host port is allowed to
// send (the main, USB, RS-422, AUX and WebSocket flags are cleared) and the LRC is off;
// replies to ports 6 and above switch only the LRC off. Clears bUploadPending.
void SendBinaryFrame(uint8_t kind, uint8_t flag, uint8_t port);

// Histogram corner points (column x, row y) and the result of the last computation.
struct HIST_POINT {
    int16_t x, y;
};
extern HIST_POINT histCord[4];
struct HIST_INFO {
    uint32_t bins[256];
    uint16_t mean, median, variance;
    uint8_t minimum, maximum, darkPeak, brightPeak;
};
extern HIST_INFO histInfo;
// The grey-level histogram of a frame over the quadrilateral of histCord (P0 bottom
// right, P1 bottom left, P2 top left, P3 top right), scanned line by line from the top
// edge; pixels outside the frame are not counted. Statistics and peaks follow. With no
// pixel counted every statistic is 0.
void Histogram(const uint8_t* pixels, int cols, int rows);
void HistStatistics();
void HistPeaks();
// 256 bins "%08X", mean, median, minimum, maximum, dark and bright peak "%03d", the
// variance "%04X": 2,070 characters into out (size at least 2,071). Returns the length.
int FormatHistogram(char* out, int size);

// --- discovery and model information ------------------------------------------------------

void EthDscvrCmd(uint16_t row);
void EthDscvrReply(uint8_t port, uint8_t status, uint16_t row);
void ModelInfoCmd(uint16_t row);
void SendModelInfo(uint8_t port, uint8_t status, uint16_t row);
// Appends the identity block shared by both replies to KivRespBuff.
void FormatOP19_OP10_Common_Read_Only();

// The accepted discovery request, kept for its reply.
struct OP19_ARGS {
    uint8_t request;
    char mac[20];
    char targetIp[18];
    char requester1[20];
    char requester2[18];
    uint8_t action;          // 0 none, 1 reset, 2 save and reset, 3 save both sets and reset
    uint8_t apply;
    char newIp[18], newMask[18], newGateway[18];
    uint8_t dhcp;
    uint16_t tcpPort1, tcpPort2;
    char name[20];
};
extern OP19_ARGS g_last_op19_cmd_args;

// --- mode, read rate and calibration -------------------------------------------------------

void KivModeCmd(uint16_t row);
void SendKivMode(uint8_t port, uint8_t status, uint16_t row);
void KivReadRateCmd(uint16_t row);
void KivReadRate(uint8_t port, uint8_t argument, uint16_t row);
void SendKivReadRate(uint8_t port, uint8_t status, uint16_t row);
void StartCalCmd(uint16_t row);
void KivAutoCal(uint8_t port, uint8_t argument, uint16_t row);
void SendAutoCal(uint8_t port, uint8_t status, uint16_t row);
void CalProgressCmd(uint16_t row);
// The progress reply; also called by the calibration with gKivAutoCal's port, status and
// row while a progress reply is pending.
void SendCalProgress(uint8_t port, uint8_t status, uint16_t row);
void TrainOptParamsCmd(uint16_t row);
void KivTrainOptUpload(uint8_t port, uint8_t argument, uint16_t row);
void ROIOverideCmd(uint16_t row);
void FocusPointCmd(uint16_t row);
// The result routine of the reader's setup-tool read-rate test.
void SendKivRRFromReader(READ_TEST_REQ* request);

// The setup tool's calibration record, shared with the calibration code by these
// offsets.
struct KIV_AUTOCAL {
    uint8_t progressPending;   // a progress reply is wanted
    uint8_t running;           // kept by the calibration
    uint8_t status;            // 0xC0 idle, 1 running; the calibration writes 0 or 2 at its end
    uint8_t port;              // of the pending progress reply
    uint16_t row;
    uint8_t kind;              // 0..9, set by op 6
};
static_assert(sizeof(KIV_AUTOCAL) == 8);
extern KIV_AUTOCAL gKivAutoCal;
// Focus points for the calibration (0..5000; -1 unset); the quick focus reads and
// resets them.
extern int16_t KivCalFocusPoint[4];
// The read-rate run: kind of the running test (0 none), the stop mark.
extern uint8_t gKivReadRateKind, gKivReadRateStop;

// The calibration record's figures as the progress reply shows them, in reply order.
// Exposures are in the reply's unit: microseconds for calibration mode 1, as stored for
// mode 2 and kind 4, the K541 exposure otherwise.
struct KIV_CAL_PROGRESS {
    int32_t phase;            // the running pass
    int32_t progress;         // percent
    int32_t record[2];        // two figures of the record (trial count, best rating)
    int32_t exposure;         // the current exposure
    int32_t third;            // a third figure (the current gain)
    int32_t step[5];          // the current step's five values (step = count modulo 7)
    int32_t stepExposure;
    int32_t stepResult;
    int32_t further[6];       // the best entry and window; kind 4 shows the first four
};

// What the operations need of the calibration and of the background image server; a
// null entry means that part of the reader is absent. Without autoCal (or
// performWhiteBalance for kind 3) op 6 answers status 5 and no calibration starts;
// without calProgress the progress reply shows a record of zeros.
struct KIV_SERVICES {
    int (*autoCal)(int mode, int kind) = nullptr;            // AutoCal, result 1..4
    int (*performWhiteBalance)(int a, int b) = nullptr;      // PerformWhiteBalance
    int (*calProgress)(KIV_CAL_PROGRESS* out) = nullptr;     // 1 when filled
    void (*clearCalProgress)() = nullptr;                    // phase and progress to 0
    void (*bksvrTogglePrio)(int run) = nullptr;              // BksvrTogglePrioToRunOrSetup
};
extern KIV_SERVICES gKivServices;
