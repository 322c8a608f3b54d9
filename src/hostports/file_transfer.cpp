/*
 * Moves files between a host port and the reader by YMODEM, and installs received firmware.
 * FileTransferArm leaves the file name, port and mode in gBinaryData, and a later process request
 * runs StartFileTransferReceive or StartFileTransferSend, which take everything from there. The
 * kind of file decides the path: firmware goes through DOWNLOAD_FILE to an installer, images go
 * through the hooks of gYModemImageServices. The host learns the outcome from single ACK or NAK
 * bytes. FileTransferInstall connects the workers and callbacks, so it has to run before a request
 * can reach them.
 */
#include "hostports/file_transfer.h"

#include <dirent.h>
#include <logLib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <taskLib.h>

#include <vx/shell.h>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "board/debug_image.h"
#include "board/flash_fs.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/transmit.h"
#include "hostports/ymodem.h"
#include "hostports/ymodem_files.h"
#include "reader/frame_grabber.h"
#include "reader/read_cycle.h"
#include "runtime/process_task.h"
#include "runtime/queues.h"
#include "runtime/ram_drives.h"
#include "settings/bpm_hooks.h"
#include "settings/update_package.h"

uint8_t codeUpdated;
// Cleared on every way out of StartFileTransferSend, whether or not a file went out.
uint8_t bUploadPending;
uint32_t glFileType;
// Drives the burn LEDs during an install; afterwards it points to a function that ignores its
// argument, not to null.
void (*cfpFlashBlink)(int on);

namespace {

const char kSourceName[] = "APP/App/filexfer";
constexpr int kDyImgWaitTicks = 10000;

// The switches a transfer clears, saved and written back around it.
struct Switches {
    uint8_t lrc, main, rs422, aux, usb;
};

// Leaves the transfer's own port as it was and blocks the other three or four; a transfer on
// ETH_IP_PORT_1 blocks none of them. The LRC switch is cleared in each case. The caller must hand
// the result to restore() on every path.
Switches muteFor(uint8_t port) {
    // Filled by position, so this list must keep the order of the fields in Switches.
    Switches saved{bUsePtpLRC, bMainPortAllowed, b422PortAllowed, bAuxPortAllowed, bUSBPortAllowed};
    bUsePtpLRC = 0;
    if (port != MAIN_PORT && port != ETH_IP_PORT_1) bMainPortAllowed = 0;
    if (port != RS422_PORT && port != ETH_IP_PORT_1) b422PortAllowed = 0;
    if (port != AUX_PORT && port != ETH_IP_PORT_1) bAuxPortAllowed = 0;
    if (port != USB_PORT && port != ETH_IP_PORT_1) bUSBPortAllowed = 0;
    return saved;
}

// Writes back the saved values rather than 1, so a port that was not allowed before the transfer
// stays that way.
void restore(const Switches& s) {
    bUsePtpLRC = s.lrc;
    bMainPortAllowed = s.main;
    b422PortAllowed = s.rs422;
    bAuxPortAllowed = s.aux;
    bUSBPortAllowed = s.usb;
}

void sendByte(uint8_t b) { TransmitBlockPort(1, &b, gBinaryData.port, TX_KIND_RAW); }

// Empties only the top level of the drive: directories and their contents stay. A drive that
// cannot be opened counts as nothing to delete.
void deleteBinDrive() {
    DIR* d = opendir("/bind0");
    if (!d) return;
    char path[300];
    while (dirent* e = readdir(d)) {
        if (e->d_type == DT_DIR) continue;
        std::snprintf(path, sizeof path, "/bind0/%s", e->d_name);
        std::remove(path);
    }
    closedir(d);
}

// Closes the download file; false (with the message printed) when the close failed.
bool closeDownload(const char* message) {
    if (!FileDownHnd) return true;
    FILE* f = FileDownHnd;
    // Forgotten before the close, because a stream may not be used again after fclose, even when
    // fclose fails.
    FileDownHnd = nullptr;
    if (std::fclose(f) == 0) return true;
    std::printf(message, kSourceName, __LINE__, errno);
    std::fflush(stdout);
    return false;
}

void burnPattern(int on) { SetLEDBurnPatternActive(on); }
void burnPatternNone(int) { LEDBurnPatternNone(); }

// Returns the updater's status, which the caller takes as success only when it is 0; a kind
// without an updater gives -1.
int installFirmware(uint32_t kind) {
    switch (kind) {
    case FILE_KIND_BOOT: return sysTffsSmartUpdateBootloader(DOWNLOAD_FILE);
    case FILE_KIND_APP: return sysTffsSmartUpdateKernel(DOWNLOAD_FILE);
    case FILE_KIND_WEB: return BPM_UpdateWeb(DOWNLOAD_FILE, 0, nullptr, 0);
    default: return -1;
    }
}

void workReceive(UNSIGNED argument) { StartFileTransferReceive(argument); }
void workSend(UNSIGNED) { StartFileTransferSend(); }

}  // namespace

