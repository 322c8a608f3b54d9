/*
 * Offers the USB host a CDC ACM serial port and joins it to the tty devices /tyCo/1 and up. For
 * output, the tty calls the startup routine, which starts or wakes a transmit task; that task
 * pulls characters from the tty and sends them as bulk-IN transfers, or keeps them in the
 * channel's holding buffer while the host cannot take them. For input, a bulk-OUT transfer stays
 * posted, and its completion feeds the tty and posts the next one. The stack's callbacks create
 * and delete the pipes and set the port state, which together decide whether sending is possible.
 * A function and its channel point at each other, and the function's inLock keeps the transmit,
 * flush and polled paths from using the one bulk-IN transfer together.
 */
#include "hostports/usb_serial.h"

#include <fcntl.h>
#include <ioLib.h>
#include <semLib.h>
#include <taskLib.h>
#include <tyLib.h>
#include <unistd.h>

#include <vx/io.h>
#include <vx/shell.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostports/usb_config.h"
#include "runtime/debug_log.h"
#include "settings/boot_params.h"

int usbTgtSerMaxCount = 1;
const char* usbTgtSerFuncName = "usbTgtSer";
const char* usbTgtSerTargetName = "/usbTgt";
int usbTgtSerTargetUnit = 0;
int usbTgtSerConfigNum = 1;
int usbTgtSerDefualtBaudrate = 115200;
int usbTgtSerTxPriority = 10;
// Capacity of a holding buffer. It is read when a channel is allocated and again on each hold(),
// so it must keep its value once a channel exists.
int usbTgtSerDummyBfrSize = 8192;
// Governs what polled output and outDone() do for the console channel; the transmit task holds
// unsent output whatever this says.
int usbTgtSerDummyBufferEnable = 0;
int usbTgtSerRedirectMsgEnable = 0;
int usbTgtSerSysConNum = 0;
// While this is 0 the transmit tasks hold their output even if the host is ready. Polled output
// and the early flush do not look at it.
int gAppInited = 0;
USB_TARG_PIPE g_AcmPipeHandle[3];

namespace {

// Size of inBuf and outBuf, and so the largest length that sendTransfer() may be given.
constexpr int kBulkBytes = 4096;
constexpr uint32_t kRxPart = 256;   // half the tty's 512-byte input buffer
constexpr int kTxStepBytes = 8192;
// Functions use indexes 0 to 2 but channels use tty numbers 0 to 3, hence the arrays of
// kMaxChannels + 1.
constexpr int kMaxChannels = 3;
constexpr int kStatusError = 71;   // request not supported
constexpr int kModeError = 5;
enum Pipe { INT_IN = 0, BULK_IN = 1, BULK_OUT = 2 };
enum : uint8_t { SET_LINE_CODING = 0x20, GET_LINE_CODING = 0x21, SET_CONTROL_LINE_STATE = 0x22 };

#pragma pack(push, 1)
// The function's descriptors: association, communication interface with its class
// descriptors and notification endpoint, data interface with its bulk pair.
struct SerDescriptors {
    // Groups interfaces 0 and 1 so that the host treats them as one function; the interface
    // numbers in comm, callManagement, unionFd and data must agree with it.
    USB_INTERFACE_ASSOC_DESCR iad{8, USB_DESCR_INTERFACE_ASSOCIATION, 0, 2, 0x02, 0x02, 0x01, 0};
    USB_INTERFACE_DESCR comm{9, USB_DESCR_INTERFACE, 0, 0, 1, 0x02, 0x02, 0x01, 4};
    uint8_t header[5] = {5, USB_DESCR_CS_INTERFACE, 0x00, 0x10, 0x01};
    uint8_t callManagement[5] = {5, USB_DESCR_CS_INTERFACE, 0x01, 0x00, 1};
    // Capability 0x02 announces the line coding and control line state requests, which
    // classRequest() answers.
    uint8_t acm[4] = {4, USB_DESCR_CS_INTERFACE, 0x02, 0x02};
    uint8_t unionFd[5] = {5, USB_DESCR_CS_INTERFACE, 0x06, 0, 1};
    USB_ENDPOINT_DESCR notify{7, USB_DESCR_ENDPOINT, 0x82, USB_ATTR_INTERRUPT, 8, 0x10};
    USB_INTERFACE_DESCR data{9, USB_DESCR_INTERFACE, 1, 0, 2, 0x0A, 0x00, 0x00, 5};
    // High speed uses 512-byte bulk packets and full speed 64; the endpoint addresses are the same
    // in both pairs.
    USB_ENDPOINT_DESCR bulkInHs{7, USB_DESCR_ENDPOINT, 0x81, USB_ATTR_BULK, 512, 0};
    USB_ENDPOINT_DESCR bulkOutHs{7, USB_DESCR_ENDPOINT, 0x01, USB_ATTR_BULK, 512, 0};
    USB_ENDPOINT_DESCR bulkInFs{7, USB_DESCR_ENDPOINT, 0x81, USB_ATTR_BULK, 64, 0};
    USB_ENDPOINT_DESCR bulkOutFs{7, USB_DESCR_ENDPOINT, 0x01, USB_ATTR_BULK, 64, 0};
};
#pragma pack(pop)

USB_DESCR_HDR* hdr(void* p) { return static_cast<USB_DESCR_HDR*>(p); }

}  // namespace

