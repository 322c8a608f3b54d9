// The CIP File object (class 0x37): an EtherNet/IP tool uploads and downloads files of
// "/sd0:0/Config/EIP/" over explicit messages, and the Start service runs the text of
// the last download as host commands on port 6. Requests arrive through the event
// callback on the stack task, which sends the response filled here.
//
// A download is written to "<name>$" and renamed to the name only once its checksum
// (the two's complement of the 16-bit sum of the bytes) has checked, so a bad or
// broken transfer never replaces a good file. Names are plain file names: no folder,
// no "..", no control characters.
#pragma once

#include <cstdint>
#include <cstdio>

#include "fieldbus/eip/eip_client.h"

constexpr int CIP_FILE_MAX_INSTANCES = 10;
constexpr int CIP_FILE_MAX_NAME = 64;
constexpr uint32_t CIP_FILE_MAX_SIZE = 16384;
constexpr int CIP_FILE_COMMAND_TEXT = 16384;

// File object states.
enum : uint8_t {
    FILE_NON_EXISTENT = 0,
    FILE_EMPTY = 1,
    FILE_LOADED = 2,
    FILE_UPLOAD_INITIATED = 3,
    FILE_DOWNLOAD_INITIATED = 4,
    FILE_UPLOAD_IN_PROGRESS = 5,
    FILE_DOWNLOAD_IN_PROGRESS = 6,
    FILE_STORING = 7,
};

struct CIP_FILE_PROPERTIES {
    uint8_t state;
    char instanceName[CIP_FILE_MAX_NAME + 1];   // STRINGI text (one string, "eng", ISO 8859-1)
    uint16_t formatVersion;
    char fileName[CIP_FILE_MAX_NAME + 1];
    uint8_t revisionMajor, revisionMinor;
    uint32_t fileSize;
    int16_t checksum;
    uint8_t invocationMethod;
    uint8_t saveParameters;
    uint8_t fileType;            // 0 read-write; anything else refuses downloads and clearing
    uint8_t encodingFormat;
};

// Empties the table; appFilePlatformInit then creates instance 1 ("Configuration Tag",
// "Config.cfg" with its size and checksum as the card holds it).
void appFileInit();
void appFilePlatformInit();
// 0; -1 for a full table, a duplicate number or an initial state above 2.
int appFileAddInstance(uint16_t number, const CIP_FILE_PROPERTIES* properties);
// 0 with the attributes; -1 for an instance that is not in the table.
int appFileGetInstanceProperties(uint16_t number, CIP_FILE_PROPERTIES* out);
// Serves one explicit request to class 0x37.
void appFileParseRequest(const EtIPObjectRequest* request, EtIPObjectResponse* response);

// ---- platform functions ------------------------------------------------------------------------
// Opens "/sd0:0/Config/EIP/" + name: for writing, the temporary "<name>$" ("wb"; the
// folder is made when missing), else the file itself ("rb"). Clears the command text.
// Null for a name that is not a plain file name or a file that cannot be opened.
FILE* appFilePlatformOpenFile(const char* name, int forWriting);
int appFilePlatformGetFileData(FILE* file, uint8_t* buffer, int length);
// Writes and appends to the command text; the bytes written.
int appFilePlatformSetFileData(FILE* file, const uint8_t* buffer, int length);
void appFilePlatformCloseFile(FILE* file);
// Deletes the file; 0, -1 when it could not be deleted.
int appFilePlatformClearFile(const char* name);
// 1 with the size and checksum of the file, 0 when it cannot be opened.
int computeFileSizeAndChecksum(const char* name, uint32_t* size, int16_t* checksum);
void appFilePlatformGetBurnStats(uint32_t* incrementalBurn, uint16_t* burnTime, uint8_t* transferSize);
// Feeds the command text into host port 6 (under port 6's transmit permission).
void appFilePlatform_SendToCmdProc();
// 1 when the name is a plain file name of the folder.
int appFileNameAllowed(const char* name);
