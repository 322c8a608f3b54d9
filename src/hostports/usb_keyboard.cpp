/*
 * Types text on the USB host as 8-byte keyboard reports. A text passes from usbTgtKbd_CreateReport
 * through usbTgtKbdSend, which turns each character into key reports by the loaded layout or, if
 * that is empty, by the built-in US tables. usbTgtKbdIntInErpReport submits the reports one at a
 * time, and the completion callbacks post to the instance's task, which releases the next report
 * and keeps the OUT transfer running. OUT reports bring the LED byte that decides whether Num Lock
 * must be pressed, and bus notifications switch typing on and off. usbTgtKbdInit has to succeed
 * before usbTgtKbd_CreateReport types anything.
 */
#include "hostports/usb_keyboard.h"

#include <msgQLib.h>
#include <taskLib.h>

#include <usb/usb_tgt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hostports/kbd_layout.h"
#include "hostports/usb_hid_common.h"
#include "runtime/debug_log.h"

// The built-in US layout by key usage 0-57: unshifted and shifted.
const uint8_t pUSKeyMapTableOriginal[58] = {
    0,    0,    0,    0,    'a',  'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p',
    'q',  'r',  's',  't',  'u',  'v', 'w', 'x', 'y', 'z', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
    '\n', 0x1B, '\b', '\t', ' ',  '-', '=', '[', ']', '\\', 0,  ';', '\'', '`', ',', '.', '/', 0,
};
// The index is the key usage, the same as in the unshifted table: usage 31 is '2' there and '@'
// here. '~' stands at 50 and 53, and the forward search takes 50.
const uint8_t pUSKeyMapTableShift[58] = {
    0,    0,    0,    0,    'A',  'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q',  'R',  'S',  'T',  'U',  'V', 'W', 'X', 'Y', 'Z', '!', '@', '#', '$', '%', '^', '&', '*', '(', ')',
    '\n', 0x1B, '\b', '\t', ' ',  '_', '+', '{', '}', '|', '~', ':', '"', '~', '<', '>', '?', 0,
};

// The USB HID boot keyboard report descriptor: eight modifier bits, a constant byte,
// five LED bits and three padding bits, six key codes 0-101.
const uint8_t usbTgtKbdReportDescriptor[63] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};

const USR_USBTGT_KBD_CONFIG usrUsbTgtKbdConfigTable[1] = {{"/usbTgt", "usbTgtKbd", 1, ""}};

// Held while a text is typed and while instances are destroyed, so neither happens in the middle
// of the other.
SEM_ID gUsbTgtKbdListSem;
// Binary, and shared by all instances: taken before a report is submitted and given back once its
// transfer has ended.
SEM_ID USBTxSem;
int gUsbTgtKbdInited;
uint16_t uMngmtCode;
// First byte of the last OUT report from the host; bit 0 is Num Lock. All instances write the same
// variable.
uint8_t gUsbTgtKbdLedState;
int iSendingReport;

namespace {

enum : uint32_t { EV_RESTART = 1, EV_IN_DONE = 6, EV_OUT_DONE = 7 };
constexpr int kMaxInstances = 4;
constexpr int kOutBytes = 512;
constexpr uint8_t kNumLock = 0x53;
constexpr uint8_t kLeftShift = 0x02;

#pragma pack(push, 1)
// Packed because USB descriptors are byte layouts without padding. Class 3, subclass 1, protocol 1
// declares a boot keyboard, and the 8-byte endpoints hold one whole input report.
struct KbdDescriptors {
    USB_INTERFACE_DESCR iface{9, USB_DESCR_INTERFACE, 0, 0, 2, 3, 1, 1, 0};
    USB_HID_DESCR hid{9, USB_DESCR_HID, 0x0111, 0, 1, USB_DESCR_REPORT, sizeof usbTgtKbdReportDescriptor};
    USB_ENDPOINT_DESCR out{7, USB_DESCR_ENDPOINT, 0x01, USB_ATTR_INTERRUPT, 8, 1};
    USB_ENDPOINT_DESCR in{7, USB_DESCR_ENDPOINT, 0x81, USB_ATTR_INTERRUPT, 8, 1};
};
#pragma pack(pop)

// Two 32-bit fields, 8 bytes: the message size given to msgQCreate must match, and kbdTask ignores
// a message of another size.
struct KbdMsg {
    uint32_t instance;
    uint32_t event;
};

// The bus as typing needs it: reset seen, not suspended, not detached or unconfigured.
bool gEnumerated = false, gSuspended = false;

}  // namespace

