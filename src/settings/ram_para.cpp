/*
 * Builds, checks and repairs the packed settings record as one block of bytes. Defaulting fills a
 * record with a header whose CRC and size are zero, so it fails the validity check until the save
 * preparation has stamped both. After a load, the order is validity check first, then clamping,
 * because clamping changes bytes the CRC covers and leaves the stored CRC as it was. The functions
 * work on the record passed in, except for the CRC shortcut, which reads the global one.
 */
#include "settings/ram_para.h"

#include "runtime/crc16.h"
#include "settings/boot_params.h"
#include "settings/settings_hooks.h"

#include <cstring>
#include <type_traits>

// Both records start out all zero, so their format words are 0 and RamParaIsValid rejects them
// until they are loaded, or defaulted and prepared for a save.
RAM_PARA gRamPara;
RAM_PARA shadowCustParam;

const PARAM_INFO cgDefaultParamInfo = {
    0, kRamParaFormat1, kRamParaFormat2, 0,
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
};

namespace {

// An installed hook takes precedence over the device capability call. The answer feeds the CRC:
// with a nonzero focus mode it must be the same at save and at check, or a nonzero focal distance
// makes the two CRCs differ.
int systemHasFocus() {
    if (gSettingsServices.doesSystemHaveFocus) return gSettingsServices.doesSystemHaveFocus();
    return BPM_GetDevCapsFocus();
}

// Clears the whole field first, so no old bytes stay behind a shorter text and enter the saved
// image. At most width - 1 characters are copied, which keeps a terminator: "SERVICE" in the
// 11-byte field gives 7 characters and 4 zeros. The width must be at least 1.
void setText(char* field, size_t width, const char* text) {
    memset(field, 0, width);
    memcpy(field, text, strnlen(text, width - 1));
}

void defaultCamera(CAMERA_BLOCK& c) {
    c = CAMERA_BLOCK{};
    c.exposure = 2500;
    c.gain = 33;
    c.colPointer = 0;
    c.rowPointer = 0;
    c.colWidth = 2592;
    c.rowDepth = 1944;
    c.focalDistance = 80;
    c.subSampling = 0;
    c.illumBrightness = 3;
    c.lightSource = 1;
    c.focusUnits = 0;
    c.focusMode = 1;
    c.noreadFocusCount = 5;
}

void defaultOutput(OUTPUT_BLOCK& o) {
    o = OUTPUT_BLOCK{};
    o.pulseWidth = 500;
    o.trendMode = 1;
    // Only the odd bytes 1, 3, 5 and 7 are set. The enable byte of each pair stays 0 from the
    // clearing above.
    for (int k = 0; k < 4; ++k) o.gradeOut[2 * k + 1] = 2;   // thresholds "Grade C"
}

}  // namespace

// Masked ranges are fed from a zero buffer of the same length, so the running CRC still covers 82
// + 5 + 9 + 2 + 12687 = 12785 bytes. Exposure can therefore change in trigger mode 6 without
// making the stored CRC stale.
uint16_t CalculateCRCRamParaOf(const RAM_PARA* r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r);
    static const uint8_t zeros[8] = {};
    bool autoCamera = r->triggerMode == 6;
    bool autoFocus = r->camera.focusMode != 0 && systemHasFocus();
    // Bytes 2..83, 84..88, 89..97, 98..99, 100..12786 in turn.
    uint16_t crc = CalculateRunningCRC16(p + 2, 0, 82);
    crc = CalculateRunningCRC16(autoCamera ? zeros : p + 84, crc, 5);
    crc = CalculateRunningCRC16(p + 89, crc, 9);
    crc = CalculateRunningCRC16(autoFocus ? zeros : p + 98, crc, 2);
    return CalculateRunningCRC16(p + 100, crc, kRamParaSize - 100);
}

uint16_t CalculateCRCRamPara() { return CalculateCRCRamParaOf(&gRamPara); }

int RamParaIsValid(const RAM_PARA* r) {
    return r->header.crc == CalculateCRCRamParaOf(r) && r->header.format1 == kRamParaFormat1 &&
           r->header.format2 == kRamParaFormat2 && r->header.size == kRamParaSize;
}

