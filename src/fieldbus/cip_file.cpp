/*
 * Serves explicit requests from a fixed table of file instances. appFileParseRequest clears the
 * response, picks the class or an instance by number and hands the request to a handler, which
 * refuses with a status or appends its answer through Out. An instance holds at most one open
 * transfer, and its state decides what may come next: an initiate service opens the file, numbered
 * packets move it, and the last packet closes it. Downloaded bytes also collect in a command
 * buffer that Start feeds to the host port. The table and the buffer are plain globals with no
 * lock, so calls must come from one task.
 */
#include "fieldbus/cip_file.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostports/host_ports.h"
#include "hostports/transmit.h"
#include "runtime/safe_file.h"

namespace {

constexpr char kFolder[] = "/sd0:0/Config/EIP/";
constexpr char kConfigFolder[] = "/sd0:0/Config";

enum : uint8_t {
    SVC_START = 0x06,
    SVC_GET = 0x0E,
    SVC_SET = 0x10,
    SVC_OPEN_15 = 0x15,
    SVC_CLOSE_16 = 0x16,
    SVC_INITIATE_UPLOAD = 0x4B,
    SVC_INITIATE_DOWNLOAD = 0x4C,
    SVC_UPLOAD_TRANSFER = 0x4F,
    SVC_DOWNLOAD_TRANSFER = 0x50,
    SVC_CLEAR_FILE = 0x51,
};
enum : uint8_t { PACKET_FIRST = 0, PACKET_MIDDLE = 1, PACKET_LAST = 2, PACKET_ABORT = 3, PACKET_FIRST_AND_LAST = 4 };

// One table entry: the attributes a tool can read, and the working data of its transfer. Uploads
// and downloads share file, lastTransfer and bytes; writing tells which of them has the file open.
// The pending fields hold what a download announced and reach the attributes only after the
// commit, so a refused transfer leaves the old name, size and checksum in place.
struct Instance {
    uint16_t number = 0;
    CIP_FILE_PROPERTIES a{};
    FILE* file = nullptr;
    bool writing = false;
    uint8_t transferSize = 0;
    // Starts at 255 so that the first expected number, 255 + 1 cut to 8 bits, is 0. Long transfers
    // wrap from 255 to 0 in the same way.
    uint8_t lastTransfer = 255;
    uint32_t bytes = 0;
    uint16_t sum = 0;
    uint32_t pendingSize = 0;
    uint8_t pendingMajor = 0, pendingMinor = 0;
    char pendingName[CIP_FILE_MAX_NAME + 1] = {};
    std::vector<uint8_t> lastPacket;   // the data of the last upload packet
    // Tells a real repeat from the start value of lastTransfer: without it, a first request
    // numbered 255 would match and be answered from a stale or empty lastPacket.
    bool havePacket = false;
};

Instance gTable[CIP_FILE_MAX_INSTANCES];
int gCount;
// One buffer for the whole table. appFilePlatformOpenFile sets its length back to 0, for reading
// as well as writing, and appFilePlatformSetFileData appends to it.
uint8_t gCommandText[CIP_FILE_COMMAND_TEXT];
int gCommandLength;

std::string pathOf(const char* name) { return std::string(kFolder) + name; }
std::string tempOf(const char* name) { return pathOf(name) + "$"; }

Instance* find(uint16_t number) {
    for (int i = 0; i < gCount; ++i)
        if (gTable[i].number == number) return &gTable[i];
    return nullptr;
}

// ---- response data -----------------------------------------------------------------------------
class Out {
public:
    explicit Out(EtIPObjectResponse* r) : r_(r) {}
    // Bytes past EIP_MAX_RESPONSE_DATA are dropped without an error status, so a long answer is
    // cut short at that limit.
    void u8(uint32_t v) {
        if (r_->nDataSize < EIP_MAX_RESPONSE_DATA) r_->responseData[r_->nDataSize++] = static_cast<uint8_t>(v);
    }
    void u16(uint32_t v) { u8(v); u8(v >> 8); }
    void u32(uint32_t v) { u16(v); u16(v >> 16); }
    void bytes(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) u8(p[i]);
    }
    // Takes 8 bytes plus the text: "Config.cfg" has 10 characters and makes 18 bytes. The limit on
    // n also keeps the length within its single byte.
    void stringi(const char* text) {
        size_t n = strnlen(text, CIP_FILE_MAX_NAME);
        u8(1);   // one string
        bytes(reinterpret_cast<const uint8_t*>("eng"), 3);
        u8(0xDA);   // SHORT_STRING
        u16(4);     // ISO 8859-1
        u8(static_cast<uint32_t>(n));
        bytes(reinterpret_cast<const uint8_t*>(text), n);
    }

private:
    EtIPObjectResponse* r_;
};