// The image service is asked first, so a name it claims is an image even if it is also a firmware
// name. Firmware names must match exactly, including case: "app.bin" is the application, "App.bin"
// is not.
uint32_t GetFileType(const char* name) {
    if (!name) return FILE_KIND_OTHER;
    if (gYModemImageServices.isImageFileType && gYModemImageServices.isImageFileType(name)) return FILE_KIND_IMAGE;
    if (std::strcmp(name, "app.bin") == 0) return FILE_KIND_APP;
    if (std::strcmp(name, "boot.bin") == 0) return FILE_KIND_BOOT;
    if (std::strcmp(name, "web.zip") == 0) return FILE_KIND_WEB;
    return FILE_KIND_OTHER;
}

void FileTransferArm(const char* name, uint8_t port) {
    std::strncpy(gBinaryData.fileName, name ? name : "", sizeof gBinaryData.fileName - 1);
    // strncpy writes no terminator when the name fills the buffer; a longer name is cut here.
    gBinaryData.fileName[sizeof gBinaryData.fileName - 1] = 0;
    gBinaryData.port = port;
    // Set after the name and port, because the binaryArmed hook looks at the mode alone.
    gBinaryData.mode = BINARY_MODE_YMODEM;
}

void StartFileTransferReceive(uint32_t) {
    if (gBinaryData.mode != BINARY_MODE_YMODEM) return;
    const uint8_t port = gBinaryData.port;
    if (port > USB_PORT && port != ETH_IP_PORT_1) return;
    Switches saved = muteFor(port);

    glFileType = GetFileType(gBinaryData.fileName);
    if (glFileType == FILE_KIND_OTHER) {
        restore(saved);
        return;
    }
    const bool firmware = glFileType != FILE_KIND_IMAGE;
    if (!firmware) {
        const YMODEM_IMAGE_SERVICES& s = gYModemImageServices;
        if (s.imageFileSysFormat) s.imageFileSysFormat();
        ResetRead(4);
        taskDelay(200);
        // Counted only after the read reset and the delay. With no entry available, or no
        // prepareDownload hook, the transfer ends before the engine starts and no answer is sent
        // from here.
        if (lQUE_HowManyMsgs(&que_ImageAvail) <= 0 || !s.prepareDownload) {
            restore(saved);
            glFileType = 0;
            return;
        }
        s.prepareDownload(gBinaryData.fileName);
    } else {
        deleteBinDrive();
        FileDownHnd = std::fopen(DOWNLOAD_FILE, "wb");
        if (!FileDownHnd) {
            std::printf("can't open %s%d err=%d\n", kSourceName, __LINE__, errno);
            std::fflush(stdout);
            restore(saved);
            glFileType = 0;
            return;
        }
    }

    sysDigitEnableLinkActivity(0);
    int received = CYModem_YModemRecv(gBinaryData.fileName);
    // Restored before the result is examined, so none of the returns below can leave a port
    // blocked.
    restore(saved);
    if (!received) {
        // The engine has sent NAK; nothing of a failed download stays on the card.
        closeDownload("can't close %s%d err=%d eventhough no file recieved.\n");
        if (firmware) std::remove(DOWNLOAD_FILE);
        sysDigitEnableLinkActivity(1);
        glFileType = 0;
        return;
    }
    sysDigitEnableLinkActivity(1);
    if (!closeDownload("can't close %s%d err=%d\n")) {
        // What was received may not be on the card whole: refuse it.
        sendByte(YM_NAK);
        std::remove(DOWNLOAD_FILE);
        glFileType = 0;
        return;
    }
    if (!firmware) {
        // The exchange went well, but the host learns whether the image is kept: a BMP
        // this reader cannot use is refused.
        if (!bImageDownloadStored) std::printf("YModem: %s is not an image this reader can use\n", gBinaryData.fileName);
        std::fflush(stdout);
        sendByte(bImageDownloadStored ? YM_ACK : YM_NAK);
        PostProcessReq(PRC_LEDS_IDLE, 0, 0);
        glFileType = 0;
        return;
    }
    // Answers for the received file only. The install result follows as a second byte: ACK when
    // the installer returned 0, otherwise NAK.
    sendByte(YM_ACK);
    sysDigitEnableLinkActivity(0);
    cfpFlashBlink = burnPattern;
    codeUpdated = installFirmware(glFileType) == 0 ? 1 : 0;
    sysDigitEnableLinkActivity(1);
    cfpFlashBlink = burnPatternNone;
    if (codeUpdated) {
        sendByte(YM_ACK);
        BeepSave(0);
    } else {
        sendByte(YM_NAK);
        taskDelay(1000);
    }
    std::remove(DOWNLOAD_FILE);
    glFileType = 0;
}