// One serial function. The stack gets its address as the callback parameter and the transfers
// carry it as userPtr, while hs, fs and ss point into its own d, so an instance must not be copied
// or moved.
struct usbTgtSerFunc {
    USB_TARG_CHANNEL channel = nullptr;
    uint8_t configuration = 0;
    uint8_t altSetting[2] = {};
    SerDescriptors d;
    USB_DESCR_HDR* hs[12] = {};
    USB_DESCR_HDR* fs[12] = {};
    USB_DESCR_HDR* ss[12] = {};
    USB_TARG_PIPE pipe[3] = {};
    // Indexed by Pipe, like pipe[].
    bool inUse[3] = {}, bfrValid[3] = {}, halted[3] = {};
    uint8_t inBuf[kBulkBytes] = {};
    uint8_t outBuf[kBulkBytes] = {};
    // Bytes 0 to 3 hold the rate, low byte first (0x0001C200 is 115,200), then come stop bits,
    // parity and data bits.
    uint8_t lineCoding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};   // 115,200 baud 8N1
    uint16_t controlLineState = 0;
    // The requests live here because a posted transfer outlasts the call that submitted it.
    USB_ERP inErp{}, outErp{};
    SEM_ID inDone = nullptr;   // given when a bulk-IN transfer completes
    SEM_ID inLock = nullptr;   // one bulk-IN transfer at a time (transmit task, polled output)
    USBTGT_SER_CHAN* chan = nullptr;
};