// One keyboard function. The transfers use inBuf and outBuf after the call that started them has
// returned, so the buffers live here and not on a stack. A null channel or queue, or
// TASK_ID_ERROR, marks a part that was not made, which destroy relies on.
struct usbTgtKbdInst {
    int index = 0;
    USB_TARG_CHANNEL channel = nullptr;
    KbdDescriptors d;
    USB_DESCR_HDR* table[5] = {};
    USB_HID_PIPES p;
    uint8_t inBuf[8] = {};
    uint8_t outBuf[kOutBytes] = {};
    MSG_Q_ID queue = nullptr;
    TASK_ID task = TASK_ID_ERROR;
};

namespace {

usbTgtKbdInst* gInstances[kMaxInstances];

// Called from the completion callbacks, so it must not block: hence NO_WAIT.
void post(usbTgtKbdInst* k, uint32_t event) {
    KbdMsg m{static_cast<uint32_t>(k->index), event};
    msgQSend(k->queue, reinterpret_cast<const char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL);
}

void inDone(USB_ERP* erp) {
    auto* k = static_cast<usbTgtKbdInst*>(erp->userPtr);
    // Cleared before the post, since the task gives USBTxSem only if it finds the flag clear;
    // posted first, the message could be handled too early and the semaphore not given.
    k->p.inPending = false;
    post(k, EV_IN_DONE);
}

void outDone(USB_ERP* erp) {
    auto* k = static_cast<usbTgtKbdInst*>(erp->userPtr);
    k->p.outPending = false;
    post(k, EV_OUT_DONE);
}

bool startOut(usbTgtKbdInst* k) { return usbHidStartOut(&k->p, k->outBuf, kOutBytes, k, outDone); }

// Handles the completions of one instance outside the stack's callbacks. It reads its slot and
// queue as soon as it runs, so both must be set before the task is spawned.
int kbdTask(long index, long) {
    usbTgtKbdInst* k = gInstances[index];
    KbdMsg m;
    for (;;) {
        if (msgQReceive(k->queue, reinterpret_cast<char*>(&m), sizeof m, WAIT_FOREVER) != static_cast<ssize_t>(sizeof m))
            continue;
        switch (m.event) {
        case EV_IN_DONE:
            // This give lets the next report go out. It is skipped if another IN transfer is
            // already pending.
            if (!k->p.inPending) semGive(USBTxSem);
            break;
        case EV_OUT_DONE:
            if (!k->p.outPending) {
                // The LED byte is read before the buffer is handed to the next transfer. A failed
                // or cancelled transfer brings no data but is still restarted, which does nothing
                // once the pipe is gone.
                if (k->p.outErp.result == USBTGT_ERP_SUCCESS && k->p.outErp.actLen >= 1) usbTgtKbdRxData(k, k->outBuf);
                startOut(k);
            }
            break;
        case EV_RESTART:
            usbHidCancelIn(&k->p);
            usbHidCancelOut(&k->p);
            startOut(k);
            break;
        default: break;
        }
    }
}

// ---- callbacks of the stack ------------------------------------------------------------------

STATUS mngmt(void* param, USB_TARG_CHANNEL channel, uint16_t code, void*) {
    auto* k = static_cast<usbTgtKbdInst*>(param);
    uMngmtCode = code;
    switch (code) {
    case USBTGT_NOTIFY_ATTACH: k->channel = channel; break;
    case USBTGT_NOTIFY_DETACH:
        // Cleared before the pipes go, so a sender that is waiting sees typing disallowed and
        // gives up.
        gEnumerated = false;
        k->d.out.endpointAddress = 0x01;
        k->d.in.endpointAddress = 0x81;
        usbHidPipesDelete(&k->p);
        break;
    case USBTGT_NOTIFY_UNCONFIGURE:
        gEnumerated = false;
        usbHidPipesDelete(&k->p);
        break;
    case USBTGT_NOTIFY_BUS_RESET:
        // Typing counts as allowed from here on, although the pipes are gone until a configuration
        // is selected; until then usbHidStartIn finds no pipe and the report is refused.
        gEnumerated = true;
        gSuspended = false;
        usbHidPipesDelete(&k->p);
        break;
    case USBTGT_NOTIFY_SUSPEND:
        // A report in flight is taken back; its completion lets a waiting sender go on
        // (and give up, typing being paused).
        gSuspended = true;
        usbHidCancelIn(&k->p);
        break;
    case USBTGT_NOTIFY_RESUME: gSuspended = false; break;
    default: break;
    }
    return OK;
}

STATUS configurationSet(void* param, USB_TARG_CHANNEL channel, uint8_t configuration) {
    auto* k = static_cast<usbTgtKbdInst*>(param);
    return usbHidPipesConfigure(&k->p, channel, configuration, &k->d.in, &k->d.out, k->d.iface.interfaceNumber,
                                k->outBuf, kOutBytes, k, outDone);
}

STATUS descriptorGet(void*, USB_TARG_CHANNEL, uint8_t, uint8_t type, uint8_t index, uint16_t, uint16_t length,
                     uint8_t* buffer, uint16_t* actLen) {
    if (type == USB_DESCR_REPORT)
        return usbHidReportDescriptor(type, usbTgtKbdReportDescriptor, sizeof usbTgtKbdReportDescriptor, length,
                                      buffer, actLen);
    static const char* const kStrings[] = {"Quenlaris Systems Inc.", "Tesselume", "012345678901", "Keyboard",
                                           "Keyboard"};
    // Indices 1 to 5 map to entries 0 to 4, so index 3 answers "012345678901". Index 0 and
    // anything above 5 are refused.
    if (type == USB_DESCR_STRING && index >= 1 && index <= 5)
        return usbTgtStringDescriptor(kStrings[index - 1], length, buffer, actLen);
    return ERROR;
}

STATUS classRequest(void* param, USB_TARG_CHANNEL channel, uint8_t requestType, uint8_t request, uint16_t,
                    uint16_t, uint16_t length) {
    return usbHidClassRequest(&static_cast<usbTgtKbdInst*>(param)->p, channel, requestType, request, length,
                              usrUsbTgtKbdConfigTable[0].deviceId, kOutBytes);
}

STATUS featureSet(void* p, USB_TARG_CHANNEL, uint8_t, uint16_t f, uint16_t i) {
    return usbHidHaltFeature(&static_cast<usbTgtKbdInst*>(p)->p, f, i, true);
}
STATUS featureClear(void* p, USB_TARG_CHANNEL, uint8_t, uint16_t f, uint16_t i) {
    return usbHidHaltFeature(&static_cast<usbTgtKbdInst*>(p)->p, f, i, false);
}

// Entries are matched by position, and clear comes before set. Those two have the same signature,
// so swapping them would compile and invert the halt flags.
const USB_TARG_CALLBACK_TABLE gUsbTgtKbdCallbackTable = {
    mngmt, featureClear, featureSet, nullptr, configurationSet, descriptorGet, nullptr, nullptr, classRequest,
};

// Takes down an instance, even a half-built one. Unregistering comes first so that the stack stops
// calling with this pointer. The queue outlives the pipes because cancelled transfers still post
// to it, and it outlives the task because the task waits on it.
void destroy(usbTgtKbdInst* k) {
    if (k->channel) usbTgtFuncUnRegister(k->channel);
    usbHidPipesDelete(&k->p);
    if (k->task != TASK_ID_ERROR) taskDelete(k->task);
    if (k->queue) msgQDelete(k->queue);
    delete k;
}

// Sends a report and its key-up. 0 or -1.
int pressAndRelease(usbTgtKbdInst* k, const uint8_t report[8]) {
    // All zeros releases the modifiers as well as the keys. It also separates repeats: "aa" goes
    // out as usage 4, zeros, usage 4, zeros, and without the zeros the host would see one held
    // key.
    static const uint8_t keyUp[8] = {};
    if (usbTgtKbdIntInErpReport(k, report, 8) != 0) return -1;
    return usbTgtKbdIntInErpReport(k, keyUp, 8);
}

}  // namespace

