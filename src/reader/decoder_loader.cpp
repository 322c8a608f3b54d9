#include "reader/decoder_loader.h"

#include <vxWorks.h>

#include <fcntl.h>
#include <ioLib.h>
#include <iosLib.h>
#include <limits.h>
#include <loadLib.h>
#include <logLib.h>
#include <memDrv.h>
#include <symLib.h>
#include <sysSymTbl.h>
#include <unistd.h>
#include <unldLib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hostports/host_ports.h"
#include "reader/base64_rc4.h"
#include "reader/decoder_api.h"
#include "reader/decoder_params.h"
#include "reader/image_task.h"
#include "runtime/debug_log.h"
#include "settings/param_files.h"
#include "vx/shell.h"

// The built-in engines, linked in as binary images. A program built without them (a
// test) has no built-in engine.
extern "C" const char _binary_vgrid4_bin_start[] __attribute__((weak));
extern "C" const char _binary_vgrid4_bin_end[] __attribute__((weak));
extern "C" const char _binary_vgrid5_bin_start[] __attribute__((weak));
extern "C" const char _binary_vgrid5_bin_end[] __attribute__((weak));

const char* const kDecoderChoiceFile = "/Firmware/Modules/loadDecoder";
const char* const kDecoderModuleDir = "/Firmware/Modules/";

MODULE_ID gDecoderModule = nullptr;

namespace {

// The loader's own lines go straight to the console, ahead of what the log task
// prints after them.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

constexpr int kApiMajor = 1;
constexpr int kApiMinor = 0;
constexpr const char* kSdCardDevice = "/sd0:0";

// A "/"-path that names no device lies on the default device, as on the board.
std::string devicePath(const char* path) {
    const char* tail = nullptr;
    DEV_HDR* dev = iosDevFind(path, &tail);
    if (path[0] != '/' || (dev && tail != path)) return path;
    char def[PATH_MAX];
    ioDefPathGet(def);
    std::string p = def;
    if (p.empty()) return path;
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p + path;
}

bool hasDotDot(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// What SetDecoderLoadFile writes for name.
std::string choiceText(const char* name) {
    if (name[0] == '/' || std::strcmp(name, "none") == 0) return name;
    return std::string(kDecoderModuleDir) + name;
}

// Reads `"M.m` at p (right after an "api="), within [p, end).
bool parseApi(const char* p, const char* end, int* major, int* minor) {
    if (p >= end || *p++ != '"') return false;
    auto number = [&p, end](int* out) {
        if (p >= end || *p < '0' || *p > '9') return false;
        long v = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            if (v < 100000) v = v * 10 + (*p - '0');
            ++p;
        }
        *out = static_cast<int>(v);
        return true;
    };
    if (!number(major)) return false;
    if (p >= end || *p++ != '.') return false;
    return number(minor);
}

// The module footer: the last element of the file, closed by "/>", with api="M.m".
// Going backwards from the end, ">" opens and "<" closes a level; whenever the tail is
// balanced, the first "api=" in it is tried, so the footer may be followed by other
// complete elements. The file is scanned in memory; the result is that of reading it
// backwards byte by byte. 0 accepted, -1 refused (with its message).
int checkFooter(int fd) {
    std::string bytes;
    char chunk[8192];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
    const long size = static_cast<long>(bytes.size());
    const char* data = bytes.data();
    const char* end = data + size;
    if (size >= 2 && data[size - 1] == '>' && data[size - 2] == '/') {
        int depth = 1;
        long firstApi = -1;   // first "api=" at or after the tail's start
        for (long k = 3; size - k > 0; ++k) {
            long at = size - k;
            if (at + 4 <= size && std::memcmp(data + at, "api=", 4) == 0) firstApi = at;
            if (data[at] == '>') ++depth;
            else if (data[at] == '<') --depth;
            if (depth != 0 || firstApi < 0) continue;
            int major, minor;
            if (!parseApi(data + firstApi + 4, end, &major, &minor)) continue;
            if (major == kApiMajor && minor <= kApiMinor) return 0;
            say("Decoder version %d.%d is not compatible with application version %d.%d\r\n", major,
                   minor, kApiMajor, kApiMinor);
            return -1;
        }
    }
    say("No valid <dm /> xml footer found!\r\n");
    return -1;
}

int loadModuleFile(const char* path, bool checkModuleFooter) {
    std::string where = devicePath(path);
    int fd = open(where.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        say("Unable to access decoder!\r\n");
        return -1;
    }
    int result = -1;
    if (checkModuleFooter && checkFooter(fd) != 0) {
        close(fd);
        return -1;
    }
    lseek(fd, 0, SEEK_SET);
    unloadDecoder();
    gDecoderModule = loadModule(fd, LOAD_GLOBAL_SYMBOLS);
    if (!gDecoderModule) {
        DebugWndMsg(DBG_WARN, "Failed module load!\r\n");
        close(fd);
        return -1;
    }
    SYMBOL_DESC desc;
    std::memset(&desc, 0, sizeof desc);
    desc.mask = SYM_FIND_BY_NAME;
    desc.name = const_cast<char*>("InitDecoderInterface");
    if (symFind(sysSymTbl, &desc) != OK || !desc.value) {
        // The module stays loaded until the next unload.
        DebugWndMsg(DBG_WARN, "No decoder initialization routine found!\r\n");
        close(fd);
        return -1;
    }
    auto init = reinterpret_cast<int (*)(decoderInterface*)>(desc.value);
    zqInterface.Reset(DecoderTake, DecoderGive);
    zqInterface.InitCall(reinterpret_cast<void*>(exitCurrentIPLoop), "ExitCheck");
    result = init(&zqInterface);
    if (result != 0) DebugWndMsg(DBG_WARN, "Failed decoder initialization call!\r\n");
    else InitializeDecoder();
    close(fd);
    return result;
}

int loadBuiltIn(const char* device, const char* start, const char* end) {
    if (!start || !end || end <= start) return ERROR;
    memDrv();
    if (memDevCreate(device, const_cast<char*>(start), static_cast<int>(end - start)) != OK) return ERROR;
    int result = loadModuleFile(device, false);
    memDevDelete(device);
    return result;
}

}  // namespace