// Sends images only. Ports above USB_PORT are refused without the exception for ETH_IP_PORT_1 that
// receiving makes.
void StartFileTransferSend() {
    const uint8_t port = gBinaryData.port;
    if (gBinaryData.mode != BINARY_MODE_YMODEM || port > USB_PORT) {
        glFileType = 0;
        bUploadPending = 0;
        return;
    }
    const YMODEM_IMAGE_SERVICES& s = gYModemImageServices;
    // The order counts: the hooks are tested before they are called, and imageFileSetup runs only
    // once parseImageString has succeeded.
    if (!s.parseImageString || !s.imageFileSetup || !s.parseImageString(1) || !s.imageFileSetup()) {
        bUploadPending = 0;
        if (gbCurPortIndex < NUM_PORTS) gPort[gbCurPortIndex].bErrorState = 2;
        return;
    }
    glFileType = GetFileType(gBinaryData.fileName);
    // Without the isImageFileType hook no name counts as an image, so each upload that gets this
    // far is answered with NAK.
    if (glFileType != FILE_KIND_IMAGE) {
        logMsg("FileType=%d is not image file type.\r\n", static_cast<_Vx_usr_arg_t>(glFileType));
        sendByte(YM_NAK);
        glFileType = 0;
        bUploadPending = 0;
        return;
    }
    Switches saved = muteFor(port);
    CYModem_YModemSend(gBinaryData.fileName);
    restore(saved);
    glFileType = 0;
    bUploadPending = 0;
}

int TranferDyImg(int index) {
    // The oldest processed image, waited for a while rather than for ever: a shell
    // user with no image gets the shell back.
    stImageInfo* image = nullptr;
    // Each empty try adds 10 ticks, so 10000 ticks allow at most 1000 tries. The lock is released
    // before each delay, so other tasks can take it and post an image meanwhile.
    for (int waited = 0; !image && waited < kDyImgWaitTicks; waited += 10) {
        TaskLockVariable_Take();
        image = fgrab_QueueTake(&que_ImageRecord, false);
        TaskLockVariable_Give();
        if (!image) taskDelay(10);
    }
    if (!image) {
        std::printf("TranferDyImg: no processed image\r\n");
        std::fflush(stdout);
        return -1;
    }
    // Runs without the lock, since the image is out of the queue and a slow transfer would hold up
    // the lock's other users.
    int r = GetImgandTransferToFTP("dyImg", index, image->pixels, image->cols, image->rows, nullptr);
    TaskLockVariable_Take();
    // Put back whatever the transfer returned; otherwise each failure would cost the queue one
    // image.
    fgrab_QueuePost(&que_ImageRecord, image);
    TaskLockVariable_Give();
    return r;
}

// Answers on the port last armed in gBinaryData, as sendByte reads it at the time of the call.
void sysTffsCodeUpdateCompleteRRCallback(int success) { sendByte(success ? YM_ACK : YM_NAK); }

void FileTransferInstall() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(TranferDyImg),
    };
    vxShellRegister(kCommands, NELEMENTS(kCommands));
    gProcessReqTable[PRC_FILE_RECEIVE].work = workReceive;
    gProcessReqTable[PRC_FILE_SEND].work = workSend;
    gHostRxServices.binaryArmed = [] { return gBinaryData.mode == BINARY_MODE_YMODEM ? 1 : 0; };
    gHostRxServices.binaryByte = [](uint8_t c) { CYQueue_AddByteToQueue(c); };
    // Both service tables share one callback, so the host gets the same answer whichever of them
    // reports the end of an update.
    gTffsServices.codeUpdateComplete = sysTffsCodeUpdateCompleteRRCallback;
    gBpmServices.codeUpdateComplete = sysTffsCodeUpdateCompleteRRCallback;
}
