// The image subsystem's start: the saver's queue and task, and its services installed
// into the layers that call them through hooks (the read cycle and its report, the
// K-command apply hooks, the deferred replies, the process task, the target shell).
#include <stdio.h>

#include <cstring>

#include <vx/shell.h>

#include "commands/kcmd_apply.h"
#include "commands/kcmd_parser.h"
#include "commands/op_requests.h"
#include "hostports/image_encoders.h"
#include "hostports/ymodem_files.h"
#include "images/ftp_service.h"
#include "images/image_dirs.h"
#include "images/image_file.h"
#include "images/image_logging.h"
#include "images/image_saver.h"
#include "images/png_writer.h"
#include "reader/output_services.h"
#include "reader/reader_services.h"
#include "runtime/process_task.h"
#include "runtime/queues.h"

namespace {

constexpr UNSIGNED kSaverQueueMessages = 510;

void listImages(const char* folder) {
    static char text[65000];
    SaveImageList(folder, text, 0, sizeof text);
    KOutText(text);
}

// The path a transfer names, as the image file service reads it.
void setTransferPath(const char* name) {
    // At most the field's 40 characters; the parser adds the end of the text.
    std::memset(gImgFile.FileStringBuff, 0, sizeof gImgFile.FileStringBuff);
    if (name) std::memcpy(gImgFile.FileStringBuff, name, strnlen(name, sizeof gImgFile.FileStringBuff));
}

// The image side of YMODEM transfers: uploads of virtual image paths and BMP downloads
// into the frame pool.
void installYModemServices() {
    YMODEM_IMAGE_SERVICES& y = gYModemImageServices;
    y.isImageFileType = bIsImageFileType;
    y.parseImageString = [](int hasDirectory) {
        setTransferPath(gBinaryData.fileName);
        return bParseImageString(hasDirectory, &gImgFile);
    };
    y.imageFileSetup = [] { return ImageFileSetup(&gImgFile); };
    y.getImageFileSize = GetImageFileSize;
    y.readImageFile = [](uint32_t offset, uint8_t* data, uint32_t length) {
        return static_cast<int>(ReadImageFile(offset, data, length));
    };
    y.writeImageFile = WriteImageFile;
    y.extractSizeAndMark = ExtractSizeAndMark;
    y.validateImageAttrib = bValidateImageAttib;
    y.imageFileSysFormat = ImageFileSysFormat;
    y.prepareDownload = [](const char* name) {
        gImgFile.bFileFormat = IMG_FILE_BMP;
        setTransferPath(name);
        bParseImageString(0, &gImgFile);
    };
    y.clearRecord = [] { std::memset(&gImgFile, 0, sizeof gImgFile); };
}

void installServices() {
    installYModemServices();
    ReaderOutputServices& o = gReaderOutputServices;
    o.saveImageCleanUp = SaveImageCleanUp;
    o.saveImageAddRequireSpace = SaveImageAddRequireSpace;
    o.saveImageGetSpaceRequire = [] { return static_cast<uint32_t>(SaveImagGetSpaceRequire()); };
    o.saveImageStartUpload = [](int count, int) { SaveImageStartUpload(count); };
    o.saveImageAndReportForUpload = SaveImageAndReportForUpload;
    o.saveImageWaitForUploadDone = SaveImageWaitForUploadDone;
    o.fileTrySendCount = SaveImageGetFileTrySendCount;
    o.fileDidSendCount = SaveImageGetFileDidSendCount;
    o.clearFileDidSendCount = SaveImageClearFileDidSendCount;
    o.ftpConnected = SaveImageFtpConnected;
    o.pngTimeSeconds = Get_PNGTimeInSeconds;
    o.pngTimeMicroseconds = Get_PNGTimeInuSeconds;
    o.decimateTimeSeconds = Get_DecimateTimeInSeconds;
    o.decimateTimeMicroseconds = Get_DecimateTimeInuSeconds;

    gReaderServices.checkImageForSaveCondition = CheckImageForSaveCondition;
    gReaderServices.resetIMGRecord = ResetIMGRecord;

    KCMD_APPLY_SERVICES& k = gKCmdApplyServices;
    k.setStoreLimit = SetStoreLimit;
    k.saveImageCleanUp = SaveImageCleanUp;
    k.saveImageStopWaitForUploadDone = SaveImageStopWaitForUploadDone;

    FtpServiceInstall();

    gOpRequestServices.saveImageList = listImages;
    gProcessReqTable[PRC_IMAGE_LOGGER].work = [](UNSIGNED id) { SendToQuibeck(id); };

    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(PNG_EnableDebug),
    };
    vxShellRegister(kCommands, NELEMENTS(kCommands));
}

}  // namespace

STATUS InitImageSaver_OS(char* error) {
    STATUS s = NU_Create_Queue(&que_ImgSaver, "q_imgSvr", nullptr, kSaverQueueMessages * NU_PTR_WORDS, NU_FIXED_SIZE,
                               NU_PTR_WORDS, NU_FIFO);
    if (s == NU_SUCCESS)
        s = NU_Create_Task(&task_ImgSaver, "t_imgSvr", entry_ImageSaver, 0, nullptr, nullptr, 102400, 65, 0,
                           NU_PREEMPT, NU_NO_START);
    if (s != NU_SUCCESS) {
        if (error) sprintf(error, "Failed process OS %d.\r\n", static_cast<int>(s));
        return s;
    }
    installServices();
    return 0;
}
