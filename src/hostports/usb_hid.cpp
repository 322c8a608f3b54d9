/*
 * Exchanges fixed-size HID reports with a USB host: received payload goes byte by byte to USBRx,
 * and replies are cut into reports and sent back. The stack's callbacks set up and remove the
 * pipes, while transfer completions just post a message. The instance's task then handles the
 * received report and restarts the OUT transfer, or frees semHidReportFree for the next reply
 * report. Replies enter through Tx_usbHid_SendReport, which usrUsbTgtHidInit installs once the
 * function is registered. gListLock keeps an instance from being destroyed while a reply is copied
 * into it.
 */
#include "hostports/usb_hid.h"

#include <msgQLib.h>
#include <taskLib.h>

#include <usb/usb_tgt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hostports/host_ports.h"
#include "hostports/transmit.h"
#include "hostports/usb_hid_common.h"
#include "hostports/usb_keyboard.h"
#include "runtime/debug_log.h"
#include "settings/ram_para.h"

// The HID descriptor below takes its length from sizeof this array, and descriptorGet serves the
// same bytes, so the announced and the delivered length stay equal.
const uint8_t usbTgtHidReportDescriptor[93] = {
    0x06, 0x00, 0xff, 0x09, 0x00, 0xa1, 0x01, 0x85, 0x01, 0x15, 0x80, 0x25, 0x7f, 0x75, 0x08, 0x09,
    0x00, 0x95, 0x3f, 0x81, 0x02, 0x09, 0x00, 0x95, 0x3f, 0x91, 0x02, 0xc0, 0x05, 0x01, 0x09, 0x06,
    0xa1, 0x01, 0x85, 0x02, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
    0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x03, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08,
    0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x03, 0x95, 0x06, 0x75, 0x08,
    0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};

const USR_USBTGT_HID_CONFIG usrUsbTgtHidConfigTable[1] = {
    {"/usbTgt", "usbTgtHid", 1, "MFG:WRS;CMD:PS,BDC,D4;MDL:Emulator USB;CLS:PRINTER;DES:WRS Emulator USB;"},
};

// Binary and created full: usbTgtHid_CreateTxReport takes it before a report, and hidTask gives it
// back when the IN transfer is over. It is shared by the instances and outlives
// usrUsbTgtHidUnInit.
SEM_ID semHidReportFree;
int gUsbTgtHidInited;
int pHidSendingReport;

namespace {

enum : uint32_t { EV_RESTART = 1, EV_IN_DONE = 6, EV_OUT_DONE = 7 };
constexpr int kMaxInstances = 4;

#pragma pack(push, 1)
// Packed because these structures go to the host as raw descriptor bytes, where padding would
// shift the fields. The instance's table points into this block, so it must stay in place while
// the function is registered.
struct HidDescriptors {
    USB_INTERFACE_DESCR iface{9, USB_DESCR_INTERFACE, 0, 0, 2, 3, 0, 0, 0};
    USB_HID_DESCR hid{9, USB_DESCR_HID, 0x0111, 0, 1, USB_DESCR_REPORT, sizeof usbTgtHidReportDescriptor};
    // Bit 7 of the address is the direction: 0x01 is endpoint 1 OUT, 0x81 is endpoint 1 IN.
    USB_ENDPOINT_DESCR out{7, USB_DESCR_ENDPOINT, 0x01, USB_ATTR_INTERRUPT, 64, 1};
    USB_ENDPOINT_DESCR in{7, USB_DESCR_ENDPOINT, 0x81, USB_ATTR_INTERRUPT, 64, 1};
};
#pragma pack(pop)

// Two 32-bit fields, 8 bytes: the message size given to msgQCreate in usbTgtHidInit must follow a
// change here.
struct HidMsg {
    uint32_t instance;
    uint32_t event;
};

}  // namespace

