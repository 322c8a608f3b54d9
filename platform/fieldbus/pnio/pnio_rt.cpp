// Cyclic real-time IO (RT class 1): the provider of each relation's input frame, the
// consumer of its output frame with the data-hold supervision, and the exchange of the
// IO data with the application.
#include <cstring>

#include "fieldbus/pnio/pnio_core.h"

namespace pnstack {

using namespace pnwire;

// Whole milliseconds, rounded up: factor 32 with ratio 4 gives 4000 us, so 4 ms, while factor 8
// with ratio 1 gives 250 us, so 1 ms.
uint32_t Iocr::periodMs() const {
    // The send clock is in units of 31.25 us.
    uint32_t us = static_cast<uint32_t>(sendClockFactor) * reductionRatio * 3125u / 100u;
    uint32_t ms = (us + 999) / 1000;
    // Only a zero factor or ratio reaches 0 here; the timer and the hold time then use 1 ms.
    return ms ? ms : 1;
}

namespace {

// Runs once per input cycle, with the relation's index as the timer's user value. The frame is
// built under the lock from the current input buffer, and sent after the lock is released.
void providerTimer(uint16_t timerId, uint32_t index) {
    Bytes frame;
    {
        Lock l;
        if (index >= static_cast<uint32_t>(kMaxArs)) return;
        Ar& a = gStack.ars[index];
        // Drops a tick that still arrives after rtStopProvider, or one whose timer no longer
        // belongs to this relation.
        if (a.state == ArState::Free || !a.in.timerRunning || a.in.timer != timerId) return;
        // The counter advances in send clock units of 31.25 us, not by one per frame: factor 32
        // with ratio 4 adds 128. It wraps at 16 bits, so 65472 is followed by 64.
        a.in.cycleCounter = static_cast<uint16_t>(a.in.cycleCounter + a.in.sendClockFactor * a.in.reductionRatio);
        uint8_t status = DATASTATUS_PRIMARY | DATASTATUS_VALID | DATASTATUS_NORMAL;
        if (gStack.devState == 1) status |= DATASTATUS_RUN;
        frame = buildEth(a.controllerMac, gStack.mac, ETH_PNIO,
                         buildRt(a.in.frameId, a.in.buffer.data(), a.in.buffer.size(), a.in.cycleCounter, status));
    }
    sendFrame(frame);
}

// The result points into the list, so use it only while the lock keeps that list unchanged.
const IoObject* iocsOf(const std::vector<IoObject>& list, const IoObject& o) {
    for (const IoObject& c : list)
        if (c.api == o.api && c.slot == o.slot && c.subslot == o.subslot) return &c;
    return nullptr;
}

// A private copy of one submodule's exchange, which lets the application callbacks run without the
// lock. The index and arNum together tell afterwards whether the relation is still the same one.
struct Item {
    int ar;
    uint16_t arNum;
    IoObject object;
    Bytes data;
    uint8_t status;        // the provider status (outputs) or consumer status (inputs) of the controller
    int partnerOffset;     // where the device's own status for this submodule goes, -1 none
};

}  // namespace

void rtStartProvider(int index) {
    Ar& a = gStack.ars[index];
    if (a.in.timerRunning) return;
    uint16_t timer = 0;
    if (OsAllocTimer(&timer, OS_TIMER_CYCLIC, OS_TIMER_BASE_1MS, providerTimer) != PNIO_OK) {
        trace("PNIO: no timer for the input frames of AR %u\n", a.arNum);
        return;
    }
    // Set the id and the flag before starting the timer, since providerTimer ignores ticks that
    // match neither.
    a.in.timer = timer;
    a.in.timerRunning = true;
    OsStartTimer(timer, static_cast<uint32_t>(index), static_cast<uint16_t>(a.in.periodMs()));
}

void rtStopProvider(int index) {
    Ar& a = gStack.ars[index];
    if (!a.in.timerRunning) return;
    a.in.timerRunning = false;
    OsStopTimer(a.in.timer);
    OsFreeTimer(a.in.timer);
}

void rtReceive(const EthFrame& eth) {
    uint16_t frameId = static_cast<uint16_t>((eth.payload[0] << 8) | eth.payload[1]);
    bool indata = false;
    uint16_t arNum = 0, session = 0;
    {
        Lock l;
        for (Ar& a : gStack.ars) {
            if (a.state == ArState::Free || a.out.frameId != frameId || eth.src != a.controllerMac) continue;
            RtFrame f;
            // A frame that fails to parse returns before lastRxMs is touched, so it does not
            // extend the data-hold time.
            if (!parseRt(eth.payload, eth.length, a.out.dataLength, &f)) return;
            // Counter 0x1234, data status 0x35 and transfer status 0 give 0x12343500.
            a.out.lastApduStatus = (static_cast<uint32_t>(f.cycleCounter) << 16) | (f.dataStatus << 8) | f.transferStatus;
            a.out.dataStatus = f.dataStatus;
            a.out.cycleCounter = f.cycleCounter;
            a.out.lastRxMs = OsGetTime_ms();
            // Without the valid bit the old output data stays in the buffer, though the frame
            // still counts as received for the hold time.
            if (f.dataStatus & DATASTATUS_VALID) {
                std::memcpy(a.out.buffer.data(), f.data, f.length);
                a.out.received = true;
            }
            // The first valid frame from a running controller after application ready moves the
            // relation to Data. The indata flag limits the indication to one, and it is issued
            // below once the lock is released.
            if (a.state == ArState::AppReady && !a.indata && (f.dataStatus & DATASTATUS_VALID) &&
                (f.dataStatus & DATASTATUS_RUN)) {
                a.state = ArState::Data;
                a.indata = indata = true;
                arNum = a.arNum;
                session = a.sessionKey;
            }
            break;
        }
    }
    if (indata) PNIO_cbf_ar_indata_ind(PNIO_SINGLE_DEVICE_HNDL, arNum, session);
}

void rtTick(uint32_t now) {
    for (int index = 0; index < kMaxArs; ++index) {
        bool missed = false;
        {
            Lock l;
            const Ar& a = gStack.ars[index];
            if (a.state == ArState::Free) continue;
            // Factor 3 with a 4 ms period allows 12 ms without a frame; the relation is aborted
            // once more than that has passed.
            uint32_t hold = a.out.dataHoldFactor * a.out.periodMs();
            // Before the first valid frame there is no reception to measure from, so a relation
            // waiting for data is timed from its last activity instead, in units of 100 ms: factor
            // 10 allows one second.
            if (a.out.received) missed = now - a.out.lastRxMs > hold;
            else if (a.state == ArState::AppReady || a.state == ArState::Data)
                missed = now - a.lastActivityMs > a.activityTimeoutFactor * 100u;
        }
        if (missed) arAbort(index, PNIO_AR_REASON_MISS);
    }
}

}  // namespace pnstack