namespace {

// usbTgtSerInit() pairs gFuncs[i] with gChannels[i + 1], so function 0 is /tyCo/1.
usbTgtSerFunc* gFuncs[kMaxChannels];
USBTGT_SER_CHAN* gChannels[kMaxChannels + 1];
// Raised while flushTask() edits a holding buffer; txStep() waits for it to drop before it touches
// its own.
bool gFlushBusy = false;

bool isConsole(const USBTGT_SER_CHAN* c) {
    // The answer is the same for every channel, since it rests on bit 0 of the console setting
    // alone. An untouched 0 counts as console.
    uint8_t tty = 0;
    BPM_GetConsoleTTY(&tty);
    (void)c;
    return !(tty & 1);   // the port does not belong to the application
}

// ---- pipes -----------------------------------------------------------------------------------

void deletePipes(usbTgtSerFunc* f) {
    for (int i = 0; i < 3; ++i) {
        USB_TARG_PIPE p = f->pipe[i];
        // The pointer goes before the pipe does, so that a completion run by the deletion finds no
        // pipe and startOut() submits nothing on it.
        f->pipe[i] = nullptr;
        g_AcmPipeHandle[i] = nullptr;
        f->inUse[i] = false;
        f->halted[i] = false;
        if (p) usbTgtDeletePipe(p);
    }
}

void outDone(USB_ERP* erp);
int flushTask(long channel, long);
bool active(const USBTGT_SER_CHAN* c);

void startOut(usbTgtSerFunc* f) {
    if (!f->pipe[BULK_OUT]) return;
    // Offers the whole buffer, so one completion may carry up to 4,096 bytes. inUse then tells
    // configurationSet() whether the stack accepted the transfer.
    f->outErp = USB_ERP{f, f->outBuf, kBulkBytes, 0, outDone, 0, nullptr};
    f->inUse[BULK_OUT] = usbTgtSubmitErp(f->pipe[BULK_OUT], &f->outErp) == OK;
}

// Received data goes to the tty byte by byte.
void outDone(USB_ERP* erp) {
    auto* f = static_cast<usbTgtSerFunc*>(erp->userPtr);
    f->inUse[BULK_OUT] = false;
    // A cancelled or halted transfer may already have brought bytes; they are handed on as well,
    // so that a cancel by usbTgtSerPollInput() does not lose them.
    if (erp->result == USBTGT_ERP_SUCCESS || erp->result == USBTGT_ERP_CANCELED || erp->result == USBTGT_ERP_HALTED) {
        USBTGT_SER_CHAN* c = f->chan;
        // Early output of the console goes first when the host speaks on the port.
        if (c && usbTgtSerDummyBufferEnable && c->channel == usbTgtSerSysConNum && !active(c) && !gFlushBusy)
            taskSpawn("tUsbSerTxFlush", usbTgtSerTxPriority, 0, 8192, reinterpret_cast<FUNCPTR>(flushTask), c->channel, 0);
        // One by one, a part of the transfer at a time with the task lock held, so that
        // a reader above this task takes each part whole instead of one wake-up per byte;
        // a part never holds more than the tty's input buffer.
        if (c && c->putRcvChar)
            for (uint32_t i = 0; i < erp->actLen;) {
                // A transfer of 600 bytes is handed over as 256, 256 and 88, with the task lock
                // released between the parts.
                uint32_t end = std::min<uint32_t>(erp->actLen, i + kRxPart);
                taskLock();
                for (; i < end; ++i) c->putRcvChar(c->putRcvArg, static_cast<int>(f->outBuf[i]));
                taskUnlock();
            }
    }
    // After a cancel nothing is posted here, because the polled read that cancelled wants the pipe
    // for its own transfer and calls startOut() when done.
    if (erp->result == USBTGT_ERP_SUCCESS) startOut(f);
}

void inDone(USB_ERP* erp) {
    auto* f = static_cast<usbTgtSerFunc*>(erp->userPtr);
    // Gives the semaphore whatever the result; sendTransfer() reads the outcome from inErp.
    f->inUse[BULK_IN] = false;
    semGive(f->inDone);
}

bool active(const USBTGT_SER_CHAN* c) {
    // portState is 2 from creation and after a bus reset or resume, so it does not prove a
    // connection by itself; the pipe exists after a configuration.
    return c->portState == 2 && c->func && c->func->pipe[BULK_IN] && !c->func->halted[BULK_IN];
}

// One bulk-IN transfer of n bytes; waits for the host to take it, at most
// USB_SER_TX_WAIT_TICKS. The number of bytes the host took.
int sendTransfer(usbTgtSerFunc* f, const uint8_t* data, int n) {
    if (!f->pipe[BULK_IN]) return 0;
    std::memcpy(f->inBuf, data, static_cast<size_t>(n));
    // Drops a completion left over from an earlier transfer that had timed out; otherwise the wait
    // below would end before the host took this data.
    semTake(f->inDone, NO_WAIT);
    f->inErp = USB_ERP{f, f->inBuf, static_cast<uint32_t>(n), 0, inDone, 0, nullptr};
    // Set before the submit because the completion may run before the submit returns, and its
    // false must be the last write.
    f->inUse[BULK_IN] = true;
    if (usbTgtSubmitErp(f->pipe[BULK_IN], &f->inErp) != OK) {
        f->inUse[BULK_IN] = false;
        return 0;
    }
    if (semTake(f->inDone, USB_SER_TX_WAIT_TICKS) != OK) {
        // The host stopped taking data: take the transfer back.
        if (f->pipe[BULK_IN]) usbTgtCancelErp(f->pipe[BULK_IN], &f->inErp);
        // Takes the completion given by the cancel. One that comes later is dropped at the start
        // of the next transfer.
        semTake(f->inDone, NO_WAIT);
    }
    // After a cancel actLen is what counts: if 1,024 of 4,096 bytes had gone, 1,024 is returned
    // and the caller keeps the other 3,072.
    int took = static_cast<int>(f->inErp.actLen);
    return f->inErp.result == USBTGT_ERP_SUCCESS ? n : took;
}

// Sends data in transfers of `chunk` bytes; a transfer of exactly 4,096 bytes is ended
// by a zero-length one. The number of bytes sent; short of n when a transfer failed.
int sendAll(usbTgtSerFunc* f, const uint8_t* data, int n, int chunk, bool pauseBetween) {
    int sent = 0;
    while (sent < n) {
        // With chunk 4,096, a text of 10,000 bytes goes as 4,096, 4,096 and 1,808, and the first
        // two are each followed by an empty transfer.
        int k = std::min(chunk, n - sent);
        // The lock is taken for each chunk, not for the whole text, so polled output can get in
        // between. The empty transfer stays under the same lock to keep it right behind its data.
        semTake(f->inLock, WAIT_FOREVER);
        int took = sendTransfer(f, data + sent, k);
        // 4,096 is a multiple of the packet size, so the last packet is full and the host could
        // not tell that the transfer has ended without an empty one.
        if (took == k && k == kBulkBytes) sendTransfer(f, data, 0);
        semGive(f->inLock);
        sent += took;
        // A short transfer means the host stopped. Going on would skip the untaken bytes, so the
        // count goes back and the caller keeps the rest.
        if (took < k) break;
        if (pauseBetween && sent < n) taskDelay(1);
    }
    return sent;
}

void hold(USBTGT_SER_CHAN* c, const uint8_t* data, int n) {
    // Bytes beyond the free room are dropped and what is already held stays: with 8,000 of 8,192
    // bytes used, 500 new ones leave 192 kept and 308 lost.
    int room = usbTgtSerDummyBfrSize - c->holdingCount;
    int k = std::min(room, n);
    if (k > 0) {
        std::memcpy(c->holding + c->holdingCount, data, static_cast<size_t>(k));
        c->holdingCount += k;
    }
}

int transferSize(const USBTGT_SER_CHAN* c) {
    // Of these sizes only 4,096 makes sendAll() add an empty transfer, so the 512- and 64-byte
    // chunks go without one.
    if (isConsole(c)) return kBulkBytes;
    return BPM_GetDevCapsFullSpeed() ? 512 : 64;
}

// One transmit step: takes what the tty holds, then sends the held output and the new
// bytes when the host can take them, or holds them. Returns true when output waits.
bool txStep(USBTGT_SER_CHAN* c, uint8_t* fresh) {
    // The tty is emptied even when the host cannot take data, so its writers are not blocked by an
    // absent host; the bytes move to the holding buffer instead. The loop ends when getTxChar
    // stops returning OK, which the default callback does at once.
    int n = 0;
    char ch;
    while (n < kTxStepBytes && c->getTxChar && c->getTxChar(c->getTxArg, &ch) == OK) fresh[n++] = static_cast<uint8_t>(ch);
    if (n == 0 && c->holdingCount == 0) return false;
    usbTgtSerFunc* f = c->func;
    if (active(c) && gAppInited) {
        while (gFlushBusy) taskDelay(1);
        int chunk = transferSize(c);
        // Held output is older than the fresh bytes and must leave first, or the host would see
        // the text out of order.
        if (c->holdingCount) {
            int sent = sendAll(f, c->holding, c->holdingCount, chunk, true);
            // Closes the gap left by the sent part: with 5,000 held and 4,096 sent, the remaining
            // 904 move to the front.
            std::memmove(c->holding, c->holding + sent, static_cast<size_t>(c->holdingCount - sent));
            c->holdingCount -= sent;
            if (c->holdingCount) {   // the host stopped: the new bytes wait behind the old
                hold(c, fresh, n);
                return true;
            }
        }
        int sent = sendAll(f, fresh, n, chunk, false);
        // What the host did not take waits for the next chance.
        if (sent < n) hold(c, fresh + sent, n - sent);
        return c->holdingCount > 0;
    }
    // No host or no application yet: keep the bytes for a later step.
    hold(c, fresh, n);
    return c->holdingCount > 0;
}

// One binary semaphore per channel, created with the channel. Several wakes before the task gets
// to run count as one, which is enough because a step takes up to kTxStepBytes and the task steps
// again while output waits or is woken.
SEM_ID gWake[kMaxChannels + 1];

void wake(USBTGT_SER_CHAN* c) {
    // A null channel or a missing semaphore is ignored, so callers may pass empty entries of
    // gChannels.
    if (c && c->channel >= 0 && c->channel <= kMaxChannels && gWake[c->channel]) semGive(gWake[c->channel]);
}

int txTask(long channel, long) {
    USBTGT_SER_CHAN* c = gChannels[channel];
    // Kept off the task's 16,384-byte stack, with a row per channel because the transmit tasks of
    // several channels can run at the same time.
    static uint8_t fresh[kMaxChannels + 1][kTxStepBytes];
    while (!c->closing) {
        bool waiting = txStep(c, fresh[channel]);
        // Decides how to wait. With output held and a ready host the step is retried after a tick;
        // with output held and no host the task looks again after 100 ticks at the latest; with
        // nothing held it sleeps until woken.
        bool sendable = waiting && active(c) && gAppInited;
        // Held output that the host cannot take yet waits for a wake-up (resume,
        // configuration, the application start, new output); otherwise a tick's pause.
        if (sendable) taskDelay(1);
        else semTake(gWake[channel], waiting ? 100 : WAIT_FOREVER);
    }
    c->txTaskId = 0;
    return 0;
}

int flushTask(long channel, long) {
    USBTGT_SER_CHAN* c = gChannels[channel];
    // Sends one transfer of held output, at most 4,096 bytes, without asking for gAppInited, so
    // console text can leave before the application starts. What is not taken moves to the front
    // of the buffer.
    gFlushBusy = true;
    if (c->func && c->holdingCount) {
        semTake(c->func->inLock, WAIT_FOREVER);
        int took = sendTransfer(c->func, c->holding, std::min(c->holdingCount, kBulkBytes));
        semGive(c->func->inLock);
        std::memmove(c->holding, c->holding + took, static_cast<size_t>(c->holdingCount - took));
        c->holdingCount -= took;
    }
    gFlushBusy = false;
    return 0;
}

// ---- callbacks of the stack -----------------------------------------------------------------

void restoreEndpoints(usbTgtSerFunc* f) {
    // Puts back the addresses that SerDescriptors starts with, so the next attach begins from them
    // whatever was written through the descriptor tables.
    f->d.notify.endpointAddress = 0x82;
    f->d.bulkInHs.endpointAddress = f->d.bulkInFs.endpointAddress = 0x81;
    f->d.bulkOutHs.endpointAddress = f->d.bulkOutFs.endpointAddress = 0x01;
}

STATUS mngmt(void* param, USB_TARG_CHANNEL channel, uint16_t code, void*) {
    auto* f = static_cast<usbTgtSerFunc*>(param);
    switch (code) {
    case USBTGT_NOTIFY_ATTACH:
        f->channel = channel;
        for (bool& b : f->inUse) b = false;
        break;
    case USBTGT_NOTIFY_DETACH:
        restoreEndpoints(f);
        deletePipes(f);
        f->configuration = 0;
        break;
    case USBTGT_NOTIFY_UNCONFIGURE:
        // portState is left alone; the missing bulk-IN pipe is what makes active() false.
        deletePipes(f);
        f->configuration = 0;
        break;
    case USBTGT_NOTIFY_BUS_RESET:
        f->altSetting[0] = f->altSetting[1] = 0;
        f->configuration = 0;
        deletePipes(f);
        // The port counts as awake again, but sending still waits until configurationSet() has
        // created the pipes.
        if (f->chan) f->chan->portState = 2;
        break;
    case USBTGT_NOTIFY_SUSPEND:
        // Cleared before the cancel, so that the transmit task woken by it finds the port inactive
        // and holds the rest instead of trying again.
        if (f->chan) f->chan->portState = 0;
        // A transfer in flight is taken back; its bytes wait in the holding buffer.
        if (f->pipe[BULK_IN] && f->inUse[BULK_IN]) usbTgtCancelErp(f->pipe[BULK_IN], &f->inErp);
        break;
    case USBTGT_NOTIFY_RESUME:
        if (f->chan) {
            // The bulk-OUT transfer was not cancelled by the suspend, so only the transmit task
            // needs a push.
            f->chan->portState = 2;
            wake(f->chan);
        }
        break;
    default: break;
    }
    return OK;
}

STATUS configurationSet(void* param, USB_TARG_CHANNEL channel, uint8_t configuration) {
    auto* f = static_cast<usbTgtSerFunc*>(param);
    // There is one configuration; 0 takes the function back to unconfigured, with its pipes
    // deleted.
    if (configuration > 1) return ERROR;
    deletePipes(f);
    f->configuration = configuration;
    if (configuration == 0) return OK;
    // The order must match the Pipe enum, because i indexes both this list and f->pipe.
    const USB_ENDPOINT_DESCR* eps[3] = {&f->d.notify, &f->d.bulkInHs, &f->d.bulkOutHs};
    for (int i = 0; i < 3; ++i) {
        if (usbTgtCreatePipe(channel, eps[i], configuration, i == INT_IN ? f->d.comm.interfaceNumber : f->d.data.interfaceNumber,
                             0, &f->pipe[i]) != OK) {
            // Pipes already created are removed, so a failure does not leave a half-built set.
            deletePipes(f);
            return ERROR;
        }
        g_AcmPipeHandle[i] = f->pipe[i];
    }
    startOut(f);
    // Reception keeps itself going from one completion to the next, so without this first transfer
    // it would not start; the configuration is refused instead.
    if (!f->inUse[BULK_OUT]) {
        deletePipes(f);
        return ERROR;
    }
    // Output held before the configuration can go now.
    if (f->chan) wake(f->chan);
    return OK;
}

STATUS configurationGet(void* param, USB_TARG_CHANNEL, uint8_t* configuration) {
    *configuration = static_cast<usbTgtSerFunc*>(param)->configuration;
    return OK;
}

STATUS interfaceGet(void* param, USB_TARG_CHANNEL, uint16_t index, uint8_t* alt) {
    auto* f = static_cast<usbTgtSerFunc*>(param);
    *alt = f->altSetting[index == f->d.data.interfaceNumber ? 1 : 0];
    return OK;
}

STATUS interfaceSet(void* param, USB_TARG_CHANNEL, uint16_t index, uint8_t alt) {
    auto* f = static_cast<usbTgtSerFunc*>(param);
    // Both interfaces have just the setting 0.
    if (alt != 0) return ERROR;
    f->altSetting[index == f->d.data.interfaceNumber ? 1 : 0] = alt;
    return OK;
}

int pipeIndexOf(usbTgtSerFunc* f, uint16_t endpoint) {
    // The address includes the direction bit, so 0x81 finds BULK_IN and 0x01 finds BULK_OUT. -1
    // when no existing pipe matches.
    for (int i = 0; i < 3; ++i)
        if (f->pipe[i] && usbTgtPipeAddress(f->pipe[i]) == (endpoint & 0xFF)) return i;
    return -1;
}

STATUS featureClear(void* param, USB_TARG_CHANNEL, uint8_t, uint16_t feature, uint16_t index) {
    auto* f = static_cast<usbTgtSerFunc*>(param);
    int i = pipeIndexOf(f, index);
    // i must be checked before it is used as an index, since it is -1 for an unknown endpoint.
    if (feature != USB_FSEL_ENDPOINT_HALT || i < 0) return ERROR;
    f->halted[i] = false;
    usbTgtSetPipeStatus(f->pipe[i], 0);
    // A halted bulk-IN pipe made the transmit task hold its output; it may send again now.
    if (f->chan) wake(f->chan);
    return OK;
}

STATUS featureSet(void* param, USB_TARG_CHANNEL, uint8_t, uint16_t feature, uint16_t index) {
    auto* f = static_cast<usbTgtSerFunc*>(param);
    int i = pipeIndexOf(f, index);
    if (feature != USB_FSEL_ENDPOINT_HALT || i < 0) return ERROR;
    // For BULK_IN this makes active() false, so new output is held until the host clears the halt.
    f->halted[i] = true;
    usbTgtSetPipeStatus(f->pipe[i], 1);
    return OK;
}

STATUS descriptorGet(void*, USB_TARG_CHANNEL, uint8_t, uint8_t type, uint8_t index, uint16_t, uint16_t length,
                     uint8_t* buffer, uint16_t* actLen) {
    // Handles strings only. Indexes 4 and 5 are the ones named by the comm and data interface
    // descriptors, so the numbers must be changed together.
    if (type != USB_DESCR_STRING) return ERROR;
    char text[300];
    switch (index) {
    case 1: return usbTgtStringDescriptor(gOemUsbDesc.manufacturer, length, buffer, actLen);
    case 2: return usbTgtStringDescriptor(gOemUsbDesc.product, length, buffer, actLen);
    case 3: return usbTgtStringDescriptor(gOemUsbDesc.serialNumber, length, buffer, actLen);
    case 4:
        std::snprintf(text, sizeof text, "%s %s", gOemUsbDesc.manufacturer, "CDC Device Interface");
        return usbTgtStringDescriptor(text, length, buffer, actLen);
    case 5:
        std::snprintf(text, sizeof text, "%s %s", gOemUsbDesc.manufacturer, "CDC Device Data Interface");
        return usbTgtStringDescriptor(text, length, buffer, actLen);
    default: return ERROR;
    }
}

STATUS classRequest(void* param, USB_TARG_CHANNEL channel, uint8_t requestType, uint8_t request, uint16_t value,
                    uint16_t, uint16_t length) {
    auto* f = static_cast<usbTgtSerFunc*>(param);
    if ((requestType & USB_RT_TYPE_MASK) != USB_RT_CLASS) return ERROR;
    switch (request) {
    case SET_LINE_CODING: {
        uint8_t coding[7];
        // The payload is fetched before length is looked at, and a coding of another size leaves
        // the old one in force though the request still succeeds.
        if (usbTgtControlPayloadRcv(channel, sizeof coding, coding) == static_cast<int>(sizeof coding) && length == 7) {
            std::memcpy(f->lineCoding, coding, sizeof coding);
            if (f->chan)
                f->chan->baudRate = coding[0] | coding[1] << 8 | coding[2] << 16 | coding[3] << 24;
        }
        return OK;
    }
    case GET_LINE_CODING: return usbTgtControlResponseSend(channel, 7, f->lineCoding);
    // Kept for usbTgtSerShowDetail(); sending does not wait for the host to raise a control line.
    case SET_CONTROL_LINE_STATE: f->controlLineState = value; return OK;
    default: return OK;   // other class requests are accepted
    }
}

// Filled by position, so the order must stay that of the table's members.
const USB_TARG_CALLBACK_TABLE usbTgtSerCallbackTable = {
    mngmt, featureClear, featureSet, configurationGet, configurationSet, descriptorGet, interfaceGet, interfaceSet,
    classRequest,
};

// ---- the serial channel's defaults ----------------------------------------------------------

STATUS noTxChar(void*, ...) { return ERROR; }
// These two stand in until the tty installs its own callbacks: there is nothing to send, and
// received bytes are discarded.
STATUS dropRxChar(void*, ...) { return OK; }

void buildTables(usbTgtSerFunc* f) {
    SerDescriptors& d = f->d;
    // The order is part of the descriptor format: the class descriptors and the notification
    // endpoint belong to the interface before them, and the bulk pair added below belongs to data.
    void* common[] = {&d.iad, &d.comm, d.header, d.callManagement, d.acm, d.unionFd, &d.notify, &d.data};
    int n = 0;
    for (void* p : common) {
        f->hs[n] = f->fs[n] = f->ss[n] = hdr(p);
        ++n;
    }
    f->hs[n] = hdr(&d.bulkInHs);
    f->hs[n + 1] = hdr(&d.bulkOutHs);
    f->fs[n] = hdr(&d.bulkInFs);
    f->fs[n + 1] = hdr(&d.bulkOutFs);
    // The super-speed table reuses the high-speed bulk pair. Each table gets ten entries and its
    // last two stay null.
    f->ss[n] = hdr(&d.bulkInHs);
    f->ss[n + 1] = hdr(&d.bulkOutHs);
}

void freeFunc(usbTgtSerFunc* f) {
    // Also serves a function whose start failed halfway, so either semaphore may be missing.
    if (f->inDone) semDelete(f->inDone);
    if (f->inLock) semDelete(f->inLock);
    delete f;
}

}  // namespace

