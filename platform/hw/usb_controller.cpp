// The USB block (four cores and the non-core registers) and the two USB PHYs. The
// cores keep what drivers write; the run bit, the port's link bits and the bus-reset
// flag are what the USB stand-in and the drivers meet on (hw/usb_port.h).
#include "hw/usb_port.h"

#include <usb/usb_core_model.h>

#include <array>
#include <memory>

#include "hw/board_models.h"
#include "hw/device.h"

namespace hw {
namespace {

// Models the registers of four USB cores, their shared non-core registers and two PHYs. Driver
// accesses arrive over the bus mapping, while link changes and bus resets come from the other side
// through usbLinkSet and usbBusResetSeen and show up in the port and status registers. In the
// other direction, a change of the run bit is announced by a model event for that core. The
// exported calls ensure the board exists and then take the board lock before touching this state.
constexpr unsigned kCores = 4;
// Splits an offset into core and register: 0x584 is register 0x184 of core 2. Offsets from 0x800
// up belong to the non-core registers.
constexpr uint32_t kCoreStride = 0x200;
constexpr uint32_t kCoreId = 0xE4A1FA05;
// PORTSC bits the driver writes: PTS, PFSC, PHCD, the wake enables, PTC, PIC, PO, PP.
// PTW reads 0: the PHY interface of these cores is fixed.
constexpr uint32_t kPortWritable = 0xC0000000u | kPortForceFullSpeed | 0x00FFF000u;
constexpr uint32_t kPortChangeBits = (1u << 1) | (1u << 3);   // CSC, PEC: write 1 to clear

class UsbBlock : public Device {
public:
    UsbBlock() : Device("usb") {
        for (unsigned c = 0; c < kCores; ++c)
            cores_[c].runEvent = std::make_unique<ModelEvent>([c] { usbCoreRunBitChanged(c); });
    }

    uint32_t read(uint32_t off) override {
        // Offset 0x804 gives word 1 of nc_; the modulo keeps the index inside the array.
        if (off >= kCores * kCoreStride) return nc_[(off - kCores * kCoreStride) / 4 % nc_.size()];
        Core& c = cores_[off / kCoreStride];
        uint32_t r = off % kCoreStride;
        switch (r) {
        case USB_ID: return kCoreId;
        // The reset bit reads 0 from the first read on, so a driver that polls for the end of a
        // controller reset does not wait.
        case USB_USBCMD: return c.regs[r / 4] & ~kUsbCmdReset;
        case USB_USBSTS: return c.status;
        case USB_PORTSC1: return portsc(c);
        default: return c.regs[r / 4];
        }
    }

    void write(uint32_t off, uint32_t value) override {
        if (off >= kCores * kCoreStride) {
            nc_[(off - kCores * kCoreStride) / 4 % nc_.size()] = value;
            return;
        }
        unsigned index = off / kCoreStride;
        Core& c = cores_[index];
        uint32_t r = off % kCoreStride;
        switch (r) {
        case USB_ID: break;
        case USB_USBCMD: {
            // Must be sampled before the reset branch clears the registers, or stopping a running
            // core by reset would schedule no event.
            bool wasRunning = c.regs[r / 4] & kUsbCmdRun;
            if (value & kUsbCmdReset) {   // the controller reset stops it and clears its state
                c.regs.fill(0);
                c.status = 0;
                // The link and the latched change bits stay, so a connected port still reads as
                // connected after a controller reset.
                c.port &= ~kPortWritable;
                value &= ~kUsbCmdRun;
            }
            c.regs[r / 4] = value & ~kUsbCmdReset;
            // Only an edge of the run bit schedules the event; rewriting the command register with
            // the same run bit does not.
            if (wasRunning != ((value & kUsbCmdRun) != 0)) c.runEvent->schedule(nowNs());
            break;
        }
        case USB_USBSTS: c.status &= ~value; break;
        case USB_PORTSC1:
            // Link bits in the written value are dropped, since portsc builds them from the link
            // state. A driver can therefore write back what it read without altering the
            // connection.
            c.port = (c.port & ~kPortWritable) | (value & kPortWritable);
            c.changes &= ~(value & kPortChangeBits);
            break;
        default: c.regs[r / 4] = value; break;
        }
    }

    // A narrow port write is widened with the current value of the other lanes, but with their
    // change bits removed. With a connect change pending (bit 1), a write to the top byte alone
    // would otherwise write that 1 back and clear a change the driver had not acknowledged.
    void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) override {
        uint32_t r = off % kCoreStride;
        if (off < kCores * kCoreStride && (r == USB_USBSTS || r == USB_PORTSC1)) {
            // Write-1-to-clear bits take only the lanes written.
            if (r == USB_USBSTS) cores_[off / kCoreStride].status &= ~(value & laneMask);
            else write(off, (read(off) & ~laneMask & ~kPortChangeBits) | (value & laneMask));
            return;
        }
        Device::writeNarrow(off, value, laneMask);
    }

    // Unlike the controller reset through the command register, this also forgets the link and the
    // pending changes.
    void reset() override {
        for (Core& c : cores_) {
            c.regs.fill(0);
            c.status = 0;
            c.port = 0;
            c.changes = 0;
            c.link = UsbLinkState{};
        }
        nc_.fill(0);
    }