using namespace pnstack;

// Works in three steps: copy the outputs under the lock, call the application unlocked, then store
// its consumer statuses under the lock. The result is PNIO_OK as soon as one relation is in use,
// even if no submodule was delivered.
uint32_t PNIO_initiate_data_read(uint32_t) {
    std::vector<Item> items;
    bool any = false;
    {
        Lock l;
        for (int index = 0; index < kMaxArs; ++index) {
            const Ar& a = gStack.ars[index];
            if (a.state == ArState::Free) continue;
            any = true;
            for (const IoObject& o : a.out.data) {
                const Submodule* s = findSub(o.api, o.slot, o.subslot);
                // Submodules that are not plugged, or that another relation owns, are not passed
                // to the application.
                if (!s || s->ownerAr != index) continue;
                // The provider status byte directly follows the data: offset 4 with length 2 means
                // data in bytes 4 and 5, status in byte 6. Until a valid frame has arrived the
                // status is bad.
                Item it{index, a.arNum, o, Bytes(a.out.buffer.begin() + o.offset, a.out.buffer.begin() + o.offset + o.length),
                        a.out.received ? a.out.buffer[o.offset + o.length] : PNIO_S_BAD, -1};
                if (const IoObject* c = iocsOf(a.in.iocs, o)) it.partnerOffset = c->offset;
                items.push_back(std::move(it));
            }
        }
    }
    for (Item& it : items) {
        PNIO_DEV_ADDR addr{it.object.slot, it.object.subslot};
        // The controller's provider status goes in, and the returned consumer status replaces it
        // in the item.
        it.status = PNIO_cbf_data_read(PNIO_SINGLE_DEVICE_HNDL, &addr, it.object.length, it.data.data(), it.status);
    }
    Lock l;
    for (const Item& it : items) {
        Ar& a = gStack.ars[it.ar];
        // The relation may have ended, and its entry been reused, while the callbacks ran; its
        // status is then discarded.
        if (a.state != ArState::Free && a.arNum == it.arNum && it.partnerOffset >= 0)
            a.in.buffer[static_cast<size_t>(it.partnerOffset)] = it.status;
    }
    return any ? PNIO_OK : PNIO_NOT_OK;
}