// ---- SIO driver ------------------------------------------------------------------------------

SIO_DRV_FUNCS usbTgtSerSioDrvFuncs = {
    usbTgtSerIoctl, usbTgtSerTxStartup, usbTgtSerCallbackInstall, usbTgtSerPollInput, usbTgtSerPollOutput,
};

int usbTgtSerIoctl(SIO_CHAN* chan, int request, void* arg) {
    // The cast needs sio to stay at the very start of USBTGT_SER_CHAN; the other driver routines
    // rely on this too.
    auto* c = reinterpret_cast<USBTGT_SER_CHAN*>(chan);
    long value = reinterpret_cast<long>(arg);
    // Null while no function is attached; the settings are then kept in the channel alone.
    uint8_t* coding = c->func ? c->func->lineCoding : nullptr;
    switch (request) {
    case SIO_BAUD_SET:
        if (value <= 0) return kModeError;
        c->baudRate = static_cast<int>(value);
        // Keeps the coding that the host reads back in step with the tty's rate.
        if (coding)
            for (int i = 0; i < 4; ++i) coding[i] = static_cast<uint8_t>(value >> (8 * i));
        return OK;
    case SIO_BAUD_GET: *static_cast<int*>(arg) = c->baudRate; return OK;
    case SIO_HW_OPTS_SET: {
        if (value < 0 || value >= 256) return kStatusError;
        c->hwOptions = static_cast<int>(value);
        if (coding) {
            static const uint8_t kBits[4] = {5, 6, 7, 8};
            // The size bits shifted down give 0 to 3, so CS8 picks the last entry, 8 data bits.
            coding[6] = kBits[(value & CSIZE) >> 2];
            coding[4] = (value & STOPB) ? 2 : 0;
            // In the line coding 0 is no parity, 1 odd and 2 even; the stop bits value 2 means two
            // and 0 means one.
            coding[5] = !(value & PARENB) ? 0 : (value & PARODD) ? 1 : 2;
        }
        return OK;
    }
    case SIO_HW_OPTS_GET: *static_cast<int*>(arg) = c->hwOptions; return OK;
    case SIO_MODE_SET:
        // Exactly one mode must be given; the combined value that SIO_AVAIL_MODES_GET reports is
        // refused.
        if (value != SIO_MODE_POLL && value != SIO_MODE_INT) return kModeError;
        c->mode = static_cast<int>(value);
        return OK;
    case SIO_MODE_GET: *static_cast<int*>(arg) = c->mode; return OK;
    case SIO_AVAIL_MODES_GET: *static_cast<int*>(arg) = SIO_MODE_POLL | SIO_MODE_INT; return OK;
    case SIO_OPEN:
    case SIO_HUP: return OK;
    default: return kStatusError;
    }
}

