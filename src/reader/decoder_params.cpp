/*
 * Moves the decoding engine's user configuration, optimization and training between the engine
 * behind zqInterface, a crcFile, and base64 text for a host. Saving joins the engine's texts into
 * one string, and loading hands that one string to all three setters. flashDecoderParam is the
 * shared state: a successful read or write leaves the file's text in it, and the change test
 * compares the engine with it. The calibration calls work on a second engine slot, prepared from
 * the user slot and merged back afterwards.
 */
#include "reader/decoder_params.h"

#include <cstdlib>
#include <cstring>

#include "reader/base64_rc4.h"
#include "reader/decoder_api.h"
#include "runtime/crc_file.h"
#include "runtime/debug_log.h"
#include "settings/ram_para.h"

std::string flashDecoderParam;
std::string flashLoadFile;

// No white space between elements: the engine and the host setup tool compare these
// texts byte for byte.
const char* const kDefaultDecoderConfiguration =
    "<vGridConfig version=\"1.0.0\">"
    "<code39 enabled=\"1\" checkDigit=\"0\" checkDigitOut=\"0\" characterGap=\"0\" fixedLength=\"0\" length1=\"10\" "
    "fullAscii=\"0\"/>"
    "<code128 enabled=\"1\" fixedLength=\"0\" length1=\"10\" modeEAN=\"0\" formatEAN=\"0\" enableEANRecSep=\"0\" "
    "EANRecSep=\",\" enableEANBracket=\"0\" enableEANPad=\"1\"/>"
    "<codabar enabled=\"0\" startStopMatch=\"1\" startStopOut=\"1\" characterGap=\"0\" fixedLength=\"0\" "
    "length1=\"10\" checkDigit=\"0\" checkDigitOut=\"0\"/>"
    "<code93 enabled=\"0\" fixedLength=\"0\" length1=\"10\"/>"
    "<i2of5 enabled=\"1\" checkDigit=\"0\" checkDigitOut=\"0\" length1=\"16\" length2=\"6\" guardBar=\"0\" "
    "rangeMode=\"1\"/>"
    "<bc412 enabled=\"0\" checkDigitOut=\"0\" fixedLength=\"0\" length1=\"10\"/>"
    "<databar14 enabled=\"0\"/>"
    "<databarLimited enabled=\"0\"/>"
    "<databarExpanded enabled=\"0\" fixedLength=\"0\" length1=\"14\"/>"
    "<upc enabled=\"1\" modeEAN=\"1\" supplementalMode=\"0\" separatorStatus=\"0\" separator=\",\" "
    "supplementalType=\"0\" formatEasA=\"1\"/>"
    "<pharmaCode enabled=\"0\" polarity=\"1\" fixedLength=\"0\" length1=\"5\" minimumBars=\"4\" barWidthMode=\"0\" "
    "decodeReverse=\"0\" barThreshold=\"10\"/>"
    "<postal mode=\"0\" postnet=\"1\" planet=\"1\" intelligentMail=\"1\" austrailiaPost=\"0\" royalMail=\"0\" "
    "dutchPost=\"0\" japanPost=\"0\" upu=\"0\"/>"
    "<pdf417 enabled=\"0\" fixedLength=\"0\" length1=\"10\"/>"
    "<micropdf enabled=\"0\" fixedLength=\"0\" length1=\"10\"/>"
    "<composite mode=\"0\" separatorStatus=\"0\" separator=\",\"/>"
    "<datamatrix enabled=\"1\"/>"
    "<convolutionalDM ecc000=\"0\" ecc010=\"0\" ecc040=\"0\" ecc050=\"0\" ecc060=\"0\" ecc070=\"0\" ecc080=\"0\" "
    "ecc090=\"0\" ecc100=\"0\" ecc110=\"0\" ecc120=\"0\" ecc130=\"0\" ecc140=\"0\"/>"
    "<qr2005 model1=\"1\" model2=\"1\" micro=\"1\"/>"
    "<aztec enabled=\"0\"/>"
    "<dotCode enabled=\"0\" rotationMode=\"0\"/>"
    "<preProcessing skew=\"0\" lowResolution=\"0\" morphEnable=\"0\" morphType=\"0\" morphSize=\"3\" "
    "linearApertureStatus=\"0\" linearApertureSize=\"0\"/>"
    "<advanced1D security=\"0\" damaged=\"0\"/>"
    "<advancedReport symbolHistogram=\"0\"><linear analog=\"0\" digital=\"0\"/><rawData status=\"0\"/>"
    "</advancedReport>"
    "</vGridConfig>";

