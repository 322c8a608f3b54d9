// The USB device (target) stack of the board: one device controller ("/usbTgt" unit
// 0) and the functions that firmware registers on it.
//
// How it works. A function registers its descriptors (interface, class and endpoint
// descriptors, one null-terminated table per speed), a callback table and a parameter.
// When the device connects (a host is on the cable and the controller's run bit is
// set) the stack composes one configuration from every registered function in
// registration order: interface numbers follow on from the previous function's, and
// an endpoint keeps its number unless an earlier function took it, in which case it
// gets the lowest free one; the stack writes those numbers into the function's own
// descriptors (from the values the function registered), then sends ATTACH. The host
// resets the bus (BUS_RESET), reads descriptors and selects a configuration; the stack
// answers the standard requests itself, including the device, configuration,
// qualifier and HID class descriptors and string descriptors 0 to 3 (language and the
// controller's identity texts), and hands the rest to the functions: string and class
// descriptors it does not know, class and vendor requests (to the function that owns
// the interface or endpoint named in wIndex), interface and configuration selection,
// endpoint-halt features.
//
// Where firmware code runs. Every callback (management events, requests, transfer
// completions of host traffic) runs on the controller's task "tFslTcdIsr0" (spawned by
// the firmware with usbTgtTcdTask); completions of cancelled transfers run in the task
// that cancelled or deleted. Callbacks may submit and cancel transfers and create and
// delete pipes. Nothing else in the stack calls firmware code.
//
// Transfers. A pipe is one endpoint of the configuration. Transfers (ERPs) queue on
// it; the host moves packets of the endpoint's size for the bus speed. An IN transfer
// completes when all its bytes have gone (a zero-length transfer sends one empty
// packet); an OUT transfer when it is full or a short packet arrived. The completion
// callback gets the result below. A halted pipe answers the host with a stall and
// keeps its queued transfers.
#pragma once

#include <cstdint>

#include <vxWorks.h>

// ---- the published USB 2.0 definitions the functions use ----------------------------
enum : uint8_t {
    USB_DESCR_DEVICE = 1, USB_DESCR_CONFIGURATION = 2, USB_DESCR_STRING = 3, USB_DESCR_INTERFACE = 4,
    USB_DESCR_ENDPOINT = 5, USB_DESCR_DEVICE_QUALIFIER = 6, USB_DESCR_OTHER_SPEED_CONFIGURATION = 7,
    USB_DESCR_INTERFACE_ASSOCIATION = 0x0B, USB_DESCR_HID = 0x21, USB_DESCR_REPORT = 0x22,
    USB_DESCR_CS_INTERFACE = 0x24,
};
enum : uint8_t {
    USB_RT_DEV_TO_HOST = 0x80, USB_RT_TYPE_MASK = 0x60, USB_RT_STANDARD = 0x00, USB_RT_CLASS = 0x20,
    USB_RT_VENDOR = 0x40, USB_RT_RECIPIENT_MASK = 0x1F, USB_RT_DEVICE = 0, USB_RT_INTERFACE = 1,
    USB_RT_ENDPOINT = 2,
};
enum : uint8_t {
    USB_REQ_GET_STATUS = 0, USB_REQ_CLEAR_FEATURE = 1, USB_REQ_SET_FEATURE = 3, USB_REQ_SET_ADDRESS = 5,
    USB_REQ_GET_DESCRIPTOR = 6, USB_REQ_SET_DESCRIPTOR = 7, USB_REQ_GET_CONFIGURATION = 8,
    USB_REQ_SET_CONFIGURATION = 9, USB_REQ_GET_INTERFACE = 10, USB_REQ_SET_INTERFACE = 11,
};
enum : uint16_t { USB_FSEL_ENDPOINT_HALT = 0, USB_FSEL_DEVICE_REMOTE_WAKEUP = 1 };
enum : uint8_t { USB_ATTR_CONTROL = 0, USB_ATTR_ISOCH = 1, USB_ATTR_BULK = 2, USB_ATTR_INTERRUPT = 3 };
constexpr uint8_t USB_ENDPOINT_IN = 0x80;

#pragma pack(push, 1)
struct USB_DESCR_HDR {
    uint8_t length;
    uint8_t descriptorType;
};
struct USB_DEVICE_DESCR {
    uint8_t length, descriptorType;
    uint16_t bcdUsb;
    uint8_t deviceClass, deviceSubClass, deviceProtocol, maxPacketSize0;
    uint16_t vendor, product, bcdDevice;
    uint8_t manufacturerIndex, productIndex, serialNumberIndex, numConfigurations;
};
struct USB_CONFIG_DESCR {
    uint8_t length, descriptorType;
    uint16_t totalLength;
    uint8_t numInterfaces, configurationValue, configurationIndex, attributes, maxPower;
};
struct USB_INTERFACE_DESCR {
    uint8_t length, descriptorType, interfaceNumber, alternateSetting, numEndpoints;
    uint8_t interfaceClass, interfaceSubClass, interfaceProtocol, interfaceIndex;
};
struct USB_INTERFACE_ASSOC_DESCR {
    uint8_t length, descriptorType, firstInterface, interfaceCount;
    uint8_t functionClass, functionSubClass, functionProtocol, functionIndex;
};
struct USB_ENDPOINT_DESCR {
    uint8_t length, descriptorType, endpointAddress, attributes;
    uint16_t maxPacketSize;
    uint8_t interval;
};
struct USB_HID_DESCR {
    uint8_t length, descriptorType;
    uint16_t bcdHid;
    uint8_t countryCode, numDescriptors, reportDescriptorType;
    uint16_t reportDescriptorLength;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCR) == 18 && sizeof(USB_CONFIG_DESCR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCR) == 9 && sizeof(USB_ENDPOINT_DESCR) == 7);