// The wait loops read this again on each pass, so a detach or suspend ends a wait before its time
// limit.
int usbTgtKbdTypingAllowed() { return gEnumerated && !gSuspended ? 1 : 0; }

// Submits one report once the previous one has finished. 0 means the transfer was started, not
// that the host has read it. The two waits are separate because the callback clears inPending
// first and the task gives the semaphore later; each has its own limit of USB_KBD_TX_WAIT_TICKS.
int usbTgtKbdIntInErpReport(usbTgtKbdInst* k, const uint8_t* report, int length) {
    if (!k || !report || length != 8) return -1;
    // The host takes one report at a time; wait for the previous one while typing is
    // possible.
    for (int waited = 0; k->p.inPending; ++waited) {
        if (!usbTgtKbdTypingAllowed() || waited >= USB_KBD_TX_WAIT_TICKS) {
            // Takes back the report the host did not fetch; its completion then clears inPending
            // and has the task give the semaphore.
            usbHidCancelIn(&k->p);
            return -1;
        }
        taskDelay(1);
    }
    // The one-tick timeout turns the take into a poll, so the bus state is checked between
    // attempts.
    for (int waited = 0; semTake(USBTxSem, 1) != OK; ++waited)
        if (!usbTgtKbdTypingAllowed() || waited >= USB_KBD_TX_WAIT_TICKS) return -1;
    // Copied only now, because the previous transfer was using inBuf until it ended. The caller's
    // report may be a local that is gone before the host polls.
    std::memcpy(k->inBuf, report, 8);
    if (!usbTgtKbdTypingAllowed() || !usbHidStartIn(&k->p, k->inBuf, 8, k, inDone)) {
        // Nothing was started, so no completion will give the semaphore back; without this the
        // next sender would wait out its limit.
        semGive(USBTxSem);
        return -1;
    }
    return 0;
}