namespace {

// Tells a user on the UART that the console has moved to this port.
void redirectNotice(const USBTGT_SER_CHAN* c) {
    int fd = open("/tyCo/0", O_RDWR, 0);
    if (fd < 0) return;
    // Stays 0 if the rate cannot be read, and then the restore below is skipped.
    int baud = 0;
    ioctl(fd, SIO_BAUD_GET, reinterpret_cast<long>(&baud));
    ioctl(fd, SIO_BAUD_SET, c->baudRate);
    const char* notice = "Console has been redirected to USB port...\n\r";
    (void)!write(fd, notice, std::strlen(notice));
    if (baud > 0) ioctl(fd, SIO_BAUD_SET, baud);
    close(fd);
}

}  // namespace

int usbTgtSerTxStartup(SIO_CHAN* chan) {
    auto* c = reinterpret_cast<USBTGT_SER_CHAN*>(chan);
    // In polled mode the output goes through usbTgtSerPollOutput(), so no task is needed.
    if (c->mode != SIO_MODE_INT) return OK;
    if (!c->txTaskId && !c->closing) {
        if (usbTgtSerRedirectMsgEnable && usbTgtSerSysConNum != 0 && c->channel == usbTgtSerSysConNum)
            redirectNotice(c);
        char name[16];
        std::snprintf(name, sizeof name, "tUsbSerTx%d", c->channel);
        TASK_ID t = taskSpawn(name, usbTgtSerTxPriority, 0, 16384, reinterpret_cast<FUNCPTR>(txTask), c->channel, 0);
        // A running mark, not a task id. It stays 0 when the spawn fails, so the next startup call
        // tries again.
        c->txTaskId = t == TASK_ID_ERROR ? 0 : 1;
    }
    wake(c);
    return OK;
}

