// Camera sensor interface model.
#include "hw/csi.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <vx/kernel.h>

#include "hw/device.h"
#include "hw/gpt.h"
#include "hw/pwm.h"

namespace hw {
namespace {

enum CsiReg : uint32_t { CSICR1 = 0x00, CSICR2 = 0x04, CSICR3 = 0x08, CSISTATFIFO = 0x0C,
                         CSIRFIFO = 0x10, CSIRXCNT = 0x14, CSISR = 0x18, CSIDMASA_STATFIFO = 0x20,
                         CSIDMATS_STATFIFO = 0x24, CSIDMASA_FB1 = 0x28, CSIDMASA_FB2 = 0x2C,
                         CSIFBUF_PARA = 0x30, CSIIMAG_PARA = 0x34 };

constexpr uint32_t kCr1ClrFifos = (1u << 5) | (1u << 6);
constexpr uint32_t kSofInten = 1u << 16, kSofPol = 1u << 17, kFb1DoneInten = 1u << 19;
constexpr uint32_t kOverrunInten = 1u << 24, kEofInten = 1u << 29;
constexpr uint32_t kDmaReqEn = 1u << 12, kReflash = 1u << 14, kFrameCntReset = 1u << 15;
// End of frame is bit 17 here but bit 29 among the enables, where bit 17 is the polarity, so
// status and CSICR1 cannot simply be ANDed.
constexpr uint32_t kSof = 1u << 16, kEof = 1u << 17, kDmaDone = 1u << 19, kOverrun = 1u << 24;

class Csi : public Device {
public:
    Csi() : Device("csi") { reset(); }

    // Frame counters and an injected short frame survive a reset; the closing update() drops the
    // interrupt line if it was high.
    void reset() override {
        cr1_ = 0x40000800;
        cr2_ = cr3_ = rxcnt_ = sr_ = dmasa_ = dmasa2_ = fbuf_ = imag_ = 0;
        update();
    }

    uint32_t read(uint32_t off) override {
        switch (off) {
        case CSICR1: return cr1_;
        case CSICR2: return cr2_;
        case CSICR3: return cr3_;
        case CSISTATFIFO: case CSIRFIFO: return 0;
        case CSIRXCNT: return rxcnt_;
        case CSISR: return sr_;
        case CSIDMASA_STATFIFO: case CSIDMATS_STATFIFO: return 0;
        case CSIDMASA_FB1: return dmasa_;
        case CSIDMASA_FB2: return dmasa2_;
        case CSIFBUF_PARA: return fbuf_;
        case CSIIMAG_PARA: return imag_;
        default: logUnknownOnce(off); return 0;
        }
    }

    void write(uint32_t off, uint32_t v) override {
        switch (off) {
        case CSICR1: cr1_ = v & ~kCr1ClrFifos; break;            // FIFO clears self-clear
        case CSICR2: cr2_ = v; break;
        case CSICR3: cr3_ = v & ~(kReflash | kFrameCntReset); break;
        case CSIRXCNT: rxcnt_ = v; break;
        case CSISR: sr_ &= ~v; break;                           // write 1 to clear
        case CSIDMASA_FB1: dmasa_ = v; break;
        case CSIDMASA_FB2: dmasa2_ = v; break;
        case CSIFBUF_PARA: fbuf_ = v; break;
        case CSIIMAG_PARA: imag_ = v; break;
        case CSISTATFIFO: case CSIRFIFO: case CSIDMASA_STATFIFO: case CSIDMATS_STATFIFO: break;
        default: logUnknownOnce(off); break;
        }
        // A write can move the line either way: enabling an interrupt whose flag is already
        // latched raises it at once, and clearing the last enabled flag lowers it.
        update();
    }

    void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) override {
        // Masking to the written lanes lets a byte write clear flags in its own byte only; merging
        // with the current status would write pending flags back as ones and clear them too.
        if (off == CSISR) write(off, value & laneMask);
        else Device::writeNarrow(off, value, laneMask);
    }

    void rise() {
        // With the polarity bit clear, fall() latches start of frame instead, together with end of
        // frame.
        if (cr1_ & kSofPol) sr_ |= kSof;
        update();
    }

    bool wants() const { return (cr3_ & kDmaReqEn) != 0; }