int usbTgtKbdSendNumLock(usbTgtKbdInst* k) {
    const uint8_t report[8] = {0, 0, kNumLock, 0, 0, 0, 0, 0};
    return pressAndRelease(k, report);
}

// Types one character by the US tables. The unshifted table is searched first, so a character in
// both, such as a space, goes without Shift. 'a' is found at 4 and sent as 00 00 04; 'A' is found
// at 4 in the shifted table and sent as 02 00 04.
int usbTgtKbdSendDefaultReport(usbTgtKbdInst* k, uint8_t character) {
    // Zero fills the unused table entries and would otherwise match usage 0.
    if (character == 0) return 0;
    uint8_t report[8] = {};
    for (int i = 0; i < 58; ++i)
        if (pUSKeyMapTableOriginal[i] == character) {
            report[2] = static_cast<uint8_t>(i);
            return pressAndRelease(k, report);
        }
    report[0] = kLeftShift;
    for (int i = 0; i < 58; ++i)
        if (pUSKeyMapTableShift[i] == character) {
            report[2] = static_cast<uint8_t>(i);
            break;
        }
    return pressAndRelease(k, report);
}

// Types one character by the loaded layout: 1 when sent, 0 when the layout lacks it, -1 when a
// report was refused. The callers hold the layout lock, since the nodes are walked while reports
// wait for the host.
int SendScanCodeReports(uint8_t character, usbTgtKbdInst* k) {
    // Read once, so an LED report that arrives after our own Num Lock press does not change the
    // decision halfway through the character.
    uint8_t leds = gUsbTgtKbdLedState;
    const KBD_CHAR_NODE* c = KBDLayout_Find(character);
    if (!c) return 0;
    bool numLockPressed = false;
    for (const KBD_REPORT_NODE* n = c->first; n; n = n->next) {
        const KBD_REPORT& r = n->report;
        // Alt codes are entered on the keypad, which gives digits only with Num Lock on. The flag
        // limits this to one press per character, as a second would switch it off again.
        if (r.altCode && !(leds & 1) && !numLockPressed) {
            if (usbTgtKbdSendNumLock(k) != 0) return -1;
            numLockPressed = true;
        }
        uint8_t report[8] = {r.modifier, 0, 0, 0, 0, 0, 0, 0};
        if (!r.altCode) {
            std::memcpy(report + 2, r.keys, 6);
            if (usbTgtKbdIntInErpReport(k, report, 8) != 0) return -1;
        } else {
            // The modifier (Alt) stays held over the keypad digits.
            for (uint8_t key : r.keys) {
                // Empty slots are skipped. With modifier 04 and keys 59 5A, the reports are 04/59,
                // 04/00, 04/5A, 04/00, and the all-zero report after the loop releases Alt, which
                // completes the code on the host.
                if (!key) continue;
                report[2] = key;
                if (usbTgtKbdIntInErpReport(k, report, 8) != 0) return -1;
                report[2] = 0;
                if (usbTgtKbdIntInErpReport(k, report, 8) != 0) return -1;
            }
        }
        static const uint8_t keyUp[8] = {};
        if (usbTgtKbdIntInErpReport(k, keyUp, 8) != 0) return -1;
    }
    // Num Lock back as the host had it.
    if (numLockPressed && usbTgtKbdSendNumLock(k) != 0) return -1;
    return 1;
}

