// The device side of the USB stand-in: functions, the composed configuration, the
// standard requests, pipes and transfers, and the controller's task.
#include "usb/usb_tgt.h"

#include <semLib.h>
#include <taskLib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "usb/usb_core_model.h"
#include "usb/usb_internal.h"

USB_TCD_RESOURCES usbFslTcdResources = {USB_CORE0_BASE, 75};

// The handle a driver gets from usbTgtCreatePipe. The driver owns it: a reset, a disconnect or an
// unregistering takes the pipe out of gPipes and clears alive, but the memory stays until
// usbTgtDeletePipe, so a handle still held can be passed in and is answered with ERROR.
struct usb_tgt_pipe {
    usb_tgt_func* func = nullptr;
    uint8_t address = 0;
    uint8_t type = 0;
    uint16_t maxPacket = 64;
    // Set by the host's endpoint halt request or by usbTgtSetPipeStatus. While it is set, runData
    // answers "stall" and erpQueuedLocked reports nothing to wait for, even with transfers queued.
    bool halted = false;
    bool alive = true;   // false once a reset, disconnect or unregistering ended it
    // Transfers in the order of submission; host packets work on the front one until it completes.
    // The USB_ERP objects belong to the driver, and erp->pipe is non-null while one sits in a
    // queue.
    std::deque<USB_ERP*> queue;
};

// A function driver's registration; its address is the channel handle. The copied info still
// points at the caller's descriptor tables, and compose() rewrites those descriptors in place, so
// they must be writable and must outlive the registration.
struct usb_tgt_func {
    std::string name;
    USBTGT_FUNC_INFO info{};
    // Each descriptor of the tables with the bytes it was registered with.
    std::vector<std::pair<USB_DESCR_HDR*, std::vector<uint8_t>>> originals;
    // The function's interface numbers in the composed configuration, as a first number and a
    // count. A function with two interfaces followed by one with a single interface get 0 and 2,
    // then 2 and 1.
    int firstInterface = 0, interfaceCount = 0;
    bool registered = true;
};

