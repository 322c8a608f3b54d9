// The PROFINET non-volatile data: the image, its file and backup, the writer thread,
// item store and restore, defaults and reset to factory.
#include "fieldbus/pnio_nvdata.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "fieldbus/pnio_app.h"
#include "fieldbus/pnio_board.h"
#include "fieldbus/pnio_os.h"
#include "settings/boot_params.h"

// Keeps the PROFINET settings in one RAM image and saves it to a file with a backup.
// Bsp_nv_data_init loads and checks the image and starts the writer thread, so it comes before the
// other calls. Store, clear and MAC entry change the image under the lock, renew its checksum and
// then call SendToNvDataTask, which posts a message when something differs from the last image
// handed over. The thread writes the file afterwards, so success from those calls means that the
// RAM image is changed, not that the file is.
const char* const PNIO_NV_FILE = "/sd0:0/Config/profiparams.bin";
const char* const PNIO_NV_BACKUP = "/sd0:0/Config/profiparams.bak";

// Set when neither the file nor its backup was found, so that the start does not report a checksum
// mismatch for data that never existed.
uint32_t g_InitNoNVData;
// While set, a save does not copy the main file over the backup it was restored from.
uint32_t g_RestoredFromBackup;

namespace {

// The temporary files lie in the same directory as their targets, so the rename stays within one
// file system.
const char* const kNvTemp = "/sd0:0/Config/profiparams.bi$";
const char* const kBackupTemp = "/sd0:0/Config/profiparams.ba$";

// Saved byte for byte, so the structure's layout is the file format.
PNIO_NV_IMAGE gImage;
PNIO_NV_IMAGE gHandedOver;   // the last image given to the writer
uint32_t gWriter;

uint8_t* bytes(PNIO_NV_IMAGE& i) { return reinterpret_cast<uint8_t*>(&i); }

// Guards the image and its files for a scope. Store, clear and MAC entry leave it before they call
// SendToNvDataTask, which takes it itself.
class NvLock {
public:
    NvLock() { OsEnterX(OS_MUTEX_NVDATA); }
    ~NvLock() { OsExitX(OS_MUTEX_NVDATA); }
};

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Writes the bytes under the temporary name and renames it over path: the file is
// either the old one or the new one, whole.
bool writeWhole(const char* path, const char* temp, const uint8_t* data, uint32_t length) {
    FILE* f = fopen(temp, "wb");
    if (!f) return false;
    // Length 0 writes nothing and still counts as success, leaving an empty file.
    size_t n = length ? fwrite(data, 1, length, f) : 0;
    bool ok = fflush(f) == 0 && n == length;
    // fclose stands first so that it runs even when the write has already failed.
    ok = fclose(f) == 0 && ok;
    if (ok) ok = rename(temp, path) == 0;
    // After a failure only the temporary file is removed; the target was not opened for writing.
    if (!ok) remove(temp);
    return ok;
}

// Copies what it can read, at most one byte more than an image, without judging it; a short source
// gives an equally short copy.
bool copyFile(const char* from, const char* to, const char* temp) {
    FILE* f = fopen(from, "rb");
    if (!f) return false;
    uint8_t buffer[PNIO_NV_SIZE + 1];
    size_t n = fread(buffer, 1, sizeof buffer, f);
    fclose(f);
    return writeWhole(to, temp, buffer, static_cast<uint32_t>(n));
}

// Clears the field, so no rest of a longer old text remains. A null text gives an empty one, and a
// text that fills the field has no closing zero: the length counts.
void setText(PNIO_NV_TEXT256& t, const char* text, uint32_t length) {
    std::memset(&t, 0, sizeof t);
    if (length > sizeof t.text) length = sizeof t.text;
    if (text && length) std::memcpy(t.text, text, length);
    t.length = static_cast<uint16_t>(length);
}

void setOemText(PNIO_NV_TEXT256& t, const char* text) { setText(t, text, static_cast<uint32_t>(strnlen(text, 255))); }

// Needed after a change to the image, with the lock still held; an image saved with an old
// checksum is replaced by defaults at the next start.
void rechecksum() { gImage.checksum = NvDataChecksum(bytes(gImage)); }

// Waits for messages and saves the image each one points to. A null pointer or a failed save ends
// the thread.
void Task_NvDataPost() {
    OsWaitOnEnable();
    uint32_t self = OsGetThreadId();
    for (;;) {
        uintptr_t image = 0, length = 0;
        if (OsReadMessageBlockedX(&image, &length, self) != 1) continue;
        if (!image) {
            PNIO_TrcPrintf("p1 = 0 in Task_NvDataPost\n");
            return;
        }
        // The message points to the live image, not to a copy. The lock keeps others from changing
        // it during the write, and the file gets the newest state even if changes followed the
        // message.
        NvLock l;
        if (!OsSaveProfinetDataFileToFlash(reinterpret_cast<const uint8_t*>(image), static_cast<uint32_t>(length))) {
            printf("OsFlashProgram(%s) error %d, ptr=0x%x, DatLen=%d: \n", "REMA_SECTOR", 0,
                   static_cast<unsigned>(image), static_cast<int>(length));
            return;   // later changes stay in RAM until the next start
        }
    }
}

// Where an item lives and how long it may be.
struct Item {
    uint8_t* at;
    uint32_t max;
    uint16_t* length;   // items that keep their length
};

// Gives the place of an item inside the live image, so its contents may be touched only under the
// lock. Type 0, the MAC address, is not among them: it can be restored but not stored through
// Bsp_nv_data_store.
bool itemOf(uint32_t type, Item* out) {
    PNIO_NV_IMAGE& i = gImage;
    switch (type) {
    case 1: *out = {reinterpret_cast<uint8_t*>(i.stationName.text), 256, &i.stationName.length}; return true;
    // The 12 bytes cover the address, the subnet mask and the router, which lie one after the
    // other.
    case 2: *out = {reinterpret_cast<uint8_t*>(&i.ipAddr), 12, nullptr}; return true;
    case 3: *out = {i.rema, 1024, &i.remaLength}; return true;
    // 54 bytes are the 32 of the function and the 22 of the location behind it.
    case 4: *out = {reinterpret_cast<uint8_t*>(i.im1TagFunction), 54, nullptr}; return true;
    case 5: *out = {reinterpret_cast<uint8_t*>(i.im2Date), 16, nullptr}; return true;
    case 6: *out = {reinterpret_cast<uint8_t*>(i.im3Descriptor), 54, nullptr}; return true;
    case 7: *out = {reinterpret_cast<uint8_t*>(i.im4Signature), 54, nullptr}; return true;
    case 8: *out = {reinterpret_cast<uint8_t*>(i.snmpSysName.text), 255, &i.snmpSysName.length}; return true;
    case 9: *out = {reinterpret_cast<uint8_t*>(i.snmpSysContact.text), 255, &i.snmpSysContact.length}; return true;
    case 10: *out = {reinterpret_cast<uint8_t*>(i.snmpSysLocation.text), 255, &i.snmpSysLocation.length}; return true;
    case 11: *out = {i.priv, 128, &i.privLength}; return true;
    default: return false;
    }
}

const char* oemDefault(uint32_t type) {
    switch (type) {
    case 8: return getDeviceDDSnmpSysDesc();
    case 9: return getDeviceDDSysContact();
    case 10: return getDeviceDDSysLoc();
    default: return "";
    }
}

}  // namespace

