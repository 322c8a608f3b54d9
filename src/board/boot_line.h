// The boot line: one line of text, kept in SPI flash and handed over by the bootloader,
// naming the boot device and the network addresses and carrying the board's identity
// and capability bits. BOOT_PARAMS_EXT is the parsed record; its first 692 bytes are
// exactly the kernel's own boot-parameter record, so platform code that knows only
// that part keeps working.
//
// Text form: "dev(unit,proc)host:file e=... b=... h=... g=... u=... pw=... f=... tn=...
// s=... o=... c=0x... r1=... r2=... r3=0x... r4=0x... d1=... d2=... d3=0x... d4=0x...";
// a field is written only when its text is not empty or its number not zero.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct BOOT_PARAMS_EXT {
    char bootDev[40];         // "motfec" (Ethernet) or "usbEnd" (USB network)
    char hostName[20];        // hn
    char targetName[20];      // tn
    char ead[50];             // e: address on Ethernet, optionally ":" and mask in hex
    char bad[50];             // b
    char had[30];             // h
    char gad[30];             // g
    char bootFile[160];       // fn
    char startupScript[160];  // s
    char usr[20];             // u
    char passwd[20];          // pw
    char other[80];           // o: the board's serial number
    int32_t procNum;          // n
    int32_t flags;            // f: boot flags below
    int32_t unitNum;
    int32_t c;                // capability word below
    char r1[32];
    char r2[32];
    int32_t r3;               // bit 0 USB network jumbo frames, bit 31 keep flags
    int32_t r4;
    char d1[256];             // USB manufacturer string
    char d2[256];             // USB product string
    int32_t d3;               // USB vendor id (0 = default)
    int32_t d4;               // USB product id (0 = default)
};
#pragma pack(pop)
static_assert(sizeof(BOOT_PARAMS_EXT) == 1288);
static_assert(offsetof(BOOT_PARAMS_EXT, procNum) == 680);
static_assert(offsetof(BOOT_PARAMS_EXT, unitNum) == 688);
static_assert(offsetof(BOOT_PARAMS_EXT, c) == 692);
static_assert(offsetof(BOOT_PARAMS_EXT, r1) == 696);
static_assert(offsetof(BOOT_PARAMS_EXT, r3) == 760);
static_assert(offsetof(BOOT_PARAMS_EXT, d1) == 768);
static_assert(offsetof(BOOT_PARAMS_EXT, d2) == 1024);
static_assert(offsetof(BOOT_PARAMS_EXT, d3) == 1280);
static_assert(offsetof(BOOT_PARAMS_EXT, d4) == 1284);

constexpr size_t BOOT_PARAMS_BASE_SIZE = 692;   // the kernel's own record
constexpr int BOOT_LINE_SIZE = 255;             // longest boot line stored
constexpr int BOOT_LINE_BUF_SIZE = 512;         // callers' text buffers

// Boot flags.
constexpr int32_t BOOT_FLAG_QUICK_AUTOBOOT = 0x8;
constexpr int32_t BOOT_FLAG_DHCP = 0x40;
constexpr int32_t BOOT_FLAG_USB_NETWORK = 0x100;
constexpr int32_t BOOT_FLAG_USB_DEVICE = 0x200;
constexpr int32_t BOOT_FLAG_BOOT_PACKAGE = 0x1000;
constexpr int32_t BOOT_FLAG_USB_SECOND_PORT = 0x2000;
constexpr int32_t BOOT_FLAG_SAFE_KERNEL = 0x4000;

// Capability word `c`.
constexpr int32_t CAP_MODEL_MASK = 0xF;              // 0 engine, 1 T1, 2 T2, 3 T3
constexpr int CAP_ILLUM_SHIFT = 4;                   // 3 bits
constexpr int CAP_CPU_SPEED_SHIFT = 7;               // 4 bits: 1..8 = 100..800 MHz, 10 = 1 GHz
constexpr int CAP_SENSOR_SHIFT = 11;                 // 4 bits
constexpr int32_t CAP_VARIABLE_FOCUS = 1 << 15;
constexpr int CAP_LENS_DENSITY_SHIFT = 16;           // 3 bits
constexpr int32_t CAP_USB_BUS_POWER = 1 << 19;
constexpr int32_t CAP_USB_FULL_SPEED = 1 << 20;
constexpr int32_t CAP_POWER_STROBE = 1 << 21;

// `r3` bits.
constexpr int32_t R3_JUMBO_FRAMES = 0x1;
constexpr uint32_t R3_KEEP_FLAGS = 0x80000000u;

// USB identity shown when the boot line leaves it empty.
constexpr const char* USB_DEFAULT_MANUFACTURER = "Quenlaris";
constexpr const char* USB_DEFAULT_PRODUCT = "Tesselume";
constexpr int USB_DEFAULT_VENDOR_ID = 0xF055;
constexpr int USB_DEFAULT_PRODUCT_ID = 0x0003;

extern BOOT_PARAMS_EXT ZENBY_sysBootParams;   // the current record
// The current boot-line text (the bootloader's RAM copy, at most 254 characters kept).
extern char* sysBootLine;
// When set, the formatter first resets `flags` to the model's default.
extern int bChangingModel;

// Zeroes the record and parses the text into it. Returns the position of the first
// character not parsed: the terminating zero when the whole text parsed.
const char* ZENBY_bootStringToStruct(const char* text, BOOT_PARAMS_EXT* record);
// The same without zeroing the record first.
const char* ZENBY_bootStringToStructAdd(const char* text, BOOT_PARAMS_EXT* record);
// Parses a whole line: 0, or -1 after printing the error with a caret under the
// failing position.
int ZENBY_usrBootLineCrack(const char* text, BOOT_PARAMS_EXT* record);

// Applies the model rule (unless r3 bit 31 asks to keep flags and device, which bit is
// then cleared), copies the record into ZENBY_sysBootParams and the kernel's record,
// writes the text into `buffer` (BOOT_LINE_BUF_SIZE bytes at least; pieces that do not
// fit are left out whole) and copies it into sysBootLine. Returns 0.
int ZENBY_bootStructToString(char* buffer, BOOT_PARAMS_EXT* record);
// The same text into a buffer of `size` bytes, touching no global.
int bootStructFormat(char* buffer, size_t size, const BOOT_PARAMS_EXT* record);

// Sets flags and boot device for the record's hardware model. Returns 0.
int ZENBY_SetBootFlagsToConfigurationSettings(BOOT_PARAMS_EXT* record);
// Default flags of a hardware model.
int32_t bootDefaultFlagsForModel(int model);

// Prints the fields of a boot line (the password is never shown), or "No boot
// parameter string specified.\n" for a null text, or the parse error.
void ZENBY_bootParamsShow(const char* text);
// Interactive editing of the boot line `text` (a BOOT_LINE_BUF_SIZE buffer) in place,
// from the console's input. When the boot parameters' hardware model differs after the
// editing from what it was before, flags and boot device are reset for the new model.
void ZENBY_bootParamsPrompt(char* text);
// The hardware model of the boot parameters, installed by the boot-parameter manager;
// while it is not installed the editor resets nothing.
extern int (*bootParamsHwModelGet)();

// Prints "\nError in boot line:\n%s\n%*c\n" with a caret under the failing position.
void mybootParamsErrorPrint(const char* text, const char* failingPosition);

// The kernel's own record (its first 692 bytes) is kept in step with the current one.
void bootCopyToKernelParams(const BOOT_PARAMS_EXT* record);