// Mirrors PNIO_initiate_data_read for inputs: the callback fills the copied data and returns the
// provider status, and both are then stored for providerTimer to send.
uint32_t PNIO_initiate_data_write(uint32_t) {
    std::vector<Item> items;
    bool any = false;
    {
        Lock l;
        for (int index = 0; index < kMaxArs; ++index) {
            Ar& a = gStack.ars[index];
            if (a.state == ArState::Free) continue;
            any = true;
            for (const IoObject& o : a.in.data) {
                const Submodule* s = findSub(o.api, o.slot, o.subslot);
                if (!s || s->ownerAr != index) {
                    // Nothing the controller expects is plugged here: bad, no data.
                    std::memset(a.in.buffer.data() + o.offset, 0, o.length);
                    a.in.buffer[o.offset + o.length] = PNIO_S_BAD;
                    continue;
                }
                const IoObject* c = iocsOf(a.out.iocs, o);
                // The controller's consumer status for this input travels in its output frame, so
                // it reads as bad until one has arrived or when the frame has no place for it.
                uint8_t iocs = c && a.out.received ? a.out.buffer[c->offset] : PNIO_S_BAD;
                items.push_back(Item{index, a.arNum, o,
                                     Bytes(a.in.buffer.begin() + o.offset, a.in.buffer.begin() + o.offset + o.length),
                                     iocs, -1});
            }
        }
    }
    for (Item& it : items) {
        PNIO_DEV_ADDR addr{it.object.slot, it.object.subslot};
        it.status = PNIO_cbf_data_write(PNIO_SINGLE_DEVICE_HNDL, &addr, it.object.length, it.data.data(), it.status);
    }
    Lock l;
    for (const Item& it : items) {
        Ar& a = gStack.ars[it.ar];
        if (a.state == ArState::Free || a.arNum != it.arNum) continue;
        // A submodule without data still has a provider status, so only the copy is skipped.
        if (it.object.length) std::memcpy(a.in.buffer.data() + it.object.offset, it.data.data(), it.object.length);
        a.in.buffer[it.object.offset + it.object.length] = it.status;
    }
    return any ? PNIO_OK : PNIO_NOT_OK;
}

uint32_t PNIO_get_last_apdu_status(uint32_t, uint32_t arNum) {
    Lock l;
    for (const Ar& a : gStack.ars)
        if (a.state != ArState::Free && a.arNum == arNum) return a.out.lastApduStatus;
    // An unknown relation number falls back to the first relation in use; 0 is returned when there
    // is none.
    for (const Ar& a : gStack.ars)
        if (a.state != ArState::Free) return a.out.lastApduStatus;
    return 0;
}