int loadDecoder(const char* path) { return loadModuleFile(path ? path : "", true); }

int LoadVGrid4() { return loadBuiltIn("/VGrid4", _binary_vgrid4_bin_start, _binary_vgrid4_bin_end); }
int LoadVGrid5() { return loadBuiltIn("/VGrid5", _binary_vgrid5_bin_start, _binary_vgrid5_bin_end); }

void unloadDecoder() {
    if (!gDecoderModule) return;
    zqInterface.Reset(nullptr, nullptr);
    unldByModuleId(gDecoderModule, 0);
    gDecoderModule = nullptr;
}

std::string ReadDecoderFile() {
    FILE* f = fopen(devicePath(kDecoderChoiceFile).c_str(), "r");
    if (!f) return "";
    char word[512] = "";
    if (fscanf(f, "%511s", word) != 1) word[0] = '\0';
    fclose(f);
    return word;
}

int gDecoderFallback = 0;

void LoadDecoder() {
    DecoderShellRegister();
    // logMsg formats later, on the log task: the name must outlive this call.
    static char name[512];
    std::snprintf(name, sizeof name, "%s", ReadDecoderFile().c_str());
    int result;
    gDecoderFallback = 0;
    if (name[0] == '\0') {
        logMsg("Loading default decoder\r\n");
        result = LoadVGrid4();
    } else {
        logMsg("Loading decoder - %s \r\n", reinterpret_cast<_Vx_usr_arg_t>(name));
        if (std::strcmp(name, "none") == 0) {
            HostCommandsOpen();
            return;
        }
        result = loadDecoder(name);
        if (result != 0) {
            // A missing or broken module must not leave the reader unable to read: the
            // built-in full engine takes its place, and says so.
            DebugWndMsg(DBG_WARN | DBG_NO_REPEAT_CHECK, "Decoder load failed");
            logMsg("Loading default decoder in place of %s\r\n", reinterpret_cast<_Vx_usr_arg_t>(name));
            result = LoadVGrid4();
            if (result == 0) gDecoderFallback = 1;
        }
    }
    if (result == 0) logMsg("Load successful\r\n");
    else DebugWndMsg(DBG_WARN, "Decoder load failed");
    HostCommandsOpen();   // commands that waited are taken now, with the engine there
}