struct usbTgtHidInst {
    int index = 0;
    USB_TARG_CHANNEL channel = nullptr;
    HidDescriptors d;
    // Four descriptors are entered; the fifth slot stays null and ends the list.
    USB_DESCR_HDR* table[5] = {};
    USB_HID_PIPES p;
    uint8_t inBuf[USB_HID_REPORT_SIZE] = {};
    uint8_t outBuf[USB_HID_REPORT_SIZE] = {};
    MSG_Q_ID queue = nullptr;
    TASK_ID task = TASK_ID_ERROR;
    SEM_ID sem = nullptr;   // given when an IN report was taken
    bool active = false;
};

namespace {

usbTgtHidInst* gInstances[kMaxInstances];
int gInstanceCount;
SEM_ID gListLock;
// Counts the host's connections (detach, bus reset): a reply begun on one connection
// never goes on into the next.
unsigned gConnection;

// Called from transfer completions, so it must not block: with NO_WAIT a full queue loses the
// event instead of holding up the caller.
void post(usbTgtHidInst* h, uint32_t event) {
    HidMsg m{static_cast<uint32_t>(h->index), event};
    msgQSend(h->queue, reinterpret_cast<const char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL);
}

// The pending flag is cleared before the message is posted, because hidTask acts on the event only
// if it finds the flag clear. A cancelled or halted transfer leaves the instance active; other
// errors make it inactive.
void completion(USB_ERP* erp, bool in) {
    auto* h = static_cast<usbTgtHidInst*>(erp->userPtr);
    (in ? h->p.inPending : h->p.outPending) = false;
    if (erp->result != USBTGT_ERP_SUCCESS && erp->result != USBTGT_ERP_CANCELED && erp->result != USBTGT_ERP_HALTED)
        h->active = false;
    post(h, in ? EV_IN_DONE : EV_OUT_DONE);
}

void inDone(USB_ERP* erp) { completion(erp, true); }
void outDone(USB_ERP* erp) { completion(erp, false); }

bool startOut(usbTgtHidInst* h) { return usbHidStartOut(&h->p, h->outBuf, USB_HID_REPORT_SIZE, h, outDone); }

// A report that cannot be started halts the IN endpoint.
bool startIn(usbTgtHidInst* h) {
    if (usbHidStartIn(&h->p, h->inBuf, USB_HID_REPORT_SIZE, h, inDone)) return true;
    if (h->p.in) {
        usbTgtSetPipeStatus(h->p.in, 1);
        h->p.inHalted = true;
    }
    return false;
}

void clearState(usbTgtHidInst* h) {
    h->p.inPending = h->p.outPending = false;
    h->p.inHalted = h->p.outHalted = false;
    h->active = false;
}

// A received report: ID 1 and a count that fits in what arrived.
int rxReport(const uint8_t* report, uint32_t received) {
    // The length test comes first so that received - 2 below cannot wrap. With 8 bytes received, a
    // count of 6 is accepted, and a count of 10 is dropped because only 6 payload bytes arrived.
    if (received < 2 || report[0] != 1) return 0;
    uint32_t count = report[1];
    if (count > USB_HID_REPORT_SIZE - 2 || count > received - 2) {
        DebugWndMsg(2, "usbTgtHid: report with %u payload bytes dropped\n", count);
        return 0;
    }
    Send_HIDCommand_To_CmdPrc(report + 2, static_cast<int>(count));
    return 1;
}

// Runs once per instance and does the work that the completions hand over, so commands are
// processed in this task and not in the stack's callback.
int hidTask(long index, long) {
    usbTgtHidInst* h = gInstances[index];
    HidMsg m;
    for (;;) {
        if (msgQReceive(h->queue, reinterpret_cast<char*>(&m), sizeof m, WAIT_FOREVER) != static_cast<ssize_t>(sizeof m))
            continue;
        switch (m.event) {
        case EV_IN_DONE:
            // A flag that is set again means a newer report is already under way; its own
            // completion will free the semaphores.
            if (!h->p.inPending) {
                semGive(h->sem);
                semGive(semHidReportFree);
            }
            break;
        case EV_OUT_DONE:
            if (!h->p.outPending) {
                // Only a report that arrived: a cancelled transfer holds nothing new.
                if (h->p.outErp.result == USBTGT_ERP_SUCCESS) rxReport(h->outBuf, h->p.outErp.actLen);
                // Restarted only after rxReport has returned, since the next transfer writes into
                // the same outBuf.
                startOut(h);
            }
            break;
        case EV_RESTART:
            usbHidCancelIn(&h->p);
            usbHidCancelOut(&h->p);
            startOut(h);
            startIn(h);
            break;
        default: break;
        }
    }
}

// ---- callbacks of the stack ---------------------------------------------------------------

STATUS mngmt(void* param, USB_TARG_CHANNEL channel, uint16_t code, void*) {
    auto* h = static_cast<usbTgtHidInst*>(param);
    switch (code) {
    case USBTGT_NOTIFY_ATTACH:
        h->channel = channel;
        clearState(h);
        break;
    // The buffers stay with the instance until it is destroyed: the next attach uses
    // them again.
    case USBTGT_NOTIFY_DETACH:
        // Counted before the pipes go, so a sender that wakes during their removal already sees
        // the new connection and stops.
        ++gConnection;
        usbHidPipesDelete(&h->p);
        break;
    // The connection count stays as it is: the same host is still attached, it has only left the
    // configuration.
    case USBTGT_NOTIFY_UNCONFIGURE: usbHidPipesDelete(&h->p); break;
    case USBTGT_NOTIFY_BUS_RESET:
        ++gConnection;
        clearState(h);
        usbHidPipesDelete(&h->p);
        break;
    default: break;   // suspend and resume
    }
    return OK;
}

STATUS configurationSet(void* param, USB_TARG_CHANNEL channel, uint8_t configuration) {
    auto* h = static_cast<usbTgtHidInst*>(param);
    if (usbHidPipesConfigure(&h->p, channel, configuration, &h->d.in, &h->d.out, h->d.iface.interfaceNumber,
                             h->outBuf, USB_HID_REPORT_SIZE, h, outDone) != OK) {
        DebugWndMsg(4, "usbTgtHid: configuration %u failed\n", configuration);
        return ERROR;
    }
    // Configuration 0 is USB's unconfigured state, so selecting it makes the instance inactive.
    h->active = configuration != 0;
    return OK;
}

STATUS descriptorGet(void*, USB_TARG_CHANNEL, uint8_t, uint8_t type, uint8_t, uint16_t, uint16_t length,
                     uint8_t* buffer, uint16_t* actLen) {
    return usbHidReportDescriptor(type, usbTgtHidReportDescriptor, sizeof usbTgtHidReportDescriptor, length, buffer,
                                  actLen);
}

STATUS classRequest(void* param, USB_TARG_CHANNEL channel, uint8_t requestType, uint8_t request, uint16_t,
                    uint16_t, uint16_t length) {
    auto* h = static_cast<usbTgtHidInst*>(param);
    // The direction matters: HID's GET_IDLE is also request 2 but runs from device to host, and
    // must not make the instance inactive.
    if (request == 2 && !(requestType & USB_RT_DEV_TO_HOST)) h->active = false;
    return usbHidClassRequest(&h->p, channel, requestType, request, length, usrUsbTgtHidConfigTable[0].deviceId,
                              USB_HID_REPORT_SIZE);
}

STATUS featureSet(void* p, USB_TARG_CHANNEL, uint8_t, uint16_t f, uint16_t i) {
    return usbHidHaltFeature(&static_cast<usbTgtHidInst*>(p)->p, f, i, true);
}
STATUS featureClear(void* p, USB_TARG_CHANNEL, uint8_t, uint16_t f, uint16_t i) {
    return usbHidHaltFeature(&static_cast<usbTgtHidInst*>(p)->p, f, i, false);
}

// Filled by position: featureClear stands before featureSet, and the null slots are callbacks this
// function does not supply.
const USB_TARG_CALLBACK_TABLE gUsbTgtHidCallbackTable = {
    mngmt, featureClear, featureSet, nullptr, configurationSet, descriptorGet, nullptr, nullptr, classRequest,
};

// Also takes a half-built instance, hence the test of each handle. The function is unregistered
// first, while the queue its callbacks post to still exists, and the task goes before the queue it
// waits on. The caller clears the slot in gInstances.
void destroy(usbTgtHidInst* h) {
    if (h->channel) usbTgtFuncUnRegister(h->channel);
    usbHidPipesDelete(&h->p);
    if (h->task != TASK_ID_ERROR) taskDelete(h->task);
    if (h->queue) msgQDelete(h->queue);
    if (h->sem) semDelete(h->sem);
    delete h;
}

}  // namespace

