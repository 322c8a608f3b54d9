/*
 * Keeps the boot line and the MAC addresses in one flash sector, and edits the boot line as a
 * parsed record. Stores meet in sysFlashUpdateBlock with mode 1, which merges the new bytes into a
 * RAM image and rewrites the backup and then the NVRAM sector; reads go through readNvRamCopy,
 * which picks the complete one of the two. The small setters start from sysBootLine in RAM, so
 * that line must be loaded before they run, or they store a record built from whatever it holds.
 */
#include "board/nvram.h"

#include <cstdio>
#include <cstring>

#include "board/sys_lib.h"

#include "board/board_state.h"
#include "board/flash_map.h"
#include "board/spi_flash.h"

uint8_t glbEnetAddr[2][6];
void (*bootNetSettingsUpdateFunc)(const BOOT_PARAMS_EXT*, const BOOT_PARAMS_EXT*) = nullptr;

namespace {

// Shared by the reads and the read-modify-writes here, so each call overwrites the image of the
// one before. Nothing may keep a pointer into it across calls.
uint8_t sectorBuf[NVRAM_SIZE];

// A length of 0 passes, and so does the whole sector: 4,096 bytes at offset 0 is accepted, 4,096
// at offset 1 is not.
bool nvBoundsOk(int length, int offset) {
    return length >= 0 && offset >= 0 && length + offset <= static_cast<int>(NVRAM_SIZE);
}

// Programs a whole sector image with its byte 0 last: until byte 0 is there, the copy
// reads as cut short.
int writeSectorImage(uint32_t base, const uint8_t* image) {
    // The erase sets the sector to 0xFF, byte 0 included, which is the mark readNvRamCopy looks
    // for.
    if (sysSpiFlashBlockErase(base, SPI_FLASH_SECTOR_SIZE) != 0) return -1;
    if (sysSpiFlashWrite(base + 1, SPI_FLASH_SECTOR_SIZE - 1, image + 1) != 0) return -1;
    // An image that starts with 0xFF needs no programming, because the erased byte already reads
    // that way.
    if (image[0] != 0xFF && sysSpiFlashByteProgram(base, image[0]) != 0) return -1;
    return 0;
}

// Byte 0 still erased in the NVRAM sector while the backup has it: the last update of
// the NVRAM sector was cut short, the backup is the complete copy.
int readNvRamCopy(uint8_t* out) {
    // A failed read of the NVRAM sector is the one error reported. When the backup cannot be read,
    // or its byte 0 is erased too, the caller gets the NVRAM sector as it is, which is what a
    // blank flash gives.
    if (sysSpiFlashRead(NVRAM_OFFSET, NVRAM_SIZE, out) != 0) return -1;
    if (out[0] != 0xFF) return 0;
    static uint8_t backup[NVRAM_SIZE];
    if (sysSpiFlashRead(NVRAM_BACKUP_OFFSET, NVRAM_SIZE, backup) == 0 && backup[0] != 0xFF)
        std::memcpy(out, backup, NVRAM_SIZE);
    return 0;
}

// The count includes the closing zero: a line of 20 characters writes 21 bytes. The tail of a
// longer old line stays behind that zero, where text readers do not reach it.
int nvStoreBootLine(const char* text) {
    return sysNvRamSet(text, static_cast<int>(std::strlen(text)) + 1, 0);
}

// Parses the current line, lets `change` edit the record, formats it back into
// sysBootLine and stores it.
template <typename Change>
int editCurrentLine(Change change) {
    BOOT_PARAMS_EXT r;
    ZENBY_bootStringToStruct(sysBootLine, &r);
    // A change that returns false means nothing differs, so the flash is not erased and the result
    // is 0.
    if (!change(r)) return 0;
    char text[BOOT_LINE_BUF_SIZE];
    ZENBY_bootStructToString(text, &r);
    return nvStoreBootLine(text);
}

// Parses the line anew on each call, so a getter sees the present sysBootLine. The member pointer
// lets one helper serve both the c and the r3 word.
int currentLineBit(int32_t BOOT_PARAMS_EXT::*field, int32_t mask) {
    BOOT_PARAMS_EXT r;
    ZENBY_bootStringToStruct(sysBootLine, &r);
    return (r.*field & mask) ? 1 : 0;
}

void setBit(int32_t& word, int32_t mask, bool on) {
    if (on) word |= mask;
    else word &= ~mask;
}

}  // namespace

// ---- sector access ---------------------------------------------------------------------------

int sysNvRamSectorRead(uint8_t* sector4k) { return readNvRamCopy(sector4k); }