int usbTgtSerCallbackInstall(SIO_CHAN* chan, int type, STATUS (*callback)(void*, ...), void* arg) {
    auto* c = reinterpret_cast<USBTGT_SER_CHAN*>(chan);
    switch (type) {
    case SIO_CALLBACK_GET_TX_CHAR:
        c->getTxChar = callback;
        c->getTxArg = arg;
        return OK;
    case SIO_CALLBACK_PUT_RCV_CHAR:
        c->putRcvChar = callback;
        c->putRcvArg = arg;
        return OK;
    default: return kStatusError;
    }
}

int usbTgtSerPollOutput(SIO_CHAN* chan, char ch) {
    auto* c = reinterpret_cast<USBTGT_SER_CHAN*>(chan);
    uint8_t b = static_cast<uint8_t>(ch);
    // Early console text is held for the host instead of being refused; the other channels get
    // EAGAIN.
    if (usbTgtSerDummyBufferEnable && c->channel == usbTgtSerSysConNum && !active(c)) {
        hold(c, &b, 1);
        return OK;
    }
    if (!c->func || !active(c)) return EAGAIN;
    // Waits for the lock and then for the host, so this must be called from a task and not from an
    // interrupt routine.
    semTake(c->func->inLock, WAIT_FOREVER);
    int took = sendTransfer(c->func, &b, 1);
    semGive(c->func->inLock);
    return took == 1 ? OK : EAGAIN;
}