    bool running(unsigned core) { return cores_[core].regs[USB_USBCMD / 4] & kUsbCmdRun; }
    bool forcedFull(unsigned core) { return cores_[core].port & kPortForceFullSpeed; }
    void setLink(unsigned core, const UsbLinkState& link) {
        Core& c = cores_[core];
        // Repeating the same link state raises nothing. Suspend is flagged only on entry, and
        // leaving it sets no status bit. The old link is needed for both comparisons, so it is
        // overwritten last.
        if (c.link.connected != link.connected) {
            c.changes |= 1u << 1;
            c.status |= kUsbStsPortChange;
        }
        if (link.suspended && !c.link.suspended) c.status |= kUsbStsSuspend;
        c.link = link;
    }
    void resetSeen(unsigned core) { cores_[core].status |= kUsbStsResetReceived | kUsbStsPortChange; }

private:
    // Status and port control live outside regs because their writes are not plain stores. The
    // changes field latches events until the driver writes 1 to them, independently of later link
    // updates.
    struct Core {
        std::array<uint32_t, kCoreStride / 4> regs{};
        uint32_t status = 0, port = 0, changes = 0;
        UsbLinkState link;
        std::unique_ptr<ModelEvent> runEvent;
    };

    // Enabled and high speed show only while connected: a link given as enabled but not connected
    // reads as neither.
    static uint32_t portsc(const Core& c) {
        uint32_t v = (c.port & kPortWritable) | c.changes;
        if (c.link.connected) v |= kPortConnected;
        if (c.link.connected && c.link.enabled) {
            v |= kPortEnabled;
            if (c.link.highSpeed) v |= kPortSpeedHigh;
        }
        if (c.link.suspended) v |= kPortSuspended;
        return v;
    }

    std::array<Core, kCores> cores_;
    std::array<uint32_t, 0x800 / 4> nc_{};
};

// A USB PHY: every register has set, clear and toggle aliases at +4, +8 and +C.
class UsbPhy : public Device {
public:
    explicit UsbPhy(const char* name) : Device(name) {}
    uint32_t read(uint32_t off) override { return regs_[off / 16 % regs_.size()]; }
    void write(uint32_t off, uint32_t value) override {
        uint32_t& r = regs_[off / 16 % regs_.size()];
        // Bits 2 and 3 of the offset choose the operation and the rest the register: writing 1 at
        // 0x38 clears bit 0 of the register at 0x30. Reads ignore these bits, so each alias
        // returns the plain value.
        switch (off & 0xCu) {
        case 0x0: r = value; break;
        case 0x4: r |= value; break;
        case 0x8: r &= ~value; break;
        default: r ^= value; break;
        }
    }
    void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) override {
        // For the aliases a zero bit means no change, so the unwritten lanes are simply passed as
        // zero. Merging in the current value would make a toggle flip bits that nobody wrote.
        if (off & 0xCu) write(off, value & laneMask);
        else Device::writeNarrow(off, value, laneMask);
    }
    // At reset the PHY sits in soft reset with its clocks gated.
    void reset() override {
        regs_.fill(0);
        regs_[0x30 / 16] = 0xC0000000u;
    }

private:
    std::array<uint32_t, 0x100 / 16> regs_{};
};

UsbBlock& block() {
    static auto* b = new UsbBlock;
    return *b;
}

UsbPhy& phy(unsigned n) {
    static auto* p1 = new UsbPhy("usbphy1");
    static auto* p2 = new UsbPhy("usbphy2");
    return n == 0 ? *p1 : *p2;
}

// Adapts the four separate flags of the model interface to UsbLinkState; the braces fill it by
// position, so the order matters.
void linkSet(unsigned core, bool connected, bool enabled, bool highSpeed, bool suspended) {
    usbLinkSet(core, {connected, enabled, highSpeed, suspended});
}

const USB_CORE_MODEL kCoreModel = {usbRunBit, usbForcedFullSpeed, linkSet, usbBusResetSeen, usbVbusSet};

}  // namespace

// The blocks get their reset values before they are mapped, so the first bus access already finds
// them in place.
void attachUsbModels() {
    block().reset();
    phy(0).reset();
    phy(1).reset();
    busMap(kUsbCoreBase, 0x1000, &block());
    busMap(kUsbPhy1Base, 0x1000, &phy(0));
    busMap(kUsbPhy2Base, 0x1000, &phy(1));
    usbCoreModelInstall(&kCoreModel);
}

// A core number of 4 or more reads as not running instead of indexing past the array.
bool usbRunBit(unsigned core) {
    ensureBoard();
    BoardGuard g(boardLock());
    return core < kCores && block().running(core);
}

bool usbForcedFullSpeed(unsigned core) {
    ensureBoard();
    BoardGuard g(boardLock());
    return core < kCores && block().forcedFull(core);
}

void usbLinkSet(unsigned core, const UsbLinkState& link) {
    ensureBoard();
    BoardGuard g(boardLock());
    if (core < kCores) block().setLink(core, link);
}

void usbBusResetSeen(unsigned core) {
    ensureBoard();
    BoardGuard g(boardLock());
    if (core < kCores) block().resetSeen(core);
}

// VBUS presence is kept by the board's analog model, not in the port state here.
void usbVbusSet(unsigned port, bool present) {
    ensureBoard();
    BoardGuard g(boardLock());
    board().analog.setUsbVbus(port, present);
}

}  // namespace hw