void RamParaDefaultUnnamedFields(RAM_PARA* r) {
    memset(r->masterLabelLength, 0, sizeof r->masterLabelLength);
    // The full pool as one slot matches a database size of 1, which this function does not set;
    // RamParaLoadDefaults sets it just before the call.
    r->masterLabelSlotSize = kMasterLabelPool;
    r->masterLabelPool[0] = 0;
    r->imageFileNaming = 12;
    r->protocol.protocolPort = 0;
    r->protocol.mainPortOverride = 0;
    r->camera.reserved3 = 0;
    memset(r->formatFlags, 0, sizeof r->formatFlags);
    static const uint8_t extra[8] = {0, 1, 0, 1, 0, 1, 0, 2};
    for (OUTPUT_BLOCK& o : r->output) memcpy(o.extraGradeOut, extra, sizeof extra);
}

void RamParaLoadDefaults(RAM_PARA* r) {
    memset(r, 0, sizeof *r);
    r->header = cgDefaultParamInfo;

    r->triggerFilterLeading = 1;
    r->triggerFilterTrailing = 1;
    r->readCycleTimeout = 50;
    r->externalTriggerState = 1;
    r->triggerMode = 6;
    r->serialTriggerChar = 32;
    r->captureMode = 1;
    r->rapidCount = 1;

    defaultCamera(r->camera);
    r->greenLedMode = 2;
    r->xFinderMode = 3;
    r->ledOnTime = 25;
    r->dbMode = 1;
    r->dbCountTime = 1;
    // Database entries share the camera defaults but then get their own exposure and gain. They
    // stay out of use at first, since activeIndexes is left at 0.
    for (CFGDB_ENTRY& e : r->cfgDb) {
        e = CFGDB_ENTRY{};
        defaultCamera(e.camera);
        e.camera.exposure = 10000;
        e.camera.gain = 20;
        e.decode.morphSize = 3;
    }

    COM_SETTINGS& c = r->com;
    c.baud = 8;
    c.dataBits = 1;
    c.ethernetStatus = 1;
    c.kivSearch = 1;
    setText(c.ipAddress, sizeof c.ipAddress, "192.168.188.2");
    setText(c.subnet, sizeof c.subnet, "255.255.254.0");
    setText(c.gateway, sizeof c.gateway, "0.0.0.0");
    c.tcpPort1 = 2001;
    c.tcpPort2 = 2003;
    c.ethernetIpStatus = 1;

    setText(r->serviceMessage, sizeof r->serviceMessage, "SERVICE");
    r->serviceThreshold = 300;

    PROTOCOL_SETTINGS& p = r->protocol;
    p.pollAddress = 1;
    p.ptpAck = 6;
    p.ptpNak = 21;
    p.pollRes = 4;
    p.pollReq = 5;
    p.pollStx = 2;
    p.pollEtx = 3;
    p.pollAck = 6;
    p.pollNak = 21;
    p.responseTimeout = 12;
    p.postambleStatus = 1;
    setText(p.postamble, sizeof p.postamble, "\r\n");
    // The text is stored, but preambleStatus keeps the 0 from the initial clearing.
    setText(p.preamble, sizeof p.preamble, "\r");
    setText(p.cultureName, sizeof p.cultureName, "en-US");
    p.usbVcomStatus = 1;
    p.uartStatus = 1;

    for (OUTPUT_BLOCK& o : r->output) defaultOutput(o);

    r->symbolDataOutputMode = 3;
    r->noreadStatus = 1;
    setText(r->matchReplacement, sizeof r->matchReplacement, "MATCH");
    setText(r->mismatchReplacement, sizeof r->mismatchReplacement, "MISMATCH");
    r->multiLabelSeparator = 44;
    r->numberOfLabels = 1;
    r->goodDecodesNeeded = 1;
    r->wildCardChar = 42;
    r->sequenceOnNoread = 1;
    r->matchLength = 1;
    r->sequenceStep = 1;
    setText(r->noreadMessage, sizeof r->noreadMessage, "NOREAD");

    r->qualitySeparator = 44;
    r->validationSeparator = 32;
    r->databaseIdSeparator = 32;
    r->readDurationSeparator = 32;
    r->cycleIdSeparator = 32;
    r->loggingImgFormat = 1;
    r->loggingImgQuality = 90;
    r->contCapBurstCount = 2;
    r->imagesPerReadcycleLimit = 10;
    r->readcyclesHistory = 10;
    r->autoCalGain = 2;
    r->autoCalExposure = 2;
    r->autoCalFocus = 2;
    r->autoCalSymbologyDetect = 1;
    r->autoCalWoiMargin = 75;
    r->autoCalScanHeight = 64;
    r->autoCalProcessing = 1;
    r->buttonMode = 1;
    r->buttonDefault = 1;
    r->buttonSaveIpToDb = 1;
    r->buttonSavePowerOn = 0;
    r->buttonOpt[0] = 7;
    r->buttonOpt[1] = 2;
    r->buttonOpt[2] = 1;
    r->buttonOpt[3] = 3;
    r->decode.colorFilter = 3;
    r->ipTimeout = 5000;
    r->postnetStatus = 1;
    r->planetStatus = 1;
    r->usps4cbStatus = 1;
    for (FILTER_ENTRY& f : r->filter) {
        f.wildcard = 42;
        f.placeholder = 63;
    }
    r->masterLabelDbSize = 1;

    setText(r->customerName, sizeof r->customerName, "Tesselume");
    r->storedImageType = 2;
    r->imageQuality = 90;
    r->fileSaveOption = 1;
    r->maxRamDrvSize = 20;
    setText(r->ftpHostInfo, sizeof r->ftpHostInfo, "userid|password@xxx.xxx.xxx.xxx:21");
    r->flashSaveImageUntil = 1;

    // Must come after the output loop, because defaultOutput clears the whole block, including the
    // extraGradeOut pairs filled here.
    RamParaDefaultUnnamedFields(r);
}