// Sets only the two codes; data already appended would stay in the response, so the handlers
// refuse before they append.
void status(EtIPObjectResponse* r, uint8_t general, uint16_t extended = 0) {
    r->bGeneralStatus = general;
    r->iExtendedStatus = extended;
}

// The first string of a STRINGI (SHORT_STRING or STRING); false when the data holds none.
bool readStringi(const uint8_t* p, int length, int* at, char* out) {
    auto need = [&](int n) { return *at + n <= length; };
    if (!need(1)) return false;
    int count = p[(*at)++];
    out[0] = 0;
    for (int s = 0; s < count; ++s) {
        // Six bytes open each string: three of language, one of type, two of character set. Only
        // the type, at offset 3, is looked at.
        if (!need(6)) return false;
        uint8_t type = p[*at + 3];
        *at += 6;
        int n;
        if (type == 0xDA) {
            if (!need(1)) return false;
            n = p[(*at)++];
        } else if (type == 0xD0) {
            if (!need(2)) return false;
            n = p[*at] | (p[*at + 1] << 8);
            *at += 2;
        } else {
            return false;
        }
        if (!need(n)) return false;
        // Only the first string is copied; later ones are still checked, so a broken one refuses
        // the whole value. A count of 0 leaves the name empty, which initiateDownload refuses.
        if (s == 0 && n > CIP_FILE_MAX_NAME) {
            std::strcpy(out, "/");   // too long: refused as a name
        } else if (s == 0) {
            std::memcpy(out, p + *at, static_cast<size_t>(n));
            out[n] = 0;
        }
        *at += n;
    }
    return true;
}

void closeFile(Instance& f) {
    if (f.file) appFilePlatformCloseFile(f.file);
    f.file = nullptr;
}

// A download that does not complete leaves the file it would have replaced alone.
void abandonDownload(Instance& f) {
    // Must be read before closeFile, which clears f.file. The temporary file is deleted only when
    // a download had it open; an upload has nothing to delete.
    bool writing = f.writing && f.file;
    closeFile(f);
    if (writing) std::remove(tempOf(f.pendingName).c_str());
    f.writing = false;
    f.a.state = FILE_EMPTY;
}

void getAttribute(const Instance& f, int attribute, EtIPObjectResponse* r) {
    Out o(r);
    const CIP_FILE_PROPERTIES& a = f.a;
    switch (attribute) {
    case 1: o.u8(a.state); break;
    case 2: o.stringi(a.instanceName); break;
    case 3: o.u16(a.formatVersion); break;
    case 4: o.stringi(a.fileName); break;
    case 5: o.u8(a.revisionMajor); o.u8(a.revisionMinor); break;
    case 6: o.u32(a.fileSize); break;
    case 7: o.u16(static_cast<uint16_t>(a.checksum)); break;
    case 8: o.u8(a.invocationMethod); break;
    case 9: o.u8(a.saveParameters); break;
    case 10: o.u8(a.fileType); break;
    case 11: o.u8(a.encodingFormat); break;
    default: status(r, 0x14); break;
    }
}

