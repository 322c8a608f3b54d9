// Camera sensor interface (CSI at 0x020E4000, interrupt 39) with its receive-FIFO DMA,
// and the calls the fitted image sensor makes to it. Internal to the board stand-in,
// except the control calls at the end (tests, target shell).
//
// How it works. The sensor drives VSYNC: csiVsyncRise when it starts to read a frame
// out, csiVsyncFall with the frame's lines when the read-out ends. The start-of-frame
// status comes on the edge SOF_POL selects (set: rise, clear: fall), end of frame on
// the fall. A frame is written to memory only when the DMA request is enabled at the
// fall (the host's interrupt latency is far longer than the board's, so the model
// samples the enable when the data is complete instead of at its first line): bytes go
// to CSIDMASA_FB1 in order, lines past the programmed height are dropped, and the
// DMA-done status is set only when width x height bytes arrived; a short frame leaves
// it clear. Data with the DMA request off sets the overrun status. The line is raised
// while CSISR & the enables (SOF 16, EOF 29, DMA 19, overrun 24) is not zero.
#pragma once

#include <cstdint>
#include <memory>

#include "hw/scene.h"

namespace hw {

constexpr uint32_t kCsiBase = 0x020E4000;
constexpr unsigned kIrqCsi = 39;

// From the sensor model, under the board lock.
void csiVsyncRise();
// True when the CSI would take a frame ending now (so a sensor may skip rendering).
bool csiWantsFrame();
// `lines` lines of `lineBytes` bytes. Null data: the sensor sent the lines but rendered
// nothing because the CSI did not want them (they still overrun the FIFO).
void csiVsyncFall(const uint8_t* data, uint32_t lineBytes, uint32_t lines);

// A sensor's whole read-out in one call, for its frame-end event: renders the shot from
// the scene (only when the CSI takes the frame), adds `extraLines` lines (the metering
// lines some sensors send past the image; ahead of it when `extraAhead`) and drops VSYNC.
// csiVsyncRise must have come at the start of the read-out. Returns the frame's mean grey
// level 0..255, or -1 when nothing was rendered.
double csiSensorFrame(const SceneShot& shot, unsigned extraLines, bool extraAhead = false);

// The same frame drawn while the sensor reads it out, as a triggered frame's is: made
// when the exposure is over (its light is then known), it takes what it needs from the
// scene at once and draws on a thread of its own, so that the frame is whole when the
// read-out ends instead of being drawn then. deliver() at the read-out's end waits for
// the drawing, sends the frame as csiSensorFrame would (no data when the CSI no longer
// takes a frame) and returns its mean grey level 0..255, or -1. A draft dropped before
// its delivery lets its drawing finish on its own.
class CsiFrameDraft {
public:
    CsiFrameDraft(const SceneShot& shot, unsigned extraLines, bool extraAhead);
    CsiFrameDraft(const CsiFrameDraft&) = delete;
    CsiFrameDraft& operator=(const CsiFrameDraft&) = delete;
    double deliver();

    struct Drawing;   // the lines, shared with the thread that draws them

private:
    std::shared_ptr<Drawing> drawing_;
};

// Builds the capture-path models (CSI, GPT, PWM2-4) and maps them (once, while the board
// is built).
void attachCapturePath();

}  // namespace hw

// Test and shell control of the CSI.
// The next frame delivers at most `lines` lines (a sensor cut short); once.
void hwCsiInjectShortFrame(uint32_t lines);
// Sets the receive-FIFO overrun status now.
void hwCsiInjectOverrun();
struct HwCsiStatus {
    uint32_t frames;         // VSYNC falls seen
    uint32_t captured;       // frames whose DMA completed
    uint32_t lastBytes;      // bytes the DMA wrote of the last frame
    uint32_t lastAddress;    // where it wrote them
};
HwCsiStatus hwCsiStatus();