int usbTgtKbdSend(usbTgtKbdInst* k, const char* text) {
    if (!k || !text) return -1;
    size_t n = std::strlen(text);
    if (n > USB_KBD_MAX_TEXT) {
        DebugWndMsg(2, "usbTgtKbd: a text of %d characters is not typed\n", static_cast<int>(n));
        return -1;
    }
    // Held for the whole text, so the choice between layout and US tables made below stays valid
    // for each character and SendScanCodeReports can walk the nodes.
    KBDLayout_Lock();
    bool layout = KBDLayout_GetCharCount() > 0;
    int result = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t ch = static_cast<uint8_t>(text[i]);
        // A report the host did not take (it stopped polling, the bus was suspended, the
        // device detached) ends the text: the rest would wait for each key in turn.
        if ((layout ? SendScanCodeReports(ch, k) : usbTgtKbdSendDefaultReport(k, ch)) < 0) {
            result = -1;
            break;
        }
    }
    KBDLayout_Unlock();
    return result;
}

void usbTgtKbd_CreateReport(int length, const uint8_t* data) {
    if (!gUsbTgtKbdInited || !usbTgtKbdTypingAllowed() || !data || length <= 0) return;
    if (length > USB_KBD_MAX_TEXT) {
        DebugWndMsg(2, "usbTgtKbd: a text of %d characters is not typed\n", length);
        return;
    }
    // The data has a length but no terminator, while usbTgtKbdSend uses strlen. A zero byte within
    // the data therefore ends the text: five bytes "ab", 0, "cd" type only "ab".
    char text[USB_KBD_MAX_TEXT + 1];
    std::memcpy(text, data, static_cast<size_t>(length));
    text[length] = '\0';
    // Keeps two texts from mixing their keys. If usbTgtKbdUnInit ran during this wait, the slots
    // are null and the loop types nothing.
    semTake(gUsbTgtKbdListSem, WAIT_FOREVER);
    iSendingReport = 1;
    for (usbTgtKbdInst* k : gInstances)
        if (k) usbTgtKbdSend(k, text);
    iSendingReport = 0;
    semGive(gUsbTgtKbdListSem);
}

void usbTgtKbdRxData(usbTgtKbdInst*, const uint8_t* data) {
    if (data) gUsbTgtKbdLedState = data[0];
}

int usbTgtKbd_SendingReport() { return iSendingReport; }

int usbTgtKbdInit(int count) {
    // A second call changes nothing, even with a different count.
    if (gUsbTgtKbdInited) return 0;
    // Created once and kept: usbTgtKbdUnInit leaves both semaphores in place, and a later init
    // uses them again.
    if (!gUsbTgtKbdListSem) gUsbTgtKbdListSem = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (!USBTxSem) USBTxSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    if (!gUsbTgtKbdListSem || !USBTxSem) return -1;
    for (int i = 0; i < count && i < kMaxInstances; ++i) {
        auto* k = new usbTgtKbdInst;
        k->index = i;
        k->d.hid.countryCode = 0;
        k->table[0] = reinterpret_cast<USB_DESCR_HDR*>(&k->d.iface);
        k->table[1] = reinterpret_cast<USB_DESCR_HDR*>(&k->d.hid);
        k->table[2] = reinterpret_cast<USB_DESCR_HDR*>(&k->d.out);
        k->table[3] = reinterpret_cast<USB_DESCR_HDR*>(&k->d.in);
        k->queue = msgQCreate(100, 8, MSG_Q_FIFO);
        // Stored before the spawn because kbdTask looks itself up here, and before any failure so
        // that usbTgtKbdUnInit finds the instance.
        gInstances[i] = k;
        if (k->queue) k->task = taskSpawn("tUsbKbdTx", 11, 0, 30000, reinterpret_cast<FUNCPTR>(kbdTask), i, 0);
        const USR_USBTGT_KBD_CONFIG& c = usrUsbTgtKbdConfigTable[0];
        USBTGT_FUNC_INFO info{c.functionName, c.targetName, 0, c.configuration, k->table, k->table, k->table,
                              &gUsbTgtKbdCallbackTable, k};
        if (k->task != TASK_ID_ERROR) k->channel = usbTgtFuncRegister(&info);
        // One test covers the steps above: without a queue no task is spawned, and without a task
        // nothing is registered. usbTgtKbdUnInit then destroys this instance and those made before
        // it.
        if (!k->channel) {
            usbTgtKbdUnInit();
            return -1;
        }
    }
    gUsbTgtKbdLedState = 0;
    gUsbTgtKbdInited = 1;
    return 0;
}