// Adds instances up to the limit of kMaxInstances; reaching it is no error. With 3 present and 2
// requested, one is added and the result is 0. On failure, instances added earlier remain, and
// usrUsbTgtHidInit removes them through usrUsbTgtHidUnInit.
int usbTgtHidInit(int instances) {
    if (!semHidReportFree) semHidReportFree = semBCreate(SEM_Q_FIFO, SEM_FULL);
    if (!gListLock) gListLock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (!semHidReportFree || !gListLock) return -1;
    for (int i = 0; i < instances && gInstanceCount < kMaxInstances; ++i) {
        auto* h = new usbTgtHidInst;
        h->index = gInstanceCount;
        h->table[0] = reinterpret_cast<USB_DESCR_HDR*>(&h->d.iface);
        h->table[1] = reinterpret_cast<USB_DESCR_HDR*>(&h->d.hid);
        h->table[2] = reinterpret_cast<USB_DESCR_HDR*>(&h->d.out);
        h->table[3] = reinterpret_cast<USB_DESCR_HDR*>(&h->d.in);
        h->queue = msgQCreate(100, 8, MSG_Q_FIFO);
        h->sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        // Entered before the task is spawned, because hidTask looks its instance up here as soon
        // as it runs.
        gInstances[h->index] = h;
        char name[16];
        std::snprintf(name, sizeof name, "tUsbHidTx%d", h->index);
        if (h->queue && h->sem)
            h->task = taskSpawn(name, 11, 0, 8192, reinterpret_cast<FUNCPTR>(hidTask), h->index, 0);
        const USR_USBTGT_HID_CONFIG& c = usrUsbTgtHidConfigTable[0];
        USBTGT_FUNC_INFO info{c.functionName, c.targetName, 0, c.configuration, h->table, h->table, h->table,
                              &gUsbTgtHidCallbackTable, h};
        if (h->task != TASK_ID_ERROR) h->channel = usbTgtFuncRegister(&info);
        if (!h->channel) {
            gInstances[h->index] = nullptr;
            destroy(h);
            return -1;
        }
        semTake(gListLock, WAIT_FOREVER);
        // Raised only after registration has succeeded, so a failed attempt leaves its index free
        // for the next one.
        ++gInstanceCount;
        semGive(gListLock);
    }
    return 0;
}