namespace usbstack {
namespace {

// One endpoint of the composed configuration.
struct Endpoint {
    // The address after compose() has renumbered it, direction bit included, which is what the
    // host uses and what pipeOf and endpointOf compare.
    uint8_t address;
    uint8_t attributes;
    // One entry covers both speeds. An endpoint found in just one of the two tables keeps that
    // table's size for both.
    uint16_t maxPacketFull, maxPacketHigh;
    usb_tgt_func* func;
};

// A queued piece of work for the controller's task.
struct Item {
    enum Kind { Bus, Setup, In, Out } kind;
    Event event = Event::Connect;
    bool highSpeed = false;
    uint8_t requestType = 0, request = 0;
    uint16_t value = 0, index = 0, length = 0;
    uint8_t endpoint = 0;
    std::vector<uint8_t> data;
    // Written with reply under gLock by run(), which is what enqueue() waits for. The item is held
    // by shared pointer, so it stays valid for the task when the waiting thread has already given
    // up.
    bool done = false;
    std::string reply;
};

// The request being answered inside a callback.
struct Control {
    uint8_t requestType, request;
    uint16_t value, index, length;
    // Points into the Item being run, so it holds good just for the length of the callback.
    const std::vector<uint8_t>* outData;
    std::vector<uint8_t> response;
    // Set when the function answers through one of the usbTgtControl calls. toFunction then keeps
    // that answer and ignores the buffer filled by descriptorGet.
    bool responded = false;
    // The function being asked. The usbTgtControl calls compare their channel with it, so another
    // function cannot answer in its place.
    usb_tgt_func* func = nullptr;
};

// State of the single controller, guarded by gLock. usbTgtReset puts a default-built one in its
// place, so the initial values here are also the state after a reset of the stack.
struct Controller {
    bool exists = false;
    std::string name;
    int unit = 0;
    int core = -1;
    // Counting semaphore given once for each queued item. The task empties the queue on one
    // wake-up, so a later take may find nothing to do.
    SEM_ID inbox = nullptr;
    bool taskRunning = false;
    std::deque<std::shared_ptr<Item>> queue;
    // The device's view of the bus.
    bool connected = false, enabled = false, suspended = false;
    // 0 from connecting until the first bus reset, then USB_SPEED_FULL or USB_SPEED_HIGH as the
    // reset said.
    int speed = 0;
    uint8_t address = 0, configuration = 0;
    USBTGT_IDENTITY identity{};
    uint8_t attributes = 0x80, maxPower = 0xFA;
    // Complete configuration descriptors, nine-byte header included, ready to be sent. compose()
    // builds them on connecting, so later changes to functions or attributes show after the next
    // connect.
    std::vector<uint8_t> configFull, configHigh;
    std::vector<Endpoint> endpoints;
    bool composite = false;
};

// Guards gTcd, the lists, gControl and the pipe queues. It is not recursive, and the callbacks
// call usbTgt functions that take it, so it has to be released before a callback runs or the task
// would block on itself.
std::mutex gLock;
std::condition_variable gChanged;
// Signals finished items, apart from gChanged, which signals transfer and connection changes.
// Several threads may wait here, each for its own item, hence notify_all and a test of item->done.
std::condition_variable gDone;
Controller gTcd;
// The lists are made once and never destroyed: a task may still call in while the
// process exits, after the static destructors.
// Registered, in order.
std::vector<usb_tgt_func*>& gFuncs = *new std::vector<usb_tgt_func*>;
// Unregistered (or dropped by a reset): kept, a task may still be in a callback.
std::vector<usb_tgt_func*>& gRetired = *new std::vector<usb_tgt_func*>;
// Open pipes.
std::vector<usb_tgt_pipe*>& gPipes = *new std::vector<usb_tgt_pipe*>;
// Open when the stack was reset: kept until their driver deletes them.
std::vector<usb_tgt_pipe*>& gDropped = *new std::vector<usb_tgt_pipe*>;
// Non-null just while toFunction is inside a callback. Outside that span the usbTgtControl calls
// fail, so a function has to answer before its callback returns.
Control* gControl = nullptr;

using Lock = std::unique_lock<std::mutex>;

// Counted from queueing, so it includes the time spent on items ahead in the queue. It keeps a
// host thread from hanging for good on a callback that does not return.
constexpr int kTransactTimeoutMs = 20000;

// ---- descriptors -------------------------------------------------------------------

std::vector<USB_DESCR_HDR*> tableOf(USB_DESCR_HDR** table) {
    // A table ends at its first null entry, and a null table counts as an empty one.
    std::vector<USB_DESCR_HDR*> v;
    for (USB_DESCR_HDR** p = table; p && *p; ++p) v.push_back(*p);
    return v;
}

// Every descriptor of a function once, full-speed table first.
std::vector<USB_DESCR_HDR*> descriptorsOf(const usb_tgt_func* f) {
    // The two speed tables may share a descriptor. Listing it twice would make compose() add the
    // interface base twice: interface 0 with base 2 would end up as 4.
    std::vector<USB_DESCR_HDR*> all = tableOf(f->info.ppFsFuncDescTable);
    for (USB_DESCR_HDR* d : tableOf(f->info.ppHsFuncDescTable))
        if (std::find(all.begin(), all.end(), d) == all.end()) all.push_back(d);
    return all;
}

// Undoes the numbering compose() wrote into the caller's descriptors. Without it each new
// connection would add the base on top of the last one.
void restoreOriginals(usb_tgt_func* f) {
    for (auto& [d, bytes] : f->originals) std::memcpy(d, bytes.data(), bytes.size());
}

// Numbers the interfaces and endpoints of every function and builds the two
// configurations (under gLock, the device not connected yet).
void compose() {
    // Only element 0 starts as true: endpoint 0 carries the control transfers and cannot be given
    // out. IN and OUT numbers are tracked apart, so 0x81 and 0x01 can both be in use.
    bool usedIn[16] = {true}, usedOut[16] = {true};
    int base = 0;
    gTcd.endpoints.clear();
    gTcd.composite = gFuncs.size() > 1;
    for (usb_tgt_func* f : gFuncs) {
        // The numbering below has to start from the registered bytes, since an earlier connection
        // may have left its own numbers in them.
        restoreOriginals(f);
        std::vector<USB_DESCR_HDR*> all = descriptorsOf(f);
        int count = 0;
        std::map<uint8_t, uint8_t> renumber;
        for (USB_DESCR_HDR* d : all) {
            // The count is the highest interface number plus one, so alternate settings that
            // repeat a number count once. It relies on a function numbering its own interfaces
            // from 0 without gaps.
            if (d->descriptorType == USB_DESCR_INTERFACE)
                count = std::max(count, reinterpret_cast<USB_INTERFACE_DESCR*>(d)->interfaceNumber + 1);
            if (d->descriptorType == USB_DESCR_INTERFACE_ASSOCIATION) gTcd.composite = true;
            if (d->descriptorType != USB_DESCR_ENDPOINT) continue;
            uint8_t orig = reinterpret_cast<USB_ENDPOINT_DESCR*>(d)->endpointAddress;
            // The full-speed and high-speed descriptors of one endpoint carry the same address and
            // must map to the same new number, so the first sighting decides.
            if (renumber.count(orig)) continue;
            bool* used = (orig & USB_ENDPOINT_IN) ? usedIn : usedOut;
            unsigned n = orig & 0x0F;
            // A number from 1 to 7 that is still free is kept; otherwise the lowest free one is
            // taken. If two functions both ask for 0x81, the first keeps it and the second gets
            // 0x82, provided that is free.
            if (n == 0 || n > 7 || used[n]) {
                n = 0;
                for (unsigned k = 1; k <= 7 && n == 0; ++k)
                    if (!used[k]) n = k;
            }
            if (n == 0) {
                std::fprintf(stderr, "usb: %s: no endpoint left for 0x%02x\n", f->name.c_str(), orig);
                n = 15;   // out of the controller's range: the host sees it stall
            } else {
                used[n] = true;
            }
            renumber[orig] = static_cast<uint8_t>((orig & USB_ENDPOINT_IN) | n);
        }
        // A second pass, because the first one needs the original numbers: patching while counting
        // would add the base into count and shift the functions that follow.
        for (USB_DESCR_HDR* d : all) {
            uint8_t* b = reinterpret_cast<uint8_t*>(d);
            switch (d->descriptorType) {
            case USB_DESCR_INTERFACE: b[2] = static_cast<uint8_t>(b[2] + base); break;
            case USB_DESCR_INTERFACE_ASSOCIATION: b[2] = static_cast<uint8_t>(b[2] + base); break;
            // Here b[2] is the descriptor subtype, not an interface number. The length tests keep
            // the accesses inside the descriptor. With base 2, a union descriptor that names
            // interfaces 0 and 1 comes to name 2 and 3.
            case USB_DESCR_CS_INTERFACE:
                // Union (6): master and slave interfaces; call management (1): data interface.
                if (d->length >= 4 && b[2] == 0x06)
                    for (int i = 3; i < d->length; ++i) b[i] = static_cast<uint8_t>(b[i] + base);
                if (d->length >= 5 && b[2] == 0x01) b[4] = static_cast<uint8_t>(b[4] + base);
                break;
            case USB_DESCR_ENDPOINT: b[2] = renumber[b[2]]; break;
            default: break;
            }
        }
        // Endpoints with their packet size at each speed.
        for (int speed = 0; speed < 2; ++speed) {
            // Runs after the patching, so the addresses read here are the final ones. If alternate
            // settings repeat an address, the last descriptor in a table sets the size for that
            // speed.
            for (USB_DESCR_HDR* d : tableOf(speed == 0 ? f->info.ppFsFuncDescTable : f->info.ppHsFuncDescTable)) {
                if (d->descriptorType != USB_DESCR_ENDPOINT) continue;
                auto* e = reinterpret_cast<USB_ENDPOINT_DESCR*>(d);
                auto it = std::find_if(gTcd.endpoints.begin(), gTcd.endpoints.end(),
                                       [&](const Endpoint& x) { return x.address == e->endpointAddress; });
                if (it == gTcd.endpoints.end()) {
                    gTcd.endpoints.push_back({e->endpointAddress, e->attributes, e->maxPacketSize, e->maxPacketSize, f});
                    it = gTcd.endpoints.end() - 1;
                }
                (speed == 0 ? it->maxPacketFull : it->maxPacketHigh) = e->maxPacketSize;
            }
        }
        f->firstInterface = base;
        f->interfaceCount = count;
        // Later functions number their interfaces from here. After the last function, base is the
        // total number of interfaces, which goes into the configuration header.
        base += count;
    }
    for (int speed = 0; speed < 2; ++speed) {
        std::vector<uint8_t>& c = speed == 0 ? gTcd.configFull : gTcd.configHigh;
        // Room for the header, which can be filled in once the descriptors are appended and the
        // total length is known.
        c.assign(9, 0);
        for (usb_tgt_func* f : gFuncs)
            for (USB_DESCR_HDR* d : tableOf(speed == 0 ? f->info.ppFsFuncDescTable : f->info.ppHsFuncDescTable))
                c.insert(c.end(), reinterpret_cast<uint8_t*>(d), reinterpret_cast<uint8_t*>(d) + d->length);
        // The length covers the header and what follows: one interface (9 bytes) with two
        // endpoints (7 each) gives 9 + 9 + 14 = 32.
        USB_CONFIG_DESCR h{9, USB_DESCR_CONFIGURATION, static_cast<uint16_t>(c.size()), static_cast<uint8_t>(base),
                           1, 0, gTcd.attributes, gTcd.maxPower};
        // The struct has to be exactly nine bytes, without padding, or the copy would overwrite
        // the start of the first interface descriptor.
        std::memcpy(c.data(), &h, sizeof h);
    }
}

std::vector<uint8_t> deviceDescriptor() {
    const USBTGT_IDENTITY& id = gTcd.identity;
    USB_DEVICE_DESCR d{};
    d.length = 18;
    d.descriptorType = USB_DESCR_DEVICE;
    d.bcdUsb = 0x0200;
    if (gTcd.composite) {   // interface association descriptors name the functions
        d.deviceClass = 0xEF;
        d.deviceSubClass = 0x02;
        d.deviceProtocol = 0x01;
    }
    d.maxPacketSize0 = 64;
    d.vendor = id.vendorId;
    d.product = id.productId;
    d.bcdDevice = 0x0100;
    // Indexes 1 to 3 must match the order in which standardRequest picks the texts. Index 0 tells
    // the host that there is no such string.
    d.manufacturerIndex = id.manufacturer[0] ? 1 : 0;
    d.productIndex = id.product[0] ? 2 : 0;
    d.serialNumberIndex = id.serialNumber[0] ? 3 : 0;
    d.numConfigurations = 1;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
    return std::vector<uint8_t>(p, p + sizeof d);
}

std::vector<uint8_t> stringDescriptor(const char* text) {
    // The longest descriptor usbTgtStringDescriptor makes: 2 header bytes plus 126 characters of 2
    // bytes each.
    std::vector<uint8_t> s(254);
    uint16_t n = 0;
    usbTgtStringDescriptor(text, static_cast<uint16_t>(s.size()), s.data(), &n);
    s.resize(n);
    return s;
}

// The HID class descriptor that follows interface `number` in the configuration.
std::vector<uint8_t> hidDescriptorOf(const std::vector<uint8_t>& config, unsigned number) {
    bool inInterface = false;
    // Walks from descriptor to descriptor by their length bytes, starting behind the nine-byte
    // header. A length below 2 ends the walk, since a length of 0 would keep it on the same spot
    // for ever.
    for (size_t at = 9; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
        if (config[at + 1] == USB_DESCR_INTERFACE) inInterface = config[at + 2] == number;
        else if (inInterface && config[at + 1] == USB_DESCR_HID && at + config[at] <= config.size())
            return std::vector<uint8_t>(config.begin() + at, config.begin() + at + config[at]);
    }
    return {};
}

const std::vector<uint8_t>& currentConfig() {
    // Before the first bus reset the speed is 0, which selects the high-speed set.
    return gTcd.speed == USB_SPEED_FULL ? gTcd.configFull : gTcd.configHigh;
}

usb_tgt_func* ownerOfInterface(unsigned number) {
    for (usb_tgt_func* f : gFuncs)
        if (static_cast<int>(number) >= f->firstInterface && static_cast<int>(number) < f->firstInterface + f->interfaceCount)
            return f;
    return nullptr;
}

// Call with gLock held, and do not keep the pointer past it: compose() rebuilds the vector on the
// next connect.
const Endpoint* endpointOf(uint8_t address) {
    for (const Endpoint& e : gTcd.endpoints)
        if (e.address == address) return &e;
    return nullptr;
}

// Call with gLock held. Null means that no live pipe is open on the address, which says nothing
// about whether the endpoint exists.
usb_tgt_pipe* pipeOf(uint8_t address) {
    for (usb_tgt_pipe* p : gPipes)
        if (p->address == address && p->alive) return p;
    return nullptr;
}

// ---- transfers ----------------------------------------------------------------------

void complete(const std::vector<USB_ERP*>& erps, int result) {
    // Call without gLock. The callers have already unlinked each transfer and cleared its pipe, so
    // a callback may submit the same one again; for that reason the transfer is not touched after
    // its callback.
    for (USB_ERP* e : erps) {
        e->result = result;
        if (e->callback) e->callback(e);
    }
}

// Ends the pipes (all, or one function's) under lock; the caller completes the returned
// transfers as cancelled once the lock is released.
std::vector<USB_ERP*> endPipesLocked(const usb_tgt_func* only) {
    // A null `only` ends the pipes of all functions. The transfers are handed back instead of
    // completed here, because their callbacks may take the lock that the caller is holding.
    std::vector<USB_ERP*> cancelled;
    for (auto it = gPipes.begin(); it != gPipes.end();) {
        usb_tgt_pipe* p = *it;
        if (only && p->func != only) {
            ++it;
            continue;
        }
        // The driver may still hold this handle; with alive cleared, usbTgtSubmitErp refuses new
        // transfers on it.
        p->alive = false;
        for (USB_ERP* e : p->queue) {
            e->pipe = nullptr;
            cancelled.push_back(e);
        }
        p->queue.clear();
        it = gPipes.erase(it);
    }
    gChanged.notify_all();
    return cancelled;
}

void endPipes(const usb_tgt_func* only) {
    std::vector<USB_ERP*> cancelled;
    {
        Lock l(gLock);
        cancelled = endPipesLocked(only);
    }
    complete(cancelled, USBTGT_ERP_CANCELED);
}

// ---- callbacks ----------------------------------------------------------------------

std::vector<usb_tgt_func*> funcsSnapshot() {
    // A copy, so a callback may register or unregister functions without upsetting the caller's
    // loop. The pointers stay good because an unregistered function is moved to gRetired, not
    // freed.
    Lock l(gLock);
    return gFuncs;
}

// The context is lent for the length of the call; for a bus reset it points to a local variable
// holding the speed.
void notifyAll(uint16_t code, void* context) {
    for (usb_tgt_func* f : funcsSnapshot())
        if (f->info.pCallbackTable->mngmtFunc)
            f->info.pCallbackTable->mngmtFunc(f->info.pCallbackParam, f, code, context);
}

// ---- the controller's work ---------------------------------------------------------------

void runBusEvent(const Item& item) {
    // Each case changes the state under the lock first and tells the functions after releasing it,
    // so a callback that asks for speed or configuration sees the new state. An event that does
    // not fit the state, such as a second Connect, is dropped without a notification.
    switch (item.event) {
    case Event::Connect: {
        {
            Lock l(gLock);
            if (gTcd.connected) return;
            // Composing here takes in whatever was registered while the cable was out. It has to
            // come before the attach notification, after which functions may look at their
            // descriptors and open pipes.
            compose();
            gTcd.connected = true;
            // Connected but not enabled: deviceReadyLocked stays false, and host requests get
            // "nodev", until the first bus reset.
            gTcd.enabled = gTcd.suspended = false;
            gTcd.speed = 0;
            gTcd.address = gTcd.configuration = 0;
        }
        notifyAll(USBTGT_NOTIFY_ATTACH, nullptr);
        break;
    }
    case Event::Disconnect: {
        {
            Lock l(gLock);
            if (!gTcd.connected) return;
            gTcd.connected = gTcd.enabled = gTcd.suspended = false;
            gTcd.speed = 0;
            gTcd.address = gTcd.configuration = 0;
        }
        // The functions hear of the detach before their transfers come back cancelled, so a
        // completion callback can already know the reason.
        notifyAll(USBTGT_NOTIFY_DETACH, nullptr);
        endPipes(nullptr);
        break;
    }
    case Event::Reset: {
        uint16_t speed;
        {
            Lock l(gLock);
            if (!gTcd.connected) return;
            gTcd.enabled = true;
            gTcd.suspended = false;
            gTcd.speed = item.highSpeed ? USB_SPEED_HIGH : USB_SPEED_FULL;
            // After a bus reset the device answers as unaddressed and unconfigured, so the host
            // has to enumerate it again. The pipes of the old configuration end below.
            gTcd.address = gTcd.configuration = 0;
            speed = static_cast<uint16_t>(gTcd.speed);
        }
        notifyAll(USBTGT_NOTIFY_BUS_RESET, &speed);
        endPipes(nullptr);
        break;
    }
    case Event::Suspend: {
        {
            Lock l(gLock);
            if (!gTcd.connected || gTcd.suspended) return;
            gTcd.suspended = true;
        }
        notifyAll(USBTGT_NOTIFY_SUSPEND, nullptr);
        break;
    }
    case Event::Resume: {
        {
            Lock l(gLock);
            if (!gTcd.connected || !gTcd.suspended) return;
            gTcd.suspended = false;
        }
        notifyAll(USBTGT_NOTIFY_RESUME, nullptr);
        break;
    }
    }
    gChanged.notify_all();
}

std::string hex(const std::vector<uint8_t>& data) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : data) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string okWith(const std::vector<uint8_t>& data) { return data.empty() ? "ok" : "ok " + hex(data); }

// A class or vendor request, or a descriptor the stack does not answer, given to the
// function `f`. Returns the reply line.
std::string toFunction(usb_tgt_func* f, Control& c, bool descriptor) {
    // No owner for the interface or endpoint means that nobody can answer, and the host sees a
    // stall.
    if (!f) return "stall";
    const USB_TARG_CALLBACK_TABLE* cb = f->info.pCallbackTable;
    STATUS st = ERROR;
    c.func = f;
    {
        Lock l(gLock);
        // Published before the callback so that usbTgtControlResponseSend, usbTgtControlPayloadRcv
        // and usbTgtControlStatusSend can find the request. One pointer is enough, because the
        // controller's task runs one item at a time.
        gControl = &c;
    }
    if (descriptor) {
        if (cb->descriptorGet) {
            std::vector<uint8_t> buf(c.length);
            uint16_t actLen = 0;
            st = cb->descriptorGet(f->info.pCallbackParam, f, c.requestType, static_cast<uint8_t>(c.value >> 8),
                                   static_cast<uint8_t>(c.value & 0xFF), c.index, c.length, buf.data(), &actLen);
            if (st == OK && !c.responded) {
                // The length the callback reports is capped at the buffer size, so a larger value
                // cannot read past the end.
                c.response.assign(buf.begin(), buf.begin() + std::min<size_t>(actLen, buf.size()));
                c.responded = true;
            }
        }
    } else if (cb->vendorSpecific) {
        // Takes class requests as well as vendor ones. Without this callback st stays ERROR and
        // the request stalls.
        st = cb->vendorSpecific(f->info.pCallbackParam, f, c.requestType, c.request, c.value, c.index, c.length);
    }
    {
        Lock l(gLock);
        gControl = nullptr;
    }
    if (st != OK) return "stall";
    // The host must not get more than it asked for, even if the function offered a longer
    // response.
    if (c.response.size() > c.length) c.response.resize(c.length);
    return okWith(c.response);
}

std::string setConfiguration(uint8_t value) {
    // The device has one configuration, numbered 1; 0 takes it back to the unconfigured state.
    if (value > 1) return "stall";
    uint8_t was;
    {
        Lock l(gLock);
        was = gTcd.configuration;
        // Stored before the callbacks, so usbTgtTcdConfigured already gives the new answer inside
        // them.
        gTcd.configuration = value;
    }
    bool failed = false;
    // Each function is told even after an earlier one has refused; a single refusal is enough to
    // turn the reply into a stall.
    for (usb_tgt_func* f : funcsSnapshot()) {
        const USB_TARG_CALLBACK_TABLE* cb = f->info.pCallbackTable;
        if (cb->configurationSet && cb->configurationSet(f->info.pCallbackParam, f, value) != OK) failed = true;
    }
    if (value == 0) {
        // Sent just when a configuration was really in force, so selecting 0 twice notifies once.
        // The pipes end after it.
        if (was != 0) notifyAll(USBTGT_NOTIFY_UNCONFIGURE, nullptr);
        endPipes(nullptr);
    }
    gChanged.notify_all();
    return failed ? "stall" : "ok";
}

std::string feature(const Item& it, bool set) {
    uint8_t recipient = it.requestType & USB_RT_RECIPIENT_MASK;
    if (recipient != USB_RT_ENDPOINT) return "ok";   // remote wakeup and the like: accepted
    usb_tgt_func* owner;
    {
        Lock l(gLock);
        uint8_t address = static_cast<uint8_t>(it.index & 0xFF);
        const Endpoint* e = endpointOf(address);
        if (!e || it.value != USB_FSEL_ENDPOINT_HALT) return "stall";
        // With no pipe open there is no flag to set, but the owner's callback below still hears of
        // the request.
        if (usb_tgt_pipe* p = pipeOf(address)) p->halted = set;
        // Taken out here because e must not be used once the lock is released.
        owner = e->func;
    }
    gChanged.notify_all();
    const USB_TARG_CALLBACK_TABLE* cb = owner->info.pCallbackTable;
    auto fn = set ? cb->featureSet : cb->featureClear;
    if (fn && fn(owner->info.pCallbackParam, owner, it.requestType, it.value, it.index) != OK) return "stall";
    return "ok";
}

std::string standardRequest(const Item& it, Control& c) {
    uint8_t recipient = it.requestType & USB_RT_RECIPIENT_MASK;
    switch (it.request) {
    case USB_REQ_GET_DESCRIPTOR: {
        // The high byte of value is the descriptor type and the low byte its index: 0x0302 asks
        // for string 2.
        uint8_t type = static_cast<uint8_t>(it.value >> 8), index = static_cast<uint8_t>(it.value & 0xFF);
        std::vector<uint8_t> d;
        usb_tgt_func* owner = nullptr;
        {
            Lock l(gLock);
            if (recipient == USB_RT_DEVICE) {
                if (type == USB_DESCR_DEVICE) {
                    d = deviceDescriptor();
                } else if (type == USB_DESCR_CONFIGURATION || type == USB_DESCR_OTHER_SPEED_CONFIGURATION) {
                    if (index != 0) return "stall";
                    bool other = type == USB_DESCR_OTHER_SPEED_CONFIGURATION;
                    // True when the full-speed set is wanted. At high speed the plain request
                    // gives the high-speed set and the other-speed request the full-speed one; at
                    // full speed it is the reverse.
                    bool full = (gTcd.speed == USB_SPEED_FULL) != other;
                    d = full ? gTcd.configFull : gTcd.configHigh;
                    // Changes the copy. The stored bytes carry the plain configuration type, and
                    // an other-speed request has to be answered with its own.
                    d[1] = type;
                } else if (type == USB_DESCR_DEVICE_QUALIFIER) {
                    std::vector<uint8_t> dev = deviceDescriptor();
                    // Bytes 2 to 7 of the device descriptor (USB version, class triple, endpoint 0
                    // packet size) are the same in both, followed by the number of configurations
                    // and a reserved zero.
                    d = {10, USB_DESCR_DEVICE_QUALIFIER, dev[2], dev[3], dev[4], dev[5], dev[6], dev[7], 1, 0};
                } else if (type == USB_DESCR_STRING && index == 0) {
                    // String 0 is the list of languages, here a single one, code 0x0409, low byte
                    // first.
                    d = {4, USB_DESCR_STRING, 0x09, 0x04};
                } else if (type == USB_DESCR_STRING && index <= 3) {
                    const USBTGT_IDENTITY& id = gTcd.identity;
                    const char* text = index == 1 ? id.manufacturer : index == 2 ? id.product : id.serialNumber;
                    // An unset text leaves d empty, and the request goes on to the functions, as
                    // for an unknown index.
                    if (text[0]) d = stringDescriptor(text);
                }
            } else if (recipient == USB_RT_INTERFACE) {
                if (type == USB_DESCR_HID) d = hidDescriptorOf(currentConfig(), it.index & 0xFF);
                owner = ownerOfInterface(it.index & 0xFF);
            }
        }
        if (!d.empty()) {
            // Hosts first ask for a short piece to learn the size: a request for 9 bytes of a
            // 32-byte configuration returns just the header, which holds the total length.
            if (d.size() > it.length) d.resize(it.length);
            return okWith(d);
        }
        if (recipient == USB_RT_DEVICE) {
            // Strings and descriptors the stack does not know: the functions in order.
            for (usb_tgt_func* f : funcsSnapshot()) {
                // A fresh copy for each function, so that a response left by one that then refused
                // does not reach the next.
                Control fc = c;
                std::string r = toFunction(f, fc, true);
                if (r != "stall") return r;
            }
            return "stall";
        }
        // For a recipient that is neither device nor interface, owner is still null and the
        // request stalls.
        return toFunction(owner, c, true);
    }
    case USB_REQ_SET_ADDRESS: {
        Lock l(gLock);
        // Kept for the status line. Requests are not checked against it, since there is just one
        // device on this bus.
        gTcd.address = static_cast<uint8_t>(it.value & 0x7F);
        return "ok";
    }
    case USB_REQ_GET_CONFIGURATION: {
        Lock l(gLock);
        return okWith({gTcd.configuration});
    }
    case USB_REQ_SET_CONFIGURATION: return setConfiguration(static_cast<uint8_t>(it.value & 0xFF));
    case USB_REQ_GET_STATUS: {
        Lock l(gLock);
        uint8_t low = 0;
        if (recipient == USB_RT_DEVICE) {
            // Bit 0x40 of the configuration attributes marks a self-powered device, which is bit 0
            // of the device status.
            low = (gTcd.attributes & 0x40) ? 1 : 0;
        } else if (recipient == USB_RT_ENDPOINT) {
            if (!endpointOf(static_cast<uint8_t>(it.index))) return "stall";
            usb_tgt_pipe* p = pipeOf(static_cast<uint8_t>(it.index));
            // An endpoint whose pipe is not open reports as not halted.
            low = p && p->halted ? 1 : 0;
        }
        std::vector<uint8_t> d = {low, 0};
        if (d.size() > it.length) d.resize(it.length);
        return okWith(d);
    }
    case USB_REQ_CLEAR_FEATURE: return feature(it, false);
    case USB_REQ_SET_FEATURE: return feature(it, true);
    case USB_REQ_GET_INTERFACE:
    case USB_REQ_SET_INTERFACE: {
        usb_tgt_func* f;
        {
            Lock l(gLock);
            if (gTcd.configuration == 0) return "stall";
            f = ownerOfInterface(it.index & 0xFF);
        }
        if (!f) return "stall";
        const USB_TARG_CALLBACK_TABLE* cb = f->info.pCallbackTable;
        if (it.request == USB_REQ_GET_INTERFACE) {
            uint8_t alt = 0;
            if (cb->interfaceGet && cb->interfaceGet(f->info.pCallbackParam, f, it.index, &alt) != OK) return "stall";
            return okWith({alt});
        }
        if (cb->interfaceSet) return cb->interfaceSet(f->info.pCallbackParam, f, it.index,
                                                       static_cast<uint8_t>(it.value)) == OK ? "ok" : "stall";
        // A function without an interfaceSet callback has just the default alternate setting 0.
        return it.value == 0 ? "ok" : "stall";
    }
    default: return "stall";
    }
}

std::string runSetup(const Item& it) {
    {
        Lock l(gLock);
        // Tested here, on the controller's task, because the bus may have changed between queueing
        // and running.
        if (!deviceReadyLocked()) return "nodev";
    }
    Control c{it.requestType, it.request, it.value, it.index, it.length, &it.data, {}, false, nullptr};
    if ((it.requestType & USB_RT_TYPE_MASK) == USB_RT_STANDARD) return standardRequest(it, c);
    usb_tgt_func* f = nullptr;
    {
        Lock l(gLock);
        switch (it.requestType & USB_RT_RECIPIENT_MASK) {
        case USB_RT_INTERFACE: f = ownerOfInterface(it.index & 0xFF); break;
        case USB_RT_ENDPOINT:
            if (const Endpoint* e = endpointOf(static_cast<uint8_t>(it.index))) f = e->func;
            break;
        default:
            // A class or vendor request to the device names no function, so the one registered
            // first gets it.
            if (!gFuncs.empty()) f = gFuncs.front();
            break;
        }
    }
    return toFunction(f, c, false);
}

// An IN or OUT packet on a non-control endpoint.
std::string runData(const Item& it) {
    USB_ERP* done = nullptr;
    int result = USBTGT_ERP_SUCCESS;
    std::vector<uint8_t> sent;
    {
        Lock l(gLock);
        if (!deviceReadyLocked()) return "nodev";
        const Endpoint* e = endpointOf(it.endpoint);
        // An unknown endpoint stalls. So does each data endpoint until the host has selected a
        // configuration.
        if (gTcd.configuration == 0 || !e) return "stall";
        usb_tgt_pipe* p = pipeOf(it.endpoint);
        if (!p) return "nak";   // the function has not opened it
        if (p->halted) return "stall";
        // Taken for the current speed; it limits an IN packet and decides below whether an OUT
        // packet counts as short.
        uint16_t mps = gTcd.speed == USB_SPEED_FULL ? e->maxPacketFull : e->maxPacketHigh;
        if (it.kind == Item::Out && it.data.size() > mps) return "error packet longer than " + std::to_string(mps);
        if (p->queue.empty()) return "nak";
        USB_ERP* erp = p->queue.front();
        if (it.kind == Item::In) {
            // At 64 bytes a packet, a 100-byte transfer goes out as 64 and then 36, and the second
            // completes it. An empty transfer sends one zero-length packet. No zero-length packet
            // is added after an exact multiple such as 128, so a driver that wants one submits an
            // empty transfer.
            uint32_t n = std::min<uint32_t>(mps, erp->bfrLen - erp->actLen);
            sent.assign(erp->pBfr + erp->actLen, erp->pBfr + erp->actLen + n);
            erp->actLen += n;
            if (erp->actLen >= erp->bfrLen) done = erp;
        } else {
            uint32_t room = erp->bfrLen - erp->actLen;
            uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(it.data.size()));
            if (n) std::memcpy(erp->pBfr + erp->actLen, it.data.data(), n);
            erp->actLen += n;
            if (it.data.size() > room) result = USBTGT_ERP_ERROR;   // more than the transfer holds
            // A full buffer or a short packet ends the transfer. With 512 bytes of room and
            // 64-byte packets, one packet of 64 and one of 10 complete it with actLen 74. A packet
            // larger than the room fills the buffer, loses its excess and completes with an error.
            if (erp->actLen >= erp->bfrLen || it.data.size() < mps) done = erp;
        }
        if (done) {
            // Unlinked while the lock is held, so the callback can submit the same transfer again
            // and a cancel no longer finds it.
            p->queue.pop_front();
            done->pipe = nullptr;
        }
    }
    // The driver's callback runs here on the controller's task, before the host gets its reply, so
    // a slow callback holds up the next transaction.
    if (done) complete({done}, result);
    gChanged.notify_all();
    return it.kind == Item::In ? okWith(sent) : "ok";
}