void classRequest(const EtIPObjectRequest* q, EtIPObjectResponse* r) {
    if (q->bService != SVC_GET) return status(r, 0x08);
    Out o(r);
    uint16_t highest = 0;
    for (int i = 0; i < gCount; ++i)
        if (gTable[i].number > highest) highest = gTable[i].number;
    switch (q->iAttribute) {
    case 1: o.u16(1); break;
    case 2: o.u16(highest); break;
    case 3: o.u16(static_cast<uint32_t>(gCount)); break;
    // Attributes 6 and 7 give the highest class and instance attribute numbers, 32 and 11. Both
    // must follow when a higher case is added here or in getAttribute, as must the range tests in
    // appFileParseRequest.
    case 6: o.u16(32); break;
    case 7: o.u16(11); break;
    case 32:
        for (int i = 0; i < gCount; ++i) {
            o.u16(gTable[i].number);
            o.stringi(gTable[i].a.instanceName);
            o.stringi(gTable[i].a.fileName);
        }
        break;
    default: status(r, 0x14); break;
    }
}

void initiateUpload(Instance& f, const EtIPObjectRequest* q, EtIPObjectResponse* r) {
    uint8_t s = f.a.state;
    // A running upload may be initiated again: it then starts over from the first byte.
    if (s == FILE_EMPTY || s == FILE_DOWNLOAD_INITIATED || s == FILE_DOWNLOAD_IN_PROGRESS || s == FILE_STORING)
        return status(r, 0x0C);
    if (s == FILE_NON_EXISTENT) return status(r, 0x16);
    if (q->nDataSize != 1) return status(r, 0x06);
    uint8_t size = q->requestData[0];
    // With a size of 0 each packet would be empty, and a file with content would never reach its
    // last packet.
    if (size == 0) return status(r, 0x20, 8);
    closeFile(f);
    f.file = appFilePlatformOpenFile(f.a.fileName, 0);
    if (!f.file) return status(r, 0x02, 0xFF);
    f.writing = false;
    // The upload delivers what the card holds now, with that content's checksum.
    computeFileSizeAndChecksum(f.a.fileName, &f.a.fileSize, &f.a.checksum);
    f.a.state = FILE_UPLOAD_INITIATED;
    f.transferSize = size;
    f.lastTransfer = 255;
    f.bytes = 0;
    f.havePacket = false;
    Out o(r);
    o.u32(f.a.fileSize);
    o.u8(size);
}

void uploadTransfer(Instance& f, const EtIPObjectRequest* q, EtIPObjectResponse* r) {
    if (f.a.state != FILE_UPLOAD_INITIATED && f.a.state != FILE_UPLOAD_IN_PROGRESS) return status(r, 0x0C);
    if (!f.file) return status(r, 0x16);
    if (q->nDataSize != 1) return status(r, 0x06);
    uint8_t number = q->requestData[0];
    Out o(r);
    // The file position is already past this packet, so a repeat is answered from the saved
    // response, and neither the position nor the byte count moves.
    if (f.havePacket && number == f.lastTransfer) {
        o.bytes(f.lastPacket.data(), f.lastPacket.size());
        return;
    }
    if (number != static_cast<uint8_t>(f.lastTransfer + 1)) {
        closeFile(f);
        f.a.state = FILE_LOADED;
        return status(r, 0x20, 6);
    }
    uint8_t chunk[255];
    int got = appFilePlatformGetFileData(f.file, chunk, f.transferSize);
    if (got < 0) {
        closeFile(f);
        f.a.state = FILE_LOADED;
        o.u8(number);
        o.u8(PACKET_ABORT);
        return;
    }
    uint32_t before = f.bytes;
    f.bytes += static_cast<uint32_t>(got);
    // The upload ends when the announced size is reached or a read comes up short. With 300 bytes
    // and a transfer size of 200, packet 0 carries 200 bytes as the first and packet 1 carries 100
    // as the last; a file of 200 bytes or fewer, even an empty one, goes out as a single
    // first-and-last packet.
    bool last = f.bytes >= f.a.fileSize || got < f.transferSize;
    uint8_t type = before == 0 ? (last ? PACKET_FIRST_AND_LAST : PACKET_FIRST) : (last ? PACKET_LAST : PACKET_MIDDLE);
    o.u8(number);
    o.u8(type);
    o.bytes(chunk, static_cast<size_t>(got));
    if (last) o.u16(static_cast<uint16_t>(f.a.checksum));
    f.lastPacket.assign(r->responseData, r->responseData + r->nDataSize);
    f.havePacket = true;
    f.lastTransfer = number;
    if (last) {
        closeFile(f);
        f.a.state = FILE_LOADED;
    } else {
        f.a.state = FILE_UPLOAD_IN_PROGRESS;
    }
}