    // End of frame is latched whatever becomes of the pixels; DMA done needs the whole programmed
    // size stored. With CSIIMAG_PARA 0x028001E0 that is 640 * 480 = 307200 bytes: 482 lines of 640
    // bring 308480, so the last two are cut off and the frame completes. A frame shortened to 100
    // lines copies 64000 bytes and does not set DMA done.
    void fall(const uint8_t* data, uint32_t lineBytes, uint32_t lines) {
        ++frames_;
        if (shortLines_ != kNoShort) {
            lines = std::min(lines, shortLines_);
            shortLines_ = kNoShort;
        }
        if (!(cr1_ & kSofPol)) sr_ |= kSof;
        sr_ |= kEof;
        uint64_t arrived = data != nullptr ? uint64_t{lineBytes} * lines : 0;
        if (wants()) {
            uint64_t frameBytes = uint64_t{imag_ >> 16} * (imag_ & 0xFFFFu);
            uint64_t n = std::min(arrived, frameBytes);
            lastBytes_ = 0;
            lastAddress_ = dmasa_;
            if (n > 0) {
                void* dst = vxBusToPointer(dmasa_, n);
                if (dst == nullptr) {
                    logLine("csi: DMA address 0x%08X (+%llu) outside memory; frame dropped", dmasa_,
                            static_cast<unsigned long long>(n));
                } else {
                    std::memcpy(dst, data, n);
                    lastBytes_ = static_cast<uint32_t>(n);
                }
            }
            // Without the zero test, a programmed size of 0 would match lastBytes_ 0 and count as
            // a captured frame.
            if (frameBytes > 0 && lastBytes_ == frameBytes) {
                sr_ |= kDmaDone;
                ++captured_;
            }
        } else if (uint64_t{lineBytes} * lines > 0) {
            sr_ |= kOverrun;   // the lines filled the FIFO with nobody draining it
        }
        update();
    }

    void overrun() { sr_ |= kOverrun; update(); }
    void injectShort(uint32_t lines) { shortLines_ = lines; }
    HwCsiStatus status() const { return {frames_, captured_, lastBytes_, lastAddress_}; }

private:
    // Calls irqSet only when the level changes. Code that touches sr_ or cr1_ has to end here, or
    // the line goes stale.
    void update() {
        bool level = ((sr_ & kSof) && (cr1_ & kSofInten)) || ((sr_ & kEof) && (cr1_ & kEofInten)) ||
                     ((sr_ & kDmaDone) && (cr1_ & kFb1DoneInten)) || ((sr_ & kOverrun) && (cr1_ & kOverrunInten));
        if (level != line_) {
            line_ = level;
            irqSet(kIrqCsi, level);
        }
    }

    // All ones rather than 0, so that a frame cut to zero lines can be injected.
    static constexpr uint32_t kNoShort = 0xFFFFFFFFu;
    uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, rxcnt_ = 0, sr_ = 0, dmasa_ = 0, dmasa2_ = 0, fbuf_ = 0, imag_ = 0;
    bool line_ = false;
    uint32_t shortLines_ = kNoShort;
    uint32_t frames_ = 0, captured_ = 0, lastBytes_ = 0, lastAddress_ = 0;
};

Csi& csi() {
    // Never deleted, so destructors at process exit cannot take the model from a thread still
    // using it.
    static Csi* c = new Csi;
    return *c;
}

}  // namespace

void csiVsyncRise() {
    BoardGuard guard(boardLock());
    csi().rise();
}

// The answer may be out of date once the lock is released, so the frame functions below test again
// under their own lock.
bool csiWantsFrame() {
    BoardGuard guard(boardLock());
    return csi().wants();
}

void csiVsyncFall(const uint8_t* data, uint32_t lineBytes, uint32_t lines) {
    BoardGuard guard(boardLock());
    csi().fall(data, lineBytes, lines);
}

namespace {

// Where the image starts in a read-out of rows image lines and extraLines extra ones.
size_t imageOffset(uint32_t cols, unsigned extraLines, bool extraAhead) {
    return extraAhead ? size_t{cols} * extraLines : 0;
}

// The extra lines repeat the image line next to them.
void fillExtraLines(uint8_t* lines, uint32_t cols, uint32_t rows, unsigned extraLines, bool extraAhead) {
    uint8_t* image = lines + imageOffset(cols, extraLines, extraAhead);
    for (unsigned i = 0; i < extraLines; ++i) {
        if (extraAhead) std::memcpy(lines + size_t{cols} * i, image, cols);
        else std::memcpy(image + size_t{cols} * (rows + i), image + size_t{cols} * (rows - 1), cols);
    }
}

}  // namespace

