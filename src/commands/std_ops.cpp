/*
 * Carries out the one-letter operational commands. StdOpCommand puts the command's text into the
 * K-command character stream, and the branch for the letter reads its argument from there. A
 * branch then acts through a service hook, answers at once on the asking port, or posts a request
 * that the process task works off later. The outcome is an error state, which a failed post can
 * also set behind the branch's back. KCmdInstall has to run first: it creates the queues, installs
 * the handlers and connects the process requests and the settings code to the command table.
 */
#include "commands/std_ops.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/command_task.h"
#include "commands/kcmd_custom.h"
#include "commands/kcmd_parser.h"
#include "commands/op_requests.h"
#include "commands/part_build.h"
#include "commands/query_server.h"
#include "settings/ranges_by_hw.h"
#include "settings/settings_hooks.h"
#include "commands/access_codes.h"
#include "runtime/file_helpers.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/boot_params.h"
#include "settings/diag_record.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"
#include "hostports/host_ports.h"
#include "hostports/ymodem_files.h"

// The port that asked for a calibration; set before the calibration request is posted, so the
// request finds it.
uint8_t gbCalPort;
int8_t HoldCommPort;
STD_OPS_SERVICES gStdOpsServices;

namespace {
// The argument up to ">" (consumed with it); false when longer than max.
bool readArg(char* out, int max) {
    int n = 0;
    bool fits = true;
    while (KCmdCurrentChar() != '>') {
        uint8_t c = KCmdNextChar();
        // Characters beyond max are still consumed, so the stream ends up behind ">" even when the
        // argument is refused. out needs max + 1 bytes, and max 0 accepts an empty argument alone.
        if (n < max) out[n++] = static_cast<char>(c);
        else fits = false;
    }
    KCmdNextChar();
    out[n] = 0;
    return fits;
}

// A comma field of text, 1..max characters, into out.
bool readCommaText(char* out, int max) {
    if (KCmdCurrentChar() != ',') return false;
    KCmdNextChar();
    int n = 0;
    // The closing "," or ">" stays in the stream: the next field starts by checking for its comma,
    // and the caller can test for ">" to be sure nothing follows.
    while (KCmdCurrentChar() != ',' && KCmdCurrentChar() != '>') {
        if (n >= max) return false;
        out[n++] = static_cast<char>(KCmdNextChar());
    }
    out[n] = 0;
    return n > 0;
}

// Answers directly from the command being run instead of through the request queue. The transmit
// permission is held just around the send and must be given back.
void replyNow(const char* text) {
    uint8_t port = KCmdPort();
    GetTxPermission(port);
    SendRequestData(static_cast<int>(std::strlen(text)), reinterpret_cast<const uint8_t*>(text), port, 3);
    AllowTx(port);
}

void post(uint8_t request) { PostOpCMDReq(request, KCmdPort()); }

bool isColor() { return gStdOpsServices.sensorIsColor && gStdOpsServices.sensorIsColor(); }

// The asking port travels with the request: the answer must reach it, not whichever
// port the command task serves when the save has run.
uint8_t softReset(uint8_t kind) {
    // The kind sits in the low byte and the port plus one above it, so port 0 is still non-zero
    // there. Kind 6 from port 2 gives 6 + 3 * 256 = 774.
    SuspendProcessReq(PRC_SOFT_RESET, kind | (static_cast<UNSIGNED>(KCmdPort()) + 1) << 8, 0);
    return KERR_NONE;
}

uint8_t resetCommand() {
    char a[10];
    if (!readArg(a, 9)) return KERR_SYNTAX;
    struct Kind { const char* arg; uint8_t kind; };
    // Several spellings share a kind. These numbers and those of saveCommand go to the same
    // process request, so a new kind must not reuse a number from either table.
    static const Kind kKinds[] = {{"", 2}, {"d", 3}, {"rd", 3}, {"n", 4}, {"rn", 4}, {"rp", 4}, {"rc", 5}, {"xfactrr", 13}};
    for (const Kind& k : kKinds)
        if (std::strcmp(a, k.arg) == 0) return softReset(k.kind);
    if (std::strcmp(a, "?") == 0) {
        char text[16];
        // Answers "<A?/1>" when a changed setting still waits for a cold boot, otherwise "<A?/0>".
        std::snprintf(text, sizeof text, "<A?/%d>", Need_ColdBoot_To_Take_Effect() ? 1 : 0);
        replyNow(text);
        return KERR_NONE;
    }
    if (std::strcmp(a, "rdWB") == 0) {
        // Tested before gbCalPort is written, so a refused command leaves the calibration port as
        // it was.
        if (!isColor()) return KERR_SYNTAX;
        gbCalPort = KCmdPort();
        return softReset(15);
    }
    if (std::strcmp(a, "boot") == 0) {
        LaunchBoot();
        return KERR_NONE;
    }
    return KERR_SYNTAX;
}

uint8_t saveCommand() {
    char a[8];
    if (!readArg(a, 7)) return KERR_SYNTAX;
    struct Kind { const char* arg; uint8_t kind; };
    // Saving runs through the same process request as resetting; the kind alone tells them apart,
    // for example <Z> as 6 against <A> as 2.
    static const Kind kKinds[] = {{"", 6}, {"c", 7}, {"d", 8}, {"rd", 8}, {"rc", 9}, {"p", 11}, {"factrr", 12}, {"rdall", 17}};
    for (const Kind& k : kKinds)
        if (std::strcmp(a, k.arg) == 0) return softReset(k.kind);
    return KERR_SYNTAX;
}

// Counter letters: <L> posts the reply request, <L0> (or another clear form) the clear.
uint8_t simpleArg(const char* const* forms, const uint8_t* requests, int count) {
    char a[16];
    if (!readArg(a, 15)) return KERR_SYNTAX;
    for (int i = 0; i < count; i++) {
        if (std::strcmp(a, forms[i]) == 0) {
            // A request of 0xFF marks a form that is accepted without posting anything.
            if (requests[i] != 0xFF) post(requests[i]);
            return KERR_NONE;
        }
    }
    return KERR_SYNTAX;
}

// Without an installed request byte the command is still accepted and has no effect.
uint8_t setRequestByte(uint8_t* b, uint8_t value) {
    if (b) *b = value;
    return KERR_NONE;
}

// <dy,name>: the name selects the virtual file the batch is written to.
uint8_t fileReceive() {
    // Refused while any port up to the web socket's is in binary mode.
    for (uint8_t p = 0; p <= WEBSOCK_KCMD_PORT; p++)
        if (gPort[p].bBinaryMode) return KERR_SYNTAX;
    // Looked at before anything is consumed, so a bare <d> is told apart from a malformed one: not
    // available instead of a syntax error.
    if (KCmdCurrentChar() == '>') return KERR_NOT_AVAILABLE;
    if (KCmdNextChar() != 'y' || KCmdNextChar() != ',') return KERR_SYNTAX;
    while (KCmdCurrentChar() == ' ') KCmdNextChar();
    char name[64];
    if (!readArg(name, 63) || !name[0]) return KERR_SYNTAX;
    // The name and port are armed before the request is posted, because the process task may start
    // on it right away.
    FileTransferArm(name, KCmdPort());
    PostProcessReq(PRC_FILE_RECEIVE, 0, 0);
    return KERR_NONE;
}

uint8_t fileSend() {
    // bUploadPending keeps a second send out while one is being prepared or running. Each path
    // below that does not start a transfer has to clear it again.
    if (bUploadPending) return KERR_SYNTAX;
    bUploadPending = 1;
    if (gYModemImageServices.clearRecord) gYModemImageServices.clearRecord();
    uint8_t c = KCmdCurrentChar();
    uint8_t state = KERR_NONE;
    if (c == 's') {
        KCmdNextChar();
        char a[16];
        readArg(a, 15);   // <usb,a,b>: only its form is checked
        state = KERR_NONE;
    } else if (c == 'y') {
        KCmdNextChar();
        char name[41];
        // The name must be the last field. A missing, empty or too long name, or a further comma,
        // is answered with the range error.
        if (!readCommaText(name, 40) || KCmdCurrentChar() != '>') {
            state = KERR_RANGE;
        } else {
            FileTransferArm(name, KCmdPort());
            PostProcessReq(PRC_FILE_SEND, 0, 0);
            return KERR_NONE;   // the transfer clears the flag when it ends
        }
    } else if (c == '>') {
        state = KERR_NOT_AVAILABLE;
    } else {
        state = KERR_SYNTAX;
    }
    bUploadPending = 0;
    return state;
}

// <fcp,path,kind>: the file is deleted only when its update succeeded, so a failed
// update can be retried with the same file.
uint8_t firmwareFile() {
    // Cleared before any check, so it reads 1 only after this command has succeeded.
    codeUpdated = 0;
    if (KCmdNextChar() != 'c' || KCmdNextChar() != 'p') return KERR_NOT_AVAILABLE;
    char name[64], kindText[8], path[96];
    if (!readCommaText(name, 63) || !readCommaText(kindText, 7) || KCmdCurrentChar() != '>')
        return KERR_NOT_AVAILABLE;
    struct Kind { const char* text; int kind; };
    static const Kind kKinds[] = {{"boot", 1}, {"app", 2}, {"zip", 4}, {"cfg", 5}, {"pkg", 6}};
    // 0 stands for an unknown kind word, which is why the table starts at 1.
    int kind = 0;
    for (const Kind& k : kKinds)
        if (std::strcmp(kindText, k.text) == 0) kind = k.kind;
    if (!kind || !SdVolumePath(name, path, sizeof path)) return KERR_NOT_AVAILABLE;
    // Opened just to see that the file is there, before reading is stopped for the update.
    FILE* f = std::fopen(path, "rb");
    if (!f) return KERR_NOT_AVAILABLE;
    std::fclose(f);
    if (!gStdOpsServices.applyFirmwareFile) return KERR_NOT_AVAILABLE;
    glFileType = static_cast<uint32_t>(kind);
    // The running read cycle is ended and new ones are blocked while the firmware is applied;
    // reading is allowed again afterwards whether the update worked or not.
    if (gStdOpsServices.endReadCycleNow) gStdOpsServices.endReadCycleNow();
    if (gStdOpsServices.setReadAllowed) gStdOpsServices.setReadAllowed(0);
    int result = gStdOpsServices.applyFirmwareFile(kind, path, KCmdPort());
    if (result == 0) std::remove(path);
    if (gStdOpsServices.setReadAllowed) gStdOpsServices.setReadAllowed(1);
    if (result != 0) return KERR_NOT_AVAILABLE;
    codeUpdated = 1;
    if (gStdOpsServices.beepSave) gStdOpsServices.beepSave();
    return KERR_KEEP_STATUS;
}

// <REG,aa>: a register that reads 0 is a value like any other; only a failed read
// (negative result) is reported as "??????".
uint8_t regCommand() {
    char a[16];
    // The letter R is already gone, so <REG,1F> arrives as "EG,1F".
    if (!readArg(a, 15) || std::strncmp(a, "EG,", 3) != 0) return KERR_SYNTAX;
    char* end = nullptr;
    unsigned long reg = std::strtoul(a + 3, &end, 16);
    // Refuses an argument without hex digits, one with trailing characters, and a register above
    // one byte.
    if (end == a + 3 || *end || reg > 0xFF) return KERR_SYNTAX;
    if (!gStdOpsServices.readSensorAddress) return KERR_NOT_AVAILABLE;
    int v = gStdOpsServices.readSensorAddress(static_cast<uint8_t>(reg));
    char text[32];
    if (v < 0) std::snprintf(text, sizeof text, "<REG:0x%02X=?????" "?>", static_cast<unsigned>(reg));
    else std::snprintf(text, sizeof text, "<REG:0x%02X=0x%04X>", static_cast<unsigned>(reg), static_cast<unsigned>(v));
    replyNow(text);
    return KERR_NONE;
}

constexpr const char* kRamImages = "/imagesd0/Images";
constexpr const char* kCardImages = "/sd0:0/User/Images";

// A saved-image name is a plain file name inside its folder.
bool plainName(const char* name) {
    return name[0] && !std::strchr(name, '/') && !std::strchr(name, '\\') && !std::strchr(name, ':') &&
           std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// The files of a folder ("all"), or the one name.
std::vector<std::string> namesIn(const char* folder, const char* name) {
    std::vector<std::string> names;
    if (std::strcmp(name, "all") != 0) {
        names.emplace_back(name);
        return names;
    }
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d)) {
            std::string path = std::string(folder) + "/" + e->d_name;
            struct stat st;
            // Leaves out subfolders and the "." and ".." entries, so "all" means the regular files
            // of this one folder.
            if (plainName(e->d_name) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// Moves saved images from the RAM drive to the card: a source goes only once its copy
// is whole. True when every one was moved.
bool moveToCard(const char* name) {
    bool ok = true;
    for (const std::string& n : namesIn(kRamImages, name)) {
        std::string from = std::string(kRamImages) + "/" + n, to = std::string(kCardImages) + "/" + n;
        if (CopyOneFile(from.c_str(), to.c_str())) {
            std::remove(from.c_str());
            continue;
        }
        std::printf("%s:%d,rm partial=%s\r\n", __FILE_NAME__, __LINE__, to.c_str());   // the copy removed it
        ok = false;
    }
    return ok;
}

// Works like moveToCard: it goes on after a failure and returns false if at least one file could
// not be deleted.
bool removeFromCard(const char* name) {
    bool ok = true;
    for (const std::string& n : namesIn(kCardImages, name)) {
        std::string path = std::string(kCardImages) + "/" + n;
        if (std::remove(path.c_str()) == 0) continue;
        std::printf("%s:%d,rm fail=%s\r\n", __FILE_NAME__, __LINE__, path.c_str());
        ok = false;
    }
    return ok;
}

uint8_t sCommand() {
    char a[160];
    if (!readArg(a, 159)) return KERR_SYNTAX;
    if (std::strcmp(a, "YSTEST") == 0) {
        // One command posts three separate requests, each of which needs its own place in the
        // queue.
        post(25);
        post(OPR_ALL_PARTS_DOT);
        post(OPR_CHECKSUMS);
        return KERR_NONE;
    }
    if (std::strcmp(a, "aveImgRamList") == 0) { post(OPR_RAM_IMAGES); return KERR_NONE; }
    if (std::strcmp(a, "aveImgFlashList") == 0) { post(OPR_FLASH_IMAGES); return KERR_NONE; }
    const char* toFlash = "aveImgRamToFlash,";
    const char* remove = "aveImgFlashRemove,";
    char text[64];
    // The prefix includes the comma, so the name starts directly behind it:
    // "aveImgRamToFlash,a.bmp" leaves "a.bmp".
    if (std::strncmp(a, toFlash, std::strlen(toFlash)) == 0) {
        const char* name = a + std::strlen(toFlash);
        if (!plainName(name)) return KERR_SYNTAX;
        bool ok = moveToCard(name);
        // Runs after a partial failure as well, since some of the files may have been moved by
        // then.
        bUpdateDiagFlash();
        std::snprintf(text, sizeof text, "<SaveImgRamToFlash/%d>", ok ? 1 : 0);
        replyNow(text);
        return KERR_NONE;
    }
    if (std::strncmp(a, remove, std::strlen(remove)) == 0) {
        const char* name = a + std::strlen(remove);
        if (!plainName(name)) return KERR_SYNTAX;
        bool ok = removeFromCard(name);
        bUpdateDiagFlash();
        std::snprintf(text, sizeof text, "<SaveImgFlashRemove/%d>", ok ? 1 : 0);
        replyNow(text);
        return KERR_NONE;
    }
    return KERR_SYNTAX;
}

uint8_t partNumberCommand() {
    char a[4];
    if (!readArg(a, 3)) return KERR_SYNTAX;
    // The position in this list is the request number: "b" is at 2 and posts OPR_BOOT_PART, and
    // "b." posts 32 + 2 = 34. The order must stay in step with the OPR_ values.
    static const char* const kForms[] = {"", "a", "b", "p", "w"};
    for (uint8_t i = 0; i < 5; i++) {
        char dotted[4];
        std::snprintf(dotted, sizeof dotted, "%s.", kForms[i]);
        if (std::strcmp(a, kForms[i]) == 0) { post(i); return KERR_NONE; }
        if (std::strcmp(a, dotted) == 0) { post(static_cast<uint8_t>(32 + i)); return KERR_NONE; }
    }
    // The decoder's part number has no queued request; it is formatted and sent here, using the
    // returned length, which is already limited to the buffer.
    if (std::strcmp(a, "d") == 0 || std::strcmp(a, "d.") == 0) {
        char text[128];
        int n = FormatDecoderPartnumber(text, sizeof text);
        uint8_t port = KCmdPort();
        GetTxPermission(port);
        SendRequestData(n, reinterpret_cast<const uint8_t*>(text), port, 3);
        AllowTx(port);
        return KERR_NONE;
    }
    return KERR_SYNTAX;
}

uint8_t checksumCommand() {
    char a[4];
    if (!readArg(a, 3)) return KERR_SYNTAX;
    if (!a[0]) post(OPR_CHECKSUMS);
    else if (!std::strcmp(a, "a")) post(OPR_APP_SUM);
    else if (!std::strcmp(a, "b")) post(OPR_BOOT_SUM);
    else if (!std::strcmp(a, "c")) post(OPR_CFG_SUM);
    else if (!std::strcmp(a, "s")) {
        // At most four parameter checksums are accepted until KCmdServer sets the counter back to
        // 0. Further ones are dropped without an error.
        if (S_ChkSumLimit < 4) {
            S_ChkSumLimit++;
            post(OPR_PARAM_SUM);
        }
    } else return KERR_SYNTAX;
    return KERR_NONE;
}

uint8_t statusCommand() {
    if (KCmdCurrentChar() != '>') return KERR_SYNTAX;
    char text[12];
    std::snprintf(text, sizeof text, "<?/%02X>", gbStatusByte);
    replyNow(text);
    // Done after the reply has been formatted, so the host sees the bits as they were before
    // clearing. The read-cycle bit is left out of the mask. A status byte of 5 is answered as
    // "<?/05>".
    ClearStatusBit(static_cast<uint8_t>(~STATUS_READ_CYCLE));
    return KERR_KEEP_STATUS;
}

uint8_t consoleCommand() {
    char a[16];
    if (!readArg(a, 15)) return KERR_SYNTAX;
    // The fixed part is 9 characters long, so a[9] is either the end of a query or the comma
    // before a new value.
    if (std::strncmp(a, "onsoleTTY", 9) != 0) return KERR_SYNTAX;
    if (a[9] == ',') {
        // The tests run left to right and stop at the first mismatch, so a[11] is looked at only
        // when a[10] holds a digit from 0 to 2.
        if (a[10] < '0' || a[10] > '2' || a[11]) return KERR_SYNTAX;
        BP_UpdateConsoleTTY(a[10] - '0');
    } else if (a[9]) {
        return KERR_SYNTAX;
    }
    uint8_t tty = 0;
    // Read back after the update, so a query and a change both answer with the value now in the
    // boot parameters.
    BPM_GetConsoleTTY(&tty);
    char text[24];
    std::snprintf(text, sizeof text, "<consoleTTY,%d>", tty);
    replyNow(text);
    return KERR_NONE;
}

// <set object='...' value='...'/> and <get object='...'/>.
bool attribute(const char* text, const char* key, char* out) {
    const char* p = std::strstr(text, key);
    if (!p) return false;
    p += std::strlen(key);
    while (*p == ' ') p++;
    if (*p++ != '=') return false;
    while (*p == ' ') p++;
    char q = *p++;
    if (q != '\'' && q != '"') return false;
    const char* e = std::strchr(p, q);
    if (!e || e - p > 255) return false;
    std::memcpy(out, p, static_cast<size_t>(e - p));
    out[e - p] = 0;
    return true;
}

uint8_t decoderAttribute(bool set) {
    char a[600];
    if (!readArg(a, 599)) return KERR_SYNTAX;
    // The command letter has already been taken off, so both "set" and "get" leave "et".
    const char* word = set ? "et" : "et";
    if (std::strncmp(a, word, 2) != 0) return KERR_SYNTAX;
    size_t n = std::strlen(a);
    // readArg stops at the first ">", so the "/" of the closing "/>" must be the last character
    // here. For the same reason a value cannot contain ">".
    if (n < 2 || a[n - 1] != '/') return KERR_SYNTAX;
    a[n - 1] = 0;
    char object[256], value[256];
    // The space in front of the key keeps it from matching the tail of a longer word.
    bool haveObject = attribute(a, " object", object);
    if (set) {
        // A missing attribute is accepted and nothing is set; a missing decoder hook or one that
        // refuses the pair is a syntax error.
        if (!haveObject || !attribute(a, " value", value)) return KERR_NONE;
        if (!gStdOpsServices.decoderSet || !gStdOpsServices.decoderSet(object, value)) return KERR_SYNTAX;
    } else {
        if (!haveObject) return KERR_NONE;
        if (!gStdOpsServices.decoderGet || !gStdOpsServices.decoderGet(object)) return KERR_SYNTAX;
    }
    return KERR_NONE;
}
}  // namespace

// Turns a name from a command into a full path on the card and returns 0 when it is refused.
// "fw/a.bin" and "/sd0:0/fw/a.bin" both give "/sd0:0/fw/a.bin".
int SdVolumePath(const char* name, char* out, int size) {
    static const char kRoot[] = "/sd0:0/";
    const char* rel = name;
    // The root is taken off before the character checks because it contains a ":" itself, which
    // would be refused.
    if (std::strncmp(name, kRoot, sizeof kRoot - 1) == 0) rel = name + sizeof kRoot - 1;
    if (!rel[0] || rel[0] == '/' || rel[0] == '\\') return 0;
    for (const char* p = rel; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c == ':' || c == '\\') return 0;   // no device names, no other separators
    }
    // no ".." segment anywhere
    for (const char* p = rel; *p;) {
        const char* e = std::strchr(p, '/');
        size_t len = e ? static_cast<size_t>(e - p) : std::strlen(p);
        // Compares whole segments: "a/../b" is refused, "a..b/c" is not.
        if (len == 2 && p[0] == '.' && p[1] == '.') return 0;
        if (!e) break;
        p = e + 1;
    }
    int n = std::snprintf(out, static_cast<size_t>(size), "%s%s", kRoot, rel);
    // A path that did not fit counts as a failure, so callers must not use out after a 0.
    return n > 0 && n < size;
}

// Text is what follows the command letter. Branches that return directly report their own error;
// those that break go through the check at the end, which also sees errors raised while posting.
uint8_t StdOpCommand(uint8_t letter, uint8_t port, const char* text, uint16_t length) {
    KCmdStreamBegin(port, text, length);
    // Must be cleared before the branch runs, or the check at the end would report an earlier
    // command's error.
    KCmdSetError(KERR_NONE);
    uint8_t state = KERR_NONE;
    auto* rc = &gOpRequestServices;
    switch (letter) {
    case 'K': SerialConfigurationCommands(); return KCmdErrorState();
    case '?': state = statusCommand(); break;
    case 'A': state = resetCommand(); break;
    case 'Z': state = saveCommand(); break;
    case 'd': state = fileReceive(); break;
    case 'u': state = fileSend(); break;
    case 'H':
    case 'I': {
        char a[2];
        if (!readArg(a, 0)) return KERR_SYNTAX;
        // <H> allows reading and <I> stops it; both need an empty argument, which the limit of 0
        // enforces.
        if (gStdOpsServices.setReadAllowed) gStdOpsServices.setReadAllowed(letter == 'H');
        if (gStdOpsServices.setIdleXTarget) gStdOpsServices.setIdleXTarget();
        break;
    }
    case 'C': {
        char a[16];
        if (!readArg(a, 15)) return KERR_SYNTAX;
        if (!std::strcmp(a, "nfgErase")) {
            if (!gStdOpsServices.cfgFileErase) return KERR_NOT_AVAILABLE;
            // Reboots only when the erase reported 0, so a failed erase leaves the reader running.
            if (gStdOpsServices.cfgFileErase() == 0 && gStdOpsServices.reboot) gStdOpsServices.reboot();
            break;
        }
        // A bare <C> is mode 2, "p" and "pnec" are mode 1, and 0 marks an unknown argument. "pnec"
        // differs from "p" just in the last flag passed on.
        int mode = !a[0] ? 2 : (!std::strcmp(a, "p") || !std::strcmp(a, "pnec")) ? 1 : 0;
        if (!mode) return KERR_SYNTAX;
        if (!gStdOpsServices.readRateMode) return KERR_NOT_AVAILABLE;
        gStdOpsServices.readRateMode(port, mode, !std::strcmp(a, "pnec"));
        break;
    }
    case 'J': {
        char a[2];
        if (!readArg(a, 0)) return KERR_SYNTAX;
        if (!gStdOpsServices.exitReadRateMode) return KERR_NOT_AVAILABLE;
        gStdOpsServices.exitReadRateMode();
        break;
    }
    case 'M': {
        char a[8];
        if (!readArg(a, 7)) return KERR_SYNTAX;
        // The argument is limited in length, but its content is not looked at.
        post(OPR_NOTHING_21);
        break;
    }
    // The numbers are the OPR_ values: 13 asks for the mismatch cycles and 14 clears them. The
    // counter letters below follow the same pattern.
    case '$': { static const char* const f[] = {"", "0"}; static const uint8_t r[] = {13, 14}; state = simpleArg(f, r, 2); break; }
    case 'q': { static const char* const f[] = {"", "0"}; static const uint8_t r[] = {15, 16}; state = simpleArg(f, r, 2); break; }
    case 'N': { static const char* const f[] = {"", "EWM"}; static const uint8_t r[] = {11, 24}; state = simpleArg(f, r, 2); break; }
    // Some counters are cleared by a letter of their own: <W> clears what <V> reports, <Y> what
    // <X> reports, <O> what <N> reports and <U> what <T> reports.
    case 'W': { static const char* const f[] = {""}; static const uint8_t r[] = {20}; state = simpleArg(f, r, 1); break; }
    case 'Y': { static const char* const f[] = {""}; static const uint8_t r[] = {23}; state = simpleArg(f, r, 1); break; }
    case 'O': {
        char a[4];
        if (!readArg(a, 3)) return KERR_SYNTAX;
        if (!a[0]) post(OPR_CLR_NOREAD_LABELS);
        else if (!std::strcmp(a, "PT")) setRequestByte(rc->learnRequest, 3);
        else if (!std::strcmp(a, "PT?")) post(OPR_OPT);
        else return KERR_SYNTAX;
        break;
    }
    case 'T': {
        char a[8];
        if (!readArg(a, 7)) return KERR_SYNTAX;
        if (!a[0]) post(OPR_TRIGGERS);
        else if (!std::strcmp(a, "RAIN")) setRequestByte(rc->trainRequest, 3);
        else if (!std::strcmp(a, "RAIN?")) post(OPR_TRAIN);
        else return KERR_SYNTAX;
        break;
    }
    case 'U': {
        char a[8];
        if (!readArg(a, 7)) return KERR_SYNTAX;
        if (!a[0]) post(OPR_RESET_TRIGGERS);
        else if (!std::strcmp(a, "NLEARN") || !std::strcmp(a, "NOPT")) setRequestByte(rc->learnRequest, 2);
        else if (!std::strcmp(a, "NTRAIN")) setRequestByte(rc->trainRequest, 2);
        else return KERR_SYNTAX;
        break;
    }
    case 'V': {
        char a[4];
        if (!readArg(a, 3)) return KERR_SYNTAX;
        if (!a[0]) post(OPR_GOOD_READS);
        else if (!std::strcmp(a, "AL")) SuspendProcessReq(PRC_VALIDATION_0, port, 0);
        else return KERR_SYNTAX;
        break;
    }
    case 'X': {
        char a[8];
        if (!readArg(a, 7)) return KERR_SYNTAX;
        size_t n = std::strlen(a);
        if (!n) post(OPR_MISMATCHES);
        else if (n == 6 && a[5] == '?') post(31);
        else return KERR_SYNTAX;
        break;
    }
    case 'E': {
        char a[8];
        if (!readArg(a, 7)) return KERR_SYNTAX;
        // Takes effect in the RAM parameters at once, without a request or a reply.
        if (!a[0]) gRamPara.matchcodeType = 1;
        else if (!std::strcmp(a, "IPstat")) post(27);
        else return KERR_SYNTAX;
        break;
    }
    case 'F': {
        char a[2];
        if (!readArg(a, 0)) return KERR_SYNTAX;
        break;
    }
    case 'B': {
        char a[8];
        if (!readArg(a, 7) || std::strcmp(a, "CCFG")) return KERR_SYNTAX;
        if (!gStdOpsServices.startBarcodeConfig) return KERR_NOT_AVAILABLE;
        gStdOpsServices.startBarcodeConfig(1);
        break;
    }
    case 'D': return KERR_SYNTAX;
    case 'G': {
        char a[4];
        if (!readArg(a, 3)) return KERR_SYNTAX;
        int n = 1;
        if (a[0]) {
            char* end = nullptr;
            long v = std::strtol(a, &end, 10);
            // strtol would also take leading blanks and a sign, so the first character must be a
            // digit. "10" is accepted; "0", "11" and "1x" are refused. A bare <G> means 1.
            if (*end || a[0] < '0' || a[0] > '9' || v < 1 || v > 10) return KERR_SYNTAX;
            n = static_cast<int>(v);
        }
        if (gStdOpsServices.setNewMasterRequest) gStdOpsServices.setNewMasterRequest(static_cast<uint8_t>(n));
        break;
    }
    case 'l': {
        char a[2];
        if (!readArg(a, 1) || (a[0] != '0' && a[0] != '1')) return KERR_SYNTAX;
        if (gStdOpsServices.targetOverride) gStdOpsServices.targetOverride(a[0] == '1');
        break;
    }
    case 'a': {
        char a[2];
        if (!readArg(a, 1) || a[0] != '1') return KERR_SYNTAX;
        if (gStdOpsServices.pdfInfoToggle) gStdOpsServices.pdfInfoToggle();
        break;
    }
    case 'm': {
        char a[16];
        if (!readArg(a, 15) || std::strncmp(a, "kd,", 3) != 0) return KERR_SYNTAX;
        char* end = nullptr;
        // The size is read as hex but answered in decimal: with a result of 0, <mkd,100> replies
        // "<mdr/0:256>".
        unsigned long size = std::strtoul(a + 3, &end, 16);
        if (end == a + 3 || *end) return KERR_SYNTAX;
        if (!gStdOpsServices.recreateBinDrive) return KERR_NOT_AVAILABLE;
        std::printf("mkdrvCommand drv size: %lu\n", size);
        int r = gStdOpsServices.recreateBinDrive(static_cast<uint32_t>(size));
        char t[40];
        std::snprintf(t, sizeof t, "<mdr/%d:%lu>", static_cast<uint8_t>(r), size);
        replyNow(t);
        break;
    }
    case 'L': {
        char a[8];
        if (!readArg(a, 7)) return KERR_SYNTAX;
        // Outputs 1 to 3 become 3 to 5 in the process request: "2" gives 2 - 1 + 3 = 4.
        if (a[0] >= '1' && a[0] <= '3' && !a[1]) SuspendProcessReq(PRC_OUTPUTS, static_cast<UNSIGNED>(a[0] - '1' + 3), 0);
        else if (!std::strcmp(a, "EARN")) setRequestByte(rc->learnRequest, 3);
        else if (!std::strcmp(a, "EARN?")) post(OPR_LEARN);
        else return KERR_SYNTAX;
        break;
    }
    case 'R': state = regCommand(); break;
    case '#': state = partNumberCommand(); break;
    case '!': state = checksumCommand(); break;
    case '@': {
        char a[8];
        if (!readArg(a, 7)) return KERR_SYNTAX;
        if (!std::strcmp(a, "CAL") || !std::strcmp(a, "KIVA")) {
            gbCalPort = port;
            SuspendProcessReq(PRC_AUTOCAL, 3, 1);
        } else if (!std::strcmp(a, "WB")) {
            if (!isColor()) return KERR_SYNTAX;
            gbCalPort = port;
            SuspendProcessReq(24, 0, 1);
        } else {
            return KERR_SYNTAX;
        }
        break;
    }
    case 'S': state = sCommand(); break;
    case 'f': state = firmwareFile(); break;
    case 'r': {
        char a[8];
        if (!readArg(a, 7) || std::strcmp(a, "eboot")) return KERR_NOT_AVAILABLE;
        if (!gStdOpsServices.reboot) return KERR_NOT_AVAILABLE;
        gStdOpsServices.reboot();
        break;
    }
    case 'c': state = consoleCommand(); break;
    case 's': state = decoderAttribute(true); break;
    case 'g': state = decoderAttribute(false); break;
    default: return KERR_SYNTAX;
    }
    // PostOpCMDReq returns nothing and reports a full queue through this state, so it takes
    // precedence over a branch that believes it succeeded.
    if (KCmdErrorState() != KERR_NONE) return KCmdErrorState();
    return state;
}

namespace {
// The handler signature carries no letter, so each letter gets its own instance that passes it on
// to StdOpCommand.
template <uint8_t L>
uint8_t opHandler(uint8_t port, const char* text, uint16_t length) {
    return StdOpCommand(L, port, text, length);
}
}  // namespace

// A new command needs a line here as well as a case in StdOpCommand; with only the line, it is
// answered as a syntax error.
void StdOpsInstallAll() {
    // table order; "o" (the setup tool's frames) belongs to the setup-tool parser
    StdOpsInstall('K', opHandler<'K'>);
    StdOpsInstall('?', opHandler<'?'>);
    StdOpsInstall('A', opHandler<'A'>);
    StdOpsInstall('Z', opHandler<'Z'>);
    StdOpsInstall('d', opHandler<'d'>);
    StdOpsInstall('u', opHandler<'u'>);
    StdOpsInstall('H', opHandler<'H'>);
    StdOpsInstall('I', opHandler<'I'>);
    StdOpsInstall('C', opHandler<'C'>);
    StdOpsInstall('J', opHandler<'J'>);
    StdOpsInstall('M', opHandler<'M'>);
    StdOpsInstall('$', opHandler<'$'>);
    StdOpsInstall('q', opHandler<'q'>);
    StdOpsInstall('N', opHandler<'N'>);
    StdOpsInstall('O', opHandler<'O'>);
    StdOpsInstall('R', opHandler<'R'>);
    StdOpsInstall('T', opHandler<'T'>);
    StdOpsInstall('U', opHandler<'U'>);
    StdOpsInstall('V', opHandler<'V'>);
    StdOpsInstall('W', opHandler<'W'>);
    StdOpsInstall('X', opHandler<'X'>);
    StdOpsInstall('Y', opHandler<'Y'>);
    StdOpsInstall('E', opHandler<'E'>);
    StdOpsInstall('F', opHandler<'F'>);
    StdOpsInstall('B', opHandler<'B'>);
    StdOpsInstall('D', opHandler<'D'>);
    StdOpsInstall('G', opHandler<'G'>);
    StdOpsInstall('l', opHandler<'l'>);
    StdOpsInstall('a', opHandler<'a'>);
    StdOpsInstall('m', opHandler<'m'>);
    StdOpsInstall('L', opHandler<'L'>);
    StdOpsInstall('#', opHandler<'#'>);
    StdOpsInstall('!', opHandler<'!'>);
    StdOpsInstall('@', opHandler<'@'>);
    StdOpsInstall('S', opHandler<'S'>);
    StdOpsInstall('f', opHandler<'f'>);
    StdOpsInstall('r', opHandler<'r'>);
    StdOpsInstall('c', opHandler<'c'>);
    StdOpsInstall('s', opHandler<'s'>);
    StdOpsInstall('g', opHandler<'g'>);
}

namespace {
// The customer rows of this model as the XML settings see them (built on first use;
// the ranges by hardware are in place by then).
XML_SETTING_ROW* customCommandRows(int* count) {
    // The static vectors own everything handed out, and each call clears and refills them.
    // Pointers from an earlier call are no longer valid after the next one.
    static std::vector<XML_SETTING_ROW> rows;
    static std::vector<std::vector<XML_SETTING_FIELD>> fields;
    rows.clear();
    fields.clear();
    for (uint16_t i = 0; gKCommand[i].wKNumber; i++) {
        const K_COMMAND& k = gKCommand[i];
        if (!(k.wFlags & KFLAG_CUSTOMER) || !KRowAdmitted(k) || k.bStoredSets == 0 || !k.fields) continue;
        bool db = KRowIsDatabase(k);
        std::vector<XML_SETTING_FIELD> fs;
        for (uint8_t f = 0; f < k.bNumFields; f++) {
            const K_CMD_FIELD& d = k.fields[f];
            XML_SETTING_FIELD x;
            x.name = d.name;
            x.webPath = d.uid ? d.uid : "";
            x.type = d.wType;
            x.min = d.lMin;
            x.max = d.lMax;
            // For text types lDefault holds a pointer to the text, with 0 read as empty; for the
            // others it is the number itself.
            if (KTypeIsText(d.wType)) x.defText = d.lDefault ? reinterpret_cast<const char*>(d.lDefault) : "";
            else x.defValue = static_cast<int64_t>(d.lDefault);
            x.options = d.options ? d.options : "";
            // Null tells the settings code that the value has no place in the RAM parameters: it
            // belongs to the decoder or is stored elsewhere.
            x.storage = d.decoderLinked || !KStorageInRamPara(d.storage) ? nullptr : d.storage;
            // Text needs one byte more than its longest value for the terminator, so a maximum of
            // 10 gives 11; hex text takes exactly its maximum.
            x.width = d.wType == KT_TEXT ? d.lMax + 1 : d.wType == KT_HEXTEXT ? d.lMax : KTypeSize(d.wType);
            // In a database row the first field describes the table: its lDefault is the distance
            // between entries and its lMax the number of entries.
            x.entryDistance = db ? static_cast<uint32_t>(k.fields[0].lDefault) : 0;
            fs.push_back(x);
        }
        fields.push_back(std::move(fs));
        rows.push_back({k.wKNumber, nullptr, k.bNumFields, db ? static_cast<int>(k.fields[0].lMax) : 1});
    }
    // The field pointers are filled in once both vectors have stopped growing; until then the rows
    // hold null.
    for (size_t r = 0; r < rows.size(); r++) rows[r].fields = fields[r].data();
    *count = static_cast<int>(rows.size());
    return rows.data();
}
}  // namespace

void KCmdDefaultsInstall() {
    gKCmdDefaultsIo.table = gKCommand;
    gKCmdDefaultsIo.admitted = KRowAdmitted;
    gKCmdDefaultsIo.readField = SetParameter;
    gSettingsServices.defaultAllCustomerCommand = DefaultAllCustomerCommand;
    gSettingsServices.updateParamDefltAndRangePerHW = UpdateParamDefltAndRangePerHW;
    gSettingsServices.customCommandRows = customCommandRows;
    // Looks up the decoder hook at each call, so the hook may be installed after this runs.
    // Without one the result is 0.
    gKCmdDefaultsIo.decoderSet = [](const K_CMD_FIELD* f, uintptr_t v) {
        return gKCmdDecoderIo.setValue ? gKCmdDecoderIo.setValue(f, v) : 0;
    };
}

void KCmdInstall() {
    // A queue that already has an id is kept, so a repeated install does not create it twice. Both
    // queues come before the handlers, which post to them.
    if (!que_ServReq.id) InitKCmdServer_OS();
    if (!que_OpCmdReq.id) InitOpCmd_OS();
    StdOpsInstallAll();
    gCmdTaskServices.errorHandler = [](uint8_t, uint8_t state) { commandErrorHandler(state); };
    // From here on the process task can drain the queues: posting a query or an operational
    // request leads to these two entries.
    gProcessReqTable[PRC_KCMD_SERVER].work = [](UNSIGNED) { KCmdServer(); };
    gProcessReqTable[PRC_OP_TASKS].work = [](UNSIGNED) { DoOpTasks(); };
    KCmdDefaultsInstall();
    AccessCodesLoad(kAccessCodesFile);
    KCmdShellRegister();
}
