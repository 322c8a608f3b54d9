/*
 * Keeps one interrupt pipe and one transfer in each direction for a HID function and answers its
 * class requests. Selecting a configuration opens both pipes and starts the OUT transfer; the
 * owner starts later transfers and supplies their completion callbacks. The pending flags are set
 * here on a start, but a completed or cancelled transfer is marked finished by the owner's
 * callback, so each callback has to clear its flag.
 */
#include "hostports/usb_hid_common.h"

#include <algorithm>
#include <cstring>
#include <vector>

// The pointers are cleared before the pipes are deleted, so a start attempted while deletion is
// under way finds no pipe and returns false.
void usbHidPipesDelete(USB_HID_PIPES* p) {
    USB_TARG_PIPE in = p->in, out = p->out;
    p->in = p->out = nullptr;
    if (in) usbTgtDeletePipe(in);
    if (out) usbTgtDeletePipe(out);
    p->inPending = p->outPending = false;
    p->inHalted = p->outHalted = false;
}

bool usbHidStartOut(USB_HID_PIPES* p, uint8_t* buffer, uint32_t length, void* user, void (*done)(USB_ERP*)) {
    if (!p->out) return false;
    p->outErp = USB_ERP{user, buffer, length, 0, done, 0, nullptr};
    // Set before the submit: a completion that runs before usbTgtSubmitErp returns clears the
    // flag, and setting it afterwards would leave a finished transfer marked pending.
    p->outPending = true;
    if (usbTgtSubmitErp(p->out, &p->outErp) != OK) {
        p->outPending = false;
        return false;
    }
    return true;
}

bool usbHidStartIn(USB_HID_PIPES* p, uint8_t* buffer, uint32_t length, void* user, void (*done)(USB_ERP*)) {
    if (!p->in) return false;
    p->inErp = USB_ERP{user, buffer, length, 0, done, 0, nullptr};
    p->inPending = true;
    if (usbTgtSubmitErp(p->in, &p->inErp) != OK) {
        p->inPending = false;
        return false;
    }
    return true;
}

STATUS usbHidPipesConfigure(USB_HID_PIPES* p, USB_TARG_CHANNEL channel, uint8_t configuration,
                            const USB_ENDPOINT_DESCR* in, const USB_ENDPOINT_DESCR* out, uint16_t interfaceNumber,
                            uint8_t* outBuffer, uint32_t outLength, void* user, void (*outDone)(USB_ERP*)) {
    // Pipes of an earlier configuration go first, so selecting one twice does not leak them.
    usbHidPipesDelete(p);
    if (configuration == 0) return OK;
    // The chain stops at its first failure; usbHidPipesDelete skips a null pipe, so it can clean
    // up after any of the three steps.
    if (usbTgtCreatePipe(channel, in, configuration, interfaceNumber, 0, &p->in) != OK ||
        usbTgtCreatePipe(channel, out, configuration, interfaceNumber, 0, &p->out) != OK ||
        !usbHidStartOut(p, outBuffer, outLength, user, outDone)) {
        usbHidPipesDelete(p);
        return ERROR;
    }
    return OK;
}

void usbHidCancelIn(USB_HID_PIPES* p) {
    // The flag stays set here; the completion callback clears it.
    if (p->in && p->inPending) usbTgtCancelErp(p->in, &p->inErp);
}

void usbHidCancelOut(USB_HID_PIPES* p) {
    if (p->out && p->outPending) usbTgtCancelErp(p->out, &p->outErp);
}

STATUS usbHidHaltFeature(USB_HID_PIPES* p, uint16_t feature, uint16_t index, bool halt) {
    if (feature != USB_FSEL_ENDPOINT_HALT) return ERROR;
    // The low byte of the index is the endpoint address: 0x0081 gives 0x81, direction bit
    // included.
    uint8_t address = static_cast<uint8_t>(index);
    if (p->in && address == usbTgtPipeAddress(p->in)) p->inHalted = halt;
    else if (p->out && address == usbTgtPipeAddress(p->out)) p->outHalted = halt;
    else return ERROR;
    return OK;
}

STATUS usbHidClassRequest(USB_HID_PIPES* p, USB_TARG_CHANNEL channel, uint8_t requestType, uint8_t request,
                          uint16_t length, const char* deviceId, uint16_t maxReport) {
    if ((requestType & USB_RT_TYPE_MASK) != USB_RT_CLASS) return ERROR;
    if (requestType & USB_RT_DEV_TO_HOST) {
        if (request == 0) {
            uint8_t answer[256];
            // The text is cut to 254 bytes so that it fits behind the two length bytes. Twelve
            // characters give the prefix 00 0E and a 14-byte answer; 254 give 01 00.
            size_t n = std::min<size_t>(std::strlen(deviceId), sizeof answer - 2);
            answer[0] = static_cast<uint8_t>((n + 2) >> 8);
            answer[1] = static_cast<uint8_t>(n + 2);
            std::memcpy(answer + 2, deviceId, n);
            return usbTgtControlResponseSend(channel, static_cast<uint16_t>(n + 2), answer);
        }
        if (request == 1) {
            const uint8_t status = 0x18;
            return usbTgtControlResponseSend(channel, 1, &status);
        }
        return ERROR;
    }
    switch (request) {
    case 2:
        p->inHalted = p->outHalted = false;
        usbHidCancelIn(p);
        usbHidCancelOut(p);
        return usbTgtControlStatusSend(channel);
    case 9: {
        std::vector<uint8_t> report(std::min(length, maxReport));
        usbTgtControlPayloadRcv(channel, static_cast<uint16_t>(report.size()), report.data());
        return OK;
    }
    case 10:
    case 11: return OK;
    default: return ERROR;
    }
}

STATUS usbHidReportDescriptor(uint8_t type, const uint8_t* descriptor, uint16_t size, uint16_t length,
                              uint8_t* buffer, uint16_t* actLen) {
    if (type != USB_DESCR_REPORT) return ERROR;
    *actLen = std::min(length, size);
    // The smaller of the two sizes bounds the copy: for a 63-byte descriptor, a request for 255
    // copies 63 and a request for 8 copies 8.
    std::memcpy(buffer, descriptor, *actLen);
    return OK;
}