// Draws and delivers under one hold of the board lock, which also guards the static buffer.
// Returns the mean, or -1 when nothing was drawn; the frame end is signalled even then.
double csiSensorFrame(const SceneShot& shot, unsigned extraLines, bool extraAhead) {
    BoardGuard guard(boardLock());
    unsigned bin = shot.bin == 2 ? 2 : 1;
    uint32_t cols = shot.cols / bin, rows = shot.rows / bin;
    if (!csi().wants() || cols == 0 || rows == 0) {
        csi().fall(nullptr, cols, rows + extraLines);
        return -1;
    }
    static std::vector<uint8_t>* buffer = new std::vector<uint8_t>;   // reused: frames are large
    buffer->resize(size_t{cols} * (rows + extraLines));
    double mean = sceneRender(shot, buffer->data() + imageOffset(cols, extraLines, extraAhead));
    fillExtraLines(buffer->data(), cols, rows, extraLines, extraAhead);
    csi().fall(buffer->data(), cols, rows + extraLines);
    return mean;
}

// Shared by the draft and its thread. The mutex covers mean and done; the thread fills lines
// without it, so they may be read only after done is seen true.
struct CsiFrameDraft::Drawing {
    uint32_t cols = 0, rows = 0;
    unsigned extraLines = 0;
    bool extraAhead = false;
    std::vector<uint8_t> lines;
    double mean = -1;
    std::mutex m;
    std::condition_variable drawn;
    bool done = false;
};

CsiFrameDraft::CsiFrameDraft(const SceneShot& shot, unsigned extraLines, bool extraAhead)
    : drawing_(std::make_shared<Drawing>()) {
    Drawing& d = *drawing_;
    unsigned bin = shot.bin == 2 ? 2 : 1;
    d.cols = shot.cols / bin;
    d.rows = shot.rows / bin;
    d.extraLines = extraLines;
    d.extraAhead = extraAhead;
    // No thread is started for an empty image, so done is set here or deliver() would wait
    // forever.
    if (d.cols == 0 || d.rows == 0) {
        d.done = true;
        return;
    }
    d.lines.resize(size_t{d.cols} * (d.rows + extraLines));
    // Detached: the thread holds the drawing (and the plan its image) for as long as it
    // draws, whatever becomes of the draft.
    std::thread([drawing = drawing_, plan = scenePlan(shot)] {
        Drawing& d = *drawing;
        double mean = sceneDraw(plan, d.lines.data() + imageOffset(d.cols, d.extraLines, d.extraAhead));
        fillExtraLines(d.lines.data(), d.cols, d.rows, d.extraLines, d.extraAhead);
        std::lock_guard<std::mutex> l(d.m);
        d.mean = mean;
        d.done = true;
        d.drawn.notify_all();
    }).detach();
}

double CsiFrameDraft::deliver() {
    Drawing& d = *drawing_;
    {
        // The wait comes before the board lock is taken, so a slow drawing does not hold up
        // register accesses.
        std::unique_lock<std::mutex> l(d.m);
        d.drawn.wait(l, [&d] { return d.done; });
    }
    BoardGuard guard(boardLock());
    // DMA is tested at delivery, not when the draft was made, so a finished drawing is discarded
    // if the driver has since turned requests off.
    if (!csi().wants() || d.lines.empty()) {
        csi().fall(nullptr, d.cols, d.rows + d.extraLines);
        return -1;
    }
    csi().fall(d.lines.data(), d.cols, d.rows + d.extraLines);
    return d.mean;
}

void attachCapturePath() {
    static bool attached = false;
    BoardGuard guard(boardLock());
    if (attached) return;
    attached = true;
    busMap(kCsiBase, 0x4000, &csi());
    busMap(kGptBase, 0x4000, &gptModel());
    for (unsigned g = 0; g < kPwmGroups; ++g) busMap(kPwm2Base + g * 0x4000, 0x4000, &pwmModel(g));
    // The CSI model was already reset by its constructor. The flag above keeps a repeated call
    // from resetting a timer in use.
    gptModel().reset();
}

}  // namespace hw

using namespace hw;

// Applies to the next frame end and is then used up, even if that frame had fewer lines; a second
// call before then replaces the first.
void hwCsiInjectShortFrame(uint32_t lines) {
    BoardGuard guard(boardLock());
    csi().injectShort(lines);
}

void hwCsiInjectOverrun() {
    BoardGuard guard(boardLock());
    csi().overrun();
}

HwCsiStatus hwCsiStatus() {
    BoardGuard guard(boardLock());
    return csi().status();
}