int sysFlashUpdateBlock(int sector, int offset, int mode, const void* data, int size) {
    if (sector < 0 || sector >= static_cast<int>(SPI_FLASH_SECTORS)) return -1;
    if (offset < 0 || size < 0 || offset + size > static_cast<int>(SPI_FLASH_SECTOR_SIZE)) return -1;
    const uint32_t base = static_cast<uint32_t>(sector) * SPI_FLASH_SECTOR_SIZE;
    // Programming can clear bits but not set them, hence the need for an erased area in this mode.
    if (mode != 1) {
        if (size == 0) return 0;
        return sysSpiFlashWrite(base + static_cast<uint32_t>(offset), static_cast<uint32_t>(size), data);
    }
    // The NVRAM sector is the one sector with a second copy. Other sectors take the plain path
    // below, where the old contents exist only in sectorBuf between the erase and the write.
    if (static_cast<uint32_t>(sector) == NVRAM_SECTOR) {
        if (readNvRamCopy(sectorBuf) != 0) return -1;
        std::memcpy(sectorBuf + offset, data, static_cast<size_t>(size));
        // The backup must be complete before the NVRAM sector is erased. If writing it fails, the
        // function stops here and the NVRAM sector is still untouched.
        if (writeSectorImage(NVRAM_BACKUP_OFFSET, sectorBuf) != 0) return -1;
        return writeSectorImage(NVRAM_OFFSET, sectorBuf);
    }
    if (sysSpiFlashRead(base, SPI_FLASH_SECTOR_SIZE, sectorBuf) != 0) return -1;
    std::memcpy(sectorBuf + offset, data, static_cast<size_t>(size));
    if (sysSpiFlashBlockErase(base, SPI_FLASH_SECTOR_SIZE) != 0) return -1;
    return sysSpiFlashWrite(base, SPI_FLASH_SECTOR_SIZE, sectorBuf);
}

int sysFlashGet(char* buffer, int length, int offset) {
    if (buffer == nullptr || !nvBoundsOk(length, offset)) return -1;
    if (readNvRamCopy(sectorBuf) != 0) return -1;
    std::memcpy(buffer, sectorBuf + offset, static_cast<size_t>(length));
    return 0;
}

int sysFlashSet(const char* buffer, int length, int offset) {
    if (buffer == nullptr || !nvBoundsOk(length, offset)) return -1;
    return sysFlashUpdateBlock(static_cast<int>(NVRAM_SECTOR), offset, 1, buffer, length);
}

int sysNvRamGet(char* buffer, int length, int offset) {
    // Exactly `length` bytes: the caller's buffer may be no longer than that.
    return sysFlashGet(buffer, length, offset);
}

int sysNvRamSet(const char* buffer, int length, int offset) {
    return sysFlashSet(buffer, length, offset);
}

int sysBootLineLoad() {
    // One byte longer than what is read, so the text can be ended even when the stored bytes hold
    // no zero.
    char text[BOOT_LINE_BUF_SIZE + 1];
    if (sysNvRamGet(text, BOOT_LINE_BUF_SIZE, 0) != 0) return -1;
    text[BOOT_LINE_BUF_SIZE] = '\0';
    if (static_cast<uint8_t>(text[0]) == 0xFF) text[0] = '\0';   // nothing stored yet
    size_t n = std::strlen(text);
    // A longer stored text is cut to BOOT_LINE_SIZE characters, so that the copy and its zero stay
    // within the RAM line.
    if (n > static_cast<size_t>(BOOT_LINE_SIZE)) n = BOOT_LINE_SIZE;
    std::memcpy(sysBootLine, text, n);
    sysBootLine[n] = '\0';
    return 0;
}

// ---- MAC addresses -------------------------------------------------------------------------------

int sysMacOffsetGet(const char* ifName, int unit, char** address, int* offset) {
    // Both interface names share the same two entries; the unit alone picks the slot. Unit 1 gives
    // offset 512 + 6 = 518 and the second row of glbEnetAddr. Either output pointer may be null.
    if (ifName == nullptr || unit < 0 || unit > 1) return -1;
    if (std::strcmp(ifName, "usbEnd") != 0 && std::strcmp(ifName, "motfec") != 0) return -1;
    if (address) *address = reinterpret_cast<char*>(glbEnetAddr[unit]);
    if (offset) *offset = static_cast<int>(NVRAM_MAC_OFFSET) + 6 * unit;
    return 0;
}

// The buffer needs room for 6 bytes whatever length says.
int sysNetMacNVRamAddrGet(const char* ifName, int unit, uint8_t* buffer, int length) {
    int offset;
    if (buffer == nullptr || sysMacOffsetGet(ifName, unit, nullptr, &offset) != 0) return -1;
    (void)length;   // a MAC address is always 6 bytes
    return sysNvRamGet(reinterpret_cast<char*>(buffer), 6, offset);
}