int usbTgtKbdUnInit() {
    // Waits for a text being typed to end before the instances are deleted. The check for null
    // covers a call before any init.
    if (gUsbTgtKbdListSem) semTake(gUsbTgtKbdListSem, WAIT_FOREVER);
    gUsbTgtKbdInited = 0;
    for (usbTgtKbdInst*& k : gInstances)
        if (k) {
            destroy(k);
            k = nullptr;
        }
    if (gUsbTgtKbdListSem) semGive(gUsbTgtKbdListSem);
    return 0;
}

// ---- shell tools ----------------------------------------------------------------------------------

namespace {

// taskDelay counts ticks, so this is three seconds at 1000 ticks per second.
void afterThreeSeconds() { taskDelay(3000); }

}  // namespace

int usbTgtKbdTestReport() {
    afterThreeSeconds();
    // Usages 4 to 39 are 36 keys: a to z, then 1 to 9 and 0 on a US layout. A refused key does not
    // stop the rest.
    for (usbTgtKbdInst* k : gInstances)
        for (uint8_t usage = 4; k && usage <= 39; ++usage) {
            const uint8_t report[8] = {0, 0, usage, 0, 0, 0, 0, 0};
            pressAndRelease(k, report);
        }
    return 0;
}

int usbTgtTest(const char* text) {
    if (!text) return -1;
    afterThreeSeconds();
    // Takes the normal path, so the length limit and the bus checks apply; 0 is returned even if
    // nothing was typed.
    usbTgtKbd_CreateReport(static_cast<int>(std::strlen(text)), reinterpret_cast<const uint8_t*>(text));
    return 0;
}

int usbTgtTestKeyboardLayout() {
    afterThreeSeconds();
    // SendScanCodeReports needs the lock held. With no layout loaded the inner loop has nothing to
    // walk.
    KBDLayout_Lock();
    for (usbTgtKbdInst* k : gInstances)
        for (const KBD_CHAR_NODE* c = gLayout ? gLayout->chars.first : nullptr; k && c; c = c->next)
            SendScanCodeReports(c->character, k);
    KBDLayout_Unlock();
    return 0;
}

int usbTgtKeyTest() {
    afterThreeSeconds();
    // One press toggles the host's Num Lock; the new state comes back as an LED report through
    // usbTgtKbdRxData.
    for (usbTgtKbdInst* k : gInstances)
        if (k) usbTgtKbdSendNumLock(k);
    return 0;
}

// Prints the loaded layout under its lock and returns the number of characters, 0 without a
// layout. All six key slots of a report are printed, empty ones included.
int print_list() {
    KBDLayout_Lock();
    int i = 0;
    for (const KBD_CHAR_NODE* c = gLayout ? gLayout->chars.first : nullptr; c; c = c->next, ++i) {
        DebugWndMsg(0x80000001, "Char[%d] %x\n\r", i, c->character);
        for (const KBD_REPORT_NODE* r = c->first; r; r = r->next) {
            DebugWndMsg(0x80000001, "\tModifer: %x\n\r", r->report.modifier);
            for (int k = 0; k < 6; ++k) DebugWndMsg(0x80000001, "\tScanCode[%d]: %x\n\r", k, r->report.keys[k]);
        }
    }
    KBDLayout_Unlock();
    return i;
}

int usbTgt_printKbdLayout() { return print_list(); }

int usbTgtKbdVersion() {
    DebugWndMsg(0x80000001, "Usb Keyboard Version: %s", "v2");
    return 0;
}