uint32_t NvDataChecksum(const uint8_t* image) {
    uint32_t s = 0;
    // Starts at byte 4 to keep the checksum word out of its own sum.
    for (uint32_t i = 4; i < PNIO_NV_SIZE; ++i) s += image[i];
    uint32_t t = (s & 0xFFFF) + (s >> 16);
    // A sum of 0x12345 folds to 0x2345 + 1 = 0x2346 and gives 0xFFFFDCB9. An image of zeros gives
    // 0xFFFFFFFF, so it does not pass with its checksum of 0.
    return ~(t + (t >> 16));
}

uint32_t OSGetProfinetDataFromFlash() {
    FILE* f = fopen(PNIO_NV_FILE, "rb");
    if (!f) {
        printf("No nonvol file exists.... checking backup\n");
        if (!exists(PNIO_NV_BACKUP)) {
            g_InitNoNVData = 1;
            g_RestoredFromBackup = 0;
            printf(" No backup file exists.... creating default file\n");
            // At start the image is still zero here; the check in Bsp_nv_data_init then rejects it
            // and sets the defaults.
            writeWhole(PNIO_NV_FILE, kNvTemp, bytes(gImage), PNIO_NV_SIZE);
            return 1;
        }
        copyFile(PNIO_NV_BACKUP, PNIO_NV_FILE, kNvTemp);
        g_RestoredFromBackup = 1;
        // Opening the file again shows whether the copy worked.
        f = fopen(PNIO_NV_FILE, "rb");
        if (!f) return 0;
    }
    size_t n = fread(&gImage, 1, PNIO_NV_SIZE, f);
    fclose(f);
    // A short file leaves the image partly filled. Bsp_nv_data_init ignores this result and relies
    // on the version and the checksum.
    return n == PNIO_NV_SIZE ? 1 : 0;
}