int sysNetMacAddrSet(const char* ifName, int unit, const uint8_t* buffer, int length) {
    int offset;
    char* entry;
    if (buffer == nullptr || length < 0 || length > 6 ||
        sysMacOffsetGet(ifName, unit, &entry, &offset) != 0)
        return -1;
    // The flash comes first: when the store fails, the running address in glbEnetAddr stays as it
    // was. A length below 6 replaces just the leading bytes in both places.
    if (sysNvRamSet(reinterpret_cast<const char*>(buffer), length, offset) != 0) return -1;
    std::memcpy(entry, buffer, static_cast<size_t>(length));
    return 0;
}

int sysEnetAddrGet(int unit, uint8_t* buffer) {
    (void)unit;   // every adapter uses unit 0's address
    sysNetMacNVRamAddrGet("usbEnd", 0, buffer, 6);
    return 0;
}

int sysEnetAddrSet(int b0, int b1, int b2, int b3, int b4, int b5) {
    // Each argument is cut to its low byte, so 0x1FF is stored as ff.
    const uint8_t mac[6] = {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1),
                            static_cast<uint8_t>(b2), static_cast<uint8_t>(b3),
                            static_cast<uint8_t>(b4), static_cast<uint8_t>(b5)};
    std::printf("Saving MAC address %02x:%02x:%02x:%02x:%02x:%02x\n\r", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
    return sysNetMacAddrSet("usbEnd", 0, mac, 6);
}

int Set_BootMacAddress(int b0, int b1, int b2, int b3, int b4, int b5) {
    return sysEnetAddrSet(b0, b1, b2, b3, b4, b5);
}

// ---- getters and setters on the current line ---------------------------------------------------------

int get_BusPowerEnabled() { return currentLineBit(&BOOT_PARAMS_EXT::c, CAP_USB_BUS_POWER); }
int usb_GetForcedFullSpeed() { return currentLineBit(&BOOT_PARAMS_EXT::c, CAP_USB_FULL_SPEED); }
int usrUsbTgt_GetJumboEnabled() { return currentLineBit(&BOOT_PARAMS_EXT::r3, R3_JUMBO_FRAMES); }

int set_BusPowerEnable(int on) {
    return editCurrentLine([&](BOOT_PARAMS_EXT& r) { setBit(r.c, CAP_USB_BUS_POWER, on != 0); return true; });
}

// Tests n >= 1, so a negative n turns the bit off, unlike the other setters, which take any
// non-zero value as on.
int usrUsbTgt_SetJumboEnabled(int n) {
    return editCurrentLine([&](BOOT_PARAMS_EXT& r) { setBit(r.r3, R3_JUMBO_FRAMES, n >= 1); return true; });
}

int sysQuickBootEnable(int on) {
    return editCurrentLine([&](BOOT_PARAMS_EXT& r) {
        setBit(r.flags, BOOT_FLAG_QUICK_AUTOBOOT, on != 0);
        return true;
    });
}

int Set_BootDHCPFlag(int on) {
    return editCurrentLine([&](BOOT_PARAMS_EXT& r) {
        bool was = (r.flags & BOOT_FLAG_DHCP) != 0;
        if (was == (on != 0)) return false;
        setBit(r.flags, BOOT_FLAG_DHCP, on != 0);
        return true;
    });
}

int Set_BootHwCapabilities(const int32_t* capabilities) {
    if (capabilities == nullptr) return -1;
    BOOT_PARAMS_EXT r;
    ZENBY_bootStringToStruct(sysBootLine, &r);
    if (r.c == *capabilities) return 0;
    // The exclusive or leaves the bits that differ, and the mask keeps those of the model. A
    // change outside the mask is stored without raising bChangingModel.
    bool modelChanged = ((r.c ^ *capabilities) & CAP_MODEL_MASK) != 0;
    r.c = *capabilities;
    char text[BOOT_LINE_BUF_SIZE];
    // The flag is up only while the record is formatted and is down again before the flash write,
    // so a failed store cannot leave it set.
    if (modelChanged) bChangingModel = 1;
    ZENBY_bootStructToString(text, &r);
    bChangingModel = 0;
    return nvStoreBootLine(text);
}

int Set_BootSerialNumber(const char* text) {
    if (text == nullptr) return -1;
    return editCurrentLine([&](BOOT_PARAMS_EXT& r) {
        // Clears the whole field first, so nothing of a longer old number remains. A text that
        // does not fit is cut to leave room for the zero.
        std::memset(r.other, 0, sizeof r.other);
        std::snprintf(r.other, sizeof r.other, "%s", text);
        return true;
    });
}

// ---- kernel start and shell editors ---------------------------------------------------------------

