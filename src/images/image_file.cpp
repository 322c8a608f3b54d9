/*
 * Turns a virtual image path into image file bytes served in pieces, and takes in uploaded BMP
 * data. Parsing fills an IMAGE_FILE_REC whose unset fields keep wildcard values. Selection then
 * resolves these against freshly rebuilt directories to a frame-pool index, and setup builds the
 * scaled copies and converts the picture. JPEG and TIFF share one heap buffer, so each conversion
 * replaces the one before. Sizes and reads follow the global gImgFile, so that record must be
 * parsed and set up before they are asked for.
 */
#include "images/image_file.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "acquisition/sensor.h"
#include "commands/std_ops.h"
#include "focus/factory_params.h"
#include "images/bmp_stream.h"
#include "images/image_dirs.h"
#include "reader/frame_grabber.h"
#include "reader/image_helpers.h"
#include "reader/image_record.h"
#include "reader/read_cycle.h"
#include "runtime/debug_log.h"
#include "settings/ram_para.h"

IMAGE_FILE_REC gImgFile;
// Heap buffer owned by this code and holding the last JPEG or TIFF; replaceConversionBuffer frees
// it, so a pointer kept from an earlier conversion goes stale.
uint8_t* gbCurCompressImage;
// Length of the file in gbCurCompressImage. During a conversion it first carries the capacity in,
// and 0 afterwards means that there is no file.
uint32_t gImageFileSize;
uint8_t gbImgUploadQuality = kDefaultUploadQuality;

