// Set-up of the I/O system that is not VxWorks API, and the host side of it.
//
// How it works. Firmware code calls the host's file calls by their usual names (open,
// read, fopen, stat, opendir, select, ...); the build links it with --wrap so that they
// come here (platform/vx/io.wrap lists them). A path is resolved the VxWorks way: the
// device whose name is the longest prefix of the path gets the rest of it; a relative
// path is first put under the default path (ioDefPathSet, chdir). An absolute path that
// matches no device is a host path and goes to the host unchanged (the pass-through
// device "host"), so tests and platform code keep host files. Every descriptor the I/O
// system hands out is a real host descriptor number it holds open, so its numbers never
// clash with sockets and select() can mix both. Descriptors that are not the I/O
// system's (sockets, host files) go to the host call; when that may block (sockets,
// ttys, fifos) the CPU is released for its length (vxHostCallBegin/End).
//
// stdio: fopen/fdopen of a device file give a stdio stream over the I/O system
// (fopencookie), so fread, fgets, fprintf, fseek and the rest are the C library's own
// and need no wrapping; fileno() of such a stream gives the descriptor. Streams take
// no stdio lock (one CPU: tasks interleave only where one blocks).
//
// select/poll: a pipe or a serial channel's tty wakes a waiting select itself; host
// descriptors and the host ttys under serial devices are watched by the host poll with
// the CPU released. A select on the I/O system's descriptors alone waits on a kernel
// semaphore, so it also runs on the virtual clock.
//
// Serial devices over a host tty or pseudo-terminal: input is taken from the host tty
// by the task that reads, selects or asks FIONREAD; output is written at once, and a
// line that stays full for a second (nobody on the pty) drops its output until its far
// end reads again, as a UART's output is lost on an unconnected line.
//
// Shared libraries (pugixml, zxing, libpng) are not wrapped: hand them vxHostPath().
//
// The boot creates the board's devices: vxIoMountVolume("/sd0:0", "<state>/sd0"),
// vxTtyDevCreate("/tyCo/0", serialDev or nullptr, &path) (the path is what the boot
// log names and <state>/tyCo0.path holds), and "/tyCo/1" likewise or over a driver's
// serial channel (ttyDevCreate of <tyLib.h>).
//
// Calls may be made from any thread; a blocking one (pipe read/write, tty read,
// select) only from a task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Driver numbers in DEV_HDR::drvNum.
enum : short {
    VX_DRV_HOST = 1,   // absolute host paths
    VX_DRV_DOSFS = 2,  // host-directory volumes and RAM disks
    VX_DRV_MEM = 3,
    VX_DRV_PIPE = 4,
    VX_DRV_TTY = 5,
};

constexpr unsigned long long kVxSd0Capacity = 1ull << 30;   // the SD card: 1 GiB

// Mounts the host directory `hostDir` (created when missing) as the dosFs volume
// `devName` of `capacityBytes` ("/sd0:0" is <state>/sd0). 0, or -1 with errno (EEXIST
// for a device name in use, EINVAL, or the host's error creating the directory).
int vxIoMountVolume(const char* devName, const char* hostDir,
                    unsigned long long capacityBytes = kVxSd0Capacity);

// What a raw write over a card's boot sector and tables does to the volume on it: its
// files are gone (open descriptors go stale) and it answers as unformatted, fatType 0
// in its descriptor, until dosFsVolFormat. 0, or -1 (errno ENODEV) for no such volume.
int vxIoVolumeDestroy(const char* devName);

// The host path of a firmware path: "/sd0:0/Config/x" -> "<state>/sd0/Config/x" (with
// existing names matched case-insensitively), a host path unchanged, a relative path
// under the default path. Empty when the path is on a device that has no host file
// (a pipe, a memory device, a tty) or names no device.
std::string vxHostPath(const char* path);

// Serial device `devName` ("/tyCo/0") over the host tty `hostTty`, or, when hostTty is
// null or empty, over a new pseudo-terminal. rdBufSize/wrtBufSize bound the input and
// output buffers. Returns 0 and, when slavePath is not null, the tty a host opens to
// talk to the device (the pty's slave, or hostTty itself); -1 with errno on failure.
int vxTtyDevCreate(const char* devName, const char* hostTty, std::string* slavePath = nullptr,
                   int rdBufSize = 512, int wrtBufSize = 512);

// Removes a serial device (its pseudo-terminal closes). 0 or -1 (errno ENODEV).
int vxTtyDevDelete(const char* devName);

// Removes every device and closes every descriptor of the I/O system, and deletes the
// RAM disks' storage (tests; also run at exit).
void vxIoReset();
