// The image subsystem's start: the saver's queue and task, and its services installed
// into the layers that call them through hooks (the read cycle and its report, the
// K-command apply hooks, the deferred replies, the process task, the target shell).
#include <stdio.h>

#include <vx/shell.h>

#include "commands/kcmd_apply.h"
#include "commands/kcmd_parser.h"
#include "commands/op_requests.h"
#include "hostports/image_encoders.h"
#include "images/ftp_service.h"
#include "images/image_dirs.h"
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

void installServices() {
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