// A repeated call returns 0 without registering anything twice. The send hook is installed last,
// when there is an instance to send through.
int usrUsbTgtHidInit() {
    if (gUsbTgtHidInited) return 0;
    if (usbTgtHidInit(1) != 0) {
        usrUsbTgtHidUnInit();
        return -1;
    }
    gHostTxServices.usbHidSendReport = Tx_usbHid_SendReport;
    gUsbTgtHidInited = 1;
    return 0;
}

// Holds the lock throughout, so a sender walking gInstances finishes before the instances go. The
// semaphores are kept for a later usbTgtHidInit, and empty slots are skipped, so it also cleans up
// after a failed start.
void usrUsbTgtHidUnInit() {
    if (gListLock) semTake(gListLock, WAIT_FOREVER);
    gUsbTgtHidInited = 0;
    for (int i = 0; i < kMaxInstances; ++i)
        if (gInstances[i]) {
            destroy(gInstances[i]);
            gInstances[i] = nullptr;
        }
    gInstanceCount = 0;
    if (gListLock) semGive(gListLock);
}

// Cuts the reply into reports of at most USB_HID_REPORT_SIZE - 2 payload bytes and waits for the
// previous report before sending the next. If the report size is 64, 150 bytes go out as 62, 62
// and 26. Returns 0 when all were started or there was nothing to do, -1 when the rest was
// dropped.
int usbTgtHid_CreateTxReport(int length, const uint8_t* data) {
    if (!gUsbTgtHidInited || length <= 0 || !data) return 0;
    pHidSendingReport = 1;
    int result = 0;
    const unsigned connection = gConnection;
    for (int off = 0; off < length;) {
        // A successful take is not undone here: once a transfer has started, hidTask gives the
        // semaphore back. After a timeout it is not held, so this path gives nothing back.
        if (semTake(semHidReportFree, USB_HID_TX_WAIT_TICKS) != OK) {
            // The host has not taken the last report: it has stopped polling.
            semTake(gListLock, WAIT_FOREVER);
            for (usbTgtHidInst* h : gInstances)
                if (h) usbHidCancelIn(&h->p);
            semGive(gListLock);
            DebugWndMsg(2, "usbTgtHid: the host takes no reports, %d bytes dropped\n", length - off);
            result = -1;
            break;
        }
        if (gConnection != connection) {   // the host that asked has gone
            semGive(semHidReportFree);
            result = -1;
            break;
        }
        // Zeroed for each report, since the full size is sent even when the last piece is short;
        // byte 1 tells the host how much of it counts.
        uint8_t report[USB_HID_REPORT_SIZE] = {};
        int n = std::min(length - off, USB_HID_REPORT_SIZE - 2);
        report[0] = 1;
        report[1] = static_cast<uint8_t>(n);
        std::memcpy(report + 2, data + off, static_cast<size_t>(n));
        off += n;
        int started = 0;
        semTake(gListLock, WAIT_FOREVER);
        for (int i = 0; i < kMaxInstances; ++i) {
            usbTgtHidInst* h = gInstances[i];
            // No IN pipe means the host has not configured this instance.
            if (!h || !h->p.in) continue;
            std::memcpy(h->inBuf, report, sizeof report);
            started += startIn(h) ? 1 : 0;
        }
        semGive(gListLock);
        if (started == 0) {   // no host has the function configured
            // Without a started transfer no completion will come, so the semaphore must be given
            // back here or the next reply would wait for the full timeout.
            semGive(semHidReportFree);
            result = -1;
            break;
        }
    }
    pHidSendingReport = 0;
    return result;
}

// Both paths run under one USB transmit permission, so it must be released after them. The result
// is the requested length even if reports were dropped.
int Tx_usbHid_SendReport(int length, const uint8_t* data, uint8_t kind) {
    GetUSBTxPermission();
    if (gRamPara.protocol.hidInStatus) usbTgtHid_CreateTxReport(length, data);
    if (kind == TX_KIND_SYSTEM && gRamPara.protocol.keyboardInStatus) usbTgtKbd_CreateReport(length, data);
    AllowUSBTx();
    return length;
}

void Send_HIDCommand_To_CmdPrc(const uint8_t* data, int length) {
    for (int i = 0; i < length; ++i) USBRx(data[i]);
}

// Takes no length: the buffer must hold a full USB_HID_REPORT_SIZE bytes, because the count in it
// is checked against that size.
int usbTgtHidRxData(const uint8_t* report) { return report ? rxReport(report, USB_HID_REPORT_SIZE) : 0; }

int usbTgtHid_SendingReport() { return pHidSendingReport; }
