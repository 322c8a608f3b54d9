// The reader's command line.
#include <vx/board_options.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex gLock;
VxBoardOptions gOptions;

enum class Kind { Text, Number, Flag, Help };

// One row drives both the parser and the --help text. A row with no value name, as for a flag, is
// listed by its bare name.
struct Option {
    const char* name;
    const char* value;   // how --help names the value
    Kind kind;
    // Both ends are allowed, and they are read only for Kind::Number; the other rows carry 0, 0.
    long min, max;
    const char* help;
};

// In the order --help lists them.
const Option kOptions[] = {
    {"state", "DIR", Kind::Text, 0, 0, "state folder (SD card, flash, scene); created on first start [var]"},
    {"scene", "PATH", Kind::Text, 0, 0, "image or folder of images the camera sees [<state>/scene]"},
    {"port-offset", "N", Kind::Number, 0, kVxMaxPortOffset, "added to every port the reader listens on [0]"},
    {"serial", "DEV", Kind::Text, 0, 0, "host tty behind /tyCo/0 [a new pseudo-terminal]"},
    {"model", "N", Kind::Number, 0, 15, "hardware model [as the flash records it]"},
    {"sensor", "NAME", Kind::Text, 0, 0, "image sensor fitted: ar0134, mt9v024, ov5653 or none [ar0134]"},
    {"lens", "KIND", Kind::Text, 0, 0,
     "camera lens: fixed (no lens driver, every scene sharp) or liquid (the lens driver focuses) [fixed]"},
    {"shell-port", "N", Kind::Number, 1, 65535,
     "also serve the target shell on 127.0.0.1:N, not shifted by --port-offset [none]"},
    {"arena", "MiB", Kind::Number, 16, 3072, "size of the system memory partition [512]"},
    {"virtual-clock", nullptr, Kind::Flag, 0, 0, "time jumps to the next deadline when every task waits [off]"},
    {"pnio-if", "IF", Kind::Text, 0, 0, "host interface for PROFINET's raw Ethernet frames (needs CAP_NET_RAW) [none]"},
    {"help", nullptr, Kind::Help, 0, 0, "this list; starts nothing"},
};

// The whole text must be a decimal number from min to max: "12x" fails because strtol stops at the
// x. *value is written only on success.
bool toNumber(const std::string& text, long min, long max, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so a stale value
    // would reject a good number.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

// A new row in kOptions needs a branch here too; without one the option is parsed and then dropped
// silently. The narrowing casts rely on the ranges in the table, which toNumber has already
// enforced.
void store(VxBoardOptions* o, const std::string& name, const std::string& text, long number) {
    if (name == "state") o->stateDir = text;
    else if (name == "scene") o->scenePath = text;
    else if (name == "port-offset") o->portOffset = static_cast<int>(number);
    else if (name == "serial") o->serialDevice = text;
    else if (name == "model") o->model = static_cast<int>(number);
    else if (name == "sensor") o->sensor = text;
    else if (name == "lens") o->lens = text;
    else if (name == "shell-port") o->shellPort = static_cast<int>(number);
    else if (name == "arena") o->arenaMiB = static_cast<unsigned>(number);
    else if (name == "virtual-clock") o->virtualClock = true;
    else if (name == "pnio-if") o->pnioInterface = text;
}

}  // namespace

const VxBoardOptions& vxBoardOptions() {
    std::lock_guard<std::mutex> lock(gLock);
    return gOptions;
}

void vxBoardOptionsSet(const VxBoardOptions& options) {
    std::lock_guard<std::mutex> lock(gLock);
    gOptions = options;
}

std::string vxBoardOptionsUsage(const char* program) {
    std::string text = std::string("usage: ") + (program != nullptr ? program : "reader") + " [options]\n";
    for (const Option& o : kOptions) {
        std::string left = std::string("  --") + o.name;
        if (o.value != nullptr) left += std::string(" ") + o.value;
        // Pads the left column so that the help texts line up: "  --state DIR" is 13 characters
        // and gets 9 blanks. An entry of 22 or more would get two blanks instead and push its text
        // right.
        if (left.size() < 22) left.resize(22, ' ');
        else left += "  ";
        text += left + o.help + "\n";
    }
    return text;
}

// Starts from the defaults and applies the arguments from left to right, so a repeated option
// keeps its last value. The first problem ends the parse with *message set, and *options then
// still holds whatever was stored before it. *message is left alone when the result is
// VX_OPTIONS_RUN.
VxOptionsResult vxBoardOptionsParse(int argc, const char* const* argv, VxBoardOptions* options,
                                    std::string* message) {
    *options = VxBoardOptions{};
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Single-dash forms such as "-h" are refused here as well as bare words.
        if (arg.rfind("--", 0) != 0) {
            *message = "unexpected argument '" + arg + "'";
            return VX_OPTIONS_ERROR;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool inlineValue = false;
        // Only the first "=" separates, so "--scene=/a=b" gives the name "scene" and the value
        // "/a=b".
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        // Names must match in full; abbreviations are not accepted.
        const Option* option = nullptr;
        for (const Option& o : kOptions)
            if (name == o.name) option = &o;
        if (option == nullptr) {
            *message = "unknown option '--" + name + "'";
            return VX_OPTIONS_ERROR;
        }
        // Help ends the parse at once, so later arguments are not checked, while a mistake before
        // it is reported instead. argv[0] exists here because the loop starts at 1.
        if (option->kind == Kind::Help) {
            *message = vxBoardOptionsUsage(argv[0]);
            return VX_OPTIONS_HELP;
        }
        if (option->kind == Kind::Flag) {
            if (inlineValue) {
                *message = "--" + name + " takes no value";
                return VX_OPTIONS_ERROR;
            }
            store(options, name, "", 0);
            continue;
        }
        // Both "--model=3" and "--model 3" are accepted. The second form consumes the next
        // argument whatever it looks like, so "--model -1" reaches the range check instead of
        // being taken for an option.
        if (!inlineValue) {
            if (k + 1 >= argc) {
                *message = "--" + name + " needs a value (" + option->value + ")";
                return VX_OPTIONS_ERROR;
            }
            value = argv[++k];
        }
        long number = 0;
        if (option->kind == Kind::Number && !toNumber(value, option->min, option->max, &number)) {
            *message = "--" + name + " " + value + ": not a number from " + std::to_string(option->min) +
                       " to " + std::to_string(option->max);
            return VX_OPTIONS_ERROR;
        }
        // Reached by "--state=" or by an empty quoted argument; numbers need no such test because
        // toNumber refuses empty text.
        if (option->kind == Kind::Text && value.empty()) {
            *message = "--" + name + " needs a value (" + option->value + ")";
            return VX_OPTIONS_ERROR;
        }
        if (name == "sensor" && value != "ar0134" && value != "mt9v024" && value != "ov5653" && value != "none") {
            *message = "--sensor " + value + ": not one of ar0134, mt9v024, ov5653, none";
            return VX_OPTIONS_ERROR;
        }
        if (name == "lens" && value != "fixed" && value != "liquid") {
            *message = "--lens " + value + ": not one of fixed, liquid";
            return VX_OPTIONS_ERROR;
        }
        store(options, name, value, number);
    }
    // Checked after the loop so that the order of the two options does not matter. The table
    // allows ports from 1, so a 0 cannot have come from the command line.
    if (options->virtualClock && options->shellPort != 0) {
        *message = "--shell-port needs the real clock: there are no sockets on the virtual clock";
        return VX_OPTIONS_ERROR;
    }
    return VX_OPTIONS_RUN;
}