void run(Item& it) {
    std::string reply;
    switch (it.kind) {
    case Item::Bus: runBusEvent(it); reply = "ok"; break;
    case Item::Setup: reply = runSetup(it); break;
    case Item::In:
    case Item::Out: reply = runData(it); break;
    }
    {
        // reply and done change together under the lock, so a waiter that sees done also sees the
        // finished reply.
        Lock l(gLock);
        it.reply = reply;
        it.done = true;
    }
    gDone.notify_all();
}

// Queues an item and waits for the controller's task to run it.
std::string enqueue(const std::shared_ptr<Item>& item) {
    // Do not call this from the controller's task: it waits for that task to run the item and
    // would wait for itself until the timeout.
    SEM_ID inbox;
    {
        Lock l(gLock);
        if (!gTcd.exists) return "nodev";
        gTcd.queue.push_back(item);
        inbox = gTcd.inbox;
    }
    // Given after the lock is released, as a kernel call must not be made under it. The item is
    // already queued, so the woken task finds it.
    semGive(inbox);
    Lock l(gLock);
    // Giving up does not withdraw the item: the task may still run it later, and just the reply is
    // lost.
    if (!gDone.wait_for(l, std::chrono::milliseconds(kTransactTimeoutMs), [&] { return item->done; }))
        return "error the device did not answer";
    return item->reply;
}

