// The stack's start, threads and device services: PNIO_init, the worker and user
// threads, the device and its plug table, the network switch, diagnosis entries, the
// stack's own IP suite, the agent database, the trace buffer and the socket interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vx/board_options.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "fieldbus/pnio/pnio_core.h"

namespace pnstack {

// The one instance for the whole process. Code that changes it or needs several fields to agree
// takes Lock first.
Stack gStack;

namespace {

// The numbers travel in the message pointer itself, so a message to the worker needs no
// allocation. They start at 1, which keeps them apart from a null message.
enum : uintptr_t { MSG_RX = 1, MSG_TICK = 2, MSG_LINK = 3, MSG_TXCONF = 4 };

// Larger than the 1518 bytes of a full Ethernet frame, so such a frame is not cut.
constexpr uint32_t kRxBufferSize = 1536;
// The only receive buffer. It belongs to the adapter except while drain copies a frame out of it.
uint8_t gRxBuffer[kRxBufferSize];
// True while a tick waits in the worker's queue, so a busy worker finds one tick and not a
// backlog.
std::atomic<bool> gTickPending{false};
std::atomic<uint32_t> gTxConfirmations{0};

// Allocated by runOnUserThread and freed by userEntry once it has run.
struct Job {
    void (*fn)(uintptr_t, uintptr_t);
    uintptr_t a, b;
};

// The trace ring (its own host lock: lines come from every stack thread and the
// device's log, which may run where mutex 37 is held).
constexpr size_t kTraceSize = 16384;
std::mutex gTraceLock;
char gTrace[kTraceSize];
// gTraceHead is the next position to write and gTraceUsed the number of valid characters, at most
// kTraceSize; the oldest one lies gTraceUsed positions behind the head.
size_t gTraceHead, gTraceUsed;

// Runs on the worker. The lock covers the filter only; the handlers take it themselves, since some
// of them call into the device or send frames.
void dispatch(const uint8_t* frame, size_t length) {
    pnwire::EthFrame eth;
    if (!pnwire::parseEth(frame, length, &eth)) return;
    {
        Lock l;
        // Before PNIO_netcom_enable and after the shutdown, frames are taken from the adapter but
        // dropped here.
        if (gStack.halted || !gStack.netcom) return;
        bool mine = eth.dst == gStack.mac || eth.dst == pnwire::MAC_BROADCAST || eth.dst == pnwire::MAC_DCP_IDENTIFY ||
                    eth.dst == pnwire::MAC_LLDP;
        if (!mine) return;
    }
    switch (eth.type) {
    case pnwire::ETH_PNIO: {
        if (eth.length < 2) return;
        uint16_t frameId = static_cast<uint16_t>((eth.payload[0] << 8) | eth.payload[1]);
        // Ids from the DCP range go to DCP and 0x8000 to 0xFBFF to real time. Others are dropped.
        if (frameId >= pnwire::DCP_FRAME_HELLO) dcpReceive(eth);
        else if (frameId >= 0x8000 && frameId < 0xFC00) rtReceive(eth);
        break;
    }
    case pnwire::ETH_ARP: arpReceive(eth); break;
    case pnwire::ETH_IPV4: ipReceive(eth); break;
    default: break;   // LLDP of the neighbour and everything else
    }
}

// One message may stand for several frames, so the adapter is emptied before the worker reads its
// next message.
void drain() {
    uint8_t* buffer = nullptr;
    uint32_t length = 0, port = 0;
    while (ENIC_Recv(&buffer, &length, &port) == PNIO_OK) {
        // The frame is copied so that the buffer can go back to the adapter before dispatch, which
        // may take a while or send answers itself.
        uint8_t frame[kRxBufferSize];
        // A longer frame is cut to the size of the copy.
        uint32_t n = length < kRxBufferSize ? length : kRxBufferSize;
        if (buffer) std::memcpy(frame, buffer, n);
        ENIC_RecvProvide(nullptr, gRxBuffer);
        if (buffer) dispatch(frame, n);
    }
}

void tick() {
    // Cleared before the work, so a timer that fires while this tick runs can queue the next one.
    gTickPending = false;
    uint32_t now = OsGetTime_ms();
    bool lldp = false;
    {
        Lock l;
        if (gStack.halted || !gStack.netcom) return;
        // Unsigned subtraction stays right when the millisecond counter wraps. The frame is sent
        // after the lock is released.
        if (now - gStack.lastLldpMs >= kLldpPeriodMs) {
            gStack.lastLldpMs = now;
            lldp = true;
        }
    }
    if (lldp) lldpSend();
    dcpTick(now);
    cmTick(now);
    rtTick(now);
}

// Frames and ticks pass through this one queue, so DCP, context management and real-time reception
// never run at the same time as the tick work.
void workerEntry() {
    OsWaitOnEnable();
    uint32_t self = OsGetThreadId();
    for (;;) {
        void* message = nullptr;
        if (OsReadMessageBlocked(&message, self) != PNIO_OK) continue;
        switch (reinterpret_cast<uintptr_t>(message)) {
        case MSG_RX: drain(); break;
        case MSG_TICK: tick(); break;
        case MSG_LINK: trace("PNIO: link change\n"); break;
        case MSG_TXCONF: ++gTxConfirmations; break;
        default: break;
        }
    }
}

// Jobs run one after another in the order queued. A device callback that takes long holds up later
// jobs but not the worker's protocol handling.
void userEntry() {
    OsWaitOnEnable();
    uint32_t self = OsGetThreadId();
    for (;;) {
        void* message = nullptr;
        if (OsReadMessageBlocked(&message, self) != PNIO_OK || !message) continue;
        Job* job = static_cast<Job*>(message);
        job->fn(job->a, job->b);
        delete job;
    }
}

// Starts the two working threads and publishes their ids, which PNIO_init waits for.
void idleEntry() {
    OsWaitOnEnable();
    uint32_t worker = 0, user = 0;
    if (OsCreateThread(workerEntry, "t_PNIOstk", 12, &worker) == PNIO_OK) OsStartThread(worker);
    if (OsCreateThread(userEntry, "t_PNIOusr", 25, &user) == PNIO_OK) OsStartThread(user);
    {
        // Both ids are set under one lock, so PNIO_init sees neither or both.
        Lock l;
        gStack.worker = worker;
        gStack.user = user;
    }
    // The first thread stays, idle, for as long as the stack lives.
    uint32_t self = OsGetThreadId();
    for (;;) {
        void* message = nullptr;
        OsReadMessageBlocked(&message, self);
    }
}

// Called by the cyclic timer, so it only posts a message; the work is done in tick() on the
// worker.
void tickTimer(uint16_t, uint32_t) {
    if (gTickPending.exchange(true)) return;
    uint32_t worker = gStack.worker;
    // If the message could not be posted, the flag is cleared again; otherwise no later period
    // would try.
    if (!worker || OsSendMessage(worker, reinterpret_cast<void*>(MSG_TICK), 0) != PNIO_OK) gTickPending = false;
}

// Stops at n characters or at the first zero byte, so the source needs no terminator. Null gives
// an empty string.
std::string text(const char* p, uint32_t n) { return p ? std::string(p, strnlen(p, n)) : std::string(); }

// Adds or removes one entry. Adding one that exists and removing one that does not both give
// PNIO_ERR_SEQUENCE.
uint32_t diagChange(bool add, const DiagEntry& e) {
    Lock l;
    if (!gStack.open) return PNIO_NOT_OK;
    // An entry is known by its kind, address and tag, plus the structure ident for a generic one
    // or the channel for the others. The error number is not compared, so a second error on the
    // same channel and tag is refused until the first is removed.
    auto same = [&](const DiagEntry& d) {
        return d.kind == e.kind && d.api == e.api && d.slot == e.slot && d.subslot == e.subslot && d.diagTag == e.diagTag &&
               (e.kind == 3 ? d.userStructIdent == e.userStructIdent : d.channel == e.channel);
    };
    for (auto it = gStack.diags.begin(); it != gStack.diags.end(); ++it)
        if (same(*it)) {
            if (add) return PNIO_ERR_SEQUENCE;
            // The erase invalidates the iterator, so the loop is left at once.
            gStack.diags.erase(it);
            return PNIO_OK;
        }
    if (!add) return PNIO_ERR_SEQUENCE;
    // The table holds at most 64 entries; duplicates and removals are settled before this limit is
    // looked at.
    if (gStack.diags.size() >= 64) return PNIO_ERR_NO_RESOURCE;
    gStack.diags.push_back(e);
    return PNIO_OK;
}

// Without an address the entry belongs to slot 0, subslot 0.
DiagEntry diagOf(uint8_t kind, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t channel, uint16_t diagTag) {
    DiagEntry e;
    e.kind = kind;
    e.api = api;
    e.slot = addr ? addr->Slot : 0;
    e.subslot = addr ? addr->Subslot : 0;
    e.channel = channel;
    e.diagTag = diagTag;
    return e;
}

}  // namespace

// The caller holds the lock. The pointer leads into the fixed table, so it does not dangle, but
// once the lock is released the entry may be pulled and given to another submodule.
Submodule* findSub(uint32_t api, uint32_t slot, uint32_t subslot) {
    for (Submodule& s : gStack.subs)
        if (s.real.PlugState == 1 && s.real.Api == api && s.real.Slot == slot && s.real.Subslot == subslot) return &s;
    return nullptr;
}

void sendFrame(const Bytes& frame) {
    // Empty frames and those above the Ethernet maximum are dropped without notice to the caller.
    if (frame.empty() || frame.size() > 1518) return;
    ENIC_Send(nullptr, frame.data(), static_cast<uint32_t>(frame.size()), 1);
}

// Returns at once, without waiting for the job. The values a and b must therefore stay valid until
// it runs, which is why the DCP code passes heap copies.
void runOnUserThread(void (*fn)(uintptr_t, uintptr_t), uintptr_t a, uintptr_t b) {
    Job* job = new Job{fn, a, b};
    // Until idleEntry has published the user thread there is no queue, and the job is dropped with
    // a trace line.
    if (!gStack.user || OsSendMessage(gStack.user, job, 0) != PNIO_OK) {
        delete job;
        trace("PNIO: user job dropped\n");
    }
}

void trace(const char* format, ...) {
    // Longer lines are cut to 255 characters.
    char line[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // The line goes to the ring first and then to the device's own output. There it is passed
    // through "%s", so a percent sign in it is not taken as a format.
    TrcPrintMsgStore(line);
    PNIO_TrcPrintf("%s", line);
}

void fatal(uint32_t module, uint32_t line) { PNIO_Log(PNIO_SINGLE_DEVICE_HNDL, 2, 16, module, line); }

}  // namespace pnstack

using namespace pnstack;

// ---- start ------------------------------------------------------------------------------------------

uint32_t PNIO_init() {
    // A repeated call does nothing, so several parts of a program may ask for the stack.
    if (gStack.initialised) return PNIO_OK;
    if (OsInit() != PNIO_OK) return PNIO_NOT_OK;
    gStack.initialised = true;
    gStack.serverBoot = static_cast<uint32_t>(time(nullptr));
    uint32_t idle = 0;
    if (OsCreateThread(idleEntry, "t_IDL", 30, &idle) != PNIO_OK || OsStartThread(idle) != PNIO_OK)
        return PNIO_NOT_OK;
    gStack.idle = idle;
    // The first thread starts the others; the stack is ready once they run.
    for (int waited = 0; waited < 5000; waited += 2) {
        {
            // Released before the sleep, because idleEntry needs the same lock to publish the ids.
            Lock l;
            if (gStack.worker && gStack.user) return PNIO_OK;
        }
        OsWait_ms(2);
    }
    return PNIO_NOT_OK;
}

// Takes over what the device had stored, so a name or address given here counts as remanent. That
// lets a later temporary Set IP know that there is a stored suite to clear.
uint32_t PNIO_setup(const char* stationName, uint32_t nameLen, const char* deviceType, uint32_t ipAddr,
                    uint32_t subnetMask, uint32_t defaultRouter) {
    Lock l;
    gStack.stationName = text(stationName, nameLen > 240 ? 240 : nameLen);
    gStack.nameRemanent = !gStack.stationName.empty();
    gStack.deviceType = text(deviceType, 240);
    gStack.ip = ipAddr;
    gStack.mask = subnetMask;
    gStack.gateway = defaultRouter;
    gStack.ipRemanent = ipAddr != 0;
    ENIC_SetEthPar(ipAddr, subnetMask, defaultRouter);
    return PNIO_OK;
}

uint32_t PNIO_device_open(uint16_t vendorId, uint16_t deviceId, const uint8_t* annotation,
                          const PNIO_DEVICE_PARAM* param, uint32_t, uint32_t* handle) {
    {
        Lock l;
        // Needs PNIO_init first, and a second open is refused while the device is open.
        if (!gStack.initialised || gStack.open) return PNIO_ERR_SEQUENCE;
        gStack.vendorId = vendorId;
        gStack.deviceId = deviceId;
        // Copies the full fixed size, so the caller's buffer must be at least that long.
        if (annotation) std::memcpy(gStack.annotation, annotation, PNIO_ANNOTATION_SIZE);
        if (param) {
            gStack.sysName = text(param->pSysName, param->SysNameLen);
            gStack.sysContact = text(param->pSysContact, param->SysContactLen);
            gStack.sysLocation = text(param->pSysLocation, param->SysLocationLen);
            gStack.sysDescr = text(param->pSysDescr, param->SysDescrLen);
            gStack.ifDescr = text(param->pIfDescr, param->IfDescrLen);
            gStack.port1Name = text(param->pPort1Name, param->Port1NameLen);
        }
    }
    // The adapter is brought up outside the lock, as is the restore callback below. The buffer
    // size given to ENIC_Open is that of the one buffer provided after it.
    Bsp_Init();
    ENIC_Open(nullptr, kRxBufferSize);
    ENIC_Setup(nullptr);
    ENIC_RecvProvide(nullptr, gRxBuffer);
    Mac mac{};
    ENIC_GetMacAddr(mac.data());
    uint8_t* rema = nullptr;
    uint32_t remaLength = 0;
    Bytes remanent;
    // The memory belongs to the device, so it is copied here and handed back below, even when its
    // length was zero.
    if (PNIO_cbf_restore_rema_mem(&rema, &remaLength) == PNIO_OK && rema && remaLength) {
        remanent.assign(rema, rema + remaLength);
    }
    if (rema) PNIO_cbf_free_rema_mem(rema);
    {
        Lock l;
        // The open flag is set together with the MAC and the records, so PNIO_netcom_enable, which
        // checks it, cannot start with half of them.
        gStack.mac = mac;
        gStack.remanent = remanent;
        gStack.open = true;
    }
    lsas_oha_db_init();
    if (handle) *handle = PNIO_SINGLE_DEVICE_HNDL;
    return PNIO_OK;
}

// The network is shut down before the device counts as closed, so relations still end with their
// indications. The shutdown also sets halted, which makes PNIO_netcom_enable refuse.
uint32_t PNIO_device_close(uint32_t) {
    lsas_com_shutdown_network();
    Lock l;
    gStack.open = false;
    return PNIO_OK;
}

// ---- plug table -----------------------------------------------------------------------------------

uint32_t PNIO_sub_plug(uint32_t, uint32_t api, const PNIO_DEV_ADDR* addr, uint32_t modIdent, uint32_t subIdent,
                       const PNIO_IM0* im0, uint8_t iops) {
    // Subslot 0 is not a valid place, and subslots must fit the 16 bits they have on the wire.
    if (!addr || addr->Slot > PNIO_MAX_SLOT || addr->Subslot == 0 || addr->Subslot > 0xFFFF)
        return gStack.lastError = PNIO_ERR_PRM_INVALIDARG;
    Lock l;
    // Checked over the whole table before a free entry is taken, so an address is never in it
    // twice.
    if (findSub(api, addr->Slot, addr->Subslot)) return gStack.lastError = PNIO_ERR_ALREADY_PLUGGED;
    for (Submodule& s : gStack.subs) {
        if (s.real.PlugState == 1) continue;
        // Wipes what an earlier submodule left behind, such as its identification record and its
        // owning relation.
        s = Submodule{};
        s.real.PlugState = 1;
        s.real.Api = api;
        s.real.Slot = addr->Slot;
        s.real.Subslot = addr->Subslot;
        s.real.ModIdent = modIdent;
        s.real.SubIdent = subIdent;
        s.real.Iops = iops;
        if (im0) {
            s.real.HasIm0 = 1;
            s.real.Im0 = *im0;
        }
        return PNIO_OK;
    }
    return gStack.lastError = PNIO_ERR_NO_RESOURCE;
}

// Resetting the entry also frees it, since PlugState 0 marks a free place, and it drops the link
// to an owning relation.
uint32_t PNIO_sub_pull(uint32_t, uint32_t api, const PNIO_DEV_ADDR* addr) {
    if (!addr) return PNIO_ERR_PRM_INVALIDARG;
    Lock l;
    Submodule* s = findSub(api, addr->Slot, addr->Subslot);
    if (!s) return gStack.lastError = PNIO_ERR_NOT_PLUGGED;
    *s = Submodule{};
    return PNIO_OK;
}

// A failing entry does not stop the list. With three entries of which the second is already
// plugged, the other two are plugged and the return value is that error. With several failures it
// is the last one, so results is needed to tell them apart.
uint32_t PNIO_sub_plug_list(uint32_t handle, const PNIO_SUB_LIST_ENTRY* list, uint32_t count,
                            const PNIO_IM0_LIST_ENTRY* im0List, uint32_t im0Count, uint32_t* results) {
    uint32_t all = PNIO_OK;
    for (uint32_t i = 0; i < count; ++i) {
        const PNIO_SUB_LIST_ENTRY& e = list[i];
        const PNIO_IM0* im0 = nullptr;
        // An entry without Im0Support skips the search and is plugged without an identification
        // record.
        for (uint32_t k = 0; k < im0Count && e.Im0Support; ++k)
            if (im0List[k].Api == e.Api && im0List[k].Slot == e.Slot && im0List[k].Subslot == e.Subslot)
                im0 = &im0List[k].Im0;
        PNIO_DEV_ADDR a{e.Slot, e.Subslot};
        uint32_t r = PNIO_sub_plug(handle, e.Api, &a, e.ModId, e.SubId, im0, PNIO_S_GOOD);
        if (results) results[i] = r;
        if (r != PNIO_OK) all = r;
    }
    return all;
}

PNPB_REAL_SUB* pnpb_sub_real_getp(uint32_t api, uint32_t slot, uint32_t subslot) {
    Lock l;   // the caller holds it too: the record stays put while it looks
    Submodule* s = findSub(api, slot, subslot);
    return s ? &s->real : nullptr;
}

uint32_t PNIO_set_dev_state(uint32_t, uint32_t state) {
    Lock l;
    gStack.devState = state;
    return PNIO_OK;
}

uint32_t PNIO_netcom_enable(uint32_t) {
    {
        Lock l;
        // Refused before the device is open and after a shutdown; a second call while running
        // succeeds without starting another timer.
        if (!gStack.open || gStack.halted) return PNIO_ERR_SEQUENCE;
        if (gStack.netcom) return PNIO_OK;
    }
    // Identify requests and neighbours' LLDP frames come to multicast addresses, which the adapter
    // has to be told to accept.
    ENIC_Enable(nullptr);
    ENIC_MC_Enable(pnwire::MAC_DCP_IDENTIFY.data());
    ENIC_MC_Enable(pnwire::MAC_LLDP.data());
    // Stays 0 when there is no timer, which the shutdown reads as nothing to stop.
    uint16_t timer = 0;
    if (OsAllocTimer(&timer, OS_TIMER_CYCLIC, OS_TIMER_BASE_1MS, tickTimer) == PNIO_OK)
        OsStartTimer(timer, 0, static_cast<uint16_t>(kTickMs));
    {
        // From here on dispatch() and tick() do their work. The LLDP time starts now because a
        // frame is sent right below, so the next follows after 5 s.
        Lock l;
        gStack.tickTimer = timer;
        gStack.netcom = true;
        gStack.lastLldpMs = OsGetTime_ms();
    }
    lldpSend();
    return PNIO_OK;
}

// Relations are aborted first, while frames are still let through; only then is the stack halted
// and the timer and adapter stopped.
void lsas_com_shutdown_network() {
    for (int a = 0; a < kMaxArs; ++a) {
        bool active;
        {
            Lock l;
            active = gStack.ars[a].state != ArState::Free;
        }
        if (active) arAbort(a, PNIO_AR_REASON_ABORT);
    }
    uint16_t timer;
    {
        Lock l;
        // The timer number is taken and zeroed under the lock, so a second call finds 0 and does
        // not free the timer again.
        gStack.halted = true;
        gStack.netcom = false;
        timer = gStack.tickTimer;
        gStack.tickTimer = 0;
    }
    if (timer) {
        OsStopTimer(timer);
        OsFreeTimer(timer);
    }
    ENIC_Disable(nullptr);
}

// ---- diagnosis, version, errors -----------------------------------------------------------------

uint32_t PNIO_diag_channel_add(uint32_t, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t channel, uint16_t errorNum,
                               uint8_t, uint8_t, uint16_t diagTag) {
    DiagEntry e = diagOf(1, api, addr, channel, diagTag);
    e.errorNum = errorNum;
    return diagChange(true, e);
}
uint32_t PNIO_diag_channel_remove(uint32_t, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t channel, uint16_t,
                                  uint8_t, uint8_t, uint16_t diagTag) {
    // The error number plays no part in finding the entry, so the address, channel and tag have to
    // be those of the add call.
    return diagChange(false, diagOf(1, api, addr, channel, diagTag));
}
uint32_t PNIO_ext_diag_channel_add(uint32_t, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t channel,
                                   uint16_t errorNum, uint8_t, uint8_t, uint16_t extErrorNum, uint32_t extAddValue,
                                   uint16_t diagTag) {
    // Kind 2 is kept apart from kind 1, so a channel may hold a plain and an extended entry with
    // the same tag.
    DiagEntry e = diagOf(2, api, addr, channel, diagTag);
    e.errorNum = errorNum;
    e.extErrorNum = extErrorNum;
    e.extAddValue = extAddValue;
    return diagChange(true, e);
}
uint32_t PNIO_ext_diag_channel_remove(uint32_t, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t channel, uint16_t,
                                      uint8_t, uint8_t, uint16_t, uint32_t, uint16_t diagTag) {
    return diagChange(false, diagOf(2, api, addr, channel, diagTag));
}
uint32_t PNIO_diag_generic_add(uint32_t, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t channel, uint8_t, uint8_t,
                               uint16_t diagTag, uint16_t userStructIdent, const uint8_t*, uint32_t) {
    // Only the structure ident is kept, not the user data.
    DiagEntry e = diagOf(3, api, addr, channel, diagTag);
    e.userStructIdent = userStructIdent;
    return diagChange(true, e);
}
uint32_t PNIO_diag_generic_remove(uint32_t, uint32_t api, const PNIO_DEV_ADDR* addr, uint16_t diagTag,
                                  uint16_t userStructIdent) {
    // The channel is given as 0 because generic entries are found by their structure ident
    // instead.
    DiagEntry e = diagOf(3, api, addr, 0, diagTag);
    e.userStructIdent = userStructIdent;
    return diagChange(false, e);
}

// Counts entries of every kind at this exact address; a null address gives 0.
uint32_t PNIO_diag_count(uint32_t api, const PNIO_DEV_ADDR* addr) {
    Lock l;
    uint32_t n = 0;
    for (const DiagEntry& d : gStack.diags)
        n += d.api == api && addr && d.slot == addr->Slot && d.subslot == addr->Subslot;
    return n;
}

uint32_t PNIO_get_last_error() { return gStack.lastError; }

void PNIO_get_version(PNIO_VERSION* v) {
    if (!v) return;
    *v = PNIO_VERSION{'V', 4, 1, 0, 0};
}

// ---- adapter signals, IP suite, agent ----------------------------------------------------------------

void edds_interrupt(uint32_t kind) {
    // Called by the adapter, possibly on a sender's thread, so it only posts a message to the
    // worker. Signals that come before the worker exists are ignored.
    uint32_t worker = gStack.worker;
    if (!worker) return;
    // Kinds 1, 2 and 3 become transmit confirmation, reception and link change; any other gives 0
    // and is not posted.
    uintptr_t m = kind == 1 ? uintptr_t{MSG_TXCONF} : kind == 2 ? uintptr_t{MSG_RX} : kind == 3 ? uintptr_t{MSG_LINK} : 0;
    if (m) OsSendMessage(worker, reinterpret_cast<void*>(m), 0);
}

// Either applies the whole suite or changes nothing, which setIp in the DCP code relies on to see
// a refusal. All zeros is allowed and clears the suite.
uint32_t tcip_set_ip_suite(uint32_t ipAddr, uint32_t subnetMask, uint32_t defaultRouter) {
    // Converted to host order for the bit tests only; the values are stored as they came.
    uint32_t a = ntohl(ipAddr), m = ntohl(subnetMask), g = ntohl(defaultRouter);
    bool zero = a == 0 && m == 0 && g == 0;
    if (!zero) {
        // The inverted mask must be a run of ones from bit 0, so adding one shares no bit with it.
        // 0xFFFFFF00 gives 0xFF and 0x100, which is fine; 0xFF00FF00 gives 0x00FF00FF and
        // 0x00FF0100, which overlap, so it is refused.
        bool maskOk = m != 0 && ((~m + 1) & ~m) == 0;   // contiguous ones
        // Refuses loopback, multicast and anything above it, and the host parts that mean the
        // network or its broadcast, 0 and 255 under mask 0xFFFFFF00.
        if (!maskOk || a == 0 || (a >> 24) == 127 || (a >> 28) >= 14 || (a & ~m) == 0 || (a & ~m) == ~m)
            return PNIO_NOT_OK;
        // A gateway of 0 means none; any other must lie in the same subnet to be reachable.
        if (g != 0 && (g & m) != (a & m)) return PNIO_NOT_OK;
    }
    Lock l;
    gStack.ip = ipAddr;
    gStack.mask = subnetMask;
    gStack.gateway = defaultRouter;
    ENIC_SetEthPar(ipAddr, subnetMask, defaultRouter);
    return PNIO_OK;
}

void tcip_get_ip_suite(uint32_t* ipAddr, uint32_t* subnetMask, uint32_t* defaultRouter) {
    Lock l;
    if (ipAddr) *ipAddr = gStack.ip;
    if (subnetMask) *subnetMask = gStack.mask;
    if (defaultRouter) *defaultRouter = gStack.gateway;
}

// The RPC port is taken at all times. A relation's own port counts from its ApplicationReady call
// until that call is done.
int tcip_udp_port_in_use(uint32_t port) {
    if (port == PNIO_UDP_RPC_PORT) return 1;
    Lock l;
    for (const Ar& a : gStack.ars)
        if (a.state != ArState::Free && a.appReadyPort == port && !a.appReadyDone) return 1;
    return 0;
}

// Returns the full length even when the copy was cut to size - 1 characters, so the caller can
// tell that it was cut. A null buffer just asks for the length.
uint32_t PNIO_get_station_name(char* out, uint32_t size) {
    Lock l;
    if (out && size) {
        std::snprintf(out, size, "%s", gStack.stationName.c_str());
    }
    return static_cast<uint32_t>(gStack.stationName.size());
}

// The pointer leads into gStack, not to a copy, so it stays valid but shows later changes.
const uint8_t* oha_get_annotation() { return gStack.annotation; }

uint32_t oha_init_interface(const char* sysDescr, const char* ifName) {
    Lock l;
    gStack.lldpSysDescr = sysDescr ? sysDescr : "";
    gStack.lldpIfName = ifName ? ifName : "";
    return PNIO_OK;
}

// The device has a single port, number 1. A missing text is stored empty, for which lldpSend uses
// "port-001" or leaves the TLV out.
uint32_t oha_init_port(uint32_t port, const char* portId, const char* portDescr) {
    if (port != 1) return PNIO_NOT_OK;
    Lock l;
    gStack.lldpPortId = portId ? portId : "";
    gStack.lldpPortDescr = portDescr ? portDescr : "";
    return PNIO_OK;
}

// ---- trace buffer -----------------------------------------------------------------------------------

void TrcPrintMsgStore(const char* line) {
    if (!line) return;
    std::lock_guard<std::mutex> g(gTraceLock);
    // Lines are stored without their terminators as one stream; once the ring is full, each new
    // character overwrites the oldest.
    for (const char* p = line; *p; ++p) {
        gTrace[gTraceHead] = *p;
        gTraceHead = (gTraceHead + 1) % kTraceSize;
        if (gTraceUsed < kTraceSize) ++gTraceUsed;
    }
}

void SaveTraceBuffer() {}   // the ring lives in RAM; ftp_init_flash_download writes it out

// Without a buffer it only returns how much is stored. Otherwise it copies the newest text that
// fits, oldest character first, and ends it with a zero. Reading does not empty the ring.
uint32_t TrcGetMsgBuffer(char* out, uint32_t size) {
    std::lock_guard<std::mutex> g(gTraceLock);
    if (!out || size == 0) return static_cast<uint32_t>(gTraceUsed);
    size_t start = (gTraceHead + kTraceSize - gTraceUsed) % kTraceSize;
    // One place is kept for the terminator. With 100 characters stored and a size of 11, n is 10
    // and the copy starts at the 91st.
    size_t n = gTraceUsed < size - 1 ? gTraceUsed : size - 1;
    for (size_t i = 0; i < n; ++i) out[i] = gTrace[(start + gTraceUsed - n + i) % kTraceSize];
    out[n] = 0;
    return static_cast<uint32_t>(n);
}

// ---- socket interface -------------------------------------------------------------------------------

int t_socket(int domain, int type, int protocol) {
    // Close-on-exec keeps the socket out of programs that the host process starts.
    int s = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (s >= 0) ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

int t_setsockopt(int s, int level, int name, const void* value, int length) {
    return ::setsockopt(s, level, name, value, static_cast<socklen_t>(length));
}

// The address is in network order, the port in host order. The board's port offset is added here,
// so with an offset of 10000 port 80 is bound as 10080.
int t_bind(int s, uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(static_cast<uint16_t>(port + vxBoardOptions().portOffset));
    return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int t_listen(int s, int backlog) { return ::listen(s, backlog); }

int t_accept(int s) {
    int c = ::accept(s, nullptr, nullptr);
    // An accepted socket does not inherit the non-blocking mode from its listener on Linux, so it
    // is set again.
    if (c >= 0) ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    return c;
}

int t_recv(int s, void* buffer, int length) {
    // 0 means the peer has closed the connection. -1 also covers a non-blocking socket with no
    // data yet, so the caller has to look at errno.
    ssize_t n = ::recv(s, buffer, static_cast<size_t>(length), 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

int t_send(int s, const void* data, int length) {
    // With MSG_NOSIGNAL a closed peer gives -1 instead of a SIGPIPE that would end the process.
    // Fewer bytes than asked may be sent, and the caller must send the rest.
    ssize_t n = ::send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

// On a non-blocking socket this usually returns -1 with EINPROGRESS while the connection is still
// being set up. The port is used as given, without the offset that t_bind adds.
int t_connect(int s, uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int t_socketclose(int s) { return ::close(s); }