void initiateDownload(Instance& f, const EtIPObjectRequest* q, EtIPObjectResponse* r) {
    if (f.a.fileType != 0) return status(r, 0x08);
    uint8_t s = f.a.state;
    // An upload must end before a download can start, but a download already begun may be started
    // afresh; abandonDownload below then drops its temporary file.
    if (s == FILE_NON_EXISTENT || s == FILE_UPLOAD_INITIATED || s == FILE_UPLOAD_IN_PROGRESS || s == FILE_STORING)
        return status(r, 0x0C);
    const uint8_t* p = q->requestData;
    if (q->nDataSize < 8) return status(r, 0x13);
    // Bytes 0 to 3 hold the size and 4 to 5 the format version, low byte first, then come the two
    // revision bytes, and the name from byte 8. The cast keeps a p[3] of 0x80 or more from being
    // shifted into the sign of an int.
    uint32_t size = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    uint16_t format = static_cast<uint16_t>(p[4] | (p[5] << 8));
    uint8_t major = p[6], minor = p[7];
    int at = 8;
    char name[CIP_FILE_MAX_NAME + 2] = {};
    if (!readStringi(p, q->nDataSize, &at, name)) return status(r, 0x13);
    if (size > CIP_FILE_MAX_SIZE) return status(r, 0x20, 4);
    if (format != f.a.formatVersion && s != FILE_EMPTY) return status(r, 0x20, 5);
    if (!name[0] || !appFileNameAllowed(name)) return status(r, 0x20, 0x0A);
    abandonDownload(f);
    // abandonDownload sets FILE_EMPTY even when no download was running. Putting the state back
    // keeps a loaded instance loaded if the temporary file cannot be opened.
    f.a.state = s;
    FILE* file = appFilePlatformOpenFile(name, 1);
    if (!file) return status(r, 0x02, 0xFF);
    f.file = file;
    f.writing = true;
    f.pendingSize = size;
    f.pendingMajor = major;
    f.pendingMinor = minor;
    std::snprintf(f.pendingName, sizeof f.pendingName, "%s", name);
    f.sum = 0;
    f.lastTransfer = 255;
    f.bytes = 0;
    f.a.state = FILE_DOWNLOAD_INITIATED;
    uint32_t burn;
    uint16_t burnTime;
    uint8_t transfer;
    appFilePlatformGetBurnStats(&burn, &burnTime, &transfer);
    Out o(r);
    o.u32(burn);
    o.u16(burnTime);
    o.u8(transfer);
}