uint32_t OsSaveProfinetDataFileToFlash(const uint8_t* data, uint32_t length) {
    // The file about to be replaced becomes the backup, so the backup is one save behind. A failed
    // copy does not stop the save.
    if (exists(PNIO_NV_FILE) && !g_RestoredFromBackup) copyFile(PNIO_NV_FILE, PNIO_NV_BACKUP, kBackupTemp);
    if (!data || length == 0 || !writeWhole(PNIO_NV_FILE, kNvTemp, data, length)) {
        printf("write nonvol file failed len:%d\n", static_cast<int>(length));
        return 0;
    }
    printf("write nonvol file succeeded\n");
    return 1;
}

void Bsp_nv_data_init() {
    std::memset(&gImage, 0, sizeof gImage);
    // A zero copy differs from a valid image, so the first call of SendToNvDataTask after the
    // start posts a message even without a change.
    std::memset(&gHandedOver, 0, sizeof gHandedOver);
    {
        NvLock l;
        OSGetProfinetDataFromFlash();
    }
    if (gImage.version != PNIO_NV_VERSION || gImage.checksum != NvDataChecksum(bytes(gImage))) {
        // Every group goes to its default, in RAM only: the writer does not exist yet, and the
        // file follows with the next post.
        NvDataSetDefaultValues(0xFF);
        if (g_InitNoNVData) g_InitNoNVData = 0;
        else printf("******************  PROFINET crc mismatch on stored data  ****************************\n");
    }
    // The queue has to exist before the thread is started, because reading it is the first thing
    // its loop does.
    if (OsCreateThread(Task_NvDataPost, "Pnio_NvData", 34, &gWriter) != 1) PNIO_TrcPrintf("ERROR: OsCreateThread\n");
    else if (OsCreateMsgQueue(gWriter) != 1) PNIO_TrcPrintf("ERROR: OsCreateMsgQueue\n");
    else if (OsStartThread(gWriter) != 1) PNIO_TrcPrintf("ERROR: OsStartThread\n");
}

// The mask picks the groups: 0x01 MAC address, 0x02 station name, 0x04 IP suite, 0x08 the im1 to
// im4 texts, 0x10 SNMP texts, 0x20 rema data, 0x40 private data. It changes the RAM image only;
// the caller posts it.
void NvDataSetDefaultValues(uint32_t mask) {
    printf("NvData : Set Default Values\n");
    NvLock l;
    gImage.version = PNIO_NV_VERSION;
    if (mask & 0x01) BPM_GetMacAddr(gImage.mac);
    // PROFINET's own copy of the suite goes; the reader's saved address stays, because
    // the boot parameters and not this copy are the master of the IP settings (a reset
    // from the controller must not leave the reader without its address).
    if (mask & 0x04) gImage.ipAddr = gImage.subnetMask = gImage.defaultRouter = 0;
    if (mask & 0x10) {
        setOemText(gImage.snmpSysName, getDeviceDDSnmpSysDesc());
        setOemText(gImage.snmpSysContact, getDeviceDDSysContact());
        setOemText(gImage.snmpSysLocation, getDeviceDDSysLoc());
    }
    if (mask & 0x02) setText(gImage.stationName, nullptr, 0);
    // A length of 0 is enough: restore hands out no more than the length, though the old bytes
    // stay in the image.
    if (mask & 0x40) gImage.privLength = 0;
    if (mask & 0x20) gImage.remaLength = 0;
    if (mask & 0x08) {
        // Runs over both the tag function and the tag location.
        std::memset(gImage.im1TagFunction, ' ', 54);
        std::memset(gImage.im2Date, ' ', 16);
        std::memset(gImage.im3Descriptor, ' ', 54);
        std::memset(gImage.im4Signature, 0, 60);
    }
    rechecksum();
}

