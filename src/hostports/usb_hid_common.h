// What the two HID functions (the command channel and the keyboard wedge) do alike:
// their pair of interrupt pipes with one transfer each way, and the class requests
// they both answer.
#pragma once

#include <cstdint>

#include <usb/usb_tgt.h>

struct USB_HID_PIPES {
    USB_TARG_PIPE in = nullptr, out = nullptr;
    USB_ERP inErp{}, outErp{};
    bool inPending = false, outPending = false;
    bool inHalted = false, outHalted = false;
};

// Deletes both pipes (a transfer on them ends as cancelled) and clears the flags.
void usbHidPipesDelete(USB_HID_PIPES* p);
// A configuration selected: 0 deletes the pipes; another value opens the interface's IN
// and OUT pipes and starts the OUT transfer into outBuffer. OK, or ERROR with both
// pipes deleted.
STATUS usbHidPipesConfigure(USB_HID_PIPES* p, USB_TARG_CHANNEL channel, uint8_t configuration,
                            const USB_ENDPOINT_DESCR* in, const USB_ENDPOINT_DESCR* out, uint16_t interfaceNumber,
                            uint8_t* outBuffer, uint32_t outLength, void* user, void (*outDone)(USB_ERP*));
// Starts the OUT (or IN) transfer of the buffer. False when it cannot start (no pipe,
// the pipe has ended); the pending flag is set only when it started.
bool usbHidStartOut(USB_HID_PIPES* p, uint8_t* buffer, uint32_t length, void* user, void (*done)(USB_ERP*));
bool usbHidStartIn(USB_HID_PIPES* p, uint8_t* buffer, uint32_t length, void* user, void (*done)(USB_ERP*));
void usbHidCancelIn(USB_HID_PIPES* p);
void usbHidCancelOut(USB_HID_PIPES* p);
// ENDPOINT_HALT set or cleared on one of the pair marks it halted or running. OK, or
// ERROR for another feature or endpoint.
STATUS usbHidHaltFeature(USB_HID_PIPES* p, uint16_t feature, uint16_t index, bool halt);
// The class requests: IN 0 the identification text after its length plus 2 (16 bits,
// big-endian), IN 1 the status byte 0x18, OUT 2 reset (the flags cleared, both
// transfers cancelled, acknowledged), OUT 9 SET_REPORT (up to maxReport bytes taken and
// discarded), OUT 10 (SET_IDLE) and 11 (SET_PROTOCOL) accepted; others refused (ERROR).
STATUS usbHidClassRequest(USB_HID_PIPES* p, USB_TARG_CHANNEL channel, uint8_t requestType, uint8_t request,
                          uint16_t length, const char* deviceId, uint16_t maxReport);
// The report descriptor (type 0x22) for a descriptor request; other types are refused.
STATUS usbHidReportDescriptor(uint8_t type, const uint8_t* descriptor, uint16_t size, uint16_t length,
                              uint8_t* buffer, uint16_t* actLen);