void downloadTransfer(Instance& f, const EtIPObjectRequest* q, EtIPObjectResponse* r) {
    if (f.a.fileType != 0) return status(r, 0x08);
    if (!f.file || !f.writing) return status(r, 0xFF);
    uint8_t s = f.a.state;
    if (s != FILE_DOWNLOAD_INITIATED && s != FILE_DOWNLOAD_IN_PROGRESS) return status(r, 0x0C);
    if (q->nDataSize < 2) return status(r, 0x13);
    const uint8_t* p = q->requestData;
    uint8_t number = p[0], type = p[1];
    Out o(r);
    if (type == PACKET_ABORT) {
        abandonDownload(f);
        o.u8(number);
        o.u8(PACKET_ABORT);
        return;
    }
    // A refusal made through this ends the download and deletes the temporary file. The checks
    // above return a plain status and leave the transfer as it was.
    auto refuse = [&](uint8_t general, uint16_t extended) {
        abandonDownload(f);
        status(r, general, extended);
    };
    if (type > PACKET_FIRST_AND_LAST) return refuse(0x20, 6);
    bool first = type == PACKET_FIRST || type == PACKET_FIRST_AND_LAST;
    bool last = type == PACKET_LAST || type == PACKET_FIRST_AND_LAST;
    if (s == FILE_DOWNLOAD_IN_PROGRESS && first) return refuse(0x0C, 0);
    if (s == FILE_DOWNLOAD_INITIATED && !first) return refuse(0x0C, 0);
    // A repeated packet (its response was lost) is answered again, not written twice.
    if (s == FILE_DOWNLOAD_IN_PROGRESS && number == f.lastTransfer) {
        o.u8(number);
        return;
    }
    if ((first && number != 0) || (!first && number != static_cast<uint8_t>(f.lastTransfer + 1)))
        return refuse(0x20, 6);
    // Number and type take two bytes, and a last packet ends with a two-byte checksum. A last
    // packet of 10 bytes thus carries 6 bytes of file data; one of 3 bytes gives -1 and is
    // refused.
    int length = q->nDataSize - 2 - (last ? 2 : 0);
    if (length < 0) return refuse(0x13, 0);
    uint32_t after = f.bytes + static_cast<uint32_t>(length);
    // The announced size fixes which packet is last. For 300 bytes sent as 255 and 45, the totals
    // are 255 and 300, so only the second may have a last type. A size of 0 takes one
    // first-and-last packet without data.
    if (after > f.pendingSize || (after == f.pendingSize) != last) return refuse(0x20, 6);
    // appFilePlatformSetFileData writes at most 255 bytes, the transfer size offered by
    // appFilePlatformGetBurnStats, so a packet with more data counts as a short write and is
    // refused.
    if (appFilePlatformSetFileData(f.file, p + 2, length) != length) return refuse(0x19, 0xFF);
    for (int i = 0; i < length; ++i) f.sum = static_cast<uint16_t>(f.sum + p[2 + i]);
    f.bytes = after;
    f.lastTransfer = number;
    if (last) {
        int16_t checksum = static_cast<int16_t>(p[2 + length] | (p[3 + length] << 8));
        // Sum and checksum must cancel in 16 bits: a sum of 0x0123 needs 0xFEDD, since together
        // they make 0x10000, which is cut to 0.
        if (static_cast<uint16_t>(f.sum + static_cast<uint16_t>(checksum)) != 0) return refuse(0xD0, 0);
        // The new file is whole on the card before it takes the name, and it is renamed
        // over the old one: a power cut leaves the old file or the new, never neither.
        bool stored = std::fflush(f.file) == 0 && SafeFileSync(fileno(f.file));
        closeFile(f);
        f.writing = false;
        std::string final = pathOf(f.pendingName), temp = tempOf(f.pendingName);
        if (!stored || !SafeFileCommit(final.c_str())) {
            std::remove(temp.c_str());
            f.a.state = FILE_EMPTY;
            return status(r, 0x19, 0xFF);
        }
        f.a.revisionMajor = f.pendingMajor;
        f.a.revisionMinor = f.pendingMinor;
        f.a.fileSize = f.pendingSize;
        f.a.checksum = checksum;
        std::memcpy(f.a.fileName, f.pendingName, sizeof f.a.fileName);
        f.a.state = FILE_LOADED;
    } else {
        f.a.state = FILE_DOWNLOAD_IN_PROGRESS;
    }
    o.u8(number);
}

// An instance that is already empty answers success without touching the card. Otherwise any open
// transfer is ended before the delete. The instance name, file type, invocation method and
// encoding format are kept.
void clearFile(Instance& f, EtIPObjectResponse* r) {
    if (f.a.state == FILE_NON_EXISTENT) return status(r, 0x16);
    if (f.a.state == FILE_EMPTY) return;
    if (f.a.fileType != 0) return status(r, 0x08);
    abandonDownload(f);
    closeFile(f);
    appFilePlatformClearFile(f.a.fileName);
    f.a.state = FILE_EMPTY;
    f.a.fileName[0] = 0;
    f.a.formatVersion = 0;
    f.a.saveParameters = 0;
    f.a.revisionMajor = f.a.revisionMinor = 0;
    f.a.fileSize = 0;
    f.a.checksum = 0;
}

}  // namespace

void appFileInit() {
    for (Instance& f : gTable) {
        // Must come before the reset, which would overwrite the pointer and leak an open file.
        closeFile(f);
        f = Instance{};
    }
    gCount = 0;
}