namespace {

// Counts as written only when Write reports a length and the object holds no error; on 0 the
// callers leave flashDecoderParam alone.
int writeCrcFile(const std::string& text, const char* path) {
    crcFile file;
    uint32_t n = file.Write(text.data(), static_cast<uint32_t>(text.size()), path, crcFile::COMPRESS_NONE);
    return n != 0 && file.GetError(nullptr) == crcFile::CRCF_OK;
}

// Base64 of an engine text into the caller's buffer; 0 (nothing written) when it does
// not fit.
uint16_t encodeInto(const char* xml, char* buffer, uint32_t size) {
    if (!buffer) return 0;
    std::string encoded = base64_encode(reinterpret_cast<const unsigned char*>(xml),
                                        static_cast<unsigned int>(strlen(xml)));
    // Both limits are tested before the copy, the second because the length is returned in 16
    // bits. Base64 makes 4 characters of 3 bytes: 300 bytes of XML need 400, while 49152 bytes
    // would need 65536, one more than the return type holds.
    if (encoded.size() > size || encoded.size() > 0xFFFF) return 0;
    memcpy(buffer, encoded.data(), encoded.size());
    return static_cast<uint16_t>(encoded.size());
}

// A null attribute counts as 0, since atoi must not be given null.
int decimal(const char* text) { return text ? atoi(text) : 0; }

}  // namespace

// Order and separators must stay as they are, because IsDecoderParmetersChangedFromFlash compares
// this result byte for byte with the kept text.
std::string DecoderParameters() {
    std::string text = zqInterface.GetConfiguration(ZQ_SLOT_USER);
    if (zqInterface.IsOptimized()) {
        text += "\n";
        text += zqInterface.GetOptimization(ZQ_SLOT_USER);
    }
    if (zqInterface.IsTrained()) {
        text += "\n";
        text += zqInterface.GetTraining(ZQ_SLOT_USER);
    }
    return text;
}

int WriteDecoderParameters(const char* path) {
    std::string text = DecoderParameters();
    // Before the engine is loaded (or with none) the file gets what the engine will be
    // given, so that the set's two files always belong together.
    if (text.empty()) text = flashDecoderParam.empty() ? kDefaultDecoderConfiguration : flashDecoderParam;
    if (!writeCrcFile(text, path)) return 0;
    // Assigned only after the write has succeeded. Assigned earlier, a failed write would leave
    // the change test comparing with a text that no file holds.
    flashDecoderParam = text;
    return 1;
}

// The engine keeps its own configuration, so IsDecoderParmetersChangedFromFlash answers true
// afterwards until the engine's text equals these defaults.
int WriteDefaultDecoderParameters(const char* path) {
    std::string text = kDefaultDecoderConfiguration;
    if (!writeCrcFile(text, path)) return 0;
    flashDecoderParam = text;
    return 1;
}

// Only stores the name and reads nothing; null clears it.
void SetDecoderParameterFile(const char* path) { flashLoadFile = path ? path : ""; }

