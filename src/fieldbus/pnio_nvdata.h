// The PROFINET non-volatile data: one 2,400-byte image in RAM that mirrors the file
// "/sd0:0/Config/profiparams.bin" (backup "profiparams.bak"): MAC address, IP suite,
// identification data 1-4, SNMP texts, station name, the stack's remanent data and a
// private block. Items are stored and restored by type; every change hands the image to
// the writer thread "Pnio_NvData" (34), which writes the file. OS lock 34 guards the
// image and the file.
//
// Item types: 0 MAC, 1 station name, 2 IP suite, 3 remanent data, 4-7 identification
// data 1-4, 8-10 SNMP system name, contact, location, 11 private data.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t PNIO_NV_VERSION = 1040;
constexpr uint32_t PNIO_NV_SIZE = 2400;
constexpr uint32_t OS_MUTEX_NVDATA = 34;

#pragma pack(push, 1)
struct PNIO_NV_TEXT256 {
    uint16_t length;
    char text[256];
};
struct PNIO_NV_IMAGE {
    uint32_t checksum;
    uint32_t version;
    uint8_t mac[6];
    uint8_t unused14[2];
    uint32_t ipAddr, subnetMask, defaultRouter;   // network order
    char im1TagFunction[32];
    char im1TagLocation[22];
    char im2Date[16];
    char im3Descriptor[54];
    char im4Signature[54];
    uint8_t unused206[6];
    PNIO_NV_TEXT256 snmpSysName, snmpSysContact, snmpSysLocation, stationName;
    uint16_t remaLength;
    uint8_t rema[1024];
    uint16_t privLength;
    uint8_t priv[128];
};
#pragma pack(pop)
static_assert(sizeof(PNIO_NV_IMAGE) == PNIO_NV_SIZE);
static_assert(offsetof(PNIO_NV_IMAGE, mac) == 8);
static_assert(offsetof(PNIO_NV_IMAGE, ipAddr) == 16);
static_assert(offsetof(PNIO_NV_IMAGE, im1TagFunction) == 28);
static_assert(offsetof(PNIO_NV_IMAGE, im1TagLocation) == 60);
static_assert(offsetof(PNIO_NV_IMAGE, im2Date) == 82);
static_assert(offsetof(PNIO_NV_IMAGE, im3Descriptor) == 98);
static_assert(offsetof(PNIO_NV_IMAGE, im4Signature) == 152);
static_assert(offsetof(PNIO_NV_IMAGE, snmpSysName) == 212);
static_assert(offsetof(PNIO_NV_IMAGE, snmpSysContact) == 470);
static_assert(offsetof(PNIO_NV_IMAGE, snmpSysLocation) == 728);
static_assert(offsetof(PNIO_NV_IMAGE, stationName) == 986);
static_assert(offsetof(PNIO_NV_IMAGE, remaLength) == 1244);
static_assert(offsetof(PNIO_NV_IMAGE, privLength) == 2270);

extern const char* const PNIO_NV_FILE;     // "/sd0:0/Config/profiparams.bin"
extern const char* const PNIO_NV_BACKUP;   // "/sd0:0/Config/profiparams.bak"

extern uint32_t g_InitNoNVData;        // 1 while the image was made from nothing at this start
extern uint32_t g_RestoredFromBackup;  // 1 when the file was restored from the backup at this start

// The checksum of an image: s = 32-bit sum of bytes 4..2399; t = (s & 0xFFFF) + (s >> 16);
// NOT (t + (t >> 16)).
uint32_t NvDataChecksum(const uint8_t* image);

// Loads and checks the image, starts the writer thread.
void Bsp_nv_data_init();
// (Bsp_nv_data_store, Bsp_nv_data_restore, Bsp_nv_data_memfree: pnio_stack.h)
// Reset to factory: 0 all data (mask 0x3E), 2 communication parameters (0x36). 1, or
// 0 for another option.
uint32_t Bsp_nv_data_clear(uint32_t option);
void NvDataSetDefaultValues(uint32_t mask);
uint32_t SendToNvDataTask();
// 1 when the file was written whole (under a temporary name, then renamed), else 0.
uint32_t OsSaveProfinetDataFileToFlash(const uint8_t* data, uint32_t length);
uint32_t OSGetProfinetDataFromFlash();
void ProfiNV_Dump();
// Item 0, the MAC address, which Bsp_nv_data_store does not take (the shell's MAC entry).
void NvDataSetMac(const uint8_t* mac);
// A copy of the image (tests, dumps).
void NvDataGetImage(PNIO_NV_IMAGE* out);
