// What the YMODEM engine knows of the reader: five virtual files (gFAT) that a
// transfer opens by name, with handlers that route written bytes to the firmware
// download file on the SD card or into a frame-pool image and serve reads of the
// image being uploaded; and the byte output and binary-mode switch of the transfer
// port. The pending transfer (name, port, mode) is gBinaryData, filled by the
// download and upload commands and consumed by file_transfer.h.
//
// Names never name files on the card: a name that is not one of the fixed ones (or
// the profile name) selects the image entry, and the firmware entries all write the
// one download file "/sd0:0/newCode.vsf".
//
// Everything here runs on the transfer's task.
#pragma once

#include <cstdint>
#include <cstdio>

struct stImageInfo;

struct FAT_ENTRY {
    uint32_t length;     // bytes announced for the current transfer
    uint32_t position;   // next byte to write or read
    uint32_t spare;
    uint32_t maximum;    // largest length accepted when opening for writing
    // Stores count bytes at position: the count stored, or -1 when the store failed.
    int (*write)(uint32_t position, const uint8_t* data, uint32_t count);
    int (*read)(uint8_t* data, uint32_t position, uint32_t count);
    uint32_t mode;       // 1 read only, 2 read and write, 3 write only
    const char* name;
};
extern FAT_ENTRY gFAT[5];

struct BINARY_DATA_REC {
    char fileName[64];
    uint8_t port;        // host port number
    uint8_t mode;        // 2: a YMODEM transfer is armed
};
extern BINARY_DATA_REC gBinaryData;
constexpr uint8_t BINARY_MODE_YMODEM = 2;

// File kinds of glFileType (declared with the commands).
enum : uint32_t {
    FILE_KIND_OTHER = 0,
    FILE_KIND_BOOT = 1,    // "boot.bin"
    FILE_KIND_APP = 2,     // "app.bin"
    FILE_KIND_IMAGE = 3,
    FILE_KIND_WEB = 4,     // "web.zip"
};

extern FAT_ENTRY* gpOpenFile;
extern FILE* FileDownHnd;                // "/sd0:0/newCode.vsf" while kinds 1, 2, 4 download
extern stImageInfo* FileXferImagePtr;    // the frame-pool record an image download fills
// 1 when the last image download was usable and queued as a processed image; 0 when
// it was refused and its record went back to the free queue.
extern uint8_t bImageDownloadStored;

constexpr const char* DOWNLOAD_FILE = "/sd0:0/newCode.vsf";

// The image file service of the image storage, installed by its owner. While a member
// is null its part of an image transfer is refused (the image is not a known kind, an
// upload finds no image, a download stores nothing and is returned to the free queue).
struct YMODEM_IMAGE_SERVICES {
    int (*isImageFileType)(const char* name) = nullptr;              // bIsImageFileType
    int (*parseImageString)(int hasDirectory) = nullptr;             // bParseImageString (gImgFile)
    int (*imageFileSetup)() = nullptr;                               // ImageFileSetup (gImgFile)
    uint32_t (*getImageFileSize)() = nullptr;                        // GetImageFileSize
    int (*readImageFile)(uint32_t offset, uint8_t* data, uint32_t length) = nullptr;
    int (*writeImageFile)(uint32_t offset, const uint8_t* data, uint32_t length) = nullptr;
    int (*extractSizeAndMark)(stImageInfo* image) = nullptr;          // ExtractSizeAndMark
    int (*validateImageAttrib)() = nullptr;                          // bValidateImageAttib
    void (*imageFileSysFormat)() = nullptr;                          // ImageFileSysFormat
    // The image-transfer record gImgFile: BMP format and the path for a download.
    void (*prepareDownload)(const char* name) = nullptr;
    void (*clearRecord)() = nullptr;                                  // before an upload
};
extern YMODEM_IMAGE_SERVICES gYModemImageServices;

// The entry for a name: the five names exactly, then the profile name (the
// "profile.prf" entry), any other name the image entry.
FAT_ENTRY* FSGetFilePtr(const char* name);
// "profile.prf" and four hexadecimal digits of the factory serial number's sum.
void WhatIsProfName(char* out);

int CYFile_OS_FileOpenToWrite(const char* name, uint32_t length);
int CYFile_OS_FileOpenToRead(const char* name);
uint32_t CYFile_OS_GetFileLength(const char* name);
// Stores at the position: the count stored (0 when nothing is left), or -1 when the
// store failed.
int CYFile_OS_FileWrite(const uint8_t* data, uint32_t count);
int CYFile_OS_FileRead(uint8_t* data, uint32_t count);
// 1; the image kind hands a valid downloaded image to the processed-image queue and
// returns any other to the free queue (bImageDownloadStored says which).
int CYFile_OS_CloseFile();

int FSWriteHandler(uint32_t position, const uint8_t* data, uint32_t count);
int FSReadHandler(uint8_t* data, uint32_t position, uint32_t count);

// Port access by gBinaryData.port: 0 the main serial port, 3 USB; no other port has a
// byte output on this board, so nothing is sent there.
void CYModem_OS_TransmitByte(uint8_t byte);
void CYModem_OS_TransmitBlock(uint32_t count, const uint8_t* data);
int CYModem_OS_EnableReceive();    // 1 when it switched the port to binary mode
int CYModem_OS_DisableReceive();

// Entry points that have no effect in this system.
void CYQueue_OS_EnableInterrupts();
void CYQueue_OS_DisableInterrupts();
void NeedToDownloadBoot();
void WrapProfileUp();
int BakeFWCookie();            // 255
int CheckSumFlashProfile();    // 255
int GetFWCookie();             // 0
int bIsProfileOK();            // 0
int CheckSumProfile();         // 0