int ZENBY_usrBootLineParse(const char* text) {
    BOOT_PARAMS_EXT r;
    char line[BOOT_LINE_BUF_SIZE];
    // Works on a private copy, as the same buffer later receives the formatted record.
    std::snprintf(line, sizeof line, "%s", text != nullptr ? text : sysBootLine);
    if (ZENBY_usrBootLineCrack(line, &r) != 0) return -1;
    if (r.hostName[0] == '\0') {
        std::snprintf(r.hostName, sizeof r.hostName, "%s", "bootHost");
        std::printf("Host Name: %s \n", r.hostName);
    }
    if (r.targetName[0] == '\0') {
        std::snprintf(r.targetName, sizeof r.targetName, "%s", "vxTarget");
        std::printf("Target Name: %s \n", r.targetName);
    }
    if (r.usr[0] == '\0') {
        std::snprintf(r.usr, sizeof r.usr, "%s", "target");
        std::printf("User: %s \n", r.usr);
    }
    ZENBY_bootStructToString(line, &r);
    sysFlags = r.flags;
    std::snprintf(sysBootHost, sizeof r.hostName, "%s", r.hostName);
    std::snprintf(sysBootFile, sizeof r.bootFile, "%s", r.bootFile);
    static bool procNumSet = false;
    // The processor number is taken from the first successful parse; later parses refresh the
    // flags, host and file but leave it alone.
    if (!procNumSet) {
        sysProcNumSet(r.procNum);
        procNumSet = true;
    }
    return 0;
}

int (*Check_USB_Function_Drivers)(const BOOT_PARAMS_EXT* record) = nullptr;

int UpdateBootloaderParams(const char* accessCode) {
    if (!sysFactoryAccessCodeMatches(accessCode)) {
        std::printf("Invalid password\n\r");
        return -1;
    }
    char text[BOOT_LINE_BUF_SIZE + 1];
    if (sysNvRamGet(text, BOOT_LINE_BUF_SIZE, 0) != 0) {
        std::printf("Unable to read bootline from SPI flash\n\r");
        return -1;
    }
    text[BOOT_LINE_BUF_SIZE] = '\0';
    if (static_cast<uint8_t>(text[0]) == 0xFF) text[0] = '\0';
    char before[BOOT_LINE_BUF_SIZE + 1];
    // Keeps the line as read from the flash, to tell after the prompt whether anything was edited.
    std::memcpy(before, text, sizeof before);
    ZENBY_bootParamsPrompt(text);
    if (std::strlen(text) > static_cast<size_t>(BOOT_LINE_SIZE)) {
        std::printf("\nWARNING:Bootline longer than BOOT_LINE_SIZE (%d bytes). Not saved to NVRAM\n",
                    BOOT_LINE_SIZE);
        return 1;
    }
    // An unchanged line ends here: no flash write, no new running record and no hook calls.
    if (std::strcmp(before, text) == 0) return 1;
    // A failed store is reported, but the edited line still becomes the running record below.
    if (nvStoreBootLine(text) != 0) std::printf("\nNOTE: Bootline not saved to NVRAM\n");

    static BOOT_PARAMS_EXT old;
    // The old record must be saved before the parse overwrites ZENBY_sysBootParams; the hook needs
    // both to compare.
    if (bootNetSettingsUpdateFunc != nullptr) old = ZENBY_sysBootParams;
    // A parse that stops before the end of the text leaves a character other than zero here, and
    // the hooks are then not called.
    if (*ZENBY_bootStringToStruct(text, &ZENBY_sysBootParams) != '\0') {
        std::printf("\nNOTE: Error parsing Bootline.  Settings may be corrupted.\n");
        return 1;
    }
    if (bootNetSettingsUpdateFunc != nullptr) bootNetSettingsUpdateFunc(&old, &ZENBY_sysBootParams);
    if (Check_USB_Function_Drivers) Check_USB_Function_Drivers(&ZENBY_sysBootParams);
    return 1;
}


// Starts from the line in RAM, where UpdateBootloaderParams starts from the flash, and stores the
// result even when nothing was edited.
int bootChange() {
    char text[BOOT_LINE_BUF_SIZE];
    std::snprintf(text, sizeof text, "%s", sysBootLine);
    ZENBY_bootParamsPrompt(text);
    return nvStoreBootLine(text);
}

int Print_BootLine() {
    static char sector[NVRAM_SIZE];
    if (sysNvRamGet(sector, NVRAM_SIZE, 0) != 0) return -1;
    // Bounds the strlen below. An erased sector holds no zero, so it prints 4095 and that many
    // 0xFF characters.
    sector[NVRAM_SIZE - 1] = '\0';
    std::printf("%d\n", static_cast<int>(std::strlen(sector)));
    for (const char* p = sector; *p != '\0'; ++p) std::putchar(*p);
    std::printf("\n");
    return 0;
}