int appFileAddInstance(uint16_t number, const CIP_FILE_PROPERTIES* properties) {
    // States above FILE_LOADED belong to a transfer under way, which needs working data that a new
    // instance does not have.
    if (!properties || gCount >= CIP_FILE_MAX_INSTANCES || find(number) || properties->state > FILE_LOADED) return -1;
    Instance& f = gTable[gCount++];
    f = Instance{};
    f.number = number;
    f.a = *properties;
    return 0;
}

int appFileGetInstanceProperties(uint16_t number, CIP_FILE_PROPERTIES* out) {
    Instance* f = find(number);
    if (!f || !out) return -1;
    *out = f->a;
    return 0;
}

void appFilePlatformInit() {
    appFileInit();
    CIP_FILE_PROPERTIES a{};
    a.state = FILE_LOADED;
    std::snprintf(a.instanceName, sizeof a.instanceName, "Configuration Tag");
    std::snprintf(a.fileName, sizeof a.fileName, "Config.cfg");
    a.formatVersion = 1;
    a.revisionMajor = 1;
    a.revisionMinor = 0;
    if (!computeFileSizeAndChecksum(a.fileName, &a.fileSize, &a.checksum)) {
        a.fileSize = 0;
        a.checksum = 0;
    }
    a.invocationMethod = 3;
    appFileAddInstance(1, &a);
}

void appFileParseRequest(const EtIPObjectRequest* q, EtIPObjectResponse* r) {
    // Out appends at nDataSize, and handlers set a status only to refuse, so a response that was
    // not cleared here would carry old data or an old error.
    r->bGeneralStatus = 0;
    r->iExtendedStatus = 0;
    r->nDataSize = 0;
    r->bAdditionalStatusWords = 0;
    if (q->iInstance == 0) return classRequest(q, r);
    Instance* found = find(q->iInstance);
    if (!found) return status(r, 0x05);
    Instance& f = *found;
    // The state before the request; abandonDownload can change f.a.state while a case still needs
    // the old value.
    uint8_t s = f.a.state;
    switch (q->bService) {
    case SVC_START:
        if (s != FILE_LOADED) return status(r, 0x10);
        appFilePlatform_SendToCmdProc();
        return;
    case SVC_GET:
        if (q->iAttribute < 1 || q->iAttribute > 11) return status(r, 0x14);
        return getAttribute(f, q->iAttribute, r);
    // No instance attribute can be set: 0x0E answers for the eleven that exist, 0x14 for other
    // numbers.
    case SVC_SET: return status(r, q->iAttribute >= 1 && q->iAttribute <= 11 ? 0x0E : 0x14);
    case SVC_OPEN_15:
        if (s == FILE_NON_EXISTENT) return status(r, 0x16);
        if (s == FILE_EMPTY || s == FILE_LOADED) {
            f.a.state = FILE_LOADED;
            return;
        }
        return status(r, s <= FILE_STORING ? 0x0C : 0x10);
    case SVC_CLOSE_16:
        if (f.writing) abandonDownload(f);
        closeFile(f);
        f.a.state = s == FILE_DOWNLOAD_INITIATED || s == FILE_DOWNLOAD_IN_PROGRESS ? static_cast<uint8_t>(FILE_EMPTY) : s;
        if (s == FILE_NON_EXISTENT) return status(r, 0x16);
        if (s == FILE_LOADED) return;
        return status(r, s <= FILE_STORING ? 0x0C : 0x10);
    case SVC_INITIATE_UPLOAD: return initiateUpload(f, q, r);
    case SVC_INITIATE_DOWNLOAD: return initiateDownload(f, q, r);
    case SVC_UPLOAD_TRANSFER: return uploadTransfer(f, q, r);
    case SVC_DOWNLOAD_TRANSFER: return downloadTransfer(f, q, r);
    case SVC_CLEAR_FILE: return clearFile(f, r);
    default: return status(r, 0x08);
    }
}

// ---- platform functions ----------------------------------------------------------------------------

