// The reader's start-up options: parsed once by main from its command line, kept
// here, and read by the platform parts that need them (the board, its sensors and
// scene, the serial devices, the host ports).
#pragma once

#include <string>

struct VxBoardOptions {
    std::string stateDir = "var";   // the reader's state: SD card, flash, scene
    std::string scenePath;          // image or folder the sensors see; empty: <state>/scene
    int portOffset = 0;             // added to every port the reader listens on
    std::string serialDevice;       // host tty behind "/tyCo/0"; empty: a pseudo-terminal
    int model = -1;                 // hardware model 0..15; -1: as the flash records it
    std::string sensor = "ar0134";  // image sensor fitted: ar0134, mt9v024, ov5653 or none
    std::string lens = "fixed";     // camera lens: fixed (no lens driver) or liquid
    int shellPort = 0;              // loopback TCP port of a second shell; 0: none
    unsigned arenaMiB = 512;        // system memory partition
    bool virtualClock = false;      // time jumps to the next deadline when all tasks wait
    std::string pnioInterface;      // host interface for the PROFINET frames; empty: none
};

// The highest port the reader listens on (the WebSocket diagnostics channel's default);
// offsets keep it below 65536.
constexpr int kVxHighestPort = 50503;
constexpr int kVxMaxPortOffset = 65535 - kVxHighestPort;

// The options in force (the defaults until vxBoardOptionsSet).
const VxBoardOptions& vxBoardOptions();
void vxBoardOptionsSet(const VxBoardOptions& options);

enum VxOptionsResult { VX_OPTIONS_RUN = 0, VX_OPTIONS_HELP = 1, VX_OPTIONS_ERROR = -1 };

// Parses the command line into *options (starting from the defaults). RUN when the
// reader should start; HELP for --help (the usage text in *message); ERROR with the
// reason in *message for an unknown option, a missing value, a value out of range or
// options that exclude each other (--shell-port on the virtual clock).
// Options take their value as "--name value" or "--name=value".
VxOptionsResult vxBoardOptionsParse(int argc, const char* const* argv, VxBoardOptions* options,
                                    std::string* message);

// Every option with its default.
std::string vxBoardOptionsUsage(const char* program);