bool parseHex(const std::string& s, std::vector<uint8_t>* out) {
    if (s.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char* end = nullptr;
        std::string byte = s.substr(i, 2);
        unsigned long v = std::strtoul(byte.c_str(), &end, 16);
        // strtoul also takes a leading sign or space, so "+5" would pass as 5; the test of the
        // first character rules that out. The end pointer catches a bad second character.
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(byte[0]))) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Reads hex with or without a 0x prefix, so "81" and "0x81" both give 129. On failure the output
// is left as it was.
bool parseNumber(const std::string& s, unsigned long max, unsigned long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 16);
    if (*end != '\0' || v > max) return false;
    *out = v;
    return true;
}

// Waits (host time) until the endpoint has a queued transfer or the device cannot
// take traffic.
void waitForErp(uint8_t endpoint, unsigned long waitMs) {
    // No result is returned: the queue may change again before the item runs, so runData looks for
    // itself and answers "nak" if nothing is there.
    if (waitMs == 0) return;
    Lock l(gLock);
    gChanged.wait_for(l, std::chrono::milliseconds(waitMs),
                      [&] { return !deviceReadyLocked() || erpQueuedLocked(endpoint); });
}

}  // namespace

std::mutex& lock() { return gLock; }
std::condition_variable& changed() { return gChanged; }