int SetMasterLabelDatabaseSize(RAM_PARA* r, unsigned size) {
    if (size < 1 || size > kMasterLabelSlots) return -1;
    // Integer division can leave pool bytes unused: size 7 gives slots of 428, with 4 bytes over.
    uint16_t slot = static_cast<uint16_t>(kMasterLabelPool / size);
    r->masterLabelDbSize = static_cast<uint16_t>(size);
    // Only lengths are reset; the pool bytes are neither moved nor cleared. Going from size 1 to 3
    // shrinks the slot from 3000 to 1000, so a slot 0 length of 1200 becomes 0 while 900 is kept.
    if (slot != r->masterLabelSlotSize) {
        for (int i = 1; i < kMasterLabelSlots; ++i) r->masterLabelLength[i] = 0;
        if (r->masterLabelLength[0] > slot) r->masterLabelLength[0] = 0;
    }
    r->masterLabelSlotSize = slot;
    return 0;
}

int RamParaClampIndexes(RAM_PARA* r) {
    int changed = 0;
    // The record is packed: a field is read by value and written back, never bound by
    // reference (some sit at odd offsets).
    auto clamped = [&changed](auto value, long lo, long hi) {
        long v = static_cast<long>(value);
        if (v >= lo && v <= hi) return value;
        ++changed;
        return static_cast<decltype(value)>(v < lo ? lo : hi);
    };
    r->activeIndexes = clamped(r->activeIndexes, 0, kCfgDbEntries);
    r->numberOfFilters = clamped(uint16_t(r->numberOfFilters), 0, kFilterEntries);
    r->numberOfLabels = clamped(uint16_t(r->numberOfLabels), 1, 100);
    uint16_t size = r->masterLabelDbSize;
    // The size is clamped before it is used as a divisor, so a loaded 0 becomes 1 and cannot
    // divide by zero. With a stored slot size of 300, that record counts two changes: the size,
    // and the slot size corrected to 3000.
    r->masterLabelDbSize = clamped(size, 1, kMasterLabelSlots);
    uint16_t slot = static_cast<uint16_t>(kMasterLabelPool / r->masterLabelDbSize);
    if (size != r->masterLabelDbSize || r->masterLabelSlotSize != slot) {
        if (r->masterLabelSlotSize != slot) ++changed;
        r->masterLabelSlotSize = slot;
    }
    // Runs last because the limit is the corrected slot size. A length that is too long is cut to
    // the slot here, not zeroed as in SetMasterLabelDatabaseSize.
    for (size_t i = 0; i < kMasterLabelSlots; ++i)
        r->masterLabelLength[i] = clamped(uint16_t(r->masterLabelLength[i]), 0, slot);
    return changed;
}

// The CRC must be computed last, since it covers both the reserved bytes and the size word. The
// format words are not written here, so they must already be right for the saved record to pass
// RamParaIsValid.
void RamParaPrepareForSave(RAM_PARA* r) {
    memset(r->reserved12489, 0, sizeof r->reserved12489);
    r->header.size = static_cast<uint16_t>(kRamParaSize);
    r->header.crc = CalculateCRCRamParaOf(r);
}