namespace {

// Longest accepted parts, terminator not counted. The longest size text, "65535x65535", has 11
// characters and fits the base; "q100" fits the option.
constexpr size_t kMaxLevels = 3, kMaxLevelText = 9, kMaxBase = 14, kMaxOption = 5, kMaxExtension = 4;

// One table row; status holds an image outcome in kSelectors but a file format in kExtensions.
struct Keyword {
    const char* text;
    uint8_t status;
};
constexpr Keyword kSelectors[] = {{"good", IMG_STATUS_GOOD},         {"noread", IMG_STATUS_NOREAD},
                                  {"history", IMG_STATUS_HISTORY},   {"pending", IMG_STATUS_PENDING},
                                  {"match", IMG_STATUS_MATCH},       {"mismatch", IMG_STATUS_MISMATCH},
                                  {"focus", IMG_STATUS_FOCUS}};
constexpr Keyword kExtensions[] = {
    {"bmp", IMG_FILE_BMP}, {"jpg", IMG_FILE_JPG}, {"img", IMG_FILE_IMG}, {"tif", IMG_FILE_TIF}};

// Only a is folded to lower case, so b must already be lower case. a needs no terminator after its
// n characters, which lets callers pass slices of the path.
bool equalNoCase(const char* a, size_t n, const char* b) {
    if (std::strlen(b) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// Digits only, 1..maxDigits of them.
bool number(const char* s, size_t n, size_t maxDigits, uint32_t* value) {
    // The digit limit also prevents overflow: the callers allow at most 5 digits, so v stays at or
    // below 99999.
    if (n == 0 || n > maxDigits) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    *value = v;
    return true;
}

// The directory levels: an optional "saved", then one selector.
bool ProcessDirPath(const char* const* levels, const size_t* lengths, size_t count, IMAGE_FILE_REC* r) {
    // With no levels at all the defaults stand: the root and history directory, any outcome, no
    // age.
    size_t i = 0;
    if (i < count && equalNoCase(levels[i], lengths[i], "saved")) {
        r->bDir = 0;
        ++i;
    }
    if (i < count) {
        bool known = false;
        for (const Keyword& k : kSelectors)
            if (equalNoCase(levels[i], lengths[i], k.text)) {
                r->bStatus = k.status;
                known = true;
            }
        uint32_t age = 0;
        // A selector is either a keyword or an age, so one path cannot set both. Ages from 255 up
        // become 255, the value for "no age given", which select resolves to the newest image.
        if (!known) {
            if (!number(levels[i], lengths[i], 5, &age)) return false;
            r->bAge = static_cast<uint8_t>(age >= 255 ? 255 : age);
        }
        ++i;
    }
    // A level left over makes the path invalid: "saved/good/3" uses up two levels and fails on the
    // third.
    return i == count;
}

// "COLSxROWS"; false leaves the size as it was.
bool bExtractDimensionsText(const char* base, size_t n, IMAGE_FILE_REC* r) {
    const char* x = static_cast<const char*>(std::memchr(base, 'x', n));
    if (!x) x = static_cast<const char*>(std::memchr(base, 'X', n));
    if (!x) return false;
    uint32_t cols = 0, rows = 0;
    size_t left = static_cast<size_t>(x - base);
    if (!number(base, left, 5, &cols) || !number(x + 1, n - left - 1, 5, &rows)) return false;
    // Five digits can still exceed the 16-bit fields, as in "70000x480". Both numbers are checked
    // before either is stored, so a refused text changes nothing.
    if (cols > 0xFFFF || rows > 0xFFFF) return false;
    r->wCols = static_cast<uint16_t>(cols);
    r->wRows = static_cast<uint16_t>(rows);
    return true;
}

// base [ "_" option ] "." extension
bool ProcessFileName(const char* name, size_t n, IMAGE_FILE_REC* r) {
    // The first dot ends the stem, so "a.b.jpg" has the extension "b.jpg", which is too long and
    // is refused.
    const char* dot = static_cast<const char*>(std::memchr(name, '.', n));
    if (!dot) return false;
    size_t stem = static_cast<size_t>(dot - name), ext = n - stem - 1;
    if (ext == 0 || ext > kMaxExtension) return false;
    bool known = false;
    for (const Keyword& k : kExtensions)
        if (equalNoCase(dot + 1, ext, k.text)) {
            r->bFileFormat = k.status;
            known = true;
        }
    if (!known) return false;
    // For "640x480_q80.jpg" the stem is 11 characters, the base "640x480" 7 and the option "q80"
    // 11 - 7 - 1 = 3.
    const char* under = static_cast<const char*>(std::memchr(name, '_', stem));
    size_t base = under ? static_cast<size_t>(under - name) : stem;
    if (base == 0 || base > kMaxBase) return false;
    if (under) {
        const char* option = under + 1;
        size_t o = stem - base - 1;
        if (o == 0 || o > kMaxOption) return false;
        uint32_t quality = 0;
        if (equalNoCase(option, o, "gs")) {
            r->bType = 0;
        } else if (equalNoCase(option, o, "ed")) {
            // The quality is read only after number() accepts the digits; "q80" gives 80, while
            // "q0" and "q101" refuse the whole name.
            r->bType = 1;
        } else if ((option[0] == 'q' || option[0] == 'Q') && number(option + 1, o - 1, 3, &quality) && quality >= 1 &&
                   quality <= 100) {
            r->quality = static_cast<uint8_t>(quality);
        } else {
            return false;
        }
    }
    // The result is ignored on purpose of the syntax: a base without a size is a plain name, and
    // the record keeps its default size for ExtractScale to judge.
    bExtractDimensionsText(name, base, r);
    return true;
}

// Frees and allocates the conversion buffer for the largest image of the sensor (or
// this image, when larger): n + (n + 120) / 2 + 120 bytes for n pixels.
uint32_t replaceConversionBuffer(const stImageInfo* image, const char* caller, int line) {
    // The old buffer goes before the new one is requested, so the two never need to fit in memory
    // together. Pointer and length are cleared at once, so a failed allocation leaves an empty
    // file rather than a dangling pointer.
    std::free(gbCurCompressImage);
    gbCurCompressImage = nullptr;
    gImageFileSize = 0;
    uint32_t n = static_cast<uint32_t>(SensorMaxCols()) * static_cast<uint32_t>(SensorMaxRows());
    uint32_t own = uint32_t{image->cols} * image->rows;
    if (own > n) n = own;
    // For 1280 x 960 pixels, n is 1228800 and the capacity 1228800 + 614460 + 120 = 1843380 bytes.
    uint32_t capacity = n + (n + 120) / 2 + 120;
    gbCurCompressImage = static_cast<uint8_t*>(std::malloc(capacity));
    if (!gbCurCompressImage) {
        DebugWndMsg(DBG_ERROR, "%s,%d,gbCurCompressImage = NULL\n", caller, line);
        return 0;
    }
    return capacity;
}

// Bounds the index by both the images in use and the size of the array. The "none" index 255
// therefore yields null, as does a frame grabber that does not exist yet.
stImageInfo* poolRecord(uint8_t index) {
    stFrameGrabObject* o = FrameGrabObject();
    if (!o || index >= o->imageCount || index >= FGRAB_MAX_IMAGES) return nullptr;
    return &o->images[index];
}

// Common failure exit of ImageFileSetup: it clears the pending-upload flag, so that a refused
// request does not leave it set. The record is not touched.
bool fail(IMAGE_FILE_REC*) {
    bUploadPending = 0;
    return false;
}

// Resolves the record's wildcards to one image. The image system is stopped before the directories
// are rebuilt, and it is not restarted here, on success or on failure.
bool select(IMAGE_FILE_REC* r) {
    StopImageSystem();
    UpdateIMGRecord(2);
    int index = -1;
    if (r->bDir == 1) {
        if (gbRootRecSize == 0 && gbHistRecSize == 0) return false;
        // Ages start at 0, so the newest is count - 1: 5 root entries give age 4. With an empty
        // root the history's ages start at 0 too, so 3 history entries give age 2.
        if (r->bStatus == IMG_STATUS_ANY && r->bAge == 255) {
            // The newest image: the root's newest, or the history's when the root is empty.
            r->bAge = static_cast<uint8_t>(gbRootRecSize ? gbRootRecSize - 1 : gbHistRecSize - 1);
        } else if (r->bAge == 255) {
            // Takes the first entry in directory order with the wanted outcome; a bAge other than
            // 255 ends the loop. History entries are tried only for the "history" selector.
            for (int i = 0; i < gbRootRecSize && r->bAge == 255; ++i)
                if (RootImageDirectory[i].status == r->bStatus) r->bAge = RootImageDirectory[i].age;
            for (int i = 0; i < gbHistRecSize && r->bAge == 255 && r->bStatus == IMG_STATUS_HISTORY; ++i)
                r->bAge = HistImageDirectory[i].age;
        }
        if (r->bAge == 255) return false;
        // An age is a rank, not a position, so it must be translated to a directory index. The
        // result may be 255 or more, which stands for a history entry.
        index = RootIndexOfAge(r->bAge);
        if (index < 0) return false;
        UpdateIFR_Scaled(index, r);
    } else {
        if (gbSavedRecSize == 0) return false;
        // Saved images have their own ages from 0, so the newest is again count - 1; with an
        // outcome given, the first matching entry decides.
        if (r->bStatus == IMG_STATUS_ANY) {
            if (r->bAge == 255) r->bAge = static_cast<uint8_t>(gbSavedRecSize - 1);
        } else if (r->bAge == 255) {
            for (int i = 0; i < gbSavedRecSize && r->bAge == 255; ++i)
                if (SavedImageDirectory[i].status == r->bStatus) r->bAge = SavedImageDirectory[i].age;
        }
        if (r->bAge == 255) return false;
        index = SavedIndexOfAge(r->bAge);
        if (index < 0) return false;
        UpdateIFS_Scaled(index, r);
    }
    // Id 0 marks an empty entry. The pool check here is what lets ImageFileSetup use the image
    // pointer without testing it for null.
    return r->lImageID != 0 && poolRecord(r->ImageInfoIndex) != nullptr;
}

}  // namespace

// Sets each field to "not specified" before parsing, but leaves FileStringBuff alone, because
// bParseImageString calls this before it reads the path from there.
void DefaultImgFile(IMAGE_FILE_REC* record) {
    if (!record) return;
    record->lImageID = 0;
    record->time = 0;
    record->wCols = kDefaultImageCols;
    record->wRows = kDefaultImageRows;
    record->attribute = 0;
    record->bDir = 1;
    record->bStatus = IMG_STATUS_ANY;
    record->bAge = 255;
    record->ImageInfoIndex = 255;
    record->bFileFormat = IMG_FILE_UNKNOWN;
    record->bType = 0;
    record->bImgScale = IMG_SCALE_NONE;
    record->quality = gbImgUploadQuality;
}

int bParseImageString(int hasDirectory, IMAGE_FILE_REC* record) {
    if (!record) return 0;
    DefaultImgFile(record);
    // The path field may be filled to its last byte without a terminator, so it is copied into a
    // buffer one byte longer and terminated there.
    char path[sizeof record->FileStringBuff + 1];
    std::memcpy(path, record->FileStringBuff, sizeof record->FileStringBuff);
    path[sizeof record->FileStringBuff] = 0;

    // Cut into levels at "/"; the last is the name.
    const char* levels[kMaxLevels + 1];
    size_t lengths[kMaxLevels + 1];
    size_t count = 0;
    const char* p = path;
    if (*p == '/') ++p;
    const char* name = p;
    for (const char* slash; (slash = std::strchr(p, '/')) != nullptr; p = slash + 1) {
        size_t n = static_cast<size_t>(slash - p);
        // One leading slash has been skipped, so an empty level here comes from a doubled slash.
        // The count is tested before the store, which keeps the arrays in bounds.
        if (count == kMaxLevels || n == 0 || n > kMaxLevelText) {
            record->bFileFormat = IMG_FILE_UNKNOWN;
            return 0;
        }
        levels[count] = p;
        lengths[count++] = n;
        name = slash + 1;
    }
    bool ok = true;
    // Without hasDirectory the levels are still cut and length-checked, but their words are not
    // interpreted and the directory defaults remain.
    if (hasDirectory) ok = ProcessDirPath(levels, lengths, count, record);
    if (ok) ok = ProcessFileName(name, std::strlen(name), record);
    if (!ok) {
        // Parsing may have set some fields before it failed; resetting them keeps a half-parsed
        // request from being used.
        DefaultImgFile(record);
        return 0;
    }
    return 1;
}

int bIsImageFileType(const char* name) {
    if (!name) return 0;
    IMAGE_FILE_REC r{};
    DefaultImgFile(&r);
    // The name after the directories: a virtual path's directories are selectors, and
    // the transfers that ask parse them on their own.
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    return ProcessFileName(name, std::strlen(name), &r) ? 1 : 0;
}

// Picks a reduced copy only on an exact match. For a 1280 x 960 image, 320 x 240 gives the quarter
// scale and 160 x 120 the eighth; 640 x 480 matches neither, so the record is changed to full
// scale and 1280 x 960. Without an image the size becomes 0 x 0.
void ExtractScale(IMAGE_FILE_REC* record) {
    const stImageInfo* image = poolRecord(record->ImageInfoIndex);
    uint16_t cols = image ? image->cols : 0, rows = image ? image->rows : 0;
    if (cols && rows && record->wCols == cols / 4 && record->wRows == rows / 4) {
        record->bImgScale = IMG_SCALE_QUARTER;
    } else if (cols && rows && record->wCols == cols / 8 && record->wRows == rows / 8) {
        record->bImgScale = IMG_SCALE_EIGHTH;
    } else {
        record->bImgScale = IMG_SCALE_FULL;
        record->wCols = cols;
        record->wRows = rows;
    }
}

// Selection must come first, since it fills in the pool index and scale used below.
int ImageFileSetup(IMAGE_FILE_REC* record) {
    if (!record || !select(record)) return fail(record);
    stImageInfo* image = poolRecord(record->ImageInfoIndex);
    // Below 8 pixels a side, an eighth-size copy would have no pixels. Such images get no scaled
    // copies and are refused as JPEG, while the other formats carry on.
    bool blocks = image->cols > 7 && image->rows > 7;
    if (blocks) {
        // Must precede the conversions, which read the quarter and eighth copies through
        // ImageFilePixels.
        ScaleImageDynamic(image);
        image->spareFlag = 1;   // its scaled copies are built
    }
    switch (record->bFileFormat) {
    case IMG_FILE_JPG:
        if (!blocks || !DoJPEGCompress(record->ImageInfoIndex, record->bImgScale, record->quality, 1)) return fail(record);
        break;
    case IMG_FILE_TIF:
        // The file asked for, not whatever the buffer held before.
        if (!DoTiffConvert(record->ImageInfoIndex, record->bImgScale)) return fail(record);
        break;
    case IMG_FILE_BMP:
    // Nothing to prepare: ReadImageFile gets these bytes from their own readers, piece by piece.
    case IMG_FILE_IMG: break;
    default: return fail(record);
    }
    return 1;
}

// Returns a pointer into the pool image, which the caller must not free. The size is 0 x 0 when
// there is no image or it has no pixels.
const uint8_t* ImageFilePixels(uint8_t index, uint8_t scale, uint16_t* cols, uint16_t* rows) {
    const stImageInfo* image = poolRecord(index);
    *cols = *rows = 0;
    if (!image || !image->pixels) return nullptr;
    if (scale == IMG_SCALE_QUARTER) {
        *cols = static_cast<uint16_t>(image->cols / 4);
        *rows = static_cast<uint16_t>(image->rows / 4);
        return image->quarter;
    }
    if (scale == IMG_SCALE_EIGHTH) {
        *cols = static_cast<uint16_t>(image->cols / 8);
        *rows = static_cast<uint16_t>(image->rows / 8);
        return image->eighth;
    }
    *cols = image->cols;
    *rows = image->rows;
    return image->pixels;
}

void SetTiffInfo(nimboCompress::tagZenbyTiffInfo* info, const stImageInfo* image) {
    if (!info) return;
    std::memset(info, 0, sizeof *info);
    // A serial number starting with 0xFF is not copied and stays empty from the memset. The last
    // byte is then forced to 0, since the copied field may have no terminator.
    if (static_cast<uint8_t>(gRamFactory.serialNumber[0]) != 0xFF)
        std::memcpy(info->serialNumber, gRamFactory.serialNumber, sizeof gRamFactory.serialNumber);
    info->serialNumber[sizeof info->serialNumber - 1] = 0;
    info->modelSelector = 4;
    // The name comes from the global gImgFile, whichever image is being converted. The last byte
    // keeps its 0 from the memset.
    std::memcpy(info->fileName, gImgFile.FileStringBuff, sizeof info->fileName - 1);   // cut to 24
    info->illumBrightness = gRamPara.camera.illumBrightness;
    info->activeIndexes = gRamPara.activeIndexes;
    uint8_t db = image ? image->dbIndex : 0;
    // Uses the camera settings of the database entry the image was taken with. An index outside
    // the database falls back to the general camera block, and the code types and image dimension
    // below then stay 0.
    const CAMERA_BLOCK& c = db < kCfgDbEntries ? gRamPara.cfgDb[db].camera : gRamPara.camera;
    info->rowPointer = c.rowPointer;
    info->colPointer = c.colPointer;
    info->rowDepth = c.rowDepth;
    info->colWidth = c.colWidth;
    info->focalDistance = c.focalDistance;
    info->exposure = static_cast<uint32_t>(c.exposure);
    info->gain = c.gain;
    info->dbIndex = db;
    if (db < kCfgDbEntries) {
        info->codeTypes = gRamPara.cfgDb[db].decode.symbologies;
        info->imageDim = gRamPara.imageDim;
    }
}

namespace {

// A conversion's start: a fresh conversion buffer and the pixels at the scale. False
// (length 0) when either is missing.
struct Conversion {
    stImageInfo* image = nullptr;
    uint32_t capacity = 0;
    const uint8_t* pixels = nullptr;
    uint16_t cols = 0, rows = 0;
};
// The pixel pointer is borrowed from the pool and the buffer belongs to gbCurCompressImage, so a
// caller has nothing in Conversion to free.
bool startConversion(uint8_t index, uint8_t scale, Conversion* c, const char* caller, int line) {
    c->image = poolRecord(index);
    if (!c->image) return false;
    c->capacity = replaceConversionBuffer(c->image, caller, line);
    if (!c->capacity) return false;
    c->pixels = ImageFilePixels(index, scale, &c->cols, &c->rows);
    return c->pixels != nullptr;
}

}  // namespace

int DoJPEGCompress(uint8_t index, uint8_t scale, uint8_t quality, int exif) {
    Conversion c;
    if (!startConversion(index, scale, &c, __func__, __LINE__)) return 0;
    auto* work = static_cast<uint8_t*>(std::malloc(c.capacity));
    // gImageFileSize is still 0 at this point, so a failure here reads as an empty file.
    if (!work) {
        DebugWndMsg(DBG_ERROR, "%s,%d,compressWorkTempBuf = NULL\n", __func__, __LINE__);
        return 0;
    }
    nimboCompress::tagZenbyTiffInfo info{};
    if (exif) {
        SetTiffInfo(&info, c.image);
        // Set after SetTiffInfo, which clears the whole structure first.
        info.exif = 1;
        info.quality = quality;
    }
    // Capacity goes in and the file length comes back through the same variable; note that rows
    // are passed before columns.
    gImageFileSize = c.capacity;
    RawToJpegExif(gbCurCompressImage, &gImageFileSize, work, c.pixels, c.rows, c.cols, quality, exif ? &info : nullptr);
    std::free(work);
    return gImageFileSize > 0 ? 1 : 0;
}

int DoTiffConvert(uint8_t index, uint8_t scale) {
    Conversion c;
    if (!startConversion(index, scale, &c, __func__, __LINE__)) return 0;
    nimboCompress::tagZenbyTiffInfo info;
    SetTiffInfo(&info, c.image);
    gImageFileSize = c.capacity;
    nimboCompress::RawToTiff(gbCurCompressImage, &gImageFileSize, c.pixels, c.rows, c.cols, &info);
    return gImageFileSize > 0 ? 1 : 0;
}

uint32_t GetImageFileSize() {
    switch (gImgFile.bFileFormat) {
    case IMG_FILE_BMP: return GetBMPFileSize();
    case IMG_FILE_IMG: return GetIMGFileSize();
    case IMG_FILE_JPG:
    case IMG_FILE_TIF: return gImageFileSize;
    default: return 0;
    }
}

uint32_t GetExifFileSize() { return gImageFileSize; }
uint32_t GetTiffFileSize() { return gImageFileSize; }

uint32_t ReadImageFile(uint32_t offset, uint8_t* buffer, uint32_t length) {
    if (!buffer || length == 0) return 0;
    uint32_t size = GetImageFileSize();
    // Checked before the subtraction, which would otherwise wrap below zero. With size 1000,
    // offset 900 and length 256, 100 bytes are delivered; a return of 0 ends the reading.
    if (offset >= size) return 0;
    uint32_t n = size - offset < length ? size - offset : length;
    switch (gImgFile.bFileFormat) {
    case IMG_FILE_BMP: ReadBMP(offset, buffer, n); break;
    case IMG_FILE_IMG: ReadIMGFile(offset, buffer, n); break;
    case IMG_FILE_JPG:
    case IMG_FILE_TIF:
        if (!gbCurCompressImage) return 0;
        std::memcpy(buffer, gbCurCompressImage + offset, n);
        break;
    default: return 0;
    }
    return n;
}

int WriteImageFile(uint32_t offset, const uint8_t* data, uint32_t length) {
    // Only BMP data is stored; for other formats the data is ignored and the result is still 1.
    if (gImgFile.bFileFormat == IMG_FILE_BMP) WriteBMP(offset, data, length);
    return 1;
}

int ExtractSizeAndMark(stImageInfo* image) {
    if (!image) return 0;
    if (gImgFile.bFileFormat != IMG_FILE_BMP || !gbBmpUploadValid) {
        image->cols = image->rows = 0;
        return 0;
    }
    // Width and height sit in the BMP header at bytes 18 and 22, low byte first; the low 16 bits
    // are used. Bytes 0x00 0x05 give 1280.
    image->cols = static_cast<uint16_t>(HeaderBMP[18] | HeaderBMP[19] << 8);
    image->rows = static_cast<uint16_t>(HeaderBMP[22] | HeaderBMP[23] << 8);
    return image->cols && image->rows ? 1 : 0;
}

int bValidateImageAttib() {
    const stImageInfo* image = FileXferImagePtr;
    if (!image || image->cols == 0 || image->rows == 0) return 0;
    // The picture must fit the sensor, and its width must be a multiple of 8: 1280 passes, 1284
    // does not.
    return image->cols <= SensorMaxCols() && image->rows <= SensorMaxRows() && image->cols % 8 == 0 ? 1 : 0;
}