int controllerCore() {
    Lock l(gLock);
    return gTcd.exists ? gTcd.core : -1;
}

bool deviceReadyLocked() { return gTcd.exists && gTcd.connected && gTcd.enabled && !gTcd.suspended; }

bool erpQueuedLocked(uint8_t address) {
    // A halted pipe counts as having nothing queued, since a packet on it would stall and not move
    // data.
    usb_tgt_pipe* p = pipeOf(address);
    return p && !p->halted && !p->queue.empty();
}

void busEvent(int core, Event event, bool highSpeed) {
    {
        Lock l(gLock);
        if (!gTcd.exists || gTcd.core != core || !gTcd.taskRunning) {
            // No task to run it yet: the state follows the bus all the same, so that the
            // task starts from the bus as it is.
            if (gTcd.exists && gTcd.core == core && (event == Event::Disconnect)) gTcd.connected = false;
            // Connecting is not recorded here. usbTgtTcdTask asks for a replug when it starts, and
            // the connection then reaches the task as an event.
            return;
        }
    }
    auto item = std::make_shared<Item>();
    item->kind = Item::Bus;
    item->event = event;
    item->highSpeed = highSpeed;
    enqueue(item);
}

std::string transact(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    auto item = std::make_shared<Item>();
    unsigned long v[5] = {};
    if (verb == "setup") {
        if (args.size() < 5 || args.size() > 6 || !parseNumber(args[0], 0xFF, &v[0]) || !parseNumber(args[1], 0xFF, &v[1]) ||
            !parseNumber(args[2], 0xFFFF, &v[2]) || !parseNumber(args[3], 0xFFFF, &v[3]) ||
            !parseNumber(args[4], 0xFFFF, &v[4]))
            return "error usage: setup RT REQ VALUE INDEX LENGTH [DATA]";
        item->kind = Item::Setup;
        item->requestType = static_cast<uint8_t>(v[0]);
        item->request = static_cast<uint8_t>(v[1]);
        item->value = static_cast<uint16_t>(v[2]);
        item->index = static_cast<uint16_t>(v[3]);
        item->length = static_cast<uint16_t>(v[4]);
        if (args.size() == 6 && !parseHex(args[5], &item->data)) return "error bad data";
        bool in = item->requestType & USB_RT_DEV_TO_HOST;
        // An IN request carries no data, and an OUT request must carry exactly LENGTH bytes: a
        // LENGTH of 7 needs 14 hex digits.
        if (in ? !item->data.empty() : item->data.size() != item->length)
            return "error the data stage must hold LENGTH bytes (OUT requests only)";
        return enqueue(item);
    }
    if (verb == "in" || verb == "out") {
        bool isIn = verb == "in";
        // Position of the optional WAITMS: behind EP for "in", behind EP and DATA for "out".
        size_t waitAt = isIn ? 1 : 2;
        if (args.size() < waitAt || args.size() > waitAt + 1 || !parseNumber(args[0], 0xFF, &v[0]))
            return isIn ? "error usage: in EP [WAITMS]" : "error usage: out EP DATA [WAITMS]";
        item->kind = isIn ? Item::In : Item::Out;
        item->endpoint = static_cast<uint8_t>(v[0]);
        // The direction bit of the address must agree with the verb. Endpoint 0 is refused because
        // it is reached through "setup".
        if (isIn != ((item->endpoint & USB_ENDPOINT_IN) != 0) || (item->endpoint & 0x0F) == 0)
            return "error not an " + verb + " endpoint";
        // "-" is the empty packet.
        if (!isIn && args[1] != "-" && !parseHex(args[1], &item->data)) return "error bad data";
        unsigned long wait = 0;
        if (args.size() > waitAt) {
            char* end = nullptr;
            // Decimal, unlike the other numbers of the line, and at most 600000 ms, which is ten
            // minutes.
            wait = std::strtoul(args[waitAt].c_str(), &end, 10);
            if (*end != '\0' || wait > 600000) return "error bad wait";
        }
        // Waits on the caller's thread. Waiting inside the item would block the controller's task,
        // and with it the callbacks that might queue the transfer.
        waitForErp(item->endpoint, wait);
        return enqueue(item);
    }
    return "error unknown request";
}