uint32_t Bsp_nv_data_store(uint32_t type, const void* data, uint32_t length) {
    printf("***Bsp_nv_data_store:NvDataType=%x***\n", static_cast<unsigned>(type));
    if (length && !data) {
        printf("Bsp_nv_data_store:PMem = NULL");
        return 0;
    }
    Item item;
    if (!itemOf(type, &item)) {
        PNIO_TrcPrintf("Bsp_nv_data_store:invalid NV-DATA type\n");
        return 0;
    }
    if (type == 2 && length >= 12) {
        uint32_t s[3];
        std::memcpy(s, data, sizeof s);
        // A zero suite only clears PROFINET's copy: applied and saved it would take the
        // reader's own address.
        if (s[0] != 0) Bsp_SetIpAddr(s[0], s[1], s[2], 1);
    }
    // Data that is too long is refused, not cut, and the image stays as it was.
    if (length > item.max) {
        printf("error NV Data write: wrong data size\n");
        return 0;
    }
    {
        NvLock l;
        // Storing an SNMP text with length 0 brings back the device's default text. For the other
        // items with a length it empties them.
        if (item.length && length == 0 && type >= 8 && type <= 10) {
            const char* text = oemDefault(type);
            uint32_t n = static_cast<uint32_t>(strnlen(text, item.max));
            std::memset(item.at, 0, item.max);
            std::memcpy(item.at, text, n);
            *item.length = static_cast<uint16_t>(n);
        } else {
            if (item.length) std::memset(item.at, 0, item.max);
            // An item without a length field is overwritten only as far as the data goes: 10 bytes
            // for type 5 leave its last 6 as they were.
            if (length) std::memcpy(item.at, data, length);
            if (item.length) *item.length = static_cast<uint16_t>(length);
        }
        rechecksum();
    }
    SendToNvDataTask();
    return 1;
}

// Hands out a copy that the caller frees with Bsp_nv_data_memfree. An empty item is a success with
// a null pointer and length 0, so the result alone does not prove that there is data.
uint32_t Bsp_nv_data_restore(uint32_t type, void** data, uint32_t* length) {
    printf("***Bsp_nv_data_restore:NvDataType=%x***\n", static_cast<unsigned>(type));
    if (!data || !length) return 0;
    *data = nullptr;
    *length = 0;
    NvLock l;
    const uint8_t* from = nullptr;
    uint32_t n = 0;
    Item item;
    if (type == 0) {
        from = gImage.mac;
        n = 6;
    } else if (type == 2) {
        uint32_t ip, mask, router;
        // The reader's current address is the master, so it is copied into the image before it is
        // handed out. The image changes here, which is why the checksum is renewed.
        Bsp_GetIpAddr(&ip, &mask, &router);
        gImage.ipAddr = ip;
        gImage.subnetMask = mask;
        gImage.defaultRouter = router;
        rechecksum();
        printf("Bsp_nv_data_restore ipAddr:%d subnet:%d router:%d\n", static_cast<int>(ip), static_cast<int>(mask),
               static_cast<int>(router));
        from = reinterpret_cast<const uint8_t*>(&gImage.ipAddr);
        n = 12;
    } else if (itemOf(type, &item)) {
        from = item.at;
        n = item.length ? *item.length : item.max;
        // Limits a stored length that exceeds the item, which would otherwise read past it.
        if (n > item.max) n = item.max;
    } else {
        PNIO_TrcPrintf("Bsp_nv_data_store:invalid NV-DATA type\n");
        return 0;
    }
    if (n) {
        if (OsAlloc(data, 0, n) != 1) return 0;
        std::memcpy(*data, from, n);
        *length = n;
    }
    printf("*** done Bsp_nv_data_restore  ***\n");
    return 1;
}

uint32_t Bsp_nv_data_memfree(void* data) {
    printf("***Bsp_nv_data_memfree***\n");
    if (data) OsFree(data);
    return 1;
}

uint32_t Bsp_nv_data_clear(uint32_t option) {
    printf("***Bsp_nv_data_clear***\n");
    uint32_t mask;
    if (option == 0) {
        printf("##RESET all data to default values\n");
        // 0x3E is 0x02 + 0x04 + 0x08 + 0x10 + 0x20: the MAC address and the private data, which
        // holds the stored module id, survive the reset.
        mask = 0x3E;
    } else if (option == 2) {
        printf("##RESET communication parameter\n");
        // As above without 0x08, so the im1 to im4 texts are kept too.
        mask = 0x36;
    } else {
        printf(" unknown suboption at ResetToFactory service\n");
        return 0;
    }
    NvDataSetDefaultValues(mask);
    SendToNvDataTask();
    return 1;
}