int appFileNameAllowed(const char* name) {
    if (!name) return 0;
    size_t n = strnlen(name, CIP_FILE_MAX_NAME + 1);
    // strnlen looks one byte past the limit, so 65 means too long. A trailing $ is reserved for
    // temporary files: a file named "a$" would share its path with the temporary of "a".
    if (n == 0 || n > CIP_FILE_MAX_NAME || name[n - 1] == '$') return 0;
    if (std::strcmp(name, ".") == 0 || std::strstr(name, "..")) return 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return 0;
    }
    return 1;
}

FILE* appFilePlatformOpenFile(const char* name, int forWriting) {
    if (!appFileNameAllowed(name)) return nullptr;
    gCommandLength = 0;
    if (forWriting) {
        // mkdir makes one level at a time, so the parent comes first. Its results are ignored
        // because an existing folder also counts as an error; a folder that is really missing
        // makes fopen fail.
        mkdir(kConfigFolder, 0777);
        std::string folder(kFolder);
        folder.pop_back();
        mkdir(folder.c_str(), 0777);
        return std::fopen(tempOf(name).c_str(), "wb");
    }
    return std::fopen(pathOf(name).c_str(), "rb");
}

int appFilePlatformGetFileData(FILE* file, uint8_t* buffer, int length) {
    if (!file || length <= 0) return 0;
    // The cap matches the 255-byte buffer in uploadTransfer. A read error gives -1 even when some
    // bytes arrived.
    size_t n = std::fread(buffer, 1, static_cast<size_t>(length > 255 ? 255 : length), file);
    return std::ferror(file) ? -1 : static_cast<int>(n);
}

int appFilePlatformSetFileData(FILE* file, const uint8_t* buffer, int length) {
    if (!file || length < 0) return -1;
    if (length > 255) length = 255;
    size_t n = length ? std::fwrite(buffer, 1, static_cast<size_t>(length), file) : 0;
    // Only bytes that reached the file are copied, and text that does not fit is dropped while the
    // result still counts it as written. A download of CIP_FILE_MAX_SIZE bytes just fills the
    // buffer, so the two limits must be raised together.
    int room = CIP_FILE_COMMAND_TEXT - gCommandLength;
    int keep = static_cast<int>(n) < room ? static_cast<int>(n) : room;
    std::memcpy(gCommandText + gCommandLength, buffer, static_cast<size_t>(keep));
    gCommandLength += keep;
    return static_cast<int>(n);
}

void appFilePlatformCloseFile(FILE* file) {
    if (file) std::fclose(file);
}

int appFilePlatformClearFile(const char* name) {
    if (!appFileNameAllowed(name)) return -1;
    return std::remove(pathOf(name).c_str()) == 0 ? 0 : -1;
}

int computeFileSizeAndChecksum(const char* name, uint32_t* size, int16_t* checksum) {
    if (!appFileNameAllowed(name)) return 0;
    FILE* f = std::fopen(pathOf(name).c_str(), "rb");
    if (!f) return 0;
    uint32_t total = 0;
    uint16_t sum = 0;
    uint8_t buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < n; ++i) sum = static_cast<uint16_t>(sum + buf[i]);
        total += static_cast<uint32_t>(n);
    }
    std::fclose(f);
    if (size) *size = total;
    // Bytes 01 02 FF sum to 0x0102 and give 0x10000 - 0x0102 = 0xFEFE. A sum of 0, as for an empty
    // file, gives 0 once cut to 16 bits.
    if (checksum) *checksum = static_cast<int16_t>(static_cast<uint16_t>(0x10000u - sum));
    return 1;
}

void appFilePlatformGetBurnStats(uint32_t* incrementalBurn, uint16_t* burnTime, uint8_t* transferSize) {
    if (incrementalBurn) *incrementalBurn = 0xFFFFFFFFu;
    if (burnTime) *burnTime = 0;
    if (transferSize) *transferSize = 255;
}

void appFilePlatform_SendToCmdProc() {
    GetEthTxPermission(ETH_IP_PORT_1);
    // The text is passed with its length, as no terminating zero is ever stored after it.
    EthRxAppData(ETH_IP_PORT_1, gCommandText, gCommandLength);
    AllowEthTx(ETH_IP_PORT_1);
}