std::string statusFields() {
    Lock l(gLock);
    char s[96];
    std::snprintf(s, sizeof s, "address=%u configuration=%u", gTcd.address, gTcd.configuration);
    return s;
}

}  // namespace usbstack

using namespace usbstack;

// ---- functions ----------------------------------------------------------------------------

USB_TARG_CHANNEL usbTgtFuncRegister(const USBTGT_FUNC_INFO* info) {
    if (!info || !info->pFuncName || !info->pTcdName || !info->pCallbackTable || !info->ppHsFuncDescTable ||
        !info->ppFsFuncDescTable)
        return nullptr;
    auto* f = new usb_tgt_func;
    f->name = info->pFuncName;
    f->info = *info;
    // Saves the bytes before compose() first changes them; restoreOriginals depends on this copy.
    for (USB_DESCR_HDR* d : descriptorsOf(f)) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(d);
        f->originals.emplace_back(d, std::vector<uint8_t>(b, b + d->length));
    }
    int core;
    {
        Lock l(gLock);
        // The controller has to be added before its functions, and both name and unit must match.
        if (!gTcd.exists || gTcd.name != info->pTcdName || gTcd.unit != info->uTcdUnit) {
            delete f;
            return nullptr;
        }
        gFuncs.push_back(f);
        core = gTcd.connected ? gTcd.core : -1;
    }
    // The host has already read the old configuration, so the device must leave and come back for
    // the new function to show. With the device not connected, the next connect composes it in.
    if (core >= 0) busReplug(core);
    return f;
}