uint32_t SendToNvDataTask() {
    NvLock l;
    // An unchanged image is not posted again and counts as success, which saves flash writes.
    if (std::memcmp(&gImage, &gHandedOver, sizeof gImage) == 0) return 1;
    uint32_t r = OsSendMessageX(gWriter, reinterpret_cast<uintptr_t>(&gImage), PNIO_NV_SIZE, 0);
    // Remembered only after a successful post, so a failed one is tried again at the next call,
    // even if nothing has changed since.
    if (r == 1) gHandedOver = gImage;
    else PNIO_TrcPrintf("NV Data Store failed because of error OsSendMessage (mailbox full ?)\n");
    return r;
}

// Expects the 6 bytes of an address. The inner scope gives the lock back before the post.
void NvDataSetMac(const uint8_t* mac) {
    {
        NvLock l;
        std::memcpy(gImage.mac, mac, sizeof gImage.mac);
        rechecksum();
    }
    SendToNvDataTask();
}

void NvDataGetImage(PNIO_NV_IMAGE* out) {
    NvLock l;
    *out = gImage;
}

void ProfiNV_Dump() {
    PNIO_NV_IMAGE i;
    // Prints from a copy, so the lock is not held during the slow output.
    NvDataGetImage(&i);
    auto chars = [](const char* p, size_t n) {
        // Zero bytes are printed as spaces, so unfilled fields keep their width.
        for (size_t k = 0; k < n; ++k) printf("%c", p[k] ? p[k] : ' ');
        printf("\n");
    };
    auto data = [](const uint8_t* p, size_t n) {
        for (size_t k = 0; k < n; ++k) printf("%0x", p[k]);
        printf("\n");
    };
    auto ip = [](uint32_t a) {
        // One shared buffer: the result holds until the next call, so a printf may use it only
        // once.
        static char t[16];
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);
        std::snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return t;
    };
    printf("\n\nChecksum  :%x\n", i.checksum);
    printf("Version   :%d\n", static_cast<int>(i.version));
    printf("MAC Addr  :%02x-%02x-%02x-%02x-%02x-%02x\n", i.mac[0], i.mac[1], i.mac[2], i.mac[3], i.mac[4], i.mac[5]);
    printf("IpAddress :%08x (%s)\n", i.ipAddr, ip(i.ipAddr));
    printf("SubnetMsk :%08x (%s)\n", i.subnetMask, ip(i.subnetMask));
    printf("DefRouter :%08x (%s)\n", i.defaultRouter, ip(i.defaultRouter));
    printf("\nIM1-tag func    :");
    chars(i.im1TagFunction, 32);
    printf("IM1- tag loc    :");
    chars(i.im1TagLocation, 22);
    printf("IM2-Installation Date :");
    chars(i.im2Date, 16);
    printf("IM3-Descriptor:\n");
    chars(i.im3Descriptor, 54);
    printf("IM4-Signature:\n");
    data(reinterpret_cast<const uint8_t*>(i.im4Signature), 54);
    printf("Snmp Sys Name Len :%d\n", i.snmpSysName.length);
    printf("Snmp Sys Name     :");
    // The lengths come from the stored image, so each is limited to the size of its field before
    // printing.
    chars(i.snmpSysName.text, i.snmpSysName.length > 256 ? 256 : i.snmpSysName.length);
    printf("Snmp Sys Cont Len :%d\n", i.snmpSysContact.length);
    printf("Snmp Sys Cont     :");
    chars(i.snmpSysContact.text, i.snmpSysContact.length > 256 ? 256 : i.snmpSysContact.length);
    printf("Snmp Sys Loc Len  :%d\n", i.snmpSysLocation.length);
    printf("Snmp Loc          :");
    chars(i.snmpSysLocation.text, i.snmpSysLocation.length > 256 ? 256 : i.snmpSysLocation.length);
    printf("Dev Name Len      :%d\n", i.stationName.length);
    printf("Dev Name          :");
    chars(i.stationName.text, i.stationName.length > 256 ? 256 : i.stationName.length);
    printf("Rema Data Len     :%d\n", i.remaLength);
    printf("Rema Data         :");
    data(i.rema, i.remaLength > 1024 ? 1024 : i.remaLength);
    printf("Priv Data Len     :%d\n", i.privLength);
    printf("Priv Data         :");
    data(i.priv, i.privLength > 128 ? 128 : i.privLength);
}
