// The debug image dump's way to the diagnostic host: the BMP written into the network
// drive (its connection is the flash file system's).
#include "board/debug_image.h"

#include <taskLib.h>

#include <cstdio>
#include <cstdlib>

#include "board/net_drive.h"

namespace {

void say(const char* text) {
    std::printf("%s", text);
    // Flushed at once so that a progress text without a line end shows before the slow step that
    // follows it.
    std::fflush(stdout);
}

}  // namespace

namespace {

// The BMP as `name` in the network drive's folder.
int sendToHost(const char* host, const uint8_t* pixels, uint32_t width, uint32_t height, const char* name) {
    // The drive is checked before the image is built, so a missing host costs no large buffer.
    if (NetDriveUse(host) != 0) {
        say("No diagnostic host: connect the network drive first\r\n");
        return -1;
    }
    say("\r\n------ Send Image -------\r\n");
    uint32_t size = 0;
    uint8_t* file = DebugBmpBuild(pixels, width, height, &size);
    if (!file) return -1;
    char path[320];
    // An overlong name is cut to fit the buffer, not written past it.
    std::snprintf(path, sizeof path, "%s/%s", NET_DRIVE, name);
    say("Sending to PC ...");
    int r = sendFile2Host(path, file, size);
    // The buffer belongs to this function and is freed whether or not the transfer worked; r keeps
    // the result for the message and the caller.
    std::free(file);
    say(r == 0 ? "...DONE \r\n\r\n" : "...FAILED \r\n\r\n");
    taskDelay(200);
    return r;
}

}  // namespace

// Index 3, name "cal" and 754 x 480 give "Img3_cal_754x480.bmp". The name carries the source
// width, while the BMP inside is 752 wide.
int GetImgandTransferToFTP(const char* name, int index, const uint8_t* pixels, uint32_t width, uint32_t height,
                           const char* host) {
    char file[160];
    std::snprintf(file, sizeof file, "Img%d_%s_%dx%d.bmp", index, name ? name : "", static_cast<int>(width),
                  static_cast<int>(height));
    return sendToHost(host, pixels, width, height, file);
}

// The folder must already exist on the drive, since opening a file for writing creates no folders.
int TransferImageViaFTP(const char* folder, const char* name, const char* host, const uint8_t* pixels,
                        uint32_t width, uint32_t height) {
    char file[280];
    std::snprintf(file, sizeof file, "%s/%s_%dx%d.bmp", folder ? folder : "", name ? name : "", static_cast<int>(width),
                  static_cast<int>(height));
    return sendToHost(host, pixels, width, height, file);
}