STATUS usbTgtFuncUnRegister(USB_TARG_CHANNEL f) {
    bool connected;
    int core;
    {
        Lock l(gLock);
        auto it = std::find(gFuncs.begin(), gFuncs.end(), f);
        if (it == gFuncs.end()) return ERROR;
        connected = gTcd.connected;
        core = gTcd.core;
    }
    // Called without the lock and while the pipes are still open, so the driver may delete them
    // itself. What it leaves open is ended below.
    if (connected && f->info.pCallbackTable->mngmtFunc)
        f->info.pCallbackTable->mngmtFunc(f->info.pCallbackParam, f, USBTGT_NOTIFY_DETACH, nullptr);
    std::vector<USB_ERP*> cancelled;
    {
        Lock l(gLock);
        cancelled = endPipesLocked(f);
        gFuncs.erase(std::find(gFuncs.begin(), gFuncs.end(), f));
        f->registered = false;
        // The caller gets its descriptors back as registered, so the same tables can be registered
        // again without stale numbers.
        restoreOriginals(f);
        gRetired.push_back(f);
    }
    complete(cancelled, USBTGT_ERP_CANCELED);
    if (connected) busReplug(core);
    return OK;
}

int usbTgtFuncCount() {
    Lock l(gLock);
    return static_cast<int>(gFuncs.size());
}

USB_TARG_CHANNEL usbTgtFuncFind(const char* name) {
    Lock l(gLock);
    for (usb_tgt_func* f : gFuncs)
        if (name && f->name == name) return f;
    return nullptr;
}

const char* usbTgtFuncName(int n) {
    Lock l(gLock);
    if (n < 0 || n >= static_cast<int>(gFuncs.size())) return nullptr;
    // The pointer outlives the lock because a registered function is kept even after it is
    // unregistered.
    return gFuncs[static_cast<size_t>(n)]->name.c_str();
}

// ---- control transfers ---------------------------------------------------------------------

STATUS usbTgtControlResponseSend(USB_TARG_CHANNEL f, uint16_t length, const uint8_t* data) {
    Lock l(gLock);
    // Works just inside a callback for this very function, and for requests that send data to the
    // host.
    if (!gControl || gControl->func != f || !(gControl->requestType & USB_RT_DEV_TO_HOST)) return ERROR;
    // A null data pointer gives an empty response whatever the length says. A second call replaces
    // the first response.
    gControl->response.assign(data, data + (data ? length : 0));
    gControl->responded = true;
    return OK;
}

int usbTgtControlPayloadRcv(USB_TARG_CHANNEL f, uint16_t length, uint8_t* buffer) {
    Lock l(gLock);
    if (!gControl || gControl->func != f || (gControl->requestType & USB_RT_DEV_TO_HOST) || !buffer) return -1;
    // Copies what fits and returns that number, which may be smaller than the host's data stage
    // when the buffer is short.
    size_t n = std::min<size_t>(length, gControl->outData->size());
    std::memcpy(buffer, gControl->outData->data(), n);
    gControl->responded = true;
    return static_cast<int>(n);
}

STATUS usbTgtStringDescriptor(const char* text, uint16_t length, uint8_t* buffer, uint16_t* actLen) {
    uint8_t d[254];
    // Cut at 126 characters, because the length byte must hold 2 + 2 * n: 126 gives 254. A null
    // text gives the bare two-byte header.
    size_t n = std::min<size_t>(text ? std::strlen(text) : 0, 126);
    d[0] = static_cast<uint8_t>(2 + 2 * n);
    d[1] = USB_DESCR_STRING;
    for (size_t i = 0; i < n; ++i) {
        // Each byte becomes one 16-bit unit with a zero high byte. "USB" gives length 8: two
        // header bytes and three pairs.
        d[2 + 2 * i] = static_cast<uint8_t>(text[i]);
        d[3 + 2 * i] = 0;
    }
    *actLen = std::min<uint16_t>(length, d[0]);
    // A short buffer gets the front part, while byte 0 still tells the full length.
    std::memcpy(buffer, d, *actLen);
    return OK;
}

STATUS usbTgtControlStatusSend(USB_TARG_CHANNEL f) {
    Lock l(gLock);
    if (!gControl || gControl->func != f) return ERROR;
    gControl->responded = true;
    return OK;
}

// ---- pipes and transfers -------------------------------------------------------------------

STATUS usbTgtCreatePipe(USB_TARG_CHANNEL f, const USB_ENDPOINT_DESCR* endpoint, uint16_t, uint16_t, uint16_t,
                        USB_TARG_PIPE* pipe) {
    if (!endpoint || !pipe) return ERROR;
    Lock l(gLock);
    const Endpoint* e = endpointOf(endpoint->endpointAddress);
    // The address must be the composed one. The registered descriptor carries it once the device
    // is connected; a copy taken earlier may hold an address that now belongs to another function.
    if (!gTcd.connected || !e || e->func != f) return ERROR;
    auto* p = new usb_tgt_pipe;
    p->func = f;
    p->address = e->address;
    p->type = e->attributes & 3;
    p->maxPacket = gTcd.speed == USB_SPEED_FULL ? e->maxPacketFull : e->maxPacketHigh;
    // A pipe opened again replaces the old one (which ends).
    for (usb_tgt_pipe* old : gPipes)
        if (old->address == p->address) old->alive = false;
    gPipes.erase(std::remove_if(gPipes.begin(), gPipes.end(), [](usb_tgt_pipe* x) { return !x->alive; }), gPipes.end());
    gPipes.push_back(p);
    *pipe = p;
    return OK;
}

