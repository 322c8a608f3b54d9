// bootLib: the kernel's boot-line text and the record it parses into.
//
// The text is "bootDev(unitNum,procNum)hostName:bootFile" followed by blank-separated
// key=value fields: e= b= h= g= u= pw= f= tn= s= o= (and the long forms ead= bad= had=
// gad= usr=, hn= fn=, n= for the processor number). Every text field is cut to its
// width minus one, so the record's texts are always terminated. The board's own boot
// line extends this record: it begins with a BOOT_PARAMS, byte for byte.
#pragma once

#include <vxWorks.h>

#include <cstddef>

#define BOOT_DEV_LEN         40    // boot device name
#define BOOT_HOST_LEN        20    // host and target names
#define BOOT_ADDR_LEN        30    // host and gateway addresses
#define BOOT_TARGET_ADDR_LEN 50    // target addresses, with ":mask" (and lease) suffixes
#define BOOT_FILE_LEN        160   // boot file and start-up script
#define BOOT_USR_LEN         20
#define BOOT_PASSWORD_LEN    20
#define BOOT_OTHER_LEN       80
#define BOOT_FIELD_LEN       160   // longest text field

// The longest line bootStructToString writes (its buffer holds one byte more).
#define BOOT_STRING_MAX      255

typedef struct {
    char bootDev[BOOT_DEV_LEN];
    char hostName[BOOT_HOST_LEN];
    char targetName[BOOT_HOST_LEN];
    char ead[BOOT_TARGET_ADDR_LEN];      // e: Ethernet address, optionally ":" mask in hex
    char bad[BOOT_TARGET_ADDR_LEN];      // b: backplane address
    char had[BOOT_ADDR_LEN];             // h: host address
    char gad[BOOT_ADDR_LEN];             // g: gateway address
    char bootFile[BOOT_FILE_LEN];
    char startupScript[BOOT_FILE_LEN];   // s
    char usr[BOOT_USR_LEN];              // u
    char passwd[BOOT_PASSWORD_LEN];      // pw
    char other[BOOT_OTHER_LEN];          // o
    int procNum;
    int flags;                           // f
    int unitNum;
} BOOT_PARAMS;

// The record is part of the boot line's stored form and of the board's extension.
static_assert(sizeof(BOOT_PARAMS) == 692);
static_assert(offsetof(BOOT_PARAMS, hostName) == 40);
static_assert(offsetof(BOOT_PARAMS, targetName) == 60);
static_assert(offsetof(BOOT_PARAMS, ead) == 80);
static_assert(offsetof(BOOT_PARAMS, bad) == 130);
static_assert(offsetof(BOOT_PARAMS, had) == 180);
static_assert(offsetof(BOOT_PARAMS, gad) == 210);
static_assert(offsetof(BOOT_PARAMS, bootFile) == 240);
static_assert(offsetof(BOOT_PARAMS, startupScript) == 400);
static_assert(offsetof(BOOT_PARAMS, usr) == 560);
static_assert(offsetof(BOOT_PARAMS, passwd) == 580);
static_assert(offsetof(BOOT_PARAMS, other) == 600);
static_assert(offsetof(BOOT_PARAMS, procNum) == 680);
static_assert(offsetof(BOOT_PARAMS, flags) == 684);
static_assert(offsetof(BOOT_PARAMS, unitNum) == 688);

#ifdef __cplusplus
extern "C" {
#endif

// The kernel's current boot parameters.
extern BOOT_PARAMS sysBootParams;

// Zeroes the record and parses the text into it. Returns the position of the first
// character not parsed: the terminating zero when the whole line parsed (an empty
// line gives an empty record), else the place of the fault (an unknown key, a value
// that is not a number; for a head cut short at the end of the text, its last
// character).
char* bootStringToStruct(char* bootString, BOOT_PARAMS* pBootParams);

// Writes the record as boot-line text into paramString, which holds BOOT_STRING_MAX + 1
// bytes. A field is written only when its text is not empty or its number not zero.
// OK; ERROR when the line would be longer than BOOT_STRING_MAX, in which case the
// text holds the fields that fit whole.
STATUS bootStructToString(char* paramString, BOOT_PARAMS* pBootParams);

// Prints the fields of a boot line (the password masked), "No boot parameter string
// specified.\n" for a null text, or the parse error with a caret under its position.
void bootParamsShow(char* paramString);

// Prints "\nError in boot line:\n", the line and a caret under pError.
void bootParamsErrorPrint(char* bootString, char* pError);

// Scans a number at *ppString: decimal (optionally negative), or hex with "0x"; bare hex
// digits when `hex` is TRUE. Advances *ppString past it. OK, or ERROR with *ppString
// unchanged when no number starts there or it does not fit 32 bits.
STATUS bootScanNum(char** ppString, int* pValue, BOOL hex);

#ifdef __cplusplus
}
#endif