static_assert(sizeof(USB_HID_DESCR) == 9 && sizeof(USB_INTERFACE_ASSOC_DESCR) == 8);

// ---- the stack -------------------------------------------------------------------------
typedef struct usb_tgt_func* USB_TARG_CHANNEL;
typedef struct usb_tgt_pipe* USB_TARG_PIPE;

// Management events (the code passed to mngmtFunc). The context of BUS_RESET points to
// the bus speed (uint16_t, below).
enum : uint16_t {
    USBTGT_NOTIFY_ATTACH = 1, USBTGT_NOTIFY_DETACH = 2, USBTGT_NOTIFY_BUS_RESET = 3,
    USBTGT_NOTIFY_SUSPEND = 4, USBTGT_NOTIFY_RESUME = 5, USBTGT_NOTIFY_UNCONFIGURE = 6,
};
enum : uint16_t { USB_SPEED_FULL = 1, USB_SPEED_HIGH = 2 };

// Callbacks of a function; a null entry refuses its requests (a stall), except
// interfaceGet/interfaceSet, which answer alternate setting 0. Each returns OK, or
// ERROR to stall the request.
struct USB_TARG_CALLBACK_TABLE {
    STATUS (*mngmtFunc)(void* param, USB_TARG_CHANNEL channel, uint16_t code, void* context);
    STATUS (*featureClear)(void* param, USB_TARG_CHANNEL channel, uint8_t requestType, uint16_t feature,
                           uint16_t index);
    STATUS (*featureSet)(void* param, USB_TARG_CHANNEL channel, uint8_t requestType, uint16_t feature,
                         uint16_t index);
    STATUS (*configurationGet)(void* param, USB_TARG_CHANNEL channel, uint8_t* configuration);
    STATUS (*configurationSet)(void* param, USB_TARG_CHANNEL channel, uint8_t configuration);
    // Fills buffer (at most length bytes) and *actLen.
    STATUS (*descriptorGet)(void* param, USB_TARG_CHANNEL channel, uint8_t requestType, uint8_t type,
                            uint8_t index, uint16_t languageId, uint16_t length, uint8_t* buffer,
                            uint16_t* actLen);
    STATUS (*interfaceGet)(void* param, USB_TARG_CHANNEL channel, uint16_t interfaceIndex,
                           uint8_t* alternateSetting);
    STATUS (*interfaceSet)(void* param, USB_TARG_CHANNEL channel, uint16_t interfaceIndex,
                           uint8_t alternateSetting);
    // Class and vendor requests. Inside the call the function answers an IN request
    // with usbTgtControlResponseSend and takes an OUT request's data with
    // usbTgtControlPayloadRcv; returning OK without either accepts the request.
    STATUS (*vendorSpecific)(void* param, USB_TARG_CHANNEL channel, uint8_t requestType, uint8_t request,
                             uint16_t value, uint16_t index, uint16_t length);
};

struct USBTGT_FUNC_INFO {
    const char* pFuncName;          // "usbTgtSer", "usbTgtHid", ...
    const char* pTcdName;           // "/usbTgt"
    int uTcdUnit;                   // 0
    int uConfigToBind;              // 1
    USB_DESCR_HDR** ppFsFuncDescTable;   // null-terminated; the stack writes interface and
    USB_DESCR_HDR** ppHsFuncDescTable;   // endpoint numbers into these descriptors
    USB_DESCR_HDR** ppSsFuncDescTable;   // kept only: the controller is a USB 2.0 one
    const USB_TARG_CALLBACK_TABLE* pCallbackTable;
    void* pCallbackParam;
};

// Registers a function on its controller. The handle, or null when the controller is
// not known or the information is incomplete. A function registered while the device
// is connected makes the device leave the bus and come back with the new configuration.
USB_TARG_CHANNEL usbTgtFuncRegister(const USBTGT_FUNC_INFO* info);
// Unregisters it (DETACH first when the device is connected; its pipes end). OK/ERROR.
STATUS usbTgtFuncUnRegister(USB_TARG_CHANNEL channel);
// Registered functions: their count, the one of that name (null when none), the name
// of the n-th (null past the end).
int usbTgtFuncCount();
USB_TARG_CHANNEL usbTgtFuncFind(const char* name);
const char* usbTgtFuncName(int n);