STATUS usbTgtDeletePipe(USB_TARG_PIPE p) {
    if (!p) return ERROR;
    std::vector<USB_ERP*> cancelled;
    {
        Lock l(gLock);
        // The pipe may be in gPipes, in gDropped, or in neither if a reset or disconnect has ended
        // it; removing it from both covers each case.
        gPipes.erase(std::remove(gPipes.begin(), gPipes.end(), p), gPipes.end());
        gDropped.erase(std::remove(gDropped.begin(), gDropped.end(), p), gDropped.end());
        for (USB_ERP* e : p->queue) {
            e->pipe = nullptr;
            cancelled.push_back(e);
        }
        p->queue.clear();
        gChanged.notify_all();
    }
    // The cancel callbacks run before the pipe is freed and on the caller's thread. After the
    // return the handle must not be used again.
    complete(cancelled, USBTGT_ERP_CANCELED);
    delete p;
    return OK;
}

STATUS usbTgtSubmitErp(USB_TARG_PIPE p, USB_ERP* erp) {
    // A null buffer is allowed for a transfer of length 0, which stands for a zero-length packet.
    if (!p || !erp || (erp->bfrLen && !erp->pBfr)) return ERROR;
    {
        Lock l(gLock);
        // A transfer can be in one queue at a time. Its pipe field must therefore be null before
        // the first submission; the stack clears it again on completion or cancelling.
        if (!p->alive || erp->pipe) return ERROR;
        // Cleared on each submission, so a driver can reuse a finished transfer straight from its
        // callback.
        erp->actLen = 0;
        erp->result = USBTGT_ERP_SUCCESS;
        erp->pipe = p;
        p->queue.push_back(erp);
    }
    // Wakes a host request that is waiting in waitForErp for this endpoint.
    gChanged.notify_all();
    return OK;
}

STATUS usbTgtCancelErp(USB_TARG_PIPE p, USB_ERP* erp) {
    if (!p || !erp) return ERROR;
    {
        Lock l(gLock);
        auto it = std::find(p->queue.begin(), p->queue.end(), erp);
        // No longer queued: it has completed or been cancelled already, so its callback has run or
        // is about to.
        if (it == p->queue.end()) return ERROR;
        p->queue.erase(it);
        erp->pipe = nullptr;
    }
    // The callback runs on the calling thread before this function returns, so the caller must not
    // hold a lock that the callback takes.
    complete({erp}, USBTGT_ERP_CANCELED);
    gChanged.notify_all();
    return OK;
}

STATUS usbTgtSetPipeStatus(USB_TARG_PIPE p, int halted) {
    if (!p) return ERROR;
    {
        Lock l(gLock);
        if (!p->alive) return ERROR;
        p->halted = halted != 0;
    }
    gChanged.notify_all();
    return OK;
}

int usbTgtGetPipeStatus(USB_TARG_PIPE p) {
    if (!p) return -1;
    Lock l(gLock);
    // -1 for an ended pipe tells a driver that it has to open the endpoint again, which differs
    // from a halt (1) that can be cleared.
    return p->alive ? (p->halted ? 1 : 0) : -1;
}

uint8_t usbTgtPipeAddress(USB_TARG_PIPE p) { return p ? p->address : 0; }

// ---- the controller ---------------------------------------------------------------------------

STATUS usbTgtTcdAdd(const char* name, int unit, uint32_t regBase) {
    int core = regBase == USB_CORE0_BASE ? 0 : regBase == USB_CORE1_BASE ? 1 : -1;
    if (!name || core < 0) return ERROR;
    // Made before taking gLock, because kernel calls stay outside it. The price is that it has to
    // be deleted again when a controller already exists.
    SEM_ID inbox = semCCreate(SEM_Q_FIFO, 0);
    if (!inbox) return ERROR;
    Lock l(gLock);
    if (gTcd.exists) {
        l.unlock();
        semDelete(inbox);
        return ERROR;
    }
    gTcd.exists = true;
    gTcd.name = name;
    gTcd.unit = unit;
    gTcd.core = core;
    gTcd.inbox = inbox;
    return OK;
}

bool usbTgtTcdExists(const char* name, int unit) {
    Lock l(gLock);
    return gTcd.exists && name && gTcd.name == name && gTcd.unit == unit;
}

int usbTgtTcdTask(int) {
    int core;
    {
        Lock l(gLock);
        // A second task would break the rule that items run one at a time, on which gControl and
        // the order of transactions rest.
        if (!gTcd.exists || gTcd.taskRunning) return -1;
        gTcd.taskRunning = true;
        core = gTcd.core;
    }
    // The bus may have the device connected already (the run bit set before the task).
    usbstack::busReplug(core);
    for (;;) {
        SEM_ID inbox;
        {
            Lock l(gLock);
            inbox = gTcd.inbox;
        }
        if (semTake(inbox, WAIT_FOREVER) != OK) return -1;
        // Empties the queue before taking the semaphore again. Leftover counts then lead to a pass
        // that finds the queue empty and goes back to waiting.
        for (;;) {
            std::shared_ptr<Item> item;
            {
                Lock l(gLock);
                if (gTcd.queue.empty()) break;
                item = gTcd.queue.front();
                gTcd.queue.pop_front();
            }
            // Run without the lock, since the item calls into the drivers. The local shared
            // pointer keeps the item alive meanwhile.
            run(*item);
        }
    }
}

STATUS usbTgtTcdIdentitySet(const char* name, int unit, const USBTGT_IDENTITY* identity) {
    if (!identity) return ERROR;
    Lock l(gLock);
    if (!gTcd.exists || !name || gTcd.name != name || gTcd.unit != unit) return ERROR;
    gTcd.identity = *identity;
    // The caller's arrays may be full to the last byte; ending them here keeps later string reads
    // inside the arrays. The new identity shows when the host next reads the descriptors.
    gTcd.identity.manufacturer[sizeof gTcd.identity.manufacturer - 1] = '\0';
    gTcd.identity.product[sizeof gTcd.identity.product - 1] = '\0';
    gTcd.identity.serialNumber[sizeof gTcd.identity.serialNumber - 1] = '\0';
    return OK;
}

STATUS usbTgtTcdIdentityGet(const char* name, int unit, USBTGT_IDENTITY* identity) {
    if (!identity) return ERROR;
    Lock l(gLock);
    if (!gTcd.exists || !name || gTcd.name != name || gTcd.unit != unit) return ERROR;
    *identity = gTcd.identity;
    return OK;
}

void usbTgtConfigAttributesSet(uint8_t attributes, uint8_t maxPower) {
    Lock l(gLock);
    // The configuration headers pick these up at the next connect, while a device GET_STATUS reads
    // the attributes at once.
    gTcd.attributes = attributes;
    gTcd.maxPower = maxPower;
}

int usbTgtTcdSpeed() {
    Lock l(gLock);
    // 0 means that there is no speed yet: either not connected, or connected and not reset by the
    // host.
    return gTcd.enabled ? gTcd.speed : 0;
}

bool usbTgtTcdConfigured() {
    Lock l(gLock);
    return gTcd.connected && gTcd.configuration != 0;
}

void usbTgtReset() {
    Lock l(gLock);
    // What the stack held is kept, not freed: a driver may still hold its handles.
    for (usb_tgt_pipe* p : gPipes) p->alive = false;
    // No callbacks run here. Transfers still queued stay with their dropped pipe and are cancelled
    // when the driver deletes it.
    gDropped.insert(gDropped.end(), gPipes.begin(), gPipes.end());
    gPipes.clear();
    gRetired.insert(gRetired.end(), gFuncs.begin(), gFuncs.end());
    gFuncs.clear();
    gControl = nullptr;
    gTcd = Controller{};
}