int DecoderModulePathOnCard(const char* name) {
    if (!name || name[0] == '\0' || std::strcmp(name, "none") == 0) return 1;
    std::string path = choiceText(name);
    if (hasDotDot(path)) return 0;
    std::string where = devicePath(path.c_str());
    const char* tail = nullptr;
    DEV_HDR* dev = iosDevFind(where.c_str(), &tail);
    if (!dev || tail == where.c_str() || !dev->name) return 0;
    // The device must be the card itself, not a longer name that begins the same way.
    return std::strcmp(dev->name, kSdCardDevice) == 0 && (*tail == '\0' || *tail == '/') ? 1 : 0;
}

uint8_t SetDecoderLoadFile(const char* name) {
    // A host names the module; it may only be one on the card.
    if (!DecoderModulePathOnCard(name)) return 0;
    std::string choice = devicePath(kDecoderChoiceFile);
    remove(choice.c_str());
    if (!name || name[0] == '\0') {
        ForceColdBootOnReset();
        return 1;
    }
    FILE* f = fopen(choice.c_str(), "w");
    if (!f) {
        DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_INFO, "Unable to create loadDecoder file");
        return 0;
    }
    fputs(choiceText(name).c_str(), f);
    fclose(f);
    ForceColdBootOnReset();
    return 1;
}

void InitializeDecoder() {
    if (!flashDecoderParam.empty()) {
        const char* text = flashDecoderParam.c_str();
        zqInterface.SetConfiguration(ZQ_SLOT_USER, text);
        zqInterface.SetOptimization(ZQ_SLOT_USER, text);
        zqInterface.SetTraining(ZQ_SLOT_USER, text);
    } else if (!flashLoadFile.empty()) {
        ReadDecoderParameters(flashLoadFile.c_str());
    }
}

namespace {

const VxShellCommand kDecoderCommands[] = {
    VX_SHELL_COMMAND(DecoderDebug),
};

}  // namespace

int DecoderShellRegister() {
    static bool done = false;
    if (done) return 0;
    done = true;
    return vxShellRegister(kDecoderCommands, NELEMENTS(kDecoderCommands)) == OK ? 0 : -1;
}

// The engines resolve the text helpers by name when they are loaded, and nothing else
// in the image has to call them; the loader keeps them linked.
namespace {
using Base64EncodeFn = std::string (*)(const unsigned char*, unsigned int);
using Base64DecodeFn = std::string (*)(const std::string&);
using Rc4TextFn = std::string (*)(const std::string&, int);
using Rc4BytesFn = std::string (*)(const unsigned char*, int, int);
using Rc4InitFn = void (*)(rc4_state*, const unsigned char*, int);
using Rc4CryptFn = void (*)(rc4_state*, const std::string&, std::string&);
[[maybe_unused]] __attribute__((used)) const void* const kEngineTextHelpers[] = {
    reinterpret_cast<const void*>(static_cast<Base64EncodeFn>(base64_encode)),
    reinterpret_cast<const void*>(static_cast<Base64DecodeFn>(base64_decode)),
    reinterpret_cast<const void*>(static_cast<Rc4TextFn>(rc4Encode)),
    reinterpret_cast<const void*>(static_cast<Rc4BytesFn>(rc4Encode)),
    reinterpret_cast<const void*>(static_cast<Rc4InitFn>(rc4_init)),
    reinterpret_cast<const void*>(static_cast<Rc4CryptFn>(rc4_crypt)),
};
}  // namespace