// Control transfers, only inside a request callback: the IN data stage (cut to the
// request's length); the OUT data stage (the bytes copied, at most length; -1 when the
// request has no data stage); an explicit acknowledge. OK/ERROR.
STATUS usbTgtControlResponseSend(USB_TARG_CHANNEL channel, uint16_t length, const uint8_t* data);
int usbTgtControlPayloadRcv(USB_TARG_CHANNEL channel, uint16_t length, uint8_t* buffer);
STATUS usbTgtControlStatusSend(USB_TARG_CHANNEL channel);
// A string descriptor of `text` (its characters as UTF-16 code units, at most 126) into
// buffer, cut to length bytes; *actLen the bytes written. OK.
STATUS usbTgtStringDescriptor(const char* text, uint16_t length, uint8_t* buffer, uint16_t* actLen);

// Results of a transfer: done, cancelled (by the function, by a pipe's deletion, a bus
// reset or a disconnect), halted, failed.
enum { USBTGT_ERP_SUCCESS = 0, USBTGT_ERP_CANCELED = 1, USBTGT_ERP_HALTED = 2, USBTGT_ERP_ERROR = 3 };

struct USB_ERP {
    void* userPtr;
    uint8_t* pBfr;
    uint32_t bfrLen;
    uint32_t actLen;                  // bytes moved so far (set by the stack)
    void (*callback)(USB_ERP* erp);   // once, at completion
    int result;
    USB_TARG_PIPE pipe;               // the stack's: the pipe while queued, else null
};

// Opens the endpoint of the composed configuration that `endpoint` (a descriptor the
// function registered) now names. OK, or ERROR when the device is not connected or
// the configuration has no such endpoint.
STATUS usbTgtCreatePipe(USB_TARG_CHANNEL channel, const USB_ENDPOINT_DESCR* endpoint, uint16_t configuration,
                        uint16_t interfaceNumber, uint16_t alternateSetting, USB_TARG_PIPE* pipe);
// Closes it; its queued transfers complete as cancelled. OK/ERROR.
STATUS usbTgtDeletePipe(USB_TARG_PIPE pipe);
// Queues a transfer. ERROR when the pipe has ended (reset, disconnect) or the
// transfer is already queued.
STATUS usbTgtSubmitErp(USB_TARG_PIPE pipe, USB_ERP* erp);
// Completes a queued transfer as cancelled. ERROR when it is not queued on the pipe.
STATUS usbTgtCancelErp(USB_TARG_PIPE pipe, USB_ERP* erp);
// Halts (1) or restarts (0) the endpoint; usbTgtGetPipeStatus gives 1 while halted,
// -1 for an ended pipe.
STATUS usbTgtSetPipeStatus(USB_TARG_PIPE pipe, int halted);
int usbTgtGetPipeStatus(USB_TARG_PIPE pipe);
// The endpoint address of a pipe (0 for none).
uint8_t usbTgtPipeAddress(USB_TARG_PIPE pipe);

// ---- the device controller --------------------------------------------------------------
// The platform's device table entry of the device controller: register base and
// interrupt line (the OTG core, 0x02184000 and 75, unless the board moves it).
struct USB_TCD_RESOURCES {
    uint32_t regBase;
    int irq;
};
extern USB_TCD_RESOURCES usbFslTcdResources;

// Adds the controller `name` unit `unit` on the core at regBase. OK, or ERROR when it
// exists or the base is not a USB core. Then spawn its task: usbTgtTcdTask(unit).
STATUS usbTgtTcdAdd(const char* name, int unit, uint32_t regBase);
// The controller's task body: runs the callbacks of host traffic and bus events.
int usbTgtTcdTask(int unit);
bool usbTgtTcdExists(const char* name, int unit);

// Identity answered in the device descriptor and string descriptors 1 to 3.
struct USBTGT_IDENTITY {
    uint16_t vendorId;
    uint16_t productId;
    char manufacturer[256];
    char product[256];
    char serialNumber[256];
};
STATUS usbTgtTcdIdentitySet(const char* name, int unit, const USBTGT_IDENTITY* identity);
STATUS usbTgtTcdIdentityGet(const char* name, int unit, USBTGT_IDENTITY* identity);
// Configuration attributes (bmAttributes, bMaxPower in 2 mA) of the composed
// configuration; 0x80 (bus powered) and 0xFA until set. GET_STATUS reports
// self-powered when bit 6 is set.
void usbTgtConfigAttributesSet(uint8_t attributes, uint8_t maxPower);
// Speed of the connection (USB_SPEED_FULL, USB_SPEED_HIGH), 0 while the host has not
// reset the bus; whether the host has selected a configuration.
int usbTgtTcdSpeed();
bool usbTgtTcdConfigured();

// Forgets every function, pipe and controller (tests; the kernel is stopped).
void usbTgtReset();