int ReadDecoderParameters(const char* path) {
    crcFile file;
    uint32_t length = 0;
    char* data = file.Read(&length, path);
    int32_t err = file.GetError(nullptr);
    if (data && length > 0 && err == crcFile::CRCF_OK) {
        zqInterface.SetConfiguration(ZQ_SLOT_USER, data);
        zqInterface.SetOptimization(ZQ_SLOT_USER, data);
        zqInterface.SetTraining(ZQ_SLOT_USER, data);
        // Kept whether or not an engine has taken it, so that a file read before the engine is
        // loaded can still be given to it by InitializeDecoder.
        flashDecoderParam.assign(data, length);
    } else {
        DebugWndMsg(0x80000001u, "Unable to load decoder paramaters from file %s err %d", path ? path : "",
                    static_cast<int>(err));
        // An older text left here would pass for the content of the file that could not be read.
        flashDecoderParam.clear();
    }
    // The buffer is released on both paths; free accepts the null of a failed read.
    free(data);
    return 1;
}

// With no engine the combined text is empty, so any kept text then counts as changed.
bool IsDecoderParmetersChangedFromFlash() { return DecoderParameters() != flashDecoderParam; }

uint16_t GetOptimizeParams(char* buffer, uint32_t size) {
    return encodeInto(zqInterface.GetOptimization(ZQ_SLOT_USER), buffer, size);
}

uint16_t GetTrainParams(char* buffer, uint32_t size) {
    return encodeInto(zqInterface.GetTraining(ZQ_SLOT_USER), buffer, size);
}

int SetOptimizeParams(const char* text, uint16_t length) {
    // The given length counts, not a terminator; null text is decoded as an empty string whatever
    // the length says.
    std::string xml = base64_decode(std::string(text ? text : "", text ? length : 0));
    return zqInterface.SetOptimization(ZQ_SLOT_USER, xml.c_str());
}

int SetTrainParams(const char* text, uint16_t length) {
    std::string xml = base64_decode(std::string(text ? text : "", text ? length : 0));
    return zqInterface.SetTraining(ZQ_SLOT_USER, xml.c_str());
}

void InitCalibrationDecodeParameters() {
    // The postal options go into the user slot first, so that the copy made below carries them
    // into the calibration slot as well.
    zqInterface.SetPostal(ZQ_SLOT_USER, gRamPara.postalCodeType, gRamPara.postnetStatus != 0,
                          gRamPara.planetStatus != 0, gRamPara.usps4cbStatus != 0);
    // Copied before the next configuration call can replace the engine's text.
    std::string user = zqInterface.GetConfiguration(ZQ_SLOT_USER);
    zqInterface.SetConfiguration(ZQ_SLOT_CALIBRATION, user.c_str());
    // The mask clears bit 12 (0x1000) alone and leaves the other 31 bits set.
    zqInterface.SetSymbologyField(ZQ_SLOT_CALIBRATION, 0xFFFFEFFFu);
    zqInterface.SetNamedAttribute(ZQ_SLOT_CALIBRATION, "i2of5.rangeMode", "1");
    int l1 = decimal(zqInterface.GetNamedAttribute(ZQ_SLOT_CALIBRATION, "i2of5.length1", ZQ_ATTR_PLAIN));
    int l2 = decimal(zqInterface.GetNamedAttribute(ZQ_SLOT_CALIBRATION, "i2of5.length2", ZQ_ATTR_PLAIN));
    // The two lengths may stand in either order, so the smaller one becomes the lower bound, and
    // at most 6. The defaults 16 and 6 give 6, 16 and 4 give 4, and a missing attribute gives 0.
    int low = l1 < l2 ? l1 : l2;
    if (low > 6) low = 6;
    char text[16];
    snprintf(text, sizeof text, "%d", low);
    zqInterface.SetNamedAttribute(ZQ_SLOT_CALIBRATION, "i2of5.length1", text);
    zqInterface.SetNamedAttribute(ZQ_SLOT_CALIBRATION, "i2of5.length2", "64");
}

void MergeCalibrationDecodeParameters() { zqInterface.MergeSymbologyConfiguration(ZQ_SLOT_USER, ZQ_SLOT_CALIBRATION); }