int usbTgtSerPollInput(SIO_CHAN* chan, char* ch) {
    auto* c = reinterpret_cast<USBTGT_SER_CHAN*>(chan);
    usbTgtSerFunc* f = c->func;
    if (!f || !f->pipe[BULK_OUT]) return EAGAIN;
    // One byte from the host in place of the 4,096-byte transfer, which is restarted.
    if (f->inUse[BULK_OUT]) usbTgtCancelErp(f->pipe[BULK_OUT], &f->outErp);
    uint8_t byte = 0;
    SEM_ID got = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // w, byte and erp live on this stack, which is why a transfer that is not done in time is
    // cancelled before the function returns.
    struct Wait { SEM_ID sem; } w{got};
    USB_ERP erp{&w, &byte, 1, 0, [](USB_ERP* e) { semGive(static_cast<Wait*>(e->userPtr)->sem); }, 0, nullptr};
    int result = EAGAIN;
    if (usbTgtSubmitErp(f->pipe[BULK_OUT], &erp) == OK) {
        if (semTake(got, USB_SER_TX_WAIT_TICKS) != OK && f->pipe[BULK_OUT]) usbTgtCancelErp(f->pipe[BULK_OUT], &erp);
        semTake(got, NO_WAIT);
        // On a timeout or an empty transfer *ch stays untouched and EAGAIN is returned.
        if (erp.result == USBTGT_ERP_SUCCESS && erp.actLen == 1) {
            *ch = static_cast<char>(byte);
            result = OK;
        }
    }
    semDelete(got);
    // Normal reception resumes whatever the polled read gave.
    startOut(f);
    return result;
}

// ---- channels ---------------------------------------------------------------------------------

USBTGT_SER_CHAN* usbTgtSerInstInit(const char* device) {
    if (!device || std::strncmp(device, "/tyCo/", 6) != 0) return nullptr;
    size_t len = std::strlen(device);
    // The last character alone gives the channel number, 0 to 3: /tyCo/2 is channel 2.
    int n = device[len - 1] - '0';
    if (n < 0 || n > kMaxChannels) return nullptr;
    // A second call returns the existing channel with its settings and held output.
    if (gChannels[n]) return gChannels[n];
    auto* c = new USBTGT_SER_CHAN{};
    c->sio.pDrvFuncs = &usbTgtSerSioDrvFuncs;
    c->channel = n;
    c->ttyChannel = n;
    c->portState = 2;
    c->baudRate = usbTgtSerDefualtBaudrate;
    c->hwOptions = CREAD | CS8 | CLOCAL;
    c->mode = SIO_MODE_INT;
    c->getTxChar = noTxChar;
    c->putRcvChar = dropRxChar;
    c->holding = new uint8_t[static_cast<size_t>(usbTgtSerDummyBfrSize)];
    if (!gWake[n]) gWake[n] = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    gChannels[n] = c;
    return c;
}

// Nothing is left for these two steps, as usbTgtSerInstInit() does the whole setup.
int usbTgtSerInstInit2(const char*) { return OK; }
int usbTgtSerInstConnect(const char*) { return OK; }

SIO_CHAN* usbTgtSerSioChanGet(int channel) {
    // Null for a number out of range or a channel not created yet.
    if (channel < 0 || channel > kMaxChannels || !gChannels[channel]) return nullptr;
    return &gChannels[channel]->sio;
}

int usbTgtSerSioChanConnect(int channel) { return usbTgtSerSioChanGet(channel) ? OK : ERROR; }

// ---- the function -------------------------------------------------------------------------------

int usbTgtSerInit(int count) {
    if (count < 1 || count > kMaxChannels) return -1;
    for (int i = 0; i < count; ++i) {
        // Functions already running are kept, so a later call with a larger count adds the missing
        // ones.
        if (gFuncs[i]) continue;
        auto* f = new usbTgtSerFunc;
        buildTables(f);
        f->inDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        f->inLock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        USBTGT_FUNC_INFO info{usbTgtSerFuncName, usbTgtSerTargetName, usbTgtSerTargetUnit, usbTgtSerConfigNum,
                              f->fs, f->hs, f->ss, &usbTgtSerCallbackTable, f};
        char device[16];
        std::snprintf(device, sizeof device, "/tyCo/%d", i + 1);
        USBTGT_SER_CHAN* c = f->inDone && f->inLock ? usbTgtSerInstInit(device) : nullptr;
        if (c) {
            // Linked before the registration, so that a callback arriving during it already finds
            // the channel.
            c->func = f;
            f->chan = c;
        }
        f->channel = c ? usbTgtFuncRegister(&info) : nullptr;
        bool tty = f->channel && ttyDevCreate(device, &c->sio, 512, 512) == OK;
        if (!tty) {
            // This function is not in gFuncs yet, so usbTgtSerUnInit() would not see it and it is
            // undone by hand; the call after that removes the others below count.
            if (f->channel) usbTgtFuncUnRegister(f->channel);
            if (c) c->func = nullptr;
            freeFunc(f);
            usbTgtSerUnInit(count);
            printf("usbTgtSerInit: the serial function %d does not start\n", i);
            return -1;
        }
        gFuncs[i] = f;
    }
    if (ptr_usbTgtSerInit_Completed) ptr_usbTgtSerInit_Completed(count);
    return 0;
}

int usbTgtSerUnInit(int count) {
    for (int i = 0; i < count && i < kMaxChannels; ++i) {
        usbTgtSerFunc* f = gFuncs[i];
        if (!f) continue;
        // The order matters: the registration goes first, then the pipes, which ends a transfer in
        // flight, and then inLock is taken once to wait until a sender has left.
        usbTgtFuncUnRegister(f->channel);
        deletePipes(f);
        // A transfer in progress ends with its pipe; the transmit task stops.
        semTake(f->inLock, WAIT_FOREVER);
        semGive(f->inLock);
        if (USBTGT_SER_CHAN* c = f->chan) {
            char device[16];
            std::snprintf(device, sizeof device, "/tyCo/%d", c->channel);
            vxTtyDevDelete(device);
            // Set before the wake, or the task would find it clear and go back to sleep.
            c->closing = 1;
            wake(c);
            c->func = nullptr;
        }
        gFuncs[i] = nullptr;
        // The instance itself stays: a task may still be returning through it.
    }
    return 0;
}

void usbTgtSerSetAppInited(int flag) {
    gAppInited = flag;
    // Output held before the application start can go now; without the wake it would wait for the
    // task's next look.
    for (USBTGT_SER_CHAN* c : gChannels) wake(c);
}

// ---- shell tools ------------------------------------------------------------------------------------

int usbTgtSerGlobalStdSet() {
    int fd = open("/tyCo/1", O_RDWR, 0);
    if (fd < 0) return -1;
    ioctl(fd, SIO_BAUD_SET, 115200);
    ioctl(fd, FIOSETOPTIONS, OPT_TERMINAL);
    ioGlobalStdSet(STD_IN, fd);
    ioGlobalStdSet(STD_OUT, fd);
    ioGlobalStdSet(STD_ERR, fd);
    // The descriptor stays open because the global standard streams now use it.
    return fd;
}

int usbTgtSer_GenericShellInit() {
    // The streams must be in place before the shell starts, so that it talks to the USB port.
    if (usbTgtSerGlobalStdSet() < 0) return -1;
    return vxShellStart() == TASK_ID_ERROR ? -1 : 0;
}

namespace {

const char* yesNo(bool b) { return b ? "TRUE" : "FALSE"; }

void showChannel(const USBTGT_SER_CHAN* c, bool detail) {
    printf("Target Serial Emulator Index [%d]\n", c->channel);
    printf("Port State         : [%d]\n", c->portState);
    printf("Mode               : [%s]\n", c->mode == SIO_MODE_INT ? "INT" : "POOL");
    printf("Baud Rate          : [%d]\n", c->baudRate);
    printf("Held Bytes         : [%d]\n", c->holdingCount);
    usbTgtSerFunc* f = c->func;
    if (!detail || !f) return;
    static const char* const kPipes[] = {"Interrupt IN", "Bulk IN     ", "Bulk OUT    "};
    for (int i = 0; i < 3; ++i)
        printf("%s       : In Use [%s] Halted [%s] Pipe [%s]\n", kPipes[i], yesNo(f->inUse[i]), yesNo(f->halted[i]),
               yesNo(f->pipe[i] != nullptr));
    printf("Configuration      : [%d]\n", f->configuration);
    printf("Control Line State : [0x%x]\n", f->controlLineState);
}

int show(int index, bool detail) {
    int shown = 0;
    // Index 0 selects every existing channel; -1 is returned when nothing matched.
    for (USBTGT_SER_CHAN* c : gChannels)
        if (c && (index == 0 || c->channel == index)) {
            showChannel(c, detail);
            ++shown;
        }
    return shown ? 0 : -1;
}

// Shared by usbTgtSerTest() and its reading task, so one test can run at a time.
int gTestFd = -1;

int testInTask(long, long) {
    char buf[128];
    for (;;) {
        ssize_t n = read(gTestFd, buf, sizeof buf);
        // End of file or an error ends the task; the test itself does not wait for it.
        if (n <= 0) return 0;
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
        fflush(stdout);
    }
}

}  // namespace

int usbTgtSerShow(int index) { return show(index, false); }
int usbTgtSerShowDetail(int index) { return show(index, true); }

int usbTgtSerTest(const char* device) {
    int fd = open(device ? device : "/tyCo/1", O_RDWR, 0);
    if (fd < 0) return -1;
    gTestFd = fd;
    taskSpawn("tUsbTgtSerTestInTask", 100, 0, 8192, reinterpret_cast<FUNCPTR>(testInTask), 0, 0);
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        // The whole line must be quit with one of these line ends; other lines are sent to the
        // device unchanged, line end included.
        if (!std::strcmp(line, "quit\n") || !std::strcmp(line, "quit\n\r") || !std::strcmp(line, "quit\r\n") ||
            !std::strcmp(line, "quit\r"))
            break;
        (void)!write(fd, line, std::strlen(line));
    }
    close(fd);
    gTestFd = -1;
    return 0;
}
